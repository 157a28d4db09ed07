/*
 * Checks how spline nodes and spline point nodes become curves and points in the scene. An enabled
 * spline node owns a curve, and a point node puts a component on the curve of a spline node it
 * links to. The spline system then orders those points by priority and builds the curve's
 * segments. Most tests change node properties, run a frame and look at the curve, the node's
 * component map and the system's point lists. The order within a frame matters, because a point
 * can only join a curve that its spline node has already made. The tangent calculation is tested
 * alone at the end.
 */
#include "../ContainerTestSupport.h"
#include "../Splines/SplineTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "Runtime/SceneNodes.h"
#include "Runtime/SplineNodes.h"

#include <cmath>
#include <limits>
#include <vector>

using namespace Runtime;
using TestSupport::EndsAlongX;
using TestSupport::LogCapture;

namespace
{
    class SplineNodes : public TestSupport::NodeFamilyTest
    {
    protected:
        // Links are made by node id, so a point may name a node of another kind or, with an empty
        // list, none at all. The tests use both.
        SplinePointNode& addPoint(uint id, float priority, const glm::vec3& translate, std::vector<uint> splines)
        {
            SplinePointNode& point = add<SplinePointNode>(id);
            point.m_priority = priority;
            point.m_translate = translate;
            for (uint spline : splines)
                point.m_nodeRef->addLink(spline);
            return point;
        }

        // One frame's pass: entity nodes first, then component nodes, then the spline system.
        void frame(std::vector<NodeBase*> nodes)
        {
            // Two passes over the list make the result independent of the order in which a test
            // names its nodes. Updating a point before its spline would find no curve in the first
            // frame.
            for (NodeBase* node : nodes)
                if (node->m_kind == NODE_KIND_ENTITY)
                    node->update(m_api);
            for (NodeBase* node : nodes)
                if (node->m_kind != NODE_KIND_ENTITY)
                    node->update(m_api);
            // A fatal assertion in a helper leaves only the helper, so the calling test carries on
            // after a failure here.
            ASSERT_EQ(m_api.m_splineSystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
        }

        // The points the spline system keeps on the node's curve.
        const ComponentList* pointsOf(const SplineNode& node) const
        {
            // Null has two causes: the node has no live curve, or the system holds no list for it.
            // Tests that need the second cause must know that the curve is alive.
            const Curve* curve = node.m_object.resolve();
            return curve ? m_api.m_splineSystem.m_componentLists.find(curve->m_id) : nullptr;
        }

        // The component map is keyed by the id of the curve object, not of the spline node, so a
        // curve made again needs a new entry. Returns null if the node has no point on the current
        // curve.
        static Splines::SplinePoint* pointOn(SplinePointNode& node, const SplineNode& spline)
        {
            const auto entry = node.m_components.m_components.find(spline.m_object.m_id);
            if (entry == node.m_components.m_components.end())
                return nullptr;
            return static_cast<Splines::SplinePoint*>(entry->second.m_component);
        }
    };
} // namespace

TEST_F(SplineNodes, TheCurveLengthIsTheNodesLengthNeverBelowZero)
{
    struct Case
    {
        float length;
        float expected;
    };
    // NaN is the case that depends on how the clamp is written: std::max(0.0f, NaN) gives 0, while
    // std::max(NaN, 0.0f) gives NaN, as comparisons with NaN are false.
    const Case cases[] = {{-3.0f, 0.0f},
                          {25.0f, 25.0f},
                          {0.0f, 0.0f},
                          {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                          {-std::numeric_limits<float>::infinity(), 0.0f}};
    SplineNode& node = add<SplineNode>(1);
    node.update(m_api);
    ASSERT_TRUE(node.m_object.isValid());
    EXPECT_EQ(node.m_object.resolve()->m_length, 10.0f) << "the default";
    for (const Case& c : cases)
    {
        node.m_splineLength = c.length;
        node.update(m_api);
        EXPECT_EQ(node.m_object.resolve()->m_length, c.expected) << "m_splineLength " << c.length;
    }
}

TEST_F(SplineNodes, TheCurveIsMadeOnceAndMadeAnewAfterADisable)
{
    SplineNode& node = add<SplineNode>(1);
    node.update(m_api);
    node.update(m_api);
    EXPECT_EQ(m_api.m_scene.m_curves.m_count, 1u);
    // A copy of the handle, kept to show that it goes stale with the disable and that the next
    // curve has another id. Data filed under the old id therefore can't be taken for the new
    // curve's.
    const ObjectRef<Curve> first = node.m_object;

    node.m_isEnabled = false;
    node.update(m_api);
    EXPECT_FALSE(first.isValid());
    EXPECT_EQ(m_api.m_scene.m_curves.m_count, 0u);

    node.m_isEnabled = true;
    node.update(m_api);
    ASSERT_TRUE(node.m_object.isValid());
    EXPECT_NE(node.m_object.m_id, first.m_id);
}

TEST_F(SplineNodes, ACurveThatCannotBeMadeIsLoggedOncePerEnable)
{
    std::vector<ObjectRef<Curve>> filler;
    // Uses up the scene's room for curves, so that the spline node's own request must fail.
    for (;;)
    {
        const ObjectRef<Curve> curve = m_api.m_scene.createObject<Curve>();
        if (!curve.isValid())
            break;
        filler.push_back(curve);
    }
    SplineNode& node = add<SplineNode>(1);
    SplinePointNode& point = addPoint(2, 0.0f, glm::vec3(0.0f), {1});
    LogCapture log;
    // The creation fails in all three frames, yet one message is expected, so the node has to
    // remember that it has reported the failure.
    for (int i = 0; i < 3; ++i)
        frame({&node, &point});
    EXPECT_FALSE(node.m_object.isValid());
    EXPECT_TRUE(point.m_components.m_components.empty());
    EXPECT_EQ(log.count("Unable to create new curve object for node `Spline' (0x7: Out of memory)"), 1u);

    // The disabled frame is what rearms the message. The log keeps its earlier entry, so the total
    // rises from 1 to 2.
    node.m_isEnabled = false;
    frame({&node, &point});
    node.m_isEnabled = true;
    frame({&node, &point});
    EXPECT_EQ(log.count("Unable to create new curve object for node `Spline' (0x7: Out of memory)"), 2u);
}

TEST_F(SplineNodes, PointsJoinInTheOrderOfTheirPriorities)
{
    SplineNode& spline = add<SplineNode>(1);
    // Linked in the order 2, 0, 1 of priority; each sits at x = 10 x its priority.
    SplinePointNode& a = addPoint(2, 2.0f, {20.0f, 0.0f, 0.0f}, {1});
    SplinePointNode& b = addPoint(3, 0.0f, {0.0f, 0.0f, 0.0f}, {1});
    SplinePointNode& c = addPoint(4, 1.0f, {10.0f, 0.0f, 0.0f}, {1});
    frame({&spline, &a, &b, &c});
    EXPECT_EQ(EndsAlongX(*spline.m_object.resolve()), (std::vector<float>{0.0f, 10.0f, 20.0f}));

    // Priorities are read every frame.
    a.m_priority = -1.0f;
    a.m_translate.x = -10.0f;
    // Priorities are now -1, 0 and 1 for a, b and c, so a moves from last place to first without
    // any link being changed.
    frame({&spline, &a, &b, &c});
    EXPECT_EQ(EndsAlongX(*spline.m_object.resolve()), (std::vector<float>{-10.0f, 0.0f, 10.0f}));
}

TEST_F(SplineNodes, APointCarriesTheNodesTranslationTangentRollAndPriority)
{
    SplineNode& spline = add<SplineNode>(1);
    SplinePointNode& point = addPoint(2, 4.5f, {1.0f, 2.0f, 3.0f}, {1});
    frame({&spline, &point});
    Splines::SplinePoint* component = pointOn(point, spline);
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(component->m_position, glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(component->m_tangent, glm::vec4(1.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_EQ(component->m_priority, 4.5f);

    // The 90 degrees about Z turn the X axis to Y, and scale z of 2 gives the length, so y is 2.
    // The 180 degrees about X become a roll of pi in w. The x and y scales of 7 must leave no
    // trace.
    point.m_rotate = {180.0f, 0.0f, 90.0f};
    point.m_scale = {7.0f, 7.0f, 2.0f};
    frame({&spline, &point});
    // The pointer comes from the frame before, so this also requires the point to be updated in
    // place. The narrow tolerance tells the smallest allowed x, 0.0001, from a plain 0.
    EXPECT_NEAR(component->m_tangent.x, 0.0001f, 1e-9f);
    EXPECT_NEAR(component->m_tangent.y, 2.0f, 1e-6f);
    EXPECT_NEAR(component->m_tangent.w, 3.1415927f, 1e-6f);
}

TEST_F(SplineNodes, PointsGoOnlyOnLiveCurvesOfSplineEntityNodes)
{
    SplineNode& spline = add<SplineNode>(1);
    TransformNode& transform = add<TransformNode>(2);
    SplinePointNode& other = addPoint(3, 0.0f, glm::vec3(0.0f), {});
    // The unsuitable targets come before the spline, so a link that gives no point must not end
    // the walk over the links.
    SplinePointNode& point = addPoint(4, 0.0f, glm::vec3(0.0f), {2, 3, 1});
    spline.m_isEnabled = false;
    frame({&spline, &transform, &other, &point});
    EXPECT_TRUE(point.m_components.m_components.empty()) << "a disabled spline node has no curve";

    // Entity nodes update before component nodes: the point is there in the same frame.
    spline.m_isEnabled = true;
    frame({&spline, &transform, &other, &point});
    EXPECT_EQ(point.m_components.m_components.size(), 1u) << "not on a transform or another point node";
    EXPECT_NE(pointOn(point, spline), nullptr);
    ASSERT_NE(pointsOf(spline), nullptr);
    EXPECT_EQ(pointsOf(spline)->m_count, 1u);
}

TEST_F(SplineNodes, OnePointNodeGivesTheSamePointToEachLinkedSpline)
{
    SplineNode& first = add<SplineNode>(1);
    SplineNode& second = add<SplineNode>(2);
    SplinePointNode& start = addPoint(3, 0.0f, {0.0f, 0.0f, 0.0f}, {1, 2});
    SplinePointNode& shared = addPoint(4, 1.0f, {5.0f, 0.0f, 0.0f}, {1, 2});
    frame({&first, &second, &start, &shared});
    // Both curves need the same ends, so joining the first one must not take the point away from
    // the second.
    EXPECT_EQ(EndsAlongX(*first.m_object.resolve()), (std::vector<float>{0.0f, 5.0f}));
    EXPECT_EQ(EndsAlongX(*second.m_object.resolve()), (std::vector<float>{0.0f, 5.0f}));
}

TEST_F(SplineNodes, AMadeAgainCurveGetsANewPointAndTheOldOneGoes)
{
    SplineNode& spline = add<SplineNode>(1);
    SplinePointNode& start = addPoint(2, 0.0f, {0.0f, 0.0f, 0.0f}, {1});
    SplinePointNode& end = addPoint(3, 1.0f, {3.0f, 0.0f, 0.0f}, {1});
    frame({&spline, &start, &end});
    const ObjectRef<Curve> first = spline.m_object;

    spline.m_isEnabled = false;
    // The nodes have to run once while the spline is disabled, for this is the frame in which the
    // old points are given up.
    frame({&spline, &start, &end});
    EXPECT_TRUE(start.m_components.m_components.empty());
    EXPECT_EQ(m_api.m_splineSystem.m_componentLists.m_count, 0u) << "points of a destroyed curve are dropped";

    spline.m_isEnabled = true;
    frame({&spline, &start, &end});
    ASSERT_TRUE(spline.m_object.isValid());
    EXPECT_NE(spline.m_object.m_id, first.m_id);
    EXPECT_EQ(start.m_components.m_components.count(first.m_id), 0u);
    ASSERT_NE(pointOn(start, spline), nullptr);
    // The point must refer to the new curve as well as be filed under its id.
    EXPECT_EQ(pointOn(start, spline)->m_entity.m_id, spline.m_object.m_id);
    ASSERT_NE(pointsOf(spline), nullptr);
    EXPECT_EQ(pointsOf(spline)->m_count, 2u);
    EXPECT_EQ(EndsAlongX(*spline.m_object.resolve()), (std::vector<float>{0.0f, 3.0f}));
}

TEST_F(SplineNodes, ADisabledOrUnlinkedPointNodeGivesItsPointsUp)
{
    SplineNode& spline = add<SplineNode>(1);
    SplinePointNode& start = addPoint(2, 0.0f, {0.0f, 0.0f, 0.0f}, {1});
    SplinePointNode& end = addPoint(3, 1.0f, {3.0f, 0.0f, 0.0f}, {1});
    frame({&spline, &start, &end});
    ASSERT_EQ(spline.m_object.resolve()->m_segments.size(), 1u);

    end.m_isEnabled = false;
    frame({&spline, &start, &end});
    EXPECT_TRUE(end.m_components.m_components.empty());
    // The curve itself lives on when a point leaves; only its list and segments shrink.
    EXPECT_EQ(pointsOf(spline)->m_count, 1u);
    EXPECT_TRUE(spline.m_object.resolve()->m_segments.empty()) << "one point is no segment";

    // The other point node is still disabled, so this takes the last point off the curve. The
    // system is expected to drop the whole list then, not keep an empty one.
    start.m_nodeRef->clear();
    frame({&spline, &start, &end});
    EXPECT_EQ(pointsOf(spline), nullptr);
    EXPECT_TRUE(spline.m_object.resolve()->m_segments.empty());
}

TEST(SplineTangent, ScaleZAlongTheTurnedXAxisWithTheRollInW)
{
    struct Case
    {
        glm::vec3 rotate;
        float scaleZ;
        glm::vec4 tangent;
    };
    // The last row fixes the order of the turns: 60 degrees about Y take X to (0.5, 0, -0.866),
    // then 30 about Z give (0.433, 0.25, -0.866), doubled by the scale. Turning about Z first
    // would give (0.866, 1, -1.5). An x closer to 0 than 0.0001 is moved out to that size: a scale
    // of -0.00001 gives -0.0001, and 0 gives 0.0001.
    const Case cases[] = {
        {{0.0f, 0.0f, 0.0f}, 2.0f, {2.0f, 0.0f, 0.0f, 0.0f}},
        {{0.0f, 0.0f, 0.0f}, 0.0f, {0.0001f, 0.0f, 0.0f, 0.0f}},
        {{0.0f, 0.0f, 0.0f}, -0.00001f, {-0.0001f, 0.0f, 0.0f, 0.0f}},
        {{0.0f, 0.0f, 90.0f}, 1.0f, {0.0001f, 1.0f, 0.0f, 0.0f}},
        {{0.0f, 0.0f, -90.0f}, 1.0f, {-0.0001f, -1.0f, 0.0f, 0.0f}},
        {{0.0f, 90.0f, 0.0f}, 1.0f, {0.0001f, 0.0f, -1.0f, 0.0f}},
        {{180.0f, 0.0f, 0.0f}, 1.0f, {1.0f, 0.0f, 0.0f, 3.1415927f}},
        {{0.0f, 0.0f, 180.0f}, 3.0f, {-3.0f, 0.0f, 0.0f, 0.0f}},
        {{0.0f, 60.0f, 30.0f}, 2.0f, {0.8660254f, 0.5f, -1.7320508f, 0.0f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "rotate (" << c.rotate.x << ", " << c.rotate.y << ", " << c.rotate.z
                                        << "), scale.z " << c.scaleZ);
        SplinePointNode node;
        node.m_rotate = c.rotate;
        // The x and y scales and the translation differ from 1 and 0 so that any use of them would
        // show in the tangent.
        node.m_scale = glm::vec3(5.0f, 6.0f, c.scaleZ);
        node.m_translate = glm::vec3(7.0f);
        const glm::vec4 tangent = node.computeTangent();
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(tangent[k], c.tangent[k], 1e-6f) << k;
    }
}
