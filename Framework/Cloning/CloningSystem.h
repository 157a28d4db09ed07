#pragma once

#include "Cloning/ClonerComponents.h"
#include "SparseArray.h"
#include "System/ComponentList.h"
#include "System/SystemBase.h"

#include <glm/mat4x4.hpp>

#include <atomic>
#include <vector>

namespace Cloning
{
    namespace Internal
    {
        // The clones of one source object: clone k hangs under clone transform k of the cloner.
        template <typename T>
        struct CloneBinding
        {
            ObjectRef<T> m_source;
            ObjectRef<Transform> m_cloner;
            std::vector<ObjectRef<T>> m_clones;
        };

        // The clone transforms of one cloner: transform k carries clone matrix k.
        struct CloneInstanceList
        {
            std::vector<ObjectRef<Transform>> m_transforms;
        };

        // One item per record of a pool: appends the handle of every object that hangs under
        // the cloner. The order of the found objects depends on the workers' timing.
        template <typename T>
        struct MatchInstanceItem
        {
            PackedFreelist<T>* m_pool;
            ObjectRef<Transform> m_cloner;
            ObjectRef<T>* m_found;
            std::atomic<uint> m_count{0};

            void item(uint index)
            {
                const ObjectRef<Transform>& transform = m_pool->m_objects[index].m_transform;
                if (transform.m_id == m_cloner.m_id && transform.m_pool == m_cloner.m_pool)
                {
                    const uint slot = m_count.fetch_add(1, std::memory_order_relaxed);
                    m_found[slot] = ObjectRef<T>(m_pool->m_ids[index], m_pool);
                }
            }
        };
    }

    // Turns every cloner (a Transform that carries affectors) into clone transforms, and every
    // instance, camera and light that hangs under a cloner into one clone per clone transform.
    // Marked sources give way to their clones wherever objects are gathered (System::GatherClones).
    class CloningSystem : public System::SystemBase
    {
    public:
        static constexpr uint CAPACITY = 0x20000;
        static constexpr uint CAMERA_CAPACITY = 2048;

        CloningSystem();
        ~CloningSystem() override;

        // A new affector of type T at the end of the Transform's list, or null when the Transform
        // does not resolve (logged once per T) or T's pool is exhausted. Its order key is its
        // position.
        template <typename T>
        T* addComponent(const ObjectRef<Transform>& transform);

        // Purges what went away, then runs each cloner's affector chain and makes the scene hold
        // its clones. A failing affector ends the update with its code.
        ErrorCode update(Scene& scene, float elapsedTime) override;
        // Deletes every affector and every clone.
        void clear() override;

        // Destroys every clone object and clone transform of m_scene and forgets the scene. The
        // sources keep their mark.
        void releaseClones();
        // Makes the cloner's clone transforms carry the matrices and gives every object under
        // the cloner one clone per clone transform.
        void instantiateClones(const ObjectRef<Transform>& cloner, const std::vector<glm::mat4>& matrices);

        // The scene the clones live in; null before the first update and after a release.
        Scene* m_scene = nullptr;
        // By the global id of a Transform, its affectors.
        SparseArray<ComponentList> m_componentLists;
        // By the global id of the source object.
        SparseArray<Internal::CloneBinding<Light>> m_lightClones;
        SparseArray<Internal::CloneBinding<Camera>> m_cameraClones;
        SparseArray<Internal::CloneBinding<Instance>> m_instanceClones;
        // By the global id of the cloner.
        SparseArray<Internal::CloneInstanceList> m_cloneTransforms;

    private:
        template <typename T>
        void releaseBinding(SparseArray<Internal::CloneBinding<T>>& table, uint key);
        template <typename T>
        void releaseBindingsOfCloner(SparseArray<Internal::CloneBinding<T>>& table, uint clonerId);
        template <typename T>
        void releaseStaleBindings(SparseArray<Internal::CloneBinding<T>>& table);
        // Destroys the clones from index `first` on and cuts the list there.
        template <typename T>
        void destroyClones(std::vector<ObjectRef<T>>& clones, size_t first);
        template <typename T>
        void cloneSources(SparseArray<Internal::CloneBinding<T>>& table, const ObjectRef<Transform>& cloner,
                          const std::vector<ObjectRef<Transform>>& transforms);
        void releaseGoneCloners();
        // How many clone transforms the scene can hold for the cloner, its sources' clones
        // included.
        uint countPlaceableClones(const Internal::CloneInstanceList& list) const;
    };

    template <typename T>
    T* CloningSystem::addComponent(const ObjectRef<Transform>& transform)
    {
        static std::atomic<bool> s_logged{false};
        return System::AddEntityComponent<T>(m_componentLists, transform, s_logged, this);
    }
}

REFLECT_TYPE(Cloning::CloningSystem, "Cloning::CloningSystem");
