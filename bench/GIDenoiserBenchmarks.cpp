// The GI denoiser beside a plain separable box blur of the same radius (8 pixels), both on the GPU,
// on a 16:9 frame of noisy light over two surfaces at different depths, left and right of a
// vertical edge, each lit by its own smooth gradient; every frame brings new noise, as a photon
// gather does. Each reports "rms", its error against the clean light, beside "input_rms", the
// noisy input's. The denoiser runs as on a frame whose every pixel is new (the first frame, or a
// camera cut: every tile blurred) and as on a still frame whose history has settled (every tile
// copied). Uploading each frame's noise is not timed. Sizes are the frame's width in pixels.
#include "Denoising/GIDenoiser.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/ProgramInternal.h"
#include "Rendering/Texture.h"

#include "BenchmarkGlContext.h"
#include "SizedContenders.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <cmath>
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

        // A still camera; with `fresh` the previous frame showed only background, so no pixel
        // has a history.
        bool make(uint frameWidth, bool fresh)
        {
            width = frameWidth;
            height = frameWidth * 9 / 16;
            if (!Environment().resize(width, height))
                return false;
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

        // The noisy estimate of frame f.
        void upload(uint frameIndex)
        {
            const size_t offset = size_t(frameIndex * 1237u % NOISE_FRAMES) * 4;
            noisy.resize(clean.size());
            for (size_t i = 0; i < clean.size(); ++i)
                noisy[i] = i % 4 == 3 ? 1.0f : clean[i] * (1.0f + noise[offset + i]);
            glTextureSubImage2D(input.getTexture(), 0, 0, 0, GLsizei(width), GLsizei(height), GL_RGBA, GL_FLOAT,
                                noisy.data());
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
            return std::sqrt(sum / double(texels.size() / 4 * 3));
        }
    };

    void Denoise(benchmark::State& state, uint width, bool fresh)
    {
        if (!Environment().ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        Frame frame;
        Denoising::GIDenoiser denoiser;
        if (!frame.make(width, fresh) || denoiser.create() != ERROR_CODE_NONE)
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

    void BoxBlur(benchmark::State& state, uint width)
    {
        if (!Environment().ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        Frame frame;
        Texture2D intermediate;
        Texture2D& output = GeometryBuffer::Get(GBUFFER_DIFFUSE);
        if (!frame.make(width, true) ||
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

    const bool s_registered = RegisterSizedContenders(
        {
            {"GIDenoiser/Fresh", DenoiseFresh},
            {"GIDenoiser/Settled", DenoiseSettled},
            {"GIDenoiser/BoxBlur", BoxBlur},
        },
        {320u, 640u});
} // namespace
