// The radiance cache's debug view: every instance of the default quad is one cache entry, drawn
// as a camera-facing square the size of its cell at the cell's centre, in the cell's radiance.
// Free entries collapse to nothing.
#include "RadianceRecords.glsl"

layout(location = 0) in vec3 Position;

uniform mat4 ViewProjection;
uniform mat4 ViewInverse;
uniform uint NumEntriesPerCell;
uniform uint CellCount;

layout(std430) readonly buffer RadianceHashBuffer
{
    uint RadianceHash[];
};

layout(std430) readonly buffer RadianceValueBuffer
{
    uvec2 RadianceValues[];
};

layout(location = 0) flat out vec3 CellRadiance;

const uint HASH_HEADER_WORDS = 3u;

_kernel void DebugRadianceCells()
{
    const uint entries = CellCount * NumEntriesPerCell;
    const uint entry = uint(gl_InstanceID);
    CellRadiance = vec3(0.0);
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    if (entry >= entries || uint(RadianceValues.length()) < entries ||
        uint(RadianceHash.length()) < HASH_HEADER_WORDS + 12u * entries ||
        RadianceHash[HASH_HEADER_WORDS + entry] == 0u)
        return;
    const int level = int(RadianceHash[HASH_HEADER_WORDS + 6u * entries + entry] >> 8u) - 128;
    const vec3 centre = uintBitsToFloat(uvec3(RadianceHash[HASH_HEADER_WORDS + 9u * entries + entry],
                                              RadianceHash[HASH_HEADER_WORDS + 10u * entries + entry],
                                              RadianceHash[HASH_HEADER_WORDS + 11u * entries + entry]));
    const float halfSize = 0.5 * exp2(float(level));
    const vec3 right = ViewInverse[0].xyz;
    const vec3 up = ViewInverse[1].xyz;
    const vec3 world = centre + (Position.x * right + Position.y * up) * halfSize;
    CellRadiance = UnpackRadiance(RadianceValues[entry]);
    gl_Position = ViewProjection * vec4(world, 1.0);
}
