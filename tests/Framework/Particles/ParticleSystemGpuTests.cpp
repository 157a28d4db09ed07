#include "Particles/ParticleAffectors.h"
#include "Particles/ParticleBuffers.h"
#include "Particles/ParticleEmitters.h"
#include "Particles/ParticleRenderers.h"
#include "Particles/ParticleShaders.h"
#include "Particles/Particles.h"

#include "../ContainerTestSupport.h"
#include "../Lighting/LightingTestSupport.h"
#include "../Rendering/CommandTestSupport.h"
#include "../Rendering/DispatchLogTestSupport.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/VertexDataStore.h"
#include "ParticleTestSupport.h"

#include <glm/geometric.hpp>
#include <glm/packing.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace Particles;
using TestSupport::DebugGroupRecorder;
using TestSupport::DispatchLog;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;

namespace
{
    // Length of the per-emitter flag buffers, so a whole buffer can be compared with one expected
    // vector, untaken emitters included.
    constexpr uint EMITTER_COUNT = EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT;

    // What the test components did, in order: "<name>.<step>" per call.
    std::vector<std::string>& Calls()
    {
        // The list outlives each test and still holds what the last teardown logged, which is why
        // SetUp clears it. Tests that run several cases or frames also clear it in between.
        static std::vector<std::string> s_calls;
        return s_calls;
    }

    // The part every test component shares: a name for the call log, a step that fails on
    // request, the last frame time it got and an action run inside one step.
    struct Recording
    {
        // Stays "?" until add() sets it after construction, so nothing logged from a constructor
        // could carry the real name.
        std::string m_name = "?";
        std::string m_failingStep;
        float m_time = 0.0f;
        std::function<void()> m_action;

        // Logs first, then runs the action, then decides the result. A failing step therefore
        // still shows up as the last entry of the log, and its action has run. The action is not
        // tied to one step: it runs in each step the component gets, so a test that wants one run
        // must trigger one step.
        ErrorCode step(const char* name)
        {
            Calls().push_back(m_name + "." + name);
            if (m_action)
                m_action();
            // The left side is a std::string, so this compares text and not pointers.
            return m_failingStep == name ? REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "%s fails", name)
                                         : ERROR_CODE_NONE;
        }
    };

    class TestEmitter : public ParticleEmitterBase, public Recording
    {
    public:
        TestEmitter(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
            : ParticleEmitterBase(&TypeRecordOf<ParticleEmitterBase>(), emitterRef, system)
        {
        }
        // Makes the moment of destruction visible in the log. The body runs before the Recording
        // base is destroyed, so m_name can still be read here.
        ~TestEmitter() override { Calls().push_back(m_name + ".released"); }

        ErrorCode reset() override { return step("reset"); }
        ErrorCode emit(Scene&, float elapsedTime) override
        {
            // Stored before the step, so the time can be read even if the step's action looks at
            // it or the step fails.
            m_time = elapsedTime;
            return step("emit");
        }
    };

    class TestAffector : public ParticleAffectorBase, public Recording
    {
    public:
        TestAffector(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
            : ParticleAffectorBase(&TypeRecordOf<ParticleAffectorBase>(), emitterRef, system)
        {
        }
        ~TestAffector() override { Calls().push_back(m_name + ".released"); }

        ErrorCode reset() override { return step("reset"); }
        ErrorCode affect(Scene&, float elapsedTime) override
        {
            m_time = elapsedTime;
            return step("affect");
        }
        ErrorCode postProcess(Scene&) override { return step("postProcess"); }
    };

    class TestShader : public ParticleShaderBase, public Recording
    {
    public:
        TestShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
            : ParticleShaderBase(&TypeRecordOf<ParticleShaderBase>(), emitterRef, system, SHADING_FLAG_COLOR)
        {
        }
        ~TestShader() override { Calls().push_back(m_name + ".released"); }

        ErrorCode reset() override { return step("reset"); }
        ErrorCode update(Scene&, float elapsedTime) override
        {
            m_time = elapsedTime;
            return step("update");
        }
        ErrorCode shade(Scene&) override { return step("shade"); }
        ErrorCode postProcess(Scene&) override { return step("postProcess"); }
    };

    class TestRenderer : public ParticleRendererBase, public Recording
    {
    public:
        TestRenderer(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
            : ParticleRendererBase(&TypeRecordOf<ParticleRendererBase>(), emitterRef, system)
        {
        }
        ~TestRenderer() override { Calls().push_back(m_name + ".released"); }

        ErrorCode reset() override { return step("reset"); }
        ErrorCode update(Scene&, float elapsedTime) override
        {
            m_time = elapsedTime;
            return step("update");
        }
        ErrorCode render(Scene&) override { return step("render"); }
    };

    // One hand-written particle.
    struct Particle
    {
        // The tests fill this struct with positional braces, so the field order must not change
        // without changing them.
        glm::vec4 position;
        glm::vec4 initialVelocity;
        glm::vec4 velocity;
        // Control values of a cubic curve over age divided by life; the curve scales the initial
        // velocity.
        glm::vec4 coefficients;
        float age;
        float life;
        // Index of the emitter in its group, which is also the bit that stands for it in emitter
        // masks.
        uint emitter;
    };

    // Cubic Bernstein polynomial, the CPU's version of the velocity-age curve. It gives c.x at t =
    // 0 and c.w at t = 1, and four equal coefficients give that same value for any t because the
    // weights add up to 1. With (1, 1, -1, -1) and t = 0.5 it is 0.125 + 0.375 - 0.375 - 0.125 =
    // 0.
    float Bernstein(const glm::vec4& c, float t)
    {
        const float s = 1.0f - t;
        return s * s * s * c.x + 3.0f * s * s * t * c.y + 3.0f * s * t * t * c.z + t * t * t * c.w;
    }

    // The coefficients as the emission stores them: two pairs of halves.
    glm::uvec2 PackCoefficients(const glm::vec4& c)
    {
        // packHalf2x16 puts its first component into the low 16 bits, so x and z sit in the low
        // halves of the two words.
        return {glm::packHalf2x16(glm::vec2(c.x, c.y)), glm::packHalf2x16(glm::vec2(c.z, c.w))};
    }

    // Lighting uses the same layout as the coefficients. The inputs chosen in the tests, such as
    // 0.5 and 1.5, are exact as halves, so packing adds no error of its own.
    glm::uvec2 PackLighting(const glm::vec4& c)
    {
        return PackCoefficients(c);
    }

    // Inverse of PackLighting, up to the precision of a half.
    glm::vec4 UnpackLighting(const glm::uvec2& packed)
    {
        return glm::vec4(glm::unpackHalf2x16(packed.x), glm::unpackHalf2x16(packed.y));
    }

    // GL counts the default group as well, so the depth is 1 with no group open. Compare it with
    // an earlier reading, not with zero.
    int DebugGroupDepth()
    {
        GLint depth = 0;
        glGetIntegerv(GL_DEBUG_GROUP_STACK_DEPTH, &depth);
        return depth;
    }

    // Owns the scene and the system of one test and offers helpers to build groups, add named
    // components, write particles and step frames.
    class ParticleSystemTest : public TestSupport::CommandGpuTest
    {
    protected:
        void SetUp() override
        {
            CommandGpuTest::SetUp();
            // A fatal assertion in the base SetUp merely returns from that function, so it has to
            // be asked for here before anything is built on top.
            if (HasFatalFailure())
                return;
            // The store comes before the default meshes, and TearDown takes the two down in the
            // opposite order.
            ASSERT_EQ(Rendering::VertexDataStore::Create(0x4000, 0x10000, 64), ERROR_CODE_NONE);
            ASSERT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NONE);
            m_scene = std::make_unique<Scene>();
            m_system = std::make_unique<ParticleSystem>();
            Calls().clear();
            // The camera is static and one test moves it, so each test starts again from the
            // origin looking down the negative z axis.
            Rendering::RenderInterface::s_camera.m_eye = glm::vec3(0.0f);
            Rendering::RenderInterface::s_camera.m_center = glm::vec3(0.0f, 0.0f, -1.0f);
        }

        void TearDown() override
        {
            // The system goes first because its components refer to objects of the scene. Both
            // resets do nothing if SetUp stopped early, since the pointers are then null.
            m_system.reset();
            m_scene.reset();
            // EXPECT and not ASSERT, so that a failure here does not skip the rest of the
            // teardown.
            EXPECT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE);
            EXPECT_EQ(Rendering::VertexDataStore::Destroy(), ERROR_CODE_NONE);
            CommandGpuTest::TearDown();
        }

        // A group whose buffers hold `capacity` particles, none alive.
        ObjectRef<Emitter> makeGroup(uint capacity)
        {
            const ObjectRef<Emitter> group = m_scene->createObject<Emitter>();
            // The function returns a value, and ASSERT macros work just in functions returning
            // void. A failure is recorded here and the test goes on.
            EXPECT_TRUE(group.isValid());
            EXPECT_EQ(buffersOf(group).create(capacity), ERROR_CODE_NONE);
            return group;
        }

        // Resolves the reference without a check, so the group must still exist. The returned
        // reference must not be kept beyond destroyObject.
        static ParticleBuffers& buffersOf(const ObjectRef<Emitter>& group)
        {
            return *group.resolve()->getParticleBuffers();
        }

        // Adds a component and gives it its name and mask. Emitters take their index while being
        // added, in the order of the calls: the first in a fresh group gets 0, the next 1. The
        // default mask covers all emitters. It returns null after a recorded failure, so callers
        // that use the pointer assert it first.
        template <typename T>
        T* add(const ObjectRef<Emitter>& group, const char* name, uint emitterMask = 0xffffffffu)
        {
            T* component = m_system->addComponent<T>(group);
            EXPECT_NE(component, nullptr) << name;
            if (component)
            {
                component->m_name = name;
                component->m_emitterMask = emitterMask;
            }
            return component;
        }

        // What the application does between two turns; the finish stands in for the pool fences.
        void nextFrame()
        {
            // The slot is looked up again after the count has moved: the frame that ends is fenced
            // under its own slot, the next one begins under the new.
            Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
            glFinish();
            ++m_application->m_frameCount;
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
        }

        // One full turn in the order the system is driven: update, preDraw, postProcess. Tests
        // that must change or inspect buffers between the phases call them one by one.
        ErrorCode frame(float elapsedTime)
        {
            CHECK(m_system->update(*m_scene, elapsedTime));
            CHECK(m_system->preDraw(*m_scene));
            CHECK(m_system->postProcess(*m_scene));
            return ERROR_CODE_NONE;
        }


        // Puts the particles into the first slots, alive in the given order; the other slots are
        // dead. The emitters that the particles name must be taken.
        static void WriteGroup(ParticleBuffers& buffers, const std::vector<Particle>& particles,
                               const std::vector<uint>& alive)
        {
            // Needs at most as many particles as the group has slots, since the loop below indexes
            // the vectors without a check. Each vector covers the full capacity, which clears
            // whatever an earlier frame left in the other slots.
            const uint capacity = buffers.getMaxParticleCount();
            std::vector<glm::vec4> positions(capacity, glm::vec4(0.0f));
            std::vector<glm::vec4> initialVelocities(capacity, glm::vec4(0.0f));
            std::vector<glm::vec4> velocities(capacity, glm::vec4(0.0f));
            std::vector<glm::uvec2> coefficients(capacity, glm::uvec2(0u));
            std::vector<float> ages(capacity, 0.0f);
            std::vector<float> lives(capacity, 0.0f);
            std::vector<uint> emitters(capacity, 0u);
            for (size_t i = 0; i < particles.size(); ++i)
            {
                positions[i] = particles[i].position;
                initialVelocities[i] = particles[i].initialVelocity;
                velocities[i] = particles[i].velocity;
                coefficients[i] = PackCoefficients(particles[i].coefficients);
                ages[i] = particles[i].age;
                lives[i] = particles[i].life;
                emitters[i] = particles[i].emitter;
            }
            std::vector<uint> dead;
            // Compares before it decrements, so it runs from capacity - 1 down to the first unused
            // slot and then stops, even when that slot is 0. With 16 slots and one particle the
            // dead list is 15, 14, ..., 1.
            for (uint slot = capacity; slot-- > uint(particles.size());)
                dead.push_back(slot);
            TestSupport::WriteBuffer(buffers.m_positionBuffer, positions);
            TestSupport::WriteBuffer(buffers.m_initialVelocityBuffer, initialVelocities);
            // Velocities are double-buffered. Writing both copies means it does not matter which
            // one the next update takes as current.
            for (Rendering::StorageBuffer<glm::vec4>& buffer : buffers.m_velocityBuffers)
                TestSupport::WriteBuffer(buffer, velocities);
            TestSupport::WriteBuffer(buffers.m_velocityAgeCoefficientsBuffer, coefficients);
            TestSupport::WriteBuffer(buffers.m_ageBuffer, ages);
            TestSupport::WriteBuffer(buffers.m_lifeBuffer, lives);
            TestSupport::WriteBuffer(buffers.m_emitterBuffer, emitters);
            TestSupport::WriteBuffer(buffers.m_aliveListBuffer, alive);
            // The counts have to agree with the lists just written. As long as the alive list
            // names each written particle once, alive and dead together make up the capacity.
            TestSupport::WriteBuffer(buffers.m_aliveListCountBuffer, std::vector<uint>{uint(alive.size())});
            TestSupport::WriteBuffer(buffers.m_deadListBuffer, dead);
            TestSupport::WriteBuffer(buffers.m_deadListCountBuffer, std::vector<uint>{uint(dead.size())});
            // The indices were taken before this frame: their particles are not orphans.
            buffers.m_emitterResetFlags = 0;
        }

        // Declared before the system, so that default destruction, which runs in reverse order,
        // also destroys the system first.
        std::unique_ptr<Scene> m_scene;
        std::unique_ptr<ParticleSystem> m_system;
    };
} // namespace

// The frame time is clamped for emission, affection and advection, never for ageing and the
// shaders' and renderers' updates.
TEST_F(ParticleSystemTest, EmissionAffectionAndAdvectionStepAtMostOneTwentyFourth)
{
    const float step = ParticleSystem::MAX_STEP;
    // One case above the limit, one below its negative, one inside the range and one exactly on
    // the limit, which must pass through unchanged.
    const struct
    {
        float elapsed;
        float clamped;
    } cases[] = {{0.1f, step}, {-0.1f, -step}, {0.01f, 0.01f}, {step, step}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.elapsed);
        const ObjectRef<Emitter> group = makeGroup(16);
        auto* emitter = add<TestEmitter>(group, "emitter");
        auto* affector = add<TestAffector>(group, "affector");
        auto* shader = add<TestShader>(group, "shader");
        auto* renderer = add<TestRenderer>(group, "renderer");
        ASSERT_TRUE(emitter && affector && shader && renderer);
        ParticleBuffers& buffers = buffersOf(group);
        // The affector marks the emitter, so the written velocity is the initial one.
        const glm::vec4 velocity(0.0f, 6.0f, 0.0f, 0.0f);
        // Constant coefficients of 1 rule out any influence of the age on the speed, and a life of
        // 100 keeps the particle alive in all cases.
        const Particle particle{glm::vec4(1.0f, 2.0f, 3.0f, 1.0f), velocity, velocity, glm::vec4(1.0f), 1.0f, 100.0f,
                                uint(emitter->m_emitterIndex)};
        WriteGroup(buffers, {particle}, {0});
        // Emitters find the alive count from before their emission beside the alive list.
        uint countBeforeEmission = 0;
        // Runs inside emit(), in the middle of update(). The count starts at 0 and must read 1, so
        // the check also fails if the action does not run.
        emitter->m_action = [&]() { countBeforeEmission = ReadBuffer<uint>(buffers.m_nextAliveListCountBuffer).at(0); };
        ASSERT_EQ(m_system->update(*m_scene, c.elapsed), ERROR_CODE_NONE);
        EXPECT_EQ(countBeforeEmission, 1u);

        // Exact comparison is fine here: the clamp hands on either the input or the limit itself,
        // with no arithmetic in between.
        EXPECT_EQ(emitter->m_time, c.clamped);
        EXPECT_EQ(affector->m_time, c.clamped);
        EXPECT_EQ(shader->m_time, c.elapsed);
        EXPECT_EQ(renderer->m_time, c.elapsed);
        EXPECT_FLOAT_EQ(ReadBuffer<float>(buffers.m_ageBuffer).at(0), 1.0f + c.elapsed) << "ageing is unclamped";
        // With 0.1 seconds the particle moves 6 / 24 = 0.25 to y = 2.25, where the unclamped time
        // would take it to 2.6. With -0.1 it ends at 1.75.
        EXPECT_NEAR(ReadBuffer<glm::vec4>(buffers.m_positionBuffer).at(0).y, 2.0f + 6.0f * c.clamped, 1e-6f)
            << "advection is clamped";
        // Components first, then their group, as in TearDown. The next case then starts with no
        // components and a new group.
        m_system->clear();
        m_scene->destroyObject(group);
    }
}

// Without a group nothing reaches the GPU, not even a debug group; components of a group whose
// buffers were never made wait in their lists.
TEST_F(ParticleSystemTest, NoGroupIssuesNoGpuWork)
{
    const ObjectRef<Emitter> uncreated = m_scene->createObject<Emitter>();
    add<TestEmitter>(uncreated, "emitter");
    add<TestRenderer>(uncreated, "renderer");
    // The first pass uses a system with no components at all, the second the fixture's own, with
    // two components waiting.
    for (int withComponents = 0; withComponents < 2; ++withComponents)
    {
        if (!withComponents)
        {
            ParticleSystem empty;
            const DispatchLog dispatches;
            const DebugGroupRecorder groups;
            ASSERT_EQ(empty.update(*m_scene, 0.1f), ERROR_CODE_NONE);
            ASSERT_EQ(empty.preDraw(*m_scene), ERROR_CODE_NONE);
            ASSERT_EQ(empty.postProcess(*m_scene), ERROR_CODE_NONE);
            EXPECT_TRUE(DispatchLog::s_entries.empty());
            EXPECT_TRUE(groups.m_groups.empty());
            continue;
        }
        const DispatchLog dispatches;
        const DebugGroupRecorder groups;
        ASSERT_EQ(frame(0.1f), ERROR_CODE_NONE);
        EXPECT_TRUE(DispatchLog::s_entries.empty());
        EXPECT_TRUE(groups.m_groups.empty());
    }
    // Covers both passes: neither waiting component has been reset, updated or rendered.
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(m_system->m_emitters.m_count, 1u) << "the components stay until their group exists";
    EXPECT_EQ(m_system->m_renderers.m_count, 1u);
}

// Which passes run for which make-up of a group: compaction and advection always, emission and
// affection only with their lists, sorting only when asked for.
TEST_F(ParticleSystemTest, PassesFollowTheGroupsMakeUp)
{
    // The name UpdateParticles means two things here. As a debug group it encloses the whole
    // update and is there in each case; as a dispatch it is the kernel that writes emitter flags,
    // and it appears just where there is an affector. Emission shows up as a group but not as a
    // dispatch, because the test emitter dispatches nothing.
    const struct
    {
        const char* name;
        bool emitter;
        bool affector;
        bool sort;
        std::vector<std::string> groups;
        std::vector<std::string> dispatches;
    } cases[] = {
        {"emitter, no affector",
         true,
         false,
         true,
         {"UpdateParticles", "EmitParticles", "KillParticles", "CompactParticleBuffers", "AdvectParticles",
          "SortParticles"},
         {"ClampParticleBuffers", "CompactParticleBuffers", "UpdateParticleBuffers", "SegmentParticleBuffers",
          "WriteParticleBuffers", "AdvectParticles"}},
        {"renderer only, unsorted",
         false,
         false,
         false,
         {"UpdateParticles", "KillParticles", "CompactParticleBuffers", "AdvectParticles"},
         {"ClampParticleBuffers", "CompactParticleBuffers", "UpdateParticleBuffers", "SegmentParticleBuffers",
          "WriteParticleBuffers", "AdvectParticles"}},
        {"affector",
         false,
         true,
         false,
         {"UpdateParticles", "KillParticles", "CompactParticleBuffers", "AffectParticles", "AdvectParticles"},
         {"ClampParticleBuffers", "CompactParticleBuffers", "UpdateParticleBuffers", "SegmentParticleBuffers",
          "UpdateParticles", "WriteParticleBuffers", "AdvectParticles"}},
    };
    for (const auto& c : cases)
    {
        const ObjectRef<Emitter> group = makeGroup(64);
        buffersOf(group).m_sortParticles = c.sort;
        // Without an emitter component, index 0 is taken by hand. The affector case depends on it:
        // an affector that covers no taken emitter marks nothing, and the UpdateParticles dispatch
        // would be missing.
        if (c.emitter)
            add<TestEmitter>(group, "emitter");
        else
            ASSERT_EQ(buffersOf(group).acquireEmitterIndex(), 0) << c.name;
        if (c.affector)
            add<TestAffector>(group, "affector");
        add<TestRenderer>(group, "renderer");
        const DispatchLog dispatches;
        DebugGroupRecorder groups;
        ASSERT_EQ(m_system->update(*m_scene, 0.02f), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(groups.m_groups, c.groups) << c.name;
        // Up to the advection, without the scans that the compaction runs; the sort's own kernels
        // follow it.
        std::vector<std::string> ours;
        // Searching backwards from position 0 can match just at the start, so this is a prefix
        // test.
        for (const std::string& entry : DispatchLog::s_entries)
            if (entry.rfind("Scan", 0) != 0)
                ours.push_back(entry);
        const auto advection = std::find(ours.begin(), ours.end(), "AdvectParticles");
        // Must be fatal: the range below ends at advection + 1, which would step past the end if
        // the name were not found.
        ASSERT_NE(advection, ours.end()) << c.name;
        EXPECT_EQ(std::vector<std::string>(ours.begin(), advection + 1), c.dispatches) << c.name;
        // Anything logged after the advection belongs to the sort, so there must be something
        // exactly when sorting is on.
        EXPECT_EQ(advection + 1 != ours.end(), c.sort) << c.name;
        m_system->clear();
        m_scene->destroyObject(group);
    }
}

// Flag 1 goes to an emitter after its first affector has run, never before and never again.
TEST_F(ParticleSystemTest, OnlyTheFirstAffectorOfAnEmitterMarksIt)
{
    const ObjectRef<Emitter> group = makeGroup(64);
    ParticleBuffers& buffers = buffersOf(group);
    auto* first = add<TestEmitter>(group, "emitter0");
    auto* second = add<TestEmitter>(group, "emitter1");
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->m_emitterIndex, 0);
    ASSERT_EQ(second->m_emitterIndex, 1);
    // By priority: the first covers emitter 0, the second both, the third an untaken index.
    auto* a = add<TestAffector>(group, "a", 0x1u);
    auto* b = add<TestAffector>(group, "b");
    auto* c = add<TestAffector>(group, "c", 1u << 7);
    ASSERT_TRUE(a && b && c);
    // Lower priorities run first, which the expected call order below confirms: a, b, c.
    a->m_priority = 0.0f;
    b->m_priority = 1.0f;
    c->m_priority = 2.0f;
    // Snapshots of the flag buffer, one per affector call, in the order the affectors ran. The
    // order in which the actions are assigned below has no effect on it.
    std::vector<std::vector<uint>> seen;
    for (TestAffector* affector : {c, b, a})
        affector->m_action = [&seen, &buffers]() {
            // The buffer index is read when the action runs, not when it is created, because an
            // update may change which buffer is current.
            seen.push_back(ReadBuffer<uint>(buffers.m_perEmitterFlagsBuffers[buffers.m_currentBufferIndex]));
        };
    const DispatchLog dispatches;
    ASSERT_EQ(m_system->update(*m_scene, 0.02f), ERROR_CODE_NONE);

    EXPECT_EQ(Calls(), (std::vector<std::string>{"emitter0.emit", "emitter1.emit", "a.affect", "b.affect", "c.affect"}));
    ASSERT_EQ(seen.size(), 3u);
    // a finds both flags at 0 and its mask 0x1 marks emitter 0. b therefore finds 1 and 0, and
    // just emitter 1 is left for it to mark. c finds both marked.
    EXPECT_EQ(seen[0][0], 0u) << "an affector's own kernels see its fresh emitters unmarked";
    EXPECT_EQ(seen[1][0], 1u);
    EXPECT_EQ(seen[1][1], 0u);
    EXPECT_EQ(seen[2][1], 1u);
    std::vector<uint> expected(EMITTER_COUNT, 0u);
    expected[0] = expected[1] = 1u;
    EXPECT_EQ(ReadBuffer<uint>(buffers.m_perEmitterFlagsBuffers[buffers.m_currentBufferIndex]), expected);
    EXPECT_EQ(std::count(DispatchLog::s_entries.begin(), DispatchLog::s_entries.end(), "UpdateParticles"), 2)
        << "a and b mark, c has no taken emitter";

    // The next frame's compaction starts the flags over in the other buffer.
    nextFrame();
    // With all masks at 0 no affector marks anything in the second frame, so a flag still set
    // below could come from nothing but the frame before.
    a->m_emitterMask = 0;
    b->m_emitterMask = 0;
    c->m_emitterMask = 0;
    ASSERT_EQ(m_system->update(*m_scene, 0.02f), ERROR_CODE_NONE);
    EXPECT_EQ(ReadBuffer<uint>(buffers.m_perEmitterFlagsBuffers[buffers.m_currentBufferIndex]),
              std::vector<uint>(EMITTER_COUNT, 0u));
}

// Shaders mark colour (2) and lighting (4) once per emitter and frame; lit emitters are blended
// with their previous lighting by the group's temporal blend, used at most as 1.
TEST_F(ParticleSystemTest, ShadersMarkTheirOutputsAndLightingIsReprojected)
{
    // The two values differ in each channel, so a channel left out of the blend would show.
    const glm::vec4 current(1.0f, 0.5f, 2.0f, 1.0f);
    const glm::vec4 previous(0.0f, 1.5f, 1.0f, 0.5f);
    // A blend of 0 skips the pass altogether. At 0.5 the result is (0.5, 1, 1.5, 0.75); 1.5 counts
    // as 1 and gives the previous lighting unchanged.
    const struct
    {
        float temporalBlend;
        bool reprojected;
        float weight;
    } cases[] = {{0.0f, false, 0.0f}, {0.5f, true, 0.5f}, {1.5f, true, 1.0f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.temporalBlend);
        const ObjectRef<Emitter> group = makeGroup(64);
        ParticleBuffers& buffers = buffersOf(group);
        buffers.m_temporalBlend = c.temporalBlend;
        // Takes indices 0 to 3, so that emitters 1 and 3, which the masks below name, are taken.
        // The shaders themselves take none.
        for (uint i = 0; i < 4; ++i)
            ASSERT_EQ(buffers.acquireEmitterIndex(), int(i));
        // All four shaders cover emitter 3, and just the lighting shader also covers emitter 1.
        // That makes emitter 3 collect colour and lighting flags, and emitter 1 lighting alone.
        auto* colorA = add<TestShader>(group, "colorA", 1u << 3);
        auto* colorB = add<TestShader>(group, "colorB", 1u << 3);
        auto* lighting = add<TestShader>(group, "lighting", (1u << 3) | (1u << 1));
        auto* none = add<TestShader>(group, "none", 1u << 3);
        ASSERT_TRUE(colorA && colorB && lighting && none);
        lighting->m_shadingFlags = ParticleShaderBase::SHADING_FLAG_LIGHTING;
        none->m_shadingFlags = 0;
        // Emitter 3's particles alive, emitter 1 lit in the previous frame, emitter 3 too.
        std::vector<Particle> particles(8);
        std::vector<uint> alive(8);
        for (uint i = 0; i < 8; ++i)
        {
            // Slots 0 to 5 belong to emitter 3, slots 6 and 7 to emitter 1. They have no velocity
            // and a long life, so the update leaves them alive and in place.
            particles[i] = Particle{glm::vec4(0.0f), glm::vec4(0.0f), glm::vec4(0.0f), glm::vec4(1.0f), 0.0f, 100.0f,
                                    i < 6 ? 3u : 1u};
            alive[i] = i;
        }
        WriteGroup(buffers, particles, alive);
        // The update has to come before the writes below: it settles which buffer is current and
        // starts this frame's flags at zero.
        ASSERT_EQ(m_system->update(*m_scene, 0.02f), ERROR_CODE_NONE);
        const uint now = buffers.m_currentBufferIndex;
        std::vector<uint> previousFlags(EMITTER_COUNT, 0u);
        // Bit 4 stands for lighting. Of all emitters just number 3 has it for the previous frame,
        // which makes its particles the ones that may be blended.
        previousFlags[3] = 4u;
        TestSupport::WriteBuffer(buffers.m_perEmitterFlagsBuffers[1 - now], previousFlags);
        TestSupport::WriteBuffer(buffers.m_lightingBuffers[now], std::vector<glm::uvec2>(64, PackLighting(current)));
        // The previous lighting is filled in for all slots, those of emitter 1 too. If the blend
        // ignored the flags, slots 6 and 7 would change.
        TestSupport::WriteBuffer(buffers.m_lightingBuffers[1 - now], std::vector<glm::uvec2>(64, PackLighting(previous)));

        const DispatchLog dispatches;
        ASSERT_EQ(m_system->preDraw(*m_scene), ERROR_CODE_NONE);
        const std::vector<uint> flags = ReadBuffer<uint>(buffers.m_perEmitterFlagsBuffers[now]);
        // 6 is colour (2) plus lighting (4): the second shader's bit is added to the first one's
        // and does not replace it.
        EXPECT_EQ(flags[3], 6u);
        EXPECT_EQ(flags[1], 4u);
        EXPECT_EQ(flags[0], 0u);
        // colorA marks, colorB and none find nothing new, lighting marks 1 and 3.
        EXPECT_EQ(std::count(DispatchLog::s_entries.begin(), DispatchLog::s_entries.end(), "UpdateParticles"), 2);
        EXPECT_EQ(std::count(DispatchLog::s_entries.begin(), DispatchLog::s_entries.end(), "ReprojectParticles"),
                  c.reprojected ? 1 : 0);
        const std::vector<glm::uvec2> lit = ReadBuffer<glm::uvec2>(buffers.m_lightingBuffers[now]);
        for (uint i = 0; i < 8; ++i)
        {
            // Emitter 1 was not lit before: nothing to blend with.
            const glm::vec4 expected = i < 6 ? current + (previous - current) * c.weight : current;
            // The slack allows for the result being rounded to halves again when it is stored.
            EXPECT_LT(glm::length(UnpackLighting(lit[i]) - expected), 2e-3f) << "particle " << i;
        }
        m_system->clear();
        m_scene->destroyObject(group);
    }
}

// A component with mask 0 is never called, but a reset reaches every component in list order.
TEST_F(ParticleSystemTest, MaskZeroIsNeverCalledButReset)
{
    const ObjectRef<Emitter> group = makeGroup(64);
    ParticleBuffers& buffers = buffersOf(group);
    // The last argument is the emitter mask; 0 covers no emitter. Just the renderer named "active"
    // keeps the default.
    add<TestEmitter>(group, "emitter", 0);
    add<TestAffector>(group, "affector", 0);
    add<TestShader>(group, "shader", 0);
    add<TestRenderer>(group, "renderer", 0);
    add<TestRenderer>(group, "active");
    // One particle with a long life, so an alive count of 0 after the frame can come from nothing
    // but the reset.
    WriteGroup(buffers, {Particle{glm::vec4(0.0f), glm::vec4(0.0f), glm::vec4(0.0f), glm::vec4(1.0f), 0.0f, 100.0f, 0u}},
               {0});
    buffers.m_resetRequested = 1;
    ASSERT_EQ(frame(0.02f), ERROR_CODE_NONE);
    // The resets run through the kinds in turn, emitters, affectors, shaders, renderers, before
    // any component is updated.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"emitter.reset", "affector.reset", "shader.reset", "renderer.reset",
                                                 "active.reset", "active.update", "active.render"}));
    EXPECT_EQ(buffers.m_resetRequested, 0);
    EXPECT_EQ(ReadBuffer<uint>(buffers.m_aliveListCountBuffer).at(0), 0u) << "the reset emptied the group";

    // The request was used up by the first frame, so the second shows the plain calls with no
    // reset.
    Calls().clear();
    ASSERT_EQ(frame(0.02f), ERROR_CODE_NONE);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"active.update", "active.render"}));
}

// Releasing cuts a component from its group at once (an emitter's index is free again); the
// next update drops it from its list and releases it.
TEST_F(ParticleSystemTest, ReleasedComponentsLeaveAtTheNextUpdate)
{
    const ObjectRef<Emitter> group = makeGroup(64);
    ParticleBuffers& buffers = buffersOf(group);
    auto* emitter = add<TestEmitter>(group, "emitter");
    auto* renderer = add<TestRenderer>(group, "renderer");
    ASSERT_TRUE(emitter && renderer);
    ASSERT_EQ(frame(0.02f), ERROR_CODE_NONE);
    ASSERT_EQ(buffers.getEmitterMask(), 1u);

    Calls().clear();
    m_system->releaseComponent(emitter);
    EXPECT_EQ(buffers.getEmitterMask(), 0u) << "the index is free from the release on";
    EXPECT_EQ(m_system->m_emitters.m_count, 1u) << "the list keeps it until the next update";
    EXPECT_TRUE(Calls().empty());
    // The component is destroyed during this frame, before the renderer's update, so the emitter
    // pointer must not be used after this line.
    ASSERT_EQ(frame(0.02f), ERROR_CODE_NONE);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"emitter.released", "renderer.update", "renderer.render"}));
    EXPECT_EQ(m_system->m_emitters.m_count, 0u);
    // The renderer alone keeps the group in the system's list; once it is released too, the group
    // drops out.
    EXPECT_EQ(m_system->m_particleGroups.m_count, 1u);

    Calls().clear();
    m_system->releaseComponent(renderer);
    // Releasing null must be accepted and leave no trace: the log below holds the renderer's
    // release and nothing more.
    m_system->releaseComponent(nullptr);
    const DispatchLog dispatches;
    ASSERT_EQ(frame(0.02f), ERROR_CODE_NONE);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"renderer.released"}));
    EXPECT_EQ(m_system->m_particleGroups.m_count, 0u);
    EXPECT_TRUE(DispatchLog::s_entries.empty()) << "a group without components is left alone";
}

// A failing component ends the frame: later steps and groups are skipped, the code comes back,
// debug groups are closed and the render state and the sort switch are as before.
TEST_F(ParticleSystemTest, AFailingComponentEndsTheFrameWithTheStateRestored)
{
    // Each entry names the component and step that fail and the full log expected from the one
    // phase that is run. The failing step is the last entry, as step() logs before it fails.
    // Renderers render inside postProcess, ahead of the shaders' and affectors' own
    // post-processing, which the last three cases show.
    const struct
    {
        const char* component;
        const char* step;
        std::vector<std::string> calls;
    } cases[] = {
        {"emitter", "reset", {"emitter.reset"}},
        {"emitter", "emit", {"emitter.emit"}},
        {"affector", "affect", {"emitter.emit", "affector.affect"}},
        {"shader", "update", {"emitter.emit", "affector.affect", "shader.update"}},
        {"renderer", "update", {"emitter.emit", "affector.affect", "shader.update", "renderer.update"}},
        {"shader", "shade", {"shader.shade"}},
        {"renderer", "render", {"renderer.render"}},
        {"shader", "postProcess", {"renderer.render", "shader.postProcess"}},
        {"affector", "postProcess", {"renderer.render", "shader.postProcess", "affector.postProcess"}},
    };
    for (const auto& c : cases)
    {
        const std::string name = std::string(c.component) + "." + c.step;
        const ObjectRef<Emitter> group = makeGroup(64);
        const ObjectRef<Emitter> later = makeGroup(64);
        // Held through the shared base, so the failing step can be set without regard to the kind
        // of component.
        Recording* components[4] = {add<TestEmitter>(group, "emitter"), add<TestAffector>(group, "affector"),
                                    add<TestShader>(group, "shader"), add<TestRenderer>(group, "renderer")};
        // A second group behind the first. If a failure did not stop the loop over the groups, an
        // entry from "later" would turn up in the log.
        add<TestRenderer>(later, "later");
        for (Recording* component : components)
            if (component->m_name == c.component)
                component->m_failingStep = c.step;
        // Resets run on request, so the request is made just for the case that fails in one.
        buffersOf(group).m_resetRequested = std::string(c.step) == "reset";
        // Taken before any phase runs, to be compared with the state after the failure.
        Rendering::Program* program = Rendering::RenderInterface::s_program;
        const int depth = DebugGroupDepth();
        // Sorts the cases by phase: these five fail in update, shade belongs to preDraw, and
        // render and postProcess to postProcess.
        const bool inUpdate = name.find("update") != std::string::npos || name == "emitter.reset" ||
                              name == "emitter.emit" || name == "affector.affect";
        if (!inUpdate)
        {
            // The later phases need a group that has been updated. The step chosen to fail is not
            // part of update, so this call must succeed.
            ASSERT_EQ(m_system->update(*m_scene, 0.02f), ERROR_CODE_NONE) << name;
        }
        // Drops the calls of the preparing update, so that the expected list holds just the phase
        // under test.
        Calls().clear();
        ErrorCode code = ERROR_CODE_NONE;
        if (inUpdate)
            code = m_system->update(*m_scene, 0.02f);
        else if (std::string(c.step) == "shade")
            code = m_system->preDraw(*m_scene);
        else
            code = m_system->postProcess(*m_scene);
        EXPECT_EQ(code, ERROR_CODE_INVALID_OPERATION) << name;
        EXPECT_EQ(Calls(), c.calls) << name << ": the rest of the frame is skipped, the later group too";
        EXPECT_EQ(DebugGroupDepth(), depth) << name;
        EXPECT_EQ(Rendering::RenderInterface::s_program, program) << name;
        EXPECT_FALSE(g_sortParticlesSwitch.m_enabled) << name;
        m_system->clear();
        m_scene->destroyObject(group);
        m_scene->destroyObject(later);
        Calls().clear();
    }
}

// Advection on hand-written particles against a CPU model: emitter 0 moves with its initial
// velocity scaled by its velocity-age curve, emitter 1 with the velocity its affector wrote;
// the sorted list runs back to front from the camera; the masked sub-lists keep that order.
TEST_F(ParticleSystemTest, AdvectionSortingAndMaskedListsMatchTheCpuModel)
{
    // Large enough to need many blocks in the masked lists, and 1000 slots more than there are
    // particles, so the dead list is not empty either.
    constexpr uint CAPACITY = 100000;
    constexpr uint COUNT = 99000;
    const ObjectRef<Emitter> group = makeGroup(CAPACITY);
    ParticleBuffers& buffers = buffersOf(group);
    for (uint i = 0; i < 3; ++i)
        ASSERT_EQ(buffers.acquireEmitterIndex(), int(i));
    // Mask 0x2 covers emitter 1 alone. Emitters 0 and 2 stay unmarked and follow their curves.
    auto* affector = add<TestAffector>(group, "affector", 0x2u);
    auto* renderer = add<TestRenderer>(group, "renderer");
    ASSERT_TRUE(affector && renderer);

    // The fixed seed repeats the same particles on each run with the same standard library.
    std::mt19937 generator(39);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    // Indexed by emitter. The first curve passes zero at half of the life and turns the motion
    // round, the last leaves the initial velocity as it is. The middle one must have no effect, as
    // emitter 1 is affected; using it by mistake would show up in the positions.
    const glm::vec4 curves[] = {glm::vec4(1.0f, 1.0f, -1.0f, -1.0f), glm::vec4(2.0f, 0.5f, 0.25f, 0.0f),
                                glm::vec4(1.0f)};
    std::vector<Particle> particles(COUNT);
    for (uint i = 0; i < COUNT; ++i)
    {
        Particle& p = particles[i];
        p.position = glm::vec4(10.0f * unit(generator), 10.0f * unit(generator), -20.0f + 10.0f * unit(generator), 1.0f);
        p.initialVelocity = glm::vec4(unit(generator), unit(generator), unit(generator), 0.0f);
        p.velocity = glm::vec4(unit(generator), unit(generator), unit(generator), 0.0f);
        p.emitter = i % 3;
        p.coefficients = curves[p.emitter];
        p.life = 2.0f + unit(generator);
        // Some are about to die.
        p.age = (unit(generator) * 0.5f + 0.5f) * p.life;
    }
    std::vector<uint> alive(COUNT);
    std::iota(alive.begin(), alive.end(), 0u);
    // Shuffled so that the lists checked below cannot come out right just because the input was
    // already in slot order.
    std::shuffle(alive.begin(), alive.end(), generator);
    WriteGroup(buffers, particles, alive);
    // The affector writes the velocities of this frame into the current buffer.
    affector->m_action = [&]() {
        std::vector<glm::vec4> velocities(CAPACITY, glm::vec4(0.0f));
        for (uint i = 0; i < COUNT; ++i)
            velocities[i] = particles[i].velocity;
        TestSupport::WriteBuffer(buffers.m_velocityBuffers[buffers.m_currentBufferIndex], velocities);
    };
    // Away from the origin, so that sorting by distance to the origin would give a different
    // order.
    Rendering::RenderInterface::s_camera.m_eye = glm::vec3(3.0f, -2.0f, 5.0f);
    // Below the step limit of 1/24, about 0.042, so ageing and advection use the same time and the
    // model needs no clamp.
    const float elapsed = 0.03f;
    ASSERT_EQ(m_system->update(*m_scene, elapsed), ERROR_CODE_NONE);

    // The CPU model: ageing and kill first, then the step.
    std::vector<glm::vec4> expected(COUNT);
    // Filled in ascending order, so it can be compared directly with a sorted copy of the GPU's
    // list.
    std::vector<uint> survivors;
    for (uint i = 0; i < COUNT; ++i)
    {
        const Particle& p = particles[i];
        const float age = p.age + elapsed;
        glm::vec3 velocity = glm::vec3(p.velocity);
        // The curve is read at the age after this frame's ageing, not before it.
        if (p.emitter != 1)
            velocity = glm::vec3(p.initialVelocity) * Bernstein(p.coefficients, std::clamp(age / p.life, 0.0f, 1.0f));
        expected[i] = glm::vec4(glm::vec3(p.position) + velocity * elapsed, 1.0f);
        // A particle whose age reaches its life exactly is dead.
        if (age < p.life)
            survivors.push_back(i);
    }
    const uint aliveCount = ReadBuffer<uint>(buffers.m_aliveListCountBuffer).at(0);
    ASSERT_EQ(aliveCount, uint(survivors.size()));
    const std::vector<glm::vec4> positions = ReadBuffer<glm::vec4>(buffers.m_positionBuffer);
    float worst = 0.0f;
    // Just the survivors are compared; the positions of dead slots carry no meaning.
    for (const uint i : survivors)
        worst = std::max(worst, glm::length(glm::vec3(positions[i] - expected[i])));
    // Coordinates reach about 30, where neighbouring floats lie about 2e-6 apart, so this allows a
    // few rounding steps.
    EXPECT_LT(worst, 1e-5f);

    const glm::vec3 eye = Rendering::RenderInterface::s_camera.m_eye;
    // Squared distance, which gives the same order as the distance itself. It uses the positions
    // read back from the GPU, so an advection error cannot pass for a sorting error.
    const auto distance = [&](uint i) {
        const glm::vec3 d = glm::vec3(positions[i]) - eye;
        return glm::dot(d, d);
    };
    std::vector<uint> sorted = ReadBuffer<uint>(buffers.m_sortedAliveListBuffer);
    // The buffer holds one entry per slot, and just the first aliveCount of them are part of this
    // frame's list.
    sorted.resize(aliveCount);
    std::vector<uint> expectedOrder = survivors;
    std::sort(expectedOrder.begin(), expectedOrder.end(),
              [&](uint a, uint b) { return distance(a) > distance(b); });
    std::vector<uint> sortedCopy = sorted;
    std::sort(sortedCopy.begin(), sortedCopy.end());
    EXPECT_EQ(sortedCopy, survivors) << "each live index once";
    // The GPU's distances may differ from these in the last bits (fused multiply-adds).
    uint outOfOrder = 0;
    float worstInversion = 0.0f;
    // Written as k + 1 < size because size - 1 would wrap round for an empty list.
    for (size_t k = 0; k + 1 < sorted.size(); ++k)
    {
        // Positive when a particle lies farther away than the one before it, relative to the
        // distance so that the limit is the same near and far. The particles stay about 15 units
        // or more from the eye, so the divisor is not near zero.
        const float inversion = (distance(sorted[k + 1]) - distance(sorted[k])) / distance(sorted[k]);
        worstInversion = std::max(worstInversion, inversion);
        outOfOrder += inversion > 1e-6f;
    }
    EXPECT_EQ(outOfOrder, 0u) << "back to front; worst relative inversion " << worstInversion;
    // Compares distances and not indices, so two particles equally far away may come in either
    // order.
    EXPECT_EQ(distance(sorted.front()), distance(expectedOrder.front()));

    // The masked lists, built once per mask until the next compaction.
    const uint masks[] = {0x1u, 0x2u, 0x5u, 0x1u};
    for (size_t m = 0; m < std::size(masks); ++m)
    {
        const uint mask = masks[m];
        SCOPED_TRACE(mask);
        const DispatchLog dispatches;
        ASSERT_EQ(renderer->updateParticleIndexBuffer(mask), ERROR_CODE_NONE);
        std::vector<uint> expectedList;
        // Filtering the sorted list keeps its order, which is exactly what the GPU's sub-list has
        // to do.
        for (const uint i : sorted)
            if (mask & (1u << particles[i].emitter))
                expectedList.push_back(i);
        std::vector<uint> list = ReadBuffer<uint>(buffers.m_nextAliveListBuffer);
        list.resize(expectedList.size());
        EXPECT_EQ(list, expectedList);
        EXPECT_EQ(buffers.m_particleIndexMask, mask);
        EXPECT_EQ(DispatchLog::s_entries.empty(), false);
        // A new log starts the static entries over, so what is checked below comes from the
        // repeated call alone.
        const DispatchLog again;
        ASSERT_EQ(renderer->updateParticleIndexBuffer(mask), ERROR_CODE_NONE);
        EXPECT_TRUE(DispatchLog::s_entries.empty()) << "the same mask again builds nothing";
    }
    // One count for each block of 256 slots, rounded up: (100000 + 255) / 256 = 391.
    EXPECT_EQ(m_system->m_particleIndexBuffer.getElementCount(), (CAPACITY + 255) / 256);

    nextFrame();
    // A time of zero ages and moves nothing, which leaves the compaction itself as the reason for
    // the list becoming invalid.
    ASSERT_EQ(m_system->update(*m_scene, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(buffers.m_particleIndexMask, 0xffffffffu) << "compaction invalidates the list";
    const DispatchLog rebuilt;
    // The same mask as the last one built, yet there must be dispatches again, since the
    // compaction has dropped that list.
    ASSERT_EQ(renderer->updateParticleIndexBuffer(0x1u), ERROR_CODE_NONE);
    EXPECT_FALSE(DispatchLog::s_entries.empty());
}

// With sorting off the advection writes no keys and the sorted list is left alone.
TEST_F(ParticleSystemTest, UnsortedGroupsKeepTheirSortedList)
{
    const ObjectRef<Emitter> group = makeGroup(256);
    ParticleBuffers& buffers = buffersOf(group);
    ASSERT_EQ(buffers.acquireEmitterIndex(), 0);
    add<TestRenderer>(group, "renderer");
    buffers.m_sortParticles = 0;
    std::vector<Particle> particles(200, Particle{glm::vec4(1.0f), glm::vec4(0.0f), glm::vec4(0.0f), glm::vec4(1.0f),
                                                  0.0f, 100.0f, 0u});
    std::vector<uint> alive(200);
    std::iota(alive.begin(), alive.end(), 0u);
    WriteGroup(buffers, particles, alive);
    // No slot of a group of 256 can have this number, so any index written by a sort would stand
    // out.
    const std::vector<uint> marker(256, 0xABCDu);
    TestSupport::WriteBuffer(buffers.m_sortedAliveListBuffer, marker);
    ASSERT_EQ(m_system->update(*m_scene, 0.02f), ERROR_CODE_NONE);
    // Compares all 256 entries, so a write beyond the 200 live particles would be noticed as well.
    EXPECT_EQ(ReadBuffer<uint>(buffers.m_sortedAliveListBuffer), marker);
    EXPECT_FALSE(g_sortParticlesSwitch.m_enabled);
}

// The masked list needs a created group; its block counts are shared by every group and only grow.
TEST_F(ParticleSystemTest, TheSharedBlockCountsOnlyGrow)
{
    const ObjectRef<Emitter> uncreated = m_scene->createObject<Emitter>();
    auto* orphan = add<TestRenderer>(uncreated, "orphan");
    ASSERT_NE(orphan, nullptr);
    // The call has to fail before it allocates anything, which the buffer name of 0 below
    // confirms.
    EXPECT_EQ(orphan->updateParticleIndexBuffer(0x1u), ERROR_CODE_NOT_INITIALIZED);
    EXPECT_EQ(m_system->m_particleIndexBuffer.getBuffer(), 0u);

    // The block counts follow (capacity + 255) / 256: 1000 needs 4, 300 would need 2 but the 4
    // stay, 2000 raises them to 8, and 256 would need 1 but the 8 stay.
    const struct
    {
        uint capacity;
        uint blocks;
    } cases[] = {{1000, 4}, {300, 4}, {2000, 8}, {256, 8}};
    for (const auto& c : cases)
    {
        const ObjectRef<Emitter> group = makeGroup(c.capacity);
        ParticleBuffers& buffers = buffersOf(group);
        ASSERT_EQ(buffers.acquireEmitterIndex(), 0);
        // The mask 0x2 used below names emitter 1, so a second index has to be taken.
        ASSERT_EQ(buffers.acquireEmitterIndex(), 1);
        auto* renderer = add<TestRenderer>(group, "renderer");
        ASSERT_NE(renderer, nullptr);
        ASSERT_EQ(renderer->updateParticleIndexBuffer(0x2u), ERROR_CODE_NONE) << c.capacity;
        EXPECT_EQ(m_system->m_particleIndexBuffer.getElementCount(), c.blocks) << c.capacity;
        // Just the group goes. The system is not cleared between the cases, so the same shared
        // buffer meets all the capacities in turn.
        m_scene->destroyObject(group);
    }
}
