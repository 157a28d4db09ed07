// Fog over the lit image. Along the view ray the fog absorbs exponentially past its start
// distance; its density is full below the height start and thins linearly to nothing at the
// height end. Light of the sun scattered towards the eye brightens the fog looking sunwards.
// The result's alpha is the share of the surface the fog hides, times the blend amount; the
// pipeline state blends it over the image.
uniform mat4 ViewProjectionInverse;
uniform vec3 Eye;
uniform sampler2D DepthBuffer;
// Colour; w 1 leaves the sky (far depth) as it is.
uniform vec4 FogColor;
// Density per unit of distance, start distance, height start, height end.
uniform vec4 FogParams;
uniform vec3 SunColor;
// Unit direction towards the sun; w the blend amount.
uniform vec4 SunParams;

layout(location = 0) in vec2 ScreenTexCoord;

layout(location = 0) out vec4 FragmentColor;

// Forward scattering of the fog's droplets (Henyey-Greenstein asymmetry).
const float SUN_ANISOTROPY = 0.7;
const float PI = 3.14159265358979;

// The integral over height of the fog's relative density, from below the height start up to h.
// The ramp's division goes away when it has no width, so equal heights give a sharp top.
float DensityIntegral(float h, float start, float range)
{
    const float ramp = clamp(h - start, 0.0, range);
    return min(h, start) + ramp - (range > 0.0 ? ramp * ramp / (2.0 * range) : 0.0);
}

// The mean relative density between two heights of a straight path.
float MeanDensity(float from, float to, float start, float range)
{
    const float rise = to - from;
    if (abs(rise) < 1e-3)
    {
        const float middle = 0.5 * (from + to);
        return range > 0.0 ? clamp((start + range - middle) / range, 0.0, 1.0) : (middle <= start ? 1.0 : 0.0);
    }
    return (DensityIntegral(to, start, range) - DensityIntegral(from, start, range)) / rise;
}

// Per steradian, as the sky's phase functions: the sun's colour is its illuminance.
float SunPhase(float cosine)
{
    const float g = SUN_ANISOTROPY;
    const float denominator = max(1.0 + g * g - 2.0 * g * cosine, 1e-4);
    return (1.0 - g * g) / (4.0 * PI * denominator * sqrt(denominator));
}

_kernel void DrawFog()
{
    const ivec2 pixel = ivec2(gl_FragCoord.xy);
    const float depth = texelFetch(DepthBuffer, pixel, 0).r;
    if (FogColor.w > 0.5 && depth >= 1.0)
        discard;

    const vec2 ndc = (vec2(pixel) + 0.5) / vec2(textureSize(DepthBuffer, 0)) * 2.0 - 1.0;
    const vec4 point = ViewProjectionInverse * vec4(ndc, depth * 2.0 - 1.0, 1.0);
    const vec3 toPoint = point.xyz / point.w - Eye;
    const float distance_ = length(toPoint);
    const vec3 direction = distance_ > 0.0 ? toPoint / distance_ : vec3(0.0, 0.0, -1.0);

    const float density = max(FogParams.x, 0.0);
    const float start = FogParams.y;
    const float heightStart = FogParams.z;
    const float heightRange = max(FogParams.w - FogParams.z, 0.0);
    const float path = max(distance_ - start, 0.0);
    const float entryHeight = Eye.y + direction.y * min(start, distance_);
    const float meanDensity = MeanDensity(entryHeight, Eye.y + toPoint.y, heightStart, heightRange);
    const float amount = 1.0 - exp(-density * meanDensity * path);

    const vec3 sunward = SunColor * SunPhase(dot(direction, SunParams.xyz));
    FragmentColor = vec4(FogColor.rgb + sunward, clamp(amount * SunParams.w, 0.0, 1.0));
}
