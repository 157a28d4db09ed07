// A clear sky lit by one sun: Rayleigh and Mie single scattering along a path whose length
// grows towards the horizon, the sun's disc, and a dim ground below the horizon.
#include "Environment.glsl"

uniform float Rayleigh;
uniform float MieCoefficient;
uniform float MieDirectional;
uniform float SkyTurbidity;
uniform vec3 SunPosition;

layout(location = 0) in vec2 ScreenCoord;

layout(location = 0) out vec4 FragmentColor;

// Sea-level scattering coefficients per metre: air molecules (by wavelength, red to blue)
// and the haze of the default sky.
const vec3 RAYLEIGH_BETA = vec3(5.8e-6, 13.5e-6, 33.1e-6);
const vec3 MIE_BETA = vec3(21.0e-6);
const float RAYLEIGH_HEIGHT = 8400.0;
const float MIE_HEIGHT = 1250.0;
const float SUN_ILLUMINANCE = 20.0;
// Cosine of the sun's angular radius.
const float SUN_DISC_COSINE = 0.99996;

// Relative optical air mass at a zenith angle (Kasten and Young).
float AirMass(float cosZenith)
{
    const float zenithDegrees = degrees(acos(clamp(cosZenith, 0.0, 1.0)));
    return 1.0 / (max(cosZenith, 0.0) + 0.50572 * pow(max(96.07995 - zenithDegrees, 1e-3), -1.6364));
}

vec3 SkyRadiance(vec3 direction)
{
    const vec3 sun = normalize(SunPosition);
    const vec3 rayleighBeta = max(Rayleigh, 0.0) * RAYLEIGH_BETA;
    const vec3 mieBeta = max(MieCoefficient, 0.0) / 0.005 * max(SkyTurbidity, 0.0) / 2.0 * MIE_BETA;

    // The sky keeps its horizon colour below the horizon; the ground darkens it.
    const vec3 view = normalize(vec3(direction.x, max(direction.y, 0.0), direction.z));
    const float airMass = AirMass(view.y);
    const vec3 extinction = exp(-(rayleighBeta * RAYLEIGH_HEIGHT + mieBeta * MIE_HEIGHT) * airMass);

    const float cosTheta = dot(view, sun);
    const float rayleighPhase = 3.0 / (16.0 * PI) * (1.0 + cosTheta * cosTheta);
    const float g = clamp(MieDirectional, -0.999, 0.999);
    const float miePhase = (1.0 - g * g) / (4.0 * PI * pow(max(1.0 + g * g - 2.0 * g * cosTheta, 1e-4), 1.5));

    // The sun dims as it sets, and the light that reaches the sky reddens on its way.
    const float sunVisibility = smoothstep(-0.1, 0.05, sun.y);
    const vec3 sunLight = SUN_ILLUMINANCE * sunVisibility *
                          exp(-(rayleighBeta * RAYLEIGH_HEIGHT + mieBeta * MIE_HEIGHT) * AirMass(max(sun.y, 0.0)));
    const vec3 scatter = rayleighBeta * rayleighPhase + mieBeta * miePhase;
    vec3 radiance = sunLight * scatter / max(rayleighBeta + mieBeta, vec3(1e-12)) * (1.0 - extinction);

    if (dot(normalize(direction), sun) > SUN_DISC_COSINE && direction.y >= 0.0)
        radiance += sunLight * extinction * 1000.0;
    radiance *= mix(0.25, 1.0, smoothstep(-0.2, 0.0, direction.y));
    return max(radiance, vec3(0.0));
}

_kernel void DrawSky()
{
    FragmentColor = vec4(SkyColor(SkyRadiance(ScreenDirection(ScreenCoord))), 1.0);
}
