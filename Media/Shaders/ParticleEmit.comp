// Emission of new particles into a group.
//
// One item per particle to make: item = DispatchIndex + linear invocation index, and items at
// or past EmittedParticleCount do nothing. Each item pops a free slot from the top of the dead
// list, writes the particle there and appends the slot to the alive list. The CPU sizes the
// dispatch from the emission rate alone, so the dead list is what really bounds the count:
// an item that finds it empty makes nothing.
#include "DispatchGroups.glsl"
#include "ParticleAttributes.glsl"

uniform uint EmittedParticleCount;
uniform uint MaxParticleCount;
uniform uint DispatchIndex;
uniform uint EmitterIndex;
uniform uint EmitterMask;
uniform float Life;
uniform float LifeVariance;
uniform vec4 Color;
uniform vec4 ColorVariance;
uniform float Velocity;
uniform vec4 VelocityAgeCoefficients;
uniform mat4 Transform;
// Per emitter: the shape and its surface flag (as a float), the mesh's emit mode and draw
// count, or the trail's inherit flag.
uniform uvec2 Params;
// The application's frame: new particles differ from one frame to the next.
uniform uint Frame;

const float TWO_PI = 6.28318530718;

#if defined(FW_KERNEL_EmitShape) || defined(FW_KERNEL_EmitMesh) || defined(FW_KERNEL_EmitTrail)
layout(std430) buffer PositionBuffer
{
    vec4 Positions[];
};

layout(std430) buffer InitialPositionBuffer
{
    vec4 InitialPositions[];
};

layout(std430) writeonly buffer InitialVelocityBuffer
{
    vec4 InitialVelocities[];
};

layout(std430) writeonly buffer VelocityAgeCoefficientsBuffer
{
    uvec2 VelocityAgeCoefficientList[];
};

layout(std430) writeonly buffer AgeBuffer
{
    float Ages[];
};

layout(std430) writeonly buffer LifeBuffer
{
    float Lives[];
};

layout(std430) buffer EmitterBuffer
{
    uint Emitters[];
};

layout(std430) writeonly buffer InitialColorBuffer
{
    uvec2 InitialColors[];
};

layout(std430) buffer AliveListBuffer
{
    uint AliveList[];
};

layout(std430) buffer AliveListCountBuffer
{
    uint AliveListCount;
};

layout(std430) readonly buffer DeadListBuffer
{
    uint DeadList[];
};

layout(std430) buffer DeadListCountBuffer
{
    uint DeadListCount[];
};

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

uint SeedRandom(uint item)
{
    return HashWord(HashWord(HashWord(Frame) ^ EmitterIndex) ^ item);
}

// Takes the top slot of the dead list. Emission only pops (the kill pass pushes later), so a
// pop that finds the list empty puts its decrement back and no later pop of the frame can
// succeed: the count returns to 0 and never wraps for good.
bool PopDeadSlot(out uint particle)
{
    particle = 0u;
    const uint top = atomicAdd(DeadListCount[0], 0xFFFFFFFFu);
    if (top == 0u || top > MaxParticleCount)
    {
        atomicAdd(DeadListCount[0], 1u);
        return false;
    }
    particle = DeadList[top - 1u];
    return particle < MaxParticleCount;
}

// Writes every attribute of a new particle and lists it as alive. Life and colour vary
// uniformly by up to their variance either way.
void WriteParticle(uint particle, vec3 position, vec3 velocity, inout uint state)
{
    Positions[particle] = vec4(position, 1.0);
    InitialPositions[particle] = vec4(position, 1.0);
    InitialVelocities[particle] = vec4(velocity, 0.0);
    VelocityAgeCoefficientList[particle] = PackParticleVec4(VelocityAgeCoefficients);
    Ages[particle] = 0.0;
    Lives[particle] = max(Life + LifeVariance * (2.0 * NextRandom(state) - 1.0), 0.0);
    Emitters[particle] = EmitterIndex;
    vec4 variation;
    variation.x = NextRandom(state);
    variation.y = NextRandom(state);
    variation.z = NextRandom(state);
    variation.w = NextRandom(state);
    InitialColors[particle] = PackParticleVec4(clamp(Color + ColorVariance * (2.0 * variation - 1.0), 0.0, 1.0));
    const uint alivePosition = atomicAdd(AliveListCount, 1u);
    if (alivePosition < MaxParticleCount)
        AliveList[alivePosition] = particle;
}

// A unit direction, uniform over the sphere (minY -1) or the upper hemisphere (minY 0).
vec3 RandomDirection(float minY, inout uint state)
{
    const float y = mix(minY, 1.0, NextRandom(state));
    const float angle = TWO_PI * NextRandom(state);
    const float radius = sqrt(max(1.0 - y * y, 0.0));
    return vec3(radius * cos(angle), y, radius * sin(angle));
}

// A direction of the emitter's local space in world space; zero stays zero.
vec3 TransformDirection(vec3 direction)
{
    const vec3 world = mat3(Transform) * direction;
    const float length2 = dot(world, world);
    return length2 > 0.0 ? world * inversesqrt(length2) : vec3(0.0);
}
#endif

#ifdef FW_KERNEL_EmitShape
const uint SHAPE_BOX = 0u;
const uint SHAPE_CONE = 1u;
const uint SHAPE_SPHERE = 2u;
const uint SHAPE_CYLINDER = 3u;
const uint SHAPE_HEMISPHERE = 4u;
const uint SHAPE_TRIANGLE = 5u;
const uint SHAPE_PLANE = 6u;
const uint SHAPE_DISK = 7u;
const uint SHAPE_LINE = 8u;

// A point of the unit disk in the xz plane (its rim when onRim).
vec2 RandomDiskPoint(bool onRim, inout uint state)
{
    const float radius = onRim ? 1.0 : sqrt(NextRandom(state));
    const float angle = TWO_PI * NextRandom(state);
    return radius * vec2(cos(angle), sin(angle));
}

vec3 NormalizeOr(vec3 value, vec3 fallback)
{
    const float length2 = dot(value, value);
    return length2 > 1e-12 ? value * inversesqrt(length2) : fallback;
}

// The shapes in local space, all within [-1, 1]^3:
// box [-1, 1]^3; cone with its apex at the origin opening along +y to a base of radius 1 at
// y = 1; sphere and hemisphere (y >= 0) of radius 1; cylinder of radius 1 about y over
// [-1, 1]; the flat shapes in the xz plane: triangle (-1, 0, -1), (1, 0, -1), (0, 0, 1),
// plane [-1, 1]^2, disk of radius 1, and the line from (-1, 0, 0) to (1, 0, 0).
// On the surface means the boundary: the faces, the cone's and cylinder's sides, the
// sphere's and hemisphere's curved part, and the outline of the flat shapes and the line's
// two ends. The direction is the outward one: from the centre (box inside, sphere,
// hemisphere), the face normal (box surface), away from the axis (cylinder), from the apex
// (cone, so its particles spread over the cone), and +y for the flat shapes and the line.
void SampleShape(uint shape, bool onSurface, inout uint state, out vec3 position, out vec3 direction)
{
    const vec3 up = vec3(0.0, 1.0, 0.0);
    switch (shape)
    {
    case SHAPE_BOX:
    {
        position = vec3(NextRandom(state), NextRandom(state), NextRandom(state)) * 2.0 - 1.0;
        direction = NormalizeOr(position, up);
        if (onSurface)
        {
            const uint face = min(uint(NextRandom(state) * 6.0), 5u);
            const float side = (face & 1u) != 0u ? 1.0 : -1.0;
            direction = vec3(0.0);
            direction[face >> 1u] = side;
            position[face >> 1u] = side;
        }
        break;
    }
    case SHAPE_CONE:
    {
        // Volume grows with the height squared, the side's area with the height.
        const float u = NextRandom(state);
        const float height = onSurface ? sqrt(u) : pow(u, 1.0 / 3.0);
        const float radius = onSurface ? height : height * sqrt(NextRandom(state));
        const float angle = TWO_PI * NextRandom(state);
        position = vec3(radius * cos(angle), height, radius * sin(angle));
        direction = NormalizeOr(position, up);
        break;
    }
    case SHAPE_HEMISPHERE:
    case SHAPE_SPHERE:
    {
        direction = RandomDirection(shape == SHAPE_HEMISPHERE ? 0.0 : -1.0, state);
        position = direction * (onSurface ? 1.0 : pow(NextRandom(state), 1.0 / 3.0));
        break;
    }
    case SHAPE_CYLINDER:
    {
        const vec2 disk = RandomDiskPoint(onSurface, state);
        position = vec3(disk.x, 2.0 * NextRandom(state) - 1.0, disk.y);
        direction = NormalizeOr(vec3(disk.x, 0.0, disk.y), up);
        break;
    }
    case SHAPE_TRIANGLE:
    {
        const vec3 a = vec3(-1.0, 0.0, -1.0);
        const vec3 b = vec3(1.0, 0.0, -1.0);
        const vec3 c = vec3(0.0, 0.0, 1.0);
        if (onSurface)
        {
            // Along the outline, each edge in proportion to its length.
            const float ab = 2.0;
            const float side = sqrt(5.0);
            float t = NextRandom(state) * (ab + 2.0 * side);
            if (t < ab)
                position = mix(a, b, t / ab);
            else if ((t -= ab) < side)
                position = mix(b, c, t / side);
            else
                position = mix(c, a, min((t - side) / side, 1.0));
        }
        else
        {
            const float s = sqrt(NextRandom(state));
            const float u = NextRandom(state);
            position = (1.0 - s) * a + s * (1.0 - u) * b + s * u * c;
        }
        direction = up;
        break;
    }
    case SHAPE_PLANE:
    {
        vec2 point = vec2(NextRandom(state), NextRandom(state)) * 2.0 - 1.0;
        if (onSurface)
        {
            // One of the four edges of the square, evenly.
            const uint edge = min(uint(NextRandom(state) * 4.0), 3u);
            point[edge >> 1u] = (edge & 1u) != 0u ? 1.0 : -1.0;
        }
        position = vec3(point.x, 0.0, point.y);
        direction = up;
        break;
    }
    case SHAPE_DISK:
    {
        const vec2 disk = RandomDiskPoint(onSurface, state);
        position = vec3(disk.x, 0.0, disk.y);
        direction = up;
        break;
    }
    case SHAPE_LINE:
    {
        const float u = NextRandom(state);
        position = vec3(onSurface ? (u < 0.5 ? -1.0 : 1.0) : 2.0 * u - 1.0, 0.0, 0.0);
        direction = up;
        break;
    }
    default:
        // Nothing valid to sample: every particle starts at the emitter's origin at rest.
        position = vec3(0.0);
        direction = vec3(0.0);
        break;
    }
}

_kernel void EmitShape()
{
    const uint item = DispatchIndex + LinearInvocationIndex();
    if (item >= EmittedParticleCount)
        return;
    uint particle;
    if (!PopDeadSlot(particle))
        return;
    uint state = SeedRandom(item) ^ HashWord(particle);
    vec3 position;
    vec3 direction;
    SampleShape(Params.x, uintBitsToFloat(Params.y) != 0.0, state, position, direction);
    const vec3 worldPosition = (Transform * vec4(position, 1.0)).xyz;
    WriteParticle(particle, worldPosition, Velocity * TransformDirection(direction), state);
}
#endif

#ifdef FW_KERNEL_EmitMesh
#include "ParticleMeshSampling.glsl"

const uint EMIT_MODE_VERTICES = 1u;
const uint EMIT_MODE_EDGES = 2u;

// Each particle starts on a triangle of the draws, picked by area or uniformly: at a point
// spread evenly over it, at one of its corners or on its outline. It leaves along the face's
// normal, or along the corner's own normal where the mesh has one. The instances' world matrices
// place the meshes; the emitter's transform does not move them.
_kernel void EmitMesh()
{
    const uint item = DispatchIndex + LinearInvocationIndex();
    if (item >= EmittedParticleCount)
        return;
    uint state = SeedRandom(item);
    ParticleMeshTriangle triangle;
    if (!ParticleMeshSampleTriangle(NextRandom(state), Params.y, triangle))
        return;
    vec3 direction = ParticleMeshFaceNormal(triangle);
    vec3 position;
    switch (Params.x)
    {
    case EMIT_MODE_VERTICES:
    {
        const uint corner = ParticleMeshPickCorner(NextRandom(state));
        position = triangle.positions[corner];
        const vec3 cornerNormal = ParticleMeshCornerNormal(triangle, corner);
        if (dot(cornerNormal, cornerNormal) > 0.0)
            direction = cornerNormal;
        break;
    }
    case EMIT_MODE_EDGES:
    {
        const float along = NextRandom(state);
        position = ParticleMeshPointOnEdge(triangle, vec2(along, NextRandom(state)));
        break;
    }
    default:
    {
        const float across = NextRandom(state);
        position = ParticleMeshPointOnTriangle(triangle, vec2(across, NextRandom(state)));
        break;
    }
    }

    uint particle;
    if (!PopDeadSlot(particle))
        return;
    state ^= HashWord(particle);
    WriteParticle(particle, position, Velocity * direction, state);
}
#endif

#ifdef FW_KERNEL_EmitTrail
// The alive count before this frame's emission: the sources are the particles of the
// previous frame, whose segments the per-emitter buffers describe.
layout(std430) readonly buffer PreviousAliveListCountBuffer
{
    uint PreviousAliveListCount;
};

layout(std430) readonly buffer PerEmitterCountBuffer
{
    uint PerEmitterCounts[];
};

layout(std430) readonly buffer PerEmitterIndexBuffer
{
    uint PerEmitterIndices[];
};

// The particles of the emitters of EmitterMask, all of them for the mask of every emitter.
uint CountSources()
{
    if (EmitterMask == 0xFFFFFFFFu)
        return PreviousAliveListCount;
    uint count = 0u;
    for (uint i = 0u; i < 32u; ++i)
        if (((EmitterMask >> i) & 1u) != 0u)
            count += PerEmitterCounts[i];
    return min(count, PreviousAliveListCount);
}

// The alive-list position of the rank-th source, counted through the masked segments.
uint FindSourcePosition(uint rank)
{
    if (EmitterMask == 0xFFFFFFFFu)
        return rank;
    for (uint i = 0u; i < 32u; ++i)
    {
        if (((EmitterMask >> i) & 1u) == 0u)
            continue;
        const uint count = PerEmitterCounts[i];
        if (rank < count)
            return PerEmitterIndices[i] + rank;
        rank -= count;
    }
    return 0xFFFFFFFFu;
}

// The items spread evenly over the sources; a new particle starts where its source is (or
// where it started) and leaves in a random direction at Velocity.
_kernel void EmitTrail()
{
    const uint item = DispatchIndex + LinearInvocationIndex();
    if (item >= EmittedParticleCount)
        return;
    const uint sourceCount = CountSources();
    if (sourceCount == 0u)
        return;
    // In double: item x sourceCount passes 32 bits, and a float quotient would round ranks.
    const uint rank = uint(double(item) * double(sourceCount) / double(EmittedParticleCount));
    const uint sourcePosition = FindSourcePosition(rank);
    if (sourcePosition >= min(PreviousAliveListCount, MaxParticleCount))
        return;
    const uint source = AliveList[sourcePosition];
    if (source >= MaxParticleCount)
        return;
    const bool inheritInitialPosition = uintBitsToFloat(Params.x) != 0.0;
    const vec3 start = (inheritInitialPosition ? InitialPositions[source] : Positions[source]).xyz;

    uint particle;
    if (!PopDeadSlot(particle))
        return;
    uint state = SeedRandom(item) ^ HashWord(particle);
    WriteParticle(particle, start, Velocity * RandomDirection(-1.0, state), state);
}
#endif
