/*
 * Runs the metaball particle component and its two compute kernels on a real GL context and reads
 * the results back from GPU buffers. Some tests go through whole frames of a procedural system,
 * and one binds its own buffers and dispatches the kernels directly. In both, the list holds
 * positions in xyz, while the w of element 0 carries the count as integer bits. The program, its
 * bindings and the particle buffer table are static, so each test has to leave them as it found
 * them.
 */
#include "Procedurals/ProceduralComponents.h"

#include "../Rendering/CommandTestSupport.h"
#include "ProceduralTestSupport.h"

#include "Particles/ParticleBuffers.h"
#include "Rendering/Rendering.h"
#include "Rendering/RenderInterface.h"

#include <GL/glew.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <vector>

using namespace Procedurals;

namespace
{
    // The frame pools over a GL context, with the scene's procedural records, a scene and a
    // procedural system of the test's own.
    class ProceduralGpuTest : public TestSupport::CommandGpuTest
    {
    protected:
        // The world is made only once the base class has set up without a fatal failure, since it
        // relies on the context and pools prepared there.
        void SetUp() override
        {
            CommandGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            m_world.emplace();
        }

        // The world goes first, while the base class's context still exists. The static program
        // outlives the test, so its bindings are cleared as well. Resetting an empty optional is
        // harmless if SetUp() returned early.
        void TearDown() override
        {
            m_world.reset();
            ParticlesProceduralComponent::s_generateMetaballsProgram.resetBindings();
            CommandGpuTest::TearDown();
        }

        // One frame as the application runs it: the pools handed out from the start again.
        ErrorCode frame()
        {
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
            return m_world->m_system->update(*m_world->m_scene, 0.0f);
        }

        // The barrier makes shader writes visible to the read-back that follows. The buffer's
        // elements must be 16 bytes each, because the element count is used directly as the number
        // of vec4 values.
        static std::vector<glm::vec4> Read(const Rendering::BufferBase& buffer)
        {
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glFinish();
            std::vector<glm::vec4> elements(buffer.getElementCount());
            glGetNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(elements.size() * sizeof(glm::vec4)),
                                    elements.data());
            return elements;
        }

        std::optional<TestSupport::ProceduralWorld> m_world;
    };
} // namespace

// Without a source the resolve pass still runs: the list is made anew with one element every
// update, and its count, read by the snippet from element 0's w, is 0.
TEST_F(ProceduralGpuTest, MetaballsWithoutSourcesResolveAnEmptyList)
{
    const ObjectRef<Procedural> procedural = m_world->m_scene->createObject<Procedural>();
    auto* particles = m_world->m_system->addComponent<ParticlesProceduralComponent>(procedural);
    ASSERT_NE(particles, nullptr);
    // An emitter without particle buffers adds nothing.
    particles->m_sources.push_back({m_world->m_scene->createObject<Emitter>(), 0xffffffffu});
    // The current program is shared static state, so it is saved here to check that an update puts
    // it back after its own dispatches.
    Rendering::Program* const savedProgram = Rendering::RenderInterface::s_program;

    for (int update = 0; update < 2; ++update)
    {
        ASSERT_EQ(frame(), ERROR_CODE_NONE) << "update " << update;
        EXPECT_EQ(Rendering::RenderInterface::s_program, savedProgram) << "update " << update;
        ASSERT_NE(particles->m_particleBuffer.getBuffer(), 0u) << "update " << update;
        // The sources offer no capacity at all, yet one element must exist because the snippet
        // reads the count from element 0.
        ASSERT_EQ(particles->m_particleBuffer.getElementCount(), 1u) << "update " << update;
        EXPECT_EQ(particles->m_particleCountBuffer.getElementCount(), 1u) << "update " << update;
        const std::vector<glm::vec4> list = Read(particles->m_particleBuffer);
        // The count is stored as the bits of an integer, so it is reinterpreted, not converted
        // from a float value.
        EXPECT_EQ(std::bit_cast<int>(list[0].w), 0) << "update " << update;
        // The counter lives on from update to update and is cleared by each.
        const uint stale = 3;
        // With a 3 left behind, the second pass of the loop would report 3 metaballs if the update
        // did not clear the counter first.
        glNamedBufferSubData(particles->m_particleCountBuffer.getBuffer(), 0, sizeof(stale), &stale);
    }

    // The shader record is found by the procedural's id, and it must point at the component's own
    // buffer object, not at a copy.
    const Scene::ShaderRecord& record = Scene::s_proceduralShaders[procedural.resolve()->m_id];
    ASSERT_EQ(record.m_buffers.size(), 1u);
    EXPECT_EQ(record.m_buffers[0], &particles->m_particleBuffer) << "the object's buffer list names the metaball list";
}

TEST_F(ProceduralGpuTest, MetaballValuesAreClampedAndTheSmoothnessScaled)
{
    // Smoothness reaches the table as a tenth of its value, so 1 becomes 0.1 and 5 becomes 0.5,
    // while the radius passes unscaled. Negative inputs of either kind end at 0.
    const struct
    {
        const char* name;
        float radius;
        float smoothness;
        float expectedRadius;
        float expectedSmoothness;
    } cases[] = {
        {"defaults", 0.1f, 1.0f, 0.1f, 0.1f},
        {"negative radius and smoothness reach the snippet as 0", -1.0f, -2.0f, 0.0f, 0.0f},
        {"smoothness 5", 0.5f, 5.0f, 0.5f, 0.5f},
    };
    for (const auto& c : cases)
    {
        auto* particles = m_world->m_system->addComponent<ParticlesProceduralComponent>(m_world->m_scene->createObject<Procedural>());
        ASSERT_NE(particles, nullptr) << c.name;
        // The values are set after the component was added, so the frame has to carry them into
        // the binding table.
        particles->m_metaballRadius = c.radius;
        particles->m_metaballSmoothness = c.smoothness;
        ASSERT_EQ(frame(), ERROR_CODE_NONE) << c.name;
        // Entries 1 and 2 are read below, so the table must be known to be filled first.
        ASSERT_EQ(particles->m_bindings.m_count, 3u) << c.name;
        EXPECT_STREQ(particles->m_bindings.m_entries[1].m_name, "MetaballRadius") << c.name;
        EXPECT_FLOAT_EQ(particles->m_bindings.m_entries[1].m_value[0], c.expectedRadius) << c.name;
        EXPECT_STREQ(particles->m_bindings.m_entries[2].m_name, "MetaballSmoothness") << c.name;
        EXPECT_FLOAT_EQ(particles->m_bindings.m_entries[2].m_value[0], c.expectedSmoothness) << c.name;
        particles->release();
    }
}

// The two kernels on emitter buffers of our own: the positions of the alive particles whose
// emitter slot is in the mask are appended, and the count lands in element 0's w.
TEST_F(ProceduralGpuTest, MetaballKernelsListTheMaskedAliveParticles)
{
    using Rendering::RenderInterface::Dispatch;
    // Particle i sits at i + 1 on all three axes, so a single coordinate identifies it in the
    // output.
    const std::vector<glm::vec4> positions = {{1, 1, 1, 0}, {2, 2, 2, 0}, {3, 3, 3, 0}, {4, 4, 4, 0}, {5, 5, 5, 0}};
    // In the first case the alive particles are 3, 0 and 1, in slots 2, 0 and 1. Mask 0b101 admits
    // slots 0 and 2, which leaves particles 3 and 0 with positions 4 and 1. The second case uses
    // slot 31 to reach the mask's highest bit.
    const struct
    {
        const char* name;
        std::vector<uint> emitters;
        std::vector<uint> aliveList;
        uint mask;
        std::vector<float> expected;
    } cases[] = {
        {"slots 0 and 2 of three alive", {0, 1, 0, 2, 0}, {3, 0, 1}, 0b101u, {1, 4}},
        {"all ones takes every alive particle", {0, 1, 0, 31, 0}, {4, 3, 2, 1, 0}, 0xffffffffu, {1, 2, 3, 4, 5}},
        {"no slot of the mask", {0, 1, 0, 2, 0}, {0, 1, 2}, 0b1000u, {}},
        {"nothing alive", {0, 0, 0, 0, 0}, {}, 0xffffffffu, {}},
    };
    GenerateMetaballsProgram& program = ParticlesProceduralComponent::s_generateMetaballsProgram;
    for (const auto& c : cases)
    {
        auto emitters = MakeBuffer(c.emitters);
        auto positionBuffer = MakeBuffer(positions);
        std::vector<uint> aliveList = c.aliveList;
        // Entries past the alive count get an index far outside the five particles, so only the
        // first aliveList.size() entries are meaningful to the kernel.
        aliveList.resize(positions.size(), 0xdeadu);
        auto alive = MakeBuffer(aliveList);
        auto aliveCount = MakeBuffer(std::vector<uint>{uint(c.aliveList.size())});
        // The output starts as -1 everywhere. Its bits are not an integer 0, so even the empty
        // cases pass only if the count is really written to element 0.
        auto metaballs = MakeBuffer(std::vector<glm::vec4>(positions.size(), glm::vec4(-1.0f)));
        // The kernels are dispatched without the component's update here, so the test supplies a
        // cleared counter itself.
        auto counter = MakeBuffer(std::vector<uint>{0});

        // Parameters and dispatches act on the current program, so it is selected before the
        // buffers are bound and stays selected for both kernels.
        Rendering::RenderInterface::s_program = &program;
        program.getParameter(program.m_particleBuffer).setBuffer(metaballs.get());
        program.getParameter(program.m_particleCountBuffer).setBuffer(counter.get());
        program.getParameter(program.m_emitterBuffer).setBuffer(emitters.get());
        program.getParameter(program.m_positionBuffer).setBuffer(positionBuffer.get());
        program.getParameter(program.m_aliveListBuffer).setBuffer(alive.get());
        program.getParameter(program.m_aliveListCountBuffer).setBuffer(aliveCount.get());
        program.getParameter(program.m_emitterMask).setValue(c.mask);
        // Counting has to come before resolving, because the count put into element 0 is the
        // counter's final value. Both dispatches use the same bindings, and only the pipeline
        // state changes between them.
        Rendering::RenderInterface::s_computePipelineState =
            GenerateMetaballsProgram::GetCountMetaballsKernel().getComputePipelineState();
        ASSERT_EQ(Dispatch(1, 1, 1), ERROR_CODE_NONE) << c.name;
        Rendering::RenderInterface::s_computePipelineState =
            GenerateMetaballsProgram::GetResolveMetaballsKernel().getComputePipelineState();
        ASSERT_EQ(Dispatch(1, 1, 1), ERROR_CODE_NONE) << c.name;
        // The buffers belong to this pass of the loop, so the static program must drop its
        // pointers before they are destroyed.
        program.resetBindings();

        const std::vector<glm::vec4> list = Read(*metaballs);
        const int count = std::bit_cast<int>(list[0].w);
        ASSERT_EQ(count, int(c.expected.size())) << c.name;
        std::vector<float> found;
        for (int i = 0; i < count; ++i)
        {
            // All three coordinates are compared to show that the whole position was copied. The w
            // is left out, as in element 0 it holds the count.
            EXPECT_EQ(list[i].x, list[i].y) << c.name;
            EXPECT_EQ(list[i].x, list[i].z) << c.name;
            found.push_back(list[i].x);
        }
        // Parallel shader invocations append in no fixed order, so the values are sorted before
        // comparison.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.expected) << c.name;
    }
}

// A source reads its Emitter's particle buffers: the alive particles of its mask are listed; an
// Emitter whose buffers were never made adds nothing.
TEST_F(ProceduralGpuTest, MetaballsListTheParticlesOfTheirEmitters)
{
    // Emitters take their particle buffers from this static table, so it is sized before any
    // emitter is created and returned to 0 after the inner block has destroyed them.
    ASSERT_EQ(Scene::s_particleBuffers.resize(Scene::PARTICLE_BUFFER_COUNT), ERROR_CODE_NONE);
    {
        Scene& scene = *m_world->m_scene;
        const ObjectRef<Emitter> group = scene.createObject<Emitter>();
        const ObjectRef<Emitter> uncreated = scene.createObject<Emitter>();
        Particles::ParticleBuffers& buffers = *group.resolve()->getParticleBuffers();
        // The group has a capacity of 5, while the second emitter never has create() called and
        // must contribute neither room nor particles.
        ASSERT_EQ(buffers.create(5), ERROR_CODE_NONE);
        const std::vector<glm::vec4> positions = {{1, 1, 1, 0}, {2, 2, 2, 0}, {3, 3, 3, 0}, {4, 4, 4, 0}, {5, 5, 5, 0}};
        const std::vector<uint> emitters = {0, 1, 0, 2, 0};
        // Only the first three entries count as alive. If the trailing zeros were read too,
        // particle 0 would be listed three times and the count would be 4 instead of 2.
        const std::vector<uint> alive = {3, 0, 1, 0, 0};
        const uint aliveCount = 3;
        glNamedBufferSubData(buffers.m_positionBuffer.getBuffer(), 0, GLsizeiptr(positions.size() * sizeof(glm::vec4)),
                             positions.data());
        glNamedBufferSubData(buffers.m_emitterBuffer.getBuffer(), 0, GLsizeiptr(emitters.size() * sizeof(uint)),
                             emitters.data());
        glNamedBufferSubData(buffers.m_aliveListBuffer.getBuffer(), 0, GLsizeiptr(alive.size() * sizeof(uint)),
                             alive.data());
        glNamedBufferSubData(buffers.m_aliveListCountBuffer.getBuffer(), 0, sizeof(uint), &aliveCount);

        auto* particles = m_world->m_system->addComponent<ParticlesProceduralComponent>(scene.createObject<Procedural>());
        ASSERT_NE(particles, nullptr);
        // Mask 0b101 keeps particles 3 and 0, in slots 2 and 0, and drops particle 1 in slot 1,
        // giving positions 4 and 1.
        particles->m_sources.push_back({group, 0b101u});
        particles->m_sources.push_back({uncreated, 0xffffffffu});
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        EXPECT_EQ(particles->m_particleBuffer.getElementCount(), 5u) << "room for the created group's capacity";
        const std::vector<glm::vec4> list = Read(particles->m_particleBuffer);
        // The count is asserted before elements 0 and 1 are taken as results, since anything past
        // it is not part of the list.
        ASSERT_EQ(std::bit_cast<int>(list[0].w), 2);
        std::vector<float> found = {list[0].x, list[1].x};
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<float>{1.0f, 4.0f}));
        // The component's sources refer to both emitters, so it is released and one more frame is
        // run before they are destroyed.
        particles->release();
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        scene.destroyObject(group);
        scene.destroyObject(uncreated);
    }
    EXPECT_EQ(Scene::s_particleBuffers.resize(0), ERROR_CODE_NONE);
}
