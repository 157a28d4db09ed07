// The density volume of a particle group: the alive particles of the emitters in EmitterMask are
// splatted into a sparse tiled volume and blurred by three separable passes.
//
// ResolveParticleAABB (one thread per tile slot) clears the tile table and, in thread 0, places
// the volume: whole tiles around the particle bounds with one tile to spare on every side, so
// that a particle's splat and its blur never leave the volume. AllocateParticleTiles marks every
// tile that a particle's splat and blur reach; ResolveParticleTiles numbers the marked tiles into
// the occupied-tile list, dropping those past MaxOccupiedTileCount; PopulateParticleTiles adds
// each particle's trilinear weights to the eight nearest cell centres as fixed-point integers
// (integer atomics, not float ones); WriteParticleArgs sizes the filter at one group of 64 per
// occupied tile; FilterParticleTiles blurs along BlurDirection. The first (x) pass reads the
// splat's fixed-point sums, every pass writes float densities. The layout is the one
// ParticleVolumeSampling.glsl reads.
//
// Read-back counters: x the tile slots the volume needs (0xFFFFFFFF when the bounds cannot be
// tiled), y the occupied tiles, dropped ones included.
#include "DispatchGroups.glsl"

const uint DENSITY_SCALE = 1024u;
const int BLUR_RADIUS = 2;
// A tile-table entry marked by AllocateParticleTiles, before ResolveParticleTiles numbers it.
const uint TILE_MARKED = 1u;

uniform uint EmitterMask;
uniform uint DispatchIndex;
uniform uint MaxOccupiedTileCount;
uniform uvec3 BlurDirection;
uniform float BlurFalloff;

// ---- Buffers, each declared only for the kernels that use it ----

#if !defined(FW_KERNEL_WriteParticleArgs)
// The particle bounds during ResolveParticleAABB, the volume's own bounds afterwards.
layout(std430) readonly buffer AABBBuffer
{
    vec4 AABB[2];
};
#endif

#if defined(FW_KERNEL_AllocateParticleTiles) || defined(FW_KERNEL_PopulateParticleTiles)
layout(std430) readonly buffer PositionBuffer
{
    vec4 Positions[];
};

layout(std430) readonly buffer AliveListBuffer
{
    uint AliveList[];
};

layout(std430) readonly buffer AliveListCountBuffer
{
    uint AliveListCount;
};

layout(std430) readonly buffer PerEmitterCountBuffer
{
    uint PerEmitterCounts[];
};

layout(std430) readonly buffer PerEmitterIndexBuffer
{
    uint PerEmitterIndices[];
};
#endif

#if defined(FW_KERNEL_ResolveParticleAABB) || defined(FW_KERNEL_AllocateParticleTiles) || \
    defined(FW_KERNEL_ResolveParticleTiles)
layout(std430) buffer VolumeTileBuffer
{
    uint VolumeTiles[];
};
#elif defined(FW_KERNEL_PopulateParticleTiles) || defined(FW_KERNEL_FilterParticleTiles)
layout(std430) readonly buffer VolumeTileBuffer
{
    uint VolumeTiles[];
};
#endif

#if defined(FW_KERNEL_ResolveParticleTiles) || defined(FW_KERNEL_FilterParticleTiles)
layout(std430) buffer OccupiedTileBuffer
{
    uint OccupiedTiles[];
};
#endif

#if defined(FW_KERNEL_ResolveParticleAABB) || defined(FW_KERNEL_ResolveParticleTiles) || \
    defined(FW_KERNEL_WriteParticleArgs) || defined(FW_KERNEL_FilterParticleTiles)
layout(std430) buffer OccupiedTileCountBuffer
{
    uint OccupiedTileCount;
};
#endif

#if defined(FW_KERNEL_ResolveParticleAABB) || defined(FW_KERNEL_ResolveParticleTiles)
layout(std430) buffer AsyncReadbackBuffer
{
    uint AsyncCounters[2];
};
#endif

#if defined(FW_KERNEL_PopulateParticleTiles) || defined(FW_KERNEL_FilterParticleTiles)
layout(std430) buffer RWVolumeDensityBuffer
{
    uint RWVolumeDensities[];
};
#endif

#if defined(FW_KERNEL_FilterParticleTiles)
layout(std430) readonly buffer VolumeDensityBuffer
{
    uint VolumeDensities[];
};

// The x pass reads what PopulateParticleTiles summed; the later passes read the earlier passes' floats.
float FilterInput(uint cell)
{
    return BlurDirection.x != 0u ? float(VolumeDensities[cell]) / float(DENSITY_SCALE)
                                 : uintBitsToFloat(VolumeDensities[cell]);
}
#define PARTICLE_VOLUME_DENSITY(cell) FilterInput(cell)
#endif

#if !defined(FW_KERNEL_WriteParticleArgs)
#define PARTICLE_VOLUME_BOUNDS(i) AABB[i]
#define PARTICLE_VOLUME_TILE(slot) VolumeTiles[slot]
#ifndef PARTICLE_VOLUME_DENSITY
#define PARTICLE_VOLUME_DENSITY(cell) 0.0
#endif
#include "ParticleVolumeSampling.glsl"
#endif

// ---- Particles ----

#if defined(FW_KERNEL_AllocateParticleTiles) || defined(FW_KERNEL_PopulateParticleTiles)
#include "ParticleSelectedCount.glsl"

#include "ParticleSegments.glsl"

// The invocation's particle as the position of its splat, in cells from the volume's corner
// less half a cell (so that whole numbers fall on cell centres); false for none.
bool SplatCoordinate(SparseTileFrame frame, out vec3 coordinate)
{
    coordinate = vec3(0.0);
    const uint rank = LinearInvocationIndex();
    if (rank >= SelectedCount(AliveListCount) || CellSize <= 0.0)
        return false;
    const uint place = AliveListPlace(rank);
    if (place >= uint(AliveList.length()))
        return false;
    const uint particle = AliveList[place];
    if (particle >= uint(Positions.length()))
        return false;
    const vec3 position = Positions[particle].xyz;
    if (any(isnan(position)) || any(isinf(position)))
        return false;
    // Bounds older than the positions may leave a particle outside; clamping keeps the integer
    // conversion defined, and the slot checks then drop it.
    const vec3 limit = vec3(frame.dims * int(TileSize)) + 2.0 * float(TileSize);
    coordinate = clamp((position - frame.origin) / CellSize - 0.5, vec3(-2.0 * float(TileSize)), limit);
    return true;
}
#endif

#ifdef FW_KERNEL_ResolveParticleAABB
layout(std430) writeonly buffer VolumeAABBBuffer
{
    vec4 VolumeAABB[2];
};

_kernel void ResolveParticleAABB()
{
    const uint slot = DispatchIndex + LinearInvocationIndex();
    if (slot < MaxTileCount && slot < uint(VolumeTiles.length()))
        VolumeTiles[slot] = 0u;
    if (slot != 0u)
        return;

    const float tileEdge = CellSize * float(TileSize);
    const vec3 low = floor(AABB[0].xyz / tileEdge) - 1.0;
    const vec3 high = floor(AABB[1].xyz / tileEdge) + 1.0;
    const vec3 dims = high - low + 1.0;
    const float needed = dims.x * dims.y * dims.z;
    // A box that no 32-bit slot number covers (or no box at all) makes an empty volume.
    const bool usable = tileEdge > 0.0 && !isinf(tileEdge) && !any(isnan(low)) && !any(isnan(high)) &&
                        all(lessThan(abs(low), vec3(1.0e9))) && all(lessThan(abs(high), vec3(1.0e9))) &&
                        all(greaterThan(dims, vec3(0.0))) && needed < 4294967295.0;
    VolumeAABB[0] = vec4(usable ? low * tileEdge : vec3(0.0), 0.0);
    VolumeAABB[1] = vec4(usable ? dims : vec3(0.0), 0.0);
    AsyncCounters[0] = usable ? uint(needed) : 0xFFFFFFFFu;
    AsyncCounters[1] = 0u;
    OccupiedTileCount = 0u;
}
#endif

#ifdef FW_KERNEL_AllocateParticleTiles
_kernel void AllocateParticleTiles()
{
    const SparseTileFrame frame = ParticleVolumeGetFrame();
    vec3 coordinate;
    if (!SplatCoordinate(frame, coordinate))
        return;
    // The splat reaches base and base + 1; each blur pass spreads it BLUR_RADIUS further.
    const ivec3 base = ivec3(floor(coordinate));
    const int shift = findLSB(TileSize);
    const ivec3 first = (base - BLUR_RADIUS) >> shift;
    const ivec3 last = (base + 1 + BLUR_RADIUS) >> shift;
    for (int z = first.z; z <= last.z; ++z)
        for (int y = first.y; y <= last.y; ++y)
            for (int x = first.x; x <= last.x; ++x)
            {
                const uint slot = SparseTileSlot(frame, ivec3(x, y, z) << shift);
                // Reading first spares most particles the write to a tile that others marked.
                if (slot != 0xFFFFFFFFu && VolumeTiles[slot] == 0u)
                    VolumeTiles[slot] = TILE_MARKED;
            }
}
#endif

#ifdef FW_KERNEL_ResolveParticleTiles
_kernel void ResolveParticleTiles()
{
    const uint slot = DispatchIndex + LinearInvocationIndex();
    if (slot >= MaxTileCount || slot >= uint(VolumeTiles.length()) || VolumeTiles[slot] == 0u)
        return;
    const uint index = atomicAdd(OccupiedTileCount, 1u);
    atomicMax(AsyncCounters[1], index + 1u);
    if (index < MaxOccupiedTileCount && index < uint(OccupiedTiles.length()))
    {
        VolumeTiles[slot] = SPARSE_TILE_OCCUPIED | index;
        OccupiedTiles[index] = slot;
    }
    else
        VolumeTiles[slot] = 0u;
}
#endif

#ifdef FW_KERNEL_PopulateParticleTiles
_kernel void PopulateParticleTiles()
{
    const SparseTileFrame frame = ParticleVolumeGetFrame();
    vec3 coordinate;
    if (!SplatCoordinate(frame, coordinate))
        return;
    const vec3 base = floor(coordinate);
    const vec3 f = coordinate - base;
    for (int corner = 0; corner < 8; ++corner)
    {
        const ivec3 offset = ivec3(corner & 1, (corner >> 1) & 1, corner >> 2);
        const vec3 weights = mix(1.0 - f, f, vec3(offset));
        const uint amount = uint(weights.x * weights.y * weights.z * float(DENSITY_SCALE) + 0.5);
        const uint cell = ParticleVolumeCellIndex(frame, ivec3(base) + offset);
        if (amount != 0u && cell < uint(RWVolumeDensities.length()))
            atomicAdd(RWVolumeDensities[cell], amount);
    }
}
#endif

#ifdef FW_KERNEL_WriteParticleArgs
layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[];
};

_kernel void WriteParticleArgs()
{
    const uvec3 command = SplitGroups(min(OccupiedTileCount, MaxOccupiedTileCount));
    DispatchCommand[0] = command.x;
    DispatchCommand[1] = command.y;
    DispatchCommand[2] = command.z;
}
#endif

#ifdef FW_KERNEL_FilterParticleTiles
_kernel void FilterParticleTiles()
{
    const uint group = LinearGroupIndex();
    if (group >= min(OccupiedTileCount, MaxOccupiedTileCount))
        return;
    const SparseTileFrame frame = ParticleVolumeGetFrame();
    const uint slot = OccupiedTiles[group];
    const uint dimsX = uint(frame.dims.x);
    const uint dimsXY = dimsX * uint(frame.dims.y);
    const ivec3 tile = ivec3(slot % dimsX, (slot / dimsX) % uint(frame.dims.y), slot / dimsXY);
    const uint local = gl_LocalInvocationIndex;
    const ivec3 cell = tile * int(TileSize) +
                       ivec3(local % TileSize, (local / TileSize) % TileSize, local / (TileSize * TileSize));
    const ivec3 direction = ivec3(BlurDirection);
    // exp(-falloff (d / (radius + 1))^2): a larger falloff keeps the density sharper. The
    // weights sum to one, so the blur keeps the number of particles.
    // A negative or NaN falloff is a flat blur.
    const float falloff = BlurFalloff > 0.0 ? BlurFalloff : 0.0;
    float total = 0.0;
    float weightSum = 0.0;
    for (int d = -BLUR_RADIUS; d <= BLUR_RADIUS; ++d)
    {
        const float x = float(d) / float(BLUR_RADIUS + 1);
        const float weight = d == 0 ? 1.0 : exp(-falloff * x * x);
        weightSum += weight;
        total += weight * ParticleVolumeCellDensity(frame, cell + d * direction);
    }
    const uint target = group * TileSize * TileSize * TileSize + local;
    if (target < uint(RWVolumeDensities.length()))
        RWVolumeDensities[target] = floatBitsToUint(total / weightSum);
}
#endif
