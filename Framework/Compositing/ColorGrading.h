/*
 * Declares a grading effect, its program and the switch for its optional vignette. The component's
 * fields hold the settings in the units a user edits; composite converts and packs them into the
 * program's fewer, wider parameters. A new setting therefore needs a field, a place in a parameter
 * and a line in composite.
 */
#pragma once

#include "Compositing/CompositingSystem.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace Compositing
{
    class ColorGradingProgram : public Rendering::ProgramDeclaration<ColorGradingProgram>
    {
    public:
        static constexpr const char* s_name = "ColorGrading";

        ColorGradingProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetColorGradingKernel();

        // Indices that declareParameters fills in for getParameter. Lift, gamma and gain each
        // stand for a colour and its offset, and the vignette for three settings.
        uint m_colorBuffer;
        uint m_tintExposure;
        uint m_saturation;
        uint m_contrast;
        uint m_lift;
        uint m_gamma;
        uint m_gain;
        uint m_vignette;
        uint m_blendAmount;
        uint m_blendChannels;
    };

    // Tint, exposure, saturation, contrast, lift-gamma-gain and a vignette.
    class ColorGrading : public CameraComponentBase
    {
    public:
        ColorGrading(const ObjectRef<Camera>& camera, CompositingSystem* system);

        ErrorCode composite(Scene& scene, Rendering::Texture2D& input, Rendering::Texture2D& output,
                            float elapsedTime) override;

        // The vignette is drawn only when it has both a blend and an extent.
        bool usesVignette() const { return m_vignetteBlend > 0.0f && m_vignetteExtent > 0.0f; }

        glm::vec3 m_tint{1.0f};
        float m_exposure = 0.0f;
        float m_saturation = 1.0f;
        // Values below 0 act as 0.
        float m_contrast = 1.0f;
        // Shadow settings feed the lift, midtone settings the gamma and highlight settings the
        // gain.
        glm::vec3 m_shadowColor{0.0f};
        // Offsets in percent.
        float m_shadowOffset = 0.0f;
        glm::vec3 m_midtoneColor{0.0f};
        float m_midtoneOffset = 0.0f;
        glm::vec3 m_highlightColor{0.0f};
        float m_highlightOffset = 0.0f;
        // At 0 the vignette is off. The default extent is already above 0, so raising the blend is
        // enough to turn it on.
        float m_vignetteBlend = 0.0f;
        float m_vignetteIntensity = 15.0f;
        float m_vignetteExtent = 0.25f;

        static ColorGradingProgram s_program;
        static Rendering::ContextSwitch s_useVignetteSwitch;
    };
} // namespace Compositing

REFLECT_TYPE(Compositing::ColorGradingProgram, "Compositing::ColorGradingProgram");
REFLECT_TYPE(Compositing::ColorGrading, "Compositing::ColorGrading");
