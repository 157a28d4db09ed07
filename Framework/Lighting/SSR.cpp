#include "Lighting/SSR.h"

namespace Lighting
{
    SSR::SSR(LightingSystem* system) : LightingComponentBase(&TypeRecordOf<SSR>(), system) {}

    SSR::~SSR()
    {
        m_depthBuffer.destroy();
        m_historyBuffer.destroy();
        m_varianceBuffer.destroy();
        m_rayBuffer.destroy();
        m_rayCountBuffer.destroy();
        m_ssrTileBuffer.destroy();
        m_ssrTileCountBuffer.destroy();
        m_reuseOffsetBuffer.destroy();
    }

    // PLACEHOLDER: the reflection passes land with the SSR kernels.
    ErrorCode SSR::update(Scene&)
    {
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER: the reflection passes land with the SSR kernels.
    ErrorCode SSR::drawDeferred(Scene&)
    {
        return ERROR_CODE_NONE;
    }
}
