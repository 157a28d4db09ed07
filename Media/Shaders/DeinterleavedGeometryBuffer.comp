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
uniform sampler2DArray DepthBuffers;
layout(std430) writeonly buffer RWDepthBoundsBuffer
{
    vec2 DepthBounds[];
};

shared float NearestDepths[64];
shared float FarthestDepths[64];

_kernel void CalculateDepthBounds()
{
    const ivec3 size = textureSize(DepthBuffers, 0);
    const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    const uint slice = gl_WorkGroupID.z;
    const uint local = gl_LocalInvocationIndex;
    float nearest = uintBitsToFloat(0x7F800000u);
    float farthest = -nearest;
    if (all(lessThan(texel, size.xy)))
    {
        nearest = texelFetch(DepthBuffers, ivec3(texel, slice), 0).r;
        farthest = nearest;
    }
    NearestDepths[local] = nearest;
    FarthestDepths[local] = farthest;
    barrier();
    for (uint stride = 32u; stride > 0u; stride >>= 1u)
    {
        if (local < stride)
        {
            NearestDepths[local] = min(NearestDepths[local], NearestDepths[local + stride]);
            FarthestDepths[local] = max(FarthestDepths[local], FarthestDepths[local + stride]);
        }
        barrier();
    }
    if (local == 0u)
    {
        const uvec2 tileCount = (uvec2(size.xy) + 7u) / 8u;
        DepthBounds[DepthBoundsIndex(gl_WorkGroupID, tileCount)] = vec2(NearestDepths[0], FarthestDepths[0]);
    }
}
#endif
