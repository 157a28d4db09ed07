// The 64-byte light records of LightBuffer, in the order of the frame's sorted light list.
#ifndef LIGHT_RECORDS_GLSL
#define LIGHT_RECORDS_GLSL

uniform samplerBuffer LightBuffer;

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
    const int base = int(index) * 4;
    const vec4 t0 = texelFetch(LightBuffer, base);
    const vec4 t1 = texelFetch(LightBuffer, base + 1);
    const vec4 t2 = texelFetch(LightBuffer, base + 2);
    const vec4 t3 = texelFetch(LightBuffer, base + 3);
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
