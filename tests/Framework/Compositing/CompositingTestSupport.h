/*
 * Lets tests run compositing effects on a real GL context and inspect what each pass was submitted
 * with. While a recorder lives, two GLEW function pointers lead to hooks that copy the renderer's
 * state and GL's into a list of records, then pass the call on if asked to. The fixture builds the
 * renderer parts and the camera in its set-up; a test then makes the frame targets, fills them,
 * creates a recorder, runs an effect, and checks the records or the texels read back. The record
 * list and hook state are static, so successive or nested recorders share them. The helpers at the
 * end add a scene texture with known colours and take it away again.
 */
#pragma once

#include "Compositing/CompositingSystem.h"
#include "Compositing/TAA.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/TextureCache.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"

#include "../Rendering/CommandTestSupport.h"

#include <GL/glew.h>
#include <glm/vec4.hpp>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace TestSupport
{
    // What one draw or dispatch of a compositing pass ran with, read from GL and the render
    // interface at the moment it was submitted.
    struct RecordedPass
    {
        // Entry name of the bound pipeline's kernel, or "no kernel" when no pipeline or no kernel
        // was set.
        std::string m_kernel;
        // Not owned, and its bindings go on changing with later passes; look values up in
        // m_bindings, which is a copy.
        Rendering::Program* m_program = nullptr;
        // The program's bindings as the pass saw them, with the GL names of their textures then:
        // a scratch texture's object may hold another texture by the time a test looks.
        std::vector<Rendering::ShaderParameter> m_bindings;
        // Parallel to m_bindings: entry i belongs to binding i, and is 0 for plain values and
        // empty resources.
        std::vector<GLuint> m_textureNames;
        // Draws: the colour target's GL name and level, the viewport, additive colour blending.
        GLint m_target = 0;
        // Stays 0, like the target's name, when the draw goes to the default framebuffer.
        GLint m_targetLevel = 0;
        GLint m_viewport[4] = {};
        // Judged from the RGB blend factors alone, and false whenever blending is off.
        bool m_additive = false;
        bool m_blending = false;
        // Dispatches: the group counts.
        GLuint m_groups[3] = {};
        // The shader switches on during the pass, by name.
        std::vector<std::string> m_switches;

        // An unknown name fails the test but still returns a reference, so the caller runs on to
        // its other checks. The reference to a found binding points into this record and lasts no
        // longer than it does.
        const Rendering::ShaderParameter& binding(const char* name) const
        {
            for (const Rendering::ShaderParameter& parameter : m_bindings)
                if (parameter.m_name && std::strcmp(parameter.m_name, name) == 0)
                    return parameter;
            ADD_FAILURE() << m_kernel << " has no binding " << name;
            static Rendering::ShaderParameter s_missing{};
            return s_missing;
        }

        template <typename T>
        T value(const char* name) const
        {
            T result{};
            // Copies as many bytes as T has, with no check against the parameter's real type: the
            // caller must name the type the effect wrote, such as glm::uvec2 for 8 bytes of two
            // uints.
            std::memcpy(&result, binding(name).m_value, sizeof(T));
            return result;
        }

        GLuint texture(const char* name) const
        {
            const Rendering::ShaderParameter& parameter = binding(name);
            // The binding's position in m_bindings is also its position in m_textureNames: the
            // third binding gives index 2.
            const size_t index = size_t(&parameter - m_bindings.data());
            return index < m_textureNames.size() ? m_textureNames[index] : 0;
        }

        bool switchOn(const char* name) const
        {
            for (const std::string& on : m_switches)
                if (on == name)
                    return true;
            return false;
        }
    };

    // Records every indirect draw and compute dispatch while it lives. With `execute` false the
    // GPU does not run them, for sizes too large to render in a test.
    class PassRecorder
    {
    public:
        // A recorder made while another is alive shares its hooks (taking the hooks as the
        // originals would make every call recurse) and starts the record anew.
        explicit PassRecorder(bool execute = true) : m_ownsHooks(__glewDispatchCompute != &RecordDispatch)
        {
            // Done before the ownership test, so a nested recorder also empties what the outer one
            // has gathered and sets `execute` for both.
            s_passes.clear();
            s_execute = execute;
            if (!m_ownsHooks)
                return;
            // The originals must be saved before the pointers are overwritten, as the hooks call
            // through them. GLEW has to be initialised by now, or there would be nothing to save.
            s_originalDraw = __glewMultiDrawElementsIndirect;
            s_originalDispatch = __glewDispatchCompute;
            // GLEW's gl names are macros over these pointers, so the renderer's own calls reach
            // the hooks with no change to the renderer.
            __glewMultiDrawElementsIndirect = &RecordDraw;
            __glewDispatchCompute = &RecordDispatch;
        }
        ~PassRecorder()
        {
            // A nested recorder leaves the hooks in place for the outer one. The owner has to
            // outlive the others: once it goes, nothing more is recorded.
            if (!m_ownsHooks)
                return;
            __glewMultiDrawElementsIndirect = s_originalDraw;
            __glewDispatchCompute = s_originalDispatch;
        }
        // A copy would carry m_ownsHooks along and take the hooks out while the first recorder
        // still lives.
        PassRecorder(const PassRecorder&) = delete;
        PassRecorder& operator=(const PassRecorder&) = delete;

        // Refers to the shared list, which the next recorder clears: copy it to compare two
        // frames.
        const std::vector<RecordedPass>& passes() const { return s_passes; }

    private:
        static RecordedPass Snapshot(const char* kernel)
        {
            RecordedPass pass;
            pass.m_kernel = kernel ? kernel : "no kernel";
            pass.m_program = Rendering::RenderInterface::s_program;
            // Copied by value, since the program's array is reused with other values by later
            // passes.
            if (pass.m_program && pass.m_program->m_bindings)
                pass.m_bindings.assign(pass.m_program->m_bindings, pass.m_program->m_bindings + pass.m_program->m_count);
            for (const Rendering::ShaderParameter& parameter : pass.m_bindings)
            {
                // Only resource parameters are asked for a resource. The others still push a 0
                // below, which keeps the two vectors aligned.
                const Rendering::TextureBase* texture = parameter.m_type == Rendering::SHADER_PARAMETER_TYPE_RESOURCE
                                                            ? parameter.getResource().m_resource
                                                            : nullptr;
                pass.m_textureNames.push_back(texture ? texture->getTexture() : 0);
            }
            for (Rendering::ContextSwitch* contextSwitch = Rendering::ContextSwitch::GetHead(); contextSwitch;
                 contextSwitch = contextSwitch->m_next)
                if (contextSwitch->m_enabled)
                    pass.m_switches.emplace_back(contextSwitch->m_name);
            return pass;
        }

        // GLAPIENTRY gives the hook the calling convention of the pointer it replaces; on 32-bit
        // Windows a mismatch would corrupt the stack.
        static void GLAPIENTRY RecordDraw(GLenum mode, GLenum type, const void* indirect, GLsizei count, GLsizei stride)
        {
            const Rendering::GraphicsPipelineState* state = Rendering::RenderInterface::s_graphicsPipelineState;
            RecordedPass pass = Snapshot(state && state->getKernel() ? state->getKernel()->m_entryName : nullptr);
            GLint framebuffer = 0;
            glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
            // The default framebuffer has no GL_COLOR_ATTACHMENT0; asking for it would raise a GL
            // error that a test's later glGetError would report.
            if (framebuffer != 0)
            {
                glGetNamedFramebufferAttachmentParameteriv(GLuint(framebuffer), GL_COLOR_ATTACHMENT0,
                                                           GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &pass.m_target);
                glGetNamedFramebufferAttachmentParameteriv(GLuint(framebuffer), GL_COLOR_ATTACHMENT0,
                                                           GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL, &pass.m_targetLevel);
            }
            glGetIntegerv(GL_VIEWPORT, pass.m_viewport);
            pass.m_blending = glIsEnabled(GL_BLEND);
            GLint source = 0;
            GLint destination = 0;
            glGetIntegerv(GL_BLEND_SRC_RGB, &source);
            glGetIntegerv(GL_BLEND_DST_RGB, &destination);
            // Source x 1 + destination x 1: drawing 0.25 over 0.5 leaves 0.75.
            pass.m_additive = pass.m_blending && source == GL_ONE && destination == GL_ONE;
            s_passes.push_back(std::move(pass));
            // The record is already stored, so a pass that is not executed is still seen by the
            // test; its target just keeps its old contents.
            if (s_execute)
                s_originalDraw(mode, type, indirect, count, stride);
        }

        static void GLAPIENTRY RecordDispatch(GLuint x, GLuint y, GLuint z)
        {
            // Compute has a pipeline state of its own. The draw-only fields keep their defaults in
            // a dispatch's record.
            const Rendering::ComputePipelineState* state = Rendering::RenderInterface::s_computePipelineState;
            RecordedPass pass = Snapshot(state && state->getKernel() ? state->getKernel()->m_entryName : nullptr);
            pass.m_groups[0] = x;
            pass.m_groups[1] = y;
            pass.m_groups[2] = z;
            s_passes.push_back(std::move(pass));
            if (s_execute)
                s_originalDispatch(x, y, z);
        }

        // Static because GL hooks are plain functions that receive no object to store into; inline
        // so that the header can be included by several test sources that share one list.
        static inline std::vector<RecordedPass> s_passes;
        static inline bool s_execute = true;
        static inline PFNGLMULTIDRAWELEMENTSINDIRECTPROC s_originalDraw = nullptr;
        static inline PFNGLDISPATCHCOMPUTEPROC s_originalDispatch = nullptr;
        // Decided in the constructor's initialiser, before its body swaps the pointers; afterwards
        // the comparison would always find the hook installed.
        bool m_ownsHooks;
    };

    // The renderer as a frame leaves it for the compositing system: frame pools, the fullscreen
    // triangle, the default samplers and the texture cache, a scene with one camera, and the
    // G-buffer's colour, velocity and depth targets at a size each test chooses.
    class CompositingGpuTest : public CommandGpuTest
    {
    protected:
        void SetUp() override
        {
            CommandGpuTest::SetUp();
            // A failed ASSERT in the base returns only from the base's SetUp, so it has to be
            // checked for here.
            if (HasFatalFailure())
                return;
            ASSERT_EQ(Rendering::VertexDataStore::Create(0x400, 0x400, 64), ERROR_CODE_NONE);
            ASSERT_EQ(Rendering::SamplerState::CreateDefaultSamplerStates(), ERROR_CODE_NONE);
            ASSERT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NONE);
            ASSERT_EQ(Rendering::TextureCache::Create(), ERROR_CODE_NONE);
            m_scene = std::make_unique<Scene>();
            m_camera = m_scene->createObject<Camera>();
            ASSERT_TRUE(m_camera.isValid());
            // Reached only if every ASSERT above passed, since each returns on failure. TearDown
            // relies on it to avoid destroying things that were never created.
            m_ready = true;
        }

        void TearDown() override
        {
            if (m_ready)
            {
                // Released in the reverse order of SetUp: the effects go before the scene that
                // owns their camera, and the shared renderer parts last.
                m_system.clear();
                m_scene.reset();
                EXPECT_EQ(Compositing::TAA::Terminate(), ERROR_CODE_NONE);
                // These are static and would outlive the test. The loop runs over all of them,
                // whether or not the test called MakeFrame.
                for (Rendering::Texture2D& target : Rendering::GeometryBuffer::s_buffers)
                    target.destroy();
                Rendering::TextureCache::Destroy();
                EXPECT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE);
                EXPECT_EQ(Rendering::SamplerState::DestroyDefaultSamplerStates(), ERROR_CODE_NONE);
                EXPECT_EQ(Rendering::VertexDataStore::Destroy(), ERROR_CODE_NONE);
            }
            CommandGpuTest::TearDown();
        }

        // Colour (RGBA16F), velocity (no motion) and depth (far) targets of the G-buffer.
        static void MakeFrame(uint width, uint height)
        {
            using namespace Rendering;
            // A test may call this repeatedly to change the frame size, and the contents set
            // before must then be filled in again.
            ASSERT_EQ(GeometryBuffer::s_buffers[GBUFFER_COLOR].create(width, height, TEXEL_FORMAT_RGBA16F),
                      ERROR_CODE_NONE);
            ASSERT_EQ(GeometryBuffer::s_buffers[GBUFFER_VELOCITY].create(width, height, TEXEL_FORMAT_RG16F),
                      ERROR_CODE_NONE);
            ASSERT_EQ(GeometryBuffer::s_buffers[GBUFFER_DEPTH].create(width, height, TEXEL_FORMAT_DEPTH32F),
                      ERROR_CODE_NONE);
            SetVelocity(glm::vec2(0.0f));
            // With the usual projection the far plane maps to depth 1 and the near plane to 0.
            const float far = 1.0f;
            glClearTexImage(GeometryBuffer::Get(GBUFFER_DEPTH).getTexture(), 0, GL_DEPTH_COMPONENT, GL_FLOAT, &far);
        }

        static Rendering::Texture2D& Frame() { return Rendering::GeometryBuffer::Get(Rendering::GBUFFER_COLOR); }

        // Velocity in texture coordinates per frame, everywhere.
        static void SetVelocity(const glm::vec2& velocity)
        {
            // The offset is a fraction of the image: 0.125 moves by 4 pixels in an image 32 wide.
            glClearTexImage(Rendering::GeometryBuffer::Get(Rendering::GBUFFER_VELOCITY).getTexture(), 0, GL_RG,
                            GL_FLOAT, &velocity);
        }

        static void Fill(const Rendering::Texture2D& texture, const std::function<glm::vec4(uint x, uint y)>& color)
        {
            std::vector<glm::vec4> texels(size_t(texture.m_width) * texture.m_height);
            // Calls `color` once per texel, x fastest, then y. Callers with a stateful generator
            // depend on this order for repeatable images.
            for (uint y = 0; y < texture.m_height; ++y)
                for (uint x = 0; x < texture.m_width; ++x)
                    texels[size_t(y) * texture.m_width + x] = color(x, y);
            // GL converts the floats to the texture's own format, so an RGBA16F target keeps only
            // half-float precision. Only level 0 is written.
            glTextureSubImage2D(texture.getTexture(), 0, 0, 0, GLsizei(texture.m_width), GLsizei(texture.m_height),
                                GL_RGBA, GL_FLOAT, texels.data());
        }

        static std::vector<glm::vec4> Read(const Rendering::Texture2D& texture)
        {
            // Image writes by compute shaders are not ordered with a later texture read; without
            // the barrier the read could return old texels.
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            std::vector<glm::vec4> texels(size_t(texture.m_width) * texture.m_height);
            glGetTextureImage(texture.getTexture(), 0, GL_RGBA, GL_FLOAT, GLsizei(texels.size() * sizeof(glm::vec4)),
                              texels.data());
            return texels;
        }

        // Puts the repository's lens dirt into the suite's media root, where the bloom looks.
        static void InstallLensDirt()
        {
            namespace fs = std::filesystem;
            fs::create_directories(s_suiteMedia->root() / "Media/Textures");
            fs::copy_file(fs::path(SOURCE_ROOT) / "Media/Textures/LensDirt.dds",
                          s_suiteMedia->root() / "Media/Textures/LensDirt.dds", fs::copy_options::overwrite_existing);
        }

        static void RemoveLensDirt()
        {
            // With an error code, remove does not throw, so a file that is not there causes no
            // failure.
            std::error_code error;
            std::filesystem::remove(s_suiteMedia->root() / "Media/Textures/LensDirt.dds", error);
        }

        Compositing::CompositingSystem m_system;
        std::unique_ptr<Scene> m_scene;
        ObjectRef<Camera> m_camera;
        bool m_ready = false;
    };
} // namespace TestSupport

#include "../ImageTestSupport.h"
#include "Memory.h"

namespace TestSupport
{
    // A scene texture committed into the texture arrays: u below a quarter green, the rest red.
    // Destroy it with ReleaseBandedTexture, which also frees its array.
    inline ObjectRef<Texture> MakeBandedTexture(Scene& scene)
    {
        // The image is 64 wide and 16 / 64 = 0.25: column 15, centred at u = 0.242, is green and
        // column 16, at 0.258, is red.
        const std::vector<uint8> file = MakePng(64, 64, 4, [](int x, int, uint8* t) {
            t[0] = x < 16 ? 0 : 255;
            t[1] = x < 16 ? 255 : 0;
            t[2] = 0;
            t[3] = 255;
        });
        const ObjectRef<Texture> handle = scene.createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
        // `file` ends with this function, so the bytes go into a block of their own, handed over
        // with the pending entry and not freed here.
        void* data = Memory::Allocate(file.size());
        std::memcpy(data, file.data(), file.size());
        Scene::s_pendingTextures.push_back({handle, data, uint(file.size()), 1});
        EXPECT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
        return handle;
    }

    inline void ReleaseBandedTexture(Scene& scene, const ObjectRef<Texture>& texture)
    {
        // Destroy first, then commit, so that the commit finds the texture gone.
        scene.destroyObject(texture);
        EXPECT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    }
}
