// The light that reaches a surface of the opaque pass from the sky's image-based-lighting
// probes (USE_IBL), split into its diffuse (USE_DIFFUSE_IBL) and specular (USE_SPECULAR_IBL)
// shares.
#include "Environment.glsl"

uniform sampler2D BrdfBuffer;
uniform samplerCube EnvironmentBuffer;
uniform samplerCube IrradianceBuffer;
uniform float SkylightIntensity;

// The levels of the pre-filtered environment, roughness 0 to 1 in steps of 0.25.
const float ENVIRONMENT_LEVEL_COUNT = 5.0;

// The specular colour at normal incidence: 4 % for dielectrics, the albedo for metals.
vec3 SpecularColor(Material material)
{
    return mix(vec3(0.04), material.m_albedo, clamp(material.m_metallicity, 0.0, 1.0));
}

vec3 ShadeSurface(Material material, vec3 normal, vec3 view)
{
    vec3 color = material.m_emissivity;
#ifdef USE_IBL
    const float nDotV = clamp(dot(normal, view), 1e-3, 1.0);
    const float roughness = clamp(material.m_roughness, 0.0, 1.0);
    const float metallicity = clamp(material.m_metallicity, 0.0, 1.0);
#ifdef USE_DIFFUSE_IBL
    const vec3 irradiance = texture(IrradianceBuffer, CubeLookup(normal)).rgb * SkylightIntensity;
    color += material.m_albedo * (1.0 - metallicity) * irradiance * material.m_ao;
#endif
#ifdef USE_SPECULAR_IBL
    const vec3 reflected = reflect(-view, normal);
    const vec3 prefiltered =
        textureLod(EnvironmentBuffer, CubeLookup(reflected), roughness * (ENVIRONMENT_LEVEL_COUNT - 1.0)).rgb *
        SkylightIntensity;
    const vec2 scaleBias = texture(BrdfBuffer, vec2(nDotV, roughness)).rg;
    color += prefiltered * (SpecularColor(material) * scaleBias.x + scaleBias.y) * material.m_ao;
#endif
#endif
    return color;
}
