/*
 * Checks what the affector and mesh emitter nodes hand to the components of the particle system. A
 * typical test adds particle systems and linked nodes to the fixture's api, sets node fields,
 * calls update and reads the component attached to that system; there is none before the first
 * update. A component stays the same object over later updates while node and link remain active,
 * so pointers taken once are read again after a change. Geometry and bounding-box nodes feed
 * instances and bounds in through further links. The last test leaves the order of updates to the
 * runtime.
 */
#include "../ContainerTestSupport.h"
#include "ParticleNodeGpuTestSupport.h"

#include "MatrixComposition.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/SceneNodes.h"

#include <cmath>
#include <string>
#include <vector>

using namespace Runtime;
using TestSupport::LogCapture;

namespace
{
    class ParticleAffectorNodesGpu : public TestSupport::ParticleNodesGpuTest
    {
    protected:
        // A geometry node holding live instances of the scene and, after them, one that is gone.
        EmptyGeometryNode& addGeometry(uint id, uint liveCount, bool withStale)
        {
            // The list is filled by hand and the node is not updated, so the test decides exactly
            // what it contains.
            EmptyGeometryNode& node = add<EmptyGeometryNode>(id);
            for (uint i = 0; i < liveCount; ++i)
                node.m_instanceObjects.push_back(m_api->m_scene.createObject<Instance>());
            if (withStale)
            {
                // Put into the list while alive and destroyed afterwards, so the list keeps a
                // handle to an object that no longer exists.
                const ObjectRef<Instance> stale = m_api->m_scene.createObject<Instance>();
                node.m_instanceObjects.push_back(stale);
                m_api->m_scene.destroyObject(stale);
            }
            return node;
        }

        // Ids are enough to compare content and order, and a gone instance shows up as 0.
        static std::vector<uint> IdsOf(const std::vector<ObjectRef<Instance>>& instances)
        {
            std::vector<uint> ids;
            for (const ObjectRef<Instance>& instance : instances)
                ids.push_back(instance.m_id);
            return ids;
        }

        static void Link(NodeBase& node, const char* property, std::initializer_list<uint> ids)
        {
            for (const uint id : ids)
                node.m_nodeRefs.at(HashString(property))->addLink(id);
        }
    };
}

// The base values reach the affectors of both kinds that take nothing else: the spread clamped to
// [0, 180] degrees and turned into radians, the radius at least 0, the rest as they are.
TEST_F(ParticleAffectorNodesGpu, BaseFieldsReachTheComponentsWithinBounds)
{
    const ParticleSystemNode& system = addSystem(1);
    auto& velocity = addLinked<VelocityParticleAffector>(10, {1});
    auto& vortex = addLinked<VortexParticleAffector>(11, {1});
    // Each row tests one spread and one radius together: 270 degrees become 180 and then pi, -10
    // become 0, and a radius of -3 becomes 0 while 2.5 passes.
    const struct
    {
        const char* name;
        float spread;
        float radians;
        float radius;
        float expectedRadius;
    } cases[] = {
        {"270 degrees stop at a half turn", 270.0f, 3.1415927f, 10.0f, 10.0f},
        {"-10 degrees are none", -10.0f, 0.0f, 2.5f, 2.5f},
        {"180 degrees are a half turn", 180.0f, 3.1415927f, 0.0f, 0.0f},
        {"90 degrees are a quarter turn", 90.0f, 3.1415927f / 2.0f, -3.0f, 0.0f},
    };
    // The casts give both entries the same pointer type, so one loop body covers both affectors
    // through their common base.
    for (ParticleAffectorNodeBase* node : {static_cast<ParticleAffectorNodeBase*>(&velocity),
                                           static_cast<ParticleAffectorNodeBase*>(&vortex)})
        for (const auto& c : cases)
        {
            const std::string name = std::string(node->m_displayName) + ": " + c.name;
            node->m_affectorSpread = c.spread;
            node->m_affectorRadius = c.radius;
            // Negative on purpose, to show that this value is passed on without a lower bound.
            node->m_velocityScale = -2.0f;
            node->m_ageCoefficients = glm::vec4(1.0f, 0.5f, -0.25f, 3.0f);
            node->m_translate = glm::vec3(1.0f, 2.0f, 3.0f);
            node->m_rotate = glm::vec3(0.0f, 90.0f, 0.0f);
            node->m_scale = glm::vec3(2.0f);
            node->m_priority = 4.0f;
            // Fields are copied to the component by update; before it, the component still has the
            // values of the previous row.
            node->update(*m_api);
            // Each affector is looked up through its own node variable and then viewed as the
            // shared base, whose fields are all this loop reads.
            const auto* affector =
                static_cast<const Particles::ParticleAffectorBase*>(node == &velocity ? ComponentOn(velocity, system)
                                                                                     : ComponentOn(vortex, system));
            ASSERT_NE(affector, nullptr) << name;
            EXPECT_FLOAT_EQ(affector->m_affectorSpread, c.radians) << name;
            // The float comparison above tolerates a few units in the last place. This check rules
            // out a value slightly above pi.
            EXPECT_LE(affector->m_affectorSpread, 3.1415927f) << name;
            EXPECT_EQ(affector->m_affectorRadius, c.expectedRadius) << name;
            EXPECT_EQ(affector->m_velocityScale, -2.0f) << name << ": the scale is not clamped";
            EXPECT_EQ(affector->m_ageCoefficients, glm::vec4(1.0f, 0.5f, -0.25f, 3.0f)) << name;
            // The expected matrix comes from the same composition function with the node's three
            // vectors, so the comparison can be exact.
            EXPECT_EQ(affector->m_transform,
                      RecomposeMatrixFromComponents(glm::vec3(1.0f, 2.0f, 3.0f), glm::vec3(0.0f, 90.0f, 0.0f),
                                                    glm::vec3(2.0f)))
                << name;
            EXPECT_EQ(affector->m_priority, 4.0f) << name;
            EXPECT_EQ(affector->m_emitterMask, 0xffffffffu) << name << ": no emitter link selects all";
            EXPECT_EQ(affector->m_componentKind, Particles::ParticleComponentBase::COMPONENT_KIND_AFFECTOR) << name;
            // The bounds are applied on the way to the component; the node must not rewrite what
            // the user entered.
            EXPECT_EQ(node->m_affectorSpread, c.spread) << name << ": the property keeps its value";
        }
    // The shared fields cannot tell the two classes apart, so the type records show that each node
    // attached its own kind.
    EXPECT_EQ(ComponentOn(velocity, system)->m_typeRecord, &TypeRecordOf<Particles::VelocityParticleAffector>());
    EXPECT_EQ(ComponentOn(vortex, system)->m_typeRecord, &TypeRecordOf<Particles::VortexParticleAffector>());
}

// Each affector's own values: the noise values at least 0, the mesh attractor's and the fluid's as
// they are.
TEST_F(ParticleAffectorNodesGpu, EachAffectorWritesItsOwnFields)
{
    const ParticleSystemNode& system = addSystem(1);
    auto& curl = addLinked<CurlNoiseParticleAffector>(10, {1});
    auto& turbulence = addLinked<TurbulenceParticleAffector>(11, {1});
    auto& attractor = addLinked<MeshParticleAffector>(12, {1});
    auto& fluid = addLinked<SPHParticleAffector>(13, {1});

    // The first row has a negative scale and the second a negative speed, so the two bounds are
    // seen to work independently.
    const struct
    {
        float scale;
        float speed;
        float expectedScale;
        float expectedSpeed;
    } noises[] = {{-1.0f, 2.0f, 0.0f, 2.0f}, {3.0f, -0.5f, 3.0f, 0.0f}, {0.25f, 0.0f, 0.25f, 0.0f}};
    for (NoiseParticleAffectorNodeBase* node : {static_cast<NoiseParticleAffectorNodeBase*>(&curl),
                                                static_cast<NoiseParticleAffectorNodeBase*>(&turbulence)})
        for (const auto& c : noises)
        {
            const std::string name = std::string(node->m_displayName) + " " + std::to_string(c.scale) + " " +
                                     std::to_string(c.speed);
            node->m_noiseScale = c.scale;
            node->m_noiseSpeed = c.speed;
            // A base field outside its bounds, to show that the noise nodes also go through the
            // base class's handling.
            node->m_affectorRadius = -1.0f;
            node->update(*m_api);
            const auto* affector = static_cast<const Particles::NoiseParticleAffectorBase*>(
                node == &curl ? ComponentOn(curl, system) : ComponentOn(turbulence, system));
            ASSERT_NE(affector, nullptr) << name;
            EXPECT_EQ(affector->m_noiseScale, c.expectedScale) << name;
            EXPECT_EQ(affector->m_noiseSpeed, c.expectedSpeed) << name;
            // Setting the speed must not touch the time; the node has no part in it.
            EXPECT_EQ(affector->m_noiseTime, 0.0f) << name << ": the noise time is the component's own";
            EXPECT_EQ(affector->m_affectorRadius, 0.0f) << name << ": with the base values";
        }
    EXPECT_EQ(ComponentOn(curl, system)->m_typeRecord, &TypeRecordOf<Particles::CurlNoiseParticleAffector>());
    EXPECT_EQ(ComponentOn(turbulence, system)->m_typeRecord, &TypeRecordOf<Particles::TurbulenceParticleAffector>());

    attractor.m_normalizeByArea = false;
    // Negative and fractional, so rounding or clamping of the seed would show.
    attractor.m_seed = -3.6f;
    attractor.m_affectorSpread = 45.0f;
    attractor.update(*m_api);
    const auto* mesh = As<Particles::MeshParticleAffector>(attractor, system);
    ASSERT_NE(mesh, nullptr);
    EXPECT_FALSE(mesh->m_normalizeByArea);
    EXPECT_EQ(mesh->m_seed, -3.6f);
    // 45 degrees are a quarter of pi, so the spread is converted for this affector too.
    EXPECT_FLOAT_EQ(mesh->m_affectorSpread, 3.1415927f / 4.0f);
    // No geometry node is linked, so the list is empty and not left undefined.
    EXPECT_TRUE(mesh->m_instances.empty());

    // Negative and zero values go in deliberately: they must arrive unchanged.
    fluid.m_smoothingRadius = -0.5f;
    fluid.m_pressureScale = -1.0f;
    fluid.m_restDensity = 0.0f;
    fluid.m_viscosity = 12.0f;
    fluid.m_gravity = glm::vec3(1.0f, 2.0f, -3.0f);
    fluid.m_debugParticleGrid = true;
    fluid.m_velocityScale = 0.5f;
    fluid.update(*m_api);
    const auto* sph = As<Particles::SPHParticleAffector>(fluid, system);
    ASSERT_NE(sph, nullptr);
    EXPECT_EQ(sph->m_smoothingRadius, -0.5f) << "the fluid's values are not clamped";
    EXPECT_EQ(sph->m_pressureScale, -1.0f);
    EXPECT_EQ(sph->m_restDensity, 0.0f);
    EXPECT_EQ(sph->m_viscosity, 12.0f);
    EXPECT_EQ(sph->m_gravity, glm::vec3(1.0f, 2.0f, -3.0f));
    EXPECT_TRUE(sph->m_debugParticleGrid);
    EXPECT_EQ(sph->m_velocityScale, 0.5f);
    fluid.m_debugParticleGrid = false;
    fluid.update(*m_api);
    // Read through the pointer taken before the second update, which wrote to the same component.
    EXPECT_FALSE(sph->m_debugParticleGrid) << "the switch follows the node";
}

// An inactive affector gives every component up in that update, unlike an emitter; enabled again,
// it makes new ones. The mesh emitter, as every emitter, keeps its component and slot at rate 0.
TEST_F(ParticleAffectorNodesGpu, AnInactiveVelocityNodeReleasesItsComponents)
{
    const ParticleSystemNode& first = addSystem(1);
    const ParticleSystemNode& second = addSystem(2);
    // Linked to two systems, the node holds two components, and both have to be released.
    auto& velocity = addLinked<VelocityParticleAffector>(10, {1, 2});
    auto& emitter = addLinked<MeshParticleEmitter>(11, {1});
    emitter.m_emissionRate = 5.0f;
    velocity.update(*m_api);
    emitter.update(*m_api);
    ASSERT_EQ(velocity.m_components.m_components.size(), 2u);
    // The pointers are kept to look at the components after their release, which relies on the
    // particle system not freeing their memory at that moment.
    Particles::ParticleComponentBase* held[] = {ComponentOn(velocity, first), ComponentOn(velocity, second)};
    const auto* mesh = As<Particles::MeshParticleEmitter>(emitter, first);
    ASSERT_NE(mesh, nullptr);
    // Compared after the emitter is disabled, since affector masks are built from slot numbers and
    // a changed slot would redirect them.
    const int slot = mesh->m_emitterIndex;
    EXPECT_EQ(mesh->m_emissionRate, 5.0f);

    velocity.m_isEnabled = false;
    emitter.m_isEnabled = false;
    velocity.update(*m_api);
    emitter.update(*m_api);
    EXPECT_TRUE(velocity.m_components.m_components.empty());
    // The slot map has to be emptied along with the components, or it would name systems the node
    // has left.
    EXPECT_TRUE(velocity.m_emitterSlots.empty());
    for (const Particles::ParticleComponentBase* component : held)
    {
        // Id and pool are both cleared, so the component no longer refers to a group.
        EXPECT_EQ(component->m_emitterRef.m_id, 0u) << "released to the particle system";
        EXPECT_EQ(component->m_emitterRef.m_pool, nullptr);
    }
    ASSERT_EQ(As<Particles::MeshParticleEmitter>(emitter, first), mesh) << "the emitter keeps its component";
    EXPECT_EQ(mesh->m_emissionRate, 0.0f);
    EXPECT_EQ(mesh->m_emitterIndex, slot);
    // The map is keyed by the id of the system's emitter object and must agree with the
    // component's own index.
    EXPECT_EQ(emitter.m_emitterSlots.at(first.m_object.m_id), slot);

    velocity.m_isEnabled = true;
    velocity.update(*m_api);
    // The count is checked and not the addresses, since a new attachment need not use the same
    // components.
    EXPECT_EQ(velocity.m_components.m_components.size(), 2u) << "enabled again, it attaches anew";
    EXPECT_NE(ComponentOn(velocity, first), nullptr);
}

// The mesh emitter: its emit mode and switch, the emitter base values, and no emitter links of its
// own, so its mask selects every emitter.
TEST_F(ParticleAffectorNodesGpu, TheMeshEmitterWritesItsFields)
{
    const ParticleSystemNode& system = addSystem(1);
    auto& emitter = addLinked<MeshParticleEmitter>(10, {1});
    emitter.m_emitMode = Particles::MeshParticleEmitter::EMIT_MODE_VERTICES;
    emitter.m_normalizeByArea = false;
    // Has one channel above and one below the range: 2 becomes 1 and -1 becomes 0, while 0.5 and 1
    // stay.
    emitter.m_color = glm::vec4(2.0f, -1.0f, 0.5f, 1.0f);
    // A negative rate arrives as 0, the same value a disabled emitter gets.
    emitter.m_emissionRate = -1.0f;
    emitter.m_life = 3.0f;
    emitter.m_translate = glm::vec3(0.0f, 4.0f, 0.0f);
    emitter.update(*m_api);
    const auto* mesh = As<Particles::MeshParticleEmitter>(emitter, system);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->m_emitMode, Particles::MeshParticleEmitter::EMIT_MODE_VERTICES);
    EXPECT_FALSE(mesh->m_normalizeByArea);
    EXPECT_EQ(mesh->m_color, glm::vec4(1.0f, 0.0f, 0.5f, 1.0f));
    EXPECT_EQ(mesh->m_emissionRate, 0.0f);
    EXPECT_EQ(mesh->m_life, 3.0f);
    // Matrices are stored by column, so column 3 holds the translation, with 1 as its last
    // element.
    EXPECT_EQ(mesh->m_transform[3], glm::vec4(0.0f, 4.0f, 0.0f, 1.0f));
    EXPECT_EQ(mesh->m_emitterMask, 0xffffffffu);
    // The node remembers the slot per system; affectors that name this emitter need it for their
    // masks.
    EXPECT_EQ(emitter.m_emitterSlots.at(system.m_object.m_id), mesh->m_emitterIndex);
    EXPECT_GE(mesh->m_emitterIndex, 0);

    // An affector that names the mesh emitter acts on that emitter's particles only.
    auto& velocity = addLinked<VelocityParticleAffector>(11, {1});
    // Needs the emitter's update above: without it the emitter would have no slot from which to
    // build a mask.
    velocity.m_emitters.addLink(10);
    velocity.update(*m_api);
    // One bit for each slot: slot 0 gives 1 and slot 3 would give 8.
    EXPECT_EQ(ComponentOn(velocity, system)->m_emitterMask, 1u << mesh->m_emitterIndex);
}

// Both mesh nodes hand their components the instances of the linked geometry nodes, node by node
// in link order and each node's in its own order; a gone instance comes with id 0, links to other
// nodes add nothing, and a disabled geometry node still counts. The list is rebuilt every frame.
TEST_F(ParticleAffectorNodesGpu, MeshNodesGatherTheLinkedInstancesInOrder)
{
    const ParticleSystemNode& system = addSystem(1);
    EmptyGeometryNode& three = addGeometry(20, 3, false);
    // One live instance followed by a gone one, so the gap lies in the middle once the other
    // node's instances come after it.
    EmptyGeometryNode& two = addGeometry(21, 1, true);
    // A node that exists but has no instances; linking it must leave no entry.
    add<TransformNode>(22);
    auto& emitter = addLinked<MeshParticleEmitter>(10, {1});
    auto& attractor = addLinked<MeshParticleAffector>(11, {1});

    // Taken before the updates, so the expected ids do not depend on the code under test.
    const std::vector<uint> threeIds = IdsOf(three.m_instanceObjects);
    const uint live = two.m_instanceObjects[0].m_id;
    const struct
    {
        const char* name;
        std::vector<uint> links;
        std::vector<uint> expected;
    } cases[] = {
        {"three instances of one node", {20}, threeIds},
        {"the stale one as 0, then the three", {21, 22, 99, 20},
         {live, 0, threeIds[0], threeIds[1], threeIds[2]}},
        {"nothing linked", {}, {}},
        {"the three again", {20}, threeIds},
    };
    for (const auto& c : cases)
    {
        emitter.m_meshes.clear();
        attractor.m_meshes.clear();
        for (const uint id : c.links)
        {
            emitter.m_meshes.addLink(id);
            attractor.m_meshes.addLink(id);
        }
        // The node is disabled in the rows that link it alone, and these still expect its three
        // instances.
        three.m_isEnabled = c.links.size() != 1;
        emitter.update(*m_api);
        attractor.update(*m_api);
        const auto* emitterComponent = As<Particles::MeshParticleEmitter>(emitter, system);
        const auto* attractorComponent = As<Particles::MeshParticleAffector>(attractor, system);
        ASSERT_NE(emitterComponent, nullptr) << c.name;
        ASSERT_NE(attractorComponent, nullptr) << c.name;
        // Checked on the node and on its component, for both kinds of mesh node, since the list is
        // gathered in the one and passed to the other.
        EXPECT_EQ(IdsOf(emitter.m_instances), c.expected) << c.name;
        EXPECT_EQ(IdsOf(emitterComponent->m_instances), c.expected) << c.name;
        EXPECT_EQ(IdsOf(attractor.m_instances), c.expected) << c.name;
        EXPECT_EQ(IdsOf(attractorComponent->m_instances), c.expected) << c.name;
    }
}

// The fluid's box is the world box of the linked bounding-box node while that node is enabled;
// without one, both corners are 0, which the solver reads as no box.
TEST_F(ParticleAffectorNodesGpu, TheSimulationBoxComesFromAnEnabledBoundingBoxNode)
{
    const ParticleSystemNode& system = addSystem(1);
    BoundingBoxNode& box = add<BoundingBoxNode>(20);
    box.m_translate = glm::vec3(1.0f, 2.0f, 3.0f);
    box.m_scale = glm::vec3(2.0f, 1.0f, 0.5f);
    // Builds the box object with its transform; the affector reads that object, so this has to
    // come before its update.
    box.update(*m_api);
    ASSERT_TRUE(box.m_object.isValid());
    // Not updated, so it has no object yet. The affector then gets the plain box from -1 to 1.
    BoundingBoxNode& unbuilt = add<BoundingBoxNode>(21);
    addGeometry(22, 1, false);
    auto& fluid = addLinked<SPHParticleAffector>(10, {1});

    const glm::vec3 zero(0.0f);
    const struct
    {
        const char* name;
        // -1 stands for no link; other values are node ids.
        int link;
        bool boxEnabled;
        glm::vec3 min;
        glm::vec3 max;
    } cases[] = {
        {"no link", -1, true, zero, zero},
        {"an enabled box", 20, true, glm::vec3(-1.0f, 1.0f, 2.5f), glm::vec3(3.0f, 3.0f, 3.5f)},
        {"a disabled box", 20, false, zero, zero},
        {"a box without its transform yet", 21, true, glm::vec3(-1.0f), glm::vec3(1.0f)},
        {"a geometry node", 22, true, zero, zero},
        {"a missing node", 99, true, zero, zero},
    };
    for (const auto& c : cases)
    {
        // Leaves at most one link per row, so a result cannot come from the row before.
        fluid.m_boundingBox.clear();
        if (c.link >= 0)
            fluid.m_boundingBox.addLink(uint(c.link));
        // Both boxes follow the flag, although a row links no more than one of them.
        box.m_isEnabled = c.boxEnabled;
        unbuilt.m_isEnabled = c.boxEnabled;
        fluid.update(*m_api);
        const auto* sph = As<Particles::SPHParticleAffector>(fluid, system);
        ASSERT_NE(sph, nullptr) << c.name;
        EXPECT_EQ(sph->m_minBounds, c.min) << c.name;
        EXPECT_EQ(sph->m_maxBounds, c.max) << c.name;
    }
}

// The byte count adds up the solver's four buffers and its grid's five over every component; 0
// while none exists, and again once the node holds none.
TEST_F(ParticleAffectorNodesGpu, DataSizeSumsTheSolversBuffers)
{
    const ParticleSystemNode& first = addSystem(1);
    const ParticleSystemNode& second = addSystem(2);
    auto& fluid = addLinked<SPHParticleAffector>(10, {1, 2});
    auto& unlinked = add<SPHParticleAffector>(11);
    // A leftover value, to show that update writes 0 instead of skipping a node without
    // components.
    unlinked.m_dataSize.m_bytes = 99;
    unlinked.update(*m_api);
    EXPECT_EQ(unlinked.m_dataSize.m_bytes, 0u) << "no component";
    fluid.update(*m_api);
    // The components exist here but their buffers have no elements, which is a different path to 0
    // from the one above.
    EXPECT_EQ(fluid.m_dataSize.m_bytes, 0u) << "no buffer built yet";

    // Element counts as a step over 64 particles and two occupied tiles would leave them.
    Particles::Internal::SPHSolver& a = As<Particles::SPHParticleAffector>(fluid, first)->m_sphSolver;
    // Buffers are created directly, without running the solver, so the sizes are known exactly.
    ASSERT_EQ(a.m_cellPositionBuffer.create(128), ERROR_CODE_NONE);
    ASSERT_EQ(a.m_cellVelocityBuffer.create(128), ERROR_CODE_NONE);
    ASSERT_EQ(a.m_densityBuffer.create(64), ERROR_CODE_NONE);
    ASSERT_EQ(a.m_forceBuffer.create(64), ERROR_CODE_NONE);
    ASSERT_EQ(a.m_particleGrid.m_gridBuffer.create(64), ERROR_CODE_NONE);
    ASSERT_EQ(a.m_particleGrid.m_gridAABBBuffer.create(2), ERROR_CODE_NONE);
    ASSERT_EQ(a.m_particleGrid.m_gridCountBuffer.create(128), ERROR_CODE_NONE);
    ASSERT_EQ(a.m_particleGrid.m_gridIndexBuffer.create(128), ERROR_CODE_NONE);
    ASSERT_EQ(a.m_particleGrid.m_gridTileBuffer.create(512), ERROR_CODE_NONE);
    // The second solver gets two of the nine buffers; those not created must count as 0.
    Particles::Internal::SPHSolver& b = As<Particles::SPHParticleAffector>(fluid, second)->m_sphSolver;
    ASSERT_EQ(b.m_forceBuffer.create(64), ERROR_CODE_NONE);
    ASSERT_EQ(b.m_particleGrid.m_gridTileBuffer.create(256), ERROR_CODE_NONE);
    // The terms follow the order of creation above, with 16 bytes for four-component elements and
    // 4 for single values. They come to 4096 + 256 + 1024 + 256 + 32 + 1024 + 2048 = 8736 bytes.
    const uint64 firstBytes = 2 * 128 * 16 + 64 * 4 + 64 * 16 + 64 * 4 + 2 * 16 + 2 * 128 * 4 + 512 * 4;
    // 1024 + 1024 = 2048, which makes 10784 for both systems.
    const uint64 secondBytes = 64 * 16 + 256 * 4;
    fluid.update(*m_api);
    EXPECT_EQ(fluid.m_dataSize.m_bytes, firstBytes + secondBytes);
    fluid.update(*m_api);
    EXPECT_EQ(fluid.m_dataSize.m_bytes, firstBytes + secondBytes) << "recomputed, not added up over frames";
    // The sum for a single solver, which shows that the node's total is split as expected between
    // its components.
    EXPECT_EQ(SPHParticleAffector::GetSolverMemoryUsage(a), firstBytes);

    // Replaces both links by one. The update then drops the component on the first system, and its
    // bytes leave the total.
    fluid.m_nodeRef->clear();
    fluid.m_nodeRef->addLink(2);
    fluid.update(*m_api);
    EXPECT_EQ(fluid.m_dataSize.m_bytes, secondBytes) << "unlinked from one system, the other's only";
    fluid.m_isEnabled = false;
    // Releases the remaining component, so the sum runs over nothing.
    fluid.update(*m_api);
    EXPECT_EQ(fluid.m_dataSize.m_bytes, 0u);
    EXPECT_TRUE(fluid.m_components.m_components.empty());
}

// The code affector hands its components the node's own text without a shader asset, no text
// while a bound asset's file cannot be read, and its bindings as the parameter table.
TEST_F(ParticleAffectorNodesGpu, TheCodeAffectorPassesItsTextAndBindings)
{
    const ParticleSystemNode& system = addSystem(1);
    auto& code = addLinked<CodeParticleAffector>(10, {1});
    // Both pointers are written through after the second insertion, so the test relies on bindings
    // staying where they are when another is added.
    Runtime::Internal::Bindings::Binding* strength = code.m_common.m_bindings.insertBinding();
    Runtime::Internal::Bindings::Binding* axis = code.m_common.m_bindings.insertBinding();
    ASSERT_TRUE(strength && axis);
    // Bounded by the size of the name field, so a longer name would be cut and not run over.
    std::snprintf(strength->m_name, sizeof(strength->m_name), "strength");
    strength->m_value[0] = 2.5f;
    std::snprintf(axis->m_name, sizeof(axis->m_name), "axis");
    // Set before the values, which are then written for the new type. The other binding keeps its
    // initial type, which arrives as a number.
    code.m_common.m_bindings.setType(*axis, Runtime::Internal::Bindings::BINDING_TYPE_VECTOR);
    axis->m_value[0] = 0.0f;
    axis->m_value[1] = 1.0f;
    axis->m_value[2] = 0.5f;
    axis->m_value[3] = 1.0f;

    code.update(*m_api);
    const auto* affector = As<Particles::CodeParticleAffector>(code, system);
    ASSERT_NE(affector, nullptr);
    // The text a new node starts with, since neither a source nor an asset has been set.
    EXPECT_EQ(affector->m_shaderSource,
              "vec3 main(uint idx, Particle particle)\n{\n\tvec3 p = particle.m_position;\n\treturn p;\n}\n")
        << "the node's own text";
    ASSERT_EQ(affector->m_bindings.m_count, 2u);
    // Entries appear in the order of insertion.
    EXPECT_STREQ(affector->m_bindings.m_entries[0].m_name, "strength");
    EXPECT_EQ(affector->m_bindings.m_entries[0].m_kind, uint(Procedurals::Internal::BINDING_KIND_NUMBER));
    EXPECT_EQ(affector->m_bindings.m_entries[0].m_value[0], 2.5f);
    EXPECT_STREQ(affector->m_bindings.m_entries[1].m_name, "axis");
    EXPECT_EQ(affector->m_bindings.m_entries[1].m_kind, uint(Procedurals::Internal::BINDING_KIND_VECTOR));
    EXPECT_EQ(affector->m_bindings.m_entries[1].m_value[2], 0.5f);

    // An edited value and a removed binding reach the table in the next update.
    strength->m_value[0] = -1.0f;
    code.m_common.m_bindings.removeBinding(axis->m_id);
    code.m_common.m_source = "vec3 main(uint idx, Particle particle) { return vec3(0.0, 1.0, 0.0); }\n";
    code.update(*m_api);
    // The component is the one found after the first update. Its table must shrink, so that axis
    // does not linger as a second entry.
    ASSERT_EQ(affector->m_bindings.m_count, 1u);
    EXPECT_EQ(affector->m_bindings.m_entries[0].m_value[0], -1.0f);
    EXPECT_EQ(affector->m_shaderSource, code.m_common.m_source);

    // A shader asset whose file is not there: no text at all, not the inline one.
    Asset& asset = *m_api->m_project.emplaceAsset(7).first;
    asset.m_id = 7;
    asset.m_filename = "NoSuchAffector.glsl";
    code.m_shader.m_id = 7;
    {
        // Captures this one update, so exactly one failure message is expected.
        LogCapture log;
        code.update(*m_api);
        EXPECT_EQ(log.count("Failed to create shader object (0xb: File not found)"), 1u);
    }
    // The node still has its own source, so an empty text shows that it is not used as a fallback
    // for an unreadable asset.
    EXPECT_TRUE(affector->m_shaderSource.empty());
    EXPECT_EQ(affector->m_bindings.m_count, 1u) << "the bindings stay the node's";

    // -1 takes the asset off the node again.
    code.m_shader.m_id = -1;
    code.update(*m_api);
    EXPECT_EQ(affector->m_shaderSource, code.m_common.m_source) << "unbound, the own text again";
}

// The particle system's add-component instances of the eight classes: each component joins its
// group's list of its kind with its position as order key, applies to every emitter, and starts
// from its class's initial values; a handle that names no group gets nothing, said at most once.
TEST_F(ParticleAffectorNodesGpu, AddedComponentsStartFromTheirInitialState)
{
    const ParticleSystemNode& system = addSystem(1);
    Particles::ParticleSystem& particles = m_api->m_particleSystem;
    const ObjectRef<Emitter>& group = system.m_object;
    using Kind = Particles::ParticleComponentBase::ComponentKind;

    // Components are requested from the particle system directly, without nodes, so what is read
    // below are the initial values and not values copied by an update.
    Particles::MeshParticleEmitter* emitter = particles.addComponent<Particles::MeshParticleEmitter>(group);
    ASSERT_NE(emitter, nullptr);
    EXPECT_EQ(emitter->m_componentKind, Kind::COMPONENT_KIND_EMITTER);
    EXPECT_EQ(emitter->m_emitMode, Particles::MeshParticleEmitter::EMIT_MODE_TRIANGLES);
    EXPECT_TRUE(emitter->m_normalizeByArea);
    EXPECT_TRUE(emitter->m_instances.empty());
    EXPECT_GE(emitter->m_emitterIndex, 0) << "the emitter took a slot of the group";
    EXPECT_EQ(emitter->m_priority, 0.0f);

    // The order matters twice: it fixes the expected priorities, and the casts below pick their
    // classes by index.
    std::vector<Particles::ParticleAffectorBase*> affectors = {
        particles.addComponent<Particles::CodeParticleAffector>(group),
        particles.addComponent<Particles::CurlNoiseParticleAffector>(group),
        particles.addComponent<Particles::MeshParticleAffector>(group),
        particles.addComponent<Particles::SPHParticleAffector>(group),
        particles.addComponent<Particles::TurbulenceParticleAffector>(group),
        particles.addComponent<Particles::VelocityParticleAffector>(group),
        particles.addComponent<Particles::VortexParticleAffector>(group),
    };
    for (size_t i = 0; i < affectors.size(); ++i)
    {
        const Particles::ParticleAffectorBase* affector = affectors[i];
        ASSERT_NE(affector, nullptr) << i;
        EXPECT_EQ(affector->m_componentKind, Kind::COMPONENT_KIND_AFFECTOR) << i;
        // The first affector gets 0 although the emitter was added before it, so emitters and
        // affectors are counted separately.
        EXPECT_EQ(affector->m_priority, float(i)) << i << ": its position in the group's affectors";
        EXPECT_EQ(affector->m_emitterRef.m_id, group.m_id) << i;
        EXPECT_EQ(affector->m_emitterMask, 0xffffffffu) << i;
        EXPECT_EQ(affector->m_ageCoefficients, glm::vec4(1.0f)) << i;
        EXPECT_EQ(affector->m_affectorRadius, 10.0f) << i;
        EXPECT_EQ(affector->m_affectorSpread, 0.0f) << i;
        EXPECT_EQ(affector->m_velocityScale, 1.0f) << i;
        EXPECT_EQ(affector->m_transform, glm::mat4(1.0f)) << i;
    }
    // Valid because index 0 was created as this class; the same holds for the indices used below.
    const auto& code = static_cast<const Particles::CodeParticleAffector&>(*affectors[0]);
    EXPECT_TRUE(code.m_shaderSource.empty());
    EXPECT_EQ(code.m_bindings.m_count, 0u);
    // 1 is the curl noise and 4 the turbulence affector, which share the noise base.
    for (const size_t i : {size_t(1), size_t(4)})
    {
        const auto& noise = static_cast<const Particles::NoiseParticleAffectorBase&>(*affectors[i]);
        EXPECT_EQ(noise.m_noiseTime, 0.0f) << i;
        EXPECT_EQ(noise.m_noiseScale, 1.0f) << i;
        EXPECT_EQ(noise.m_noiseSpeed, 1.0f) << i;
    }
    const auto& mesh = static_cast<const Particles::MeshParticleAffector&>(*affectors[2]);
    EXPECT_TRUE(mesh.m_normalizeByArea);
    EXPECT_EQ(mesh.m_seed, 0.0f);
    EXPECT_TRUE(mesh.m_instances.empty());
    const auto& sph = static_cast<const Particles::SPHParticleAffector&>(*affectors[3]);
    EXPECT_EQ(sph.m_smoothingRadius, 0.1f);
    EXPECT_EQ(sph.m_pressureScale, 5.0f);
    EXPECT_EQ(sph.m_restDensity, 1.0f);
    EXPECT_EQ(sph.m_viscosity, 50.0f);
    EXPECT_EQ(sph.m_gravity, glm::vec3(0.0f, -9.8f, 0.0f));
    // Equal corners at 0 mean no box, so a new fluid is unbounded until a node supplies one.
    EXPECT_EQ(sph.m_minBounds, glm::vec3(0.0f));
    EXPECT_EQ(sph.m_maxBounds, glm::vec3(0.0f));
    EXPECT_FALSE(sph.m_debugParticleGrid);
    EXPECT_EQ(SPHParticleAffector::GetSolverMemoryUsage(sph.m_sphSolver), 0u) << "no buffer before a step";

    // No node holds these components, so nothing else would hand them back to the group before the
    // test ends.
    for (const Particles::ParticleComponentBase* component : affectors)
        particles.releaseComponent(const_cast<Particles::ParticleComponentBase*>(component));
    particles.releaseComponent(emitter);

    LogCapture log;
    // A default handle refers to no emitter group. It is tried twice to see that the message is
    // not repeated.
    EXPECT_EQ(particles.addComponent<Particles::VortexParticleAffector>(ObjectRef<Emitter>()), nullptr);
    EXPECT_EQ(particles.addComponent<Particles::VortexParticleAffector>(ObjectRef<Emitter>()), nullptr);
    // The bound is one and not an exact count, since a message given once per process may already
    // have been used up by an earlier test.
    EXPECT_LE(log.count("Cannot attach a component to a NULL entity"), 1u);
}

// Through the runtime's frames, the entity nodes run before the affector and the mesh emitter that
// read them: the fluid gets the box of the bounding-box node in the same frame and loses it when
// that node leaves its range; the mesh emitter gets the instance of the geometry node.
TEST_F(ParticleAffectorNodesGpu, TheRuntimesFramesHandTheBoxAndInstancesOver)
{
    constexpr int NOT_PLAYING = 2;
    // The test chooses each frame itself, so playback is not running.
    m_api->m_playbackState = NOT_PLAYING;
    // The readers are added first and have the lowest ids, while the nodes they read follow as 3
    // to 5. Running in order of id or insertion would give them nothing in the first frame, so the
    // test depends on the runtime's own order.
    auto& fluid = add<SPHParticleAffector>(1);
    auto& emitter = add<MeshParticleEmitter>(2);
    auto& system = add<ParticleSystemNode>(3);
    auto& box = add<BoundingBoxNode>(4);
    auto& geometry = add<EmptyGeometryNode>(5);
    system.m_maxParticleCount = TestSupport::PARTICLE_GROUP_CAPACITY;
    fluid.m_nodeRef->addLink(3);
    emitter.m_nodeRef->addLink(3);
    fluid.m_boundingBox.addLink(4);
    emitter.m_meshes.addLink(5);
    box.m_translate = glm::vec3(0.0f, 1.0f, 0.0f);
    box.m_scale = glm::vec3(2.0f);
    // These nodes stay in range for all three frames.
    for (const uint id : {1u, 2u, 3u, 5u})
        m_api->findNode(id)->m_ranges[0] = {0, 0, 500};
    // The box alone ends at 100, so frame 200 lies outside its range while the fluid goes on
    // running.
    m_api->findNode(4)->m_ranges[0] = {0, 0, 100};

    // With translation (0, 1, 0) and scale 2, the box reaches from 1 - 2 = -1 to 1 + 2 = 3 in
    // height and from -2 to 2 on the other axes. The third row goes back into the range, to show
    // that the box returns after having been lost.
    const struct
    {
        double frame;
        glm::vec3 min;
        glm::vec3 max;
    } frames[] = {
        {10.0, glm::vec3(-2.0f, -1.0f, -2.0f), glm::vec3(2.0f, 3.0f, 2.0f)},
        {200.0, glm::vec3(0.0f), glm::vec3(0.0f)},
        {12.0, glm::vec3(-2.0f, -1.0f, -2.0f), glm::vec3(2.0f, 3.0f, 2.0f)},
    };
    for (const auto& f : frames)
    {
        m_api->m_frame = f.frame;
        // A single call per row: box and instances must arrive within that frame, not one frame
        // later.
        ASSERT_EQ(m_api->update(), ERROR_CODE_NONE) << f.frame;
        // Looked up anew for each frame, so the test does not assume that the components survive a
        // jump in time.
        const auto* sph = As<Particles::SPHParticleAffector>(fluid, system);
        ASSERT_NE(sph, nullptr) << f.frame;
        EXPECT_EQ(sph->m_minBounds, f.min) << f.frame;
        EXPECT_EQ(sph->m_maxBounds, f.max) << f.frame;
        const auto* mesh = As<Particles::MeshParticleEmitter>(emitter, system);
        ASSERT_NE(mesh, nullptr) << f.frame;
        // The geometry node makes its instance during the frame; unlike in the tests above, none
        // is put in by hand.
        ASSERT_EQ(geometry.m_instanceObjects.size(), 1u) << f.frame;
        ASSERT_EQ(mesh->m_instances.size(), 1u) << f.frame;
        EXPECT_EQ(mesh->m_instances[0].m_id, geometry.m_instanceObjects[0].m_id) << f.frame;
        // The id alone could belong to a destroyed instance, so validity is checked as well.
        EXPECT_TRUE(mesh->m_instances[0].isValid()) << f.frame;
    }
}
