/*
 * Checks the per-frame jitter against the Halton helpers over a table of frames and render sizes,
 * then once against a literal that does not depend on those helpers.
 */
#include "Rendering/Present.h"

#include "MathHelpers.h"

#include <gtest/gtest.h>

using Rendering::RenderInterface::ComputeJitter;

// The jitter walks the Halton (2, 3) points 1 to 16 and spans one pixel of the render size.
TEST(PresentJitterTest, FollowsTheHaltonPointsOverTheRenderSize)
{
    const struct
    {
        const char* name;
        uint frame;
        uint width;
        uint height;
        // Equals frame % 16 + 1, so frame 17 gives 1 + 1 = 2.
        int index;
        // The expected divisors: the size itself, raised to 1 when it is 0.
        float x;
        float y;
    } cases[] = {
        {"frame 0: index 1", 0, 64, 32, 1, 64.0f, 32.0f},
        {"frame 15: index 16", 15, 64, 32, 16, 64.0f, 32.0f},
        {"frame 16: index 1 again", 16, 64, 32, 1, 64.0f, 32.0f},
        {"frame 17: index 2", 17, 1920, 1080, 2, 1920.0f, 1080.0f},
        {"width 1 divides by 1", 17, 1, 1080, 2, 1.0f, 1080.0f},
        {"size 0 divides by 1", 17, 0, 0, 2, 1.0f, 1.0f},
        {"size 2 divides by 2", 17, 2, 2, 2, 2.0f, 2.0f},
    };
    for (const auto& c : cases)
    {
        const glm::vec2 jitter = ComputeJitter(c.frame, c.width, c.height);
        EXPECT_FLOAT_EQ(jitter.x, (2.0f * Halton2(c.index) - 1.0f) / c.x) << c.name;
        EXPECT_FLOAT_EQ(jitter.y, (2.0f * Halton3(c.index) - 1.0f) / c.y) << c.name;
    }
    // 2 * 1/4 - 1 = -1/2, which is then divided by the width of 64.
    EXPECT_FLOAT_EQ(ComputeJitter(17, 64, 64).x, -0.5f / 64.0f) << "Halton2(2) is 1/4";
}
