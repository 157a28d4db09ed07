// The vertex half of the passes that draw the fullscreen triangle of the default meshes:
// attribute 0 is the position, 2 the texture coordinates, which run from 0 to 1 over the
// viewport.
layout(location = 0) in vec3 Position;
layout(location = 2) in vec2 TexCoord;

layout(location = 0) out vec2 ScreenTexCoord;

void EmitFullscreenTriangle()
{
    ScreenTexCoord = TexCoord;
    gl_Position = vec4(Position.xy, 0.0, 1.0);
}
