// What the compositing effects' fragment programs share.

float Luma(vec3 color)
{
    return dot(color, vec3(0.2126, 0.7152, 0.0722));
}

// The effect's result mixed into its source image by the blend amount, in the channels the mask
// selects (bit 0 red, bit 1 green, bit 2 blue); the other channels keep the source.
vec3 BlendIntoChannels(vec3 source, vec3 result, float amount, uint channels)
{
    const vec3 selected = vec3((channels & 1u) != 0u, (channels & 2u) != 0u, (channels & 4u) != 0u);
    return mix(source, result, clamp(amount, 0.0, 1.0) * selected);
}
