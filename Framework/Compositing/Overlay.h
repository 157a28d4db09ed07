#pragma once

#include "Compositing/CompositingSystem.h"
#include "Rendering/Program.h"
#include "Rendering/Shader.h"

#include <string>

namespace Compositing
{
    class OverlayProgram : public Rendering::ProgramDeclaration<OverlayProgram>
    {
    public:
        static constexpr const char* s_name = "Overlay";

        OverlayProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetOverlayKernel();

        uint m_constantBuffer;
        uint m_depthBuffer;
        uint m_colorBuffer;
        uint m_pixelShader;
        uint m_texture;
        uint m_textureAspect;
        uint m_intensity;
        uint m_blendMode;
        uint m_blendAmount;
        uint m_blendChannels;
    };

    // A picture laid over the camera's image: a scene texture, the colour of a generator chain,
    // or the chain applied to the texture, blended in with the effect's blend values.
    class Overlay : public CameraComponentBase
    {
    public:
        // The texture index that names no texture.
        static constexpr uint NO_TEXTURE = 0xFFFFFFFFu;
        static constexpr float MIN_TEXTURE_ASPECT = 1e-4f;

        Overlay(const ObjectRef<Camera>& camera, CompositingSystem* system);
        ~Overlay() override;

        ErrorCode composite(Scene& scene, Rendering::Texture2D& input, Rendering::Texture2D& output,
                            float elapsedTime) override;
        // With neither a texture nor a usable generator there is nothing to lay over.
        bool changesImage() const override;

        // The texture-array location of the texture, NO_TEXTURE when the handle is empty or stale.
        static uint GetTextureIndex(const ObjectRef<Texture>& texture);

        Rendering::Shader m_shader;
        float m_textureAspect = 1.0f;
        float m_intensity = 1.0f;
        ObjectRef<Texture> m_texture;
        std::string m_shaderSource;

        static OverlayProgram s_program;
    };
} // namespace Compositing

REFLECT_TYPE(Compositing::OverlayProgram, "Compositing::OverlayProgram");
REFLECT_TYPE(Compositing::Overlay, "Compositing::Overlay");
