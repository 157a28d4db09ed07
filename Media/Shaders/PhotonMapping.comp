// Photon mapping. The tile kernels sort the frame's photons into the 8 x 8 tiles of the
// quarter-resolution frame that every de-interleaved slice shares (a slice covers the whole
// frame): ClearPhotonTiles empties the lists, PopulatePhotonTiles pairs each photon with the
// tiles its disc reaches on screen, PreparePhotonTiles sizes the next dispatch from that count,
// and WritePhotonTiles keeps the pairs whose depth range meets the tile's depths in any slice.
// DensityEstimation then sums, per slice texel, the photons of its tile whose disc holds the
// surface. Every kernel clamps the counts it reads to the capacity of the buffers it indexes.
#include "DeinterleavedGeometryBuffer.glsl"
#include "DispatchGroups.glsl"
#include "GBufferLayout.glsl"

// 32 bytes: where the photon landed, the radius of the disc it lights, the power it carries and
// the landing surface's normal as snorm 4 x 8.
struct Photon
{
    vec3 m_position;
    float m_radius;
    vec3 m_power;
    uint m_normal;
};

// The quarter-resolution size and its inverse.
uniform vec4 BufferDimensions;

uint TilesPerRow()
{
    return (uint(BufferDimensions.x) + 7u) / 8u;
}

uint CeilGroups(uint count, uint groupSize)
{
    return count / groupSize + (count % groupSize != 0u ? 1u : 0u);
}

#if defined(FW_KERNEL_PopulatePhotonTiles) || defined(FW_KERNEL_WritePhotonTiles)
uniform mat4 View;
uniform mat4 Projection;

// The window depth of a point `distance` in front of the camera.
float WindowDepth(float distance)
{
    const vec4 clip = Projection * vec4(0.0, 0.0, -distance, 1.0);
    return clamp(clip.z / clip.w * 0.5 + 0.5, 0.0, 1.0);
}
#endif

#if defined(FW_KERNEL_SpawnPhotons) || defined(FW_KERNEL_ResolvePhotons)
#include "Raytracing.glsl"

// Rays start this far off their surface, relative to their distance from the origin, so that
// they do not hit it again.
float PushOff(vec3 position)
{
    return 1e-3 * (1.0 + length(position));
}

// How far photon rays reach.
const float PHOTON_RAY_LENGTH = 1e4;

// Uniform in [0, 1)^2 per (index, salt).
vec2 PhotonNoise(uint index, uint salt)
{
    uvec2 seed = uvec2(index, salt) * uvec2(1664525u, 1013904223u) + uvec2(1013904223u, 1664525u);
    seed.x += seed.y * 1664525u;
    seed.y += seed.x * 1013904223u;
    seed ^= seed >> 16u;
    seed.x += seed.y * 1664525u;
    seed.y += seed.x * 1013904223u;
    seed ^= seed >> 16u;
    return vec2(seed) * 2.3283064365386963e-10;
}

// A cosine-weighted direction around the unit normal: diffuse reflection.
vec3 DiffuseDirection(vec3 normal, vec2 xi)
{
    const float radius = sqrt(xi.x);
    const float angle = 6.2831853 * xi.y;
    const vec3 helper = abs(normal.y) < 0.999 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
    const vec3 tangent = normalize(cross(helper, normal));
    const vec3 bitangent = cross(normal, tangent);
    return normalize(radius * cos(angle) * tangent + radius * sin(angle) * bitangent +
                     sqrt(max(1.0 - xi.x, 0.0)) * normal);
}
#endif

#if defined(FW_KERNEL_SpawnPhotons) || (defined(FW_KERNEL_ResolvePhotons) && defined(MULTI_BOUNCE))
layout(std430) writeonly buffer RWRayBuffer
{
    Ray RWRays[];
};

layout(std430) buffer RWRayCountBuffer
{
    uint RWRayCount;
};

layout(std430) writeonly buffer RWRayThroughputBuffer
{
    vec4 RWRayThroughputs[];
};

// Appends a ray with its throughput; the count never passes what the buffers hold.
void AppendRay(Ray ray, vec3 throughput)
{
    const uint capacity = min(uint(RWRays.length()), uint(RWRayThroughputs.length()));
    const uint slot = atomicAdd(RWRayCount, 1u);
    if (slot >= capacity)
    {
        atomicAdd(RWRayCount, 0xFFFFFFFFu);
        return;
    }
    RWRays[slot] = ray;
    RWRayThroughputs[slot] = vec4(throughput, 0.0);
}
#endif

#ifdef FW_KERNEL_SpawnPhotons
#include "PackedLight.glsl"

uniform sampler2D AlbedoBuffer;
uniform sampler2D NormalBuffer;
uniform sampler2D DepthBuffer;
uniform ivec4 ShadowViewport;
uniform float PhotonIntensity;
uniform mat4 ViewProjectionInverse;

layout(std430) readonly buffer LightDataBuffer
{
    vec4 LightData[4];
};

// One photon ray per texel of the face that the current camera sees: from the surface the
// light lights, diffusely reflected, carrying the light's share of that texel times the
// surface's albedo.
_kernel void SpawnPhotons()
{
    const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(texel, ShadowViewport.zw)))
        return;
    const ivec2 atlasTexel = ShadowViewport.xy + texel;
    const float depth = texelFetch(DepthBuffer, atlasTexel, 0).r;
    if (depth >= 1.0)
        return;
    const vec2 ndc = (vec2(texel) + 0.5) / vec2(ShadowViewport.zw) * 2.0 - 1.0;
    const vec4 world = ViewProjectionInverse * vec4(ndc, depth * 2.0 - 1.0, 1.0);
    const vec3 position = world.xyz / world.w;
    const vec3 normal = DecodeNormal(texelFetch(NormalBuffer, atlasTexel, 0).xyz);
    const vec3 albedo = texelFetch(AlbedoBuffer, atlasTexel, 0).rgb;

    const PackedLightRecord light = UnpackLight(LightData[0], LightData[1], LightData[2], LightData[3]);
    const vec3 toSurface = normalize(position - light.m_position);
    // The square face sees past the spot's cone: those texels get no light.
    if (light.m_type == LIGHT_TYPE_SPOT && dot(toSurface, light.m_direction) < light.m_spotOuterCosine)
        return;
    const vec3 throughput = light.m_color * PhotonIntensity * albedo;
    if (all(equal(throughput, vec3(0.0))))
        return;
    const uint index = uint(atlasTexel.y) * uint(textureSize(DepthBuffer, 0).x) + uint(atlasTexel.x);
    const vec3 direction = DiffuseDirection(normal, PhotonNoise(index, 0u));
    AppendRay(Ray(position + normal * PushOff(position), 0.0, direction, PHOTON_RAY_LENGTH), throughput);
}
#endif

#ifdef FW_KERNEL_ResolvePhotons
uniform float PhotonSize;
uniform float BounceMultiplier;

layout(std430) readonly buffer RayBuffer
{
    Ray Rays[];
};

layout(std430) readonly buffer RayHitBuffer
{
    ClosestHit RayHits[];
};

layout(std430) readonly buffer RayCountBuffer
{
    uint RayCount;
};

layout(std430) readonly buffer RayThroughputBuffer
{
    vec4 RayThroughputs[];
};

layout(std430) writeonly buffer PhotonBuffer
{
    Photon Photons[];
};

layout(std430) buffer PhotonCountBuffer
{
    uint PhotonCount;
};

layout(std430) readonly buffer IndexBuffer
{
    uint Indices[];
};

layout(std430) readonly buffer ShapeBuffer
{
    ShapeRecord Shapes[];
};

// 48-byte vertices: the position in the first three floats.
layout(std430) readonly buffer VertexBuffer
{
    float VertexFloats[];
};

#include "RecordImages.glsl"

// Four rows per shape: the world matrix's rows with the translation in w, then instance words.
layout(rgba32ui) readonly uniform uimageBuffer MeshDataBuffer;

vec3 WorldCorner(uint shape, ShapeRecord record, uint corner)
{
    const uint vertex = Indices[record.m_firstIndex + corner] + record.m_baseVertex;
    const vec3 position = vec3(VertexFloats[vertex * 12u], VertexFloats[vertex * 12u + 1u],
                               VertexFloats[vertex * 12u + 2u]);
    const vec4 row0 = LoadRecord(MeshDataBuffer, 4u * shape);
    const vec4 row1 = LoadRecord(MeshDataBuffer, 4u * shape + 1u);
    const vec4 row2 = LoadRecord(MeshDataBuffer, 4u * shape + 2u);
    return vec3(dot(row0, vec4(position, 1.0)), dot(row1, vec4(position, 1.0)), dot(row2, vec4(position, 1.0)));
}

// One thread per ray: a photon where it hit, on the side it came from; with MULTI_BOUNCE the
// ray goes on, diffusely reflected, its power scaled by the bounce multiplier.
_kernel void ResolvePhotons()
{
    const uint index = gl_GlobalInvocationID.x;
    const uint count = min(min(RayCount, uint(Rays.length())), min(uint(RayHits.length()), uint(RayThroughputs.length())));
    if (index >= count)
        return;
    const ClosestHit hit = RayHits[index];
    if (IsMiss(hit) || hit.m_shapeIndex >= uint(Shapes.length()))
        return;
    const Ray ray = Rays[index];
    const vec3 throughput = RayThroughputs[index].rgb;
    const vec3 position = ray.m_origin + ray.m_direction * hit.m_distance;

    const ShapeRecord record = Shapes[hit.m_shapeIndex];
    const uint first = 3u * hit.m_primitiveIndex;
    const vec3 v0 = WorldCorner(hit.m_shapeIndex, record, first);
    const vec3 v1 = WorldCorner(hit.m_shapeIndex, record, first + 1u);
    const vec3 v2 = WorldCorner(hit.m_shapeIndex, record, first + 2u);
    vec3 normal = cross(v1 - v0, v2 - v0);
    const float area = length(normal);
    if (!(area > 0.0))
        return;
    normal /= area;
    if (dot(normal, ray.m_direction) > 0.0)
        normal = -normal;

    const uint slot = atomicAdd(PhotonCount, 1u);
    if (slot < uint(Photons.length()))
        Photons[slot] = Photon(position, PhotonSize, throughput, packSnorm4x8(vec4(normal, 0.0)));
#ifdef MULTI_BOUNCE
    const vec3 bounced = throughput * BounceMultiplier;
    if (any(greaterThan(bounced, vec3(0.0))))
        AppendRay(Ray(position + normal * PushOff(position), 0.0,
                      DiffuseDirection(normal, PhotonNoise(index, floatBitsToUint(hit.m_distance))),
                      PHOTON_RAY_LENGTH),
                  bounced);
#endif
}
#endif

#ifdef FW_KERNEL_ClearPhotonTiles
uniform uint GroupSize;

layout(std430) readonly buffer PhotonCountBuffer
{
    uint PhotonCount;
};

layout(std430) writeonly buffer PhotonTileCountBuffer
{
    uint TileCounts[];
};

layout(std430) writeonly buffer PhotonCullingCountBuffer
{
    uint CullingCount;
};

layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[];
};

_kernel void ClearPhotonTiles()
{
    const uint index = gl_GlobalInvocationID.x;
    if (index < uint(TileCounts.length()))
        TileCounts[index] = 0u;
    if (index != 0u)
        return;
    CullingCount = 0u;
    const uvec3 groups = SplitGroups(CeilGroups(PhotonCount, GroupSize));
    DispatchCommand[0] = groups.x;
    DispatchCommand[1] = groups.y;
    DispatchCommand[2] = groups.z;
}
#endif

#ifdef FW_KERNEL_PopulatePhotonTiles
uniform uint MaxPhotonCullingCount;
uniform uint PhotonTileSize;

layout(std430) readonly buffer PhotonBuffer
{
    Photon Photons[];
};

layout(std430) readonly buffer PhotonCountBuffer
{
    uint PhotonCount;
};

layout(std430) writeonly buffer PhotonCullingBuffer
{
    uvec2 CullingEntries[];
};

layout(std430) buffer PhotonCullingCountBuffer
{
    uint CullingCount;
};

_kernel void PopulatePhotonTiles()
{
    const uint index = LinearInvocationIndex();
    if (index >= min(PhotonCount, uint(Photons.length())))
        return;
    const Photon photon = Photons[index];
    const float radius = photon.m_radius;
    if (!(radius > 0.0))
        return;
    const vec4 viewPosition = View * vec4(photon.m_position, 1.0);
    const float distance = -viewPosition.z;
    if (distance + radius <= 0.0)
        return;

    const vec2 quarterSize = BufferDimensions.xy;
    const bool orthographic = Projection[2][3] == 0.0;
    vec2 low = vec2(0.0);
    vec2 high = quarterSize;
    // A disc that reaches behind the camera plane may cover any part of the frame.
    if (orthographic || distance - radius > 0.0)
    {
        const vec4 clip = Projection * viewPosition;
        const vec2 centre = clip.xy / clip.w;
        const float scale = orthographic ? 1.0 : 1.0 / (distance - radius);
        const vec2 extent = radius * scale * vec2(Projection[0][0], Projection[1][1]);
        low = ((centre - extent) * 0.5 + 0.5) * quarterSize;
        high = ((centre + extent) * 0.5 + 0.5) * quarterSize;
        if (any(lessThan(high, vec2(0.0))) || any(greaterThan(low, quarterSize)))
            return;
    }
    const uvec2 tileCount = (uvec2(quarterSize) + PhotonTileSize - 1u) / PhotonTileSize;
    const uvec2 first = uvec2(clamp(low / float(PhotonTileSize), vec2(0.0), vec2(tileCount - 1u)));
    const uvec2 last = uvec2(clamp(high / float(PhotonTileSize), vec2(0.0), vec2(tileCount - 1u)));
    const uint capacity = min(MaxPhotonCullingCount, uint(CullingEntries.length()));
    // Counted past the capacity too: the CPU grows the buffer from the read-back. One add for
    // all the photon's tiles, as every thread adds to this one counter.
    const uint width = last.x - first.x + 1u;
    uint slot = atomicAdd(CullingCount, width * (last.y - first.y + 1u));
    for (uint y = first.y; y <= last.y; ++y)
        for (uint x = first.x; x <= last.x; ++x)
        {
            if (slot < capacity)
                CullingEntries[slot] = uvec2(index, y * tileCount.x + x);
            ++slot;
        }
}
#endif

#ifdef FW_KERNEL_PreparePhotonTiles
uniform uint GroupSize;
uniform uint MaxPhotonCullingCount;

layout(std430) readonly buffer PhotonCullingCountBuffer
{
    uint CullingCount;
};

layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[];
};

layout(std430) writeonly buffer AsyncReadbackBuffer
{
    uint ReadbackCount;
};

_kernel void PreparePhotonTiles()
{
    ReadbackCount = CullingCount;
    const uvec3 groups = SplitGroups(CeilGroups(min(CullingCount, MaxPhotonCullingCount), GroupSize));
    DispatchCommand[0] = groups.x;
    DispatchCommand[1] = groups.y;
    DispatchCommand[2] = groups.z;
}
#endif

#ifdef FW_KERNEL_WritePhotonTiles
uniform uint MaxPhotonPerTile;
uniform uint MaxPhotonCullingCount;

layout(std430) readonly buffer PhotonBuffer
{
    Photon Photons[];
};

layout(std430) readonly buffer PhotonCullingBuffer
{
    uvec2 CullingEntries[];
};

layout(std430) readonly buffer PhotonCullingCountBuffer
{
    uint CullingCount;
};

layout(std430) buffer PhotonTileCountBuffer
{
    uint TileCounts[];
};

layout(std430) writeonly buffer PhotonTileBuffer
{
    uint TileEntries[];
};

// (nearest, farthest) window depth of each 8 x 8 tile of each slice.
layout(std430) readonly buffer DepthBoundsBuffer
{
    vec2 DepthBounds[];
};

_kernel void WritePhotonTiles()
{
    const uint index = LinearInvocationIndex();
    if (index >= min(min(CullingCount, MaxPhotonCullingCount), uint(CullingEntries.length())))
        return;
    const uvec2 entry = CullingEntries[index];
    const uint tile = entry.y;
    if (entry.x >= uint(Photons.length()) || tile >= uint(TileCounts.length()))
        return;

    const Photon photon = Photons[entry.x];
    const float distance = -(View * vec4(photon.m_position, 1.0)).z;
    const float nearest = distance - photon.m_radius > 0.0 ? WindowDepth(distance - photon.m_radius) : 0.0;
    const float farthest = WindowDepth(distance + photon.m_radius);
    const uvec2 tileCount = uvec2(TilesPerRow(), (uint(BufferDimensions.y) + 7u) / 8u);
    const uvec2 tileXY = uvec2(tile % tileCount.x, tile / tileCount.x);
    vec2 bounds = vec2(1.0, 0.0);
    for (uint slice = 0u; slice < SLICE_COUNT; ++slice)
    {
        const uint boundsIndex = DepthBoundsIndex(uvec3(tileXY, slice), tileCount);
        if (boundsIndex < uint(DepthBounds.length()))
        {
            const vec2 sliceBounds = DepthBounds[boundsIndex];
            bounds = vec2(min(bounds.x, sliceBounds.x), max(bounds.y, sliceBounds.y));
        }
    }
    if (farthest < bounds.x || nearest > bounds.y)
        return;

    const uint slot = atomicAdd(TileCounts[tile], 1u);
    const uint position = tile * MaxPhotonPerTile + slot;
    if (slot < MaxPhotonPerTile && position < uint(TileEntries.length()))
        TileEntries[position] = entry.x;
}
#endif

#ifdef FW_KERNEL_DensityEstimation
uniform uint MaxPhotonCount;
uniform uint MaxPhotonPerTile;
uniform mat4 ViewProjectionInverse;
uniform sampler2DArray NormalBuffers;
uniform sampler2DArray DepthBuffers;
layout(rgba16f) uniform writeonly image2DArray RWColorBuffers;

layout(std430) readonly buffer PhotonTileCountBuffer
{
    uint TileCounts[];
};

#include "RecordImages.glsl"

// The tile lists and the photons (two texels each) are read through the buffers' own views as
// images, their words' bits as floats: every pixel reads a photon for each of its tile's, and
// llvmpipe reads a storage block one invocation at a time, an image for all of them at once.
layout(r32f) readonly uniform imageBuffer PhotonTileBuffer;
layout(rgba32f) readonly uniform imageBuffer PhotonBuffer;

Photon LoadPhoton(uint index)
{
    const vec4 first = imageLoad(PhotonBuffer, int(index * 2u));
    const vec4 second = imageLoad(PhotonBuffer, int(index * 2u + 1u));
    return Photon(first.xyz, first.w, second.xyz, floatBitsToUint(second.w));
}

// The photon tiles are 8 x 8 pixels of a slice, as the engine makes them.
const int DENSITY_TILE_SIZE = 8;

// An invocation gathers a column of a tile, its pixels reading each photon of the tile's list
// once: a group's row of 64 columns spans eight tiles, and the eight invocations llvmpipe runs
// together lie in one of them, so they walk the same list.
_kernel void DensityEstimation()
{
    const ivec3 size = textureSize(DepthBuffers, 0);
    const ivec3 top = ivec3(gl_GlobalInvocationID.x, gl_GlobalInvocationID.y * uint(DENSITY_TILE_SIZE),
                            gl_GlobalInvocationID.z);
    if (any(greaterThanEqual(top.xy, size.xy)) || top.z >= int(SLICE_COUNT))
        return;
    const uint tile = uint(top.y / DENSITY_TILE_SIZE) * TilesPerRow() + uint(top.x / DENSITY_TILE_SIZE);
    const bool listed = tile < uint(TileCounts.length());
    // Per pixel of the column: whether it is a surface of the frame, where, and facing where. The
    // rows past the slice's last read its last row and gather nothing.
    bool surfaces[DENSITY_TILE_SIZE];
    vec3 positions[DENSITY_TILE_SIZE];
    vec3 normals[DENSITY_TILE_SIZE];
    vec3 irradiance[DENSITY_TILE_SIZE];
    for (int y = 0; y < DENSITY_TILE_SIZE; ++y)
    {
        const ivec3 texel = ivec3(top.x, min(top.y + y, size.y - 1), top.z);
        const float depth = texelFetch(DepthBuffers, texel, 0).r;
        surfaces[y] = listed && depth < 1.0 && top.y + y < size.y;
        // The quarter grid spans the frame, as it did when the photons were sorted into tiles.
        const vec2 ndc = (vec2(InterleavedPixel(texel)) + 0.5) / (vec2(size.xy) * 4.0) * 2.0 - 1.0;
        const vec4 world = ViewProjectionInverse * vec4(ndc, depth * 2.0 - 1.0, 1.0);
        positions[y] = world.xyz / world.w;
        normals[y] = DecodeNormal(texelFetch(NormalBuffers, texel, 0).xyz);
        irradiance[y] = vec3(0.0);
    }
    if (listed)
    {
        const uint first = tile * MaxPhotonPerTile;
        const uint entryCount = uint(imageSize(PhotonTileBuffer));
        const uint photonCount = uint(imageSize(PhotonBuffer)) / 2u;
        // A list past the buffer's end stops where the buffer does.
        const uint count = min(min(min(TileCounts[tile], MaxPhotonPerTile), MaxPhotonCount),
                               first < entryCount ? entryCount - first : 0u);
        for (uint i = 0u; i < count; ++i)
        {
            const uint photonIndex = LoadWord(PhotonTileBuffer, first + i);
            const bool valid = photonIndex < photonCount;
            const Photon photon = LoadPhoton(valid ? photonIndex : 0u);
            const float radius2 = photon.m_radius * photon.m_radius;
            const vec3 photonNormal = unpackSnorm4x8(photon.m_normal).xyz;
            for (int y = 0; y < DENSITY_TILE_SIZE; ++y)
            {
                const vec3 offset = positions[y] - photon.m_position;
                const float distance2 = dot(offset, offset);
                // Photons of surfaces turned another way (a wall beside a floor) light nothing here.
                const bool lights = valid && surfaces[y] && !(distance2 >= radius2 || dot(photonNormal, normals[y]) < 0.5);
                // Epanechnikov kernel over the photon's disc: integrates to the photon's power.
                irradiance[y] += lights ? photon.m_power * (2.0 * (1.0 - distance2 / radius2) / (3.14159265 * radius2))
                                        : vec3(0.0);
            }
        }
    }
    for (int y = 0; y < DENSITY_TILE_SIZE; ++y)
        if (top.y + y < size.y)
            imageStore(RWColorBuffers, ivec3(top.x, top.y + y, top.z), vec4(irradiance[y], 1.0));
}
#endif
