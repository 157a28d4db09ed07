/*
 * Checks the GL buffer classes through their whole life: create, mapping, fences, texture view,
 * creating again and destroy. Most tests fill a buffer with a known byte pattern, let the CPU or
 * the GPU move it, and read it back through GL or through the mapped pointer. Fences cover element
 * ranges: insertFence marks what the GPU still uses, and waitForFences has to come before the CPU
 * touches a mapped range again. GL is queried directly for sizes, flags and live names, so the
 * tests do not rest on the buffer's own fields alone.
 */
#include "GpuTestContext.h"
#include "Rendering/Buffer.h"
#include "Rendering/RenderingTestSupport.h"

#include "../ContainerTestSupport.h"

#include <GL/glew.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::BufferParameter;
using TestSupport::LogCapture;
using TestSupport::TextureLevelParameter;

namespace
{
    class BufferTest : public GpuTest
    {
    protected:
        // Reads through GL instead of the mapping, so it works for every access mode. The length
        // is the size asked for, without any padding at the end of the storage.
        static std::vector<uint8> ReadBack(const BufferBase& buffer)
        {
            std::vector<uint8> bytes(buffer.getByteSize());
            glGetNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(bytes.size()), bytes.data());
            return bytes;
        }

        // Each byte is 7 more than the one before, wrapping at 256, so seed 3 gives 3, 10, 17.
        // Since 7 is odd, the values repeat only after 256 bytes, and a shift by a few elements is
        // noticed.
        static std::vector<uint8> Pattern(size_t size, uint8 seed)
        {
            std::vector<uint8> bytes(size);
            for (size_t i = 0; i < size; ++i)
                bytes[i] = uint8(seed + i * 7);
            return bytes;
        }
    };

    // The fences of a buffer from the head: newest first.
    std::vector<std::pair<uint, uint>> FenceRanges(const BufferBase& buffer)
    {
        std::vector<std::pair<uint, uint>> ranges;
        for (const BufferBase::Fence* fence = buffer.getFences(); fence; fence = fence->m_next)
            ranges.emplace_back(fence->m_start, fence->m_count);
        return ranges;
    }
} // namespace

// The view takes the largest of 16, 12, 8 and 4 bytes that divides the element size. 24 is a
// multiple of both 12 and 8 and becomes RGB32F, 48 becomes RGBA32F, and 20 is left with R32F. A
// single byte is the one size outside this rule that is accepted.
TEST_F(BufferTest, ElementSizeChoosesTheViewFormatOrIsRejected)
{
    const struct
    {
        uint elementSize;
        TexelFormat format; // TEXEL_FORMAT_COUNT: rejected
    } cases[] = {
        {1, TEXEL_FORMAT_R8},       {2, TEXEL_FORMAT_COUNT},    {3, TEXEL_FORMAT_COUNT},  {4, TEXEL_FORMAT_R32F},
        {5, TEXEL_FORMAT_COUNT},    {6, TEXEL_FORMAT_COUNT},    {8, TEXEL_FORMAT_RG32F},  {9, TEXEL_FORMAT_COUNT},
        {12, TEXEL_FORMAT_RGB32F},  {16, TEXEL_FORMAT_RGBA32F}, {20, TEXEL_FORMAT_R32F},  {24, TEXEL_FORMAT_RGB32F},
        {32, TEXEL_FORMAT_RGBA32F}, {36, TEXEL_FORMAT_RGB32F},  {40, TEXEL_FORMAT_RG32F}, {48, TEXEL_FORMAT_RGBA32F},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("element size " + std::to_string(c.elementSize));
        LogCapture log;
        BufferBase buffer(c.elementSize, BUFFER_TARGET_SHADER_STORAGE);
        const ErrorCode code = buffer.create(10, CPU_ACCESS_MODE_WRITE);
        if (c.format == TEXEL_FORMAT_COUNT)
        {
            EXPECT_EQ(code, ERROR_CODE_INVALID_ARGUMENT);
            EXPECT_EQ(log.count("The size of the buffer elements is not aligned to 4, 8, 12, or 16 bytes (" +
                                std::to_string(c.elementSize) + ")"),
                      1u);
            // A refused create must leave the object as empty as one that was never created.
            EXPECT_EQ(buffer.getBuffer(), 0u);
            EXPECT_EQ(buffer.getTexture(), 0u);
            EXPECT_EQ(buffer.getTexelFormat(), TEXEL_FORMAT_COUNT);
            EXPECT_EQ(buffer.getMappedData(), nullptr);
            EXPECT_EQ(buffer.getMipCount(), 0u);
            continue;
        }
        ASSERT_EQ(code, ERROR_CODE_NONE);
        EXPECT_EQ(buffer.getTexelFormat(), c.format);
        EXPECT_EQ(buffer.getMipCount(), 1u);
        EXPECT_EQ(buffer.getByteSize(), 10 * c.elementSize);
        EXPECT_EQ(buffer.getSizeInBytes(), 10u * c.elementSize);
        EXPECT_EQ(buffer.getElementCount(), 10u);
        // Ten elements never make a power of two, because of the factor 5, so the storage has
        // exactly the size asked for and no padding.
        EXPECT_EQ(BufferParameter(buffer.getBuffer(), GL_BUFFER_SIZE), GLint(10 * c.elementSize));
        EXPECT_EQ(TextureLevelParameter(buffer.getTexture(), 0, GL_TEXTURE_INTERNAL_FORMAT),
                  GLint(TextureFormat::s_textureFormats[c.format].m_internalFormat));
        EXPECT_EQ(TextureLevelParameter(buffer.getTexture(), 0, GL_TEXTURE_BUFFER_DATA_STORE_BINDING),
                  GLint(buffer.getBuffer()));

        // The granule is the fewest elements whose bytes are a multiple of the offset alignment.
        GLint alignment = 0;
        glGetIntegerv(GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, &alignment);
        // For example, with an alignment of 16 bytes, elements of 12 bytes need a granule of 4, as
        // 48 is the first multiple of both. The loop below shows that no smaller count would do.
        const uint granule = buffer.getAlignment();
        ASSERT_GE(granule, 1u);
        EXPECT_EQ(granule * c.elementSize % uint(alignment), 0u);
        for (uint fewer = 1; fewer < granule; ++fewer)
            EXPECT_NE(fewer * c.elementSize % uint(alignment), 0u) << fewer;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
}

// The typed classes only choose an element size and a target: all of them carry the type record of
// BufferBase and count as buffer textures. Uniform buffers use the uniform offset alignment, and
// the other targets use the one for shader storage.
TEST_F(BufferTest, TypedKindsFixElementSizeAndTarget)
{
    StorageBuffer<glm::vec3> storage;
    UniformBuffer<glm::vec4> uniform;
    TextureBuffer<uint8> texture;
    AtomicCounterBuffer counters;
    StorageBuffer<int16> shorts;
    BufferBase vertices(48, BUFFER_TARGET_ARRAY);
    BufferBase indices(4, BUFFER_TARGET_ELEMENT_ARRAY);
    const struct
    {
        const char* name;
        BufferBase& buffer;
        uint elementSize;
        uint target;
        GLenum alignmentQuery;
        // 0 is success. The 2 belongs to the two-byte elements, which can be constructed but are
        // refused by create, as in the test above.
        ErrorCode code;
    } cases[] = {
        {"StorageBuffer<glm::vec3>", storage, 12, GL_SHADER_STORAGE_BUFFER, GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT,
         0},
        {"UniformBuffer<glm::vec4>", uniform, 16, GL_UNIFORM_BUFFER, GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, 0},
        {"TextureBuffer<UInt8>", texture, 1, GL_TEXTURE_BUFFER, GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, 0},
        {"AtomicCounterBuffer", counters, 4, GL_ATOMIC_COUNTER_BUFFER, GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, 0},
        {"StorageBuffer<Int16>", shorts, 2, GL_SHADER_STORAGE_BUFFER, GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, 2},
        {"vertices", vertices, 48, GL_ARRAY_BUFFER, GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, 0},
        {"indices", indices, 4, GL_ELEMENT_ARRAY_BUFFER, GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.buffer.m_typeRecord, &TypeRecordOf<BufferBase>());
        EXPECT_EQ(c.buffer.getKind(), TEXTURE_KIND_BUFFER);
        EXPECT_EQ(c.buffer.getElementSize(), c.elementSize);
        EXPECT_EQ(c.buffer.getTarget(), c.target);
        EXPECT_EQ(c.buffer.m_sizeMultiplier, 0u);
        EXPECT_EQ(c.buffer.m_samplerState, nullptr);
        ASSERT_EQ(c.buffer.create(64), c.code);
        if (c.code != ERROR_CODE_NONE)
            continue;
        GLint alignment = 0;
        glGetIntegerv(c.alignmentQuery, &alignment);
        EXPECT_EQ(c.buffer.getAlignment() * c.elementSize % uint(alignment), 0u);
        // 64 elements of 1, 4 and 16 bytes make powers of two, which get sixteen bytes more.
        const uint bytes = 64 * c.elementSize;
        // bytes & (bytes - 1) is 0 just for powers of two: 64 elements of 4 bytes make 256 and get
        // 272 bytes of storage, while 64 elements of 12 bytes make 768 and stay as they are.
        EXPECT_EQ(BufferParameter(c.buffer.getBuffer(), GL_BUFFER_SIZE),
                  GLint((bytes & (bytes - 1)) == 0 ? bytes + 16 : bytes));
        // The padding is not reported: getByteSize still gives the size asked for.
        EXPECT_EQ(c.buffer.getByteSize(), bytes);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    EXPECT_STREQ(TypeRecordOf<StorageBuffer<glm::uvec4>>().m_name, "Rendering::StorageBuffer<glm::uvec4>");
    EXPECT_STREQ(TypeRecordOf<TextureBuffer<char>>().m_name, "Rendering::TextureBuffer<Char>");
    EXPECT_EQ(TypeRecordOf<UniformBuffer<int64>>().m_size, 96u);
}

// llvmpipe builds a program again for each kind of buffer size, power of two or not, that it
// reads through a view: no buffer's storage is a power of two, whatever its contents.
TEST_F(BufferTest, StorageIsNeverAPowerOfTwoAndKeepsItsContents)
{
    // The last column is the real GL size. 4 bytes become 20 and 1024 become 1040, whereas 12, 400
    // and 768 are no powers of two and keep their size.
    const struct
    {
        uint count;
        uint elementSize;
        uint storage;
    } cases[] = {
        {1, 4, 20},      {2, 4, 24},      {3, 4, 12},      {256, 4, 1040},
        {100, 4, 400},   {64, 16, 1040},  {48, 16, 768},   {1 << 20, 4, (4u << 20) + 16},
        {3, 12, 36},     {128, 1, 144},   {4, 8, 48},      {16, 48, 768},
    };
    // Buffers with and without a mapping are both covered, since the padding and the initial data
    // have to come out the same for each.
    for (const uint access : {uint(CPU_ACCESS_MODE_NONE), uint(CPU_ACCESS_MODE_WRITE)})
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::to_string(c.count) + " elements of " + std::to_string(c.elementSize) +
                         " bytes, access " + std::to_string(access));
            const std::vector<uint8> pattern = Pattern(size_t(c.count) * c.elementSize, uint8(c.count));
            BufferBase buffer(c.elementSize, BUFFER_TARGET_SHADER_STORAGE);
            ASSERT_EQ(buffer.create(c.count, access, pattern.data()), ERROR_CODE_NONE);
            EXPECT_EQ(BufferParameter(buffer.getBuffer(), GL_BUFFER_SIZE), GLint(c.storage));
            EXPECT_EQ(buffer.getByteSize(), c.count * c.elementSize);
            EXPECT_EQ(buffer.getElementCount(), c.count);
            EXPECT_EQ(ReadBack(buffer), pattern);
            if (access == CPU_ACCESS_MODE_WRITE)
            {
                EXPECT_EQ(std::memcmp(buffer.getMappedData(), pattern.data(), pattern.size()), 0);
            }
            // The padding reads as zeros.
            std::vector<uint8> padding(c.storage - pattern.size(), 0xFF);
            if (!padding.empty())
                glGetNamedBufferSubData(buffer.getBuffer(), GLintptr(pattern.size()), GLsizeiptr(padding.size()),
                                        padding.data());
            EXPECT_EQ(padding, std::vector<uint8>(padding.size(), 0));
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        }
    }
}

// Follows data from a mapped write through two GPU copies to a mapped read, using a buffer of each
// access kind on the way.
TEST_F(BufferTest, MappedWriteGpuCopyFenceAndMappedReadRoundTrip)
{
    constexpr uint COUNT = 1000;
    const std::vector<uint8> pattern = Pattern(COUNT * 4, 3);

    StorageBuffer<uint> source;
    ASSERT_EQ(source.create(COUNT, CPU_ACCESS_MODE_WRITE), 0u);
    ASSERT_NE(source.getMappedData(), nullptr);
    EXPECT_EQ(BufferParameter(source.getBuffer(), GL_BUFFER_IMMUTABLE_STORAGE), GL_TRUE);
    // The mapping is persistent and coherent, so the memcpy below needs no flush and the pointer
    // stays valid while the GPU copies.
    EXPECT_EQ(BufferParameter(source.getBuffer(), GL_BUFFER_STORAGE_FLAGS),
              GLint(GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT | GL_MAP_WRITE_BIT));
    std::memcpy(source.getMappedData(), pattern.data(), pattern.size());

    StorageBuffer<uint> middle;
    // Without an access mode the buffer gets no mapping, so only GL commands can reach its
    // contents.
    ASSERT_EQ(middle.create(COUNT), 0u);
    EXPECT_EQ(middle.getMappedData(), nullptr);
    EXPECT_EQ(BufferParameter(middle.getBuffer(), GL_BUFFER_USAGE), GL_STATIC_DRAW);

    StorageBuffer<uint> destination;
    ASSERT_EQ(destination.create(COUNT, CPU_ACCESS_MODE_READ), 0u);
    ASSERT_NE(destination.getMappedData(), nullptr);

    glCopyNamedBufferSubData(source.getBuffer(), middle.getBuffer(), 0, 0, GLsizeiptr(pattern.size()));
    glCopyNamedBufferSubData(middle.getBuffer(), destination.getBuffer(), 0, 0, GLsizeiptr(pattern.size()));
    // Both fences come after the copies. Waiting for them therefore means that the copies are
    // done: the destination can be read and the source overwritten. Placed before the copies, they
    // would say nothing about them.
    source.insertFence(0, COUNT);
    destination.insertFence(0, COUNT);
    EXPECT_EQ(FenceRanges(destination).size(), 1u);
    destination.waitForFences(0, COUNT);
    source.waitForFences(0, COUNT);
    // Waiting also takes the finished fences off the list.
    EXPECT_EQ(destination.getFences(), nullptr);
    EXPECT_EQ(source.getFences(), nullptr);

    EXPECT_EQ(std::memcmp(destination.getMappedData(), pattern.data(), pattern.size()), 0);
    EXPECT_EQ(ReadBack(middle), pattern);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Initial data has to arrive the same way whether the storage is mapped or not. Only modes with
// the read bit are compared through the mapped pointer.
TEST_F(BufferTest, InitialDataFillsEveryAccessMode)
{
    const std::vector<uint8> pattern = Pattern(256, 11);
    for (uint mode : {0u, 1u, 2u, 3u})
    {
        SCOPED_TRACE("mode " + std::to_string(mode));
        StorageBuffer<glm::vec4> buffer;
        ASSERT_EQ(buffer.create(16, mode, pattern.data()), 0u);
        EXPECT_EQ(buffer.getCpuAccessMode(), mode);
        EXPECT_EQ(buffer.getMappedData() != nullptr, mode != CPU_ACCESS_MODE_NONE);
        EXPECT_EQ(ReadBack(buffer), pattern);
        if (mode & CPU_ACCESS_MODE_READ)
        {
            EXPECT_EQ(std::memcmp(buffer.getMappedData(), pattern.data(), pattern.size()), 0);
        }
    }
}

// Samples each buffer's texture view in a compute shader and writes the texels to a mapped buffer,
// which shows the format that shaders really see.
TEST_F(BufferTest, TextureViewsReadTheStorageInAComputeDispatch)
{
    const GLuint program = TestSupport::BuildProgram(R"(#version 450
        layout(local_size_x = 8) in;
        layout(binding = 0) uniform samplerBuffer u_view;
        layout(std430, binding = 0) buffer Result { vec4 texels[]; };
        void main()
        {
            texels[gl_GlobalInvocationID.x] = texelFetch(u_view, int(gl_GlobalInvocationID.x));
        })");
    ASSERT_NE(program, 0u);

    const float floats[8] = {1.5f, -2.0f, 3.25f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
    // R8 is a normalised format, so a byte reads as value / 255: 51 gives 0.2, 102 gives 0.4 and
    // 255 gives 1.
    const uint8 bytes[8] = {0, 51, 102, 255, 1, 2, 3, 4};
    StorageBuffer<float> scalars;
    StorageBuffer<glm::vec4> quads;
    StorageBuffer<glm::vec2> pairs;
    StorageBuffer<uint8> unorms;
    // Texels of 12 bytes are packed without gaps, so the second one starts at the fourth float,
    // 4.0.
    TextureBuffer<glm::vec3> triples;
    const struct
    {
        const char* name;
        BufferBase& buffer;
        uint count;
        const void* data;
        // The first texels as the view reads them, padded with (0, 0, 0, 1).
        std::vector<glm::vec4> texels;
    } cases[] = {
        {"float as R32F", scalars, 8, floats, {{1.5f, 0, 0, 1}, {-2.0f, 0, 0, 1}, {3.25f, 0, 0, 1}}},
        {"vec4 as RGBA32F", quads, 2, floats, {{1.5f, -2.0f, 3.25f, 4.0f}, {5.0f, 6.0f, 7.0f, 8.0f}}},
        {"vec2 as RG32F", pairs, 4, floats, {{1.5f, -2.0f, 0, 1}, {3.25f, 4.0f, 0, 1}}},
        {"vec3 as RGB32F", triples, 2, floats, {{1.5f, -2.0f, 3.25f, 1}, {4.0f, 5.0f, 6.0f, 1}}},
        {"UInt8 as R8", unorms, 8, bytes, {{0, 0, 0, 1}, {0.2f, 0, 0, 1}, {0.4f, 0, 0, 1}, {1.0f, 0, 0, 1}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.buffer.create(c.count, CPU_ACCESS_MODE_NONE, c.data), 0u);
        StorageBuffer<glm::vec4> result;
        ASSERT_EQ(result.create(8, CPU_ACCESS_MODE_READ), 0u);

        glUseProgram(program);
        glBindTextureUnit(0, c.buffer.getTexture());
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, result.getBuffer());
        glDispatchCompute(1, 1, 1);
        // The order matters: the barrier makes the shader's writes visible to the mapping, the
        // fence marks the point after them, and the wait holds the CPU until the GPU has passed
        // it. Only then may the mapped result be read.
        glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT);
        result.insertFence(0, 8);
        result.waitForFences(0, 8);
        glBindTextureUnit(0, 0);
        glUseProgram(0);

        const glm::vec4* texels = static_cast<const glm::vec4*>(result.getMappedData());
        // The shader always fetches eight texels, which runs past the end of the shorter views.
        // Just the listed texels are compared, as the others have no defined value.
        for (size_t i = 0; i < c.texels.size(); ++i)
            for (int j = 0; j < 4; ++j)
                EXPECT_NEAR(texels[i][j], c.texels[i][j], 1e-6f) << "texel " << i << " component " << j;
    }
    glDeleteProgram(program);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A second create takes over the object completely: new GL names, new mode and contents, no fences
// and an allocation offset of 0, while the old names are deleted.
TEST_F(BufferTest, CreateAgainReplacesStorageTextureAndFences)
{
    StorageBuffer<uint> buffer;
    ASSERT_EQ(buffer.create(16, CPU_ACCESS_MODE_WRITE), 0u);
    const GLuint oldBuffer = buffer.getBuffer();
    const GLuint oldTexture = buffer.getTexture();
    buffer.insertFence(0, 16);
    buffer.m_allocationOffset = 5;

    const std::vector<uint8> pattern = Pattern(32 * 4, 5);
    ASSERT_EQ(buffer.create(32, CPU_ACCESS_MODE_READ, pattern.data()), 0u);
    // GL may hand out a deleted name again, so the names are sure to differ only when the new
    // objects are made while the old ones still exist.
    EXPECT_NE(buffer.getBuffer(), oldBuffer);
    EXPECT_NE(buffer.getTexture(), oldTexture);
    EXPECT_FALSE(glIsBuffer(oldBuffer));
    EXPECT_FALSE(glIsTexture(oldTexture));
    EXPECT_EQ(buffer.getFences(), nullptr);
    EXPECT_EQ(buffer.m_allocationOffset, 0u);
    EXPECT_EQ(buffer.getElementCount(), 32u);
    EXPECT_EQ(buffer.getCpuAccessMode(), uint(CPU_ACCESS_MODE_READ));
    EXPECT_EQ(std::memcmp(buffer.getMappedData(), pattern.data(), pattern.size()), 0);
}

// A failing create leaves a created buffer exactly as it was: storage, mapping, view and fences.
TEST_F(BufferTest, FailedCreateKeepsTheOldBuffer)
{
    const struct
    {
        const char* name;
        uint count;
        uint mode;
        ErrorCode code;
        const char* message;
    } cases[] = {
        // 0x10000001 x 16 bytes wraps to 16 bytes in 32-bit arithmetic.
        {"byte size wraps round 32 bits", 0x10000001, CPU_ACCESS_MODE_WRITE, ERROR_CODE_INVALID_ARGUMENT,
         "The buffer size of 268435457 elements of 16 bytes does not fit in 32 bits"},
        {"byte size just past 32 bits", 0x10000000, CPU_ACCESS_MODE_NONE, ERROR_CODE_INVALID_ARGUMENT,
         "does not fit in 32 bits"},
        // Immutable storage of 0 bytes cannot be made, so the mapping fails.
        {"mapping fails", 0, CPU_ACCESS_MODE_READ, ERROR_CODE_OUT_OF_MEMORY,
         "Failed to allocate 0 bytes (0MB) of buffer data"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StorageBuffer<glm::vec4> buffer;
        const std::vector<uint8> pattern = Pattern(4 * 16, 9);
        ASSERT_EQ(buffer.create(4, CPU_ACCESS_MODE_READ | CPU_ACCESS_MODE_WRITE, pattern.data()), 0u);
        // The fence and the offset are set so that a failed create which resets either of them is
        // noticed.
        buffer.insertFence(1, 2);
        buffer.m_allocationOffset = 3;
        const GLuint name = buffer.getBuffer();
        const GLuint texture = buffer.getTexture();
        // The pointer is compared later and also read through, so the old storage has to stay
        // mapped, not just keep its name.
        void* const mapped = buffer.getMappedData();

        LogCapture log;
        EXPECT_EQ(buffer.create(c.count, c.mode), c.code);
        EXPECT_EQ(log.count(c.message), 1u) << (log.lines.empty() ? "" : log.lines.front());
        // The failed allocation may leave errors in GL's queue. They are drained here, otherwise a
        // later glGetError check would report them.
        while (glGetError() != GL_NO_ERROR)
        {
        }

        EXPECT_EQ(buffer.getBuffer(), name);
        EXPECT_EQ(buffer.getTexture(), texture);
        EXPECT_EQ(buffer.getMappedData(), mapped);
        EXPECT_EQ(buffer.getByteSize(), 64u);
        EXPECT_EQ(buffer.m_allocationOffset, 3u);
        EXPECT_EQ(FenceRanges(buffer), (std::vector<std::pair<uint, uint>>{{1, 2}}));
        EXPECT_TRUE(glIsBuffer(name));
        EXPECT_EQ(BufferParameter(name, GL_BUFFER_MAPPED), GL_TRUE);
        EXPECT_EQ(std::memcmp(mapped, pattern.data(), pattern.size()), 0);
        EXPECT_EQ(TextureLevelParameter(texture, 0, GL_TEXTURE_BUFFER_DATA_STORE_BINDING), GLint(name));
    }
}

// Fences and wait ranges are half-open. The four fences cover [0, 4), [4, 8), [8, 12) and [12,
// 16), so waiting for 5 elements from 4 reaches up to 9 and removes the second and third, while a
// range that merely touches a fence leaves it alone.
TEST_F(BufferTest, WaitForFencesRemovesOnlyOverlappingFences)
{
    const struct
    {
        const char* name;
        uint start;
        uint count;
        std::vector<std::pair<uint, uint>> left; // newest first
    } cases[] = {
        {"everything", 0, 16, {}},
        {"the middle two", 4, 5, {{12, 4}, {0, 4}}},
        {"up to a fence's start leaves it", 0, 12, {{12, 4}}},
        {"from a fence's end leaves it", 4, 100, {{0, 4}}},
        {"an empty range inside a fence", 6, 0, {{12, 4}, {8, 4}, {0, 4}}},
        {"a range reaching past 2^32", 10, 0xFFFFFFFF, {{4, 4}, {0, 4}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StorageBuffer<uint> buffer;
        ASSERT_EQ(buffer.create(16, CPU_ACCESS_MODE_WRITE), 0u);
        for (uint start : {0u, 4u, 8u, 12u})
            buffer.insertFence(start, 4);
        // With the GPU idle, every fence has been passed, so no wait may log a stall.
        glFinish();
        LogCapture log;
        buffer.waitForFences(c.start, c.count);
        EXPECT_EQ(FenceRanges(buffer), c.left);
        EXPECT_EQ(log.count("stalling"), 0u);
    }
}

// A buffer that the CPU cannot touch has nothing to wait for, so insertFence does nothing on it
// and waiting returns without a message.
TEST_F(BufferTest, BuffersWithoutCpuAccessTakeNoFences)
{
    StorageBuffer<uint> buffer;
    ASSERT_EQ(buffer.create(16), 0u);
    buffer.insertFence(0, 16);
    EXPECT_EQ(buffer.getFences(), nullptr);

    LogCapture log;
    buffer.waitForFences(0, 16);
    EXPECT_TRUE(log.lines.empty());
}

// Two fences that the GPU has not passed yet stall once, with one warning.
TEST_F(BufferTest, StallOnUnfinishedFencesWarnsOnce)
{
    // The three vertices land at (-1, -1), (3, -1) and (-1, 3), one triangle that covers the whole
    // viewport without any vertex buffer. The fragment loop exists only to keep the GPU busy, and
    // its result goes into the colour so that the work cannot be dropped.
    const GLuint program = TestSupport::BuildProgram({}, R"(#version 450
        void main()
        {
            vec2 corner = vec2((gl_VertexID & 1) * 4 - 1, (gl_VertexID & 2) * 2 - 1);
            gl_Position = vec4(corner, 0.0, 1.0);
        })",
                                                     R"(#version 450
        layout(location = 0) uniform int u_iterations;
        layout(location = 0) out vec4 o_colour;
        void main()
        {
            float value = gl_FragCoord.x;
            for (int i = 0; i < u_iterations; ++i)
                value = sin(value * 1.0001 + 0.5);
            o_colour = vec4(value);
        })");
    ASSERT_NE(program, 0u);
    GLuint target = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &target);
    glTextureStorage2D(target, 1, GL_RGBA8, 128, 128);
    GLuint framebuffer = 0;
    glCreateFramebuffers(1, &framebuffer);
    glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, target, 0);
    GLuint vertexArray = 0;
    glCreateVertexArrays(1, &vertexArray);

    StorageBuffer<uint> buffer;
    ASSERT_EQ(buffer.create(16, CPU_ACCESS_MODE_WRITE), 0u);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glViewport(0, 0, 128, 128);
    glUseProgram(program);
    glBindVertexArray(vertexArray);
    // 3000 iterations over 128 x 128 pixels make about 49 million sine steps per draw. The test
    // needs the GPU to be still at work when the wait begins; with too little work there would be
    // no stall and no warning.
    glUniform1i(0, 3000);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    // Each draw is followed by its own fence over half of the buffer, so the wait meets two
    // unfinished fences but must log a single warning.
    buffer.insertFence(0, 8);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    buffer.insertFence(8, 8);

    {
        LogCapture log;
        buffer.waitForFences(0, 16);
        EXPECT_EQ(log.count("Performance warning: stalling the CPU in order to wait for the GPU to complete"), 1u);
        EXPECT_EQ(buffer.getFences(), nullptr);
    }

    // The objects are unbound before they are deleted, which leaves the context clean for code
    // that runs after this test.
    glBindVertexArray(0);
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteVertexArrays(1, &vertexArray);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &target);
    glDeleteProgram(program);
}

// Destroy has to succeed on a buffer that was never created and on one already destroyed.
TEST_F(BufferTest, DestroyIsHarmlessAndRepeatable)
{
    StorageBuffer<uint> never;
    EXPECT_EQ(never.destroy(), 0u);
    EXPECT_EQ(never.getBuffer(), 0u);

    StorageBuffer<uint> buffer;
    ASSERT_EQ(buffer.create(16, CPU_ACCESS_MODE_WRITE), 0u);
    buffer.insertFence(0, 16);
    // The names are kept because destroy sets the members to 0, and GL is asked afterwards whether
    // the objects are really gone.
    const GLuint name = buffer.getBuffer();
    const GLuint texture = buffer.getTexture();
    // The second round runs on the emptied buffer and must find the same state, without a GL error
    // from deleting anything twice.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        EXPECT_EQ(buffer.destroy(), 0u);
        EXPECT_EQ(buffer.getBuffer(), 0u);
        EXPECT_EQ(buffer.getTexture(), 0u);
        EXPECT_EQ(buffer.getMappedData(), nullptr);
        EXPECT_EQ(buffer.getByteSize(), 0u);
        EXPECT_EQ(buffer.getMipCount(), 0u);
        EXPECT_EQ(buffer.getAlignment(), 0u);
        EXPECT_EQ(buffer.getFences(), nullptr);
        EXPECT_FALSE(glIsBuffer(name));
        EXPECT_FALSE(glIsTexture(texture));
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}
