// The player with its own show, headless in a 320 x 180 window, held still at the gallery's frame
// of section "Harbour Lights": the gallery's spheres show what their shading components write into
// the emissive channel, read back from the window before it is swapped.
#include "../../../tools/DataGenerator/Show.h"
#include "Rendering/Program.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingComponentNodes.h"
#include "Tarnel.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
    // Where the spheres of each kind of component are, read from the loaded show.
    struct Sphere
    {
        const TypeRecord* component;
        const char* name;
        glm::vec3 centre{0.0f};
        float radius = 0.0f;
        bool found = false;
    };

    class GalleryPlayer : public TarnelApplication
    {
    public:
        static constexpr uint RENDERED_TURNS = 4;
        static constexpr uint WIDTH = 320;
        static constexpr uint HEIGHT = 180;

        GalleryPlayer()
        {
            m_windowWidth = WIDTH;
            m_windowHeight = HEIGHT;
        }

        ErrorCode initializeScene() override
        {
            CHECK(TarnelApplication::initializeScene());
            // A full screen keeps the screen's size whatever the window asked for: the window
            // leaves it, so that the picture is 320 x 180 on any screen.
            SDL_SetWindowFullscreen(m_window, 0);
            SDL_SetWindowSize(m_window, int(WIDTH), int(HEIGHT));
            // The warm-up, which hides its frames, is over; the timeline stays paused.
            m_frameCount = WARM_UP_TURN_COUNT + 2;
            for (const auto& [id, layer] : m_api.m_project.m_layers)
                if (std::strcmp(layer.m_name, "Harbour Lights") == 0 && layer.m_ranges.getCount() > 0)
                {
                    m_frame = DataGenerator::GALLERY_FRAME;
                    findSpheres(id);
                }
            return ERROR_CODE_NONE;
        }

        ErrorCode update() override
        {
            m_api.m_frame = double(m_frame);
            return TarnelApplication::update();
        }

        ErrorCode render() override
        {
            m_renderCode = TarnelApplication::render();
            if (++m_renderedTurns == RENDERED_TURNS)
            {
                readWindow();
                m_quit = true;
            }
            return m_renderCode;
        }

        // The mean colour of the 3 x 3 pixels around the point of the sphere's front at the given
        // x of its own space, on its equator.
        glm::vec3 sample(const Sphere& sphere, float x) const
        {
            const glm::vec3 point = sphere.centre + sphere.radius * glm::vec3(x, 0.0f, std::sqrt(1.0f - x * x));
            const glm::vec4 clip = m_viewProjection * glm::vec4(point, 1.0f);
            const int px = int((clip.x / clip.w * 0.5f + 0.5f) * float(m_windowWidth));
            const int py = int((clip.y / clip.w * 0.5f + 0.5f) * float(m_windowHeight));
            glm::vec3 sum(0.0f);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                    const int cx = std::clamp(px + dx, 0, int(m_windowWidth) - 1);
                    const int cy = std::clamp(py + dy, 0, int(m_windowHeight) - 1);
                    const unsigned char* pixel = &m_pixels[(size_t(cy) * m_windowWidth + cx) * 4];
                    sum += glm::vec3(pixel[0], pixel[1], pixel[2]) / 255.0f;
                }
            return sum / 9.0f;
        }

        std::vector<Sphere> m_spheres = {
            {&TypeRecordOf<Runtime::VoronoiCellsNode>(), "Voronoi"},
            {&TypeRecordOf<Runtime::GradientShadingNode>(), "gradient"},
            {&TypeRecordOf<Runtime::CodeShadingNode>(), "code"},
            {&TypeRecordOf<Runtime::ColorShadingNode>(), "colour"},
        };
        int m_frame = -1;
        ErrorCode m_renderCode = ERROR_CODE_FATAL_ERROR;
        uint m_renderedTurns = 0;
        bool m_read = false;
        std::vector<unsigned char> m_pixels;
        glm::mat4 m_viewProjection{1.0f};

    private:
        // Component node -> its material node -> the shape drawn with it -> the shape's
        // transform node.
        void findSpheres(uint layerId)
        {
            const auto nodes = m_api.m_project.m_nodes.find(layerId);
            if (nodes == m_api.m_project.m_nodes.end())
                return;
            for (Sphere& sphere : m_spheres)
                for (const auto& [id, record] : nodes->second)
                {
                    const Runtime::NodeBase* node = record.m_object;
                    if (!node || node->m_type != sphere.component || node->m_nodeRef->getCount() == 0)
                        continue;
                    const uint material = node->m_nodeRef->getLink(0);
                    for (const auto& [shapeId, shapeRecord] : nodes->second)
                    {
                        const Runtime::NodeBase* shape = shapeRecord.m_object;
                        if (!shape || shape->m_type != &TypeRecordOf<Runtime::ShapeNode>())
                            continue;
                        const auto& geometry = static_cast<const Runtime::ShapeNode&>(*shape);
                        if (geometry.m_material.getCount() == 0 || geometry.m_material.getLink(0) != material ||
                            geometry.m_transform.getCount() == 0)
                            continue;
                        const Runtime::Node* placeRecord = m_api.findNode(geometry.m_transform.getLink(0));
                        if (!placeRecord || !placeRecord->m_object ||
                            placeRecord->m_object->m_type != &TypeRecordOf<Runtime::TransformNode>())
                            continue;
                        const auto& place = static_cast<const Runtime::TransformNode&>(*placeRecord->m_object);
                        sphere.centre = place.m_translate;
                        sphere.radius = place.m_scale.x;
                        sphere.found = true;
                    }
                }
        }

        // The presented image is in the back buffer until the turn swaps it.
        void readWindow()
        {
            m_pixels.assign(size_t(m_windowWidth) * m_windowHeight * 4, 0);
            GLint readFramebuffer = 0;
            glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            glReadBuffer(GL_BACK);
            glReadPixels(0, 0, GLsizei(m_windowWidth), GLsizei(m_windowHeight), GL_RGBA, GL_UNSIGNED_BYTE,
                         m_pixels.data());
            glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFramebuffer));
            Rendering::Program::CameraMatrices matrices;
            Rendering::Program::GetCameraMatrices(matrices);
            m_viewProjection = *matrices.m_viewProjection;
            m_read = true;
        }
    };

    float Luminance(const glm::vec3& color)
    {
        return 0.2126f * color.r + 0.7152f * color.g + 0.0722f * color.b;
    }

    std::string Describe(const glm::vec3& color)
    {
        return "(" + std::to_string(color.r) + ", " + std::to_string(color.g) + ", " + std::to_string(color.b) + ")";
    }
} // namespace

TEST(PlayerShowGallery, TheSpheresShowTheirEmissiveComponents)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SARNU_HEADLESS", "1", 1);
    GalleryPlayer player;
    ASSERT_EQ(player.run(0, nullptr), ERROR_CODE_NONE);
    ASSERT_TRUE(player.m_read);
    EXPECT_EQ(player.m_windowWidth, GalleryPlayer::WIDTH);
    EXPECT_EQ(player.m_windowHeight, GalleryPlayer::HEIGHT);
    EXPECT_EQ(player.m_renderCode, ERROR_CODE_NONE);
    ASSERT_GT(player.m_frame, 0) << "the show has its section \"Harbour Lights\"";
    for (const Sphere& sphere : player.m_spheres)
        ASSERT_TRUE(sphere.found) << "no sphere drawn with the " << sphere.name << " component";
    const Sphere& voronoi = player.m_spheres[0];
    const Sphere& gradient = player.m_spheres[1];
    const Sphere& code = player.m_spheres[2];
    const Sphere& colour = player.m_spheres[3];

    // The code's stripes are half a unit wide in the sphere's own space, dark from a whole unit.
    const float stripes[] = {-0.75f, -0.25f, 0.25f, 0.75f};
    for (uint i = 0; i < 4; ++i)
    {
        const glm::vec3 color = player.sample(code, stripes[i]);
        RecordProperty(std::string("stripe ") + std::to_string(i), Describe(color));
        if (i % 2 == 0)
            EXPECT_LT(Luminance(color), 0.1f) << "dark stripe at x = " << stripes[i] << ": " << Describe(color);
        else
            EXPECT_GT(Luminance(color), 0.5f) << "lit stripe at x = " << stripes[i] << ": " << Describe(color);
    }

    // Grey, rising from the sphere's left to its right.
    float previous = -1.0f;
    for (const float x : {-0.6f, 0.0f, 0.6f})
    {
        const glm::vec3 color = player.sample(gradient, x);
        EXPECT_GT(Luminance(color), previous + 0.03f) << "gradient at x = " << x << ": " << Describe(color);
        EXPECT_LT(std::max({color.r, color.g, color.b}) - std::min({color.r, color.g, color.b}), 0.05f)
            << "gradient at x = " << x << " is grey: " << Describe(color);
        previous = Luminance(color);
    }

    // The warm colour: red strongest, blue faintest, the same over the sphere.
    const glm::vec3 centre = player.sample(colour, 0.0f);
    EXPECT_GT(centre.r, 0.6f) << Describe(centre);
    EXPECT_GT(centre.r, centre.g + 0.15f) << Describe(centre);
    EXPECT_GT(centre.g, centre.b + 0.1f) << Describe(centre);
    for (const float x : {-0.5f, 0.5f})
    {
        const glm::vec3 side = player.sample(colour, x);
        EXPECT_LT(glm::length(side - centre), 0.05f) << "colour at x = " << x << ": " << Describe(side);
    }

    // Cells: the Voronoi sphere is lit, and not evenly.
    float least = 1.0f;
    float most = 0.0f;
    for (const float x : {-0.7f, -0.35f, 0.0f, 0.35f, 0.7f})
    {
        const float luminance = Luminance(player.sample(voronoi, x));
        least = std::min(least, luminance);
        most = std::max(most, luminance);
    }
    EXPECT_GT(most, 0.1f);
    EXPECT_GT(most - least, 0.05f);

    // Between the spheres the background shows, as it does far from them.
    const Sphere gap{nullptr, "gap", 0.5f * (gradient.centre + code.centre), 1.0f, true};
    const Sphere above{nullptr, "above", gap.centre + glm::vec3(0.0f, 2.5f, 0.0f), 1.0f, true};
    EXPECT_LT(glm::length(player.sample(gap, 0.0f) - player.sample(above, 0.0f)), 0.05f)
        << Describe(player.sample(gap, 0.0f)) << " against " << Describe(player.sample(above, 0.0f));
}
