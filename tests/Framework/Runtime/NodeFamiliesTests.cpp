/*
 * Exercises the runtime node families and the engine objects they drive: emitter masks of particle
 * nodes, depth of field settings, procedural objects, texture objects, and the generator lists
 * that component bases carry. Small test nodes and components stand on the real base classes, and
 * a TestApi supplies the project, scene and texturing system they work on. The object tests follow
 * a handle from the node into the scene's pool, then look at what was created beside it, such as a
 * shader record or a texture generator. Some tests use up a pool or make allocation fail, to show
 * what state a node or list is left in.
 */
#include "../ContainerTestSupport.h"
#include "NodeTestSupport.h"

#include "Compositing/CompositingComponentBase.h"
#include "Geometry/MeshComponentBase.h"
#include "Particles/ParticleShaders.h"
#include "Procedurals/Bindings.h"
#include "Runtime/CompositingNodes.h"
#include "Runtime/NodeFamilies.h"
#include "Scene.h"
#include "Shading/MaterialComponentBase.h"
#include "Texturing/TextureGenerators.h"
#include "Texturing/TexturingSystem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

using namespace Runtime;
using TestSupport::LogCapture;

namespace
{
    // The constructors of these three nodes are defined after the REFLECT_TYPE lines, because they
    // pass TypeRecordOf for their own type to the base.
    struct TestParticleNode : ParticleComponentNodeBase
    {
        explicit TestParticleNode(ParticleComponentKind kind);
    };

    struct TestTextureNode : TexturingEntityNodeBase
    {
        TestTextureNode();
    };

    struct TestProceduralNode : ProceduralNodeBase
    {
        TestProceduralNode();
    };
}

REFLECT_TYPE(TestParticleNode, "Tests::TestParticleNode");
REFLECT_TYPE(TestTextureNode, "Tests::TestTextureNode");
REFLECT_TYPE(TestProceduralNode, "Tests::TestProceduralNode");

TestParticleNode::TestParticleNode(ParticleComponentKind kind)
    : ParticleComponentNodeBase(&TypeRecordOf<TestParticleNode>(), kind)
{
}

TestTextureNode::TestTextureNode() : TexturingEntityNodeBase(&TypeRecordOf<TestTextureNode>()) {}

TestProceduralNode::TestProceduralNode()
    : ProceduralNodeBase(&TypeRecordOf<TestProceduralNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_PROCEDURALS)
{
}

namespace
{
    // The same bits serve two purposes: here an entity id that resolves to no particle system,
    // below a mask with all 32 emitter bits set.
    constexpr uint NO_ENTITY = 0xffffffffu;
    constexpr uint ALL_EMITTERS = 0xffffffffu;
    constexpr uint ENTITY = 10;

    // A linked node: an emitter with its slots by particle system, or another component or node.
    struct Link
    {
        enum Kind
        {
            EMITTER,
            AFFECTOR,
            SHADER,
            OTHER_SYSTEM,
            // The link's id is added to the node, but no node record is made for it.
            MISSING,
        } kind;
        // Maps a particle system's entity id to the emitter's slot there; left empty for links
        // that are not emitters.
        std::map<uint, int> slots;
    };
}

// A node with no emitter among its links applies to all emitters. As soon as one emitter is
// linked, the mask holds only the bits of the slots that linked emitters have in the given
// particle system, so it can also be 0. Slots 0 and 2 give 1 + 4 = 5, and the slot 5 that belongs
// to entity 11 is ignored. Slot 35 wraps to 35 - 32 = 3 and gives 8, while slot -1 adds no bit.
TEST(EmitterMask, FollowsTheLinkedEmittersSlotsInTheParticleSystem)
{
    struct Case
    {
        const char* name;
        std::vector<Link> links;
        uint entity;
        uint mask;
    };
    const Case cases[] = {
        {"no links", {}, ENTITY, ALL_EMITTERS},
        {"affectors and shaders only", {{Link::AFFECTOR, {}}, {Link::SHADER, {}}}, ENTITY, ALL_EMITTERS},
        {"another system's node", {{Link::OTHER_SYSTEM, {}}}, ENTITY, ALL_EMITTERS},
        {"a node that is gone", {{Link::MISSING, {}}}, ENTITY, ALL_EMITTERS},
        {"emitter with slot 3", {{Link::EMITTER, {{ENTITY, 3}}}}, ENTITY, 8},
        {"emitters with slots 0 and 2", {{Link::EMITTER, {{ENTITY, 0}}}, {Link::EMITTER, {{ENTITY, 2}, {11, 5}}}},
         ENTITY, 5},
        {"emitter without slot there", {{Link::EMITTER, {{11, 4}}}}, ENTITY, 0},
        {"emitter with slot -1", {{Link::EMITTER, {{ENTITY, -1}}}}, ENTITY, 0},
        {"particle system that does not resolve", {{Link::EMITTER, {{ENTITY, 3}}}}, NO_ENTITY, 0},
        {"slots wrap at 32", {{Link::EMITTER, {{ENTITY, 35}}}, {Link::AFFECTOR, {}}}, ENTITY, 8},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestSupport::TestApi api;
        api.addLayer(1);
        TestParticleNode affector(ParticleComponentNodeBase::PARTICLE_COMPONENT_AFFECTOR);
        // Shared pointers destroy each node as its own type.
        std::vector<std::shared_ptr<NodeBase>> linked;
        // Incremented before use, so the links of a case get the ids 101, 102 and so on, each
        // naming at most one node record on layer 1.
        uint id = 100;
        for (const Link& link : c.links)
        {
            ++id;
            std::shared_ptr<NodeBase> node;
            switch (link.kind)
            {
            case Link::EMITTER:
            {
                auto emitter =
                    std::make_shared<TestParticleNode>(ParticleComponentNodeBase::PARTICLE_COMPONENT_EMITTER);
                // The slots are written while the pointer still has the emitter's own type, since
                // the shared NodeBase pointer gives no access to them.
                for (const auto& [entity, slot] : link.slots)
                    emitter->m_emitterSlots[entity] = slot;
                node = std::move(emitter);
                break;
            }
            case Link::AFFECTOR:
                node = std::make_shared<TestParticleNode>(ParticleComponentNodeBase::PARTICLE_COMPONENT_AFFECTOR);
                break;
            case Link::SHADER:
                node = std::make_shared<TestParticleNode>(ParticleComponentNodeBase::PARTICLE_COMPONENT_SHADER);
                break;
            case Link::OTHER_SYSTEM:
                node = std::make_shared<TestSupport::PropertyNode>();
                break;
            case Link::MISSING:
                break;
            }
            if (node)
                api.addNode(1, id).m_object = node.get();
            // The link is added for a missing node too, which leaves an id that the mask lookup
            // cannot find.
            ASSERT_TRUE(affector.m_emitters.addLink(id));
            // Keeps the object alive while the node record points to it with a raw pointer; for a
            // missing node this stores null.
            linked.push_back(std::move(node));
        }
        EXPECT_EQ(affector.getEmitterMask(api, c.entity), c.mask);
        // The records do not own these objects.
        for (auto& [layerId, nodes] : api.m_project.m_nodes)
            for (auto& [nodeId, record] : nodes)
                record.m_object = nullptr;
    }
}

// A row sets one field of a fresh node and reads one setting back, so the other fields keep their
// defaults. Besides the limits, two conversions show: the rotation goes from degrees to radians,
// 180 becoming 3.1415927, and the side count is cut to a whole number, 6.7 becoming 6. A side
// count of 2.9 still ends at the minimum of 3, and a blur size of 7.6 is raised to 10.
TEST(DepthOfFieldSettings, EveryValueIsKeptWithinItsBounds)
{
    struct Case
    {
        const char* name;
        // Pointers to members let a single loop cover all fields: this one picks the node field to
        // write, the one below the setting to read.
        float DepthOfFieldNode::*member;
        float value;
        float DepthOfFieldSettings::*setting;
        float expected;
    };
    const Case cases[] = {
        {"aperture", &DepthOfFieldNode::m_aperture, -1.0f, &DepthOfFieldSettings::m_aperture, 0.0f},
        {"aperture", &DepthOfFieldNode::m_aperture, 2.5f, &DepthOfFieldSettings::m_aperture, 2.5f},
        {"focal length", &DepthOfFieldNode::m_focalLength, -3.0f, &DepthOfFieldSettings::m_focalLength, 0.0f},
        {"focus distance", &DepthOfFieldNode::m_focusDistance, -0.5f, &DepthOfFieldSettings::m_focusDistance, 0.0f},
        {"blur size", &DepthOfFieldNode::m_maxBlurSize, 7.6f, &DepthOfFieldSettings::m_maxBlurSize, 10.0f},
        {"blur size", &DepthOfFieldNode::m_maxBlurSize, 25.9f, &DepthOfFieldSettings::m_maxBlurSize, 25.0f},
        {"radius scale", &DepthOfFieldNode::m_radiusScale, 0.0f, &DepthOfFieldSettings::m_radiusScale, 0.1f},
        {"polygon weight", &DepthOfFieldNode::m_kernelPolygonWeight, 4.0f,
         &DepthOfFieldSettings::m_kernelPolygonWeight, 3.0f},
        {"polygon weight", &DepthOfFieldNode::m_kernelPolygonWeight, -1.0f,
         &DepthOfFieldSettings::m_kernelPolygonWeight, 0.0f},
        {"rotation", &DepthOfFieldNode::m_kernelRotation, 180.0f, &DepthOfFieldSettings::m_kernelRotation,
         3.1415927f},
        {"side count", &DepthOfFieldNode::m_kernelSideCount, 2.9f, &DepthOfFieldSettings::m_kernelSideCount, 3.0f},
        {"side count", &DepthOfFieldNode::m_kernelSideCount, 6.7f, &DepthOfFieldSettings::m_kernelSideCount, 6.0f},
        {"blend offset", &DepthOfFieldNode::m_fieldBlendOffset, 1.5f, &DepthOfFieldSettings::m_fieldBlendOffset,
         1.0f},
        {"blend offset", &DepthOfFieldNode::m_fieldBlendOffset, -0.5f, &DepthOfFieldSettings::m_fieldBlendOffset,
         0.0f},
        {"blend multiply", &DepthOfFieldNode::m_fieldBlendMultiply, 1.0f,
         &DepthOfFieldSettings::m_fieldBlendMultiply, 0.995f},
        {"blend power", &DepthOfFieldNode::m_fieldBlendPower, 0.0f, &DepthOfFieldSettings::m_fieldBlendPower,
         0.005f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.value);
        DepthOfFieldNode node;
        node.*c.member = c.value;
        EXPECT_FLOAT_EQ(node.getSettings().*c.setting, c.expected);
    }

    // An untouched node must already lie within the bounds, so its defaults come through unchanged
    // and can be compared exactly.
    const DepthOfFieldSettings defaults = DepthOfFieldNode().getSettings();
    EXPECT_EQ(defaults.m_kernelPolygonWeight, 0.0f);
    EXPECT_EQ(defaults.m_kernelRotation, 0.0f);
    EXPECT_EQ(defaults.m_kernelSideCount, 7.0f);
    EXPECT_EQ(defaults.m_maxBlurSize, 20.0f);
}

namespace
{
    // A material component of no particular kind, for the generator list its base carries.
    class PlainMaterialComponent : public Shading::MaterialComponentBase
    {
    public:
        // Takes the type record as its only argument, because CheckGeneratorGrowth constructs its
        // components that way.
        explicit PlainMaterialComponent(const TypeRecord* typeRecord) : MaterialComponentBase(typeRecord, {}, nullptr) {}
        ErrorCode compile(Scene&) override { return ERROR_CODE_NONE; }
    };
}

namespace
{
    // A mesh component of no particular kind, on no mesh.
    class PlainMeshComponent : public Geometry::MeshComponentBase
    {
    public:
        explicit PlainMeshComponent(const TypeRecord* typeRecord) : MeshComponentBase(typeRecord, {}, nullptr) {}
    };
}

namespace
{
    // A particle shader of no particular kind, in no group.
    class PlainParticleShader : public Particles::ParticleShaderBase
    {
    public:
        explicit PlainParticleShader(const TypeRecord* typeRecord) : ParticleShaderBase(typeRecord, {}, nullptr, 0) {}
        ErrorCode shade(Scene&) override { return ERROR_CODE_NONE; }
    };
}

REFLECT_TYPE(PlainMaterialComponent, "PlainMaterialComponent");
REFLECT_TYPE(PlainParticleShader, "PlainParticleShader");
REFLECT_TYPE(PlainMeshComponent, "PlainMeshComponent");

namespace
{
    // Runs the same growth check on any component type that can be built from a type record alone
    // and has addGenerator and m_generators.
    template <typename Component>
    void CheckGeneratorGrowth()
    {
        SCOPED_TRACE(TypeRecordOf<Component>().m_name);
        Component component(&TypeRecordOf<Component>());
        System::GeneratorReferenceList& list = component.m_generators;
        // The list stores pointers, so seven distinct addresses are enough to recognise the
        // entries and their order.
        Rendering::Shader shaders[7];
        Procedurals::Internal::Bindings tables[7];
        std::vector<uint> capacities;
        for (int i = 0; i < 7; ++i)
        {
            ASSERT_TRUE(component.addGenerator(&shaders[i], &tables[i]));
            capacities.push_back(list.m_capacity);
        }
        // The new capacity is the larger of the needed count and one and a half times the old
        // capacity, rounded down. From 1 that gives 1, so the needed 2 wins; from 3 it gives 4.
        // The fifth entry takes 4 to 6, the sixth still fits, and the seventh takes 6 to 9.
        EXPECT_EQ(capacities, (std::vector<uint>{1, 2, 3, 4, 6, 6, 9})) << "4 full grows to 6";
        // The entries have been through several reallocations by now, so this also shows that
        // growing carries the old ones over in order.
        for (int i = 0; i < 7; ++i)
        {
            EXPECT_EQ(list.m_entries[i].m_shader, &shaders[i]) << i;
            EXPECT_EQ(list.m_entries[i].m_bindings, &tables[i]) << i;
        }
        // Emptied for the next update, the storage stays.
        const System::GeneratorReference* storage = list.m_entries;
        list.clear();
        EXPECT_EQ(list.m_count, 0u);
        ASSERT_TRUE(component.addGenerator(&shaders[6], &tables[6]));
        EXPECT_EQ(list.m_entries, storage);
        EXPECT_EQ(list.m_capacity, 9u);
    }
}

TEST(GeneratorLists, GrowToTheLargerOfOneAndAHalfTimesAndTheNeedAndKeepTheirOrder)
{
    CheckGeneratorGrowth<PlainMaterialComponent>();
    CheckGeneratorGrowth<PlainMeshComponent>();
    CheckGeneratorGrowth<PlainParticleShader>();
    // This base can be constructed directly, so it needs no plain subclass like the other three.
    CheckGeneratorGrowth<Compositing::CompositingComponentBase>();
}

TEST(GeneratorLists, AListThatCannotGrowIsLeftAsItWas)
{
    PlainMaterialComponent component(&TypeRecordOf<PlainMaterialComponent>());
    Rendering::Shader shader;
    // Added while allocation still works; it leaves the list full at capacity 1, so the next add
    // has to grow.
    ASSERT_TRUE(component.addGenerator(&shader, nullptr));
    TestSupport::ScopedAllocator failing(0);
    EXPECT_FALSE(component.addGenerator(nullptr, nullptr));
    EXPECT_EQ(component.m_generators.m_count, 1u);
    EXPECT_EQ(component.m_generators.m_entries[0].m_shader, &shader);
}

namespace
{
    // The procedural shader table of the scene-wide GPU resources, here without GL.
    class ProceduralObjects : public ::testing::Test
    {
    protected:
        // A result of 0 from resize means success. The table needs its records before a node
        // creates an object, because the object's shader is looked up there.
        void SetUp() override { ASSERT_EQ(Scene::s_proceduralShaders.resize(Scene::SHADER_RECORD_COUNT), 0u); }
        void TearDown() override
        {
            // The order matters: destroying a procedural object also resets its shader in the
            // table, so the node's object and both scenes go first and the table is released last.
            m_node.releaseObject();
            m_other.unload();
            m_api.unload();
            Scene::ReleaseShaderRecords(Scene::s_proceduralShaders);
        }

        // Null when the node's handle names no live object, which is how the tests see that an
        // object is gone.
        const Procedural* object() const { return m_node.m_procedural.resolve(); }
        // Shader records sit at the index given by the object's id, so an object and its shader
        // share one number.
        static const Rendering::Shader& shaderOf(const Procedural& procedural)
        {
            return Scene::s_proceduralShaders[procedural.m_id].m_shader;
        }

        TestSupport::TestApi m_api;
        // Has a scene of its own, for moving the node from one scene to another.
        TestSupport::TestApi m_other;
        TestProceduralNode m_node;
    };
}

TEST_F(ProceduralObjects, AnEnabledNodeHoldsOneObjectWithTheDefaultSource)
{
    m_node.createObject(m_api);
    ASSERT_NE(object(), nullptr);
    EXPECT_TRUE(m_api.m_scene.owns(m_node.m_procedural));
    EXPECT_EQ(m_node.m_scene, &m_api.m_scene);
    EXPECT_EQ(m_node.m_flags, uint(ProceduralNodeBase::PROCEDURAL_OBJECT_ATTEMPTED));
    EXPECT_STREQ(shaderOf(*object()).m_source, "float main(in vec3 p)\r\n{\r\n    return 1e9f;\r\n}\r\n");
    EXPECT_STREQ(shaderOf(*object()).m_entryPoint, "main");

    const ObjectRef<Procedural> first = m_node.m_procedural;
    // Calling again with the same scene changes nothing: the id stays the same and the pool still
    // holds one object.
    m_node.createObject(m_api);
    EXPECT_EQ(m_node.m_procedural.m_id, first.m_id);
    EXPECT_EQ(m_api.m_scene.getPool<Procedural>().m_count, 1u);
}

TEST_F(ProceduralObjects, ADisabledNodeLosesItsObjectAndGetsANewOneWhenEnabled)
{
    m_node.createObject(m_api);
    // Saved now, because the object can no longer be asked for its id once it is destroyed.
    const uint id = object()->m_id;
    // Replaces the default source, so that finding the default again at the end proves the shader
    // was set up anew and not left over from the first object.
    const_cast<Rendering::Shader&>(shaderOf(*object())).create("float main(in vec3 p) { return length(p); }");

    m_node.m_isEnabled = false;
    // The same call that creates an object releases it when the node is disabled, and it also
    // resets the node's flags and scene.
    m_node.createObject(m_api);
    EXPECT_EQ(object(), nullptr);
    EXPECT_EQ(m_api.m_scene.getPool<Procedural>().m_count, 0u);
    EXPECT_EQ(Scene::s_proceduralShaders[id].m_shader.m_identifier, 0u) << "the object's shader went with it";
    EXPECT_EQ(m_node.m_flags, 0u);
    EXPECT_EQ(m_node.m_scene, nullptr);

    m_node.m_isEnabled = true;
    m_node.createObject(m_api);
    ASSERT_NE(object(), nullptr);
    EXPECT_EQ(m_api.m_scene.getPool<Procedural>().m_count, 1u);
    EXPECT_STREQ(shaderOf(*object()).m_source, ProceduralNodeBase::DEFAULT_SOURCE);
}

// A node has one object at a time: creating it in a second scene removes it from the first, whose
// pool drops to 0, and the handle then belongs to the second scene.
TEST_F(ProceduralObjects, ANewSceneTakesTheObjectOver)
{
    m_node.createObject(m_api);
    m_node.createObject(m_other);
    EXPECT_EQ(m_api.m_scene.getPool<Procedural>().m_count, 0u);
    EXPECT_TRUE(m_other.m_scene.owns(m_node.m_procedural));
}

TEST_F(ProceduralObjects, AFailedCreationIsReportedOnceAndNotRetried)
{
    // Filling the pool to its capacity makes the node's own creation fail for lack of room.
    PackedFreelist<Procedural>& pool = m_api.m_scene.getPool<Procedural>();
    while (pool.m_count < pool.m_capacity)
        ASSERT_TRUE(m_api.m_scene.createObject<Procedural>().isValid());
    LogCapture log;
    m_node.createObject(m_api);
    // The attempted flag stays set after the failure, so this second call neither tries again nor
    // logs a second message.
    m_node.createObject(m_api);
    EXPECT_EQ(object(), nullptr);
    EXPECT_EQ(m_node.m_flags, uint(ProceduralNodeBase::PROCEDURAL_OBJECT_ATTEMPTED));
    EXPECT_EQ(log.count("Unable to create new procedural object for node `TestProceduralNode' (0x7: Out of memory)"),
              1u);
    // Releasing succeeds even though there is no object, and it clears the attempted flag.
    EXPECT_EQ(m_node.releaseObject(), ERROR_CODE_NONE);
    EXPECT_EQ(m_node.m_flags, 0u);
}

namespace
{
    // A texture node of the runtime object's scene and texturing system, with a source image.
    class TextureObjects : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The flag is process-wide, so its value is put aside and restored in TearDown;
            // starting from false lets a test see whether a call set it.
            m_savedDirty = g_textureCacheDirty;
            g_textureCacheDirty = false;
            m_source = m_api.m_scene.createObject<Texture>();
            Texture& source = *m_source.resolve();
            source.m_width = 256;
            source.m_height = 256;
            source.m_bitsPerChannel = 8;
            // Three channels on purpose: the texture made from this source has four, so the tests
            // can tell the conversion from a plain copy.
            source.m_channels = 3;
        }
        void TearDown() override { g_textureCacheDirty = m_savedDirty; }

        // Gives the node the scene, texturing system and source it needs before getTextureObject
        // makes anything. It is kept out of SetUp so that a test can also start without them.
        void attach()
        {
            m_node.m_scene = &m_api.m_scene;
            m_node.m_texturingSystem = &m_api.m_texturingSystem;
            m_node.m_sourceTexture = m_source;
        }

        // Generator lists are found by texture id, so this shows what the texturing system holds
        // for a texture without going through the node.
        const ComponentList* generatorsOf(const Texture& texture) const
        {
            return m_api.m_texturingSystem.m_generatorLists.find(texture.m_id);
        }

        // Declared before the node and therefore destroyed after it, since the node points into
        // this scene and texturing system.
        TestSupport::TestApi m_api;
        TestTextureNode m_node;
        ObjectRef<Texture> m_source;
        bool m_savedDirty = false;
    };
}

TEST_F(TextureObjects, NothingIsMadeWithoutSceneSystemOrSource)
{
    EXPECT_FALSE(m_node.getTextureObject().isValid());
    m_node.m_scene = &m_api.m_scene;
    m_node.m_texturingSystem = &m_api.m_texturingSystem;
    EXPECT_FALSE(m_node.getTextureObject().isValid()) << "no source yet";
    // The one texture in the pool is the source made in SetUp.
    EXPECT_EQ(m_api.m_scene.getPool<Texture>().m_count, 1u);
    EXPECT_FALSE(g_textureCacheDirty);
}

TEST_F(TextureObjects, TheFirstCallMakesTheTextureAndItsGeneratorFromTheSource)
{
    attach();
    // Set before the first call, because the generator made there takes the setting over from the
    // node.
    m_node.m_cacheTexels = true;
    const ObjectRef<Texture> handle = m_node.getTextureObject();
    const Texture* texture = handle.resolve();
    ASSERT_NE(texture, nullptr);
    EXPECT_TRUE(m_api.m_scene.owns(handle));
    EXPECT_TRUE(g_textureCacheDirty);
    EXPECT_EQ(texture->m_flags & 1u, 1u);
    EXPECT_EQ(m_node.m_flags, uint(TexturingEntityNodeBase::TEXTURE_OBJECT_CREATED));
    EXPECT_EQ(texture->m_width, 256u);
    EXPECT_EQ(texture->m_height, 256u);
    EXPECT_EQ(texture->m_bitsPerChannel, 8u);
    EXPECT_EQ(texture->m_channels, 4u) << "three channels are kept as four";

    const ComponentList* generators = generatorsOf(*texture);
    ASSERT_NE(generators, nullptr);
    ASSERT_EQ(generators->m_count, 1u);
    EXPECT_EQ(generators->m_entries[0].m_component, m_node.m_generator);
    const Texturing::TextureGeneratorBase& generator = *m_node.m_generator;
    EXPECT_EQ(generator.m_entity.m_id, handle.m_id);
    EXPECT_EQ(generator.m_system, &m_api.m_texturingSystem);
    EXPECT_EQ(generator.m_scene, &m_api.m_scene);
    EXPECT_TRUE(generator.m_cacheTexels);
    EXPECT_EQ(generator.m_copiedTexture.m_id, m_source.m_id);
    EXPECT_TRUE(m_node.m_isCached);
    EXPECT_EQ(m_node.m_regenerate, 1);

    // Both marks are reset so that the second call can be told from the first: it requests
    // regeneration again, but makes no second texture or generator and leaves the cache flag
    // alone.
    g_textureCacheDirty = false;
    m_node.m_regenerate = 0;
    EXPECT_EQ(m_node.getTextureObject().m_id, handle.m_id) << "made once";
    EXPECT_FALSE(g_textureCacheDirty) << "nothing changed";
    EXPECT_EQ(m_node.m_regenerate, 1);
    EXPECT_EQ(generators->m_count, 1u);
}

TEST_F(TextureObjects, ASourceOfAnotherSizeOrChannelCountMarksTheCacheDirty)
{
    attach();
    // The reference is held across all cases, as the texture is changed in place and not replaced.
    const Texture& texture = *m_node.getTextureObject().resolve();
    struct Case
    {
        const char* name;
        uint width;
        uint bits;
        uint channels;
        bool dirty;
        uint textureChannels;
    };
    // The rows build on each other, so whether the cache gets dirty depends on the row before. One
    // channel is kept as one, while two, three or four become four. The last row therefore changes
    // the source from four channels to two but leaves the texture at four, and nothing is dirty.
    const Case cases[] = {
        {"unchanged", 256, 8, 3, false, 4},     {"grown", 512, 8, 3, true, 4},
        {"one channel", 512, 8, 1, true, 1},    {"still one", 512, 8, 1, false, 1},
        {"deeper", 512, 16, 1, true, 1},        {"four channels", 512, 16, 4, true, 4},
        {"two channels", 512, 16, 2, false, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Texture& source = *m_source.resolve();
        source.m_width = source.m_height = c.width;
        source.m_bitsPerChannel = c.bits;
        source.m_channels = c.channels;
        g_textureCacheDirty = false;
        m_node.getTextureObject();
        EXPECT_EQ(g_textureCacheDirty, c.dirty);
        EXPECT_EQ(texture.m_width, c.width);
        EXPECT_EQ(texture.m_height, c.width);
        EXPECT_EQ(texture.m_bitsPerChannel, c.bits);
        EXPECT_EQ(texture.m_channels, c.textureChannels);
    }
}

TEST_F(TextureObjects, ATextureDestroyedElsewhereIsNotMadeAgain)
{
    attach();
    const ObjectRef<Texture> handle = m_node.getTextureObject();
    // Destroys the texture behind the node's back; the node still holds the old handle and does
    // not replace it on the next call.
    m_api.m_scene.destroyObject(handle);
    const ObjectRef<Texture> after = m_node.getTextureObject();
    EXPECT_FALSE(after.isValid());
    EXPECT_EQ(after.m_id, 0u) << "a handle that does not resolve comes back with id 0";
    EXPECT_EQ(after.m_pool, handle.m_pool);
    EXPECT_EQ(m_api.m_scene.getPool<Texture>().m_count, 1u) << "only the source is left";
}

TEST_F(TextureObjects, AGeneratorThatCannotBeAttachedTakesItsTextureAlongAndIsTriedAgain)
{
    attach();
    {
        LogCapture log;
        // The texture's new list cannot grow to hold the generator.
        TestSupport::ScopedAllocator failing(0);
        EXPECT_FALSE(m_node.getTextureObject().isValid());
        EXPECT_EQ(log.count("Failed to create generator for texture object (0x7: Out of memory)"), 1u);
    }
    EXPECT_EQ(m_api.m_scene.getPool<Texture>().m_count, 1u);
    // With the flag cleared, the node counts as having no texture yet, so the next call starts
    // over; contrast this with the procedural node, which does not retry.
    EXPECT_EQ(m_node.m_flags, 0u);
    EXPECT_EQ(m_node.m_generator, nullptr);
    EXPECT_TRUE(m_node.getTextureObject().isValid());
    EXPECT_NE(m_node.m_generator, nullptr);
}

TEST(TexturingSystem, AComponentNeedsALiveTexture)
{
    TestSupport::TestApi api;
    LogCapture log;
    // A default handle refers to no texture, so adding a component to it returns null.
    const ObjectRef<Texture> none;
    EXPECT_EQ(api.m_texturingSystem.addComponent<Texturing::GenerateTextureComponent>(none), nullptr);
    const ObjectRef<Texture> texture = api.m_scene.createObject<Texture>();
    Texturing::GenerateTextureComponent* first =
        api.m_texturingSystem.addComponent<Texturing::GenerateTextureComponent>(texture);
    Texturing::GenerateTextureComponent* second =
        api.m_texturingSystem.addComponent<Texturing::GenerateTextureComponent>(texture);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->m_priority, 0.0f);
    // The priority is the number of components already in the list: 0 for the first and 1 for the
    // second.
    EXPECT_EQ(second->m_priority, 1.0f) << "the position in the texture's list";
    // Clearing drops the texture's whole list, not just the components in it, so no lists are
    // counted afterwards.
    api.m_texturingSystem.clear();
    EXPECT_EQ(api.m_texturingSystem.m_generatorLists.m_count, 0u);
}
