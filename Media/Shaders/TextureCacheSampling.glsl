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
    return textureLod(TextureCache[location >> 16], vec3(uv, float(location & 0xFFFFu)), 0.0);
}

// No texture gives transparent black: it adds nothing of its own.
vec4 Sample(uint textureIndex, vec2 uv)
{
    return HasMap(textureIndex) ? SampleMap(textureIndex, uv) : vec4(0.0);
}

#endif
