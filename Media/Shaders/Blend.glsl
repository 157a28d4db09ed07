// The fifteen blend modes, as generator snippets and material components call them.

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
