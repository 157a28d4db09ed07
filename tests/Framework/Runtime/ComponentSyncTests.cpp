#include "../ContainerTestSupport.h"
#include "NodeTestSupport.h"

#include "Runtime/ComponentSync.h"
#include "Scene.h"
#include "System/EntityComponents.h"
#include "System/RemoveOrphanedComponents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

using namespace Runtime;
using TestSupport::LogCapture;
using TestSupport::ScopedAllocator;
using TestSupport::TestApi;

namespace
{
    struct TestComponent : System::EntityComponentBase<Transform>
    {
        explicit TestComponent(const ObjectRef<Transform>& entity)
            : EntityComponentBase(&TypeRecordOf<System::ComponentBase>(), entity)
        {
        }

        // Back to this value whenever the component is made anew.
        float m_value = -1.0f;
    };

    // A system of the test family: one list of components per Transform.
    struct TestSystem
    {
        TestSystem() : m_lists(16) {}

        template <typename T>
        T* addComponent(const ObjectRef<Transform>& entity)
        {
            static std::atomic<bool> s_logged{false};
            return System::AddEntityComponent<T>(m_lists, entity, s_logged);
        }

        // What the system does at the start of its update: components whose entity is gone go.
        void purge() { System::RemoveOrphanedComponents<System::EntityComponentBase<Transform>>(m_lists); }

        // Components of the entity ordered by their order keys, as the system would run them.
        std::vector<TestComponent*> ordered(const ObjectRef<Transform>& entity)
        {
            std::vector<TestComponent*> out;
            const ComponentList* list = m_lists.find(entity.resolve()->m_id);
            for (uint i = 0; list && i < list->m_count; ++i)
                out.push_back(static_cast<TestComponent*>(list->m_entries[i].m_component));
            std::stable_sort(out.begin(), out.end(),
                             [](const TestComponent* a, const TestComponent* b) { return a->m_priority < b->m_priority; });
            return out;
        }

        uint count(const ObjectRef<Transform>& entity)
        {
            const Transform* record = entity.resolve();
            const ComponentList* list = record ? m_lists.find(record->m_id) : nullptr;
            return list ? list->m_count : 0;
        }

        SparseArray<ComponentList> m_lists;
    };

    TestSystem* g_testSystem = nullptr;

    struct TestFamily
    {
        using SystemType = TestSystem;
        using EntityType = Transform;
        static constexpr NodeSystem NODE_SYSTEM = NODE_SYSTEM_SCENE;

        static TestSystem& GetSystem(APIBase&) { return *g_testSystem; }
        static ObjectRef<Transform> GetEntity(NodeBase& node);
        static const SparseArray<ComponentList>& GetLists(const TestSystem& system) { return system.m_lists; }
        template <typename T>
        static T* AddComponent(TestSystem& system, const ObjectRef<Transform>& entity)
        {
            return system.addComponent<T>(entity);
        }
    };

    // An entity node whose object the test makes and destroys by hand.
    struct TestEntityNode : NodeBase
    {
        TestEntityNode() : NodeBase(&TypeRecordOf<NodeBase>(), NODE_KIND_ENTITY, NODE_SYSTEM_SCENE) {}
        ObjectRef<Transform> m_object;
    };

    ObjectRef<Transform> TestFamily::GetEntity(NodeBase& node)
    {
        return static_cast<TestEntityNode&>(node).m_object;
    }

    struct TestComponentNode : NodeBase
    {
        TestComponentNode() : NodeBase(&TypeRecordOf<NodeBase>(), NODE_KIND_COMPONENT, NODE_SYSTEM_SCENE) {}

        void update(APIBase& api) override
        {
            m_sync.sync<TestComponent>(*this, api, [this](TestComponent& component) { component.m_value = m_value; });
        }

        float m_value = 5.0f;
        ComponentSync<TestFamily> m_sync;
    };

    class ComponentSyncTest : public ::testing::Test
    {
    protected:
        void SetUp() override { g_testSystem = &m_system; }
        void TearDown() override
        {
            m_api.unload();
            g_testSystem = nullptr;
        }

        // An entity node with a live Transform, filed under layer 1.
        TestEntityNode& addEntity(uint id)
        {
            Node& record = m_api.addNode(1, id);
            auto* node = FreeList<TestEntityNode>::Allocate();
            record.m_object = node;
            record.m_factoryEntry = {nullptr, &DestroyNode<TestEntityNode>};
            node->m_record = &record;
            node->m_object = m_api.m_scene.createObject<Transform>();
            return *node;
        }

        TestComponentNode& addComponentNode(uint id)
        {
            Node& record = m_api.addNode(1, id);
            auto* node = FreeList<TestComponentNode>::Allocate();
            record.m_object = node;
            record.m_factoryEntry = {nullptr, &DestroyNode<TestComponentNode>};
            node->m_record = &record;
            return *node;
        }

        TestApi m_api;
        TestSystem m_system;
    };

    TEST_F(ComponentSyncTest, SynchronisationTable)
    {
        TestEntityNode& a = addEntity(1);
        TestEntityNode& b = addEntity(2);
        TestComponentNode& node = addComponentNode(10);

        // No links: nothing is kept.
        node.update(m_api);
        EXPECT_TRUE(node.m_sync.m_components.empty());

        // One entity linked twice: the list ignores the second link, one component results.
        node.m_nodeRef->addLink(1);
        node.m_nodeRef->addLink(1);
        node.m_nodeRef->addLink(2);
        node.update(m_api);
        ASSERT_EQ(node.m_sync.m_components.size(), 2u);
        EXPECT_EQ(m_system.count(a.m_object), 1u);
        TestComponent* first = m_system.ordered(a.m_object)[0];
        EXPECT_EQ(first->m_value, 5.0f);

        // A kept component keeps its state between frames.
        first->m_value = 9.0f;
        node.m_value = 6.0f;
        node.update(m_api);
        EXPECT_EQ(m_system.ordered(a.m_object)[0], first);
        EXPECT_EQ(first->m_value, 6.0f);

        // The entity is made again: a new id, so the old component is given up and a new one made.
        m_api.m_scene.destroyObject(a.m_object);
        a.m_object = m_api.m_scene.createObject<Transform>();
        node.update(m_api);
        m_system.purge();
        ASSERT_EQ(m_system.count(a.m_object), 1u);
        EXPECT_EQ(node.m_sync.m_components.count(a.m_object.m_id), 1u);
        EXPECT_EQ(node.m_sync.m_components.size(), 2u);

        // Disabled: everything is given up; enabled again: new components from the defaults, then
        // the node's values.
        node.m_isEnabled = false;
        node.update(m_api);
        EXPECT_TRUE(node.m_sync.m_components.empty());
        m_system.purge();
        EXPECT_EQ(m_system.count(a.m_object), 0u);
        EXPECT_EQ(m_system.count(b.m_object), 0u);
        node.m_isEnabled = true;
        node.update(m_api);
        EXPECT_EQ(m_system.count(b.m_object), 1u);
        EXPECT_EQ(m_system.ordered(b.m_object)[0]->m_value, 6.0f);

        // Unlinked again: the components go.
        node.m_nodeRef->clear();
        node.update(m_api);
        m_system.purge();
        EXPECT_TRUE(node.m_sync.m_components.empty());
        EXPECT_EQ(m_system.count(a.m_object), 0u);
    }

    TEST_F(ComponentSyncTest, TwoNodesOnOneEntityRunInPriorityOrder)
    {
        TestEntityNode& entity = addEntity(1);
        TestComponentNode& late = addComponentNode(10);
        TestComponentNode& early = addComponentNode(11);
        late.m_priority = 2.0f;
        late.m_value = 2.0f;
        early.m_priority = 1.0f;
        early.m_value = 1.0f;
        late.m_nodeRef->addLink(1);
        early.m_nodeRef->addLink(1);
        late.update(m_api);
        early.update(m_api);
        const std::vector<TestComponent*> order = m_system.ordered(entity.m_object);
        ASSERT_EQ(order.size(), 2u);
        EXPECT_EQ(order[0]->m_value, 1.0f);
        EXPECT_EQ(order[1]->m_value, 2.0f);
    }

    TEST_F(ComponentSyncTest, ListsGrowByHalf)
    {
        const ObjectRef<Transform> entity = m_api.m_scene.createObject<Transform>();
        const uint expected[] = {1, 2, 4, 4, 7, 7, 7};
        for (uint i = 0; i < 7; ++i)
        {
            ASSERT_NE(m_system.addComponent<TestComponent>(entity), nullptr);
            EXPECT_EQ(m_system.m_lists.find(entity.resolve()->m_id)->m_capacity, expected[i]) << "component " << i;
            EXPECT_EQ(m_system.ordered(entity).back()->m_priority, float(i)) << "component " << i;
        }
    }

    TEST_F(ComponentSyncTest, NullEntityIsReportedOnce)
    {
        LogCapture log;
        const ObjectRef<Transform> gone = m_api.m_scene.createObject<Transform>();
        m_api.m_scene.destroyObject(gone);
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_EQ(m_system.addComponent<TestComponent>(gone), nullptr);
            EXPECT_EQ(m_system.addComponent<TestComponent>(ObjectRef<Transform>()), nullptr);
        }
        EXPECT_EQ(log.count("Cannot attach a component to a NULL entity"), 1u);
    }

    TEST_F(ComponentSyncTest, SteadyFramesAllocateNothing)
    {
        for (uint id = 1; id <= 10; ++id)
            addEntity(id);
        TestComponentNode& node = addComponentNode(20);
        for (uint id = 1; id <= 10; ++id)
            node.m_nodeRef->addLink(id);
        node.update(m_api);
        node.update(m_api);
        ScopedAllocator counting(-1);
        for (int frame = 0; frame < 100; ++frame)
        {
            node.update(m_api);
            m_system.purge();
        }
        EXPECT_TRUE(ScopedAllocator::s_requests.empty()) << ScopedAllocator::s_requests.size() << " allocations";
        EXPECT_EQ(node.m_sync.m_components.size(), 10u);
    }

    // An entity destroyed after the node's sync (by a later layer) has its component purged, and
    // its block is reused by another node's component; neither the next sync nor the node's end
    // may write into that block. Run under ASan, a stale write shows as use-after-free or as the
    // other node losing its component.
    TEST_F(ComponentSyncTest, ComponentsPurgedBehindTheNodeAreLeftAlone)
    {
        TestEntityNode& doomed = addEntity(1);
        TestEntityNode& other = addEntity(2);
        TestComponentNode& node = addComponentNode(10);
        node.m_nodeRef->addLink(1);
        node.update(m_api);
        ASSERT_EQ(node.m_sync.m_components.size(), 1u);
        System::ComponentBase* stale = node.m_sync.m_components.begin()->second.m_component;

        m_api.m_scene.destroyObject(doomed.m_object);
        m_system.purge();
        TestComponent* reused = m_system.addComponent<TestComponent>(other.m_object);
        ASSERT_EQ(static_cast<System::ComponentBase*>(reused), stale);
        reused->m_value = 42.0f;

        node.update(m_api);
        EXPECT_TRUE(node.m_sync.m_components.empty());
        EXPECT_TRUE(reused->m_entity.isValid());
        EXPECT_EQ(reused->m_value, 42.0f);
    }

    // A system cleared, or swapped for another, deletes or keeps components the node cannot see;
    // the node forgets them without touching them, also when it is destroyed.
    TEST_F(ComponentSyncTest, ClearedOrChangedSystemIsNotTouched)
    {
        addEntity(1);
        TestEntityNode& entity = *static_cast<TestEntityNode*>(m_api.findNode(1)->m_object);
        TestComponentNode& node = addComponentNode(10);
        node.m_nodeRef->addLink(1);
        node.update(m_api);
        m_system.m_lists.clear();
        TestComponent* reused = m_system.addComponent<TestComponent>(entity.m_object);
        node.update(m_api);
        EXPECT_TRUE(reused->m_entity.isValid());
        EXPECT_EQ(m_system.count(entity.m_object), 2u);

        TestSystem second;
        g_testSystem = &second;
        node.update(m_api);
        EXPECT_EQ(second.count(entity.m_object), 1u);
        m_system.purge();
        EXPECT_EQ(m_system.count(entity.m_object), 2u);

        // Unloading destroys the entity too, but a release would have emptied the handle.
        second.m_lists.clear();
        m_api.unload();
        EXPECT_NE(reused->m_entity.m_pool, nullptr);
    }
}
