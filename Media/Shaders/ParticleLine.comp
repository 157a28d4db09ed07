// Connections between neighbouring particles, for the line renderer.
//
// The hash grid: cells of edge CellSize, hashed into 8 x CellCount entries. CountParticleLines
// counts the selected particles per entry, the scan turns the counts into starts, and
// ScatterParticleLines writes each particle into its entry's run of the element range as
// (particle, cell key), so that a neighbour search skips the other cells of a shared entry.
//
// A connection (16 bytes): its owner and its other particle, each as slot | emitter << 27, the
// life left (float bits; 0 is a free slot), and the opacity and whole life as two half floats.
// Particle p owns the LinesPerParticle slots from p x LinesPerParticle on, and always has the
// lower slot of its connections, so that one pair is made once. LineConnectionCounts[p] counts
// the connections that p is either end of, never above LinesPerParticle.
//
// A draw-list entry (8 bytes): the connection's slot and its opacity this frame (float bits);
// LineConnectionCounter entries are filled by ConnectParticleLines, one per live connection.
#include "DispatchGroups.glsl"

const uint PARTICLE_BITS = 27u;
const uint PARTICLE_MASK = (1u << PARTICLE_BITS) - 1u;

#if defined(FW_KERNEL_CountParticleLines) || defined(FW_KERNEL_ScatterParticleLines) || defined(FW_KERNEL_ConnectParticleLines)
uniform float CellSize;
uniform uint CellCount;
uniform uint EmitterMask;

layout(std430) readonly buffer PositionBuffer
{
    vec4 Positions[];
};

layout(std430) readonly buffer PerEmitterCountBuffer
{
    uint PerEmitterCounts[];
};

layout(std430) readonly buffer PerEmitterIndexBuffer
{
    uint PerEmitterIndices[];
};

layout(std430) readonly buffer AliveListBuffer
{
    uint AliveList[];
};

layout(std430) readonly buffer AliveListCountBuffer
{
    uint AliveListCount;
};

layout(std430) buffer ParticleGridCountBuffer
{
    uint ParticleGridCounts[];
};

#include "ParticleSelectedCount.glsl"

#include "ParticleSegments.glsl"

uint SelectedParticle(uint rank)
{
    return AliveList[AliveListPlace(rank)];
}

ivec3 CellOf(vec3 position)
{
    return ivec3(floor(position / CellSize));
}

// Scrambled so that neighbouring cells land far apart; equal only for equal cells, bar a rare
// collision that the distance test makes harmless.
uint CellKey(ivec3 cell)
{
    uvec3 c = uvec3(cell);
    uint key = c.x * 0x8DA6B343u ^ c.y * 0xD8163841u ^ c.z * 0xCB1AB31Fu;
    key ^= key >> 16u;
    key *= 0x7FEB352Du;
    key ^= key >> 15u;
    return key;
}

uint CellEntry(uint key)
{
    return key % (8u * CellCount);
}
#endif

#if defined(FW_KERNEL_CountParticleLines) || defined(FW_KERNEL_ScatterParticleLines)
// The entry of each selected particle, by its rank.
layout(std430) buffer ParticleGridBuffer
{
    uint ParticleGrid[];
};

// Per entry: how many particles the scatter has placed so far.
layout(std430) buffer ParticleGridHashBuffer
{
    uint ParticleGridPlaced[];
};
#endif

#if defined(FW_KERNEL_ScatterParticleLines) || defined(FW_KERNEL_ConnectParticleLines)
layout(std430) readonly buffer ParticleGridIndexBuffer
{
    uint ParticleGridIndices[];
};

layout(std430) buffer ParticleGridElementBuffer
{
    uvec2 ParticleGridElements[];
};
#endif

#if defined(FW_KERNEL_CompactParticleLines) || defined(FW_KERNEL_ConnectParticleLines)
uniform float ElapsedTime;

layout(std430) buffer LineConnectionBuffer
{
    uvec4 LineConnections[];
};

layout(std430) buffer LineConnectionCountBuffer
{
    uint LineConnectionCounts[];
};
#endif

#if defined(FW_KERNEL_ConnectParticleLines) || defined(FW_KERNEL_GenerateParticleLines)
layout(std430) buffer LineConnectionCounterBuffer
{
    uint LineConnectionCounter;
};
#endif

#ifdef FW_KERNEL_CountParticleLines
_kernel void CountParticleLines()
{
    const uint rank = LinearInvocationIndex();
    if (rank >= SelectedCount(AliveListCount))
        return;
    const uint particle = SelectedParticle(rank);
    const uint entry = CellEntry(CellKey(CellOf(Positions[particle].xyz)));
    ParticleGrid[rank] = entry;
    atomicAdd(ParticleGridCounts[entry], 1u);
}
#endif

#ifdef FW_KERNEL_ScatterParticleLines
_kernel void ScatterParticleLines()
{
    const uint rank = LinearInvocationIndex();
    if (rank >= SelectedCount(AliveListCount))
        return;
    const uint particle = SelectedParticle(rank);
    const uint entry = ParticleGrid[rank];
    const uint place = ParticleGridIndices[entry] + atomicAdd(ParticleGridPlaced[entry], 1u);
    ParticleGridElements[place] = uvec2(particle, CellKey(CellOf(Positions[particle].xyz)));
}
#endif

#ifdef FW_KERNEL_CompactParticleLines
uniform uint DispatchIndex;

layout(std430) readonly buffer AgeBuffer
{
    float Ages[];
};

layout(std430) readonly buffer LifeBuffer
{
    float Lives[];
};

bool IsAlive(uint particle)
{
    return particle < uint(Ages.length()) && Ages[particle] < Lives[particle];
}

// One invocation per slot: a live connection ages, and ends with its life or with either of its
// particles; its particles each get a line back.
_kernel void CompactParticleLines()
{
    const uint slot = DispatchIndex + LinearInvocationIndex();
    if (slot >= uint(LineConnections.length()))
        return;
    const uvec4 connection = LineConnections[slot];
    const float life = uintBitsToFloat(connection.z);
    if (!(life > 0.0))
        return;
    const uint first = connection.x & PARTICLE_MASK;
    const uint second = connection.y & PARTICLE_MASK;
    const float left = life - ElapsedTime;
    if (left > 0.0 && IsAlive(first) && IsAlive(second))
    {
        LineConnections[slot].z = floatBitsToUint(left);
        return;
    }
    LineConnections[slot] = uvec4(0u);
    atomicAdd(LineConnectionCounts[first], 0xFFFFFFFFu);
    atomicAdd(LineConnectionCounts[second], 0xFFFFFFFFu);
}
#endif

#ifdef FW_KERNEL_ConnectParticleLines
uniform uint LinesPerParticle;
uniform float LineConnectionAlpha;
uniform float LineConnectionAlphaVariance;
uniform float LineConnectionLife;
uniform float LineConnectionLifeVariance;

layout(std430) readonly buffer EmitterBuffer
{
    uint Emitters[];
};

layout(std430) writeonly buffer LineConnectionIndexBuffer
{
    uvec2 LineConnectionIndices[];
};

// In [0, 1), from a connection's two particles and where the first one is now.
float ConnectionRandom(uint first, uint second, uint salt)
{
    uint x = first * 0x9E3779B9u ^ (second + 0x7F4A7C15u) * 0x85EBCA6Bu ^ salt * 0xC2B2AE35u;
    x ^= x >> 16u;
    x *= 0x7FEB352Du;
    x ^= x >> 15u;
    x *= 0x846CA68Bu;
    x ^= x >> 16u;
    return float(x >> 8u) * (1.0 / 16777216.0);
}

// The connection drawn this frame, faded over its life.
void Draw(uint slot, uvec4 connection)
{
    const vec2 alphaAndLife = unpackHalf2x16(connection.w);
    const float left = uintBitsToFloat(connection.z);
    const float opacity = alphaAndLife.x * clamp(left / max(alphaAndLife.y, 1e-6), 0.0, 1.0);
    LineConnectionIndices[atomicAdd(LineConnectionCounter, 1u)] = uvec2(slot, floatBitsToUint(opacity));
}

// Takes one line of the particle's count, or none when it has them all.
bool TakeLine(uint particle)
{
    if (atomicAdd(LineConnectionCounts[particle], 1u) < LinesPerParticle)
        return true;
    atomicAdd(LineConnectionCounts[particle], 0xFFFFFFFFu);
    return false;
}

// One invocation per selected particle: it draws the connections it owns, then connects to the
// particles of higher slot closer than a cell, while both have lines left.
_kernel void ConnectParticleLines()
{
    const uint rank = LinearInvocationIndex();
    if (rank >= SelectedCount(AliveListCount))
        return;
    const uint particle = SelectedParticle(rank);
    const uint first = particle * LinesPerParticle;
    const uint end = first + LinesPerParticle;
    for (uint slot = first; slot < end; ++slot)
    {
        const uvec4 connection = LineConnections[slot];
        if (uintBitsToFloat(connection.z) > 0.0)
            Draw(slot, connection);
    }
    if (LineConnectionCounts[particle] >= LinesPerParticle)
        return;

    const vec3 position = Positions[particle].xyz;
    const uint ownName = particle | ((Emitters[particle] & 31u) << PARTICLE_BITS);
    // A pair connected again later draws new values.
    const uint salt = floatBitsToUint(position.x) ^ floatBitsToUint(position.y) * 3u ^ floatBitsToUint(position.z) * 5u;
    const ivec3 cell = CellOf(position);
    for (int z = -1; z <= 1; ++z)
        for (int y = -1; y <= 1; ++y)
            for (int x = -1; x <= 1; ++x)
            {
                const uint key = CellKey(cell + ivec3(x, y, z));
                const uint entry = CellEntry(key);
                const uint start = ParticleGridIndices[entry];
                const uint count = ParticleGridCounts[entry];
                for (uint i = start; i < start + count; ++i)
                {
                    const uvec2 element = ParticleGridElements[i];
                    const uint other = element.x;
                    if (element.y != key || other <= particle || distance(position, Positions[other].xyz) >= CellSize)
                        continue;
                    // Made in an earlier frame, and still live?
                    uint freeSlot = end;
                    bool connected = false;
                    for (uint slot = first; slot < end; ++slot)
                    {
                        const uvec4 connection = LineConnections[slot];
                        if (!(uintBitsToFloat(connection.z) > 0.0))
                            freeSlot = min(freeSlot, slot);
                        else if ((connection.y & PARTICLE_MASK) == other)
                            connected = true;
                    }
                    if (connected)
                        continue;
                    if (!TakeLine(particle))
                        return;
                    // Owned connections never outnumber the particle's count, which was below the
                    // limit: a free slot exists. Checked all the same.
                    if (freeSlot == end || !TakeLine(other))
                    {
                        atomicAdd(LineConnectionCounts[particle], 0xFFFFFFFFu);
                        continue;
                    }
                    const float alpha = clamp(LineConnectionAlpha + LineConnectionAlphaVariance *
                                                                        (2.0 * ConnectionRandom(particle, other, salt) - 1.0),
                                              0.0, 1.0);
                    const float life = max(LineConnectionLife + LineConnectionLifeVariance *
                                                                    (2.0 * ConnectionRandom(particle, other, ~salt) - 1.0),
                                           1e-3);
                    const uvec4 connection = uvec4(ownName, other | ((Emitters[other] & 31u) << PARTICLE_BITS),
                                                   floatBitsToUint(life), packHalf2x16(vec2(alpha, life)));
                    LineConnections[freeSlot] = connection;
                    Draw(freeSlot, connection);
                }
            }
}
#endif

#ifdef FW_KERNEL_GenerateParticleLines
// Index count, instance count, first index, base vertex, base instance; only the count changes.
layout(std430) writeonly buffer DrawCommandBuffer
{
    uint DrawCommand[];
};

_kernel void GenerateParticleLines()
{
    DrawCommand[1] = LineConnectionCounter;
}
#endif
