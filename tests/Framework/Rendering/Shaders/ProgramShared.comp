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
}
