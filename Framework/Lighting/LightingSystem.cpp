/*
 * Drives a scene's lighting components through the steps of a frame and manages the photon buffers
 * and acceleration structure they share. update drops dead components, resets the shared requests,
 * sorts, and lets the components state what they need in m_requestFlags and m_maxPhotonCount.
 * preDraw turns those requests into storage and a built structure, runs the components, then
 * resolves the photons they cast. drawDeferred and postProcess walk the same lists in the order
 * that update left, so update has to run first in a frame. Storage that goes unrequested for long
 * enough is released, and the structure is kept while its input stays the same.
 */
#include "Lighting/LightingSystem.h"

#include "Internal/DebugGroup.h"
#include "OS.h"
#include "Lighting/PhotonMapping.h"
#include "RenderInstance.h"
#include "Rendering/Draw.h"
#include "Rendering/RenderPass.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"
#include "System/EntityComponents.h"
#include "ThreadPool.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

uint g_maxPhotonCountPerPixel = 256;

namespace Lighting
{
    namespace
    {
        // Screen-space reflections trace the frame that every other component has lit.
        constexpr uint64 SSR_TYPE_HASH = HashString("Lighting::SSR");

        // Reflections are recognised by the hash of their type name, so no declaration of the SSR
        // class is needed here; renaming the reflected type would break the match.
        bool IsReflection(const System::ComponentBase* component)
        {
            return component->m_typeRecord->m_hash == SSR_TYPE_HASH;
        }

        // Orders non-reflections before reflections and then by ascending priority. A reflection
        // of priority 1 still follows another component of priority 9: with a as the reflection
        // the first test returns false, with b as the reflection it returns true. Equal priorities
        // compare false both ways, as std::sort requires.
        bool StandaloneComesFirst(const ComponentEntry& a, const ComponentEntry& b)
        {
            const bool reflectionA = IsReflection(a.m_component);
            const bool reflectionB = IsReflection(b.m_component);
            if (reflectionA != reflectionB)
                return reflectionB;
            return a.m_component->m_priority < b.m_component->m_priority;
        }

        LightComponentBase& LightComponent(const ComponentEntry& entry)
        {
            return *static_cast<LightComponentBase*>(entry.m_component);
        }

        LightingComponentBase& StandaloneComponent(const ComponentEntry& entry)
        {
            return *static_cast<LightingComponentBase*>(entry.m_component);
        }
    }

    // Fills the instance's own entry of the output, marked left out unless it is ray traced;
    // the list is compacted after the loop.
    void LightingSystem::InstanceGather::gatherInstance(uint index)
    {
        const Instance& instance = m_instances[index];
        Rendering::RenderInstance& renderInstance = m_output[index];
        // Has to come first, because the test below reads m_renderPassIndex back from the output
        // record and not from the instance.
        Scene::ComputeInstanceBounds(renderInstance, instance);
        using Rendering::RenderPass;
        if (renderInstance.m_renderPassIndex != Mesh::NO_RENDER_PASS &&
            (instance.m_flags & Instance::INSTANCE_FLAG_RAYTRACED) &&
            (RenderPass::GetFlags(renderInstance.m_renderPassIndex) & Rendering::RENDER_PASS_FLAG_RAYTRACED))
            return;
        renderInstance.m_renderPassIndex = Mesh::NO_RENDER_PASS;
    }

    LightingSystem::LightingSystem() : SystemBase(&TypeRecordOf<LightingSystem>())
    {
    }

    LightingSystem::~LightingSystem()
    {
        clear();
        m_components.destroy();
    }

    // False for a light that no longer resolves as well as for one that is unlinked. An unlinked
    // light keeps its component, since update releases on an invalid reference alone, but it
    // requests nothing while it is off.
    bool LightingSystem::IsLightActive(const LightComponentBase& component)
    {
        const Light* light = component.m_lightRef.resolve();
        return light && !(light->m_flags & Light::LIGHT_FLAG_UNLINKED);
    }

    ErrorCode LightingSystem::addStandaloneComponent(LightingComponentBase* component,
                                                     ComponentEntry::ReleaseFunction release)
    {
        // The position is read before the append, so the first component gets priority 0 and the
        // next one 1. When the append fails the function leaves before the priority is written.
        const uint position = m_components.m_count;
        CHECK(m_components.append(component, release));
        component->m_priority = float(position);
        return ERROR_CODE_NONE;
    }

    ErrorCode LightingSystem::update(Scene& scene, float)
    {
        // Lights can be destroyed without telling the system: their components go first.
        uint i = 0;
        while (i < m_lightComponents.m_count)
        {
            ComponentList& list = m_lightComponents.m_data[i];
            list.releaseIf([](System::ComponentBase* component) {
                return !static_cast<LightComponentBase*>(component)->m_lightRef.isValid();
            });
            if (list.m_count != 0)
                ++i;
            else
                m_lightComponents.remove(m_lightComponents.m_keys[i]);
        }
        m_components.releaseIf([](System::ComponentBase* component) {
            return static_cast<LightingComponentBase*>(component)->m_isDestroyed;
        });

        // Both requests are rebuilt from zero each frame: components add to them in their update
        // calls below. The reset comes after the releases and before the first update, so that a
        // component that is gone or inactive asks for nothing.
        m_requestFlags = 0;
        m_maxPhotonCount = 0;

        for (uint l = 0; l < m_lightComponents.m_count; ++l)
        {
            ComponentList& list = m_lightComponents.m_data[l];
            System::SortByPriority(list);
            for (uint k = 0; k < list.m_count; ++k)
            {
                LightComponentBase& component = LightComponent(list.m_entries[k]);
                if (IsLightActive(component))
                    CHECK_STEP(component.update(scene), "(*it2).update(scene)");
            }
        }

        // The later steps do not sort again, so priorities changed after this point take effect at
        // the next update.
        std::sort(m_components.m_entries, m_components.m_entries + m_components.m_count, StandaloneComesFirst);
        for (uint k = 0; k < m_components.m_count; ++k)
            CHECK_STEP(StandaloneComponent(m_components.m_entries[k]).update(scene), "(*it).update(scene)");
        return ERROR_CODE_NONE;
    }

    ErrorCode LightingSystem::preDraw(Scene& scene)
    {
        // Order matters here. Idle storage is judged first, against this frame's requests; then
        // the photon buffers and the structure are made ready, because a photon mapping component
        // traces and stores photons inside its own preDraw; the resolve comes last.
        CHECK_STEP(releaseIdleResources(), "releaseIdleResources()");
        // The photon buffer only grows: a frame asking for fewer photons keeps the larger one.
        // m_maxPhotonCount is the sum over the lights, so one buffer takes the photons of them
        // all.
        if (m_maxPhotonCount > m_photonBuffer.getElementCount())
        {
            if (!m_photonCountBuffer.getBuffer())
                CHECK_STEP(m_photonCountBuffer.create(1), "m_photonCountBuffer.create(1)");
            CHECK_STEP(m_photonBuffer.create(m_maxPhotonCount), "m_photonBuffer.create(m_maxPhotonCount)");
        }
        if (m_maxPhotonCount != 0)
            CHECK_STEP(Rendering::RenderInterface::Clear(m_photonCountBuffer),
                       "Rendering::RenderInterface::Clear(m_photonCountBuffer)");
        if (m_requestFlags & REQUEST_FLAG_ACCELERATION_STRUCTURE)
            CHECK_STEP(buildAccelerationStructure(scene), "buildAccelerationStructure(scene)");
        // This exit sits after the idle check, so that a system whose last component has gone
        // still counts turns and gives its storage back.
        if (m_lightComponents.m_count == 0 && m_components.m_count == 0)
            return ERROR_CODE_NONE;

        const ::Internal::DebugGroupScope debugGroup("PreDraw");
        for (uint l = 0; l < m_lightComponents.m_count; ++l)
        {
            const ComponentList& list = m_lightComponents.m_data[l];
            for (uint k = 0; k < list.m_count; ++k)
            {
                LightComponentBase& component = LightComponent(list.m_entries[k]);
                if (IsLightActive(component))
                    CHECK_STEP(component.preDraw(scene), "(*it2).preDraw(scene)");
            }
        }
        for (uint k = 0; k < m_components.m_count; ++k)
            CHECK_STEP(StandaloneComponent(m_components.m_entries[k]).preDraw(scene), "(*it).preDraw(scene)");
        if (m_maxPhotonCount != 0)
            CHECK_STEP(PhotonMapping::Resolve(m_photonBuffer, m_photonCountBuffer),
                       "PhotonMapping::Resolve(m_photonBuffer, m_photonCountBuffer)");
        return ERROR_CODE_NONE;
    }

    ErrorCode LightingSystem::drawDeferred(Scene& scene)
    {
        if (m_lightComponents.m_count == 0 && m_components.m_count == 0)
            return ERROR_CODE_NONE;
        const ::Internal::DebugGroupScope debugGroup("DrawDeferred");
        for (uint l = 0; l < m_lightComponents.m_count; ++l)
        {
            const ComponentList& list = m_lightComponents.m_data[l];
            for (uint k = 0; k < list.m_count; ++k)
            {
                LightComponentBase& component = LightComponent(list.m_entries[k]);
                if (IsLightActive(component))
                    CHECK_STEP(component.drawDeferred(scene), "(*it2).drawDeferred(scene)");
            }
        }
        for (uint k = 0; k < m_components.m_count; ++k)
            CHECK_STEP(StandaloneComponent(m_components.m_entries[k]).drawDeferred(scene), "(*it).drawDeferred(scene)");
        return ERROR_CODE_NONE;
    }

    ErrorCode LightingSystem::postProcess(Scene& scene)
    {
        for (uint l = 0; l < m_lightComponents.m_count; ++l)
        {
            const ComponentList& list = m_lightComponents.m_data[l];
            for (uint k = 0; k < list.m_count; ++k)
            {
                LightComponentBase& component = LightComponent(list.m_entries[k]);
                if (IsLightActive(component))
                    CHECK_STEP(component.postProcess(scene), "(*it2).postProcess(scene)");
            }
        }
        for (uint k = 0; k < m_components.m_count; ++k)
            CHECK_STEP(StandaloneComponent(m_components.m_entries[k]).postProcess(scene), "(*it).postProcess(scene)");
        return ERROR_CODE_NONE;
    }

    // m_triangleCapacity is left alone, so a stream made after a clear starts at the size that
    // proved necessary before. The key and the counter go because the stream they describe is
    // destroyed here.
    void LightingSystem::clear()
    {
        m_requestFlags = 0;
        m_maxPhotonCount = 0;
        m_captureKey.clear();
        m_steadyCaptures = 0;
        // Each list's destructor releases its components and frees its storage.
        m_lightComponents.clear();
        m_triangleStream.destroy();
        m_components.clear();
        m_brickmap.destroy();
        m_photonBuffer.destroy();
        m_photonCountBuffer.destroy();
    }

    ErrorCode LightingSystem::Clear()
    {
        CHECK_STEP(PhotonMapping::Clear(), "PhotonMapping::Clear()");
        return ERROR_CODE_NONE;
    }

    uint LightingSystem::GatherRaytracedInstances(Scene& scene, Rendering::RenderInstance* output)
    {
        InstanceGather gather;
        gather.m_instances = scene.getObjects<Instance>();
        gather.m_output = output;
        // Each job writes just the output entry of its own index, so the batches need no lock. The
        // compaction reads what they wrote and relies on ParallelFor returning after the last
        // batch.
        ThreadPool::ParallelFor(scene.m_instances.m_count, GATHER_BATCH_SIZE,
                                ThreadPool::ParallelForJob<&InstanceGather::gatherInstance>, &gather);
        return Rendering::RenderPass::CompactInstanceList(output, scene.m_instances.m_count);
    }

    // A request stamps the current turn; without one the distance to the stamp grows. A structure
    // last used on turn 10 survives through turn 18 and goes on turn 19, when the distance is 9.
    // The subtraction is unsigned, so it stays right when m_turn wraps.
    ErrorCode LightingSystem::releaseIdleResources()
    {
        ++m_turn;
        if (m_requestFlags & REQUEST_FLAG_ACCELERATION_STRUCTURE)
            m_structureTurn = m_turn;
        else if (m_turn - m_structureTurn > IDLE_TURN_LIMIT && m_triangleStream.isCreated())
            CHECK_STEP(releaseAccelerationStructure(), "releaseAccelerationStructure()");
        if (m_maxPhotonCount != 0)
            m_photonTurn = m_turn;
        else if (m_turn - m_photonTurn > IDLE_TURN_LIMIT && m_photonCountBuffer.getBuffer())
            CHECK_STEP(releasePhotonStorage(), "releasePhotonStorage()");
        return ERROR_CODE_NONE;
    }

    ErrorCode LightingSystem::releaseAccelerationStructure()
    {
        // What the stream grew to by itself is kept too.
        m_triangleCapacity = std::max(m_triangleCapacity, m_triangleStream.getTriangleCapacity());
        CHECK_STEP(m_brickmap.destroy(), "m_brickmap.destroy()");
        CHECK_STEP(m_triangleStream.destroy(), "m_triangleStream.destroy()");
        OS::ReleaseFreeMemory();
        return ERROR_CODE_NONE;
    }

    // PhotonMapping::Clear drops resources that are static, so this reaches the photon mapping of
    // every light; the next preDraw of such a light makes them again.
    ErrorCode LightingSystem::releasePhotonStorage()
    {
        CHECK_STEP(m_photonBuffer.destroy(), "m_photonBuffer.destroy()");
        CHECK_STEP(m_photonCountBuffer.destroy(), "m_photonCountBuffer.destroy()");
        CHECK_STEP(PhotonMapping::Clear(), "PhotonMapping::Clear()");
        OS::ReleaseFreeMemory();
        return ERROR_CODE_NONE;
    }

    ErrorCode LightingSystem::fitTriangleStream(const Rendering::RenderInstance* instances, uint count)
    {
        // The capture writes every triangle of the shapes it keeps.
        uint64 triangleCount = 0;
        for (uint i = 0; i < std::min(count, Raytracing::TriangleStream::maxShapeCount); ++i)
            triangleCount += instances[i].m_indexCount / 3;
        if (m_triangleStream.isCreated() && triangleCount <= m_triangleStream.getTriangleCapacity())
            return ERROR_CODE_NONE;
        uint64 capacity = m_triangleCapacity;
        // 100000 triangles give 100000 + 50000 = 150000; 10 triangles give 15 and are raised to
        // 65536. A remembered capacity that is large enough is reused unchanged.
        if (capacity == 0 || triangleCount > capacity)
            capacity = std::max<uint64>(triangleCount + (triangleCount + 1) / 2, MIN_TRIANGLE_CAPACITY);
        if (capacity > 0xFFFFFFFFu)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "The triangle stream cannot hold %llu triangles",
                                (unsigned long long)capacity);
        m_triangleCapacity = uint(capacity);
        CHECK_STEP(m_triangleStream.create(m_triangleCapacity), "m_triangleStream.create(m_triangleCapacity)");
        return ERROR_CODE_NONE;
    }

    bool LightingSystem::updateCaptureKey(const Rendering::RenderInstance* instances, uint count)
    {
        // The key is built in the spare vector and swapped in at the end, so both keep their
        // storage from frame to frame. It is never empty, even for no instances, and therefore
        // differs from a key that was cleared.
        std::vector<uint>& key = m_nextCaptureKey;
        key.clear();
        const auto append = [&key](const auto& value) {
            uint words[sizeof(value) / sizeof(uint)];
            static_assert(sizeof(value) % sizeof(uint) == 0);
            std::memcpy(words, &value, sizeof(value));
            key.insert(key.end(), std::begin(words), std::end(words));
        };
        bool streamed = false;
        for (uint i = 0; i < count; ++i)
        {
            // Everything but the previous frame's matrix, which the capture does not read.
            const Rendering::RenderInstance& instance = instances[i];
            const uint* words = reinterpret_cast<const uint*>(&instance);
            key.insert(key.end(), words, words + offsetof(Rendering::RenderInstance, m_previousWorldMatrix) / sizeof(uint));
            if (const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(instance.m_meshId))
                append(glm::uvec3(blocks->m_firstIndex, blocks->m_baseVertex, blocks->m_indexCount));
            streamed = streamed || Scene::s_meshStreamIndices.find(instance.m_meshId) != nullptr;
        }
        // Vertex data rewritten in place leaves the instances equal, so the store's write count
        // stands for it; the entries after it catch a structure that was swapped, resized or given
        // other settings.
        append(Rendering::VertexDataStore::GetWriteCount());
        append(reinterpret_cast<uint64>(m_accelerationStructure));
        append(m_accelerationStructure->getMemoryUsage());
        append(m_triangleStream.getTriangleCapacity());
        append(glm::vec3(m_brickmap.m_brickDensity, m_brickmap.m_voxelAllocationFactor, m_brickmap.m_voxelDensity));
        append(uint(m_brickmap.m_isIrregular));
        const bool changed = streamed || key != m_captureKey;
        std::swap(m_captureKey, key);
        return changed;
    }

    ErrorCode LightingSystem::buildAccelerationStructure(Scene& scene)
    {
        Rendering::RenderInstance* instanceBuffer = Rendering::RenderPass::AllocateSceneInstanceList(scene);
        // Gathering into a list that could not be had would write through a null pointer.
        if (!instanceBuffer && scene.m_instances.m_count != 0)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the instance list of %u instances",
                                scene.m_instances.m_count);
        const uint instanceCount = instanceBuffer ? GatherRaytracedInstances(scene, instanceBuffer) : 0;
        // A stream made afresh (first use, or given back while idle) holds nothing to keep.
        const bool hadStream = m_triangleStream.isCreated();
        // fitTriangleStream runs before the key is built, as the key includes the stream's
        // capacity: a stream made larger counts as new input. One made again at the same size
        // would not show, which is why hadStream is read beforehand.
        CHECK_STEP(fitTriangleStream(instanceBuffer, instanceCount), "fitTriangleStream(instanceBuffer, instanceCount)");
        const bool changed = updateCaptureKey(instanceBuffer, instanceCount) || !hadStream;
        // A change sets the counter to 0 and each successful build adds 1, so unchanged input is
        // built STEADY_CAPTURE_COUNT times in a row before the early return is taken.
        m_steadyCaptures = changed ? 0 : m_steadyCaptures;
        if (m_steadyCaptures >= STEADY_CAPTURE_COUNT)
            return ERROR_CODE_NONE;

        const ::Internal::DebugGroupScope debugGroup("BuildAccelerationStructure");
        // A capture or build that fails leaves nothing to keep.
        m_captureKey.clear();
        CHECK_STEP(m_triangleStream.clear(), "m_triangleStream.clear()");
        CHECK_STEP(m_triangleStream.capture(instanceBuffer, instanceCount),
                   "m_triangleStream.capture(instanceBuffer, instanceCounter.get())");
        CHECK_STEP(m_accelerationStructure->build(m_triangleStream), "m_accelerationStructure.build(m_triangleStream)");
        // The build may have made the structure's storage: its size belongs to the key.
        updateCaptureKey(instanceBuffer, instanceCount);
        ++m_steadyCaptures;
        return ERROR_CODE_NONE;
    }
}
