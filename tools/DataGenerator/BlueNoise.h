#pragma once

// The tables of the blue-noise sampler, written as the source file
// "Framework/Rendering/BlueNoiseTables.cpp" (layout in Framework/Rendering/BlueNoiseTables.h).
//
// Sobol sequence. Dimension d of sample n is the top 8 bits of the 32-bit Sobol point in natural
// (not Gray-code) order, x_n = XOR of v_k over the set bits k of n, with the direction numbers
// v_k = m_k << (32 - k) of Joe and Kuo's "new-joe-kuo-6.21201" set (Constructing Sobol sequences
// with better two-dimensional projections, 2008) as Boost.Random ships them in
// boost/random/detail/sobol_table.hpp: dimension 0 has m_k = 1 (the van der Corput sequence),
// dimension d > 0 has the primitive polynomial and initial m_k of entry d - 1, further m_k come
// from the polynomial's recurrence.
//
// Scrambling tile. Each pixel XORs its key into the sequence, so at the first sample the key is
// the sample itself. The eight dimensions are optimised as four independent 2D pairs (0, 1),
// (2, 3), (4, 5), (6, 7): a pair starts from the first 16384 points of Sobol dimensions 0 and 1
// cut to 8 bits (so every value 0 to 255 appears 64 times in each dimension), dealt out to the
// 128 x 128 pixels at random, and then, in 128 sweeps over the tile, each pixel proposes a swap
// of keys with a random pixel at most 8 pixels away along each axis, taken when it lowers the
// low-pass energy of the first-sample integration errors. The errors are those of 64 random
// half-plane integrands over the 256 x 256 grid of key values, in exact integers; the low pass is
// a Gaussian of 1.5 pixels over a 9 x 9 window on the torus of the tile. Pushing the error energy
// out of the low frequencies is what makes neighbouring pixels' errors a blue noise. Errors,
// energies and swap decisions are integer arithmetic driven by seeded SplitMix64 streams, so the
// result does not depend on the compiler's floating-point code.
//
// Ranking tile: every entry is 0.

#include "Error.h"
#include "Types.h"

#include <string>
#include <vector>

namespace DataGenerator
{
    constexpr uint SOBOL_SAMPLE_COUNT = 256;
    constexpr uint SOBOL_DIMENSION_COUNT = 256;
    constexpr uint SCRAMBLING_TILE_SIZE = 128;
    constexpr uint SCRAMBLING_DIMENSION_COUNT = 8;

    // The 32 direction numbers v_1 .. v_32 of a dimension.
    void SobolDirections(uint dimension, uint out[32]);

    // The 32-bit Sobol point of an index, from a dimension's direction numbers.
    uint SobolPoint(const uint directions[32], uint index);

    // sobol_256spp_256d: 256 samples of 256 dimensions, [sample * 256 + dimension].
    std::vector<uint> GenerateSobolTable();

    // Fills dimensions 2 pair and 2 pair + 1 of every pixel of a scrambling tile of
    // 128 x 128 x 8 entries ([(x + y * 128) * 8 + dimension]).
    void OptimiseScramblingPair(uint pair, std::vector<uint>& tile);

    // The four pairs, on up to threadCount threads.
    std::vector<uint> OptimiseScramblingTile(uint threadCount);

    // The text of "Framework/Rendering/BlueNoiseTables.cpp".
    std::string FormatBlueNoiseSource(const std::vector<uint>& sobol, const std::vector<uint>& scramblingTile);

    ErrorCode WriteBlueNoiseSource(const char* root, const std::vector<uint>& sobol,
                                   const std::vector<uint>& scramblingTile);
} // namespace DataGenerator
