// Units and binding points written in the shader that collide on purpose; the pipeline moves
// the later ones of each kind past the earlier ones.
layout(binding = 0) uniform sampler2D TextureA;
layout(binding = 0) uniform sampler2D TextureB;
layout(binding = 2) uniform sampler2D Textures[4];
layout(binding = 3) uniform sampler2D TextureC;
layout(binding = 0, r32ui) uniform readonly uimage2D ImageA;
layout(binding = 0, r32ui) uniform readonly uimage2D ImageB;

layout(std430, binding = 1) buffer BufferA
{
    uint ValuesA[];
};

layout(std430, binding = 1) buffer BufferB
{
    uint ValuesB[];
};

layout(std140, binding = 1) uniform BlockA
{
    uint ValueA;
};

uniform dmat4 DoubleMatrix;

_kernel void UseAll()
{
    vec4 sum = texelFetch(TextureA, ivec2(0), 0) + texelFetch(TextureB, ivec2(0), 0) +
               texelFetch(TextureC, ivec2(0), 0);
    for (int i = 0; i < 4; ++i)
        sum += texelFetch(Textures[i], ivec2(0), 0);
    ValuesA[0] = uint(sum.x) + imageLoad(ImageA, ivec2(0)).x + imageLoad(ImageB, ivec2(0)).x + ValuesB[0] + ValueA;
}

_kernel void UseDoubleMatrix()
{
    ValuesA[0] = uint(DoubleMatrix[0][0]);
}
