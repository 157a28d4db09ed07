#pragma once

#include "Procedurals/Bindings.h"
#include "Rendering/Shader.h"
#include "Texturing/TexturingSystem.h"

#include <glm/vec4.hpp>

#include <string>

namespace Texturing
{
    // Blends another texture into the texture; without one the texels stay.
    class BlendFilter : public TextureFilterBase
    {
    public:
        BlendFilter(const ObjectRef<Texture>& entity, TexturingSystem* system, Scene* scene);
        ErrorCode filter(Scene& scene) override;

        ObjectRef<Texture> m_colorTexture;
    };

    // Kept for the stored blur type; no blur is applied.
    class BlurFilter : public TextureFilterBase
    {
    public:
        enum BlurType : uint
        {
            BLUR_TYPE_BOX = 0,
            BLUR_TYPE_GAUSSIAN = 1,
            BLUR_TYPE_HEXAGONAL = 2,
        };

        BlurFilter(const ObjectRef<Texture>& entity, TexturingSystem* system, Scene* scene);
        ErrorCode filter(Scene& scene) override;
        bool appendContentKey(std::string& key) const override;

        uint m_blurType = BLUR_TYPE_BOX;
    };

    // A user snippet, vec4 main(vec2 uv, vec4 color), gives each texel's new colour; its
    // parameters come from the table. A snippet that does not build leaves the texture as it is.
    class CodeFilter : public TextureFilterBase
    {
    public:
        CodeFilter(const ObjectRef<Texture>& entity, TexturingSystem* system, Scene* scene);
        ~CodeFilter() override;
        ErrorCode filter(Scene& scene) override;
        bool appendContentKey(std::string& key) const override;

        std::string m_shaderSource;
        Procedurals::Internal::Bindings m_bindings;
        Rendering::Shader m_shader;
        Rendering::Shader m_mergedShader;

    private:
        // The last text that did not build: it is not tried, nor its failure logged, again.
        std::string m_failedSource;
    };

    // Blends a constant colour into the texture.
    class ColorFilter : public TextureFilterBase
    {
    public:
        ColorFilter(const ObjectRef<Texture>& entity, TexturingSystem* system, Scene* scene);
        ErrorCode filter(Scene& scene) override;
        bool appendContentKey(std::string& key) const override;

        glm::vec4 m_color{0.0f};
    };

    // Colour raised to 1 / gamma, alpha kept.
    class GammaFilter : public TextureFilterBase
    {
    public:
        GammaFilter(const ObjectRef<Texture>& entity, TexturingSystem* system, Scene* scene);
        ErrorCode filter(Scene& scene) override;
        bool appendContentKey(std::string& key) const override;

        float m_gamma = 1.0f;
    };
}

REFLECT_TYPE(Texturing::BlendFilter, "Texturing::BlendFilter");
REFLECT_TYPE(Texturing::BlurFilter, "Texturing::BlurFilter");
REFLECT_TYPE(Texturing::CodeFilter, "Texturing::CodeFilter");
REFLECT_TYPE(Texturing::ColorFilter, "Texturing::ColorFilter");
REFLECT_TYPE(Texturing::GammaFilter, "Texturing::GammaFilter");
