/*
 * Owns the objects of a scene in one packed pool per kind and turns them into the flat records
 * that rendering reads. An object has two identities: a handle into its scene's pool, and a global
 * index from a free list that all scenes share. Static side tables are keyed by the global index
 * and hold what does not fit the record, such as light indices, shadow map slots, mesh streams and
 * animation data. Creation takes the global index before the pool slot; destruction runs the
 * callback, gives the index back with the resources stored under it, drops the attributes and
 * frees the slot last. The packing functions read the side tables, so the tables must be filled
 * before them.
 */
#include "Scene.h"

#include "Particles/ParticleBuffers.h"
#include "RenderInstance.h"
#include "Rendering/RenderPass.h"
#include "Volumes/VolumeSystem.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace
{
    // Records per scene of each kind.
    template <typename T>
    constexpr uint s_poolCapacity = 0;
    template <>
    constexpr uint s_poolCapacity<Animation> = 8192;
    template <>
    constexpr uint s_poolCapacity<Camera> = 512;
    template <>
    constexpr uint s_poolCapacity<Curve> = 2048;
    template <>
    constexpr uint s_poolCapacity<Emitter> = 512;
    template <>
    constexpr uint s_poolCapacity<Instance> = 32768;
    template <>
    constexpr uint s_poolCapacity<Light> = SceneConfig::MAX_LIGHT_COUNT;
    template <>
    constexpr uint s_poolCapacity<Material> = 8192;
    template <>
    constexpr uint s_poolCapacity<Mesh> = 8192;
    template <>
    constexpr uint s_poolCapacity<Procedural> = 8192;
    template <>
    constexpr uint s_poolCapacity<Sky> = 4;
    template <>
    constexpr uint s_poolCapacity<Sound> = 512;
    template <>
    constexpr uint s_poolCapacity<Texture> = 32768;
    template <>
    constexpr uint s_poolCapacity<Transform> = 32768;
    template <>
    constexpr uint s_poolCapacity<Video> = 512;
    template <>
    constexpr uint s_poolCapacity<Volume> = 512;

    // The global index space of a kind holds the objects of four full scenes.
    constexpr uint INDEX_SPACE_SCENE_COUNT = 4;
    // The combined limits must match the index spaces exactly, for instance 4 * 8192 = 32768
    // materials, because an id is used directly as a position in what is sized by them. Changing a
    // pool capacity means changing its combined limit too.
    static_assert(INDEX_SPACE_SCENE_COUNT * s_poolCapacity<Material> == SceneConfig::MAX_MATERIAL_COUNT_COMBINED);
    static_assert(INDEX_SPACE_SCENE_COUNT * s_poolCapacity<Mesh> == SceneConfig::MAX_MESH_COUNT_COMBINED);
    // An Emitter's global id names its record among the particle buffers.
    static_assert(INDEX_SPACE_SCENE_COUNT * s_poolCapacity<Emitter> == Scene::PARTICLE_BUFFER_COUNT);

    // Constant-initialised empty, so that a scene built by another unit's static initialiser
    // before this unit's finds every list empty instead of reading unset memory.
    template <typename T>
    constinit FreeIndexList s_freeIndices;

    // Gives each listed kind a free list sized for four scenes, such as 4 * 512 = 2048 indices for
    // cameras. Until this has run, the lists are empty and creating an object returns an empty
    // handle.
    template <typename... Kinds>
    struct FreeIndexListsInitializer
    {
        FreeIndexListsInitializer()
        {
            (s_freeIndices<Kinds>.create(INDEX_SPACE_SCENE_COUNT * s_poolCapacity<Kinds>), ...);
        }
    };

    // A new kind has to be added here as well as to the capacities, or its list stays empty and
    // none of its objects can be created.
    const FreeIndexListsInitializer<Animation, Camera, Curve, Emitter, Instance, Light, Material, Mesh, Procedural, Sky,
                                    Sound, Texture, Transform, Video, Volume>
        s_freeIndexListsInitializer;

    // The value that a side table holds for the key, or the fallback when it holds none.
    uint FindTableValue(const SparseArray<uint>& table, uint key, uint fallback)
    {
        const uint* value = table.find(key);
        return value ? *value : fallback;
    }

    // Puts the slot at the front of the free chain, so the slot returned last is handed out first.
    void PushShadowMapSlot(uint slot)
    {
        Scene::s_shadowMapSlots.m_next[slot] = Scene::s_shadowMapSlots.m_head;
        Scene::s_shadowMapSlots.m_head = int(slot);
    }

    // The hot paths multiply in plain scalars: in this unit the compiler leaves glm's vector
    // operators out of line, and their calls cost several times the arithmetic.
    glm::mat4 MultiplyMatrices(const glm::mat4& a, const glm::mat4& b)
    {
        // Matrices are indexed by column, then row. The product applies b first and a second, so
        // callers pass the parent's matrix as a.
        glm::mat4 product;
        for (int column = 0; column < 4; ++column)
            for (int row = 0; row < 4; ++row)
                product[column][row] = a[0][row] * b[column][0] + a[1][row] * b[column][1] + a[2][row] * b[column][2] +
                                       a[3][row] * b[column][3];
        return product;
    }

    // Signed 3x3 minor of the 4x4 matrix without row R and column C; element (r, c) is m[c][r].
    template <int R, int C>
    float Cofactor(const glm::mat4& m)
    {
        // The three rows and columns that remain, in ascending order: R = 1 leaves rows 0, 2 and
        // 3, and R = 3 leaves 0, 1 and 2.
        constexpr int r0 = R == 0 ? 1 : 0;
        constexpr int r1 = R <= 1 ? 2 : 1;
        constexpr int r2 = R <= 2 ? 3 : 2;
        constexpr int c0 = C == 0 ? 1 : 0;
        constexpr int c1 = C <= 1 ? 2 : 1;
        constexpr int c2 = C <= 2 ? 3 : 2;
        const float minor = m[c0][r0] * (m[c1][r1] * m[c2][r2] - m[c2][r1] * m[c1][r2]) -
                            m[c1][r0] * (m[c0][r1] * m[c2][r2] - m[c2][r1] * m[c0][r2]) +
                            m[c2][r0] * (m[c0][r1] * m[c1][r2] - m[c1][r1] * m[c0][r2]);
        return (R + C) % 2 == 0 ? minor : -minor;
    }

    // Copies what fits and empties the rest.
    template <typename Pointer>
    void FillBindingCache(Pointer* cache, Pointer const* entries, uint count)
    {
        const uint kept = std::min(count, Scene::BINDING_CACHE_SIZE);
        for (uint i = 0; i < Scene::BINDING_CACHE_SIZE; ++i)
            cache[i] = i < kept ? entries[i] : nullptr;
    }

    // Walks a node and its children in order, on a stack of its own so that a tree of any depth
    // is walked; the first true answer ends the walk.
    template <typename Predicate>
    bool AnySubtreeNode(uint nodeIndex, const Predicate& predicate)
    {
        std::vector<uint> pending{nodeIndex};
        while (!pending.empty())
        {
            const Scene::AnimationNode* node = Scene::s_nodes.find(pending.back());
            pending.pop_back();
            if (!node)
                continue;
            if (predicate(*node))
                return true;
            // Children are pushed in reverse, so the first child ends on top of the stack and its
            // whole subtree is visited before the second child.
            pending.insert(pending.end(), node->m_children.rbegin(), node->m_children.rend());
        }
        return false;
    }
}

// Built in this order before main; each is released at process exit.
SparseArray<uint> Scene::s_areaLightIndices(0x20000);
SparseArray<uint> Scene::s_shadowMapEntries(0x20000);
SparseArray<uint> Scene::s_directionalLightIndices(0x20000);
SparseArray<uint> Scene::s_shadowCasterIndices(0x20000);
Scene::ShadowMapSlots Scene::s_shadowMapSlots;
SparseArray<Scene::DynamicMeshBlocks> Scene::s_dynamicMeshBlocks(SceneConfig::MAX_MESH_COUNT_COMBINED);
SparseArray<uint> Scene::s_meshStreamIndices(SceneConfig::MAX_MESH_COUNT_COMBINED);
MemoryBlock<Scene::ShaderRecord> Scene::s_proceduralShaders;
constinit Scene::NodeIdList Scene::s_nodeIds;
SparseArray<Scene::NodePose> Scene::s_nodePoses(0);
SparseArray<Scene::AnimationData> Scene::s_animationData(0);
SparseArray<Scene::AnimationNode> Scene::s_nodes(0);
SparseArray<int> Scene::s_nodeRefCounts(0);

namespace
{
    // Destroyed before the tables above (reverse order of definition), so that scenes that
    // outlive this unit at exit stop touching the light tables.
    struct SideTablesReleaseMark
    {
        // ReleaseShadowMap tests this mark before it touches a table.
        ~SideTablesReleaseMark() { Scene::s_sideTablesReleased = true; }
    };
    const SideTablesReleaseMark s_sideTablesReleaseMark;
}

FreeIndexList::~FreeIndexList()
{
    Memory::Free(m_next);
    m_next = nullptr;
    m_capacity = 0;
    m_head = ObjectBase::NO_ID;
}

ErrorCode FreeIndexList::create(uint capacity)
{
    // The new chain is allocated before the old one is freed, so a failure leaves the list as it
    // was. After success every index counts as free again, so indices handed out earlier are
    // forgotten.
    int* next = static_cast<int*>(Memory::Allocate(size_t(capacity) * sizeof(int)));
    if (!next)
        return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the free index list of %u entries", capacity);
    // Each entry names the next free index; with a capacity of 4 the chain reads 1, 2, 3, END.
    for (uint i = 0; i < capacity; ++i)
        next[i] = i + 1 < capacity ? int(i + 1) : END;
    Memory::Free(m_next);
    m_next = next;
    m_capacity = capacity;
    m_head = capacity != 0 ? 0 : ObjectBase::NO_ID;
    return ERROR_CODE_NONE;
}

uint FreeIndexList::acquire()
{
    if (m_head == ObjectBase::NO_ID)
        return ObjectBase::NO_ID;
    const uint index = m_head;
    // This relies on END cast to uint being NO_ID: taking the last free index makes the head
    // NO_ID, which the test above reads as an empty list.
    m_head = uint(m_next[index]);
    m_next[index] = TAKEN;
    return index;
}

void FreeIndexList::release(uint index)
{
    // Indices past the end and indices that are not taken are ignored, so releasing twice cannot
    // link an entry into the chain a second time.
    if (index >= m_capacity || m_next[index] != TAKEN)
        return;
    m_next[index] = int(m_head);
    m_head = index;
}

Scene::NodeIdList::~NodeIdList()
{
    Memory::Free(m_next);
    m_next = nullptr;
    m_capacity = 0;
    m_head = FreeIndexList::END;
}

uint Scene::NodeIdList::acquire()
{
    // The list grows only when no index is free, so each old entry is then marked TAKEN and the
    // new chain consists of the added entries alone.
    if (m_head == FreeIndexList::END)
    {
        // 0, 2, 5, 10, 17, 28 ...
        const uint capacity = m_capacity + 1 + (m_capacity + 3) / 2;
        int* next = static_cast<int*>(Memory::Allocate(size_t(capacity) * sizeof(int)));
        if (!next)
        {
            REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to grow the animation node index list to %u entries",
                         capacity);
            return ObjectBase::NO_ID;
        }
        // The copy keeps the TAKEN marks that isInUse and release depend on. It is skipped for the
        // first growth, when there is no old block to read from.
        if (m_capacity != 0)
            std::memcpy(next, m_next, size_t(m_capacity) * sizeof(int));
        for (uint i = m_capacity; i < capacity; ++i)
            next[i] = i + 1 < capacity ? int(i + 1) : FreeIndexList::END;
        Memory::Free(m_next);
        m_next = next;
        // Growing from 2 to 5 entries links 2 to 3, 3 to 4 and 4 to END, and the head becomes 2,
        // the old capacity. It must therefore be set before the capacity is overwritten.
        m_head = int(m_capacity);
        m_capacity = capacity;
    }
    const uint index = uint(m_head);
    m_head = m_next[index];
    m_next[index] = FreeIndexList::TAKEN;
    return index;
}

void Scene::NodeIdList::release(uint index)
{
    if (!isInUse(index))
        return;
    m_next[index] = m_head;
    m_head = int(index);
}

template <typename T>
FreeIndexList& Scene::GetFreeIndexList()
{
    return s_freeIndices<T>;
}

// Destroys what is stored under the global index before the index goes back to the free list, so
// that the next object to get the index does not inherit it. Kinds without such resources only
// return the index.
template <typename T>
void Scene::ReleaseObjectIndex(uint index)
{
    if constexpr (std::is_same_v<T, Emitter>)
    {
        if (index < s_particleBuffers.getCount())
            s_particleBuffers[index].destroy();
    }
    else if constexpr (std::is_same_v<T, Material>)
        DestroyMaterialShader(index);
    else if constexpr (std::is_same_v<T, Sound>)
        ReleaseSound(index);
    else if constexpr (std::is_same_v<T, Volume>)
    {
        if (index < s_volumeBuffers.getCount())
            s_volumeBuffers[index].destroy();
    }

    // ReleaseProceduralShader returns the index itself, so this kind must not go through the
    // general release as well.
    if constexpr (std::is_same_v<T, Procedural>)
        ReleaseProceduralShader(index);
    else
        s_freeIndices<T>.release(index);
}

Scene::Scene() : m_typeRecord(&TypeRecordOf<Scene>())
{
    forEachPool([]<typename T>(PackedFreelist<T>& pool) { pool.create(s_poolCapacity<T>); });
    // Scenes may be built by static initialisers of several units at once.
    m_nextScene = std::atomic_ref<Scene*>(s_sceneList).exchange(this);
}

Scene::~Scene()
{
    clear();
    // The walk holds the address of the link and not the scene, so removing the first scene and
    // removing a later one are the same assignment.
    for (Scene** link = &s_sceneList; *link; link = &(*link)->m_nextScene)
    {
        if (*link == this)
        {
            *link = m_nextScene;
            break;
        }
    }
}

void Scene::clear()
{
    forEachPool([this]<typename T>(PackedFreelist<T>& pool) {
        // Always takes the first record, because destroying it shrinks the pool and puts another
        // record in its place.
        while (pool.m_count != 0)
        {
            const ObjectRef<T> handle(pool.m_ids[0], &pool);
            // Destroying a light does not remove its shadow map entry, so the slot is returned
            // here. It has to happen first, while the record still holds the id that the entry is
            // keyed by.
            if constexpr (std::is_same_v<T, Light>)
                ReleaseShadowMap(pool.m_objects[0].m_id);
            destroyObject(handle);
        }
    });
}

// Calls the function on each pool in a fixed order, which is also the order in which clear
// destroys objects: animations go first, while the cameras and meshes their nodes refer to are
// still there.
template <typename Function>
void Scene::forEachPool(const Function& function)
{
    function(m_animations);
    function(m_cameras);
    function(m_curves);
    function(m_emitters);
    function(m_instances);
    function(m_lights);
    function(m_materials);
    function(m_meshes);
    function(m_procedurals);
    function(m_skies);
    function(m_sounds);
    function(m_textures);
    function(m_transforms);
    function(m_videos);
    function(m_volumes);
}

// The common path of creation. It returns an empty handle when either the global index space or
// this scene's pool is exhausted, and in the second case the index already taken is given back.
template <typename T>
ObjectRef<T> Scene::createObjectWith(const T* initial, DestructionCallbackFunction callback, void* userData)
{
    const uint index = s_freeIndices<T>.acquire();
    if (index == ObjectBase::NO_ID)
        return {};
    PackedFreelist<T>& pool = getPool<T>();
    if (pool.m_count >= pool.m_capacity)
    {
        ReleaseObjectIndex<T>(index);
        REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to create object of type `%s'", TypeRecordOf<T>().m_name);
        return {};
    }
    const ObjectRef<T> handle = initial ? pool.allocate(*initial) : pool.allocate();
    T* record = handle.resolve();
    // The id is written after the copy, because a record made from an initial one would otherwise
    // carry the id of its source.
    record->m_id = index;

    const uint64 typeHash = TypeRecordOf<T>().m_hash;
    // The type hash is part of the key, so equal handle ids from the pools of two kinds do not
    // collide.
    if (callback)
        m_destructionCallbacks[ObjectKey{handle.m_id, typeHash}] = DestructionCallback{callback, userData};

    if constexpr (std::is_same_v<T, Instance>)
    {
        // An instance made from a record starts with its own copy of its mesh's attributes, such
        // as the name. A mesh of another scene is skipped, since the attributes are looked up by
        // handle id in this scene only.
        if (initial && owns(initial->m_mesh))
        {
            const auto meshKind = m_attributes.find(TypeRecordOf<Mesh>().m_hash);
            if (meshKind != m_attributes.end())
            {
                const auto meshAttributes = meshKind->second.find(initial->m_mesh.m_id);
                if (meshAttributes != meshKind->second.end())
                    m_attributes[typeHash][handle.m_id] = meshAttributes->second;
            }
        }
    }
    return handle;
}

template <typename T>
ObjectRef<T> Scene::createObject()
{
    // Each animation gets this callback, so destroying it also releases the node trees stored
    // under its id.
    if constexpr (std::is_same_v<T, Animation>)
        return createObjectWith<T>(nullptr, ReleaseAnimationData, nullptr);
    else
        return createObjectWith<T>(nullptr, nullptr, nullptr);
}

template <KindWithInitialRecord T>
ObjectRef<T> Scene::createObject(const T* initial)
{
    return createObjectWith<T>(initial, nullptr, nullptr);
}

template <KindWithDestructionCallback T>
ObjectRef<T> Scene::createObject(const T* initial, DestructionCallbackFunction callback, void* userData)
{
    if constexpr (std::is_same_v<T, Texture>)
        return createObjectWith<T>(nullptr, callback, nullptr);
    else
        return createObjectWith<T>(initial, callback, userData);
}

template <typename T>
void Scene::destroyObject(const ObjectRef<T>& handle)
{
    // Handles that this scene does not own are ignored, so passing an empty handle or one from
    // another scene changes nothing.
    if (!owns(handle))
        return;
    T* record = handle.resolve();
    const uint64 typeHash = TypeRecordOf<T>().m_hash;

    const auto kind = m_attributes.find(typeHash);
    AttributeMap* attributes = nullptr;
    if (kind != m_attributes.end())
    {
        const auto found = kind->second.find(handle.m_id);
        if (found != kind->second.end())
            attributes = &found->second;
    }

    const auto callback = m_destructionCallbacks.find(ObjectKey{handle.m_id, typeHash});
    if (callback != m_destructionCallbacks.end())
    {
        // Taken out before the call, so that nothing the callback does can run it again.
        const DestructionCallback entry = callback->second;
        m_destructionCallbacks.erase(callback);
        // An object without attributes hands the callback an empty map, so callbacks need no test
        // for null.
        const AttributeMap none;
        entry.m_callback(record, attributes ? attributes : &none, entry.m_userData);
    }

    // The index is returned after the callback, because callbacks such as ReleaseAnimationData
    // still use the record's id to find their data.
    ReleaseObjectIndex<T>(record->m_id);

    if (attributes)
    {
        // A kind whose last entry goes is removed whole, so looking up a kind without attributes
        // ends at the outer map.
        kind->second.erase(handle.m_id);
        if (kind->second.empty())
            m_attributes.erase(kind);
    }

    // The pool runs no destructor, so what a record owns on the heap is let go here.
    if constexpr (!std::is_trivially_destructible_v<T>)
    {
        // A fresh default record is built at once in the same place, so the slot holds a live
        // object when the pool next assigns to it or moves it.
        record->~T();
        new (record) T();
    }
    // Removing comes last because it ends the handle and may move another record into this slot;
    // the record pointer must not be used after it.
    getPool<T>().remove(handle);
}

template <typename T>
Scene::AttributeMap* Scene::getObjectAttributes(const ObjectRef<T>& handle)
{
    if (!owns(handle))
        return nullptr;
    const auto kind = m_attributes.find(TypeRecordOf<T>().m_hash);
    if (kind == m_attributes.end())
        return nullptr;
    const auto attributes = kind->second.find(handle.m_id);
    return attributes != kind->second.end() ? &attributes->second : nullptr;
}

template <typename T>
const char* Scene::getObjectAttributeText(const ObjectRef<T>& handle, int key)
{
    const AttributeMap* attributes = getObjectAttributes(handle);
    if (!attributes)
        return nullptr;
    // The text belongs to the attribute map, so the pointer lasts only until the attribute changes
    // or the object is destroyed.
    const auto attribute = attributes->find(key);
    return attribute != attributes->end() ? attribute->second.c_str() : nullptr;
}

template <typename T>
const char* Scene::getObjectName(const ObjectRef<T>& handle)
{
    return getObjectAttributeText(handle, ATTRIBUTE_NAME);
}

template <typename T>
const char* Scene::getObjectAssetKey(const ObjectRef<T>& handle)
{
    return getObjectAttributeText(handle, ATTRIBUTE_ASSET_KEY);
}

// Compares the text of each object that has the attribute, in pool order, and gives the first
// match. The result is emptied up front, so a null text or no match leaves an empty handle. The
// cost grows with the number of objects of the kind.
template <typename T>
void Scene::findObjectByAttribute(ObjectRef<T>& out, int key, const char* text)
{
    out = ObjectRef<T>();
    if (!text)
        return;
    const auto kind = m_attributes.find(TypeRecordOf<T>().m_hash);
    if (kind == m_attributes.end())
        return;
    PackedFreelist<T>& pool = getPool<T>();
    for (uint i = 0; i < pool.m_count; ++i)
    {
        const auto attributes = kind->second.find(pool.m_ids[i]);
        if (attributes == kind->second.end())
            continue;
        const auto attribute = attributes->second.find(key);
        if (attribute != attributes->second.end() && std::strcmp(attribute->second.c_str(), text) == 0)
        {
            out = ObjectRef<T>(pool.m_ids[i], &pool);
            return;
        }
    }
}

// The member templates are defined in this unit, so other units can link only against the kinds
// instantiated here. A new kind needs its own line below.
#define SCENE_INSTANTIATE_KIND(T)                                                                                      \
    template FreeIndexList& Scene::GetFreeIndexList<T>();                                                              \
    template ObjectRef<T> Scene::createObject<T>();                                                                    \
    template void Scene::destroyObject<T>(const ObjectRef<T>&);                                                        \
    template Scene::AttributeMap* Scene::getObjectAttributes<T>(const ObjectRef<T>&);                                  \
    template const char* Scene::getObjectName<T>(const ObjectRef<T>&);                                                 \
    template const char* Scene::getObjectAssetKey<T>(const ObjectRef<T>&);                                             \
    template void Scene::findObjectByAttribute<T>(ObjectRef<T>&, int, const char*)

SCENE_INSTANTIATE_KIND(Animation);
SCENE_INSTANTIATE_KIND(Camera);
SCENE_INSTANTIATE_KIND(Curve);
SCENE_INSTANTIATE_KIND(Emitter);
SCENE_INSTANTIATE_KIND(Instance);
SCENE_INSTANTIATE_KIND(Light);
SCENE_INSTANTIATE_KIND(Material);
SCENE_INSTANTIATE_KIND(Mesh);
SCENE_INSTANTIATE_KIND(Procedural);
SCENE_INSTANTIATE_KIND(Sky);
SCENE_INSTANTIATE_KIND(Sound);
SCENE_INSTANTIATE_KIND(Texture);
SCENE_INSTANTIATE_KIND(Transform);
SCENE_INSTANTIATE_KIND(Video);
SCENE_INSTANTIATE_KIND(Volume);

#undef SCENE_INSTANTIATE_KIND

// The overloads with an initial record or a callback exist just for these kinds; using them with
// another one needs a further instantiation.
template ObjectRef<Instance> Scene::createObject<Instance>(const Instance*);
template ObjectRef<Material> Scene::createObject<Material>(const Material*);
template ObjectRef<Mesh> Scene::createObject<Mesh>(const Mesh*);
template ObjectRef<Mesh> Scene::createObject<Mesh>(const Mesh*, DestructionCallbackFunction, void*);
template ObjectRef<Texture> Scene::createObject<Texture>(const Texture*, DestructionCallbackFunction, void*);

void Scene::ReleaseMeshBlocks(void* mesh, const AttributeMap*, void* useCount)
{
    // Meshes that share the same blocks share one count. With a count of 2, the first release
    // lowers it to 1 and returns, and the second sees 1 and frees both the blocks and the count. A
    // null count means a sole user, whose blocks are freed at once.
    int* count = static_cast<int*>(useCount);
    if (count && (*count)-- != 1)
        return;
    const Mesh* record = static_cast<const Mesh*>(mesh);
    FreeMeshBlocks(record->m_firstIndex, record->m_baseVertex);
    Memory::Free(count);
}

void Scene::ReleaseTextureImage(void* texture, const AttributeMap*, void*)
{
    Texture* record = static_cast<Texture*>(texture);
    Memory::Free(record->m_imageData);
    record->m_imageData = nullptr;
}

void Scene::ReleaseAnimationData(void* animation, const AttributeMap*, void*)
{
    const uint id = static_cast<const Animation*>(animation)->m_id;
    // The pointer stays valid through the loop because ReleaseNode changes the node tables but not
    // this one, so the entry can be removed afterwards.
    const AnimationData* data = s_animationData.find(id);
    if (!data)
        return;
    for (uint root : data->m_roots)
        ReleaseNode(root);
    s_animationData.remove(id);
}

// Takes one reference from each node of the subtree and removes those that reach zero. The
// children lose a reference even when their parent survives, so whoever shares a tree must have
// counted each node in it and not only the root.
void Scene::ReleaseNode(uint nodeIndex)
{
    // Children before their parent, on a stack of node and next child so that a tree of any depth
    // is released.
    std::vector<std::pair<uint, uint>> path;
    if (s_nodeIds.isInUse(nodeIndex))
        path.emplace_back(nodeIndex, 0u);
    while (!path.empty())
    {
        const uint index = path.back().first;
        // Removing a child moves other records of the table, so the node is looked up per child.
        const AnimationNode* node = s_nodes.find(index);
        if (node && path.back().second < node->m_children.size())
        {
            // The position is advanced before the child is pushed, because the push can reallocate
            // the stack and the parent must continue with its next child when it comes back on
            // top.
            const uint child = node->m_children[path.back().second++];
            if (s_nodeIds.isInUse(child))
                path.emplace_back(child, 0u);
            continue;
        }
        path.pop_back();
        // A node without a count is treated as having a single user. A count of 2 drops to 1 and
        // the node stays; a count of 1 drops to 0 and it goes.
        int* count = s_nodeRefCounts.find(index);
        if (count && --*count > 0)
            continue;
        s_nodes.remove(index);
        s_nodeRefCounts.remove(index);
        s_nodePoses.remove(index);
        // The id is freed after the table entries, so a node that gets it next starts without the
        // old pose or count.
        s_nodeIds.release(index);
    }
}

void Scene::ReleaseProceduralShader(uint index)
{
    // The shader table may be shorter than the index space; an index past its end has no shader,
    // but still has to be returned.
    if (index < s_proceduralShaders.getCount())
    {
        s_proceduralShaders[index].m_shader.destroy();
        s_proceduralShaders[index].m_parameters.clear();
    }
    s_freeIndices<Procedural>.release(index);
}

bool Scene::NodeHoldsCamera(uint nodeIndex)
{
    return AnySubtreeNode(nodeIndex, [](const AnimationNode& node) { return node.m_camera.isValid(); });
}

bool Scene::NodeHoldsMeshes(uint nodeIndex)
{
    return AnySubtreeNode(nodeIndex, [](const AnimationNode& node) { return !node.m_meshes.empty(); });
}

bool Scene::NodeHoldsGivenCamera(uint nodeIndex, uint cameraId)
{
    return AnySubtreeNode(nodeIndex, [cameraId](const AnimationNode& node) {
        // Compares global ids after resolving, so a node whose camera is gone does not match.
        const Camera* camera = node.m_camera.resolve();
        return camera && camera->m_id == cameraId;
    });
}

// The mesh's own matrix is applied first and the transform after it. A missing one counts as
// identity, so an instance with neither stays at the origin.
glm::mat4 Scene::ComputeInstanceWorldMatrix(const Instance& instance)
{
    const Transform* transform = instance.m_transform.resolve();
    const Mesh* mesh = instance.m_mesh.resolve();
    const glm::mat4 world = transform ? transform->m_worldMatrix : glm::mat4(1.0f);
    return mesh ? MultiplyMatrices(world, mesh->m_matrix) : world;
}

void Scene::TransformBounds(const glm::vec3& min, const glm::vec3& max, const glm::mat4& matrix, glm::vec3& outMin,
                            glm::vec3& outMax)
{
    // Each output coordinate is a sum of one term per input axis, so its extremes over the
    // eight corners are the sums of the per-axis extremes.
    for (int row = 0; row < 3; ++row)
    {
        float low = matrix[3][row];
        float high = low;
        for (int axis = 0; axis < 3; ++axis)
        {
            // The sign of the matrix element decides which end is the low one: with an element of
            // -2 and a range of 1 to 3, a is -2 and b is -6, so -6 is added to low and -2 to high.
            // The bottom row of the matrix is ignored, so it has to be affine.
            const float a = matrix[axis][row] * min[axis];
            const float b = matrix[axis][row] * max[axis];
            low += a < b ? a : b;
            high += a < b ? b : a;
        }
        outMin[row] = low;
        outMax[row] = high;
    }
}

// Fills the whole render record, not only the bounds. Missing mesh, material or transform are
// replaced by neutral values. An instance that is not to be drawn still gets its record, with
// NO_RENDER_PASS in place of its mesh's pass.
Rendering::RenderInstance& Scene::ComputeInstanceBounds(Rendering::RenderInstance& out, const Instance& instance)
{
    const Mesh* mesh = instance.m_mesh.resolve();
    const Material* material = mesh ? mesh->m_material.resolve() : nullptr;
    const Transform* transform = instance.m_transform.resolve();

    out.m_flags = 0;
    out.m_firstIndex = mesh ? mesh->m_firstIndex : 0;
    out.m_baseVertex = mesh ? mesh->m_baseVertex : 0;
    out.m_indexCount = mesh ? mesh->m_indexCount : 0;

    // std::clamp keeps a NaN opacity, which then keeps the instance drawn.
    out.m_opacity = material ? std::clamp(material->m_opacity, 0.0f, 1.0f) : 1.0f;
    // The albedo texture is named only when it is marked transparent and has four channels;
    // otherwise -1 says that there is none to sample.
    out.m_textureHandle = -1;
    if (material)
    {
        const Texture* albedo = material->m_albedoMap.resolve();
        if (albedo && (albedo->m_flags & Texture::TEXTURE_FLAG_TRANSPARENT) && albedo->m_channels == 4)
            out.m_textureHandle = int(albedo->m_arrayLocation);
    }

    out.m_meshId = mesh ? mesh->m_id : ObjectBase::NO_ID;
    out.m_materialId = material ? material->m_id : ObjectBase::NO_ID;
    out.m_instanceId = instance.m_id;
    out.m_renderPassIndex = mesh ? mesh->m_renderPass : Mesh::NO_RENDER_PASS;

    if (transform && mesh)
    {
        out.m_worldMatrix = MultiplyMatrices(transform->m_worldMatrix, mesh->m_matrix);
        out.m_previousWorldMatrix = MultiplyMatrices(transform->m_previousWorldMatrix, mesh->m_previousMatrix);
    }
    else if (transform)
    {
        out.m_worldMatrix = transform->m_worldMatrix;
        out.m_previousWorldMatrix = transform->m_previousWorldMatrix;
    }
    else if (mesh)
    {
        out.m_worldMatrix = mesh->m_matrix;
        out.m_previousWorldMatrix = mesh->m_previousMatrix;
    }
    else
    {
        out.m_worldMatrix = glm::mat4(1.0f);
        out.m_previousWorldMatrix = glm::mat4(1.0f);
    }

    if (material && (material->m_flags & Material::MATERIAL_FLAG_DOUBLE_SIDED))
        out.m_flags |= Rendering::RENDER_INSTANCE_FLAG_DOUBLE_SIDED;
    if (instance.m_flags & Instance::INSTANCE_FLAG_RAYTRACED)
    {
        // This must run before the pass is cleared further down, since a mesh without a pass
        // counts as raytraced here. A hidden instance of a mesh whose pass is not raytraced would
        // otherwise gain the flag.
        const bool raytraced =
            out.m_renderPassIndex == Mesh::NO_RENDER_PASS ||
            (Rendering::RenderPass::GetFlags(out.m_renderPassIndex) & Rendering::RENDER_PASS_FLAG_RAYTRACED);
        if (raytraced)
            out.m_flags |= Rendering::RENDER_INSTANCE_FLAG_RAYTRACED;
    }
    if (mesh && (mesh->m_flags & Mesh::MESH_FLAG_STOCHASTIC_DISSOLVE))
        out.m_flags |= Rendering::RENDER_INSTANCE_FLAG_MESH;

    if (!mesh)
    {
        out.m_boundsMin = glm::vec3(0.0f);
        out.m_boundsMax = glm::vec3(0.0f);
        return out;
    }
    const DynamicMeshBlocks* blocks = s_dynamicMeshBlocks.find(mesh->m_id);
    // The box stored with the mesh is not used while dynamic blocks are in use and hold indices.
    // The bounds then span the whole float range, so an overlap test does not reject the instance.
    if (blocks && blocks->m_used && blocks->m_indexCount != 0)
    {
        out.m_boundsMin = glm::vec3(-FLT_MAX);
        out.m_boundsMax = glm::vec3(FLT_MAX);
    }
    else
    {
        TransformBounds(mesh->m_boundsMin, mesh->m_boundsMax, out.m_worldMatrix, out.m_boundsMin, out.m_boundsMax);
    }

    // A mesh with a stream index counts as having geometry even when its own index count is 0.
    const bool hasGeometry = out.m_indexCount != 0 ||
                             FindTableValue(s_meshStreamIndices, mesh->m_id, ObjectBase::NO_ID) != ObjectBase::NO_ID;
    const bool hidden = (instance.m_flags & (Instance::INSTANCE_FLAG_UNLINKED | Instance::INSTANCE_FLAG_HIDDEN)) != 0;
    // The opacity was clamped above, so a negative value such as -0.5 is 0 here and also takes the
    // instance out of its pass.
    if (!hasGeometry || hidden || out.m_opacity == 0.0f)
        out.m_renderPassIndex = Mesh::NO_RENDER_PASS;
    return out;
}

// The counterpart of ComputeInstanceBounds for a mesh drawn without an instance. Its raytraced
// flag depends on the pass alone, and a mesh without a pass does not get it.
Rendering::RenderInstance& Scene::PackMeshData(Rendering::RenderInstance& out, const Mesh& mesh)
{
    const Material* material = mesh.m_material.resolve();

    out.m_flags = 0;
    out.m_firstIndex = mesh.m_firstIndex;
    out.m_baseVertex = mesh.m_baseVertex;
    out.m_indexCount = mesh.m_indexCount;
    out.m_meshId = mesh.m_id;
    out.m_materialId = material ? material->m_id : ObjectBase::NO_ID;
    out.m_instanceId = ObjectBase::NO_ID;
    out.m_renderPassIndex = mesh.m_renderPass;
    out.m_worldMatrix = mesh.m_matrix;
    // The current matrix serves as the previous one too, so the mesh shows no motion between
    // frames.
    out.m_previousWorldMatrix = mesh.m_matrix;

    if (material && (material->m_flags & Material::MATERIAL_FLAG_DOUBLE_SIDED))
        out.m_flags |= Rendering::RENDER_INSTANCE_FLAG_DOUBLE_SIDED;
    if (mesh.m_renderPass != Mesh::NO_RENDER_PASS &&
        (Rendering::RenderPass::GetFlags(mesh.m_renderPass) & Rendering::RENDER_PASS_FLAG_RAYTRACED))
        out.m_flags |= Rendering::RENDER_INSTANCE_FLAG_RAYTRACED;
    if (mesh.m_flags & Mesh::MESH_FLAG_STOCHASTIC_DISSOLVE)
        out.m_flags |= Rendering::RENDER_INSTANCE_FLAG_MESH;

    const DynamicMeshBlocks* blocks = s_dynamicMeshBlocks.find(mesh.m_id);
    if (blocks && blocks->m_used && blocks->m_indexCount != 0)
    {
        out.m_boundsMin = glm::vec3(-FLT_MAX);
        out.m_boundsMax = glm::vec3(FLT_MAX);
    }
    else
    {
        // These bounds stay in the mesh's own space; unlike those of an instance, they are not
        // moved by the world matrix.
        out.m_boundsMin = mesh.m_boundsMin;
        out.m_boundsMax = mesh.m_boundsMax;
    }

    if (mesh.m_indexCount == 0 &&
        FindTableValue(s_meshStreamIndices, mesh.m_id, ObjectBase::NO_ID) == ObjectBase::NO_ID)
        out.m_renderPassIndex = Mesh::NO_RENDER_PASS;
    return out;
}

glm::mat4 Scene::ComputeLightWorldMatrix(const Light& light)
{
    const Transform* transform = light.m_transform.resolve();
    return transform ? MultiplyMatrices(transform->m_worldMatrix, light.m_localMatrix) : light.m_localMatrix;
}

// Multiplies by the cofactor matrix, which is the inverse transpose scaled by the determinant, and
// so needs no division. The result is not of unit length: a uniform scale of 2 turns (0, 0, -1)
// into (0, 0, -4), and the caller has to normalise it.
glm::vec3 Scene::TransformNormal(const glm::mat4& matrix, const glm::vec3& direction)
{
    // Only the upper 3x3 block of cofactors meets a direction (w = 0).
    return glm::vec3(Cofactor<0, 0>(matrix) * direction.x + Cofactor<0, 1>(matrix) * direction.y +
                         Cofactor<0, 2>(matrix) * direction.z,
                     Cofactor<1, 0>(matrix) * direction.x + Cofactor<1, 1>(matrix) * direction.y +
                         Cofactor<1, 2>(matrix) * direction.z,
                     Cofactor<2, 0>(matrix) * direction.x + Cofactor<2, 1>(matrix) * direction.y +
                         Cofactor<2, 2>(matrix) * direction.z);
}

void Scene::PackLight(PackedLight& out, const Light& light)
{
    // Starts from the defaults, which stand for a point light; the cases below only change what
    // differs from it.
    out = PackedLight{};
    switch (light.m_lightType)
    {
    case Light::TYPE_SPOT:
    {
        // The angles are full cone angles in radians, so half of each is measured from the axis.
        // Angles of 1.047 and 1.571 give cosines of about 0.866 and 0.707. An inner angle wider
        // than the outer one is cut to the outer.
        const float inner = std::cos(std::min(light.m_spotInnerAngle, light.m_spotOuterAngle) * 0.5f);
        const float outer = std::cos(light.m_spotOuterAngle * 0.5f);
        // The field is a uint shared by the light types, so the cosine is stored by its bits and
        // must be read back as a float.
        out.m_typeData = std::bit_cast<uint>(inner);
        // The outer edge stays at least 0.001 below the inner one, so the falloff never divides by 0.
        out.m_spotOuterCosine = inner - std::max(inner - outer, 0.001f);
        out.m_packedType = PackedLight::PACKED_TYPE_SPOT;
        break;
    }
    case Light::TYPE_DIRECTIONAL:
        out.m_typeData = FindTableValue(s_directionalLightIndices, light.m_id, 0xffffffffu);
        out.m_packedType = PackedLight::PACKED_TYPE_DIRECTIONAL;
        break;
    case Light::TYPE_AREA:
    {
        // Without an area index of this frame the light has no shape data and shines as a point.
        const uint index = FindTableValue(s_areaLightIndices, light.m_id, 0xffffffffu);
        if (index != 0xffffffffu)
        {
            out.m_typeData = index;
            out.m_packedType = PackedLight::PACKED_TYPE_AREA;
        }
        break;
    }
    default:
        break;
    }

    const glm::mat4 world = ComputeLightWorldMatrix(light);
    out.m_position = glm::vec3(world[3].x, world[3].y, world[3].z);
    // A light without a shadow caster index gets -1, which is 0xffffffff converted to int.
    out.m_shadowCasterIndex = int(FindTableValue(s_shadowCasterIndices, light.m_id, 0xffffffffu));
    out.m_outerRadius = light.m_outerRadius;
    out.m_color = light.m_color;
    out.m_innerRadius = light.m_innerRadius;
    // The squared ratio of the radii, so 1 and 4 give 0.0625. An inner radius beyond the outer one
    // is held at 1.
    out.m_radiusRatio =
        std::min((light.m_innerRadius * light.m_innerRadius) / (light.m_outerRadius * light.m_outerRadius), 1.0f);
    // A light shines along its negative z axis. The vector is normalised below because
    // TransformNormal leaves the scale of the matrix in it.
    const glm::vec3 direction = TransformNormal(world, glm::vec3(0.0f, 0.0f, -1.0f));
    const float inverseLength =
        1.0f / std::sqrt(direction.x * direction.x + direction.y * direction.y + direction.z * direction.z);
    out.m_direction = glm::vec3(direction.x * inverseLength, direction.y * inverseLength, direction.z * inverseLength);
}

void Scene::CacheProceduralBuffers(const ObjectRef<Procedural>& procedural)
{
    const Procedural* record = procedural.resolve();
    if (!record || record->m_id >= s_proceduralShaders.getCount())
    {
        // Both caches are emptied when there is nothing to bind, so the buffers and volumes of the
        // procedural cached before do not stay in them.
        SetBufferCache(nullptr, 0);
        SetVolumeCache(nullptr, 0);
        return;
    }
    const ShaderRecord& shader = s_proceduralShaders[record->m_id];
    SetBufferCache(shader.m_buffers.data(), uint(shader.m_buffers.size()));
    SetVolumeCache(shader.m_volumes.data(), uint(shader.m_volumes.size()));
}

void Scene::SetBufferCache(Rendering::BufferBase* const* buffers, uint count)
{
    // The error is reported once per run, while the surplus buffers are dropped on each call. A
    // null array is allowed with a count of 0, as no entry is then read.
    if (count > BINDING_CACHE_SIZE && !s_bufferCacheWarned)
    {
        s_bufferCacheWarned = true;
        REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                     "Cannot have more than %u buffers within the buffer cache, output will be corrupted",
                     BINDING_CACHE_SIZE);
    }
    FillBindingCache(s_bufferCache, buffers, count);
}

void Scene::SetVolumeCache(Rendering::Texture3D* const* volumes, uint count)
{
    if (count > BINDING_CACHE_SIZE && !s_volumeCacheWarned)
    {
        // The volume cache has its own mark, so a warning about buffers does not silence this one.
        s_volumeCacheWarned = true;
        REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                     "Cannot have more than %u buffers within the volume cache, output will be corrupted",
                     BINDING_CACHE_SIZE);
    }
    FillBindingCache(s_volumeCache, volumes, count);
}

// Asks for a shadow map for the light until the next UpdateShadowMapSlots, which clears the
// request again. A light that is to keep its slot must therefore ask before each update. An
// existing entry keeps the slot it holds.
void Scene::RequestShadowMap(uint lightId)
{
    if (lightId == ObjectBase::NO_ID)
        return;
    uint* entry = s_shadowMapEntries.find(lightId);
    if (entry)
    {
        *entry |= SHADOW_MAP_REQUESTED;
        return;
    }
    // All bits set means that the light is requested and that its slot field holds its largest
    // value, which stands for no slot yet. When the insert fails, the request is dropped and can
    // be made again.
    entry = s_shadowMapEntries.insert(lightId);
    if (entry)
        *entry = 0xffffffffu;
}

void Scene::ReleaseShadowMap(uint lightId)
{
    if (s_sideTablesReleased || lightId == ObjectBase::NO_ID)
        return;
    const uint* entry = s_shadowMapEntries.find(lightId);
    if (!entry)
        return;
    const uint slot = *entry & SHADOW_MAP_SLOT_MASK;
    // The entry may still be waiting for a slot, and only a real slot number may go back into the
    // free chain.
    if (slot < SHADOW_MAP_SLOT_COUNT)
        PushShadowMapSlot(slot);
    s_shadowMapEntries.remove(lightId);
}

// Runs in two passes. The first takes slots from lights that were not requested since the last
// call or have no shadow caster index; the second hands free slots to the lights still without
// one. In this order a slot given up in a call can be reused in the same call.
void Scene::UpdateShadowMapSlots()
{
    SparseArray<uint>& entries = s_shadowMapEntries;
    for (uint i = 0; i < entries.m_count;)
    {
        const uint lightId = entries.m_keys[i];
        const uint entry = entries.m_data[i];
        const bool keep = (entry & SHADOW_MAP_REQUESTED) &&
                          FindTableValue(s_shadowCasterIndices, lightId, 0xffffffffu) != 0xffffffffu;
        if (keep)
        {
            ++i;
            continue;
        }
        const uint slot = entry & SHADOW_MAP_SLOT_MASK;
        if (slot < SHADOW_MAP_SLOT_COUNT)
            PushShadowMapSlot(slot);
        // The position is not advanced, because the removal puts another entry at i that still has
        // to be checked.
        entries.remove(lightId);
    }

    for (uint j = 0; j < entries.m_count;)
    {
        uint& entry = entries.m_data[j];
        // Clears the request and the newly assigned mark, so that mark lasts from the update that
        // gave the slot until the next one.
        entry &= SHADOW_MAP_SLOT_MASK;
        if (entry < SHADOW_MAP_SLOT_COUNT)
        {
            ++j;
            continue;
        }
        // With no slot left the entry is removed, and the light has to be requested again to
        // compete in the next update.
        if (s_shadowMapSlots.m_head < 0)
        {
            entries.remove(entries.m_keys[j]);
            continue;
        }
        const uint slot = uint(s_shadowMapSlots.m_head);
        s_shadowMapSlots.m_head = s_shadowMapSlots.m_next[slot];
        s_shadowMapSlots.m_next[slot] = -2;
        // A light that gets slot 3 holds 3 with the new mark; if it is requested again, the next
        // update reduces that to a plain 3 and leaves the slot with it.
        entry = slot | SHADOW_MAP_NEWLY_ASSIGNED;
        ++j;
    }
}

// Gives the light a dense index, the same one on repeated calls. PackLight looks it up, so it has
// to be acquired before the light is packed.
uint Scene::AcquireAreaLightIndex(uint lightId)
{
    if (lightId == ObjectBase::NO_ID)
        return lightId;
    if (const uint* index = s_areaLightIndices.find(lightId))
        return *index;
    // The count is read before the insert raises it, so the first light gets 0 and the second 1.
    // Removing single entries would let an index be given twice; the table has to be emptied as a
    // whole.
    const uint next = s_areaLightIndices.m_count;
    uint* index = s_areaLightIndices.insert(lightId);
    if (!index)
        return ObjectBase::NO_ID;
    *index = next;
    return next;
}
