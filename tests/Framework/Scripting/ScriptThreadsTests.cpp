// One script run by the thread pool's workers at once, each in its own context, the way the
// cloning code affector runs it: per-run values, per-thread globals, and reloads in between.
#include "ScriptingTestSupport.h"

#include "Rendering/ShaderFiles.h"
#include "ThreadPool.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace Scripting;
using TestSupport::MainThreadScripts;
using TestSupport::Matrix;
using TestSupport::Number;
using TestSupport::ScopedScript;
using TestSupport::ScriptMediaRoot;
using TestSupport::Vector;
using TestSupport::WriteText;

namespace
{
    // The calling thread takes runs as well, so up to nine contexts can run the script at once.
    constexpr uint WORKER_COUNT = 8;
    constexpr uint RUN_COUNT = 8000;

    // The code affector's default script, then a matrix applied to the moved translation and a
    // matrix of the run's own; the last lines count the runs of the thread and read how often
    // the thread's context evaluated the global script.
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
                                        "T = T.add(V);\n"
                                        "T = M.multiply(T);\n"
                                        "M = $M([[ID, 1, 2], [3, 4, 5], [6, 7, 8]]);\n"
                                        "runsHere = (typeof runsHere === 'number' ? runsHere : 0) + 1;\n"
                                        "RUN = runsHere;\n"
                                        "CORE = coreEvaluations;\n";

    // The generator of the script, on 32-bit words as the script's integer operations see them.
    struct Mulberry32
    {
        // Starts as the seed and wraps modulo 2^32. The script adds to a double instead, which
        // stays exact over three draws, and its bit operations use the same low 32 bits.
        uint state;
        double next()
        {
            // The state is advanced before it is mixed, as in the script. Unsigned arithmetic
            // matters here: the products must wrap, which is what Math.imul yields bit for bit.
            uint t = state += 0x6D2B79F5u;
            t = (t ^ (t >> 15)) * (t | 1u);
            t ^= t + (t ^ (t >> 7)) * (t | 61u);
            // The word is already unsigned, so the script's final >>> 0 has no counterpart.
            // Dividing by 2^32 gives a value from 0 up to but not including 1.
            return double(t ^ (t >> 14)) / 4294967296.0;
        }
    };

    // Column-major data of the matrix handed to run i.
    Value InputMatrix(uint i)
    {
        // Steps of a quarter from 1.0 to 2.5 are exact in a float. Run 9 has 9 % 7 = 2 and so gets
        // 1.5.
        const float s = 1.0f + float(i % 7) * 0.25f;
        return Matrix({s, 0.5f, 0.0f, -0.5f, s, 0.0f, 0.0f, float(i % 3), 2.0f});
    }

    Value InputTranslation(uint i)
    {
        return Vector(float(i), float(i % 13) * 0.5f, -1.0f);
    }

    // What one run leaves for the checks on the main thread.
    struct RunRecord
    {
        // Stays at ~0u if the run never took place, so a skipped index fails the check of the
        // codes.
        ErrorCode code = ~0u;
        SDL_threadID thread = 0;
        Value values;
    };

    // The job shared by all threads. Run i touches only its own record and the vector keeps its
    // size, so the records need no lock; the script is the one object used by all of them.
    struct PoolRuns
    {
        Script* script;
        std::vector<RunRecord> runs = std::vector<RunRecord>(RUN_COUNT);

        void item(uint i)
        {
            RunRecord& run = runs[i];
            run.thread = SDL_ThreadID();
            run.values.createValueForKey("ID") = Number(float(i));
            run.values.createValueForKey("M") = InputMatrix(i);
            run.values.createValueForKey("T") = InputTranslation(i);
            // Both results start as numbers because a member of undefined type is bound but not
            // read back after the run.
            run.values.createValueForKey("RUN") = Number(0.0f);
            run.values.createValueForKey("CORE") = Number(0.0f);
            run.code = script->execute(run.values);
        }
    };

    class ScriptThreadsTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The temporary stream is closed at the end of the statement, so the line is in the
            // file before any worker exists. A context that evaluated the file earlier would fail
            // at the script's last line. The counter becomes 1 on the first evaluation and 2 if
            // the same context evaluates the file again.
            std::ofstream(m_media.scripts() / "ScriptCore.js", std::ios::app)
                << "\nvar coreEvaluations = (typeof coreEvaluations === 'number' ? coreEvaluations : 0) + 1;\n";
            ASSERT_EQ(ThreadPool::Create(WORKER_COUNT), ERROR_CODE_NONE);
            ASSERT_EQ(ThreadPool::s_workerCount, WORKER_COUNT);
        }
        // The workers' contexts end with their threads.
        void TearDown() override { ThreadPool::Destroy(); }

        // Declared before the scripts, so the media folder exists when they start and outlives
        // them. TearDown runs before either is destroyed, so the workers are gone by then.
        ScriptMediaRoot m_media;
        MainThreadScripts m_scripts;
    };

    float At(Value& values, const char* name, uint element = 0)
    {
        return values[Value::Key(name)].m_data[element];
    }
}

TEST_F(ScriptThreadsTest, EightWorkersRunOneScriptWithTheirOwnValuesAndGlobals)
{
    ScopedScript script(AFFECTOR_SCRIPT);
    // A parameter is set once before the threads start and is the same for every run; only the
    // values in the records differ.
    script.m_parameterValues.createValueForKey("CNT") = Number(float(RUN_COUNT));
    PoolRuns pool{&script};
    ThreadPool::ParallelFor(RUN_COUNT, 1, ThreadPool::ParallelForJob<&PoolRuns::item>, &pool);

    // Collects the thread's own run counter. It survives from run to run because the script keeps
    // it in a global that is not one of the values passed in.
    std::map<SDL_threadID, std::vector<float>> runsPerThread;
    for (uint i = 0; i < RUN_COUNT; ++i)
    {
        RunRecord& run = pool.runs[i];
        ASSERT_EQ(run.code, ERROR_CODE_NONE) << "run " << i;

        // Same seed as the script: 4 * 8000 + i, so run 5 starts from 32005 and no two runs share
        // a seed.
        Mulberry32 random{4 * RUN_COUNT + i};
        const Value inputT = InputTranslation(i);
        const Value inputM = InputMatrix(i);
        // The script calculates in doubles, so the expected values do too and are narrowed only
        // for the comparison. The three draws must be taken in element order; a draw of 0.75 moves
        // its element by 0.5.
        double moved[3];
        for (uint k = 0; k < 3; ++k)
            moved[k] = double(inputT.m_data[k]) + (random.next() - 0.5) * 2.0;
        for (uint row = 0; row < 3; ++row)
        {
            // Row 0 takes elements 0, 3 and 6 of the column-major data. In run 1 that is 1.25,
            // -0.5 and 0, giving 1.25 * moved[0] - 0.5 * moved[1].
            const double expected = double(inputM.m_data[row]) * moved[0] + double(inputM.m_data[3 + row]) * moved[1] +
                                    double(inputM.m_data[6 + row]) * moved[2];
            EXPECT_FLOAT_EQ(At(run.values, "T", row), float(expected)) << "run " << i << ", row " << row;
        }
        // The script replaces its matrix after the multiplication. Its rows come back one after
        // another, so element 0 is the run's index, which shows a matrix mixed up between threads.
        const Value& matrix = run.values[Value::Key("M")];
        EXPECT_EQ(std::vector<float>(matrix.m_data, matrix.m_data + 9),
                  (std::vector<float>{float(i), 1, 2, 3, 4, 5, 6, 7, 8}))
            << "run " << i;
        EXPECT_EQ(At(run.values, "ID"), float(i));
        EXPECT_EQ(At(run.values, "CORE"), 1.0f) << "run " << i << ": the global script ran once on its thread";
        runsPerThread[run.thread].push_back(At(run.values, "RUN"));
    }

    // Runs of one thread count 1, 2, 3 ... in their own context, whatever the other threads did.
    // The main thread takes runs too, in its own context like every worker.
    EXPECT_GT(runsPerThread.size(), 1u);
    // How many runs a thread gets depends on scheduling, so only the sequence within each thread
    // is checked.
    for (auto& [thread, counts] : runsPerThread)
    {
        // A thread's runs were collected by index, which need not be the order it ran them in.
        // Once sorted, a gap means another thread used the counter, and a repeated value such as
        // 1, 2, 2 means the context was replaced or the count was lost.
        std::sort(counts.begin(), counts.end());
        for (size_t k = 0; k < counts.size(); ++k)
            ASSERT_EQ(counts[k], float(k + 1)) << "thread " << thread;
    }
}

namespace
{
    // Every 50th run rewrites the script file with the other version and flags the script, so
    // reloads happen while other workers are in the middle of runs.
    struct ReloadingRuns
    {
        Script* script = nullptr;
        std::filesystem::path file;
        // Held over both the write and the flag, so two rewriting runs cannot interleave. Runs
        // that only execute do not take it and depend on the file being replaced as a whole.
        std::mutex fileMutex;
        // Separate elements of these vectors may be written from different threads without a lock,
        // as each run writes its own index.
        std::vector<ErrorCode> codes = std::vector<ErrorCode>(RUN_COUNT, ~0u);
        std::vector<float> results = std::vector<float>(RUN_COUNT, 0.0f);

        // With 10 as the parameter the versions give 11 and 12, so the result tells which text
        // ran. The comment line also makes them differ in length.
        static std::string Version(uint version)
        {
            return version == 0 ? "global K;\nR = K + 1;\n" : "global K;\n// the second version\nR = K + 2;\n";
        }

        void item(uint i)
        {
            // Runs 49, 99 and so on up to 7999 rewrite the file, 160 times in all.
            if (i % 50 == 49)
            {
                std::lock_guard<std::mutex> lock(fileMutex);
                // Run 49 writes version 1, which differs from the initial file, run 99 writes
                // version 0, and so on in turn.
                const std::string text = Version((i / 50) % 2 == 0 ? 1 : 0);
                EXPECT_TRUE(Rendering::Internal::WriteFileAtomically(file.c_str(), text.data(), text.size()));
                // The flag is a plain byte that several threads reach, hence the atomic access. It
                // is set after the file is in place; a worker that saw it earlier could reload the
                // previous text.
                std::atomic_ref<uint8>(script->m_reloadFlag).store(1);
            }
            Value values;
            values.createValueForKey("R") = Number(0.0f);
            codes[i] = script->execute(values);
            results[i] = values[Value::Key("R")].m_data[0];
        }
    };
}

TEST_F(ScriptThreadsTest, ReloadsWhileEightWorkersRunTheScriptSwapWholeTexts)
{
    ReloadingRuns pool;
    pool.file = m_media.scripts() / "Racing.js";
    WriteText(pool.file, ReloadingRuns::Version(0));
    ScopedScript script;
    ASSERT_EQ(script.createFromFile("Racing.js"), ERROR_CODE_NONE);
    // Set before the pool starts, since the workers use the parameters without taking the test's
    // mutex.
    script.m_parameterValues.createValueForKey("K") = Number(10.0f);
    pool.script = &script;
    ThreadPool::ParallelFor(RUN_COUNT, 1, ThreadPool::ParallelForJob<&ReloadingRuns::item>, &pool);

    uint first = 0;
    uint second = 0;
    for (uint i = 0; i < RUN_COUNT; ++i)
    {
        ASSERT_EQ(pool.codes[i], ERROR_CODE_NONE) << "run " << i;
        // A mixed text or a lost parameter would give another number or an error code.
        ASSERT_TRUE(pool.results[i] == 11.0f || pool.results[i] == 12.0f) << "run " << i << ": " << pool.results[i];
        (pool.results[i] == 11.0f ? first : second) += 1;
    }
    // Both texts must have run, otherwise the test would pass without a single reload.
    EXPECT_GT(first, 0u);
    EXPECT_GT(second, 0u) << "the reloaded text ran";
    EXPECT_EQ(script.m_parameterValues[Value::Key("K")].m_data[0], 10.0f);
    // Both versions declare the same global, so the list must still hold one name after repeated
    // reloads, neither emptied nor grown.
    EXPECT_EQ(std::vector<std::string>(script.m_parameterNames, script.m_parameterNames + script.m_parameterCount),
              std::vector<std::string>{"K"});
}
