// Smoothed-particle hydrodynamics over the alive particles of the emitters in EmitterMask, after
// the particle grid has sorted them into cells of SmoothingRadius / 3 (so a particle's neighbours
// lie within 3 cells on every side).
//
// Units: every particle has the same mass, chosen so that the inside of a cubic lattice of
// spacing h / 2 has density 1; RestDensity is then how tightly the fluid packs at rest, 1 being
// that lattice. Pressure is PressureScale * max(density - RestDensity, 0): a fluid under its rest
// density does not pull itself together, which keeps free surfaces from clumping.
//
// ComputeDensitySPH (one thread per masked alive particle) sums the Poly6 kernel over the
// particles of the neighbour cells, its own included. With HasHistory it also keeps how much the
// density grew since the previous step in ForceBuffer.w. WriteSPHArgs sizes ComputeVelocitySPH at
// one group of 64 per occupied tile, which turns each cell into one particle of its summed mass:
// CellPositionBuffer holds (mean position, particle count), CellVelocityBuffer (mean velocity,
// mean density). ComputeForceSPH (one thread per masked alive particle) takes pressure (spiky
// gradient) from the neighbour particles and viscosity (its Laplacian) from the 27 cells around
// the particle, its own cell less itself, adds gravity, keeps the particle in the box, and writes the
// acceleration that brings its velocity there over ElapsedTime (with the density growth kept in
// w). A step of no time, or of negative time, writes no acceleration.
//
// A show frame (1/24 s) is far longer than explicit SPH tolerates, so the force pass limits what
// one step can do instead of taking substeps: pressure changes a velocity by at most half a
// smoothing radius per step, viscosity moves it at most halfway to its neighbourhood's mean (all
// the way would swap neighbours' velocities back and forth forever), and no particle moves more
// than half a smoothing radius per step. A stiff fluid (large PressureScale) stays bounded but
// keeps trembling; the default stiffness settles. The box has the last word: a particle that would
// end a step outside it stops inside its walls, at a depth of its own, with the velocity that
// takes it there.
#include "DispatchGroups.glsl"

// Density of a particle inside the lattice of spacing h / 2, in units of Poly6KernelWeight * h^6:
// the sum of (1 - r^2 / h^2)^3 over the lattice points within h.
const float LATTICE_KERNEL_SUM = 5.15625;
// Cells a neighbour can be away along one axis: cells are a third of the smoothing radius.
const int NEIGHBOUR_CELLS = 3;

uniform uint EmitterMask;
uniform float SmoothingRadius;
uniform float Poly6KernelWeight;
uniform float SpikyKernelWeight;
uniform float ViscosityKernelWeight;
uniform float PressureScale;
uniform float RestDensity;
uniform float Viscosity;
uniform float ElapsedTime;
uniform uint HasHistory;
uniform vec3 Gravity;
uniform vec3 MinBounds;
uniform vec3 MaxBounds;

// ---- Buffers, each declared only for the kernels that use it ----

#if defined(FW_KERNEL_ComputeDensitySPH) || defined(FW_KERNEL_ComputeVelocitySPH) || defined(FW_KERNEL_ComputeForceSPH)
layout(std430) readonly buffer PositionBuffer
{
    vec4 Positions[];
};
#endif

#if defined(FW_KERNEL_ComputeVelocitySPH) || defined(FW_KERNEL_ComputeForceSPH)
layout(std430) readonly buffer VelocityBuffer
{
    vec4 Velocities[];
};

layout(std430) readonly buffer AgeBuffer
{
    float Ages[];
};

layout(std430) buffer CellPositionBuffer
{
    vec4 CellPositions[];
};

layout(std430) buffer CellVelocityBuffer
{
    vec4 CellVelocities[];
};
#endif

#if defined(FW_KERNEL_ComputeDensitySPH) || defined(FW_KERNEL_ComputeVelocitySPH) || defined(FW_KERNEL_ComputeForceSPH)
layout(std430) buffer DensityBuffer
{
    float Densities[];
};
#endif

#if defined(FW_KERNEL_ComputeDensitySPH) || defined(FW_KERNEL_ComputeForceSPH)
layout(std430) buffer ForceBuffer
{
    vec4 Forces[];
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

#include "ParticleSegments.glsl"

// The alive particles of the masked emitters; all of them for the mask of every emitter.
uint SelectedCount()
{
    if (EmitterMask == 0xFFFFFFFFu)
        return AliveListCount;
    uint selected = 0u;
    for (uint i = 0u; i < 32u; ++i)
        if (((EmitterMask >> i) & 1u) != 0u)
            selected += PerEmitterCounts[i];
    return selected;
}

// The invocation's particle slot, or 0xFFFFFFFF for none.
uint InvocationParticle()
{
    const uint rank = LinearInvocationIndex();
    if (rank >= SelectedCount())
        return 0xFFFFFFFFu;
    const uint place = AliveListPlace(rank);
    if (place >= uint(AliveList.length()))
        return 0xFFFFFFFFu;
    const uint particle = AliveList[place];
    return particle < uint(Positions.length()) && particle < uint(Forces.length()) ? particle : 0xFFFFFFFFu;
}
#endif

#if defined(FW_KERNEL_ComputeVelocitySPH) || defined(FW_KERNEL_WriteSPHArgs)
layout(std430) readonly buffer GridTileCountBuffer
{
    uint GridTileCount;
};
#endif

#include "ParticleGridSampling.glsl"

// The neighbour cells of a position, walked a row along x at a time: the cells of one tile that
// follow one another along x lie one after another in the per-cell buffers, and so do their
// particles in GridBuffer, so a run of them is one tile lookup and one range of particles.
struct NeighbourWalk
{
    SparseTileFrame frame;
    vec3 position;
    ivec3 centre;
    // Rows are numbered y fastest; the current row's cells from x to last are still to walk.
    int nextRow;
    ivec2 row;
    int x, last;
};

const int NEIGHBOUR_SPAN = 2 * NEIGHBOUR_CELLS + 1;

NeighbourWalk BeginNeighbours(vec3 position)
{
    NeighbourWalk walk;
    walk.frame = ParticleGridGetFrame();
    walk.position = position;
    walk.centre = SparseTileCell(walk.frame, position);
    walk.nextRow = 0;
    walk.row = ivec2(0);
    walk.x = 1;
    walk.last = 0;
    return walk;
}

// The gap between a coordinate and a band of cells one cell wide from `low`.
float BandGap(float coordinate, float low)
{
    return max(max(low - coordinate, coordinate - (low + CellSize)), 0.0);
}

// The next run of cells within the smoothing radius, or false once there is none: its first
// cell, that cell's place in the per-cell buffers and the run's length. Runs in tiles without
// storage are skipped.
bool NextNeighbourRun(inout NeighbourWalk walk, out ivec3 cell, out uint cellIndex, out uint cellCount)
{
    const float h2 = SmoothingRadius * SmoothingRadius;
    for (;;)
    {
        while (walk.x > walk.last)
        {
            if (walk.nextRow >= NEIGHBOUR_SPAN * NEIGHBOUR_SPAN)
                return false;
            walk.row = walk.centre.yz + ivec2(walk.nextRow % NEIGHBOUR_SPAN, walk.nextRow / NEIGHBOUR_SPAN) -
                       NEIGHBOUR_CELLS;
            ++walk.nextRow;
            const vec2 low = walk.frame.origin.yz + vec2(walk.row) * CellSize;
            const float gapY = BandGap(walk.position.y, low.x);
            const float gapZ = BandGap(walk.position.z, low.y);
            const float reach2 = h2 - gapY * gapY - gapZ * gapZ;
            if (!(reach2 > 0.0))
                continue;
            // The cells of the row that come nearer than the radius.
            const float reach = sqrt(reach2);
            const float fromCorner = walk.position.x - walk.frame.origin.x;
            walk.x = max(int(floor((fromCorner - reach) / CellSize)), walk.centre.x - NEIGHBOUR_CELLS);
            walk.last = min(int(floor((fromCorner + reach) / CellSize)), walk.centre.x + NEIGHBOUR_CELLS);
        }
        cell = ivec3(walk.x, walk.row);
        // The run ends with the row or with its tile.
        const int runLast = min(walk.last, walk.x | (int(TileSize) - 1));
        walk.x = runLast + 1;
        cellIndex = ParticleGridCellIndex(walk.frame, cell);
        cellCount = uint(runLast - cell.x + 1);
        if (cellIndex != SPARSE_TILE_NONE)
            return true;
    }
}

// The particles of a run of cells: (first place in GridBuffer, count).
uvec2 RunParticles(uint cellIndex, uint cellCount)
{
    const uint lastIndex = cellIndex + cellCount - 1u;
    const uint first = PARTICLE_GRID_INDEX(cellIndex);
    return uvec2(first, PARTICLE_GRID_INDEX(lastIndex) + PARTICLE_GRID_COUNT(lastIndex) - first);
}

// Every particle weighs this much; see the units above.
float ParticleMass()
{
    const float h2 = SmoothingRadius * SmoothingRadius;
    return 1.0 / (Poly6KernelWeight * h2 * h2 * h2 * LATTICE_KERNEL_SUM);
}

// ---- Velocities ----

#if defined(FW_KERNEL_ComputeVelocitySPH) || defined(FW_KERNEL_ComputeForceSPH)
// The fastest a particle may go: half a smoothing radius per step.
float MaxSpeed()
{
    return 0.5 * SmoothingRadius / max(ElapsedTime, 1.0e-6);
}

// The velocity AffectSPH will add this step's acceleration to: the previous step's, or rest for a
// particle born this step or one whose slot was written last by another particle. Affectors stamp
// a velocity with the particle's age when they write it (w), so a stamp that is not below the age
// now, or none, belongs to someone else.
vec3 BaseVelocity(uint particle)
{
    if (particle >= uint(Velocities.length()) || particle >= uint(Ages.length()))
        return vec3(0.0);
    const vec4 previous = Velocities[particle];
    const float age = Ages[particle];
    return age > ElapsedTime && previous.w > 0.0 && previous.w < age ? previous.xyz : vec3(0.0);
}

// The base velocity as the fluid feels it: finite and no faster than a step allows.
vec3 FluidVelocity(uint particle)
{
    const vec3 velocity = BaseVelocity(particle);
    if (any(isnan(velocity)) || any(isinf(velocity)))
        return vec3(0.0);
    const float speed = length(velocity);
    const float maxSpeed = MaxSpeed();
    return speed > maxSpeed ? velocity * (maxSpeed / speed) : velocity;
}
#endif

// ---- Kernels ----

#ifdef FW_KERNEL_ComputeDensitySPH
_kernel void ComputeDensitySPH()
{
    const uint particle = InvocationParticle();
    if (particle == 0xFFFFFFFFu)
        return;
    const vec3 position = Positions[particle].xyz;
    const float h2 = SmoothingRadius * SmoothingRadius;
    NeighbourWalk walk = BeginNeighbours(position);
    float sum = 0.0;
    ivec3 cell;
    uint cellIndex, cellCount;
    while (NextNeighbourRun(walk, cell, cellIndex, cellCount))
    {
        const uvec2 range = RunParticles(cellIndex, cellCount);
        for (uint k = range.x; k < range.x + range.y; ++k)
        {
            const uint neighbour = ParticleGridParticle(k);
            if (neighbour >= uint(Positions.length()))
                continue;
            const vec3 offset = position - Positions[neighbour].xyz;
            const float r2 = dot(offset, offset);
            if (r2 < h2)
            {
                const float w = h2 - r2;
                sum += w * w * w;
            }
        }
    }
    const float density = ParticleMass() * Poly6KernelWeight * sum;
    const float growth = HasHistory != 0u && particle < uint(Densities.length()) ? density - Densities[particle] : 0.0;
    if (particle < uint(Densities.length()))
        Densities[particle] = density;
    Forces[particle] = vec4(0.0, 0.0, 0.0, growth);
}
#endif

#ifdef FW_KERNEL_WriteSPHArgs
layout(std430) writeonly buffer DispatchCommandBuffer
{
    uint DispatchCommand[];
};

_kernel void WriteSPHArgs()
{
    // Tiles past the per-cell buffers were dropped by the grid.
    const uint capacity = uint(GridCounts.length()) / (TileSize * TileSize * TileSize);
    const uvec3 command = SplitGroups(min(GridTileCount, capacity));
    DispatchCommand[0] = command.x;
    DispatchCommand[1] = command.y;
    DispatchCommand[2] = command.z;
}
#endif

#ifdef FW_KERNEL_ComputeVelocitySPH
// One group per occupied tile, one thread per cell: the cell's particles become one.
_kernel void ComputeVelocitySPH()
{
    const uint cellsPerTile = TileSize * TileSize * TileSize;
    const uint cell = LinearGroupIndex() * cellsPerTile + gl_LocalInvocationIndex;
    if (LinearGroupIndex() >= GridTileCount || cell >= uint(CellPositions.length()) ||
        cell >= uint(CellVelocities.length()) || cell >= uint(GridCounts.length()))
        return;
    const uvec2 range = ParticleGridCellRange(cell);
    vec3 position = vec3(0.0);
    vec3 velocity = vec3(0.0);
    float density = 0.0;
    uint taken = 0u;
    for (uint k = range.x; k < range.x + range.y; ++k)
    {
        const uint particle = ParticleGridParticle(k);
        if (particle >= uint(Positions.length()) || particle >= uint(Densities.length()))
            continue;
        position += Positions[particle].xyz;
        velocity += FluidVelocity(particle);
        density += Densities[particle];
        ++taken;
    }
    const float scale = taken != 0u ? 1.0 / float(taken) : 0.0;
    CellPositions[cell] = vec4(position * scale, float(taken));
    CellVelocities[cell] = vec4(velocity * scale, density * scale);
}
#endif

#ifdef FW_KERNEL_ComputeForceSPH
// Three values in [0, 1] fixed per particle, so that repeated steps agree.
vec3 HashUnit3(uint particle)
{
    uint state = particle * 747796405u + 2891336453u;
    vec3 values;
    for (int i = 0; i < 3; ++i)
    {
        state = state * 747796405u + 2891336453u;
        const uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
        values[i] = float((word >> 22u) ^ word) / 4294967295.0;
    }
    return values;
}

// A direction for two particles at one place, which pressure must still part.
vec3 PartingDirection(uint particle)
{
    const vec3 direction = HashUnit3(particle) * 2.0 - 1.0;
    const float len = length(direction);
    return len > 1.0e-3 ? direction / len : vec3(0.0, 1.0, 0.0);
}

// The velocity the box lets the particle keep, so that it ends the step on or inside its walls.
vec3 KeepInBox(uint particle, vec3 position, vec3 velocity, float t)
{
    if (!(all(lessThan(MinBounds, MaxBounds))))
        return velocity;
    // Stopped particles end a little inside the walls, so that rounding in the advection cannot
    // carry them out, each at its own depth: particles stopped in one plane would press each other
    // only along it, and a fluid would flatten on the floor instead of stacking up.
    // A particle already between its depth and the wall only stops going further; one outside
    // the box comes back in.
    const vec3 quarter = 0.25 * (MaxBounds - MinBounds);
    const vec3 hard = min(vec3(0.01 * SmoothingRadius), quarter);
    const vec3 soft = min((vec3(0.01) + 0.24 * HashUnit3(particle)) * SmoothingRadius, quarter);
    const vec3 next = position + velocity * t;
    for (int i = 0; i < 3; ++i)
    {
        const float low = MinBounds[i] + soft[i];
        const float high = MaxBounds[i] - soft[i];
        const float lowStop = position[i] < low ? max(position[i], MinBounds[i] + hard[i]) : low;
        const float highStop = position[i] > high ? min(position[i], MaxBounds[i] - hard[i]) : high;
        if (next[i] < lowStop)
            velocity[i] = (lowStop - position[i]) / t;
        else if (next[i] > highStop)
            velocity[i] = (highStop - position[i]) / t;
    }
    return velocity;
}

_kernel void ComputeForceSPH()
{
    const uint particle = InvocationParticle();
    if (particle == 0xFFFFFFFFu)
        return;
    const float growth = Forces[particle].w;
    const float t = ElapsedTime;
    // A paused or reversed step moves no fluid.
    if (!(t > 0.0) || isinf(t) || particle >= uint(Densities.length()))
    {
        Forces[particle] = vec4(0.0, 0.0, 0.0, growth);
        return;
    }
    const float h = SmoothingRadius;
    const vec3 position = Positions[particle].xyz;
    const vec3 base = BaseVelocity(particle);
    const vec3 velocity = FluidVelocity(particle);
    const float mass = ParticleMass();
    const float density = max(Densities[particle], 1.0e-12);
    const float pressure = PressureScale * max(density - RestDensity, 0.0);

    NeighbourWalk walk = BeginNeighbours(position);
    vec3 pressureSum = vec3(0.0);
    vec3 viscositySum = vec3(0.0);
    float viscosityWeight = 0.0;
    ivec3 runCell;
    uint runIndex, runCount;
    while (NextNeighbourRun(walk, runCell, runIndex, runCount))
    {
        // Pressure between particles.
        const uvec2 range = RunParticles(runIndex, runCount);
        for (uint k = range.x; k < range.x + range.y; ++k)
        {
            const uint neighbour = ParticleGridParticle(k);
            if (neighbour == particle || neighbour >= uint(Positions.length()) || neighbour >= uint(Densities.length()))
                continue;
            const vec3 apart = position - Positions[neighbour].xyz;
            const float r = length(apart);
            if (r >= h)
                continue;
            const float neighbourDensity = max(Densities[neighbour], 1.0e-12);
            const float neighbourPressure = PressureScale * max(neighbourDensity - RestDensity, 0.0);
            const vec3 direction = r > 1.0e-6 * h ? apart / r : PartingDirection(particle);
            // The spiky weight is negative: its gradient points at the neighbour.
            const vec3 gradient = SpikyKernelWeight * (h - r) * (h - r) * direction;
            pressureSum -= mass * (pressure + neighbourPressure) / (2.0 * neighbourDensity) * gradient;
        }
        // Viscosity between the particle and each cell of the 27 around it as one particle: it
        // only has to pull the particle towards its surroundings' velocity, and the nearest
        // cells cost a seventh of the reads of all within reach.
        if (any(greaterThan(abs(runCell.yz - walk.centre.yz), ivec2(1))))
            continue;
        const int firstNear = max(walk.centre.x - 1 - runCell.x, 0);
        const int lastNear = min(walk.centre.x + 1 - runCell.x, int(runCount) - 1);
        for (int c = firstNear; c <= lastNear; ++c)
        {
            const uint index = runIndex + uint(c);
            if (index >= uint(CellPositions.length()))
                break;
            vec4 cellPosition = CellPositions[index];
            vec4 cellVelocity = CellVelocities[index];
            float count = cellPosition.w;
            // The particle's own cell, less the particle.
            if (runCell + ivec3(c, 0, 0) == walk.centre)
            {
                if (count < 1.5)
                    continue;
                cellPosition.xyz = (cellPosition.xyz * count - position) / (count - 1.0);
                cellVelocity.xyz = (cellVelocity.xyz * count - velocity) / (count - 1.0);
                cellVelocity.w = (cellVelocity.w * count - Densities[particle]) / (count - 1.0);
                count -= 1.0;
            }
            if (count < 0.5)
                continue;
            const float r = distance(position, cellPosition.xyz);
            if (r >= h)
                continue;
            const float cellMass = mass * count;
            const float cellDensity = max(cellVelocity.w, 1.0e-12);
            const float weight = cellMass / cellDensity * ViscosityKernelWeight * (h - r);
            viscosityWeight += weight;
            viscositySum += weight * (cellVelocity.xyz - velocity);
        }
    }

    // Pressure: a change of at most half a smoothing radius per step.
    vec3 pressureChange = pressureSum / density * t;
    const float pressureLimit = 0.5 * h / t;
    const float pressureChangeLength = length(pressureChange);
    if (pressureChangeLength > pressureLimit)
        pressureChange *= pressureLimit / pressureChangeLength;
    // Viscosity: at most halfway to the neighbourhood's mean velocity.
    const float viscosityStep = Viscosity / density * t;
    const vec3 viscosityChange = viscosityStep * viscositySum / max(1.0, 2.0 * viscosityStep * viscosityWeight);

    vec3 next = velocity + pressureChange + viscosityChange + Gravity * t;
    const float speed = length(next);
    const float maxSpeed = MaxSpeed();
    if (speed > maxSpeed)
        next *= maxSpeed / speed;
    next = KeepInBox(particle, position, next, t);
    const vec3 acceleration = (next - base) / t;
    const bool finite = !any(isnan(acceleration)) && !any(isinf(acceleration));
    Forces[particle] = vec4(finite ? acceleration : vec3(0.0), growth);
}
#endif
