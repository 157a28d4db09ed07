/*
 * Runs each kind of clone affector on small hand-made lists of matrices and checks the list that
 * comes back, mostly against positions worked out by hand. A test sets an affector's fields, hands
 * clone() an input list and an output list, and compares the output's count, order, positions and
 * axes. The fixtures share a scene, a cloning system and one cloner transform, and derived
 * fixtures add a curve or a script environment. Two further tests check the saturating product and
 * the random generator without a scene. The script tests also compare a pooled run with a run on
 * the calling thread, and rewrite a script's file while passes are running.
 */
#include "../ContainerTestSupport.h"
#include "../Scripting/ScriptingTestSupport.h"

#include "Cloning/CloneAffectors.h"
#include "Cloning/CloningSystem.h"
#include "MatrixComposition.h"
#include "Rendering/ShaderFiles.h"
#include "Splines/SplineSystem.h"
#include "ThreadPool.h"

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_precision.hpp>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace Cloning;
using TestSupport::LogCapture;

namespace
{
    glm::mat4 Translation(float x, float y, float z)
    {
        return glm::translate(glm::mat4(1.0f), glm::vec3(x, y, z));
    }

    glm::vec3 Position(const glm::mat4& m)
    {
        // glm stores matrices by column, so m[3] is the fourth column, which holds the translation
        // of an affine matrix.
        return glm::vec3(m[3]);
    }

    // The tolerance is absolute and applies to each component, not to the distance. A NaN in
    // either vector makes its comparison false, so a broken position fails rather than slips
    // through.
    bool Near(const glm::vec3& a, const glm::vec3& b, float tolerance = 1e-4f)
    {
        return glm::all(glm::lessThanEqual(glm::abs(a - b), glm::vec3(tolerance)));
    }

    bool Near(const glm::mat4& a, const glm::mat4& b, float tolerance = 1e-5f)
    {
        for (int c = 0; c < 4; ++c)
            if (!glm::all(glm::lessThanEqual(glm::abs(a[c] - b[c]), glm::vec4(tolerance))))
                return false;
        return true;
    }

    std::string Text(const glm::vec3& v)
    {
        return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
    }

    // A scene with one cloner transform, and a cloning system whose gathering finds its own
    // tables.
    class AffectorTest : public ::testing::Test
    {
    protected:
        // The system is its own component pointer here. It must be set before a test calls
        // clone(), since gathering follows this pointer to reach the tables.
        AffectorTest() { m_system.m_cloningSystem = &m_system; }

        Scene m_scene;
        CloningSystem m_system;
        // Declared after m_scene because its initializer creates the transform in that scene, and
        // members are built in declaration order.
        ObjectRef<Transform> m_cloner = m_scene.createObject<Transform>();
    };

    using CloneAffectorPatterns = AffectorTest;
    using CloneCounts = AffectorTest;
    using LookAtAffectors = AffectorTest;
    using RandomizeAffectors = AffectorTest;
}

// Every pattern on an input away from the origin: the copies sit around the input, in the order
// input by input, z fastest within a grid.
TEST_F(CloneAffectorPatterns, PatternTable)
{
    // Non-zero and different on each axis, so a pattern that places its copies around the world
    // origin, or swaps two axes, cannot pass by chance.
    const glm::vec3 origin(10.0f, 20.0f, 30.0f);
    struct Case
    {
        const char* name;
        uint pattern;
        uint cloneCount;
        glm::uvec3 gridCount;
        glm::vec3 gridSize;
        uint plane;
        float radius;
        glm::mat4 matrix;
        // Offsets from the input's position, not world positions; the check adds the origin.
        std::vector<glm::vec3> expected;
    };
    const glm::mat4 identity(1.0f);
    // A quarter turn about +y takes +x to -z, so the grid offset (-1, 0, 0) becomes (0, 0, 1).
    // That is why the turned grid lists +z first.
    const glm::mat4 quarterTurnY = glm::rotate(identity, glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    // A grid spans its size with the outer cells on the edges: four cells over 9 lie at k / 3 * 9
    // - 4.5, giving -4.5, -1.5, 1.5 and 4.5. An axis with one cell sits in the middle. A zero on
    // one axis counts as one cell as long as another axis has some, but a grid of all zeros yields
    // nothing. Grid cases ignore the clone count of 6, and the other patterns ignore the grid.
    const Case cases[] = {
        {"grid without cells", 1, 6, {0, 0, 0}, glm::vec3(10.0f), 0, 2.0f, identity, {}},
        {"grid (0, 1, 4): four along z, a third of the size apart", 1, 6, {0, 1, 4}, {10.0f, 10.0f, 9.0f}, 0, 2.0f,
         identity, {{0, 0, -4.5f}, {0, 0, -1.5f}, {0, 0, 1.5f}, {0, 0, 4.5f}}},
        {"grid (2, 1, 2): z fastest", 1, 6, {2, 1, 2}, glm::vec3(2.0f), 0, 2.0f, identity,
         {{-1, 0, -1}, {-1, 0, 1}, {1, 0, -1}, {1, 0, 1}}},
        {"grid offsets turn with the matrix", 1, 6, {2, 1, 1}, glm::vec3(2.0f), 0, 2.0f, quarterTurnY,
         {{0, 0, 1}, {0, 0, -1}}},
        {"radial of one sits at the centre", 2, 1, {3, 3, 3}, glm::vec3(10.0f), 0, 5.0f, identity, {{0, 0, 0}}},
        {"radial of four on XY", 2, 4, {3, 3, 3}, glm::vec3(10.0f), 0, 2.0f, identity,
         {{2, 0, 0}, {0, 2, 0}, {-2, 0, 0}, {0, -2, 0}}},
        {"radial of four on YZ", 2, 4, {3, 3, 3}, glm::vec3(10.0f), 1, 1.0f, identity,
         {{0, 1, 0}, {0, 0, 1}, {0, -1, 0}, {0, 0, -1}}},
        {"radial of two on XZ", 2, 2, {3, 3, 3}, glm::vec3(10.0f), 2, 3.0f, identity, {{3, 0, 0}, {-3, 0, 0}}},
        {"radial on an unknown plane stays at the centre", 2, 2, {3, 3, 3}, glm::vec3(10.0f), 7, 3.0f, identity,
         {{0, 0, 0}, {0, 0, 0}}},
        {"iterative: M, M^2, M^3", 3, 3, {3, 3, 3}, glm::vec3(10.0f), 0, 2.0f, Translation(1, 0, 0),
         {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}},
        {"none: identical copies", 0, 3, {3, 3, 3}, glm::vec3(10.0f), 0, 2.0f, Translation(0, 0, 1),
         {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
        {"none with no copies", 0, 0, {3, 3, 3}, glm::vec3(10.0f), 0, 2.0f, identity, {}},
        {"an unknown pattern ends the chain", 9, 3, {3, 3, 3}, glm::vec3(10.0f), 0, 2.0f, identity, {}},
    };
    for (const Case& c : cases)
    {
        CloneAffector affector(m_cloner, &m_system);
        // The pattern and the plane are cast from plain numbers so that the table can also hold
        // values with no enumerator behind them, such as pattern 9 and plane 7.
        affector.m_cloningPattern = CloneAffector::CloningPattern(c.pattern);
        affector.m_cloneCount = c.cloneCount;
        affector.m_gridCount = c.gridCount;
        affector.m_gridSize = c.gridSize;
        affector.m_cloningPlane = CloneAffector::CloningPlane(c.plane);
        affector.m_radius = c.radius;
        affector.m_matrix = c.matrix;
        const std::vector<glm::mat4> in = {Translation(origin.x, origin.y, origin.z)};
        // Starts with five junk matrices to show that clone() replaces the contents of the output
        // list. Appending, or leaving old entries behind, would break the count or the positions.
        std::vector<glm::mat4> out(5, glm::mat4(7.0f));
        ASSERT_EQ(affector.clone(m_scene, in, out), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(out.size(), c.expected.size()) << c.name;
        for (size_t k = 0; k < out.size(); ++k)
        {
            EXPECT_TRUE(Near(Position(out[k]), origin + c.expected[k]))
                << c.name << ", copy " << k << ": " << Text(Position(out[k]));
            // Only patterns with a turning matrix turn the copies.
            EXPECT_TRUE(Near(glm::mat4(glm::mat3(out[k])), glm::mat4(glm::mat3(c.matrix)))) << c.name << ", copy " << k;
        }
    }
}

// With several inputs every input gets its q copies in turn: out[a q + k].
TEST_F(CloneAffectorPatterns, CopiesFollowTheirInputInOrder)
{
    // Here q is 2. The copies lie at 0 and 180 degrees on a circle of radius 1, so input a gives x
    // = 100 a + 1 and then 100 a - 1. The inputs are 100 apart, so a copy filed under the wrong
    // input is far outside the tolerance.
    CloneAffector affector(m_cloner, &m_system);
    affector.m_cloningPattern = CloneAffector::CLONING_PATTERN_RADIAL;
    affector.m_cloneCount = 2;
    affector.m_radius = 1.0f;
    const std::vector<glm::mat4> in = {Translation(0, 0, 0), Translation(100, 0, 0), Translation(200, 0, 0)};
    std::vector<glm::mat4> out;
    ASSERT_EQ(affector.clone(m_scene, in, out), ERROR_CODE_NONE);
    ASSERT_EQ(out.size(), 6u);
    for (uint a = 0; a < 3; ++a)
    {
        EXPECT_TRUE(Near(Position(out[2 * a]), glm::vec3(100.0f * float(a) + 1.0f, 0.0f, 0.0f))) << a;
        EXPECT_TRUE(Near(Position(out[2 * a + 1]), glm::vec3(100.0f * float(a) - 1.0f, 0.0f, 0.0f))) << a;
    }
}

// Counts that wrapped or asked for gigabytes: the product is taken in 64 bits and the output is
// the leading clones, in order, as many as the scene can hold transforms; the cut is logged once.
TEST_F(CloneCounts, CountsAreCappedAtTheSceneTransformRoom)
{
    // The limit comes from the scene's own transform table and not from a constant, so the
    // expected counts follow if that capacity changes.
    const uint room = m_scene.m_transforms.m_capacity;
    ASSERT_GT(room, 1000u);
    const uint huge = std::numeric_limits<uint>::max();
    struct Case
    {
        const char* name;
        uint pattern;
        uint cloneCount;
        glm::uvec3 gridCount;
        uint inputs;
        uint64 expectedCount;
    };
    // 65536 x 65536 is 2^32, which is 0 in 32 bits, and two inputs with the largest count need
    // 2^33 - 2 clones. The grid of 10 x 10 x 10 on two inputs gives 2000 and must come back uncut.
    // The last case reaches the room exactly, which relies on a capacity divisible by four.
    const Case cases[] = {
        {"grid (65536, 65536, 1) does not wrap to 0", 1, 0, {65536, 65536, 1}, 1, room},
        {"the largest grid does not overflow 64 bits", 1, 0, {huge, huge, huge}, 1, room},
        {"copies x inputs past 32 bits", 0, huge, {3, 3, 3}, 2, room},
        {"iterative with the largest count", 3, huge, {3, 3, 3}, 1, room},
        {"a grid that fits is whole", 1, 0, {10, 10, 10}, 2, 2000},
        {"exactly the room", 0, room / 4, {3, 3, 3}, 4, room},
    };
    // Lives across the whole loop, because the message is counted over all the cases together and
    // not for each one.
    LogCapture log;
    size_t logged = 0;
    for (const Case& c : cases)
    {
        CloneAffector affector(m_cloner, &m_system);
        affector.m_cloningPattern = CloneAffector::CloningPattern(c.pattern);
        affector.m_cloneCount = c.cloneCount;
        affector.m_gridCount = c.gridCount;
        affector.m_gridSize = glm::vec3(2.0f);
        affector.m_matrix = Translation(1, 0, 0);
        std::vector<glm::mat4> in;
        // Inputs stand 1000 apart on z, far more than the grid's width of 2, so the position of a
        // clone tells which input it came from.
        for (uint a = 0; a < c.inputs; ++a)
            in.push_back(Translation(0, 0, 1000.0f * float(a)));
        std::vector<glm::mat4> out;
        ASSERT_EQ(affector.clone(m_scene, in, out), ERROR_CODE_NONE) << c.name;
        // Has to stop the test on a mismatch: with an empty list the index of the last clone below
        // would wrap.
        ASSERT_EQ(out.size(), c.expectedCount) << c.name;

        // The last clone written is the one the uncut list has at that index.
        const uint64 last = out.size() - 1;
        // Copies per input, not the total. With 2000 clones from two inputs it is 1000, so the
        // last index 1999 splits into input a = 1 and copy k = 999.
        const uint64 copies = affector.getCopyCount();
        const uint64 a = last / copies;
        const uint64 k = last % copies;
        glm::vec3 expected(0.0f, 0.0f, 1000.0f * float(a));
        if (c.pattern == CloneAffector::CLONING_PATTERN_GRID)
        {
            // Widened to 64 bits because the product of two axes is needed next: (2^32 - 1)^2
            // still fits there, but not in 32 bits. The lower bound of 1 lets an empty axis count
            // as one cell and keeps the divisions below defined.
            const glm::u64vec3 cells = glm::max(glm::u64vec3(c.gridCount), glm::u64vec3(1u));
            // Undoes the order with z fastest, k = x * cy * cz + y * cz + z. For 10 cells per
            // axis, k = 999 gives (9, 9, 9).
            const uint64 index[3] = {k / (cells.y * cells.z), (k / cells.z) % cells.y, k % cells.z};
            // Maps the first cell to -1 and the last to +1, half the grid size of 2 on either
            // side. A single cell takes 0.5 and so lands on 0, which also avoids dividing by zero.
            // The last clone of the 2000 is expected at (2, 1, 1001), where one unit of x comes
            // from the affector's matrix.
            for (int axis = 0; axis < 3; ++axis)
                expected[axis] += (cells[axis] < 2 ? 0.5f : float(index[axis]) / float(cells[axis] - 1)) * 2.0f - 1.0f;
            expected.x += 1.0f;
        }
        else if (c.pattern == CloneAffector::CLONING_PATTERN_ITERATIVE)
            expected.x += float(k + 1);
        else
            expected.x += 1.0f;
        // Looser than the default tolerance because coordinates reach 1000 here, where
        // neighbouring floats are already about 6e-5 apart.
        EXPECT_TRUE(Near(Position(out[last]), expected, 1e-3f)) << c.name << ": " << Text(Position(out[last]));
        // Remembers the count from the first case after which the line shows up. Later cut cases
        // must not raise it. If an earlier test in the same process already used up the message,
        // it stays 0, and the final comparison still holds.
        if (logged == 0)
            logged = log.count("clones; only the first");
    }
    // Once for the whole run: a test run in a process of its own sees the line here.
    EXPECT_LE(log.count("clones; only the first"), 1u);
    EXPECT_EQ(log.count("clones; only the first"), logged);
}

// The product stops at the largest 64-bit value instead of wrapping. 2^32 x 2^32 is 2^64, one past
// the range, and gives max, while max x 1 is exact and must not be taken for an overflow. A zero
// factor gives 0 even beside max.
TEST(CloneCountHelpers, SaturatingProductTable)
{
    const uint64 max = std::numeric_limits<uint64>::max();
    const struct
    {
        uint64 a;
        uint64 b;
        uint64 expected;
    } cases[] = {
        {0, max, 0},
        {65536, 65536, uint64(1) << 32},
        {uint64(1) << 32, uint64(1) << 32, max},
        {max, 1, max},
        {max, 2, max},
        {3, 7, 21},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Cloning::Internal::SaturatingProduct(c.a, c.b), c.expected) << c.a << " x " << c.b;
}

namespace
{
    // A curve through the points with the given tangents and nominal length, rolls 0.
    ObjectRef<Curve> MakeCurve(Scene& scene, std::vector<glm::vec3> points, std::vector<glm::vec3> tangents,
                               float length)
    {
        const ObjectRef<Curve> handle = scene.createObject<Curve>();
        Curve& curve = *handle.resolve();
        // Room for one segment between each pair of neighbouring points has to exist before the
        // builder gets the pointer to it. The second resize then keeps as many segments as the
        // builder returned. At least one point is needed, or the subtraction wraps, and there must
        // be a tangent for each point, since only the number of points is passed on.
        curve.m_segments.resize(points.size() - 1);
        curve.m_segments.resize(
            Splines::BuildBezierSegments(uint(points.size()), points.data(), tangents.data(), curve.m_segments.data()));
        // One range per segment, so the two arrays keep the same length.
        curve.m_segmentRanges.assign(curve.m_segments.size(), glm::vec2(0.0f));
        // Taken from the caller and not measured, so a test can choose the scale of its offsets:
        // with length 1 an offset of 0.5 is the middle of the curve, however long it is in space.
        curve.m_length = length;
        return handle;
    }

    // Tangents equal to the step between neighbouring points keep the speed along the line
    // constant, so the placement cases can give the expected x as the offset itself. The base
    // class is built first, so its scene is ready when the curve is created.
    class SplineAffectors : public AffectorTest
    {
    protected:
        // Two segments along x from 0 to 6, one unit of x per unit of length.
        ObjectRef<Curve> m_line = MakeCurve(m_scene, {{0, 0, 0}, {3, 0, 0}, {6, 0, 0}},
                                            {{3, 0, 0}, {3, 0, 0}, {3, 0, 0}}, 6.0f);
    };
}

// The clones go to offset (plus their spread) along the curve; off its ends they wrap with
// loop-around and collapse at the origin without; a curve without length puts them at its start.
TEST_F(SplineAffectors, PlacementTable)
{
    // Off the curve's line on purpose: the curve's point is added to the input's frame, so the
    // clones must keep y = 10.
    const glm::vec3 origin(0.0f, 10.0f, 0.0f);
    // A clone off the curve has no size and no position: its axes are zero and its translation is
    // the world origin, not the input's position. Only the corner element stays 1, which keeps the
    // matrix affine.
    glm::mat4 collapsed(0.0f);
    collapsed[3][3] = 1.0f;
    struct Case
    {
        const char* name;
        float offset;
        bool loop;
        bool cloneToSpline;
        uint count;
        // The full width of the spread, centred on the offset. Three copies over 3 at offset 3 are
        // 3 / (3 - 1) = 1.5 apart, at 1.5, 3 and 4.5.
        float extents;
        float length;
        std::vector<float> expectedX; // NaN: collapsed
    };
    const float off = std::numeric_limits<float>::quiet_NaN();
    // With loop-around, 7.5 - 6 gives 1.5 and -1.5 + 6 gives 4.5. The end itself counts as off the
    // curve, so an offset of exactly 6 collapses, and so does the last of the copies at 4, 5 and
    // 6. Without cloning to the spline the count of 5 has no effect and each input gives one
    // clone.
    const Case cases[] = {
        {"on the curve", 1.5f, true, false, 5, 0.5f, 6.0f, {1.5f}},
        {"past the end wraps", 7.5f, true, false, 5, 0.5f, 6.0f, {1.5f}},
        {"past the end collapses", 7.5f, false, false, 5, 0.5f, 6.0f, {off}},
        {"at the end collapses", 6.0f, false, false, 5, 0.5f, 6.0f, {off}},
        {"before the start wraps", -1.5f, true, false, 5, 0.5f, 6.0f, {4.5f}},
        {"before the start collapses", -1.5f, false, false, 5, 0.5f, 6.0f, {off}},
        {"without length at the start", 4.0f, false, false, 5, 0.5f, 0.0f, {0.0f}},
        {"three spread over three units", 3.0f, true, true, 3, 3.0f, 6.0f, {1.5f, 3.0f, 4.5f}},
        {"a spread partly off the curve", 5.0f, false, true, 3, 2.0f, 6.0f, {4.0f, 5.0f, off}},
        {"one copy takes no spread", 2.0f, true, true, 1, 3.0f, 6.0f, {2.0f}},
        {"no copies", 2.0f, true, true, 0, 3.0f, 6.0f, {}},
    };
    for (const Case& c : cases)
    {
        // Set again for each case because the cases share one curve, and the case without length
        // would otherwise leave 0 behind for those after it.
        m_line.resolve()->m_length = c.length;
        SplineAffector affector(m_cloner, &m_system);
        affector.m_spline = m_line;
        affector.m_offset = c.offset;
        affector.m_loopAround = c.loop;
        affector.m_cloneToSpline = c.cloneToSpline;
        affector.m_cloneCount = c.count;
        affector.m_cloneExtents = c.extents;
        // Keeps the input's axes, so the upper 3 x 3 part of a placed clone can be compared with
        // the identity.
        affector.m_affectOrientation = false;
        const std::vector<glm::mat4> in = {Translation(origin.x, origin.y, origin.z)};
        std::vector<glm::mat4> out;
        ASSERT_EQ(affector.clone(m_scene, in, out), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(out.size(), c.expectedX.size()) << c.name;
        for (size_t i = 0; i < out.size(); ++i)
        {
            // Tested with isnan because NaN compares unequal even to itself. The collapsed matrix
            // is then compared exactly, since it is made of plain zeros and a one.
            if (std::isnan(c.expectedX[i]))
            {
                EXPECT_EQ(out[i], collapsed) << c.name << ", clone " << i;
                continue;
            }
            EXPECT_TRUE(Near(Position(out[i]), origin + glm::vec3(c.expectedX[i], 0.0f, 0.0f)))
                << c.name << ", clone " << i << ": " << Text(Position(out[i]));
            EXPECT_TRUE(Near(glm::mat4(glm::mat3(out[i])), glm::mat4(1.0f))) << c.name << ", clone " << i;
        }
    }
}

// Turned with the curve: +z along the tangent and y along the frame's up; the affector matrix
// applies before the curve's point. Without a curve, or with one that has no segment, the clones
// take the matrix alone.
TEST_F(SplineAffectors, OrientationAndMissingCurves)
{
    // Shows where the matrix applies. Before the curve's turn, the 5 units stay on the input's z
    // and give (3, 0, 5). Applied after it, they would run along the tangent and give (8, 0, 0).
    const glm::mat4 lift = Translation(0.0f, 0.0f, 5.0f);
    // From (0, 0, 0) to (3, 3, 0) with a nominal length of 1, so offset 0.5 is the midpoint (1.5,
    // 1.5, 0).
    const ObjectRef<Curve> rising =
        MakeCurve(m_scene, {{0, 0, 0}, {3, 3, 0}}, {{3, 3, 0}, {3, 3, 0}}, 1.0f);
    // A live object without segments, unlike the null reference that is tested beside it below.
    const ObjectRef<Curve> empty = m_scene.createObject<Curve>();
    const struct
    {
        const char* name;
        ObjectRef<Curve> curve;
        float offset;
        glm::vec3 position;
        glm::vec3 zAxis;
        glm::vec3 yAxis;
    } cases[] = {
        {"along x", m_line, 3.0f, {3.0f, 0.0f, 5.0f}, {1, 0, 0}, {0, 1, 0}},
        {"rising at 45 degrees", rising, 0.5f, {1.5f, 1.5f, 5.0f}, glm::normalize(glm::vec3(1, 1, 0)),
         glm::normalize(glm::vec3(-1, 1, 0))},
    };
    for (const auto& c : cases)
    {
        SplineAffector affector(m_cloner, &m_system);
        affector.m_spline = c.curve;
        affector.m_offset = c.offset;
        affector.m_matrix = lift;
        const std::vector<glm::mat4> in = {glm::mat4(1.0f)};
        std::vector<glm::mat4> out;
        ASSERT_EQ(affector.clone(m_scene, in, out), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(out.size(), 1u) << c.name;
        // The position, the z axis and the y axis together with the determinant pin the whole
        // matrix: with two unit axes at right angles and a determinant of 1, only one x axis is
        // left.
        EXPECT_TRUE(Near(Position(out[0]), c.position)) << c.name << ": " << Text(Position(out[0]));
        EXPECT_TRUE(Near(glm::vec3(out[0][2]), c.zAxis)) << c.name << ": " << Text(glm::vec3(out[0][2]));
        EXPECT_TRUE(Near(glm::vec3(out[0][1]), c.yAxis)) << c.name << ": " << Text(glm::vec3(out[0][1]));
        EXPECT_NEAR(glm::determinant(out[0]), 1.0f, 1e-5f) << c.name << ": a rotation, not a mirror";
    }

    // Both ways of having no curve must fall back to one clone per input, although cloning to the
    // spline is switched on. The results are compared exactly because no placement takes part,
    // only the product of the input and the matrix.
    for (const ObjectRef<Curve>& missing : {ObjectRef<Curve>(), empty})
    {
        SplineAffector affector(m_cloner, &m_system);
        affector.m_spline = missing;
        affector.m_cloneToSpline = true;
        affector.m_matrix = lift;
        const std::vector<glm::mat4> in = {Translation(1, 2, 3), Translation(4, 5, 6)};
        std::vector<glm::mat4> out;
        ASSERT_EQ(affector.clone(m_scene, in, out), ERROR_CODE_NONE);
        ASSERT_EQ(out.size(), 2u) << "one clone per input: no copies without a curve";
        EXPECT_EQ(out[0], in[0] * lift);
        EXPECT_EQ(out[1], in[1] * lift);
    }
}

// Where the curve runs straight up, or stands still, the clones still get finite matrices.
TEST_F(SplineAffectors, DegenerateCurvesGiveFiniteClones)
{
    // A vertical tangent is parallel to the usual up vector, so their cross product vanishes, and
    // a curve whose points coincide has no tangent at all. Normalizing either zero vector would
    // put NaN into the matrix.
    const struct
    {
        const char* name;
        ObjectRef<Curve> curve;
    } cases[] = {
        {"vertical", MakeCurve(m_scene, {{0, 0, 0}, {0, 3, 0}}, {{0, 3, 0}, {0, 3, 0}}, 3.0f)},
        {"standing still", MakeCurve(m_scene, {{1, 1, 1}, {1, 1, 1}}, {{0, 0, 0}, {0, 0, 0}}, 3.0f)},
    };
    for (const auto& c : cases)
    {
        SplineAffector affector(m_cloner, &m_system);
        affector.m_spline = c.curve;
        affector.m_cloneToSpline = true;
        // Seven copies over 3 units around 1.5 lie at 0, 0.5, 1 and so on up to 3, so both ends of
        // the curve are sampled as well as its inside.
        affector.m_cloneCount = 7;
        affector.m_cloneExtents = 3.0f;
        affector.m_offset = 1.5f;
        const std::vector<glm::mat4> in = {glm::mat4(1.0f)};
        std::vector<glm::mat4> out;
        ASSERT_EQ(affector.clone(m_scene, in, out), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(out.size(), 7u) << c.name;
        for (size_t i = 0; i < out.size(); ++i)
        {
            for (int column = 0; column < 4; ++column)
                for (int row = 0; row < 4; ++row)
                    ASSERT_TRUE(std::isfinite(out[i][column][row])) << c.name << ", clone " << i;
            // A size of 1 rules out axes that were flattened or left at zero, which would be
            // finite too. The sign is dropped, so this checks volume and not handedness.
            EXPECT_NEAR(std::abs(glm::determinant(out[i])), 1.0f, 1e-4f) << c.name << ", clone " << i;
        }
    }
}

// Spread copies are capped like the clone affector's.
TEST_F(SplineAffectors, CopiesAreCapped)
{
    // Three inputs with 2^32 - 1 copies each are far past 32 bits. Only the resulting count is
    // checked here.
    SplineAffector affector(m_cloner, &m_system);
    affector.m_spline = m_line;
    affector.m_cloneToSpline = true;
    affector.m_cloneCount = std::numeric_limits<uint>::max();
    const std::vector<glm::mat4> in(3, glm::mat4(1.0f));
    std::vector<glm::mat4> out;
    ASSERT_EQ(affector.clone(m_scene, in, out), ERROR_CODE_NONE);
    EXPECT_EQ(out.size(), m_scene.m_transforms.m_capacity);
}

namespace
{
    // A mesh of the unit box's bounds and an instance of it on a transform of its own.
    ObjectRef<Instance> AddTarget(Scene& scene, const glm::vec3& at, uint flags = 0)
    {
        const ObjectRef<Mesh> mesh = scene.createObject<Mesh>();
        // Bounds symmetric about zero put the centre of the target's box exactly at its position.
        // The world matrix is written directly, so no hierarchy update has to run before the
        // affector reads it.
        mesh.resolve()->m_boundsMin = glm::vec3(-1.0f);
        mesh.resolve()->m_boundsMax = glm::vec3(1.0f);
        const ObjectRef<Transform> transform = scene.createObject<Transform>();
        transform.resolve()->m_worldMatrix = Translation(at.x, at.y, at.z);
        const ObjectRef<Instance> instance = scene.createObject<Instance>();
        instance.resolve()->m_mesh = mesh;
        instance.resolve()->m_transform = transform;
        instance.resolve()->m_flags = flags;
        return instance;
    }

    // The direction the clone's -z axis points to.
    glm::vec3 Facing(const glm::mat4& m)
    {
        // Normalized so that a scale in the clone's matrix does not change the result.
        return -glm::normalize(glm::vec3(m[2]));
    }
}

// The clones face the centre of the targets' box; straight below it the up vector is x; a clone
// at the aim point, or a list with nothing that counts, keeps in[i] x M.
TEST_F(LookAtAffectors, LookAtTable)
{
    // The two boxes that count join into one from (-1, 9, -1) to (5, 11, 1), whose centre (2, 10,
    // 0) is the aim point of the cases below. The other targets lie at y = -50, so counting even
    // one of them would pull the aim far down and turn the clones visibly.
    const ObjectRef<Instance> a = AddTarget(m_scene, {0.0f, 10.0f, 0.0f});
    const ObjectRef<Instance> b = AddTarget(m_scene, {4.0f, 10.0f, 0.0f});
    const ObjectRef<Instance> hidden = AddTarget(m_scene, {0.0f, -50.0f, 0.0f}, Instance::INSTANCE_FLAG_HIDDEN);
    const ObjectRef<Instance> unlinked = AddTarget(m_scene, {0.0f, -50.0f, 0.0f}, Instance::INSTANCE_FLAG_UNLINKED);
    ObjectRef<Instance> meshless = AddTarget(m_scene, {0.0f, -50.0f, 0.0f});
    // Leaves a live instance whose mesh reference points to a destroyed object. The next target is
    // itself destroyed, so its reference in the list is stale.
    m_scene.destroyObject(meshless.resolve()->m_mesh);
    ObjectRef<Instance> gone = AddTarget(m_scene, {0.0f, -50.0f, 0.0f});
    m_scene.destroyObject(gone);

    struct Case
    {
        const char* name;
        std::vector<ObjectRef<Instance>> targets;
        glm::vec3 clone;
        // When false the clone must keep its matrix, and the facing and up entries are not read.
        bool turned;
        glm::vec3 facing;
        glm::vec3 up;
    };
    const std::vector<ObjectRef<Instance>> all = {a, b, hidden, unlinked, meshless, gone};
    // From (12, 10, 0) the way to the aim point (2, 10, 0) is -x. On the vertical through that
    // point the view direction is parallel to y, which therefore cannot serve as up, so x takes
    // over. At the point itself there is no direction to turn to.
    const Case cases[] = {
        {"beside the box faces -x", all, {12.0f, 10.0f, 0.0f}, true, {-1, 0, 0}, {0, 1, 0}},
        {"in front of it faces -z", all, {2.0f, 10.0f, 20.0f}, true, {0, 0, -1}, {0, 1, 0}},
        {"straight below takes x as up", all, {2.0f, 0.0f, 0.0f}, true, {0, 1, 0}, {1, 0, 0}},
        {"straight above takes x as up", all, {2.0f, 30.0f, 0.0f}, true, {0, -1, 0}, {1, 0, 0}},
        {"at the aim point", all, {2.0f, 10.0f, 0.0f}, false, {}, {}},
        {"no targets", {}, {5.0f, 5.0f, 5.0f}, false, {}, {}},
        {"only targets that do not count", {hidden, unlinked, meshless, gone}, {5.0f, 5.0f, 5.0f}, false, {}, {}},
    };
    const glm::mat4 matrix = Translation(0.0f, 0.0f, 0.0f);
    for (const Case& c : cases)
    {
        LookAtAffector affector(m_cloner, &m_system);
        affector.m_targets = c.targets;
        affector.m_matrix = matrix;
        const std::vector<glm::mat4> in = {Translation(c.clone.x, c.clone.y, c.clone.z)};
        std::vector<glm::mat4> out;
        ASSERT_EQ(affector.clone(m_scene, in, out), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(out.size(), 1u) << c.name;
        // Entries that do not count have to be passed over while aiming, not erased from the
        // affector.
        EXPECT_EQ(affector.m_targets.size(), c.targets.size()) << c.name << ": the node's list is left as it was";
        // Checked before the directions, because a view direction of zero length, or one parallel
        // to up, would show first as NaN or infinity.
        for (int column = 0; column < 4; ++column)
            for (int row = 0; row < 4; ++row)
                ASSERT_TRUE(std::isfinite(out[0][column][row])) << c.name;
        EXPECT_TRUE(Near(Position(out[0]), c.clone)) << c.name;
        if (!c.turned)
        {
            EXPECT_TRUE(Near(out[0], in[0] * matrix)) << c.name;
            continue;
        }
        EXPECT_TRUE(Near(Facing(out[0]), c.facing)) << c.name << ": " << Text(Facing(out[0]));
        // A cosine above 0.99 allows about 8 degrees. The direction of view is checked tightly
        // above, so this mainly tells which axis was taken as up.
        EXPECT_GT(glm::dot(glm::normalize(glm::vec3(out[0][1])), c.up), 0.99f) << c.name;
    }
}

// The turn comes after the affector's own matrix: out = in x M x R.
TEST_F(LookAtAffectors, TheTurnFollowsTheAffectorMatrix)
{
    const ObjectRef<Instance> target = AddTarget(m_scene, {0.0f, 0.0f, -10.0f});
    LookAtAffector affector(m_cloner, &m_system);
    affector.m_targets = {target};
    // The scale of 2 has to survive the turn. The first clone already looks along -z at the
    // target, so its result is the matrix itself; the second must turn to -x and still have axes
    // of length 2.
    affector.m_matrix = glm::scale(glm::mat4(1.0f), glm::vec3(2.0f));
    const std::vector<glm::mat4> in = {glm::mat4(1.0f), Translation(10.0f, 0.0f, -10.0f)};
    std::vector<glm::mat4> out;
    ASSERT_EQ(affector.clone(m_scene, in, out), ERROR_CODE_NONE);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(Near(out[0], affector.m_matrix)) << "already facing -z";
    EXPECT_TRUE(Near(Facing(out[1]), glm::vec3(-1.0f, 0.0f, 0.0f)));
    EXPECT_NEAR(glm::length(glm::vec3(out[1][0])), 2.0f, 1e-5f);
}

TEST(RandomGenerator, FifteenBitValuesFromASeed)
{
    // Covers both ends of the seed range. Two generators with the same seed step side by side, and
    // their equal values show that the state belongs to each generator and is not shared.
    for (uint seed : {0u, 1u, 3u, 0xffffffffu})
    {
        Cloning::Internal::RandomGenerator generator(seed);
        Cloning::Internal::RandomGenerator again(seed);
        uint low = ~0u;
        uint high = 0;
        for (int i = 0; i < 100000; ++i)
        {
            const uint value = generator.next();
            ASSERT_EQ(value, again.next()) << "seed " << seed;
            low = std::min(low, value);
            high = std::max(high, value);
        }
        // 100000 draws over 32768 possible values should come close to both ends, so the smallest
        // must be below 100 and the largest within 100 of 32767. A generator stuck in a narrow
        // range or a short cycle would miss one of them.
        EXPECT_LT(low, 100u) << "seed " << seed;
        EXPECT_EQ(high <= 32767u && high > 32667u, true) << "seed " << seed << ": " << high;
    }
    EXPECT_NE(Cloning::Internal::RandomGenerator(1).next(), Cloning::Internal::RandomGenerator(2).next());
}

namespace
{
    // The draws of the affector's generator for a seed, as values in [-1, 1].
    std::vector<float> Draws(uint seed, uint count)
    {
        // Maps 0 to -1 and 32767 to +1. The rounding test builds its step from these values and
        // needs the affector's own draw to match to the last bit, so the order of the float
        // operations matters.
        Cloning::Internal::RandomGenerator generator(seed);
        std::vector<float> draws;
        for (uint i = 0; i < count; ++i)
            draws.push_back(float(generator.next()) / 32767.0f * 2.0f - 1.0f);
        return draws;
    }
}

// Each clone takes seven draws: t.z, t.y, t.x, e.z, e.y, e.x, then one for the size.
TEST_F(RandomizeAffectors, SevenDrawsPerCloneInOrder)
{
    const uint seed = 1234;
    const uint clones = 5;
    // One sequence runs through all the clones, so clone i reads draws 7 i to 7 i + 6. A clone
    // that took more or fewer than seven would shift those after it.
    const std::vector<float> r = Draws(seed, 7 * clones);
    RandomizeAffector affector(m_cloner, &m_system);
    affector.m_seed = seed;
    // A different variance on each axis makes a swapped draw visible: z takes the first draw times
    // 3, y the second times 2 and x the third times 1.
    affector.m_positionVariance = {1.0f, 2.0f, 3.0f};
    affector.m_sizeVariance = {1.0f, 0.5f, 0.0f};
    const std::vector<glm::mat4> in(clones, Translation(0.0f, 100.0f, 0.0f));
    std::vector<glm::mat4> out;
    ASSERT_EQ(affector.clone(m_scene, in, out), ERROR_CODE_NONE);
    ASSERT_EQ(out.size(), clones);
    for (uint i = 0; i < clones; ++i)
    {
        const float* draw = &r[7 * i];
        EXPECT_TRUE(Near(Position(out[i]), glm::vec3(draw[2] * 1.0f, 100.0f + draw[1] * 2.0f, draw[0] * 3.0f)))
            << "clone " << i << ": " << Text(Position(out[i]));
        // The three angle draws in between are passed over, since a turn changes neither the
        // position nor the length of an axis. They still use up their places, which is why the
        // size is at index 6.
        const float v = draw[6];
        for (int axis = 0; axis < 3; ++axis)
        {
            // Growing and shrinking mirror each other: w = 0.5 gives 1.5 and w = -0.5 gives 1 /
            // 1.5, about 0.67. The size therefore stays above zero for any w. The z axis has no
            // size variance, so it keeps length 1.
            const float w = v * affector.m_sizeVariance[axis];
            const float expected = w >= 0.0f ? 1.0f + w : 1.0f / (1.0f - w);
            EXPECT_NEAR(glm::length(glm::vec3(out[i][axis])), expected, 1e-5f) << "clone " << i << ", axis " << axis;
        }
    }
}

// Quantizing rounds to the nearest multiple; no variance leaves in[i] x M; the same seed gives
// the same clones in every frame and another seed other ones.
TEST_F(RandomizeAffectors, RandomizeTable)
{
    const glm::mat4 matrix = RecomposeMatrixFromComponents({1.0f, 2.0f, 3.0f}, {0.0f, 30.0f, 0.0f}, glm::vec3(1.0f));
    std::vector<glm::mat4> in;
    for (int i = 0; i < 40; ++i)
        in.push_back(Translation(float(i), 0.0f, 0.0f));

    RandomizeAffector still(m_cloner, &m_system);
    // Only the position variance is cleared by hand; the check relies on the turn and size
    // variances being zero by default.
    still.m_positionVariance = glm::vec3(0.0f);
    still.m_matrix = matrix;
    std::vector<glm::mat4> out;
    ASSERT_EQ(still.clone(m_scene, in, out), ERROR_CODE_NONE);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_TRUE(Near(out[i], in[i] * matrix)) << "no variance, clone " << i;

    RandomizeAffector varied(m_cloner, &m_system);
    varied.m_seed = 3;
    varied.m_positionVariance = glm::vec3(10.0f);
    // A step of 0 switches quantizing off for that axis alone, so y keeps its raw draw while x
    // snaps to multiples of 2 and z to multiples of 0.5.
    varied.m_positionQuantize = {2.0f, 0.0f, 0.5f};
    varied.m_orientationVariance = {0.0f, 180.0f, 0.0f};
    varied.m_orientationQuantize = {0.0f, 90.0f, 0.0f};
    // A variance of 3 gives sizes from 1 / (1 + 3) = 0.25 up to 4. The smallest is a whole step of
    // 0.25, so rounding does not bring a size down to zero, and the axes can be normalized below.
    varied.m_sizeVariance = glm::vec3(3.0f);
    varied.m_sizeQuantize = glm::vec3(0.25f);
    // Identity inputs leave just the random transform in each result, so multiples of the steps
    // can be read straight from the matrices.
    const std::vector<glm::mat4> single(40, glm::mat4(1.0f));
    std::vector<glm::mat4> first;
    std::vector<glm::mat4> second;
    ASSERT_EQ(varied.clone(m_scene, single, first), ERROR_CODE_NONE);
    // The same affector runs twice, so equal results show that the generator starts again from the
    // seed on each call instead of carrying on.
    ASSERT_EQ(varied.clone(m_scene, single, second), ERROR_CODE_NONE);
    bool sawUnquantizedY = false;
    for (size_t i = 0; i < first.size(); ++i)
    {
        EXPECT_EQ(first[i], second[i]) << "clone " << i << ": the same seed draws the same";
        const glm::vec3 t = Position(first[i]);
        // std::remainder gives the signed distance to the nearest multiple, so a value slightly
        // below one also reads as nearly 0, where fmod would return almost the whole step.
        EXPECT_NEAR(std::remainder(t.x, 2.0f), 0.0f, 1e-4f) << "clone " << i;
        EXPECT_NEAR(std::remainder(t.z, 0.5f), 0.0f, 1e-4f) << "clone " << i;
        sawUnquantizedY |= std::abs(std::remainder(t.y, 0.5f)) > 1e-3f;
        // Turned about y by a multiple of 90 degrees: the x axis lies on x or z.
        const glm::vec3 xAxis = glm::normalize(glm::vec3(first[i][0]));
        // For a unit vector in the xz plane this sum is 1 only on an axis; at 45 degrees it would
        // be about 1.41.
        EXPECT_NEAR(std::abs(xAxis.x) + std::abs(xAxis.z), 1.0f, 1e-4f) << "clone " << i;
        // The length of the y axis is the size drawn for y, as the turn is about y and leaves that
        // column's direction alone.
        const float scale = glm::length(glm::vec3(first[i][1]));
        EXPECT_NEAR(std::remainder(scale, 0.25f), 0.0f, 1e-4f) << "clone " << i << ": " << scale;
    }
    EXPECT_TRUE(sawUnquantizedY) << "an axis without quantizing keeps its draw";

    varied.m_seed = 4;
    std::vector<glm::mat4> other;
    ASSERT_EQ(varied.clone(m_scene, single, other), ERROR_CODE_NONE);
    EXPECT_NE(other, first);
}

// Halves round away from zero: a draw at exactly half the step goes to the step, not to 0.
TEST_F(RandomizeAffectors, QuantizingRoundsHalvesAwayFromZero)
{
    for (uint seed : {9u, 10u, 11u, 12u})
    {
        // Index 2 is the draw for x, the third one, because z and y come first.
        const float drawn = Draws(seed, 7)[2];
        // A draw of 0 would make the step 0, which switches quantizing off and leaves nothing to
        // round.
        ASSERT_NE(drawn, 0.0f);
        RandomizeAffector affector(m_cloner, &m_system);
        affector.m_seed = seed;
        affector.m_positionVariance = {1.0f, 0.0f, 0.0f};
        // t.x / step is exactly one half.
        affector.m_positionQuantize = {2.0f * std::abs(drawn), 0.0f, 0.0f};
        const std::vector<glm::mat4> in(1, glm::mat4(1.0f));
        std::vector<glm::mat4> out;
        ASSERT_EQ(affector.clone(m_scene, in, out), ERROR_CODE_NONE);
        EXPECT_EQ(out[0][3].x, std::copysign(affector.m_positionQuantize.x, drawn)) << "seed " << seed;
    }
}

namespace
{
    constexpr uint WORKERS = 8;

    // A thread pool of eight workers for the scope, or none: the loop then runs on the caller.
    struct ScopedPool
    {
        explicit ScopedPool(uint workers)
        {
            if (workers)
            {
                // EXPECT and not ASSERT, because a failing ASSERT returns from the function, which
                // a constructor does not allow.
                EXPECT_EQ(ThreadPool::Create(workers), ERROR_CODE_NONE);
            }
        }
        // Runs whether or not a pool was created here. Two of these must not overlap, since the
        // end of one would take down the pool of the other.
        ~ScopedPool() { ThreadPool::Destroy(); }
    };

    class CodeAffectors : public AffectorTest
    {
    protected:
        std::vector<glm::mat4> run(CodeAffector& affector, const std::vector<glm::mat4>& in)
        {
            std::vector<glm::mat4> out;
            // EXPECT again, as this function returns a value. On a failure the caller still gets
            // whatever the list holds, so the tests check its size before they index it.
            EXPECT_EQ(affector.clone(m_scene, in, out), ERROR_CODE_NONE);
            return out;
        }

        static std::vector<glm::mat4> Inputs(uint count)
        {
            std::vector<glm::mat4> in;
            // Each input has its own x, so two clones that change places are noticed. The heights
            // repeat after 7 and the angles after 90 to give varied frames as well.
            for (uint i = 0; i < count; ++i)
                in.push_back(RecomposeMatrixFromComponents({float(i), float(i % 7), -1.0f},
                                                           {0.0f, float(i % 90), 0.0f}, glm::vec3(1.0f)));
            return in;
        }

        // Built before the script environment and destroyed after it, as members go in declaration
        // order and back.
        TestSupport::ScriptMediaRoot m_media;
        TestSupport::MainThreadScripts m_scripts;
    };

    // The code affector's default script as the node hands it over.
    const char* const DEFAULT_SCRIPT = "function mulberry32(seed)\n{\n\treturn function()\n\t{\n"
                                       "\t\tvar t = seed += 0x6D2B79F5;\n\t\tt = Math.imul(t ^ t >>> 15, t | 1);\n"
                                       "\t\tt ^= t + Math.imul(t ^ t >>> 7, t | 61);\n"
                                       "\t\treturn ((t ^ t >>> 14) >>> 0) / 4294967296;\n\t}\n}\n\n"
                                       "var seed = 4;\nvar amount = 1.0;\nvar rnd = mulberry32(seed * CNT + ID);\n\n"
                                       "var V = $V([rnd(), rnd(), rnd()]);\nV = V.subtract($V([0.5, 0.5, 0.5]));\n"
                                       "V = V.multiply(2.0 * amount);\n\nT = T.add(V);\n";
}

// What the script leaves in M and T makes the clone's matrix, and M applies in that frame.
TEST_F(CodeAffectors, ScriptTable)
{
    const struct
    {
        const char* name;
        const char* script;
        // Computes the expected matrix from the input, its index, the number of clones and the
        // affector's matrix. A plain function pointer is enough because the lambdas capture
        // nothing.
        glm::mat4 (*expected)(const glm::mat4& in, uint i, uint count, const glm::mat4& m);
    } cases[] = {
        {"no content passes the clones through", nullptr,
         [](const glm::mat4& in, uint, uint, const glm::mat4& m) { return in * m; }},
        {"T set to (0, 5, 0) before M applies", "T = $V([0, 5, 0]);",
         [](const glm::mat4& in, uint, uint, const glm::mat4& m) {
             glm::mat4 x = in;
             x[3] = glm::vec4(0.0f, 5.0f, 0.0f, 1.0f);
             return x * m;
         }},
        {"ID and CNT", "T = $V([ID, CNT, 0]);",
         [](const glm::mat4& in, uint i, uint count, const glm::mat4& m) {
             glm::mat4 x = in;
             x[3] = glm::vec4(float(i), float(count), 0.0f, 1.0f);
             return x * m;
         }},
        {"M comes back column for column", "M = $M([[1, 0, 0], [0, 2, 0], [3, 0, 1]]);",
         [](const glm::mat4& in, uint, uint, const glm::mat4& m) {
             glm::mat4 x = in;
             x[0] = glm::vec4(1.0f, 0.0f, 3.0f, 0.0f);
             x[1] = glm::vec4(0.0f, 2.0f, 0.0f, 0.0f);
             x[2] = glm::vec4(0.0f, 0.0f, 1.0f, 0.0f);
             return x * m;
         }},
        {"a failing script keeps what it left", "T = $V([ID, 0, 0]); undefinedFunction();",
         [](const glm::mat4& in, uint i, uint, const glm::mat4& m) {
             glm::mat4 x = in;
             x[3] = glm::vec4(float(i), 0.0f, 0.0f, 1.0f);
             return x * m;
         }},
    };
    const std::vector<glm::mat4> in = Inputs(12);
    // Combines a shift and a turn about z, so multiplying in the wrong order gives a different
    // matrix and fails the comparison.
    const glm::mat4 matrix = RecomposeMatrixFromComponents({1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 45.0f}, glm::vec3(1.0f));
    for (const auto& c : cases)
    {
        CodeAffector affector(m_cloner, &m_system);
        // Without this call the affector has no script content at all, which is the first case of
        // the table.
        if (c.script)
        {
            ASSERT_EQ(affector.m_script.create(c.script), ERROR_CODE_NONE) << c.name;
        }
        affector.m_matrix = matrix;
        const std::vector<glm::mat4> out = run(affector, in);
        ASSERT_EQ(out.size(), in.size()) << c.name;
        for (uint i = 0; i < in.size(); ++i)
            EXPECT_TRUE(Near(out[i], c.expected(in[i], i, uint(in.size()), matrix), 1e-4f)) << c.name << ", clone " << i;
    }

    CodeAffector affector(m_cloner, &m_system);
    ASSERT_EQ(affector.m_script.create("T = $V([0, 5, 0]);"), ERROR_CODE_NONE);
    EXPECT_TRUE(run(affector, {}).empty()) << "no clone in, none out";
}

// Eight workers give exactly what the calling thread gives alone.
TEST_F(CodeAffectors, EightWorkersEqualOne)
{
    const std::vector<glm::mat4> in = Inputs(600);
    std::vector<glm::mat4> alone;
    {
        // No workers, so the loop runs on this thread and gives the reference. The inner scope
        // ends this guard before the pool of eight is created.
        ScopedPool pool(0);
        CodeAffector affector(m_cloner, &m_system);
        ASSERT_EQ(affector.m_script.create(DEFAULT_SCRIPT), ERROR_CODE_NONE);
        alone = run(affector, in);
    }
    ScopedPool pool(WORKERS);
    // Without this check a pool that failed to start would compare the calling thread with itself
    // and prove nothing.
    ASSERT_EQ(ThreadPool::s_workerCount, WORKERS);
    CodeAffector affector(m_cloner, &m_system);
    ASSERT_EQ(affector.m_script.create(DEFAULT_SCRIPT), ERROR_CODE_NONE);
    // The split of clones among workers can differ from pass to pass, so the comparison is
    // repeated. Exact equality is possible because the script seeds its generator from the clone's
    // index and the count: clone 5 of 600 uses 4 * 600 + 5 = 2405 whichever thread runs it.
    for (int pass = 0; pass < 3; ++pass)
    {
        const std::vector<glm::mat4> together = run(affector, in);
        ASSERT_EQ(together.size(), alone.size());
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(together[i], alone[i]) << "pass " << pass << ", clone " << i;
    }
    // The script moved every clone by less than one unit per axis.
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_TRUE(Near(Position(alone[i]), Position(in[i]), 1.0f)) << i;
    // Rules out a script that never ran, which would also have passed the check on small moves.
    EXPECT_NE(alone, in);
}

namespace
{
    // Version 0 writes 1 into the clone's y and version 1 writes 2, so the text that ran can be
    // read back from the result.
    std::string Version(uint version)
    {
        return "T = $V([ID, " + std::to_string(version + 1) + ", 0]);\n";
    }

    // Rewrites the script's file with alternating versions and flags the script, as the reload
    // thread does, until stopped.
    struct FileToucher
    {
        FileToucher(Scripting::Script& script, std::filesystem::path file)
            : m_thread([this, &script, file] {
                  // Starts with version 1 because the file holds a version already when the thread
                  // begins, then flips between 1 and 0.
                  for (uint version = 1; !m_stop.load(); version ^= 1)
                  {
                      const std::string text = Version(version);
                      // Replaces the file as a whole, so a reload reads one complete text. It
                      // comes before the flag, so whoever sees the flag raised finds the new text
                      // in place.
                      ASSERT_TRUE(Rendering::Internal::WriteFileAtomically(file.c_str(), text.data(), text.size()));
                      // The flag is a plain byte shared between threads, so access to it while
                      // this thread runs has to go through atomic_ref; a plain read or write
                      // beside it would be a data race.
                      std::atomic_ref<uint8>(script.m_reloadFlag).store(1);
                      m_touches.fetch_add(1);
                      std::this_thread::yield();
                  }
              })
        {
        }
        ~FileToucher()
        {
            // The stop flag has to be set before the join, or the join would wait for ever.
            // Without the join, destroying a running std::thread would end the program.
            m_stop.store(true);
            m_thread.join();
        }

        std::atomic<bool> m_stop{false};
        std::atomic<uint> m_touches{0};
        // Declared last on purpose: members are initialized in declaration order, so the stop flag
        // and the counter exist before the thread that uses them starts.
        std::thread m_thread;
    };
}

// A script whose file is rewritten while the workers run it: the reload happens once, on the
// calling thread before the clones run, so every pass runs one text throughout, and its clones
// equal those of the calling thread alone with that text.
TEST_F(CodeAffectors, AFileTouchedDuringAPassNeverMixesTexts)
{
    const std::filesystem::path file = m_media.scripts() / "Lanterns.js";
    TestSupport::WriteText(file, Version(0));
    const std::vector<glm::mat4> in = Inputs(400);

    std::vector<glm::mat4> expected[2];
    {
        // The reference for each text comes from the calling thread alone, with a new affector per
        // version so that the file is read afresh each time.
        ScopedPool pool(0);
        for (uint version = 0; version < 2; ++version)
        {
            TestSupport::WriteText(file, Version(version));
            CodeAffector affector(m_cloner, &m_system);
            ASSERT_EQ(affector.m_script.createFromFile("Lanterns.js"), ERROR_CODE_NONE);
            expected[version] = run(affector, in);
            ASSERT_EQ(expected[version].size(), in.size());
        }
        // If both texts gave the same clones, a mixed pass could not be told from a whole one.
        ASSERT_NE(expected[0], expected[1]);
    }

    ScopedPool pool(WORKERS);
    TestSupport::WriteText(file, Version(0));
    CodeAffector affector(m_cloner, &m_system);
    ASSERT_EQ(affector.m_script.createFromFile("Lanterns.js"), ERROR_CODE_NONE);

    // A flag raised before the pass is served before any clone runs.
    TestSupport::WriteText(file, Version(1));
    // The affector loaded version 0 and the file now holds version 1. The run must serve the flag
    // first, return the clones of version 1 and leave the flag cleared.
    std::atomic_ref<uint8>(affector.m_script.m_reloadFlag).store(1);
    EXPECT_EQ(run(affector, in), expected[1]);
    EXPECT_EQ(std::atomic_ref<uint8>(affector.m_script.m_reloadFlag).load(), 0);

    uint passes[2] = {0, 0};
    {
        // Its scope is inside that of the affector, so the thread has been joined before the
        // script it refers to goes away.
        FileToucher toucher(affector.m_script, file);
        // Continues until there have been at least 40 passes and at least 20 rewrites, so a slow
        // writer cannot let the loop finish with hardly any reload under way.
        for (int pass = 0; pass < 40 || toucher.m_touches.load() < 20; ++pass)
        {
            const std::vector<glm::mat4> out = run(affector, in);
            ASSERT_EQ(out.size(), in.size()) << "pass " << pass;
            // The first clone tells which text this pass ran. The whole list must then equal the
            // reference for that text, so a single clone run with the other one fails on its y.
            const uint version = out[0][3].y == 1.0f ? 0 : 1;
            ASSERT_EQ(out, expected[version]) << "pass " << pass << " mixed two texts";
            ++passes[version];
        }
    }
    // How many passes fall on each version depends on timing, so only their sum is checked.
    EXPECT_GT(passes[0] + passes[1], 0u);
}
