/*
 * Checks how effect nodes attach compositing effects to the active camera, and how a background
 * node owns a scene-wide pass. A test builds nodes by hand in layer 1, links them by id and calls
 * their updates in the order a frame would need: cameras first, then the effects that look for
 * them. An update creates, refreshes or lets go of an effect, but a let-go effect stays in the
 * compositing system's list until the system's post-processing deletes it. Many checks rest on
 * that gap, reading an effect between its release and the purge. Rows of a table share one runtime
 * object, so the loops unload it where leftovers would disturb the next row.
 */
#include "../ContainerTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeneratorNodeBase.h"
#include "Runtime/GeometryNodes.h"
#include "Rendering/GeometryBuffer.h"
#include "Runtime/SceneNodes.h"

#include <functional>
#include <vector>

using namespace Runtime;
using TestSupport::LogCapture;

namespace
{
    // Effect nodes linked to camera nodes of a hand-built project; the compositing system is the
    // runtime object's own.
    class CompositingNodes : public TestSupport::NodeFamilyTest
    {
    public:
        using NodeFamilyTest::add;
        using NodeFamilyTest::m_api;

        // A camera node whose camera is eligible as the active camera when claimed (it has a
        // link of its own).
        CameraNode& addCamera(uint id, bool claimed = true)
        {
            CameraNode& node = add<CameraNode>(id);
            // The target id, such as 1001 for camera 1, belongs to no node; eligibility depends on
            // the camera node having a link, not on what the link leads to.
            if (claimed)
                node.m_nodeRef->addLink(1000 + id);
            node.update(m_api);
            return node;
        }

        static void claim(CameraNode& camera, bool claimed, APIBase& api)
        {
            // Clearing first keeps repeated claims from piling up links. The update that follows
            // is needed because the node's links reach the camera only there; until then the
            // previous eligibility stands.
            camera.m_nodeRef->clear();
            if (claimed)
                camera.m_nodeRef->addLink(999);
            camera.update(api);
        }

        // The effects the system keeps for the camera, in list order, live or let go.
        std::vector<Compositing::CameraComponentBase*> effectsOf(const CameraNode& camera)
        {
            std::vector<Compositing::CameraComponentBase*> out;
            // A camera that is already destroyed resolves to null, which gives an empty result
            // instead of a lookup with a dead id.
            const Camera* record = camera.m_camera.resolve();
            const ComponentList* list = record ? m_api.m_compositingSystem.m_componentLists.find(record->m_id) : nullptr;
            for (uint i = 0; list && i < list->m_count; ++i)
                out.push_back(static_cast<Compositing::CameraComponentBase*>(list->m_entries[i].m_component));
            return out;
        }

        // The effects of the camera that still hold it.
        std::vector<Compositing::CameraComponentBase*> liveEffectsOf(const CameraNode& camera)
        {
            // Differs from effectsOf between a release and the next purge: the released effect is
            // still in the system's list, but its camera handle is no longer valid.
            std::vector<Compositing::CameraComponentBase*> out;
            for (Compositing::CameraComponentBase* effect : effectsOf(camera))
                if (effect->m_entity.isValid())
                    out.push_back(effect);
            return out;
        }

        void removeNode(uint id) { m_api.m_project.removeNode(m_api.m_project.emplaceNodeMap(1), id); }

        // What the system does after transparent drawing: effects let go of their camera go.
        void purge() { EXPECT_EQ(m_api.m_compositingSystem.postProcess(m_api.m_scene), ERROR_CODE_NONE); }
    };
}

TEST_F(CompositingNodes, EffectTypesAreMadeByTheFactoryWithTheirBlendProperties)
{
    // The two flags say which blend settings the type offers as node properties. They say nothing
    // about the stored members, which the loop checks for their defaults in every row.
    struct Case
    {
        const TypeRecord* type;
        const char* displayName;
        bool mode;
        bool amountAndChannels;
    };
    const Case cases[] = {
        {&TypeRecordOf<BloomNode>(), "Bloom", false, false},
        {&TypeRecordOf<GlitchNode>(), "Glitch", false, true},
        {&TypeRecordOf<FilmGradingNode>(), "Film grading", false, true},
        {&TypeRecordOf<ColorGradingNode>(), "Color grading", false, true},
        {&TypeRecordOf<ChromaticDispersionNode>(), "Chromatic dispersion", false, true},
        {&TypeRecordOf<DepthOfFieldNode>(), "Depth of field", false, false},
        {&TypeRecordOf<OverlayNode>(), "Overlay", true, true},
    };
    uint id = 1;
    for (const Case& c : cases)
    {
        Node& record = m_api.addNode(1, id++);
        // Creation goes through the type's hash, as opposed to add<T>, so the row fails if the
        // factory lacks the type. Comparing the type pointer afterwards shows that the hash led to
        // the right entry.
        ASSERT_TRUE(record.createObject(c.type->m_hash)) << c.type->m_name;
        NodeBase& node = *record.m_object;
        EXPECT_EQ(node.m_type, c.type) << c.type->m_name;
        EXPECT_EQ(node.m_kind, NODE_KIND_COMPONENT) << c.type->m_name;
        EXPECT_EQ(node.m_system, NODE_SYSTEM_COMPOSITING) << c.type->m_name;
        EXPECT_STREQ(node.m_displayName, c.displayName) << c.type->m_name;
        EXPECT_EQ(node.findProperty("m_blendMode") != nullptr, c.mode) << c.type->m_name;
        EXPECT_EQ(node.findProperty("m_blendAmount") != nullptr, c.amountAndChannels) << c.type->m_name;
        EXPECT_EQ(node.findProperty("m_blendChannels") != nullptr, c.amountAndChannels) << c.type->m_name;
        // An unregistered blend value keeps its default all the same.
        const auto& effect = static_cast<const CompositingComponentNodeBase&>(node);
        EXPECT_EQ(effect.m_blendMode, 2u) << c.type->m_name;
        EXPECT_EQ(effect.m_blendAmount, 1.0f) << c.type->m_name;
        EXPECT_EQ(effect.m_blendChannels, 7u) << c.type->m_name;
        // The system pointer is filled by the first synchronisation. These nodes were never
        // updated, so it must still be null; the destruction test further down relies on this
        // state.
        EXPECT_EQ(effect.m_components.m_system, nullptr) << c.type->m_name;
    }
    // The same 0..1 range is applied again when the node writes its effect, so a value assigned in
    // code past the property is bounded too.
    const NodeProperty* amount = add<GlitchNode>(50).findProperty("m_blendAmount");
    EXPECT_EQ(amount->m_floatMin, 0.0f);
    EXPECT_EQ(amount->m_floatMax, 1.0f);
    EXPECT_STREQ(amount->m_help, "The amount of blending for this post-effect.");
}

TEST_F(CompositingNodes, TheActiveCameraIsTheFirstEligibleOneOfThePool)
{
    struct Case
    {
        const char* name;
        std::vector<uint> flags;
        // Index into the row's flags, which is also the order of creation; -1 means that no camera
        // may be chosen.
        int active;
    };
    // In these rows a camera is passed over when either of its two lowest flag bits is set: 5
    // (binary 101) and 2 (010) are skipped, while 4 (100) and 0 are taken. Bit 2 makes no
    // difference, as 4 and 0 are both eligible.
    const Case cases[] = {
        {"both eligible: the first", {4, 4}, 0},
        {"first unclaimed", {5, 4}, 1},
        {"first ineligible", {2, 0}, 1},
        {"none eligible", {1, 3, 7}, -1},
        {"empty pool", {}, -1},
    };
    for (const Case& c : cases)
    {
        // A new scene per row keeps earlier cameras out of the pool, since a leftover eligible one
        // would be found first.
        Scene scene;
        std::vector<ObjectRef<Camera>> cameras;
        for (uint flags : c.flags)
        {
            cameras.push_back(scene.createObject<Camera>());
            cameras.back().resolve()->m_flags = flags;
        }
        const ObjectRef<Camera> active = FindActiveCamera(scene.m_cameras);
        if (c.active < 0)
            EXPECT_FALSE(active.isValid()) << c.name;
        else
            EXPECT_EQ(active.m_id, cameras[size_t(c.active)].m_id) << c.name;
    }
}

TEST_F(CompositingNodes, TheEffectFollowsTheActiveCameraAmongItsLinks)
{
    CameraNode& first = addCamera(1);
    CameraNode& second = addCamera(2);
    GlitchNode& glitch = add<GlitchNode>(3);
    // Both cameras are eligible, and camera 1 was created first, so it is the active one. The
    // order of the links is not what decides; the test below moves the effect without changing
    // them.
    glitch.m_nodeRef->addLink(1);
    glitch.m_nodeRef->addLink(2);
    glitch.m_rgbIntensity = 4.0f;
    glitch.update(m_api);
    ASSERT_EQ(liveEffectsOf(first).size(), 1u) << "the active camera has the effect";
    EXPECT_TRUE(effectsOf(second).empty()) << "the other linked camera has none";
    // This address is kept for the whole test. It shows that the second update reuses the effect,
    // and later that this very object was released.
    auto* kept = static_cast<Compositing::Glitch*>(liveEffectsOf(first)[0]);
    EXPECT_EQ(kept->m_rgbIntensity, 4.0f);

    glitch.update(m_api);
    ASSERT_EQ(effectsOf(first).size(), 1u) << "kept, not made again";
    EXPECT_EQ(effectsOf(first)[0], kept);

    // The first camera's node loses its link: the second camera becomes the active one.
    claim(first, false, m_api);
    glitch.update(m_api);
    // Reading the old effect is possible only because the purge has not run yet. The update has
    // released it but left its memory to the system.
    EXPECT_FALSE(kept->m_entity.isValid()) << "the old effect is let go";
    ASSERT_EQ(liveEffectsOf(second).size(), 1u);
    auto* moved = static_cast<Compositing::Glitch*>(liveEffectsOf(second)[0]);
    EXPECT_EQ(moved->m_rgbIntensity, 4.0f) << "the new effect receives the node's values at once";
    // The test never set this value, so the default has to arrive as well, not just the member
    // that was changed.
    EXPECT_EQ(moved->m_displaceIntensity, 1.0f);
    purge();
    EXPECT_TRUE(effectsOf(first).empty()) << "the system deletes what was let go";
    EXPECT_EQ(liveEffectsOf(second).size(), 1u);
}

TEST_F(CompositingNodes, NodesWithoutAnActiveLinkedCameraKeepNone)
{
    struct Case
    {
        const char* name;
        // Changes the fixture after a first update that attached an effect to camera 1.
        std::function<void(CompositingNodes&, CameraNode& camera, GlitchNode& node)> change;
    };
    // The rows cover the ways to lose the camera: the node is switched off, the camera stops being
    // active, the camera's node goes, or the link leads to a node of another kind or to none. The
    // last two clear the links first, as the camera would otherwise still be found.
    const Case cases[] = {
        {"node disabled", [](CompositingNodes&, CameraNode&, GlitchNode& node) { node.m_isEnabled = false; }},
        {"camera no longer eligible",
         [](CompositingNodes& test, CameraNode& camera, GlitchNode&) { claim(camera, false, test.m_api); }},
        {"camera node deleted", [](CompositingNodes& test, CameraNode&, GlitchNode&) { test.removeNode(1); }},
        {"link replaced by a transform node",
         [](CompositingNodes& test, CameraNode&, GlitchNode& node)
         {
             // This node exists and has been updated, so only its type can disqualify it. The row
             // after it covers an id without a node.
             test.add<TransformNode>(4).update(test.m_api);
             node.m_nodeRef->clear();
             node.m_nodeRef->addLink(4);
         }},
        {"link to a node that does not exist",
         [](CompositingNodes&, CameraNode&, GlitchNode& node)
         {
             node.m_nodeRef->clear();
             node.m_nodeRef->addLink(77);
         }},
    };
    for (const Case& c : cases)
    {
        // Rows reuse the ids 1 and 2, so the nodes of the previous row have to be gone before the
        // layer is added again.
        m_api.unload();
        m_api.addLayer(1);
        CameraNode& camera = addCamera(1);
        GlitchNode& node = add<GlitchNode>(2);
        node.m_nodeRef->addLink(1);
        node.update(m_api);
        ASSERT_EQ(liveEffectsOf(camera).size(), 1u) << c.name;
        Compositing::CameraComponentBase* effect = liveEffectsOf(camera)[0];
        // The std::string makes this a comparison of characters; two plain char pointers would
        // compare addresses. The row that deletes the camera's node skips the handle check and is
        // judged by the emptied map and the purged lists.
        const bool cameraStays = c.name != std::string("camera node deleted");

        c.change(*this, camera, node);
        node.update(m_api);
        EXPECT_TRUE(node.m_components.m_components.empty()) << c.name;
        // Giving up the effects does not reset the system pointer, so null means never
        // synchronised and not merely holding nothing.
        EXPECT_EQ(node.m_components.m_system, &m_api.m_compositingSystem) << c.name << ": the system is remembered";
        if (cameraStays)
        {
            EXPECT_FALSE(effect->m_entity.isValid()) << c.name;
        }
        purge();
        // The purge has to remove the camera's list as well as the effect in it; an empty list
        // left behind would still be counted.
        EXPECT_EQ(m_api.m_compositingSystem.m_componentLists.m_count, 0u) << c.name;
    }
}

TEST_F(CompositingNodes, TwoNodesOfOneTypeKeepAnEffectEachOrderedByPriority)
{
    CameraNode& camera = addCamera(1);
    GlitchNode& late = add<GlitchNode>(2);
    GlitchNode& early = add<GlitchNode>(3);
    late.m_priority = 3.0f;
    early.m_priority = 1.0f;
    late.m_rgbIntensity = 30.0f;
    early.m_rgbIntensity = 10.0f;
    // The node with the higher priority value goes first, so the effects are attached in the wrong
    // order on purpose. Without sorting, the list would read 3, 1 and the checks below would fail.
    for (GlitchNode* node : {&late, &early})
    {
        node->m_nodeRef->addLink(1);
        node->update(m_api);
    }
    // Nothing has been released here; the call is made for the sorting that the system does in the
    // same step. Reading the list before it would show the order of attachment.
    purge();
    const auto effects = effectsOf(camera);
    ASSERT_EQ(effects.size(), 2u);
    EXPECT_EQ(effects[0]->m_priority, 1.0f) << "sorted by the order keys the nodes wrote";
    EXPECT_EQ(static_cast<Compositing::Glitch*>(effects[0])->m_rgbIntensity, 10.0f);
    EXPECT_EQ(effects[1]->m_priority, 3.0f);
    EXPECT_EQ(static_cast<Compositing::Glitch*>(effects[1])->m_rgbIntensity, 30.0f);
}

TEST_F(CompositingNodes, BlendValuesReachTheEffectWithTheAmountClamped)
{
    struct Case
    {
        float amount;
        uint mode;
        uint channels;
        float expectedAmount;
    };
    // Only the amount is bounded: 1.7 becomes 1.0, -0.3 becomes 0.0 and 0.25 stays. Mode and
    // channels must arrive exactly as set.
    const Case cases[] = {
        {1.7f, 9, 5, 1.0f},
        {-0.3f, 0, 0, 0.0f},
        {0.25f, 14, 7, 0.25f},
    };
    CameraNode& camera = addCamera(1);
    FilmGradingNode& node = add<FilmGradingNode>(2);
    node.m_nodeRef->addLink(1);
    // One node serves all rows, so a single live effect after each update also shows that changed
    // values are written into the attached effect and do not add another.
    for (const Case& c : cases)
    {
        node.m_blendAmount = c.amount;
        node.m_blendMode = c.mode;
        node.m_blendChannels = c.channels;
        node.update(m_api);
        ASSERT_EQ(liveEffectsOf(camera).size(), 1u) << c.amount;
        const Compositing::CameraComponentBase& effect = *liveEffectsOf(camera)[0];
        EXPECT_EQ(effect.m_blendAmount, c.expectedAmount) << c.amount;
        // Film grading offers no blend mode property, yet the member is still copied to the
        // effect.
        EXPECT_EQ(effect.m_blendMode, c.mode) << c.amount;
        EXPECT_EQ(effect.m_blendChannels, c.channels) << c.amount;
    }
}

TEST_F(CompositingNodes, NodeValuesReachTheirEffectsWithinBounds)
{
    struct Case
    {
        const char* name;
        // Adds the node and sets its values, but neither links nor updates it; the loop does both.
        // The lambdas spell out the reference return type because a deduced one would be a
        // NodeBase by value.
        std::function<NodeBase&(CompositingNodes&)> make;
        // Casts to the effect type that belongs to the node from make. The static_cast is
        // unchecked, so the two lambdas of a row must be changed together.
        std::function<void(const Compositing::CameraComponentBase&)> check;
    };
    const Case cases[] = {
        {"colour grading out of range",
         [](CompositingNodes& test) -> NodeBase&
         {
             // Mixes bounded and free values. Saturation 3.0 is cut to 2.0, the vignette extent
             // -1.0 is raised to 0.0 and the vignette blend 2.0 is cut to 1.0, while the
             // intensity, exposure, contrast, colours and offsets pass through, even when
             // negative.
             auto& node = test.add<ColorGradingNode>(10);
             node.m_saturation = 3.0f;
             node.m_vignetteExtent = -1.0f;
             node.m_vignetteBlend = 2.0f;
             node.m_vignetteIntensity = -4.0f;
             node.m_exposure = -2.0f;
             node.m_contrast = 1.5f;
             node.m_tint = {0.5f, 2.0f, -1.0f};
             node.m_shadowColor = {0.1f, 0.2f, 0.3f};
             node.m_shadowOffset = 4.0f;
             node.m_midtoneColor = {0.4f, 0.5f, 0.6f};
             node.m_midtoneOffset = -5.0f;
             node.m_highlightColor = {0.7f, 0.8f, 0.9f};
             node.m_highlightOffset = 6.0f;
             return node;
         },
         [](const Compositing::CameraComponentBase& component)
         {
             const auto& grading = static_cast<const Compositing::ColorGrading&>(component);
             EXPECT_EQ(grading.m_saturation, 2.0f);
             EXPECT_EQ(grading.m_vignetteExtent, 0.0f);
             EXPECT_EQ(grading.m_vignetteBlend, 1.0f);
             EXPECT_EQ(grading.m_vignetteIntensity, -4.0f);
             EXPECT_EQ(grading.m_exposure, -2.0f);
             EXPECT_EQ(grading.m_contrast, 1.5f);
             EXPECT_EQ(grading.m_tint, glm::vec3(0.5f, 2.0f, -1.0f));
             EXPECT_EQ(grading.m_shadowColor, glm::vec3(0.1f, 0.2f, 0.3f));
             EXPECT_EQ(grading.m_shadowOffset, 4.0f);
             EXPECT_EQ(grading.m_midtoneColor, glm::vec3(0.4f, 0.5f, 0.6f));
             EXPECT_EQ(grading.m_midtoneOffset, -5.0f);
             EXPECT_EQ(grading.m_highlightColor, glm::vec3(0.7f, 0.8f, 0.9f));
             EXPECT_EQ(grading.m_highlightOffset, 6.0f);
         }},
        {"colour grading saturation below 0",
         [](CompositingNodes& test) -> NodeBase&
         {
             // Covers the lower end of saturation, where -1.0 becomes 0.0, together with an extent
             // inside its range that must not be altered.
             auto& node = test.add<ColorGradingNode>(10);
             node.m_saturation = -1.0f;
             node.m_vignetteExtent = 0.6f;
             return node;
         },
         [](const Compositing::CameraComponentBase& component)
         {
             const auto& grading = static_cast<const Compositing::ColorGrading&>(component);
             EXPECT_EQ(grading.m_saturation, 0.0f);
             EXPECT_EQ(grading.m_vignetteExtent, 0.6f);
         }},
        {"glitch unchanged",
         [](CompositingNodes& test) -> NodeBase&
         {
             // A negative and a large value are included because the node must hand these on
             // without bounds.
             auto& node = test.add<GlitchNode>(10);
             node.m_rgbIntensity = -1.0f;
             node.m_displaceIntensity = 2.0f;
             node.m_interlaceIntensity = 3.0f;
             node.m_dropoutIntensity = 40.0f;
             return node;
         },
         [](const Compositing::CameraComponentBase& component)
         {
             const auto& glitch = static_cast<const Compositing::Glitch&>(component);
             EXPECT_EQ(glitch.m_rgbIntensity, -1.0f);
             EXPECT_EQ(glitch.m_displaceIntensity, 2.0f);
             EXPECT_EQ(glitch.m_interlaceIntensity, 3.0f);
             EXPECT_EQ(glitch.m_dropoutIntensity, 40.0f);
         }},
        {"film grading unchanged",
         [](CompositingNodes& test) -> NodeBase&
         {
             auto& node = test.add<FilmGradingNode>(10);
             node.m_noiseSpeed = -1.0f;
             node.m_noiseIntensity = 7.0f;
             node.m_noiseMean = 0.3f;
             node.m_noiseVariance = 9.0f;
             return node;
         },
         [](const Compositing::CameraComponentBase& component)
         {
             const auto& film = static_cast<const Compositing::FilmGrading&>(component);
             EXPECT_EQ(film.m_noiseSpeed, -1.0f);
             EXPECT_EQ(film.m_noiseIntensity, 7.0f);
             EXPECT_EQ(film.m_noiseMean, 0.3f);
             EXPECT_EQ(film.m_noiseVariance, 9.0f);
         }},
        {"chromatic dispersion unchanged",
         [](CompositingNodes& test) -> NodeBase&
         {
             auto& node = test.add<ChromaticDispersionNode>(10);
             node.m_strength = -2.0f;
             node.m_falloff = 0.0f;
             return node;
         },
         [](const Compositing::CameraComponentBase& component)
         {
             const auto& dispersion = static_cast<const Compositing::ChromaticDispersion&>(component);
             EXPECT_EQ(dispersion.m_strength, -2.0f);
             EXPECT_EQ(dispersion.m_falloff, 0.0f);
         }},
    };
    for (const Case& c : cases)
    {
        m_api.unload();
        m_api.addLayer(1);
        CameraNode& camera = addCamera(1);
        // The node is made after the camera has been updated, so the update below already finds an
        // active camera and can attach its effect at once.
        NodeBase& node = c.make(*this);
        node.m_nodeRef->addLink(1);
        node.update(m_api);
        const auto effects = liveEffectsOf(camera);
        ASSERT_EQ(effects.size(), 1u) << c.name;
        // The expectations inside check carry no row name of their own; the trace adds it to their
        // failure messages.
        SCOPED_TRACE(c.name);
        c.check(*effects[0]);
    }
}

TEST_F(CompositingNodes, DestroyingANodeLetsItsEffectsGo)
{
    CameraNode& camera = addCamera(1);
    GlitchNode& synced = add<GlitchNode>(2);
    synced.m_nodeRef->addLink(1);
    synced.update(m_api);
    // Never updated: it holds nothing and remembers no system.
    add<ChromaticDispersionNode>(3).m_nodeRef->addLink(1);
    ASSERT_EQ(liveEffectsOf(camera).size(), 1u);
    // Taken before the nodes are removed. The effect belongs to the system and outlives its node
    // until the purge, which is why the pointer can still be read after each removal.
    Compositing::CameraComponentBase* effect = liveEffectsOf(camera)[0];

    // The unsynchronised node goes first, while the other node's effect is still live on the same
    // camera. Only then can the check notice a release that hits the wrong effect.
    removeNode(3);
    EXPECT_TRUE(effect->m_entity.isValid()) << "a node that never synchronised touches no effect";
    removeNode(2);
    EXPECT_FALSE(effect->m_entity.isValid());
    purge();
    EXPECT_TRUE(effectsOf(camera).empty());
}

TEST_F(CompositingNodes, AnEffectTheSystemDeletedIsNeitherWrittenNorLetGo)
{
    CameraNode& camera = addCamera(1);
    GlitchNode& node = add<GlitchNode>(2);
    node.m_nodeRef->addLink(1);
    node.m_rgbIntensity = 8.0f;
    node.update(m_api);
    ASSERT_EQ(liveEffectsOf(camera).size(), 1u);

    // The system drops everything; its freelist hands the block to someone else's effect.
    m_api.m_compositingSystem.clear();
    Compositing::Glitch* stranger = m_api.m_compositingSystem.addComponent<Compositing::Glitch>(camera.m_camera);
    ASSERT_NE(stranger, nullptr);

    node.update(m_api);
    // 1.0 is the effect's own default. A write through the node's outdated pointer would have left
    // 8.0 here, the value set on the node.
    EXPECT_EQ(stranger->m_rgbIntensity, 1.0f) << "the stranger keeps its own values";
    EXPECT_TRUE(stranger->m_entity.isValid()) << "and its camera";
    const auto effects = liveEffectsOf(camera);
    ASSERT_EQ(effects.size(), 2u) << "the node made a new effect of its own";
    // The stranger was attached first and no purge has sorted the list since, so the node's new
    // effect is the second entry.
    EXPECT_EQ(static_cast<Compositing::Glitch*>(effects[1])->m_rgbIntensity, 8.0f);
}

TEST_F(CompositingNodes, DepthOfFieldWritesItsSettingsAndTheLinkedMeshesInstances)
{
    CameraNode& camera = addCamera(1);
    ShapeNode& shape = add<ShapeNode>(2);
    const ObjectRef<Instance> first = m_api.m_scene.createObject<Instance>();
    const ObjectRef<Instance> second = m_api.m_scene.createObject<Instance>();
    ObjectRef<Instance> stale = m_api.m_scene.createObject<Instance>();
    // The handle is stored while its instance is alive and the instance destroyed afterwards,
    // which leaves the shape with a dead handle in its list.
    shape.m_instanceObjects = {first, second, stale};
    m_api.m_scene.destroyObject(stale);
    add<TransformNode>(3);

    DepthOfFieldNode& node = add<DepthOfFieldNode>(4);
    node.m_nodeRef->addLink(1);
    // Three links of different worth: node 2 is a shape with instances, node 3 is a transform node
    // without any, and node 99 does not exist. Only the first may add targets.
    link(node, "m_meshes", 2);
    link(node, "m_meshes", 3);
    link(node, "m_meshes", 99);
    // The first four values lie outside their limits and arrive changed: 4.7 as 10, 0.0 as 0.1,
    // 1.0 as 0.995 and 0.0 as 0.005.
    node.m_maxBlurSize = 4.7f;
    node.m_radiusScale = 0.0f;
    node.m_fieldBlendMultiply = 1.0f;
    node.m_fieldBlendPower = 0.0f;
    node.m_fieldBlendDebug = true;
    node.m_useTAA = false;
    node.m_blendAmount = 0.5f;
    node.update(m_api);

    const auto effects = liveEffectsOf(camera);
    ASSERT_EQ(effects.size(), 1u);
    const auto& effect = static_cast<const Compositing::DepthOfField&>(*effects[0]);
    // The size is checked with ASSERT because the lines below index the vector. The dead handle is
    // counted too, so positions match the shape's own list.
    ASSERT_EQ(effect.m_targetInstances.size(), 3u) << "the shape's three instances, nothing of the others";
    EXPECT_EQ(effect.m_targetInstances[0].m_id, first.m_id);
    EXPECT_EQ(effect.m_targetInstances[1].m_id, second.m_id);
    EXPECT_EQ(effect.m_targetInstances[2].m_id, 0u) << "a stale handle stays as an empty id";
    EXPECT_EQ(effect.m_targetInstances[2].m_pool, &m_api.m_scene.m_instances);
    EXPECT_EQ(effect.m_maxBlurSize, 10.0f);
    EXPECT_EQ(effect.m_radiusScale, 0.1f);
    EXPECT_EQ(effect.m_fieldBlendMultiply, 0.995f);
    EXPECT_EQ(effect.m_fieldBlendPower, 0.005f);
    // This value and the four after it were not set above, so they pin the node's defaults as they
    // reach the effect.
    EXPECT_EQ(effect.m_kernelPolygonWeight, 0.0f);
    EXPECT_EQ(effect.m_kernelRotation, 0.0f);
    EXPECT_EQ(effect.m_kernelSideCount, 7.0f);
    EXPECT_EQ(effect.m_aperture, 50.0f);
    EXPECT_EQ(effect.m_focusDistance, 5.0f);
    // The node holds bools while the effect holds integers, hence the comparison with 1 and 0.
    EXPECT_EQ(effect.m_fieldBlendDebug, 1);
    EXPECT_EQ(effect.m_useTAA, 0);
    EXPECT_EQ(effect.m_blendAmount, 0.5f) << "an unregistered value still reaches the effect";

    for (const char* name : {"m_kernelShape", "m_fieldBlendCurve", "m_fieldBlendDebug"})
        EXPECT_TRUE(node.findProperty(name)->m_flags & PROPERTY_FLAG_TRANSIENT) << name;
    EXPECT_EQ(node.m_kernelShape.m_owner, &node);
    EXPECT_EQ(node.m_fieldBlendCurve.m_owner, &node);
}

TEST_F(CompositingNodes, KernelPreviewAndFieldBlendCurve)
{
    DepthOfFieldNode& node = add<DepthOfFieldNode>(1);
    // A copy of the default settings, taken before the loop changes the node. The field blend
    // curve at the end is computed from this copy, not from the last row's values.
    const DepthOfFieldSettings settings = node.getSettings();
    EXPECT_TRUE(DepthOfFieldNode::ComputeKernelSamples(settings, 0.0f).empty()) << "a circle of 0 takes no sample";

    struct Case
    {
        const char* name;
        float circle;
        float radiusScale;
        float polygonWeight;
    };
    const Case cases[] = {
        {"full circle", 1.0f, 1.0f, 0.0f},
        {"half circle", 0.5f, 1.0f, 0.0f},
        {"denser", 1.0f, 0.25f, 0.0f},
        {"heptagon", 1.0f, 1.0f, 1.0f},
    };
    // Filled by the first row and used as the yardstick by two later ones, so the full circle has
    // to stay at the top of the table.
    size_t fullCount = 0;
    for (const Case& c : cases)
    {
        node.m_radiusScale = c.radiusScale;
        node.m_kernelPolygonWeight = c.polygonWeight;
        const std::vector<DepthOfFieldNode::KernelSample> samples =
            DepthOfFieldNode::ComputeKernelSamples(node.getSettings(), c.circle);
        ASSERT_FALSE(samples.empty()) << c.name;
        EXPECT_EQ(samples[0].m_x, 0.0f) << c.name << ": the spiral starts at the centre";
        float farthest = 0.0f;
        for (const DepthOfFieldNode::KernelSample& sample : samples)
            farthest = std::max(farthest, std::hypot(sample.m_x, sample.m_y));
        EXPECT_LE(farthest, c.circle + 1e-4f) << c.name << ": no sample beyond the circle";
        // Guards against a spiral that stops early. The farthest sample must pass 0.8 for the full
        // circle and 0.4 for the half one; the heptagon needs only 0.72, as its straight sides lie
        // inside the circle.
        EXPECT_GT(farthest, 0.8f * c.circle * (c.polygonWeight > 0.0f ? 0.9f : 1.0f)) << c.name;
        if (c.name == std::string("full circle"))
        {
            fullCount = samples.size();
        }
        else if (c.name == std::string("half circle"))
        {
            EXPECT_LT(samples.size(), fullCount) << c.name;
        }
        else if (c.name == std::string("denser"))
        {
            // A quarter of the radius scale must give more than three times the samples. The bound
            // is loose, so the exact count may shift without breaking the test.
            EXPECT_GT(samples.size(), 3 * fullCount) << c.name;
        }
    }

    float curve[DepthOfFieldNode::FIELD_BLEND_CURVE_LENGTH];
    DepthOfFieldNode::ComputeFieldBlendCurve(settings, curve);
    EXPECT_FLOAT_EQ(curve[0], 1.0f) << "far from focus the field replaces the image";
    EXPECT_FLOAT_EQ(curve[64], 0.0f) << "in focus nothing is blended";
    // With offset 0.2 and multiply 0.5 the ramp runs over |x| from 0.1 to 0.2, rising with |x|.
    const float atQuarter = curve[64 - 10];
    // The centre, x = 0, is at index 64. Taking a step as 1/64, index 54 lies at |x| of about
    // 0.156, inside the ramp, and index 70 at about 0.094, just short of it, so the blend there is
    // still 0.
    EXPECT_GT(atQuarter, 0.0f);
    EXPECT_LT(atQuarter, 1.0f);
    EXPECT_FLOAT_EQ(curve[64 + 6], 0.0f);
}

namespace
{
    // A generator with nothing beyond the base class. It borrows the base's type record and is
    // placed into its node record by hand, not made through the factory.
    struct TestGenerator : GeneratorNodeBase
    {
        TestGenerator() : GeneratorNodeBase(&TypeRecordOf<GeneratorNodeBase>()) {}
    };
}

TEST_F(CompositingNodes, OverlayHandsItsEffectTheEnabledGeneratorsInPriorityOrder)
{
    CameraNode& camera = addCamera(1);
    const auto addGenerator = [&](uint id, float priority, bool enabled) -> TestGenerator& {
        Node& record = m_api.addNode(1, id);
        auto* node = FreeList<TestGenerator>::Allocate();
        record.m_object = node;
        // The destroy function has to name the same type as the allocation above, because it is
        // what disposes of the object when the node goes. The empty first member is fine here
        // since the object is already made.
        record.m_factoryEntry = {nullptr, &DestroyNode<TestGenerator>};
        node->m_record = &record;
        node->m_priority = priority;
        node->m_isEnabled = enabled;
        return *node;
    };
    TestGenerator& late = addGenerator(10, 2.0f, true);
    TestGenerator& early = addGenerator(11, 1.0f, true);
    // Disabled, but with the lowest priority value. If the enabled state were ignored, this
    // generator would come first in the list.
    addGenerator(12, 0.0f, false);
    OverlayNode& node = add<OverlayNode>(2);
    node.m_nodeRef->addLink(1);
    // The links are in the order 10, 11, so the expected order 11, 10 can only come from the
    // priorities. Id 13 has no node and must be skipped.
    for (uint id : {10u, 11u, 12u, 13u})
        link(node, "m_generators", id);
    node.m_intensity = -1.0f;
    node.m_aspect = 0.0f;
    node.m_blendMode = 0;

    // The second pass repeats the update with nothing changed; a list that is not emptied first
    // would then hold four entries.
    for (int frame = 0; frame < 2; ++frame)
    {
        node.update(m_api);
        const auto effects = liveEffectsOf(camera);
        ASSERT_EQ(effects.size(), 1u) << frame;
        const auto& overlay = static_cast<const Compositing::Overlay&>(*effects[0]);
        ASSERT_EQ(overlay.m_generators.m_count, 2u) << frame << ": refilled, not appended to";
        // The entry refers to the generator's own member and not to a copy, so addresses are
        // compared. It stays usable only as long as the generator node lives.
        EXPECT_EQ(overlay.m_generators.m_entries[0].m_shader, &early.m_code) << frame;
        EXPECT_EQ(overlay.m_generators.m_entries[0].m_bindings, &early.m_parameters) << frame;
        EXPECT_EQ(overlay.m_generators.m_entries[1].m_shader, &late.m_code) << frame;
        EXPECT_EQ(overlay.m_intensity, -1.0f) << "the effect bounds the values when it binds them";
        EXPECT_EQ(overlay.m_textureAspect, 0.0f);
        EXPECT_FALSE(overlay.m_texture.isValid()) << "no texture link";
        EXPECT_EQ(overlay.m_blendMode, 0u) << "the overlay keeps its blend mode";
    }
}

TEST_F(CompositingNodes, BackgroundNodeOwnsAPassWhileEnabledAndLinked)
{
    struct Case
    {
        const char* name;
        bool linked;
        bool enabled;
        glm::vec3 color;
        float aspect;
        float intensity;
        glm::vec3 expectedColor;
        float expectedAspect;
        float expectedIntensity;
    };
    // Colour is limited per channel to 0..1, so (2, -1, 0.5) becomes (1, 0, 0.5). The aspect has a
    // floor of 0.0001 and the intensity one of 0. The expected values of the last two rows are
    // never read, as no pass exists there.
    const Case cases[] = {
        {"clamped values", true, true, {2.0f, -1.0f, 0.5f}, 0.0f, -3.0f, {1.0f, 0.0f, 0.5f}, 0.0001f, 0.0f},
        {"values in range", true, true, {0.25f, 0.5f, 1.0f}, 2.0f, 1.5f, {0.25f, 0.5f, 1.0f}, 2.0f, 1.5f},
        {"no link", false, true, {}, 1.0f, 1.0f, {}, 0.0f, 0.0f},
        {"disabled", true, false, {}, 1.0f, 1.0f, {}, 0.0f, 0.0f},
    };
    for (const Case& c : cases)
    {
        m_api.unload();
        m_api.addLayer(1);
        // A pass given up by the previous row still sits in the system, because this loop never
        // runs the deferred deletion. Without the clear it would spoil the count of scene
        // components.
        m_api.m_compositingSystem.clear();
        // This flag is static and survives unloading, so it is set before each row; otherwise the
        // sky check could pass on the previous row's value.
        Rendering::GeometryBuffer::s_drawSky = 1;
        BackgroundNode& node = add<BackgroundNode>(1);
        EXPECT_TRUE(node.m_isExclusive) << c.name;
        if (c.linked)
            node.m_nodeRef->addLink(50);
        node.m_isEnabled = c.enabled;
        node.m_priority = 4.0f;
        node.m_backgroundColor = c.color;
        node.m_backgroundAspect = c.aspect;
        node.m_backgroundIntensity = c.intensity;
        node.update(m_api);
        // Both conditions are needed. The link goes to node 50, which does not exist, so merely
        // having a link is enough.
        const bool owns = c.linked && c.enabled;
        EXPECT_EQ(node.m_backgroundPass != nullptr, owns) << c.name;
        EXPECT_EQ(m_api.m_compositingSystem.m_sceneComponents.m_count, owns ? 1u : 0u) << c.name;
        EXPECT_EQ(Rendering::GeometryBuffer::s_drawSky, owns ? 0 : 1) << c.name << ": the sky is off with a pass";
        if (!owns)
            continue;
        const Compositing::BackgroundPass& pass = *node.m_backgroundPass;
        EXPECT_EQ(pass.m_backgroundColor, c.expectedColor) << c.name;
        EXPECT_EQ(pass.m_backgroundAspect, c.expectedAspect) << c.name;
        EXPECT_EQ(pass.m_backgroundIntensity, c.expectedIntensity) << c.name;
        EXPECT_EQ(pass.m_priority, 4.0f) << c.name;
        EXPECT_FALSE(pass.m_texture.isValid()) << c.name;

        // Losing its last link gives the pass up; the system deletes it in its deferred pass.
        Compositing::BackgroundPass* given = node.m_backgroundPass;
        node.m_nodeRef->clear();
        node.update(m_api);
        EXPECT_EQ(node.m_backgroundPass, nullptr) << c.name;
        // The pass can still be read because the node only marks it; the system has not yet run
        // the step that deletes it.
        EXPECT_EQ(given->m_releaseFlag, 1) << c.name;
    }
    // Puts the static flag back for whatever test runs next in this process.
    Rendering::GeometryBuffer::s_drawSky = 1;
}

TEST_F(CompositingNodes, BackgroundPassTheSystemDroppedIsNotTouched)
{
    BackgroundNode& node = add<BackgroundNode>(1);
    node.m_nodeRef->addLink(50);
    node.update(m_api);
    ASSERT_NE(node.m_backgroundPass, nullptr);
    // The system drops the pass while the node still holds its address. The next update must find
    // out from the system that the pass is gone before it marks anything for release.
    m_api.m_compositingSystem.clear();
    node.m_isEnabled = false;
    node.update(m_api);
    EXPECT_EQ(node.m_backgroundPass, nullptr);
    node.m_isEnabled = true;
    node.update(m_api);
    ASSERT_NE(node.m_backgroundPass, nullptr) << "a new pass";
    EXPECT_EQ(m_api.m_compositingSystem.m_sceneComponents.m_count, 1u);
    // The node owns a pass again at this point, which has turned the sky off, so the static flag
    // is restored by hand.
    Rendering::GeometryBuffer::s_drawSky = 1;
}
