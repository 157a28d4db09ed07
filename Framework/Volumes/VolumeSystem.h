#pragma once

#include "Rendering/Texture.h"
#include "Scene.h"
#include "SparseArray.h"
#include "System/ComponentList.h"
#include "System/EntityComponents.h"
#include "System/GeneratorReferences.h"
#include "System/SystemBase.h"

#include <atomic>

namespace Volumes
{
    class VolumeSystem;

    // Fills a volume's textures. The node that made it rewrites it every frame before the
    // system's update, and gives it up by clearing m_entity.
    class VolumeGeneratorBase : public System::EntityComponentBase<Volume>
    {
    public:
        VolumeGeneratorBase(const TypeRecord* typeRecord, const ObjectRef<Volume>& entity, VolumeSystem* system);

        virtual ErrorCode generate(Scene& scene) = 0;

        VolumeSystem* m_system;
        // The scene whose Volume pool holds the entity; null when none does.
        Scene* m_scene;
    };

    // Keeps the generators of its volume node in order. No generator writes into volumes yet, so
    // it leaves the textures as they are.
    class GenerateVolumeComponent : public VolumeGeneratorBase
    {
    public:
        GenerateVolumeComponent(const ObjectRef<Volume>& entity, VolumeSystem* system);

        ErrorCode generate(Scene& scene) override;

        System::GeneratorReferenceList m_generators;
    };

    // The pair of 3D textures of one volume, by the volume's global id in Scene::s_volumeBuffers.
    struct VolumeBuffers
    {
        VolumeBuffers();

        // Deletes the textures that exist; a second call finds none and changes nothing.
        ErrorCode destroy();

        const TypeRecord* m_typeRecord;
        Rendering::Texture3D m_textures[2];
    };

    // Holds the generators that volume nodes attach to their volumes, and drops those whose
    // volume is gone.
    class VolumeSystem : public System::SystemBase
    {
    public:
        static constexpr uint CAPACITY = 2048;

        VolumeSystem();
        ~VolumeSystem() override;

        // A new generator of type T at the end of the volume's list, or null when the volume does
        // not resolve (logged once per T) or T's pool is exhausted. Its order key is its position.
        template <typename T>
        T* addComponent(const ObjectRef<Volume>& volume);

        ErrorCode update(Scene& scene, float elapsedTime) override;
        // Releases every generator.
        void clear() override;

        // By the global id of a Volume, its generators.
        SparseArray<GeneratorComponentList> m_generatorLists;
    };

    template <typename T>
    T* VolumeSystem::addComponent(const ObjectRef<Volume>& volume)
    {
        static std::atomic<bool> s_logged{false};
        return System::AddEntityComponent<T>(m_generatorLists, volume, s_logged, this);
    }
}

REFLECT_TYPE(Volumes::VolumeSystem, "Volumes::VolumeSystem");
REFLECT_TYPE(Volumes::VolumeGeneratorBase, "Volumes::VolumeGeneratorBase");
REFLECT_TYPE(Volumes::VolumeBuffers, "Volumes::VolumeBuffers");
REFLECT_TYPE(Volumes::GenerateVolumeComponent, "Volumes::GenerateVolumeComponent");
