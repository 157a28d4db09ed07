#include "Texturing/TexturingSystem.h"

namespace Texturing
{
    TexturingSystem::TexturingSystem() : SystemBase(&TypeRecordOf<TexturingSystem>())
    {
    }

    ErrorCode TexturingSystem::update(Scene&, float)
    {
        return ReturnSuccess();
    }
}
