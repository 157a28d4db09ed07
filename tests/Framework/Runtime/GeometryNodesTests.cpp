#include "../ContainerTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "Runtime/GeometryNodes.h"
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

        static void Create(GeometryEntityNodeBase& node, APIBase& api)
        {
            for (uint count : {36u, 100u})
            {
                Mesh initial;
                initial.m_indexCount = count;
                initial.m_matrix = glm::mat4(2.0f);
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
    transform.update(m_api);
    node.update(m_api);
    ASSERT_EQ(node.m_instanceObjects.size(), 2u);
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
    EXPECT_EQ(instance->m_flags, uint(Instance::INSTANCE_FLAG_HIDDEN | Instance::INSTANCE_FLAG_SHADOW_CASTER));
    EXPECT_EQ(instance->m_transform.m_id, transform.m_object.m_id);
    const Mesh* mesh = node.m_meshObjects[0].resolve();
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
    for (;;)
    {
        const ObjectRef<Instance> handle = m_api.m_scene.createObject<Instance>();
        if (!handle.isValid())
            break;
        filler.push_back(handle);
    }
    const uint meshes = m_api.m_scene.m_meshes.m_count;
    TwoMeshNode& node = addTwoMeshNode(1);
    node.update(m_api);
    node.update(m_api);
    EXPECT_TRUE(node.m_meshObjects.empty());
    EXPECT_EQ(m_api.m_scene.m_meshes.m_count, meshes);
    EXPECT_EQ(log.count("Unable to create new instance object(s) for node `GeometryEntityNodeBase' (0x7: Out of memory)"),
              1u);

    // One free slot: the first mesh keeps its instance, the second mesh is dropped and destroyed.
    m_api.m_scene.destroyObject(filler.back());
    node.m_isEnabled = false;
    node.update(m_api);
    node.m_isEnabled = true;
    node.update(m_api);
    EXPECT_EQ(node.m_meshObjects.size(), 1u);
    EXPECT_EQ(node.m_instanceObjects.size(), 1u);
    EXPECT_EQ(m_api.m_scene.m_meshes.m_count, meshes + 1);
}

TEST_F(GeometryNodes, MetaballMakesNothing)
{
    MetaballNode& node = add<MetaballNode>(1);
    node.m_nodeRef->addLink(2);
    node.update(m_api);
    EXPECT_TRUE(node.m_meshObjects.empty());
    EXPECT_EQ(m_api.m_scene.m_meshes.m_count, 0u);
}
