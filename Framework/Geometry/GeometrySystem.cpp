#include "Geometry/GeometrySystem.h"

namespace Geometry
{
    GeometrySystem::GeometrySystem() : SystemBase(&TypeRecordOf<GeometrySystem>())
    {
    }

    ErrorCode GeometrySystem::update(Scene&, float)
    {
        return ReturnSuccess();
    }
}
