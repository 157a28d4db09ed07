#include "../Rendering/LightGpuTestSupport.h"
#include "NodeTestSupport.h"

#include "Geometry/MeshGenerators.h"
#include "Rendering/VertexDataStore.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/SDFNodes.h"

#include <GL/glew.h>

using namespace Runtime;

namespace
{
    constexpr uint RESOLUTION = 32;

    // An SDF node with one shape node under it, meshed by a procedural mesh node over [-1, 1]^3:
    // the frames run the nodes, the procedural system and the geometry system of the runtime
    // object, as the application does.
    class SDFMeshGpuTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        void SetUp() override
        {
            LightSceneGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            m_scene.reset();
            EXPECT_EQ(Rendering::VertexDataStore::Destroy(), ERROR_CODE_NONE);
            ASSERT_EQ(Rendering::VertexDataStore::Create(0x20000, 0x20000, 64), ERROR_CODE_NONE);
            ASSERT_EQ(Scene::s_proceduralShaders.resize(Scene::SHADER_RECORD_COUNT), ERROR_CODE_NONE);
            FillNodeFactory();
            m_api.addLayer(1);
            m_sdf = &m_api.addNodeObject<SDFNode>(1, 1);
            m_shape = &m_api.addNodeObject<ShapeSDFGenerator>(1, 2);
            m_shape->m_nodeRef->addLink(1);
            m_mesh = &m_api.addNodeObject<ProceduralMeshNode>(1, 3);
            m_mesh->m_gridResolution = glm::uvec3(RESOLUTION);
            m_mesh->m_sdf.addLink(1);
        }

        void TearDown() override
        {
            m_api.unload();
            m_api.m_geometrySystem.clear();
            m_api.m_proceduralSystem.clear();
            Scene::ReleaseShaderRecords(Scene::s_proceduralShaders);
            LightSceneGpuTest::TearDown();
        }

        // One turn: the frame's pools fenced (the finish stands in for the frames the fences
        // would wait), the nodes in the order of a layer's pass, then the two systems.
        void frame()
        {
            Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glFinish();
            ++m_application->m_frameCount;
            ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
            m_shape->createObject(m_api);
            m_sdf->update(m_api);
            m_mesh->update(m_api);
            m_shape->update(m_api);
            ASSERT_EQ(m_api.m_proceduralSystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
            ASSERT_EQ(m_api.m_geometrySystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glFinish();
        }

        TestSupport::TestApi m_api;
        SDFNode* m_sdf = nullptr;
        ShapeSDFGenerator* m_shape = nullptr;
        ProceduralMeshNode* m_mesh = nullptr;
    };
}

// The triangle count comes back from the GPU some frames after the generation and grows with
// the surface: a sphere of twice the radius has about four times the triangles.
TEST_F(SDFMeshGpuTest, TheNodeShowsTheTriangleCountTheGeneratorReadsBack)
{
    constexpr uint FRAMES = 8;
    m_shape->m_sphereSize = 0.3f;
    for (uint turn = 0; turn < FRAMES; ++turn)
        frame();
    ASSERT_NE(m_mesh->m_generator, nullptr);
    const uint small = m_mesh->m_triangleCount;
    EXPECT_GT(small, 0u);
    EXPECT_EQ(small, m_mesh->m_generator->m_requiredTriangleCount);

    m_shape->m_sphereSize = 0.6f;
    for (uint turn = 0; turn < FRAMES; ++turn)
        frame();
    const uint large = m_mesh->m_triangleCount;
    RecordProperty("triangles", std::to_string(small) + " and " + std::to_string(large));
    EXPECT_GT(large, 3u * small);
    EXPECT_LT(large, 5u * small);

    // No component left under the SDF node: nothing to mesh.
    m_shape->m_nodeRef->clear();
    for (uint turn = 0; turn < FRAMES; ++turn)
        frame();
    EXPECT_EQ(m_mesh->m_triangleCount, 0u);
}
