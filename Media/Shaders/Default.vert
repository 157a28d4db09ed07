// The surfaces of the render passes: each draw of a multi-draw finds its world placement and
// material in its 16 constant words (MeshDataBuffer), indexed by its draw id.
layout(location = 0) in vec3 Position;
layout(location = 1) in vec3 Normal;
layout(location = 2) in vec2 TexCoord;
layout(location = 4) in int DrawId;

uniform mat4 ViewProjection;

#include "RecordImages.glsl"

// Rows of the world matrix with the translation in w, then (material id, opacity, texture
// handle, ray-traced).
layout(rgba32ui) readonly uniform uimageBuffer MeshDataBuffer;

layout(location = 0) out vec3 SurfaceWorldPosition;
layout(location = 1) out vec3 SurfaceNormal;
layout(location = 2) out vec2 SurfaceTexCoord;
layout(location = 3) out vec3 SurfaceObjectPosition;
layout(location = 4) flat out uint SurfaceMaterialId;
layout(location = 5) flat out float SurfaceOpacity;
#ifdef USE_TERRAIN_SHADER
// The terrain's fragments turn their detailed normals by their draw's world matrix.
layout(location = 7) flat out uint SurfaceDrawId;
#endif

void EmitSurface()
{
    const uint base = uint(DrawId) * 4u;
    const vec4 row0 = LoadRecord(MeshDataBuffer, base);
    const vec4 row1 = LoadRecord(MeshDataBuffer, base + 1u);
    const vec4 row2 = LoadRecord(MeshDataBuffer, base + 2u);
    const vec4 instance = LoadRecord(MeshDataBuffer, base + 3u);
    const mat3 rotation = mat3(row0.xyz, row1.xyz, row2.xyz);
    const vec3 world = rotation * Position + vec3(row0.w, row1.w, row2.w);

    SurfaceWorldPosition = world;
    // The inverse transpose keeps normals upright under non-uniform scale.
    SurfaceNormal = transpose(inverse(rotation)) * Normal;
    SurfaceTexCoord = TexCoord;
    SurfaceObjectPosition = Position;
    SurfaceMaterialId = floatBitsToUint(instance.x);
    SurfaceOpacity = abs(instance.y);
#ifdef USE_TERRAIN_SHADER
    SurfaceDrawId = uint(DrawId);
#endif
    gl_Position = ViewProjection * vec4(world, 1.0);
}

_kernel void DrawDefault()
{
    EmitSurface();
}

// The same surfaces, for the terrain's coordinates ahead of its opaque draw.
_kernel void DrawTerrainCoordinates()
{
    EmitSurface();
}
