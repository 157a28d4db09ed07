// The radiance cache. ResolveRadianceRays gives every traced ray its radiance: the sky for a
// miss; for a hit that the previous frame saw (USE_FEEDBACK), the colour that frame showed
// there; otherwise, with USE_MULTI_BOUNCE, the hit's emission plus the cached radiance of its
// world-space cell, and the hit is queued for light sampling, which adds its direct light to the
// ray. UpdateRadianceCells sums the sampled rays into their cells, ResolveRadianceCells blends
// each touched cell's sum into its running value and UpdateRadianceRays hands the cell's value
// back to the queued rays. PrepareRadiancePurge and PurgeRadianceCells free the cells that have
// not been touched for a while.
//
// The hash buffer: three header words (allocated entries, then two spare), then every entry
// field as a run of E words (field f of entry e at 3 + f * E + e):
//   0 key (0 = free), 1 frame of the last touch + 1, 2..4 radiance sum (fixed point),
//   5 sample count, 6 cell level and facing axis, 7 frames blended, 8 spare;
//   with DEBUG_CELLS, 9..11 the cell's centre (float bits).
// A cell is a bucket of NumEntriesPerCell entries: a key lives in the bucket its hash picks.
// Keys are claimed with 32-bit compare-and-swap; nothing here needs 64-bit atomics.
#include "DispatchGroups.glsl"
#include "RadianceRecords.glsl"

uniform uint GroupSize;
uniform uint NumEntriesPerCell;
uniform uint CellCount;
uniform uint BufferIndex;
uniform uint FrameIndex;
uniform float CellSize;
uniform float RayPushoff;
uniform float IndirectLightingIntensity;

const uint HASH_HEADER_WORDS = 3u;
const uint NO_CELL = 0xFFFFFFFFu;
const uint FIELD_KEY = 0u;
const uint FIELD_TOUCHED = 1u;
const uint FIELD_SUM = 2u;
const uint FIELD_COUNT = 5u;
const uint FIELD_LEVEL = 6u;
const uint FIELD_BLENDED = 7u;
const uint FIELD_CENTRE = 9u;
// Radiance sums are kept in fixed point; one sample adds at most RADIANCE_CLAMP.
const float RADIANCE_SCALE = 256.0;
const float RADIANCE_CLAMP = 1024.0;
// A cell blends at most this many frames, so that it follows changing light.
const uint MAX_BLENDED_FRAMES = 16u;
// Entries untouched for this many multi-bounce frames are freed.
const uint PURGE_AGE = 64u;

uint EntryCount()
{
    return CellCount * NumEntriesPerCell;
}

uint CeilGroups(uint count, uint groupSize)
{
    return groupSize == 0u ? 0u : count / groupSize + (count % groupSize != 0u ? 1u : 0u);
}

#if defined(FW_KERNEL_WriteRadianceArgs)
layout(std430) readonly buffer CountBuffer
{
    uint Count;
};

layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[];
};

_kernel void WriteRadianceArgs()
{
    const uvec3 groups = SplitGroups(CeilGroups(Count, GroupSize));
    DispatchCommand[0] = groups.x;
    DispatchCommand[1] = groups.y;
    DispatchCommand[2] = groups.z;
}
#endif

// Every kernel but the argument writer works on the cells, ResolveRadianceRays only with
// multi-bounce.
#if defined(FW_KERNEL_ResolveRadianceRays) && defined(USE_MULTI_BOUNCE)
#define HAS_RADIANCE_CELLS
#elif !defined(FW_KERNEL_ResolveRadianceRays) && !defined(FW_KERNEL_WriteRadianceArgs)
#define HAS_RADIANCE_CELLS
#endif

#ifdef HAS_RADIANCE_CELLS
layout(std430) buffer RadianceHashBuffer
{
    uint RadianceHash[];
};

layout(std430) buffer RadianceValueBuffer
{
    uvec2 RadianceValues[];
};

uint HashWord(uint field, uint entry)
{
    return HASH_HEADER_WORDS + field * EntryCount() + entry;
}

// Whether the buffers hold every entry the constants promise; a kernel with a smaller cache
// bound does nothing rather than write past it.
bool CellsFit()
{
#ifdef DEBUG_CELLS
    const uint fields = 12u;
#else
    const uint fields = 9u;
#endif
    const uint entries = EntryCount();
    return entries != 0u && uint(RadianceValues.length()) >= entries &&
           uint(RadianceHash.length()) >= HASH_HEADER_WORDS + fields * entries;
}
#endif

#ifdef FW_KERNEL_PrepareRadiancePurge
layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[];
};

layout(std430) writeonly buffer AsyncReadbackBuffer
{
    uint AllocatedEntryCount;
};

_kernel void PrepareRadiancePurge()
{
    const bool fits = CellsFit();
    AllocatedEntryCount = fits ? min(RadianceHash[0], EntryCount()) : 0u;
    const uvec3 groups = SplitGroups(fits ? CeilGroups(EntryCount(), GroupSize) : 0u);
    DispatchCommand[0] = groups.x;
    DispatchCommand[1] = groups.y;
    DispatchCommand[2] = groups.z;
}
#endif

#ifdef FW_KERNEL_PurgeRadianceCells
_kernel void PurgeRadianceCells()
{
    const uint entry = LinearInvocationIndex();
    if (!CellsFit() || entry >= EntryCount() || RadianceHash[HashWord(FIELD_KEY, entry)] == 0u)
        return;
    const uint touched = RadianceHash[HashWord(FIELD_TOUCHED, entry)];
    if (FrameIndex + 1u - touched <= PURGE_AGE)
        return;
    for (uint field = 1u; field < 9u; ++field)
        RadianceHash[HashWord(field, entry)] = 0u;
    RadianceValues[entry] = uvec2(0u);
    RadianceHash[HashWord(FIELD_KEY, entry)] = 0u;
    atomicAdd(RadianceHash[0], 0xFFFFFFFFu);
}
#endif

#if defined(FW_KERNEL_ResolveRadianceRays)
#include "Raytracing.glsl"

uniform mat4 ViewProjection;
uniform mat4 PreviousViewProjection;
uniform mat4 PreviousViewProjectionInverse;
uniform vec3 Eye;
uniform float SkylightIntensity;
uniform samplerCube EnvironmentBuffer;

uniform sampler2D DepthBuffer;
uniform sampler2D VelocityBuffer;
uniform sampler2D PreviousColorBuffer;
uniform sampler2D PreviousDepthBuffer;
uniform sampler2D PreviousNormalBuffer;

// The hit geometry comes through the buffers' float texture views (integers as bits), so that
// the kernel stays within the storage blocks a stage may have.
uniform samplerBuffer IndexBuffer;
uniform samplerBuffer ShapeBuffer;
uniform samplerBuffer VertexBuffer;
uniform samplerBuffer MeshDataBuffer;

// The rays (two texels each) and their hits (one) are read through the buffers' own views as
// images: llvmpipe reads a storage block one invocation at a time, an image for all of them.
#include "RayRecordImages.glsl"

layout(rgba32ui) readonly uniform uimageBuffer RayBuffer;
layout(rgba32ui) readonly uniform uimageBuffer RayHitBuffer;

layout(std430) readonly buffer RayCountBuffer
{
    uint RayCount;
};

layout(std430) writeonly buffer RayRadianceBuffer
{
    uvec2 RayRadiances[];
};

#ifdef USE_MULTI_BOUNCE
// Four vectors per material: (albedo, metallicity), (emissivity, roughness), then its maps.
layout(std430) readonly buffer MaterialBuffer
{
    vec4 Materials[];
};

layout(std430) writeonly buffer ShadowRayBuffer
{
    Ray ShadowRays[];
};

layout(std430) buffer ShadowRayCellBuffer
{
    uint ShadowRayCells[];
};

layout(std430) buffer ShadowRayIndexBuffer
{
    uint ShadowRayIndices[];
};

layout(std430) buffer ShadowRayCountBuffer
{
    uint ShadowRayCount;
};

layout(std430) writeonly buffer ShadowRayNormalBuffer
{
    uint ShadowRayNormals[];
};

layout(std430) writeonly buffer ShadowRayMaterialBuffer
{
    uint ShadowRayMaterials[];
};
#endif

const uint NO_MATERIAL = 0xFFFFFFFFu;

vec3 WorldCorner(uint shape, uint firstIndex, uint baseVertex, uint corner)
{
    const uint vertex = floatBitsToUint(texelFetch(IndexBuffer, int(firstIndex + corner)).x) + baseVertex;
    const vec3 position = texelFetch(VertexBuffer, int(3u * vertex)).xyz;
    const vec4 row0 = texelFetch(MeshDataBuffer, int(4u * shape));
    const vec4 row1 = texelFetch(MeshDataBuffer, int(4u * shape + 1u));
    const vec4 row2 = texelFetch(MeshDataBuffer, int(4u * shape + 2u));
    return vec3(dot(row0, vec4(position, 1.0)), dot(row1, vec4(position, 1.0)), dot(row2, vec4(position, 1.0)));
}

// The unit normal of the hit triangle on the side the ray came from; false for a hit on a
// shape the stream does not hold or on a degenerate triangle.
bool HitNormal(ClosestHit hit, vec3 direction, out vec3 normal)
{
    normal = vec3(0.0, 1.0, 0.0);
    if (hit.m_shapeIndex >= uint(textureSize(ShapeBuffer)) || 4u * hit.m_shapeIndex + 3u >= uint(textureSize(MeshDataBuffer)))
        return false;
    const uvec2 shape = floatBitsToUint(texelFetch(ShapeBuffer, int(hit.m_shapeIndex)).xy);
    const uint first = shape.x + 3u * hit.m_primitiveIndex;
    if (first + 2u >= uint(textureSize(IndexBuffer)))
        return false;
    const vec3 v0 = WorldCorner(hit.m_shapeIndex, first, shape.y, 0u);
    const vec3 v1 = WorldCorner(hit.m_shapeIndex, first, shape.y, 1u);
    const vec3 v2 = WorldCorner(hit.m_shapeIndex, first, shape.y, 2u);
    const vec3 n = cross(v1 - v0, v2 - v0);
    const float area = length(n);
    if (!(area > 0.0))
        return false;
    normal = n / area;
    if (dot(normal, direction) > 0.0)
        normal = -normal;
    return true;
}

vec3 SkyRadiance(vec3 direction)
{
    // The cube maps are addressed with z mirrored.
    return textureLod(EnvironmentBuffer, vec3(direction.xy, -direction.z), 0.0).rgb * SkylightIntensity;
}

// The previous frame's colour where it showed this point, if it did: the point is found through
// the current view and its motion when it is visible now, else straight through the previous
// view, and the previous depth and normal there must be this surface's.
bool PreviousColor(vec3 position, vec3 normal, out vec3 color)
{
    color = vec3(0.0);
    vec2 previousUv;
    const vec4 clip = ViewProjection * vec4(position, 1.0);
    const vec3 ndc = clip.xyz / clip.w;
    const vec2 uv = ndc.xy * 0.5 + 0.5;
    const float tolerance = 0.02 * (1.0 + length(position - Eye));
    bool found = false;
    if (clip.w > 0.0 && all(greaterThanEqual(uv, vec2(0.0))) && all(lessThan(uv, vec2(1.0))))
    {
        const ivec2 texel = ivec2(uv * vec2(textureSize(DepthBuffer, 0)));
        const float depth = texelFetch(DepthBuffer, texel, 0).r;
        if (abs(depth - (ndc.z * 0.5 + 0.5)) < 1e-3)
        {
            previousUv = uv - texelFetch(VelocityBuffer, ivec2(uv * vec2(textureSize(VelocityBuffer, 0))), 0).xy;
            found = true;
        }
    }
    if (!found)
    {
        const vec4 previousClip = PreviousViewProjection * vec4(position, 1.0);
        if (!(previousClip.w > 0.0))
            return false;
        previousUv = previousClip.xy / previousClip.w * 0.5 + 0.5;
    }
    if (any(lessThan(previousUv, vec2(0.0))) || any(greaterThanEqual(previousUv, vec2(1.0))))
        return false;
    const ivec2 previousTexel = ivec2(previousUv * vec2(textureSize(PreviousDepthBuffer, 0)));
    const float previousDepth = texelFetch(PreviousDepthBuffer, previousTexel, 0).r;
    if (previousDepth >= 1.0)
        return false;
    const vec4 seen = PreviousViewProjectionInverse * vec4(previousUv * 2.0 - 1.0, previousDepth * 2.0 - 1.0, 1.0);
    if (distance(seen.xyz / seen.w, position) > tolerance)
        return false;
    const vec3 seenNormal = normalize(texelFetch(PreviousNormalBuffer, previousTexel, 0).xyz * 2.0 - 1.0);
    if (dot(seenNormal, normal) < 0.5)
        return false;
    color = texelFetch(PreviousColorBuffer, ivec2(previousUv * vec2(textureSize(PreviousColorBuffer, 0))), 0).rgb;
    return all(greaterThanEqual(color, vec3(0.0))) && !any(isinf(color)) && !any(isnan(color));
}

#ifdef USE_MULTI_BOUNCE
uint HashUint(uint x)
{
    x ^= x >> 16u;
    x *= 0x7feb352du;
    x ^= x >> 15u;
    x *= 0x846ca68bu;
    x ^= x >> 16u;
    return x;
}

// The cell of a point: cells grow with the distance from the eye in powers of two, so that one
// covers about CellSize of the view wherever it is; the facing axis keeps the two sides of a
// thin wall apart.
uint CellKey(vec3 position, vec3 normal, out uint bucket, out uint levelAndAxis, out vec3 centre)
{
    const float size = max(CellSize * length(position - Eye), 1e-4);
    const int level = int(ceil(log2(size)));
    const float cell = exp2(float(level));
    const ivec3 q = ivec3(floor(position / cell));
    const vec3 a = abs(normal);
    const uint axis = a.x >= a.y && a.x >= a.z ? (normal.x > 0.0 ? 0u : 1u)
                    : a.y >= a.z                ? (normal.y > 0.0 ? 2u : 3u)
                                                : (normal.z > 0.0 ? 4u : 5u);
    levelAndAxis = (uint(level + 128) << 8u) | axis;
    centre = (vec3(q) + 0.5) * cell;
    uint h = HashUint(uint(q.x) + HashUint(uint(q.y) + HashUint(uint(q.z) + HashUint(levelAndAxis))));
    bucket = HashUint(h ^ 0x9e3779b9u) % CellCount;
    return max(h, 1u);
}

// The entry of the point's cell, claimed if it is new; NO_CELL when its bucket is full.
uint FindOrInsertCell(vec3 position, vec3 normal)
{
    if (!CellsFit())
        return NO_CELL;
    uint bucket, levelAndAxis;
    vec3 centre;
    const uint key = CellKey(position, normal, bucket, levelAndAxis, centre);
    const uint first = bucket * NumEntriesPerCell;
    // Freed entries leave holes, so the whole bucket is searched before a claim.
    for (uint i = 0u; i < NumEntriesPerCell; ++i)
        if (RadianceHash[HashWord(FIELD_KEY, first + i)] == key)
        {
            atomicMax(RadianceHash[HashWord(FIELD_TOUCHED, first + i)], FrameIndex + 1u);
            return first + i;
        }
    for (uint i = 0u; i < NumEntriesPerCell; ++i)
    {
        const uint entry = first + i;
        const uint previous = atomicCompSwap(RadianceHash[HashWord(FIELD_KEY, entry)], 0u, key);
        if (previous == 0u)
        {
            atomicAdd(RadianceHash[0], 1u);
            RadianceHash[HashWord(FIELD_LEVEL, entry)] = levelAndAxis;
#ifdef DEBUG_CELLS
            RadianceHash[HashWord(FIELD_CENTRE, entry)] = floatBitsToUint(centre.x);
            RadianceHash[HashWord(FIELD_CENTRE + 1u, entry)] = floatBitsToUint(centre.y);
            RadianceHash[HashWord(FIELD_CENTRE + 2u, entry)] = floatBitsToUint(centre.z);
#endif
        }
        if (previous == 0u || previous == key)
        {
            atomicMax(RadianceHash[HashWord(FIELD_TOUCHED, entry)], FrameIndex + 1u);
            return entry;
        }
    }
    return NO_CELL;
}

void Albedo(uint shape, out vec3 albedo, out vec3 emission)
{
    albedo = vec3(0.7);
    emission = vec3(0.0);
    const uint material = floatBitsToUint(texelFetch(MeshDataBuffer, int(4u * shape + 3u)).x);
    if (material == NO_MATERIAL || 4u * material + 1u >= uint(Materials.length()))
        return;
    albedo = clamp(Materials[4u * material].rgb, 0.0, 1.0);
    emission = max(Materials[4u * material + 1u].rgb, vec3(0.0));
}
#endif

_kernel void ResolveRadianceRays()
{
    const uint index = LinearInvocationIndex();
    const uint count = min(RayCount, min(uint(imageSize(RayBuffer)) / 2u,
                                         min(uint(imageSize(RayHitBuffer)), uint(RayRadiances.length()))));
    if (index >= count)
        return;
    const Ray ray = LoadRay(RayBuffer, index);
    const ClosestHit hit = LoadClosestHit(RayHitBuffer, index);
    vec3 normal;
    if (IsMiss(hit) || !HitNormal(hit, ray.m_direction, normal))
    {
        // A miss keeps -1 as its distance.
        RayRadiances[index] = PackRadiance(SkyRadiance(ray.m_direction) * IndirectLightingIntensity, -1.0);
        return;
    }
    const vec3 position = ray.m_origin + ray.m_direction * hit.m_distance;
    const float distanceHalf = min(hit.m_distance, 65504.0);
    vec3 radiance = vec3(0.0);
#ifdef USE_FEEDBACK
    if (PreviousColor(position, normal, radiance))
    {
        RayRadiances[index] = PackRadiance(radiance * IndirectLightingIntensity, distanceHalf);
        return;
    }
#endif
#ifdef USE_MULTI_BOUNCE
    vec3 albedo, emission;
    Albedo(hit.m_shapeIndex, albedo, emission);
    const uint capacity = min(uint(ShadowRays.length()),
                              min(min(uint(ShadowRayCells.length()), uint(ShadowRayIndices.length())),
                                  min(uint(ShadowRayNormals.length()), uint(ShadowRayMaterials.length()))));
    const uint slot = atomicAdd(ShadowRayCount, 1u);
    if (slot < capacity)
    {
        // Light sampling adds the direct light at the hit to this; the cell's value replaces the
        // sum afterwards.
        const float pushoff = RayPushoff * 1e-2 * (1.0 + length(position - Eye));
        ShadowRays[slot] = Ray(position + normal * pushoff, 0.0, normal, 1e4);
        ShadowRayCells[slot] = FindOrInsertCell(position, normal);
        ShadowRayIndices[slot] = index;
        ShadowRayNormals[slot] = PackHitNormal(normal);
        ShadowRayMaterials[slot] = PackHitAlbedo(albedo);
        RayRadiances[index] = PackRadiance(emission, distanceHalf);
        return;
    }
    atomicAdd(ShadowRayCount, 0xFFFFFFFFu);
#endif
    RayRadiances[index] = PackRadiance(radiance, distanceHalf);
}
#endif

#if defined(FW_KERNEL_UpdateRadianceCells) || defined(FW_KERNEL_ResolveRadianceCells) || defined(FW_KERNEL_UpdateRadianceRays)
layout(std430) readonly buffer ShadowRayCellBuffer
{
    uint ShadowRayCells[];
};

layout(std430) readonly buffer ShadowRayIndexBuffer
{
    uint ShadowRayIndices[];
};

layout(std430) readonly buffer ShadowRayCountBuffer
{
    uint ShadowRayCount;
};

#ifdef FW_KERNEL_UpdateRadianceRays
layout(std430) buffer RayRadianceBuffer
#else
layout(std430) readonly buffer RayRadianceBuffer
#endif
{
    uvec2 RayRadiances[];
};

// The entry's cell when it has one that the cache holds, else NO_CELL.
uint EntryCell(uint entry, out uint ray)
{
    ray = 0xFFFFFFFFu;
    const uint count = min(ShadowRayCount, min(uint(ShadowRayCells.length()), uint(ShadowRayIndices.length())));
    if (entry >= count)
        return NO_CELL;
    ray = ShadowRayIndices[entry];
    if (ray >= uint(RayRadiances.length()))
        ray = 0xFFFFFFFFu;
    const uint cell = ShadowRayCells[entry];
    return CellsFit() && cell < EntryCount() ? cell : NO_CELL;
}
#endif

#ifdef FW_KERNEL_UpdateRadianceCells
_kernel void UpdateRadianceCells()
{
    uint ray;
    const uint cell = EntryCell(LinearInvocationIndex(), ray);
    if (cell == NO_CELL || ray == 0xFFFFFFFFu)
        return;
    const vec3 radiance = UnpackRadiance(RayRadiances[ray]);
    if (any(isnan(radiance)) || any(isinf(radiance)))
        return;
    const uvec3 scaled = uvec3(clamp(radiance, 0.0, RADIANCE_CLAMP) * RADIANCE_SCALE + 0.5);
    atomicAdd(RadianceHash[HashWord(FIELD_SUM, cell)], scaled.r);
    atomicAdd(RadianceHash[HashWord(FIELD_SUM + 1u, cell)], scaled.g);
    atomicAdd(RadianceHash[HashWord(FIELD_SUM + 2u, cell)], scaled.b);
    atomicAdd(RadianceHash[HashWord(FIELD_COUNT, cell)], 1u);
}
#endif

#ifdef FW_KERNEL_ResolveRadianceCells
// The first entry to take a cell's count blends the frame's average into the cell's value.
_kernel void ResolveRadianceCells()
{
    uint ray;
    const uint cell = EntryCell(LinearInvocationIndex(), ray);
    if (cell == NO_CELL)
        return;
    const uint count = atomicExchange(RadianceHash[HashWord(FIELD_COUNT, cell)], 0u);
    if (count == 0u)
        return;
    const vec3 sum = vec3(atomicExchange(RadianceHash[HashWord(FIELD_SUM, cell)], 0u),
                          atomicExchange(RadianceHash[HashWord(FIELD_SUM + 1u, cell)], 0u),
                          atomicExchange(RadianceHash[HashWord(FIELD_SUM + 2u, cell)], 0u));
    const vec3 average = sum / (RADIANCE_SCALE * float(count));
    const uint blended = min(RadianceHash[HashWord(FIELD_BLENDED, cell)] + 1u, MAX_BLENDED_FRAMES);
    RadianceHash[HashWord(FIELD_BLENDED, cell)] = blended;
    const vec3 previous = UnpackRadiance(RadianceValues[cell]);
    RadianceValues[cell] = PackRadiance(mix(previous, average, 1.0 / float(blended)), float(blended));
}
#endif

#ifdef FW_KERNEL_UpdateRadianceRays
_kernel void UpdateRadianceRays()
{
    uint ray;
    const uint cell = EntryCell(LinearInvocationIndex(), ray);
    if (ray == 0xFFFFFFFFu)
        return;
    const uvec2 sampled = RayRadiances[ray];
    const vec3 radiance = cell == NO_CELL ? UnpackRadiance(sampled) : UnpackRadiance(RadianceValues[cell]);
    RayRadiances[ray] = PackRadiance(radiance * IndirectLightingIntensity, UnpackRadianceExtra(sampled));
}
#endif

#ifdef FW_KERNEL_WriteRadianceDebugArgs
layout(std430) writeonly buffer DrawCommandBuffer
{
    uint DrawCommand[];
};

// One quad instance per entry; the free ones collapse in the vertex stage.
_kernel void WriteRadianceDebugArgs()
{
    DrawCommand[1] = CellsFit() ? EntryCount() : 0u;
}
#endif
