// The material records as the opaque passes read them, with their texture maps (after
// MaterialTypes.glsl). Four vectors per material: (albedo, metallicity), (emissivity, roughness), the locations of
// the albedo, emissivity, metallicity and roughness maps, then of the normal and ao maps.
layout(std430) readonly buffer MaterialBuffer
{
    vec4 Materials[];
};
uniform sampler2DArray TextureCache[20];

const uint NO_MATERIAL = 0xFFFFFFFFu;
const uint NO_MAP = 0xFFFFFFFFu;

// A texture-array location is (array << 16) | slice; a map in no array counts as missing.
bool HasMap(uint location)
{
    return location != NO_MAP && (location >> 16) < 20u;
}

vec4 SampleMap(uint location, vec2 uv)
{
    return texture(TextureCache[location >> 16], vec3(uv, float(location & 0xFFFFu)));
}

Material LoadMaterial(uint id, vec2 uv)
{
    Material material;
    material.m_albedo = vec3(0.7);
    material.m_emissivity = vec3(0.0);
    material.m_metallicity = 0.0;
    material.m_roughness = 0.3;
    material.m_ao = 1.0;
    if (id == NO_MATERIAL)
        return material;
    const uint base = id * 4u;
    const vec4 albedo = Materials[base];
    const vec4 emissivity = Materials[base + 1u];
    const uvec4 maps = floatBitsToUint(Materials[base + 2u]);
    const uvec4 moreMaps = floatBitsToUint(Materials[base + 3u]);
    material.m_albedo = albedo.rgb;
    material.m_metallicity = albedo.a;
    material.m_emissivity = emissivity.rgb;
    material.m_roughness = emissivity.a;
    // The maps are sampled in a loop that ends after the last map the material has, not behind
    // a branch each: llvmpipe runs a branch's texture lookup even when no pixel takes the branch
    // (filtering whatever array the missing map's index falls on), but leaves a loop as soon as
    // no pixel is left in it. Each turn takes one map for every pixel, as the branches did.
    const uint locations[5] = uint[5](maps.x, maps.y, maps.z, maps.w, moreMaps.y);
    uint mapEnd = 0u;
    for (uint i = 0u; i < 5u; ++i)
        if (HasMap(locations[i]))
            mapEnd = i + 1u;
    for (uint i = 0u; i < mapEnd; ++i)
    {
        if (!HasMap(locations[i]))
            continue;
        const vec4 value = SampleMap(locations[i], uv);
        if (i == 0u)
            material.m_albedo *= value.rgb;
        else if (i == 1u)
            material.m_emissivity *= value.rgb;
        else if (i == 2u)
            material.m_metallicity *= value.r;
        else if (i == 3u)
            material.m_roughness *= value.r;
        else
            material.m_ao = value.r;
    }
    return material;
}
