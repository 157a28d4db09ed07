// Reads every word of a buffer of words and one of word pairs through the buffers' own views as
// float images, as the brickmap walk reads its grids, and gives back their bits.
layout(std430) buffer Output
{
    uint OutputValues[];
};

layout(r32f) readonly uniform imageBuffer Words;
layout(rg32f) readonly uniform imageBuffer Pairs;
uniform uint Count;

_kernel void ReadWords()
{
    const uint i = gl_GlobalInvocationID.x;
    if (i >= Count)
        return;
    OutputValues[3u * i] = floatBitsToUint(imageLoad(Words, int(i)).x);
    const vec2 pair = imageLoad(Pairs, int(i)).xy;
    OutputValues[3u * i + 1u] = floatBitsToUint(pair.x);
    OutputValues[3u * i + 2u] = floatBitsToUint(pair.y);
}
