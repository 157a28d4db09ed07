// Draws of the vertex data store: attribute 0 is the position, 2 the texture coordinates and
// 4 the draw id that indexes the draw's 16 constant words.
layout(location = 0) in vec3 Position;
layout(location = 2) in vec2 TexCoord;
layout(location = 4) in int DrawId;

layout(std430) readonly buffer ConstantBuffer
{
    uint Constants[];
};

out vec2 VertexTexCoord;
flat out int VertexDrawId;

// Moved along x by the translation in the draw's constant word 3.
_kernel void DrawTranslated()
{
    const float offset = uintBitsToFloat(Constants[16 * DrawId + 3]);
    gl_Position = vec4(Position.x + offset, Position.y, 0.5, 1.0);
    VertexDrawId = DrawId;
}

_kernel void DrawTexCoords()
{
    gl_Position = vec4(Position, 1.0);
    VertexTexCoord = TexCoord;
}
