#pragma once

#include "Error.h"
#include "Rendering/Buffer.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"
#include "TypeRecord.h"

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace Rendering
{
    struct RenderInstance;
}

// Ray queries on the GPU against the triangles of the scene. Rays, hits and ray counts live in
// storage buffers that the callers' kernels write and read; the CPU only records dispatches. The
// record layouts are those of Media/Shaders/Raytracing.glsl.
namespace Raytracing
{
    class TriangleStream;

    // 32 bytes a ray: traced from m_minDistance to m_maxDistance along a unit direction.
    struct Ray
    {
        glm::vec3 m_origin;
        float m_minDistance;
        glm::vec3 m_direction;
        float m_maxDistance;
    };
    static_assert(sizeof(Ray) == 32);

    // The 4-byte any-hit answers.
    constexpr uint RAY_ANY_MISS = 0;
    constexpr uint RAY_ANY_HIT = 1;

    // 16 bytes a ray: the first surface met. The shape indexes the stream's shape records and
    // instance constants; the primitive is the triangle's index within its mesh; the
    // barycentrics of the second and third corners are packed as two unorm16 values.
    struct ClosestHit
    {
        float m_distance;
        uint m_shapeIndex;
        uint m_primitiveIndex;
        uint m_barycentrics;
    };
    static_assert(sizeof(ClosestHit) == 16);

    // The shape (and primitive) of a ray that meets nothing; its distance is -1.
    constexpr uint RAY_MISS_SHAPE = 0xFFFFFFFFu;

    // One captured triangle in world space.
    struct CapturedTriangle
    {
        glm::vec3 m_v0;
        uint m_shapeIndex;
        glm::vec3 m_v1;
        uint m_primitiveIndex;
        glm::vec3 m_v2;
        uint m_reserved;
    };
    static_assert(sizeof(CapturedTriangle) == 48);

    // Where a captured instance's mesh lies in the vertex data store.
    struct ShapeRecord
    {
        uint m_firstIndex;
        uint m_baseVertex;
    };
    static_assert(sizeof(ShapeRecord) == 8);

    // The box around every captured triangle (w unused); all zeros while nothing is captured.
    struct StreamBounds
    {
        glm::vec4 m_min;
        glm::vec4 m_max;
    };
    static_assert(sizeof(StreamBounds) == 32);

    // An instance's 16 constant words as the draw commands' constants hold them.
    struct InstanceConstants
    {
        uint m_words[16];
    };
    static_assert(sizeof(InstanceConstants) == 64);

    // The engine's interface for batches of ray queries. A structure answers nothing until it
    // was built; afterwards it refers to the stream's buffers, so the owner builds right after
    // every capture. Main thread only.
    class AccelerationStructure
    {
    public:
        explicit AccelerationStructure(const TypeRecord* typeRecord) : m_typeRecord(typeRecord) {}
        virtual ~AccelerationStructure() = default;

        // Rebuilds over the triangles the stream holds now.
        virtual ErrorCode build(TriangleStream& triangleStream) = 0;
        // One 4-byte answer per traced ray: whether anything is in its way. The traced rays are
        // as many as `count` holds, or the ray buffer's capacity without it.
        virtual ErrorCode intersectAny(Rendering::BufferBase& rays, Rendering::BufferBase& hits,
                                       Rendering::BufferBase* count) = 0;
        // One 16-byte answer per traced ray: the first surface it hits, or the miss record.
        virtual ErrorCode intersectClosest(Rendering::BufferBase& rays, Rendering::BufferBase& hits,
                                           Rendering::BufferBase* count) = 0;
        // Bytes of GPU storage the structure holds.
        virtual uint64 getMemoryUsage() const { return 0; }

        // The concrete structure's record.
        const TypeRecord* m_typeRecord;
    };

    // The capture's program: AllocateTriangleBlocks, CheckForTriangleStreamOverflow and
    // ResolveTriangleStream are compute kernels; CaptureTriangles is drawn over the instances'
    // draw commands and writes the triangles from its vertex and geometry stages.
    class TriangleCaptureProgram : public Rendering::ProgramDeclaration<TriangleCaptureProgram>
    {
    public:
        static constexpr const char* s_name = "TriangleCapture";

        TriangleCaptureProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetAllocateTriangleBlocksKernel();
        static const Rendering::Kernel& GetCheckForTriangleStreamOverflowKernel();
        static const Rendering::Kernel& GetResolveTriangleStreamKernel();
        static const Rendering::Kernel& GetCaptureTrianglesKernel();

        uint m_drawCommandBuffer;
        uint m_meshDataBuffer;
        uint m_minBoundsXBuffer;
        uint m_rwMinBoundsXBuffer;
        uint m_minBoundsYBuffer;
        uint m_rwMinBoundsYBuffer;
        uint m_minBoundsZBuffer;
        uint m_rwMinBoundsZBuffer;
        uint m_maxBoundsXBuffer;
        uint m_rwMaxBoundsXBuffer;
        uint m_maxBoundsYBuffer;
        uint m_rwMaxBoundsYBuffer;
        uint m_maxBoundsZBuffer;
        uint m_rwMaxBoundsZBuffer;
        uint m_rwAABBBuffer;
        uint m_rwShapeBuffer;
        uint m_rwMeshDataBuffer;
        uint m_rwTriangleBuffer;
        uint m_triangleBlockBuffer;
        uint m_rwTriangleBlockBuffer;
        uint m_triangleCountBuffer;
        uint m_rwTriangleCountBuffer;
        uint m_rwAsyncReadbackBuffer;
        uint m_triangleOffsetBuffer;
        uint m_maxTriangleCount;
        uint m_shapeCount;
        uint m_count;
    };

    // The world-space triangles of a list of render instances, captured on the GPU into flat
    // storage, with one shape record and one copy of the instance constants per captured
    // instance and the bounding box of all triangles. The triangle storage has a fixed size on
    // the GPU: the count it needed comes back five captures later, and the storage is then made
    // half as large again as that count. Main thread only.
    class TriangleStream
    {
    public:
        static constexpr uint maxShapeCount = 32768;
        static constexpr uint maxTriangleCount = 524288;

        TriangleStream();
        ~TriangleStream();
        TriangleStream(const TriangleStream&) = delete;
        TriangleStream& operator=(const TriangleStream&) = delete;

        // (Re)creates every buffer, the triangles' at `triangleCapacity`, and clears the stream.
        ErrorCode create(uint triangleCapacity = maxTriangleCount);
        ErrorCode destroy();
        // Forgets every captured shape and triangle.
        ErrorCode clear();
        // Appends the triangles of `count` instances. Shapes past maxShapeCount since the last
        // clear are left out.
        ErrorCode capture(const Rendering::RenderInstance* instances, uint count);

        Rendering::StorageBuffer<uint>& getTriangleCountBuffer() { return m_triangleCountBuffer; }
        bool isCreated() const { return m_triangleCountBuffer.getBuffer() != 0; }
        uint getTriangleCapacity() const { return m_triangleBuffer.getElementCount(); }

        static TriangleCaptureProgram s_program;

        const TypeRecord* m_typeRecord;
        uint m_shapeCount = 0;
        Rendering::StorageBuffer<StreamBounds> m_aabbBuffer;
        Rendering::StorageBuffer<ShapeRecord> m_shapeBuffer;
        Rendering::StorageBuffer<InstanceConstants> m_meshDataBuffer;
        Rendering::StorageBuffer<float> m_minBoundsXBuffer;
        Rendering::StorageBuffer<float> m_minBoundsYBuffer;
        Rendering::StorageBuffer<float> m_minBoundsZBuffer;
        Rendering::StorageBuffer<float> m_maxBoundsXBuffer;
        Rendering::StorageBuffer<float> m_maxBoundsYBuffer;
        Rendering::StorageBuffer<float> m_maxBoundsZBuffer;
        Rendering::StorageBuffer<CapturedTriangle> m_triangleBuffer;
        Rendering::StorageBuffer<uint> m_triangleCountBuffer;
        Rendering::StorageBuffer<uint> m_asyncReadbackBuffers[Rendering::FRAME_POOL_COUNT];
        // The ring index and the frame of its last step.
        Rendering::AsyncReadback<uint> m_asyncReadback;

    private:
        // The six bounds buffers and the triangles at one capacity.
        ErrorCode createTriangleStorage(uint capacity);
    };
}

REFLECT_TYPE(Raytracing::AccelerationStructure, "Raytracing::AccelerationStructure");
REFLECT_TYPE(Raytracing::TriangleStream, "Raytracing::TriangleStream");
REFLECT_TYPE(Raytracing::TriangleCaptureProgram, "Raytracing::TriangleCaptureProgram");
