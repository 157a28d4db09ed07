#pragma once

#include "Rendering/Texture.h"

#include <type_traits>

namespace Rendering
{
    // Pools textures that passes need only for a while: a pass borrows a texture of a given
    // description and gives it back, so that steady frames create no GL textures.
    class TextureCache
    {
    public:
        template <typename T>
        struct Entry
        {
            uint8 m_inUse = 0;
            // The turn the texture was last lent or given back.
            uint64 m_lastUsedTurn = 0;
            T m_texture;
            Entry* m_previous = nullptr;
            Entry* m_next = nullptr;
        };

        static ErrorCode Create();
        // Destroys every pooled texture, lent or not; lent textures become invalid.
        static void Destroy();
        // Destroys the free textures; lent ones stay valid.
        static ErrorCode Clear();
        // Ends a turn: destroys the free textures that nothing has borrowed for more than
        // idleTurnLimit turns, so that what one part of a show needed does not stay for the rest.
        static ErrorCode EndTurn(uint idleTurnLimit = IDLE_TURN_LIMIT);
        // Bytes of the pooled textures, lent and free.
        static uint64 GetLentBytes();
        static uint64 GetFreeBytes();
        static constexpr uint IDLE_TURN_LIMIT = 8;

        // A lent texture of the description, or null when none can be had.
        template <typename T>
        static T* Dispense(uint width, uint height, TexelFormat texelFormat, uint mipCount);
        template <typename T>
        static T* Dispense(uint width, uint height, uint depth);

        // True when the texture was lent by the cache and is now free again.
        static bool Release(const TextureBase& texture);

        static bool Exists();

        // The never-created texture of each kind, bound by passes whose borrowing failed.
        template <typename T>
        static T& GetEmptyTexture()
        {
            static T s_emptyTexture;
            return s_emptyTexture;
        }
    };

    template <>
    Texture2D* TextureCache::Dispense<Texture2D>(uint width, uint height, TexelFormat texelFormat, uint mipCount);
    template <>
    Texture2DArray* TextureCache::Dispense<Texture2DArray>(uint width, uint height, uint sliceCount);
    template <>
    Texture3D* TextureCache::Dispense<Texture3D>(uint width, uint height, uint depth);

    namespace Internal
    {
        uint64* AllocateScratchReference();
        void FreeScratchReference(uint64* count);
        void LogScratchDispenseFailure(const TypeRecord& kind, uint width, uint height, uint depth,
                                       TexelFormat texelFormat);
        void LogScratchReleaseFailure(const TypeRecord& kind);
    } // namespace Internal

    // A shared, counted loan of a pooled texture; the last copy to let go gives it back.
    // Dereferencing a handle without a texture yields the kind's empty texture.
    template <typename T>
    class ScratchTexture
    {
    public:
        ScratchTexture() = default;

        // 2D textures.
        ScratchTexture(uint width, uint height, TexelFormat texelFormat, uint mipCount = 1)
        {
            m_count = Internal::AllocateScratchReference();
            if (m_count && TextureCache::Exists())
            {
                m_texture = TextureCache::Dispense<T>(width, height, texelFormat, mipCount);
                *m_count = 1;
            }
            if (!m_texture)
                Internal::LogScratchDispenseFailure(TypeRecordOf<T>(), width, height, 1, texelFormat);
            releaseUnusedCount();
        }

        // 2D arrays (slice count) and 3D textures (depth).
        ScratchTexture(uint width, uint height, uint depth)
        {
            m_count = Internal::AllocateScratchReference();
            if (m_count && TextureCache::Exists())
            {
                m_texture = TextureCache::Dispense<T>(width, height, depth);
                *m_count = 1;
            }
            if (!m_texture)
                Internal::LogScratchDispenseFailure(TypeRecordOf<T>(), width, height, depth, FixedTexelFormat());
            releaseUnusedCount();
        }

        ScratchTexture(const ScratchTexture& other)
            : m_count(other.m_count)
            , m_texture(other.m_texture)
        {
            if (m_count)
                ++*m_count;
        }

        // The other handle's reference is taken before this one's is dropped, so that assigning
        // a handle to itself (or to a copy of itself) never returns the texture it still holds.
        ScratchTexture& operator=(const ScratchTexture& other)
        {
            uint64* count = other.m_count;
            T* texture = other.m_texture;
            if (count)
                ++*count;
            release();
            m_count = count;
            m_texture = texture;
            return *this;
        }

        ~ScratchTexture() { release(); }

        void release()
        {
            if (m_count && --*m_count == 0)
            {
                // Without the cache the texture went with it: the give-back fails without touching it.
                if (m_texture && !(TextureCache::Exists() && TextureCache::Release(*m_texture)))
                    Internal::LogScratchReleaseFailure(TypeRecordOf<T>());
                Internal::FreeScratchReference(m_count);
            }
            m_count = nullptr;
            m_texture = nullptr;
        }

        T& operator*() const { return m_texture ? *m_texture : TextureCache::GetEmptyTexture<T>(); }
        T* operator->() const { return &**this; }

        bool hasTexture() const { return m_texture != nullptr; }
        uint64 getReferenceCount() const { return m_count ? *m_count : 0; }

    private:
        // The format that the cache gives 2D arrays and 3D textures.
        static TexelFormat FixedTexelFormat()
        {
            return std::is_same_v<T, Texture3D> ? TEXEL_FORMAT_R32UI : TEXEL_FORMAT_RGBA32F;
        }

        // A counter cell that never received a count (no cache) is returned at once instead of
        // being kept with no reference to drop; the handle then holds nothing.
        void releaseUnusedCount()
        {
            if (m_count && !m_texture && *m_count == 0)
            {
                Internal::FreeScratchReference(m_count);
                m_count = nullptr;
            }
        }

        uint64* m_count = nullptr;
        T* m_texture = nullptr;
    };
} // namespace Rendering

REFLECT_TYPE(Rendering::TextureCache, "Rendering::TextureCache");
