// The particle system's update of one group (compaction, advection along the velocity-age curve,
// back-to-front sort from the camera) against the same update in plain C++ on 1 and 8 threads,
// at 1e4, 1e5 and 1e6 particles spread over 8 emitters; and the GPU radix sort against std::sort
// of the same keys. Lives are long enough that every particle survives, so each iteration does
// the same work. On llvmpipe the GPU kernels run on the same cores as the CPU loops. Times are
// wall-clock times up to the GPU's completion (glFinish).
#include "Application.h"
#include "Particles/ParticleBuffers.h"
#include "Particles/ParticleRenderers.h"
#include "Particles/Particles.h"
#include "Rendering/GpuAlgorithms.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/geometric.hpp>
#include <glm/packing.hpp>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
    constexpr uint EMITTERS = 8;
    constexpr float ELAPSED_TIME = 1.0f / 60.0f;
    constexpr const char* TITLE = "ParticleSystemBenchmarks";
    const glm::vec3 EYE(0.0f, 2.0f, 10.0f);
    // Control values of a cubic over age divided by life: the speed scale runs from 1 at birth to
    // -1 at the end of life. With lives of 1e9 the timed updates stay at the very start, where the
    // scale is about 1.
    const glm::vec4 CURVE(1.0f, 1.0f, -1.0f, -1.0f);

    // A renderer that draws nothing: it only makes the group take part in the update.
    class IdleRenderer : public Particles::ParticleRendererBase
    {
    public:
        IdleRenderer(const ObjectRef<Emitter>& emitterRef, Particles::ParticleSystem* system)
            : ParticleRendererBase(&TypeRecordOf<Particles::ParticleRendererBase>(), emitterRef, system)
        {
        }
        ErrorCode render(Scene&) override { return ERROR_CODE_NONE; }
    };

    // The glFinish comes last, so a timed iteration ends only when the GPU has completed the
    // frame's work, not when the calls have been queued.
    void EndFrame()
    {
        EndBenchmarkFrame(*Application::GetInstance());
        glFinish();
    }

    // At t = 0 the result is c.x and at t = 1 it is c.w. With CURVE and t = 0.5 the terms are
    // 0.125 + 0.375 - 0.375 - 0.125 = 0.
    float Bernstein(const glm::vec4& c, float t)
    {
        const float s = 1.0f - t;
        return s * s * s * c.x + 3.0f * s * s * t * c.y + 3.0f * s * t * t * c.z + t * t * t * c.w;
    }

    // The group's particles: positions in a box, velocities, long lives, emitters round-robin,
    // the alive list shuffled.
    struct Group
    {
        std::vector<glm::vec4> positions;
        // The w of 0 keeps a position's w unchanged when CpuUpdate adds a scaled velocity.
        std::vector<glm::vec4> velocities;
        std::vector<float> ages;
        std::vector<float> lives;
        std::vector<uint> emitters;
        // Holds indices into the arrays above, each particle once. CpuUpdate relies on that:
        // threads working on different slices never write the same particle.
        std::vector<uint> alive;

        explicit Group(uint count)
            : positions(count), velocities(count), ages(count, 0.0f), lives(count, 1e9f), emitters(count), alive(count)
        {
            // Seeding with the count gives GpuUpdate and CpuUpdate the same particles at the same
            // size.
            std::mt19937 generator(count);
            std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
            for (uint i = 0; i < count; ++i)
            {
                positions[i] = glm::vec4(unit(generator), unit(generator), unit(generator), 1.0f) * 5.0f;
                velocities[i] = glm::vec4(unit(generator), unit(generator), unit(generator), 0.0f);
                emitters[i] = i % EMITTERS;
            }
            std::iota(alive.begin(), alive.end(), 0u);
            // CpuUpdate's compaction keeps the relative order within an emitter, so the shuffled
            // memory access lasts beyond the first iteration.
            std::shuffle(alive.begin(), alive.end(), generator);
        }
    };

    // Writes from offset 0 without binding the buffer. The buffer must already have room for all
    // the values, since glNamedBufferSubData never grows the storage.
    template <typename T>
    void Upload(Rendering::BufferBase& buffer, const std::vector<T>& values)
    {
        glNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(values.size() * sizeof(T)), values.data());
    }

    // Fills the group's buffers directly instead of emitting particles, runs one untimed update to
    // check that nothing died, then times update and GPU completion together.
    void GpuUpdate(benchmark::State& state, uint count)
    {
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        auto scene = std::make_unique<Scene>();
        Particles::ParticleSystem system;
        const ObjectRef<Emitter> group = scene->createObject<Emitter>();
        Particles::ParticleBuffers* buffers = group.isValid() ? group.resolve()->getParticleBuffers() : nullptr;
        // The tests run left to right and stop at the first failure, so create is not reached with
        // a null pointer.
        if (!buffers || buffers->create(count) != ERROR_CODE_NONE || !system.addComponent<IdleRenderer>(group))
        {
            state.SkipWithError("the group could not be made");
            return;
        }
        for (uint i = 0; i < EMITTERS; ++i)
            buffers->acquireEmitterIndex();
        // Cleared after the indices are acquired and before the first update, so that update
        // starts with no flag set.
        buffers->m_emitterResetFlags = 0;
        const Group particles(count);
        Upload(buffers->m_positionBuffer, particles.positions);
        Upload(buffers->m_initialVelocityBuffer, particles.velocities);
        // Every particle gets the same curve as two packed pairs of half floats, the first of each
        // pair in the low 16 bits: (1, 1) becomes 0x3C003C00 and (-1, -1) becomes 0xBC00BC00. Both
        // values are exact in half precision, so the curve matches the one the CPU evaluates.
        Upload(buffers->m_velocityAgeCoefficientsBuffer,
               std::vector<glm::uvec2>(count, glm::uvec2(glm::packHalf2x16(glm::vec2(CURVE.x, CURVE.y)),
                                                         glm::packHalf2x16(glm::vec2(CURVE.z, CURVE.w)))));
        Upload(buffers->m_ageBuffer, particles.ages);
        Upload(buffers->m_lifeBuffer, particles.lives);
        Upload(buffers->m_emitterBuffer, particles.emitters);
        Upload(buffers->m_aliveListBuffer, particles.alive);
        // The two counts must agree with the uploaded list: all particles alive, none dead.
        Upload(buffers->m_aliveListCountBuffer, std::vector<uint>{count});
        Upload(buffers->m_deadListCountBuffer, std::vector<uint>{0u});
        // The camera is static state shared beyond this function. CpuUpdate measures its depths
        // from the same EYE.
        Rendering::RenderInterface::s_camera.m_eye = EYE;
        // Also builds every kernel before the timing starts.
        if (system.update(*scene, ELAPSED_TIME) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the update failed");
            return;
        }
        EndFrame();
        uint survivors = 0;
        // Reading the count back waits for the GPU, so it is done once here and stays out of the
        // timed loop.
        glGetNamedBufferSubData(buffers->m_aliveListCountBuffer.getBuffer(), 0, sizeof(uint), &survivors);
        if (survivors != count)
        {
            state.SkipWithError("particles died that should have lived");
            return;
        }
        for (auto _ : state)
        {
            system.update(*scene, ELAPSED_TIME);
            EndFrame();
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
        // The system goes before the scene that holds its emitter. The early returns keep this
        // order too, because locals are destroyed in reverse order of declaration.
        system.clear();
        scene.reset();
    }

    // The same update on the CPU, the alive list cut into one slice per thread: age, kill and
    // advect each slice into per-thread lists with per-emitter counts, place the survivors in
    // their emitters' segments, then sort the list by depth, farthest first (slices sorted in
    // parallel and merged).
    void CpuUpdate(benchmark::State& state, uint count, uint threadCount)
    {
        Group group(count);
        // One list and one row of counts per thread, so the first pass needs no locks.
        std::vector<std::vector<uint>> survivors(threadCount);
        std::vector<std::vector<uint>> counts(threadCount, std::vector<uint>(EMITTERS));
        std::vector<uint> dead(count);
        // Indexed by particle, not by place in the list, so the keys stay valid while the lists
        // are reordered.
        std::vector<float> keys(count);
        std::vector<uint> sorted(count);
        // Runs job(t) for every t below threadCount, with t = 0 on the calling thread, so the
        // one-thread contender starts no threads. The joins make each call a barrier: the next
        // phase sees all the results of the one before.
        const auto parallel = [threadCount](const auto& job) {
            std::vector<std::thread> threads;
            for (uint t = 1; t < threadCount; ++t)
                threads.emplace_back(job, t);
            job(0u);
            for (std::thread& thread : threads)
                thread.join();
        };
        for (auto _ : state)
        {
            const uint aliveCount = uint(group.alive.size());
            parallel([&](uint t) {
                // Neighbouring slices share a bound, so they cover the list without gaps even when
                // the division leaves a remainder. With 10000 particles and 8 threads, slice 1 is
                // 1250 to 2499. The product is taken in 64 bits so that it cannot overflow.
                const uint first = uint(uint64(aliveCount) * t / threadCount);
                const uint last = uint(uint64(aliveCount) * (t + 1) / threadCount);
                std::vector<uint>& next = survivors[t];
                // Clearing keeps the capacity, so later iterations seldom have to allocate.
                next.clear();
                std::fill(counts[t].begin(), counts[t].end(), 0u);
                for (uint k = first; k < last; ++k)
                {
                    const uint particle = group.alive[k];
                    const float age = group.ages[particle] + ELAPSED_TIME;
                    group.ages[particle] = age;
                    // A particle that reaches its life is left out of the survivors and the
                    // counts. Its old key stays behind but is not read, as the sort sees survivors
                    // only.
                    if (age >= group.lives[particle])
                        continue;
                    next.push_back(particle);
                    ++counts[t][group.emitters[particle]];
                    const float scale = Bernstein(CURVE, std::clamp(age / group.lives[particle], 0.0f, 1.0f));
                    group.positions[particle] += group.velocities[particle] * (scale * ELAPSED_TIME);
                    const glm::vec3 offset = glm::vec3(group.positions[particle]) - EYE;
                    // The squared distance orders particles as the distance does and saves the
                    // square root.
                    keys[particle] = glm::dot(offset, offset);
                }
            });
            // Segments per emitter, each thread's survivors after those of the threads before.
            std::vector<uint> starts(threadCount * EMITTERS);
            // A running sum with emitters outside and threads inside. If threads 0 and 1 of two
            // have 3 and 2 survivors for emitter 0, they start at 0 and 3, and emitter 1 starts at
            // 5.
            uint total = 0;
            for (uint e = 0; e < EMITTERS; ++e)
                for (uint t = 0; t < threadCount; ++t)
                {
                    starts[t * EMITTERS + e] = total;
                    total += counts[t][e];
                }
            parallel([&](uint t) {
                // The starts serve as write cursors. Each thread fills ranges no other thread
                // touches, and overwriting the alive list is fine because the survivors were
                // copied out in the first pass.
                uint* place = &starts[t * EMITTERS];
                for (const uint particle : survivors[t])
                    group.alive[place[group.emitters[particle]]++] = particle;
            });
            group.alive.resize(total);
            // The sort works on a copy, so the alive list stays grouped by emitter for the next
            // iteration. Only the first total entries of sorted are current.
            std::copy(group.alive.begin(), group.alive.end(), sorted.begin());
            const auto farther = [&keys](uint a, uint b) { return keys[a] > keys[b]; };
            parallel([&](uint t) {
                // These bounds must match those of the merges below, which expect each slice to be
                // sorted.
                std::sort(sorted.begin() + uint64(total) * t / threadCount,
                          sorted.begin() + uint64(total) * (t + 1) / threadCount, farther);
            });
            // Sorted runs double in width until one is left: 8 slices take 4 merges, then 2, then
            // 1, all on the calling thread. The min bounds the last run when the thread count is
            // not a power of two, and one thread merges nothing.
            for (uint width = 1; width < threadCount; width *= 2)
                for (uint t = 0; t + width < threadCount; t += 2 * width)
                    std::inplace_merge(sorted.begin() + uint64(total) * t / threadCount,
                                       sorted.begin() + uint64(total) * (t + width) / threadCount,
                                       sorted.begin() + uint64(total) * std::min(t + 2 * width, threadCount) /
                                                            threadCount,
                                       farther);
            // Nothing else reads the sorted list, so this keeps the compiler from dropping the
            // work.
            benchmark::DoNotOptimize(sorted.data());
            benchmark::DoNotOptimize(dead.data());
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    // The sort alone: the radix sort of the alive list by its keys on the GPU.
    void GpuSortRadix(benchmark::State& state, uint count)
    {
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        // The same seed as in CpuStdSort, so both sort the same keys.
        std::mt19937 generator(count);
        std::vector<uint> keys(count);
        for (uint& key : keys)
            key = generator();
        std::vector<uint> values(count);
        std::iota(values.begin(), values.end(), 0u);
        Rendering::StorageBuffer<uint> keyBuffer;
        Rendering::StorageBuffer<uint> valueBuffer;
        Rendering::StorageBuffer<uint> sortedBuffer;
        Rendering::StorageBuffer<uint> countBuffer;
        if (keyBuffer.create(count) != ERROR_CODE_NONE || valueBuffer.create(count) != ERROR_CODE_NONE ||
            sortedBuffer.create(count) != ERROR_CODE_NONE || countBuffer.create(1) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the buffers could not be created");
            return;
        }
        Upload(valueBuffer, values);
        // The sort is handed its element count in a buffer, not as a plain number.
        Upload(countBuffer, std::vector<uint>{count});
        for (auto _ : state)
        {
            // Each iteration begins from the same unsorted keys. The glFinish completes the upload
            // while the clock is stopped, so its cost does not leak into the sort's time.
            state.PauseTiming();
            Upload(keyBuffer, keys);
            glFinish();
            state.ResumeTiming();
            Rendering::RenderInterface::SortRadix(keyBuffer, &sortedBuffer, &valueBuffer, &countBuffer);
            EndFrame();
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
        for (Rendering::StorageBuffer<uint>* buffer : {&keyBuffer, &valueBuffer, &sortedBuffer, &countBuffer})
            buffer->destroy();
    }

    // std::sort of the same keys with their values.
    void CpuStdSort(benchmark::State& state, uint count)
    {
        std::mt19937 generator(count);
        std::vector<uint> keys(count);
        for (uint& key : keys)
            key = generator();
        std::vector<uint> order(count);
        for (auto _ : state)
        {
            // Resetting the order inside the loop keeps std::sort from meeting its own sorted
            // result. This small fill is part of the measured time.
            std::iota(order.begin(), order.end(), 0u);
            // Only the indices move, ascending by key; the keys stay as they are for the next
            // iteration.
            std::sort(order.begin(), order.end(), [&keys](uint a, uint b) { return keys[a] < keys[b]; });
            benchmark::DoNotOptimize(order.data());
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    // Registered by hand so that the contenders of one size sit together.
    const bool s_registered = []
    {
        for (const uint count : {10000u, 100000u, 1000000u})
        {
            const std::string size = "/" + std::to_string(count);
            // The count is passed on to the function after the state. Real time is needed because
            // the calling thread's CPU time would miss work done by the GPU or by other threads.
            benchmark::RegisterBenchmark(("Update/GpuUpdate" + size).c_str(), GpuUpdate, count)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            // The thread count is part of the name, as in Update/CpuUpdate8Threads/10000.
            for (const uint threads : {1u, 8u})
                benchmark::RegisterBenchmark(("Update/CpuUpdate" + std::to_string(threads) + "Threads" + size).c_str(),
                                             CpuUpdate, count, threads)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
        }
        for (const uint count : {10000u, 100000u, 1000000u})
        {
            const std::string size = "/" + std::to_string(count);
            benchmark::RegisterBenchmark(("Sort/GpuSortRadix" + size).c_str(), GpuSortRadix, count)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("Sort/CpuStdSort" + size).c_str(), CpuStdSort, count)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        // The value only gives the constant an initializer; the registration happens as a side
        // effect during static initialization, before main runs.
        return true;
    }();
} // namespace
