// Depth of field at half resolution. DownsampleDoF halves the frame and stores each pixel's
// signed circle of confusion in alpha (negative before the focus plane, positive behind it, in
// [-1, 1] of the maximum blur); ReprojectDoF steadies the half image against last frame's
// history into the next history; FlattenCoC and DilateCoC build tiles of the largest circle of
// confusion around each pixel; WalkSpiralDoF lays out each tile's spiral of samples, shaped as
// the bokeh polygon, over which ConvolveDoF gathers a near and a far field, a batch of tile rows
// at a time; FilterDoF smooths each field; CombineDoF blends the fields into the frame in place.

// Half size in every pass but CombineDoF, which runs over the frame.
uniform uvec2 BufferDimensions;
// Dilation reach in tiles (x, y), then the tile counts (z, w); from WalkSpiralDoF on, x and y
// hold the tile size.
uniform uvec4 MaxCoCTiles;
// The largest blur radius, in full-resolution pixels: twice as many as in the half-resolution
// passes.
uniform float MaxBlurSize;

const float PI = 3.14159265;

ivec2 ClampTexel(ivec2 texel, ivec2 size)
{
    return clamp(texel, ivec2(0), max(size - 1, ivec2(0)));
}

bool Outside(ivec2 texel, ivec2 size)
{
    return any(greaterThanEqual(texel, size));
}

// The tile size the engine builds its tiles with (DepthOfField::TILE_SIZE), which the
// flattening and the convolution walk themselves.
const int TILE_SIZE = 8;

#if defined(FW_KERNEL_DownsampleDoF) || defined(FW_KERNEL_ReprojectDoF) || defined(FW_KERNEL_FlattenCoC) || \
    defined(FW_KERNEL_ConvolveDoF) || defined(FW_KERNEL_FilterDoF)
// The images these passes read texel by texel (the frame, then the half-size ones), loaded as
// images: llvmpipe loads an image's texels for all invocations at once, and for less than it
// fetches a texture's. The half image and its history are full floats, the frame and the fields
// half floats.
#if defined(FW_KERNEL_ReprojectDoF) || defined(FW_KERNEL_FlattenCoC) || defined(FW_KERNEL_ConvolveDoF)
layout(rgba32f) uniform readonly image2D InputImage;
#else
layout(rgba16f) uniform readonly image2D InputImage;
#endif
#endif

#ifdef FW_KERNEL_DownsampleDoF
// A depth texture, which only a sampler reads: one gather takes the four depths of a half texel.
uniform sampler2D DepthBuffer;
layout(rgba32f) uniform writeonly image2D OutputBuffer;
uniform vec2 NearFar;
uniform float FocusPoint;
uniform float FocusScale;

// Distance along the view axis of a depth-buffer value.
float ViewDistance(float depth)
{
    const float near = NearFar.x;
    const float far = NearFar.y;
    return near * far / max(far - depth * (far - near), 1e-6);
}

// The thin lens: the circle grows with the distance from the focus plane over the distance.
float CircleOfConfusion(float depth)
{
    const float z = ViewDistance(depth);
    return clamp(FocusScale * (z - FocusPoint) / max(z, 1e-4), -1.0, 1.0);
}

_kernel void DownsampleDoF()
{
    const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    if (Outside(texel, ivec2(BufferDimensions)))
        return;
    const ivec2 size = imageSize(InputImage);
    vec3 color = vec3(0.0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            color += imageLoad(InputImage, ClampTexel(2 * texel + ivec2(x, y), size)).rgb;
    // The texels on either side of the corner at 2 * texel + 1, clamped at the edges as the
    // sampler clamps.
    const vec4 depths = textureGather(DepthBuffer, vec2(2 * texel + 1) / vec2(textureSize(DepthBuffer, 0)));
    const float nearest = min(1.0, min(min(depths.x, depths.y), min(depths.z, depths.w)));
    imageStore(OutputBuffer, texel, vec4(color * 0.25, CircleOfConfusion(nearest)));
}
#endif

#ifdef FW_KERNEL_ReprojectDoF
uniform sampler2D HistoryBuffer;
layout(rgba32f) uniform writeonly image2D RWHistoryBuffer;
uniform sampler2D VelocityBuffer;
uniform uint UseTAA;

// The share of the current frame in the blend; the rest is history.
const float CURRENT_WEIGHT = 0.1;
// Neighbours whose circle of confusion differs by more than this lie on another plane.
const float SAME_PLANE_COC = 0.25;

// The history is fetched where the pixel was a frame ago and clamped to the colours around it
// that lie at about its own circle of confusion, so that at an edge between planes in and out of
// focus the jitter cannot carry one plane's colour into the other's blur; the circle of
// confusion is always this frame's.
_kernel void ReprojectDoF()
{
    const ivec2 size = ivec2(BufferDimensions);
    const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    if (Outside(texel, size))
        return;
    const vec4 current = imageLoad(InputImage, texel);
    vec4 result = current;
    if (UseTAA != 0u)
    {
        vec3 low = current.rgb;
        vec3 high = current.rgb;
        for (int y = -1; y <= 1; ++y)
            for (int x = -1; x <= 1; ++x)
            {
                const vec4 neighbour = imageLoad(InputImage, ClampTexel(texel + ivec2(x, y), size));
                if (abs(neighbour.a - current.a) > SAME_PLANE_COC)
                    continue;
                low = min(low, neighbour.rgb);
                high = max(high, neighbour.rgb);
            }
        const vec2 velocity = texelFetch(VelocityBuffer, ClampTexel(2 * texel, textureSize(VelocityBuffer, 0)), 0).xy;
        const vec2 previous = (vec2(texel) + 0.5) / vec2(size) - velocity;
        if (all(greaterThanEqual(previous, vec2(0.0))) && all(lessThanEqual(previous, vec2(1.0))))
        {
            const vec3 history = textureLod(HistoryBuffer, previous, 0.0).rgb;
            if (!any(isnan(history)) && !any(isinf(history)))
                result.rgb = mix(clamp(history, low, high), current.rgb, CURRENT_WEIGHT);
        }
    }
    // The next history is the steadied image itself: the passes after this one read it there.
    imageStore(RWHistoryBuffer, texel, result);
}
#endif

#ifdef FW_KERNEL_FlattenCoC
layout(r16f) uniform writeonly image2D RWMaxCoCBuffer;

// An invocation per tile: the largest circle of confusion of its pixels. A tile past the image's
// edge reads its own last pixels again there. A group per tile that gathered its pixels' circles
// in shared memory had one invocation go through them, which llvmpipe ran on all the lanes of
// its first row.
_kernel void FlattenCoC()
{
    const ivec2 tile = ivec2(gl_GlobalInvocationID.xy);
    if (Outside(tile, ivec2(MaxCoCTiles.zw)))
        return;
    const ivec2 size = ivec2(BufferDimensions);
    float largest = 0.0;
    for (int y = 0; y < TILE_SIZE; ++y)
        for (int x = 0; x < TILE_SIZE; ++x)
        {
            const ivec2 texel = ClampTexel(tile * TILE_SIZE + ivec2(x, y), size);
            largest = max(largest, abs(imageLoad(InputImage, texel).a));
        }
    imageStore(RWMaxCoCBuffer, tile, vec4(largest));
}
#endif

#ifdef FW_KERNEL_DilateCoC
uniform sampler2D MaxCoCBuffer;
layout(r16f) uniform writeonly image2D RWMaxCoCBuffer;

// A tile takes the largest circle within the reach of the largest blur.
_kernel void DilateCoC()
{
    const ivec2 tiles = ivec2(MaxCoCTiles.zw);
    const ivec2 tile = ivec2(gl_GlobalInvocationID.xy);
    if (Outside(tile, tiles))
        return;
    // The reach counts tiles of the full-resolution blur; a tile of the half image spans twice
    // as many of its pixels.
    const ivec2 reach = min(ivec2((MaxCoCTiles.xy + 1u) / 2u), tiles);
    float largest = 0.0;
    for (int y = -reach.y; y <= reach.y; ++y)
        for (int x = -reach.x; x <= reach.x; ++x)
            largest = max(largest, texelFetch(MaxCoCBuffer, ClampTexel(tile + ivec2(x, y), tiles), 0).r);
    imageStore(RWMaxCoCBuffer, tile, vec4(largest));
}
#endif

#if defined(FW_KERNEL_WalkSpiralDoF) || defined(FW_KERNEL_ConvolveDoF)
// A row of the spiral image per tile of the batch: texel 0 holds the sample count, texel 1 + i
// sample i, its offset packed as two signed 16-bit halves and the bits of its distance. The
// spiral is walked once per tile in a pass of its own, one invocation per tile, rather than by
// the first invocation of each tile's group into shared memory: llvmpipe reads shared memory
// one invocation at a time inside a loop, and runs a group's walk on all its lanes.
uniform uvec2 SpiralTileRows;

// The row of a tile of this batch.
int SpiralRow(ivec2 tile)
{
    return (tile.y - int(SpiralTileRows.x)) * int(MaxCoCTiles.z) + tile.x;
}
#endif

#ifdef FW_KERNEL_WalkSpiralDoF
uniform sampler2D MaxCoCBuffer;
uniform float BokehBlend;
uniform float BokehAngle;
uniform float BokehShape;
uniform float RadiusScale;
layout(rg32i) uniform writeonly iimage2D RWSpiralSamples;

const float GOLDEN_ANGLE = 2.3999631;
const uint MAX_SAMPLE_COUNT = 512u;

// One invocation per tile walks the spiral of the node's kernel preview, in units of the largest
// blur: radius r grows by step / r, the angle by the golden angle, and the polygon pulls each
// radius onto its sides. The reach is the tile's dilated circle of confusion.
_kernel void WalkSpiralDoF()
{
    const ivec2 tile = ivec2(gl_GlobalInvocationID.xy) + ivec2(0, int(SpiralTileRows.x));
    if (gl_GlobalInvocationID.y >= SpiralTileRows.y || Outside(tile, ivec2(MaxCoCTiles.zw)))
        return;
    const int row = SpiralRow(tile);
    const ivec2 size = ivec2(BufferDimensions);
    // The largest blur in the pixels of this half image.
    const float maxBlur = 0.5 * MaxBlurSize;
    // The blur size in thousandths of the frame height, for the spiral's density.
    const float blurSize = max(maxBlur / (0.001 * float(max(size.y, 1))), 1.0);
    const float reach = texelFetch(MaxCoCBuffer, tile, 0).r;
    const float step = RadiusScale * max(reach, 1e-3) / (blurSize * blurSize);
    const float sides = max(BokehShape, 3.0);
    uint count = 0u;
    float r = 0.0;
    float angle = 0.0;
    while (count < MAX_SAMPLE_COUNT && (count == 0u || r < reach))
    {
        const float k = floor(((BokehAngle + angle) * sides + PI) / (2.0 * PI));
        const float edge = cos(PI / sides) / cos(BokehAngle + angle - k * 2.0 * PI / sides);
        const float rho = (edge * BokehBlend + 1.0 - BokehBlend) * r;
        const vec2 offset = vec2(cos(angle), sin(angle)) * rho * maxBlur;
        const ivec2 rounded = ivec2(round(offset));
        imageStore(RWSpiralSamples, ivec2(int(count) + 1, row),
                   ivec4((rounded.x & 0xffff) | (rounded.y << 16), floatBitsToInt(length(offset)), 0, 0));
        ++count;
        r += step / (r > 0.0 ? r : 1.0 / blurSize);
        angle += GOLDEN_ANGLE;
    }
    imageStore(RWSpiralSamples, ivec2(0, row), ivec4(int(count), 0, 0, 0));
}
#endif

#ifdef FW_KERNEL_ConvolveDoF
// The spirals are read as an image, as the steadied half image is.
layout(rg32i) uniform readonly iimage2D SpiralSamples;
layout(r16f) uniform writeonly image2D RWClosestCoCBuffer;
layout(rgba16f) uniform writeonly image2D RWFarFieldBuffer;
layout(rgba16f) uniform writeonly image2D RWNearFieldBuffer;

// Adds a sample to the far or the near sums (colour times coverage, coverage) by the side of the
// focus it lies on; a sample in focus adds to neither. Selected rather than branched: llvmpipe
// runs both sides of a branch anyway.
void GatherSample(vec4 sample_, float distance_, float maxBlur, inout vec4 far, inout vec4 near)
{
    // A sample spreads over the pixels its own circle covers; one in focus covers none.
    const float coverage = clamp(abs(sample_.a) * maxBlur - distance_, 0.0, 1.0);
    const vec4 weighted = vec4(sample_.rgb * coverage, coverage);
    far += sample_.a > 0.0 ? weighted : vec4(0.0);
    near += sample_.a < 0.0 ? weighted : vec4(0.0);
}

// The pixels of a tile share its reach and with it the spiral its tile's row holds: each pixel
// only fetches and weighs. An invocation convolves a column of a tile, its TILE_SIZE pixels
// reading each entry of the spiral once; a group's row of 64 columns spans eight tiles, and the
// eight invocations llvmpipe runs together lie in one of them, so they walk the same spiral.
_kernel void ConvolveDoF()
{
    const ivec2 size = ivec2(BufferDimensions);
    const ivec2 top = ivec2(gl_GlobalInvocationID.x, (gl_GlobalInvocationID.y + SpiralTileRows.x) * uint(TILE_SIZE));
    if (Outside(top, size))
        return;
    // The largest blur in the pixels of this half image.
    const float maxBlur = 0.5 * MaxBlurSize;
    const int row = SpiralRow(ClampTexel(top / TILE_SIZE, ivec2(MaxCoCTiles.zw)));

    vec4 far[TILE_SIZE];
    vec4 near[TILE_SIZE];
    for (int y = 0; y < TILE_SIZE; ++y)
    {
        far[y] = vec4(0.0);
        near[y] = vec4(0.0);
    }
    const uint count = uint(imageLoad(SpiralSamples, ivec2(0, row)).x);
    for (uint i = 0u; i < count; ++i)
    {
        const ivec2 entry = imageLoad(SpiralSamples, ivec2(int(i) + 1, row)).xy;
        const ivec2 source = top + ivec2((entry.x << 16) >> 16, entry.x >> 16);
        const float distance_ = intBitsToFloat(entry.y);
        for (int y = 0; y < TILE_SIZE; ++y)
            GatherSample(imageLoad(InputImage, ClampTexel(source + ivec2(0, y), size)), distance_, maxBlur, far[y],
                         near[y]);
    }
    // The column's pixels past the image's last row fetched clamped samples and store nothing.
    for (int y = 0; y < TILE_SIZE; ++y)
    {
        const ivec2 texel = top + ivec2(0, y);
        if (texel.y >= size.y)
            break;
        const vec4 center = imageLoad(InputImage, texel);
        imageStore(RWClosestCoCBuffer, texel, vec4(center.a));
        imageStore(RWFarFieldBuffer, texel, far[y].a > 0.0 ? vec4(far[y].rgb / far[y].a, 1.0) : vec4(center.rgb, 0.0));
        imageStore(RWNearFieldBuffer, texel,
                   near[y].a > 0.0 ? vec4(near[y].rgb / near[y].a, near[y].a / float(count)) : vec4(center.rgb, 0.0));
    }
}
#endif

#ifdef FW_KERNEL_FilterDoF
layout(rgba16f) uniform writeonly image2D OutputBuffer;

// The rows of a column FilterDoF takes an invocation.
const int FILTER_ROWS = 8;

// A 3 x 3 box closes the gaps between the spiral's samples. An invocation filters a column of
// FILTER_ROWS pixels, loading the (FILTER_ROWS + 2) x 3 texels around it once where each pixel
// loaded its nine; each pixel sums its own nine in the same order as before.
_kernel void FilterDoF()
{
    const ivec2 size = ivec2(BufferDimensions);
    const ivec2 top = ivec2(gl_GlobalInvocationID.x, gl_GlobalInvocationID.y * uint(FILTER_ROWS));
    if (Outside(top, size))
        return;
    vec4 texels[FILTER_ROWS + 2][3];
    for (int y = 0; y < FILTER_ROWS + 2; ++y)
        for (int x = 0; x < 3; ++x)
            texels[y][x] = imageLoad(InputImage, ClampTexel(top + ivec2(x - 1, y - 1), size));
    for (int row = 0; row < FILTER_ROWS; ++row)
    {
        vec4 sum = vec4(0.0);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x)
                sum += texels[row + y][x];
        if (top.y + row < size.y)
            imageStore(OutputBuffer, top + ivec2(0, row), sum / 9.0);
    }
}
#endif

#ifdef FW_KERNEL_CombineDoF
// The frame, read and written in place.
layout(rgba16f) uniform image2D OutputBuffer;
// The half images, loaded as images: each invocation filters them bilinearly itself.
layout(r16f) readonly uniform image2D ClosestCoCBuffer;
layout(rgba16f) readonly uniform image2D FarFieldBuffer;
layout(rgba16f) readonly uniform image2D NearFieldBuffer;
uniform float FieldBlendOffset;
uniform float FieldBlendMultiply;
uniform float FieldBlendPower;
uniform float FieldBlendDebug;

// 0 in focus up to offset * multiply, rising to 1 at the offset; the node draws the same curve.
float FieldBlend(float circle)
{
    const float o = FieldBlendOffset;
    const float m = FieldBlendMultiply;
    const float b = max((1.0 - m) * o, 1e-6);
    const float v = clamp((b - max(circle - o * m, 0.0)) / b, 0.0, 1.0);
    return 1.0 - pow(v, max(FieldBlendPower, 0.005));
}

// Where a pixel's centre falls between the half image's texels along an axis, as a bilinear
// lookup clamped at the edges takes it: the first texel and the weight of the second.
void HalfPosition(float pixel, float size, float halfSize, out float first, out float fraction)
{
    const float position = clamp((pixel + 0.5) / size * halfSize - 0.5, 0.0, halfSize - 1.0);
    first = floor(position);
    fraction = position - first;
}

// The 3 x 3 half texels a 2 x 2 block of pixels reads, from its first pixel's first texel on:
// circles of confusion (in x), far and near fields.
vec4 s_circles[9];
vec4 s_far[9];
vec4 s_near[9];

// A half image's 2 x 2 texels of a pixel, picked from the 3 x 3 by selects rather than by an
// index, which llvmpipe would take into memory: the pixel's first texel is (column, row) of the
// 3 x 3, each 0 or 1. Blended as a bilinear lookup blends them.
vec4 Blend2x2(vec4 t[9], bool column, bool row, vec2 fraction)
{
    const vec4 top0 = row ? t[3] : t[0];
    const vec4 top1 = row ? t[4] : t[1];
    const vec4 top2 = row ? t[5] : t[2];
    const vec4 bottom0 = row ? t[6] : t[3];
    const vec4 bottom1 = row ? t[7] : t[4];
    const vec4 bottom2 = row ? t[8] : t[5];
    return mix(mix(column ? top1 : top0, column ? top2 : top1, fraction.x),
               mix(column ? bottom1 : bottom0, column ? bottom2 : bottom1, fraction.x), fraction.y);
}

void CombinePixel(ivec2 texel, bool column, bool row, vec2 fraction)
{
    const vec4 color = imageLoad(OutputBuffer, texel);
    const float circle = Blend2x2(s_circles, column, row, fraction).x;
    const vec4 far = Blend2x2(s_far, column, row, fraction);
    const vec4 near = Blend2x2(s_near, column, row, fraction);
    // One blend serves the far field (where the circle is positive, and so its own size) and
    // focus peaking: llvmpipe runs the peaking's branch whether it is on or not, and the blend's
    // power is most of either.
    const float blend = FieldBlend(abs(circle));
    vec3 result = color.rgb;
    if (circle > 0.0 && far.a > 0.0)
        result = mix(result, far.rgb, blend * clamp(far.a, 0.0, 1.0));
    result = mix(result, near.rgb, clamp(near.a, 0.0, 1.0));
    // Focus peaking: what is in focus turns magenta.
    if (FieldBlendDebug > 0.5)
        result = mix(result, vec3(1.0, 0.0, 1.0), 0.5 * (1.0 - blend));
    imageStore(OutputBuffer, texel, vec4(result, color.a));
}

// An invocation combines a 2 x 2 block of pixels. Their bilinear lookups into the half images
// lie within one 3 x 3 of half texels, loaded once, where three lookups a pixel fetched twelve
// texels through samplers.
_kernel void CombineDoF()
{
    const ivec2 size = ivec2(BufferDimensions);
    const ivec2 base = ivec2(gl_GlobalInvocationID.xy) * 2;
    if (Outside(base, size))
        return;
    const ivec2 halfSize = imageSize(FarFieldBuffer);
    vec2 first[2];
    vec2 fraction[2];
    for (int i = 0; i < 2; ++i)
    {
        HalfPosition(float(base.x + i), float(size.x), float(halfSize.x), first[i].x, fraction[i].x);
        HalfPosition(float(base.y + i), float(size.y), float(halfSize.y), first[i].y, fraction[i].y);
    }
    const ivec2 corner = ivec2(first[0]);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
        {
            const ivec2 halfTexel = min(corner + ivec2(x, y), halfSize - 1);
            s_circles[y * 3 + x] = imageLoad(ClosestCoCBuffer, halfTexel);
            s_far[y * 3 + x] = imageLoad(FarFieldBuffer, halfTexel);
            s_near[y * 3 + x] = imageLoad(NearFieldBuffer, halfTexel);
        }
    // The second pixel's first texel is the first pixel's or the next.
    const bvec2 moved = greaterThan(first[1], first[0]);
    CombinePixel(base, false, false, fraction[0]);
    if (base.x + 1 < size.x)
        CombinePixel(base + ivec2(1, 0), moved.x, false, vec2(fraction[1].x, fraction[0].y));
    if (base.y + 1 < size.y)
        CombinePixel(base + ivec2(0, 1), false, moved.y, vec2(fraction[0].x, fraction[1].y));
    if (all(lessThan(base + 1, size)))
        CombinePixel(base + 1, moved.x, moved.y, fraction[1]);
}
#endif
