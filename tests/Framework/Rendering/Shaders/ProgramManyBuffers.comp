// Eighteen storage blocks in one family. Each kernel declares only its own six, since
// declared blocks count against the limit of 16 even when unused.

uniform uint Count;

#ifdef FW_KERNEL_SumFirst
layout(std430) buffer Block00
{
    uint Values00[];
};
layout(std430) buffer Block01
{
    uint Values01[];
};
layout(std430) buffer Block02
{
    uint Values02[];
};
layout(std430) buffer Block03
{
    uint Values03[];
};
layout(std430) buffer Block04
{
    uint Values04[];
};
layout(std430) buffer Block05
{
    uint Values05[];
};

_kernel void SumFirst()
{
    uint i = gl_GlobalInvocationID.x;
    if (i < Count)
        Values05[i] = Values00[i] + Values01[i] + Values02[i] + Values03[i] + Values04[i] * 2u;
}
#endif

#ifdef FW_KERNEL_SumSecond
layout(std430) buffer Block10
{
    uint Values10[];
};
layout(std430) buffer Block11
{
    uint Values11[];
};
layout(std430) buffer Block12
{
    uint Values12[];
};
layout(std430) buffer Block13
{
    uint Values13[];
};
layout(std430) buffer Block14
{
    uint Values14[];
};
layout(std430) buffer Block15
{
    uint Values15[];
};

_kernel void SumSecond()
{
    uint i = gl_GlobalInvocationID.x;
    if (i < Count)
        Values15[i] = Values10[i] + Values11[i] + Values12[i] + Values13[i] + Values14[i] * 3u;
}
#endif

#ifdef FW_KERNEL_SumThird
layout(std430) buffer Block20
{
    uint Values20[];
};
layout(std430) buffer Block21
{
    uint Values21[];
};
layout(std430) buffer Block22
{
    uint Values22[];
};
layout(std430) buffer Block23
{
    uint Values23[];
};
layout(std430) buffer Block24
{
    uint Values24[];
};
layout(std430) buffer Block25
{
    uint Values25[];
};

_kernel void SumThird()
{
    uint i = gl_GlobalInvocationID.x;
    if (i < Count)
        Values25[i] = Values20[i] + Values21[i] + Values22[i] + Values23[i] + Values24[i] * 4u;
}
#endif
