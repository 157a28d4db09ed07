/*
 * Purges component lists whose entities are gone and checks what is left. Each case describes
 * lists by the state of their entities; the runner builds matching pools, components and a sparse
 * array of lists, calls the purge once, and compares the survivors in dense order. Components
 * record their name on destruction, which lets the runner check that the orphans, and nothing
 * else, were released. The same cases run for both list types.
 */
#include "System/RemoveOrphanedComponents.h"

#include "../ContainerTestSupport.h"
#include "PackedFreelist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{
    struct Entity
    {
        int m_value;
    };

    // What has become of a component's entity by the time of the purge.
    enum EntityState
    {
        ALIVE,
        DESTROYED,
        NULL_POOL,
        SLOT_REUSED, // destroyed, and its slot given to a newer object
    };

    // The purge is instantiated with this base type, while the components in the lists are of the
    // derived type below. The entity handle therefore has to live here, where the purge can reach
    // it.
    struct EntityComponentBase : System::ComponentBase
    {
        EntityComponentBase(ObjectRef<Entity> entity, int name, std::vector<int>* released)
            : System::ComponentBase(nullptr), m_entity(entity), m_name(name), m_released(released)
        {
        }
        // Destruction is what counts as a release, so a component destroyed twice would show up as
        // a repeated name.
        ~EntityComponentBase() override { m_released->push_back(m_name); }

        ObjectRef<Entity> m_entity;
        int m_name;
        std::vector<int>* m_released;
    };

    struct EntityComponent : EntityComponentBase
    {
        using EntityComponentBase::EntityComponentBase;
        // Makes the derived type larger than its base, so a component has to be released as the
        // type it was allocated as.
        double m_data = 0.0;
    };

    struct ListCase
    {
        uint key;
        std::vector<EntityState> entities;
    };

    struct SurvivingList
    {
        uint key;
        std::vector<int> names;
    };

    struct PurgeCase
    {
        const char* name;
        std::vector<ListCase> lists;
        std::vector<SurvivingList> expected; // in dense order
    };

    // Names are list index * 10 + entry index. In the first case list 4 holds 0, 1, 2 and list 9
    // holds 10, 11, 12. List 4 empties and is removed, list 9 moves into its dense position and
    // must still be visited there; 11 is dead, so 12 takes its place and {10, 12} remains.
    const PurgeCase PURGE_CASES[] = {
        {"a list whose entities all died goes, and the list moved in is purged too",
         {{4, {DESTROYED, DESTROYED, DESTROYED}}, {9, {ALIVE, DESTROYED, ALIVE}}},
         {{9, {10, 12}}}},
        {"the last entry takes the place of a dead first one",
         {{1, {DESTROYED, ALIVE, ALIVE}}},
         {{1, {2, 1}}}},
        {"a dead last entry only shortens the list", {{1, {ALIVE, ALIVE, DESTROYED}}}, {{1, {0, 1}}}},
        {"an entity handle without a pool is orphaned", {{1, {NULL_POOL, ALIVE}}}, {{1, {1}}}},
        {"a reused slot does not revive the old entity", {{1, {SLOT_REUSED, ALIVE}}}, {{1, {1}}}},
        {"lists of living entities are left alone",
         {{3, {ALIVE, ALIVE}}, {1, {ALIVE}}},
         {{3, {0, 1}}, {1, {10}}}},
        {"only the living list remains",
         {{3, {DESTROYED}}, {7, {ALIVE}}, {9, {NULL_POOL, SLOT_REUSED}}},
         {{7, {10}}}},
    };

    // Every entity gets a one-slot pool of its own, so a reused slot is easy to arrange.
    ObjectRef<Entity> MakeEntity(EntityState state, std::vector<std::unique_ptr<PackedFreelist<Entity>>>& pools)
    {
        // The id is not zero, so the missing pool alone has to mark the entity as gone.
        if (state == NULL_POOL)
            return {0x10000, nullptr};
        // The pools are held by pointer, so their addresses, which the handles store, stay valid
        // when the vector grows.
        auto& pool = *pools.emplace_back(std::make_unique<PackedFreelist<Entity>>());
        EXPECT_EQ(pool.create(1), 0u);
        ObjectRef<Entity> entity = pool.allocate(Entity{1});
        // Read before the removal, so that the handle returned at the end carries the original id
        // even for a destroyed entity.
        const uint id = entity.m_id;
        if (state != ALIVE)
            pool.remove(entity);
        // With a single slot in the pool the newer object has to land where the old one was. The
        // old id then points at an occupied slot and must still count as dead.
        if (state == SLOT_REUSED)
            pool.allocate(Entity{2});
        return {id, &pool};
    }

    template <typename List>
    void RunPurgeCases()
    {
        for (const PurgeCase& c : PURGE_CASES)
        {
            // Declared before the lists, and so destroyed after them: components refer to the
            // pools through their handles and write to `released` when destroyed.
            std::vector<std::unique_ptr<PackedFreelist<Entity>>> pools;
            std::vector<int> released;
            std::vector<int> orphans;
            SparseArray<List> lists(16);
            for (size_t l = 0; l < c.lists.size(); ++l)
            {
                List* list = lists.insert(c.lists[l].key);
                for (size_t e = 0; e < c.lists[l].entities.size(); ++e)
                {
                    // Unique as long as a list has at most ten entries. Names rise in creation
                    // order, so `orphans` is already sorted when it is compared with the sorted
                    // `released`.
                    const int name = int(l * 10 + e);
                    const EntityState state = c.lists[l].entities[e];
                    if (state != ALIVE)
                        orphans.push_back(name);
                    auto* component = FreeList<EntityComponent>::Allocate(MakeEntity(state, pools), name, &released);
                    ASSERT_EQ(list->append(component, &FreeList<EntityComponent>::Delete<System::ComponentBase>), 0u);
                }
            }

            System::RemoveOrphanedComponents<EntityComponentBase>(lists);

            std::vector<SurvivingList> survivors;
            for (uint i = 0; i < lists.m_count; ++i)
            {
                // Keys and lists are parallel dense arrays, so position i in one belongs to
                // position i in the other.
                SurvivingList survivor{lists.m_keys[i], {}};
                for (uint e = 0; e < lists.m_data[i].m_count; ++e)
                    survivor.names.push_back(static_cast<EntityComponent*>(lists.m_data[i].m_entries[e].m_component)->m_name);
                survivors.push_back(survivor);
            }
            ASSERT_EQ(survivors.size(), c.expected.size()) << c.name;
            for (size_t i = 0; i < survivors.size(); ++i)
            {
                EXPECT_EQ(survivors[i].key, c.expected[i].key) << c.name << ", dense position " << i;
                EXPECT_EQ(survivors[i].names, c.expected[i].names) << c.name << ", key " << survivors[i].key;
                // Looking the key up must lead to the same dense position, which shows that the
                // index was updated for lists that moved.
                EXPECT_EQ(lists.find(survivors[i].key), lists.m_data + i) << c.name;
            }
            for (const ListCase& list : c.lists)
            {
                const bool survived = std::any_of(c.expected.begin(), c.expected.end(),
                                                  [&](const SurvivingList& s) { return s.key == list.key; });
                EXPECT_EQ(lists.find(list.key) != nullptr, survived) << c.name << ", key " << list.key;
            }
            // Every orphan released exactly once, and nothing else.
            std::sort(released.begin(), released.end());
            // The lists are still in scope here, so the survivors have not been destroyed and
            // cannot appear among the released names.
            EXPECT_EQ(released, orphans) << c.name;
            EXPECT_EQ(lists.m_capacity, 16u) << c.name;
        }
    }
}

TEST(RemoveOrphanedComponents, ComponentLists)
{
    RunPurgeCases<ComponentList>();
}

TEST(RemoveOrphanedComponents, GeneratorComponentLists)
{
    RunPurgeCases<GeneratorComponentList>();
}

TEST(RemoveOrphanedComponents, ReleasedEntriesAreCleared)
{
    std::vector<std::unique_ptr<PackedFreelist<Entity>>> pools;
    std::vector<int> released;
    SparseArray<ComponentList> lists(4);
    ComponentList* list = lists.insert(2);
    // The dead entity comes last, so the purge only has to shorten the list and leaves slot 1 just
    // past its end, where the checks below look at it.
    for (EntityState state : {ALIVE, DESTROYED})
        ASSERT_EQ(list->append(FreeList<EntityComponent>::Allocate(MakeEntity(state, pools), 0, &released),
                               &FreeList<EntityComponent>::Delete<System::ComponentBase>),
                  0u);
    System::RemoveOrphanedComponents<EntityComponentBase>(lists);
    ASSERT_EQ(list->m_count, 1u);
    EXPECT_EQ(list->m_entries[1].m_component, nullptr);
    EXPECT_EQ(list->m_entries[1].m_release, nullptr);
}
