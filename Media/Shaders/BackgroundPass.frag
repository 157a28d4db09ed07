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
    vec4 color = vec4(BackgroundColor, 1.0);
    if (HasMap(Background))
    {
        if (ProjectionMode == 1u)
        {
            color = SampleMap(Background, EquirectangularCoordinates(ScreenDirection(ScreenCoord)));
        }
        else
        {
            const float stretch = (ViewportWidthHeight.x / max(ViewportWidthHeight.y, 1.0)) / BackgroundAspect;
            color = SampleMap(Background, vec2((uv.x - 0.5) * stretch + 0.5, uv.y));
        }
    }
    color.rgb *= BackgroundIntensity;
    FragmentColor = PixelShader(uv, color);
}
