#pragma once

#include "Rendering/Program.h"
#include "TypeRecord.h"

#include <glm/vec4.hpp>

namespace Procedurals
{
    // The program that builds a mesh component's distance field: CaptureTriangles is drawn over
    // the component's instances and writes their triangles from its geometry stage; the other
    // kernels sort the triangles into tiles of 4x4x4 cells, take exact distances near the
    // surface and spread them over the grid (Media/Shaders/GenerateSDF.*).
    class GenerateSDFProgram : public Rendering::ProgramDeclaration<GenerateSDFProgram>
    {
    public:
        static constexpr const char* s_name = "GenerateSDF";
        // The triangles a subtile takes before its tile is split further.
        static constexpr uint MAX_TRIANGLE_COUNT_PER_TILE = 128;

        GenerateSDFProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetCaptureTrianglesKernel();
        static const Rendering::Kernel& GetClearCountersKernel();
        static const Rendering::Kernel& GetScatterReferencesKernel();
        static const Rendering::Kernel& GetTileSplittingKernel();
        static const Rendering::Kernel& GetSortReferencesKernel();
        static const Rendering::Kernel& GetGenerateSDFKernel();
        static const Rendering::Kernel& GetResolveSDFKernel();
        static const Rendering::Kernel& GetFastClearKernel();
        static const Rendering::Kernel& GetJumpFloodingKernel();
        static const Rendering::Kernel& GetFastSweepingKernel();
        static const Rendering::Kernel& GetWriteClearTileCountKernel();
        static const Rendering::Kernel& GetWriteSDFArgsKernel();

        uint m_meshDataBuffer;
        uint m_sdfBuffer;
        uint m_jfaBuffer;
        uint m_rwJfaBuffer;
        uint m_voxelBuffer;
        uint m_triangleBuffer;
        uint m_triangleDataBuffer;
        uint m_triangleIndexBuffer;
        uint m_triangleCountBuffer;
        uint m_triangleOffsetBuffer;
        uint m_referenceBuffer;
        uint m_referenceCountBuffer;
        uint m_clearTileBuffer;
        uint m_clearTileCountBuffer;
        uint m_occupiedTileBuffer;
        uint m_occupiedTileIndexBuffer;
        uint m_occupiedTileCountBuffer;
        uint m_subtileBuffer;
        uint m_subtileCountBuffer;
        uint m_tileCountBuffer;
        uint m_dispatchCommandBuffer;
        uint m_asyncReadbackBuffer;
        uint m_groupSize;
        uint m_gridScale;
        uint m_gridBias;
        uint m_gridDimensions;
        uint m_maxSubtileCount;
        uint m_maxTriangleCount;
        uint m_maxReferenceCount;
        uint m_maxTriangleCountPerTile;
        uint m_sweepDirection;
        uint m_jfaPassIndex;
        uint m_jfaPassCount;
        uint m_jfaDirection;
    };

    // A captured triangle as the builder stores it: its corners in world space (w unused).
    struct SDFTriangle
    {
        glm::vec4 m_v0;
        glm::vec4 m_v1;
        glm::vec4 m_v2;
    };
    static_assert(sizeof(SDFTriangle) == 48);
}

REFLECT_TYPE(Procedurals::GenerateSDFProgram, "Procedurals::GenerateSDFProgram");
