// Buffers read through image units, which llvmpipe loads for all invocations at once where it
// reads a storage block one invocation at a time. Records through images declared
// "layout(rgba32ui) readonly uniform uimageBuffer": texels of four words, loaded as integers so
// that every bit of a record comes through. Words and word pairs through the buffer's own view,
// declared "layout(r32f)" or "layout(rg32f) readonly uniform imageBuffer": the words' bits as
// floats, which a load and a bit cast keep whole. Past the end, each reads zero.
#ifndef RECORD_IMAGES_GLSL
#define RECORD_IMAGES_GLSL

vec4 LoadRecord(readonly uimageBuffer records, uint row)
{
    return uintBitsToFloat(imageLoad(records, int(row)));
}

uint LoadWord(readonly imageBuffer words, uint index)
{
    return floatBitsToUint(imageLoad(words, int(index)).x);
}

uvec2 LoadWordPair(readonly imageBuffer pairs, uint index)
{
    return floatBitsToUint(imageLoad(pairs, int(index)).xy);
}

#endif
