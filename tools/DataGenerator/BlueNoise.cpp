/*
 * Generates the tables for blue-noise sampling and formats them as a C++ source file. Sobol points
 * come from direction numbers and are cut to 8 bits. The scrambling tile is built two dimensions
 * at a time: an optimiser deals Sobol keys out to the pixels, then swaps nearby keys as long as
 * this lowers the low-frequency part of the integration error. The pairs share nothing but the
 * output tile, where each writes its own entries, so they can run in parallel. Fixed seeds and
 * integer energies make the result repeatable.
 */
#include "BlueNoise.h"

#include "FileWriters.h"
#include "Parallel.h"

#include <boost/random/detail/sobol_table.hpp>

#include <algorithm>
#include <cmath>

namespace DataGenerator
{
    namespace
    {
        using SobolTable = boost::random::detail::qrng_tables::sobol;

        constexpr uint PIXEL_COUNT = SCRAMBLING_TILE_SIZE * SCRAMBLING_TILE_SIZE;
        constexpr uint KEY_VALUES = 256;
        constexpr uint INTEGRAND_COUNT = 64;
        constexpr int FILTER_RADIUS = 4;
        constexpr int FILTER_WIDTH = 2 * FILTER_RADIUS + 1;
        constexpr double FILTER_SIGMA = 1.5;
        // Weights are rounded to integers at this scale so that the running sums stay exact over
        // millions of updates. The centre weighs 1024 and a direct neighbour 1024 * exp(-1 / 4.5),
        // rounded to 820.
        constexpr double FILTER_SCALE = 1024.0;
        constexpr int SWAP_RADIUS = 8;
        constexpr uint SWEEP_COUNT = 128;
        // The pair's number is added to this, which gives every pair its own repeatable random
        // sequence.
        constexpr uint64 SEED = 0x5eed0b1e5c7a3b1eull;

        // Written out instead of using the standard distributions, whose results may differ
        // between libraries. The unsigned arithmetic wraps by definition, so a seed gives the same
        // sequence everywhere.
        class SplitMix64
        {
        public:
            explicit SplitMix64(uint64 seed)
                : m_state(seed)
            {
            }

            uint64 next()
            {
                uint64 z = (m_state += 0x9e3779b97f4a7c15ull);
                z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
                z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
                return z ^ (z >> 31);
            }

            // In [0, count); the modulo bias is far below anything the optimiser can notice.
            uint below(uint count) { return uint(next() % count); }

        private:
            uint64 m_state;
        };

        // Makes the tile a torus: -1 becomes the last row or column. The mask works only while the
        // tile size is a power of two.
        uint Wrap(int coordinate)
        {
            return uint(coordinate) & (SCRAMBLING_TILE_SIZE - 1);
        }

        uint PixelAt(uint x, uint y)
        {
            return y * SCRAMBLING_TILE_SIZE + x;
        }

        // One pair's state: keys and integration errors per pixel, and the low-passed errors.
        class ScramblingOptimiser
        {
        public:
            // The order matters: spread needs the weights and the errors, and the errors need the
            // keys in their shuffled places. The filtered errors start at zero and are built up by
            // spreading each pixel's errors once.
            explicit ScramblingOptimiser(uint pair)
                : m_random(SEED + pair)
                , m_keys(PIXEL_COUNT)
                , m_errors(size_t(PIXEL_COUNT) * INTEGRAND_COUNT)
                , m_filtered(size_t(PIXEL_COUNT) * INTEGRAND_COUNT, 0)
            {
                for (int dy = -FILTER_RADIUS; dy <= FILTER_RADIUS; ++dy)
                    for (int dx = -FILTER_RADIUS; dx <= FILTER_RADIUS; ++dx)
                        m_weights[dy + FILTER_RADIUS][dx + FILTER_RADIUS] = int64(std::llround(
                            FILTER_SCALE * std::exp(-(dx * dx + dy * dy) / (2.0 * FILTER_SIGMA * FILTER_SIGMA))));

                uint directions[2][32];
                SobolDirections(0, directions[0]);
                SobolDirections(1, directions[1]);
                // Taking the keys from the first two Sobol dimensions spreads them evenly over the
                // 256 by 256 grid. Later steps only exchange keys, so this set is final.
                for (uint i = 0; i < PIXEL_COUNT; ++i)
                    m_keys[i] = {SobolPoint(directions[0], i) >> 24, SobolPoint(directions[1], i) >> 24};
                // A Fisher-Yates shuffle; i + 1 lets an entry stay where it is, which an unbiased
                // shuffle needs.
                for (uint i = PIXEL_COUNT - 1; i > 0; --i)
                    std::swap(m_keys[i], m_keys[m_random.below(i + 1)]);

                computeErrors();
                for (uint y = 0; y < SCRAMBLING_TILE_SIZE; ++y)
                    for (uint x = 0; x < SCRAMBLING_TILE_SIZE; ++x)
                        spread(x, y, &m_errors[size_t(PixelAt(x, y)) * INTEGRAND_COUNT]);
            }

            // A greedy search: each sweep offers every pixel one random partner nearby, and only
            // swaps that lower the energy are kept.
            void run()
            {
                for (uint sweep = 0; sweep < SWEEP_COUNT; ++sweep)
                    for (uint y = 0; y < SCRAMBLING_TILE_SIZE; ++y)
                        for (uint x = 0; x < SCRAMBLING_TILE_SIZE; ++x)
                        {
                            // below(17) - 8 gives -8 to 8. The order of the two draws is part of
                            // the repeatable result.
                            const int dx = int(m_random.below(2 * SWAP_RADIUS + 1)) - SWAP_RADIUS;
                            const int dy = int(m_random.below(2 * SWAP_RADIUS + 1)) - SWAP_RADIUS;
                            // A zero offset would pair the pixel with itself. The unwrapped offset
                            // is passed along because the weight depends on the short distance,
                            // which wrapping could turn into almost a whole tile.
                            if (dx != 0 || dy != 0)
                                trySwap(x, y, Wrap(int(x) + dx), Wrap(int(y) + dy), dx, dy);
                        }
            }

            // Pair 1, for example, fills entries 2 and 3 of every pixel, so different pairs do not
            // overlap.
            void store(uint pair, std::vector<uint>& tile) const
            {
                for (uint pixel = 0; pixel < PIXEL_COUNT; ++pixel)
                {
                    tile[size_t(pixel) * SCRAMBLING_DIMENSION_COUNT + 2 * pair] = m_keys[pixel].m_x;
                    tile[size_t(pixel) * SCRAMBLING_DIMENSION_COUNT + 2 * pair + 1] = m_keys[pixel].m_y;
                }
            }

        private:
            struct Key
            {
                uint m_x;
                uint m_y;
            };

            // Half planes through a random grid point with a random integer normal. The error of
            // a key is 65536 f(key) minus the count of keys where f is 1, i.e. 65536 times the
            // first sample's error against the exact mean of f over the key grid.
            void computeErrors()
            {
                for (uint t = 0; t < INTEGRAND_COUNT; ++t)
                {
                    int nx = 0;
                    int ny = 0;
                    // A zero normal would put no key inside, giving an integrand that tells
                    // nothing, so it is drawn again.
                    while (nx == 0 && ny == 0)
                    {
                        nx = int(m_random.below(33)) - 16;
                        ny = int(m_random.below(33)) - 16;
                    }
                    const int cx = int(m_random.below(KEY_VALUES));
                    const int cy = int(m_random.below(KEY_VALUES));
                    const auto inside = [&](int kx, int ky) { return nx * (kx - cx) + ny * (ky - cy) > 0; };

                    int64 count = 0;
                    for (int ky = 0; ky < int(KEY_VALUES); ++ky)
                        for (int kx = 0; kx < int(KEY_VALUES); ++kx)
                            count += inside(kx, ky) ? 1 : 0;
                    for (uint pixel = 0; pixel < PIXEL_COUNT; ++pixel)
                    {
                        const bool hit = inside(int(m_keys[pixel].m_x), int(m_keys[pixel].m_y));
                        // With 30000 keys inside, a hit gives 65536 - 30000 = 35536 and a miss
                        // -30000. Scaling by 65536 keeps the error an exact integer.
                        m_errors[size_t(pixel) * INTEGRAND_COUNT + t] = (hit ? int64(KEY_VALUES * KEY_VALUES) : 0) - count;
                    }
                }
            }

            int64 weight(int dx, int dy) const
            {
                if (std::abs(dx) > FILTER_RADIUS || std::abs(dy) > FILTER_RADIUS)
                    return 0;
                return m_weights[dy + FILTER_RADIUS][dx + FILTER_RADIUS];
            }

            // Adds the low-passed contribution of an error vector at one pixel.
            void spread(uint x, uint y, const int64* error)
            {
                for (int dy = -FILTER_RADIUS; dy <= FILTER_RADIUS; ++dy)
                    for (int dx = -FILTER_RADIUS; dx <= FILTER_RADIUS; ++dx)
                    {
                        const int64 w = weight(dx, dy);
                        // Contributions that cross an edge land on the opposite side, so the noise
                        // stays even where copies of the tile meet.
                        int64* target = &m_filtered[size_t(PixelAt(Wrap(int(x) + dx), Wrap(int(y) + dy))) * INTEGRAND_COUNT];
                        for (uint t = 0; t < INTEGRAND_COUNT; ++t)
                            target[t] += w * error[t];
                    }
            }

            // The energy is the sum over pixels of e_p . (W e)_p; swapping p and q changes it by
            // 2 d . (F_p - F_q) + 2 |d|^2 (w(0) - w(p - q)) with d = e_q - e_p.
            void trySwap(uint px, uint py, uint qx, uint qy, int dx, int dy)
            {
                const uint p = PixelAt(px, py);
                const uint q = PixelAt(qx, qy);
                int64* errorP = &m_errors[size_t(p) * INTEGRAND_COUNT];
                int64* errorQ = &m_errors[size_t(q) * INTEGRAND_COUNT];
                const int64* filteredP = &m_filtered[size_t(p) * INTEGRAND_COUNT];
                const int64* filteredQ = &m_filtered[size_t(q) * INTEGRAND_COUNT];
                int64 difference[INTEGRAND_COUNT];
                int64 cross = 0;
                int64 square = 0;
                for (uint t = 0; t < INTEGRAND_COUNT; ++t)
                {
                    // The count cancels out, so each entry is 0, 65536 or -65536. With 64
                    // integrands the energy change stays below about 2e16, well within 64 bits.
                    difference[t] = errorQ[t] - errorP[t];
                    cross += difference[t] * (filteredP[t] - filteredQ[t]);
                    square += difference[t] * difference[t];
                }
                // A square of zero means that both pixels have the same errors and a swap changes
                // nothing. Requiring a strict decrease keeps equal swaps from going back and
                // forth.
                if (square == 0 || 2 * cross + 2 * square * (weight(0, 0) - weight(dx, dy)) >= 0)
                    return;

                // The first pixel gains the difference and the second loses it, which updates the
                // filtered errors without filtering the tile again.
                spread(px, py, difference);
                for (uint t = 0; t < INTEGRAND_COUNT; ++t)
                    difference[t] = -difference[t];
                spread(qx, qy, difference);
                // Errors and keys move together, since the errors are not computed again from the
                // keys.
                std::swap_ranges(errorP, errorP + INTEGRAND_COUNT, errorQ);
                std::swap(m_keys[p], m_keys[q]);
            }

            SplitMix64 m_random;
            std::vector<Key> m_keys;
            std::vector<int64> m_errors;
            // Equals the filter applied to m_errors between swaps; trySwap relies on this and
            // restores it.
            std::vector<int64> m_filtered;
            int64 m_weights[FILTER_WIDTH][FILTER_WIDTH];
        };

        void AppendTable(std::string& text, const char* declaration, const std::vector<uint>& values)
        {
            constexpr uint VALUES_PER_LINE = 32;
            text += "    ";
            text += declaration;
            text += " = {\n";
            for (size_t i = 0; i < values.size(); i += VALUES_PER_LINE)
            {
                text += "        ";
                // The last line may be short: 33 values give lines of 32 and 1. The final value
                // has no comma, and one that ends a line has no trailing space.
                for (size_t j = i; j < std::min(values.size(), i + VALUES_PER_LINE); ++j)
                {
                    text += std::to_string(values[j]);
                    text += j + 1 < values.size() ? (j + 1 < i + VALUES_PER_LINE ? ", " : ",") : "";
                }
                text += "\n";
            }
            text += "    };\n";
        }
    } // namespace

    // Gives one direction number per index bit, for XOR in SobolPoint. Dimension 0 has no
    // polynomial, and its directions reverse the bits of the index; the others start from the
    // library's table and continue by recurrence.
    void SobolDirections(uint dimension, uint out[32])
    {
        uint m[33] = {};
        if (dimension == 0)
        {
            for (uint k = 1; k <= 32; ++k)
                m[k] = 1;
        }
        else
        {
            // The polynomial's bits from the top are 1, a_1 .. a_(s-1), 1.
            const uint polynomial = SobolTable::polynomial(dimension - 1);
            // The degree is the position of the highest set bit: 11, binary 1011, gives 3.
            uint degree = 0;
            while ((polynomial >> (degree + 1)) != 0)
                ++degree;
            for (uint k = 1; k <= std::min(degree, 32u); ++k)
                m[k] = SobolTable::minit(dimension - 1, k - 1);
            // Each value follows from the previous ones, as many as the degree. With polynomial 3
            // and m[1] = 1, m[2] = 1 ^ 2 = 3 and m[3] = 3 ^ 6 = 5.
            for (uint k = degree + 1; k <= 32; ++k)
            {
                uint value = m[k - degree] ^ (m[k - degree] << degree);
                for (uint i = 1; i < degree; ++i)
                    if ((polynomial >> (degree - i)) & 1)
                        value ^= m[k - i] << i;
                m[k] = value;
            }
        }
        // Moves the k-bit number to the top of the word, so it reads as a binary fraction: 3 at k
        // = 2 becomes 0xC0000000, or 0.75.
        for (uint k = 1; k <= 32; ++k)
            out[k - 1] = m[k] << (32 - k);
    }

    // Index 0 gives 0. In dimension 0, index 3 combines 0x80000000 and 0x40000000 into 0xC0000000,
    // whose top 8 bits are 192.
    uint SobolPoint(const uint directions[32], uint index)
    {
        uint point = 0;
        for (uint k = 0; index != 0; ++k, index >>= 1)
            if (index & 1)
                point ^= directions[k];
        return point;
    }

    std::vector<uint> GenerateSobolTable()
    {
        std::vector<uint> table(SOBOL_SAMPLE_COUNT * SOBOL_DIMENSION_COUNT);
        for (uint dimension = 0; dimension < SOBOL_DIMENSION_COUNT; ++dimension)
        {
            uint directions[32];
            SobolDirections(dimension, directions);
            // All dimensions of a sample lie next to each other, and only the top 8 bits of each
            // point are kept.
            for (uint sample = 0; sample < SOBOL_SAMPLE_COUNT; ++sample)
                table[sample * SOBOL_DIMENSION_COUNT + dimension] = SobolPoint(directions, sample) >> 24;
        }
        return table;
    }

    // The tile must already have its full size, as store writes by index and does not grow it.
    void OptimiseScramblingPair(uint pair, std::vector<uint>& tile)
    {
        ScramblingOptimiser optimiser(pair);
        optimiser.run();
        optimiser.store(pair, tile);
    }

    std::vector<uint> OptimiseScramblingTile(uint threadCount)
    {
        constexpr uint PAIR_COUNT = SCRAMBLING_DIMENSION_COUNT / 2;
        // Sized before the threads start, so no write can move the storage. The thread count does
        // not affect the values, since each pair depends on its own seed alone.
        std::vector<uint> tile(size_t(PIXEL_COUNT) * SCRAMBLING_DIMENSION_COUNT, 0);
        // Each pair writes its own entries of the tile.
        ParallelFor(PAIR_COUNT, threadCount, [&](uint pair) { OptimiseScramblingPair(pair, tile); });
        return tile;
    }

    std::string FormatBlueNoiseSource(const std::vector<uint>& sobol, const std::vector<uint>& scramblingTile)
    {
        std::string text = "// Generated by tools/DataGenerator (blue-noise step); regenerate rather than edit.\n"
                           "#include \"Rendering/BlueNoiseTables.h\"\n"
                           "\n"
                           "namespace Rendering\n"
                           "{\n";
        // The array sizes are written out in the declarations, so they must be changed together
        // with the table constants.
        AppendTable(text, "const uint sobol_256spp_256d[65536]", sobol);
        text += "\n";
        AppendTable(text, "const uint scramblingTile[131072]", scramblingTile);
        text += "\n"
                "    const uint rankingTile[131072] = {};\n"
                "} // namespace Rendering\n";
        return text;
    }

    ErrorCode WriteBlueNoiseSource(const char* root, const std::vector<uint>& sobol,
                                   const std::vector<uint>& scramblingTile)
    {
        const std::string text = FormatBlueNoiseSource(sobol, scramblingTile);
        CHECK(WriteFile(JoinPath(root, "Framework/Rendering/BlueNoiseTables.cpp"),
                        std::vector<uint8>(text.begin(), text.end())));
        return ERROR_CODE_NONE;
    }
} // namespace DataGenerator
