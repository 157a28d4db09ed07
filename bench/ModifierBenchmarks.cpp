// The modifier graph per layer pass: N driven float properties, each at the end of its own chain
// of D modifier nodes (a math modifier's sine fed through D - 1 clamp modifiers), beside a
// hand-written loop that computes the same sines, clamps and blends. And one run of a code
// modifier's default script beside the C++ sine it computes.
#include "Runtime/ModifierNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/Runtime.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
    constexpr uint LAYER = 1;

    struct BenchApi : Runtime::APIBase
    {
        BenchApi() : APIBase(&TypeRecordOf<Runtime::APIBase>()) { m_project.emplaceLayer(LAYER).first->m_id = LAYER; }
        ~BenchApi() override { unload(); }

        // Makes a node of type T under the given id in the one layer. The cast holds because the
        // object is created from T's own hash; the reference points to an object held by the
        // project's record.
        template <typename T>
        T& add(uint id)
        {
            Runtime::Node& record = *m_project.emplaceNode(m_project.emplaceNodeMap(LAYER), id).first;
            record.m_id = int(id);
            record.createObject(TypeRecordOf<T>().m_hash);
            return *static_cast<T*>(record.m_object);
        }
    };

    // A node that is driven and nothing else.
    struct Target : Runtime::NodeBase
    {
        // Registering the member under its name is what lets findProperty return it, and with it
        // the modifier links that the chains hang on.
        Target() : NodeBase(&TypeRecordOf<Runtime::NodeBase>(), Runtime::NODE_KIND_ENTITY, Runtime::NODE_SYSTEM_SCENE)
        {
            registerProperty("m_value", &m_value);
            setPropertyModified("m_value");
        }

        float m_value = 0.0f;
    };

    // Builds the chains from the driven end to the source. With count 1 and depth 3, clamp 1
    // drives the target, clamp 2 drives clamp 1 and math node 3 drives clamp 2. Ids run on from
    // chain to chain, so count * depth nodes get the ids from 1 upwards.
    struct Graph
    {
        Graph(uint count, uint depth)
        {
            Runtime::FillNodeFactory();
            uint id = 0;
            for (uint i = 0; i < count; ++i)
            {
                targets.push_back(std::make_unique<Target>());
                Runtime::NodeBase* driven = targets.back().get();
                const char* property = "m_value";
                for (uint level = 1; level < depth; ++level)
                {
                    auto& clamp = api.add<Runtime::ClampModifierNode>(++id);
                    clamp.m_clampMin = -0.5f;
                    clamp.m_clampMax = 0.5f;
                    clamp.m_operation = Runtime::ModifierNodeBase::OPERATION_REPLACE;
                    driven->findProperty(property)->m_modifiers->addLink(id);
                    // The clamp just linked becomes the driven node, so the next modifier writes
                    // into the clamp's own m_value.
                    driven = &clamp;
                    property = "m_value";
                }
                auto& math = api.add<Runtime::MathModifierNode>(++id);
                // Shifts each chain's sine by its index, so the chains do not all compute the same
                // value.
                math.m_phaseShift = float(i);
                // With depth 1 the sine drives the target directly and is added to its value of 1.
                // In a longer chain it replaces the value of the last clamp.
                math.m_operation = depth > 1 ? Runtime::ModifierNodeBase::OPERATION_REPLACE
                                             : Runtime::ModifierNodeBase::OPERATION_ADD;
                driven->findProperty(property)->m_modifiers->addLink(id);
            }
        }

        BenchApi api;
        std::vector<std::unique_ptr<Target>> targets;
    };

    void BM_ModifierGraph(benchmark::State& state)
    {
        const uint count = uint(state.range(0));
        const uint depth = uint(state.range(1));
        Graph graph(count, depth);
        double frame = 0.0;
        for (auto _ : state)
        {
            // A new pass for each frame number gives the modifiers a new time to compute for.
            Runtime::ModifierPass pass(frame);
            for (auto& target : graph.targets)
            {
                // Puts the base value back before each pass. At depth 1 the sine is added, so
                // without the reset the sums would pile up from frame to frame.
                target->m_value = 1.0f;
                Runtime::ApplyModifiers(graph.api, *target, pass);
                benchmark::DoNotOptimize(target->m_value);
            }
            frame += 1.0;
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    // The same values written out: a sine, D - 1 clamps replacing it, the sum into the property.
    void BM_HandWrittenModifiers(benchmark::State& state)
    {
        const uint count = uint(state.range(0));
        const uint depth = uint(state.range(1));
        std::vector<float> values(count);
        float frame = 0.0f;
        for (auto _ : state)
        {
            for (uint i = 0; i < count; ++i)
            {
                // One period lasts 50 frames: frame + i = 0 gives 0, and 25 gives sin(pi), again
                // about 0.
                float m = std::sin((6.2831855f / 50.0f) * (frame + float(i)));
                // From the second clamp on the value no longer changes, as 0.9 becomes 0.5 and
                // stays 0.5. The repeats stand for the work of the D - 1 clamp nodes.
                for (uint level = 1; level < depth; ++level)
                    m = std::min(0.5f, std::max(-0.5f, m));
                float v = 1.0f;
                // Follows the choice of operation in Graph: a deeper chain replaces the 1, a chain
                // of one modifier adds to it.
                v = depth > 1 ? m : (v + m);
                values[i] = v;
                benchmark::DoNotOptimize(values[i]);
            }
            frame += 1.0f;
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    // Gives 12 pairs to both benchmarks, so their results can be compared row by row. The largest,
    // 1000 and 4, means 4000 modifier nodes.
    void GraphSizes(benchmark::internal::Benchmark* bench)
    {
        for (int count : {10, 100, 1000})
            for (int depth = 1; depth <= 4; ++depth)
                bench->Args({count, depth});
    }

    BENCHMARK(BM_ModifierGraph)->Apply(GraphSizes);
    BENCHMARK(BM_HandWrittenModifiers)->Apply(GraphSizes);

    // One code modifier driving one property per pass: the script run with its "T" and "V".
    void BM_CodeModifier(benchmark::State& state)
    {
        // A count of 0 makes no chains, but the constructor still fills the factory and sets up
        // the layer. Id 1 is therefore free for the code modifier.
        Graph graph(0, 1);
        graph.api.add<Runtime::CodeModifierNode>(1);
        Target target;
        target.findProperty("m_value")->m_modifiers->addLink(1);
        double frame = 0.0;
        for (auto _ : state)
        {
            Runtime::ModifierPass pass(frame);
            target.m_value = 0.0f;
            Runtime::ApplyModifiers(graph.api, target, pass);
            benchmark::DoNotOptimize(target.m_value);
            frame += 1.0;
        }
        // A script that never ran leaves the 0 set before the pass. The sine at frame 0 is 0 as
        // well, so the test needs more than two passes: the third runs at frame 2, where sin(0.4)
        // is about 0.39.
        if (target.m_value == 0.0f && frame > 2.0)
            state.SkipWithError("the script did not run");
    }

    void BM_CodeModifierInCpp(benchmark::State& state)
    {
        float frame = 0.0f;
        for (auto _ : state)
        {
            const float v = std::sin(frame * 0.2f);
            // Adds to 0 because the benchmark above resets its target to 0 before each pass.
            float value = 0.0f + v;
            benchmark::DoNotOptimize(value);
            frame += 1.0f;
        }
    }

    BENCHMARK(BM_CodeModifier);
    BENCHMARK(BM_CodeModifierInCpp);
}
