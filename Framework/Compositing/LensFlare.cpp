/*
 * Declares the parameters of a lens flare shader and defines the one static program object that
 * holds them. It does no drawing and sets no values.
 */
#include "Compositing/LensFlare.h"

namespace Compositing
{
    // The program's constructor calls declare, so defining this object is enough to declare the
    // program, without any component being made.
    LensFlareProgram LensFlare::s_program;

    void LensFlareProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        // The one parameter declared for writing. ColorBuffer above is the read side, with a
        // member and a shader name of its own, so the two can be bound to different images.
        DeclareParameter(m_rwColorBuffer, "RWColorBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_lensDirtBuffer, "LensDirtBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_starburstBuffer, "StarburstBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_ghostColorBuffer, "GhostColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_intensity, "Intensity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blurRadius, "BlurRadius", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blurDirection, "BlurDirection", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_haloAspect, "HaloAspect", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_haloRadius, "HaloRadius", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_haloThickness, "HaloThickness", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_haloThreshold, "HaloThreshold", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_ghostCount, "GhostCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_ghostSpacing, "GhostSpacing", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_ghostThreshold, "GhostThreshold", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lensDirtAspect, "LensDirtAspect", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_chromaticAberration, "ChromaticAberration", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_featuresMipLevel, "FeaturesMipLevel", SHADER_PARAMETER_ACCESS_READ);
        // FeaturesMipLevel and MipLevel are separate parameters, so setting one leaves the other
        // as it was.
        DeclareParameter(m_mipLevel, "MipLevel", SHADER_PARAMETER_ACCESS_READ);
    }
} // namespace Compositing
