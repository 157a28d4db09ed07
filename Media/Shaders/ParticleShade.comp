// The colour kernels of the particle shaders: one invocation per alive particle of the emitters
// in EmitterMask. Each kernel turns its particle into a colour (a scalar through the generated
// ramp "ColorShader", or a texture sample), then blends it into the particle's colour.
//
// First write: an emitter whose flag 2 is clear has had no colour shader yet this frame, so its
// particles start from their initial colour; later shaders of the frame blend over the colour
// the earlier ones left.
#include "DispatchGroups.glsl"
#include "GeneratorLibrary.glsl"
#include "ParticleAttributes.glsl"

uniform shader ColorShader;

layout(std430) readonly buffer EmitterBuffer
{
    uint Emitters[];
};

layout(std430) buffer ColorBuffer
{
    uvec2 Colors[];
};

layout(std430) readonly buffer InitialColorBuffer
{
    uvec2 InitialColors[];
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
    uint PerEmitterFlags[];
};

layout(std430) readonly buffer AliveListBuffer
{
    uint AliveList[];
};

layout(std430) readonly buffer AliveListCountBuffer
{
    uint AliveListCount;
};

#if defined(FW_KERNEL_ShadeDistance) || defined(FW_KERNEL_ShadeImage)
layout(std430) readonly buffer PositionBuffer
{
    vec4 Positions[];
};

layout(std430) readonly buffer InitialPositionBuffer
{
    vec4 InitialPositions[];
};

uniform mat4 Transform;
#endif

#ifdef FW_KERNEL_ShadeDensity
layout(std430) readonly buffer PositionBuffer
{
    vec4 Positions[];
};
#endif

uniform uint EmitterMask;
uniform uint BlendMode;
uniform float BlendAmount;
uniform uint BlendChannels;
uniform uint UseAlphaAsBlendMask;
uniform float Intensity;

const uint SHADED_COLOR = 2u;
const uint ALL_EMITTERS = 0xFFFFFFFFu;
const uint SHADING_TYPE_INITIAL_POSITION = 1u;

#include "ParticleSegments.glsl"

// The particle of this invocation, or all ones past the selected particles.
uint SelectedParticle()
{
    const uint place = AliveListPlace(LinearInvocationIndex());
    return place < AliveListCount ? AliveList[place] : 0xFFFFFFFFu;
}

// The colour this shader blends over.
vec4 StartColor(uint particle)
{
    const uint emitter = Emitters[particle] & 31u;
    const bool written = (PerEmitterFlags[emitter] & SHADED_COLOR) != 0u;
    return UnpackParticleVec4(written ? Colors[particle] : InitialColors[particle]);
}

// The shaded colour src, scaled by the intensity, over the particle's colour dst. With the alpha
// as blend mask, src's alpha weighs the blend amount.
void BlendIntoParticle(uint particle, vec4 dst, vec4 src)
{
    src.rgb *= Intensity;
    const float amount = UseAlphaAsBlendMask != 0u ? BlendAmount * clamp(src.a, 0.0, 1.0) : BlendAmount;
    Colors[particle] = PackParticleVec4(Blend(dst, src, BlendMode, amount, BlendChannels));
}

// The ramp's colour at s, which the ramp's generators paint over white.
vec4 RampColor(float s)
{
    vec4 color = vec4(1.0);
    ColorShader(s, color);
    return color;
}

#if defined(FW_KERNEL_ShadeDistance) || defined(FW_KERNEL_ShadeImage)
vec3 ShadingPosition(uint particle, uint shadingType)
{
    return (shadingType == SHADING_TYPE_INITIAL_POSITION ? InitialPositions[particle] : Positions[particle]).xyz;
}
#endif

#ifdef FW_KERNEL_ShadeDensity
// The volume's values under this program's names.
#define CellSize VolumeCellSize
#define TileSize VolumeTileSize
#define MaxTileCount VolumeMaxTileCount
#include "ParticleVolumeSampling.glsl"

// x: the density scale, y: 1 to invert.
uniform vec2 Params;

// Before its first build the volume has no tile table and every particle reads no density.
_kernel void ShadeDensity()
{
    const uint particle = SelectedParticle();
    if (particle == 0xFFFFFFFFu)
        return;
    const float density = MaxTileCount != 0u ? SampleParticleVolume(Positions[particle].xyz) : 0.0;
    float s = clamp(density * Params.x, 0.0, 1.0);
    if (Params.y != 0.0)
        s = 1.0 - s;
    BlendIntoParticle(particle, StartColor(particle), RampColor(s));
}
#endif

#ifdef FW_KERNEL_ShadeDistance
// x: the shading type, bit 31 set to invert; y: 0 a point, 1 a plane; z: the power; w: the scale.
uniform uvec4 Params;

const uint INVERT_DISTANCE = 0x80000000u;

// The point is the transform's origin and the plane its x-z plane; distances are measured in
// the transform's frame, so its scale stretches them.
_kernel void ShadeDistance()
{
    const uint particle = SelectedParticle();
    if (particle == 0xFFFFFFFFu)
        return;
    const vec3 local = (inverse(Transform) * vec4(ShadingPosition(particle, Params.x & ~INVERT_DISTANCE), 1.0)).xyz;
    const float distance = Params.y == 1u ? abs(local.y) : length(local);
    float s = clamp(pow(distance, uintBitsToFloat(Params.z)) * uintBitsToFloat(Params.w), 0.0, 1.0);
    if ((Params.x & INVERT_DISTANCE) != 0u)
        s = 1.0 - s;
    BlendIntoParticle(particle, StartColor(particle), RampColor(s));
}
#endif

#ifdef FW_KERNEL_ShadeImage
// x: the texture-array location (all ones for none), y: the shading type, z and w: the wrap
// modes of u and v.
uniform uvec4 Params;

const uint WRAP_MODE_CLAMP = 0u;
const uint WRAP_MODE_REPEAT = 1u;

float Wrap(float u, uint mode)
{
    if (mode == WRAP_MODE_CLAMP)
        return clamp(u, 0.0, 1.0);
    if (mode == WRAP_MODE_REPEAT)
        return fract(u);
    return 1.0 - abs(mod(u, 2.0) - 1.0);
}

// Bilinear at level 0; a clamped coordinate stays half a texel inside the image, where the
// lookup's own wrapping cannot reach the far edge.
vec4 SampleImage(uint location, vec2 uv)
{
    if (Params.z == WRAP_MODE_CLAMP || Params.w == WRAP_MODE_CLAMP)
    {
        const vec2 halfTexel = 0.5 / vec2(max(textureSize(MAP_ARRAY(location), 0).xy, ivec2(1)));
        uv.x = Params.z == WRAP_MODE_CLAMP ? clamp(uv.x, halfTexel.x, 1.0 - halfTexel.x) : uv.x;
        uv.y = Params.w == WRAP_MODE_CLAMP ? clamp(uv.y, halfTexel.y, 1.0 - halfTexel.y) : uv.y;
    }
    return SampleMap(location, uv);
}

// The image spans the unit square around the origin of the plane's frame, which Transform
// carries the particles into.
_kernel void ShadeImage()
{
    const uint particle = SelectedParticle();
    if (particle == 0xFFFFFFFFu)
        return;
    const vec4 dst = StartColor(particle);
    // Without an image the particle keeps the colour it starts from.
    if (!HasMap(Params.x))
    {
        Colors[particle] = PackParticleVec4(dst);
        return;
    }
    const vec2 plane = (Transform * vec4(ShadingPosition(particle, Params.y), 1.0)).xy + 0.5;
    const vec2 uv = vec2(Wrap(plane.x, Params.z), Wrap(plane.y, Params.w));
    BlendIntoParticle(particle, dst, SampleImage(Params.x, uv));
}
#endif

#ifdef FW_KERNEL_ShadeProperty
layout(std430) readonly buffer AgeBuffer
{
    float Ages[];
};

layout(std430) readonly buffer LifeBuffer
{
    float Lives[];
};

layout(std430) readonly buffer VelocityBuffer
{
    vec4 Velocities[];
};

layout(std430) readonly buffer InitialVelocityBuffer
{
    vec4 InitialVelocities[];
};

layout(std430) readonly buffer VelocityAgeCoefficientsBuffer
{
    uvec2 VelocityAgeCoefficients[];
};

// x: 0 the age, 1 the speed; y: 1 to invert; z: 1 to divide the age by the life; w: the scale.
uniform uvec4 Params;

const uint SHADED_VELOCITY = 1u;

float NormalizedAge(uint particle)
{
    const float life = Lives[particle];
    return life > 0.0 ? clamp(Ages[particle] / life, 0.0, 1.0) : 1.0;
}

// The velocity the particle moves with this frame, as the advection takes it: an affector's, or
// the initial one along the emitter's velocity-age curve.
vec3 CurrentVelocity(uint particle)
{
    if ((PerEmitterFlags[Emitters[particle] & 31u] & SHADED_VELOCITY) != 0u)
        return Velocities[particle].xyz;
    const vec4 c = UnpackParticleVec4(VelocityAgeCoefficients[particle]);
    const float t = NormalizedAge(particle);
    const float u = 1.0 - t;
    const float curve = u * u * u * c.x + 3.0 * u * u * t * c.y + 3.0 * u * t * t * c.z + t * t * t * c.w;
    return InitialVelocities[particle].xyz * curve;
}

_kernel void ShadeProperty()
{
    const uint particle = SelectedParticle();
    if (particle == 0xFFFFFFFFu)
        return;
    float property;
    if (Params.x == 0u)
        property = uintBitsToFloat(Params.z) != 0.0 ? NormalizedAge(particle) : Ages[particle];
    else
        property = length(CurrentVelocity(particle));
    float s = clamp(property * uintBitsToFloat(Params.w), 0.0, 1.0);
    if (uintBitsToFloat(Params.y) != 0.0)
        s = 1.0 - s;
    BlendIntoParticle(particle, StartColor(particle), RampColor(s));
}
#endif
