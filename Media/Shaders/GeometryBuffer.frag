// The depth passes and the full-screen passes of the deferred frame, the lookup tables and
// light probes of image-based lighting, and the debug views of the frame.
#include "Environment.glsl"
#include "GBufferLayout.glsl"
#include "MaterialTypes.glsl"

#if defined(FW_KERNEL_DrawDepth) || defined(FW_KERNEL_DrawDepthNormal) || defined(FW_KERNEL_DrawDepthNormalVelocity)
#define FW_MESH_KERNEL
#endif

#ifdef FW_MESH_KERNEL
layout(location = 0) in vec3 SurfaceWorldPosition;
layout(location = 1) in vec3 SurfaceNormal;
layout(location = 2) in vec2 SurfaceTexCoord;
layout(location = 3) in vec3 SurfaceObjectPosition;
layout(location = 4) flat in float SurfaceOpacity;

#ifdef USE_DISSOLVE_SHADER
// The generator snippets of dissolve functions sample scene textures, blend and call noise.
#include "TextureCacheSampling.glsl"
#include "GeneratorFunctions.glsl"

// The parameter values of the mesh's dissolve shader; merged snippets read them by slot,
// integers as the bits of their floats.
// A uniform block of at most 4,096 vectors: llvmpipe reads a storage block one invocation at a
// time, a uniform block for all of them at once.
layout(std140) uniform DissolveConstantBuffer
{
    vec4 dissolveConstantBuffer[4096];
};

// The camera of the pass, under the names that dissolve functions use.
uniform mat4 View;
uniform mat4 ViewProjection;
#define ViewMatrix View
#define ViewProjectionMatrix ViewProjection

uniform shader DissolveShader;
uniform uint Frame;

// A value in [0, 1) per pixel and frame.
float PixelNoise(uvec2 pixel)
{
    uint h = pixel.x * 1973u + pixel.y * 9277u + Frame * 26699u;
    h = (h ^ (h >> 16)) * 0x7feb352du;
    h = (h ^ (h >> 15)) * 0x846ca68bu;
    return float((h ^ (h >> 16)) >> 8) * (1.0 / 16777216.0);
}
#endif

vec3 FacingNormal()
{
    return normalize(gl_FrontFacing ? SurfaceNormal : -SurfaceNormal);
}

// Takes away the fragments that the mesh's dissolve shader dissolves: a stochastic dissolve
// (negative opacity) keeps a pixel with the probability of its opacity, any other keeps the
// pixels whose opacity rounds to 1. The later passes test depth for equality, so what is
// missing here is missing from the whole frame.
void Dissolve()
{
#ifdef USE_DISSOLVE_SHADER
    Surface surface;
    surface.m_normal = FacingNormal();
    surface.m_texcoords = SurfaceTexCoord;
    surface.m_objectPosition = SurfaceObjectPosition;
    surface.m_worldPosition = SurfaceWorldPosition;
    surface.m_shadingLayer = vec3(0.0);
    float opacity = abs(SurfaceOpacity);
    DissolveShader(surface, opacity);
    const float threshold = SurfaceOpacity < 0.0 ? PixelNoise(uvec2(gl_FragCoord.xy)) : 0.5;
    if (opacity < threshold)
        discard;
#endif
}
#else
layout(location = 0) in vec2 ScreenCoord;

layout(location = 0) out vec4 FragmentColor;
#endif

#if defined(FW_KERNEL_DrawDepth)
_kernel void DrawDepth()
{
    Dissolve();
}
#endif

#if defined(FW_KERNEL_DrawDepthNormal) || defined(FW_KERNEL_DrawDepthNormalVelocity)
layout(location = 0) out vec4 NormalTarget;

// A terrain's coordinates, after the other targets, from which its opaque draw takes the slopes
// of its height function.
#ifdef WRITE_TERRAIN_COORDINATES
#include "TerrainCoordinates.glsl"

#if defined(FW_KERNEL_DrawDepthNormalVelocity)
layout(location = 2) out vec2 TerrainCoordinatesTarget;
#else
layout(location = 1) out vec2 TerrainCoordinatesTarget;
#endif
#endif

void WriteTerrainCoordinates()
{
#ifdef WRITE_TERRAIN_COORDINATES
    TerrainCoordinatesTarget = TerrainCoordinates(SurfaceObjectPosition);
#endif
}
#endif

#if defined(FW_KERNEL_DrawDepthNormal)
_kernel void DrawDepthNormal()
{
    Dissolve();
    NormalTarget = vec4(EncodeNormal(FacingNormal()), 1.0);
    WriteTerrainCoordinates();
}
#endif

#if defined(FW_KERNEL_DrawDepthNormalVelocity)
layout(location = 5) in vec4 CurrentClipPosition;
layout(location = 6) in vec4 PreviousClipPosition;

layout(location = 1) out vec2 VelocityTarget;

// The motion in texture coordinates: this pixel was at its position minus the velocity.
_kernel void DrawDepthNormalVelocity()
{
    Dissolve();
    NormalTarget = vec4(EncodeNormal(FacingNormal()), 1.0);
    WriteTerrainCoordinates();
    const vec2 current = CurrentClipPosition.xy / CurrentClipPosition.w;
    const vec2 previous = PreviousClipPosition.xy / PreviousClipPosition.w;
    VelocityTarget = (current - previous) * 0.5;
}
#endif

#if defined(FW_KERNEL_DrawHistory)
uniform sampler2D ColorBuffer;

// The lit colour of this frame, which the lighting passes of the next frame take as the light
// that surfaces bounce.
_kernel void DrawHistory()
{
    FragmentColor = vec4(texelFetch(ColorBuffer, ivec2(gl_FragCoord.xy), 0).rgb, 1.0);
}
#endif

#if defined(FW_KERNEL_DrawReflections)
uniform sampler2D ReflectionsBuffer;
uniform sampler2D SpecularBuffer;
uniform sampler2D DetailsBuffer;
uniform sampler2D DepthBuffer;
#ifdef HAS_OCCLUSION_BUFFER
uniform sampler2D OcclusionBuffer;
#endif

// Added to the lit colour: the reflected light times the surface's specular colour, shadowed
// by its occlusion. The sky reflects nothing.
_kernel void DrawReflections()
{
    const ivec2 pixel = ivec2(gl_FragCoord.xy);
    if (texelFetch(DepthBuffer, pixel, 0).r >= 1.0)
    {
        FragmentColor = vec4(0.0);
        return;
    }
    const vec3 reflection = texelFetch(ReflectionsBuffer, pixel, 0).rgb;
    const vec3 specular = texelFetch(SpecularBuffer, pixel, 0).rgb;
    float occlusion = texelFetch(DetailsBuffer, pixel, 0).a;
#ifdef HAS_OCCLUSION_BUFFER
    occlusion *= texelFetch(OcclusionBuffer, pixel, 0).r;
#endif
    FragmentColor = vec4(reflection * specular * occlusion, 0.0);
}
#endif

#if defined(FW_KERNEL_DrawBrdf)
const uint BRDF_SAMPLE_COUNT = 64u;

// Smith's visibility with the Schlick-GGX approximation that image-based lighting uses.
float SmithGeometry(float nDotV, float nDotL, float alpha)
{
    const float k = alpha * 0.5;
    return nDotV / (nDotV * (1.0 - k) + k) * (nDotL / (nDotL * (1.0 - k) + k));
}

// The split-sum table: x is the cosine of the view angle, y the roughness; the result scales
// and biases the specular colour.
_kernel void DrawBrdf()
{
    const vec2 uv = ScreenCoord * 0.5 + 0.5;
    const float nDotV = max(uv.x, 1e-3);
    const float alpha = uv.y * uv.y;
    const vec3 view = vec3(sqrt(1.0 - nDotV * nDotV), 0.0, nDotV);
    vec2 scaleBias = vec2(0.0);
    for (uint i = 0u; i < BRDF_SAMPLE_COUNT; ++i)
    {
        const vec3 halfVector = SampleGgxHalfVector(Hammersley(i, BRDF_SAMPLE_COUNT), alpha);
        const vec3 light = reflect(-view, halfVector);
        const float nDotL = light.z;
        if (nDotL <= 0.0)
            continue;
        const float vDotH = max(dot(view, halfVector), 0.0);
        const float visibility = SmithGeometry(nDotV, nDotL, alpha) * vDotH / max(halfVector.z * nDotV, 1e-6);
        const float fresnel = pow(1.0 - vDotH, 5.0);
        scaleBias += vec2(1.0 - fresnel, fresnel) * visibility;
    }
    FragmentColor = vec4(scaleBias / float(BRDF_SAMPLE_COUNT), 0.0, 1.0);
}
#endif

#if defined(FW_KERNEL_DrawIrradiance) || defined(FW_KERNEL_DrawEnvironment) || defined(FW_KERNEL_DownsampleLightProbe)
uniform samplerCube LightProbeBuffer;
uniform float LightProbeRoughness;

const float PROBE_SIZE = 512.0;
#endif

#if defined(FW_KERNEL_DownsampleLightProbe)
// The texel of the sampled level at `offset` (in screen coordinates) off the fragment: the
// probe's faces are drawn through the same cameras the lookups follow, so half a texel of that
// level off the fragment's own direction lands on a texel's centre.
vec3 ProbeTexel(vec2 offset)
{
    return textureLod(LightProbeBuffer, CubeLookup(ScreenDirection(ScreenCoord + offset)), 0.0).rgb;
}

// A level of the probe's chain from the level above it, the only level the sampler sees: the
// mean of the 2 x 2 texels the fragment covers, which a linear blit between the levels gives.
_kernel void DownsampleLightProbe()
{
    const float offset = 1.0 / float(textureSize(LightProbeBuffer, 0).x);
    const vec3 top = mix(ProbeTexel(vec2(-offset, -offset)), ProbeTexel(vec2(offset, -offset)), 0.5);
    const vec3 bottom = mix(ProbeTexel(vec2(-offset, offset)), ProbeTexel(vec2(offset, offset)), 0.5);
    FragmentColor = vec4(mix(top, bottom, 0.5), 1.0);
}
#endif

#if defined(FW_KERNEL_DrawIrradiance)
const uint IRRADIANCE_AZIMUTH_STEPS = 32u;
const uint IRRADIANCE_ZENITH_STEPS = 8u;
// The 16 x 16 level: fine enough for a cosine lobe, and every step of the grid sees its texel.
const float IRRADIANCE_SOURCE_LEVEL = 5.0;

// The cosine-weighted mean of the sky over the hemisphere around the texel's direction, so
// that a constant sky gives its own radiance back.
_kernel void DrawIrradiance()
{
    const mat3 frame = TangentFrame(ScreenDirection(ScreenCoord));
    vec3 sum = vec3(0.0);
    float weight = 0.0;
    for (uint j = 0u; j < IRRADIANCE_ZENITH_STEPS; ++j)
    {
        const float theta = (float(j) + 0.5) / float(IRRADIANCE_ZENITH_STEPS) * 0.5 * PI;
        const float cosSin = cos(theta) * sin(theta);
        for (uint i = 0u; i < IRRADIANCE_AZIMUTH_STEPS; ++i)
        {
            const float phi = (float(i) + 0.5) / float(IRRADIANCE_AZIMUTH_STEPS) * 2.0 * PI;
            const vec3 local = vec3(sin(theta) * cos(phi), sin(theta) * sin(phi), cos(theta));
            sum += textureLod(LightProbeBuffer, CubeLookup(frame * local), IRRADIANCE_SOURCE_LEVEL).rgb * cosSin;
            weight += cosSin;
        }
    }
    FragmentColor = vec4(sum / weight, 1.0);
}
#endif

#if defined(FW_KERNEL_DrawEnvironment)
const uint ENVIRONMENT_SAMPLE_COUNT = 32u;

// The sky pre-filtered with the GGX lobe of the level's roughness, assuming the view along the
// normal; each sample reads the level whose texels match its share of the lobe.
_kernel void DrawEnvironment()
{
    const vec3 normal = ScreenDirection(ScreenCoord);
    const float roughness = clamp(LightProbeRoughness, 0.0, 1.0);
    if (roughness == 0.0)
    {
        FragmentColor = vec4(textureLod(LightProbeBuffer, CubeLookup(normal), 0.0).rgb, 1.0);
        return;
    }
    const float alpha = roughness * roughness;
    const mat3 frame = TangentFrame(normal);
    const float texelSolidAngle = 4.0 * PI / (6.0 * PROBE_SIZE * PROBE_SIZE);
    vec3 sum = vec3(0.0);
    float weight = 0.0;
    for (uint i = 0u; i < ENVIRONMENT_SAMPLE_COUNT; ++i)
    {
        const vec3 halfVector = SampleGgxHalfVector(Hammersley(i, ENVIRONMENT_SAMPLE_COUNT), alpha);
        const vec3 light = reflect(vec3(0.0, 0.0, -1.0), halfVector);
        if (light.z <= 0.0)
            continue;
        const float pdf = GgxDistribution(halfVector.z, alpha) * 0.25;
        const float sampleSolidAngle = 1.0 / (float(ENVIRONMENT_SAMPLE_COUNT) * pdf);
        const float level = max(0.5 * log2(sampleSolidAngle / texelSolidAngle) + 1.0, 0.0);
        sum += textureLod(LightProbeBuffer, CubeLookup(frame * light), level).rgb * light.z;
        weight += light.z;
    }
    FragmentColor = vec4(sum / max(weight, 1e-6), 1.0);
}
#endif

#if defined(FW_KERNEL_DrawGBuffers) || defined(FW_KERNEL_DrawLightCount)
uniform sampler2D DepthBuffer;
uniform vec2 NearFar;

// Distance along the view axis, from 0 at the near plane to 1 at the far plane; an orthographic
// camera stores it as it is.
float LinearDepth(float depth)
{
#ifdef USE_ORTHO
    return clamp(depth, 0.0, 1.0);
#else
    const float near = NearFar.x;
    const float far = NearFar.y;
    const float z = near * far / (far - depth * (far - near));
    return clamp((z - near) / (far - near), 0.0, 1.0);
#endif
}
#endif

#if defined(FW_KERNEL_DrawGBuffers)
uniform sampler2D SpecularBuffer;
uniform sampler2D NormalBuffer;
uniform sampler2D VelocityBuffer;

// Four quarters: normals top left, specular colour top right, depth bottom left and motion
// (black when no pass keeps it) bottom right.
_kernel void DrawGBuffers()
{
    const vec2 uv = ScreenCoord * 0.5 + 0.5;
    const vec2 quarter = fract(uv * 2.0);
    const bool right = uv.x >= 0.5;
    const bool top = uv.y >= 0.5;
    vec3 color;
    if (top && !right)
        color = DecodeNormal(texture(NormalBuffer, quarter).rgb) * 0.5 + 0.5;
    else if (top)
        color = texture(SpecularBuffer, quarter).rgb;
    else if (!right)
        color = vec3(pow(1.0 - LinearDepth(texture(DepthBuffer, quarter).r), 8.0));
    else
    {
#ifdef HAS_VELOCITY_BUFFER
        color = vec3(abs(texture(VelocityBuffer, quarter).rg) * 10.0, 0.0);
#else
        color = vec3(0.0);
#endif
    }
    FragmentColor = vec4(color, 1.0);
}
#endif

#if defined(FW_KERNEL_DrawLightCount) || defined(FW_KERNEL_DrawDepthBounds)
uniform uvec2 TileCount;
#endif

#if defined(FW_KERNEL_DrawLightCount)
uniform samplerBuffer TileBuffer;
uniform uint MaxLightCountPerTile;

// Blue through green to red as a tile's light list fills up; the sky stays black.
_kernel void DrawLightCount()
{
    const uvec2 pixel = uvec2(gl_FragCoord.xy);
    if (texelFetch(DepthBuffer, ivec2(pixel), 0).r >= 1.0)
    {
        FragmentColor = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    const uint count = floatBitsToUint(texelFetch(TileBuffer, int(TileIndex(pixel, TileCount))).r);
    const float fill = clamp(float(count) / float(max(MaxLightCountPerTile, 1u)), 0.0, 1.0);
    const vec3 color = fill < 0.5 ? mix(vec3(0.0, 0.0, 1.0), vec3(0.0, 1.0, 0.0), fill * 2.0)
                                  : mix(vec3(0.0, 1.0, 0.0), vec3(1.0, 0.0, 0.0), fill * 2.0 - 1.0);
    FragmentColor = vec4(count == 0u ? vec3(0.0) : color, 1.0);
}
#endif

#if defined(FW_KERNEL_DrawDepthBounds)
// Nearest and farthest depth of each tile.
layout(std430) readonly buffer DepthBoundsBuffer
{
    vec2 DepthBounds[];
};

// Red is the tile's nearest depth, green its farthest; without bounds everything is black.
_kernel void DrawDepthBounds()
{
#ifdef HAS_DEPTH_BOUNDS
    const vec2 bounds = DepthBounds[TileIndex(uvec2(gl_FragCoord.xy), TileCount)];
    FragmentColor = vec4(pow(clamp(1.0 - bounds, 0.0, 1.0), vec2(0.125)), 0.0, 1.0);
#else
    FragmentColor = vec4(0.0, 0.0, 0.0, 1.0);
#endif
}
#endif

#if defined(FW_KERNEL_DrawShadowBuffer)
uniform sampler2DArray ShadowBuffer;
uniform uint ShadowCasterCount;

// The product of the visibility of every shadow caster: white is lit by all of them.
_kernel void DrawShadowBuffer()
{
    const ivec2 pixel = ivec2(gl_FragCoord.xy);
    float visibility = 1.0;
    for (uint caster = 0u; caster < min(ShadowCasterCount, 16u); ++caster)
        visibility *= texelFetch(ShadowBuffer, ivec3(pixel, int(caster >> 2)), 0)[caster & 3u];
    FragmentColor = vec4(vec3(visibility), 1.0);
}
#endif

#if defined(FW_KERNEL_DrawViewFrustum)
_kernel void DrawViewFrustum()
{
    FragmentColor = vec4(1.0, 1.0, 0.0, 1.0);
}
#endif
#include "ShadowMaps.glsl"
