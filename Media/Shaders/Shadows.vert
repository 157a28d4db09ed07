#include "FullscreenTriangle.glsl"

#ifdef FW_KERNEL_DrawShadowsInVolume
#include "PackedLight.glsl"

uniform mat4 ViewProjection;
layout(rgba32ui) readonly uniform uimageBuffer LightDataBuffer;

// The default cube's corners (-1 to 1) placed on what the light can reach: the box around its
// sphere, or for a spot of less than about 78 degrees the pyramid from the light to a square
// around the cone's end at the outer radius, the cube's -z face folded into the apex. Its faces
// away from the eye cover every pixel whose surface may lie inside.
_kernel void DrawShadowsInVolume()
{
    const PackedLightRecord light = LoadLightRecord(LightDataBuffer, 0u);
    const float radius = light.m_outerRadius;
    const float cosine = light.m_spotOuterCosine;
    vec3 position = light.m_position + Position * radius;
    const vec3 axis = normalize(light.m_direction);
    if (light.m_type == LIGHT_TYPE_SPOT && cosine > 0.2 && cosine <= 1.0 && !any(isnan(axis)) && !any(isinf(axis)))
    {
        const vec3 helper = abs(axis.y) < 0.9 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
        const vec3 side = normalize(cross(axis, helper));
        const vec3 up = cross(axis, side);
        const float spread = radius * sqrt(1.0 - cosine * cosine) / cosine;
        const float along = (Position.z + 1.0) * 0.5;
        position = light.m_position + (axis * radius + (side * Position.x + up * Position.y) * spread) * along;
    }
    ScreenTexCoord = vec2(0.0);
    gl_Position = ViewProjection * vec4(position, 1.0);
}
#endif

_kernel void ClearShadows()
{
    EmitFullscreenTriangle();
}

_kernel void DrawShadows()
{
    EmitFullscreenTriangle();
}

_kernel void InitializeShadowMoments()
{
    EmitFullscreenTriangle();
}

_kernel void PopulateShadowMoments()
{
    EmitFullscreenTriangle();
}
