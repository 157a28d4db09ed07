/*
 * Runs SDF nodes against a live procedural system and checks what they leave in it: for each
 * linked node that has an object, a component node holds one component attached to that object.
 * The tests set links and settings on nodes, call update by hand, and then compare the components
 * with the system's own lists. The order of calls matters, because a component node finds only
 * objects that exist when it updates, so the node that owns the target object updates first. The
 * later tests cover the component that meshes geometry instances, its cached field, and the
 * property editors drawn through a GUI context.
 */
#include "../ContainerTestSupport.h"
#include "../GuiTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "Application.h"
#include "Procedurals/ProceduralComponents.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/SDFNodes.h"
#include "Runtime/SharedEditors.h"
#include "Scene.h"

#include <imgui.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Runtime;
using Procedurals::ProceduralComponentBase;
using TestSupport::LogCapture;

namespace
{
    // Adds the procedural shader records to the node fixture, plus two helpers that look at
    // components from both sides: what a node keeps and what the system lists.
    class SDFNodes : public TestSupport::NodeFamilyTest
    {
    protected:
        void SetUp() override
        {
            NodeFamilyTest::SetUp();
            // The array is static in Scene, so it is sized for each test here and given back in
            // TearDown; otherwise one test's records would carry over into the next.
            ASSERT_EQ(Scene::s_proceduralShaders.resize(Scene::SHADER_RECORD_COUNT), 0u);
        }
        void TearDown() override
        {
            NodeFamilyTest::TearDown();
            Scene::ReleaseShaderRecords(Scene::s_proceduralShaders);
        }

        // The components the node keeps, by the id of the object each is attached to.
        static std::vector<std::pair<uint, ProceduralComponentBase*>> Components(ProceduralComponentNodeBase& node)
        {
            // The pairs come in the container's own order, which need not be the link order, so
            // callers with several components match them by object id. The pointers are borrowed
            // and stay readable only until the system drops the component.
            std::vector<std::pair<uint, ProceduralComponentBase*>> components;
            for (auto& entry : node.m_components.m_components)
                components.emplace_back(entry.first, entry.second.m_component);
            return components;
        }

        // Whether the procedural system holds the component, attached to a live object.
        bool attached(const ProceduralComponentBase* component, const ProceduralNodeBase& to)
        {
            // Both sides have to agree. The entity id on the component shows where it believes it
            // is attached, and the list lookup below shows that the system knows it under that
            // object. An object that no longer resolves counts as not attached.
            const Procedural* object = to.m_procedural.resolve();
            if (!object || component->m_entity.m_id != to.m_procedural.m_id)
                return false;
            // Filled in by the lookup; only the returned flag matters here.
            uint position = 0;
            return System::ListsHoldComponent(m_api.m_proceduralSystem.m_componentLists, object->m_id, component,
                                              position);
        }
    };
}

TEST_F(SDFNodes, AComponentNodeKeepsOneComponentPerLinkedNodeAndReleasesTheUnlinked)
{
    SDFNode& first = add<SDFNode>(1);
    SDFNode& second = add<SDFNode>(2);
    ShapeSDFGenerator& shape = add<ShapeSDFGenerator>(3);
    first.update(m_api);
    second.update(m_api);
    shape.createObject(m_api);
    shape.m_nodeRef->addLink(1);
    shape.m_nodeRef->addLink(2);
    shape.m_sphereSize = 0.5f;
    shape.update(m_api);

    auto components = Components(shape);
    ASSERT_EQ(components.size(), 2u);
    // Either entry may come first, so the one whose key is the first node's object id is taken,
    // and onSecond becomes whichever is left.
    ProceduralComponentBase* onFirst = components[0].first == first.m_procedural.m_id ? components[0].second
                                                                                         : components[1].second;
    ProceduralComponentBase* onSecond = onFirst == components[0].second ? components[1].second : components[0].second;
    EXPECT_TRUE(attached(onFirst, first));
    EXPECT_TRUE(attached(onSecond, second));
    // One node setting reaches every component the node keeps, not just the first.
    for (ProceduralComponentBase* component : {onFirst, onSecond})
        EXPECT_EQ(static_cast<Procedurals::ShapeProceduralComponent*>(component)->m_sphereSize, 0.5f);

    // The links in the other order keep the same components.
    shape.m_nodeRef->clear();
    // No update runs between the clear and the new links, so the node sees only the final set {2,
    // 1}. Components are matched by target object: if they were matched by link position, the two
    // would swap objects here.
    shape.m_nodeRef->addLink(2);
    shape.m_nodeRef->addLink(1);
    shape.update(m_api);
    components = Components(shape);
    ASSERT_EQ(components.size(), 2u);
    EXPECT_TRUE(attached(onFirst, first));
    EXPECT_TRUE(attached(onSecond, second));

    // Unlinking releases exactly that link's component.
    shape.m_nodeRef->clear();
    shape.m_nodeRef->addLink(1);
    shape.update(m_api);
    components = Components(shape);
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components[0].second, onFirst);
    EXPECT_TRUE(attached(onFirst, first));
    // The pointer may still be read because the system has not updated since the release; an
    // invalid entity is the mark of a released component.
    EXPECT_FALSE(onSecond->m_entity.isValid()) << "released: the system drops it in its next update";
}

TEST_F(SDFNodes, LinksToOtherSystemsMissingIdsAndObjectlessNodesYieldNothingSilently)
{
    // Three links that lead to no procedural object: node 1 belongs to the geometry side, node 2
    // is an SDF node that holds no object while disabled, and no node has id 77.
    add<EmptyGeometryNode>(1).update(m_api);
    SDFNode& disabled = add<SDFNode>(2);
    disabled.m_isEnabled = false;
    disabled.update(m_api);
    TwistSDFDisplacer& twist = add<TwistSDFDisplacer>(3);
    for (uint id : {1u, 2u, 77u})
        twist.m_nodeRef->addLink(id);
    // Capture starts after the setup, so only lines logged by the twist node's update would be
    // counted.
    LogCapture log;
    twist.update(m_api);
    EXPECT_TRUE(Components(twist).empty());
    EXPECT_TRUE(log.lines.empty());

    // The entity updates before the component nodes of its layer, so enabling it gives a
    // component in the same frame.
    disabled.m_isEnabled = true;
    // This has to run before the twist node's update, which looks for the entity's object at that
    // moment.
    disabled.update(m_api);
    twist.update(m_api);
    const auto components = Components(twist);
    ASSERT_EQ(components.size(), 1u);
    EXPECT_TRUE(attached(components[0].second, disabled));
}

TEST_F(SDFNodes, ALinkedComponentNodeIsAParentAndTheOwnObjectHoldsTheChildren)
{
    SDFNode& root = add<SDFNode>(1);
    EmptySDFGenerator& group = add<EmptySDFGenerator>(2);
    ShapeSDFGenerator& shape = add<ShapeSDFGenerator>(3);
    // Builds a chain of three: the shape links to the group and the group links to the root.
    group.m_nodeRef->addLink(1);
    shape.m_nodeRef->addLink(2);
    root.update(m_api);
    // Both own objects are made before any update, since the shape's component attaches to the
    // group's own object and not to the root's.
    group.createObject(m_api);
    shape.createObject(m_api);
    group.update(m_api);
    shape.update(m_api);

    const auto groupComponents = Components(group);
    const auto shapeComponents = Components(shape);
    ASSERT_EQ(groupComponents.size(), 1u);
    ASSERT_EQ(shapeComponents.size(), 1u);
    EXPECT_TRUE(attached(groupComponents[0].second, root));
    EXPECT_TRUE(attached(shapeComponents[0].second, group)) << "on the group node's own object";
    // This closes the chain: the group's component sits on the root's object and points to the
    // group's own object, where the shape's component is attached. Walking down from the root
    // therefore passes through m_children.
    EXPECT_EQ(groupComponents[0].second->m_children.m_id, group.m_procedural.m_id);
    EXPECT_EQ(shapeComponents[0].second->m_children.m_id, shape.m_procedural.m_id);
    EXPECT_TRUE(groupComponents[0].second->m_children.isValid());

    // A node whose own object is gone hands over an empty children reference.
    const uint stale = shape.m_procedural.m_id;
    m_api.m_scene.destroyObject(shape.m_procedural);
    shape.update(m_api);
    // The component itself stays, as its target, the group's object, is still alive; only the
    // reference to children becomes 0.
    EXPECT_EQ(Components(shape)[0].second->m_children.m_id, 0u) << "was " << stale;
}

// In the frame update the component nodes' own objects exist before any node updates, and entity
// nodes update before component nodes: a chain of component nodes hangs under an entity enabled
// in that same frame.
TEST_F(SDFNodes, InTheFrameUpdateAChainHangsUnderItsEntityInOneFrame)
{
    Application application{TypeRecordOf<Application>()};
    application.m_windowWidth = 320;
    application.m_windowHeight = 180;
    m_api.m_playbackState = PLAYBACK_STATE_PAUSED;
    SDFNode& root = add<SDFNode>(1);
    root.m_isEnabled = false;
    EmptySDFGenerator& group = add<EmptySDFGenerator>(2);
    ShapeSDFGenerator& shape = add<ShapeSDFGenerator>(3);
    group.m_nodeRef->addLink(1);
    shape.m_nodeRef->addLink(2);

    m_api.m_frame = 1.0;
    // The runtime object's whole update runs here in place of single node updates, so the order
    // under test is its own and not one chosen by the test.
    ASSERT_EQ(m_api.update(), ERROR_CODE_NONE);
    EXPECT_TRUE(Components(group).empty()) << "the entity holds no object while disabled";
    ASSERT_EQ(Components(shape).size(), 1u) << "the group's own object is there all the same";
    EXPECT_TRUE(attached(Components(shape)[0].second, group));

    root.m_isEnabled = true;
    m_api.m_frame = 2.0;
    ASSERT_EQ(m_api.update(), ERROR_CODE_NONE);
    ASSERT_EQ(Components(group).size(), 1u);
    EXPECT_TRUE(attached(Components(group)[0].second, root));
    EXPECT_EQ(Components(group)[0].second->m_children.m_id, group.m_procedural.m_id);
}

TEST_F(SDFNodes, DisablingReleasesEveryComponentAndEnablingMakesNewOnes)
{
    SDFNode& first = add<SDFNode>(1);
    SDFNode& second = add<SDFNode>(2);
    CurlSDFDisplacer& curl = add<CurlSDFDisplacer>(3);
    first.update(m_api);
    second.update(m_api);
    curl.m_nodeRef->addLink(1);
    curl.m_nodeRef->addLink(2);
    curl.update(m_api);
    // Keeps the raw pointers, so the released components can still be checked after the node has
    // forgotten them. This works because the procedural system does not update in between.
    const auto before = Components(curl);
    ASSERT_EQ(before.size(), 2u);

    curl.m_isEnabled = false;
    curl.update(m_api);
    EXPECT_TRUE(Components(curl).empty());
    for (const auto& entry : before)
        EXPECT_FALSE(entry.second->m_entity.isValid());

    curl.m_isEnabled = true;
    curl.update(m_api);
    const auto after = Components(curl);
    ASSERT_EQ(after.size(), 2u);
    // The entry's key decides which of the two nodes to compare with, as the order of the entries
    // is not fixed.
    EXPECT_TRUE(attached(after[0].second, after[0].first == first.m_procedural.m_id ? first : second));
}

TEST_F(SDFNodes, AnotherProceduralSystemStartsFromNoComponents)
{
    SDFNode& root = add<SDFNode>(1);
    EmptySDFGenerator& group = add<EmptySDFGenerator>(2);
    root.update(m_api);
    group.m_nodeRef->addLink(1);
    group.update(m_api);
    ASSERT_EQ(Components(group).size(), 1u);
    EXPECT_EQ(group.m_components.m_system, &m_api.m_proceduralSystem);

    // A node moved to another runtime object forgets the first system's components: that system
    // drops them once their object goes with the old scene.
    TestSupport::TestApi other;
    other.addLayer(1);
    // The second runtime object gets its own node with id 1, so the group's unchanged link to 1
    // finds a different object there.
    Node& record = other.addNode(1, 1);
    ASSERT_TRUE(record.createObject(TypeRecordOf<SDFNode>().m_hash));
    auto& otherRoot = *static_cast<SDFNode*>(record.m_object);
    otherRoot.update(other);
    // The group still belongs to m_api, but it is updated with the other runtime object. The node
    // notices that the system differs from the one it remembers and starts an empty set, so one
    // component is expected and not two.
    group.update(other);
    EXPECT_EQ(group.m_components.m_system, &other.m_proceduralSystem);
    const auto components = Components(group);
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components[0].first, otherRoot.m_procedural.m_id);
    uint position = 0;
    const Procedural* object = otherRoot.m_procedural.resolve();
    EXPECT_TRUE(System::ListsHoldComponent(other.m_proceduralSystem.m_componentLists, object->m_id,
                                           components[0].second, position));
    // The group outlives the local runtime object. Updating it without links makes it let go of
    // its component while that system still exists; otherwise it would keep a pointer into a
    // destroyed system.
    group.m_nodeRef->clear();
    group.update(other);
    other.unload();
}

TEST_F(SDFNodes, CommonValuesAreClampedAndTheOrderKeyIsThePriority)
{
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
    // Smoothing has only a lower bound, so 2.0 passes unchanged while -2.0 becomes 0. Morph is
    // held within 0 to 1, so 1.5 becomes 1 and -0.5 becomes 0. NaN compares false with everything,
    // so the way the clamp is written decides its result: 0 for smoothing and 1 for morph.
    const struct
    {
        const char* name;
        float smoothing;
        float morph;
        float expectedSmoothing;
        float expectedMorph;
    } cases[] = {
        {"in range", 0.3f, 0.25f, 0.3f, 0.25f}, {"morph above 1", 2.0f, 1.5f, 2.0f, 1.0f},
        {"negative", -2.0f, -0.5f, 0.0f, 0.0f}, {"NaN", NaN, NaN, 0.0f, 1.0f},
    };
    SDFNode& root = add<SDFNode>(1);
    ShapeSDFGenerator& shape = add<ShapeSDFGenerator>(2);
    root.update(m_api);
    shape.m_nodeRef->addLink(1);
    shape.m_priority = 3.5f;
    shape.m_csg = ProceduralComponentBase::CSG_CUSTOM_CODE;
    shape.m_csgCustomCode = "return max(d1, d2);";
    shape.m_invertSignedDistance = true;
    shape.m_translate = {1.0f, 2.0f, 3.0f};
    shape.m_rotate = {10.0f, 20.0f, 30.0f};
    shape.m_scale = {2.0f, 2.0f, 4.0f};
    shape.m_shape = Procedurals::ShapeProceduralComponent::SHAPE_TORUS;
    shape.m_torusSize = {0.1f, 0.6f};
    for (const auto& c : cases)
    {
        shape.m_smoothingAmount = c.smoothing;
        shape.m_morphAmount = c.morph;
        // The same node is updated for each case, so a count of one also shows that changed values
        // are written into the existing component and do not add another.
        shape.update(m_api);
        ASSERT_EQ(Components(shape).size(), 1u) << c.name;
        const auto& component = *static_cast<Procedurals::ShapeProceduralComponent*>(Components(shape)[0].second);
        EXPECT_EQ(component.m_smoothingAmount, c.expectedSmoothing) << c.name;
        EXPECT_EQ(component.m_morphAmount, c.expectedMorph) << c.name;
        EXPECT_EQ(component.m_priority, 3.5f) << c.name;
        EXPECT_EQ(component.m_csg, ProceduralComponentBase::CSG_CUSTOM_CODE) << c.name;
        EXPECT_EQ(component.m_csgCustomCode, "return max(d1, d2);") << c.name;
        EXPECT_TRUE(component.m_invertSignedDistance) << c.name;
        EXPECT_EQ(component.m_translate, glm::vec3(1.0f, 2.0f, 3.0f)) << c.name;
        EXPECT_EQ(component.m_rotate, glm::vec3(10.0f, 20.0f, 30.0f)) << c.name;
        EXPECT_EQ(component.m_scale, glm::vec3(2.0f, 2.0f, 4.0f)) << c.name;
        EXPECT_EQ(component.m_shape, Procedurals::ShapeProceduralComponent::SHAPE_TORUS) << c.name;
        EXPECT_EQ(component.m_torusSize, glm::vec2(0.1f, 0.6f)) << c.name;
    }
}

TEST_F(SDFNodes, EachTypeWritesItsOwnValues)
{
    SDFNode& root = add<SDFNode>(1);
    root.update(m_api);
    CurlSDFDisplacer& curl = add<CurlSDFDisplacer>(2);
    TwistSDFDisplacer& twist = add<TwistSDFDisplacer>(3);
    CodeSDFGenerator& code = add<CodeSDFGenerator>(4);
    ParticlesSDFGenerator& particles = add<ParticlesSDFGenerator>(5);
    EmptySDFGenerator& empty = add<EmptySDFGenerator>(6);
    // Nodes 2 to 6 are the five component nodes above, reached through their base so one loop can
    // link them all to the root.
    for (uint id = 2; id <= 6; ++id)
        m_api.findNode(id)->m_object->m_nodeRef->addLink(1);
    curl.m_curlAmount = 2.0f;
    curl.m_curlMotion = {0.1f, 0.2f, 0.3f};
    curl.m_curlScale = {4.0f, 5.0f, 6.0f};
    curl.m_curlSize = {7.0f, 8.0f, 9.0f};
    twist.m_twistAmount = 2.5f;
    particles.m_metaballRadius = 0.3f;
    particles.m_metaballSmoothness = 0.7f;
    for (uint id = 2; id <= 6; ++id)
        m_api.findNode(id)->m_object->update(m_api);

    const auto& curlComponent = *static_cast<Procedurals::CurlProceduralComponent*>(Components(curl).at(0).second);
    EXPECT_EQ(curlComponent.m_curlAmount, 2.0f);
    EXPECT_EQ(curlComponent.m_curlMotion, glm::vec3(0.1f, 0.2f, 0.3f));
    EXPECT_EQ(curlComponent.m_curlScale, glm::vec3(4.0f, 5.0f, 6.0f));
    EXPECT_EQ(curlComponent.m_curlSize, glm::vec3(7.0f, 8.0f, 9.0f));
    EXPECT_EQ(static_cast<Procedurals::TwistProceduralComponent*>(Components(twist).at(0).second)->m_twistAmount,
              2.5f);
    const auto& codeComponent = *static_cast<Procedurals::CodeProceduralComponent*>(Components(code).at(0).second);
    // The node's code was never set in this test, so this is the default text it starts with.
    EXPECT_EQ(codeComponent.m_code, "float main(vec3 p)\n{\n\treturn length(p) - 0.7;\n}\n");
    const auto& particlesComponent =
        *static_cast<Procedurals::ParticlesProceduralComponent*>(Components(particles).at(0).second);
    EXPECT_EQ(particlesComponent.m_metaballRadius, 0.3f);
    EXPECT_EQ(particlesComponent.m_metaballSmoothness, 0.7f);
    EXPECT_TRUE(particlesComponent.m_sources.empty());
    EXPECT_EQ(Components(empty).size(), 1u);
    // One component from each of the nodes 2 to 6, all listed under the root's object.
    EXPECT_EQ(m_api.m_proceduralSystem.m_componentLists.find(root.m_procedural.resolve()->m_id)->m_count, 5u);
}

TEST_F(SDFNodes, DestroyingReleasesTheComponentsAndTheOwnObject)
{
    SDFNode& root = add<SDFNode>(1);
    root.update(m_api);
    EmptySDFGenerator& synced = add<EmptySDFGenerator>(2);
    synced.m_nodeRef->addLink(1);
    synced.createObject(m_api);
    synced.update(m_api);
    ProceduralComponentBase* component = Components(synced).at(0).second;
    EmptySDFGenerator& never = add<EmptySDFGenerator>(3);
    // This node has its own object but is never updated, so it has no component: destruction has
    // to work in that state too.
    never.createObject(m_api);
    // The root's object and the own objects of the two component nodes.
    EXPECT_EQ(m_api.m_scene.getPool<Procedural>().m_count, 3u);

    for (uint id : {2u, 3u})
    {
        Node& record = *m_api.findNode(id);
        record.m_factoryEntry.m_destroy(record.m_object);
        // The object is already destroyed, so the record must not keep pointing to it when the
        // fixture later tears down its nodes.
        record.m_object = nullptr;
    }
    // Read through the pointer saved earlier; the system has not updated, so the released
    // component is still in memory.
    EXPECT_FALSE(component->m_entity.isValid());
    EXPECT_EQ(m_api.m_scene.getPool<Procedural>().m_count, 1u) << "only the SDF node's object is left";
}

// The custom code takes typing only while the operation is "Custom code".
TEST(SDFNodeEditors, CustomCodeIsReadOnlyUnlessTheOperationIsCustom)
{
    FillNodeFactory();
    for (uint csg = 0; csg <= 7; ++csg)
    {
        // A new GUI context and runtime object for each operation, so focus or typed text from one
        // round cannot reach the next.
        TestSupport::GuiContext gui;
        TestSupport::TestApi api;
        NodeBase* created = g_nodeFactory.at(TypeRecordOf<EmptySDFGenerator>().m_hash).m_create();
        auto& node = *static_cast<EmptySDFGenerator*>(created);
        node.m_csg = ProceduralComponentBase::CSG(csg);
        NodeProperty& property = *node.findProperty("m_csgCustomCode");
        bool changed = false;
        const auto editor = [&] {
            ImGui::PushID("code");
            // The flag gathers over all frames drawn, because the edit may be reported in any one
            // of them.
            changed |= property.m_customEdit(api, property.m_data, property.m_customEditData);
            ImGui::PopID();
        };
        gui.settle(editor);
        // The click gives the text field focus. The character queued next is consumed by the
        // following frame, and a read-only field ignores it.
        gui.click(gui.lastItemCenter(), editor);
        ImGui::GetIO().AddInputCharacter('x');
        gui.idle(editor);
        const bool custom = csg == ProceduralComponentBase::CSG_CUSTOM_CODE;
        EXPECT_EQ(changed, custom) << "csg " << csg;
        // The text is checked as well as the flag, so an editor that reports a change without
        // making it, or the reverse, fails.
        EXPECT_EQ(node.m_csgCustomCode.find('x') != std::string::npos, custom) << "csg " << csg;
        g_nodeFactory.at(TypeRecordOf<EmptySDFGenerator>().m_hash).m_destroy(created);
    }
}

TEST_F(SDFNodes, MeshCollectsTheLinkedGeometryInstancesAndClampsItsSettings)
{
    SDFNode& root = add<SDFNode>(1);
    root.update(m_api);
    ShapeNode& shape = add<ShapeNode>(2);
    const ObjectRef<Instance> first = m_api.m_scene.createObject<Instance>();
    const ObjectRef<Instance> second = m_api.m_scene.createObject<Instance>();
    ObjectRef<Instance> stale = m_api.m_scene.createObject<Instance>();
    shape.m_instanceObjects = {first, second, stale};
    // Destroys the instance after its handle was copied into the node's list, so the list still
    // holds an entry that leads nowhere.
    m_api.m_scene.destroyObject(stale);
    // Linked below as a node that has no geometry instances; id 99 has no node at all. Neither may
    // add an entry to the mesh list.
    add<TwistSDFDisplacer>(3);
    MeshSDFGenerator& mesh = add<MeshSDFGenerator>(4);
    EXPECT_EQ(mesh.m_displayName, std::string("Mesh"));
    mesh.m_nodeRef->addLink(1);
    link(mesh, "m_meshes", 2);
    link(mesh, "m_meshes", 3);
    link(mesh, "m_meshes", 99);

    // The expansion is held within 0 to 100 and the pass count within 0 to 5: 250 becomes 100 and
    // 9 becomes 5. The node keeps what was entered; the limits apply to the component's values.
    const struct
    {
        const char* name;
        float expand;
        uint passes;
        float heldExpand;
        uint heldPasses;
    } cases[] = {
        {"within", 20.0f, 3, 20.0f, 3},
        {"below", -5.0f, 0, 0.0f, 0},
        {"above", 250.0f, 9, 100.0f, 5},
    };
    for (const auto& c : cases)
    {
        mesh.m_boundingBoxExpand = c.expand;
        mesh.m_jfaPassCount = c.passes;
        mesh.m_meshSmoothing = 2.5f;
        mesh.m_filterSDFLeaks = true;
        mesh.m_cacheSignedDistance = true;
        mesh.m_gridResolution = {16, 32, 48};
        mesh.update(m_api);
        const auto components = Components(mesh);
        ASSERT_EQ(components.size(), 1u) << c.name;
        const auto& component = *static_cast<Procedurals::MeshProceduralComponent*>(components[0].second);
        EXPECT_EQ(component.m_boundingBoxExpand, c.heldExpand) << c.name;
        EXPECT_EQ(component.m_jfaPassCount, c.heldPasses) << c.name;
        EXPECT_EQ(component.m_meshSmoothing, 2.5f) << c.name;
        EXPECT_TRUE(component.m_filterSDFLeaks) << c.name;
        EXPECT_TRUE(component.m_cacheSignedDistance) << c.name;
        EXPECT_EQ(component.m_gridResolution, glm::uvec3(16, 32, 48)) << c.name;
        ASSERT_EQ(component.m_meshes.size(), 3u) << c.name << ": the shape's three instances, nothing else";
        // Entries keep the order of the shape's instance list.
        EXPECT_EQ(component.m_meshes[0].m_id, first.m_id) << c.name;
        EXPECT_EQ(component.m_meshes[1].m_id, second.m_id) << c.name;
        EXPECT_EQ(component.m_meshes[2].resolve(), nullptr) << c.name << ": the stale handle is kept, empty";
        EXPECT_TRUE(mesh.m_isCached) << c.name << ": the node's cache mark follows the setting";
    }
    mesh.m_cacheSignedDistance = false;
    mesh.update(m_api);
    EXPECT_FALSE(mesh.m_isCached);
}

TEST_F(SDFNodes, MeshChangingACachedSettingClearsTheBuiltField)
{
    SDFNode& root = add<SDFNode>(1);
    root.update(m_api);
    ShapeNode& shape = add<ShapeNode>(2);
    shape.m_instanceObjects = {m_api.m_scene.createObject<Instance>()};
    MeshSDFGenerator& mesh = add<MeshSDFGenerator>(3);
    mesh.m_nodeRef->addLink(1);
    link(mesh, "m_meshes", 2);
    mesh.m_cacheSignedDistance = true;
    // Both start past their limits, so the component holds 5 passes and an expansion of 100. That
    // lets the cases tell a changed node value from a changed component value.
    mesh.m_jfaPassCount = 9;
    mesh.m_boundingBoxExpand = 300.0f;
    mesh.update(m_api);
    auto& component = *static_cast<Procedurals::MeshProceduralComponent*>(Components(mesh).at(0).second);

    // The cases build on each other, since nothing is reset between them. Pass count 9 to 7 still
    // gives 5 and expansion 300 to 150 still gives 100, so the field stays; 7 to 2 and 150 to 50
    // change the held values and clear it. Smoothing may change freely without a rebuild.
    const struct
    {
        const char* name;
        void (*change)(MeshSDFGenerator& node, ShapeNode& shape, Scene& scene);
        bool cleared;
    } cases[] = {
        {"nothing", [](MeshSDFGenerator&, ShapeNode&, Scene&) {}, false},
        {"pass count still past the clamp", [](MeshSDFGenerator& node, ShapeNode&, Scene&) { node.m_jfaPassCount = 7; },
         false},
        {"expansion still past the clamp",
         [](MeshSDFGenerator& node, ShapeNode&, Scene&) { node.m_boundingBoxExpand = 150.0f; }, false},
        {"smoothing", [](MeshSDFGenerator& node, ShapeNode&, Scene&) { node.m_meshSmoothing = 4.0f; }, false},
        {"pass count", [](MeshSDFGenerator& node, ShapeNode&, Scene&) { node.m_jfaPassCount = 2; }, true},
        {"leak filter", [](MeshSDFGenerator& node, ShapeNode&, Scene&) { node.m_filterSDFLeaks = true; }, true},
        {"expansion", [](MeshSDFGenerator& node, ShapeNode&, Scene&) { node.m_boundingBoxExpand = 50.0f; }, true},
        {"resolution z", [](MeshSDFGenerator& node, ShapeNode&, Scene&) { node.m_gridResolution.z = 64; }, true},
        {"instance count",
         [](MeshSDFGenerator&, ShapeNode& geometry, Scene& scene) {
             // The list grows from one instance to two, so the count alone is enough to clear the
             // field.
             geometry.m_instanceObjects.push_back(scene.createObject<Instance>());
         },
         true},
    };
    for (const auto& c : cases)
    {
        // Brings the component up to date with the previous case first, so that only this case's
        // change can clear the marks set next.
        mesh.update(m_api);
        // The marks are set by hand, as no field is really built here. Clearing resets the flag
        // and puts the counter to -1, while 7 shows that it was left alone.
        component.m_built = true;
        component.m_ringCounter = 7;
        c.change(mesh, shape, m_api.m_scene);
        mesh.update(m_api);
        EXPECT_EQ(component.m_built, !c.cleared) << c.name;
        EXPECT_EQ(component.m_ringCounter, c.cleared ? -1 : 7) << c.name;
    }

    mesh.m_cacheSignedDistance = false;
    mesh.update(m_api);
    // Set again after the update that turned caching off, so only the pass count change from 2 to
    // 1 is tested.
    component.m_built = true;
    mesh.m_jfaPassCount = 1;
    mesh.update(m_api);
    EXPECT_TRUE(component.m_built) << "without caching nothing is cleared";
}

// The pass count is kept within 0 to 5 by its editor; the expansion carries its range.
TEST(SDFNodeEditors, MeshPassCountIsClampedAndTheExpansionHasItsRange)
{
    FillNodeFactory();
    TestSupport::GuiContext gui;
    TestSupport::TestApi api;
    NodeBase* created = g_nodeFactory.at(TypeRecordOf<MeshSDFGenerator>().m_hash).m_create();
    auto& node = *static_cast<MeshSDFGenerator*>(created);
    const NodeProperty& expand = *node.findProperty("m_boundingBoxExpand");
    EXPECT_EQ(expand.m_floatMin, 0.0f);
    EXPECT_EQ(expand.m_floatMax, 100.0f);
    EXPECT_EQ(node.findProperty("m_gridResolution")->m_customEdit, &Runtime::Internal::EditGridResolution);
    NodeProperty& passes = *node.findProperty("m_jfaPassCount");
    // Drawing the editor is enough to write the clamped value back; no input is given. As a signed
    // 32-bit number 4000000000 would be negative, so a signed clamp would give 0 where 5 is
    // expected.
    for (const auto& [stored, shown] : {std::pair{0u, 0u}, {3u, 3u}, {5u, 5u}, {6u, 5u}, {4000000000u, 5u}})
    {
        node.m_jfaPassCount = stored;
        gui.idle([&] { passes.m_customEdit(api, passes.m_data, passes.m_customEditData); });
        EXPECT_EQ(node.m_jfaPassCount, shown) << "stored " << stored;
    }
    g_nodeFactory.at(TypeRecordOf<MeshSDFGenerator>().m_hash).m_destroy(created);
}
