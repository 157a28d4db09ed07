/*
 * Finds the materials whose packed form differs from the last one kept on the CPU and sends those
 * to the GPU buffer. Create sets up the arrays and the buffer before any flush can succeed.
 * flushMaterialUpdates then drives two parallel passes that talk through member fields: packItem
 * compares the records and collects changed ids, and uploadItem copies the matching records and
 * ids into mapped memory. A compute dispatch with MaterialProgram bound follows, and the render
 * state it touches is saved and put back around it.
 */
#include "Internal/MaterialDataStore.h"

#include "Internal/DebugGroup.h"
#include "Rendering/Draw.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Rendering.h"
#include "Scene.h"
#include "ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

namespace Internal
{
    MaterialDataStore MaterialDataStore::s_store;
    MaterialDataStore* MaterialDataStore::s_instance = nullptr;

    namespace
    {
        class MaterialProgram : public Rendering::ProgramDeclaration<MaterialProgram>
        {
        public:
            static constexpr const char* s_name = "Material";

            MaterialProgram() { declare(); }

            void declareParameters()
            {
                DeclareParameter(m_dstBuffer, "MaterialDstBuffer", Rendering::SHADER_PARAMETER_ACCESS_WRITE);
                DeclareParameter(m_srcBuffer, "MaterialSrcBuffer", Rendering::SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_idBuffer, "MaterialIdBuffer", Rendering::SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_count, "MaterialCount", Rendering::SHADER_PARAMETER_ACCESS_READ);
            }

            // These four are handles, not values: declareParameters passes them to
            // DeclareParameter, and the flush passes them to getParameter to reach the binding.
            uint m_dstBuffer = 0;
            uint m_srcBuffer = 0;
            uint m_idBuffer = 0;
            uint m_count = 0;
        };

        MaterialProgram s_materialProgram;

        const Rendering::Kernel& GetUpdateMaterialsKernel()
        {
            // Being local to the function, the kernel is built on the first call and not during
            // static initialisation.
            static const Rendering::Kernel s_kernel("UpdateMaterials", 64);
            return s_kernel;
        }

        uint MapLocation(const ObjectRef<Texture>& map)
        {
            return Texture::GetArrayLocation(map);
        }
    } // namespace

    // Everything that can fail comes before the store is touched, so a failed allocation leaves
    // the arrays and the count of an earlier Create in place.
    ErrorCode MaterialDataStore::Create(uint count)
    {
        MaterialDataStore& store = s_store;
        PackedMaterial* materials = static_cast<PackedMaterial*>(Memory::Allocate(size_t(count) * sizeof(PackedMaterial)));
        if (!materials)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the materials");
        uint* changedIds = static_cast<uint*>(Memory::Allocate(size_t(count) * sizeof(uint)));
        if (!changedIds)
        {
            Memory::Free(materials);
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the material identifiers");
        }
        const ErrorCode code = store.m_materialBuffer.create(count);
        if (code != ERROR_CODE_NONE)
        {
            Memory::Free(materials);
            Memory::Free(changedIds);
            return REPORT_ERROR(code, "Unable to create the material buffer");
        }
        // The zeroed records are what the first flush compares against. A material that lacks a
        // map packs 0xFFFFFFFF in that field, so it differs from zero and is uploaded.
        std::memset(materials, 0, size_t(count) * sizeof(PackedMaterial));
        std::memset(changedIds, 0, size_t(count) * sizeof(uint));
        // On a repeated Create these are the previous arrays, released only now that their
        // replacements are complete.
        Memory::Free(store.m_materials);
        Memory::Free(store.m_changedIds);
        store.m_materials = materials;
        store.m_changedIds = changedIds;
        store.m_count = count;
        s_instance = &store;
        return ERROR_CODE_NONE;
    }

    // Clears the pointers as well as freeing them, because the flush tells an uninitialised store
    // by its null arrays.
    ErrorCode MaterialDataStore::Destroy()
    {
        MaterialDataStore& store = s_store;
        Memory::Free(store.m_materials);
        Memory::Free(store.m_changedIds);
        store.m_materials = nullptr;
        store.m_changedIds = nullptr;
        store.m_count = 0;
        CHECK_STEP(store.m_materialBuffer.destroy(), "s_instance->m_materialBuffer.destroy()");
        s_instance = nullptr;
        return ERROR_CODE_NONE;
    }

    PackedMaterial MaterialDataStore::packMaterial(const Material& material)
    {
        // The record is compared byte by byte later, so every member has to hold a defined value,
        // the reserved word included.
        PackedMaterial packed{};
        packed.m_albedo[0] = material.m_albedo.x;
        packed.m_albedo[1] = material.m_albedo.y;
        packed.m_albedo[2] = material.m_albedo.z;
        // Out-of-range input is clamped here, so 1.7 is stored as 1 and changes beyond the range
        // cause no upload.
        packed.m_metallicity = std::clamp(material.m_metallicity, 0.0f, 1.0f);
        packed.m_emissivity[0] = material.m_emissivity.x;
        packed.m_emissivity[1] = material.m_emissivity.y;
        packed.m_emissivity[2] = material.m_emissivity.z;
        packed.m_roughness = std::clamp(material.m_roughness, 0.0f, 1.0f);
        packed.m_albedoMap = MapLocation(material.m_albedoMap);
        packed.m_emissivityMap = MapLocation(material.m_emissivityMap);
        packed.m_metallicityMap = MapLocation(material.m_metallicityMap);
        packed.m_roughnessMap = MapLocation(material.m_roughnessMap);
        packed.m_normalMap = MapLocation(material.m_normalMap);
        packed.m_aoMap = MapLocation(material.m_aoMap);
        // Tests mask 2 alone: flags of 3 give 1.0, flags of 1 give 0.0.
        packed.m_flag = (material.m_flags & 2) ? 1.0f : 0.0f;
        packed.m_reserved = 0;
        return packed;
    }

    // Runs on several workers at once. Each call writes the record of its own material, and the
    // changed count is the one value they contend for.
    void MaterialDataStore::packItem(uint index)
    {
        const Material& material = m_packedMaterials[index];
        // The id indexes m_materials, which holds m_count records, so an entry without an id or
        // with one past the end is passed over.
        if (material.m_id == ObjectBase::NO_ID || material.m_id >= m_count)
            return;
        const PackedMaterial packed = packMaterial(material);
        PackedMaterial& uploaded = m_materials[material.m_id];
        // A bitwise comparison: a change from 0.0 to -0.0 counts as a change and costs just an
        // extra upload.
        if (std::memcmp(&packed, &uploaded, sizeof(PackedMaterial)) == 0)
            return;
        // The atomic add gives each changed material a slot of its own; with a count of 5, two
        // workers get 5 and 6 in either order. Relaxed ordering is enough because the count guards
        // no other data here.
        const uint slot = std::atomic_ref<uint>(m_changedCount).fetch_add(1, std::memory_order_relaxed);
        m_changedIds[slot] = material.m_id;
        uploaded = packed;
    }

    // Keeps record and id at the same index, which pairs them for the shader. Each item writes its
    // own index, so no locking is needed.
    void MaterialDataStore::uploadItem(uint index)
    {
        m_uploadRecords[index] = m_materials[m_changedIds[index]];
        m_uploadIds[index] = m_changedIds[index];
    }

    ErrorCode MaterialDataStore::flushMaterialUpdates()
    {
        if (!m_materials || !m_changedIds)
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The material data store was not initialized properly");

        // Reset once before the scenes and not per scene: the count grows across all of them, so
        // one upload covers every scene.
        m_changedCount = 0;
        for (Scene* scene = Scene::s_sceneList; scene; scene = scene->m_nextScene)
        {
            // packItem's index counts within one scene's pool, so the base pointer has to be
            // switched before each loop and stay put until that loop is done.
            m_packedMaterials = scene->getObjects<Material>();
            ThreadPool::ParallelFor(scene->getPool<Material>().m_count, 64,
                                    ThreadPool::ParallelForJob<&MaterialDataStore::packItem>, this);
        }
        m_packedMaterials = nullptr;
        const uint changed = m_changedCount;
        // With nothing changed, neither upload memory nor a dispatch is used.
        if (changed == 0)
            return ERROR_CODE_NONE;

        // The 64-byte elements match PackedMaterial and the 4-byte ones a uint id, one of each per
        // changed material.
        const Rendering::BufferRange records = Rendering::RenderInterface::AllocateConstantBuffer<Rendering::Size64>(changed);
        const Rendering::BufferRange ids = Rendering::RenderInterface::AllocateConstantBuffer<Rendering::Size4>(changed);
        if (!records.m_texture || !ids.m_texture)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the upload of %u materials", changed);
        // Both ranges lie in the pool of 32-bit words; their starts count words.
        uint* words = static_cast<uint*>(records.m_texture->getMappedData());
        // m_start is added before the cast because it counts words: a start of 32 means byte 128,
        // which is the third 64-byte record and not the 33rd.
        m_uploadRecords = reinterpret_cast<PackedMaterial*>(words + records.m_start);
        m_uploadIds = static_cast<uint*>(ids.m_texture->getMappedData()) + ids.m_start;
        ThreadPool::ParallelFor(changed, 64, ThreadPool::ParallelForJob<&MaterialDataStore::uploadItem>, this);
        m_uploadRecords = nullptr;
        m_uploadIds = nullptr;

        MaterialProgram& program = s_materialProgram;
        const Rendering::Kernel& kernel = GetUpdateMaterialsKernel();
        // The program object is shared by all flushes while the upload ranges are new each time,
        // so the old bindings are dropped first.
        program.resetBindings();
        program.getParameter(program.m_dstBuffer).setBuffer(&m_materialBuffer);
        program.getParameter(program.m_srcBuffer).setBuffer(records.m_texture, records.m_start, records.m_count);
        program.getParameter(program.m_idBuffer).setBuffer(ids.m_texture, ids.m_start, ids.m_count);
        program.getParameter(program.m_count).setValue(changed);

        const DebugGroupScope debugGroup("UpdateMaterials");
        Rendering::RenderInterface::SavedState savedState;
        Rendering::RenderInterface::SaveState(savedState);
        Rendering::RenderInterface::s_program = &program;
        Rendering::RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
        const uint numGroupsX = kernel.getGroupCount(changed);
        const ErrorCode result = Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1);
        // Restored before the result is looked at, so a failed dispatch also leaves the caller's
        // program and pipeline state in place.
        Rendering::RenderInterface::RestoreState(savedState);
        if (result != ERROR_CODE_NONE)
            return REPORT_ERROR(result, "`%s' failed", "RenderInterface::Dispatch(numGroupsX, 1, 1)");
        return ERROR_CODE_NONE;
    }
} // namespace Internal
