// Writes the patches of a terrain into the vertex data store. GeneratePatchIndices writes the two
// triangles of each of a patch's quads from FirstIndex + 6 quads on, relative to the base vertex;
// GeneratePatchHeights evaluates the terrain shader ("float main(in vec2 uv)", uv in [0, 1]^2
// over the terrain) once at each point of a patch's lattice and of the ring of points around
// it; GeneratePatchVertices writes each patch's (PatchSize + 1)^2 lattice from BaseVertex on,
// taking its height and its neighbours' (for the normal) from those heights. On an edge towards
// a coarser neighbour (a level difference of k in the packed neighbour levels) the vertices
// between the neighbour's vertices take the height of the neighbour's edge there, so that the
// two patches meet without a crack.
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

// Per patch, the heights of its lattice and of the points around it: (PatchSize + 3)^2 rows of
// points from lattice point (-1, -1). A vertex needs its own height and its four neighbours' and
// a stitched one two more; evaluated once per point, the terrain shader runs about a fifth as
// often as if each vertex evaluated its own.
layout(std430) buffer PatchHeightBuffer
{
    float PatchHeights[];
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

// The terrain coordinate of lattice point ij of a patch whose corner is `origin` patch widths
// from the terrain's minimum at its level. Integers over a power of two are exact in float, so
// patches of different levels give a shared point the same coordinate, and so the same height.
vec2 LatticeCoordinate(uvec2 origin, ivec2 ij, float cells)
{
    return vec2(ivec2(origin * PatchSize) + ij) / cells;
}

// The patch's level, in lattice cells across the terrain, and its corner in patch widths.
void PatchLattice(uint patchIndex, out float cells, out uvec2 origin)
{
    const float patchesPerSide = exp2(float(PatchLods[patchIndex]));
    cells = float(PatchSize) * patchesPerSide;
    origin = uvec2(round((PatchMinBounds[patchIndex] - MinBounds) / (MaxBounds - MinBounds) * patchesPerSide));
}

// Points in a row of a patch's heights.
uint HeightRow()
{
    return PatchSize + 3u;
}

// The height at lattice point ij (from -1 to PatchSize + 1) of the patch whose heights start at
// `first`.
float LatticeHeight(uint first, ivec2 ij)
{
    return PatchHeights[first + uint(ij.y + 1) * HeightRow() + uint(ij.x + 1)];
}

uint StitchStep(uint flags, uint shift)
{
    return 1u << min((flags >> shift) & 0xFFu, MAX_STITCH_SHIFT);
}

_kernel void GeneratePatchHeights()
{
    const uint pointsPerPatch = HeightRow() * HeightRow();
    const uint point = LinearInvocationIndex();
    if (point >= PatchCount * pointsPerPatch)
        return;
    const uint patchIndex = point / pointsPerPatch;
    const uint local = point - patchIndex * pointsPerPatch;
    float cells;
    uvec2 origin;
    PatchLattice(patchIndex, cells, origin);
    const ivec2 ij = ivec2(local % HeightRow(), local / HeightRow()) - 1;
    PatchHeights[point] = TerrainShader(LatticeCoordinate(origin, ij, cells));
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
    const ivec2 ij = ivec2(local % row, local / row);

    const uint flags = PatchFlags[patchIndex];
    float cells;
    uvec2 origin;
    PatchLattice(patchIndex, cells, origin);
    const vec2 extent = MaxBounds - MinBounds;
    const uint heights = patchIndex * HeightRow() * HeightRow();
    const vec2 uv = LatticeCoordinate(origin, ij, cells);
    const float du = 1.0 / cells;

    // On an edge towards a coarser patch the height lies on the straight line between the two
    // vertices of that patch around the vertex. The coarser lattice's step on each side: front,
    // back, left, right.
    float height = LatticeHeight(heights, ij);
    const int last = int(PatchSize);
    const uint steps[4] = uint[4](ij.y == 0 ? StitchStep(flags, 24u) : 1u, ij.y == last ? StitchStep(flags, 0u) : 1u,
                                  ij.x == 0 ? StitchStep(flags, 16u) : 1u, ij.x == last ? StitchStep(flags, 8u) : 1u);
    for (uint side = 0u; side < 4u; ++side)
    {
        const bool alongX = side < 2u;
        const int t = alongX ? ij.x : ij.y;
        const int offset = t % int(steps[side]);
        if (offset == 0)
            continue;
        const ivec2 direction = alongX ? ivec2(1, 0) : ivec2(0, 1);
        height = mix(LatticeHeight(heights, ij - direction * offset),
                     LatticeHeight(heights, ij + direction * (int(steps[side]) - offset)),
                     float(offset) / float(steps[side]));
        break;
    }

    // Central differences one lattice step wide, in the mesh's own units.
    const vec2 step = 2.0 * du * extent;
    const float riseX = LatticeHeight(heights, ij + ivec2(1, 0)) - LatticeHeight(heights, ij - ivec2(1, 0));
    const float riseZ = LatticeHeight(heights, ij + ivec2(0, 1)) - LatticeHeight(heights, ij - ivec2(0, 1));
    const vec3 normal = normalize(vec3(-riseX / step.x, 1.0, -riseZ / step.y));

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
