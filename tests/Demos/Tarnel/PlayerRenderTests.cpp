// The player's real render path into its window: a scene built in code, rendered through the
// deferred frame and the present pass, read back from the window before it is swapped.
#include "Lighting/ShadowCaster.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Tarnel.h"

#include <GL/glew.h>
#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
    // A cube standing on a plane, seen from the front right, lit by a spot light from the left:
    // the cube's top faces the light, its right side faces away, and its shadow falls on the
    // plane to its right.
    class SceneInCodeApplication : public TarnelApplication
    {
    public:
        static constexpr uint RENDERED_TURNS = 3;

        struct Sample
        {
            const char* name;
            glm::vec3 position;
            glm::vec3 color{0.0f};
        };

        ErrorCode initializeScene() override
        {
            CHECK(TarnelApplication::initializeScene());
            // The show is played: the warm-up, which hides its frames, is over.
            m_frameCount = WARM_UP_TURN_COUNT + 2;
            // Only the scene built here is drawn: the show's own entity nodes stay out of it.
            for (auto& [layerId, nodes] : m_api.m_project.m_nodes)
                for (auto& [id, record] : nodes)
                    if (record.m_object && record.m_object->m_kind == Runtime::NODE_KIND_ENTITY)
                        record.m_object->m_isEnabled = false;
            Scene& scene = m_api.m_scene;

            const ObjectRef<Camera> camera = scene.createObject<Camera>();
            m_camera = camera;
            camera.resolve()->m_eye = glm::vec3(4.0f, 4.0f, 8.0f);
            camera.resolve()->m_center = glm::vec3(0.0f, 0.5f, 0.0f);
            camera.resolve()->m_aspect = float(m_windowWidth) / float(m_windowHeight);
            camera.resolve()->m_far = 100.0f;

            addInstance(Scene::CreatePlaneMesh(scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));
            addInstance(Scene::CreateCubeMesh(scene), glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 1.0f, 0.0f)));

            const ObjectRef<Light> light = scene.createObject<Light>();
            Light& spot = *light.resolve();
            spot.m_lightType = Light::TYPE_SPOT;
            spot.m_flags = Light::LIGHT_FLAG_SHADOW_CASTER;
            spot.m_spotInnerAngle = 1.2f;
            spot.m_spotOuterAngle = 1.6f;
            spot.m_innerRadius = 20.0f;
            spot.m_outerRadius = 40.0f;
            spot.m_color = glm::vec3(4.0f);
            spot.m_shadowMapSize = 512;
            // A light looks down its own -z.
            spot.m_localMatrix = glm::inverse(
                glm::lookAt(glm::vec3(-6.0f, 5.0f, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f)));
            if (!m_api.m_lightingSystem.addComponent<Lighting::ShadowCaster>(light))
                return ERROR_CODE_OUT_OF_MEMORY;
            return ERROR_CODE_NONE;
        }

        // The runtime's update runs the lighting system, whose shadow caster asks for the light's
        // map. No camera node claims the scene's camera, so it is handed to the renderer as the
        // runtime hands a claimed one.
        ErrorCode update() override
        {
            CHECK(TarnelApplication::update());
            Rendering::RenderInterface::s_camera = *m_camera.resolve();
            m_requestedViewport.aspectRatio = m_camera.resolve()->m_aspect;
            return ERROR_CODE_NONE;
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

        std::vector<Sample> m_samples = {
            {"top of the cube, facing the light", {0.0f, 2.0f, 0.3f}},
            {"right side of the cube, facing away", {1.0f, 1.0f, 0.3f}},
            {"plane in the cube's shadow", {2.5f, 0.0f, 0.0f}},
            {"plane in the light", {2.5f, 0.0f, 3.0f}},
        };
        ErrorCode m_renderCode = ERROR_CODE_FATAL_ERROR;
        uint m_renderedTurns = 0;
        bool m_read = false;

    private:
        void addInstance(const ObjectRef<Mesh>& mesh, const glm::mat4& world)
        {
            Scene& scene = m_api.m_scene;
            const ObjectRef<Transform> transform = scene.createObject<Transform>();
            transform.resolve()->m_worldMatrix = world;
            transform.resolve()->m_previousWorldMatrix = world;
            Instance instance;
            instance.m_mesh = mesh;
            instance.m_transform = transform;
            scene.createObject<Instance>(&instance);
        }

        // The presented image is in the back buffer until the turn swaps it. Each sample is the
        // mean of the 5 x 5 pixels around its point's projection.
        void readWindow()
        {
            const int width = int(m_windowWidth);
            const int height = int(m_windowHeight);
            std::vector<unsigned char> pixels(size_t(width) * height * 4);
            GLint readFramebuffer = 0;
            glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            glReadBuffer(GL_BACK);
            glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFramebuffer));

            Rendering::Program::CameraMatrices matrices;
            Rendering::Program::GetCameraMatrices(matrices);
            for (Sample& sample : m_samples)
            {
                const glm::vec4 clip = *matrices.m_viewProjection * glm::vec4(sample.position, 1.0f);
                const int x = int((clip.x / clip.w * 0.5f + 0.5f) * float(width));
                const int y = int((clip.y / clip.w * 0.5f + 0.5f) * float(height));
                glm::vec3 sum(0.0f);
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx)
                    {
                        const int px = std::clamp(x + dx, 0, width - 1);
                        const int py = std::clamp(y + dy, 0, height - 1);
                        const unsigned char* pixel = &pixels[(size_t(py) * width + px) * 4];
                        sum += glm::vec3(pixel[0], pixel[1], pixel[2]) / 255.0f;
                    }
                sample.color = sum / 25.0f;
            }
            m_read = true;
        }

        ObjectRef<Camera> m_camera;
    };

    float Luminance(const glm::vec3& color)
    {
        return 0.2126f * color.r + 0.7152f * color.g + 0.0722f * color.b;
    }
} // namespace

TEST(PlayerRender, ASpotLightLightsTheCubeAndItsShadowFallsOnThePlane)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the player tests run under Xvfb";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SARNU_HEADLESS", "1", 1);
    SceneInCodeApplication application;
    ASSERT_EQ(application.run(0, nullptr), ERROR_CODE_NONE);
    ASSERT_TRUE(application.m_read);
    EXPECT_EQ(application.m_renderCode, ERROR_CODE_NONE);

    const auto& samples = application.m_samples;
    for (const auto& sample : samples)
        RecordProperty(sample.name, std::to_string(Luminance(sample.color)));
    const float litFace = Luminance(samples[0].color);
    const float unlitFace = Luminance(samples[1].color);
    const float shadow = Luminance(samples[2].color);
    const float litPlane = Luminance(samples[3].color);
    EXPECT_GT(litFace, unlitFace + 0.1f) << samples[0].name << " against " << samples[1].name;
    EXPECT_GT(litPlane, shadow + 0.1f) << samples[3].name << " against " << samples[2].name;
}
