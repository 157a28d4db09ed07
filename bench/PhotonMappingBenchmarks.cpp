// Photon mapping's gather (PhotonMapping::Resolve) beside the deferred frame it lights, at
// 320x180 and 640x360, over 10^4, 10^5 and 10^6 photons spread over the floor of a plane with 16
// cubes lit by a spot light. BM_PhotonFrame is the peer: one deferred frame of that scene
// (GeometryBuffer::FillBuffers). BM_PhotonResolve times the whole gather; BM_PhotonResolveCapped
// the same with the density estimate bounded to one photon per pixel, so that the difference is
// the density estimate's; BM_PhotonDenoise the GI denoiser alone, so that Capped minus Denoise is
// the tiling (de-interleaving, depth bounds, the four tile kernels, the re-interleave). Each is
// timed up to the GPU's completion. Photons are written straight into the photon buffer: the
// reflective shadow map and the tracing are not timed here.
#include "Application.h"
#include "Lighting/Internal/DeinterleavedGeometryBuffer.h"
#include "Lighting/LightingSystem.h"
#include "Lighting/PhotonMapping.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/TextureCache.h"
#include "Scene.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/packing.hpp>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

using namespace Rendering;
using Lighting::PhotonMapping;

namespace
{
    BenchmarkFrameEnvironment& Environment()
    {
        return BenchmarkFrameEnvironment::Get("PhotonMappingBenchmarks");
    }

    constexpr float EXTENT = 20.0f;
    constexpr uint SIZES[][2] = {{320, 180}, {640, 360}};

    // The plane with 16 cubes, a spot light over it and a camera that sees the plane.
    struct FrameScene
    {
        FrameScene()
        {
            addInstance(Scene::CreatePlaneMesh(scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(EXTENT)));
            const ObjectRef<Mesh> cube = Scene::CreateCubeMesh(scene);
            for (uint i = 0; i < 16; ++i)
            {
                const glm::vec3 position(-EXTENT + 8.0f * float(i % 4 + 1), 0.5f, -EXTENT + 8.0f * float(i / 4 + 1));
                addInstance(cube, glm::scale(glm::translate(glm::mat4(1.0f), position), glm::vec3(0.5f)));
            }
            Light& spot = *scene.createObject<Light>().resolve();
            spot.m_lightType = Light::TYPE_SPOT;
            spot.m_spotOuterAngle = 1.6f;
            spot.m_spotInnerAngle = 1.2f;
            spot.m_outerRadius = 60.0f;
            spot.m_localMatrix = glm::inverse(
                glm::lookAt(glm::vec3(-15.0f, 20.0f, 10.0f), glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f)));
            RenderInterface::s_camera = Camera();
            RenderInterface::s_camera.m_eye = glm::vec3(0.0f, 18.0f, 30.0f);
            RenderInterface::s_camera.m_center = glm::vec3(0.0f);
            RenderInterface::s_camera.m_far = 200.0f;
        }

        void addInstance(const ObjectRef<Mesh>& mesh, const glm::mat4& world)
        {
            const ObjectRef<Transform> transform = scene.createObject<Transform>();
            transform.resolve()->m_worldMatrix = world;
            transform.resolve()->m_previousWorldMatrix = world;
            Instance instance;
            instance.m_mesh = mesh;
            instance.m_transform = transform;
            scene.createObject<Instance>(&instance);
        }

        Scene scene;
    };

    // The frame drawn once into the G-buffer, the photons on the plane and the shared resources.
    struct PhotonFrame
    {
        bool make(uint sizeIndex, uint photonCount)
        {
            BenchmarkFrameEnvironment& environment = Environment();
            const uint* size = SIZES[sizeIndex];
            if (!environment.ready() || !environment.resize(size[0], size[1]))
                return false;
            frameScene = std::make_unique<FrameScene>();
            RenderInterface::s_camera.m_aspect = float(size[0]) / float(size[1]);
            const GeometryBuffer::DrawCallbacks callbacks;
            for (uint warmUp = 0; warmUp < FRAME_POOL_COUNT + 1; ++warmUp)
            {
                if (GeometryBuffer::FillBuffers(frameScene->scene, callbacks) != ERROR_CODE_NONE)
                    return false;
                glFinish();
                environment.endFrame();
            }
            // Photons over the lit floor, of the default size and power.
            std::mt19937 random(photonCount);
            std::uniform_real_distribution<float> across(-EXTENT, EXTENT);
            std::vector<PhotonMapping::PhotonRecord> photons(photonCount);
            for (PhotonMapping::PhotonRecord& photon : photons)
                photon = PhotonMapping::PhotonRecord{glm::vec3(across(random), 0.0f, across(random)), 0.5f,
                                                     glm::vec3(10000.0f / float(photonCount)),
                                                     glm::packSnorm4x8(glm::vec4(0.0f, 1.0f, 0.0f, 0.0f))};
            if (photonBuffer.create(photonCount, CPU_ACCESS_MODE_NONE, photons.data()) != ERROR_CODE_NONE ||
                photonCountBuffer.create(1, CPU_ACCESS_MODE_NONE, &photonCount) != ERROR_CODE_NONE ||
                PhotonMapping::EnsureFrameResources() != ERROR_CODE_NONE)
                return false;
            // Five frames settle the culling buffer's size from its read-back.
            for (uint warmUp = 0; warmUp < FRAME_POOL_COUNT + 2; ++warmUp)
            {
                if (resolve() != ERROR_CODE_NONE)
                    return false;
                glFinish();
                environment.endFrame();
            }
            return true;
        }

        ErrorCode resolve() { return PhotonMapping::Resolve(photonBuffer, photonCountBuffer); }

        ~PhotonFrame()
        {
            photonBuffer.destroy();
            photonCountBuffer.destroy();
            frameScene.reset();
            Scene::BeginFrame();
        }

        std::unique_ptr<FrameScene> frameScene;
        StorageBuffer<PhotonMapping::PhotonRecord> photonBuffer;
        StorageBuffer<uint> photonCountBuffer;
    };

    // Times `step` per iteration up to the GPU's completion.
    template <typename Step>
    void TimeStep(benchmark::State& state, Step&& step)
    {
        for (auto _ : state)
        {
            const auto start = std::chrono::steady_clock::now();
            if (step() != ERROR_CODE_NONE)
            {
                state.SkipWithError("the step failed");
                break;
            }
            glFinish();
            state.SetIterationTime(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            Environment().endFrame();
        }
    }

    void BM_PhotonFrame(benchmark::State& state)
    {
        PhotonFrame frame;
        if (!frame.make(uint(state.range(0)), 1))
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        const GeometryBuffer::DrawCallbacks callbacks;
        TimeStep(state, [&] { return GeometryBuffer::FillBuffers(frame.frameScene->scene, callbacks); });
    }
    BENCHMARK(BM_PhotonFrame)->ArgNames({"size"})->DenseRange(0, 1)->UseManualTime()->Unit(benchmark::kMillisecond);

    void BM_PhotonResolve(benchmark::State& state)
    {
        PhotonFrame frame;
        if (!frame.make(uint(state.range(0)), uint(state.range(1))))
        {
            state.SkipWithError("the photon frame could not be made");
            return;
        }
        TimeStep(state, [&] { return frame.resolve(); });
    }

    void BM_PhotonResolveCapped(benchmark::State& state)
    {
        PhotonFrame frame;
        if (!frame.make(uint(state.range(0)), uint(state.range(1))))
        {
            state.SkipWithError("the photon frame could not be made");
            return;
        }
        const uint saved = g_maxPhotonCountPerPixel;
        g_maxPhotonCountPerPixel = 1;
        TimeStep(state, [&] { return frame.resolve(); });
        g_maxPhotonCountPerPixel = saved;
    }

    void BM_PhotonDenoise(benchmark::State& state)
    {
        PhotonFrame frame;
        if (!frame.make(uint(state.range(0)), uint(state.range(1))))
        {
            state.SkipWithError("the photon frame could not be made");
            return;
        }
        Texture2D& output = GeometryBuffer::Get(GBUFFER_DIFFUSE);
        TimeStep(state, [&] { return PhotonMapping::s_giDenoiser.apply(PhotonMapping::s_diffuseBuffer, output); });
    }

    void PhotonArguments(benchmark::internal::Benchmark* benchmark)
    {
        benchmark->ArgNames({"size", "photons"})
            ->ArgsProduct({{0, 1}, {10000, 100000, 1000000}})
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    BENCHMARK(BM_PhotonResolve)->Apply(PhotonArguments);
    BENCHMARK(BM_PhotonResolveCapped)->Apply(PhotonArguments);
    BENCHMARK(BM_PhotonDenoise)->Apply(PhotonArguments);
}
