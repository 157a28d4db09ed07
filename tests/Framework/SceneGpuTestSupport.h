/*
 * Starts the renderer, the vertex data store and the default meshes in that order before a test
 * and takes them down in reverse after it, with ReadBuffer copying GPU data back for comparison.
 */
#pragma once

#include "Application.h"
#include "GpuTestContext.h"
#include "Rendering/Rendering.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"

#include <GL/glew.h>

#include <vector>

namespace TestSupport
{
    // The scene's process-wide GPU resources over a small vertex data store and the frame pools,
    // as start-up makes them; torn down again after each test.
    class SceneGpuTest : public GpuTest
    {
    public:
        // Offset and size count elements, not bytes: first = 2 with a 4-byte T starts at byte 8. T
        // must match the buffer's layout.
        template <typename T>
        static std::vector<T> ReadBuffer(const Rendering::BufferBase& buffer, uint64 first, uint64 count)
        {
            std::vector<T> elements(count);
            glGetNamedBufferSubData(buffer.getBuffer(), GLintptr(first * sizeof(T)), GLsizeiptr(count * sizeof(T)),
                                    elements.data());
            return elements;
        }

    protected:
        void SetUp() override
        {
            GpuTest::SetUp();
            ASSERT_EQ(Rendering::Initialize(64, 16, 1u << 16), ERROR_CODE_NONE);
            ASSERT_EQ(Rendering::VertexDataStore::Create(0x4000, 0x10000, 64), ERROR_CODE_NONE);
            ASSERT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            // EXPECT rather than ASSERT, so a failed step does not stop the later ones from
            // running.
            EXPECT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE);
            EXPECT_EQ(Rendering::VertexDataStore::Destroy(), ERROR_CODE_NONE);
            EXPECT_EQ(Rendering::Terminate(), ERROR_CODE_NONE);
        }

        Application m_application{TypeRecordOf<Application>()};
    };
} // namespace TestSupport
