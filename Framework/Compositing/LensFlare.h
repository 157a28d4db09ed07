#pragma once

#include "Rendering/Program.h"
#include "TypeRecord.h"

namespace Compositing
{
    // Ghosts, a halo, a starburst and lens dirt. Declared with its bindings like every program of
    // the subsystem; nothing builds an effect on it, so it has no kernel.
    class LensFlareProgram : public Rendering::ProgramDeclaration<LensFlareProgram>
    {
    public:
        static constexpr const char* s_name = "LensFlare";

        LensFlareProgram() { declare(); }
        void declareParameters();

        uint m_colorBuffer;
        uint m_rwColorBuffer;
        uint m_lensDirtBuffer;
        uint m_starburstBuffer;
        uint m_ghostColorBuffer;
        uint m_intensity;
        uint m_blurRadius;
        uint m_blurDirection;
        uint m_haloAspect;
        uint m_haloRadius;
        uint m_haloThickness;
        uint m_haloThreshold;
        uint m_ghostCount;
        uint m_ghostSpacing;
        uint m_ghostThreshold;
        uint m_lensDirtAspect;
        uint m_chromaticAberration;
        uint m_featuresMipLevel;
        uint m_mipLevel;
    };

    // Only its type record exists: no component of it is ever made.
    struct LensFlare
    {
        static LensFlareProgram s_program;
    };
} // namespace Compositing

REFLECT_TYPE(Compositing::LensFlareProgram, "Compositing::LensFlareProgram");
// The record carries the size of the effect's component, though nothing builds one.
REFLECT_TYPE_SIZED(Compositing::LensFlare, "Compositing::LensFlare", 472);
