#include "Particles/Internal/SPHSolver.h"

#include "Particles/ParticleBounds.h"
#include "Particles/ParticleAffectors.h"
#include "Particles/ParticleBuffers.h"
#include "Particles/Particles.h"

#include "../../ContainerTestSupport.h"
#include "../../Lighting/LightingTestSupport.h"
#include "../../Rendering/CommandTestSupport.h"
#include "../../Rendering/DispatchLogTestSupport.h"
#include "../ParticleTestSupport.h"
#include "SparseTilesTestSupport.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"

#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace Particles;
using Particles::Internal::SPHSolver;
using Particles::Internal::SPHSolverProgram;
using TestSupport::DispatchLog;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;

namespace
{
    constexpr float STEP = 1.0f / 24.0f;
    // A particle old enough to have a velocity of its own from the previous step.
    constexpr float OLD_AGE = 10.0f;
    constexpr const char* RADIUS_LINE = "gives no usable kernel weights; the fluid is not simulated (0x2: Invalid argument)";

    struct Particle
    {
        glm::vec3 position;
        uint emitter = 0;
        glm::vec3 velocity{0.0f};
        float age = OLD_AGE;
        // The age the velocity was written at, as affectors stamp it.
        float stamp = OLD_AGE - STEP;
    };

    // The density the kernels define, in double over a uniform neighbour grid of cell h: the
    // Poly6 sum over the masked particles within h, in units where the inside of a lattice of
    // spacing h / 2 has density 1.
    std::vector<double> CpuDensities(const std::vector<Particle>& particles, uint mask, float smoothingRadius)
    {
        const double h = smoothingRadius;
        const double latticeSum = 5.15625;
        std::map<std::tuple<int, int, int>, std::vector<uint>> cells;
        const auto cellOf = [&](const glm::vec3& p) {
            return std::make_tuple(int(std::floor(p.x / h)), int(std::floor(p.y / h)), int(std::floor(p.z / h)));
        };
        for (uint i = 0; i < particles.size(); ++i)
            if ((mask >> particles[i].emitter) & 1u)
                cells[cellOf(particles[i].position)].push_back(i);
        std::vector<double> densities(particles.size(), 0.0);
        for (uint i = 0; i < particles.size(); ++i)
        {
            if (!((mask >> particles[i].emitter) & 1u))
                continue;
            const auto [cx, cy, cz] = cellOf(particles[i].position);
            double sum = 0.0;
            for (int z = cz - 1; z <= cz + 1; ++z)
                for (int y = cy - 1; y <= cy + 1; ++y)
                    for (int x = cx - 1; x <= cx + 1; ++x)
                    {
                        const auto it = cells.find({x, y, z});
                        if (it == cells.end())
                            continue;
                        for (const uint j : it->second)
                        {
                            const glm::dvec3 d = glm::dvec3(particles[i].position) - glm::dvec3(particles[j].position);
                            const double r2 = glm::dot(d, d);
                            if (r2 < h * h)
                                sum += std::pow(h * h - r2, 3.0);
                        }
                    }
            densities[i] = sum / (std::pow(h, 6.0) * latticeSum);
        }
        return densities;
    }

    // A jittered cubic block of side x side x side particles, emitters taken in turn.
    std::vector<Particle> Block(int side, glm::vec3 corner, float spacing, float jitter, uint emitterCount, uint seed)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> offset(-jitter, jitter);
        std::vector<Particle> particles;
        particles.reserve(size_t(side) * side * side);
        for (int z = 0; z < side; ++z)
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x)
                {
                    Particle particle;
                    particle.position =
                        corner + glm::vec3(x, y, z) * spacing + glm::vec3(offset(random), offset(random), offset(random));
                    particle.emitter = uint(particles.size()) % emitterCount;
                    particles.push_back(particle);
                }
        return particles;
    }

    class SPHSolverTest : public TestSupport::CommandGpuTest
    {
    protected:
        void SetUp() override
        {
            CommandGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            // The grid takes 16 bytes of frame scratch per particle slot.
            ASSERT_EQ(Rendering::Terminate(), ERROR_CODE_NONE);
            ASSERT_EQ(Rendering::Initialize(64, 64, 8u << 20), ERROR_CODE_NONE);
            ASSERT_EQ(ParticleBounds::DestroyBuffers(), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            m_solver.reset();
            m_buffers.reset();
            EXPECT_EQ(ParticleBounds::DestroyBuffers(), ERROR_CODE_NONE);
            CommandGpuTest::TearDown();
        }

        // A group holding the particles alive as a frame's compaction leaves them, with their ages
        // and velocities.
        ParticleBuffers& makeGroup(const std::vector<Particle>& particles, uint capacity = 0)
        {
            std::vector<TestSupport::TiledParticle> tiled;
            for (const Particle& particle : particles)
                tiled.push_back({particle.position, particle.emitter});
            m_buffers = TestSupport::MakeCompactedGroup(tiled, capacity);
            writeParticles(particles);
            return *m_buffers;
        }

        // Moves the group's particles (same slots, same alive list): positions, ages, and the
        // velocity in both of the pair.
        void writeParticles(const std::vector<Particle>& particles)
        {
            const uint capacity = m_buffers->getMaxParticleCount();
            std::vector<glm::vec4> positions(capacity, glm::vec4(0.0f));
            std::vector<glm::vec4> velocities(capacity, glm::vec4(0.0f));
            std::vector<float> ages(capacity, 0.0f);
            for (size_t i = 0; i < particles.size(); ++i)
            {
                positions[i] = glm::vec4(particles[i].position, 1.0f);
                velocities[i] = glm::vec4(particles[i].velocity, particles[i].stamp);
                ages[i] = particles[i].age;
            }
            TestSupport::WriteBuffer(m_buffers->m_positionBuffer, positions);
            for (Rendering::StorageBuffer<glm::vec4>& buffer : m_buffers->m_velocityBuffers)
                TestSupport::WriteBuffer(buffer, velocities);
            TestSupport::WriteBuffer(m_buffers->m_ageBuffer, ages);
            // The bounds follow the positions.
            m_buffers->m_aabbValid = 0;
        }

        // What the application does between two turns; the finish stands in for the pool fences.
        void nextFrame()
        {
            Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
            glFinish();
            ++m_application->m_frameCount;
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
        }

        ErrorCode solve(uint mask = 0xffffffff, float elapsedTime = STEP)
        {
            nextFrame();
            const ErrorCode code = m_solver->solveForFluid(m_scene, *m_buffers, elapsedTime, mask);
            glFinish();
            return code;
        }

        std::vector<glm::vec4> forces() const { return ReadBuffer<glm::vec4>(m_solver->m_forceBuffer); }
        std::vector<float> densities() const { return ReadBuffer<float>(m_solver->m_densityBuffer); }

        Scene m_scene;
        std::unique_ptr<ParticleBuffers> m_buffers;
        std::unique_ptr<SPHSolver> m_solver = std::make_unique<SPHSolver>();
    };

    template <typename T>
    T ParameterValue(uint parameter)
    {
        T value;
        std::memcpy(&value, Particles::Internal::g_sphSolverProgram.getParameter(parameter).m_value, sizeof(T));
        return value;
    }
} // namespace

// About 1e5 particles of two emitters: the densities the density pass gathers through the grid
// equal a CPU sum over a uniform grid of cell h, for every emitter and for one of them alone.
TEST_F(SPHSolverTest, DensitiesOfALatticeBlockEqualACpuNeighbourGridReference)
{
    const float h = m_solver->m_smoothingRadius;
    const std::vector<Particle> particles = Block(46, glm::vec3(-1.1f, 0.3f, -1.2f), 0.5f * h, 0.15f * h, 2, 11);
    makeGroup(particles);
    for (const uint mask : {0xffffffffu, 0x2u})
    {
        const std::string name = "mask " + std::to_string(mask);
        ASSERT_EQ(solve(mask), ERROR_CODE_NONE) << name;
        const std::vector<float> gpu = densities();
        const std::vector<double> cpu = CpuDensities(particles, mask, h);
        uint mismatches = 0;
        std::vector<double> selected;
        for (size_t i = 0; i < particles.size(); ++i)
        {
            if (!((mask >> particles[i].emitter) & 1u))
                continue;
            if (std::abs(gpu[i] - cpu[i]) > 1e-3 * cpu[i] && mismatches++ < 5)
                ADD_FAILURE() << name << ": particle " << i << " has density " << gpu[i] << ", the reference " << cpu[i];
            selected.push_back(cpu[i]);
        }
        EXPECT_EQ(mismatches, 0u) << name;
        // The lattice's inside is the unit of density (half of it with half the particles).
        std::nth_element(selected.begin(), selected.begin() + selected.size() / 2, selected.end());
        EXPECT_NEAR(selected[selected.size() / 2], mask == 0xffffffffu ? 1.0 : 0.5, 0.15) << name;
    }
}

// The step's passes in order, each in its debug group, with the values they get: HasHistory 0 on
// the first step, 1 for the same mask, 0 for another mask and after the group's capacity changed;
// the clamped parameters and the box rule as the kernels see them. The caller's render state
// comes back unchanged.
TEST_F(SPHSolverTest, StepsPassHistoryClampsAndTheBoxToTheKernels)
{
    const SPHSolverProgram& program = Particles::Internal::g_sphSolverProgram;
    const std::vector<Particle> particles = Block(6, glm::vec3(0.0f), 0.05f, 0.0f, 1, 3);
    makeGroup(particles);
    struct Seen
    {
        uint hasHistory = 99;
        float restDensity = -1.0f, pressureScale = -1.0f, viscosity = -1.0f;
        glm::vec3 minBounds{-1.0f}, maxBounds{-1.0f};
        std::vector<std::string> kernels;
    };
    const struct
    {
        const char* name;
        uint mask;
        uint capacity;
        float restDensity, pressureScale, viscosity;
        glm::vec3 minBounds, maxBounds;
        uint hasHistory;
        float seenRest, seenPressure, seenViscosity;
        glm::vec3 seenMin, seenMax;
    } cases[] = {
        {"the first step", 0xffffffffu, 0, 1.0f, 5.0f, 50.0f, glm::vec3(-1.0f), glm::vec3(1.0f), 0, 1.0f, 5.0f, 50.0f,
         glm::vec3(-1.0f), glm::vec3(1.0f)},
        {"the same mask", 0xffffffffu, 0, 0.0f, -5.0f, -1.0f, glm::vec3(-1.0f), glm::vec3(1.0f, -1.0f, 1.0f), 1,
         0.000001f, 0.0f, 0.0f, glm::vec3(0.0f), glm::vec3(0.0f)},
        {"another mask", 0x1u, 0, 2.0f, 5.0f, 50.0f, glm::vec3(1.0f), glm::vec3(1.0f), 0, 2.0f, 5.0f, 50.0f,
         glm::vec3(0.0f), glm::vec3(0.0f)},
        {"the same mask again", 0x1u, 0, 2.0f, 5.0f, 50.0f, glm::vec3(0.0f), glm::vec3(2.0f), 1, 2.0f, 5.0f, 50.0f,
         glm::vec3(0.0f), glm::vec3(2.0f)},
        {"a larger capacity", 0x1u, 400, 2.0f, 5.0f, 50.0f, glm::vec3(0.0f), glm::vec3(2.0f), 0, 2.0f, 5.0f, 50.0f,
         glm::vec3(0.0f), glm::vec3(2.0f)},
        {"a smaller capacity", 0x1u, 300, 2.0f, 5.0f, 50.0f, glm::vec3(0.0f), glm::vec3(2.0f), 0, 2.0f, 5.0f, 50.0f,
         glm::vec3(0.0f), glm::vec3(2.0f)},
        {"the same capacity", 0x1u, 300, 2.0f, 5.0f, 50.0f, glm::vec3(0.0f), glm::vec3(2.0f), 1, 2.0f, 5.0f, 50.0f,
         glm::vec3(0.0f), glm::vec3(2.0f)},
    };
    uint capacity = m_buffers->getMaxParticleCount();
    for (const auto& c : cases)
    {
        if (c.capacity != 0 && c.capacity != capacity)
        {
            makeGroup(particles, c.capacity);
            capacity = c.capacity;
        }
        m_solver->m_restDensity = c.restDensity;
        m_solver->m_pressureScale = c.pressureScale;
        m_solver->m_viscosity = c.viscosity;
        m_solver->m_minBounds = c.minBounds;
        m_solver->m_maxBounds = c.maxBounds;
        Seen seen;
        const TestSupport::DebugGroupRecorder groups;
        // The caller's program and kernel, as AffectSPH leaves them around the step.
        Rendering::RenderInterface::s_program = &Particles::g_particleBuffersProgram;
        Rendering::RenderInterface::s_computePipelineState = nullptr;
        {
            const DispatchLog log;
            DispatchLog::s_observer = [&](const std::string& entry) {
                if (entry != "ComputeDensitySPH" && entry != "WriteSPHArgs" && entry != "ComputeVelocitySPH" &&
                    entry != "ComputeForceSPH")
                    return;
                seen.kernels.push_back(entry);
                if (entry != "ComputeForceSPH")
                    return;
                seen.hasHistory = ParameterValue<uint>(program.m_hasHistory);
                seen.restDensity = ParameterValue<float>(program.m_restDensity);
                seen.pressureScale = ParameterValue<float>(program.m_pressureScale);
                seen.viscosity = ParameterValue<float>(program.m_viscosity);
                seen.minBounds = ParameterValue<glm::vec3>(program.m_minBounds);
                seen.maxBounds = ParameterValue<glm::vec3>(program.m_maxBounds);
            };
            ASSERT_EQ(solve(c.mask), ERROR_CODE_NONE) << c.name;
        }
        EXPECT_EQ(seen.kernels, (std::vector<std::string>{"ComputeDensitySPH", "WriteSPHArgs", "ComputeVelocitySPH",
                                                          "ComputeForceSPH"}))
            << c.name;
        EXPECT_EQ(Rendering::RenderInterface::s_program, &Particles::g_particleBuffersProgram) << c.name;
        EXPECT_EQ(Rendering::RenderInterface::s_computePipelineState, nullptr) << c.name;
        for (const char* group : {"SPHSolver", "ComputeDensitySPH", "ComputeVelocitySPH", "ComputeForceSPH"})
            EXPECT_EQ(groups.count(group), 1u) << c.name << ": " << group;
        EXPECT_EQ(seen.hasHistory, c.hasHistory) << c.name;
        EXPECT_EQ(seen.restDensity, c.seenRest) << c.name;
        EXPECT_EQ(seen.pressureScale, c.seenPressure) << c.name;
        EXPECT_EQ(seen.viscosity, c.seenViscosity) << c.name;
        EXPECT_EQ(seen.minBounds, c.seenMin) << c.name;
        EXPECT_EQ(seen.maxBounds, c.seenMax) << c.name;
        EXPECT_EQ(m_solver->m_previousEmitterMask, c.mask) << c.name;
        // Per-particle buffers follow the group's capacity both ways, per-cell ones the grid's.
        EXPECT_EQ(m_solver->m_forceBuffer.getElementCount(), capacity) << c.name;
        EXPECT_EQ(m_solver->m_densityBuffer.getElementCount(), capacity) << c.name;
        EXPECT_EQ(m_solver->m_cellPositionBuffer.getElementCount(),
                  m_solver->m_particleGrid.getMaxOccupiedTileCount() * 64)
            << c.name;
        EXPECT_EQ(m_solver->m_cellVelocityBuffer.getElementCount(), m_solver->m_cellPositionBuffer.getElementCount())
            << c.name;
        // The members stay as the owner wrote them.
        EXPECT_EQ(m_solver->m_restDensity, c.restDensity) << c.name;
    }
}

// With history the force entries' w tells how much each density grew since the previous step;
// without it, nothing grew.
TEST_F(SPHSolverTest, DensityGrowthNeedsHistory)
{
    const float h = m_solver->m_smoothingRadius;
    const std::vector<Particle> loose = Block(10, glm::vec3(0.0f), 0.5f * h, 0.1f * h, 1, 5);
    std::vector<Particle> packed = loose;
    for (Particle& particle : packed)
        particle.position *= 0.9f;
    makeGroup(loose);

    ASSERT_EQ(solve(), ERROR_CODE_NONE);
    const std::vector<float> before = densities();
    for (const glm::vec4& force : forces())
        ASSERT_EQ(force.w, 0.0f) << "the first step has no history";

    writeParticles(packed);
    ASSERT_EQ(solve(), ERROR_CODE_NONE);
    const std::vector<float> after = densities();
    const std::vector<glm::vec4> grown = forces();
    for (size_t i = 0; i < packed.size(); ++i)
    {
        ASSERT_GT(after[i], before[i]) << "particle " << i << " was packed closer";
        ASSERT_NEAR(grown[i].w, after[i] - before[i], 1e-4f * after[i]) << "particle " << i;
    }

    ASSERT_EQ(solve(0x1u), ERROR_CODE_NONE);
    for (const glm::vec4& force : forces())
        ASSERT_EQ(force.w, 0.0f) << "another mask has no history";
}

// A smoothing radius of 0, a negative or NaN one, or one whose weights are no finite float makes
// no grid and runs no kernel; the forces exist and are zero, so the affector changes nothing; the
// line is logged once. A usable radius afterwards simulates again.
TEST_F(SPHSolverTest, AnUnusableSmoothingRadiusLeavesZeroForces)
{
    const std::vector<Particle> particles = Block(8, glm::vec3(0.0f), 0.03f, 0.0f, 1, 3);
    const LogCapture log;
    for (const float radius : {0.0f, 1e-6f, -0.1f, std::numeric_limits<float>::quiet_NaN()})
    {
        const std::string name = "radius " + std::to_string(radius);
        m_solver = std::make_unique<SPHSolver>();
        makeGroup(particles);
        m_solver->m_smoothingRadius = radius;
        {
            const DispatchLog dispatches;
            ASSERT_EQ(solve(), ERROR_CODE_NONE) << name;
            EXPECT_TRUE(DispatchLog::s_entries.empty()) << name << ": " << DispatchLog::s_entries.front();
        }
        EXPECT_EQ(m_solver->m_particleGrid.getMaxTileCount(), 0u) << name << ": no grid";
        EXPECT_EQ(m_solver->debugGrid(m_scene), ERROR_CODE_NONE) << name << ": nothing to draw";
        const std::vector<glm::vec4> zero = forces();
        ASSERT_EQ(zero.size(), particles.size()) << name;
        for (const glm::vec4& force : zero)
            ASSERT_EQ(force, glm::vec4(0.0f)) << name;
    }
    EXPECT_EQ(log.count(RADIUS_LINE), 1u);

    // A solver that simulated keeps no stale forces when its radius turns unusable.
    m_solver->m_smoothingRadius = 0.1f;
    ASSERT_EQ(solve(), ERROR_CODE_NONE);
    const std::vector<glm::vec4> simulated = forces();
    EXPECT_NE(simulated.front(), glm::vec4(0.0f)) << "gravity at least";
    EXPECT_GT(m_solver->m_particleGrid.getMaxTileCount(), 0u);
    m_solver->m_smoothingRadius = 0.0f;
    ASSERT_EQ(solve(), ERROR_CODE_NONE);
    for (const glm::vec4& force : forces())
        ASSERT_EQ(force, glm::vec4(0.0f));
    EXPECT_EQ(log.count(RADIUS_LINE), 1u) << "still once";
}

// A grid build that fails is reported with its call and ends the step, with the new mask kept.
TEST_F(SPHSolverTest, AFailedGridKeepsTheNewMask)
{
    ParticleBuffers uncreated;
    m_solver->m_previousEmitterMask = 1;
    const LogCapture log;
    EXPECT_NE(m_solver->solveForFluid(m_scene, uncreated, STEP, 6u), ERROR_CODE_NONE);
    EXPECT_EQ(log.count("`m_particleGrid.buildGrid(scene, particleBuffers, emitterMask)' failed"), 1u);
    EXPECT_EQ(m_solver->m_previousEmitterMask, 6u);
    EXPECT_EQ(m_solver->m_forceBuffer.getBuffer(), 0u);
}

// Particles farther apart than h feel only gravity and the box: the acceleration brings the
// previous velocity to what keeps each particle inside the box after the step; a zero box leaves
// the fluid unbounded; a particle born this step, or in a slot another particle's velocity was
// written to, counts as at rest; a paused step moves nothing;
// no particle goes faster than half a smoothing radius per step.
TEST_F(SPHSolverTest, LoneParticlesFallInsideTheBox)
{
    const float h = m_solver->m_smoothingRadius;
    const glm::vec3 g = m_solver->m_gravity;
    const glm::vec3 low(-1.0f, 0.0f, -1.0f);
    const glm::vec3 high(1.0f, 2.0f, 1.0f);
    const float maxSpeed = 0.5f * h / STEP;
    const struct
    {
        const char* name;
        Particle particle;
        bool box;
        float elapsedTime;
    } cases[] = {
        {"at rest mid-air", {glm::vec3(0.0f, 1.0f, 0.0f)}, true, STEP},
        {"falling onto the floor", {glm::vec3(0.5f, 0.02f, 0.0f), 0, glm::vec3(0.0f, -1.0f, 0.0f)}, true, STEP},
        {"resting on the floor", {glm::vec3(-0.5f, 0.001f, 0.5f)}, true, STEP},
        {"racing at a wall", {glm::vec3(0.95f, 1.0f, 0.0f), 0, glm::vec3(3.0f, 0.0f, -3.0f)}, true, STEP},
        {"below the floor", {glm::vec3(0.0f, -0.3f, 0.5f)}, true, STEP},
        {"outside two walls", {glm::vec3(1.2f, 2.5f, -0.5f)}, true, STEP},
        {"without a box", {glm::vec3(0.5f, -0.3f, -0.5f), 0, glm::vec3(0.0f, -1.0f, 0.0f)}, false, STEP},
        {"too fast", {glm::vec3(-0.5f, 1.0f, -0.5f), 0, glm::vec3(100.0f, 0.0f, 0.0f)}, false, STEP},
        {"born this step", {glm::vec3(0.0f, 1.5f, 0.5f), 0, glm::vec3(7.0f, 0.0f, 0.0f), STEP, 0.0f}, true, STEP},
        {"in a slot written for another particle",
         {glm::vec3(-0.5f, 1.5f, 0.0f), 0, glm::vec3(0.0f, 0.0f, 7.0f), OLD_AGE, OLD_AGE + 1.0f},
         true,
         STEP},
        {"paused", {glm::vec3(0.5f, 1.5f, 0.5f), 0, glm::vec3(1.0f, 0.0f, 0.0f)}, true, 0.0f},
    };
    // Each particle alone: they stand 0.5 apart, far beyond h.
    std::vector<Particle> particles;
    for (const auto& c : cases)
        particles.push_back(c.particle);
    for (const auto& [box, elapsedTime] : {std::pair{true, STEP}, std::pair{false, STEP}, std::pair{true, 0.0f}})
        {
            makeGroup(particles);
            m_solver->m_minBounds = box ? low : glm::vec3(0.0f);
            m_solver->m_maxBounds = box ? high : glm::vec3(0.0f);
            ASSERT_EQ(solve(0xffffffff, elapsedTime), ERROR_CODE_NONE);
            const std::vector<glm::vec4> accelerations = forces();
            for (size_t i = 0; i < std::size(cases); ++i)
            {
                const auto& c = cases[i];
                if (c.box != box || c.elapsedTime != elapsedTime)
                    continue;
                const glm::vec3 a(accelerations[i]);
                if (elapsedTime == 0.0f)
                {
                    EXPECT_EQ(a, glm::vec3(0.0f)) << c.name;
                    continue;
                }
                const bool own = c.particle.age > elapsedTime && c.particle.stamp > 0.0f &&
                                 c.particle.stamp < c.particle.age;
                const glm::vec3 base = own ? c.particle.velocity : glm::vec3(0.0f);
                const glm::vec3 velocity = base + a * elapsedTime;
                const glm::vec3 next = c.particle.position + velocity * elapsedTime;
                if (box)
                {
                    EXPECT_TRUE(glm::all(glm::greaterThanEqual(next, low)) && glm::all(glm::lessThanEqual(next, high)))
                        << c.name << " ends at " << next.x << ", " << next.y << ", " << next.z;
                    const bool inside = glm::all(glm::greaterThan(c.particle.position, low)) &&
                                        glm::all(glm::lessThan(c.particle.position, high));
                    const glm::vec3 free = base + g * elapsedTime;
                    const glm::vec3 freeNext = c.particle.position + free * elapsedTime;
                    const bool staysIn = glm::all(glm::greaterThan(freeNext, low + 0.01f * h)) &&
                                         glm::all(glm::lessThan(freeNext, high - 0.01f * h));
                    if (inside && staysIn)
                    {
                        EXPECT_NEAR(glm::length(a - g), 0.0f, 1e-3f) << c.name << ": gravity alone";
                    }
                    // One pushed back in from outside may go as fast as the way back needs.
                    if (inside)
                    {
                        EXPECT_LE(glm::length(velocity), maxSpeed * 1.0001f) << c.name;
                    }
                    continue;
                }
                if (glm::length(c.particle.velocity + g * elapsedTime) < maxSpeed)
                {
                    EXPECT_NEAR(glm::length(a - g), 0.0f, 1e-3f) << c.name << ": gravity alone";
                }
                EXPECT_LE(glm::length(velocity), maxSpeed * 1.0001f) << c.name;
            }
        }
}

// Two particles closer than h push each other apart with equal and opposite accelerations; two at
// one place part as well.
TEST_F(SPHSolverTest, CloseParticlesPushApart)
{
    m_solver->m_gravity = glm::vec3(0.0f);
    m_solver->m_pressureScale = 50.0f;
    m_solver->m_restDensity = 0.01f;
    const glm::vec3 centre(0.3f, 0.4f, 0.5f);
    const glm::vec3 apart(0.02f, 0.01f, -0.015f);
    makeGroup({{centre - apart}, {centre + apart}, {glm::vec3(2.0f)}, {glm::vec3(2.0f)}});
    ASSERT_EQ(solve(), ERROR_CODE_NONE);
    const std::vector<glm::vec4> accelerations = forces();
    const glm::vec3 first(accelerations[0]), second(accelerations[1]);
    EXPECT_GT(glm::dot(second, apart), 0.0f);
    EXPECT_LT(glm::dot(first, apart), 0.0f);
    EXPECT_NEAR(glm::length(first + second), 0.0f, 1e-3f * glm::length(first));
    EXPECT_NEAR(glm::length(glm::cross(first, apart)), 0.0f, 1e-3f * glm::length(first) * glm::length(apart))
        << "along the line between them";
    const glm::vec3 third(accelerations[2]), fourth(accelerations[3]);
    EXPECT_GT(glm::length(third), 0.0f);
    EXPECT_GT(glm::length(fourth), 0.0f);
    EXPECT_NE(third, fourth);
}


// A 16^3 block dropped into a box and stepped for five seconds as AffectSPH and the advection
// apply the forces (the previous velocity plus the acceleration times the step, stamped with the
// age; then the position moved by it): no particle ever leaves the box, the block falls and
// spreads, its mean density ends near the rest density and it comes to rest.
TEST_F(SPHSolverTest, ABlockSteppedByItsForcesSettlesInTheBox)
{
    const float h = m_solver->m_smoothingRadius;
    const glm::vec3 low(0.0f), high(2.0f, 3.0f, 2.0f);
    m_solver->m_minBounds = low;
    m_solver->m_maxBounds = high;
    std::vector<Particle> particles = Block(16, glm::vec3(0.6f, 1.0f, 0.6f), 0.5f * h, 0.05f * h, 1, 3);
    const auto centreHeight = [&] {
        double sum = 0.0;
        for (const Particle& particle : particles)
            sum += particle.position.y;
        return sum / double(particles.size());
    };
    const double startHeight = centreHeight();
    makeGroup(particles);
    double meanDensity = 0.0, meanSpeed = 0.0;
    for (int step = 0; step < 120; ++step)
    {
        writeParticles(particles);
        ASSERT_EQ(solve(), ERROR_CODE_NONE) << "step " << step;
        const std::vector<glm::vec4> accelerations = forces();
        const std::vector<float> stepDensities = densities();
        meanDensity = meanSpeed = 0.0;
        for (size_t i = 0; i < particles.size(); ++i)
        {
            Particle& p = particles[i];
            const bool own = p.age > STEP && p.stamp > 0.0f && p.stamp < p.age;
            p.velocity = (own ? p.velocity : glm::vec3(0.0f)) + glm::vec3(accelerations[i]) * STEP;
            p.position += p.velocity * STEP;
            p.stamp = p.age;
            p.age += STEP;
            ASSERT_TRUE(glm::all(glm::greaterThanEqual(p.position, low)) && glm::all(glm::lessThanEqual(p.position, high)))
                << "particle " << i << " left the box at step " << step;
            meanDensity += stepDensities[i] / double(particles.size());
            meanSpeed += glm::length(p.velocity) / double(particles.size());
        }
    }
    EXPECT_LT(centreHeight(), startHeight - 1.0) << "the block fell to the floor";
    EXPECT_NEAR(meanDensity, m_solver->m_restDensity, 0.25);
    EXPECT_LT(meanSpeed, 0.1) << "settled";
}

// More occupied tiles than one dispatch axis takes groups: the per-cell pass still turns every
// cell into its particles. One particle per tile, 41^3 tiles.
TEST_F(SPHSolverTest, ThePerCellPassReachesTilesPastOneDispatchAxis)
{
    const float tileEdge = 4.0f * m_solver->m_smoothingRadius / 3.0f;
    std::vector<Particle> particles = Block(41, glm::vec3(0.01f), tileEdge, 0.0f, 1, 3);
    const uint count = uint(particles.size());
    ASSERT_GT(count, 65535u);
    makeGroup(particles);
    ASSERT_EQ(solve(), ERROR_CODE_NONE);
    // As if the grid had counted these tiles five frames ago.
    TestSupport::FakeAsyncCounters(m_solver->m_particleGrid.m_asyncCounterBuffers, m_solver->m_particleGrid.m_asyncCounters,
                                   glm::uvec2(44u * 44u * 44u, count), m_application->getFrameCount() + 1);
    ASSERT_EQ(solve(), ERROR_CODE_NONE);
    ASSERT_GE(m_solver->m_particleGrid.getMaxOccupiedTileCount(), count);
    const std::vector<glm::vec4> cells = ReadBuffer<glm::vec4>(m_solver->m_cellPositionBuffer);
    double counted = 0.0;
    for (const glm::vec4& cell : cells)
        counted += cell.w;
    EXPECT_EQ(counted, double(count)) << "every particle in its cell";
    const std::vector<float> alone = densities();
    EXPECT_NEAR(alone.back(), alone.front(), 1e-6f) << "each particle alone in its reach";
}

// The same block stepped by the particle system with an SPH affector: the affector drives the
// solver and applies its forces, the system advects. No particle ever leaves the box, the block
// falls, and its mean density ends near the rest density.
TEST_F(SPHSolverTest, ABlockUnderAnSPHAffectorStaysInItsBoxAndSettles)
{
    ASSERT_EQ(Rendering::VertexDataStore::Create(0x4000, 0x10000, 64), ERROR_CODE_NONE);
    ASSERT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NONE);
    {
        const float h = m_solver->m_smoothingRadius;
        const glm::vec3 low(0.0f), high(2.0f, 3.0f, 2.0f);
        const std::vector<Particle> block = Block(16, glm::vec3(0.6f, 1.0f, 0.6f), 0.5f * h, 0.05f * h, 1, 3);
        const uint count = uint(block.size());
        ParticleSystem system;
        const ObjectRef<Emitter> group = m_scene.createObject<Emitter>();
        ASSERT_TRUE(group.isValid());
        ParticleBuffers& buffers = *group.resolve()->getParticleBuffers();
        ASSERT_EQ(buffers.create(count), ERROR_CODE_NONE);
        ASSERT_EQ(buffers.acquireEmitterIndex(), 0);
        SPHParticleAffector* affector = system.addComponent<SPHParticleAffector>(group);
        ASSERT_NE(affector, nullptr);
        affector->m_emitterMask = 0xffffffffu;
        affector->m_minBounds = low;
        affector->m_maxBounds = high;

        std::vector<glm::vec4> positions(count);
        std::vector<uint> alive(count);
        for (uint i = 0; i < count; ++i)
        {
            positions[i] = glm::vec4(block[i].position, 1.0f);
            alive[i] = i;
        }
        TestSupport::WriteBuffer(buffers.m_positionBuffer, positions);
        for (Rendering::StorageBuffer<glm::vec4>& velocities : buffers.m_velocityBuffers)
            TestSupport::WriteBuffer(velocities, std::vector<glm::vec4>(count, glm::vec4(0.0f)));
        TestSupport::WriteBuffer(buffers.m_initialVelocityBuffer, std::vector<glm::vec4>(count, glm::vec4(0.0f)));
        TestSupport::WriteBuffer(buffers.m_emitterBuffer, std::vector<uint>(count, 0u));
        TestSupport::WriteBuffer(buffers.m_ageBuffer, std::vector<float>(count, 1.0f));
        TestSupport::WriteBuffer(buffers.m_lifeBuffer, std::vector<float>(count, 1000.0f));
        TestSupport::WriteBuffer(buffers.m_aliveListBuffer, alive);
        TestSupport::WriteBuffer(buffers.m_aliveListCountBuffer, std::vector<uint>{count});
        TestSupport::WriteBuffer(buffers.m_deadListCountBuffer, std::vector<uint>{0u});
        buffers.m_emitterResetFlags = 0;

        const auto centreHeight = [&](const std::vector<glm::vec4>& at) {
            double sum = 0.0;
            for (const glm::vec4& position : at)
                sum += position.y;
            return sum / double(at.size());
        };
        const double startHeight = centreHeight(positions);
        for (int frame = 0; frame < 120; ++frame)
        {
            nextFrame();
            ASSERT_EQ(system.update(m_scene, STEP), ERROR_CODE_NONE) << "frame " << frame;
            glFinish();
            ASSERT_EQ(ReadBuffer<uint>(buffers.m_aliveListCountBuffer).at(0), count) << "frame " << frame;
            positions = ReadBuffer<glm::vec4>(buffers.m_positionBuffer);
            for (uint i = 0; i < count; ++i)
                ASSERT_TRUE(glm::all(glm::greaterThanEqual(glm::vec3(positions[i]), low)) &&
                            glm::all(glm::lessThanEqual(glm::vec3(positions[i]), high)))
                    << "particle " << i << " left the box at frame " << frame;
        }
        EXPECT_LT(centreHeight(positions), startHeight - 1.0) << "the block fell to the floor";
        const std::vector<float> densities = ReadBuffer<float>(affector->m_sphSolver.m_densityBuffer);
        const double meanDensity = std::accumulate(densities.begin(), densities.end(), 0.0) / double(count);
        EXPECT_NEAR(meanDensity, affector->m_restDensity, 0.25);
        system.clear();
        m_scene.destroyObject<Emitter>(group);
    }
    EXPECT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE);
    EXPECT_EQ(Rendering::VertexDataStore::Destroy(), ERROR_CODE_NONE);
}
