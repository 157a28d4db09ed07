// The particle renderers' fragment stage, written premultiplied for blending with one and one
// minus the source alpha. RenderPoint: the point's colour through its texture tile, or shaped as
// a round blob when it has no texture. RenderLine: the line's colour as it is.
layout(location = 0) out vec4 FragmentColor;

#ifdef FW_KERNEL_RenderPoint
#include "TextureCacheSampling.glsl"

// Width of the blob's soft edge as a share of its radius: 0 is a hard disc.
uniform float BlobSmoothness;
uniform uint ParticleTexture;

layout(location = 0) in vec2 PointCoord;
layout(location = 1) in vec2 SpriteTexCoord;
layout(location = 2) flat in vec4 PointColor;

float BlobCoverage(float radius)
{
    const float t = clamp((1.0 - radius) / max(BlobSmoothness, 1e-4), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

_kernel void RenderPoint()
{
    vec4 color = PointColor;
    // Looked up whether or not there is a texture: see TextureArrays.glsl.
    const vec4 texel = SampleMap(ParticleTexture, SpriteTexCoord);
    if (HasMap(ParticleTexture))
        color *= texel;
    else
        color.a *= BlobCoverage(length(PointCoord));
    FragmentColor = vec4(color.rgb * color.a, color.a);
}
#endif

#ifdef FW_KERNEL_RenderLine
layout(location = 0) in vec4 LineColor;

_kernel void RenderLine()
{
    FragmentColor = vec4(LineColor.rgb * LineColor.a, LineColor.a);
}
#endif
