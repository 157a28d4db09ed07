/*
 * Checks that the context the fixture makes current is OpenGL 4.5 core on Mesa's software
 * renderer, so that GPU tests run without a graphics card.
 */
#include "GpuTestContext.h"

#include <GL/glew.h>

#include <string>

using GpuContext = GpuTest;

TEST_F(GpuContext, IsOpenGl45CoreOnLlvmpipe)
{
    const std::string version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    const std::string renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    EXPECT_NE(version.find("4.5 (Core Profile)"), std::string::npos) << version;
    EXPECT_NE(renderer.find("llvmpipe"), std::string::npos) << renderer;
    GLint profile = 0;
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    EXPECT_EQ(profile, GL_CONTEXT_CORE_PROFILE_BIT);
}
