// The triangle stream's capture of 1e4, 1e5 and 5e5 triangles (100 placed instances of one grid
// mesh) against a C++ loop on 8 threads that does the same work on the same triangles: each
// corner fetched through the index list and placed by its instance's matrix, the 48-byte
// records written, and the box reduced. On llvmpipe the capture runs on the same cores as the
// loop, so the ratio compares two CPU implementations. Times are wall-clock times up to the
// GPU's completion (glFinish).
#include "Raytracing/Raytracing.h"
#include "RenderInstance.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace
{
    constexpr const char* TITLE = "RaytracingBenchmarks";
    constexpr uint INSTANCE_COUNT = 100;
    constexpr uint THREAD_COUNT = 8;

    // A position padded to the store's vertex stride: 12 bytes of position and 36 of padding make
    // 48. The static_assert stops the build if the store's stride changes, since the uploads below
    // copy whole arrays of this struct.
    struct Vertex
    {
        glm::vec3 m_position;
        float m_pad[9];
    };
    static_assert(sizeof(Vertex) == Rendering::VertexDataStore::VERTEX_SIZE);

    // 100 instances of a grid of `triangleCount / 100` triangles, in the vertex data store and
    // on the CPU.
    struct CaptureScene
    {
        // Builds the grid on the CPU first, then uploads it once; the 100 instances share that one
        // mesh and differ only in their matrices. If either block can't be allocated the
        // constructor returns with m_valid false and no instances, so callers need to test m_valid
        // before they use the scene.
        explicit CaptureScene(uint triangleCount)
        {
            // Two triangles per quad: 10,000 triangles give 50 quads per instance, 500,000 give
            // 2,500. The minimum of one quad keeps rows at 1 or more, and so the division by rows
            // below defined.
            const uint quads = std::max(triangleCount / INSTANCE_COUNT / 2, 1u);
            const uint columns = 50;
            // Rounded up, so that a partly filled last row still gets its vertices: 50 quads take
            // 1 row, 51 would take 2.
            const uint rows = (quads + columns - 1) / columns;
            for (uint y = 0; y <= rows; ++y)
                for (uint x = 0; x <= columns; ++x)
                    m_positions.emplace_back(float(x) / float(columns), 0.0f, float(y) / float(rows));
            for (uint quad = 0; quad < quads; ++quad)
            {
                // A row of 50 quads has 51 vertices, hence columns + 1: quad 50 is the first of
                // the second row and starts at vertex 51.
                const uint corner = (quad / columns) * (columns + 1) + quad % columns;
                for (const uint index :
                     {corner, corner + columns + 1, corner + 1, corner + 1, corner + columns + 1, corner + columns + 2})
                    m_indices.push_back(index);
            }
            Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
            if (!store->allocateVertexBlock(uint(m_positions.size()), m_baseVertex) ||
                !store->allocateIndexBlock(uint(m_indices.size()), m_firstIndex))
                return;
            std::vector<Vertex> vertices(m_positions.size());
            for (size_t i = 0; i < vertices.size(); ++i)
                vertices[i].m_position = m_positions[i];
            // The block offsets count vertices and indices, while GL wants bytes, so they are
            // scaled by 48 and 4. The indices stay relative to the mesh's own first vertex; each
            // instance carries m_baseVertex to place them in the store.
            glNamedBufferSubData(store->m_vertexBuffer->getBuffer(), GLintptr(m_baseVertex) * GLintptr(sizeof(Vertex)),
                                 GLsizeiptr(vertices.size() * sizeof(Vertex)), vertices.data());
            glNamedBufferSubData(store->m_indexBuffer->getBuffer(), GLintptr(m_firstIndex) * 4,
                                 GLsizeiptr(m_indices.size() * 4), m_indices.data());
            for (uint i = 0; i < INSTANCE_COUNT; ++i)
            {
                Rendering::RenderInstance instance{};
                instance.m_flags = Rendering::RENDER_INSTANCE_FLAG_RAYTRACED;
                instance.m_firstIndex = m_firstIndex;
                instance.m_baseVertex = m_baseVertex;
                instance.m_indexCount = uint(m_indices.size());
                instance.m_opacity = 1.0f;
                instance.m_meshId = 0xFFFFFF00u;
                // The rotation applies first, about the grid's own corner, and the translation
                // then moves it to a cell of a 10 by 10 layout: instance 37 turns by 3.7 radians
                // and lands at x = 7, z = 3.
                instance.m_worldMatrix = glm::rotate(glm::translate(glm::mat4(1.0f), {float(i % 10), 0.0f, float(i / 10)}),
                                                     0.1f * float(i), glm::vec3(0.0f, 1.0f, 0.0f));
                m_instances.push_back(instance);
            }
            m_valid = true;
        }

        // Returns the blocks only if the constructor finished, and only while the store still
        // exists.
        ~CaptureScene()
        {
            Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
            if (m_valid && store)
            {
                store->freeVertexBlock(m_baseVertex);
                store->freeIndexBlock(m_firstIndex);
            }
        }

        // The count really built, which can be below the one asked for because the divisions round
        // down: 10,150 would also give 50 quads per instance and 10,000 triangles.
        uint triangleCount() const { return uint(m_indices.size() / 3) * INSTANCE_COUNT; }

        std::vector<glm::vec3> m_positions;
        std::vector<uint> m_indices;
        std::vector<Rendering::RenderInstance> m_instances;
        uint m_baseVertex = 0;
        uint m_firstIndex = 0;
        bool m_valid = false;
    };

    void BM_CaptureTriangles(benchmark::State& state)
    {
        BenchmarkSceneEnvironment& environment = BenchmarkSceneEnvironment::Get(TITLE);
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        // Any earlier pool is replaced by one of the same thread count as the CPU loop.
        ThreadPool::Destroy();
        ThreadPool::Create(THREAD_COUNT);
        CaptureScene scene(uint(state.range(0)));
        Raytracing::TriangleStream stream;
        if (!scene.m_valid || stream.create() != ERROR_CODE_NONE)
        {
            state.SkipWithError("the scene or the stream could not be made");
            return;
        }
        // The first capture builds the programs.
        if (stream.capture(scene.m_instances.data(), INSTANCE_COUNT) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the capture failed");
            return;
        }
        // Waits for the first capture's GPU work, which would otherwise run into the first timed
        // iteration.
        glFinish();
        for (auto _ : state)
        {
            // Ending the frame and clearing the stream happen inside the timed loop, so their cost
            // is part of the result.
            EndBenchmarkFrame(*Application::GetInstance());
            stream.clear();
            if (stream.capture(scene.m_instances.data(), INSTANCE_COUNT) != ERROR_CODE_NONE)
            {
                state.SkipWithError("the capture failed");
                break;
            }
            // GL calls can return before the GPU has done the work; without this wait the time
            // would cover little more than its submission.
            glFinish();
        }
        state.counters["triangles"] = double(scene.triangleCount());
        state.SetItemsProcessed(int64_t(state.iterations()) * scene.triangleCount());
        ThreadPool::Destroy();
    }
    // Real time, because the main thread's CPU time would leave out work done on other threads or
    // on the GPU.
    BENCHMARK(BM_CaptureTriangles)->Arg(10000)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond)->UseRealTime();

    // The same capture by hand: eight threads take equal runs of instances.
    void BM_CaptureTrianglesOnCpu(benchmark::State& state)
    {
        // The scene is the GPU benchmark's, made in the same vertex data store.
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        CaptureScene scene(uint(state.range(0)));
        const uint perInstance = uint(scene.m_indices.size() / 3);
        // Allocated once, outside the timed loop, so that only the writing of the records is
        // measured. Every iteration overwrites the same ones.
        std::vector<Raytracing::CapturedTriangle> triangles(scene.triangleCount());
        for (auto _ : state)
        {
            // One slot per thread, so the boxes need no lock.
            glm::vec3 lower[THREAD_COUNT];
            glm::vec3 upper[THREAD_COUNT];
            std::vector<std::thread> threads;
            // The threads start anew in each iteration, and that cost is timed too. t is captured
            // by value because the loop changes it while the threads run.
            for (uint t = 0; t < THREAD_COUNT; ++t)
                threads.emplace_back([&, t] {
                    // An inverted box, which the first corner replaces on both sides. Locals keep
                    // the threads from writing to neighbouring elements of the shared arrays at
                    // every corner.
                    glm::vec3 low(INFINITY);
                    glm::vec3 high(-INFINITY);
                    // The instances are dealt out in strides of 8, not in contiguous blocks:
                    // thread 0 takes 0, 8, ... 96. With 100 instances, threads 0 to 3 get 13 each
                    // and threads 4 to 7 get 12.
                    for (uint i = t; i < INSTANCE_COUNT; i += THREAD_COUNT)
                    {
                        const glm::mat4& world = scene.m_instances[i].m_worldMatrix;
                        for (uint p = 0; p < perInstance; ++p)
                        {
                            glm::vec3 corners[3];
                            for (uint k = 0; k < 3; ++k)
                            {
                                corners[k] = glm::vec3(world * glm::vec4(scene.m_positions[scene.m_indices[3 * p + k]], 1.0f));
                                low = glm::min(low, corners[k]);
                                high = glm::max(high, corners[k]);
                            }
                            // Each instance and triangle pair has its own slot, so the threads
                            // never write the same record: with 100 triangles per instance,
                            // instance 2 fills 200 to 299. An integer follows each corner, the
                            // instance and the triangle index after the first two.
                            triangles[size_t(i) * perInstance + p] = {corners[0], i, corners[1], p, corners[2], 0};
                        }
                    }
                    lower[t] = low;
                    upper[t] = high;
                });
            // The joins must come before the reduction, which reads what the threads stored in
            // lower and upper.
            for (std::thread& thread : threads)
                thread.join();
            glm::vec3 low = lower[0];
            glm::vec3 high = upper[0];
            for (uint t = 1; t < THREAD_COUNT; ++t)
            {
                low = glm::min(low, lower[t]);
                high = glm::max(high, upper[t]);
            }
            // The results are not used otherwise, so the compiler could drop the work that makes
            // them.
            benchmark::DoNotOptimize(low);
            benchmark::DoNotOptimize(high);
            benchmark::DoNotOptimize(triangles.data());
        }
        state.counters["triangles"] = double(scene.triangleCount());
        state.SetItemsProcessed(int64_t(state.iterations()) * scene.triangleCount());
    }
    // The same sizes and clock as the GPU capture, so the two results compare row by row.
    BENCHMARK(BM_CaptureTrianglesOnCpu)->Arg(10000)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond)->UseRealTime();
}
