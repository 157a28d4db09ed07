/*
 * Checks on the GPU that a depth pyramid keeps, at every level, the smallest depth of the area
 * each texel covers, down to a single texel. ReferencePyramid builds the same levels on the CPU
 * from seeded random depths, and the tests compare them with texels read back or fetched by a
 * compute shader. One create() call both sizes the pyramid and fills it from the source, so no
 * separate build step is needed. The remaining tests cover level counts and sizes, reuse or
 * replacement of the texture, and the refusal of a source without one.
 */
#include "Lighting/Internal/HierarchicalDepthBuffer.h"

#include "../../ContainerTestSupport.h"
#include "../../Rendering/GeometryBufferTestSupport.h"

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

using Lighting::Internal::HierarchicalDepthBuffer;
using TestSupport::LogCapture;

namespace
{
    class HierarchicalDepthBufferTest : public TestSupport::GeometryBufferGpuTest
    {
    protected:
        // Asks GL for the size of the level as allocated, so the tests do not depend on the
        // pyramid's own arithmetic.
        static glm::uvec2 LevelSize(const Rendering::TextureBase& texture, uint level)
        {
            GLint width = 0, height = 0;
            glGetTextureLevelParameteriv(texture.getTexture(), GLint(level), GL_TEXTURE_WIDTH, &width);
            glGetTextureLevelParameteriv(texture.getTexture(), GLint(level), GL_TEXTURE_HEIGHT, &height);
            return glm::uvec2(uint(width), uint(height));
        }

        // Depths in [0.01, 1) for a width x height source, the same for the same seed.
        static std::vector<float> RandomDepths(uint width, uint height, uint seed)
        {
            std::mt19937 random(seed);
            // The lower bound of 0.01 leaves room beneath it for planted depths that are certain
            // to be the nearest.
            std::uniform_real_distribution<float> unit(0.01f, 1.0f);
            std::vector<float> depth(size_t(width) * height);
            for (float& d : depth)
                d = unit(random);
            return depth;
        }

        // The pyramid by the kernels' rule: each texel the nearest depth of its 2 x 2 block, the
        // last texel of a row or column also taking an odd level's last column or row.
        static std::vector<std::vector<float>> ReferencePyramid(const std::vector<float>& depth, uint width,
                                                                uint height)
        {
            // Level 0 is the source unchanged, so a 1 x 1 source gives a single level and the loop
            // never runs.
            std::vector<std::vector<float>> levels{depth};
            glm::uvec2 size(width, height);
            while (size.x > 1 || size.y > 1)
            {
                // Halves and rounds down, but never below 1: 65 x 33 goes to 32 x 16, 16 x 8, 8 x
                // 4, 4 x 2, 2 x 1 and 1 x 1, seven levels in all.
                const glm::uvec2 next(std::max(size.x >> 1, 1u), std::max(size.y >> 1, 1u));
                // Refers into the vector, so it must not be used after the push_back below, which
                // may move the elements.
                const std::vector<float>& above = levels.back();
                std::vector<float> level(size_t(next.x) * next.y);
                for (uint y = 0; y < next.y; ++y)
                    for (uint x = 0; x < next.x; ++x)
                    {
                        // From 65 columns to 32, texel 31 starts at column 62 and runs to 64,
                        // three columns instead of two. Without this, column 64 would reach no
                        // level below the first. When a side is already 1, the range is that one
                        // column.
                        const uint lastX = x == next.x - 1 ? size.x - 1 : std::min(2 * x + 1, size.x - 1);
                        const uint lastY = y == next.y - 1 ? size.y - 1 : std::min(2 * y + 1, size.y - 1);
                        float nearest = std::numeric_limits<float>::infinity();
                        // Both ends are inclusive. At a corner where both sides are odd the block
                        // is 3 x 3.
                        for (uint v = 2 * y; v <= lastY; ++v)
                            for (uint u = 2 * x; u <= lastX; ++u)
                                nearest = std::min(nearest, above[size_t(v) * size.x + u]);
                        level[size_t(y) * next.x + x] = nearest;
                    }
                levels.push_back(std::move(level));
                size = next;
            }
            return levels;
        }
    };

    TEST_F(HierarchicalDepthBufferTest, LevelsFollowTheSourceSize)
    {
        struct Case
        {
            uint width, height, mipCount;
            // One level to probe in the finished pyramid, with the size it must have. For 1920 x
            // 1080, level 9 is 1920 / 512 = 3 by 1080 / 512 = 2, rounded down.
            uint level;
            glm::uvec2 levelSize;
        };
        const Case cases[] = {
            {1920, 1080, 11, 9, {3, 2}}, {1920, 1080, 11, 10, {1, 1}}, {1, 1, 1, 0, {1, 1}},
            {65, 33, 7, 6, {1, 1}},      {65, 33, 7, 1, {32, 16}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
            EXPECT_EQ(HierarchicalDepthBuffer::CalculateMipCount(c.width, c.height), c.mipCount);
            Rendering::Texture2D depth;
            ASSERT_EQ(depth.create(c.width, c.height, Rendering::TEXEL_FORMAT_DEPTH32F), ERROR_CODE_NONE);
            // With one depth everywhere, the smallest is 0.25 at every level, so a single texel of
            // the last level tells whether the chain was carried through.
            FillTexture(depth, {0.25f, 0.0f, 0.0f, 0.0f});
            HierarchicalDepthBuffer pyramid;
            ASSERT_EQ(pyramid.create(depth), ERROR_CODE_NONE);
            EXPECT_EQ(pyramid.m_depthBuffer.getMipCount(), c.mipCount);
            EXPECT_EQ(pyramid.m_depthBuffer.getTexelFormat(), Rendering::TEXEL_FORMAT_R32F);
            EXPECT_EQ(LevelSize(pyramid.m_depthBuffer, c.level), c.levelSize);
            // A depth texture is copied as it is and carried down to the last level.
            const std::vector<float> last = ReadTexture(pyramid.m_depthBuffer, 1, 1, 1, c.mipCount - 1);
            EXPECT_FLOAT_EQ(last[0], 0.25f);
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        }
    }

    TEST_F(HierarchicalDepthBufferTest, EveryLevelKeepsTheNearestDepthItCoversOddEdgesIncluded)
    {
        constexpr uint WIDTH = 65, HEIGHT = 33;
        // Both sides are odd at the first reduction, the case in which the plain 2 x 2 rule would
        // lose a column and a row.
        std::vector<float> depth = RandomDepths(WIDTH, HEIGHT, 5);
        // The odd column and row hold the nearest depths, so a rule that drops them shows.
        depth[size_t(HEIGHT - 1) * WIDTH + WIDTH - 1] = 0.001f;
        // Column 64 of row 10 belongs to texel (31, 5) of level 1, and row 32 of column 7 to texel
        // (3, 15). The corner planted above goes to (31, 15), so column, row and corner are tested
        // apart.
        depth[size_t(10) * WIDTH + WIDTH - 1] = 0.002f;
        depth[size_t(HEIGHT - 1) * WIDTH + 7] = 0.003f;
        Rendering::Texture2D source;
        ASSERT_EQ(source.create(WIDTH, HEIGHT, Rendering::TEXEL_FORMAT_R32F, 1, depth.data()), ERROR_CODE_NONE);

        HierarchicalDepthBuffer pyramid;
        ASSERT_EQ(pyramid.create(source), ERROR_CODE_NONE);
        const std::vector<std::vector<float>> expected = ReferencePyramid(depth, WIDTH, HEIGHT);
        ASSERT_EQ(pyramid.m_depthBuffer.getMipCount(), uint(expected.size()));
        for (uint level = 0; level < expected.size(); ++level)
        {
            const glm::uvec2 size = LevelSize(pyramid.m_depthBuffer, level);
            // Compared first and fatally, so the texels are read only with a size that matches the
            // reference.
            ASSERT_EQ(size_t(size.x) * size.y, expected[level].size()) << "level " << level;
            // Exact equality is right here: source and pyramid are both 32-bit float, and taking a
            // minimum copies a value without rounding.
            EXPECT_EQ(ReadTexture(pyramid.m_depthBuffer, size.x, size.y, 1, level), expected[level])
                << "level " << level;
        }
        // The corner depth is the smallest in the whole image, so it must come through every
        // reduction to the last texel.
        EXPECT_FLOAT_EQ(ReadTexture(pyramid.m_depthBuffer, 1, 1, 1, expected.size() - 1)[0], 0.001f);
        // The image binding is given back: nothing later writes the pyramid through it.
        const Rendering::ShaderParameter& image =
            Lighting::Internal::g_hierarchicalDepthBufferProgram.getParameter(
                Lighting::Internal::g_hierarchicalDepthBufferProgram.m_rwDepthBuffer);
        // The program is a global that outlives this pyramid, so a parameter still set would stay
        // with it.
        EXPECT_EQ(image.m_type, uint(Rendering::SHADER_PARAMETER_TYPE_NONE));
    }

    // The reflections' trace reads the pyramid at a level of its own per invocation, in one
    // fetch with that level: neighbouring invocations, which llvmpipe runs side by side, must each
    // get their own level's depth. Each invocation reads a level and a cell of its own, the
    // levels changing from one invocation to the next; the levels' sizes come from the caller, as
    // the trace works them out from the frame's size.
    TEST_F(HierarchicalDepthBufferTest, EachInvocationFetchesItsOwnLevel)
    {
        constexpr uint WIDTH = 65, HEIGHT = 33;
        std::vector<float> depth = RandomDepths(WIDTH, HEIGHT, 9);
        Rendering::Texture2D source;
        ASSERT_EQ(source.create(WIDTH, HEIGHT, Rendering::TEXEL_FORMAT_R32F, 1, depth.data()), ERROR_CODE_NONE);
        HierarchicalDepthBuffer pyramid;
        ASSERT_EQ(pyramid.create(source), ERROR_CODE_NONE);
        const std::vector<std::vector<float>> expected = ReferencePyramid(depth, WIDTH, HEIGHT);
        const int levels = int(expected.size());

        // The level steps by 5 and shifts by one more every 7 invocations. With the 7 levels of a
        // 65 x 33 pyramid, neighbours never share a level and each run of 7 from a multiple of 7
        // visits all of them. The results block names no binding, so it uses binding 0.
        const char* const text = R"(#version 450
            layout(local_size_x = 64) in;
            uniform sampler2D Pyramid;
            uniform int Levels;
            uniform ivec2 Sizes[16];
            layout(std430) writeonly buffer Results { float results[]; };
            void main()
            {
                const int i = int(gl_GlobalInvocationID.x);
                const int level = (i * 5 + i / 7) % Levels;
                const ivec2 size = Sizes[level];
                const ivec2 cell = ivec2((i * 13) % size.x, (i * 7 + 3) % size.y);
                results[i] = texelFetch(Pyramid, cell, level).r;
            })";
        const GLuint program = TestSupport::LinkComputeProgram(text);
        ASSERT_NE(program, 0u);
        // Must stay a multiple of the shader's local size of 64, because the dispatch runs COUNT /
        // 64 = 4 groups.
        constexpr int COUNT = 256;
        GLuint results = 0;
        glCreateBuffers(1, &results);
        glNamedBufferStorage(results, COUNT * sizeof(float), nullptr, GL_DYNAMIC_STORAGE_BIT);
        // The test drives GL directly, so it remembers the current program and puts it back after
        // the readback.
        GLint savedProgram = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &savedProgram);
        // Has to come before the glUniform calls, which act on the program in use.
        glUseProgram(program);
        glBindTextureUnit(0, pyramid.m_depthBuffer.getTexture());
        glUniform1i(glGetUniformLocation(program, "Pyramid"), 0);
        glUniform1i(glGetUniformLocation(program, "Levels"), levels);
        // Sets only the levels that exist, 7 of the 16 array elements. GL addresses each element
        // by its own name, such as Sizes[3].
        for (int level = 0; level < levels; ++level)
        {
            const glm::uvec2 size = LevelSize(pyramid.m_depthBuffer, uint(level));
            const std::string name = "Sizes[" + std::to_string(level) + "]";
            glUniform2i(glGetUniformLocation(program, name.c_str()), GLint(size.x), GLint(size.y));
        }
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, results);
        glDispatchCompute(COUNT / 64, 1, 1);
        // Makes the shader's writes visible to the buffer read that follows.
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        std::vector<float> fetched(COUNT);
        glGetNamedBufferSubData(results, 0, COUNT * sizeof(float), fetched.data());
        // The program, texture unit 0 and storage binding 0 are released before anything is
        // checked, so a failed expectation cannot leave them set for the next test.
        glUseProgram(GLuint(savedProgram));
        glBindTextureUnit(0, 0);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
        glDeleteBuffers(1, &results);
        glDeleteProgram(program);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

        for (int i = 0; i < COUNT; ++i)
        {
            // These formulas repeat the shader's and must change together with them. Invocation 10
            // takes level (50 + 1) % 7 = 2, which is 16 x 8, and cell (130 % 16, 73 % 8) = (2, 1),
            // so it must match element 1 * 16 + 2 = 18 of that level.
            const int level = (i * 5 + i / 7) % levels;
            const glm::uvec2 size = LevelSize(pyramid.m_depthBuffer, uint(level));
            const glm::uvec2 cell(uint(i * 13) % size.x, uint(i * 7 + 3) % size.y);
            EXPECT_EQ(fetched[size_t(i)], expected[size_t(level)][size_t(cell.y) * size.x + cell.x])
                << "invocation " << i << " at level " << level;
        }
    }

    TEST_F(HierarchicalDepthBufferTest, ANewSizeRecreatesThePyramidAndASourceWithoutTextureIsRefused)
    {
        Rendering::Texture2D small, large, missing;
        ASSERT_EQ(small.create(16, 8, Rendering::TEXEL_FORMAT_DEPTH32F), ERROR_CODE_NONE);
        ASSERT_EQ(large.create(40, 20, Rendering::TEXEL_FORMAT_DEPTH32F), ERROR_CODE_NONE);
        // Different depths for the two sources, so the pyramid's content tells which one it was
        // last built from.
        FillTexture(small, {0.5f, 0.0f, 0.0f, 0.0f});
        FillTexture(large, {0.75f, 0.0f, 0.0f, 0.0f});
        HierarchicalDepthBuffer pyramid;
        ASSERT_EQ(pyramid.create(small), ERROR_CODE_NONE);
        // The texture name stands for identity: if it is unchanged after the second call, the
        // texture was reused.
        const uint first = pyramid.m_depthBuffer.getTexture();
        ASSERT_EQ(pyramid.create(small), ERROR_CODE_NONE);
        EXPECT_EQ(pyramid.m_depthBuffer.getTexture(), first) << "the same size keeps the texture";

        ASSERT_EQ(pyramid.create(large), ERROR_CODE_NONE);
        EXPECT_EQ(LevelSize(pyramid.m_depthBuffer, 0), glm::uvec2(40, 20));
        // 40 x 20, 20 x 10, 10 x 5, 5 x 2, 2 x 1 and 1 x 1 make six levels.
        EXPECT_EQ(pyramid.m_depthBuffer.getMipCount(), 6u);

        // Read again after the size change, as the reference point for the refused call below.
        const uint texture = pyramid.m_depthBuffer.getTexture();
        LogCapture log;
        EXPECT_EQ(pyramid.create(missing), ERROR_CODE_INVALID_ARGUMENT);
        EXPECT_EQ(log.count("An invalid depth buffer was supplied, cannot calculate depth hierarchy"), 1u);
        EXPECT_EQ(pyramid.m_depthBuffer.getTexture(), texture);
        // The refusal leaves the content alone too: level 0 still holds the large source's depth.
        EXPECT_FLOAT_EQ(ReadTexture(pyramid.m_depthBuffer, 40, 20, 1, 0)[0], 0.75f);

        const uint liveTextures = Rendering::TextureBase::s_liveTextureCount;
        EXPECT_EQ(pyramid.destroy(), ERROR_CODE_NONE);
        EXPECT_EQ(pyramid.m_depthBuffer.getTexture(), 0u);
        // The pyramid owns a single texture for all its levels, so destroy() lowers the live count
        // by one.
        EXPECT_EQ(Rendering::TextureBase::s_liveTextureCount, liveTextures - 1);
    }
}
