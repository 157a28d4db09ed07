// What the frame update pays per animated value: the keyframe evaluation beside a linear scan of
// the same track, and one Serialize + Deserialize of a glm::vec4 property (the value set aside
// and put back around the node updates) beside a plain copy of its 16 bytes.

#include "Archive.h"
#include "Runtime/Node.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace
{
    // Both keyframe benchmarks build the same track with FillTrack and query the same frames from
    // FrameAt, so their timings differ only by the lookup. The two vec4 benchmarks change x
    // between saving and restoring, which gives each restore something to undo. Tracks, node and
    // archive are set up before the timed loops.
    constexpr int FRAME_STEP = 10;

    struct Vec4Node : Runtime::NodeBase
    {
        Vec4Node();
        glm::vec4 m_color{0.25f, 0.5f, 0.75f, 1.0f};
    };

    void FillTrack(Runtime::NodeProperty& property, int count)
    {
        // Key i sits at frame 10 * i and the values repeat 0 to 6, so key 23 is at frame 230 with
        // value 2.
        for (int i = 0; i < count; ++i)
        {
            uint index = 0;
            property.insertKeyframe(0, i * FRAME_STEP, &index);
            property.getKeyframe(0, index).m_value = float(i % 7);
        }
    }

    // The frames asked for walk the whole track, off the keys.
    float FrameAt(uint64 iteration, int count)
    {
        // 7919 is prime and shares no factor with count * 10 for the registered counts, so every
        // whole frame comes up once per cycle. With 64 keys, iteration 1 gives 7919 % 640 + 0.5 =
        // 239.5. The last ten frames lie past the last key.
        return float((iteration * 7919) % uint64(count * FRAME_STEP)) + 0.5f;
    }

    float LinearScan(const Runtime::NodeProperty& property, uint track, float frame)
    {
        const uint count = property.getKeyframeCount(track);
        if (count == 0)
            return 0.0f;
        uint i = 0;
        // Stops at the first key at or after the frame: 239.5 gives i = 24, the key at 240.
        while (i < count && float(property.getKeyframe(track, i).m_frameIndex) < frame)
            ++i;
        if (i == 0)
            return property.getKeyframe(track, 0).m_value;
        if (i == count)
            return property.getKeyframe(track, count - 1).m_value;
        const Runtime::Keyframe& p = property.getKeyframe(track, i - 1);
        const Runtime::Keyframe& q = property.getKeyframe(track, i);
        // The scan leaves p strictly before the frame and q at or after it, so the divisor is
        // never zero. For 239.5, t = 9.5 / 10 = 0.95 and the result is 0.05 * 2 + 0.95 * 3 = 2.95.
        const float t = (frame - float(p.m_frameIndex)) / float(int64(q.m_frameIndex) - p.m_frameIndex);
        return (1.0f - t) * p.m_value + t * q.m_value;
    }

    void BM_EvaluateKeyframes(benchmark::State& state)
    {
        const int count = int(state.range(0));
        Runtime::NodeProperty property;
        FillTrack(property, count);
        uint64 iteration = 0;
        for (auto _ : state)
            benchmark::DoNotOptimize(property.evaluateKeyframes(0, FrameAt(iteration++, count)));
    }

    void BM_LinearScanKeyframes(benchmark::State& state)
    {
        const int count = int(state.range(0));
        Runtime::NodeProperty property;
        FillTrack(property, count);
        uint64 iteration = 0;
        for (auto _ : state)
            benchmark::DoNotOptimize(LinearScan(property, 0, FrameAt(iteration++, count)));
    }

    void BM_SerializeDeserializeVec4(benchmark::State& state)
    {
        Vec4Node node;
        Runtime::NodeProperty& property = *node.findProperty("m_color");
        static char storage[4096];
        Archive archive(storage, sizeof(storage));
        for (auto _ : state)
        {
            // The storage is fixed at 4096 bytes, so each round starts from an empty archive and
            // fetches a new value from it.
            archive.clear();
            Archive::Value& value = archive.m_root.createValueForKey(Archive::Key("m_color"));
            property.m_serialize(property, archive, value);
            node.m_color.x += 1.0f;
            property.m_deserialize(node, property, value);
            benchmark::DoNotOptimize(node.m_color);
        }
    }

    void BM_CopyVec4(benchmark::State& state)
    {
        glm::vec4 color{0.25f, 0.5f, 0.75f, 1.0f};
        glm::vec4 saved;
        for (auto _ : state)
        {
            std::memcpy(&saved, &color, sizeof(color));
            // Without this the compiler could see that the two copies cancel out and drop them.
            benchmark::DoNotOptimize(saved);
            color.x += 1.0f;
            std::memcpy(&color, &saved, sizeof(color));
            benchmark::DoNotOptimize(color);
        }
    }
}

REFLECT_TYPE(Vec4Node, "Bench::Vec4Node");

Vec4Node::Vec4Node()
    : NodeBase(&TypeRecordOf<Vec4Node>(), Runtime::NODE_KIND_ENTITY, Runtime::NODE_SYSTEM_SCENE)
{
    // Member initialisers have already run here, so m_color holds its defaults when it is
    // registered.
    registerProperty("m_color", &m_color);
}

BENCHMARK(BM_EvaluateKeyframes)->Arg(2)->Arg(64)->Arg(4096);
BENCHMARK(BM_LinearScanKeyframes)->Arg(2)->Arg(64)->Arg(4096);
BENCHMARK(BM_SerializeDeserializeVec4);
BENCHMARK(BM_CopyVec4);
