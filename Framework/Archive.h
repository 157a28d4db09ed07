#pragma once

#include "Error.h"
#include "Memory.h"

#include <functional>
#include <map>
#include <string>

struct SDL_RWops;

// An in-memory tree of named texts, read from a relaxed JSON file. Every value is text; objects
// map keys (by their 65599 hash) to values, and arrays are objects keyed by the item index.
// Texts live in one growing byte buffer, so a reference survives the buffer's moves.
struct Archive
{
    // Capacity bit telling that the caller owns the buffer and the archive must never free it.
    static constexpr uint BUFFER_NOT_OWNED = 0x80000000u;
    static constexpr uint INVALID_OFFSET = 0xffffffffu;
    static constexpr uint STORAGE_GRANULARITY = 0x8000;
    // The capacity field keeps bit 31 for ownership, so storage can never reach 2 GiB.
    static constexpr uint MAX_STORAGE_CAPACITY = 0x80000000u - STORAGE_GRANULARITY;
    static constexpr uint KEY_NAME_CAPACITY = 64;
    // Archives come from files people edit and exchange: nesting is bounded so that a hostile
    // file cannot exhaust the stack of the recursive parsers (the root object is level 1).
    static constexpr uint MAX_NESTING_DEPTH = 256;
    static constexpr uint READ_BLOCK_SIZE = 1024;
    static constexpr uint PATH_CAPACITY = 2048;

    enum : uint
    {
        VALUE_TYPE_OBJECT = 0, // also a value that holds nothing
        VALUE_TYPE_TEXT = 1,
    };

    enum : uint
    {
        TOKEN_OPEN_BRACE = 0,
        TOKEN_CLOSE_BRACE = 1,
        TOKEN_OPEN_BRACKET = 2,
        TOKEN_CLOSE_BRACKET = 3,
        TOKEN_COLON = 4,
        TOKEN_COMMA = 5,
        TOKEN_KEY = 6,
        TOKEN_VALUE = 7,
        TOKEN_END = 8,
        TOKEN_NONE = 9,
    };

    struct Buffer
    {
        char* m_data;
        uint m_capacity; // bytes; BUFFER_NOT_OWNED may be or'ed in
    };

    struct StringRef
    {
        Buffer* m_buffer = nullptr;
        uint m_offset = INVALID_OFFSET;
        uint m_length = 0; // includes the terminating zero

        bool isValid() const { return m_buffer && m_offset != INVALID_OFFSET; }
        // The characters, or "null" for a reference to no text.
        const char* getText() const { return isValid() ? m_buffer->m_data + m_offset : "null"; }
    };

    // Bytes are only appended; nothing is released individually.
    struct Allocator
    {
        Buffer* m_buffer;
        uint m_used;

        // Reserves n bytes at the end; {null, INVALID_OFFSET, 0} when the storage cannot grow.
        StringRef allocate(uint64 n)
        {
            const uint64 end = uint64(m_used) + n;
            if (end > (m_buffer->m_capacity & ~BUFFER_NOT_OWNED))
                return grow(n);
            const StringRef reference{m_buffer, m_used, uint(n)};
            m_used = uint(end);
            return reference;
        }

        StringRef grow(uint64 n);
    };

    struct Key
    {
        uint64 m_hash = 0;
        char m_name[KEY_NAME_CAPACITY] = {};

        Key() = default;
        // The name with a backslash before every double quote and backslash, cut at 63
        // characters; the hash is taken over that escaped form.
        explicit Key(const char* name);
        // An array item's key: the index printed as "%u".
        explicit Key(uint index);
        void assign(const char* name);

        bool operator<(const Key& other) const { return m_hash < other.m_hash; }
    };

    struct Value;
    using MemberMap = std::map<Key, Value, std::less<Key>, FreeListAllocator<std::pair<const Key, Value>>>;

    struct Value
    {
        StringRef m_data;
        uint m_type = VALUE_TYPE_OBJECT;
        MemberMap m_members; // ordered by key hash; two keys with one hash are one key

        Value() = default;
        Value(const Value&) = delete;
        Value& operator=(const Value&) = delete;

        // Makes this value an object and returns its member for the key, always emptied: writing
        // a key twice keeps only the second content.
        Value& createValueForKey(const Key& key);
        Value& createValueForKey(uint index) { return createValueForKey(Key(index)); }
        void reset();
    };

    // The tokenizer of one read: reads the stream in blocks and puts token texts in the storage.
    struct Lexer
    {
        Allocator* m_allocator;
        SDL_RWops* m_stream;
        uint64 m_fileSize; // 64 bits: a file past 4 GiB must not wrap to a short one
        char m_readBuffer[READ_BLOCK_SIZE];
        uint m_readPosition = 0;
        uint m_fillCount = 0;
        uint m_token = TOKEN_NONE;
        StringRef m_text;
        uint64 m_bytesRead = 0;
        uint m_depth = 0;
        bool m_storageFailed = false; // an end token that hides unread input

        Lexer(Allocator* allocator, SDL_RWops* stream, uint64 fileSize)
            : m_allocator(allocator), m_stream(stream), m_fileSize(fileSize)
        {
        }

        void nextToken();

    private:
        // The next byte without consuming it; -1 at the end of input.
        int peek()
        {
            if (m_readPosition == m_fillCount && !refill())
                return -1;
            return static_cast<unsigned char>(m_readBuffer[m_readPosition]);
        }
        bool refill();
        void skipBlanks();
        bool readQuoted(char quote);
        bool finishQuoted(StringRef text);
        bool readLiteral(char first);
    };

    Buffer m_buffer;
    Allocator m_allocator;
    Value m_root;

    // Starts on storage that the caller provides and keeps (it may be null with capacity 0).
    Archive(char* initialBuffer, uint initialCapacity);
    ~Archive();
    // Texts refer to the buffer record inside the archive, so an archive never moves.
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Reads the named file, found in the base folder first and then under the media root.
    ErrorCode createFromJSONFile(const char* fileName);
    // Renders the tree as text that createFromJSONFile reads back to the same tree: every text
    // quoted with a backslash before '"' and '\', members in the map's order. The file is
    // written beside its final path and moved over it only when complete.
    ErrorCode writeToJSONFile(const char* path) const;
    ErrorCode writeToJSONString(std::string& text) const;

    void clear();
    StringRef allocate(uint64 n) { return m_allocator.allocate(n); }
    StringRef createString(const char* text);

    static ErrorCode ParseObject(Value& object, Lexer& lexer);
    static ErrorCode ParseArray(Value& array, Lexer& lexer);

private:
    ErrorCode readRoot(Lexer& lexer);
};
