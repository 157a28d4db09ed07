// What the culling kernels and the shaders that read their results agree on: the depth bins
// and the test of a light's sphere against the frustum of a 16 x 16-pixel tile.
#ifndef LIGHT_CULLING_COMMON_GLSL
#define LIGHT_CULLING_COMMON_GLSL

uniform vec2 NearFar;
uniform uvec2 TileCount;
uniform uint MaxLightCountPerTile;

const uint Z_BIN_COUNT = 8192u;
// The bin that no light overlaps: its first light comes after its last.
const uint EMPTY_Z_BIN = 0xFFFF0000u;
const uint CULLING_TILE_SIZE = 16u;

// The bin of a view depth (the distance in front of the camera): 8192 equal slices from the
// near to the far plane, the depths outside them in the first and last bin.
uint ZBinIndex(float viewDepth)
{
    const float scaled = (viewDepth - NearFar.x) * (float(Z_BIN_COUNT) / (NearFar.y - NearFar.x));
    return uint(clamp(scaled, 0.0, float(Z_BIN_COUNT - 1u)));
}

vec3 Unproject(mat4 projectionInverse, vec3 ndc)
{
    const vec4 point = projectionInverse * vec4(ndc, 1.0);
    return point.xyz / point.w;
}

// Whether a view-space sphere reaches the part of a tile's frustum in front of the tile's
// farthest depth (a depth-buffer value). The side planes pass through the tile's corners on
// the near and the far plane, which also serves orthographic cameras. A radius of 0 reaches
// every tile.
bool SphereInTile(vec4 sphere, uvec2 tile, uvec2 dimensions, mat4 projectionInverse, float farthestDepth)
{
    if (sphere.w == 0.0)
        return true;
    const vec2 size = vec2(dimensions);
    const vec2 lo = vec2(tile * CULLING_TILE_SIZE) / size * 2.0 - 1.0;
    const vec2 hi = vec2(min((tile + 1u) * CULLING_TILE_SIZE, dimensions)) / size * 2.0 - 1.0;
    const vec2 corners[4] = vec2[4](lo, vec2(hi.x, lo.y), hi, vec2(lo.x, hi.y));
    vec3 nearCorners[4];
    vec3 farCorners[4];
    vec3 inside = vec3(0.0);
    for (int i = 0; i < 4; ++i)
    {
        nearCorners[i] = Unproject(projectionInverse, vec3(corners[i], -1.0));
        farCorners[i] = Unproject(projectionInverse, vec3(corners[i], 1.0));
        inside += nearCorners[i] + farCorners[i];
    }
    inside *= 0.125;
    for (int i = 0; i < 4; ++i)
    {
        const vec3 origin = nearCorners[i];
        vec3 normal = normalize(cross(nearCorners[(i + 1) & 3] - origin, farCorners[i] - origin));
        if (dot(normal, inside - origin) < 0.0)
            normal = -normal;
        if (dot(normal, sphere.xyz - origin) < -sphere.w)
            return false;
    }
    const float nearZ = nearCorners[0].z;
    const float farthestZ = Unproject(projectionInverse, vec3(0.0, 0.0, farthestDepth * 2.0 - 1.0)).z;
    return sphere.z - sphere.w <= nearZ && sphere.z + sphere.w >= farthestZ;
}

#endif
