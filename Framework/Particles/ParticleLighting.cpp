/*
 * Lights a group's particles on the GPU and darkens the screen-space shadow mask where their
 * density volume stands in a light's way. The update step gathers the lights and requests a shadow
 * map for those that resolve. The shade step then builds the volume, binds the inputs the lights
 * have in common, and for each light patches the mask before resolving its share into the lighting
 * buffer; when no light resolves, a clear pass writes the lighting instead. The passes work
 * through one global program, and shade reads the light list that update left, so update has to
 * come first.
 */
#include "Particles/ParticleLighting.h"

#include "Internal/DebugGroup.h"
#include "Particles/ParticleBuffers.h"
#include "Particles/ParticleShaders.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Rendering.h"
#include "Scene.h"
#include "System/GatherClones.h"

#include <glm/vec2.hpp>

namespace Particles
{
    // One instance serves every lighting shader, and the helpers below write straight into it.
    // Values set for one group stay until they are replaced or reset, which is why shade holds a
    // BindingsScope on it.
    ParticleShadowProgram g_particleShadowProgram;

    namespace
    {
        // Whether the lighting system gave the light a shadow map this frame.
        bool HasShadowMapSlot(const Light& light)
        {
            // A light without an entry gives null, which counts as no slot. Only the bits under
            // the mask hold the slot number, so the mask is applied before the comparison; a
            // masked value at or above the slot count also means no slot.
            const uint* entry = Scene::s_shadowMapEntries.find(light.m_id);
            return entry && (*entry & Scene::SHADOW_MAP_SLOT_MASK) < Scene::SHADOW_MAP_SLOT_COUNT;
        }

        void UseKernel(const Rendering::Kernel& kernel)
        {
            // Pipeline state and program are global to the render interface, and a dispatch takes
            // whatever was set last. Each dispatch of another kernel therefore needs this call
            // first.
            Rendering::RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
            Rendering::RenderInterface::s_program = &g_particleShadowProgram;
        }

        // Binds everything but the light: the G-buffer targets, the group's buffers, the volume
        // and the shader's values.
        void BindShadowInputs(LightingParticleShader& shader, ParticleBuffers& buffers, uint emitterMask)
        {
            using namespace Rendering;
            ParticleShadowProgram& program = g_particleShadowProgram;
            Internal::ParticleVolume& volume = shader.m_particleVolume;
            // Picks the lighting and per-emitter flags buffers, which have to come from the same
            // index. The particle draws choose theirs through the same field, so they read what
            // these passes wrote.
            const uint current = buffers.m_currentBufferIndex;
            GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);
            GeometryBuffer::RequestBuffer(GBUFFER_NORMAL);
            program.getParameter(program.m_depthBuffer).setTexture(&GeometryBuffer::Get(GBUFFER_DEPTH));
            program.getParameter(program.m_normalBuffer).setTexture(&GeometryBuffer::Get(GBUFFER_NORMAL));
            // Bound as an image to match its read-write declaration: PatchShadows darkens the mask
            // in place.
            program.getParameter(program.m_rwShadowBuffer).setImage(&GeometryBuffer::s_shadowBuffer);
            program.getParameter(program.m_emitterBuffer).setBuffer(&buffers.m_emitterBuffer);
            program.getParameter(program.m_positionBuffer).setBuffer(&buffers.m_positionBuffer);
            program.getParameter(program.m_aliveListBuffer).setBuffer(&buffers.m_aliveListBuffer);
            program.getParameter(program.m_aliveListCountBuffer).setBuffer(&buffers.m_aliveListCountBuffer);
            program.getParameter(program.m_lightingBuffer).setBuffer(&buffers.m_lightingBuffers[current]);
            program.getParameter(program.m_perEmitterCountBuffer).setBuffer(&buffers.m_perEmitterCountBuffer);
            program.getParameter(program.m_perEmitterIndexBuffer).setBuffer(&buffers.m_perEmitterIndexBuffer);
            program.getParameter(program.m_perEmitterFlagsBuffer).setBuffer(&buffers.m_perEmitterFlagsBuffers[current]);
            program.getParameter(program.m_volumeAABBBuffer).setBuffer(&volume.m_volumeAABBBuffer);
            program.getParameter(program.m_volumeTileBuffer).setBuffer(&volume.m_volumeTileBuffer);
            // The index is fixed at 0 and does not follow the current buffer index used for the
            // lighting and the flags.
            program.getParameter(program.m_volumeDensityBuffer).setBuffer(&volume.m_volumeDensityBuffers[0]);
            program.getParameter(program.m_volumeCellSize).setValue(volume.m_cellSize);
            program.getParameter(program.m_volumeTileSize).setValue(Internal::ParticleVolume::TILE_SIZE);
            program.getParameter(program.m_volumeMaxTileCount).setValue(volume.getMaxTileCount());
            program.getParameter(program.m_bufferDimensions)
                .setValue(glm::uvec2(GeometryBuffer::GetBufferWidth(), GeometryBuffer::GetBufferHeight()));
            // A starting value only: shade sets it again for each light that resolves. The clear
            // pass runs only when none did, so it sees this 0.
            program.getParameter(program.m_perEmitterFlags).setValue(0u);
            program.getParameter(program.m_emitterMask).setValue(emitterMask);
            program.getParameter(program.m_ambient).setValue(shader.m_ambient);
            program.getParameter(program.m_absorbance).setValue(shader.m_absorbance);
            program.getParameter(program.m_absorbanceScaleForGeometry).setValue(shader.m_absorbanceScaleForGeometry);
            program.getParameter(program.m_absorbanceScaleForParticles).setValue(shader.m_absorbanceScaleForParticles);
        }

        // The light's PatchShadows over the segments whose rays may cross the volume; the light
        // and the rest of the pass's inputs are bound.
        ErrorCode PatchLightShadows(uint segmentsPerRow, uint rowCount)
        {
            using namespace Rendering;
            ParticleShadowProgram& program = g_particleShadowProgram;
            // One extra element at the front, then room for each segment of the screen, the most
            // that can be listed. At 1920 x 1080 there are 30 segments in each of 1080 rows, so
            // 32400 entries and 32401 elements. The widening to 64 bits comes before the
            // multiplication, so the product cannot wrap.
            const BufferRange segmentList = GpuScratch::Allocate<Size4>(1 + uint64(segmentsPerRow) * rowCount);
            CHECK(Rendering::Internal::CheckRange(segmentList));
            const BufferRange patchCommand = RenderInterface::AllocateDispatchCommands(1);
            CHECK(Rendering::Internal::CheckRange(patchCommand));
            // Zeroes one element, the extra one at the front; the segment entries after it are
            // left as they were allocated.
            CHECK(RenderInterface::Clear(GpuScratch::s_scratchBuffer, segmentList.m_start, 1));
            Rendering::Internal::BindRange(program, program.m_patchSegmentBuffer, segmentList);
            Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, patchCommand);
            const Kernel& markKernel = ParticleShadowProgram::GetMarkPatchSegmentsKernel();
            // Each invocation handles one segment, and a group covers 8 x 8 of them: 30 segments
            // by 1080 rows take 4 x 135 groups, the partial column being rounded up.
            const uint markGroupsX = markKernel.calculateNumGroupsX(segmentsPerRow);
            const uint markGroupsY = markKernel.calculateNumGroupsY(rowCount);
            UseKernel(markKernel);
            CHECK_STEP(RenderInterface::Dispatch(markGroupsX, markGroupsY, 1),
                       "Rendering::RenderInterface::Dispatch(markGroupsX, markGroupsY, 1)");
            // Has to follow the marking, because the patch command is made from the finished
            // segment list. One invocation is enough for one command.
            UseKernel(ParticleShadowProgram::GetWritePatchArgsKernel());
            CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "Rendering::RenderInterface::Dispatch(1, 1, 1)");
            // The next dispatch reads its arguments from this range, so the range must not stay
            // bound as a writable buffer while that happens.
            program.getParameter(program.m_dispatchCommandBuffer).setBuffer(nullptr);
            UseKernel(ParticleShadowProgram::GetPatchShadowsKernel());
            // The light's channel of the shadow mask no longer holds lit everywhere.
            GeometryBuffer::s_litShadowChannels = 0;
            // The number of groups is known only on the GPU, so the cost follows the segments that
            // were marked and not the size of the screen.
            CHECK_STEP(RenderInterface::DispatchIndirect(patchCommand.m_start),
                       "Rendering::RenderInterface::DispatchIndirect(patchCommand.m_start)");
            return ERROR_CODE_NONE;
        }
    }

    // ---- Program ----

    void ParticleShadowProgram::declareParameters()
    {
        using namespace Rendering;
        // Each call ties a member to the shader's name for it, and the member is what getParameter
        // takes later. The access has to cover all the kernels of the program: the segment list is
        // read-write because marking fills it and patching reads it.
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_normalBuffer, "NormalBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwShadowBuffer, "RWShadowBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_emitterBuffer, "EmitterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_positionBuffer, "PositionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListBuffer, "AliveListBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lightingBuffer, "LightingBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterIndexBuffer, "PerEmitterIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Read-write here but read-only in ParticleRenderProgram: the lighting passes can update
        // an emitter's flags, while the draws just consult them.
        DeclareParameter(m_perEmitterFlagsBuffer, "PerEmitterFlagsBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_lightDataBuffer, "LightDataBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_volumeAABBBuffer, "VolumeAABBBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_volumeTileBuffer, "VolumeTileBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_volumeDensityBuffer, "VolumeDensityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_volumeCellSize, "VolumeCellSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_volumeTileSize, "VolumeTileSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_volumeMaxTileCount, "VolumeMaxTileCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterFlags, "PerEmitterFlags", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_ambient, "Ambient", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_absorbance, "Absorbance", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_absorbanceScaleForGeometry, "AbsorbanceScaleForGeometry", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_absorbanceScaleForParticles, "AbsorbanceScaleForParticles", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_patchSegmentBuffer, "PatchSegmentBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
    }

    // The three numbers are the local work size. The clear and resolve passes go over a flat run
    // of particles, hence one dimension; shade asks the kernel for its size when it writes
    // dispatch arguments, so the number is not repeated there.
    DEFINE_PROGRAM_KERNEL(ParticleShadowProgram, ClearShadows, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleShadowProgram, ResolveShadows, 64, 1, 1)
    // A segment of a row, 64 pixels, a group, the pixels being independent: llvmpipe runs the
    // pass over a frame about a fifth faster than in 8 x 8 squares.
    DEFINE_PROGRAM_KERNEL(ParticleShadowProgram, PatchShadows, 64, 1, 1)
    // One invocation per segment.
    DEFINE_PROGRAM_KERNEL(ParticleShadowProgram, MarkPatchSegments, 8, 8, 1)
    DEFINE_PROGRAM_KERNEL(ParticleShadowProgram, WritePatchArgs, 1, 1, 1)

    // ---- Shader ----

    LightingParticleShader::LightingParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleShaderBase(&TypeRecordOf<LightingParticleShader>(), emitterRef, system, SHADING_FLAG_LIGHTING)
    {
    }

    ErrorCode LightingParticleShader::update(Scene&, float)
    {
        // Refreshes the list that shade walks later. The entries are references that may no longer
        // resolve, so both loops test each one.
        System::GatherClones(*m_system, m_lights);
        // The request has to be made before shade, which looks for the resulting slot. A light
        // that gets none still lights the particles; only its patch of the shadow mask is skipped.
        for (const ObjectRef<Light>& reference : m_lights)
            if (const Light* light = reference.resolve())
                Scene::RequestShadowMap(light->m_id);
        return ERROR_CODE_NONE;
    }

    ErrorCode LightingParticleShader::shade(Scene& scene)
    {
        using namespace Rendering;
        // Lives until shade returns. Its emitter mask goes to the volume, the bindings and the
        // dispatch arguments alike, so the passes agree on which emitters they cover.
        const ParticleShadeState particleShadeState(*this);
        ParticleBuffers* buffers = nullptr;
        // The pointer may be used only past this check.
        if (const ErrorCode code = getCreatedParticleBuffers(buffers); code != ERROR_CODE_NONE)
            return code;
        ParticleBuffers& particleBuffers = *buffers;
        const size_t lightCount = m_lights.size();

        // The volume serves to weaken light, so an empty list skips the cost of building it. The
        // test looks at the list's size: if it holds references but none resolves, the volume is
        // built and the clear pass still runs.
        if (lightCount != 0)
        {
            // The settings must be in place before the build, and the build before
            // BindShadowInputs, which hands the volume's buffers and the same cell size to the
            // shader.
            m_particleVolume.m_cellSize = m_cellSize;
            m_particleVolume.m_blurFalloff = m_blurFalloff;
            CHECK_STEP(m_particleVolume.buildVolume(scene, particleBuffers, particleShadeState.m_emitterMask),
                       "m_particleVolume.buildVolume(scene, particleBuffers, particleShadeState.m_emitterMask)");
        }

        const ::Internal::DebugGroupScope debugGroup("ParticleLighting");
        const BufferRange dispatchCommandBuffer = RenderInterface::AllocateDispatchCommands(1);
        CHECK(Rendering::Internal::CheckRange(dispatchCommandBuffer));

        ParticleShadowProgram& program = g_particleShadowProgram;
        // Every way out leaves no reference to the group's buffers or this frame's ranges behind.
        const Rendering::Internal::BindingsScope bindings(program);
        RenderInterface::s_program = &program;
        const Kernel& patchShadowsKernel = ParticleShadowProgram::GetPatchShadowsKernel();
        const Kernel& resolveShadowsKernel = ParticleShadowProgram::GetResolveShadowsKernel();
        const Kernel& clearShadowsKernel = ParticleShadowProgram::GetClearShadowsKernel();
        // A PatchShadows group is one segment of a row, so these are segments per row and rows. A
        // width of 1930 gives 31 segments, the last one only partly on screen.
        const uint numGroupsX = patchShadowsKernel.calculateNumGroupsX(GeometryBuffer::GetBufferWidth());
        const uint numGroupsY = patchShadowsKernel.calculateNumGroupsY(GeometryBuffer::GetBufferHeight());
        // Binds once what stays the same from light to light. The loop adds the light's record,
        // the flags value and the ranges of the patch.
        BindShadowInputs(*this, particleBuffers, particleShadeState.m_emitterMask);

        // Written once ahead of the loop, because ResolveShadows covers the same particles for
        // each light and can reuse the command.
        CHECK_STEP(particleBuffers.writeDispatchArgs(dispatchCommandBuffer, resolveShadowsKernel.getLocalWorkSize()[0],
                                                     particleShadeState.m_emitterMask),
                   "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                   "resolveShadowsKernel.getLocalWorkSize().x, particleShadeState.m_emitterMask)");

        bool applied = false;
        for (const ObjectRef<Light>& reference : m_lights)
        {
            const Light* light = reference.resolve();
            if (!light)
                continue;
            // Each light gets a record of its own: the GPU may read it after the loop has moved
            // on, and a shared record could by then hold a later light.
            const BufferRange lightData = RenderInterface::AllocateConstantBuffer<Size64>(1);
            PackedLight* record = Rendering::Internal::MappedRange<PackedLight>(lightData);
            // The pool said why it had nothing; a kernel reading the empty range would light with garbage.
            if (!record)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the packed light");
            Scene::PackLight(*record, *light);
            Rendering::Internal::BindRange(program, program.m_lightDataBuffer, lightData);
            // Lets the kernel tell the first share from those added to it. With three resolved
            // lights the values are 0, then the lighting flag twice; a reference that fails to
            // resolve is skipped earlier and does not use up the first place.
            program.getParameter(program.m_perEmitterFlags)
                .setValue(applied ? uint(SHADING_FLAG_LIGHTING) : 0u);

            // The patch reads the light record bound just above. It also leaves its own kernel
            // current, which is why the resolve kernel is chosen afterwards.
            if (HasShadowMapSlot(*light))
                CHECK(PatchLightShadows(numGroupsX, numGroupsY));
            UseKernel(resolveShadowsKernel);
            CHECK_STEP(RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start),
                       "Rendering::RenderInterface::DispatchIndirect(dispatchIndex)");
            applied = true;
        }

        if (!applied)
        {
            // No resolve was dispatched on this path, so its command can be overwritten with
            // arguments for the clear kernel. The pass is still needed, or the particles would
            // keep whatever lighting their buffer held before.
            CHECK_STEP(particleBuffers.writeDispatchArgs(dispatchCommandBuffer, clearShadowsKernel.getLocalWorkSize()[0],
                                                         particleShadeState.m_emitterMask),
                       "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                       "clearShadowsKernel.getLocalWorkSize().x, particleShadeState.m_emitterMask)");
            UseKernel(clearShadowsKernel);
            CHECK_STEP(RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start),
                       "Rendering::RenderInterface::DispatchIndirect(dispatchIndex)");
        }
        return ERROR_CODE_NONE;
    }

    ErrorCode LightingParticleShader::postProcess(Scene& scene)
    {
        // Off by default of the flag, this costs nothing. The volume on display is the one shade
        // built, so this belongs after it.
        if (!m_debugParticleVolume)
            return ERROR_CODE_NONE;
        CHECK_STEP(m_particleVolume.debugVolume(scene), "m_particleVolume.debugVolume(scene)");
        return ERROR_CODE_NONE;
    }
}
