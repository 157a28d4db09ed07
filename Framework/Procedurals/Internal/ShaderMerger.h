#pragma once

#include "Error.h"
#include "Procedurals/Bindings.h"
#include "Rendering/Shader.h"
#include "TypeRecord.h"

#include <glm/vec4.hpp>

#include <string>

namespace Procedurals::Internal
{
    // Entry helpers for the writers of parameter tables. Integers travel as the bit patterns of
    // their 32 bits, a buffer or volume as a 64-bit reference in the first two components.
    void SetBindingName(BindingEntry& entry, const char* name);
    void SetBindingFloat(BindingEntry& entry, float value);
    void SetBindingUint(BindingEntry& entry, uint value);
    void SetBindingVector(BindingEntry& entry, const glm::vec4& value);
    void SetBindingReference(BindingEntry& entry, uint64 reference);
    uint64 GetBindingReference(const BindingEntry& entry);

    // The name of the constant array in merged snippets. A caller may name another array for the
    // length of its own merge, on the main thread while no merge runs, and puts this one back.
    inline constexpr const char* DEFAULT_CONSTANT_BUFFER_NAME = "constantBuffer";
    extern const char* g_constantBufferName;

    // Names the constant array for one merge and puts the default back on every way out.
    class ConstantBufferNameScope
    {
    public:
        explicit ConstantBufferNameScope(const char* name) { g_constantBufferName = name; }
        ~ConstantBufferNameScope() { g_constantBufferName = DEFAULT_CONSTANT_BUFFER_NAME; }
        ConstantBufferNameScope(const ConstantBufferNameScope&) = delete;
        ConstantBufferNameScope& operator=(const ConstantBufferNameScope&) = delete;
    };

    // Appends the format with one number, such as "_tgen_%u", cut at 127 characters.
    void AppendNumbered(std::string& text, const char* format, uint number);

    // The user-shader lexer, except that a "/" opening no comment is passed over alone, so that
    // a parameter right after a division is still found.
    class ShaderLexer : public Rendering::Internal::ShaderLexer
    {
    public:
        explicit ShaderLexer(const char* text)
            : Rendering::Internal::ShaderLexer(text, SLASH_ALONE)
        {
        }
    };

    // Merges an ordered list of snippets with their parameter tables: every used parameter gets a
    // place in one shared array of four-component constants (scalars packed, vectors aligned to a
    // vector) or in the buffer or volume cache, every use of its name in its own snippet is
    // rewritten to that place, and the values land in the caller's lists. The state is zeroed by
    // the caller before every merge and holds the totals afterwards.
    struct ShaderMerger
    {
        static constexpr uint NAME_CAPACITY = 32;
        static constexpr uint CACHE_SIZE = 16;

        char m_name[NAME_CAPACITY];
        uint m_slot;
        uint m_nextScalarSlot;
        uint m_bufferCount;
        uint m_volumeCount;

        // The number of constant vectors a merge of these lists fills; the counts of buffer and
        // volume parameters go to the optional outputs. Null snippets, snippets without source,
        // null tables and free entries take no place.
        static uint CalculateBindingCounts(const Rendering::Shader* const* snippets, const Bindings* const* tables,
                                           uint count, uint* bufferCount, uint* volumeCount);

        // Every output is destroyed and made again: the rewritten snippet, empty where the input
        // has no source or its rewriting failed. constants holds at least the vectors that
        // CalculateBindingCounts returns for the same lists; without buffer or volume lists those
        // values are dropped.
        void merge(const Rendering::Shader* const* snippets, const Bindings* const* tables, uint count,
                   Rendering::Shader* outputs, glm::uvec4* constants, uint64* buffers, uint64* volumes);

        // The new name of a parameter of the kind at the slot (a scalar or vector) or index (a
        // buffer or volume), in m_name.
        const char* remapParameter(int kind, uint slot);

        // The next place of a parameter of the kind: a scalar or vector slot, or a buffer or
        // volume index.
        uint assignSlot(int kind);
    };

    // The three arrays of a merge, kept by a composition from frame to frame: the snippets, their
    // tables and the merged outputs. They only grow.
    struct SnippetScratch
    {
        SnippetScratch() = default;
        SnippetScratch(SnippetScratch&& other) noexcept;
        SnippetScratch& operator=(SnippetScratch&&) = delete;
        SnippetScratch(const SnippetScratch&) = delete;
        ~SnippetScratch();

        // Grows the three arrays to n entries, the outputs empty; false, the arrays as they
        // were, when memory runs out.
        bool reserve(uint n);

        const Rendering::Shader** m_snippets = nullptr;
        const Bindings** m_tables = nullptr;
        Rendering::Shader* m_outputs = nullptr;
        uint m_capacity = 0;

    private:
        // Empties the outputs and frees the three arrays.
        void releaseArrays();
    };
}

REFLECT_TYPE(Procedurals::Internal::ShaderMerger, "Procedurals::Internal::ShaderMerger");
