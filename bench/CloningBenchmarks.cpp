// The cloning update per frame for one cloner with one instance and one light, at 1,000 and
// 27,000 clones, on 1, 2 and 8 threads (a pool of n workers runs a loop on n threads, the caller
// included; 1 thread is no pool). Beside it, a flat C++ loop writing the same matrices and clone
// records into plain arrays; and the first frame, which creates every clone object, beside the
// steady frames that only rewrite them. The chain is one affector of the benchmark's own that
// writes a row of n matrices over the thread pool, as the layout affectors do.
#include "Cloning/CloningSystem.h"
#include "Scene.h"
#include "System/GatherClones.h"
#include "ThreadPool.h"

#include <benchmark/benchmark.h>

#include <glm/gtc/matrix_transform.hpp>

#include <vector>

namespace
{
    constexpr TypeRecord ROW_AFFECTOR_RECORD{"RowAffector", HashString("RowAffector"), 0};

    glm::mat4 RowMatrix(const glm::mat4& base, uint index)
    {
        return glm::translate(base, glm::vec3(float(index % 30), 0.0f, float(index / 30)));
    }

    // out[i * n + k] = in[i] moved to row place k.
    class RowAffector : public Cloning::ClonerComponentBase
    {
    public:
        RowAffector(const ObjectRef<Transform>& entity, Cloning::CloningSystem* system)
            : ClonerComponentBase(&ROW_AFFECTOR_RECORD, entity, system)
        {
        }

        struct Item
        {
            const glm::mat4* m_in;
            glm::mat4* m_out;
            uint m_count;

            void item(uint index) const { m_out[index] = RowMatrix(m_in[index / m_count], index % m_count); }
        };

        ErrorCode clone(Scene&, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out) override
        {
            out.resize(in.size() * m_count);
            Item item{in.data(), out.data(), m_count};
            ThreadPool::ParallelFor(uint(out.size()), 64, &ThreadPool::ParallelForJob<&Item::item>, &item);
            return ERROR_CODE_NONE;
        }

        uint m_count = 1;
    };

    struct ClonedScene
    {
        explicit ClonedScene(uint count)
        {
            m_cloner = m_scene.createObject<Transform>();
            m_cloner.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f));
            Instance instance;
            instance.m_transform = m_cloner;
            m_scene.createObject<Instance>(&instance);
            m_scene.createObject<Light>().resolve()->m_transform = m_cloner;
            m_system.addComponent<RowAffector>(m_cloner)->m_count = count;
        }
        ~ClonedScene() { m_system.clear(); }

        Scene m_scene;
        Cloning::CloningSystem m_system;
        ObjectRef<Transform> m_cloner;
    };

    bool StartPool(benchmark::State& state, uint threads)
    {
        if (threads > 1 && ThreadPool::Create(threads) != ERROR_CODE_NONE)
        {
            state.SkipWithError("ThreadPool::Create failed");
            return false;
        }
        return true;
    }

    void BM_CloningSteadyFrame(benchmark::State& state)
    {
        const uint count = uint(state.range(0));
        const uint threads = uint(state.range(1));
        if (!StartPool(state, threads))
            return;
        {
            ClonedScene scene(count);
            if (scene.m_system.update(scene.m_scene, 0.0f) != ERROR_CODE_NONE ||
                scene.m_scene.m_instances.m_count != count + 1)
                state.SkipWithError("the first frame did not make every clone");
            for (auto _ : state)
            {
                scene.m_system.update(scene.m_scene, 0.0f);
                benchmark::ClobberMemory();
            }
        }
        ThreadPool::Destroy();
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    void BM_CloningFirstFrame(benchmark::State& state)
    {
        const uint count = uint(state.range(0));
        const uint threads = uint(state.range(1));
        if (!StartPool(state, threads))
            return;
        {
            ClonedScene scene(count);
            for (auto _ : state)
            {
                scene.m_system.update(scene.m_scene, 0.0f);
                benchmark::ClobberMemory();
                state.PauseTiming();
                scene.m_system.releaseClones();
                state.ResumeTiming();
            }
        }
        ThreadPool::Destroy();
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    // The same matrices and copied records, written by one loop into arrays made beforehand.
    void BM_FlatLoop(benchmark::State& state)
    {
        const uint count = uint(state.range(0));
        Scene scene;
        const ObjectRef<Transform> cloner = scene.createObject<Transform>();
        cloner.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f));
        Instance instanceSource;
        instanceSource.m_transform = cloner;
        instanceSource.m_flags |= System::OBJECT_FLAG_CLONED;
        Light lightSource;
        lightSource.m_transform = cloner;
        lightSource.m_flags |= System::OBJECT_FLAG_CLONED;
        std::vector<Transform> transforms(count);
        std::vector<ObjectRef<Transform>> handles(count);
        std::vector<Instance> instances(count);
        std::vector<Light> lights(count);
        for (auto _ : state)
        {
            const glm::mat4 world = cloner.resolve()->m_worldMatrix;
            for (uint k = 0; k < count; ++k)
            {
                transforms[k].m_worldMatrix = RowMatrix(world, k);
                const uint instanceId = instances[k].m_id;
                instances[k] = instanceSource;
                instances[k].m_id = instanceId;
                instances[k].m_flags &= ~System::OBJECT_FLAG_CLONED;
                instances[k].m_transform = handles[k];
                const uint lightId = lights[k].m_id;
                lights[k] = lightSource;
                lights[k].m_id = lightId;
                lights[k].m_flags &= ~System::OBJECT_FLAG_CLONED;
                lights[k].m_transform = handles[k];
            }
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    void Sizes(benchmark::internal::Benchmark* benchmark, bool withThreads)
    {
        benchmark->ArgNames({"clones", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
        for (const int64 count : {1000, 27000})
            for (const int64 threads : {1, 2, 8})
                if (withThreads || threads == 1)
                    benchmark->Args({count, threads});
    }
}

BENCHMARK(BM_FlatLoop)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, false); });
BENCHMARK(BM_CloningSteadyFrame)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, true); });
BENCHMARK(BM_CloningFirstFrame)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, true); });
