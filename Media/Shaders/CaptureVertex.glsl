// The vertex stage of the capture draws, which write triangles from their geometry stage: each
// vertex of an instance's mesh in world space, placed as the deferred frame's depth passes place
// it. Nothing is rasterised.
layout(location = 0) in vec3 Position;
layout(location = 4) in int DrawId;

#include "RecordImages.glsl"

// The capture's instance constants, four rows per draw: the world matrix's rows with the
// translation in w, then the instance words.
layout(rgba32ui) readonly uniform uimageBuffer MeshDataBuffer;

layout(location = 0) out vec3 CaptureWorldPosition;
layout(location = 1) flat out int CaptureDrawId;

void CaptureVertex()
{
    const uint base = uint(DrawId) * 4u;
    const vec4 row0 = LoadRecord(MeshDataBuffer, base);
    const vec4 row1 = LoadRecord(MeshDataBuffer, base + 1u);
    const vec4 row2 = LoadRecord(MeshDataBuffer, base + 2u);
    const mat3 rotation = mat3(row0.xyz, row1.xyz, row2.xyz);
    CaptureWorldPosition = rotation * Position + vec3(row0.w, row1.w, row2.w);
    CaptureDrawId = DrawId;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
