// The 64-byte light records of LightBuffer, in the order of the frame's sorted light list, and
// the light list of each screen tile. Read as storage blocks: the opaque shading needs its
// sampler units for the textures.
#ifndef LIGHT_RECORDS_GLSL
#define LIGHT_RECORDS_GLSL

layout(std430) readonly buffer LightBuffer
{
    vec4 LightRecords[];
};

// Per tile, the number of lights in its list.
layout(std430) readonly buffer TileBuffer
{
    uint TileLightCounts[];
};

// Per tile, MaxLightCountPerTile entries of indices into LightBuffer.
layout(std430) readonly buffer LightListBuffer
{
    uint TileLightIndices[];
};

const uint LIGHT_TYPE_POINT = 0u;
const uint LIGHT_TYPE_SPOT = 1u;
const uint LIGHT_TYPE_DIRECTIONAL = 2u;
const uint LIGHT_TYPE_AREA = 3u;

struct PackedLightRecord
{
    vec3 m_position;
    float m_outerRadius;
    vec3 m_color;
    uint m_type;
    // Unit vector along which the light shines.
    vec3 m_direction;
    // Spot: bits of the cosine of the inner half-cone; directional: cascade slot; area: its
    // index in AreaLightBuffer.
    uint m_typeData;
    float m_innerRadius;
    // min(inner radius^2 / outer radius^2, 1).
    float m_radiusRatio;
    // -1 for a light without a shadow map this frame.
    int m_shadowCasterIndex;
    float m_spotOuterCosine;
};

PackedLightRecord LoadLight(uint index)
{
    const uint base = index * 4u;
    const vec4 t0 = LightRecords[base];
    const vec4 t1 = LightRecords[base + 1u];
    const vec4 t2 = LightRecords[base + 2u];
    const vec4 t3 = LightRecords[base + 3u];
    PackedLightRecord light;
    light.m_position = t0.xyz;
    light.m_outerRadius = t0.w;
    light.m_color = t1.rgb;
    light.m_type = floatBitsToUint(t1.w);
    light.m_direction = t2.xyz;
    light.m_typeData = floatBitsToUint(t2.w);
    light.m_innerRadius = t3.x;
    light.m_radiusRatio = t3.y;
    light.m_shadowCasterIndex = floatBitsToInt(t3.z);
    light.m_spotOuterCosine = t3.w;
    return light;
}

#endif
