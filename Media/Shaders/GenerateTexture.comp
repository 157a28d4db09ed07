// Writes one slice of a scene texture array: each texel starts as the source texture's colour at
// its centre (flipped vertically on request; opaque black without a source) and passes through
// the assembled generator function. The format switches pick the array's image format.
#include "GeneratorLibrary.glsl"

#if defined(USE_16_BIT)
layout(rgba16f) uniform writeonly image2DArray OutputBuffer;
#elif defined(USE_RGBA)
layout(rgba8) uniform writeonly image2DArray OutputBuffer;
#else
layout(r8) uniform writeonly image2DArray OutputBuffer;
#endif

// Texture-array location of the copied texture, -1 for none.
uniform int SourceBuffer;
uniform uint DestinationBuffer;
uniform uvec2 BufferDimensions;
uniform shader PixelShader;
uniform uint FlipTexture;

_kernel void GenerateTexture()
{
    const uvec2 texel = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(texel, BufferDimensions)))
        return;
    const vec2 uv = (vec2(texel) + 0.5) / vec2(BufferDimensions);
    vec4 color = vec4(0.0, 0.0, 0.0, 1.0);
    const uint source = uint(SourceBuffer);
    if (HasMap(source))
        color = SampleMap(source, FlipTexture != 0u ? vec2(uv.x, 1.0 - uv.y) : uv);
    color = PixelShader(uv, color);
    imageStore(OutputBuffer, ivec3(texel, DestinationBuffer), color);
}
