/*
 * Runs shader programs through a real GL context, from generated source to the values read back.
 * Each test installs small stage files, declares a program family whose parameter indices are
 * filled in by DeclareParameter, sets buffers, textures or values through those indices, and then
 * dispatches a kernel or installs it directly. Direct installation is used where the subject is
 * the binding work itself: which barriers are issued, which GL calls are skipped, which binding
 * points are chosen. Shared engine state such as the current program, the pending writes and the
 * shadow of bound resources outlives a single installation, so tests clear or restore what they
 * touch.
 */
#include "Rendering/Draw.h"
#include "Rendering/Rendering.h"
#include "Rendering/Shader.h"
#include "Rendering/Texture.h"

#include "../ContainerTestSupport.h"
#include "ShaderGpuTestSupport.h"

#include <cstring>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::CountedGlCall;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;
using TestSupport::WriteText;

namespace
{
    class ProgramTestProgram : public ProgramDeclaration<ProgramTestProgram>
    {
    public:
        static constexpr const char* s_name = "ProgramTest";

        ProgramTestProgram() { declare(); }

        void declareParameters()
        {
            // The call stores the index later passed to getParameter. The access matters beyond
            // the shader: a write is recorded as pending, and a read is checked against pending
            // writes.
            DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE);
            DeclareParameter(m_inputIndex, "Input", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_countIndex, "Count", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_scaleIndex, "Scale", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_outputIndex;
        uint m_inputIndex;
        uint m_countIndex;
        uint m_scaleIndex;
    };

    const Kernel& GetWriteSquaresKernel()
    {
        static const Kernel s_kernel("WriteSquares", 64);
        return s_kernel;
    }

    const Kernel& GetWriteOffsetsKernel()
    {
        // A group size unlike that of the other kernels, so the group count has to come from the
        // kernel in use.
        static const Kernel s_kernel("WriteOffsets", 32);
        return s_kernel;
    }

    const Kernel& GetCopyKernel()
    {
        static const Kernel s_kernel("Copy", 64);
        return s_kernel;
    }

    // Three kernels with six blocks each: five inputs and, last, one output. A single kernel stays
    // within the limit on storage blocks, while the eighteen together do not.
    class ManyBuffersProgram : public ProgramDeclaration<ManyBuffersProgram>
    {
    public:
        static constexpr const char* s_name = "ProgramManyBuffers";

        ManyBuffersProgram() { declare(); }

        void declareParameters()
        {
            // Walks the name table so that the index at [kernel][block] belongs to the block of
            // the same two digits, as [1][4] does to Block14.
            for (uint kernel = 0; kernel < 3; ++kernel)
                for (uint block = 0; block < 6; ++block)
                    DeclareParameter(m_blockIndices[kernel][block], s_blockNames[kernel][block].c_str(),
                                     block == 5 ? SHADER_PARAMETER_ACCESS_WRITE : SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_countIndex, "Count", SHADER_PARAMETER_ACCESS_READ);
        }

        // Static, so the character pointers given to DeclareParameter outlive the constructor.
        static inline const std::string s_blockNames[3][6] = {
            {"Block00", "Block01", "Block02", "Block03", "Block04", "Block05"},
            {"Block10", "Block11", "Block12", "Block13", "Block14", "Block15"},
            {"Block20", "Block21", "Block22", "Block23", "Block24", "Block25"},
        };
        uint m_blockIndices[3][6];
        uint m_countIndex;
    };

    // Declares no parameters, because its one kernel is expected to fail at linking and nothing is
    // ever bound.
    class UnguardedBuffersProgram : public ProgramDeclaration<UnguardedBuffersProgram>
    {
    public:
        static constexpr const char* s_name = "ProgramUnguardedBuffers";

        UnguardedBuffersProgram() { declare(); }

        void declareParameters() {}
    };

    class SpliceProgram : public ProgramDeclaration<SpliceProgram>
    {
    public:
        static constexpr const char* s_name = "ProgramSplice";

        SpliceProgram() { declare(); }

        void declareParameters()
        {
            DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE);
            DeclareParameter(m_countIndex, "Count", SHADER_PARAMETER_ACCESS_READ);
            // Takes a Shader instead of a buffer or a value; its text becomes part of the compiled
            // source.
            DeclareParameter(m_transformIndex, "Transform", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_outputIndex;
        uint m_countIndex;
        uint m_transformIndex;
    };

    class BindingsProgram : public ProgramDeclaration<BindingsProgram>
    {
    public:
        static constexpr const char* s_name = "ProgramBindings";

        BindingsProgram() { declare(); }

        void declareParameters()
        {
            DeclareParameter(m_textureA, "TextureA", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_textureB, "TextureB", SHADER_PARAMETER_ACCESS_READ);
            // An array is declared under the name of its first element, which is how GL reports
            // it.
            DeclareParameter(m_textures, "Textures[0]", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_textureC, "TextureC", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_imageA, "ImageA", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_imageB, "ImageB", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_bufferA, "BufferA", SHADER_PARAMETER_ACCESS_READ_WRITE);
            DeclareParameter(m_bufferB, "BufferB", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_blockA, "BlockA", SHADER_PARAMETER_ACCESS_READ);
            // Used by one of the two kernels only, so it is inactive in UseAll and of an
            // unsupported type in UseDoubleMatrix.
            DeclareParameter(m_doubleMatrix, "DoubleMatrix", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_textureA;
        uint m_textureB;
        uint m_textures;
        uint m_textureC;
        uint m_imageA;
        uint m_imageB;
        uint m_bufferA;
        uint m_bufferB;
        uint m_blockA;
        uint m_doubleMatrix;
    };

    class ProgramTest : public TestSupport::ShaderPipelineGpuTest
    {
    protected:
        // Creates a buffer owned by the given list and returns a plain pointer to it. The list
        // holds unique pointers, so the address stays valid while the list grows.
        static StorageBuffer<uint>* MakeBuffer(std::vector<std::unique_ptr<StorageBuffer<uint>>>& owner, uint count,
                                               const std::vector<uint>& values = {})
        {
            owner.push_back(std::make_unique<StorageBuffer<uint>>());
            // With no values given, the buffer is created without initial data.
            EXPECT_EQ(owner.back()->create(count, CPU_ACCESS_MODE_NONE, values.empty() ? nullptr : values.data()),
                      ERROR_CODE_NONE);
            return owner.back().get();
        }
    };
} // namespace

TEST_F(ProgramTest, ComputeKernelsWriteStorageBuffersThatReadBack)
{
    m_media->install("ProgramTest.comp");
    m_media->install("ProgramTestCommon.glsl");
    ProgramTestProgram program;
    ReloadSources(program);
    const struct
    {
        const char* name;
        const Kernel& kernel;
        // With Scale set to 3, item 5 is 5 * 5 * 3 = 75 for the squares and 5 + 1000 = 1005 for
        // the offsets, which do not use Scale.
        uint (*expected)(uint i);
    } cases[] = {
        {"squares through an included function", GetWriteSquaresKernel(), [](uint i) { return i * i * 3; }},
        {"offsets through an included define", GetWriteOffsetsKernel(), [](uint i) { return i + 1000; }},
    };
    for (const auto& c : cases)
    {
        StorageBuffer<uint> output;
        ASSERT_EQ(output.create(100), ERROR_CODE_NONE);
        program.getParameter(program.m_outputIndex).setBuffer(&output);
        program.getParameter(program.m_countIndex).setValue(uint(100));
        program.getParameter(program.m_scaleIndex).setValue(uint(3));
        // 100 items need 2 groups of 64 or 4 groups of 32; the last group runs past the end, which
        // is why Count is set.
        Dispatch(program, c.kernel, c.kernel.getGroupCount(100));
        const std::vector<uint> values = ReadBuffer<uint>(output);
        for (uint i = 0; i < 100; ++i)
            ASSERT_EQ(values[i], c.expected(i)) << c.name << " at " << i;
        // The output buffer dies with this iteration, so the program must not go on pointing to
        // it.
        program.resetBindings();
    }
}

TEST_F(ProgramTest, KernelsTogetherDeclaringEighteenBuffersEachLink)
{
    m_media->install("ProgramManyBuffers.comp");
    m_media->install("ProgramUnguardedBuffers.comp");
    ManyBuffersProgram program;
    ReloadSources(program);
    // In the order of the first index of m_blockIndices, so kernel k reads and writes the blocks
    // of row k.
    static const Kernel s_kernels[3] = {Kernel("SumFirst", 64), Kernel("SumSecond", 64), Kernel("SumThird", 64)};
    const uint count = 40;
    std::vector<std::unique_ptr<StorageBuffer<uint>>> buffers;
    for (uint k = 0; k < 3; ++k)
    {
        StorageBuffer<uint>* output = nullptr;
        for (uint b = 0; b < 6; ++b)
        {
            std::vector<uint> values(count);
            for (uint i = 0; i < count; ++i)
                values[i] = b == 5 ? 0 : i + 100 * b;
            StorageBuffer<uint>* buffer = MakeBuffer(buffers, count, values);
            program.getParameter(program.m_blockIndices[k][b]).setBuffer(buffer);
            // Overwritten on each pass, so after the loop it points to block 5, the output.
            output = buffer;
        }
        program.getParameter(program.m_countIndex).setValue(count);
        // One group of 64 covers the 40 items.
        Dispatch(program, s_kernels[k], 1);
        EXPECT_NE(Program::findCompiledProgram(Program::GetComputePrograms(), s_kernels[k], program)->m_program, 0u)
            << s_kernels[k].m_entryName;
        const std::vector<uint> values = ReadBuffer<uint>(*output);
        // The last input is weighted by k + 2, so the kernels give different sums. Item 1 of the
        // first is 1 + 101 + 201 + 301 + 401 * 2 = 1406, and of the second 1807.
        for (uint i = 0; i < count; ++i)
            ASSERT_EQ(values[i], i + (i + 100) + (i + 200) + (i + 300) + (i + 400) * (k + 2))
                << s_kernels[k].m_entryName << " at " << i;
        program.resetBindings();
    }

    // The same eighteen blocks declared for every kernel are more than a stage may have.
    UnguardedBuffersProgram unguarded;
    ReloadSources(unguarded);
    static const Kernel s_sumAll("SumAll", 64);
    LogCapture log;
    // This installation bypasses the Dispatch helper, so the current program is set by hand.
    RenderInterface::s_program = &unguarded;
    EXPECT_EQ(unguarded.installComputeShaderState(s_sumAll), ERROR_CODE_INVALID_DATA);
    // A failed link keeps its entry in the map, with a program name of 0.
    EXPECT_EQ(Program::findCompiledProgram(Program::GetComputePrograms(), s_sumAll, unguarded)->m_program, 0u);
    EXPECT_EQ(
        log.count("Failed to link shader program object for program `ProgramUnguardedBuffers' and kernel `SumAll'"),
        1u);
}

TEST_F(ProgramTest, UserShadersAreSplicedAndEachTextIsItsOwnVariant)
{
    m_media->install("ProgramSplice.comp");
    SpliceProgram program;
    ReloadSources(program);
    static const Kernel s_apply("Apply", 64);
    // The second text has a constant before its main, so declarations outside the entry function
    // must survive the splicing too.
    const struct
    {
        const char* text;
        uint (*expected)(uint i);
    } cases[] = {
        {"uint main(uint x) { return x * 3u + 7u; }\n", [](uint i) { return i * 3 + 7; }},
        {"const uint K = 5u;\nuint main(uint x)\n{\n    return x + K;\n}\n", [](uint i) { return i + 5; }},
    };
    Shader shader;
    for (const auto& c : cases)
    {
        // The same Shader object takes a new text each time, so a new variant has to come from the
        // text and not from the object's address.
        ASSERT_EQ(shader.create(c.text), ERROR_CODE_NONE);
        StorageBuffer<uint> output;
        ASSERT_EQ(output.create(64), ERROR_CODE_NONE);
        program.getParameter(program.m_outputIndex).setBuffer(&output);
        program.getParameter(program.m_countIndex).setValue(uint(64));
        program.getParameter(program.m_transformIndex).setShader(&shader);
        Dispatch(program, s_apply, 1);
        const std::vector<uint> values = ReadBuffer<uint>(output);
        for (uint i = 0; i < 64; ++i)
            ASSERT_EQ(values[i], c.expected(i)) << c.text << " at " << i;
    }
    // One kernel and two texts make two entries; switching the text adds a variant and keeps the
    // earlier one.
    EXPECT_EQ(Program::GetComputePrograms().m_map.size(), 2u) << "one compiled program per user shader text";
    shader.destroy();
}

TEST_F(ProgramTest, CollidingBindingPointsMovePastEarlierOnesOfTheirKind)
{
    m_media->install("ProgramBindings.comp");
    BindingsProgram program;
    ReloadSources(program);
    static const Kernel s_useAll("UseAll", 1);
    RenderInterface::s_program = &program;
    // Building and installing is enough; the test reads the binding points from the linked program
    // and dispatches nothing.
    ASSERT_EQ(program.installComputeShaderState(s_useAll), ERROR_CODE_NONE);
    CompiledProgram* compiled = Program::findCompiledProgram(Program::GetComputePrograms(), s_useAll, program);
    ASSERT_NE(compiled, nullptr);
    ASSERT_NE(compiled->m_program, 0u);

    // Tells how the binding point is asked for, since GL keeps it in different places for uniforms
    // and for the two kinds of block.
    enum Check
    {
        UNIFORM,
        UNIFORM_BLOCK,
        STORAGE_BLOCK,
    };
    const struct
    {
        const char* name;
        uint parameter;
        // The expected point after collisions are resolved within one kind. The array takes units
        // 2 to 5, so TextureC, which asks for 3, moves to 6, the first unit after it.
        uint binding;
        Check check;
    } cases[] = {
        {"TextureA", program.m_textureA, 0, UNIFORM},
        {"TextureB declares 0 too", program.m_textureB, 1, UNIFORM},
        {"Textures[0] at 2 covers 2 to 5", program.m_textures, 2, UNIFORM},
        {"TextureC declares 3", program.m_textureC, 6, UNIFORM},
        {"ImageA: images count apart from textures", program.m_imageA, 0, UNIFORM},
        {"ImageB declares 0 too", program.m_imageB, 1, UNIFORM},
        {"BufferA", program.m_bufferA, 1, STORAGE_BLOCK},
        {"BufferB declares 1 too", program.m_bufferB, 2, STORAGE_BLOCK},
        {"BlockA: uniform blocks count apart from storage", program.m_blockA, 1, UNIFORM_BLOCK},
    };
    const GLuint object = compiled->m_program;
    for (const auto& c : cases)
    {
        // The parameters shared by all programs come first in the list, so a family's own index is
        // offset by their count.
        const ReflectedParameter& entry = compiled->m_parameters[Program::SHARED_PARAMETER_COUNT + c.parameter];
        EXPECT_EQ(entry.m_binding, c.binding) << c.name;
        // A value no binding can have, so a query that writes nothing fails the comparison.
        GLint bound = -1;
        if (c.check == UNIFORM)
        {
            // For samplers and images the binding point is the value of the uniform itself.
            glGetUniformiv(object, entry.m_location, &bound);
        }
        else
        {
            // For blocks, m_location holds the index of the block, and the binding is a property
            // of that resource.
            const GLenum property = GL_BUFFER_BINDING;
            glGetProgramResourceiv(object, c.check == UNIFORM_BLOCK ? GL_UNIFORM_BLOCK : GL_SHADER_STORAGE_BLOCK,
                                   GLuint(entry.m_location), 1, &property, 1, nullptr, &bound);
        }
        EXPECT_EQ(bound, GLint(c.binding)) << c.name << ": what the program uses";
    }
    const ReflectedParameter& array = compiled->m_parameters[Program::SHARED_PARAMETER_COUNT + program.m_textures];
    EXPECT_EQ(array.m_arraySize, 4u);
    // Starts at 1 because the table has checked element 0. The elements have consecutive
    // locations, and element j uses unit 2 + j.
    for (GLint j = 1; j < 4; ++j)
    {
        GLint unit = -1;
        glGetUniformiv(object, array.m_location + j, &unit);
        EXPECT_EQ(unit, 2 + j) << "Textures[" << j << "]";
    }
    // A declared parameter that the kernel does not use keeps its place in the list, so indices
    // stay the same across kernels.
    const ReflectedParameter& unused = compiled->m_parameters[Program::SHARED_PARAMETER_COUNT + program.m_doubleMatrix];
    EXPECT_EQ(unused.m_location, -1) << "not active in this kernel";
    EXPECT_EQ(unused.m_glType, uint(GL_INVALID_ENUM));
}

TEST_F(ProgramTest, AnUnsupportedUniformTypeIsReportedAndSkipped)
{
    m_media->install("ProgramBindings.comp");
    BindingsProgram program;
    ReloadSources(program);
    static const Kernel s_useDoubleMatrix("UseDoubleMatrix", 1);
    // Sets a value so that the installation has something to pass on to the unsupported uniform.
    program.getParameter(program.m_doubleMatrix).setValue(float(1.0f));
    RenderInterface::s_program = &program;
    LogCapture log;
    // The installation still succeeds: one parameter that cannot be set does not stop the others.
    ASSERT_EQ(program.installComputeShaderState(s_useDoubleMatrix), ERROR_CODE_NONE);
    EXPECT_EQ(log.count("Unsupported type 36680 was found for shader parameter `DoubleMatrix'"), 1u);
}

TEST_F(ProgramTest, AReadBarriersOnlyWhenItMeetsAnEarlierWrite)
{
    m_media->install("ProgramTest.comp");
    m_media->install("ProgramTestCommon.glsl");
    ProgramTestProgram program;
    ReloadSources(program);
    StorageBuffer<uint> shared;
    StorageBuffer<uint> other;
    ASSERT_EQ(shared.create(256), ERROR_CODE_NONE);
    ASSERT_EQ(other.create(256), ERROR_CODE_NONE);
    const struct
    {
        const char* name;
        // First element and number of elements, where a count of 0 means the whole buffer. A write
        // of 0 to 63 meets a read of 32 to 95, but a write of 64 to 127 does not meet a read of 0
        // to 63.
        uint writeFirst;
        uint writeCount;
        uint readFirst;
        uint readCount;
        int barriers;
    } cases[] = {
        {"disjoint ranges", 0, 64, 64, 64, 0},          {"overlapping ranges", 0, 64, 32, 64, 1},
        {"a read of the whole buffer", 0, 64, 0, 0, 1}, {"a write of the whole buffer", 0, 0, 128, 16, 1},
        {"ranges that only touch", 64, 64, 0, 64, 0},
    };
    RenderInterface::s_program = &program;
    for (const auto& c : cases)
    {
        // Forgets the writes of the previous case, so a barrier counted below belongs to this one.
        Program::InsertMemoryBarrier();
        program.getParameter(program.m_outputIndex).setBuffer(&shared, c.writeFirst, c.writeCount);
        program.getParameter(program.m_countIndex).setValue(uint(1));
        // Installing is what records the write; no dispatch is needed for it to count as pending.
        ASSERT_EQ(program.installComputeShaderState(GetWriteSquaresKernel()), ERROR_CODE_NONE);
        ASSERT_NE(Program::GetPendingWrites(), nullptr) << c.name << ": the write is recorded";

        // Counting begins after the write is recorded, which leaves out the barrier that cleared
        // the previous case.
        CountedGlCall<&__glewMemoryBarrier> barriers;
        // The output moves to a second buffer, so the read of the shared one is the only thing
        // that can meet the pending write.
        program.getParameter(program.m_outputIndex).setBuffer(&other);
        program.getParameter(program.m_inputIndex).setBuffer(&shared, c.readFirst, c.readCount);
        ASSERT_EQ(program.installComputeShaderState(GetCopyKernel()), ERROR_CODE_NONE);
        EXPECT_EQ(barriers.count(), c.barriers) << c.name;
        program.resetBindings();
    }

    // The writes of one installation never barrier within it, only at the next read.
    Program::InsertMemoryBarrier();
    CountedGlCall<&__glewMemoryBarrier> barriers;
    // One buffer is both read and written by the same kernel.
    program.getParameter(program.m_outputIndex).setBuffer(&shared);
    program.getParameter(program.m_inputIndex).setBuffer(&shared);
    ASSERT_EQ(program.installComputeShaderState(GetCopyKernel()), ERROR_CODE_NONE);
    EXPECT_EQ(barriers.count(), 0);
    // The read of this installation meets the write left by the one before, hence a single
    // barrier; its own write is recorded after that.
    ASSERT_EQ(program.installComputeShaderState(GetCopyKernel()), ERROR_CODE_NONE);
    EXPECT_EQ(barriers.count(), 1);
    Program::InsertMemoryBarrier();
    EXPECT_EQ(barriers.count(), 2) << "the second installation's write is pending again";
    Program::InsertMemoryBarrier();
    EXPECT_EQ(barriers.count(), 2) << "nothing pending, no barrier";
}

TEST_F(ProgramTest, ASecondInstallationWithNothingChangedMakesNoGlCall)
{
    m_media->install("ProgramBindings.comp");
    BindingsProgram program;
    ReloadSources(program);
    static const Kernel s_useAll("UseAll", 1);
    Texture2D texture;
    Texture2D image;
    ASSERT_EQ(texture.create(4, 4, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
    ASSERT_EQ(image.create(4, 4, TEXEL_FORMAT_R32UI), ERROR_CODE_NONE);
    StorageBuffer<uint> storage;
    UniformBuffer<glm::uvec4> uniforms;
    ASSERT_EQ(storage.create(16), ERROR_CODE_NONE);
    ASSERT_EQ(uniforms.create(1), ERROR_CODE_NONE);
    // One texture serves four parameters, each on its own unit, so the shadow has to remember
    // units and not just textures.
    for (uint parameter : {program.m_textureA, program.m_textureB, program.m_textures, program.m_textureC})
        program.getParameter(parameter).setTexture(&texture);
    program.getParameter(program.m_imageA).setImage(&image);
    program.getParameter(program.m_imageB).setImage(&image);
    // BufferA is also written, so the two parameters take separate halves, elements 0 to 7 and 8
    // to 15, and the read of one does not meet the write of the other.
    program.getParameter(program.m_bufferA).setBuffer(&storage, 0, 8);
    program.getParameter(program.m_bufferB).setBuffer(&storage, 8, 8);
    program.getParameter(program.m_blockA).setBuffer(&uniforms);
    RenderInterface::s_program = &program;
    ASSERT_EQ(program.installComputeShaderState(s_useAll), ERROR_CODE_NONE);
    // Clears the write recorded for BufferA, so the second installation starts with nothing
    // pending.
    Program::InsertMemoryBarrier();

    // The counters are set up after the first installation, which has to make these calls to fill
    // the shadow state.
    CountedGlCall<&__glewUseProgram> useProgram;
    CountedGlCall<&__glewUniform1ui> uniform1ui;
    CountedGlCall<&__glewUniform1i> uniform1i;
    CountedGlCall<&__glewUniform2f> uniform2f;
    CountedGlCall<&__glewUniformMatrix4fv> uniformMatrix4fv;
    // glBindTexture belongs to GL 1.1 and has no GLEW pointer to count, so the glActiveTexture
    // that goes with each bind is counted in its place.
    CountedGlCall<&__glewActiveTexture> activeTexture;
    CountedGlCall<&__glewBindSampler> bindSampler;
    CountedGlCall<&__glewBindBufferRange> bindBufferRange;
    CountedGlCall<&__glewBindBufferBase> bindBufferBase;
    CountedGlCall<&__glewBindImageTexture> bindImageTexture;
    ASSERT_EQ(program.installComputeShaderState(s_useAll), ERROR_CODE_NONE);
    const struct
    {
        const char* name;
        int calls;
    } counts[] = {{"glUseProgram", useProgram.count()},
                  {"glUniform1ui", uniform1ui.count()},
                  {"glUniform1i", uniform1i.count()},
                  {"glUniform2f", uniform2f.count()},
                  {"glUniformMatrix4fv", uniformMatrix4fv.count()},
                  {"glActiveTexture (every texture bind)", activeTexture.count()},
                  {"glBindSampler", bindSampler.count()},
                  {"glBindBufferRange", bindBufferRange.count()},
                  {"glBindBufferBase", bindBufferBase.count()},
                  {"glBindImageTexture", bindImageTexture.count()}};
    for (const auto& c : counts)
        EXPECT_EQ(c.calls, 0) << c.name;

    // A changed range is bound again, and only that.
    program.getParameter(program.m_bufferB).setBuffer(&storage, 12, 4);
    ASSERT_EQ(program.installComputeShaderState(s_useAll), ERROR_CODE_NONE);
    EXPECT_EQ(bindBufferRange.count(), 1);
    EXPECT_EQ(activeTexture.count(), 0);
}

// The install of a variant that did not build fails with code 4 every time it is asked for,
// while the build and its log happen once; a dispatch of it does not run.
TEST_F(ProgramTest, ACompileErrorGivesNoProgramAndIsNotRetried)
{
    // The body is not valid GLSL, so the compile step fails before any link.
    WriteText(m_media->shaders() / "ProgramTest.comp", "_kernel void WriteSquares() { this is not glsl }\n");
    ProgramTestProgram program;
    ReloadSources(program);
    RenderInterface::s_program = &program;
    LogCapture log;
    CountedGlCall<&__glewCreateShader> createShader;
    ASSERT_EQ(program.installComputeShaderState(GetWriteSquaresKernel()), ERROR_CODE_INVALID_DATA);
    EXPECT_EQ(log.count("Failed to compile shader program object for program `ProgramTest' and kernel `WriteSquares' "
                        "with logs:\n> "),
              1u);
    // The failed variant stays in the map with program 0 and no parameters. That entry is what the
    // second installation finds instead of building again.
    const CompiledProgram* compiled =
        Program::findCompiledProgram(Program::GetComputePrograms(), GetWriteSquaresKernel(), program);
    ASSERT_NE(compiled, nullptr);
    EXPECT_EQ(compiled->m_program, 0u);
    EXPECT_EQ(compiled->m_parameters, nullptr);
    EXPECT_EQ(createShader.count(), 1);
    EXPECT_EQ(program.installComputeShaderState(GetWriteSquaresKernel()), ERROR_CODE_INVALID_DATA);
    EXPECT_EQ(createShader.count(), 1) << "the failed variant is not built again";
    // RenderInterface::Dispatch takes the kernel from the current pipeline state, which is set by
    // hand here, and the program from s_program above.
    RenderInterface::s_computePipelineState = GetWriteSquaresKernel().getComputePipelineState();
    CountedGlCall<&__glewDispatchCompute> dispatch;
    EXPECT_EQ(RenderInterface::Dispatch(1, 1, 1), ERROR_CODE_INVALID_DATA);
    // The error is returned before GL is reached.
    EXPECT_EQ(dispatch.count(), 0);
    EXPECT_EQ(log.count("Failed to compile shader program object for program `ProgramTest'"), 1u)
        << "the build's log is not repeated";
    EXPECT_EQ(std::distance(TestSupport::fs::directory_iterator(m_media->cache()), {}), 1)
        << "only the notice; nothing is cached for a failed build";
}

namespace
{
    // This family and the two below declare nothing and differ only in name; the stage files
    // written under each name decide which stages it has.
    class VertexOnlyProgram : public ProgramDeclaration<VertexOnlyProgram>
    {
    public:
        static constexpr const char* s_name = "LinkVertexOnly";
        VertexOnlyProgram() { declare(); }
        void declareParameters() {}
    };
    class FragmentVertexProgram : public ProgramDeclaration<FragmentVertexProgram>
    {
    public:
        static constexpr const char* s_name = "LinkFragmentVertex";
        FragmentVertexProgram() { declare(); }
        void declareParameters() {}
    };
    class FragmentGeometryProgram : public ProgramDeclaration<FragmentGeometryProgram>
    {
    public:
        static constexpr const char* s_name = "LinkFragmentGeometry";
        FragmentGeometryProgram() { declare(); }
        void declareParameters() {}
    };
} // namespace

TEST_F(ProgramTest, TheStagesPresentDecideWhatIsLinked)
{
    const std::string vertex = "void main() { gl_Position = vec4(0.0); }\n";
    const std::string fragment = "out vec4 color;\nvoid main() { color = vec4(1.0); }\n";
    const std::string geometry = "layout(points) in;\nlayout(points, max_vertices = 1) out;\n"
                                 "void main() { EmitVertex(); }\n";
    WriteText(m_media->shaders() / "LinkVertexOnly.vert", vertex);
    WriteText(m_media->shaders() / "LinkFragmentVertex.vert", vertex);
    WriteText(m_media->shaders() / "LinkFragmentVertex.frag", fragment);
    WriteText(m_media->shaders() / "LinkFragmentGeometry.frag", fragment);
    WriteText(m_media->shaders() / "LinkFragmentGeometry.geom", geometry);
    VertexOnlyProgram vertexOnly;
    FragmentVertexProgram fragmentVertex;
    FragmentGeometryProgram fragmentGeometry;
    const struct
    {
        const char* name;
        Program& program;
        // A vertex stage links with or without a fragment stage, while a geometry stage has no
        // input without a vertex stage before it.
        bool linked;
        // The message expected in the log, or null where the case checks the link result alone.
        const char* log;
    } cases[] = {
        {"a vertex stage alone", vertexOnly, true, nullptr},
        {"fragment and vertex", fragmentVertex, true, nullptr},
        {"fragment and geometry without vertex", fragmentGeometry, false,
         "Failed to link shader program object for program `LinkFragmentGeometry' and kernel `main'\n"},
    };
    for (const auto& c : cases)
    {
        ReloadSources(c.program);
        LogCapture log;
        // Returns an entry even when linking fails, so the outcome is read from its program name.
        const CompiledProgram* compiled = c.program.getGraphicsProgram(Rendering::Internal::GetDefaultKernel());
        EXPECT_EQ(compiled->m_program != 0, c.linked) << c.name;
        if (c.log)
        {
            EXPECT_EQ(log.count(c.log), 1u) << c.name;
        }
    }
}

namespace
{
    // Declares its output and nothing else; the other values its kernel reads reach it as shared
    // parameters.
    class SharedProgram : public ProgramDeclaration<SharedProgram>
    {
    public:
        static constexpr const char* s_name = "ProgramShared";

        SharedProgram() { declare(); }

        void declareParameters() { DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE); }

        uint m_outputIndex;
    };
} // namespace

TEST_F(ProgramTest, SharedParametersComeFromEngineState)
{
    m_media->install("ProgramShared.comp");
    SharedProgram program;
    ReloadSources(program);
    static const Kernel s_readShared("ReadShared", 1);
    TextureBuffer<float> materials;
    // The 77 sits at index 2 between zeros, so a read from another index shows up in the result.
    const float values[4] = {0.0f, 0.0f, 77.0f, 0.0f};
    ASSERT_EQ(materials.create(4, CPU_ACCESS_MODE_NONE, values), ERROR_CODE_NONE);
    StorageBuffer<uint> tiles;
    // The kernel's answer is the second entry, 66, so reading the first would show as 5.
    const uint tileCounts[2] = {5, 66};
    ASSERT_EQ(tiles.create(2, CPU_ACCESS_MODE_NONE, tileCounts), ERROR_CODE_NONE);
    // Bit patterns a float path could change: a signalling NaN, a denormal, all ones, minus zero.
    StorageBuffer<glm::uvec4> lights;
    // The patterns are in the second record, which also tests that the records are 16 bytes apart.
    const glm::uvec4 records[2] = {glm::uvec4(1u), glm::uvec4(0x7FA00001u, 5u, 0xFFFFFFFFu, 0x80000000u)};
    ASSERT_EQ(lights.create(2, CPU_ACCESS_MODE_NONE, records), ERROR_CODE_NONE);
    StorageBuffer<uint> lightList;
    // Another signalling NaN, at index 2 of a buffer of single words.
    const uint indices[3] = {0u, 0u, 0x7F800001u};
    ASSERT_EQ(lightList.create(3, CPU_ACCESS_MODE_NONE, indices), ERROR_CODE_NONE);
    StorageBuffer<uint> output;
    ASSERT_EQ(output.create(14), ERROR_CODE_NONE);
    // The camera is static and shared by the tests, so it is put back at the end.
    const Camera savedCamera = RenderInterface::s_camera;
    RenderInterface::s_camera.m_eye = glm::vec3(12.0f, 0.0f, 34.0f);
    RenderInterface::s_camera.m_far = 500.0f;
    // These become the first two results, 42 and 48; the eye's x and z and the far distance follow
    // as 12, 34 and 500.
    m_application->m_frameCount = 42;
    m_application->m_windowWidth = 48;
    // The shared resources hold plain pointers to buffers that live on this test's stack.
    Program::s_sharedResources.m_materialBuffer = &materials;
    Program::s_sharedResources.m_tileBuffer = &tiles;
    Program::s_sharedResources.m_lightBuffer = &lights;
    Program::s_sharedResources.m_lightListBuffer = &lightList;

    program.getParameter(program.m_outputIndex).setBuffer(&output);
    Dispatch(program, s_readShared, 1);
    const std::vector<uint> result = ReadBuffer<uint>(output);
    // The image reads come through bit for bit, and zero past the end as a storage block reads.
    const uint expected[] = {42, 48, 64, 12, 34, 500, 77, 66, 0x7FA00001u, 5u, 0xFFFFFFFFu, 0x80000000u, 0x7F800001u, 0};
    ASSERT_EQ(result.size(), std::size(expected));
    for (uint i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(result[i], expected[i]) << "value " << i;

    // Cleared before the local buffers are destroyed, so later programs do not follow dead
    // pointers.
    Program::s_sharedResources.m_materialBuffer = nullptr;
    Program::s_sharedResources.m_tileBuffer = nullptr;
    Program::s_sharedResources.m_lightBuffer = nullptr;
    Program::s_sharedResources.m_lightListBuffer = nullptr;
    RenderInterface::s_camera = savedCamera;
}

namespace
{
    class RangeImageProgram : public ProgramDeclaration<RangeImageProgram>
    {
    public:
        static constexpr const char* s_name = "ProgramRangeImage";

        RangeImageProgram() { declare(); }

        void declareParameters()
        {
            DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE);
            // Set as a buffer range from C++ but declared as an image in the shader, so the
            // installation has to make a texel view of it.
            DeclareParameter(m_recordsIndex, "Records", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_outputIndex;
        uint m_recordsIndex;
    };
} // namespace

// A range of a buffer bound to an unsigned image is read in 16-byte texels from its start, one
// range after another on the same unit; a range that does not start on a texel is refused once
// and reads nothing, and a new buffer that takes a deleted one's name is read as itself.
TEST_F(ProgramTest, ABufferRangeIsReadAsAnImageOfRecords)
{
    m_media->install("ProgramRangeImage.comp");
    RangeImageProgram program;
    ReloadSources(program);
    static const Kernel s_readRange("ReadRange", 1);
    StorageBuffer<uint> output;
    // Three results per read: the first and last word of the first record in the range, then the
    // number of records the image holds.
    ASSERT_EQ(output.create(3), ERROR_CODE_NONE);
    program.getParameter(program.m_outputIndex).setBuffer(&output);
    // The records as the pools hold them, four words each: (10 + i, ..., 20 + i).
    std::vector<uint> words;
    for (uint i = 0; i < 4; ++i)
        words.insert(words.end(), {10 + i, 0u, 0u, 20 + i});
    // Offset and count are in words, four to a record, and a count of 0 takes the whole buffer.
    const auto read = [&](BufferBase& buffer, uint first, uint count) {
        program.getParameter(program.m_recordsIndex).setBuffer(&buffer, first, count);
        Dispatch(program, s_readRange, 1);
        return ReadBuffer<uint>(output);
    };

    {
        // The inner scope destroys this pool before the next buffer is created, so GL is free to
        // hand out its name again.
        StorageBuffer<uint> pool;
        ASSERT_EQ(pool.create(uint(words.size()), CPU_ACCESS_MODE_NONE, words.data()), ERROR_CODE_NONE);
        // Word 4 is byte 16, the start of record 1, and 8 words are two records, hence 11, 21 and
        // a size of 2.
        EXPECT_EQ(read(pool, 4, 8), (std::vector<uint>{11, 21, 2})) << "records 1 and 2";
        EXPECT_EQ(read(pool, 8, 8), (std::vector<uint>{12, 22, 2})) << "records 2 and 3, on the same unit";
        EXPECT_EQ(read(pool, 0, 0), (std::vector<uint>{10, 20, 4})) << "the whole buffer";
        LogCapture log;
        // Word 1 is byte 4, which is not a multiple of the 16-byte texel.
        EXPECT_EQ(read(pool, 1, 8), (std::vector<uint>{0, 0, 0})) << "a range off the texels";
        // Repeated for its effect on the log: the same refusal must not be reported twice.
        read(pool, 1, 8);
        EXPECT_EQ(log.count("cannot be read as an image of 16-byte texels"), 1u);
        EXPECT_EQ(read(pool, 4, 4), (std::vector<uint>{11, 21, 1})) << "a good range after a refused one";
    }
    // New contents for the second buffer, so a view left over from the first would give 11 and not
    // 111.
    for (uint& word : words)
        word += 100;
    StorageBuffer<uint> next;
    ASSERT_EQ(next.create(uint(words.size()), CPU_ACCESS_MODE_NONE, words.data()), ERROR_CODE_NONE);
    EXPECT_EQ(read(next, 4, 4), (std::vector<uint>{111, 121, 1})) << "a new buffer over the same range";
}

namespace
{
    // Words and Pairs are bound as buffers and read through images with one and two components to
    // a texel.
    class WordImageProgram : public ProgramDeclaration<WordImageProgram>
    {
    public:
        static constexpr const char* s_name = "ProgramWordImage";

        WordImageProgram() { declare(); }

        void declareParameters()
        {
            DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE);
            DeclareParameter(m_wordsIndex, "Words", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_pairsIndex, "Pairs", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_countIndex, "Count", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_outputIndex;
        uint m_wordsIndex;
        uint m_pairsIndex;
        uint m_countIndex;
    };
} // namespace

// Buffers of words and of word pairs bound to float images are read through their own views,
// and every word keeps its bits: NaNs quiet and signalling, denormals (the small integers of the
// brickmap's grids), minus zero and all ones.
TEST_F(ProgramTest, ABuffersWordsReadAsAFloatImageKeepTheirBits)
{
    m_media->install("ProgramWordImage.comp");
    // An engine shader file, installed from the engine's own shaders rather than from the test's.
    m_media->installEngineShader("RecordImages.glsl");
    WordImageProgram program;
    ReloadSources(program);
    static const Kernel s_readWords("ReadWords", 8);
    // Infinities, the smallest normal number and the largest denormal are in the list too, as
    // values a float conversion might change.
    const std::vector<uint> words = {0x7FA00001u, 5u, 0xFFFFFFFFu, 0x80000000u, 0x7F800001u, 0x7FC00000u,
                                     0x00800000u, 1u, 0x3F800000u, 0xFF800000u, 0x007FFFFFu, 42u};
    const uint count = uint(words.size());
    std::vector<glm::uvec2> pairs;
    for (uint i = 0; i < count; ++i)
        pairs.push_back({words[count - 1 - i], words[i] ^ 0x80000000u});
    StorageBuffer<uint> wordBuffer;
    StorageBuffer<glm::uvec2> pairBuffer;
    StorageBuffer<uint> output;
    ASSERT_EQ(wordBuffer.create(count, CPU_ACCESS_MODE_NONE, words.data()), ERROR_CODE_NONE);
    ASSERT_EQ(pairBuffer.create(count, CPU_ACCESS_MODE_NONE, pairs.data()), ERROR_CODE_NONE);
    // Each index writes three values: the word, then the two halves of the pair.
    ASSERT_EQ(output.create(3 * count), ERROR_CODE_NONE);
    program.getParameter(program.m_outputIndex).setBuffer(&output);
    program.getParameter(program.m_wordsIndex).setBuffer(&wordBuffer);
    program.getParameter(program.m_pairsIndex).setBuffer(&pairBuffer);
    program.getParameter(program.m_countIndex).setValue(count);
    // Rounds up: 12 items in groups of 8 need (12 + 7) / 8 = 2 groups.
    Dispatch(program, s_readWords, (count + 7) / 8);
    // Makes the shader's writes visible to the read that follows.
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    const std::vector<uint> result = ReadBuffer<uint>(output);
    ASSERT_EQ(result.size(), size_t(3 * count));
    for (uint i = 0; i < count; ++i)
    {
        EXPECT_EQ(result[3 * i], words[i]) << "word " << i;
        EXPECT_EQ(result[3 * i + 1], pairs[i].x) << "pair " << i;
        EXPECT_EQ(result[3 * i + 2], pairs[i].y) << "pair " << i;
    }
    // The buffers are locals of this test, so the program lets go of them before they are
    // destroyed.
    program.resetBindings();
}

namespace
{
    class ConstantBlockProgram : public ProgramDeclaration<ConstantBlockProgram>
    {
    public:
        static constexpr const char* s_name = "ProgramConstantBlock";

        ConstantBlockProgram() { declare(); }

        void declareParameters()
        {
            DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE);
            // A uniform block in the shader that takes a range of a storage buffer.
            DeclareParameter(m_constantIndex, "ConstantBuffer", SHADER_PARAMETER_ACCESS_READ);
            // Picks the first vector to read, counted from the start of the bound range and not of
            // the pool.
            DeclareParameter(m_slotIndex, "Slot", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_outputIndex;
        uint m_constantIndex;
        uint m_slotIndex;
    };
} // namespace

// A range of a storage buffer, as the constant pools hand them out, is read as a uniform block
// bit for bit; a range off the blocks' alignment is refused once and reads nothing, and one
// longer than a block can be is read as far as a block reaches.
TEST_F(ProgramTest, AStorageRangeIsReadAsAUniformBlock)
{
    m_media->install("ProgramConstantBlock.comp");
    ConstantBlockProgram program;
    ReloadSources(program);
    static const Kernel s_readConstants("ReadConstants", 2);
    StorageBuffer<uint> output;
    // Two vectors of four words: the one at Slot and the one after it.
    ASSERT_EQ(output.create(8), ERROR_CODE_NONE);
    program.getParameter(program.m_outputIndex).setBuffer(&output);
    // Vector i holds (i, a signalling NaN, a denormal, minus zero); 5,000 vectors, more than a
    // block can hold.
    constexpr uint VECTORS = 5000;
    std::vector<uint> words;
    for (uint i = 0; i < VECTORS; ++i)
        words.insert(words.end(), {i, 0x7FA00001u, 5u, 0x80000000u});
    StorageBuffer<uint> pool;
    ASSERT_EQ(pool.create(uint(words.size()), CPU_ACCESS_MODE_NONE, words.data()), ERROR_CODE_NONE);
    // Offset and count are in words, so 4 * 4 stands for vector 4 and a count of 0 for the whole
    // pool.
    const auto read = [&](uint first, uint count, uint slot) {
        program.getParameter(program.m_constantIndex).setBuffer(&pool, first, count);
        program.getParameter(program.m_slotIndex).setValue(slot);
        Dispatch(program, s_readConstants, 1);
        return ReadBuffer<uint>(output);
    };
    const std::vector<uint> vector7 = {7, 0x7FA00001u, 5u, 0x80000000u};
    const std::vector<uint> vector8 = {8, 0x7FA00001u, 5u, 0x80000000u};
    std::vector<uint> both = vector7;
    both.insert(both.end(), vector8.begin(), vector8.end());
    // The range starts at vector 4, so slots 3 and 4 are vectors 7 and 8 of the pool.
    EXPECT_EQ(read(4 * 4, 4 * 16, 3), both) << "vectors 3 and 4 of a range from vector 4";

    LogCapture log;
    // Word 1 starts at byte 4, which cannot be the start of a uniform block, so the kernel sees
    // zeros.
    EXPECT_EQ(read(1, 4 * 16, 0), std::vector<uint>(8, 0u)) << "a range off the alignment";
    // Run again so that the log count below can show the refusal is reported once.
    read(1, 4 * 16, 0);
    EXPECT_EQ(log.count("does not start on the uniform blocks' alignment"), 1u);
    // Slot 4094 yields vectors 4094 and 4095; the comparison skips the first four words and checks
    // the second vector.
    const std::vector<uint> whole = read(0, 0, 4094);
    const std::vector<uint> last = {4095, 0x7FA00001u, 5u, 0x80000000u};
    EXPECT_EQ(std::vector<uint>(whole.begin() + 4, whole.end()), last)
        << "the last vector a block reaches, of the whole pool";
    EXPECT_EQ(log.count("bytes of `ConstantBuffer' can be read as a uniform block"), 1u);
}

namespace
{
    class TextureCacheProgram : public ProgramDeclaration<TextureCacheProgram>
    {
    public:
        static constexpr const char* s_name = "ProgramTextureCache";

        TextureCacheProgram() { declare(); }

        void declareParameters()
        {
            DeclareParameter(m_outputIndex, "Output", SHADER_PARAMETER_ACCESS_WRITE);
            // Packs the place of a map into one number, with the index of the array in the upper
            // 16 bits.
            DeclareParameter(m_locationIndex, "Location", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_outputIndex;
        uint m_locationIndex;
    };
} // namespace

// A map in no array is looked up through the sampler after the texture arrays, which every
// install leaves without a texture, even where another program left one on its unit: llvmpipe
// runs such a lookup although nothing needs it, and an empty unit filters nothing. A map in an
// array still reads its texel.
TEST_F(ProgramTest, TheSamplerAfterTheTextureArraysIsLeftEmpty)
{
    m_media->install("ProgramTextureCache.comp");
    for (const char* file : {"TextureCacheSampling.glsl", "TextureArrays.glsl"})
        m_media->installEngineShader(file);
    TextureCacheProgram program;
    ReloadSources(program);
    static const Kernel s_read("ReadTextureCache", 1);
    constexpr uint ARRAY = 3;
    Texture2DArray array;
    // One layer is enough, because the location used below has 0 in its lower 16 bits.
    ASSERT_EQ(array.create(4, 4, 1, TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
    const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    // Fills level 0 with a single colour, so any texel and any filtering give the same answer.
    glClearTexImage(array.getTexture(), 0, GL_RGBA, GL_FLOAT, green);
    Program::s_sharedResources.m_textureCache[ARRAY] = {array.getTexture(), &SamplerState::s_linearSamplerState};
    StorageBuffer<glm::vec4> output;
    ASSERT_EQ(output.create(1), ERROR_CODE_NONE);
    program.getParameter(program.m_outputIndex).setBuffer(&output);

    // 3 << 16 is 0x30000: array 3, lower bits 0.
    program.getParameter(program.m_locationIndex).setValue(ARRAY << 16);
    Dispatch(program, s_read, 1);
    EXPECT_EQ(ReadBuffer<glm::vec4>(output)[0], glm::vec4(0.0f, 1.0f, 0.0f, 1.0f)) << "a map in an array";

    const CompiledProgram* compiled = Program::findCompiledProgram(Program::GetComputePrograms(), s_read, program);
    ASSERT_NE(compiled, nullptr);
    GLint unit = -1;
    // Element 20 is the sampler after the texture arrays. Its unit is chosen at link time, so it
    // is asked for here.
    glGetUniformiv(compiled->m_program, glGetUniformLocation(compiled->m_program, "TextureCache[20]"), &unit);
    ASSERT_GE(unit, 0);
    // Plays the part of another program that left a texture on the unit. Going through the shadow
    // state keeps it in step with GL, so the next installation can see that there is something to
    // unbind.
    Rendering::Internal::ResourceBindingState::GetInstance().bindTexture(uint(unit), GL_TEXTURE_2D_ARRAY,
                                                                         array.getTexture(), 0);
    // With all bits set, the location stands for a map in no array.
    program.getParameter(program.m_locationIndex).setValue(0xFFFFFFFFu);
    Dispatch(program, s_read, 1);
    EXPECT_EQ(ReadBuffer<glm::vec4>(output)[0], glm::vec4(0.0f)) << "a map in no array";
    // The binding query below answers for the active unit.
    glActiveTexture(GL_TEXTURE0 + GLenum(unit));
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D_ARRAY, &bound);
    EXPECT_EQ(bound, 0) << "unit " << unit;

    // The entry refers to a texture that is destroyed at the end of this test.
    Program::s_sharedResources.m_textureCache[ARRAY] = {};
}

// A unit holds a texture on each target: binding nothing to one target must not be skipped because
// the unit was last given nothing on another, or what an earlier pass left there stays bound.
TEST_F(ProgramTest, BindingNothingToATargetUnbindsWhatAnEarlierPassLeftOnIt)
{
    // The shadow state is a single shared object, so the calls below pass through the same record
    // that installations use.
    Rendering::Internal::ResourceBindingState& state = Rendering::Internal::ResourceBindingState::GetInstance();
    constexpr uint UNIT = 5;
    Texture2DArray array;
    ASSERT_EQ(array.create(4, 4, 1, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
    Texture2D texture;
    ASSERT_EQ(texture.create(4, 4, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
    // Asks GL itself rather than the shadow, which is the side under test. It also changes the
    // active unit.
    const auto bound = [](GLenum binding) {
        glActiveTexture(GL_TEXTURE0 + UNIT);
        GLint name = -1;
        glGetIntegerv(binding, &name);
        return name;
    };

    state.bindTexture(UNIT, GL_TEXTURE_2D_ARRAY, array.getTexture(), 0);
    state.bindTexture(UNIT, GL_TEXTURE_2D, 0, 0);
    // The call before this one also bound 0 to the unit, but on another target, so this must not
    // be taken for a repeat of it.
    state.bindTexture(UNIT, GL_TEXTURE_2D_ARRAY, 0, 0);
    EXPECT_EQ(bound(GL_TEXTURE_BINDING_2D_ARRAY), 0);

    // Each target keeps what it was last given, and a texture given again is bound again.
    state.bindTexture(UNIT, GL_TEXTURE_2D, texture.getTexture(), 0);
    state.bindTexture(UNIT, GL_TEXTURE_2D_ARRAY, array.getTexture(), 0);
    EXPECT_EQ(bound(GL_TEXTURE_BINDING_2D), GLint(texture.getTexture()));
    EXPECT_EQ(bound(GL_TEXTURE_BINDING_2D_ARRAY), GLint(array.getTexture()));
    // Clearing one target must leave the other alone, as the two checks below show.
    state.bindTexture(UNIT, GL_TEXTURE_2D, 0, 0);
    state.bindTexture(UNIT, GL_TEXTURE_2D_ARRAY, array.getTexture(), 0);
    EXPECT_EQ(bound(GL_TEXTURE_BINDING_2D), 0);
    EXPECT_EQ(bound(GL_TEXTURE_BINDING_2D_ARRAY), GLint(array.getTexture()));
    state.bindTexture(UNIT, GL_TEXTURE_2D_ARRAY, 0, 0);
    // Puts back the unit that the queries changed.
    glActiveTexture(GL_TEXTURE0);
}

TEST_F(ProgramTest, DrawsBarrierOnlyAfterAShaderWroteTheirCommands)
{
    // Creates the draw-command pools; the first case writes into the pool of the current frame
    // slot.
    ASSERT_EQ(Rendering::Initialize(64, 16, 0), ERROR_CODE_NONE);
    m_media->install("ProgramTest.comp");
    m_media->install("ProgramTestCommon.glsl");
    ProgramTestProgram program;
    ReloadSources(program);
    RenderInterface::s_program = &program;
    StorageBuffer<uint> unrelated;
    ASSERT_EQ(unrelated.create(16), ERROR_CODE_NONE);
    const struct
    {
        const char* name;
        // The base type lets the table hold a pool and a plain storage buffer side by side.
        BufferBase* written;
        int barriers;
    } cases[] = {
        {"a kernel wrote the current draw-command pool", &RenderInterface::s_drawCommandBufferPool[GetFrameSlot()], 1},
        {"a kernel wrote another buffer", &unrelated, 0},
    };
    for (const auto& c : cases)
    {
        Program::InsertMemoryBarrier();
        // A small range at the start is enough: the write is recorded when the kernel is
        // installed, and nothing is dispatched.
        program.getParameter(program.m_outputIndex).setBuffer(c.written, 0, 4);
        program.getParameter(program.m_countIndex).setValue(uint(1));
        ASSERT_EQ(program.installComputeShaderState(GetWriteSquaresKernel()), ERROR_CODE_NONE);
        // Set up after the installation, so it counts what InsertDrawMemoryBarrier does and not
        // the clearing at the top of the loop.
        CountedGlCall<&__glewMemoryBarrier> barriers;
        Program::InsertDrawMemoryBarrier();
        EXPECT_EQ(barriers.count(), c.barriers) << c.name;
        program.resetBindings();
    }
    // Empties the list of pending writes before Terminate, since one of them may refer to a pool.
    Program::InsertMemoryBarrier();
    EXPECT_EQ(Rendering::Terminate(), ERROR_CODE_NONE);
}

TEST_F(ProgramTest, DeletingABufferClearsItsBindingsFromTheShadow)
{
    m_media->install("ProgramTest.comp");
    m_media->install("ProgramTestCommon.glsl");
    ProgramTestProgram program;
    ReloadSources(program);
    RenderInterface::s_program = &program;
    StorageBuffer<uint> output;
    ASSERT_EQ(output.create(64), ERROR_CODE_NONE);
    // Saved now, because the name is needed for comparison with the shadow entry.
    const uint name = output.getBuffer();
    program.getParameter(program.m_outputIndex).setBuffer(&output);
    program.getParameter(program.m_countIndex).setValue(uint(64));
    ASSERT_EQ(program.installComputeShaderState(GetWriteSquaresKernel()), ERROR_CODE_NONE);
    const CompiledProgram* compiled =
        Program::findCompiledProgram(Program::GetComputePrograms(), GetWriteSquaresKernel(), program);
    // The binding point is chosen at link time, so it is taken from the compiled program to find
    // the right slot of the shadow.
    const uint binding = compiled->m_parameters[Program::SHARED_PARAMETER_COUNT + program.m_outputIndex].m_binding;
    Rendering::Internal::ResourceBindingState& shadow = Rendering::Internal::ResourceBindingState::GetInstance();
    // Shows that the slot really held this buffer; without it the final check could pass on a slot
    // that was never filled.
    ASSERT_EQ(shadow.m_storageBuffers[binding].m_buffer, name);

    // GL may hand the freed name to the next buffer, which must then be bound for real.
    ASSERT_EQ(output.destroy(), ERROR_CODE_NONE);
    // A slot that still held the old name would make a new buffer of the same name look bound
    // already, and its bind would be skipped.
    EXPECT_EQ(shadow.m_storageBuffers[binding].m_buffer, 0u);
}
