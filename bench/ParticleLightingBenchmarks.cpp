// The particle lighting shader's share of a deferred frame at 320x180: a ground plane under 1,
// 2 or 4 shadowed spot lights (PCF maps of 512 texels) and a bank of 1e5 particles above it.
// Each iteration draws the frame twice, once without the lighting shader (the reference) and
// once with it (volume build, one PatchShadows and one ResolveShadows per light); the counters
// give both times and the shader's share, (shaded - reference) / shaded. Manual time: the shaded
// frame up to glFinish.
#include "Application.h"
#include "Cloning/CloningSystem.h"
#include "Lighting/LightingSystem.h"
#include "Lighting/ShadowCaster.h"
#include "Particles/ParticleBuffers.h"
#include "Particles/ParticleShaders.h"
#include "Particles/Particles.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/RenderInterface.h"
#include "Scene.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace Rendering;

namespace
{
    constexpr uint WIDTH = 320;
    constexpr uint HEIGHT = 180;
    // Also seeds the generator in MakeParticles, so each run lights the same cloud.
    constexpr uint PARTICLE_COUNT = 100000;

    // A hidden GL 4.5 window with the renderer as start-up leaves it, at 320x180.
    class Environment
    {
    public:
        // The static is built on the first call and kept until the program exits, so the runs for
        // all light counts share one context and one renderer. A failed start is not retried:
        // ready() then stays false for every later run.
        static Environment& Get()
        {
            static Environment s_environment;
            return s_environment;
        }

        bool ready() const { return m_ready; }

        void endFrame() { EndBenchmarkFrame(m_application); }

    private:
        // By the time this body runs, m_gl has already tried to open its context. Without one the
        // renderer is not started and m_ready keeps its false.
        Environment()
        {
            if (!m_gl.m_context)
                return;
            m_application.m_windowWidth = WIDTH;
            m_application.m_windowHeight = HEIGHT;
            m_ready = StartBenchmarkRenderer(m_application, WIDTH, HEIGHT);
        }

        // This body runs before the members are destroyed, so the renderer is stopped while m_gl
        // still exists. The test is on the context and not on m_ready, so a renderer whose start
        // failed is stopped too.
        ~Environment()
        {
            if (m_gl.m_context)
                StopBenchmarkRenderer();
        }

        Application m_application{TypeRecordOf<Application>()};
        BenchmarkGlContext m_gl{"ParticleLightingBenchmarks"};
        bool m_ready = false;
    };

    // Overwrites the buffer from its first byte. The buffer must already be at least as large as
    // the values, since glNamedBufferSubData never grows it.
    template <typename T>
    void Upload(BufferBase& buffer, const std::vector<T>& values)
    {
        glNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(values.size() * sizeof(T)), values.data());
    }

    // Every particle alive in one emitter's segment, as a compaction leaves them, in a bank 8
    // wide, 2 high and 8 deep above the ground.
    bool MakeParticles(Particles::ParticleBuffers& buffers)
    {
        if (buffers.create(PARTICLE_COUNT) != ERROR_CODE_NONE)
            return false;
        // A negative index means that none could be had. The index also selects the entry of the
        // per-emitter counts below.
        const int emitter = buffers.acquireEmitterIndex();
        if (emitter < 0)
            return false;
        buffers.m_emitterResetFlags = 0;
        std::mt19937 generator(PARTICLE_COUNT);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        std::vector<glm::vec4> positions(PARTICLE_COUNT);
        std::vector<uint> alive(PARTICLE_COUNT);
        for (uint i = 0; i < PARTICLE_COUNT; ++i)
        {
            // With unit in [-1, 1), x and z fall in [-4, 4) and y in [1, 3), so the lowest
            // particle is still one unit above the origin's height.
            positions[i] = glm::vec4(4.0f * unit(generator), 2.0f + unit(generator), 4.0f * unit(generator), 1.0f);
            alive[i] = i;
        }
        // One entry for each possible emitter index, all zero but the acquired one, which owns the
        // whole alive list.
        std::vector<uint> counts(Particles::EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT, 0u);
        counts[uint(emitter)] = PARTICLE_COUNT;
        Upload(buffers.m_positionBuffer, positions);
        Upload(buffers.m_emitterBuffer, std::vector<uint>(PARTICLE_COUNT, uint(emitter)));
        Upload(buffers.m_aliveListBuffer, alive);
        Upload(buffers.m_aliveListCountBuffer, std::vector<uint>{PARTICLE_COUNT});
        Upload(buffers.m_perEmitterCountBuffer, counts);
        // Start offsets of the segments. With a single populated emitter its segment begins at 0,
        // so zeros are right for whichever index was acquired.
        Upload(buffers.m_perEmitterIndexBuffer, std::vector<uint>(counts.size(), 0u));
        return true;
    }

    // What PreDraw receives through the callbacks' user data. The pointers are borrowed, and a
    // null shader marks the reference frame.
    struct Systems
    {
        Lighting::LightingSystem* lighting;
        Particles::LightingParticleShader* shader;
    };

    // The particles are shaded after the lighting system's pre-draw, as the runtime orders them;
    // the reference frame has no shader.
    ErrorCode PreDraw(Scene& scene, void* data)
    {
        const Systems& systems = *static_cast<const Systems*>(data);
        CHECK(systems.lighting->preDraw(scene));
        if (systems.shader)
            CHECK(systems.shader->shade(scene));
        return ERROR_CODE_NONE;
    }

    // Builds the scene, warms up both kinds of frame, then times them in pairs, so that slow drift
    // in the machine's speed falls on reference and shaded frames alike.
    void BM_ParticleLightingShare(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        const uint lightCount = uint(state.range(0));
        auto scene = std::make_unique<Scene>();
        AddInstance(*scene, Scene::CreatePlaneMesh(*scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(20.0f)));
        Cloning::CloningSystem cloning;
        auto lighting = std::make_unique<Lighting::LightingSystem>();
        // Both systems point at this local. It is declared before them, so it outlives them on the
        // early returns as well.
        lighting->m_cloningSystem = &cloning;
        std::vector<ObjectRef<Light>> lights;
        for (uint i = 0; i < lightCount; ++i)
        {
            const ObjectRef<Light> light = scene->createObject<Light>();
            Light& spot = *light.resolve();
            spot.m_lightType = Light::TYPE_SPOT;
            spot.m_flags = Light::LIGHT_FLAG_SHADOW_CASTER;
            spot.m_spotOuterAngle = 1.2f;
            spot.m_spotInnerAngle = 0.9f;
            spot.m_outerRadius = 40.0f;
            spot.m_shadowMapSize = 512;
            // Spreads the lights evenly on a circle of radius 8 at height 10. Four lights get
            // angles of 0, 90, 180 and 270 degrees, so the first stands at (8, 10, 0) and the
            // second at about (0, 10, 8).
            const float angle = 6.2831853f * float(i) / float(lightCount);
            // lookAt gives the world-to-light matrix, and its inverse places the light in the
            // world. The offset from the centre keeps the view direction from being parallel to
            // the up vector, for which lookAt has no answer.
            spot.m_localMatrix = glm::inverse(glm::lookAt(glm::vec3(8.0f * std::cos(angle), 10.0f, 8.0f * std::sin(angle)),
                                                          glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f)));
            lighting->addComponent<Lighting::ShadowCaster>(light);
            lights.push_back(light);
        }
        // The camera is static state, so it is reset whole before its fields are set.
        RenderInterface::s_camera = Camera();
        RenderInterface::s_camera.m_eye = glm::vec3(0.0f, 8.0f, 14.0f);
        RenderInterface::s_camera.m_center = glm::vec3(0.0f, 1.0f, 0.0f);
        RenderInterface::s_camera.m_far = 100.0f;
        RenderInterface::s_camera.m_aspect = float(WIDTH) / float(HEIGHT);

        auto particles = std::make_unique<Particles::ParticleSystem>();
        particles->m_cloningSystem = &cloning;
        const ObjectRef<Emitter> group = scene->createObject<Emitter>();
        Particles::ParticleBuffers* buffers = group.isValid() ? group.resolve()->getParticleBuffers() : nullptr;
        // The group is filled before the shader is attached. A missing buffer, a failed fill and a
        // refused component all end as null, handled by the one test below.
        Particles::LightingParticleShader* shader =
            buffers && MakeParticles(*buffers) ? particles->addComponent<Particles::LightingParticleShader>(group)
                                               : nullptr;
        if (!shader)
        {
            state.SkipWithError("the particle group could not be made");
            return;
        }
        shader->m_absorbance = 0.05f;

        // The callbacks keep the address of this struct, so changing its shader pointer in frame
        // switches the next draw without touching the callbacks.
        Systems systems{lighting.get(), nullptr};
        GeometryBuffer::DrawCallbacks callbacks;
        callbacks.m_preDrawCallback = &PreDraw;
        callbacks.m_userData = &systems;
        // One frame, with or without the shader; its time up to glFinish, negative on failure.
        const auto frame = [&](bool shaded) {
            systems.shader = shaded ? shader : nullptr;
            shader->m_lights = lights;
            const auto start = std::chrono::steady_clock::now();
            // Each step runs only if those before it succeeded, but glFinish and endFrame run
            // regardless, so a failed frame is still closed.
            bool done = lighting->update(*scene, 0.0f) == ERROR_CODE_NONE;
            if (shaded)
                done = done && shader->update(*scene, 0.0f) == ERROR_CODE_NONE;
            done = done && GeometryBuffer::FillBuffers(*scene, callbacks) == ERROR_CODE_NONE;
            glFinish();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Comes after the clock is read, so ending the frame is not part of the measured time.
            environment.endFrame();
            return done ? seconds : -1.0;
        };
        // Both variants are drawn, so first-use costs of either stay out of the totals.
        for (uint warmUp = 0; warmUp < 3; ++warmUp)
            if (frame(false) < 0.0 || frame(true) < 0.0)
            {
                state.SkipWithError("the frame failed");
                return;
            }
        double referenceTotal = 0.0;
        double shadedTotal = 0.0;
        for (auto _ : state)
        {
            const double reference = frame(false);
            const double shaded = frame(true);
            if (reference < 0.0 || shaded < 0.0)
            {
                // The failed pair is left out of the totals.
                state.SkipWithError("the frame failed");
                break;
            }
            referenceTotal += reference;
            shadedTotal += shaded;
            state.SetIterationTime(shaded);
        }
        // Stays zero if the first timed pair failed, which would make the share a division by
        // zero.
        if (shadedTotal > 0.0)
        {
            const double iterations = double(state.iterations());
            state.counters["reference_ms"] = 1e3 * referenceTotal / iterations;
            state.counters["shaded_ms"] = 1e3 * shadedTotal / iterations;
            // With 8 ms for the reference and 10 ms shaded, the share is (10 - 8) / 10 = 0.2.
            // Timing noise can make it negative when the shader costs little.
            state.counters["lighting_share"] = (shadedTotal - referenceTotal) / shadedTotal;
        }
        // The systems go before the scene whose objects their components were attached to.
        particles->clear();
        particles.reset();
        lighting->clear();
        lighting.reset();
        scene.reset();
        Scene::BeginFrame();
    }
    // The argument is the light count. Manual time makes the library use the seconds given to
    // SetIterationTime, so the reference frame in each iteration is not counted in the reported
    // time.
    BENCHMARK(BM_ParticleLightingShare)
        ->ArgName("lights")
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}
