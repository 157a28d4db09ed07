// Passes over one slice of a scene texture array, in place. The filters (Blend, Code, Color,
// Gamma) compute a new colour from each texel and blend it into the old one by the blend mode,
// the amount (weighted by the mask texture's red channel) and the channel mask. GenerateMip
// writes level MipLevel + 1 of the slice as the 2 x 2 box average of level MipLevel.
// The format switches pick the array's image format: RGBA16F, RGBA8 or R8.
#include "GeneratorLibrary.glsl"

uniform sampler2DArray InputBuffer;
#if defined(USE_16_BIT)
layout(rgba16f) uniform writeonly image2DArray OutputBuffer;
#elif defined(USE_RGBA)
layout(rgba8) uniform writeonly image2DArray OutputBuffer;
#else
layout(r8) uniform writeonly image2DArray OutputBuffer;
#endif

// The size of the level read: level 0 for the filters, MipLevel for GenerateMip.
uniform uvec2 BufferDimensions;
uniform uint TextureIndex;
uniform shader TextureShader;
uniform uint BlendChannels;
uniform float BlendAmount;
uniform uint BlendMode;
// Texture-array location of the mask, -1 for none.
uniform int BlendMask;
uniform uint MipLevel;

#if defined(FW_KERNEL_Blend)
// Texture-array location of the texture blended in, -1 for none.
uniform int Params;
#elif defined(FW_KERNEL_Color)
uniform vec4 Params;
#elif defined(FW_KERNEL_Gamma)
uniform float Params;
#endif

// An R8 slice reads as (r, 0, 0, 1): only red carries the texture's value.
vec4 ReadTexel(uvec2 texel)
{
    return texelFetch(InputBuffer, ivec3(texel, TextureIndex), 0);
}

vec2 TexelCenter(uvec2 texel)
{
    return (vec2(texel) + 0.5) / vec2(BufferDimensions);
}

// Each invocation reads only its own texel before it writes it, so the pass can work in place.
void WriteFiltered(uvec2 texel, vec4 color, vec4 filtered)
{
    const uint mask = uint(BlendMask);
    const float weight = HasMap(mask) ? SampleMap(mask, TexelCenter(texel)).r : 1.0;
    const vec4 blended = Blend(color, filtered, BlendMode, BlendAmount * weight, BlendChannels);
    imageStore(OutputBuffer, ivec3(texel, TextureIndex), blended);
}

#ifdef FW_KERNEL_Blend
_kernel void Blend()
{
    const uvec2 texel = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(texel, BufferDimensions)))
        return;
    const vec4 color = ReadTexel(texel);
    // Without a second texture there is nothing to blend in.
    const uint source = uint(Params);
    const vec4 filtered = HasMap(source) ? SampleMap(source, TexelCenter(texel)) : color;
    WriteFiltered(texel, color, filtered);
}
#endif

#ifdef FW_KERNEL_Code
_kernel void Code()
{
    const uvec2 texel = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(texel, BufferDimensions)))
        return;
    const vec4 color = ReadTexel(texel);
    WriteFiltered(texel, color, TextureShader(TexelCenter(texel), color));
}
#endif

#ifdef FW_KERNEL_Color
_kernel void Color()
{
    const uvec2 texel = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(texel, BufferDimensions)))
        return;
    WriteFiltered(texel, ReadTexel(texel), Params);
}
#endif

#ifdef FW_KERNEL_Gamma
// The gamma curve of image editors: out = in ^ (1 / gamma) on colour, alpha kept. A gamma of 0
// (what negative values become) counts as 1e-4 rather than dividing by 0.
_kernel void Gamma()
{
    const uvec2 texel = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(texel, BufferDimensions)))
        return;
    const vec4 color = ReadTexel(texel);
    const vec3 curved = pow(max(color.rgb, vec3(0.0)), vec3(1.0 / max(Params, 1e-4)));
    WriteFiltered(texel, color, vec4(curved, color.a));
}
#endif

#ifdef FW_KERNEL_GenerateMip
_kernel void GenerateMip()
{
    const uvec2 texel = gl_GlobalInvocationID.xy;
    const uvec2 size = max(BufferDimensions >> 1u, uvec2(1u));
    if (any(greaterThanEqual(texel, size)))
        return;
    // An odd or 1-wide level clamps at its last texel.
    const uvec2 last = BufferDimensions - 1u;
    const uvec2 first = min(texel * 2u, last);
    const uvec2 second = min(texel * 2u + 1u, last);
    const int level = int(MipLevel);
    const vec4 sum = texelFetch(InputBuffer, ivec3(first.x, first.y, TextureIndex), level) +
                     texelFetch(InputBuffer, ivec3(second.x, first.y, TextureIndex), level) +
                     texelFetch(InputBuffer, ivec3(first.x, second.y, TextureIndex), level) +
                     texelFetch(InputBuffer, ivec3(second.x, second.y, TextureIndex), level);
    imageStore(OutputBuffer, ivec3(texel, TextureIndex), sum * 0.25);
}
#endif
