// Runs of the cloning code affector's default script with its values ("ID", "M", "T" per run,
// "CNT" as a parameter), on the calling thread and on the pool's 8 workers, beside the same
// computation written in C++. The binding pass (four maker evaluations per run) and the
// evaluation of the script text are also timed apart on one thread.
#include "Scripting/Script.h"
#include "Scripting/ScriptingInternal.h"
#include "ThreadPool.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
    constexpr uint RUNS_PER_ITERATION = 1024;
    constexpr uint WORKER_COUNT = 8;

    const char* const AFFECTOR_SCRIPT = "function mulberry32(seed)\n"
                                        "{\n"
                                        "\treturn function()\n"
                                        "\t{\n"
                                        "\t\tvar t = seed += 0x6D2B79F5;\n"
                                        "\t\tt = Math.imul(t ^ t >>> 15, t | 1);\n"
                                        "\t\tt ^= t + Math.imul(t ^ t >>> 7, t | 61);\n"
                                        "\t\treturn ((t ^ t >>> 14) >>> 0) / 4294967296;\n"
                                        "\t}\n"
                                        "}\n"
                                        "\n"
                                        "var seed = 4;\n"
                                        "var amount = 1.0;\n"
                                        "var rnd = mulberry32(seed * CNT + ID);\n"
                                        "\n"
                                        "var V = $V([rnd(), rnd(), rnd()]);\n"
                                        "V = V.subtract($V([0.5, 0.5, 0.5]));\n"
                                        "V = V.multiply(2.0 * amount);\n"
                                        "\n"
                                        "T = T.add(V);\n";

    Scripting::Value Number(float number)
    {
        Scripting::Value value;
        value.m_type = Scripting::VALUE_TYPE_NUMBER;
        value.m_data[0] = number;
        return value;
    }

    // The values one clone hands to the script.
    void FillCloneValues(Scripting::Value& values, uint id)
    {
        values.createValueForKey("ID") = Number(float(id));
        Scripting::Value& matrix = values.createValueForKey("M");
        matrix.m_type = Scripting::VALUE_TYPE_MAT3;
        matrix.m_data[0] = matrix.m_data[4] = matrix.m_data[8] = 1.0f;
        values.createValueForKey("T").setVec3(glm::vec4(float(id), 0.0f, -float(id), 0.0f));
    }

    struct ScriptRuns
    {
        Scripting::Script script;
        std::vector<Scripting::Value> values = std::vector<Scripting::Value>(RUNS_PER_ITERATION);

        ScriptRuns()
        {
            script.create(AFFECTOR_SCRIPT);
            script.m_parameterValues.createValueForKey("CNT") = Number(float(RUNS_PER_ITERATION));
        }
        ~ScriptRuns() { script.destroy(); }

        void item(uint i)
        {
            FillCloneValues(values[i], i);
            script.execute(values[i]);
        }
    };

    // The script's computation in C++: the same generator and the same offset of the translation.
    struct NativeRuns
    {
        std::vector<float> translations = std::vector<float>(3 * RUNS_PER_ITERATION);

        void item(uint i)
        {
            uint seed = 4 * RUNS_PER_ITERATION + i;
            const double amount = 1.0;
            float* t = &translations[3 * i];
            const float start[3] = {float(i), 0.0f, -float(i)};
            for (uint k = 0; k < 3; ++k)
            {
                uint x = seed += 0x6D2B79F5u;
                x = (x ^ (x >> 15)) * (x | 1u);
                x ^= x + (x ^ (x >> 7)) * (x | 61u);
                const double random = double(x ^ (x >> 14)) / 4294967296.0;
                t[k] = float(double(start[k]) + (random - 0.5) * (2.0 * amount));
            }
        }
    };

    // Workers 0: every run on the calling thread.
    template <typename Runs>
    void RunsPerSecond(benchmark::State& state)
    {
        const uint workers = uint(state.range(0));
        if (workers && ThreadPool::Create(workers) != ERROR_CODE_NONE)
        {
            state.SkipWithError("ThreadPool::Create failed");
            return;
        }
        {
            Runs runs;
            for (auto _ : state)
            {
                ThreadPool::ParallelFor(RUNS_PER_ITERATION, 1, ThreadPool::ParallelForJob<&Runs::item>, &runs);
                benchmark::ClobberMemory();
            }
        }
        // The workers' script contexts end with them.
        if (workers)
            ThreadPool::Destroy();
        state.SetItemsProcessed(int64(state.iterations()) * RUNS_PER_ITERATION);
    }

    void Script(benchmark::State& state)
    {
        RunsPerSecond<ScriptRuns>(state);
    }

    void Native(benchmark::State& state)
    {
        RunsPerSecond<NativeRuns>(state);
    }

    // The calling thread's context with one clone's values and the parameters bound; null (the
    // benchmark skipped) when there is none.
    duk_context* BoundContext(benchmark::State& state, ScriptRuns& runs)
    {
        duk_context* context = nullptr;
        if (Scripting::Internal::GetThreadContext(context) != ERROR_CODE_NONE)
        {
            state.SkipWithError("no script context");
            return nullptr;
        }
        FillCloneValues(runs.values[0], 7);
        Scripting::Internal::BindValues(context, runs.values[0]);
        Scripting::Internal::BindValues(context, runs.script.m_parameterValues);
        return context;
    }

    // One binding pass of a run: the clone's values, then the script's parameters.
    void Binding(benchmark::State& state)
    {
        ScriptRuns runs;
        duk_context* context = BoundContext(state, runs);
        if (!context)
            return;
        for (auto _ : state)
        {
            Scripting::Internal::BindValues(context, runs.values[0]);
            Scripting::Internal::BindValues(context, runs.script.m_parameterValues);
        }
        state.SetItemsProcessed(int64(state.iterations()));
    }

    // The evaluation of the script text alone.
    void Evaluation(benchmark::State& state)
    {
        ScriptRuns runs;
        duk_context* context = BoundContext(state, runs);
        if (!context)
            return;
        for (auto _ : state)
        {
            duk_peval_string(context, runs.script.m_executableSource);
            duk_pop(context);
        }
        state.SetItemsProcessed(int64(state.iterations()));
    }
}

BENCHMARK(Script)->Name("AffectorScript/Runs")->ArgName("workers")->Arg(0)->Arg(WORKER_COUNT)->UseRealTime();
BENCHMARK(Native)->Name("AffectorCpp/Runs")->ArgName("workers")->Arg(0)->Arg(WORKER_COUNT)->UseRealTime();
BENCHMARK(Binding)->Name("AffectorScript/BindingOnly");
BENCHMARK(Evaluation)->Name("AffectorScript/EvaluationOnly");
