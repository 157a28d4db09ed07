/*
 * Checks how particle system, emitter, renderer and particles SDF nodes build and maintain the
 * scene objects behind them. A system node's update makes one Emitter with its buffers; emitter
 * and renderer nodes reach that Emitter through their links and attach a component to it. Emitter
 * nodes also record the index they got there, and those indices become the bits of the masks that
 * select emitters. Where tests call update by hand, the system therefore goes first, and emitters
 * go before the renderers that link them. The last test leaves this order to the runtime's own
 * frame update.
 */
#include "../ContainerTestSupport.h"
#include "NodeFamilyTestSupport.h"
#include "ParticleNodeGpuTestSupport.h"

#include "Particles/ParticleBuffers.h"
#include "Rendering/VertexDataStore.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/ParticleNodes.h"
#include "Runtime/SDFNodes.h"
#include "Scene.h"

#include <glm/vec4.hpp>

#include <algorithm>
#include <utility>

#include <memory>
#include <string>
#include <vector>

using namespace Runtime;
using TestSupport::LogCapture;

namespace
{
    using TestSupport::ParticleNodesGpuTest;
    constexpr uint CAPACITY = TestSupport::PARTICLE_GROUP_CAPACITY;
}

// The group's capacity follows the node, at least one particle, and is re-created only when it
// changes.
TEST_F(ParticleNodesGpuTest, CapacityFollowsTheNodeAndIsBuiltOnlyOnChange)
{
    ParticleSystemNode& node = add<ParticleSystemNode>(1);
    node.update(*m_api);
    ASSERT_TRUE(node.m_object.isValid());
    EXPECT_EQ(BuffersOf(node).getMaxParticleCount(), 100000u) << "the default capacity";
    EXPECT_EQ(node.m_particleCount, 0u);
    // The attempted flag is set after a success as well as after a failure, and the whole word is
    // compared, so no other flag may be set.
    EXPECT_EQ(node.m_flags, uint(ParticleEntityNodeBase::EMITTER_OBJECT_ATTEMPTED));

    const struct
    {
        const char* name;
        uint requested;
        uint capacity;
        bool rebuilt;
    } cases[] = {
        {"0 makes one particle", 0, 1, true},
        {"1 is already built", 1, 1, false},
        {"64", 64, 64, true},
        {"64 again", 64, 64, false},
    };
    // The rows run on one node, each starting from the capacity the row before left. Request 0
    // takes the group from 100000 to 1; request 1 then equals what is built. The comparison must
    // use the bounded value, since 0 against 1 as raw requests would rebuild the group for
    // nothing.
    for (const auto& c : cases)
    {
        // The GL buffer name is the evidence: it stays the same when the group is left alone and
        // differs after a rebuild.
        const uint before = BuffersOf(node).m_positionBuffer.getBuffer();
        node.m_maxParticleCount = c.requested;
        node.update(*m_api);
        ASSERT_TRUE(node.m_object.isValid()) << c.name;
        EXPECT_EQ(BuffersOf(node).getMaxParticleCount(), c.capacity) << c.name;
        EXPECT_EQ(BuffersOf(node).m_positionBuffer.getBuffer() != before, c.rebuilt) << c.name;
    }
    EXPECT_EQ(emitterCount(), 1u) << "one Emitter all along";
}

// What the node hands its group every frame, and what it reads back.
TEST_F(ParticleNodesGpuTest, SortBlendResetAndCountAreExchangedWithTheGroup)
{
    ParticleSystemNode& node = addSystem(1);
    Particles::ParticleBuffers& buffers = BuffersOf(node);
    const struct
    {
        const char* name;
        float blend;
        float expected;
        bool sort;
    } cases[] = {
        {"1.0 stops below 1", 1.0f, 0.999f, false},
        {"negative is 0", -0.5f, 0.0f, true},
        {"inside is kept", 0.5f, 0.5f, true},
    };
    // The bounds apply only to the value handed over: with 1.0 on the node the group gets 0.999,
    // and with -0.5 it gets 0.
    for (const auto& c : cases)
    {
        node.m_temporalBlend = c.blend;
        node.m_sortParticles = c.sort;
        node.update(*m_api);
        EXPECT_FLOAT_EQ(buffers.m_temporalBlend, c.expected) << c.name;
        EXPECT_EQ(buffers.m_sortParticles, c.sort ? 1 : 0) << c.name;
        EXPECT_EQ(node.m_temporalBlend, c.blend) << c.name << ": the property keeps its value";
    }

    // No simulation runs in this test, so the count is written by hand; the node's update has to
    // copy it.
    buffers.m_aliveParticleCount = 1234;
    node.update(*m_api);
    EXPECT_EQ(node.m_particleCount, 1234u);

    node.m_resetSystem = true;
    node.update(*m_api);
    EXPECT_EQ(buffers.m_resetRequested, 1) << "the request reaches the group";
    EXPECT_FALSE(node.m_resetSystem) << "and is cleared by the same update";
    // Nothing here consumes the request, so it is cleared by hand. Only then would a 1 after the
    // next update show that the node had asked a second time.
    buffers.m_resetRequested = 0;
    node.update(*m_api);
    EXPECT_EQ(buffers.m_resetRequested, 0) << "one click resets once";
}

// A disabled node, or one moved to another scene, gives its Emitter and index back.
TEST_F(ParticleNodesGpuTest, DisablingOrMovingTheNodeDestroysItsEmitter)
{
    ParticleSystemNode& node = addSystem(1);
    // A count other than zero, so that the 0 expected after disabling shows a real reset.
    BuffersOf(node).m_aliveParticleCount = 50;
    node.update(*m_api);
    // The index and the buffer record are fetched while the Emitter is alive, because both are
    // reached through its handle. The record itself belongs to the scene's start-up and can still
    // be read once the Emitter is gone.
    const uint index = node.m_object.resolve()->m_id;
    Particles::ParticleBuffers& record = BuffersOf(node);
    ASSERT_EQ(node.m_particleCount, 50u);

    node.m_isEnabled = false;
    node.update(*m_api);
    EXPECT_FALSE(node.m_object.isValid());
    EXPECT_EQ(node.m_particleCount, 0u);
    // Clearing the attempted flag is what lets the node build again when it is enabled; left set,
    // it would block the next attempt.
    EXPECT_EQ(node.m_flags, 0u);
    EXPECT_EQ(node.m_scene, nullptr);
    EXPECT_EQ(emitterCount(), 0u);
    EXPECT_EQ(record.getMaxParticleCount(), 0u) << "the record's buffers are destroyed";
    EXPECT_NE(Scene::GetFreeIndexList<Emitter>().m_next[index], FreeIndexList::TAKEN) << "the index is free";

    node.m_isEnabled = true;
    node.update(*m_api);
    ASSERT_TRUE(node.m_object.isValid()) << "enabled again, the node starts a fresh group";
    EXPECT_EQ(BuffersOf(node).getMaxParticleCount(), CAPACITY);

    TestSupport::TestApi other;
    // The node stays in the first project and only the api passed in changes, so the update has to
    // notice that m_scene is no longer the current scene.
    node.update(other);
    EXPECT_EQ(emitterCount(), 0u) << "the old scene's Emitter is gone";
    EXPECT_EQ(other.m_scene.getPool<Emitter>().m_count, 1u);
    EXPECT_EQ(node.m_scene, &other.m_scene);
    // The node lives on in the fixture's project after this second TestApi is destroyed at the end
    // of the test, so it must let go of its Emitter there first.
    node.releaseObject();
    EXPECT_EQ(other.m_scene.getPool<Emitter>().m_count, 0u);
}

// A capacity past the storage block limit is refused by the buffers: the node logs its line once,
// holds no Emitter and shows 0 until it is released; then it tries once more.
TEST_F(ParticleNodesGpuTest, ACapacityPastTheStorageBlockLimitFailsOnce)
{
    ParticleSystemNode& node = add<ParticleSystemNode>(1);
    node.m_maxParticleCount = 10000000;
    LogCapture log;
    // The first update tries and fails; the next two find the attempted flag set and stay silent.
    // Without the flag each frame would try and log again.
    for (int frame = 0; frame < 3; ++frame)
        node.update(*m_api);
    EXPECT_EQ(log.count("Unable to create particle buffers of size `10000000' for node `Particle system' (0x2: "
                        "Invalid argument)"),
              1u);
    EXPECT_EQ(log.count("storage block limit"), 1u) << "the buffers name the limit";
    EXPECT_FALSE(node.m_object.isValid());
    EXPECT_EQ(node.m_flags, uint(ParticleEntityNodeBase::EMITTER_OBJECT_ATTEMPTED));
    EXPECT_EQ(node.m_particleCount, 0u);
    EXPECT_EQ(emitterCount(), 0u) << "the Emitter is destroyed and its index given back";

    // The update while disabled is needed: it performs the release that clears the attempted flag.
    // Switching the property off and on between two updates would go unseen.
    node.m_isEnabled = false;
    node.update(*m_api);
    node.m_isEnabled = true;
    node.update(*m_api);
    // The capture has run since the first attempt, so 2 is the earlier line plus one new one.
    EXPECT_EQ(log.count("Unable to create particle buffers"), 2u) << "a release allows one more attempt";
    // The smaller capacity is picked up by the attempt after the release, which shows that earlier
    // failures leave nothing behind that stops a valid build.
    node.m_maxParticleCount = CAPACITY;
    node.m_isEnabled = false;
    node.update(*m_api);
    node.m_isEnabled = true;
    node.update(*m_api);
    EXPECT_TRUE(node.m_object.isValid());
}

// A shape emitter keeps one component per linked particle system with the same fields, and
// records its slot in each; the colour is clamped, the transform composed.
TEST_F(ParticleNodesGpuTest, AShapeEmitterOnTwoSystemsHoldsTwoIdenticalComponents)
{
    ParticleSystemNode& first = addSystem(1);
    ParticleSystemNode& second = addSystem(2);
    auto& emitter = addLinked<ShapeParticleEmitter>(10, {1, 2, 77});
    // Each colour channel is held within 0 to 1: 2 becomes 1, -1 becomes 0 and 0.5 stays. The
    // variance is treated alike, 3 to 1 and -2 to 0, while the velocity coefficients below keep
    // their 2 and -1.
    emitter.m_color = glm::vec4(2.0f, -1.0f, 0.5f, 1.0f);
    emitter.m_colorVariance = glm::vec4(0.25f, 3.0f, -2.0f, 0.0f);
    emitter.m_emissionRate = -4.0f;
    emitter.m_life = 2.5f;
    emitter.m_velocity = 1.5f;
    emitter.m_velocityAgeCoefficients = glm::vec4(0.0f, 2.0f, -1.0f, 0.5f);
    emitter.m_translate = glm::vec3(1.0f, 2.0f, 3.0f);
    emitter.m_shape = Particles::ShapeParticleEmitter::SHAPE_CONE;
    emitter.m_emitOnSurface = true;
    emitter.m_priority = 3.0f;
    emitter.update(*m_api);

    ASSERT_EQ(emitter.m_components.m_components.size(), 2u) << "the link to a missing node is skipped";
    for (const ParticleSystemNode* system : {&first, &second})
    {
        const auto* component = As<Particles::ShapeParticleEmitter>(emitter, *system);
        ASSERT_NE(component, nullptr);
        EXPECT_EQ(component->m_emitterRef.m_id, system->m_object.m_id);
        EXPECT_EQ(component->m_color, glm::vec4(1.0f, 0.0f, 0.5f, 1.0f));
        EXPECT_EQ(component->m_colorVariance, glm::vec4(0.25f, 1.0f, 0.0f, 0.0f));
        EXPECT_EQ(component->m_emissionRate, 0.0f) << "a negative rate emits nothing";
        EXPECT_EQ(component->m_life, 2.5f);
        EXPECT_EQ(component->m_velocity, 1.5f);
        EXPECT_EQ(component->m_velocityAgeCoefficients, glm::vec4(0.0f, 2.0f, -1.0f, 0.5f));
        // glm matrices are stored by column, so column 3 holds the translation, with 1 as its last
        // element.
        EXPECT_EQ(component->m_transform[3], glm::vec4(1.0f, 2.0f, 3.0f, 1.0f));
        EXPECT_EQ(component->m_shape, Particles::ShapeParticleEmitter::SHAPE_CONE);
        EXPECT_TRUE(component->m_emitOnSurface);
        EXPECT_EQ(component->m_priority, 3.0f);
        EXPECT_EQ(component->m_emitterMask, 0xffffffffu) << "a shape emitter selects every emitter";
        EXPECT_EQ(component->m_emitterIndex, 0) << "each group has its own indices";
        // The slot map uses the same key as the component map, the id of the system's handle, so
        // one node can hold a different index in each group.
        EXPECT_EQ(emitter.m_emitterSlots.at(system->m_object.m_id), 0);
    }

    emitter.update(*m_api);
    // The component pool is looked up by the resolved Emitter's own index, not by the handle id
    // that the node's maps use. A count of 1 after two updates means the second reused the
    // component.
    EXPECT_EQ(m_api->m_particleSystem.m_emitters.find(first.m_object.resolve()->m_id)->m_count, 1u)
        << "a kept component is not made again";
}

// The masks of the table: no emitter links select all; a link to the emitter of index 3 on the
// same system selects 8; a link to an emitter of another system only selects nothing.
TEST_F(ParticleNodesGpuTest, MasksFollowTheLinkedEmittersIndices)
{
    ParticleSystemNode& system = addSystem(1);
    ParticleSystemNode& other = addSystem(2);
    // Indices are handed out in the order of the updates: nodes 10, 11 and 12 take 0, 1 and 2, so
    // node 13 gets 3 and its mask bit is 1 << 3 = 8.
    for (uint i = 0; i < 3; ++i)
        addLinked<ShapeParticleEmitter>(10 + i, {1}).update(*m_api);
    auto& fourth = addLinked<ShapeParticleEmitter>(13, {1});
    fourth.update(*m_api);
    auto& elsewhere = addLinked<ShapeParticleEmitter>(14, {2});
    elsewhere.update(*m_api);
    ASSERT_EQ(As<Particles::ShapeParticleEmitter>(fourth, system)->m_emitterIndex, 3);

    // Having no emitter links and having links that match nothing are different cases: the first
    // selects all bits, the second none. Node 14 has its slot in the other group, so it adds no
    // bit here, and 13 with 14 still gives 8. A link to a node that is not an emitter counts as no
    // link at all.
    const struct
    {
        const char* name;
        std::vector<uint> emitters;
        uint mask;
    } cases[] = {
        {"no emitter links", {}, 0xffffffffu},
        {"the emitter of index 3", {13}, 8u},
        {"an emitter of another system only", {14}, 0u},
        {"both", {13, 14}, 8u},
        {"a link to a particle system node is no emitter", {2}, 0xffffffffu},
    };
    // Each row gets a renderer of its own, from id 101 on, so links from one row cannot leak into
    // the next.
    uint id = 100;
    for (const auto& c : cases)
    {
        auto& renderer = addLinked<PointParticleRenderer>(++id, {1});
        for (const uint emitter : c.emitters)
            renderer.m_emitters.addLink(emitter);
        renderer.update(*m_api);
        const auto* component = ComponentOn(renderer, system);
        ASSERT_NE(component, nullptr) << c.name;
        EXPECT_EQ(component->m_emitterMask, c.mask) << c.name;
        EXPECT_TRUE(renderer.m_emitterSlots.empty()) << c.name << ": only emitters record slots";
    }

    // The trail emitter keeps its emitter links.
    auto& trail = addLinked<TrailParticleEmitter>(200, {1});
    // A trail emitter is both sides at once: it selects emitter 13 by mask 8 and takes an index
    // itself, 4, since 0 to 3 are in use on this system.
    trail.m_emitters.addLink(13);
    trail.update(*m_api);
    EXPECT_EQ(As<Particles::TrailParticleEmitter>(trail, system)->m_emitterMask, 8u);
    EXPECT_EQ(As<Particles::TrailParticleEmitter>(trail, system)->m_emitterIndex, 4);
    EXPECT_EQ(ComponentOn(elsewhere, other)->m_emitterMask, 0xffffffffu);
}

// A disabled emitter node keeps its component and index and emits nothing; a disabled renderer
// gives its components up.
TEST_F(ParticleNodesGpuTest, ADisabledEmitterKeepsItsIndexAtRateZeroAndARendererReleases)
{
    ParticleSystemNode& system = addSystem(1);
    auto& emitter = addLinked<ShapeParticleEmitter>(10, {1});
    emitter.m_emissionRate = 7.0f;
    auto& renderer = addLinked<PointParticleRenderer>(11, {1});
    renderer.m_emitters.addLink(10);
    emitter.update(*m_api);
    renderer.update(*m_api);
    auto* shape = As<Particles::ShapeParticleEmitter>(emitter, system);
    auto* point = ComponentOn(renderer, system);
    ASSERT_TRUE(shape && point);
    ASSERT_EQ(shape->m_emissionRate, 7.0f);

    // Both nodes are switched off in the same way, and the same update call must treat them
    // differently.
    emitter.m_isEnabled = false;
    renderer.m_isEnabled = false;
    emitter.update(*m_api);
    renderer.update(*m_api);
    EXPECT_EQ(As<Particles::ShapeParticleEmitter>(emitter, system), shape) << "the emitter keeps its component";
    EXPECT_EQ(shape->m_emissionRate, 0.0f);
    EXPECT_EQ(shape->m_emitterIndex, 0);
    EXPECT_EQ(emitter.m_emitterSlots.at(system.m_object.m_id), 0);
    // Bit 0 has to stay reserved: if it were freed, another emitter could take it, and masks that
    // name bit 0 would then select the wrong one.
    EXPECT_EQ(BuffersOf(system).getEmitterMask(), 1u) << "its index stays taken";
    EXPECT_TRUE(renderer.m_components.m_components.empty());
    // The pointer was taken before the release, as the node's map no longer leads to the
    // component. Its cleared Emitter reference is the sign that it was detached.
    EXPECT_FALSE(point->m_emitterRef.isValid()) << "the renderer's component is given up";

    emitter.m_isEnabled = true;
    emitter.update(*m_api);
    // The rate of 7 comes back from the node's property; disabling wrote 0 to the component only.
    EXPECT_EQ(shape->m_emissionRate, 7.0f);
}

// Thirty-three emitters on one group: the last holds no index, logged once, and no mask names it.
TEST_F(ParticleNodesGpuTest, TheThirtyThirdEmitterGetsNoIndex)
{
    ParticleSystemNode& system = addSystem(1);
    std::vector<ShapeParticleEmitter*> emitters;
    // Indices 0 to 31 use up the 32 bits of an emitter mask, and the node ids 10 to 41 leave 50,
    // 51 and 60 free for the nodes below.
    for (uint i = 0; i < 32; ++i)
    {
        emitters.push_back(&addLinked<ShapeParticleEmitter>(10 + i, {1}));
        emitters.back()->update(*m_api);
    }
    LogCapture log;
    auto& last = addLinked<ShapeParticleEmitter>(50, {1});
    last.update(*m_api);
    // The second update shows that the failure is not logged again on later frames.
    last.update(*m_api);
    EXPECT_EQ(log.count("Failed to allocate the required emitter index"), 1u);
    const auto* component = As<Particles::ShapeParticleEmitter>(last, system);
    ASSERT_NE(component, nullptr) << "the component is attached all the same";
    // An index of -1 means no slot, and code that builds a mask must check for it before shifting
    // a bit.
    EXPECT_EQ(component->m_emitterIndex, -1);
    EXPECT_EQ(last.m_emitterSlots.at(system.m_object.m_id), -1);

    auto& renderer = addLinked<PointParticleRenderer>(60, {1});
    // The link still counts as an emitter link although it yields no bit, so the mask becomes 0
    // and does not fall back to all ones.
    renderer.m_emitters.addLink(50);
    renderer.update(*m_api);
    EXPECT_EQ(ComponentOn(renderer, system)->m_emitterMask, 0u);

    // Unlinking one emitter gives its index back first in line.
    emitters[7]->m_nodeRef->clear();
    // Clearing the links changes nothing by itself; the node's next update finds the system gone
    // from them and gives up the component and its slot.
    emitters[7]->update(*m_api);
    EXPECT_TRUE(emitters[7]->m_components.m_components.empty());
    EXPECT_TRUE(emitters[7]->m_emitterSlots.empty());
    auto& next = addLinked<ShapeParticleEmitter>(51, {1});
    next.update(*m_api);
    // The other 31 emitters kept their indices, so 7 is the only one that can be handed out.
    EXPECT_EQ(As<Particles::ShapeParticleEmitter>(next, system)->m_emitterIndex, 7);
}

// A renderer attaches only to particle system nodes that are connected onward.
TEST_F(ParticleNodesGpuTest, ARendererNeedsTheSystemsOwnLink)
{
    // Made with add, because addSystem would give the node the outgoing link whose absence is
    // tested here.
    ParticleSystemNode& system = add<ParticleSystemNode>(1);
    system.m_maxParticleCount = CAPACITY;
    system.update(*m_api);
    auto& renderer = addLinked<PointParticleRenderer>(10, {1});
    auto& emitter = addLinked<ShapeParticleEmitter>(11, {1});
    renderer.update(*m_api);
    emitter.update(*m_api);
    EXPECT_TRUE(renderer.m_components.m_components.empty());
    EXPECT_EQ(emitter.m_components.m_components.size(), 1u) << "other kinds attach without it";

    system.m_nodeRef->addLink(900);
    // The system is not updated in between: the renderer looks at the system node's links itself.
    renderer.update(*m_api);
    EXPECT_EQ(renderer.m_components.m_components.size(), 1u);
    auto* component = ComponentOn(renderer, system);

    system.m_nodeRef->clear();
    // The condition is tested on each update and not just when attaching, so a renderer that is
    // already attached has to let go.
    renderer.update(*m_api);
    EXPECT_TRUE(renderer.m_components.m_components.empty());
    EXPECT_FALSE(component->m_emitterRef.isValid());
}

// The point renderer's values reach its component within their bounds, with the texture the
// linked texturing node exposes.
TEST_F(ParticleNodesGpuTest, PointRendererFields)
{
    ParticleSystemNode& system = addSystem(1);
    // This node type is not made through the fixture's add, so its record is wired by hand: the
    // object, the pointer back to the record, and a DestroyNode of the same type as the object it
    // must destroy.
    auto& texture = *FreeList<TestSupport::TestTextureNode>::Allocate();
    Node& textureRecord = m_api->addNode(1, 5);
    textureRecord.m_object = &texture;
    textureRecord.m_factoryEntry = {nullptr, &DestroyNode<TestSupport::TestTextureNode>};
    texture.m_record = &textureRecord;
    texture.m_sourceTexture = m_api->m_scene.createObject<Texture>();

    auto& renderer = addLinked<PointParticleRenderer>(10, {1});
    renderer.m_blobSmoothness = -1.0f;
    renderer.m_particleSize = 3.0f;
    renderer.m_particleSizeVariance = 0.5f;
    // The dimensions lose their fraction and are then at least 1: 0.5 becomes 0 and is raised to
    // 1, and 3.7 becomes 3.
    renderer.m_spriteSheetDims = glm::vec2(0.5f, 3.7f);
    renderer.m_texture.addLink(5);
    renderer.update(*m_api);
    const auto* component = As<Particles::PointParticleRenderer>(renderer, system);
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(component->m_blobSmoothness, 0.0f);
    EXPECT_EQ(component->m_particleSize, 3.0f);
    EXPECT_EQ(component->m_particleSizeVariance, 0.5f);
    EXPECT_EQ(component->m_spriteSheetDims, glm::uvec2(1u, 3u));
    EXPECT_EQ(component->m_texture.m_id, texture.m_sourceTexture.m_id);

    renderer.m_texture.clear();
    // Node 1 exists but has no texture to give, so the component's reference must return to 0 and
    // not keep the texture of the former link.
    renderer.m_texture.addLink(1);
    renderer.update(*m_api);
    EXPECT_EQ(component->m_texture.m_id, 0u) << "a particle system node exposes no texture";
}

// The component nodes follow their particle system node's Emitter and give their components up
// when they go.
TEST_F(ParticleNodesGpuTest, ComponentsFollowTheEmitterAndAreReleasedOnDestroy)
{
    ParticleSystemNode& system = addSystem(1);
    auto& emitter = addLinked<ShapeParticleEmitter>(10, {1});
    emitter.update(*m_api);
    ASSERT_EQ(BuffersOf(system).getEmitterMask(), 1u);

    // The Emitter is re-created under a new handle: the old component is left to the system.
    system.m_isEnabled = false;
    // The update while disabled destroys the Emitter, and the one after enabling makes another;
    // without the first, the old Emitter would simply live on.
    system.update(*m_api);
    system.m_isEnabled = true;
    system.update(*m_api);
    EXPECT_EQ(ComponentOn(emitter, system), nullptr) << "nothing is attached to the new Emitter yet";
    emitter.update(*m_api);
    auto* fresh = As<Particles::ShapeParticleEmitter>(emitter, system);
    ASSERT_NE(fresh, nullptr);
    // The entry under the old handle must be dropped when the new one is added, or the map would
    // grow with every rebuild of the system.
    EXPECT_EQ(emitter.m_components.m_components.size(), 1u);
    EXPECT_EQ(fresh->m_emitterIndex, 0);

    // Destroying the node gives its index back.
    Runtime::Internal::Project::NodeMap& nodes = m_api->m_project.m_nodes.at(1);
    // From here on the emitter reference is dangling, so the checks go through the component
    // pointer and the buffers.
    m_api->m_project.removeNode(nodes, 10);
    EXPECT_EQ(BuffersOf(system).getEmitterMask(), 0u);
    EXPECT_FALSE(fresh->m_emitterRef.isValid());

    // Destroying the particle system node destroys its Emitter with the buffers.
    Particles::ParticleBuffers& record = BuffersOf(system);
    m_api->m_project.removeNode(nodes, 1);
    EXPECT_EQ(emitterCount(), 0u);
    EXPECT_EQ(record.getMaxParticleCount(), 0u);
}

// A particles SDF node takes its metaballs from the groups of the particle system nodes it links,
// all their emitters, or from the groups of the emitter nodes it links, the emitters' own slots.
TEST_F(ParticleNodesGpuTest, TheParticlesSDFNodeGathersTheLinkedGroups)
{
    ParticleSystemNode& first = addSystem(1);
    ParticleSystemNode& second = addSystem(2);
    ParticleSystemNode& unbuilt = add<ParticleSystemNode>(3);
    auto& a = addLinked<ShapeParticleEmitter>(10, {1, 2});
    auto& b = addLinked<ShapeParticleEmitter>(11, {1});
    auto& disabled = addLinked<ShapeParticleEmitter>(12, {2});
    // The update order fixes the slots: on the first group node 10 has index 0 and node 11 index
    // 1; on the second, node 10 has 0 and node 12 has 1. Node 11 alone is therefore 1 << 1 = 2,
    // and both groups show mask 3.
    for (ShapeParticleEmitter* emitter : {&a, &b, &disabled})
        emitter->update(*m_api);
    // Only the property changes. With no further update the component and its slot remain, as mask
    // 3 on the second group shows, so the SDF node cannot judge by slots alone.
    disabled.m_isEnabled = false;
    auto& renderer = addLinked<PointParticleRenderer>(13, {1});
    renderer.update(*m_api);
    ASSERT_EQ(BuffersOf(first).getEmitterMask(), 3u);
    ASSERT_EQ(BuffersOf(second).getEmitterMask(), 3u);

    const ObjectRef<Emitter> firstGroup = first.m_object;
    const ObjectRef<Emitter> secondGroup = second.m_object;
    using Source = std::pair<uint, uint>;
    // Masks for the same group are merged into one source. Nodes 10 and 11 give 1 | 2 = 3 on the
    // first group, which is every emitter in use there and so is written as all ones; on the
    // second group node 10 gives 1 out of 3 and stays 1. All ones merged with 2 stays all ones.
    const struct
    {
        const char* name;
        std::vector<uint> links;
        std::vector<Source> sources;
    } cases[] = {
        {"a particle system node: all its emitters", {1}, {{firstGroup.m_id, 0xffffffffu}}},
        {"an emitter node: its slot in its group", {11}, {{firstGroup.m_id, 2u}}},
        {"an emitter on two groups", {10}, {{firstGroup.m_id, 1u}, {secondGroup.m_id, 1u}}},
        {"two emitters that make up every emitter in use",
         {10, 11},
         {{firstGroup.m_id, 0xffffffffu}, {secondGroup.m_id, 1u}}},
        {"a disabled emitter, a renderer and a group without buffers", {12, 13, 3}, {}},
        {"the system node and an emitter of it", {11, 1}, {{firstGroup.m_id, 0xffffffffu}}},
    };
    ASSERT_FALSE(unbuilt.m_object.isValid());
    for (const auto& c : cases)
    {
        // This node is never entered in the project, so unloading will not free it and the loop
        // has to do so itself.
        auto& sdf = *FreeList<ParticlesSDFGenerator>::Allocate();
        for (const uint link : c.links)
            sdf.m_emitters.addLink(link);
        sdf.update(*m_api);
        std::vector<Source> sources;
        for (const auto& source : sdf.m_sources)
            sources.emplace_back(source.m_emitter.m_id, source.m_emitterMask);
        // The order in which groups are gathered is not part of what is tested, so both lists are
        // sorted before they are compared.
        std::sort(sources.begin(), sources.end());
        std::vector<Source> expected = c.sources;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sources, expected) << c.name;
        FreeList<ParticlesSDFGenerator>::Delete(&sdf);
    }
}

// Through the runtime's frames: the particle system node runs before the component nodes that
// link it, whatever their ids; a system node out of its range drops its group, and the component
// nodes follow it out and back in.
TEST_F(ParticleNodesGpuTest, TheRuntimesFramesCarryTheGroupAndItsComponents)
{
    constexpr int NOT_PLAYING = 2;
    m_api->m_playbackState = NOT_PLAYING;
    // The emitter has a lower id than the system it links. Run by ascending id, it would be
    // updated first and find no Emitter on frame 10.
    auto& emitter = add<ShapeParticleEmitter>(1);
    auto& system = add<ParticleSystemNode>(2);
    auto& renderer = add<PointParticleRenderer>(3);
    system.m_maxParticleCount = CAPACITY;
    // The system needs an outgoing link or the renderer would not attach. As node 3 links back to
    // node 2, the links form a loop that the runtime's ordering has to cope with.
    system.m_nodeRef->addLink(3);
    emitter.m_nodeRef->addLink(2);
    renderer.m_nodeRef->addLink(2);
    // The component nodes' range reaches past frames 200 and 201 and the system's does not. When
    // their components vanish there, it is because the group is gone and not because they left
    // their own range.
    for (const uint id : {1u, 3u})
        m_api->findNode(id)->m_ranges[0] = {0, 0, 500};
    m_api->findNode(2)->m_ranges[0] = {0, 0, 100};

    const struct
    {
        double frame;
        bool live;
    } frames[] = {{10.0, true}, {11.0, true}, {200.0, false}, {201.0, false}, {12.0, true}};
    Particles::ParticleComponentBase* kept = nullptr;
    for (const auto& f : frames)
    {
        m_api->m_frame = f.frame;
        ASSERT_EQ(m_api->update(), ERROR_CODE_NONE) << f.frame;
        EXPECT_EQ(system.m_object.isValid(), f.live) << f.frame;
        EXPECT_EQ(emitter.m_components.m_components.size(), f.live ? 1u : 0u) << f.frame;
        EXPECT_EQ(renderer.m_components.m_components.size(), f.live ? 1u : 0u) << f.frame;
        if (!f.live)
        {
            // The component made on frame 12 belongs to a new Emitter, so it must not be compared
            // with the one from before the gap. Frame 11 is the one that is checked against its
            // predecessor.
            kept = nullptr;
            continue;
        }
        Particles::ParticleComponentBase* component = ComponentOn(emitter, system);
        ASSERT_NE(component, nullptr) << f.frame;
        EXPECT_EQ(static_cast<Particles::ShapeParticleEmitter*>(component)->m_emitterIndex, 0) << f.frame;
        if (kept)
        {
            EXPECT_EQ(component, kept) << f.frame << ": kept from the frame before";
        }
        kept = component;
    }
}
