// The cloning update per frame for one cloner with one instance and one light: 1,000 and 27,000
// grid clones (a clone affector, 10³ and 30³ cells) and 1,000 clones spread along a spline (a
// spline affector over a five-point curve), on 1, 2 and 8 threads (a pool of n workers runs a
// loop on n threads, the caller included; 1 thread is no pool). Beside it, a flat C++ loop writing
// the same matrices and clone records into plain arrays; and the first frame, which creates every
// clone object, beside the steady frames that only rewrite them.
#include "Cloning/CloneAffectors.h"
#include "Cloning/CloningSystem.h"
#include "Scene.h"
#include "Splines/SplineSystem.h"
#include "System/GatherClones.h"
#include "ThreadPool.h"

#include <benchmark/benchmark.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <vector>

namespace
{
    // The benchmark argument "chain": 0 a grid, 1 a spread along a spline.
    enum Chain : int64
    {
        CHAIN_GRID = 0,
        CHAIN_SPLINE = 1,
    };

    // The grid's full extent, centred on the cloner, so cells run from -15 to 15 on each axis.
    // SPLINE_EXTENTS serves both as the spread of the clones and as the curve's length.
    constexpr glm::vec3 GRID_SIZE{30.0f, 30.0f, 30.0f};
    constexpr float SPLINE_EXTENTS = 40.0f;

    // Cells along one edge of the cubic grid, for counts that are whole cubes: 1,000 gives 10 and
    // 27,000 gives 30. Rounding matters because a cube root that comes out a hair below 30 would
    // truncate to 29.
    uint GridSide(uint count)
    {
        return uint(std::lround(std::cbrt(double(count))));
    }

    // Five points along a gentle S, with tangents towards the next point.
    void BuildCurve(Curve& curve)
    {
        const glm::vec3 points[5] = {{0, 0, 0}, {10, 2, 4}, {20, 0, 0}, {30, -2, -4}, {40, 0, 0}};
        glm::vec3 tangents[5];
        // Central differences, one-sided at the two ends: point 1 gets points[2] - points[0] =
        // (20, 0, 0), point 4 gets points[4] - points[3] = (10, 2, 4).
        for (uint i = 0; i < 5; ++i)
            tangents[i] = points[std::min(i + 1, 4u)] - points[i > 0 ? i - 1 : 0];
        // Five points make four segments; the array needs its size first, since
        // BuildBezierSegments gets only a raw pointer.
        curve.m_segments.resize(4);
        curve.m_segmentRanges.assign(4, glm::vec2(0.0f));
        Splines::BuildBezierSegments(5, points, tangents, curve.m_segments.data());
        // This is the span in x, not a measured arc length. With it equal to the clones' extents,
        // the last clone lands exactly on the curve's end.
        curve.m_length = SPLINE_EXTENTS;
    }

    // One cloner transform with an instance and a light attached, and the affector the chain asks
    // for. FlatMatrix repeats the values set here, so a change to either side must be made in
    // both.
    struct ClonedScene
    {
        ClonedScene(Chain chain, uint count)
        {
            m_cloner = m_scene.createObject<Transform>();
            // Off the origin, so the comparison with the flat loop also covers the cloner's own
            // matrix.
            m_cloner.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f));
            Instance instance;
            instance.m_transform = m_cloner;
            m_scene.createObject<Instance>(&instance);
            m_scene.createObject<Light>().resolve()->m_transform = m_cloner;
            if (chain == CHAIN_GRID)
            {
                Cloning::CloneAffector& grid = *m_system.addComponent<Cloning::CloneAffector>(m_cloner);
                grid.m_gridCount = glm::uvec3(GridSide(count));
                grid.m_gridSize = GRID_SIZE;
            }
            else
            {
                m_curve = m_scene.createObject<Curve>();
                BuildCurve(*m_curve.resolve());
                Cloning::SplineAffector& spline = *m_system.addComponent<Cloning::SplineAffector>(m_cloner);
                spline.m_spline = m_curve;
                spline.m_cloneToSpline = true;
                spline.m_cloneCount = count;
                spline.m_cloneExtents = SPLINE_EXTENTS;
                // A spread of 40 centred on 20 covers distances 0 to 40, which is the range
                // FlatMatrix assumes.
                spline.m_offset = SPLINE_EXTENTS / 2.0f;
            }
        }
        // The body runs before any member is destroyed, so the system is cleared while the scene
        // still exists.
        ~ClonedScene() { m_system.clear(); }

        Scene m_scene;
        Cloning::CloningSystem m_system;
        ObjectRef<Transform> m_cloner;
        ObjectRef<Curve> m_curve;
    };

    // False means the state already carries the error and the caller must return at once. One
    // thread creates no pool and counts as success.
    bool StartPool(benchmark::State& state, uint threads)
    {
        if (threads > 1 && ThreadPool::Create(threads) != ERROR_CODE_NONE)
        {
            state.SkipWithError("ThreadPool::Create failed");
            return false;
        }
        return true;
    }

    // One clone matrix as the chain writes it, computed directly.
    glm::mat4 FlatMatrix(Chain chain, const glm::mat4& world, const Curve& curve, uint count, uint k)
    {
        if (chain == CHAIN_GRID)
        {
            const uint side = GridSide(count);
            // x varies slowest and z fastest: with a side of 10, k = 123 is cell (1, 2, 3).
            const glm::uvec3 cell(k / (side * side), (k / side) % side, k % side);
            // Dividing by side - 1 puts the outer cells on the faces: for 10 cells, index 0 gives
            // -15 and index 9 gives 15. A side of 1 would divide by zero.
            const glm::vec3 p = glm::vec3(cell) / float(side - 1) * GRID_SIZE - 0.5f * GRID_SIZE;
            return glm::translate(world, p);
        }
        // The spread is centred on the offset, which is half the curve: u runs over the whole curve.
        const float step = SPLINE_EXTENTS / float(count - 1);
        // u is measured in segments: for 1,000 clones the step is 40 / 999, so k = 0 gives 0 and k
        // = 999 gives 4.
        const float u = float(k) * step / curve.m_length * float(curve.m_segments.size());
        glm::dvec3 position, n, t, up;
        Splines::CurveFrame(curve, u, position, n, t, up);
        // Both views look along t, but their x axes are opposite: cross(up, t) left-handed,
        // cross(t, up) right-handed. The test picks the one that points away from n.
        const bool leftHanded = glm::dot(glm::cross(t, up), n) > 0.0;
        const glm::dmat4 view = leftHanded ? glm::lookAtLH(glm::dvec3(0.0), t, up) : glm::lookAtRH(glm::dvec3(0.0), t, up);
        // The view's eye is at the origin, so its inverse is a pure rotation, and the position is
        // applied separately. The work stays in doubles until the final product.
        const glm::dmat4 placed = glm::translate(glm::dmat4(1.0), position) * glm::inverse(view);
        return world * glm::mat4(placed);
    }

    // Whether the clone transforms carry the matrices the flat loop writes.
    bool MatchesFlatLoop(const ClonedScene& scene, Chain chain, uint count)
    {
        const Transform& cloner = *scene.m_cloner.resolve();
        const auto* list = scene.m_system.m_cloneTransforms.find(cloner.m_id);
        Curve curve;
        BuildCurve(curve);
        // The size is checked before the loop below indexes the list by k.
        if (!list || list->m_transforms.size() != count)
            return false;
        // A sample is enough: 11 of 1,000 clones. As 97 shares no factor with 10 or 30, the
        // samples vary along all three grid axes.
        for (uint k = 0; k < count; k += 97)
        {
            const glm::mat4 expected = FlatMatrix(chain, cloner.m_worldMatrix, curve, count, k);
            const glm::mat4& actual = list->m_transforms[k].resolve()->m_worldMatrix;
            for (int c = 0; c < 4; ++c)
                if (glm::any(glm::greaterThan(glm::abs(actual[c] - expected[c]), glm::vec4(1e-3f))))
                    return false;
        }
        return true;
    }

    void BM_CloningSteadyFrame(benchmark::State& state)
    {
        const Chain chain = Chain(state.range(0));
        const uint count = uint(state.range(1));
        const uint threads = uint(state.range(2));
        if (!StartPool(state, threads))
            return;
        {
            // The inner block destroys the scene before the pool is destroyed.
            ClonedScene scene(chain, count);
            // This untimed update creates the clones. The expected total is one more than the
            // count, for the source instance itself.
            if (scene.m_system.update(scene.m_scene, 0.0f) != ERROR_CODE_NONE ||
                scene.m_scene.m_instances.m_count != count + 1)
                state.SkipWithError("the first frame did not make every clone");
            else if (!MatchesFlatLoop(scene, chain, count))
                state.SkipWithError("the clones differ from the flat loop's matrices");
            // After SkipWithError this loop runs no iterations, so the branches above need no
            // return.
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
        const Chain chain = Chain(state.range(0));
        const uint count = uint(state.range(1));
        const uint threads = uint(state.range(2));
        if (!StartPool(state, threads))
            return;
        {
            ClonedScene scene(chain, count);
            for (auto _ : state)
            {
                scene.m_system.update(scene.m_scene, 0.0f);
                benchmark::ClobberMemory();
                state.PauseTiming();
                // Releasing the clones makes the next update create them all again; the pause
                // keeps that cost out of the result.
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
        const Chain chain = Chain(state.range(0));
        const uint count = uint(state.range(1));
        Scene scene;
        const ObjectRef<Transform> cloner = scene.createObject<Transform>();
        cloner.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f));
        Curve curve;
        BuildCurve(curve);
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
                transforms[k].m_worldMatrix = FlatMatrix(chain, world, curve, count, k);
                // Copying the whole source record would overwrite the id, so it is saved here and
                // put back, leaving each record its own.
                const uint instanceId = instances[k].m_id;
                instances[k] = instanceSource;
                instances[k].m_id = instanceId;
                // The source carries the cloned flag and the copy brings it along, so it is
                // cleared on each clone.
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

    // Registers three shapes, each on one thread or on 1, 2 and 8: three runs without threads,
    // nine with. Real time is used because the main thread's CPU time would miss work done by the
    // pool's workers.
    void Sizes(benchmark::internal::Benchmark* benchmark, bool withThreads)
    {
        benchmark->ArgNames({"chain", "clones", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
        // Grid counts must be whole cubes, and every count must exceed 1, because FlatMatrix
        // divides by side - 1 or count - 1.
        const int64 shapes[3][2] = {{CHAIN_GRID, 1000}, {CHAIN_GRID, 27000}, {CHAIN_SPLINE, 1000}};
        for (const auto& shape : shapes)
            for (const int64 threads : {1, 2, 8})
                if (withThreads || threads == 1)
                    benchmark->Args({shape[0], shape[1], threads});
    }
}

// Apply passes only the benchmark, so a lambda supplies the thread choice. The flat loop ignores
// the thread argument and is registered for 1 alone.
BENCHMARK(BM_FlatLoop)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, false); });
BENCHMARK(BM_CloningSteadyFrame)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, true); });
BENCHMARK(BM_CloningFirstFrame)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, true); });
