/*
 * Exercises the keyframe tracks of a node property: sorted insertion, lookup by frame, linear
 * evaluation and clearing. A track keeps its first key inline and the further ones in an array
 * that grows by doubling. Fill() writes keys through the insertion call and Read() lists them back
 * in stored order, so tests can compare a track with a plain list. An allocator put in place for a
 * scope records the array requests or makes them fail.
 */
#include "../ContainerTestSupport.h"

#include "Runtime/Node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

using namespace Runtime;

namespace
{
    // (frame, value) pairs of a track.
    using Keys = std::vector<std::pair<int, float>>;

    void Fill(NodeProperty& property, uint track, const Keys& keys)
    {
        for (const auto& [frame, value] : keys)
        {
            uint index = 0;
            // The index must come from the insertion, since a key can land anywhere in the track.
            // A new key starts with value 0, so its value is written afterwards.
            ASSERT_TRUE(property.insertKeyframe(track, frame, &index));
            property.getKeyframe(track, index).m_value = value;
        }
    }

    Keys Read(const NodeProperty& property, uint track)
    {
        Keys keys;
        for (uint i = 0; i < property.getKeyframeCount(track); ++i)
            keys.emplace_back(property.getKeyframe(track, i).m_frameIndex, property.getKeyframe(track, i).m_value);
        return keys;
    }
}

TEST(Keyframes, EvaluationIsLinearBetweenKeysAndConstantOutside)
{
    struct Case
    {
        const char* name;
        Keys keys;
        float frame;
        float expected;
    };
    // Between two keys the value is first + (frame - f0) / (f1 - f0) * (second - first). Frame 15
    // between 10 and 20 gives 1 + 0.5 * 2 = 2; frame 35 in the five-key track gives -10 + 0.5 * 15
    // = -2.5. For the keys at the ends of int the span is 4294967295, and frame 0 lies about
    // halfway, giving 1.
    const Case cases[] = {
        {"empty track", {}, 5.0f, 0.0f},
        {"before the first key", {{10, 1.0f}, {20, 3.0f}}, 5.0f, 1.0f},
        {"on the first key", {{10, 1.0f}, {20, 3.0f}}, 10.0f, 1.0f},
        {"between", {{10, 1.0f}, {20, 3.0f}}, 15.0f, 2.0f},
        {"on the last key", {{10, 1.0f}, {20, 3.0f}}, 20.0f, 3.0f},
        {"after the last key", {{10, 1.0f}, {20, 3.0f}}, 25.0f, 3.0f},
        {"fractional frame", {{10, 0.0f}, {20, 10.0f}}, 12.5f, 2.5f},
        {"one key before", {{7, 4.0f}}, -100.0f, 4.0f},
        {"one key after", {{7, 4.0f}}, 100.0f, 4.0f},
        {"many keys", {{0, 0.0f}, {10, 10.0f}, {20, 0.0f}, {30, -10.0f}, {40, 5.0f}}, 35.0f, -2.5f},
        {"on an inner key", {{0, 0.0f}, {10, 10.0f}, {20, 0.0f}, {30, -10.0f}}, 20.0f, 0.0f},
        {"negative frames", {{-20, 2.0f}, {-10, 4.0f}}, -15.0f, 3.0f},
        // The span of these keys does not fit an int.
        {"keys at the ends of int", {{INT_MIN, 0.0f}, {INT_MAX, 2.0f}}, 0.0f, 1.0f},
        {"far keys, near the first", {{INT_MIN, 0.0f}, {INT_MAX, 2.0f}}, float(INT_MIN), 0.0f},
    };
    for (const Case& c : cases)
    {
        NodeProperty property;
        Fill(property, 2, c.keys);
        // Compared with a tolerance of a few float steps, because the weight is rounded. An empty
        // track gives exactly 0, so the next check can be strict.
        EXPECT_FLOAT_EQ(property.evaluateKeyframes(2, c.frame), c.expected) << c.name;
        EXPECT_EQ(property.evaluateKeyframes(0, c.frame), 0.0f) << c.name << ": other tracks stay empty";
    }
}

TEST(Keyframes, InsertionGoesBeforeKeysOfAnEqualFrame)
{
    NodeProperty property;
    uint index = 99;
    ASSERT_TRUE(property.insertKeyframe(0, 20, &index));
    EXPECT_EQ(index, 0u);
    // The further keys' array is allocated only when a second key arrives.
    EXPECT_EQ(property.m_keyframes.m_more[0], nullptr) << "one key lives inline";
    property.getKeyframe(0, 0).m_value = 3.0f;
    ASSERT_TRUE(property.insertKeyframe(0, 10, &index));
    EXPECT_EQ(index, 0u);
    property.getKeyframe(0, 0).m_value = 1.0f;
    EXPECT_EQ(Read(property, 0), (Keys{{10, 1.0f}, {20, 3.0f}}));

    ASSERT_TRUE(property.insertKeyframe(0, 15, &index));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(Read(property, 0), (Keys{{10, 1.0f}, {15, 0.0f}, {20, 3.0f}}));

    ASSERT_TRUE(property.insertKeyframe(0, 10, &index));
    EXPECT_EQ(index, 0u);
    // The new key at frame 10 has value 0 and stands before the older one with value 1, which
    // tells the two apart here and in the evaluation below.
    EXPECT_EQ(Read(property, 0), (Keys{{10, 0.0f}, {10, 1.0f}, {15, 0.0f}, {20, 3.0f}}));

    ASSERT_TRUE(property.insertKeyframe(0, 25, &index));
    EXPECT_EQ(index, 4u);
    // Good only until the next insertion, which can move the further keys to a new array.
    const Keyframe& added = property.getKeyframe(0, 4);
    EXPECT_EQ(added.m_type, &TypeRecordOf<Keyframe>());
    EXPECT_EQ(added.m_tangent, glm::vec4(0.0f));
    EXPECT_EQ(property.getKeyframeCount(1), 0u);

    // Equal frames: the evaluation meets the first of them.
    EXPECT_EQ(property.evaluateKeyframes(0, 10.0f), 0.0f);
    EXPECT_EQ(property.findKeyframe(0, 10), &property.getKeyframe(0, 0));
    // The lookup wants an exact frame: 12 lies between two keys and 30 after the last, and both
    // give null.
    EXPECT_EQ(property.findKeyframe(0, 12), nullptr);
    EXPECT_EQ(property.findKeyframe(0, 30), nullptr);
}

TEST(Keyframes, ATrackGrowsByDoublingAndKeepsTheOrderOfAPlainList)
{
    // The further keys are reallocated only when their count reaches a power of two; at every
    // length, boundaries included, the track holds what a plain sorted list holds.
    struct Case
    {
        const char* name;
        int (*frame)(int i);
    };
    // Each row stresses another insertion point. Descending frames push the inline key into the
    // array at each step, and i % 3 piles up equal frames. The scattered row runs from -50 to 50
    // and repeats after 101 steps, so 300 insertions bring equal frames there as well.
    const Case cases[] = {
        {"ascending", [](int i) { return i; }},
        {"descending", [](int i) { return -i; }},
        {"three frames over and over", [](int i) { return i % 3; }},
        {"both ends in turn", [](int i) { return i % 2 ? i : -i; }},
        {"scattered", [](int i) { return (i * 37) % 101 - 50; }},
    };
    for (const Case& c : cases)
    {
        NodeProperty property;
        Keys expected;
        // With -1 no request fails, and the sizes asked for are collected in s_requests.
        TestSupport::ScopedAllocator counting(-1);
        for (int i = 0; i < 300; ++i)
        {
            const int frame = c.frame(i);
            // lower_bound finds the first key whose frame is not less than the new one, so equal
            // frames get the new key in front, which is the track's own rule.
            const auto at = std::lower_bound(expected.begin(), expected.end(), frame,
                                             [](const auto& key, int f) { return key.first < f; });
            const uint position = uint(at - expected.begin());
            expected.insert(at, {frame, float(i)});
            uint index = 0;
            ASSERT_TRUE(property.insertKeyframe(3, frame, &index)) << c.name << " " << i;
            ASSERT_EQ(index, position) << c.name << " " << i;
            // The running number makes keys of an equal frame distinguishable, so the comparison
            // also catches a wrong order among them.
            property.getKeyframe(3, index).m_value = float(i);
            ASSERT_EQ(Read(property, 3), expected) << c.name << ": " << i + 1 << " keys";
        }
        // Of 300 keys one is inline and 299 are in the array. Its size goes 1, 2, 4 and so on; 256
        // is too small for 299, so the last of the ten requests is for 512 keys.
        std::vector<size_t> arrays;
        for (size_t keys = 1; keys <= 512; keys *= 2)
            arrays.push_back(keys * sizeof(Keyframe));
        EXPECT_EQ(TestSupport::ScopedAllocator::s_requests, arrays) << c.name;
    }
}

TEST(Keyframes, AnArrayThatCannotBeRebuiltLeavesTheTrack)
{
    NodeProperty property;
    Fill(property, 1, {{10, 1.0f}, {20, 2.0f}});
    // Put in place after the fill. The second key already fills the array of one, so the third
    // needs a larger array and its request fails. Neither the keys nor the caller's index may
    // change.
    TestSupport::ScopedAllocator failing(0);
    uint index = 7;
    EXPECT_FALSE(property.insertKeyframe(1, 15, &index));
    EXPECT_EQ(index, 7u);
    EXPECT_EQ(Read(property, 1), (Keys{{10, 1.0f}, {20, 2.0f}}));
}

TEST(Keyframes, ClearingEmptiesEveryTrack)
{
    NodeProperty property;
    // Three keys use both the inline key and the array of each track.
    for (uint track = 0; track < KeyframeTracks::TRACK_COUNT; ++track)
        Fill(property, track, {{1, 1.0f}, {2, 2.0f}, {3, 3.0f}});
    // No other field set here touches the tangent, so without this line the check for a zero
    // tangent would prove nothing.
    property.getKeyframe(3, 0).m_tangent = glm::vec4(1.0f);
    property.clearKeyframes();
    for (uint track = 0; track < KeyframeTracks::TRACK_COUNT; ++track)
    {
        EXPECT_EQ(property.getKeyframeCount(track), 0u);
        EXPECT_EQ(property.m_keyframes.m_more[track], nullptr);
        // Read directly from its storage, as the track now counts no keys. The inline key stays in
        // place after clearing and must be back at its defaults.
        const Keyframe& first = property.m_keyframes.m_first[track];
        EXPECT_EQ(first.m_type, &TypeRecordOf<Keyframe>());
        EXPECT_EQ(first.m_frameIndex, 0);
        EXPECT_EQ(first.m_value, 0.0f);
        EXPECT_EQ(first.m_tangent, glm::vec4(0.0f));
        EXPECT_EQ(property.evaluateKeyframes(track, 2.0f), 0.0f);
    }
}
