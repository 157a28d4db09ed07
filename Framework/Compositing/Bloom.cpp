/*
 * Adds a glow to the output by blurring the input at several resolutions and summing the weighted
 * results. composite() fills a half-size mip chain from the input, each level read from the one
 * above, then blurs from the smallest level up, going through a second chain between the two
 * directions. Once the largest chain level is blurred, one pass adds the whole chain to the
 * output; the full-size blur comes last. GetChain() fixes the sizes and GetWeights() each level's
 * share. The lens dirt is loaded at construction, while the program and switches are shared by all
 * Bloom objects.
 */
#include "Compositing/Bloom.h"

#include "Compositing/CompositingPasses.h"
#include "Internal/DDSLoader.h"
#include "Internal/DebugGroup.h"
#include "Memory.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/TextureCache.h"

#include <GL/glew.h>
#include <glm/vec2.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace Compositing
{
    BloomProgram Bloom::s_program;
    Rendering::ContextSwitch Bloom::s_doBlendSwitch("DO_BLEND");
    Rendering::ContextSwitch Bloom::s_doLensDirtSwitch("DO_LENS_DIRT");
    Rendering::ContextSwitch Bloom::s_prefilterSwitch("PREFILTER");

    namespace
    {
        // floor(log2(value)) + 1 for a value of at least 1.
        uint LevelCountOf(uint value)
        {
            // The bit width is the length of a full mip chain: 960 needs 10 bits and halves
            // through 480, 240 and so on to 1 in 10 levels. A value of 0 would give 0.
            return uint(std::bit_width(value));
        }

        // Bytes of a texel of the 8-bit formats whose levels are halved on the CPU; 0 for others.
        uint HalvedTexelSize(Rendering::TexelFormat format)
        {
            // A result of 0 sends loadLensDirt() to the driver's mipmap generation instead of
            // UploadHalvedLevels().
            switch (format)
            {
            case Rendering::TEXEL_FORMAT_R8: return 1;
            case Rendering::TEXEL_FORMAT_RG8: return 2;
            case Rendering::TEXEL_FORMAT_RGB8: return 3;
            case Rendering::TEXEL_FORMAT_RGBA8: return 4;
            default: return 0;
            }
        }

        // Each level below the first from the one above it: every texel the mean of the 2 x 2
        // texels it covers (the last row or column again at an odd edge), each pair's mean rounded
        // up as an 8-bit linear filter halfway between two texels rounds. llvmpipe builds its
        // mipmap blit again in every process, about 40 ms of a warm start; halving the file's
        // image here takes about a millisecond.
        void UploadHalvedLevels(const Rendering::Texture2D& texture, const uint8* pixels, uint texelSize)
        {
            const Rendering::TextureFormat& format =
                Rendering::TextureFormat::s_textureFormats[texture.getTexelFormat()];
            uint width = texture.m_width;
            uint height = texture.m_height;
            // Copies the whole first level, so the caller must have checked that `pixels` holds
            // width * height * texelSize bytes. The first level itself is not uploaded here; the
            // loop starts at level 1.
            std::vector<uint8> above(pixels, pixels + size_t(width) * height * texelSize);
            std::vector<uint8> below;
            for (uint level = 1; level < texture.getMipCount(); ++level)
            {
                // Rounds down but never below 1, which is how OpenGL sizes mip levels; any other
                // size would not match the level that glTextureSubImage2D writes to.
                const uint halfWidth = std::max(width / 2, 1u);
                const uint halfHeight = std::max(height / 2, 1u);
                below.resize(size_t(halfWidth) * halfHeight * texelSize);
                for (uint y = 0; y < halfHeight; ++y)
                {
                    // The clamp takes effect once a side is down to 1 texel, where both rows are
                    // row 0. A height of 5 halves to 2 and reads rows 0 to 3, so the clamp changes
                    // nothing there.
                    const uint8* rows[2] = {&above[size_t(std::min(2 * y, height - 1)) * width * texelSize],
                                            &above[size_t(std::min(2 * y + 1, height - 1)) * width * texelSize]};
                    uint8* out = &below[size_t(y) * halfWidth * texelSize];
                    for (uint x = 0; x < halfWidth; ++x)
                    {
                        const size_t left = size_t(std::min(2 * x, width - 1)) * texelSize;
                        const size_t right = size_t(std::min(2 * x + 1, width - 1)) * texelSize;
                        for (uint c = 0; c < texelSize; ++c)
                        {
                            // Adding 1 before halving rounds up. With 10 and 11 above and 12 and
                            // 12 below, top is 22 / 2 = 11, bottom is 25 / 2 = 12, and the texel
                            // becomes 24 / 2 = 12. The sums are made in uint because two bytes can
                            // exceed 255.
                            const uint top = (uint(rows[0][left + c]) + rows[0][right + c] + 1) / 2;
                            const uint bottom = (uint(rows[1][left + c]) + rows[1][right + c] + 1) / 2;
                            out[size_t(x) * texelSize + c] = uint8((top + bottom + 1) / 2);
                        }
                    }
                }
                glTextureSubImage2D(texture.getTexture(), GLint(level), 0, 0, GLsizei(halfWidth), GLsizei(halfHeight),
                                    format.m_pixelFormat, format.m_componentType, below.data());
                // The level just made becomes the source of the next one. Swapping keeps both
                // allocations, and the resize at the top of the loop fits the old buffer to its
                // new size.
                above.swap(below);
                width = halfWidth;
                height = halfHeight;
            }
        }

        // Confines what a pass samples of a chain texture to one of its levels while the pass
        // draws into another level of the same texture, so that the draw never reads the image it
        // writes. The textures are of mutable storage, which cannot have views; the level range
        // is the same guarantee.
        class SampledLevelScope
        {
        public:
            SampledLevelScope(const Rendering::Texture2D& texture, uint level)
                : m_texture(texture.getTexture())
                , m_lastLevel(texture.getMipCount() - 1)
            {
                // With base and maximum level equal, sampling can reach just this one level,
                // whatever level of detail is asked for.
                glTextureParameteri(m_texture, GL_TEXTURE_BASE_LEVEL, GLint(level));
                glTextureParameteri(m_texture, GL_TEXTURE_MAX_LEVEL, GLint(level));
            }
            ~SampledLevelScope()
            {
                // Opens the full chain again, since the final blend needs more than one level. The
                // upper limit comes from the mip count taken at construction, so the texture must
                // not be recreated while the scope lives.
                glTextureParameteri(m_texture, GL_TEXTURE_BASE_LEVEL, 0);
                glTextureParameteri(m_texture, GL_TEXTURE_MAX_LEVEL, GLint(m_lastLevel));
            }
            SampledLevelScope(const SampledLevelScope&) = delete;
            SampledLevelScope& operator=(const SampledLevelScope&) = delete;

        private:
            GLuint m_texture;
            uint m_lastLevel;
        };
    } // namespace

    void BloomProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lensDirtBuffer, "LensDirtBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blurDirection, "BlurDirection", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lensDirtBlend, "LensDirtBlend", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lensDirtAspect, "LensDirtAspect", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendWeight, "BlendWeight", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_levelWeights, "LevelWeights", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_threshold, "Threshold", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lumaClamp, "LumaClamp", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_mipLevel, "MipLevel", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& BloomProgram::GetBlurKernel()
    {
        static const Rendering::Kernel s_kernel("BloomBlur", 1);
        return s_kernel;
    }

    const Rendering::Kernel& BloomProgram::GetBlendKernel()
    {
        static const Rendering::Kernel s_kernel("BloomBlend", 1);
        return s_kernel;
    }

    const Rendering::Kernel& BloomProgram::GetDownsampleKernel()
    {
        static const Rendering::Kernel s_kernel("BloomDownsample", 1);
        return s_kernel;
    }

    Bloom::Bloom(const ObjectRef<Camera>& camera, CompositingSystem* system)
        : CameraComponentBase(camera, system, &TypeRecordOf<Bloom>())
    {
        m_separateOutput = 0;
        // Creates and fills a texture through OpenGL, so a context has to be current when a Bloom
        // is constructed.
        loadLensDirt();
    }

    void Bloom::loadLensDirt()
    {
        using namespace Rendering;
        ::Internal::DDSLoader loader;
        // Both a file that fails to load and a texture that fails to be created fall through to
        // the white texel below, so composite() can bind m_lensDirtTexture without asking where it
        // came from.
        if (loader.loadDDSFile(LENS_DIRT_FILE) == ERROR_CODE_NONE)
        {
            const ::Internal::DDSLoader::Info info = loader.getInfo();
            const TexelFormat format =
                info.m_texelFormat == TEXEL_FORMAT_COUNT ? TEXEL_FORMAT_RGBA8 : info.m_texelFormat;
            // Enough levels to reach 1 x 1 along the longer side: 1024 x 512 gives 11.
            const uint mipCount = LevelCountOf(std::max(info.m_width, info.m_height));
            if (m_lensDirtTexture.create(info.m_width, info.m_height, format, mipCount, loader.getPixelData()) ==
                ERROR_CODE_NONE)
            {
                // Only a file whose format was recognised holds the image the levels come from.
                const uint texelSize = info.m_texelFormat == format ? HalvedTexelSize(format) : 0;
                // The product is formed in 64 bits so that large dimensions cannot wrap and pass
                // the test. A file shorter than its first level must not reach
                // UploadHalvedLevels(), which copies that level in full.
                if (texelSize != 0 && loader.getPixelDataSize() >= uint64(info.m_width) * info.m_height * texelSize)
                    UploadHalvedLevels(m_lensDirtTexture, static_cast<const uint8*>(loader.getPixelData()), texelSize);
                else
                    glGenerateTextureMipmap(m_lensDirtTexture.getTexture());
                return;
            }
        }
        // One white texel leaves the glow as it is wherever the dirt is applied.
        const uint8 neutral[4] = {255, 255, 255, 255};
        m_lensDirtTexture.create(1, 1, TEXEL_FORMAT_RGBA8, 1, neutral);
    }

    float Bloom::getLensDirtAspect() const
    {
        // Raising both sides to at least 1 avoids a division by zero for a texture without a size.
        // A 2048 x 1024 image gives 2.
        return float(std::max(m_lensDirtTexture.m_width, 1u)) / float(std::max(m_lensDirtTexture.m_height, 1u));
    }

    Bloom::Chain Bloom::GetChain(uint width, uint height)
    {
        // Halves rounding up, so a side of 1 stays 1. The sum is made in 64 bits because the
        // largest uint plus 1 would wrap to 0. 1920 x 1080 gives 960 x 540, hence 10 levels unless
        // MAX_LEVEL_COUNT is lower.
        const uint halfWidth = uint((uint64(width) + 1) / 2);
        const uint halfHeight = uint((uint64(height) + 1) / 2);
        const uint levelCount =
            halfWidth == 0 && halfHeight == 0 ? 0 : std::min(LevelCountOf(std::max(halfWidth, halfHeight)), MAX_LEVEL_COUNT);
        return Chain{halfWidth, halfHeight, levelCount};
    }

    std::array<float, Bloom::MAX_LEVEL_COUNT + 1> Bloom::GetWeights(uint levelCount, float intensity)
    {
        // Slot 0 belongs to the full-size blur and slot n to chain level n - 1. Slots beyond the
        // levels in use stay 0.
        std::array<float, MAX_LEVEL_COUNT + 1> weights = {};
        const uint count = std::min(levelCount, MAX_LEVEL_COUNT) + 1;
        float sum = 0.0f;
        for (uint level = 0; level < count; ++level)
            sum += LEVEL_WEIGHTS[level];
        // Dividing by the sum of the weights in use makes the results add up to `intensity`
        // however many levels there are, so a small image with a short chain gets the same total
        // as a large one. Weights of 3 and 1 at intensity 2 would become 1.5 and 0.5.
        for (uint level = 0; level < count; ++level)
            weights[level] = LEVEL_WEIGHTS[level] / sum * intensity;
        return weights;
    }

    glm::mat3 Bloom::GetLevelWeights(const std::array<float, MAX_LEVEL_COUNT + 1>& weights)
    {
        glm::mat3 levelWeights(0.0f);
        // glm indexes the column first, so weight 5 lands in column 1, row 1. Weight 0 is left out
        // because the full-size blur gets it through m_blendWeight. The matrix has nine places, so
        // MAX_LEVEL_COUNT cannot go beyond 9.
        for (uint level = 1; level <= MAX_LEVEL_COUNT; ++level)
            levelWeights[(level - 1) / 3][(level - 1) % 3] = weights[level];
        return levelWeights;
    }

    // The output is only added to and never cleared here, so it has to hold the picture before the
    // call. A draw that fails ends the function at once, and the output then keeps whatever was
    // added up to that point.
    ErrorCode Bloom::composite(Scene&, Rendering::Texture2D& input, Rendering::Texture2D& output, float)
    {
        using namespace Rendering;
        const uint width = input.m_width;
        const uint height = input.m_height;
        const Chain chain = GetChain(width, height);
        // fullScale takes the horizontal blur of the input, chainLevels the downsampled levels and
        // later their finished blurs, chainBlur the horizontal blurs of the chain. Alternating
        // between the two chains keeps a blur from reading the texture it draws into.
        const ScratchTexture<Texture2D> fullScale(width, height, TEXEL_FORMAT_RGBA16F, 1);
        const ScratchTexture<Texture2D> chainLevels(chain.m_width, chain.m_height, TEXEL_FORMAT_RGBA16F,
                                                    chain.m_levelCount);
        const ScratchTexture<Texture2D> chainBlur(chain.m_width, chain.m_height, TEXEL_FORMAT_RGBA16F,
                                                  chain.m_levelCount);
        // No pass may draw into or read the placeholder of a texture the cache could not give.
        if (!fullScale.hasTexture() || !chainLevels.hasTexture() || !chainBlur.hasTexture())
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "The bloom has no scratch textures for a %ux%u image", width,
                                height);
        const std::array<float, MAX_LEVEL_COUNT + 1> weights = GetWeights(chain.m_levelCount, m_intensity);
        Texture2D& t0 = *fullScale;
        Texture2D& t1 = *chainLevels;
        Texture2D& t2 = *chainBlur;
        // A shift can take the shorter side to 0 while the longer one still has levels to go: an 8
        // x 1 chain at level 2 is 2 wide, and its height of 1 >> 2 = 0 is raised to 1.
        const auto levelWidth = [&](uint level) { return std::max(chain.m_width >> level, 1u); };
        const auto levelHeight = [&](uint level) { return std::max(chain.m_height >> level, 1u); };

        const ::Internal::DebugGroupScope debugGroup("Bloom");
        BloomProgram& program = s_program;
        program.getParameter(program.m_blurDirection).setValue(glm::vec2(1.0f, 0.0f));
        program.getParameter(program.m_threshold).setValue(m_threshold);
        // The parameter gets the complement, so a higher m_lumaClamp means a lower value in the
        // shader: 0.25 is passed as 0.75.
        program.getParameter(program.m_lumaClamp).setValue(1.0f - m_lumaClamp);
        program.getParameter(program.m_lensDirtBlend).setValue(m_lensDirtBlend);
        program.getParameter(program.m_lensDirtBuffer).setTexture(&m_lensDirtTexture);
        const Rendering::Internal::RenderStateScope renderState;
        const Compositing::Internal::BindingsResetScope bindingsReset(program);
        RenderInterface::s_program = &program;
        const Rendering::Internal::SwitchScope lensDirt(s_doLensDirtSwitch, m_lensDirtBlend > 0.0f);
        // Only the passes that read the image itself prefilter it.
        const Rendering::Internal::SwitchScope noPrefilter(s_prefilterSwitch, false);
        program.getParameter(program.m_lensDirtAspect).setValue(getLensDirtAspect());
        ShaderParameter& colorBuffer = program.getParameter(program.m_colorBuffer);
        SamplerState* const linear = &SamplerState::s_linearSamplerState;

        // Runs from large to small because each level is made from the one before it. Level 0
        // reads the input, a different texture, and so needs no SampledLevelScope.
        for (uint level = 0; level < chain.m_levelCount; ++level)
        {
            const ::Internal::DebugGroupScope passGroup("BloomDownsample");
            program.getParameter(program.m_mipLevel).setValue(level);
            colorBuffer.setTexture(level == 0 ? &input : &t1, linear);
            if (level == 0)
            {
                const Rendering::Internal::SwitchScope prefilter(s_prefilterSwitch, true);
                CHECK(Compositing::Internal::DrawFullscreenPass(program, BloomProgram::GetDownsampleKernel(), t1, level,
                                                                levelWidth(level), levelHeight(level)));
                continue;
            }
            const SampledLevelScope previousLevel(t1, level - 1);
            CHECK(Compositing::Internal::DrawFullscreenPass(program, BloomProgram::GetDownsampleKernel(), t1, level,
                                                            levelWidth(level), levelHeight(level)));
        }

        // Counts down to and including 0 without an unsigned wrap: three chain levels give 3, 2,
        // 1, 0. Here 0 means the full-size image and n means chain level n - 1, the same numbering
        // as in `weights`.
        for (uint level = chain.m_levelCount + 1; level-- > 0;)
        {
            program.getParameter(program.m_mipLevel).setValue(level);
            program.getParameter(program.m_blendWeight).setValue(weights[level]);
            const ::Internal::DebugGroupScope passGroup("BloomBlur");
            {
                program.getParameter(program.m_blurDirection).setValue(glm::vec2(1.0f, 0.0f));
                const Rendering::Internal::SwitchScope blend(s_doBlendSwitch, false);
                const Rendering::Internal::SwitchScope prefilter(s_prefilterSwitch, level == 0);
                colorBuffer.setTexture(level == 0 ? &input : &t1, linear);
                if (level == 0)
                    CHECK(Compositing::Internal::DrawFullscreenPass(program, BloomProgram::GetBlurKernel(), t0, 0,
                                                                    width, height));
                else
                    CHECK(Compositing::Internal::DrawFullscreenPass(program, BloomProgram::GetBlurKernel(), t2,
                                                                    level - 1, levelWidth(level - 1),
                                                                    levelHeight(level - 1)));
            }
            {
                // The second half of the separable blur reads what the horizontal pass just wrote.
                // A chain level goes back into t1, replacing its unblurred version; that is
                // harmless to the other levels, as downsampling is already finished. Level 0 goes
                // straight to the output, so it alone blends with its weight here.
                program.getParameter(program.m_blurDirection).setValue(glm::vec2(0.0f, 1.0f));
                const Rendering::Internal::SwitchScope blend(s_doBlendSwitch, level == 0);
                colorBuffer.setTexture(level == 0 ? &t0 : &t2, linear);
                if (level == 0)
                    CHECK(Compositing::Internal::DrawFullscreenPass(program, BloomProgram::GetBlurKernel(), output, 0,
                                                                    width, height, Compositing::Internal::PASS_BLEND_ADD));
                else
                    CHECK(Compositing::Internal::DrawFullscreenPass(program, BloomProgram::GetBlurKernel(), t1,
                                                                    level - 1, levelWidth(level - 1),
                                                                    levelHeight(level - 1)));
            }
            // At level 1 the last chain level has just been blurred, so t1 is complete. Blending
            // any earlier would add levels that are still unblurred.
            if (level != 1)
                continue;
            // Every blurred chain level is added onto the output in one full-resolution pass,
            // before the level-0 blur reads it: one pass over the frame instead of one a level.
            const ::Internal::DebugGroupScope blendGroup("BloomBlend");
            // For this pass the parameter carries the number of chain levels, not the index of
            // one.
            program.getParameter(program.m_mipLevel).setValue(chain.m_levelCount);
            program.getParameter(program.m_levelWeights).setValue(GetLevelWeights(weights));
            colorBuffer.setTexture(&t1, linear);
            CHECK(Compositing::Internal::DrawFullscreenPass(program, BloomProgram::GetBlendKernel(), output, 0,
                                                            output.m_width, output.m_height,
                                                            Compositing::Internal::PASS_BLEND_ADD));
        }
        return ERROR_CODE_NONE;
    }
} // namespace Compositing
