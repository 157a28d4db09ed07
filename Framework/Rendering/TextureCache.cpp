/*
 * Lends out textures and takes them back for reuse, keeping one circular list of entries per
 * description (dimensions, format and mip count) and one map of such rings per texture class.
 * Dispense takes the free entry at the front of the matching ring, or adds an entry when none is
 * free. Release rebuilds the description from the texture's own fields to find that ring again.
 * EndTurn advances the turn counter that stamps entries and destroys free ones left idle too long,
 * while Clear destroys free ones at once. Create has to run first: without a pool, Dispense
 * returns null and Release returns false.
 */
#include "Rendering/TextureCache.h"

#include "Memory.h"

#include <algorithm>
#include <cstdint>
#include <map>

namespace Rendering
{
    namespace
    {
        // A texture's description: the folded key orders the rings, and the values themselves keep
        // two descriptions that fold to the same key in rings of their own.
        struct Description
        {
            uint64 key;
            uint values[5];

            // The key is computed from the values, so two descriptions compare as equivalent
            // exactly when all five values match. The map order is by hash and says nothing about
            // texture size.
            bool operator<(const Description& other) const
            {
                if (key != other.key)
                    return key < other.key;
                return std::lexicographical_compare(values, values + 5, other.values, other.values + 5);
            }
        };

        // Unused dimensions are passed as 1 by the overloads below. A 256x128 RGBA8 2D texture
        // with one level becomes {256, 128, 1, 18, 1}. Dispensing and releasing must fill the
        // slots in the same way, or a lent texture is looked up in the wrong ring.
        Description Describe(uint a, uint b, uint c, TexelFormat texelFormat, uint mipCount)
        {
            Description description{0x12345678, {a, b, c, uint(texelFormat), mipCount}};
            description.key = HashCombine(description.key, a);
            description.key = HashCombine(description.key, b);
            description.key = HashCombine(description.key, c);
            // The casts sign-extend the format. For the enumerators, 0 to 29, that leaves the
            // value unchanged.
            description.key = HashCombine(description.key, uint64(int64(std::int32_t(texelFormat))));
            description.key = HashCombine(description.key, mipCount);
            return description;
        }

        Description Describe(const Texture2D& t)
        {
            // Matches the clamp in Dispense, so a level count of 0 and one of 1 lead to the same
            // ring.
            return Describe(t.m_width, t.m_height, 1, t.m_texelFormat, std::max(t.m_mipCount, 1u));
        }

        Description Describe(const Texture2DArray& t)
        {
            return Describe(t.m_width, t.m_height, t.m_sliceCount, t.m_texelFormat, t.m_mipCount);
        }

        Description Describe(const Texture3D& t)
        {
            return Describe(t.m_width, t.m_height, t.m_depth, t.m_texelFormat, t.m_mipCount);
        }

        Description Describe(const TextureCube& t)
        {
            return Describe(t.m_size, 1, 1, t.m_texelFormat, t.m_mipCount);
        }

        Description Describe(const TextureCubeArray& t)
        {
            return Describe(t.m_size, 1, t.m_layerCount, t.m_texelFormat, t.m_mipCount);
        }

        template <typename T>
        using Entry = TextureCache::Entry<T>;

        // Each description's ring of entries, by its first entry: free entries first, then lent ones.
        template <typename T>
        using RingMap = std::map<Description, Entry<T>*, std::less<Description>,
                                 FreeListAllocator<std::pair<const Description, Entry<T>*>>>;

        struct Pool
        {
            RingMap<Texture2D> textures2D;
            RingMap<Texture2DArray> textureArrays;
            RingMap<Texture3D> textures3D;
            RingMap<TextureCube> cubes;
            RingMap<TextureCubeArray> cubeArrays;
        };

        // Null before Create and after Destroy; the public functions test it before they touch a
        // ring.
        Pool* s_pool = nullptr;
        // Only EndTurn advances it, and Destroy does not reset it, so a stamp taken from it is
        // never ahead of it.
        uint64 s_turn = 0;

        template <typename T>
        void InsertBefore(Entry<T>* position, Entry<T>* entry)
        {
            entry->m_next = position;
            // The old predecessor has to be read and linked here before the last line overwrites
            // position->m_previous. With a ring of one, position is its own predecessor and the
            // same steps give a ring of two.
            entry->m_previous = position->m_previous;
            position->m_previous->m_next = entry;
            position->m_previous = entry;
        }

        // Puts the entry last in the ring that starts at `start`, or makes it a ring of its own when
        // there is none; returns the ring's start.
        template <typename T>
        Entry<T>* InsertLast(Entry<T>* start, Entry<T>* entry)
        {
            if (!start)
            {
                entry->m_previous = entry;
                entry->m_next = entry;
                return entry;
            }
            InsertBefore(start, entry);
            return start;
        }

        // Joins the neighbours but leaves the entry's own links and the ring's start as they were.
        // The caller must relink the entry and must not leave the start pointing at an entry that
        // has gone.
        template <typename T>
        void Unlink(Entry<T>* entry)
        {
            entry->m_previous->m_next = entry->m_next;
            entry->m_next->m_previous = entry->m_previous;
        }

        // Texture creation runs only when the entry holds no GL texture. A reused texture
        // therefore still has the texels, sampler state and content version it had when it was
        // released; nothing here resets them.
        template <typename T, typename CreateTexture>
        T* DispenseFrom(RingMap<T>& rings, const Description& description, const CreateTexture& createTexture)
        {
            // A reference into the map, so assigning to it moves the ring's start. A new
            // description gets a null start, which stays in the map if the allocation below fails;
            // the other ring functions therefore accept a null start.
            Entry<T>*& start = rings.try_emplace(description, nullptr).first->second;
            Entry<T>* entry = start;
            // Free entries stand ahead of lent ones, so a lent first entry means the whole ring is
            // lent.
            if (!entry || entry->m_inUse)
            {
                entry = FreeList<Entry<T>>::Allocate();
                if (!entry)
                    return nullptr;
                entry->m_inUse = 1;
                start = InsertLast(start, entry);
            }
            else
            {
                entry->m_inUse = 1;
                // Moving the start on by one makes the taken entry the last without relinking.
                // From free A, free B, lent C, taking A gives B, C, A. In a ring of one, the start
                // stays on the same entry, now lent.
                start = entry->m_next;
            }
            // Stamped before creation is tried, so an entry whose creation fails ages from this
            // turn and can expire like other free ones.
            entry->m_lastUsedTurn = s_turn;

            // The entry now stands last in its ring. A texture the driver refused is not lent:
            // the entry goes back to the front as a free one and is tried again next time.
            if (!entry->m_texture.getTexture() && createTexture(entry->m_texture) != ERROR_CODE_NONE)
            {
                entry->m_inUse = 0;
                start = entry;
                return nullptr;
            }
            return &entry->m_texture;
        }

        // Finds the lent entry by GL name and makes it the first free one, so the texture released
        // last is the next one lent, and surplus ones sit untouched until they expire. Returns
        // false for an unknown description and for a texture already released. The lookup reads
        // the texture's current fields, so they must still describe it as it was when dispensed.
        template <typename T>
        bool ReleaseTo(RingMap<T>& rings, const T& texture)
        {
            const auto found = rings.find(Describe(texture));
            if (found == rings.end() || !found->second)
                return false;
            Entry<T>* start = found->second;
            const auto isLent = [&](const Entry<T>* entry)
            { return entry->m_inUse && entry->m_texture.getTexture() == texture.getTexture(); };
            // The most recently lent entries stand last, so the search runs backwards from there.
            Entry<T>* entry = nullptr;
            // Tested separately because the loop below stops on reaching the start. This is the
            // match when a ring's only entry is released.
            if (isLent(start))
                entry = start;
            for (Entry<T>* candidate = start->m_previous; !entry && candidate != start;
                 candidate = candidate->m_previous)
                if (isLent(candidate))
                    entry = candidate;
            if (!entry)
                return false;

            entry->m_inUse = 0;
            // Idle time counts from the release, so a long loan does not make the entry expire
            // sooner.
            entry->m_lastUsedTurn = s_turn;
            // The first entry is already in place, and the last becomes first just by moving the
            // start. Others are relinked as last beforehand: releasing B from free A, lent B, lent
            // C gives A, C, B, and starting at B then gives B, A, C.
            if (entry != start && entry != start->m_previous)
            {
                Unlink(entry);
                InsertBefore(start, entry);
            }
            found->second = entry;
            return true;
        }

        // Destroys the free entries that `expired` accepts; rings left empty are forgotten.
        template <typename T, typename Expired>
        void ClearFree(RingMap<T>& rings, const Expired& expired)
        {
            for (auto it = rings.begin(); it != rings.end();)
            {
                Entry<T>* const start = it->second;
                // Start of the ring being rebuilt from the surviving entries; null while none has
                // survived.
                Entry<T>* kept = nullptr;
                Entry<T>* entry = start;
                do
                {
                    if (!entry)
                        break;
                    // Read before the entry is deleted or relinked into the kept ring, since both
                    // make its link useless for this walk.
                    Entry<T>* const next = entry->m_next;
                    if (entry->m_inUse || !expired(*entry))
                    {
                        kept = InsertLast(kept, entry);
                    }
                    else
                    {
                        FreeList<Entry<T>>::Delete(entry);
                    }
                    entry = next;
                } while (entry != start);

                // Kept entries keep their order, so free ones stay ahead of lent ones.
                if (kept)
                {
                    it->second = kept;
                    ++it;
                }
                else
                {
                    // Also drops a ring whose start is null. Erasing returns the following
                    // iterator, which is why the loop header does not advance.
                    it = rings.erase(it);
                }
            }
        }

        template <typename T>
        void ClearFree(RingMap<T>& rings)
        {
            ClearFree(rings, [](const Entry<T>&) { return true; });
        }

        // Adds up either the lent or the free entries, walking each ring once round. An entry
        // without a created texture adds 0.
        template <typename T>
        uint64 SumBytes(const RingMap<T>& rings, bool lent)
        {
            uint64 bytes = 0;
            for (const auto& ring : rings)
            {
                const Entry<T>* entry = ring.second;
                do
                {
                    if (!entry)
                        break;
                    if (bool(entry->m_inUse) == lent)
                        bytes += entry->m_texture.getSizeInBytes();
                    entry = entry->m_next;
                } while (entry != ring.second);
            }
            return bytes;
        }

        template <typename T>
        void DestroyAll(RingMap<T>& rings)
        {
            for (auto& ring : rings)
            {
                Entry<T>* const start = ring.second;
                Entry<T>* entry = start;
                while (entry)
                {
                    // Saved first because the entry is gone after the next line.
                    Entry<T>* const next = entry->m_next;
                    FreeList<Entry<T>>::Delete(entry);
                    entry = next == start ? nullptr : next;
                }
            }
            rings.clear();
        }
    } // namespace

    ErrorCode TextureCache::Create()
    {
        // A second call keeps the existing pool and its textures and reports success.
        if (s_pool)
            return ERROR_CODE_NONE;
        void* memory = Memory::Allocate(sizeof(Pool));
        if (!memory)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to allocate the texture pool");
        s_pool = new (memory) Pool();
        return ERROR_CODE_NONE;
    }

    // Lent entries are destroyed along with free ones, so every pointer obtained from Dispense is
    // invalid afterwards. The pool was built with placement new in raw memory, so its destructor
    // is called by hand before that memory is freed.
    void TextureCache::Destroy()
    {
        if (!s_pool)
            return;
        DestroyAll(s_pool->textures2D);
        DestroyAll(s_pool->textureArrays);
        DestroyAll(s_pool->textures3D);
        DestroyAll(s_pool->cubes);
        DestroyAll(s_pool->cubeArrays);
        s_pool->~Pool();
        Memory::Free(s_pool);
        s_pool = nullptr;
    }

    // Lent textures survive and can still be released normally.
    ErrorCode TextureCache::Clear()
    {
        if (!s_pool)
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The texture pool was not created properly");
        ClearFree(s_pool->textures2D);
        ClearFree(s_pool->textureArrays);
        ClearFree(s_pool->textures3D);
        ClearFree(s_pool->cubes);
        ClearFree(s_pool->cubeArrays);
        return ERROR_CODE_NONE;
    }

    ErrorCode TextureCache::EndTurn(uint idleTurnLimit)
    {
        if (!s_pool)
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The texture pool was not created properly");
        ++s_turn;
        // With a limit of 2, a texture released on turn 10 survives the calls that reach turns 11
        // and 12 and is destroyed at 13, where 3 > 2. A limit of 0 destroys it at the next call.
        // Lent entries are kept whatever their stamp.
        const auto idle = [idleTurnLimit](const auto& entry) { return s_turn - entry.m_lastUsedTurn > idleTurnLimit; };
        ClearFree(s_pool->textures2D, idle);
        ClearFree(s_pool->textureArrays, idle);
        ClearFree(s_pool->textures3D, idle);
        ClearFree(s_pool->cubes, idle);
        ClearFree(s_pool->cubeArrays, idle);
        return ERROR_CODE_NONE;
    }

    uint64 TextureCache::GetLentBytes()
    {
        if (!s_pool)
            return 0;
        return SumBytes(s_pool->textures2D, true) + SumBytes(s_pool->textureArrays, true) +
               SumBytes(s_pool->textures3D, true) + SumBytes(s_pool->cubes, true) + SumBytes(s_pool->cubeArrays, true);
    }

    uint64 TextureCache::GetFreeBytes()
    {
        if (!s_pool)
            return 0;
        return SumBytes(s_pool->textures2D, false) + SumBytes(s_pool->textureArrays, false) +
               SumBytes(s_pool->textures3D, false) + SumBytes(s_pool->cubes, false) + SumBytes(s_pool->cubeArrays, false);
    }

    bool TextureCache::Exists()
    {
        return s_pool != nullptr;
    }

    template <>
    Texture2D* TextureCache::Dispense<Texture2D>(uint width, uint height, TexelFormat texelFormat, uint mipCount)
    {
        if (!s_pool)
            return nullptr;
        // One clamped count serves both the description and the creation, so the two cannot
        // disagree.
        const uint levels = std::max(mipCount, 1u);
        return DispenseFrom(s_pool->textures2D, Describe(width, height, 1, texelFormat, levels),
                            [&](Texture2D& texture) { return texture.create(width, height, texelFormat, levels); });
    }

    template <>
    Texture2DArray* TextureCache::Dispense<Texture2DArray>(uint width, uint height, uint sliceCount)
    {
        if (!s_pool)
            return nullptr;
        // The format and single level are fixed here, and appear in both the description and the
        // create call. They must be changed together, because Release looks the ring up by what
        // the texture itself reports.
        return DispenseFrom(s_pool->textureArrays, Describe(width, height, sliceCount, TEXEL_FORMAT_RGBA32F, 1),
                            [&](Texture2DArray& texture)
                            { return texture.create(width, height, sliceCount, TEXEL_FORMAT_RGBA32F, 1); });
    }

    template <>
    Texture3D* TextureCache::Dispense<Texture3D>(uint width, uint height, uint depth)
    {
        if (!s_pool)
            return nullptr;
        return DispenseFrom(s_pool->textures3D, Describe(width, height, depth, TEXEL_FORMAT_R32UI, 1),
                            [&](Texture3D& texture)
                            { return texture.create(width, height, depth, TEXEL_FORMAT_R32UI, 1); });
    }

    bool TextureCache::Release(const TextureBase& texture)
    {
        if (!s_pool)
            return false;
        // The kind selects the cast, so m_kind must agree with the object's real class.
        switch (texture.m_kind)
        {
        case TEXTURE_KIND_2D: return ReleaseTo(s_pool->textures2D, static_cast<const Texture2D&>(texture));
        case TEXTURE_KIND_2D_ARRAY:
            return ReleaseTo(s_pool->textureArrays, static_cast<const Texture2DArray&>(texture));
        case TEXTURE_KIND_3D: return ReleaseTo(s_pool->textures3D, static_cast<const Texture3D&>(texture));
        case TEXTURE_KIND_CUBE: return ReleaseTo(s_pool->cubes, static_cast<const TextureCube&>(texture));
        case TEXTURE_KIND_CUBE_ARRAY:
            return ReleaseTo(s_pool->cubeArrays, static_cast<const TextureCubeArray&>(texture));
        // Buffer views have no ring here and are refused.
        default: return false;
        }
    }

    namespace Internal
    {
        // The count starts at 0, so the caller has to add the first reference itself.
        uint64* AllocateScratchReference()
        {
            return FreeList<uint64>::Allocate(uint64(0));
        }

        // Does not look at the count; deciding that the last reference has gone is up to the
        // caller.
        void FreeScratchReference(uint64* count)
        {
            FreeList<uint64>::Free(count);
        }

        void LogScratchDispenseFailure(const TypeRecord& kind, uint width, uint height, uint depth,
                                       TexelFormat texelFormat)
        {
            // TEXEL_FORMAT_COUNT is one past the table's last row, so it and anything above it get
            // a fixed name instead of an index.
            const char* formatName = texelFormat < TEXEL_FORMAT_COUNT
                                         ? TextureFormat::s_textureFormats[texelFormat].m_name
                                         : "TEXEL_FORMAT_COUNT";
            LOG_MESSAGE("Unable to dispense scratch texture of type `%s', dimensions %ux%ux%u, and format `%s'",
                        kind.m_name, width, height, depth, formatName);
        }

        void LogScratchReleaseFailure(const TypeRecord& kind)
        {
            LOG_MESSAGE("Unable to release scratch texture of type `%s'", kind.m_name);
        }
    } // namespace Internal
} // namespace Rendering
