#pragma once

#include "Raytracing/Raytracing.h"
#include "Rendering/ContextSwitch.h"

namespace Raytracing
{
    // The brick grid and the number of triangles it was built over, as the build writes it for the later passes and the
    // trace (Media/Shaders/Brickmap.glsl).
    struct VoxelConfig
    {
        glm::vec3 m_min;
        float m_brickSize;
        glm::uvec3 m_gridSize;
        uint m_triangleCount;
    };
    static_assert(sizeof(VoxelConfig) == 32);

    // The storage of one build, derived from the stream's triangle capacity only, so that a steady scene re-creates
    // nothing from frame to frame.
    struct BrickmapSizes
    {
        uint m_side = 0;
        uint m_maxBrickTotal = 0;
        uint m_maxReferenceCount = 0;
        uint m_maxVoxelCount = 0;
    };

    // The indirect-argument steps of the build and the trace, and the voxel configuration.
    class BrickmapProgram : public Rendering::ProgramDeclaration<BrickmapProgram>
    {
    public:
        static constexpr const char* s_name = "Brickmap";

        BrickmapProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetWriteArgsKernel();
        static const Rendering::Kernel& GetWriteBrickCountKernel();
        static const Rendering::Kernel& GetWriteVoxelConfigKernel();

        uint m_aabbBuffer;
        uint m_countBuffer;
        uint m_drawCommandBuffer;
        uint m_dispatchCommandBuffer;
        uint m_brickBuffer;
        uint m_brickCountBuffer;
        uint m_voxelBrickBuffer;
        uint m_voxelBrickCountBuffer;
        uint m_voxelCountBuffer;
        uint m_voxelCounterBuffer;
        uint m_triangleCountBuffer;
        uint m_voxelConfigBuffer;
        uint m_rwVoxelConfigBuffer;
        uint m_rayBuffer;
        uint m_rayHitBuffer;
        uint m_bufferDimensions;
        uint m_maxBrickCount;
        uint m_brickDensity;
        uint m_firstIndex;
        uint m_baseVertex;
        uint m_groupSize;
        uint m_count;
    };

    // The build's passes: triangles to brick references, bricks refined into voxels, and the voxels' triangle lists.
    class BrickmapBuildProgram : public Rendering::ProgramDeclaration<BrickmapBuildProgram>
    {
    public:
        static constexpr const char* s_name = "BrickmapBuild";

        BrickmapBuildProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetClearBricksKernel();
        static const Rendering::Kernel& GetWriteBricksKernel();
        static const Rendering::Kernel& GetAllocateVoxelsKernel();
        static const Rendering::Kernel& GetClearVoxelsKernel();
        static const Rendering::Kernel& GetWriteVoxelsKernel();
        static const Rendering::Kernel& GetAllocateTriangleListsKernel();
        static const Rendering::Kernel& GetWriteTriangleListsKernel();
        static const Rendering::Kernel& GetWriteReferencesKernel();

        uint m_brickBuffer;
        uint m_brickCountBuffer;
        uint m_brickListBuffer;
        uint m_brickListCountBuffer;
        uint m_voxelBuffer;
        uint m_voxelBrickBuffer;
        uint m_voxelCountBuffer;
        uint m_voxelCounterBuffer;
        uint m_voxelListBuffer;
        uint m_voxelListCountBuffer;
        uint m_voxelTriangleBuffer;
        uint m_voxelTriangleCountBuffer;
        uint m_referenceBuffer;
        uint m_referenceCountBuffer;
        uint m_triangleBuffer;
        uint m_voxelConfigBuffer;
        uint m_maxReferenceCount;
        uint m_maxVoxelCount;
        uint m_voxelDensity;
    };

    // The irregular option's pass: every voxel learns its brick and its cell.
    class BrickmapOptimizeProgram : public Rendering::ProgramDeclaration<BrickmapOptimizeProgram>
    {
    public:
        static constexpr const char* s_name = "BrickmapOptimize";

        BrickmapOptimizeProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetWriteCellsKernel();

        uint m_brickBuffer;
        uint m_voxelCellBuffer;
        uint m_voxelBrickBuffer;
        uint m_voxelCounterBuffer;
        uint m_voxelConfigBuffer;
    };

    // The queries: one thread per ray.
    class BrickmapTraceProgram : public Rendering::ProgramDeclaration<BrickmapTraceProgram>
    {
    public:
        static constexpr const char* s_name = "BrickmapTrace";

        BrickmapTraceProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetTraceRaysKernel();
        static const Rendering::Kernel& GetFillWithMissesKernel();
        static const Rendering::Kernel& GetWriteRayKeysKernel();

        uint m_brickBuffer;
        uint m_voxelBuffer;
        uint m_voxelCellBuffer;
        uint m_voxelBrickBuffer;
        uint m_voxelCountBuffer;
        uint m_voxelTriangleBuffer;
        uint m_voxelConfigBuffer;
        uint m_triangleBuffer;
        uint m_rayBuffer;
        uint m_rayCountBuffer;
        uint m_rayHitBuffer;
        uint m_rayCount;
        uint m_rayKeyBuffer;
        uint m_rayOrderBuffer;
    };

    // A two-level uniform grid over the triangles of a triangle stream, built and traced on the GPU: bricks over the
    // stream's box, the bricks that triangles touch refined into voxels, each voxel with the list of its triangles. The
    // CPU sizes the storage from the stream's capacity and records dispatches; every count stays on the GPU. Main
    // thread only.
    class Brickmap : public AccelerationStructure
    {
    public:
        Brickmap();
        ~Brickmap() override;
        Brickmap(const Brickmap&) = delete;
        Brickmap& operator=(const Brickmap&) = delete;

        ErrorCode build(TriangleStream& triangleStream) override;
        ErrorCode intersectAny(Rendering::BufferBase& rays, Rendering::BufferBase& hits,
                               Rendering::BufferBase* count) override;
        ErrorCode intersectClosest(Rendering::BufferBase& rays, Rendering::BufferBase& hits,
                                   Rendering::BufferBase* count) override;
        uint64 getMemoryUsage() const override;

        ErrorCode destroy();

        // The storage a stream of n triangles of capacity needs (n at most 2^31).
        BrickmapSizes computeSizes(uint triangleCapacity) const;

        static constexpr uint maxPrimitiveCount = 2147483648u;

        static BrickmapProgram s_program;
        static BrickmapBuildProgram s_buildProgram;
        static BrickmapOptimizeProgram s_optimizeProgram;
        static BrickmapTraceProgram s_traceProgram;
        static Rendering::ContextSwitch s_hasCountSwitch;
        static Rendering::ContextSwitch s_drawHeatmapSwitch;
        static Rendering::ContextSwitch s_isIrregularSwitch;
        static Rendering::ContextSwitch s_occlusionQuerySwitch;
        static Rendering::ContextSwitch s_sortedRaysSwitch;

        bool m_isIrregular = false;
        float m_brickDensity = 0.12f;
        float m_voxelAllocationFactor = 0.2f;
        float m_voxelDensity = 2.4f;
        TriangleStream* m_sourceStream = nullptr;
        Rendering::StorageBuffer<uint> m_brickBuffer;
        Rendering::StorageBuffer<uint> m_brickCountBuffer;
        Rendering::StorageBuffer<glm::uvec2> m_brickListBuffer;
        Rendering::StorageBuffer<uint> m_brickListCountBuffer;
        Rendering::StorageBuffer<uint> m_voxelBuffer;
        Rendering::StorageBuffer<uint> m_voxelCellBuffer;
        Rendering::StorageBuffer<uint> m_voxelBrickBuffer;
        Rendering::StorageBuffer<uint> m_voxelCountBuffer;
        Rendering::StorageBuffer<uint> m_voxelCounterBuffer;
        Rendering::StorageBuffer<glm::uvec4> m_voxelListBuffer;
        Rendering::StorageBuffer<uint> m_voxelListCountBuffer;
        // The voxels' triangle lists reuse the brick list's storage once it is consumed.
        Rendering::StorageBuffer<glm::uvec2>& m_voxelTriangleBuffer = m_brickListBuffer;
        Rendering::StorageBuffer<uint> m_voxelTriangleCountBuffer;
        Rendering::StorageBuffer<VoxelConfig> m_voxelConfigBuffer;
        // The triangle-to-brick references live where the voxel list is written later.
        Rendering::StorageBuffer<glm::uvec4>& m_referenceBuffer = m_voxelListBuffer;
        Rendering::StorageBuffer<uint> m_referenceCountBuffer;
        // Closest-hit rays' sort keys, then the order they are traced in.
        Rendering::StorageBuffer<uint> m_rayKeyBuffer;
        Rendering::StorageBuffer<uint> m_rayOrderBuffer;

    private:
        ErrorCode createStorage(const BrickmapSizes& sizes);
        ErrorCode runPasses(TriangleStream& triangleStream, const BrickmapSizes& sizes);
        ErrorCode writeCells(const Rendering::BufferRange& dispatchCommand);
        ErrorCode traceRays(Rendering::BufferBase& rays, Rendering::BufferBase& hits, Rendering::BufferBase* count);
        ErrorCode dispatchTrace(const Rendering::Kernel& kernel, Rendering::BufferBase& rays,
                                Rendering::BufferBase* count);
        ErrorCode sortRays(Rendering::BufferBase& rays, Rendering::BufferBase& count);
    };

    // Runs WriteArgs of "Brickmap" into the command so that it covers element 0 of the count buffer with groups of the
    // current compute kernel's width; the caller's program and kernel are current again afterwards.
    ErrorCode WriteIndirectArgs(const Rendering::BufferRange& dispatchCommand, Rendering::BufferBase& countBuffer);
    // The same over the brick grid of the bound voxel configuration.
    ErrorCode WriteBrickCount(const Rendering::BufferRange& dispatchCommand);
} // namespace Raytracing

REFLECT_TYPE(Raytracing::Brickmap, "Raytracing::Brickmap");
REFLECT_TYPE(Raytracing::BrickmapProgram, "Raytracing::BrickmapProgram");
REFLECT_TYPE(Raytracing::BrickmapBuildProgram, "Raytracing::BrickmapBuildProgram");
REFLECT_TYPE(Raytracing::BrickmapOptimizeProgram, "Raytracing::BrickmapOptimizeProgram");
REFLECT_TYPE(Raytracing::BrickmapTraceProgram, "Raytracing::BrickmapTraceProgram");
