/*
 * Checks the sampling tables against the mathematical properties that they have to keep. The Sobol
 * table is compared with Boost's generator and tested for its stratification, the ranking tile for
 * being zero, and the scrambling tile for an even spread of values and for errors with little
 * low-frequency content. The Sobol and Scrambling helpers are the one place where the layouts of
 * those two tables are spelled out.
 */
#include "Rendering/BlueNoiseTables.h"

#include <boost/random/sobol.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <set>
#include <vector>

using namespace Rendering;

namespace
{
    constexpr uint SAMPLES = 256;
    constexpr uint DIMENSIONS = 256;
    constexpr uint TILE = 128;
    constexpr uint TILE_DIMENSIONS = 8;
    constexpr double PI = 3.14159265358979323846;

    // All dimensions of a sample lie side by side: sample 3, dimension 5 is entry 3 * 256 + 5 =
    // 773.
    uint Sobol(uint sample, uint dimension)
    {
        return sobol_256spp_256d[sample * DIMENSIONS + dimension];
    }

    // Pixels run along x first, with eight keys each: pixel (2, 1), dimension 3 is entry (2 + 128)
    // * 8 + 3 = 1043.
    uint Scrambling(uint x, uint y, uint dimension)
    {
        return scramblingTile[(x + y * TILE) * TILE_DIMENSIONS + dimension];
    }

    TEST(BlueNoiseTables, SobolSequenceMatchesBoostsGeneratorOfTheJoeKuoNumbers)
    {
        // Boost walks the points in Gray-code order and starts after the point 0.
        boost::random::sobol_engine<uint32_t, 32> engine(DIMENSIONS);
        for (uint dimension = 0; dimension < DIMENSIONS; ++dimension)
            ASSERT_EQ(Sobol(0, dimension), 0u) << "dimension " << dimension;
        for (uint i = 1; i < SAMPLES; ++i)
        {
            // The i-th point from the engine belongs to the row of its Gray code: 1, 2, 3, 4 go to
            // rows 1, 3, 2, 6. The engine returns one coordinate per call, so the dimensions must
            // be walked in order without skipping any. The shift keeps the top byte of 32 bits.
            const uint sample = i ^ (i >> 1);
            for (uint dimension = 0; dimension < DIMENSIONS; ++dimension)
                ASSERT_EQ(Sobol(sample, dimension), engine() >> 24) << "sample " << sample << " dimension " << dimension;
        }
    }

    TEST(BlueNoiseTables, EveryDimensionTakesEveryByteValueOnce)
    {
        for (uint dimension = 0; dimension < DIMENSIONS; ++dimension)
        {
            std::set<uint> values;
            for (uint sample = 0; sample < SAMPLES; ++sample)
                values.insert(Sobol(sample, dimension));
            // There are 256 samples, so 256 distinct values of at most 255 mean that each byte
            // value occurs exactly once.
            EXPECT_EQ(values.size(), SAMPLES) << "dimension " << dimension;
            EXPECT_LE(*values.rbegin(), 255u) << "dimension " << dimension;
        }
    }

    // A (0, 2)-sequence: every aligned block of 2^m samples puts exactly one point into each
    // elementary interval of area 2^-m, whatever the interval's aspect.
    TEST(BlueNoiseTables, FirstTwoDimensionsAreA02Sequence)
    {
        for (uint m = 0; m <= 8; ++m)
            for (uint start = 0; start < SAMPLES; start += 1u << m)
                for (uint a = 0; a <= m; ++a)
                {
                    std::set<uint> cells;
                    // The top a bits of one coordinate and the top m - a bits of the other form
                    // the cell number. For m = 3 and a = 1 that is (s0 >> 7) << 2 | s1 >> 6, a
                    // number from 0 to 7. Eight samples with eight distinct numbers fill every
                    // cell once.
                    for (uint sample = start; sample < start + (1u << m); ++sample)
                        cells.insert((Sobol(sample, 0) >> (8 - a)) << (m - a) | Sobol(sample, 1) >> (8 - (m - a)));
                    EXPECT_EQ(cells.size(), 1u << m) << "block " << start << " of " << (1u << m) << ", " << (1u << a)
                                                     << " x " << (1u << (m - a)) << " intervals";
                }
    }

    TEST(BlueNoiseTables, RankingTileIsAllZero)
    {
        for (uint i = 0; i < TILE * TILE * TILE_DIMENSIONS; ++i)
            ASSERT_EQ(rankingTile[i], 0u) << "entry " << i;
    }

    TEST(BlueNoiseTables, ScramblingKeysAreBytesSpreadEvenlyOverTheValues)
    {
        for (uint dimension = 0; dimension < TILE_DIMENSIONS; ++dimension)
        {
            std::vector<uint> histogram(256, 0);
            for (uint y = 0; y < TILE; ++y)
                for (uint x = 0; x < TILE; ++x)
                {
                    const uint value = Scrambling(x, y, dimension);
                    // This has to be a fatal check, since the value is the index into the
                    // 256-entry histogram on the next step.
                    ASSERT_LE(value, 255u) << "pixel " << x << ", " << y << " dimension " << dimension;
                    ++histogram[value];
                }
            // 128 * 128 pixels over 256 values leave exactly 64 pixels for each.
            for (uint value = 0; value < 256; ++value)
                EXPECT_EQ(histogram[value], TILE * TILE / 256) << "value " << value << " dimension " << dimension;
        }
    }

    // The share of an image's variance at spatial frequencies up to `radius` cycles per tile.
    double LowFrequencyShare(const std::vector<double>& image, int radius)
    {
        constexpr int n = int(TILE);
        double mean = 0.0;
        for (double value : image)
            mean += value;
        // Removing the mean takes the zero frequency out of both sums, so the share describes
        // variance only. A constant image has no variance to divide by and must not be passed in.
        mean /= n * n;
        std::vector<std::complex<double>> rows(n * n);
        std::vector<std::complex<double>> spectrum(n * n);
        std::vector<std::complex<double>> twiddles(n);
        for (int k = 0; k < n; ++k)
            twiddles[k] = std::polar(1.0, -2.0 * PI * k / n);
        // The transform is split into rows and then columns, about 2 * 128^3 steps instead of
        // 128^4. Twiddle factors repeat every n steps, hence the remainder.
        for (int y = 0; y < n; ++y)
            for (int u = 0; u < n; ++u)
                for (int x = 0; x < n; ++x)
                    rows[y * n + u] += (image[y * n + x] - mean) * twiddles[(u * x) % n];
        for (int v = 0; v < n; ++v)
            for (int u = 0; u < n; ++u)
                for (int y = 0; y < n; ++y)
                    spectrum[v * n + u] += rows[y * n + u] * twiddles[(v * y) % n];
        double low = 0.0;
        double total = 0.0;
        for (int v = 0; v < n; ++v)
            for (int u = 0; u < n; ++u)
            {
                // The upper half of the spectrum stands for negative frequencies: u = 127 is -1,
                // not 127.
                const int fu = u < n / 2 ? u : u - n;
                const int fv = v < n / 2 ? v : v - n;
                const double power = std::norm(spectrum[v * n + u]);
                total += power;
                low += fu * fu + fv * fv <= radius * radius ? power : 0.0;
            }
        return low / total;
    }

    // At the first sample a pixel's point is its key, so the tile decides the error image. Its
    // low frequencies must hold well under the share that white noise spreads evenly there,
    // for integrands other than the half planes the tile was optimised for.
    TEST(BlueNoiseTables, FirstSampleErrorsAreBlueNoise)
    {
        constexpr int RADIUS = 16;
        int lowFrequencies = 0;
        for (int v = -int(TILE) / 2; v < int(TILE) / 2; ++v)
            for (int u = -int(TILE) / 2; u < int(TILE) / 2; ++u)
                lowFrequencies += (u != 0 || v != 0) && u * u + v * v <= RADIUS * RADIUS ? 1 : 0;
        // 796 of the 16,383 non-zero frequencies lie within radius 16, so white noise would put
        // about 4.9% of its variance there. The test demands less than half of that.
        const double whiteShare = lowFrequencies / double(TILE * TILE - 1);

        const struct
        {
            const char* name;
            std::function<double(double, double)> integrand;
        } cases[] = {
            {"x", [](double x, double) { return x; }},
            {"y", [](double, double y) { return y; }},
            {"x y", [](double x, double y) { return x * y; }},
            {"disc", [](double x, double y) { return (x - 0.4) * (x - 0.4) + (y - 0.55) * (y - 0.55) < 0.09 ? 1.0 : 0.0; }},
            {"bump", [](double x, double y) { return std::exp(-((x - 0.3) * (x - 0.3) + (y - 0.7) * (y - 0.7)) / 0.05); }},
            {"sine", [](double x, double y) { return std::sin(7.0 * x + 3.0 * y); }},
        };
        // Keys are used two dimensions at a time, 0 and 1 up to 6 and 7. Adding 0.5 puts each key
        // in the middle of its 1/256 step, so the coordinates stay strictly between 0 and 1.
        for (uint pair = 0; pair < TILE_DIMENSIONS / 2; ++pair)
            for (const auto& c : cases)
            {
                std::vector<double> image(TILE * TILE);
                for (uint y = 0; y < TILE; ++y)
                    for (uint x = 0; x < TILE; ++x)
                        image[y * TILE + x] = c.integrand((Scrambling(x, y, 2 * pair) + 0.5) / 256.0,
                                                          (Scrambling(x, y, 2 * pair + 1) + 0.5) / 256.0);
                EXPECT_LT(LowFrequencyShare(image, RADIUS), 0.5 * whiteShare)
                    << "dimensions " << 2 * pair << " and " << 2 * pair + 1 << ", integrand " << c.name;
            }
    }
} // namespace
