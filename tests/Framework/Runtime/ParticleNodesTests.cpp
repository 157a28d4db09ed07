/*
 * Checks the particle system, emitter and point renderer nodes from the outside: how their
 * properties are registered, how the custom property editors react to input, how indices for
 * Emitter objects are taken and returned, and how the nodes come through a project's text. The
 * editor tests wrap an editor in a body callback that the GUI context runs frame after frame, so
 * results gathered in the callback span several frames. The project test loads a text, checks the
 * nodes, stores them and loads the stored text again. The index table is reached without a Scene
 * instance, so indices a test takes from it by hand have to be given back by hand.
 */
#include "../ContainerTestSupport.h"
#include "../GuiTestSupport.h"
#include "NodeFamilyTestSupport.h"
#include "ProjectTestSupport.h"

#include "Runtime/ParticleNodes.h"
#include "Runtime/SharedEditors.h"
#include "Scene.h"

#include <glm/vec4.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace Runtime;
using TestSupport::Text;
using TestSupport::LogCapture;
namespace Editors = Runtime::Internal;

namespace
{
    using ParticleNodes = TestSupport::NodeFamilyTest;

    // The node's properties in registration order.
    std::vector<std::string> PropertyNames(const NodeBase& node)
    {
        // The map is keyed by hash, so walking it says nothing about registration order. Pointers
        // into the map are collected and sorted instead of the properties themselves, which
        // requires the node's map to stay unchanged until the names are copied out.
        std::vector<const NodeProperty*> properties;
        for (const auto& [hash, property] : node.m_nodeProperties)
            properties.push_back(&property);
        // std::sort is not stable, so the result is well defined only while no two properties of a
        // node share an m_order.
        std::sort(properties.begin(), properties.end(),
                  [](const NodeProperty* a, const NodeProperty* b) { return a->m_order < b->m_order; });
        std::vector<std::string> names;
        for (const NodeProperty* property : properties)
            names.emplace_back(property->m_name);
        return names;
    }
}

// Each type's properties in their order, with their defaults, groups, flags and editors.
TEST_F(ParticleNodes, EachTypeRegistersItsPropertiesInOrder)
{
    // The ten properties both emitter types share. The shape emitter appends its own two after
    // this run, while the trail emitter puts its link list in front of it and one flag behind it.
    const std::vector<std::string> emitterBase = {"m_emissionRate", "m_life",  "m_lifeVariance",
                                                  "m_color",        "m_colorVariance", "m_velocity",
                                                  "m_velocityAgeCoefficients", "m_translate", "m_rotate",
                                                  "m_scale"};
    // Takes the front list by value, so appending leaves the caller's list alone and calls can be
    // nested. For the trail emitter the inner call joins m_emitters with the ten shared names and
    // the outer call adds m_inheritInitialPosition, which makes twelve.
    const auto with = [](std::vector<std::string> front, const std::vector<std::string>& back) {
        front.insert(front.end(), back.begin(), back.end());
        return front;
    };
    ParticleSystemNode& system = add<ParticleSystemNode>(1);
    ShapeParticleEmitter& shape = add<ShapeParticleEmitter>(2);
    TrailParticleEmitter& trail = add<TrailParticleEmitter>(3);
    PointParticleRenderer& point = add<PointParticleRenderer>(4);
    const struct
    {
        NodeBase* node;
        std::vector<std::string> names;
    } cases[] = {
        {&system,
         {"m_sortParticles", "m_resetSystem", "m_particleCount", "m_temporalBlend", "m_maxParticleCount"}},
        {&shape, with(emitterBase, {"m_emitOnSurface", "m_shape"})},
        {&trail, with(with({"m_emitters"}, emitterBase), {"m_inheritInitialPosition"})},
        {&point,
         {"m_emitters", "m_blobSmoothness", "m_particleSize", "m_particleSizeVariance", "m_spriteSheetDims",
          "m_texture"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PropertyNames(*c.node), c.names) << c.node->m_type->m_name;

    EXPECT_EQ(system.m_kind, NODE_KIND_ENTITY);
    EXPECT_EQ(system.m_nodeRef->m_mode, NODE_REF_MODE_SINGLE);
    EXPECT_EQ(point.m_nodeRef->m_system, NODE_SYSTEM_PARTICLES);
    EXPECT_EQ(point.m_nodeRef->m_mode, NODE_REF_MODE_MULTIPLE);
    // An rfind that starts at position 0 can match nowhere but at the very beginning, so a result
    // of 0 means the description starts with this text. The line breaks are part of the
    // comparison.
    EXPECT_EQ(Text(system.m_description).rfind("The particle system node represents the base node for simulating\r\n"
                                               "and rendering a set of particles.\r\n\r\nBy default",
                                               0),
              0u);
    EXPECT_NE(Text(system.m_description).find("connecting one or many\r\nrenderer nodes."), std::string::npos);
    // The casts give the braced list a single element type; without them the three different
    // pointer types could not be deduced to one. These nodes must have a null description, not an
    // empty one.
    for (NodeBase* node : {static_cast<NodeBase*>(&shape), static_cast<NodeBase*>(&trail),
                           static_cast<NodeBase*>(&point)})
        EXPECT_EQ(node->m_description, nullptr) << node->m_type->m_name;

    // Defaults.
    EXPECT_TRUE(system.m_sortParticles);
    EXPECT_FALSE(system.m_resetSystem);
    EXPECT_EQ(system.m_temporalBlend, 0.9f);
    EXPECT_EQ(system.m_maxParticleCount, 100000u);
    EXPECT_EQ(shape.m_shape, Particles::ShapeParticleEmitter::SHAPE_SPHERE);
    EXPECT_EQ(shape.m_emissionRate, 1.0f);
    EXPECT_EQ(shape.m_life, 5.0f);
    EXPECT_EQ(shape.m_color, glm::vec4(1.0f));
    EXPECT_EQ(shape.m_colorVariance, glm::vec4(0.0f));
    EXPECT_EQ(shape.m_velocityAgeCoefficients, glm::vec4(1.0f));
    EXPECT_EQ(shape.m_scale, glm::vec3(1.0f));
    EXPECT_EQ(point.m_blobSmoothness, 5.0f);
    EXPECT_EQ(point.m_particleSize, 2.0f);
    EXPECT_EQ(point.m_spriteSheetDims, glm::vec2(1.0f));
    EXPECT_EQ(point.m_texture.m_mode, NODE_REF_MODE_SINGLE);

    // Tooltips, groups, flags and editors.
    const struct
    {
        NodeBase* node;
        const char* property;
        const char* help;
        const char* group;
        // Compared as a whole value, so a flag too many fails just as a missing one does.
        uint flags;
        CustomEditCallback edit;
    } rows[] = {
        {&system, "m_sortParticles", "Whether to sort the particles back to front for rendering.", nullptr, 0,
         nullptr},
        {&system, "m_resetSystem", "Whether to reset the particle system.", nullptr, PROPERTY_FLAG_TRANSIENT,
         &Editors::EditResetSystem},
        {&system, "m_particleCount", "The number of alive particles in the system.", nullptr,
         PROPERTY_FLAG_TRANSIENT, &Editors::EditParticleCount},
        {&system, "m_temporalBlend", "The amount of temporal smoothing to apply to the lighting.", nullptr, 0,
         nullptr},
        {&system, "m_maxParticleCount", "The maximum number of particles in the system.", nullptr, 0,
         &Editors::EditMaxParticleCount},
        {&shape, "m_emissionRate", nullptr, "Emitter properties", 0, nullptr},
        {&shape, "m_color", nullptr, "Emitter properties", 0, &Editors::EditColorAlpha},
        {&shape, "m_colorVariance", nullptr, "Emitter properties", 0, &Editors::EditColorAlpha},
        {&shape, "m_velocityAgeCoefficients", nullptr, "Emitter properties", 0, &Editors::EditAgeCoefficients},
        {&shape, "m_translate", "The amount of translation for this emitter.", "Transform properties", 0, nullptr},
        {&shape, "m_rotate", "The amount of rotation (in degrees) for this emitter.", "Transform properties", 0,
         nullptr},
        {&shape, "m_scale", "The amount of scaling for this emitter.", "Transform properties", 0, nullptr},
        {&shape, "m_shape", nullptr, nullptr, 0, &Editors::EditEmitterShape},
        {&trail, "m_emitters",
         "The list of emitters affected by the node.\r\n\r\nNote that emitter nodes from a different\r\nparticle "
         "system will be ignored.",
         nullptr, 0, nullptr},
        {&trail, "m_inheritInitialPosition", nullptr, nullptr, 0, nullptr},
        {&point, "m_texture", "The texture to be used for drawing.", nullptr, 0, nullptr},
    };
    for (const auto& row : rows)
    {
        const NodeProperty* property = row.node->findProperty(row.property);
        // Stops the test at a property that is not registered, because the checks below
        // dereference the pointer.
        ASSERT_NE(property, nullptr) << row.property;
        // Both sides go through Text so that the characters are compared; EXPECT_EQ on two raw
        // character pointers would compare addresses.
        EXPECT_EQ(Text(property->m_help), Text(row.help)) << row.property;
        EXPECT_EQ(Text(property->m_group), Text(row.group)) << row.property;
        EXPECT_EQ(property->m_flags, row.flags) << row.property;
        EXPECT_EQ(property->m_customEdit, row.edit) << row.property;
    }
    // Dereferenced without a check because the rows above have already asserted that this property
    // exists.
    const NodeProperty& blend = *system.findProperty("m_temporalBlend");
    EXPECT_EQ(blend.m_floatMin, 0.0f);
    EXPECT_EQ(blend.m_floatMax, 1.0f);
}

// The live count reads with apostrophes; the capacity combo previews the first preset not below
// the value, 50 past the largest.
TEST(ParticleNodeEditors, CapacityPreviewsAndLabels)
{
    // 123456 lies between two presets and shows the upper one, 250'000; 11 has just passed 10 and
    // shows 25; 0 shows the first preset. 10000001 is one past the largest preset, where no preset
    // is large enough, and shows 50, as does the largest uint.
    const struct
    {
        uint value;
        const char* preview;
    } cases[] = {
        {100000, "100'000"}, {123456, "250'000"}, {0, "10"},        {10, "10"},  {11, "25"},
        {10000000, "10'000'000"}, {10000001, "50"}, {4294967295u, "50"}, {1000, "1'000"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(Editors::GetMaxParticleCountLabel(Editors::FindMaxParticleCountPreset(c.value)), c.preview)
            << c.value;
    // Keeps the separate count constant in step with the array, since loops such as the one below
    // trust the constant as their bound.
    EXPECT_EQ(Editors::MAX_PARTICLE_COUNT_PRESET_COUNT, std::size(Editors::MAX_PARTICLE_COUNT_PRESETS));
    // Strictly rising presets are what makes the first one not below a value also the smallest
    // that can hold it. Writing i + 1 on the left avoids subtracting from an unsigned count.
    for (uint i = 0; i + 1 < Editors::MAX_PARTICLE_COUNT_PRESET_COUNT; ++i)
        EXPECT_LT(Editors::MAX_PARTICLE_COUNT_PRESETS[i], Editors::MAX_PARTICLE_COUNT_PRESETS[i + 1]) << i;
}

// Picking a preset stores it and reports a change only when it differs from the value; the list
// opens with the previewed preset in view.
TEST(ParticleNodeEditors, PickingACapacityStoresThePreset)
{
    const struct
    {
        const char* name;
        uint stored;
        // Index of the preset to click, counted from the top of the whole list and not from the
        // first visible row.
        uint row;
        uint expected;
        bool changed;
    } cases[] = {
        {"the previewed preset replaces a value between two", 123456, 13, 250000, true},
        {"the preset already stored", 10, 0, 10, false},
        {"another preset", 10, 4, 250, true},
    };
    for (const auto& c : cases)
    {
        // A new context for each case keeps an open popup or a scroll position from reaching the
        // next one.
        TestSupport::GuiContext gui;
        TestSupport::TestApi api;
        uint value = c.stored;
        bool changed = false;
        const auto body = [&] {
            // ImGui derives widget IDs from the ID stack, so the same ID has to be pushed in each
            // frame; otherwise the open combo or the pressed item would not be recognised again in
            // the next frame.
            ImGui::PushID("row");
            // Or-ed over the frames, so a change reported in one frame is not overwritten by a
            // later frame that reports none.
            changed |= Editors::EditMaxParticleCount(api, &value, nullptr);
            ImGui::PopID();
        };
        gui.openCombo(body);
        // The list shows some of the presets at a time, scrolled to the previewed one; each
        // visible row's index follows from where the list's content starts.
        const std::vector<ImVec2> rows = gui.comboRows(body);
        // The step below reads the entries at size / 2 and size / 2 - 1; with fewer than two rows
        // that unsigned subtraction would wrap around.
        ASSERT_GE(rows.size(), 3u) << c.name;
        const ImGuiWindow* list = TestSupport::GuiContext::ComboPopup();
        // Rows cut by the list's edges measure short: the step is taken in the middle.
        const float step = rows[rows.size() / 2].y - rows[rows.size() / 2 - 1].y;
        // Points into rows, which therefore has to stay alive and unchanged until the click.
        const ImVec2* target = nullptr;
        // The list's start position moves with its scrolling, so the distance from it counts
        // hidden rows too. The cast cuts off the fraction: with a step of 20, a point 270 below
        // the start gives 13.5 and so row 13.
        for (const ImVec2& row : rows)
            if (uint((row.y - list->DC.CursorStartPos.y) / step) == c.row)
                target = &row;
        ASSERT_NE(target, nullptr) << c.name << ": the row is in view";
        // Forgets whatever was reported while the list was opened and measured, so that the check
        // below is about the click alone.
        changed = false;
        gui.click(*target, body);
        EXPECT_EQ(value, c.expected) << c.name;
        EXPECT_EQ(changed, c.changed) << c.name;
    }
}

// The reset button sets the request; the count and an idle drawing change nothing.
TEST(ParticleNodeEditors, ResetButtonAndCount)
{
    TestSupport::GuiContext gui;
    TestSupport::TestApi api;
    bool reset = false;
    bool changed = false;
    const auto body = [&] {
        ImGui::PushID("row");
        changed |= Editors::EditResetSystem(api, &reset, nullptr);
        ImGui::PopID();
    };
    // Draws the button without input first: its centre is known only once it has been drawn, and a
    // change reported already here would make the click below prove nothing.
    gui.settle(body);
    EXPECT_FALSE(changed);
    gui.click(gui.lastItemCenter(), body);
    EXPECT_TRUE(reset);
    EXPECT_TRUE(changed);

    uint count = 1234567;
    bool countChanged = false;
    float shownWidth = 0.0f;
    float expectedWidth = 0.0f;
    // The width of the drawn item stands in for its text and is compared with the width of the
    // expected text. Both are measured inside the frame, where the last item and the current font
    // are the ones the editor used.
    gui.idle([&] {
        countChanged = Editors::EditParticleCount(api, &count, nullptr);
        shownWidth = ImGui::GetItemRectSize().x;
        expectedWidth = ImGui::CalcTextSize("1'234'567").x;
    });
    EXPECT_FALSE(countChanged);
    EXPECT_EQ(count, 1234567u);
    EXPECT_EQ(shownWidth, expectedWidth) << "the count reads 1'234'567";
}

// A stored shape past "Line" is shown and stored back as "Sphere" without a reported change.
TEST(ParticleNodeEditors, EmitterShapeFallsBackToSphere)
{
    // 8 is the last valid index, so 9 is the first that falls back and 12 is one well past the
    // end; both become 2, while 8 and 0 stay as they are.
    const struct
    {
        uint stored;
        uint expected;
    } cases[] = {{12, 2}, {9, 2}, {8, 8}, {0, 0}};
    for (const auto& c : cases)
    {
        TestSupport::GuiContext gui;
        TestSupport::TestApi api;
        uint value = c.stored;
        bool changed = false;
        gui.idle([&] {
            ImGui::PushID("row");
            // The editor corrects the number through the pointer during plain drawing and still
            // returns false, so a caller cannot learn of the correction from the return value.
            changed = Editors::EditEmitterShape(api, &value, nullptr);
            ImGui::PopID();
        });
        EXPECT_EQ(value, c.expected) << c.stored;
        EXPECT_FALSE(changed) << c.stored;
    }
    // Ties the bare numbers of the cases to the name table, so a reordered shape list fails here
    // and not just in a puzzling way above.
    EXPECT_STREQ(Particles::ShapeParticleEmitter::s_shapeNames[2], "Sphere");
    EXPECT_STREQ(Particles::ShapeParticleEmitter::s_shapeNames[8], "Line");
}

// The plotted age curve and the drag that reports one change when it is released.
TEST(ParticleNodeEditors, AgeCoefficientsPlotTheCurveAndReportOnRelease)
{
    // The expected values are those of a cubic Bezier curve with the coefficients as control
    // values, weighted (1-t)^3, 3t(1-t)^2, 3t^2(1-t) and t^3. At 0.5 the two middle weights are
    // 0.375 each, so (0, 1, 1, 0) gives 0.75. The weights add up to 1, so four ones give 1 at 0.3,
    // where a plain power series would give 1.417; at t = 1 the last coefficient alone counts,
    // giving 4.
    const struct
    {
        glm::vec4 c;
        float t;
        float y;
    } cases[] = {
        {glm::vec4(1.0f), 0.3f, 1.0f},
        {glm::vec4(0.0f, 0.0f, 0.0f, 1.0f), 0.5f, 0.125f},
        {glm::vec4(0.0f, 1.0f, 1.0f, 0.0f), 0.5f, 0.75f},
        {glm::vec4(2.0f, 0.0f, 0.0f, 0.0f), 0.0f, 2.0f},
        {glm::vec4(2.0f, 0.0f, 0.0f, 4.0f), 1.0f, 4.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(Editors::EvaluateAgeCurve(c.c, c.t), c.y) << c.t;

    TestSupport::GuiContext gui;
    TestSupport::TestApi api;
    glm::vec4 coefficients(1.0f);
    // Holds one entry per drawn frame, so reports made during the drag can be told apart from the
    // one after it.
    std::vector<bool> reports;
    ImVec2 rowStart;
    float frameHeight = 0.0f;
    const auto body = [&] {
        // Read before the editor draws, when the cursor still stands at the top left corner of the
        // row; the mouse positions below are worked out from it.
        rowStart = ImGui::GetCursorScreenPos();
        frameHeight = ImGui::GetFrameHeight();
        ImGui::PushID("row");
        reports.push_back(Editors::EditAgeCoefficients(api, &coefficients, nullptr));
        ImGui::PopID();
    };
    gui.settle(body);
    // The drag of c0 opens the row.
    const ImVec2 start(rowStart.x + 10.0f, rowStart.y + frameHeight * 0.5f);
    // Drops the entries of the settling frames, so the counts below cover just the drag.
    reports.clear();
    // The pointer first rests on the widget with the button up and is pressed there in the next
    // frame, so the press lands on an item that is already hovered. The two moves of 20 pixels
    // then drag it to the right.
    gui.frame(start, false, body);
    gui.frame(start, true, body);
    gui.frame(ImVec2(start.x + 20.0f, start.y), true, body);
    gui.frame(ImVec2(start.x + 40.0f, start.y), true, body);
    const auto whileDragging = std::count(reports.begin(), reports.end(), true);
    // The button is let go where the drag ended, so the release itself does not move the value. A
    // second idle frame follows to show that the report is not repeated.
    gui.frame(ImVec2(start.x + 40.0f, start.y), false, body);
    gui.frame(ImVec2(start.x + 40.0f, start.y), false, body);
    EXPECT_GT(coefficients.x, 1.0f) << "the drag moved c0";
    // The neighbouring coefficient keeps its value, which shows that the drag took hold of the
    // first widget alone.
    EXPECT_EQ(coefficients.y, 1.0f);
    EXPECT_EQ(whileDragging, 0) << "nothing is reported while the drag lasts";
    EXPECT_EQ(std::count(reports.begin(), reports.end(), true), 1) << "one report when it is released";
}

// The particle buffer index table: 2048 indices, an Emitter per taken index, none once all are
// taken (nothing logged), and a returned index first in line.
TEST(ParticleBufferIndexTable, TakesAndReturnsIndicesLastReturnedFirst)
{
    FreeIndexList& table = Scene::GetFreeIndexList<Emitter>();
    ASSERT_EQ(table.m_capacity, Scene::PARTICLE_BUFFER_COUNT);
    Scene scene;
    const ObjectRef<Emitter> first = scene.createObject<Emitter>();
    ASSERT_TRUE(first.isValid());
    // An Emitter's m_id is its index in the table, which is why it can be looked up in m_next
    // directly.
    const uint firstIndex = first.resolve()->m_id;
    EXPECT_EQ(table.m_next[firstIndex], FreeIndexList::TAKEN);

    // Take every index that is left.
    std::vector<uint> taken;
    // Drains the table directly and not by creating emitters, because the Emitter pool fills up
    // while the table still has free indices, as the next test relies on. NO_ID marks the end.
    for (uint index = table.acquire(); index != ObjectBase::NO_ID; index = table.acquire())
        taken.push_back(index);
    {
        LogCapture log;
        const ObjectRef<Emitter> none = scene.createObject<Emitter>();
        EXPECT_FALSE(none.isValid());
        EXPECT_EQ(none.m_pool, nullptr);
        EXPECT_TRUE(log.lines.empty()) << "an exhausted table is silent";
    }

    // An index from the middle was neither the first nor the last one handed out, so getting it
    // back below can only come from the release.
    const uint returned = taken.at(taken.size() / 2);
    table.release(returned);
    const ObjectRef<Emitter> reused = scene.createObject<Emitter>();
    ASSERT_TRUE(reused.isValid());
    EXPECT_EQ(reused.resolve()->m_id, returned) << "the returned index is taken next";

    scene.destroyObject(first);
    EXPECT_EQ(table.m_head, firstIndex) << "a destroyed Emitter's index is first in line";
    // The handle is used a second time on purpose. Releasing its index again would enter the same
    // index in the free list twice, and two emitters could then share it.
    scene.destroyObject(first);
    EXPECT_EQ(table.m_head, firstIndex) << "a stale handle changes nothing";
    const ObjectRef<Emitter> again = scene.createObject<Emitter>();
    EXPECT_EQ(again.resolve()->m_id, firstIndex);

    // The scene gives back the indices of its own emitters, and the loop returns those acquired by
    // hand. The index in returned is skipped because it went to the emitter created as reused and
    // is the scene's to release. Indices left taken would be missing for later tests that use the
    // same table.
    scene.clear();
    for (const uint index : taken)
        if (index != returned)
            table.release(index);
}

// A full Emitter pool gives its index straight back and says so.
TEST(ParticleBufferIndexTable, AFullPoolReturnsTheIndex)
{
    Scene scene;
    const PackedFreelist<Emitter>& pool = scene.getPool<Emitter>();
    // The assertion also ends the loop: a failed creation would leave m_count where it is, and the
    // loop would run forever.
    while (pool.m_count < pool.m_capacity)
        ASSERT_TRUE(scene.createObject<Emitter>().isValid());
    const FreeIndexList& table = Scene::GetFreeIndexList<Emitter>();
    // The index the failing creation will take. It is noted after the pool has been filled, and
    // the log is captured from here on, so both concern just the one attempt that fails.
    const uint head = table.m_head;
    LogCapture log;
    EXPECT_FALSE(scene.createObject<Emitter>().isValid());
    EXPECT_EQ(log.count("Unable to create object of type `Emitter' (0x7: Out of memory)"), 1u);
    // The same head as before means the index was put back at the front, and its entry no longer
    // being TAKEN means it can be handed out again.
    EXPECT_EQ(table.m_head, head);
    EXPECT_NE(table.m_next[head], FreeIndexList::TAKEN);
}

namespace
{
    class ParticleProject : public TestSupport::ProjectFolder
    {
    protected:
        // Node types are stored as the decimal text of their hash. Taking it from the type record
        // keeps the project text below valid when a hash changes.
        static std::string Type(const TypeRecord& type) { return std::to_string(type.m_hash); }
    };
}

// The node types and their properties are read and written by name; the reset request and the
// live count are never written.
TEST_F(ParticleProject, NodesLoadAndStoreByName)
{
    // The system links to node 4, the other three link to the system, and the trail also names the
    // fountain as its emitter. Values such as the unsorted flag, 0.25 and the cone differ from the
    // defaults, so a property that was not read shows up. The reset flag and the count of 77 are
    // there to prove that storing leaves them out.
    const std::string text =
        "{\"Assets\": {}, \"Layers\": {\"0\": {\"m_name\": \"L\", \"m_isEnabled\": \"true\", \"m_ranges\": "
        "{\"0\": {\"m_start\": \"0\", \"m_end\": \"100\"}}}}, \"Nodes\": {"
        "\"1\": {\"m_name\": \"System\", \"m_layerId\": \"0\", \"m_nodeTypeId\": \"" +
        Type(TypeRecordOf<ParticleSystemNode>()) +
        "\", \"m_priority\": \"0.000000\", \"m_nodeRef\": {\"0\": \"4\"}, \"m_nodeProperties\": {"
        "\"m_sortParticles\": {\"m_data\": \"false\"}, \"m_resetSystem\": {\"m_data\": \"true\"}, "
        "\"m_particleCount\": {\"m_data\": \"77\"}, \"m_temporalBlend\": {\"m_data\": \"0.250000\"}, "
        "\"m_maxParticleCount\": {\"m_data\": \"250000\"}}}, "
        "\"2\": {\"m_name\": \"Fountain\", \"m_layerId\": \"0\", \"m_nodeTypeId\": \"" +
        Type(TypeRecordOf<ShapeParticleEmitter>()) +
        "\", \"m_priority\": \"1.000000\", \"m_nodeRef\": {\"0\": \"1\"}, \"m_nodeProperties\": {"
        "\"m_emissionRate\": {\"m_data\": \"3.000000\"}, \"m_shape\": {\"m_data\": \"1\"}, "
        "\"m_emitOnSurface\": {\"m_data\": \"true\"}, "
        "\"m_color\": {\"m_data\": {\"x\": \"0.500000\", \"y\": \"0.250000\", \"z\": \"1.000000\", "
        "\"w\": \"0.750000\"}}, "
        "\"m_velocityAgeCoefficients\": {\"m_data\": {\"x\": \"1.000000\", \"y\": \"2.000000\", \"z\": \"-1.000000\", "
        "\"w\": \"0.000000\"}}}}, "
        "\"3\": {\"m_name\": \"Trail\", \"m_layerId\": \"0\", \"m_nodeTypeId\": \"" +
        Type(TypeRecordOf<TrailParticleEmitter>()) +
        "\", \"m_priority\": \"0.000000\", \"m_nodeRef\": {\"0\": \"1\"}, \"m_nodeRefs\": {\"m_emitters\": {\"0\": "
        "\"2\"}}, \"m_nodeProperties\": {\"m_inheritInitialPosition\": {\"m_data\": \"true\"}}}, "
        "\"4\": {\"m_name\": \"Points\", \"m_layerId\": \"0\", \"m_nodeTypeId\": \"" +
        Type(TypeRecordOf<PointParticleRenderer>()) +
        "\", \"m_priority\": \"0.000000\", \"m_nodeRef\": {\"0\": \"1\"}, \"m_nodeProperties\": {"
        "\"m_particleSize\": {\"m_data\": \"4.500000\"}, "
        "\"m_spriteSheetDims\": {\"m_data\": {\"x\": \"2.000000\", \"y\": \"3.000000\"}}}}}}";

    // Run on both loads with the same expectations; the trace tells which load a failure belongs
    // to. A failed assertion leaves this lambda but not the test around it.
    const auto check = [](TestSupport::TestApi& api, const char* pass) {
        SCOPED_TRACE(pass);
        const Node* systemRecord = api.findNode(1);
        const Node* shapeRecord = api.findNode(2);
        const Node* trailRecord = api.findNode(3);
        const Node* pointRecord = api.findNode(4);
        ASSERT_TRUE(systemRecord && systemRecord->m_object && shapeRecord && shapeRecord->m_object && trailRecord &&
                    trailRecord->m_object && pointRecord && pointRecord->m_object);
        // These casts are unchecked and rest on the ids and types given in the text: 1 is the
        // system, 2 the shape emitter, 3 the trail and 4 the renderer.
        const auto& system = *static_cast<const ParticleSystemNode*>(systemRecord->m_object);
        const auto& shape = *static_cast<const ShapeParticleEmitter*>(shapeRecord->m_object);
        const auto& trail = *static_cast<const TrailParticleEmitter*>(trailRecord->m_object);
        const auto& point = *static_cast<const PointParticleRenderer*>(pointRecord->m_object);
        EXPECT_EQ(system.m_type, &TypeRecordOf<ParticleSystemNode>());
        EXPECT_FALSE(system.m_sortParticles);
        EXPECT_EQ(system.m_temporalBlend, 0.25f);
        EXPECT_EQ(system.m_maxParticleCount, 250000u);
        EXPECT_EQ(system.m_nodeRef->getCount(), 1u);
        EXPECT_EQ(shape.m_emissionRate, 3.0f);
        EXPECT_EQ(shape.m_shape, Particles::ShapeParticleEmitter::SHAPE_CONE);
        EXPECT_TRUE(shape.m_emitOnSurface);
        // The fractions in the text are exactly representable as floats, so plain equality holds
        // after parsing.
        EXPECT_EQ(shape.m_color, glm::vec4(0.5f, 0.25f, 1.0f, 0.75f));
        EXPECT_EQ(shape.m_velocityAgeCoefficients, glm::vec4(1.0f, 2.0f, -1.0f, 0.0f));
        EXPECT_EQ(shape.m_priority, 1.0f);
        EXPECT_EQ(shape.m_nodeRef->getLink(0), 1u);
        EXPECT_TRUE(trail.m_inheritInitialPosition);
        ASSERT_EQ(trail.m_emitters.getCount(), 1u);
        EXPECT_EQ(trail.m_emitters.getLink(0), 2u);
        EXPECT_EQ(point.m_particleSize, 4.5f);
        EXPECT_EQ(point.m_spriteSheetDims, glm::vec2(2.0f, 3.0f));
    };

    TestSupport::TestApi first;
    ASSERT_EQ(load(first, text), ERROR_CODE_NONE);
    check(first, "as written by hand");
    const std::string stored = store(first);
    // The names are looked for in the whole stored text, although both had values in the text that
    // was loaded.
    for (const char* transient : {"m_resetSystem", "m_particleCount"})
        EXPECT_EQ(stored.find(transient), std::string::npos) << transient;
    // Guards the search above: an empty or truncated text would also lack the two transient names.
    EXPECT_NE(stored.find("m_maxParticleCount"), std::string::npos);

    TestSupport::TestApi second;
    ASSERT_EQ(load(second, stored), ERROR_CODE_NONE);
    check(second, "as stored");
    // The second store is compared with the first and not with the text written by hand, which
    // need not match the stored layout or list the same properties.
    EXPECT_EQ(store(second), stored);
    first.unload();
    second.unload();
}
