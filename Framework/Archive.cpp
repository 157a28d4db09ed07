#include "Archive.h"

#include "OS.h"
#include "TypeRecord.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
    // The key hash over a known length, four characters a step: the same sum as one character
    // a step, with a shorter chain of multiplications.
    inline uint64 HashCharacters(const char* text, uint length)
    {
        constexpr uint64 p1 = 65599u;
        constexpr uint64 p2 = p1 * p1;
        constexpr uint64 p3 = p2 * p1;
        constexpr uint64 p4 = p3 * p1;
        const auto at = [text](uint i) { return static_cast<uint64>(static_cast<int64>(static_cast<int8>(text[i]))); };
        uint64 hash = 0;
        uint i = 0;
        for (; i + 4 <= length; i += 4)
            hash = hash * p4 + (at(i) * p3 + at(i + 1) * p2 + at(i + 2) * p1 + at(i + 3));
        for (; i < length; ++i)
            hash = hash * p1 + at(i);
        return hash;
    }

    // The first quote or backslash in [c, end), or end; sixteen bytes a step where they are.
    inline const char* FindQuoteOrBackslash(const char* c, const char* end, char quote)
    {
#if defined(__SSE2__)
        const __m128i quotes = _mm_set1_epi8(quote);
        const __m128i backslashes = _mm_set1_epi8('\\');
        for (; end - c >= 16; c += 16)
        {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
            const int found =
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, quotes), _mm_cmpeq_epi8(bytes, backslashes)));
            if (found)
                return c + __builtin_ctz(uint(found));
        }
#endif
        while (c != end && *c != quote && *c != '\\')
            ++c;
        return c;
    }

    // The "C" locale's alphanumeric test, without a locale lookup per byte.
    bool IsAlphanumeric(int c)
    {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    }

    // Leaves the parsers' nesting level as it was on every way out, early error returns included.
    struct NestingScope
    {
        uint& depth;
        explicit NestingScope(uint& level) : depth(level) { ++depth; }
        ~NestingScope() { --depth; }
        NestingScope(const NestingScope&) = delete;
        NestingScope& operator=(const NestingScope&) = delete;
    };

    // Checked before the nested member is created, so that even the partial tree of a refused
    // file stays within the depth that can be written and read back.
    ErrorCode CheckNesting(const Archive::Lexer& lexer)
    {
        if (lexer.m_depth < Archive::MAX_NESTING_DEPTH)
            return ERROR_CODE_NONE;
        return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: nesting deeper than %u levels in archive file",
                            Archive::MAX_NESTING_DEPTH);
    }

    // Buffers the rendered text and hands it on in chunks; the first failed hand-over sticks.
    struct TextWriter
    {
        using Flush = bool (*)(void* target, const char* data, size_t size);

        Flush m_flush;
        void* m_target;
        bool m_failed = false;
        size_t m_fill = 0;
        char m_chunk[0x4000];

        TextWriter(Flush flush, void* target) : m_flush(flush), m_target(target) {}

        void write(const char* data, size_t size)
        {
            while (size != 0)
            {
                if (m_fill == sizeof(m_chunk))
                    flush();
                const size_t step = std::min(size, sizeof(m_chunk) - m_fill);
                std::memcpy(m_chunk + m_fill, data, step);
                m_fill += step;
                data += step;
                size -= step;
            }
        }
        void write(const char* text) { write(text, std::strlen(text)); }
        void put(char c) { write(&c, 1); }

        void indent(uint level)
        {
            for (uint i = 0; i < level; ++i)
                put('\t');
        }

        // Writes the characters between double quotes, each '"' and '\' after a backslash.
        void writeQuoted(const char* text)
        {
            put('"');
            for (const char* run = text;;)
            {
                const char* c = run;
                while (*c && *c != '"' && *c != '\\')
                    ++c;
                write(run, size_t(c - run));
                if (!*c)
                    break;
                put('\\');
                put(*c);
                run = c + 1;
            }
            put('"');
        }

        // A key's name is already in its escaped form and goes out as it is, except that a cut
        // after an added backslash leaves that backslash alone at the end, where it would take
        // the closing quote; doubled, it reads back as the same name.
        void writeKey(const char* name)
        {
            bool loneBackslash = false;
            for (const char* c = name; *c; ++c)
            {
                if (*c != '\\')
                    continue;
                loneBackslash = c[1] == 0;
                if (!loneBackslash)
                    ++c;
            }
            put('"');
            write(name);
            if (loneBackslash)
                put('\\');
            put('"');
        }

        bool flush()
        {
            if (m_fill != 0 && !m_failed)
                m_failed = !m_flush(m_target, m_chunk, m_fill);
            m_fill = 0;
            return !m_failed;
        }
    };

    ErrorCode WriteObject(TextWriter& writer, const Archive::Value& object, uint depth)
    {
        if (depth > Archive::MAX_NESTING_DEPTH)
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA,
                                "Unable to write an archive nested deeper than %u levels: it could not be read back",
                                Archive::MAX_NESTING_DEPTH);
        if (object.m_members.empty())
        {
            writer.write("{}");
            return ERROR_CODE_NONE;
        }
        writer.put('{');
        const char* separator = "\n";
        for (const auto& [key, member] : object.m_members)
        {
            writer.write(separator);
            separator = ",\n";
            writer.indent(depth);
            writer.writeKey(key.m_name);
            writer.write(": ");
            if (member.m_type != Archive::VALUE_TYPE_TEXT)
            {
                CHECK(WriteObject(writer, member, depth + 1));
                continue;
            }
            // Such a text was lost when the storage could not take it; writing "null" in its
            // place would quietly replace the data.
            if (!member.m_data.isValid())
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Archive value `%s' lost its text: out of memory",
                                    key.m_name);
            writer.writeQuoted(member.m_data.getText());
        }
        writer.put('\n');
        writer.indent(depth - 1);
        writer.put('}');
        return ERROR_CODE_NONE;
    }

    ErrorCode WriteDocument(TextWriter& writer, const Archive::Value& root)
    {
        CHECK(WriteObject(writer, root, 1));
        writer.put('\n');
        return ERROR_CODE_NONE;
    }

    bool AppendToString(void* target, const char* data, size_t size)
    {
        static_cast<std::string*>(target)->append(data, size);
        return true;
    }

    bool WriteToStream(void* target, const char* data, size_t size)
    {
        return SDL_RWwrite(static_cast<SDL_RWops*>(target), data, 1, size) == size;
    }
}

namespace
{
    // A caller of createValueForKey cannot be told of a failure; going on would lose the member.
    [[noreturn]] void AbortOutOfMemory()
    {
        LOG_MESSAGE("Fatal: out of memory for an archive member");
        std::abort();
    }

    // The member and its name in one piece of the arena; null when the arena cannot grow.
    Archive::Member* CreateMember(Archive::NodeArena& arena, uint64 hash, const char* name, size_t length)
    {
        char* memory = static_cast<char*>(arena.allocate(sizeof(Archive::Member) + length + 1));
        if (!memory)
            return nullptr;
        char* storedName = memory + sizeof(Archive::Member);
        std::memcpy(storedName, name, length);
        storedName[length] = 0;
        Archive::Member* member = new (memory) Archive::Member{{hash, storedName}, {}};
        member->second.m_members.m_arena = &arena;
        return member;
    }
}

Archive::StringRef Archive::Allocator::grow(uint64 n)
{
    const uint capacity = m_buffer->m_capacity & ~BUFFER_NOT_OWNED;
    // In 64 bits: neither the request nor the rounding may wrap to a small buffer.
    const uint64 needed = uint64(m_used) + n;
    if (needed > MAX_STORAGE_CAPACITY)
        return {};
    // Doubling keeps the bytes copied over a whole read below the final capacity; steps of a
    // fixed size would copy the storage once per step, quadratic in the size of the file.
    const uint64 doubled = std::min(uint64(capacity) * 2, uint64(MAX_STORAGE_CAPACITY));
    const uint64 newCapacity =
        (std::max(needed, doubled) + (STORAGE_GRANULARITY - 1)) & ~uint64(STORAGE_GRANULARITY - 1);
    char* data = static_cast<char*>(Memory::Allocate(newCapacity));
    if (!data)
        return {};
    // Said once, when the storage leaves the buffer its owner provided; later growth is the
    // same cost again and only repeats the line.
    const bool owned = !(m_buffer->m_capacity & BUFFER_NOT_OWNED);
    if (!owned)
        LOG_MESSAGE("Performance warning: dynamically allocating %ukB for archive file", uint(newCapacity / 1024));
    if (m_used != 0)
        std::memcpy(data, m_buffer->m_data, m_used);
    if (owned)
        Memory::Free(m_buffer->m_data);
    m_buffer->m_data = data;
    m_buffer->m_capacity = uint(newCapacity);
    const StringRef reference{m_buffer, m_used, uint(n)};
    m_used += uint(n);
    return reference;
}

Archive::Key::Key(const char* name)
{
    assign(name);
}

void Archive::Key::assign(const char* name)
{
    constexpr uint limit = KEY_NAME_CAPACITY - 1;
    uint length = 0;
    for (const char* c = name; c && *c && length < limit; ++c)
    {
        if (*c == '"' || *c == '\\')
        {
            m_name[length++] = '\\';
            if (length == limit)
                break;
        }
        m_name[length++] = *c;
    }
    m_name[length] = 0;
    m_hash = HashString(m_name);
}

Archive::Key::Key(uint index)
{
    // The "%u" form without the cost of a formatted print per array item.
    *std::to_chars(m_name, m_name + sizeof(m_name) - 1, index).ptr = 0;
    m_hash = HashString(m_name);
}

namespace
{
    struct alignas(16) PooledNodeBlock
    {
        unsigned char m_bytes[Archive::NodeArena::BLOCK_SIZE];
    };
    using NodeBlockPool = FreeList<PooledNodeBlock>;
}

Archive::NodeArena::NodeArena(void* block, size_t size)
    : m_cursor(static_cast<char*>(block)), m_end(m_cursor + size), m_first(m_cursor), m_firstSize(size)
{
}

Archive::NodeArena::~NodeArena()
{
    releaseLargeBlocks();
    for (Block* block = m_blocks; block;)
    {
        Block* next = block->m_next;
        NodeBlockPool::Free(reinterpret_cast<PooledNodeBlock*>(block));
        block = next;
    }
}

void Archive::NodeArena::releaseLargeBlocks()
{
    for (Block* block = m_large; block;)
    {
        Block* next = block->m_next;
        Memory::Free(block);
        block = next;
    }
    m_large = nullptr;
}

void Archive::NodeArena::reset()
{
    releaseLargeBlocks();
    m_current = nullptr;
    m_cursor = m_first;
    m_end = m_first + m_firstSize;
}

void* Archive::NodeArena::nextBlock(size_t bytes)
{
    constexpr size_t header = sizeof(Block);
    if (bytes > BLOCK_SIZE - header)
    {
        Block* large = static_cast<Block*>(Memory::Allocate(header + bytes));
        if (!large)
            return nullptr;
        large->m_next = m_large;
        m_large = large;
        return reinterpret_cast<char*>(large) + header;
    }
    // A cleared arena goes through the blocks it has before it takes more from the pool.
    Block*& link = m_current ? m_current->m_next : m_blocks;
    if (!link)
    {
        void** head = NodeBlockPool::GetHead();
        Block* block = static_cast<Block*>(*head);
        if (!block)
            return nullptr;
        *head = *reinterpret_cast<void**>(block);
        block->m_next = nullptr;
        link = block;
    }
    m_current = link;
    char* start = reinterpret_cast<char*>(m_current) + header;
    m_cursor = start + bytes;
    m_end = reinterpret_cast<char*>(m_current) + BLOCK_SIZE;
    return start;
}

uint Archive::MemberMap::lowerBound(uint64 hash, bool exact) const
{
    uint first = 0;
    for (uint count = m_size; count != 0;)
    {
        const uint half = count / 2;
        if (m_items[first + half]->first.m_hash < hash)
        {
            first += half + 1;
            count -= half + 1;
        }
        else
        {
            count = half;
        }
    }
    if (exact && first != m_size && m_items[first]->first.m_hash != hash)
        return m_size;
    return first;
}

Archive::Value::~Value()
{
    if (!(m_members.m_capacity & MemberMap::OWNS_ARENA))
        return;
    m_members.m_arena->~NodeArena();
    Memory::Free(m_members.m_arena);
}

void Archive::Value::reset()
{
    m_data = StringRef();
    m_type = VALUE_TYPE_OBJECT;
    m_members.m_items = nullptr;
    m_members.m_size = 0;
    m_members.m_capacity &= MemberMap::OWNS_ARENA;
    if (m_members.m_capacity)
        m_members.m_arena->reset();
}

Archive::Value& Archive::Value::createValueForKey(const Key& key)
{
    m_type = VALUE_TYPE_OBJECT;
    MemberMap& members = m_members;
    const uint at = members.lowerBound(key.m_hash, false);
    if (at != members.m_size && members.m_items[at]->first.m_hash == key.m_hash)
    {
        members.m_items[at]->second.reset();
        return members.m_items[at]->second;
    }
    if (!members.m_arena)
    {
        void* memory = Memory::Allocate(sizeof(NodeArena));
        if (!memory)
            AbortOutOfMemory();
        members.m_arena = new (memory) NodeArena();
        members.m_capacity = MemberMap::OWNS_ARENA;
    }
    Member* member = CreateMember(*members.m_arena, key.m_hash, key.m_name, std::strlen(key.m_name));
    if (!member)
        AbortOutOfMemory();
    const uint ownership = members.m_capacity & MemberMap::OWNS_ARENA;
    if (members.m_size == (members.m_capacity & ~MemberMap::OWNS_ARENA))
    {
        // The outgrown array stays in the arena: growth by doubling keeps that below the rest.
        const uint capacity = std::max(4u, members.m_size * 2);
        Member** items = static_cast<Member**>(members.m_arena->allocate(capacity * sizeof(Member*)));
        if (!items)
            AbortOutOfMemory();
        if (members.m_size != 0)
            std::memcpy(items, members.m_items, members.m_size * sizeof(Member*));
        members.m_items = items;
        members.m_capacity = capacity | ownership;
    }
    std::memmove(members.m_items + at + 1, members.m_items + at, (members.m_size - at) * sizeof(Member*));
    members.m_items[at] = member;
    ++members.m_size;
    return member->second;
}

Archive::Lexer::~Lexer()
{
    if (m_pending != m_pendingBlock)
        Memory::Free(m_pending);
}

bool Archive::Lexer::refill()
{
    m_readPosition = 0;
    m_fillCount = 0;
    const uint64 remaining = m_fileSize - m_bytesRead;
    if (remaining == 0)
        return false;
    const size_t request = remaining < READ_BLOCK_SIZE ? size_t(remaining) : READ_BLOCK_SIZE;
    // A file cut while it is read hands over fewer bytes than asked: only those are input.
    const size_t received = SDL_RWread(m_stream, m_readBuffer, 1, request);
    m_fillCount = uint(received);
    m_bytesRead += received;
    return received != 0;
}

bool Archive::Lexer::readQuoted(char quote)
{
    // Most texts lie whole in the read buffer without a backslash: one reservation and one copy.
    const char* begin = m_readBuffer + m_readPosition;
    const char* blockEnd = m_readBuffer + m_fillCount;
    const char* close = FindQuoteOrBackslash(begin, blockEnd, quote);
    if (close != blockEnd && *close == quote)
    {
        const uint count = uint(close - begin);
        const StringRef whole = m_allocator->allocate(count + 1);
        if (!whole.isValid())
            return false;
        char* characters = whole.m_buffer->m_data + whole.m_offset;
        std::memcpy(characters, begin, count);
        characters[count] = 0;
        m_readPosition += count + 1;
        return finishQuoted(whole);
    }
    StringRef text = m_allocator->allocate(1);
    if (!text.isValid())
        return false;
    uint length = 0;
    // Appends to the text, whose bytes stay contiguous because nothing else takes storage
    // while a token is read.
    const auto append = [&](const char* characters, uint count) {
        if (!m_allocator->allocate(count).isValid())
            return false;
        std::memcpy(text.m_buffer->m_data + text.m_offset + length, characters, count);
        length += count;
        return true;
    };
    while (peek() >= 0)
    {
        const char* run = m_readBuffer + m_readPosition;
        const char* end = m_readBuffer + m_fillCount;
        const char* c = FindQuoteOrBackslash(run, end, quote);
        if (c != run && !append(run, uint(c - run)))
            return false;
        m_readPosition += uint(c - run);
        if (c == end)
            continue;
        ++m_readPosition;
        if (*c == quote)
            break;
        // A backslash keeps the next character as it is; there are no escape sequences.
        const int next = peek();
        if (next < 0)
            break;
        ++m_readPosition;
        const char literal = char(next);
        if (!append(&literal, 1))
            return false;
    }
    text.m_buffer->m_data[text.m_offset + length] = 0;
    text.m_length = length + 1;
    return finishQuoted(text);
}

bool Archive::Lexer::finishQuoted(StringRef text)
{
    m_text = text;
    skipBlanks();
    m_token = peek() == ':' ? TOKEN_KEY : TOKEN_VALUE;
    return true;
}

bool Archive::Lexer::readLiteral(char first)
{
    StringRef text = m_allocator->allocate(2);
    if (!text.isValid())
        return false;
    text.m_buffer->m_data[text.m_offset] = first;
    uint length = 1;
    // Whole runs of the read block at once; the text stays contiguous because nothing else
    // takes storage while a token is read.
    while (m_readPosition != m_fillCount || refill())
    {
        const char* run = m_readBuffer + m_readPosition;
        const char* end = m_readBuffer + m_fillCount;
        const char* c = run;
        while (c != end && IsAlphanumeric(static_cast<unsigned char>(*c)))
            ++c;
        const uint count = uint(c - run);
        if (count != 0)
        {
            if (!m_allocator->allocate(count).isValid())
                return false;
            std::memcpy(text.m_buffer->m_data + text.m_offset + length, run, count);
            length += count;
            m_readPosition += count;
        }
        if (c != end)
            break;
    }
    text.m_buffer->m_data[text.m_offset + length] = 0;
    text.m_length = length + 1;
    m_text = text;
    m_token = TOKEN_VALUE;
    return true;
}

void Archive::Lexer::nextToken()
{
    m_text = StringRef();
    skipBlanks();
    const int c = peek();
    if (c < 0)
    {
        m_token = TOKEN_END;
        return;
    }
    ++m_readPosition;
    switch (c)
    {
    case '{': m_token = TOKEN_OPEN_BRACE; return;
    case '}': m_token = TOKEN_CLOSE_BRACE; return;
    case '[': m_token = TOKEN_OPEN_BRACKET; return;
    case ']': m_token = TOKEN_CLOSE_BRACKET; return;
    case ':': m_token = TOKEN_COLON; return;
    case ',': m_token = TOKEN_COMMA; return;
    case '"':
    case '\'':
        if (readQuoted(char(c)))
            return;
        LOG_MESSAGE("Failed to parse JSON string: out of memory");
        break;
    default:
        if (readLiteral(char(c)))
            return;
        LOG_MESSAGE("Failed to parse JSON literal: out of memory");
        break;
    }
    m_text = StringRef();
    m_token = TOKEN_END;
    m_storageFailed = true;
}

namespace
{
    // An object key as the reader stores it: escaped, cut at 63 characters and hashed.
    struct ParsedKey
    {
        uint64 m_hash = 0;
        uint m_length = 0;
        char m_name[Archive::KEY_NAME_CAPACITY] = {};

        // The same form as Archive::Key from the text and its length.
        void assign(const char* text, uint textLength)
        {
            constexpr uint limit = Archive::KEY_NAME_CAPACITY - 1;
            bool plain = textLength <= limit;
            for (uint i = 0; plain && i < textLength; ++i)
                plain = text[i] != '"' && text[i] != '\\' && text[i] != 0;
            if (plain)
            {
                std::memcpy(m_name, text, textLength);
                m_name[textLength] = 0;
                m_length = textLength;
                m_hash = HashCharacters(text, textLength);
                return;
            }
            uint length = 0;
            for (const char* c = text; *c && length < limit; ++c)
            {
                if (*c == '"' || *c == '\\')
                {
                    m_name[length++] = '\\';
                    if (length == limit)
                        break;
                }
                m_name[length++] = *c;
            }
            m_name[length] = 0;
            m_length = length;
            m_hash = HashCharacters(m_name, length);
        }
    };

    // A replaced member's memory, kept for the next member whose name fits.
    struct RecycledMember
    {
        Archive::Member* m_next;
        size_t m_nameCapacity;
    };

    size_t NameCapacity(size_t length)
    {
        return (length + 8) & ~size_t(7);
    }

    void Recycle(Archive::Lexer& lexer, Archive::Member* member)
    {
        const size_t capacity = NameCapacity(std::strlen(member->first.m_name));
        new (member) RecycledMember{lexer.m_recycled, capacity};
        lexer.m_recycled = member;
    }

    Archive::Member* NewMember(Archive::Lexer& lexer, Archive::NodeArena& arena, uint64 hash, const char* name,
                               size_t length)
    {
        Archive::Member* reused = lexer.m_recycled;
        if (!reused || reinterpret_cast<RecycledMember*>(reused)->m_nameCapacity < NameCapacity(length))
            return CreateMember(arena, hash, name, length);
        lexer.m_recycled = reinterpret_cast<RecycledMember*>(reused)->m_next;
        char* storedName = reinterpret_cast<char*>(reused) + sizeof(Archive::Member);
        std::memcpy(storedName, name, length);
        storedName[length] = 0;
        Archive::Member* member = new (reused) Archive::Member{{hash, storedName}, {}};
        member->second.m_members.m_arena = &arena;
        return member;
    }

    bool GrowPending(Archive::Lexer& lexer)
    {
        const uint64 capacity = uint64(lexer.m_pendingCapacity) * 2;
        if (capacity > 0x10000000u)
            return false;
        auto* pending =
            static_cast<Archive::PendingMember*>(Memory::Allocate(size_t(capacity) * sizeof(Archive::PendingMember)));
        if (!pending)
            return false;
        std::memcpy(pending, lexer.m_pending, lexer.m_pendingCount * sizeof(Archive::PendingMember));
        if (lexer.m_pending != lexer.m_pendingBlock)
            Memory::Free(lexer.m_pending);
        lexer.m_pending = pending;
        lexer.m_pendingCapacity = uint(capacity);
        return true;
    }

    // Orders the run by hash after its first `sorted` members, which are ordered already, and
    // keeps the last member of each hash; returns how many are kept.
    uint SortRun(Archive::Lexer& lexer, Archive::PendingMember* run, uint count, uint sorted)
    {
        const auto byHash = [](const Archive::PendingMember& a, const Archive::PendingMember& b) {
            return a.m_hash < b.m_hash;
        };
        Archive::PendingMember* tail = run + sorted;
        Archive::PendingMember* end = run + count;
        if (end - tail <= 16)
        {
            for (Archive::PendingMember* i = tail; i != end; ++i)
            {
                const Archive::PendingMember item = *i;
                Archive::PendingMember* j = i;
                for (; j != tail && item.m_hash < j[-1].m_hash; --j)
                    *j = j[-1];
                *j = item;
            }
        }
        else
        {
            std::stable_sort(tail, end, byHash);
        }
        if (sorted != 0 && tail != end)
            std::inplace_merge(run, tail, end, byHash);
        uint kept = 0;
        for (uint i = 0; i < count; ++i)
        {
            if (i + 1 < count && run[i + 1].m_hash == run[i].m_hash)
            {
                Recycle(lexer, run[i].m_member);
                continue;
            }
            run[kept++] = run[i];
        }
        return kept;
    }

    ErrorCode ReportMemberFailure()
    {
        return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to store an archive member: out of memory");
    }

    // The members of one object or array as they are read. They wait on the read's pending stack
    // and are placed in the object, in hash order, when it closes or when the read fails there:
    // a refused file keeps what it read.
    class MemberRun
    {
    public:
        MemberRun(Archive::Value& target, Archive::Lexer& lexer, bool uniqueKeys)
            : m_target(target), m_lexer(lexer), m_start(lexer.m_pendingCount), m_uniqueKeys(uniqueKeys)
        {
        }
        ~MemberRun() { commit(); }
        MemberRun(const MemberRun&) = delete;
        MemberRun& operator=(const MemberRun&) = delete;

        // A new member for the key; when it cannot be stored, a scratch value, with the read
        // marked as failed.
        Archive::Value& createValueForKey(const ParsedKey& key)
        {
            return create(key.m_hash, key.m_name, key.m_length);
        }
        Archive::Value& createValueForKey(uint index)
        {
            char name[16];
            const uint length = uint(std::to_chars(name, name + sizeof(name), index).ptr - name);
            return create(HashCharacters(name, length), name, length);
        }

        ErrorCode commit()
        {
            if (m_committed)
                return ERROR_CODE_NONE;
            m_committed = true;
            Archive::PendingMember* run = m_lexer.m_pending + m_start;
            const uint count = SortRun(m_lexer, run, m_lexer.m_pendingCount - m_start, m_sorted);
            m_lexer.m_pendingCount = m_start;
            if (count == 0)
                return ERROR_CODE_NONE;
            auto* items = static_cast<Archive::Member**>(
                m_target.m_members.m_arena->allocate(count * sizeof(Archive::Member*)));
            if (!items)
            {
                m_lexer.m_membersFailed = true;
                return ReportMemberFailure();
            }
            for (uint i = 0; i < count; ++i)
                items[i] = run[i].m_member;
            m_target.m_members.m_items = items;
            m_target.m_members.m_size = count;
            m_target.m_members.m_capacity = count;
            return ERROR_CODE_NONE;
        }

    private:
        Archive::Value& create(uint64 hash, const char* name, size_t length)
        {
            Archive::Lexer& lexer = m_lexer;
            // An object that repeats keys is merged as it grows, so that its replaced members
            // are reused instead of piling up until it closes.
            const uint count = lexer.m_pendingCount - m_start;
            if (!m_uniqueKeys && count >= m_mergeAt)
            {
                m_sorted = SortRun(lexer, lexer.m_pending + m_start, count, m_sorted);
                lexer.m_pendingCount = m_start + m_sorted;
                m_mergeAt = std::max(FIRST_MERGE, m_sorted * 2);
            }
            Archive::Member* member = NewMember(lexer, *m_target.m_members.m_arena, hash, name, length);
            if (!member || (lexer.m_pendingCount == lexer.m_pendingCapacity && !GrowPending(lexer)))
            {
                lexer.m_membersFailed = true;
                return m_scratch;
            }
            lexer.m_pending[lexer.m_pendingCount++] = {hash, member};
            return member->second;
        }

        static constexpr uint FIRST_MERGE = 16;

        Archive::Value& m_target;
        Archive::Lexer& m_lexer;
        uint m_start;
        uint m_sorted = 0;
        uint m_mergeAt = FIRST_MERGE;
        bool m_uniqueKeys;
        bool m_committed = false;
        Archive::Value m_scratch;
    };

    // Text that the lexer stored for a key is copied into the key; the storage takes it back
    // when nothing was stored after it.
    void ReleaseKeyText(Archive::Lexer& lexer)
    {
        const Archive::StringRef& text = lexer.m_text;
        if (text.isValid() && text.m_offset + text.m_length == lexer.m_allocator->m_used)
            lexer.m_allocator->m_used = text.m_offset;
    }
}

ErrorCode Archive::ParseObject(Value& target, Lexer& lexer)
{
    if (lexer.m_membersFailed)
        return ReportMemberFailure();
    const NestingScope scope(lexer.m_depth);
    MemberRun object(target, lexer, false);
    ParsedKey keyBuffer;
    const ParsedKey* pendingKey = nullptr;
    for (bool first = true;; first = false, lexer.nextToken())
    {
        switch (lexer.m_token)
        {
        case TOKEN_OPEN_BRACE:
            if (first)
                break;
            if (!pendingKey)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected token `{' in archive file");
            CHECK(CheckNesting(lexer));
            CHECK(ParseObject(object.createValueForKey(*pendingKey), lexer));
            pendingKey = nullptr;
            lexer.takeComma();
            break;
        case TOKEN_CLOSE_BRACE:
            return object.commit();
        case TOKEN_OPEN_BRACKET:
            if (!pendingKey)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected token `[' in archive file");
            CHECK(CheckNesting(lexer));
            CHECK(ParseArray(object.createValueForKey(*pendingKey), lexer));
            pendingKey = nullptr;
            lexer.takeComma();
            break;
        case TOKEN_CLOSE_BRACKET:
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected token `]' in archive file");
        case TOKEN_COLON:
            if (pendingKey)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected token `:' in archive file");
            pendingKey = &keyBuffer;
            break;
        case TOKEN_COMMA:
            // Commas between members are optional; repeated ones are accepted too.
            if (pendingKey)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected token `,' in archive file");
            break;
        case TOKEN_KEY:
            if (pendingKey)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected token `\"' in archive file");
            keyBuffer.assign(lexer.m_text.getText(), lexer.m_text.m_length - 1);
            ReleaseKeyText(lexer);
            lexer.takeColon();
            pendingKey = &keyBuffer;
            break;
        case TOKEN_VALUE:
        {
            if (!pendingKey)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected literal in archive file");
            Value& member = object.createValueForKey(*pendingKey);
            if (lexer.m_membersFailed)
                return ReportMemberFailure();
            member.m_data = lexer.m_text;
            member.m_type = VALUE_TYPE_TEXT;
            pendingKey = nullptr;
            // A comma between members changes nothing: it is taken here without a token.
            lexer.takeComma();
            break;
        }
        case TOKEN_END:
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected end-of-file in archive file");
        default:
            break;
        }
    }
}

ErrorCode Archive::ParseArray(Value& target, Lexer& lexer)
{
    if (lexer.m_membersFailed)
        return ReportMemberFailure();
    const NestingScope scope(lexer.m_depth);
    MemberRun array(target, lexer, true);
    uint index = 0;
    bool itemExpected = true;
    bool firstBracket = true;
    for (;; lexer.nextToken())
    {
        switch (lexer.m_token)
        {
        case TOKEN_OPEN_BRACKET:
            if (firstBracket)
            {
                firstBracket = false;
                break;
            }
            if (!itemExpected)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected token `[' in archive file");
            CHECK(CheckNesting(lexer));
            CHECK(ParseArray(array.createValueForKey(index++), lexer));
            itemExpected = lexer.takeComma();
            break;
        case TOKEN_OPEN_BRACE:
            if (!itemExpected)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected token `{' in archive file");
            CHECK(CheckNesting(lexer));
            CHECK(ParseObject(array.createValueForKey(index++), lexer));
            itemExpected = lexer.takeComma();
            break;
        case TOKEN_VALUE:
        {
            if (!itemExpected)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected literal in archive file");
            Value& item = array.createValueForKey(index++);
            if (lexer.m_membersFailed)
                return ReportMemberFailure();
            item.m_data = lexer.m_text;
            item.m_type = VALUE_TYPE_TEXT;
            // A comma that follows at once is the same as its token.
            itemExpected = lexer.takeComma();
            break;
        }
        case TOKEN_COMMA:
            if (itemExpected)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected token `,' in archive file");
            itemExpected = true;
            break;
        case TOKEN_CLOSE_BRACKET:
            // Also after a comma, so one trailing comma is accepted.
            return array.commit();
        case TOKEN_COLON:
        case TOKEN_KEY:
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected token `:' in archive file");
        case TOKEN_CLOSE_BRACE:
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected token `}' in archive file");
        case TOKEN_END:
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected end-of-file in archive file");
        default:
            break;
        }
    }
}

Archive::Archive(char* initialBuffer, uint initialCapacity)
    : m_buffer{initialBuffer, (initialCapacity & ~BUFFER_NOT_OWNED) | BUFFER_NOT_OWNED}, m_allocator{&m_buffer, 0},
      m_nodes(m_nodeBlock, sizeof(m_nodeBlock))
{
    m_root.m_members.m_arena = &m_nodes;
}

Archive::~Archive()
{
    if (!(m_buffer.m_capacity & BUFFER_NOT_OWNED))
        Memory::Free(m_buffer.m_data);
}

void Archive::clear()
{
    m_allocator.m_used = 0;
    m_root.reset();
    m_nodes.reset();
}

Archive::StringRef Archive::createString(const char* text)
{
    const size_t size = std::strlen(text) + 1;
    StringRef reference = allocate(size);
    if (reference.isValid())
        std::memcpy(m_buffer.m_data + reference.m_offset, text, size);
    return reference;
}

ErrorCode Archive::readRoot(Lexer& lexer)
{
    lexer.nextToken();
    if (lexer.m_fileSize == 0)
    {
        clear();
        return ERROR_CODE_NONE;
    }
    if (lexer.m_token != TOKEN_OPEN_BRACE)
        return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: the archive file doesn't have a valid root object");
    clear();
    CHECK(ParseObject(m_root, lexer));
    lexer.nextToken();
    // An end token that the storage forced is unread input, not the end of the file.
    if (lexer.m_token != TOKEN_END || lexer.m_storageFailed)
        return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: expected end of file in archive file");
    return ERROR_CODE_NONE;
}

ErrorCode Archive::createFromJSONFile(const char* fileName)
{
    const char* directory = OS::FindFileDirectory(fileName);
    if (!directory)
        return ERROR_CODE_FILE_NOT_FOUND;
    char path[PATH_CAPACITY];
    const int pathLength = std::snprintf(path, sizeof(path), "%s/%s", directory, fileName);
    // A cut path names another file, which must not be read in this one's place.
    SDL_RWops* stream = pathLength >= 0 && size_t(pathLength) < sizeof(path) ? OS::OpenFileStream(path) : nullptr;
    if (!stream)
        return REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to open file stream for `%s'", path);
    const Sint64 fileSize = SDL_RWsize(stream);
    if (fileSize < 0)
    {
        SDL_RWclose(stream);
        return REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to measure the size of `%s'", path);
    }
    Lexer lexer(&m_allocator, stream, uint64(fileSize));
    const ErrorCode result = readRoot(lexer);
    SDL_RWclose(stream);
    return result;
}

ErrorCode Archive::writeToJSONString(std::string& text) const
{
    text.clear();
    TextWriter writer(AppendToString, &text);
    const ErrorCode result = WriteDocument(writer, m_root);
    writer.flush();
    if (result != ERROR_CODE_NONE)
        text.clear();
    return result;
}

ErrorCode Archive::writeToJSONFile(const char* path) const
{
    // Written beside the target and moved over it once complete, so a failed write never
    // leaves a damaged file where the previous one was.
    char temporaryPath[PATH_CAPACITY];
    const int pathLength = std::snprintf(temporaryPath, sizeof(temporaryPath), "%s.tmp", path);
    SDL_RWops* stream =
        pathLength >= 0 && size_t(pathLength) < sizeof(temporaryPath) ? SDL_RWFromFile(temporaryPath, "wb") : nullptr;
    if (!stream)
        return REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to open file stream for `%s'", temporaryPath);
    TextWriter writer(WriteToStream, stream);
    ErrorCode result = WriteDocument(writer, m_root);
    const bool written = writer.flush();
    const bool closed = SDL_RWclose(stream) == 0;
    if (result == ERROR_CODE_NONE && (!written || !closed))
        result = REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to write file stream for `%s'", temporaryPath);
    if (result == ERROR_CODE_NONE && std::rename(temporaryPath, path) != 0)
        result = REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to move `%s' over `%s'", temporaryPath, path);
    if (result != ERROR_CODE_NONE)
        std::remove(temporaryPath);
    return result;
}
