/*
 * Declares an effect that keeps its settings in plain fields and the static program through which
 * its instances draw. For each pass composite copies the fields into the program's parameters.
 */
#pragma once

#include "Compositing/CompositingSystem.h"
#include "Rendering/Program.h"

namespace Compositing
{
    class ChromaticDispersionProgram : public Rendering::ProgramDeclaration<ChromaticDispersionProgram>
    {
    public:
        static constexpr const char* s_name = "ChromaticDispersion";

        ChromaticDispersionProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetChromaticDispersionKernel();

        // Indices that declareParameters fills in and getParameter takes, not the values of the
        // parameters.
        uint m_colorBuffer;
        uint m_strength;
        uint m_falloff;
        uint m_blendAmount;
        uint m_blendChannels;
    };

    // Colour fringes that grow towards the border of the image, as a lens disperses light.
    class ChromaticDispersion : public CameraComponentBase
    {
    public:
        ChromaticDispersion(const ObjectRef<Camera>& camera, CompositingSystem* system);

        ErrorCode composite(Scene& scene, Rendering::Texture2D& input, Rendering::Texture2D& output,
                            float elapsedTime) override;

        float m_strength = 1.0f;
        float m_falloff = 3.0f;

        // One program for all instances: a setting that differs between cameras belongs in a field
        // of the component, not here.
        static ChromaticDispersionProgram s_program;
    };
} // namespace Compositing

REFLECT_TYPE(Compositing::ChromaticDispersionProgram, "Compositing::ChromaticDispersionProgram");
REFLECT_TYPE(Compositing::ChromaticDispersion, "Compositing::ChromaticDispersion");
