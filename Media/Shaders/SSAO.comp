// Screen-space ambient occlusion: the cosine-weighted share of each pixel's hemisphere that no
// surface of the depth buffer closes within AoRadius (1 open, 0 closed).
// - CopySSAODepth copies the depth into an image, which the occlusion and the blur read.
// - SSAO searches the horizon on both sides of two screen-space slices through the pixel and
//   integrates each slice in closed form; the slice angles and step offsets follow a 2 x 2 tile
//   that turns from frame to frame. It also packs the view normal for the blur.
// - BlurSSAO averages the 3 x 3 neighbours on the same surface, weighted so that every cell of
//   the tile counts once, which takes the tile's pattern out.
// - ReprojectSSAO blends with last frame's result where the pixel was then, kept within the
//   range around the pixel so that what moved away does not linger.
// - UpdateSSAO writes the result into the history and the frame's occlusion target.
// Few samples a frame keep the passes affordable on a software rasteriser; the turning tile and
// the history make up the rest over frames.

// Width, height and their reciprocals.
uniform vec4 BufferDimensions;
uniform mat4 ProjectionInverse;
layout(r16f) uniform writeonly image2D RWAoBuffer;

const float PI = 3.14159265;

// The view-space position at a window position in pixels and a depth.
vec3 ViewPosition(vec2 window, float depth)
{
    const vec2 ndc = window * BufferDimensions.zw * 2.0 - 1.0;
    const vec4 position = ProjectionInverse * vec4(ndc, depth * 2.0 - 1.0, 1.0);
    return position.xyz / position.w;
}

// The view-space position of the surface seen through the centre of a texel.
vec3 ViewPosition(ivec2 texel, float depth)
{
    return ViewPosition(vec2(texel) + 0.5, depth);
}

bool IsSky(float depth)
{
    return depth >= 1.0;
}

bool IsInside(ivec2 texel)
{
    return all(greaterThanEqual(texel, ivec2(0))) && all(lessThan(texel, ivec2(BufferDimensions.xy)));
}

// Octahedral view normals in two 16-bit halves.
vec2 SignNotZero(vec2 value)
{
    return vec2(value.x >= 0.0 ? 1.0 : -1.0, value.y >= 0.0 ? 1.0 : -1.0);
}

uint PackNormal(vec3 normal)
{
    const vec2 folded = normal.xy / (abs(normal.x) + abs(normal.y) + abs(normal.z));
    return packSnorm2x16(normal.z >= 0.0 ? folded : (1.0 - abs(folded.yx)) * SignNotZero(folded));
}

vec3 UnpackNormal(uint bits)
{
    const vec2 folded = unpackSnorm2x16(bits);
    vec3 normal = vec3(folded, 1.0 - abs(folded.x) - abs(folded.y));
    const float fold = max(-normal.z, 0.0);
    normal.xy -= fold * SignNotZero(normal.xy);
    return normalize(normal);
}

#if defined(FW_KERNEL_SSAO) || defined(FW_KERNEL_BlurSSAO)
// The depth as CopySSAODepth left it: llvmpipe loads an image's texel for less than it fetches a
// texture's, and these passes read some forty depths a pixel.
layout(r32f) readonly uniform image2D DepthImage;

float LoadDepth(ivec2 texel)
{
    return imageLoad(DepthImage, texel).r;
}
#endif

#ifdef FW_KERNEL_CopySSAODepth
uniform sampler2D DepthBuffer;
layout(r32f) uniform writeonly image2D RWDepthImage;

_kernel void CopySSAODepth()
{
    const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    if (!IsInside(texel))
        return;
    imageStore(RWDepthImage, texel, vec4(texelFetch(DepthBuffer, texel, 0).r));
}
#endif

#ifndef FW_KERNEL_SSAO
// Read as an image, as are the packed normals and the history: llvmpipe loads an image's texels
// for less than it fetches a texture's, and the blur and the reprojection read nine and more a
// pixel.
layout(r16f) readonly uniform image2D AoBuffer;
#endif

#ifdef FW_KERNEL_SSAO
uniform sampler2D NormalBuffer;
uniform mat4 View;
uniform mat4 Projection;
uniform uint Frame;
uniform float AoRadius;
uniform float AoRadiusClamp;
layout(r32ui) uniform writeonly uimage2D RWPackedNormalBuffer;

const int STEP_COUNT = 6;
// A 2 x 2 ordered pattern: every value once per tile.
const float TILE_ORDER[4] = float[](0.0, 2.0, 3.0, 1.0);

// Towards the viewer: towards the eye, or along the axis of an orthographic camera.
vec3 ViewVector(vec3 position)
{
    return Projection[2][3] == 0.0 ? vec3(0.0, 0.0, 1.0) : normalize(-position);
}

// The stored normal of a texel (world space, n * 0.5 + 0.5 as GBufferLayout.glsl writes it) in
// view space; a texel without one faces the viewer rather than becoming a NaN.
vec3 ViewNormal(ivec2 texel, vec3 position)
{
    const vec3 encoded = texelFetch(NormalBuffer, texel, 0).xyz * 2.0 - 1.0;
    const float encodedLength = length(encoded);
    return encodedLength > 1e-3 ? normalize(mat3(View) * (encoded / encodedLength)) : ViewVector(position);
}

// The hemisphere around the normal, seen from the slice through the view vector and the screen
// direction: the part of it between the horizons h0 (on the side of -direction, negative) and
// h1 is open. The integral of the cosine over that arc, in closed form, for a normal at angle
// n from the view vector within the slice. Open all the way, it is cos n + n sin n.
float IntegrateArc(float h0, float h1, float n, float cosN, float sinN)
{
    return 0.25 * (2.0 * cosN + 2.0 * (h0 + h1) * sinN - cos(2.0 * h0 - n) - cos(2.0 * h1 - n));
}

// One sample of a side's walk, `step` steps out from the pixel: a surface point within the
// radius on the walk's side raises the side's horizon (the cosine of its angle from the view
// vector). The walk ends at the buffer's edge.
void WalkStep(const int step, vec2 centre, vec2 stepDirection, float sideSign, float stepOffset, float radiusPixels,
              float radius, vec3 position, vec3 view, vec3 tangent, vec3 axis, vec3 intoSlice, inout bool walking,
              inout float horizonCos)
{
    const float distance = max((float(step) + stepOffset) / float(STEP_COUNT) * radiusPixels, 1.0);
    const ivec2 sampleTexel = ivec2(floor(centre + stepDirection * distance));
    walking = walking && IsInside(sampleTexel);
    // Past the edge the load reads zero, which the walk that ended there leaves unused.
    const float sampleDepth = LoadDepth(sampleTexel);
    vec3 delta = ViewPosition(sampleTexel, sampleDepth) - position;
    delta += intoSlice * dot(delta, axis);
    // Seen at a grazing angle the move can carry a sample past the pixel, where it would stand
    // for the other side.
    const float lengthSquared = dot(delta, delta);
    if (walking && !IsSky(sampleDepth) && !(lengthSquared > radius * radius || lengthSquared < 1e-12 ||
                                            dot(delta, tangent) * sideSign <= 0.0))
        horizonCos = max(horizonCos, dot(delta, view) * inversesqrt(lengthSquared));
}

// The highest surface point within the radius on one side of the slice, from the normal's own
// horizon. The STEP_COUNT steps are written out: llvmpipe keeps a loop of them a loop, whose
// variables it keeps in memory.
float SideHorizon(float horizonCos, vec2 centre, vec2 direction, float sideSign, float stepOffset, float radiusPixels,
                  float radius, vec3 position, vec3 view, vec3 tangent, vec3 axis, vec3 intoSlice)
{
    const vec2 stepDirection = direction * sideSign;
    bool walking = true;
#define WALK_STEP(step)                                                                                               \
    WalkStep(step, centre, stepDirection, sideSign, stepOffset, radiusPixels, radius, position, view, tangent, axis,   \
             intoSlice, walking, horizonCos)
    WALK_STEP(0);
    WALK_STEP(1);
    WALK_STEP(2);
    WALK_STEP(3);
    WALK_STEP(4);
    WALK_STEP(5);
#undef WALK_STEP
    return horizonCos;
}

// One slice through the pixel along a screen direction: its visible and its open share.
void AddSlice(vec2 direction, vec3 position, vec3 normal, vec3 view, vec2 centre, float radius, float radiusPixels,
              float stepOffset, inout float visible, inout float open)
{
    const vec3 screenDirection = vec3(direction, 0.0);
    const vec3 tangent = normalize(screenDirection - dot(screenDirection, view) * view);
    const vec3 axis = cross(tangent, view);
    const vec3 projectedNormal = normal - axis * dot(normal, axis);
    const float projectedLength = length(projectedNormal);
    if (projectedLength < 1e-4)
        return;
    const float cosN = clamp(dot(projectedNormal, view) / projectedLength, 0.0, 1.0);
    const float normalSide = dot(tangent, projectedNormal) < 0.0 ? -1.0 : 1.0;
    const float n = normalSide * acos(cosN);
    const float sinN = normalSide * sqrt(1.0 - cosN * cosN);
    // Samples are texel centres, which lie beside the slice. Each is moved into the slice along
    // the pixel's tangent plane (across the slice's line in it), so that a sample of the pixel's
    // own plane lands on that line and the plane does not rise above its own horizon; where the
    // slice nearly lies in the plane, the move would be too long.
    const float axisCos = dot(normal, axis);
    const vec3 intoSlice =
        projectedLength > 0.02 ? (normal * axisCos - axis) / (projectedLength * projectedLength) : vec3(0.0);

    // The highest surface point within the radius on each side, as the cosine of its angle from
    // the view vector; with none, the normal's own horizon.
    const float horizon0 = SideHorizon(sinN, centre, direction, -1.0, stepOffset, radiusPixels, radius, position, view,
                                       tangent, axis, intoSlice);
    const float horizon1 = SideHorizon(-sinN, centre, direction, 1.0, stepOffset, radiusPixels, radius, position, view,
                                       tangent, axis, intoSlice);
    const float h0 = n + max(-acos(clamp(horizon0, -1.0, 1.0)) - n, -0.5 * PI);
    const float h1 = n + min(acos(clamp(horizon1, -1.0, 1.0)) - n, 0.5 * PI);
    visible += projectedLength * IntegrateArc(h0, h1, n, cosN, sinN);
    open += projectedLength * (cosN + n * sinN);
}

float Visibility(ivec2 texel, vec3 position, vec3 normal)
{
    // The radius in view units and in pixels; a radius that would cover more of the screen
    // than AoRadiusClamp allows shrinks to it.
    const float clipW = (Projection * vec4(position, 1.0)).w;
    const float pixelsPerUnit = 0.5 * BufferDimensions.y * Projection[1][1] / clipW;
    float radius = max(AoRadius, 0.0);
    float radiusPixels = radius * pixelsPerUnit;
    const float maxPixels = max(AoRadiusClamp, 0.0) * BufferDimensions.y;
    if (radiusPixels > maxPixels)
    {
        radiusPixels = maxPixels;
        radius = maxPixels / pixelsPerUnit;
    }
    // Under a pixel nothing can be found (and a NaN radius fails this too).
    if (!(radiusPixels >= 1.0))
        return 1.0;

    const vec3 view = ViewVector(position);
    const uint frame = Frame % 1024u;
    const float sliceOffset = fract((TILE_ORDER[(texel.y & 1) * 2 + (texel.x & 1)] + 0.5) / 4.0 +
                                    float(frame) * 0.6180340);
    const float stepOffset = fract((TILE_ORDER[(texel.x & 1) * 2 + (texel.y & 1)] + 0.5) / 4.0 +
                                   float(frame) * 0.7548777);
    const vec2 centre = vec2(texel) + 0.5;

    const float firstAngle = sliceOffset * 0.5 * PI;
    const vec2 firstDirection = vec2(cos(firstAngle), sin(firstAngle));
    float visible = 0.0;
    float open = 0.0;
    // The slices are evenly spread over the half turn.
    AddSlice(firstDirection, position, normal, view, centre, radius, radiusPixels, stepOffset, visible, open);
    AddSlice(vec2(-firstDirection.y, firstDirection.x), position, normal, view, centre, radius, radiusPixels,
             stepOffset, visible, open);
    // Relative to the open hemisphere over the same slices, so that an open surface reads 1 at
    // every pixel, not only on average.
    return open > 1e-6 ? clamp(visible / open, 0.0, 1.0) : 1.0;
}

_kernel void SSAO()
{
    const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    if (!IsInside(texel))
        return;
    const float depth = LoadDepth(texel);
    if (IsSky(depth))
    {
        imageStore(RWAoBuffer, texel, vec4(1.0));
        imageStore(RWPackedNormalBuffer, texel, uvec4(0u));
        return;
    }
    const vec3 position = ViewPosition(texel, depth);
    const vec3 normal = ViewNormal(texel, position);
    imageStore(RWPackedNormalBuffer, texel, uvec4(PackNormal(normal)));
    imageStore(RWAoBuffer, texel, vec4(Visibility(texel, position, normal)));
}
#endif

// The blur and the reprojection take a 2 x 2 block of pixels an invocation: their 3 x 3
// neighbourhoods overlap, so a block works out what it needs of the 4 x 4 texels around it once,
// entry (x, y) being texel base + (x - 1, y - 1), where one invocation a pixel did so nine times
// for every pixel. The block's pixels are entries 5, 6, 9 and 10, each written out with its
// entry as a constant, which llvmpipe keeps in registers.
#ifdef FW_KERNEL_BlurSSAO
layout(r32ui) readonly uniform uimage2D PackedNormalBuffer;

const int BLUR_RADIUS = 1;
// Per axis; the two outer taps fall on the same column (row) of the 2 x 2 tile and share one
// weight between them.
const float TAP_WEIGHTS[3] = float[](0.5, 1.0, 0.5);
// Neighbours further from the pixel's tangent plane than this share of its distance lie on
// another surface.
const float PLANE_TOLERANCE = 0.05;

// Per entry of the surroundings: whether it is a surface inside the buffer, and its view
// position, normal and occlusion.
bool s_surfaces[16];
vec3 s_positions[16];
vec3 s_normals[16];
float s_occlusions[16];

// The blurred occlusion of the block pixel whose entry is centre: its 3 x 3 neighbours on the
// same surface.
float BlurPixel(const int centre)
{
    const vec3 position = s_positions[centre];
    const vec3 normal = s_normals[centre];
    const float tolerance = PLANE_TOLERANCE * max(length(position), 1e-4);
    float sum = 0.0;
    float weightSum = 0.0;
    for (int y = -BLUR_RADIUS; y <= BLUR_RADIUS; ++y)
        for (int x = -BLUR_RADIUS; x <= BLUR_RADIUS; ++x)
        {
            const int tap = centre + y * 4 + x;
            if (s_surfaces[tap])
            {
                // The normals' agreement to the 8th power, in three squarings.
                float agreement = clamp(dot(normal, s_normals[tap]), 0.0, 1.0);
                agreement *= agreement;
                agreement *= agreement;
                agreement *= agreement;
                const float planeDistance = abs(dot(normal, s_positions[tap] - position));
                const float weight = TAP_WEIGHTS[x + BLUR_RADIUS] * TAP_WEIGHTS[y + BLUR_RADIUS] * agreement *
                                     clamp(1.0 - planeDistance / tolerance, 0.0, 1.0);
                sum += weight * s_occlusions[tap];
                weightSum += weight;
            }
        }
    return weightSum > 0.0 ? sum / weightSum : s_occlusions[centre];
}

_kernel void BlurSSAO()
{
    const ivec2 size = ivec2(BufferDimensions.xy);
    const ivec2 base = ivec2(gl_GlobalInvocationID.xy) * 2;
    if (any(greaterThanEqual(base, size)))
        return;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            const int entry = y * 4 + x;
            const ivec2 tap = base + ivec2(x - 1, y - 1);
            // Entries outside read the nearest texel inside and count for nothing.
            const ivec2 texel = clamp(tap, ivec2(0), size - 1);
            const float depth = LoadDepth(texel);
            s_surfaces[entry] = IsInside(tap) && !IsSky(depth);
            s_positions[entry] = ViewPosition(texel, depth);
            s_normals[entry] = UnpackNormal(imageLoad(PackedNormalBuffer, texel).r);
            s_occlusions[entry] = imageLoad(AoBuffer, texel).r;
        }
    // The sky is open.
    imageStore(RWAoBuffer, base, vec4(s_surfaces[5] ? BlurPixel(5) : 1.0));
    if (base.x + 1 < size.x)
        imageStore(RWAoBuffer, base + ivec2(1, 0), vec4(s_surfaces[6] ? BlurPixel(6) : 1.0));
    if (base.y + 1 < size.y)
        imageStore(RWAoBuffer, base + ivec2(0, 1), vec4(s_surfaces[9] ? BlurPixel(9) : 1.0));
    if (all(lessThan(base + 1, size)))
        imageStore(RWAoBuffer, base + ivec2(1, 1), vec4(s_surfaces[10] ? BlurPixel(10) : 1.0));
}
#endif

#ifdef FW_KERNEL_ReprojectSSAO
layout(r16f) readonly uniform image2D HistoryBuffer;
// The motion in texture coordinates since the last frame: the pixel was at uv - velocity.
uniform sampler2D VelocityBuffer;

// The share of this frame in the blend; the rest is history.
const float CURRENT_WEIGHT = 0.1;

// Last frame's result at a position in pixels, filtered bilinearly; -1 where there is none:
// outside the buffer, or a texel not written since the history was made (or not a number).
float FetchHistory(vec2 position)
{
    const ivec2 size = ivec2(BufferDimensions.xy);
    if (any(isnan(position)) || any(lessThan(position, vec2(0.0))) || any(greaterThan(position, vec2(size))))
        return -1.0;
    const vec2 corner = position - 0.5;
    const ivec2 base = ivec2(floor(corner));
    const vec2 fraction = corner - vec2(base);
    float texels[4];
    for (int i = 0; i < 4; ++i)
    {
        const ivec2 texel = clamp(base + ivec2(i & 1, i >> 1), ivec2(0), size - 1);
        texels[i] = imageLoad(HistoryBuffer, texel).r;
        if (!(texels[i] >= 0.0))
            return -1.0;
    }
    return mix(mix(texels[0], texels[1], fraction.x), mix(texels[2], texels[3], fraction.x), fraction.y);
}

// The occlusion of the block's surroundings, clamped to the buffer.
float s_occlusions[16];

// The block pixel at texel, whose entry is centre: its occlusion blended with the history, kept
// within the range of its 3 x 3 neighbours.
float ReprojectPixel(ivec2 texel, const int centre)
{
    const float current = s_occlusions[centre];
    float low = current;
    float high = current;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
        {
            const float neighbour = s_occlusions[centre + y * 4 + x];
            low = min(low, neighbour);
            high = max(high, neighbour);
        }
    const vec2 velocity = texelFetch(VelocityBuffer, texel, 0).xy;
    const float history = FetchHistory(vec2(texel) + 0.5 - velocity * BufferDimensions.xy);
    // Written as a step from the current value, so that a history equal to it changes nothing.
    return history >= 0.0 ? current + (clamp(history, low, high) - current) * (1.0 - CURRENT_WEIGHT) : current;
}

_kernel void ReprojectSSAO()
{
    const ivec2 size = ivec2(BufferDimensions.xy);
    const ivec2 base = ivec2(gl_GlobalInvocationID.xy) * 2;
    if (any(greaterThanEqual(base, size)))
        return;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            s_occlusions[y * 4 + x] = imageLoad(AoBuffer, clamp(base + ivec2(x - 1, y - 1), ivec2(0), size - 1)).r;
    imageStore(RWAoBuffer, base, vec4(ReprojectPixel(base, 5)));
    if (base.x + 1 < size.x)
        imageStore(RWAoBuffer, base + ivec2(1, 0), vec4(ReprojectPixel(base + ivec2(1, 0), 6)));
    if (base.y + 1 < size.y)
        imageStore(RWAoBuffer, base + ivec2(0, 1), vec4(ReprojectPixel(base + ivec2(0, 1), 9)));
    if (all(lessThan(base + 1, size)))
        imageStore(RWAoBuffer, base + ivec2(1, 1), vec4(ReprojectPixel(base + ivec2(1, 1), 10)));
}
#endif

#ifdef FW_KERNEL_UpdateSSAO
layout(r16f) uniform writeonly image2D RWHistoryBuffer;

_kernel void UpdateSSAO()
{
    const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    if (!IsInside(texel))
        return;
    const float occlusion = imageLoad(AoBuffer, texel).r;
    imageStore(RWHistoryBuffer, texel, vec4(occlusion));
    imageStore(RWAoBuffer, texel, vec4(occlusion));
}
#endif
