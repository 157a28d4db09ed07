/*
 * Builds two small glTF 2.0 models as text and writes them below a root directory. Each builder
 * appends its keys and geometry to one byte buffer, then embeds that buffer as base64 in
 * hand-written JSON. The buffer views in the JSON give fixed byte offsets and lengths, so the
 * order and size of the append calls are the layout the JSON describes, and both must change
 * together. The builders touch no files; the write functions take the finished text.
 */
#include "CameraFlight.h"

#include "FileWriters.h"

#include <cstring>
#include <vector>

namespace DataGenerator
{
    namespace
    {
        // Turns each group of three bytes into four characters of 6 bits, filling a short last
        // group with '='. The single byte 0x4D becomes the triple 0x4D0000, whose upper two
        // sextets are 19 and 16, giving "TQ==". An empty input gives an empty text.
        std::string EncodeBase64(const std::vector<uint8>& bytes)
        {
            static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            std::string text;
            for (size_t i = 0; i < bytes.size(); i += 3)
            {
                const uint b0 = bytes[i];
                // Bytes past the end count as zero, which fills the unused low bits of the last
                // real character. Whether '=' is written is decided from the index below, so a
                // real zero byte still encodes as 'A'.
                const uint b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
                const uint b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
                const uint triple = (b0 << 16) | (b1 << 8) | b2;
                text += ALPHABET[(triple >> 18) & 63];
                text += ALPHABET[(triple >> 12) & 63];
                text += i + 1 < bytes.size() ? ALPHABET[(triple >> 6) & 63] : '=';
                text += i + 2 < bytes.size() ? ALPHABET[triple & 63] : '=';
            }
            return text;
        }

        // Appends the memory image of each float, so 1.0f adds 00 00 80 3F on a little-endian
        // host. glTF buffers are little-endian, so the generator has to run on such a host.
        void AppendFloats(std::vector<uint8>& bytes, std::initializer_list<float> values)
        {
            for (float value : values)
            {
                uint8 raw[4];
                std::memcpy(raw, &value, 4);
                bytes.insert(bytes.end(), raw, raw + 4);
            }
        }

        // Four bytes per value, matching component type 5125 (unsigned 32-bit) of the index
        // accessors. A narrower type here would shift the later views and break their declared
        // lengths.
        void AppendUints(std::vector<uint8>& bytes, std::initializer_list<uint> values)
        {
            for (uint value : values)
            {
                uint8 raw[4];
                std::memcpy(raw, &value, 4);
                bytes.insert(bytes.end(), raw, raw + 4);
            }
        }
    }

    std::string BuildCameraFlightGltf()
    {
        std::vector<uint8> buffer;
        // Three key times take 12 bytes and form buffer view 0.
        AppendFloats(buffer, {0.0f, 1.0f, 2.0f});
        // One position per key time, 3 x 3 floats or 36 bytes, forming view 1 at offset 12.
        AppendFloats(buffer, {0.0f, 0.0f, 10.0f, 0.0f, 0.0f, 5.0f, 0.0f, 2.0f, 0.0f});
        // The declared length counts the raw bytes, 12 + 36 = 48, not the 64 base64 characters
        // that carry them.
        const std::string length = std::to_string(buffer.size());
        // The sampler's input and output are accessor indices, and both accessors need the same
        // count because linear interpolation takes one output per key. glTF requires min and max
        // on the key times, so they must follow the first and last key. The node's own translation
        // equals the first key, so the camera stands there even when no animation is applied.
        return std::string("{\n") +
               "  \"asset\": {\"version\": \"2.0\", \"generator\": \"DataGenerator\"},\n"
               "  \"scene\": 0,\n"
               "  \"scenes\": [{\"nodes\": [0]}],\n"
               "  \"nodes\": [{\"name\": \"FlightCamera\", \"camera\": 0, \"translation\": [0.0, 0.0, 10.0]}],\n"
               "  \"cameras\": [{\"name\": \"FlightCamera\", \"type\": \"perspective\",\n"
               "               \"perspective\": {\"aspectRatio\": 1.5, \"yfov\": 0.8, \"znear\": 0.1, \"zfar\": 100.0}}],\n"
               "  \"animations\": [{\"name\": \"Flight\",\n"
               "                  \"channels\": [{\"sampler\": 0, \"target\": {\"node\": 0, \"path\": \"translation\"}}],\n"
               "                  \"samplers\": [{\"input\": 0, \"output\": 1, \"interpolation\": \"LINEAR\"}]}],\n"
               "  \"accessors\": [\n"
               "    {\"bufferView\": 0, \"componentType\": 5126, \"count\": 3, \"type\": \"SCALAR\", \"min\": [0.0], "
               "\"max\": [2.0]},\n"
               "    {\"bufferView\": 1, \"componentType\": 5126, \"count\": 3, \"type\": \"VEC3\"}],\n"
               "  \"bufferViews\": [{\"buffer\": 0, \"byteOffset\": 0, \"byteLength\": 12},\n"
               "                  {\"buffer\": 0, \"byteOffset\": 12, \"byteLength\": 36}],\n"
               "  \"buffers\": [{\"byteLength\": " +
               length + ", \"uri\": \"data:application/octet-stream;base64," + EncodeBase64(buffer) + "\"}]\n}\n";
    }

    // Makes seven appends, one per buffer view and in the same order. The offsets are the running
    // sums of the sizes: 0, 8, 32, 56, 92, 140 and 152, for 176 bytes in total. Each is a multiple
    // of 4, as the 4-byte components need.
    std::string BuildMotionModelGltf()
    {
        std::vector<uint8> buffer;
        // Both samplers read these key times, so each of the next two arrays must hold exactly two
        // positions.
        AppendFloats(buffer, {0.0f, 2.0f});
        AppendFloats(buffer, {0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f});
        AppendFloats(buffer, {0.0f, 0.0f, 10.0f, 0.0f, 0.0f, 6.0f});
        // The triangle lies in the plane z = 0. The min and max of accessor 3 are written by hand
        // from these corners and must follow any change to them.
        AppendFloats(buffer, {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f});
        // The quad lies in the plane y = 0 and is stored around its own origin; the node's
        // translation moves it to x = 3. Accessor 4 repeats its bounds.
        AppendFloats(buffer, {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f});
        AppendUints(buffer, {0, 1, 2});
        // The two triangles share corners 0 and 2, so four vertices are enough. Indices start
        // again at 0 because each mesh has its own position accessor.
        AppendUints(buffer, {0, 1, 2, 0, 2, 3});
        const std::string length = std::to_string(buffer.size());
        // Channel 0 drives node 0 and channel 1 drives node 2, both by position in the node list,
        // so inserting or reordering nodes means renumbering the targets and the scene's list as
        // well.
        return std::string("{\n") +
               "  \"asset\": {\"version\": \"2.0\", \"generator\": \"DataGenerator\"},\n"
               "  \"scene\": 0,\n"
               "  \"scenes\": [{\"nodes\": [0, 1, 2]}],\n"
               "  \"nodes\": [{\"name\": \"Buoy\", \"mesh\": 0},\n"
               "            {\"name\": \"Pier\", \"mesh\": 1, \"translation\": [3.0, 0.0, 0.0]},\n"
               "            {\"name\": \"WatchCamera\", \"camera\": 0, \"translation\": [0.0, 0.0, 10.0]}],\n"
               "  \"meshes\": [{\"name\": \"Buoy\", \"primitives\": [{\"attributes\": {\"POSITION\": 3}, \"indices\": 5}]},\n"
               "             {\"name\": \"Pier\", \"primitives\": [{\"attributes\": {\"POSITION\": 4}, \"indices\": 6}]}],\n"
               "  \"cameras\": [{\"name\": \"WatchCamera\", \"type\": \"perspective\",\n"
               "               \"perspective\": {\"aspectRatio\": 1.5, \"yfov\": 0.8, \"znear\": 0.1, \"zfar\": 100.0}}],\n"
               "  \"animations\": [{\"name\": \"Drift\",\n"
               "                  \"channels\": [{\"sampler\": 0, \"target\": {\"node\": 0, \"path\": \"translation\"}},\n"
               "                               {\"sampler\": 1, \"target\": {\"node\": 2, \"path\": \"translation\"}}],\n"
               "                  \"samplers\": [{\"input\": 0, \"output\": 1, \"interpolation\": \"LINEAR\"},\n"
               "                               {\"input\": 0, \"output\": 2, \"interpolation\": \"LINEAR\"}]}],\n"
               "  \"accessors\": [\n"
               "    {\"bufferView\": 0, \"componentType\": 5126, \"count\": 2, \"type\": \"SCALAR\", \"min\": [0.0], "
               "\"max\": [2.0]},\n"
               "    {\"bufferView\": 1, \"componentType\": 5126, \"count\": 2, \"type\": \"VEC3\"},\n"
               "    {\"bufferView\": 2, \"componentType\": 5126, \"count\": 2, \"type\": \"VEC3\"},\n"
               "    {\"bufferView\": 3, \"componentType\": 5126, \"count\": 3, \"type\": \"VEC3\", "
               "\"min\": [0.0, 0.0, 0.0], \"max\": [1.0, 1.0, 0.0]},\n"
               "    {\"bufferView\": 4, \"componentType\": 5126, \"count\": 4, \"type\": \"VEC3\", "
               "\"min\": [0.0, 0.0, 0.0], \"max\": [1.0, 0.0, 1.0]},\n"
               "    {\"bufferView\": 5, \"componentType\": 5125, \"count\": 3, \"type\": \"SCALAR\"},\n"
               "    {\"bufferView\": 6, \"componentType\": 5125, \"count\": 6, \"type\": \"SCALAR\"}],\n"
               "  \"bufferViews\": [{\"buffer\": 0, \"byteOffset\": 0, \"byteLength\": 8},\n"
               "                  {\"buffer\": 0, \"byteOffset\": 8, \"byteLength\": 24},\n"
               "                  {\"buffer\": 0, \"byteOffset\": 32, \"byteLength\": 24},\n"
               "                  {\"buffer\": 0, \"byteOffset\": 56, \"byteLength\": 36},\n"
               "                  {\"buffer\": 0, \"byteOffset\": 92, \"byteLength\": 48},\n"
               "                  {\"buffer\": 0, \"byteOffset\": 140, \"byteLength\": 12},\n"
               "                  {\"buffer\": 0, \"byteOffset\": 152, \"byteLength\": 24}],\n"
               "  \"buffers\": [{\"byteLength\": " +
               length + ", \"uri\": \"data:application/octet-stream;base64," + EncodeBase64(buffer) + "\"}]\n}\n";
    }

    // Writes one text to both paths, so the two copies are identical byte for byte.
    ErrorCode WriteMotionModel(const char* root, const std::string& text)
    {
        CHECK(WriteFile(JoinPath(root, MOTION_MODEL_PATH), std::vector<uint8>(text.begin(), text.end())));
        CHECK(WriteFile(JoinPath(root, MOTION_MODEL_MEDIA_PATH), std::vector<uint8>(text.begin(), text.end())));
        return ERROR_CODE_NONE;
    }

    // The character range excludes the string's terminating zero, so the file ends with the
    // newline after the closing brace.
    ErrorCode WriteCameraFlight(const char* root, const std::string& text)
    {
        CHECK(WriteFile(JoinPath(root, CAMERA_FLIGHT_PATH), std::vector<uint8>(text.begin(), text.end())));
        return ERROR_CODE_NONE;
    }
} // namespace DataGenerator
