/*
 * Draws a particle group as textured points or as lines joining particles, with instance counts
 * written on the GPU. For points, a kernel counts the selected particles into a draw command for
 * the quad mesh. For lines, update keeps connections from frame to frame: it sorts particles into
 * a grid, compacts the old connections and makes new ones, and render turns their counter into a
 * draw of the line mesh. Both draws go through one render program and one blending setup. Lines
 * appear only once update has made buffers for the group's present capacity.
 */
#include "Particles/ParticleRenderers.h"

#include "Internal/DebugGroup.h"
#include "Particles/ParticleBuffers.h"
#include "Rendering/Draw.h"
#include "Rendering/GpuAlgorithms.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/PipelineState.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/Rendering.h"

#include <algorithm>
#include <cstdint>

namespace Particles
{
    // Each program has parameters of its own, so a value set on one does not reach the others.
    // That is why the connection buffers are bound to the line program in update and again to the
    // render program for the draw.
    ParticleRenderProgram g_particleRenderProgram;
    ParticlePointProgram g_particlePointProgram;
    ParticleLineProgram g_particleLineProgram;

    namespace
    {
        using Bind = Rendering::ProgramBinder<g_particleRenderProgram>;
        // The "Params" value of the point draw.
        struct PointParams
        {
            // Members are copied to the shader as one block, so their order and types are a
            // contract with the shader's own declaration.
            float m_particleSize;
            float m_particleSizeVariance;
            // At least 1, like the rows: render raises a zero before filling the struct.
            uint m_spriteSheetColumns;
            uint m_spriteSheetRows;
        };
        // Four members of 4 bytes each. Adding or widening one stops the build here, as a reminder
        // that the shader's side has to change with it.
        static_assert(sizeof(PointParams) == 16);

        // The list the renderer draws from, and whether its positions are already the drawing
        // order. A sorting group draws its sorted list, or the sorted sub-list of the masked
        // emitters; when that sub-list cannot be built the draw takes the unsorted alive list,
        // which only the per-emitter segments can select from.
        Rendering::StorageBuffer<uint>& ChooseList(ParticleRendererBase& renderer, ParticleBuffers& buffers,
                                                   bool& sorted)
        {
            // Set before the first return, so a group that does not sort leaves the caller with
            // false.
            sorted = false;
            if (!buffers.m_sortParticles)
                return buffers.m_aliveListBuffer;
            // With emitters 0111 in the group and a renderer mask of 0010, the selection is 0010
            // and needs a sub-list. With a mask of 1111 the selection is 0111, equal to what the
            // group has, and the full sorted list serves as it is.
            const uint taken = buffers.getEmitterMask();
            const uint selected = taken & renderer.m_emitterMask;
            sorted = true;
            if (selected == taken || selected == ParticleComponentBase::ALL_EMITTERS)
                return buffers.m_sortedAliveListBuffer;
            // Nothing is drawn from it: the count kernel makes the draw empty.
            if (selected == 0)
                return buffers.m_nextAliveListBuffer;
            // On success the sub-list is in m_nextAliveListBuffer, so this buffer holds drawing
            // data until something else fills it.
            if (renderer.updateParticleIndexBuffer(selected) == ERROR_CODE_NONE)
                return buffers.m_nextAliveListBuffer;
            // The flag has to fall back together with the list. Left true, it would have the draw
            // treat positions in the unsorted list as the drawing order.
            sorted = false;
            return buffers.m_aliveListBuffer;
        }

        // One draw command of the mesh with no instance yet, which a kernel counts in; the empty
        // range when the pool had none (it reported why; writing through no mapping would crash).
        Rendering::BufferRange AllocateInstancedDraw(const Mesh& mesh)
        {
            using namespace Rendering;
            const BufferRange range = RenderInterface::AllocateDrawCommands(1);
            if (!range.m_texture || !range.m_texture->getMappedData())
                return {};
            // The start of the range counts whole commands, not bytes, so it indexes the typed
            // pointer directly.
            DrawCommand* commands = static_cast<DrawCommand*>(range.m_texture->getMappedData());
            // The fields follow the layout of an indexed indirect draw: index count, instance
            // count, first index, base vertex, first instance. The base vertex is signed in that
            // layout, hence the cast. With the instance count at 0 the command draws nothing until
            // a kernel fills it in.
            commands[range.m_start] = {mesh.m_indexCount, 0, mesh.m_firstIndex, std::int32_t(mesh.m_baseVertex), 0};
            return range;
        }

        // Makes current the pipeline state of a particle draw: premultiplied colour over what the
        // frame holds, tested against the scene's depth but leaving it as it is, and projected
        // without the anti-aliasing jitter (the caller's saved state puts the camera back).
        bool UseFramePipelineState(const Rendering::Kernel& kernel)
        {
            using namespace Rendering;
            GraphicsPipelineStateDescriptor descriptor(&kernel);
            // Particles go straight onto the G-buffer's colour and are tested against its depth,
            // so they have to be drawn after the geometry that should hide them.
            descriptor.m_colorTargets[0] = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_COLOR));
            descriptor.m_depthStencilTarget = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DEPTH));
            descriptor.m_blendMode = BLEND_MODE_ENABLED;
            // The source factor is one because the colour already carries its alpha. A source of
            // 0.3 with alpha 0.5 over 0.8 gives 0.3 + 0.8 x 0.5 = 0.7. A source with alpha 0 only
            // adds light, since the frame keeps its full weight.
            descriptor.m_srcColorBlendFactor = BLEND_FACTOR_ONE;
            descriptor.m_dstColorBlendFactor = BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            descriptor.m_srcAlphaBlendFactor = BLEND_FACTOR_ONE;
            descriptor.m_dstAlphaBlendFactor = BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            // Without depth writes particles cannot hide one another, so overlapping ones blend in
            // the order they are drawn. This is where the sorted lists matter.
            descriptor.m_depthWrite = 0;
            GeometryBuffer::RequestBuffer(GBUFFER_COLOR);
            GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);
            RenderInterface::s_camera.m_flags &= ~uint(Camera::CAMERA_FLAG_JITTERED);
            // The result is stored even when it is null, so a caller that gets false has to leave
            // without drawing.
            RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
            return RenderInterface::s_graphicsPipelineState != nullptr;
        }

        // Writes the instance count of the draw command on the GPU, inside a render state of its
        // own: "ParticleRender" is current again afterwards.
        ErrorCode CountPoints(const Rendering::BufferRange& drawCommandBuffer, ParticleBuffers& buffers,
                              uint emitterMask)
        {
            using namespace Rendering;
            // The order of the two scopes matters: they end in reverse, so the bindings go first
            // and the render state is put back last.
            const Rendering::Internal::RenderStateScope renderState;
            const Rendering::Internal::BindingsScope bindings(g_particlePointProgram);
            ParticlePointProgram& program = g_particlePointProgram;
            RenderInterface::s_program = &program;
            Rendering::Internal::BindRange(program, program.m_drawCommandBuffer, drawCommandBuffer);
            // The kernel gets the total and the counts per emitter, so that it can count just the
            // emitters in the mask. The mask must be the one the draw uses, or the number of
            // instances would not match the particles selected.
            program.getParameter(program.m_aliveListCountBuffer).setBuffer(&buffers.m_aliveListCountBuffer);
            program.getParameter(program.m_perEmitterCountBuffer).setBuffer(&buffers.m_perEmitterCountBuffer);
            program.getParameter(program.m_emitterMask).setValue(emitterMask);
            RenderInterface::s_computePipelineState =
                ParticlePointProgram::GetCountPointsKernel().getComputePipelineState();
            // There is a single command to fill in, so one invocation does it.
            CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "Rendering::RenderInterface::Dispatch(1, 1, 1)");
            return ERROR_CODE_NONE;
        }
    } // namespace

    // ---- Programs ----

    void ParticleRenderProgram::declareParameters()
    {
        using namespace Rendering;
        // The point and line draws share this table, and neither sets all of it: the connection
        // buffers come only from the line renderer, while the params, the texture and the alive
        // list come only with points. Everything is read-only, as the draws change no particle
        // data.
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

    // Both kernels are used through a graphics pipeline state, so their work size of 1, 1, 1
    // splits up no work.
    DEFINE_PROGRAM_KERNEL(ParticleRenderProgram, RenderPoint, 1, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleRenderProgram, RenderLine, 1, 1, 1)

    void ParticlePointProgram::declareParameters()
    {
        using namespace Rendering;
        // Write access is enough: the rest of the command was filled in on the CPU, and the kernel
        // only supplies the instance count.
        DeclareParameter(m_drawCommandBuffer, "DrawCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
    }

    DEFINE_PROGRAM_KERNEL(ParticlePointProgram, CountPoints, 1, 1, 1)

    void ParticleLineProgram::declareParameters()
    {
        using namespace Rendering;
        // One table for five kernels, four of them run by update and the last by render. The
        // access is the widest that one of them needs.
        DeclareParameter(m_ageBuffer, "AgeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lifeBuffer, "LifeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_drawCommandBuffer, "DrawCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_positionBuffer, "PositionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterBuffer, "EmitterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterIndexBuffer, "PerEmitterIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListBuffer, "AliveListBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_particleGridBuffer, "ParticleGridBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_particleGridHashBuffer, "ParticleGridHashBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_particleGridCountBuffer, "ParticleGridCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        // Read-only to these kernels, because the prefix sum that fills it runs outside this
        // program.
        DeclareParameter(m_particleGridIndexBuffer, "ParticleGridIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_particleGridElementBuffer, "ParticleGridElementBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_lineConnectionBuffer, "LineConnectionBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_lineConnectionIndexBuffer, "LineConnectionIndexBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_lineConnectionCountBuffer, "LineConnectionCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_lineConnectionCounterBuffer, "LineConnectionCounterBuffer",
                         SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_cellSize, "CellSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_cellCount, "CellCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_elapsedTime, "ElapsedTime", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_dispatchIndex, "DispatchIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_linesPerParticle, "LinesPerParticle", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lineConnectionAlpha, "LineConnectionAlpha", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lineConnectionAlphaVariance, "LineConnectionAlphaVariance", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lineConnectionLife, "LineConnectionLife", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lineConnectionLifeVariance, "LineConnectionLifeVariance", SHADER_PARAMETER_ACCESS_READ);
    }

    // The count and scatter passes are dispatched with the same arguments, which are worked out
    // from the count kernel's group size. Their sizes have to stay equal: a smaller scatter group
    // would leave particles out of the grid.
    DEFINE_PROGRAM_KERNEL(ParticleLineProgram, CountParticleLines, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleLineProgram, ScatterParticleLines, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleLineProgram, CompactParticleLines, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleLineProgram, ConnectParticleLines, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleLineProgram, GenerateParticleLines, 1, 1, 1)

    // ---- Renderers ----

    ParticleRendererBase::ParticleRendererBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef,
                                               ParticleSystem* system)
        : ParticleComponentBase(typeRecord, COMPONENT_KIND_RENDERER, emitterRef, system)
    {
    }

    ErrorCode ParticleRendererBase::update(Scene&, float)
    {
        // The default for a renderer that keeps nothing between frames. The line renderer has its
        // own version, since its connections live on.
        return ReturnSuccess();
    }

    // Prepares the global state for a particle draw, and the destructor undoes it, so the object
    // has to outlive the draw call. The state is saved before anything else, so that the changes
    // after it are covered.
    ParticleRenderState::ParticleRenderState(ParticleRendererBase& renderer)
    {
        Rendering::RenderInterface::SaveState(m_savedState);
        m_emitterMask = renderer.getEmitterMask();
        ParticleBuffers* buffers = renderer.getParticleBuffers();
        Rendering::RenderInterface::s_program = &g_particleRenderProgram;
        // With no buffers nothing is bound, but the saved state and the mask are already in place,
        // so the destructor works as usual.
        if (!buffers)
            return;
        bool sorted = false;
        Rendering::StorageBuffer<uint>& list = ChooseList(renderer, *buffers, sorted);
        // The switch is global and tells the draw whether positions in the list are the drawing
        // order. It must agree with the list bound below.
        g_sortParticlesSwitch.m_enabled = sorted;

        const ParticleRenderProgram& program = g_particleRenderProgram;
        const uint current = buffers->m_currentBufferIndex;
        Bind::SetBuffer(program.m_ageBuffer, buffers->m_ageBuffer);
        Bind::SetBuffer(program.m_lifeBuffer, buffers->m_lifeBuffer);
        Bind::SetBuffer(program.m_colorBuffer, buffers->m_colorBuffer);
        // The lighting passes write through the same index, as they do for the per-emitter flags
        // further down, so both have to be taken from the current one.
        Bind::SetBuffer(program.m_lightingBuffer, buffers->m_lightingBuffers[current]);
        Bind::SetBuffer(program.m_initialColorBuffer, buffers->m_initialColorBuffer);
        Bind::SetBuffer(program.m_emitterBuffer, buffers->m_emitterBuffer);
        Bind::SetBuffer(program.m_positionBuffer, buffers->m_positionBuffer);
        Bind::SetBuffer(program.m_aliveListBuffer, list);
        Bind::SetBuffer(program.m_perEmitterCountBuffer, buffers->m_perEmitterCountBuffer);
        Bind::SetBuffer(program.m_perEmitterIndexBuffer, buffers->m_perEmitterIndexBuffer);
        Bind::SetBuffer(program.m_perEmitterFlagsBuffer, buffers->m_perEmitterFlagsBuffers[current]);
        // Needed besides the list itself: the unsorted alive list holds the particles of all the
        // group's emitters, and the mask is what narrows it down to those of this renderer.
        g_particleRenderProgram.getParameter(program.m_emitterMask).setValue(m_emitterMask);
    }

    ParticleRenderState::~ParticleRenderState()
    {
        // Drops the references to the group's buffers, which may be destroyed or resized before
        // the next draw.
        g_particleRenderProgram.resetBindings();
        // Set to false, not to an earlier value. Nesting two of these objects would therefore turn
        // sorting off for the outer one when the inner one ends.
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
        ParticleBuffers* buffers = nullptr;
        if (const ErrorCode code = getCreatedParticleBuffers(buffers); code != ERROR_CODE_NONE)
            return code;
        // Ends on every way out: bindings reset, sorting off, the state (and the camera's jitter
        // flag) put back.
        const ParticleRenderState renderState(*this);

        // The quad is drawn once per particle; the instance count stays 0 until CountPoints has
        // run.
        const BufferRange drawCommandBuffer = AllocateInstancedDraw(Scene::s_quadMesh);
        // A null texture is how AllocateInstancedDraw signals that it returned the empty range.
        if (!drawCommandBuffer.m_texture)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the point draw command");
        // Reported inside; the draw is skipped.
        if (const ErrorCode code = CountPoints(drawCommandBuffer, *buffers, renderState.m_emitterMask);
            code != ERROR_CODE_NONE)
            return code;

        ParticleRenderProgram& program = g_particleRenderProgram;
        // The setting is scaled to a tenth on its way to the shader: 5 arrives as 0.5.
        program.getParameter(program.m_blobSmoothness).setValue(m_blobSmoothness * 0.1f);
        // A sheet dimension of 0 would leave no cell to pick, so it becomes 1: dimensions of 0 by
        // 4 are drawn as one column of four rows.
        program.getParameter(program.m_params)
            .setValue(PointParams{m_particleSize, m_particleSizeVariance, std::max(m_spriteSheetDims.x, 1u),
                                  std::max(m_spriteSheetDims.y, 1u)});
        // The texture travels as a location in a texture array, a plain value, so no texture
        // object is bound for it here.
        program.getParameter(program.m_particleTexture).setValue(Texture::GetArrayLocation(m_texture));

        // Comes after CountPoints, whose scope puts back the pipeline state it found. It also
        // clears the camera's jitter flag, which renderState restores at the end.
        if (!UseFramePipelineState(ParticleRenderProgram::GetRenderPointKernel()))
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to create the point pipeline state");
        // The draw takes its instance count from the command on the GPU; the CPU never learns how
        // many particles were drawn.
        CHECK_STEP(RenderInterface::Submit(drawCommandBuffer), "Rendering::RenderInterface::Submit(drawCommandBuffer)");
        return ERROR_CODE_NONE;
    }

    LineParticleRenderer::LineParticleRenderer(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleRendererBase(&TypeRecordOf<LineParticleRenderer>(), emitterRef, system)
    {
    }

    LineParticleRenderer::~LineParticleRenderer()
    {
        // These are the buffers the renderer keeps from one update to the next. The grid's
        // per-particle ranges are not among them, as update takes those from scratch memory each
        // time.
        m_particleGridIndexBuffer.destroy();
        m_particleGridCountBuffer.destroy();
        m_particleGridHashBuffer.destroy();
        m_lineConnectionCounterBuffer.destroy();
        m_lineConnectionCountBuffer.destroy();
        m_lineConnectionIndexBuffer.destroy();
        m_lineConnectionBuffer.destroy();
    }

    ErrorCode LineParticleRenderer::reset()
    {
        // The count buffer stands in for the set: before the first creation there is nothing to
        // clear, and that is a success. Besides outside callers, update runs this right after
        // creating the buffers, so that they start out empty.
        if (!m_lineConnectionCountBuffer.getBuffer())
            return ERROR_CODE_NONE;
        CHECK_STEP(Rendering::RenderInterface::Clear(m_lineConnectionCountBuffer),
                   "Rendering::RenderInterface::Clear(m_lineConnectionCountBuffer)");
        // With this counter at zero the next draw gets no instances, so the index buffer needs no
        // clearing.
        CHECK_STEP(Rendering::RenderInterface::Clear(m_lineConnectionCounterBuffer),
                   "Rendering::RenderInterface::Clear(m_lineConnectionCounterBuffer)");
        // A slot is live while its record says so: the records go too, or the next compaction
        // would end them again against counts that are already zero.
        CHECK_STEP(Rendering::RenderInterface::Clear(m_lineConnectionBuffer),
                   "Rendering::RenderInterface::Clear(m_lineConnectionBuffer)");
        return ERROR_CODE_NONE;
    }

    ErrorCode LineParticleRenderer::update(Scene&, float elapsedTime)
    {
        using namespace Rendering;
        const ::Internal::DebugGroupScope debugGroup("UpdateLine");
        ParticleBuffers* buffers = nullptr;
        if (const ErrorCode code = getCreatedParticleBuffers(buffers); code != ERROR_CODE_NONE)
            return code;
        ParticleBuffers& particleBuffers = *buffers;
        // This is the capacity, not the number alive. The sizes below derive from it, so buffers
        // are rebuilt when the capacity or the lines per particle change and not as particles come
        // and go.
        const uint maxParticleCount = particleBuffers.getMaxParticleCount();

        // Above this the connections cannot name their particles.
        if (maxParticleCount > MAX_PARTICLE_COUNT)
        {
            // Logged once for as long as the condition lasts. The first update below the limit
            // clears the flag, so going over it again logs again. The return is a success: the
            // group simply gets no lines, and the rest of the frame goes on.
            if (!m_capacityLogged)
                LOG_MESSAGE("Cannot render as lines more than %u particles (0x%x: %s)", MAX_PARTICLE_COUNT,
                            ERROR_CODE_INVALID_OPERATION, GetErrorString(ERROR_CODE_INVALID_OPERATION));
            m_capacityLogged = 1;
            return ERROR_CODE_NONE;
        }
        m_capacityLogged = 0;
        // No slot, no line: nothing to keep or make.
        if (m_linesPerParticle == 0)
            return ERROR_CODE_NONE;
        // Kernels index every slot of the connection buffers, so each must be one storage block;
        // a wrapped count would leave them writing past its end.
        const uint64 connectionCount = GetLineConnectionCount(maxParticleCount, m_linesPerParticle);
        // Kept in 64 bits until the limit has been checked. A total of 5,000,000,000 would wrap to
        // 705,032,704 in 32 bits and pass for a much smaller buffer.
        const uint64 connectionBytes = connectionCount * m_lineConnectionBuffer.getElementSize();
        if (!FitsStorageBlock(connectionBytes))
        {
            // This limit has a flag of its own, so a message about the capacity does not silence
            // this one.
            if (!m_connectionLimitLogged)
                LOG_MESSAGE("Cannot render %u particles as lines with %u lines each: the connection buffer of %llu "
                            "bytes exceeds the storage block limit of %llu bytes (0x%x: %s)",
                            maxParticleCount, m_linesPerParticle, (unsigned long long)connectionBytes,
                            (unsigned long long)GetMaxStorageBlockSize(), ERROR_CODE_INVALID_OPERATION,
                            GetErrorString(ERROR_CODE_INVALID_OPERATION));
            m_connectionLimitLogged = 1;
            return ERROR_CODE_NONE;
        }
        m_connectionLimitLogged = 0;
        // The narrowing relies on the limit checked just above; moved ahead of that check it could
        // wrap.
        const uint maxLineConnectionCount = uint(connectionCount);
        // The shader is told the cell count, while the entry count sizes the hash, count and index
        // buffers. Both derive from the capacity and have to change together.
        const uint cellCount = GetCellCount(maxParticleCount);
        const uint entryCount = uint(GetEntryCount(maxParticleCount));

        // All four, not only the first: a half-failed creation is retried, and a new capacity with
        // the same slot total still moves every particle's slots.
        const auto sized = [](const BufferBase& buffer, uint count)
        { return buffer.getBuffer() && buffer.getElementCount() == count; };
        if (!sized(m_lineConnectionBuffer, maxLineConnectionCount) ||
            !sized(m_lineConnectionIndexBuffer, maxLineConnectionCount) ||
            !sized(m_lineConnectionCountBuffer, maxParticleCount) || !sized(m_lineConnectionCounterBuffer, 1))
        {
            // The four are made anew together even if only one is off, since they describe one
            // another: records, the list of them, the slots in use per particle and the total.
            // Existing lines are lost here, for instance when m_linesPerParticle changes.
            CHECK_STEP(m_lineConnectionBuffer.create(maxLineConnectionCount),
                       "m_lineConnectionBuffer.create(maxLineConnectionCount)");
            CHECK_STEP(m_lineConnectionIndexBuffer.create(maxLineConnectionCount),
                       "m_lineConnectionIndexBuffer.create(maxLineConnectionCount)");
            CHECK_STEP(m_lineConnectionCountBuffer.create(maxParticleCount),
                       "m_lineConnectionCountBuffer.create(maxParticleCount)");
            CHECK_STEP(m_lineConnectionCounterBuffer.create(1), "m_lineConnectionCounterBuffer.create(1)");
            // New buffers are not assumed to be zeroed. Without this, leftover bytes could pass
            // for live connections.
            CHECK_STEP(reset(), "reset()");
        }
        // No reset is needed after these: the hashes and counts are cleared on each update, and
        // the index is overwritten by the prefix sum.
        if (!sized(m_particleGridHashBuffer, entryCount) || !sized(m_particleGridCountBuffer, entryCount) ||
            !sized(m_particleGridIndexBuffer, entryCount))
        {
            CHECK_STEP(m_particleGridHashBuffer.create(entryCount), "m_particleGridHashBuffer.create(entryCount)");
            CHECK_STEP(m_particleGridCountBuffer.create(entryCount), "m_particleGridCountBuffer.create(entryCount)");
            CHECK_STEP(m_particleGridIndexBuffer.create(entryCount), "m_particleGridIndexBuffer.create(entryCount)");
        }

        // Taken once and used for both sets of dispatch arguments and for the shader, so the
        // passes work on the same emitters.
        const uint emitterMask = getEmitterMask();
        // From here on each return puts back the program and pipeline state that the passes below
        // replace.
        const Rendering::Internal::RenderStateScope renderState;
        const BufferRange dispatchCommandBuffer = RenderInterface::AllocateDispatchCommands(1);
        CHECK_STEP(Rendering::Internal::CheckRange(dispatchCommandBuffer),
                   "Rendering::RenderInterface::AllocateDispatchCommands(1)");
        const uint dispatchIndex = dispatchCommandBuffer.m_start;
        // Sized by the capacity, because the number of particles alive is known only on the GPU.
        // For 1000 particles the two ranges take 4000 and 8000 bytes. Scratch memory will do,
        // since the grid is built afresh on each update.
        const BufferRange gridRange = GpuScratch::Allocate<Size4>(maxParticleCount);
        CHECK_STEP(Rendering::Internal::CheckRange(gridRange), "GpuScratch::Allocate<Size4>(maxParticleCount)");
        const BufferRange elementRange = GpuScratch::Allocate<Size8>(maxParticleCount);
        CHECK_STEP(Rendering::Internal::CheckRange(elementRange), "GpuScratch::Allocate<Size8>(maxParticleCount)");

        // Particles move, so last update's grid is worthless. Old hashes would make entries look
        // taken, and old counts would be added to by the count pass.
        CHECK_STEP(RenderInterface::Clear(m_particleGridHashBuffer),
                   "Rendering::RenderInterface::Clear(m_particleGridHashBuffer)");
        CHECK_STEP(RenderInterface::Clear(m_particleGridCountBuffer),
                   "Rendering::RenderInterface::Clear(m_particleGridCountBuffer)");

        ParticleLineProgram& program = g_particleLineProgram;
        const Kernel& countParticleLinesKernel = ParticleLineProgram::GetCountParticleLinesKernel();
        CHECK_STEP(particleBuffers.writeDispatchArgs(dispatchCommandBuffer, countParticleLinesKernel.getLocalWorkSize()[0],
                                                     emitterMask),
                   "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                   "countParticleLinesKernel.getLocalWorkSize().x, emitterMask)");

        const auto setBuffer = [&](uint parameter, BufferBase& buffer)
        { program.getParameter(parameter).setBuffer(&buffer); };
        setBuffer(program.m_positionBuffer, particleBuffers.m_positionBuffer);
        setBuffer(program.m_emitterBuffer, particleBuffers.m_emitterBuffer);
        setBuffer(program.m_perEmitterCountBuffer, particleBuffers.m_perEmitterCountBuffer);
        setBuffer(program.m_perEmitterIndexBuffer, particleBuffers.m_perEmitterIndexBuffer);
        // The plain alive list is used even for a group that sorts: drawing order plays no part in
        // placing particles in the grid.
        setBuffer(program.m_aliveListBuffer, particleBuffers.m_aliveListBuffer);
        setBuffer(program.m_aliveListCountBuffer, particleBuffers.m_aliveListCountBuffer);
        Rendering::Internal::BindRange(program, program.m_particleGridBuffer, gridRange);
        setBuffer(program.m_particleGridHashBuffer, m_particleGridHashBuffer);
        setBuffer(program.m_particleGridCountBuffer, m_particleGridCountBuffer);
        setBuffer(program.m_particleGridIndexBuffer, m_particleGridIndexBuffer);
        Rendering::Internal::BindRange(program, program.m_particleGridElementBuffer, elementRange);
        // Keeps the cell size above zero for the shader. Zero and negative sizes become 1e-6, and
        // so does NaN, because its comparison is false and takes the second branch.
        program.getParameter(program.m_cellSize).setValue(m_cellSize > 1e-6f ? m_cellSize : 1e-6f);
        program.getParameter(program.m_cellCount).setValue(cellCount);
        program.getParameter(program.m_emitterMask).setValue(emitterMask);
        RenderInterface::s_program = &program;

        RenderInterface::s_computePipelineState = countParticleLinesKernel.getComputePipelineState();
        // First pass over the particles: finds each one's grid entry and counts how many fall in
        // it.
        CHECK_STEP(RenderInterface::DispatchIndirect(dispatchIndex),
                   "Rendering::RenderInterface::DispatchIndirect(dispatchIndex)");
        // Turns the counts into start offsets: counts of 2, 0 and 3 give offsets 0, 2 and 2. It
        // has to sit between the two dispatches, after the counts are final and before the scatter
        // pass uses the offsets to place its elements.
        CHECK_STEP(RenderInterface::ScanExclusiveSum(m_particleGridIndexBuffer, m_particleGridCountBuffer),
                   "Rendering::RenderInterface::ScanExclusiveSum(m_particleGridIndexBuffer, m_particleGridCountBuffer)");
        RenderInterface::s_computePipelineState =
            ParticleLineProgram::GetScatterParticleLinesKernel().getComputePipelineState();
        // Reuses the arguments written for the count kernel, so it visits the same particles.
        CHECK_STEP(RenderInterface::DispatchIndirect(dispatchIndex),
                   "Rendering::RenderInterface::DispatchIndirect(dispatchIndex)");

        // Adds what the compact and connect passes need. The grid inputs bound above stay in place
        // for them.
        setBuffer(program.m_ageBuffer, particleBuffers.m_ageBuffer);
        setBuffer(program.m_lifeBuffer, particleBuffers.m_lifeBuffer);
        setBuffer(program.m_lineConnectionBuffer, m_lineConnectionBuffer);
        setBuffer(program.m_lineConnectionIndexBuffer, m_lineConnectionIndexBuffer);
        setBuffer(program.m_lineConnectionCountBuffer, m_lineConnectionCountBuffer);
        setBuffer(program.m_lineConnectionCounterBuffer, m_lineConnectionCounterBuffer);
        // Time reaches the connections only here. Render passes none, so drawing the group twice
        // does not age its lines.
        program.getParameter(program.m_elapsedTime).setValue(elapsedTime);
        program.getParameter(program.m_linesPerParticle).setValue(m_linesPerParticle);
        program.getParameter(program.m_lineConnectionAlpha).setValue(m_lineConnectionAlpha);
        program.getParameter(program.m_lineConnectionAlphaVariance).setValue(m_lineConnectionAlphaVariance);
        program.getParameter(program.m_lineConnectionLife).setValue(m_lineConnectionLife);
        program.getParameter(program.m_lineConnectionLifeVariance).setValue(m_lineConnectionLifeVariance);
        const Kernel& connectParticleLinesKernel = ParticleLineProgram::GetConnectParticleLinesKernel();
        // Rewrites the same command, now that the scatter dispatch that used it has been issued.
        // These arguments are for the connect pass, which runs after the compaction.
        CHECK_STEP(particleBuffers.writeDispatchArgs(dispatchCommandBuffer,
                                                     connectParticleLinesKernel.getLocalWorkSize()[0], emitterMask),
                   "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                   "connectParticleLinesKernel.getLocalWorkSize().x, emitterMask)");

        const Kernel& compactParticleLinesKernel = ParticleLineProgram::GetCompactParticleLinesKernel();
        RenderInterface::s_computePipelineState = compactParticleLinesKernel.getComputePipelineState();
        // The compaction goes over the slots, live or not, instead of the particles alive, because
        // a connection has to be ended even if its particle is gone. The number of slots is known
        // on the CPU, so no indirect command is needed: 1000 slots make 16 groups of 64.
        ParticleDispatcher compaction(program, program.m_dispatchIndex);
        CHECK_STEP(compaction.dispatch(maxLineConnectionCount, compactParticleLinesKernel.getLocalWorkSize()[0]),
                   "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)");

        CHECK_STEP(RenderInterface::Clear(m_lineConnectionCounterBuffer),
                   "Rendering::RenderInterface::Clear(m_lineConnectionCounterBuffer)");
        // Connecting comes after the compaction, so slots freed there can be taken again in the
        // same update.
        RenderInterface::s_computePipelineState = connectParticleLinesKernel.getComputePipelineState();
        CHECK_STEP(RenderInterface::DispatchIndirect(dispatchIndex),
                   "Rendering::RenderInterface::DispatchIndirect(dispatchIndex)");
        program.resetBindings();
        return ERROR_CODE_NONE;
    }

    ErrorCode LineParticleRenderer::render(Scene&)
    {
        using namespace Rendering;
        const ::Internal::DebugGroupScope debugGroup("RenderLine");
        ParticleBuffers* buffers = nullptr;
        if (const ErrorCode code = getCreatedParticleBuffers(buffers); code != ERROR_CODE_NONE)
            return code;
        // No line a particle, none to draw. No update has made connections for this capacity
        // (refused, or not run yet): the slots would name particles of another layout.
        if (m_linesPerParticle == 0 || !m_lineConnectionCountBuffer.getBuffer() ||
            m_lineConnectionCountBuffer.getElementCount() != buffers->getMaxParticleCount())
            return ERROR_CODE_NONE;

        // One instance of the line mesh per connection, with the count still at 0.
        const BufferRange drawCommandBuffer = AllocateInstancedDraw(Scene::s_lineMesh);
        if (!drawCommandBuffer.m_texture)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the line draw command");

        // This renderer does not use ParticleRenderState, so this scope is what restores the
        // program, the pipeline state and the camera's jitter flag after the draw.
        const Rendering::Internal::RenderStateScope renderState;
        {
            // The inner block ends the bindings before the draw, so the command is no longer bound
            // for writing when the draw reads it.
            ParticleLineProgram& program = g_particleLineProgram;
            const Rendering::Internal::BindingsScope bindings(program);
            RenderInterface::s_program = &program;
            Rendering::Internal::BindRange(program, program.m_drawCommandBuffer, drawCommandBuffer);
            // The only input besides the command: the counter that update left gives the number of
            // instances.
            program.getParameter(program.m_lineConnectionCounterBuffer).setBuffer(&m_lineConnectionCounterBuffer);
            RenderInterface::s_computePipelineState =
                ParticleLineProgram::GetGenerateParticleLinesKernel().getComputePipelineState();
            CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "Rendering::RenderInterface::Dispatch(1, 1, 1)");
        }

        ParticleRenderProgram& program = g_particleRenderProgram;
        const uint current = buffers->m_currentBufferIndex;
        // Fewer inputs than for points: no alive list, ages or emitter mask. The connections name
        // their particles themselves, and the mask was already applied when update made them.
        Bind::SetBuffer(program.m_colorBuffer, buffers->m_colorBuffer);
        Bind::SetBuffer(program.m_lightingBuffer, buffers->m_lightingBuffers[current]);
        Bind::SetBuffer(program.m_initialColorBuffer, buffers->m_initialColorBuffer);
        Bind::SetBuffer(program.m_positionBuffer, buffers->m_positionBuffer);
        Bind::SetBuffer(program.m_perEmitterFlagsBuffer, buffers->m_perEmitterFlagsBuffers[current]);
        // The same two buffers that update fills through the line program, bound here for reading
        // only.
        Bind::SetBuffer(program.m_lineConnectionBuffer, m_lineConnectionBuffer);
        Bind::SetBuffer(program.m_lineConnectionIndexBuffer, m_lineConnectionIndexBuffer);

        // The counting block left the line program current, so the render program has to be set
        // again before the draw.
        RenderInterface::s_program = &program;
        if (!UseFramePipelineState(ParticleRenderProgram::GetRenderLineKernel()))
        {
            program.resetBindings();
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to create the line pipeline state");
        }
        if (const ErrorCode code = RenderInterface::DrawLines(drawCommandBuffer.m_start, drawCommandBuffer.m_count);
            code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::DrawLines(drawCommandBuffer.m_start, "
                                            "drawCommandBuffer.m_count)");
        program.resetBindings();
        return ERROR_CODE_NONE;
    }
}
