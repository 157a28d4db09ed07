#pragma once

#include "Error.h"
#include "Memory.h"
#include "TypeRecord.h"

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <map>
#include <string>
#include <vector>

struct SDL_RWops;

namespace Internal
{
    // Reads Wavefront OBJ text and the MTL libraries it names into plain arrays: meshes,
    // materials, vertices and indices. It knows nothing of the scene; the importer turns the
    // arrays into objects. Both texts are read through one small buffer each, never whole.
    class ObjLoader
    {
    public:
        // The vertex data store's layout: the texture coordinate's z and w become the second set.
        struct Vertex
        {
            glm::vec4 m_position;
            glm::vec4 m_normal;
            glm::vec4 m_texCoord;
        };
        static_assert(sizeof(Vertex) == 48, "uploaded as the store's vertices");

        // The indices of one face corner; -1 where the corner has none.
        struct VertexKey
        {
            int m_position;
            int m_normal;
            int m_texCoord;

            bool operator==(const VertexKey& other) const = default;
        };

        // Corner to mesh-local vertex, looked up once per face corner: an open-addressing table
        // whose entries of earlier meshes are told apart by a generation, so that emptying it for
        // a new mesh costs nothing.
        class VertexMap
        {
        public:
            // The vertex index held for the key. A key seen for the first time gets a new entry
            // (`added`), in which the caller stores the index of the vertex it makes.
            uint* findOrAdd(const VertexKey& key, bool& added);
            void clear()
            {
                ++m_generation;
                m_count = 0;
            }

        private:
            struct Entry
            {
                VertexKey m_key;
                uint m_vertex;
                uint m_generation;
            };

            void grow();

            std::vector<Entry> m_entries;
            uint m_count = 0;
            uint m_generation = 1;
        };

        struct Mesh
        {
            std::string m_name;
            glm::vec3 m_boundsMin{0.0f};
            glm::vec3 m_boundsMax{0.0f};
            int m_firstIndex = 0;
            int m_indexCount = 0;
            uint m_firstVertex = 0;
            uint m_vertexCount = 0;
            // Position in the material array, -1 for none.
            int m_material = -1;
            Mesh* m_next = nullptr;
        };

        enum TextureSlot : uint
        {
            TEXTURE_SLOT_KD = 0,
            TEXTURE_SLOT_KE,
            TEXTURE_SLOT_PM,
            TEXTURE_SLOT_PR,
            TEXTURE_SLOT_NORM,
            TEXTURE_SLOT_AO,
            TEXTURE_SLOT_COUNT,
        };

        struct Material
        {
            std::string m_name;
            glm::vec3 m_kd{0.7f};
            glm::vec3 m_ke{0.0f};
            float m_pm = 0.0f;
            float m_pr = 1.0f;
            // map_Kd, map_Ke, map_Pm, map_Pr, norm and map_Ao, in that order.
            std::string m_texturePaths[TEXTURE_SLOT_COUNT];
        };

        // Statement reader of one OBJ or MTL text.
        class Lexer
        {
        public:
            enum StatementKind : uint
            {
                STATEMENT_MATERIAL_LIBRARY = 0,
                STATEMENT_MATERIAL_USE = 1,
                STATEMENT_OBJECT = 2,
                STATEMENT_FACE = 3,
                STATEMENT_POSITION = 4,
                STATEMENT_NORMAL = 5,
                STATEMENT_TEXTURE_COORDINATE = 6,
                STATEMENT_END = 7,
            };
            enum MaterialStatementKind : uint
            {
                MATERIAL_STATEMENT_NEW = 0,
                MATERIAL_STATEMENT_PROPERTY = 1,
                MATERIAL_STATEMENT_END = 2,
            };
            enum FaceComponent : uint
            {
                FACE_POSITION = 0,
                FACE_TEXTURE_COORDINATE = 1,
                FACE_NORMAL = 2,
            };

            static constexpr uint BUFFER_SIZE = 1024;
            static constexpr uint TEXT_CAPACITY = 1024;
            // Longest number token plus its terminator.
            static constexpr uint NUMBER_CAPACITY = 64;

            // Measures the stream from its current position to its end.
            explicit Lexer(SDL_RWops* stream);

            // The next complete statement into m_kind and its fields; skipped lines and rejected
            // faces are passed over.
            void nextStatement();
            void nextMaterialStatement();

            SDL_RWops* m_stream;
            int64 m_length = 0;
            // Where the next refill reads, kept here rather than asked of the stream each time.
            int64 m_streamPosition = 0;
            char m_buffer[BUFFER_SIZE];
            uint m_position = 0;
            uint m_fill = 0;
            uint m_kind = STATEMENT_END;
            glm::vec4 m_value{0.0f};
            // [component][corner]; a face has 3 corners, or 4 when m_faceIndices[0][3] is set.
            int m_faceIndices[3][4];
            uint m_positionCount = 0;
            uint m_texCoordCount = 0;
            uint m_normalCount = 0;
            char m_name[TEXT_CAPACITY];
            char m_valueText[TEXT_CAPACITY];

        private:
            // The next byte, or -1 once the text has ended.
            int get();
            int peek();
            bool refill();
            // Everything after a syntax error that ends the text is ignored.
            void endText();
            // Consumes the line and its end; false when the text ends first.
            bool skipLine();
            bool readKeyword(const char* rest);
            bool readName(const char* statement);
            bool readVertex(float defaultValue, bool separatorRead);
            bool readFace();
            bool readMaterialName();
            bool readPropertyValues();
        };

        ObjLoader();
        ~ObjLoader();
        ObjLoader(const ObjLoader&) = delete;
        ObjLoader& operator=(const ObjLoader&) = delete;

        // Reads an open OBJ stream; `prefix` goes before every MTL file name. Code 2 for a null
        // stream or prefix, 4 for a position index outside the positions, 7 when a mesh record
        // cannot be had.
        ErrorCode load(SDL_RWops* stream, const char* prefix);
        // Gives the meshes back to their free list and empties the arrays.
        void reset();

        template <typename Key, typename Value>
        using Map = std::map<Key, Value, std::less<Key>, FreeListAllocator<std::pair<const Key, Value>>>;

        const TypeRecord* m_typeRecord;
        // In file order after a load.
        Mesh* m_meshes = nullptr;
        uint m_meshCount = 0;
        std::vector<Material> m_materials;
        // Mesh after mesh; each mesh's indices count from its own first vertex.
        std::vector<Vertex> m_vertices;
        std::vector<uint> m_indices;

    private:
        // The texts of a load that the arrays do not keep.
        struct ReadState;

        void readMaterialLibrary(const char* prefix, const char* name, Map<uint64, uint>& materialIndices);
        ErrorCode startMesh(ReadState& state, const std::string& name);
        ErrorCode addFace(ReadState& state, const Lexer& lexer);
    };
} // namespace Internal

REFLECT_TYPE(Internal::ObjLoader, "Internal::ObjLoader");
