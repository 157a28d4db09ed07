/*
 * Keeps the procedural shaders of materials, meshes that dissolve and terrain meshes, each kind in
 * a block of records plus a sparse map from id to entry. An entry is either the index of the id's
 * own record or, for materials, another material's id marked with the redirect bit, so that
 * several materials can share one record. Lookups go through the map first, and the parameter
 * accessors work on whatever record the lookup yields. The rest serves drawing: a text scan tells
 * whether a shader's Sample calls can reach a texture array, and scopes set a render pass switch
 * for one instance and later put it back.
 */
#include "Scene.h"

#include "RenderInstance.h"
#include "Rendering/ContextSwitch.h"

#include <cstring>

MemoryBlock<Scene::ShaderRecord> Scene::s_materialShaders;
MemoryBlock<Scene::ShaderRecord> Scene::s_dissolveShaders;
MemoryBlock<Scene::ShaderRecord> Scene::s_terrainShaders;
SparseArray<uint> Scene::s_materialShaderIds(0);
SparseArray<uint> Scene::s_dissolveShaderIds(0);
SparseArray<uint> Scene::s_terrainShaderIds(0);

namespace
{
    // The record that a key's entries lead to, or null. Redirects are followed key by key; they
    // cannot loop, because an assignment that would close a cycle is refused.
    Scene::ShaderRecord* Resolve(const SparseArray<uint>& ids, MemoryBlock<Scene::ShaderRecord>& records, uint key)
    {
        // With entry 7 redirecting to 3 and entry 3 holding 3, key 7 takes two rounds and yields
        // record 3. A chain that ends at an id without an entry yields null.
        while (key < ids.m_capacity)
        {
            const uint* entry = ids.find(key);
            if (!entry)
                return nullptr;
            // The range check matters after the block has shrunk: an entry may outlive its record.
            if (!(*entry & Scene::SHADER_REDIRECT_BIT))
                return *entry < records.getCount() ? &records[*entry] : nullptr;
            key = *entry & ~Scene::SHADER_REDIRECT_BIT;
        }
        return nullptr;
    }

    // Empties a record for its next shader.
    void ResetRecord(Scene::ShaderRecord& record)
    {
        record.m_shader.destroy();
        record.m_parameters.clear();
    }

    // Makes the key's entry its own record, emptied; false when the key has no record.
    bool AcquireOwnRecord(SparseArray<uint>& ids, MemoryBlock<Scene::ShaderRecord>& records, uint key)
    {
        // The block must already cover the key, since it is not grown here. Checking first also
        // keeps a refused key from leaving an entry behind.
        if (key >= records.getCount())
            return false;
        uint* entry = ids.find(key);
        if (!entry)
            entry = ids.insert(key);
        if (!entry)
            return false;
        *entry = key;
        // Acquiring again therefore discards the previous shader and parameters. An id that was a
        // redirect gets its own record, and the one it shared is left alone.
        ResetRecord(records[key]);
        return true;
    }

    // Null stands both for a missing record and for an empty list. The pointer leads into the
    // record's own storage, so changing the parameter count can invalidate it.
    glm::uvec4* FirstParameter(Scene::ShaderRecord* record)
    {
        return record && !record->m_parameters.empty() ? record->m_parameters.data() : nullptr;
    }

    bool ResizeParameters(Scene::ShaderRecord* record, uint count)
    {
        if (!record)
            return false;
        record->m_parameters.resize(count);
        return true;
    }

    uint CountParameters(const Scene::ShaderRecord* record)
    {
        return record ? uint(record->m_parameters.size()) : 0;
    }

    // The switches belong to the render passes; they are found by name once they exist.
    Rendering::ContextSwitch* FindSwitch(const char* name)
    {
        for (Rendering::ContextSwitch* entry = Rendering::ContextSwitch::GetHead(); entry; entry = entry->m_next)
            if (std::strcmp(entry->m_name, name) == 0)
                return entry;
        return nullptr;
    }

    // Saves the switch's value and turns it on only if the id has a shader, so a disabled or
    // absent instance forces it off. When no switch has that name the scope keeps a null switch,
    // and restoring it does nothing.
    Scene::ShaderSwitchScope BeginSwitch(const char* name, uint id, bool (*hasShader)(uint))
    {
        Scene::ShaderSwitchScope scope;
        scope.m_switch = FindSwitch(name);
        scope.m_id = id;
        if (!scope.m_switch)
            return scope;
        scope.m_savedValue = scope.m_switch->m_enabled;
        scope.m_switch->m_enabled = id != ObjectBase::NO_ID && hasShader(id);
        return scope;
    }
} // namespace

bool Scene::AcquireMaterialShader(uint materialId)
{
    return materialId != ObjectBase::NO_ID && AcquireOwnRecord(s_materialShaderIds, s_materialShaders, materialId);
}

// Removing a redirect leaves the shared record untouched. Removing an id that owns its record
// empties it, and materials redirected to that id then find nothing until it acquires a shader
// again. An id without an entry counts as success.
bool Scene::DestroyMaterialShader(uint materialId)
{
    if (materialId == ObjectBase::NO_ID)
        return false;
    const uint* entry = s_materialShaderIds.find(materialId);
    if (!entry)
        return true;
    if (!(*entry & SHADER_REDIRECT_BIT) && *entry < s_materialShaders.getCount())
        ResetRecord(s_materialShaders[*entry]);
    s_materialShaderIds.remove(materialId);
    return true;
}

// Makes a material use whatever the source resolves to at each lookup, not a copy. The source
// needs no shader yet, and an earlier redirect is simply replaced; a material with its own record
// must be destroyed first.
bool Scene::AssignMaterialShader(uint materialId, uint sourceMaterialId)
{
    if (materialId == ObjectBase::NO_ID || sourceMaterialId == ObjectBase::NO_ID)
        return false;
    uint* entry = s_materialShaderIds.find(materialId);
    if (entry && !(*entry & SHADER_REDIRECT_BIT))
    {
        static bool s_warned = false;
        if (!s_warned)
        {
            s_warned = true;
            REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Cannot assign a shader onto a material that is already procedural");
        }
        return false;
    }
    // A chain from the source that comes back to the material would never end.
    for (uint key = sourceMaterialId, steps = 0; steps <= s_materialShaderIds.m_count; ++steps)
    {
        // If 5 already redirects to 3, assigning 5 onto 3 walks 5, then 3, and is refused here.
        // Assigning a material onto itself is caught on the first step.
        if (key == materialId)
        {
            REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                         "Cannot assign the shader of material %u onto material %u: the redirect would loop",
                         sourceMaterialId, materialId);
            return false;
        }
        const uint* next = s_materialShaderIds.find(key);
        if (!next || !(*next & SHADER_REDIRECT_BIT))
            break;
        key = *next & ~SHADER_REDIRECT_BIT;
    }
    // Inserted only after the checks, so a refused assignment leaves the map as it was.
    if (!entry)
        entry = s_materialShaderIds.insert(materialId);
    if (!entry)
        return false;
    *entry = sourceMaterialId | SHADER_REDIRECT_BIT;
    return true;
}

Scene::ShaderRecord* Scene::FindMaterialShader(uint materialId)
{
    return Resolve(s_materialShaderIds, s_materialShaders, materialId);
}

glm::uvec4* Scene::GetMaterialShaderParameters(uint materialId)
{
    return FirstParameter(FindMaterialShader(materialId));
}

// For a redirected material this resizes the shared list, so every material leading to the same
// record sees the new count.
bool Scene::SetMaterialShaderParameterCount(uint materialId, uint count)
{
    return ResizeParameters(FindMaterialShader(materialId), count);
}

uint Scene::GetMaterialShaderParameterCount(uint materialId)
{
    return CountParameters(FindMaterialShader(materialId));
}

// True as soon as a record is acquired, even while it is still empty.
bool Scene::HasMaterialShader(uint materialId)
{
    return FindMaterialShader(materialId) != nullptr;
}

bool Scene::AcquireDissolveShader(uint meshId)
{
    return meshId != ObjectBase::NO_ID && AcquireOwnRecord(s_dissolveShaderIds, s_dissolveShaders, meshId);
}

Scene::ShaderRecord* Scene::GetDissolveShader(uint meshId)
{
    return Resolve(s_dissolveShaderIds, s_dissolveShaders, meshId);
}

glm::uvec4* Scene::GetDissolveShaderParameters(uint meshId)
{
    return FirstParameter(GetDissolveShader(meshId));
}

bool Scene::SetDissolveShaderParameterCount(uint meshId, uint count)
{
    return ResizeParameters(GetDissolveShader(meshId), count);
}

uint Scene::GetDissolveShaderParameterCount(uint meshId)
{
    return CountParameters(GetDissolveShader(meshId));
}

bool Scene::HasDissolveShader(uint meshId)
{
    return GetDissolveShader(meshId) != nullptr;
}

// Unlike the material and dissolve lookups, this one registers the mesh on first use, so any id
// within the block gets a record. Terrain entries hold their own id and are never redirects, which
// is why the record is indexed directly.
Scene::ShaderRecord* Scene::GetTerrainShader(uint meshId)
{
    if (meshId == ObjectBase::NO_ID || meshId >= s_terrainShaders.getCount())
        return nullptr;
    if (!s_terrainShaderIds.find(meshId))
    {
        uint* entry = s_terrainShaderIds.insert(meshId);
        if (!entry)
            return nullptr;
        *entry = meshId;
    }
    return &s_terrainShaders[meshId];
}

bool Scene::ReleaseTerrainShader(uint meshId)
{
    if (meshId == ObjectBase::NO_ID)
        return false;
    if (!s_terrainShaderIds.find(meshId))
        return true;
    // The entry is removed even when the block no longer covers the id.
    if (meshId < s_terrainShaders.getCount())
        ResetRecord(s_terrainShaders[meshId]);
    s_terrainShaderIds.remove(meshId);
    return true;
}

namespace
{
    bool IsIdentifierCharacter(char c)
    {
        return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }

    // Reads the text of a Sample call's first argument as the merger writes a parameter used as a
    // location, "floatBitsToUint(<array>[<slot>].<component>)", with any spacing.
    class LocationReader
    {
    public:
        explicit LocationReader(const char* at) : m_at(at) {}

        bool punctuation(char c)
        {
            skipSpace();
            if (*m_at != c)
                return false;
            ++m_at;
            return true;
        }

        // Matches a whole word only: a longer identifier that merely begins with the text is
        // refused, and the position stays before it.
        bool word(const char* text)
        {
            skipSpace();
            const size_t length = std::strlen(text);
            if (std::strncmp(m_at, text, length) != 0 || IsIdentifierCharacter(m_at[length]))
                return false;
            m_at += length;
            return true;
        }

        bool number(size_t& value)
        {
            skipSpace();
            if (*m_at < '0' || *m_at > '9')
                return false;
            value = 0;
            while (*m_at >= '0' && *m_at <= '9')
            {
                // Far past any parameter list: the slot is refused before it can overflow.
                if (value > (size_t(1) << 24))
                    return false;
                value = value * 10 + size_t(*m_at++ - '0');
            }
            // A suffix such as the u in "12u" is refused too.
            return !IsIdentifierCharacter(*m_at);
        }

        bool component(uint& index)
        {
            skipSpace();
            const char* components = "xyzw";
            // The test for the terminator is needed because strchr would find it at the end of
            // "xyzw" and give index 4.
            const char* found = *m_at ? std::strchr(components, *m_at) : nullptr;
            // Only a single component passes: "z" gives 2, while "xy" is refused.
            if (!found || IsIdentifierCharacter(m_at[1]))
                return false;
            index = uint(found - components);
            ++m_at;
            return true;
        }

    private:
        void skipSpace()
        {
            while (*m_at == ' ' || *m_at == '\t' || *m_at == '\r' || *m_at == '\n')
                ++m_at;
        }

        const char* m_at;
    };
} // namespace

// True only when each whole-word Sample in the source reads its location from a parameter that
// currently names no array slice. Anything the reader can't follow gives false, including a
// mention in a comment. The answer depends on the parameter values, so it holds only until they
// change.
bool Scene::SamplesNoMaps(const ShaderRecord& record, const char* arrayName)
{
    const char* text = record.m_shader.m_source;
    if (!text || !arrayName)
        return false;
    // A pasted token or an included file could make a call that the text does not spell out.
    if (std::strstr(text, "##") || std::strstr(text, "#include"))
        return false;
    constexpr const char* CALL = "Sample";
    const size_t callLength = std::strlen(CALL);
    for (const char* at = std::strstr(text, CALL); at; at = std::strstr(at + callLength, CALL))
    {
        // Skips longer identifiers that contain the word. The start of the text is tested first,
        // as there is no character before it.
        if ((at != text && IsIdentifierCharacter(at[-1])) || IsIdentifierCharacter(at[callLength]))
            continue;
        LocationReader reader(at + callLength);
        size_t slot = 0;
        uint component = 0;
        // The closing comma makes the parameter the entire first argument; with arithmetic after
        // it, the value read below would not be the location used.
        if (!reader.punctuation('(') || !reader.word("floatBitsToUint") || !reader.punctuation('(') ||
            !reader.word(arrayName) || !reader.punctuation('[') || !reader.number(slot) || !reader.punctuation(']') ||
            !reader.punctuation('.') || !reader.component(component) || !reader.punctuation(')') ||
            !reader.punctuation(','))
            return false;
        if (slot >= record.m_parameters.size())
            return false;
        // The parameters are stored as raw bits, so no conversion is needed here. A value of
        // 0x00030005 means array 3, slice 5, and makes the result false.
        const uint location = record.m_parameters[slot][component];
        // The shaders' own test of a location: a slice of one of the arrays.
        if (location != Texture::NO_ARRAY_LOCATION && (location >> 16) < TEXTURE_ARRAY_COUNT)
            return false;
    }
    return true;
}

Scene::ShaderSwitchRestore::~ShaderSwitchRestore()
{
    if (m_scope.m_switch)
        m_scope.m_switch->m_enabled = m_scope.m_savedValue;
}

Scene::ShaderSwitchScope Scene::BeginMaterialShaderSwitch(const Rendering::RenderInstance* instance, bool enable)
{
    const uint id = instance && enable ? instance->m_materialId : ObjectBase::NO_ID;
    return BeginSwitch("USE_MATERIAL_SHADER", id, HasMaterialShader);
}

Scene::ShaderSwitchScope Scene::BeginDissolveShaderSwitch(const Rendering::RenderInstance* instance, bool enable)
{
    const uint id = instance && enable ? instance->m_meshId : ObjectBase::NO_ID;
    return BeginSwitch("USE_DISSOLVE_SHADER", id, HasDissolveShader);
}

// Empties the records while they still exist, then drops them. The id map is not touched: leftover
// entries fail the range checks for now, but would lead to records again if the block grew back
// over them.
void Scene::ReleaseShaderRecords(MemoryBlock<ShaderRecord>& records)
{
    for (uint i = 0; i < records.getCount(); ++i)
        ResetRecord(records[i]);
    records.resize(0);
}
