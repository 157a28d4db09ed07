#include "Particles/ParticleEmitters.h"

#include "../Cloning/CloningTestSupport.h"
#include "../ContainerTestSupport.h"
#include "../Procedurals/MeshSDFTestSupport.h"
#include "../Rendering/CommandTestSupport.h"
#include "../Rendering/DispatchLogTestSupport.h"
#include "Particles/ParticleBuffers.h"
#include "Rendering/VertexDataStore.h"
#include "System/GatherClones.h"

#include <GL/glew.h>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace Particles;
using TestSupport::DispatchLog;
using TestSupport::ReadBuffer;
using TestSupport::TriangleMesh;

namespace
{
    using Triangle = std::array<glm::vec3, 3>;

    // Rate x 100 particles at this time step.
    constexpr float STEP = 0.01f;
    constexpr float SPEED = 1.5f;
    // The chi-square value that three degrees of freedom pass with probability 0.001.
    constexpr double CHI_SQUARE_3_AT_0_001 = 16.27;

    struct Particle
    {
        glm::vec3 position;
        glm::vec3 velocity;
    };

    // Triangles in the xy plane, triangle k over x in [10 k + offset, 10 k + offset + 1] with
    // the given areas, so that a point's x tells its triangle.
    TriangleMesh Row(const std::vector<float>& areas, uint offset)
    {
        TriangleMesh mesh;
        for (uint k = 0; k < areas.size(); ++k)
        {
            const float x = 10.0f * float(k + offset);
            const uint first = uint(mesh.m_positions.size());
            mesh.m_positions.insert(mesh.m_positions.end(), {{x, 0, 0}, {x + 1.0f, 0, 0}, {x, 2.0f * areas[k], 0}});
            mesh.m_indices.insert(mesh.m_indices.end(), {first, first + 1, first + 2});
        }
        return mesh;
    }

    std::vector<Triangle> WorldTriangles(const TriangleMesh& mesh, const glm::mat4& world)
    {
        std::vector<Triangle> triangles;
        for (size_t i = 0; i + 2 < mesh.m_indices.size(); i += 3)
        {
            Triangle t;
            for (size_t k = 0; k < 3; ++k)
                t[k] = glm::vec3(world * glm::vec4(mesh.m_positions[mesh.m_indices[i + k]], 1.0f));
            triangles.push_back(t);
        }
        return triangles;
    }

    float SegmentDistance(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b)
    {
        const float t = glm::clamp(glm::dot(p - a, b - a) / glm::dot(b - a, b - a), 0.0f, 1.0f);
        return glm::length(p - (a + t * (b - a)));
    }

    // Distance from p to the triangle's surface (its plane inside it, else its outline).
    float TriangleDistance(const glm::vec3& p, const Triangle& t)
    {
        const glm::vec3 normal = glm::normalize(glm::cross(t[1] - t[0], t[2] - t[0]));
        const glm::vec3 projected = p - glm::dot(p - t[0], normal) * normal;
        bool inside = true;
        for (int k = 0; k < 3; ++k)
            inside &= glm::dot(glm::cross(t[(k + 1) % 3] - t[k], projected - t[k]), normal) >= 0.0f;
        if (inside)
            return std::abs(glm::dot(p - t[0], normal));
        return std::min({SegmentDistance(p, t[0], t[1]), SegmentDistance(p, t[1], t[2]), SegmentDistance(p, t[2], t[0])});
    }

    // A particle group and a mesh emitter on it, over a scene of the test's own with a vertex
    // data store and a cloning system, emitting through the frame pools of a GL context.
    class MeshEmitterTest : public TestSupport::CommandGpuTest
    {
    protected:
        void SetUp() override
        {
            CommandGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(Rendering::VertexDataStore::Create(0x20000, 0x40000, 256), ERROR_CODE_NONE);
            ASSERT_EQ(Scene::s_particleBuffers.resize(Scene::PARTICLE_BUFFER_COUNT), ERROR_CODE_NONE);
            m_scene = std::make_unique<Scene>();
            m_system.m_cloningSystem = &m_cloning;
            m_group = m_scene->createObject<Emitter>();
            ASSERT_NE(m_group.resolve(), nullptr);
        }

        void TearDown() override
        {
            m_system.clear();
            m_cloning.clear();
            m_scene.reset();
            Scene::s_particleBuffers.resize(0);
            g_particleEmitProgram.resetBindings();
            Particles::Internal::g_particleMeshProgram.resetBindings();
            EXPECT_EQ(Rendering::VertexDataStore::Destroy(), ERROR_CODE_NONE);
            CommandGpuTest::TearDown();
        }

        ParticleBuffers& buffers() { return *m_group.resolve()->getParticleBuffers(); }

        // An emitter of `count` particles a call on a group with room for `capacity`.
        MeshParticleEmitter& addEmitter(uint count, uint capacity)
        {
            EXPECT_EQ(buffers().create(capacity), ERROR_CODE_NONE);
            MeshParticleEmitter* emitter = m_system.addComponent<MeshParticleEmitter>(m_group);
            EXPECT_NE(emitter, nullptr);
            emitter->m_emissionRate = float(count) / 100.0f;
            emitter->m_velocity = SPEED;
            return *emitter;
        }

        ObjectRef<Instance> add(const TriangleMesh& mesh, const glm::mat4& world = glm::mat4(1.0f))
        {
            const ObjectRef<Instance> instance = TestSupport::AddMeshInstance(*m_scene, mesh, world);
            EXPECT_TRUE(instance.isValid());
            return instance;
        }

        // What the system's preparation does before emission, then the emitter's call.
        ErrorCode emit(MeshParticleEmitter& emitter)
        {
            EXPECT_EQ(Rendering::RenderInterface::Copy(buffers().m_nextAliveListCountBuffer, 0,
                                                       buffers().m_aliveListCountBuffer, 0, 1),
                      ERROR_CODE_NONE);
            const ErrorCode code = emitter.emit(*m_scene, STEP);
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glFinish();
            return code;
        }

        uint aliveCount() { return ReadBuffer<uint>(buffers().m_aliveListCountBuffer).at(0); }

        std::vector<Particle> readParticles()
        {
            const auto positions = ReadBuffer<glm::vec4>(buffers().m_positionBuffer);
            const auto velocities = ReadBuffer<glm::vec4>(buffers().m_initialVelocityBuffer);
            std::vector<uint> alive = ReadBuffer<uint>(buffers().m_aliveListBuffer);
            alive.resize(std::min<size_t>(aliveCount(), alive.size()));
            std::vector<Particle> particles;
            for (const uint slot : alive)
                particles.push_back({glm::vec3(positions.at(slot)), glm::vec3(velocities.at(slot))});
            return particles;
        }

        Cloning::CloningSystem m_cloning;
        ParticleSystem m_system;
        std::unique_ptr<Scene> m_scene;
        ObjectRef<Emitter> m_group;
    };

    // How often the particles fell on each triangle of a row of four, told by their x.
    std::array<double, 4> CountPerTriangle(const std::vector<Particle>& particles)
    {
        std::array<double, 4> counts{};
        for (const Particle& particle : particles)
        {
            const int k = int(std::floor(particle.position.x / 10.0f));
            EXPECT_TRUE(k >= 0 && k < 4) << "a particle at x " << particle.position.x;
            if (k >= 0 && k < 4)
                ++counts[size_t(k)];
        }
        return counts;
    }

    double ChiSquare(const std::array<double, 4>& counts, const std::array<double, 4>& weights)
    {
        double total = 0.0, weightSum = 0.0, chiSquare = 0.0;
        for (size_t k = 0; k < 4; ++k)
        {
            total += counts[k];
            weightSum += weights[k];
        }
        for (size_t k = 0; k < 4; ++k)
        {
            const double expected = total * weights[k] / weightSum;
            chiSquare += (counts[k] - expected) * (counts[k] - expected) / expected;
        }
        return chiSquare;
    }
} // namespace

// Two placed meshes, one turned and scaled unevenly, and a draw without triangles between
// them: in each mode and either way of picking, every particle starts on the world-space
// meshes (on a triangle, at a corner, on an edge) and leaves at the emitter's speed along its
// triangle's normal (a corner's own normal is the face's here, the test's meshes carry none).
TEST_F(MeshEmitterTest, ParticlesStartOnTheTrianglesCornersOrEdgesOfTheMeshes)
{
    constexpr uint COUNT = 3000;
    const struct
    {
        TriangleMesh mesh;
        glm::mat4 world;
    } placed[] = {
        {TestSupport::Icosphere(1.0f, 1), glm::translate(glm::mat4(1.0f), {2, 0, 0})},
        {TriangleMesh{}, glm::mat4(1.0f)},
        {Row({1.0f, 3.0f}, 0),
         glm::scale(glm::rotate(glm::translate(glm::mat4(1.0f), {0, 4, 0}), 0.8f, glm::normalize(glm::vec3(1, 2, 3))),
                    {0.5f, 2.0f, 1.0f})},
    };
    std::vector<Triangle> triangles;
    MeshParticleEmitter& emitter = addEmitter(COUNT, COUNT);
    for (const auto& p : placed)
    {
        emitter.m_instances.push_back(add(p.mesh, p.world));
        for (const Triangle& t : WorldTriangles(p.mesh, p.world))
            triangles.push_back(t);
    }
    const std::vector<ObjectRef<Instance>> instances = emitter.m_instances;

    const struct
    {
        MeshParticleEmitter::EmitMode mode;
        float (*distance)(const glm::vec3&, const Triangle&);
    } modes[] = {
        {MeshParticleEmitter::EMIT_MODE_TRIANGLES, TriangleDistance},
        {MeshParticleEmitter::EMIT_MODE_VERTICES,
         [](const glm::vec3& p, const Triangle& t) {
             return std::min({glm::length(p - t[0]), glm::length(p - t[1]), glm::length(p - t[2])});
         }},
        {MeshParticleEmitter::EMIT_MODE_EDGES,
         [](const glm::vec3& p, const Triangle& t) {
             return std::min(
                 {SegmentDistance(p, t[0], t[1]), SegmentDistance(p, t[1], t[2]), SegmentDistance(p, t[2], t[0])});
         }},
    };
    // Uniform first: a fresh emitter has no area table yet.
    for (const auto& mode : modes)
        for (const bool byArea : {false, true})
        {
            const std::string name = std::string(MeshParticleEmitter::s_emitModeNames[mode.mode]) +
                                     (byArea ? " by area" : " uniformly");
            ASSERT_EQ(buffers().resetBuffers(), ERROR_CODE_NONE) << name;
            emitter.m_emitMode = mode.mode;
            emitter.m_normalizeByArea = byArea;
            emitter.m_instances = instances;
            ASSERT_EQ(emit(emitter), ERROR_CODE_NONE) << name;
            const std::vector<Particle> particles = readParticles();
            ASSERT_EQ(particles.size(), COUNT) << name;
            uint off = 0, wrongVelocity = 0;
            for (const Particle& particle : particles)
            {
                const auto nearest = std::min_element(triangles.begin(), triangles.end(), [&](const Triangle& a, const Triangle& b) {
                    return mode.distance(particle.position, a) < mode.distance(particle.position, b);
                });
                if (mode.distance(particle.position, *nearest) > 1e-4f && off++ < 3)
                    ADD_FAILURE() << name << ": a particle at " << particle.position.x << ", " << particle.position.y
                                  << ", " << particle.position.z << " is off the meshes";
                // Corners and edges are shared: any triangle that holds the point will do.
                bool alongANormal = false;
                for (const Triangle& t : triangles)
                    if (mode.distance(particle.position, t) <= 1e-4f)
                        alongANormal |= glm::length(particle.velocity -
                                                    SPEED * glm::normalize(glm::cross(t[1] - t[0], t[2] - t[0]))) < 1e-3f;
                wrongVelocity += !alongANormal;
            }
            EXPECT_EQ(off, 0u) << name;
            EXPECT_EQ(wrongVelocity, 0u) << name;
        }
}

// A mesh whose corners carry normals, under an uneven scale: particles from its corners leave
// along the corner's normal as the scale bends it (by the inverse transpose), those from its
// faces along the face's normal.
TEST_F(MeshEmitterTest, CornersLeaveAlongTheirOwnNormalsInWorldSpace)
{
    constexpr uint COUNT = 500;
    MeshParticleEmitter& emitter = addEmitter(COUNT, COUNT);
    const TriangleMesh quad{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}};
    const glm::mat4 world = glm::scale(glm::mat4(1.0f), glm::vec3(2.0f, 1.0f, 1.0f));
    const ObjectRef<Instance> instance = add(quad, world);
    const Mesh& mesh = *instance.resolve()->m_mesh.resolve();
    const glm::vec4 normal(glm::normalize(glm::vec3(1.0f, 1.0f, 1.0f)), 0.0f);
    for (uint v = 0; v < 4; ++v)
        glNamedBufferSubData(Rendering::VertexDataStore::GetInstance()->m_vertexBuffer->getBuffer(),
                             GLintptr(mesh.m_baseVertex + v) * 48 + 16, sizeof(normal), &normal);
    const glm::vec3 cornerDirection = glm::normalize(glm::vec3(0.5f, 1.0f, 1.0f));
    const glm::vec3 faceDirection(0.0f, 0.0f, 1.0f);

    for (const auto mode : {MeshParticleEmitter::EMIT_MODE_VERTICES, MeshParticleEmitter::EMIT_MODE_TRIANGLES})
    {
        const std::string name = MeshParticleEmitter::s_emitModeNames[mode];
        ASSERT_EQ(buffers().resetBuffers(), ERROR_CODE_NONE) << name;
        emitter.m_emitMode = mode;
        emitter.m_instances = {instance};
        ASSERT_EQ(emit(emitter), ERROR_CODE_NONE) << name;
        const std::vector<Particle> particles = readParticles();
        ASSERT_EQ(particles.size(), COUNT) << name;
        const glm::vec3 expected =
            SPEED * (mode == MeshParticleEmitter::EMIT_MODE_VERTICES ? cornerDirection : faceDirection);
        uint wrong = 0;
        for (const Particle& particle : particles)
            wrong += glm::length(particle.velocity - expected) > 1e-4f;
        EXPECT_EQ(wrong, 0u) << name;
    }
}

// Four triangles of areas 1, 2, 3 and 10 over two draws, the second scaled by 2: picked by area
// the counts per triangle follow the world-space areas, picked uniformly they do not.
TEST_F(MeshEmitterTest, ByAreaTheCountsPerTriangleFollowTheAreas)
{
    constexpr uint COUNT = 8000;
    MeshParticleEmitter& emitter = addEmitter(COUNT, COUNT);
    const ObjectRef<Instance> near = add(Row({1.0f, 2.0f}, 0));
    // Locally areas 0.75 and 2.5 at x 10 and 15: scaled by 2 they become 3 and 10 at x 20 and 30.
    TriangleMesh far = Row({0.75f, 2.5f}, 1);
    for (glm::vec3& position : far.m_positions)
        position.x -= position.x >= 20.0f ? 5.0f : 0.0f;
    const ObjectRef<Instance> scaled = add(far, glm::scale(glm::mat4(1.0f), glm::vec3(2.0f)));
    const std::array<double, 4> areas = {1.0, 2.0, 3.0, 10.0};
    const std::array<double, 4> alike = {1.0, 1.0, 1.0, 1.0};

    for (const bool byArea : {true, false})
    {
        const std::string name = byArea ? "by area" : "uniformly";
        ASSERT_EQ(buffers().resetBuffers(), ERROR_CODE_NONE) << name;
        emitter.m_normalizeByArea = byArea;
        emitter.m_instances = {near, scaled};
        ASSERT_EQ(emit(emitter), ERROR_CODE_NONE) << name;
        const std::array<double, 4> counts = CountPerTriangle(readParticles());
        const double toAreas = ChiSquare(counts, areas);
        const double toAlike = ChiSquare(counts, alike);
        if (byArea)
        {
            EXPECT_LT(toAreas, CHI_SQUARE_3_AT_0_001) << name;
            EXPECT_GT(toAlike, 100.0 * CHI_SQUARE_3_AT_0_001) << name;
        }
        else
        {
            EXPECT_LT(toAlike, CHI_SQUARE_3_AT_0_001) << name;
            EXPECT_GT(toAreas, 100.0 * CHI_SQUARE_3_AT_0_001) << name;
        }
    }
}

// A cloned instance stands for its clones: particles start on each clone, none where the
// source itself stands.
TEST_F(MeshEmitterTest, ACloneSourceEmitsFromItsClones)
{
    constexpr uint COUNT = 1000;
    MeshParticleEmitter& emitter = addEmitter(COUNT, COUNT);
    const ObjectRef<Instance> source = add(TestSupport::Icosphere(1.0f, 1));
    const ObjectRef<Transform> cloner = source.resolve()->m_transform;
    m_cloning.addComponent<TestSupport::OffsetAffector>(cloner)->m_offsets = {{10.0f, 0, 0}, {-10.0f, 0, 0}};
    ASSERT_EQ(m_cloning.update(*m_scene, 0.0f), ERROR_CODE_NONE);
    ASSERT_TRUE(source.resolve()->m_flags & System::OBJECT_FLAG_CLONED);

    emitter.m_instances = {source};
    ASSERT_EQ(emit(emitter), ERROR_CODE_NONE);
    EXPECT_EQ(emitter.m_instances.size(), 2u);
    uint left = 0, right = 0;
    for (const Particle& particle : readParticles())
    {
        const float fromLeft = glm::length(particle.position - glm::vec3(-10, 0, 0));
        const float fromRight = glm::length(particle.position - glm::vec3(10, 0, 0));
        left += fromLeft < 1.001f;
        right += fromRight < 1.001f;
    }
    EXPECT_EQ(left + right, COUNT);
    EXPECT_GT(left, COUNT / 4);
    EXPECT_GT(right, COUNT / 4);
}

// Nothing to emit from: an empty list, stale handles or instances without a mesh scan and
// dispatch nothing, create nothing and succeed.
TEST_F(MeshEmitterTest, NothingToEmitFromDispatchesNothing)
{
    MeshParticleEmitter& emitter = addEmitter(100, 100);
    const ObjectRef<Instance> stale = add(TestSupport::Icosphere(1.0f, 0));
    m_scene->destroyObject(stale);
    const struct
    {
        const char* name;
        std::vector<ObjectRef<Instance>> instances;
    } cases[] = {
        {"an empty list", {}},
        {"a stale handle", {stale}},
        {"instances without a mesh", {m_scene->createObject<Instance>(), m_scene->createObject<Instance>()}},
    };
    for (const auto& c : cases)
    {
        emitter.m_instances = c.instances;
        const DispatchLog log;
        EXPECT_EQ(emit(emitter), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(DispatchLog::s_entries, std::vector<std::string>{}) << c.name;
        EXPECT_EQ(aliveCount(), 0u) << c.name;
    }
}

// The emitter's way of picking holds for its own dispatch only: the switch is what the emitter
// asks while EmitMesh runs and what it was before afterwards.
TEST_F(MeshEmitterTest, TheNormalizeByAreaSwitchIsSetForTheDispatchAndRestored)
{
    MeshParticleEmitter& emitter = addEmitter(100, 1000);
    const ObjectRef<Instance> instance = add(TestSupport::Icosphere(1.0f, 0));
    for (const bool before : {true, false})
        for (const bool byArea : {true, false})
        {
            const std::string name = std::string("switch ") + (before ? "on" : "off") + ", emitter " +
                                     (byArea ? "by area" : "uniform");
            g_useNormalizeByAreaSwitch.m_enabled = before;
            emitter.m_normalizeByArea = byArea;
            emitter.m_instances = {instance};
            std::vector<bool> during;
            const DispatchLog log;
            DispatchLog::s_observer = [&](const std::string& entry) {
                if (entry == "EmitMesh")
                    during.push_back(g_useNormalizeByAreaSwitch.m_enabled);
            };
            EXPECT_EQ(emit(emitter), ERROR_CODE_NONE) << name;
            EXPECT_EQ(during, std::vector<bool>{byArea}) << name;
            EXPECT_EQ(g_useNormalizeByAreaSwitch.m_enabled, before) << name;
        }
    g_useNormalizeByAreaSwitch.m_enabled = false;
}
