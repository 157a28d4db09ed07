// The 8-byte particle attributes (colours, lighting, velocity-age coefficients) hold four
// values as half floats: (x, y) in the first word, (z, w) in the second.

uvec2 PackParticleVec4(vec4 value)
{
    return uvec2(packHalf2x16(value.xy), packHalf2x16(value.zw));
}

vec4 UnpackParticleVec4(uvec2 packedValue)
{
    return vec4(unpackHalf2x16(packedValue.x), unpackHalf2x16(packedValue.y));
}
