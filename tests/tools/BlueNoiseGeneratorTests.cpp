/*
 * Checks the blue-noise generator in two ways: its Sobol points against Boost's independent
 * engine, and its finished tables, value for value, against the ones compiled into the renderer. A
 * change to the generator's output therefore needs the tables to be written again.
 */
#include "BlueNoise.h"
#include "Rendering/BlueNoiseTables.h"

#include <boost/random/sobol.hpp>
#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <vector>

using namespace DataGenerator;

namespace
{
    TEST(BlueNoiseGenerator, FullPrecisionPointsMatchBoostsGenerator)
    {
        constexpr uint POINTS = 4096;
        constexpr uint DIMENSIONS = 256;
        std::vector<std::array<uint, 32>> directions(DIMENSIONS);
        for (uint dimension = 0; dimension < DIMENSIONS; ++dimension)
            SobolDirections(dimension, directions[dimension].data());
        // Boost walks the points in Gray-code order and starts after the point 0.
        boost::random::sobol_engine<uint32_t, 32> engine(DIMENSIONS);
        // The engine hands out one coordinate per call, all dimensions of a point before the next
        // point, so the loops must nest this way. The index i ^ (i >> 1) gives Boost's order: 1,
        // 3, 2, 6 for i = 1 to 4.
        for (uint i = 1; i < POINTS; ++i)
            for (uint dimension = 0; dimension < DIMENSIONS; ++dimension)
                ASSERT_EQ(SobolPoint(directions[dimension].data(), i ^ (i >> 1)), engine())
                    << "point " << i << " dimension " << dimension;
    }

    TEST(BlueNoiseGenerator, CommittedTablesAreTheGeneratorsOutput)
    {
        const std::vector<uint> sobol = GenerateSobolTable();
        // Equal sizes are required first, so that the loop cannot read past the compiled table.
        ASSERT_EQ(sobol.size(), std::size(Rendering::sobol_256spp_256d));
        for (size_t i = 0; i < sobol.size(); ++i)
            ASSERT_EQ(sobol[i], Rendering::sobol_256spp_256d[i]) << "entry " << i;

        const std::vector<uint> tile = OptimiseScramblingTile(2);
        ASSERT_EQ(tile.size(), std::size(Rendering::scramblingTile));
        for (size_t i = 0; i < tile.size(); ++i)
            ASSERT_EQ(tile[i], Rendering::scramblingTile[i]) << "entry " << i;
    }
} // namespace
