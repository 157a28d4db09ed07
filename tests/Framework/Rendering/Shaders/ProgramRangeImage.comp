// Reads the first record and the record count of a buffer range bound as an unsigned image.
layout(std430) buffer Output
{
    uint OutputValues[];
};

layout(rgba32ui) readonly uniform uimageBuffer Records;

_kernel void ReadRange()
{
    const uvec4 first = imageLoad(Records, 0);
    OutputValues[0] = first.x;
    OutputValues[1] = first.w;
    OutputValues[2] = uint(imageSize(Records));
}
