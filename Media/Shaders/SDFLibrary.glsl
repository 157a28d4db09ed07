// What the SDF functions of procedurals call: distance primitives, the combining operators and
// curl noise. Distances are negative inside. The operators take d1 as the distance of the
// component that combines and d2 as what was combined before it; a smoothness k of 0 or less
// gives the sharp operator.

float sdBox(vec3 p, vec3 halfSize)
{
    const vec3 q = abs(p) - halfSize;
    return length(max(q, 0.0)) + min(max(q.x, max(q.y, q.z)), 0.0);
}

// plane.xyz: the unit normal; plane.w: the signed offset along it.
float sdPlane(vec3 p, vec4 plane)
{
    return dot(p, plane.xyz) + plane.w;
}

float sdSphere(vec3 p, float radius)
{
    return length(p) - radius;
}

// Capped around the y axis: size.x is the radius, size.y the half height.
float sdCylinder(vec3 p, vec2 size)
{
    const vec2 d = abs(vec2(length(p.xz), p.y)) - size;
    return min(max(d.x, d.y), 0.0) + length(max(d, 0.0));
}

// size: the distance of the corners from the centre.
float sdOctahedron(vec3 p, float size)
{
    p = abs(p);
    const float m = p.x + p.y + p.z - size;
    vec3 q;
    if (3.0 * p.x < m)
        q = p;
    else if (3.0 * p.y < m)
        q = p.yzx;
    else if (3.0 * p.z < m)
        q = p.zxy;
    else
        return m * 0.57735027;
    const float k = clamp(0.5 * (q.z - q.y + size), 0.0, size);
    return length(vec3(q.x, q.y - size + k, q.z - k));
}

// Around the y axis: t.x is the radius of the tube's centre line, t.y the tube's radius.
float sdTorus(vec3 p, vec2 t)
{
    const vec2 q = vec2(length(p.xz) - t.x, p.y);
    return length(q) - t.y;
}

float opUnion(float d1, float d2)
{
    return min(d1, d2);
}

// d2 with d1 cut away.
float opSubtraction(float d1, float d2)
{
    return max(-d1, d2);
}

float opIntersection(float d1, float d2)
{
    return max(d1, d2);
}

float opSmoothUnion(float d1, float d2, float k)
{
    if (!(k > 0.0))
        return opUnion(d1, d2);
    const float h = clamp(0.5 + 0.5 * (d2 - d1) / k, 0.0, 1.0);
    return mix(d2, d1, h) - k * h * (1.0 - h);
}

float opSmoothSubtraction(float d1, float d2, float k)
{
    if (!(k > 0.0))
        return opSubtraction(d1, d2);
    const float h = clamp(0.5 - 0.5 * (d2 + d1) / k, 0.0, 1.0);
    return mix(d2, -d1, h) + k * h * (1.0 - h);
}

float opSmoothIntersection(float d1, float d2, float k)
{
    if (!(k > 0.0))
        return opIntersection(d1, d2);
    const float h = clamp(0.5 - 0.5 * (d2 - d1) / k, 0.0, 1.0);
    return mix(d2, d1, h) + k * h * (1.0 - h);
}

// An integer hash of a lattice point: every bit of the result depends on every input bit.
uint SDFHashLattice(ivec3 cell)
{
    uvec3 v = uvec3(cell) * 1664525u + 1013904223u;
    v.x += v.y * v.z;
    v.y += v.z * v.x;
    v.z += v.x * v.y;
    v ^= v >> 16u;
    v.x += v.y * v.z;
    v.y += v.z * v.x;
    v.z += v.x * v.y;
    return v.x ^ v.y ^ v.z;
}

// A pseudo-random direction per lattice point, components in [-1, 1].
vec3 SDFLatticeGradient(ivec3 cell)
{
    const uint h = SDFHashLattice(cell);
    return vec3(float(h & 1023u), float((h >> 10u) & 1023u), float((h >> 20u) & 1023u)) / 511.5 - 1.0;
}

// Gradient noise with a quintic fade, so that its derivatives are continuous.
float SDFGradientNoise(vec3 p)
{
    const vec3 cell = floor(p);
    const ivec3 i = ivec3(cell);
    const vec3 f = p - cell;
    const vec3 u = f * f * f * (f * (f * 6.0 - 15.0) + 10.0);
    float corners[8];
    for (int k = 0; k < 8; ++k)
    {
        const ivec3 offset = ivec3(k & 1, (k >> 1) & 1, (k >> 2) & 1);
        corners[k] = dot(SDFLatticeGradient(i + offset), f - vec3(offset));
    }
    const float x00 = mix(corners[0], corners[1], u.x);
    const float x10 = mix(corners[2], corners[3], u.x);
    const float x01 = mix(corners[4], corners[5], u.x);
    const float x11 = mix(corners[6], corners[7], u.x);
    return mix(mix(x00, x10, u.y), mix(x01, x11, u.y), u.z);
}

// Three decorrelated noise values: the vector potential of the curl.
vec3 SDFNoisePotential(vec3 p)
{
    return vec3(SDFGradientNoise(p), SDFGradientNoise(p + vec3(31.416, -47.853, 12.793)),
                SDFGradientNoise(p + vec3(-63.291, 27.184, 91.557)));
}

// The curl of a noise potential: a flow without sources or sinks (divergence free), built from
// central differences of the potential.
vec3 CurlNoise(vec3 p)
{
    const float e = 1.0 / 64.0;
    const vec3 dx = SDFNoisePotential(p + vec3(e, 0.0, 0.0)) - SDFNoisePotential(p - vec3(e, 0.0, 0.0));
    const vec3 dy = SDFNoisePotential(p + vec3(0.0, e, 0.0)) - SDFNoisePotential(p - vec3(0.0, e, 0.0));
    const vec3 dz = SDFNoisePotential(p + vec3(0.0, 0.0, e)) - SDFNoisePotential(p - vec3(0.0, 0.0, e));
    return vec3(dy.z - dz.y, dz.x - dx.z, dx.y - dy.x) / (2.0 * e);
}
