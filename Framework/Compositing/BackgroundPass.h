#pragma once

#include "Compositing/CompositingSystem.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"
#include "Rendering/Shader.h"

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <string>

namespace Compositing
{
    class BackgroundPassProgram : public Rendering::ProgramDeclaration<BackgroundPassProgram>
    {
    public:
        static constexpr const char* s_name = "BackgroundPass";

        BackgroundPassProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetBackgroundPassKernel();

        uint m_constantBuffer;
        uint m_pixelShader;
        uint m_background;
        uint m_backgroundColor;
        uint m_backgroundAspect;
        uint m_backgroundIntensity;
    };

    // The scene's background in place of the sky, drawn in the deferred stage where no geometry
    // was drawn: a texture (flat or around the viewer), else a colour, through a generator chain.
    class BackgroundPass : public CompositeComponentBase
    {
    public:
        enum ProjectionMode : uint
        {
            PROJECTION_MODE_FLAT = 0,
            PROJECTION_MODE_SPHERICAL = 1,
        };

        explicit BackgroundPass(CompositingSystem* system);
        ~BackgroundPass() override;

        ErrorCode composite(Scene& scene) override;
        // True, with the colour the pass would draw, when it draws one colour at every pixel:
        // no texture and no generator that changes it.
        bool plainColor(glm::vec4& color) const;

        ObjectRef<Texture> m_texture;
        ProjectionMode m_projectionMode = PROJECTION_MODE_FLAT;
        glm::vec3 m_backgroundColor{0.0f};
        float m_backgroundAspect = 1.0f;
        float m_backgroundIntensity = 1.0f;
        Rendering::Shader m_shader;
        std::string m_shaderSource;

        static BackgroundPassProgram s_program;
        // On while the pass draws a texture, and while it projects it around the viewer.
        static Rendering::ContextSwitch s_hasMapSwitch;
        static Rendering::ContextSwitch s_aroundViewerSwitch;
    };
} // namespace Compositing

REFLECT_TYPE(Compositing::BackgroundPassProgram, "Compositing::BackgroundPassProgram");
REFLECT_TYPE(Compositing::BackgroundPass, "Compositing::BackgroundPass");
REFLECT_TYPE(Compositing::BackgroundPass::ProjectionMode, "Compositing::BackgroundPass::ProjectionMode");
