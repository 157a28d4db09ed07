// The slope of a terrain's height function, its rise per unit of uv, finer than the patch
// lattice's, for the including stage's "uniform shader TerrainShader". Without the analytic
// slope (below), forward differences from the height at uv itself take three evaluations of the
// height function where central differences take four, and on a terrain of ocean waves those
// evaluations are most of what a pixel costs. A forward difference is the slope half a step off
// uv: the step is an eighth of the central differences' width, small enough that the offset
// moves the normals no more than the width of the central differences already does, large
// enough that the heights' float precision does not show.
#ifndef TERRAIN_SLOPE_GLSL
#define TERRAIN_SLOPE_GLSL

const float TERRAIN_SLOPE_STEP = 1.0 / 32768.0;

vec2 TerrainDifferenceSlope(vec2 uv)
{
    const float height = TerrainShader(uv);
    const float hx = TerrainShader(uv + vec2(TERRAIN_SLOPE_STEP, 0.0)) - height;
    const float hz = TerrainShader(uv + vec2(0.0, TERRAIN_SLOPE_STEP)) - height;
    return vec2(hx, hz) / TERRAIN_SLOPE_STEP;
}

// A terrain whose generators all carry their slope defines TerrainAnalyticSlope: the exact slope
// at uv from one evaluation, finite wherever the height is.
vec2 TerrainSlope(vec2 uv)
{
#ifdef TERRAIN_ANALYTIC_SLOPE
    return TerrainAnalyticSlope(uv);
#else
    return TerrainDifferenceSlope(uv);
#endif
}

#endif
