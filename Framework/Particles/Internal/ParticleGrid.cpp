/*
 * Sorts a group's alive particles into the cells of a sparse grid on the GPU, and can draw those
 * cells as lines. A build first drops tables made for another cell size, sizes new ones from
 * counters that earlier builds sent back, and then runs a chain of passes that share one program
 * and one set of bindings. Their order is fixed: bounds, tile allocation, tile resolve, per-cell
 * counting, prefix sum, scatter. Later passes rely on buffers the earlier ones wrote. The debug
 * view draws from the tables the last build left behind.
 */
#include "Particles/Internal/ParticleGrid.h"

#include "Internal/DebugGroup.h"
#include "Particles/Internal/SparseTiles.h"
#include "Particles/ParticleBuffers.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/GpuAlgorithms.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/PipelineState.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"
#include "Scene.h"

namespace Particles::Internal
{
    // One program object serves every grid, so its bindings are shared state. That is why
    // buildGrid and debugGrid each open a BindingsScope before they bind anything.
    ParticleGridProgram g_particleGridProgram;

    namespace
    {
        using Bind = Rendering::ProgramBinder<g_particleGridProgram>;
        // The order is least tile slots, least occupied tiles, most tile slots, most occupied
        // tiles. The two upper limits are 262144 and 65536, so at the limit one slot in four can
        // be occupied.
        constexpr TileCapacityLimits GRID_LIMITS{ParticleGrid::MIN_TILE_COUNT, ParticleGrid::MIN_OCCUPIED_TILE_COUNT,
                                                 ParticleGrid::MAX_TILE_COUNT, ParticleGrid::MAX_OCCUPIED_TILE_COUNT};

    } // namespace

    // ---- Program ----

    void ParticleGridProgram::declareParameters()
    {
        using namespace Rendering;
        // Each member receives the handle that the Bind calls below pass back in. The access given
        // here has to cover every kernel of the program, since all of them share these
        // declarations: the tile table is read and written, the particle data only read.
        DeclareParameter(m_aabbBuffer, "AABBBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridBuffer, "GridBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_gridAABBBuffer, "GridAABBBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_gridCountBuffer, "GridCountBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_gridIndexBuffer, "GridIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridTileBuffer, "GridTileBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_gridTileCountBuffer, "GridTileCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_gridReferenceBuffer, "GridReferenceBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_gridReferenceCountBuffer, "GridReferenceCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_emitterBuffer, "EmitterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_positionBuffer, "PositionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListBuffer, "AliveListBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterIndexBuffer, "PerEmitterIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_asyncReadbackBuffer, "AsyncReadbackBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_dispatchIndex, "DispatchIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_groupSize, "GroupSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_cellSize, "CellSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_tileSize, "TileSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxTileCount, "MaxTileCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxOccupiedTileCount, "MaxOccupiedTileCount", SHADER_PARAMETER_ACCESS_READ);
    }

    DEFINE_PROGRAM_KERNEL(ParticleGridProgram, AllocateGridTiles, 64)
    DEFINE_PROGRAM_KERNEL(ParticleGridProgram, ResolveGridTiles, 64)
    DEFINE_PROGRAM_KERNEL(ParticleGridProgram, CountGridParticles, 64)
    DEFINE_PROGRAM_KERNEL(ParticleGridProgram, ScatterGridParticles, 64)
    DEFINE_PROGRAM_KERNEL(ParticleGridProgram, ResolveGridAABB, 64)
    DEFINE_PROGRAM_KERNEL(ParticleGridProgram, WriteGridArgs, 1)
    DEFINE_PROGRAM_KERNEL(ParticleGridProgram, DebugParticleGrid, 1)

    // ---- Grid ----

    ParticleGrid::ParticleGrid() : m_typeRecord(&TypeRecordOf<ParticleGrid>()) {}

    ParticleGrid::~ParticleGrid()
    {
        // The results of destroy() are dropped here, because a destructor has no way to return an
        // error code.
        for (Rendering::StorageBuffer<glm::uvec2>& buffer : m_asyncCounterBuffers)
            buffer.destroy();
        m_gridTileCountBuffer.destroy();
        m_gridTileBuffer.destroy();
        m_gridIndexBuffer.destroy();
        m_gridCountBuffer.destroy();
        m_gridAABBBuffer.destroy();
        m_gridBuffer.destroy();
    }

    // Leaves the particle indices in m_gridBuffer ordered by cell, with m_gridCountBuffer and
    // m_gridIndexBuffer giving the size and start of each cell's run. Capacities come from late
    // counters, so a sudden spread of particles can need more tiles than the tables hold until the
    // counters catch up.
    ErrorCode ParticleGrid::buildGrid(Scene&, ParticleBuffers& particleBuffers, uint emitterMask)
    {
        using namespace Rendering;
        ParticleGridProgram& program = g_particleGridProgram;
        // Checked before any member changes, so a group whose buffers are not ready leaves the
        // previous grid as it was.
        if (const ErrorCode code = particleBuffers.checkCreated(); code != ERROR_CODE_NONE)
            return code;

        // A NaN never equals itself, so it counts as a change too. Counters of the old cell size
        // say nothing about the new one.
        if (!(m_cellSize == m_previousCellSize))
        {
            // With these buffers gone, both capacity getters return 0 and the creation code below
            // starts over from the new request. m_gridBuffer stays, because its size depends on
            // the particle slots and not on the cell size.
            CHECK_STEP(m_gridTileBuffer.destroy(), "m_gridTileBuffer.destroy()");
            CHECK_STEP(m_gridCountBuffer.destroy(), "m_gridCountBuffer.destroy()");
            CHECK_STEP(m_gridIndexBuffer.destroy(), "m_gridIndexBuffer.destroy()");
            m_asyncCounters.m_ringIndex = AsyncReadback<glm::uvec2>::NOT_STARTED;
            // A NaN stored here differs from m_cellSize again next time, so the tables are then
            // rebuilt on every build.
            m_previousCellSize = m_cellSize;
        }

        const ::Internal::DebugGroupScope group("ParticleGrid");
        const Rendering::Internal::RenderStateScope renderState;
        const Rendering::Internal::BindingsScope bindings(program);
        // A single indirect command serves the allocate, count and scatter passes in turn. Each of
        // them must have its arguments written before its dispatch, or it would run with those of
        // the pass before.
        const BufferRange dispatchCommandBuffer = RenderInterface::AllocateDispatchCommands(1);
        CHECK_STEP(Rendering::Internal::CheckRange(dispatchCommandBuffer),
                   "Rendering::RenderInterface::AllocateDispatchCommands(1)");
        RenderInterface::s_program = &program;

        // The buffer belongs to particleBuffers. The grid only reads it, as the source of its own
        // bounds.
        StorageBuffer<glm::vec4>& particleAABBBuffer = particleBuffers.getAABB(emitterMask);
        // getAABB runs its own program.
        RenderInterface::s_program = &program;

        // x holds the tile slots needed and y the occupied tiles. The read also steps the ring
        // that bindReadback uses below, so it has to come first and run once per build.
        const glm::uvec2 asyncCounters = m_asyncCounters.read(m_asyncCounterBuffers);
        const TileCapacityRequest request = RequestTileCapacities(asyncCounters, GRID_LIMITS);
        // Logged again only after a new cell size gave the table back its least slots.
        if (request.m_limited && getMaxTileCount() < GrowTileCapacity(MAX_TILE_COUNT))
            LOG_MESSAGE("Exceeded maximum tile capacity of %u, simulation will not work properly (0x%x: %s)",
                        MAX_TILE_COUNT, ERROR_CODE_INVALID_OPERATION, GetErrorString(ERROR_CODE_INVALID_OPERATION));

        if (!m_gridAABBBuffer.getBuffer())
            CHECK_STEP(m_gridAABBBuffer.create(ParticleBuffers::AABB_ELEMENT_COUNT), "m_gridAABBBuffer.create(1)");
        if (!m_gridTileCountBuffer.getBuffer())
            CHECK_STEP(m_gridTileCountBuffer.create(1), "m_gridTileCountBuffer.create(1)");
        // The table is replaced only when the request outgrows it, and then with room to spare. As
        // the step text spells out, a request of 1000 slots creates 1000 + (1001 >> 1) = 1500, so
        // a later request of 1400 keeps the same buffer.
        if (!m_gridTileBuffer.getBuffer() || m_gridTileBuffer.getElementCount() < request.m_tileCount)
        {
            CHECK_STEP(m_gridTileBuffer.create(GrowTileCapacity(request.m_tileCount)),
                       "m_gridTileBuffer.create(asyncCounters.x + ((asyncCounters.x + 1) >> 1))");
            // ResolveGridAABB is dispatched over these slots before AllocateGridTiles has filled
            // any, so a new table has to start from zeros and not from undefined memory.
            CHECK_STEP(RenderInterface::Clear(m_gridTileBuffer), "Rendering::RenderInterface::Clear(m_gridTileBuffer)");
        }
        // The test is made in cells, 64 to a tile, and in 64 bits so that the product cannot wrap.
        // Looking at the index buffer is enough, because the count buffer is always created with
        // it and at the same size.
        if (!m_gridIndexBuffer.getBuffer() ||
            uint64(m_gridIndexBuffer.getElementCount()) < uint64(request.m_occupiedTileCount) * CELLS_PER_TILE)
        {
            // A whole number of tiles, so getMaxOccupiedTileCount() gets the tile count back by an
            // exact division.
            const uint cellCount = GrowTileCapacity(request.m_occupiedTileCount) * CELLS_PER_TILE;
            CHECK_STEP(m_gridCountBuffer.create(cellCount),
                       "m_gridCountBuffer.create((asyncCounters.y + ((asyncCounters.y + 1) >> 1)) * TILE_SIZE * "
                       "TILE_SIZE * TILE_SIZE)");
            CHECK_STEP(m_gridIndexBuffer.create(cellCount),
                       "m_gridIndexBuffer.create((asyncCounters.y + ((asyncCounters.y + 1) >> 1)) * TILE_SIZE * "
                       "TILE_SIZE * TILE_SIZE)");
        }
        const uint maxParticleCount = particleBuffers.getMaxParticleCount();
        // Unlike the tile tables this one follows the group exactly: it is created again when the
        // slot count falls as well as when it rises.
        if (!m_gridBuffer.getBuffer() || m_gridBuffer.getElementCount() != maxParticleCount)
            CHECK_STEP(m_gridBuffer.create(maxParticleCount), "m_gridBuffer.create(particleBuffers.getMaxParticleCount())");

        // Read after the buffers are in place, so the limits the shaders receive are the real
        // sizes, spare room included, and not the smaller request.
        const uint maxTileCount = getMaxTileCount();
        const uint maxOccupiedTileCount = getMaxOccupiedTileCount();
        // One 16-byte record per particle slot and a single counter. Both are scratch memory that
        // is used only within this build, so the grid keeps no member for them.
        const BufferRange referenceBuffer = GpuScratch::Allocate<Size16>(maxParticleCount);
        const BufferRange referenceCountBuffer = GpuScratch::Allocate<Size4>(1);
        CHECK_STEP(Rendering::Internal::CheckRange(referenceBuffer), "GpuScratch::Allocate<Size16>(MaxParticleCount)");
        CHECK_STEP(Rendering::Internal::CheckRange(referenceCountBuffer), "GpuScratch::Allocate<Size4>(1)");

        // Binds the slot that the read above stepped to. Two passes need it, and each unbinds it
        // when done so that the pass after it runs without it.
        const auto bindReadback = [&] {
            BindReadbackSlot(program, program.m_asyncReadbackBuffer, m_asyncCounterBuffers, m_asyncCounters);
        };

        // These bindings hold for the whole chain, since the passes share one program. Passes that
        // need something different change only that one parameter.
        Bind::SetBuffer(program.m_aabbBuffer, particleAABBBuffer);
        Bind::SetBuffer(program.m_gridBuffer, m_gridBuffer);
        Bind::SetBuffer(program.m_gridAABBBuffer, m_gridAABBBuffer);
        Bind::SetBuffer(program.m_gridCountBuffer, m_gridCountBuffer);
        Bind::SetBuffer(program.m_gridIndexBuffer, m_gridIndexBuffer);
        Bind::SetBuffer(program.m_gridTileBuffer, m_gridTileBuffer);
        Bind::SetBuffer(program.m_gridTileCountBuffer, m_gridTileCountBuffer);
        Rendering::Internal::BindRange(program, program.m_gridReferenceCountBuffer, referenceCountBuffer);
        Bind::SetBuffer(program.m_emitterBuffer, particleBuffers.m_emitterBuffer);
        Bind::SetBuffer(program.m_positionBuffer, particleBuffers.m_positionBuffer);
        Bind::SetBuffer(program.m_aliveListBuffer, particleBuffers.m_aliveListBuffer);
        Bind::SetBuffer(program.m_aliveListCountBuffer, particleBuffers.m_aliveListCountBuffer);
        Bind::SetBuffer(program.m_perEmitterCountBuffer, particleBuffers.m_perEmitterCountBuffer);
        Bind::SetBuffer(program.m_perEmitterIndexBuffer, particleBuffers.m_perEmitterIndexBuffer);
        bindReadback();
        Bind::SetValue(program.m_emitterMask, emitterMask);
        Bind::SetValue(program.m_cellSize, m_cellSize);
        Bind::SetValue(program.m_tileSize, TILE_SIZE);
        Bind::SetValue(program.m_maxTileCount, maxTileCount);
        Bind::SetValue(program.m_maxOccupiedTileCount, maxOccupiedTileCount);

        // Used for the two passes that go over tile slots. Their size is known on the CPU, so they
        // need no indirect command.
        ParticleDispatcher tileDispatcher(program, program.m_dispatchIndex);
        {
            const ::Internal::DebugGroupScope pass("ResolveGridAABB");
            const Kernel& resolveGridAABBKernel = ParticleGridProgram::GetResolveGridAABBKernel();
            Bind::Use(resolveGridAABBKernel);
            // Goes over every slot of the table, occupied or not, because the CPU does not know
            // which ones are in use.
            CHECK(tileDispatcher.dispatch(maxTileCount, resolveGridAABBKernel.getLocalWorkSize()[0]));
            Bind::Unbind(program.m_asyncReadbackBuffer);
        }

        // Bundles what the passes over particles have in common: the program, the group's buffers,
        // the indirect command and the emitter mask.
        ParticlePassDispatcher particlePasses(program, particleBuffers, dispatchCommandBuffer, emitterMask);

        {
            const ::Internal::DebugGroupScope pass("AllocateGridTiles");
            // The number of alive particles is known only on the GPU, so the arguments are written
            // there. They depend on the kernel's group size, which is why each kernel gets a write
            // of its own.
            CHECK(particlePasses.writeParticleArgs(ParticleGridProgram::GetAllocateGridTilesKernel(),
                                                   "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                                                   "allocateGridTilesKernel.getLocalWorkSize().x, emitterMask)"));
            CHECK(particlePasses.dispatchIndirect());
        }
        {
            const ::Internal::DebugGroupScope pass("ResolveGridTiles");
            // The slot was unbound after the bounds pass. Only that pass and this one have it
            // bound, so the counters that size a later build come from these two.
            bindReadback();
            const Kernel& resolveGridTilesKernel = ParticleGridProgram::GetResolveGridTilesKernel();
            Bind::Use(resolveGridTilesKernel);
            CHECK(tileDispatcher.dispatch(maxTileCount, resolveGridTilesKernel.getLocalWorkSize()[0]));
            Bind::Unbind(program.m_asyncReadbackBuffer);
        }
        {
            const ::Internal::DebugGroupScope pass("CountGridParticles");
            // Bound from here on, for the count and the scatter; the earlier passes run without
            // it.
            Rendering::Internal::BindRange(program, program.m_gridReferenceBuffer, referenceBuffer);
            CHECK(particlePasses.writeParticleArgs(ParticleGridProgram::GetCountGridParticlesKernel(),
                                                   "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                                                   "countGridParticlesKernel.getLocalWorkSize().x, emitterMask)"));
            CHECK(particlePasses.dispatchIndirect());
            // Turns counts into start offsets: cells holding 2, 0 and 3 particles start at 0, 2
            // and 2. It has to run after the counting and before the scatter, which takes its
            // positions from these offsets.
            CHECK_STEP(RenderInterface::ScanExclusiveSum(m_gridIndexBuffer, m_gridCountBuffer),
                       "Rendering::RenderInterface::ScanExclusiveSum(m_gridIndexBuffer, m_gridCountBuffer)");
            // The scan runs its own program.
            RenderInterface::s_program = &program;
        }
        {
            const ::Internal::DebugGroupScope pass("ScatterGridParticles");
            const Kernel& scatterGridParticlesKernel = ParticleGridProgram::GetScatterGridParticlesKernel();
            Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommandBuffer);
            // WriteGridArgs needs the group size of the kernel that will consume the command, not
            // its own.
            Bind::SetValue(program.m_groupSize, scatterGridParticlesKernel.getLocalWorkSize()[0]);
            Bind::Use(ParticleGridProgram::GetWriteGridArgsKernel());
            CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "Rendering::RenderInterface::Dispatch(1, 1, 1)");
            // The command is read as indirect arguments next: it must not stay bound for writing.
            Bind::Unbind(program.m_dispatchCommandBuffer);
            // The other indirect passes hand their kernel to writeParticleArgs. Here WriteGridArgs
            // wrote the command and was the last kernel in use, so the scatter has to be selected
            // by hand.
            Bind::Use(scatterGridParticlesKernel);
            CHECK(particlePasses.dispatchIndirect());
        }
        return ERROR_CODE_NONE;
    }

    // Creates no grid data of its own. Before the first build the tile table has 0 slots, which
    // makes a draw of 0 instances.
    ErrorCode ParticleGrid::debugGrid(Scene&)
    {
        using namespace Rendering;
        ParticleGridProgram& program = g_particleGridProgram;
        const ::Internal::DebugGroupScope group("DebugParticleGrid");
        const BufferRange drawCommandBuffer = RenderInterface::AllocateDrawCommands(1);
        // The CPU writes the command straight through the mapped pointer below, so both the range
        // and its mapping have to exist.
        if (!drawCommandBuffer.m_texture || !drawCommandBuffer.m_texture->getMappedData())
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the particle grid draw command");
        const Rendering::Internal::RenderStateScope renderState;
        const Rendering::Internal::BindingsScope bindings(program);

        GraphicsPipelineStateDescriptor descriptor(&ParticleGridProgram::GetDebugParticleGridKernel());
        descriptor.m_colorTargets[0] = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_COLOR));
        descriptor.m_depthStencilTarget = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DEPTH));
        GeometryBuffer::RequestBuffer(GBUFFER_COLOR);
        GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);
        // The state is looked up by its descriptor, so repeated views can share one. A null result
        // is reported before anything is drawn.
        RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
        if (!RenderInterface::s_graphicsPipelineState)
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to create the particle grid view state");
        RenderInterface::s_program = &program;

        // One instance of the default line per cell of every tile slot.
        const Mesh& line = Scene::s_lineMesh;
        // m_start counts whole commands, as the pointer is cast before it is indexed. A table of
        // 1500 slots gives 1500 * 64 = 96000 instances of the line.
        static_cast<DrawCommand*>(drawCommandBuffer.m_texture->getMappedData())[drawCommandBuffer.m_start] =
            DrawCommand{line.m_indexCount, getMaxTileCount() * CELLS_PER_TILE, line.m_firstIndex,
                        std::int32_t(line.m_baseVertex), 0};

        Bind::SetBuffer(program.m_gridAABBBuffer, m_gridAABBBuffer);
        Bind::SetBuffer(program.m_gridCountBuffer, m_gridCountBuffer);
        Bind::SetBuffer(program.m_gridTileBuffer, m_gridTileBuffer);
        // This is the current member, not the size the tables were built with, so the lines match
        // the grid only if m_cellSize has not changed since the last buildGrid.
        Bind::SetValue(program.m_cellSize, m_cellSize);
        Bind::SetValue(program.m_tileSize, TILE_SIZE);
        CHECK_STEP(RenderInterface::DrawLines(drawCommandBuffer.m_start, drawCommandBuffer.m_count),
                   "Rendering::RenderInterface::DrawLines(drawCommandBuffer.m_start, drawCommandBuffer.m_count)");
        return ERROR_CODE_NONE;
    }
}
