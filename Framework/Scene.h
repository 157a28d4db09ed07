#pragma once

#include "Memory.h"
#include "PackedFreelist.h"
#include "SparseArray.h"
#include "TypeRecord.h"

#include "Rendering/Shader.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <concepts>
#include <map>
#include <string>
#include <vector>

namespace Rendering
{
    struct RenderInstance;
    class BufferBase;
    class ContextSwitch;
    class SamplerState;
    class Texture2DArray;
    class Texture3D;
    template <typename T>
    class StorageBuffer;
}

namespace Volumes
{
    struct VolumeBuffers;
}

namespace Particles
{
    class ParticleBuffers;
}

struct Mix_Chunk;
struct _Mix_Music;
struct SDL_RWops;

namespace SceneConfig
{
    constexpr uint MAX_LIGHT_COUNT = 32768;
    // The global index spaces of materials and meshes, and so the sizes of their GPU tables.
    constexpr uint MAX_MATERIAL_COUNT_COMBINED = 32768;
    constexpr uint MAX_MESH_COUNT_COMBINED = 32768;
}

// The head of every scene record.
struct ObjectBase
{
    static constexpr uint NO_ID = 0xffffffffu;

    const TypeRecord* m_type;
    // Unique within the kind across all scenes; keys the scene-wide side tables.
    uint m_id = NO_ID;

    explicit ObjectBase(const TypeRecord* type) : m_type(type) {}
    ObjectBase(const ObjectBase&) = default;
    ObjectBase& operator=(const ObjectBase&) = default;
    // Only the pool moves records: the id goes with its record, and the position left behind
    // no longer claims it.
    ObjectBase(ObjectBase&& other) noexcept : m_type(other.m_type), m_id(other.m_id) { other.m_id = NO_ID; }
    ObjectBase& operator=(ObjectBase&& other) noexcept
    {
        m_id = other.m_id;
        other.m_id = NO_ID;
        return *this;
    }
};

struct Transform : ObjectBase
{
    Transform();

    glm::mat4 m_worldMatrix{1.0f};
    glm::mat4 m_previousWorldMatrix{1.0f};
};

struct Texture : ObjectBase
{
    enum : uint
    {
        TEXTURE_FLAG_TRANSPARENT = 1,
        TEXTURE_FLAG_COMPRESSED = 2,
        // The compressed pixels hold every mip level down to 1 x 1 after level 0, as a DDS
        // file brought them.
        TEXTURE_FLAG_MIP_CHAIN = 4,
    };
    // Array location of a texture that is in no texture array.
    static constexpr uint NO_ARRAY_LOCATION = 0xffffffffu;

    Texture();

    // The slice within its texture array, -1 while the texture is in none.
    int getSliceIndex() const;
    // Where the shaders find the texture: its array location, NO_ARRAY_LOCATION for a handle that
    // is empty or stale or a texture in no array.
    static uint GetArrayLocation(const ObjectRef<Texture>& texture);

    uint m_flags = 0;
    // (texture-array index << 16) | slice.
    uint m_arrayLocation = NO_ARRAY_LOCATION;
    uint m_width = 0;
    uint m_height = 0;
    uint m_bitsPerChannel = 0;
    // 1 single channel, 3 opaque compressed colour, 4 colour with alpha.
    uint m_channels = 0;
    // Decoded pixels waiting for upload; heap memory from Memory::Allocate.
    void* m_imageData = nullptr;
};

struct Material : ObjectBase
{
    enum : uint
    {
        MATERIAL_FLAG_DOUBLE_SIDED = 1,
    };

    Material();

    uint m_flags = 0;
    glm::vec3 m_albedo{0.7f, 0.7f, 0.7f};
    glm::vec3 m_emissivity{0.0f};
    float m_metallicity = 0.0f;
    float m_roughness = 0.3f;
    float m_opacity = 1.0f;
    ObjectRef<Texture> m_albedoMap;
    ObjectRef<Texture> m_emissivityMap;
    ObjectRef<Texture> m_metallicityMap;
    ObjectRef<Texture> m_roughnessMap;
    ObjectRef<Texture> m_normalMap;
    ObjectRef<Texture> m_aoMap;
};

struct Mesh : ObjectBase
{
    enum : uint
    {
        MESH_FLAG_STOCHASTIC_DISSOLVE = 1,
    };
    static constexpr uint NO_RENDER_PASS = 0xffffffffu;

    Mesh();

    uint m_flags = 0;
    uint m_firstIndex = 0;
    uint m_baseVertex = 0;
    // 0 for geometry that the GPU produces.
    uint m_indexCount = 0;
    ObjectRef<Material> m_material;
    uint m_renderPass = 0;
    glm::vec3 m_boundsMin{0.0f};
    glm::vec3 m_boundsMax{0.0f};
    // Placement under the instance's transform.
    glm::mat4 m_matrix{1.0f};
    glm::mat4 m_previousMatrix{1.0f};
};

struct Instance : ObjectBase
{
    enum : uint
    {
        // Either hiding bit keeps the instance out of every render pass.
        INSTANCE_FLAG_UNLINKED = 1,
        INSTANCE_FLAG_HIDDEN = 2,
        INSTANCE_FLAG_RAYTRACED = 4,
        INSTANCE_FLAG_SHADOW_CASTER = 8,
    };

    Instance();

    uint m_flags = INSTANCE_FLAG_RAYTRACED | INSTANCE_FLAG_SHADOW_CASTER;
    ObjectRef<Mesh> m_mesh;
    ObjectRef<Transform> m_transform;
};

struct Camera : ObjectBase
{
    enum Type : uint
    {
        TYPE_PERSPECTIVE = 0,
        TYPE_ORTHOGRAPHIC = 1,
    };
    enum : uint
    {
        // Either bit makes the camera ineligible as the active camera.
        CAMERA_FLAG_UNCLAIMED = 1,
        CAMERA_FLAG_INELIGIBLE = 2,
        CAMERA_FLAG_JITTERED = 4,
    };

    Camera();

    Type m_cameraType = TYPE_PERSPECTIVE;
    uint m_flags = 0;
    glm::vec3 m_eye{0.0f};
    glm::vec3 m_center{0.0f, 0.0f, -1.0f};
    glm::vec3 m_up{0.0f, 1.0f, 0.0f};
    float m_aspect = 16.0f / 9.0f;
    // Vertical, in radians.
    float m_fovY = 0.6981317f;
    float m_near = 0.1f;
    float m_far = 10000.0f;
    ObjectRef<Transform> m_transform;
};

struct Light : ObjectBase
{
    enum Type : uint
    {
        TYPE_POINT = 0,
        TYPE_SPOT = 1,
        TYPE_DIRECTIONAL = 2,
        TYPE_AREA = 3,
    };
    enum : uint
    {
        LIGHT_FLAG_UNLINKED = 1,
        LIGHT_FLAG_SHADOW_CASTER = 4,
        LIGHT_FLAG_TWO_SIDED = 8,
    };
    static constexpr const char* s_typeNames[] = {"Point", "Spot", "Directional", "Area"};

    Light();

    Type m_lightType = TYPE_POINT;
    uint m_flags = 0;
    // Full cone angles in radians.
    float m_spotInnerAngle = 0.0f;
    float m_spotOuterAngle = 1.5707964f;
    float m_innerRadius = 10.0f;
    float m_outerRadius = 50.0f;
    // Colour times intensity.
    glm::vec3 m_color{5.0f};
    glm::mat4 m_localMatrix{1.0f};
    ObjectRef<Transform> m_transform;
    uint m_shadowMapSize = 2048;
    float m_shadowMapSplit = 0.975f;
    float m_shadowMapDepthOffset = 1.0f;
};

struct Sky : ObjectBase
{
    Sky();

    float m_intensity = 1.0f;
    float m_rayleigh = 1.0f;
    float m_mieCoefficient = 0.005f;
    float m_mieDirectional = 0.8f;
    float m_turbidity = 2.0f;
    float m_sunPositionU = 0.025f;
    float m_sunPositionV = 0.0f;
    ObjectRef<Texture> m_hdriMap;
};

struct Curve : ObjectBase
{
    // A cubic Bezier segment: the x, y and z rows of its four control points.
    struct Segment
    {
        glm::vec4 m_rows[3];
    };

    Curve();

    std::vector<Segment> m_segments;
    // Roll angles in radians at the start and end of each segment.
    std::vector<glm::vec2> m_segmentRanges;
    float m_length = 10.0f;
};

// Payload kinds: the record is the head only; the payload lives in a table indexed by m_id.
struct Animation : ObjectBase
{
    Animation();

    // The earliest key time of the animation's tracks, and the latest; 0 is always in the range,
    // and both are 0 for an animation without data.
    float getStartTime() const;
    float getEndTime() const;
};

struct Emitter : ObjectBase
{
    Emitter();

    // The GPU state of this particle group, lent by the scene by global id; null when start-up
    // could not make the records.
    Particles::ParticleBuffers* getParticleBuffers() const;
};

struct Procedural : ObjectBase
{
    Procedural();
};

struct Sound : ObjectBase
{
    Sound();
};

struct Video : ObjectBase
{
    Video();
};

struct Volume : ObjectBase
{
    Volume();
};

// The 64-byte light record that the lighting shaders read.
struct PackedLight
{
    enum : uint
    {
        PACKED_TYPE_POINT = 0,
        PACKED_TYPE_SPOT = 1,
        PACKED_TYPE_DIRECTIONAL = 2,
        PACKED_TYPE_AREA = 3,
    };

    glm::vec3 m_position;
    float m_outerRadius;
    glm::vec3 m_color;
    uint m_packedType;
    glm::vec3 m_direction;
    // Spot: bits of the cosine of the inner half-cone; directional: its cascade slot; area: its
    // area-light index.
    uint m_typeData;
    float m_innerRadius;
    float m_radiusRatio;
    int m_shadowCasterIndex;
    // Spot: cosine of the outer cone edge; 0 otherwise.
    float m_spotOuterCosine;
};
static_assert(sizeof(PackedLight) == 64, "the shaders read 16 words per light");

// The list of free global indices of one kind, shared by every scene. Last released, first reused.
struct FreeIndexList
{
    static constexpr int END = -1;
    static constexpr int TAKEN = -2;

    uint m_capacity = 0;
    int* m_next = nullptr;
    uint m_head = ObjectBase::NO_ID;

    constexpr FreeIndexList() = default;
    FreeIndexList(const FreeIndexList&) = delete;
    FreeIndexList& operator=(const FreeIndexList&) = delete;
    ~FreeIndexList();

    // Chains every index; on failure the list stays empty.
    ErrorCode create(uint capacity);
    // NO_ID when the list is empty.
    uint acquire();
    // Indices that are not taken are left alone, so a repeated release cannot loop the chain.
    void release(uint index);
};

// The kinds whose creation takes an initial record, and those that take a destruction callback.
template <typename T>
concept KindWithInitialRecord = std::same_as<T, Instance> || std::same_as<T, Material> || std::same_as<T, Mesh>;
template <typename T>
concept KindWithDestructionCallback = std::same_as<T, Mesh> || std::same_as<T, Texture>;

class Scene
{
public:
    enum : int
    {
        ATTRIBUTE_NAME = 0,
        ATTRIBUTE_FILE_NAME = 1,
        ATTRIBUTE_DIRECTORY = 2,
        ATTRIBUTE_ASSET_KEY = 3,
        ATTRIBUTE_RESOLVED_PATH = 4,
    };

    enum : uint
    {
        SHADOW_MAP_SLOT_COUNT = 16,
        SHADOW_MAP_NEWLY_ASSIGNED = 1u << 30,
        SHADOW_MAP_REQUESTED = 1u << 31,
        SHADOW_MAP_SLOT_MASK = SHADOW_MAP_NEWLY_ASSIGNED - 1,
    };

    static constexpr uint BINDING_CACHE_SIZE = 16;

    template <typename Key, typename Value>
    using Map = std::map<Key, Value, std::less<Key>, FreeListAllocator<std::pair<const Key, Value>>>;
    // Attribute key to text.
    using AttributeMap = Map<int, std::string>;
    using DestructionCallbackFunction = void (*)(void* object, const AttributeMap* attributes, void* userData);

    struct ObjectKey
    {
        uint64 m_handle;
        uint64 m_typeHash;

        bool operator<(const ObjectKey& other) const
        {
            return m_typeHash != other.m_typeHash ? m_typeHash < other.m_typeHash : m_handle < other.m_handle;
        }
    };

    struct DestructionCallback
    {
        DestructionCallbackFunction m_callback;
        void* m_userData;
    };

    // The per-mesh blocks of geometry that the GPU writes.
    struct DynamicMeshBlocks
    {
        uint m_used = 0;
        bool m_ownsBlocks = false;
        uint m_indexCapacity = 0;
        uint m_vertexCapacity = 0;
        uint m_firstIndex = 0;
        uint m_baseVertex = 0;
        uint m_indexCount = 0;
        uint m_reserved = 0;
    };

    // The user shader of a material, mesh or procedural with its parameter values. Records are
    // released explicitly (ReleaseShaderRecords): their shaders leave the reload thread's watch
    // list, which must not happen at process exit.
    struct ShaderRecord
    {
        Rendering::Shader m_shader;
        std::vector<glm::uvec4> m_parameters;
        std::vector<Rendering::BufferBase*> m_buffers;
        std::vector<Rendering::Texture3D*> m_volumes;
    };

    // Free list of animation node indices; grows when a take finds it empty.
    struct NodeIdList
    {
        int* m_next = nullptr;
        uint m_capacity = 0;
        int m_head = FreeIndexList::END;

        constexpr NodeIdList() = default;
        NodeIdList(const NodeIdList&) = delete;
        NodeIdList& operator=(const NodeIdList&) = delete;
        ~NodeIdList();

        // ObjectBase::NO_ID when the list cannot grow.
        uint acquire();
        void release(uint index);
        bool isInUse(uint index) const { return index < m_capacity && m_next[index] == FreeIndexList::TAKEN; }
    };

    struct AnimationNode
    {
        glm::dmat4 m_localMatrix{1.0};
        glm::dvec3 m_restTranslation{0.0};
        glm::dquat m_restRotation{1.0, 0.0, 0.0, 0.0};
        glm::dvec3 m_restScale{0.0};
        std::vector<uint> m_children;
        std::vector<ObjectRef<Mesh>> m_meshes;
        ObjectRef<Camera> m_camera;
    };

    struct NodePose
    {
        glm::dvec3 m_translation{0.0};
        glm::dquat m_rotation{1.0, 0.0, 0.0, 0.0};
        glm::dvec3 m_scale{0.0};
    };

    struct AnimationTrack
    {
        enum : uint
        {
            INTERPOLATION_LINEAR = 0,
            INTERPOLATION_STEP = 1,
        };
        enum : uint
        {
            ANIMATION_PATH_TRANSLATION = 0,
            ANIMATION_PATH_ROTATION = 1,
            ANIMATION_PATH_SCALE = 2,
        };

        uint m_node = 0;
        std::vector<float> m_times;
        std::vector<glm::vec4> m_values;
        uint m_interpolation = INTERPOLATION_LINEAR;
        uint m_path = ANIMATION_PATH_TRANSLATION;
    };

    struct AnimationData
    {
        std::vector<uint> m_roots;
        std::vector<AnimationTrack> m_tracks;
    };

    // One uploaded primitive of a glTF mesh while the file is imported. The Mesh objects that
    // draw it share m_useCount (from Memory::Allocate); the last one frees the blocks.
    struct ImportedPrimitive
    {
        std::string m_name;
        uint m_firstIndex = 0;
        uint m_baseVertex = 0;
        uint m_indexCount = 0;
        glm::vec3 m_boundsMin{0.0f};
        glm::vec3 m_boundsMax{0.0f};
        ObjectRef<Material> m_material;
        int* m_useCount = nullptr;
    };

    // Head 0 and slot i linked to i + 1: every slot free.
    struct ShadowMapSlots
    {
        int m_head = 0;
        int m_next[SHADOW_MAP_SLOT_COUNT] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, -1};
    };

    // The whole decode of a sound's audio, running on a thread of its own.
    struct SoundDecode;

    // A sound's audio: decoded whole (its length gives the track's duration) and streamed.
    struct SoundClip
    {
        Mix_Chunk* m_chunk = nullptr;
        _Mix_Music* m_music = nullptr;
        // Set while the whole decode still runs: m_chunk is null until FinishSoundDecode.
        SoundDecode* m_decode = nullptr;
    };

    // An image file's encoded bytes, waiting for the next texture commit to decode them.
    struct PendingTexture
    {
        ObjectRef<Texture> m_texture;
        // From Memory::Allocate; owned by the list until the commit frees it.
        void* m_data = nullptr;
        uint m_size = 0;
        uint8 m_flipVertically = 0;
    };

    // Where a mesh's geometry lies in the vertex data store; all zero when there is none.
    struct DrawRange
    {
        uint m_firstIndex = 0;
        uint m_baseVertex = 0;
        uint m_indexCount = 0;
        uint m_reserved = 0;
    };

    // A keyword switch set for one drawn instance; the caller writes m_savedValue back when done.
    struct ShaderSwitchScope
    {
        Rendering::ContextSwitch* m_switch = nullptr;
        bool m_savedValue = false;
        // The material or mesh id whose shader the switch selects, or -1.
        uint m_id = ObjectBase::NO_ID;
    };

    // Writes a switch scope's saved value back on every way out of a draw.
    class ShaderSwitchRestore
    {
    public:
        explicit ShaderSwitchRestore(const ShaderSwitchScope& scope) : m_scope(scope) {}
        ~ShaderSwitchRestore();
        ShaderSwitchRestore(const ShaderSwitchRestore&) = delete;
        ShaderSwitchRestore& operator=(const ShaderSwitchRestore&) = delete;

    private:
        ShaderSwitchScope m_scope;
    };

    static constexpr uint TEXTURE_ARRAY_COUNT = 20;
    static constexpr uint MAX_TEXTURE_ARRAY_SLICES = 65536;
    static constexpr uint SOUND_CLIP_COUNT = 2048;
    static constexpr uint SHADER_RECORD_COUNT = 32768;
    static constexpr uint VOLUME_BUFFER_COUNT = 2048;
    static constexpr uint PARTICLE_BUFFER_COUNT = 2048;
    // An id-table entry with this bit names another key whose entry is looked up in turn.
    static constexpr uint SHADER_REDIRECT_BIT = 0x80000000u;

    Scene();
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Destroys every object; the scene stays usable.
    void clear();

    template <typename T>
    PackedFreelist<T>& getPool();

    // The empty handle when the kind's index list or pool is exhausted.
    template <typename T>
    ObjectRef<T> createObject();
    // A copy of the initial record when one is given, the defaults otherwise.
    template <KindWithInitialRecord T>
    ObjectRef<T> createObject(const T* initial);
    // Textures take no initial record: theirs is ignored, and their callback gets no user data.
    template <KindWithDestructionCallback T>
    ObjectRef<T> createObject(const T* initial, DestructionCallbackFunction callback, void* userData = nullptr);

    // Does nothing for a handle that does not belong to this scene. A Light's shadow map is
    // released by the caller first.
    template <typename T>
    void destroyObject(const ObjectRef<T>& handle);

    // The dense records; the first getPool<T>().m_count are live.
    template <typename T>
    T* getObjects()
    {
        return getPool<T>().m_objects;
    }

    // The handle resolves and names this scene's pool of its kind.
    template <typename T>
    bool owns(const ObjectRef<T>& handle)
    {
        return handle.m_pool == &getPool<T>() && handle.resolve() != nullptr;
    }

    // Null when the handle does not belong to this scene or the object has no attributes.
    template <typename T>
    AttributeMap* getObjectAttributes(const ObjectRef<T>& handle);
    template <typename T>
    const char* getObjectName(const ObjectRef<T>& handle);
    template <typename T>
    const char* getObjectAssetKey(const ObjectRef<T>& handle);
    // The first object in dense order whose attribute equals the text exactly, or the empty handle.
    template <typename T>
    void findObjectByAttribute(ObjectRef<T>& out, int key, const char* text);

    // The first scene of the list that the handle belongs to, or null.
    template <typename T>
    static Scene* FindSceneOf(const ObjectRef<T>& handle)
    {
        for (Scene* scene = s_sceneList; scene; scene = scene->m_nextScene)
            if (scene->owns(handle))
                return scene;
        return nullptr;
    }

    template <typename T>
    static FreeIndexList& GetFreeIndexList();

    // Destruction callbacks for the importers and generators. ReleaseMeshBlocks takes as user
    // data a use count shared by meshes on the same blocks (from Memory::Allocate), or null.
    static void ReleaseMeshBlocks(void* mesh, const AttributeMap* attributes, void* useCount);
    static void ReleaseTextureImage(void* texture, const AttributeMap* attributes, void* userData);
    static void ReleaseAnimationData(void* animation, const AttributeMap* attributes, void* userData);
    // Releases the subtree's references; nodes whose count reaches 0 are removed.
    static void ReleaseNode(uint nodeIndex);
    static void ReleaseProceduralShader(uint index);

    // Samples the animation's tracks at the time (seconds) into the node poses and writes the
    // animated world matrices into the Meshes and Cameras of its nodes; the poses return to rest.
    // An index of -1 or without data does nothing.
    static void EvaluateAnimation(uint animationIndex, float time);
    // Whether a node reached from the animation's roots holds a live Camera, or the given one.
    static bool AnimationHasCamera(uint animationIndex);
    // Whether a node reached from the animation's roots holds at least one Mesh.
    static bool AnimationHasMeshes(uint animationIndex);
    static bool AnimationDrivesCamera(uint animationIndex, uint cameraId);
    // Copies of an animation whose node trees drive another Camera, or other Meshes (the i-th
    // source Mesh is replaced by the i-th target). The copy owns its nodes; the empty handle on
    // failure.
    static ObjectRef<Animation> CreateRetargetedCameraAnimation(Scene& scene, const ObjectRef<Animation>& animation,
                                                                const ObjectRef<Camera>& sourceCamera,
                                                                const ObjectRef<Camera>& targetCamera);
    static ObjectRef<Animation> CreateRetargetedAnimation(Scene& scene, const ObjectRef<Animation>& animation,
                                                          const ObjectRef<Mesh>* sourceMeshes,
                                                          const ObjectRef<Mesh>* targetMeshes, uint count);
    // One step of the evaluation walk: the node's world matrix under the parent's, into its
    // subtree, its Meshes and its Camera.
    static void UpdateAnimationNode(uint nodeIndex, const glm::dmat4& parentWorld);

    // Subtree queries over the animation nodes, children in order.
    static bool NodeHoldsCamera(uint nodeIndex);
    static bool NodeHoldsMeshes(uint nodeIndex);
    static bool NodeHoldsGivenCamera(uint nodeIndex, uint cameraId);

    // World placement: transform x mesh, each identity when missing.
    static glm::mat4 ComputeInstanceWorldMatrix(const Instance& instance);
    // The axis-aligned box around the eight transformed corners.
    static void TransformBounds(const glm::vec3& min, const glm::vec3& max, const glm::mat4& matrix, glm::vec3& outMin,
                                glm::vec3& outMax);
    // Fills every field of the drawn instance. Reads shared state only: safe in parallel-for items.
    static Rendering::RenderInstance& ComputeInstanceBounds(Rendering::RenderInstance& out, const Instance& instance);
    // The same for a mesh drawn without an instance; leaves the opacity and texture handle alone.
    static Rendering::RenderInstance& PackMeshData(Rendering::RenderInstance& out, const Mesh& mesh);
    static glm::mat4 ComputeLightWorldMatrix(const Light& light);
    // The direction through the cofactor matrix: the inverse transpose scaled by the determinant,
    // so it is not normalised and a mirroring matrix reverses it.
    static glm::vec3 TransformNormal(const glm::mat4& matrix, const glm::vec3& direction);
    static void PackLight(PackedLight& out, const Light& light);

    // Binding caches of procedural mesh generation; at most 16 entries each, the rest null.
    static void CacheProceduralBuffers(const ObjectRef<Procedural>& procedural);
    static void SetBufferCache(Rendering::BufferBase* const* buffers, uint count);
    static void SetVolumeCache(Rendering::Texture3D* const* volumes, uint count);

    // Per-light side tables. An id of -1 is ignored.
    static void RequestShadowMap(uint lightId);
    static void ReleaseShadowMap(uint lightId);
    static void UpdateShadowMapSlots();
    static uint AcquireAreaLightIndex(uint lightId);

    const TypeRecord* m_typeRecord;
    PackedFreelist<Animation> m_animations;
    PackedFreelist<Camera> m_cameras;
    PackedFreelist<Curve> m_curves;
    PackedFreelist<Emitter> m_emitters;
    PackedFreelist<Instance> m_instances;
    PackedFreelist<Light> m_lights;
    PackedFreelist<Material> m_materials;
    PackedFreelist<Mesh> m_meshes;
    PackedFreelist<Procedural> m_procedurals;
    PackedFreelist<Sky> m_skies;
    PackedFreelist<Sound> m_sounds;
    PackedFreelist<Texture> m_textures;
    PackedFreelist<Transform> m_transforms;
    PackedFreelist<Video> m_videos;
    PackedFreelist<Volume> m_volumes;
    Map<ObjectKey, DestructionCallback> m_destructionCallbacks;
    // Kind (type-record hash) to object handle to attributes.
    Map<uint64, Map<uint, AttributeMap>> m_attributes;
    Scene* m_nextScene = nullptr;

    // Replaces the object's attributes; does nothing for a handle of another scene.
    template <typename T>
    void setObjectAttributes(const ObjectRef<T>& handle, const AttributeMap& attributes);

    // Asset import: picks the importer by the file's extension (case ignored).
    static ErrorCode ImportAssetFile(Scene& scene, const char* filename);
    // Name, file name, folder, the name as given and the resolved path of an asset file.
    static AttributeMap BuildAssetAttributes(const char* filename);

    // Decodes the pending images on the thread pool and gives every texture a texture-array slice.
    static ErrorCode CommitToTextureCache();
    // Hands the texture arrays to the programs' shared "TextureCache" samplers; after every
    // commit, and after the arrays are destroyed.
    static void PublishTextureCache();
    // A small zeroed stand-in for each array the cache lacks, with the array's format, sampler and
    // more than one level: bound in its place, the samplers keep one state whichever arrays exist,
    // so the driver builds a material's program once rather than again whenever an array comes or
    // goes (or whatever another pass left on the unit shows through).
    static ErrorCode CreateEmptyTextureArrays();
    static void DestroyEmptyTextureArrays();
    // One parallel-for item of the commit; failures are logged.
    static void DecodePendingTexture(uint index);
    // Whether the bytes of a DDS file hold an image that a texture can take: the reader's code
    // when it refuses them, code 4 for blocks that fit no texture slice as they are.
    static ErrorCode CheckDdsImage(const void* data, uint size);

    // The process-wide GPU resources of the scene: made once at start-up, destroyed at tear-down.
    static ErrorCode CreateDefaultMeshes();
    static ErrorCode DestroyDefaultMeshes();
    // Empties the tables that live for one frame.
    static ErrorCode BeginFrame();

    // Primitive meshes of the shape nodes; the empty handle on failure.
    static ObjectRef<Mesh> CreateCubeMesh(Scene& scene);
    static ObjectRef<Mesh> CreatePlaneMesh(Scene& scene, uint tessellationFactor);
    static ObjectRef<Mesh> CreateSphereMesh(Scene& scene, uint ringCount, uint segmentCount);

    // Blocks of GPU-written geometry per mesh; kept while the mesh asks for them every frame.
    static DrawRange AllocateDynamicMeshBlocks(uint meshId, uint indexCount, uint vertexCount);
    static DrawRange SetDynamicMeshBlocks(uint meshId, uint indexCount, uint firstIndex, uint firstVertex);
    // 0, 1, 2 ... in order of first request within the frame.
    static uint AcquireMeshStreamIndex(uint meshId);

    static void ReleaseSound(uint index);
    // Decodes the stream whole on a thread of its own (the decode frees the stream); a null
    // stream makes a decode that failed with SDL's message.
    static SoundDecode* StartSoundDecode(SDL_RWops* stream);
    // Waits for the clip's whole decode, when one runs, and puts its chunk in m_chunk; a decode
    // that failed is reported here, once, and leaves m_chunk null.
    static void FinishSoundDecode(SoundClip& clip);
    // Gives the vertex data store back a mesh's index and vertex blocks.
    static void FreeMeshBlocks(uint firstIndex, uint baseVertex);

    // Shader tables. An id of -1 gives false, null or 0.
    static bool AcquireMaterialShader(uint materialId);
    static bool DestroyMaterialShader(uint materialId);
    // Refused (false) when the material owns a shader, or when the redirect would close a cycle.
    static bool AssignMaterialShader(uint materialId, uint sourceMaterialId);
    static ShaderRecord* FindMaterialShader(uint materialId);
    static glm::uvec4* GetMaterialShaderParameters(uint materialId);
    static bool SetMaterialShaderParameterCount(uint materialId, uint count);
    static uint GetMaterialShaderParameterCount(uint materialId);
    static bool HasMaterialShader(uint materialId);

    static bool AcquireDissolveShader(uint meshId);
    static ShaderRecord* GetDissolveShader(uint meshId);
    static glm::uvec4* GetDissolveShaderParameters(uint meshId);
    static bool SetDissolveShaderParameterCount(uint meshId, uint count);
    static uint GetDissolveShaderParameterCount(uint meshId);
    static bool HasDissolveShader(uint meshId);

    static ShaderRecord* GetTerrainShader(uint meshId);
    static bool ReleaseTerrainShader(uint meshId);
    // Whether each call of Sample in the record's shader takes its texture location from a
    // component of the record's parameters, read through the merged array `arrayName`, that
    // names no texture-array slice: every lookup of the shader then gives transparent black.
    // False when a call's location comes from anything else, or may hide behind the
    // preprocessor.
    static bool SamplesNoMaps(const ShaderRecord& record, const char* arrayName);

    static ShaderSwitchScope BeginMaterialShaderSwitch(const Rendering::RenderInstance* instance, bool enable);
    static ShaderSwitchScope BeginDissolveShaderSwitch(const Rendering::RenderInstance* instance, bool enable);

    // Destroys every record's shader and lists, then the block.
    static void ReleaseShaderRecords(MemoryBlock<ShaderRecord>& records);

    // The four meshes of the renderer and debug drawing, outside every scene.
    static Mesh s_fullscreenMesh;
    static Mesh s_lineMesh;
    static Mesh s_quadMesh;
    static Mesh s_cubeMesh;

    // Indexed by Sound m_id; empty when start-up could not allocate it.
    static MemoryBlock<SoundClip> s_soundClips;
    // The 3D textures of each volume, indexed by Volume m_id; empty until start-up made it.
    static MemoryBlock<Volumes::VolumeBuffers> s_volumeBuffers;
    // The GPU state of each particle group, indexed by Emitter m_id; empty until start-up made it.
    static MemoryBlock<Particles::ParticleBuffers> s_particleBuffers;
    static std::vector<PendingTexture> s_pendingTextures;
    // The records of procedurally generated meshes, indexed by stream index.
    static Rendering::StorageBuffer<glm::uvec4> s_proceduralMeshBuffer;
    // One array per texture key: format class and square size.
    static Rendering::Texture2DArray s_textureCache[TEXTURE_ARRAY_COUNT];
    // 0 untested, 1 yes, 2 no.
    static inline uint8 s_isIntelVendor = 0;
    static inline uint8 s_isNvidiaVendor = 0;
    // Set by a commit that went through every key, cleared every frame.
    static inline uint8 s_texturesCommitted = 0;
    // The same flag as the texturing system reads it: texture-array locations were reassigned
    // in this frame, so locations saved earlier are stale and generated texels are gone.
    static inline uint8& s_textureCacheCommitted = s_texturesCommitted;
    // Counts the times the texture arrays were made anew (by a commit, or destroyed with the
    // default meshes): texels written into a slice before then are gone.
    static inline uint64 s_textureArraysGeneration = 0;

    // Material shaders keyed by Material m_id, dissolve and terrain shaders by Mesh m_id.
    static MemoryBlock<ShaderRecord> s_materialShaders;
    static MemoryBlock<ShaderRecord> s_dissolveShaders;
    static MemoryBlock<ShaderRecord> s_terrainShaders;
    static SparseArray<uint> s_materialShaderIds;
    static SparseArray<uint> s_dissolveShaderIds;
    static SparseArray<uint> s_terrainShaderIds;

    // The most recently constructed live scene.
    static inline Scene* s_sceneList = nullptr;

    // Keyed by Light m_id.
    static SparseArray<uint> s_areaLightIndices;
    static SparseArray<uint> s_shadowMapEntries;
    static SparseArray<uint> s_directionalLightIndices;
    static SparseArray<uint> s_shadowCasterIndices;
    static ShadowMapSlots s_shadowMapSlots;
    // Set once the light tables are gone at process exit; shadow-map releases then do nothing.
    static inline bool s_sideTablesReleased = false;

    // Keyed by Mesh m_id.
    static SparseArray<DynamicMeshBlocks> s_dynamicMeshBlocks;
    static SparseArray<uint> s_meshStreamIndices;

    // Indexed by Procedural m_id; empty until the scene-wide GPU resources are created.
    static MemoryBlock<ShaderRecord> s_proceduralShaders;

    static NodeIdList s_nodeIds;
    static SparseArray<NodePose> s_nodePoses;
    static SparseArray<AnimationData> s_animationData;
    static SparseArray<AnimationNode> s_nodes;
    static SparseArray<int> s_nodeRefCounts;

    static inline Rendering::BufferBase* s_bufferCache[BINDING_CACHE_SIZE] = {};
    static inline Rendering::Texture3D* s_volumeCache[BINDING_CACHE_SIZE] = {};
    // The overflow warning of each cache is logged once per process.
    static inline bool s_bufferCacheWarned = false;
    static inline bool s_volumeCacheWarned = false;

private:
    // Alphabetical order of the kinds.
    template <typename Function>
    void forEachPool(const Function& function);
    template <typename T>
    const char* getObjectAttributeText(const ObjectRef<T>& handle, int key);
    template <typename T>
    ObjectRef<T> createObjectWith(const T* initial, DestructionCallbackFunction callback, void* userData);
    // Gives up a global index the way its kind does, payload first.
    template <typename T>
    static void ReleaseObjectIndex(uint index);
};

template <>
inline PackedFreelist<Animation>& Scene::getPool<Animation>()
{
    return m_animations;
}
template <>
inline PackedFreelist<Camera>& Scene::getPool<Camera>()
{
    return m_cameras;
}
template <>
inline PackedFreelist<Curve>& Scene::getPool<Curve>()
{
    return m_curves;
}
template <>
inline PackedFreelist<Emitter>& Scene::getPool<Emitter>()
{
    return m_emitters;
}
template <>
inline PackedFreelist<Instance>& Scene::getPool<Instance>()
{
    return m_instances;
}
template <>
inline PackedFreelist<Light>& Scene::getPool<Light>()
{
    return m_lights;
}
template <>
inline PackedFreelist<Material>& Scene::getPool<Material>()
{
    return m_materials;
}
template <>
inline PackedFreelist<Mesh>& Scene::getPool<Mesh>()
{
    return m_meshes;
}
template <>
inline PackedFreelist<Procedural>& Scene::getPool<Procedural>()
{
    return m_procedurals;
}
template <>
inline PackedFreelist<Sky>& Scene::getPool<Sky>()
{
    return m_skies;
}
template <>
inline PackedFreelist<Sound>& Scene::getPool<Sound>()
{
    return m_sounds;
}
template <>
inline PackedFreelist<Texture>& Scene::getPool<Texture>()
{
    return m_textures;
}
template <>
inline PackedFreelist<Transform>& Scene::getPool<Transform>()
{
    return m_transforms;
}
template <>
inline PackedFreelist<Video>& Scene::getPool<Video>()
{
    return m_videos;
}
template <>
inline PackedFreelist<Volume>& Scene::getPool<Volume>()
{
    return m_volumes;
}

REFLECT_TYPE(ObjectBase, "ObjectBase");
REFLECT_TYPE(Animation, "Animation");
REFLECT_TYPE(Camera, "Camera");
REFLECT_TYPE(Camera::Type, "Camera::Type");
REFLECT_TYPE(Curve, "Curve");
REFLECT_TYPE(Emitter, "Emitter");
REFLECT_TYPE(Instance, "Instance");
REFLECT_TYPE(Light, "Light");
REFLECT_TYPE(Light::Type, "Light::Type");
REFLECT_TYPE(Material, "Material");
REFLECT_TYPE(Mesh, "Mesh");
REFLECT_TYPE(Procedural, "Procedural");
REFLECT_TYPE(Scene, "Scene");
REFLECT_TYPE(Sky, "Sky");
REFLECT_TYPE(Sound, "Sound");
REFLECT_TYPE(Texture, "Texture");
REFLECT_TYPE(Transform, "Transform");
REFLECT_TYPE(Video, "Video");
REFLECT_TYPE(Volume, "Volume");

inline Transform::Transform() : ObjectBase(&TypeRecordOf<Transform>()) {}
inline Texture::Texture() : ObjectBase(&TypeRecordOf<Texture>()) {}
inline Material::Material() : ObjectBase(&TypeRecordOf<Material>()) {}
inline Mesh::Mesh() : ObjectBase(&TypeRecordOf<Mesh>()) {}
inline Instance::Instance() : ObjectBase(&TypeRecordOf<Instance>()) {}
inline Camera::Camera() : ObjectBase(&TypeRecordOf<Camera>()) {}
inline Light::Light() : ObjectBase(&TypeRecordOf<Light>()) {}
inline Sky::Sky() : ObjectBase(&TypeRecordOf<Sky>()) {}
inline Curve::Curve() : ObjectBase(&TypeRecordOf<Curve>()) {}
inline Animation::Animation() : ObjectBase(&TypeRecordOf<Animation>()) {}
inline Emitter::Emitter() : ObjectBase(&TypeRecordOf<Emitter>()) {}
inline Procedural::Procedural() : ObjectBase(&TypeRecordOf<Procedural>()) {}
inline Sound::Sound() : ObjectBase(&TypeRecordOf<Sound>()) {}
inline Video::Video() : ObjectBase(&TypeRecordOf<Video>()) {}
inline Volume::Volume() : ObjectBase(&TypeRecordOf<Volume>()) {}

inline int Texture::getSliceIndex() const
{
    return m_arrayLocation == NO_ARRAY_LOCATION ? -1 : int(m_arrayLocation & 0xffff);
}

inline uint Texture::GetArrayLocation(const ObjectRef<Texture>& texture)
{
    const Texture* record = texture.resolve();
    return record ? record->m_arrayLocation : NO_ARRAY_LOCATION;
}

namespace Internal
{
    // The sampler of the scene's texture arrays: trilinear, repeating, the driver's anisotropy.
    extern Rendering::SamplerState g_defaultSamplerState;
}
