/*
 * Hands out ranges of one shared vertex buffer and one shared index buffer, and keeps the vertex
 * array that reads them. Free and used ranges form one linked list per buffer, whose head node
 * sits in the store itself. An allocation tries first fit, then merges neighbouring free blocks,
 * then grows the buffer. Create() must succeed before GetInstance() returns a store, and Destroy()
 * makes it null again. When a buffer gets new storage, the vertex array is set up again and
 * rebound.
 */
#include "Rendering/VertexDataStore.h"

#include "Memory.h"
#include "Rendering/Buffer.h"
#include "Rendering/Draw.h"
#include "Rendering/Rendering.h"

#include <GL/glew.h>

#include <algorithm>
#include <new>
#include <numeric>
#include <utility>

namespace Rendering
{
    // The store object itself is static; s_store points to it only once Create() has succeeded, so
    // a null s_store means that there is no usable store.
    VertexDataStore VertexDataStore::s_instance;
    VertexDataStore* VertexDataStore::s_store = nullptr;
    uint64 VertexDataStore::s_writeCount = 0;

    namespace
    {
        // 0x80000000 - 1 = 0x7FFFFFFF, the largest count that leaves the used bit clear.
        constexpr uint MAX_BLOCK_COUNT = VertexDataStore::BLOCK_USED - 1;

        // Constructs in place in memory from Memory::Allocate, so DeleteBuffer() has to undo both
        // halves by hand. Null means that the memory ran out; the storage comes with a later
        // create().
        BufferBase* NewBuffer(uint elementSize, uint target)
        {
            void* memory = Memory::Allocate(sizeof(BufferBase));
            return memory ? new (memory) BufferBase(elementSize, target) : nullptr;
        }

        // The destructor runs first, then the memory goes back. The caller's pointer is nulled
        // through the reference, which lets release() run on a half-made store or a second time.
        void DeleteBuffer(BufferBase*& buffer)
        {
            if (!buffer)
                return;
            buffer->BufferBase::~BufferBase();
            Memory::Free(buffer);
            buffer = nullptr;
        }

        // 0, 1, ..., count - 1, so that an indirect draw with base instance k sees draw id k.
        std::int32_t* MakeDrawIds(uint count)
        {
            // At least one element is requested, so a count of 0 is not mistaken for a failed
            // allocation.
            auto* ids = static_cast<std::int32_t*>(Memory::Allocate(std::max<size_t>(count, 1) * sizeof(std::int32_t)));
            if (ids)
                std::iota(ids, ids + count, 0);
            return ids;
        }

        bool IsFree(const VertexDataStore::Block& block)
        {
            return (block.m_count & VertexDataStore::BLOCK_USED) == 0;
        }

        // Needs a free block, since the counts are added whole and a used bit would end up in the
        // sum. {10, 10} followed by a free {20, 80} becomes {10, 90}; the first used block ends
        // the run.
        void AbsorbFollowingFreeBlocks(VertexDataStore::Block& block)
        {
            while (VertexDataStore::Block* next = block.m_next)
            {
                if (!IsFree(*next))
                    return;
                block.m_count += next->m_count;
                // The link has to be read before the node goes back to the free list.
                block.m_next = next->m_next;
                FreeList<VertexDataStore::Block>::Delete(next);
            }
        }

        // Reports the offset through start, which stays untouched on failure. The count shares
        // m_count with the used bit, so it must not exceed MAX_BLOCK_COUNT.
        bool TakeFirstFit(VertexDataStore::Block& list, uint count, uint& start)
        {
            for (VertexDataStore::Block* block = &list; block; block = block->m_next)
            {
                if (!IsFree(*block) || block->m_count < count)
                    continue;
                if (block->m_count > count)
                {
                    // Taking 30 from a free {0, 100} leaves a used {0, 30} followed by a free {30,
                    // 70}.
                    VertexDataStore::Block* rest = FreeList<VertexDataStore::Block>::Allocate(
                        VertexDataStore::Block{block->m_offset + count, block->m_count - count, block->m_next});
                    // Without a node for the remainder this block cannot be split, but a later
                    // block of exactly the right size needs no node and may still serve.
                    if (!rest)
                        continue;
                    block->m_next = rest;
                }
                block->m_count = count | VertexDataStore::BLOCK_USED;
                start = block->m_offset;
                return true;
            }
            return false;
        }

        // One pass is enough: each free block swallows the whole run of free blocks behind it, so
        // the next node visited is a used one. Used blocks keep their offsets.
        void MergeFreeBlocks(VertexDataStore::Block& list)
        {
            for (VertexDataStore::Block* block = &list; block; block = block->m_next)
                if (IsFree(*block))
                    AbsorbFollowingFreeBlocks(*block);
        }

        // Called after the buffer has grown. A free tail is simply lengthened, so that old and new
        // space can together serve one large request.
        void AppendFreeElements(VertexDataStore::Block& list, uint count)
        {
            VertexDataStore::Block* last = &list;
            while (last->m_next)
                last = last->m_next;
            if (IsFree(*last))
            {
                last->m_count += count;
                return;
            }
            // Without a node the new space stays unused; the blocks already handed out are intact.
            const uint end = last->m_offset + (last->m_count & ~VertexDataStore::BLOCK_USED);
            // Behind a used tail {60, 40}, 50 new elements become a free {100, 50}; the used bit
            // is masked off first because it is not part of the length.
            last->m_next = FreeList<VertexDataStore::Block>::Allocate(VertexDataStore::Block{end, count, nullptr});
        }

        // The head is a member of the store and not a node of its own, so only its followers are
        // deleted and the head is reset to an empty block.
        void ReleaseBlockNodes(VertexDataStore::Block& list)
        {
            while (VertexDataStore::Block* next = list.m_next)
            {
                list.m_next = next->m_next;
                FreeList<VertexDataStore::Block>::Delete(next);
            }
            list = {};
        }
    } // namespace

    // Runs for the static instance, so it makes no GL calls; those wait for Create().
    VertexDataStore::VertexDataStore()
        : m_typeRecord(&TypeRecordOf<VertexDataStore>())
    {
    }

    VertexDataStore* VertexDataStore::GetInstance()
    {
        return s_store;
    }

    // Compares the buffer objects, not their GL names, so it keeps working after grow() has
    // exchanged the storage. Writes to the draw-id buffer are not counted.
    void VertexDataStore::NoteWrite(const BufferBase* buffer)
    {
        if (s_store && buffer && (buffer == s_store->m_vertexBuffer || buffer == s_store->m_indexBuffer))
            ++s_writeCount;
    }

    // Each failure releases what was made so far and leaves s_store null, so that a later call can
    // start over. A call while the store exists changes nothing.
    ErrorCode VertexDataStore::Create(uint maxVertexCount, uint maxIndexCount, uint maxDrawCount)
    {
        if (s_store)
            return ERROR_CODE_ALREADY_INITIALIZED;
        ++s_writeCount;
        VertexDataStore& store = s_instance;

        store.m_vertexBuffer = NewBuffer(VERTEX_SIZE, GL_ARRAY_BUFFER);
        ErrorCode code = store.m_vertexBuffer ? store.m_vertexBuffer->create(maxVertexCount) : ERROR_CODE_OUT_OF_MEMORY;
        if (code != ERROR_CODE_NONE)
        {
            store.release();
            return REPORT_ERROR(code, "Failed to create the vertex buffer object");
        }

        store.m_indexBuffer = NewBuffer(sizeof(uint), GL_ELEMENT_ARRAY_BUFFER);
        code = store.m_indexBuffer ? store.m_indexBuffer->create(maxIndexCount) : ERROR_CODE_OUT_OF_MEMORY;
        if (code != ERROR_CODE_NONE)
        {
            store.release();
            return REPORT_ERROR(code, "Failed to create the index buffer object");
        }

        store.m_drawIdBuffer = NewBuffer(sizeof(std::int32_t), GL_ARRAY_BUFFER);
        // A missing buffer object and missing id data both end in the one error branch below.
        std::int32_t* drawIds = store.m_drawIdBuffer ? MakeDrawIds(maxDrawCount) : nullptr;
        if (!drawIds)
        {
            store.release();
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to allocate the draw id data");
        }
        code = store.m_drawIdBuffer->create(maxDrawCount, CPU_ACCESS_MODE_NONE, drawIds);
        // Freed before the code is checked, so the array goes back on success and on failure.
        Memory::Free(drawIds);
        if (code != ERROR_CODE_NONE)
        {
            store.release();
            return REPORT_ERROR(code, "Failed to create the draw id buffer object");
        }

        GLuint vertexArray = 0;
        glGenVertexArrays(1, &vertexArray);
        if (!vertexArray)
        {
            store.release();
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create the vertex array object");
        }
        store.m_vertexArray = vertexArray;
        store.setUpVertexArray();
        // Each list starts as one free block that spans its whole buffer.
        store.m_vertexBlocks = Block{0, maxVertexCount, nullptr};
        store.m_indexBlocks = Block{0, maxIndexCount, nullptr};
        // Published last, so GetInstance() never returns a store that is only partly built.
        s_store = &store;
        // Every draw of the engine goes through this one vertex array.
        glBindVertexArray(store.m_vertexArray);
        return ERROR_CODE_NONE;
    }

    // Succeeds without a store too. The counter moves here as well, so what was built from the old
    // geometry no longer counts as current.
    ErrorCode VertexDataStore::Destroy()
    {
        if (s_store)
            s_store->release();
        s_store = nullptr;
        ++s_writeCount;
        return ERROR_CODE_NONE;
    }

    void VertexDataStore::release()
    {
        if (m_vertexArray)
        {
            const GLuint vertexArray = m_vertexArray;
            glBindVertexArray(0);
            glDeleteVertexArrays(1, &vertexArray);
            m_vertexArray = 0;
        }
        DeleteBuffer(m_vertexBuffer);
        DeleteBuffer(m_indexBuffer);
        DeleteBuffer(m_drawIdBuffer);
        ReleaseBlockNodes(m_vertexBlocks);
        ReleaseBlockNodes(m_indexBlocks);
    }

    // The attribute pointers record the GL buffers bound at the time of the call, so this has to
    // run again when one of the three buffers may have a new GL name. It ends with no vertex array
    // bound; callers bind it again before drawing.
    void VertexDataStore::setUpVertexArray()
    {
        struct Attribute
        {
            GLuint index;
            GLint componentCount;
            uintptr_t offset;
        };
        // Bytes 12 and 28 pad position and normal to 16 bytes and are not read.
        static constexpr Attribute s_attributes[] = {{0, 3, 0}, {1, 3, 16}, {2, 2, 32}, {3, 2, 40}};

        glBindVertexArray(m_vertexArray);
        glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer->getBuffer());
        for (const Attribute& attribute : s_attributes)
        {
            glVertexAttribPointer(attribute.index, attribute.componentCount, GL_FLOAT, GL_FALSE, VERTEX_SIZE,
                                  reinterpret_cast<const void*>(attribute.offset));
            glEnableVertexAttribArray(attribute.index);
        }
        // Attributes 0 to 3 stay with the vertex buffer, because each pointer call has already
        // captured its binding.
        glBindBuffer(GL_ARRAY_BUFFER, m_drawIdBuffer->getBuffer());
        // The integer variant hands the ids to the shader as integers, without conversion to
        // float.
        glVertexAttribIPointer(4, 1, GL_INT, sizeof(std::int32_t), nullptr);
        // Advances once per instance, counted from the base instance: a draw with base instance 7
        // reads element 7 for its first instance.
        glVertexAttribDivisor(4, 1);
        glEnableVertexAttribArray(4);
        // This binding is part of the vertex array's state, so it is made while the array is
        // bound, and the array is unbound without clearing it first.
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer->getBuffer());
        glBindVertexArray(0);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }

    bool VertexDataStore::allocateVertexBlock(uint count, uint& start)
    {
        return allocateBlock(false, count, start);
    }

    bool VertexDataStore::allocateIndexBlock(uint count, uint& start)
    {
        return allocateBlock(true, count, start);
    }

    void VertexDataStore::freeVertexBlock(uint start)
    {
        FreeBlock(m_vertexBlocks, start);
    }

    void VertexDataStore::freeIndexBlock(uint start)
    {
        FreeBlock(m_indexBlocks, start);
    }

    // Walks from the head to the block whose offset equals start exactly. An offset that begins no
    // block frees nothing.
    void VertexDataStore::FreeBlock(Block& list, uint start)
    {
        ++s_writeCount;
        // A freed block is not merged with a free block before it; allocation merges on demand.
        for (Block* block = &list; block; block = block->m_next)
        {
            if (block->m_offset != start)
                continue;
            block->m_count &= ~BLOCK_USED;
            // With used {0, 10} and {10, 10} before a free {20, 80}, freeing the second and then
            // the first gives {0, 100}; the other order leaves {0, 10} and {10, 90}.
            AbsorbFollowingFreeBlocks(*block);
            return;
        }
    }

    bool VertexDataStore::allocateBlock(bool indices, uint count, uint& start)
    {
        // Counted before the outcome is known, so a request that fails moves the counter too.
        ++s_writeCount;
        Block& list = indices ? m_indexBlocks : m_vertexBlocks;
        const BufferBase& buffer = indices ? *m_indexBuffer : *m_vertexBuffer;
        const char* elementName = indices ? "indices" : "vertices";

        const uint64 granule = std::max(buffer.getAlignment(), 1u);
        // Rounds up to a multiple of the alignment: with a granule of 4, a count of 5 becomes (5 +
        // 3) / 4 * 4 = 8. Counts of 0 and 1 both take one granule, so no block is handed out
        // empty.
        const uint64 rounded = count < 2 ? granule : (uint64(count) + granule - 1) / granule * granule;
        // A block cannot describe more; rounding must not wrap a huge request round to a small one.
        if (rounded > MAX_BLOCK_COUNT)
        {
            LOG_MESSAGE("Unable to satisfy allocation request of %u %s (0x%x: %s)", count, elementName,
                        ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            return false;
        }
        const uint n = uint(rounded);

        if (TakeFirstFit(list, n, start))
            return true;

        LOG_MESSAGE("Performance warning: defragmenting the vertex data store to try to free up some memory");
        // Walking the whole list is left until a plain first fit has failed.
        MergeFreeBlocks(list);
        if (TakeFirstFit(list, n, start))
            return true;

        // Read now because buffer refers to the object whose storage grow() replaces; afterwards
        // it reports the new size.
        const uint64 oldByteSize = buffer.getByteSize();
        const ErrorCode code = grow(indices, n);
        if (code != ERROR_CODE_NONE)
        {
            LOG_MESSAGE("Unable to grow the vertex data store; cannot satisfy allocation request of %u %s (0x%x: %s)",
                        n, elementName, code, GetErrorString(code));
            return false;
        }
        // The growth is rounded up to whole MiB: 1500000 bytes are logged as 2.
        LOG_MESSAGE("Performance warning: growing the vertex data store by %lluMiB to satisfy allocation request "
                    "of %u %s",
                    (unsigned long long)((buffer.getByteSize() - oldByteSize + 0xFFFFF) >> 20), n, elementName);
        // Growth adds at least n elements at the end, so a miss here means that a list node could
        // not be allocated.
        if (TakeFirstFit(list, n, start))
            return true;

        LOG_MESSAGE("Unable to satisfy allocation request of %u %s (0x%x: %s)", n, elementName,
                    ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
        return false;
    }

    // The new storage is made and filled before the old one goes, so that a failed growth leaves
    // every block already handed out where it was, with its contents.
    ErrorCode VertexDataStore::grow(bool indices, uint count)
    {
        ++s_writeCount;
        Block& list = indices ? m_indexBlocks : m_vertexBlocks;
        BufferBase& buffer = indices ? *m_indexBuffer : *m_vertexBuffer;

        BufferBase previous(buffer.getElementSize(), buffer.getTarget());
        // The old storage moves into the local object, and buffer is left empty for create().
        previous.exchangeStorage(buffer);
        const uint previousCount = previous.getElementCount();
        // At least half as much again, so that the number of growths stays logarithmic.
        const uint extra = std::max(count, (previousCount + 1) >> 1);
        // Added in 64 bits so that a sum beyond the 32-bit range is seen below instead of
        // wrapping. With 100 elements and a request for 10, extra is 50 and the new count 150.
        const uint64 newCount = uint64(previousCount) + extra;

        // Puts the old storage back, which keeps serving every block handed out.
        const auto keepPrevious = [&](ErrorCode code, const char* step)
        {
            // The new storage has to go first, as the exchange then hands the old one back to
            // buffer.
            buffer.destroy();
            previous.exchangeStorage(buffer);
            // Creating an element buffer rebinds the bound vertex array's index buffer.
            setUpVertexArray();
            glBindVertexArray(m_vertexArray);
            return ReportError(code, __FILE__, __LINE__, "`%s' failed", step);
        };
        ErrorCode code = newCount > UINT32_MAX ? ERROR_CODE_INVALID_ARGUMENT : buffer.create(uint(newCount));
        if (code != ERROR_CODE_NONE)
            return keepPrevious(code, indices ? "m_indexBuffer->create(newIndexCount)"
                                              : "m_vertexBuffer->create(newVertexCount)");
        // An empty buffer has nothing to carry over, so the copy is skipped.
        code = previousCount != 0 ? RenderInterface::Copy(buffer, previous) : ERROR_CODE_NONE;
        if (code != ERROR_CODE_NONE)
            return keepPrevious(code, indices ? "RenderInterface::Copy(*m_indexBuffer, indexBuffer)"
                                              : "RenderInterface::Copy(*m_vertexBuffer, vertexBuffer)");
        // The list is extended only after the copy has succeeded, so it never describes elements
        // that the storage lacks.
        AppendFreeElements(list, extra);
        // The vertex array still refers to the old GL buffers, and previous gives up the old
        // storage when this method returns.
        setUpVertexArray();
        glBindVertexArray(m_vertexArray);
        return ERROR_CODE_NONE;
    }

    bool VertexDataStore::growDrawIds()
    {
        const uint count = RenderInterface::s_drawCommandBufferPool[GetFrameSlot()].getElementCount();
        // The buffer only gets longer: a smaller pool in another frame slot is served by the ids
        // already there.
        if (m_drawIdBuffer->getElementCount() >= count)
            return true;
        std::int32_t* drawIds = MakeDrawIds(count);
        if (!drawIds)
        {
            LOG_MESSAGE("Failed to allocate %u draw IDs, rendering will be corrupted (0x%x: %s)", count,
                        ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            return false;
        }
        const ErrorCode code = m_drawIdBuffer->create(count, CPU_ACCESS_MODE_NONE, drawIds);
        Memory::Free(drawIds);
        if (code != ERROR_CODE_NONE)
        {
            LOG_MESSAGE("Failed to allocate %u draw IDs, rendering will be corrupted (0x%x: %s)", count, code,
                        GetErrorString(code));
            return false;
        }
        // create() may have replaced the GL buffer that attribute 4 reads from.
        setUpVertexArray();
        glBindVertexArray(m_vertexArray);
        return true;
    }
} // namespace Rendering
