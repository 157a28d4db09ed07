// The depth pyramid. Level 0 copies the depth; each texel of level j keeps the nearest (smallest)
// depth of the texels of level j - 1 it covers: its 2 x 2 block, and where level j - 1 has an odd
// width or height, the last column or row too for the last texel of its row or column. So a
// trace that steps over a coarse texel can never pass an occluder that a finer level holds.
uniform sampler2D DepthBuffer;
layout(r32f) uniform writeonly image2D RWDepthBuffer;
// The size and index of the level read by DownsampleDepth.
uniform uvec2 MipDimensions;
uniform uint MipLevel;

_kernel void CopyDepth()
{
    const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(texel, imageSize(RWDepthBuffer))))
        return;
    imageStore(RWDepthBuffer, texel, vec4(texelFetch(DepthBuffer, texel, 0).r));
}

_kernel void DownsampleDepth()
{
    const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(RWDepthBuffer);
    if (any(greaterThanEqual(texel, size)))
        return;
    const ivec2 source = ivec2(MipDimensions);
    const ivec2 first = texel * 2;
    // The last texel of a row or column also takes the odd one out of the level above.
    ivec2 last = min(first + 1, source - 1);
    if (texel.x == size.x - 1)
        last.x = source.x - 1;
    if (texel.y == size.y - 1)
        last.y = source.y - 1;
    float nearest = uintBitsToFloat(0x7F800000u);
    // Loops that test after their bodies: llvmpipe runs the body of a loop that tests first once
    // more than it passes, and a block always holds at least one texel (first <= last).
    int y = first.y;
    do
    {
        int x = first.x;
        do
        {
            nearest = min(nearest, texelFetch(DepthBuffer, ivec2(x, y), int(MipLevel)).r);
        } while (++x <= last.x);
    } while (++y <= last.y);
    imageStore(RWDepthBuffer, texel, vec4(nearest));
}
