// Scatters the materials that changed this frame into the material buffer: record i of the
// source goes to the slot of its material id.
layout(std430) writeonly buffer MaterialDstBuffer
{
    uvec4 MaterialDstRecords[];
};

layout(std430) readonly buffer MaterialSrcBuffer
{
    uvec4 MaterialSrcRecords[];
};

layout(std430) readonly buffer MaterialIdBuffer
{
    uint MaterialIds[];
};

uniform uint MaterialCount;

// A material record is 64 bytes: four vectors of four words.
const uint MATERIAL_RECORD_VECTORS = 4;

_kernel void UpdateMaterials()
{
    const uint i = gl_GlobalInvocationID.x;
    if (i >= MaterialCount)
        return;
    const uint destination = MaterialIds[i] * MATERIAL_RECORD_VECTORS;
    const uint source = i * MATERIAL_RECORD_VECTORS;
    for (uint v = 0; v < MATERIAL_RECORD_VECTORS; ++v)
        MaterialDstRecords[destination + v] = MaterialSrcRecords[source + v];
}
