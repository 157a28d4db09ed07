#pragma once

#include "TypeRecord.h"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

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
}

REFLECT_TYPE(Rendering::RenderInstance, "Rendering::RenderInstance");
