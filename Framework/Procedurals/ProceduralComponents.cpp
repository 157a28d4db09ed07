#include "Procedurals/ProceduralComponents.h"

namespace Procedurals
{
    GenerateMetaballsProgram ParticlesProceduralComponent::s_generateMetaballsProgram;

    ShapeProceduralComponent::ShapeProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system)
        : ProceduralComponentBase(&TypeRecordOf<ShapeProceduralComponent>(), entity, system)
    {
    }

    ErrorCode ShapeProceduralComponent::update(Scene&) { return ERROR_CODE_NONE; }

    CodeProceduralComponent::CodeProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system)
        : ProceduralComponentBase(&TypeRecordOf<CodeProceduralComponent>(), entity, system), m_parameters(&m_bindings)
    {
    }

    ErrorCode CodeProceduralComponent::update(Scene&) { return ERROR_CODE_NONE; }

    EmptyProceduralComponent::EmptyProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system)
        : ProceduralComponentBase(&TypeRecordOf<EmptyProceduralComponent>(), entity, system)
    {
    }

    ErrorCode EmptyProceduralComponent::update(Scene&) { return ERROR_CODE_NONE; }

    CurlProceduralComponent::CurlProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system)
        : ProceduralComponentBase(&TypeRecordOf<CurlProceduralComponent>(), entity, system)
    {
    }

    ErrorCode CurlProceduralComponent::update(Scene&) { return ERROR_CODE_NONE; }

    TwistProceduralComponent::TwistProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system)
        : ProceduralComponentBase(&TypeRecordOf<TwistProceduralComponent>(), entity, system)
    {
    }

    ErrorCode TwistProceduralComponent::update(Scene&) { return ERROR_CODE_NONE; }

    void GenerateMetaballsProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_particleBuffer, "ParticleBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_particleCountBuffer, "ParticleCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_emitterBuffer, "EmitterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_positionBuffer, "PositionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListBuffer, "AliveListBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterIndexBuffer, "PerEmitterIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& GenerateMetaballsProgram::GetCountMetaballsKernel()
    {
        static const Rendering::Kernel s_kernel("CountMetaballs", 64);
        return s_kernel;
    }

    const Rendering::Kernel& GenerateMetaballsProgram::GetResolveMetaballsKernel()
    {
        static const Rendering::Kernel s_kernel("ResolveMetaballs", 1);
        return s_kernel;
    }

    ParticlesProceduralComponent::ParticlesProceduralComponent(const ObjectRef<Procedural>& entity,
                                                               ProceduralSystem* system)
        : ProceduralComponentBase(&TypeRecordOf<ParticlesProceduralComponent>(), entity, system)
    {
    }

    ParticlesProceduralComponent::~ParticlesProceduralComponent() = default;

    ErrorCode ParticlesProceduralComponent::update(Scene&) { return ERROR_CODE_NONE; }
}
