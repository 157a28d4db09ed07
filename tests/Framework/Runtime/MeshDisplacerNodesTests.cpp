/*
 * Checks how the noise and dissolve displacer nodes turn their links into components of the
 * geometry system. A stand-alone geometry node makes three meshes; a displacer node linked to it
 * by id keeps a map from mesh id to component, and the geometry system keeps a list of components
 * per mesh. The geometry node has to be updated first, since the displacer's update reads its mesh
 * handles, and a component that is given up leaves the system's list at the system's own next
 * update. The later tests follow values, generator lists, property tables and a stored project
 * through the same nodes.
 */
#include "../ContainerTestSupport.h"
#include "NodeFamilyTestSupport.h"
#include "ProjectTestSupport.h"

#include "Runtime/GeneratorNodeBase.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/MeshDisplacerNodes.h"
#include "Runtime/SceneNodes.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Runtime;

namespace
{
    // Three meshes of 36 indices, made without the GPU.
    struct ThreeMeshNode : GeometryEntityNodeBase
    {
        // The node carries the type record of its base, so code that goes by the record sees a
        // geometry entity node.
        ThreeMeshNode() : GeometryEntityNodeBase(&TypeRecordOf<GeometryEntityNodeBase>()) {}

        // Hands Create over as the callback that fills the mesh list; the tests count on one
        // update giving exactly three meshes.
        void update(APIBase& api) override { updateObjects(api, &Create); }

        static void Create(GeometryEntityNodeBase& node, APIBase& api)
        {
            for (int i = 0; i < 3; ++i)
            {
                Mesh initial;
                initial.m_indexCount = 36;
                node.m_meshObjects.push_back(api.m_scene.createObject<Mesh>(&initial));
            }
        }
    };

    // A generator node of the tests' own; its snippet only has to have content.
    struct TestGeneratorNode : GeneratorNodeBase
    {
        // Goes by the base's type record, as the mesh node above does.
        TestGeneratorNode() : GeneratorNodeBase(&TypeRecordOf<GeneratorNodeBase>())
        {
            m_code.create("void main(in vec3 uvw, inout vec4 color)\r\n{\r\n}\r\n");
        }
    };

    class MeshDisplacerNodes : public TestSupport::NodeFamilyTest
    {
    protected:
        // Adds the mesh node under the given id and updates it at once, because a displacer node
        // that is updated before the meshes exist would find nothing to put a component on.
        ThreeMeshNode& addMeshes(uint id)
        {
            ThreeMeshNode& node = addOwn<ThreeMeshNode>(id);
            node.update(m_api);
            EXPECT_EQ(node.m_meshObjects.size(), 3u);
            return node;
        }

        // The components of the mesh's list in the geometry system.
        uint listLength(const ObjectRef<Mesh>& mesh)
        {
            // The list is keyed by the mesh's own id, so the handle must still resolve. A mesh
            // erased from a node's vector stays in the scene and can still be asked about. A mesh
            // without a list counts as 0.
            const ComponentList* list = m_api.m_geometrySystem.m_displacerLists.find(mesh.resolve()->m_id);
            return list ? list->m_count : 0;
        }

        // The cast is unchecked: T must be the component type that belongs to the node. A mesh
        // without a component makes at() throw, which fails the test instead of reading a wrong
        // object.
        template <typename T>
        static T& ComponentOn(GeometryComponentNodeBase& node, const ObjectRef<Mesh>& mesh)
        {
            return *static_cast<T*>(node.m_components.at(mesh.m_id).m_component);
        }
    };
} // namespace

// One component per mesh of every linked geometry node; a mesh that leaves the node gives its
// component up, and only that one.
TEST_F(MeshDisplacerNodes, EveryMeshOfALinkedEntityKeepsOneComponent)
{
    // Both rounds of the loop share these meshes, so a round has to end with three meshes in the
    // node and empty lists in the system, or the counts of the next one would be off.
    ThreeMeshNode& meshes = addMeshes(1);
    for (const char* type : {"noise", "dissolve"})
    {
        // The two node types are unrelated in the conditional expression, so both arms are cast to
        // the common base.
        const bool noise = std::string(type) == "noise";
        GeometryComponentNodeBase& node = noise ? static_cast<GeometryComponentNodeBase&>(add<NoiseMeshDisplacer>(2))
                                                : static_cast<GeometryComponentNodeBase&>(add<DissolveMeshDisplacer>(3));
        node.m_nodeRef->addLink(1);
        // Two updates, since the second must find the components of the first again: the map stays
        // at 3 rather than 6, and a mesh's list at 1 rather than 2.
        for (int frame = 0; frame < 2; ++frame)
            node.update(m_api);
        EXPECT_EQ(node.m_components.size(), 3u) << type;
        for (const ObjectRef<Mesh>& mesh : meshes.m_meshObjects)
            EXPECT_EQ(listLength(mesh), 1u) << type;

        // A copy of the handle, taken before the erase, so that the mesh can be looked up
        // afterwards and put back at its old place.
        const ObjectRef<Mesh> removed = meshes.m_meshObjects[1];
        // The pointer has to be fetched before the update, which drops the map entry; at() would
        // throw after it.
        auto* component = static_cast<Geometry::MeshDisplacerBase*>(node.m_components.at(removed.m_id).m_component);
        meshes.m_meshObjects.erase(meshes.m_meshObjects.begin() + 1);
        node.update(m_api);
        EXPECT_EQ(node.m_components.size(), 2u) << type;
        // Giving up is done in two steps. The node's update clears the component's entity while
        // the object is still there to be read; after the system's update below the pointer must
        // not be used.
        EXPECT_FALSE(component->m_entity.isValid()) << type << ": given up";
        EXPECT_EQ(m_api.m_geometrySystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
        EXPECT_EQ(listLength(removed), 0u) << type << ": deleted by the system's next update";
        EXPECT_EQ(listLength(meshes.m_meshObjects[0]), 1u) << type;

        // Disabled: every component goes.
        meshes.m_meshObjects.insert(meshes.m_meshObjects.begin() + 1, removed);
        // With the removed mesh back in the vector all three meshes are there again, so the empty
        // map below comes from the disabled state and not from a lack of meshes.
        node.m_isEnabled = false;
        node.update(m_api);
        EXPECT_TRUE(node.m_components.empty()) << type;
        EXPECT_EQ(m_api.m_geometrySystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
        EXPECT_EQ(m_api.m_geometrySystem.m_displacerLists.m_count, 0u) << type;
    }
}

// Only geometry entity nodes give meshes: a component node of the geometry system and an
// entity node of another system are passed over.
TEST_F(MeshDisplacerNodes, LinksToOtherKindsOrSystemsGiveNoComponent)
{
    // Node 5 links to the transform node alone. Node 6 links to displacer 5, to transform 4 and to
    // 99, an id that no node of the test has; none of the three may give a component or stop the
    // update.
    add<TransformNode>(4).update(m_api);
    NoiseMeshDisplacer& other = add<NoiseMeshDisplacer>(5);
    NoiseMeshDisplacer& node = add<NoiseMeshDisplacer>(6);
    other.m_nodeRef->addLink(4);
    node.m_nodeRef->addLink(5);
    node.m_nodeRef->addLink(4);
    node.m_nodeRef->addLink(99);
    node.update(m_api);
    other.update(m_api);
    EXPECT_TRUE(node.m_components.empty());
    EXPECT_TRUE(other.m_components.empty());
    EXPECT_EQ(m_api.m_geometrySystem.m_displacerLists.m_count, 0u);
}

// Writes the node's members, updates once and reads them back from the components. The blend
// amount is the one value that is changed on the way, by a clamp to 0..1.
TEST_F(MeshDisplacerNodes, TheNodeValuesReachEveryComponent)
{
    ThreeMeshNode& meshes = addMeshes(1);
    NoiseMeshDisplacer& noise = add<NoiseMeshDisplacer>(2);
    noise.m_nodeRef->addLink(1);
    // 1.5 is cut to 1, -1 is raised to 0 and 0.25 passes. NaN compares false with any bound, so
    // its result depends on how the clamp is written; the expected 1 pins that down, and a rewrite
    // with the comparisons turned round could let NaN through.
    const struct
    {
        float blendAmount;
        float expected;
    } cases[] = {{1.5f, 1.0f}, {-1.0f, 0.0f}, {0.25f, 0.25f}, {std::numeric_limits<float>::quiet_NaN(), 1.0f}};
    for (const auto& c : cases)
    {
        noise.m_blendAmount = c.blendAmount;
        noise.m_priority = 3.5f;
        noise.m_mode = Geometry::MeshDisplacerBase::MODE_UV;
        noise.m_displaceAmount = -2.0f;
        noise.m_translate = {1.0f, 2.0f, 3.0f};
        noise.m_rotate = {4.0f, 5.0f, 6.0f};
        noise.m_scale = {7.0f, 8.0f, 9.0f};
        noise.update(m_api);
        // All three components are checked, as an update that stopped after the first mesh would
        // otherwise pass.
        for (const ObjectRef<Mesh>& mesh : meshes.m_meshObjects)
        {
            const auto& component = ComponentOn<Geometry::NoiseMeshDisplacer>(noise, mesh);
            EXPECT_EQ(component.m_blendAmount, c.expected) << c.blendAmount;
            EXPECT_EQ(component.m_priority, 3.5f);
            EXPECT_EQ(component.m_mode, uint(Geometry::MeshDisplacerBase::MODE_UV));
            EXPECT_EQ(component.m_displaceAmount, -2.0f);
            EXPECT_EQ(component.m_translate, glm::vec3(1.0f, 2.0f, 3.0f));
            EXPECT_EQ(component.m_rotate, glm::vec3(4.0f, 5.0f, 6.0f));
            EXPECT_EQ(component.m_scale, glm::vec3(7.0f, 8.0f, 9.0f));
        }
    }

    // The dissolve node writes its modes, its blend mode and its node id; mode and displacement
    // amount keep their defaults, as the node has no properties for them.
    DissolveMeshDisplacer& dissolve = add<DissolveMeshDisplacer>(7);
    // The meshes now carry a noise and a dissolve component. Both nodes have a map of their own,
    // so looking up a mesh in the dissolve node's map cannot return the noise component.
    dissolve.m_nodeRef->addLink(1);
    dissolve.m_dissolveMode = Geometry::DissolveMeshDisplacer::DISSOLVE_MODE_SCREEN;
    dissolve.m_dissolveWrapMode = Geometry::DissolveMeshDisplacer::DISSOLVE_WRAP_MODE_MIRROR;
    dissolve.m_blendMode = Compositing::Internal::BLEND_MODE_SUBTRACT;
    dissolve.update(m_api);
    const auto& component = ComponentOn<Geometry::DissolveMeshDisplacer>(dissolve, meshes.m_meshObjects[2]);
    EXPECT_EQ(component.m_mode, 0u);
    EXPECT_EQ(component.m_displaceAmount, 1.0f);
    // The key is the id the dissolve node was added under, 7.
    EXPECT_EQ(component.m_dissolveKey, 7u);
    EXPECT_EQ(component.m_dissolveMode, uint(Geometry::DissolveMeshDisplacer::DISSOLVE_MODE_SCREEN));
    EXPECT_EQ(component.m_dissolveWrapMode, uint(Geometry::DissolveMeshDisplacer::DISSOLVE_WRAP_MODE_MIRROR));
    // The component holds the blend mode as a plain number; subtract is 3.
    EXPECT_EQ(component.m_blendMode, 3u);
}

// The enabled generator nodes reach every component in priority order, by address.
TEST_F(MeshDisplacerNodes, GeneratorsArriveInPriorityOrder)
{
    // Ids and priorities disagree on purpose: the nodes 10, 11 and 12 have the priorities 2, 1 and
    // 3, so the expected order is 11, 10, 12. A list in link or id order would start with node 10
    // and fail.
    ThreeMeshNode& meshes = addMeshes(1);
    TestGeneratorNode& two = addOwn<TestGeneratorNode>(10);
    TestGeneratorNode& one = addOwn<TestGeneratorNode>(11);
    TestGeneratorNode& three = addOwn<TestGeneratorNode>(12);
    TestGeneratorNode& disabled = addOwn<TestGeneratorNode>(13);
    two.m_priority = 2.0f;
    one.m_priority = 1.0f;
    three.m_priority = 3.0f;
    disabled.m_isEnabled = false;
    DissolveMeshDisplacer& node = add<DissolveMeshDisplacer>(2);
    node.m_nodeRef->addLink(1);
    // The disabled node 13 is linked like the others; if it were taken along, the count below
    // would be 4.
    for (uint id : {10u, 11u, 12u, 13u})
        TestSupport::NodeFamilyTest::link(node, "m_generators", id);
    node.update(m_api);
    for (const ObjectRef<Mesh>& mesh : meshes.m_meshObjects)
    {
        // The entries point straight at the code and the parameters inside the generator nodes, so
        // those nodes must outlive the use of the list.
        const System::GeneratorReferenceList& list = ComponentOn<Geometry::DissolveMeshDisplacer>(node, mesh).m_generators;
        ASSERT_EQ(list.m_count, 3u);
        EXPECT_EQ(list.m_entries[0].m_shader, &one.m_code);
        EXPECT_EQ(list.m_entries[0].m_bindings, &one.m_parameters);
        EXPECT_EQ(list.m_entries[1].m_shader, &two.m_code);
        EXPECT_EQ(list.m_entries[2].m_shader, &three.m_code);
    }
    // Removing the links must empty the component's list on the next update; otherwise it would go
    // on pointing into nodes that are no longer linked.
    node.m_generators.clear();
    node.update(m_api);
    EXPECT_EQ(ComponentOn<Geometry::DissolveMeshDisplacer>(node, meshes.m_meshObjects[0]).m_generators.m_count, 0u);
}

// Pins the property table of both types. The total is compared as well, 7 for noise and 8 for
// dissolve, so a new property fails here even if it is missing from both name lists.
TEST_F(MeshDisplacerNodes, EachTypeKeepsItsOwnProperties)
{
    const struct
    {
        NodeBase* node;
        const char* name;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    } cases[] = {
        {&add<NoiseMeshDisplacer>(1), "Noise displacer",
         {"m_mode", "m_blendAmount", "m_displaceAmount", "m_translate", "m_rotate", "m_scale", "m_generators"},
         {"m_blendMode", "m_dissolveMode", "m_dissolveWrapMode"}},
        {&add<DissolveMeshDisplacer>(2), "Dissolve displacer",
         {"m_blendMode", "m_blendAmount", "m_translate", "m_rotate", "m_scale", "m_dissolveMode", "m_dissolveWrapMode",
          "m_generators"},
         {"m_mode", "m_displaceAmount"}},
    };
    for (const auto& c : cases)
    {
        EXPECT_STREQ(c.node->m_displayName, c.name);
        EXPECT_EQ(c.node->m_kind, NODE_KIND_COMPONENT);
        EXPECT_EQ(c.node->m_system, NODE_SYSTEM_GEOMETRY);
        EXPECT_EQ(c.node->m_nodeProperties.size(), c.present.size()) << c.name;
        for (const char* property : c.present)
            EXPECT_NE(c.node->findProperty(property), nullptr) << c.name << ": " << property;
        for (const char* property : c.absent)
            EXPECT_EQ(c.node->findProperty(property), nullptr) << c.name << ": " << property;
        // The property's upper limit agrees with the clamp to 1 that the update applies.
        EXPECT_EQ(c.node->findProperty("m_blendAmount")->m_floatMax, 1.0f);
    }
}

namespace
{
    class MeshDisplacerProject : public TestSupport::ProjectFolder
    {
    };
}

// A project that stores no wrap mode for a dissolve node gives "Clamp".
TEST_F(MeshDisplacerProject, AMissingWrapModeIsClamp)
{
    // The node's type is stored as the decimal text of its type hash, so it is taken from the type
    // record instead of being written out.
    const std::string type = std::to_string(TypeRecordOf<DissolveMeshDisplacer>().m_hash);
    // A minimal project with one layer from 0 to 100 and node 1 in it. Its properties hold the
    // dissolve mode alone, as the text "4", so the wrap mode has to come from the node's default.
    const std::string text =
        "{\"Assets\": {}, \"Layers\": {\"0\": {\"m_name\": \"L\", \"m_isEnabled\": \"true\", \"m_ranges\": "
        "{\"0\": {\"m_start\": \"0\", \"m_end\": \"100\"}}}}, \"Nodes\": {\"1\": {\"m_name\": \"Dissolve\", "
        "\"m_layerId\": \"0\", \"m_nodeTypeId\": \"" +
        type +
        "\", \"m_priority\": \"0.000000\", \"m_nodeProperties\": {\"m_dissolveMode\": {\"m_data\": \"4\"}}}}}";
    TestSupport::TestApi api;
    ASSERT_EQ(load(api, text), ERROR_CODE_NONE);
    const Node* record = api.findNode(1);
    // Both the record and its object are needed, and the cast below relies on the type hash in the
    // text having chosen the object's type.
    ASSERT_TRUE(record && record->m_object);
    const auto& node = *static_cast<const DissolveMeshDisplacer*>(record->m_object);
    EXPECT_EQ(node.m_dissolveMode, Geometry::DissolveMeshDisplacer::DISSOLVE_MODE_UV);
    EXPECT_EQ(node.m_dissolveWrapMode, Geometry::DissolveMeshDisplacer::DISSOLVE_WRAP_MODE_CLAMP);
    api.unload();
}
