/*
 * Checks the vertex data store against a live GL context: how it hands out, frees, merges and
 * grows blocks in its shared vertex and index buffers, and how its vertex array and draw id buffer
 * keep up. The tests read the store's block lists and GL names directly, so they depend on its
 * layout as well as its results. Helpers with an indices flag let one table cover both lists. A
 * store has to be destroyed before the next is created, because a second Create is refused. The
 * last test draws meshes through the store.
 */
#include "Application.h"
#include "GpuTestContext.h"
#include "Rendering/Rendering.h"
#include "Rendering/RenderingTestSupport.h"
#include "Rendering/VertexDataStore.h"

#include "../ContainerTestSupport.h"

#include <GL/glew.h>

#include <cstring>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

using namespace Rendering;
using TestSupport::LogCapture;
using TestSupport::ScopedAllocator;

namespace
{
    // A block as the tests see it: offset, element count, in use.
    using BlockView = std::tuple<uint, uint, bool>;

    // Follows m_next from the head, which the store holds by value, so the result has at least one
    // entry. m_count carries the used flag in the same word as the count; the two are split here
    // so that tables can state them separately.
    std::vector<BlockView> Blocks(const VertexDataStore::Block& list)
    {
        std::vector<BlockView> blocks;
        for (const VertexDataStore::Block* block = &list; block; block = block->m_next)
            blocks.emplace_back(block->m_offset, block->m_count & ~VertexDataStore::BLOCK_USED,
                                (block->m_count & VertexDataStore::BLOCK_USED) != 0);
        return blocks;
    }

    // Takes first and count in elements of T, not of the buffer: 64 int32 values are 256 bytes.
    // The call addresses the buffer by name, so it leaves the bindings that the tests inspect
    // alone.
    template <typename T>
    std::vector<T> ReadElements(const BufferBase& buffer, uint64 first, uint64 count)
    {
        std::vector<T> elements(count);
        glGetNamedBufferSubData(buffer.getBuffer(), GLintptr(first * sizeof(T)), GLsizeiptr(count * sizeof(T)),
                                elements.data());
        return elements;
    }

    // Queries the vertex array that is bound at the moment, so the store's array must be bound for
    // the answer to concern the store.
    GLint VertexArrayAttribute(GLuint index, GLenum name)
    {
        GLint value = 0;
        glGetVertexAttribiv(index, name, &value);
        return value;
    }

    GLint GetInteger(GLenum name)
    {
        GLint value = 0;
        glGetIntegerv(name, &value);
        return value;
    }

    // The store's vertex array is bound and reads the store's current buffers.
    void ExpectTheBoundVertexArrayNamesTheStore()
    {
        const VertexDataStore* store = VertexDataStore::GetInstance();
        // The other queries read state of the bound vertex array, so a wrong binding ends the
        // check here. ASSERT_EQ only returns from this helper; the calling test runs on, marked as
        // failed.
        ASSERT_EQ(GLuint(GetInteger(GL_VERTEX_ARRAY_BINDING)), store->getVertexArray());
        EXPECT_EQ(GLuint(GetInteger(GL_ELEMENT_ARRAY_BUFFER_BINDING)), store->m_indexBuffer->getBuffer());
        // Attribute 0 stands for the attributes fed by the vertex buffer; attribute 4 is the one
        // fed by the draw id buffer.
        EXPECT_EQ(GLuint(VertexArrayAttribute(0, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING)),
                  store->m_vertexBuffer->getBuffer());
        EXPECT_EQ(GLuint(VertexArrayAttribute(4, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING)),
                  store->m_drawIdBuffer->getBuffer());
    }

    // The two block lists with their buffers, so that one table runs over both.
    struct ListCase
    {
        const char* name;
        bool indices;
    };
    constexpr ListCase LISTS[] = {{"vertices", false}, {"indices", true}};

    // On success start receives the block's offset in elements, not bytes. Callers preset it to a
    // value that no block can have, so that an unwritten result shows.
    bool AllocateBlock(bool indices, uint count, uint& start)
    {
        VertexDataStore* store = VertexDataStore::GetInstance();
        return indices ? store->allocateIndexBlock(count, start) : store->allocateVertexBlock(count, start);
    }

    void FreeBlock(bool indices, uint start)
    {
        VertexDataStore* store = VertexDataStore::GetInstance();
        indices ? store->freeIndexBlock(start) : store->freeVertexBlock(start);
    }

    const VertexDataStore::Block& BlockList(bool indices)
    {
        VertexDataStore* store = VertexDataStore::GetInstance();
        return indices ? store->m_indexBlocks : store->m_vertexBlocks;
    }

    // The reference may be held across growth, since growing swaps the GL buffer inside the object
    // and keeps the object itself. It must not outlive Destroy.
    BufferBase& ListBuffer(bool indices)
    {
        VertexDataStore* store = VertexDataStore::GetInstance();
        return indices ? *store->m_indexBuffer : *store->m_vertexBuffer;
    }

    // Bytes that tell each element of a buffer apart.
    std::vector<uint8> Pattern(size_t size)
    {
        std::vector<uint8> bytes(size);
        // The i / 251 term breaks the 256-byte period of i * 13. Byte 0 is 0, but byte 256 is 3328
        // + 1, which truncates to 1, so contents shifted by 256 bytes do not compare equal.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = uint8(i * 13 + i / 251);
        return bytes;
    }

    class VertexDataStoreTest : public GpuTest
    {
    protected:
        // Runs after tests that have already destroyed their store and after tests that never
        // called Initialize themselves, so both calls are expected to succeed with nothing left to
        // do.
        void TearDown() override
        {
            EXPECT_EQ(VertexDataStore::Destroy(), ERROR_CODE_NONE);
            EXPECT_EQ(Rendering::Terminate(), ERROR_CODE_NONE);
        }

        // Tests set its m_frameCount to choose which draw command pool the next allocation uses.
        Application m_application{TypeRecordOf<Application>()};
    };
} // namespace

TEST_F(VertexDataStoreTest, CreateSetsUpTheSharedVertexArray)
{
    ASSERT_EQ(VertexDataStore::Create(1000, 3000, 64), ERROR_CODE_NONE);
    VertexDataStore* store = VertexDataStore::GetInstance();
    ASSERT_NE(store, nullptr);
    EXPECT_STREQ(store->m_typeRecord->m_name, "Rendering::VertexDataStore");
    EXPECT_EQ(store->m_vertexBuffer->getElementSize(), 48u);
    EXPECT_EQ(store->m_vertexBuffer->getElementCount(), 1000u);
    EXPECT_EQ(store->m_indexBuffer->getElementSize(), 4u);
    EXPECT_EQ(store->m_indexBuffer->getElementCount(), 3000u);
    // Element i has to hold i: the attribute fetch for base instance n then yields n in the
    // shader.
    std::vector<std::int32_t> expectedIds(64);
    std::iota(expectedIds.begin(), expectedIds.end(), 0);
    EXPECT_EQ(ReadElements<std::int32_t>(*store->m_drawIdBuffer, 0, 64), expectedIds);
    // A new store is one free block that spans the whole buffer, in each list.
    EXPECT_EQ(Blocks(store->m_vertexBlocks), (std::vector<BlockView>{{0, 1000, false}}));
    EXPECT_EQ(Blocks(store->m_indexBlocks), (std::vector<BlockView>{{0, 3000, false}}));

    // The vertex array stays bound and holds the whole vertex format.
    ASSERT_EQ(GLuint(GetInteger(GL_VERTEX_ARRAY_BINDING)), store->getVertexArray());
    EXPECT_EQ(GLuint(GetInteger(GL_ELEMENT_ARRAY_BUFFER_BINDING)), store->m_indexBuffer->getBuffer());
    // A vertex is 48 bytes: two vec3 padded to 16 bytes each, then two vec2, which gives the
    // offsets 0, 16, 32 and 40. The draw id is a tightly packed integer with divisor 1, so it
    // advances per instance instead of per vertex.
    const struct
    {
        GLuint index;
        GLint size;
        GLenum type;
        GLint stride;
        uintptr_t offset;
        bool integer;
        GLint divisor;
        GLuint buffer;
    } attributes[] = {
        {0, 3, GL_FLOAT, 48, 0, false, 0, store->m_vertexBuffer->getBuffer()},
        {1, 3, GL_FLOAT, 48, 16, false, 0, store->m_vertexBuffer->getBuffer()},
        {2, 2, GL_FLOAT, 48, 32, false, 0, store->m_vertexBuffer->getBuffer()},
        {3, 2, GL_FLOAT, 48, 40, false, 0, store->m_vertexBuffer->getBuffer()},
        {4, 1, GL_INT, 4, 0, true, 1, store->m_drawIdBuffer->getBuffer()},
    };
    for (const auto& a : attributes)
    {
        SCOPED_TRACE("attribute " + std::to_string(a.index));
        EXPECT_EQ(VertexArrayAttribute(a.index, GL_VERTEX_ATTRIB_ARRAY_ENABLED), GL_TRUE);
        EXPECT_EQ(VertexArrayAttribute(a.index, GL_VERTEX_ATTRIB_ARRAY_SIZE), a.size);
        EXPECT_EQ(GLenum(VertexArrayAttribute(a.index, GL_VERTEX_ATTRIB_ARRAY_TYPE)), a.type);
        EXPECT_EQ(VertexArrayAttribute(a.index, GL_VERTEX_ATTRIB_ARRAY_STRIDE), a.stride);
        // An integer attribute reaches the shader unconverted. Set up as a float attribute, the id
        // would not match the shader's int input.
        EXPECT_EQ(VertexArrayAttribute(a.index, GL_VERTEX_ATTRIB_ARRAY_INTEGER) != 0, a.integer);
        EXPECT_EQ(VertexArrayAttribute(a.index, GL_VERTEX_ATTRIB_ARRAY_DIVISOR), a.divisor);
        EXPECT_EQ(GLuint(VertexArrayAttribute(a.index, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING)), a.buffer);
        void* pointer = nullptr;
        // With a buffer attached, the attribute's pointer is a byte offset into that buffer, hence
        // the comparison as an integer.
        glGetVertexAttribPointerv(a.index, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pointer), a.offset);
    }

    // A second store cannot be made; the first is untouched.
    const uint vertexArray = store->getVertexArray();
    // GL names are copied out as plain values because they are compared after the second Create,
    // and the array name again after Destroy, when store no longer points to a live object.
    const GLuint vertexBuffer = store->m_vertexBuffer->getBuffer();
    LogCapture log;
    EXPECT_EQ(VertexDataStore::Create(10, 10, 10), ERROR_CODE_ALREADY_INITIALIZED);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(VertexDataStore::GetInstance(), store);
    // The same instance pointer alone would not show that the GL objects behind it had been
    // replaced.
    EXPECT_EQ(store->getVertexArray(), vertexArray);
    EXPECT_EQ(store->m_vertexBuffer->getBuffer(), vertexBuffer);

    // Destroy is harmless twice, and the store can be made again.
    EXPECT_EQ(VertexDataStore::Destroy(), ERROR_CODE_NONE);
    EXPECT_EQ(VertexDataStore::GetInstance(), nullptr);
    // GL sets the binding back to zero when the bound vertex array is deleted.
    EXPECT_EQ(GetInteger(GL_VERTEX_ARRAY_BINDING), 0);
    EXPECT_FALSE(glIsVertexArray(vertexArray));
    EXPECT_EQ(VertexDataStore::Destroy(), ERROR_CODE_NONE);
    ASSERT_EQ(VertexDataStore::Create(16, 16, 16), ERROR_CODE_NONE);
    EXPECT_EQ(Blocks(VertexDataStore::GetInstance()->m_vertexBlocks), (std::vector<BlockView>{{0, 16, false}}));
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(VertexDataStoreTest, FailedCreateLeavesNoStore)
{
    // The sizes pass 32 bits in bytes: 0x6000000 vertices of 48 bytes are 4831838208, and
    // 0x40000000 indices of 4 bytes are exactly 4294967296, one more than 32 bits can hold.
    const struct
    {
        const char* name;
        uint vertexCount;
        uint indexCount;
        // Counts the allocations that succeed before the heap fails. With 0 the vertex buffer
        // object fails, with 1 the index buffer object, and with 3 both exist and the draw id data
        // fails. A change to the order or number of allocations in Create shifts these values.
        int allowedAllocations; // negative: the heap never fails
        ErrorCode code;
        const char* message;
    } cases[] = {
        {"vertex storage past 4 GiB", 0x6000000, 16, -1, ERROR_CODE_INVALID_ARGUMENT,
         "Failed to create the vertex buffer object (0x2: Invalid argument)"},
        {"index storage past 4 GiB", 16, 0x40000000, -1, ERROR_CODE_INVALID_ARGUMENT,
         "Failed to create the index buffer object (0x2: Invalid argument)"},
        {"no heap for the vertex buffer object", 16, 16, 0, ERROR_CODE_OUT_OF_MEMORY,
         "Failed to create the vertex buffer object (0x7: Out of memory)"},
        {"no heap for the index buffer object", 16, 16, 1, ERROR_CODE_OUT_OF_MEMORY,
         "Failed to create the index buffer object (0x7: Out of memory)"},
        {"no heap for the draw ids", 16, 16, 3, ERROR_CODE_OUT_OF_MEMORY,
         "Failed to allocate the draw id data (0x7: Out of memory)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        {
            // The inner scope lifts the allocation limit before the retry below, which needs a
            // working heap. The log capture sits outside it, so the messages can still be counted
            // afterwards.
            ScopedAllocator allocator(c.allowedAllocations);
            EXPECT_EQ(VertexDataStore::Create(c.vertexCount, c.indexCount, 16), c.code);
        }
        EXPECT_EQ(log.count(c.message), 1u);
        EXPECT_EQ(VertexDataStore::GetInstance(), nullptr);
        // Nothing is left half made: a good store follows.
        ASSERT_EQ(VertexDataStore::Create(16, 16, 16), ERROR_CODE_NONE);
        EXPECT_EQ(VertexDataStore::Destroy(), ERROR_CODE_NONE);
    }
}

TEST_F(VertexDataStoreTest, RequestsRoundUpToTheAllocationGranule)
{
    ASSERT_EQ(VertexDataStore::Create(4096, 4096, 16), ERROR_CODE_NONE);
    for (const ListCase& list : LISTS)
    {
        // The granule is counted in elements and comes from the buffer, so it may differ between
        // the two lists.
        const uint g = ListBuffer(list.indices).getAlignment();
        ASSERT_GE(g, 1u);
        // A request of 0 still takes a whole granule, so each block has its own start. With a
        // granule of 4, the requests 0, 1, 3, 4, 5 and 21 reserve 4, 4, 4, 4, 8 and 24 elements,
        // and the next block would start at 48.
        const struct
        {
            uint count;
            uint reserved;
        } cases[] = {{0, g}, {1, g}, {g - 1, g}, {g, g}, {g + 1, 2 * g}, {5 * g + 1, 6 * g}};
        uint expectedStart = 0;
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(list.name) + ", granule " + std::to_string(g) + ", request " +
                         std::to_string(c.count));
            uint start = ~0u;
            ASSERT_TRUE(AllocateBlock(list.indices, c.count, start));
            EXPECT_EQ(start, expectedStart);
            const std::vector<BlockView> blocks = Blocks(BlockList(list.indices));
            ASSERT_GE(blocks.size(), 2u);
            // The block is cut from the front of the free tail, so it is the last but one entry
            // and the rest of the tail follows it. This holds only while the store is not full;
            // the table uses 12 granules in all.
            EXPECT_EQ(blocks[blocks.size() - 2], BlockView(start, c.reserved, true));
            expectedStart += c.reserved;
        }
    }
    // The index buffer is bound as a storage buffer by kernels that write indices: its granule
    // keeps blocks on the 16-byte offsets llvmpipe needs.
    EXPECT_EQ(ListBuffer(true).getAlignment() * 4 % uint(GetInteger(GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT)), 0u);
}

TEST_F(VertexDataStoreTest, FreedBlocksAreReusedAndMergedOnDemand)
{
    // This store serves only to read the granule for the first list. Each case below replaces it
    // with one of exactly three blocks.
    ASSERT_EQ(VertexDataStore::Create(16, 16, 16), ERROR_CODE_NONE);
    for (const ListCase& list : LISTS)
    {
        // Three blocks that fill the store exactly, so that nothing else can satisfy a request.
        const uint size = 8 * ListBuffer(list.indices).getAlignment();
        // Freeing looks forwards only. After freeing 0 then 1, block 1 has a used successor and
        // block 0 is not revisited, so two free blocks of size stay apart and a request for size +
        // 1 must defragment first. After 1 then 0, block 0 finds its successor free and absorbs it
        // at once, so the same request fits without defragmenting.
        const struct
        {
            const char* name;
            // These are indices into starts below; 3 picks the start that was not handed out.
            std::vector<uint> freed; // block numbers, in order
            std::vector<BlockView> afterFree;
            uint request;
            bool defragments;
            bool succeeds;
            uint start;
        } cases[] = {
            {"free the first then the second: no merge backwards",
             {0, 1},
             {{0, size, false}, {size, size, false}, {2 * size, size, true}},
             size + 1,
             true,
             true,
             0},
            {"free the second then the first: the first absorbs the second",
             {1, 0},
             {{0, 2 * size, false}, {2 * size, size, true}},
             size + 1,
             false,
             true,
             0},
            {"free the middle one: reused as it is",
             {1},
             {{0, size, true}, {size, size, false}, {2 * size, size, true}},
             size,
             false,
             true,
             size},
            {"free a start never handed out: nothing changes",
             {3},
             {{0, size, true}, {size, size, true}, {2 * size, size, true}},
             0,
             false,
             false,
             0},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(list.name) + ": " + c.name);
            VertexDataStore::Destroy();
            // Only the list under test gets the exact size; the other gets a small store that
            // plays no part.
            ASSERT_EQ(VertexDataStore::Create(list.indices ? 16 : 3 * size, list.indices ? 3 * size : 16, 16),
                      ERROR_CODE_NONE);
            // The fourth entry is the bogus start. Blocks begin at multiples of size, which is at
            // least 8, so none begins at 1.
            uint starts[4] = {0, 0, 0, 1};
            for (uint i = 0; i < 3; ++i)
                ASSERT_TRUE(AllocateBlock(list.indices, size, starts[i]));
            for (uint block : c.freed)
                FreeBlock(list.indices, starts[block]);
            EXPECT_EQ(Blocks(BlockList(list.indices)), c.afterFree);

            // The case that frees nothing leaves a full store, where a further request would test
            // growth instead, so it stops at the block list.
            if (c.succeeds)
            {
                LogCapture log;
                uint start = ~0u;
                EXPECT_TRUE(AllocateBlock(list.indices, c.request, start));
                EXPECT_EQ(start, c.start);
                EXPECT_EQ(log.count("Performance warning: defragmenting the vertex data store to try to free up some "
                                    "memory"),
                          c.defragments ? 1u : 0u);
                // Growing would also satisfy the request, so its absence shows that the space came
                // from the freed blocks.
                EXPECT_EQ(log.count("growing"), 0u);
            }
        }
    }
}

// Growth makes new storage, copies the old contents on the GPU and only then lets the old go;
// every block keeps its offset and its contents.
TEST_F(VertexDataStoreTest, GrowthKeepsEveryBlockAndItsContents)
{
    // The store grows by half its size or by the request, whichever is larger. In the first case
    // 1000 becomes 1500: the free tail of 200 gains 500, gives 400 to the request and keeps 300.
    // In the third, 1200 exceeds 500, so 1000 becomes 2200 and 1400 - 1200 leaves 200. The
    // warnings say 1MiB although 500 vertices are just 24000 bytes, so the figure is rounded up.
    const struct
    {
        const char* name;
        bool indices;
        uint first;
        uint second;
        uint secondStart;
        std::vector<BlockView> blocks;
        const char* warning;
    } cases[] = {
        {"vertices, free tail extended",
         false,
         800,
         400,
         800,
         {{0, 800, true}, {800, 400, true}, {1200, 300, false}},
         "Performance warning: growing the vertex data store by 1MiB to satisfy allocation request of 400 vertices"},
        {"vertices, full store gets a new tail",
         false,
         1000,
         16,
         1000,
         {{0, 1000, true}, {1000, 16, true}, {1016, 484, false}},
         "Performance warning: growing the vertex data store by 1MiB to satisfy allocation request of 16 vertices"},
        {"indices, request larger than half",
         true,
         800,
         1200,
         800,
         {{0, 800, true}, {800, 1200, true}, {2000, 200, false}},
         "Performance warning: growing the vertex data store by 1MiB to satisfy allocation request of 1200 indices"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VertexDataStore::Create(1000, 1000, 16), ERROR_CODE_NONE);
        BufferBase& buffer = ListBuffer(c.indices);
        // Kept to show that growth leaves the buffer object at its address, on which other holders
        // of the reference, such as this test, rely.
        const BufferBase* const bufferObject = &buffer;
        uint first = ~0u;
        ASSERT_TRUE(AllocateBlock(c.indices, c.first, first));
        // Covers exactly the first block, in bytes: 800 vertices are 38400 bytes and 800 indices
        // are 3200.
        const std::vector<uint8> pattern = Pattern(size_t(c.first) * buffer.getElementSize());
        glNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(pattern.size()), pattern.data());
        const GLuint oldName = buffer.getBuffer();

        LogCapture log;
        uint second = ~0u;
        ASSERT_TRUE(AllocateBlock(c.indices, c.second, second));
        EXPECT_EQ(second, c.secondStart);
        EXPECT_EQ(log.count(c.warning), 1u);
        EXPECT_EQ(ListBuffer(c.indices).getBuffer(), buffer.getBuffer());
        EXPECT_EQ(&ListBuffer(c.indices), bufferObject);
        // The names can be compared because the old buffer is still alive when the new one is
        // made, so GL cannot hand out the same name again.
        EXPECT_NE(buffer.getBuffer(), oldName);
        EXPECT_FALSE(glIsBuffer(oldName));

        EXPECT_EQ(Blocks(BlockList(c.indices)), c.blocks);
        // The blocks tile the buffer without a gap, so the end of the last one is the capacity:
        // 1200 + 300 = 1500 in the first case.
        EXPECT_EQ(buffer.getElementCount(), std::get<0>(c.blocks.back()) + std::get<1>(c.blocks.back()));
        EXPECT_EQ(ReadElements<uint8>(buffer, 0, pattern.size()), pattern);

        // A vertex array refers to buffers by name, so it has to be pointed at the new storage
        // after growth; otherwise draws would still go to the deleted buffer.
        ExpectTheBoundVertexArrayNamesTheStore();
        EXPECT_EQ(VertexDataStore::Destroy(), ERROR_CODE_NONE);
    }
}

// A store that cannot get larger storage fails the request and keeps serving what it has.
TEST_F(VertexDataStoreTest, FailedGrowthKeepsEveryMesh)
{
    // Two different refusals. The first two counts fit a block, but their storage passes 4 GiB, so
    // growth is tried and rejected as an invalid argument. 0xFFFFFFFF cannot be stored beside the
    // used flag in a block's count, so it ends with the other message and an out of memory code.
    const struct
    {
        const char* name;
        bool indices;
        uint request;
        const char* message;
    } cases[] = {
        {"vertex storage past 4 GiB", false, 0x6000000,
         "Unable to grow the vertex data store; cannot satisfy allocation request of 100663296 vertices (0x2: "
         "Invalid argument)"},
        {"index storage past 4 GiB", true, 0x40000000,
         "Unable to grow the vertex data store; cannot satisfy allocation request of 1073741824 indices (0x2: "
         "Invalid argument)"},
        {"more vertices than a block holds", false, 0xFFFFFFFFu,
         "Unable to satisfy allocation request of 4294967295 vertices (0x7: Out of memory)"},
        {"more indices than a block holds", true, 0xFFFFFFFFu,
         "Unable to satisfy allocation request of 4294967295 indices (0x7: Out of memory)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VertexDataStore::Create(1000, 1000, 16), ERROR_CODE_NONE);
        BufferBase& buffer = ListBuffer(c.indices);
        uint first = ~0u;
        ASSERT_TRUE(AllocateBlock(c.indices, 800, first));
        const std::vector<uint8> pattern = Pattern(size_t(800) * buffer.getElementSize());
        glNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(pattern.size()), pattern.data());
        const GLuint name = buffer.getBuffer();
        // Taken before the failing request, so a tail that was extended or split too early would
        // show: the list must still be 800 used and 200 free.
        const std::vector<BlockView> blocks = Blocks(BlockList(c.indices));

        LogCapture log;
        uint start = 12345;
        EXPECT_FALSE(AllocateBlock(c.indices, c.request, start));
        // A failed request leaves the caller's start as it was.
        EXPECT_EQ(start, 12345u);
        EXPECT_EQ(log.count(c.message), 1u);
        // The warning belongs to growth that succeeded; a failed attempt reports only its error.
        EXPECT_EQ(log.count("Performance warning: growing"), 0u);
        EXPECT_EQ(buffer.getBuffer(), name);
        EXPECT_EQ(buffer.getElementCount(), 1000u);
        EXPECT_EQ(Blocks(BlockList(c.indices)), blocks);
        EXPECT_EQ(ReadElements<uint8>(buffer, 0, pattern.size()), pattern);
        ExpectTheBoundVertexArrayNamesTheStore();

        // The store goes on serving requests that fit.
        uint next = ~0u;
        EXPECT_TRUE(AllocateBlock(c.indices, 100, next));
        // The 200 free elements behind the first block are still there, so the next block starts
        // at 800.
        EXPECT_EQ(next, 800u);
        EXPECT_EQ(VertexDataStore::Destroy(), ERROR_CODE_NONE);
    }
}

// Every base instance of a grown draw-command pool gets its draw id; the buffer never shrinks.
TEST_F(VertexDataStoreTest, DrawIdsFollowTheDrawCommandPool)
{
    ASSERT_EQ(Rendering::Initialize(64, 16, 64), ERROR_CODE_NONE);
    ASSERT_EQ(VertexDataStore::Create(16, 16, 64), ERROR_CODE_NONE);
    VertexDataStore* store = VertexDataStore::GetInstance();
    // Frame count 7 selects pool 2, as the assertion on the range shows; 9 below selects pool 4.
    m_application.m_frameCount = 7;
    const BufferRange range = RenderInterface::AllocateDrawCommands(33000);
    ASSERT_EQ(range.m_texture, &RenderInterface::s_drawCommandBufferPool[2]);
    const uint count = RenderInterface::s_drawCommandBufferPool[2].getElementCount();
    // (64 + 33000) + 16532 + 1.
    EXPECT_EQ(count, 49597u);
    // The test has not called growDrawIds itself: growing the command pool has already lengthened
    // the id buffer to match.
    EXPECT_EQ(store->m_drawIdBuffer->getElementCount(), count);
    std::vector<std::int32_t> expected(count);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ReadElements<std::int32_t>(*store->m_drawIdBuffer, 0, count), expected);
    ExpectTheBoundVertexArrayNamesTheStore();

    m_application.m_frameCount = 8;
    // The buffer already covers what is needed, so the call succeeds and leaves the length alone.
    EXPECT_TRUE(store->growDrawIds());
    EXPECT_EQ(store->m_drawIdBuffer->getElementCount(), count);

    // Without heap for the id array the old, shorter buffer stays and the failure is told.
    m_application.m_frameCount = 9;
    // Starting at 60 leaves almost nothing of the pool, and 60000 more commands take it past the
    // 49597 ids that exist. The ids therefore have to grow as well, which the empty heap prevents.
    RenderInterface::s_drawCommandBufferPool[4].m_allocationOffset = 60;
    LogCapture log;
    {
        ScopedAllocator allocator(0);
        RenderInterface::AllocateDrawCommands(60000);
    }
    const uint grown = RenderInterface::s_drawCommandBufferPool[4].getElementCount();
    // The pool itself still grows without heap, so draws beyond the old id count become possible;
    // that is what the message warns about.
    EXPECT_GT(grown, count);
    EXPECT_EQ(log.count("Failed to allocate " + std::to_string(grown) +
                        " draw IDs, rendering will be corrupted (0x7: Out of memory)"),
              1u);
    EXPECT_EQ(store->m_drawIdBuffer->getElementCount(), count);
}

namespace
{
    // Mirrors the store's vertex format. The fourth floats of position and normal are padding that
    // the attributes skip.
    struct Vertex
    {
        float position[4];
        float normal[4];
        float texCoord[2];
        float texCoord2[2];
    };
    static_assert(sizeof(Vertex) == 48);

    // Writes a quad from x0 to x1 over the whole height whose attributes carry the given values.
    void WriteQuad(Vertex* vertices, float x0, float x1, float normalY, float u, float v2)
    {
        // Corners run round the quad, which lets the indices 0, 1, 2 and 0, 2, 3 split it into two
        // triangles.
        const float corners[4][2] = {{x0, -1}, {x1, -1}, {x1, 1}, {x0, 1}};
        for (uint i = 0; i < 4; ++i)
            vertices[i] = Vertex{{corners[i][0], corners[i][1], 0, 0}, {0, normalY, 0, 0}, {u, 0}, {0, v2}};
    }

    // Each pixel shows the normal's y, the first texture coordinate's u, the second's v and the
    // draw id that the store's per-instance attribute gave the draw.
    std::vector<float> DrawTwoQuads(GLuint program, const BufferRange& commands)
    {
        GLuint target = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &target);
        // A float target keeps values above 1, such as the draw id 9, unclamped and exact.
        glTextureStorage2D(target, 1, GL_RGBA32F, 64, 64);
        GLuint framebuffer = 0;
        glCreateFramebuffers(1, &framebuffer);
        glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, target, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glViewport(0, 0, 64, 64);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glUseProgram(program);
        // Draws through whichever vertex array and indirect buffer are bound, since neither is
        // bound here. The command offset is in bytes from the start of that buffer, and stride 0
        // means the commands are tightly packed.
        glMultiDrawElementsIndirect(GL_TRIANGLES, GL_UNSIGNED_INT,
                                    reinterpret_cast<const void*>(uintptr_t(commands.m_start) * sizeof(DrawCommand)),
                                    GLsizei(commands.m_count), 0);
        std::vector<float> pixels(64 * 64 * 4);
        glReadPixels(0, 0, 64, 64, GL_RGBA, GL_FLOAT, pixels.data());
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &framebuffer);
        glDeleteTextures(1, &target);
        return pixels;
    }
} // namespace

// Meshes in the shared buffers are drawn by one indirect multi-draw through the store's vertex
// array, before and after the store grows.
TEST_F(VertexDataStoreTest, MeshesDrawThroughTheStoreBeforeAndAfterGrowth)
{
    ASSERT_EQ(Rendering::Initialize(64, 16, 64), ERROR_CODE_NONE);
    // Eight vertices are just enough for two quads, so the allocation after the first drawing has
    // to grow the store.
    ASSERT_EQ(VertexDataStore::Create(8, 16, 64), ERROR_CODE_NONE);
    const GLuint program = TestSupport::BuildProgram({}, R"(#version 450
        layout(location = 0) in vec3 a_position;
        layout(location = 1) in vec3 a_normal;
        layout(location = 2) in vec2 a_texCoord;
        layout(location = 3) in vec2 a_texCoord2;
        layout(location = 4) in int a_drawId;
        flat out vec4 v_value;
        void main()
        {
            v_value = vec4(a_normal.y, a_texCoord.x, a_texCoord2.y, float(a_drawId));
            gl_Position = vec4(a_position, 1.0);
        })",
                                                     R"(#version 450
        flat in vec4 v_value;
        out vec4 o_color;
        void main() { o_color = v_value; })");
    ASSERT_NE(program, 0u);
    // With culling off, the winding of the quads cannot hide them. It is switched on again at the
    // end.
    glDisable(GL_CULL_FACE);

    VertexDataStore* store = VertexDataStore::GetInstance();
    uint vertexStarts[2];
    uint indexStarts[2];
    Vertex vertices[8];
    for (uint quad = 0; quad < 2; ++quad)
    {
        ASSERT_TRUE(store->allocateVertexBlock(4, vertexStarts[quad]));
        ASSERT_TRUE(store->allocateIndexBlock(6, indexStarts[quad]));
    }
    WriteQuad(vertices, -1, 0, 0.25f, 0.5f, 0.75f);
    WriteQuad(vertices + 4, 0, 1, 0.125f, 0.375f, 0.625f);
    // Indices count from the quad's own first vertex. The base vertex in each command moves them
    // to where the block lies, so both quads share this array.
    const uint quadIndices[6] = {0, 1, 2, 0, 2, 3};
    for (uint quad = 0; quad < 2; ++quad)
    {
        glNamedBufferSubData(store->m_vertexBuffer->getBuffer(), GLintptr(vertexStarts[quad] * sizeof(Vertex)),
                             4 * sizeof(Vertex), vertices + 4 * quad);
        glNamedBufferSubData(store->m_indexBuffer->getBuffer(), GLintptr(indexStarts[quad] * sizeof(uint)),
                             sizeof(quadIndices), quadIndices);
    }
    const BufferRange commands = RenderInterface::AllocateDrawCommands(2);
    ASSERT_EQ(commands.m_count, 2u);
    // The range may begin anywhere in the mapped pool, so the commands are written from m_start
    // on.
    auto* written = static_cast<DrawCommand*>(commands.m_texture->getMappedData()) + commands.m_start;
    // The right quad is drawn as instance 5, the left as instance 9: the draw id is the base instance.
    written[0] = DrawCommand{6, 1, indexStarts[1], std::int32_t(vertexStarts[1]), 5};
    // The commands stand in the opposite order to the quads, and 5 and 9 match neither position. A
    // shader value of 9 can therefore only come from element 9 of the id buffer.
    written[1] = DrawCommand{6, 1, indexStarts[0], std::int32_t(vertexStarts[0]), 9};

    // All values are exact in binary, so the pixels can be compared for equality.
    const float left[4] = {0.25f, 0.5f, 0.75f, 9.0f};
    const float right[4] = {0.125f, 0.375f, 0.625f, 5.0f};
    // The growing allocations end the loop body: the first pass draws from the small buffers, the
    // second from their replacements with the same commands.
    for (const char* phase : {"before growth", "after growth"})
    {
        SCOPED_TRACE(phase);
        const std::vector<float> pixels = DrawTwoQuads(program, commands);
        // The quads meet at clip x 0, which is pixel column 32, so 2 and 30 lie in the left quad
        // and 34 and 61 in the right.
        const struct
        {
            uint x;
            uint y;
            const float* expected;
        } samples[] = {{2, 2, left}, {30, 60, left}, {34, 3, right}, {61, 61, right}};
        for (const auto& s : samples)
        {
            SCOPED_TRACE("pixel " + std::to_string(s.x) + ", " + std::to_string(s.y));
            // Rows follow each other from the bottom with four floats a pixel: pixel 34, 3 starts
            // at (3 * 64 + 34) * 4 = 904.
            const float* pixel = &pixels[(s.y * 64 + s.x) * 4];
            EXPECT_EQ(std::vector<float>(pixel, pixel + 4), std::vector<float>(s.expected, s.expected + 4));
        }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

        // Both buffers run out and grow; the quads stay where they were.
        uint start = 0;
        ASSERT_TRUE(store->allocateVertexBlock(100, start));
        ASSERT_TRUE(store->allocateIndexBlock(100, start));
    }
    glEnable(GL_CULL_FACE);
    glDeleteProgram(program);
}
