// Shapes sample the atlas's white texel, text its glyph coverage; both tint by the vertex colour.
uniform sampler2D FontBuffer;

layout(location = 0) in vec2 GuiTexCoord;
layout(location = 1) in vec4 GuiColor;

layout(location = 0) out vec4 FragmentColor;

_kernel void RenderGui()
{
    FragmentColor = GuiColor * texture(FontBuffer, GuiTexCoord);
}
