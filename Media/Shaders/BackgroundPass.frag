// The scene's background where no surface was drawn: the texture flat across the screen with
// its aspect, or around the viewer (the aspect then has no part), else the colour; scaled by
// the intensity and passed through the generator chain. HAS_BACKGROUND_MAP is on when there is a
// texture, BACKGROUND_AROUND_VIEWER when it is projected around the viewer.
#include "Environment.glsl"
#include "GeneratorLibrary.glsl"

uniform shader PixelShader;
uniform uint Background;
uniform vec3 BackgroundColor;
uniform float BackgroundAspect;
uniform float BackgroundIntensity;
uniform vec2 ViewportWidthHeight;

layout(location = 0) in vec2 ScreenCoord;

layout(location = 0) out vec4 FragmentColor;

// The texture's coordinates and their projection are switches of the program rather than
// choices at each pixel: llvmpipe evaluates both sides of a choice, and the projection around the
// viewer (a direction, an arctangent and an arccosine a pixel) cost about half of the pass where
// the show's backgrounds are plain colours.
_kernel void BackgroundPass()
{
    const vec2 uv = ScreenCoord * 0.5 + 0.5;
#ifdef HAS_BACKGROUND_MAP
#ifdef BACKGROUND_AROUND_VIEWER
    const vec2 textureUv = EquirectangularCoordinates(ScreenDirection(ScreenCoord));
#else
    const float stretch = (ViewportWidthHeight.x / max(ViewportWidthHeight.y, 1.0)) / BackgroundAspect;
    const vec2 textureUv = vec2((uv.x - 0.5) * stretch + 0.5, uv.y);
#endif
    vec4 color = SampleMap(Background, textureUv);
#else
    vec4 color = vec4(BackgroundColor, 1.0);
#endif
    color.rgb *= BackgroundIntensity;
    FragmentColor = PixelShader(uv, color);
}
