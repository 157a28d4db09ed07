// Marks the pixels whose surface the previous frame did not show: 1 where the history at the
// pixel's previous position belongs to another surface (or lies off screen), 0 where it can be
// reused. With USE_DEPTH the surface's distance must match the previous depth there, with
// USE_NORMALS its normal the normal there.
#include "DenoisingCommon.glsl"
#include "GBufferLayout.glsl"

uniform sampler2D DepthBuffer;
uniform sampler2D NormalBuffer;
uniform sampler2D VelocityBuffer;
uniform sampler2D PreviousDepthBuffer;
uniform sampler2D PreviousNormalBuffer;
layout(r8) uniform writeonly image2D RWDisocclusionMask;

uniform mat4 ViewProjectionInverse;
uniform mat4 PreviousView;

// How far, relative to the distance, the previous depth may stray before it is another surface.
const float DEPTH_TOLERANCE = 0.05;
const float NORMAL_TOLERANCE = 0.8;

bool Disoccluded(ivec2 pixel, ivec2 size)
{
    const vec2 velocity = texelFetch(VelocityBuffer, pixel, 0).xy;
    const vec2 uv = (vec2(pixel) + 0.5) / vec2(size);
    const vec2 previousUv = uv - velocity;
    if (any(lessThan(previousUv, vec2(0.0))) || any(greaterThanEqual(previousUv, vec2(1.0))))
        return true;
    const ivec2 previous = ivec2(previousUv * vec2(size));

#ifdef USE_DEPTH
    const float depth = texelFetch(DepthBuffer, pixel, 0).r;
    const float previousDepth = texelFetch(PreviousDepthBuffer, previous, 0).r;
    // Background stays background; anything else that meets it changed surface.
    const bool background = depth >= 1.0;
    if (background != (previousDepth >= 1.0))
        return true;
    if (!background)
    {
        // Where this point stood from the previous camera.
        const vec4 world = ViewProjectionInverse * vec4(uv * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
        const float expected = -(PreviousView * vec4(world.xyz / world.w, 1.0)).z;
        const float found = ViewDistance(previousDepth);
        if (abs(expected - found) > DEPTH_TOLERANCE * max(expected, found))
            return true;
    }
#endif

#ifdef USE_NORMALS
    const vec3 normal = DecodeNormal(texelFetch(NormalBuffer, pixel, 0).xyz);
    const vec3 previousNormal = DecodeNormal(texelFetch(PreviousNormalBuffer, previous, 0).xyz);
    if (dot(normal, previousNormal) < NORMAL_TOLERANCE)
        return true;
#endif
    return false;
}

_kernel void WriteDisocclusionMask()
{
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(RWDisocclusionMask);
    if (any(greaterThanEqual(pixel, size)))
        return;
    imageStore(RWDisocclusionMask, pixel, vec4(Disoccluded(pixel, size) ? 1.0 : 0.0));
}
