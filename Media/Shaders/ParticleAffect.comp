// The affector kernels: one invocation per alive particle of the emitters in EmitterMask. Each
// kernel adds its affector's velocity to the particle's velocity of this frame and writes the
// sum into the current velocity buffer, which the advection then moves the particle with.
//
// First write: an emitter whose flag 1 is clear has had no affector yet this frame, so its
// particles start from the velocity the advection would give them otherwise (the initial one
// along the emitter's velocity-age curve); later affectors of the frame add to what the earlier
// ones left. Every write stamps w with the particle's age, so that the next frame can tell a
// velocity carried over from one left in the slot by a particle that has died since.
//
// The fields (velocity, vortex, curl noise, turbulence) act around the affector's placement: an
// effect of "VelocityScale" at the origin of "Transform" that falls linearly to nothing at
// "AffectorRadius" world units. With HAS_AGE_COEFFICIENTS the effect follows the age curve
// "AgeCoefficients"; with HAS_ANGLE_SPREAD its direction turns by up to "AffectorSpread" radians,
// by a fixed amount per particle slot.
#include "DispatchGroups.glsl"
#include "ParticleAttributes.glsl"

layout(std430) readonly buffer EmitterBuffer
{
    uint Emitters[];
};

layout(std430) readonly buffer PerEmitterCountBuffer
{
    uint PerEmitterCounts[];
};

layout(std430) readonly buffer PerEmitterIndexBuffer
{
    uint PerEmitterIndices[];
};

layout(std430) buffer PerEmitterFlagsBuffer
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

layout(std430) buffer VelocityBuffer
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

layout(std430) readonly buffer AgeBuffer
{
    float Ages[];
};

layout(std430) readonly buffer LifeBuffer
{
    float Lives[];
};

#ifndef FW_KERNEL_AffectSPH
layout(std430) readonly buffer PositionBuffer
{
    vec4 Positions[];
};
#endif

uniform mat4 Transform;
uniform mat4 TransformInverse;
uniform vec4 AgeCoefficients;
uniform float AffectorRadius;
uniform float AffectorSpread;
uniform float VelocityScale;
uniform uint EmitterMask;
uniform float ElapsedTime;

const uint AFFECTED_VELOCITY = 1u;

#include "ParticleSegments.glsl"

// The particle of this invocation, or all ones past the selected particles.
uint SelectedParticle()
{
    const uint place = AliveListPlace(LinearInvocationIndex());
    return place < AliveListCount ? AliveList[place] : 0xFFFFFFFFu;
}

float Bernstein(vec4 c, float t)
{
    const float s = 1.0 - t;
    return s * s * s * c.x + 3.0 * s * s * t * c.y + 3.0 * s * t * t * c.z + t * t * t * c.w;
}

float NormalizedAge(uint particle)
{
    const float life = Lives[particle];
    return life > 0.0 ? clamp(Ages[particle] / life, 0.0, 1.0) : 1.0;
}

// The velocity the particle would move with if no affector had touched it this frame.
vec3 NaturalVelocity(uint particle)
{
    const vec4 coefficients = UnpackParticleVec4(VelocityAgeCoefficients[particle]);
    return InitialVelocities[particle].xyz * Bernstein(coefficients, NormalizedAge(particle));
}

bool IsAffected(uint particle)
{
    return (PerEmitterFlags[Emitters[particle] & 31u] & AFFECTED_VELOCITY) != 0u;
}

// The velocity this affector adds to.
vec3 StartVelocity(uint particle)
{
    return IsAffected(particle) ? Velocities[particle].xyz : NaturalVelocity(particle);
}

void WriteVelocity(uint particle, vec3 velocity)
{
    Velocities[particle] = vec4(velocity, Ages[particle]);
}

// The weight of the effect over the particle's life.
float AgeWeight(uint particle)
{
#ifdef HAS_AGE_COEFFICIENTS
    return Bernstein(AgeCoefficients, NormalizedAge(particle));
#else
    return 1.0;
#endif
}

// PCG output permutation: a well-mixed word from any word.
uint HashWord(uint value)
{
    const uint state = value * 747796405u + 2891336453u;
    const uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    return (word >> 22u) ^ word;
}

// The next uniform value in [0, 1) of a generator state.
float NextRandom(inout uint state)
{
    state = HashWord(state);
    return float(state >> 8u) * (1.0 / 16777216.0);
}

// The direction turned by up to the spread about an axis across it, the length kept.
vec3 Spread(vec3 velocity, uint particle)
{
#ifdef HAS_ANGLE_SPREAD
    const float speed = length(velocity);
    if (!(speed > 0.0))
        return velocity;
    const vec3 direction = velocity / speed;
    uint state = HashWord(particle ^ 0x5f356495u);
    const float z = 2.0 * NextRandom(state) - 1.0;
    const float phi = 6.2831853 * NextRandom(state);
    const float r = sqrt(max(1.0 - z * z, 0.0));
    vec3 axis = cross(direction, vec3(r * cos(phi), r * sin(phi), z));
    if (dot(axis, axis) < 1e-8)
        axis = cross(direction, abs(direction.x) < 0.9 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 1.0, 0.0));
    axis = normalize(axis);
    const float angle = AffectorSpread * NextRandom(state);
    return speed * (direction * cos(angle) + cross(axis, direction) * sin(angle));
#else
    return velocity;
#endif
}

#ifndef FW_KERNEL_AffectSPH
// 1 at the affector's origin, falling linearly to 0 at its radius; 0 everywhere without one.
float Falloff(vec3 position)
{
    if (!(AffectorRadius > 0.0))
        return 0.0;
    return clamp(1.0 - distance(position, Transform[3].xyz) / AffectorRadius, 0.0, 1.0);
}

vec3 LocalPosition(vec3 position)
{
    return (TransformInverse * vec4(position, 1.0)).xyz;
}

// Adds a field's local-space velocity, carried into world space by the transform, scaled by
// the effect's strength where the particle is.
void AddFieldVelocity(uint particle, vec3 position, vec3 localVelocity)
{
    const vec3 field = mat3(Transform) * localVelocity;
    const float weight = VelocityScale * Falloff(position) * AgeWeight(particle);
    WriteVelocity(particle, StartVelocity(particle) + weight * Spread(field, particle));
}
#endif

#if defined(FW_KERNEL_AffectCurl) || defined(FW_KERNEL_AffectTurbulence)
#include "GeneratorFunctions.glsl"

// x: the noise time, y: the noise scale.
uniform vec2 Params;

// Three unrelated noise fields from one: far apart in the noise's space.
const vec3 NOISE_OFFSETS[3] = vec3[3](vec3(0.0), vec3(31.416, -47.853, 12.793), vec3(-19.27, 23.731, 57.119));

float NoiseComponent(vec3 p, uint component)
{
    return Perlin4D(vec4(p + NOISE_OFFSETS[component], Params.x));
}
#endif

#ifdef FW_KERNEL_AffectVelocity
// A steady flow along the affector's y axis.
_kernel void AffectVelocity()
{
    const uint particle = SelectedParticle();
    if (particle == 0xFFFFFFFFu)
        return;
    const vec3 position = Positions[particle].xyz;
    AddFieldVelocity(particle, position, vec3(0.0, 1.0, 0.0));
}
#endif

#ifdef FW_KERNEL_AffectVortex
// A swirl about the affector's y axis, counter-clockwise seen from above, at the same speed at
// every distance from the axis; nothing on the axis itself.
_kernel void AffectVortex()
{
    const uint particle = SelectedParticle();
    if (particle == 0xFFFFFFFFu)
        return;
    const vec3 position = Positions[particle].xyz;
    const vec3 local = LocalPosition(position);
    const vec3 tangent = vec3(local.z, 0.0, -local.x);
    const float radius = length(tangent);
    // The direction is taken in world space, so that a scaled transform keeps the speed.
    vec3 direction = vec3(0.0);
    if (radius > 0.0)
    {
        const vec3 world = mat3(Transform) * (tangent / radius);
        const float worldLength = length(world);
        direction = worldLength > 0.0 ? world / worldLength : vec3(0.0);
    }
    const float weight = VelocityScale * Falloff(position) * AgeWeight(particle);
    WriteVelocity(particle, StartVelocity(particle) + weight * Spread(direction, particle));
}
#endif

#ifdef FW_KERNEL_AffectCurl
// The curl of a noise vector potential, taken in the affector's space: a flow without sources or
// sinks, so that particles swirl without bunching up.
_kernel void AffectCurl()
{
    const uint particle = SelectedParticle();
    if (particle == 0xFFFFFFFFu)
        return;
    const vec3 position = Positions[particle].xyz;
    const vec3 p = LocalPosition(position) * Params.y;
    const float h = 0.01;
    const vec3 dx = vec3(h, 0.0, 0.0);
    const vec3 dy = vec3(0.0, h, 0.0);
    const vec3 dz = vec3(0.0, 0.0, h);
    const float dPzdy = NoiseComponent(p + dy, 2u) - NoiseComponent(p - dy, 2u);
    const float dPydz = NoiseComponent(p + dz, 1u) - NoiseComponent(p - dz, 1u);
    const float dPxdz = NoiseComponent(p + dz, 0u) - NoiseComponent(p - dz, 0u);
    const float dPzdx = NoiseComponent(p + dx, 2u) - NoiseComponent(p - dx, 2u);
    const float dPydx = NoiseComponent(p + dx, 1u) - NoiseComponent(p - dx, 1u);
    const float dPxdy = NoiseComponent(p + dy, 0u) - NoiseComponent(p - dy, 0u);
    const vec3 curl = vec3(dPzdy - dPydz, dPxdz - dPzdx, dPydx - dPxdy) / (2.0 * h);
    AddFieldVelocity(particle, position, curl);
}
#endif

#ifdef FW_KERNEL_AffectTurbulence
// Three octaves of noise per axis, each octave at twice the frequency and half the amplitude.
_kernel void AffectTurbulence()
{
    const uint particle = SelectedParticle();
    if (particle == 0xFFFFFFFFu)
        return;
    const vec3 position = Positions[particle].xyz;
    const vec3 p = LocalPosition(position) * Params.y;
    vec3 noise = vec3(0.0);
    float amplitude = 1.0;
    float frequency = 1.0;
    for (uint octave = 0u; octave < 3u; ++octave)
    {
        for (uint axis = 0u; axis < 3u; ++axis)
            noise[axis] += amplitude * NoiseComponent(p * frequency, axis);
        amplitude *= 0.5;
        frequency *= 2.0;
    }
    AddFieldVelocity(particle, position, noise);
}
#endif

#ifdef FW_KERNEL_AffectMesh
#include "ParticleMeshSampling.glsl"

// x: the seed (int32 bits), y: the number of draws.
uniform uvec2 Params;

// Each particle slot keeps one point of the meshes for a seed and heads for it: at the scaled
// distance per second, never faster than the scale times the radius. Without any triangle the
// particle keeps its velocity.
_kernel void AffectMesh()
{
    const uint particle = SelectedParticle();
    if (particle == 0xFFFFFFFFu)
        return;
    const vec3 start = StartVelocity(particle);
    uint state = HashWord(HashWord(Params.x) ^ particle);
    const float pick = NextRandom(state);
    const vec2 point = vec2(NextRandom(state), NextRandom(state));
    ParticleMeshTriangle triangle;
    if (!ParticleMeshSampleTriangle(pick, Params.y, triangle))
    {
        WriteVelocity(particle, start);
        return;
    }
    const vec3 target = ParticleMeshPointOnTriangle(triangle, point);
    const vec3 toTarget = target - Positions[particle].xyz;
    const float distanceToTarget = length(toTarget);
    const float reach = max(AffectorRadius, 0.0);
    const vec3 pull = distanceToTarget > reach ? toTarget * (reach / distanceToTarget) : toTarget;
    WriteVelocity(particle, start + VelocityScale * AgeWeight(particle) * Spread(pull, particle));
}
#endif

#ifdef FW_KERNEL_AffectSPH
// The solver's acceleration per particle slot (xyz, world units per second squared).
layout(std430) readonly buffer ForceBuffer
{
    vec4 Forces[];
};

// The velocities of the frame before, which the solver integrated from.
layout(std430) readonly buffer PreviousVelocityBuffer
{
    vec4 PreviousVelocities[];
};

// A fluid keeps its velocity from frame to frame: the first affector of the frame adds the
// acceleration to the velocity of the frame before, the one the solver integrated from. A
// particle born this frame starts at rest, as the solver counts it; so does one whose slot was
// written last by another particle (its stamp is not below the age now).
_kernel void AffectSPH()
{
    const uint particle = SelectedParticle();
    if (particle == 0xFFFFFFFFu)
        return;
    vec3 start = vec3(0.0);
    if (IsAffected(particle))
    {
        start = Velocities[particle].xyz;
    }
    else
    {
        const vec4 previous = PreviousVelocities[particle];
        const float age = Ages[particle];
        if (age > ElapsedTime && previous.w > 0.0 && previous.w < age)
            start = previous.xyz;
    }
    WriteVelocity(particle, start + Forces[particle].xyz * ElapsedTime);
}
#endif

#ifdef FW_KERNEL_AffectCode
layout(std430) readonly buffer InitialPositionBuffer
{
    vec4 InitialPositions[];
};

// The merged parameter values of the user function; integers as the bits of their floats.
// A uniform block of at most 4,096 vectors: llvmpipe reads a storage block one invocation at a
// time, a uniform block for all of them at once.
layout(std140) uniform ConstantBuffer
{
    vec4 constantBuffer[4096];
};

#include "GeneratorFunctions.glsl"

// What the user function sees of its particle; m_velocity is the velocity before this affector.
struct Particle
{
    vec3 m_position;
    vec3 m_initialPosition;
    vec3 m_velocity;
    vec3 m_initialVelocity;
    float m_age;
    float m_life;
};

uniform shader ParticleShader;

// The user function's velocity is added as it comes, along the age curve.
_kernel void AffectCode()
{
    const uint particle = SelectedParticle();
    if (particle == 0xFFFFFFFFu)
        return;
    Particle p;
    p.m_position = Positions[particle].xyz;
    p.m_initialPosition = InitialPositions[particle].xyz;
    p.m_velocity = StartVelocity(particle);
    p.m_initialVelocity = InitialVelocities[particle].xyz;
    p.m_age = Ages[particle];
    p.m_life = Lives[particle];
    const vec3 velocity = ParticleShader(particle, p);
    WriteVelocity(particle, p.m_velocity + AgeWeight(particle) * velocity);
}
#endif
