#include "Splines/SplineSystem.h"

namespace Splines
{
    SplineSystem::SplineSystem() : SystemBase(&TypeRecordOf<SplineSystem>())
    {
    }

    ErrorCode SplineSystem::update(Scene&, float)
    {
        return ReturnSuccess();
    }
}
