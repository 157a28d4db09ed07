/*
 * Checks two static steps of the application without opening a window: fitting a requested
 * viewport into the window, and saving this frame's matrices as the previous ones. The first is a
 * table of requests and results, the second runs the per-item function over a small scene.
 */
#include "Application.h"
#include "Scene.h"

#include <glm/gtc/matrix_transform.hpp>

#include <gtest/gtest.h>

TEST(Application, ViewportFit)
{
    // Bars are split evenly: 2:1 in 1920x1080 is 960 high, which leaves 60 above and below. The
    // fitted y counts from the bottom, so a top of 20 and a height of 600 give 1080 - 20 - 600 =
    // 460. An oversized rectangle keeps its fitted size while the render size stops at the
    // window's.
    const struct
    {
        const char* name;
        ApplicationViewport applied;
        int windowWidth, windowHeight;
        ApplicationViewport fitted;
        uint renderWidth, renderHeight;
    } cases[] = {
        {"no request", {0, 0, 0, 0, 0.0f}, 1920, 1080, {0, 0, 1920, 1080, 0.0f}, 1920, 1080},
        {"letterbox 2:1", {0, 0, 0, 0, 2.0f}, 1920, 1080, {0, 60, 1920, 960, 2.0f}, 1920, 960},
        {"pillarbox 1:1", {0, 0, 0, 0, 1.0f}, 1920, 1080, {420, 0, 1080, 1080, 1.0f}, 1080, 1080},
        {"window's own aspect", {0, 0, 0, 0, 1920.0f / 1080.0f}, 1920, 1080, {0, 0, 1920, 1080, 0.0f}, 1920, 1080},
        {"sub-rectangle, bottom-up y", {10, 20, 800, 600, 0.0f}, 1920, 1080, {10, 460, 800, 600, 0.0f}, 800, 600},
        {"sub-rectangle larger than window", {0, 0, 4000, 3000, 0.0f}, 1920, 1080, {0, 0, 4000, 3000, 0.0f}, 1920,
         1080},
        {"letterbox inside sub-rectangle", {0, 0, 800, 600, 2.0f}, 1920, 1080, {0, 580, 800, 400, 2.0f}, 800, 400},
        {"not-a-number aspect", {0, 0, 0, 0, __builtin_nanf("")}, 1280, 720, {0, 0, 1280, 720, 0.0f}, 1280, 720},
        {"negative aspect", {0, 0, 0, 0, -1.0f}, 1280, 720, {0, 0, 1280, 720, 0.0f}, 1280, 720},
    };
    for (const auto& c : cases)
    {
        const ViewportFit fit = FitViewport(c.applied, c.windowWidth, c.windowHeight);
        EXPECT_EQ(fit.fitted.x, c.fitted.x) << c.name;
        EXPECT_EQ(fit.fitted.y, c.fitted.y) << c.name;
        EXPECT_EQ(fit.fitted.width, c.fitted.width) << c.name;
        EXPECT_EQ(fit.fitted.height, c.fitted.height) << c.name;
        EXPECT_EQ(fit.fitted.aspectRatio, c.fitted.aspectRatio) << c.name;
        EXPECT_EQ(fit.renderWidth, c.renderWidth) << c.name;
        EXPECT_EQ(fit.renderHeight, c.renderHeight) << c.name;
    }
}

TEST(Application, PreviousMatricesFollowTheCurrentOnes)
{
    Scene scene;
    const glm::mat4 moved = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f));
    // More transforms than meshes: items past the mesh count still copy transforms.
    for (int i = 0; i < 2; ++i)
        scene.createObject<Mesh>().resolve()->m_matrix = moved;
    // Each transform has its own multiple, so a copy from the wrong index would show.
    for (int i = 0; i < 3; ++i)
        scene.createObject<Transform>().resolve()->m_worldMatrix = moved * float(i + 1);
    // Item i serves both mesh i and transform i; item 2 has no mesh and must skip that half.
    for (uint i = 0; i < 3; ++i)
        Application::runItem(&scene, i);
    for (uint i = 0; i < 2; ++i)
        EXPECT_EQ(scene.getObjects<Mesh>()[i].m_previousMatrix, moved) << "mesh " << i;
    for (uint i = 0; i < 3; ++i)
        EXPECT_EQ(scene.getObjects<Transform>()[i].m_previousWorldMatrix, moved * float(i + 1)) << "transform " << i;
}
