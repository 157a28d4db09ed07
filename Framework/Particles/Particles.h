#pragma once

#include "Rendering/Buffer.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"
#include "Scene.h"
#include "SparseArray.h"
#include "System/ComponentBase.h"
#include "System/ComponentList.h"
#include "System/EntityComponents.h"
#include "System/SystemBase.h"

#include <atomic>

namespace Particles
{
    class ParticleBuffers;
    class ParticleSystem;

    // Base of the emitters, affectors, shaders and renderers of a particle group. The node that
    // made a component rewrites its priority and mask every frame, and gives it up through
    // ParticleSystem::releaseComponent.
    class ParticleComponentBase : public System::ComponentBase
    {
    public:
        enum ComponentKind : uint
        {
            COMPONENT_KIND_EMITTER = 0,
            COMPONENT_KIND_AFFECTOR = 1,
            COMPONENT_KIND_SHADER = 2,
            COMPONENT_KIND_RENDERER = 3,
        };
        static constexpr uint COMPONENT_KIND_COUNT = 4;
        static constexpr uint ALL_EMITTERS = 0xffffffffu;

        ParticleComponentBase(const TypeRecord* typeRecord, ComponentKind componentKind,
                              const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);

        // Called for every component of a group whose reset was requested, masks or not.
        virtual ErrorCode reset();

        // The group's buffers, or null when the group is gone or the component was released.
        ParticleBuffers* getParticleBuffers() const;
        // The group's buffers once they exist; otherwise the report of ParticleBuffers::checkCreated
        // and its code.
        ErrorCode getCreatedParticleBuffers(ParticleBuffers*& buffers) const;
        // The emitters the component's passes select: all bits when the mask covers every taken
        // emitter of the group, else the taken emitters of the mask; 0 without a group.
        uint getEmitterMask() const;
        // Builds the masked sub-list of the group's sorted list into its next alive list, once per
        // mask between two compactions.
        ErrorCode updateParticleIndexBuffer(uint emitterMask);

        ComponentKind m_componentKind;
        ObjectRef<Emitter> m_emitterRef;
        // 0 keeps the component from being called; nodes set it from their emitter links.
        uint m_emitterMask = ALL_EMITTERS;
        ParticleSystem* m_system;
        // The scene whose Emitter pool holds the group; null when none does.
        Scene* m_scene;
        // The node-side record that keeps the component, null for none.
        const void* m_owner = nullptr;
    };

    // Runs every particle group of the scene: reset, emission, kill and compaction, affection,
    // advection and sorting in update; shading and the reprojection of lighting before opaque
    // drawing; rendering after transparent drawing.
    class ParticleSystem : public System::SystemBase
    {
    public:
        static constexpr uint CAPACITY = 2048;
        // Emission, affection and advection never step further than this in one frame.
        static constexpr float MAX_STEP = 1.0f / 24.0f;

        ParticleSystem();
        ~ParticleSystem() override;

        // A new component of type T at the end of its kind's list of the group, or null when the
        // group does not resolve (logged once per T), the list cannot grow or T's pool is empty.
        template <typename T>
        T* addComponent(const ObjectRef<Emitter>& emitter);
        // Cuts the component from its group (an emitter gives its index back first); the next
        // update drops it from its list and releases it. Null is ignored.
        void releaseComponent(ParticleComponentBase* component);

        ErrorCode update(Scene& scene, float elapsedTime) override;
        ErrorCode preDraw(Scene& scene) override;
        ErrorCode postProcess(Scene& scene) override;
        void clear() override;

        // The lists of one kind, keyed by the group's record index.
        SparseArray<ComponentList>& getComponentLists(ParticleComponentBase::ComponentKind kind);

        // The groups of this frame, in the order their components were met.
        SparseArray<ObjectRef<Emitter>> m_particleGroups{CAPACITY};
        SparseArray<ComponentList> m_emitters{CAPACITY};
        SparseArray<ComponentList> m_affectors{CAPACITY};
        SparseArray<ComponentList> m_shaders{CAPACITY};
        SparseArray<ComponentList> m_renderers{CAPACITY};
        // One count per block of 256 sorted particles, shared by every group; grows only.
        Rendering::StorageBuffer<uint> m_particleIndexBuffer;

    private:
        // Drops the released components of the lists and enters the groups whose buffers exist,
        // copying each one's alive count for its emitters on the way.
        void prepareParticleBuffers(SparseArray<ComponentList>& lists);
    };

    // The particle system's own passes: flag marks, advection with the sort keys, the masked
    // sorted list and the reprojection of lighting.
    class ParticleSortProgram : public Rendering::ProgramDeclaration<ParticleSortProgram>
    {
    public:
        static constexpr const char* s_name = "ParticleSort";

        ParticleSortProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetCountParticlesKernel();
        static const Rendering::Kernel& GetAdvectParticlesKernel();
        static const Rendering::Kernel& GetUpdateParticlesKernel();
        static const Rendering::Kernel& GetScatterParticlesKernel();
        static const Rendering::Kernel& GetReprojectParticlesKernel();

        uint m_ageBuffer;
        uint m_lifeBuffer;
        uint m_positionBuffer;
        uint m_velocityBuffer;
        uint m_initialVelocityBuffer;
        uint m_velocityAgeCoefficientsBuffer;
        uint m_emitterBuffer;
        uint m_lightingBuffer;
        uint m_previousLightingBuffer;
        uint m_perEmitterCountBuffer;
        uint m_perEmitterIndexBuffer;
        uint m_perEmitterFlagsBuffer;
        uint m_previousPerEmitterFlagsBuffer;
        uint m_aliveListBuffer;
        uint m_nextAliveListBuffer;
        uint m_aliveListCountBuffer;
        uint m_particleIndexBuffer;
        uint m_maxEmitterIndexCount;
        uint m_perEmitterFlags;
        uint m_elapsedTime;
        uint m_emitterMask;
        uint m_temporalBlend;
    };

    extern ParticleSortProgram g_particleSortProgram;

    // The shader switches of the particle passes, all off unless a pass sets one around its work:
    // the advection's and the renderers' sorted lists, the affectors' angle spread and age curve,
    // and the mesh emitter's and mesh affector's weighting of triangles by their area.
    extern Rendering::ContextSwitch g_sortParticlesSwitch;
    extern Rendering::ContextSwitch g_hasAngleSpreadSwitch;
    extern Rendering::ContextSwitch g_hasAgeCoefficientsSwitch;
    extern Rendering::ContextSwitch g_useNormalizeByAreaSwitch;

    template <typename T>
    T* ParticleSystem::addComponent(const ObjectRef<Emitter>& emitter)
    {
        static std::atomic<bool> s_logged{false};
        return System::AddEntityComponent<T>(getComponentLists(T::COMPONENT_KIND), emitter, s_logged, this);
    }
}

REFLECT_TYPE(Particles::ParticleSystem, "Particles::ParticleSystem");
REFLECT_TYPE(Particles::ParticleComponentBase, "Particles::ParticleComponentBase");
REFLECT_TYPE(Particles::ParticleSortProgram, "Particles::ParticleSortProgram");
