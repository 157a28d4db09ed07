// The alive particles of the masked emitters out of aliveListCount; all of them for the mask of
// every emitter. The including stage declares EmitterMask and PerEmitterCounts first.
uint SelectedCount(uint aliveListCount)
{
    if (EmitterMask == 0xFFFFFFFFu)
        return aliveListCount;
    uint selected = 0u;
    for (uint i = 0u; i < 32u; ++i)
        if (((EmitterMask >> i) & 1u) != 0u)
            selected += PerEmitterCounts[i];
    return selected;
}
