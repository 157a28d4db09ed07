// The user shader bound to "Transform" becomes the function Transform.
layout(std430) buffer Output
{
    uint OutputValues[];
};

uniform uint Count;
uniform shader Transform;

_kernel void Apply()
{
    uint i = gl_GlobalInvocationID.x;
    if (i < Count)
        OutputValues[i] = Transform(i);
}
