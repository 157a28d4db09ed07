#pragma once

#include "Rendering/Buffer.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"
#include "Scene.h"
#include "TypeRecord.h"

#include <vector>

namespace Rendering
{
    struct RenderInstance;
}

namespace Particles::Internal
{
    // The frame's draws of a list of mesh instances: one render instance, draw command and block
    // of per-instance constants for every live instance that names a mesh, in the order the
    // gather listed them (not deterministic).
    struct MeshInstanceDraws
    {
        Rendering::RenderInstance* m_instances = nullptr;
        uint m_count = 0;
        Rendering::BufferRange m_drawCommandBuffer;
        Rendering::BufferRange m_meshDataBuffer;
    };

    // Fills the draws of the instances (clones already expanded by the caller) on the thread
    // pool; handles that do not resolve and instances without a mesh are skipped.
    ErrorCode GatherMeshInstances(const std::vector<ObjectRef<Instance>>& instances, MeshInstanceDraws& draws);

    // Tables from which particle kernels pick triangles of the frame's draws: per draw its first
    // triangle in draw order, the total triangle count and, after scanTriangles, the running sum
    // of the triangles' world-space areas. Capacities follow a CPU estimate and the count read
    // back five frames late; buffers only grow.
    class ParticleMesh
    {
    public:
        ParticleMesh();
        ~ParticleMesh();
        ParticleMesh(const ParticleMesh&) = delete;
        ParticleMesh& operator=(const ParticleMesh&) = delete;

        // Uniform tables for the draws of the range.
        ErrorCode scanInstances(const Rendering::BufferRange& drawCommandBuffer);
        // Uniform and area-weighted tables; instanceBuffer holds drawCommandBuffer.m_count
        // instances in the order of the draws, meshDataBuffer their constants.
        ErrorCode scanTriangles(const Rendering::RenderInstance* instanceBuffer,
                                const Rendering::BufferRange& drawCommandBuffer,
                                const Rendering::BufferRange& meshDataBuffer);

        const TypeRecord* m_typeRecord;
        Rendering::StorageBuffer<uint> m_instanceIndexBuffer;
        Rendering::StorageBuffer<float> m_triangleAreaBuffer;
        Rendering::StorageBuffer<uint> m_triangleCountBuffer;
        Rendering::StorageBuffer<float> m_triangleIndexBuffer;
        Rendering::AsyncReadback<uint> m_asyncTriangleCount;
        Rendering::StorageBuffer<uint> m_asyncTriangleCountBuffers[Rendering::FRAME_POOL_COUNT];

    private:
        // Both scans' first passes: each draw's first triangle in m_instanceIndexBuffer.
        ErrorCode writeInstanceTables(const Rendering::BufferRange& drawCommandBuffer);
    };

    // The kernels of the two scans. WriteTriangleBuffer runs both as a draw over the owner's draw
    // commands and as an indirect compute pass.
    class ParticleMeshProgram : public Rendering::ProgramDeclaration<ParticleMeshProgram>
    {
    public:
        static constexpr const char* s_name = "ParticleMesh";

        ParticleMeshProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetWriteInstanceBufferKernel();
        static const Rendering::Kernel& GetWriteTriangleBufferKernel();
        static const Rendering::Kernel& GetWriteTriangleArgsKernel();
        static const Rendering::Kernel& GetWriteTriangleCountKernel();

        uint m_meshDataBuffer;
        uint m_drawCommandBuffer;
        uint m_dispatchCommandBuffer;
        uint m_asyncReadbackBuffer;
        uint m_instanceIndexBuffer;
        uint m_triangleAreaBuffer;
        uint m_triangleCountBuffer;
        uint m_triangleIndexBuffer;
        uint m_maxTriangleCount;
        uint m_instanceCount;
        uint m_groupSize;
    };

    extern ParticleMeshProgram g_particleMeshProgram;
}

REFLECT_TYPE(Particles::Internal::ParticleMesh, "Particles::Internal::ParticleMesh");
REFLECT_TYPE(Particles::Internal::ParticleMeshProgram, "Particles::Internal::ParticleMeshProgram");
