#pragma once

#include "TypeRecord.h"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <atomic>

namespace Rendering
{
    enum : uint
    {
        RENDER_INSTANCE_FLAG_DOUBLE_SIDED = 1,
        RENDER_INSTANCE_FLAG_RAYTRACED = 2,
        RENDER_INSTANCE_FLAG_MESH = 4,
    };

    // One drawn mesh instance as every pass, gatherer and GPU kernel sees it: 48 words, copied
    // whole into the per-frame instance lists.
    struct RenderInstance
    {
        uint m_flags;
        uint m_firstIndex;
        uint m_baseVertex;
        uint m_indexCount;
        float m_opacity;
        int m_textureHandle;
        uint m_meshId;
        uint m_materialId;
        uint m_instanceId;
        uint m_renderPassIndex;
        glm::vec3 m_boundsMin;
        glm::vec3 m_boundsMax;
        glm::mat4 m_worldMatrix;
        glm::mat4 m_previousWorldMatrix;
    };
    static_assert(sizeof(RenderInstance) == 48 * 4, "the GPU reads render instances as 48 words");

    enum : uint
    {
        RENDER_PASS_FLAG_OPAQUE = 1,
        RENDER_PASS_FLAG_RAYTRACED = 2,
        RENDER_PASS_FLAG_SHADOWS = 4,
    };

    // What the scene reads of a render pass: its flags, and the registry that mesh records
    // index. The passes themselves, with their pipeline states and draws, belong to the renderer.
    struct RenderPass
    {
        static constexpr uint MAX_RENDER_PASS_COUNT = 256;

        uint m_flags = 0;
        uint m_index = 0;

        // Filled before main, one entry per registered pass in registration order.
        static inline RenderPass* s_renderPasses[MAX_RENDER_PASS_COUNT] = {};
        static inline std::atomic<uint> s_renderPassCount{0};

        // The flags of the registered pass with this index; 0 for an index that names none.
        static uint GetFlags(uint index)
        {
            if (index >= s_renderPassCount.load(std::memory_order_relaxed) || index >= MAX_RENDER_PASS_COUNT)
                return 0;
            const RenderPass* pass = s_renderPasses[index];
            return pass ? pass->m_flags : 0;
        }
    };
}

REFLECT_TYPE(Rendering::RenderInstance, "Rendering::RenderInstance");
