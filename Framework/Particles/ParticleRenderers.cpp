#include "Particles/ParticleRenderers.h"

#include "Internal/DebugGroup.h"
#include "Particles/ParticleBuffers.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Rendering.h"

#include <algorithm>
#include <cstdint>

namespace Particles
{
    ParticleRenderProgram g_particleRenderProgram;
    ParticlePointProgram g_particlePointProgram;

    namespace
    {
        // The "Params" value of the point draw.
        struct PointParams
        {
            float m_particleSize;
            float m_particleSizeVariance;
            uint m_spriteSheetColumns;
            uint m_spriteSheetRows;
        };
        static_assert(sizeof(PointParams) == 16);

        void SetBuffer(uint parameter, Rendering::BufferBase& buffer)
        {
            g_particleRenderProgram.getParameter(parameter).setBuffer(&buffer);
        }

        // The list the renderer draws from, and whether its positions are already the drawing
        // order. A sorting group draws its sorted list, or the sorted sub-list of the masked
        // emitters; when that sub-list cannot be built the draw takes the unsorted alive list,
        // which only the per-emitter segments can select from.
        Rendering::StorageBuffer<uint>& ChooseList(ParticleRendererBase& renderer, ParticleBuffers& buffers,
                                                   bool& sorted)
        {
            sorted = false;
            if (!buffers.m_sortParticles)
                return buffers.m_aliveListBuffer;
            const uint taken = buffers.getEmitterMask();
            const uint selected = taken & renderer.m_emitterMask;
            sorted = true;
            if (selected == taken || selected == ParticleComponentBase::ALL_EMITTERS)
                return buffers.m_sortedAliveListBuffer;
            // Nothing is drawn from it: the count kernel makes the draw empty.
            if (selected == 0)
                return buffers.m_nextAliveListBuffer;
            if (renderer.updateParticleIndexBuffer(selected) == ERROR_CODE_NONE)
                return buffers.m_nextAliveListBuffer;
            sorted = false;
            return buffers.m_aliveListBuffer;
        }

        // The texture-array location of the points' texture, all ones for none.
        uint TextureIndex(const ObjectRef<Texture>& texture)
        {
            const Texture* record = texture.resolve();
            return record ? record->m_arrayLocation : Texture::NO_ARRAY_LOCATION;
        }

        // Writes the instance count of the draw command on the GPU, inside a render state of its
        // own: "ParticleRender" is current again afterwards.
        ErrorCode CountPoints(const Rendering::BufferRange& drawCommandBuffer, ParticleBuffers& buffers,
                              uint emitterMask)
        {
            using namespace Rendering;
            const Rendering::Internal::RenderStateScope renderState;
            const Rendering::Internal::BindingsScope bindings(g_particlePointProgram);
            ParticlePointProgram& program = g_particlePointProgram;
            RenderInterface::s_program = &program;
            Rendering::Internal::BindRange(program, program.m_drawCommandBuffer, drawCommandBuffer);
            program.getParameter(program.m_aliveListCountBuffer).setBuffer(&buffers.m_aliveListCountBuffer);
            program.getParameter(program.m_perEmitterCountBuffer).setBuffer(&buffers.m_perEmitterCountBuffer);
            program.getParameter(program.m_emitterMask).setValue(emitterMask);
            RenderInterface::s_computePipelineState =
                ParticlePointProgram::GetCountPointsKernel().getComputePipelineState();
            CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "Rendering::RenderInterface::Dispatch(1, 1, 1)");
            return ERROR_CODE_NONE;
        }
    } // namespace

    // ---- Programs ----

    void ParticleRenderProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_ageBuffer, "AgeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lifeBuffer, "LifeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lightingBuffer, "LightingBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_initialColorBuffer, "InitialColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterBuffer, "EmitterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_positionBuffer, "PositionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListBuffer, "AliveListBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterIndexBuffer, "PerEmitterIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterFlagsBuffer, "PerEmitterFlagsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lineConnectionBuffer, "LineConnectionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lineConnectionIndexBuffer, "LineConnectionIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_params, "Params", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blobPower, "BlobPower", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blobSmoothness, "BlobSmoothness", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_particleTexture, "ParticleTexture", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& ParticleRenderProgram::GetRenderPointKernel()
    {
        static const Rendering::Kernel s_kernel("RenderPoint", 1, 1, 1);
        return s_kernel;
    }

    void ParticlePointProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_drawCommandBuffer, "DrawCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& ParticlePointProgram::GetCountPointsKernel()
    {
        static const Rendering::Kernel s_kernel("CountPoints", 1, 1, 1);
        return s_kernel;
    }

    // ---- Renderers ----

    ParticleRendererBase::ParticleRendererBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef,
                                               ParticleSystem* system)
        : ParticleComponentBase(typeRecord, COMPONENT_KIND_RENDERER, emitterRef, system)
    {
    }

    ErrorCode ParticleRendererBase::update(Scene&, float)
    {
        return ReturnSuccess();
    }

    ParticleRenderState::ParticleRenderState(ParticleRendererBase& renderer)
    {
        Rendering::RenderInterface::SaveState(m_savedState);
        m_emitterMask = renderer.getEmitterMask();
        ParticleBuffers* buffers = renderer.getParticleBuffers();
        Rendering::RenderInterface::s_program = &g_particleRenderProgram;
        if (!buffers)
            return;
        bool sorted = false;
        Rendering::StorageBuffer<uint>& list = ChooseList(renderer, *buffers, sorted);
        g_sortParticlesSwitch.m_enabled = sorted;

        const ParticleRenderProgram& program = g_particleRenderProgram;
        const uint current = buffers->m_currentBufferIndex;
        SetBuffer(program.m_ageBuffer, buffers->m_ageBuffer);
        SetBuffer(program.m_lifeBuffer, buffers->m_lifeBuffer);
        SetBuffer(program.m_colorBuffer, buffers->m_colorBuffer);
        SetBuffer(program.m_lightingBuffer, buffers->m_lightingBuffers[current]);
        SetBuffer(program.m_initialColorBuffer, buffers->m_initialColorBuffer);
        SetBuffer(program.m_emitterBuffer, buffers->m_emitterBuffer);
        SetBuffer(program.m_positionBuffer, buffers->m_positionBuffer);
        SetBuffer(program.m_aliveListBuffer, list);
        SetBuffer(program.m_perEmitterCountBuffer, buffers->m_perEmitterCountBuffer);
        SetBuffer(program.m_perEmitterIndexBuffer, buffers->m_perEmitterIndexBuffer);
        SetBuffer(program.m_perEmitterFlagsBuffer, buffers->m_perEmitterFlagsBuffers[current]);
        g_particleRenderProgram.getParameter(program.m_emitterMask).setValue(m_emitterMask);
    }

    ParticleRenderState::~ParticleRenderState()
    {
        g_particleRenderProgram.resetBindings();
        g_sortParticlesSwitch.m_enabled = false;
        Rendering::RenderInterface::RestoreState(m_savedState);
    }

    PointParticleRenderer::PointParticleRenderer(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleRendererBase(&TypeRecordOf<PointParticleRenderer>(), emitterRef, system)
    {
    }

    ErrorCode PointParticleRenderer::render(Scene&)
    {
        using namespace Rendering;
        const ::Internal::DebugGroupScope debugGroup("RenderPoint");
        ParticleBuffers* buffers = getParticleBuffers();
        // The draw would read unbound storage.
        if (!buffers || !buffers->m_positionBuffer.getBuffer())
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The particle buffers were not created");
        // Ends on every way out: bindings reset, sorting off, the state (and the camera's jitter
        // flag) put back.
        const ParticleRenderState renderState(*this);

        const BufferRange drawCommandBuffer = RenderInterface::AllocateDrawCommands(1);
        // The pool reported why it had nothing; writing through its mapping would crash.
        if (!drawCommandBuffer.m_texture || !drawCommandBuffer.m_texture->getMappedData())
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the point draw command");
        const Mesh& quad = Scene::s_quadMesh;
        DrawCommand* commands = static_cast<DrawCommand*>(drawCommandBuffer.m_texture->getMappedData());
        commands[drawCommandBuffer.m_start] = {quad.m_indexCount, 0, quad.m_firstIndex, std::int32_t(quad.m_baseVertex),
                                               0};
        // Reported inside; the draw is skipped.
        if (const ErrorCode code = CountPoints(drawCommandBuffer, *buffers, renderState.m_emitterMask);
            code != ERROR_CODE_NONE)
            return code;

        ParticleRenderProgram& program = g_particleRenderProgram;
        program.getParameter(program.m_blobSmoothness).setValue(m_blobSmoothness * 0.1f);
        program.getParameter(program.m_params)
            .setValue(PointParams{m_particleSize, m_particleSizeVariance, std::max(m_spriteSheetDims.x, 1u),
                                  std::max(m_spriteSheetDims.y, 1u)});
        program.getParameter(program.m_particleTexture).setValue(TextureIndex(m_texture));

        GraphicsPipelineStateDescriptor descriptor(&ParticleRenderProgram::GetRenderPointKernel());
        descriptor.m_colorTargets[0] = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_COLOR));
        descriptor.m_depthStencilTarget = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DEPTH));
        // Premultiplied colour over what the frame holds; the points are tested against the
        // scene's depth but leave it as it is.
        descriptor.m_blendMode = BLEND_MODE_ENABLED;
        descriptor.m_srcColorBlendFactor = BLEND_FACTOR_ONE;
        descriptor.m_dstColorBlendFactor = BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        descriptor.m_srcAlphaBlendFactor = BLEND_FACTOR_ONE;
        descriptor.m_dstAlphaBlendFactor = BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        descriptor.m_depthWrite = 0;
        GeometryBuffer::RequestBuffer(GBUFFER_COLOR);
        GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);

        // The points are projected without the anti-aliasing jitter.
        RenderInterface::s_camera.m_flags &= ~uint(Camera::CAMERA_FLAG_JITTERED);
        RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
        if (!RenderInterface::s_graphicsPipelineState)
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to create the point pipeline state");
        CHECK_STEP(RenderInterface::Submit(drawCommandBuffer), "Rendering::RenderInterface::Submit(drawCommandBuffer)");
        return ERROR_CODE_NONE;
    }

    LineParticleRenderer::LineParticleRenderer(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleRendererBase(&TypeRecordOf<LineParticleRenderer>(), emitterRef, system)
    {
    }

    LineParticleRenderer::~LineParticleRenderer()
    {
        m_particleGridIndexBuffer.destroy();
        m_particleGridCountBuffer.destroy();
        m_particleGridHashBuffer.destroy();
        m_lineConnectionCounterBuffer.destroy();
        m_lineConnectionCountBuffer.destroy();
        m_lineConnectionIndexBuffer.destroy();
        m_lineConnectionBuffer.destroy();
    }

    // PLACEHOLDER until the line program lands: there are no connections to end.
    ErrorCode LineParticleRenderer::reset()
    {
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER until the line program lands: connects nothing.
    ErrorCode LineParticleRenderer::update(Scene&, float)
    {
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER until the line program lands: draws nothing.
    ErrorCode LineParticleRenderer::render(Scene&)
    {
        return ERROR_CODE_NONE;
    }
}
