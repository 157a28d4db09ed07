// Marching cubes over a sampled field. The field's samples are the corners of the cells, so a
// grid of n samples per axis has n - 1 cells per axis. EvaluateCells lists the cells that the
// iso-surface cuts and reserves their triangle vertices; WriteMarchingCubesArgs sizes the
// dispatch of EmitTriangles, which writes every triangle with three vertices of its own from
// FirstIndex and BaseVertex on, at most MaxTriangleCount of them.
//
// VertexCountBuffer holds {vertices of all triangles the field needs, indices written}: the
// first is what the read-back reports (as triangles), the second what the mesh's record says
// is drawn.
#include "DispatchGroups.glsl"

uniform uvec3 GridResolution;

layout(std430) buffer VertexCountBuffer
{
    uint VertexCounts[];
};

// Corner i of a cell, and the two corners of edge e, as in the case tables.
const uvec3 CUBE_CORNERS[8] = uvec3[8](uvec3(0u, 0u, 0u), uvec3(1u, 0u, 0u), uvec3(1u, 0u, 1u), uvec3(0u, 0u, 1u),
                                       uvec3(0u, 1u, 0u), uvec3(1u, 1u, 0u), uvec3(1u, 1u, 1u), uvec3(0u, 1u, 1u));
const uvec2 EDGE_CORNERS[12] = uvec2[12](uvec2(0u, 1u), uvec2(1u, 2u), uvec2(2u, 3u), uvec2(3u, 0u), uvec2(4u, 5u),
                                         uvec2(5u, 6u), uvec2(6u, 7u), uvec2(7u, 4u), uvec2(0u, 4u), uvec2(1u, 5u),
                                         uvec2(2u, 6u), uvec2(3u, 7u));
const uint TRI_TABLE_STRIDE = 16u;

#if defined(FW_KERNEL_EvaluateCells) || defined(FW_KERNEL_EmitTriangles)
// The field's samples, read at the corners as an image: llvmpipe loads an image's texels for
// less than it fetches a texture's.
layout(r16f) readonly uniform image3D SDFImage;
uniform float IsoSurfaceThreshold;

layout(std430) buffer CellBuffer
{
    uint Cells[];
};

layout(std430) buffer CellCountBuffer
{
    uint CellCount;
};

// The first triangle vertex of each listed cell.
layout(std430) buffer VertexIndexBuffer
{
    uint CellFirstVertices[];
};

layout(std430) readonly buffer NumVerticesBuffer
{
    uint NumVertices[];
};

// Bit i of the case: corner i lies below the threshold.
uint LoadCell(uvec3 cell, out float values[8])
{
    uint cubeCase = 0u;
    for (uint i = 0u; i < 8u; ++i)
    {
        values[i] = imageLoad(SDFImage, ivec3(cell + CUBE_CORNERS[i])).x;
        cubeCase |= uint(values[i] < IsoSurfaceThreshold) << i;
    }
    return cubeCase;
}
#endif

#ifdef FW_KERNEL_EvaluateCells
_kernel void EvaluateCells()
{
    const uvec3 cell = gl_GlobalInvocationID;
    if (any(greaterThanEqual(cell + 1u, GridResolution)))
        return;
    float values[8];
    const uint count = NumVertices[LoadCell(cell, values)];
    if (count == 0u)
        return;
    const uint slot = atomicAdd(CellCount, 1u);
    Cells[slot] = cell.x + GridResolution.x * (cell.y + GridResolution.y * cell.z);
    CellFirstVertices[slot] = atomicAdd(VertexCounts[0], count);
}
#endif

#ifdef FW_KERNEL_WriteMarchingCubesArgs
layout(std430) readonly buffer CellCountBuffer
{
    uint CellCount;
};

layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[];
};

uniform uint GroupSize;

_kernel void WriteMarchingCubesArgs()
{
    // At least one group: its first thread writes the counts also when no cell is cut.
    const uint groups = max((CellCount + GroupSize - 1u) / GroupSize, 1u);
    DispatchCommand[0] = min(groups, 65535u);
    DispatchCommand[1] = (groups + 65534u) / 65535u;
    DispatchCommand[2] = 1u;
}
#endif

#if defined(FW_KERNEL_EmitTriangles) || defined(FW_KERNEL_WriteProceduralMesh)
layout(std430) writeonly buffer ProceduralMeshBuffer
{
    uvec4 ProceduralMeshes[];
};

uniform uint ProceduralMeshIndex;

// x: the mesh's index count; a stream index past the records (none this frame) writes nothing.
void WriteMeshRecord(uint indexCount)
{
    if (ProceduralMeshIndex < uint(ProceduralMeshes.length()))
        ProceduralMeshes[ProceduralMeshIndex] = uvec4(indexCount, 0u, 0u, 0u);
}
#endif

#if defined(FW_KERNEL_EmitTriangles) || defined(FW_KERNEL_WriteProceduralVertexCount)
layout(std430) writeonly buffer AsyncReadbackBuffer
{
    uint ReadbackTriangleCount;
};
#endif

#ifdef FW_KERNEL_EmitTriangles
layout(std430) writeonly buffer IndexBuffer
{
    uint Indices[];
};

// 12 floats per vertex: position, pad, normal, pad, two texture coordinate pairs.
layout(std430) writeonly buffer VertexBuffer
{
    float Vertices[];
};

layout(std430) readonly buffer TriangleTableBuffer
{
    uint TriangleTable[];
};

// The field filtered, for its gradient between the samples.
uniform sampler3D SDFBuffer;

// The grid's corner and extent in the mesh's space.
uniform vec3 GridBias;
uniform vec3 GridScale;
uniform vec3 GridResolutionInverse;
// The steps of the gradient's central differences, in texture coordinates.
uniform vec3 FieldDerivatives;
uniform uint MaxTriangleCount;
uniform uint FirstIndex;
uniform uint BaseVertex;

const uint VERTEX_STRIDE = 12u;

float SampleField(vec3 uvw)
{
    return textureLod(SDFBuffer, uvw, 0.0).x;
}

// The field's gradient at a point given in sample units, in the mesh's space.
vec3 FieldGradient(vec3 samplePoint)
{
    const vec3 uvw = (samplePoint + 0.5) * GridResolutionInverse;
    const vec3 dx = vec3(FieldDerivatives.x, 0.0, 0.0);
    const vec3 dy = vec3(0.0, FieldDerivatives.y, 0.0);
    const vec3 dz = vec3(0.0, 0.0, FieldDerivatives.z);
    const vec3 difference = vec3(SampleField(uvw + dx) - SampleField(uvw - dx), SampleField(uvw + dy) - SampleField(uvw - dy),
                                 SampleField(uvw + dz) - SampleField(uvw - dz));
    return difference / (FieldDerivatives * GridScale);
}

void WriteVertex(uint vertex, vec3 position, vec3 normal)
{
    const uint base = (BaseVertex + vertex) * VERTEX_STRIDE;
    Vertices[base] = position.x;
    Vertices[base + 1u] = position.y;
    Vertices[base + 2u] = position.z;
    Vertices[base + 3u] = 0.0;
    Vertices[base + 4u] = normal.x;
    Vertices[base + 5u] = normal.y;
    Vertices[base + 6u] = normal.z;
    for (uint k = 7u; k < VERTEX_STRIDE; ++k)
        Vertices[base + k] = 0.0;
}

_kernel void EmitTriangles()
{
    const uint slot = LinearInvocationIndex();
    if (slot == 0u)
    {
        const uint needed = VertexCounts[0];
        const uint written = min(needed, MaxTriangleCount * 3u);
        VertexCounts[1] = written;
        ReadbackTriangleCount = needed / 3u;
        WriteMeshRecord(written);
    }
    if (slot >= CellCount)
        return;

    const uint cellIndex = Cells[slot];
    const uvec3 cell = uvec3(cellIndex % GridResolution.x, (cellIndex / GridResolution.x) % GridResolution.y,
                             cellIndex / (GridResolution.x * GridResolution.y));
    float values[8];
    const uint cubeCase = LoadCell(cell, values);
    const uint count = NumVertices[cubeCase];
    const uint firstVertex = CellFirstVertices[slot];
    const vec3 cellSize = GridScale * GridResolutionInverse;
    for (uint v = 0u; v < count; v += 3u)
    {
        const uint vertex = firstVertex + v;
        if (vertex / 3u >= MaxTriangleCount)
            return;
        vec3 samplePoints[3];
        for (uint k = 0u; k < 3u; ++k)
        {
            const uvec2 corners = EDGE_CORNERS[TriangleTable[cubeCase * TRI_TABLE_STRIDE + v + k]];
            const float a = values[corners.x];
            const float b = values[corners.y];
            const float t = (IsoSurfaceThreshold - a) / (b - a);
            samplePoints[k] = vec3(cell) + mix(vec3(CUBE_CORNERS[corners.x]), vec3(CUBE_CORNERS[corners.y]), t);
        }
        vec3 positions[3];
        for (uint k = 0u; k < 3u; ++k)
            positions[k] = GridBias + (samplePoints[k] + 0.5) * cellSize;
#ifdef USE_FLAT_NORMALS
        vec3 face = cross(positions[1] - positions[0], positions[2] - positions[0]);
        // A triangle without area takes the field's direction at its centre.
        if (!(dot(face, face) > 0.0))
            face = FieldGradient((samplePoints[0] + samplePoints[1] + samplePoints[2]) / 3.0);
#endif
        for (uint k = 0u; k < 3u; ++k)
        {
#ifdef USE_FLAT_NORMALS
            const vec3 direction = face;
#else
            const vec3 direction = FieldGradient(samplePoints[k]);
#endif
            const float lengthSquared = dot(direction, direction);
            const vec3 normal = lengthSquared > 0.0 ? direction * inversesqrt(lengthSquared) : vec3(0.0, 1.0, 0.0);
            WriteVertex(vertex + k, positions[k], normal);
            Indices[FirstIndex + vertex + k] = vertex + k;
        }
    }
}
#endif

#ifdef FW_KERNEL_WriteProceduralMesh
_kernel void WriteProceduralMesh()
{
    WriteMeshRecord(VertexCounts[1]);
}
#endif

#ifdef FW_KERNEL_WriteProceduralVertexCount
_kernel void WriteProceduralVertexCount()
{
    ReadbackTriangleCount = VertexCounts[0] / 3u;
}
#endif
