// The metaball list of the live particles of one procedural component's sources.

layout(std430) buffer ParticleBuffer
{
    vec4 Particles[];
};

layout(std430) buffer ParticleCountBuffer
{
    uint ParticleCount[];
};

#ifdef FW_KERNEL_CountMetaballs
_kernel void CountMetaballs()
{
}
#endif

#ifdef FW_KERNEL_ResolveMetaballs
_kernel void ResolveMetaballs()
{
    Particles[0].w = intBitsToFloat(0);
}
#endif
