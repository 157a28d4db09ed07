#pragma once

#include <gtest/gtest.h>

// Gives GPU tests a current OpenGL 4.5 core context on a hidden window (llvmpipe under Xvfb).
// Tests fail, never skip, when no context can be had.
class GpuTest : public testing::Test
{
protected:
    static void SetUpTestSuite();
    void SetUp() override;
};
