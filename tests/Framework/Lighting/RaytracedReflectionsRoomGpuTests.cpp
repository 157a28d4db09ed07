#include "Lighting/RaytracedGI.h"

#include "RaytracedGIRoomTestSupport.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Program.h"

#include <string>
#include <vector>

using namespace Rendering;
using Lighting::RaytracedGI;

namespace
{
    // The room with a glossy white floor, seen from a camera high above the floor that looks down
    // towards the wall: the floor near the wall mirrors the wall, the floor under the camera
    // mirrors the black sky.
    class RaytracedReflectionsRoomTest : public TestSupport::RaytracedGIRoomGpuTest
    {
    protected:
        void SetUp() override
        {
            LightingFrameGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            buildRoom(glm::vec3(-1.0f, 8.0f, 0.0f), glm::vec3(1.0f, 0.0f, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f), 0.2f);
        }

        // The reflections at the floor point (x, 0, 0), averaged over 3 x 3 pixels.
        static glm::vec3 FloorReflection(const std::vector<float>& texels, float x)
        {
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            const glm::vec4 clip = *matrices.m_viewProjection * glm::vec4(x, 0.0f, 0.0f, 1.0f);
            const glm::ivec2 pixel(glm::vec2(clip) / clip.w * 0.5f * float(SIZE) + 0.5f * float(SIZE));
            EXPECT_TRUE(pixel.x > 0 && pixel.y > 0 && pixel.x < int(SIZE) - 1 && pixel.y < int(SIZE) - 1) << x;
            if (pixel.x <= 0 || pixel.y <= 0 || pixel.x >= int(SIZE) - 1 || pixel.y >= int(SIZE) - 1)
                return glm::vec3(-1.0f);
            glm::vec3 sum(0.0f);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                    const float* texel = &texels[(size_t(pixel.y + dy) * SIZE + size_t(pixel.x + dx)) * 4];
                    sum += glm::vec3(texel[0], texel[1], texel[2]);
                }
            return sum / 9.0f;
        }

    };
}

// In modes 1 and 2 the glossy floor near the wall reflects the wall's red; the floor under the
// camera, whose reflection turns away from the wall, reflects the dark sky.
TEST_F(RaytracedReflectionsRoomTest, TheGlossyFloorReflectsTheRedWall)
{
    for (const uint mode : {RaytracedGI::MODE_DIFFUSE_AND_SPECULAR, RaytracedGI::MODE_SPECULAR_ONLY})
    {
        const std::string name = "mode " + std::to_string(mode);
        if (mode != RaytracedGI::MODE_DIFFUSE_AND_SPECULAR)
        {
            TearDown();
            SetUp();
        }
        m_gi->m_mode = mode;
        for (uint frame = 0; frame < 12; ++frame)
            ASSERT_EQ(turn(), ERROR_CODE_NONE) << name << ", frame " << frame;
        const std::vector<float> reflections = ReadTexture(GeometryBuffer::Get(GBUFFER_REFLECTIONS), SIZE, SIZE, 4);
        const glm::vec3 nearWall = FloorReflection(reflections, 1.5f);
        const glm::vec3 underCamera = FloorReflection(reflections, -1.5f);
        const std::string values = name + ": near the wall (" + std::to_string(nearWall.r) + ", " +
                                   std::to_string(nearWall.g) + ", " + std::to_string(nearWall.b) +
                                   "), under the camera (" + std::to_string(underCamera.r) + ", " +
                                   std::to_string(underCamera.g) + ", " + std::to_string(underCamera.b) + ")";
        EXPECT_GT(nearWall.r, 0.05f) << values;
        EXPECT_GT(nearWall.r, 3.0f * nearWall.g) << values;
        EXPECT_GT(nearWall.r, 3.0f * underCamera.r) << values;
    }
}
