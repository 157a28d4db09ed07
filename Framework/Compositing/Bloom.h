#pragma once

#include "Compositing/CompositingSystem.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"
#include "Rendering/Texture.h"

#include <array>

#include <glm/mat3x3.hpp>

namespace Compositing
{
    // The glow's passes: the half-resolution chain's downsampling, a separable blur, and the
    // blend of a blurred level onto the image.
    class BloomProgram : public Rendering::ProgramDeclaration<BloomProgram>
    {
    public:
        static constexpr const char* s_name = "Bloom";

        BloomProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetBlurKernel();
        static const Rendering::Kernel& GetBlendKernel();
        static const Rendering::Kernel& GetDownsampleKernel();

        uint m_colorBuffer;
        uint m_lensDirtBuffer;
        uint m_blurDirection;
        uint m_lensDirtBlend;
        uint m_lensDirtAspect;
        uint m_blendWeight;
        uint m_levelWeights;
        uint m_threshold;
        uint m_lumaClamp;
        uint m_mipLevel;
    };

    // Makes bright parts of the image glow: a chain of at most five half-resolution levels, each
    // blurred and added back with its weight, the full-resolution blur last. It works in place,
    // adding onto its input; lens dirt can modulate the glow.
    class Bloom : public CameraComponentBase
    {
    public:
        static constexpr uint MAX_LEVEL_COUNT = 5;
        static constexpr const char* LENS_DIRT_FILE = "Media/Textures/LensDirt.dds";
        // The weight of each chain level before they are scaled to the intensity: level 0 is the
        // full-resolution image, level L the chain's mip level L - 1.
        static constexpr std::array<float, MAX_LEVEL_COUNT + 1> LEVEL_WEIGHTS = {0.92f, 0.25f, 0.75f,
                                                                                 1.5f,  2.5f,  3.0f};

        Bloom(const ObjectRef<Camera>& camera, CompositingSystem* system);

        ErrorCode composite(Scene& scene, Rendering::Texture2D& input, Rendering::Texture2D& output,
                            float elapsedTime) override;

        // The half-resolution chain of an input of width x height: its level-0 size and its
        // number of levels.
        struct Chain
        {
            uint m_width;
            uint m_height;
            uint m_levelCount;
        };
        static Chain GetChain(uint width, uint height);
        // The level weights of a chain, summing to the intensity; those past its levels are 0.
        static std::array<float, MAX_LEVEL_COUNT + 1> GetWeights(uint levelCount, float intensity);
        // The weights of chain levels 1 to MAX_LEVEL_COUNT as the blend reads them: level L at
        // column (L - 1) / 3, row (L - 1) % 3.
        static glm::mat3 GetLevelWeights(const std::array<float, MAX_LEVEL_COUNT + 1>& weights);
        // Width over height of the dirt image, each at least 1.
        float getLensDirtAspect() const;

        float m_intensity = 1.0f;
        float m_threshold = 0.0f;
        float m_lumaClamp = 0.1f;
        float m_lensDirtBlend = 0.0f;
        // The file's image, or one neutral texel when it could not be read.
        Rendering::Texture2D m_lensDirtTexture;

        static BloomProgram s_program;
        static Rendering::ContextSwitch s_doBlendSwitch;
        static Rendering::ContextSwitch s_doLensDirtSwitch;
        // On for the passes that read the image itself: the first downsample and the
        // full-resolution blur across.
        static Rendering::ContextSwitch s_prefilterSwitch;

    private:
        void loadLensDirt();
    };
} // namespace Compositing

REFLECT_TYPE(Compositing::BloomProgram, "Compositing::BloomProgram");
REFLECT_TYPE(Compositing::Bloom, "Compositing::Bloom");
