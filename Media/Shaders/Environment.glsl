// Directions, cube-map addressing and sampling shared by the sky, the light probes and every
// reader of the image-based-lighting cube maps.
const float PI = 3.14159265358979;

uniform mat4 ViewProjectionInverse;
uniform vec3 Eye;

// The cube maps are addressed with z mirrored. The probe cameras look along the faces with
// y up, and with this addressing each face is their image flipped vertically only, which is
// what FLIP_TEXCOORDS does while the probes are drawn.
vec3 CubeLookup(vec3 direction)
{
    return vec3(direction.xy, -direction.z);
}

// The sky as the frame shows it behind everything (DRAW_SKYBOX) takes the sky's intensity; the
// probes store it without, since every lookup of theirs applies the intensity of the moment.
uniform float SkylightIntensity;

vec3 SkyColor(vec3 radiance)
{
#ifdef DRAW_SKYBOX
    return radiance * SkylightIntensity;
#else
    return radiance;
#endif
}

// The world-space direction of the current camera through a point of the screen.
vec3 ScreenDirection(vec2 ndc)
{
#ifdef FLIP_TEXCOORDS
    ndc.y = -ndc.y;
#endif
    const vec4 farPoint = ViewProjectionInverse * vec4(ndc, 1.0, 1.0);
    return normalize(farPoint.xyz / farPoint.w - Eye);
}

// Point i of n of the Hammersley set in the unit square.
vec2 Hammersley(uint i, uint n)
{
    return vec2((float(i) + 0.5) / float(n), float(bitfieldReverse(i)) * 2.3283064365386963e-10);
}

// A frame whose z axis is n.
mat3 TangentFrame(vec3 n)
{
    const vec3 helper = abs(n.y) < 0.999 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
    const vec3 tangent = normalize(cross(helper, n));
    return mat3(tangent, cross(n, tangent), n);
}

// A half vector distributed as the GGX normal distribution of roughness alpha around z.
vec3 SampleGgxHalfVector(vec2 xi, float alpha)
{
    const float phi = 2.0 * PI * xi.x;
    const float cosTheta = sqrt((1.0 - xi.y) / (1.0 + (alpha * alpha - 1.0) * xi.y));
    const float sinTheta = sqrt(max(1.0 - cosTheta * cosTheta, 0.0));
    return vec3(sinTheta * cos(phi), sinTheta * sin(phi), cosTheta);
}

float GgxDistribution(float nDotH, float alpha)
{
    const float a2 = alpha * alpha;
    const float d = nDotH * nDotH * (a2 - 1.0) + 1.0;
    return a2 / max(PI * d * d, 1e-7);
}

// Texture coordinates of a direction in an equirectangular image whose first row is straight up.
vec2 EquirectangularCoordinates(vec3 direction)
{
    const float u = atan(direction.z, direction.x) * (0.5 / PI) + 0.5;
    const float v = acos(clamp(direction.y, -1.0, 1.0)) / PI;
    return vec2(u, v);
}
