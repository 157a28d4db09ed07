/*
 * Checks that the renderer's current camera and program can be saved and restored in nested
 * fashion, and which defaults a camera starts with. The current state is static and shared by the
 * whole process, so the first test keeps a copy and puts it back at the end. Saved states live in
 * the caller's variables and are restored in reverse order.
 */
#include "Rendering/RenderInterface.h"

#include <gtest/gtest.h>

using namespace Rendering;

namespace
{
    // Makes a distinct pointer for comparison only; it points at no object and must not be
    // dereferenced.
    Program* FakeProgram(uintptr_t value)
    {
        return reinterpret_cast<Program*>(value);
    }
} // namespace

TEST(RenderInterfaceState, SavedStatesNestAndRestoreOnlyCameraValues)
{
    const Camera savedCamera = RenderInterface::s_camera;
    Program* const savedProgram = RenderInterface::s_program;

    RenderInterface::s_camera.m_id = 7;
    RenderInterface::s_camera.m_eye = glm::vec3(1.0f, 2.0f, 3.0f);
    RenderInterface::s_camera.m_far = 50.0f;
    RenderInterface::s_program = FakeProgram(0x100);
    RenderInterface::SavedState outer;
    RenderInterface::SaveState(outer);
    EXPECT_EQ(outer.m_camera.m_id, ObjectBase::NO_ID) << "a copy is no pool object";
    EXPECT_EQ(outer.m_camera.m_eye, glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(outer.m_program, FakeProgram(0x100));

    RenderInterface::s_camera.m_eye = glm::vec3(4.0f);
    RenderInterface::s_program = FakeProgram(0x200);
    RenderInterface::SavedState inner;
    RenderInterface::SaveState(inner);
    // Changes everything after the inner save, so each value checked below has to come from a
    // restore.
    RenderInterface::s_camera.m_eye = glm::vec3(5.0f);
    RenderInterface::s_camera.m_far = 9.0f;
    RenderInterface::s_program = nullptr;

    RenderInterface::RestoreState(inner);
    EXPECT_EQ(RenderInterface::s_camera.m_eye, glm::vec3(4.0f));
    EXPECT_EQ(RenderInterface::s_program, FakeProgram(0x200));
    RenderInterface::RestoreState(outer);
    EXPECT_EQ(RenderInterface::s_camera.m_eye, glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(RenderInterface::s_camera.m_far, 50.0f);
    EXPECT_EQ(RenderInterface::s_program, FakeProgram(0x100));
    EXPECT_EQ(RenderInterface::s_camera.m_id, 7u) << "the current camera keeps its own header";

    // The checks above are all EXPECTs, which don't leave the test on failure, so this is reached
    // either way.
    RenderInterface::s_camera = savedCamera;
    RenderInterface::s_program = savedProgram;
}

TEST(RenderInterfaceState, TheCurrentCameraStartsWithTheDefaults)
{
    const Camera camera;
    EXPECT_EQ(camera.m_id, ObjectBase::NO_ID);
    EXPECT_EQ(camera.m_center, glm::vec3(0.0f, 0.0f, -1.0f));
    EXPECT_EQ(camera.m_up, glm::vec3(0.0f, 1.0f, 0.0f));
    EXPECT_FLOAT_EQ(camera.m_aspect, 16.0f / 9.0f);
    // 40 degrees in radians.
    EXPECT_FLOAT_EQ(camera.m_fovY, 0.6981317f);
    EXPECT_FLOAT_EQ(camera.m_near, 0.1f);
    EXPECT_FLOAT_EQ(camera.m_far, 10000.0f);
}
