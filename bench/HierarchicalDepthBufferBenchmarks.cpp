// The depth pyramid against GL's own mip generation of the same R32F texture. They do not compute
// the same thing: glGenerateMipmap averages 2 x 2 blocks and drops the odd row and column, the
// pyramid keeps the nearest depth of every texel it covers; the comparison shows what the
// conservative reduction and one dispatch a level cost. Sizes are the square side in pixels.
#include "Lighting/Internal/HierarchicalDepthBuffer.h"
#include "Rendering/Texture.h"

#include "BenchmarkGlContext.h"
#include "SizedContenders.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
    constexpr const char* TITLE = "HierarchicalDepthBufferBenchmarks";

    // A 16:9 frame of random depth whose width is the size.
    bool MakeDepth(Rendering::Texture2D& texture, uint width, uint mipCount)
    {
        const uint height = width * 9 / 16;
        std::mt19937 random(width);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::vector<float> depth(size_t(width) * height);
        for (float& d : depth)
            d = unit(random);
        if (texture.create(width, height, Rendering::TEXEL_FORMAT_R32F, mipCount) != ERROR_CODE_NONE)
            return false;
        glTextureSubImage2D(texture.getTexture(), 0, 0, 0, GLsizei(width), GLsizei(height), GL_RED, GL_FLOAT,
                            depth.data());
        return true;
    }

    void Pyramid(benchmark::State& state, uint width)
    {
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        Rendering::Texture2D depth;
        Lighting::Internal::HierarchicalDepthBuffer pyramid;
        if (!MakeDepth(depth, width, 1) || pyramid.create(depth) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the pyramid could not be built");
            return;
        }
        glFinish();
        for (auto _ : state)
        {
            pyramid.create(depth);
            glFinish();
        }
        state.SetItemsProcessed(int64(state.iterations()) * width * (width * 9 / 16));
    }

    void GenerateMipmap(benchmark::State& state, uint width)
    {
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        Rendering::Texture2D depth;
        const uint mipCount = Lighting::Internal::HierarchicalDepthBuffer::CalculateMipCount(width, width * 9 / 16);
        if (!MakeDepth(depth, width, mipCount))
        {
            state.SkipWithError("the texture could not be made");
            return;
        }
        glGenerateTextureMipmap(depth.getTexture());
        glFinish();
        for (auto _ : state)
        {
            glGenerateTextureMipmap(depth.getTexture());
            glFinish();
        }
        state.SetItemsProcessed(int64(state.iterations()) * width * (width * 9 / 16));
    }

    const bool s_registered = RegisterSizedContenders(
        {
            {"HierarchicalDepthBuffer/Pyramid", Pyramid},
            {"HierarchicalDepthBuffer/GenerateMipmap", GenerateMipmap},
        },
        {320u, 640u, 1920u});
} // namespace
