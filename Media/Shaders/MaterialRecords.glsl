// The material records as the opaque passes read them, with their texture maps (after
// MaterialTypes.glsl). Four vectors per material: (albedo, metallicity), (emissivity, roughness), the locations of
// the albedo, emissivity, metallicity and roughness maps, then of the normal and ao maps.
// Read through an image unit: the sampler units are the textures'.
#include "RecordImages.glsl"
layout(rgba32ui) readonly uniform uimageBuffer MaterialBuffer;
#include "TextureArrays.glsl"

const uint NO_MATERIAL = 0xFFFFFFFFu;
const uint NO_MAP = 0xFFFFFFFFu;

vec4 SampleMap(uint location, vec2 uv)
{
    return texture(MAP_ARRAY(location), vec3(uv, float(location & 0xFFFFu)));
}

// withMaps false leaves the maps out: a draw whose materials have none passes false, and the
// lookups, which llvmpipe makes at every pixel whether a map is there or not, go.
Material LoadMaterialRecord(uint id, vec2 uv, const bool withMaps)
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
    const vec4 albedo = LoadRecord(MaterialBuffer, base);
    const vec4 emissivity = LoadRecord(MaterialBuffer, base + 1u);
    const uvec4 maps = floatBitsToUint(LoadRecord(MaterialBuffer, base + 2u));
    const uvec4 moreMaps = floatBitsToUint(LoadRecord(MaterialBuffer, base + 3u));
    material.m_albedo = albedo.rgb;
    material.m_metallicity = albedo.a;
    material.m_emissivity = emissivity.rgb;
    material.m_roughness = emissivity.a;
    if (!withMaps)
        return material;
    // Looked up before the branches, so that a missing map reads the empty sampler.
    const vec4 albedoTexel = SampleMap(maps.x, uv);
    const vec4 emissivityTexel = SampleMap(maps.y, uv);
    const vec4 metallicityTexel = SampleMap(maps.z, uv);
    const vec4 roughnessTexel = SampleMap(maps.w, uv);
    const vec4 occlusionTexel = SampleMap(moreMaps.y, uv);
    if (HasMap(maps.x))
        material.m_albedo *= albedoTexel.rgb;
    if (HasMap(maps.y))
        material.m_emissivity *= emissivityTexel.rgb;
    if (HasMap(maps.z))
        material.m_metallicity *= metallicityTexel.r;
    if (HasMap(maps.w))
        material.m_roughness *= roughnessTexel.r;
    if (HasMap(moreMaps.y))
        material.m_ao = occlusionTexel.r;
    return material;
}

Material LoadMaterial(uint id, vec2 uv)
{
    return LoadMaterialRecord(id, uv, true);
}
