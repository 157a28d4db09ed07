// The vertex half of every full-screen pass: the default fullscreen triangle, passing its
// normalised device coordinates on. The depth is the far plane, so that a pass tested for
// equality against a cleared depth buffer only touches what no surface covers.
layout(location = 0) in vec3 Position;

layout(location = 0) out vec2 ScreenCoord;

void EmitFullscreenVertex()
{
    ScreenCoord = Position.xy;
    gl_Position = vec4(Position.xy, 1.0, 1.0);
}
