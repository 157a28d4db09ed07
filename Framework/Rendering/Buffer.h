#pragma once

#include "Rendering/Texture.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <cstdint>

namespace Rendering
{
    // Bit 0 maps the buffer for reading, bit 1 for writing; 3 does both.
    enum CpuAccessMode : uint
    {
        CPU_ACCESS_MODE_NONE = 0,
        CPU_ACCESS_MODE_READ = 1,
        CPU_ACCESS_MODE_WRITE = 2,
    };

    // The GL binding targets by value, so that this header needs no GL header.
    enum BufferTarget : uint
    {
        BUFFER_TARGET_ARRAY = 0x8892,
        BUFFER_TARGET_ELEMENT_ARRAY = 0x8893,
        BUFFER_TARGET_UNIFORM = 0x8A11,
        BUFFER_TARGET_TEXTURE = 0x8C2A,
        BUFFER_TARGET_SHADER_STORAGE = 0x90D2,
        BUFFER_TARGET_ATOMIC_COUNTER = 0x92C0,
    };

    // A GL buffer of equally sized elements with a texture view of the same storage, optionally
    // mapped persistently; its fences tell when the GPU no longer reads a mapped range.
    class BufferBase : public TextureBase
    {
    public:
        struct Fence
        {
            uint m_start;
            uint m_count;
            void* m_sync;
            Fence* m_next;
        };

        BufferBase(uint elementSize, uint target);
        ~BufferBase();

        // Replaces any storage held; the old contents are not carried over. A failure leaves the
        // buffer as it was.
        ErrorCode create(uint count, uint cpuAccessMode = CPU_ACCESS_MODE_NONE, const void* data = nullptr);
        ErrorCode destroy();

        // Swaps the GL storage (buffer, texture view, mapping, sizes, allocation offset and
        // fences) with another buffer of the same element size and target, so that a buffer
        // object that other code holds keeps its identity while its storage is replaced.
        void exchangeStorage(BufferBase& other);

        // Marks elements [start, start + count) as read by the GPU commands issued so far.
        void insertFence(uint start, uint count);
        // Blocks until the GPU is past every fence overlapping [start, start + count).
        void waitForFences(uint start, uint count);
        void releaseFences();

        uint64 getSizeInBytes() const override { return m_byteSize; }

        uint getBuffer() const { return m_buffer; }
        uint getElementSize() const { return m_elementSize; }
        uint getByteSize() const { return m_byteSize; }
        uint getElementCount() const { return m_byteSize / m_elementSize; }
        uint getAlignment() const { return m_alignment; }
        void* getMappedData() const { return m_mappedData; }
        uint getCpuAccessMode() const { return m_cpuAccessMode; }
        uint getTarget() const { return m_target; }
        const Fence* getFences() const { return m_fences; }

        uint m_buffer = 0;
        uint m_cpuAccessMode = CPU_ACCESS_MODE_NONE;
        // Smallest element count whose byte size is a multiple of the target's offset alignment.
        uint m_alignment = 0;
        // Bump offset of the per-frame pools, in elements.
        uint m_allocationOffset = 0;
        void* m_mappedData = nullptr;
        uint m_byteSize = 0;
        Fence* m_fences = nullptr;
        uint m_elementSize;
        uint m_target;
    };

    // The largest storage block a kernel may address, as GL reports it once; 0 when GL cannot say.
    uint64 GetMaxStorageBlockSize();
    // Whether a block of that many bytes can be bound whole (a limit GL cannot say refuses nothing).
    bool FitsStorageBlock(uint64 bytes);
    // A storage block larger than GL addresses would be bound truncated and written past its end:
    // such a buffer is refused (ERROR_CODE_OUT_OF_MEMORY) before it is made, and the old one is kept.
    // text names the call in the error.
    ErrorCode CreateFitting(BufferBase& buffer, uint64 count, const char* text);

    template <typename T>
    class StorageBuffer : public BufferBase
    {
    public:
        StorageBuffer()
            : BufferBase(sizeof(T), BUFFER_TARGET_SHADER_STORAGE)
        {
        }
    };

    template <typename T>
    class UniformBuffer : public BufferBase
    {
    public:
        UniformBuffer()
            : BufferBase(sizeof(T), BUFFER_TARGET_UNIFORM)
        {
        }
    };

    // Bound through its texture view only; its offsets align like storage buffers.
    template <typename T>
    class TextureBuffer : public BufferBase
    {
    public:
        TextureBuffer()
            : BufferBase(sizeof(T), BUFFER_TARGET_TEXTURE)
        {
        }
    };

    class AtomicCounterBuffer : public BufferBase
    {
    public:
        AtomicCounterBuffer()
            : BufferBase(4, BUFFER_TARGET_ATOMIC_COUNTER)
        {
        }
    };
} // namespace Rendering

REFLECT_TYPE(Rendering::BufferBase, "Rendering::BufferBase");
REFLECT_TYPE(Rendering::AtomicCounterBuffer, "Rendering::AtomicCounterBuffer");

#define REFLECT_BUFFER_ELEMENT(Type, Name)                                                                             \
    REFLECT_TYPE(Rendering::TextureBuffer<Type>, "Rendering::TextureBuffer<" Name ">");                                \
    REFLECT_TYPE(Rendering::UniformBuffer<Type>, "Rendering::UniformBuffer<" Name ">");                                \
    REFLECT_TYPE(Rendering::StorageBuffer<Type>, "Rendering::StorageBuffer<" Name ">")

REFLECT_BUFFER_ELEMENT(char, "Char");
REFLECT_BUFFER_ELEMENT(uint8, "UInt8");
REFLECT_BUFFER_ELEMENT(int16, "Int16");
REFLECT_BUFFER_ELEMENT(uint16, "UInt16");
REFLECT_BUFFER_ELEMENT(std::int32_t, "Int32");
REFLECT_BUFFER_ELEMENT(uint, "UInt32");
REFLECT_BUFFER_ELEMENT(int64, "Int64");
REFLECT_BUFFER_ELEMENT(uint64, "UInt64");
REFLECT_BUFFER_ELEMENT(float, "float");
REFLECT_BUFFER_ELEMENT(double, "double");
REFLECT_BUFFER_ELEMENT(glm::vec2, "glm::vec2");
REFLECT_BUFFER_ELEMENT(glm::vec3, "glm::vec3");
REFLECT_BUFFER_ELEMENT(glm::vec4, "glm::vec4");
REFLECT_BUFFER_ELEMENT(glm::ivec2, "glm::ivec2");
REFLECT_BUFFER_ELEMENT(glm::ivec3, "glm::ivec3");
REFLECT_BUFFER_ELEMENT(glm::ivec4, "glm::ivec4");
REFLECT_BUFFER_ELEMENT(glm::uvec2, "glm::uvec2");
REFLECT_BUFFER_ELEMENT(glm::uvec3, "glm::uvec3");
REFLECT_BUFFER_ELEMENT(glm::uvec4, "glm::uvec4");

#undef REFLECT_BUFFER_ELEMENT
