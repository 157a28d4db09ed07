#include "Particles/Internal/ParticleVolume.h"

#include "Particles/ParticleBounds.h"
#include "Particles/ParticleBuffers.h"

#include "../../ContainerTestSupport.h"
#include "../../Rendering/GeometryBufferTestSupport.h"
#include "../../SceneGpuTestSupport.h"
#include "Scene.h"
#include "SparseTilesTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace Particles;
using Particles::Internal::ParticleVolume;
using Particles::Internal::ParticleVolumeProgram;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;

namespace
{
    constexpr uint LEAST_TILE_SLOTS = 49152;
    constexpr uint LEAST_CELLS = 786432;
    constexpr uint TILE_OCCUPIED = 0x40000000u;
    constexpr const char* TILE_CAPACITY_LINE = "Exceeded maximum tile capacity of";

    using Particle = TestSupport::TiledParticle;

    // What a build left, read back: the volume's place, its tile table and finished densities.
    struct VolumeContents
    {
        glm::vec3 origin;
        glm::ivec3 dims;
        std::vector<uint> tiles;
        std::vector<float> densities;

        // The density of a cell found through the tile table; 0 where no tile holds it.
        float cell(glm::ivec3 c) const
        {
            const glm::ivec3 tile = c / 4;
            if (glm::any(glm::lessThan(c, glm::ivec3(0))) || glm::any(glm::greaterThanEqual(tile, dims)))
                return 0.0f;
            const size_t slot = size_t(tile.x) + size_t(dims.x) * (size_t(tile.y) + size_t(dims.y) * size_t(tile.z));
            if (slot >= tiles.size() || (tiles[slot] & TILE_OCCUPIED) == 0)
                return 0.0f;
            const glm::ivec3 local = c % 4;
            return densities.at(size_t(tiles[slot] & ~TILE_OCCUPIED) * 64 + size_t(local.x + 4 * (local.y + 4 * local.z)));
        }
    };

    // The same volume computed on the CPU over a dense grid of the volume's cells: trilinear
    // splat between cell centres in fixed point, then three passes of the blur, x, y, z.
    std::vector<float> CpuVolume(const std::vector<Particle>& particles, uint mask, glm::vec3 origin, glm::ivec3 dims,
                                 float cellSize, float falloff)
    {
        const glm::ivec3 n = dims * 4;
        const auto index = [&](glm::ivec3 c) { return size_t(c.x) + size_t(n.x) * (size_t(c.y) + size_t(n.y) * size_t(c.z)); };
        std::vector<uint> splat(size_t(n.x) * n.y * n.z, 0u);
        for (const Particle& particle : particles)
        {
            if (((mask >> particle.emitter) & 1u) == 0)
                continue;
            const glm::vec3 coordinate = (particle.position - origin) / cellSize - 0.5f;
            const glm::vec3 base = glm::floor(coordinate);
            const glm::vec3 f = coordinate - base;
            for (int corner = 0; corner < 8; ++corner)
            {
                const glm::ivec3 offset(corner & 1, (corner >> 1) & 1, corner >> 2);
                const glm::vec3 weights = glm::mix(1.0f - f, f, glm::vec3(offset));
                const uint amount = uint(weights.x * weights.y * weights.z * float(ParticleVolumeProgram::DENSITY_SCALE) + 0.5f);
                splat[index(glm::ivec3(base) + offset)] += amount;
            }
        }
        std::vector<float> current(splat.size());
        for (size_t i = 0; i < splat.size(); ++i)
            current[i] = float(splat[i]) / float(ParticleVolumeProgram::DENSITY_SCALE);
        const int radius = ParticleVolumeProgram::BLUR_RADIUS;
        std::vector<float> next(current.size());
        for (int axis = 0; axis < 3; ++axis)
        {
            for (int z = 0; z < n.z; ++z)
                for (int y = 0; y < n.y; ++y)
                    for (int x = 0; x < n.x; ++x)
                    {
                        const glm::ivec3 c(x, y, z);
                        float total = 0.0f;
                        float weightSum = 0.0f;
                        for (int d = -radius; d <= radius; ++d)
                        {
                            const float t = float(d) / float(radius + 1);
                            const float weight = d == 0 ? 1.0f : std::exp(-falloff * t * t);
                            weightSum += weight;
                            glm::ivec3 neighbour = c;
                            neighbour[axis] += d;
                            if (neighbour[axis] >= 0 && neighbour[axis] < n[axis])
                                total += weight * current[index(neighbour)];
                        }
                        next[index(c)] = total / weightSum;
                    }
            std::swap(current, next);
        }
        return current;
    }

    // Over a 64 x 64 G-buffer seen through the default camera, for the debug view.
    class ParticleVolumeTest : public TestSupport::SparseTilesGpuTest
    {
    protected:
        void TearDown() override
        {
            m_volume.reset();
            SparseTilesGpuTest::TearDown();
        }

        ErrorCode build(uint mask = 0xffffffff) { return m_volume->buildVolume(m_scene, *m_buffers, mask); }

        void fakeCounters(glm::uvec2 counters)
        {
            TestSupport::FakeAsyncCounters(m_volume->m_asyncCounterBuffers, m_volume->m_asyncCounters, counters,
                                           m_application->getFrameCount());
        }

        VolumeContents read() const
        {
            glFinish();
            VolumeContents contents;
            const std::vector<glm::vec4> bounds = ReadBuffer<glm::vec4>(m_volume->m_volumeAABBBuffer);
            contents.origin = glm::vec3(bounds.at(0));
            contents.dims = glm::ivec3(glm::vec3(bounds.at(1)));
            contents.tiles = ReadBuffer<uint>(m_volume->m_volumeTileBuffer);
            const std::vector<uint> bits = ReadBuffer<uint>(m_volume->m_volumeDensityBuffers[0]);
            contents.densities.resize(bits.size());
            std::memcpy(contents.densities.data(), bits.data(), bits.size() * sizeof(uint));
            return contents;
        }

        // Compares the GPU volume with the CPU reference at every cell of the volume, and
        // returns the sum of the reference's densities.
        double expectMatchesReference(const std::vector<Particle>& particles, uint mask, const std::string& name)
        {
            const VolumeContents contents = read();
            const float tileEdge = m_volume->m_cellSize * 4.0f;
            glm::vec3 low(std::numeric_limits<float>::infinity());
            glm::vec3 high(-std::numeric_limits<float>::infinity());
            for (const Particle& particle : particles)
                if ((mask >> particle.emitter) & 1u)
                {
                    low = glm::min(low, particle.position);
                    high = glm::max(high, particle.position);
                }
            const glm::vec3 lowTile = glm::floor(low / tileEdge) - 1.0f;
            const glm::ivec3 dims = glm::ivec3(glm::floor(high / tileEdge) + 1.0f - lowTile + 1.0f);
            EXPECT_EQ(contents.origin, lowTile * tileEdge) << name << ": one spare tile below the particles";
            EXPECT_EQ(contents.dims, dims) << name << ": whole tiles with one to spare on each side";
            if (contents.origin != lowTile * tileEdge || contents.dims != dims)
                return 0.0;

            const std::vector<float> reference =
                CpuVolume(particles, mask, contents.origin, contents.dims, m_volume->m_cellSize, m_volume->m_blurFalloff);
            const glm::ivec3 n = dims * 4;
            double sum = 0.0;
            uint mismatches = 0;
            for (int z = 0; z < n.z; ++z)
                for (int y = 0; y < n.y; ++y)
                    for (int x = 0; x < n.x; ++x)
                    {
                        const float expected = reference[size_t(x) + size_t(n.x) * (size_t(y) + size_t(n.y) * size_t(z))];
                        const float actual = contents.cell(glm::ivec3(x, y, z));
                        sum += expected;
                        if (std::abs(actual - expected) > 1e-5f + 1e-5f * std::abs(expected) && mismatches++ < 5)
                            ADD_FAILURE() << name << ": cell (" << x << ", " << y << ", " << z << ") reads " << actual
                                          << ", the reference " << expected;
                    }
            EXPECT_EQ(mismatches, 0u) << name;
            return sum;
        }

        std::unique_ptr<ParticleVolume> m_volume = std::make_unique<ParticleVolume>();
    };

    // A jittered lattice whose coordinates are exact binary fractions, so that the GPU and the
    // CPU splat the same fixed-point weights.
    std::vector<Particle> Lattice(int side, glm::vec3 corner, float spacing, uint emitterCount, uint seed)
    {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> jitter(0, 7);
        std::vector<Particle> particles;
        particles.reserve(size_t(side) * side * side);
        for (int z = 0; z < side; ++z)
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x)
                {
                    const glm::vec3 offset(float(jitter(random)), float(jitter(random)), float(jitter(random)));
                    particles.push_back({corner + glm::vec3(x, y, z) * spacing + offset / 64.0f,
                                         uint(particles.size()) % emitterCount});
                }
        return particles;
    }
} // namespace

// Nothing exists before the first build; the first build makes the least capacities.
TEST_F(ParticleVolumeTest, TheFirstBuildCreatesTheLeastCapacities)
{
    EXPECT_EQ(m_volume->getMemoryUsage(), 0u);
    EXPECT_EQ(m_volume->getMaxTileCount(), 0u);
    EXPECT_EQ(m_volume->debugVolume(m_scene), ERROR_CODE_NONE) << "the debug view before a build does nothing";
    EXPECT_EQ(m_volume->m_volumeTileBuffer.getBuffer(), 0u);

    {
        // A group without buffers has nothing to splat, and nothing is made for it.
        const LogCapture log;
        ParticleBuffers empty;
        EXPECT_EQ(m_volume->buildVolume(m_scene, empty, 0xffffffff), ERROR_CODE_NOT_INITIALIZED);
        EXPECT_EQ(log.count("The particle buffers were not created"), 1u);
        EXPECT_EQ(m_volume->getMemoryUsage(), 0u);
    }

    makeGroup({{glm::vec3(0.5f), 0}, {glm::vec3(1.5f, 0.25f, -2.0f), 0}});
    EXPECT_EQ(m_volume->m_previousCellSize, 0.0f);
    ASSERT_EQ(build(), ERROR_CODE_NONE);
    EXPECT_EQ(m_volume->m_previousCellSize, 0.1f);
    EXPECT_EQ(m_volume->m_volumeAABBBuffer.getByteSize(), 32u);
    EXPECT_EQ(m_volume->m_volumeTileBuffer.getElementCount(), LEAST_TILE_SLOTS);
    EXPECT_EQ(m_volume->m_volumeDensityBuffers[0].getElementCount(), LEAST_CELLS);
    EXPECT_EQ(m_volume->m_volumeDensityBuffers[1].getElementCount(), LEAST_CELLS);
    EXPECT_EQ(m_volume->getMemoryUsage(), 32u + 49152u * 4u + 2u * 786432u * 4u);
}

// Counters that pass the tile-slot limit log once and keep the limit's table; capacities then
// stay put while the counters ask for no more.
TEST_F(ParticleVolumeTest, TheTileSlotLimitLogsOnceAndClamps)
{
    makeGroup({{glm::vec3(0.0f), 0}});
    ASSERT_EQ(build(), ERROR_CODE_NONE);

    const LogCapture log;
    fakeCounters({1500000u, 0u});
    ASSERT_EQ(build(), ERROR_CODE_NONE);
    EXPECT_EQ(log.count(std::string(TILE_CAPACITY_LINE) + " 2097152, rendering will be corrupted (0x3: Invalid operation)"),
              1u);
    EXPECT_EQ(m_volume->getMaxTileCount(), 0x300000u);
    EXPECT_EQ(m_volume->m_volumeDensityBuffers[0].getElementCount(), LEAST_CELLS);

    fakeCounters({1500000u, 0u});
    ASSERT_EQ(build(), ERROR_CODE_NONE);
    EXPECT_EQ(log.count(TILE_CAPACITY_LINE), 1u) << "not repeated while the table keeps its slots";
    EXPECT_EQ(m_volume->getMaxTileCount(), 0x300000u);
}

// Counters above the capacity grow by half again; a new cell size starts over at the least
// capacities in the same build, whatever the counters said.
TEST_F(ParticleVolumeTest, ANewCellSizeRecreatesAtTheLeastCapacities)
{
    makeGroup({{glm::vec3(0.0f), 0}});
    ASSERT_EQ(build(), ERROR_CODE_NONE);
    fakeCounters({40000u, 10000u});
    ASSERT_EQ(build(), ERROR_CODE_NONE);
    EXPECT_EQ(m_volume->getMaxTileCount(), LEAST_TILE_SLOTS) << "counters within the capacities change nothing";
    EXPECT_EQ(m_volume->m_volumeDensityBuffers[1].getElementCount(), LEAST_CELLS) << "counters within the capacities";
    fakeCounters({60000u, 20000u});
    ASSERT_EQ(build(), ERROR_CODE_NONE);
    EXPECT_EQ(m_volume->getMaxTileCount(), 90000u);
    EXPECT_EQ(m_volume->m_volumeDensityBuffers[0].getElementCount(), 30000u * 64u);
    EXPECT_EQ(m_volume->m_volumeDensityBuffers[1].getElementCount(), 30000u * 64u);

    const struct
    {
        const char* name;
        float cellSize;
    } cases[] = {{"0.2", 0.2f}, {"NaN", std::numeric_limits<float>::quiet_NaN()}};
    for (const auto& c : cases)
    {
        fakeCounters({60000u, 20000u});
        m_volume->m_cellSize = c.cellSize;
        ASSERT_EQ(build(), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(m_volume->getMaxTileCount(), LEAST_TILE_SLOTS) << c.name;
        EXPECT_EQ(m_volume->m_volumeDensityBuffers[0].getElementCount(), LEAST_CELLS) << c.name;
        EXPECT_EQ(m_volume->m_volumeDensityBuffers[1].getElementCount(), LEAST_CELLS) << c.name;
        EXPECT_EQ(m_volume->m_asyncCounters.m_ringIndex, 0u) << c.name << ": the read-back started over";
    }
    // A NaN cell size places nothing: the volume is empty rather than garbage.
    const VolumeContents contents = read();
    EXPECT_EQ(contents.dims, glm::ivec3(0)) << "NaN cell size";
}

// About 1e5 particles on a jittered lattice: every cell read through the tile table equals the
// CPU splat and blur, and the blur keeps the number of particles.
TEST_F(ParticleVolumeTest, ALatticeMatchesTheCpuSplatAndBlur)
{
    const std::vector<Particle> particles = Lattice(46, glm::vec3(-2.0f, 0.5f, 3.0f), 3.0f / 32.0f, 1, 11);
    makeGroup(particles);
    m_volume->m_cellSize = 0.25f;
    const struct
    {
        const char* name;
        float falloff;
    } cases[] = {{"falloff 9", 9.0f}, {"falloff 0 (flat)", 0.0f}, {"falloff 40", 40.0f}};
    for (const auto& c : cases)
    {
        m_volume->m_blurFalloff = c.falloff;
        ASSERT_EQ(build(), ERROR_CODE_NONE) << c.name;
        const double sum = expectMatchesReference(particles, 0xffffffff, c.name);
        EXPECT_NEAR(sum, double(particles.size()), 1e-3 * double(particles.size())) << c.name;
    }
}

// A masked build splats only the masked emitters' particles.
TEST_F(ParticleVolumeTest, AMaskedBuildSplatsOnlyTheMaskedEmitters)
{
    std::vector<Particle> particles = Lattice(20, glm::vec3(0.0f), 1.0f / 8.0f, 3, 5);
    // Emitter 2 sits far off: a volume that saw it would be placed differently.
    for (Particle& particle : particles)
        if (particle.emitter == 2)
            particle.position += glm::vec3(6.0f, 0.0f, 0.0f);
    makeGroup(particles);
    m_volume->m_cellSize = 0.125f;
    const uint mask = 1u << 1;
    ASSERT_EQ(build(mask), ERROR_CODE_NONE);
    const double sum = expectMatchesReference(particles, mask, "emitter 1 only");
    const size_t selected = std::count_if(particles.begin(), particles.end(), [](const Particle& p) { return p.emitter == 1; });
    EXPECT_NEAR(sum, double(selected), 1e-3 * double(selected));
}

// The occupied tiles stop where a density buffer would pass the storage block limit; the line
// is logged once while the buffers keep that size.
TEST_F(ParticleVolumeTest, DensityBuffersStayWithinTheStorageBlockLimit)
{
    const uint64 limit = Rendering::GetMaxStorageBlockSize();
    if (limit == 0 || limit >= (1ull << 30))
        GTEST_SKIP() << "the driver's storage block limit is too large to reach here";
    const uint capped = uint(limit / (64 * sizeof(uint)));
    makeGroup({{glm::vec3(0.0f), 0}});
    ASSERT_EQ(build(), ERROR_CODE_NONE);

    const LogCapture log;
    fakeCounters({0u, capped});
    ASSERT_EQ(build(), ERROR_CODE_NONE);
    EXPECT_EQ(log.count(std::string(TILE_CAPACITY_LINE) + " " + std::to_string(capped) + ","), 1u);
    for (const auto& buffer : m_volume->m_volumeDensityBuffers)
    {
        EXPECT_EQ(buffer.getElementCount(), capped * 64u);
        EXPECT_TRUE(Rendering::FitsStorageBlock(buffer.getSizeInBytes()));
    }
    fakeCounters({0u, capped});
    ASSERT_EQ(build(), ERROR_CODE_NONE);
    EXPECT_EQ(log.count(TILE_CAPACITY_LINE), 1u);
    EXPECT_EQ(m_volume->m_volumeDensityBuffers[0].getElementCount(), capped * 64u);
}

// The debug view shows the volume where the camera looks through it and black elsewhere, and
// leaves the render state as it found it.
TEST_F(ParticleVolumeTest, TheDebugViewShowsTheDensityAlongTheView)
{
    makeGroup(Lattice(10, glm::vec3(-0.5f, -0.5f, -5.5f), 1.0f / 8.0f, 1, 3));
    ASSERT_EQ(build(), ERROR_CODE_NONE);
    FillTexture(Rendering::GeometryBuffer::Get(Rendering::GBUFFER_COLOR), {0.5f, 0.0f, 0.0f, 1.0f});
    Rendering::Program* const program = Rendering::RenderInterface::s_program;
    ASSERT_EQ(m_volume->debugVolume(m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(Rendering::RenderInterface::s_program, program);

    const std::vector<float> texels = ReadTexture(Rendering::GeometryBuffer::Get(Rendering::GBUFFER_COLOR), SIZE, SIZE, 4);
    const auto at = [&](uint x, uint y) { return glm::vec3(texels[(size_t(y) * SIZE + x) * 4], texels[(size_t(y) * SIZE + x) * 4 + 1],
                                                           texels[(size_t(y) * SIZE + x) * 4 + 2]); };
    const glm::vec3 centre = at(SIZE / 2, SIZE / 2);
    EXPECT_GT(centre.g, 0.5f) << "through the middle of the particles";
    EXPECT_EQ(at(0, 0), glm::vec3(0.0f)) << "a corner ray misses the volume";
    EXPECT_EQ(at(SIZE - 1, SIZE - 1), glm::vec3(0.0f)) << "a corner ray misses the volume";
}

// A sparse cloud needs more tile slots and occupied tiles than the least capacities: the
// counters the kernels write come back five frames later, the buffers grow to them, and from
// then on the volume is whole again.
TEST_F(ParticleVolumeTest, TheCapacitiesGrowToTheCountersTheKernelsWrite)
{
    const std::vector<Particle> particles = Lattice(16, glm::vec3(0.0f), 1.25f, 1, 13);
    makeGroup(particles);
    m_volume->m_cellSize = 0.125f;
    glm::uvec2 firstCounters(0u);
    for (uint frame = 0; frame < 12; ++frame)
    {
        ASSERT_EQ(build(), ERROR_CODE_NONE) << "frame " << frame;
        if (frame == 0)
        {
            glFinish();
            firstCounters = ReadBuffer<glm::uvec2>(m_volume->m_asyncCounterBuffers[0]).at(0);
            EXPECT_EQ(m_volume->getMaxTileCount(), LEAST_TILE_SLOTS);
        }
        nextFrame();
    }
    const VolumeContents contents = read();
    const uint slots = uint(contents.dims.x * contents.dims.y * contents.dims.z);
    ASSERT_GT(slots, LEAST_TILE_SLOTS) << "the cloud must outgrow the least tile table";
    EXPECT_EQ(firstCounters.x, slots) << "the tile slots the volume needs";
    EXPECT_GT(firstCounters.y, 12288u) << "more occupied tiles than the least capacity, dropped ones counted";
    EXPECT_EQ(m_volume->getMaxTileCount(), slots + (slots + 1) / 2);
    const uint occupied = uint(std::count_if(contents.tiles.begin(), contents.tiles.end(),
                                             [](uint entry) { return (entry & TILE_OCCUPIED) != 0; }));
    EXPECT_GT(m_volume->getMaxOccupiedTileCount(), occupied);
    const double sum = expectMatchesReference(particles, 0xffffffff, "after growing");
    EXPECT_NEAR(sum, double(particles.size()), 1e-3 * double(particles.size()));
}
