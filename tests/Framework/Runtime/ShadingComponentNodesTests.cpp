/*
 * Follows shading component nodes from their members and links to the components they keep on the
 * Materials of linked material nodes, and on to the shader text the shading system composes. A
 * test sets up a node, links it to a material node that has already been updated, calls the node's
 * update and inspects what componentsOn finds. Components that are given up stay in the system's
 * lists with an invalid entity until the system's own update removes them, so tests that reuse a
 * material disable the node first. The factory, the property editors and the storing of a project
 * are covered as well. The material-shader tables are static and so shared between tests, which is
 * why the fixture prepares and releases them around every test.
 */
#include "../ContainerTestSupport.h"
#include "../GuiTestSupport.h"
#include "ProjectTestSupport.h"

#include "Runtime/GeneratorNodeBase.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/ShadingComponentNodes.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace Runtime;
using Shading::MaterialComponentBase;
using TestSupport::LogCapture;

namespace
{
    // A generator of the tests' own: its snippet scales the colour by its number.
    class ScaleGeneratorNode : public GeneratorNodeBase
    {
    public:
        // The node hands its base the type record of this very class, the one REFLECT_TYPE names
        // below.
        ScaleGeneratorNode() : GeneratorNodeBase(&TypeRecordOf<ScaleGeneratorNode>()) {}

        void update(APIBase&) override
        {
            // The text takes about seventy characters with the small priorities used here, well
            // within the buffer; snprintf would cut a longer one short.
            char source[128];
            std::snprintf(source, sizeof(source),
                          "void main(in vec3 uvw, inout vec4 color)\r\n{\r\n    color.xyz *= %.1f;\r\n}\r\n",
                          m_priority);
            // The priority is printed into the snippet with one decimal, so priority 3 gives
            // "color.xyz *= 3.0;" and generators of different priority have different code. The
            // enabled flag is not looked at: a disabled generator has its code made as well.
            m_code.create(source);
            writeParameters();
        }
    };
}

REFLECT_TYPE(ScaleGeneratorNode, "ShadingComponentNodesTests::ScaleGeneratorNode");

namespace
{
    // Nothing refers to this object by name; constructing it at program start is its whole use.
    const NodeTypeRegistration<ScaleGeneratorNode> g_scaleGeneratorRegistration;

    // A project of one layer in a scratch folder, with the material-shader tables the shading
    // system fills.
    class ShadingComponentNodes : public TestSupport::ProjectFolder
    {
    protected:
        void SetUp() override
        {
            ProjectFolder::SetUp();
            // The tables are static members of Scene and outlive a test, so they are sized and
            // emptied here rather than relied on to be fresh.
            ASSERT_EQ(Scene::s_materialShaders.resize(Scene::SHADER_RECORD_COUNT), ERROR_CODE_NONE);
            Scene::s_materialShaderIds.clear();
            // The helper add puts its nodes into layer 1, so the layer has to exist before a test
            // body starts.
            m_api.addLayer(1);
        }

        void TearDown() override
        {
            // The project goes first, while the shader tables its materials may have entries in
            // still exist; the tables are released next and the base fixture's folder last, the
            // reverse of SetUp.
            m_api.unload();
            Scene::s_materialShaderIds.clear();
            Scene::ReleaseShaderRecords(Scene::s_materialShaders);
            ProjectFolder::TearDown();
        }

        template <typename T>
        T& add(uint id)
        {
            // The project owns the node, so tests never delete it. The id is what other nodes'
            // links refer to.
            return m_api.addNodeObject<T>(1, id);
        }

        // A material node with its Material made.
        MaterialNode& addMaterial(uint id)
        {
            MaterialNode& node = add<MaterialNode>(id);
            // The Material exists only after this update, and a shading node updated before it
            // would find nothing to attach a component to.
            node.update(m_api);
            EXPECT_TRUE(node.m_object.isValid());
            return node;
        }

        // Makes a generator ready to be linked. The priority is set before the update because the
        // update prints it into the snippet, and a disabled generator is updated too, so that
        // leaving it out has to be the work of whoever gathers the links.
        ScaleGeneratorNode& addGenerator(uint id, float priority, bool enabled = true)
        {
            ScaleGeneratorNode& node = add<ScaleGeneratorNode>(id);
            node.m_priority = priority;
            node.m_isEnabled = enabled;
            node.update(m_api);
            return node;
        }

        // The live components on the node's material, in list order.
        std::vector<MaterialComponentBase*> componentsOn(const ShadingEntityNodeBase& material) const
        {
            std::vector<MaterialComponentBase*> found;
            const Material* object = material.m_object.resolve();
            // The system files its components under the id of the Material object, not of the
            // node. A material node without an object, or a Material without components, ends as
            // an empty result.
            const ComponentList* list = object ? m_api.m_shadingSystem.m_componentLists.find(object->m_id) : nullptr;
            for (uint i = 0; list && i < list->m_count; ++i)
            {
                auto* component = static_cast<MaterialComponentBase*>(list->m_entries[i].m_component);
                // A component that was given up keeps its place in the list until the system's
                // next update; its invalid entity is what tells it from a live one.
                if (component->m_entity.isValid())
                    found.push_back(component);
            }
            return found;
        }

        // Returns the material's single component as a T, or null when there is none or more than
        // one, so callers check the pointer before using it. A wrong type is recorded as a failure
        // but does not stop the test.
        template <typename T>
        T* onlyComponent(const ShadingEntityNodeBase& material) const
        {
            const std::vector<MaterialComponentBase*> components = componentsOn(material);
            // A fatal assertion can only be used in a function returning void, hence the
            // expectation followed by a check of its own.
            EXPECT_EQ(components.size(), 1u);
            if (components.size() != 1)
                return nullptr;
            EXPECT_EQ(components[0]->m_typeRecord, &TypeRecordOf<T>());
            return static_cast<T*>(components[0]);
        }

        // Has the system drop given-up components, order the remaining ones by priority and
        // compose the material shaders. Tests call it where they depend on one of these.
        ErrorCode updateSystem() { return m_api.m_shadingSystem.update(m_api.m_scene, 0.0f); }

        TestSupport::TestApi m_api;
    };

    // Gathers the names of a node's registered properties. The set makes the comparison
    // independent of the order in which the hashed map is walked.
    std::set<std::string> PropertyKeys(const NodeBase& node)
    {
        std::set<std::string> keys;
        for (const auto& [hash, property] : node.m_nodeProperties)
            keys.insert(property.m_name);
        return keys;
    }

    // The properties the family has in common. The domain warping node has exactly these, several
    // types add to them, the colour and constant nodes lose the three transform entries, and the
    // code node keeps just the blend mask flag.
    const std::set<std::string> BASE_KEYS = {"m_useShadingLayerAsBlendMask",
                                             "m_mode",
                                             "m_blendMode",
                                             "m_blendAmount",
                                             "m_blendChannels",
                                             "m_outputChannels",
                                             "m_translate",
                                             "m_rotate",
                                             "m_scale"};

    // Derives a type's expected names from a base set. The set is taken by value, so BASE_KEYS
    // itself stays as it is for the next row.
    std::set<std::string> Keys(std::set<std::string> keys, std::initializer_list<const char*> added,
                               std::initializer_list<const char*> removed = {})
    {
        for (const char* key : added)
            keys.insert(key);
        // Erasing a name that is not there does nothing, so a misspelt entry shows up later, as a
        // difference from the node's real properties.
        for (const char* key : removed)
            keys.erase(key);
        return keys;
    }
}

// Each of the eleven types: made by its identifier, its names and texts, its properties and the
// base defaults it changes.
TEST_F(ShadingComponentNodes, EachTypeHasItsPropertiesAndDefaults)
{
    // The colour and constant rows take these out, as those two nodes register no transform.
    const char* const TRANSFORM[] = {"m_translate", "m_rotate", "m_scale"};
    const struct
    {
        const TypeRecord* type;
        const char* displayName;
        // Null means that the node must have no description at all; otherwise the description has
        // to begin with this text.
        const char* helpStart;
        std::set<std::string> keys;
        uint mode;
        float blendAmount;
        uint outputChannels;
    } cases[] = {
        {&TypeRecordOf<ColorShadingNode>(), "Color", nullptr,
         Keys(BASE_KEYS, {"m_color"}, {TRANSFORM[0], TRANSFORM[1], TRANSFORM[2]}), 0, 1.0f, 1},
        {&TypeRecordOf<ConstantShadingNode>(), "Constant", nullptr,
         Keys(BASE_KEYS, {"m_constant"}, {TRANSFORM[0], TRANSFORM[1], TRANSFORM[2]}), 0, 1.0f, 1},
        {&TypeRecordOf<FractalNoiseShadingNode>(), "Fractal noise", nullptr,
         Keys(BASE_KEYS, {"m_colorRamp", "m_numOctaves"}), 0, 1.0f, 1},
        {&TypeRecordOf<GradientShadingNode>(), "Gradient", nullptr,
         Keys(BASE_KEYS, {"m_grayscaleGradient", "m_invertGradient", "m_gradientMode", "m_power", "m_multiply",
                          "m_offset", "m_colorRamp"}),
         0, 1.0f, 1},
        {&TypeRecordOf<CodeShadingNode>(), "Code", "The shading code node allows to script",
         {"m_useShadingLayerAsBlendMask", "m_shader", "m_source", "m_readSource", "m_bindings"}, 0, 1.0f, 1},
        {&TypeRecordOf<DomainWarpingNode>(), "Domain warping", nullptr, BASE_KEYS, 0, 1.0f, 1},
        {&TypeRecordOf<ImageShadingNode>(), "Image", "The image node allows",
         Keys(BASE_KEYS, {"m_texture", "m_generators", "m_power", "m_multiply", "m_offset"}), 4, 1.0f, 1},
        {&TypeRecordOf<SliceCombinerShadingNode>(), "Slice combiner", "The slice combiner node allows",
         Keys(BASE_KEYS, {"m_material"}), 0, 0.5f, 31},
        {&TypeRecordOf<StochasticTileNode>(), "Stochastic tiling", "The stochastic tiling node allows",
         Keys(BASE_KEYS, {"m_texture"}), 4, 1.0f, 1},
        {&TypeRecordOf<TriplanarMappingNode>(), "Triplanar mapping", "The triplanar mapping node allows",
         Keys(BASE_KEYS, {"m_texture", "m_sharpness"}), 0, 1.0f, 1},
        {&TypeRecordOf<VoronoiCellsNode>(), "Voronoi cells", nullptr,
         Keys(BASE_KEYS, {"m_noiseMode", "m_noisePower", "m_noiseOffset", "m_noiseThreshold", "m_colorRamp"}), 0, 1.0f,
         1},
    };
    for (const auto& c : cases)
    {
        const char* name = c.type->m_name;
        EXPECT_EQ(c.type->m_hash, HashString(name)) << name;
        // The factory is searched by the hash of the type's name, which the line above shows to be
        // the identifier of the type.
        const auto entry = g_nodeFactory.find(c.type->m_hash);
        ASSERT_NE(entry, g_nodeFactory.end()) << name;
        // The node belongs to the test, not to a project, and is returned through m_destroy of the
        // same factory entry at the end of the pass.
        NodeBase* node = entry->second.m_create();
        ASSERT_NE(node, nullptr) << name;
        // The cast holds because every type in the table derives from ShadingComponentNodeBase.
        auto& shading = *static_cast<ShadingComponentNodeBase*>(node);
        EXPECT_EQ(node->m_type, c.type) << name;
        EXPECT_EQ(node->m_kind, NODE_KIND_COMPONENT) << name;
        EXPECT_EQ(node->m_system, NODE_SYSTEM_SHADING) << name;
        EXPECT_EQ(node->m_nodeRef->m_system, NODE_SYSTEM_SHADING) << name;
        EXPECT_EQ(node->m_nodeRef->m_mode, NODE_REF_MODE_MULTIPLE) << name;
        EXPECT_STREQ(node->m_displayName, c.displayName) << name;
        // Calling rfind with position 0 tests the start of the string only. A missing description
        // is turned into an empty string first, as a std::string must not be made from a null
        // pointer.
        if (c.helpStart)
            EXPECT_EQ(std::string(node->m_description ? node->m_description : "").rfind(c.helpStart, 0), 0u) << name;
        else
            EXPECT_EQ(node->m_description, nullptr) << name;
        EXPECT_EQ(PropertyKeys(*node), c.keys) << name;
        EXPECT_EQ(uint(shading.m_mode), c.mode) << name;
        EXPECT_EQ(uint(shading.m_blendMode), 4u) << name;
        EXPECT_EQ(shading.m_blendAmount, c.blendAmount) << name;
        // 7 is 1 + 2 + 4, the lowest three bits of the mask.
        EXPECT_EQ(shading.m_blendChannels, 7u) << name;
        // The slice combiner's 31 is 1 + 2 + 4 + 8 + 16: five of the six output channels, without
        // the shading layer's 32. The other types start with the first channel alone.
        EXPECT_EQ(shading.m_outputChannels, c.outputChannels) << name;
        EXPECT_FALSE(shading.m_useShadingLayerAsBlendMask) << name;
        EXPECT_EQ(shading.m_scale, glm::vec3(1.0f)) << name;
        entry->second.m_destroy(node);
    }

    CodeShadingNode& code = add<CodeShadingNode>(1);
    // The default source uses bare line feeds, which the exact prefix on the next line depends on.
    EXPECT_EQ(code.m_common.m_source.find('\r'), std::string::npos);
    EXPECT_EQ(code.m_common.m_source.rfind("void main(Surface surface, inout Material material)\n{\n", 0), 0u);
    // An asset id of -1 stands for no asset, in which case the inline source is in force.
    EXPECT_EQ(code.m_shader.m_id, -1);
    EXPECT_EQ(std::string(code.m_codeDescription).rfind("The shader for a code shading node must have", 0), 0u);
    // The maximum belongs to the property and does not bind the member: another test stores 9
    // octaves and finds 9 in the component.
    EXPECT_EQ(add<FractalNoiseShadingNode>(2).findProperty("m_numOctaves")->m_uintMax, 6u);
    // With a single reference a second link replaces the first; the generator test traces this.
    EXPECT_EQ(add<VoronoiCellsNode>(3).m_colorRamp.m_mode, NODE_REF_MODE_SINGLE);
}

// One component per linked material node, none for links of other kinds, each given up alone.
TEST_F(ShadingComponentNodes, ComponentsFollowTheLinkedMaterials)
{
    MaterialNode& first = addMaterial(1);
    MaterialNode& second = addMaterial(2);
    ShapeNode& shape = add<ShapeNode>(3);
    // The shape is updated so that it is a working geometry node; it is passed over because of its
    // kind, not because it was left unprepared.
    shape.update(m_api);
    add<ColorShadingNode>(4);
    ColorShadingNode& node = add<ColorShadingNode>(5);
    // Five links, of which two name material nodes. Id 99 belongs to no node and has to be skipped
    // without an error.
    for (uint id : {1u, 2u, 3u, 4u, 99u})
        node.m_nodeRef->addLink(id);
    node.update(m_api);
    ASSERT_EQ(node.m_components.m_components.size(), 2u) << "a geometry node, a component node and a missing id give none";
    ASSERT_EQ(componentsOn(first).size(), 1u);
    ASSERT_EQ(componentsOn(second).size(), 1u);
    // Both pointers are remembered so that the next update can be shown to keep one component in
    // place and give up the other.
    MaterialComponentBase* kept = componentsOn(second)[0];
    MaterialComponentBase* dropped = componentsOn(first)[0];
    EXPECT_NE(kept, dropped);

    node.m_nodeRef->clear();
    node.m_nodeRef->addLink(2);
    node.update(m_api);
    // The component may still be read here, since its storage is not taken back before the
    // system's update below.
    EXPECT_FALSE(dropped->m_entity.isValid()) << "the unlinked material's component is given up";
    EXPECT_EQ(componentsOn(second), std::vector<MaterialComponentBase*>{kept}) << "the other one is kept as it is";
    ASSERT_EQ(updateSystem(), ERROR_CODE_NONE);
    // Once its last component is swept away, the material has no list left, not merely an empty
    // one.
    EXPECT_EQ(m_api.m_shadingSystem.m_componentLists.find(first.m_object.resolve()->m_id), nullptr);

    // A material made anew gets a new component.
    second.m_isEnabled = false;
    // The disabled node gives up its Material, and the update after enabling makes another one,
    // whose id has no components yet.
    second.update(m_api);
    second.m_isEnabled = true;
    second.update(m_api);
    // The material has to be updated first: the shading node compares its components with the
    // Material its link holds now.
    node.update(m_api);
    ASSERT_EQ(componentsOn(second).size(), 1u);
    // The entry for the old Material is replaced rather than joined by the new one, so the count
    // stays at one.
    EXPECT_EQ(node.m_components.m_components.size(), 1u);

    node.m_isEnabled = false;
    node.update(m_api);
    EXPECT_TRUE(componentsOn(second).empty()) << "a disabled node gives everything up";
    EXPECT_TRUE(node.m_components.m_components.empty());
}

// Destruction alone has to release the components: no update with the node disabled comes before
// it.
TEST_F(ShadingComponentNodes, DestroyingTheNodeGivesItsComponentsUp)
{
    MaterialNode& material = addMaterial(1);
    const auto entry = g_nodeFactory.find(TypeRecordOf<GradientShadingNode>().m_hash);
    ASSERT_NE(entry, g_nodeFactory.end());
    // The node is made through the factory rather than with add, because a node owned by the
    // project could not be destroyed by the test.
    auto* node = static_cast<GradientShadingNode*>(entry->second.m_create());
    node->m_nodeRef->addLink(1);
    node->update(m_api);
    ASSERT_EQ(componentsOn(material).size(), 1u);
    entry->second.m_destroy(node);
    // The system has not run since, so the component may still be listed; componentsOn passes over
    // it because its entity is no longer valid.
    EXPECT_TRUE(componentsOn(material).empty());
}

// What the synchronisation and the updates write: only the colour, the constant and the blend
// amount are clamped, every other value is copied as it is.
TEST_F(ShadingComponentNodes, ValuesReachTheComponents)
{
    MaterialNode& material = addMaterial(1);
    const struct
    {
        const char* name;
        // Makes and fills a node when its case is run, so the nodes come into being one after
        // another and not while the table is built.
        std::function<ShadingComponentNodeBase&()> make;
        std::function<void(const MaterialComponentBase&)> check;
    } cases[] = {
        {"colour and an amount above 1",
         [&]() -> ShadingComponentNodeBase& {
             auto& node = add<ColorShadingNode>(10);
             // Clamping works per channel: 2.0 becomes 1.0, 0.5 stays, and -1.0 becomes 0.0.
             node.m_color = {2.0f, 0.5f, -1.0f};
             node.m_blendAmount = 1.7f;
             return node;
         },
         [](const MaterialComponentBase& c) {
             EXPECT_EQ(static_cast<const Shading::ColorMaterialComponent&>(c).m_color, glm::vec3(1.0f, 0.5f, 0.0f));
             EXPECT_EQ(c.m_blendAmount, 1.0f);
         }},
        {"constant and an amount below 0",
         [&]() -> ShadingComponentNodeBase& {
             auto& node = add<ConstantShadingNode>(11);
             node.m_constant = 1.5f;
             // The other end of the blend amount's range: -0.3 is raised to 0, as 1.7 was lowered
             // to 1 in the case above.
             node.m_blendAmount = -0.3f;
             return node;
         },
         [](const MaterialComponentBase& c) {
             EXPECT_EQ(static_cast<const Shading::ConstantMaterialComponent&>(c).m_constant, 1.0f);
             EXPECT_EQ(c.m_blendAmount, 0.0f);
         }},
        {"base values",
         [&]() -> ShadingComponentNodeBase& {
             auto& node = add<DomainWarpingNode>(12);
             node.m_priority = 3.5f;
             // 9 is no listed mode and 20 no listed blend mode. The casts force them in, to show
             // that the update does not correct them; the fallback happens in the editors.
             node.m_mode = MaterialComponentBase::Mode(9);
             node.m_blendMode = Compositing::Internal::BlendMode(20);
             node.m_blendChannels = 5;
             // 34 is 32 + 2, so a mask with gaps passes through whole.
             node.m_outputChannels = 34;
             node.m_useShadingLayerAsBlendMask = true;
             node.m_translate = {1.0f, -2.0f, 3.0f};
             node.m_rotate = {90.0f, 0.0f, 450.0f};
             // A zero and a negative scale are copied as well, so code using the component cannot
             // count on positive values.
             node.m_scale = {2.0f, 0.0f, -1.0f};
             return node;
         },
         [](const MaterialComponentBase& c) {
             EXPECT_EQ(c.m_priority, 3.5f);
             EXPECT_EQ(c.m_mode, 9u);
             EXPECT_EQ(c.m_blendMode, 20u);
             EXPECT_EQ(c.m_blendChannels, 5u);
             EXPECT_EQ(c.m_outputChannels, 34u);
             EXPECT_TRUE(c.m_useShadingLayerAsBlendMask);
             EXPECT_EQ(c.m_translate, glm::vec3(1.0f, -2.0f, 3.0f));
             EXPECT_EQ(c.m_rotate, glm::vec3(90.0f, 0.0f, 450.0f)) << "degrees, unchanged";
             EXPECT_EQ(c.m_scale, glm::vec3(2.0f, 0.0f, -1.0f));
         }},
        {"gradient",
         [&]() -> ShadingComponentNodeBase& {
             auto& node = add<GradientShadingNode>(13);
             node.m_grayscaleGradient = true;
             node.m_invertGradient = true;
             node.m_gradientMode = Shading::GradientMaterialComponent::GradientMode(7);
             node.m_power = -2.0f;
             node.m_multiply = 3.0f;
             node.m_offset = -0.5f;
             return node;
         },
         [](const MaterialComponentBase& c) {
             const auto& g = static_cast<const Shading::GradientMaterialComponent&>(c);
             EXPECT_TRUE(g.m_grayscaleGradient);
             EXPECT_TRUE(g.m_invertGradient);
             EXPECT_EQ(g.m_gradientMode, 7u);
             EXPECT_EQ(g.m_power, -2.0f);
             EXPECT_EQ(g.m_multiply, 3.0f);
             EXPECT_EQ(g.m_offset, -0.5f);
         }},
        {"Voronoi cells",
         [&]() -> ShadingComponentNodeBase& {
             auto& node = add<VoronoiCellsNode>(14);
             // The check below expects the number 3, which ties the enumerator to its value.
             node.m_noiseMode = Shading::VoronoiCellsMaterialComponent::NOISE_MODE_F1_PLUS_F2;
             node.m_noisePower = 2.0f;
             node.m_noiseOffset = -1.0f;
             node.m_noiseThreshold = 1.5f;
             return node;
         },
         [](const MaterialComponentBase& c) {
             const auto& v = static_cast<const Shading::VoronoiCellsMaterialComponent&>(c);
             EXPECT_EQ(v.m_noiseMode, 3u);
             EXPECT_EQ(v.m_noisePower, 2.0f);
             EXPECT_EQ(v.m_noiseOffset, -1.0f);
             EXPECT_EQ(v.m_noiseThreshold, 1.5f);
         }},
        {"fractal noise",
         [&]() -> ShadingComponentNodeBase& {
             auto& node = add<FractalNoiseShadingNode>(15);
             // Three above the property's maximum of 6, and still handed on.
             node.m_numOctaves = 9;
             return node;
         },
         [](const MaterialComponentBase& c) {
             EXPECT_EQ(static_cast<const Shading::FractalNoiseMaterialComponent&>(c).m_numOctaves, 9u);
         }},
        {"triplanar",
         [&]() -> ShadingComponentNodeBase& {
             auto& node = add<TriplanarMappingNode>(16);
             node.m_sharpness = 0.25f;
             return node;
         },
         [](const MaterialComponentBase& c) {
             const auto& t = static_cast<const Shading::TriplanarMappingMaterialComponent&>(c);
             EXPECT_EQ(t.m_sharpness, 0.25f);
             // Without a texture link the component holds the empty handle.
             EXPECT_FALSE(t.m_texture.isValid());
         }},
        {"image",
         [&]() -> ShadingComponentNodeBase& {
             auto& node = add<ImageShadingNode>(17);
             node.m_power = 2.0f;
             node.m_multiply = -1.0f;
             node.m_offset = 4.0f;
             return node;
         },
         [](const MaterialComponentBase& c) {
             const auto& i = static_cast<const Shading::ImageMaterialComponent&>(c);
             // The node's default mode, 4 for the image type, reaches the component although this
             // case never sets it.
             EXPECT_EQ(i.m_mode, 4u);
             EXPECT_EQ(i.m_power, 2.0f);
             EXPECT_EQ(i.m_multiply, -1.0f);
             EXPECT_EQ(i.m_offset, 4.0f);
         }},
    };
    for (const auto& c : cases)
    {
        // The checks carry no case name of their own, so the trace adds it to their failure
        // messages.
        SCOPED_TRACE(c.name);
        ShadingComponentNodeBase& node = c.make();
        node.m_nodeRef->addLink(1);
        node.update(m_api);
        const std::vector<MaterialComponentBase*> components = componentsOn(material);
        // One live component is expected, which holds because the node of the previous case was
        // disabled at the end of its pass.
        ASSERT_EQ(components.size(), 1u);
        c.check(*components[0]);
        node.m_isEnabled = false;
        node.update(m_api);
        // Sweeps the component just given up, so the material's list does not grow from case to
        // case.
        ASSERT_EQ(updateSystem(), ERROR_CODE_NONE);
    }
}

// Generators join a component's list enabled and in priority order; the Voronoi ramp is a single
// link, the others are lists.
TEST_F(ShadingComponentNodes, GeneratorsAreGatheredByPriority)
{
    MaterialNode& material = addMaterial(1);
    // The priorities 3, 1 and 2 go against the order of the ids 20, 21 and 22, so neither id order
    // nor link order could pass for priority order.
    const ScaleGeneratorNode& three = addGenerator(20, 3.0f);
    const ScaleGeneratorNode& one = addGenerator(21, 1.0f);
    const ScaleGeneratorNode& two = addGenerator(22, 2.0f);
    // With priority 0 this one would come first if disabled generators were not left out.
    addGenerator(23, 0.0f, false);
    // A material node among the links, to be passed over as it is no generator.
    addMaterial(24);

    // The entries point at the generator nodes' own code members, so comparing addresses shows
    // exactly which nodes were gathered and in what order.
    auto shaders = [](const MaterialComponentBase& component) {
        std::vector<const Rendering::Shader*> list;
        for (uint i = 0; i < component.m_generators.m_count; ++i)
            list.push_back(component.m_generators.m_entries[i].m_shader);
        return list;
    };
    const std::vector<const Rendering::Shader*> byPriority = {&one.m_code, &two.m_code, &three.m_code};

    GradientShadingNode& gradient = add<GradientShadingNode>(10);
    gradient.m_nodeRef->addLink(1);
    for (uint id : {20u, 21u, 22u, 23u, 24u})
        gradient.m_colorRamp.addLink(id);
    gradient.update(m_api);
    const auto* component = onlyComponent<Shading::GradientMaterialComponent>(material);
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(shaders(*component), byPriority) << "disabled and non-generator links are left out";
    EXPECT_EQ(component->m_generators.m_entries[0].m_bindings, &one.m_parameters) << "the node's own table, not a copy";
    // The update sorts the node's own links too, the ones left out included: 23 with priority 0
    // comes first, 21 stands at index 2, 22 follows and 20 with priority 3 ends at index 4.
    EXPECT_EQ(gradient.m_colorRamp.getLink(0), 23u) << "the link list stays sorted";
    EXPECT_EQ(gradient.m_colorRamp.getLink(2), 21u);
    EXPECT_EQ(gradient.m_colorRamp.getLink(4), 20u);

    gradient.m_colorRamp.clear();
    gradient.m_colorRamp.addLink(22);
    gradient.update(m_api);
    // The component pointer from before is still good, as the material link did not change; just
    // its generator list is filled again.
    EXPECT_EQ(shaders(*component), std::vector<const Rendering::Shader*>{&two.m_code}) << "renewed every frame";
    // Given up here so that the cases below find a single component on the shared material.
    gradient.m_isEnabled = false;
    gradient.update(m_api);

    const struct
    {
        const char* name;
        std::function<GeneratorShadingNodeBase&()> make;
        std::vector<const Rendering::Shader*> expected;
    } links[] = {
        {"Voronoi: the second replaces the first",
         [&]() -> GeneratorShadingNodeBase& {
             // The single link ends up holding 20, the generator of priority 3.
             auto& node = add<VoronoiCellsNode>(11);
             node.m_colorRamp.addLink(21);
             node.m_colorRamp.addLink(20);
             return node;
         },
         {&three.m_code}},
        {"fractal noise: the second is added",
         [&]() -> GeneratorShadingNodeBase& {
             auto& node = add<FractalNoiseShadingNode>(12);
             // Added as 20 then 21, gathered as 21 then 20, because priority 1 comes before
             // priority 3.
             node.m_colorRamp.addLink(20);
             node.m_colorRamp.addLink(21);
             return node;
         },
         {&one.m_code, &three.m_code}},
        {"image: its generator list",
         [&]() -> GeneratorShadingNodeBase& {
             auto& node = add<ImageShadingNode>(13);
             // The image node keeps its generators in m_generators instead of a colour ramp; 22
             // then 21 is gathered as priorities 1 and 2.
             node.m_generators.addLink(22);
             node.m_generators.addLink(21);
             return node;
         },
         {&one.m_code, &two.m_code}},
    };
    for (const auto& c : links)
    {
        // Removes what the previous pass, or the gradient node before the loop, gave up.
        ASSERT_EQ(updateSystem(), ERROR_CODE_NONE) << c.name;
        GeneratorShadingNodeBase& node = c.make();
        node.m_nodeRef->addLink(1);
        node.update(m_api);
        const std::vector<MaterialComponentBase*> components = componentsOn(material);
        ASSERT_EQ(components.size(), 1u) << c.name;
        EXPECT_EQ(shaders(*components[0]), c.expected) << c.name;
        node.m_isEnabled = false;
        node.update(m_api);
    }
}

// Two nodes on one material: the lower priority is composed first, the other blends over it.
TEST_F(ShadingComponentNodes, PrioritiesOrderTheMaterialsStack)
{
    MaterialNode& material = addMaterial(1);
    // The colour node is made and updated first but has the higher priority, so the expected order
    // cannot come from the order of insertion.
    ColorShadingNode& later = add<ColorShadingNode>(10);
    ConstantShadingNode& earlier = add<ConstantShadingNode>(11);
    later.m_priority = 2.0f;
    earlier.m_priority = 1.0f;
    // The casts give both entries one type, without which the list in the loop could not be
    // deduced.
    for (NodeBase* node : {static_cast<NodeBase*>(&later), static_cast<NodeBase*>(&earlier)})
    {
        node->m_nodeRef->addLink(1);
        node->update(m_api);
    }
    // The components stand in priority order, and the shader record is written, once the system
    // has run.
    ASSERT_EQ(updateSystem(), ERROR_CODE_NONE);
    const std::vector<MaterialComponentBase*> stack = componentsOn(material);
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(stack[0]->m_typeRecord, &TypeRecordOf<Shading::ConstantMaterialComponent>());
    EXPECT_EQ(stack[1]->m_typeRecord, &TypeRecordOf<Shading::ColorMaterialComponent>());
    // Shader records are looked up by the id of the Material object, like the component lists.
    const Scene::ShaderRecord* record = Scene::FindMaterialShader(material.m_object.resolve()->m_id);
    ASSERT_NE(record, nullptr);
    const std::string text = record->m_shader.m_source ? record->m_shader.m_source : "";
    // The numbers follow the sorted stack: _mat_0 is the constant component and runs first, _mat_1
    // is the colour and works on its result.
    EXPECT_NE(text.find("    _mat_0(surface, material);\r\n    _mat_1(surface, material);\r\n"), std::string::npos);
}

// The texture and material links: the exposed texture of a texturing entity, the Material of a
// material node, else the empty handle.
TEST_F(ShadingComponentNodes, SliceCombinerTakesTheLinkedMaterialOnly)
{
    MaterialNode& material = addMaterial(1);
    MaterialNode& other = addMaterial(2);
    // A node of the shading family that has no Material to offer, for the second case.
    add<ColorShadingNode>(3);
    SliceCombinerShadingNode& node = add<SliceCombinerShadingNode>(10);
    node.m_nodeRef->addLink(1);
    const struct
    {
        const char* name;
        // -1 leaves the link list empty; 77 is the id of no node.
        int link;
        // 0 is the id of an empty handle. The material's id can be read while the table is built
        // because addMaterial has already updated the node.
        uint expected;
    } cases[] = {
        {"material node", 2, other.m_object.m_id},
        {"component node", 3, 0},
        {"missing node", 77, 0},
        {"no link", -1, 0},
    };
    for (const auto& c : cases)
    {
        // The same node serves every case, so the link is cleared and the update has to overwrite
        // the handle from the pass before, also when the result is empty.
        node.m_material.clear();
        if (c.link >= 0)
            node.m_material.addLink(uint(c.link));
        node.update(m_api);
        const auto* component = onlyComponent<Shading::SliceCombinerMaterialComponent>(material);
        ASSERT_NE(component, nullptr) << c.name;
        EXPECT_EQ(component->m_material.m_id, c.expected) << c.name;
        // The slice combiner's own defaults, half blending and mask 31, arrive whatever the link
        // resolves to.
        EXPECT_EQ(component->m_blendAmount, 0.5f) << c.name;
        EXPECT_EQ(component->m_outputChannels, 31u) << c.name;
    }
}

// The code node hands its components the text in force and its bindings from index 0.
TEST_F(ShadingComponentNodes, CodeNodeGivesItsTextAndBindings)
{
    MaterialNode& material = addMaterial(1);
    CodeShadingNode& node = add<CodeShadingNode>(10);
    node.m_nodeRef->addLink(1);
    Runtime::Internal::Bindings::Binding& vector = *node.m_common.m_bindings.insertBinding();
    std::strcpy(vector.m_name, "Vector");
    // The four floats are then written straight into the binding's value storage.
    node.m_common.m_bindings.setType(vector, Runtime::Internal::Bindings::BINDING_TYPE_VECTOR);
    const float value[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    std::memcpy(vector.m_value, value, sizeof(value));

    // The file has carriage returns and the expected text has none, so reading an asset is shown
    // to normalise its line ends.
    write("stripes.glsl", "void main(Surface surface, inout Material material)\r\n{\r\n}\r\n");
    Asset& shader = *m_api.m_project.emplaceAsset(5u).first;
    shader.m_id = 5;
    shader.m_filename = "stripes.glsl";
    // An asset record whose file was never written: the project knows the id, but there is no text
    // to read.
    Asset& unread = *m_api.m_project.emplaceAsset(6u).first;
    unread.m_id = 6;
    unread.m_filename = "missing.glsl";

    const struct
    {
        const char* name;
        // The asset id given to the node, where -1 selects the inline source.
        int asset;
        std::string expected;
    } cases[] = {
        {"no asset: the inline source", -1, node.m_common.m_source},
        {"an asset read", 5, "void main(Surface surface, inout Material material)\n{\n}\n"},
        {"an asset whose file is not read", 6, ""},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        node.m_shader.m_id = c.asset;
        node.update(m_api);
        const auto* component = onlyComponent<Shading::CodeMaterialComponent>(material);
        ASSERT_NE(component, nullptr) << c.name;
        // An asset that cannot be read gives an empty text. The inline source does not step in,
        // because an asset is still selected.
        EXPECT_EQ(component->m_shaderSource, c.expected) << c.name;
        // The component's parameters point at the binding table inside the component itself.
        ASSERT_EQ(component->m_parameters, &component->m_bindings) << c.name;
        ASSERT_EQ(component->m_bindings.m_count, 1u) << c.name << ": no base parameter before the bindings";
        const Procedurals::Internal::BindingEntry& entry = component->m_bindings.m_entries[0];
        EXPECT_STREQ(entry.m_name, "Vector") << c.name;
        EXPECT_EQ(entry.m_kind, uint(Procedurals::Internal::BINDING_KIND_VECTOR)) << c.name;
        // Index 2 is the third of the four floats written above, 0.75.
        EXPECT_EQ(entry.m_value[2], 0.75f) << c.name;
        // The code node does not register mode or output channels as properties, but the members
        // exist in its base and are still copied.
        EXPECT_EQ(component->m_mode, 0u) << c.name << ": unregistered members keep their defaults";
        EXPECT_EQ(component->m_outputChannels, 1u) << c.name;
    }
}

// Stored values beyond the lists show as the fallback and are written back, left alone.
TEST_F(ShadingComponentNodes, EditorsFallBackOnOutOfListValues)
{
    const struct
    {
        const char* name;
        // The table copies the callback out of the property, so the temporary nodes some rows take
        // it from may go once the row is built.
        CustomEditCallback edit;
        uint stored;
        uint expected;
    } cases[] = {
        {"mode 9", &ShadingComponentNodeBase::EditMode, 9, 0},
        {"mode 5", &ShadingComponentNodeBase::EditMode, 5, 5},
        {"noise mode 4", &VoronoiCellsNode::EditNoiseMode, 4, 0},
        {"blend mode 20", ColorShadingNode().findProperty("m_blendMode")->m_customEdit, 20, 4},
        {"gradient mode 3", GradientShadingNode().findProperty("m_gradientMode")->m_customEdit, 3, 0},
    };
    TestSupport::GuiContext gui;
    for (const auto& c : cases)
    {
        uint value = c.stored;
        // Starts as true, so that the false expected below must come from the callback itself.
        bool changed = true;
        gui.idle([&] {
            // The case name keeps the widgets of one case apart from those of the next within the
            // same GUI context.
            ImGui::PushID(c.name);
            changed = c.edit(m_api, &value, nullptr);
            ImGui::PopID();
        });
        // The fallback is not always zero: blend mode 20 becomes 4, the family's default, while
        // the unlisted modes become 0. Mode 5 is in the list and stays.
        EXPECT_EQ(value, c.expected) << c.name;
        // The value is rewritten without being reported as a change, since nobody has edited
        // anything.
        EXPECT_FALSE(changed) << c.name;
    }
}

TEST_F(ShadingComponentNodes, OutputChannelButtonsAndBoxes)
{
    const struct
    {
        const char* name;
        uint mask;
        // The label of the control to click; its first letter selects the position below.
        const char* target;
        // Whether the editor must report a change: pressing a button that leaves the mask as it
        // was reports none.
        bool changed;
        uint expected;
    } cases[] = {
        {"All on 5", 5, "All", true, 63},
        {"All on 63 changes nothing", 63, "All", false, 63},
        {"None on 5", 5, "None", true, 0},
        {"None on 0 changes nothing", 0, "None", false, 0},
        {"Shading layer on 1", 1, "Shading layer", true, 33},
        {"Shading layer on 63", 63, "Shading layer", true, 31},
    };
    TestSupport::GuiContext gui;
    for (const auto& c : cases)
    {
        uint mask = c.mask;
        bool changed = false;
        // The body runs for several frames in one click, so the result is gathered with |= and a
        // change in an earlier frame is not lost.
        auto body = [&] {
            // The editor places its buttons on the line of this text, so the text has to be drawn
            // before the call.
            ImGui::TextUnformatted("Output channels");
            changed |= ShadingComponentNodeBase::EditOutputChannels(m_api, &mask, nullptr);
        };
        // The layout has to come to rest first, because the position of the last item is read from
        // the frames drawn here.
        gui.settle(body);
        // The buttons stand on the header line; the last item is the last box, " Shading layer".
        const ImVec2 target = c.target[0] == 'A'   ? gui.fromRight(80.0f)
                              : c.target[0] == 'N' ? gui.fromRight(52.0f)
                                                   : ImVec2(gui.lastItemMin().x + ImGui::GetFrameHeight() * 0.5f,
                                                            gui.lastItemCenter().y);
        // Clears whatever the settling frames left, so that the flag speaks for the click alone.
        changed = false;
        gui.click(target, body);
        // The shading layer is the bit worth 32: switched on it turns 1 into 33, switched off it
        // turns 63 into 31.
        EXPECT_EQ(mask, c.expected) << c.name;
        EXPECT_EQ(changed, c.changed) << c.name;
    }
}

// A project written and read again keeps every kind of value of the family: enumerations, masks,
// colours, links and code bindings.
TEST_F(ShadingComponentNodes, ValuesSurviveStoringAndReading)
{
    // The link target of the Voronoi node, so that the stored link names a node that exists.
    addMaterial(1);
    VoronoiCellsNode& voronoi = add<VoronoiCellsNode>(2);
    voronoi.m_nodeRef->addLink(1);
    // The values set here differ from the node's defaults, so a property dropped on the way would
    // come back as its default and be noticed.
    voronoi.m_mode = MaterialComponentBase::MODE_SHADING_LAYER;
    voronoi.m_blendMode = Compositing::Internal::BLEND_MODE_SOFT_LIGHT;
    voronoi.m_outputChannels = 34;
    voronoi.m_noiseMode = Shading::VoronoiCellsMaterialComponent::NOISE_MODE_F2_MINUS_F1;
    voronoi.m_noiseThreshold = 0.25f;
    voronoi.m_rotate = {0.0f, 45.0f, 0.0f};
    ColorShadingNode& colour = add<ColorShadingNode>(3);
    // These fractions are exact in binary, which allows the exact comparison after the way through
    // text.
    colour.m_color = {0.5f, 0.25f, 0.125f};
    CodeShadingNode& code = add<CodeShadingNode>(4);
    Runtime::Internal::Bindings::Binding& binding = *code.m_common.m_bindings.insertBinding();
    std::strcpy(binding.m_name, "Vector");
    code.m_common.m_bindings.setType(binding, Runtime::Internal::Bindings::BINDING_TYPE_VECTOR);
    // One component is set, at index 1, so a value stored at the wrong place would show.
    binding.m_value[1] = 2.0f;
    code.m_common.m_source = "void main(Surface surface, inout Material material)\n{\n}\n";

    const std::string text = store(m_api);
    // Reading goes into a second runtime object, so nothing can be left over from the one that was
    // stored.
    TestSupport::TestApi copy;
    ASSERT_EQ(load(copy, text), ERROR_CODE_NONE);
    // Gives null both for an unknown id and for an entry without a node object, which lets the
    // assertions stop the test before a pointer is followed.
    auto nodeOf = [&](uint id) { return copy.findNode(id) ? copy.findNode(id)->m_object : nullptr; };
    ASSERT_NE(nodeOf(2), nullptr);
    // The type is settled before the cast below, which performs no check of its own.
    ASSERT_EQ(nodeOf(2)->m_type, &TypeRecordOf<VoronoiCellsNode>());
    const auto& readVoronoi = *static_cast<VoronoiCellsNode*>(nodeOf(2));
    EXPECT_EQ(readVoronoi.m_mode, MaterialComponentBase::MODE_SHADING_LAYER);
    EXPECT_EQ(readVoronoi.m_blendMode, Compositing::Internal::BLEND_MODE_SOFT_LIGHT);
    EXPECT_EQ(readVoronoi.m_outputChannels, 34u);
    EXPECT_EQ(readVoronoi.m_noiseMode, Shading::VoronoiCellsMaterialComponent::NOISE_MODE_F2_MINUS_F1);
    EXPECT_EQ(readVoronoi.m_noiseThreshold, 0.25f);
    EXPECT_EQ(readVoronoi.m_rotate, glm::vec3(0.0f, 45.0f, 0.0f));
    // The link is compared by id, so it has to survive in the text as the number 1.
    ASSERT_EQ(readVoronoi.m_nodeRef->getCount(), 1u);
    EXPECT_EQ(readVoronoi.m_nodeRef->getLink(0), 1u);
    ASSERT_NE(nodeOf(3), nullptr);
    EXPECT_EQ(static_cast<ColorShadingNode*>(nodeOf(3))->m_color, glm::vec3(0.5f, 0.25f, 0.125f));
    ASSERT_NE(nodeOf(4), nullptr);
    const auto& readCode = *static_cast<CodeShadingNode*>(nodeOf(4));
    EXPECT_EQ(readCode.m_common.m_source, code.m_common.m_source);
    ASSERT_EQ(readCode.m_common.m_bindings.m_bindingMap.size(), 1u);
    // With the size of one asserted above, the first entry of the map is the stored binding and
    // can be dereferenced.
    const auto& readBinding = readCode.m_common.m_bindings.m_bindingMap.begin()->second;
    EXPECT_STREQ(readBinding.m_name, "Vector");
    EXPECT_EQ(readBinding.m_type, uint(Runtime::Internal::Bindings::BINDING_TYPE_VECTOR));
    EXPECT_EQ(readBinding.m_value[1], 2.0f);

    // TearDown unloads the fixture's project alone, so this local one is unloaded here, while the
    // shader tables still exist.
    copy.unload();
}
