/*
 * Builds small glTF 2.0 documents in memory for tests. The add functions grow one shared byte
 * buffer and the JSON arrays that describe it, and return the index of the new element, so that
 * later elements can refer to earlier ones: a view first, then its accessor, then a mesh. The two
 * output functions work on copies and write the "buffers" entry there, so a test can go on editing
 * the document and serialize it again.
 */
#pragma once

#include "Types.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace TestSupport
{
    // The component type codes of glTF, equal to OpenGL's type enums. glTF 2.0 does not allow
    // GLTF_INT in an accessor.
    constexpr int GLTF_BYTE = 5120;
    constexpr int GLTF_UNSIGNED_BYTE = 5121;
    constexpr int GLTF_SHORT = 5122;
    constexpr int GLTF_UNSIGNED_SHORT = 5123;
    constexpr int GLTF_INT = 5124;
    constexpr int GLTF_UNSIGNED_INT = 5125;
    constexpr int GLTF_FLOAT = 5126;

    // Every three bytes become four digits of 6 bits; a short last group is filled up with '='.
    // The single byte 0x4D gives "TQ==".
    inline std::string Base64(const std::vector<uint8>& bytes)
    {
        static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string text;
        for (size_t i = 0; i < bytes.size(); i += 3)
        {
            // Bytes past the end count as zero bits. The parentheses are needed because ?: binds
            // more loosely than |.
            const uint chunk = uint(bytes[i]) << 16 | (i + 1 < bytes.size() ? uint(bytes[i + 1]) << 8 : 0) |
                               (i + 2 < bytes.size() ? uint(bytes[i + 2]) : 0);
            text += digits[(chunk >> 18) & 63];
            text += digits[(chunk >> 12) & 63];
            text += i + 1 < bytes.size() ? digits[(chunk >> 6) & 63] : '=';
            text += i + 2 < bytes.size() ? digits[chunk & 63] : '=';
        }
        return text;
    }

    // A glTF document made in memory: one binary buffer with its views and accessors, and JSON
    // that a test completes (scenes, nodes, meshes ...). The buffer goes out as a data URI, or
    // as the binary chunk of a GLB container.
    class GltfDocument
    {
    public:
        nlohmann::json m_json = {{"asset", {{"version", "2.0"}}}};
        std::vector<uint8> m_buffer;

        // The bytes of the values as one buffer view, 4-byte aligned.
        template <typename T>
        int addView(const std::vector<T>& values, size_t byteStride = 0)
        {
            return addBytes(values.data(), values.size() * sizeof(T), byteStride);
        }

        // Padding goes in before the new bytes and belongs to no view: after a 6-byte view the
        // next one starts at offset 8. Returns the view index.
        int addBytes(const void* data, size_t size, size_t byteStride = 0)
        {
            while (m_buffer.size() % 4 != 0)
                m_buffer.push_back(0);
            const size_t offset = m_buffer.size();
            m_buffer.resize(offset + size);
            // The data pointer of an empty vector may be null, which memcpy does not accept even
            // for size 0.
            if (size != 0)
                std::memcpy(m_buffer.data() + offset, data, size);
            nlohmann::json view = {{"buffer", 0}, {"byteOffset", offset}, {"byteLength", size}};
            // glTF states tight packing by leaving the stride out; 0 is not a valid value for it.
            if (byteStride != 0)
                view["byteStride"] = byteStride;
            return append("bufferViews", view);
        }

        // The count is in whole elements, not components or bytes, and byteOffset is relative to
        // the view. Values are written as given, without a check against the view's size.
        int addAccessor(int view, int componentType, size_t count, const char* type, bool normalized = false,
                        size_t byteOffset = 0)
        {
            nlohmann::json accessor = {
                {"bufferView", view}, {"componentType", componentType}, {"count", count}, {"type", type}};
            if (normalized)
                accessor["normalized"] = true;
            if (byteOffset != 0)
                accessor["byteOffset"] = byteOffset;
            return append("accessors", accessor);
        }

        // Accessors over new views of plain values.
        int addFloats(const std::vector<float>& values, const char* type, size_t components)
        {
            // Nine floats as "VEC3" with 3 components give a count of 3. The components must match
            // the type and not be zero.
            return addAccessor(addView(values), GLTF_FLOAT, values.size() / components, type);
        }
        int addIndices(const std::vector<uint>& indices)
        {
            return addAccessor(addView(indices), GLTF_UNSIGNED_INT, indices.size(), "SCALAR");
        }

        // A missing key is created as null, and push_back turns null into an array, so the first
        // element of any array gets index 0.
        int append(const char* array, const nlohmann::json& element)
        {
            m_json[array].push_back(element);
            return int(m_json[array].size()) - 1;
        }

        // A triangle mesh over new accessors; returns the mesh index.
        int addTriangleMesh(const char* name, const std::vector<float>& positions, const std::vector<uint>& indices,
                            int material = -1)
        {
            // Braced lists are evaluated left to right, so the positions get their view and
            // accessor before the indices do.
            nlohmann::json primitive = {{"attributes", {{"POSITION", addFloats(positions, "VEC3", 3)}}},
                                        {"indices", addIndices(indices)}};
            if (material >= 0)
                primitive["material"] = material;
            nlohmann::json mesh = {{"primitives", {primitive}}};
            if (name)
                mesh["name"] = name;
            return append("meshes", mesh);
        }

        // The scene's one root begins a chain of `length` nodes, each half a unit along z from
        // its parent; the last one carries `leaf` (e.g. "mesh" or "camera") with index 0.
        void addNodeChain(int length, const char* leaf)
        {
            // Replaces the scenes. Child indices count from 0, so the chain needs an empty "nodes"
            // array to start with. With length 3 the leaf ends up at z = 1.5, as the root is moved
            // too.
            m_json["scenes"] = {{{"nodes", {0}}}};
            nlohmann::json& nodes = m_json["nodes"];
            for (int i = 0; i < length; ++i)
            {
                nlohmann::json node = {{"translation", {0.0, 0.0, 0.5}}};
                if (i + 1 < length)
                    node["children"] = {i + 1};
                else
                    node[leaf] = 0;
                nodes.push_back(std::move(node));
            }
        }

        // The JSON form. An empty buffer gets no entry, since glTF requires a byteLength of at
        // least 1.
        std::string text() const
        {
            nlohmann::json document = m_json;
            if (!m_buffer.empty())
                document["buffers"] = {{{"byteLength", m_buffer.size()},
                                        {"uri", "data:application/octet-stream;base64," + Base64(m_buffer)}}};
            return document.dump();
        }

        // The GLB form: a 12-byte header, then chunks that each have 8 bytes of length and type
        // before their data. A buffer without a URI refers to the binary chunk, and its byteLength
        // leaves out the chunk's padding.
        std::string glb() const
        {
            nlohmann::json document = m_json;
            std::vector<uint8> binary = m_buffer;
            while (binary.size() % 4 != 0)
                binary.push_back(0);
            if (!binary.empty())
                document["buffers"] = {{{"byteLength", m_buffer.size()}}};
            std::string json = document.dump();
            // Chunks must end on a 4-byte boundary. Trailing spaces keep the JSON valid, where
            // zero bytes would not.
            while (json.size() % 4 != 0)
                json += ' ';
            std::string file;
            // Writes in the byte order of the host, which must be little-endian as GLB is.
            const auto word = [&file](uint value) { file.append(reinterpret_cast<const char*>(&value), 4); };
            // With 100 bytes of JSON and 36 of binary the total is 12 + 8 + 100 + 8 + 36 = 164.
            const size_t total = 12 + 8 + json.size() + (binary.empty() ? 0 : 8 + binary.size());
            file += "glTF";
            word(2);
            word(uint(total));
            word(uint(json.size()));
            word(0x4E4F534Au);
            file += json;
            if (!binary.empty())
            {
                word(uint(binary.size()));
                word(0x004E4942u);
                file.append(reinterpret_cast<const char*>(binary.data()), binary.size());
            }
            return file;
        }
    };
} // namespace TestSupport
