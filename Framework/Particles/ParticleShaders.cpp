#include "Particles/ParticleShaders.h"

namespace Particles
{
    ParticleShaderBase::ParticleShaderBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef,
                                           ParticleSystem* system, uint shadingFlags)
        : ParticleComponentBase(typeRecord, COMPONENT_KIND_SHADER, emitterRef, system)
        , m_shadingFlags(shadingFlags)
    {
    }

    ParticleShaderBase::~ParticleShaderBase() = default;

    ErrorCode ParticleShaderBase::update(Scene&, float)
    {
        return ReturnSuccess();
    }

    ErrorCode ParticleShaderBase::postProcess(Scene&)
    {
        return ReturnSuccess();
    }

    // PLACEHOLDER until the shading program lands: binds nothing.
    ErrorCode ParticleShaderBase::bindColorShader()
    {
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER until the shading program lands: binds nothing.
    ParticleShadeState::ParticleShadeState(ParticleShaderBase& shader) : m_emitterMask(shader.getEmitterMask())
    {
        Rendering::RenderInterface::SaveState(m_savedState);
    }

    ParticleShadeState::~ParticleShadeState()
    {
        Rendering::RenderInterface::RestoreState(m_savedState);
    }

    DensityParticleShader::DensityParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleShaderBase(&TypeRecordOf<DensityParticleShader>(), emitterRef, system, SHADING_FLAG_COLOR)
    {
    }

    DistanceParticleShader::DistanceParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleShaderBase(&TypeRecordOf<DistanceParticleShader>(), emitterRef, system, SHADING_FLAG_COLOR)
    {
    }

    ImageParticleShader::ImageParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleShaderBase(&TypeRecordOf<ImageParticleShader>(), emitterRef, system, SHADING_FLAG_COLOR)
    {
    }

    PropertyParticleShader::PropertyParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleShaderBase(&TypeRecordOf<PropertyParticleShader>(), emitterRef, system, SHADING_FLAG_COLOR)
    {
    }

    // PLACEHOLDER until the shading program lands: shades nothing.
    ErrorCode DensityParticleShader::shade(Scene&)
    {
        return ERROR_CODE_NONE;
    }

    ErrorCode DensityParticleShader::postProcess(Scene& scene)
    {
        if (!m_debugParticleVolume)
            return ERROR_CODE_NONE;
        CHECK_STEP(m_particleVolume.debugVolume(scene), "m_particleVolume.debugVolume(scene)");
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER until the shading program lands: shades nothing.
    ErrorCode DistanceParticleShader::shade(Scene&)
    {
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER until the shading program lands: shades nothing.
    ErrorCode ImageParticleShader::shade(Scene&)
    {
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER until the shading program lands: shades nothing.
    ErrorCode PropertyParticleShader::shade(Scene&)
    {
        return ERROR_CODE_NONE;
    }
}
