/*
 * Checks the system that turns point components into the segments of the curve they are attached
 * to. The fixture owns a scene and a system; tests add points, run update and read the curve back,
 * so a change to a point shows only after the next update. The system also remembers which curves
 * it built, in order to empty them once their points are gone, and this record has to survive an
 * update that fails midway. A curve it never built is left alone. The last test concerns the
 * scene's packed pool of curves rather than the system.
 */
#include "../ContainerTestSupport.h"
#include "SplineTestSupport.h"

#include "Splines/SplineSystem.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Splines;
using TestSupport::EndsAlongX;
using TestSupport::LogCapture;

namespace
{
    // A point that reports a failure while s_failing is set.
    class FailingPoint : public CurveComponentBase
    {
    public:
        // Passes the type record of SplinePoint, so this test class needs none of its own.
        FailingPoint(const ObjectRef<Curve>& entity, SplineSystem* system)
            : CurveComponentBase(&TypeRecordOf<SplinePoint>(), entity, system)
        {
        }
        ErrorCode addPoint(Scene&, glm::vec3& position, glm::vec4&) override
        {
            // The position is written before the failure is reported, so a caller must judge by
            // the returned code and not by the output. The tangent stays as the caller passed it.
            position = glm::vec3(9.0f);
            return s_failing ? ERROR_CODE_INVALID_DATA : ERROR_CODE_NONE;
        }

        // Static, so it outlives a test; TearDown resets it even when an assertion ends the test
        // early.
        static inline bool s_failing = false;
    };

    class SplineSystemTest : public testing::Test
    {
    protected:
        void TearDown() override { FailingPoint::s_failing = false; }

        ObjectRef<Curve> addCurve()
        {
            const ObjectRef<Curve> curve = m_scene.createObject<Curve>();
            EXPECT_TRUE(curve.isValid());
            return curve;
        }

        // Overwrites the order key that attaching gave the point, so a test sets the joining order
        // itself. The default tangent is 3 along x, with a roll of 0 in w. The result is null
        // after a failed attachment, which is recorded as a test failure here.
        SplinePoint* addPoint(const ObjectRef<Curve>& curve, const glm::vec3& position, float priority,
                              const glm::vec4& tangent = glm::vec4(3.0f, 0.0f, 0.0f, 0.0f))
        {
            SplinePoint* point = m_system.addComponent<SplinePoint>(curve);
            EXPECT_NE(point, nullptr);
            if (point)
            {
                point->m_position = position;
                point->m_tangent = tangent;
                point->m_priority = priority;
            }
            return point;
        }

        ErrorCode update() { return m_system.update(m_scene, 1.0f / 24.0f); }

        // The scene outlives the system, which empties the curves it built when it goes.
        Scene m_scene;
        // Must stay below m_scene: members are destroyed in reverse order of declaration, and the
        // system still reaches into the scene's curves when it is destroyed.
        SplineSystem m_system;
    };
} // namespace

TEST_F(SplineSystemTest, PointsTakeTheirPositionAsOrderKeyAndKnowTheirCurve)
{
    const ObjectRef<Curve> curve = addCurve();
    SplinePoint* first = m_system.addComponent<SplinePoint>(curve);
    SplinePoint* second = m_system.addComponent<SplinePoint>(curve);
    ASSERT_TRUE(first && second);
    // The key of a new point is the number of points before it, so points left alone join in the
    // order of attaching.
    EXPECT_EQ(first->m_priority, 0.0f);
    EXPECT_EQ(second->m_priority, 1.0f);
    EXPECT_EQ(first->m_scene, &m_scene);
    EXPECT_EQ(first->m_system, &m_system);
    EXPECT_EQ(first->m_position, glm::vec3(0.0f));
    EXPECT_EQ(first->m_tangent, glm::vec4(1.0f, 0.0f, 0.0f, 0.0f));
    ASSERT_NE(m_system.m_componentLists.find(curve.resolve()->m_id), nullptr);
    EXPECT_EQ(m_system.m_componentLists.find(curve.resolve()->m_id)->m_count, 2u);
}

TEST_F(SplineSystemTest, AttachingToADeadCurveFailsAndLogsOnce)
{
    const ObjectRef<Curve> curve = addCurve();
    m_scene.destroyObject(curve);
    LogCapture log;
    // This handle names a curve that is gone, the next one never named any. Both are refused, with
    // one log line between them and no component list left behind.
    EXPECT_EQ(m_system.addComponent<SplinePoint>(curve), nullptr);
    EXPECT_EQ(m_system.addComponent<SplinePoint>(ObjectRef<Curve>()), nullptr);
    EXPECT_EQ(log.count("Cannot attach a component to a NULL entity"), 1u) << "once for the whole run";
    EXPECT_EQ(m_system.m_componentLists.m_count, 0u);
}

TEST_F(SplineSystemTest, BuildsTheCurveFromItsPointsInPriorityOrder)
{
    struct Case
    {
        const char* name;
        std::vector<float> priorities;
        std::vector<float> ends;
    };
    // Each point sits at x = its priority, so the ends along x show the order of joining.
    const Case cases[] = {
        {"priorities 3, 1, 2 join as 1, 2, 3", {3.0f, 1.0f, 2.0f}, {1.0f, 2.0f, 3.0f}},
        {"already in order", {0.0f, 4.0f}, {0.0f, 4.0f}},
        {"descending", {5.0f, 4.0f, 3.0f, 2.0f}, {2.0f, 3.0f, 4.0f, 5.0f}},
        {"a single point has no segment", {7.0f}, {}},
    };
    // Curves of earlier cases stay in the scene with their points, so later updates handle those
    // as well; each case reads only its own curve.
    for (const Case& c : cases)
    {
        const ObjectRef<Curve> curve = addCurve();
        for (float priority : c.priorities)
            addPoint(curve, glm::vec3(priority, 0.0f, 0.0f), priority);
        ASSERT_EQ(update(), ERROR_CODE_NONE) << c.name;
        const Curve& built = *curve.resolve();
        EXPECT_EQ(EndsAlongX(built), c.ends) << c.name;
        EXPECT_EQ(built.m_segmentRanges.size(), built.m_segments.size()) << c.name << ": one roll pair per segment";
        EXPECT_EQ(built.m_length, 10.0f) << c.name << ": the length belongs to the spline node";
    }
}

TEST_F(SplineSystemTest, SegmentsJoinTheTangentsAndCarryTheRollsOfTheirEnds)
{
    const ObjectRef<Curve> curve = addCurve();
    // The fourth component of the tangent is the roll at the point. The middle point's 0.5 ends
    // the first segment and also starts the second.
    addPoint(curve, {0.0f, 0.0f, 0.0f}, 0.0f, {3.0f, 0.0f, 0.0f, 0.25f});
    addPoint(curve, {3.0f, 0.0f, 0.0f}, 1.0f, {0.0f, 3.0f, 0.0f, 0.5f});
    addPoint(curve, {3.0f, 3.0f, 0.0f}, 2.0f, {0.0f, 3.0f, 0.0f, -1.0f});
    ASSERT_EQ(update(), ERROR_CODE_NONE);

    const Curve& built = *curve.resolve();
    ASSERT_EQ(built.m_segments.size(), 2u);
    EXPECT_EQ(built.m_segments[0].m_rows[0], glm::vec4(0.0f, 1.0f, 3.0f, 3.0f));
    EXPECT_EQ(built.m_segments[0].m_rows[1], glm::vec4(0.0f, 0.0f, -1.0f, 0.0f));
    // The heights are 0, 0 + 3/3 = 1, 3 - 3/3 = 2 and 3.
    EXPECT_EQ(built.m_segments[1].m_rows[1], glm::vec4(0.0f, 1.0f, 2.0f, 3.0f));
    ASSERT_EQ(built.m_segmentRanges.size(), 2u);
    EXPECT_EQ(built.m_segmentRanges[0], glm::vec2(0.25f, 0.5f));
    EXPECT_EQ(built.m_segmentRanges[1], glm::vec2(0.5f, -1.0f));

    // The spline affector reads the rebuilt curve: the middle of the second segment.
    glm::dvec3 position, n, t, up;
    // u = 1.5 is segment 1 at t = 0.5, where the weights are 1/8, 3/8, 3/8 and 1/8: y is 3/8 + 6/8
    // + 3/8 = 1.5.
    CurveFrame(built, 1.5f, position, n, t, up);
    EXPECT_NEAR(position.x, 3.0, 1e-6);
    EXPECT_NEAR(position.y, 1.5, 1e-6);
}

TEST_F(SplineSystemTest, ACurveFollowsItsPointsEveryFrameAndIsEmptiedWhenTheyAreGone)
{
    const ObjectRef<Curve> curve = addCurve();
    SplinePoint* start = addPoint(curve, {0.0f, 0.0f, 0.0f}, 0.0f);
    SplinePoint* end = addPoint(curve, {3.0f, 0.0f, 0.0f}, 1.0f);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(EndsAlongX(*curve.resolve()), (std::vector<float>{0.0f, 3.0f}));

    // Written straight to the component without telling the system, so the curve can only follow
    // if update reads the points afresh.
    end->m_position.x = 6.0f;
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(EndsAlongX(*curve.resolve()), (std::vector<float>{0.0f, 6.0f})) << "no delay";

    // A curve the system never built keeps what it holds.
    const ObjectRef<Curve> other = addCurve();
    // These segments are put in by hand and would vanish if update emptied any curve without
    // points instead of just those it had built.
    other.resolve()->m_segments.resize(3);

    start->release();
    end->release();
    // This update deletes the released points, so start and end must not be used after it.
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_TRUE(curve.resolve()->m_segments.empty());
    EXPECT_TRUE(curve.resolve()->m_segmentRanges.empty());
    EXPECT_EQ(m_system.m_componentLists.m_count, 0u) << "given-up points are deleted";
    EXPECT_EQ(other.resolve()->m_segments.size(), 3u);

    // Points attached again rebuild it.
    addPoint(curve, {1.0f, 0.0f, 0.0f}, 0.0f);
    addPoint(curve, {2.0f, 0.0f, 0.0f}, 1.0f);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(EndsAlongX(*curve.resolve()), (std::vector<float>{1.0f, 2.0f}));
}

TEST_F(SplineSystemTest, PointsOfADestroyedCurveAreDeleted)
{
    const ObjectRef<Curve> curve = addCurve();
    addPoint(curve, {0.0f, 0.0f, 0.0f}, 0.0f);
    addPoint(curve, {1.0f, 0.0f, 0.0f}, 1.0f);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    // The curve goes before its points. The next update meets a list whose curve no longer
    // resolves and has to drop it without writing to the curve.
    m_scene.destroyObject(curve);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(m_system.m_componentLists.m_count, 0u);
    // The dead curve must not be carried over into the current set of built curves, or a later
    // update would try to empty it.
    EXPECT_EQ(m_system.m_ownedCurves[m_system.m_currentSet].m_count, 0u);
}

TEST_F(SplineSystemTest, AFailingPointEndsTheUpdateAndItsCurvesAreStillTracked)
{
    const ObjectRef<Curve> first = addCurve();
    const ObjectRef<Curve> second = addCurve();
    addPoint(first, {0.0f, 0.0f, 0.0f}, 0.0f);
    addPoint(first, {1.0f, 0.0f, 0.0f}, 1.0f);
    addPoint(second, {0.0f, 0.0f, 0.0f}, 0.0f);
    FailingPoint* failing = m_system.addComponent<FailingPoint>(second);
    ASSERT_NE(failing, nullptr);
    // The failing point comes last by priority, so a good point of the same curve has already been
    // read when the update breaks off.
    failing->m_priority = 1.0f;
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    ASSERT_EQ(first.resolve()->m_segments.size(), 1u);
    ASSERT_EQ(second.resolve()->m_segments.size(), 1u);

    FailingPoint::s_failing = true;
    {
        LogCapture log;
        // The point's own error code comes back unchanged, and the failing call is logged once.
        EXPECT_EQ(update(), ERROR_CODE_INVALID_DATA);
        EXPECT_EQ(log.count("`(*it2).addPoint(scene, point, tangent)' failed"), 1u);
    }
    FailingPoint::s_failing = false;

    // Both curves lose their points now: each is still known as built and is emptied.
    for (ComponentList& list : m_system.m_componentLists)
        for (uint i = 0; i < list.m_count; ++i)
            static_cast<CurveComponentBase*>(list.m_entries[i].m_component)->release();
    // With the points released, only the record kept from before can tell the system which curves
    // to empty. Had the failed update lost it by returning early, the old segments would stay.
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_TRUE(first.resolve()->m_segments.empty());
    EXPECT_TRUE(second.resolve()->m_segments.empty());
}

TEST_F(SplineSystemTest, ClearReleasesThePointsAndEmptiesTheBuiltCurves)
{
    const ObjectRef<Curve> curve = addCurve();
    addPoint(curve, {0.0f, 0.0f, 0.0f}, 0.0f, {1.0f, 0.0f, 0.0f, 0.5f});
    addPoint(curve, {1.0f, 0.0f, 0.0f}, 1.0f);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    ASSERT_FALSE(curve.resolve()->m_segments.empty());

    // Takes effect at once, with no update in between: the points are gone, the curve is empty and
    // both sets of built curves hold nothing. The update at the end shows that the system can
    // still be run.
    m_system.clear();
    EXPECT_EQ(m_system.m_componentLists.m_count, 0u);
    EXPECT_TRUE(curve.resolve()->m_segments.empty());
    EXPECT_TRUE(curve.resolve()->m_segmentRanges.empty());
    EXPECT_EQ(m_system.m_ownedCurves[0].m_count, 0u);
    EXPECT_EQ(m_system.m_ownedCurves[1].m_count, 0u);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
}

// The scene's pool keeps its records packed: removing one moves the last into its place.
TEST(CurveObjects, DestroyingACurveMovesTheLastOneWithItsSegmentsAndId)
{
    Scene scene;
    const ObjectRef<Curve> first = scene.createObject<Curve>();
    const ObjectRef<Curve> last = scene.createObject<Curve>();
    ASSERT_TRUE(first.isValid() && last.isValid());
    EXPECT_EQ(first.resolve()->m_length, 10.0f);
    first.resolve()->m_segments.resize(5);
    // This reference is good only until destroyObject moves the record, which is why the id is
    // saved and the handle resolved again afterwards.
    Curve& moving = *last.resolve();
    moving.m_segments.resize(2);
    moving.m_segments[1].m_rows[2] = glm::vec4(4.0f);
    moving.m_segmentRanges.assign(2, glm::vec2(0.5f));
    moving.m_length = 3.0f;
    const uint lastId = moving.m_id;

    scene.destroyObject(first);
    EXPECT_FALSE(first.isValid());
    ASSERT_EQ(scene.m_curves.m_count, 1u);
    const Curve& moved = *last.resolve();
    EXPECT_EQ(&moved, scene.getObjects<Curve>()) << "now the first dense record";
    EXPECT_EQ(moved.m_id, lastId);
    ASSERT_EQ(moved.m_segments.size(), 2u);
    EXPECT_EQ(moved.m_segments[1].m_rows[2], glm::vec4(4.0f));
    EXPECT_EQ(moved.m_segmentRanges.size(), 2u);
    EXPECT_EQ(moved.m_length, 3.0f);

    // The freed id is handed out again, to a curve with nothing of the old one.
    const ObjectRef<Curve> again = scene.createObject<Curve>();
    ASSERT_TRUE(again.isValid());
    // Anything left over would show here: 5 segments from the destroyed curve, or the length 3
    // from the record that the moved curve left behind.
    EXPECT_TRUE(again.resolve()->m_segments.empty());
    EXPECT_EQ(again.resolve()->m_length, 10.0f);
}
