#include "Lighting/Internal/RSMRenderer.h"

namespace Lighting::Internal
{
    RSMRenderer::RSMRenderer() = default;

    RSMRenderer::~RSMRenderer()
    {
        destroy();
    }

    // PLACEHOLDER: the reflective shadow map lands with its shaders.
    ErrorCode RSMRenderer::create(const ObjectRef<Light>&, uint)
    {
        return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Reflective shadow maps are not built yet");
    }

    ErrorCode RSMRenderer::clear()
    {
        return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Reflective shadow maps are not built yet");
    }

    ErrorCode RSMRenderer::draw(const Rendering::RenderInstance*, uint)
    {
        return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Reflective shadow maps are not built yet");
    }

    ErrorCode RSMRenderer::debugDrawRSM(Rendering::Texture2D&)
    {
        return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Reflective shadow maps are not built yet");
    }

    void RSMRenderer::destroy()
    {
        m_albedoBuffer.destroy();
        m_normalBuffer.destroy();
        m_depthBuffer.destroy();
        m_faceResolution = 0;
        m_faceCount = 0;
        m_lightRef = ObjectRef<Light>();
    }

    uint RSMRenderer::ComputeFaceResolution(const ObjectRef<Light>&, uint)
    {
        return 0;
    }

    glm::ivec4 RSMRenderer::ComputeFaceViewport(const ObjectRef<Light>&, uint, uint)
    {
        return glm::ivec4(0);
    }
}
