/*
 * Tests seven particle shader and renderer node types from their registration to their stored
 * form. The first tests build nodes through the node family fixture and compare the type records,
 * property lists, editor callbacks and default values found on them. The editor tests then call
 * such callbacks directly inside an ImGui context, on a plain local value, and judge them by the
 * value, the returned change flag and the drawn vertices. The last test writes a project by hand,
 * loads it, stores it and loads the result again. The parts share one numbering: the position of a
 * label in a combo is the value a project stores.
 */
#include "../ContainerTestSupport.h"
#include "../GuiTestSupport.h"
#include "NodeFamilyTestSupport.h"
#include "ProjectTestSupport.h"

#include "Runtime/ParticleNodes.h"
#include "Runtime/SharedEditors.h"

#include <imgui.h>

#include <string>
#include <vector>

using namespace Runtime;
namespace Editors = Runtime::Internal;

namespace
{
    using ParticleShaderNodes = TestSupport::NodeFamilyTest;
}

// Each of the seven types is created by its type identifier with its display name, kind, system
// and component kind, and without help text; a destroyed node's object is reused.
TEST_F(ParticleShaderNodes, TheTypesAreRegisteredUnderTheirNames)
{
    const struct
    {
        // A reference rather than a copy, because the test later compares the node's m_type with
        // the address of this very record.
        const TypeRecord& type;
        const char* reflectionName;
        const char* displayName;
        ParticleComponentNodeBase::ParticleComponentKind kind;
    } cases[] = {
        {TypeRecordOf<DensityParticleShader>(), "Runtime::DensityParticleShader", "Density shader",
         ParticleComponentNodeBase::PARTICLE_COMPONENT_SHADER},
        {TypeRecordOf<DistanceParticleShader>(), "Runtime::DistanceParticleShader", "Distance shader",
         ParticleComponentNodeBase::PARTICLE_COMPONENT_SHADER},
        {TypeRecordOf<ImageParticleShader>(), "Runtime::ImageParticleShader", "Image shader",
         ParticleComponentNodeBase::PARTICLE_COMPONENT_SHADER},
        {TypeRecordOf<LightingParticleShader>(), "Runtime::LightingParticleShader", "Lighting",
         ParticleComponentNodeBase::PARTICLE_COMPONENT_SHADER},
        {TypeRecordOf<PropertyParticleShader>(), "Runtime::PropertyParticleShader", "Property shader",
         ParticleComponentNodeBase::PARTICLE_COMPONENT_SHADER},
        {TypeRecordOf<LineParticleRenderer>(), "Runtime::LineParticleRenderer", "Line renderer",
         ParticleComponentNodeBase::PARTICLE_COMPONENT_RENDERER},
        {TypeRecordOf<PointParticleRenderer>(), "Runtime::PointParticleRenderer", "Point renderer",
         ParticleComponentNodeBase::PARTICLE_COMPONENT_RENDERER},
    };
    // Declared outside the loop, so it is not set back to 1 between the rows.
    uint id = 1;
    for (const auto& c : cases)
    {
        EXPECT_STREQ(c.type.m_name, c.reflectionName);
        // The hash is taken from the full name with its namespace. The project fixture below
        // writes the same hash as m_nodeTypeId, so renaming a type changes the identifier by which
        // stored projects refer to it.
        EXPECT_EQ(c.type.m_hash, HashString(c.reflectionName)) << c.reflectionName;
        const NodeBase* made = createTwiceByIdentifier(c.type, id);
        // Stops the test here, since the lines below dereference the node.
        ASSERT_NE(made, nullptr) << c.reflectionName;
        // The cast is not checked at run time. It relies on the types in the table deriving from
        // ParticleComponentNodeBase, which is also where the component kind is read from.
        const auto& node = static_cast<const ParticleComponentNodeBase&>(*made);
        EXPECT_EQ(node.m_type, &c.type) << c.reflectionName;
        EXPECT_STREQ(node.m_displayName, c.displayName) << c.reflectionName;
        EXPECT_EQ(node.m_kind, NODE_KIND_COMPONENT) << c.reflectionName;
        EXPECT_EQ(node.m_system, NODE_SYSTEM_PARTICLES) << c.reflectionName;
        EXPECT_EQ(node.m_particleComponentKind, c.kind) << c.reflectionName;
        EXPECT_EQ(node.m_description, nullptr) << c.reflectionName;
        // The node's own link must point into the particle system family as well, not just the
        // node itself; the project test uses that link to tie the nodes to the particle system.
        EXPECT_EQ(node.m_nodeRef->m_system, NODE_SYSTEM_PARTICLES) << c.reflectionName;
    }
}

// Each node's properties with their registration order: the base's five blend settings after
// m_emitters, less the ones the image and lighting shaders remove, then the node's own. Removal
// leaves gaps in the order numbers and later registrations may share one, so the order is checked
// as never decreasing along the list.
TEST_F(ParticleShaderNodes, EachNodeRegistersItsPropertiesInOrder)
{
    // The inherited names for the density, distance and property shaders. A setting added to the
    // base has to be entered here and in imageBase, at the position where it is registered.
    const std::vector<std::string> base = {"m_emitters", "m_useAlphaAsBlendMask", "m_blendMode", "m_blendAmount",
                                           "m_blendChannels", "m_intensity"};
    const auto with = TestSupport::WithProperties;
    // The same list without m_useAlphaAsBlendMask, which the image shader removes. The lighting
    // shader keeps just m_emitters from the base, so its row is written out in full, as is that of
    // the line renderer, which has no blend settings.
    const std::vector<std::string> imageBase = {"m_emitters", "m_blendMode", "m_blendAmount", "m_blendChannels",
                                                "m_intensity"};
    const struct
    {
        // Holds an address and does not own the node. The nodes are created while the table is
        // being filled, with ids 1 to 6 in row order.
        NodeBase* node;
        std::vector<std::string> names;
    } cases[] = {
        {&add<DensityParticleShader>(1),
         with(base, {"m_densityScale", "m_invertDensity", "m_cellSize", "m_blurFalloff", "m_debugParticleVolume",
                     "m_dataSize", "m_colorRamp"})},
        {&add<DistanceParticleShader>(2),
         with(base, {"m_shadingType", "m_distanceMode", "m_distancePower", "m_distanceScale", "m_invertDistance",
                     "m_translate", "m_rotate", "m_scale", "m_colorRamp"})},
        {&add<ImageParticleShader>(3),
         with(imageBase, {"m_texture", "m_shadingType", "m_wrapModeX", "m_wrapModeY", "m_translate", "m_rotate",
                          "m_scale"})},
        {&add<LightingParticleShader>(4),
         {"m_emitters", "m_lights", "m_ambientColor", "m_ambientIntensity", "m_absorbance",
          "m_absorbanceScaleForParticles", "m_absorbanceScaleForGeometry", "m_cellSize", "m_blurFalloff",
          "m_debugParticleVolume", "m_dataSize"}},
        {&add<PropertyParticleShader>(5),
         with(base, {"m_propertyType", "m_invertProperty", "m_normalizeAgeProperty", "m_propertyScale",
                     "m_colorRamp"})},
        {&add<LineParticleRenderer>(6),
         {"m_emitters", "m_cellSize", "m_linesPerParticle", "m_lineConnectionAlpha", "m_lineConnectionAlphaVariance",
          "m_lineConnectionLife", "m_lineConnectionLifeVariance"}},
    };
    for (const auto& c : cases)
        TestSupport::ExpectPropertiesInOrder(*c.node, c.names);
}

// Tooltips, groups, flags, editors, ranges and property types, row by row; the defaults.
TEST_F(ParticleShaderNodes, PropertiesHaveTheirHelpGroupsFlagsAndEditors)
{
    // Kept as concrete types, because the checks of link lists and defaults further down read
    // members that NodeBase does not have.
    auto& density = add<DensityParticleShader>(1);
    auto& distance = add<DistanceParticleShader>(2);
    auto& image = add<ImageParticleShader>(3);
    auto& lighting = add<LightingParticleShader>(4);
    auto& property = add<PropertyParticleShader>(5);
    auto& line = add<LineParticleRenderer>(6);
    // Marks the debug switch and the byte count of the volume shaders. These are the same two
    // properties that the project test expects to be absent from the stored text.
    constexpr uint TRANSIENT = PROPERTY_FLAG_TRANSIENT;
    // The columns are node, property, tooltip, group, flags and custom editor. Editors are
    // compared by function address, so two properties that share a callback, such as both wrap
    // modes, expect the same pointer.
    TestSupport::ExpectPropertyRows({
        {&density, "m_emitters",
         "The list of emitters affected by the node.\r\n\r\nNote that emitter nodes from a different\r\nparticle "
         "system will be ignored.",
         nullptr, 0, nullptr},
        {&density, "m_useAlphaAsBlendMask", "Whether to use the alpha channel as blend mask.", nullptr, 0, nullptr},
        {&density, "m_blendMode", "The selected blend mode for this particle shader.", nullptr, 0,
         &Editors::EditParticleBlendMode},
        {&density, "m_blendAmount", "The amount of blending for this particle shader.", nullptr, 0, nullptr},
        {&density, "m_blendChannels", "The selected set of channels to blend into.", nullptr, 0,
         &Editors::EditChannelsRGBA},
        {&density, "m_intensity", "The intensity for this particle shader.", nullptr, 0, nullptr},
        {&density, "m_densityScale", nullptr, nullptr, 0, nullptr},
        {&density, "m_invertDensity", nullptr, nullptr, 0, nullptr},
        {&density, "m_cellSize", nullptr, "Volume properties", 0, &Editors::EditFloatDrag},
        {&density, "m_blurFalloff", nullptr, "Volume properties", 0, nullptr},
        {&density, "m_debugParticleVolume", nullptr, "Volume properties", TRANSIENT, &Editors::EditVolumeDebugToggle},
        {&density, "m_dataSize", nullptr, "Volume properties", TRANSIENT, &Editors::EditMemorySize},
        {&density, "m_colorRamp", "The generators to be used as color ramp.", nullptr, 0, nullptr},
        {&distance, "m_shadingType", nullptr, nullptr, 0, &Editors::EditPositionSource},
        {&distance, "m_distanceMode", nullptr, nullptr, 0, &Editors::EditDistanceMode},
        {&distance, "m_distancePower", nullptr, nullptr, 0, nullptr},
        {&distance, "m_invertDistance", nullptr, nullptr, 0, nullptr},
        {&distance, "m_translate", "The amount of translation for the image plane.", "Transform properties", 0,
         nullptr},
        {&distance, "m_rotate", "The amount of rotation (in degrees) to be applied.", "Transform properties", 0,
         nullptr},
        {&distance, "m_scale", "The amount of scaling for the image plane.", "Transform properties", 0, nullptr},
        {&distance, "m_colorRamp", "The generators to be used as color ramp.", nullptr, 0, nullptr},
        {&image, "m_texture", "The texture to be used for particle shading.", nullptr, 0, nullptr},
        {&image, "m_shadingType", nullptr, "Image shader", 0, &Editors::EditPositionSource},
        {&image, "m_wrapModeX", nullptr, "Image shader", 0, &Editors::EditImageWrapMode},
        {&image, "m_wrapModeY", nullptr, "Image shader", 0, &Editors::EditImageWrapMode},
        {&image, "m_blendMode", "The selected blend mode for this particle shader.", nullptr, 0,
         &Editors::EditParticleBlendMode},
        {&image, "m_scale", "The amount of scaling for the image plane.", "Transform properties", 0, nullptr},
        {&lighting, "m_lights", "The list of lights to be used for lighting.", nullptr, 0, nullptr},
        {&lighting, "m_ambientColor", nullptr, nullptr, 0, &Editors::EditColorInput},
        {&lighting, "m_ambientIntensity", nullptr, nullptr, 0, nullptr},
        {&lighting, "m_absorbance", nullptr, "Scattering properties", 0, nullptr},
        {&lighting, "m_absorbanceScaleForParticles", nullptr, "Scattering properties", 0, nullptr},
        {&lighting, "m_absorbanceScaleForGeometry", nullptr, "Scattering properties", 0, nullptr},
        {&lighting, "m_cellSize", nullptr, "Volume properties", 0, &Editors::EditFloatDrag},
        {&lighting, "m_blurFalloff", nullptr, "Volume properties", 0, nullptr},
        {&lighting, "m_debugParticleVolume", nullptr, "Volume properties", TRANSIENT,
         &Editors::EditVolumeDebugToggle},
        {&lighting, "m_dataSize", nullptr, "Volume properties", TRANSIENT, &Editors::EditMemorySize},
        {&property, "m_propertyType", "The type of property to be used for shading.", "Property shader", 0,
         &Editors::EditPropertyType},
        {&property, "m_invertProperty", "Whether to invert the particle property.", "Property shader", 0, nullptr},
        {&property, "m_normalizeAgeProperty", "Whether to normalize the age property.", "Property shader", 0,
         nullptr},
        {&property, "m_propertyScale", nullptr, "Property shader", 0, nullptr},
        {&property, "m_colorRamp", "The generators to be used as color ramp.", nullptr, 0, nullptr},
        {&line, "m_cellSize", "The size of an individual grid cell.", nullptr, 0, nullptr},
        {&line, "m_linesPerParticle", "The number of lines to connect per particle.", nullptr, 0, nullptr},
        {&line, "m_lineConnectionAlpha", nullptr, nullptr, 0, nullptr},
        {&line, "m_lineConnectionAlphaVariance", nullptr, nullptr, 0, nullptr},
        {&line, "m_lineConnectionLife", nullptr, nullptr, 0, nullptr},
        {&line, "m_lineConnectionLifeVariance", nullptr, nullptr, 0, nullptr},
    });

    // Editor ranges of the bounded floats.
    for (const auto& [node, name] : {std::pair<NodeBase*, const char*>{&density, "m_blendAmount"},
                                     {&line, "m_lineConnectionAlpha"},
                                     {&line, "m_lineConnectionAlphaVariance"}})
    {
        // The name has to be registered on that node, since the result of the lookup is
        // dereferenced at once.
        const NodeProperty& bounded = *node->findProperty(name);
        EXPECT_EQ(bounded.m_floatMin, 0.0f) << name;
        EXPECT_EQ(bounded.m_floatMax, 1.0f) << name;
    }

    // The cell sizes have types of their own, stored as text and not animatable; the two nodes'
    // types differ.
    for (NodeBase* node : {static_cast<NodeBase*>(&density), static_cast<NodeBase*>(&lighting)})
    {
        // Both nodes register a property under this name, and it must behave alike on both. The
        // casts in the loop header give the two list elements one common type.
        const NodeProperty& cell = *node->findProperty("m_cellSize");
        // A count of 0 components is what keeps the cell size from being animated. An ordinary
        // float such as m_distancePower has one component, as checked below.
        EXPECT_EQ(cell.getComponentCount(), 0u) << node->m_type->m_name;
        // Because the property has a type of its own, it needs its own pair of text functions. The
        // project test follows a value through them: "0.025000" is read as 0.025f and written back
        // as the same text.
        EXPECT_EQ(cell.m_customSerialize, &Editors::SerializeFloatText) << node->m_type->m_name;
        EXPECT_EQ(cell.m_customDeserialize, &Editors::DeserializeFloatText) << node->m_type->m_name;
    }
    // Type records are compared by address, so this tells the nested CellSize of the density
    // shader from the one of the lighting shader, although both wrap a float in m_value.
    EXPECT_EQ(density.findProperty("m_cellSize")->m_type, &TypeRecordOf<DensityParticleShader::CellSize>());
    EXPECT_EQ(lighting.findProperty("m_cellSize")->m_type, &TypeRecordOf<LightingParticleShader::CellSize>());
    EXPECT_STREQ(TypeRecordOf<LightingParticleShader::DataSize>().m_name, "Runtime::LightingParticleShader::DataSize");
    EXPECT_EQ(distance.findProperty("m_distancePower")->getComponentCount(), 1u);

    // Link lists: the density ramp takes one generator, the others a list.
    EXPECT_EQ(density.m_colorRamp.m_mode, NODE_REF_MODE_SINGLE);
    // The project test depends on these modes: it gives the density ramp a single link, and the
    // distance ramp two.
    EXPECT_EQ(distance.m_colorRamp.m_mode, NODE_REF_MODE_MULTIPLE);
    EXPECT_EQ(property.m_colorRamp.m_mode, NODE_REF_MODE_MULTIPLE);
    // The system describes what a list is meant to link to. Loading does not filter by it: the
    // project test puts the ids of particle shaders into color ramps and light lists and expects
    // to read them back.
    EXPECT_EQ(density.m_colorRamp.m_system, NODE_SYSTEM_GENERATORS);
    EXPECT_EQ(image.m_texture.m_mode, NODE_REF_MODE_SINGLE);
    EXPECT_EQ(image.m_texture.m_system, NODE_SYSTEM_TEXTURING);
    EXPECT_EQ(lighting.m_lights.m_mode, NODE_REF_MODE_MULTIPLE);
    EXPECT_EQ(lighting.m_lights.m_system, NODE_SYSTEM_LIGHTING);

    // Defaults.
    EXPECT_FALSE(density.m_useAlphaAsBlendMask);
    EXPECT_EQ(density.m_intensity, 1.0f);
    // Multiply is also the first label of the blend mode combo and that combo's fallback.
    EXPECT_EQ(density.m_blendMode, Compositing::Internal::BLEND_MODE_MULTIPLY);
    EXPECT_EQ(density.m_blendAmount, 1.0f);
    // 15 is 8 + 4 + 2 + 1, the four channel bits together, so a new shader blends into red, green,
    // blue and alpha.
    EXPECT_EQ(density.m_blendChannels, 15u);
    EXPECT_EQ(density.m_densityScale, 1.0f);
    EXPECT_EQ(density.m_cellSize.m_value, 0.1f);
    EXPECT_EQ(density.m_blurFalloff, 9.0f);
    EXPECT_EQ(density.m_dataSize.m_bytes, 0u);
    // The default is the initial position, which is index 1 in the combo and not the first item.
    // The combo's fallback is 1 as well, so a value past the list ends at the default.
    EXPECT_EQ(distance.m_shadingType, Particles::ParticleShaderBase::SHADING_TYPE_INITIAL_POSITION);
    EXPECT_EQ(distance.m_distanceMode, Particles::DistanceParticleShader::DISTANCE_MODE_POINT);
    EXPECT_EQ(distance.m_scale, glm::vec3(1.0f));
    // Repeat is index 1 of Clamp, Repeat and Mirror, and again equals the fallback of its combo.
    EXPECT_EQ(image.m_wrapModeX, Particles::ImageParticleShader::WRAP_MODE_REPEAT);
    EXPECT_EQ(image.m_wrapModeY, Particles::ImageParticleShader::WRAP_MODE_REPEAT);
    EXPECT_EQ(lighting.m_ambientColor, glm::vec3(1.0f));
    EXPECT_EQ(lighting.m_ambientIntensity, 0.0f);
    EXPECT_EQ(lighting.m_absorbance, 0.5f);
    EXPECT_EQ(lighting.m_cellSize.m_value, 0.1f);
    EXPECT_EQ(property.m_propertyType, Particles::PropertyParticleShader::PROPERTY_TYPE_AGE);
    // True by default, which is why the project text sets it to false: a loader that skipped the
    // property would be noticed.
    EXPECT_TRUE(property.m_normalizeAgeProperty);
    EXPECT_EQ(line.m_linesPerParticle, 8u);
    EXPECT_EQ(line.m_lineConnectionAlpha, 0.05f);
    EXPECT_EQ(line.m_lineConnectionLife, 1.0f);
}

namespace
{
    // One combo editor with what it should offer. The two tests that walk these cases derive the
    // item count, the valid values and the rows to click from labels, so a new item needs an entry
    // here and nothing else.
    struct ComboCase
    {
        const char* name;
        CustomEditCallback edit;
        std::vector<const char*> labels;
        // The index that replaces a value past the end of labels. It must itself lie inside the
        // list, because it is used to pick the expected label and the row to click.
        uint fallback;
    };

    // The cases are built on the first call and then shared by reference, so the labels are not
    // copied for each test.
    const std::vector<ComboCase>& ComboCases()
    {
        // The order of the labels is part of the check, since an item's position is the value it
        // stores. "Hard light" is at index 11, and the project test loads "11" as
        // BLEND_MODE_HARD_LIGHT.
        static const std::vector<ComboCase> s_cases = {
            {"blend mode", &Editors::EditParticleBlendMode,
             {"Multiply", "Screen", "Add", "Subtract", "Replace", "Darken", "Lighten", "Difference", "Negation",
              "Exclusion", "Overlay", "Hard light", "Soft light", "Dodge", "Burn"},
             0},
            {"position source", &Editors::EditPositionSource, {"Current position", "Initial position"}, 1},
            {"distance mode", &Editors::EditDistanceMode, {"Point", "Plane"}, 0},
            {"wrap mode", &Editors::EditImageWrapMode, {"Clamp", "Repeat", "Mirror"}, 1},
            {"property type", &Editors::EditPropertyType, {"Age", "Velocity length"}, 0},
            {"emit mode", &Editors::EditEmitMode, {"Triangles", "Vertices", "Edges"}, 0},
        };
        return s_cases;
    }
}

// A stored value past the list is replaced by the fallback when the combo is drawn, without a
// reported change, and the combo shows that item; values in the list are shown as they are.
TEST(ParticleShaderNodeEditors, CombosReplaceOutOfRangeValuesByTheirFallback)
{
    TestSupport::GuiContext gui;
    TestSupport::TestApi api;
    for (const ComboCase& c : ComboCases())
    {
        const uint count = uint(c.labels.size());
        // The first three values lie past the list and the last two are its ends. For the wrap
        // mode with 3 items and fallback 1, the values 3, 10 and 0xffffffff should become 1, while
        // 2 and 0 should stay.
        for (const uint stored : {count, count + 7, 0xffffffffu, count - 1, 0u})
        {
            const std::string name = std::string(c.name) + " " + std::to_string(stored);
            const uint expected = stored < count ? stored : c.fallback;
            uint value = stored;
            // Starts as true so that the check below passes only if the callback ran and returned
            // false.
            bool changed = true;
            // The callback gets the address of value and may write to it while drawing, so value
            // is read after this call.
            const auto drawn = TestSupport::DrawnVertices(gui, [&] { changed = c.edit(api, &value, nullptr); });
            EXPECT_FALSE(changed) << name;
            if (stored == 0xffffffffu && c.edit == &Editors::EditPositionSource)
            {
                // The position source is read as a signed value, where all bits set is -1 and
                // below the list: it is kept, and shown as the first item.
                EXPECT_EQ(value, stored) << name;
                // The remaining checks do not fit this case: expected holds the fallback 1,
                // "Initial position", while the combo shows item 0.
                continue;
            }
            EXPECT_EQ(value, expected) << name;
            // Draws a plain combo with the expected label as its preview, for comparison with the
            // editor's output. EndCombo may be called only when BeginCombo returned true, and a
            // closed combo returns false.
            const auto shown = TestSupport::DrawnVertices(gui, [&] {
                if (ImGui::BeginCombo("", c.labels[expected]))
                    ImGui::EndCombo();
            });
            // Equal vertices show that the right text is on screen, which the stored value alone
            // would not prove.
            EXPECT_TRUE(TestSupport::SameVertices(drawn, shown)) << name << " shows " << c.labels[expected];
        }
    }
}

// Picking an item stores its index and reports a change; picking the shown item reports none.
TEST(ParticleShaderNodeEditors, PickingAnotherItemStoresItsIndex)
{
    for (const ComboCase& c : ComboCases())
    {
        const uint count = uint(c.labels.size());
        const struct
        {
            uint stored;
            uint row;
            // The modulo keeps the other row inside the list. The position source has 2 items and
            // fallback 1, so (1 + 1) % 2 picks row 0; the wrap mode goes from 1 to row 2, and the
            // blend mode from 0 to row 1.
            bool changed;
        } picks[] = {{c.fallback, (c.fallback + 1) % count, true}, {c.fallback, c.fallback, false}};
        for (const auto& pick : picks)
        {
            const std::string name = std::string(c.name) + " row " + std::to_string(pick.row);
            // A fresh context for each pick, so an open list or the mouse state of the previous
            // pick cannot affect this one.
            TestSupport::GuiContext gui;
            TestSupport::TestApi api;
            uint value = pick.stored;
            bool changed = false;
            const auto body = [&] {
                ImGui::PushID("row");
                // Accumulated with |= because the body is drawn over several frames, and a later
                // frame without a change would otherwise erase the report.
                changed |= c.edit(api, &value, nullptr);
                ImGui::PopID();
            };
            // The list has to be open before its rows can be located, and the same body is passed
            // to each step so that the combo keeps its ImGui id from frame to frame.
            gui.openCombo(body);
            const std::vector<ImVec2> rows = gui.comboRows(body);
            // The blend modes need more room than the list shows at once; the first rows are in
            // view.
            ASSERT_GT(rows.size(), pick.row) << name;
            if (count <= 3)
            {
                // Holds for the combos with 2 or 3 items, which fit into the list as a whole. The
                // 15 blend modes are left out, and for them the assertion above just makes sure
                // that the wanted row is visible.
                EXPECT_EQ(rows.size(), count) << name;
            }
            // Clears whatever was gathered while opening the list, so the flag reflects the click
            // alone.
            changed = false;
            // The rows are in label order, so the clicked row number is the value expected in the
            // variable.
            gui.click(rows[pick.row], body);
            EXPECT_EQ(value, pick.changed ? pick.row : pick.stored) << name;
            EXPECT_EQ(changed, pick.changed) << name;
        }
    }
}

// The volume and grid debug buttons invert their switch on every click; drawing one alone changes
// nothing.
TEST(ParticleShaderNodeEditors, DebugButtonsToggleTheirSwitch)
{
    const struct
    {
        CustomEditCallback edit;
        const char* label;
    } cases[] = {
        {&Editors::EditVolumeDebugToggle, "Toggle volume debug"},
        {&Editors::EditGridDebugToggle, "Toggle grid debug"},
    };
    for (const auto& c : cases)
    {
        TestSupport::GuiContext gui;
        TestSupport::TestApi api;
        // The switch lives outside the body and so keeps its state between frames, as a node's
        // member would.
        bool shown = false;
        bool changed = false;
        float width = 0.0f;
        const auto body = [&] {
            ImGui::PushID("row");
            changed |= c.edit(api, &shown, nullptr);
            // Must directly follow the editor call, because ImGui reports the size of the item
            // submitted last.
            width = ImGui::GetItemRectSize().x;
            ImGui::PopID();
        };
        // Draws the button without a click, which also fills in width for the check below.
        gui.settle(body);
        EXPECT_FALSE(changed) << c.label;
        EXPECT_FALSE(shown) << c.label;
        // ImGui sizes a button without a given size to its text plus the frame padding on both
        // sides, so another width would mean that the editor passes a size of its own.
        EXPECT_EQ(width, ImGui::CalcTextSize(c.label).x + ImGui::GetStyle().FramePadding.x * 2.0f)
            << c.label << ": a button of automatic size";
        // Two clicks in a row: the first turns the switch on and the second turns it off again,
        // which a button that merely sets the value would fail.
        for (const bool expected : {true, false})
        {
            changed = false;
            gui.settle(body);
            // The click position comes from the item drawn last, so the body must have been drawn
            // before this line. The button is the one item in it.
            gui.click(gui.lastItemCenter(), body);
            EXPECT_EQ(shown, expected) << c.label;
            EXPECT_TRUE(changed) << c.label;
        }
    }
}

// The blend channels of a particle shader include alpha: "All" sets all four bits, "None" clears
// them, each muted when the mask already has its value, and the "A" box flips bit 3.
TEST(ParticleShaderNodeEditors, BlendChannelsIncludeAlpha)
{
    // 7 is the three lower bits and 15 adds bit 3, worth 8, for alpha. Flipping "A" therefore
    // turns 7 into 15 and 15 into 7. "All" on 15 and "None" on 0 must leave the mask alone and
    // report no change.
    const struct
    {
        const char* name;
        uint mask;
        const char* target;
        uint expected;
        bool changed;
    } cases[] = {
        {"All on RGB", 7, "All", 15, true},   {"All on all", 15, "All", 15, false},
        {"None on RGBA", 15, "None", 0, true}, {"None on none", 0, "None", 0, false},
        {"A on RGB", 7, "A", 15, true},        {"A on all", 15, "A", 7, true},
    };
    // One context serves the six cases, while the mask and the change flag start anew in each.
    TestSupport::GuiContext gui;
    TestSupport::TestApi api;
    for (const auto& c : cases)
    {
        uint mask = c.mask;
        bool changed = false;
        const auto body = [&] {
            ImGui::TextUnformatted("Channels");
            changed |= Editors::EditChannelsRGBA(api, &mask, nullptr);
        };
        // The positions below are measured from drawn items, so the editor has to be drawn before
        // a target is chosen.
        gui.settle(body);
        ImVec2 target;
        // "All" and "A" share their first letter, so the second one decides. Reading it is within
        // bounds for "A" too, where it is the terminating null character.
        if (c.target[0] == 'A' && c.target[1] == 'l')
            target = gui.fromRight(80.0f);
        else if (c.target[0] == 'N')
            target = gui.fromRight(52.0f);
        else
        {
            // The "A" box is the last item drawn; its square frame comes first.
            const float box = ImGui::GetFrameHeight();
            // Aims at the middle of the square frame. ImGui draws a checkbox as a square of frame
            // height with its label to the right, so half of that height from the corner hits the
            // box.
            target = ImVec2(gui.lastItemMin().x + box * 0.5f, gui.lastItemMin().y + box * 0.5f);
        }
        // Reset after settling, so that only a change caused by the click counts.
        changed = false;
        gui.click(target, body);
        EXPECT_EQ(mask, c.expected) << c.name;
        EXPECT_EQ(changed, c.changed) << c.name;
    }
}

namespace
{
    // Builds the JSON text of a project by joining strings. Nothing is escaped, so names and
    // values must not contain characters that JSON treats specially.
    class ParticleShaderProject : public TestSupport::ProjectFolder
    {
    protected:
        // The type's hash in decimal digits, which is the form that m_nodeTypeId takes in a
        // project.
        static std::string Type(const TypeRecord& type) { return std::to_string(type.m_hash); }

        // A node in layer 0 linked to node 1, the particle system, which links on to node 7.
        static std::string NodeText(uint id, const char* name, const TypeRecord& type, const std::string& properties,
                                    const std::string& links = "")
        {
            // Node 1 gets the link "7" and the other nodes get "1", so the system and the line
            // renderer refer to each other. Without links the m_nodeRefs entry is left out
            // altogether, while empty properties still give an empty m_nodeProperties object. Both
            // strings are inserted as they are and must be valid JSON members.
            return "\"" + std::to_string(id) + "\": {\"m_name\": \"" + name +
                   "\", \"m_layerId\": \"0\", \"m_nodeTypeId\": \"" + Type(type) +
                   "\", \"m_priority\": \"0.000000\", \"m_nodeRef\": {\"0\": \"" + (id == 1 ? "7" : "1") + "\"}" +
                   (links.empty() ? "" : ", \"m_nodeRefs\": {" + links + "}") + ", \"m_nodeProperties\": {" +
                   properties + "}}";
        }

        static std::string Value(const char* name, const std::string& data)
        {
            // The data is inserted unquoted, so the caller supplies complete JSON: a quoted scalar
            // or an object. For example, m_blendMode with the data "11" in quotes becomes
            // "m_blendMode": {"m_data": "11"}.
            return std::string("\"") + name + "\": {\"m_data\": " + data + "}";
        }
    };
}

// The shader and line-renderer nodes are read and written by property name: the cell sizes as
// their text, the debug switches and byte counts never, the removed properties of the image and
// lighting shaders never.
TEST_F(ParticleShaderProject, NodesLoadAndStoreByName)
{
    // Shared by the translation, the scale and the ambient color. Its three components differ, so
    // swapped ones would be noticed.
    const std::string vec3 = "{\"x\": \"1.000000\", \"y\": \"2.000000\", \"z\": \"3.000000\"}";
    // Most values differ from the defaults checked earlier, so a property that is not read shows
    // up. The image node is given an alpha mask setting and the lighting node a blend mode and an
    // intensity, which these types do not register; loading must pass over them without failing.
    const std::string text =
        "{\"Assets\": {}, \"Layers\": {\"0\": {\"m_name\": \"L\", \"m_isEnabled\": \"true\", \"m_ranges\": "
        "{\"0\": {\"m_start\": \"0\", \"m_end\": \"100\"}}}}, \"Nodes\": {" +
        NodeText(1, "System", TypeRecordOf<ParticleSystemNode>(), "") + ", " +
        NodeText(2, "Density", TypeRecordOf<DensityParticleShader>(),
                 Value("m_useAlphaAsBlendMask", "\"true\"") + ", " + Value("m_blendMode", "\"11\"") + ", " +
                     Value("m_blendAmount", "\"0.250000\"") + ", " + Value("m_blendChannels", "\"5\"") + ", " +
                     Value("m_intensity", "\"2.500000\"") + ", " + Value("m_densityScale", "\"3.000000\"") + ", " +
                     Value("m_invertDensity", "\"true\"") + ", " + Value("m_cellSize", "\"0.025000\"") + ", " +
                     Value("m_blurFalloff", "\"4.000000\""),
                 "\"m_colorRamp\": {\"0\": \"6\"}") +
        ", " +
        NodeText(3, "Distance", TypeRecordOf<DistanceParticleShader>(),
                 Value("m_shadingType", "\"0\"") + ", " + Value("m_distanceMode", "\"1\"") + ", " +
                     Value("m_distancePower", "\"2.000000\"") + ", " + Value("m_translate", vec3),
                 "\"m_colorRamp\": {\"0\": \"6\", \"1\": \"2\"}") +
        ", " +
        NodeText(4, "Image", TypeRecordOf<ImageParticleShader>(),
                 Value("m_useAlphaAsBlendMask", "\"true\"") + ", " + Value("m_wrapModeX", "\"2\"") + ", " +
                     Value("m_wrapModeY", "\"0\"") + ", " + Value("m_scale", vec3),
                 "\"m_texture\": {\"0\": \"7\"}") +
        ", " +
        NodeText(5, "Lighting", TypeRecordOf<LightingParticleShader>(),
                 Value("m_blendMode", "\"3\"") + ", " + Value("m_intensity", "\"5.000000\"") + ", " +
                     Value("m_ambientColor", vec3) + ", " + Value("m_ambientIntensity", "\"0.500000\"") + ", " +
                     Value("m_absorbanceScaleForGeometry", "\"0.750000\"") + ", " +
                     Value("m_cellSize", "\"0.200000\""),
                 "\"m_lights\": {\"0\": \"6\", \"1\": \"2\"}") +
        ", " +
        NodeText(6, "Property", TypeRecordOf<PropertyParticleShader>(),
                 Value("m_propertyType", "\"1\"") + ", " + Value("m_normalizeAgeProperty", "\"false\"") + ", " +
                     Value("m_propertyScale", "\"0.500000\"")) +
        ", " +
        NodeText(7, "Lines", TypeRecordOf<LineParticleRenderer>(),
                 Value("m_cellSize", "\"0.300000\"") + ", " + Value("m_linesPerParticle", "\"3\"") + ", " +
                     Value("m_lineConnectionAlpha", "\"0.500000\"") + ", " +
                     Value("m_lineConnectionLifeVariance", "\"0.125000\"")) +
        "}}";

    // Runs on both projects, first on the hand-written text and then on the stored one, so
    // whatever it checks must survive a round trip.
    const auto check = [](TestSupport::TestApi& api, const char* pass) {
        SCOPED_TRACE(pass);
        // Returns null for an unknown id instead of dereferencing it, so the loop below can report
        // which node is absent.
        const auto node = [&](uint id) { return api.findNode(id) ? api.findNode(id)->m_object : nullptr; };
        // The ASSERT macros return from the function they are in, which here is the lambda. It
        // must therefore return nothing, and a failure ends this pass of the check rather than the
        // whole test.
        for (uint id = 1; id <= 7; ++id)
            ASSERT_NE(node(id), nullptr) << id;
        // The casts rely on the ids in the text: node 2 is the density shader, node 3 the distance
        // shader and so on. Change the two together.
        const auto& density = *static_cast<const DensityParticleShader*>(node(2));
        const auto& distance = *static_cast<const DistanceParticleShader*>(node(3));
        const auto& image = *static_cast<const ImageParticleShader*>(node(4));
        const auto& lighting = *static_cast<const LightingParticleShader*>(node(5));
        const auto& property = *static_cast<const PropertyParticleShader*>(node(6));
        const auto& line = *static_cast<const LineParticleRenderer*>(node(7));
        EXPECT_EQ(density.m_type, &TypeRecordOf<DensityParticleShader>());
        EXPECT_TRUE(density.m_useAlphaAsBlendMask);
        EXPECT_EQ(density.m_blendMode, Compositing::Internal::BLEND_MODE_HARD_LIGHT);
        EXPECT_EQ(density.m_blendAmount, 0.25f);
        // 5 is 4 + 1, so bits 0 and 2 are set and the other two are clear.
        EXPECT_EQ(density.m_blendChannels, 5u);
        EXPECT_EQ(density.m_intensity, 2.5f);
        EXPECT_EQ(density.m_densityScale, 3.0f);
        EXPECT_TRUE(density.m_invertDensity);
        EXPECT_EQ(density.m_cellSize.m_value, 0.025f);
        EXPECT_EQ(density.m_blurFalloff, 4.0f);
        // Absent from the hand-written text, and still false in the second pass although the first
        // project's switch was turned on before storing.
        EXPECT_FALSE(density.m_debugParticleVolume);
        // Checked with ASSERT, since getLink below needs an entry at that index.
        ASSERT_EQ(density.m_colorRamp.getCount(), 1u);
        EXPECT_EQ(density.m_colorRamp.getLink(0), 6u);
        EXPECT_EQ(distance.m_shadingType, Particles::ParticleShaderBase::SHADING_TYPE_CURRENT_POSITION);
        EXPECT_EQ(distance.m_distanceMode, Particles::DistanceParticleShader::DISTANCE_MODE_PLANE);
        EXPECT_EQ(distance.m_distancePower, 2.0f);
        EXPECT_EQ(distance.m_translate, glm::vec3(1.0f, 2.0f, 3.0f));
        ASSERT_EQ(distance.m_colorRamp.getCount(), 2u);
        EXPECT_EQ(distance.m_colorRamp.getLink(1), 2u);
        // The text says "true" for this node. The member still exists through the base class, but
        // with its property removed nothing writes to it and it keeps its default.
        EXPECT_FALSE(image.m_useAlphaAsBlendMask) << "the image shader has no such property";
        EXPECT_EQ(image.m_wrapModeX, Particles::ImageParticleShader::WRAP_MODE_MIRROR);
        EXPECT_EQ(image.m_wrapModeY, Particles::ImageParticleShader::WRAP_MODE_CLAMP);
        EXPECT_EQ(image.m_scale, glm::vec3(1.0f, 2.0f, 3.0f));
        ASSERT_EQ(image.m_texture.getCount(), 1u);
        EXPECT_EQ(image.m_texture.getLink(0), 7u);
        // The text offers blend mode 3 and intensity 5, and both members must still hold their
        // defaults of Multiply and 1.
        EXPECT_EQ(lighting.m_blendMode, Compositing::Internal::BLEND_MODE_MULTIPLY) << "no blend mode to read";
        EXPECT_EQ(lighting.m_intensity, 1.0f) << "no intensity to read";
        EXPECT_EQ(lighting.m_ambientColor, glm::vec3(1.0f, 2.0f, 3.0f));
        EXPECT_EQ(lighting.m_ambientIntensity, 0.5f);
        EXPECT_EQ(lighting.m_absorbanceScaleForGeometry, 0.75f);
        EXPECT_EQ(lighting.m_cellSize.m_value, 0.2f);
        ASSERT_EQ(lighting.m_lights.getCount(), 2u);
        EXPECT_EQ(lighting.m_lights.getLink(1), 2u);
        EXPECT_EQ(property.m_propertyType, Particles::PropertyParticleShader::PROPERTY_TYPE_VELOCITY_LENGTH);
        EXPECT_FALSE(property.m_normalizeAgeProperty);
        EXPECT_EQ(property.m_propertyScale, 0.5f);
        EXPECT_EQ(line.m_cellSize, 0.3f);
        EXPECT_EQ(line.m_linesPerParticle, 3u);
        EXPECT_EQ(line.m_lineConnectionAlpha, 0.5f);
        EXPECT_EQ(line.m_lineConnectionLifeVariance, 0.125f);
    };

    TestSupport::TestApi first;
    ASSERT_EQ(load(first, text), ERROR_CODE_NONE);
    check(first, "as written by hand");
    // The debug switches and byte counts are never written, whatever they hold.
    auto& density = *static_cast<DensityParticleShader*>(first.findNode(2)->m_object);
    auto& lighting = *static_cast<LightingParticleShader*>(first.findNode(5)->m_object);
    density.m_debugParticleVolume = true;
    density.m_dataSize.m_bytes = 1234;
    lighting.m_debugParticleVolume = true;
    lighting.m_dataSize.m_bytes = 5678;
    const std::string stored = store(first);
    for (const char* never : {"m_debugParticleVolume", "m_dataSize"})
        EXPECT_EQ(stored.find(never), std::string::npos) << never;
    // Finds the first cell size in the text, which has to be that of the density node for the next
    // check to hold; the lighting node and the line renderer have 0.2 and 0.3.
    const size_t cellSize = stored.find("\"m_cellSize\"");
    ASSERT_NE(cellSize, std::string::npos);
    // The key "m_data" with its quotes takes 8 characters and the colon and space after it take 2,
    // so the quoted value begins 10 characters after the key.
    EXPECT_EQ(stored.find("\"0.025000\"", cellSize), stored.find("\"m_data\"", cellSize) + 10)
        << "the cell size is stored as its text: " << stored.substr(cellSize, 60);
    // The image node stores no blend mask and the lighting node no blend settings: the mask is
    // stored by the density, distance and property nodes, the other settings by the image node
    // too.
    const struct
    {
        // The names include their quotes, so that only a whole key matches and not a part of a
        // longer one. Properties missing from the hand-written text count as well: the distance
        // node was given no blend mode there, yet it is one of the 4, so values left at their
        // defaults are stored too.
        const char* name;
        size_t count;
    } counts[] = {{"\"m_useAlphaAsBlendMask\"", 3}, {"\"m_blendMode\"", 4}, {"\"m_blendAmount\"", 4},
                  {"\"m_blendChannels\"", 4}, {"\"m_intensity\"", 4}};
    for (const auto& c : counts)
    {
        size_t count = 0;
        // The search resumes one character after the last hit, otherwise it would find the same
        // key forever.
        for (size_t at = stored.find(c.name); at != std::string::npos; at = stored.find(c.name, at + 1))
            ++count;
        EXPECT_EQ(count, c.count) << c.name;
    }

    // A separate instance, so nothing left in the first project can stand in for a value that was
    // not stored.
    TestSupport::TestApi second;
    ASSERT_EQ(load(second, stored), ERROR_CODE_NONE);
    check(second, "as stored");
    // Storing what was just loaded must give the same text again, character for character. The
    // hand-written text is not held to this, since storing adds the properties it leaves out.
    EXPECT_EQ(store(second), stored);
    first.unload();
    second.unload();
}
