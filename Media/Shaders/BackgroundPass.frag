// The scene's background where no surface was drawn: the texture flat across the screen with
// its aspect, or around the viewer (the aspect then has no part), else the colour; scaled by
// the intensity and passed through the generator chain.
#include "Environment.glsl"
#include "GeneratorLibrary.glsl"

uniform shader PixelShader;
uniform uint Background;
uniform uint ProjectionMode;
uniform vec3 BackgroundColor;
uniform float BackgroundAspect;
uniform float BackgroundIntensity;
uniform vec2 ViewportWidthHeight;

layout(location = 0) in vec2 ScreenCoord;

layout(location = 0) out vec4 FragmentColor;

_kernel void BackgroundPass()
{
    const vec2 uv = ScreenCoord * 0.5 + 0.5;
    const float stretch = (ViewportWidthHeight.x / max(ViewportWidthHeight.y, 1.0)) / BackgroundAspect;
    const vec2 textureUv = ProjectionMode == 1u ? EquirectangularCoordinates(ScreenDirection(ScreenCoord))
                                                : vec2((uv.x - 0.5) * stretch + 0.5, uv.y);
    // Looked up whether or not there is a texture: see TextureArrays.glsl.
    const vec4 texel = SampleMap(Background, textureUv);
    vec4 color = HasMap(Background) ? texel : vec4(BackgroundColor, 1.0);
    color.rgb *= BackgroundIntensity;
    FragmentColor = PixelShader(uv, color);
}
