/*
 * Turns OBJ text and the MTL libraries it names into a list of meshes over shared vertex, index
 * and material arrays. The load loop pulls one statement at a time from a Lexer, which buffers the
 * SDL stream and leaves its result in its own fields until the next call. Positions, normals and
 * texture coordinates gather in a ReadState that lives for one load, and faces combine them into
 * vertices, reusing equal corners through a VertexMap. Malformed text is logged and then skipped
 * or treated as the end of the text, while an invalid position index or a failed mesh allocation
 * ends the load with an error code.
 */
#include "ObjLoader.h"

#include "OS.h"

#include <SDL2/SDL_rwops.h>

#include <glm/common.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
    // Takes an int so that the end mark -1 can be passed; it is neither a blank nor a line end,
    // which stops the skipping loops at the end of the text.
    bool IsBlank(int c)
    {
        return c == ' ' || c == '\t';
    }

    // Both halves of a CR LF end a line; the half left over is skipped before the next statement.
    bool IsLineEnd(int c)
    {
        return c == '\n' || c == '\r';
    }

    // Numbers as the standard library's text conversions read them. The fast conversion is taken
    // only when it reads the whole token, where both read the same; a sign '+' is skipped first.
    double ReadDouble(const char* token, uint length)
    {
        // from_chars does not accept a leading '+', unlike atof.
        const char* first = token[0] == '+' ? token + 1 : token;
        double value = 0.0;
        const auto [end, error] = std::from_chars(first, token + length, value);
        // A partly read token goes to atof instead: for "0x10" from_chars stops at the x with 0,
        // while atof reads 16. The fallback needs the token to be null-terminated.
        if (error == std::errc() && end == token + length && first != end)
            return value;
        return std::atof(token);
    }

    long long ReadInteger(const char* token, uint length)
    {
        const char* first = token[0] == '+' ? token + 1 : token;
        long long value = 0;
        const auto [end, error] = std::from_chars(first, token + length, value);
        // A number too large for 64 bits fails here, and strtoll then returns the nearest limit of
        // long long.
        if (error == std::errc() && end == token + length && first != end)
            return value;
        return std::strtoll(token, nullptr, 10);
    }

    // A face index as the face gives it: 1-based, or counted back from the end when negative.
    // Read as atoi does, but clamped where atoi's result would be undefined.
    int ResolveFaceIndex(const char* token, uint length, uint count)
    {
        const long long n = ReadInteger(token, length);
        // With 8 elements declared so far, "1" gives 0, "-1" gives 7 and "-8" gives 0. "0" gives
        // -1, the same value that marks a missing index.
        const long long index = n >= 0 ? n - 1 : n + (long long)count;
        // Keeps a huge index huge instead of letting the conversion wrap it into a valid one:
        // 3000000000 becomes INT_MAX.
        return int(std::clamp<long long>(index, INT_MIN, INT_MAX));
    }

    // The position in this table is the texture slot, so its order decides which entry of
    // m_texturePaths a map property fills.
    const char* const MAP_PROPERTIES[Internal::ObjLoader::TEXTURE_SLOT_COUNT] = {"map_Kd", "map_Ke", "map_Pm",
                                                                                 "map_Pr", "norm",   "map_Ao"};

    // The loader's mesh records, pooled across loads.
    using MeshPool = FreeList<Internal::ObjLoader::Mesh>;
} // namespace

namespace Internal
{
    // Reading starts where the stream stands, not at its beginning. The length is found by seeking
    // to the end, after which the position is put back. If the length can't be had it counts as 0,
    // and the first read reports the end.
    ObjLoader::Lexer::Lexer(SDL_RWops* stream) : m_stream(stream)
    {
        const int64 start = SDL_RWtell(stream);
        const int64 end = SDL_RWseek(stream, 0, RW_SEEK_END);
        m_streamPosition = start < 0 ? 0 : start;
        SDL_RWseek(stream, m_streamPosition, RW_SEEK_SET);
        m_length = end < 0 ? 0 : end;
        m_name[0] = 0;
        m_valueText[0] = 0;
        // -1 stands for an absent index throughout the face code.
        std::fill(&m_faceIndices[0][0], &m_faceIndices[0][0] + 12, -1);
    }

    // Overwrites the buffer, so it may be called only when every buffered byte has been consumed.
    // False means that the text has ended or the stream delivered nothing.
    bool ObjLoader::Lexer::refill()
    {
        // Never asks for bytes past the length measured at construction; at the end the request is
        // 0 and the stream isn't read.
        const size_t wanted = size_t(std::clamp<int64>(m_length - m_streamPosition, 0, BUFFER_SIZE));
        const size_t got = wanted != 0 ? SDL_RWread(m_stream, m_buffer, 1, wanted) : 0;
        m_streamPosition += int64(got);
        m_position = 0;
        m_fill = uint(got);
        return got != 0;
    }

    int ObjLoader::Lexer::get()
    {
        if (m_position == m_fill && !refill())
            return -1;
        // Without the cast, a byte of 0xFF could turn into -1 where char is signed and be taken
        // for the end of the text.
        return static_cast<unsigned char>(m_buffer[m_position++]);
    }

    // Like get, but leaves the byte in place so that the next get returns it again.
    int ObjLoader::Lexer::peek()
    {
        if (m_position == m_fill && !refill())
            return -1;
        return static_cast<unsigned char>(m_buffer[m_position]);
    }

    // Gives up on the rest of the text: with the buffer empty and the position at the length, the
    // next get returns -1. Statements already handed out stay valid, so a load keeps what it read
    // up to the error.
    void ObjLoader::Lexer::endText()
    {
        SDL_RWseek(m_stream, 0, RW_SEEK_END);
        m_streamPosition = m_length;
        m_position = m_fill = 0;
    }

    // Consumes the line end too. False means the text ended before one was found.
    bool ObjLoader::Lexer::skipLine()
    {
        for (;;)
        {
            const int c = get();
            if (c < 0)
                return false;
            if (IsLineEnd(c))
                return true;
        }
    }

    // The rest of a keyword whose first letter was read; a line that spells another word is skipped.
    bool ObjLoader::Lexer::readKeyword(const char* rest)
    {
        for (; *rest; ++rest)
        {
            const int c = get();
            if (c == static_cast<unsigned char>(*rest))
                continue;
            // When the mismatch is itself a line end, the line is already consumed, and skipping
            // again would swallow the following one.
            if (c < 0 || (!IsLineEnd(c) && !skipLine()))
                LOG_MESSAGE("Syntax error: unexpected end of file was found while parsing OBJ file");
            return false;
        }
        return true;
    }

    // A name after its keyword and separator, to the line end; trailing blanks are dropped.
    bool ObjLoader::Lexer::readName(const char* statement)
    {
        // Works with peek so that the byte that no longer fits the name stays in the stream.
        int c = peek();
        while (IsBlank(c))
        {
            get();
            c = peek();
        }
        uint length = 0;
        for (;; c = peek())
        {
            // A name counts only once its line end is seen, so a last line without one yields no
            // statement.
            if (c < 0)
            {
                LOG_MESSAGE("Syntax error: unexpected end of file was found while parsing %s declaration", statement);
                return false;
            }
            if (IsLineEnd(c))
            {
                get();
                break;
            }
            if (length == TEXT_CAPACITY - 1)
            {
                // What does not fit is read as statements of its own.
                LOG_MESSAGE("Buffer overflow while parsing %s declaration", statement);
                break;
            }
            m_name[length++] = char(get());
        }
        while (length != 0 && IsBlank(m_name[length - 1]))
            --length;
        m_name[length] = 0;
        return true;
    }

    // Reads one to four numbers up to the line end and fills the rest with the default: "1 2 3"
    // with default 1 gives (1, 2, 3, 1), and "0.5 0.25" with default 0 gives (0.5, 0.25, 0, 0).
    // Returns true only with m_value set.
    bool ObjLoader::Lexer::readVertex(float defaultValue, bool separatorRead)
    {
        // For a position the caller has already consumed the blank to tell "v" from "vn" and "vt",
        // so nothing may be read here in that case.
        if (!separatorRead && !IsBlank(get()))
        {
            LOG_MESSAGE("Syntax error: expected ' ' or '\\t' while parsing vertex declaration");
            endText();
            return false;
        }
        float components[4];
        uint count = 0;
        char token[NUMBER_CAPACITY];
        uint length = 0;
        for (;;)
        {
            const int c = get();
            if (c < 0)
            {
                LOG_MESSAGE("Syntax error: unexpected end of file was found while parsing vertex declaration");
                return false;
            }
            if (IsBlank(c) || IsLineEnd(c))
            {
                // Runs of blanks leave the token empty and add no component.
                if (length != 0)
                {
                    token[length] = 0;
                    components[count++] = float(ReadDouble(token, length));
                    length = 0;
                }
                if (IsBlank(c))
                    continue;
                for (uint i = count; i < 4; ++i)
                    components[i] = defaultValue;
                m_value = glm::vec4(components[0], components[1], components[2], components[3]);
                return true;
            }
            // Tested on the first character of a fifth number, which keeps count from passing the
            // end of components.
            if (length == 0 && count == 4)
            {
                LOG_MESSAGE("Syntax error: unexpected literal was found while parsing vertex declaration");
                endText();
                return false;
            }
            // One place stays free for the terminating null that the number conversion needs.
            if (length == NUMBER_CAPACITY - 1)
            {
                LOG_MESSAGE("Buffer overflow while parsing vertex declaration");
                endText();
                return false;
            }
            token[length++] = char(c);
        }
    }

    // Reads the corners of a triangle or quad into m_faceIndices, one row per component and one
    // column per corner. False means the face is dropped; the line is then used up or the text
    // ended, so the caller can simply go on.
    bool ObjLoader::Lexer::readFace()
    {
        if (!IsBlank(get()))
        {
            LOG_MESSAGE("Syntax error: expected ' ' or '\\t' while parsing face declaration");
            endText();
            return false;
        }
        std::fill(&m_faceIndices[0][0], &m_faceIndices[0][0] + 12, -1);
        // Ordered as the components of a corner are written: position, texture coordinate, normal.
        // These are the counts so far, so a negative index counts back from the face and not from
        // the end of the file.
        const uint counts[3] = {m_positionCount, m_texCoordCount, m_normalCount};
        int corner = -1;
        uint component = 0;
        bool betweenCorners = true;
        bool rejected = false;
        char token[NUMBER_CAPACITY];
        uint length = 0;
        // An empty component is left at -1: "7//3" stores 6 for the position and 2 for the normal
        // and leaves the texture coordinate absent.
        const auto store = [&] {
            if (length == 0)
                return;
            token[length] = 0;
            m_faceIndices[component][corner] = ResolveFaceIndex(token, length, counts[component]);
            length = 0;
        };
        for (;;)
        {
            const int c = get();
            if (c < 0)
            {
                LOG_MESSAGE("Syntax error: unexpected end of file was found while parsing face declaration");
                return false;
            }
            if (IsLineEnd(c))
            {
                // After a rejection corner can be 4 or component 3, both outside the index array,
                // so the token in hand must not be stored.
                if (!rejected)
                    store();
                break;
            }
            if (rejected)
                continue;
            if (IsBlank(c))
            {
                if (!betweenCorners)
                    store();
                component = 0;
                betweenCorners = true;
                continue;
            }
            if (betweenCorners)
            {
                betweenCorners = false;
                // A fifth corner rejects the face; the rest of its line is passed over.
                if (++corner == 4)
                {
                    rejected = true;
                    continue;
                }
            }
            if (c == '/')
            {
                store();
                // A corner has three components, so a third slash, as in "1/2/3/4", rejects the
                // face.
                if (++component == 3)
                    rejected = true;
                continue;
            }
            if (length == NUMBER_CAPACITY - 1)
            {
                LOG_MESSAGE("Buffer overflow while parsing face declaration");
                endText();
                return false;
            }
            token[length++] = char(c);
        }
        // corner is the last column used, so "f 1 2 3" ends with 2 and gives 3 corners.
        const int corners = corner + 1;
        if (rejected || corners < 3)
            return false;
        // Positions can't be defaulted, so a corner without one drops the face.
        for (int k = 0; k < corners; ++k)
            if (m_faceIndices[FACE_POSITION][k] == -1)
                return false;
        // A component that some corner lacks is dropped for the whole face.
        for (uint part : {uint(FACE_TEXTURE_COORDINATE), uint(FACE_NORMAL)})
            for (int k = 0; k < corners; ++k)
                if (m_faceIndices[part][k] == -1)
                {
                    // For "1/1 2/2 3" the whole texture row goes back to -1, so all three corners
                    // get default coordinates instead of a mix.
                    std::fill(m_faceIndices[part], m_faceIndices[part] + 4, -1);
                    break;
                }
        return true;
    }

    // Loops until a statement has been read completely or the text is over. A reader that fails
    // has consumed its line or ended the text, so leaving the switch moves on to the next
    // statement.
    void ObjLoader::Lexer::nextStatement()
    {
        for (;;)
        {
            int c;
            do
                c = get();
            while (IsBlank(c) || IsLineEnd(c));
            switch (c)
            {
            case -1:
                m_kind = STATEMENT_END;
                return;
            case '#':
                if (!skipLine())
                {
                    LOG_MESSAGE("Syntax error: unexpected end of file was found while parsing comment");
                    endText();
                }
                break;
            case 'f':
                if (readFace())
                {
                    m_kind = STATEMENT_FACE;
                    return;
                }
                break;
            case 'o':
            case 'g':
                if (!IsBlank(get()))
                {
                    LOG_MESSAGE("Syntax error: expected ' ' or '\\t' while parsing object declaration");
                    endText();
                    break;
                }
                if (readName("object"))
                {
                    m_kind = STATEMENT_OBJECT;
                    return;
                }
                break;
            case 'm':
            case 'u':
            {
                // Both statements have the same shape, a keyword, a blank and a name, so they
                // share one path.
                const bool library = c == 'm';
                const char* statement = library ? "material library" : "material using";
                if (!readKeyword(library ? "tllib" : "semtl"))
                    break;
                if (!IsBlank(get()))
                {
                    LOG_MESSAGE("Syntax error: expected ' ' or '\\t' while parsing %s declaration", statement);
                    endText();
                    break;
                }
                if (readName(statement))
                {
                    m_kind = library ? STATEMENT_MATERIAL_LIBRARY : STATEMENT_MATERIAL_USE;
                    return;
                }
                break;
            }
            case 'v':
            {
                // The character after the v decides the kind and is consumed in doing so, which is
                // why readVertex is told whether its separator is gone.
                const int next = get();
                if (next < 0)
                {
                    LOG_MESSAGE("Syntax error: unexpected end of file was found while parsing vertex declaration");
                    break;
                }
                uint kind = STATEMENT_END;
                bool read = false;
                if (IsBlank(next))
                {
                    kind = STATEMENT_POSITION;
                    read = readVertex(1.0f, true);
                }
                else if (next == 'n' || next == 't')
                {
                    kind = next == 'n' ? STATEMENT_NORMAL : STATEMENT_TEXTURE_COORDINATE;
                    read = readVertex(0.0f, false);
                }
                else if (!IsLineEnd(next))
                {
                    // Other words that begin with v are ignored with their line. A bare "v" has
                    // already consumed its line end and needs no skip.
                    skipLine();
                }
                if (!read)
                    break;
                // Counted only after a successful read, and load stores one element for each, so
                // these counts match its arrays when a negative face index is resolved.
                uint& count = kind == STATEMENT_POSITION ? m_positionCount
                              : kind == STATEMENT_NORMAL ? m_normalCount
                                                         : m_texCoordCount;
                ++count;
                m_kind = kind;
                return;
            }
            // Statements the loader has no use for are passed over silently.
            default:
                if (!IsLineEnd(c))
                    skipLine();
                break;
            }
        }
    }

    // Runs after "newmtl" and one blank. An empty name is refused, since nothing could refer to
    // it.
    bool ObjLoader::Lexer::readMaterialName()
    {
        int c = get();
        while (IsBlank(c))
            c = get();
        if (c < 0)
        {
            LOG_MESSAGE("Syntax error: unexpected end of file was found while parsing new material declaration");
            return false;
        }
        if (IsLineEnd(c))
        {
            LOG_MESSAGE("Syntax error: unexpected new line character was found while parsing new material declaration");
            return false;
        }
        // Unlike the OBJ names, trailing blanks stay part of the material's name.
        uint length = 0;
        for (; !IsLineEnd(c); c = get())
        {
            if (c < 0)
            {
                LOG_MESSAGE("Syntax error: unexpected end of file was found while parsing new material declaration");
                return false;
            }
            // Unlike an overlong OBJ name, one that doesn't fit ends the library.
            if (length == TEXT_CAPACITY - 1)
            {
                LOG_MESSAGE("Buffer overflow while parsing new material declaration");
                endText();
                return false;
            }
            m_name[length++] = char(c);
        }
        m_name[length] = 0;
        return true;
    }

    // Fills m_value with up to four numbers and m_valueText with the last token, since the kind of
    // property isn't known here. "Kd 0.8 0.2 0.1" gives (0.8, 0.2, 0.1, 0) and the text "0.1"; for
    // a map the text is the path and the number is of no use.
    bool ObjLoader::Lexer::readPropertyValues()
    {
        m_value = glm::vec4(0.0f);
        m_valueText[0] = 0;
        uint count = 0;
        uint length = 0;
        // The token in hand becomes the value text, and a number when a component is left.
        const auto finish = [&] {
            m_valueText[length] = 0;
            // Four values followed by a blank lead to one more call with an empty token at the
            // line end; the check keeps it from writing past m_value.
            if (count < 4)
                m_value[count++] = float(std::atof(m_valueText));
            length = 0;
        };
        for (;;)
        {
            int c = get();
            if (c < 0)
            {
                LOG_MESSAGE(
                    "Syntax error: unexpected end of file was found while parsing material property declaration");
                return false;
            }
            if (IsLineEnd(c))
            {
                // After a trailing blank the token in hand is empty: the text comes out empty too.
                finish();
                return true;
            }
            if (IsBlank(c))
            {
                if (length != 0)
                    finish();
                continue;
            }
            if (length == 0 && count == 4)
            {
                LOG_MESSAGE("Syntax error: unexpected token was found while parsing material property declaration");
                endText();
                return false;
            }
            if (length == TEXT_CAPACITY - 1)
            {
                LOG_MESSAGE("Buffer overflow while parsing material property declaration");
                endText();
                return false;
            }
            // Backslashes become slashes, so "maps\wood.png" is kept as "maps/wood.png".
            m_valueText[length++] = c == '\\' ? '/' : char(c);
        }
    }

    // The counterpart of nextStatement for material libraries: yields a new material, a property
    // with its values, or the end. Damaged statements are dropped and the loop goes on.
    void ObjLoader::Lexer::nextMaterialStatement()
    {
        static const char NEW_MATERIAL[] = "newmtl";
        for (;;)
        {
            int c;
            do
                c = get();
            while (IsBlank(c) || IsLineEnd(c));
            if (c < 0)
            {
                m_kind = MATERIAL_STATEMENT_END;
                return;
            }
            if (c == '#')
            {
                if (!skipLine())
                {
                    LOG_MESSAGE("Syntax error: unexpected end of file was found while parsing comment");
                    endText();
                }
                continue;
            }
            // The statement's name, compared with newmtl while it is collected.
            uint length = 0;
            bool newMaterial = false;
            bool dropped = false;
            for (;; c = get())
            {
                // Checked before c is stored, so c is the character after the six letters. It has
                // to be a blank, and anything else, the end of the text included, ends the
                // library.
                const bool spellsNewMaterial = length == 6 && std::memcmp(m_name, NEW_MATERIAL, 6) == 0;
                if (spellsNewMaterial && !IsBlank(c))
                {
                    LOG_MESSAGE("Syntax error: unexpected character was found while parsing new material declaration");
                    endText();
                    dropped = true;
                    break;
                }
                if (spellsNewMaterial)
                {
                    newMaterial = true;
                    break;
                }
                if (c < 0)
                {
                    LOG_MESSAGE(
                        "Syntax error: unexpected end of file was found while parsing material property declaration");
                    dropped = true;
                    break;
                }
                if (IsBlank(c))
                    break;
                // The line end is already consumed here, so a property without a value needs no
                // further skipping.
                if (IsLineEnd(c))
                {
                    LOG_MESSAGE("Syntax error: unexpected new line character was found while parsing material "
                                "property declaration");
                    dropped = true;
                    break;
                }
                if (length == TEXT_CAPACITY - 1)
                {
                    LOG_MESSAGE("Buffer overflow while parsing material property declaration");
                    endText();
                    dropped = true;
                    break;
                }
                m_name[length++] = char(c);
            }
            if (dropped)
                continue;
            if (newMaterial)
            {
                if (readMaterialName())
                {
                    m_kind = MATERIAL_STATEMENT_NEW;
                    return;
                }
                continue;
            }
            // readPropertyValues writes m_value and m_valueText only, so the property name is
            // still in m_name when the caller looks at it.
            m_name[length] = 0;
            if (readPropertyValues())
            {
                m_kind = MATERIAL_STATEMENT_PROPERTY;
                return;
            }
        }
    }

    // What a load keeps besides the arrays: the current mesh and object name, the split counter,
    // the vertex map of the current mesh, the material names and the parsed vertex components.
    struct ObjLoader::ReadState
    {
        // Null until the first object or face. The mesh itself belongs to the loader's list.
        Mesh* m_current = nullptr;
        std::string m_objectName;
        // Numbers the meshes split off the current object and starts over with each object.
        uint m_splitCount = 0;
        VertexMap m_vertexIndices;
        // From the hash of a material name to its index in m_materials, shared by all libraries of
        // one load.
        Map<uint64, uint> m_materialIndices;
        // These three run over the whole file, because face indices keep counting across objects.
        std::vector<glm::vec4> m_positions;
        std::vector<glm::vec4> m_normals;
        std::vector<glm::vec4> m_texCoords;
    };

    // Looks a key up by linear probing and adds it when it is new. A new entry holds 0 until the
    // caller writes the index through the pointer, which must happen before the next call, as
    // growing moves the entries.
    uint* ObjLoader::VertexMap::findOrAdd(const VertexKey& key, bool& added)
    {
        // Keeps the table at most half full, so the probe below is sure to meet a free entry. With
        // 64 slots the 32nd key still fits and the 33rd makes it grow; an empty table grows on its
        // first key.
        if (2 * (m_count + 1) > m_entries.size())
            grow();
        // Works as a remainder only because the size is a power of two, starting at 64 and
        // doubling.
        const size_t mask = m_entries.size() - 1;
        const uint64 bits = uint64(uint(key.m_position)) * 0x9E3779B97F4A7C15ull ^
                            uint64(uint(key.m_normal)) * 0xC2B2AE3D27D4EB4Full ^
                            uint64(uint(key.m_texCoord)) * 0x165667B19E3779F9ull;
        // The mask keeps just the low bits, so the high half of the hash is folded into them
        // first.
        for (size_t slot = size_t(bits ^ (bits >> 32)) & mask;; slot = (slot + 1) & mask)
        {
            Entry& entry = m_entries[slot];
            // An entry left from another generation counts as free, so the table can be emptied
            // without being wiped.
            if (entry.m_generation != m_generation)
            {
                entry = Entry{key, 0, m_generation};
                ++m_count;
                added = true;
                return &entry.m_vertex;
            }
            if (entry.m_key == key)
            {
                added = false;
                return &entry.m_vertex;
            }
        }
    }

    void ObjLoader::VertexMap::grow()
    {
        std::vector<Entry> old = std::move(m_entries);
        // The fresh entries carry generation 0 and read as free only while the map's own
        // generation isn't 0.
        m_entries.assign(std::max<size_t>(64, old.size() * 2), Entry{{0, 0, 0}, 0, 0});
        const uint generation = m_generation;
        // findOrAdd counts the entries again as they are put back. It can't grow in the meantime:
        // 32 keys out of 64 slots go into 128.
        m_count = 0;
        for (const Entry& entry : old)
            if (entry.m_generation == generation)
            {
                bool added = false;
                *findOrAdd(entry.m_key, added) = entry.m_vertex;
            }
    }

    ObjLoader::ObjLoader() : m_typeRecord(&TypeRecordOf<ObjLoader>()) {}

    ObjLoader::~ObjLoader()
    {
        reset();
    }

    // Serves both the destructor and the start of a load, so a loader can be used repeatedly
    // without keeping old meshes.
    void ObjLoader::reset()
    {
        while (m_meshes)
        {
            // Read before the mesh goes back to the pool, after which it may not be touched.
            Mesh* next = m_meshes->m_next;
            MeshPool::Delete(m_meshes);
            m_meshes = next;
        }
        m_meshCount = 0;
        m_materials.clear();
        m_vertices.clear();
        m_indices.clear();
    }

    ErrorCode ObjLoader::startMesh(ReadState& state, const std::string& name)
    {
        Mesh* mesh = MeshPool::Allocate();
        if (!mesh)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate new mesh object");
        mesh->m_name = name;
        // A mesh is a contiguous range that begins at the current ends of the shared arrays, so
        // only the newest mesh may grow.
        mesh->m_firstIndex = int(m_indices.size());
        mesh->m_firstVertex = uint(m_vertices.size());
        mesh->m_next = m_meshes;
        m_meshes = mesh;
        ++m_meshCount;
        state.m_current = mesh;
        // Vertex indices count from the mesh's own first vertex, so a vertex of an earlier mesh
        // can't be reused and the map has to start empty.
        state.m_vertexIndices.clear();
        return ERROR_CODE_NONE;
    }

    // Appends one or two triangles to the current mesh. A corner whose three indices were seen
    // before in this mesh adds only an index, so a quad with four new corners gives 4 vertices and
    // 6 indices.
    ErrorCode ObjLoader::addFace(ReadState& state, const Lexer& lexer)
    {
        // Faces may come before any object statement and then go to a mesh made for them.
        if (!state.m_current)
        {
            state.m_objectName = "<untitled>";
            state.m_splitCount = 0;
            CHECK(startMesh(state, state.m_objectName));
        }
        Mesh& mesh = *state.m_current;
        static const uint TRIANGLES[2][3] = {{0, 1, 2}, {2, 3, 0}};
        // readFace leaves the fourth column at -1 for a triangle.
        const uint triangleCount = lexer.m_faceIndices[Lexer::FACE_POSITION][3] != -1 ? 2 : 1;
        // The texture coordinates of a corner without one, by its place in the triangle.
        static const glm::vec4 DEFAULT_TEX_COORDS[3] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
        for (uint t = 0; t < triangleCount; ++t)
            for (uint k = 0; k < 3; ++k)
            {
                const uint corner = TRIANGLES[t][k];
                const VertexKey key{lexer.m_faceIndices[Lexer::FACE_POSITION][corner],
                                    lexer.m_faceIndices[Lexer::FACE_NORMAL][corner],
                                    lexer.m_faceIndices[Lexer::FACE_TEXTURE_COORDINATE][corner]};
                bool added = false;
                uint* vertexIndex = state.m_vertexIndices.findOrAdd(key, added);
                if (!added)
                {
                    m_indices.push_back(*vertexIndex);
                    ++mesh.m_indexCount;
                    continue;
                }
                // The cast turns negative indices into large numbers, so one comparison covers
                // both ends: -2 becomes 4294967294.
                if (uint(key.m_position) >= state.m_positions.size())
                    return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "An invalid position index was found");
                const glm::vec4& position = state.m_positions[key.m_position];
                Vertex vertex;
                // A fourth component given in the file is ignored.
                vertex.m_position = glm::vec4(position.x, position.y, position.z, 1.0f);
                // A missing normal is -1, which the cast takes out of range as well, so missing
                // and invalid ones both point up the y axis.
                vertex.m_normal = uint(key.m_normal) < state.m_normals.size() ? state.m_normals[key.m_normal]
                                                                                : glm::vec4(0.0f, 1.0f, 0.0f, 0.0f);
                // The default is settled when the vertex is created: the second triangle of a quad
                // reuses corners 2 and 0 with what the first one gave them.
                vertex.m_texCoord = uint(key.m_texCoord) < state.m_texCoords.size()
                                        ? state.m_texCoords[key.m_texCoord]
                                        : DEFAULT_TEX_COORDS[k];
                const glm::vec3 point(position);
                // The first vertex starts the box, so it doesn't include the origin by accident.
                // Reused vertices are inside already.
                if (mesh.m_vertexCount == 0)
                {
                    mesh.m_boundsMin = point;
                    mesh.m_boundsMax = point;
                }
                else
                {
                    mesh.m_boundsMin = glm::min(mesh.m_boundsMin, point);
                    mesh.m_boundsMax = glm::max(mesh.m_boundsMax, point);
                }
                // The index given out is the vertex count before it goes up, so the first vertex
                // of each mesh has index 0 wherever its range begins.
                m_vertices.push_back(vertex);
                *vertexIndex = mesh.m_vertexCount;
                m_indices.push_back(mesh.m_vertexCount);
                ++mesh.m_vertexCount;
                ++mesh.m_indexCount;
            }
        return ERROR_CODE_NONE;
    }

    void ObjLoader::readMaterialLibrary(const char* prefix, const char* name, Map<uint64, uint>& materialIndices)
    {
        // A path that does not fit the buffer is as missing as a file that does not open.
        char path[Lexer::TEXT_CAPACITY];
        // snprintf returns the length the full path needs, so a result equal to the buffer size
        // already means it was cut short.
        const int written = std::snprintf(path, sizeof(path), "%s%s", prefix, name);
        SDL_RWops* stream = written >= 0 && size_t(written) < sizeof(path) ? OS::OpenFileStream(path) : nullptr;
        if (!stream)
        {
            // A missing library doesn't fail the load; its materials are just unknown to later
            // statements.
            LOG_MESSAGE("Unable to open MTL file for material library `%s'", name);
            return;
        }
        Lexer lexer(stream);
        Material* current = nullptr;
        for (lexer.nextMaterialStatement(); lexer.m_kind != Lexer::MATERIAL_STATEMENT_END;
             lexer.nextMaterialStatement())
        {
            if (lexer.m_kind == Lexer::MATERIAL_STATEMENT_NEW)
            {
                const uint64 hash = HashString(lexer.m_name);
                // The size is taken before the material is appended, which makes it the index of
                // the new element.
                const auto [entry, added] = materialIndices.try_emplace(hash, uint(m_materials.size()));
                if (added)
                {
                    m_materials.emplace_back();
                    m_materials.back().m_name = lexer.m_name;
                }
                else
                {
                    LOG_MESSAGE("Warning: found multiple definitions for material `%s'", lexer.m_name);
                }
                // Looked up again for each declaration because appending can move the materials.
                // For a repeated name this is the first definition, whose properties the later one
                // overwrites.
                current = &m_materials[entry->second];
                continue;
            }
            if (!current)
            {
                LOG_MESSAGE("Found property definition `%s' with no matching material declaration", lexer.m_name);
                continue;
            }
            const char* property = lexer.m_name;
            const glm::vec4& value = lexer.m_value;
            // Properties that match neither these names nor the map table are ignored.
            if (std::strcmp(property, "Kd") == 0)
                current->m_kd = glm::vec3(value);
            else if (std::strcmp(property, "Ke") == 0)
                current->m_ke = glm::vec3(value);
            else if (std::strcmp(property, "Pm") == 0)
                current->m_pm = value.x;
            else if (std::strcmp(property, "Pr") == 0)
                current->m_pr = value.x;
            else
                for (uint slot = 0; slot < TEXTURE_SLOT_COUNT; ++slot)
                    if (std::strcmp(property, MAP_PROPERTIES[slot]) == 0)
                        current->m_texturePaths[slot] = lexer.m_valueText;
        }
        // This stream was opened here and is closed here, whereas load leaves its own stream to
        // the caller.
        SDL_RWclose(stream);
    }

    ErrorCode ObjLoader::load(SDL_RWops* stream, const char* prefix)
    {
        if (!stream || !prefix)
            return ERROR_CODE_INVALID_ARGUMENT;
        reset();
        ReadState state;
        Lexer lexer(stream);
        for (lexer.nextStatement(); lexer.m_kind != Lexer::STATEMENT_END; lexer.nextStatement())
        {
            switch (lexer.m_kind)
            {
            case Lexer::STATEMENT_MATERIAL_LIBRARY:
                readMaterialLibrary(prefix, lexer.m_name, state.m_materialIndices);
                break;
            case Lexer::STATEMENT_MATERIAL_USE:
            {
                // A material has to be defined by a library read earlier in the text; an unknown
                // name leaves the current material as it is.
                const auto material = state.m_materialIndices.find(HashString(lexer.m_name));
                if (material == state.m_materialIndices.end())
                {
                    LOG_MESSAGE("Unrecognized material `%s' was found", lexer.m_name);
                    break;
                }
                if (!state.m_current)
                {
                    LOG_MESSAGE("No mesh was declared, cannot assign material `%s'", lexer.m_name);
                    break;
                }
                // A mesh has one material, so a further one splits the object once faces exist:
                // "Body" is followed by "Body (1)" and "Body (2)". A mesh without a material takes
                // the new one for the faces it already has, too.
                if (state.m_current->m_material != -1 && state.m_current->m_indexCount != 0)
                {
                    // The longest suffix is 13 characters, with ten digits, plus the null.
                    char suffix[16];
                    std::snprintf(suffix, sizeof(suffix), " (%u)", ++state.m_splitCount);
                    CHECK(startMesh(state, state.m_objectName + suffix));
                }
                state.m_current->m_material = int(material->second);
                break;
            }
            case Lexer::STATEMENT_OBJECT:
                state.m_objectName = lexer.m_name;
                state.m_splitCount = 0;
                // An object without faces is renamed instead of being left behind as an empty
                // mesh.
                if (!state.m_current || state.m_current->m_indexCount != 0)
                    CHECK(startMesh(state, state.m_objectName));
                else
                    state.m_current->m_name = state.m_objectName;
                break;
            case Lexer::STATEMENT_FACE:
                CHECK(addFace(state, lexer));
                break;
            case Lexer::STATEMENT_POSITION:
                state.m_positions.push_back(lexer.m_value);
                break;
            case Lexer::STATEMENT_NORMAL:
                state.m_normals.push_back(lexer.m_value);
                break;
            case Lexer::STATEMENT_TEXTURE_COORDINATE:
                state.m_texCoords.push_back(lexer.m_value);
                break;
            default:
                break;
            }
        }

        // Later meshes start only once the current one has indices, so just the newest, at the
        // head of the list, can be empty.
        if (m_meshes && m_meshes->m_indexCount == 0)
        {
            Mesh* empty = m_meshes;
            m_meshes = empty->m_next;
            MeshPool::Delete(empty);
            --m_meshCount;
        }
        // Meshes were pushed at the head: turn the list into file order.
        Mesh* ordered = nullptr;
        // Each step moves the head of the old list to the front of the new one, so 3, 2, 1 comes
        // out as 1, 2, 3.
        while (m_meshes)
        {
            Mesh* next = m_meshes->m_next;
            m_meshes->m_next = ordered;
            ordered = m_meshes;
            m_meshes = next;
        }
        m_meshes = ordered;
        return ERROR_CODE_NONE;
    }
} // namespace Internal
