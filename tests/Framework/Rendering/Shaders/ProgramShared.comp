// Reads shared parameters that the pipeline fills from engine state.
layout(std430) buffer Output
{
    uint OutputValues[];
};

uniform uint Frame;
uniform vec2 ScreenWidthHeight;
uniform vec3 Eye;
uniform vec2 NearFar;
uniform samplerBuffer MaterialBuffer;
// A shared buffer read as a storage block instead of through its texture view.
layout(std430) readonly buffer TileBuffer
{
    uint Tiles[];
};
// Shared buffers read through image units, in the unsigned format of their views' texel size.
layout(rgba32ui) readonly uniform uimageBuffer LightBuffer;
layout(r32ui) readonly uniform uimageBuffer LightListBuffer;

_kernel void ReadShared()
{
    OutputValues[0] = Frame;
    OutputValues[1] = uint(ScreenWidthHeight.x);
    OutputValues[2] = uint(ScreenWidthHeight.y);
    OutputValues[3] = uint(Eye.x);
    OutputValues[4] = uint(Eye.z);
    OutputValues[5] = uint(NearFar.y);
    OutputValues[6] = uint(texelFetch(MaterialBuffer, 2).x);
    OutputValues[7] = Tiles[1];
    const uvec4 record = imageLoad(LightBuffer, 1);
    OutputValues[8] = record.x;
    OutputValues[9] = record.y;
    OutputValues[10] = record.z;
    OutputValues[11] = record.w;
    OutputValues[12] = imageLoad(LightListBuffer, 2).x;
    OutputValues[13] = imageLoad(LightBuffer, 1000).x;
}
