// The graphics kernels of the deferred frame's helpers: lookup tables, light probes and the
// debug views. All but the frustum outline are full-screen passes.
#include "Fullscreen.glsl"

_kernel void DrawBrdf()
{
    EmitFullscreenVertex();
}

_kernel void DrawIrradiance()
{
    EmitFullscreenVertex();
}

_kernel void DrawEnvironment()
{
    EmitFullscreenVertex();
}

_kernel void DrawGBuffers()
{
    EmitFullscreenVertex();
}

_kernel void DrawLightCount()
{
    EmitFullscreenVertex();
}

_kernel void DrawDepthBounds()
{
    EmitFullscreenVertex();
}

_kernel void DrawShadowBuffer()
{
    EmitFullscreenVertex();
}

#if defined(FW_KERNEL_DrawViewFrustum)
uniform mat4 ViewProjection;
uniform mat4 DebugViewProjectionInverse;

// The twelve edges between the corners of the clip cube, corner i at
// ((i & 1) ? 1 : -1, (i & 2) ? 1 : -1, (i & 4) ? 1 : -1).
const ivec2 FRUSTUM_EDGES[12] = ivec2[12](ivec2(0, 1), ivec2(2, 3), ivec2(4, 5), ivec2(6, 7), ivec2(0, 2),
                                          ivec2(1, 3), ivec2(4, 6), ivec2(5, 7), ivec2(0, 4), ivec2(1, 5),
                                          ivec2(2, 6), ivec2(3, 7));

// The default line, drawn once per edge: its start vertex lies at x = -1, its end at x = 1.
_kernel void DrawViewFrustum()
{
    const ivec2 edge = FRUSTUM_EDGES[gl_InstanceID % 12];
    const int corner = Position.x > 0.0 ? edge.y : edge.x;
    const vec4 clipCorner =
        vec4((corner & 1) != 0 ? 1.0 : -1.0, (corner & 2) != 0 ? 1.0 : -1.0, (corner & 4) != 0 ? 1.0 : -1.0, 1.0);
    const vec4 world = DebugViewProjectionInverse * clipCorner;
    ScreenCoord = vec2(0.0);
    gl_Position = ViewProjection * vec4(world.xyz / world.w, 1.0);
}
#endif
