#pragma once

#include "Error.h"
#include "Memory.h"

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
    // Members that an archive holds before its arena takes memory from the heap.
    static constexpr uint NODE_BLOCK_SIZE = 2048;
    // Members of the open objects of a read that wait on the stack before the heap is asked.
    static constexpr uint PENDING_BLOCK_COUNT = 256;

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

    struct Member;

    // Where the members of one archive live: blocks handed out front to back and released
    // together, so that neither a read nor a destruction visits members one by one. The blocks
    // come from a pool that keeps them for the next archive.
    class NodeArena
    {
    public:
        static constexpr size_t BLOCK_SIZE = 0x8000;

        NodeArena() = default;
        // Starts on a block that the owner keeps (it may be null with size 0).
        NodeArena(void* block, size_t size);
        ~NodeArena();
        NodeArena(const NodeArena&) = delete;
        NodeArena& operator=(const NodeArena&) = delete;

        // Bytes aligned to 8; null when the heap refuses them.
        void* allocate(size_t bytes)
        {
            bytes = (bytes + 7) & ~size_t(7);
            if (size_t(m_end - m_cursor) < bytes)
                return nextBlock(bytes);
            void* memory = m_cursor;
            m_cursor += bytes;
            return memory;
        }
        // Forgets every allocation and keeps the pooled blocks for the next ones.
        void reset();

    private:
        struct Block
        {
            Block* m_next;
            size_t m_reserved; // keeps the bytes after the header aligned to 16
        };

        void* nextBlock(size_t bytes);
        void releaseLargeBlocks();

        char* m_cursor = nullptr;
        char* m_end = nullptr;
        char* m_first = nullptr;
        size_t m_firstSize = 0;
        Block* m_current = nullptr; // null while the first block is in use
        Block* m_blocks = nullptr;  // pooled blocks in the order of use
        Block* m_large = nullptr;   // requests larger than a block, each in its own allocation
    };

    // A stored member's key: the hash and the escaped name, which lives in the member's arena.
    struct KeyName
    {
        uint64 m_hash;
        const char* m_name;
    };

    template <typename Item>
    struct MemberIterator
    {
        Member* const* m_at;

        Item& operator*() const { return **m_at; }
        Item* operator->() const { return *m_at; }
        MemberIterator& operator++()
        {
            ++m_at;
            return *this;
        }
        bool operator==(const MemberIterator& other) const { return m_at == other.m_at; }
        bool operator!=(const MemberIterator& other) const { return m_at != other.m_at; }
    };

    // The members of an object ordered by key hash; two keys with one hash are one key. Members
    // never move once created, only the array that orders them does.
    struct MemberMap
    {
        using iterator = MemberIterator<Member>;
        using const_iterator = MemberIterator<const Member>;

        // In m_capacity: the arena belongs to this value, made outside an archive.
        static constexpr uint OWNS_ARENA = 0x80000000u;

        Member** m_items = nullptr;
        NodeArena* m_arena = nullptr; // shared by a whole tree
        uint m_size = 0;
        uint m_capacity = 0;

        size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        iterator begin() { return {m_items}; }
        iterator end() { return {m_items + m_size}; }
        const_iterator begin() const { return {m_items}; }
        const_iterator end() const { return {m_items + m_size}; }
        iterator find(const Key& key) { return {m_items + lowerBound(key.m_hash, true)}; }
        const_iterator find(const Key& key) const { return {m_items + lowerBound(key.m_hash, true)}; }
        size_t count(const Key& key) const { return lowerBound(key.m_hash, true) != m_size ? 1 : 0; }

        // The position of the first member whose hash is not below the hash; with exact, the end
        // unless that member has the hash.
        uint lowerBound(uint64 hash, bool exact) const;
    };

    struct Value
    {
        StringRef m_data;
        uint m_type = VALUE_TYPE_OBJECT;
        MemberMap m_members;

        Value() = default;
        ~Value();
        Value(const Value&) = delete;
        Value& operator=(const Value&) = delete;

        // Makes this value an object and returns its member for the key, always emptied: writing
        // a key twice keeps only the second content. What the replaced content took stays in the
        // archive until it is cleared.
        Value& createValueForKey(const Key& key);
        Value& createValueForKey(uint index) { return createValueForKey(Key(index)); }
        void reset();
    };

    struct Member
    {
        KeyName first;
        Value second;
    };

    // A member read but not yet placed in its object, with its key's hash at hand for sorting.
    struct PendingMember
    {
        uint64 m_hash;
        Member* m_member;
    };

    // The tokenizer of one read: reads the stream in blocks and puts token texts in the storage.
    // It also keeps the members of the objects still open, until each object closes.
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
        PendingMember* m_pending = m_pendingBlock;
        uint m_pendingCount = 0;
        uint m_pendingCapacity = PENDING_BLOCK_COUNT;
        Member* m_recycled = nullptr; // members that a later one of the same key replaced
        bool m_membersFailed = false; // the arena or the pending stack could not grow
        PendingMember m_pendingBlock[PENDING_BLOCK_COUNT];

        Lexer(Allocator* allocator, SDL_RWops* stream, uint64 fileSize)
            : m_allocator(allocator), m_stream(stream), m_fileSize(fileSize)
        {
        }
        ~Lexer();
        Lexer(const Lexer&) = delete;
        Lexer& operator=(const Lexer&) = delete;

        void nextToken();
        // Takes a comma that follows at once, for a parser that would only have passed over it.
        bool takeComma()
        {
            if (m_readPosition == m_fillCount || m_readBuffer[m_readPosition] != ',')
                return false;
            ++m_readPosition;
            return true;
        }
        // After a key: the lexer names a text a key only when a colon is the next character.
        void takeColon()
        {
            ++m_readPosition;
            m_text = StringRef();
            m_token = TOKEN_COLON;
        }

    private:
        // The next byte without consuming it; -1 at the end of input.
        int peek()
        {
            if (m_readPosition == m_fillCount && !refill())
                return -1;
            return static_cast<unsigned char>(m_readBuffer[m_readPosition]);
        }
        bool refill();
        void skipBlanks()
        {
            do
            {
                for (; m_readPosition != m_fillCount; ++m_readPosition)
                {
                    const char c = m_readBuffer[m_readPosition];
                    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                        return;
                }
            } while (refill());
        }
        bool readQuoted(char quote);
        bool finishQuoted(StringRef text);
        bool readLiteral(char first);
    };

    Buffer m_buffer;
    Allocator m_allocator;
    alignas(8) char m_nodeBlock[NODE_BLOCK_SIZE];
    NodeArena m_nodes;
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

private:
    static ErrorCode ParseObject(Value& target, Lexer& lexer);
    static ErrorCode ParseArray(Value& target, Lexer& lexer);
    ErrorCode readRoot(Lexer& lexer);
};
