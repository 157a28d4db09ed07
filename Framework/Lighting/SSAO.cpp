#include "Lighting/SSAO.h"

namespace Lighting
{
    SSAO::SSAO(LightingSystem* system) : LightingComponentBase(&TypeRecordOf<SSAO>(), system) {}

    SSAO::~SSAO()
    {
        m_historyBuffer.destroy();
    }

    // PLACEHOLDER: the occlusion passes land with the SSAO kernels.
    ErrorCode SSAO::preDraw(Scene&)
    {
        return ERROR_CODE_NONE;
    }
}
