#include "Particles/Internal/ParticleGrid.h"

#include "Rendering/Draw.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"

#include "../../ContainerTestSupport.h"
#include "../../Rendering/ShaderTestSupport.h"
#include "../../SceneGpuTestSupport.h"
#include "SparseTilesTestSupport.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace Particles;
using Particles::Internal::ParticleGrid;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;

namespace
{
    using Particle = TestSupport::TiledParticle;

    constexpr uint LEAST_TILE_SLOTS = 49152;
    constexpr uint LEAST_CELLS = 786432;
    constexpr uint TILE_OCCUPIED = 0x40000000u;
    constexpr const char* TILE_CAPACITY_LINE = "Exceeded maximum tile capacity of";

    // What a build left, read back.
    struct GridContents
    {
        glm::vec3 origin;
        glm::ivec3 dims;
        uint occupiedTileCount = 0;
        std::vector<uint> tiles;
        std::vector<uint> counts;
        std::vector<uint> indices;
        std::vector<uint> particles;
    };

    // One cell with storage, as the tile table leads to it.
    struct StoredCell
    {
        glm::ivec3 cell;
        uint index;
    };

    // Every cell of every occupied tile that the grid's box holds, in tile-slot order.
    std::vector<StoredCell> StoredCells(const GridContents& grid)
    {
        std::vector<StoredCell> cells;
        const size_t slots = size_t(grid.dims.x) * grid.dims.y * grid.dims.z;
        for (size_t slot = 0; slot < std::min(slots, grid.tiles.size()); ++slot)
        {
            if ((grid.tiles[slot] & TILE_OCCUPIED) == 0)
                continue;
            const glm::ivec3 tile(int(slot % grid.dims.x), int(slot / grid.dims.x % grid.dims.y),
                                  int(slot / (size_t(grid.dims.x) * grid.dims.y)));
            const uint first = (grid.tiles[slot] & ~TILE_OCCUPIED) * 64;
            for (uint local = 0; local < 64; ++local)
                cells.push_back({tile * 4 + glm::ivec3(local % 4, local / 4 % 4, local / 16), first + local});
        }
        return cells;
    }

    // Over a 64 x 64 G-buffer seen through the default camera, for the debug view.
    class ParticleGridTest : public TestSupport::SparseTilesGpuTest
    {
    protected:
        void TearDown() override
        {
            m_grid.reset();
            SparseTilesGpuTest::TearDown();
        }

        ErrorCode build(uint mask = 0xffffffff) { return m_grid->buildGrid(m_scene, *m_buffers, mask); }

        void fakeCounters(glm::uvec2 counters)
        {
            TestSupport::FakeAsyncCounters(m_grid->m_asyncCounterBuffers, m_grid->m_asyncCounters, counters,
                                           m_application->getFrameCount());
        }

        GridContents read() const
        {
            glFinish();
            GridContents grid;
            const std::vector<glm::vec4> bounds = ReadBuffer<glm::vec4>(m_grid->m_gridAABBBuffer);
            grid.origin = glm::vec3(bounds.at(0));
            grid.dims = glm::ivec3(glm::vec3(bounds.at(1)));
            grid.occupiedTileCount = ReadBuffer<uint>(m_grid->m_gridTileCountBuffer).at(0);
            grid.tiles = ReadBuffer<uint>(m_grid->m_gridTileBuffer);
            grid.counts = ReadBuffer<uint>(m_grid->m_gridCountBuffer);
            grid.indices = ReadBuffer<uint>(m_grid->m_gridIndexBuffer);
            grid.particles = ReadBuffer<uint>(m_grid->m_gridBuffer);
            return grid;
        }

        // Checks the sorted grid against the particles: the counts and offsets of the stored
        // cells equal a CPU counting sort and exclusive scan over the occupied tiles, and every
        // gridded particle is a selected one, listed once, under the cell of its position. With
        // `exact`, positions and cell size are binary fractions that the GPU divides exactly, so
        // the cells must match the CPU's exactly; otherwise a particle may sit a rounding off its
        // cell's faces. Returns how many particles the grid holds.
        size_t expectSorted(const GridContents& grid, const std::vector<Particle>& particles, uint mask, bool exact,
                            const std::string& name)
        {
            const float cellSize = m_grid->m_cellSize;
            const std::vector<StoredCell> cells = StoredCells(grid);
            std::set<uint> occupiedIndices;
            for (uint slot = 0; slot < grid.tiles.size(); ++slot)
                if (grid.tiles[slot] != 0)
                {
                    EXPECT_NE(grid.tiles[slot] & TILE_OCCUPIED, 0u) << name << ": slot " << slot << " is left marked";
                    EXPECT_TRUE(occupiedIndices.insert(grid.tiles[slot] & ~TILE_OCCUPIED).second)
                        << name << ": two slots share an occupied tile";
                }
            EXPECT_EQ(occupiedIndices.size(), size_t(grid.occupiedTileCount)) << name;
            if (!occupiedIndices.empty())
            {
                EXPECT_EQ(*occupiedIndices.rbegin(), grid.occupiedTileCount - 1) << name << ": tiles numbered from 0";
            }

            // The offsets are the running sum in per-cell order, whatever the tile-slot order.
            std::vector<uint> scan(size_t(grid.occupiedTileCount) * 64);
            uint sum = 0;
            for (size_t i = 0; i < scan.size(); ++i)
            {
                scan[i] = sum;
                sum += grid.counts.at(i);
            }
            std::vector<uint> offsets(grid.indices.begin(), grid.indices.begin() + scan.size());
            EXPECT_EQ(offsets, scan) << name << ": offsets are the exclusive scan of the counts";

            std::vector<uint> seen(particles.size(), 0);
            uint misplaced = 0;
            size_t gridded = 0;
            for (const StoredCell& stored : cells)
            {
                const uint first = grid.indices.at(stored.index);
                const uint count = grid.counts.at(stored.index);
                gridded += count;
                const glm::vec3 low = grid.origin + glm::vec3(stored.cell) * cellSize;
                for (uint i = first; i < first + count; ++i)
                {
                    const uint p = grid.particles.at(i);
                    if (p >= particles.size())
                    {
                        ADD_FAILURE() << name << ": place " << i << " holds " << p << ", no particle";
                        return gridded;
                    }
                    ++seen[p];
                    EXPECT_NE((mask >> particles[p].emitter) & 1u, 0u) << name << ": particle " << p << " is not selected";
                    const glm::vec3 position = particles[p].position;
                    bool inside;
                    if (exact)
                        inside = glm::ivec3(glm::floor((position - grid.origin) / cellSize)) == stored.cell;
                    else
                    {
                        const float slack = 1e-4f * cellSize;
                        inside = glm::all(glm::greaterThanEqual(position, low - slack)) &&
                                 glm::all(glm::lessThanEqual(position, low + cellSize + slack));
                    }
                    if (!inside && misplaced++ < 5)
                        ADD_FAILURE() << name << ": particle " << p << " is listed under cell (" << stored.cell.x << ", "
                                      << stored.cell.y << ", " << stored.cell.z << ")";
                }
            }
            EXPECT_EQ(misplaced, 0u) << name;
            EXPECT_EQ(gridded, size_t(sum)) << name;
            for (size_t p = 0; p < particles.size(); ++p)
                EXPECT_LE(seen[p], 1u) << name << ": particle " << p << " is listed more than once";
            return gridded;
        }

        // The whole check of a build that had room for every selected particle: the box, the
        // occupied tiles and the counts against a CPU counting sort into the same cells.
        void expectComplete(const std::vector<Particle>& particles, uint mask, bool exact, const std::string& name)
        {
            const GridContents grid = read();
            const float cellSize = m_grid->m_cellSize;
            const float tileEdge = cellSize * 4.0f;
            glm::vec3 low(std::numeric_limits<float>::infinity());
            glm::vec3 high(-std::numeric_limits<float>::infinity());
            std::vector<uint> selected;
            for (uint p = 0; p < particles.size(); ++p)
                if ((mask >> particles[p].emitter) & 1u)
                {
                    selected.push_back(p);
                    low = glm::min(low, particles[p].position);
                    high = glm::max(high, particles[p].position);
                }
            if (exact)
            {
                EXPECT_EQ(grid.origin, glm::floor(low / tileEdge) * tileEdge) << name << ": whole tiles below the particles";
                const glm::ivec3 dims = glm::ivec3(glm::floor((high - grid.origin) / cellSize)) / 4 + 1;
                EXPECT_EQ(grid.dims, dims) << name << ": whole tiles up to the highest particle's";
            }
            EXPECT_TRUE(glm::all(glm::lessThanEqual(grid.origin, low))) << name;
            EXPECT_TRUE(glm::all(glm::greaterThan(grid.origin + glm::vec3(grid.dims) * tileEdge, high))) << name;

            // The CPU counting sort, by the cells the grid's box gives.
            std::map<std::tuple<int, int, int>, uint> expectedCounts;
            std::set<size_t> expectedSlots;
            for (uint p : selected)
            {
                const glm::ivec3 cell = glm::ivec3(glm::floor((particles[p].position - grid.origin) / cellSize));
                ++expectedCounts[{cell.x, cell.y, cell.z}];
                const glm::ivec3 tile = cell / 4;
                expectedSlots.insert(size_t(tile.x) + size_t(grid.dims.x) * (size_t(tile.y) + size_t(grid.dims.y) * tile.z));
            }
            std::set<size_t> occupiedSlots;
            for (size_t slot = 0; slot < grid.tiles.size(); ++slot)
                if (grid.tiles[slot] != 0)
                    occupiedSlots.insert(slot);
            if (exact)
            {
                EXPECT_EQ(occupiedSlots, expectedSlots) << name << ": the tiles that hold particles, and only those";
                uint wrongCounts = 0;
                for (const StoredCell& stored : StoredCells(grid))
                {
                    const auto found = expectedCounts.find({stored.cell.x, stored.cell.y, stored.cell.z});
                    const uint expected = found == expectedCounts.end() ? 0u : found->second;
                    if (grid.counts.at(stored.index) != expected && wrongCounts++ < 5)
                        ADD_FAILURE() << name << ": cell (" << stored.cell.x << ", " << stored.cell.y << ", "
                                      << stored.cell.z << ") counts " << grid.counts.at(stored.index) << ", the CPU "
                                      << expected;
                }
                EXPECT_EQ(wrongCounts, 0u) << name;
            }
            EXPECT_EQ(expectSorted(grid, particles, mask, exact, name), selected.size())
                << name << ": every selected particle is gridded";
        }

        std::unique_ptr<ParticleGrid> m_grid = std::make_unique<ParticleGrid>();
    };

    // A reader of the grid as the fluid solver's kernels read it: the particles within a radius
    // of each query point, through storage blocks or through the buffers' texture views.
    class GridReaderProgram : public Rendering::ProgramDeclaration<GridReaderProgram>
    {
    public:
        static constexpr const char* s_name = "ParticleGridReader";

        GridReaderProgram() { declare(); }

        void declareParameters()
        {
            using namespace Rendering;
            DeclareParameter(m_gridAABBBuffer, "GridAABBBuffer", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_gridTileBuffer, "GridTileBuffer", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_gridCountBuffer, "GridCountBuffer", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_gridIndexBuffer, "GridIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_gridBuffer, "GridBuffer", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_positionBuffer, "PositionBuffer", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_queryBuffer, "QueryBuffer", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_output, "Output", SHADER_PARAMETER_ACCESS_WRITE);
            DeclareParameter(m_cellSize, "CellSize", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_tileSize, "TileSize", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_maxTileCount, "MaxTileCount", SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_radius, "Radius", SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_gridAABBBuffer;
        uint m_gridTileBuffer;
        uint m_gridCountBuffer;
        uint m_gridIndexBuffer;
        uint m_gridBuffer;
        uint m_positionBuffer;
        uint m_queryBuffer;
        uint m_output;
        uint m_cellSize;
        uint m_tileSize;
        uint m_maxTileCount;
        uint m_radius;
    };

    // Random particles in a box, on a grid of 1/1024 so that differences and power-of-two
    // divisions are exact, cycling through the emitters.
    std::vector<Particle> Cloud(size_t count, glm::vec3 corner, float extent, uint emitterCount, uint seed)
    {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> steps(0, int(extent * 1024.0f) - 1);
        std::vector<Particle> particles(count);
        for (size_t i = 0; i < count; ++i)
            particles[i] = {corner + glm::vec3(float(steps(random)), float(steps(random)), float(steps(random))) / 1024.0f,
                            uint(i % emitterCount)};
        return particles;
    }
} // namespace

// Nothing exists before the first build; the first build makes the least capacities, with the
// tile table cleared.
TEST_F(ParticleGridTest, TheFirstBuildCreatesTheLeastCapacities)
{
    EXPECT_EQ(m_grid->getMaxTileCount(), 0u);
    EXPECT_EQ(m_grid->getMaxOccupiedTileCount(), 0u);
    {
        // A group without buffers has nothing to grid, and nothing is made for it.
        const LogCapture log;
        ParticleBuffers empty;
        EXPECT_EQ(m_grid->buildGrid(m_scene, empty, 0xffffffff), ERROR_CODE_NOT_INITIALIZED);
        EXPECT_EQ(log.count("The particle buffers were not created"), 1u);
        EXPECT_EQ(m_grid->m_gridTileBuffer.getBuffer(), 0u);
    }

    const std::vector<Particle> particles = {{glm::vec3(0.5f), 0}, {glm::vec3(1.5f, 0.25f, -2.0f), 0}};
    makeGroup(particles, 3000);
    EXPECT_EQ(m_grid->m_previousCellSize, 0.0f);
    ASSERT_EQ(build(), ERROR_CODE_NONE);
    EXPECT_EQ(m_grid->m_previousCellSize, 0.1f);
    EXPECT_EQ(m_grid->m_gridAABBBuffer.getByteSize(), 32u);
    EXPECT_EQ(m_grid->m_gridTileCountBuffer.getElementCount(), 1u);
    EXPECT_EQ(m_grid->getMaxTileCount(), LEAST_TILE_SLOTS);
    EXPECT_EQ(m_grid->m_gridCountBuffer.getElementCount(), LEAST_CELLS);
    EXPECT_EQ(m_grid->m_gridIndexBuffer.getElementCount(), LEAST_CELLS);
    EXPECT_EQ(m_grid->getMaxOccupiedTileCount(), LEAST_CELLS / 64);
    EXPECT_EQ(m_grid->m_gridBuffer.getElementCount(), 3000u);

    const GridContents grid = read();
    EXPECT_EQ(grid.occupiedTileCount, 2u);
    EXPECT_EQ(std::count(grid.tiles.begin(), grid.tiles.end(), 0u), std::ptrdiff_t(LEAST_TILE_SLOTS - 2))
        << "all but the two particles' tiles are clear";
    expectComplete(particles, 0xffffffff, false, "two particles");
}

// Counters that pass the tile-slot limit log once and keep the limit's table; the build goes on.
TEST_F(ParticleGridTest, TheTileSlotLimitLogsOnceAndClamps)
{
    const std::vector<Particle> particles = Cloud(1000, glm::vec3(-1.0f), 2.0f, 1, 3);
    makeGroup(particles);
    m_grid->m_cellSize = 0.125f;
    ASSERT_EQ(build(), ERROR_CODE_NONE);

    const LogCapture log;
    const struct
    {
        const char* name;
        glm::uvec2 counters;
        uint occupiedTiles;
    } cases[] = {
        {"200000 slots", {200000u, 0u}, 12288u},
        {"200000 slots again", {200000u, 0u}, 12288u},
        {"and 100000 occupied tiles", {200000u, 100000u}, 98304u},
        {"a box too large to tile", {0xFFFFFFFFu, 0u}, 98304u},
    };
    for (const auto& c : cases)
    {
        fakeCounters(c.counters);
        ASSERT_EQ(build(), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(log.count(std::string(TILE_CAPACITY_LINE) +
                            " 262144, simulation will not work properly (0x3: Invalid operation)"),
                  1u)
            << c.name << ": logged once while the table keeps its slots";
        EXPECT_EQ(m_grid->getMaxTileCount(), 0x60000u) << c.name;
        EXPECT_EQ(m_grid->getMaxOccupiedTileCount(), c.occupiedTiles) << c.name << ": at most 0x10000 asked for";
        expectComplete(particles, 0xffffffff, true, c.name);
    }
}

// A box whose tile slots no 32-bit number holds makes an empty grid rather than aliased slots,
// and asks for every slot: five frames later the limit's line is logged and the table clamped.
TEST_F(ParticleGridTest, ABoxTooLargeToTileMakesAnEmptyGrid)
{
    makeGroup({{glm::vec3(-1.0e6f), 0}, {glm::vec3(1.0e6f), 0}});
    m_grid->m_cellSize = 1.0e-3f;
    const LogCapture log;
    for (uint frame = 0; frame < 6; ++frame)
    {
        ASSERT_EQ(build(), ERROR_CODE_NONE) << "frame " << frame;
        const GridContents grid = read();
        EXPECT_EQ(grid.dims, glm::ivec3(0)) << "frame " << frame;
        EXPECT_EQ(grid.occupiedTileCount, 0u) << "frame " << frame;
        EXPECT_EQ(std::count(grid.tiles.begin(), grid.tiles.end(), 0u), std::ptrdiff_t(grid.tiles.size()))
            << "frame " << frame;
        if (frame == 0)
        {
            EXPECT_EQ(ReadBuffer<glm::uvec2>(m_grid->m_asyncCounterBuffers[0]).at(0).x, 0xFFFFFFFFu);
        }
        nextFrame();
    }
    EXPECT_EQ(log.count(TILE_CAPACITY_LINE), 1u);
    EXPECT_EQ(m_grid->getMaxTileCount(), 0x60000u);
}

// Counters within the capacities change nothing; above them the buffers grow by half again. A
// new cell size (NaN too) starts over at the least capacities, and the counters faked for the
// old size are never read: the next builds keep the least capacities.
TEST_F(ParticleGridTest, ANewCellSizeRecreatesAtTheLeastCapacities)
{
    const std::vector<Particle> particles = Cloud(500, glm::vec3(0.0f), 1.0f, 1, 5);
    makeGroup(particles);
    m_grid->m_cellSize = 0.25f;
    ASSERT_EQ(build(), ERROR_CODE_NONE);
    fakeCounters({40000u, 10000u});
    ASSERT_EQ(build(), ERROR_CODE_NONE);
    EXPECT_EQ(m_grid->getMaxTileCount(), LEAST_TILE_SLOTS) << "counters within the capacities change nothing";
    EXPECT_EQ(m_grid->m_gridIndexBuffer.getElementCount(), LEAST_CELLS) << "counters within the capacities";
    fakeCounters({60000u, 20000u});
    ASSERT_EQ(build(), ERROR_CODE_NONE);
    EXPECT_EQ(m_grid->getMaxTileCount(), 90000u);
    EXPECT_EQ(m_grid->m_gridCountBuffer.getElementCount(), 30000u * 64u);
    EXPECT_EQ(m_grid->m_gridIndexBuffer.getElementCount(), 30000u * 64u);
    const std::vector<uint> tiles = read().tiles;
    EXPECT_EQ(std::count(tiles.begin() + LEAST_TILE_SLOTS, tiles.end(), 0u), std::ptrdiff_t(90000 - LEAST_TILE_SLOTS))
        << "the new table's slots past the grid are clear";
    expectComplete(particles, 0xffffffff, true, "after growing");

    const struct
    {
        const char* name;
        float cellSize;
    } cases[] = {{"0.125", 0.125f}, {"NaN", std::numeric_limits<float>::quiet_NaN()}, {"0.0625", 0.0625f}};
    for (const auto& c : cases)
    {
        fakeCounters({60000u, 20000u});
        m_grid->m_cellSize = c.cellSize;
        for (uint frame = 0; frame < 6; ++frame)
        {
            ASSERT_EQ(build(), ERROR_CODE_NONE) << c.name << ", frame " << frame;
            EXPECT_EQ(m_grid->getMaxTileCount(), LEAST_TILE_SLOTS) << c.name << ", frame " << frame;
            EXPECT_EQ(m_grid->m_gridCountBuffer.getElementCount(), LEAST_CELLS) << c.name << ", frame " << frame;
            EXPECT_EQ(m_grid->m_gridIndexBuffer.getElementCount(), LEAST_CELLS) << c.name << ", frame " << frame;
            if (frame == 0)
            {
                EXPECT_EQ(m_grid->m_asyncCounters.m_ringIndex, 0u) << c.name << ": the read-back started over";
            }
            nextFrame();
        }
        if (std::isnan(c.cellSize))
        {
            // Nothing is placed: the grid is empty rather than garbage.
            const GridContents grid = read();
            EXPECT_EQ(grid.dims, glm::ivec3(0)) << c.name;
            EXPECT_EQ(grid.occupiedTileCount, 0u) << c.name;
        }
        else
            expectComplete(particles, 0xffffffff, true, c.name);
    }
}

// The particle list follows the group's capacity both ways.
TEST_F(ParticleGridTest, TheParticleListFollowsTheGroupCapacity)
{
    const std::vector<Particle> particles = Cloud(700, glm::vec3(0.0f), 1.0f, 1, 9);
    const struct
    {
        const char* name;
        uint capacity;
    } cases[] = {{"2000", 2000u}, {"shrunk to 1000", 1000u}, {"grown to 4096", 4096u}};
    m_grid->m_cellSize = 0.125f;
    for (const auto& c : cases)
    {
        makeGroup(particles, c.capacity);
        ASSERT_EQ(build(), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(m_grid->m_gridBuffer.getElementCount(), c.capacity) << c.name;
        expectComplete(particles, 0xffffffff, true, c.name);
    }
}

// About 1e5 particles in 32^3 cells: a counting sort equal to the CPU's, at a binary cell size
// and at the cell size the fluid solver's default radius gives (0.1 / 3).
TEST_F(ParticleGridTest, ACloudSortsLikeTheCpuCountingSort)
{
    const struct
    {
        const char* name;
        float cellSize;
        float extent;
        bool exact;
    } cases[] = {
        {"cell 1/16", 1.0f / 16.0f, 2.0f, true},
        {"cell 0.1 / 3", 0.1f / 3.0f, 1.0f, false},
    };
    for (const auto& c : cases)
    {
        const std::vector<Particle> particles = Cloud(100000, glm::vec3(-0.75f, 2.5f, -3.0f), c.extent, 1, 17);
        makeGroup(particles);
        m_grid->m_cellSize = c.cellSize;
        ASSERT_EQ(build(), ERROR_CODE_NONE) << c.name;
        expectComplete(particles, 0xffffffff, c.exact, c.name);
        nextFrame();
    }
}

// A masked build grids only the masked emitters' particles, placed around them alone; a mask
// without alive particles makes an empty grid and succeeds.
TEST_F(ParticleGridTest, AMaskedBuildGridsOnlyTheMaskedEmitters)
{
    std::vector<Particle> particles = Cloud(30000, glm::vec3(0.0f), 1.0f, 3, 21);
    // Emitter 1 sits far off: a grid that saw it would be placed differently.
    for (Particle& particle : particles)
        if (particle.emitter == 1)
            particle.position += glm::vec3(6.0f, 0.0f, 0.0f);
    makeGroup(particles);
    m_grid->m_cellSize = 1.0f / 32.0f;
    const struct
    {
        const char* name;
        uint mask;
    } cases[] = {{"emitters 0 and 2", 0b101u}, {"emitter 1", 0b010u}, {"every emitter", 0xffffffffu}};
    for (const auto& c : cases)
    {
        ASSERT_EQ(build(c.mask), ERROR_CODE_NONE) << c.name;
        expectComplete(particles, c.mask, true, c.name);
        nextFrame();
    }

    ASSERT_EQ(build(1u << 7), ERROR_CODE_NONE) << "a mask without particles";
    const GridContents grid = read();
    EXPECT_EQ(grid.occupiedTileCount, 0u);
    EXPECT_EQ(std::count(grid.tiles.begin(), grid.tiles.end(), 0u), std::ptrdiff_t(grid.tiles.size()));
}

// A sparse cloud needs more tile slots and occupied tiles than the least capacities. The first
// build keeps what fits (every gridded particle still under its own cell, once); the counters
// the kernels write come back five frames later, the buffers grow to them, and from then on the
// grid holds every particle.
TEST_F(ParticleGridTest, TheCapacitiesGrowToTheCountersTheKernelsWrite)
{
    const std::vector<Particle> particles = Cloud(40000, glm::vec3(0.0f), 24.0f, 1, 13);
    makeGroup(particles);
    m_grid->m_cellSize = 1.0f / 8.0f;
    glm::uvec2 firstCounters(0u);
    for (uint frame = 0; frame < 12; ++frame)
    {
        ASSERT_EQ(build(), ERROR_CODE_NONE) << "frame " << frame;
        if (frame == 0)
        {
            const GridContents grid = read();
            firstCounters = ReadBuffer<glm::uvec2>(m_grid->m_asyncCounterBuffers[0]).at(0);
            EXPECT_EQ(grid.occupiedTileCount, 12288u) << "the occupied tiles that fit";
            EXPECT_GT(firstCounters.y, 12288u) << "the occupied tiles of the table, dropped ones counted";
            const size_t gridded = expectSorted(grid, particles, 0xffffffff, true, "frame 0");
            EXPECT_GT(gridded, 0u);
            EXPECT_LT(gridded, particles.size()) << "the cloud must outgrow the least capacities";
        }
        nextFrame();
    }
    const GridContents grid = read();
    const uint slots = uint(grid.dims.x * grid.dims.y * grid.dims.z);
    ASSERT_GT(slots, LEAST_TILE_SLOTS) << "the cloud must outgrow the least tile table";
    EXPECT_EQ(firstCounters.x, slots) << "the tile slots the grid needs";
    EXPECT_EQ(m_grid->getMaxTileCount(), slots + (slots + 1) / 2);
    // The first counters saw only the tiles of the least table; those of the grown table come
    // back five frames after it.
    EXPECT_EQ(m_grid->getMaxOccupiedTileCount(), grid.occupiedTileCount + (grid.occupiedTileCount + 1) / 2);
    expectComplete(particles, 0xffffffff, true, "after growing");
}

// The debug view draws nothing before a build; after one it draws the occupied cells as lines
// into the G-buffer colour, hidden where the depth buffer holds something nearer, and leaves the
// render state as it found it.
TEST_F(ParticleGridTest, TheDebugViewDrawsCellsOnlyAfterABuild)
{
    const auto& colorTarget = Rendering::GeometryBuffer::Get(Rendering::GBUFFER_COLOR);
    const auto& depthTarget = Rendering::GeometryBuffer::Get(Rendering::GBUFFER_DEPTH);
    const std::array<float, 4> background = {0.5f, 0.0f, 0.0f, 1.0f};
    // Drawn pixels in the left and the right half of the colour target.
    const auto drawnPixels = [&]() {
        const std::vector<float> texels = ReadTexture(colorTarget, SIZE, SIZE, 4);
        glm::uvec2 drawn(0u);
        for (uint y = 0; y < SIZE; ++y)
            for (uint x = 0; x < SIZE; ++x)
            {
                const float* texel = &texels[(size_t(y) * SIZE + x) * 4];
                if (texel[0] != background[0] || texel[1] != background[1] || texel[2] != background[2])
                    ++drawn[x < SIZE / 2 ? 0 : 1];
            }
        return drawn;
    };

    // The cloud around the origin fills much of the view.
    TestSupport::AimDownZ(Rendering::RenderInterface::s_camera);
    makeGroup(Cloud(2000, glm::vec3(-1.0f), 2.0f, 1, 23));
    m_grid->m_cellSize = 0.125f;
    FillTexture(colorTarget, background);
    FillTexture(depthTarget, {1.0f, 0.0f, 0.0f, 0.0f});
    Rendering::Program* const program = Rendering::RenderInterface::s_program;
    ASSERT_EQ(m_grid->debugGrid(m_scene), ERROR_CODE_NONE) << "before a build";
    EXPECT_EQ(drawnPixels(), glm::uvec2(0u)) << "nothing before a build";

    ASSERT_EQ(build(), ERROR_CODE_NONE);
    // Something nearer than every cell covers the right half.
    const float near = 0.0f;
    glClearTexSubImage(depthTarget.getTexture(), 0, SIZE / 2, 0, 0, SIZE / 2, SIZE, 1, GL_DEPTH_COMPONENT, GL_FLOAT,
                       &near);
    ASSERT_EQ(m_grid->debugGrid(m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(Rendering::RenderInterface::s_program, program);
    const glm::uvec2 drawn = drawnPixels();
    EXPECT_GT(drawn.x, SIZE * SIZE / 8) << "the cells' lines cover much of the left half";
    EXPECT_EQ(drawn.y, 0u) << "depth-tested: hidden behind the nearer right half";
}

// The include that the fluid solver walks the grid with, read through storage blocks and through
// texture views: around each query point it finds exactly the gridded particles within the
// radius that a brute-force search over the masked particles finds, at a binary cell size and
// at the solver's h / 3. Queries outside the grid find nothing.
TEST_F(ParticleGridTest, TheSamplingIncludeFindsTheNeighboursOfAPoint)
{
    for (const char* file : {"ParticleGridSampling.glsl", "SparseTiles.glsl"})
        s_suiteMedia->installEngineShader(file);
    s_suiteMedia->install("ParticleGridReader.comp");
    GridReaderProgram program;
    Rendering::Program::LoadComputeShaderSource(program.m_name, program.m_directory, program.m_computeSource);
    static const Rendering::Kernel s_readGridBlocks("ReadGridBlocks", 64);
    static const Rendering::Kernel s_readGridViews("ReadGridViews", 64);

    // Emitter 1 is not gridded: its particles must never be found.
    const std::vector<Particle> particles = Cloud(20000, glm::vec3(0.0f), 1.0f, 2, 29);
    makeGroup(particles);
    const float radius = 0.125f;
    std::mt19937 random(31);
    std::uniform_int_distribution<int> steps(-256, 1280);
    std::vector<glm::vec4> queries;
    for (uint i = 0; i < 256; ++i)
    {
        const glm::vec3 step(float(steps(random)), float(steps(random)), float(steps(random)));
        queries.push_back(glm::vec4(i % 4 == 0 ? particles[i].position : step / 1024.0f, 1.0f));
    }
    queries.push_back(glm::vec4(5.0f, 0.5f, 0.5f, 1.0f));
    queries.push_back(glm::vec4(-3.0f, -3.0f, -3.0f, 1.0f));
    std::vector<glm::uvec2> expected(queries.size(), glm::uvec2(0u));
    for (size_t q = 0; q < queries.size(); ++q)
        for (uint p = 0; p < particles.size(); ++p)
        {
            const glm::vec3 offset = particles[p].position - glm::vec3(queries[q]);
            if (particles[p].emitter == 0 && glm::dot(offset, offset) <= radius * radius)
                expected[q] += glm::uvec2(1u, p);
        }

    Rendering::StorageBuffer<glm::vec4> queryBuffer;
    Rendering::StorageBuffer<glm::uvec2> output;
    ASSERT_EQ(queryBuffer.create(uint(queries.size()), Rendering::CPU_ACCESS_MODE_NONE, queries.data()), ERROR_CODE_NONE);
    ASSERT_EQ(output.create(uint(queries.size())), ERROR_CODE_NONE);
    const struct
    {
        const char* name;
        float cellSize;
        const Rendering::Kernel& kernel;
    } cases[] = {
        {"storage blocks, cell 1/32", 1.0f / 32.0f, s_readGridBlocks},
        {"texture views, cell 1/32", 1.0f / 32.0f, s_readGridViews},
        {"storage blocks, cell 0.1 / 3", 0.1f / 3.0f, s_readGridBlocks},
        {"texture views, cell 0.1 / 3", 0.1f / 3.0f, s_readGridViews},
    };
    for (const auto& c : cases)
    {
        m_grid->m_cellSize = c.cellSize;
        ASSERT_EQ(build(1u), ERROR_CODE_NONE) << c.name;
        TestSupport::WriteBuffer(output, std::vector<glm::uvec2>(queries.size(), glm::uvec2(0xFFFFFFFFu)));
        program.getParameter(program.m_gridAABBBuffer).setBuffer(&m_grid->m_gridAABBBuffer);
        program.getParameter(program.m_gridTileBuffer).setBuffer(&m_grid->m_gridTileBuffer);
        program.getParameter(program.m_gridCountBuffer).setBuffer(&m_grid->m_gridCountBuffer);
        program.getParameter(program.m_gridIndexBuffer).setBuffer(&m_grid->m_gridIndexBuffer);
        program.getParameter(program.m_gridBuffer).setBuffer(&m_grid->m_gridBuffer);
        program.getParameter(program.m_positionBuffer).setBuffer(&m_buffers->m_positionBuffer);
        program.getParameter(program.m_queryBuffer).setBuffer(&queryBuffer);
        program.getParameter(program.m_output).setBuffer(&output);
        program.getParameter(program.m_cellSize).setValue(m_grid->m_cellSize);
        program.getParameter(program.m_tileSize).setValue(ParticleGrid::TILE_SIZE);
        program.getParameter(program.m_maxTileCount).setValue(m_grid->getMaxTileCount());
        program.getParameter(program.m_radius).setValue(radius);
        Rendering::RenderInterface::s_program = &program;
        Rendering::RenderInterface::s_computePipelineState = c.kernel.getComputePipelineState();
        ASSERT_EQ(Rendering::RenderInterface::Dispatch(uint(queries.size() + 63) / 64, 1, 1), ERROR_CODE_NONE) << c.name;
        glFinish();
        const std::vector<glm::uvec2> found = ReadBuffer<glm::uvec2>(output);
        uint wrong = 0;
        for (size_t q = 0; q < queries.size(); ++q)
            if (found[q] != expected[q] && wrong++ < 5)
                ADD_FAILURE() << c.name << ": query " << q << " finds " << found[q].x << " particles (index sum "
                              << found[q].y << "), the brute force " << expected[q].x << " (" << expected[q].y << ")";
        EXPECT_EQ(wrong, 0u) << c.name;
        EXPECT_GT(expected[0].x, 20u) << "a query among the particles has neighbours";
        program.resetBindings();
        nextFrame();
    }
    queryBuffer.destroy();
    output.destroy();
}
