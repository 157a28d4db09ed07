#include "Application.h"

#include <gtest/gtest.h>

TEST(Application, ViewportFit)
{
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
