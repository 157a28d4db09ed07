// One triangle over the whole target, from the vertex index alone.
void EmitTriangle()
{
    vec2 position = vec2((gl_VertexID & 1) * 4 - 1, (gl_VertexID & 2) * 2 - 1);
    gl_Position = vec4(position, 0.5, 1.0);
}

_kernel void DrawTriangle()
{
    EmitTriangle();
}

_kernel void DrawViewportSize()
{
    EmitTriangle();
}
