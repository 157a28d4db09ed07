#pragma once

#include "Rendering/GeometryBuffer.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"

#include "CommandTestSupport.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace TestSupport
{
    // Elements [first, first + count) of a buffer, once every GPU write to it is visible.
    template <typename T>
    std::vector<T> ReadBack(const Rendering::BufferBase& buffer, uint first, uint count)
    {
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        glFinish();
        std::vector<T> elements(count);
        if (count != 0)
            glGetNamedBufferSubData(buffer.getBuffer(), GLintptr(first) * GLintptr(sizeof(T)),
                                    GLsizeiptr(count) * GLsizeiptr(sizeof(T)), elements.data());
        return elements;
    }

    // Runs `body` in a new run of this test program that goes through the current test up to
    // here, so that what a process does only once (a warning logged once, a cache primed by its
    // first use) starts fresh, whichever tests ran before. The body returns what it found wrong,
    // which the failure shows; nothing passes.
    inline void ExpectInFreshProcess(const std::function<std::string()>& body)
    {
        const std::string style = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                const std::string problems = body();
                std::fputs(problems.c_str(), stderr);
                std::fflush(stderr);
                TemporaryMediaRoot::RemoveLiveFolders();
                std::_Exit(problems.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
        GTEST_FLAG_SET(death_test_style, style);
    }

    // The renderer as start-up leaves it, at 64 x 64: frame pools, vertex data store, default
    // meshes and samplers, and the G-buffer with its render passes. The area-light tables are
    // copied into the suite's media root, where start-up looks for them.
    class GeometryBufferGpuTest : public CommandGpuTest
    {
    public:
        static constexpr uint SIZE = 64;

        // Level `level`, layer `layer` (a cube face or array slice) of a texture as floats.
        static std::vector<float> ReadTexture(const Rendering::TextureBase& texture, uint width, uint height,
                                              uint components, uint level = 0, uint layer = 0)
        {
            static const GLenum s_formats[] = {GL_RED, GL_RED, GL_RG, GL_RGB, GL_RGBA};
            std::vector<float> texels(size_t(width) * height * components);
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            const bool depth = texture.getTexelFormat() == Rendering::TEXEL_FORMAT_DEPTH32F;
            const bool layered = texture.getKind() != Rendering::TEXTURE_KIND_2D;
            glGetTextureSubImage(texture.getTexture(), GLint(level), 0, 0, layered ? GLint(layer) : 0, GLsizei(width),
                                 GLsizei(height), 1, depth ? GL_DEPTH_COMPONENT : s_formats[components], GL_FLOAT,
                                 GLsizei(texels.size() * sizeof(float)), texels.data());
            return texels;
        }

        // Fills level 0 of a 2D texture (every layer of an array) with one value.
        static void FillTexture(const Rendering::TextureBase& texture, const std::array<float, 4>& value)
        {
            const bool depth = texture.getTexelFormat() == Rendering::TEXEL_FORMAT_DEPTH32F;
            glClearTexImage(texture.getTexture(), 0, depth ? GL_DEPTH_COMPONENT : GL_RGBA, GL_FLOAT, value.data());
        }

        // The current and previous depth and normal targets show a plane facing the camera at
        // `distance` down its -z; nothing moves.
        static void ShowFacingPlane(const glm::mat4& viewProjection, float distance)
        {
            using namespace Rendering;
            const glm::vec4 clip = viewProjection * glm::vec4(0.0f, 0.0f, -distance, 1.0f);
            const float depth = clip.z / clip.w * 0.5f + 0.5f;
            for (const GBuffer target : {GBUFFER_DEPTH, GBUFFER_PREVIOUS_DEPTH})
                FillTexture(GeometryBuffer::Get(target), {depth, 0.0f, 0.0f, 0.0f});
            for (const GBuffer target : {GBUFFER_NORMAL, GBUFFER_PREVIOUS_NORMAL})
                FillTexture(GeometryBuffer::Get(target), {0.5f, 0.5f, 1.0f, 0.0f});
            FillTexture(GeometryBuffer::Get(GBUFFER_VELOCITY), {0.0f, 0.0f, 0.0f, 0.0f});
        }

    protected:
        static void SetUpTestSuite()
        {
            CommandGpuTest::SetUpTestSuite();
            InstallLookupTables(s_suiteMedia->root());
        }

        static void InstallLookupTables(const std::filesystem::path& root)
        {
            std::filesystem::create_directories(root / "Media/Textures");
            for (const char* file : {Rendering::GeometryBuffer::LTC_AMP_FILE, Rendering::GeometryBuffer::LTC_MAT_FILE})
                std::filesystem::copy_file(std::filesystem::path(SOURCE_ROOT) / file, root / file,
                                           std::filesystem::copy_options::overwrite_existing);
        }

        void SetUp() override
        {
            CommandGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(Rendering::VertexDataStore::Create(0x1000, 0x4000, 64), ERROR_CODE_NONE);
            ASSERT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NONE);
            ASSERT_EQ(Rendering::SamplerState::CreateDefaultSamplerStates(), ERROR_CODE_NONE);
            ASSERT_EQ(Rendering::GeometryBuffer::CreateBuffers(SIZE, SIZE), ERROR_CODE_NONE);
            m_created = true;
        }

        void TearDown() override
        {
            if (m_created)
            {
                EXPECT_EQ(Rendering::GeometryBuffer::DestroyBuffers(), ERROR_CODE_NONE);
            }
            Rendering::RenderPass::FreeListBuffers();
            EXPECT_EQ(Rendering::SamplerState::DestroyDefaultSamplerStates(), ERROR_CODE_NONE);
            EXPECT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE);
            EXPECT_EQ(Rendering::VertexDataStore::Destroy(), ERROR_CODE_NONE);
            Rendering::GeometryBuffer::s_program.resetBindings();
            CommandGpuTest::TearDown();
        }

        bool m_created = false;
    };

    // The same after the first frame's lazy allocations, seen through the default camera.
    class FrameGpuTest : public GeometryBufferGpuTest
    {
    public:
        void SetUp() override
        {
            GeometryBufferGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(Rendering::GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
            Rendering::RenderInterface::s_camera = Camera();
        }
    };
} // namespace TestSupport
