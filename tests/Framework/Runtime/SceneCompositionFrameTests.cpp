// Spline and volume nodes through the runtime object's frame update: their nodes update in the
// layer's pass, then the spline and volume systems run, all in the same frame.
#include "../Splines/SplineTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "Application.h"
#include "Runtime/GeneratorNodes.h"
#include "Runtime/SplineNodes.h"
#include "Runtime/VolumeNodes.h"
#include "Volumes/VolumeSystem.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Runtime;
using TestSupport::EndsAlongX;

namespace
{
    constexpr int NOT_PLAYING = 2;

    class SceneCompositionFrame : public TestSupport::NodeFamilyTest
    {
    protected:
        void SetUp() override
        {
            NodeFamilyTest::SetUp();
            m_application.m_windowWidth = 1920;
            m_application.m_windowHeight = 1080;
            m_api.m_playbackState = NOT_PLAYING;
        }

        template <typename T>
        T& addActive(uint id)
        {
            T& node = add<T>(id);
            node.m_record->m_ranges[0] = {0, 0, 100000};
            return node;
        }

        SplinePointNode& addPoint(uint id, float priority, float x, uint spline)
        {
            SplinePointNode& point = addActive<SplinePointNode>(id);
            point.m_priority = priority;
            point.m_translate = {x, 0.0f, 0.0f};
            point.m_nodeRef->addLink(spline);
            return point;
        }

        ErrorCode frame()
        {
            m_api.m_frame += 1.0;
            return m_api.update();
        }

        Application m_application{TypeRecordOf<Application>()};
    };
} // namespace

TEST_F(SceneCompositionFrame, ASplineIsBuiltInTheFrameItsNodesFirstUpdate)
{
    // The points come first by id; the spline node, an entity node, still updates before them.
    addPoint(1, 2.0f, 20.0f, 4);
    addPoint(2, 0.0f, 0.0f, 4);
    addPoint(3, 1.0f, 10.0f, 4);
    SplineNode& spline = addActive<SplineNode>(4);
    spline.m_splineLength = -1.0f;
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    const Curve* curve = spline.m_object.resolve();
    ASSERT_NE(curve, nullptr);
    EXPECT_EQ(EndsAlongX(*curve), (std::vector<float>{0.0f, 10.0f, 20.0f}));
    EXPECT_EQ(curve->m_length, 0.0f);

    // A disabled spline node takes its curve, and with it the points, in its next frame.
    spline.m_isEnabled = false;
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    EXPECT_EQ(m_api.m_scene.m_curves.m_count, 0u);
    EXPECT_EQ(m_api.m_splineSystem.m_componentLists.m_count, 0u);
}

TEST_F(SceneCompositionFrame, AVolumeKeepsItsGeneratorsWhileItsNodeIsEnabled)
{
    VolumeNode& volume = addActive<VolumeNode>(1);
    ColorGeneratorNode& generator = addActive<ColorGeneratorNode>(2);
    volume.m_generators.addLink(2);
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    ASSERT_NE(volume.findGenerator(), nullptr);
    ASSERT_EQ(volume.findGenerator()->m_generators.m_count, 1u);
    EXPECT_EQ(volume.findGenerator()->m_generators.m_entries[0].m_shader, &generator.m_code);

    volume.m_isEnabled = false;
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    EXPECT_EQ(m_api.m_scene.m_volumes.m_count, 0u);
    EXPECT_EQ(m_api.m_volumeSystem.m_generatorLists.m_count, 0u) << "released in the same frame's update";
}
