// Glossy reflections from the screen probes that the GI passes traced this frame. No ray is
// traced here.
//
// InterpolateSpecular looks up each pixel's reflection direction, leaned towards the normal as
// the surface gets rougher, in the probes of the four nearest 8 x 8 tiles; ResolveSpecular
// gathers the result over neighbours on the same surface whose reflections point the same way;
// ReprojectSpecular blends it with the history at the pixel's previous position, clamped to the
// neighbourhood; FilterSpecular blurs it by roughness into the reflection target and keeps the
// unblurred blend as the next history.
//
// The probes are laid out as RadianceRecords.glsl says: each stands on its tile's centre pixel and
// holds the radiance of the hemisphere around that pixel's normal.
#include "GBufferLayout.glsl"
#include "RadianceRecords.glsl"

// The colours, normals, directions and probes are read as images, which llvmpipe loads for less
// than it fetches a texture's texels; the depths are a depth texture, which only a sampler reads.
layout(rgba16f) readonly uniform image2D ColorBuffer;
uniform sampler2D DepthBuffer;
layout(rgba8) readonly uniform image2D NormalBuffer;
uniform sampler2D DetailsBuffer;
// The previous frame's blend: colour, and in alpha the number of frames it averages.
uniform sampler2D HistoryBuffer;
uniform sampler2D LightingBuffer;
// The specular colour with the roughness in alpha.
uniform sampler2D SpecularBuffer;
uniform sampler2D VelocityBuffer;
// The looked-up direction, with the surface's alpha (roughness squared) in w.
layout(rgba16f) readonly uniform image2D DirectionBuffer;
layout(rgba16f) readonly uniform image2D ProbeBuffer;
uniform usampler2D ProbeMaskBuffer;
layout(rgba16f) uniform writeonly image2D RWReflectionsBuffer;
layout(rgba16f) uniform writeonly image2D RWDirectionBuffer;
layout(rgba16f) uniform writeonly image2D RWColorBuffer;

uniform uint MipLevel;
// The world size of a cell one unit in front of the camera.
uniform float CellSize;
uniform uvec2 BufferDimensions;

uniform vec3 Eye;
uniform mat4 ViewProjectionInverse;

const int PROBE_SIZE = 8;
// The history averages at most this many frames.
const float MAX_HISTORY_LENGTH = 16.0;

bool Inside(ivec2 pixel)
{
    return all(greaterThanEqual(pixel, ivec2(0))) && all(lessThan(pixel, ivec2(BufferDimensions)));
}

ivec2 ClampPixel(ivec2 pixel)
{
    return clamp(pixel, ivec2(0), ivec2(BufferDimensions) - 1);
}

// The depth of the sky. Each kernel fetches a pixel's depth once and tests and unprojects that:
// llvmpipe would fetch it again for each.
bool IsSky(float depth)
{
    return depth >= 1.0;
}

vec2 PixelUV(ivec2 pixel)
{
    return (vec2(pixel) + 0.5) / vec2(BufferDimensions);
}

vec3 WorldPosition(vec2 uv, float depth)
{
    const vec4 position = ViewProjectionInverse * vec4(uv * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
    return position.xyz / position.w;
}

bool IsFinite(vec4 value)
{
    return !any(isnan(value)) && !any(isinf(value));
}

struct Surface
{
    vec3 position;
    vec3 normal;
    vec3 view;
    // Roughness squared.
    float alpha;
};

Surface LoadSurface(ivec2 pixel, float depth)
{
    const vec2 uv = PixelUV(pixel);
    Surface surface;
    surface.position = WorldPosition(uv, depth);
    surface.normal = DecodeNormal(imageLoad(NormalBuffer, pixel).xyz);
    // Towards the near end of the pixel's line of sight: right for either projection.
    surface.view = normalize(WorldPosition(uv, 0.0) - surface.position);
    const float roughness = texelFetch(SpecularBuffer, pixel, 0).a;
    surface.alpha = roughness * roughness;
    return surface;
}

// Whether a neighbour lies on the surface: near its tangent plane, for the distance at which a
// probe cell spans the neighbour.
bool OnSurface(Surface surface, vec3 neighbour)
{
    const float tolerance = CellSize * max(distance(Eye, surface.position), 1e-3);
    return abs(dot(neighbour - surface.position, surface.normal)) <= tolerance;
}

#if defined(FW_KERNEL_ResolveSpecular) || defined(FW_KERNEL_FilterSpecular)
// Whether a neighbour of the resolve's or the filter's footprint counts: inside the frame, not
// sky, given a colour this frame (which goes to `color`) and on the surface.
bool SurfaceNeighbour(ivec2 neighbour, Surface surface, out vec4 color)
{
    const float neighbourDepth = texelFetch(DepthBuffer, ClampPixel(neighbour), 0).r;
    color = imageLoad(ColorBuffer, neighbour);
    return Inside(neighbour) && !IsSky(neighbourDepth) && color.a > 0.0 &&
           OnSurface(surface, WorldPosition(PixelUV(neighbour), neighbourDepth));
}
#endif

#if defined(FW_KERNEL_InterpolateSpecular)
// The probe's radiance from a world direction, bilinear between the texels of its own block; 0
// with no weight for a direction below the probe's hemisphere.
vec4 SampleProbe(ivec2 probe, vec3 probeNormal, vec3 direction)
{
    const vec3 local = transpose(ProbeBasis(probeNormal)) * direction;
    if (local.z < 0.0)
        return vec4(0.0);
    const vec2 texel = ProbeDirectionTexel(local) - 0.5;
    const vec2 base = floor(texel);
    const vec2 blend = texel - base;
    vec3 radiance = vec3(0.0);
    for (int i = 0; i < 4; ++i)
    {
        const ivec2 offset = ivec2(i & 1, i >> 1);
        const ivec2 inBlock = clamp(ivec2(base) + offset, ivec2(0), ivec2(PROBE_SIZE - 1));
        const vec2 weight = mix(1.0 - blend, blend, vec2(offset));
        radiance += imageLoad(ProbeBuffer, probe * PROBE_SIZE + inBlock).rgb * (weight.x * weight.y);
    }
    return vec4(radiance, 1.0);
}

// The weight of a probe for the surface, 0 when it has no radiance or stands on another surface;
// its normal goes to `probeNormal`.
float ProbeWeight(ivec2 probe, ivec2 probeCount, Surface surface, out vec3 probeNormal)
{
    probeNormal = vec3(0.0, 0.0, 1.0);
    if (any(lessThan(probe, ivec2(0))) || any(greaterThanEqual(probe, probeCount)) ||
        !ProbeHasRadiance(texelFetch(ProbeMaskBuffer, probe, 0).r))
        return 0.0;
    const ivec2 pixel = ProbePixel(uvec2(probe), BufferDimensions);
    const float depth = texelFetch(DepthBuffer, pixel, 0).r;
    if (IsSky(depth))
        return 0.0;
    probeNormal = DecodeNormal(imageLoad(NormalBuffer, pixel).xyz);
    const vec3 position = WorldPosition(PixelUV(pixel), depth);
    // A probe a few cells off the surface's plane sees another surface's surroundings.
    const float planeDistance = abs(dot(position - surface.position, surface.normal));
    const float tolerance = 4.0 * CellSize * max(distance(Eye, surface.position), 1e-3);
    const float facing = max(dot(probeNormal, surface.normal), 0.0);
    return facing * facing * clamp(1.0 - planeDistance / tolerance, 0.0, 1.0);
}

_kernel void InterpolateSpecular()
{
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (!Inside(pixel))
        return;
    const float depth = texelFetch(DepthBuffer, pixel, 0).r;
    if (IsSky(depth))
    {
        imageStore(RWDirectionBuffer, pixel, vec4(0.0));
        imageStore(RWColorBuffer, pixel, vec4(0.0));
        return;
    }
    const Surface surface = LoadSurface(pixel, depth);
    const vec3 mirror = reflect(-surface.view, surface.normal);
    // The dominant direction of a rough lobe moves from the mirror direction towards the normal.
    const float lean = (1.0 - surface.alpha) * (sqrt(1.0 - surface.alpha) + surface.alpha);
    const vec3 direction = normalize(mix(surface.normal, mirror, lean));

    const ivec2 probeCount = (ivec2(BufferDimensions) + PROBE_SIZE - 1) / PROBE_SIZE;
    const vec2 position = (vec2(pixel) + 0.5) / float(PROBE_SIZE) - 0.5;
    const vec2 base = floor(position);
    const vec2 blend = position - base;
    vec3 radiance = vec3(0.0);
    float total = 0.0;
    // The four probes around the pixel, then, where none of them serves, the ring around those.
    // The loops test after their bodies: llvmpipe runs the body of a loop that tests first once
    // more than it passes, which here weighed nine probes for the inner square's four.
    int ring = 0;
    do
    {
        int y = -ring;
        do
        {
            int x = -ring;
            do
            {
                const bool inner = x >= 0 && x <= 1 && y >= 0 && y <= 1;
                if (ring == 0 || !inner)
                {
                    const ivec2 probe = ivec2(base) + ivec2(x, y);
                    vec3 probeNormal;
                    float w = ProbeWeight(probe, probeCount, surface, probeNormal);
                    if (w > 0.0)
                    {
                        if (inner)
                        {
                            const vec2 bilinear = mix(1.0 - blend, blend, vec2(ivec2(x, y)));
                            w *= max(bilinear.x * bilinear.y, 1e-3);
                        }
                        const vec4 sampled = SampleProbe(probe, probeNormal, direction);
                        radiance += sampled.rgb * (w * sampled.a);
                        total += w * sampled.a;
                    }
                }
                ++x;
            } while (x <= 1 + ring);
            ++y;
        } while (y <= 1 + ring);
        ++ring;
    } while (ring < 2 && total == 0.0);
    imageStore(RWDirectionBuffer, pixel, vec4(direction, surface.alpha));
    imageStore(RWColorBuffer, pixel, total > 0.0 ? vec4(radiance / total, 1.0) : vec4(0.0));
}
#endif

#if defined(FW_KERNEL_ResolveSpecular)
// A neighbour of the 3 x 3 around the pixel, weighed by how far its reflected direction turns
// from the pixel's.
void ResolveTap(const int x, const int y, ivec2 pixel, Surface surface, vec4 centre, float sharpness, inout vec3 sum,
                inout float total)
{
    const ivec2 neighbour = pixel + ivec2(x, y);
    vec4 color;
    if (!SurfaceNeighbour(neighbour, surface, color))
        return;
    const vec3 direction = imageLoad(DirectionBuffer, neighbour).xyz;
    const float w = pow(max(dot(direction, centre.xyz), 0.0), sharpness);
    sum += color.rgb * w;
    total += w;
}

_kernel void ResolveSpecular()
{
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (!Inside(pixel))
        return;
    const float depth = texelFetch(DepthBuffer, pixel, 0).r;
    if (IsSky(depth))
    {
        imageStore(RWColorBuffer, pixel, vec4(0.0));
        return;
    }
    const Surface surface = LoadSurface(pixel, depth);
    const vec4 centre = imageLoad(DirectionBuffer, pixel);
    // Sharp reflections only take neighbours whose directions nearly agree.
    const float sharpness = mix(64.0, 4.0, centre.w);
    vec3 sum = vec3(0.0);
    float total = 0.0;
    // The taps written out: llvmpipe keeps a loop of them a loop, whose variables it keeps in
    // memory.
#define RESOLVE_TAP(x, y) ResolveTap(x, y, pixel, surface, centre, sharpness, sum, total)
    RESOLVE_TAP(-1, -1);
    RESOLVE_TAP(0, -1);
    RESOLVE_TAP(1, -1);
    RESOLVE_TAP(-1, 0);
    RESOLVE_TAP(0, 0);
    RESOLVE_TAP(1, 0);
    RESOLVE_TAP(-1, 1);
    RESOLVE_TAP(0, 1);
    RESOLVE_TAP(1, 1);
#undef RESOLVE_TAP
    imageStore(RWColorBuffer, pixel, total > 0.0 ? vec4(sum / total, 1.0) : vec4(0.0));
}
#endif

#if defined(FW_KERNEL_ReprojectSpecular)
_kernel void ReprojectSpecular()
{
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (!Inside(pixel))
        return;
    const float depth = texelFetch(DepthBuffer, pixel, 0).r;
    if (IsSky(depth))
    {
        imageStore(RWColorBuffer, pixel, vec4(0.0));
        return;
    }
    const vec4 current = imageLoad(ColorBuffer, pixel);
    const vec2 previousUV = PixelUV(pixel) - texelFetch(VelocityBuffer, pixel, 0).rg;
    vec4 history = vec4(0.0);
    if (all(greaterThanEqual(previousUV, vec2(0.0))) && all(lessThanEqual(previousUV, vec2(1.0))))
        history = textureLod(HistoryBuffer, previousUV, 0.0);
    // A history never written holds anything, a NaN included.
    if (!IsFinite(history) || history.a < 1.0)
        history = vec4(0.0);

    if (current.a <= 0.0)
    {
        // No probe saw this surface this frame: the history is all there is.
        imageStore(RWColorBuffer, pixel, history);
        return;
    }
    // What the history may hold without ghosting: the range of this frame's neighbourhood.
    vec3 low = current.rgb;
    vec3 high = current.rgb;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
        {
            const ivec2 neighbour = pixel + ivec2(x, y);
            if (!Inside(neighbour))
                continue;
            const vec4 color = imageLoad(ColorBuffer, neighbour);
            if (color.a <= 0.0)
                continue;
            low = min(low, color.rgb);
            high = max(high, color.rgb);
        }
    const float historyLength = min(history.a + 1.0, MAX_HISTORY_LENGTH);
    const vec3 blended = mix(clamp(history.rgb, low, high), current.rgb, 1.0 / historyLength);
    imageStore(RWColorBuffer, pixel, vec4(blended, historyLength));
}
#endif

#if defined(FW_KERNEL_FilterSpecular)
// A neighbour `step` pixels apart per place of the 3 x 3 footprint, weighed by its place and its
// normal against the surface's.
void FilterTap(const int x, const int y, int step, ivec2 pixel, Surface surface, inout vec3 sum, inout float total)
{
    const ivec2 neighbour = pixel + ivec2(x, y) * step;
    vec4 color;
    if (!SurfaceNeighbour(neighbour, surface, color))
        return;
    const vec3 normal = DecodeNormal(imageLoad(NormalBuffer, neighbour).xyz);
    const float facing = max(dot(normal, surface.normal), 0.0);
    const float facing2 = facing * facing;
    const float w = exp(-0.5 * float(x * x + y * y)) * facing2 * facing2;
    sum += color.rgb * w;
    total += w;
}

_kernel void FilterSpecular()
{
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (!Inside(pixel))
        return;
    const float depth = texelFetch(DepthBuffer, pixel, 0).r;
    if (IsSky(depth))
    {
        imageStore(RWReflectionsBuffer, pixel, vec4(0.0));
        imageStore(RWColorBuffer, pixel, vec4(0.0));
        return;
    }
    const Surface surface = LoadSurface(pixel, depth);
    const vec4 centre = imageLoad(ColorBuffer, pixel);
    // Rougher surfaces blur over a wider footprint; the probes are smooth already, so a 3 x 3
    // footprint spread by roughness is enough.
    const int step = 1 + int(surface.alpha * 4.0);
    vec3 sum = vec3(0.0);
    float total = 0.0;
    // The taps written out: llvmpipe keeps a loop of them a loop, whose variables it keeps in
    // memory.
#define FILTER_TAP(x, y) FilterTap(x, y, step, pixel, surface, sum, total)
    FILTER_TAP(-1, -1);
    FILTER_TAP(0, -1);
    FILTER_TAP(1, -1);
    FILTER_TAP(-1, 0);
    FILTER_TAP(0, 0);
    FILTER_TAP(1, 0);
    FILTER_TAP(-1, 1);
    FILTER_TAP(0, 1);
    FILTER_TAP(1, 1);
#undef FILTER_TAP
    vec3 reflection = total > 0.0 ? sum / total : vec3(0.0);
#ifdef HAS_DIFFUSE
    // A rough lobe gathers about what the diffuse light gathers; and it stands in wherever no probe
    // ever saw the surface.
    const vec3 diffuse = texelFetch(LightingBuffer, pixel, 0).rgb;
    const float roughness = sqrt(surface.alpha);
    const float share = centre.a <= 0.0 ? 1.0 : smoothstep(0.6, 1.0, roughness);
    if (IsFinite(vec4(diffuse, 0.0)))
        reflection = mix(reflection, diffuse, share);
#endif
    imageStore(RWReflectionsBuffer, pixel, vec4(reflection, 1.0));
    imageStore(RWColorBuffer, pixel, centre);
}
#endif
