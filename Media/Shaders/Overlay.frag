// The overlay: the texture, flat across the screen and stretched to its aspect, passed through
// the generator chain, scaled by the intensity and blended over the image. Its alpha weighs the
// blend. Without a texture the generators paint over opaque black, so that their colour shows
// whole with their default channels (red, green, blue); with nothing to show at all the effect
// binds a blend amount of 0.
#include "GeneratorLibrary.glsl"

uniform sampler2D DepthBuffer;
uniform sampler2D ColorBuffer;
uniform shader PixelShader;
uniform uint Texture;
uniform float TextureAspect;
uniform float Intensity;
uniform uint BlendMode;
uniform float BlendAmount;
uniform uint BlendChannels;

layout(location = 0) in vec2 ScreenTexCoord;

layout(location = 0) out vec4 FragmentColor;

_kernel void Overlay()
{
    const vec4 image = texelFetch(ColorBuffer, ivec2(gl_FragCoord.xy), 0);
    const vec2 size = vec2(textureSize(ColorBuffer, 0));
    const vec2 uv = ScreenTexCoord;
    const float stretch = (size.x / max(size.y, 1.0)) / TextureAspect;
    // Looked up whether or not there is a texture: see TextureArrays.glsl.
    const vec4 texel = SampleMap(Texture, vec2((uv.x - 0.5) * stretch + 0.5, uv.y));
    vec4 overlay = HasMap(Texture) ? texel : vec4(0.0, 0.0, 0.0, 1.0);
    overlay = PixelShader(uv, overlay);
    const float weight = BlendAmount * clamp(overlay.a, 0.0, 1.0);
    const vec4 blended = Blend(image, vec4(overlay.rgb * Intensity, image.a), BlendMode, weight, BlendChannels & 7u);
    FragmentColor = vec4(blended.rgb, image.a);
}
