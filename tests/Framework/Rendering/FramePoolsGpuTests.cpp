/*
 * Exercises the per-frame GPU memory pools on a live GL context: the ring of draw, dispatch and
 * constant pools, the single scratch pool beside it, and the delayed readback that follows the
 * same ring. A test starts the renderer with a set of pool sizes, sets the application's frame
 * index, allocates ranges, and then checks the returned range, the pool's own state, the GL
 * bindings and the captured log. Small helpers map a pool kind to its buffer and its allocator, so
 * that one test body can run over several kinds. A turn has a fixed order: fence the slot just
 * used, flush, advance the frame index, begin the next slot. The pools are static and outlive a
 * test, so Terminate clears them before the next start.
 */
#include "Application.h"
#include "GpuTestContext.h"
#include "Rendering/Rendering.h"
#include "Rendering/RenderingTestSupport.h"

#include "../ContainerTestSupport.h"

#include <GL/glew.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::LogCapture;

namespace
{
    // Selects a pool in the helpers and case tables. The values start at 0 without gaps because
    // KindName uses them as array indices.
    enum PoolKind
    {
        DRAW,
        DISPATCH,
        CONSTANT,
        SCRATCH,
    };

    // Gives the label for failure traces. The array has to keep the order of the enumerators; a
    // new kind needs an entry here and a case in Pool and Allocate.
    const char* KindName(PoolKind kind)
    {
        static const char* const s_names[] = {"draw", "dispatch", "constant", "scratch"};
        return s_names[kind];
    }

    // Returns the buffer behind a kind as its common base, so that tests can compare its address
    // with a range's m_texture. The slot is an index into the ring and has to be below
    // FRAME_POOL_COUNT; for SCRATCH it is ignored, as there is one buffer for all frames.
    BufferBase& Pool(PoolKind kind, uint slot)
    {
        switch (kind)
        {
        case DRAW:
            return RenderInterface::s_drawCommandBufferPool[slot];
        case DISPATCH:
            return RenderInterface::s_dispatchCommandBufferPool[slot];
        case CONSTANT:
            return RenderInterface::s_constantBufferPool[slot];
        // Leaves the switch for the return below. With no default label, a compiler can still warn
        // about an enumerator that is not handled.
        case SCRATCH:
            break;
        }
        return GpuScratch::s_scratchBuffer;
    }

    // Takes a range from the pool of the given kind. There is no slot argument: the ring pools
    // follow the application's frame index, so a test calls setFrame first to reach another slot.
    // Constants and scratch are requested as Size4 items, which makes the count equal to 4-byte
    // pool elements for them as well.
    BufferRange Allocate(PoolKind kind, uint count)
    {
        switch (kind)
        {
        case DRAW:
            return RenderInterface::AllocateDrawCommands(count);
        case DISPATCH:
            return RenderInterface::AllocateDispatchCommands(count);
        case CONSTANT:
            return RenderInterface::AllocateConstantBuffer<Size4>(count);
        case SCRATCH:
            break;
        }
        return GpuScratch::Allocate<Size4>(count);
    }

    // Reads through the GL buffer object instead of the mapping, so it also works for the scratch
    // pool, which has none. Offset and size are in bytes, while ranges count elements, so callers
    // multiply by the element size. After shader writes, the caller has to issue
    // GL_BUFFER_UPDATE_BARRIER_BIT first.
    std::vector<uint8> ReadBytes(const BufferBase& buffer, uint64 offset, uint64 size)
    {
        std::vector<uint8> bytes(size);
        glGetNamedBufferSubData(buffer.getBuffer(), GLintptr(offset), GLsizeiptr(size), bytes.data());
        return bytes;
    }

    // GL reports object names through the signed query too, so callers cast the result to GLuint
    // before comparing it with a buffer name.
    GLint GetInteger(GLenum name)
    {
        GLint value = 0;
        glGetIntegerv(name, &value);
        return value;
    }

    // Flattens the pool's linked list of fences into (start, count) pairs in list order, so that a
    // test can compare it with a literal. A pool without fences gives an empty vector.
    std::vector<std::pair<uint, uint>> FenceRanges(const BufferBase& buffer)
    {
        std::vector<std::pair<uint, uint>> ranges;
        for (const BufferBase::Fence* fence = buffer.getFences(); fence; fence = fence->m_next)
            ranges.emplace_back(fence->m_start, fence->m_count);
        return ranges;
    }

    // A kernel that fills the range bound at storage binding 0 with u_marker, u_marker + 1, ...
    GLuint BuildRangeFillProgram()
    {
        // The length of the unsized array follows the size passed to glBindBufferRange, so one
        // invocation fills exactly the bound range and no neighbour. The caller owns the program
        // and deletes it.
        return TestSupport::BuildProgram(R"(#version 450
            layout(local_size_x = 1) in;
            layout(std430, binding = 0) buffer Range { uint values[]; };
            uniform uint u_marker;
            void main() { for (uint i = 0; i < uint(values.length()); ++i) values[i] = u_marker + i; })");
    }

    // The application supplies the frame index that picks the ring slot.
    class FramePoolsTest : public GpuTest
    {
    protected:
        // Runs after each test, including those that have already called Terminate themselves, so
        // a repeated Terminate has to succeed as well. The fixture's application is still alive at
        // this point.
        void TearDown() override { EXPECT_EQ(Rendering::Terminate(), ERROR_CODE_NONE); }

        // Changes the index alone: it neither resets a pool nor rebinds the indirect buffers,
        // which is the work of BeginFramePools.
        void setFrame(uint frame) { m_application.m_frameCount = frame; }

        // What the frame loop does between two turns; the flush stands in for the window swap.
        void endTurn()
        {
            // The slot is taken before the index advances, because the fence belongs to the pools
            // that the finished turn used.
            const uint slot = m_application.m_frameCount % FRAME_POOL_COUNT;
            RenderInterface::FenceFramePools(slot);
            glFlush();
            ++m_application.m_frameCount;
            // Uses the advanced index, so this begins the slot after the one just fenced.
            RenderInterface::BeginFramePools(m_application.m_frameCount % FRAME_POOL_COUNT);
        }

        // GoogleTest builds a new fixture object for each test, so a frame index set by one test
        // does not carry over to the next.
        Application m_application{TypeRecordOf<Application>()};
    };
} // namespace

// Checks each pool's element size, capacity, mapping and offset after Initialize, and that
// Terminate releases the storage and the bindings. The three arguments are the draw limit, the
// dispatch limit and the scratch size in bytes.
TEST_F(FramePoolsTest, InitializeCreatesTheRingAndTerminateEmptiesIt)
{
    ASSERT_EQ(Rendering::Initialize(64, 16, 1001), ERROR_CODE_NONE);
    const struct
    {
        PoolKind kind;
        uint elementSize;
        uint capacity;
        // The capacities follow from the arguments of Initialize: 64 draws, 16 dispatches, 64
        // constant words for each of the 64 draws, and 1001 scratch bytes rounded up to 251 words
        // of 4 bytes.
        uint cpuAccessMode;
    } cases[] = {
        {DRAW, 20, 64, CPU_ACCESS_MODE_WRITE},
        {DISPATCH, 12, 16, CPU_ACCESS_MODE_WRITE},
        {CONSTANT, 4, 64 * 64, CPU_ACCESS_MODE_WRITE},
        {SCRATCH, 4, 251, CPU_ACCESS_MODE_NONE},
    };
    for (const auto& c : cases)
    {
        // Scratch is a single buffer outside the ring, so it is checked once.
        const uint slotCount = c.kind == SCRATCH ? 1 : FRAME_POOL_COUNT;
        for (uint slot = 0; slot < slotCount; ++slot)
        {
            SCOPED_TRACE(std::string(KindName(c.kind)) + " pool, slot " + std::to_string(slot));
            const BufferBase& pool = Pool(c.kind, slot);
            // The scratch pool and each constant pool get their storage from their first
            // allocation, an empty one too.
            if (c.kind == SCRATCH || c.kind == CONSTANT)
            {
                EXPECT_EQ(pool.getBuffer(), 0u);
                // A constant allocation picks its pool by the frame index. Frame numbers below
                // FRAME_POOL_COUNT are their own slot, so this reaches the pool under test.
                setFrame(slot);
                EXPECT_EQ(Allocate(c.kind, 0).m_texture, &pool);
            }
            EXPECT_NE(pool.getBuffer(), 0u);
            EXPECT_EQ(pool.getElementSize(), c.elementSize);
            EXPECT_EQ(pool.getElementCount(), c.capacity);
            EXPECT_EQ(pool.getCpuAccessMode(), c.cpuAccessMode);
            EXPECT_EQ(pool.getMappedData() != nullptr, c.cpuAccessMode != CPU_ACCESS_MODE_NONE);
            // Making the storage with an empty request must not use up any of it.
            EXPECT_EQ(pool.m_allocationOffset, 0u);
        }
    }
    // Initialize leaves slot 0 bound for indirect draws and dispatches, so the first frame can
    // issue them before BeginFramePools has ever run.
    EXPECT_EQ(GLuint(GetInteger(GL_DRAW_INDIRECT_BUFFER_BINDING)), RenderInterface::s_drawCommandBufferPool[0].getBuffer());
    EXPECT_EQ(GLuint(GetInteger(GL_DISPATCH_INDIRECT_BUFFER_BINDING)),
              RenderInterface::s_dispatchCommandBufferPool[0].getBuffer());

    ASSERT_EQ(Rendering::Terminate(), ERROR_CODE_NONE);
    for (const auto& c : cases)
        for (uint slot = 0; slot < (c.kind == SCRATCH ? 1 : FRAME_POOL_COUNT); ++slot)
        {
            SCOPED_TRACE(std::string(KindName(c.kind)) + " pool, slot " + std::to_string(slot) + " after Terminate");
            EXPECT_EQ(Pool(c.kind, slot).getBuffer(), 0u);
            EXPECT_EQ(Pool(c.kind, slot).getElementCount(), 0u);
        }
    // GL resets a binding of the current context to 0 when the bound buffer is deleted; a name
    // other than 0 here would mean that a pool buffer is still bound.
    EXPECT_EQ(GetInteger(GL_DRAW_INDIRECT_BUFFER_BINDING), 0);
    EXPECT_EQ(GetInteger(GL_DISPATCH_INDIRECT_BUFFER_BINDING), 0);
    // GL keeps an error flag until it is queried, so this one check covers the calls made earlier
    // in the test.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Kernels bind pool ranges as storage buffers, which llvmpipe only accepts at 16-byte offsets:
// every range is bound and filled by a kernel, then read back.
TEST_F(FramePoolsTest, RangesStartAtTheStorageOffsetAlignment)
{
    ASSERT_EQ(Rendering::Initialize(64, 64, 4096), ERROR_CODE_NONE);
    const GLuint program = BuildRangeFillProgram();
    ASSERT_NE(program, 0u);
    const uint offsetAlignment = uint(GetInteger(GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT));
    // Mostly counts that are no multiple of 4, so that the next start has to be rounded up. With a
    // 16-byte alignment the starts are 0, 4, 8, 16, 20 and 28: four elements are 80 bytes of
    // draws, 48 bytes of dispatches or 16 bytes of words. The last range ends at 29, within the 64
    // draws and dispatches, so no pool grows here.
    const uint counts[] = {1, 3, 5, 2, 7, 1};

    for (PoolKind kind : {DRAW, DISPATCH, CONSTANT, SCRATCH})
    {
        std::vector<BufferRange> ranges;
        for (uint count : counts)
            ranges.push_back(Allocate(kind, count));
        const BufferBase& pool = Pool(kind, 0);
        const uint elementSize = pool.getElementSize();
        glUseProgram(program);
        for (size_t i = 0; i < ranges.size(); ++i)
        {
            SCOPED_TRACE(std::string(KindName(kind)) + " range " + std::to_string(i));
            const BufferRange& range = ranges[i];
            ASSERT_EQ(range.m_texture, &pool);
            EXPECT_EQ(range.m_count, counts[i]);
            // The alignment applies to the byte offset, not to the element index. A draw range at
            // element 1 would start at byte 20, which is not a multiple of 16.
            EXPECT_EQ(range.m_start * elementSize % offsetAlignment, 0u);
            if (i > 0)
            {
                // Rounding up may leave a gap between two ranges but must never make them overlap.
                EXPECT_GE(range.m_start, ranges[i - 1].m_start + ranges[i - 1].m_count);
            }
            glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 0, pool.getBuffer(), GLintptr(range.m_start * elementSize),
                              GLsizeiptr(range.m_count * elementSize));
            // Each range gets its own marker. If two ranges overlapped, the later fill would
            // change words of the earlier one and the comparison below would show it. The program
            // has to be current, since glUniform1ui writes to the program in use.
            glUniform1ui(glGetUniformLocation(program, "u_marker"), GLuint(i + 1));
            glDispatchCompute(1, 1, 1);
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        }
        // One barrier after the last dispatch is enough: it makes the shader writes so far visible
        // to the buffer reads that follow.
        glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
        for (size_t i = 0; i < ranges.size(); ++i)
        {
            SCOPED_TRACE(std::string(KindName(kind)) + " range " + std::to_string(i));
            const BufferRange& range = ranges[i];
            const std::vector<uint8> bytes =
                ReadBytes(pool, uint64(range.m_start) * elementSize, uint64(range.m_count) * elementSize);
            std::vector<uint> words(bytes.size() / 4);
            std::memcpy(words.data(), bytes.data(), bytes.size());
            std::vector<uint> expected(words.size());
            // Rebuilds the kernel's output on the CPU. For example, the second draw range has
            // marker 2 and 3 elements of 20 bytes, so it holds the 15 words 2 to 16.
            std::iota(expected.begin(), expected.end(), uint(i + 1));
            EXPECT_EQ(words, expected);
        }
    }
    glDeleteProgram(program);
}

// Tests the boundary of the capacity check: a request for the whole pool fits, an empty request at
// the end still fits, and one more element makes the pool grow.
TEST_F(FramePoolsTest, ExactFillDoesNotGrowAndTheNextRequestDoes)
{
    // The 64 scratch bytes make 16 words. The four capacities are then 64, 16, 4096 and 16,
    // multiples of the four-element alignment, so the range after a full pool starts exactly at
    // the old capacity.
    ASSERT_EQ(Rendering::Initialize(64, 16, 64), ERROR_CODE_NONE);
    for (PoolKind kind : {DRAW, DISPATCH, CONSTANT, SCRATCH})
    {
        SCOPED_TRACE(KindName(kind));
        BufferBase& pool = Pool(kind, 0);
        // These two kinds have no storage before their first allocation, and the capacity read
        // below would be 0. The empty request makes the storage without moving the offset.
        if (kind == SCRATCH || kind == CONSTANT)
            Allocate(kind, 0);
        const uint capacity = pool.getElementCount();
        const GLuint buffer = pool.getBuffer();
        // Created after the storage, and anew for each kind, so the counts below cover this kind's
        // three requests alone.
        LogCapture log;
        const BufferRange full = Allocate(kind, capacity);
        EXPECT_EQ(full.m_start, 0u);
        EXPECT_EQ(full.m_count, capacity);
        EXPECT_EQ(pool.m_allocationOffset, capacity);
        EXPECT_EQ(pool.getBuffer(), buffer);
        EXPECT_EQ(log.count("resizing"), 0u);

        const BufferRange empty = Allocate(kind, 0);
        // An empty range that was granted still names its pool; a null m_texture marks a refused
        // request. Callers can therefore tell the two apart even though both counts are 0.
        EXPECT_EQ(empty.m_texture, &pool);
        EXPECT_EQ(empty.m_count, 0u);
        EXPECT_EQ(pool.getBuffer(), buffer);

        const BufferRange next = Allocate(kind, 1);
        EXPECT_EQ(next.m_texture, &pool);
        EXPECT_EQ(next.m_start, capacity);
        EXPECT_GT(pool.getElementCount(), capacity);
        EXPECT_EQ(log.count("resizing"), 1u);
    }
}

// A growth in the middle of a frame carries everything handed out before it into the new
// storage, at the same offsets, whether the CPU wrote it through the mapping or a kernel wrote
// it: the ranges of the frame stay valid, and draws and dispatches read the grown buffer.
TEST_F(FramePoolsTest, GrowthCarriesWhatTheFrameWroteIntoTheNewStorage)
{
    ASSERT_EQ(Rendering::Initialize(64, 16, 256), ERROR_CODE_NONE);
    const GLuint program = BuildRangeFillProgram();
    ASSERT_NE(program, 0u);
    for (PoolKind kind : {DRAW, DISPATCH, CONSTANT, SCRATCH})
    {
        SCOPED_TRACE(KindName(kind));
        BufferBase& pool = Pool(kind, 0);
        // The mapping comes with the storage, so without this the constant pool would look
        // unmapped below and its CPU-written half would be skipped.
        if (kind == CONSTANT)
            Allocate(kind, 0);
        const uint elementSize = pool.getElementSize();
        const auto bytesOf = [&](const BufferRange& range) { return uint64(range.m_count) * elementSize; };
        const auto offsetOf = [&](const BufferRange& range) { return uint64(range.m_start) * elementSize; };

        // The scratch pool has no mapping: only kernels write it.
        BufferRange cpuWritten;
        std::vector<uint8> cpuPattern;
        if (pool.getMappedData())
        {
            // Three elements, so the kernel's range that follows starts at element 4 after
            // rounding and both parts lie in the pool before it grows.
            cpuWritten = Allocate(kind, 3);
            cpuPattern.resize(bytesOf(cpuWritten));
            // A different value in each byte shows a copy that is shifted, not just one that is
            // missing. The 36 bytes of three dispatch commands run from 0x30 to 0x53.
            for (size_t i = 0; i < cpuPattern.size(); ++i)
                cpuPattern[i] = uint8(0x30 + i);
            std::memcpy(static_cast<uint8*>(pool.getMappedData()) + offsetOf(cpuWritten), cpuPattern.data(),
                        cpuPattern.size());
        }
        const BufferRange gpuWritten = Allocate(kind, 4);
        glUseProgram(program);
        glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 0, pool.getBuffer(), GLintptr(offsetOf(gpuWritten)),
                          GLsizeiptr(bytesOf(gpuWritten)));
        glUniform1ui(glGetUniformLocation(program, "u_marker"), 700u);
        glDispatchCompute(1, 1, 1);
        // What the program objects' write tracking issues before a copy reads a written buffer.
        glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);

        const GLuint storage = pool.getBuffer();
        const uint capacity = pool.getElementCount();
        // Asks for as many elements as the pool has in total while some are already taken, so it
        // cannot fit and the pool has to grow, whatever its size.
        const BufferRange grown = Allocate(kind, capacity);
        ASSERT_EQ(grown.m_texture, &pool);
        ASSERT_GT(pool.getElementCount(), capacity);
        // The old contents are copied across, which needs both buffers to exist at the same time,
        // so the new one cannot have been given the old one's name.
        EXPECT_NE(pool.getBuffer(), storage);

        if (!cpuPattern.empty())
        {
            EXPECT_EQ(ReadBytes(pool, offsetOf(cpuWritten), bytesOf(cpuWritten)), cpuPattern);
        }
        const std::vector<uint8> bytes = ReadBytes(pool, offsetOf(gpuWritten), bytesOf(gpuWritten));
        std::vector<uint> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        for (size_t i = 0; i < words.size(); ++i)
            EXPECT_EQ(words[i], 700u + i) << "word " << i;
        // The indirect bindings are GL context state. After a growth they have to name the new
        // buffer, or later indirect commands of the frame would not read the pool that the CPU now
        // writes.
        if (kind == DRAW)
        {
            EXPECT_EQ(GLuint(GetInteger(GL_DRAW_INDIRECT_BUFFER_BINDING)), pool.getBuffer());
        }
        if (kind == DISPATCH)
        {
            EXPECT_EQ(GLuint(GetInteger(GL_DISPATCH_INDIRECT_BUFFER_BINDING)), pool.getBuffer());
        }
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    glDeleteProgram(program);
}

// The ring logs one warning per growth, from slot 0; the other slots grow the same way quietly.
TEST_F(FramePoolsTest, GrowthSizesTheRangeAndTheWarning)
{
    // A growth rounds the old capacity up to the alignment, adds the request, then adds half of
    // that sum plus 1. The range itself starts at the rounded offset, not at the old capacity. The
    // draw row: 64 + 10 = 74, and 74 + 37 + 1 = 112 elements, while offset 61 rounds up to start
    // 64. Sizes in the warning are rounded up: 166 dispatches of 12 bytes are 1992 bytes, shown as
    // 2kiB, and 112 draws of 20 bytes are shown as 1MiB.
    const struct
    {
        PoolKind kind;
        uint maxDrawCount;
        uint maxDispatchCount;
        uint offset;
        uint count;
        uint grownCapacity;
        uint start;
        const char* warning;
    } cases[] = {
        // (100 rounded up to 4) + 10 = 110; 110 + 55 + 1 = 166.
        {DISPATCH, 64, 100, 98, 10, 166, 100, "Performance warning: resizing dispatch command buffer pool to 2kiB"},
        {DRAW, 64, 16, 61, 10, 112, 64, "Performance warning: resizing draw command buffer pool to 1MiB"},
        // 4096 + 694955 = 699051; 699051 + 349525 + 1 = 1048577 elements, 4194308 bytes.
        {CONSTANT, 64, 16, 0, 694955, 1048577, 0, "Performance warning: resizing constant buffer pool to 5MiB"},
    };
    for (const auto& c : cases)
        for (uint slot : {0u, 3u})
        {
            SCOPED_TRACE(std::string(KindName(c.kind)) + " pool, slot " + std::to_string(slot));
            // Started anew for each case and slot, so that each growth begins from the capacities
            // named in the row.
            ASSERT_EQ(Rendering::Initialize(c.maxDrawCount, c.maxDispatchCount, 64), ERROR_CODE_NONE);
            // Frame 10 falls into slot 0 and frame 13 into slot 3, as the ring has five slots.
            setFrame(10 + slot);
            BufferBase& pool = Pool(c.kind, slot);
            // Moves the offset directly, as if earlier requests of the frame had used that much,
            // including an offset that is not aligned. In the constant row it stays 0: the one
            // request both makes the 4096-word storage and grows it.
            pool.m_allocationOffset = c.offset;
            LogCapture log;
            const BufferRange range = Allocate(c.kind, c.count);
            EXPECT_EQ(range.m_texture, &pool);
            EXPECT_EQ(range.m_start, c.start);
            EXPECT_EQ(range.m_count, c.count);
            EXPECT_EQ(pool.getElementCount(), c.grownCapacity);
            EXPECT_EQ(pool.m_allocationOffset, c.start + c.count);
            EXPECT_NE(pool.getMappedData(), nullptr);
            EXPECT_EQ(log.count(c.warning), slot == 0 ? 1u : 0u);
            // The general prefix catches a warning with another text or size, which the count of
            // the exact message would miss.
            EXPECT_EQ(log.count("Performance warning"), slot == 0 ? 1u : 0u);
            // Draws and dispatches of the slot read the grown buffer.
            if (c.kind == DRAW)
            {
                EXPECT_EQ(GLuint(GetInteger(GL_DRAW_INDIRECT_BUFFER_BINDING)), pool.getBuffer());
            }
            if (c.kind == DISPATCH)
            {
                EXPECT_EQ(GLuint(GetInteger(GL_DISPATCH_INDIRECT_BUFFER_BINDING)), pool.getBuffer());
            }
            // The other slots keep their size; a constant pool still waits for its first allocation.
            EXPECT_EQ(Pool(c.kind, (slot + 1) % FRAME_POOL_COUNT).getElementCount(),
                      c.kind == CONSTANT ? 0u : c.kind == DRAW ? c.maxDrawCount : c.maxDispatchCount);
            ASSERT_EQ(Rendering::Terminate(), ERROR_CODE_NONE);
        }
}

// A request that no storage can hold must not wrap to offset 0 over what this frame wrote.
TEST_F(FramePoolsTest, FailedGrowthFailsTheRequestAndKeepsThisFramesData)
{
    // Each row overflows at a different point of the size calculation. Draws: 268435456 x 20 bytes
    // already pass 4 GiB. Dispatches: the request alone is 3 GiB, but with the added half it is
    // over 4.8 billion bytes. The count 0xFFFFFFF0 plus the capacity of 4096 would wrap to 4080 in
    // 32 bits and seem to fit. The Size64 row is 16 words x 268435456 = 2 to the power 32, which
    // would wrap to 0 words.
    const struct
    {
        const char* name;
        PoolKind kind;
        BufferRange (*allocate)();
        const char* message;
    } cases[] = {
        {"draw storage past 4 GiB", DRAW, [] { return RenderInterface::AllocateDrawCommands(0x10000000); },
         "Unable to allocate buffer range of 268435456 elements from buffer"},
        {"dispatch storage past 4 GiB", DISPATCH,
         [] { return RenderInterface::AllocateDispatchCommands(0x10000000); },
         "Unable to allocate buffer range of 268435456 elements from buffer"},
        {"constant storage past 4 GiB", CONSTANT,
         [] { return RenderInterface::AllocateConstantBuffer<Size4>(0x40000000); },
         "Unable to allocate buffer range of 1073741824 elements from buffer"},
        {"constant count past 32 bits", CONSTANT,
         [] { return RenderInterface::AllocateConstantBuffer<Size4>(0xFFFFFFF0u); },
         "Unable to allocate buffer range of 4294967280 elements from buffer"},
        {"constant items past 32 bits of words", CONSTANT,
         [] { return RenderInterface::AllocateConstantBuffer<Size64>(0x10000000); },
         "Unable to allocate buffer range of 4294967296 elements from buffer"},
        {"scratch storage past 4 GiB", SCRATCH, [] { return GpuScratch::Allocate<Size4>(0x40000000); },
         "`s_scratchBuffer.create(newCount)' failed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Rendering::Initialize(64, 16, 1024), ERROR_CODE_NONE);
        BufferBase& pool = Pool(c.kind, 0);
        // Five elements end off the alignment, so a failed request may leave the offset at 5 or
        // move it to 8; both are accepted below.
        const BufferRange written = Allocate(c.kind, 5);
        ASSERT_EQ(written.m_texture, &pool);
        const uint64 offset = uint64(written.m_start) * pool.getElementSize();
        const uint64 size = uint64(written.m_count) * pool.getElementSize();
        std::vector<uint8> pattern(size);
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = uint8(0xA0 + i);
        // Fills the range the way its pool allows: through the mapping for the ring pools, by a GL
        // upload for scratch.
        if (pool.getMappedData())
            std::memcpy(static_cast<uint8*>(pool.getMappedData()) + offset, pattern.data(), pattern.size());
        else
            glNamedBufferSubData(pool.getBuffer(), GLintptr(offset), GLsizeiptr(size), pattern.data());
        // Storage, capacity and offset are noted before the failing request, because it has to
        // leave the first two alone and may only round the third.
        const GLuint buffer = pool.getBuffer();
        const uint capacity = pool.getElementCount();
        const uint allocationOffset = pool.m_allocationOffset;

        LogCapture log;
        const BufferRange failed = c.allocate();
        // A refused request gives a null buffer with start and count 0, so a caller that tests
        // m_texture cannot mistake it for a range at the start of the pool.
        EXPECT_EQ(failed.m_texture, nullptr);
        EXPECT_EQ(failed.m_start, 0u);
        EXPECT_EQ(failed.m_count, 0u);
        EXPECT_EQ(log.count(c.message), 1u);
        // The resize warning must not appear for a growth that did not happen.
        EXPECT_EQ(log.count("Performance warning"), 0u);
        EXPECT_EQ(pool.getBuffer(), buffer);
        EXPECT_EQ(pool.getElementCount(), capacity);
        // At most aligned up: nothing this frame holds is handed out again.
        EXPECT_GE(pool.m_allocationOffset, allocationOffset);
        EXPECT_LT(pool.m_allocationOffset, allocationOffset + pool.getAlignment());
        EXPECT_EQ(ReadBytes(pool, offset, size), pattern);

        // The frame goes on after what it already has.
        const BufferRange next = Allocate(c.kind, 1);
        EXPECT_EQ(next.m_texture, &pool);
        EXPECT_GE(next.m_start, written.m_start + written.m_count);
        ASSERT_EQ(Rendering::Terminate(), ERROR_CODE_NONE);
    }
}

// With a start-up size of 0 bytes, scratch requests are refused and each one logs the error. That
// includes a request for 0 items, which a pool with a size would grant.
TEST_F(FramePoolsTest, ScratchWithoutStorageHandsOutEmptyRanges)
{
    ASSERT_EQ(Rendering::Initialize(64, 16, 0), ERROR_CODE_NONE);
    EXPECT_EQ(GpuScratch::s_scratchBuffer.getBuffer(), 0u);
    const struct
    {
        const char* name;
        BufferRange (*allocate)();
    } cases[] = {
        {"Size4", [] { return GpuScratch::Allocate<Size4>(1); }},
        {"Size8", [] { return GpuScratch::Allocate<Size8>(3); }},
        {"Size16", [] { return GpuScratch::Allocate<Size16>(0); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const BufferRange range = c.allocate();
        EXPECT_EQ(range.m_texture, nullptr);
        EXPECT_EQ(range.m_start, 0u);
        EXPECT_EQ(range.m_count, 0u);
        EXPECT_EQ(log.count("The scratch memory pool was not initialized properly (0x5: Not initialized)"), 1u);
    }
}

// A frame that never asks for scratch memory never has any: the first allocation makes the
// storage at the size given at start-up, without a growth warning.
TEST_F(FramePoolsTest, ScratchStorageIsMadeByTheFirstAllocation)
{
    // 1024 bytes are the 256 words expected below. BeginFramePools resets the pool's offset but
    // does not make the storage.
    ASSERT_EQ(Rendering::Initialize(64, 16, 1024), ERROR_CODE_NONE);
    BufferBase& scratch = GpuScratch::s_scratchBuffer;
    EXPECT_EQ(scratch.getBuffer(), 0u);
    RenderInterface::BeginFramePools(1);
    EXPECT_EQ(scratch.getBuffer(), 0u);

    LogCapture log;
    const BufferRange first = GpuScratch::Allocate<Size16>(3);
    ASSERT_NE(scratch.getBuffer(), 0u);
    EXPECT_EQ(first.m_texture, &scratch);
    EXPECT_EQ(first.m_start, 0u);
    // Ranges count words, not items: three Size16 items of 16 bytes are 12 words.
    EXPECT_EQ(first.m_count, 12u);
    EXPECT_EQ(scratch.getElementCount(), 256u);
    const GLuint buffer = scratch.getBuffer();
    const BufferRange second = GpuScratch::Allocate<Size4>(1);
    EXPECT_EQ(scratch.getBuffer(), buffer);
    EXPECT_GE(second.m_start, 12u);
    EXPECT_EQ(log.count("Performance warning"), 0u);

    // Torn down and started again, the pool waits for its first allocation once more.
    ASSERT_EQ(Rendering::Terminate(), ERROR_CODE_NONE);
    EXPECT_EQ(scratch.getBuffer(), 0u);
    ASSERT_EQ(Rendering::Initialize(64, 16, 0), ERROR_CODE_NONE);
    // The new start-up size is 0, so the request is refused. Had the 1024 bytes of the first start
    // survived Terminate, it would succeed.
    EXPECT_EQ(GpuScratch::Allocate<Size4>(1).m_texture, nullptr);
    ASSERT_EQ(Rendering::Terminate(), ERROR_CODE_NONE);
}

// A ring slot's constant pool is made by the first allocation of a frame in that slot, at the
// size given at start-up and without a growth warning; a slot whose frames write no constants
// never has storage.
TEST_F(FramePoolsTest, EachConstantPoolIsMadeByItsSlotsFirstAllocation)
{
    ASSERT_EQ(Rendering::Initialize(64, 16, 0), ERROR_CODE_NONE);
    for (uint slot = 0; slot < FRAME_POOL_COUNT; ++slot)
        EXPECT_EQ(Pool(CONSTANT, slot).getBuffer(), 0u) << "slot " << slot;
    // Beginning a slot whose constant pool has no storage has to work and must not make any.
    RenderInterface::BeginFramePools(2);
    EXPECT_EQ(Pool(CONSTANT, 2).getBuffer(), 0u);

    // 7 modulo the five slots is 2, so only the constant pool of slot 2 may get storage from the
    // allocations below.
    setFrame(7);
    LogCapture log;
    const BufferRange first = RenderInterface::AllocateConstantBuffer<Size16>(3);
    BufferBase& pool = Pool(CONSTANT, 2);
    ASSERT_NE(pool.getBuffer(), 0u);
    EXPECT_EQ(first.m_texture, &pool);
    EXPECT_EQ(first.m_start, 0u);
    EXPECT_EQ(first.m_count, 12u);
    EXPECT_EQ(pool.getElementCount(), 64u * 64u);
    EXPECT_NE(pool.getMappedData(), nullptr);
    const GLuint buffer = pool.getBuffer();
    const BufferRange second = RenderInterface::AllocateConstantBuffer<Size4>(1);
    EXPECT_EQ(pool.getBuffer(), buffer);
    EXPECT_GE(second.m_start, 12u);
    EXPECT_EQ(log.count("Performance warning"), 0u);
    for (uint slot : {0u, 1u, 3u, 4u})
        EXPECT_EQ(Pool(CONSTANT, slot).getBuffer(), 0u) << "slot " << slot;

    // The turn's fence and the slot's next turn work on the pools with storage and without.
    RenderInterface::FenceFramePools(2);
    // The fence covers the whole pool of 4096 words, not just the 13 or more that were handed out.
    // A pool without storage gets none.
    EXPECT_EQ(FenceRanges(pool), (std::vector<std::pair<uint, uint>>{{0, 64u * 64u}}));
    EXPECT_EQ(Pool(CONSTANT, 3).getFences(), nullptr);
    // Submits the fence, so that the wait for slot 2 in BeginFramePools below can come to an end.
    glFlush();
    RenderInterface::BeginFramePools(3);
    EXPECT_EQ(Pool(CONSTANT, 3).m_allocationOffset, 0u);
    RenderInterface::BeginFramePools(2);
    EXPECT_EQ(pool.m_allocationOffset, 0u);
    // A new turn reuses the slot's storage and resets its offset alone; it does not make the
    // buffer again.
    EXPECT_EQ(pool.getBuffer(), buffer);

    // Torn down and started again, the pools wait for their first allocations once more.
    ASSERT_EQ(Rendering::Terminate(), ERROR_CODE_NONE);
    EXPECT_EQ(pool.getBuffer(), 0u);
    ASSERT_EQ(Rendering::Initialize(64, 16, 0), ERROR_CODE_NONE);
    EXPECT_EQ(pool.getBuffer(), 0u);
}

// With a large draw limit a constant pool starts far below its budget, since the driver makes
// every word resident: it grows with the frame that needs more, keeping what the frame wrote,
// without a warning until it grows past the budget.
TEST_F(FramePoolsTest, ALargeConstantBudgetIsGrownIntoQuietly)
{
    // 0x8000 draws at 64 words each give a budget of 2097152 words, or 8 MiB.
    constexpr uint MAX_DRAW_COUNT = 0x8000;
    constexpr uint BUDGET = 64 * MAX_DRAW_COUNT;
    ASSERT_EQ(Rendering::Initialize(MAX_DRAW_COUNT, 16, 0), ERROR_CODE_NONE);
    // Frame 5 falls into slot 0, the slot whose growth is announced. In another slot the warning
    // expected at the end would stay away.
    setFrame(5);
    BufferBase& pool = Pool(CONSTANT, 0);
    LogCapture log;
    const BufferRange first = RenderInterface::AllocateConstantBuffer<Size4>(4);
    ASSERT_EQ(first.m_texture, &pool);
    const uint start = pool.getElementCount();
    // One thirty-second of the budget at most, which is 65536 words here. That also leaves room
    // for the quiet growth below: adding the request and half as much again brings the pool to
    // about three times its start.
    EXPECT_LE(uint64(start) * 32, uint64(BUDGET)) << "the pool starts at a small share of its budget";
    const uint words[4] = {0xA1u, 0xB2u, 0xC3u, 0xD4u};
    // The start counts words, so the mapping is cast to uint before the addition and no
    // multiplication by the element size is needed.
    std::memcpy(static_cast<uint*>(pool.getMappedData()) + first.m_start, words, sizeof(words));

    // Past the start, within the budget: grown, quietly, with the words written before.
    const BufferRange second = RenderInterface::AllocateConstantBuffer<Size4>(start);
    EXPECT_EQ(second.m_texture, &pool);
    EXPECT_GT(pool.getElementCount(), start);
    EXPECT_LE(pool.getElementCount(), BUDGET);
    EXPECT_EQ(log.count("Performance warning"), 0u);
    const std::vector<uint8> kept = ReadBytes(pool, uint64(first.m_start) * 4, sizeof(words));
    EXPECT_EQ(std::memcmp(kept.data(), words, sizeof(words)), 0) << "the words written before the growth";

    // Past the budget: the warning as before.
    EXPECT_EQ(RenderInterface::AllocateConstantBuffer<Size4>(BUDGET).m_texture, &pool);
    EXPECT_GT(pool.getElementCount(), BUDGET);
    EXPECT_EQ(log.count("Performance warning: resizing constant buffer pool"), 1u);
    ASSERT_EQ(Rendering::Terminate(), ERROR_CODE_NONE);
}

// The scratch buffer is not part of the ring: every growth is announced, whatever the slot.
TEST_F(FramePoolsTest, ScratchGrowsInWordsAndWarnsOnEveryGrowth)
{
    // 64 bytes are 16 words. Frame 3 is in a slot where the ring pools grow without a message, so
    // the warnings below show that scratch does not follow that rule.
    ASSERT_EQ(Rendering::Initialize(64, 16, 64), ERROR_CODE_NONE);
    setFrame(3);
    BufferBase& scratch = GpuScratch::s_scratchBuffer;
    // The rows run in order on one pool, and each starts where the one before ended: 12 words of
    // 16 are used, then 12 + 8 = 20 do not fit in 16, then 20 + 20 = 40 do not fit in 37. In the
    // last row the capacity of 37 is first rounded up to 40.
    const struct
    {
        const char* name;
        BufferRange (*allocate)();
        uint start;
        uint count;
        uint capacity;
        bool grows;
    } cases[] = {
        // The first allocation makes the storage at its start-up size: no growth.
        {"Size8 x 6 fits", [] { return GpuScratch::Allocate<Size8>(6); }, 0, 12, 16, false},
        // (16 + 8) + 12 + 1 = 37 words.
        {"Size16 x 2 grows", [] { return GpuScratch::Allocate<Size16>(2); }, 12, 8, 37, true},
        // (40 + 20) + 30 + 1 = 91 words.
        {"Size4 x 20 grows again", [] { return GpuScratch::Allocate<Size4>(20); }, 20, 20, 91, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const BufferRange range = c.allocate();
        EXPECT_EQ(range.m_texture, &scratch);
        EXPECT_EQ(range.m_start, c.start);
        EXPECT_EQ(range.m_count, c.count);
        EXPECT_EQ(scratch.getElementCount(), c.capacity);
        EXPECT_EQ(scratch.getMappedData(), nullptr);
        // 37 words and 91 words are both far below a MiB and are rounded up to the same 1MiB text.
        EXPECT_EQ(log.count("Performance warning: resizing GPU scratch pool to 1MiB"), c.grows ? 1u : 0u);
    }
}

// Ten turns of the frame loop: each turn dispatches through its slot's indirect buffer; fences go
// in at the end of a turn and are waited on five turns later without stalling.
TEST_F(FramePoolsTest, TenTurnsFenceWaitAndResetWithoutStalling)
{
    ASSERT_EQ(Rendering::Initialize(64, 16, 256), ERROR_CODE_NONE);
    const GLuint program = TestSupport::BuildProgram(R"(#version 450
        layout(local_size_x = 1) in;
        layout(std430, binding = 0) buffer Counter { uint groups; };
        void main() { atomicAdd(groups, 1u); })");
    ASSERT_NE(program, 0u);
    StorageBuffer<uint> counter;
    const uint zero = 0;
    // The counter starts at 0 on the GPU; the kernel only adds to it, so its final value is the
    // sum over the ten turns.
    ASSERT_EQ(counter.create(1, CPU_ACCESS_MODE_NONE, &zero), ERROR_CODE_NONE);

    LogCapture log;
    uint expectedGroups = 0;
    for (uint turn = 0; turn < 10; ++turn)
    {
        SCOPED_TRACE("turn " + std::to_string(turn));
        const uint slot = turn % FRAME_POOL_COUNT;
        // Checked at the start of the turn: the binding comes from Initialize in turn 0 and from
        // BeginFramePools at the end of the previous turn after that.
        EXPECT_EQ(GLuint(GetInteger(GL_DISPATCH_INDIRECT_BUFFER_BINDING)),
                  RenderInterface::s_dispatchCommandBufferPool[slot].getBuffer());
        EXPECT_EQ(GLuint(GetInteger(GL_DRAW_INDIRECT_BUFFER_BINDING)),
                  RenderInterface::s_drawCommandBufferPool[slot].getBuffer());

        // Requests from the other pools too, so that they have storage and something handed out
        // when they are fenced and reset.
        RenderInterface::AllocateDrawCommands(3);
        RenderInterface::AllocateConstantBuffer<Size64>(3);
        GpuScratch::Allocate<Size4>(8);
        const BufferRange dispatch = RenderInterface::AllocateDispatchCommands(2);
        ASSERT_EQ(dispatch.m_texture, &RenderInterface::s_dispatchCommandBufferPool[slot]);
        auto* commands = static_cast<DispatchCommand*>(dispatch.m_texture->getMappedData()) + dispatch.m_start;
        // Fills the second command of the range, so the indirect offset is not 0: with a range
        // start of 0 it is byte 12. The group count differs from turn to turn, so a dispatch that
        // read another slot's or an older turn's command would change the total.
        commands[1] = DispatchCommand{turn + 1, 1, 1};
        glUseProgram(program);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, counter.getBuffer());
        glDispatchComputeIndirect(GLintptr((dispatch.m_start + 1) * sizeof(DispatchCommand)));
        expectedGroups += turn + 1;

        // Has to come after the dispatch: a fence signals once the commands issued before it are
        // done, and this one guards the command that the dispatch reads.
        RenderInterface::FenceFramePools(slot);
        for (PoolKind kind : {DRAW, DISPATCH, CONSTANT})
        {
            SCOPED_TRACE(KindName(kind));
            const BufferBase& pool = Pool(kind, slot);
            // One fence over the whole pool, whatever part the turn used.
            EXPECT_EQ(FenceRanges(pool), (std::vector<std::pair<uint, uint>>{{0, pool.getElementCount()}}));
        }
        // Scratch is outside the ring and is not written through a mapping; no fence is put on it.
        EXPECT_EQ(GpuScratch::s_scratchBuffer.getFences(), nullptr);

        glFlush();
        setFrame(turn + 1);
        const uint nextSlot = (turn + 1) % FRAME_POOL_COUNT;
        // From turn 4 on, the next slot still carries the fences of its last use: turn 4 begins
        // slot 0, which turn 0 fenced. They have to be gone when this returns, and the offset back
        // at 0, because the CPU then writes over the old commands.
        RenderInterface::BeginFramePools(nextSlot);
        for (PoolKind kind : {DRAW, DISPATCH, CONSTANT})
        {
            SCOPED_TRACE(std::string(KindName(kind)) + " next slot");
            EXPECT_EQ(Pool(kind, nextSlot).getFences(), nullptr);
            EXPECT_EQ(Pool(kind, nextSlot).m_allocationOffset, 0u);
        }
        // Scratch is reset with each turn, not once per round of the ring.
        EXPECT_EQ(GpuScratch::s_scratchBuffer.m_allocationOffset, 0u);
    }
    EXPECT_EQ(log.count("stalling"), 0u);
    EXPECT_EQ(log.count("Performance warning"), 0u);

    // The counter was written by shaders, so this barrier has to come before the read below.
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    uint groups = 0;
    glGetNamedBufferSubData(counter.getBuffer(), 0, sizeof(groups), &groups);
    // The turns dispatch 1 to 10 groups, each adding 1, so the total is 55.
    EXPECT_EQ(groups, expectedGroups);
    glDeleteProgram(program);
}

namespace
{
    // Supplies what RunReadbackFrames needs for a value type: its GLSL name, a value for a frame
    // and the matching uniform call. It is left undefined, so a type without a specialization
    // fails to compile.
    template <typename T>
    struct ReadbackValue;

    template <>
    struct ReadbackValue<uint>
    {
        static constexpr const char* GLSL_TYPE = "uint";
        // Never 0 for the frames used, so a written value differs from the T{} that is expected
        // before the first result arrives.
        static uint Make(uint frame) { return 100 + frame; }
        static void Set(GLint location, uint value) { glUniform1ui(location, value); }
    };

    template <>
    struct ReadbackValue<glm::uvec2>
    {
        static constexpr const char* GLSL_TYPE = "uvec2";
        // The two components differ by 100, so swapped or half-read pairs are noticed.
        static glm::uvec2 Make(uint frame) { return {100 + frame, 200 + frame}; }
        static void Set(GLint location, glm::uvec2 value) { glUniform2ui(location, value.x, value.y); }
    };

    // Each frame reads (twice) what the GPU wrote five frames earlier, then a kernel writes this
    // frame's value into the buffer the ring points at.
    template <typename T>
    void RunReadbackFrames(const std::function<void(uint)>& setFrame, const std::function<void()>& endTurn)
    {
        using Value = ReadbackValue<T>;
        // The first piece is made a std::string so that the pieces can be joined with +. The GLSL
        // type is inserted twice, for the buffer and for the uniform, and both have to match T.
        const GLuint program = TestSupport::BuildProgram(std::string(R"(#version 450
            layout(local_size_x = 1) in;
            layout(std430, binding = 0) buffer Target { )") + Value::GLSL_TYPE + R"( value; };
            uniform )" + Value::GLSL_TYPE + R"( u_value;
            void main() { value = u_value; })");
        ASSERT_NE(program, 0u);
        StorageBuffer<T> buffers[FRAME_POOL_COUNT];
        AsyncReadback<T> readback;
        // Starts at a frame other than 0, so the first results are expected five frames after the
        // first read and not at a fixed frame number.
        setFrame(40);
        for (uint frame = 40; frame < 52; ++frame)
        {
            SCOPED_TRACE("frame " + std::to_string(frame));
            // Frames 40 to 44 have nothing to read yet and expect zero. Frame 45 expects what
            // frame 40 wrote, which is 140 for uint.
            const T expected = frame >= 45 ? Value::Make(frame - 5) : T{};
            EXPECT_EQ(readback.read(buffers), expected);
            // A second read in the same frame has to give the same value; it must not move the
            // ring on.
            EXPECT_EQ(readback.read(buffers), expected);
            // The buffers are declared without storage, so it has to exist once read has been
            // called. Binding it below relies on this.
            ASSERT_NE(buffers[readback.m_ringIndex % FRAME_POOL_COUNT].getBuffer(), 0u);

            glUseProgram(program);
            // Written after the read, because the same buffer held the older value until then.
            glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[readback.m_ringIndex % FRAME_POOL_COUNT].getBuffer());
            Value::Set(glGetUniformLocation(program, "u_value"), Value::Make(frame));
            glDispatchCompute(1, 1, 1);
            // Makes the shader's write visible to the CPU through a persistent mapping. GL asks
            // for this barrier before the fence that the CPU waits on, so it comes ahead of
            // endTurn.
            glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT);
            // Also advances the application's frame index, which keeps it equal to the loop
            // variable from 40 on.
            endTurn();
        }
        glDeleteProgram(program);
    }
} // namespace

TEST_F(FramePoolsTest, AsyncReadbackOfACounterArrivesFiveFramesLater)
{
    ASSERT_EQ(Rendering::Initialize(64, 16, 256), ERROR_CODE_NONE);
    // setFrame and endTurn are protected members of the fixture, which a free function cannot
    // call, so they are passed in as lambdas.
    RunReadbackFrames<uint>([this](uint frame) { setFrame(frame); }, [this] { endTurn(); });
}

TEST_F(FramePoolsTest, AsyncReadbackOfAPairArrivesFiveFramesLater)
{
    ASSERT_EQ(Rendering::Initialize(64, 16, 256), ERROR_CODE_NONE);
    // The same twelve frames with a two-component value, which checks that both halves arrive
    // together.
    RunReadbackFrames<glm::uvec2>([this](uint frame) { setFrame(frame); }, [this] { endTurn(); });
}
