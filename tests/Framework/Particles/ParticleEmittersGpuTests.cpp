#include "Particles/ParticleEmitters.h"

#include "../ContainerTestSupport.h"
#include "../Rendering/CommandTestSupport.h"
#include "Particles/ParticleBuffers.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/packing.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

using namespace Particles;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;

namespace
{
    using Shape = ShapeParticleEmitter::Shape;

    // One particle as the emit kernels leave it, read back from the group.
    struct Particle
    {
        uint slot;
        glm::vec4 position;
        glm::vec4 initialPosition;
        glm::vec4 velocity;
        float age;
        float life;
        uint emitter;
        glm::vec4 color;
        glm::vec4 velocityAgeCoefficients;
    };

    glm::vec4 Unpack(const glm::uvec2& packed)
    {
        return glm::vec4(glm::unpackHalf2x16(packed.x), glm::unpackHalf2x16(packed.y));
    }

    // Rate x 100 particles at this time step: rate 20 makes 2000.
    constexpr float STEP = 0.01f;

    class ParticleEmittersTest : public TestSupport::CommandGpuTest
    {
    protected:
        void SetUp() override
        {
            CommandGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(Scene::s_particleBuffers.resize(Scene::PARTICLE_BUFFER_COUNT), ERROR_CODE_NONE);
            m_scene = std::make_unique<Scene>();
            m_group = m_scene->createObject<Emitter>();
            ASSERT_NE(m_group.resolve(), nullptr);
        }

        void TearDown() override
        {
            m_system.clear();
            m_scene.reset();
            Scene::s_particleBuffers.resize(0);
            CommandGpuTest::TearDown();
        }

        ParticleBuffers& buffers() { return *m_group.resolve()->getParticleBuffers(); }

        template <typename T = ShapeParticleEmitter>
        T& addEmitter(float emissionRate = 1.0f)
        {
            T* emitter = m_system.addComponent<T>(m_group);
            EXPECT_NE(emitter, nullptr);
            emitter->m_emissionRate = emissionRate;
            return *emitter;
        }

        // What the system's preparation does before emission, then the emitter's call.
        ErrorCode emit(ParticleEmitterBase& emitter, float elapsedTime = STEP)
        {
            if (buffers().m_aliveListCountBuffer.getBuffer())
            {
                EXPECT_EQ(Rendering::RenderInterface::Copy(buffers().m_nextAliveListCountBuffer, 0,
                                                           buffers().m_aliveListCountBuffer, 0, 1),
                          ERROR_CODE_NONE);
            }
            return emitter.emit(*m_scene, elapsedTime);
        }

        // The compaction after emitters took their indices: it kills whatever still carries
        // those indices (here nothing), so the particles they emit afterwards live on.
        void settle() { ASSERT_EQ(buffers().compactBuffers(0.0f), ERROR_CODE_NONE); }

        uint aliveCount() { return ReadBuffer<uint>(buffers().m_aliveListCountBuffer).at(0); }
        uint deadCount() { return ReadBuffer<uint>(buffers().m_deadListCountBuffer).at(0); }

        // The alive list up to the alive count.
        std::vector<uint> aliveList()
        {
            std::vector<uint> alive = ReadBuffer<uint>(buffers().m_aliveListBuffer);
            alive.resize(std::min<size_t>(aliveCount(), alive.size()));
            return alive;
        }

        // The listed particles, in alive-list order.
        std::vector<Particle> readParticles()
        {
            ParticleBuffers& group = buffers();
            const auto positions = ReadBuffer<glm::vec4>(group.m_positionBuffer);
            const auto initialPositions = ReadBuffer<glm::vec4>(group.m_initialPositionBuffer);
            const auto velocities = ReadBuffer<glm::vec4>(group.m_initialVelocityBuffer);
            const auto ages = ReadBuffer<float>(group.m_ageBuffer);
            const auto lives = ReadBuffer<float>(group.m_lifeBuffer);
            const auto emitters = ReadBuffer<uint>(group.m_emitterBuffer);
            const auto colors = ReadBuffer<glm::uvec2>(group.m_initialColorBuffer);
            const auto coefficients = ReadBuffer<glm::uvec2>(group.m_velocityAgeCoefficientsBuffer);
            std::vector<Particle> particles;
            for (const uint slot : aliveList())
                particles.push_back({slot, positions.at(slot), initialPositions.at(slot), velocities.at(slot),
                                     ages.at(slot), lives.at(slot), emitters.at(slot), Unpack(colors.at(slot)),
                                     Unpack(coefficients.at(slot))});
            return particles;
        }

        // The alive and dead lists together hold every slot of the group once.
        void expectEverySlotOnce(const std::string& name)
        {
            const uint capacity = buffers().getMaxParticleCount();
            const uint alive = aliveCount();
            const uint dead = deadCount();
            ASSERT_EQ(alive + dead, capacity) << name;
            std::vector<uint> slots = aliveList();
            const std::vector<uint> deadList = ReadBuffer<uint>(buffers().m_deadListBuffer);
            slots.insert(slots.end(), deadList.begin(), deadList.begin() + dead);
            std::sort(slots.begin(), slots.end());
            std::vector<uint> every(capacity);
            std::iota(every.begin(), every.end(), 0u);
            EXPECT_EQ(slots, every) << name;
        }

        ParticleSystem m_system;
        std::unique_ptr<Scene> m_scene;
        ObjectRef<Emitter> m_group;
    };

    // Whether a local point lies in (or on) a shape, and the outward direction expected there.
    struct ShapeModel
    {
        Shape shape;
        std::function<bool(const glm::vec3& p, bool onSurface)> contains;
        std::function<glm::vec3(const glm::vec3& p)> outward;
    };

    constexpr float EPS = 2e-4f;
    const glm::vec3 UP(0.0f, 1.0f, 0.0f);

    bool Near(float a, float b) { return std::abs(a - b) <= EPS; }
    bool Within(float value, float low, float high) { return value >= low - EPS && value <= high + EPS; }
    float RadiusXZ(const glm::vec3& p) { return std::sqrt(p.x * p.x + p.z * p.z); }
    glm::vec3 Radial(const glm::vec3& p) { return glm::normalize(glm::vec3(p.x, 0.0f, p.z)); }

    // Distance from p to the segment ab.
    float SegmentDistance(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b)
    {
        const float t = glm::clamp(glm::dot(p - a, b - a) / glm::dot(b - a, b - a), 0.0f, 1.0f);
        return glm::length(p - (a + t * (b - a)));
    }

    const std::vector<ShapeModel>& ShapeModels()
    {
        static const glm::vec3 a(-1, 0, -1), b(1, 0, -1), c(0, 0, 1);
        static const std::vector<ShapeModel> models = {
            {ShapeParticleEmitter::SHAPE_BOX,
             [](const glm::vec3& p, bool s) {
                 const float m = std::max({std::abs(p.x), std::abs(p.y), std::abs(p.z)});
                 return s ? Near(m, 1.0f) : Within(m, 0.0f, 1.0f);
             },
             [](const glm::vec3& p) { return glm::normalize(p); }},
            {ShapeParticleEmitter::SHAPE_CONE,
             [](const glm::vec3& p, bool s) {
                 return Within(p.y, 0.0f, 1.0f) && (s ? Near(RadiusXZ(p), p.y) : RadiusXZ(p) <= p.y + EPS);
             },
             [](const glm::vec3& p) { return glm::normalize(p); }},
            {ShapeParticleEmitter::SHAPE_SPHERE,
             [](const glm::vec3& p, bool s) { return s ? Near(glm::length(p), 1.0f) : glm::length(p) <= 1.0f + EPS; },
             [](const glm::vec3& p) { return glm::normalize(p); }},
            {ShapeParticleEmitter::SHAPE_CYLINDER,
             [](const glm::vec3& p, bool s) {
                 return Within(p.y, -1.0f, 1.0f) && (s ? Near(RadiusXZ(p), 1.0f) : RadiusXZ(p) <= 1.0f + EPS);
             },
             Radial},
            {ShapeParticleEmitter::SHAPE_HEMISPHERE,
             [](const glm::vec3& p, bool s) {
                 return p.y >= -EPS && (s ? Near(glm::length(p), 1.0f) : glm::length(p) <= 1.0f + EPS);
             },
             [](const glm::vec3& p) { return glm::normalize(p); }},
            {ShapeParticleEmitter::SHAPE_TRIANGLE,
             [](const glm::vec3& p, bool s) {
                 if (!Near(p.y, 0.0f))
                     return false;
                 const float edge =
                     std::min({SegmentDistance(p, a, b), SegmentDistance(p, b, c), SegmentDistance(p, c, a)});
                 // Inside: on the inner side of all three edges (z >= -1 and both slanted edges).
                 const bool inside =
                     p.z >= -1.0f - EPS && 2.0f * p.x + p.z <= 1.0f + EPS && -2.0f * p.x + p.z <= 1.0f + EPS;
                 return s ? edge <= EPS : inside;
             },
             [](const glm::vec3&) { return UP; }},
            {ShapeParticleEmitter::SHAPE_PLANE,
             [](const glm::vec3& p, bool s) {
                 const float m = std::max(std::abs(p.x), std::abs(p.z));
                 return Near(p.y, 0.0f) && (s ? Near(m, 1.0f) : m <= 1.0f + EPS);
             },
             [](const glm::vec3&) { return UP; }},
            {ShapeParticleEmitter::SHAPE_DISK,
             [](const glm::vec3& p, bool s) {
                 return Near(p.y, 0.0f) && (s ? Near(RadiusXZ(p), 1.0f) : RadiusXZ(p) <= 1.0f + EPS);
             },
             [](const glm::vec3&) { return UP; }},
            {ShapeParticleEmitter::SHAPE_LINE,
             [](const glm::vec3& p, bool s) {
                 return Near(p.y, 0.0f) && Near(p.z, 0.0f) &&
                        (s ? Near(std::abs(p.x), 1.0f) : Within(p.x, -1.0f, 1.0f));
             },
             [](const glm::vec3&) { return UP; }},
        };
        return models;
    }
} // namespace

TEST_F(ParticleEmittersTest, TheEmissionCountFollowsRateAndTimeUpToTheCapacity)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const struct
    {
        const char* name;
        float rate;
        float time;
        uint capacity;
        uint expected;
        bool onGpu;
    } cases[] = {
        {"rate 1 at 1/24 s", 1.0f, 1.0f / 24.0f, 100000, 417, true},
        {"rate 0.5 at 1/60 s", 0.5f, 1.0f / 60.0f, 100000, 84, true},
        {"rate 0.00001 makes one", 0.00001f, 1.0f / 24.0f, 100000, 1, true},
        {"rate 0.00001 at a tiny time still makes one", 0.00001f, 1e-7f, 100000, 1, false},
        {"negative time", 1.0f, -1.0f / 24.0f, 100000, 0, true},
        {"negative rate", -1.0f, 1.0f / 24.0f, 100000, 0, false},
        {"zero time", 1.0f, 0.0f, 100000, 0, false},
        {"NaN rate", nan, 1.0f / 24.0f, 100000, 0, false},
        {"NaN time", 1.0f, nan, 100000, 0, false},
        {"infinite rate at zero time", infinity, 0.0f, 100000, 0, false},
        {"infinite rate", infinity, 1.0f / 24.0f, 1000, 1000, false},
        {"capped at the capacity", 100.0f, 1.0f / 24.0f, 1000, 1000, true},
        {"capped at a capacity past 2^24", 1e6f, 1.0f / 24.0f, 20000001, 20000001, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ParticleEmitState::CountEmittedParticles(c.rate, c.time, c.capacity), c.expected) << c.name;
        if (!c.onGpu)
            continue;
        ASSERT_EQ(buffers().create(c.capacity), ERROR_CODE_NONE) << c.name;
        ShapeParticleEmitter& emitter = addEmitter(c.rate);
        ASSERT_EQ(emit(emitter, c.time), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(aliveCount(), c.expected) << c.name;
        EXPECT_EQ(deadCount(), c.capacity - c.expected) << c.name;
        m_system.releaseComponent(&emitter);
    }
}

// Every shape, inside and on its surface, under a transform that moves, turns and scales it:
// taken back to local space, each particle lies in (or on) the shape and leaves along the
// shape's outward direction at the emitter's speed; the particles spread over the shape.
TEST_F(ParticleEmittersTest, EachShapeEmitsWithinItsBoundsAlongItsOutwardDirection)
{
    constexpr uint COUNT = 2000;
    constexpr float SPEED = 2.5f;
    ASSERT_EQ(buffers().create(COUNT), ERROR_CODE_NONE);
    const glm::mat4 transform = glm::scale(
        glm::rotate(glm::translate(glm::mat4(1.0f), {3.0f, -2.0f, 1.0f}), 0.6f, glm::normalize(glm::vec3(1, 2, 3))),
        glm::vec3(2.0f));
    const glm::mat4 toLocal = glm::inverse(transform);
    const glm::mat3 directionToLocal = glm::inverse(glm::mat3(transform));
    ShapeParticleEmitter& emitter = addEmitter(20.0f);
    emitter.m_velocity = SPEED;
    emitter.m_transform = transform;

    for (const ShapeModel& model : ShapeModels())
    {
        for (const bool onSurface : {false, true})
        {
            const std::string name = std::string(ShapeParticleEmitter::s_shapeNames[model.shape]) +
                                     (onSurface ? " surface" : " inside");
            ASSERT_EQ(buffers().resetBuffers(), ERROR_CODE_NONE) << name;
            emitter.m_shape = model.shape;
            emitter.m_emitOnSurface = onSurface;
            ASSERT_EQ(emit(emitter), ERROR_CODE_NONE) << name;
            const std::vector<Particle> particles = readParticles();
            ASSERT_EQ(particles.size(), COUNT) << name;

            glm::vec3 low(1e9f), high(-1e9f);
            uint outside = 0, wrongDirection = 0;
            for (const Particle& particle : particles)
            {
                const glm::vec3 local = glm::vec3(toLocal * glm::vec4(glm::vec3(particle.position), 1.0f));
                low = glm::min(low, local);
                high = glm::max(high, local);
                outside += !model.contains(local, onSurface);
                EXPECT_NEAR(glm::length(glm::vec3(particle.velocity)), SPEED, 1e-4f) << name;
                glm::vec3 expected = model.outward(local);
                const glm::vec3 direction = glm::normalize(directionToLocal * glm::vec3(particle.velocity));
                if (model.shape == ShapeParticleEmitter::SHAPE_BOX && onSurface)
                {
                    // The normal of the face the particle sits on (any one of them on an edge).
                    bool onItsFace = false;
                    for (int axis = 0; axis < 3; ++axis)
                        onItsFace |= Near(std::abs(direction[axis]), 1.0f) && Near(local[axis], direction[axis]);
                    wrongDirection += !onItsFace;
                    continue;
                }
                // At the centre the outward direction is undefined, and the position's round trip
                // through the transform leaves too little of it to compare a direction with.
                if (glm::length(local) < 1e-2f)
                    continue;
                wrongDirection += glm::length(direction - expected) > 1e-3f;
            }
            EXPECT_EQ(outside, 0u) << name;
            EXPECT_EQ(wrongDirection, 0u) << name;
            // The particles cover the shape: the flat shapes only in x and z, the line in x.
            EXPECT_GT(high.x - low.x, 1.6f) << name;
            // Cone and hemisphere span y in [0, 1]; inside the cone few particles sit near the
            // apex (the volume grows with the height cubed), so its bar is lower.
            const float height = model.shape == ShapeParticleEmitter::SHAPE_CONE && !onSurface ? 0.75f
                                 : model.shape == ShapeParticleEmitter::SHAPE_CONE ||
                                         model.shape == ShapeParticleEmitter::SHAPE_HEMISPHERE
                                     ? 0.9f
                                     : 1.6f;
            if (model.shape < ShapeParticleEmitter::SHAPE_TRIANGLE)
            {
                EXPECT_GT(high.y - low.y, height) << name;
            }
            if (model.shape != ShapeParticleEmitter::SHAPE_LINE)
            {
                EXPECT_GT(high.z - low.z, 1.6f) << name;
            }
        }
    }
}

// Inside a sphere the particles fill its volume evenly: an eighth of them within half the radius.
TEST_F(ParticleEmittersTest, TheSphereIsFilledEvenly)
{
    ASSERT_EQ(buffers().create(8000), ERROR_CODE_NONE);
    ShapeParticleEmitter& emitter = addEmitter(80.0f);
    emitter.m_shape = ShapeParticleEmitter::SHAPE_SPHERE;
    ASSERT_EQ(emit(emitter), ERROR_CODE_NONE);
    const std::vector<Particle> particles = readParticles();
    ASSERT_EQ(particles.size(), 8000u);
    const auto core = std::count_if(particles.begin(), particles.end(),
                                    [](const Particle& p) { return glm::length(glm::vec3(p.position)) < 0.5f; });
    EXPECT_NEAR(double(core) / 8000.0, 0.125, 0.02);
    const auto upper =
        std::count_if(particles.begin(), particles.end(), [](const Particle& p) { return p.position.y > 0; });
    EXPECT_NEAR(double(upper) / 8000.0, 0.5, 0.03);
}

TEST_F(ParticleEmittersTest, NewParticlesTakeTheEmittersValuesWithinTheirVariance)
{
    ASSERT_EQ(buffers().create(4000), ERROR_CODE_NONE);
    ShapeParticleEmitter& emitter = addEmitter(20.0f);
    emitter.m_life = 3.0f;
    emitter.m_lifeVariance = 0.5f;
    emitter.m_color = {0.5f, 0.2f, 0.9f, 1.0f};
    emitter.m_colorVariance = {0.1f, 0.3f, 0.0f, 0.5f};
    emitter.m_velocityAgeCoefficients = {1.0f, 0.5f, -0.25f, -1.0f};
    ASSERT_EQ(emit(emitter), ERROR_CODE_NONE);
    const std::vector<Particle> particles = readParticles();
    ASSERT_EQ(particles.size(), 2000u);

    // The half-float colour is exact to about 1e-3 in [0, 1].
    const float colourEps = 1e-3f;
    float lowLife = 1e9f, highLife = -1e9f;
    glm::vec4 low(1e9f), high(-1e9f);
    for (const Particle& particle : particles)
    {
        EXPECT_EQ(particle.age, 0.0f);
        EXPECT_EQ(particle.emitter, uint(emitter.m_emitterIndex));
        EXPECT_EQ(particle.initialPosition, particle.position);
        EXPECT_EQ(particle.velocityAgeCoefficients, emitter.m_velocityAgeCoefficients);
        lowLife = std::min(lowLife, particle.life);
        highLife = std::max(highLife, particle.life);
        low = glm::min(low, particle.color);
        high = glm::max(high, particle.color);
    }
    EXPECT_GE(lowLife, 2.5f);
    EXPECT_LE(highLife, 3.5f);
    EXPECT_LT(lowLife, 2.6f) << "the variance reaches both ends";
    EXPECT_GT(highLife, 3.4f);
    // Red 0.4-0.6; green 0.2 -+ 0.3 clamped at 0; blue exact; alpha 1 -+ 0.5 clamped at 1.
    const glm::vec4 expectedLow(0.4f, 0.0f, 0.9f, 0.5f), expectedHigh(0.6f, 0.5f, 0.9f, 1.0f);
    for (int channel = 0; channel < 4; ++channel)
    {
        EXPECT_GE(low[channel], expectedLow[channel] - colourEps) << "channel " << channel;
        EXPECT_LE(high[channel], expectedHigh[channel] + colourEps) << "channel " << channel;
        EXPECT_LT(low[channel], expectedLow[channel] + 0.02f) << "channel " << channel;
        EXPECT_GT(high[channel], expectedHigh[channel] - 0.02f) << "channel " << channel;
    }
    const auto clampedGreen =
        std::count_if(particles.begin(), particles.end(), [](const Particle& p) { return p.color.y == 0.0f; });
    EXPECT_NEAR(double(clampedGreen) / 2000.0, 1.0 / 6.0, 0.04) << "green below 0 is clamped, not wrapped";

    emitter.m_lifeVariance = 5.0f;
    ASSERT_EQ(buffers().resetBuffers(), ERROR_CODE_NONE);
    ASSERT_EQ(emit(emitter), ERROR_CODE_NONE);
    for (const Particle& particle : readParticles())
        ASSERT_GE(particle.life, 0.0f) << "a life below zero is clamped";
}

// The dispatch asks for more than the dead list holds: the group fills up exactly, every slot
// sits in the alive or the dead list once, and further emission changes nothing until the
// kill pass frees slots again.
TEST_F(ParticleEmittersTest, EmissionPastTheCapacityFillsTheGroupExactly)
{
    ASSERT_EQ(buffers().create(1000), ERROR_CODE_NONE);
    ShapeParticleEmitter& emitter = addEmitter(1.0f);
    const uint expected[] = {417, 834, 1000, 1000};
    for (uint frame = 0; frame < 4; ++frame)
    {
        const std::string name = "frame " + std::to_string(frame);
        ASSERT_EQ(emit(emitter, 1.0f / 24.0f), ERROR_CODE_NONE) << name;
        EXPECT_EQ(aliveCount(), expected[frame]) << name;
        expectEverySlotOnce(name);
    }
    // A second emitter of the full group finds no slot either.
    ShapeParticleEmitter& second = addEmitter(1.0f);
    ASSERT_EQ(emit(second, 1.0f / 24.0f), ERROR_CODE_NONE);
    expectEverySlotOnce("second emitter on a full group");

    // Everything dies; emission starts over on the freed slots.
    ASSERT_EQ(buffers().compactBuffers(100.0f), ERROR_CODE_NONE);
    EXPECT_EQ(aliveCount(), 0u);
    expectEverySlotOnce("after the kill");
    ASSERT_EQ(emit(emitter, 1.0f / 24.0f), ERROR_CODE_NONE);
    EXPECT_EQ(aliveCount(), 417u);
    expectEverySlotOnce("emitting again");
}

// Two emitters of one group: each particle carries its emitter's index, and the compaction
// puts each emitter's particles into its own segment.
TEST_F(ParticleEmittersTest, TwoEmittersOfOneGroupMarkTheirParticles)
{
    ASSERT_EQ(buffers().create(10000), ERROR_CODE_NONE);
    ShapeParticleEmitter& first = addEmitter(1.0f);
    ShapeParticleEmitter& second = addEmitter(0.5f);
    ASSERT_EQ(first.m_emitterIndex, 0);
    ASSERT_EQ(second.m_emitterIndex, 1);
    settle();
    ASSERT_EQ(emit(first, 1.0f / 24.0f), ERROR_CODE_NONE);
    ASSERT_EQ(emit(second, 1.0f / 60.0f), ERROR_CODE_NONE);
    uint perEmitter[2] = {};
    for (const Particle& particle : readParticles())
        ++perEmitter[particle.emitter];
    EXPECT_EQ(perEmitter[0], 417u);
    EXPECT_EQ(perEmitter[1], 84u);

    ASSERT_EQ(buffers().compactBuffers(0.0f), ERROR_CODE_NONE);
    const std::vector<uint> counts = ReadBuffer<uint>(buffers().m_perEmitterCountBuffer);
    const std::vector<uint> starts = ReadBuffer<uint>(buffers().m_perEmitterIndexBuffer);
    EXPECT_EQ(counts[0], 417u);
    EXPECT_EQ(counts[1], 84u);
    const std::vector<Particle> particles = readParticles();
    ASSERT_EQ(particles.size(), 501u);
    for (uint i = 0; i < 501; ++i)
        EXPECT_EQ(particles[i].emitter, i < starts[1] ? 0u : 1u) << "alive position " << i;
}

// A trail spawns only from the particles of the emitters of its mask, at their current or
// their initial positions; with no source it makes nothing.
TEST_F(ParticleEmittersTest, TheTrailSpawnsFromTheMaskedEmittersOnly)
{
    ASSERT_EQ(buffers().create(10000), ERROR_CODE_NONE);
    ShapeParticleEmitter& left = addEmitter(10.0f);
    ShapeParticleEmitter& right = addEmitter(10.0f);
    left.m_transform = glm::translate(glm::mat4(1.0f), {-10.0f, 0.0f, 0.0f});
    right.m_transform = glm::translate(glm::mat4(1.0f), {10.0f, 0.0f, 0.0f});
    TrailParticleEmitter& trail = addEmitter<TrailParticleEmitter>(3.0f);
    settle();
    ASSERT_EQ(emit(left), ERROR_CODE_NONE);
    ASSERT_EQ(emit(right), ERROR_CODE_NONE);
    ASSERT_EQ(buffers().compactBuffers(0.0f), ERROR_CODE_NONE);
    // The sources have moved on since their emission.
    std::vector<glm::vec4> positions = ReadBuffer<glm::vec4>(buffers().m_positionBuffer);
    for (glm::vec4& position : positions)
        position.y += 5.0f;
    glNamedBufferSubData(buffers().m_positionBuffer.getBuffer(), 0, GLsizeiptr(positions.size() * sizeof(glm::vec4)),
                         positions.data());
    std::set<std::tuple<float, float, float>> current, initial;
    for (const Particle& particle : readParticles())
    {
        if (particle.emitter != uint(right.m_emitterIndex))
            continue;
        current.insert({particle.position.x, particle.position.y, particle.position.z});
        initial.insert({particle.initialPosition.x, particle.initialPosition.y, particle.initialPosition.z});
    }
    ASSERT_EQ(current.size(), 1000u);

    trail.m_emitterMask = 1u << right.m_emitterIndex;
    for (const bool inherit : {false, true})
    {
        const std::string name = inherit ? "from initial positions" : "from current positions";
        trail.m_inheritInitialPosition = inherit;
        const uint before = aliveCount();
        ASSERT_EQ(emit(trail), ERROR_CODE_NONE) << name;
        ASSERT_EQ(aliveCount(), before + 300) << name;
        const std::vector<Particle> particles = readParticles();
        std::set<std::tuple<float, float, float>> sources;
        for (size_t i = before; i < particles.size(); ++i)
        {
            const Particle& particle = particles[i];
            EXPECT_EQ(particle.emitter, uint(trail.m_emitterIndex)) << name;
            const std::tuple<float, float, float> start{particle.position.x, particle.position.y, particle.position.z};
            EXPECT_EQ((inherit ? initial : current).count(start), 1u) << name << ": starts at a source of the mask";
            EXPECT_EQ(particle.initialPosition, particle.position) << name;
            sources.insert(start);
        }
        EXPECT_EQ(sources.size(), 300u) << name << ": spread over different sources";
    }

    // A new frame: the trail's own particles are compacted into a segment of their own.
    ASSERT_EQ(buffers().compactBuffers(0.0f), ERROR_CODE_NONE);
    const uint before = aliveCount();
    ASSERT_EQ(before, 2600u);
    const uint deadBefore = deadCount();
    trail.m_emitterMask = 1u << 7;
    ASSERT_EQ(emit(trail), ERROR_CODE_NONE);
    EXPECT_EQ(aliveCount(), before) << "an emitter without particles is no source";
    EXPECT_EQ(deadCount(), deadBefore);

    trail.m_emitterMask = (1u << left.m_emitterIndex) | (1u << right.m_emitterIndex);
    ASSERT_EQ(emit(trail), ERROR_CODE_NONE);
    const std::vector<Particle> particles = readParticles();
    ASSERT_EQ(particles.size(), before + 300);
    uint fromLeft = 0;
    for (size_t i = before; i < particles.size(); ++i)
    {
        fromLeft += particles[i].position.x < 0.0f;
        EXPECT_GT(std::abs(particles[i].position.x), 5.0f) << "started at a shape emitter's particle";
    }
    // 300 particles spread evenly over the left segment, then the right one.
    EXPECT_EQ(fromLeft, 150u);
}

// The 33rd emitter of a group gets no index (logged once), emits nothing and stays without one;
// the index freed by a released emitter goes to the next new emitter.
TEST_F(ParticleEmittersTest, TheThirtyThirdEmitterGetsNoIndexAndEmitsNothing)
{
    ASSERT_EQ(buffers().create(1000), ERROR_CODE_NONE);
    std::vector<ShapeParticleEmitter*> emitters;
    for (uint i = 0; i < 32; ++i)
    {
        emitters.push_back(&addEmitter());
        ASSERT_EQ(emitters.back()->m_emitterIndex, int(i));
    }
    LogCapture log;
    ShapeParticleEmitter& extra = addEmitter(10.0f);
    EXPECT_EQ(extra.m_emitterIndex, -1);
    EXPECT_EQ(log.count("Failed to allocate the required emitter index (0x7: "), 1u);
    EXPECT_EQ(log.lines.size(), 1u) << "the failure is logged once";
    ASSERT_EQ(emit(extra), ERROR_CODE_NONE);
    EXPECT_EQ(aliveCount(), 0u);

    m_system.releaseComponent(emitters[5]);
    EXPECT_EQ(extra.m_emitterIndex, -1) << "an index is taken only at construction";
    EXPECT_EQ(addEmitter().m_emitterIndex, 5);

    m_system.clear();
    EXPECT_EQ(buffers().getEmitterMask(), 0u) << "destroyed emitters give their indices back";
}

// A released emitter gives its index back; the next emitter takes it, and the particles of the
// old one die at the next compaction while the new one's live on.
TEST_F(ParticleEmittersTest, AReusedIndexKillsTheParticlesOfTheFormerEmitter)
{
    ASSERT_EQ(buffers().create(5000), ERROR_CODE_NONE);
    ShapeParticleEmitter& keeper = addEmitter(1.0f);
    ShapeParticleEmitter& former = addEmitter(1.0f);
    settle();
    ASSERT_EQ(emit(keeper, 1.0f / 24.0f), ERROR_CODE_NONE);
    ASSERT_EQ(emit(former, 1.0f / 24.0f), ERROR_CODE_NONE);
    ASSERT_EQ(buffers().compactBuffers(0.0f), ERROR_CODE_NONE);
    ASSERT_EQ(aliveCount(), 834u);

    const int index = former.m_emitterIndex;
    m_system.releaseComponent(&former);
    ShapeParticleEmitter& successor = addEmitter(0.5f);
    ASSERT_EQ(successor.m_emitterIndex, index);
    settle();
    EXPECT_EQ(aliveCount(), 417u) << "the former emitter's particles are gone";
    for (const Particle& particle : readParticles())
        EXPECT_EQ(particle.emitter, uint(keeper.m_emitterIndex));
    expectEverySlotOnce("after the kill");

    ASSERT_EQ(emit(successor, 1.0f / 60.0f), ERROR_CODE_NONE);
    ASSERT_EQ(buffers().compactBuffers(0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(aliveCount(), 501u) << "the successor's own particles live on";
}

// The emit pass leaves the program unbound and the render state as it found it, and a group
// whose buffers were never made emits nothing without an error.
TEST_F(ParticleEmittersTest, EmittingLeavesNoBindingsAndNeedsCreatedBuffers)
{
    ShapeParticleEmitter& emitter = addEmitter(1.0f);
    ASSERT_EQ(emit(emitter), ERROR_CODE_NONE) << "no buffers yet: nothing to do";

    ASSERT_EQ(buffers().create(100), ERROR_CODE_NONE);
    Rendering::Program* const before = Rendering::RenderInterface::s_program;
    ASSERT_EQ(emit(emitter), ERROR_CODE_NONE);
    EXPECT_EQ(aliveCount(), 100u);
    EXPECT_EQ(Rendering::RenderInterface::s_program, before);
    const ParticleEmitProgram& program = g_particleEmitProgram;
    for (const uint parameter : {program.m_positionBuffer, program.m_deadListCountBuffer, program.m_params,
                                 program.m_transform})
        EXPECT_EQ(g_particleEmitProgram.getParameter(parameter).m_type, Rendering::SHADER_PARAMETER_TYPE_NONE)
            << g_particleEmitProgram.getParameter(parameter).m_name;
}

namespace
{
    // The velocity scale over the normalised age, as the advection applies it.
    float Bernstein(const glm::vec4& c, float t)
    {
        const float s = 1.0f - t;
        return s * s * s * c.x + 3.0f * s * s * t * c.y + 3.0f * s * t * t * c.z + t * t * t * c.w;
    }

    // One particle of the CPU model: what it was emitted with, its age and where it should be.
    struct ModelParticle
    {
        uint emitter;
        float age;
        float life;
        glm::vec3 velocity;
        glm::vec4 coefficients;
        glm::vec3 position;

        // One advection step at the particle's current age.
        void advance(float elapsedTime)
        {
            position += velocity * Bernstein(coefficients, std::clamp(age / life, 0.0f, 1.0f)) * elapsedTime;
        }
    };

    class ParticleEmittersFrameTest : public ParticleEmittersTest
    {
    protected:
        // What the application does between two turns; the finish stands in for the five
        // frames that the pool fences would wait.
        void nextFrame()
        {
            Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
            glFinish();
            ++m_application->m_frameCount;
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
        }
    };
} // namespace

// Two cone emitters and the system's update for 60 frames against a CPU model of the same
// emission, ageing, kill and advection: the model takes each new particle's emitted values
// from the GPU once and predicts everything after. The group runs full part of the time, so
// the dead list bounds the emission (the first emitter in priority order is served first).
TEST_F(ParticleEmittersFrameTest, SixtyFramesFollowTheCpuModel)
{
    constexpr uint CAPACITY = 60000;
    constexpr float STEP_TIME = 1.0f / 60.0f;
    ASSERT_EQ(buffers().create(CAPACITY), ERROR_CODE_NONE);
    ShapeParticleEmitter& first = addEmitter(12.0f);
    ShapeParticleEmitter& second = addEmitter(6.0f);
    for (ShapeParticleEmitter* emitter : {&first, &second})
    {
        emitter->m_shape = ShapeParticleEmitter::SHAPE_CONE;
        emitter->m_velocity = 3.0f;
        // Up, then back down: the fountain's curve.
        emitter->m_velocityAgeCoefficients = {1.0f, 1.0f, -1.0f, -1.0f};
    }
    first.m_life = 0.4f;
    first.m_lifeVariance = 0.2f;
    second.m_life = 0.3f;
    second.m_lifeVariance = 0.1f;
    second.m_transform = glm::scale(glm::translate(glm::mat4(1.0f), {4.0f, 0.0f, 0.0f}), {0.3f, 1.0f, 0.3f});
    const uint emitterIndices[2] = {uint(first.m_emitterIndex), uint(second.m_emitterIndex)};

    std::map<uint, ModelParticle> model;
    uint limitedFrames = 0;
    for (uint frame = 0; frame < 60; ++frame)
    {
        const std::string name = "frame " + std::to_string(frame);
        // The model's frame: emission into the free slots (first emitter first), then ageing
        // and kill, then advection of the survivors. In the first frame the emitters' indices
        // are new, so the compaction kills what they emitted.
        uint free = CAPACITY - uint(model.size());
        uint emitted[2];
        for (uint e = 0; e < 2; ++e)
        {
            const float rate = e == 0 ? first.m_emissionRate : second.m_emissionRate;
            const uint requested = ParticleEmitState::CountEmittedParticles(rate, STEP_TIME, CAPACITY);
            emitted[e] = std::min(requested, free);
            limitedFrames += emitted[e] < requested;
            free -= emitted[e];
        }
        for (auto it = model.begin(); it != model.end();)
        {
            ModelParticle& particle = it->second;
            particle.age += STEP_TIME;
            if (particle.age >= particle.life)
            {
                it = model.erase(it);
                continue;
            }
            particle.advance(STEP_TIME);
            ++it;
        }
        const uint newcomers = frame == 0 ? 0 : emitted[0] + emitted[1];

        ASSERT_EQ(m_system.update(*m_scene, STEP_TIME), ERROR_CODE_NONE) << name;
        const std::vector<Particle> alive = readParticles();
        ASSERT_EQ(alive.size(), model.size() + newcomers) << name << ": the alive count";
        std::set<uint> slots;
        uint fresh[2] = {};
        uint wrong = 0;
        for (const Particle& particle : alive)
        {
            ASSERT_TRUE(slots.insert(particle.slot).second) << name << ": each index once";
            auto found = model.find(particle.slot);
            if (found == model.end())
            {
                // Emitted this frame: its first compaction aged it by one step, and one
                // advection step moved it from where it was emitted.
                ModelParticle born{particle.emitter, STEP_TIME, particle.life, glm::vec3(particle.velocity),
                                   particle.velocityAgeCoefficients, glm::vec3(particle.initialPosition)};
                born.advance(STEP_TIME);
                ASSERT_LT(born.emitter, 2u) << name;
                ++fresh[born.emitter == emitterIndices[0] ? 0 : 1];
                found = model.emplace(particle.slot, born).first;
            }
            const ModelParticle& expected = found->second;
            wrong += particle.age != expected.age || particle.emitter != expected.emitter ||
                     glm::length(glm::vec3(particle.position) - expected.position) > 1e-3f;
        }
        EXPECT_EQ(wrong, 0u) << name << ": particles off the model";
        EXPECT_EQ(fresh[0], frame == 0 ? 0 : emitted[0]) << name;
        EXPECT_EQ(fresh[1], frame == 0 ? 0 : emitted[1]) << name;

        // The alive list in per-emitter segments as the counts say.
        const std::vector<uint> counts = ReadBuffer<uint>(buffers().m_perEmitterCountBuffer);
        const std::vector<uint> starts = ReadBuffer<uint>(buffers().m_perEmitterIndexBuffer);
        for (uint e = 0; e < 2; ++e)
        {
            const uint index = emitterIndices[e];
            const uint expected = uint(std::count_if(model.begin(), model.end(),
                                                     [&](const auto& entry) { return entry.second.emitter == index; }));
            ASSERT_EQ(counts[index], expected) << name << ", emitter " << index;
            for (uint place = starts[index]; place < starts[index] + counts[index]; ++place)
                ASSERT_EQ(alive[place].emitter, index) << name << ", emitter " << index << ", place " << place;
        }
        nextFrame();
    }
    EXPECT_GT(limitedFrames, 0u) << "the group ran out of free slots at times";
}
