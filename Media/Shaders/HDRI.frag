// A sky from an equirectangular high-dynamic-range image of the scene's texture arrays.
#include "Environment.glsl"

// (texture array << 16) | slice.
uniform uint HDRIBuffer;
uniform sampler2DArray TextureCache[20];

layout(location = 0) in vec2 ScreenCoord;

layout(location = 0) out vec4 FragmentColor;

_kernel void DrawSky()
{
    const uint array = HDRIBuffer >> 16;
    // An image that is in no array yet shows nothing rather than reading an unbound unit.
    if (array >= 20u)
    {
        FragmentColor = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    // One level: the wrap of the longitude would pick the smallest mip along the seam.
    const vec2 uv = EquirectangularCoordinates(ScreenDirection(ScreenCoord));
    FragmentColor =
        vec4(SkyColor(textureLod(TextureCache[array], vec3(uv, float(HDRIBuffer & 0xFFFFu)), 0.0).rgb), 1.0);
}
