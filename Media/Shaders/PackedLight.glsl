// One 64-byte light record as the frame packs it, whatever buffer holds it.
#ifndef PACKED_LIGHT_GLSL
#define PACKED_LIGHT_GLSL

#include "RecordImages.glsl"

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

PackedLightRecord UnpackLight(vec4 t0, vec4 t1, vec4 t2, vec4 t3)
{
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

// The record whose four vectors start at vector `first` of records read through an image unit.
PackedLightRecord LoadLightRecord(readonly uimageBuffer records, uint first)
{
    return UnpackLight(LoadRecord(records, first), LoadRecord(records, first + 1u), LoadRecord(records, first + 2u),
                       LoadRecord(records, first + 3u));
}

// Whether the light adds nothing at the position: past its outer radius, or outside a spot's
// outer cone, as the shading's falloff and cone judge them. Such a point's visibility is never
// seen, so the shadow passes leave it lit without testing it.
bool LightMissesPosition(PackedLightRecord light, vec3 position)
{
    if (light.m_type == LIGHT_TYPE_DIRECTIONAL)
        return false;
    const vec3 offset = light.m_position - position;
    const float distanceSquared = dot(offset, offset);
    if (distanceSquared >= light.m_outerRadius * light.m_outerRadius)
        return true;
    const vec3 l = offset * inversesqrt(max(distanceSquared, 1e-12));
    return light.m_type == LIGHT_TYPE_SPOT && dot(-l, light.m_direction) < light.m_spotOuterCosine;
}

#endif
