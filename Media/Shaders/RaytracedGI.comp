// Screen-probe global illumination. Every 8 x 8 pixel tile owns a probe standing on the surface
// at its centre pixel; its radiance is an 8 x 8 hemi-octahedral block around its normal and its
// state is level 0 of the probe mask (RadianceRecords.glsl). Each frame ReprojectProbes carries
// the probes over from the last frame, LookupProbes sorts the probe cache's slots into hashed
// world cells, SpawnProbes picks one probe per trace tile (those without radiance first),
// PatchProbes borrows radiance for the others that lost theirs, SampleProbes writes 64 rays per
// traced probe, BlendProbes folds the traced radiance into the probes and into the least
// recently used cache slots, ReorderProbes moves those slots to the front of the order, and
// FilterProbes and ProjectProbes smooth the traced probes and project them to spherical
// harmonics. The diffuse resolve interpolates the harmonics per pixel, accumulates over time and
// blurs where the history is short. Lists with a count keep it in element 0; every kernel
// clamps the counts it reads to the capacity of what it indexes.
#include "DispatchGroups.glsl"
#include "GBufferLayout.glsl"
#include "OctahedralMap.glsl"
#include "RadianceRecords.glsl"

uniform uvec2 BufferDimensions;
uniform float CellSize;
uniform mat4 ViewInverse;
uniform mat4 ViewProjectionInverse;

const float PI = 3.14159265;

uvec2 ProbeCount()
{
    return (BufferDimensions + 7u) / 8u;
}

uint ProbeTotal()
{
    const uvec2 count = ProbeCount();
    return count.x * count.y;
}

uvec2 ProbeOf(uint index)
{
    const uint width = ProbeCount().x;
    return uvec2(index % width, index / width);
}

uint ProbeIndex(uvec2 probe)
{
    return probe.y * ProbeCount().x + probe.x;
}

vec3 EyePosition()
{
    return ViewInverse[3].xyz;
}

vec3 WorldPositionOf(ivec2 pixel, float depth, mat4 viewProjectionInverse)
{
    const vec2 uv = (vec2(pixel) + 0.5) / vec2(BufferDimensions);
    const vec4 position = viewProjectionInverse * vec4(uv * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
    return position.xyz / position.w;
}

// The world size that one probe spans at a distance from the eye.
float ProbeWorldSize(vec3 position)
{
    return max(CellSize * length(position - EyePosition()), 1e-4);
}

float Luminance(vec3 color)
{
    return dot(color, vec3(0.2126, 0.7152, 0.0722));
}

uint HashUint(uint value)
{
    value ^= value >> 16u;
    value *= 0x7feb352du;
    value ^= value >> 15u;
    value *= 0x846ca68bu;
    value ^= value >> 16u;
    return value;
}

vec2 Random2(uint a, uint b)
{
    const uint h = HashUint(a * 0x9e3779b9u + HashUint(b));
    return vec2(h & 0xFFFFu, h >> 16u) / 65536.0;
}

// Probe-cache entries: the probe's position and, in w, its octahedral normal as a whole number
// above 0 (exact in a float, so the bits never pass through a NaN); all zeros is an empty slot.
float EncodeCacheNormal(vec3 normal)
{
    const uvec2 q = uvec2(clamp(OctahedralEncode(normal), 0.0, 1.0) * 2047.0 + 0.5);
    return float(1u + q.x * 2048u + q.y);
}

bool CacheEntryValid(vec4 entry)
{
    return entry.w >= 1.0;
}

vec3 DecodeCacheNormal(float w)
{
    const uint value = uint(w) - 1u;
    return OctahedralDecode(vec2(value / 2048u, value % 2048u) / 2047.0);
}

// The cache bucket of a world position: cells of a power-of-two size near one probe's span.
uint CacheBucket(vec3 position)
{
    const float level = ceil(log2(ProbeWorldSize(position)));
    const float size = exp2(level);
    const ivec3 cell = ivec3(floor(position / size));
    uint h = HashUint(uint(cell.x) + HashUint(uint(cell.y) + HashUint(uint(cell.z) + HashUint(uint(int(level) + 64)))));
    return h % max(ProbeTotal(), 1u);
}

// Order-2 real spherical harmonics.
void SHBasis(vec3 d, out float y[9])
{
    y[0] = 0.282095;
    y[1] = 0.488603 * d.y;
    y[2] = 0.488603 * d.z;
    y[3] = 0.488603 * d.x;
    y[4] = 1.092548 * d.x * d.y;
    y[5] = 1.092548 * d.y * d.z;
    y[6] = 0.315392 * (3.0 * d.z * d.z - 1.0);
    y[7] = 1.092548 * d.x * d.z;
    y[8] = 0.546274 * (d.x * d.x - d.y * d.y);
}

#if defined(FW_KERNEL_ReprojectProbes) || defined(FW_KERNEL_PatchProbes) || defined(FW_KERNEL_SampleProbes) ||    \
    defined(FW_KERNEL_BlendProbes) || defined(FW_KERNEL_FilterProbes) || defined(FW_KERNEL_ProjectProbes) ||       \
    defined(FW_KERNEL_InterpolateDiffuse) || defined(FW_KERNEL_ReprojectDiffuse) || defined(FW_KERNEL_FilterDiffuse)
uniform sampler2D DepthBuffer;
// Normals and colours are read as images, which llvmpipe loads for less than it fetches a
// texture's texels; the depths are depth textures, which only a sampler reads.
layout(rgba8) readonly uniform image2D NormalBuffer;

float DepthAt(ivec2 pixel)
{
    return texelFetch(DepthBuffer, pixel, 0).r;
}

vec3 NormalAt(ivec2 pixel)
{
    return DecodeNormal(imageLoad(NormalBuffer, pixel).xyz);
}

// False for a probe over the sky; else the surface it stands on.
bool ProbeSurface(uvec2 probe, out vec3 position, out vec3 normal)
{
    const ivec2 pixel = ProbePixel(probe, BufferDimensions);
    const float depth = DepthAt(pixel);
    position = WorldPositionOf(pixel, depth, ViewProjectionInverse);
    normal = NormalAt(pixel);
    return depth < 1.0;
}

// How much a neighbouring surface counts for this one: alike normals, on the same plane.
float SurfaceWeight(vec3 position, vec3 normal, vec3 otherPosition, vec3 otherNormal, float span)
{
    const float facing = max(dot(normal, otherNormal), 0.0);
    const float facing2 = facing * facing;
    const float facing4 = facing2 * facing2;
    const float plane = abs(dot(otherPosition - position, normal));
    return facing4 * facing4 * exp(-plane / span);
}
#endif

#ifdef FW_KERNEL_ResetCounters
layout(std430) writeonly buffer EmptyProbeBuffer
{
    uint EmptyProbes[];
};

layout(std430) writeonly buffer OverrideProbeBuffer
{
    uint OverrideProbes[];
};

layout(std430) writeonly buffer ProbeCacheListElementBuffer
{
    uint Elements[];
};

layout(std430) writeonly buffer RayCountBuffer
{
    uint RayCount;
};

_kernel void ResetCounters()
{
    EmptyProbes[0] = 0u;
    OverrideProbes[0] = 0u;
    Elements[0] = 0u;
    RayCount = 0u;
}
#endif

#ifdef FW_KERNEL_InitProbeCache
uniform uvec3 ProbeCacheLRU;

layout(std430) writeonly buffer ProbeCacheLRUBuffer
{
    uint LRU[];
};

_kernel void InitProbeCache()
{
    const uint index = gl_GlobalInvocationID.x;
    const uint capacity = uint(LRU.length());
    if (index == 0u)
    {
        LRU[0] = 0u;
        LRU[1] = 0u;
    }
    if (index >= ProbeTotal())
        return;
    if (ProbeCacheLRU.x + index < capacity)
        LRU[ProbeCacheLRU.x + index] = index;
    if (ProbeCacheLRU.y + index < capacity)
        LRU[ProbeCacheLRU.y + index] = index;
    if (ProbeCacheLRU.z + index < capacity)
        LRU[ProbeCacheLRU.z + index] = 0u;
}
#endif

#ifdef FW_KERNEL_ClearProbeMask
layout(r32ui) writeonly uniform uimage2D RWProbeMaskBuffer;

_kernel void ClearProbeMask()
{
    const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(texel, imageSize(RWProbeMaskBuffer))))
        return;
    imageStore(RWProbeMaskBuffer, texel, uvec4(0u));
}
#endif

#ifdef FW_KERNEL_FilterProbeMask
// Level m counts the probes with harmonics that its texel covers at level 0; the last texel of
// a row or column also takes the odd one left over below it.
uniform uint MipLevel;
uniform usampler2D ProbeMaskBuffer;
layout(r32ui) writeonly uniform uimage2D RWProbeMaskBuffer;

_kernel void FilterProbeMask()
{
    const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(RWProbeMaskBuffer);
    if (MipLevel == 0u || any(greaterThanEqual(texel, size)))
        return;
    const int below = int(MipLevel) - 1;
    const ivec2 belowSize = textureSize(ProbeMaskBuffer, below);
    const ivec2 first = texel * 2;
    const ivec2 last = mix(min(first + 2, belowSize), belowSize, equal(texel, size - 1));
    uint count = 0u;
    for (int y = first.y; y < last.y; ++y)
        for (int x = first.x; x < last.x; ++x)
        {
            const uint value = texelFetch(ProbeMaskBuffer, ivec2(x, y), below).r;
            count += below == 0 ? (ProbeHasHarmonics(value) ? 1u : 0u) : value;
        }
    imageStore(RWProbeMaskBuffer, texel, uvec4(count));
}
#endif

#ifdef FW_KERNEL_ReprojectProbes
uniform mat4 PreviousViewProjection;
uniform mat4 PreviousViewProjectionInverse;
uniform sampler2D PreviousDepthBuffer;
layout(rgba8) readonly uniform image2D PreviousNormalBuffer;
uniform sampler2D PreviousProbeBuffer;
uniform usampler2D PreviousProbeMaskBuffer;
layout(rgba16f) uniform image2D RWProbeBuffer;
layout(r32ui) writeonly uniform uimage2D RWProbeMaskBuffer;

layout(std430) writeonly buffer ProbeSHBuffer
{
    uvec2 ProbeSH[];
};

layout(std430) readonly buffer PreviousProbeSHBuffer
{
    uvec2 PreviousProbeSH[];
};

layout(std430) buffer EmptyProbeBuffer
{
    uint EmptyProbes[];
};

// The probe of the last frame that stood on the same surface, if any.
bool FindPreviousProbe(vec3 position, vec3 normal, out uvec2 previousProbe, out uint previousState)
{
    const vec4 clip = PreviousViewProjection * vec4(position, 1.0);
    if (clip.w <= 0.0)
        return false;
    const vec2 uv = clip.xy / clip.w * 0.5 + 0.5;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThanEqual(uv, vec2(1.0))))
        return false;
    previousProbe = min(uvec2(uv * vec2(BufferDimensions)) / 8u, ProbeCount() - 1u);
    previousState = texelFetch(PreviousProbeMaskBuffer, ivec2(previousProbe), 0).r;
    if (!ProbeHasRadiance(previousState))
        return false;
    const ivec2 pixel = ProbePixel(previousProbe, BufferDimensions);
    const float depth = texelFetch(PreviousDepthBuffer, pixel, 0).r;
    if (depth >= 1.0)
        return false;
    const vec3 previousPosition = WorldPositionOf(pixel, depth, PreviousViewProjectionInverse);
    const vec3 previousNormal = DecodeNormal(imageLoad(PreviousNormalBuffer, pixel).xyz);
    const float span = ProbeWorldSize(position);
    return dot(normal, previousNormal) > 0.9 && abs(dot(previousPosition - position, normal)) < 0.5 * span &&
           length(previousPosition - position) < 2.0 * span;
}

// Where the probe's history comes from, decided once per group: the previous probe (x, y), its
// state, and whether the probe has a surface at all (w: 0 none, 1 no history, 2 history).
shared uvec4 s_reprojection;

_kernel void ReprojectProbes()
{
    const uvec2 probe = gl_WorkGroupID.xy;
    const uvec2 local = gl_LocalInvocationID.xy;
    if (any(greaterThanEqual(probe, ProbeCount())))
        return;
    const ivec2 texel = ivec2(probe * 8u + local);
    const uint index = ProbeIndex(probe);
    const bool first = gl_LocalInvocationIndex == 0u;
    if (first)
    {
        vec3 position;
        vec3 normal;
        uvec2 previousProbe = uvec2(0u);
        uint previousState = PROBE_STATE_NONE;
        uint found = 0u;
        if (ProbeSurface(probe, position, normal))
            found = FindPreviousProbe(position, normal, previousProbe, previousState) ? 2u : 1u;
        s_reprojection = uvec4(previousProbe, previousState, found);
    }
    barrier();
    const uvec4 reprojection = s_reprojection;
    if (reprojection.w != 2u)
    {
        imageStore(RWProbeBuffer, texel, vec4(0.0));
        if (!first)
            return;
        imageStore(RWProbeMaskBuffer, ivec2(probe), uvec4(reprojection.w == 0u ? PROBE_STATE_NONE : PROBE_STATE_EMPTY));
        if (reprojection.w == 1u)
        {
            const uint slot = atomicAdd(EmptyProbes[0], 1u);
            if (slot + 1u < uint(EmptyProbes.length()))
                EmptyProbes[slot + 1u] = index;
        }
        return;
    }
    const uvec2 previousProbe = reprojection.xy;
    const uint previousState = reprojection.z;
    imageStore(RWProbeBuffer, texel, texelFetch(PreviousProbeBuffer, ivec2(previousProbe * 8u + local), 0));
    const bool harmonics = ProbeHasHarmonics(previousState);
    const uint coefficient = gl_LocalInvocationIndex;
    const uint target = 9u * index + coefficient;
    const uint source = 9u * ProbeIndex(previousProbe) + coefficient;
    if (harmonics && coefficient < 9u && target < uint(ProbeSH.length()) && source < uint(PreviousProbeSH.length()))
        ProbeSH[target] = PreviousProbeSH[source];
    if (first)
        imageStore(RWProbeMaskBuffer, ivec2(probe),
                   uvec4(harmonics ? PROBE_STATE_REPROJECTED : PROBE_STATE_PATCHED));
}
#endif

#ifdef FW_KERNEL_CountProbes
uniform sampler2D ProbeCacheIndexBuffer;

layout(std430) buffer ProbeCacheLRUFlagBuffer
{
    uint Flags[];
};

layout(std430) buffer ProbeCacheListCountBuffer
{
    uint ListCounts[];
};

layout(std430) buffer ProbeCacheListElementBuffer
{
    uint Elements[];
};

// Clears the slot flags for this frame's BlendProbes, and lists every used slot with its bucket
// and its rank within the bucket.
_kernel void CountProbes()
{
    const uint slot = gl_GlobalInvocationID.x;
    const uint total = ProbeTotal();
    if (slot > total || slot >= uint(Flags.length()))
        return;
    Flags[slot] = 0u;
    if (slot == total)
        return;
    const vec4 entry = texelFetch(ProbeCacheIndexBuffer, ivec2(ProbeOf(slot)), 0);
    if (!CacheEntryValid(entry))
        return;
    const uint bucket = CacheBucket(entry.xyz);
    if (bucket >= uint(ListCounts.length()))
        return;
    const uint rank = atomicAdd(ListCounts[bucket], 1u);
    const uint element = atomicAdd(Elements[0], 1u);
    if (3u * element + 3u < uint(Elements.length()))
    {
        Elements[3u * element + 1u] = slot;
        Elements[3u * element + 2u] = bucket;
        Elements[3u * element + 3u] = rank;
    }
}
#endif

#ifdef FW_KERNEL_ScatterProbes
layout(std430) readonly buffer ProbeCacheListElementBuffer
{
    uint Elements[];
};

layout(std430) readonly buffer ProbeCacheListIndexBuffer
{
    uint ListIndices[];
};

layout(std430) writeonly buffer ProbeCacheListBuffer
{
    uint List[];
};

_kernel void ScatterProbes()
{
    const uint element = LinearInvocationIndex();
    const uint count = min(Elements[0], (uint(Elements.length()) - 1u) / 3u);
    if (element >= count)
        return;
    const uint slot = Elements[3u * element + 1u];
    const uint bucket = Elements[3u * element + 2u];
    const uint rank = Elements[3u * element + 3u];
    if (bucket >= uint(ListIndices.length()))
        return;
    const uint position = ListIndices[bucket] + rank;
    if (position < uint(List.length()))
        List[position] = slot;
}
#endif

#ifdef FW_KERNEL_SpawnProbes
uniform uvec2 ProbeSpawnSize;
uniform uint Frame;
uniform usampler2D ProbeMaskBuffer;
layout(r32ui) writeonly uniform uimage2D RWProbeMaskBuffer;

layout(std430) buffer RayCountBuffer
{
    uint RayCount;
};

layout(std430) writeonly buffer ProbeSpawnBuffer
{
    uint ProbeSpawns[];
};

layout(std430) buffer OverrideProbeBuffer
{
    uint OverrideProbes[];
};

uint SpawnRank(uint state)
{
    return state == PROBE_STATE_EMPTY ? 3u : state == PROBE_STATE_PATCHED ? 2u : state == PROBE_STATE_REPROJECTED ? 1u : 0u;
}

// One probe per trace tile, those that lack radiance first; among equals the choice turns with
// the frame so that every probe of the tile is traced in turn.
_kernel void SpawnProbes()
{
    const uvec2 tile = gl_GlobalInvocationID.xy;
    const uvec2 traceCount = (BufferDimensions + ProbeSpawnSize - 1u) / ProbeSpawnSize;
    if (any(greaterThanEqual(tile, traceCount)))
        return;
    const uvec2 perTile = max(ProbeSpawnSize / 8u, uvec2(1u));
    const uint count = perTile.x * perTile.y;
    const uvec2 origin = tile * perTile;
    const uint offset = (Frame + HashUint(tile.y * traceCount.x + tile.x)) % count;
    uvec2 best = uvec2(0u);
    uint bestRank = 0u;
    uint bestState = 0u;
    for (uint i = 0u; i < count; ++i)
    {
        const uint j = (offset + i) % count;
        const uvec2 probe = origin + uvec2(j % perTile.x, j / perTile.x);
        if (any(greaterThanEqual(probe, ProbeCount())))
            continue;
        const uint state = texelFetch(ProbeMaskBuffer, ivec2(probe), 0).r;
        const uint rank = SpawnRank(state);
        if (rank > bestRank)
        {
            best = probe;
            bestRank = rank;
            bestState = state;
        }
        if (rank == 3u)
            break;
    }
    if (bestRank == 0u)
        return;
    const uint spawn = atomicAdd(RayCount, 64u) / 64u;
    if (3u * spawn + 2u >= uint(ProbeSpawns.length()))
    {
        atomicAdd(RayCount, uint(-64));
        return;
    }
    const uint index = ProbeIndex(best);
    ProbeSpawns[3u * spawn] = index;
    ProbeSpawns[3u * spawn + 1u] = bestState;
    ProbeSpawns[3u * spawn + 2u] = Frame;
    imageStore(RWProbeMaskBuffer, ivec2(best), uvec4(PROBE_STATE_TRACED));
    const uint slot = atomicAdd(OverrideProbes[0], 1u);
    if (slot + 1u < uint(OverrideProbes.length()))
        OverrideProbes[slot + 1u] = index;
}
#endif

#ifdef FW_KERNEL_PatchProbes
uniform usampler2D ProbeMaskBuffer;
uniform sampler2D ProbeBuffer;
uniform sampler2D ProbeCacheBuffer;
uniform sampler2D ProbeCacheIndexBuffer;
layout(rgba16f) uniform image2D RWProbeBuffer;
layout(r32ui) writeonly uniform uimage2D RWProbeMaskBuffer;

layout(std430) readonly buffer EmptyProbeBuffer
{
    uint EmptyProbes[];
};

layout(std430) readonly buffer ProbeCacheListBuffer
{
    uint List[];
};

layout(std430) readonly buffer ProbeCacheListCountBuffer
{
    uint ListCounts[];
};

layout(std430) readonly buffer ProbeCacheListIndexBuffer
{
    uint ListIndices[];
};

const uint MAX_BUCKET_SEARCH = 32u;

// The cache slot nearest to the surface in its bucket, or ~0u.
uint FindCachedProbe(vec3 position, vec3 normal)
{
    const uint bucket = CacheBucket(position);
    if (bucket >= uint(ListCounts.length()))
        return ~0u;
    const uint start = ListIndices[bucket];
    const uint count = min(ListCounts[bucket], MAX_BUCKET_SEARCH);
    float bestDistance = ProbeWorldSize(position);
    uint best = ~0u;
    for (uint i = 0u; i < count && start + i < uint(List.length()); ++i)
    {
        const uint slot = List[start + i];
        const vec4 entry = texelFetch(ProbeCacheIndexBuffer, ivec2(ProbeOf(slot)), 0);
        if (!CacheEntryValid(entry) || dot(DecodeCacheNormal(entry.w), normal) < 0.9)
            continue;
        const float distance = length(entry.xyz - position);
        if (distance < bestDistance)
        {
            bestDistance = distance;
            best = slot;
        }
    }
    return best;
}

_kernel void PatchProbes()
{
    const uint item = LinearInvocationIndex();
    if (item >= min(EmptyProbes[0], uint(EmptyProbes.length()) - 1u))
        return;
    const uvec2 probe = ProbeOf(EmptyProbes[item + 1u]);
    // Probes chosen for tracing get their radiance from their rays.
    if (any(greaterThanEqual(probe, ProbeCount())) ||
        texelFetch(ProbeMaskBuffer, ivec2(probe), 0).r != PROBE_STATE_EMPTY)
        return;
    vec3 position;
    vec3 normal;
    if (!ProbeSurface(probe, position, normal))
        return;
    const ivec2 block = ivec2(probe * 8u);

    const uint slot = FindCachedProbe(position, normal);
    if (slot != ~0u)
    {
        const ivec2 source = ivec2(ProbeOf(slot) * 8u);
        for (int t = 0; t < 64; ++t)
        {
            const ivec2 offset = ivec2(t % 8, t / 8);
            imageStore(RWProbeBuffer, block + offset, texelFetch(ProbeCacheBuffer, source + offset, 0));
        }
        imageStore(RWProbeMaskBuffer, ivec2(probe), uvec4(PROBE_STATE_PATCHED));
        return;
    }

    // Else the neighbours that kept their history, weighted by how alike their surfaces are.
    const float span = ProbeWorldSize(position);
    float weights[8];
    ivec2 neighbours[8];
    uint used = 0u;
    float total = 0.0;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
        {
            const ivec2 neighbour = ivec2(probe) + ivec2(x, y);
            if ((x == 0 && y == 0) || any(lessThan(neighbour, ivec2(0))) ||
                any(greaterThanEqual(neighbour, ivec2(ProbeCount()))))
                continue;
            if (texelFetch(ProbeMaskBuffer, neighbour, 0).r != PROBE_STATE_REPROJECTED)
                continue;
            vec3 neighbourPosition;
            vec3 neighbourNormal;
            if (!ProbeSurface(uvec2(neighbour), neighbourPosition, neighbourNormal))
                continue;
            const float weight = SurfaceWeight(position, normal, neighbourPosition, neighbourNormal, span);
            if (weight <= 1e-3)
                continue;
            weights[used] = weight;
            neighbours[used] = neighbour;
            total += weight;
            ++used;
        }
    if (used == 0u)
        return;
    for (int t = 0; t < 64; ++t)
    {
        const ivec2 offset = ivec2(t % 8, t / 8);
        vec3 sum = vec3(0.0);
        for (uint i = 0u; i < used; ++i)
            sum += weights[i] * texelFetch(ProbeBuffer, neighbours[i] * 8 + offset, 0).rgb;
        imageStore(RWProbeBuffer, block + offset, vec4(sum / total, 1.0));
    }
    imageStore(RWProbeMaskBuffer, ivec2(probe), uvec4(PROBE_STATE_PATCHED));
}
#endif

#ifdef FW_KERNEL_SampleProbes
#include "Raytracing.glsl"

uniform float RayPushoff;
uniform uint Frame;

layout(std430) writeonly buffer RayBuffer
{
    Ray Rays[];
};

layout(std430) readonly buffer RayCountBuffer
{
    uint RayCount;
};

layout(std430) readonly buffer ProbeSpawnBuffer
{
    uint ProbeSpawns[];
};

// How far probe rays reach.
const float PROBE_RAY_LENGTH = 1e4;

_kernel void SampleProbes()
{
    const uint ray = LinearInvocationIndex();
    if (ray >= min(RayCount, uint(Rays.length())) || 3u * (ray / 64u) >= uint(ProbeSpawns.length()))
        return;
    const uint texel = ray % 64u;
    const uvec2 probe = ProbeOf(ProbeSpawns[3u * (ray / 64u)]);
    vec3 position;
    vec3 normal;
    if (!ProbeSurface(probe, position, normal))
    {
        // No surface to start from: a ray that reaches nothing.
        Rays[ray] = Ray(position, 0.0, vec3(0.0, 1.0, 0.0), 0.0);
        return;
    }
    const vec2 jitter = Random2(ray, Frame);
    const vec3 direction = normalize(ProbeBasis(normal) * ProbeTexelDirection(vec2(texel % 8u, texel / 8u) + jitter));
    const float distance = length(position - EyePosition());
    Rays[ray] = Ray(position + normal * RayPushoff * max(distance, 1.0), 0.0, direction, PROBE_RAY_LENGTH);
}
#endif

#ifdef FW_KERNEL_BlendProbes
uniform uvec3 ProbeCacheLRU;
layout(rgba16f) uniform image2D RWProbeBuffer;
layout(rgba16f) writeonly uniform image2D RWProbeCacheBuffer;
layout(rgba32f) writeonly uniform image2D RWProbeCacheIndexBuffer;

layout(std430) readonly buffer RayCountBuffer
{
    uint RayCount;
};

layout(std430) readonly buffer RayRadianceBuffer
{
    uvec2 RayRadiance[];
};

layout(std430) readonly buffer ProbeSpawnBuffer
{
    uint ProbeSpawns[];
};

layout(std430) readonly buffer ProbeCacheLRUBuffer
{
    uint LRU[];
};

layout(std430) writeonly buffer ProbeCacheLRUFlagBuffer
{
    uint Flags[];
};

// Traced radiance over the probe's history; the probe's block also replaces the least recently
// used cache slot, the spawn's place counted from the end of the order.
_kernel void BlendProbes()
{
    const uint ray = LinearInvocationIndex();
    const uint spawn = ray / 64u;
    const uint total = ProbeTotal();
    if (ray >= min(RayCount, uint(RayRadiance.length())) || 3u * spawn + 1u >= uint(ProbeSpawns.length()) ||
        spawn >= total)
        return;
    const uint texel = ray % 64u;
    const uint index = ProbeSpawns[3u * spawn];
    const uint previousState = ProbeSpawns[3u * spawn + 1u];
    const uvec2 probe = ProbeOf(index);
    vec3 radiance = UnpackRadiance(RayRadiance[ray]);
    if (any(isnan(radiance)) || any(isinf(radiance)))
        radiance = vec3(0.0);
    radiance = max(radiance, vec3(0.0));
    const ivec2 offset = ivec2(texel % 8u, texel / 8u);
    const ivec2 target = ivec2(probe * 8u) + offset;
    const vec3 history = imageLoad(RWProbeBuffer, target).rgb;
    const float weight = ProbeHasRadiance(previousState) ? 0.5 : 1.0;
    const vec3 blended = mix(history, radiance, weight);
    imageStore(RWProbeBuffer, target, vec4(blended, 1.0));

    const uint order = ProbeCacheLRU.x + total - 1u - spawn;
    if (order >= uint(LRU.length()))
        return;
    const uint slot = LRU[order];
    if (slot >= total)
        return;
    imageStore(RWProbeCacheBuffer, ivec2(ProbeOf(slot) * 8u) + offset, vec4(blended, 1.0));
    if (texel != 0u)
        return;
    const ivec2 pixel = ProbePixel(probe, BufferDimensions);
    const float depth = texelFetch(DepthBuffer, pixel, 0).r;
    const vec3 position = WorldPositionOf(pixel, depth, ViewProjectionInverse);
    imageStore(RWProbeCacheIndexBuffer, ivec2(ProbeOf(slot)), vec4(position, EncodeCacheNormal(NormalAt(pixel))));
    if (slot < uint(Flags.length()))
        Flags[slot] = 1u;
}
#endif

#ifdef FW_KERNEL_ReorderProbes
uniform uvec3 ProbeCacheLRU;

layout(std430) buffer ProbeCacheLRUBuffer
{
    uint LRU[];
};

layout(std430) readonly buffer ProbeCacheLRUFlagBuffer
{
    uint Flags[];
};

layout(std430) readonly buffer ProbeCacheLRUIndexBuffer
{
    uint LRUIndices[];
};

// The slots written this frame (the end of the order) move to the front, the rest keep their
// order behind them, into the other parity's array.
_kernel void ReorderProbes()
{
    const uint position = gl_GlobalInvocationID.x;
    const uint total = ProbeTotal();
    if (position >= total || total >= uint(LRUIndices.length()) || ProbeCacheLRU.x + position >= uint(LRU.length()))
        return;
    const uint slot = LRU[ProbeCacheLRU.x + position];
    if (slot >= total)
        return;
    const uint flagged = LRUIndices[total];
    const uint target = Flags[slot] != 0u ? LRUIndices[slot] : flagged + position;
    if (target < total && ProbeCacheLRU.y + target < uint(LRU.length()))
        LRU[ProbeCacheLRU.y + target] = slot;
}
#endif

#ifdef FW_KERNEL_FilterProbes
uniform uvec2 BlurDirection;
uniform usampler2D ProbeMaskBuffer;
uniform sampler2D PreviousProbeBuffer;
layout(rgba16f) writeonly uniform image2D RWProbeBuffer;

layout(std430) readonly buffer RayCountBuffer
{
    uint RayCount;
};

layout(std430) readonly buffer ProbeSpawnBuffer
{
    uint ProbeSpawns[];
};

// One direction of a small blur of the traced probes over their neighbours' same texel.
_kernel void FilterProbes()
{
    const uint ray = LinearInvocationIndex();
    if (ray >= RayCount || 3u * (ray / 64u) >= uint(ProbeSpawns.length()))
        return;
    const uint texel = ray % 64u;
    const uvec2 probe = ProbeOf(ProbeSpawns[3u * (ray / 64u)]);
    const ivec2 offset = ivec2(texel % 8u, texel / 8u);
    const ivec2 target = ivec2(probe * 8u) + offset;
    vec3 sum = texelFetch(PreviousProbeBuffer, target, 0).rgb;
    float total = 1.0;
    vec3 position;
    vec3 normal;
    if (ProbeSurface(probe, position, normal))
    {
        const float span = ProbeWorldSize(position);
        // Tested after the body: llvmpipe runs the body of a loop that tests first once more
        // than it passes.
        int side = -1;
        do
        {
            const ivec2 neighbour = ivec2(probe) + side * ivec2(BlurDirection);
            vec3 neighbourPosition;
            vec3 neighbourNormal;
            if (!(any(lessThan(neighbour, ivec2(0))) || any(greaterThanEqual(neighbour, ivec2(ProbeCount())))) &&
                ProbeHasRadiance(texelFetch(ProbeMaskBuffer, neighbour, 0).r) &&
                ProbeSurface(uvec2(neighbour), neighbourPosition, neighbourNormal))
            {
                const float weight = 0.5 * SurfaceWeight(position, normal, neighbourPosition, neighbourNormal, span);
                sum += weight * texelFetch(PreviousProbeBuffer, neighbour * 8 + offset, 0).rgb;
                total += weight;
            }
            side += 2;
        } while (side <= 1);
    }
    imageStore(RWProbeBuffer, target, vec4(sum / total, 1.0));
}
#endif

#ifdef FW_KERNEL_ProjectProbes
layout(rgba16f) uniform image2D RWProbeBuffer;

layout(std430) readonly buffer RayCountBuffer
{
    uint RayCount;
};

layout(std430) readonly buffer ProbeSpawnBuffer
{
    uint ProbeSpawns[];
};

layout(std430) writeonly buffer ProbeSHBuffer
{
    uvec2 ProbeSH[];
};

// One invocation per traced probe sums its 64 texels, each standing for an equal share of the
// hemisphere, into 9 world-space coefficients. (A group per probe summing through shared memory
// had llvmpipe read it one invocation at a time at every step.)
_kernel void ProjectProbes()
{
    const uint spawn = LinearInvocationIndex();
    if (spawn * 64u >= RayCount || 3u * spawn >= uint(ProbeSpawns.length()))
        return;
    const uint index = ProbeSpawns[3u * spawn];
    const uvec2 probe = ProbeOf(index);
    const mat3 basis = ProbeBasis(NormalAt(ProbePixel(probe, BufferDimensions)));
    const float solidAngle = 2.0 * PI / 64.0;
    vec3 coefficients[9];
    for (int i = 0; i < 9; ++i)
        coefficients[i] = vec3(0.0);
    for (uint texel = 0u; texel < 64u; ++texel)
    {
        const uvec2 cell = uvec2(texel % 8u, texel / 8u);
        const vec3 direction = normalize(basis * ProbeTexelDirection(vec2(cell) + 0.5));
        const vec3 radiance = imageLoad(RWProbeBuffer, ivec2(probe * 8u + cell)).rgb;
        float weights[9];
        SHBasis(direction, weights);
        for (int i = 0; i < 9; ++i)
            coefficients[i] += radiance * weights[i] * solidAngle;
    }
    for (uint i = 0u; i < 9u; ++i)
        if (9u * index + i < uint(ProbeSH.length()))
            ProbeSH[9u * index + i] = PackRadiance(coefficients[i], 0.0);
}
#endif

#ifdef FW_KERNEL_InterpolateDiffuse
uniform usampler2D ProbeMaskBuffer;
layout(rgba16f) writeonly uniform image2D RWColorBuffer;

#include "RecordImages.glsl"

// The probes' harmonics, read through the buffer's own view as an image of word pairs (their
// bits as floats): every pixel reads nine of each of four probes, which llvmpipe read one
// invocation at a time from the storage block.
layout(rg32f) readonly uniform imageBuffer ProbeSHBuffer;

// Irradiance over pi (what a white diffuse surface sends back) around a normal, from a probe's
// harmonics convolved with the clamped cosine (bands weighted 1, 2/3 and 1/4).
vec3 ProbeIrradiance(uint index, vec3 n)
{
    const uint first = 9u * index;
    if (first + 8u >= uint(imageSize(ProbeSHBuffer)))
        return vec3(0.0);
    vec3 sum = 0.282095 * UnpackRadiance(LoadWordPair(ProbeSHBuffer, first));
    sum += (2.0 / 3.0 * 0.488603) * (UnpackRadiance(LoadWordPair(ProbeSHBuffer, first + 1u)) * n.y +
                                     UnpackRadiance(LoadWordPair(ProbeSHBuffer, first + 2u)) * n.z +
                                     UnpackRadiance(LoadWordPair(ProbeSHBuffer, first + 3u)) * n.x);
    sum += 0.25 * (1.092548 * (UnpackRadiance(LoadWordPair(ProbeSHBuffer, first + 4u)) * (n.x * n.y) +
                               UnpackRadiance(LoadWordPair(ProbeSHBuffer, first + 5u)) * (n.y * n.z) +
                               UnpackRadiance(LoadWordPair(ProbeSHBuffer, first + 7u)) * (n.x * n.z)) +
                   0.315392 * (3.0 * n.z * n.z - 1.0) * UnpackRadiance(LoadWordPair(ProbeSHBuffer, first + 6u)) +
                   0.546274 * (n.x * n.x - n.y * n.y) * UnpackRadiance(LoadWordPair(ProbeSHBuffer, first + 8u)));
    return max(sum, vec3(0.0));
}

// The weight of a probe for a pixel's surface, 0 for one without harmonics or surface.
float ProbeWeight(ivec2 probe, vec3 position, vec3 normal, float span)
{
    if (any(lessThan(probe, ivec2(0))) || any(greaterThanEqual(probe, ivec2(ProbeCount()))))
        return 0.0;
    if (!ProbeHasHarmonics(texelFetch(ProbeMaskBuffer, probe, 0).r))
        return 0.0;
    vec3 probePosition;
    vec3 probeNormal;
    if (!ProbeSurface(uvec2(probe), probePosition, probeNormal))
        return 0.0;
    return SurfaceWeight(position, normal, probePosition, probeNormal, span);
}

_kernel void InterpolateDiffuse()
{
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, ivec2(BufferDimensions))))
        return;
    const float depth = DepthAt(pixel);
    if (depth >= 1.0)
    {
        imageStore(RWColorBuffer, pixel, vec4(0.0));
        return;
    }
    const vec3 position = WorldPositionOf(pixel, depth, ViewProjectionInverse);
    const vec3 normal = NormalAt(pixel);
    const float span = ProbeWorldSize(position);
    const vec2 grid = (vec2(pixel) + 0.5) / 8.0 - 0.5;
    const ivec2 base = ivec2(floor(grid));
    const vec2 fraction = grid - vec2(base);
    vec3 sum = vec3(0.0);
    float total = 0.0;
    // The four nearest probes, bilinearly. The loop tests after its body: llvmpipe runs the body
    // of a loop that tests first once more than it passes.
    int i = 0;
    do
    {
        const ivec2 corner = ivec2(i & 1, i >> 1);
        const ivec2 probe = base + corner;
        const vec2 bilinear = mix(1.0 - fraction, fraction, vec2(corner));
        const float weight = bilinear.x * bilinear.y * ProbeWeight(probe, position, normal, span);
        if (weight > 1e-4)
        {
            sum += weight * ProbeIrradiance(uint(probe.y) * ProbeCount().x + uint(probe.x), normal);
            total += weight;
        }
        ++i;
    } while (i < 4);
    // None of them fits: the ring around them, by distance.
    if (total <= 1e-4)
        for (int y = -1; y <= 2; ++y)
            for (int x = -1; x <= 2; ++x)
            {
                const ivec2 probe = base + ivec2(x, y);
                const vec2 distance = vec2(probe) - grid;
                const float weight = ProbeWeight(probe, position, normal, span) / (1.0 + dot(distance, distance));
                if (weight <= 1e-4)
                    continue;
                sum += weight * ProbeIrradiance(uint(probe.y) * ProbeCount().x + uint(probe.x), normal);
                total += weight;
            }
    imageStore(RWColorBuffer, pixel, total > 1e-4 ? vec4(sum / total, 1.0) : vec4(0.0));
}
#endif

#ifdef FW_KERNEL_ReprojectDiffuse
uniform mat4 PreviousViewProjectionInverse;
uniform sampler2D VelocityBuffer;
layout(rgba16f) readonly uniform image2D PreviousColorBuffer;
uniform sampler2D PreviousDepthBuffer;
layout(rgba8) readonly uniform image2D PreviousNormalBuffer;
uniform sampler2D PreviousColorDeltaBuffer;
layout(rgba16f) uniform image2D RWColorBuffer;
layout(r8) writeonly uniform image2D RWBlurMaskBuffer;
layout(r16f) writeonly uniform image2D RWColorDeltaBuffer;

layout(std430) buffer RayCountBuffer
{
    uint BlurSampleCount;
};

const float MAX_HISTORY = 8.0;
const float SHORT_HISTORY = 4.0;

// The pixels of the group marked for blur, added to the frame's count once per group: llvmpipe
// runs the atomics of a storage block one invocation at a time, and every thread's invocations
// adding to the one word fought over it (more than half of the pass's time).
shared uint GroupBlurCount;

// This frame's interpolation over the last frame's result at the same surface; the alpha keeps
// the history's length in frames. Pixels with a short or unsteady history are marked for blur;
// true for those.
bool ReprojectPixel(ivec2 pixel)
{
    if (any(greaterThanEqual(pixel, ivec2(BufferDimensions))))
        return false;
    const float depth = DepthAt(pixel);
    if (depth >= 1.0)
    {
        imageStore(RWColorBuffer, pixel, vec4(0.0));
        imageStore(RWColorDeltaBuffer, pixel, vec4(0.0));
        imageStore(RWBlurMaskBuffer, pixel, vec4(0.0));
        return false;
    }
    const vec4 current = imageLoad(RWColorBuffer, pixel);
    const vec3 position = WorldPositionOf(pixel, depth, ViewProjectionInverse);
    const vec3 normal = NormalAt(pixel);
    const vec2 uv = (vec2(pixel) + 0.5) / vec2(BufferDimensions);
    const vec2 previousUv = uv - texelFetch(VelocityBuffer, pixel, 0).xy;
    const ivec2 previousPixel = ivec2(floor(previousUv * vec2(BufferDimensions)));
    bool valid = all(greaterThanEqual(previousPixel, ivec2(0))) &&
                 all(lessThan(previousPixel, ivec2(BufferDimensions)));
    vec4 history = vec4(0.0);
    float previousDelta = 0.0;
    if (valid)
    {
        const float previousDepth = texelFetch(PreviousDepthBuffer, previousPixel, 0).r;
        const vec3 previousPosition = WorldPositionOf(previousPixel, previousDepth, PreviousViewProjectionInverse);
        const vec3 previousNormal = DecodeNormal(imageLoad(PreviousNormalBuffer, previousPixel).xyz);
        valid = previousDepth < 1.0 && dot(previousNormal, normal) > 0.8 &&
                abs(dot(previousPosition - position, normal)) < 0.25 * ProbeWorldSize(position);
        history = imageLoad(PreviousColorBuffer, previousPixel);
        previousDelta = texelFetch(PreviousColorDeltaBuffer, previousPixel, 0).r;
    }
    const float historyLength = valid && !any(isnan(history)) ? clamp(history.a, 0.0, MAX_HISTORY) : 0.0;
    vec4 result;
    float delta = 0.0;
    if (current.a <= 0.0)
        result = historyLength > 0.0 ? vec4(history.rgb, historyLength) : vec4(0.0);
    else
    {
        const float frames = min(historyLength + 1.0, MAX_HISTORY);
        result = vec4(historyLength > 0.0 ? mix(history.rgb, current.rgb, 1.0 / frames) : current.rgb, frames);
        if (historyLength > 0.0)
        {
            const float change = abs(Luminance(current.rgb) - Luminance(history.rgb)) / (Luminance(history.rgb) + 0.01);
            delta = mix(previousDelta, change, 0.5);
        }
    }
    imageStore(RWColorBuffer, pixel, result);
    imageStore(RWColorDeltaBuffer, pixel, vec4(delta));
    const bool blur = result.a < SHORT_HISTORY || delta > 0.5;
    imageStore(RWBlurMaskBuffer, pixel, vec4(blur ? 1.0 : 0.0));
    return blur;
}

_kernel void ReprojectDiffuse()
{
    if (gl_LocalInvocationIndex == 0u)
        GroupBlurCount = 0u;
    barrier();
    if (ReprojectPixel(ivec2(gl_GlobalInvocationID.xy)))
        atomicAdd(GroupBlurCount, 1u);
    barrier();
    if (gl_LocalInvocationIndex == 0u && GroupBlurCount != 0u)
        atomicAdd(BlurSampleCount, GroupBlurCount);
}
#endif

#ifdef FW_KERNEL_FilterBlurMask
uniform sampler2D BlurMaskBuffer;
layout(r8) writeonly uniform image2D RWBlurMaskBuffer;

// The mask grown by one pixel, so that the blur also reaches the edge of what it smooths.
_kernel void FilterBlurMask()
{
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, ivec2(BufferDimensions))))
        return;
    float mask = 0.0;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
            mask = max(mask, texelFetch(BlurMaskBuffer, clamp(pixel + ivec2(x, y), ivec2(0), ivec2(BufferDimensions) - 1), 0).r);
    imageStore(RWBlurMaskBuffer, pixel, vec4(mask));
}
#endif

#ifdef FW_KERNEL_FilterDiffuse
uniform uvec2 BlurDirection;
uniform sampler2D BlurMaskBuffer;
layout(rgba16f) readonly uniform image2D PreviousColorBuffer;
layout(rgba16f) writeonly uniform image2D RWColorBuffer;
layout(rgba16f) writeonly uniform image2D RWProbeBuffer;

// One direction of an edge-aware blur where the mask asks for it; the result is also the
// frame's diffuse indirect light.
_kernel void FilterDiffuse()
{
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, ivec2(BufferDimensions))))
        return;
    const vec4 centre = imageLoad(PreviousColorBuffer, pixel);
    vec4 result = centre;
    const float depth = DepthAt(pixel);
    if (depth < 1.0 && texelFetch(BlurMaskBuffer, pixel, 0).r > 0.5)
    {
        const vec3 position = WorldPositionOf(pixel, depth, ViewProjectionInverse);
        const vec3 normal = NormalAt(pixel);
        const float span = ProbeWorldSize(position) * 0.25;
        vec3 sum = centre.rgb;
        float total = 1.0;
        for (int tap = -2; tap <= 2; ++tap)
        {
            const ivec2 other = pixel + tap * 3 * ivec2(BlurDirection);
            if (tap == 0 || any(lessThan(other, ivec2(0))) || any(greaterThanEqual(other, ivec2(BufferDimensions))))
                continue;
            const float otherDepth = DepthAt(other);
            const vec4 value = imageLoad(PreviousColorBuffer, other);
            if (otherDepth >= 1.0 || value.a <= 0.0)
                continue;
            const vec3 otherPosition = WorldPositionOf(other, otherDepth, ViewProjectionInverse);
            const float weight = exp(-float(tap * tap) / 2.0) *
                                 SurfaceWeight(position, normal, otherPosition, NormalAt(other), span);
            sum += weight * value.rgb;
            total += weight;
        }
        result.rgb = sum / total;
    }
    imageStore(RWColorBuffer, pixel, result);
    imageStore(RWProbeBuffer, pixel, vec4(result.rgb, 1.0));
}
#endif

#ifdef FW_KERNEL_WriteProbeArgs
uniform uint GroupSize;

layout(std430) readonly buffer RayCountBuffer
{
    uint Count;
};

layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[];
};

_kernel void WriteProbeArgs()
{
    const uint groupSize = max(GroupSize, 1u);
    const uvec3 groups = SplitGroups(Count / groupSize + (Count % groupSize != 0u ? 1u : 0u));
    DispatchCommand[0] = groups.x;
    DispatchCommand[1] = groups.y;
    DispatchCommand[2] = groups.z;
}
#endif
