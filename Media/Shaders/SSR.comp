// Screen-space reflections. ClassifyTiles queues the pixels that trace a ray and the 8 x 8 tiles
// with reflective pixels; WriteSSRArgs turns both counts into indirect dispatches; IntersectSSR
// traces each ray through the depth pyramid; ResolveSSR gathers a pixel's reflection from its own
// ray and the rays of the neighbours at the reuse offsets; ReprojectSSR blends that with the
// history; UpdateSSR writes the reflections, the next history and its variance, each at its own
// pixel only.
//
// A pixel reflects when it is not sky and its roughness squared is below RoughnessThreshold (bound
// squared). Every kernel decides that with the same test on the same targets, so the tiles hold
// every reflective pixel and the pixels outside them are never read as intersections.
#include "DispatchGroups.glsl"
#include "GBufferLayout.glsl"

// The G-buffer's normals and roughness and the passes' own targets are read as images: llvmpipe
// loads an image's texels for less than it fetches a texture's. The depths are a depth texture,
// which only a sampler reads.
uniform sampler2D ColorBuffer;
// The pyramid: level 0 is the depth, every further level the nearest depth it covers.
uniform sampler2D DepthBuffer;
// Albedo and ambient occlusion; a surface whose albedo changed is not the one the history saw.
uniform sampler2D DetailsBuffer;
// The specular colour with the roughness in alpha.
layout(rgba16f) readonly uniform image2D SpecularBuffer;
uniform sampler2D VelocityBuffer;
uniform sampler2D PreviousColorBuffer;
uniform sampler2D PreviousDepthBuffer;
uniform sampler2D PreviousDetailsBuffer;
layout(rgba8) readonly uniform image2D NormalBuffer;
layout(rgba16f) uniform image2D ReflectionsBuffer;
layout(rgba16f) uniform writeonly image2D RWReflectionsBuffer;
layout(rgba16f) readonly uniform image2D IntersectionBuffer;
layout(rgba16f) uniform writeonly image2D RWIntersectionBuffer;
layout(r8) readonly uniform image2D RayMaskBuffer;
layout(r8) uniform writeonly image2D RWRayMaskBuffer;
layout(rgba16f) readonly uniform image2D RayDirectionBuffer;
layout(rgba16f) uniform writeonly image2D RWRayDirectionBuffer;
// Colour, and in alpha the number of frames it averages.
uniform sampler2D HistoryBuffer;
layout(rgba16f) uniform writeonly image2D RWHistoryBuffer;
// How much the reflection changed lately, 0 to 1.
uniform sampler2D VarianceBuffer;
layout(r8) uniform writeonly image2D RWVarianceBuffer;

uniform vec3 EnvironmentFallback;
uniform float DepthBufferThickness;
uniform float RoughnessThreshold;
uniform uint MaxIterationCount;
uniform uvec2 BufferDimensions;
uniform uint MostDetailedMip;
uniform uint SamplesPerQuad;
uniform uint GroupSize;

uniform uint Frame;
uniform vec2 NearFar;
uniform mat4 View;
uniform mat4 ProjectionInverse;
uniform mat4 ViewProjection;
uniform mat4 ViewProjectionInverse;
uniform mat4 PreviousViewProjectionInverse;

const float PI = 3.14159265;
// The history averages at most this many frames; later frames blend in at this share.
const float MAX_HISTORY_LENGTH = 16.0;
// Above this, VGVRT gives a pixel its own ray even where the quad's turn is another pixel's.
const float VARIANCE_THRESHOLD = 0.1;

bool Inside(ivec2 pixel)
{
    return all(greaterThanEqual(pixel, ivec2(0))) && all(lessThan(pixel, ivec2(BufferDimensions)));
}

bool Reflects(ivec2 pixel)
{
    const float depth = texelFetch(DepthBuffer, pixel, 0).r;
    const float roughness = imageLoad(SpecularBuffer, pixel).a;
    return depth < 1.0 && roughness * roughness < RoughnessThreshold;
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

// The distance in front of the camera of a window depth.
float LinearDepth(float depth)
{
    const vec4 position = ProjectionInverse * vec4(0.0, 0.0, depth * 2.0 - 1.0, 1.0);
    return -position.z / position.w;
}

float Luminance(vec3 color)
{
    return dot(color, vec3(0.2126, 0.7152, 0.0722));
}

bool IsFinite(vec4 value)
{
    return !any(isnan(value)) && !any(isinf(value));
}

uint PackPixel(uvec2 pixel)
{
    return pixel.x | (pixel.y << 16);
}

ivec2 UnpackPixel(uint value)
{
    return ivec2(value & 0xFFFFu, value >> 16);
}

// The surface seen through a pixel: where it is, its normal and the direction to the viewer.
struct Surface
{
    vec3 position;
    vec3 normal;
    vec3 view;
    float alpha;
    float linearDepth;
};

Surface LoadSurface(ivec2 pixel)
{
    const vec2 uv = PixelUV(pixel);
    const float depth = texelFetch(DepthBuffer, pixel, 0).r;
    Surface surface;
    surface.position = WorldPosition(uv, depth);
    surface.normal = DecodeNormal(imageLoad(NormalBuffer, pixel).xyz);
    // Towards the near end of the pixel's line of sight: right for either projection.
    surface.view = normalize(WorldPosition(uv, 0.0) - surface.position);
    const float roughness = imageLoad(SpecularBuffer, pixel).a;
    surface.alpha = roughness * roughness;
    surface.linearDepth = LinearDepth(depth);
    return surface;
}

#if defined(FW_KERNEL_ClassifyTiles)
layout(std430) writeonly buffer RayBuffer
{
    uint Rays[];
};

layout(std430) buffer RayCountBuffer
{
    uint RayCount[];
};

layout(std430) writeonly buffer SSRTileBuffer
{
    uint Tiles[];
};

layout(std430) buffer SSRTileCountBuffer
{
    uint TileCount[];
};

shared uint s_reflects[64];
shared uint s_groupRayCount;
shared uint s_groupRayBase;
shared uint s_tileReflects;

// The order in which the pixels of a 2 x 2 quad take their turn: one diagonal, then the other,
// so that two samples per quad are spread over both rows and columns.
const uint QUAD_ORDER[4] = uint[](0u, 3u, 1u, 2u);

// One invocation per pixel, one group per tile. With fewer than 4 samples per quad the quad's
// reflective pixels take turns by frame, so that each traces a ray every few frames; the others
// reuse their neighbours' rays.
_kernel void ClassifyTiles()
{
    const uvec2 local = gl_LocalInvocationID.xy;
    const uint localIndex = gl_LocalInvocationIndex;
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    const bool inside = Inside(pixel);
    const bool reflects = inside && Reflects(pixel);
    if (localIndex == 0u)
    {
        s_groupRayCount = 0u;
        s_tileReflects = 0u;
    }
#ifndef EVERY_PIXEL_TRACES
    s_reflects[localIndex] = reflects ? 1u : 0u;
#endif
    barrier();

    bool traces = false;
    if (reflects)
    {
#ifdef EVERY_PIXEL_TRACES
        traces = true;
#else
        const uint samples = clamp(SamplesPerQuad, 1u, 4u);
        const uvec2 quad = local & ~uvec2(1u);
        const uint own = (local.x & 1u) | ((local.y & 1u) << 1);
        const uint start = samples == 2u ? (Frame & 1u) * 2u : Frame & 3u;
        uint before = 0u;
        for (uint i = 0u; i < 4u; ++i)
        {
            const uint turn = QUAD_ORDER[(start + i) & 3u];
            if (turn == own)
                break;
            const uvec2 at = quad + uvec2(turn & 1u, turn >> 1);
            before += s_reflects[at.y * 8u + at.x];
        }
        traces = before < samples;
#ifdef USE_VGVRT
        if (!traces && texelFetch(VarianceBuffer, pixel, 0).r > VARIANCE_THRESHOLD)
            traces = true;
#endif
#endif
        s_tileReflects = 1u;
    }
    if (inside)
        imageStore(RWRayMaskBuffer, pixel, vec4(traces ? 1.0 : 0.0));
    uint slot = 0u;
    if (traces)
        slot = atomicAdd(s_groupRayCount, 1u);
    barrier();

    if (localIndex == 0u)
    {
        s_groupRayBase = s_groupRayCount > 0u ? atomicAdd(RayCount[0], s_groupRayCount) : 0u;
        if (s_tileReflects != 0u)
            Tiles[atomicAdd(TileCount[0], 1u)] = PackPixel(gl_WorkGroupID.xy);
    }
    barrier();
    if (traces)
        Rays[s_groupRayBase + slot] = PackPixel(uvec2(pixel));
}
#endif

#if defined(FW_KERNEL_WriteSSRArgs)
layout(std430) readonly buffer RayCountBuffer
{
    uint RayCount[];
};

layout(std430) readonly buffer SSRTileCountBuffer
{
    uint TileCount[];
};

layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[];
};

// Command 0 traces GroupSize rays per group, command 1 denoises one tile per group; both go over y
// past the per-axis limit.
_kernel void WriteSSRArgs()
{
    const uvec3 rays = SplitGroups((RayCount[0] + GroupSize - 1u) / GroupSize);
    const uvec3 tiles = SplitGroups(TileCount[0]);
    DispatchCommand[0] = rays.x;
    DispatchCommand[1] = rays.y;
    DispatchCommand[2] = rays.z;
    DispatchCommand[3] = tiles.x;
    DispatchCommand[4] = tiles.y;
    DispatchCommand[5] = tiles.z;
}
#endif

#if defined(FW_KERNEL_IntersectSSR)
layout(std430) readonly buffer RayBuffer
{
    uint Rays[];
};

layout(std430) readonly buffer RayCountBuffer
{
    uint RayCount[];
};

// A value in [0, 1)^2 per pixel and frame.
vec2 Random2(uvec2 pixel)
{
    uint h = pixel.x * 1973u + pixel.y * 9277u + Frame * 26699u;
    h = (h ^ (h >> 16)) * 0x7feb352du;
    h = (h ^ (h >> 15)) * 0x846ca68bu;
    h ^= h >> 16;
    const uint g = (h ^ 0x9e3779b9u) * 0x85ebca6bu;
    return vec2(float(h >> 8), float((g ^ (g >> 13)) >> 8)) * (1.0 / 16777216.0);
}

// A reflection direction of the GGX lobe, drawn from the normals the viewer sees (Heitz 2018),
// so that no direction points into the surface for smooth surfaces; a mirror reflects exactly.
vec3 SampleReflection(Surface surface, vec2 u)
{
    const vec3 n = surface.normal;
    const vec3 v = surface.view;
    if (surface.alpha < 1e-4)
        return reflect(-v, n);
    const vec3 up = abs(n.z) < 0.999 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
    const vec3 tangent = normalize(cross(up, n));
    const vec3 bitangent = cross(n, tangent);
    const vec3 ve = vec3(dot(v, tangent), dot(v, bitangent), max(dot(v, n), 1e-4));
    const vec3 vh = normalize(vec3(surface.alpha * ve.xy, ve.z));
    const float lengthSquared = dot(vh.xy, vh.xy);
    const vec3 t1 = lengthSquared > 0.0 ? vec3(-vh.y, vh.x, 0.0) * inversesqrt(lengthSquared) : vec3(1.0, 0.0, 0.0);
    const vec3 t2 = cross(vh, t1);
    const float r = sqrt(u.x);
    const float phi = 2.0 * PI * u.y;
    const float p1 = r * cos(phi);
    const float s = 0.5 * (1.0 + vh.z);
    const float p2 = (1.0 - s) * sqrt(max(1.0 - p1 * p1, 0.0)) + s * r * sin(phi);
    const vec3 nh = p1 * t1 + p2 * t2 + sqrt(max(1.0 - p1 * p1 - p2 * p2, 0.0)) * vh;
    const vec3 h = normalize(vec3(surface.alpha * nh.xy, max(nh.z, 1e-6)));
    const vec3 microNormal = h.x * tangent + h.y * bitangent + h.z * n;
    const vec3 l = reflect(-v, microNormal);
    return dot(l, n) > 0.0 ? l : reflect(-v, n);
}

vec3 ToScreen(vec3 position)
{
    const vec4 clip = ViewProjection * vec4(position, 1.0);
    const vec3 ndc = clip.xyz / clip.w;
    return vec3((ndc.xy * 0.5 + 0.5) * vec2(BufferDimensions), ndc.z * 0.5 + 0.5);
}

// 1 / value, kept finite for axes the ray does not move along.
vec3 SafeInverse(vec3 value)
{
    const float tiny = 1e-12;
    return vec3(abs(value.x) > tiny ? 1.0 / value.x : 1e30, abs(value.y) > tiny ? 1.0 / value.y : 1e30,
                abs(value.z) > tiny ? 1.0 / value.z : 1e30);
}

// The size of a pyramid level, from the size of level 0.
ivec2 LevelSize(int level)
{
    return max(ivec2(BufferDimensions) >> level, ivec2(1));
}

// The cell of a level that covers a point in pixels; a level's last cell also covers the pixels
// folded into it from odd sizes.
ivec2 CellOf(vec2 position, int level, ivec2 levelSize)
{
    return clamp(ivec2(floor(position)) >> level, ivec2(0), levelSize - 1);
}

// The ray parameter at which the ray leaves the cell of a level, a little past the edge so that
// it lands in the next cell. A level's last cell also covers the odd pixels folded into it.
float CellExit(ivec2 cell, int level, ivec2 levelSize, vec3 start, vec3 direction, vec3 inverse)
{
    vec2 low = vec2(cell << level);
    vec2 high = vec2((cell + 1) << level);
    if (cell.x == levelSize.x - 1)
        high.x = float(BufferDimensions.x);
    if (cell.y == levelSize.y - 1)
        high.y = float(BufferDimensions.y);
    const float nudge = 1.0 / 64.0;
    const vec2 edge = vec2(direction.x >= 0.0 ? high.x + nudge : low.x - nudge,
                           direction.y >= 0.0 ? high.y + nudge : low.y - nudge);
    const vec2 t = (edge - start.xy) * inverse.xy;
    return min(direction.x == 0.0 ? 1e30 : t.x, direction.y == 0.0 ? 1e30 : t.y);
}

// Walks the pyramid in pixels from MostDetailedMip: a cell whose nearest depth lies behind the ray
// is skipped whole and the walk goes one level coarser; otherwise it goes one level finer, and at
// the most detailed level that is a hit. Returns the hit in pixels and depth, w 1 for a hit.
vec4 Trace(vec3 start, vec3 direction)
{
    const vec3 inverse = SafeInverse(direction);
    const ivec2 size = ivec2(BufferDimensions);
    // The segment ends where it leaves the screen or the depth range.
    float tEnd = 1.0;
    if (direction.x != 0.0)
        tEnd = min(tEnd, ((direction.x > 0.0 ? float(size.x) : 0.0) - start.x) * inverse.x);
    if (direction.y != 0.0)
        tEnd = min(tEnd, ((direction.y > 0.0 ? float(size.y) : 0.0) - start.y) * inverse.y);
    if (direction.z != 0.0)
        tEnd = min(tEnd, ((direction.z > 0.0 ? 1.0 : 0.0) - start.z) * inverse.z);

    const int finest = min(int(MostDetailedMip), textureQueryLevels(DepthBuffer) - 1);
    const int coarsest = textureQueryLevels(DepthBuffer) - 1;
    int level = finest;
    ivec2 levelSize = LevelSize(level);
    // Out of the surface's own cell first, so that it does not hit itself.
    float t = CellExit(CellOf(start.xy, level, levelSize), level, levelSize, start, direction, inverse);
    uint iterations = 0u;
    while (iterations < MaxIterationCount && t < tEnd)
    {
        ++iterations;
        levelSize = LevelSize(level);
        const vec3 position = start + direction * t;
        const ivec2 cell = CellOf(position.xy, level, levelSize);
        // Each trace is at a level of its own, fetched in one lookup: llvmpipe runs every case
        // of a switch over the levels, sixteen lookups an iteration.
        const float surface = texelFetch(DepthBuffer, cell, level).r;
        if (position.z < surface)
        {
            const float tCell = CellExit(cell, level, levelSize, start, direction, inverse);
            const float tSurface = direction.z > 0.0 ? (surface - start.z) * inverse.z : 1e30;
            if (tSurface < tCell)
            {
                t = max(t, tSurface);
                if (level == finest)
                    return vec4(start + direction * t, t < tEnd ? 1.0 : 0.0);
                --level;
            }
            else
            {
                t = tCell;
                level = min(level + 1, coarsest);
            }
        }
        else
        {
            if (level == finest)
                return vec4(position, 1.0);
            --level;
        }
    }
    return vec4(start + direction * min(t, tEnd), 0.0);
}

// One ray per queued pixel. A hit takes the lit colour where it lands, trusted as far as the ray
// passes behind the surface there by less than DepthBufferThickness and stays away from the
// screen's edges; what it does not trust comes from the environment.
_kernel void IntersectSSR()
{
    const uint ray = LinearInvocationIndex();
    if (ray >= RayCount[0])
        return;
    const ivec2 pixel = UnpackPixel(Rays[ray]);
    const Surface surface = LoadSurface(pixel);
    const vec3 direction = SampleReflection(surface, Random2(uvec2(pixel)));
    imageStore(RWRayDirectionBuffer, pixel, vec4(direction, 1.0));

    // Lifted off the surface a little, against depth precision at grazing angles.
    const vec3 origin = surface.position + surface.normal * (surface.linearDepth * 0.001);
    const vec3 viewOrigin = (View * vec4(origin, 1.0)).xyz;
    const vec3 viewDirection = mat3(View) * direction;
    float rayLength = NearFar.y;
    // A ray towards the camera ends before the near plane, where the projection still holds.
    if (viewDirection.z > 0.0)
        rayLength = min(rayLength, (-NearFar.x * 1.01 - viewOrigin.z) / viewDirection.z);
    vec3 radiance = EnvironmentFallback;
    float confidence = 0.0;
    if (rayLength > 0.0)
    {
        const vec3 start = ToScreen(origin);
        const vec3 end = ToScreen(origin + direction * rayLength);
        const vec4 hit = Trace(start, end - start);
        if (hit.w > 0.0)
        {
            const ivec2 hitPixel = clamp(ivec2(hit.xy), ivec2(0), ivec2(BufferDimensions) - 1);
            const float surfaceDepth = texelFetch(DepthBuffer, hitPixel, 0).r;
            const float behind = abs(LinearDepth(hit.z) - LinearDepth(surfaceDepth));
            confidence = surfaceDepth < 1.0 ? 1.0 - smoothstep(0.0, max(DepthBufferThickness, 1e-6), behind) : 0.0;
            const vec2 hitUV = hit.xy / vec2(BufferDimensions);
            const vec2 border = min(hitUV, 1.0 - hitUV);
            confidence *= smoothstep(0.0, 0.05, min(border.x, border.y));
            radiance = mix(EnvironmentFallback, texelFetch(ColorBuffer, hitPixel, 0).rgb, confidence);
        }
    }
    imageStore(RWIntersectionBuffer, pixel, vec4(radiance, confidence));
}
#endif

#if defined(FW_KERNEL_ResolveSSR) || defined(FW_KERNEL_ReprojectSSR)
layout(std430) readonly buffer SSRTileBuffer
{
    uint Tiles[];
};

layout(std430) readonly buffer SSRTileCountBuffer
{
    uint TileCount[];
};

// The pixel of this invocation in its queued tile, or (-1, -1) past the queue.
ivec2 TilePixel()
{
    const uint tile = LinearGroupIndex();
    if (tile >= TileCount[0])
        return ivec2(-1);
    return UnpackPixel(Tiles[tile]) * 8 + ivec2(gl_LocalInvocationID.xy);
}
#endif

#if defined(FW_KERNEL_ResolveSSR)
// The offsets of the neighbours whose rays a pixel may take, as the reuse buffer holds them.
// The resolve walks this copy: with the offsets known when the kernel is built, llvmpipe unrolls
// the walk and folds each offset into its loads, which halves the pass.
const ivec2 REUSE_OFFSETS[15] = ivec2[15](ivec2(0, 1), ivec2(-2, 1), ivec2(2, -3), ivec2(-3, 0), ivec2(1, 2),
                                          ivec2(-1, -2), ivec2(3, 0), ivec2(-3, 3), ivec2(0, -3), ivec2(-1, -1),
                                          ivec2(2, 1), ivec2(-2, -2), ivec2(1, 0), ivec2(0, 2), ivec2(3, -1));

// How far a ray of one pixel stands for another: same surface (depth and normal), and a
// direction this pixel's lobe would also choose. The lobe narrows with the roughness, so a mirror
// keeps its own ray; a small floor lets a pixel without a ray of its own take its neighbours'.
float RayWeight(Surface surface, vec3 mirror, ivec2 other, vec3 direction)
{
    const float otherDepth = LinearDepth(texelFetch(DepthBuffer, other, 0).r);
    const vec3 otherNormal = DecodeNormal(imageLoad(NormalBuffer, other).xyz);
    const float depthWeight = exp(-abs(otherDepth - surface.linearDepth) / (0.02 * surface.linearDepth + 1e-4));
    // The sixteenth power in four squarings, where pow takes a logarithm and an exponential.
    float normalWeight = max(dot(surface.normal, otherNormal), 0.0);
    normalWeight *= normalWeight;
    normalWeight *= normalWeight;
    normalWeight *= normalWeight;
    normalWeight *= normalWeight;
    const float exponent = min(2.0 / max(surface.alpha * surface.alpha, 1e-12) - 2.0, 1e6);
    const float lobeWeight = pow(max(dot(mirror, direction), 0.0), exponent);
    return depthWeight * normalWeight * (lobeWeight + 1e-4);
}

_kernel void ResolveSSR()
{
    const ivec2 pixel = TilePixel();
    if (!Inside(pixel))
        return;
    // A pixel that does not reflect stores zero in the one store below: llvmpipe would run the
    // stores of both sides.
    const bool reflects = Reflects(pixel);
    const Surface surface = LoadSurface(pixel);
    const vec3 mirror = reflect(-surface.view, surface.normal);
    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    // The pixel's own ray was drawn from its own lobe: it counts in full.
    if (imageLoad(RayMaskBuffer, pixel).r > 0.5)
    {
        sum += imageLoad(IntersectionBuffer, pixel).rgb;
        weightSum += 1.0;
    }
    for (uint i = 0u; i < 15u; ++i)
    {
        const ivec2 other = pixel + REUSE_OFFSETS[i];
        if (!Inside(other) || imageLoad(RayMaskBuffer, other).r < 0.5)
            continue;
        const float weight =
            RayWeight(surface, mirror, other, normalize(imageLoad(RayDirectionBuffer, other).xyz));
        sum += imageLoad(IntersectionBuffer, other).rgb * weight;
        weightSum += weight;
    }
    const vec3 resolved = weightSum > 1e-12 ? sum / weightSum : EnvironmentFallback;
    imageStore(RWIntersectionBuffer, pixel, reflects ? vec4(resolved, 1.0) : vec4(0.0));
}
#endif

#if defined(FW_KERNEL_ReprojectSSR)
// The history of the surface where it was a frame ago, clipped to the spread of this frame's
// reflections around the pixel, blended with them by the share its length allows. A history
// that sees another surface, lies off the screen or holds no finite value starts again.
// Alpha carries to UpdateSSR the new length and, in its fraction, half the variance.
_kernel void ReprojectSSR()
{
    const ivec2 pixel = TilePixel();
    if (!Inside(pixel))
        return;
    if (!Reflects(pixel))
    {
        imageStore(RWIntersectionBuffer, pixel, vec4(0.0));
        return;
    }
    const vec3 current = imageLoad(IntersectionBuffer, pixel).rgb;
    vec3 mean = vec3(0.0);
    vec3 meanSquare = vec3(0.0);
    float count = 0.0;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
        {
            const ivec2 other = pixel + ivec2(x, y);
            if (!Inside(other) || !Reflects(other))
                continue;
            const vec3 value = imageLoad(IntersectionBuffer, other).rgb;
            mean += value;
            meanSquare += value * value;
            count += 1.0;
        }
    mean /= count;
    const vec3 deviation = sqrt(max(meanSquare / count - mean * mean, vec3(0.0)));

    const vec2 uv = PixelUV(pixel);
    const vec2 previousUV = uv - texelFetch(VelocityBuffer, pixel, 0).xy;
    bool valid = all(greaterThanEqual(previousUV, vec2(0.0))) && all(lessThan(previousUV, vec2(1.0)));
    vec4 history = vec4(0.0);
    float previousVariance = 1.0;
    if (valid)
    {
        const ivec2 previousPixel = ivec2(previousUV * vec2(BufferDimensions));
        const Surface surface = LoadSurface(pixel);
        const vec4 previous =
            PreviousViewProjectionInverse *
            vec4(previousUV * 2.0 - 1.0, texelFetch(PreviousDepthBuffer, previousPixel, 0).r * 2.0 - 1.0, 1.0);
        const float moved = length(previous.xyz / previous.w - surface.position);
        const vec3 albedo = texelFetch(DetailsBuffer, pixel, 0).rgb;
        const vec3 previousAlbedo = texelFetch(PreviousDetailsBuffer, previousPixel, 0).rgb;
        history = texelFetch(HistoryBuffer, previousPixel, 0);
        previousVariance = texelFetch(VarianceBuffer, previousPixel, 0).r;
        valid = moved < 0.02 * surface.linearDepth + 1e-3 && all(lessThan(abs(albedo - previousAlbedo), vec3(0.1))) &&
                IsFinite(history) && history.a >= 1.0;
    }

    vec3 blended = current;
    float historyLength = 1.0;
    float variance = 1.0;
    if (valid)
    {
        const vec3 clipped = clamp(history.rgb, mean - deviation * 1.5, mean + deviation * 1.5);
        historyLength = min(floor(history.a) + 1.0, MAX_HISTORY_LENGTH);
        blended = mix(clipped, current, 1.0 / historyLength);
        const float change = abs(Luminance(current) - Luminance(clipped)) / (Luminance(clipped) + 0.05);
        variance = mix(previousVariance, clamp(change, 0.0, 1.0), 0.25);
    }
    imageStore(RWIntersectionBuffer, pixel, vec4(blended, historyLength + 0.5 * min(variance, 0.96)));
}
#endif

#if defined(FW_KERNEL_UpdateSSR)
// Every pixel: reflective ones take the blend and keep it as history, the others reflect the
// environment (nothing for the sky) and start their history again.
_kernel void UpdateSSR()
{
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (!Inside(pixel))
        return;
    // Each target stored once, its value selected: llvmpipe would run the stores of both sides.
    const bool reflects = Reflects(pixel);
    const bool sky = texelFetch(DepthBuffer, pixel, 0).r >= 1.0;
    const vec4 blend = imageLoad(IntersectionBuffer, pixel);
    const float historyLength = floor(blend.a);
    const float variance = clamp((blend.a - historyLength) * 2.0, 0.0, 1.0);
    const vec3 outside = sky ? vec3(0.0) : EnvironmentFallback;
    imageStore(ReflectionsBuffer, pixel, vec4(reflects ? blend.rgb : outside, 1.0));
    imageStore(RWHistoryBuffer, pixel, reflects ? vec4(blend.rgb, historyLength) : vec4(0.0));
    imageStore(RWVarianceBuffer, pixel, vec4(reflects ? variance : 0.0));
}
#endif
