// A lens disperses light: red lands further out than green and blue further in, the more so the
// further from the centre. Each channel is read along its own displacement and blurred along it.
#include "Compositing.glsl"

uniform sampler2D ColorBuffer;
uniform float Strength;
uniform float Falloff;
uniform float BlendAmount;
uniform uint BlendChannels;

layout(location = 0) in vec2 ScreenTexCoord;

layout(location = 0) out vec4 FragmentColor;

// The displacement at the border, as a fraction of the distance from the centre.
const float BORDER_DISPLACEMENT = 0.06;
const int TAP_COUNT = 4;

_kernel void ChromaticDispersion()
{
    const vec4 original = texture(ColorBuffer, ScreenTexCoord);
    const vec2 fromCenter = ScreenTexCoord - 0.5;
    const float distance = min(length(fromCenter) * 2.0, 1.0);
    const vec2 displacement = fromCenter * BORDER_DISPLACEMENT * Strength * pow(distance, max(Falloff, 0.0));
    // Red is read from further in, so it shows further out; blue the other way.
    vec3 color = vec3(0.0);
    for (int i = 1; i <= TAP_COUNT; ++i)
    {
        const float t = float(i) / float(TAP_COUNT);
        color.r += texture(ColorBuffer, ScreenTexCoord - displacement * t).r;
        color.b += texture(ColorBuffer, ScreenTexCoord + displacement * t).b;
    }
    color.rb /= float(TAP_COUNT);
    color.g = original.g;
    FragmentColor = vec4(BlendIntoChannels(original.rgb, color, BlendAmount, BlendChannels), original.a);
}
