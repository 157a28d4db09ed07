#include "Cloning/CloningSystem.h"

namespace Cloning
{
    CloningSystem::CloningSystem() : SystemBase(&TypeRecordOf<CloningSystem>())
    {
    }

    ErrorCode CloningSystem::update(Scene&, float)
    {
        return ReturnSuccess();
    }
}
