/*
 * Reads a glTF file through tinygltf and turns it into scene objects. parseGltfStream runs the
 * stages of GltfImport in a fixed order: an image hook creates Textures during parsing, then
 * materials, geometry, cameras and animations are built into tables kept by glTF index, which
 * later stages look up. The last stage walks the node tree, places Meshes and cameras in world
 * space, and makes records for nodes that are animated, lie under an animated node or lead to one.
 * Geometry, cameras and node records left unclaimed are then released. Accessor data is read
 * through the bounds-checked views of MakeAccessorView.
 */
#include "SceneGltf.h"

#include "MathHelpers.h"
#include "OS.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"
#include "SceneImporters.h"

#include <SDL2/SDL_rwops.h>

#include <glm/common.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
    using SceneImport::EqualsIgnoringCase;
    using SceneImport::NamedAttributes;
    using SceneImport::StreamCloser;

    // These repeat tinygltf's numeric codes. The component types and the mode are also the numbers
    // written in the glTF file, so they cannot be renumbered.
    constexpr int TYPE_SCALAR = 65;
    constexpr int COMPONENT_SIGNED_BYTE = 5120;
    constexpr int COMPONENT_UNSIGNED_BYTE = 5121;
    constexpr int COMPONENT_SIGNED_SHORT = 5122;
    constexpr int COMPONENT_UNSIGNED_SHORT = 5123;
    constexpr int COMPONENT_SIGNED_INT = 5124;
    constexpr int COMPONENT_UNSIGNED_INT = 5125;
    constexpr int COMPONENT_FLOAT = 5126;
    constexpr int COMPONENT_DOUBLE = 5130;
    constexpr int MODE_TRIANGLES = 4;

    // Components of an element of the glTF type; 0 for an unknown type.
    uint ComponentCount(int type)
    {
        // The 0 for an unknown type is what makes MakeAccessorView refuse the accessor.
        switch (type)
        {
        case TYPE_SCALAR: return 1;
        case 2: return 2;
        case 3: return 3;
        case 4: return 4;
        case 34: return 4;
        case 35: return 9;
        case 36: return 16;
        default: return 0;
        }
    }

    // Bytes of one component; 0 for an unknown component type.
    uint ComponentSize(int componentType)
    {
        switch (componentType)
        {
        case COMPONENT_SIGNED_BYTE:
        case COMPONENT_UNSIGNED_BYTE: return 1;
        case COMPONENT_SIGNED_SHORT:
        case COMPONENT_UNSIGNED_SHORT: return 2;
        case COMPONENT_SIGNED_INT:
        case COMPONENT_UNSIGNED_INT:
        case COMPONENT_FLOAT: return 4;
        case COMPONENT_DOUBLE: return 8;
        default: return 0;
        }
    }

    // Copies instead of casting the pointer, since a component may sit at an unaligned offset in
    // the buffer. The bytes are taken in the machine's own order.
    template <typename T>
    T Load(const unsigned char* bytes)
    {
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    // One component as a double, normalised integers mapped to [-1, 1] or [0, 1].
    double ReadComponent(const unsigned char* bytes, int componentType, bool normalized)
    {
        switch (componentType)
        {
        case COMPONENT_SIGNED_BYTE:
        {
            // The signed range has one more negative value than positive: -128 / 127 is about
            // -1.008, so the result is clamped to -1. The 16-bit case below does the same for
            // -32768.
            const double v = Load<int8>(bytes);
            return normalized ? std::max(v / 127.0, -1.0) : v;
        }
        case COMPONENT_UNSIGNED_BYTE:
        {
            const double v = Load<uint8>(bytes);
            return normalized ? v / 255.0 : v;
        }
        case COMPONENT_SIGNED_SHORT:
        {
            const double v = Load<int16>(bytes);
            return normalized ? std::max(v / 32767.0, -1.0) : v;
        }
        case COMPONENT_UNSIGNED_SHORT:
        {
            const double v = Load<uint16>(bytes);
            return normalized ? v / 65535.0 : v;
        }
        case COMPONENT_SIGNED_INT: return Load<std::int32_t>(bytes);
        case COMPONENT_UNSIGNED_INT: return Load<uint>(bytes);
        case COMPONENT_FLOAT: return Load<float>(bytes);
        case COMPONENT_DOUBLE: return Load<double>(bytes);
        default: return 0.0;
        }
    }

    // Truncation toward zero; what does not fit 32 bits wraps as an integer would, and NaN is 0.
    uint TruncateToUInt32(double value)
    {
        // Written as a negated comparison so that NaN, which fails every comparison, takes this
        // branch too. It also keeps the cast to int64 in range, where it is defined. Past it, -1.0
        // becomes 4294967295 and 4294967297.0 becomes 1.
        if (!(std::abs(value) < 0x1p63))
            return 0;
        return uint(uint64(int64(value)));
    }

    // Counts 32-bit parts, so it gives 1 for float and uint and 3 for glm::vec3; it suits only
    // types made of such parts.
    template <typename T>
    constexpr uint OUTPUT_COMPONENTS = sizeof(T) / sizeof(float);

    // What the image hook needs of the import.
    struct ImageLoaderData
    {
        // These are borrowed pointers: what they point at has to live as long as the reader that
        // calls the hook, which GltfImport::read ensures by keeping the reader local.
        const Scene::AttributeMap* m_attributes;
        Scene* m_scene;
        std::map<int, ObjectRef<Texture>>* m_images;
        // The buffers of the model being read, to keep an image inside the one it comes from.
        const tinygltf::Model* m_model;
    };

    // An image's bytes from a buffer view reach the hook unchecked against their buffer.
    bool InsideItsBuffer(const tinygltf::Model& model, const tinygltf::Image& image, int size)
    {
        if (size < 0)
            return false;
        // Without a buffer view the bytes came from a file or a data URI, so there is no model
        // buffer to compare them with.
        if (image.bufferView < 0)
            return true;
        if (size_t(image.bufferView) >= model.bufferViews.size())
            return false;
        const tinygltf::BufferView& view = model.bufferViews[size_t(image.bufferView)];
        if (view.buffer < 0 || size_t(view.buffer) >= model.buffers.size())
            return false;
        const size_t bufferSize = model.buffers[size_t(view.buffer)].data.size();
        // The offset is tested first so that the subtraction cannot wrap. With a 100-byte buffer
        // and an offset of 80, a size of 20 passes and 21 fails.
        return view.byteOffset <= bufferSize && size_t(size) <= bufferSize - view.byteOffset;
    }

    // The glTF vertex as the store takes it.
    struct StoreVertex
    {
        glm::vec3 m_position;
        float m_one;
        glm::vec3 m_normal;
        float m_zero;
        glm::vec2 m_texCoord0;
        glm::vec2 m_texCoord1;
    };
    // Vertices go to the store as raw bytes, so the struct must match its layout exactly: 12 + 4 +
    // 12 + 4 + 8 + 8 = 48 bytes, with no padding.
    static_assert(sizeof(StoreVertex) == Rendering::VertexDataStore::VERTEX_SIZE);

    // The -1 for a missing attribute can go straight to MakeAccessorView, which answers a negative
    // index with an empty view.
    int FindAttribute(const tinygltf::Primitive& primitive, const char* name)
    {
        const auto found = primitive.attributes.find(name);
        return found != primitive.attributes.end() ? found->second : -1;
    }

    // A node's local transform and its rest pose.
    struct LocalTransform
    {
        // The matrix places the node; the three parts next to it are the pose that animation
        // starts from. The defaults are the identity, so a part the file leaves out has no effect.
        glm::dmat4 m_matrix{1.0};
        glm::dvec3 m_translation{0.0};
        glm::dquat m_rotation{1.0, 0.0, 0.0, 0.0};
        glm::dvec3 m_scale{1.0};
    };

    // Uses the node's matrix if it has one, and otherwise composes translation, rotation and
    // scale. A matrix is not decomposed, so the rest pose of such a node stays at the identity.
    // Arrays that are too short keep the defaults for what is missing, and extra entries are
    // ignored.
    LocalTransform ReadLocalTransform(const tinygltf::Node& node)
    {
        LocalTransform local;
        if (!node.matrix.empty())
        {
            // glTF and glm both store matrices by column, so entry 12 lands in m_matrix[3][0], the
            // x of the translation.
            for (size_t k = 0; k < std::min<size_t>(16, node.matrix.size()); ++k)
                local.m_matrix[k / 4][k % 4] = node.matrix[k];
            return local;
        }
        for (size_t k = 0; k < std::min<size_t>(3, node.translation.size()); ++k)
            local.m_translation[k] = node.translation[k];
        if (!node.rotation.empty())
        {
            double q[4] = {0.0, 0.0, 0.0, 1.0};
            for (size_t k = 0; k < std::min<size_t>(4, node.rotation.size()); ++k)
                q[k] = node.rotation[k];
            // glTF stores a quaternion as x, y, z, w while this constructor takes w first.
            local.m_rotation = glm::dquat(q[3], q[0], q[1], q[2]);
        }
        for (size_t k = 0; k < std::min<size_t>(3, node.scale.size()); ++k)
            local.m_scale[k] = node.scale[k];
        // The order matters: a point is scaled first, then rotated, then moved.
        local.m_matrix = glm::translate(glm::dmat4(1.0), local.m_translation) * glm::mat4_cast(local.m_rotation) *
                         glm::scale(glm::dmat4(1.0), local.m_scale);
        return local;
    }

    // A node of the tree walk whose children are being imported: what its own record takes once
    // they are done.
    struct PendingNode
    {
        int m_index;
        // World transform of the node, kept because its children multiply their own onto it when
        // they are entered.
        glm::dmat4 m_world;
        LocalTransform m_local;
        // True when the node or one of its ancestors is the target of an animation channel.
        bool m_animated;
        // Position in the glTF child list at which the walk resumes when it comes back to this
        // node.
        size_t m_nextChild = 0;
        std::vector<ObjectRef<Mesh>> m_meshes;
        ObjectRef<Camera> m_camera;
        // Holds record indices from Scene::s_nodeIds, not glTF node numbers; children that got no
        // record are absent.
        std::vector<uint> m_children;
    };

    // The import of one parsed model, stage by stage; its work maps die with it.
    class GltfImport
    {
    public:
        // Both arguments are kept by reference, so the scene and the attribute map must outlive
        // the import.
        GltfImport(Scene& scene, const Scene::AttributeMap& attributes) : m_scene(scene), m_attributes(attributes) {}

        // The stages below are to be called in this order. Materials look up textures, primitives
        // copy material handles, and the node tree needs primitives, cameras and node records; a
        // stage run too early would find empty tables.
        ErrorCode read(const char* filename, const std::string& path, bool binary);
        void createTextures();
        void createMaterials();
        void uploadMeshes();
        void createCameras();
        void createAnimations();
        void importNodeTree();

        bool hasScene() const { return !m_model.scenes.empty(); }

    private:
        void uploadPrimitive(const tinygltf::Mesh& mesh, size_t meshIndex, size_t primitiveIndex);
        ObjectRef<Animation> animationFor(const tinygltf::Animation& animation);
        uint nodeRecordFor(int node);
        bool importNode(int root);
        void enterNode(int nodeIndex, const glm::dmat4& parentWorld, bool parentAnimated);
        bool finishNode(PendingNode& pending);

        Scene& m_scene;
        const Scene::AttributeMap& m_attributes;
        tinygltf::Model m_model;
        // Keyed by glTF image index and filled by the hook during the read; createTextures then
        // maps glTF textures onto it, so several textures can share one image.
        std::map<int, ObjectRef<Texture>> m_images;
        std::vector<ObjectRef<Texture>> m_textures;
        std::vector<ObjectRef<Material>> m_materials;
        // Uploaded primitives by glTF mesh index. Skipped ones leave no gap, so positions in the
        // inner list need not match those in the file.
        std::vector<std::vector<Scene::ImportedPrimitive>> m_primitives;
        std::vector<ObjectRef<Camera>> m_cameras;
        // Keyed by glTF camera index. Starts with every camera created, and finishNode takes out
        // those held by a node record; the rest are destroyed at the end.
        std::map<int, ObjectRef<Camera>> m_camerasToDestroy;
        // The record index of each glTF node, or NO_ID. createAnimations fills in the targets of
        // channels and finishNode adds the other nodes that need a record.
        std::vector<uint> m_nodeRecords;
        // Records made for animation targets that the tree walk has not finished yet. What is
        // still here after the walk belongs to nodes outside the chosen scene.
        std::set<uint> m_unclaimedRecords;
        std::vector<ObjectRef<Animation>> m_animations;
        // Each node is imported once, however often the graph reaches it.
        std::vector<bool> m_importedNodes;
        // The walk's path from the root being imported, so that a tree of any depth imports.
        std::vector<PendingNode> m_path;
        bool m_meshFailureLogged = false;
    };
} // namespace

namespace Gltf
{
    // Checks an accessor once so that later reads need only compare an index with the count. A bad
    // index, a sparse accessor, an unknown type or an extent outside its view or buffer gives an
    // empty view, which callers treat as absent data. The view points into the model's buffer and
    // is valid only as long as that stays in place.
    AccessorView MakeAccessorView(const tinygltf::Model& model, int accessorIndex)
    {
        if (accessorIndex < 0 || size_t(accessorIndex) >= model.accessors.size())
            return {};
        const tinygltf::Accessor& accessor = model.accessors[size_t(accessorIndex)];
        const uint components = ComponentCount(accessor.type);
        const uint componentSize = ComponentSize(accessor.componentType);
        if (accessor.sparse.isSparse || components == 0 || componentSize == 0)
            return {};
        if (accessor.bufferView < 0 || size_t(accessor.bufferView) >= model.bufferViews.size())
            return {};
        const tinygltf::BufferView& view = model.bufferViews[size_t(accessor.bufferView)];
        if (view.buffer < 0 || size_t(view.buffer) >= model.buffers.size())
            return {};
        const tinygltf::Buffer& buffer = model.buffers[size_t(view.buffer)];
        // Extents in 64 bits with overflow checks: the view inside its buffer, and both the packed
        // extent and the last strided element inside the view.
        const uint64 elementSize = uint64(components) * componentSize;
        // A stride of 0 in the file means that the elements are tightly packed.
        const uint64 stride = view.byteStride != 0 ? uint64(view.byteStride) : elementSize;
        uint64 viewEnd = 0;
        if (__builtin_add_overflow(uint64(view.byteOffset), uint64(view.byteLength), &viewEnd) ||
            viewEnd > buffer.data.size())
            return {};
        const uint64 count = accessor.count;
        uint64 packedEnd = 0;
        uint64 packedSize = 0;
        if (__builtin_mul_overflow(count, elementSize, &packedSize) ||
            __builtin_add_overflow(uint64(accessor.byteOffset), packedSize, &packedEnd) || packedEnd > view.byteLength)
            return {};
        // Neither extent covers the other. Ten float vec3 elements of 12 bytes pack into 120
        // bytes; at stride 16 the last one ends at 9 * 16 + 12 = 156, while at stride 8 it ends at
        // 84, below the packed size. A count of 0 is left out because count - 1 would wrap.
        if (count != 0)
        {
            uint64 lastStart = 0;
            uint64 stridedEnd = 0;
            if (__builtin_mul_overflow(count - 1, stride, &lastStart) ||
                __builtin_add_overflow(lastStart, uint64(accessor.byteOffset) + elementSize, &stridedEnd) ||
                stridedEnd > view.byteLength)
                return {};
        }
        if (count > UINT_MAX)
            return {};
        AccessorView result;
        result.m_type = accessor.type;
        result.m_count = uint(count);
        result.m_stride = uint(std::min<uint64>(stride, UINT_MAX));
        result.m_normalized = accessor.normalized ? 1 : 0;
        result.m_data = buffer.data.data() + view.byteOffset + accessor.byteOffset;
        result.m_componentType = accessor.componentType;
        return result;
    }

    // Reads one element as T, converting from the accessor's own component type. An index at or
    // past the count gives zeros instead of reading memory, and components the accessor lacks are
    // 0, so a vec3 read as vec4 has w = 0.
    template <typename T>
    T ReadAccessorElement(const AccessorView& view, uint index)
    {
        double values[4] = {0.0, 0.0, 0.0, 0.0};
        // Plain floats, the common case, are copied without conversion.
        if (view.m_componentType == COMPONENT_FLOAT && index < view.m_count &&
            OUTPUT_COMPONENTS<T> <= ComponentCount(view.m_type) && sizeof(T) <= view.m_stride &&
            !std::is_same_v<T, uint>)
        {
            // The conditions above guarantee that sizeof(T) bytes of floats lie within one stride.
            // An accessor with fewer components than T, or a narrow stride, takes the slow path,
            // which fills the rest with zeros; uint is excluded because float bits are not an
            // integer.
            T value;
            std::memcpy(&value, view.m_data + uint64(index) * view.m_stride, sizeof(T));
            return value;
        }
        if (index < view.m_count)
        {
            const uint componentSize = ComponentSize(view.m_componentType);
            const uint components = std::min(OUTPUT_COMPONENTS<T>, ComponentCount(view.m_type));
            const unsigned char* element = view.m_data + uint64(index) * view.m_stride;
            // A component is read only if it ends within the stride. For a float vec3 at stride 8,
            // x ends at 4 and y at 8, but z would end at 12, so it stays 0.
            for (uint k = 0; k < components && uint64(k + 1) * componentSize <= view.m_stride; ++k)
                values[k] = ReadComponent(element + k * componentSize, view.m_componentType, view.m_normalized != 0);
        }
        if constexpr (std::is_same_v<T, uint>)
            return TruncateToUInt32(values[0]);
        else if constexpr (std::is_same_v<T, float>)
            return float(values[0]);
        else if constexpr (std::is_same_v<T, glm::vec2>)
            return glm::vec2(float(values[0]), float(values[1]));
        else if constexpr (std::is_same_v<T, glm::vec3>)
            return glm::vec3(float(values[0]), float(values[1]), float(values[2]));
        else
            return glm::vec4(float(values[0]), float(values[1]), float(values[2]), float(values[3]));
    }

    // The template is defined in this source file, so the types that others may read are listed
    // here; a new one also needs its branch in the conversion above.
    template uint ReadAccessorElement<uint>(const AccessorView&, uint);
    template float ReadAccessorElement<float>(const AccessorView&, uint);
    template glm::vec2 ReadAccessorElement<glm::vec2>(const AccessorView&, uint);
    template glm::vec3 ReadAccessorElement<glm::vec3>(const AccessorView&, uint);
    template glm::vec4 ReadAccessorElement<glm::vec4>(const AccessorView&, uint);

    namespace
    {
        // tinygltf splits a material's properties over two maps, so both are searched. If a name
        // is in both, the entry in values wins.
        const tinygltf::Parameter* FindParameter(const tinygltf::Material& material, const char* name)
        {
            auto found = material.values.find(name);
            if (found != material.values.end())
                return &found->second;
            found = material.additionalValues.find(name);
            return found != material.additionalValues.end() ? &found->second : nullptr;
        }
    } // namespace

    // Lets callers tell a missing factor from one that is zero, so that each can apply its own
    // default.
    std::optional<glm::vec4> GetMaterialFactor(const tinygltf::Material& material, const char* name)
    {
        const tinygltf::Parameter* parameter = FindParameter(material, name);
        if (!parameter)
            return std::nullopt;
        const std::vector<double>& numbers = parameter->number_array;
        if (numbers.empty())
        {
            if (!parameter->has_number_value)
                return std::nullopt;
            // A single number fills all four components, so a metallicFactor of 0.5 can be read
            // from x.
            return glm::vec4(float(parameter->number_value));
        }
        // Components the array lacks stay 1: a base colour of three numbers comes out opaque.
        glm::vec4 factor(1.0f);
        for (size_t k = 0; k < std::min<size_t>(4, numbers.size()); ++k)
            factor[int(k)] = float(numbers[k]);
        return factor;
    }

    // Gives the glTF texture index, or -1 if the material has no usable texture under that name.
    // The index is not compared with the number of textures here; createMaterials does that.
    int GetMaterialTextureIndex(const tinygltf::Material& material, const char* name)
    {
        const tinygltf::Parameter* parameter = FindParameter(material, name);
        if (!parameter)
            return -1;
        const std::map<std::string, double>& entries = parameter->json_double_value;
        const auto texCoord = entries.find("texCoord");
        // uploadPrimitive reads TEXCOORD_0 alone, so a texture that asks for another coordinate
        // set would be mapped wrongly and is left out.
        if (texCoord != entries.end() && texCoord->second != 0.0)
            return -1;
        const auto index = entries.find("index");
        // An index beyond int's range names no texture either.
        if (index == entries.end() || !(index->second >= INT_MIN && index->second <= INT_MAX))
            return -1;
        return int(index->second);
    }
} // namespace Gltf

// The image hook of the reader: every image becomes a Texture whose bytes wait for the decoder.
bool LoadGltfImage(tinygltf::Image* image, const int imageIndex, std::string* error, std::string*, int, int,
                   const unsigned char* bytes, int size, void* userData)
{
    // The user data is the ImageLoaderData that GltfImport::read passes to SetImageLoader;
    // returning false makes the whole read fail.
    const ImageLoaderData& data = *static_cast<const ImageLoaderData*>(userData);
    // An image that already has its Texture is accepted without making a second one.
    if (data.m_images->count(imageIndex))
        return true;
    // This comes before the Texture is created, so a rejected image leaves nothing to undo.
    if (!InsideItsBuffer(*data.m_model, *image, size))
    {
        if (error)
            *error += "image[" + std::to_string(imageIndex) + "] lies outside its buffer\n";
        return false;
    }
    std::string name = image->name;
    if (!image->uri.empty())
    {
        // Keeps the part after the last separator: "textures/wood.png" gives "wood.png". A URI
        // takes precedence over the image's own name.
        const size_t separator = image->uri.find_last_of("/\\");
        name = separator == std::string::npos ? image->uri : image->uri.substr(separator + 1);
    }
    Scene& scene = *data.m_scene;
    const ObjectRef<Texture> texture = scene.createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
    if (!texture.isValid())
    {
        REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create texture object `%s'", name.c_str());
        return false;
    }
    scene.setObjectAttributes(texture, NamedAttributes(*data.m_attributes, name));

    // Without a stream or a buffer the Texture stays without pixels.
    SDL_RWops* stream = size > 0 ? SDL_RWFromConstMem(bytes, size) : nullptr;
    if (stream)
    {
        // The bytes belong to the reader and the stream merely points at them, so they are copied
        // for the queue, which owns the copy from the push_back on. If the copy fails the Texture
        // is still registered, without pixels, and the import goes on.
        const Sint64 length = SDL_RWsize(stream);
        void* copy = length > 0 ? Memory::Allocate(size_t(length)) : nullptr;
        if (copy && SDL_RWread(stream, copy, 1, size_t(length)) == size_t(length))
            Scene::s_pendingTextures.push_back(Scene::PendingTexture{texture, copy, uint(length), 0});
        else
            Memory::Free(copy);
        SDL_RWclose(stream);
    }
    (*data.m_images)[imageIndex] = texture;
    return true;
}

namespace
{
    // The reader's own file callbacks open with a plain fopen and ifstream, which wait forever
    // on a FIFO named like a buffer or image file; these open regular files only. A file of
    // another kind exists, so that its read fails with the reason.
    bool RegularFileExists(const std::string& path, void*)
    {
        bool notRegular = false;
        std::FILE* file = OS::OpenRegularFile(path.c_str(), &notRegular);
        if (file)
            std::fclose(file);
        return file || notRegular;
    }

    // Reads a whole file for tinygltf. The size comes from seeking to the end, so the position has
    // to be set back before reading. An empty file counts as a failure, because the size must be
    // above 0.
    bool ReadRegularFile(std::vector<unsigned char>* out, std::string* error, const std::string& path, void*)
    {
        bool notRegular = false;
        std::FILE* file = OS::OpenRegularFile(path.c_str(), &notRegular);
        long size = -1;
        if (file && std::fseek(file, 0, SEEK_END) == 0)
            size = std::ftell(file);
        bool read = size > 0 && std::fseek(file, 0, SEEK_SET) == 0;
        if (read)
        {
            out->resize(size_t(size));
            read = std::fread(out->data(), 1, size_t(size), file) == size_t(size);
        }
        if (file)
            std::fclose(file);
        // The kind of file is tested before the null handle, because a file that is not regular
        // would otherwise be reported as one that cannot be opened.
        if (!read && error)
            *error += (notRegular ? "Not a regular file : " : !file ? "File open error : " : "Unable to read file : ") +
                      path + "\n";
        return read;
    }
}

// Parses the file into m_model and, through the hook, fills m_images. The callbacks must be set
// before loading, since external buffers and images are fetched during the load.
ErrorCode GltfImport::read(const char* filename, const std::string& path, bool binary)
{
    tinygltf::TinyGLTF reader;
    reader.SetFsCallbacks(
        tinygltf::FsCallbacks{RegularFileExists, tinygltf::ExpandFilePath, ReadRegularFile, tinygltf::WriteWholeFile, nullptr});
    // The hook's data and the reader are both local, while the pointers lead to members of this
    // import, so they hold for the whole load.
    ImageLoaderData imageData{&m_attributes, &m_scene, &m_images, &m_model};
    reader.SetImageLoader(LoadGltfImage, &imageData);
    std::string error;
    std::string warning;
    const bool read = binary ? reader.LoadBinaryFromFile(&m_model, &error, &warning, path)
                             : reader.LoadASCIIFromFile(&m_model, &error, &warning, path);
    // Textures the hook created before a failure are not undone here; they stay in the scene.
    if (!read)
    {
        if (!error.empty())
            LOG_MESSAGE("%s", error.c_str());
        return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Unable to parse `%s'", filename);
    }
    if (!warning.empty())
        LOG_MESSAGE("%s", warning.c_str());
    return ERROR_CODE_NONE;
}

// Resolves each glTF texture to the Texture of its image. The table is sized first, so a texture
// with a missing or bad source keeps an invalid handle and the indices still match the file.
void GltfImport::createTextures()
{
    m_textures.resize(m_model.textures.size());
    for (size_t i = 0; i < m_model.textures.size(); ++i)
    {
        const int source = m_model.textures[i].source;
        if (source < 0 || size_t(source) >= m_model.images.size())
            continue;
        const auto image = m_images.find(source);
        if (image != m_images.end())
            m_textures[i] = image->second;
    }
}

// Creates a Material for each glTF material. If one cannot be created the stage stops, and the
// remaining entries stay invalid handles that primitives may copy.
void GltfImport::createMaterials()
{
    m_materials.resize(m_model.materials.size());
    // Leaves the slot as it was when the material names no texture, the index is out of range or
    // the Texture is missing.
    const auto textureFor = [this](const tinygltf::Material& source, const char* name, ObjectRef<Texture>& slot) {
        const int index = Gltf::GetMaterialTextureIndex(source, name);
        if (index >= 0 && size_t(index) < m_textures.size() && m_textures[size_t(index)].isValid())
            slot = m_textures[size_t(index)];
    };
    for (size_t i = 0; i < m_model.materials.size(); ++i)
    {
        const tinygltf::Material& source = m_model.materials[i];
        const ObjectRef<Material> handle = m_scene.createObject<Material>(nullptr);
        Material* material = handle.resolve();
        if (!material)
        {
            REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create material object `%s'", source.name.c_str());
            return;
        }
        if (const std::optional<glm::vec4> baseColor = Gltf::GetMaterialFactor(source, "baseColorFactor"))
        {
            material->m_albedo = glm::vec3(*baseColor);
            material->m_opacity = baseColor->w;
        }
        else
        {
            // No base colour means white; the opacity then keeps the value a new Material has.
            material->m_albedo = glm::vec3(1.0f);
        }
        const std::optional<glm::vec4> emissive = Gltf::GetMaterialFactor(source, "emissiveFactor");
        material->m_emissivity = emissive ? glm::vec3(*emissive) : glm::vec3(0.0f);
        const std::optional<glm::vec4> metallic = Gltf::GetMaterialFactor(source, "metallicFactor");
        // glTF defines 1 as the default for both metallic and roughness, unlike the emissive
        // factor, which is black when absent.
        material->m_metallicity = metallic ? metallic->x : 1.0f;
        const std::optional<glm::vec4> roughness = Gltf::GetMaterialFactor(source, "roughnessFactor");
        material->m_roughness = roughness ? roughness->x : 1.0f;
        material->m_flags = 2u | (source.doubleSided ? uint(Material::MATERIAL_FLAG_DOUBLE_SIDED) : 0u);
        textureFor(source, "baseColorTexture", material->m_albedoMap);
        textureFor(source, "emissiveTexture", material->m_emissivityMap);
        textureFor(source, "metallicRoughnessTexture", material->m_roughnessMap);
        textureFor(source, "normalTexture", material->m_normalMap);
        textureFor(source, "occlusionTexture", material->m_aoMap);
        m_scene.setObjectAttributes(handle, NamedAttributes(m_attributes, source.name));
        m_materials[i] = handle;
    }
}

// Builds compact index and vertex arrays for one primitive, uploads them to the shared store and
// records where they went in m_primitives. No Mesh is made here: enterNode creates one for each
// node that uses the primitive, and they share the blocks through the use count.
void GltfImport::uploadPrimitive(const tinygltf::Mesh& mesh, size_t meshIndex, size_t primitiveIndex)
{
    const tinygltf::Primitive& primitive = mesh.primitives[primitiveIndex];
    // Primitives with morph targets, and those that are not triangle lists, are skipped without a
    // message.
    if (primitive.mode != MODE_TRIANGLES || !primitive.targets.empty())
        return;
    const Gltf::AccessorView indices = Gltf::MakeAccessorView(m_model, primitive.indices);
    const Gltf::AccessorView positions = Gltf::MakeAccessorView(m_model, FindAttribute(primitive, "POSITION"));
    const Gltf::AccessorView normals = Gltf::MakeAccessorView(m_model, FindAttribute(primitive, "NORMAL"));
    const Gltf::AccessorView texCoords = Gltf::MakeAccessorView(m_model, FindAttribute(primitive, "TEXCOORD_0"));
    if (!indices.m_data || !positions.m_data)
        return;

    // Only the vertices the indices use are kept, in the order of their first use. Indices past
    // the positions (their vertices read as zeros) are rare and mapped apart.
    std::vector<uint> newIndices(indices.m_count);
    std::vector<StoreVertex> vertices;
    // Maps an old vertex number to its new one, with NO_ID for those not seen yet. It is as long
    // as the positions, not the largest index, so a stray index of 4000000000 costs one entry in
    // the outside map instead of gigabytes here.
    std::vector<uint> newVertexOf(positions.m_count, ObjectBase::NO_ID);
    std::unordered_map<uint, uint> newVertexOfOutside;
    glm::vec3 boundsMin(0.0f);
    glm::vec3 boundsMax(0.0f);
    for (uint i = 0; i < indices.m_count; ++i)
    {
        const uint source = Gltf::ReadAccessorElement<uint>(indices, i);
        // A reference, so that the assignment below is remembered for later uses of the same
        // vertex. Indices 7, 3, 7, 9 become 0, 1, 0, 2, with vertices 7, 3 and 9 stored in that
        // order.
        uint& newVertex = source < positions.m_count
                              ? newVertexOf[source]
                              : newVertexOfOutside.try_emplace(source, ObjectBase::NO_ID).first->second;
        if (newVertex == ObjectBase::NO_ID)
        {
            newVertex = uint(vertices.size());
            const glm::vec3 position = Gltf::ReadAccessorElement<glm::vec3>(positions, source);
            const glm::vec2 texCoord = Gltf::ReadAccessorElement<glm::vec2>(texCoords, source);
            // The single coordinate set fills both slots of the vertex.
            vertices.push_back(StoreVertex{position, 1.0f, Gltf::ReadAccessorElement<glm::vec3>(normals, source),
                                           0.0f, texCoord, texCoord});
            // The first vertex sets both corners. Starting from the zeros above would stretch the
            // box to include the origin.
            boundsMin = vertices.size() == 1 ? position : glm::min(boundsMin, position);
            boundsMax = vertices.size() == 1 ? position : glm::max(boundsMax, position);
        }
        newIndices[i] = newVertex;
    }
    // Both counts are taken after compaction, so the store is asked for no room for vertices that
    // no index uses.
    const uint indexCount = uint(newIndices.size());
    const uint vertexCount = uint(vertices.size());
    if (indexCount == 0 || vertexCount == 0)
        return;

    Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
    uint firstIndex = 0;
    uint baseVertex = 0;
    if (!store || !store->allocateIndexBlock(indexCount, firstIndex))
    {
        LOG_MESSAGE("Unable to allocate %u indices for glTF mesh", indexCount);
        return;
    }
    if (!store->allocateVertexBlock(vertexCount, baseVertex))
    {
        // The index block was already taken, so it goes back before leaving.
        store->freeIndexBlock(firstIndex);
        LOG_MESSAGE("Unable to allocate %u vertices for glTF mesh", vertexCount);
        return;
    }
    // The count lives on the heap because it is shared by the Meshes made from this primitive,
    // which outlast the import. The store blocks are held by now, so a failure here has to release
    // both.
    int* useCount = static_cast<int*>(Memory::Allocate(sizeof(int)));
    if (!useCount ||
        !SceneImport::UploadGeometry(newIndices.data(), indexCount, vertices.data(), vertexCount, firstIndex, baseVertex))
    {
        Memory::Free(useCount);
        Scene::FreeMeshBlocks(firstIndex, baseVertex);
        REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                     "Unable to allocate %u indices and/or %u vertices for glTF mesh upload", indexCount, vertexCount);
        return;
    }
    *useCount = 0;

    Scene::ImportedPrimitive imported;
    // The first primitive takes the mesh's name and later ones add their number: "Body", "Body.1",
    // "Body.2". The number is the position in the file, so skipped primitives leave gaps.
    imported.m_name = mesh.name.empty() ? "<untitled>" : mesh.name;
    if (primitiveIndex != 0)
        imported.m_name += "." + std::to_string(primitiveIndex);
    imported.m_firstIndex = firstIndex;
    imported.m_baseVertex = baseVertex;
    imported.m_indexCount = indexCount;
    imported.m_boundsMin = boundsMin;
    imported.m_boundsMax = boundsMax;
    if (primitive.material >= 0 && size_t(primitive.material) < m_materials.size())
        imported.m_material = m_materials[size_t(primitive.material)];
    imported.m_useCount = useCount;
    m_primitives[meshIndex].push_back(std::move(imported));
}

// The outer list is sized up front because uploadPrimitive appends to the entry of its mesh; a
// mesh with nothing usable keeps an empty list.
void GltfImport::uploadMeshes()
{
    m_primitives.resize(m_model.meshes.size());
    for (size_t m = 0; m < m_model.meshes.size(); ++m)
        for (size_t j = 0; j < m_model.meshes[m].primitives.size(); ++j)
            uploadPrimitive(m_model.meshes[m], m, j);
}

// Creates the perspective cameras; other kinds leave an invalid handle in their place. The
// transform is not known yet and is set by enterNode when a node refers to the camera.
void GltfImport::createCameras()
{
    m_cameras.resize(m_model.cameras.size());
    for (size_t i = 0; i < m_model.cameras.size(); ++i)
    {
        const tinygltf::Camera& source = m_model.cameras[i];
        if (source.type != "perspective")
            continue;
        const ObjectRef<Camera> handle = m_scene.createObject<Camera>();
        Camera* camera = handle.resolve();
        if (!camera)
        {
            REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create camera object `%s'", source.name.c_str());
            // Leaves the loop, not the method: the cameras made so far must still be listed for
            // destruction below.
            break;
        }
        camera->m_cameraType = Camera::TYPE_PERSPECTIVE;
        camera->m_flags |= Camera::CAMERA_FLAG_UNCLAIMED | Camera::CAMERA_FLAG_JITTERED;
        camera->m_aspect = float(source.perspective.aspectRatio);
        camera->m_fovY = float(source.perspective.yfov);
        m_scene.setObjectAttributes(handle, NamedAttributes(m_attributes, source.name));
        m_cameras[i] = handle;
    }
    // Kept only if an animated node holds it.
    for (size_t i = 0; i < m_cameras.size(); ++i)
        if (m_cameras[i].isValid())
            m_camerasToDestroy[int(i)] = m_cameras[i];
}

// Creates an Animation together with its entry in s_animationData, or neither. Only complete ones
// join m_animations, which is why later code uses the found entry without testing it.
ObjectRef<Animation> GltfImport::animationFor(const tinygltf::Animation& source)
{
    const ObjectRef<Animation> handle = m_scene.createObject<Animation>();
    const Animation* animation = handle.resolve();
    if (!animation)
    {
        REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create animation object `%s'", source.name.c_str());
        return {};
    }
    m_scene.setObjectAttributes(handle, NamedAttributes(m_attributes, source.name));
    if (!Scene::s_animationData.insert(animation->m_id))
    {
        m_scene.destroyObject(handle);
        return {};
    }
    m_animations.push_back(handle);
    return handle;
}

// Gives an animated glTF node its record, making one on first use, so several channels on one node
// share it. A new record needs an id, a pose and a node entry; if one is refused, what was taken
// is given back and the result is NO_ID.
uint GltfImport::nodeRecordFor(int node)
{
    uint& record = m_nodeRecords[size_t(node)];
    if (record != ObjectBase::NO_ID)
        return record;
    const uint index = Scene::s_nodeIds.acquire();
    if (index == ObjectBase::NO_ID)
        return index;
    Scene::NodePose* pose = Scene::s_nodePoses.insert(index);
    if (!pose || !Scene::s_nodes.insert(index))
    {
        Scene::s_nodePoses.remove(index);
        Scene::s_nodeIds.release(index);
        return ObjectBase::NO_ID;
    }
    record = index;
    // The record counts as unclaimed until finishNode reaches its node; otherwise importNodeTree
    // removes it.
    m_unclaimedRecords.insert(index);
    return index;
}

// Turns the channels of each glTF animation into tracks. Channels that cannot be used are skipped
// one by one, and the Animation is created at the first usable one, so an animation without usable
// channels leaves no object.
void GltfImport::createAnimations()
{
    // nodeRecordFor indexes this table and keeps a reference into it, so it gets its full size
    // before the first channel.
    m_nodeRecords.assign(m_model.nodes.size(), ObjectBase::NO_ID);
    for (const tinygltf::Animation& source : m_model.animations)
    {
        ObjectRef<Animation> animation;
        for (const tinygltf::AnimationChannel& channel : source.channels)
        {
            if (channel.target_node < 0 || size_t(channel.target_node) >= m_model.nodes.size())
                continue;
            uint path = 0;
            if (channel.target_path == "translation")
                path = Scene::AnimationTrack::ANIMATION_PATH_TRANSLATION;
            else if (channel.target_path == "rotation")
                path = Scene::AnimationTrack::ANIMATION_PATH_ROTATION;
            else if (channel.target_path == "scale")
                path = Scene::AnimationTrack::ANIMATION_PATH_SCALE;
            else
                continue;
            if (channel.sampler < 0 || size_t(channel.sampler) >= source.samplers.size())
                continue;
            const tinygltf::AnimationSampler& sampler = source.samplers[size_t(channel.sampler)];
            uint interpolation = 0;
            // Cubic splines are left out; they store three output values for each key, which a
            // track with one value per time cannot hold.
            if (sampler.interpolation == "LINEAR")
                interpolation = Scene::AnimationTrack::INTERPOLATION_LINEAR;
            else if (sampler.interpolation == "STEP")
                interpolation = Scene::AnimationTrack::INTERPOLATION_STEP;
            else
                continue;
            const Gltf::AccessorView input = Gltf::MakeAccessorView(m_model, sampler.input);
            const Gltf::AccessorView output = Gltf::MakeAccessorView(m_model, sampler.output);
            // Times and values are paired by position, so the counts must match. An accessor that
            // could not be viewed is caught here through its count.
            if (input.m_count == 0 || input.m_count != output.m_count)
                continue;

            // The Animation comes first: a node record made for an Animation that could not be
            // created would have no owner to release it.
            if (!animation.isValid())
            {
                animation = animationFor(source);
                if (!animation.isValid())
                    break;
            }
            const uint node = nodeRecordFor(channel.target_node);
            if (node == ObjectBase::NO_ID)
                continue;
            Scene::AnimationTrack track;
            track.m_node = node;
            track.m_times.resize(input.m_count);
            track.m_values.resize(output.m_count);
            for (uint k = 0; k < input.m_count; ++k)
            {
                track.m_times[k] = Gltf::ReadAccessorElement<float>(input, k);
                // Translation and scale have three components and leave w at 0; a rotation keeps
                // the file's order x, y, z, w.
                track.m_values[k] = Gltf::ReadAccessorElement<glm::vec4>(output, k);
            }
            track.m_interpolation = interpolation;
            track.m_path = path;
            Scene::s_animationData.find(animation.resolve()->m_id)->m_tracks.push_back(std::move(track));
        }
    }
}

// A node of the tree, its children and their subtrees in file order, each before its parent's
// record is made; true when the root got a record.
bool GltfImport::importNode(int root)
{
    // The walk uses m_path as an explicit stack. For root 0 with children 1 and 2 it enters 0,
    // enters and finishes 1, enters and finishes 2, then finishes 0. If the root is out of range
    // or was imported before, the path stays empty and the result is false.
    m_path.clear();
    enterNode(root, glm::dmat4(1.0), false);
    bool imported = false;
    while (!m_path.empty())
    {
        PendingNode& top = m_path.back();
        const std::vector<int>& children = m_model.nodes[size_t(top.m_index)].children;
        if (top.m_nextChild < children.size())
        {
            // The position advances before the child is entered, so a child that enterNode refuses
            // is passed over on the next turn instead of being tried forever.
            const int child = children[top.m_nextChild++];
            // Entering the child may move the path's entries.
            const glm::dmat4 world = top.m_world;
            enterNode(child, world, top.m_animated);
            // The reference to the top entry may be dangling after the push, so the loop starts
            // over and takes it again.
            continue;
        }
        // Saved because the entry is gone after pop_back, while its record index is still needed
        // for the parent.
        const int index = top.m_index;
        const bool hasRecord = finishNode(top);
        m_path.pop_back();
        if (!hasRecord)
            continue;
        if (m_path.empty())
            imported = true;
        else
            m_path.back().m_children.push_back(m_nodeRecords[size_t(index)]);
    }
    return imported;
}

// Pushes a node on the path, creates its Meshes and places its camera. A node out of range or met
// before is refused without a push, and importNode copes with both outcomes.
void GltfImport::enterNode(int nodeIndex, const glm::dmat4& parentWorld, bool parentAnimated)
{
    if (nodeIndex < 0 || size_t(nodeIndex) >= m_model.nodes.size() || m_importedNodes[size_t(nodeIndex)])
        return;
    // Marked before its children are visited, which also ends a cycle in a malformed graph.
    m_importedNodes[size_t(nodeIndex)] = true;
    const tinygltf::Node& node = m_model.nodes[size_t(nodeIndex)];
    PendingNode& pending = m_path.emplace_back();
    pending.m_index = nodeIndex;
    pending.m_local = ReadLocalTransform(node);
    pending.m_world = parentWorld * pending.m_local.m_matrix;
    const glm::dmat4& world = pending.m_world;

    // Nodes with morph weights get no Meshes, in keeping with uploadPrimitive, which skips morph
    // targets.
    if (node.mesh >= 0 && size_t(node.mesh) < m_primitives.size() && node.weights.empty())
    {
        for (const Scene::ImportedPrimitive& primitive : m_primitives[size_t(node.mesh)])
        {
            Mesh initial;
            initial.m_firstIndex = primitive.m_firstIndex;
            initial.m_baseVertex = primitive.m_baseVertex;
            initial.m_indexCount = primitive.m_indexCount;
            initial.m_material = primitive.m_material;
            // The default render pass is the first to register.
            initial.m_renderPass = 0;
            initial.m_boundsMin = primitive.m_boundsMin;
            initial.m_boundsMax = primitive.m_boundsMax;
            initial.m_matrix = glm::mat4(world);
            // The previous matrix equals the current one, so a new Mesh shows no motion in its
            // first frame.
            initial.m_previousMatrix = initial.m_matrix;
            const ObjectRef<Mesh> handle =
                m_scene.createObject<Mesh>(&initial, Scene::ReleaseMeshBlocks, primitive.m_useCount);
            if (!handle.isValid())
            {
                if (!m_meshFailureLogged)
                    REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create mesh object `%s'", node.name.c_str());
                // One message is enough for the whole import: once objects run out, each further
                // Mesh would repeat it.
                m_meshFailureLogged = true;
                continue;
            }
            m_scene.setObjectAttributes(handle,
                                        NamedAttributes(m_attributes, node.name.empty() ? primitive.m_name : node.name));
            // Counted only after the Mesh exists. A primitive whose count is still 0 after the
            // walk is used by no Mesh, and importNodeTree frees it.
            ++*primitive.m_useCount;
            pending.m_meshes.push_back(handle);
        }
    }

    if (node.camera >= 0 && size_t(node.camera) < m_cameras.size() && m_cameras[size_t(node.camera)].isValid())
    {
        pending.m_camera = m_cameras[size_t(node.camera)];
        SetCameraTransform(world, *pending.m_camera.resolve());
    }
    // Inherited downward, because a node under an animated one moves with it and needs a record
    // even without channels of its own.
    pending.m_animated = parentAnimated || m_nodeRecords[size_t(nodeIndex)] != ObjectBase::NO_ID;
}

// Only children imported under this node belong to its record, so no record has two owners.
bool GltfImport::finishNode(PendingNode& pending)
{
    const int nodeIndex = pending.m_index;
    const LocalTransform& local = pending.m_local;
    // A still node needs a record if a child has one, so that the chain from the root to an
    // animated node is unbroken. With root 0 still and its child 1 animated, 1 gets a record first
    // and then 0 does. Other still nodes are done: their Meshes already carry a world matrix.
    if (!pending.m_animated && pending.m_children.empty())
        return false;

    // importNodeTree gives the roots to each Animation of the file, so a record starts with one
    // reference per Animation.
    const int references = int(m_animations.size());
    uint index = m_nodeRecords[size_t(nodeIndex)];
    if (index == ObjectBase::NO_ID)
    {
        index = Scene::s_nodeIds.acquire();
        if (index == ObjectBase::NO_ID || !Scene::s_nodes.insert(index))
        {
            Scene::s_nodeIds.release(index);
            return false;
        }
        m_nodeRecords[size_t(nodeIndex)] = index;
    }
    else
    {
        // An animation target already has its record from nodeRecordFor. Reaching it here claims
        // it, and its pose starts at rest until a track writes to it.
        m_unclaimedRecords.erase(index);
        if (Scene::NodePose* pose = Scene::s_nodePoses.find(index))
            *pose = Scene::NodePose{local.m_translation, local.m_rotation, local.m_scale};
    }
    if (int* count = Scene::s_nodeRefCounts.insert(index))
        *count = references;
    // A node record now holds the camera, so the clean-up must not destroy it.
    if (pending.m_camera.isValid())
        m_camerasToDestroy.erase(m_model.nodes[size_t(nodeIndex)].camera);

    // The entry is looked up after the inserts above and exists on both paths. The lists are moved
    // out of the pending node, which importNode pops right after this.
    Scene::AnimationNode& record = *Scene::s_nodes.find(index);
    record.m_localMatrix = local.m_matrix;
    record.m_restTranslation = local.m_translation;
    record.m_restRotation = local.m_rotation;
    record.m_restScale = local.m_scale;
    record.m_children = std::move(pending.m_children);
    record.m_meshes = std::move(pending.m_meshes);
    record.m_camera = pending.m_camera;
    return true;
}

// Needs at least one scene, which parseGltfStream checks with hasScene. It imports the chosen
// scene, links its roots to the animations and then releases what was not claimed.
void GltfImport::importNodeTree()
{
    // Clamps the default scene into range: -1, meaning none given, becomes 0, and 5 in a file with
    // two scenes becomes 1.
    const int sceneIndex = std::max(0, std::min(m_model.defaultScene, int(m_model.scenes.size()) - 1));
    m_importedNodes.assign(m_model.nodes.size(), false);
    // After createAnimations the sizes agree and its records are kept; assigning again would lose
    // them.
    if (m_nodeRecords.size() != m_model.nodes.size())
        m_nodeRecords.assign(m_model.nodes.size(), ObjectBase::NO_ID);
    std::vector<uint> roots;
    for (int root : m_model.scenes[size_t(sceneIndex)].nodes)
        if (importNode(root))
            roots.push_back(m_nodeRecords[size_t(root)]);

    // Animated nodes outside the scene's tree: their records go, and so do the tracks that would
    // write them, before another file takes their indices.
    for (uint index : m_unclaimedRecords)
    {
        Scene::s_nodes.remove(index);
        Scene::s_nodePoses.remove(index);
        Scene::s_nodeRefCounts.remove(index);
        // The id is released last, when nothing is stored under it any more.
        Scene::s_nodeIds.release(index);
    }
    for (const ObjectRef<Animation>& animation : m_animations)
    {
        Scene::AnimationData& data = *Scene::s_animationData.find(animation.resolve()->m_id);
        std::erase_if(data.m_tracks, [this](const Scene::AnimationTrack& track) {
            return m_unclaimedRecords.count(track.m_node) != 0;
        });
        // Each Animation gets all the roots, including those whose subtree it does not animate,
        // which matches the reference count set in finishNode.
        data.m_roots.insert(data.m_roots.end(), roots.begin(), roots.end());
    }

    for (std::vector<Scene::ImportedPrimitive>& primitives : m_primitives)
        for (Scene::ImportedPrimitive& primitive : primitives)
            if (*primitive.m_useCount == 0)
            {
                Memory::Free(primitive.m_useCount);
                Scene::FreeMeshBlocks(primitive.m_firstIndex, primitive.m_baseVertex);
            }
    // These cameras were created but ended up in no node record.
    for (const auto& [index, camera] : m_camerasToDestroy)
        m_scene.destroyObject(camera);
}

// Runs the import from path to node tree. Failing to open or parse the file gives an error; later
// stages log or report what they cannot create and carry on, so a partly imported file still
// returns success.
ErrorCode parseGltfStream(Scene& scene, const char* filename)
{
    if (!filename)
        return ERROR_CODE_INVALID_ARGUMENT;
    const char* extension = std::strrchr(filename, '.');
    if (!extension)
        return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Unrecognized file with no extension `%s'", filename);
    const Scene::AttributeMap attributes = Scene::BuildAssetAttributes(filename);
    const std::string& path = attributes.at(Scene::ATTRIBUTE_RESOLVED_PATH);
    // Opened only to prove that the file opens; the reader opens it again itself.
    const StreamCloser stream{OS::OpenFileStream(path.c_str())};
    if (!stream.m_stream)
        return REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to open file stream for `%s'", filename);

    GltfImport import(scene, attributes);
    // The extension alone chooses between the binary and the text reader. The attributes and the
    // path are locals of this function and outlive the import that refers to them.
    const ErrorCode code = import.read(filename, path, EqualsIgnoringCase(extension, ".glb"));
    if (code != ERROR_CODE_NONE)
        return code;
    // A file without scenes is not an error, but of its contents only the image Textures made
    // during the read exist afterwards.
    if (!import.hasScene())
        return ERROR_CODE_NONE;
    import.createTextures();
    import.createMaterials();
    import.uploadMeshes();
    import.createCameras();
    import.createAnimations();
    import.importNodeTree();
    return ERROR_CODE_NONE;
}
