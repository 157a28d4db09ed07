// DeinterleaveBuffers splits the normals and depths into the 16 quarter-resolution slices; the
// slice texels of pixels past the image's right or bottom edge repeat its edge pixel, so that every
// slice texel holds a depth of the image. CalculateDepthBounds keeps the nearest and farthest
// depth of each 8 x 8 tile of each slice.
#include "DeinterleavedGeometryBuffer.glsl"

#ifdef FW_KERNEL_DeinterleaveBuffers
uniform sampler2D NormalBuffer;
uniform sampler2D DepthBuffer;
layout(rgba8) uniform writeonly image2DArray RWNormalBuffer;
layout(r32f) uniform writeonly image2DArray RWDepthBuffer;

_kernel void DeinterleaveBuffers()
{
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, imageSize(RWDepthBuffer).xy * 4)))
        return;
    const ivec2 source = min(pixel, textureSize(DepthBuffer, 0) - 1);
    const ivec3 texel = SliceTexel(pixel);
    imageStore(RWNormalBuffer, texel, texelFetch(NormalBuffer, source, 0));
    imageStore(RWDepthBuffer, texel, vec4(texelFetch(DepthBuffer, source, 0).r));
}
#endif

#ifdef FW_KERNEL_CalculateDepthBounds
// The de-interleaved depths, read as an image.
layout(r32f) readonly uniform image2DArray DepthBuffers;
layout(std430) writeonly buffer RWDepthBoundsBuffer
{
    vec2 DepthBounds[];
};

// One invocation per tile of 8 x 8 texels of a slice takes their nearest and farthest depths
// itself: a reduction through shared memory would have llvmpipe read it one invocation at a
// time at every step.
_kernel void CalculateDepthBounds()
{
    const ivec3 size = imageSize(DepthBuffers);
    const uvec2 tileCount = (uvec2(size.xy) + 7u) / 8u;
    const uvec3 tile = gl_GlobalInvocationID;
    if (any(greaterThanEqual(tile.xy, tileCount)))
        return;
    float nearest = uintBitsToFloat(0x7F800000u);
    float farthest = -nearest;
    const ivec2 origin = ivec2(tile.xy) * 8;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
        {
            const ivec2 texel = origin + ivec2(x, y);
            if (all(lessThan(texel, size.xy)))
            {
                const float depth = imageLoad(DepthBuffers, ivec3(texel, tile.z)).r;
                nearest = min(nearest, depth);
                farthest = max(farthest, depth);
            }
        }
    DepthBounds[DepthBoundsIndex(tile, tileCount)] = vec2(nearest, farthest);
}
#endif
