#pragma once

#include "Geometry/MarchingCubesTables.h"

#include <glm/common.hpp>
#include <glm/vec3.hpp>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace TestSupport
{
    // A scalar field sampled on a grid of sizeX × sizeY × sizeZ points, x fastest.
    struct SampledField
    {
        uint m_sizeX = 0;
        uint m_sizeY = 0;
        uint m_sizeZ = 0;
        std::vector<float> m_values;

        float at(uint x, uint y, uint z) const { return m_values[x + m_sizeX * (y + m_sizeY * z)]; }
    };

    // The triangles of a march: one vertex per cut grid edge, shared by every triangle on it.
    struct MarchedMesh
    {
        std::vector<glm::vec3> m_positions;
        std::vector<uint> m_indices;
    };

    // Marches the field's cells with the case tables, sample points at unit spacing from the
    // origin; vertices lie on the cut edges where the linear interpolation of the field meets
    // the threshold.
    inline MarchedMesh MarchCubes(const SampledField& field, float threshold)
    {
        using namespace Geometry::Internal;
        MarchedMesh mesh;
        std::unordered_map<uint64_t, uint> vertexOfEdge;
        for (uint z = 0; z + 1 < field.m_sizeZ; ++z)
            for (uint y = 0; y + 1 < field.m_sizeY; ++y)
                for (uint x = 0; x + 1 < field.m_sizeX; ++x)
                {
                    glm::uvec3 corners[8];
                    float values[8];
                    uint cubeCase = 0;
                    for (uint i = 0; i < 8; ++i)
                    {
                        corners[i] = glm::uvec3(x + g_cubeCorners[i][0], y + g_cubeCorners[i][1], z + g_cubeCorners[i][2]);
                        values[i] = field.at(corners[i].x, corners[i].y, corners[i].z);
                        cubeCase |= uint(values[i] < threshold) << i;
                    }
                    for (uint i = 0; i < g_numVertices[cubeCase]; ++i)
                    {
                        const uint edge = g_triTable[cubeCase * TRI_TABLE_STRIDE + i];
                        const uint a = g_edgeCorners[edge][0];
                        const uint b = g_edgeCorners[edge][1];
                        const glm::uvec3 low = glm::min(corners[a], corners[b]);
                        const uint axis = corners[a].x != corners[b].x ? 0 : corners[a].y != corners[b].y ? 1 : 2;
                        const uint64_t key = ((uint64_t(low.z) * field.m_sizeY + low.y) * field.m_sizeX + low.x) * 3 + axis;
                        const auto [slot, added] = vertexOfEdge.try_emplace(key, uint(mesh.m_positions.size()));
                        if (added)
                        {
                            const float t = (threshold - values[a]) / (values[b] - values[a]);
                            mesh.m_positions.push_back(glm::mix(glm::vec3(corners[a]), glm::vec3(corners[b]), t));
                        }
                        mesh.m_indices.push_back(slot->second);
                    }
                }
        return mesh;
    }
}
