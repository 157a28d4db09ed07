in vec2 VertexTexCoord;
flat in int VertexDrawId;

layout(location = 0) out vec4 FragmentColor;

// Red holds the draw id plus one, exactly, in an 8-bit target.
_kernel void DrawTranslated()
{
    FragmentColor = vec4(float(VertexDrawId + 1) / 255.0, 0.0, 0.0, 1.0);
}

_kernel void DrawTexCoords()
{
    FragmentColor = vec4(VertexTexCoord, 0.0, 1.0);
}
