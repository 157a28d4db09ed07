// A sky from an equirectangular high-dynamic-range image of the scene's texture arrays.
#include "Environment.glsl"

// (texture array << 16) | slice.
uniform uint HDRIBuffer;
#include "TextureArrays.glsl"

layout(location = 0) in vec2 ScreenCoord;

layout(location = 0) out vec4 FragmentColor;

_kernel void DrawSky()
{
    // One level: the wrap of the longitude would pick the smallest mip along the seam. An image
    // that is in no array yet reads the empty sampler and shows nothing.
    const vec2 uv = EquirectangularCoordinates(ScreenDirection(ScreenCoord));
    const vec4 texel = textureLod(MAP_ARRAY(HDRIBuffer), vec3(uv, float(HDRIBuffer & 0xFFFFu)), 0.0);
    FragmentColor = HasMap(HDRIBuffer) ? vec4(SkyColor(texel.rgb), 1.0) : vec4(0.0, 0.0, 0.0, 1.0);
}
