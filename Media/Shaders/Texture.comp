// Copies a 32-bit float image into one slice of a 16-bit float texture array, texel for texel.
uniform sampler2D InputBuffer;
layout(r16f) uniform writeonly image2DArray OutputRBuffer;
layout(rgba16f) uniform writeonly image2DArray OutputRGBABuffer;
uniform uvec2 BufferDimensions;
uniform uint SliceIndex;

_kernel void CopyRTexture()
{
    const uvec2 texel = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(texel, BufferDimensions)))
        return;
    const float value = texelFetch(InputBuffer, ivec2(texel), 0).r;
    imageStore(OutputRBuffer, ivec3(texel, SliceIndex), vec4(value, 0.0, 0.0, 0.0));
}

_kernel void CopyRGBATexture()
{
    const uvec2 texel = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(texel, BufferDimensions)))
        return;
    imageStore(OutputRGBABuffer, ivec3(texel, SliceIndex), texelFetch(InputBuffer, ivec2(texel), 0));
}
