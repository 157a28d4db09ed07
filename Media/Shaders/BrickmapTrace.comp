// The brickmap's ray queries, one thread per ray: any-hit with OCCLUSION_QUERY, closest-hit
// without. TraceRays walks the brick grid, then the voxels of each occupied brick, testing the
// triangles of each voxel's list; FillWithMisses answers every ray with a miss.
#include "Raytracing.glsl"
#include "Brickmap.glsl"
#include "DispatchGroups.glsl"

uniform uint RayCount;

#ifdef HAS_COUNT
layout(std430) readonly buffer RayCountBuffer
{
    uint RayCounts[];
};
#endif

#ifdef OCCLUSION_QUERY
layout(std430) writeonly buffer RayHitBuffer
{
    uint RayHits[];
};
#else
layout(std430) writeonly buffer RayHitBuffer
{
    ClosestHit RayHits[];
};
#endif

// A count above the ray buffer's capacity would have the threads read and write past both.
uint TracedRayCount()
{
#ifdef HAS_COUNT
    return min(RayCounts[0], RayCount);
#else
    return RayCount;
#endif
}

void WriteMiss(uint ray)
{
#ifdef OCCLUSION_QUERY
    RayHits[ray] = RAY_ANY_MISS;
#else
    RayHits[ray] = MissRecord();
#endif
}

#ifdef FW_KERNEL_FillWithMisses
_kernel void FillWithMisses()
{
    const uint ray = LinearInvocationIndex();
    if (ray < TracedRayCount())
        WriteMiss(ray);
}
#endif

#ifdef FW_KERNEL_WriteRayKeys
#include "OctahedralMap.glsl"
#include "RayRecordImages.glsl"

layout(rgba32ui) readonly uniform uimageBuffer RayBuffer;

layout(std430) readonly buffer VoxelConfigBuffer
{
    VoxelConfig Config;
};

layout(std430) writeonly buffer RayKeyBuffer
{
    uint RayKeys[];
};

// The low ten bits of v spread to every third place.
uint SpreadBits(uint v)
{
    v = (v | (v << 16)) & 0x030000FFu;
    v = (v | (v << 8)) & 0x0300F00Fu;
    v = (v | (v << 4)) & 0x030C30C3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
}

// A ray's key: the Morton code of its origin's cell of a 32^3 grid over the brick grid's box
// above, its direction's cell of a 16 x 16 octahedral map below. Rays of one key walk nearly the
// same bricks, voxels and triangles.
_kernel void WriteRayKeys()
{
    const uint ray = LinearInvocationIndex();
#ifdef HAS_COUNT
    const uint counted = RayCounts[0];
#else
    const uint counted = RayCount;
#endif
    if (ray >= min(counted, uint(RayKeys.length())))
        return;
    // The sort takes as many keys as the count says: places past the ray buffer's capacity sort
    // after every ray, where the trace does not read.
    if (ray >= TracedRayCount())
    {
        RayKeys[ray] = 0xFFFFFFFFu;
        return;
    }
    const Ray record = LoadRay(RayBuffer, ray);
    const uvec2 directionCell = uvec2(clamp(OctahedralEncode(record.m_direction), 0.0, 1.0) * 15.999);
    const vec3 extent = max(vec3(Config.m_gridSize) * Config.m_brickSize, vec3(1e-20));
    const uvec3 originCell = uvec3(clamp((record.m_origin - Config.m_min) / extent, 0.0, 1.0) * 31.999);
    const uint morton = SpreadBits(originCell.x) | (SpreadBits(originCell.y) << 1) | (SpreadBits(originCell.z) << 2);
    RayKeys[ray] = (morton << 8) | (directionCell.y << 4) | directionCell.x;
}
#endif

#ifdef FW_KERNEL_TraceRays
#include "RayRecordImages.glsl"

#ifdef SORTED_RAYS
// The rays in the order they are traced: each thread takes the ray at its place in the list.
layout(r32f) readonly uniform imageBuffer RayOrderBuffer;
#endif

// What the walk reads at every step and test is read as images: the grids and lists as words
// and word pairs, the triangles (three texels each) and the rays (two) as records.
layout(r32f) readonly uniform imageBuffer BrickBuffer;
layout(r32f) readonly uniform imageBuffer VoxelBuffer;
layout(r32f) readonly uniform imageBuffer VoxelCountBuffer;
layout(rg32f) readonly uniform imageBuffer VoxelTriangleBuffer;
layout(rgba32ui) readonly uniform uimageBuffer TriangleBuffer;
layout(rgba32ui) readonly uniform uimageBuffer RayBuffer;

layout(std430) readonly buffer VoxelConfigBuffer
{
    VoxelConfig Config;
};

CapturedTriangle LoadTriangle(uint index)
{
    const uvec4 first = imageLoad(TriangleBuffer, int(index * 3u));
    const uvec4 second = imageLoad(TriangleBuffer, int(index * 3u + 1u));
    const uvec4 third = imageLoad(TriangleBuffer, int(index * 3u + 2u));
    return CapturedTriangle(uintBitsToFloat(first.xyz), first.w, uintBitsToFloat(second.xyz), second.w,
                            uintBitsToFloat(third.xyz), third.w);
}

// Moller-Trumbore, both faces: the distance and the weights of the second and third corners.
bool IntersectTriangle(Ray ray, CapturedTriangle triangle, float maxDistance, out float hitDistance, out vec2 weights)
{
    const vec3 edge1 = triangle.m_v1 - triangle.m_v0;
    const vec3 edge2 = triangle.m_v2 - triangle.m_v0;
    const vec3 p = cross(ray.m_direction, edge2);
    const float determinant = dot(edge1, p);
    hitDistance = 0.0;
    weights = vec2(0.0);
    if (abs(determinant) < 1e-12)
        return false;
    const float inverse = 1.0 / determinant;
    const vec3 s = ray.m_origin - triangle.m_v0;
    const float u = dot(s, p) * inverse;
    if (u < 0.0 || u > 1.0)
        return false;
    const vec3 q = cross(s, edge1);
    const float v = dot(ray.m_direction, q) * inverse;
    if (v < 0.0 || u + v > 1.0)
        return false;
    hitDistance = dot(edge2, q) * inverse;
    weights = vec2(u, v);
    return hitDistance >= ray.m_minDistance && hitDistance <= maxDistance;
}

// Where the ray enters and leaves the box, within [tMin, tMax]; empty when tEnter > tExit.
vec2 ClipToBox(vec3 origin, vec3 inverseDirection, vec3 boxMin, vec3 boxMax, float tMin, float tMax)
{
    const vec3 t0 = (boxMin - origin) * inverseDirection;
    const vec3 t1 = (boxMax - origin) * inverseDirection;
    const vec3 near = min(t0, t1);
    const vec3 far = max(t0, t1);
    return vec2(max(max(near.x, near.y), max(near.z, tMin)), min(min(far.x, far.y), min(far.z, tMax)));
}

// Steps through a grid of `cells` cells of `cellSize` from `origin` between tEnter and tExit.
struct GridWalk
{
    ivec3 m_cell;
    ivec3 m_step;
    vec3 m_next;
    vec3 m_delta;
};

GridWalk StartWalk(Ray ray, vec3 inverseDirection, vec3 origin, float cellSize, uvec3 cells, float tEnter)
{
    const vec3 position = (ray.m_origin + ray.m_direction * tEnter - origin) / cellSize;
    GridWalk walk;
    walk.m_cell = clamp(ivec3(floor(position)), ivec3(0), ivec3(cells) - ivec3(1));
    walk.m_step = ivec3(sign(ray.m_direction));
    const vec3 boundary = origin + (vec3(walk.m_cell) + max(vec3(walk.m_step), vec3(0.0))) * cellSize;
    walk.m_next = mix((boundary - ray.m_origin) * inverseDirection, vec3(1e30), equal(walk.m_step, ivec3(0)));
    walk.m_delta = mix(abs(vec3(cellSize) * inverseDirection), vec3(1e30), equal(walk.m_step, ivec3(0)));
    return walk;
}

float CellExit(GridWalk walk)
{
    return min(walk.m_next.x, min(walk.m_next.y, walk.m_next.z));
}

// Moves to the next cell; false once the walk leaves the grid.
bool Advance(inout GridWalk walk, uvec3 cells)
{
    if (walk.m_next.x <= walk.m_next.y && walk.m_next.x <= walk.m_next.z)
    {
        walk.m_cell.x += walk.m_step.x;
        walk.m_next.x += walk.m_delta.x;
    }
    else if (walk.m_next.y <= walk.m_next.z)
    {
        walk.m_cell.y += walk.m_step.y;
        walk.m_next.y += walk.m_delta.y;
    }
    else
    {
        walk.m_cell.z += walk.m_step.z;
        walk.m_next.z += walk.m_delta.z;
    }
    return all(greaterThanEqual(walk.m_cell, ivec3(0))) && all(lessThan(walk.m_cell, ivec3(cells)));
}

#ifndef OCCLUSION_QUERY
// Whether a hit beats the best so far: nearer, or as near on a triangle of a lower index, so that
// the closest hit does not depend on the order the triangles are tested in.
bool Closer(float hitDistance, uint triangleIndex, float best, uint bestTriangle)
{
    return bestTriangle == 0xFFFFFFFFu || hitDistance < best || (hitDistance == best && triangleIndex < bestTriangle);
}
#endif

_kernel void TraceRays()
{
    // Sorted rays cost what the part of the scene they walk costs: taken in interleaved order,
    // each of the driver's threads traces its share of every part.
    const uint rays = TracedRayCount();
    const uint groups = (rays + gl_WorkGroupSize.x - 1u) / gl_WorkGroupSize.x;
    const uint place = InterleavedGroupIndex(groups) * gl_WorkGroupSize.x + gl_LocalInvocationIndex;
    if (place >= rays)
        return;
#ifdef SORTED_RAYS
    const uint rayIndex = LoadWord(RayOrderBuffer, place);
#else
    const uint rayIndex = place;
#endif
    const Ray ray = LoadRay(RayBuffer, rayIndex);
    const vec3 direction = mix(ray.m_direction, vec3(1e-20), equal(ray.m_direction, vec3(0.0)));
    const vec3 inverseDirection = 1.0 / direction;
    const uvec3 gridSize = Config.m_gridSize;
    const float brickSize = Config.m_brickSize;
    const vec2 span = ClipToBox(ray.m_origin, inverseDirection, Config.m_min,
                                Config.m_min + vec3(gridSize) * brickSize, ray.m_minDistance, ray.m_maxDistance);
    float best = ray.m_maxDistance;
    uint bestTriangle = 0xFFFFFFFFu;
    vec2 bestWeights = vec2(0.0);
    if (span.x <= span.y)
    {
        GridWalk bricks = StartWalk(ray, inverseDirection, Config.m_min, brickSize, gridSize, span.x);
        const uint maxBrickSteps = gridSize.x + gridSize.y + gridSize.z + 3u;
        float brickEnter = span.x;
        for (uint brickStep = 0u; brickStep < maxBrickSteps; ++brickStep)
        {
            const float brickExit = min(CellExit(bricks), best);
            const uint brick = LoadWord(BrickBuffer, BrickIndex(uvec3(bricks.m_cell), gridSize));
            if (brick != EMPTY_BRICK && brickEnter <= brickExit)
            {
                const uint perAxis = VoxelsPerAxis(brick);
                const uint firstVoxel = FirstVoxel(brick);
                const float voxelSize = brickSize / float(perAxis);
                const vec3 brickOrigin = Config.m_min + vec3(bricks.m_cell) * brickSize;
                GridWalk voxels = StartWalk(ray, inverseDirection, brickOrigin, voxelSize, uvec3(perAxis), brickEnter);
                for (uint voxelStep = 0u; voxelStep < 3u * MAX_VOXELS_PER_AXIS + 3u; ++voxelStep)
                {
                    const uint voxel = firstVoxel + (uint(voxels.m_cell.z) * perAxis + uint(voxels.m_cell.y)) * perAxis +
                                       uint(voxels.m_cell.x);
                    const uint count = LoadWord(VoxelCountBuffer, voxel);
                    const uint end = LoadWord(VoxelBuffer, voxel);
                    // The voxel's triangles two at a time, the second of a pair only when the list
                    // holds it, in the list's order: llvmpipe keeps every variable a loop carries in
                    // memory, and half the passes through the loop take half the trips there. The
                    // test follows the body, as llvmpipe runs the body of a loop that tests first
                    // once more than it passes: once for every empty voxel of the walk.
                    uint entry = end - count;
                    if (entry < end)
                        do
                        {
                            const uint triangleIndex = LoadWordPair(VoxelTriangleBuffer, entry).x;
                            const bool second = entry + 1u < end;
                            const uint secondIndex = LoadWordPair(VoxelTriangleBuffer, second ? entry + 1u : entry).x;
                            float hitDistance;
                            vec2 weights;
#ifdef OCCLUSION_QUERY
                            if (IntersectTriangle(ray, LoadTriangle(triangleIndex), best, hitDistance, weights) ||
                                (second &&
                                 IntersectTriangle(ray, LoadTriangle(secondIndex), best, hitDistance, weights)))
                            {
                                RayHits[rayIndex] = RAY_ANY_HIT;
                                return;
                            }
#else
                            if (IntersectTriangle(ray, LoadTriangle(triangleIndex), best, hitDistance, weights) &&
                                Closer(hitDistance, triangleIndex, best, bestTriangle))
                            {
                                best = hitDistance;
                                bestTriangle = triangleIndex;
                                bestWeights = weights;
                            }
                            if (second &&
                                IntersectTriangle(ray, LoadTriangle(secondIndex), best, hitDistance, weights) &&
                                Closer(hitDistance, secondIndex, best, bestTriangle))
                            {
                                best = hitDistance;
                                bestTriangle = secondIndex;
                                bestWeights = weights;
                            }
#endif
                            entry += 2u;
                        } while (entry < end);
                    // A hit before this voxel's far side cannot be beaten by a later voxel.
                    if (CellExit(voxels) >= best || CellExit(voxels) >= brickExit || !Advance(voxels, uvec3(perAxis)))
                        break;
                }
            }
            if (CellExit(bricks) >= best || CellExit(bricks) >= span.y)
                break;
            brickEnter = CellExit(bricks);
            if (!Advance(bricks, gridSize))
                break;
        }
    }
#ifdef OCCLUSION_QUERY
    RayHits[rayIndex] = RAY_ANY_MISS;
#else
    if (bestTriangle == 0xFFFFFFFFu)
    {
        RayHits[rayIndex] = MissRecord();
        return;
    }
    const CapturedTriangle hit = LoadTriangle(bestTriangle);
    RayHits[rayIndex] = ClosestHit(best, hit.m_shapeIndex, hit.m_primitiveIndex, packUnorm2x16(bestWeights));
#endif
}
#endif
