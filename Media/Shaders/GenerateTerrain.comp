// Writes the patches of a terrain into the vertex data store. GeneratePatchIndices writes the two
// triangles of each of a patch's quads from FirstIndex + 6 quads on, relative to the base vertex;
// GeneratePatchVertices writes each patch's (PatchSize + 1)^2 lattice from BaseVertex on, with
// heights from the terrain shader ("float main(in vec2 uv)", uv in [0, 1]^2 over the terrain).
// On an edge towards a coarser neighbour (a level difference of k in the packed neighbour
// levels) the vertices between the neighbour's vertices take the height of the neighbour's edge
// there, so that the two patches meet without a crack.
#include "DispatchGroups.glsl"
#include "GeneratorLibrary.glsl"

layout(std430) readonly buffer PatchLodBuffer
{
    uint PatchLods[];
};

// Level differences to the neighbours, from the most significant byte: front (z minimum), left
// (x minimum), right (x maximum), back (z maximum).
layout(std430) readonly buffer PatchFlagsBuffer
{
    uint PatchFlags[];
};

layout(std430) readonly buffer PatchMinBoundsBuffer
{
    vec2 PatchMinBounds[];
};

layout(std430) readonly buffer PatchMaxBoundsBuffer
{
    vec2 PatchMaxBounds[];
};

// The parameter values of the terrain shader's snippets; integers as the bits of their floats.
// A uniform block of at most 4,096 vectors: llvmpipe reads a storage block one invocation at a
// time, a uniform block for all of them at once.
layout(std140) uniform TerrainConstantBuffer
{
    vec4 terrainConstantBuffer[4096];
};

layout(std430) writeonly buffer IndexBuffer
{
    uint Indices[];
};

// 12 floats per vertex: position, pad, normal, pad, two texture coordinate pairs.
layout(std430) writeonly buffer VertexBuffer
{
    float Vertices[];
};

uniform shader TerrainShader;

uniform uint FirstIndex;
uniform uint BaseVertex;
uniform uint PatchCount;
uniform uint PatchSize;
uniform vec2 MinBounds;
uniform vec2 MaxBounds;

const uint VERTEX_STRIDE = 12u;
// log2(32): a wider step would pass the whole edge.
const uint MAX_STITCH_SHIFT = 5u;

_kernel void GeneratePatchIndices()
{
    const uint quadsPerPatch = PatchSize * PatchSize;
    const uint quad = LinearInvocationIndex();
    if (quad >= PatchCount * quadsPerPatch)
        return;
    const uint patchIndex = quad / quadsPerPatch;
    const uint local = quad - patchIndex * quadsPerPatch;
    const uint row = PatchSize + 1u;
    const uint v00 = patchIndex * row * row + (local / PatchSize) * row + local % PatchSize;
    const uint v10 = v00 + 1u;
    const uint v01 = v00 + row;
    const uint v11 = v01 + 1u;
    // Counter-clockwise seen from above: the faces look up the y axis.
    const uint first = FirstIndex + quad * 6u;
    Indices[first] = v00;
    Indices[first + 1u] = v01;
    Indices[first + 2u] = v10;
    Indices[first + 3u] = v10;
    Indices[first + 4u] = v01;
    Indices[first + 5u] = v11;
}

// The terrain coordinate of lattice point ij of a patchIndex whose corner is `origin` patchIndex widths
// from the terrain's minimum at its level. Integers over a power of two are exact in float, so
// patches of different levels give a shared point the same coordinate, and so the same height.
vec2 LatticeCoordinate(uvec2 origin, uvec2 ij, float cells)
{
    return vec2(origin * PatchSize + ij) / cells;
}

uint StitchStep(uint flags, uint shift)
{
    return 1u << min((flags >> shift) & 0xFFu, MAX_STITCH_SHIFT);
}

_kernel void GeneratePatchVertices()
{
    const uint row = PatchSize + 1u;
    const uint verticesPerPatch = row * row;
    const uint vertex = LinearInvocationIndex();
    if (vertex >= PatchCount * verticesPerPatch)
        return;
    const uint patchIndex = vertex / verticesPerPatch;
    const uint local = vertex - patchIndex * verticesPerPatch;
    const uvec2 ij = uvec2(local % row, local / row);

    const uint level = PatchLods[patchIndex];
    const uint flags = PatchFlags[patchIndex];
    const float patchesPerSide = exp2(float(level));
    const float cells = float(PatchSize) * patchesPerSide;
    const vec2 extent = MaxBounds - MinBounds;
    const uvec2 origin = uvec2(round((PatchMinBounds[patchIndex] - MinBounds) / extent * patchesPerSide));

    // Where the height function is needed: the vertex, its four lattice neighbours for the
    // normal, and on an edge towards a coarser patch the two vertices of that patch around it.
    // One call site in a loop of unknown length keeps a texture-sampling function from being
    // inlined once per point.
    const vec2 uv = LatticeCoordinate(origin, ij, cells);
    const float du = 1.0 / cells;
    vec2 points[7];
    points[0] = uv;
    points[1] = uv + vec2(du, 0.0);
    points[2] = uv - vec2(du, 0.0);
    points[3] = uv + vec2(0.0, du);
    points[4] = uv - vec2(0.0, du);
    uint pointCount = 5u;
    float stitch = 0.0;
    // (side's position along the lattice, the step of the coarser lattice, whether it runs along x)
    const uint steps[4] = uint[4](ij.y == 0u ? StitchStep(flags, 24u) : 1u, ij.y == PatchSize ? StitchStep(flags, 0u) : 1u,
                                  ij.x == 0u ? StitchStep(flags, 16u) : 1u, ij.x == PatchSize ? StitchStep(flags, 8u) : 1u);
    for (uint side = 0u; side < 4u && pointCount == 5u; ++side)
    {
        const bool alongX = side < 2u;
        const uint t = alongX ? ij.x : ij.y;
        const uint offset = t % steps[side];
        if (offset == 0u)
            continue;
        const uvec2 direction = alongX ? uvec2(1u, 0u) : uvec2(0u, 1u);
        points[5] = LatticeCoordinate(origin, ij - direction * offset, cells);
        points[6] = LatticeCoordinate(origin, ij + direction * (steps[side] - offset), cells);
        stitch = float(offset) / float(steps[side]);
        pointCount = 7u;
    }
    float heights[7];
    for (uint k = 0u; k < pointCount; ++k)
        heights[k] = TerrainShader(points[k]);
    // On a stitched edge the height lies on the straight line between the coarser vertices.
    const float height = pointCount == 7u ? mix(heights[5], heights[6], stitch) : heights[0];

    // Central differences one lattice step wide, in the mesh's own units.
    const vec2 step = 2.0 * du * extent;
    const vec3 normal = normalize(vec3(-(heights[1] - heights[2]) / step.x, 1.0, -(heights[3] - heights[4]) / step.y));

    const vec2 xz = MinBounds + extent * uv;
    const uint base = (BaseVertex + vertex) * VERTEX_STRIDE;
    Vertices[base] = xz.x;
    Vertices[base + 1u] = height;
    Vertices[base + 2u] = xz.y;
    Vertices[base + 3u] = 0.0;
    Vertices[base + 4u] = normal.x;
    Vertices[base + 5u] = normal.y;
    Vertices[base + 6u] = normal.z;
    Vertices[base + 7u] = 0.0;
    Vertices[base + 8u] = uv.x;
    Vertices[base + 9u] = uv.y;
    Vertices[base + 10u] = uv.x;
    Vertices[base + 11u] = uv.y;
}
