#include "Procedurals/ProceduralSystem.h"

namespace Procedurals
{
    ProceduralSystem::ProceduralSystem() : SystemBase(&TypeRecordOf<ProceduralSystem>())
    {
    }

    ErrorCode ProceduralSystem::update(Scene&, float)
    {
        return ReturnSuccess();
    }
}
