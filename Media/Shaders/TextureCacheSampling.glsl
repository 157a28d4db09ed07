// Scene textures by texture-array location, for programs that have no texture lookups of their
// own: the samplers of the shared texture arrays and Sample, which generator snippets call.
#ifndef TEXTURE_CACHE_SAMPLING_GLSL
#define TEXTURE_CACHE_SAMPLING_GLSL

uniform sampler2DArray TextureCache[20];

const uint NO_TEXTURE = 0xFFFFFFFFu;

// A texture-array location is (array << 16) | slice; one in no array counts as missing.
bool HasMap(uint location)
{
    return location != NO_TEXTURE && (location >> 16) < 20u;
}

vec4 SampleMap(uint location, vec2 uv)
{
#ifdef FW_COMPUTE_STAGE
    // llvmpipe's compute stage crashes compiling a lookup into the array at a computed index
    // once textures are bound: each array gets a lookup of its own.
    const vec3 p = vec3(uv, float(location & 0xFFFFu));
    switch (location >> 16)
    {
    case 0u: return textureLod(TextureCache[0], p, 0.0);
    case 1u: return textureLod(TextureCache[1], p, 0.0);
    case 2u: return textureLod(TextureCache[2], p, 0.0);
    case 3u: return textureLod(TextureCache[3], p, 0.0);
    case 4u: return textureLod(TextureCache[4], p, 0.0);
    case 5u: return textureLod(TextureCache[5], p, 0.0);
    case 6u: return textureLod(TextureCache[6], p, 0.0);
    case 7u: return textureLod(TextureCache[7], p, 0.0);
    case 8u: return textureLod(TextureCache[8], p, 0.0);
    case 9u: return textureLod(TextureCache[9], p, 0.0);
    case 10u: return textureLod(TextureCache[10], p, 0.0);
    case 11u: return textureLod(TextureCache[11], p, 0.0);
    case 12u: return textureLod(TextureCache[12], p, 0.0);
    case 13u: return textureLod(TextureCache[13], p, 0.0);
    case 14u: return textureLod(TextureCache[14], p, 0.0);
    case 15u: return textureLod(TextureCache[15], p, 0.0);
    case 16u: return textureLod(TextureCache[16], p, 0.0);
    case 17u: return textureLod(TextureCache[17], p, 0.0);
    case 18u: return textureLod(TextureCache[18], p, 0.0);
    case 19u: return textureLod(TextureCache[19], p, 0.0);
    }
    return vec4(0.0);
#else
    return textureLod(TextureCache[location >> 16], vec3(uv, float(location & 0xFFFFu)), 0.0);
#endif
}

// No texture gives transparent black: it adds nothing of its own.
vec4 Sample(uint textureIndex, vec2 uv)
{
    return HasMap(textureIndex) ? SampleMap(textureIndex, uv) : vec4(0.0);
}

#endif
