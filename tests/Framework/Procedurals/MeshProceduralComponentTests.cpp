#include "ProceduralTestSupport.h"

#include "../ContainerTestSupport.h"
#include "Cloning/CloningSystem.h"
#include "Procedurals/ProceduralComponents.h"

#include <glm/gtc/matrix_transform.hpp>

#include <optional>
#include <string>

using namespace Procedurals;
using TestSupport::ScopedAllocator;

namespace
{
    class MeshProceduralComponentTest : public TestSupport::ProceduralSystemTestBase
    {
    protected:
        // An instance of a mesh whose box is the cube from -1 to 1, under a transform.
        ObjectRef<Instance> addCube(const glm::vec3& position)
        {
            const ObjectRef<Mesh> mesh = m_scene->createObject<Mesh>();
            mesh.resolve()->m_boundsMin = glm::vec3(-1.0f);
            mesh.resolve()->m_boundsMax = glm::vec3(1.0f);
            const ObjectRef<Transform> transform = m_scene->createObject<Transform>();
            transform.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), position);
            const ObjectRef<Instance> instance = m_scene->createObject<Instance>();
            instance.resolve()->m_mesh = mesh;
            instance.resolve()->m_transform = transform;
            instance.resolve()->m_flags = 0;
            return instance;
        }

        static glm::vec4 Value(const MeshProceduralComponent& component, uint entry)
        {
            const float* value = component.m_bindings.m_entries[entry].m_value;
            return glm::vec4(value[0], value[1], value[2], value[3]);
        }
    };
} // namespace

TEST_F(MeshProceduralComponentTest, TableNamesTheFieldAndTheGridButNoSnippetIsOfferedWithoutTheBuild)
{
    MeshProceduralComponent component(addObject(), &*m_system);
    ASSERT_EQ(component.m_bindings.m_count, 3u);
    const struct
    {
        const char* name;
        uint kind;
    } expected[] = {{"SDFBuffer", Procedurals::Internal::BINDING_KIND_VOLUME},
                    {"GridBias", Procedurals::Internal::BINDING_KIND_VECTOR},
                    {"GridScale", Procedurals::Internal::BINDING_KIND_VECTOR}};
    for (uint i = 0; i < 3; ++i)
    {
        EXPECT_STREQ(component.m_bindings.m_entries[i].m_name, expected[i].name) << i;
        EXPECT_EQ(component.m_bindings.m_entries[i].m_kind, expected[i].kind) << expected[i].name;
    }
    EXPECT_EQ(component.m_shader.m_identifier, 0u);
    EXPECT_FALSE(component.isValid()) << "a field that nothing fills stays out of the distance function";
    EXPECT_EQ(component.m_gridResolution, glm::uvec3(128));
    EXPECT_EQ(component.m_boundingBoxExpand, 5.0f);
    EXPECT_EQ(component.m_ringCounter, -1);

    std::optional<MeshProceduralComponent> starved;
    {
        const ScopedAllocator failing(0);
        starved.emplace(addObject(), &*m_system);
    }
    EXPECT_EQ(starved->m_bindings.m_count, 0u);
    starved->m_gridResolution = glm::uvec3(5000);
    EXPECT_EQ(starved->update(*m_scene), ERROR_CODE_NONE) << "without a table the component is skipped";
}

TEST_F(MeshProceduralComponentTest, ResolutionZeroIsOneCellAndPast4096IsRefused)
{
    const struct
    {
        glm::uvec3 resolution;
        glm::uvec3 dimensions;
        ErrorCode code;
    } cases[] = {
        {glm::uvec3(0), glm::uvec3(1), ERROR_CODE_NONE},
        {glm::uvec3(0, 32, 0), glm::uvec3(1, 32, 1), ERROR_CODE_NONE},
        {glm::uvec3(4096), glm::uvec3(4096), ERROR_CODE_NONE},
        {glm::uvec3(32, 4097, 32), glm::uvec3(32, 4097, 32), ERROR_CODE_INVALID_ARGUMENT},
        {glm::uvec3(4097, 0, 0), glm::uvec3(4097, 1, 1), ERROR_CODE_INVALID_ARGUMENT},
    };
    MeshProceduralComponent component(addObject(), &*m_system);
    component.m_meshes = {addCube(glm::vec3(0.0f))};
    for (const auto& c : cases)
    {
        const std::string name = std::to_string(c.resolution.x) + "x" + std::to_string(c.resolution.y) + "x" +
                                 std::to_string(c.resolution.z);
        EXPECT_EQ(MeshProceduralComponent::GridDimensions(c.resolution), c.dimensions) << name;
        component.m_gridResolution = c.resolution;
        TestSupport::LogCapture log;
        EXPECT_EQ(component.update(*m_scene), c.code) << name;
        const bool refused = log.count("SDF field cannot exceed dimension of 4096") != 0;
        EXPECT_EQ(refused, c.code != ERROR_CODE_NONE) << name;
    }
}

TEST_F(MeshProceduralComponentTest, GridBoxIsTheInstancesBoxExpandedAboutItsCentre)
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
    m_system->m_cloningSystem = &cloning;
    MeshProceduralComponent component(addObject(), &*m_system);
    ObjectRef<Instance> stale = addCube(glm::vec3(50.0f));
    component.m_meshes = {addCube(glm::vec3(0.0f)), addCube(glm::vec3(2.0f, 0.0f, 0.0f)), stale};
    m_scene->destroyObject(stale);
    component.m_gridResolution = glm::uvec3(8);
    for (const auto& c : cases)
    {
        component.m_boundingBoxExpand = c.expand;
        component.m_meshSmoothing = c.smoothing;
        ASSERT_EQ(component.update(*m_scene), ERROR_CODE_NONE) << c.name;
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
    m_system->m_cloningSystem = nullptr;

    component.m_meshes.clear();
    ASSERT_EQ(component.update(*m_scene), ERROR_CODE_NONE);
    const glm::vec4 bias = Value(component, MeshProceduralComponent::BINDING_GRID_BIAS);
    EXPECT_EQ(glm::vec3(bias), glm::vec3(0.0f)) << "no alive instance: a zero box";
    EXPECT_FLOAT_EQ(Value(component, MeshProceduralComponent::BINDING_GRID_SCALE).x, 1.0f / 0.000001f)
        << "the extent is kept from zero";
}

TEST_F(MeshProceduralComponentTest, CachedAndBuiltOnlyTheSmoothingFollows)
{
    MeshProceduralComponent component(addObject(), &*m_system);
    const ObjectRef<Instance> cube = addCube(glm::vec3(0.0f));
    component.m_meshes = {cube};
    component.m_boundingBoxExpand = 0.0f;
    component.m_cacheSignedDistance = true;
    component.m_built = true;
    component.m_gridResolution = glm::uvec3(5000);
    ASSERT_EQ(component.update(*m_scene), ERROR_CODE_NONE) << "a built field is kept without a check";

    component.m_built = false;
    component.m_gridResolution = glm::uvec3(8);
    ASSERT_EQ(component.update(*m_scene), ERROR_CODE_NONE);
    component.m_built = true;
    cube.resolve()->m_transform.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(10.0f));
    component.m_meshSmoothing = 10.0f;
    ASSERT_EQ(component.update(*m_scene), ERROR_CODE_NONE);
    const glm::vec4 bias = Value(component, MeshProceduralComponent::BINDING_GRID_BIAS);
    EXPECT_EQ(glm::vec3(bias), glm::vec3(1.0f)) << "the box stays where the field was built";
    EXPECT_FLOAT_EQ(bias.w, 0.1f);
}
