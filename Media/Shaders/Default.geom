// The surfaces of the render passes when a pass asks for conservative rasterisation and the
// driver has none (CONSERVATIVE_RASTER): each triangle grown by half a pixel. Without the switch
// this stage has no entry point, and the kernels link without it.
#include "ConservativeRaster.glsl"

#if defined(CONSERVATIVE_RASTER) && defined(FW_KERNEL_DrawDefault)
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;

layout(location = 0) in vec3 VertexWorldPosition[];
layout(location = 1) in vec3 VertexNormal[];
layout(location = 2) in vec2 VertexTexCoord[];
layout(location = 3) in vec3 VertexObjectPosition[];
layout(location = 4) flat in uint VertexMaterialId[];
layout(location = 5) flat in float VertexOpacity[];

layout(location = 0) out vec3 SurfaceWorldPosition;
layout(location = 1) out vec3 SurfaceNormal;
layout(location = 2) out vec2 SurfaceTexCoord;
layout(location = 3) out vec3 SurfaceObjectPosition;
layout(location = 4) flat out uint SurfaceMaterialId;
layout(location = 5) flat out float SurfaceOpacity;
layout(location = 6) flat out vec4 ConservativeBounds;
#ifdef USE_TERRAIN_SHADER
layout(location = 7) flat in uint VertexDrawId[];
layout(location = 7) flat out uint SurfaceDrawId;
#endif

// The corners keep their own values: the pixels past the edges extrapolate nothing.
_kernel void DrawDefault()
{
    vec4 corners[3] = vec4[3](gl_in[0].gl_Position, gl_in[1].gl_Position, gl_in[2].gl_Position);
    vec4 bounds;
    DilateTriangle(corners, bounds);
    for (int i = 0; i < 3; ++i)
    {
        SurfaceWorldPosition = VertexWorldPosition[i];
        SurfaceNormal = VertexNormal[i];
        SurfaceTexCoord = VertexTexCoord[i];
        SurfaceObjectPosition = VertexObjectPosition[i];
        SurfaceMaterialId = VertexMaterialId[i];
        SurfaceOpacity = VertexOpacity[i];
        ConservativeBounds = bounds;
#ifdef USE_TERRAIN_SHADER
        SurfaceDrawId = VertexDrawId[i];
#endif
        gl_Position = corners[i];
        EmitVertex();
    }
    EndPrimitive();
}
#endif
