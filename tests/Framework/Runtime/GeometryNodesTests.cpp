/*
 * Runs geometry nodes against a scene without the GPU and follows what each update leaves in the
 * mesh and instance pools. A small node with two fixed meshes covers the shared base: links,
 * flags, transforms, disabling and a full instance pool. Procedural mesh nodes add a generator
 * held by the geometry system, which the node attaches to its mesh, fills from its fields and
 * gives up when its SDF link or enabled flag goes. Linked nodes are updated before the node that
 * reads them, since it takes over the objects they made.
 */
#include "../ContainerTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "Geometry/GeometrySystem.h"
#include "Geometry/MeshGenerators.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/SDFNodes.h"
#include "Runtime/SceneNodes.h"

using namespace Runtime;
using TestSupport::LogCapture;

namespace
{
    // Two meshes of 36 and 100 indices, made without the GPU.
    struct TwoMeshNode : GeometryEntityNodeBase
    {
        TwoMeshNode() : GeometryEntityNodeBase(&TypeRecordOf<GeometryEntityNodeBase>()) {}

        void update(APIBase& api) override { updateObjects(api, &Create); }

        // Appends only meshes; updateObjects() in the base adds an instance for each one and drops
        // a mesh that gets none.
        static void Create(GeometryEntityNodeBase& node, APIBase& api)
        {
            for (uint count : {36u, 100u})
            {
                Mesh initial;
                initial.m_indexCount = count;
                initial.m_matrix = glm::mat4(2.0f);
                // glm::mat4(2.0f) puts 2 on the whole diagonal. Setting the last element back to 1
                // leaves a plain scale by 2, so a translation multiplied in front of it arrives
                // unscaled.
                initial.m_matrix[3][3] = 1.0f;
                node.m_meshObjects.push_back(api.m_scene.createObject<Mesh>(&initial));
            }
        }
    };

    class GeometryNodes : public TestSupport::NodeFamilyTest
    {
    protected:
        TwoMeshNode& addTwoMeshNode(uint id)
        {
            Node& record = m_api.addNode(1, id);
            auto* node = FreeList<TwoMeshNode>::Allocate();
            record.m_object = node;
            // The node is placed by hand, so its entry has no create function. The destroy
            // function must match the free list the node was allocated from.
            record.m_factoryEntry = {nullptr, &DestroyNode<TwoMeshNode>};
            node->m_record = &record;
            return *node;
        }
    };
}

TEST_F(GeometryNodes, InstancesFollowLinksTransformAndFlags)
{
    TwoMeshNode& node = addTwoMeshNode(1);
    TransformNode& transform = add<TransformNode>(2);
    // Goes first so that the transform object exists when the linked node looks for it.
    transform.update(m_api);
    node.update(m_api);
    ASSERT_EQ(node.m_instanceObjects.size(), 2u);
    // 36 / 3 + 100 / 3 in integer division: 12 + 33 = 45.
    EXPECT_EQ(node.m_triangleCount, 45u);
    const Instance* instance = node.m_instanceObjects[0].resolve();
    EXPECT_EQ(instance->m_flags, uint(Instance::INSTANCE_FLAG_UNLINKED | Instance::INSTANCE_FLAG_RAYTRACED |
                                      Instance::INSTANCE_FLAG_SHADOW_CASTER));
    EXPECT_EQ(instance->m_mesh.m_id, node.m_meshObjects[0].m_id);

    // Linked, moved and placed by a transform node; the cloning bit is left alone.
    node.m_instanceObjects[0].resolve()->m_flags |= Instance::INSTANCE_FLAG_HIDDEN;
    node.m_nodeRef->addLink(7);
    node.m_isRaytraced = false;
    node.m_translate = {0.0f, 1.0f, 0.0f};
    TestSupport::NodeFamilyTest::link(node, "m_transform", 2);
    node.update(m_api);
    // The link cleared the unlinked bit and m_isRaytraced = false the raytraced one. The hidden
    // bit, set from outside the node, survives because the update changes only its own bits.
    EXPECT_EQ(instance->m_flags, uint(Instance::INSTANCE_FLAG_HIDDEN | Instance::INSTANCE_FLAG_SHADOW_CASTER));
    EXPECT_EQ(instance->m_transform.m_id, transform.m_object.m_id);
    const Mesh* mesh = node.m_meshObjects[0].resolve();
    // Tells the order of the product. Translation times scale keeps the offset at 1; scale times
    // translation would give (0, 2, 0, 1).
    EXPECT_EQ(mesh->m_matrix[3], glm::vec4(0.0f, 1.0f, 0.0f, 1.0f));
    EXPECT_EQ(mesh->m_matrix[0][0], 2.0f) << "the node's matrix times the mesh's own";

    // Disabled: everything goes, the count with it.
    node.m_isEnabled = false;
    node.update(m_api);
    EXPECT_EQ(m_api.m_scene.m_meshes.m_count, 0u);
    EXPECT_EQ(m_api.m_scene.m_instances.m_count, 0u);
    EXPECT_EQ(node.m_triangleCount, 0u);
}

// A mesh whose instance cannot be made is destroyed at once rather than left behind, unowned.
TEST_F(GeometryNodes, FullInstancePoolLeavesNoMeshBehind)
{
    LogCapture log;
    std::vector<ObjectRef<Instance>> filler;
    // Takes instance slots until the pool hands back an invalid handle, so that the node below
    // finds none free.
    for (;;)
    {
        const ObjectRef<Instance> handle = m_api.m_scene.createObject<Instance>();
        if (!handle.isValid())
            break;
        filler.push_back(handle);
    }
    // Taken before the node exists, so the later checks compare against this count and not against
    // zero.
    const uint meshes = m_api.m_scene.m_meshes.m_count;
    TwoMeshNode& node = addTwoMeshNode(1);
    node.update(m_api);
    // A second update must neither leave a mesh behind nor log the failure again. The message
    // names GeometryEntityNodeBase because TwoMeshNode passes that type's record to its base.
    node.update(m_api);
    EXPECT_TRUE(node.m_meshObjects.empty());
    EXPECT_EQ(m_api.m_scene.m_meshes.m_count, meshes);
    EXPECT_EQ(log.count("Unable to create new instance object(s) for node `GeometryEntityNodeBase' (0x7: Out of memory)"),
              1u);

    // One free slot: the first mesh keeps its instance, the second mesh is dropped and destroyed.
    m_api.m_scene.destroyObject(filler.back());
    node.m_isEnabled = false;
    // Going through the disabled state makes the node build afresh, now with one instance slot
    // free.
    node.update(m_api);
    node.m_isEnabled = true;
    node.update(m_api);
    EXPECT_EQ(node.m_meshObjects.size(), 1u);
    EXPECT_EQ(node.m_instanceObjects.size(), 1u);
    // One mesh above the starting count: the second was created too, but destroyed when its
    // instance could not be made.
    EXPECT_EQ(m_api.m_scene.m_meshes.m_count, meshes + 1);
}

TEST_F(GeometryNodes, MetaballMakesNothing)
{
    MetaballNode& node = add<MetaballNode>(1);
    // Linked, so that the missing mesh cannot be put down to an unlinked node.
    node.m_nodeRef->addLink(2);
    node.update(m_api);
    EXPECT_TRUE(node.m_meshObjects.empty());
    EXPECT_EQ(m_api.m_scene.m_meshes.m_count, 0u);
}

namespace
{
    // A procedural mesh node with an SDF node and a bounding-box node to link.
    class ProceduralMeshNodes : public TestSupport::NodeFamilyTest
    {
    protected:
        void SetUp() override
        {
            NodeFamilyTest::SetUp();
            m_sdf = &add<SDFNode>(2);
            // The update makes the node's procedural, which a generator linked to id 2 takes over.
            m_sdf->update(m_api);
        }

        // The generators the geometry system holds for the node's mesh.
        uint generatorCount(const ProceduralMeshNode& node) const
        {
            // A node without meshes, a stale mesh handle and a mesh the system has no list for all
            // come out as 0. The lists are keyed by the mesh's id.
            const Mesh* mesh = node.m_meshObjects.empty() ? nullptr : node.m_meshObjects[0].resolve();
            const auto* list = mesh ? m_api.m_geometrySystem.m_generatorLists.find(mesh->m_id) : nullptr;
            return list ? list->m_count : 0;
        }

        SDFNode* m_sdf = nullptr;
    };
}

TEST_F(ProceduralMeshNodes, WithoutAnSDFLinkTheEmptyMeshHasNoGenerator)
{
    ProceduralMeshNode& node = add<ProceduralMeshNode>(1);
    node.update(m_api);
    ASSERT_EQ(node.m_meshObjects.size(), 1u);
    const Mesh* mesh = node.m_meshObjects[0].resolve();
    // The mesh exists even without a generator, with no indices and the default bounds from -1 to
    // 1 on each axis.
    EXPECT_EQ(mesh->m_indexCount, 0u);
    EXPECT_EQ(mesh->m_boundsMin, glm::vec3(-1.0f));
    EXPECT_EQ(mesh->m_boundsMax, glm::vec3(1.0f));
    EXPECT_EQ(node.m_generator, nullptr);
    EXPECT_EQ(node.m_system, nullptr);
    EXPECT_EQ(generatorCount(node), 0u);
    EXPECT_EQ(node.m_triangleCount, 0u);

    // A link to a node of another system counts as none.
    add<EmptyGeometryNode>(3).update(m_api);
    // The target exists and has been updated, so only its kind of system can be why the link does
    // not count.
    node.m_sdf.addLink(3);
    node.update(m_api);
    EXPECT_EQ(node.m_generator, nullptr);
}

TEST_F(ProceduralMeshNodes, TheGeneratorTakesTheNodesFieldsAndGivesBackItsTriangleCount)
{
    ProceduralMeshNode& node = add<ProceduralMeshNode>(1);
    node.m_sdf.addLink(2);
    node.m_smoothNormals = false;
    node.m_cacheTriangles = true;
    node.m_gridResolution = {32u, 48u, 64u};
    node.m_isoSurfaceThreshold = 0.25f;
    node.update(m_api);
    ASSERT_NE(node.m_generator, nullptr);
    EXPECT_EQ(node.m_system, &m_api.m_geometrySystem);
    EXPECT_EQ(generatorCount(node), 1u);
    const Geometry::ProceduralMeshGenerator& generator = *node.m_generator;
    EXPECT_EQ(generator.m_entity.m_id, node.m_meshObjects[0].m_id);
    EXPECT_FALSE(generator.m_smoothNormals);
    EXPECT_TRUE(generator.m_cacheTriangles);
    EXPECT_EQ(generator.m_gridResolution, glm::uvec3(32u, 48u, 64u));
    EXPECT_EQ(generator.m_isoSurfaceThreshold, 0.25f);
    EXPECT_EQ(generator.m_procedural.m_id, m_sdf->m_procedural.m_id);
    EXPECT_TRUE(generator.m_procedural.isValid());

    // Stands in for the count a generator would report. The next update must copy it to the node
    // while writing the changed normals flag the other way, into the same generator.
    node.m_generator->m_requiredTriangleCount = 4321;
    node.m_smoothNormals = true;
    node.update(m_api);
    EXPECT_EQ(node.m_generator, &generator) << "one generator for the node's life on its mesh";
    EXPECT_EQ(generatorCount(node), 1u);
    EXPECT_EQ(node.m_triangleCount, 4321u);
    EXPECT_TRUE(generator.m_smoothNormals);
}

TEST_F(ProceduralMeshNodes, LosingTheSDFLinkOrBeingDisabledGivesTheGeneratorUp)
{
    const struct
    {
        const char* name;
        bool unlink;
        bool disable;
    } cases[] = {{"unlinked", true, false}, {"disabled", false, true}};
    // Starts above the SDF node's id 2, which the fixture has already taken.
    uint id = 10;
    for (const auto& c : cases)
    {
        ProceduralMeshNode& node = add<ProceduralMeshNode>(id++);
        node.m_sdf.addLink(2);
        node.update(m_api);
        ASSERT_NE(node.m_generator, nullptr) << c.name;
        // Kept to look at the generator after the node has let go of it. That works because the
        // geometry system is not updated in this test, so the object is still there.
        const Geometry::ProceduralMeshGenerator* generator = node.m_generator;
        if (c.unlink)
            node.m_sdf.clear();
        node.m_isEnabled = !c.disable;
        node.update(m_api);
        EXPECT_EQ(node.m_generator, nullptr) << c.name;
        EXPECT_EQ(node.m_system, nullptr) << c.name;
        // The invalid entity handle is the sign of release: the node does not delete the generator
        // itself.
        EXPECT_FALSE(generator->m_entity.isValid()) << c.name << ": the system deletes it in its next update";

        // Linked and enabled again: a new generator on the node's mesh.
        node.m_sdf.clear();
        node.m_sdf.addLink(2);
        node.m_isEnabled = true;
        node.update(m_api);
        ASSERT_NE(node.m_generator, nullptr) << c.name;
        EXPECT_EQ(node.m_generator->m_entity.m_id, node.m_meshObjects[0].m_id) << c.name;
    }
}

TEST_F(ProceduralMeshNodes, TheBoundsAreThoseOfTheLinkedBoundingBox)
{
    ProceduralMeshNode& node = add<ProceduralMeshNode>(1);
    BoundingBoxNode& box = add<BoundingBoxNode>(3);
    box.m_translate = {1.0f, 2.0f, 3.0f};
    // The scale acts as a half extent around the translation. On the y axis that gives 2 - 2 = 0
    // and 2 + 2 = 4, hence 2 * (i + 1) for the upper bound below.
    box.m_scale = {1.0f, 2.0f, 3.0f};
    box.update(m_api);
    node.m_boundingBox.addLink(3);
    node.m_sdf.addLink(2);
    node.update(m_api);
    const Mesh* mesh = node.m_meshObjects[0].resolve();
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR(mesh->m_boundsMin[i], 0.0f, 1e-5f) << i;
        EXPECT_NEAR(mesh->m_boundsMax[i], 2.0f * float(i + 1), 1e-5f) << i;
    }

    node.m_boundingBox.clear();
    node.update(m_api);
    // Read through the same pointer: losing the box resets the bounds of the existing mesh without
    // replacing it.
    EXPECT_EQ(mesh->m_boundsMin, glm::vec3(-1.0f));
    EXPECT_EQ(mesh->m_boundsMax, glm::vec3(1.0f));
}

// Moved to another runtime object, the node attaches a new generator there; the first system's
// generator went with the old scene's mesh and is not touched.
TEST_F(ProceduralMeshNodes, AnotherRuntimeObjectGetsANewGenerator)
{
    ProceduralMeshNode& node = add<ProceduralMeshNode>(1);
    node.m_sdf.addLink(2);
    node.update(m_api);
    ASSERT_NE(node.m_generator, nullptr);
    const Geometry::ProceduralMeshGenerator* first = node.m_generator;

    TestSupport::TestApi other;
    other.addLayer(1);
    // Has the id the node's link names. Links are looked up in the runtime object passed to
    // update(), so the same link now leads to this SDF node.
    Node& record = other.addNode(1, 2);
    ASSERT_TRUE(record.createObject(TypeRecordOf<SDFNode>().m_hash));
    // The SDF node needs its own update first, or there would be no procedural here for the
    // generator to take.
    record.m_object->update(other);
    node.update(other);
    EXPECT_EQ(node.m_system, &other.m_geometrySystem);
    ASSERT_NE(node.m_generator, nullptr);
    EXPECT_TRUE(other.m_scene.owns(node.m_generator->m_entity));
    EXPECT_EQ(node.m_generator->m_procedural.m_id, static_cast<SDFNode*>(record.m_object)->m_procedural.m_id);
    EXPECT_FALSE(first->m_entity.isValid()) << "its mesh went with the old scene";

    // Back to the first runtime object before the other goes.
    const Geometry::ProceduralMeshGenerator* second = node.m_generator;
    node.update(m_api);
    EXPECT_EQ(node.m_system, &m_api.m_geometrySystem);
    EXPECT_FALSE(second->m_entity.isValid());
    // Moving back also destroyed the mesh the node had made in the other scene.
    EXPECT_EQ(other.m_scene.getPool<Mesh>().m_count, 0u);
    other.unload();
}
