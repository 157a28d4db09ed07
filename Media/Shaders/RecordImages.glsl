// Records read from buffers through image units declared
// "layout(rgba32ui) readonly uniform uimageBuffer": texels of four words, loaded as integers so
// that every bit of a record comes through. llvmpipe reads a storage block one invocation at a
// time, an image for all of them at once. Past the end, a record reads zero.
#ifndef RECORD_IMAGES_GLSL
#define RECORD_IMAGES_GLSL

vec4 LoadRecord(readonly uimageBuffer records, uint row)
{
    return uintBitsToFloat(imageLoad(records, int(row)));
}

#endif
