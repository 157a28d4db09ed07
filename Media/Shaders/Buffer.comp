// Zeroes "Count" 32-bit words from word "DestinationStart". The host runs one thread per four
// words (at least one) in dispatches of at most 65535 groups; "DispatchIndex" is the first
// thread of the current dispatch.

layout(std430) writeonly buffer DestinationBuffer
{
    uint DestinationWords[];
};

uniform uint DestinationStart;
uniform uint DispatchIndex;
uniform uint Count;

_kernel void ClearBuffer()
{
    const uint threadCount = max(Count / 4u, 1u);
    const uint thread = DispatchIndex + gl_GlobalInvocationID.x;
    if (thread >= threadCount)
        return;
    // The last thread also takes the one to three words past the last group of four.
    const uint first = thread * 4u;
    const uint end = thread + 1u == threadCount ? Count : first + 4u;
    for (uint word = first; word < end; ++word)
        DestinationWords[DestinationStart + word] = 0u;
}
