// The graphics kernels of the deferred frame and its helpers. The depth passes draw the
// instances of their draw commands; the lookup tables, light probes, colour history,
// reflections and debug views are full-screen passes, the frustum outline is a line.
#if defined(FW_KERNEL_DrawDepth) || defined(FW_KERNEL_DrawDepthNormal) || defined(FW_KERNEL_DrawDepthNormalVelocity)
#define FW_MESH_KERNEL
#endif

#ifdef FW_MESH_KERNEL
layout(location = 0) in vec3 Position;
layout(location = 1) in vec3 Normal;
layout(location = 2) in vec2 TexCoord;
layout(location = 4) in int DrawId;

uniform mat4 ViewProjection;

#include "RecordImages.glsl"

// Per draw, indexed by its draw id: the rows of the world matrix with the translation in w,
// then (material id, opacity, texture handle, ray-traced). A negative opacity asks for a
// stochastic dissolve.
layout(rgba32ui) readonly uniform uimageBuffer MeshDataBuffer;

layout(location = 0) out vec3 SurfaceWorldPosition;
layout(location = 1) out vec3 SurfaceNormal;
layout(location = 2) out vec2 SurfaceTexCoord;
layout(location = 3) out vec3 SurfaceObjectPosition;
layout(location = 4) flat out float SurfaceOpacity;

#if defined(FW_KERNEL_DrawDepthNormalVelocity)
// The same rows for last frame's placement.
layout(rgba32ui) readonly uniform uimageBuffer PreviousMeshDataBuffer;

uniform mat4 PreviousViewProjection;

layout(location = 5) out vec4 CurrentClipPosition;
layout(location = 6) out vec4 PreviousClipPosition;
#endif

// Written exactly as the surfaces of the opaque pass place their vertices, so that both
// passes reach the same depth and the opaque pass can test for equality.
void EmitMeshVertex()
{
    const uint base = uint(DrawId) * 4u;
    const vec4 row0 = LoadRecord(MeshDataBuffer, base);
    const vec4 row1 = LoadRecord(MeshDataBuffer, base + 1u);
    const vec4 row2 = LoadRecord(MeshDataBuffer, base + 2u);
    const vec4 instance = LoadRecord(MeshDataBuffer, base + 3u);
    const mat3 rotation = mat3(row0.xyz, row1.xyz, row2.xyz);
    const vec3 world = rotation * Position + vec3(row0.w, row1.w, row2.w);

    SurfaceWorldPosition = world;
    SurfaceNormal = transpose(inverse(rotation)) * Normal;
    SurfaceTexCoord = TexCoord;
    SurfaceObjectPosition = Position;
    SurfaceOpacity = instance.y;
    gl_Position = ViewProjection * vec4(world, 1.0);
}
#else
#include "Fullscreen.glsl"
#endif

#if defined(FW_KERNEL_DrawDepth)
_kernel void DrawDepth()
{
    EmitMeshVertex();
}
#endif

#if defined(FW_KERNEL_DrawDepthNormal)
_kernel void DrawDepthNormal()
{
    EmitMeshVertex();
}
#endif

#if defined(FW_KERNEL_DrawDepthNormalVelocity)
_kernel void DrawDepthNormalVelocity()
{
    EmitMeshVertex();
    const uint base = uint(DrawId) * 4u;
    const vec4 row0 = LoadRecord(PreviousMeshDataBuffer, base);
    const vec4 row1 = LoadRecord(PreviousMeshDataBuffer, base + 1u);
    const vec4 row2 = LoadRecord(PreviousMeshDataBuffer, base + 2u);
    const vec3 previousWorld = mat3(row0.xyz, row1.xyz, row2.xyz) * Position + vec3(row0.w, row1.w, row2.w);
    CurrentClipPosition = gl_Position;
    PreviousClipPosition = PreviousViewProjection * vec4(previousWorld, 1.0);
}
#endif

#if defined(FW_KERNEL_DrawHistory)
_kernel void DrawHistory()
{
    EmitFullscreenVertex();
}
#endif

#if defined(FW_KERNEL_DrawReflections)
_kernel void DrawReflections()
{
    EmitFullscreenVertex();
}
#endif

#ifndef FW_MESH_KERNEL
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

_kernel void DownsampleLightProbe()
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
#endif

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
#include "ShadowMaps.glsl"
