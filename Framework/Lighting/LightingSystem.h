#pragma once

#include "Lighting/LightingComponentBase.h"
#include "Memory.h"
#include "PendingServices.h"
#include "Raytracing/Brickmap.h"
#include "Raytracing/Raytracing.h"
#include "Rendering/Buffer.h"
#include "SparseArray.h"
#include "System/ComponentList.h"
#include "System/SystemBase.h"

#include <atomic>
#include <vector>

namespace Rendering
{
    struct RenderInstance;
}

namespace Lighting
{
    // The lighting components of one runtime object and the GPU resources they share: the photon
    // buffers and the acceleration structure of the ray-traced instances. Per-light components
    // are kept in one list per light, standalone components in one list for the frame; both run
    // in ascending order of their order keys, every screen-space reflection component last.
    // Main thread only.
    class LightingSystem : public System::SystemBase
    {
    public:
        enum : uint
        {
            // A component traces rays this frame: the structure is rebuilt in preDraw.
            REQUEST_FLAG_ACCELERATION_STRUCTURE = 1,
        };

        static constexpr uint LIGHT_TABLE_CAPACITY = 0x20000;
        static constexpr uint GATHER_BATCH_SIZE = 64;
        // Turns the acceleration structure and the photon storage may go unused before they are
        // given back: they are only needed while a node in the played range traces rays or casts
        // photons, and together they hold hundreds of megabytes at full resolution.
        static constexpr uint IDLE_TURN_LIMIT = 8;
        // The fewest triangles the triangle stream is made for. The structure sizes its grid
        // bound and its reference lists from the stream's capacity, so a floor well above a small
        // scene's needs keeps those as roomy as in a large one.
        static constexpr uint MIN_TRIANGLE_CAPACITY = 65536;

        // Photon records as photon mapping lays them out.
        struct Photon
        {
            uint m_words[8];
        };

        // The ray-traced instances of a scene, gathered on the thread pool into a list the
        // caller owns.
        struct InstanceGather
        {
            const Instance* m_instances = nullptr;
            Rendering::RenderInstance* m_output = nullptr;

            void gatherInstance(uint index);
        };

        LightingSystem();
        ~LightingSystem() override;

        // A new T on the light, constructed from (light, this system), or null when the light
        // does not resolve (logged once) or no memory is left. Its order key is its position in
        // the light's list until its node writes its priority.
        template <typename T>
        T* addComponent(const ObjectRef<Light>& light);
        // Appends a standalone component made by its node; on failure the caller still owns it.
        ErrorCode addStandaloneComponent(LightingComponentBase* component, ComponentEntry::ReleaseFunction release);

        ErrorCode update(Scene& scene, float elapsedTime) override;
        ErrorCode preDraw(Scene& scene) override;
        ErrorCode drawDeferred(Scene& scene) override;
        ErrorCode postProcess(Scene& scene) override;
        // Releases every component and every GPU resource.
        void clear() override;

        // The lighting family's static GPU resources, at application tear-down.
        static ErrorCode Clear();

        // Captures the ray-traced instances of the scene and rebuilds the acceleration structure,
        // unless what the last capture was made from (the instances, their mesh blocks, the
        // vertex data store's writes, the structure and its settings) has stayed the same for
        // STEADY_CAPTURE_COUNT captures: the structure built then still holds.
        ErrorCode buildAccelerationStructure(Scene& scene);
        // Makes the triangle stream, or makes it again, to hold the triangles of the `count`
        // instances about to be captured, half as many again, at least MIN_TRIANGLE_CAPACITY,
        // and never less than it held before: the stream's own growth would only follow from a
        // count read back five captures later, with the triangles past its end missing until then.
        ErrorCode fitTriangleStream(const Rendering::RenderInstance* instances, uint count);
        // Destroys the acceleration structure and its triangle stream; the next build makes the
        // stream again at the capacity it had.
        ErrorCode releaseAccelerationStructure();
        // Destroys the photon storage, the system's and photon mapping's shared frame resources.
        ErrorCode releasePhotonStorage();
        // The instances with the ray-traced flag whose render pass traces rays, into `output`
        // (room for every instance of the scene); returns their number.
        static uint GatherRaytracedInstances(Scene& scene, Rendering::RenderInstance* output);

        // Captures of the same input after which the structure is kept: the last of them has
        // read back whether the first one's triangles fitted, and grown the stream if not.
        static constexpr uint STEADY_CAPTURE_COUNT = Rendering::FRAME_POOL_COUNT + 1;

        uint m_requestFlags = 0;
        // Captures and builds since the input last changed.
        uint m_steadyCaptures = 0;
        Rendering::StorageBuffer<Photon> m_photonBuffer;
        uint m_maxPhotonCount = 0;
        Rendering::StorageBuffer<uint> m_photonCountBuffer;
        Raytracing::TriangleStream m_triangleStream;
        Raytracing::Brickmap m_brickmap;
        // What the tracing components query: the system's own structure, unless a caller that
        // answers queries its own way stands in for it.
        Raytracing::AccelerationStructure* m_accelerationStructure = &m_brickmap;
        // Keyed by the light's global id.
        SparseArray<ComponentList> m_lightComponents{LIGHT_TABLE_CAPACITY};
        ComponentList m_components;

    private:
        // Whether a per-light component's light lives and is enabled this frame.
        static bool IsLightActive(const LightComponentBase& component);
        // Counts the turn and gives back what went unused for more than IDLE_TURN_LIMIT turns.
        ErrorCode releaseIdleResources();

        // Turns seen by preDraw, and the last turn that built the structure or cast photons.
        uint m_turn = 0;
        uint m_structureTurn = 0;
        uint m_photonTurn = 0;
        // The capacity the triangle stream was last made with (0: never made).
        uint m_triangleCapacity = 0;

        // Writes into m_captureKey what a capture of these instances is made from; whether it
        // differs from what was there. A mesh that the GPU completes always differs.
        bool updateCaptureKey(const Rendering::RenderInstance* instances, uint count);

        std::vector<uint> m_captureKey;
        std::vector<uint> m_nextCaptureKey;
    };

    template <typename T>
    T* LightingSystem::addComponent(const ObjectRef<Light>& light)
    {
        const Light* record = light.resolve();
        if (!record || record->m_id == ObjectBase::NO_ID)
        {
            LOG_ONCE("Cannot attach a component to a NULL entity");
            return nullptr;
        }
        ComponentList* list = m_lightComponents.find(record->m_id);
        if (!list)
            list = m_lightComponents.insert(record->m_id);
        if (!list)
            return nullptr;
        const uint position = list->m_count;
        T* component = FreeList<T>::Allocate(light, this);
        if (!component)
            return nullptr;
        if (list->append(component, &FreeList<T>::template Delete<System::ComponentBase>) != ERROR_CODE_NONE)
        {
            FreeList<T>::Delete(component);
            return nullptr;
        }
        component->m_priority = float(position);
        return component;
    }
}

REFLECT_TYPE(Lighting::LightingSystem, "Lighting::LightingSystem");

// The number of photons evaluated per pixel; set each frame by the applied root node.
extern uint g_maxPhotonCountPerPixel;
