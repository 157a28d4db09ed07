#pragma once

#include "Error.h"
#include "TypeRecord.h"

namespace Rendering
{
    class BufferBase;

    // Every mesh's vertices and indices live in one shared vertex buffer and one shared index
    // buffer, so that any pass draws all its meshes with one indirect multi-draw over one vertex
    // array. Meshes get contiguous blocks of each; the buffers only grow. Main thread only.
    class VertexDataStore
    {
    public:
        // Bit 31 of m_count marks a block in use, so a block holds at most 0x7FFFFFFF elements.
        struct Block
        {
            uint m_offset;
            uint m_count;
            Block* m_next;
        };
        static constexpr uint BLOCK_USED = 0x80000000u;
        static constexpr uint VERTEX_SIZE = 48;

        static ErrorCode Create(uint maxVertexCount, uint maxIndexCount, uint maxDrawCount);
        static ErrorCode Destroy();
        // Null while the store does not exist.
        static VertexDataStore* GetInstance();

        // At least `count` consecutive elements; the first one through `start`. Blocks keep their
        // offsets for their whole life, also when the store grows.
        bool allocateVertexBlock(uint count, uint& start);
        bool allocateIndexBlock(uint count, uint& start);
        void freeVertexBlock(uint start);
        void freeIndexBlock(uint start);

        // Makes the draw-id buffer as long as the current slot's draw-command pool, so that every
        // base instance of that pool has its draw id.
        bool growDrawIds();

        uint getVertexArray() const { return m_vertexArray; }

        // Counts every event that may have changed the stored geometry: a kernel or a copy writing
        // either buffer, a block taken or given back, the store made, grown or destroyed. What is
        // built from the geometry holds while the count stays.
        static uint64 GetWriteCount() { return s_writeCount; }
        // Counts a write into `buffer` when it is one of the store's.
        static void NoteWrite(const BufferBase* buffer);

        const TypeRecord* m_typeRecord;
        uint m_vertexArray = 0;
        BufferBase* m_vertexBuffer = nullptr;
        BufferBase* m_indexBuffer = nullptr;
        BufferBase* m_drawIdBuffer = nullptr;
        // Each list tiles its buffer from element 0 to the capacity in ascending offsets.
        Block m_vertexBlocks{};
        Block m_indexBlocks{};

    private:
        VertexDataStore();

        // The vertex list with its buffer, or the index list with its buffer.
        bool allocateBlock(bool indices, uint count, uint& start);
        ErrorCode grow(bool indices, uint count);
        void setUpVertexArray();
        // Deletes the vertex array and buffers made so far and returns the block nodes.
        void release();
        static void FreeBlock(Block& list, uint start);

        static VertexDataStore s_instance;
        static VertexDataStore* s_store;
        static uint64 s_writeCount;
    };
} // namespace Rendering

REFLECT_TYPE(Rendering::VertexDataStore, "Rendering::VertexDataStore");
