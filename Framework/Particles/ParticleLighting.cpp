#include "Particles/ParticleShaders.h"

namespace Particles
{
    LightingParticleShader::LightingParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleShaderBase(&TypeRecordOf<LightingParticleShader>(), emitterRef, system, SHADING_FLAG_LIGHTING)
    {
    }

    // PLACEHOLDER until the lighting program lands: asks no shadow map.
    ErrorCode LightingParticleShader::update(Scene&, float)
    {
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER until the lighting program lands: lights nothing.
    ErrorCode LightingParticleShader::shade(Scene&)
    {
        return ERROR_CODE_NONE;
    }

    ErrorCode LightingParticleShader::postProcess(Scene& scene)
    {
        if (!m_debugParticleVolume)
            return ERROR_CODE_NONE;
        CHECK_STEP(m_particleVolume.debugVolume(scene), "m_particleVolume.debugVolume(scene)");
        return ERROR_CODE_NONE;
    }
}
