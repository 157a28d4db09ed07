#include "Procedurals/ProceduralComponents.h"

#include "../ContainerTestSupport.h"
#include "../Rendering/CommandTestSupport.h"
#include "../Rendering/DispatchLogTestSupport.h"
#include "Cloning/CloningSystem.h"
#include "MeshSDFTestSupport.h"
#include "ProceduralTestSupport.h"

#include "Rendering/RenderInterface.h"
#include "Rendering/TextureCache.h"
#include "Rendering/VertexDataStore.h"

#include <GL/glew.h>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

using namespace Procedurals;
using TestSupport::DispatchLog;
using TestSupport::LogCapture;

namespace
{
    constexpr const char* GROWTH_WARNING = "Performance warning: re-allocating mesh SDF builder storage";

    // A mesh component over a scene of the test's own, built through the frame pools of a GL
    // context, with the texture cache that lends the flooding textures.
    class MeshSDFGpuTest : public TestSupport::CommandGpuTest
    {
    protected:
        void SetUp() override
        {
            CommandGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(Rendering::VertexDataStore::Create(0x20000, 0x40000, 64), ERROR_CODE_NONE);
            ASSERT_EQ(Rendering::TextureCache::Create(), ERROR_CODE_NONE);
            m_world.emplace();
        }

        void TearDown() override
        {
            m_components.clear();
            m_world.reset();
            EXPECT_EQ(MeshProceduralComponent::ReleaseScratchResources(), ERROR_CODE_NONE);
            MeshProceduralComponent::s_program.resetBindings();
            Rendering::TextureCache::Destroy();
            EXPECT_EQ(Rendering::VertexDataStore::Destroy(), ERROR_CODE_NONE);
            CommandGpuTest::TearDown();
        }

        Scene& scene() { return *m_world->m_scene; }

        MeshProceduralComponent& addComponent()
        {
            m_components.emplace_back(std::make_unique<MeshProceduralComponent>(
                scene().createObject<Procedural>(), &*m_world->m_system));
            return *m_components.back();
        }

        // An instance of a mesh whose box is the cube from -1 to 1 but which has no triangles.
        ObjectRef<Instance> addEmptyCube(const glm::vec3& position)
        {
            Mesh initial;
            initial.m_boundsMin = glm::vec3(-1.0f);
            initial.m_boundsMax = glm::vec3(1.0f);
            const ObjectRef<Mesh> mesh = scene().createObject<Mesh>(&initial);
            const ObjectRef<Transform> transform = scene().createObject<Transform>();
            transform.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), position);
            const ObjectRef<Instance> instance = scene().createObject<Instance>();
            instance.resolve()->m_mesh = mesh;
            instance.resolve()->m_transform = transform;
            instance.resolve()->m_flags = 0;
            return instance;
        }

        ObjectRef<Instance> addSphere(float radius, const glm::vec3& centre = glm::vec3(0.0f))
        {
            return TestSupport::AddMeshInstance(scene(), TestSupport::Icosphere(radius, 3),
                                                glm::translate(glm::mat4(1.0f), centre));
        }

        // One frame of the application around the component's update: the pools fenced (the
        // finish stands in for the five frames the fences wait), the frame number moved on.
        ErrorCode frame(MeshProceduralComponent& component)
        {
            Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glFinish();
            ++m_application->m_frameCount;
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
            const ErrorCode code = component.update(scene());
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glFinish();
            return code;
        }

        // The field, x fastest.
        static std::vector<float> ReadField(const MeshProceduralComponent& component)
        {
            const Rendering::Texture3D& texture = component.m_sdfBuffer;
            std::vector<float> values(size_t(texture.m_width) * texture.m_height * texture.m_depth);
            glGetTextureImage(texture.getTexture(), 0, GL_RED, GL_FLOAT, GLsizei(values.size() * sizeof(float)),
                              values.data());
            return values;
        }

        static glm::vec4 Value(const MeshProceduralComponent& component, uint entry)
        {
            const float* value = component.m_bindings.m_entries[entry].m_value;
            return glm::vec4(value[0], value[1], value[2], value[3]);
        }

        // The world point of cell (x, y, z)'s centre, from the component's table.
        static glm::vec3 CellCentre(const MeshProceduralComponent& component, const glm::uvec3& cell)
        {
            const glm::vec3 bias(Value(component, MeshProceduralComponent::BINDING_GRID_BIAS));
            const glm::vec3 scale(Value(component, MeshProceduralComponent::BINDING_GRID_SCALE));
            const glm::vec3 dimensions(component.m_sdfBuffer.m_width, component.m_sdfBuffer.m_height,
                                       component.m_sdfBuffer.m_depth);
            return (glm::vec3(cell) + 0.5f) / (scale * dimensions) - bias;
        }

        static float FieldScale(const MeshProceduralComponent& component)
        {
            const glm::vec4 scale = Value(component, MeshProceduralComponent::BINDING_GRID_SCALE);
            return std::max(scale.x, std::max(scale.y, scale.z));
        }

        // How many builds ran while the log lived: each starts by clearing its counters.
        static size_t BuildCount()
        {
            return size_t(std::count(DispatchLog::s_entries.begin(), DispatchLog::s_entries.end(), "ClearCounters"));
        }

        std::optional<TestSupport::ProceduralWorld> m_world;
        std::vector<std::unique_ptr<MeshProceduralComponent>> m_components;
    };
} // namespace

// The field of a sphere of radius 0.8 made of 1,280 triangles, at 32^3 over its box grown by 5%,
// against the sphere's signed distance (in the field's measure; the flat facets stay far below a
// cell). Cells within two cells of the surface are exact to a cell whatever the settings; with
// flooding every cell is. Without it the sweep reaches the far cells along the grid's axes, which
// gives no less than the distance and never the wrong side.
TEST_F(MeshSDFGpuTest, IcosphereFieldLiesWithinOneCellOfTheSphere)
{
    const struct
    {
        const char* name;
        uint jfaPassCount;
        bool filterLeaks;
        // Cells nearer the surface than this (in cells) are checked to a cell.
        float exactWithin;
    } cases[] = {
        {"sweeping only", 0, false, 2.0f},
        {"leak filter", 0, true, 2.0f},
        {"three flooding passes", 3, false, 1e9f},
        {"five passes and leak filter", 5, true, 1e9f},
    };
    constexpr float RADIUS = 0.8f;
    const glm::vec3 centre(0.5f, -0.25f, 2.0f);
    const ObjectRef<Instance> sphere = addSphere(RADIUS, centre);
    for (const auto& c : cases)
    {
        MeshProceduralComponent& component = addComponent();
        component.m_meshes = {sphere};
        component.m_gridResolution = glm::uvec3(32);
        component.m_jfaPassCount = c.jfaPassCount;
        component.m_filterSDFLeaks = c.filterLeaks;
        ASSERT_EQ(frame(component), ERROR_CODE_NONE) << c.name;
        EXPECT_FALSE(MeshProceduralComponent::s_filterSDFLeaksSwitch.m_enabled) << c.name << ": the switch is restored";

        const std::vector<float> field = ReadField(component);
        ASSERT_EQ(field.size(), 32u * 32u * 32u) << c.name;
        const float scale = FieldScale(component);
        const float cell = 2.0f * RADIUS * 1.05f / 32.0f * scale;
        float worst = 0.0f;
        glm::uvec3 worstCell(0);
        uint wrongSide = 0;
        uint below = 0;
        for (uint z = 0; z < 32; ++z)
            for (uint y = 0; y < 32; ++y)
                for (uint x = 0; x < 32; ++x)
                {
                    const glm::vec3 p = CellCentre(component, {x, y, z});
                    const float expected = (glm::length(p - centre) - RADIUS) * scale;
                    const float value = field[x + 32 * (y + 32 * z)];
                    wrongSide += std::abs(expected) > cell && (value < 0.0f) != (expected < 0.0f);
                    below += std::abs(value) < std::abs(expected) - cell;
                    const float error = std::abs(value - expected);
                    if (std::abs(expected) <= c.exactWithin * cell && error > worst)
                    {
                        worst = error;
                        worstCell = {x, y, z};
                    }
                }
        EXPECT_LE(worst, cell) << c.name << ": worst cell " << worstCell.x << ", " << worstCell.y << ", "
                               << worstCell.z << " is off by " << worst / cell << " cells";
        EXPECT_EQ(wrongSide, 0u) << c.name;
        EXPECT_EQ(below, 0u) << c.name;
    }
}

TEST_F(MeshSDFGpuTest, ResolutionsBuildTheirGridOrAreRefused)
{
    const struct
    {
        glm::uvec3 resolution;
        glm::uvec3 built;
        const char* message;
    } cases[] = {
        {glm::uvec3(0), glm::uvec3(1), nullptr},
        {glm::uvec3(0, 8, 0), glm::uvec3(1, 8, 1), nullptr},
        {glm::uvec3(4097, 0, 0), glm::uvec3(0), "SDF field cannot exceed dimension of 4096"},
        // Allowed by the component, but larger than 3D textures get here.
        {glm::uvec3(4096, 1, 1), glm::uvec3(0), "exceeds the device limit"},
    };
    const ObjectRef<Instance> sphere = addSphere(1.0f);
    for (const auto& c : cases)
    {
        const std::string name = std::to_string(c.resolution.x) + "x" + std::to_string(c.resolution.y) + "x" +
                                 std::to_string(c.resolution.z);
        MeshProceduralComponent& component = addComponent();
        component.m_meshes = {sphere};
        component.m_gridResolution = c.resolution;
        LogCapture log;
        const ErrorCode code = frame(component);
        const glm::uvec3 built(component.m_sdfBuffer.m_width, component.m_sdfBuffer.m_height,
                               component.m_sdfBuffer.m_depth);
        EXPECT_EQ(built, c.built) << name;
        if (!c.message)
        {
            EXPECT_EQ(code, ERROR_CODE_NONE) << name;
            // Every cell lies inside the unit sphere's box, most of it inside the sphere.
            const std::vector<float> field = ReadField(component);
            ASSERT_FALSE(field.empty()) << name;
            EXPECT_LT(*std::min_element(field.begin(), field.end()), 0.0f) << name;
            continue;
        }
        EXPECT_EQ(code, ERROR_CODE_INVALID_ARGUMENT) << name;
        EXPECT_NE(log.count(c.message), 0u) << name;
        EXPECT_EQ(component.m_sdfBuffer.getTexture(), 0u) << name;
    }
}

// Without flooding the flooding names are the field itself; with two passes the six dispatches
// read texture 0 first and then always the texture the dispatch before them wrote.
TEST_F(MeshSDFGpuTest, FloodingPassesReadWhatThePassBeforeWrote)
{
    const ObjectRef<Instance> sphere = addSphere(1.0f);
    for (const uint passCount : {0u, 2u})
    {
        MeshProceduralComponent& component = addComponent();
        component.m_meshes = {sphere};
        component.m_gridResolution = glm::uvec3(16);
        component.m_jfaPassCount = passCount;
        GenerateSDFProgram& program = MeshProceduralComponent::s_program;
        std::vector<std::pair<Rendering::TextureBase*, Rendering::TextureBase*>> flooding;
        std::pair<Rendering::TextureBase*, Rendering::TextureBase*> resolved{};
        const DispatchLog log;
        DispatchLog::s_observer = [&](const std::string& entry) {
            const auto names = std::make_pair(program.getParameter(program.m_jfaBuffer).getResource().m_resource,
                                              program.getParameter(program.m_rwJfaBuffer).getResource().m_resource);
            if (entry == "JumpFlooding")
                flooding.push_back(names);
            else if (entry == "ResolveSDF")
                resolved = names;
        };
        ASSERT_EQ(frame(component), ERROR_CODE_NONE) << passCount;
        if (passCount == 0)
        {
            EXPECT_TRUE(flooding.empty());
            EXPECT_EQ(resolved.first, &component.m_sdfBuffer);
            EXPECT_EQ(resolved.second, &component.m_sdfBuffer);
            continue;
        }
        ASSERT_EQ(flooding.size(), 6u);
        Rendering::TextureBase* const first = resolved.second;
        EXPECT_NE(first, &component.m_sdfBuffer) << "the tiles write the flooding's first texture";
        EXPECT_EQ(resolved.first, first);
        for (size_t i = 0; i < flooding.size(); ++i)
        {
            EXPECT_NE(flooding[i].first, flooding[i].second) << i;
            EXPECT_EQ(flooding[i].first, i == 0 ? first : flooding[i - 1].second) << i;
        }
    }
}

TEST_F(MeshSDFGpuTest, GridBoxIsTheInstancesBoxExpandedAboutItsCentre)
{
    const struct
    {
        const char* name;
        float expand;
        float smoothing;
        glm::vec3 boxMin;
        glm::vec3 boxMax;
        float offset;
    } cases[] = {
        {"default 5%", 5.0f, 0.0f, glm::vec3(-1.1f, -1.05f, -1.05f), glm::vec3(3.1f, 1.05f, 1.05f), 0.0f},
        {"none", 0.0f, 0.0f, glm::vec3(-1.0f), glm::vec3(3.0f, 1.0f, 1.0f), 0.0f},
        {"100% doubles", 100.0f, 0.0f, glm::vec3(-3.0f, -2.0f, -2.0f), glm::vec3(5.0f, 2.0f, 2.0f), 0.0f},
        {"smoothing 10", 0.0f, 10.0f, glm::vec3(-1.0f), glm::vec3(3.0f, 1.0f, 1.0f), 0.1f},
        {"negative smoothing", 0.0f, -3.0f, glm::vec3(-1.0f), glm::vec3(3.0f, 1.0f, 1.0f), 0.0f},
    };
    Cloning::CloningSystem cloning;
    m_world->m_system->m_cloningSystem = &cloning;
    MeshProceduralComponent& component = addComponent();
    ObjectRef<Instance> stale = addEmptyCube(glm::vec3(50.0f));
    component.m_meshes = {addEmptyCube(glm::vec3(0.0f)), addEmptyCube(glm::vec3(2.0f, 0.0f, 0.0f)), stale};
    scene().destroyObject(stale);
    component.m_gridResolution = glm::uvec3(8);
    for (const auto& c : cases)
    {
        component.m_boundingBoxExpand = c.expand;
        component.m_meshSmoothing = c.smoothing;
        ASSERT_EQ(frame(component), ERROR_CODE_NONE) << c.name;
        const glm::vec4 bias = Value(component, MeshProceduralComponent::BINDING_GRID_BIAS);
        const glm::vec4 scale = Value(component, MeshProceduralComponent::BINDING_GRID_SCALE);
        for (int a = 0; a < 3; ++a)
        {
            EXPECT_NEAR(bias[a], -c.boxMin[a], 1e-5f) << c.name << " axis " << a;
            EXPECT_NEAR(scale[a], 1.0f / (c.boxMax[a] - c.boxMin[a]), 1e-5f) << c.name << " axis " << a;
        }
        EXPECT_FLOAT_EQ(bias.w, c.offset) << c.name;
        EXPECT_EQ(component.m_meshes.size(), 3u) << c.name << ": the node's list, stale handle and all, is kept";
        EXPECT_EQ(component.m_capturedMeshes.size(), 2u) << c.name;
    }
    m_world->m_system->m_cloningSystem = nullptr;

    component.m_meshes.clear();
    ASSERT_EQ(frame(component), ERROR_CODE_NONE);
    const glm::vec4 bias = Value(component, MeshProceduralComponent::BINDING_GRID_BIAS);
    EXPECT_EQ(glm::vec3(bias), glm::vec3(0.0f)) << "no alive instance: a zero box";
    EXPECT_FLOAT_EQ(Value(component, MeshProceduralComponent::BINDING_GRID_SCALE).x, 1.0f / 0.000001f)
        << "the extent is kept from zero";
    const std::vector<float> field = ReadField(component);
    EXPECT_GT(*std::min_element(field.begin(), field.end()), 0.0f) << "no triangles: no inside anywhere";
}

TEST_F(MeshSDFGpuTest, CachedAndBuiltOnlyTheSmoothingFollows)
{
    MeshProceduralComponent& component = addComponent();
    const ObjectRef<Instance> cube = addEmptyCube(glm::vec3(0.0f));
    component.m_meshes = {cube};
    component.m_boundingBoxExpand = 0.0f;
    component.m_cacheSignedDistance = true;
    component.m_built = true;
    component.m_gridResolution = glm::uvec3(5000);
    ASSERT_EQ(frame(component), ERROR_CODE_NONE) << "a built field is kept without a check";
    EXPECT_EQ(component.m_sdfBuffer.getTexture(), 0u);

    component.m_built = false;
    component.m_gridResolution = glm::uvec3(8);
    ASSERT_EQ(frame(component), ERROR_CODE_NONE);
    component.m_built = true;
    cube.resolve()->m_transform.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(10.0f));
    component.m_meshSmoothing = 10.0f;
    ASSERT_EQ(frame(component), ERROR_CODE_NONE);
    const glm::vec4 bias = Value(component, MeshProceduralComponent::BINDING_GRID_BIAS);
    EXPECT_EQ(glm::vec3(bias), glm::vec3(1.0f)) << "the box stays where the field was built";
    EXPECT_FLOAT_EQ(bias.w, 0.1f);
}

// With caching on, the first build's read-back comes at the sixth turn: the turns between only
// step the ring, building nothing, and the sixth builds again, as every turn did before, and
// confirms the field, which then stays as it is while the sphere moves. A changed pass count (the
// node clears the mark and the ring) builds at once and again at the sixth turn, flooding, and
// stops again. Each build gives the field a new content version, which stays while the field does.
TEST_F(MeshSDFGpuTest, CachedFieldIsBuiltAtTheFirstAndTheSixthTurnThenFixedWhileTheMeshMoves)
{
    const ObjectRef<Instance> sphere = addSphere(1.0f);
    MeshProceduralComponent& component = addComponent();
    component.m_meshes = {sphere};
    component.m_gridResolution = glm::uvec3(16);
    component.m_cacheSignedDistance = true;
    Transform& transform = *sphere.resolve()->m_transform.resolve();

    const DispatchLog log;
    uint version = 0;
    glm::vec3 firstBias(0.0f);
    for (int turn = 1; turn <= 6; ++turn)
    {
        // Moved before the last turn's build: that build, not the first, is the field kept.
        if (turn == 6)
            transform.m_worldMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(0.3f, 0.0f, 0.0f));
        ASSERT_EQ(frame(component), ERROR_CODE_NONE) << turn;
        EXPECT_EQ(component.m_built, turn == 6) << turn;
        EXPECT_EQ(BuildCount(), turn < 6 ? 1u : 2u) << turn;
        EXPECT_NE(component.m_sdfBuffer.m_contentVersion, 0u) << turn;
        if (turn == 1 || turn == 6)
            EXPECT_NE(component.m_sdfBuffer.m_contentVersion, version) << turn;
        else
            EXPECT_EQ(component.m_sdfBuffer.m_contentVersion, version) << turn << ": no build, the same field";
        version = component.m_sdfBuffer.m_contentVersion;
        if (turn == 1)
            firstBias = glm::vec3(Value(component, MeshProceduralComponent::BINDING_GRID_BIAS));
    }
    const glm::vec3 bias(Value(component, MeshProceduralComponent::BINDING_GRID_BIAS));
    EXPECT_FLOAT_EQ(bias.x, firstBias.x - 0.3f) << "the confirming build boxed the sphere where it was then";
    const std::vector<float> confirmed = ReadField(component);
    for (int moved = 2; moved <= 4; ++moved)
    {
        transform.m_worldMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(0.3f * float(moved), 0.0f, 0.0f));
        ASSERT_EQ(frame(component), ERROR_CODE_NONE) << moved;
    }
    EXPECT_EQ(BuildCount(), 2u);
    EXPECT_EQ(glm::vec3(Value(component, MeshProceduralComponent::BINDING_GRID_BIAS)), bias);
    EXPECT_EQ(ReadField(component), confirmed) << "the cached field does not follow the mesh";
    EXPECT_EQ(component.m_sdfBuffer.m_contentVersion, version);

    component.m_jfaPassCount = 2;
    component.m_built = false;
    component.m_ringCounter = -1;
    DispatchLog::s_entries.clear();
    for (int turn = 1; turn <= 9; ++turn)
    {
        ASSERT_EQ(frame(component), ERROR_CODE_NONE) << turn;
        EXPECT_EQ(BuildCount(), turn < 6 ? 1u : 2u) << turn;
    }
    EXPECT_EQ(std::count(DispatchLog::s_entries.begin(), DispatchLog::s_entries.end(), "JumpFlooding"), 2 * 6);
    EXPECT_TRUE(component.m_built);
    EXPECT_NE(ReadField(component), confirmed) << "rebuilt where the sphere is now";
    EXPECT_NE(component.m_sdfBuffer.m_contentVersion, 0u);
    EXPECT_NE(component.m_sdfBuffer.m_contentVersion, version);
}

// Storage smaller than the sphere needs: the first build runs incomplete, the sixth turn reads how
// much it needed, warns once and grows each group that overflowed to half as much again, so the
// field is not confirmed yet. References are only counted for stored triangles (and subtiles for
// stored references), so the later groups may grow at a later read-back; once nothing overflows
// the field is confirmed and whole.
TEST_F(MeshSDFGpuTest, StorageTooSmallGrowsFromTheReadBack)
{
    ASSERT_EQ(MeshProceduralComponent::s_voxelBuffer.create(64 * 4), ERROR_CODE_NONE);
    ASSERT_EQ(MeshProceduralComponent::s_subtileBuffer.create(4), ERROR_CODE_NONE);
    ASSERT_EQ(MeshProceduralComponent::s_triangleBuffer.create(100), ERROR_CODE_NONE);
    ASSERT_EQ(MeshProceduralComponent::s_triangleDataBuffer.create(100), ERROR_CODE_NONE);
    ASSERT_EQ(MeshProceduralComponent::s_triangleIndexBuffer.create(1000), ERROR_CODE_NONE);
    ASSERT_EQ(MeshProceduralComponent::s_referenceBuffer.create(1000), ERROR_CODE_NONE);
    const ObjectRef<Instance> sphere = addSphere(1.0f);
    MeshProceduralComponent& component = addComponent();
    component.m_meshes = {sphere};
    component.m_gridResolution = glm::uvec3(16);
    component.m_cacheSignedDistance = true;

    LogCapture log;
    for (int turn = 1; turn <= 5; ++turn)
        ASSERT_EQ(frame(component), ERROR_CODE_NONE) << turn;
    EXPECT_EQ(log.count(GROWTH_WARNING), 0u);
    ASSERT_EQ(frame(component), ERROR_CODE_NONE);
    EXPECT_EQ(log.count(GROWTH_WARNING), 1u);
    EXPECT_FALSE(component.m_built) << "the read-back showed an overflow";
    EXPECT_EQ(MeshProceduralComponent::s_triangleBuffer.getElementCount(), 1280u + 640u);
    EXPECT_EQ(MeshProceduralComponent::s_triangleDataBuffer.getElementCount(), 1280u + 640u);

    int turns = 6;
    while (!component.m_built && turns < 40)
    {
        ASSERT_EQ(frame(component), ERROR_CODE_NONE) << turns;
        ++turns;
    }
    ASSERT_TRUE(component.m_built) << "confirmed once nothing overflowed";
    EXPECT_EQ(log.count(GROWTH_WARNING), 1u) << "warned once per run";
    EXPECT_EQ(MeshProceduralComponent::s_triangleBuffer.getElementCount(), 1280u + 640u) << "grown once";
    const uint subtiles = MeshProceduralComponent::s_subtileBuffer.getElementCount();
    EXPECT_GT(subtiles, 4u);
    EXPECT_EQ(MeshProceduralComponent::s_voxelBuffer.getElementCount(), 64u * subtiles);
    const uint references = MeshProceduralComponent::s_referenceBuffer.getElementCount();
    EXPECT_GT(references, 1000u);
    EXPECT_EQ(MeshProceduralComponent::s_triangleIndexBuffer.getElementCount(), references);
    const std::vector<float> field = ReadField(component);
    const float centre = field[8 + 16 * (8 + 16 * 8)];
    EXPECT_NEAR(centre, -1.0f * FieldScale(component), 2.0f / 16.0f) << "the whole sphere is in the field";
}

// A needed count whose grown storage no block can hold fails with code 7 and keeps the storage:
// binding a truncated block would let the kernels write past it.
TEST_F(MeshSDFGpuTest, StorageBeyondAStorageBlockIsRefused)
{
    const ObjectRef<Instance> sphere = addSphere(1.0f);
    MeshProceduralComponent& component = addComponent();
    component.m_meshes = {sphere};
    component.m_gridResolution = glm::uvec3(8);
    ASSERT_EQ(frame(component), ERROR_CODE_NONE);
    const uint subtiles = MeshProceduralComponent::s_subtileBuffer.getElementCount();
    const uint voxels = MeshProceduralComponent::s_voxelBuffer.getElementCount();
    // What the first build reported, as if it had needed three million subtiles.
    const glm::uvec4 huge(3000000u, 10u, 10u, 0u);
    // The read-back storage is immutable: a clear is how the CPU may write it.
    glClearNamedBufferData(component.m_readbackBuffers[0].getBuffer(), GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT,
                           &huge);
    for (int build = 2; build <= 5; ++build)
        ASSERT_EQ(frame(component), ERROR_CODE_NONE) << build;
    LogCapture log;
    EXPECT_EQ(frame(component), ERROR_CODE_OUT_OF_MEMORY);
    EXPECT_NE(log.count("more than a storage block holds"), 0u);
    EXPECT_EQ(MeshProceduralComponent::s_subtileBuffer.getElementCount(), subtiles);
    EXPECT_EQ(MeshProceduralComponent::s_voxelBuffer.getElementCount(), voxels);
}

TEST_F(MeshSDFGpuTest, ReleasingTheScratchResourcesDestroysTheSharedStorage)
{
    MeshProceduralComponent& component = addComponent();
    component.m_meshes = {addSphere(1.0f)};
    component.m_gridResolution = glm::uvec3(4);
    ASSERT_EQ(frame(component), ERROR_CODE_NONE);
    const Rendering::BufferBase* const storage[] = {
        &MeshProceduralComponent::s_voxelBuffer,         &MeshProceduralComponent::s_subtileBuffer,
        &MeshProceduralComponent::s_triangleBuffer,      &MeshProceduralComponent::s_triangleDataBuffer,
        &MeshProceduralComponent::s_triangleIndexBuffer, &MeshProceduralComponent::s_referenceBuffer};
    for (const Rendering::BufferBase* buffer : storage)
        EXPECT_NE(buffer->getBuffer(), 0u);
    // Made for what the sphere can need: its 1,280 triangles over the grid's one tile.
    EXPECT_EQ(MeshProceduralComponent::s_triangleBuffer.getElementCount(), 1280u);
    EXPECT_EQ(MeshProceduralComponent::s_triangleDataBuffer.getElementCount(), 1280u);
    EXPECT_EQ(MeshProceduralComponent::s_referenceBuffer.getElementCount(), 1280u);
    EXPECT_EQ(MeshProceduralComponent::s_triangleIndexBuffer.getElementCount(), 1280u);
    EXPECT_EQ(MeshProceduralComponent::s_subtileBuffer.getElementCount(), 11u);
    EXPECT_EQ(MeshProceduralComponent::s_voxelBuffer.getElementCount(), 11u * 64u);
    EXPECT_EQ(ProceduralSystem::ReleaseScratchResources(), ERROR_CODE_NONE);
    for (const Rendering::BufferBase* buffer : storage)
        EXPECT_EQ(buffer->getBuffer(), 0u);
}

// The builder's shared storage is given back once no build has used it for more than the idle
// limit (here a cached field that is done), and a field built afterwards on storage made again is
// the same to the bit.
TEST_F(MeshSDFGpuTest, IdleBuilderStorageIsGivenBackAndMadeAgainForTheSameField)
{
    const ObjectRef<Instance> sphere = addSphere(1.0f);
    MeshProceduralComponent& first = addComponent();
    first.m_meshes = {sphere};
    first.m_gridResolution = glm::uvec3(16);
    first.m_cacheSignedDistance = true;
    for (int build = 1; build <= 6; ++build)
    {
        ASSERT_EQ(frame(first), ERROR_CODE_NONE) << build;
        ASSERT_EQ(MeshProceduralComponent::EndTurn(), ERROR_CODE_NONE) << build;
    }
    ASSERT_TRUE(first.m_built);
    const std::vector<float> field = ReadField(first);

    const uint generation = MeshProceduralComponent::s_storageGeneration;
    for (uint idle = 1; idle <= MeshProceduralComponent::IDLE_TURN_LIMIT; ++idle)
    {
        ASSERT_EQ(frame(first), ERROR_CODE_NONE) << "idle turn " << idle;
        ASSERT_EQ(MeshProceduralComponent::EndTurn(), ERROR_CODE_NONE) << "idle turn " << idle;
        EXPECT_NE(MeshProceduralComponent::s_voxelBuffer.getBuffer(), 0u) << "kept through idle turn " << idle;
    }
    ASSERT_EQ(MeshProceduralComponent::EndTurn(), ERROR_CODE_NONE);
    const Rendering::BufferBase* const storage[] = {
        &MeshProceduralComponent::s_voxelBuffer,         &MeshProceduralComponent::s_subtileBuffer,
        &MeshProceduralComponent::s_triangleBuffer,      &MeshProceduralComponent::s_triangleDataBuffer,
        &MeshProceduralComponent::s_triangleIndexBuffer, &MeshProceduralComponent::s_referenceBuffer};
    for (const Rendering::BufferBase* buffer : storage)
        EXPECT_EQ(buffer->getBuffer(), 0u);
    EXPECT_NE(MeshProceduralComponent::s_storageGeneration, generation);
    EXPECT_EQ(ReadField(first), field) << "the cached field stays";

    MeshProceduralComponent& second = addComponent();
    second.m_meshes = {sphere};
    second.m_gridResolution = glm::uvec3(16);
    second.m_cacheSignedDistance = true;
    for (int build = 1; build <= 6; ++build)
    {
        ASSERT_EQ(frame(second), ERROR_CODE_NONE) << build;
        ASSERT_EQ(MeshProceduralComponent::EndTurn(), ERROR_CODE_NONE) << build;
    }
    ASSERT_TRUE(second.m_built);
    EXPECT_EQ(ReadField(second), field);
}

// A slightly tilted square over a grid of 2048 x 2048 x 1 cells: 240,100 tiles hold triangles,
// so the per-tile passes run more groups than an axis takes and their commands go over y. As two
// triangles, each reaches all those tiles, more than one invocation may list on llvmpipe (which
// ends a shader's loops after 65535 turns). Every cell of the square's inside (the texture
// cleared to 7 first) gets its signed distance to the plane.
TEST_F(MeshSDFGpuTest, DispatchesPastTheGroupLimitSpreadOverY)
{
    constexpr float TILT = 0.001f;
    constexpr uint SIDE = 2048;
    constexpr uint TILES = (SIDE / 4) * (SIDE / 4);
    // Room for a subtile per tile from the start, as the read-back would grow it.
    ASSERT_EQ(MeshProceduralComponent::s_voxelBuffer.create(64 * TILES), ERROR_CODE_NONE);
    ASSERT_EQ(MeshProceduralComponent::s_subtileBuffer.create(TILES), ERROR_CODE_NONE);
    ASSERT_EQ(MeshProceduralComponent::s_triangleBuffer.create(8192), ERROR_CODE_NONE);
    ASSERT_EQ(MeshProceduralComponent::s_triangleDataBuffer.create(8192), ERROR_CODE_NONE);
    ASSERT_EQ(MeshProceduralComponent::s_triangleIndexBuffer.create(8 * TILES), ERROR_CODE_NONE);
    ASSERT_EQ(MeshProceduralComponent::s_referenceBuffer.create(8 * TILES), ERROR_CODE_NONE);
    for (const uint quads : {64u, 1u})
    {
        const std::string name = std::to_string(quads) + " quads a side";
        TestSupport::TriangleMesh square;
        for (uint y = 0; y <= quads; ++y)
            for (uint x = 0; x <= quads; ++x)
            {
                const float u = -1.0f + 2.0f * float(x) / float(quads);
                const float v = -1.0f + 2.0f * float(y) / float(quads);
                square.m_positions.emplace_back(u, v, TILT * u);
            }
        for (uint y = 0; y < quads; ++y)
            for (uint x = 0; x < quads; ++x)
            {
                const uint corner = y * (quads + 1) + x;
                square.m_indices.insert(square.m_indices.end(), {corner, corner + 1, corner + quads + 2, corner,
                                                                 corner + quads + 2, corner + quads + 1});
            }
        MeshProceduralComponent& component = addComponent();
        component.m_meshes = {TestSupport::AddMeshInstance(scene(), square, glm::mat4(1.0f))};
        component.m_gridResolution = glm::uvec3(SIDE, SIDE, 1);
        ASSERT_EQ(component.m_sdfBuffer.create(SIDE, SIDE, 1, Rendering::TEXEL_FORMAT_R16F), ERROR_CODE_NONE);
        const float seven = 7.0f;
        glClearTexImage(component.m_sdfBuffer.getTexture(), 0, GL_RED, GL_FLOAT, &seven);

        // The command each per-tile pass runs from, as it stands when the pass is dispatched.
        GenerateSDFProgram& program = MeshProceduralComponent::s_program;
        std::vector<std::pair<std::string, glm::uvec3>> commands;
        const DispatchLog log;
        DispatchLog::s_observer = [&](const std::string& entry) {
            if (entry != "GenerateSDF" && entry != "ResolveSDF" && entry != "FastClear")
                return;
            const Rendering::ShaderResource command =
                program.getParameter(program.m_dispatchCommandBuffer).getResource();
            const auto* pool = static_cast<const Rendering::BufferBase*>(command.m_resource);
            glm::uvec3 groups(0);
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glGetNamedBufferSubData(pool->getBuffer(), GLintptr(command.m_first) * pool->getElementSize(),
                                    sizeof(groups), &groups);
            commands.emplace_back(entry, groups);
        };
        ASSERT_EQ(frame(component), ERROR_CODE_NONE) << name;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << name;
        const glm::uvec4 needed = *static_cast<const glm::uvec4*>(component.m_readbackBuffers[0].getMappedData());
        EXPECT_GT(needed.x, 65535u) << name << ": more subtiles than an axis takes groups";
        EXPECT_LE(needed.z, 8 * TILES) << name << ": every reference stored";
        ASSERT_EQ(commands.size(), 3u) << name;
        for (const auto& [entry, groups] : commands)
        {
            EXPECT_LE(groups.x, 65535u) << name << " " << entry;
            EXPECT_EQ(groups.z, 1u) << name << " " << entry;
        }
        EXPECT_EQ(uint64(commands[0].second.x) * commands[0].second.y, uint64(needed.x) + 65535 - needed.x % 65535)
            << name << ": one group a subtile, in whole rows of 65535";

        const std::vector<float> field = ReadField(component);
        ASSERT_EQ(field.size(), size_t(SIDE) * SIDE) << name;
        const float scale = FieldScale(component);
        const glm::vec3 normal = glm::normalize(glm::vec3(-TILT, 0.0f, 1.0f));
        uint checked = 0;
        uint wrong = 0;
        for (uint y = 0; y < SIDE; y += 7)
            for (uint x = 0; x < SIDE; x += 7)
            {
                const glm::vec3 p = CellCentre(component, {x, y, 0});
                if (std::abs(p.x) > 0.95f || std::abs(p.y) > 0.95f)
                    continue;
                const float expected = glm::dot(p, normal) * scale;
                wrong += std::abs(field[x + size_t(SIDE) * y] - expected) > 0.01f;
                ++checked;
            }
        EXPECT_GT(checked, 50000u) << name;
        EXPECT_EQ(wrong, 0u) << name;
    }
}

// A cube with a tiny triangle just above its top face, wound the wrong way: the cells straight
// above it take it as their nearest triangle and the wrong side, and the sweep may carry that
// side on into the cells beyond. The filter turns back every cell whose known neighbours mostly
// contradict it; only the cell next to the surface (whose neighbours' distances allow either
// side) may keep it.
TEST_F(MeshSDFGpuTest, TheLeakFilterTurnsBackCellsTheirNeighboursContradict)
{
    TestSupport::TriangleMesh cube;
    for (int corner = 0; corner < 8; ++corner)
        cube.m_positions.emplace_back(corner & 1 ? 1.0f : -1.0f, corner & 2 ? 1.0f : -1.0f, corner & 4 ? 1.0f : -1.0f);
    // Two triangles a face, counter-clockwise seen from outside.
    cube.m_indices = {0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5, 0, 1, 5, 0, 5, 4,
                      2, 6, 7, 2, 7, 3, 0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6};
    // Over the centre of the cell column at x = z = 0.0625 (cells of 0.125 over the doubled box).
    const float h = 1.001f;
    const uint first = uint(cube.m_positions.size());
    cube.m_positions.insert(cube.m_positions.end(), {{0.05f, h, 0.05f}, {0.08f, h, 0.05f}, {0.05f, h, 0.08f}});
    cube.m_indices.insert(cube.m_indices.end(), {first, first + 1, first + 2});
    const ObjectRef<Instance> instance = TestSupport::AddMeshInstance(scene(), cube, glm::mat4(1.0f));

    for (const bool filter : {false, true})
    {
        MeshProceduralComponent& component = addComponent();
        component.m_meshes = {instance};
        component.m_gridResolution = glm::uvec3(32);
        component.m_boundingBoxExpand = 100.0f;
        component.m_filterSDFLeaks = filter;
        ASSERT_EQ(frame(component), ERROR_CODE_NONE) << filter;
        EXPECT_FALSE(MeshProceduralComponent::s_filterSDFLeaksSwitch.m_enabled);
        const std::vector<float> field = ReadField(component);
        const float scale = FieldScale(component);
        const float cell = 0.125f * scale;
        uint wrongSide = 0;
        for (uint z = 0; z < 32; ++z)
            for (uint y = 0; y < 32; ++y)
                for (uint x = 0; x < 32; ++x)
                {
                    const glm::vec3 p = CellCentre(component, {x, y, z});
                    const glm::vec3 q = glm::abs(p) - 1.0f;
                    const float box = glm::length(glm::max(q, 0.0f)) + std::min(std::max(q.x, std::max(q.y, q.z)), 0.0f);
                    const float expected = box * scale;
                    const float value = field[x + 32 * (y + 32 * z)];
                    wrongSide += std::abs(expected) > cell && (value < 0.0f) != (expected < 0.0f);
                }
        if (filter)
            EXPECT_EQ(wrongSide, 0u);
        else
            EXPECT_GE(wrongSide, 1u) << "the error the filter is for";
    }
}
