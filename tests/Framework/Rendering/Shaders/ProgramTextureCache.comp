// Reads a scene texture by its texture-array location through the shared texture arrays.
#include "TextureCacheSampling.glsl"

layout(std430) buffer Output
{
    vec4 OutputValues[];
};

uniform uint Location;

_kernel void ReadTextureCache()
{
    OutputValues[0] = Sample(Location, vec2(0.5));
}
