/*
 * Checks on a real scene how a shape node turns its fields into a mesh and an instance. The
 * fixture fills the node factory, makes the node through its record and then drives it by update()
 * alone. Each test changes fields or links, updates, and reads the results through the node's
 * object handles.
 */
#include "../ContainerTestSupport.h"
#include "../SceneGpuTestSupport.h"
#include "NodeTestSupport.h"

#include "Runtime/GeometryNodes.h"
#include "Runtime/NodeFactory.h"

using namespace Runtime;
using TestSupport::LogCapture;

namespace
{
    class ShapeNodes : public TestSupport::SceneGpuTest
    {
    protected:
        void SetUp() override
        {
            SceneGpuTest::SetUp();
            FillNodeFactory();
            Node& record = m_api.addNode(1, 1);
            ASSERT_TRUE(record.createObject(TypeRecordOf<ShapeNode>().m_hash));
            m_node = static_cast<ShapeNode*>(record.m_object);
        }
        void TearDown() override
        {
            m_api.unload();
            SceneGpuTest::TearDown();
        }

        TestSupport::TestApi m_api;
        ShapeNode* m_node = nullptr;
    };
}

TEST_F(ShapeNodes, DefaultSphereIsHiddenUntilLinked)
{
    m_node->update(m_api);
    ASSERT_EQ(m_node->m_meshObjects.size(), 1u);
    const Mesh* mesh = m_node->m_meshObjects[0].resolve();
    // A grid of 31 x 63 quads at six indices each, 11718 in all; the triangle count below is a
    // third of that, 3906.
    EXPECT_EQ(mesh->m_indexCount, 6u * 31u * 63u);
    EXPECT_EQ(mesh->m_matrix, glm::mat4(1.0f));
    const Instance* instance = m_node->m_instanceObjects[0].resolve();
    EXPECT_EQ(instance->m_flags, 13u);
    EXPECT_EQ(m_node->m_triangleCount, 2u * 31u * 63u);
    m_node->m_nodeRef->addLink(5);
    m_node->update(m_api);
    // The same instance is changed in place: the link clears bit 0, so 13 (8 + 4 + 1) becomes 12.
    EXPECT_EQ(instance->m_flags, 12u);
}

TEST_F(ShapeNodes, AnyShapeValueChangeRebuilds)
{
    m_node->m_shape = ShapeNode::SHAPE_BOX;
    m_node->update(m_api);
    const ObjectRef<Mesh> box = m_node->m_meshObjects[0];
    const ObjectRef<Instance> instance = m_node->m_instanceObjects[0];
    EXPECT_EQ(box.resolve()->m_indexCount, 36u);
    m_node->update(m_api);
    EXPECT_EQ(m_node->m_meshObjects[0].m_id, box.m_id) << "nothing changed";
    // A sphere field changed while the shape is a box still rebuilds: both old handles go stale
    // although the new box has the same 36 indices.
    m_node->m_sphereSegmentCount = 10;
    m_node->update(m_api);
    EXPECT_FALSE(box.isValid());
    EXPECT_FALSE(instance.isValid());
    ASSERT_EQ(m_node->m_meshObjects.size(), 1u);
    EXPECT_EQ(m_node->m_meshObjects[0].resolve()->m_indexCount, 36u);
    m_node->m_shape = ShapeNode::SHAPE_PLANE;
    m_node->m_planeTessellationFactor = 8;
    m_node->update(m_api);
    // 8 x 8 quads of six indices.
    EXPECT_EQ(m_node->m_meshObjects[0].resolve()->m_indexCount, 384u);
}

TEST_F(ShapeNodes, ShapesThatCannotBeMadeAreReportedOnce)
{
    struct Case
    {
        const char* name;
        int shape;
        uint rings;
    };
    const Case cases[] = {{"shape 5", 5, 32}, {"4e9 rings", ShapeNode::SHAPE_SPHERE, 4000000000u}};
    for (const Case& c : cases)
    {
        LogCapture log;
        m_node->m_shape = ShapeNode::Shape(c.shape);
        m_node->m_sphereRingCount = c.rings;
        m_node->update(m_api);
        // The second update meets unchanged fields and must not log the failure again. The next
        // case changes the fields, so its own capture sees one new message.
        m_node->update(m_api);
        EXPECT_TRUE(m_node->m_meshObjects.empty()) << c.name;
        EXPECT_EQ(m_node->m_triangleCount, 0u) << c.name;
        EXPECT_EQ(log.count("Unable to create new mesh object(s) for node `3D shape' (0x7: Out of memory)"), 1u)
            << c.name;
    }
}
