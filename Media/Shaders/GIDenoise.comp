// The GI denoiser, over 16 x 16 tiles of the frame.
// ReprojectGI blends the frame's estimate into the history where the history still shows the
// same surface, keeping the number of frames blended in alpha, and gives every pixel a blur
// strength that falls from 1 to 0 as its history grows. InitGIDenoiser lends each pixel the
// strongest strength around it and sorts the tiles into those to blur and those only to copy;
// the last tile sorted turns both counts into the indirect commands of BlurGITile and CopyGITile.
// The blur is separable, horizontal then vertical, and stops at depth and normal edges; the
// vertical pass also writes the next frame's history. ReprojectGI also writes every pixel's
// surface as the blur weighs it, its normal and view distance, so that the blur's taps load one
// texel each instead of fetching a depth and a normal and decoding both for each of the sixteen
// pixels whose taps reach it, in each pass.
#include "DenoisingCommon.glsl"
#include "DispatchGroups.glsl"
#include "GBufferLayout.glsl"

// (width, height, 1 / width, 1 / height).
uniform vec4 BufferDimensions;

// The blur and copy commands: groups x, y, z each. While the tiles are sorted, the x fields
// count the tiles of each list.
layout(std430) buffer DispatchCommandBuffer
{
    uint DispatchCommands[];
};
const uint BLUR_COMMAND = 0u;
const uint COPY_COMMAND = 3u;

// While the tiles are sorted, the tiles sorted so far; afterwards the length of the blur list.
layout(std430) buffer BlurSampleCountBuffer
{
    uint BlurSampleCount[];
};

uvec2 TileCount()
{
    return (uvec2(BufferDimensions.xy) + TILE_SIZE - 1u) / TILE_SIZE;
}

#ifdef FW_KERNEL_ReprojectGI
uniform sampler2D ColorBuffer;
uniform sampler2D HistoryBuffer;
uniform sampler2D VelocityBuffer;
uniform sampler2D PreviousNormalBuffer;
uniform sampler2D DisocclusionMask;
uniform sampler2D DepthBuffer;
layout(rgba8) readonly uniform image2D NormalImage;
layout(rgba16f) uniform image2D RWColorBuffer;
layout(r16f) uniform writeonly image2D RWBlurMaskBuffer;
// Per pixel, the decoded normal and the view distance, in floats, which the blur reads back whole.
layout(rgba32f) uniform writeonly image2D RWBlurSurfaceBuffer;

// Older frames fade out at 1 / (MAX_HISTORY + 1) a frame.
const float MAX_HISTORY = 32.0;
// Frames after which a pixel's history is smooth enough to need no blur.
const float BLURRED_HISTORY = 16.0;
const float NORMAL_TOLERANCE = 0.8;

bool IsFinite(vec4 value)
{
    return !any(isnan(value)) && !any(isinf(value));
}

_kernel void ReprojectGI()
{
    // The sort counts its lists from zero; nothing else of this application has run yet.
    if (gl_GlobalInvocationID.x == 0u && gl_GlobalInvocationID.y == 0u)
    {
        for (uint i = 0u; i < 6u; ++i)
            DispatchCommands[i] = i % 3u == 0u ? 0u : 1u;
        BlurSampleCount[0] = 0u;
    }

    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = ivec2(BufferDimensions.xy);
    if (any(greaterThanEqual(pixel, size)))
        return;
    // The pixel's normal, for the history's test and for the blur's surfaces.
    const vec3 normal = DecodeNormal(imageLoad(NormalImage, pixel).xyz);
    vec3 current = texelFetch(ColorBuffer, pixel, 0).rgb;
    // One broken estimate must not live on in the history.
    if (!IsFinite(vec4(current, 0.0)))
        current = vec3(0.0);

    vec3 history = vec3(0.0);
    float historyLength = 0.0;
    if (texelFetch(DisocclusionMask, pixel, 0).r < 0.5)
    {
        const vec2 previousUv = (vec2(pixel) + 0.5) * BufferDimensions.zw - texelFetch(VelocityBuffer, pixel, 0).xy;
        if (all(greaterThanEqual(previousUv, vec2(0.0))) && all(lessThan(previousUv, vec2(1.0))))
        {
            const ivec2 previous = ivec2(previousUv * BufferDimensions.xy);
            const vec4 stored = texelFetch(HistoryBuffer, previous, 0);
            const vec3 previousNormal = DecodeNormal(texelFetch(PreviousNormalBuffer, previous, 0).xyz);
            // A cleared history holds no frames.
            if (IsFinite(stored) && stored.a >= 1.0 && dot(normal, previousNormal) >= NORMAL_TOLERANCE)
            {
                history = stored.rgb;
                historyLength = min(stored.a, MAX_HISTORY);
            }
        }
    }
    const float sampleCount = historyLength + 1.0;
    imageStore(RWColorBuffer, pixel, vec4(history + (current - history) / sampleCount, sampleCount));
    imageStore(RWBlurMaskBuffer, pixel, vec4(clamp(1.0 - historyLength / BLURRED_HISTORY, 0.0, 1.0)));
    imageStore(RWBlurSurfaceBuffer, pixel, vec4(normal, ViewDistance(texelFetch(DepthBuffer, pixel, 0).r)));
}
#endif

#ifdef FW_KERNEL_InitGIDenoiser
// The strengths the reprojection wrote, read as an image: llvmpipe loads an image's texels for
// less than it fetches a texture's, and each pixel reads nine.
layout(r16f) readonly uniform image2D BlurMaskImage;
layout(r16f) uniform writeonly image2D RWBlurMaskBuffer;
layout(std430) writeonly buffer BlurTileBuffer
{
    uint BlurTiles[];
};
layout(std430) writeonly buffer CopyTileBuffer
{
    uint CopyTiles[];
};

// The bits of the tile's strongest strength; non-negative floats order like their bits.
shared uint TileStrength;

_kernel void InitGIDenoiser()
{
    if (gl_LocalInvocationIndex == 0u)
        TileStrength = 0u;
    barrier();
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = ivec2(BufferDimensions.xy);
    if (all(lessThan(pixel, size)))
    {
        // Fresh pixels blur their neighbours too, so that the blur fades out around them.
        float strength = 0.0;
        for (int y = -1; y <= 1; ++y)
            for (int x = -1; x <= 1; ++x)
            {
                const ivec2 neighbour = clamp(pixel + ivec2(x, y), ivec2(0), size - 1);
                strength = max(strength, imageLoad(BlurMaskImage, neighbour).r);
            }
        imageStore(RWBlurMaskBuffer, pixel, vec4(strength));
        atomicMax(TileStrength, floatBitsToUint(max(strength, 0.0)));
    }
    barrier();
    if (gl_LocalInvocationIndex != 0u)
        return;

    const uvec2 tileCount = TileCount();
    const uint tile = gl_WorkGroupID.y * tileCount.x + gl_WorkGroupID.x;
    if (TileStrength != 0u)
        BlurTiles[atomicAdd(DispatchCommands[BLUR_COMMAND], 1u)] = tile;
    else
        CopyTiles[atomicAdd(DispatchCommands[COPY_COMMAND], 1u)] = tile;
    memoryBarrierBuffer();
    if (atomicAdd(BlurSampleCount[0], 1u) != tileCount.x * tileCount.y - 1u)
        return;

    // The last tile: every count is final. Long lists go over y (the per-axis group limit).
    const uint blurCount = atomicAdd(DispatchCommands[BLUR_COMMAND], 0u);
    const uint copyCount = atomicAdd(DispatchCommands[COPY_COMMAND], 0u);
    BlurSampleCount[0] = blurCount;
    const uvec3 blurGroups = SplitGroups(blurCount);
    const uvec3 copyGroups = SplitGroups(copyCount);
    for (uint i = 0u; i < 3u; ++i)
    {
        DispatchCommands[BLUR_COMMAND + i] = blurGroups[i];
        DispatchCommands[COPY_COMMAND + i] = copyGroups[i];
    }
}
#endif

#if defined(FW_KERNEL_BlurGITile) || defined(FW_KERNEL_CopyGITile)
uniform sampler2D ColorBuffer;
layout(rgba16f) uniform image2D RWColorBuffer;
layout(rgba16f) uniform writeonly image2D RWHistoryBuffer;
uniform ivec2 BlurDirection;

// This invocation's pixel of a listed tile.
ivec2 TilePixel(uint tile)
{
    const uint tileCountX = TileCount().x;
    return ivec2(uvec2(tile % tileCountX, tile / tileCountX) * TILE_SIZE + gl_LocalInvocationID.xy);
}

bool InsideImage(ivec2 pixel)
{
    return all(lessThan(pixel, ivec2(BufferDimensions.xy)));
}

// The pass's result; the vertical pass's is also the next frame's history.
void Store(ivec2 pixel, vec4 value)
{
    imageStore(RWColorBuffer, pixel, value);
    if (BlurDirection.y != 0)
        imageStore(RWHistoryBuffer, pixel, value);
}
#endif

#ifdef FW_KERNEL_BlurGITile
uniform sampler2D BlurMaskBuffer;
// The colours and surfaces the blur weighs, read as images: llvmpipe loads an image's texels for
// less than it fetches a texture's.
layout(rgba16f) readonly uniform image2D ColorImage;
layout(rgba32f) readonly uniform image2D BlurSurfaceImage;
layout(std430) readonly buffer BlurTileBuffer
{
    uint BlurTiles[];
};

const float BLUR_SIGMA = 4.0;
// A neighbour this much farther or nearer per pixel between them, relative to the distance, weighs
// 1 / e: a floor seen at a slant changes its distance steadily from pixel to pixel, an edge at once.
const float DEPTH_SIGMA = 0.05;
// The normals' weight is their cosine to the power 2^NORMAL_POWER_SQUARINGS (32).
const int NORMAL_POWER_SQUARINGS = 5;

// The neighbour i pixels along the blur's direction, weighed by its distance along the image, its
// depth and its normal against the pixel's.
void BlurTap(const int i, ivec2 pixel, vec3 normal, float centerDistance, inout vec3 sum, inout float weightSum)
{
    const ivec2 neighbour = pixel + i * BlurDirection;
    const bool inside = all(greaterThanEqual(neighbour, ivec2(0))) && InsideImage(neighbour);
    const vec4 surface = imageLoad(BlurSurfaceImage, neighbour);
    const float neighbourDistance = surface.w;
    const vec3 neighbourNormal = surface.xyz;
    // One exponential for the distance and depth terms, and the normals' 32nd power by five
    // squarings: llvmpipe evaluates exp and pow as polynomials, for every tap.
    float facing = max(dot(neighbourNormal, normal), 0.0);
    for (int square = 0; square < NORMAL_POWER_SQUARINGS; ++square)
        facing *= facing;
    const float weight = exp(-float(i * i) / (2.0 * BLUR_SIGMA * BLUR_SIGMA) -
                             abs(neighbourDistance - centerDistance) / (DEPTH_SIGMA * centerDistance * float(abs(i)))) *
                         facing;
    if (inside)
    {
        sum += imageLoad(ColorImage, neighbour).rgb * weight;
        weightSum += weight;
    }
}

_kernel void BlurGITile()
{
    const uint entry = LinearGroupIndex();
    if (entry >= BlurSampleCount[0])
        return;
    const ivec2 pixel = TilePixel(BlurTiles[entry]);
    if (!InsideImage(pixel))
        return;
    const vec4 center = imageLoad(ColorImage, pixel);
    const float strength = texelFetch(BlurMaskBuffer, pixel, 0).r;
    const vec4 surface = imageLoad(BlurSurfaceImage, pixel);
    const float centerDistance = surface.w;
    const vec3 normal = surface.xyz;
    vec3 sum = center.rgb;
    float weightSum = 1.0;
    // The eight taps on each side written out: llvmpipe keeps a loop of them a loop, whose
    // variables it keeps in memory.
#define BLUR_TAP(i) BlurTap(i, pixel, normal, centerDistance, sum, weightSum)
    BLUR_TAP(-8);
    BLUR_TAP(-7);
    BLUR_TAP(-6);
    BLUR_TAP(-5);
    BLUR_TAP(-4);
    BLUR_TAP(-3);
    BLUR_TAP(-2);
    BLUR_TAP(-1);
    BLUR_TAP(1);
    BLUR_TAP(2);
    BLUR_TAP(3);
    BLUR_TAP(4);
    BLUR_TAP(5);
    BLUR_TAP(6);
    BLUR_TAP(7);
    BLUR_TAP(8);
#undef BLUR_TAP
    // A pixel with no strength keeps its colour, selected for the one store: llvmpipe runs the
    // stores of both sides of a branch, and each store walks the invocations one by one.
    Store(pixel, strength <= 0.0 ? center : vec4(mix(center.rgb, sum / weightSum, strength), center.a));
}
#endif

#ifdef FW_KERNEL_CopyGITile
layout(std430) readonly buffer CopyTileBuffer
{
    uint CopyTiles[];
};

_kernel void CopyGITile()
{
    const uvec2 tileCount = TileCount();
    const uint entry = LinearGroupIndex();
    if (entry >= tileCount.x * tileCount.y - BlurSampleCount[0])
        return;
    const ivec2 pixel = TilePixel(CopyTiles[entry]);
    if (InsideImage(pixel))
        Store(pixel, texelFetch(ColorBuffer, pixel, 0));
}
#endif
