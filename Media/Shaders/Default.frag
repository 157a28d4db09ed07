// The opaque G-buffer: lit colour, specular colour with roughness, and surface details, from
// the material record, its texture maps and the material's user shader.
//
// A terrain's detailed normal comes from the slope of its height function at each pixel, which
// the opaque draw reads from TerrainSlopeImage: the frame's depth prepass (or, for a draw
// without one, DrawTerrainCoordinates) first writes the pixel's terrain coordinates there, and
// the Default program's EvaluateTerrainSlopes then evaluates the slope once per pixel at full
// width, where the draw would pay for the 4 x 4 blocks that llvmpipe shades for every small
// triangle of the terrain.
#ifdef FW_KERNEL_DrawTerrainCoordinates
layout(early_fragment_tests) in;

layout(location = 3) in vec3 SurfaceObjectPosition;

layout(location = 0) out vec2 TerrainCoordinatesTarget;

#include "TerrainCoordinates.glsl"

_kernel void DrawTerrainCoordinates()
{
    TerrainCoordinatesTarget = TerrainCoordinates(SurfaceObjectPosition);
}
#else
#include "MaterialTypes.glsl"
#include "Lighting.glsl"
#ifdef CONSERVATIVE_RASTER
#include "ConservativeRaster.glsl"
#endif

layout(location = 0) in vec3 SurfaceWorldPosition;
layout(location = 1) in vec3 SurfaceNormal;
layout(location = 2) in vec2 SurfaceTexCoord;
layout(location = 3) in vec3 SurfaceObjectPosition;
layout(location = 4) flat in uint SurfaceMaterialId;
layout(location = 5) flat in float SurfaceOpacity;
#ifdef CONSERVATIVE_RASTER
layout(location = 6) flat in vec4 ConservativeBounds;
#endif
#ifdef USE_TERRAIN_SHADER
layout(location = 7) flat in uint SurfaceDrawId;
#endif

uniform uint Frame;

layout(location = 0) out vec4 ColorTarget;
layout(location = 1) out vec4 SpecularTarget;
layout(location = 2) out vec4 DetailsTarget;

#include "MaterialRecords.glsl"

// The material's shader and what it calls.
#include "MaterialShaderLibrary.glsl"
uniform shader MaterialShader;

#ifdef USE_TERRAIN_SHADER
#include "TerrainCoordinates.glsl"

#include "RecordImages.glsl"
layout(rgba32ui) readonly uniform uimageBuffer MeshDataBuffer;

// The slope of the height function at each pixel of the terrain's draws.
layout(rg32f) readonly uniform image2D TerrainSlopeImage;

// The normal of the height function at the fragment, finer than the patch lattice's, turned
// into the world by the draw's matrix.
vec3 DetailedTerrainNormal()
{
    const vec2 slope = imageLoad(TerrainSlopeImage, ivec2(gl_FragCoord.xy)).xy / TERRAIN_EXTENT;
    const vec3 normal = vec3(-slope.x, 1.0, -slope.y);
    const uint base = SurfaceDrawId * 4u;
    const mat3 rotation = mat3(LoadRecord(MeshDataBuffer, base).xyz, LoadRecord(MeshDataBuffer, base + 1u).xyz,
                               LoadRecord(MeshDataBuffer, base + 2u).xyz);
    return normalize(transpose(inverse(rotation)) * normal);
}
#endif

_kernel void DrawDefault()
{
#ifdef CONSERVATIVE_RASTER
    if (OutsideConservativeBounds(ConservativeBounds))
        discard;
#endif
    Surface surface;
    surface.m_normal = normalize(gl_FrontFacing ? SurfaceNormal : -SurfaceNormal);
#ifdef USE_TERRAIN_SHADER
    const vec3 detailedNormal = DetailedTerrainNormal();
    surface.m_normal = gl_FrontFacing ? detailedNormal : -detailedNormal;
#endif
    surface.m_texcoords = SurfaceTexCoord;
    surface.m_objectPosition = SurfaceObjectPosition;
    surface.m_worldPosition = SurfaceWorldPosition;
    surface.m_shadingLayer = vec3(0.0);

#ifdef NO_MATERIAL_MAPS
    // None of the draw's materials has a map.
    Material material = LoadMaterialRecord(SurfaceMaterialId, SurfaceTexCoord, false);
#else
    Material material = LoadMaterial(SurfaceMaterialId, SurfaceTexCoord);
#endif
    MaterialShader(surface, material);
#ifdef USE_WATER_SHADER
    // Calm water: a mirror-like surface under a slow swell.
    const float time = float(Frame) * (1.0 / 60.0);
    const vec2 swell = vec2(sin(SurfaceWorldPosition.x * 0.7 + time), cos(SurfaceWorldPosition.z * 0.5 + time * 0.8));
    surface.m_normal = normalize(surface.m_normal + vec3(swell.x, 0.0, swell.y) * 0.03);
    material.m_roughness = min(material.m_roughness, 0.05);
#endif

    const vec3 view = ToViewer(SurfaceWorldPosition);
    ColorTarget = vec4(ShadeSurface(material, surface.m_normal, view), SurfaceOpacity);
    SpecularTarget = vec4(SpecularColor(material), clamp(material.m_roughness, 0.0, 1.0));
    DetailsTarget = vec4(clamp(material.m_albedo, 0.0, 1.0), clamp(material.m_ao, 0.0, 1.0));
}
#endif
