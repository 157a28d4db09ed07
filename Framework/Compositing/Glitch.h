#pragma once

#include "Compositing/CompositingSystem.h"
#include "Rendering/Program.h"

namespace Compositing
{
    class GlitchProgram : public Rendering::ProgramDeclaration<GlitchProgram>
    {
    public:
        static constexpr const char* s_name = "Glitch";

        GlitchProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetGlitchKernel();

        uint m_inputBuffer;
        uint m_time;
        uint m_rgbIntensity;
        uint m_displaceIntensity;
        uint m_interlaceIntensity;
        uint m_dropoutIntensity;
        uint m_blendAmount;
        uint m_blendChannels;
    };

    // Digital distortion: split colour channels, displaced bands, interlaced lines and dropped
    // blocks, changing with the time the effect has run.
    class Glitch : public CameraComponentBase
    {
    public:
        Glitch(const ObjectRef<Camera>& camera, CompositingSystem* system);

        // Also advances the time by the elapsed time, which is negative when the timeline jumps
        // back.
        ErrorCode composite(Scene& scene, Rendering::Texture2D& input, Rendering::Texture2D& output,
                            float elapsedTime) override;

        float m_time = 0.0f;
        float m_rgbIntensity = 1.0f;
        float m_displaceIntensity = 1.0f;
        float m_interlaceIntensity = 1.0f;
        float m_dropoutIntensity = 1.0f;

        static GlitchProgram s_program;
    };
} // namespace Compositing

REFLECT_TYPE(Compositing::GlitchProgram, "Compositing::GlitchProgram");
REFLECT_TYPE(Compositing::Glitch, "Compositing::Glitch");
