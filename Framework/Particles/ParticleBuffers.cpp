/*
 * Keeps the GPU storage of a group of particles and the bookkeeping that tells its emitters apart.
 * An emitter takes an index from a free list, and that index becomes a bit in the masks handed to
 * the kernels. Create allocates the buffers and ends in a reset; after that, compaction chains
 * clamp, compact, prefix sum, update and segment passes, each relying on what the one before it
 * wrote. The kernels share one global program object, so a scope object makes it current, and
 * clears its bindings at the end. Group counts that depend on GPU results travel through indirect
 * dispatch commands instead of the CPU.
 */
#include "Particles/ParticleBuffers.h"

#include "Internal/DebugGroup.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/GpuAlgorithms.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/RenderInterface.h"
#include "Scene.h"

#include <algorithm>

namespace Particles
{
    // A single instance serves the particle groups, so its bindings are global state. Two
    // ProgramScope objects must not overlap: the inner one's destructor would reset the bindings
    // the outer one still needs.
    ParticleBuffersProgram g_particleBuffersProgram;

    namespace
    {
        // Sets of emitter indices are held as bits of a uint, here and in the reset flags, so this
        // count must not exceed 32; a larger shift would be undefined.
        constexpr uint MAX_EMITTER_INDEX_COUNT = EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT;

        // The program current for the scope, with its bindings reset and the render state put
        // back on every way out.
        class ProgramScope
        {
        public:
            // m_renderState is a member, so it is constructed before this body runs and sees the
            // state as it was before s_program changes.
            ProgramScope() { Rendering::RenderInterface::s_program = &g_particleBuffersProgram; }
            // The body runs before m_renderState is destroyed, so the bindings are dropped first
            // and the render state is put back afterwards. This also happens on the early error
            // returns of the callers.
            ~ProgramScope() { g_particleBuffersProgram.resetBindings(); }
            // A copy would reset the bindings and restore the state a second time, at a moment
            // when another program may be current.
            ProgramScope(const ProgramScope&) = delete;
            ProgramScope& operator=(const ProgramScope&) = delete;

            // Selects the kernel for the next dispatch and leaves the bindings alone, so several
            // kernels can run in turn within one scope on the same buffers. It is static but acts
            // on global state, so a ProgramScope must be alive.
            static void Use(const Rendering::Kernel& kernel)
            {
                Rendering::RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
            }

            static void SetBuffer(uint parameter, Rendering::BufferBase& buffer)
            {
                g_particleBuffersProgram.getParameter(parameter).setBuffer(&buffer);
            }

            template <typename T>
            static void SetValue(uint parameter, const T& value)
            {
                g_particleBuffersProgram.getParameter(parameter).setValue(value);
            }

        private:
            Rendering::Internal::RenderStateScope m_renderState;
        };
    } // namespace

    // ---- Emitter indices ----

    void EmitterIndexDispenser::reset()
    {
        // Chains the free indices through the array itself: each free entry holds the next free
        // index. With four entries the array becomes 1, 2, 3, -1 and the head 0, so indices are
        // then handed out in rising order.
        for (uint i = 0; i + 1 < MAX_EMITTER_INDEX_COUNT; ++i)
            m_entries[i] = int(i + 1);
        m_entries[MAX_EMITTER_INDEX_COUNT - 1] = -1;
        m_head = 0;
    }

    // Pops the head of the free list in constant time. Because release() pushes to the same end,
    // the index released last is the first to be reused. When the list is empty it logs and
    // returns -1, which callers must test before using the result as an index or shift.
    int EmitterIndexDispenser::acquire()
    {
        if (m_head == -1)
        {
            LOG_MESSAGE("Failed to allocate the required emitter index (0x%x: %s)", ERROR_CODE_OUT_OF_MEMORY,
                        GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            return -1;
        }
        const int index = m_head;
        // The link has to be read before the next line overwrites it with TAKEN, or the rest of
        // the free list would be lost. The scheme needs TAKEN to differ from -1 and from every
        // valid index.
        m_head = m_entries[index];
        m_entries[index] = TAKEN;
        return index;
    }

    void EmitterIndexDispenser::release(uint index)
    {
        // Ignores indices out of range or already free. Without the test, releasing 2 twice would
        // make entry 2 link to itself, and two later acquires would both get 2.
        if (index >= MAX_EMITTER_INDEX_COUNT || m_entries[index] != TAKEN)
            return;
        m_entries[index] = m_head;
        m_head = int(index);
    }

    // Rebuilds the mask from the entries on each call, so there is no second record to keep in
    // step. With indices 0 and 3 taken the result is 1 + 8 = 9.
    uint EmitterIndexDispenser::getTakenMask() const
    {
        uint mask = 0;
        for (uint i = 0; i < MAX_EMITTER_INDEX_COUNT; ++i)
            if (m_entries[i] == TAKEN)
                mask |= 1u << i;
        return mask;
    }

    // ---- Dispatcher ----

    ErrorCode ParticleDispatcher::dispatch(uint count, uint groupSize)
    {
        // The most items one dispatch can cover, computed in 64 bits so that neither this product
        // nor the running offset wraps near the top of the uint range. groupSize must be at least
        // 1, as it is also the divisor below. A count of 0 skips the loop and succeeds without
        // dispatching.
        const uint64 slice = uint64(groupSize) * MAX_GROUPS_PER_DISPATCH;
        for (uint64 offset = 0; offset < count; offset += slice)
        {
            const uint64 items = std::min<uint64>(count - offset, slice);
            // Rounds up so that a partly filled last group still runs: 1000 items in groups of 64
            // give 1063 / 64 = 16 groups, or 1024 invocations. The kernel therefore has to reject
            // the surplus indices itself.
            const uint numGroupsX = uint((items + groupSize - 1) / groupSize);
            // Invocation ids start at 0 again in each dispatch, so the shader needs the first item
            // of the slice to find its real index. The cast loses nothing because offset stays
            // below count, which is a uint.
            m_program.getParameter(m_dispatchIndexParameter).setValue(uint(offset));
            if (const ErrorCode code = Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1); code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)");
        }
        return ERROR_CODE_NONE;
    }

    // ---- Program ----

    void ParticleBuffersProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_ageBuffer, "AgeBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_lifeBuffer, "LifeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterBuffer, "EmitterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        // Read access is enough because the offsets are written by ScanExclusiveSum in
        // compactBuffers(), not by a kernel of this program.
        DeclareParameter(m_perEmitterIndexBuffer, "PerEmitterIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterFlagsBuffer, "PerEmitterFlagsBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_previousPerEmitterFlagsBuffer, "PreviousPerEmitterFlagsBuffer",
                         SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_aliveListBuffer, "AliveListBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_nextAliveListBuffer, "NextAliveListBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_nextAliveListCountBuffer, "NextAliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_deadListBuffer, "DeadListBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_deadListCountBuffer, "DeadListCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_asyncReadbackBuffer, "AsyncReadbackBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        // The kernels write the command; it is consumed as the argument of DispatchIndirect, not
        // through this parameter.
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_maxEmitterIndexCount, "MaxEmitterIndexCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterResetFlags, "EmitterResetFlags", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxParticleCount, "MaxParticleCount", SHADER_PARAMETER_ACCESS_READ);
        // Set by ParticleDispatcher for each slice; in this program resetBuffers() is the user of
        // it.
        DeclareParameter(m_dispatchIndex, "DispatchIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_elapsedTime, "ElapsedTime", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_groupSize, "GroupSize", SHADER_PARAMETER_ACCESS_READ);
    }

    // The methods below ask the kernel for its local size or group count instead of repeating
    // these numbers, so a size changed here carries through to their dispatches.
    DEFINE_PROGRAM_KERNEL(ParticleBuffersProgram, ClampParticleBuffers, 64)
    DEFINE_PROGRAM_KERNEL(ParticleBuffersProgram, UpdateParticleBuffers, 64)
    DEFINE_PROGRAM_KERNEL(ParticleBuffersProgram, WriteParticleBuffers, 1)
    DEFINE_PROGRAM_KERNEL(ParticleBuffersProgram, ResetParticleBuffers, 64)
    DEFINE_PROGRAM_KERNEL(ParticleBuffersProgram, CompactParticleBuffers, 64)
    DEFINE_PROGRAM_KERNEL(ParticleBuffersProgram, SegmentParticleBuffers, 64)

    // ---- Buffers ----

    ParticleBuffers::ParticleBuffers() : m_typeRecord(&TypeRecordOf<ParticleBuffers>())
    {
    }

    // The error code of destroy() is dropped, as a destructor has no way to return it. Callers who
    // need the result must call destroy() themselves beforehand.
    ParticleBuffers::~ParticleBuffers()
    {
        destroy();
    }

    // Flags a newly taken index so that the next compaction passes its bit in EmitterResetFlags.
    // This matters when an index is released and taken again between two compactions: a mask of
    // taken indices looks unchanged then. Index 3, for example, sets bit 0x8.
    int ParticleBuffers::acquireEmitterIndex()
    {
        const int index = m_emitterIndexDispenser.acquire();
        // Shifting by the -1 of a failed acquire would be undefined, so the failure is passed on
        // with the flags untouched.
        if (index >= 0)
            m_emitterResetFlags |= 1u << index;
        return index;
    }

    // Probes two buffers instead of the whole set. Positions are created first and the bounds
    // several steps later, so a create() that stopped between them is reported too.
    ErrorCode ParticleBuffers::checkCreated() const
    {
        if (!m_positionBuffer.getBuffer() || !m_aabbBuffer.getBuffer())
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The particle buffers were not created");
        return ERROR_CODE_NONE;
    }

    ErrorCode ParticleBuffers::create(uint maxParticleCount)
    {
        // A request for zero particles becomes one, so no buffer is created with zero elements.
        maxParticleCount = std::max(maxParticleCount, 1u);
        // Every buffer is bound whole to the kernels, so the largest (16 bytes a particle) must
        // fit one storage block. Checked before anything is created, so a refused capacity
        // leaves the group as it was.
        const uint64 largestBytes = uint64(maxParticleCount) * sizeof(glm::vec4);
        // The byte count is 64-bit on purpose: 268,435,456 particles of 16 bytes make
        // 4,294,967,296 bytes, which would wrap to 0 in 32 bits and slip past this check.
        if (!Rendering::FitsStorageBlock(largestBytes))
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT,
                                "Cannot create particle buffers for %u particles: a buffer of %llu bytes exceeds the "
                                "storage block limit of %llu bytes",
                                maxParticleCount, (unsigned long long)largestBytes,
                                (unsigned long long)Rendering::GetMaxStorageBlockSize());

        CHECK_STEP(m_positionBuffer.create(maxParticleCount), "m_positionBuffer.create(maxParticleCount)");
        CHECK_STEP(m_initialPositionBuffer.create(maxParticleCount), "m_initialPositionBuffer.create(maxParticleCount)");
        for (Rendering::StorageBuffer<glm::vec4>& buffer : m_velocityBuffers)
            CHECK_STEP(buffer.create(maxParticleCount), "m_velocityBuffers[i].create(maxParticleCount)");
        CHECK_STEP(m_initialVelocityBuffer.create(maxParticleCount), "m_initialVelocityBuffer.create(maxParticleCount)");
        CHECK_STEP(m_ageBuffer.create(maxParticleCount), "m_ageBuffer.create(maxParticleCount)");
        CHECK_STEP(m_lifeBuffer.create(maxParticleCount), "m_lifeBuffer.create(maxParticleCount)");
        CHECK_STEP(m_emitterBuffer.create(maxParticleCount), "m_emitterBuffer.create(maxParticleCount)");
        CHECK_STEP(m_aabbBuffer.create(AABB_ELEMENT_COUNT), "m_aabbBuffer.create(1)");
        CHECK_STEP(m_colorBuffer.create(maxParticleCount), "m_colorBuffer.create(maxParticleCount)");
        CHECK_STEP(m_initialColorBuffer.create(maxParticleCount), "m_initialColorBuffer.create(maxParticleCount)");
        CHECK_STEP(m_velocityAgeCoefficientsBuffer.create(maxParticleCount),
                   "m_velocityAgeCoefficientsBuffer.create(maxParticleCount)");
        for (Rendering::StorageBuffer<glm::uvec2>& buffer : m_lightingBuffers)
            CHECK_STEP(buffer.create(maxParticleCount), "m_lightingBuffers[i].create(maxParticleCount)");
        // From here to the flags, buffers are sized by emitter index and not by particle, so the
        // capacity of the group does not affect them.
        CHECK_STEP(m_perEmitterCountBuffer.create(MAX_EMITTER_INDEX_COUNT),
                   "m_perEmitterCountBuffer.create(EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT)");
        CHECK_STEP(m_perEmitterIndexBuffer.create(MAX_EMITTER_INDEX_COUNT),
                   "m_perEmitterIndexBuffer.create(EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT)");
        for (Rendering::StorageBuffer<uint>& buffer : m_perEmitterFlagsBuffers)
            CHECK_STEP(buffer.create(MAX_EMITTER_INDEX_COUNT),
                       "m_perEmitterFlagsBuffers[i].create(EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT)");
        CHECK_STEP(m_aliveListBuffer.create(maxParticleCount), "m_aliveListBuffer.create(maxParticleCount)");
        CHECK_STEP(m_aliveListCountBuffer.create(1), "m_aliveListCountBuffer.create(1)");
        CHECK_STEP(m_nextAliveListBuffer.create(maxParticleCount), "m_nextAliveListBuffer.create(maxParticleCount)");
        CHECK_STEP(m_nextAliveListCountBuffer.create(1), "m_nextAliveListCountBuffer.create(1)");
        CHECK_STEP(m_sortedAliveListBuffer.create(maxParticleCount), "m_sortedAliveListBuffer.create(maxParticleCount)");
        CHECK_STEP(m_deadListBuffer.create(maxParticleCount), "m_deadListBuffer.create(maxParticleCount)");
        CHECK_STEP(m_deadListCountBuffer.create(maxParticleCount), "m_deadListCountBuffer.create(maxParticleCount)");
        // New buffers need their counters, flags and dead list set up before a compaction may read
        // them, so creation ends with a reset and returns its result. The readback slots are not
        // created in this method.
        return resetBuffers();
    }

    // Also frees the readback slots, which create() does not make.
    ErrorCode ParticleBuffers::destroy()
    {
        CHECK(m_positionBuffer.destroy());
        CHECK(m_initialPositionBuffer.destroy());
        for (Rendering::StorageBuffer<glm::vec4>& buffer : m_velocityBuffers)
            CHECK_STEP(buffer.destroy(), "m_velocityBuffers[i].destroy()");
        CHECK(m_initialVelocityBuffer.destroy());
        CHECK(m_ageBuffer.destroy());
        CHECK(m_lifeBuffer.destroy());
        CHECK(m_emitterBuffer.destroy());
        CHECK(m_aabbBuffer.destroy());
        CHECK(m_colorBuffer.destroy());
        CHECK(m_initialColorBuffer.destroy());
        CHECK(m_velocityAgeCoefficientsBuffer.destroy());
        for (Rendering::StorageBuffer<glm::uvec2>& buffer : m_lightingBuffers)
            CHECK_STEP(buffer.destroy(), "m_lightingBuffers[i].destroy()");
        CHECK(m_perEmitterCountBuffer.destroy());
        CHECK(m_perEmitterIndexBuffer.destroy());
        for (Rendering::StorageBuffer<uint>& buffer : m_perEmitterFlagsBuffers)
            CHECK_STEP(buffer.destroy(), "m_perEmitterFlagsBuffers[i].destroy()");
        CHECK(m_aliveListBuffer.destroy());
        CHECK(m_aliveListCountBuffer.destroy());
        CHECK(m_nextAliveListBuffer.destroy());
        CHECK(m_nextAliveListCountBuffer.destroy());
        CHECK(m_sortedAliveListBuffer.destroy());
        CHECK(m_deadListBuffer.destroy());
        CHECK(m_deadListCountBuffer.destroy());
        for (Rendering::StorageBuffer<uint>& buffer : m_asyncReadbackBuffers)
            CHECK_STEP(buffer.destroy(), "m_asyncReadbackBuffers[i].destroy()");
        // Frees the emitter indices as well. An emitter must not release an index it got before
        // this point: once the index has been handed out again, the late release would take it
        // from its new holder.
        m_emitterIndexDispenser.reset();
        return ERROR_CODE_NONE;
    }

    // Puts the GPU state and its CPU counterparts back to the start without reallocating. Emitter
    // indices stay taken, as the dispenser is not touched, so emitters keep theirs across a reset.
    ErrorCode ParticleBuffers::resetBuffers()
    {
        using namespace Rendering;
        const ::Internal::DebugGroupScope group("ResetParticleBuffers");
        ParticleBuffersProgram& program = g_particleBuffersProgram;
        const uint maxParticleCount = getMaxParticleCount();
        {
            ProgramScope scope;
            const Kernel& resetParticleBuffersKernel = ParticleBuffersProgram::GetResetParticleBuffersKernel();
            ProgramScope::Use(resetParticleBuffersKernel);
            ProgramScope::SetBuffer(program.m_ageBuffer, m_ageBuffer);
            ProgramScope::SetBuffer(program.m_perEmitterCountBuffer, m_perEmitterCountBuffer);
            // Both flag buffers are bound by fixed position, not through m_currentBufferIndex, so
            // the result does not depend on which of them is current.
            ProgramScope::SetBuffer(program.m_perEmitterFlagsBuffer, m_perEmitterFlagsBuffers[0]);
            ProgramScope::SetBuffer(program.m_previousPerEmitterFlagsBuffer, m_perEmitterFlagsBuffers[1]);
            ProgramScope::SetBuffer(program.m_aliveListCountBuffer, m_aliveListCountBuffer);
            ProgramScope::SetBuffer(program.m_deadListBuffer, m_deadListBuffer);
            ProgramScope::SetBuffer(program.m_deadListCountBuffer, m_deadListCountBuffer);
            ProgramScope::SetValue(program.m_maxEmitterIndexCount, MAX_EMITTER_INDEX_COUNT);
            ProgramScope::SetValue(program.m_maxParticleCount, maxParticleCount);

            // The program has no parameter for the lighting buffers, so they are cleared
            // separately from the reset kernel.
            for (StorageBuffer<glm::uvec2>& buffer : m_lightingBuffers)
                if (const ErrorCode code = RenderInterface::Clear(buffer); code != ERROR_CODE_NONE)
                    return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Clear(m_lightingBuffers[i])");

            const uint maxEmitterIndexCount = MAX_EMITTER_INDEX_COUNT;
            ParticleDispatcher particleDispatcher(program, program.m_dispatchIndex);
            // One kernel handles per-particle and per-emitter buffers, so the range is the larger
            // of the two counts. A group of one particle still has to cover all emitter entries;
            // the two limits set above let the shader bound each kind of buffer.
            if (const ErrorCode code = particleDispatcher.dispatch(std::max(maxParticleCount, maxEmitterIndexCount),
                                                                   resetParticleBuffersKernel.getLocalWorkSize()[0]);
                code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code,
                                          "particleDispatcher.dispatch(MaxOfPair(maxParticleCount, maxEmitterIndexCount), "
                                          "resetParticleBuffersKernel.getLocalWorkSize().x)");
        }
        // The CPU fields change only once the dispatch has been issued without error; a failure
        // above leaves them as they were.
        m_aabbValid = 0;
        m_resetRequested = 0;
        m_asyncReadback.m_ringIndex = AsyncReadback<uint>::NOT_STARTED;
        // Pending per-emitter resets are dropped because the whole group has just been reset.
        m_emitterResetFlags = 0;
        m_particleIndexMask = 0xffffffff;
        m_aliveParticleCount = 0;
        return ERROR_CODE_NONE;
    }

    // Runs one compaction step of the group. The command allocated below is used twice: clamp
    // writes it for compact, then update writes it for segment. The sequence of bindings and
    // dispatches is therefore fixed, and moving a pass means moving the group size and rebinding
    // that go with it.
    ErrorCode ParticleBuffers::compactBuffers(float elapsedTime)
    {
        using namespace Rendering;
        const ::Internal::DebugGroupScope group("CompactParticleBuffers");
        ParticleBuffersProgram& program = g_particleBuffersProgram;
        const uint mask = getEmitterMask();
        const uint maxParticleCount = getMaxParticleCount();
        // Flips between 0 and 1 before anything is bound, so this step writes the flag buffer that
        // was not used last time and the other keeps the previous flags.
        m_currentBufferIndex = 1 - m_currentBufferIndex;
        {
            ProgramScope scope;
            const BufferRange dispatchCommandBuffer = RenderInterface::AllocateDispatchCommands(1);
            if (const ErrorCode code = Rendering::Internal::CheckRange(dispatchCommandBuffer); code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::AllocateDispatchCommands(1)");

            // Read before this step's kernels are dispatched, so the CPU count cannot include
            // their result and may lag behind the GPU. It must also precede the choice of the
            // readback slot below, which uses the ring index.
            m_aliveParticleCount = m_asyncReadback.read(m_asyncReadbackBuffers);

            ProgramScope::SetBuffer(program.m_aliveListCountBuffer, m_aliveListCountBuffer);
            ProgramScope::SetBuffer(program.m_nextAliveListCountBuffer, m_nextAliveListCountBuffer);
            ProgramScope::SetBuffer(program.m_perEmitterCountBuffer, m_perEmitterCountBuffer);
            ProgramScope::SetBuffer(program.m_perEmitterFlagsBuffer, m_perEmitterFlagsBuffers[m_currentBufferIndex]);
            Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommandBuffer);
            ProgramScope::SetValue(program.m_maxEmitterIndexCount, MAX_EMITTER_INDEX_COUNT);
            ProgramScope::SetValue(program.m_maxParticleCount, maxParticleCount);
            const Kernel& compactKernel = ParticleBuffersProgram::GetCompactParticleBuffersKernel();
            // GroupSize describes the kernel that will consume the command, not the one about to
            // run: clamp is dispatched next, but the command it writes is for compact.
            ProgramScope::SetValue(program.m_groupSize, compactKernel.getLocalWorkSize()[0]);

            const Kernel& clampKernel = ParticleBuffersProgram::GetClampParticleBuffersKernel();
            ProgramScope::Use(clampKernel);
            // Sized by emitter index count, which the CPU knows, so a direct dispatch works here.
            if (const ErrorCode code = RenderInterface::Dispatch(clampKernel.getGroupCount(MAX_EMITTER_INDEX_COUNT), 1, 1);
                code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)");
            // The command is read as indirect arguments next: it must not stay bound for writing.
            Rendering::Internal::RedeclareParameter(program.getParameter(program.m_dispatchCommandBuffer));

            ProgramScope::SetBuffer(program.m_ageBuffer, m_ageBuffer);
            ProgramScope::SetBuffer(program.m_lifeBuffer, m_lifeBuffer);
            ProgramScope::SetBuffer(program.m_emitterBuffer, m_emitterBuffer);
            ProgramScope::SetBuffer(program.m_aliveListBuffer, m_aliveListBuffer);
            ProgramScope::SetBuffer(program.m_nextAliveListBuffer, m_nextAliveListBuffer);
            ProgramScope::SetBuffer(program.m_deadListBuffer, m_deadListBuffer);
            ProgramScope::SetBuffer(program.m_deadListCountBuffer, m_deadListCountBuffer);
            // Combines indices outside the mask with those newly acquired. In four bits, a mask of
            // 0101 and reset flags of 0100 give 1010 | 0100 = 1110, leaving just index 0 to carry
            // on.
            ProgramScope::SetValue(program.m_emitterResetFlags, ~mask | m_emitterResetFlags);
            ProgramScope::SetValue(program.m_elapsedTime, elapsedTime);
            ProgramScope::SetValue(program.m_emitterMask, mask);

            ProgramScope::Use(compactKernel);
            // Indirect because the number of groups comes from the command on the GPU;
            // m_aliveParticleCount may be out of date and could give too few groups.
            if (const ErrorCode code = RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start);
                code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code,
                                          "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");

            // Turns counts per emitter into the start of each emitter's segment: counts 3, 0, 2
            // give 0, 3, 3. It has to follow compact, which has the counts bound for writing, and
            // precede the passes that read the offsets.
            if (const ErrorCode code = RenderInterface::ScanExclusiveSum(m_perEmitterIndexBuffer, m_perEmitterCountBuffer);
                code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code,
                                          "Rendering::RenderInterface::ScanExclusiveSum(m_perEmitterIndexBuffer, m_perEmitterCountBuffer)");
            // The command was unbound after clamp, so it is bound for writing again; update
            // overwrites the arguments compact has already used.
            Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommandBuffer);
            ProgramScope::SetBuffer(program.m_perEmitterIndexBuffer, m_perEmitterIndexBuffer);
            // The read above stepped the ring for this frame; a slot that could not be created
            // takes the count in scratch memory instead.
            StorageBuffer<uint>& readbackSlot = m_asyncReadbackBuffers[m_asyncReadback.m_ringIndex % FRAME_POOL_COUNT];
            if (readbackSlot.getBuffer())
                ProgramScope::SetBuffer(program.m_asyncReadbackBuffer, readbackSlot);
            else
                Rendering::Internal::BindRange(program, program.m_asyncReadbackBuffer, GpuScratch::Allocate<Size4>(1));
            const Kernel& segmentKernel = ParticleBuffersProgram::GetSegmentParticleBuffersKernel();
            // Replaces the group size of compact before update runs, since the command written
            // next is for segment.
            ProgramScope::SetValue(program.m_groupSize, segmentKernel.getLocalWorkSize()[0]);

            const Kernel& updateKernel = ParticleBuffersProgram::GetUpdateParticleBuffersKernel();
            ProgramScope::Use(updateKernel);
            if (const ErrorCode code =
                    RenderInterface::Dispatch(updateKernel.getGroupCount(MAX_EMITTER_INDEX_COUNT), 1, 1);
                code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)");
            // Same hazard as after clamp: the writable binding has to go before segment takes its
            // arguments from this range.
            Rendering::Internal::RedeclareParameter(program.getParameter(program.m_dispatchCommandBuffer));

            ProgramScope::Use(segmentKernel);
            if (const ErrorCode code = RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start);
                code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code,
                                          "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
        }
        // Reached only when each pass was issued without error. On an early return the flags
        // survive, so the next compaction still resets the newly acquired emitters.
        m_emitterResetFlags = 0;
        m_particleIndexMask = 0xffffffff;
        // The alive set may have changed, so bounds computed earlier no longer count as current.
        m_aabbValid = 0;
        return ERROR_CODE_NONE;
    }

    // Lets a caller outside the compaction size its own indirect dispatch from the GPU counters,
    // for the emitters in emitterMask. The range belongs to the caller, and groupSize should be
    // the local size of the kernel that will consume it. The bindings are reset when the scope
    // ends, so the range is no longer bound for writing on return.
    ErrorCode ParticleBuffers::writeDispatchArgs(Rendering::BufferRange dispatchCommandBuffer, uint groupSize,
                                                 uint emitterMask)
    {
        using namespace Rendering;
        CHECK(Rendering::Internal::CheckRange(dispatchCommandBuffer));
        ParticleBuffersProgram& program = g_particleBuffersProgram;
        ProgramScope scope;
        ProgramScope::Use(ParticleBuffersProgram::GetWriteParticleBuffersKernel());
        ProgramScope::SetBuffer(program.m_perEmitterCountBuffer, m_perEmitterCountBuffer);
        ProgramScope::SetBuffer(program.m_aliveListCountBuffer, m_aliveListCountBuffer);
        Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommandBuffer);
        ProgramScope::SetValue(program.m_emitterMask, emitterMask);
        // A group size of 0 is raised to 1, so the shader does not receive a zero divisor.
        ProgramScope::SetValue(program.m_groupSize, std::max(groupSize, 1u));
        if (const ErrorCode code = RenderInterface::Dispatch(1, 1, 1); code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(1, 1, 1)");
        return ERROR_CODE_NONE;
    }
}

// m_id is used as an index into the scene's groups. An id past the end gives null, which callers
// must handle; otherwise the pointer refers to an element the scene owns and must not be deleted.
Particles::ParticleBuffers* Emitter::getParticleBuffers() const
{
    return m_id < Scene::s_particleBuffers.getCount() ? &Scene::s_particleBuffers[m_id] : nullptr;
}
