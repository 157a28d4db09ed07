// The place in the alive list of the selected particle `rank`: the masked emitters' segments
// follow one another in emitter order, and with every emitter selected the list is taken whole;
// all ones past the last selected particle. The including stage declares EmitterMask,
// PerEmitterCounts and PerEmitterIndices first.
uint AliveListPlace(uint rank)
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
