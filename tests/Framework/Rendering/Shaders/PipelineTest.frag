uniform vec4 Color;
uniform vec2 ViewportWidthHeight;

layout(location = 0) out vec4 FragmentColor;

_kernel void DrawTriangle()
{
    FragmentColor = Color;
}

// The size the pipeline reports for the target, scaled into 0..1 per 256 pixels.
_kernel void DrawViewportSize()
{
    FragmentColor = vec4(ViewportWidthHeight / 256.0, 0.0, 1.0);
}
