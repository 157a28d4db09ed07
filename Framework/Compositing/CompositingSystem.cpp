#include "Compositing/CompositingSystem.h"

namespace Compositing
{
    CompositingSystem::CompositingSystem() : SystemBase(&TypeRecordOf<CompositingSystem>())
    {
    }

    ErrorCode CompositingSystem::update(Scene&, float)
    {
        return ReturnSuccess();
    }
}
