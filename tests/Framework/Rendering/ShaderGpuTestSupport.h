#pragma once

#include "Application.h"
#include "GpuTestContext.h"
#include "Memory.h"
#include "Rendering/Buffer.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/ProgramInternal.h"
#include "Rendering/RenderInterface.h"
#include "ShaderTestSupport.h"

#include <GL/glew.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace TestSupport
{
    // A GL program of one compute shader compiled from the text, for reference kernels a test
    // runs beside the engine's; 0 when it does not compile or link.
    inline GLuint LinkComputeProgram(const char* source)
    {
        const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        const GLuint program = glCreateProgram();
        glAttachShader(program, shader);
        glLinkProgram(program);
        glDeleteShader(shader);
        GLint linked = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (linked)
            return program;
        glDeleteProgram(program);
        return 0;
    }

    // A copy of a 2D texture's level 0 in a new texture of the same format.
    inline GLuint CopyTextureLevel0(GLuint source)
    {
        GLint width = 0, height = 0, format = 0;
        glGetTextureLevelParameteriv(source, 0, GL_TEXTURE_WIDTH, &width);
        glGetTextureLevelParameteriv(source, 0, GL_TEXTURE_HEIGHT, &height);
        glGetTextureLevelParameteriv(source, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
        GLuint copy = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &copy);
        glTextureStorage2D(copy, 1, GLenum(format), width, height);
        glCopyImageSubData(source, GL_TEXTURE_2D, 0, 0, 0, 0, copy, GL_TEXTURE_2D, 0, 0, 0, 0, width, height, 1);
        return copy;
    }

    // Counts the calls of one GL function by swapping GLEW's pointer for the scope.
    template <auto* Slot>
    class CountedGlCall
    {
        using Function = std::remove_pointer_t<decltype(Slot)>;

        template <typename F>
        struct Wrapper;
        template <typename R, typename... A>
        struct Wrapper<R (*)(A...)>
        {
            static R Call(A... arguments)
            {
                ++s_count;
                return s_original(arguments...);
            }
        };

    public:
        CountedGlCall()
        {
            s_count = 0;
            s_original = *Slot;
            *Slot = &Wrapper<Function>::Call;
        }
        ~CountedGlCall() { *Slot = s_original; }
        CountedGlCall(const CountedGlCall&) = delete;
        CountedGlCall& operator=(const CountedGlCall&) = delete;

        int count() const { return s_count; }
        void reset() { s_count = 0; }

    private:
        static inline Function s_original = nullptr;
        static inline int s_count = 0;
    };

    // One stage text of a program with a syntax error appended, for the scope. The program's
    // variants are dropped on the way in and out, so that the broken text is what builds inside
    // and the real one builds again after.
    class BrokenStageScope
    {
    public:
        // The appended text may confine the error to the variants it names.
        BrokenStageScope(Rendering::Program& program, char** slot, const char* broken = "\nthis is not glsl\n")
            : m_program(program), m_slot(slot), m_saved(*slot),
              m_text(std::string(*slot ? *slot : "") + broken)
        {
            *m_slot = m_text.data();
            forgetVariants();
        }
        ~BrokenStageScope()
        {
            *m_slot = m_saved;
            forgetVariants();
        }
        BrokenStageScope(const BrokenStageScope&) = delete;
        BrokenStageScope& operator=(const BrokenStageScope&) = delete;

    private:
        void forgetVariants()
        {
            using Rendering::Program;
            for (Program::CompiledPrograms* programs :
                 {&Program::GetGraphicsPrograms(), &Program::GetComputePrograms()})
                for (auto entry = programs->m_map.begin(); entry != programs->m_map.end();)
                {
                    if (entry->first.m_programIdentifier != m_program.m_identifier)
                    {
                        ++entry;
                        continue;
                    }
                    Rendering::Internal::ForgetCurrentProgram(entry->second.m_program);
                    if (entry->second.m_program)
                        glDeleteProgram(entry->second.m_program);
                    Memory::Free(entry->second.m_parameters);
                    entry = programs->m_map.erase(entry);
                }
        }

        Rendering::Program& m_program;
        char** m_slot;
        char* m_saved;
        std::string m_text;
    };

    // Reads a whole buffer back after the shader writes before it are made visible.
    template <typename T>
    std::vector<T> ReadBuffer(const Rendering::BufferBase& buffer)
    {
        glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
        std::vector<T> values(buffer.getByteSize() / sizeof(T));
        glGetNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(values.size() * sizeof(T)), values.data());
        return values;
    }

    // A GL context in the state the application leaves at start-up, the engine's shadows of
    // that state in step, a media root of its own, an open shader cache and a running
    // application object of 64 x 64 pixels.
    class ShaderPipelineGpuTest : public GpuTest
    {
    protected:
        void SetUp() override
        {
            GpuTest::SetUp();
            if (HasFatalFailure())
                return;
            m_media.emplace();
            m_application = std::make_unique<Application>(TypeRecordOf<Application>());
            m_application->m_windowWidth = 64;
            m_application->m_windowHeight = 64;
            ResetGlState();
            ASSERT_EQ(Rendering::Program::InitializeShaderCache(), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            if (!m_media)
                return;
            EXPECT_EQ(Rendering::Program::TerminateShaderCache(), ERROR_CODE_NONE);
            Rendering::GraphicsPipelineState::ClearCachedPipelineStateObjects();
            ResetGlState();
            m_application.reset();
            m_media.reset();
        }

        // Re-reads a program's stage files from this test's media root, whatever an earlier
        // test left in the family's slots.
        static void ReloadSources(Rendering::Program& program)
        {
            Rendering::Program::LoadComputeShaderSource(program.m_name, program.m_directory, program.m_computeSource);
            Rendering::Program::LoadFragmentShaderSource(program.m_name, program.m_directory, program.m_fragmentSource);
            Rendering::Program::LoadGeometryShaderSource(program.m_name, program.m_directory, program.m_geometrySource);
            Rendering::Program::LoadVertexShaderSource(program.m_name, program.m_directory, program.m_vertexSource);
        }

        // Installs a compute kernel as a dispatch would, then dispatches it with raw GL.
        static void Dispatch(Rendering::Program& program, const Rendering::Kernel& kernel, uint groups)
        {
            Rendering::RenderInterface::s_program = &program;
            Rendering::RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
            ASSERT_EQ(program.installComputeShaderState(kernel), ERROR_CODE_NONE);
            glDispatchCompute(groups, 1, 1);
        }

        static void ResetGlState()
        {
            using namespace Rendering;
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glDisable(GL_BLEND);
            glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
            glBlendColor(0, 0, 0, 0);
            glColorMask(true, true, true, true);
            glEnable(GL_CULL_FACE);
            glCullFace(GL_BACK);
            glDisable(GL_DEPTH_TEST);
            glDisable(GL_DEPTH_CLAMP);
            glDisable(GL_POLYGON_OFFSET_FILL);
            glPolygonOffset(0.0f, 0.0f);
            glDepthMask(true);
            glDepthFunc(GL_LESS);
            glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
            glDisable(GL_SCISSOR_TEST);
            glClearColor(0, 0, 0, 1);
            glLineWidth(1.0f);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            Rendering::Internal::GraphicsStateCache::GetInstance() = Rendering::Internal::GraphicsStateCache{};
            RenderInterface::s_installedGraphicsPipelineState = nullptr;
            RenderInterface::s_installedSwitchCombination = 0;
            RenderInterface::s_doubleSided = 0;
            RenderInterface::s_wireframe = 0;
            RenderInterface::s_program = nullptr;
            RenderInterface::s_computePipelineState = nullptr;
            RenderInterface::s_graphicsPipelineState = nullptr;

            Rendering::Internal::ResourceBindingState& bindings =
                Rendering::Internal::ResourceBindingState::GetInstance();
            glUseProgram(0);
            bindings.m_currentProgram = 0;
            glBindTextures(0, GLsizei(bindings.m_textureUnits.getCount()), nullptr);
            glBindSamplers(0, GLsizei(bindings.m_textureUnits.getCount()), nullptr);
            for (uint i = 0; i < bindings.m_textureUnits.getCount(); ++i)
                bindings.m_textureUnits[i] = {0, 0, 0};
            glBindImageTextures(0, GLsizei(bindings.m_imageUnits.getCount()), nullptr);
            for (uint i = 0; i < bindings.m_imageUnits.getCount(); ++i)
                bindings.m_imageUnits[i] = {0, 0, GL_READ_ONLY, GL_R8};
            glBindBuffersBase(GL_SHADER_STORAGE_BUFFER, 0, GLsizei(bindings.m_storageBuffers.getCount()), nullptr);
            for (uint i = 0; i < bindings.m_storageBuffers.getCount(); ++i)
                bindings.m_storageBuffers[i] = {0, 0, 0};
            glBindBuffersBase(GL_UNIFORM_BUFFER, 0, GLsizei(bindings.m_uniformBuffers.getCount()), nullptr);
            for (uint i = 0; i < bindings.m_uniformBuffers.getCount(); ++i)
                bindings.m_uniformBuffers[i] = {0, 0, 0};
            Program::InsertMemoryBarrier();
            while (glGetError() != GL_NO_ERROR)
            {
            }
        }

        std::optional<TemporaryMediaRoot> m_media;
        std::unique_ptr<Application> m_application;
    };
} // namespace TestSupport
