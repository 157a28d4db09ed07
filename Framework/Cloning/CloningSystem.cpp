/*
 * Runs each cloner's chain of affectors over a list of world matrices and keeps real scene objects
 * in step with the result. update() first drops what has lost its cloner or source, then starts
 * each chain with the cloner's own world matrix and swaps the two lists in s_clones after every
 * affector. instantiateClones() gathers the sources under the cloner, fits the number of clone
 * transforms to the matrices, and cloneSources() copies each source onto them. The static lists
 * are shared between calls, so updates must not overlap. Clones live in m_scene's pools and have
 * to be destroyed through it before it changes.
 */
#include "Cloning/CloningSystem.h"

#include "Scene.h"
#include "System/GatherClones.h"
#include "System/RemoveOrphanedComponents.h"
#include "ThreadPool.h"

#include <algorithm>
#include <type_traits>

namespace Cloning
{
    namespace
    {
        constexpr uint BATCH_SIZE = 64;

        // The chain's two matrix lists: each affector reads one and writes the other.
        std::vector<glm::mat4> s_clones[2];

        // The sources found under the cloner being instantiated, one list per kind; the first
        // s_foundCount<T> entries are this cloner's.
        template <typename T>
        std::vector<ObjectRef<T>> s_found;
        // Needed beside the list because s_found<T> is sized for the whole pool, so the entries
        // past this count are not matches.
        template <typename T>
        uint s_foundCount = 0;

        // Compares the handles themselves without resolving them, so it says nothing about whether
        // the object still exists.
        template <typename T>
        bool SameReference(const ObjectRef<T>& a, const ObjectRef<T>& b)
        {
            return a.m_id == b.m_id && a.m_pool == b.m_pool;
        }

        template <typename T>
        void GatherSources(Scene& scene, const ObjectRef<Transform>& cloner)
        {
            PackedFreelist<T>& pool = scene.getPool<T>();
            std::vector<ObjectRef<T>>& found = s_found<T>;
            // Emptied first: growing would copy the handles of an earlier call, and copying a
            // handle reads its pool, which may belong to a scene that is gone.
            found.clear();
            // Sized for the worst case, in which every record of the pool matches, so the workers
            // never have to grow the list.
            found.resize(pool.m_count);
            Internal::MatchInstanceItem<T> match{&pool, cloner, found.data()};
            ThreadPool::ParallelFor(pool.m_count, BATCH_SIZE,
                                    &ThreadPool::ParallelForJob<&Internal::MatchInstanceItem<T>::item>, &match);
            s_foundCount<T> = match.m_count.load();
        }

        // A missing system, or a source without a binding, gives an empty span. The span points
        // into the binding's own vector and is valid only until that source's clones are next
        // changed.
        template <typename T>
        std::span<const ObjectRef<T>> ClonesIn(const SparseArray<Internal::CloneBinding<T>>* table, uint sourceId)
        {
            const Internal::CloneBinding<T>* binding = table ? table->find(sourceId) : nullptr;
            if (!binding)
                return {};
            return binding->m_clones;
        }

        struct WriteTransformsItem
        {
            const ObjectRef<Transform>* m_transforms;
            const glm::mat4* m_matrices;

            void item(uint index) const
            {
                // A transform that no longer exists is skipped, and the others keep their matrices
                // because both lists are read by the same index.
                if (Transform* transform = m_transforms[index].resolve())
                    transform->m_worldMatrix = m_matrices[index];
            }
        };

        // A clone is its source without the mark, hung under its own clone transform.
        template <typename T>
        struct CopyCloneItem
        {
            const ObjectRef<T>* m_clones;
            const ObjectRef<Transform>* m_transforms;
            // Held by value, so the workers read a fixed copy while they write to records of the
            // same pool.
            T m_source;

            void item(uint index) const
            {
                T* clone = m_clones[index].resolve();
                if (!clone)
                    return;
                // The assignment overwrites the whole record, including the id by which the pool
                // knows it, so the id is saved first and put back.
                const uint id = clone->m_id;
                *clone = m_source;
                clone->m_id = id;
                clone->m_transform = m_transforms[index];
            }
        };
    } // namespace

    CloningSystem::CloningSystem()
        : SystemBase(&TypeRecordOf<CloningSystem>())
        , m_componentLists(CAPACITY)
        , m_lightClones(CAPACITY)
        , m_cameraClones(CAMERA_CAPACITY)
        , m_instanceClones(CAPACITY)
        , m_cloneTransforms(CAPACITY)
    {
        m_cloningSystem = this;
    }

    // Tear-down normally cleared the system already. Clones are destroyed only while their scene
    // still lives: at process exit it may be gone.
    CloningSystem::~CloningSystem()
    {
        // The scene check compares addresses along the list of living scenes and never reads
        // through m_scene. With m_scene set to null, releaseClones() returns at once and touches
        // no pool.
        m_componentLists.clear();
        bool sceneLives = false;
        for (Scene* scene = Scene::s_sceneList; scene; scene = scene->m_nextScene)
            sceneLives |= scene == m_scene;
        if (!sceneLives)
            m_scene = nullptr;
        releaseClones();
    }

    // Sorts and runs every affector list. The clean-up steps depend on their order: orphaned
    // components go first, so that releaseGoneCloners() can recognise a cloner by its empty list.
    // A failing affector ends the update at once, and the cloners after it keep the clones they
    // had.
    ErrorCode CloningSystem::update(Scene& scene, float)
    {
        // The existing clones lie in the old scene's pools, so they are given back before m_scene
        // is switched.
        if (m_scene && m_scene != &scene)
            releaseClones();
        m_scene = &scene;

        System::RemoveOrphanedComponents<ClonerComponentBase>(m_componentLists);
        releaseGoneCloners();
        releaseStaleBindings(m_lightClones);
        releaseStaleBindings(m_cameraClones);
        releaseStaleBindings(m_instanceClones);

        for (uint row = 0; row < m_componentLists.m_count; ++row)
        {
            ComponentList& list = m_componentLists.m_data[row];
            System::SortByPriority(list);
            ObjectRef<Transform> cloner;
            bool started = false;
            // Counts the affectors that really ran; its lowest bit tells which list holds the
            // current matrices. After one affector they are in s_clones[1], after two in
            // s_clones[0] again. A skipped entry must not advance it.
            uint i = 0;
            for (uint entry = 0; entry < list.m_count; ++entry)
            {
                auto* affector = static_cast<ClonerComponentBase*>(list.m_entries[entry].m_component);
                const Transform* transform = affector->m_entity.resolve();
                if (!transform)
                    continue;
                if (!started)
                {
                    // The first affector with a living transform supplies the cloner and the
                    // single matrix the chain starts from.
                    cloner = affector->m_entity;
                    s_clones[0].push_back(transform->m_worldMatrix);
                    started = true;
                }
                const ErrorCode code = affector->clone(scene, s_clones[i & 1], s_clones[(i + 1) & 1]);
                if (code != ERROR_CODE_NONE)
                {
                    // Left filled, the lists would feed this chain's matrices into the next update.
                    s_clones[0].clear();
                    s_clones[1].clear();
                    return REPORT_ERROR(code, "`%s' failed", "(*it2).clone(scene, clones[i & 1], clones[(i + 1) & 1])");
                }
                // The input has been used up and becomes the next affector's output, which should
                // start empty.
                s_clones[i & 1].clear();
                ++i;
            }
            if (started && cloner.isValid())
                instantiateClones(cloner, s_clones[i & 1]);
            // Also empties the final list, so that the next chain, which begins by pushing onto
            // s_clones[0], starts with one matrix.
            s_clones[i & 1].clear();
        }
        return ERROR_CODE_NONE;
    }

    void CloningSystem::clear()
    {
        m_componentLists.clear();
        releaseClones();
    }

    // Destroys the clones before the transforms they hang under, then empties the tables. m_scene
    // is reset last because destroyClones() works through it; with no scene the call does nothing.
    void CloningSystem::releaseClones()
    {
        if (!m_scene)
            return;
        for (Internal::CloneBinding<Light>& binding : m_lightClones)
            destroyClones(binding.m_clones, 0);
        for (Internal::CloneBinding<Camera>& binding : m_cameraClones)
            destroyClones(binding.m_clones, 0);
        for (Internal::CloneBinding<Instance>& binding : m_instanceClones)
            destroyClones(binding.m_clones, 0);
        for (Internal::CloneInstanceList& list : m_cloneTransforms)
            destroyClones(list.m_transforms, 0);
        m_cloneTransforms.clear();
        m_lightClones.clear();
        m_cameraClones.clear();
        m_instanceClones.clear();
        m_scene = nullptr;
    }

    // Fits the cloner's clone objects to the matrices. Transforms from earlier frames are reused,
    // and only the difference is created or destroyed. An empty matrix list therefore removes all
    // clones of this cloner, while the entries in the tables remain.
    void CloningSystem::instantiateClones(const ObjectRef<Transform>& cloner, const std::vector<glm::mat4>& matrices)
    {
        const Transform* clonerRecord = cloner.resolve();
        if (!clonerRecord || clonerRecord->m_id == ObjectBase::NO_ID || !m_scene)
            return;
        // Copied out now, because creating transforms further down can move the cloner's record.
        const uint clonerId = clonerRecord->m_id;
        Internal::CloneInstanceList* list = m_cloneTransforms.find(clonerId);
        if (!list)
        {
            if (!m_cloneTransforms.reserve(clonerId + 1))
            {
                LOG_ONCE("Warning: the clone transform table cannot grow; cloner %u is skipped", clonerId);
                return;
            }
            list = m_cloneTransforms.insert(clonerId);
        }

        // Has to precede countPlaceableClones() and cloneSources(), both of which read s_found and
        // s_foundCount.
        GatherSources<Instance>(*m_scene, cloner);
        GatherSources<Camera>(*m_scene, cloner);
        GatherSources<Light>(*m_scene, cloner);

        // Clones past what the pools hold would fail one by one every frame; the leading matrices
        // keep their order.
        size_t count = matrices.size();
        const uint placeable = countPlaceableClones(*list);
        if (count > placeable)
        {
            LOG_ONCE("Warning: a cloner asks for %zu clones and the scene holds %u; the rest are dropped", count,
                     placeable);
            count = placeable;
        }

        std::vector<ObjectRef<Transform>>& transforms = list->m_transforms;
        while (transforms.size() < count)
        {
            const ObjectRef<Transform> transform = m_scene->createObject<Transform>();
            // When the pool gives no more transforms, the number reached so far is what everything
            // below works with.
            if (!transform.isValid())
                break;
            transforms.push_back(transform);
        }
        // Surplus transforms are taken from the end, so the remaining ones keep their index and
        // with it their clones.
        if (transforms.size() > count)
            destroyClones(transforms, count);

        // At most count transforms exist by now and count does not exceed the number of matrices,
        // so each index has a matrix.
        WriteTransformsItem write{transforms.data(), matrices.data()};
        ThreadPool::ParallelFor(uint(transforms.size()), BATCH_SIZE,
                                &ThreadPool::ParallelForJob<&WriteTransformsItem::item>, &write);

        cloneSources(m_instanceClones, cloner, transforms);
        cloneSources(m_cameraClones, cloner, transforms);
        cloneSources(m_lightClones, cloner, transforms);
    }

    // Finds how many matrices can be given a complete set of clones. Each one needs a transform
    // and one object per source of each kind found, so the scarcest pool decides. Kinds without a
    // source set no limit.
    uint CloningSystem::countPlaceableClones(const Internal::CloneInstanceList& list) const
    {
        const PackedFreelist<Transform>& transformPool = m_scene->getPool<Transform>();
        // What the cloner already holds counts as available as well: 10 transforms in use and 90
        // free slots allow 100.
        uint64 placeable = uint64(list.m_transforms.size()) + (transformPool.m_capacity - transformPool.m_count);
        const auto limitBy = [&]<typename T>(const SparseArray<Internal::CloneBinding<T>>& table) {
            const uint sources = s_foundCount<T>;
            if (sources == 0)
                return;
            const PackedFreelist<T>& pool = m_scene->getPool<T>();
            // The clones the sources hold already are made over, or given back, for the new count.
            uint64 available = pool.m_capacity - pool.m_count;
            for (uint i = 0; i < sources; ++i)
            {
                const T* source = s_found<T>[i].resolve();
                const Internal::CloneBinding<T>* binding = source ? table.find(source->m_id) : nullptr;
                available += binding ? binding->m_clones.size() : 0;
            }
            // Every clone position takes one object per source. With 2 free slots and 2 sources
            // holding 8 clones each, 18 objects are available, which is enough for 9 positions.
            placeable = std::min(placeable, available / sources);
        };
        limitBy(m_instanceClones);
        limitBy(m_cameraClones);
        limitBy(m_lightClones);
        return uint(std::min<uint64>(placeable, 0xffffffffu));
    }

    // Gives each source of one kind as many clones as there are transforms, then copies the
    // source's present state over all of them, so edits to the source reach its clones on every
    // update. The mark is set on the source only after the copy, and it is removed from the copy
    // because a source marked in an earlier frame would pass it on.
    template <typename T>
    void CloningSystem::cloneSources(SparseArray<Internal::CloneBinding<T>>& table, const ObjectRef<Transform>& cloner,
                                     const std::vector<ObjectRef<Transform>>& transforms)
    {
        const uint sources = s_foundCount<T>;
        for (uint s = 0; s < sources; ++s)
        {
            const ObjectRef<T> sourceRef = s_found<T>[s];
            const T* source = sourceRef.resolve();
            if (!source)
                continue;
            // Read before anything is created, since the pointer to the source may not survive
            // that.
            const uint key = source->m_id;
            Internal::CloneBinding<T>* binding = table.find(key);
            if (!binding)
            {
                if (!table.reserve(key + 1))
                {
                    // The source stays as it is, unmarked and drawn, and is tried again next frame.
                    LOG_ONCE("Warning: a clone table cannot grow; object %u of kind `%s' is not cloned", key,
                             TypeRecordOf<T>().m_name);
                    continue;
                }
                binding = table.insert(key);
            }
            // Refreshed on each update; releaseStaleBindings() and releaseBindingsOfCloner() judge
            // the binding by these two handles.
            binding->m_source = sourceRef;
            binding->m_cloner = cloner;
            std::vector<ObjectRef<T>>& clones = binding->m_clones;
            while (clones.size() < transforms.size())
            {
                const ObjectRef<T> clone = m_scene->createObject<T>();
                // With fewer clones than transforms, the trailing transforms go without a clone of
                // this source, and the copy below runs only over the clones that exist.
                if (!clone.isValid())
                    break;
                clones.push_back(clone);
            }
            if (clones.size() > transforms.size())
                destroyClones(clones, transforms.size());

            // Creating and destroying objects of the kind moves records: the source is found again.
            T* current = sourceRef.resolve();
            CopyCloneItem<T> copy{clones.data(), transforms.data(), *current};
            copy.m_source.m_flags &= ~System::OBJECT_FLAG_CLONED;
            ThreadPool::ParallelFor(uint(clones.size()), BATCH_SIZE,
                                    &ThreadPool::ParallelForJob<&CopyCloneItem<T>::item>, &copy);
            current->m_flags |= System::OBJECT_FLAG_CLONED;
        }
    }

    // Removes the clones of every cloner that has no affectors left. The bindings go before the
    // transforms, so no clone is left pointing at a destroyed transform.
    void CloningSystem::releaseGoneCloners()
    {
        uint i = 0;
        while (i < m_cloneTransforms.m_count)
        {
            const uint clonerId = m_cloneTransforms.m_keys[i];
            const ComponentList* affectors = m_componentLists.find(clonerId);
            if (affectors && affectors->m_count != 0)
            {
                // The index advances only past entries that stay, since a removal puts another
                // entry in the same place.
                ++i;
                continue;
            }
            releaseBindingsOfCloner(m_lightClones, clonerId);
            releaseBindingsOfCloner(m_cameraClones, clonerId);
            releaseBindingsOfCloner(m_instanceClones, clonerId);
            destroyClones(m_cloneTransforms.m_data[i].m_transforms, 0);
            // The last entry moves into this position and is examined next.
            m_cloneTransforms.remove(clonerId);
        }
    }

    // Releases the bindings of one cloner, along with those whose cloner no longer resolves: such
    // a binding can no longer tell its cloner's id, and nothing would update its clones.
    template <typename T>
    void CloningSystem::releaseBindingsOfCloner(SparseArray<Internal::CloneBinding<T>>& table, uint clonerId)
    {
        uint i = 0;
        while (i < table.m_count)
        {
            const Transform* cloner = table.m_data[i].m_cloner.resolve();
            if (cloner && cloner->m_id != clonerId)
                ++i;
            else
                releaseBinding(table, table.m_keys[i]);
        }
    }

    // A binding holds only while its source and cloner both exist and the source still hangs under
    // that cloner. Moving a source to another transform therefore drops its clones here; if the
    // new parent is a cloner too, cloneSources() builds a new set in the same update.
    template <typename T>
    void CloningSystem::releaseStaleBindings(SparseArray<Internal::CloneBinding<T>>& table)
    {
        uint i = 0;
        while (i < table.m_count)
        {
            const Internal::CloneBinding<T>& binding = table.m_data[i];
            const T* source = binding.m_source.resolve();
            const bool keep =
                source && binding.m_cloner.isValid() && SameReference(source->m_transform, binding.m_cloner);
            if (keep)
                ++i;
            else
                releaseBinding(table, table.m_keys[i]);
        }
    }

    // Undoes cloneSources() for one source: the mark comes off if the source still exists, the
    // clones are destroyed, then the entry goes. The key is taken by value because removing the
    // entry changes the key array that callers read it from.
    template <typename T>
    void CloningSystem::releaseBinding(SparseArray<Internal::CloneBinding<T>>& table, uint key)
    {
        Internal::CloneBinding<T>* binding = table.find(key);
        if (!binding)
            return;
        if (T* source = binding->m_source.resolve())
            source->m_flags &= ~System::OBJECT_FLAG_CLONED;
        destroyClones(binding->m_clones, 0);
        table.remove(key);
    }

    // Destroys the clones from index first onwards and shortens the list to match; 0 removes them
    // all. The value must not exceed the list's size, or the resize would append empty handles.
    // Clones that are already gone are passed over.
    template <typename T>
    void CloningSystem::destroyClones(std::vector<ObjectRef<T>>& clones, size_t first)
    {
        for (size_t k = first; k < clones.size(); ++k)
        {
            const T* clone = clones[k].resolve();
            if (!clone)
                continue;
            // A light's shadow map is keyed by its id, which the destruction gives up.
            if constexpr (std::is_same_v<T, Light>)
                Scene::ReleaseShadowMap(clone->m_id);
            m_scene->destroyObject(clones[k]);
        }
        clones.resize(first);
    }

    // A null system is allowed and reads as no clones, so callers need no check of their own.
    template <>
    std::span<const ObjectRef<Instance>> FindClones<Instance>(const CloningSystem* cloningSystem, uint sourceId)
    {
        return ClonesIn(cloningSystem ? &cloningSystem->m_instanceClones : nullptr, sourceId);
    }

    template <>
    std::span<const ObjectRef<Light>> FindClones<Light>(const CloningSystem* cloningSystem, uint sourceId)
    {
        return ClonesIn(cloningSystem ? &cloningSystem->m_lightClones : nullptr, sourceId);
    }
}
