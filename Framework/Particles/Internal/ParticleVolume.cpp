/*
 * Turns the alive particles of selected emitters into a blurred density volume on the GPU, and can
 * draw that volume over the screen. A build first sizes its buffers on the CPU from counters the
 * GPU wrote in earlier frames, then runs a fixed chain of compute passes: bounds, tile allocation,
 * tile resolve, splat and three blurs. Each pass reads what the one before left in the shared tile
 * table, scratch lists or density buffers, so their order cannot change. The debug view only reads
 * the results, so it needs an earlier build. One global program object holds the parameter handles
 * for all volumes, while buffers and counters belong to each volume.
 */
#include "Particles/Internal/ParticleVolume.h"

#include "Internal/DebugGroup.h"
#include "Particles/Internal/SparseTiles.h"
#include "Particles/ParticleBuffers.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/PipelineState.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"

#include <algorithm>
#include <cmath>

namespace Particles::Internal
{
    ParticleVolumeProgram g_particleVolumeProgram;

    namespace
    {
        using Bind = Rendering::ProgramBinder<g_particleVolumeProgram>;
        // The values go in by position, both minimums before both maximums. All are plain uints,
        // so a swapped pair would still compile.
        constexpr TileCapacityLimits VOLUME_LIMITS{ParticleVolume::MIN_TILE_COUNT, ParticleVolume::MIN_OCCUPIED_TILE_COUNT,
                                                   ParticleVolume::MAX_TILE_COUNT, ParticleVolume::MAX_OCCUPIED_TILE_COUNT};

        // The most occupied tiles one density buffer can hold and still be bound as one storage
        // block; no cap when GL cannot say.
        uint MaxOccupiedTilesPerBlock()
        {
            // Buffer sizes are 32-bit byte counts whatever GL allows.
            uint64 limit = Rendering::GetMaxStorageBlockSize();
            // Zero stands for an unknown limit and is widened to the full 32-bit range, so the
            // division below yields a huge tile count instead of none.
            if (limit == 0 || limit > 0xFFFFFFFFull)
                limit = 0xFFFFFFFFull;
            // A tile takes 64 cells of 4 bytes, 256 bytes in all, so a limit of 134217728 bytes
            // gives 524288 tiles. The division rounds down, so a partly fitting tile is not
            // counted.
            return uint(limit / (uint64(ParticleVolume::CELLS_PER_TILE) * sizeof(uint)));
        }

        // Reports a capped capacity without failing the build: the callers carry on with the
        // smaller buffers. Both the tile table and the density buffers report through here, each
        // passing its own limit.
        void LogTileCapacity(uint capacity)
        {
            LOG_MESSAGE("Exceeded maximum tile capacity of %u, rendering will be corrupted (0x%x: %s)", capacity,
                        ERROR_CODE_INVALID_OPERATION, GetErrorString(ERROR_CODE_INVALID_OPERATION));
        }
    } // namespace

    // ---- Program ----

    void ParticleVolumeProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_aabbBuffer, "AABBBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_occupiedTileBuffer, "OccupiedTileBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_occupiedTileCountBuffer, "OccupiedTileCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_volumeAABBBuffer, "VolumeAABBBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_volumeTileBuffer, "VolumeTileBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        // The density has two parameters, one for reading and one for writing, so that a blur pass
        // can have one density buffer as source and the other as target at the same time.
        DeclareParameter(m_volumeDensityBuffer, "VolumeDensityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwVolumeDensityBuffer, "RWVolumeDensityBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_emitterBuffer, "EmitterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_positionBuffer, "PositionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListBuffer, "AliveListBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterIndexBuffer, "PerEmitterIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_asyncReadbackBuffer, "AsyncReadbackBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        // Declared for writing because a kernel fills in the group counts. The same memory is
        // later consumed as indirect arguments, which is why the build unbinds it in between.
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_blurDirection, "BlurDirection", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_dispatchIndex, "DispatchIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blurFalloff, "BlurFalloff", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_cellSize, "CellSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_tileSize, "TileSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxTileCount, "MaxTileCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxOccupiedTileCount, "MaxOccupiedTileCount", SHADER_PARAMETER_ACCESS_READ);
    }

    // Each line defines the getter that the header declares, so the kernel name here must match
    // the one inside Get...Kernel. WriteParticleArgs has size 1 because it is dispatched as a
    // single group to write one command.
    DEFINE_PROGRAM_KERNEL(ParticleVolumeProgram, AllocateParticleTiles, 64)
    DEFINE_PROGRAM_KERNEL(ParticleVolumeProgram, ResolveParticleTiles, 64)
    DEFINE_PROGRAM_KERNEL(ParticleVolumeProgram, PopulateParticleTiles, 64)
    DEFINE_PROGRAM_KERNEL(ParticleVolumeProgram, FilterParticleTiles, 64)
    DEFINE_PROGRAM_KERNEL(ParticleVolumeProgram, ResolveParticleAABB, 64)
    DEFINE_PROGRAM_KERNEL(ParticleVolumeProgram, WriteParticleArgs, 1)
    DEFINE_PROGRAM_KERNEL(ParticleVolumeProgram, DebugParticleTiles, 1)

    // ---- Volume ----

    ParticleVolume::ParticleVolume() : m_typeRecord(&TypeRecordOf<ParticleVolume>())
    {
    }

    // The build checks the result of its destroy() calls, but a destructor has no code to return,
    // so the results are not looked at here.
    ParticleVolume::~ParticleVolume()
    {
        m_volumeDensityBuffers[1].destroy();
        m_volumeDensityBuffers[0].destroy();
        m_volumeTileBuffer.destroy();
        m_volumeAABBBuffer.destroy();
        for (Rendering::StorageBuffer<glm::uvec2>& buffer : m_asyncCounterBuffers)
            buffer.destroy();
    }

    // Sizes the buffers first, then binds them, then runs the passes. The same emitterMask goes to
    // the bounds, the program and the particle dispatches; differing masks would splat particles
    // that the bounds were not computed for.
    ErrorCode ParticleVolume::buildVolume(Scene&, ParticleBuffers& particleBuffers, uint emitterMask)
    {
        using namespace Rendering;
        ParticleVolumeProgram& program = g_particleVolumeProgram;
        if (const ErrorCode code = particleBuffers.checkCreated(); code != ERROR_CODE_NONE)
            return code;

        // A NaN never equals itself, so it counts as a change too.
        if (!(m_cellSize == m_previousCellSize))
        {
            // Tile and occupancy counts depend on the cell size, so both sets of buffers go and
            // are created again further down. The bounds buffer stays, since its length does not
            // depend on the cell size.
            CHECK_STEP(m_volumeTileBuffer.destroy(), "m_volumeTileBuffer.destroy()");
            for (StorageBuffer<uint>& buffer : m_volumeDensityBuffers)
                CHECK_STEP(buffer.destroy(), "m_volumeDensityBuffers[i].destroy()");
            // Counters still in flight were measured with the old cell size. Restarting the ring
            // keeps them from sizing the new buffers.
            m_asyncCounters.m_ringIndex = AsyncReadback<glm::uvec2>::NOT_STARTED;
            m_previousCellSize = m_cellSize;
        }

        // The scopes are locals that last until the function returns, so the early returns on
        // errors below end them as well.
        const ::Internal::DebugGroupScope group("ParticleVolume");
        const Rendering::Internal::RenderStateScope renderState;
        const Rendering::Internal::BindingsScope bindings(program);
        // One command is enough for the whole build: it is rewritten before the allocation, the
        // splat and the blur, and each use is issued before the next rewrite.
        const BufferRange dispatchCommandBuffer = RenderInterface::AllocateDispatchCommands(1);
        CHECK_STEP(Rendering::Internal::CheckRange(dispatchCommandBuffer),
                   "Rendering::RenderInterface::AllocateDispatchCommands(1)");
        RenderInterface::s_program = &program;

        // Fetched before any parameter is bound, because the call switches to another program.
        // These are the particles' own bounds, from which the first pass derives the volume's.
        StorageBuffer<glm::vec4>& particleAABBBuffer = particleBuffers.getAABB(emitterMask);
        // getAABB runs its own program.
        RenderInterface::s_program = &program;

        // These counts come from an earlier frame, so they are an estimate for this one. The spare
        // room added when buffers are created absorbs growth in the meantime.
        const glm::uvec2 asyncCounters = m_asyncCounters.read(m_asyncCounterBuffers);

        const TileCapacityRequest request = RequestTileCapacities(asyncCounters, VOLUME_LIMITS);
        const uint tiles = request.m_tileCount;
        const uint occupied = request.m_occupiedTileCount;
        // A table already as large as the limit can make it will not grow further, so the size
        // test stops the message from repeating on every build while the limit holds.
        if (request.m_limited && m_volumeTileBuffer.getElementCount() < GrowTileCapacity(MAX_TILE_COUNT))
            LogTileCapacity(MAX_TILE_COUNT);

        if (!m_volumeAABBBuffer.getBuffer())
            CHECK_STEP(m_volumeAABBBuffer.create(ParticleBuffers::AABB_ELEMENT_COUNT), "m_volumeAABBBuffer.create(1)");
        // Compares with the plain request but creates the grown size, so small rises in the count
        // do not recreate the table each time.
        if (!m_volumeTileBuffer.getBuffer() || m_volumeTileBuffer.getElementCount() < tiles)
            CHECK_STEP(m_volumeTileBuffer.create(GrowTileCapacity(tiles)),
                       "m_volumeTileBuffer.create(asyncCounters.x + ((asyncCounters.x + 1) >> 1))");
        // Each density buffer must stay bindable as one storage block: the occupied tiles stop
        // at what fits, which is logged like the tile-slot limit and only once while it holds.
        const uint occupiedPerBlock = MaxOccupiedTilesPerBlock();
        // Adds half again, rounded up: 5 tiles become 5 + 3 = 8, and 1000 become 1500. The sum is
        // done in 64 bits so that it cannot wrap before the block limit is applied.
        const uint64 grownOccupied = uint64(occupied) + ((uint64(occupied) + 1) >> 1);
        const uint occupiedCapacity = uint(std::min<uint64>(grownOccupied, occupiedPerBlock));
        // The smaller of request and capacity is what must fit. With room for 1000 tiles per block
        // and 1200 requested, the capacity is 1000 and 64000 elements are created; the next build
        // compares 64000 with 64000 and keeps them. Testing against 1200 would recreate the
        // buffers on every build. Checking element 0 is enough, as both are created with the same
        // size.
        if (!m_volumeDensityBuffers[0].getBuffer() ||
            uint64(m_volumeDensityBuffers[0].getElementCount()) < uint64(std::min(occupied, occupiedCapacity)) * CELLS_PER_TILE)
        {
            if (occupiedCapacity < grownOccupied)
                LogTileCapacity(occupiedCapacity);
            for (StorageBuffer<uint>& buffer : m_volumeDensityBuffers)
                CHECK_STEP(buffer.create(occupiedCapacity * CELLS_PER_TILE),
                           "m_volumeDensityBuffers[i].create((asyncCounters.y + ((asyncCounters.y + 1) >> 1)) * "
                           "TILE_SIZE * TILE_SIZE * TILE_SIZE)");
        }

        // Read after the buffers are settled, so the kernels get the limits of the real
        // allocations and not of the request, which may be smaller or, for occupied tiles, larger.
        const uint maxTileCount = getMaxTileCount();
        const uint maxOccupiedTileCount = getMaxOccupiedTileCount();
        // One 4-byte entry for each tile the density buffers can hold, so this list and the
        // density storage share the same limit.
        const BufferRange occupiedTileBuffer = GpuScratch::Allocate<Size4>(maxOccupiedTileCount);
        const BufferRange occupiedTileCountBuffer = GpuScratch::Allocate<Size4>(1);
        CHECK_STEP(Rendering::Internal::CheckRange(occupiedTileBuffer),
                   "GpuScratch::Allocate<Size4>(MaxOccupiedTileCount)");
        CHECK_STEP(Rendering::Internal::CheckRange(occupiedTileCountBuffer), "GpuScratch::Allocate<Size4>(1)");

        // Shared by the two places that need the readback slot: the initial bindings and the tile
        // resolve. In between it is unbound.
        const auto bindReadback = [&] {
            BindReadbackSlot(program, program.m_asyncReadbackBuffer, m_asyncCounterBuffers, m_asyncCounters);
        };

        // For the first pass this parameter holds the particles' bounds; afterwards the volume's
        // own bounds take its place.
        Bind::SetBuffer(program.m_aabbBuffer, particleAABBBuffer);
        Rendering::Internal::BindRange(program, program.m_occupiedTileBuffer, occupiedTileBuffer);
        Rendering::Internal::BindRange(program, program.m_occupiedTileCountBuffer, occupiedTileCountBuffer);
        Bind::SetBuffer(program.m_volumeAABBBuffer, m_volumeAABBBuffer);
        Bind::SetBuffer(program.m_volumeTileBuffer, m_volumeTileBuffer);
        Bind::SetBuffer(program.m_emitterBuffer, particleBuffers.m_emitterBuffer);
        Bind::SetBuffer(program.m_positionBuffer, particleBuffers.m_positionBuffer);
        Bind::SetBuffer(program.m_aliveListBuffer, particleBuffers.m_aliveListBuffer);
        Bind::SetBuffer(program.m_aliveListCountBuffer, particleBuffers.m_aliveListCountBuffer);
        Bind::SetBuffer(program.m_perEmitterCountBuffer, particleBuffers.m_perEmitterCountBuffer);
        Bind::SetBuffer(program.m_perEmitterIndexBuffer, particleBuffers.m_perEmitterIndexBuffer);
        bindReadback();
        Bind::SetValue(program.m_blurFalloff, m_blurFalloff);
        Bind::SetValue(program.m_emitterMask, emitterMask);
        Bind::SetValue(program.m_cellSize, m_cellSize);
        Bind::SetValue(program.m_tileSize, TILE_SIZE);
        Bind::SetValue(program.m_maxTileCount, maxTileCount);
        Bind::SetValue(program.m_maxOccupiedTileCount, maxOccupiedTileCount);

        ParticleDispatcher tileDispatcher(program, program.m_dispatchIndex);
        {
            const ::Internal::DebugGroupScope pass("ResolveParticleAABB");
            const Kernel& resolveParticleAABBKernel = ParticleVolumeProgram::GetResolveParticleAABBKernel();
            Bind::Use(resolveParticleAABBKernel);
            // Covers tile slots, not particles, so the CPU knows the size and a direct dispatch
            // will do.
            CHECK(tileDispatcher.dispatch(maxTileCount, resolveParticleAABBKernel.getLocalWorkSize()[0]));
            // The second blur of the previous build wrote into element 1. The splat adds to what
            // is there, so old densities would otherwise leak into this volume.
            CHECK_STEP(RenderInterface::Clear(m_volumeDensityBuffers[1]),
                       "Rendering::RenderInterface::Clear(m_volumeDensityBuffers[1])");
        }

        // From here on the passes read the bounds that the first pass has just written. The write
        // binding of the same buffer is therefore released two lines below.
        Bind::SetBuffer(program.m_aabbBuffer, m_volumeAABBBuffer);
        Bind::Unbind(program.m_asyncReadbackBuffer);
        Bind::Unbind(program.m_volumeAABBBuffer);

        ParticlePassDispatcher particlePasses(program, particleBuffers, dispatchCommandBuffer, emitterMask);

        {
            const ::Internal::DebugGroupScope pass("AllocateParticleTiles");
            // Writes the group count for this kernel into the shared command, so it has to come
            // directly before the indirect dispatch that uses it.
            CHECK(particlePasses.writeParticleArgs(ParticleVolumeProgram::GetAllocateParticleTilesKernel(),
                                                   "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                                                   "allocateParticleTilesKernel.getLocalWorkSize().x, emitterMask)"));
            CHECK(particlePasses.dispatchIndirect());
        }
        {
            const ::Internal::DebugGroupScope pass("ResolveParticleTiles");
            bindReadback();
            const Kernel& resolveParticleTilesKernel = ParticleVolumeProgram::GetResolveParticleTilesKernel();
            Bind::Use(resolveParticleTilesKernel);
            // Runs between allocation and splat: it goes over all slots of the table the
            // allocation wrote, and the splat then relies on the resolved table.
            CHECK(tileDispatcher.dispatch(maxTileCount, resolveParticleTilesKernel.getLocalWorkSize()[0]));
            Bind::Unbind(program.m_asyncReadbackBuffer);
        }
        {
            const ::Internal::DebugGroupScope pass("PopulateParticleTiles");
            // The splat goes into element 1, the buffer cleared earlier, so that the first blur
            // can read it and write into element 0.
            Bind::SetBuffer(program.m_rwVolumeDensityBuffer, m_volumeDensityBuffers[1]);
            CHECK(particlePasses.writeParticleArgs(ParticleVolumeProgram::GetPopulateParticleTilesKernel(),
                                                   "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                                                   "populateParticleTilesKernel.getLocalWorkSize().x, emitterMask)"));
            CHECK(particlePasses.dispatchIndirect());
        }
        {
            const ::Internal::DebugGroupScope pass("FilterParticleTiles");
            // The splat's arguments are no longer needed, so its command is overwritten. It is
            // written once and then serves all three blur dispatches.
            Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommandBuffer);
            Bind::Use(ParticleVolumeProgram::GetWriteParticleArgsKernel());
            CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "Rendering::RenderInterface::Dispatch(1, 1, 1)");
            // The command is read as indirect arguments next: it must not stay bound for writing.
            Bind::Unbind(program.m_dispatchCommandBuffer);

            Bind::Use(ParticleVolumeProgram::GetFilterParticleTilesKernel());
            // x from the splat into 0, y back into 1, z into 0: the finished volume ends in 0.
            for (uint i = 0; i < 3; ++i)
            {
                glm::uvec3 direction(0u);
                direction[i] = 1u;
                // The target index runs 0, 1, 0 and the source index 1, 0, 1, so a pass does not
                // read the buffer it writes. An even number of passes would leave the result in
                // element 1, where the debug view does not look.
                Bind::SetBuffer(program.m_rwVolumeDensityBuffer, m_volumeDensityBuffers[i & 1]);
                Bind::SetBuffer(program.m_volumeDensityBuffer, m_volumeDensityBuffers[1 - (i & 1)]);
                Bind::SetValue(program.m_blurDirection, direction);
                CHECK(particlePasses.dispatchIndirect());
            }
        }
        return ERROR_CODE_NONE;
    }

    ErrorCode ParticleVolume::debugVolume(Scene&)
    {
        using namespace Rendering;
        // A missing tile table means there is nothing to show, which counts as success, so callers
        // may ask for the view before the first build.
        if (!m_volumeTileBuffer.getBuffer())
            return ERROR_CODE_NONE;
        ParticleVolumeProgram& program = g_particleVolumeProgram;
        const ::Internal::DebugGroupScope group("DebugParticleVolume");
        const Rendering::Internal::RenderStateScope renderState;
        const Rendering::Internal::BindingsScope bindings(program);
        GraphicsPipelineStateDescriptor descriptor(&ParticleVolumeProgram::GetDebugParticleTilesKernel());
        descriptor.m_colorTargets[0] = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_COLOR));
        GeometryBuffer::RequestBuffer(GBUFFER_COLOR);
        // The descriptor has to be complete, colour target included, before this lookup, as it is
        // what the state is found by.
        RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
        if (!RenderInterface::s_graphicsPipelineState)
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to create the particle volume view state");
        RenderInterface::s_program = &program;
        Bind::SetBuffer(program.m_volumeAABBBuffer, m_volumeAABBBuffer);
        Bind::SetBuffer(program.m_volumeTileBuffer, m_volumeTileBuffer);
        Bind::SetBuffer(program.m_volumeDensityBuffer, m_volumeDensityBuffers[0]);
        // Taken from the member as it stands now, so m_cellSize must still be the value the last
        // build used for the view to match the stored tiles.
        Bind::SetValue(program.m_cellSize, m_cellSize);
        Bind::SetValue(program.m_tileSize, TILE_SIZE);
        Bind::SetValue(program.m_maxTileCount, getMaxTileCount());
        CHECK_STEP(RenderInterface::DrawFullscreenQuad(), "Rendering::RenderInterface::DrawFullscreenQuad()");
        return ERROR_CODE_NONE;
    }

    uint64 ParticleVolume::getMemoryUsage() const
    {
        // Works from element counts, so it reports capacity and not what is in use: room for 100
        // occupied tiles means 6400 elements per density buffer, or 51200 bytes for the pair. The
        // readback buffers are not included.
        return uint64(m_volumeTileBuffer.getElementCount()) * sizeof(uint) +
               uint64(m_volumeAABBBuffer.getElementCount()) * sizeof(glm::vec4) +
               uint64(m_volumeDensityBuffers[0].getElementCount() + m_volumeDensityBuffers[1].getElementCount()) *
                   sizeof(uint);
    }
}
