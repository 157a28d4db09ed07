/*
 * Rewrites shader snippets that each name their own parameters so that they read from shared
 * places: one array of constant vectors and the buffer and volume caches. A merge goes over the
 * snippets twice, first measuring each rewritten text and then writing it, and both passes hand
 * out places through the same counters in the same order. CalculateBindingCounts runs that
 * assignment alone, so that a caller can size its value lists beforehand. The remaining code fills
 * and reads parameter entries and manages the arrays a caller reuses between merges.
 */
#include "Procedurals/Internal/ShaderMerger.h"

#include "Memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace Procedurals::Internal
{
    // Read anew for each rewritten name, so it must stay the same from the sizing pass of a merge
    // to the end of its writing pass.
    const char* g_constantBufferName = DEFAULT_CONSTANT_BUFFER_NAME;

    namespace
    {
        // Where the uses of one parameter name of the current snippet go.
        struct LookupEntry
        {
            uint64 m_hash;
            int m_kind;
            uint m_slot;
            // How much longer the new name is than the old one, 0 when it is not.
            uint m_growth;
        };

        using LookupTable = std::vector<LookupEntry>;

        bool HasSource(const Rendering::Shader* snippet)
        {
            return snippet && snippet->m_source;
        }

        // A free entry, or one of a kind that has no place, is skipped everywhere.
        bool IsUsed(const BindingEntry& binding)
        {
            // Relies on the volume kind having the highest value of the four. The switches below
            // treat a kind without a case of its own as a volume, so unknown kinds have to be
            // stopped here.
            return binding.m_name[0] != 0 && binding.m_kind <= BINDING_KIND_VOLUME;
        }

        // The name as a terminated text, also for a field that lost its terminator.
        void CopyName(const BindingEntry& binding, char (&name)[BindingEntry::NAME_CAPACITY + 1], uint& length)
        {
            length = uint(strnlen(binding.m_name, BindingEntry::NAME_CAPACITY));
            std::memcpy(name, binding.m_name, length);
            name[length] = 0;
        }

        const LookupEntry* Find(const LookupTable& table, uint64 hash)
        {
            for (const LookupEntry& entry : table)
                if (entry.m_hash == hash)
                    return &entry;
            return nullptr;
        }

        // The values of one parameter at its place.
        void StoreValue(const BindingEntry& binding, uint slot, glm::uvec4* constants, uint64* buffers, uint64* volumes)
        {
            switch (binding.m_kind)
            {
            case BINDING_KIND_NUMBER:
                // Slot 6 is component 2 of vector 1. The 32 bits are copied unchanged, so an
                // integer is not converted on the way.
                if (constants)
                    std::memcpy(&constants[slot / 4][int(slot % 4)], &binding.m_value[0], sizeof(uint));
                break;
            case BINDING_KIND_VECTOR:
                // Vector slots are multiples of 4, so the division is exact: slot 8 is vector 2.
                if (constants)
                    std::memcpy(&constants[slot / 4], binding.m_value, sizeof(glm::uvec4));
                break;
            case BINDING_KIND_BUFFER:
                if (buffers)
                    buffers[slot] = GetBindingReference(binding);
                break;
            default:
                if (volumes)
                    volumes[slot] = GetBindingReference(binding);
                break;
            }
        }

        // Gives every used parameter of the table its place, in table order; with value lists
        // the values are stored too. A name given twice keeps the later entry.
        void BuildLookup(ShaderMerger& merger, const Bindings* table, LookupTable& lookup, bool storeValues,
                         glm::uvec4* constants, uint64* buffers, uint64* volumes)
        {
            // Cleared before the null check, so that a snippet without a table does not inherit
            // the names of the one before it.
            lookup.clear();
            if (!table)
                return;
            for (uint i = 0; i < table->m_count; ++i)
            {
                const BindingEntry& binding = table->m_entries[i];
                if (!IsUsed(binding))
                    continue;
                // A repeated name takes a place of its own before it replaces the earlier entry,
                // which keeps the numbering in step with CalculateBindingCounts, where names are
                // not compared. Two numbers both called "r" get slots 0 and 1, and the uses go to
                // slot 1.
                const uint slot = merger.assignSlot(int(binding.m_kind));
                if (storeValues)
                    StoreValue(binding, slot, constants, buffers, volumes);
                char name[BindingEntry::NAME_CAPACITY + 1];
                uint length = 0;
                CopyName(binding, name, length);
                // With the default array name, "r" at slot 5 becomes "constantBuffer[1].y", 19
                // characters instead of 1, a growth of 18. A shorter new name counts as 0, which
                // keeps the unsigned difference from wrapping and makes the measured size an upper
                // bound.
                const uint newLength = uint(std::strlen(merger.remapParameter(int(binding.m_kind), slot)));
                const LookupEntry entry{HashString(name), int(binding.m_kind), slot,
                                        newLength > length ? newLength - length : 0};
                if (LookupEntry* existing = const_cast<LookupEntry*>(Find(lookup, entry.m_hash)))
                    *existing = entry;
                else
                    lookup.push_back(entry);
            }
        }

        // The length of the rewritten snippet.
        uint MeasureRewrittenText(const char* source, const LookupTable& lookup)
        {
            uint size = uint(std::strlen(source));
            if (lookup.empty())
                return size;
            ShaderLexer lexer(source);
            // Growth is added once per use, not once per parameter: a source of 100 characters
            // that uses the "r" above twice measures 136.
            for (lexer.nextToken(); lexer.m_kind == ShaderLexer::TOKEN_IDENTIFIER; lexer.nextToken())
                if (const LookupEntry* entry = Find(lookup, HashString(lexer.m_identifier)))
                    size += entry->m_growth;
            return size;
        }

        // Copies the source into text (room for capacity characters and the terminator), every
        // parameter use replaced by its new name.
        void WriteRewrittenText(ShaderMerger& merger, const char* source, const LookupTable& lookup, char* text,
                                uint capacity)
        {
            uint written = 0;
            const auto append = [&](const char* piece, uint length)
            {
                const uint fitting = length < capacity - written ? length : capacity - written;
                std::memcpy(text + written, piece, fitting);
                written += fitting;
            };
            uint copied = 0;
            if (!lookup.empty())
            {
                ShaderLexer lexer(source);
                for (lexer.nextToken(); lexer.m_kind == ShaderLexer::TOKEN_IDENTIFIER; lexer.nextToken())
                {
                    const LookupEntry* entry = Find(lookup, HashString(lexer.m_identifier));
                    if (!entry)
                        continue;
                    // Text between two replaced names is copied as it stands, then the copy
                    // position moves past the old name. With "r" at slot 5, "2.0*r+1.0" becomes
                    // "2.0*constantBuffer[1].y+1.0".
                    append(source + copied, lexer.m_tokenStart - copied);
                    const char* name = merger.remapParameter(entry->m_kind, entry->m_slot);
                    append(name, uint(std::strlen(name)));
                    copied = lexer.m_cursor;
                }
            }
            // Appends what follows the last replaced name, or the whole source when nothing was
            // replaced.
            append(source + copied, uint(std::strlen(source + copied)));
            text[written] = 0;
        }
    } // namespace

    void AppendNumbered(std::string& text, const char* format, uint number)
    {
        char buffer[128];
        // snprintf returns the length the full text would have had, which can exceed the buffer,
        // so the append is limited to the characters really written. A negative result is an error
        // and adds nothing.
        const int length = std::snprintf(buffer, sizeof(buffer), format, number);
        if (length > 0)
            text.append(buffer, size_t(std::min(length, int(sizeof(buffer)) - 1)));
    }

    // ---- Parameter entries ----

    void SetBindingName(BindingEntry& entry, const char* name)
    {
        // Longer names are cut to leave room for the terminator. A null name becomes empty, which
        // marks the entry as free for IsUsed.
        std::snprintf(entry.m_name, BindingEntry::NAME_CAPACITY, "%s", name ? name : "");
    }

    void SetBindingFloat(BindingEntry& entry, float value)
    {
        entry.m_value[0] = value;
    }

    void SetBindingUint(BindingEntry& entry, uint value)
    {
        // The bits are copied and the value is not converted: 1 is stored as 0x00000001, not as
        // the float 1.0 with its bits 0x3f800000.
        std::memcpy(&entry.m_value[0], &value, sizeof(value));
    }

    void SetBindingVector(BindingEntry& entry, const glm::vec4& value)
    {
        std::memcpy(entry.m_value, &value, sizeof(entry.m_value));
    }

    void SetBindingReference(BindingEntry& entry, uint64 reference)
    {
        std::memcpy(entry.m_value, &reference, sizeof(reference));
    }

    uint64 GetBindingReference(const BindingEntry& entry)
    {
        uint64 reference = 0;
        std::memcpy(&reference, entry.m_value, sizeof(reference));
        return reference;
    }

    // ---- Merging ----

    uint ShaderMerger::assignSlot(int kind)
    {
        m_slot = m_nextScalarSlot;
        switch (kind)
        {
        case BINDING_KIND_NUMBER:
            ++m_nextScalarSlot;
            return m_slot;
        // From a next free slot of 5 the vector goes to 8 and the next free slot becomes 12; from
        // 4 it stays at 4.
        case BINDING_KIND_VECTOR:
            // The components skipped to reach the next vector stay free.
            m_slot = (m_slot + 3) & ~3u;
            m_nextScalarSlot = m_slot + 4;
            return m_slot;
        case BINDING_KIND_BUFFER:
            return m_bufferCount++;
        default:
            return m_volumeCount++;
        }
    }

    // The result lives in m_name and holds only until the next call, so callers measure or copy it
    // at once.
    const char* ShaderMerger::remapParameter(int kind, uint slot)
    {
        static const char* const s_components[] = {"x", "y", "z", "w"};
        switch (kind)
        {
        case BINDING_KIND_NUMBER:
            std::snprintf(m_name, NAME_CAPACITY, "%s[%u].%s", g_constantBufferName, slot / 4, s_components[slot % 4]);
            break;
        case BINDING_KIND_VECTOR:
            std::snprintf(m_name, NAME_CAPACITY, "%s[%u]", g_constantBufferName, slot / 4);
            break;
        case BINDING_KIND_BUFFER:
            // The name wraps at CACHE_SIZE: index 17 is written as BufferCache[1], while
            // StoreValue uses the full index.
            std::snprintf(m_name, NAME_CAPACITY, "BufferCache[%u]", slot % CACHE_SIZE);
            break;
        default:
            std::snprintf(m_name, NAME_CAPACITY, "VolumeCache[%u]", slot % CACHE_SIZE);
            break;
        }
        return m_name;
    }

    uint ShaderMerger::CalculateBindingCounts(const Rendering::Shader* const* snippets, const Bindings* const* tables,
                                              uint count, uint* bufferCount, uint* volumeCount)
    {
        ShaderMerger merger{};
        for (uint i = 0; i < count; ++i)
        {
            // Skips the same snippets and entries as merge and assigns in the same order. A change
            // to one needs the same change in the other, or the lists are sized for a different
            // layout.
            if (!HasSource(snippets[i]) || !tables[i])
                continue;
            for (uint j = 0; j < tables[i]->m_count; ++j)
                if (IsUsed(tables[i]->m_entries[j]))
                    merger.assignSlot(int(tables[i]->m_entries[j].m_kind));
        }
        if (bufferCount)
            *bufferCount = merger.m_bufferCount;
        if (volumeCount)
            *volumeCount = merger.m_volumeCount;
        // Rounds up to whole vectors: 5 slots need 2.
        return (merger.m_nextScalarSlot + 3) / 4;
    }

    void ShaderMerger::merge(const Rendering::Shader* const* snippets, const Bindings* const* tables, uint count,
                             Rendering::Shader* outputs, glm::uvec4* constants, uint64* buffers, uint64* volumes)
    {
        m_nextScalarSlot = 0;
        m_bufferCount = 0;
        m_volumeCount = 0;
        if (count == 0)
            return;

        LookupTable lookup;
        std::vector<uint> sizes(count, 0);
        // Sizing: the places are assigned as the writing pass assigns them, so each rewritten
        // text is measured exactly.
        for (uint i = 0; i < count; ++i)
        {
            if (HasSource(snippets[i]))
            {
                BuildLookup(*this, tables[i], lookup, false, nullptr, nullptr, nullptr);
                sizes[i] = MeasureRewrittenText(snippets[i]->m_source, lookup);
            }
            outputs[i].destroy();
        }

        // The sizing pass has moved the counters on. Starting from 0 again gives each parameter
        // the place, and so the name length, that was measured.
        m_nextScalarSlot = 0;
        m_bufferCount = 0;
        m_volumeCount = 0;
        for (uint i = 0; i < count; ++i)
        {
            const Rendering::Shader* snippet = snippets[i];
            if (!HasSource(snippet))
                continue;
            // Comes before the allocation, so a snippet whose text cannot be allocated still uses
            // up its places and the later ones stay where they were measured.
            BuildLookup(*this, tables[i], lookup, true, constants, buffers, volumes);
            char* text = static_cast<char*>(Memory::Allocate(size_t(sizes[i]) + 1));
            if (!text)
            {
                LOG_MESSAGE("Failed to allocate %u bytes for a mergeable shader", sizes[i] + 1);
                continue;
            }
            WriteRewrittenText(*this, snippet->m_source, lookup, text, sizes[i]);
            const ErrorCode code = outputs[i].create(text, snippet->m_entryPoint ? snippet->m_entryPoint : "main");
            if (code != ERROR_CODE_NONE)
                LOG_MESSAGE("Failed to create mergeable shader (0x%x: %s)", code, GetErrorString(code));
            Memory::Free(text);
        }
    }

    // ---- Scratch ----

    void SnippetScratch::releaseArrays()
    {
        // The outputs were constructed in raw memory, so freeing the array runs no destructor and
        // each filled one has to be emptied first. The members keep their old values, so the
        // caller must replace them or be the destructor.
        for (uint i = 0; i < m_capacity; ++i)
            if (m_outputs[i].m_identifier != 0)
                m_outputs[i].destroy();
        Memory::Free(m_snippets);
        Memory::Free(m_tables);
        Memory::Free(m_outputs);
    }

    SnippetScratch::SnippetScratch(SnippetScratch&& other) noexcept
        : m_snippets(other.m_snippets), m_tables(other.m_tables), m_outputs(other.m_outputs), m_capacity(other.m_capacity)
    {
        // Leaves the source without arrays and with capacity 0, so its destructor does not free
        // what now belongs to this object.
        other.m_snippets = nullptr;
        other.m_tables = nullptr;
        other.m_outputs = nullptr;
        other.m_capacity = 0;
    }

    SnippetScratch::~SnippetScratch()
    {
        releaseArrays();
    }

    bool SnippetScratch::reserve(uint n)
    {
        if (n <= m_capacity)
            return true;
        // Old entries are not carried over into the new arrays, so a caller fills them only after
        // reserving.
        auto* snippets = static_cast<const Rendering::Shader**>(Memory::Allocate(n * sizeof(*m_snippets)));
        auto* tables = static_cast<const Bindings**>(Memory::Allocate(n * sizeof(*m_tables)));
        auto* outputs = static_cast<Rendering::Shader*>(Memory::Allocate(n * sizeof(*m_outputs)));
        if (!snippets || !tables || !outputs)
        {
            Memory::Free(snippets);
            Memory::Free(tables);
            Memory::Free(outputs);
            return false;
        }
        // The allocation is raw memory, so the constructors must run before anything reads
        // m_identifier.
        for (uint i = 0; i < n; ++i)
            new (outputs + i) Rendering::Shader();
        releaseArrays();
        m_snippets = snippets;
        m_tables = tables;
        m_outputs = outputs;
        m_capacity = n;
        return true;
    }
}
