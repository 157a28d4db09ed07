// Walks a particle grid as the fluid solver's kernels do: for each query point, the particles
// of the grid within Radius of it, counted, with the sum of their indices. ReadGridBlocks reads
// the grid through storage blocks, ReadGridViews through the buffers' texture views.
#ifdef FW_KERNEL_ReadGridViews
#define PARTICLE_GRID_TEXTURE_VIEWS
#endif
#include "ParticleGridSampling.glsl"

uniform float Radius;

layout(std430) readonly buffer PositionBuffer
{
    vec4 Positions[];
};

layout(std430) readonly buffer QueryBuffer
{
    vec4 Queries[];
};

layout(std430) writeonly buffer Output
{
    uvec2 Found[];
};

void ReadGrid()
{
    const uint query = gl_GlobalInvocationID.x;
    if (query >= uint(Queries.length()))
        return;
    const vec3 centre = Queries[query].xyz;
    const SparseTileFrame frame = ParticleGridGetFrame();
    const ivec3 low = SparseTileCell(frame, centre - Radius);
    const ivec3 high = SparseTileCell(frame, centre + Radius);
    uvec2 found = uvec2(0u);
    for (int z = low.z; z <= high.z; ++z)
        for (int y = low.y; y <= high.y; ++y)
            for (int x = low.x; x <= high.x; ++x)
            {
                const uvec2 range = ParticleGridCellParticles(frame, ivec3(x, y, z));
                for (uint i = range.x; i < range.x + range.y; ++i)
                {
                    const uint particle = ParticleGridParticle(i);
                    const vec3 offset = Positions[particle].xyz - centre;
                    if (dot(offset, offset) <= Radius * Radius)
                        found += uvec2(1u, particle);
                }
            }
    Found[query] = found;
}

_kernel void ReadGridBlocks()
{
    ReadGrid();
}

_kernel void ReadGridViews()
{
    ReadGrid();
}
