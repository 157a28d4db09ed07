// The radiance cache's debug view: each cell's square in its radiance.
layout(location = 0) flat in vec3 CellRadiance;

layout(location = 0) out vec4 FragmentColor;

_kernel void DebugRadianceCells()
{
    FragmentColor = vec4(CellRadiance, 1.0);
}
