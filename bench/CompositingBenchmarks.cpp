// The compositing effects at 640x360 on llvmpipe.
//
// BM_EffectShares: one whole frame, timed step by step up to the GPU's completion (glFinish
// after each): the deferred frame of a plane with 100 cubes and 16 point lights, temporal
// anti-aliasing (with the argument taa = 1), then bloom, glitch, film grading, colour grading
// and chromatic dispersion, each run as the chain runs it. The counters give each step's share
// of the whole frame; the manual time is the whole frame.
//
// BM_BloomAgainstGaussian: the bloom's half-resolution chain (method 0) against one
// full-resolution separable Gaussian of the same reach (method 1), written here in plain GL: the
// coarsest bloom level is 1/32 of the half-resolution image, and its nine-texel blur reaches 4
// texels there, 128 pixels of the frame; the Gaussian has a radius of 128 pixels (sigma 128 / 3),
// taken in pairs of texels by bilinear taps, 129 taps per direction.
//
// BM_DepthOfFieldShare: the deferred frame, then the depth of field after it, each timed up to
// the GPU's completion; the counter gives the depth of field's share of the two, "dof_ms" the
// depth of field's own time. The argument is the maximum blur size (20 by default, 60 in the
// show's Last Light).
//
// BM_DepthOfFieldAgainstGather: the depth of field (method 0) against a brute-force gather at
// full resolution (method 1), written here in plain GL: every pixel takes every pixel within the
// same largest blur (twice the half-resolution radius) weighted by the sample's own circle of
// confusion from depth.
//
// BM_GeneratorChains: the overlay (effect 0) and the background pass (effect 1) with 0, 1 and 4
// generators, each run once per iteration up to the GPU's completion; with rebuild 0 the
// assembled text is unchanged from the last run, so the program is reused; with rebuild 1 the
// first snippet gets a new comment before every run, so the assembled text changes and the
// program is compiled and linked again, as when a generator's structure changes.
#include "Application.h"
#include "Compositing/BackgroundPass.h"
#include "Compositing/Bloom.h"
#include "Compositing/ChromaticDispersion.h"
#include "Compositing/ColorGrading.h"
#include "Compositing/DepthOfField.h"
#include "Compositing/CompositingSystem.h"
#include "Compositing/FilmGrading.h"
#include "Compositing/Glitch.h"
#include "Compositing/Overlay.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Compositing/TAA.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/Rendering.h"
#include "Rendering/TextureCache.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"
#include "ThreadPool.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

using namespace Rendering;

namespace
{
    constexpr uint WIDTH = 640;
    constexpr uint HEIGHT = 360;

    // The renderer as start-up leaves it, with the G-buffer at 640x360.
    class Environment
    {
    public:
        static Environment& Get()
        {
            static Environment s_environment;
            return s_environment;
        }

        bool ready() const { return m_ready; }

        void endFrame() { EndBenchmarkFrame(m_application); }

    private:
        Environment()
        {
            if (!m_gl.m_context)
                return;
            m_ready = StartBenchmarkRenderer(m_application, WIDTH, HEIGHT);
        }

        ~Environment()
        {
            if (!m_gl.m_context)
                return;
            Compositing::TAA::Terminate();
            StopBenchmarkRenderer();
        }

        Application m_application{TypeRecordOf<Application>()};
        BenchmarkGlContext m_gl{"CompositingBenchmarks"};
        bool m_ready = false;
    };

    // A lit plane with cubes and the camera the effects belong to.
    struct EffectScene
    {
        EffectScene()
        {
            AddInstance(scene, Scene::CreatePlaneMesh(scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(20.0f)));
            const ObjectRef<Mesh> cube = Scene::CreateCubeMesh(scene);
            for (uint i = 0; i < 100; ++i)
                AddInstance(scene, cube, glm::translate(glm::mat4(1.0f), glm::vec3(-18.0f + 4.0f * float(i % 10), 0.5f,
                                                                            -18.0f + 4.0f * float(i / 10))));
            for (uint i = 0; i < 16; ++i)
            {
                Light& light = *scene.createObject<Light>().resolve();
                light.m_innerRadius = 2.0f;
                light.m_outerRadius = 8.0f;
                light.m_localMatrix = glm::translate(
                    glm::mat4(1.0f), glm::vec3(-15.0f + 10.0f * float(i % 4), 1.5f, -15.0f + 10.0f * float(i / 4)));
            }
            camera = scene.createObject<Camera>();
            RenderInterface::s_camera = Camera();
            RenderInterface::s_camera.m_eye = glm::vec3(0.0f, 18.0f, 30.0f);
            RenderInterface::s_camera.m_center = glm::vec3(0.0f);
            RenderInterface::s_camera.m_far = 200.0f;
            RenderInterface::s_camera.m_aspect = float(WIDTH) / float(HEIGHT);
        }


        Scene scene;
        ObjectRef<Camera> camera;
    };

    using Clock = std::chrono::steady_clock;

    double SecondsOf(const std::function<ErrorCode()>& step, bool& failed)
    {
        const auto start = Clock::now();
        failed = failed || step() != ERROR_CODE_NONE;
        glFinish();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Three untimed turns, then one timed turn per iteration, its seconds the iteration's time,
    // until a turn fails.
    void TimeTurns(benchmark::State& state, const std::function<double(bool timed)>& turn, const bool& failed,
                   const char* failure)
    {
        for (uint warmUp = 0; warmUp < 3; ++warmUp)
            turn(false);
        for (auto _ : state)
        {
            state.SetIterationTime(turn(true));
            if (failed)
            {
                state.SkipWithError(failure);
                break;
            }
        }
    }

    void BM_EffectShares(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        auto effectScene = std::make_unique<EffectScene>();
        Scene& scene = effectScene->scene;
        Compositing::CompositingSystem system;
        Compositing::TAA* taa = state.range(0) ? system.addComponent<Compositing::TAA>() : nullptr;
        Compositing::CameraComponentBase* effects[] = {
            system.addComponent<Compositing::Bloom>(effectScene->camera),
            system.addComponent<Compositing::Glitch>(effectScene->camera),
            system.addComponent<Compositing::FilmGrading>(effectScene->camera),
            system.addComponent<Compositing::ColorGrading>(effectScene->camera),
            system.addComponent<Compositing::ChromaticDispersion>(effectScene->camera),
        };
        const char* const names[] = {"bloom", "glitch", "film", "color", "dispersion"};
        static_cast<Compositing::ColorGrading*>(effects[3])->m_vignetteBlend = 0.5f;
        Texture2D& frame = GeometryBuffer::Get(GBUFFER_COLOR);
        const ScratchTexture<Texture2D> other(WIDTH, HEIGHT, TEXEL_FORMAT_RGBA16F, 1);
        if ((state.range(0) && !taa) || !other.hasTexture())
        {
            state.SkipWithError("no components");
            return;
        }
        const GeometryBuffer::DrawCallbacks callbacks;

        double frameSeconds = 0.0;
        double taaSeconds = 0.0;
        double effectSeconds[std::size(effects)] = {};
        double totalSeconds = 0.0;
        bool failed = false;
        const auto runFrame = [&](bool measured)
        {
            double seconds[2 + std::size(effects)] = {};
            seconds[0] = SecondsOf([&] { return GeometryBuffer::FillBuffers(scene, callbacks); }, failed);
            if (taa)
                seconds[1] = SecondsOf([&] { return taa->postProcess(scene); }, failed);
            // As the chain runs them: the bloom in place on the frame, then the four out-of-place
            // passes from the frame to the other texture and back.
            Texture2D* input = &frame;
            Texture2D* output = &*other;
            for (size_t i = 0; i < std::size(effects); ++i)
            {
                Compositing::CameraComponentBase& effect = *effects[i];
                Texture2D& target = effect.m_separateOutput ? *output : *input;
                seconds[2 + i] =
                    SecondsOf([&] { return effect.composite(scene, *input, target, 1.0f / 60.0f); }, failed);
                if (effect.m_separateOutput)
                    std::swap(input, output);
            }
            if (input != &frame)
                seconds[2 + std::size(effects) - 1] += SecondsOf(
                    [&]
                    {
                        glCopyImageSubData(input->getTexture(), GL_TEXTURE_2D, 0, 0, 0, 0, frame.getTexture(),
                                           GL_TEXTURE_2D, 0, 0, 0, 0, GLsizei(WIDTH), GLsizei(HEIGHT), 1);
                        return ERROR_CODE_NONE;
                    },
                    failed);
            environment.endFrame();
            if (!measured)
                return 0.0;
            frameSeconds += seconds[0];
            taaSeconds += seconds[1];
            double total = 0.0;
            for (size_t i = 0; i < std::size(seconds); ++i)
                total += seconds[i];
            for (size_t i = 0; i < std::size(effects); ++i)
                effectSeconds[i] += seconds[2 + i];
            totalSeconds += total;
            return total;
        };
        // The first frames compile the programs and fill the caches.
        TimeTurns(state, [&](bool timed) { return runFrame(timed); }, failed, "a step failed");
        if (totalSeconds > 0.0)
        {
            state.counters["deferred_share"] = frameSeconds / totalSeconds;
            state.counters["taa_share"] = taaSeconds / totalSeconds;
            state.counters["taa_ms"] = 1e3 * taaSeconds / double(state.iterations());
            for (size_t i = 0; i < std::size(effects); ++i)
                state.counters[std::string(names[i]) + "_share"] = effectSeconds[i] / totalSeconds;
        }
        system.clear();
        effectScene.reset();
        Scene::BeginFrame();
    }
    BENCHMARK(BM_EffectShares)->ArgName("taa")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

    constexpr int GAUSSIAN_RADIUS = 128;

    const char* const FULLSCREEN_VERTEX = R"(#version 450
        void main()
        {
            const vec2 corner = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
            gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
        })";

    // One direction of the Gaussian; neighbouring texels are taken together by one bilinear tap
    // at their weighted middle.
    const char* const GAUSSIAN_FRAGMENT = R"(#version 450
        uniform sampler2D Source;
        uniform vec2 Direction;
        uniform int Radius;
        layout(location = 0) out vec4 Color;
        float Weight(float x, float sigma) { return exp(-0.5 * x * x / (sigma * sigma)); }
        void main()
        {
            const vec2 texel = Direction / vec2(textureSize(Source, 0));
            const vec2 uv = gl_FragCoord.xy / vec2(textureSize(Source, 0));
            const float sigma = float(Radius) / 3.0;
            vec3 sum = texture(Source, uv).rgb;
            float total = 1.0;
            for (int i = 1; i <= Radius; i += 2)
            {
                const float a = Weight(float(i), sigma);
                const float b = Weight(float(i + 1), sigma);
                const float offset = (float(i) * a + float(i + 1) * b) / (a + b);
                sum += (texture(Source, uv + texel * offset).rgb + texture(Source, uv - texel * offset).rgb) * (a + b);
                total += 2.0 * (a + b);
            }
            Color = vec4(sum / total, 1.0);
        })";

    GLuint Compile(GLenum stage, const char* source)
    {
        const GLuint shader = glCreateShader(stage);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        return shader;
    }

    // The full-screen triangle with the fragment stage given; 0 when it does not link.
    GLuint LinkFullscreenProgram(const char* fragmentSource)
    {
        const GLuint vertex = Compile(GL_VERTEX_SHADER, FULLSCREEN_VERTEX);
        const GLuint fragment = Compile(GL_FRAGMENT_SHADER, fragmentSource);
        GLuint program = glCreateProgram();
        glAttachShader(program, vertex);
        glAttachShader(program, fragment);
        glLinkProgram(program);
        glDeleteShader(vertex);
        glDeleteShader(fragment);
        GLint linked = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (!linked)
        {
            glDeleteProgram(program);
            program = 0;
        }
        return program;
    }

    // The separable Gaussian in plain GL: horizontal into a temporary, vertical back into the
    // frame.
    class Gaussian
    {
    public:
        Gaussian()
        {
            m_program = LinkFullscreenProgram(GAUSSIAN_FRAGMENT);
            m_ready = m_program != 0 && m_temporary.create(WIDTH, HEIGHT, TEXEL_FORMAT_RGBA16F) == ERROR_CODE_NONE;
            glCreateVertexArrays(1, &m_vertexArray);
            glCreateFramebuffers(2, m_framebuffers);
            glCreateSamplers(1, &m_sampler);
            glSamplerParameteri(m_sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glSamplerParameteri(m_sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glSamplerParameteri(m_sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glSamplerParameteri(m_sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }

        ~Gaussian()
        {
            glDeleteSamplers(1, &m_sampler);
            glDeleteFramebuffers(2, m_framebuffers);
            glDeleteVertexArrays(1, &m_vertexArray);
            glDeleteProgram(m_program);
            m_temporary.destroy();
        }

        bool ready() const { return m_ready; }

        void run(Texture2D& frame)
        {
            GLint vertexArray = 0;
            glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertexArray);
            glUseProgram(m_program);
            glBindVertexArray(m_vertexArray);
            glBindSampler(0, m_sampler);
            glUniform1i(glGetUniformLocation(m_program, "Source"), 0);
            glUniform1i(glGetUniformLocation(m_program, "Radius"), GAUSSIAN_RADIUS);
            glViewport(0, 0, GLsizei(WIDTH), GLsizei(HEIGHT));
            glDisable(GL_BLEND);
            glDisable(GL_DEPTH_TEST);
            pass(frame, m_temporary, m_framebuffers[0], 1.0f, 0.0f);
            pass(m_temporary, frame, m_framebuffers[1], 0.0f, 1.0f);
            glBindSampler(0, 0);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glUseProgram(0);
            // Plain GL changed what the renderer believes installed, and its vertex array.
            glBindVertexArray(GLuint(vertexArray));
            RenderInterface::ForgetInstalledGraphicsPipelineState();
        }

    private:
        void pass(Texture2D& source, Texture2D& target, GLuint framebuffer, float x, float y)
        {
            glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, target.getTexture(), 0);
            glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
            glBindTextureUnit(0, source.getTexture());
            glUniform2f(glGetUniformLocation(m_program, "Direction"), x, y);
            glDrawArrays(GL_TRIANGLES, 0, 3);
        }

        GLuint m_program = 0;
        GLuint m_vertexArray = 0;
        GLuint m_framebuffers[2] = {};
        GLuint m_sampler = 0;
        Texture2D m_temporary;
        bool m_ready = false;
    };

    void BM_BloomAgainstGaussian(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        auto effectScene = std::make_unique<EffectScene>();
        Compositing::CompositingSystem system;
        Compositing::Bloom* bloom = system.addComponent<Compositing::Bloom>(effectScene->camera);
        Gaussian gaussian;
        if (!bloom || !gaussian.ready())
        {
            state.SkipWithError("no bloom or no Gaussian program");
            return;
        }
        Texture2D& frame = GeometryBuffer::Get(GBUFFER_COLOR);
        bool failed = false;
        const auto run = [&]() -> ErrorCode
        {
            if (state.range(0) == 0)
                return bloom->composite(effectScene->scene, frame, frame, 0.0f);
            gaussian.run(frame);
            return ERROR_CODE_NONE;
        };
        TimeTurns(state, [&](bool) { return SecondsOf(run, failed); }, failed, "the pass failed");
        system.clear();
        effectScene.reset();
        Scene::BeginFrame();
    }
    BENCHMARK(BM_BloomAgainstGaussian)
        ->ArgName("method")
        ->Arg(0)
        ->Arg(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    // The camera of the effect scene looks at the plane from 35 away; the focus is on its middle.
    Compositing::DepthOfField* AddDepthOfField(Compositing::CompositingSystem& system, const ObjectRef<Camera>& camera)
    {
        Compositing::DepthOfField* effect = system.addComponent<Compositing::DepthOfField>(camera);
        if (effect)
            effect->m_focusDistance = 35.0f;
        return effect;
    }

    void BM_DepthOfFieldShare(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        auto effectScene = std::make_unique<EffectScene>();
        Scene& scene = effectScene->scene;
        Compositing::CompositingSystem system;
        Compositing::DepthOfField* effect = AddDepthOfField(system, effectScene->camera);
        if (!effect)
        {
            state.SkipWithError("no depth of field");
            return;
        }
        effect->m_maxBlurSize = float(state.range(0));
        const GeometryBuffer::DrawCallbacks callbacks;
        double frameSeconds = 0.0;
        double effectSeconds = 0.0;
        bool failed = false;
        const auto runFrame = [&](bool measured) {
            const double frame = SecondsOf([&] { return GeometryBuffer::FillBuffers(scene, callbacks); }, failed);
            const double dof = SecondsOf([&] { return effect->postProcess(scene); }, failed);
            environment.endFrame();
            if (measured)
            {
                frameSeconds += frame;
                effectSeconds += dof;
            }
            return frame + dof;
        };
        TimeTurns(state, [&](bool timed) { return runFrame(timed); }, failed, "a step failed");
        if (frameSeconds + effectSeconds > 0.0)
        {
            state.counters["dof_share"] = effectSeconds / (frameSeconds + effectSeconds);
            state.counters["dof_ms"] = 1e3 * effectSeconds / double(state.iterations());
        }
        system.clear();
        effectScene.reset();
        Scene::BeginFrame();
    }
    BENCHMARK(BM_DepthOfFieldShare)->ArgName("blur")->Arg(20)->Arg(60)->UseManualTime()->Unit(benchmark::kMillisecond);

    // Every pixel within the radius, each weighted by whether its own circle reaches this pixel.
    const char* const GATHER_FRAGMENT = R"(#version 450
        uniform sampler2D Source;
        uniform sampler2D Depth;
        uniform int Radius;
        uniform vec2 NearFar;
        uniform float FocusPoint;
        uniform float FocusScale;
        layout(location = 0) out vec4 Color;
        float Circle(ivec2 texel)
        {
            const float depth = texelFetch(Depth, texel, 0).r;
            const float z = NearFar.x * NearFar.y / max(NearFar.y - depth * (NearFar.y - NearFar.x), 1e-6);
            return abs(clamp(FocusScale * (z - FocusPoint) / max(z, 1e-4), -1.0, 1.0)) * float(Radius);
        }
        void main()
        {
            const ivec2 size = textureSize(Source, 0);
            const ivec2 center = ivec2(gl_FragCoord.xy);
            vec3 sum = vec3(0.0);
            float total = 0.0;
            for (int y = -Radius; y <= Radius; ++y)
                for (int x = -Radius; x <= Radius; ++x)
                {
                    const float distance = length(vec2(x, y));
                    if (distance > float(Radius))
                        continue;
                    const ivec2 texel = clamp(center + ivec2(x, y), ivec2(0), size - 1);
                    const float weight = clamp(Circle(texel) - distance + 1.0, 0.0, 1.0);
                    sum += texelFetch(Source, texel, 0).rgb * weight;
                    total += weight;
                }
            Color = vec4(total > 0.0 ? sum / total : texelFetch(Source, center, 0).rgb, 1.0);
        })";

    class Gather
    {
    public:
        Gather()
        {
            m_program = LinkFullscreenProgram(GATHER_FRAGMENT);
            m_ready = m_program != 0 && m_target.create(WIDTH, HEIGHT, TEXEL_FORMAT_RGBA16F) == ERROR_CODE_NONE;
            glCreateVertexArrays(1, &m_vertexArray);
            glCreateFramebuffers(1, &m_framebuffer);
            glNamedFramebufferTexture(m_framebuffer, GL_COLOR_ATTACHMENT0, m_target.getTexture(), 0);
        }

        ~Gather()
        {
            glDeleteFramebuffers(1, &m_framebuffer);
            glDeleteVertexArrays(1, &m_vertexArray);
            glDeleteProgram(m_program);
            m_target.destroy();
        }

        bool ready() const { return m_ready; }

        // Into a target of its own, then copied back, as the effect leaves its result in the frame.
        void run(Texture2D& frame, Texture2D& depth, int radius, float focusPoint, float focusScale)
        {
            GLint vertexArray = 0;
            glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertexArray);
            glUseProgram(m_program);
            glBindVertexArray(m_vertexArray);
            glBindTextureUnit(0, frame.getTexture());
            glBindTextureUnit(1, depth.getTexture());
            glUniform1i(glGetUniformLocation(m_program, "Source"), 0);
            glUniform1i(glGetUniformLocation(m_program, "Depth"), 1);
            glUniform1i(glGetUniformLocation(m_program, "Radius"), radius);
            glUniform2f(glGetUniformLocation(m_program, "NearFar"), RenderInterface::s_camera.m_near,
                        RenderInterface::s_camera.m_far);
            glUniform1f(glGetUniformLocation(m_program, "FocusPoint"), focusPoint);
            glUniform1f(glGetUniformLocation(m_program, "FocusScale"), focusScale);
            glViewport(0, 0, GLsizei(WIDTH), GLsizei(HEIGHT));
            glDisable(GL_BLEND);
            glDisable(GL_DEPTH_TEST);
            glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
            glDrawArrays(GL_TRIANGLES, 0, 3);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glUseProgram(0);
            glCopyImageSubData(m_target.getTexture(), GL_TEXTURE_2D, 0, 0, 0, 0, frame.getTexture(), GL_TEXTURE_2D, 0, 0,
                               0, 0, GLsizei(WIDTH), GLsizei(HEIGHT), 1);
            glBindVertexArray(GLuint(vertexArray));
            RenderInterface::ForgetInstalledGraphicsPipelineState();
        }

    private:
        GLuint m_program = 0;
        GLuint m_vertexArray = 0;
        GLuint m_framebuffer = 0;
        Texture2D m_target;
        bool m_ready = false;
    };

    void BM_DepthOfFieldAgainstGather(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        auto effectScene = std::make_unique<EffectScene>();
        Scene& scene = effectScene->scene;
        Compositing::CompositingSystem system;
        Compositing::DepthOfField* effect = AddDepthOfField(system, effectScene->camera);
        Gather gather;
        if (!effect || !gather.ready())
        {
            state.SkipWithError("no depth of field or no gather program");
            return;
        }
        const GeometryBuffer::DrawCallbacks callbacks;
        bool failed = false;
        SecondsOf([&] { return GeometryBuffer::FillBuffers(scene, callbacks); }, failed);
        const Compositing::DepthOfField::Sizes sizes =
            Compositing::DepthOfField::GetSizes(WIDTH, HEIGHT, effect->m_maxBlurSize);
        const int radius = 2 * int(sizes.m_maxBlurPixels);
        const float focusScale =
            Compositing::DepthOfField::GetFocusScale(effect->m_aperture, effect->m_focalLength, effect->m_focusDistance);
        Texture2D& frame = GeometryBuffer::Get(GBUFFER_COLOR);
        const auto run = [&]() -> ErrorCode {
            if (state.range(0) == 0)
                return effect->postProcess(scene);
            gather.run(frame, GeometryBuffer::Get(GBUFFER_DEPTH), radius, effect->m_focusDistance, focusScale);
            return ERROR_CODE_NONE;
        };
        TimeTurns(state, [&](bool) { return SecondsOf(run, failed); }, failed, "the pass failed");
        state.counters["radius_px"] = radius;
        system.clear();
        effectScene.reset();
        Scene::BeginFrame();
    }
    BENCHMARK(BM_DepthOfFieldAgainstGather)
        ->ArgName("method")
        ->Arg(0)
        ->Arg(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    // A generator of its own: a snippet that mixes its parameter colour into the colour.
    struct BenchGenerator
    {
        explicit BenchGenerator(float value)
        {
            m_shader.create("void main(in vec3 uvw, inout vec4 color)\r\n{\r\n    color = mix(color, Tint, 0.5);\r\n}\r\n",
                            "main");
            m_bindings.resize(1);
            Procedurals::Internal::SetBindingName(m_bindings.m_entries[0], "Tint");
            m_bindings.m_entries[0].m_kind = 1;
            Procedurals::Internal::SetBindingVector(m_bindings.m_entries[0], glm::vec4(value, 0.5f, 0.25f, 1.0f));
        }
        ~BenchGenerator() { m_shader.destroy(); }

        Rendering::Shader m_shader;
        Procedurals::Internal::Bindings m_bindings;
    };

    void BM_GeneratorChains(benchmark::State& state)
    {
        Environment& environment = Environment::Get();
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        const bool background = state.range(0) != 0;
        const uint generatorCount = uint(state.range(1));
        const bool rebuild = state.range(2) != 0;
        auto effectScene = std::make_unique<EffectScene>();
        Scene& scene = effectScene->scene;
        Compositing::CompositingSystem system;
        Compositing::Overlay* overlay = background ? nullptr : system.addComponent<Compositing::Overlay>(effectScene->camera);
        Compositing::BackgroundPass* pass = background ? system.addComponent<Compositing::BackgroundPass>() : nullptr;
        Compositing::CompositingComponentBase* component = background ? static_cast<Compositing::CompositingComponentBase*>(pass)
                                                                      : overlay;
        Texture2D& frame = GeometryBuffer::Get(GBUFFER_COLOR);
        const ScratchTexture<Texture2D> other(WIDTH, HEIGHT, TEXEL_FORMAT_RGBA16F, 1);
        if (!component || !other.hasTexture())
        {
            state.SkipWithError("no effect");
            return;
        }
        std::vector<std::unique_ptr<BenchGenerator>> generators;
        for (uint i = 0; i < generatorCount; ++i)
        {
            generators.push_back(std::make_unique<BenchGenerator>(float(i) / 4.0f));
            component->addGenerator(&generators.back()->m_shader, &generators.back()->m_bindings);
        }
        // A new comment in the first snippet changes the assembled text, as a structural change
        // of a generator does; without generators, the program is dropped from the effect.
        Rendering::Shader& shader = background ? pass->m_shader : overlay->m_shader;
        uint revision = 0;
        bool failed = false;
        const auto run = [&]() -> ErrorCode {
            if (rebuild && !generators.empty())
            {
                const std::string text = "// revision " + std::to_string(++revision) +
                                         "\r\nvoid main(in vec3 uvw, inout vec4 color)\r\n{\r\n    color = mix(color, Tint, "
                                         "0.5);\r\n}\r\n";
                generators[0]->m_shader.create(text.c_str(), "main");
            }
            else if (rebuild && shader.m_identifier != 0)
                shader.destroy();
            const ErrorCode code = background ? pass->composite(scene) : overlay->composite(scene, frame, *other, 0.0f);
            environment.endFrame();
            return code;
        };
        TimeTurns(state, [&](bool) { return SecondsOf(run, failed); }, failed, "the pass failed");
        system.clear();
        generators.clear();
        effectScene.reset();
        Scene::BeginFrame();
    }
    BENCHMARK(BM_GeneratorChains)
        ->ArgNames({"effect", "generators", "rebuild"})
        ->ArgsProduct({{0, 1}, {0, 1, 4}, {0, 1}})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
} // namespace
