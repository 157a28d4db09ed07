/*
 * Builds sphere meshes and places triangle meshes in a scene with real vertex and index data.
 * Icosphere() produces positions and indices on the CPU; AddMeshInstance() uploads such a mesh to
 * the shared vertex data store, records where it landed in a mesh object, and ties that to a
 * transform and an instance. The upload needs a current GL context and an existing store, while
 * the sphere needs neither.
 */
#pragma once

#include "Rendering/VertexDataStore.h"
#include "Scene.h"

#include <GL/glew.h>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <array>
#include <map>
#include <utility>
#include <vector>

namespace TestSupport
{
    // Every three consecutive indices form one triangle, and they count from this mesh's own first
    // position.
    struct TriangleMesh
    {
        std::vector<glm::vec3> m_positions;
        std::vector<uint> m_indices;
    };

    // An icosahedron subdivided `levels` times (20 * 4^levels triangles) with its corners on the
    // sphere of `radius` about the origin, every face counter-clockwise seen from outside.
    inline TriangleMesh Icosphere(float radius, uint levels)
    {
        // This is the golden ratio, about 1.618. The twelve corners built from 1 and t are all
        // about 1.902 from the origin, so they are normalised before subdivision.
        const float t = (1.0f + std::sqrt(5.0f)) * 0.5f;
        std::vector<glm::vec3> positions = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                            {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
        std::vector<std::array<uint, 3>> faces = {
            {0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
            {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
            {3, 8, 9},  {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
        for (glm::vec3& position : positions)
            position = glm::normalize(position);
        for (uint level = 0; level < levels; ++level)
        {
            // Neighbouring faces share an edge, and the map gives both the same middle corner, so
            // the surface stays closed without duplicates. One level turns 12 corners and 30 edges
            // into 42 corners.
            std::map<std::pair<uint, uint>, uint> middles;
            const auto middle = [&](uint a, uint b) {
                // Two faces walk their common edge in opposite directions, so the key is ordered
                // to make (a, b) and (b, a) the same edge.
                const std::pair<uint, uint> key(std::min(a, b), std::max(a, b));
                const auto found = middles.find(key);
                if (found != middles.end())
                    return found->second;
                // Normalising the sum puts the middle back on the unit sphere, and halving it
                // first would not change the direction.
                positions.push_back(glm::normalize(positions[a] + positions[b]));
                return middles[key] = uint(positions.size() - 1);
            };
            std::vector<std::array<uint, 3>> finer;
            for (const auto& f : faces)
            {
                const uint ab = middle(f[0], f[1]);
                const uint bc = middle(f[1], f[2]);
                const uint ca = middle(f[2], f[0]);
                // Each face becomes three corner triangles and one central triangle, all listed in
                // the parent's winding order.
                finer.insert(finer.end(), {{f[0], ab, ca}, {f[1], bc, ab}, {f[2], ca, bc}, {ab, bc, ca}});
            }
            // The list is replaced only after the loop, which is still iterating over the old
            // faces.
            faces = std::move(finer);
        }
        TriangleMesh mesh;
        // The radius is applied last because subdivision normalises every new corner to length 1.
        for (const glm::vec3& position : positions)
            mesh.m_positions.push_back(position * radius);
        // Each face is taken by value, so the swap below changes only this copy.
        for (auto f : faces)
        {
            const glm::vec3& a = mesh.m_positions[f[0]];
            const glm::vec3 normal = glm::cross(mesh.m_positions[f[1]] - a, mesh.m_positions[f[2]] - a);
            // The sphere is centred on the origin, so a corner's position also points outward. A
            // negative dot product means the face looks inward, and swapping two corners turns it
            // round.
            if (glm::dot(normal, a) < 0.0f)
                std::swap(f[1], f[2]);
            mesh.m_indices.insert(mesh.m_indices.end(), {f[0], f[1], f[2]});
        }
        return mesh;
    }

    // The mesh written into the vertex data store (positions only) and placed in the scene: a
    // mesh object with its box, a transform and an instance of both.
    inline ObjectRef<Instance> AddMeshInstance(Scene& scene, const TriangleMesh& mesh, const glm::mat4& world)
    {
        // A position of 12 bytes and 36 bytes of padding make the 48-byte stride of the store. The
        // assertion below matters because the upload offset is computed from this size.
        struct Vertex
        {
            glm::vec3 m_position;
            float m_pad[9];
        };
        static_assert(sizeof(Vertex) == Rendering::VertexDataStore::VERTEX_SIZE);
        Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
        Mesh initial;
        if (!store->allocateVertexBlock(uint(mesh.m_positions.size()), initial.m_baseVertex) ||
            !store->allocateIndexBlock(uint(mesh.m_indices.size()), initial.m_firstIndex))
            return {};
        std::vector<Vertex> vertices(mesh.m_positions.size());
        // The box starts inverted so that the first vertex sets both corners; a mesh without
        // positions would keep it inverted.
        initial.m_boundsMin = glm::vec3(1e30f);
        initial.m_boundsMax = glm::vec3(-1e30f);
        for (size_t i = 0; i < vertices.size(); ++i)
        {
            vertices[i].m_position = mesh.m_positions[i];
            initial.m_boundsMin = glm::min(initial.m_boundsMin, mesh.m_positions[i]);
            initial.m_boundsMax = glm::max(initial.m_boundsMax, mesh.m_positions[i]);
        }
        // m_baseVertex counts vertices and m_firstIndex counts 4-byte indices, so each is scaled
        // by its own element size. The indices are uploaded unchanged, still relative to the mesh,
        // so a reader has to add m_baseVertex.
        glNamedBufferSubData(store->m_vertexBuffer->getBuffer(), GLintptr(initial.m_baseVertex) * GLintptr(sizeof(Vertex)),
                             GLsizeiptr(vertices.size() * sizeof(Vertex)), vertices.data());
        glNamedBufferSubData(store->m_indexBuffer->getBuffer(), GLintptr(initial.m_firstIndex) * 4,
                             GLsizeiptr(mesh.m_indices.size() * 4), mesh.m_indices.data());
        initial.m_indexCount = uint(mesh.m_indices.size());
        const ObjectRef<Mesh> meshObject = scene.createObject<Mesh>(&initial);
        const ObjectRef<Transform> transform = scene.createObject<Transform>();
        if (!meshObject.isValid() || !transform.isValid())
            return {};
        transform.resolve()->m_worldMatrix = world;
        // Equal current and previous matrices mean the instance starts without apparent motion.
        transform.resolve()->m_previousWorldMatrix = world;
        const ObjectRef<Instance> instance = scene.createObject<Instance>();
        if (Instance* record = instance.resolve())
        {
            record->m_mesh = meshObject;
            record->m_transform = transform;
            record->m_flags = 0;
        }
        return instance;
    }
}
