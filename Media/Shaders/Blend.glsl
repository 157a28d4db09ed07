// The fifteen blend modes of generated code: material, dissolve and displacement shaders and
// the generator snippets they call.
#ifndef BLEND_GLSL
#define BLEND_GLSL

const uint BLEND_MODE_COUNT = 15u;

// The blend mode applied to every component; dst is below, src on top.
vec4 BlendColors(vec4 dst, vec4 src, uint blendMode)
{
    const vec4 one = vec4(1.0);
    switch (blendMode)
    {
    case 0u: // Multiply
        return dst * src;
    case 1u: // Screen
        return one - (one - dst) * (one - src);
    case 2u: // Add
        return dst + src;
    case 3u: // Subtract
        return dst - src;
    case 4u: // Replace
        return src;
    case 5u: // Darken
        return min(dst, src);
    case 6u: // Lighten
        return max(dst, src);
    case 7u: // Difference
        return abs(dst - src);
    case 8u: // Negation
        return one - abs(one - dst - src);
    case 9u: // Exclusion
        return dst + src - 2.0 * dst * src;
    case 10u: // Overlay
        return mix(2.0 * dst * src, one - 2.0 * (one - dst) * (one - src), step(0.5, dst));
    case 11u: // Hard light
        return mix(2.0 * dst * src, one - 2.0 * (one - dst) * (one - src), step(0.5, src));
    case 12u: // Soft light
        return (one - 2.0 * src) * dst * dst + 2.0 * src * dst;
    case 13u: // Dodge
        return min(dst / max(one - src, vec4(1e-5)), one);
    default: // Burn
        return one - min((one - dst) / max(src, vec4(1e-5)), one);
    }
}

// dst moved towards its blend with src by the amount, in the channels whose bits are set (bit 0
// red to bit 3 alpha). A mode past the fifteen, which only a damaged value can give, leaves dst.
vec4 Blend(vec4 dst, vec4 src, uint blendMode, float blendAmount, uint blendChannels)
{
    if (blendMode >= BLEND_MODE_COUNT)
        return dst;
    const vec4 blended = mix(dst, BlendColors(dst, src, blendMode), blendAmount);
    const bvec4 selected = notEqual(uvec4(blendChannels) & uvec4(1u, 2u, 4u, 8u), uvec4(0u));
    return mix(dst, blended, selected);
}

// How fast a blend mode's result changes in one direction, given how fast dst and src change in
// it. At a mode's kinks (min, max, abs, the steps) the side its value is taken from.
vec4 BlendColorsSlope(vec4 dst, vec4 dstSlope, vec4 src, vec4 srcSlope, uint blendMode)
{
    const vec4 one = vec4(1.0);
    switch (blendMode)
    {
    case 0u: // Multiply
        return dstSlope * src + dst * srcSlope;
    case 1u: // Screen
        return dstSlope * (one - src) + (one - dst) * srcSlope;
    case 2u: // Add
        return dstSlope + srcSlope;
    case 3u: // Subtract
        return dstSlope - srcSlope;
    case 4u: // Replace
        return srcSlope;
    case 5u: // Darken
        return mix(srcSlope, dstSlope, lessThanEqual(dst, src));
    case 6u: // Lighten
        return mix(srcSlope, dstSlope, greaterThanEqual(dst, src));
    case 7u: // Difference
        return sign(dst - src) * (dstSlope - srcSlope);
    case 8u: // Negation
        return sign(one - dst - src) * (dstSlope + srcSlope);
    case 9u: // Exclusion
        return dstSlope + srcSlope - 2.0 * (dstSlope * src + dst * srcSlope);
    case 10u: // Overlay
        return mix(2.0 * (dstSlope * src + dst * srcSlope), 2.0 * (dstSlope * (one - src) + (one - dst) * srcSlope),
                   step(0.5, dst));
    case 11u: // Hard light
        return mix(2.0 * (dstSlope * src + dst * srcSlope), 2.0 * (dstSlope * (one - src) + (one - dst) * srcSlope),
                   step(0.5, src));
    case 12u: // Soft light
        return (2.0 * dst * (one - 2.0 * src) + 2.0 * src) * dstSlope + 2.0 * dst * (one - dst) * srcSlope;
    case 13u: // Dodge
    {
        const vec4 room = max(one - src, vec4(1e-5));
        const vec4 roomSlope = mix(vec4(0.0), -srcSlope, greaterThanEqual(one - src, vec4(1e-5)));
        const vec4 ratioSlope = (dstSlope * room - dst * roomSlope) / (room * room);
        return mix(vec4(0.0), ratioSlope, lessThanEqual(dst / room, one));
    }
    default: // Burn
    {
        const vec4 room = max(src, vec4(1e-5));
        const vec4 roomSlope = mix(vec4(0.0), srcSlope, greaterThanEqual(src, vec4(1e-5)));
        const vec4 ratioSlope = (-dstSlope * room - (one - dst) * roomSlope) / (room * room);
        return mix(vec4(0.0), -ratioSlope, lessThanEqual((one - dst) / room, one));
    }
    }
}

// Blend, carrying dst's rates of change along two directions (the columns of the slopes) through
// it: the chain rule of the blend, so that a generated function's slope is taken with its value.
void BlendWithSlope(inout vec4 dst, inout mat2x4 dstSlope, vec4 src, mat2x4 srcSlope, uint blendMode,
                    float blendAmount, uint blendChannels)
{
    if (blendMode >= BLEND_MODE_COUNT)
        return;
    const bvec4 selected = notEqual(uvec4(blendChannels) & uvec4(1u, 2u, 4u, 8u), uvec4(0u));
    for (int k = 0; k < 2; ++k)
    {
        const vec4 blendedSlope =
            mix(dstSlope[k], BlendColorsSlope(dst, dstSlope[k], src, srcSlope[k], blendMode), blendAmount);
        dstSlope[k] = mix(dstSlope[k], blendedSlope, selected);
    }
    dst = Blend(dst, src, blendMode, blendAmount, blendChannels);
}

#endif
