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
        while (key < ids.m_capacity)
        {
            const uint* entry = ids.find(key);
            if (!entry)
                return nullptr;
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
        if (key >= records.getCount())
            return false;
        uint* entry = ids.find(key);
        if (!entry)
            entry = ids.insert(key);
        if (!entry)
            return false;
        *entry = key;
        ResetRecord(records[key]);
        return true;
    }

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

bool Scene::SetMaterialShaderParameterCount(uint materialId, uint count)
{
    return ResizeParameters(FindMaterialShader(materialId), count);
}

uint Scene::GetMaterialShaderParameterCount(uint materialId)
{
    return CountParameters(FindMaterialShader(materialId));
}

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
    if (meshId < s_terrainShaders.getCount())
        ResetRecord(s_terrainShaders[meshId]);
    s_terrainShaderIds.remove(meshId);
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

void Scene::ReleaseShaderRecords(MemoryBlock<ShaderRecord>& records)
{
    for (uint i = 0; i < records.getCount(); ++i)
        ResetRecord(records[i]);
    records.resize(0);
}
