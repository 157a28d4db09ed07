// The GI denoiser beside a plain separable box blur of the same radius (8 pixels), both on the GPU,
// on a 16:9 frame of noisy light over two surfaces at different depths, left and right of a
// vertical edge, each lit by its own smooth gradient; every frame brings new noise, as a photon
// gather does. Each reports "rms", its error against the clean light, beside "input_rms", the
// noisy input's. The denoiser runs as on a frame whose every pixel is new (the first frame, or a
// camera cut: every tile blurred) and as on a still frame whose history has settled (every tile
// copied). Uploading each frame's noise is not timed. Sizes are the frame's width in pixels.
//
// The "Photon" contenders take a real frame instead: the plane with 16 cubes under a spot light
// casting 10^4 photons (one bounce: they land on the cubes), drawn through the lighting system;
// their input is the raw photon gather before the denoiser and the clean light they are measured
// against is the raw gather of the same frame with 16 times the photons (a reflective shadow map
// four times finer). "rms" and "input_rms" are then relative to the reference's own root mean
// square, "mean_ratio" compares the two gathers' means and "lit_share" is the share of pixels the
// reference lights. 10^4: from 10^5 photons up, the reference's tiles pass their 512 entries and
// it comes out darker than the gather it should judge. The photons do not change from frame to
// frame on a still camera, so the settled history has no new samples to blend.
#include "Denoising/GIDenoiser.h"
#include "Lighting/LightingSystem.h"
#include "Lighting/PhotonMapping.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/ProgramInternal.h"
#include "Rendering/Texture.h"

#include "BenchmarkGlContext.h"
#include "SizedContenders.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace
{
    using namespace Rendering;

    constexpr const char* TITLE = "GIDenoiserBenchmarks";
    constexpr int BLUR_RADIUS = 8;

    BenchmarkFrameEnvironment& Environment()
    {
        return BenchmarkFrameEnvironment::Get(TITLE);
    }

    constexpr uint PHOTON_COUNT = 10000;
    constexpr uint REFERENCE_FACTOR = 16;

    // A lit frame's G-buffer (depth and normals) and its raw photon gathers, read back.
    struct PhotonCapture
    {
        std::vector<float> depth;
        std::vector<float> normal;
        std::vector<float> gather;
        std::vector<float> reference;
    };

    std::vector<float> ReadBack(const TextureBase& texture, GLenum format, size_t count)
    {
        std::vector<float> texels(count);
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        glGetTextureImage(texture.getTexture(), 0, format, GL_FLOAT, GLsizei(count * sizeof(float)), texels.data());
        return texels;
    }

    // The raw gather of `photonCount` photons once the frame has settled (the culling buffer
    // takes its size from a read-back five frames late); empty when a frame fails.
    std::vector<float> GatherPhotons(uint width, uint height, uint photonCount, PhotonCapture* geometry)
    {
        BenchmarkFrameScene frameScene(16, 1);
        Scene& scene = frameScene.scene;
        RenderInterface::s_camera.m_aspect = float(width) / float(height);
        const ObjectRef<Light> spot(scene.m_lights.m_ids[0], &scene.m_lights);
        auto lighting = std::make_unique<Lighting::LightingSystem>();
        Lighting::PhotonMapping* caster = lighting->addComponent<Lighting::PhotonMapping>(spot);
        if (!caster)
            return {};
        caster->m_photonCount = photonCount;
        GeometryBuffer::DrawCallbacks callbacks;
        callbacks.m_preDrawCallback = [](Scene& frame, void* system)
        { return static_cast<Lighting::LightingSystem*>(system)->preDraw(frame); };
        callbacks.m_drawDeferredCallback = [](Scene& frame, void* system)
        { return static_cast<Lighting::LightingSystem*>(system)->drawDeferred(frame); };
        callbacks.m_postProcessCallback = [](Scene& frame, void* system)
        { return static_cast<Lighting::LightingSystem*>(system)->postProcess(frame); };
        callbacks.m_userData = lighting.get();
        std::vector<float> gather;
        bool done = true;
        for (uint frame = 0; done && frame < FRAME_POOL_COUNT + 3; ++frame)
        {
            done = lighting->update(scene, 0.0f) == ERROR_CODE_NONE &&
                   GeometryBuffer::FillBuffers(scene, callbacks) == ERROR_CODE_NONE &&
                   GeometryBuffer::UpdatePreviousBuffers() == ERROR_CODE_NONE;
            glFinish();
            Environment().endFrame();
        }
        const size_t pixels = size_t(width) * height;
        if (done)
        {
            gather = ReadBack(Lighting::PhotonMapping::s_diffuseBuffer, GL_RGBA, pixels * 4);
            if (geometry)
            {
                geometry->depth = ReadBack(GeometryBuffer::Get(GBUFFER_DEPTH), GL_DEPTH_COMPONENT, pixels);
                geometry->normal = ReadBack(GeometryBuffer::Get(GBUFFER_NORMAL), GL_RGBA, pixels * 4);
            }
        }
        lighting.reset();
        Lighting::LightingSystem::Clear();
        return gather;
    }

    // Made once per width for every contender that needs it.
    const PhotonCapture* CapturePhotons(uint width, uint height)
    {
        static std::map<uint, PhotonCapture> s_captures;
        const auto found = s_captures.find(width);
        if (found != s_captures.end())
            return found->second.gather.empty() ? nullptr : &found->second;
        PhotonCapture& capture = s_captures[width];
        capture.reference = GatherPhotons(width, height, PHOTON_COUNT * REFERENCE_FACTOR, nullptr);
        if (!capture.reference.empty())
            capture.gather = GatherPhotons(width, height, PHOTON_COUNT, &capture);
        return capture.gather.empty() ? nullptr : &capture;
    }

    // The G-buffer of the frame, the clean light and its noisy estimate.
    struct Frame
    {
        static constexpr uint NOISE_FRAMES = 4096;

        uint width = 0;
        uint height = 0;
        std::vector<float> clean;
        // Relative noise in [-0.8, 0.8]; frame f reads it from its own offset.
        std::vector<float> noise;
        std::vector<float> noisy;
        Texture2D input;
        // The photon gather's G-buffer and light in place of the synthetic ones.
        const PhotonCapture* photons = nullptr;
        // What the error is divided by: the clean light's root mean square with photons (the error
        // is then relative to the light itself), else 1.
        double scale = 1.0;

        // A still camera; with `fresh` the previous frame showed only background, so no pixel
        // has a history.
        bool make(uint frameWidth, bool fresh, bool fromPhotons = false)
        {
            width = frameWidth;
            height = frameWidth * 9 / 16;
            if (!Environment().resize(width, height))
                return false;
            if (fromPhotons)
                return makeFromPhotons(fresh);
            RenderInterface::s_camera = Camera();
            RenderInterface::s_camera.m_far = 100.0f;
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            GeometryBuffer::s_previousViewMatrix = *matrices.m_view;

            const size_t pixels = size_t(width) * height;
            std::vector<float> depth(pixels), previousDepth(pixels, 1.0f);
            clean.assign(pixels * 4, 1.0f);
            for (size_t i = 0; i < pixels; ++i)
            {
                const float x = float(i % width) / float(width);
                const float y = float(i / width) / float(height);
                const bool near = x < 0.5f;
                depth[i] = near ? 0.5f : 0.95f;
                for (int c = 0; c < 3; ++c)
                    clean[i * 4 + c] = near ? 0.2f + 0.3f * x : 0.8f - 0.3f * y;
            }
            std::mt19937 random(width);
            std::uniform_real_distribution<float> unit(-0.8f, 0.8f);
            noise.resize((pixels + NOISE_FRAMES) * 4);
            for (float& value : noise)
                value = unit(random);
            const float up[4] = {0.5f, 1.0f, 0.5f, 0.0f};
            const float still[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            glClearTexImage(GeometryBuffer::Get(GBUFFER_NORMAL).getTexture(), 0, GL_RGBA, GL_FLOAT, up);
            glClearTexImage(GeometryBuffer::Get(GBUFFER_PREVIOUS_NORMAL).getTexture(), 0, GL_RGBA, GL_FLOAT, up);
            glClearTexImage(GeometryBuffer::Get(GBUFFER_VELOCITY).getTexture(), 0, GL_RGBA, GL_FLOAT, still);
            glTextureSubImage2D(GeometryBuffer::Get(GBUFFER_DEPTH).getTexture(), 0, 0, 0, GLsizei(width),
                                GLsizei(height), GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
            glTextureSubImage2D(GeometryBuffer::Get(GBUFFER_PREVIOUS_DEPTH).getTexture(), 0, 0, 0, GLsizei(width),
                                GLsizei(height), GL_DEPTH_COMPONENT, GL_FLOAT,
                                fresh ? previousDepth.data() : depth.data());
            if (input.create(width, height, TEXEL_FORMAT_RGBA16F) != ERROR_CODE_NONE)
                return false;
            upload(0);
            return true;
        }

        bool makeFromPhotons(bool fresh)
        {
            photons = CapturePhotons(width, height);
            if (!photons)
                return false;
            // The camera the capture was drawn from.
            RenderInterface::s_camera = Camera();
            RenderInterface::s_camera.m_eye = glm::vec3(0.0f, 18.0f, 30.0f);
            RenderInterface::s_camera.m_center = glm::vec3(0.0f);
            RenderInterface::s_camera.m_far = 200.0f;
            RenderInterface::s_camera.m_aspect = float(width) / float(height);
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            GeometryBuffer::s_previousViewMatrix = *matrices.m_view;
            const size_t pixels = size_t(width) * height;
            const std::vector<float> background(pixels, 1.0f);
            const float still[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            glClearTexImage(GeometryBuffer::Get(GBUFFER_VELOCITY).getTexture(), 0, GL_RGBA, GL_FLOAT, still);
            for (const GBuffer target : {GBUFFER_NORMAL, GBUFFER_PREVIOUS_NORMAL})
                glTextureSubImage2D(GeometryBuffer::Get(target).getTexture(), 0, 0, 0, GLsizei(width),
                                    GLsizei(height), GL_RGBA, GL_FLOAT, photons->normal.data());
            glTextureSubImage2D(GeometryBuffer::Get(GBUFFER_DEPTH).getTexture(), 0, 0, 0, GLsizei(width),
                                GLsizei(height), GL_DEPTH_COMPONENT, GL_FLOAT, photons->depth.data());
            glTextureSubImage2D(GeometryBuffer::Get(GBUFFER_PREVIOUS_DEPTH).getTexture(), 0, 0, 0, GLsizei(width),
                                GLsizei(height), GL_DEPTH_COMPONENT, GL_FLOAT,
                                fresh ? background.data() : photons->depth.data());
            clean = photons->reference;
            double squares = 0.0;
            for (size_t i = 0; i < clean.size(); ++i)
                squares += i % 4 == 3 ? 0.0 : double(clean[i]) * double(clean[i]);
            scale = std::max(std::sqrt(squares / double(pixels * 3)), 1e-12);
            if (input.create(width, height, TEXEL_FORMAT_RGBA16F) != ERROR_CODE_NONE)
                return false;
            upload(0);
            return true;
        }

        // The noisy estimate of frame f.
        void upload(uint frameIndex)
        {
            if (photons)
            {
                glTextureSubImage2D(input.getTexture(), 0, 0, 0, GLsizei(width), GLsizei(height), GL_RGBA, GL_FLOAT,
                                    photons->gather.data());
                return;
            }
            const size_t offset = size_t(frameIndex * 1237u % NOISE_FRAMES) * 4;
            noisy.resize(clean.size());
            for (size_t i = 0; i < clean.size(); ++i)
                noisy[i] = i % 4 == 3 ? 1.0f : clean[i] * (1.0f + noise[offset + i]);
            glTextureSubImage2D(input.getTexture(), 0, 0, 0, GLsizei(width), GLsizei(height), GL_RGBA, GL_FLOAT,
                                noisy.data());
        }

        // The share of pixels the reference lights at all.
        double litShare() const
        {
            size_t lit = 0;
            for (size_t i = 0; i < clean.size(); i += 4)
                lit += clean[i] + clean[i + 1] + clean[i + 2] > 0.0f;
            return double(lit) / double(clean.size() / 4);
        }

        // The colour's mean over the frame.
        static double Mean(const std::vector<float>& texels)
        {
            double sum = 0.0;
            for (size_t i = 0; i < texels.size(); ++i)
                sum += i % 4 == 3 ? 0.0 : double(texels[i]);
            return sum / double(texels.size() / 4 * 3);
        }

        // Root mean square of the colour's difference from the clean light.
        double error(const TextureBase& texture) const
        {
            std::vector<float> texels(clean.size());
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glGetTextureImage(texture.getTexture(), 0, GL_RGBA, GL_FLOAT, GLsizei(texels.size() * sizeof(float)),
                              texels.data());
            double sum = 0.0;
            for (size_t i = 0; i < texels.size(); ++i)
                if (i % 4 != 3)
                    sum += double(texels[i] - clean[i]) * double(texels[i] - clean[i]);
            return std::sqrt(sum / double(texels.size() / 4 * 3)) / scale;
        }
    };

    void Denoise(benchmark::State& state, uint width, bool fresh, bool fromPhotons = false)
    {
        if (!Environment().ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        Frame frame;
        Denoising::GIDenoiser denoiser;
        if (!frame.make(width, fresh, fromPhotons) || denoiser.create() != ERROR_CODE_NONE)
        {
            state.SkipWithError("the frame could not be made");
            return;
        }
        Texture2D& output = GeometryBuffer::Get(GBUFFER_DIFFUSE);
        // A settled history has blended more frames than it keeps.
        uint frameIndex = 0;
        for (; frameIndex < (fresh ? 1u : 64u); ++frameIndex)
        {
            frame.upload(frameIndex);
            if (denoiser.apply(frame.input, output) != ERROR_CODE_NONE)
            {
                state.SkipWithError("the denoiser failed");
                return;
            }
            Environment().endFrame();
        }
        glFinish();
        state.counters["rms"] = frame.error(output);
        state.counters["input_rms"] = frame.error(frame.input);
        if (frame.photons)
        {
            // 1 when the gather and the reference carry the same light overall.
            state.counters["mean_ratio"] = Frame::Mean(frame.photons->gather) / Frame::Mean(frame.clean);
            state.counters["lit_share"] = frame.litShare();
        }
        for (auto _ : state)
        {
            state.PauseTiming();
            frame.upload(frameIndex++);
            glFinish();
            state.ResumeTiming();
            denoiser.apply(frame.input, output);
            glFinish();
            Environment().endFrame();
        }
        state.SetItemsProcessed(int64(state.iterations()) * width * frame.height);
    }

    void DenoiseFresh(benchmark::State& state, uint width)
    {
        Denoise(state, width, true);
    }

    void DenoiseSettled(benchmark::State& state, uint width)
    {
        Denoise(state, width, false);
    }

    void DenoisePhotonFresh(benchmark::State& state, uint width)
    {
        Denoise(state, width, true, true);
    }

    void DenoisePhotonSettled(benchmark::State& state, uint width)
    {
        Denoise(state, width, false, true);
    }

    // Horizontal then vertical, each pixel the plain mean of the pixels within the radius.
    constexpr const char* BOX_BLUR_SOURCE = R"(
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform sampler2D Source;
layout(binding = 0, rgba16f) uniform writeonly image2D Target;
uniform ivec2 Direction;
void main()
{
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = textureSize(Source, 0);
    if (any(greaterThanEqual(pixel, size)))
        return;
    vec4 sum = vec4(0.0);
    float count = 0.0;
    for (int i = -RADIUS; i <= RADIUS; ++i)
    {
        const ivec2 neighbour = pixel + i * Direction;
        if (any(lessThan(neighbour, ivec2(0))) || any(greaterThanEqual(neighbour, size)))
            continue;
        sum += texelFetch(Source, neighbour, 0);
        count += 1.0;
    }
    imageStore(Target, pixel, sum / count);
}
)";

    void BoxBlur(benchmark::State& state, uint width, bool fromPhotons)
    {
        if (!Environment().ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        Frame frame;
        Texture2D intermediate;
        Texture2D& output = GeometryBuffer::Get(GBUFFER_DIFFUSE);
        if (!frame.make(width, true, fromPhotons) ||
            intermediate.create(width, frame.height, TEXEL_FORMAT_RGBA16F) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the frame could not be made");
            return;
        }
        const std::string text =
            "#version 450\n#define RADIUS " + std::to_string(BLUR_RADIUS) + "\n" + std::string(BOX_BLUR_SOURCE);
        const char* sources[] = {text.c_str()};
        const GLuint program = glCreateShaderProgramv(GL_COMPUTE_SHADER, 1, sources);
        GLint linked = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (!linked)
        {
            glDeleteProgram(program);
            state.SkipWithError("the box blur did not build");
            return;
        }
        const GLint direction = glGetUniformLocation(program, "Direction");
        const GLuint groupsX = (width + 15) / 16;
        const GLuint groupsY = (frame.height + 15) / 16;
        // Bound through the engine's binding shadow, so that the engine's passes find the units
        // as they are.
        Rendering::Internal::ResourceBindingState& bindings = Rendering::Internal::ResourceBindingState::GetInstance();
        const auto blur = [&]() {
            bindings.useProgram(program);
            bindings.bindTexture2D(0, frame.input.getTexture(), 0);
            bindings.bindImage(0, intermediate.getTexture(), 0, GL_WRITE_ONLY, GL_RGBA16F);
            glUniform2i(direction, 1, 0);
            glDispatchCompute(groupsX, groupsY, 1);
            glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
            bindings.bindTexture2D(0, intermediate.getTexture(), 0);
            bindings.bindImage(0, output.getTexture(), 0, GL_WRITE_ONLY, GL_RGBA16F);
            glUniform2i(direction, 0, 1);
            glDispatchCompute(groupsX, groupsY, 1);
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
        };
        blur();
        glFinish();
        state.counters["rms"] = frame.error(output);
        state.counters["input_rms"] = frame.error(frame.input);
        if (frame.photons)
        {
            // 1 when the gather and the reference carry the same light overall.
            state.counters["mean_ratio"] = Frame::Mean(frame.photons->gather) / Frame::Mean(frame.clean);
            state.counters["lit_share"] = frame.litShare();
        }
        uint frameIndex = 1;
        for (auto _ : state)
        {
            state.PauseTiming();
            frame.upload(frameIndex++);
            glFinish();
            state.ResumeTiming();
            blur();
            glFinish();
            Environment().endFrame();
        }
        state.SetItemsProcessed(int64(state.iterations()) * width * frame.height);
        bindings.useProgram(0);
        glDeleteProgram(program);
    }

    void SyntheticBoxBlur(benchmark::State& state, uint width)
    {
        BoxBlur(state, width, false);
    }

    void PhotonBoxBlur(benchmark::State& state, uint width)
    {
        BoxBlur(state, width, true);
    }

    const bool s_registered = RegisterSizedContenders(
        {
            {"GIDenoiser/Fresh", DenoiseFresh},
            {"GIDenoiser/Settled", DenoiseSettled},
            {"GIDenoiser/BoxBlur", SyntheticBoxBlur},
            {"GIDenoiser/PhotonFresh", DenoisePhotonFresh},
            {"GIDenoiser/PhotonSettled", DenoisePhotonSettled},
            {"GIDenoiser/PhotonBoxBlur", PhotonBoxBlur},
        },
        {320u, 640u});
} // namespace
