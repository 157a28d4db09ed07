/*
 * Creates, maps, fences and destroys OpenGL buffer objects, each paired with a buffer texture that
 * lets shaders read the same storage as texels. Creation builds the new buffer, mapping and
 * texture in locals and hands them to the object only once all have succeeded, so a failed call
 * leaves the previous storage in place. CPU-accessible buffers stay mapped for their whole life,
 * and a linked list of fences records which element ranges the GPU may still be using. Callers add
 * a fence after issuing the commands that use a range and wait on that range before touching it
 * again. These functions make GL calls and need a current context.
 */
#include "Rendering/Buffer.h"

#include "Memory.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

namespace Rendering
{
    // The engine's target and access values go to GL unconverted, so they must equal GL's own
    // constants.
    static_assert(BUFFER_TARGET_ARRAY == GL_ARRAY_BUFFER && BUFFER_TARGET_ELEMENT_ARRAY == GL_ELEMENT_ARRAY_BUFFER &&
                  BUFFER_TARGET_UNIFORM == GL_UNIFORM_BUFFER && BUFFER_TARGET_TEXTURE == GL_TEXTURE_BUFFER &&
                  BUFFER_TARGET_SHADER_STORAGE == GL_SHADER_STORAGE_BUFFER &&
                  BUFFER_TARGET_ATOMIC_COUNTER == GL_ATOMIC_COUNTER_BUFFER);
    static_assert(CPU_ACCESS_MODE_READ == GL_MAP_READ_BIT && CPU_ACCESS_MODE_WRITE == GL_MAP_WRITE_BIT);
    static_assert(sizeof(BufferBase) == 96 && sizeof(StorageBuffer<glm::vec3>) == 96);

    namespace
    {
        // The texture view reads the storage as floats whatever the element type; sizes that no
        // view format divides evenly have no view.
        TexelFormat ChooseViewFormat(uint elementSize)
        {
            // The widest format is tried first, so the order decides sizes that several formats
            // divide: 48 bytes become three RGBA32F texels rather than four RGB32F ones, and 24
            // bytes two RGB32F texels. A size of 20 falls through to five R32F texels, while 2 or
            // 6 matches nothing.
            if (elementSize % 16 == 0)
                return TEXEL_FORMAT_RGBA32F;
            if (elementSize % 12 == 0)
                return TEXEL_FORMAT_RGB32F;
            if (elementSize % 8 == 0)
                return TEXEL_FORMAT_RG32F;
            if (elementSize % 4 == 0)
                return TEXEL_FORMAT_R32F;
            if (elementSize == 1)
                return TEXEL_FORMAT_R8;
            return TEXEL_FORMAT_COUNT;
        }

        // llvmpipe builds a program's machine code once for buffers of a power-of-two size and
        // again for the others that it reads through views: storage stays off powers of two, so
        // that one build serves them all. Sixteen bytes, a texel of the widest format, keep the
        // storage whole texels of every format that divides the size.
        uint StorageSize(uint byteSize)
        {
            // A power of two shares no bit with its predecessor: 64 & 63 is 0, so 64 grows to 80,
            // whereas 48 & 47 is 32 and 48 stays. Zero passes the bit test too and is excluded
            // explicitly.
            return byteSize != 0 && (byteSize & (byteSize - 1)) == 0 ? byteSize + 16 : byteSize;
        }

        // Cleans up a buffer that create() has not yet stored in the object, where destroy() could
        // not find it.
        void UnmapAndDelete(GLenum target, GLuint buffer, bool mapped)
        {
            if (mapped)
            {
                glBindBuffer(target, buffer);
                glUnmapBuffer(target);
                glBindBuffer(target, 0);
            }
            glDeleteBuffers(1, &buffer);
        }
    } // namespace

    // No GL object exists until create() is called; the element size and target stay fixed from
    // here on.
    BufferBase::BufferBase(uint elementSize, uint target)
        : TextureBase(TypeRecordOf<BufferBase>(), TEXTURE_KIND_BUFFER)
        , m_elementSize(elementSize)
        , m_target(target)
    {
        m_sizeMultiplier = 0;
    }

    BufferBase::~BufferBase()
    {
        if (m_buffer)
            destroy();
        releaseFences();
    }

    // The limit is queried on the first call and kept; -1 marks it as not yet asked. A query that
    // writes nothing yields 0, which FitsStorageBlock takes as an unknown limit.
    uint64 GetMaxStorageBlockSize()
    {
        static GLint64 s_size = -1;
        if (s_size < 0)
        {
            GLint64 size = 0;
            glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &size);
            s_size = size;
        }
        return uint64(std::max<GLint64>(s_size, 0));
    }

    bool FitsStorageBlock(uint64 bytes)
    {
        const uint64 limit = GetMaxStorageBlockSize();
        return bytes <= 0xFFFFFFFFull && (limit == 0 || bytes <= limit);
    }

    ErrorCode CreateFitting(BufferBase& buffer, uint64 count, const char* text)
    {
        const uint64 elementSize = buffer.getElementSize();
        // The count is tested first: with both factors below 2^32, the 64-bit product cannot wrap.
        if (count > 0xFFFFFFFFull || !FitsStorageBlock(count * elementSize))
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                "`%s' failed: %llu elements of %llu bytes exceed the %llu bytes of a storage block",
                                text, (unsigned long long)count, (unsigned long long)elementSize,
                                (unsigned long long)GetMaxStorageBlockSize());
        CHECK_STEP(buffer.create(uint(count)), text);
        return ERROR_CODE_NONE;
    }

    ErrorCode BufferBase::create(uint count, uint cpuAccessMode, const void* data)
    {
        // A wrapped 32-bit size would make a buffer far smaller than its callers index.
        const uint64 requestedSize = uint64(count) * m_elementSize;
        if (requestedSize > UINT32_MAX)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT,
                                "The buffer size of %u elements of %u bytes does not fit in 32 bits", count,
                                m_elementSize);
        const uint byteSize = uint(requestedSize);
        const TexelFormat texelFormat = ChooseViewFormat(m_elementSize);
        if (texelFormat == TEXEL_FORMAT_COUNT)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT,
                                "The size of the buffer elements is not aligned to 4, 8, 12, or 16 bytes (%u)",
                                m_elementSize);

        GLuint buffer = 0;
        glGenBuffers(1, &buffer);
        if (!buffer)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create the buffer object");

        // The padding's bytes start as zeros after the caller's.
        const uint storageSize = StorageSize(byteSize);
        // GL reads storageSize bytes from the pointer it is given, which would run past the end of
        // the caller's data once the size is padded.
        void* paddedData = nullptr;
        if (data && storageSize != byteSize)
        {
            paddedData = Memory::AllocateZeroed(storageSize);
            if (!paddedData)
            {
                glDeleteBuffers(1, &buffer);
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to allocate %u bytes (%uMB) of buffer data",
                                    storageSize, uint((uint64(storageSize) + 0xFFFFF) >> 20));
            }
            std::memcpy(paddedData, data, byteSize);
            data = paddedData;
        }

        glBindBuffer(m_target, buffer);
        void* mappedData = nullptr;
        if (cpuAccessMode != CPU_ACCESS_MODE_NONE)
        {
            // A persistent mapping stays valid while the GPU uses the buffer, and a coherent one
            // needs no explicit flushes. It requires immutable storage from glBufferStorage,
            // created with the same flags that the mapping asks for.
            const GLbitfield flags =
                GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT | (cpuAccessMode & (GL_MAP_READ_BIT | GL_MAP_WRITE_BIT));
            glBufferStorage(m_target, GLsizeiptr(storageSize), data, flags);
            Memory::Free(paddedData);
            // Only the requested bytes are mapped, so the padding stays out of the CPU's reach.
            mappedData = glMapBufferRange(m_target, 0, GLsizeiptr(byteSize), flags);
            if (!mappedData)
            {
                glBindBuffer(m_target, 0);
                glDeleteBuffers(1, &buffer);
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to allocate %u bytes (%uMB) of buffer data",
                                    byteSize, uint((uint64(byteSize) + 0xFFFFF) >> 20));
            }
        }
        else
        {
            glBufferData(m_target, GLsizeiptr(storageSize), data, GL_STATIC_DRAW);
            Memory::Free(paddedData);
        }
        glBindBuffer(m_target, 0);

        Internal::ResetTextureUnit0();
        GLuint texture = 0;
        glGenTextures(1, &texture);
        if (!texture)
        {
            UnmapAndDelete(m_target, buffer, mappedData != nullptr);
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create the texture object");
        }
        glBindTexture(GL_TEXTURE_BUFFER, texture);
        // The texture refers to the buffer's storage without copying it, so writes to the buffer
        // show through the view.
        glTexBuffer(GL_TEXTURE_BUFFER, TextureFormat::s_textureFormats[texelFormat].m_internalFormat, buffer);
        glBindTexture(GL_TEXTURE_BUFFER, 0);

        // Only a complete replacement retires the old storage.
        if (m_buffer)
            destroy();

        GLint alignment = 0;
        glGetIntegerv(m_target == GL_UNIFORM_BUFFER ? GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT
                                                    : GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT,
                      &alignment);
        const uint offsetAlignment = alignment > 0 ? uint(alignment) : 1u;

        // The fields are set after the old storage is destroyed, because destroy() zeroes them.
        m_buffer = buffer;
        m_cpuAccessMode = cpuAccessMode;
        m_allocationOffset = 0;
        m_mipCount = 1;
        m_texelFormat = texelFormat;
        m_mappedData = mappedData;
        // Holds the requested size, not the padded one.
        m_byteSize = byteSize;
        // The smallest step in elements whose byte offset GL accepts for a range binding. With an
        // offset alignment of 256 and 48-byte elements the gcd is 16, giving 16 elements, or 768
        // bytes, which is three times 256.
        m_alignment = offsetAlignment / std::gcd(offsetAlignment, m_elementSize);
        m_texture = texture;
        return ERROR_CODE_NONE;
    }

    // Every step checks for its object first, so calling this on an empty buffer is harmless. The
    // object can be created again afterwards.
    ErrorCode BufferBase::destroy()
    {
        if (m_mappedData)
        {
            glBindBuffer(m_target, m_buffer);
            glUnmapBuffer(m_target);
            glBindBuffer(m_target, 0);
        }
        if (m_texture)
        {
            const GLuint texture = m_texture;
            glDeleteTextures(1, &texture);
            invalidateBindings();
        }
        if (m_buffer)
        {
            const GLuint buffer = m_buffer;
            glDeleteBuffers(1, &buffer);
        }
        m_buffer = 0;
        m_cpuAccessMode = CPU_ACCESS_MODE_NONE;
        m_alignment = 0;
        m_allocationOffset = 0;
        m_texture = 0;
        m_mipCount = 0;
        m_mappedData = nullptr;
        m_byteSize = 0;
        // The fences are dropped without waiting, as the ranges they describe went with the
        // storage.
        releaseFences();
        return ERROR_CODE_NONE;
    }

    // The element size and target are not exchanged, so both buffers must agree in them; otherwise
    // sizes and alignment would be read in the wrong units. The fences move along because they
    // guard the storage, not the object.
    void BufferBase::exchangeStorage(BufferBase& other)
    {
        std::swap(m_texture, other.m_texture);
        std::swap(m_mipCount, other.m_mipCount);
        std::swap(m_texelFormat, other.m_texelFormat);
        std::swap(m_buffer, other.m_buffer);
        std::swap(m_cpuAccessMode, other.m_cpuAccessMode);
        std::swap(m_alignment, other.m_alignment);
        std::swap(m_allocationOffset, other.m_allocationOffset);
        std::swap(m_mappedData, other.m_mappedData);
        std::swap(m_byteSize, other.m_byteSize);
        std::swap(m_fences, other.m_fences);
    }

    // Call this after the commands that use the range: the sync object signals once everything
    // issued before it has completed. Buffers without CPU access need no fence, since no mapped
    // pointer reaches them.
    void BufferBase::insertFence(uint start, uint count)
    {
        if (m_cpuAccessMode == CPU_ACCESS_MODE_NONE)
            return;
        Fence* fence = FreeList<Fence>::Allocate(Fence{start, count, nullptr, m_fences});
        if (!fence)
            return;
        fence->m_sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        m_fences = fence;
    }

    void BufferBase::waitForFences(uint start, uint count)
    {
        // In 64 bits, so that a range reaching past 2^32 elements does not wrap round and miss.
        const uint64 end = uint64(start) + count;
        bool warned = false;
        Fence** link = &m_fences;
        while (Fence* fence = *link)
        {
            // Both ranges are half-open, so touching ends do not overlap. A fence over elements 10
            // to 14 is passed over when the wait starts at 15, but holds up a wait for element 14
            // alone.
            if (!(fence->m_start < end && uint64(fence->m_start) + fence->m_count > start))
            {
                link = &fence->m_next;
                continue;
            }
            const GLsync sync = static_cast<GLsync>(fence->m_sync);
            // A poll with no timeout comes first, so that the warning appears only when the CPU
            // really has to stall.
            GLenum result = glClientWaitSync(sync, 0, 0);
            while (result != GL_ALREADY_SIGNALED && result != GL_CONDITION_SATISFIED && result != GL_WAIT_FAILED)
            {
                if (!warned)
                    LOG_MESSAGE("Performance warning: stalling the CPU in order to wait for the GPU to complete");
                warned = true;
                // The flush makes sure the fence reaches the GPU; left in an unsubmitted command
                // queue it might never signal. Each attempt waits up to one second, given in
                // nanoseconds, and an expired one loops again.
                result = glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 1000000000);
            }
            *link = fence->m_next;
            // The fence is already unlinked here, and link stays where it is, so the next pass
            // examines the successor.
            glDeleteSync(sync);
            FreeList<Fence>::Delete(fence);
        }
    }

    void BufferBase::releaseFences()
    {
        while (Fence* fence = m_fences)
        {
            // The head advances before its fence is freed, as the next pointer lives inside it.
            m_fences = fence->m_next;
            glDeleteSync(static_cast<GLsync>(fence->m_sync));
            FreeList<Fence>::Delete(fence);
        }
    }
} // namespace Rendering
