/*
 * Drives a bloom node with settings inside and outside their limits and checks what arrives on the
 * effect it attaches to a camera. The fixture's set-up runs the base set-up, then fills the node
 * factory and adds layer 1, where the test puts its nodes. The camera node updates first; the
 * bloom node then updates once per row, and the effect is read back from the node's own component
 * map.
 */
#include "GpuTestContext.h"
#include "NodeTestSupport.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/NodeFactory.h"

using namespace Runtime;

namespace
{
    // The bloom effect makes its lens-dirt texture when it is made, so its node needs a context.
    class BloomNodeTest : public GpuTest
    {
    protected:
        void SetUp() override
        {
            GpuTest::SetUp();
            FillNodeFactory();
            m_api.addLayer(1);
        }
        void TearDown() override { m_api.unload(); }

        template <typename T>
        T& add(uint id)
        {
            return m_api.addNodeObject<T>(1, id);
        }

        TestSupport::TestApi m_api;
    };
}

TEST_F(BloomNodeTest, ValuesReachTheBloomWithinBounds)
{
    struct Case
    {
        const char* name;
        float intensity, threshold, lumaClamp, lensDirtBlend;
        float expected[4];
    };
    // Intensity and threshold have only a lower limit of 0 here, while the other two are held to
    // 0..1: 5.0 stays 5.0, but a luma clamp of 1.5 becomes 1.0.
    const Case cases[] = {
        {"in range", 2.0f, 0.5f, 0.3f, 0.7f, {2.0f, 0.5f, 0.3f, 0.7f}},
        {"above", 5.0f, 3.0f, 1.5f, 2.0f, {5.0f, 3.0f, 1.0f, 1.0f}},
        {"below", -1.0f, -1.0f, -0.5f, -2.0f, {0.0f, 0.0f, 0.0f, 0.0f}},
    };
    CameraNode& camera = add<CameraNode>(1);
    // No node 50 exists. Having a link is enough to make the camera eligible, and without an
    // active camera the bloom node would attach nothing.
    camera.m_nodeRef->addLink(50);
    camera.update(m_api);
    BloomNode& node = add<BloomNode>(2);
    node.m_nodeRef->addLink(1);
    node.m_priority = 6.0f;
    for (const Case& c : cases)
    {
        node.m_intensity = c.intensity;
        node.m_threshold = c.threshold;
        node.m_lumaClamp = c.lumaClamp;
        node.m_lensDirtBlend = c.lensDirtBlend;
        node.update(m_api);
        ASSERT_EQ(node.m_components.m_components.size(), 1u) << c.name;
        const auto& bloom = static_cast<const Compositing::Bloom&>(*node.m_components.m_components.begin()->second.m_component);
        EXPECT_EQ(bloom.m_intensity, c.expected[0]) << c.name;
        EXPECT_EQ(bloom.m_threshold, c.expected[1]) << c.name;
        EXPECT_EQ(bloom.m_lumaClamp, c.expected[2]) << c.name;
        EXPECT_EQ(bloom.m_lensDirtBlend, c.expected[3]) << c.name;
        EXPECT_EQ(bloom.m_priority, 6.0f) << c.name;
        EXPECT_EQ(bloom.m_blendAmount, 1.0f) << c.name;
        EXPECT_EQ(bloom.m_blendChannels, 7u) << c.name;
        EXPECT_EQ(bloom.m_entity.m_id, camera.m_camera.m_id) << c.name;
    }
    // Unloading deletes the bloom with its texture while the context lives.
    m_api.unload();
}
