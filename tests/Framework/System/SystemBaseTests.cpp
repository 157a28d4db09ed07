/*
 * Follows the global list of systems as systems are built and destroyed, and checks the defaults a
 * system starts with. Construction puts a system at the head and destruction unlinks it from
 * wherever it stands. The tests note the head first and look only at what lies above it, so
 * systems that already exist do not disturb them.
 */
#include "System/SystemBase.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
    struct TestSystem : System::SystemBase
    {
        // Defined only after the type has been registered below, because it passes the type's
        // record to the base.
        explicit TestSystem(int name);
        ErrorCode update(Scene&, float) override { return ERROR_CODE_INVALID_OPERATION; }

        int m_name;
    };

    // The systems on the list above `end` (systems built elsewhere in the process stay below).
    std::vector<int> ListedNames(const System::SystemBase* end)
    {
        std::vector<int> names;
        // The cast holds only while everything above `end` is a `TestSystem`, so a test must not
        // build other kinds of system after noting the head.
        for (const System::SystemBase* system = g_systemList; system && system != end; system = system->m_next)
            names.push_back(static_cast<const TestSystem*>(system)->m_name);
        return names;
    }
}

REFLECT_TYPE(TestSystem, "Tests::TestSystem");

TestSystem::TestSystem(int name) : System::SystemBase(&TypeRecordOf<TestSystem>()), m_name(name)
{
}

TEST(SystemBase, ConstructionPushesOnTheSystemList)
{
    const System::SystemBase* before = g_systemList;
    {
        TestSystem first(1);
        TestSystem second(2);
        EXPECT_EQ(g_systemList, &second);
        EXPECT_EQ(ListedNames(before), (std::vector<int>{2, 1}));
        EXPECT_EQ(first.m_next, before);
        EXPECT_EQ(first.m_typeRecord, &TypeRecordOf<TestSystem>());
        EXPECT_EQ(first.m_cloningSystem, nullptr);
        EXPECT_EQ(first.m_compositingSystem, nullptr);
    }
    // Locals are destroyed in reverse order, so `second` leaves from the head first and `first`
    // follows.
    EXPECT_EQ(g_systemList, before);
}

TEST(SystemBase, DestructionUnlinksFromAnyPosition)
{
    // The systems are built as 1, 2, 3 and each is pushed in front, so the full list reads 3, 2,
    // 1. Name 3 is therefore the head and name 1 the oldest.
    const struct
    {
        const char* name;
        int destroyed;
        std::vector<int> remaining;
    } cases[] = {
        {"head", 3, {2, 1}},
        {"middle", 2, {3, 1}},
        {"oldest", 1, {3, 2}},
    };
    const System::SystemBase* before = g_systemList;
    for (const auto& c : cases)
    {
        std::unique_ptr<TestSystem> systems[3];
        for (int i = 0; i < 3; ++i)
            systems[i] = std::make_unique<TestSystem>(i + 1);
        systems[c.destroyed - 1].reset();
        EXPECT_EQ(ListedNames(before), c.remaining) << c.name;
        // Resetting the pointer that is already empty does nothing, so the loop needs no exception
        // for the destroyed system.
        for (auto& system : systems)
            system.reset();
        EXPECT_EQ(g_systemList, before) << c.name;
    }
}

TEST(SystemBase, DefaultSlotsSucceedAndDoNothing)
{
    TestSystem system(1);
    // The base slots never look at the scene.
    alignas(16) unsigned char storage[16];
    Scene& scene = reinterpret_cast<Scene&>(storage);
    EXPECT_EQ(system.preDraw(scene), 0u);
    EXPECT_EQ(system.drawDeferred(scene), 0u);
    EXPECT_EQ(system.postProcess(scene), 0u);
    system.clear();
    EXPECT_EQ(ReturnSuccess(), 0u);
    EXPECT_STREQ(TypeRecordOf<System::SystemBase>().m_name, "System::SystemBase");
    EXPECT_EQ(TypeRecordOf<System::SystemBase>().m_hash, HashString("System::SystemBase"));
}
