/*
 * Drives the GPU particle frame: it groups components by their emitter, steps each group, shades
 * it and draws it. Within a frame update must come first, since it rebuilds m_particleGroups and
 * sorts the component lists that preDraw and postProcess walk. Inside update the order is prepare,
 * reset, emit, compact, affect, advect, sort, and then the shaders' and renderers' own updates.
 * The stages hand data on through each group's ParticleBuffers, where per-emitter flags record
 * what has been written so far. Components reach those buffers through their emitter reference and
 * build a filtered particle index on demand.
 */
#include "Particles/Particles.h"

#include "Internal/DebugGroup.h"
#include "Particles/ParticleAffectors.h"
#include "Particles/ParticleBounds.h"
#include "Particles/ParticleBuffers.h"
#include "Particles/ParticleEmitters.h"
#include "Particles/ParticleRenderers.h"
#include "Particles/ParticleShaders.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/GpuAlgorithms.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"

#include <algorithm>

namespace Particles
{
    // One program object serves every group and kernel here, so each pass binds its own buffers
    // and must not rely on what an earlier pass left bound.
    ParticleSortProgram g_particleSortProgram;

    // Switched on around the advection of a group that sorts, because the radix sort that follows
    // takes its keys from that pass.
    Rendering::ContextSwitch g_sortParticlesSwitch("SORT_PARTICLES");
    Rendering::ContextSwitch g_hasAngleSpreadSwitch("HAS_ANGLE_SPREAD");
    Rendering::ContextSwitch g_hasAgeCoefficientsSwitch("HAS_AGE_COEFFICIENTS");
    Rendering::ContextSwitch g_useNormalizeByAreaSwitch("USE_NORMALIZE_BY_AREA");

    namespace
    {
        using Bind = Rendering::ProgramBinder<g_particleSortProgram>;
        // Must not exceed 32: an emitter index e becomes the bit 1u << e of a uint mask, and a
        // shift by 32 or more is undefined.
        constexpr uint MAX_EMITTER_INDEX_COUNT = EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT;

        // The cast is unchecked, so the caller must name a type that fits the list's kind.
        // ParticleComponentBase fits the lists of all four kinds, which is how the reset and
        // preparation code walks them.
        template <typename Component>
        Component& ComponentAt(const ComponentList& list, uint index)
        {
            return *static_cast<Component*>(list.m_entries[index].m_component);
        }

        // Runs `call` on every component of the list whose mask is not 0, in list order, until one
        // fails; a group without a list of the kind has nothing to run.
        template <typename Component, typename Call>
        ErrorCode ForEachActive(const ComponentList* list, Call call)
        {
            // The null test sits in the loop condition, so callers can pass the result of find
            // directly.
            for (uint i = 0; list && i < list->m_count; ++i)
            {
                Component& component = ComponentAt<Component>(*list, i);
                // The caller reports the failure with its own text.
                if (const ErrorCode code = component.m_emitterMask != 0 ? call(component) : ERROR_CODE_NONE;
                    code != ERROR_CODE_NONE)
                    return code;
            }
            return ERROR_CODE_NONE;
        }

        // The shaders' or renderers' per-frame update, each group's list sorted first.
        template <typename Component>
        ErrorCode UpdateComponents(const SparseArray<ObjectRef<Emitter>>& groups, SparseArray<ComponentList>& lists,
                                   Scene& scene, float elapsedTime)
        {
            if (lists.m_count == 0)
                return ERROR_CODE_NONE;
            // Walks the groups of this frame rather than the lists, so components whose group was
            // not prepared are left out even though their list still exists.
            for (uint g = 0; g < groups.m_count; ++g)
            {
                // The sorted order outlives this call: preDraw and postProcess walk the same lists
                // later in the frame without sorting again.
                ComponentList* list = lists.find(groups.m_keys[g]);
                if (list)
                    System::SortByPriority(*list);
                CHECK_STEP(ForEachActive<Component>(
                               list, [&](Component& component) { return component.update(scene, elapsedTime); }),
                           "(*it2).update(scene, elapsedTime)");
            }
            return ERROR_CODE_NONE;
        }

        ParticleBuffers& GroupBuffers(const ObjectRef<Emitter>& group)
        {
            // Every group of the frame resolved when the preparation entered it, and nothing
            // between there and the frame's end destroys scene objects.
            return *group.resolve()->getParticleBuffers();
        }

        // ORs `flags` into the current per-emitter flags of the masked emitters: one group of
        // 64 invocations covers the 32 indices.
        ErrorCode MarkEmitters(ParticleBuffers& buffers, uint flags, uint emitterMask)
        {
            using namespace Rendering;
            ParticleSortProgram& program = g_particleSortProgram;
            const Rendering::Internal::RenderStateScope renderState;
            const Rendering::Internal::BindingsScope bindings(program);
            RenderInterface::s_program = &program;
            const Kernel& updateParticlesKernel = ParticleSortProgram::GetUpdateParticlesKernel();
            Bind::Use(updateParticlesKernel);
            // Flags exist in two buffers. Marks go to the current one, while the reprojection in
            // preDraw reads the other one.
            Bind::SetBuffer(program.m_perEmitterFlagsBuffer,
                            buffers.m_perEmitterFlagsBuffers[buffers.m_currentBufferIndex]);
            Bind::SetValue(program.m_maxEmitterIndexCount, MAX_EMITTER_INDEX_COUNT);
            Bind::SetValue(program.m_perEmitterFlags, flags);
            Bind::SetValue(program.m_emitterMask, emitterMask);
            // With a local size of 64, the 32 indices round up to one group; the invocations past
            // MaxEmitterIndexCount have no emitter to mark.
            const uint numGroupsX = updateParticlesKernel.getGroupCount(MAX_EMITTER_INDEX_COUNT);
            if (const ErrorCode code = RenderInterface::Dispatch(numGroupsX, 1, 1); code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)");
            return ERROR_CODE_NONE;
        }
    } // namespace

    // ---- Program ----

    void ParticleSortProgram::declareParameters()
    {
        using namespace Rendering;
        // Each string ties a member to the shader parameter of that name, so a rename has to
        // happen on both sides. The access states how the kernels use the buffer.
        DeclareParameter(m_ageBuffer, "AgeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lifeBuffer, "LifeBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Writable because advection moves the particles in place; the velocities it reads stay
        // unchanged in this program.
        DeclareParameter(m_positionBuffer, "PositionBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_initialVelocityBuffer, "InitialVelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocityAgeCoefficientsBuffer, "VelocityAgeCoefficientsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterBuffer, "EmitterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lightingBuffer, "LightingBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        // A parameter of its own beside LightingBuffer, so that one dispatch can read the other
        // frame's lighting while it updates the current one.
        DeclareParameter(m_previousLightingBuffer, "PreviousLightingBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterIndexBuffer, "PerEmitterIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Needs reading as well as writing, since MarkEmitters ORs new bits into flags that
        // earlier components have set.
        DeclareParameter(m_perEmitterFlagsBuffer, "PerEmitterFlagsBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_previousPerEmitterFlagsBuffer, "PreviousPerEmitterFlagsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListBuffer, "AliveListBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Used in two roles: advection writes the sort keys here, and updateParticleIndexBuffer
        // binds it again as an output. The keys must therefore have been consumed by the sort
        // before an index is built.
        DeclareParameter(m_nextAliveListBuffer, "NextAliveListBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Counting writes one number per block, the scan turns the numbers into offsets in place,
        // and scattering reads them back.
        DeclareParameter(m_particleIndexBuffer, "ParticleIndexBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_maxEmitterIndexCount, "MaxEmitterIndexCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterFlags, "PerEmitterFlags", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_elapsedTime, "ElapsedTime", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_temporalBlend, "TemporalBlend", SHADER_PARAMETER_ACCESS_READ);
    }

    // The number is the local work size. CountParticles and ScatterParticles must keep the same
    // one, because they run with the same group count and share one entry of the index buffer per
    // block.
    DEFINE_PROGRAM_KERNEL(ParticleSortProgram, CountParticles, 256)
    DEFINE_PROGRAM_KERNEL(ParticleSortProgram, AdvectParticles, 64)
    DEFINE_PROGRAM_KERNEL(ParticleSortProgram, UpdateParticles, 64)
    DEFINE_PROGRAM_KERNEL(ParticleSortProgram, ScatterParticles, 256)
    DEFINE_PROGRAM_KERNEL(ParticleSortProgram, ReprojectParticles, 64)

    // ---- Components ----

    ParticleComponentBase::ParticleComponentBase(const TypeRecord* typeRecord, ComponentKind componentKind,
                                                 const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ComponentBase(typeRecord)
        , m_componentKind(componentKind)
        , m_emitterRef(emitterRef)
        , m_system(system)
        , m_scene(Scene::FindSceneOf(emitterRef))
    {
    }

    // The base has no state to reset. ParticleSystem::update calls this on every component of a
    // group, including those with a zero mask, before it resets the group's buffers.
    ErrorCode ParticleComponentBase::reset()
    {
        return ReturnSuccess();
    }

    // Resolves the reference on each call instead of keeping a pointer, so a released component or
    // a destroyed emitter gives null rather than a stale address. The preparation step relies on
    // that null to drop such components.
    ParticleBuffers* ParticleComponentBase::getParticleBuffers() const
    {
        const Emitter* emitter = m_emitterRef.resolve();
        return emitter ? emitter->getParticleBuffers() : nullptr;
    }

    // Tells two failures apart: no buffers object at all gives ERROR_CODE_NOT_INITIALIZED, and an
    // object that has not been created gives the code of checkCreated. In the second case the
    // pointer is set although the call failed, so callers must test the code and not the pointer.
    ErrorCode ParticleComponentBase::getCreatedParticleBuffers(ParticleBuffers*& buffers) const
    {
        buffers = getParticleBuffers();
        if (!buffers)
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The particle buffers were not created");
        return buffers->checkCreated();
    }

    // Reduces the component's mask to the emitter indices in use, or 0 without buffers. For taken
    // indices 0b0111, a mask of 0b1101 gives 0b0101.
    uint ParticleComponentBase::getEmitterMask() const
    {
        const ParticleBuffers* buffers = getParticleBuffers();
        if (!buffers)
            return 0;
        const uint taken = buffers->getEmitterMask();
        const uint mask = taken & m_emitterMask;
        // A mask that covers every taken index becomes ALL_EMITTERS: with taken 0b0111, both
        // 0b0111 and 0b1111 give the same result. Masks that differ only in unused bits thus
        // compare equal in updateParticleIndexBuffer and share one index. When no index is taken
        // both sides are 0, which also gives ALL_EMITTERS.
        return mask == taken ? ALL_EMITTERS : mask;
    }

    // Builds a compact index of the particles whose emitter is in the mask, in three GPU steps:
    // count the matches per block of the sorted list, turn the counts into offsets with an
    // exclusive sum, and scatter the matches to their places.
    ErrorCode ParticleComponentBase::updateParticleIndexBuffer(uint emitterMask)
    {
        using namespace Rendering;
        ParticleBuffers* buffers = nullptr;
        if (const ErrorCode code = getCreatedParticleBuffers(buffers); code != ERROR_CODE_NONE)
            return code;
        // The group's index holds one mask at a time. Asking again for the same mask costs
        // nothing, while components that alternate between two masks rebuild it at each change.
        if (emitterMask == buffers->m_particleIndexMask)
            return ERROR_CODE_NONE;
        ParticleSortProgram& program = g_particleSortProgram;
        const Rendering::Internal::RenderStateScope renderState;
        const Kernel& countParticlesKernel = ParticleSortProgram::GetCountParticlesKernel();
        // Uses the maximum particle count, since the alive count lives in a GPU buffer. A maximum
        // of 1000 gives 4 blocks of 256, the last one partly filled.
        const uint numGroupsX = countParticlesKernel.getGroupCount(buffers->getMaxParticleCount());
        // Scratch space shared by all groups of the system: the next build overwrites it, so
        // nothing may keep offsets from it.
        StorageBuffer<uint>& particleIndexBuffer = m_system->m_particleIndexBuffer;
        // Recreated only when missing or too small, so it settles at the size of the largest
        // group. The old contents can be dropped because counting fills it afresh.
        if (!particleIndexBuffer.getBuffer() || particleIndexBuffer.getElementCount() < numGroupsX)
            CHECK_STEP(particleIndexBuffer.create(numGroupsX), "m_system.m_particleIndexBuffer.create(numGroupsX)");

        const Rendering::Internal::BindingsScope bindings(program);
        RenderInterface::s_program = &program;
        Bind::SetBuffer(program.m_emitterBuffer, buffers->m_emitterBuffer);
        // Reads the sorted list rather than m_aliveListBuffer, so the block offsets follow the
        // sorted order, farthest first.
        Bind::SetBuffer(program.m_aliveListBuffer, buffers->m_sortedAliveListBuffer);
        Bind::SetBuffer(program.m_nextAliveListBuffer, buffers->m_nextAliveListBuffer);
        Bind::SetBuffer(program.m_aliveListCountBuffer, buffers->m_aliveListCountBuffer);
        Bind::SetBuffer(program.m_particleIndexBuffer, particleIndexBuffer);
        Bind::SetValue(program.m_emitterMask, emitterMask);

        // One group per block of 256 sorted places, spread over y past the per-axis limit.
        const glm::uvec2 groups = SplitGroupCount(numGroupsX);
        Bind::Use(countParticlesKernel);
        if (const ErrorCode code = RenderInterface::Dispatch(groups.x, groups.y, 1); code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)");
        // Input and output are the same buffer. An exclusive sum gives each block the number of
        // matches before it: counts 3, 0, 5 become offsets 0, 3, 3, so the third block writes from
        // place 3 onwards.
        if (const ErrorCode code = RenderInterface::ScanExclusiveSum(particleIndexBuffer, particleIndexBuffer);
            code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::ScanExclusiveSum(m_system.m_particleIndexBuffer, "
                                            "m_system.m_particleIndexBuffer)");
        // The scan ran its own program: ours is made current again.
        RenderInterface::s_program = &program;
        Bind::Use(ParticleSortProgram::GetScatterParticlesKernel());
        // Has to use the same split as the counting dispatch, or a block would read the offset
        // that belongs to another one.
        if (const ErrorCode code = RenderInterface::Dispatch(groups.x, groups.y, 1); code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)");
        // Recorded only after all three steps have gone through. After a failure the old mask
        // stays, so a request for the new mask builds again instead of using half an index.
        buffers->m_particleIndexMask = emitterMask;
        return ERROR_CODE_NONE;
    }

    ParticleSystem::ParticleSystem() : SystemBase(&TypeRecordOf<ParticleSystem>())
    {
    }

    // Goes through clear so that the GPU buffers are destroyed along with the system.
    ParticleSystem::~ParticleSystem()
    {
        clear();
    }

    // Maps a component kind to the member that stores its lists, each keyed by the id of the
    // emitter. The renderer case breaks to the final return, which also gives every path a value
    // to return.
    SparseArray<ComponentList>& ParticleSystem::getComponentLists(ParticleComponentBase::ComponentKind kind)
    {
        switch (kind)
        {
        case ParticleComponentBase::COMPONENT_KIND_EMITTER:
            return m_emitters;
        case ParticleComponentBase::COMPONENT_KIND_AFFECTOR:
            return m_affectors;
        case ParticleComponentBase::COMPONENT_KIND_SHADER:
            return m_shaders;
        case ParticleComponentBase::COMPONENT_KIND_RENDERER:
            break;
        }
        return m_renderers;
    }

    // Detaches a component from its group without touching the lists; its entry goes away at the
    // next prepareParticleBuffers, which finds no buffers behind the empty reference. Null is
    // accepted and ignored.
    void ParticleSystem::releaseComponent(ParticleComponentBase* component)
    {
        if (!component)
            return;
        if (component->m_componentKind == ParticleComponentBase::COMPONENT_KIND_EMITTER)
        {
            auto& emitter = static_cast<ParticleEmitterBase&>(*component);
            // Must happen before the reference is emptied below, since the buffers are reached
            // through it. An emitter with a negative index holds none and gives nothing back.
            if (ParticleBuffers* buffers = emitter.getParticleBuffers(); buffers && emitter.m_emitterIndex >= 0)
                buffers->releaseEmitterIndex(uint(emitter.m_emitterIndex));
        }
        component->m_emitterRef = ObjectRef<Emitter>();
    }

    // Cleans one kind's lists and adds the groups they belong to to m_particleGroups. It runs once
    // per kind, so a group is found through whichever component comes first.
    void ParticleSystem::prepareParticleBuffers(SparseArray<ComponentList>& lists)
    {
        uint position = 0;
        while (position < lists.m_count)
        {
            ComponentList& list = lists.m_data[position];
            // Released components, and those whose group is gone, leave their list for good.
            list.releaseIf([](System::ComponentBase* component) {
                return static_cast<ParticleComponentBase*>(component)->getParticleBuffers() == nullptr;
            });
            if (list.m_count == 0)
            {
                // The last list moves into this place and is handled next.
                lists.remove(lists.m_keys[position]);
                // The position stays as it is, because another list now sits there; advancing
                // would leave that list unhandled for this frame.
                continue;
            }
            for (uint i = 0; i < list.m_count; ++i)
            {
                const ParticleComponentBase& component = ComponentAt<ParticleComponentBase>(list, i);
                // Needs no null test: releaseIf has just removed every component whose emitter
                // does not resolve or has no buffers.
                const Emitter* emitter = component.m_emitterRef.resolve();
                ParticleBuffers& buffers = *emitter->getParticleBuffers();
                // Skips groups whose GPU buffers do not exist yet, and groups already entered by
                // another component or kind, so the count is copied once per group and frame.
                if (!buffers.m_positionBuffer.getBuffer() || m_particleGroups.find(emitter->m_id))
                    continue;
                // Emitters append behind the count from before their emission.
                if (const ErrorCode code = Rendering::RenderInterface::Copy(buffers.m_nextAliveListCountBuffer, 0,
                                                                            buffers.m_aliveListCountBuffer, 0, 1);
                    code != ERROR_CODE_NONE)
                {
                    LOG_MESSAGE("Failed to prepare the particle buffers (0x%x: %s)", code, GetErrorString(code));
                    // Without an entry in m_particleGroups the group sits out the frame, unless a
                    // later component of the same group gets the copy through.
                    continue;
                }
                if (ObjectRef<Emitter>* group = m_particleGroups.insert(emitter->m_id))
                    *group = component.m_emitterRef;
            }
            ++position;
        }
    }

    // Advances every group by one frame. Each stage finishes for all groups before the next
    // begins, except that advection and sorting run together group by group.
    ErrorCode ParticleSystem::update(Scene& scene, float elapsedTime)
    {
        using namespace Rendering;
        // The clamp works in both directions, so a step backwards in time is limited too: -3 *
        // MAX_STEP becomes -MAX_STEP. Emission, affectors and advection use this value, while
        // compaction and the shaders' and renderers' updates receive the raw elapsedTime.
        const float clampedElapsedTime = std::min(std::max(elapsedTime, -MAX_STEP), MAX_STEP);

        m_particleGroups.clear();
        // All four kinds come before any other work, since a group may be known through just one
        // of them, for instance when only a renderer is left.
        prepareParticleBuffers(m_emitters);
        prepareParticleBuffers(m_affectors);
        prepareParticleBuffers(m_shaders);
        prepareParticleBuffers(m_renderers);
        // Leaves the set empty, which also makes preDraw and postProcess return at once in this
        // frame.
        if (m_particleGroups.m_count == 0)
            return ERROR_CODE_NONE;
        const ::Internal::DebugGroupScope updateGroup("UpdateParticles");

        // Reset on request, every component whatever its mask, then the buffers.
        for (uint g = 0; g < m_particleGroups.m_count; ++g)
        {
            ParticleBuffers& buffers = GroupBuffers(m_particleGroups.m_data[g]);
            // Resetting comes before emission, so particles emitted in this frame land in the
            // fresh buffers instead of being wiped.
            if (!buffers.m_resetRequested)
                continue;
            const uint key = m_particleGroups.m_keys[g];
            for (SparseArray<ComponentList>* lists : {&m_emitters, &m_affectors, &m_shaders, &m_renderers})
                if (const ComponentList* list = lists->find(key))
                    for (uint i = 0; i < list->m_count; ++i)
                        CHECK_STEP(ComponentAt<ParticleComponentBase>(*list, i).reset(), "(*it2).reset()");
            CHECK_STEP(buffers.resetBuffers(),
                       "const_cast<ParticleBuffers *>(emitterRef->getParticleBuffers())->resetBuffers()");
        }

        if (m_emitters.m_count != 0)
        {
            const ::Internal::DebugGroupScope group("EmitParticles");
            for (uint g = 0; g < m_particleGroups.m_count; ++g)
            {
                ComponentList* list = m_emitters.find(m_particleGroups.m_keys[g]);
                if (!list)
                    continue;
                // Sorted again each frame, so a changed priority takes effect at the next update.
                System::SortByPriority(*list);
                for (uint i = 0; i < list->m_count; ++i)
                {
                    ParticleEmitterBase& emitter = ComponentAt<ParticleEmitterBase>(*list, i);
                    // An index of -1 means the emitter holds no place in its group, so its
                    // particles could not be told apart by emitter masks.
                    if (emitter.m_emitterMask != 0 && emitter.m_emitterIndex != -1)
                        CHECK_STEP(emitter.emit(scene, clampedElapsedTime), "(*it2).emit(scene, clampedElapsedTime)");
                }
            }
        }

        {
            const ::Internal::DebugGroupScope group("KillParticles");
            // Runs for every group, also for those without emitters, because their particles go on
            // ageing. It follows emission, so the affectors and the advection work on lists that
            // include the new particles.
            for (uint g = 0; g < m_particleGroups.m_count; ++g)
                CHECK_STEP(GroupBuffers(m_particleGroups.m_data[g]).compactBuffers(elapsedTime),
                           "const_cast<ParticleBuffers *>((*it)->getParticleBuffers())->compactBuffers(elapsedTime)");
        }

        if (m_affectors.m_count != 0)
        {
            const ::Internal::DebugGroupScope group("AffectParticles");
            for (uint g = 0; g < m_particleGroups.m_count; ++g)
            {
                ComponentList* list = m_affectors.find(m_particleGroups.m_keys[g]);
                if (!list)
                    continue;
                ParticleBuffers& buffers = GroupBuffers(m_particleGroups.m_data[g]);
                System::SortByPriority(*list);
                // Emitter indices that an earlier affector of this group has already marked.
                uint covered = 0;
                for (uint i = 0; i < list->m_count; ++i)
                {
                    ParticleAffectorBase& affector = ComponentAt<ParticleAffectorBase>(*list, i);
                    const uint mask = affector.m_emitterMask;
                    if (mask == 0)
                        continue;
                    const uint taken = buffers.getEmitterMask();
                    // Only the first affector of an emitter marks it, after its own kernels ran.
                    const uint fresh = taken & ~covered & mask;
                    covered |= taken & mask;
                    CHECK_STEP(affector.affect(scene, clampedElapsedTime), "(*it2).affect(scene, clampedElapsedTime)");
                    // The value 1 keeps clear of the shading flags 2 and 4, which preDraw later
                    // ORs into the same words. When nothing is fresh the dispatch is saved.
                    if (fresh != 0)
                        CHECK(MarkEmitters(buffers, 1, fresh));
                }
            }
        }

        {
            ParticleSortProgram& program = g_particleSortProgram;
            const Rendering::Internal::RenderStateScope renderState;
            const Rendering::Internal::BindingsScope bindings(program);
            // One command for every group, rewritten before each group's dispatch.
            const BufferRange dispatchCommandBuffer = RenderInterface::AllocateDispatchCommands(1);
            if (const ErrorCode code = Rendering::Internal::CheckRange(dispatchCommandBuffer); code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::AllocateDispatchCommands(1)");
            const Kernel& advectParticlesKernel = ParticleSortProgram::GetAdvectParticlesKernel();
            for (uint g = 0; g < m_particleGroups.m_count; ++g)
            {
                ParticleBuffers& particleBuffers = GroupBuffers(m_particleGroups.m_data[g]);
                const uint current = particleBuffers.m_currentBufferIndex;
                // Set inside the loop, since the sort of the previous group runs in between and
                // may leave another program current.
                RenderInterface::s_program = &program;
                Bind::SetBuffer(program.m_ageBuffer, particleBuffers.m_ageBuffer);
                Bind::SetBuffer(program.m_lifeBuffer, particleBuffers.m_lifeBuffer);
                Bind::SetBuffer(program.m_positionBuffer, particleBuffers.m_positionBuffer);
                Bind::SetBuffer(program.m_velocityBuffer, particleBuffers.m_velocityBuffers[current]);
                Bind::SetBuffer(program.m_initialVelocityBuffer, particleBuffers.m_initialVelocityBuffer);
                Bind::SetBuffer(program.m_velocityAgeCoefficientsBuffer,
                                particleBuffers.m_velocityAgeCoefficientsBuffer);
                Bind::SetBuffer(program.m_emitterBuffer, particleBuffers.m_emitterBuffer);
                Bind::SetBuffer(program.m_perEmitterFlagsBuffer, particleBuffers.m_perEmitterFlagsBuffers[current]);
                Bind::SetBuffer(program.m_aliveListBuffer, particleBuffers.m_aliveListBuffer);
                Bind::SetBuffer(program.m_nextAliveListBuffer, particleBuffers.m_nextAliveListBuffer);
                Bind::SetBuffer(program.m_aliveListCountBuffer, particleBuffers.m_aliveListCountBuffer);
                Bind::SetValue(program.m_elapsedTime, clampedElapsedTime);
                // Writing the arguments and dispatching must stay paired within one pass of the
                // loop, as the next group overwrites the same command.
                CHECK_STEP(particleBuffers.writeDispatchArgs(dispatchCommandBuffer, advectParticlesKernel.getLocalWorkSize()[0]),
                           "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                           "advectParticlesKernel.getLocalWorkSize().x)");
                {
                    const ::Internal::DebugGroupScope group("AdvectParticles");
                    // Set before the kernel is selected and held until the block ends, so it
                    // covers the dispatch and not the sort below.
                    const Rendering::Internal::SwitchScope sortSwitch(g_sortParticlesSwitch,
                                                                      particleBuffers.m_sortParticles != 0);
                    Bind::Use(advectParticlesKernel);
                    CHECK_STEP(RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start),
                               "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
                }
                // Groups that do not ask for sorting skip the radix sort, and their advection runs
                // with the switch off, without need for keys.
                if (particleBuffers.m_sortParticles)
                {
                    const ::Internal::DebugGroupScope group("SortParticles");
                    // Keys from the advection; the alive list's indices move with them, farthest first.
                    CHECK_STEP(RenderInterface::SortRadix(particleBuffers.m_nextAliveListBuffer,
                                                          &particleBuffers.m_sortedAliveListBuffer,
                                                          &particleBuffers.getAliveListBuffer(),
                                                          &particleBuffers.getAliveListCountBuffer()),
                               "Rendering::RenderInterface::SortRadix(particleBuffers.m_nextAliveListBuffer, "
                               "particleBuffers.m_sortedAliveListBuffer, &particleBuffers.getAliveListBuffer(), "
                               "&particleBuffers.getAliveListCountBuffer())");
                }
            }
        }

        // Comes last, so shaders and renderers see particles that have already moved and been
        // sorted.
        if (const ErrorCode code = UpdateComponents<ParticleShaderBase>(m_particleGroups, m_shaders, scene, elapsedTime);
            code != ERROR_CODE_NONE)
            return code;
        return UpdateComponents<ParticleRendererBase>(m_particleGroups, m_renderers, scene, elapsedTime);
    }

    // Shades each group in priority order, marks what was written per emitter, and then blends the
    // new lighting with that of the previous frame where a group asks for it. It depends on the
    // groups and the list order left by update.
    ErrorCode ParticleSystem::preDraw(Scene& scene)
    {
        using namespace Rendering;
        if (m_particleGroups.m_count == 0 || m_shaders.m_count == 0)
            return ERROR_CODE_NONE;
        const ::Internal::DebugGroupScope shadeGroup("ShadeParticles");
        for (uint g = 0; g < m_particleGroups.m_count; ++g)
        {
            ComponentList* list = m_shaders.find(m_particleGroups.m_keys[g]);
            if (!list)
                continue;
            ParticleBuffers& particleBuffers = GroupBuffers(m_particleGroups.m_data[g]);
            // What the shaders before this one wrote per emitter index, this group and frame.
            uint outputs[MAX_EMITTER_INDEX_COUNT] = {};
            for (uint i = 0; i < list->m_count; ++i)
            {
                ParticleShaderBase& shader = ComponentAt<ParticleShaderBase>(*list, i);
                if (shader.m_emitterMask == 0)
                    continue;
                // Bits of indices that no emitter holds are dropped, so only real emitters are
                // tracked and marked.
                uint mask = particleBuffers.getEmitterMask() & shader.m_emitterMask;
                const uint bits = shader.m_shadingFlags &
                                  (ParticleShaderBase::SHADING_FLAG_COLOR | ParticleShaderBase::SHADING_FLAG_LIGHTING);
                for (uint e = 0; e < MAX_EMITTER_INDEX_COUNT; ++e)
                {
                    if (!(mask & (1u << e)))
                        continue;
                    // Clears emitters that already have all of these bits. If a colour shader
                    // covered emitters 0 and 1, a second one masked 0b110 marks only 0b100. A
                    // shader that writes colour and lighting, 6, still counts for an emitter that
                    // has only colour, 2, and raises its record to 6.
                    if ((outputs[e] & bits) == bits)
                        mask &= ~(1u << e);
                    else
                        outputs[e] |= bits;
                }
                // Runs with the shader's own mask, not the reduced one: the reduction only saves
                // repeated marks. Marking follows shading, so during shade the flags tell what the
                // earlier shaders wrote and not what this one is about to write.
                CHECK_STEP(shader.shade(scene), "(*it2).shade(scene)");
                if (mask != 0)
                    CHECK(MarkEmitters(particleBuffers, bits, mask));
            }

            uint reprojected = 0;
            // Collects the emitters that received lighting in this frame; those with colour alone
            // have nothing to blend.
            for (uint e = 0; e < MAX_EMITTER_INDEX_COUNT; ++e)
                if (outputs[e] & ParticleShaderBase::SHADING_FLAG_LIGHTING)
                    reprojected |= 1u << e;
            // Written as a negated comparison so that a NaN blend also skips the pass, just like
            // zero and negative values.
            if (reprojected == 0 || !(particleBuffers.m_temporalBlend > 0.0f))
                continue;

            ParticleSortProgram& program = g_particleSortProgram;
            const Rendering::Internal::RenderStateScope renderState;
            const Rendering::Internal::BindingsScope bindings(program);
            const BufferRange dispatchCommandBuffer = RenderInterface::AllocateDispatchCommands(1);
            if (const ErrorCode code = Rendering::Internal::CheckRange(dispatchCommandBuffer); code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::AllocateDispatchCommands(1)");
            const uint current = particleBuffers.m_currentBufferIndex;
            RenderInterface::s_program = &program;
            Bind::SetBuffer(program.m_ageBuffer, particleBuffers.m_ageBuffer);
            Bind::SetBuffer(program.m_emitterBuffer, particleBuffers.m_emitterBuffer);
            Bind::SetBuffer(program.m_lightingBuffer, particleBuffers.m_lightingBuffers[current]);
            // The two lighting buffers take turns: 1 - current is 1 when current is 0, and 0 when
            // it is 1. Mixing up the two would blend into the old frame's data.
            Bind::SetBuffer(program.m_previousLightingBuffer, particleBuffers.m_lightingBuffers[1 - current]);
            Bind::SetBuffer(program.m_perEmitterCountBuffer, particleBuffers.m_perEmitterCountBuffer);
            Bind::SetBuffer(program.m_perEmitterIndexBuffer, particleBuffers.m_perEmitterIndexBuffer);
            // Taken from the same side as the previous lighting, so the flags describe the frame
            // whose values are being read.
            Bind::SetBuffer(program.m_previousPerEmitterFlagsBuffer,
                            particleBuffers.m_perEmitterFlagsBuffers[1 - current]);
            Bind::SetBuffer(program.m_aliveListBuffer, particleBuffers.m_aliveListBuffer);
            Bind::SetBuffer(program.m_aliveListCountBuffer, particleBuffers.m_aliveListCountBuffer);
            // Limited to 1, so a larger setting cannot push the blend past its full weight; the
            // test above has already ruled out values of 0 and below.
            Bind::SetValue(program.m_temporalBlend, std::min(particleBuffers.m_temporalBlend, 1.0f));
            const uint emitterMask = reprojected;
            Bind::SetValue(program.m_emitterMask, emitterMask);
            const Kernel& reprojectParticlesKernel = ParticleSortProgram::GetReprojectParticlesKernel();
            // Takes the mask as well, unlike the advection, because only the emitters that were
            // lit take part in this pass.
            CHECK_STEP(particleBuffers.writeDispatchArgs(dispatchCommandBuffer,
                                                         reprojectParticlesKernel.getLocalWorkSize()[0], emitterMask),
                       "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                       "reprojectParticlesKernel.getLocalWorkSize().x, emitterMask)");
            Bind::Use(reprojectParticlesKernel);
            CHECK_STEP(RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start),
                       "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
        }
        return ERROR_CODE_NONE;
    }

    // Draws the groups and then gives their shaders and affectors a turn on the result, group by
    // group, so a later group draws after the post steps of an earlier one.
    ErrorCode ParticleSystem::postProcess(Scene& scene)
    {
        // Without a renderer list nothing here runs, including the post steps of shaders and
        // affectors.
        if (m_particleGroups.m_count == 0 || m_renderers.m_count == 0)
            return ERROR_CODE_NONE;
        const ::Internal::DebugGroupScope renderGroup("RenderParticles");
        for (uint g = 0; g < m_particleGroups.m_count; ++g)
        {
            const uint key = m_particleGroups.m_keys[g];
            CHECK_STEP(ForEachActive<ParticleRendererBase>(
                           m_renderers.find(key), [&](ParticleRendererBase& renderer) { return renderer.render(scene); }),
                       "(*it2).render(scene)");
            // Must follow the rendering of the same group, as these steps come after its particles
            // have been drawn.
            CHECK_STEP(ForEachActive<ParticleShaderBase>(
                           m_shaders.find(key), [&](ParticleShaderBase& shader) { return shader.postProcess(scene); }),
                       "(*it2).postProcess(scene)");
            CHECK_STEP(ForEachActive<ParticleAffectorBase>(
                           m_affectors.find(key),
                           [&](ParticleAffectorBase& affector) { return affector.postProcess(scene); }),
                       "(*it2).postProcess(scene)");
        }
        return ERROR_CODE_NONE;
    }

    // Empties the system and frees its GPU memory, and it can be used again afterwards: update
    // collects the groups anew, and the index buffer is created on demand.
    void ParticleSystem::clear()
    {
        m_particleGroups.clear();
        m_emitters.clear();
        m_affectors.clear();
        m_shaders.clear();
        m_renderers.clear();
        m_particleIndexBuffer.destroy();
        // A static call, so it is not bound to this system's own members.
        ParticleBounds::DestroyBuffers();
    }
}
