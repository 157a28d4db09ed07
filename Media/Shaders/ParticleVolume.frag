// The debug view of a particle volume: each pixel marches the camera ray through the volume's
// box and shows the density it crosses in white over the occupied tiles it passes in blue;
// black outside the volume. It reads the volume through the buffers' texture views, as readers
// short of storage blocks do.
#include "Environment.glsl"
#define PARTICLE_VOLUME_TEXTURE_VIEWS
#include "ParticleVolumeSampling.glsl"

layout(location = 0) in vec2 ScreenCoord;

layout(location = 0) out vec4 FragmentColor;

const int DEBUG_STEP_COUNT = 128;

_kernel void DebugParticleTiles()
{
    const SparseTileFrame frame = ParticleVolumeGetFrame();
    const vec3 boxMin = frame.origin;
    const vec3 boxMax = frame.origin + vec3(frame.dims) * (CellSize * float(TileSize));
    const vec3 direction = ScreenDirection(ScreenCoord);
    const vec3 inverse = 1.0 / direction;
    const vec3 t0 = (boxMin - Eye) * inverse;
    const vec3 t1 = (boxMax - Eye) * inverse;
    const vec3 tNear = min(t0, t1);
    const vec3 tFar = max(t0, t1);
    const float enter = max(max(max(tNear.x, tNear.y), tNear.z), 0.0);
    const float leave = min(min(tFar.x, tFar.y), tFar.z);
    if (any(lessThanEqual(frame.dims, ivec3(0))) || !(leave > enter))
    {
        FragmentColor = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    const float stepLength = (leave - enter) / float(DEBUG_STEP_COUNT);
    float density = 0.0;
    float occupied = 0.0;
    for (int i = 0; i < DEBUG_STEP_COUNT; ++i)
    {
        const vec3 position = Eye + direction * (enter + (float(i) + 0.5) * stepLength);
        const ivec3 cell = SparseTileCell(frame, position);
        occupied += ParticleVolumeCellIndex(frame, cell) != 0xFFFFFFFFu ? 1.0 : 0.0;
        density += ParticleVolumeCellDensity(frame, cell) * stepLength / CellSize;
    }
    const float opacity = 1.0 - exp(-density * 0.1);
    const vec3 tiles = vec3(0.05, 0.1, 0.4) * min(occupied / float(DEBUG_STEP_COUNT) * 4.0, 1.0);
    FragmentColor = vec4(mix(tiles, vec3(1.0), opacity), 1.0);
}
