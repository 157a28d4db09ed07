// Reads every word of a buffer of words and one of word pairs through the buffers' own views as
// float images, with the helpers the engine's kernels read them with, and gives back their bits.
#include "RecordImages.glsl"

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
    OutputValues[3u * i] = LoadWord(Words, i);
    const uvec2 pair = LoadWordPair(Pairs, i);
    OutputValues[3u * i + 1u] = pair.x;
    OutputValues[3u * i + 2u] = pair.y;
}
