// Particle lighting with volumetric shadows. ResolveShadows lights the alive particles of the
// masked emitters with one light, dimmed by the particle density between each particle and the
// light; ClearShadows gives them the ambient light alone when no light applies; PatchShadows
// dims the light's channel of the screen-space shadow mask where the particles stand between a
// surface and the light.
//
// PatchShadows runs one group per listed segment of 64 pixels of a row: MarkPatchSegments lists
// the segments whose surfaces may have the volume between them and the light, and
// WritePatchArgs turns their count into the dispatch. llvmpipe runs every line of a kernel for
// every pixel whatever its branches skip, so a pixel whose ray misses the volume costs nearly as
// much as one that marches through it; a segment left out costs nothing.
//
// The lighting of a particle is written by the first light of the frame (PerEmitterFlags 0,
// and no lighting shader before this one lit the emitter) as ambient plus that light, and
// every later light adds its share. The optical depth of a ray is the volume's density
// (particles per cell) summed over the cells it crosses, times the absorbance.
#include "DispatchGroups.glsl"
#include "GBufferLayout.glsl"
#include "PackedLight.glsl"
#include "ParticleAttributes.glsl"

const uint SHADED_LIGHTING = 4u;

uniform uint EmitterMask;
uniform uint PerEmitterFlags;
uniform vec3 Ambient;
uniform float Absorbance;
uniform float AbsorbanceScaleForGeometry;
uniform float AbsorbanceScaleForParticles;
uniform uvec2 BufferDimensions;

#if defined(FW_KERNEL_ResolveShadows) || defined(FW_KERNEL_PatchShadows) || defined(FW_KERNEL_MarkPatchSegments)
// The light's record through an image unit and the volume below through its texture views:
// llvmpipe reads a storage block one invocation at a time, and the march reads the volume at
// every step.
layout(rgba32ui) readonly uniform uimageBuffer LightDataBuffer;

PackedLightRecord CurrentLight()
{
    return LoadLightRecord(LightDataBuffer, 0u);
}

// The volume's values go by this program's names.
#define CellSize VolumeCellSize
#define TileSize VolumeTileSize
#define MaxTileCount VolumeMaxTileCount
#define PARTICLE_VOLUME_TEXTURE_VIEWS
#include "ParticleVolumeSampling.glsl"

// Full strength inside the inner radius, fading to nothing at the outer one, as the scene's
// lights fall off on surfaces.
float DistanceFalloff(PackedLightRecord light, float distanceSquared)
{
    const float outerSquared = light.m_outerRadius * light.m_outerRadius;
    if (distanceSquared >= outerSquared)
        return 0.0;
    const float fade = clamp((1.0 - distanceSquared / outerSquared) / max(1.0 - light.m_radiusRatio, 1e-4), 0.0, 1.0);
    return fade * fade;
}

// The light that arrives at a point, before the particles absorb any, with the unit direction
// towards the light and how far the light is along it.
vec3 IncidentLight(PackedLightRecord light, vec3 position, out vec3 toLight, out float lightDistance)
{
    if (light.m_type == LIGHT_TYPE_DIRECTIONAL)
    {
        toLight = -light.m_direction;
        lightDistance = 1e30;
        return light.m_color;
    }
    const vec3 offset = light.m_position - position;
    const float distanceSquared = dot(offset, offset);
    lightDistance = sqrt(distanceSquared);
    toLight = offset / max(lightDistance, 1e-6);
    float strength = DistanceFalloff(light, distanceSquared);
    if (light.m_type == LIGHT_TYPE_SPOT)
        strength *= smoothstep(light.m_spotOuterCosine, uintBitsToFloat(light.m_typeData), dot(-toLight, light.m_direction));
    return light.m_color * strength;
}

// Density summed along the ray in steps of one cell, in cells crossed, from the origin to
// `maxDistance` or the volume's far side, whichever comes first. The volume is blurred already,
// so each step reads the one cell it lands in: interpolating between eight cells made the whole
// lighting pass about three times dearer.
float OpticalDepth(vec3 origin, vec3 direction, float maxDistance)
{
    if (MaxTileCount == 0u || !(CellSize > 0.0))
        return 0.0;
    const SparseTileFrame frame = ParticleVolumeGetFrame();
    const vec3 upper = frame.origin + vec3(frame.dims) * (float(TileSize) * CellSize);
    const vec3 inverseDirection = 1.0 / direction;
    const vec3 t0 = (frame.origin - origin) * inverseDirection;
    const vec3 t1 = (upper - origin) * inverseDirection;
    const vec3 tNear = min(t0, t1);
    const vec3 tFar = max(t0, t1);
    const float enter = max(max(max(tNear.x, tNear.y), tNear.z), 0.0);
    const float leave = min(min(min(tFar.x, tFar.y), tFar.z), maxDistance);
    if (!(leave > enter))
        return 0.0;
    // A ray along the diagonal of a large volume must not stall the pass.
    const uint stepCount = min(uint(ceil((leave - enter) / CellSize)), 1024u);
    const float stepLength = (leave - enter) / float(max(stepCount, 1u));
    float depth = 0.0;
    for (uint i = 0u; i < stepCount; ++i)
        depth += ParticleVolumeDensity(origin + direction * (enter + (float(i) + 0.5) * stepLength));
    return depth * (stepLength / CellSize);
}
#endif

#if defined(FW_KERNEL_ResolveShadows) || defined(FW_KERNEL_ClearShadows)
layout(std430) readonly buffer EmitterBuffer
{
    uint Emitters[];
};

layout(std430) readonly buffer AliveListBuffer
{
    uint AliveList[];
};

layout(std430) readonly buffer AliveListCountBuffer
{
    uint AliveListCount;
};

layout(std430) readonly buffer PerEmitterCountBuffer
{
    uint PerEmitterCounts[];
};

layout(std430) readonly buffer PerEmitterIndexBuffer
{
    uint PerEmitterIndices[];
};

layout(std430) readonly buffer PerEmitterFlagsBuffer
{
    uint PerEmitterFlagBits[];
};

layout(std430) buffer LightingBuffer
{
    uvec2 Lighting[];
};

#include "ParticleSegments.glsl"

// The particle of this invocation, or all ones for none.
uint InvocationParticle()
{
    const uint place = AliveListPlace(LinearInvocationIndex());
    return place < AliveListCount ? AliveList[place] : 0xFFFFFFFFu;
}

// Whether a light already wrote this particle's lighting this frame.
bool IsLitThisFrame(uint particle)
{
    const uint emitter = Emitters[particle];
    return (PerEmitterFlags & SHADED_LIGHTING) != 0u ||
           (emitter < 32u && (PerEmitterFlagBits[emitter] & SHADED_LIGHTING) != 0u);
}
#endif

#ifdef FW_KERNEL_ClearShadows
_kernel void ClearShadows()
{
    const uint particle = InvocationParticle();
    if (particle == 0xFFFFFFFFu || IsLitThisFrame(particle))
        return;
    Lighting[particle] = PackParticleVec4(vec4(Ambient, 1.0));
}
#endif

#ifdef FW_KERNEL_ResolveShadows
layout(std430) readonly buffer PositionBuffer
{
    vec4 Positions[];
};

_kernel void ResolveShadows()
{
    const uint particle = InvocationParticle();
    if (particle == 0xFFFFFFFFu)
        return;
    const vec3 position = Positions[particle].xyz;
    const PackedLightRecord light = CurrentLight();
    vec3 toLight;
    float lightDistance;
    vec3 radiance = IncidentLight(light, position, toLight, lightDistance);
    if (any(greaterThan(radiance, vec3(0.0))))
        radiance *= exp(-Absorbance * AbsorbanceScaleForParticles * OpticalDepth(position, toLight, lightDistance));
    const vec3 previous = IsLitThisFrame(particle) ? UnpackParticleVec4(Lighting[particle]).rgb : Ambient;
    Lighting[particle] = PackParticleVec4(vec4(previous + radiance, 1.0));
}
#endif

#if defined(FW_KERNEL_PatchShadows) || defined(FW_KERNEL_MarkPatchSegments) || defined(FW_KERNEL_WritePatchArgs)
// The number of listed segments, then the segments, the segment's place in its row (in
// segments) in the low and its row in the high half.
layout(std430) buffer PatchSegmentBuffer
{
    uint PatchSegmentCount;
    uint PatchSegments[];
};

// The pixels of a segment, one group's width of PatchShadows.
const uint PATCH_SEGMENT_WIDTH = 64u;
#endif

#if defined(FW_KERNEL_PatchShadows) || defined(FW_KERNEL_MarkPatchSegments)
uniform mat4 ViewProjectionInverse;
uniform sampler2D DepthBuffer;

// The world position of a pixel centre of the frame at the depth-buffer value `depth`.
vec3 UnprojectPixel(vec2 pixelCentre, float depth)
{
    const vec2 ndc = pixelCentre / vec2(BufferDimensions) * 2.0 - 1.0;
    const vec4 world = ViewProjectionInverse * vec4(ndc, depth * 2.0 - 1.0, 1.0);
    return world.xyz / world.w;
}
#endif

#ifdef FW_KERNEL_MarkPatchSegments
// The distance from `point` to the segment from `start` to `end`.
float DistanceToSegment(vec3 point, vec3 start, vec3 end)
{
    const vec3 along = end - start;
    const float t = clamp(dot(point - start, along) / max(dot(along, along), 1e-30), 0.0, 1.0);
    return length(point - (start + along * t));
}

// The distance from `point` to the ray from `start` along the unit `direction`.
float DistanceToRay(vec3 point, vec3 start, vec3 direction)
{
    const float t = max(dot(point - start, direction), 0.0);
    return length(point - (start + direction * t));
}

// One invocation per segment. A segment is listed unless no ray of its pixels can come near the
// volume: its pixels' positions lie in the box of its ends at its nearest and farthest depth
// (half a cell more for the step off the surface), and a ray from any of them to the light stays
// within that box's radius of the ray from the box's centre, so a ray from the centre that passes
// farther than both radii from the volume's centre keeps every ray of the segment out of it.
_kernel void MarkPatchSegments()
{
    const uvec2 segment = gl_GlobalInvocationID.xy;
    const uint segmentsPerRow = (BufferDimensions.x + PATCH_SEGMENT_WIDTH - 1u) / PATCH_SEGMENT_WIDTH;
    if (segment.x >= segmentsPerRow || segment.y >= BufferDimensions.y)
        return;
    const PackedLightRecord light = CurrentLight();
    if (light.m_shadowCasterIndex < 0 || light.m_shadowCasterIndex >= 16 || MaxTileCount == 0u ||
        !(CellSize > 0.0))
        return;
    const uint first = segment.x * PATCH_SEGMENT_WIDTH;
    const uint last = min(first + PATCH_SEGMENT_WIDTH, BufferDimensions.x) - 1u;
    float nearest = 1.0;
    float farthest = 0.0;
    for (uint x = first; x <= last; ++x)
    {
        const float depth = texelFetch(DepthBuffer, ivec2(x, segment.y), 0).r;
        if (depth < 1.0)
        {
            nearest = min(nearest, depth);
            farthest = max(farthest, depth);
        }
    }
    if (nearest > farthest)
        return;
    const float row = float(segment.y) + 0.5;
    const vec3 corners[4] = vec3[4](UnprojectPixel(vec2(float(first) + 0.5, row), nearest),
                                    UnprojectPixel(vec2(float(last) + 0.5, row), nearest),
                                    UnprojectPixel(vec2(float(first) + 0.5, row), farthest),
                                    UnprojectPixel(vec2(float(last) + 0.5, row), farthest));
    vec3 low = corners[0];
    vec3 high = corners[0];
    for (int i = 1; i < 4; ++i)
    {
        low = min(low, corners[i]);
        high = max(high, corners[i]);
    }
    const vec3 centre = (low + high) * 0.5;
    const SparseTileFrame frame = ParticleVolumeGetFrame();
    const vec3 volumeExtent = vec3(frame.dims) * (float(TileSize) * CellSize);
    const vec3 volumeCentre = frame.origin + volumeExtent * 0.5;
    // Rounding in the positions and the distances is covered by a thousandth of their size.
    const float slack = 1e-3 * (length(centre) + length(volumeCentre) + length(high - low) + length(volumeExtent)) + CellSize;
    const float reach = length(high - low) * 0.5 + 0.5 * CellSize + length(volumeExtent) * 0.5 + slack;
    const float distance = light.m_type == LIGHT_TYPE_DIRECTIONAL
                               ? DistanceToRay(volumeCentre, centre, -light.m_direction)
                               : DistanceToSegment(volumeCentre, centre, light.m_position);
    if (distance <= reach)
        PatchSegments[atomicAdd(PatchSegmentCount, 1u)] = segment.x | (segment.y << 16);
}
#endif

#ifdef FW_KERNEL_WritePatchArgs
layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommands[];
};

_kernel void WritePatchArgs()
{
    const uvec3 groups = SplitGroups(PatchSegmentCount);
    DispatchCommands[0] = PatchSegmentCount == 0u ? 0u : groups.x;
    DispatchCommands[1] = groups.y;
    DispatchCommands[2] = groups.z;
}
#endif

#ifdef FW_KERNEL_PatchShadows
uniform sampler2D NormalBuffer;
layout(rgba8) uniform image2DArray RWShadowBuffer;

// One group per listed segment.
_kernel void PatchShadows()
{
    // Read before any branch: llvmpipe reads a storage block at one address for all invocations
    // only there.
    const uint entry = LinearGroupIndex();
    const uint count = PatchSegmentCount;
    const uint segment = PatchSegments[min(entry, max(count, 1u) - 1u)];
    if (entry >= count)
        return;
    const uvec2 pixel = uvec2((segment & 0xFFFFu) * PATCH_SEGMENT_WIDTH + gl_LocalInvocationID.x, segment >> 16);
    const PackedLightRecord light = CurrentLight();
    const int channel = light.m_shadowCasterIndex;
    if (any(greaterThanEqual(pixel, BufferDimensions)) || channel < 0 || channel >= 16)
        return;
    const float depth = texelFetch(DepthBuffer, ivec2(pixel), 0).r;
    if (depth >= 1.0)
        return;
    const vec3 normal = DecodeNormal(texelFetch(NormalBuffer, ivec2(pixel), 0).xyz);
    // Half a cell off the surface, so that particles resting on it do not shadow it from below.
    const vec3 position = UnprojectPixel(vec2(pixel) + 0.5, depth) + normal * (0.5 * VolumeCellSize);
    vec3 toLight;
    float lightDistance;
    IncidentLight(light, position, toLight, lightDistance);
    const float transmittance =
        exp(-Absorbance * AbsorbanceScaleForGeometry * OpticalDepth(position, toLight, lightDistance));
    if (transmittance >= 1.0)
        return;
    const ivec3 texel = ivec3(pixel, channel >> 2);
    vec4 visibility = imageLoad(RWShadowBuffer, texel);
    visibility[channel & 3] *= transmittance;
    imageStore(RWShadowBuffer, texel, visibility);
}
#endif
