// The GUI's own vertices: a position in pixels, a font-atlas coordinate and a packed colour.
layout(location = 0) in vec2 Position;
layout(location = 2) in vec2 TexCoord;
layout(location = 3) in vec4 Color;

uniform mat4 ProjectionMatrix;

layout(location = 0) out vec2 GuiTexCoord;
layout(location = 1) out vec4 GuiColor;

_kernel void RenderGui()
{
    GuiTexCoord = TexCoord;
    GuiColor = Color;
    gl_Position = ProjectionMatrix * vec4(Position, 0.0, 1.0);
}
