// The particle renderers' vertex stage. RenderPoint: every instance of the default quad is one
// alive particle of the emitters in EmitterMask, drawn as a camera-facing square of the
// particle's size in world units. RenderLine: every instance of the default line is one entry
// of the line renderer's draw list, from its connection's first particle to its second.
//
// With SORT_PARTICLES the bound list already holds the selected particles in drawing order;
// without it the list is the alive list, grouped by emitter: emitter e's particles sit from
// PerEmitterIndices[e] on, PerEmitterCounts[e] of them, and the masked emitters' groups are
// taken one after the other.
//
// A particle takes the colour a shader wrote this frame (flag 2 of its emitter), else its colour
// at emission, and is lit by what a lighting shader wrote this frame (flag 4).
#include "ParticleAttributes.glsl"

layout(location = 0) in vec3 Position;
layout(location = 2) in vec2 TexCoord;

uniform mat4 ViewProjection;

#ifdef FW_KERNEL_RenderPoint
uniform mat4 View;
uniform uint EmitterMask;
// Size and size variance (float bits), sprite-sheet columns and rows (at least 1 each).
uniform uvec4 Params;

layout(std430) readonly buffer AgeBuffer
{
    float Ages[];
};

layout(std430) readonly buffer LifeBuffer
{
    float Lives[];
};
#endif

layout(std430) readonly buffer ColorBuffer
{
    uvec2 Colors[];
};

layout(std430) readonly buffer LightingBuffer
{
    uvec2 Lighting[];
};

layout(std430) readonly buffer InitialColorBuffer
{
    uvec2 InitialColors[];
};

layout(std430) readonly buffer PositionBuffer
{
    vec4 Positions[];
};

layout(std430) readonly buffer PerEmitterFlagsBuffer
{
    uint PerEmitterFlags[];
};

const uint SHADED_COLOR = 2u;
const uint SHADED_LIGHTING = 4u;

// Straight, not premultiplied.
vec4 ParticleColor(uint particle, uint emitter)
{
    const uint flags = PerEmitterFlags[emitter & 31u];
    vec4 color = UnpackParticleVec4((flags & SHADED_COLOR) != 0u ? Colors[particle] : InitialColors[particle]);
    if ((flags & SHADED_LIGHTING) != 0u)
        color.rgb *= UnpackParticleVec4(Lighting[particle]).rgb;
    return vec4(max(color.rgb, vec3(0.0)), clamp(color.a, 0.0, 1.0));
}

#ifdef FW_KERNEL_RenderPoint
layout(std430) readonly buffer EmitterBuffer
{
    uint Emitters[];
};

layout(std430) readonly buffer AliveListBuffer
{
    uint AliveList[];
};

layout(std430) readonly buffer PerEmitterCountBuffer
{
    uint PerEmitterCounts[];
};

layout(std430) readonly buffer PerEmitterIndexBuffer
{
    uint PerEmitterIndices[];
};

// From -1 to 1 across the square; the fragment stage shapes the blob from it.
layout(location = 0) out vec2 PointCoord;
// Within the particle's tile of the sprite sheet.
layout(location = 1) out vec2 SpriteTexCoord;
layout(location = 2) flat out vec4 PointColor;

#include "ParticleSegments.glsl"

// The list position of the instance's particle: a sorted list already holds the selected
// particles in drawing order.
uint DrawnListPlace(uint rank)
{
#ifdef SORT_PARTICLES
    return rank;
#else
    return AliveListPlace(rank);
#endif
}

// A fixed value in [0, 1) per particle slot, so that a particle keeps its size.
float SlotRandom(uint slot)
{
    uint x = slot;
    x ^= x >> 16u;
    x *= 0x7FEB352Du;
    x ^= x >> 15u;
    x *= 0x846CA68Bu;
    x ^= x >> 16u;
    return float(x >> 8u) * (1.0 / 16777216.0);
}

_kernel void RenderPoint()
{
    const uint particle = AliveList[DrawnListPlace(uint(gl_InstanceID))];
    PointColor = ParticleColor(particle, Emitters[particle]);

    // The sheet's tiles play row by row over the particle's life.
    const uvec2 tiles = max(Params.zw, uvec2(1u));
    const uint tileCount = tiles.x * tiles.y;
    const float age = clamp(Ages[particle] / max(Lives[particle], 1e-6), 0.0, 1.0);
    const uint tile = min(uint(age * float(tileCount)), tileCount - 1u);
    SpriteTexCoord = (TexCoord + vec2(tile % tiles.x, tile / tiles.x)) / vec2(tiles);
    PointCoord = Position.xy;

    const float size = uintBitsToFloat(Params.x);
    const float variance = uintBitsToFloat(Params.y);
    const float halfSize = 0.5 * max(size + variance * (2.0 * SlotRandom(particle) - 1.0), 0.0);
    const vec3 right = vec3(View[0][0], View[1][0], View[2][0]);
    const vec3 up = vec3(View[0][1], View[1][1], View[2][1]);
    const vec3 world = Positions[particle].xyz + (right * Position.x + up * Position.y) * halfSize;
    gl_Position = ViewProjection * vec4(world, 1.0);
}
#endif

#ifdef FW_KERNEL_RenderLine
// The line renderer's connections: each names its two particles as slot | emitter << 27.
layout(std430) readonly buffer LineConnectionBuffer
{
    uvec4 LineConnections[];
};

// The draw list: a connection's slot and its opacity this frame (float bits).
layout(std430) readonly buffer LineConnectionIndexBuffer
{
    uvec2 LineConnectionIndices[];
};

// Straight, not premultiplied; blended from one end's colour to the other's.
layout(location = 0) out vec4 LineColor;

_kernel void RenderLine()
{
    const uvec2 entry = LineConnectionIndices[gl_InstanceID];
    const uvec4 connection = LineConnections[entry.x];
    // The default line runs from texture coordinate 0 to 1.
    const uint name = TexCoord.x < 0.5 ? connection.x : connection.y;
    const uint particle = name & 0x7FFFFFFu;
    const vec4 color = ParticleColor(particle, name >> 27u);
    LineColor = vec4(color.rgb, color.a * clamp(uintBitsToFloat(entry.y), 0.0, 1.0));
    gl_Position = ViewProjection * vec4(Positions[particle].xyz, 1.0);
}
#endif
