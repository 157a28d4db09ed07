/*
 * Runs clone gathering over lists of object references and compares the rewritten lists, entry by
 * entry, with what each case expects. The lookup that gathering calls, `Cloning::FindClones`, is
 * defined here and reads a plain table of clones, which the tests pass off as the cloning system
 * through a pointer cast. One test leaves the cloning system unset and watches the warning, and
 * the other sets it and covers live, stale, null and cloned references.
 */
#include "System/GatherClones.h"

#include "../ContainerTestSupport.h"
#include "SparseArray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using TestSupport::LogCapture;

namespace
{
    // The least of a light or instance record that gathering reads.
    template <int Kind>
    struct SceneObject
    {
        uint m_id;
        uint m_flags;
    };

    using TestLight = SceneObject<0>;
    using TestInstance = SceneObject<1>;
    // Kinds used only to watch the missing-cloning-system warning of a fresh instantiation.
    using UnclonedLight = SceneObject<2>;
    using UnclonedInstance = SceneObject<3>;

    // Stands in for the cloning system's clone tables: source id -> its clone references.
    struct CloneTables
    {
        struct Binding
        {
            std::vector<ObjectRef<TestLight>> m_clones;
        };

        SparseArray<Binding> m_lightClones{16};
    };

    const char* const NO_CLONING_SYSTEM = "Warning: unable to gather clones as no cloning system was registered";

    struct TestSystem : System::SystemBase
    {
        TestSystem() : System::SystemBase(nullptr) {}
        ErrorCode update(Scene&, float) override { return ERROR_CODE_NONE; }
    };

    // Handles as plain values: copying an ObjectRef already forgets a stale id, which would hide
    // what gathering itself does with one.
    struct RawRef
    {
        uint id;
        PackedFreelist<TestLight>* pool;
    };

    RawRef Raw(const ObjectRef<TestLight>& reference)
    {
        return {reference.m_id, reference.m_pool};
    }
}

// This specialization has to be declared before anything instantiates the lookup for lights. The
// pointer really addresses a `CloneTables`, so the cast holds only for systems set up as in the
// last test.
template <>
std::span<const ObjectRef<TestLight>> Cloning::FindClones<TestLight>(const CloningSystem* cloningSystem, uint sourceId)
{
    const auto* tables = reinterpret_cast<const CloneTables*>(cloningSystem);
    const CloneTables::Binding* binding = tables->m_lightClones.find(sourceId);
    // A source without an entry and one whose entry holds no clones both come back as an empty
    // span, so gathering sees no difference between them.
    if (!binding)
        return {};
    return binding->m_clones;
}

// The other kinds need a definition too, since gathering is instantiated for them. Reaching it
// fails the test, which shows that no lookup happens while the cloning system is unset.
template <typename T>
std::span<const ObjectRef<T>> Cloning::FindClones(const CloningSystem*, uint)
{
    ADD_FAILURE() << "only lights are looked up in these tests";
    return {};
}

TEST(GatherClones, WithoutACloningSystemWarnsOncePerKindAndKeepsTheList)
{
    LogCapture log;
    TestSystem system;
    PackedFreelist<UnclonedLight> lights;
    ASSERT_EQ(lights.create(4), 0u);
    const ObjectRef<UnclonedLight> live = lights.allocate(UnclonedLight{0, System::OBJECT_FLAG_CLONED});
    std::vector<ObjectRef<UnclonedLight>> lightRefs{live, {}, {}};
    // Set in place: copying a stale reference would already forget its id.
    lightRefs[1].m_id = 0x10003;
    lightRefs[1].m_pool = &lights;
    std::vector<ObjectRef<UnclonedInstance>> instanceRefs{{}};

    for (int call = 0; call < 2; ++call)
    {
        System::GatherClones(system, lightRefs);
        System::GatherClones(system, instanceRefs);
    }
    // Two calls for each of two kinds make four calls but only two warnings. The count relies on
    // these kinds being gathered nowhere else in these tests, as an earlier call would have used
    // up the warning.
    EXPECT_EQ(log.count(NO_CLONING_SYSTEM), 2u);
    ASSERT_EQ(lightRefs.size(), 3u);
    EXPECT_EQ(lightRefs[0].m_id, live.m_id);
    EXPECT_EQ(lightRefs[1].m_id, 0x10003u) << "even a stale reference stays";
    EXPECT_EQ(instanceRefs.size(), 1u);
}

TEST(GatherClones, ClonedObjectsAreReplacedByTheirClones)
{
    PackedFreelist<TestLight> lights;
    ASSERT_EQ(lights.create(32), 0u);
    // The id given here is the object's own, which serves as the key into the clone tables. It is
    // separate from the handle id that the pool assigns.
    const auto make = [&](uint id, uint flags) { return lights.allocate(TestLight{id, flags}); };

    CloneTables tables;
    const RawRef plain = Raw(make(1, 0));
    const RawRef otherPlain = Raw(make(2, 1 | 4)); // flags other than "cloned" do not matter
    const RawRef source = Raw(make(3, System::OBJECT_FLAG_CLONED));
    const ObjectRef<TestLight> clones[3] = {make(100, 0), make(101, 0), make(102, 0)};
    tables.m_lightClones.insert(3)->m_clones.assign(std::begin(clones), std::end(clones));
    const RawRef sourceWithDeletedClone = Raw(make(4, System::OBJECT_FLAG_CLONED));
    const ObjectRef<TestLight> deletedClone = make(103, 0);
    const ObjectRef<TestLight> keptClone = make(104, 0);
    // The clone is entered while it is still alive and removed on the next line, so the table is
    // left holding a reference that has gone stale.
    tables.m_lightClones.insert(4)->m_clones = {deletedClone, keptClone};
    lights.remove(deletedClone);
    const RawRef sourceWithoutEntry = Raw(make(5, System::OBJECT_FLAG_CLONED));
    const RawRef sourceBeyondTable = Raw(make(5000, System::OBJECT_FLAG_CLONED));
    const RawRef sourceWithoutId = Raw(make(0xffffffff, System::OBJECT_FLAG_CLONED));
    const RawRef sourceWithNoClones = Raw(make(6, System::OBJECT_FLAG_CLONED));
    tables.m_lightClones.insert(6);
    const ObjectRef<TestLight> removed = make(7, 0);
    const RawRef stale = Raw(removed);
    lights.remove(removed);
    // This is what a stale reference turns into when it is copied: id 0, with the pool kept.
    const RawRef forgotten = {0, &lights};

    // Input references and clones are treated differently. A dead or null input reference is
    // dropped, while a dead clone keeps its place as id 0 with its pool. Order is kept and
    // duplicates stay: in the last case clones[1] appears once from the input and once from the
    // source.
    const struct
    {
        const char* name;
        std::vector<RawRef> references;
        std::vector<RawRef> expected;
    } cases[] = {
        {"plain objects stay in order", {plain, otherPlain}, {plain, otherPlain}},
        {"a source gives way to its three clones", {plain, source, otherPlain},
         {plain, Raw(clones[0]), Raw(clones[1]), Raw(clones[2]), otherPlain}},
        {"a deleted clone comes with id 0 and its pool", {sourceWithDeletedClone}, {forgotten, Raw(keptClone)}},
        {"a stale reference is dropped", {stale, plain, forgotten}, {plain}},
        {"a null reference is dropped", {{0, nullptr}, {plain.id, nullptr}, plain}, {plain}},
        {"a source without an entry leaves nothing", {sourceWithoutEntry, plain}, {plain}},
        {"a key beyond the table leaves nothing", {sourceBeyondTable, sourceWithoutId}, {}},
        {"a source with no clones leaves nothing", {sourceWithNoClones}, {}},
        {"an empty list stays empty", {}, {}},
        {"clones are not gathered again", {Raw(clones[1]), source},
         {Raw(clones[1]), Raw(clones[0]), Raw(clones[1]), Raw(clones[2])}},
    };

    TestSystem system;
    system.m_cloningSystem = reinterpret_cast<Cloning::CloningSystem*>(&tables);
    LogCapture log;
    for (const auto& c : cases)
    {
        std::vector<ObjectRef<TestLight>> references;
        for (const RawRef& reference : c.references)
            references.emplace_back(reference.id, reference.pool);
        System::GatherClones(system, references);
        // The sizes must agree before the loop, which indexes both lists with the same counter.
        ASSERT_EQ(references.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < references.size(); ++i)
        {
            EXPECT_EQ(references[i].m_id, c.expected[i].id) << c.name << ", reference " << i;
            EXPECT_EQ(references[i].m_pool, c.expected[i].pool) << c.name << ", reference " << i;
        }
    }
    // Sources that have no entry or no clones must not set off the warning, which is reserved for
    // an unset cloning system.
    EXPECT_EQ(log.count(NO_CLONING_SYSTEM), 0u);
}
