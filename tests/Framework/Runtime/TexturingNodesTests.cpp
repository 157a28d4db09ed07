/*
 * Checks how texture, video and filter nodes turn their settings and links into texture objects,
 * generators and filters, and which texture other nodes then read from them. A test adds nodes by
 * id, links them through those ids and calls update by hand; a changed setting or link shows its
 * effect at the next update. Order therefore matters: a node that is read goes before the node
 * that reads it. Results are looked up in the texturing system's lists, keyed by texture id, and
 * in its queue of textures. Released generators stay in memory until the system's own update runs,
 * which a few tests call to see them deleted.
 */
#include "../ContainerTestSupport.h"
#include "../GuiTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "Compositing/Overlay.h"
#include "Geometry/MeshGenerators.h"
#include "Runtime/CompositingNodes.h"
#include "Runtime/GeneratorNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/LightingNodes.h"
#include "Runtime/ShadingNodes.h"
#include "Runtime/TexturingNodes.h"
#include "Runtime/Asset.h"
#include "Runtime/Internal/Project.h"
#include "Scene.h"
#include "Texturing/TextureGenerators.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace Runtime;
using TestSupport::LogCapture;
using TestSupport::TestTextureNode;

namespace
{
    // Adds to the shared node fixture what texture tests need: nodes wired by id, lookups in the
    // system's lists, and protection of the global cache flag, which a node's update can set and
    // which would otherwise carry over from one test to the next.
    class TexturingNodes : public TestSupport::NodeFamilyTest
    {
    protected:
        void SetUp() override
        {
            NodeFamilyTest::SetUp();
            // The flag is a global outside the API object, so a new fixture does not reset it; its
            // value is kept here for TearDown.
            m_savedDirty = g_textureCacheDirty;
        }
        void TearDown() override
        {
            NodeFamilyTest::TearDown();
            // Restored after the base teardown, so that whatever the teardown does to the flag
            // does not reach the next test either.
            g_textureCacheDirty = m_savedDirty;
        }

        // A node that exposes an imported-looking texture of the size and format: the source a
        // texture node copies.
        TestTextureNode& addSource(uint id, uint side = 256, uint bits = 8, uint channels = 3)
        {
            TestTextureNode& node = addOwn<TestTextureNode>(id);
            // The texture is a record made by hand with only a size and a format. That is enough,
            // because the nodes take just these and the handle from their source.
            node.m_sourceTexture = m_api.m_scene.createObject<Texture>();
            Texture& texture = *node.m_sourceTexture.resolve();
            texture.m_width = texture.m_height = side;
            texture.m_bitsPerChannel = bits;
            texture.m_channels = channels;
            return node;
        }

        TextureNode& addCopying(uint id, uint sourceId)
        {
            TextureNode& node = add<TextureNode>(id);
            node.m_copiedTexture.addLink(sourceId);
            return node;
        }

        // The generator is only created here. It has no effect on a texture until the caller adds
        // its id to that node's m_generators.
        ColorGeneratorNode& addGenerator(uint id, float priority = 0.0f)
        {
            ColorGeneratorNode& node = add<ColorGeneratorNode>(id);
            node.m_priority = priority;
            return node;
        }

        // Gives null both for a handle that no longer resolves and for a texture without a list,
        // so callers assert the result before reading its count.
        const ComponentList* generatorsOf(const ObjectRef<Texture>& texture) const
        {
            const Texture* record = texture.resolve();
            return record ? m_api.m_texturingSystem.m_generatorLists.find(record->m_id) : nullptr;
        }

        // The filters on the texture that still hold it.
        std::vector<Texturing::TextureFilterBase*> filtersOf(const ObjectRef<Texture>& texture) const
        {
            // The filters come in list order, which says nothing about the order of the links or
            // priorities; a test that needs a certain filter sorts the result first.
            std::vector<Texturing::TextureFilterBase*> out;
            const Texture* record = texture.resolve();
            const ComponentList* list = record ? m_api.m_texturingSystem.m_filterLists.find(record->m_id) : nullptr;
            for (uint i = 0; list && i < list->m_count; ++i)
            {
                auto* filter = static_cast<Texturing::TextureFilterBase*>(list->m_entries[i].m_component);
                // A list entry can outlast the release of its filter. Released filters have lost
                // their entity, so they are left out and an empty result means that nothing is
                // applied any more.
                if (filter->m_entity.isValid())
                    out.push_back(filter);
            }
            return out;
        }

        // Counts the textures in the whole scene, sources included, so a test compares the count
        // before and after an update instead of expecting a fixed number.
        uint textureCount() { return m_api.m_scene.getPool<Texture>().m_count; }

        bool m_savedDirty = false;
    };
}

// What each node type shows and starts with.
TEST_F(TexturingNodes, EachTypeHasItsPropertiesAndDefaults)
{
    const std::vector<std::string> entity = {"m_flipTexture", "m_cacheTexels", "m_generators", "m_copiedTexture"};
    const std::vector<std::string> filter = {"m_blendMode", "m_blendAmount", "m_blendChannels", "m_blendMask"};
    // The base list is taken by value, so adding the names of one type leaves the shared lists
    // unchanged for the next row.
    const auto with = [](std::vector<std::string> base, std::initializer_list<const char*> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // For the texture and video rows the blend mode and channels are not read, since the loop
    // leaves before those checks; their zeros are no expectation.
    struct Case
    {
        NodeBase* node;
        std::vector<std::string> names;
        uint blendMode;
        uint channels;
    };
    TextureNode& texture = add<TextureNode>(1);
    VideoNode& video = add<VideoNode>(2);
    BlendTextureNode& blend = add<BlendTextureNode>(3);
    CodeTextureNode& code = add<CodeTextureNode>(4);
    ColorTextureNode& color = add<ColorTextureNode>(5);
    GammaTextureNode& gamma = add<GammaTextureNode>(6);
    BlurTextureNode& blur = add<BlurTextureNode>(7);
    // The channels are a bit mask: 7 is the lowest three bits, 15 the lowest four. The blur row
    // spells out its names instead of using the filter list, because that list contains
    // m_blendMode, which the blur node must not show.
    const Case cases[] = {
        {&texture, with(entity, {"m_texture", "m_textureSize", "m_textureDimensions"}), 0, 0},
        {&video, {"m_generators", "m_flipVideo", "m_video"}, 0, 0},
        {&blend, with(filter, {"m_colorTexture"}), 0, 7},
        {&code, with(filter, {"m_shader", "m_source", "m_readSource", "m_bindings"}), 4, 15},
        {&color, with(filter, {"m_color"}), 0, 15},
        {&gamma, with(filter, {"m_gamma"}), 4, 7},
        {&blur, {"m_blendAmount", "m_blendChannels", "m_blendMask", "m_blurType"}, 4, 15},
    };
    for (const Case& c : cases)
    {
        const char* name = c.node->m_type->m_name;
        for (const std::string& wanted : c.names)
            EXPECT_NE(c.node->findProperty(wanted.c_str()), nullptr) << name << ": " << wanted;
        // The cast below holds only for component nodes. The texture and video nodes are of
        // another kind and have no blend values to compare.
        if (c.node->m_kind != NODE_KIND_COMPONENT)
            continue;
        auto& base = *static_cast<TexturingComponentNodeBase*>(c.node);
        EXPECT_EQ(uint(base.m_blendMode), c.blendMode) << name;
        EXPECT_EQ(base.m_blendChannels, c.channels) << name;
        EXPECT_EQ(base.m_blendAmount, 1.0f) << name;
    }
    // The video node still has the m_flipTexture field, but its update overwrites it from
    // m_flipVideo, so showing both would offer a setting that does not last.
    for (const char* hidden : {"m_flipTexture", "m_cacheTexels", "m_copiedTexture"})
        EXPECT_EQ(video.findProperty(hidden), nullptr) << hidden;
    EXPECT_EQ(blur.findProperty("m_blendMode"), nullptr);
    // The dimensions are worked out again by update from the texture shown, so the property is
    // marked transient.
    EXPECT_TRUE(texture.findProperty("m_textureDimensions")->m_flags & PROPERTY_FLAG_TRANSIENT);
    // The text is compared character by character, so a change in the white space of the default
    // shader fails here too.
    EXPECT_EQ(code.m_common.m_source,
              "vec4 main(vec2 uv, vec4 color)\n{\n    float luma = dot(color.xyz, 1.0 / 3.0.xxx);\n    return "
              "vec4(luma.xxx, 1.0);\n}\n");
    EXPECT_EQ(color.m_color, glm::vec4(1.0f));
    EXPECT_EQ(gamma.m_gamma, 1.0f);
}

// The sizes of the size setting; a value past the list reads as "<default>".
TEST_F(TexturingNodes, TextureSizesAreSquares)
{
    // Settings 1 to 4 double from 512, that is 256 << setting: setting 3 gives 2048. Setting 0,
    // the default, gives 1024 like setting 2, and 9 stands for a value past the list, which falls
    // back to the same 1024.
    const std::pair<uint, uint> cases[] = {{0, 1024}, {1, 512}, {2, 1024}, {3, 2048}, {4, 4096}, {9, 1024}};
    for (const auto& [setting, side] : cases)
        EXPECT_EQ(TextureNode::GetSide(TextureNode::TextureSize(setting)), side) << setting;
}

// An object only when needed: a plain copy shows the source itself; flipping, generators, no
// source or an explicit size make one of the right size and format.
TEST_F(TexturingNodes, ATextureNodeOwnsAnObjectOnlyWhenItNeedsOne)
{
    // One row is one combination of needs. The side, bits and channels are compared only when the
    // node owns an object, so they are 0 in the row that does not.
    struct Case
    {
        const char* name;
        bool source;
        bool flip;
        bool generator;
        uint sizeSetting;
        bool owns;
        uint side;
        uint bits;
        uint channels;
    };
    // Size and format are decided separately. With setting 1 and a source, the side is 512 from
    // the setting while 16 bits and 1 channel still come from the source. Without a source the
    // format falls back to 8 bits and 4 channels, and the side to 1024 unless a size is set.
    const Case cases[] = {
        {"plain copy", true, false, false, 0, false, 0, 0, 0},
        {"flipped copy", true, true, false, 0, true, 256, 16, 1},
        {"copy with a generator", true, false, true, 0, true, 256, 16, 1},
        {"copy with a size", true, false, false, 1, true, 512, 16, 1},
        {"no source", false, false, false, 0, true, 1024, 8, 4},
        {"no source with a generator", false, false, true, 0, true, 1024, 8, 4},
        {"no source with a size", false, false, false, 3, true, 2048, 8, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The rows use the same node ids 1 to 3, and the queue is compared with exact lengths, so
        // both the nodes and the texturing system start empty for each row.
        m_api.unload();
        m_api.m_texturingSystem.clear();
        m_api.addLayer(1);
        // The source exists in every row and only the link to it varies. Its 16 bits and 1 channel
        // differ from the fallback of 8 and 4, so the result shows which of the two was used.
        TestTextureNode& source = addSource(1, 256, 16, 1);
        TextureNode& node = add<TextureNode>(2);
        if (c.source)
            node.m_copiedTexture.addLink(1);
        node.m_flipTexture = c.flip;
        if (c.generator)
        {
            addGenerator(3);
            node.m_generators.addLink(3);
        }
        node.m_textureSize = TextureNode::TextureSize(c.sizeSetting);
        // Taken after the source's texture was made, so the difference counts only what the node's
        // update creates.
        const uint before = textureCount();
        node.update(m_api);

        EXPECT_EQ(textureCount(), before + (c.owns ? 1u : 0u));
        const ObjectRef<Texture> exposed = GetExposedTexture(node);
        if (!c.owns)
        {
            EXPECT_EQ(exposed.m_id, source.m_sourceTexture.m_id) << "the source itself";
            EXPECT_EQ(node.m_textureDimensions, 256u) << "the source's width";
            EXPECT_EQ(node.m_generator, nullptr);
            // Nothing has to be generated for a texture that is only passed on, so the node must
            // not queue it.
            EXPECT_TRUE(m_api.m_texturingSystem.m_textureQueue.empty());
            continue;
        }
        const Texture* own = node.m_ownTexture.resolve();
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(exposed.m_id, node.m_ownTexture.m_id);
        EXPECT_EQ(own->m_width, c.side);
        EXPECT_EQ(own->m_height, c.side);
        EXPECT_EQ(own->m_bitsPerChannel, c.bits);
        EXPECT_EQ(own->m_channels, c.channels);
        EXPECT_EQ(own->m_flags & 1u, 1u);
        EXPECT_TRUE(g_textureCacheDirty);
        // An own object reports its size only once it is in the texture cache, unlike a source
        // shown directly, whose width was already given above.
        EXPECT_EQ(node.m_textureDimensions, 0u) << "not in the texture cache yet";
        const ComponentList* generators = generatorsOf(node.m_ownTexture);
        ASSERT_NE(generators, nullptr);
        ASSERT_EQ(generators->m_count, 1u);
        const auto& generator = *static_cast<const Texturing::GenerateTextureComponent*>(generators->m_entries[0].m_component);
        EXPECT_EQ(generator.m_flipTexture, c.flip);
        EXPECT_EQ(generator.m_generators.m_count, c.generator ? 1u : 0u);
        // Without a link the generator gets the empty handle, id 0, and has nothing to copy.
        EXPECT_EQ(generator.m_copiedTexture.m_id, c.source ? source.m_sourceTexture.m_id : 0u);
        EXPECT_EQ(node.m_regenerate, 0) << "the request ends with the update";
        ASSERT_EQ(m_api.m_texturingSystem.m_textureQueue.size(), 1u);
        EXPECT_EQ(m_api.m_texturingSystem.m_textureQueue[0], own->m_id);

        // The system's update, which would work on the queue, does not run here. The second update
        // therefore adds a second entry for the same texture while the object itself stays.
        node.update(m_api);
        EXPECT_EQ(textureCount(), before + 1) << "kept, not made again";
        EXPECT_EQ(m_api.m_texturingSystem.m_textureQueue.size(), 2u) << "queued every frame";
    }
}

// An image asset is the source while no copied texture is linked: shown as it is without need,
// copied into an object of its size and format when flipped; an asset of another type gives none.
TEST_F(TexturingNodes, AnImageAssetIsTheSource)
{
    const ObjectRef<Texture> image = m_api.m_scene.createObject<Texture>();
    Texture& record = *image.resolve();
    record.m_width = record.m_height = 512;
    record.m_bitsPerChannel = 8;
    record.m_channels = 1;
    // The low 16 bits of an object id are its slot. Assets refer to their textures by slot, and
    // the table turns a slot back into a full handle.
    const uint slot = image.m_id & 0xffffu;
    ObjectRef<Texture>* registered = Asset::s_textures.insert(slot);
    ASSERT_NE(registered, nullptr);
    *registered = image;
    // Builds the part of an asset that loading would fill: a list with one slot. The list comes
    // from Memory::Allocate because the end of the test gives it back with Memory::Free.
    const auto addAsset = [&](uint id, const char* fileName) {
        Asset& asset = *m_api.m_project.emplaceAsset(id).first;
        asset.m_id = int(id);
        asset.m_filename = fileName;
        asset.m_objectSlots = static_cast<uint*>(Memory::Allocate(sizeof(uint)));
        asset.m_objectSlots[0] = slot;
        asset.m_objectCount = 1;
    };
    // Both assets point at the same texture slot, so the file name is the only thing that can make
    // one an image and the other not.
    addAsset(4, "Textures/rock.png");
    addAsset(5, "logic.js");

    TextureNode& node = add<TextureNode>(1);
    node.m_texture.m_id = 4;
    node.update(m_api);
    EXPECT_FALSE(node.m_ownTexture.isValid()) << "nothing to do to the image";
    EXPECT_EQ(GetExposedTexture(node).m_id, image.m_id);
    EXPECT_EQ(node.m_textureDimensions, 512u) << "the image's width";

    // The link is still empty here, so the flipped object must take 512 and 1 channel from the
    // asset's image.
    node.m_flipTexture = true;
    node.update(m_api);
    const Texture* own = node.m_ownTexture.resolve();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->m_width, 512u);
    EXPECT_EQ(own->m_channels, 1u);
    EXPECT_EQ(node.m_generator->m_copiedTexture.m_id, image.m_id);

    // A linked copy comes before the asset.
    TestTextureNode& other = addSource(2, 256);
    node.m_copiedTexture.addLink(2);
    node.update(m_api);
    EXPECT_EQ(node.m_generator->m_copiedTexture.m_id, other.m_sourceTexture.m_id);
    EXPECT_EQ(node.m_ownTexture.resolve()->m_width, 256u) << "a source of another size and format remakes it";

    // The link is cleared first because it would win over the asset, and flipping is turned off so
    // that the missing source is the only reason left to own an object. That gives the fallback
    // side of 1024.
    node.m_copiedTexture.clear();
    node.m_flipTexture = false;
    node.m_texture.m_id = 5;
    node.update(m_api);
    EXPECT_EQ(node.m_ownTexture.resolve()->m_width, 1024u) << "a script is no image: no source";
    // The table is static and outlives this test, so the entry has to be taken out by hand or a
    // later test would find this image in the slot.
    Asset::s_textures.remove(slot);
    // The slots were not loaded, so the assets do not free them themselves.
    for (uint id : {4u, 5u})
    {
        Asset& asset = m_api.m_project.m_assets.find(id)->second;
        Memory::Free(asset.m_objectSlots);
        // Pointer and count are reset together, so the asset no longer refers to the memory just
        // given back.
        asset.m_objectSlots = nullptr;
        asset.m_objectCount = 0;
    }
}

// Switching the size releases the object once; the new one keeps its size from then on, and
// turning the need off releases it with its generator.
TEST_F(TexturingNodes, ASizeSwitchReleasesTheObjectOnce)
{
    addSource(1, 256);
    TextureNode& node = addCopying(2, 1);
    node.m_flipTexture = true;
    node.update(m_api);
    // A copy of the handle, because the node overwrites its own member when it replaces the
    // object; the copy then tells whether the old texture is gone.
    const ObjectRef<Texture> first = node.m_ownTexture;
    ASSERT_EQ(first.resolve()->m_width, 256u);
    // Releasing a generator only clears its entity; the deletion waits for the texturing system's
    // update. That update is not called in this test, so the pointer can still be read after the
    // release.
    Texturing::TextureGeneratorBase* generator = node.m_generator;

    node.m_textureSize = TextureNode::TEXTURE_SIZE_2048;
    node.update(m_api);
    EXPECT_FALSE(first.isValid()) << "released";
    EXPECT_FALSE(generator->m_entity.isValid()) << "its generator let go";
    const ObjectRef<Texture> second = node.m_ownTexture;
    ASSERT_TRUE(second.isValid());
    EXPECT_EQ(second.resolve()->m_width, 2048u);
    EXPECT_EQ(second.resolve()->m_height, 2048u);
    EXPECT_EQ(second.resolve()->m_bitsPerChannel, 8u) << "the source's format whatever the size";
    // A stored size that did not match the wanted 2048 would make the node replace its object
    // again in each frame, which the changing id would show.
    for (int frame = 0; frame < 2; ++frame)
    {
        node.update(m_api);
        EXPECT_EQ(node.m_ownTexture.m_id, second.m_id) << frame;
    }

    // A filter asking for the texture keeps the explicit size too.
    node.getTextureObject();
    EXPECT_EQ(second.resolve()->m_width, 2048u);
    node.update(m_api);
    EXPECT_EQ(node.m_ownTexture.m_id, second.m_id);

    // The size and the flip are each enough to keep an object, so both must go before the node
    // returns to showing its source.
    node.m_textureSize = TextureNode::TEXTURE_SIZE_DEFAULT;
    node.m_flipTexture = false;
    node.update(m_api);
    EXPECT_FALSE(second.isValid());
    // With the flags back at 0 the attempt to create an object is forgotten too, and a later need
    // can make a new one.
    EXPECT_EQ(node.m_flags, 0u);
    EXPECT_EQ(node.m_generator, nullptr);
    EXPECT_EQ(node.m_scene, &m_api.m_scene) << "still bound after giving the object up";
}

// A copied texture is followed: the copy shows whatever the copied node exposes, its source or
// its own object, as that changes.
TEST_F(TexturingNodes, ACopiedTextureIsFollowed)
{
    TestTextureNode& image = addSource(1, 256);
    TextureNode& middle = addCopying(2, 1);
    TextureNode& copy = addCopying(3, 2);
    // The middle node goes first, so the copy sees what it exposes in the same frame and not one
    // frame late.
    const auto frame = [&]() {
        middle.update(m_api);
        copy.update(m_api);
    };
    frame();
    EXPECT_EQ(GetExposedTexture(copy).m_id, image.m_sourceTexture.m_id);

    middle.m_flipTexture = true;
    frame();
    ASSERT_TRUE(middle.m_ownTexture.isValid());
    EXPECT_EQ(GetExposedTexture(copy).m_id, middle.m_ownTexture.m_id) << "the middle node's own object";

    middle.m_flipTexture = false;
    frame();
    EXPECT_EQ(GetExposedTexture(copy).m_id, image.m_sourceTexture.m_id) << "back to the image";

    // A disabled node has no source and makes nothing.
    copy.m_isEnabled = false;
    copy.update(m_api);
    EXPECT_FALSE(GetExposedTexture(copy).isValid());
    EXPECT_EQ(copy.m_textureDimensions, 0u);
}

// Disabling destroys the object and detaches its generator in the same update; enabling makes
// new ones.
TEST_F(TexturingNodes, DisablingReleasesAndEnablingMakesAgain)
{
    TextureNode& node = add<TextureNode>(1);
    node.update(m_api);
    const ObjectRef<Texture> first = node.m_ownTexture;
    ASSERT_TRUE(first.isValid());
    // Kept to look at the generator after its release. It is read before the system's update
    // below, which deletes it.
    Texturing::TextureGeneratorBase* generator = node.m_generator;

    node.m_isEnabled = false;
    node.update(m_api);
    EXPECT_FALSE(first.isValid());
    EXPECT_FALSE(generator->m_entity.isValid());
    EXPECT_EQ(node.m_generator, nullptr);
    EXPECT_FALSE(GetExposedTexture(node).isValid());
    EXPECT_EQ(node.m_textureDimensions, 0u);

    // Here the system drops generators that have lost their entity, and with the last one gone the
    // texture's list goes as well. The old generator pointer must not be used after this call.
    EXPECT_EQ(m_api.m_texturingSystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(m_api.m_texturingSystem.m_generatorLists.m_count, 0u) << "the system deleted the let-go generator";

    node.m_isEnabled = true;
    node.update(m_api);
    ASSERT_TRUE(node.m_ownTexture.isValid());
    EXPECT_NE(node.m_ownTexture.m_id, first.m_id);
    EXPECT_NE(generatorsOf(node.m_ownTexture), nullptr);
}

// The generator list follows the links' priorities, lowest first, without disabled nodes or
// nodes of other kinds, and is rebuilt every update.
TEST_F(TexturingNodes, GeneratorsGoOverInPriorityOrder)
{
    TextureNode& node = add<TextureNode>(1);
    // The later generator is made and linked first, so following the link order would give the
    // wrong result. The disabled one has the lowest priority and would come first if it were not
    // left out.
    ColorGeneratorNode& late = addGenerator(10, 2.0f);
    ColorGeneratorNode& early = addGenerator(11, 1.0f);
    ColorGeneratorNode& off = addGenerator(12, 0.0f);
    off.m_isEnabled = false;
    add<TextureNode>(13);
    for (uint id : {10u, 11u, 12u, 13u})
        node.m_generators.addLink(id);
    // The second pass shows that the list is replaced and not extended: an update that only
    // appended would reach a count of 4.
    for (int frame = 0; frame < 2; ++frame)
    {
        node.update(m_api);
        const auto& generator = *static_cast<const Texturing::TextureGeneratorBase*>(node.m_generator);
        ASSERT_EQ(generator.m_generators.m_count, 2u) << frame;
        // The entries point into the generator nodes instead of holding copies, so they are valid
        // only while those nodes exist.
        EXPECT_EQ(generator.m_generators.m_entries[0].m_shader, &early.m_code) << frame;
        EXPECT_EQ(generator.m_generators.m_entries[0].m_bindings, &early.m_parameters) << frame;
        EXPECT_EQ(generator.m_generators.m_entries[1].m_shader, &late.m_code) << frame;
    }
    // The priority goes from 1 to 3, past the other node's 2, so the order turns round at the next
    // update without any change to the links.
    early.m_priority = 3.0f;
    node.update(m_api);
    EXPECT_EQ(node.m_generator->m_generators.m_entries[0].m_shader, &late.m_code);
}

// A creation that fails is logged once, by the creation step and by the object update, and is
// not tried again while the node stays in need; the release lets the next update try.
TEST_F(TexturingNodes, AFailedCreationIsLoggedOnce)
{
    TextureNode& node = add<TextureNode>(1);
    LogCapture log;
    {
        // Allocation fails only inside this block. The update after it has memory again, so its
        // lack of a texture comes from the remembered attempt and not from another failure.
        TestSupport::ScopedAllocator failing(0);
        for (int frame = 0; frame < 3; ++frame)
            node.update(m_api);
    }
    EXPECT_EQ(log.count("Failed to create generator for texture object (0x7: Out of memory)"), 1u);
    EXPECT_EQ(log.count("Unable to create new texture object for node `Texture' (0x7: Out of memory)"), 1u);
    // The flag records that a creation was attempted, not that it succeeded. It is what keeps the
    // three frames from trying, and logging, again.
    EXPECT_EQ(node.m_flags, uint(TexturingEntityNodeBase::TEXTURE_OBJECT_CREATED)) << "attempted";
    EXPECT_FALSE(GetExposedTexture(node).isValid());
    EXPECT_TRUE(m_api.m_texturingSystem.m_textureQueue.empty());
    node.update(m_api);
    EXPECT_FALSE(node.m_ownTexture.isValid()) << "not retried while in need";

    // Disabling goes through the release, which clears the mark of the attempt; enabling then
    // counts as a new need.
    node.m_isEnabled = false;
    node.update(m_api);
    node.m_isEnabled = true;
    node.update(m_api);
    EXPECT_TRUE(node.m_ownTexture.isValid()) << "tried again after the release";
}

// A handle whose texture went, even with its slot reused by another texture, never resolves:
// the consumers and the filters' masks see no texture.
TEST_F(TexturingNodes, StaleHandlesReadAsEmpty)
{
    TextureNode& node = add<TextureNode>(1);
    node.update(m_api);
    const ObjectRef<Texture> stale = node.m_ownTexture;
    // The slot is the low 16 bits of the id and can be given to a new texture; the remaining bits
    // change with it, so the old handle does not match the new texture.
    const uint slot = stale.m_id & 0xffffu;
    m_api.m_scene.destroyObject(stale);
    ObjectRef<Texture> reused;
    std::vector<ObjectRef<Texture>> made;
    // Textures are made and kept alive until one lands in the old slot. Keeping them stops the
    // scene from handing out the same few slots again, and 0x10000 rounds cover the full range of
    // a 16-bit slot.
    for (uint i = 0; i < 0x10000 && !reused.isValid(); ++i)
    {
        made.push_back(m_api.m_scene.createObject<Texture>());
        ASSERT_TRUE(made.back().isValid());
        if ((made.back().m_id & 0xffffu) == slot)
            reused = made.back();
    }
    ASSERT_TRUE(reused.isValid());
    EXPECT_NE(reused.m_id, stale.m_id) << "a newer generation";
    // Only the texture in the reused slot stays, so the stale handle below points at an occupied
    // slot and must be refused because of its id.
    for (const ObjectRef<Texture>& other : made)
        if (other.m_id != reused.m_id)
            m_api.m_scene.destroyObject(other);

    const ObjectRef<Texture> exposed = GetExposedTexture(node);
    EXPECT_FALSE(exposed.isValid());
    EXPECT_EQ(exposed.m_id, 0u);
    ColorTextureNode& filter = add<ColorTextureNode>(2);
    TextureNode& target = add<TextureNode>(3);
    filter.m_nodeRef->addLink(3);
    // Node 1 still holds the stale handle, so the filter's mask goes through the same lookup as
    // the check above.
    link(filter, "m_blendMask", 1);
    target.update(m_api);
    filter.update(m_api);
    const auto filters = filtersOf(target.m_ownTexture);
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_FALSE(filters[0]->m_blendMask.isValid());
    // The id itself is 0: the filter gets the empty handle, not a stale one that merely fails to
    // resolve.
    EXPECT_EQ(filters[0]->m_blendMask.m_id, 0u);
    // The system deletes the generator of the destroyed texture; the node no longer writes into it.
    EXPECT_EQ(m_api.m_texturingSystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
    node.update(m_api);
    // The node still counts its creation as done, as after a failed one, so only a release such as
    // the disabling below clears the way for another.
    EXPECT_FALSE(node.m_ownTexture.isValid()) << "a texture destroyed elsewhere is not made again";
    node.m_isEnabled = false;
    node.update(m_api);
    EXPECT_EQ(node.m_generator, nullptr);
}

// A video node flips as its own setting says, with a video generator on its own texture, and
// owns nothing while it neither flips nor generates.
TEST_F(TexturingNodes, AVideoNodeFlipsByItsOwnSetting)
{
    VideoNode& node = add<VideoNode>(1);
    node.update(m_api);
    EXPECT_FALSE(node.m_ownTexture.isValid());
    EXPECT_TRUE(m_api.m_texturingSystem.m_textureQueue.empty());

    node.m_flipVideo = true;
    node.update(m_api);
    // The update copies the video node's own setting into the field that the texture handling
    // shared with the texture node acts on.
    EXPECT_TRUE(node.m_flipTexture);
    ASSERT_TRUE(node.m_ownTexture.isValid());
    const ComponentList* generators = generatorsOf(node.m_ownTexture);
    ASSERT_NE(generators, nullptr);
    ASSERT_EQ(generators->m_count, 1u);
    // Cast to the base type only, because the check that it really is a video generator comes on
    // the next line.
    const auto& generator = *static_cast<const Texturing::TextureGeneratorBase*>(generators->m_entries[0].m_component);
    EXPECT_EQ(generator.m_typeRecord, &TypeRecordOf<Texturing::GenerateVideoComponent>());
    EXPECT_TRUE(generator.m_flipTexture);
    EXPECT_EQ(m_api.m_texturingSystem.m_textureQueue.size(), 1u);

    node.m_flipVideo = false;
    node.update(m_api);
    EXPECT_FALSE(node.m_flipTexture);
    EXPECT_FALSE(node.m_ownTexture.isValid());
}

// The filter nodes put one filter per linked texture node on its own texture, write their base
// values and their own, ignore links to other kinds and release on disabling while the texture
// nodes keep their textures.
TEST_F(TexturingNodes, FilterNodesKeepOneFilterPerLinkedTexture)
{
    // Both nodes are plain copies, which on their own would show the source and own nothing; any
    // texture they own here is due to the filter node.
    addSource(1, 256);
    TextureNode& first = addCopying(2, 1);
    TextureNode& second = addCopying(3, 1);
    addGenerator(4);
    add<CameraNode>(5);
    GammaTextureNode& gamma = add<GammaTextureNode>(6);
    // The unsuitable links stand between the two texture nodes, so a loop that stopped at the
    // first of them would miss node 3.
    for (uint id : {2u, 4u, 5u, 3u})
        gamma.m_nodeRef->addLink(id);
    // Both values lie outside the range the filter accepts: the gamma of -2 arrives as 0 and the
    // amount of 1.5 as 1, while the node's own members are not changed.
    gamma.m_gamma = -2.0f;
    gamma.m_blendAmount = 1.5f;
    gamma.m_priority = 7.0f;
    // The filter node comes last, because its update asks the linked texture nodes for their own
    // textures and puts the filters on those.
    const auto frame = [&]() {
        first.update(m_api);
        second.update(m_api);
        gamma.update(m_api);
    };
    frame();
    for (TextureNode* node : {&first, &second})
    {
        const auto filters = filtersOf(node->m_ownTexture);
        ASSERT_EQ(filters.size(), 1u) << "linking a filter makes the node own a texture";
        const auto& filter = *static_cast<const Texturing::GammaFilter*>(filters[0]);
        EXPECT_EQ(filter.m_gamma, 0.0f) << "a negative gamma goes over as 0";
        EXPECT_EQ(filter.m_blendAmount, 1.0f) << "clamped in the filter";
        EXPECT_EQ(filter.m_priority, 7.0f);
        EXPECT_EQ(filter.m_blendMode, 4u);
        EXPECT_EQ(filter.m_blendChannels, 7u);
        EXPECT_FALSE(filter.m_blendMask.isValid());
    }
    EXPECT_EQ(gamma.m_blendAmount, 1.5f) << "the node keeps its value";
    EXPECT_EQ(gamma.m_components.m_components.size(), 2u) << "the generator and the camera are ignored";

    frame();
    const ObjectRef<Texture> kept = first.m_ownTexture;
    EXPECT_EQ(filtersOf(kept).size(), 1u) << "kept, not added again";

    gamma.m_isEnabled = false;
    frame();
    EXPECT_TRUE(filtersOf(first.m_ownTexture).empty());
    EXPECT_TRUE(gamma.m_components.m_components.empty());
    // A second frame with the filter node disabled. The texture nodes update first in it and would
    // drop their textures if the need had ended in the frame before.
    frame();
    EXPECT_EQ(first.m_ownTexture.m_id, kept.m_id) << "a disabled filter node still asks for the texture";
}

// The mask is the texture the mask link's node exposes: its source while it owns nothing.
TEST_F(TexturingNodes, TheMaskIsTheLinkedNodesTexture)
{
    TestTextureNode& maskSource = addSource(1, 64);
    TextureNode& mask = addCopying(2, 1);
    // The target has no source and therefore owns a texture for the filter from its first update.
    TextureNode& target = add<TextureNode>(3);
    ColorTextureNode& color = add<ColorTextureNode>(4);
    color.m_nodeRef->addLink(3);
    color.m_color = glm::vec4(0.25f, 0.5f, 0.75f, 1.0f);
    const auto frame = [&]() {
        mask.update(m_api);
        target.update(m_api);
        color.update(m_api);
    };
    frame();
    auto filters = filtersOf(target.m_ownTexture);
    ASSERT_EQ(filters.size(), 1u);
    // The pointer is used again after the next frame. That works because the filter node writes
    // into its existing filter instead of making a new one.
    auto* filter = static_cast<Texturing::ColorFilter*>(filters[0]);
    EXPECT_FALSE(filter->m_blendMask.isValid()) << "no mask link";
    EXPECT_EQ(filter->m_color, color.m_color);
    EXPECT_EQ(filter->m_blendMode, 0u);
    EXPECT_EQ(filter->m_blendChannels, 15u);

    link(color, "m_blendMask", 2);
    frame();
    EXPECT_EQ(filter->m_blendMask.m_id, maskSource.m_sourceTexture.m_id) << "the mask node's source";
    EXPECT_FALSE(mask.m_ownTexture.isValid()) << "a mask does not make the node own a texture";
}

// The blend node hands over the colour texture's exposed texture; the code node its text and
// bindings; the blur node its type.
TEST_F(TexturingNodes, FilterNodesCopyTheirOwnSettings)
{
    TestTextureNode& colorSource = addSource(1, 64);
    TextureNode& target = add<TextureNode>(2);
    BlendTextureNode& blend = add<BlendTextureNode>(3);
    CodeTextureNode& code = add<CodeTextureNode>(4);
    BlurTextureNode& blur = add<BlurTextureNode>(5);
    // The list type is written out because the three pointers have different types, from which the
    // compiler could not work out a common one.
    for (NodeBase* node : std::initializer_list<NodeBase*>{&blend, &code, &blur})
        node->m_nodeRef->addLink(2);
    blend.m_colorTexture.addLink(1);
    blur.m_blurType = Texturing::BlurFilter::BLUR_TYPE_HEXAGONAL;
    // The three priorities differ only so that the filters can be told apart later; the casts
    // after the sort rely on blend, code, blur in this order.
    blend.m_priority = 1.0f;
    code.m_priority = 2.0f;
    blur.m_priority = 3.0f;
    target.update(m_api);
    for (NodeBase* node : std::initializer_list<NodeBase*>{&blend, &code, &blur})
        node->update(m_api);
    auto filters = filtersOf(target.m_ownTexture);
    ASSERT_EQ(filters.size(), 3u);
    std::sort(filters.begin(), filters.end(), [](auto* a, auto* b) { return a->m_priority < b->m_priority; });
    EXPECT_EQ(static_cast<Texturing::BlendFilter*>(filters[0])->m_colorTexture.m_id, colorSource.m_sourceTexture.m_id);
    EXPECT_EQ(static_cast<Texturing::CodeFilter*>(filters[1])->m_shaderSource, code.m_common.m_source);
    // BLUR_TYPE_HEXAGONAL is stored as 2, the last entry the editor's combo accepts.
    EXPECT_EQ(static_cast<Texturing::BlurFilter*>(filters[2])->m_blurType, 2u);

    blend.m_colorTexture.clear();
    // The link now leads to the blend node itself. It resolves to a node, but one without a
    // texture, and the update must clear the earlier handle instead of leaving it in the filter.
    blend.m_colorTexture.addLink(3);
    blend.update(m_api);
    EXPECT_FALSE(static_cast<Texturing::BlendFilter*>(filters[0])->m_colorTexture.isValid())
        << "a filter node exposes no texture";
}

// Every consumer of a texture link reads the linked texture node's own texture.
TEST_F(TexturingNodes, EveryConsumerReadsTheLinkedNodesTexture)
{
    // With no source the node owns a texture after one update, and the consumers below must all
    // receive that handle.
    TextureNode& texture = add<TextureNode>(1);
    texture.update(m_api);
    const ObjectRef<Texture> own = texture.m_ownTexture;
    Texture& record = *own.resolve();
    // Set by hand to a recognisable value, since the image generator passes on this location and
    // not the handle.
    record.m_arrayLocation = 0x00020005u;
    ASSERT_TRUE(own.isValid());

    MaterialNode& material = add<MaterialNode>(2);
    material.m_albedoMap.addLink(1);
    material.m_normalMap.addLink(1);
    material.update(m_api);
    EXPECT_EQ(material.m_object.resolve()->m_albedoMap.m_id, own.m_id) << "material map";
    EXPECT_EQ(material.m_object.resolve()->m_normalMap.m_id, own.m_id) << "material map";

    SkylightNode& sky = add<SkylightNode>(3);
    sky.m_links.addLink(99);
    sky.m_hdriMap.addLink(1);
    sky.update(m_api);
    EXPECT_EQ(sky.m_sky.resolve()->m_hdriMap.m_id, own.m_id) << "skylight";

    TerrainNode& terrain = add<TerrainNode>(4);
    terrain.m_texture.addLink(1);
    terrain.update(m_api);
    ASSERT_NE(terrain.m_generator, nullptr);
    EXPECT_EQ(terrain.m_generator->m_texture.m_id, own.m_id) << "terrain";

    ImageBasedGeneratorNode& image = add<ImageBasedGeneratorNode>(5);
    image.m_texture.addLink(1);
    image.update(m_api);
    // The node's own parameters follow the ones common to the generator nodes, so the count of the
    // common ones is the index of the first own entry.
    const auto& entry = image.m_parameters.m_entries[GeneratorNodeBase::BASE_PARAMETER_COUNT];
    uint location = 0;
    // The location is stored as raw bits in the parameter's value. Copying the bytes gets
    // 0x00020005 back exactly, where a conversion between number types could change it.
    std::memcpy(&location, &entry.m_value[0], sizeof(location));
    EXPECT_EQ(location, 0x00020005u) << "image generator";

    BackgroundNode& background = add<BackgroundNode>(6);
    background.m_nodeRef->addLink(50);
    background.m_texture.addLink(1);
    background.update(m_api);
    ASSERT_NE(background.m_backgroundPass, nullptr);
    EXPECT_EQ(background.m_backgroundPass->m_texture.m_id, own.m_id) << "background";

    // The camera is updated before the overlay, because the overlay's effect goes into a list kept
    // under the id of the camera's record.
    CameraNode& camera = add<CameraNode>(7);
    camera.m_nodeRef->addLink(1007);
    camera.update(m_api);
    OverlayNode& overlay = add<OverlayNode>(8);
    overlay.m_nodeRef->addLink(7);
    overlay.m_texture.addLink(1);
    overlay.update(m_api);
    const Camera* cameraRecord = camera.m_camera.resolve();
    ASSERT_NE(cameraRecord, nullptr);
    const ComponentList* effects = m_api.m_compositingSystem.m_componentLists.find(cameraRecord->m_id);
    ASSERT_NE(effects, nullptr);
    ASSERT_EQ(effects->m_count, 1u);
    EXPECT_EQ(static_cast<const Compositing::Overlay*>(effects->m_entries[0].m_component)->m_texture.m_id, own.m_id)
        << "overlay";
}

// The combos store a value past their entries as the first entry before they are drawn.
TEST(TexturingNodeEditors, CombosResetValuesPastTheirEntries)
{
    // Both editors have the same signature and take the value through an untyped pointer, so one
    // table can drive them. The rows take the last valid value of each combo and the one just
    // after it.
    struct Case
    {
        const char* name;
        bool (*edit)(APIBase&, void*, void*);
        uint stored;
        uint expected;
    };
    const Case cases[] = {
        {"size past 4", &TextureNode::EditTextureSize, 5, 0},
        {"size 4 kept", &TextureNode::EditTextureSize, 4, 4},
        {"blur past 2", &BlurTextureNode::EditBlurType, 3, 0},
        {"blur 2 kept", &BlurTextureNode::EditBlurType, 2, 2},
    };
    for (const Case& c : cases)
    {
        TestSupport::GuiContext gui;
        TestSupport::TestApi api;
        uint value = c.stored;
        // The callback only draws the combo and picks nothing in it, so a changed value can come
        // only from the reset in the editor.
        gui.idle([&] {
            ImGui::PushID("row");
            c.edit(api, &value, nullptr);
            ImGui::PopID();
        });
        EXPECT_EQ(value, c.expected) << c.name;
    }
}
