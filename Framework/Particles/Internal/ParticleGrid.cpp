#include "Particles/Internal/ParticleGrid.h"

namespace Particles::Internal
{
    ParticleGrid::ParticleGrid() : m_typeRecord(&TypeRecordOf<ParticleGrid>()) {}

    ParticleGrid::~ParticleGrid() = default;

    // PLACEHOLDER: the grid build and its debug view are not built yet.
    ErrorCode ParticleGrid::buildGrid(Scene&, ParticleBuffers&, uint)
    {
        return ERROR_CODE_NONE;
    }

    ErrorCode ParticleGrid::debugGrid(Scene&)
    {
        return ERROR_CODE_NONE;
    }
}
