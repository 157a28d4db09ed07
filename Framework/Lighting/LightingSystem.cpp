#include "Lighting/LightingSystem.h"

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
