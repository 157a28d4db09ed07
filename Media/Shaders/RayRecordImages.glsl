// Rays (two texels each) and closest hits (one) read through their buffers' own views as images
// declared "layout(rgba32ui) readonly uniform uimageBuffer" (see RecordImages.glsl). After
// Raytracing.glsl, whose records these are.
#ifndef RAY_RECORD_IMAGES_GLSL
#define RAY_RECORD_IMAGES_GLSL

#include "RecordImages.glsl"

Ray LoadRay(readonly uimageBuffer rays, uint index)
{
    const vec4 first = LoadRecord(rays, index * 2u);
    const vec4 second = LoadRecord(rays, index * 2u + 1u);
    return Ray(first.xyz, first.w, second.xyz, second.w);
}

ClosestHit LoadClosestHit(readonly uimageBuffer hits, uint index)
{
    const uvec4 words = imageLoad(hits, int(index));
    return ClosestHit(uintBitsToFloat(words.x), words.y, words.z, words.w);
}

#endif
