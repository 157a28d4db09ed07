#pragma once

#include "Error.h"
#include "Rendering/Buffer.h"
#include "TypeRecord.h"

struct Material;

namespace Internal
{
    // The GPU record of one material; shaders index it by the material's m_id.
    struct PackedMaterial
    {
        float m_albedo[3];
        float m_metallicity;
        float m_emissivity[3];
        float m_roughness;
        // Texture-array locations of the six maps, 0xFFFFFFFF where a map is missing.
        uint m_albedoMap;
        uint m_emissivityMap;
        uint m_metallicityMap;
        uint m_roughnessMap;
        uint m_normalMap;
        uint m_aoMap;
        // 1.0 when bit 1 of the material's flags is set.
        float m_flag;
        uint m_reserved;
    };
    static_assert(sizeof(PackedMaterial) == 64, "shaders read 16 words per material");

    // One packed record per material of every scene in a GPU buffer. Each frame every material
    // is packed again on the thread pool, and only the records that changed go to the GPU,
    // scattered into place by one dispatch.
    class MaterialDataStore
    {
    public:
        static ErrorCode Create(uint count);
        static ErrorCode Destroy();
        static MaterialDataStore* GetInstance() { return s_instance; }

        static PackedMaterial packMaterial(const Material& material);

        // Once per frame, on s_store: code 5 when the store was not created.
        ErrorCode flushMaterialUpdates();

        // Parallel-for items of the flush.
        void packItem(uint index);
        void uploadItem(uint index);

        // The last uploaded record of each material id.
        PackedMaterial* m_materials = nullptr;
        // The ids changed in the current flush, in no particular order.
        uint* m_changedIds = nullptr;
        uint m_count = 0;
        Rendering::StorageBuffer<PackedMaterial> m_materialBuffer;

        // The state of the running flush, read by its items.
        const Material* m_packedMaterials = nullptr;
        uint m_changedCount = 0;
        PackedMaterial* m_uploadRecords = nullptr;
        uint* m_uploadIds = nullptr;

        // The one store; s_instance points at it while it is created.
        static MaterialDataStore s_store;
        static MaterialDataStore* s_instance;
    };
} // namespace Internal

REFLECT_TYPE(Internal::PackedMaterial, "Internal::PackedMaterial");
REFLECT_TYPE(Internal::MaterialDataStore, "Internal::MaterialDataStore");
