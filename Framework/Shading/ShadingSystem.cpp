#include "Shading/ShadingSystem.h"

namespace Shading
{
    ShadingSystem::ShadingSystem() : SystemBase(&TypeRecordOf<ShadingSystem>())
    {
    }

    ErrorCode ShadingSystem::update(Scene&, float)
    {
        return ReturnSuccess();
    }
}
