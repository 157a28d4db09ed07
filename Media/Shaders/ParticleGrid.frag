// The debug view of a particle grid: the cell lines in their own colour.
layout(location = 0) in vec4 CellColor;

layout(location = 0) out vec4 FragmentColor;

_kernel void DebugParticleGrid()
{
    FragmentColor = CellColor;
}
