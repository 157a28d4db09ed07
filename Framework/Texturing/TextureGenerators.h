#pragma once

#include "Rendering/Shader.h"
#include "Texturing/TexturingSystem.h"

#include <string>

struct Video;

namespace Texturing
{
    // Writes every texel of the texture from the copied texture (flipped on request) through a
    // chain of generator snippets, merged each frame into one function "main".
    class GenerateTextureProgram : public Rendering::ProgramDeclaration<GenerateTextureProgram>
    {
    public:
        static constexpr const char* s_name = "GenerateTexture";

        GenerateTextureProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetGenerateTextureKernel();

        uint m_constantBuffer;
        uint m_outputBuffer;
        uint m_sourceBuffer;
        uint m_destinationBuffer;
        uint m_bufferDimensions;
        uint m_pixelShader;
        uint m_flipTexture;
    };

    extern GenerateTextureProgram g_generateTextureProgram;

    class GenerateTextureComponent : public TextureGeneratorBase
    {
    public:
        GenerateTextureComponent(const ObjectRef<Texture>& entity, TexturingSystem* system, Scene* scene);
        ~GenerateTextureComponent() override;
        ErrorCode generate(Scene& scene) override;
        // Its live snippets and their tables; false with a copied texture.
        bool appendContentKey(std::string& key) const override;

        Rendering::Shader m_shader;
        // The assembled function: every live generator as "_gen_<n>", then a "main" that calls
        // them in list order.
        std::string m_shaderSource;
    };

    // Marks the texture of a video: its texels come from elsewhere, so generating does nothing.
    class GenerateVideoComponent : public TextureGeneratorBase
    {
    public:
        GenerateVideoComponent(const ObjectRef<Texture>& entity, TexturingSystem* system, Scene* scene);
        ErrorCode generate(Scene& scene) override;

        ObjectRef<Video> m_video;
    };
}

REFLECT_TYPE(Texturing::GenerateTextureProgram, "Texturing::GenerateTextureProgram");
REFLECT_TYPE(Texturing::GenerateTextureComponent, "Texturing::GenerateTextureComponent");
REFLECT_TYPE(Texturing::GenerateVideoComponent, "Texturing::GenerateVideoComponent");
