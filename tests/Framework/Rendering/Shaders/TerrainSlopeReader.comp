// The terrain's slope as the G-buffer pass takes it, beside the central differences it was first
// taken with (kept here as the reference), the same central differences a quarter as wide and
// the forward differences: per point of a Side x Side grid over the terrain, (reference, finer
// reference, slope, forward differences).
#include "GeneratorFunctions.glsl"

layout(std430) buffer Output
{
    vec2 OutputValues[];
};

uniform uint Side;

// The merged parameters of a terrain shader the engine built.
layout(std140) uniform TerrainConstantBuffer
{
    vec4 terrainConstantBuffer[4096];
};

// What the engine's Sample gives a terrain without a height map.
vec4 Sample(uint textureIndex, vec2 uv)
{
    return vec4(0.0);
}

uniform shader TerrainShader;

#include "TerrainSlope.glsl"

vec2 CentralSlope(vec2 uv, float du)
{
    const float hx = TerrainShader(uv + vec2(du, 0.0)) - TerrainShader(uv - vec2(du, 0.0));
    const float hz = TerrainShader(uv + vec2(0.0, du)) - TerrainShader(uv - vec2(0.0, du));
    return vec2(hx, hz) / (2.0 * du);
}

_kernel void ReadSlopes()
{
    const uint i = gl_GlobalInvocationID.x;
    if (i >= Side * Side)
        return;
    // Off the grid's lines, where a lattice noise has its seams.
    const vec2 uv = (vec2(i % Side, i / Side) + vec2(0.37, 0.61)) / float(Side);
    OutputValues[4u * i] = CentralSlope(uv, 1.0 / 8192.0);
    OutputValues[4u * i + 1u] = CentralSlope(uv, 1.0 / 32768.0);
    OutputValues[4u * i + 2u] = TerrainSlope(uv);
    OutputValues[4u * i + 3u] = TerrainDifferenceSlope(uv);
}
