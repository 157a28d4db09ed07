#include "Particles/ParticleAffectors.h"
#include "Particles/ParticleBuffers.h"
#include "Procedurals/Internal/ShaderMerger.h"

#include "Cloning/CloningSystem.h"

#include "../Compositing/CompositingTestSupport.h"
#include "../ContainerTestSupport.h"
#include "../Procedurals/MeshSDFTestSupport.h"
#include "ParticleDispatchTestSupport.h"
#include "ParticleTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/packing.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace Particles;
using TestSupport::IndirectDispatchRecorder;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;
using TestSupport::RecordedPass;

namespace
{
    constexpr uint COUNT = 100000;
    constexpr uint ALL = ParticleComponentBase::ALL_EMITTERS;
    constexpr uint AFFECTED_VELOCITY = 1;
    const float NaN = std::numeric_limits<float>::quiet_NaN();

    // One particle as the tests write it; the alive list holds the particles in per-emitter
    // segments, as the compaction leaves them.
    struct Particle
    {
        glm::vec3 position{0.0f};
        glm::vec3 initialPosition{0.0f};
        glm::vec3 velocity{0.0f};
        glm::vec3 initialVelocity{0.0f};
        glm::vec4 ageCoefficients{1.0f};
        float age = 0.5f;
        float life = 100.0f;
        uint emitter = 0;
    };

    glm::uvec2 Pack(const glm::vec4& value)
    {
        return {glm::packHalf2x16(glm::vec2(value.x, value.y)), glm::packHalf2x16(glm::vec2(value.z, value.w))};
    }

    glm::vec4 Halved(const glm::vec4& value)
    {
        return glm::vec4(glm::unpackHalf2x16(Pack(value).x), glm::unpackHalf2x16(Pack(value).y));
    }

    std::string Describe(const glm::vec3& v)
    {
        return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
    }

    float Bernstein(const glm::vec4& c, float t)
    {
        const float s = 1.0f - t;
        return s * s * s * c.x + 3.0f * s * s * t * c.y + 3.0f * s * t * t * c.z + t * t * t * c.w;
    }

    float NormalizedAge(const Particle& p)
    {
        return p.life > 0.0f ? std::clamp(p.age / p.life, 0.0f, 1.0f) : 1.0f;
    }

    // What the particle would move with without an affector this frame.
    glm::vec3 NaturalVelocity(const Particle& p)
    {
        return p.initialVelocity * Bernstein(Halved(p.ageCoefficients), NormalizedAge(p));
    }

    // The reference of the field kernels: the strength at the particle, falling linearly from the
    // affector's origin to its radius, along the age curve when it has one.
    float FieldWeight(const ParticleAffectorBase& affector, const Particle& p)
    {
        const float radius = affector.m_affectorRadius;
        const float falloff =
            radius > 0.0f
                ? std::clamp(1.0f - glm::distance(p.position, glm::vec3(affector.m_transform[3])) / radius, 0.0f, 1.0f)
                : 0.0f;
        const glm::vec4 c = affector.m_ageCoefficients;
        const float age = c == glm::vec4(1.0f) ? 1.0f : Bernstein(c, NormalizedAge(p));
        return affector.m_velocityScale * 0.25f * falloff * age;
    }

    glm::vec3 VelocityField(const ParticleAffectorBase& affector, const Particle& p)
    {
        return FieldWeight(affector, p) * glm::vec3(affector.m_transform[1]);
    }

    glm::vec3 VortexField(const ParticleAffectorBase& affector, const Particle& p)
    {
        const glm::vec3 local = glm::vec3(glm::inverse(affector.m_transform) * glm::vec4(p.position, 1.0f));
        const glm::vec3 tangent(local.z, 0.0f, -local.x);
        if (glm::length(tangent) == 0.0f)
            return glm::vec3(0.0f);
        return FieldWeight(affector, p) * glm::normalize(glm::mat3(affector.m_transform) * tangent);
    }

    class ParticleAffectTest : public TestSupport::CompositingGpuTest
    {
    protected:
        void SetUp() override
        {
            CompositingGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            m_emitter = m_scene->createObject<Emitter>();
            ASSERT_TRUE(m_emitter.isValid());
            m_buffers = m_emitter.resolve()->getParticleBuffers();
            ASSERT_NE(m_buffers, nullptr);
            m_particleSystem.m_cloningSystem = &m_cloning;
            MakeFrame(16, 16);
        }

        void TearDown() override
        {
            if (m_emitter.isValid())
                m_scene->destroyObject(m_emitter);
            m_particleSystem.clear();
            m_cloning.clear();
            CompositingGpuTest::TearDown();
        }

        void createGroup(uint capacity, uint emitterCount)
        {
            ASSERT_EQ(m_buffers->create(capacity), ERROR_CODE_NONE);
            for (uint i = 0; i < emitterCount; ++i)
                ASSERT_EQ(m_buffers->acquireEmitterIndex(), int(i));
            m_buffers->m_emitterResetFlags = 0;
        }

        // The particles in the first slots, alive in per-emitter segments, with this frame's
        // flags of each emitter; the other slots are dead. Both velocity buffers get the
        // particles' velocities.
        void writeParticles(const std::vector<Particle>& particles, const std::vector<uint>& flags = {})
        {
            const size_t capacity = m_buffers->getMaxParticleCount();
            std::vector<glm::vec4> positions(capacity, glm::vec4(0.0f));
            std::vector<glm::vec4> initialPositions(capacity, glm::vec4(0.0f));
            std::vector<glm::vec4> velocities(capacity, glm::vec4(0.0f));
            std::vector<glm::vec4> initialVelocities(capacity, glm::vec4(0.0f));
            std::vector<glm::uvec2> coefficients(capacity, Pack(glm::vec4(1.0f)));
            std::vector<float> ages(capacity, 0.0f);
            std::vector<float> lives(capacity, 0.0f);
            std::vector<uint> emitters(capacity, 0);
            std::vector<uint> counts(EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT, 0);
            for (size_t i = 0; i < particles.size(); ++i)
            {
                const Particle& p = particles[i];
                positions[i] = glm::vec4(p.position, 1.0f);
                initialPositions[i] = glm::vec4(p.initialPosition, 1.0f);
                velocities[i] = glm::vec4(p.velocity, 0.0f);
                initialVelocities[i] = glm::vec4(p.initialVelocity, 0.0f);
                coefficients[i] = Pack(p.ageCoefficients);
                ages[i] = p.age;
                lives[i] = p.life;
                emitters[i] = p.emitter;
                ++counts[p.emitter];
            }
            std::vector<uint> alive(particles.size());
            std::iota(alive.begin(), alive.end(), 0u);
            std::stable_sort(alive.begin(), alive.end(),
                             [&](uint a, uint b) { return particles[a].emitter < particles[b].emitter; });
            std::vector<uint> starts(counts.size(), 0);
            std::exclusive_scan(counts.begin(), counts.end(), starts.begin(), 0u);
            std::vector<uint> allFlags(EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT, 0);
            std::copy(flags.begin(), flags.end(), allFlags.begin());
            std::vector<uint> dead;
            for (size_t slot = capacity; slot-- > particles.size();)
                dead.push_back(uint(slot));

            const uint current = m_buffers->m_currentBufferIndex;
            TestSupport::WriteBuffer(m_buffers->m_positionBuffer, positions);
            TestSupport::WriteBuffer(m_buffers->m_initialPositionBuffer, initialPositions);
            for (Rendering::StorageBuffer<glm::vec4>& buffer : m_buffers->m_velocityBuffers)
                TestSupport::WriteBuffer(buffer, velocities);
            TestSupport::WriteBuffer(m_buffers->m_initialVelocityBuffer, initialVelocities);
            TestSupport::WriteBuffer(m_buffers->m_velocityAgeCoefficientsBuffer, coefficients);
            TestSupport::WriteBuffer(m_buffers->m_ageBuffer, ages);
            TestSupport::WriteBuffer(m_buffers->m_lifeBuffer, lives);
            TestSupport::WriteBuffer(m_buffers->m_emitterBuffer, emitters);
            TestSupport::WriteBuffer(m_buffers->m_perEmitterCountBuffer, counts);
            TestSupport::WriteBuffer(m_buffers->m_perEmitterIndexBuffer, starts);
            TestSupport::WriteBuffer(m_buffers->m_perEmitterFlagsBuffers[current], allFlags);
            TestSupport::WriteBuffer(m_buffers->m_aliveListBuffer, alive);
            TestSupport::WriteBuffer(m_buffers->m_aliveListCountBuffer, std::vector<uint>{uint(particles.size())});
            TestSupport::WriteBuffer(m_buffers->m_deadListBuffer, dead);
            TestSupport::WriteBuffer(m_buffers->m_deadListCountBuffer, std::vector<uint>{uint(dead.size())});
        }

        std::vector<glm::vec3> readVec3(const Rendering::StorageBuffer<glm::vec4>& buffer, size_t count) const
        {
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            const std::vector<glm::vec4> values = ReadBuffer<glm::vec4>(buffer);
            std::vector<glm::vec3> result(count);
            std::transform(values.begin(), values.begin() + long(count), result.begin(),
                           [](const glm::vec4& v) { return glm::vec3(v); });
            return result;
        }

        std::vector<glm::vec3> readVelocities(size_t count) const
        {
            return readVec3(m_buffers->m_velocityBuffers[m_buffers->m_currentBufferIndex], count);
        }

        // What the application does between two turns; the finish stands in for the pool fences.
        void nextFrame()
        {
            Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
            glFinish();
            ++m_application->m_frameCount;
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
        }

        // COUNT particles in a cube of half-size `extent` around `centre`, each emitter taking
        // every emitterCount-th, with random initial velocities, ages and velocity-age curves.
        static std::vector<Particle> Scatter(uint emitterCount, const glm::vec3& centre, float extent)
        {
            std::mt19937 random(11);
            std::uniform_real_distribution<float> coordinate(-extent, extent);
            std::uniform_real_distribution<float> unit(0.0f, 1.0f);
            std::vector<Particle> particles(COUNT);
            for (uint i = 0; i < COUNT; ++i)
            {
                Particle& p = particles[i];
                p.position = centre + glm::vec3(coordinate(random), coordinate(random), coordinate(random));
                p.initialVelocity = glm::vec3(unit(random), unit(random), unit(random)) - 0.5f;
                p.velocity = glm::vec3(unit(random), -unit(random), unit(random));
                p.ageCoefficients = glm::vec4(unit(random), unit(random), 1.0f, unit(random));
                p.life = 1.0f + unit(random);
                p.age = unit(random) * p.life;
                p.emitter = i % emitterCount;
            }
            return particles;
        }

        // Compares every particle's velocity with the expectation, stopping after a few failures.
        static void ExpectVectors(const std::vector<glm::vec3>& actual, const std::vector<Particle>& particles,
                                  const std::function<glm::vec3(const Particle&)>& expected, const std::string& name)
        {
            int failures = 0;
            for (size_t i = 0; i < particles.size() && failures < 5; ++i)
            {
                const glm::vec3 want = expected(particles[i]);
                const float tolerance = 1e-5f + 1e-4f * glm::length(want);
                if (glm::length(actual[i] - want) <= tolerance)
                    continue;
                ++failures;
                ADD_FAILURE() << name << ": particle " << i << " is " << Describe(actual[i]) << ", expected "
                              << Describe(want);
            }
        }

        static size_t CompiledComputePrograms() { return Rendering::Program::GetComputePrograms().m_map.size(); }

        Cloning::CloningSystem m_cloning;
        ParticleSystem m_particleSystem;
        ObjectRef<Emitter> m_emitter;
        ParticleBuffers* m_buffers = nullptr;
    };

    // A transform that moves, turns and stretches, so that the fields' frames are not the world's.
    glm::mat4 PlacedTransform()
    {
        glm::mat4 transform = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, -2.0f, 0.5f));
        transform = glm::rotate(transform, 0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, -0.5f)));
        return glm::scale(transform, glm::vec3(1.5f, 0.75f, 2.0f));
    }
} // namespace

// The affect state's switches follow the age curve and the spread (NaN counting as different),
// are on only during the affector's dispatch, and the values reach the kernel as the affector
// gives them: the scale times 0.25, the inverse transform computed in double precision.
TEST_F(ParticleAffectTest, StateSetsSwitchesAndValuesForTheDispatchOnly)
{
    createGroup(64, 1);
    writeParticles(std::vector<Particle>(8));
    const struct
    {
        const char* name;
        glm::vec4 ageCoefficients;
        float spread;
        float velocityScale;
        bool ageSwitch;
        bool spreadSwitch;
    } cases[] = {
        {"a flat curve, no spread", glm::vec4(1.0f), 0.0f, 1.0f, false, false},
        {"a falling last value", glm::vec4(1.0f, 1.0f, 1.0f, 0.5f), 0.0f, 2.0f, true, false},
        {"a NaN control value", glm::vec4(1.0f, NaN, 1.0f, 1.0f), 0.0f, 1.0f, true, false},
        {"a small spread", glm::vec4(1.0f), 0.01f, -4.0f, false, true},
        {"a NaN spread", glm::vec4(1.0f), NaN, 0.0f, false, true},
        {"a negative zero spread", glm::vec4(1.0f), -0.0f, 1.0f, false, false},
        {"both", glm::vec4(0.0f, 1.0f, 1.0f, 1.0f), 3.0f, 1.0f, true, true},
    };
    const glm::mat4 transform = PlacedTransform();
    const glm::mat4 inverse = glm::mat4(glm::inverse(glm::dmat4(transform)));
    VelocityParticleAffector affector(m_emitter, &m_particleSystem);
    affector.m_transform = transform;
    affector.m_affectorRadius = 3.5f;
    Rendering::Program* const program = Rendering::RenderInterface::s_program;
    for (const auto& c : cases)
    {
        affector.m_ageCoefficients = c.ageCoefficients;
        affector.m_affectorSpread = c.spread;
        affector.m_velocityScale = c.velocityScale;
        IndirectDispatchRecorder recorder;
        ASSERT_EQ(affector.affect(*m_scene, 0.03f), ERROR_CODE_NONE) << c.name;
        const RecordedPass* pass = IndirectDispatchRecorder::Find("AffectVelocity");
        ASSERT_NE(pass, nullptr) << c.name;
        EXPECT_EQ(pass->switchOn("HAS_AGE_COEFFICIENTS"), c.ageSwitch) << c.name;
        EXPECT_EQ(pass->switchOn("HAS_ANGLE_SPREAD"), c.spreadSwitch) << c.name;
        EXPECT_FALSE(pass->switchOn("USE_NORMALIZE_BY_AREA")) << c.name;
        EXPECT_FALSE(g_hasAgeCoefficientsSwitch.m_enabled) << c.name << ": cleared after the call";
        EXPECT_FALSE(g_hasAngleSpreadSwitch.m_enabled) << c.name << ": cleared after the call";
        EXPECT_EQ(pass->value<float>("VelocityScale"), c.velocityScale * 0.25f) << c.name;
        EXPECT_EQ(pass->value<glm::mat4>("TransformInverse"), inverse) << c.name;
        EXPECT_EQ(pass->value<glm::mat4>("Transform"), transform) << c.name;
        EXPECT_EQ(pass->value<float>("AffectorRadius"), 3.5f) << c.name;
        EXPECT_EQ(pass->value<float>("ElapsedTime"), 0.03f) << c.name;
        EXPECT_EQ(pass->value<uint>("EmitterMask"), ALL) << c.name;
        EXPECT_EQ(pass->value<glm::uvec2>("Params"), glm::uvec2(0u)) << c.name << ": not set";
        EXPECT_EQ(Rendering::RenderInterface::s_program, program) << c.name;
        EXPECT_EQ(g_particleAffectProgram.getParameter(g_particleAffectProgram.m_velocityBuffer).getResource().m_resource,
                  nullptr)
            << c.name << ": the bindings are reset";
    }
}

// The noise affectors advance their time by t x speed x 0.5 (back for a negative t) and pass
// (time, scale x 0.5); 48 frames of 1/24 s at speed 1 make 1.0.
TEST_F(ParticleAffectTest, NoiseTimeAdvancesWithTheSpeed)
{
    createGroup(64, 1);
    writeParticles(std::vector<Particle>(8));
    CurlNoiseParticleAffector curl(m_emitter, &m_particleSystem);
    TurbulenceParticleAffector turbulence(m_emitter, &m_particleSystem);
    const struct
    {
        const char* kernel;
        NoiseParticleAffectorBase* affector;
    } cases[] = {{"AffectCurl", &curl}, {"AffectTurbulence", &turbulence}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.affector->m_noiseTime, 0.0f) << c.kernel;
        for (int frame = 0; frame < 48; ++frame)
            ASSERT_EQ(c.affector->affect(*m_scene, 1.0f / 24.0f), ERROR_CODE_NONE) << c.kernel;
        EXPECT_NEAR(c.affector->m_noiseTime, 1.0f, 1e-6f) << c.kernel;

        c.affector->m_noiseSpeed = 4.0f;
        c.affector->m_noiseScale = 3.0f;
        IndirectDispatchRecorder recorder;
        ASSERT_EQ(c.affector->affect(*m_scene, -0.25f), ERROR_CODE_NONE) << c.kernel;
        EXPECT_NEAR(c.affector->m_noiseTime, 0.5f, 1e-6f) << c.kernel << ": a negative time goes back";
        const RecordedPass* pass = IndirectDispatchRecorder::Find(c.kernel);
        ASSERT_NE(pass, nullptr) << c.kernel;
        EXPECT_EQ(pass->value<glm::vec2>("Params"), glm::vec2(c.affector->m_noiseTime, 1.5f)) << c.kernel;
    }
}

// The velocity and vortex fields against the reference formula, over 1e5 particles of three
// emitters: emitter 1 was already affected this frame (its particles add to their velocity),
// the others start from their initial velocity along the velocity-age curve; a mask leaves the
// other emitters' velocities as they were.
TEST_F(ParticleAffectTest, VelocityAndVortexFieldsMatchTheReference)
{
    createGroup(COUNT, 3);
    const glm::mat4 transform = PlacedTransform();
    const std::vector<Particle> particles = Scatter(3, glm::vec3(transform[3]), 4.0f);
    const std::vector<uint> flags = {0, AFFECTED_VELOCITY, 0};
    VelocityParticleAffector velocity(m_emitter, &m_particleSystem);
    VortexParticleAffector vortex(m_emitter, &m_particleSystem);
    const struct
    {
        const char* name;
        ParticleAffectorBase* affector;
        std::function<glm::vec3(const ParticleAffectorBase&, const Particle&)> field;
        glm::vec4 ageCoefficients;
        uint mask;
    } cases[] = {
        {"velocity", &velocity, VelocityField, glm::vec4(1.0f), ALL},
        {"velocity along an age curve", &velocity, VelocityField, glm::vec4(2.0f, 1.0f, 0.5f, 0.0f), ALL},
        {"velocity for emitters 1 and 2", &velocity, VelocityField, glm::vec4(1.0f), 0x6u},
        {"vortex", &vortex, VortexField, glm::vec4(1.0f), ALL},
        {"vortex along an age curve for emitter 0", &vortex, VortexField, glm::vec4(0.0f, 3.0f, 1.0f, 1.0f), 0x1u},
    };
    for (const auto& c : cases)
    {
        writeParticles(particles, flags);
        ParticleAffectorBase& affector = *c.affector;
        affector.m_transform = transform;
        affector.m_affectorRadius = 3.0f;
        affector.m_velocityScale = 2.5f;
        affector.m_ageCoefficients = c.ageCoefficients;
        affector.m_emitterMask = c.mask;
        ASSERT_EQ(affector.affect(*m_scene, 1.0f / 24.0f), ERROR_CODE_NONE) << c.name;
        ExpectVectors(readVelocities(particles.size()), particles,
                      [&](const Particle& p) {
                          if (((c.mask >> p.emitter) & 1u) == 0)
                              return p.velocity;
                          const glm::vec3 start = flags[p.emitter] & AFFECTED_VELOCITY ? p.velocity : NaturalVelocity(p);
                          return start + c.field(affector, p);
                      },
                      c.name);
    }
}

// A spread turns each particle's push by at most the spread, its length kept, and by a different
// angle for different particles.
TEST_F(ParticleAffectTest, SpreadTurnsThePushWithinTheAngle)
{
    createGroup(4096, 1);
    std::vector<Particle> particles(4096);
    for (Particle& p : particles)
        p.position = glm::vec3(0.0f, 0.5f, 0.0f);
    writeParticles(particles);
    VelocityParticleAffector affector(m_emitter, &m_particleSystem);
    affector.m_affectorSpread = 0.4f;
    affector.m_velocityScale = 4.0f;
    ASSERT_EQ(affector.affect(*m_scene, 1.0f / 24.0f), ERROR_CODE_NONE);
    const glm::vec3 push = VelocityField(affector, particles[0]);
    float smallest = 1.0f;
    float largest = 0.0f;
    for (const glm::vec3& v : readVelocities(particles.size()))
    {
        ASSERT_NEAR(glm::length(v), glm::length(push), 1e-5f);
        const float angle = std::acos(std::clamp(glm::dot(v, push) / (glm::length(v) * glm::length(push)), -1.0f, 1.0f));
        smallest = std::min(smallest, angle);
        largest = std::max(largest, angle);
    }
    EXPECT_LE(largest, 0.4f + 1e-3f);
    EXPECT_GT(largest, 0.35f) << "the spread reaches about its full angle";
    EXPECT_LT(smallest, 0.05f) << "and nearly none";
}

// A code affector's function moves particles by what it returns: through the particle system,
// the particles that stood still move by v x t in one frame. Its parameters (a scalar, a vector,
// a scalar: slots 1, 8, 9) travel as three constant vectors; a new value changes only them and
// builds no program.
TEST_F(ParticleAffectTest, CodeAffectorMovesParticlesByWhatItReturns)
{
    createGroup(256, 1);
    std::vector<Particle> particles(200);
    for (uint i = 0; i < particles.size(); ++i)
        particles[i].position = glm::vec3(float(i), 1.0f, -2.0f);
    writeParticles(particles);
    CodeParticleAffector* affector = m_particleSystem.addComponent<CodeParticleAffector>(m_emitter);
    ASSERT_NE(affector, nullptr);
    affector->m_shaderSource = "vec3 main(uint idx, Particle particle)\r\n{\r\n"
                               "    return vec3(Speed, Direction.y, Lift) + vec3(0.0, 0.0, particle.m_position.x);\r\n}\r\n";
    ASSERT_EQ(affector->m_bindings.resize(3), ERROR_CODE_NONE);
    const char* names[] = {"Speed", "Direction", "Lift"};
    for (uint i = 0; i < 3; ++i)
        Procedurals::Internal::SetBindingName(affector->m_bindings.m_entries[i], names[i]);
    affector->m_bindings.m_entries[1].m_kind = Procedurals::Internal::BINDING_KIND_VECTOR;
    Procedurals::Internal::SetBindingFloat(affector->m_bindings.m_entries[0], 3.0f);
    Procedurals::Internal::SetBindingVector(affector->m_bindings.m_entries[1], glm::vec4(0.0f, -2.0f, 0.0f, 0.0f));
    Procedurals::Internal::SetBindingFloat(affector->m_bindings.m_entries[2], 0.5f);

    const float t = 1.0f / 24.0f;
    {
        IndirectDispatchRecorder recorder;
        ASSERT_EQ(m_particleSystem.update(*m_scene, t), ERROR_CODE_NONE);
        const RecordedPass* pass = IndirectDispatchRecorder::Find("AffectCode");
        ASSERT_NE(pass, nullptr);
        // The range counts words: slots 1, 8, 9 make three vectors of four.
        EXPECT_EQ(pass->binding("ConstantBuffer").getResource().m_count, 12u);
        EXPECT_EQ(pass->binding("ParticleShader").getShader(), &affector->m_mergedShader);
    }
    const std::vector<glm::vec3> moved = readVec3(m_buffers->m_positionBuffer, particles.size());
    for (uint i = 0; i < particles.size(); ++i)
    {
        const glm::vec3 v(3.0f, -2.0f, 0.5f + float(i));
        ASSERT_LT(glm::length(moved[i] - (particles[i].position + v * t)), 1e-4f) << "particle " << i;
    }

    nextFrame();
    const size_t compiled = CompiledComputePrograms();
    const uint64 identifier = affector->m_mergedShader.m_identifier;
    Procedurals::Internal::SetBindingVector(affector->m_bindings.m_entries[1], glm::vec4(0.0f, 4.0f, 0.0f, 0.0f));
    ASSERT_EQ(m_particleSystem.update(*m_scene, t), ERROR_CODE_NONE);
    EXPECT_EQ(CompiledComputePrograms(), compiled) << "a new value builds nothing";
    EXPECT_EQ(affector->m_mergedShader.m_identifier, identifier);
    const std::vector<glm::vec3> again = readVec3(m_buffers->m_positionBuffer, particles.size());
    for (uint i = 0; i < particles.size(); ++i)
        ASSERT_NEAR(again[i].y - moved[i].y, 4.0f * t, 1e-4f) << "particle " << i << " takes the new value";
}

// A function text that does not build (no "main", or nothing at all) skips the pass every frame
// with the same message and no failure; the velocities stay as they were.
TEST_F(ParticleAffectTest, CodeThatDoesNotBuildSkipsThePassEachFrame)
{
    createGroup(64, 1);
    std::vector<Particle> particles(16);
    for (Particle& p : particles)
        p.velocity = glm::vec3(1.0f, 2.0f, 3.0f);
    writeParticles(particles);
    const char* const texts[] = {"vec3 other(uint idx, Particle particle) { return vec3(1.0); }\r\n", ""};
    Rendering::Program* const program = Rendering::RenderInterface::s_program;
    for (const char* text : texts)
    {
        CodeParticleAffector affector(m_emitter, &m_particleSystem);
        affector.m_shaderSource = text;
        LogCapture log;
        IndirectDispatchRecorder recorder;
        for (int frame = 0; frame < 2; ++frame)
            EXPECT_EQ(affector.affect(*m_scene, 0.02f), ERROR_CODE_NONE) << text;
        EXPECT_EQ(log.count("Failed to create shader for particle affect pass (0x3: "), 2u) << text;
        EXPECT_TRUE(IndirectDispatchRecorder::s_passes.empty()) << text;
        EXPECT_EQ(Rendering::RenderInterface::s_program, program) << text;
        for (const glm::vec3& v : readVelocities(particles.size()))
            ASSERT_EQ(v, glm::vec3(1.0f, 2.0f, 3.0f)) << text;
    }
}

// Through the particle system: an affector whose mask is 0 is never called, so its particles
// move with their initial velocity.
TEST_F(ParticleAffectTest, AffectorWithMaskZeroIsNeverCalled)
{
    createGroup(64, 1);
    std::vector<Particle> particles(16);
    for (Particle& p : particles)
        p.initialVelocity = glm::vec3(0.0f, 0.0f, 2.0f);
    writeParticles(particles);
    VelocityParticleAffector* affector = m_particleSystem.addComponent<VelocityParticleAffector>(m_emitter);
    ASSERT_NE(affector, nullptr);
    affector->m_velocityScale = 100.0f;
    affector->m_emitterMask = 0;
    IndirectDispatchRecorder recorder;
    ASSERT_EQ(m_particleSystem.update(*m_scene, 0.02f), ERROR_CODE_NONE);
    EXPECT_EQ(IndirectDispatchRecorder::Find("AffectVelocity"), nullptr);
    const std::vector<glm::vec3> positions = readVec3(m_buffers->m_positionBuffer, particles.size());
    for (const glm::vec3& position : positions)
        ASSERT_LT(glm::length(position - glm::vec3(0.0f, 0.0f, 0.04f)), 1e-6f);
}

// A mesh affector without instances still scans and dispatches over its particles, which find
// nothing to pull towards and keep their velocity; the area switch is on only around the
// dispatch, and the seed arrives rounded with halves away from zero.
TEST_F(ParticleAffectTest, MeshAffectorWithoutInstancesStillScansAndDispatches)
{
    createGroup(64, 2);
    std::vector<Particle> particles(32);
    for (uint i = 0; i < particles.size(); ++i)
    {
        particles[i].initialVelocity = glm::vec3(1.0f, 0.0f, float(i));
        particles[i].emitter = i % 2;
    }
    writeParticles(particles);
    MeshParticleAffector affector(m_emitter, &m_particleSystem);
    const struct
    {
        bool normalizeByArea;
        float seed;
        int sent;
    } cases[] = {{true, 2.5f, 3}, {false, -2.5f, -3}, {true, -0.4f, 0}, {false, 1e20f, std::numeric_limits<int>::max()}};
    for (const auto& c : cases)
    {
        affector.m_normalizeByArea = c.normalizeByArea;
        affector.m_seed = c.seed;
        IndirectDispatchRecorder recorder;
        ASSERT_EQ(affector.affect(*m_scene, 0.02f), ERROR_CODE_NONE) << c.seed;
        const RecordedPass* pass = IndirectDispatchRecorder::Find("AffectMesh");
        ASSERT_NE(pass, nullptr) << c.seed;
        EXPECT_EQ(pass->switchOn("USE_NORMALIZE_BY_AREA"), c.normalizeByArea) << c.seed;
        EXPECT_FALSE(g_useNormalizeByAreaSwitch.m_enabled) << c.seed;
        const glm::ivec2 params = pass->value<glm::ivec2>("Params");
        EXPECT_EQ(params.x, c.sent) << c.seed;
        EXPECT_EQ(params.y, 0) << c.seed << ": no draws";
        ExpectVectors(readVelocities(particles.size()), particles, NaturalVelocity, "no mesh");
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        ASSERT_NE(affector.m_particleMesh.m_triangleCountBuffer.getBuffer(), 0u) << c.seed << ": scanned";
        EXPECT_EQ(ReadBuffer<uint>(affector.m_particleMesh.m_triangleCountBuffer).at(0), 0u) << c.seed;
        // A stale count for the next scan to clear.
        TestSupport::WriteBuffer(affector.m_particleMesh.m_triangleCountBuffer, std::vector<uint>{77u});
    }
}

// The curl affector's flow has no sources: its divergence, measured on a stencil of particles,
// is small beside the flow's own derivatives, which turbulence's is not. Both change as the
// noise time moves on.
TEST_F(ParticleAffectTest, CurlNoiseFlowsWithoutSourcesUnlikeTurbulence)
{
    constexpr uint POINTS = 256;
    constexpr float STEP = 2e-3f;
    createGroup(POINTS * 6, 1);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> coordinate(-3.0f, 3.0f);
    std::vector<Particle> particles;
    for (uint i = 0; i < POINTS; ++i)
    {
        const glm::vec3 centre(coordinate(random), coordinate(random), coordinate(random));
        for (uint axis = 0; axis < 3; ++axis)
            for (const float sign : {1.0f, -1.0f})
            {
                Particle p;
                p.position = centre;
                p.position[int(axis)] += sign * STEP;
                particles.push_back(p);
            }
    }
    CurlNoiseParticleAffector curl(m_emitter, &m_particleSystem);
    TurbulenceParticleAffector turbulence(m_emitter, &m_particleSystem);
    const struct
    {
        const char* name;
        NoiseParticleAffectorBase* affector;
        bool sourceless;
    } cases[] = {{"curl noise", &curl, true}, {"turbulence", &turbulence, false}};
    for (const auto& c : cases)
    {
        // A radius far out keeps the falloff flat over the stencil; scale 2 samples the noise at
        // the world position.
        c.affector->m_affectorRadius = 1e6f;
        c.affector->m_velocityScale = 4.0f;
        c.affector->m_noiseScale = 2.0f;
        writeParticles(particles);
        ASSERT_EQ(c.affector->affect(*m_scene, 0.5f), ERROR_CODE_NONE) << c.name;
        const std::vector<glm::vec3> first = readVelocities(particles.size());
        double divergence = 0.0;
        double derivatives = 0.0;
        for (uint i = 0; i < POINTS; ++i)
        {
            double sum = 0.0;
            for (uint axis = 0; axis < 3; ++axis)
            {
                const float plus = first[6 * i + 2 * axis][int(axis)];
                const float minus = first[6 * i + 2 * axis + 1][int(axis)];
                const double derivative = double(plus - minus) / (2.0 * STEP);
                sum += derivative;
                derivatives += std::abs(derivative);
            }
            divergence += std::abs(sum);
        }
        ASSERT_GT(derivatives, 0.0) << c.name << ": the field varies";
        const double ratio = divergence / derivatives;
        if (c.sourceless)
            EXPECT_LT(ratio, 0.02) << c.name;
        else
            EXPECT_GT(ratio, 0.2) << c.name;

        writeParticles(particles);
        ASSERT_EQ(c.affector->affect(*m_scene, 0.5f), ERROR_CODE_NONE) << c.name;
        const std::vector<glm::vec3> later = readVelocities(particles.size());
        double change = 0.0;
        for (size_t i = 0; i < particles.size(); ++i)
            change += glm::length(later[i] - first[i]);
        EXPECT_GT(change / double(particles.size()), 0.01) << c.name << ": the noise moves with its time";
    }
}

// The mesh affector pulls each particle straight at a point of the meshes' world-space triangles,
// the same point for the same seed frame after frame and another for another seed; by area the
// triangles draw their particles in proportion to their areas, uniformly alike.
TEST_F(ParticleAffectTest, MeshAffectorPullsParticlesAtPointsOfTheTriangles)
{
    constexpr uint PARTICLES = 8000;
    // Two triangles of areas 1 and 3 in the local xy plane, placed turned and stretched.
    TestSupport::TriangleMesh mesh;
    mesh.m_positions = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {10, 0, 0}, {11, 0, 0}, {10, 6, 0}};
    mesh.m_indices = {0, 1, 2, 3, 4, 5};
    const glm::mat4 world = glm::scale(
        glm::rotate(glm::translate(glm::mat4(1.0f), {0, 4, 0}), 0.8f, glm::normalize(glm::vec3(1, 2, 3))), {1.0f, 2.0f, 1.0f});
    std::array<std::array<glm::vec3, 3>, 2> triangles;
    for (uint t = 0; t < 2; ++t)
        for (uint k = 0; k < 3; ++k)
            triangles[t][k] = glm::vec3(world * glm::vec4(mesh.m_positions[mesh.m_indices[3 * t + k]], 1.0f));
    // The triangle that holds a point, -1 for none.
    const auto holder = [&](const glm::vec3& point) {
        for (int t = 0; t < 2; ++t)
        {
            const std::array<glm::vec3, 3>& c = triangles[size_t(t)];
            const glm::vec3 normal = glm::normalize(glm::cross(c[1] - c[0], c[2] - c[0]));
            if (std::abs(glm::dot(point - c[0], normal)) > 2e-3f)
                continue;
            bool inside = true;
            for (int k = 0; k < 3; ++k)
                inside &= glm::dot(glm::cross(c[(k + 1) % 3] - c[k], point - c[k]), normal) >= -2e-3f;
            if (inside)
                return t;
        }
        return -1;
    };

    createGroup(PARTICLES, 1);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> coordinate(-5.0f, 5.0f);
    std::vector<Particle> particles(PARTICLES);
    for (Particle& p : particles)
        p.position = glm::vec3(coordinate(random), coordinate(random), coordinate(random));
    MeshParticleAffector affector(m_emitter, &m_particleSystem);
    const ObjectRef<Instance> instance = TestSupport::AddMeshInstance(*m_scene, mesh, world);
    ASSERT_TRUE(instance.isValid());
    // Far enough that no pull is cut short; the pull is then the scale times the way to go.
    affector.m_affectorRadius = 1e3f;
    affector.m_velocityScale = 8.0f;
    const auto targets = [&](bool byArea, float seed) {
        affector.m_instances = {instance};
        affector.m_normalizeByArea = byArea;
        affector.m_seed = seed;
        writeParticles(particles);
        EXPECT_EQ(affector.affect(*m_scene, 0.02f), ERROR_CODE_NONE);
        std::vector<glm::vec3> result = readVelocities(particles.size());
        for (size_t i = 0; i < result.size(); ++i)
            result[i] = particles[i].position + result[i] / 2.0f;
        return result;
    };
    for (const bool byArea : {true, false})
    {
        const char* name = byArea ? "by area" : "uniformly";
        const std::vector<glm::vec3> first = targets(byArea, 7.0f);
        std::array<double, 2> counts{};
        for (const glm::vec3& target : first)
        {
            const int t = holder(target);
            ASSERT_GE(t, 0) << name << ": a target at " << Describe(target) << " lies on no triangle";
            ++counts[size_t(t)];
        }
        // One degree of freedom at probability 0.001.
        const std::array<double, 2> weights = byArea ? std::array<double, 2>{1.0, 3.0} : std::array<double, 2>{1.0, 1.0};
        double chiSquare = 0.0;
        for (size_t t = 0; t < 2; ++t)
        {
            const double expected = PARTICLES * weights[t] / (weights[0] + weights[1]);
            chiSquare += (counts[t] - expected) * (counts[t] - expected) / expected;
        }
        EXPECT_LT(chiSquare, 10.83) << name << ": " << counts[0] << " and " << counts[1];

        nextFrame();
        const std::vector<glm::vec3> again = targets(byArea, 7.4f);
        const std::vector<glm::vec3> other = targets(byArea, 8.0f);
        size_t moved = 0;
        for (size_t i = 0; i < first.size(); ++i)
        {
            ASSERT_LT(glm::length(again[i] - first[i]), 1e-3f) << name << ": the same seed keeps particle " << i << "'s point";
            moved += glm::length(other[i] - first[i]) > 1e-3f;
        }
        EXPECT_GT(moved, first.size() * 9 / 10) << name << ": another seed picks other points";
    }
}

// A function that builds as text but not as GLSL fails the pass at its dispatch, reported with
// the call; the switches, bindings, render state and debug groups are all put back and the
// velocities stay as they were.
TEST_F(ParticleAffectTest, FailingDispatchPutsEverythingBack)
{
    createGroup(64, 1);
    std::vector<Particle> particles(16);
    for (Particle& p : particles)
        p.velocity = glm::vec3(-1.0f, 0.5f, 2.0f);
    writeParticles(particles, {AFFECTED_VELOCITY});
    CodeParticleAffector affector(m_emitter, &m_particleSystem);
    affector.m_shaderSource = "vec3 main(uint idx, Particle particle) { return undeclaredValue; }\r\n";
    affector.m_ageCoefficients = glm::vec4(1.0f, 1.0f, 1.0f, 0.5f);
    affector.m_affectorSpread = 0.1f;
    Rendering::Program* const program = Rendering::RenderInterface::s_program;
    GLint depth = 0;
    glGetIntegerv(GL_DEBUG_GROUP_STACK_DEPTH, &depth);

    LogCapture log;
    EXPECT_NE(affector.affect(*m_scene, 0.02f), ERROR_CODE_NONE);
    EXPECT_EQ(log.count("Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)"), 1u);
    EXPECT_FALSE(g_hasAgeCoefficientsSwitch.m_enabled);
    EXPECT_FALSE(g_hasAngleSpreadSwitch.m_enabled);
    EXPECT_EQ(Rendering::RenderInterface::s_program, program);
    EXPECT_EQ(g_particleAffectProgram.getParameter(g_particleAffectProgram.m_particleShader).getShader(), nullptr);
    GLint depthAfter = -1;
    glGetIntegerv(GL_DEBUG_GROUP_STACK_DEPTH, &depthAfter);
    EXPECT_EQ(depthAfter, depth);
    for (const glm::vec3& v : readVelocities(particles.size()))
        ASSERT_EQ(v, glm::vec3(-1.0f, 0.5f, 2.0f));
}

// The SPH affector hands its seven parameters to its solver each step and integrates the solver's
// acceleration from the velocity of the step before: a lone particle (no neighbour pushes it)
// falls with gravity, gaining g x t a frame. A particle born this frame, and one whose slot was
// written last by another particle, start at rest whatever velocity they were emitted with.
TEST_F(ParticleAffectTest, SPHAffectorIntegratesItsSolversAcceleration)
{
    createGroup(64, 1);
    std::vector<Particle> particles(3);
    // Far apart, so that each is alone within the smoothing radius.
    particles[0].position = glm::vec3(0.0f, 1.0f, 0.0f);
    particles[1].position = glm::vec3(5.0f, 1.0f, 0.0f);
    particles[1].initialVelocity = glm::vec3(4.0f, 0.0f, 0.0f);
    particles[1].age = 0.0f;
    particles[2].position = glm::vec3(-5.0f, 1.0f, 0.0f);
    particles[2].initialVelocity = glm::vec3(0.0f, 0.0f, 4.0f);
    writeParticles(particles);
    // A stamp from a particle older than the one in slot 2 now.
    TestSupport::WriteBuffer(m_buffers->m_velocityBuffers[1 - m_buffers->m_currentBufferIndex],
                             std::vector<glm::vec4>{glm::vec4(0.0f), glm::vec4(0.0f), glm::vec4(3.0f, 3.0f, 3.0f, 9.0f)});
    SPHParticleAffector* affector = m_particleSystem.addComponent<SPHParticleAffector>(m_emitter);
    ASSERT_NE(affector, nullptr);
    affector->m_smoothingRadius = 0.2f;
    affector->m_pressureScale = 3.0f;
    affector->m_restDensity = 2.0f;
    affector->m_viscosity = 10.0f;
    affector->m_gravity = glm::vec3(0.0f, -6.0f, 0.0f);
    affector->m_minBounds = glm::vec3(-10.0f);
    affector->m_maxBounds = glm::vec3(10.0f);

    const float t = 1.0f / 24.0f;
    for (int frame = 1; frame <= 4; ++frame)
    {
        ASSERT_EQ(m_particleSystem.update(*m_scene, t), ERROR_CODE_NONE) << "frame " << frame;
        const Particles::Internal::SPHSolver& solver = affector->m_sphSolver;
        EXPECT_EQ(solver.m_smoothingRadius, 0.2f);
        EXPECT_EQ(solver.m_pressureScale, 3.0f);
        EXPECT_EQ(solver.m_restDensity, 2.0f);
        EXPECT_EQ(solver.m_viscosity, 10.0f);
        EXPECT_EQ(solver.m_gravity, glm::vec3(0.0f, -6.0f, 0.0f));
        EXPECT_EQ(solver.m_minBounds, glm::vec3(-10.0f));
        EXPECT_EQ(solver.m_maxBounds, glm::vec3(10.0f));
        const std::vector<glm::vec3> velocities = readVelocities(particles.size());
        for (size_t i = 0; i < particles.size(); ++i)
            EXPECT_LT(glm::length(velocities[i] - glm::vec3(0.0f, -6.0f * t * float(frame), 0.0f)), 1e-4f)
                << "particle " << i << " in frame " << frame << " moves at " << Describe(velocities[i]);
        nextFrame();
    }
    const std::vector<glm::vec3> positions = readVec3(m_buffers->m_positionBuffer, particles.size());
    // Each frame moves by its own velocity: 1 + 2 + 3 + 4 steps of g t x t.
    for (size_t i = 0; i < particles.size(); ++i)
        EXPECT_NEAR(positions[i].y, 1.0f - 6.0f * t * t * 10.0f, 1e-4f) << "particle " << i;
}

// The solver's grid is drawn after transparent drawing only while the affector asks for it and
// once the grid has been built.
TEST_F(ParticleAffectTest, SPHAffectorDrawsItsGridOnlyWhenAskedAndBuilt)
{
    createGroup(64, 1);
    std::vector<Particle> particles(8);
    for (uint i = 0; i < particles.size(); ++i)
        particles[i].position = glm::vec3(0.05f * float(i), 0.0f, 0.0f);
    writeParticles(particles);
    SPHParticleAffector affector(m_emitter, &m_particleSystem);
    const auto drawsGrid = [&](const char* name) {
        TestSupport::PassRecorder recorder;
        EXPECT_EQ(affector.postProcess(*m_scene), ERROR_CODE_NONE) << name;
        return std::count_if(recorder.passes().begin(), recorder.passes().end(),
                             [](const RecordedPass& pass) { return pass.m_kernel == "DebugParticleGrid"; });
    };
    affector.m_debugParticleGrid = true;
    EXPECT_EQ(drawsGrid("asked, not built"), 0);
    affector.m_debugParticleGrid = false;
    ASSERT_EQ(affector.affect(*m_scene, 1.0f / 24.0f), ERROR_CODE_NONE);
    ASSERT_GT(affector.m_sphSolver.m_particleGrid.getMaxTileCount(), 0u);
    EXPECT_EQ(drawsGrid("built, not asked"), 0);
    affector.m_debugParticleGrid = true;
    EXPECT_EQ(drawsGrid("asked and built"), 1);
}
