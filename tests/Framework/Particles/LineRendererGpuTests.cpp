/*
 * Runs the line renderer on the GPU and compares what it leaves in its buffers and in the frame
 * with results computed on the CPU. A test creates a particle group, writes the particles as a
 * compaction would leave them, and lets the renderer update once per simulated frame. It then
 * reads back the connections, the counts per particle and the draw counter, which must agree with
 * each other. Other tests record the compute passes, the log or the drawn pixels instead. The
 * group has to exist and be filled before an update that is expected to connect anything.
 */
#include "ParticleRendererTestSupport.h"

#include "../ContainerTestSupport.h"

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/packing.hpp>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace Particles;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;
using TestSupport::RecordedPass;

namespace
{
    // The low 27 bits of a connection's end hold the particle's slot, and the 5 bits above them
    // its emitter. Slot 2 of emitter 1 is therefore stored as 0x8000002.
    constexpr uint PARTICLE_MASK = 0x7ffffffu;
    // Texels the line does not touch are compared with this colour exactly, so it has to survive
    // being stored in the frame unchanged.
    const glm::vec4 BACKGROUND(0.0f, 0.0f, 1.0f, 1.0f);

    using Pair = std::pair<uint, uint>;

    // Records the indirect dispatches, which the pass recorder does not see, with the kernel and
    // the bindings they ran with; they still run.
    class IndirectRecorder
    {
    public:
        // GLEW calls GL through function pointers, so swapping this one catches every indirect
        // dispatch made through it. The saved pointer and the list are static: only one recorder
        // may live at a time, since a second would save Record as the original and the dispatch
        // would then call itself without end.
        IndirectRecorder()
        {
            s_passes.clear();
            s_original = __glewDispatchComputeIndirect;
            __glewDispatchComputeIndirect = &Record;
        }
        ~IndirectRecorder() { __glewDispatchComputeIndirect = s_original; }
        // A copy would put the original pointer back when it is destroyed, while the first
        // recorder is still meant to be recording.
        IndirectRecorder(const IndirectRecorder&) = delete;
        IndirectRecorder& operator=(const IndirectRecorder&) = delete;

        // The list is shared by all recorders, and the next one to be constructed empties it, so
        // results have to be read before that.
        const std::vector<RecordedPass>& passes() const { return s_passes; }

    private:
        // It takes the place of a GL entry point, so it must be static and use GL's calling
        // convention.
        static void GLAPIENTRY Record(GLintptr indirect)
        {
            RecordedPass pass;
            const Rendering::ComputePipelineState* state = Rendering::RenderInterface::s_computePipelineState;
            pass.m_kernel = state && state->getKernel() ? state->getKernel()->m_entryName : "no kernel";
            pass.m_program = Rendering::RenderInterface::s_program;
            // The bindings are copied at the moment of the dispatch, because the program's own
            // array can hold other values by the time a test looks at them.
            if (pass.m_program && pass.m_program->m_bindings)
                pass.m_bindings.assign(pass.m_program->m_bindings, pass.m_program->m_bindings + pass.m_program->m_count);
            s_passes.push_back(std::move(pass));
            // Forwarding the call keeps the results in the buffers real, so a test can check the
            // passes and the connections of the same update.
            s_original(indirect);
        }

        static inline std::vector<RecordedPass> s_passes;
        static inline PFNGLDISPATCHCOMPUTEINDIRECTPROC s_original = nullptr;
    };

    class LineRendererTest : public TestSupport::ParticleRendererGpuTest
    {
    protected:
        // A group of `capacity` slots with `emitterCount` taken emitter indices.
        void createGroup(uint capacity, uint emitterCount = 1)
        {
            // A failed ASSERT leaves only this helper, not the test that called it.
            ASSERT_EQ(m_buffers->create(capacity), ERROR_CODE_NONE);
            // Indices are expected in rising order from 0, which lets tests use i as the emitter
            // index and 1 << i as its mask bit.
            for (uint i = 0; i < emitterCount; ++i)
                ASSERT_EQ(m_buffers->acquireEmitterIndex(), int(i));
            // Both are cleared by hand, so that a group starts without pending emitter resets and
            // without sorting in every test.
            m_buffers->m_emitterResetFlags = 0;
            m_buffers->m_sortParticles = 0;
        }

        // The particles in the first slots, of the emitters given (0 when none), all alive; the
        // alive list in per-emitter segments as the compaction leaves it, `alive` only when given.
        void writeParticles(const std::vector<glm::vec3>& positions, const std::vector<uint>& emitters = {},
                            const std::vector<uint>& aliveOnly = {}, const glm::vec4& color = glm::vec4(1.0f))
        {
            const uint capacity = m_buffers->getMaxParticleCount();
            std::vector<glm::vec4> slots(capacity, glm::vec4(0.0f));
            std::vector<uint> emitterOf(capacity, 0);
            std::vector<uint> counts(EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT, 0);
            // An empty list means that all the given particles are alive. To get a group with
            // nobody alive, pass no positions at all.
            std::vector<uint> alive = aliveOnly;
            if (alive.empty())
            {
                alive.resize(positions.size());
                std::iota(alive.begin(), alive.end(), 0u);
            }
            for (size_t i = 0; i < positions.size(); ++i)
            {
                slots[i] = glm::vec4(positions[i], 1.0f);
                emitterOf[i] = emitters.empty() ? 0u : emitters[i];
            }
            // Only living particles are counted, so the segments below match the alive list and
            // not the number of positions.
            for (const uint particle : alive)
                ++counts[emitterOf[particle]];
            // Groups the list by emitter; being stable, it keeps the given order within an
            // emitter.
            std::stable_sort(alive.begin(), alive.end(),
                             [&](uint a, uint b) { return emitterOf[a] < emitterOf[b]; });
            std::vector<uint> starts(counts.size(), 0);
            // Each emitter's segment starts where the earlier ones end: counts of 2, 2, 0 give
            // starts of 0, 2, 4.
            std::exclusive_scan(counts.begin(), counts.end(), starts.begin(), 0u);
            // A colour is stored as four half floats in two uints, red and green in the first,
            // blue and alpha in the second.
            const glm::uvec2 packed(glm::packHalf2x16(glm::vec2(color.r, color.g)),
                                    glm::packHalf2x16(glm::vec2(color.b, color.a)));
            TestSupport::WriteBuffer(m_buffers->m_positionBuffer, slots);
            TestSupport::WriteBuffer(m_buffers->m_emitterBuffer, emitterOf);
            TestSupport::WriteBuffer(m_buffers->m_initialColorBuffer, std::vector<glm::uvec2>(capacity, packed));
            TestSupport::WriteBuffer(m_buffers->m_ageBuffer, std::vector<float>(capacity, 0.0f));
            // With age 0 and a life of 1e6 no particle expires by itself; a test that wants one
            // dead has to raise its age past this value.
            TestSupport::WriteBuffer(m_buffers->m_lifeBuffer, std::vector<float>(capacity, 1e6f));
            TestSupport::WriteBuffer(m_buffers->m_perEmitterCountBuffer, counts);
            TestSupport::WriteBuffer(m_buffers->m_perEmitterIndexBuffer, starts);
            TestSupport::WriteBuffer(m_buffers->m_perEmitterFlagsBuffers[m_buffers->m_currentBufferIndex],
                  std::vector<uint>(counts.size(), 0u));
            TestSupport::WriteBuffer(m_buffers->m_aliveListBuffer, alive);
            TestSupport::WriteBuffer(m_buffers->m_aliveListCountBuffer, std::vector<uint>{uint(alive.size())});
        }

        // What the application does between two turns.
        void nextFrame()
        {
            // The slot is asked for twice on purpose: the pools of the ending frame are fenced
            // before the count goes up, and those of the new frame begun after it. Waiting for the
            // GPU in between means that no earlier work is still using them.
            Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
            glFinish();
            ++m_application->m_frameCount;
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
        }

        // Every update gets a frame of its own. Tests that record passes call nextFrame themselves
        // first, so that the recorder covers the update alone.
        void update(LineParticleRenderer& renderer, float elapsedTime)
        {
            nextFrame();
            ASSERT_EQ(renderer.update(*m_scene, elapsedTime), ERROR_CODE_NONE);
        }

        // The live connections as (lower slot, higher slot), and how many the draw list holds.
        static std::set<Pair> Connections(const LineParticleRenderer& renderer)
        {
            // Walks all slots of the buffer rather than the first few, and takes a slot as live
            // when the life kept as float bits in z is above 0. Ordering the two ends makes a
            // connection comparable whichever way round it was stored, and a failed insert exposes
            // a pair stored twice.
            std::set<Pair> pairs;
            for (const glm::uvec4& connection : ReadBuffer<glm::uvec4>(renderer.m_lineConnectionBuffer))
                if (glm::uintBitsToFloat(connection.z) > 0.0f)
                {
                    const uint a = connection.x & PARTICLE_MASK;
                    const uint b = connection.y & PARTICLE_MASK;
                    const bool fresh = pairs.insert({std::min(a, b), std::max(a, b)}).second;
                    EXPECT_TRUE(fresh) << "the pair " << a << ", " << b << " is connected twice";
                }
            return pairs;
        }

        // The counter is written on the GPU, so comparing it with the number of live connections
        // checks the compaction against the buffer it compacted.
        static uint DrawnCount(const LineParticleRenderer& renderer)
        {
            return ReadBuffer<uint>(renderer.m_lineConnectionCounterBuffer).at(0);
        }

        // Every pair of the particles closer than `cellSize`.
        static std::set<Pair> ClosePairs(const std::vector<glm::vec3>& positions, float cellSize)
        {
            // The comparison is strict, so a pair exactly one cell size apart does not count.
            // Since a < b, the pairs have the same form as those from Connections. The cloud of
            // 2000 particles takes 1,999,000 distance tests.
            std::set<Pair> pairs;
            for (uint a = 0; a < positions.size(); ++a)
                for (uint b = a + 1; b < positions.size(); ++b)
                    if (glm::distance(positions[a], positions[b]) < cellSize)
                        pairs.insert({a, b});
            return pairs;
        }

        static std::vector<uint> Degrees(const std::set<Pair>& pairs, size_t count)
        {
            // Each pair adds one to both its ends, so the degrees sum to twice the number of
            // pairs. A slot at or past `count` makes at() throw.
            std::vector<uint> degrees(count, 0);
            for (const Pair& pair : pairs)
            {
                ++degrees.at(pair.first);
                ++degrees.at(pair.second);
            }
            return degrees;
        }
    };
} // namespace

// The hash grid and the connection buffers take their sizes from the capacity, the slot count
// in 64 bits.
TEST_F(LineRendererTest, SizesFollowTheCapacity)
{
    // The rows show one cell for every three slots, rounded up, and eight entries a cell: capacity
    // 4 gives 2 cells and 16 entries, 100000 gives 33334 and 266672. The last two rows lie on
    // either side of 2^32: 4295000000 does not fit into 32 bits, while 0xffffffe0 just does.
    const struct
    {
        uint capacity;
        uint linesPerParticle;
        uint cellCount;
        uint64 entryCount;
        uint64 connectionCount;
    } cases[] = {
        {1, 8, 1, 8, 8},
        {3, 8, 1, 8, 24},
        {4, 8, 2, 16, 32},
        {100000, 8, 33334, 266672, 800000},
        {100000, 42950, 33334, 266672, 4295000000ull},
        {0x7ffffff, 32, 44739243, 357913944, 0xffffffe0ull},
    };
    for (const auto& c : cases)
    {
        const std::string name = std::to_string(c.capacity) + " x " + std::to_string(c.linesPerParticle);
        EXPECT_EQ(LineParticleRenderer::GetCellCount(c.capacity), c.cellCount) << name;
        EXPECT_EQ(LineParticleRenderer::GetEntryCount(c.capacity), c.entryCount) << name;
        EXPECT_EQ(LineParticleRenderer::GetLineConnectionCount(c.capacity, c.linesPerParticle), c.connectionCount)
            << name;
    }

    createGroup(4);
    // No particle is alive, yet the first update still has to create its buffers, since their
    // sizes depend on the capacity and not on the particles.
    writeParticles({});
    LineParticleRenderer renderer(m_emitter, &m_particleSystem);
    update(renderer, 0.0f);
    // Four slots times the eight lines a particle that the renderer starts with.
    EXPECT_EQ(renderer.m_lineConnectionBuffer.getElementCount(), 32u);
    EXPECT_EQ(renderer.m_lineConnectionIndexBuffer.getElementCount(), 32u);
    EXPECT_EQ(renderer.m_lineConnectionCountBuffer.getElementCount(), 4u);
    EXPECT_EQ(renderer.m_lineConnectionCounterBuffer.getElementCount(), 1u);
    for (const Rendering::BufferBase* buffer : {&renderer.m_particleGridHashBuffer, &renderer.m_particleGridCountBuffer,
                                                &renderer.m_particleGridIndexBuffer})
        EXPECT_EQ(buffer->getElementCount(), 16u);
}

// Exactly the pairs closer than a cell connect, once each, and every one is drawn: a lattice
// with neighbours on both sides of cell boundaries and at negative coordinates, and a random
// cloud against a brute-force search.
TEST_F(LineRendererTest, ParticlesCloserThanACellConnect)
{
    // With a cell of 0.1, five pairs are close: 0-1, 0-5, 0-6, 1-5 and 2-4. Particles 0 and 5 lie
    // on either side of the boundary at 0, and 0-6 is just inside at 0.099, while 1-2 is just
    // outside at 0.11.
    std::vector<glm::vec3> lattice = {{0.0f, 0.0f, 0.0f},   {0.05f, 0.0f, 0.0f},  {0.16f, 0.0f, 0.0f},
                                      {1.0f, 0.0f, 0.0f},   {0.2f, 0.0f, 0.0f},   {-0.03f, 0.0f, 0.0f},
                                      {0.0f, -0.099f, 0.0f}, {0.0f, 0.0f, -0.2f}, {-1.0f, -1.0f, -1.0f}};
    std::vector<glm::vec3> cloud(2000);
    // The seed fixes the engine's numbers, but the standard leaves the distribution's method open,
    // so the cloud may differ between standard libraries. That is harmless because the expected
    // pairs are computed from the cloud itself.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    for (glm::vec3& position : cloud)
        position = glm::vec3(coordinate(random), coordinate(random), coordinate(random));
    const struct
    {
        const char* name;
        // A reference, so the vectors above must outlive the table.
        const std::vector<glm::vec3>& positions;
        float cellSize;
    } cases[] = {{"a line of particles", lattice, 0.1f}, {"a random cloud", cloud, 0.15f}};
    for (const auto& c : cases)
    {
        createGroup(4096);
        writeParticles(c.positions);
        LineParticleRenderer renderer(m_emitter, &m_particleSystem);
        renderer.m_cellSize = c.cellSize;
        renderer.m_linesPerParticle = 64;
        update(renderer, 0.1f);
        const std::set<Pair> expected = ClosePairs(c.positions, c.cellSize);
        const std::vector<uint> degrees = Degrees(expected, c.positions.size());
        // Below the limit on every particle, the result does not depend on which connection is
        // made first, and only then can it be compared with the full list of close pairs.
        ASSERT_LT(*std::max_element(degrees.begin(), degrees.end()), 64u)
            << c.name << ": the limit must not cut the comparison";
        ASSERT_FALSE(expected.empty()) << c.name;
        EXPECT_EQ(Connections(renderer), expected) << c.name;
        EXPECT_EQ(DrawnCount(renderer), expected.size()) << c.name;
        const std::vector<uint> counts = ReadBuffer<uint>(renderer.m_lineConnectionCountBuffer);
        // The buffer has 4096 counts and `degrees` only one per position, so the comparison ends
        // with the particles and leaves the unused slots out.
        EXPECT_TRUE(std::equal(degrees.begin(), degrees.end(), counts.begin())) << c.name << ": counts per particle";

        // A second frame keeps them and makes none twice.
        update(renderer, 0.1f);
        // Pairs that are still close must be recognized as already connected; otherwise the
        // duplicate check in Connections or the draw count would fail here.
        EXPECT_EQ(Connections(renderer), expected) << c.name << ", next frame";
        EXPECT_EQ(DrawnCount(renderer), expected.size()) << c.name << ", next frame";
        // The group belongs to the fixture and not to the loop, so it is given up here before the
        // next case creates its own.
        m_buffers->destroy();
    }
}

// A renderer connects only the particles of its emitters; the connections name each end's
// emitter for the draw.
TEST_F(LineRendererTest, OnlyTheMaskedEmittersConnect)
{
    createGroup(64, 2);
    // 0 and 1 of emitter 0, 2 and 3 of emitter 1, all within one cell of each other.
    writeParticles({{0.0f, 0.0f, 0.0f}, {0.01f, 0.0f, 0.0f}, {0.02f, 0.0f, 0.0f}, {0.03f, 0.0f, 0.0f}},
                   {0, 0, 1, 1});
    // Bit i of the mask selects emitter i. With all of them selected the four particles form 4 * 3
    // / 2 = 6 pairs, including those between different emitters.
    const struct
    {
        const char* name;
        uint mask;
        std::set<Pair> pairs;
    } cases[] = {
        {"every emitter", ParticleComponentBase::ALL_EMITTERS, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}},
        {"the first emitter", 0x1u, {{0, 1}}},
        {"the second emitter", 0x2u, {{2, 3}}},
    };
    for (const auto& c : cases)
    {
        // A new renderer for each mask, so that no connection made under the previous one is still
        // alive.
        LineParticleRenderer renderer(m_emitter, &m_particleSystem);
        renderer.m_emitterMask = c.mask;
        update(renderer, 0.0f);
        EXPECT_EQ(Connections(renderer), c.pairs) << c.name;
        for (const glm::uvec4& connection : ReadBuffer<glm::uvec4>(renderer.m_lineConnectionBuffer))
        {
            // Written as a negation so that a NaN life would be skipped too, the same slots that
            // Connections leaves out.
            if (!(glm::uintBitsToFloat(connection.z) > 0.0f))
                continue;
            for (const uint name : {connection.x, connection.y})
                EXPECT_EQ(name >> 27, (name & PARTICLE_MASK) < 2 ? 0u : 1u) << c.name << ": emitter bits";
        }
    }
}

// However crowded, no particle is an end of more than its lines, and its count says how many
// it is an end of.
TEST_F(LineRendererTest, NoParticleHasMoreThanItsLines)
{
    // The cube's diagonal is 0.05 * sqrt(3), about 0.087, and no two particles can be further
    // apart than that. The lower bound on the number of pairs below depends on this.
    std::vector<glm::vec3> cluster(40);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> coordinate(0.0f, 0.05f);
    for (glm::vec3& position : cluster)
        position = glm::vec3(coordinate(random), coordinate(random), coordinate(random));
    for (const uint lines : {1u, 3u, 8u})
    {
        createGroup(64);
        writeParticles(cluster);
        LineParticleRenderer renderer(m_emitter, &m_particleSystem);
        renderer.m_linesPerParticle = lines;
        // The later frames matter: by then many particles are already full, and connections kept
        // from before must count towards the limit along with new ones.
        for (int frame = 0; frame < 3; ++frame)
        {
            const std::string name = std::to_string(lines) + " lines, frame " + std::to_string(frame);
            update(renderer, 0.01f);
            const std::set<Pair> pairs = Connections(renderer);
            // Sized to the group's 64 slots, so the whole count buffer can be compared, including
            // the zeros of the 24 slots without a particle.
            const std::vector<uint> degrees = Degrees(pairs, 64);
            const std::vector<uint> counts = ReadBuffer<uint>(renderer.m_lineConnectionCountBuffer);
            EXPECT_EQ(counts, degrees) << name;
            EXPECT_LE(*std::max_element(degrees.begin(), degrees.end()), lines) << name;
            // Every pair is close: at least half of the lines that could be are made.
            EXPECT_GE(pairs.size(), lines * cluster.size() / 4) << name;
            EXPECT_EQ(DrawnCount(renderer), pairs.size()) << name;
        }
        m_buffers->destroy();
    }
}

// A connection lives for its life and then ends, also when its particles stay apart; a
// particle that dies takes its connections along.
TEST_F(LineRendererTest, ConnectionsEndAfterTheirLife)
{
    createGroup(16);
    writeParticles({{0.0f, 0.0f, 0.0f}, {0.05f, 0.0f, 0.0f}, {0.5f, 0.0f, 0.0f}, {0.55f, 0.0f, 0.0f}});
    LineParticleRenderer renderer(m_emitter, &m_particleSystem);
    renderer.m_lineConnectionLife = 1.0f;
    // The frame that makes a connection takes nothing off its life; the frames below only add up
    // if it starts with the full 1.0 and not with 0.75.
    update(renderer, 0.25f);
    ASSERT_EQ(Connections(renderer), (std::set<Pair>{{0, 1}, {2, 3}}));

    // Apart from now on, and particle 3 is dead (out of the alive list, past its life).
    writeParticles({{0.0f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.0f}, {0.5f, 0.0f, 0.0f}, {0.55f, 0.0f, 0.0f}}, {}, {0, 1, 2});
    // Has to follow writeParticles, which sets every age back to 0. An age of 2e6 is past the life
    // of 1e6 written there.
    TestSupport::WriteBuffer(m_buffers->m_ageBuffer, std::vector<float>{0.0f, 0.0f, 0.0f, 2e6f});
    // The life of 0-1 runs 1.0, 0.6, 0.2, -0.2, so it is gone in the third frame although its ends
    // moved apart before the first. 2-3 ends in the first frame because particle 3 is dead. The
    // new positions are at least 0.5 apart, so nothing new connects.
    const struct
    {
        float elapsed;
        std::set<Pair> pairs;
    } frames[] = {{0.4f, {{0, 1}}}, {0.4f, {{0, 1}}}, {0.4f, {}}, {0.4f, {}}};
    float total = 0.0f;
    for (const auto& frame : frames)
    {
        total += frame.elapsed;
        update(renderer, frame.elapsed);
        const std::string name = "after " + std::to_string(total) + " s";
        EXPECT_EQ(Connections(renderer), frame.pairs) << name;
        EXPECT_EQ(DrawnCount(renderer), frame.pairs.size()) << name;
        const std::vector<uint> counts = ReadBuffer<uint>(renderer.m_lineConnectionCountBuffer);
        // A connection is counted at both ends. When 2-3 ends, the count of the surviving particle
        // 2 has to fall too, or it would lose one of its lines for good.
        EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0u), 2 * frame.pairs.size()) << name;
    }
}

// Variances draw each connection's own life and opacity within their ranges.
TEST_F(LineRendererTest, VariancesStayInTheirRanges)
{
    std::vector<glm::vec3> cloud(400);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> coordinate(-0.3f, 0.3f);
    for (glm::vec3& position : cloud)
        position = glm::vec3(coordinate(random), coordinate(random), coordinate(random));
    createGroup(512);
    writeParticles(cloud);
    LineParticleRenderer renderer(m_emitter, &m_particleSystem);
    renderer.m_lineConnectionAlpha = 0.5f;
    renderer.m_lineConnectionAlphaVariance = 0.25f;
    renderer.m_lineConnectionLife = 2.0f;
    renderer.m_lineConnectionLifeVariance = 1.0f;
    // With no time elapsed, the lives read below are the ones drawn, not yet shortened.
    update(renderer, 0.0f);
    std::set<float> lives;
    std::set<float> alphas;
    for (const glm::uvec4& connection : ReadBuffer<glm::uvec4>(renderer.m_lineConnectionBuffer))
    {
        const float life = glm::uintBitsToFloat(connection.z);
        if (!(life > 0.0f))
            continue;
        // The opacity is kept as a half float, whose steps between 0.5 and 1 are about 0.0005,
        // hence the 1e-3 allowed below. The life in z is a full float and is held to 2 - 1 and 2 +
        // 1 exactly.
        const glm::vec2 alphaAndLife = glm::unpackHalf2x16(connection.w);
        EXPECT_GE(life, 1.0f);
        EXPECT_LE(life, 3.0f);
        EXPECT_GE(alphaAndLife.x, 0.25f - 1e-3f);
        EXPECT_LE(alphaAndLife.x, 0.75f + 1e-3f);
        lives.insert(life);
        alphas.insert(alphaAndLife.x);
    }
    // One value shared by all connections would leave a single entry in each set.
    EXPECT_GT(lives.size(), 20u) << "lives differ per connection";
    EXPECT_GT(alphas.size(), 20u) << "opacities differ per connection";
}

// A reset ends every connection: nothing is drawn until the next update connects again.
TEST_F(LineRendererTest, ResetEndsTheConnections)
{
    // The renderer is reset before any group exists, so reset must cope with buffers that were
    // never created.
    LineParticleRenderer renderer(m_emitter, &m_particleSystem);
    EXPECT_EQ(renderer.reset(), ERROR_CODE_NONE) << "nothing to clear before the first update";

    createGroup(16);
    writeParticles({{0.0f, 0.0f, 0.0f}, {0.05f, 0.0f, 0.0f}});
    update(renderer, 0.0f);
    ASSERT_EQ(Connections(renderer).size(), 1u);
    ASSERT_EQ(renderer.reset(), ERROR_CODE_NONE);
    // The buffers are still there after a reset and can be read; their connections, the counter
    // and the counts per particle must all be cleared together, or the next update would start
    // from counts without connections.
    EXPECT_TRUE(Connections(renderer).empty());
    EXPECT_EQ(DrawnCount(renderer), 0u);
    const std::vector<uint> counts = ReadBuffer<uint>(renderer.m_lineConnectionCountBuffer);
    EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [](uint count) { return count == 0; }));

    TestSupport::PassRecorder recorder;
    ASSERT_EQ(renderer.render(*m_scene), ERROR_CODE_NONE);
    const Mesh& line = Scene::s_lineMesh;
    // The fields are GL's indexed indirect command: index count, instance count, first index, base
    // vertex, base instance. The draw is still issued, but with 0 instances of the two-index line.
    EXPECT_EQ(LastDrawCommand(), (std::vector<uint>{2u, 0u, line.m_firstIndex, line.m_baseVertex, 0u}))
        << "no instance after the reset";

    update(renderer, 0.0f);
    EXPECT_EQ(Connections(renderer).size(), 1u) << "the next update connects again";

    // No line a particle: nothing runs and nothing is drawn, whatever the buffers still hold.
    renderer.m_linesPerParticle = 0;
    LineParticleRenderer none(m_emitter, &m_particleSystem);
    none.m_linesPerParticle = 0;
    // One renderer still has buffers with a live connection, the other never made any; both have
    // to stay silent in update and render.
    for (LineParticleRenderer* zero : {&renderer, &none})
    {
        nextFrame();
        TestSupport::PassRecorder silent;
        ASSERT_EQ(zero->update(*m_scene, 0.1f), ERROR_CODE_NONE);
        ASSERT_EQ(zero->render(*m_scene), ERROR_CODE_NONE);
        EXPECT_TRUE(silent.passes().empty());
    }
    // An update without lines must return before it creates its buffers.
    EXPECT_EQ(none.m_lineConnectionBuffer.getBuffer(), 0u);
}

// The compaction visits every slot in slices of at most 0xffff groups, each with its first slot.
TEST_F(LineRendererTest, CompactionRunsInSlices)
{
    createGroup(100000);
    writeParticles({{0.0f, 0.0f, 0.0f}, {0.05f, 0.0f, 0.0f}});
    LineParticleRenderer renderer(m_emitter, &m_particleSystem);
    renderer.m_linesPerParticle = 50;
    // The frame is advanced before the recorders exist, so that they see the passes of this one
    // update only.
    nextFrame();
    TestSupport::PassRecorder recorder;
    IndirectRecorder indirect;
    ASSERT_EQ(renderer.update(*m_scene, 0.0f), ERROR_CODE_NONE);
    std::vector<std::pair<uint, uint>> slices;
    for (const RecordedPass& pass : recorder.passes())
        if (pass.m_kernel == "CompactParticleLines")
            slices.push_back({pass.value<uint>("DispatchIndex"), pass.m_groups[0]});
    // 0xffff groups is the most that every GL implementation must accept in one dimension. 100000
    // * 50 gives 5,000,000 slots: the first slice covers 64 * 65535 = 4,194,240, and the remaining
    // 805,760 take 12,590 groups. DispatchIndex carries the first slot of a slice, not the slice's
    // number.
    const uint slice = 64 * 0xffff;
    EXPECT_EQ(slices, (std::vector<std::pair<uint, uint>>{{0u, 0xffffu}, {slice, (5000000 - slice + 63) / 64}}));
    // The direct passes (runs of one kernel count once, the scan's own kernels left out), and
    // the three indirect ones over the alive particles.
    const std::vector<std::string> direct = {"ClearBuffer", "WriteParticleBuffers", "CompactParticleLines",
                                             "ClearBuffer"};
    std::vector<std::string> seen;
    for (const RecordedPass& pass : recorder.passes())
        if (std::find(direct.begin(), direct.end(), pass.m_kernel) != direct.end() &&
            (seen.empty() || seen.back() != pass.m_kernel))
            seen.push_back(pass.m_kernel);
    EXPECT_EQ(seen, direct);
    std::vector<std::string> indirectKernels;
    for (const RecordedPass& pass : indirect.passes())
        indirectKernels.push_back(pass.m_kernel);
    // The order is part of the expectation: the particles are counted, then scattered, and
    // connected only after both.
    EXPECT_EQ(indirectKernels,
              (std::vector<std::string>{"CountParticleLines", "ScatterParticleLines", "ConnectParticleLines"}));
    EXPECT_EQ(Connections(renderer).size(), 1u);
}

// A zero or negative cell size reaches the kernels as 1e-6; the grid and emitter values too.
TEST_F(LineRendererTest, ValuesReachTheKernels)
{
    createGroup(16, 2);
    writeParticles({{0.0f, 0.0f, 0.0f}});
    const struct
    {
        float cellSize;
        float sent;
    } cases[] = {{0.0f, 1e-6f}, {-1.0f, 1e-6f}, {1e-6f, 1e-6f}, {0.25f, 0.25f}};
    // The single particle belongs to emitter 0 while the mask selects emitter 1, so nothing can
    // connect; the kernels still have to be dispatched, and their bindings are what is checked.
    for (const auto& c : cases)
    {
        LineParticleRenderer renderer(m_emitter, &m_particleSystem);
        renderer.m_cellSize = c.cellSize;
        renderer.m_emitterMask = 0x2u;
        renderer.m_linesPerParticle = 5;
        nextFrame();
        IndirectRecorder recorder;
        ASSERT_EQ(renderer.update(*m_scene, 0.5f), ERROR_CODE_NONE);
        const RecordedPass* count = FindPass(recorder.passes(), "CountParticleLines");
        const RecordedPass* connect = FindPass(recorder.passes(), "ConnectParticleLines");
        // Both pointers are needed below; without this check a missing pass would crash the test
        // instead of failing it.
        ASSERT_TRUE(count && connect) << c.cellSize;
        EXPECT_EQ(count->value<float>("CellSize"), c.sent) << c.cellSize;
        // 16 slots at three to a cell, rounded up.
        EXPECT_EQ(count->value<uint>("CellCount"), 6u) << c.cellSize;
        EXPECT_EQ(count->value<uint>("EmitterMask"), 0x2u) << c.cellSize;
        EXPECT_EQ(connect->value<uint>("LinesPerParticle"), 5u) << c.cellSize;
        EXPECT_EQ(connect->value<float>("ElapsedTime"), 0.5f) << c.cellSize;
        EXPECT_EQ(Rendering::RenderInterface::s_program, nullptr) << "the render state is back";
    }
}

// The mended counts: a slot total past the storage block limit (1e5 x 42950, which 32 bits
// would wrap to 32704) and a capacity past 0x7ffffff are refused with one log line while they
// hold, and nothing runs or is written; the earlier connections stay.
TEST_F(LineRendererTest, OversizedConnectionsAreRefusedOnce)
{
    createGroup(100000);
    writeParticles({{0.0f, 0.0f, 0.0f}, {0.05f, 0.0f, 0.0f}});
    LineParticleRenderer fresh(m_emitter, &m_particleSystem);
    // 4,295,000,000 slots of 16 bytes each come to about 69 GB.
    fresh.m_linesPerParticle = 42950;
    {
        LogCapture log;
        TestSupport::PassRecorder recorder;
        IndirectRecorder indirect;
        // Three refused frames but one log line: the refusal is remembered for as long as it
        // lasts. Each update still returns no error, so the caller's frame goes on.
        for (int frame = 0; frame < 3; ++frame)
        {
            nextFrame();
            ASSERT_EQ(fresh.update(*m_scene, 0.1f), ERROR_CODE_NONE);
        }
        EXPECT_EQ(log.count("exceeds the storage block limit"), 1u);
        EXPECT_TRUE(recorder.passes().empty() && indirect.passes().empty()) << "no pass runs";
        EXPECT_EQ(fresh.m_lineConnectionBuffer.getBuffer(), 0u) << "no buffer is made";
        EXPECT_EQ(fresh.m_particleGridHashBuffer.getBuffer(), 0u) << "no buffer is made";
        // Rendering after nothing but refused updates has to cope with the missing buffers and
        // issue no draw.
        ASSERT_EQ(fresh.render(*m_scene), ERROR_CODE_NONE);
        EXPECT_TRUE(recorder.passes().empty()) << "nothing is drawn";
    }

    LineParticleRenderer renderer(m_emitter, &m_particleSystem);
    renderer.m_linesPerParticle = 2;
    update(renderer, 0.0f);
    ASSERT_EQ(Connections(renderer).size(), 1u);
    // The buffer's GL name is kept to show that a refused update does not replace the buffer.
    const uint connectionBuffer = renderer.m_lineConnectionBuffer.getBuffer();
    renderer.m_linesPerParticle = 42950;
    {
        LogCapture log;
        TestSupport::PassRecorder recorder;
        for (int frame = 0; frame < 2; ++frame)
        {
            nextFrame();
            ASSERT_EQ(renderer.update(*m_scene, 0.1f), ERROR_CODE_NONE);
        }
        EXPECT_EQ(log.count("exceeds the storage block limit"), 1u);
        EXPECT_TRUE(recorder.passes().empty());
    }
    EXPECT_EQ(renderer.m_lineConnectionBuffer.getBuffer(), connectionBuffer);
    // No pass ran during the two refused frames, so nothing took their 0.2 s off the connection's
    // life either.
    EXPECT_EQ(Connections(renderer).size(), 1u) << "the earlier connection stays";

    // Back within the limit, the next refusal is told again.
    renderer.m_linesPerParticle = 2;
    // An accepted update in between is what makes the renderer ready to log again.
    update(renderer, 0.0f);
    renderer.m_linesPerParticle = 42950;
    {
        LogCapture log;
        update(renderer, 0.0f);
        EXPECT_EQ(log.count("exceeds the storage block limit"), 1u);
    }

    // The capacity the connections can name: 0x7ffffff passes that test (and meets the storage
    // limit instead), 0x8000000 is refused with its own line. The byte size alone stands in for
    // a group that large.
    const uint byteSize = m_buffers->m_positionBuffer.m_byteSize;
    const struct
    {
        uint capacity;
        size_t capacityLines;
        size_t storageLines;
    } cases[] = {{0x7ffffff, 0, 1}, {0x8000000, 1, 0}};
    // The expected line counts are 0 on one side in both rows, so a capacity that is too large
    // must be refused before the storage limit is looked at.
    for (const auto& c : cases)
    {
        LineParticleRenderer large(m_emitter, &m_particleSystem);
        m_buffers->m_positionBuffer.m_byteSize = c.capacity * 16u;
        LogCapture log;
        TestSupport::PassRecorder recorder;
        // EXPECT rather than ASSERT, because leaving the test here would skip the line that puts
        // the real byte size back.
        for (int frame = 0; frame < 2; ++frame)
            EXPECT_EQ(large.update(*m_scene, 0.1f), ERROR_CODE_NONE) << c.capacity;
        m_buffers->m_positionBuffer.m_byteSize = byteSize;
        EXPECT_EQ(log.count("Cannot render as lines more than 134217727 particles (0x3: Invalid operation)"),
                  c.capacityLines)
            << c.capacity;
        EXPECT_EQ(log.count("exceeds the storage block limit"), c.storageLines) << c.capacity;
        EXPECT_TRUE(recorder.passes().empty()) << c.capacity;
        EXPECT_EQ(large.m_lineConnectionBuffer.getBuffer(), 0u) << c.capacity;
    }
}

// The lines land between their particles' pixels, premultiplied over the frame in the
// particles' colour and faded by their opacity, projected without the jitter.
TEST_F(LineRendererTest, LinesAreDrawnBetweenTheirParticles)
{
    createGroup(16);
    // The two ends are 1.2 apart, within the cell of 1.5 set below, and the third particle is
    // about 1.9 from each of them. Equal heights put the line on one pixel row.
    const glm::vec3 left(-0.6f, 0.3f, 0.0f);
    const glm::vec3 right(0.6f, 0.3f, 0.0f);
    const glm::vec3 far(0.0f, -1.5f, 0.0f);
    const glm::vec4 color(1.0f, 0.5f, 0.0f, 1.0f);
    writeParticles({left, right, far}, {}, {}, color);
    LineParticleRenderer renderer(m_emitter, &m_particleSystem);
    renderer.m_cellSize = 1.5f;
    renderer.m_linesPerParticle = 1;
    renderer.m_lineConnectionAlpha = 0.5f;
    // A long life and an update without elapsed time leave the line at the very start of its life
    // when it is drawn.
    renderer.m_lineConnectionLife = 100.0f;
    update(renderer, 0.0f);
    ASSERT_EQ(Connections(renderer), (std::set<Pair>{{0, 1}})) << "the far particle has no neighbour";

    Fill(Frame(), [](uint, uint) { return BACKGROUND; });
    ASSERT_EQ(renderer.render(*m_scene), ERROR_CODE_NONE);
    // Lines are drawn without jitter, so render has to change the camera's flag; later passes of
    // the frame still need it set.
    EXPECT_EQ(Rendering::RenderInterface::s_camera.m_flags & Camera::CAMERA_FLAG_JITTERED,
              uint(Camera::CAMERA_FLAG_JITTERED))
        << "the camera's jitter flag is back";
    const std::vector<glm::vec4> texels = Read(Frame());
    // Premultiplied blending: the line adds (0.5, 0.25, 0, 0.5) and lets half of the background
    // through, (0, 0, 0.5, 0.5), which gives (0.5, 0.25, 0.5, 1).
    const glm::vec4 expected = glm::vec4(glm::vec3(color) * 0.5f, 0.5f) + BACKGROUND * 0.5f;
    const glm::ivec2 a = Project(left);
    const glm::ivec2 b = Project(right);
    // The scan below walks a single row, so it is only valid when both ends project to the same
    // one.
    ASSERT_EQ(a.y, b.y);
    uint drawn = 0;
    // The two end pixels are left out, since whether the rasterizer covers them depends on where
    // the ends fall within the pixel.
    for (int x = a.x + 1; x < b.x; ++x)
    {
        const glm::vec4 pixel = At(texels, {x, a.y});
        const bool lineHere = glm::all(glm::lessThan(glm::abs(pixel - expected), glm::vec4(2e-3f)));
        drawn += lineHere;
    }
    // A tenth of the pixels may miss, in whole numbers, so single pixels that land on a
    // neighbouring row do not fail the test.
    EXPECT_GE(drawn, uint(b.x - a.x - 1) * 9 / 10) << "the row between the two particles carries the line";
    uint changed = 0;
    for (uint y = 0; y < SIZE; ++y)
        for (uint x = 0; x < SIZE; ++x)
            if (At(texels, glm::ivec2(x, y)) != BACKGROUND)
            {
                ++changed;
                // One row of slack covers a line that falls between two pixel rows; anything
                // further away would be a wrong projection or a line to the third particle.
                EXPECT_LE(std::abs(int(y) - a.y), 1) << "pixel (" << x << ", " << y << ") away from the line";
            }
    // Every pixel counted as drawn differs from the background, so fewer changed pixels would mean
    // that the two scans contradict each other.
    EXPECT_GE(changed, drawn);
}
