/*
 * Lights a buffer of rays from the scene's lights and sky, tracing shadow rays where they are
 * needed. sampleLights packs the lights into a raster run and a raytraced run, then lets the GPU
 * work out an indirect group count from the shadow ray count. SampleLighting and the any-hit trace
 * run only when NeedsShadowRays says so; ResolveLighting runs in either case, under the same
 * indirect command. The hit buffer is the one GPU buffer kept between calls, while the ray buffers
 * come from the caller's descriptor.
 */
#include "Lighting/Internal/LightSampling.h"

#include "Internal/DebugGroup.h"
#include "Lighting/LightingSystem.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"

#include <algorithm>

namespace Lighting::Internal
{
    // Static, so every instance shares it along with its parameters; sampleLights therefore binds
    // all it needs on each call.
    LightSamplingProgram LightSampling::s_program;

    namespace
    {
        using ::Internal::DebugGroupScope;
        using Bind = Rendering::ProgramBinder<LightSampling::s_program>;
        namespace RenderInterface = Rendering::RenderInterface;

        constexpr const char* DISPATCH_INDIRECT_TEXT = "Rendering::RenderInterface::DispatchIndirect(dispatchIndex)";
    }

    void LightSamplingProgram::declareParameters()
    {
        using namespace Rendering;
        // CountBuffer and ShadowRayCountBuffer are given the same buffer by sampleLights; the
        // first is bound just before GenerateSamplingArgs is dispatched.
        DeclareParameter(m_countBuffer, "CountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rayBuffer, "RayBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rayRadianceBuffer, "RayRadianceBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_rasterLightBuffer, "RasterLightBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_raytracedLightBuffer, "RaytracedLightBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shadowRayBuffer, "ShadowRayBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_shadowRayHitBuffer, "ShadowRayHitBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shadowRayIndexBuffer, "ShadowRayIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shadowRayCountBuffer, "ShadowRayCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shadowRayNormalBuffer, "ShadowRayNormalBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shadowRayMaterialBuffer, "ShadowRayMaterialBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_raytracedLightCount, "RaytracedLightCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rasterLightCount, "RasterLightCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_groupSize, "GroupSize", SHADER_PARAMETER_ACCESS_READ);
    }

    // SampleLighting and ResolveLighting must keep the same group size. Both run from one indirect
    // command whose group count is worked out with SampleLighting's size, so a different size for
    // ResolveLighting would cover the wrong number of rays.
    DEFINE_PROGRAM_KERNEL(LightSamplingProgram, GenerateSamplingArgs, 1, 1, 1)
    DEFINE_PROGRAM_KERNEL(LightSamplingProgram, SampleLighting, LightSampling::GROUP_SIZE, 1, 1)
    DEFINE_PROGRAM_KERNEL(LightSamplingProgram, ResolveLighting, LightSampling::GROUP_SIZE, 1, 1)

    LightSampling::LightSampling(LightingSystem* system)
        : m_lightingSystem(system)
    {
    }

    LightSampling::~LightSampling() { destroy(); }

    void LightSampling::destroy() { m_shadowRayHitBuffer.destroy(); }

    bool LightSampling::IsRaytraced(const Light& light)
    {
        // Both conditions must hold. A directional light without the shadow flag goes to the
        // raster run, and so does a light of another type that casts shadows.
        return light.m_lightType == Light::TYPE_DIRECTIONAL && (light.m_flags & Light::LIGHT_FLAG_SHADOW_CASTER) != 0;
    }

    // Each output must have room for all the lights, since any split between the two is possible.
    // Order within a run follows the list: a raytraced, a raster and another raytraced light give
    // raytraced records 0 and 1 and raster record 0.
    LightSampling::LightCounts LightSampling::PackLights(const std::vector<ObjectRef<Light>>& lights,
                                                         PackedLight* rasterLights, PackedLight* raytracedLights)
    {
        LightCounts counts;
        for (const ObjectRef<Light>& reference : lights)
        {
            // A reference that no longer resolves is skipped and leaves no gap, so the two counts
            // may add up to less than the list's length.
            const Light* light = reference.resolve();
            if (!light)
                continue;
            if (IsRaytraced(*light))
                Scene::PackLight(raytracedLights[counts.m_raytracedCount++], *light);
            else
                Scene::PackLight(rasterLights[counts.m_rasterCount++], *light);
        }
        return counts;
    }

    bool LightSampling::NeedsShadowRays(const Scene& scene, uint raytracedLightCount)
    {
        // A sky needs shadow rays too, even when no light is raytraced.
        return raytracedLightCount != 0 || scene.m_skies.m_count != 0;
    }

    ErrorCode LightSampling::sampleLights(Scene& scene, const LightSamplingDescriptor& descriptor,
                                          const std::vector<ObjectRef<Light>>& lights)
    {
        using namespace Rendering;
        // Both runs keep at least one record, so that they can be bound; the raytraced run has
        // one more, which tells the kernels whether the scene has a sky.
        const uint lightCount = uint(lights.size());
        const BufferRange rasterLightBuffer = RenderInterface::AllocateConstantBuffer<Size64>(std::max(lightCount, 1u));
        // Sized for the worst split: three lights that are all raytraced fill records 0 to 2 and
        // leave record 3 for the sky. With no lights, each run still has one record.
        const BufferRange raytracedLightBuffer = RenderInterface::AllocateConstantBuffer<Size64>(lightCount + 1);
        // Taken after both allocations: a pointer into the pool holds only until its next one.
        PackedLight* rasterLights = Rendering::Internal::MappedRange<PackedLight>(rasterLightBuffer);
        PackedLight* raytracedLights = Rendering::Internal::MappedRange<PackedLight>(raytracedLightBuffer);
        if (!rasterLights || !raytracedLights)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the %u packed lights", lightCount);
        const LightCounts counts = PackLights(lights, rasterLights, raytracedLights);
        const bool tracesShadowRays = NeedsShadowRays(scene, counts.m_raytracedCount);
        // The sky record directly follows the last raytraced light, so its index is the raytraced
        // count itself. It is cleared first, because without a sky the kernels must not find
        // whatever the mapped memory held before.
        PackedLight& skyRecord = raytracedLights[counts.m_raytracedCount];
        skyRecord = PackedLight{};
        if (scene.m_skies.m_count != 0)
            skyRecord.m_packedType = PACKED_TYPE_SKY;

        const Rendering::Internal::RenderStateScope renderState;
        LightSamplingProgram& program = s_program;
        const Rendering::Internal::BindingsScope bindings(program);

        // One hit entry for each shadow ray the caller's buffer can hold, whatever number is in
        // use. The buffer is made again when that capacity changes, whether up or down.
        const uint maxRayCount = descriptor.m_shadowRayBuffer.getElementCount();
        if (!m_shadowRayHitBuffer.getBuffer() || m_shadowRayHitBuffer.getElementCount() != maxRayCount)
            CHECK_STEP(m_shadowRayHitBuffer.create(maxRayCount), "m_shadowRayHitBuffer.create(maxRayCount)");

        Bind::SetBuffer(program.m_rayBuffer, descriptor.m_rayBuffer);
        Bind::SetBuffer(program.m_rayRadianceBuffer, descriptor.m_rayRadianceBuffer);
        Rendering::Internal::BindRange(program, program.m_rasterLightBuffer, rasterLightBuffer);
        Rendering::Internal::BindRange(program, program.m_raytracedLightBuffer, raytracedLightBuffer);
        Bind::SetBuffer(program.m_shadowRayBuffer, descriptor.m_shadowRayBuffer);
        Bind::SetBuffer(program.m_shadowRayHitBuffer, m_shadowRayHitBuffer);
        Bind::SetBuffer(program.m_shadowRayIndexBuffer, descriptor.m_shadowRayIndexBuffer);
        Bind::SetBuffer(program.m_shadowRayCountBuffer, descriptor.m_shadowRayCountBuffer);
        Bind::SetBuffer(program.m_shadowRayNormalBuffer, descriptor.m_shadowRayNormalBuffer);
        Bind::SetBuffer(program.m_shadowRayMaterialBuffer, descriptor.m_shadowRayMaterialBuffer);
        // The count leaves out the sky record, which the kernels can therefore find at this index.
        Bind::SetValue(program.m_raytracedLightCount, counts.m_raytracedCount);
        Bind::SetValue(program.m_rasterLightCount, counts.m_rasterCount);
        RenderInterface::s_program = &program;

        const BufferRange dispatchCommand = RenderInterface::AllocateDispatchCommands(1);
        // Checked before m_start is used, since the index below means nothing if the allocation
        // failed.
        CHECK(Rendering::Internal::CheckRange(dispatchCommand));
        const uint dispatchIndex = dispatchCommand.m_start;
        {
            Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommand);
            Bind::SetBuffer(program.m_countBuffer, descriptor.m_shadowRayCountBuffer);
            // The group size comes from the kernel itself, so the count written into the command
            // follows a change of GROUP_SIZE.
            Bind::SetValue(program.m_groupSize, LightSamplingProgram::GetSampleLightingKernel().getLocalWorkSize()[0]);
            Bind::Use(LightSamplingProgram::GetGenerateSamplingArgsKernel());
            // A single invocation is enough: it writes one command. The number of shadow rays is
            // held in a GPU buffer, so the group count is worked out there and not read back.
            const ErrorCode code = RenderInterface::Dispatch(1, 1, 1);
            // The command buffer is released from writing before the indirect dispatches read it,
            // and before the error check, so a failure releases it too.
            Bind::Unbind(program.m_dispatchCommandBuffer);
            if (code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(1, 1, 1)");
        }

        if (tracesShadowRays)
        {
            {
                // Must come before the trace, which reads the shadow ray buffer that this kernel
                // has bound for writing.
                const DebugGroupScope group("SampleLighting");
                Bind::Use(LightSamplingProgram::GetSampleLightingKernel());
                CHECK_STEP(RenderInterface::DispatchIndirect(dispatchIndex), DISPATCH_INDIRECT_TEXT);
            }
            // The acceleration structure is used only on this path, so it must exist whenever
            // there is a sky or a raytraced light.
            Raytracing::AccelerationStructure& accelerationStructure = *m_lightingSystem->m_accelerationStructure;
            // Any hit will do, since a shadow ray asks only whether something blocks it. The count
            // buffer goes along because the ray buffer may be larger than the number of rays in
            // use.
            CHECK_STEP(accelerationStructure.intersectAny(descriptor.m_shadowRayBuffer, m_shadowRayHitBuffer,
                                                          &descriptor.m_shadowRayCountBuffer),
                       "accelerationStructure.intersectAny(descriptor.m_shadowRayBuffer, m_shadowRayHitBuffer, "
                       "&descriptor.m_shadowRayCountBuffer)");
        }

        {
            const DebugGroupScope group("ResolveLighting");
            // The trace ran its own program: this one becomes current again.
            RenderInterface::s_program = &program;
            Bind::Use(LightSamplingProgram::GetResolveLightingKernel());
            // Runs without shadow rays as well, because the raster lights still have to be
            // resolved. The command written earlier is used a second time.
            CHECK_STEP(RenderInterface::DispatchIndirect(dispatchIndex), DISPATCH_INDIRECT_TEXT);
        }
        return ERROR_CODE_NONE;
    }
}
