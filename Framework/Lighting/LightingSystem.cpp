#include "Lighting/LightingSystem.h"

uint g_maxPhotonCountPerPixel = 256;

namespace Lighting
{
    LightingSystem::LightingSystem() : SystemBase(&TypeRecordOf<LightingSystem>())
    {
    }

    ErrorCode LightingSystem::update(Scene&, float)
    {
        return ReturnSuccess();
    }
}
