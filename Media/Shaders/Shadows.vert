#include "FullscreenTriangle.glsl"

#ifdef FW_KERNEL_DrawShadowsInVolume
uniform mat4 ViewProjection;
// The light's volume as the engine placed the default cube's corners (-1 to 1) on what the light
// can reach: the corners with -z, then those with +z, each in the order -x -y, +x -y, -x +y, +x +y.
uniform mat4 VolumeLowCorners;
uniform mat4 VolumeHighCorners;

// The volume's faces away from the eye cover every pixel whose surface may lie inside it.
_kernel void DrawShadowsInVolume()
{
    const int corner = (Position.x > 0.0 ? 1 : 0) + (Position.y > 0.0 ? 2 : 0);
    ScreenTexCoord = vec2(0.0);
    gl_Position = ViewProjection * (Position.z > 0.0 ? VolumeHighCorners[corner] : VolumeLowCorners[corner]);
}
#endif

// The triangle's depth in [-1, 1]: a directional light's passes place it at the far end of its
// cascades, where a depth test picks the pixels on either side of it.
uniform float FullscreenDepth;

void EmitTriangleAtDepth()
{
    EmitFullscreenTriangle();
    gl_Position.z = FullscreenDepth;
}

_kernel void ClearShadows()
{
    EmitTriangleAtDepth();
}

_kernel void DrawShadows()
{
    EmitTriangleAtDepth();
}

_kernel void InitializeShadowMoments()
{
    EmitFullscreenTriangle();
}

_kernel void PopulateShadowMoments()
{
    EmitFullscreenTriangle();
}
