// The light that reaches a surface of the opaque pass: the sky's image-based-lighting probes
// (USE_IBL), split into their diffuse (USE_DIFFUSE_IBL) and specular (USE_SPECULAR_IBL) shares,
// the diffuse light that other passes gathered into the diffuse target (HAS_DIFFUSE_BUFFER),
// all of that indirect light shadowed by the occlusion target (HAS_OCCLUSION_BUFFER), and the
// lights of the surface's screen tile, each with the visibility of its shadow map (HAS_SHADOWS)
// and the area lights as quads (USE_LTC), none when the frame has no lights (NO_TILE_LIGHTS).
#include "Environment.glsl"
#include "LightCullingCommon.glsl"
#include "LightRecords.glsl"

uniform sampler2D BrdfBuffer;
uniform samplerCube EnvironmentBuffer;
uniform samplerCube IrradianceBuffer;

uniform mat4 View;
uniform vec2 ViewportWidthHeight;
#ifdef USE_Z_BINS
// Per depth bin, (first light << 16) | last light.
layout(r32ui) readonly uniform uimageBuffer ZBinBuffer;
#endif
#ifdef HAS_SHADOWS
// One byte of visibility per shadow caster: caster i in layer i >> 2, channel i & 3.
uniform sampler2DArray ShadowBuffer;
#endif
#ifdef USE_LTC
// Per area light, four corners; corner 0's w is 1 for a light that shines on both sides.
layout(std430) readonly buffer AreaLightBuffer
{
    vec4 AreaLightCorners[];
};
uniform sampler2D LtcAmpBuffer;
uniform sampler2D LtcMatBuffer;
#endif
#if defined(HAS_DIFFUSE_BUFFER) && defined(FW_FRAGMENT_STAGE)
uniform sampler2D DiffuseBuffer;
#endif
#if defined(HAS_OCCLUSION_BUFFER) && defined(FW_FRAGMENT_STAGE)
uniform sampler2D OcclusionBuffer;
#endif

// The levels of the pre-filtered environment, roughness 0 to 1 in steps of 0.25.
const float ENVIRONMENT_LEVEL_COUNT = 5.0;

// The specular colour at normal incidence: 4 % for dielectrics, the albedo for metals.
vec3 SpecularColor(Material material)
{
    return mix(vec3(0.04), material.m_albedo, clamp(material.m_metallicity, 0.0, 1.0));
}

vec3 DiffuseColor(Material material)
{
    return material.m_albedo * (1.0 - clamp(material.m_metallicity, 0.0, 1.0));
}

// Full strength inside the inner radius, fading to nothing at the outer one.
float DistanceFalloff(PackedLightRecord light, float distanceSquared)
{
    const float outerSquared = light.m_outerRadius * light.m_outerRadius;
    if (distanceSquared >= outerSquared)
        return 0.0;
    const float fade = clamp((1.0 - distanceSquared / outerSquared) / max(1.0 - light.m_radiusRatio, 1e-4), 0.0, 1.0);
    return fade * fade;
}

// GGX specular with height-correlated Smith visibility and Schlick's Fresnel, and a Lambert
// diffuse lobe, for light from direction l.
vec3 DirectLight(Material material, vec3 normal, vec3 view, vec3 l, vec3 radiance)
{
    const float nDotL = dot(normal, l);
    if (nDotL <= 0.0)
        return vec3(0.0);
    const float nDotV = clamp(dot(normal, view), 1e-3, 1.0);
    const vec3 halfVector = normalize(l + view);
    const float nDotH = clamp(dot(normal, halfVector), 0.0, 1.0);
    const float vDotH = clamp(dot(view, halfVector), 0.0, 1.0);
    const float roughness = clamp(material.m_roughness, 0.02, 1.0);
    const float alpha = roughness * roughness;
    const float alphaSquared = alpha * alpha;
    const float d = nDotH * nDotH * (alphaSquared - 1.0) + 1.0;
    const float distribution = alphaSquared / (PI * d * d);
    const float visibility =
        0.5 / max(nDotL * sqrt(nDotV * nDotV * (1.0 - alphaSquared) + alphaSquared) +
                      nDotV * sqrt(nDotL * nDotL * (1.0 - alphaSquared) + alphaSquared),
                  1e-6);
    const vec3 specularColor = SpecularColor(material);
    // The fifth power by products: pow is a logarithm and an exponential, which llvmpipe evaluates
    // as polynomials, for every light of every pixel.
    const float grazing = 1.0 - vDotH;
    const float grazing2 = grazing * grazing;
    const vec3 fresnel = specularColor + (1.0 - specularColor) * (grazing2 * grazing2 * grazing);
    return (DiffuseColor(material) / PI + distribution * visibility * fresnel) * radiance * nDotL;
}

#ifdef USE_LTC
// The edge's share of the vector form factor of a polygon, both ends on the unit sphere.
vec3 IntegrateEdge(vec3 from, vec3 to)
{
    const float x = dot(from, to);
    const float y = abs(x);
    const float a = 0.8543985 + (0.4965155 + 0.0145206 * y) * y;
    const float b = 3.4175940 + (4.1616724 + y) * y;
    const float v = a / b;
    const float thetaOverSinTheta = x > 0.0 ? v : 0.5 * inversesqrt(max(1.0 - x * x, 1e-7)) - v;
    return cross(from, to) * thetaOverSinTheta;
}

// The integral of the cosine lobe transformed by minv over the quad, clipped to the horizon
// with the sphere approximation of the vector form factor.
float IntegrateQuad(mat3 minv, vec3 corners[4], vec3 center)
{
    vec3 directions[4];
    for (int i = 0; i < 4; ++i)
        directions[i] = normalize(minv * corners[i]);
    vec3 formFactor = vec3(0.0);
    for (int i = 0; i < 4; ++i)
        formFactor += IntegrateEdge(directions[i], directions[(i + 1) & 3]);
    formFactor *= 1.0 / (2.0 * PI);
    // The winding tells the side the quad is seen from; the light lies towards its centre.
    if (dot(formFactor, minv * center) < 0.0)
        formFactor = -formFactor;
    const float size = length(formFactor);
    return max((size * size + formFactor.z) / (size + 1.0), 0.0);
}

// A quad light with linearly transformed cosines: corners relative to the surface, in the
// shading frame whose x axis leans towards the viewer.
vec3 AreaLight(Material material, vec3 normal, vec3 view, vec3 position, PackedLightRecord light)
{
    const uint base = light.m_typeData * 4u;
    const vec4 first = AreaLightCorners[base];
    vec3 corners[4];
    corners[0] = first.xyz;
    corners[1] = AreaLightCorners[base + 1u].xyz;
    corners[2] = AreaLightCorners[base + 2u].xyz;
    corners[3] = AreaLightCorners[base + 3u].xyz;
    const vec3 center = (corners[0] + corners[1] + corners[2] + corners[3]) * 0.25;
    const bool twoSided = first.w > 0.5;
    if (!twoSided && dot(position - center, light.m_direction) <= 0.0)
        return vec3(0.0);

    vec3 tangent = view - normal * dot(view, normal);
    tangent = dot(tangent, tangent) > 1e-8 ? normalize(tangent) : TangentFrame(normal)[0];
    const mat3 toShading = transpose(mat3(tangent, cross(normal, tangent), normal));
    vec3 local[4];
    for (int i = 0; i < 4; ++i)
        local[i] = toShading * (corners[i] - position);
    const vec3 localCenter = toShading * (center - position);

    const float nDotV = clamp(dot(normal, view), 1e-3, 1.0);
    const vec2 uv = vec2(clamp(material.m_roughness, 0.0, 1.0), sqrt(1.0 - nDotV)) * (63.0 / 64.0) + 0.5 / 64.0;
    const vec4 t = texture(LtcMatBuffer, uv);
    const mat3 minv = mat3(vec3(t.x, 0.0, t.y), vec3(0.0, 1.0, 0.0), vec3(t.z, 0.0, t.w));
    const vec2 amplitude = texture(LtcAmpBuffer, uv).rg;
    const vec3 specularColor = SpecularColor(material);

    const float diffuse = IntegrateQuad(mat3(1.0), local, localCenter);
    const float specular = IntegrateQuad(minv, local, localCenter);
    return DiffuseColor(material) * diffuse + specularColor * amplitude.x * specular +
           (1.0 - specularColor) * amplitude.y * specular;
}
#endif

// What one light of the tile's list brings to a surface, with its shadow.
vec3 ShadeLight(Material material, vec3 normal, vec3 view, vec3 position, uvec2 pixel, PackedLightRecord light)
{
    float strength = 1.0;
#ifdef HAS_SHADOWS
    if (light.m_shadowCasterIndex >= 0 && light.m_shadowCasterIndex < 16)
    {
        const uint caster = uint(light.m_shadowCasterIndex);
        strength = texelFetch(ShadowBuffer, ivec3(ivec2(pixel), int(caster >> 2)), 0)[caster & 3u];
    }
#endif
    // One call of the lobe for every kind of light: llvmpipe runs both sides of a branch for
    // every pixel, so a call on each side would cost the lobe twice per light.
    const bool directional = light.m_type == LIGHT_TYPE_DIRECTIONAL;
    const vec3 offset = light.m_position - position;
    const float distanceSquared = dot(offset, offset);
    if (!directional)
        strength *= DistanceFalloff(light, distanceSquared);
    if (strength <= 0.0)
        return vec3(0.0);
#ifdef USE_LTC
    if (light.m_type == LIGHT_TYPE_AREA)
        return AreaLight(material, normal, view, position, light) * light.m_color * strength;
#endif
    const vec3 l = directional ? -light.m_direction : offset * inversesqrt(max(distanceSquared, 1e-12));
    if (light.m_type == LIGHT_TYPE_SPOT)
    {
        const float innerCosine = uintBitsToFloat(light.m_typeData);
        strength *= smoothstep(light.m_spotOuterCosine, innerCosine, dot(-l, light.m_direction));
    }
    return DirectLight(material, normal, view, l, light.m_color * strength);
}

// Whether a listed light can reach the surface point: a directional light always does, any
// other only inside its outer radius, where its falloff is not yet 0. The test is the falloff's
// own, so the lights it leaves out are exactly those that would add nothing.
bool LightReaches(uint index, vec3 position)
{
    const uint base = index * 4u;
    const vec4 sphere = LoadRecord(LightBuffer, base);
    if (floatBitsToUint(LoadRecord(LightBuffer, base + 1u).w) == LIGHT_TYPE_DIRECTIONAL)
        return true;
    const vec3 offset = sphere.xyz - position;
    return !(dot(offset, offset) >= sphere.w * sphere.w);
}

// The lights of the tile at the pixel, as culled for this frame, with their shadows.
//
// Neighbouring pixels run in lockstep, so whatever one of them shades, all of them pay for; a
// loop that shaded every light of the list in full made each pixel pay for the whole list,
// however few of its lights reach it. So the list is taken in runs of 32: a cheap pass marks
// the lights that reach the surface point, then only the marked ones are shaded, in list order.
// Every loop tests its condition after its body: llvmpipe runs the body of a loop that tests
// first once more than it passes, with no pixel left in it, so a tile of one light shaded it
// three times over the two loops around the shading.
vec3 ShadeTileLights(Material material, vec3 normal, vec3 view, vec3 position, uvec2 pixel)
{
#ifdef NO_TILE_LIGHTS
    // A frame without lights: on llvmpipe, walking the empty lists took about half of the opaque
    // draw of such a frame.
    return vec3(0.0);
#else
    const uvec2 tile = pixel / CULLING_TILE_SIZE;
    if (tile.x >= TileCount.x || tile.y >= TileCount.y)
        return vec3(0.0);
    const uint tileIndex = tile.y * TileCount.x + tile.x;
    const uint count = min(TileLightCount(tileIndex), MaxLightCountPerTile);
    const uint listStart = tileIndex * MaxLightCountPerTile;
    uint firstLight = 0u;
    uint lastLight = 0xFFFFFFFFu;
#ifdef USE_Z_BINS
    // Only the lights that overlap the surface's depth bin can reach it.
    const float viewDepth = -(View * vec4(position, 1.0)).z;
    const uint bin = imageLoad(ZBinBuffer, int(ZBinIndex(viewDepth))).x;
    firstLight = bin >> 16;
    lastLight = bin & 0xFFFFu;
#endif
    vec3 color = vec3(0.0);
    uint runStart = 0u;
    if (count > 0u)
        do
        {
            const uint runLength = min(count - runStart, 32u);
            uint reaching = 0u;
            uint k = 0u;
            do
            {
                const uint index = TileLightIndex(listStart + runStart + k);
                if (index >= firstLight && index <= lastLight && LightReaches(index, position))
                    reaching |= 1u << k;
                ++k;
            } while (k < runLength);
            if (reaching != 0u)
                do
                {
                    const uint bit = uint(findLSB(reaching));
                    reaching &= reaching - 1u;
                    const uint index = TileLightIndex(listStart + runStart + bit);
                    color += ShadeLight(material, normal, view, position, pixel, LoadLight(index));
                } while (reaching != 0u);
            runStart += 32u;
        } while (runStart < count);
    return color;
#endif
}

// The unit vector from a surface towards the viewer: towards the eye, or for an orthographic
// camera, whose rays are parallel, back along its axis everywhere.
vec3 ToViewer(vec3 position)
{
#ifdef USE_ORTHO
    return normalize(vec3(View[0][2], View[1][2], View[2][2]));
#else
    return normalize(Eye - position);
#endif
}

// The share of the indirect light that reaches the surface: the material's own occlusion, and
// in the opaque pass the occlusion that a screen-space pass left at the pixel.
float IndirectOcclusion(Material material)
{
    float occlusion = material.m_ao;
#if defined(HAS_OCCLUSION_BUFFER) && defined(FW_FRAGMENT_STAGE)
    occlusion *= texelFetch(OcclusionBuffer, ivec2(gl_FragCoord.xy), 0).r;
#endif
    return occlusion;
}

vec3 ShadeSurface(Material material, vec3 normal, vec3 view)
{
    vec3 color = material.m_emissivity;
    const float occlusion = IndirectOcclusion(material);
#ifdef USE_IBL
    const float nDotV = clamp(dot(normal, view), 1e-3, 1.0);
    const float roughness = clamp(material.m_roughness, 0.0, 1.0);
#ifdef USE_DIFFUSE_IBL
    const vec3 irradiance = texture(IrradianceBuffer, CubeLookup(normal)).rgb * SkylightIntensity;
    color += DiffuseColor(material) * irradiance * occlusion;
#endif
#ifdef USE_SPECULAR_IBL
    const vec3 reflected = reflect(-view, normal);
    const vec3 prefiltered =
        textureLod(EnvironmentBuffer, CubeLookup(reflected), roughness * (ENVIRONMENT_LEVEL_COUNT - 1.0)).rgb *
        SkylightIntensity;
    const vec2 scaleBias = texture(BrdfBuffer, vec2(nDotV, roughness)).rg;
    color += prefiltered * (SpecularColor(material) * scaleBias.x + scaleBias.y) * occlusion;
#endif
#endif
#if defined(HAS_DIFFUSE_BUFFER) && defined(FW_FRAGMENT_STAGE)
    // Light arriving at the surface, as the global-illumination passes gathered it.
    color += DiffuseColor(material) * texelFetch(DiffuseBuffer, ivec2(gl_FragCoord.xy), 0).rgb * occlusion;
#endif
#ifdef FW_FRAGMENT_STAGE
    // The surface's position from the fragment's own window coordinates and depth.
    const vec2 ndc = gl_FragCoord.xy / ViewportWidthHeight * 2.0 - 1.0;
    const vec4 world = ViewProjectionInverse * vec4(ndc, gl_FragCoord.z * 2.0 - 1.0, 1.0);
    color += ShadeTileLights(material, normal, view, world.xyz / world.w, uvec2(gl_FragCoord.xy));
#endif
    return color;
}
