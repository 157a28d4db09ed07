#include "Volumes/VolumeSystem.h"

namespace Volumes
{
    VolumeSystem::VolumeSystem() : SystemBase(&TypeRecordOf<VolumeSystem>())
    {
    }

    ErrorCode VolumeSystem::update(Scene&, float)
    {
        return ReturnSuccess();
    }
}
