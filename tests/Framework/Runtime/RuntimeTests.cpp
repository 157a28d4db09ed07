/*
 * Checks how a runtime object starts, loads, unloads, stores and destroys its project, with real
 * project files written to a folder. A load fills the project, claims its ids in three dispensers
 * and starts playback; the tests read the object's members directly to see that a failure leaves
 * nothing half claimed. The cases share global state: the list of runtime objects, the list of
 * systems, the path table's base directory and the recorded callback calls. Tests that depend on
 * that state therefore compare with a saved value or reset it first.
 */
#include "ProjectTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Runtime;
using TestSupport::FreeCount;
using TestSupport::LogCapture;
using TestSupport::PROPERTY_NODE_TYPE;

namespace
{
    struct RuntimeObject : TestSupport::ProjectFolder
    {
        // Assets 0 and 3, layers 0 and 1, nodes 1, 2 and 40.
        static std::string ValidProject()
        {
            // Ids and numbers are written as JSON strings. The start of 12, the end of 500 and
            // track 0 all differ from the defaults 1, 250 and -1, so a load that skipped them
            // would show.
            return R"({"Assets": {"0": {"m_filename": "a.ogg"}, "3": {"m_filename": "b.png"}},
                       "Layers": {"0": {}, "1": {}},
                       "Nodes": {"1": {"m_layerId": "0", "m_nodeTypeId": ")" +
                   PROPERTY_NODE_TYPE + R"("},
                                 "2": {"m_layerId": "0", "m_nodeTypeId": ")" +
                   PROPERTY_NODE_TYPE + R"("},
                                 "40": {"m_layerId": "1", "m_nodeTypeId": ")" +
                   PROPERTY_NODE_TYPE + R"("}},
                       "PlaybackInfo": {"m_start": "12", "m_end": "500", "m_track": "0"}})";
        }

        // Every id of the dispenser free, its chain whole.
        static void ExpectAllFree(const IdDispenser& dispenser, const char* what)
        {
            EXPECT_EQ(FreeCount(dispenser), dispenser.m_capacity) << what;
            // The count shows how many entries can be reached as free; this loop also looks at the
            // low 16 bits of each entry, where a taken id carries its mark.
            for (uint i = 0; i < dispenser.m_capacity; ++i)
                ASSERT_NE(dispenser.m_entries[i] & 0xffff, uint(IdDispenser::TAKEN)) << what << " " << i;
        }

        // Exactly the ids taken, and every other id on the free chain.
        static void ExpectTaken(const IdDispenser& dispenser, const std::vector<uint>& ids, const char* what)
        {
            // With distinct ids, the count and the loop together pin the exact set: for nodes 1, 2
            // and 40 the free count must be 32768 - 3 = 32765, so a fourth taken id would fail
            // here.
            EXPECT_EQ(FreeCount(dispenser), dispenser.m_capacity - ids.size()) << what;
            for (uint id : ids)
                EXPECT_TRUE(dispenser.isTaken(id)) << what << " " << id;
        }

        // An empty project also means the default timeline and no remap requests left over, since
        // a stale request would be acted on by the next remap.
        static void ExpectEmpty(const APIBase& api)
        {
            EXPECT_TRUE(api.m_project.m_assets.empty());
            EXPECT_TRUE(api.m_project.m_layers.empty());
            EXPECT_TRUE(api.m_project.m_nodes.empty());
            EXPECT_EQ(api.m_project.m_start, 1);
            EXPECT_EQ(api.m_project.m_end, 250);
            EXPECT_EQ(api.m_project.m_track, -1);
            EXPECT_TRUE(api.m_assetIdRemaps.empty());
            EXPECT_TRUE(api.m_layerIdRemaps.empty());
            EXPECT_TRUE(api.m_nodeIdRemaps.empty());
        }

        std::string path(const char* name) const { return (m_folder / name).string(); }
    };

    void Count(void* userData)
    {
        ++*static_cast<int*>(userData);
    }

    // Callbacks are plain functions that receive only their user data, so the order of calls is
    // gathered here. A test has to clear it before use.
    std::vector<const void*> s_calls;

    // Stores the address without reading through it, so a test can tell registrations apart by
    // pointer alone.
    void RecordCall(void* userData)
    {
        s_calls.push_back(userData);
    }
}

TEST_F(RuntimeObject, StartsEmptyAndPausedWithEveryIdFree)
{
    API api;
    EXPECT_EQ(api.m_type, &TypeRecordOf<API>());
    EXPECT_STREQ(api.m_type->m_name, "Runtime::API");
    EXPECT_EQ(api.m_frame, 0.0);
    EXPECT_EQ(api.m_musicFrame, 0.0);
    EXPECT_EQ(api.m_musicDuration, 0.0);
    EXPECT_EQ(api.m_elapsedTime, 0.0f);
    EXPECT_EQ(api.m_previousFrame, 0.0);
    EXPECT_EQ(api.m_minimizeCallbackBound, 0u);
    EXPECT_EQ(api.m_musicTrackId, -1);
    EXPECT_TRUE(api.m_activeLayers.empty());
    EXPECT_EQ(api.m_playbackState, PLAYBACK_STATE_PAUSED);
    EXPECT_EQ(api.m_presentFlags, 10u);
    ExpectEmpty(api);
    EXPECT_TRUE(api.m_loadingCallbacks.empty());
    EXPECT_TRUE(api.m_storingCallbacks.empty());

    const struct
    {
        const IdDispenser& dispenser;
        uint capacity;
        const char* name;
    } dispensers[] = {{api.m_nodeIds, 32768, "nodes"}, {api.m_assetIds, 8192, "assets"}, {api.m_layerIds, 512, "layers"}};
    for (const auto& d : dispensers)
    {
        ASSERT_EQ(d.dispenser.m_capacity, d.capacity) << d.name;
        EXPECT_EQ(d.dispenser.m_head, 0u) << d.name;
        // The low 16 bits hold the next free index and the high 16 bits a generation: 0x10001 is
        // next index 1 with generation 1. The last entry has 0xffff in its low half, which ends
        // the chain.
        EXPECT_EQ(d.dispenser.m_entries[0], 0x10001u) << d.name;
        EXPECT_EQ(d.dispenser.m_entries[d.capacity - 1], 0xffffu) << d.name;
        ExpectAllFree(d.dispenser, d.name);
    }
    // A new object goes to the head of the global list, so this holds while no later one has been
    // built.
    EXPECT_EQ(g_runtimeObjects, &api);
}

// Systems put themselves at the front of a global list as they are built, so walking it gives the
// reverse of the build order. The second table says which systems hold a pointer to the object's
// cloning or compositing system; for the rest the pointer must be null.
TEST_F(RuntimeObject, BuildsItsTenSystemsInOrderAndLinksThem)
{
    API api;
    // The list runs from the latest system built to the first.
    const System::SystemBase* expected[] = {
        &api.m_compositingSystem, &api.m_proceduralSystem, &api.m_texturingSystem, &api.m_particleSystem,
        &api.m_geometrySystem,    &api.m_lightingSystem,   &api.m_shadingSystem,   &api.m_cloningSystem,
        &api.m_volumeSystem,      &api.m_splineSystem,
    };
    const System::SystemBase* system = g_systemList;
    for (const System::SystemBase* e : expected)
    {
        ASSERT_EQ(system, e) << e->m_typeRecord->m_name;
        system = system->m_next;
    }
    EXPECT_STREQ(api.m_splineSystem.m_typeRecord->m_name, "Splines::SplineSystem");
    EXPECT_STREQ(api.m_compositingSystem.m_typeRecord->m_name, "Compositing::CompositingSystem");

    const struct
    {
        const System::SystemBase& system;
        bool cloning;
        bool compositing;
    } links[] = {
        {api.m_splineSystem, false, false},     {api.m_volumeSystem, false, false},
        {api.m_cloningSystem, true, false},     {api.m_shadingSystem, false, false},
        {api.m_lightingSystem, true, false},    {api.m_geometrySystem, false, false},
        {api.m_particleSystem, true, true},     {api.m_texturingSystem, false, false},
        {api.m_proceduralSystem, true, false},  {api.m_compositingSystem, true, false},
    };
    for (const auto& l : links)
    {
        EXPECT_EQ(l.system.m_cloningSystem, l.cloning ? &api.m_cloningSystem : nullptr) << l.system.m_typeRecord->m_name;
        EXPECT_EQ(l.system.m_compositingSystem, l.compositing ? &api.m_compositingSystem : nullptr)
            << l.system.m_typeRecord->m_name;
        // The table holds const references, hence the cast. An update on the empty scene must
        // succeed for each of the ten systems.
        EXPECT_EQ(const_cast<System::SystemBase&>(l.system).update(api.m_scene, 0.5f), ERROR_CODE_NONE);
    }
}

// Objects are destroyed from the middle, then the head, then the last one left, which covers the
// unlinking cases. After the three builds the list reads third, second, first, and then whatever
// was there before.
TEST_F(RuntimeObject, LeavesTheGlobalListWhereverItStands)
{
    // Compared with at the end instead of null, so the test does not depend on the list being
    // empty when it starts.
    APIBase* const before = g_runtimeObjects;
    auto first = std::make_unique<API>();
    auto second = std::make_unique<API>();
    auto third = std::make_unique<API>();
    EXPECT_EQ(g_runtimeObjects, third.get());
    EXPECT_EQ(third->m_nextRuntime, second.get());
    second.reset();
    EXPECT_EQ(third->m_nextRuntime, first.get());
    third.reset();
    EXPECT_EQ(g_runtimeObjects, first.get());
    first.reset();
    EXPECT_EQ(g_runtimeObjects, before);
}

// Each bad project mixes ids that can be claimed with one that cannot: 40000 is past the 32768
// nodes, 600 past the 512 layers, and 8192 is the first asset id out of range. 65541 is 0x10005,
// whose low 16 bits are 5, so it collides with node 5.
TEST_F(RuntimeObject, IdsOutsideTheDispensersFailTheLoadAndLeaveNothingTaken)
{
    const struct
    {
        const char* name;
        std::string text;
    } cases[] = {
        {"node id 40000",
         R"({"Layers": {"0": {}}, "Nodes": {"3": {"m_layerId": "0", "m_nodeTypeId": ")" + PROPERTY_NODE_TYPE +
             R"("}, "40000": {"m_layerId": "0", "m_nodeTypeId": ")" + PROPERTY_NODE_TYPE + R"("}}})"},
        {"layer id 600", R"({"Assets": {"1": {}}, "Layers": {"0": {}, "600": {}}})"},
        {"asset id 8192", R"({"Assets": {"8192": {}}, "Layers": {"7": {}}})"},
        // The second id names the index of the first again: claimed once, it must be given back once.
        {"node ids sharing their low 16 bits",
         R"({"Layers": {"0": {}}, "Nodes": {"5": {"m_layerId": "0", "m_nodeTypeId": ")" + PROPERTY_NODE_TYPE +
             R"("}, "65541": {"m_layerId": "0", "m_nodeTypeId": ")" + PROPERTY_NODE_TYPE + R"("}}})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        API api;
        // Any value other than the 12 of the valid project will do; it shows whether a load wrote
        // the timeline.
        api.m_frame = 42.0;
        write("broken.sarnu", c.text);
        LogCapture log;
        EXPECT_EQ(api.loadFromFile(path("broken.sarnu").c_str()), ERROR_CODE_INVALID_DATA);
        EXPECT_EQ(log.count("Unable to remap resource ids; project file seems corrupted (0x4: Invalid data)"), 1u);
        // Undoing the load must release only the ids it had managed to claim; releasing one that
        // is not taken would log this line.
        EXPECT_EQ(log.count("is not taken and cannot be released"), 0u);
        ExpectEmpty(api);
        ExpectAllFree(api.m_nodeIds, "nodes");
        ExpectAllFree(api.m_assetIds, "assets");
        ExpectAllFree(api.m_layerIds, "layers");
        EXPECT_EQ(api.m_frame, 42.0) << "a failed load keeps the timeline";
        EXPECT_EQ(api.m_playbackState, PLAYBACK_STATE_PAUSED);

        // The same object then loads a good project, which would fail if the broken one had left
        // an id taken or a remap request behind. The frame moves to the project's start of 12.
        write("valid.sarnu", ValidProject());
        ASSERT_EQ(api.loadFromFile(path("valid.sarnu").c_str()), ERROR_CODE_NONE);
        ExpectTaken(api.m_nodeIds, {1, 2, 40}, "nodes");
        ExpectTaken(api.m_assetIds, {0, 3}, "assets");
        ExpectTaken(api.m_layerIds, {0, 1}, "layers");
        EXPECT_EQ(api.m_frame, 12.0);
        EXPECT_EQ(api.m_playbackState, PLAYBACK_STATE_PLAYING);
    }
}

TEST_F(RuntimeObject, UnloadingTwiceGivesEveryIdBackOnce)
{
    API api;
    write("valid.sarnu", ValidProject());
    ASSERT_EQ(api.loadFromFile(path("valid.sarnu").c_str()), ERROR_CODE_NONE);
    // Set by hand so that the unload has something to reset.
    api.m_musicTrackId = 0;
    api.m_activeLayers[0] = 0;
    LogCapture log;
    for (int i = 0; i < 2; ++i)
    {
        api.unload();
        ExpectEmpty(api);
        ExpectAllFree(api.m_nodeIds, "nodes");
        ExpectAllFree(api.m_assetIds, "assets");
        ExpectAllFree(api.m_layerIds, "layers");
        EXPECT_EQ(api.m_musicTrackId, -1);
        EXPECT_TRUE(api.m_activeLayers.empty());
    }
    // The second unload finds no ids to release. Releasing them again would have logged a
    // complaint.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(api.m_frame, 12.0) << "unload leaves the timeline";
    EXPECT_EQ(api.m_playbackState, PLAYBACK_STATE_PLAYING);

    // Nodes filed under a layer that has no record go as well.
    api.m_project.emplaceNode(api.m_project.emplaceNodeMap(9), 4).first->m_id = 4;
    api.m_project.emplaceNodeMap(11);
    // Putting a node into the project does not claim its id, so the test takes 4 itself; the
    // unload then has an id to give back although layer 9 has no record. Layer 11 adds the case of
    // a node map with nothing in it.
    ASSERT_TRUE(api.m_nodeIds.take(4));
    api.unload();
    ExpectEmpty(api);
    ExpectAllFree(api.m_nodeIds, "nodes");
}

TEST_F(RuntimeObject, RemapGivesBackBeforeItClaimsInAscendingOrder)
{
    TestSupport::TestApi api;
    ASSERT_TRUE(api.m_nodeIds.take(4));
    api.m_nodeIdRemaps[4] = Runtime::Internal::REMAP_RELEASE;
    api.m_nodeIdRemaps[0x20007] = Runtime::Internal::REMAP_CLAIM;
    api.m_nodeIdRemaps[2] = Runtime::Internal::REMAP_CLAIM;
    api.m_layerIdRemaps[3] = Runtime::Internal::REMAP_CLAIM;
    // One call handles the three maps. Id 0x20007 is index 7 with generation 2, so its entry
    // becomes 0x3fffe: generation 3 over the taken mark 0xfffe. Id 2 has generation 0 and gives
    // 0x1fffe.
    EXPECT_TRUE(api.remapResourceIds());
    EXPECT_EQ(api.m_nodeIds.m_entries[2], 0x1fffeu);
    EXPECT_EQ(api.m_nodeIds.m_entries[7], 0x3fffeu) << "generation of the id plus one";
    EXPECT_EQ(api.m_layerIds.m_entries[3], 0x1fffeu);
    // 4 went back first, so it heads the chain.
    EXPECT_EQ(api.m_nodeIds.m_head, 4u);
    // Node 4 is free again while 2 and 7 are taken. Both were unlinked from inside the chain,
    // which is why the head stays at 4.
    EXPECT_EQ(FreeCount(api.m_nodeIds), 32768u - 2);
    EXPECT_TRUE(api.m_nodeIdRemaps.empty());
    EXPECT_TRUE(api.m_layerIdRemaps.empty());

    // A failed claim does not stop the others; the maps are emptied all the same.
    api.m_assetIdRemaps[9000] = Runtime::Internal::REMAP_CLAIM;
    api.m_assetIdRemaps[8] = Runtime::Internal::REMAP_CLAIM;
    // Index 2 is still taken from the first remap, so this claim fails, as does asset 9000, which
    // is past the capacity of 8192. Asset 8 and node 5 must be claimed regardless.
    api.m_nodeIdRemaps[2] = Runtime::Internal::REMAP_CLAIM;
    api.m_nodeIdRemaps[5] = Runtime::Internal::REMAP_CLAIM;
    EXPECT_FALSE(api.remapResourceIds());
    EXPECT_TRUE(api.m_assetIds.isTaken(8));
    EXPECT_TRUE(api.m_nodeIds.isTaken(5));
    EXPECT_TRUE(api.m_assetIdRemaps.empty());
    EXPECT_TRUE(api.m_nodeIdRemaps.empty());
}

// The path is split at the last separator of either kind: the front part becomes the base
// directory and the rest is the file name. The derived class turns backslashes into slashes
// beforehand, while the base class keeps the folder as given, so a folder with a backslash inside
// is not found where that is an ordinary character, as on Linux.
TEST_F(RuntimeObject, BothSeparatorsOpenTheSameFileAndTheLaterOneSplits)
{
    write("Shows/Sub/show.sarnu", ValidProject());
    const std::string base = m_folder.string();
    const struct
    {
        const char* name;
        std::string path;
        bool apiConversion;
        ErrorCode code;
        std::string folder;
    } cases[] = {
        {"slashes", base + "/Shows/Sub/show.sarnu", true, ERROR_CODE_NONE, base + "/Shows/Sub"},
        {"backslashes", base + "\\Shows\\Sub\\show.sarnu", true, ERROR_CODE_NONE, base + "/Shows/Sub"},
        {"a later backslash splits", base + "/Shows/Sub\\show.sarnu", false, ERROR_CODE_NONE, base + "/Shows/Sub"},
        {"the folder keeps its inner separators", base + "\\Shows/Sub\\show.sarnu", false, ERROR_CODE_FILE_NOT_FOUND,
         base + "\\Shows/Sub"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A load moves the base directory, so it is put back before each case.
        setBase(base);
        API api;
        const ErrorCode code = c.apiConversion ? api.loadFromFile(c.path.c_str())
                                               : static_cast<APIBase&>(api).loadFromFile(c.path.c_str());
        EXPECT_EQ(code, c.code);
        // Holds for the failing case too: the folder is written to the path table before the file
        // is opened.
        EXPECT_EQ(std::string(OS::GetPaths().baseDirectory), c.folder);
        EXPECT_EQ(api.m_project.m_layers.size(), c.code == ERROR_CODE_NONE ? 2u : 0u);
    }
}

TEST_F(RuntimeObject, ANameWithoutFolderLeavesThePathTableAlone)
{
    write("plain.sarnu", ValidProject());
    API api;
    EXPECT_EQ(api.loadFromFile("plain.sarnu"), ERROR_CODE_NONE);
    EXPECT_EQ(std::string(OS::GetPaths().baseDirectory), m_folder.string());
    // Nodes are grouped by layer id; layer 0 has nodes 1 and 2, while 40 sits in layer 1.
    EXPECT_EQ(api.m_project.m_nodes.at(0).size(), 2u);

    LogCapture log;
    EXPECT_EQ(api.loadFromFile("missing.sarnu"), ERROR_CODE_FILE_NOT_FOUND);
    // The failure is logged at two levels, first where the archive is opened and then by the outer
    // load. The expected text quotes the failing expression, so rewording that code changes this
    // line.
    EXPECT_EQ(log.count("`archive.createFromJSONFile(file + (bufferSize ? 1 : 0))' failed (0xb: File not found)"), 1u);
    EXPECT_EQ(log.count("`APIBase::loadFromFile(buffer)' failed (0xb: File not found)"), 1u);
    // The project loaded before is gone even though the new file could not be opened.
    ExpectEmpty(api);
}

TEST_F(RuntimeObject, AFolderTooLongForThePathTableIsRefused)
{
    write("plain.sarnu", ValidProject());
    API api;
    ASSERT_EQ(api.loadFromFile("plain.sarnu"), ERROR_CODE_NONE);
    // The folder is exactly 4096 characters, the capacity of the table, which leaves no room for
    // the terminating zero; 4095 is the longest that fits.
    const std::string path = std::string(OS::PATH_CAPACITY, 'd') + "/plain.sarnu";
    LogCapture log;
    EXPECT_EQ(api.loadFromFile(path.c_str()), ERROR_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(log.count("The folder of the project file is 4096 characters long; at most 4095 fit"), 1u);
    EXPECT_EQ(std::string(OS::GetPaths().baseDirectory), m_folder.string()) << "no cut folder is written";
    // The refusal still drops the project loaded earlier.
    ExpectEmpty(api);

    // One character less fits.
    const std::string fitting = std::string(OS::PATH_CAPACITY - 1, 'd') + "/plain.sarnu";
    // This length passes the check, so the load gets as far as opening the file and fails because
    // no such folder exists. The path table has been changed by then.
    EXPECT_EQ(api.loadFromFile(fitting.c_str()), ERROR_CODE_FILE_NOT_FOUND);
    EXPECT_EQ(std::string(OS::GetPaths().baseDirectory), std::string(OS::PATH_CAPACITY - 1, 'd'));
}

// A registration is keyed by function and user data, and registering the same pair again raises a
// count instead of adding an entry. Each entry runs once per successful load, whatever its count.
TEST_F(RuntimeObject, LoadingCallbacksRunOnceEachInKeyOrderAfterALoad)
{
    write("valid.sarnu", ValidProject());
    int data[2] = {};
    s_calls.clear();
    {
        API api;
        ASSERT_TRUE(api.registerLoadingCallback(RecordCall, &data[1]));
        ASSERT_TRUE(api.registerLoadingCallback(RecordCall, &data[0]));
        ASSERT_TRUE(api.registerLoadingCallback(RecordCall, &data[1]));
        EXPECT_EQ(api.m_loadingCallbacks.size(), 2u);
        EXPECT_EQ(api.loadFromFile(path("missing.sarnu").c_str()), ERROR_CODE_FILE_NOT_FOUND);
        EXPECT_TRUE(s_calls.empty()) << "a failed load runs none";
        ASSERT_EQ(api.loadFromFile(path("valid.sarnu").c_str()), ERROR_CODE_NONE);
        // The second element was registered first and twice, yet it comes last and once, because
        // the order follows the key and the first element has the lower address.
        EXPECT_EQ(s_calls, (std::vector<const void*>{&data[0], &data[1]}));
        EXPECT_TRUE(api.unregisterLoadingCallback(RecordCall, &data[0]));
        EXPECT_TRUE(api.unregisterLoadingCallback(RecordCall, &data[1]));
        // Two registrations need two removals; the third attempt finds no entry and returns false.
        EXPECT_TRUE(api.unregisterLoadingCallback(RecordCall, &data[1]));
        EXPECT_FALSE(api.unregisterLoadingCallback(RecordCall, &data[1]));
    }
}

// The destructor logs one line per kind of callback, giving the number of entries still
// registered, not the number of registrations. The first case leaves a single entry with a count
// of 2 - 1 = 1.
TEST_F(RuntimeObject, CallbacksLeftRegisteredAreReportedAtDestruction)
{
    int a = 0;
    int b = 0;
    const struct
    {
        const char* name;
        int storingRegistrations;
        int storingUnregistrations;
        int loadingRegistrations;
        std::vector<std::string> lines;
    } cases[] = {
        {"registered twice, unregistered once", 2, 1, 0, {"1 storing callback was not unregistered properly"}},
        {"every registration undone", 2, 2, 0, {}},
        {"two loading callbacks", 0, 0, 2, {"2 loading callbacks were not unregistered properly"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        {
            // The inner scope destroys the object while the log capture is still alive, so the
            // lines can be checked below.
            auto api = std::make_unique<API>();
            for (int i = 0; i < c.storingRegistrations; ++i)
                EXPECT_TRUE(api->registerStoringCallback(Count, &a));
            for (int i = 0; i < c.storingUnregistrations; ++i)
                EXPECT_TRUE(api->unregisterStoringCallback(Count, &a));
            EXPECT_EQ(api->m_storingCallbacks.size(), c.storingRegistrations > c.storingUnregistrations ? 1u : 0u);
            if (!api->m_storingCallbacks.empty())
            {
                EXPECT_EQ(api->m_storingCallbacks.begin()->second,
                          uint(c.storingRegistrations - c.storingUnregistrations));
            }
            // The first pass registers b and the second a, which makes two separate entries. The
            // same pointer twice would give one entry with a count of 2, and the message would say
            // 1.
            for (int i = 0; i < c.loadingRegistrations; ++i)
                EXPECT_TRUE(api->registerLoadingCallback(Count, i ? &a : &b));
            EXPECT_FALSE(api->unregisterStoringCallback(Count, &b));
        }
        EXPECT_EQ(log.lines.size(), c.lines.size());
        for (const std::string& line : c.lines)
            EXPECT_EQ(log.count(line), 1u) << line;
    }
    EXPECT_EQ(a + b, 0) << "storing callbacks are never run";
}

// The callback is static and gets the object through its user data. Only the track id is expected
// to change, back to -1 for no track.
TEST_F(RuntimeObject, MinimisingForgetsThePlayingTrack)
{
    API api;
    api.m_musicTrackId = 3;
    EXPECT_EQ(APIBase::MinimizeCallback(&api), ERROR_CODE_NONE);
    EXPECT_EQ(api.m_musicTrackId, -1);
}

TEST_F(RuntimeObject, StoresWhatItLoaded)
{
    write("valid.sarnu", ValidProject());
    API api;
    ASSERT_EQ(api.loadFromFile(path("valid.sarnu").c_str()), ERROR_CODE_NONE);
    const std::string text = store(api);
    API again;
    ASSERT_EQ(load(again, text), ERROR_CODE_NONE);
    // Two stored texts are compared, not the text with the hand-written project, so key order and
    // layout in the source do not matter. The first object is still alive and holds the same ids,
    // which works because each object has its own dispensers.
    EXPECT_EQ(store(again), text);
    ExpectTaken(again.m_nodeIds, {1, 2, 40}, "nodes");
}
