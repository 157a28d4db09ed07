/*
 * Checks how root and logic nodes pass their settings on to the running system, and how both
 * survive storing and loading. The root node tests call applySettings and then read the present
 * flags, the process-wide light and photon limits and the compositing system's component list. A
 * TAA component given up by a root node is only flagged at first, and the next drawDeferred takes
 * it out of the list. The logic node tests call update and read the resulting script text and
 * parameter table. The final test builds a project, stores it, loads it into a second API object
 * and compares the two.
 */
#include "CodeNodeTestSupport.h"

#include "Compositing/CompositingSystem.h"
#include "Compositing/TAA.h"
#include "Lighting/LightingSystem.h"
#include "Rendering/GeometryBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Runtime;
using Rendering::GeometryBuffer;
using Runtime::Internal::Bindings;

namespace
{
    // The renderer's and the lighting system's switches are process-wide: each test starts from
    // their initial values and puts back what it found.
    class RootSettings : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The braces fill Saved by position, so this list and the field order of Saved must
            // change together. Swapping two fields of the same type would still compile, and
            // TearDown would then write the wrong values back.
            m_saved = {GeometryBuffer::s_hasZBins, GeometryBuffer::s_hasDepthBounds, GeometryBuffer::s_allocFlags,
                       GeometryBuffer::s_maxLightCountPerTile, g_maxPhotonCountPerPixel};
            GeometryBuffer::s_hasZBins = 1;
            GeometryBuffer::s_hasDepthBounds = 1;
            GeometryBuffer::s_allocFlags = 0;
            GeometryBuffer::s_maxLightCountPerTile = 256;
            g_maxPhotonCountPerPixel = 256;
            // The flags belong to m_api, which is created anew with the fixture object for each
            // test, so TearDown has nothing to restore here.
            m_api.m_presentFlags = APIBase::DEFAULT_PRESENT_FLAGS;
        }

        void TearDown() override
        {
            GeometryBuffer::s_hasZBins = m_saved.zBins;
            GeometryBuffer::s_hasDepthBounds = m_saved.depthBounds;
            GeometryBuffer::s_allocFlags = m_saved.allocFlags;
            GeometryBuffer::s_maxLightCountPerTile = m_saved.lightCount;
            g_maxPhotonCountPerPixel = m_saved.photonCount;
        }

        // Returns a reference, so a test that asks again after applySettings or drawDeferred sees
        // the current list and not a copy.
        ComponentList& sceneComponents() { return m_api.m_compositingSystem.m_sceneComponents; }

        struct Saved
        {
            uint8 zBins;
            uint8 depthBounds;
            uint8 allocFlags;
            uint lightCount;
            uint photonCount;
        } m_saved{};
        // As a fixture member it outlives the root nodes declared in a test body. Their
        // destructors can therefore still reach the components they registered here.
        TestSupport::TestApi m_api;
    };
}

TEST_F(RootSettings, ANewRootHasItsDefaultsAndApplication)
{
    RootNode root;
    EXPECT_EQ(root.m_kind, NODE_KIND_ROOT);
    EXPECT_EQ(root.m_system, NODE_SYSTEM_NONE);
    EXPECT_STREQ(root.m_displayName, "Root");
    // These three start away from the node's defaults, so the checks below can only pass if
    // applySettings writes them. The light count stays at 256, equal to the node's default, to
    // show that an equal count raises no allocation flag.
    GeometryBuffer::s_hasZBins = 0;
    GeometryBuffer::s_hasDepthBounds = 0;
    g_maxPhotonCountPerPixel = 7;

    root.applySettings(m_api);
    EXPECT_EQ(m_api.m_presentFlags, 10u) << "bit 0 cleared without FXAA, bit 1 set for dithering";
    EXPECT_EQ(GeometryBuffer::s_hasZBins, 1);
    EXPECT_EQ(GeometryBuffer::s_hasDepthBounds, 1);
    EXPECT_EQ(GeometryBuffer::s_maxLightCountPerTile, 256u);
    EXPECT_EQ(GeometryBuffer::s_allocFlags, 0) << "the light count did not change";
    EXPECT_EQ(g_maxPhotonCountPerPixel, 256u);

    ASSERT_EQ(sceneComponents().m_count, 1u);
    // TAA is on by default: the component is created by the first applySettings call that finds it
    // enabled, and not by the node's constructor.
    ASSERT_NE(root.m_taa, nullptr);
    EXPECT_EQ(sceneComponents().m_entries[0].m_component, root.m_taa);
    EXPECT_EQ(root.m_taa->m_typeRecord, &TypeRecordOf<Compositing::TAA>());
    EXPECT_EQ(root.m_taa->m_priority, 0.0f);
    EXPECT_EQ(root.m_taa->m_system, &m_api.m_compositingSystem);
    EXPECT_EQ(root.m_taa->m_releaseFlag, 0);
    EXPECT_EQ(root.m_taa->m_sharpenAmount, 0.4f);
    EXPECT_EQ(root.m_compositingSystem, &m_api.m_compositingSystem);

    root.applySettings(m_api);
    EXPECT_EQ(sceneComponents().m_count, 1u) << "the component is kept from frame to frame";
}

// Bit 0 follows FXAA and bit 1 follows dithering, while the higher bits must pass through
// untouched because other code may own them.
TEST_F(RootSettings, ThePresentFlagsTakeBitsZeroAndOneOnly)
{
    struct Case
    {
        bool fxaa;
        bool dither;
        uint before;
        uint after;
    };
    // Worked case: 10 is binary 1010. With FXAA on and dithering off, bit 1 is cleared to give
    // 1000 and bit 0 is set to give 1001, which is 9. Starting from 31 with both off, only the low
    // two bits go, leaving 28.
    const Case cases[] = {
        {false, true, 10, 10}, {true, false, 10, 9}, {true, true, 0, 3}, {false, false, 31, 28}, {true, false, 6, 5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "fxaa " << c.fxaa << ", dither " << c.dither << ", from " << c.before);
        RootNode root;
        // Keeps the loop from adding a component to the shared API object for each case.
        root.m_useTAA = false;
        root.m_useFXAA = c.fxaa;
        root.m_useColorDither = c.dither;
        m_api.m_presentFlags = c.before;
        root.applySettings(m_api);
        EXPECT_EQ(m_api.m_presentFlags, c.after);
    }
}

TEST_F(RootSettings, TurningTAAOffMarksTheComponentForTheNextDeferredPass)
{
    RootNode root;
    root.applySettings(m_api);
    Compositing::TAA* taa = root.m_taa;
    ASSERT_NE(taa, nullptr);

    root.m_useTAA = false;
    root.applySettings(m_api);
    EXPECT_EQ(root.m_taa, nullptr);
    ASSERT_EQ(sceneComponents().m_count, 1u) << "the root node only forgets it";
    // The pointer is still good here because the list entry keeps the component until the deferred
    // pass. It must not be read after that pass.
    EXPECT_EQ(taa->m_releaseFlag, 1);

    ASSERT_EQ(m_api.m_compositingSystem.drawDeferred(m_api.m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(sceneComponents().m_count, 0u);

    // Switching back on makes a fresh component, since the earlier one has already left the list.
    root.m_useTAA = true;
    root.applySettings(m_api);
    ASSERT_NE(root.m_taa, nullptr);
    EXPECT_EQ(sceneComponents().m_count, 1u);
}

// Releasing the middle of three components shows that removal closes the gap without reordering
// the rest. The entries at 0, 1 and 2 become first and third at 0 and 1.
TEST_F(RootSettings, TheDeferredPassKeepsTheComponentsInUseInTheirOrder)
{
    RootNode first;
    RootNode second;
    RootNode third;
    for (RootNode* root : {&first, &second, &third})
        root->applySettings(m_api);
    second.releaseTAA();
    EXPECT_EQ(second.m_taa, nullptr);
    EXPECT_EQ(second.m_compositingSystem, nullptr);
    ASSERT_EQ(m_api.m_compositingSystem.drawDeferred(m_api.m_scene), ERROR_CODE_NONE);
    ASSERT_EQ(sceneComponents().m_count, 2u);
    EXPECT_EQ(sceneComponents().m_entries[0].m_component, first.m_taa);
    EXPECT_EQ(sceneComponents().m_entries[1].m_component, third.m_taa);
    // The third component was created when two were already in the list, so its key is 2. Removing
    // the second leaves that key alone, which means that keys can have gaps and don't equal list
    // positions.
    EXPECT_EQ(third.m_taa->m_priority, 2.0f) << "the order key is its place at creation";
}

TEST_F(RootSettings, ANewLightCountAsksForNewTileBuffersOnce)
{
    RootNode root;
    root.m_maxLightCountPerTile = 128;
    root.applySettings(m_api);
    EXPECT_EQ(GeometryBuffer::s_allocFlags, GeometryBuffer::ALLOC_FLAG_TILES);
    EXPECT_EQ(GeometryBuffer::s_maxLightCountPerTile, 128u);

    // The flag is cleared by hand, standing in for the code that would consume it, so that a
    // second request would be visible.
    GeometryBuffer::s_allocFlags = 0;
    root.applySettings(m_api);
    EXPECT_EQ(GeometryBuffer::s_allocFlags, 0) << "128 again is no change";
}

TEST_F(RootSettings, CountsFromTheFileAreKeptWithinTheirLimits)
{
    struct Case
    {
        uint lights;
        uint photons;
        uint appliedLights;
        uint appliedPhotons;
    };
    // Lights are held to 0 through 512 and photons to 1 through 1024. The rows cover the largest
    // uint, zero, one past each upper limit, and values exactly on a limit: 513 lights become 512,
    // and 0 photons become 1.
    const Case cases[] = {
        {4294967295u, 4294967295u, 512, 1024},
        {0, 0, 0, 1},
        {513, 1025, 512, 1024},
        {512, 1, 512, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.lights << " lights, " << c.photons << " photons");
        RootNode root;
        root.m_maxLightCountPerTile = c.lights;
        root.m_maxPhotonCountPerPixel = c.photons;
        root.applySettings(m_api);
        EXPECT_EQ(GeometryBuffer::s_maxLightCountPerTile, c.appliedLights);
        EXPECT_EQ(g_maxPhotonCountPerPixel, c.appliedPhotons);
        EXPECT_EQ(root.m_maxLightCountPerTile, c.lights) << "the authored value is what the project keeps";
    }
}

// A root node remembers which compositing system holds its component. When applied to a different
// API object it must flag the old component there and register a new one, or the first system
// would go on using it.
TEST_F(RootSettings, AnotherRuntimeObjectGetsItsOwnComponent)
{
    RootNode root;
    root.applySettings(m_api);
    Compositing::TAA* first = root.m_taa;
    TestSupport::TestApi other;
    root.applySettings(other);
    EXPECT_EQ(first->m_releaseFlag, 1);
    ASSERT_NE(root.m_taa, nullptr);
    EXPECT_NE(root.m_taa, first);
    EXPECT_EQ(root.m_taa->m_system, &other.m_compositingSystem);
    EXPECT_EQ(other.m_compositingSystem.m_sceneComponents.m_count, 1u);
    // The other API object is declared after root and so is destroyed first. Releasing now clears
    // the node's pointers, which keeps its destructor from touching a compositing system that is
    // already gone.
    root.releaseTAA();
}

TEST_F(RootSettings, TheFactoryMakesBothNodeTypesAndADestroyedRootGivesUpItsComponent)
{
    Runtime::FillNodeFactory();
    // Entries are keyed by the type hash, and at() throws if FillNodeFactory has not registered
    // the type.
    const NodeFactoryEntry& rootEntry = g_nodeFactory.at(TypeRecordOf<RootNode>().m_hash);
    const NodeFactoryEntry& logicEntry = g_nodeFactory.at(TypeRecordOf<LogicNode>().m_hash);

    NodeBase* node = rootEntry.m_create();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->m_type, &TypeRecordOf<RootNode>());
    auto* root = static_cast<RootNode*>(node);
    root->applySettings(m_api);
    Compositing::TAA* taa = root->m_taa;
    rootEntry.m_destroy(node);
    // Destroying the node flags the component but doesn't free it, so it can still be read until
    // the next deferred pass.
    EXPECT_EQ(taa->m_releaseFlag, 1);

    NodeBase* logic = logicEntry.m_create();
    ASSERT_NE(logic, nullptr);
    EXPECT_EQ(logic->m_kind, NODE_KIND_LOGIC);
    EXPECT_EQ(logic->m_system, NODE_SYSTEM_NONE);
    EXPECT_STREQ(logic->m_displayName, "Logic");
    logicEntry.m_destroy(logic);
}

TEST(CoreNodeProperties, RegisteredInOrderWithTheirGroupsAndLimits)
{
    struct Expected
    {
        const char* name;
        const TypeRecord* type;
        const char* group;
        uint min;
        uint max;
    };
    // Row order matters: each index is compared with the property's m_order.
    const Expected root[] = {
        {"m_useTAA", &TypeRecordOf<bool>(), nullptr, 0, 0},
        {"m_useFXAA", &TypeRecordOf<bool>(), nullptr, 0, 0},
        {"m_useColorDither", &TypeRecordOf<bool>(), nullptr, 0, 0},
        {"m_hasZBins", &TypeRecordOf<bool>(), "Light culling", 0, 0},
        {"m_hasDepthBounds", &TypeRecordOf<bool>(), "Light culling", 0, 0},
        {"m_maxLightCountPerTile", &TypeRecordOf<uint>(), "Light culling", 0, 512},
        {"m_maxPhotonCountPerPixel", &TypeRecordOf<uint>(), "Photon mapping", 1, 1024},
    };
    RootNode node;
    ASSERT_EQ(node.m_nodeProperties.size(), std::size(root));
    for (uint i = 0; i < std::size(root); ++i)
    {
        SCOPED_TRACE(root[i].name);
        const NodeProperty* property = node.findProperty(root[i].name);
        ASSERT_NE(property, nullptr);
        EXPECT_EQ(property->m_order, i);
        EXPECT_EQ(property->m_type, root[i].type);
        // EXPECT_STREQ treats null and an empty string as different, so both sides are mapped to
        // an empty string when there is no group.
        EXPECT_STREQ(property->m_group ? property->m_group : "", root[i].group ? root[i].group : "");
        EXPECT_EQ(property->m_uintMin, root[i].min);
        EXPECT_EQ(property->m_uintMax, root[i].max);
        ASSERT_NE(property->m_help, nullptr);
    }
    ASSERT_NE(node.m_description, nullptr);
    // A result of 0 from rfind with position 0 means that the text begins with this phrase, so the
    // rest of the description can change freely.
    EXPECT_EQ(std::string(node.m_description).rfind("The root node represents", 0), 0u);

    LogicNode logic;
    const char* logicOrder[] = {"m_script", "m_source", "m_readSource", "m_bindings"};
    ASSERT_EQ(logic.m_nodeProperties.size(), std::size(logicOrder));
    for (uint i = 0; i < std::size(logicOrder); ++i)
        EXPECT_EQ(logic.findProperty(logicOrder[i])->m_order, i) << logicOrder[i];
    EXPECT_STREQ(logic.findProperty("m_script")->m_help, "The script asset to be used.");
    EXPECT_EQ(logic.m_assetRefs.count(HashString("m_script")), 1u);
    EXPECT_EQ(logic.m_script.m_id, -1);
    EXPECT_EQ(logic.findProperty("m_readSource")->m_flags, uint(PROPERTY_FLAG_HIDDEN));
    EXPECT_STREQ(logic.findProperty("m_bindings")->m_help, "The bindings to be used with the code.");
}

namespace
{
    class LogicNodeUpdate : public TestSupport::CodeNodeFixture
    {
    };
}

// Goes through the sources in order of precedence: an assigned asset wins over the inline source
// even when its file can't be found. The text is then empty and doesn't fall back to the inline
// code.
TEST_F(LogicNodeUpdate, TheScriptTextIsTheTextInForce)
{
    m_node.m_common->m_source = "value = 1;\n";
    m_node.update(m_api);
    EXPECT_EQ(m_node.m_scriptText, "value = 1;\n") << "inline source without asset";

    Asset& asset = *m_api.m_project.emplaceAsset(2).first;
    asset.m_id = 2;
    asset.m_filename = "missing.js";
    m_node.m_script.m_id = 2;
    asset.refresh(m_api);
    m_node.update(m_api);
    EXPECT_EQ(m_node.m_scriptText, "") << "an asset whose file is missing";

    write("present.js", "value = 2;\r\n");
    asset.m_filename = "present.js";
    // The asset is refreshed after its file name changes and before the node is updated, so that
    // update works from the new file's content.
    asset.refresh(m_api);
    m_node.update(m_api);
    // The file was written with a carriage return and line feed, and the script text holds a plain
    // line feed.
    EXPECT_EQ(m_node.m_scriptText, "value = 2;\n");
    EXPECT_NE(m_node.m_common->m_scriptObject.m_identifier, 0u);
}

TEST_F(LogicNodeUpdate, TheBindingsBecomeTheParameterTable)
{
    // Setting the dispenser before each insert gives the bindings ids 4 and 9. The gap shows that
    // table slots are packed in id order and are not indexed by id.
    bindings().m_bindingIdDispenser = 4;
    Bindings::Binding& number = *bindings().insertBinding();
    bindings().m_bindingIdDispenser = 9;
    Bindings::Binding& vector = *bindings().insertBinding();
    std::strcpy(number.m_name, "speed");
    number.m_value[0] = 3.0f;
    bindings().setType(vector, Bindings::BINDING_TYPE_VECTOR);
    std::strcpy(vector.m_name, "colour");
    vector.m_value[2] = 0.5f;

    m_node.update(m_api);
    // Held by reference, so the checks after the second update read the rebuilt table.
    const Procedurals::Internal::Bindings& table = m_node.m_scriptParameters;
    ASSERT_EQ(table.m_count, 2u);
    EXPECT_STREQ(table.m_entries[0].m_name, "speed");
    EXPECT_EQ(table.m_entries[0].m_kind, 0u);
    EXPECT_EQ(table.m_entries[0].m_value[0], 3.0f);
    EXPECT_STREQ(table.m_entries[1].m_name, "colour");
    EXPECT_EQ(table.m_entries[1].m_kind, 1u);
    EXPECT_EQ(table.m_entries[1].m_value[2], 0.5f);

    // Removing id 4 moves the binding with id 9 from slot 1 to slot 0.
    ASSERT_TRUE(bindings().removeBinding(4));
    m_node.update(m_api);
    ASSERT_EQ(table.m_count, 1u) << "the table follows the bindings every update";
    EXPECT_STREQ(table.m_entries[0].m_name, "colour");
}

namespace
{
    class CoreNodeProject : public TestSupport::ProjectFolder
    {
    protected:
        // A layer with a root node and a logic node whose Number and Vector bindings are
        // keyframed, and its script asset.
        static void build(TestSupport::TestApi& api)
        {
            api.addLayer(0);
            Asset& asset = *api.m_project.emplaceAsset(0).first;
            asset.m_id = 0;
            asset.m_filename = "logic.js";
            Node& rootRecord = api.addNode(0, 0);
            ASSERT_TRUE(rootRecord.createObject(TypeRecordOf<RootNode>().m_hash));
            auto& root = *static_cast<RootNode*>(rootRecord.m_object);
            root.m_useFXAA = true;
            root.m_maxLightCountPerTile = 64;

            Node& logicRecord = api.addNode(0, 1);
            ASSERT_TRUE(logicRecord.createObject(TypeRecordOf<LogicNode>().m_hash));
            auto& logic = *static_cast<LogicNode*>(logicRecord.m_object);
            logic.m_script.m_id = 0;
            // The quotes and the line feed make the stored form depend on correct escaping.
            logic.m_common->m_source = "var unused = \"quoted\";\n";
            Bindings& bindings = logic.m_common->m_bindings;
            Bindings::Binding& number = *bindings.insertBinding();
            Bindings::Binding& vector = *bindings.insertBinding();
            std::strcpy(number.m_name, "speed");
            number.m_value[0] = 0.75f;
            bindings.setType(vector, Bindings::BINDING_TYPE_VECTOR);
            std::strcpy(vector.m_name, "colour");
            vector.m_value[1] = 0.25f;
            for (uint id : {0u, 1u})
            {
                // Each binding has its own node property, found by a name made from the binding's
                // id.
                NodeProperty& property = *logic.findProperty(Bindings::PropertyName(id).m_text);
                property.m_flags = PROPERTY_FLAG_KEYFRAMED;
                for (int frame : {0, 24})
                {
                    uint index = 0;
                    ASSERT_TRUE(property.insertKeyframe(id, frame, &index));
                    // Binding 0 gets the values 0 and 3 at frames 0 and 24, and binding 1 gets 1
                    // and 4. The differing values would expose keyframes swapped between the two.
                    property.getKeyframe(id, index).m_value = float(frame) / 8.0f + float(id);
                }
            }
        }

        static const LogicNode& logicOf(TestSupport::TestApi& api)
        {
            return *static_cast<const LogicNode*>(api.findNode(1)->m_object);
        }
    };
}

TEST_F(CoreNodeProject, RootAndLogicNodesWithKeyframedBindingsStoreAndReloadUnchanged)
{
    TestSupport::TestApi original;
    build(original);
    ASSERT_FALSE(HasFatalFailure());
    const std::string stored = store(original);

    TestSupport::TestApi reloaded;
    ASSERT_EQ(load(reloaded, stored), ERROR_CODE_NONE);
    // Equal text alone would miss a field that is never written, since both results would lack it.
    // The checks below therefore compare the loaded values directly.
    EXPECT_EQ(store(reloaded), stored);

    const auto& root = *static_cast<const RootNode*>(reloaded.findNode(0)->m_object);
    EXPECT_TRUE(root.m_useFXAA);
    EXPECT_EQ(root.m_maxLightCountPerTile, 64u);
    const LogicNode& logic = logicOf(reloaded);
    EXPECT_EQ(logic.m_script.m_id, 0);
    EXPECT_EQ(logic.m_common->m_source, "var unused = \"quoted\";\n");
    const Bindings& bindings = logic.m_common->m_bindings;
    ASSERT_EQ(bindings.m_bindingMap.size(), 2u);
    EXPECT_STREQ(bindings.m_bindingMap.at(0).m_name, "speed");
    EXPECT_EQ(bindings.m_bindingMap.at(0).m_value[0], 0.75f);
    EXPECT_EQ(bindings.m_bindingMap.at(1).m_type, uint(Bindings::BINDING_TYPE_VECTOR));
    EXPECT_EQ(bindings.m_bindingMap.at(1).m_value[1], 0.25f);
    // The next id must lie past the loaded ones, or a new binding would collide with id 0 or 1.
    EXPECT_EQ(bindings.m_bindingIdDispenser, 2u);
    const LogicNode& source = logicOf(original);
    for (uint id : {0u, 1u})
    {
        SCOPED_TRACE(id);
        // Kept in a named variable because name points into it and is used for the rest of the
        // loop body.
        const Bindings::PropertyName propertyName(id);
        const char* name = propertyName.m_text;
        const NodeProperty& before = *const_cast<LogicNode&>(source).findProperty(name);
        const NodeProperty& after = *const_cast<LogicNode&>(logic).findProperty(name);
        EXPECT_EQ(after.m_flags, before.m_flags);
        EXPECT_EQ(after.m_type, before.m_type);
        // The property must point at the reloaded node's own binding value, so that evaluated
        // keyframes land in the right object.
        EXPECT_EQ(after.m_data, bindings.m_bindingMap.at(id).m_value);
        for (uint track = 0; track < 4; ++track)
        {
            ASSERT_EQ(after.getKeyframeCount(track), before.getKeyframeCount(track)) << track;
            // Samples the first key, a point between the keys and a point past the last key at
            // frame 24.
            for (float frame : {0.0f, 6.0f, 30.0f})
                EXPECT_EQ(after.evaluateKeyframes(track, frame), before.evaluateKeyframes(track, frame));
        }
    }
}
