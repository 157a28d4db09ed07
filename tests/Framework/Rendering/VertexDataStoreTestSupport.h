#pragma once

#include "Rendering/VertexDataStore.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace TestSupport
{
    // One vertex of the vertex data store as the engine lays it out, for tests that write meshes
    // into the store or read generated ones back.
    struct StoreVertex
    {
        glm::vec3 m_position{0.0f};
        float m_pad0 = 0.0f;
        glm::vec3 m_normal{0.0f, 1.0f, 0.0f};
        float m_pad1 = 0.0f;
        glm::vec2 m_texcoords{0.0f};
        glm::vec2 m_texcoords2{0.0f};
    };
    static_assert(sizeof(StoreVertex) == Rendering::VertexDataStore::VERTEX_SIZE);
}
