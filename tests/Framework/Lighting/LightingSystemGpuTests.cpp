/*
 * Drives the lighting system through update, pre-draw, deferred and post-process passes with
 * recording components, then compares the calls, counts and buffers left behind with fixed
 * expectations. The fixture owns a scene, a system and a build-counting acceleration structure.
 * Components append "name.step" strings to one shared list, and Calls filters that list by step,
 * so the list has to be cleared wherever two frames must be told apart. Later tests feed instances
 * through a temporary render-pass registry entry to check the gather and the build that uses it.
 */
#include "../ContainerTestSupport.h"
#include "../GpuTestContext.h"
#include "LightingTestSupport.h"

#include "Lighting/LightingSystem.h"
#include "RenderInstance.h"
#include "Rendering/RenderPass.h"
#include "Scene.h"
#include "ThreadPool.h"

#include <algorithm>
#include <functional>
#include <optional>

using namespace Lighting;
using TestSupport::DebugGroupRecorder;
using TestSupport::LightingCalls;
using TestSupport::LogCapture;
using TestSupport::TestLightComponent;
using TestSupport::TestStandaloneComponent;

namespace
{
    // The order test relies on these records: two components may swap places because of their
    // record even when their priorities say otherwise.
    constexpr TypeRecord FOG_RECORD{"Lighting::FogScattering", HashString("Lighting::FogScattering"), 0};
    constexpr TypeRecord SSR_RECORD{"Lighting::SSR", HashString("Lighting::SSR"), 0};
    constexpr TypeRecord SSAO_RECORD{"Lighting::SSAO", HashString("Lighting::SSAO"), 0};

    // The base class is given the address of this record, so it needs static storage, which a
    // constexpr at namespace scope has.
    constexpr TypeRecord COUNTING_RECORD{"CountingStructure", HashString("CountingStructure"), 0};

    // Answers no query; counts its builds.
    class CountingStructure : public Raytracing::AccelerationStructure
    {
    public:
        CountingStructure() : AccelerationStructure(&COUNTING_RECORD) {}
        ErrorCode build(Raytracing::TriangleStream&) override
        {
            ++m_builds;
            return ERROR_CODE_NONE;
        }
        // An error is returned instead of success with the hit buffer unwritten, so a pass that
        // traced rays here could not mistake stale contents for a result.
        ErrorCode intersectAny(Rendering::BufferBase&, Rendering::BufferBase&, Rendering::BufferBase*) override
        {
            return ERROR_CODE_INVALID_OPERATION;
        }
        ErrorCode intersectClosest(Rendering::BufferBase&, Rendering::BufferBase&, Rendering::BufferBase*) override
        {
            return ERROR_CODE_INVALID_OPERATION;
        }

        // The count lives as long as the fixture, not as long as the system: TearDown and SetUp
        // leave it alone, and whoever starts a new scenario sets it to zero.
        uint m_builds = 0;
    };

    // The scene and the system sit in optionals so that TearDown and SetUp can be called in
    // mid-test to start afresh. The structure is a plain member because the system is given its
    // address, which has to stay valid until the system is reset.
    class LightingSystemTest : public GpuTest
    {
    public:
        void SetUp() override
        {
            GpuTest::SetUp();
            LightingCalls().clear();
            m_scene.emplace();
            m_system.emplace();
            // Put in place before the first frame, so that builds asked for by components reach
            // the counter.
            m_system->m_accelerationStructure = &m_structure;
        }

        void TearDown() override
        {
            // The system goes first, while the scene its components refer to still exists. The
            // list is cleared last because each recording component released by the reset appends
            // a "released" entry that the next test would otherwise find.
            m_system.reset();
            m_scene.reset();
            LightingCalls().clear();
        }

        ObjectRef<Light> addLight()
        {
            const ObjectRef<Light> light = m_scene->createObject<Light>();
            EXPECT_TRUE(light.isValid());
            return light;
        }

        // Returns null, with the failure already recorded, when the system refuses the component.
        // Name and priority are set after the component has joined its list, so an ordering made
        // at the moment of insertion could not have seen this component's priority.
        TestLightComponent* addLightComponent(const ObjectRef<Light>& light, const char* name, float priority)
        {
            TestLightComponent* component = m_system->addComponent<TestLightComponent>(light);
            EXPECT_NE(component, nullptr) << name;
            if (!component)
                return nullptr;
            component->m_name = name;
            component->m_priority = priority;
            return component;
        }

        TestStandaloneComponent* addStandalone(const TypeRecord& record, const char* name, float priority)
        {
            // The component comes from the free list of its own type, and the deleter handed over
            // belongs to that same list, so the memory returns where it came from. The deleter
            // takes the base type, which is how the system knows the component.
            auto* component = FreeList<TestStandaloneComponent>::Allocate(&record, &*m_system);
            EXPECT_NE(component, nullptr) << name;
            EXPECT_EQ(m_system->addStandaloneComponent(
                          component, &FreeList<TestStandaloneComponent>::Delete<System::ComponentBase>),
                      ERROR_CODE_NONE);
            component->m_name = name;
            component->m_priority = priority;
            return component;
        }

        // One frame's passes, in the deferred frame's order; the first failure ends it.
        ErrorCode frame()
        {
            CHECK(m_system->update(*m_scene, 0.0f));
            CHECK(m_system->preDraw(*m_scene));
            CHECK(m_system->drawDeferred(*m_scene));
            CHECK(m_system->postProcess(*m_scene));
            return ERROR_CODE_NONE;
        }

        // The calls of one step, in order.
        static std::vector<std::string> Calls(const std::string& step)
        {
            std::vector<std::string> calls;
            // Matches the step as a suffix and cuts it off with its dot: "one.update" has 10
            // characters and "update" 6, so the comparison starts at 4 and the first 10 - 6 - 1 =
            // 3 characters, "one", are kept. The size test keeps these subtractions from wrapping
            // around. None of the recorded step names ends with another, so the suffix is enough
            // to tell them apart.
            for (const std::string& call : LightingCalls())
                if (call.size() > step.size() && call.compare(call.size() - step.size(), step.size(), step) == 0)
                    calls.push_back(call.substr(0, call.size() - step.size() - 1));
            return calls;
        }

        std::optional<Scene> m_scene;
        std::optional<LightingSystem> m_system;
        CountingStructure m_structure;
    };

    using Names = std::vector<std::string>;
}

// The edge cases of the system's frame, one scenario each.
TEST_F(LightingSystemTest, FrameScenarios)
{
    // Each scenario gets the fixture itself and may change it freely, since the loop at the end of
    // the test rebuilds scene and system before each run.
    const struct
    {
        const char* name;
        std::function<void(LightingSystemTest&)> run;
    } cases[] = {
        {"without components nothing is opened, built or created",
         [](LightingSystemTest& t) {
             const DebugGroupRecorder groups;
             EXPECT_EQ(t.frame(), ERROR_CODE_NONE);
             // The streamed part is evaluated only when the check fails, that is when the list has
             // an entry, so front() is not called on an empty list.
             EXPECT_TRUE(groups.m_groups.empty()) << groups.m_groups.front();
             EXPECT_EQ(t.m_structure.m_builds, 0u);
             // Zero is the OpenGL name of no buffer, so this shows that no buffer object was made.
             EXPECT_EQ(t.m_system->m_photonBuffer.getBuffer(), 0u);
             EXPECT_EQ(t.m_system->m_photonCountBuffer.getBuffer(), 0u);
         }},
        {"a component opens the pre-draw and deferred groups",
         [](LightingSystemTest& t) {
             t.addStandalone(SSAO_RECORD, "ssao", 0.0f);
             const DebugGroupRecorder groups;
             EXPECT_EQ(t.frame(), ERROR_CODE_NONE);
             EXPECT_EQ(groups.count("PreDraw"), 1u);
             EXPECT_EQ(groups.count("DrawDeferred"), 1u);
             EXPECT_EQ(groups.m_groups.size(), 2u) << "post-processing opens none";
         }},
        {"priorities 5 and 1 run 1 then 5, in every step",
         [](LightingSystemTest& t) {
             // The higher priority is added first in both pairs, so keeping insertion order would
             // fail. The expected list also shows that the two kinds are sorted apart: "light
             // five" runs before the standalone "one" in spite of its higher priority.
             t.addStandalone(SSAO_RECORD, "five", 5.0f);
             t.addStandalone(SSAO_RECORD, "one", 1.0f);
             const ObjectRef<Light> light = t.addLight();
             t.addLightComponent(light, "light five", 5.0f);
             t.addLightComponent(light, "light one", 1.0f);
             EXPECT_EQ(t.frame(), ERROR_CODE_NONE);
             for (const char* step : {"update", "preDraw", "drawDeferred", "postProcess"})
                 EXPECT_EQ(Calls(step), (Names{"light one", "light five", "one", "five"})) << step;
         }},
        {"reflections at -10 run after fog at 100",
         [](LightingSystemTest& t) {
             // Neither insertion order (ssr, fog, ssao) nor priority alone (ssr, ssao, fog) gives
             // the expected list, so the component's type record has to take part in the ordering.
             t.addStandalone(SSR_RECORD, "ssr", -10.0f);
             t.addStandalone(FOG_RECORD, "fog", 100.0f);
             t.addStandalone(SSAO_RECORD, "ssao", 0.0f);
             EXPECT_EQ(t.frame(), ERROR_CODE_NONE);
             for (const char* step : {"update", "preDraw", "drawDeferred", "postProcess"})
                 EXPECT_EQ(Calls(step), (Names{"ssao", "fog", "ssr"})) << step;
         }},
        {"a disabled light keeps its component, which does not run until it is enabled",
         [](LightingSystemTest& t) {
             const ObjectRef<Light> light = t.addLight();
             t.addLightComponent(light, "caster", 0.0f);
             // The handle still resolves with this flag set, which is what separates a disabled
             // light from a deleted one: the component is skipped but stays in its list.
             light.resolve()->m_flags |= Light::LIGHT_FLAG_UNLINKED;
             EXPECT_EQ(t.frame(), ERROR_CODE_NONE);
             EXPECT_TRUE(LightingCalls().empty()) << LightingCalls().front();
             EXPECT_EQ(t.m_system->m_lightComponents.m_count, 1u);
             light.resolve()->m_flags &= ~uint(Light::LIGHT_FLAG_UNLINKED);
             EXPECT_EQ(t.frame(), ERROR_CODE_NONE);
             // One entry is enough here without clearing the list in between, because the first
             // frame recorded nothing.
             EXPECT_EQ(Calls("update"), Names{"caster"});
             EXPECT_EQ(Calls("preDraw"), Names{"caster"});
         }},
        {"a deleted light's components are released and its list goes",
         [](LightingSystemTest& t) {
             const ObjectRef<Light> light = t.addLight();
             const ObjectRef<Light> other = t.addLight();
             t.addLightComponent(light, "gone", 0.0f);
             t.addLightComponent(other, "kept", 0.0f);
             t.m_scene->destroyObject(light);
             // Update alone is run, which pins the release to that pass and not to a later one.
             EXPECT_EQ(t.m_system->update(*t.m_scene, 0.0f), ERROR_CODE_NONE);
             EXPECT_EQ(Calls("released"), Names{"gone"});
             EXPECT_EQ(Calls("update"), Names{"kept"});
             EXPECT_EQ(t.m_system->m_lightComponents.m_count, 1u);
             // Taking one light's list out must leave the other reachable under its own light's
             // id.
             EXPECT_NE(t.m_system->m_lightComponents.find(other.resolve()->m_id), nullptr);
         }},
        {"a component given up by clearing its light is released",
         [](LightingSystemTest& t) {
             TestLightComponent* component = t.addLightComponent(t.addLight(), "given up", 0.0f);
             // The light stays in the scene; only the component's own reference is emptied. As it
             // was the light's sole component, the light's list has to go with it.
             component->m_lightRef = ObjectRef<Light>();
             EXPECT_EQ(t.m_system->update(*t.m_scene, 0.0f), ERROR_CODE_NONE);
             EXPECT_EQ(Calls("released"), Names{"given up"});
             EXPECT_EQ(t.m_system->m_lightComponents.m_count, 0u);
         }},
        {"a destroyed standalone component is released at the next update",
         [](LightingSystemTest& t) {
             // The flag is raised on a component that is already in the list, so it is the update
             // that has to notice it, take it out and leave "second" to run.
             t.addStandalone(SSAO_RECORD, "first", 0.0f)->m_isDestroyed = true;
             t.addStandalone(SSAO_RECORD, "second", 1.0f);
             EXPECT_EQ(t.frame(), ERROR_CODE_NONE);
             EXPECT_EQ(Calls("released"), Names{"first"});
             EXPECT_EQ(Calls("update"), Names{"second"});
             EXPECT_EQ(t.m_system->m_components.m_count, 1u);
         }},
        {"the photon buffer grows to the request and never shrinks",
         [](LightingSystemTest& t) {
             TestLightComponent* photons = t.addLightComponent(t.addLight(), "photons", 0.0f);
             // Traced through the three frames: 100 makes a buffer of 100, 50 fits into it and
             // leaves it as it is, and 200 makes it grow.
             for (const auto& [requested, capacity] :
                  std::initializer_list<std::pair<uint, uint>>{{100, 100}, {50, 100}, {200, 200}})
             {
                 photons->m_photonCount = requested;
                 EXPECT_EQ(t.frame(), ERROR_CODE_NONE) << requested;
                 // Components add their photons to this total in update, so the system has to
                 // start each frame from zero: the second frame must give 50, not 150.
                 EXPECT_EQ(t.m_system->m_maxPhotonCount, requested);
                 EXPECT_EQ(t.m_system->m_photonBuffer.getElementCount(), capacity) << requested;
                 EXPECT_EQ(t.m_system->m_photonCountBuffer.getElementCount(), 1u) << requested;
             }
         }},
        {"after a failing deferred pass the next frame runs every component",
         [](LightingSystemTest& t) {
             TestStandaloneComponent* failing = t.addStandalone(SSAO_RECORD, "failing", 0.0f);
             t.addStandalone(SSAO_RECORD, "later", 1.0f);
             // The step is recorded before it fails, so the list shows "failing" but not "later",
             // whose deferred pass is not reached.
             failing->m_failingStep = "drawDeferred";
             EXPECT_EQ(t.frame(), ERROR_CODE_INVALID_OPERATION);
             EXPECT_EQ(Calls("drawDeferred"), Names{"failing"}) << "the failure ends the pass";
             failing->m_failingStep.clear();
             // Without this the second frame's calls would stand behind those of the broken-off
             // frame and the comparison below could not hold.
             LightingCalls().clear();
             EXPECT_EQ(t.frame(), ERROR_CODE_NONE);
             for (const char* step : {"update", "preDraw", "drawDeferred", "postProcess"})
                 EXPECT_EQ(Calls(step), (Names{"failing", "later"})) << step;
         }},
        {"the structure is built only in frames that ask for it",
         [](LightingSystemTest& t) {
             TestLightComponent* tracer = t.addLightComponent(t.addLight(), "tracer", 0.0f);
             // The component raises this flag on the system during its update, so the decision to
             // build has to come after the updates of the same frame.
             tracer->m_requestFlags = LightingSystem::REQUEST_FLAG_ACCELERATION_STRUCTURE;
             EXPECT_EQ(t.frame(), ERROR_CODE_NONE);
             EXPECT_EQ(t.m_structure.m_builds, 1u);
             tracer->m_requestFlags = 0;
             EXPECT_EQ(t.frame(), ERROR_CODE_NONE);
             // Still one: the request of the frame before must not be carried over.
             EXPECT_EQ(t.m_structure.m_builds, 1u);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Drops what the framework's own SetUp or the previous scenario left, then starts again
        // with an empty scene, system and call list. The build count is reset by hand because the
        // structure is not recreated. The framework's final TearDown closes the last scenario.
        TearDown();
        SetUp();
        m_structure.m_builds = 0;
        c.run(*this);
    }
}

// A component cannot be attached to a light that does not resolve; the refusal is logged once.
TEST_F(LightingSystemTest, ALightThatDoesNotResolveGetsNoComponent)
{
    const LogCapture log;
    const ObjectRef<Light> light = addLight();
    ObjectRef<Light> stale = light;
    m_scene->destroyObject(light);
    stale.m_id = light.m_id;
    // Two kinds of handle are tried, one to a light that has been destroyed and one that is empty.
    // Neither attempt may leave an empty component list behind, which the last check looks for.
    EXPECT_EQ(m_system->addComponent<TestLightComponent>(stale), nullptr);
    EXPECT_EQ(m_system->addComponent<TestLightComponent>(ObjectRef<Light>()), nullptr);
    EXPECT_EQ(log.count("Cannot attach a component to a NULL entity"), 1u);
    EXPECT_EQ(m_system->m_lightComponents.m_count, 0u);
}

// The standalone list grows by n + (n + 2) / 2 entries: 1, 2, 4, 7, 11.
TEST_F(LightingSystemTest, TheStandaloneListGrowsByHalfAgain)
{
    std::vector<uint> capacities;
    // A capacity is noted only when it changes. Starting from 0, the steps are 0 + 1, 1 + 1, 2 +
    // 2, 4 + 3 and 7 + 4, so the eighth component is the one that brings 11.
    for (uint i = 0; i < 8; ++i)
    {
        addStandalone(SSAO_RECORD, "any", float(i));
        if (capacities.empty() || capacities.back() != m_system->m_components.m_capacity)
            capacities.push_back(m_system->m_components.m_capacity);
    }
    EXPECT_EQ(capacities, (std::vector<uint>{1, 2, 4, 7, 11}));
    // The fourth entry was written at capacity 4 and has since lived through the growth to 7 and
    // to 11, so this checks that entries keep their contents when the list moves.
    EXPECT_EQ(m_system->m_components.m_entries[3].m_component->m_priority, 3.0f);
}

// Clearing releases every component and the GPU buffers; the system works again afterwards.
TEST_F(LightingSystemTest, ClearReleasesEverything)
{
    TestLightComponent* photons = addLightComponent(addLight(), "photons", 0.0f);
    photons->m_photonCount = 10;
    addStandalone(SSAO_RECORD, "ssao", 0.0f);
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    m_system->clear();
    // Components on lights are released before the standalone ones.
    EXPECT_EQ(Calls("released"), (Names{"photons", "ssao"}));
    EXPECT_EQ(m_system->m_lightComponents.m_count, 0u);
    EXPECT_EQ(m_system->m_components.m_count, 0u);
    EXPECT_EQ(m_system->m_photonBuffer.getBuffer(), 0u);
    EXPECT_EQ(m_system->m_photonCountBuffer.getBuffer(), 0u);
    EXPECT_EQ(m_system->m_maxPhotonCount, 0u);
    addLightComponent(addLight(), "again", 0.0f);
    EXPECT_EQ(frame(), ERROR_CODE_NONE);
    // The call list is not cleared in this test, so the updates of the first frame stand in front
    // of the one made after clearing.
    EXPECT_EQ(Calls("update"), (Names{"photons", "ssao", "again"}));
}

namespace
{
    // A render pass of the test's own, in the registry for one test.
    class TestPass : public Rendering::RenderPass
    {
    public:
        // Enters the pass at the end of the static registry and takes the slot number as its
        // index, which is the value a mesh stores to name its pass.
        explicit TestPass(uint flags) : RenderPass(TypeRecordOf<Rendering::RenderPass>(), flags)
        {
            m_count = s_renderPassCount.load();
            s_renderPasses[m_count] = this;
            m_index = m_count;
            s_renderPassCount = m_count + 1;
        }
        // Cuts the registry back to the slot this pass took. That is right only when passes go in
        // the reverse order of their creation, as local variables of one scope do.
        ~TestPass() override
        {
            s_renderPasses[m_count] = nullptr;
            s_renderPassCount = m_count;
        }
        ErrorCode draw(const Rendering::RenderInstance*, uint) override { return ERROR_CODE_NONE; }

        uint m_count;
    };

    // Workers may deliver instances in any order, so the ids are sorted before comparing. An
    // instance gathered twice or left out still shows as a difference.
    std::vector<uint> InstanceIds(const Rendering::RenderInstance* instances, uint count)
    {
        std::vector<uint> ids;
        for (uint i = 0; i < count; ++i)
            ids.push_back(instances[i].m_instanceId);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
}

// The gather keeps the instances with the ray-traced flag whose pass traces rays; on eight
// workers it finds exactly what one thread finds.
TEST_F(LightingSystemTest, TheParallelGatherEqualsTheSerialOne)
{
    const TestPass traced(Rendering::RENDER_PASS_FLAG_OPAQUE | Rendering::RENDER_PASS_FLAG_RAYTRACED);
    const TestPass opaque(Rendering::RENDER_PASS_FLAG_OPAQUE);
    ObjectRef<Mesh> meshes[2];
    for (uint i = 0; i < 2; ++i)
    {
        meshes[i] = m_scene->createObject<Mesh>();
        Mesh& mesh = *meshes[i].resolve();
        mesh.m_indexCount = 36;
        // Mesh 0 gets the pass with the ray-traced flag and mesh 1 the pass without it, so an
        // instance can be turned away because of its mesh alone.
        mesh.m_renderPass = i == 0 ? traced.m_index : opaque.m_index;
    }
    constexpr uint INSTANCE_COUNT = 10000;
    uint expected = 0;
    for (uint i = 0; i < INSTANCE_COUNT; ++i)
    {
        Instance instance;
        // Three independent reasons to be left out are mixed: a multiple of 5 uses the mesh that
        // is not traced, a multiple of 3 lacks the ray-traced flag and a multiple of 7 is
        // unlinked. Instance 1 is kept, 7 is dropped for its link and 15 for two reasons at once.
        // Of the 10000 instances 4571 remain.
        instance.m_mesh = meshes[i % 5 == 0 ? 1 : 0];
        instance.m_flags = i % 3 == 0 ? Instance::INSTANCE_FLAG_SHADOW_CASTER : Instance::INSTANCE_FLAG_RAYTRACED;
        if (i % 7 == 0)
            instance.m_flags |= Instance::INSTANCE_FLAG_UNLINKED;
        ASSERT_TRUE(m_scene->createObject<Instance>(&instance).isValid()) << i;
        expected += i % 5 != 0 && i % 3 != 0 && i % 7 != 0;
    }

    // The gather receives a bare pointer and no capacity, so the array is made large enough for
    // every instance of the scene.
    std::vector<Rendering::RenderInstance> serial(INSTANCE_COUNT);
    const uint serialCount = LightingSystem::GatherRaytracedInstances(*m_scene, serial.data());
    // Created after the first gather and destroyed right after the second, so the two runs differ
    // in the pool alone.
    ASSERT_EQ(ThreadPool::Create(8), ERROR_CODE_NONE);
    std::vector<Rendering::RenderInstance> parallel(INSTANCE_COUNT);
    const uint parallelCount = LightingSystem::GatherRaytracedInstances(*m_scene, parallel.data());
    EXPECT_EQ(ThreadPool::Destroy(), ERROR_CODE_NONE);

    // Both counts are held against the number worked out while filling the scene; comparing the
    // runs only with each other would let a shared mistake pass.
    EXPECT_EQ(serialCount, expected);
    EXPECT_EQ(parallelCount, expected);
    EXPECT_EQ(InstanceIds(parallel.data(), parallelCount), InstanceIds(serial.data(), serialCount));
}

// An instance list that cannot be had ends the build with code 7 instead of being written.
TEST_F(LightingSystemTest, ABuildWithoutAnInstanceListFails)
{
    Instance instance;
    instance.m_mesh = m_scene->createObject<Mesh>();
    ASSERT_TRUE(m_scene->createObject<Instance>(&instance).isValid());
    // The stream is made, and the program that clears it built, while the heap still serves.
    ASSERT_EQ(m_system->m_triangleStream.create(), ERROR_CODE_NONE);
    // A list kept from earlier use could serve the build, and then there would be no allocation
    // left to fail.
    Rendering::RenderPass::FreeListBuffers();
    const LogCapture log;
    {
        // The inner block limits the failing allocator to this one call; the build after it runs
        // with the ordinary heap again.
        const TestSupport::ScopedAllocator allocator(0);
        EXPECT_EQ(m_system->buildAccelerationStructure(*m_scene), ERROR_CODE_OUT_OF_MEMORY);
    }
    EXPECT_EQ(m_structure.m_builds, 0u);
    EXPECT_EQ(log.count("Unable to allocate the instance list of 1 instances"), 1u);
    // The same call on the same system now succeeds, so the failed attempt left nothing behind
    // that stops a later build.
    EXPECT_EQ(m_system->buildAccelerationStructure(*m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(m_structure.m_builds, 1u);
}
