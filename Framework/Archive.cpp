#include "Archive.h"

#include "OS.h"
#include "TypeRecord.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace
{
    bool IsBlank(int c)
    {
        return c == '\t' || c == '\n' || c == '\r' || c == ' ';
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

void Archive::Value::reset()
{
    m_data = StringRef();
    m_type = VALUE_TYPE_OBJECT;
    m_members.clear();
}

Archive::Value& Archive::Value::createValueForKey(const Key& key)
{
    m_type = VALUE_TYPE_OBJECT;
    const auto found = m_members.lower_bound(key);
    if (found != m_members.end() && found->first.m_hash == key.m_hash)
    {
        found->second.reset();
        return found->second;
    }
    return m_members.emplace_hint(found, std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple())
        ->second;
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

void Archive::Lexer::skipBlanks()
{
    for (int c = peek(); IsBlank(c); c = peek())
        ++m_readPosition;
}

bool Archive::Lexer::readQuoted(char quote)
{
    // Most texts lie whole in the read buffer without a backslash: one reservation and one copy.
    const char* begin = m_readBuffer + m_readPosition;
    const char* close = static_cast<const char*>(std::memchr(begin, quote, m_fillCount - m_readPosition));
    if (close && !std::memchr(begin, '\\', size_t(close - begin)))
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
        const char* c = run;
        while (c != end && *c != quote && *c != '\\')
            ++c;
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
    for (int c = peek(); IsAlphanumeric(c); c = peek())
    {
        if (!m_allocator->allocate(1).isValid())
            return false;
        text.m_buffer->m_data[text.m_offset + length++] = char(c);
        ++m_readPosition;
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

ErrorCode Archive::ParseObject(Value& object, Lexer& lexer)
{
    const NestingScope scope(lexer.m_depth);
    Key keyBuffer;
    const Key* pendingKey = nullptr;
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
            break;
        case TOKEN_CLOSE_BRACE:
            return ERROR_CODE_NONE;
        case TOKEN_OPEN_BRACKET:
            if (!pendingKey)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected token `[' in archive file");
            CHECK(CheckNesting(lexer));
            CHECK(ParseArray(object.createValueForKey(*pendingKey), lexer));
            pendingKey = nullptr;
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
            keyBuffer.assign(lexer.m_text.getText());
            break;
        case TOKEN_VALUE:
        {
            if (!pendingKey)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected literal in archive file");
            Value& member = object.createValueForKey(*pendingKey);
            member.m_data = lexer.m_text;
            member.m_type = VALUE_TYPE_TEXT;
            pendingKey = nullptr;
            break;
        }
        case TOKEN_END:
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected end-of-file in archive file");
        default:
            break;
        }
    }
}

ErrorCode Archive::ParseArray(Value& array, Lexer& lexer)
{
    const NestingScope scope(lexer.m_depth);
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
            itemExpected = false;
            break;
        case TOKEN_OPEN_BRACE:
            if (!itemExpected)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected token `{' in archive file");
            CHECK(CheckNesting(lexer));
            CHECK(ParseObject(array.createValueForKey(index++), lexer));
            itemExpected = false;
            break;
        case TOKEN_VALUE:
        {
            if (!itemExpected)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected literal in archive file");
            Value& item = array.createValueForKey(index++);
            item.m_data = lexer.m_text;
            item.m_type = VALUE_TYPE_TEXT;
            itemExpected = false;
            break;
        }
        case TOKEN_COMMA:
            if (itemExpected)
                return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Syntax error: unexpected token `,' in archive file");
            itemExpected = true;
            break;
        case TOKEN_CLOSE_BRACKET:
            // Also after a comma, so one trailing comma is accepted.
            return ERROR_CODE_NONE;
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
    : m_buffer{initialBuffer, (initialCapacity & ~BUFFER_NOT_OWNED) | BUFFER_NOT_OWNED}, m_allocator{&m_buffer, 0}
{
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
