// Where a terrain's surface point lies over the [0, 1]^2 extent of its height function.
#ifndef TERRAIN_COORDINATES_GLSL
#define TERRAIN_COORDINATES_GLSL

// The terrain's extent in its mesh's own XZ plane, as its generator lays it out.
const vec2 TERRAIN_MIN = vec2(-100.0);
const vec2 TERRAIN_MAX = vec2(100.0);
const vec2 TERRAIN_EXTENT = TERRAIN_MAX - TERRAIN_MIN;

vec2 TerrainCoordinates(vec3 objectPosition)
{
    return (objectPosition.xz - TERRAIN_MIN) / TERRAIN_EXTENT;
}

#endif
