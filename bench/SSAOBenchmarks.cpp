// How far the SSAO passes are from ambient occlusion integrated by brute force over the same
// depth: scenes of boxes are ray-cast on the CPU into the G-buffer's depth and normal targets of a
// square frame, the component runs 1 frame (no history yet) or 16 frames of a still view on
// llvmpipe ("frames" in the name), and the occlusion
// target is compared with the CPU reference (256 cosine-weighted rays of 32 steps per pixel) at
// every second pixel of the scene's surfaces. The counters are the mean and the 95th percentile
// of the absolute error and the reference's own mean; the time is that of the frames and is
// not the measure here (the effect's share of a frame is measured with the other screen-space
// effects). Radius 1, radius clamp 0.25.
#include "Application.h"
#include "Lighting/LightingSystem.h"
#include "Lighting/SSAO.h"

#include "../tests/Framework/Lighting/SSAOReference.h"
#include "BenchmarkGlContext.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
    constexpr float RADIUS = 1.0f;
    constexpr float RADIUS_CLAMP = 0.25f;

    BenchmarkFrameEnvironment& Environment()
    {
        return BenchmarkFrameEnvironment::Get("SSAOBenchmarks");
    }

    // Steps up towards a wall, seen from the open side like the corner.
    std::vector<TestSupport::SSAOBox> StairsScene()
    {
        std::vector<TestSupport::SSAOBox> boxes = {{{-3.0f, -0.1f, -3.0f}, {3.0f, 0.0f, 3.0f}},
                                                   {{-3.0f, 0.0f, -2.1f}, {3.0f, 3.0f, -2.0f}}};
        for (int step = 0; step < 4; ++step)
            boxes.push_back({{-2.0f, 0.0f, -2.0f}, {1.0f, 0.25f * float(step + 1), 0.5f - 0.6f * float(step)}});
        return boxes;
    }

    std::vector<TestSupport::SSAOBox> OpenFloorScene()
    {
        return {{{-50.0f, -0.1f, -50.0f}, {50.0f, 0.0f, 50.0f}}};
    }

    void Error(benchmark::State& state, std::vector<TestSupport::SSAOBox> (*makeScene)(), uint size,
               uint frameCount)
    {
        BenchmarkFrameEnvironment& environment = Environment();
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context or renderer");
            return;
        }
        using namespace Rendering;
        if (!environment.resize(size, size))
        {
            state.SkipWithError("the G-buffer could not be made");
            return;
        }
        RenderInterface::s_camera = TestSupport::BoxInCornerCamera();
        const TestSupport::SSAOFrame frame = TestSupport::CastSSAOFrame(makeScene(), size, size);
        TestSupport::UploadSSAOFrame(frame);
        Lighting::LightingSystem lighting;
        Scene scene;
        std::vector<float> occlusion;
        bool failed = false;
        for (auto _ : state)
        {
            Lighting::SSAO ssao(&lighting);
            ssao.m_aoRadius = RADIUS;
            ssao.m_aoRadiusClamp = RADIUS_CLAMP;
            for (uint i = 0; i < frameCount && !failed; ++i)
            {
                environment.application().m_frameCount = i;
                failed = ssao.preDraw(scene) != ERROR_CODE_NONE;
            }
            glFinish();
            state.PauseTiming();
            occlusion.assign(size_t(size) * size, 0.0f);
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glGetTextureImage(GeometryBuffer::Get(GBUFFER_OCCLUSION).getTexture(), 0, GL_RED, GL_FLOAT,
                              GLsizei(occlusion.size() * sizeof(float)), occlusion.data());
            state.ResumeTiming();
        }
        if (failed)
        {
            state.SkipWithError("the passes failed");
            return;
        }
        std::vector<float> measured;
        std::vector<float> reference;
        double referenceMean = 0.0;
        for (uint y = 0; y < size; y += 2)
            for (uint x = 0; x < size; x += 2)
                if (!frame.isSky(x, y))
                {
                    measured.push_back(occlusion[frame.index(x, y)]);
                    reference.push_back(TestSupport::ReferenceSSAO(frame, x, y, RADIUS, RADIUS_CLAMP));
                    referenceMean += reference.back();
                }
        const TestSupport::SSAOError error = TestSupport::MeasureSSAOError(measured, reference);
        state.counters["mean_error"] = error.m_mean;
        state.counters["p95_error"] = error.m_percentile95;
        state.counters["reference_mean"] = reference.empty() ? 0.0 : referenceMean / double(reference.size());
        state.counters["pixels"] = double(error.m_count);
    }

    void RegisterErrors()
    {
        const struct
        {
            const char* name;
            std::vector<TestSupport::SSAOBox> (*makeScene)();
        } scenes[] = {{"BoxInCorner", &TestSupport::BoxInCornerScene},
                      {"Stairs", &StairsScene},
                      {"OpenFloor", &OpenFloorScene}};
        for (const auto& scene : scenes)
            for (const uint size : {128u, 256u})
                for (const uint frameCount : {1u, 16u})
                    benchmark::RegisterBenchmark(("SSAO/ErrorAgainstHemisphereReference/" + std::string(scene.name) +
                                                  "/" + std::to_string(size) + "/frames:" + std::to_string(frameCount))
                                                     .c_str(),
                                                 Error, scene.makeScene, size, frameCount)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime()
                        ->Iterations(1);
    }

    const bool s_registered = (RegisterErrors(), true);
} // namespace
