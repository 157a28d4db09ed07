// One light's channel of the frame's shadow mask, 1 where the light reaches the surface and 0
// where something stands in its way. ClearShadows marks every pixel lit; DrawShadows tests the
// pixel's surface against the light's map: percentage-closer filtering of the depth map, or,
// with HAS_SHADOW_MOMENTS, the four moments of the filtered map; where the light adds nothing,
// the pixel stays lit untested. The pipeline state lets only the light's channel through.
//
// The moment map of a light's shadow map is filtered over a square of texels per layer, so that
// DrawShadows reads soft shadow edges from one filtered lookup. The square's box filter is taken
// in two passes, a row then a column, which fetch 2 * (2r + 1) texels a texel instead of
// (2r + 1)^2: InitializeShadowMoments turns the depths of each texel's row into their four
// moments and sums them, PopulateShadowMoments sums those row sums down the column. Both draw one
// layer of an rgba32f array at a time, in turns, so that one layer of row sums serves them all:
// llvmpipe writes a draw's float targets for far less than a compute pass's image stores.
layout(location = 0) in vec2 ScreenTexCoord;

layout(location = 0) out vec4 FragmentColor;

#ifdef FW_KERNEL_ClearShadows
_kernel void ClearShadows()
{
    FragmentColor = vec4(1.0);
}
#endif

#if defined(FW_KERNEL_DrawShadows) || defined(FW_KERNEL_DrawShadowsInVolume)
#include "ShadowSampling.glsl"

uniform mat4 ViewProjectionInverse;
uniform sampler2D DepthBuffer;
// Depth that the comparison forgives on top of the receiver bias.
uniform float ShadowBias;

// The light's record, read through an image unit.
layout(rgba32ui) readonly uniform uimageBuffer LightDataBuffer;

#ifdef HAS_SHADOW_MOMENTS
// Per layer, the filtered moments (z, z^2, z^3, z^4) of the map's depths in [-1, 1].
uniform sampler2DArray ShadowMoments;

int MapSize()
{
    return textureSize(ShadowMoments, 0).x;
}

// How much of the light the moments let through at the depth: the lower bound on the share of
// the filter region in front of it (four-moment Hamburger problem), after pulling the moments a
// little towards those of a wide distribution so that their matrix stays invertible.
float MomentVisibility(vec4 moments, float depth)
{
    const vec4 b = mix(moments, vec4(0.0, 0.63, 0.0, 0.63), 6.0e-5);
    const float l32D22 = -b.x * b.y + b.z;
    const float d22 = max(-b.x * b.x + b.y, 1e-12);
    const float squaredDepthVariance = -b.y * b.y + b.w;
    const float d33D22 = dot(vec2(squaredDepthVariance, -l32D22), vec2(d22, l32D22));
    const float inverseD22 = 1.0 / d22;
    const float l32 = l32D22 * inverseD22;

    vec3 c = vec3(1.0, depth, depth * depth);
    c.y -= b.x;
    c.z -= b.y + l32 * c.y;
    c.y *= inverseD22;
    c.z *= d22 / max(d33D22, 1e-20);
    c.y -= l32 * c.z;
    c.x -= dot(c.yz, b.xy);

    const float p = c.y / c.z;
    const float q = c.x / c.z;
    const float r = sqrt(max(p * p * 0.25 - q, 0.0));
    const float z1 = -p * 0.5 - r;
    const float z2 = -p * 0.5 + r;
    const vec4 select = z2 < depth ? vec4(z1, depth, 1.0, 1.0)
                                   : (z1 < depth ? vec4(depth, z1, 0.0, 1.0) : vec4(0.0));
    const float quotient = (select.x * z2 - b.x * (select.x + z2) + b.y) / ((z2 - select.y) * (depth - z1));
    const float occluded = clamp(select.z + select.w * quotient, 0.0, 1.0);
    return 1.0 - occluded;
}

float Visibility(vec4 coordinates)
{
    const vec4 moments = textureLod(ShadowMoments, coordinates.xyz, 0.0);
    return MomentVisibility(moments, (coordinates.w - ShadowBias) * 2.0 - 1.0);
}
#else
#include "ShadowFilter.glsl"

// The light's own map, compared through the shadow sampler.
uniform sampler2DArrayShadow ShadowMap;

int MapSize()
{
    return textureSize(ShadowMap, 0).x;
}

// Nine compared taps a texel apart, each filtered bilinearly by the sampler.
float Visibility(vec4 coordinates)
{
    return FilteredShadow(ShadowMap, coordinates.xyz, coordinates.w - ShadowBias);
}
#endif

void TestShadows()
{
    const ivec2 pixel = ivec2(gl_FragCoord.xy);
    const float depth = texelFetch(DepthBuffer, pixel, 0).r;
    float visibility = 1.0;
    const int mapSize = MapSize();
    // The sky is lit, and a map of one texel is a stand-in that shadows nothing.
    if (depth < 1.0 && mapSize > 1)
    {
        const vec2 ndc = (vec2(pixel) + 0.5) / vec2(textureSize(DepthBuffer, 0)) * 2.0 - 1.0;
        const vec4 world = ViewProjectionInverse * vec4(ndc, depth * 2.0 - 1.0, 1.0);
        PackedLightRecord light = LoadLightRecord(LightDataBuffer, 0u);
        // A program for one type of light leaves the other types' code out: llvmpipe would run
        // every branch.
#if defined(SHADOW_LIGHT_POINT)
        light.m_type = LIGHT_TYPE_POINT;
#elif defined(SHADOW_LIGHT_SPOT)
        light.m_type = LIGHT_TYPE_SPOT;
#elif defined(SHADOW_LIGHT_DIRECTIONAL)
        light.m_type = LIGHT_TYPE_DIRECTIONAL;
#endif
        const vec3 position = world.xyz / world.w;
        vec4 coordinates;
        if (!LightMissesPosition(light, position) && ShadowCoordinates(light, position, depth, mapSize, coordinates))
            visibility = Visibility(coordinates);
    }
    FragmentColor = vec4(visibility);
}

_kernel void DrawShadows()
{
    TestShadows();
}

// The same test over a light's volume, whose draw's depth test passes only where the surface
// lies in front of the volume's far side.
_kernel void DrawShadowsInVolume()
{
    TestShadows();
}
#endif

#if defined(FW_KERNEL_InitializeShadowMoments) || defined(FW_KERNEL_PopulateShadowMoments)
// The map's width, height and layer count.
uniform uvec3 ShadowMapSize;
// The layer that the pass reads: of the shadow map for InitializeShadowMoments, of the row sums
// for PopulateShadowMoments. Both read clamped at the edges.
uniform uint ShadowMomentsLayer;

// Texels on each side of the filtered one.
const int FILTER_RADIUS = 2;
#endif

#ifdef FW_KERNEL_InitializeShadowMoments
// The shadow map, through a sampler that clamps at the edges and compares nothing.
uniform sampler2DArray InShadowMoments;

// The map's depths, [0, 1], are taken to [-1, 1], where the moments keep the most precision.
vec4 Moments(float depth)
{
    const float z = depth * 2.0 - 1.0;
    const float z2 = z * z;
    return vec4(z, z2, z2 * z, z2 * z2);
}

// The row's five depths in two gathers and a fetch, where five fetches took them: a gather at
// the corner below texels x and x + 1 of the row takes them in w and z, and its sampler clamps
// at the edges as the fetches' coordinates were.
_kernel void InitializeShadowMoments()
{
    const ivec2 texel = ivec2(gl_FragCoord.xy);
    const int last = int(ShadowMapSize.x) - 1;
    const int layer = int(ShadowMomentsLayer);
    const vec2 inverseSize = 1.0 / vec2(ShadowMapSize.xy);
    const float v = float(texel.y + 1) * inverseSize.y;
    const vec4 left = textureGather(InShadowMoments, vec3(float(texel.x - 1) * inverseSize.x, v, float(layer)));
    const vec4 right = textureGather(InShadowMoments, vec3(float(texel.x + 1) * inverseSize.x, v, float(layer)));
    const float end = texelFetch(InShadowMoments, ivec3(min(texel.x + FILTER_RADIUS, last), texel.y, layer), 0).r;
    vec4 sum = vec4(0.0);
    sum += Moments(left.w);
    sum += Moments(left.z);
    sum += Moments(right.w);
    sum += Moments(right.z);
    sum += Moments(end);
    FragmentColor = sum;
}
#endif

#ifdef FW_KERNEL_PopulateShadowMoments
// The row sums, loaded as an image: llvmpipe loads an image's texels for less than it fetches a
// texture's.
layout(rgba32f) readonly uniform image2DArray ShadowMomentRows;

_kernel void PopulateShadowMoments()
{
    const ivec2 texel = ivec2(gl_FragCoord.xy);
    const int last = int(ShadowMapSize.y) - 1;
    const int layer = int(ShadowMomentsLayer);
    vec4 sum = vec4(0.0);
    for (int y = -FILTER_RADIUS; y <= FILTER_RADIUS; ++y)
        sum += imageLoad(ShadowMomentRows, ivec3(texel.x, clamp(texel.y + y, 0, last), layer));
    const float count = float((2 * FILTER_RADIUS + 1) * (2 * FILTER_RADIUS + 1));
    FragmentColor = sum / count;
}
#endif
