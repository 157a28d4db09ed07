// Scene textures by texture-array location, for programs that have no texture lookups of their
// own: the samplers of the shared texture arrays and Sample, which generator snippets call.
#ifndef TEXTURE_CACHE_SAMPLING_GLSL
#define TEXTURE_CACHE_SAMPLING_GLSL

#include "TextureArrays.glsl"

const uint NO_TEXTURE = 0xFFFFFFFFu;

#ifdef FW_COMPUTE_STAGE
// Level 0 of a slice, bilinear with wrapping, from four texel fetches rather than the arrays'
// samplers: in compute kernels llvmpipe takes the arrays' anisotropic taps even for lookups at an
// explicit level, which blurs them, and its compiler crashes on such lookups into an array picked
// by a computed index.
vec4 SampleLevel0(sampler2DArray map, int slice, vec2 uv)
{
    const ivec2 size = max(textureSize(map, 0).xy, ivec2(1));
    const vec2 position = uv * vec2(size) - 0.5;
    const vec2 cell = floor(position);
    const vec2 f = position - cell;
    const ivec2 first = (ivec2(cell) % size + size) % size;
    const ivec2 second = (first + 1) % size;
    const vec4 top = mix(texelFetch(map, ivec3(first.x, first.y, slice), 0),
                         texelFetch(map, ivec3(second.x, first.y, slice), 0), f.x);
    const vec4 bottom = mix(texelFetch(map, ivec3(first.x, second.y, slice), 0),
                            texelFetch(map, ivec3(second.x, second.y, slice), 0), f.x);
    return mix(top, bottom, f.y);
}
#endif

vec4 SampleMap(uint location, vec2 uv)
{
#ifdef FW_COMPUTE_STAGE
    return SampleLevel0(MAP_ARRAY(location), int(location & 0xFFFFu), uv);
#else
    return textureLod(MAP_ARRAY(location), vec3(uv, float(location & 0xFFFFu)), 0.0);
#endif
}

// No texture gives transparent black: it adds nothing of its own. NO_SAMPLED_MAPS: the caller
// found that every call of its user shaders names a missing map, so none is looked up at all (in
// a compute kernel llvmpipe's lookup into an array picked at run time is dear).
vec4 Sample(uint textureIndex, vec2 uv)
{
#ifdef NO_SAMPLED_MAPS
    return vec4(0.0);
#else
    const vec4 texel = SampleMap(textureIndex, uv);
    return HasMap(textureIndex) ? texel : vec4(0.0);
#endif
}

#endif
