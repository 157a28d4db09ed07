#include "Particles/Internal/ParticleVolume.h"

#include "Particles/ParticleBuffers.h"

namespace Particles::Internal
{
    ParticleVolume::ParticleVolume() : m_typeRecord(&TypeRecordOf<ParticleVolume>())
    {
    }

    ParticleVolume::~ParticleVolume()
    {
        m_volumeDensityBuffers[1].destroy();
        m_volumeDensityBuffers[0].destroy();
        m_volumeTileBuffer.destroy();
        m_volumeAABBBuffer.destroy();
        for (Rendering::StorageBuffer<glm::uvec2>& buffer : m_asyncCounterBuffers)
            buffer.destroy();
    }

    // PLACEHOLDER until the volume kernels land: builds nothing.
    ErrorCode ParticleVolume::buildVolume(Scene&, ParticleBuffers&, uint)
    {
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER until the volume kernels land: draws nothing.
    ErrorCode ParticleVolume::debugVolume(Scene&)
    {
        return ERROR_CODE_NONE;
    }

    uint64 ParticleVolume::getMemoryUsage() const
    {
        return uint64(m_volumeTileBuffer.getElementCount()) * sizeof(uint) +
               uint64(m_volumeAABBBuffer.getElementCount()) * sizeof(glm::vec4) +
               uint64(m_volumeDensityBuffers[0].getElementCount() + m_volumeDensityBuffers[1].getElementCount()) *
                   sizeof(uint);
    }
}
