#include "Lighting/FogScattering.h"

namespace Lighting
{
    FogScattering::FogScattering(LightingSystem* system) : LightingComponentBase(&TypeRecordOf<FogScattering>(), system)
    {
    }

    // PLACEHOLDER: the fog draw lands with the fog shaders.
    ErrorCode FogScattering::postProcess(Scene&)
    {
        return ERROR_CODE_NONE;
    }
}
