/*
 * Runs the component's frames by hand on a small frame that shows one flat plane, with a ray
 * structure in which every ray misses, so the light to expect is simply the sky's colour. make()
 * builds a component, frame() runs one preDraw on it, and setRayRadiance() can only follow a first
 * frame, since that frame creates the ray buffers. A finished frame flips m_bufferIndex, so after
 * a successful frame() the value 1 - m_bufferIndex is the parity that frame ran with; a failed
 * frame leaves the index alone, and several tests check exactly that. Vendor override, warning
 * flag, lighting switches and program bindings are static, so the fixture resets them around each
 * test.
 */
#include "Lighting/RaytracedGI.h"

#include "../ContainerTestSupport.h"
#include "LightingFrameTestSupport.h"
#include "LightingTestSupport.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/TextureCache.h"

#include <glm/packing.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace Rendering;
using Lighting::RaytracedGI;
using Lighting::RaytracedGIProgram;
using TestSupport::LogCapture;

namespace
{
    constexpr float PLANE_DISTANCE = 5.0f;
    // Several tests spell out numbers that hold only for a 64 x 64 frame, such as 64 probes (8 x 8
    // blocks of 8 x 8 pixels) and 64 * 64 rays. They have to change along with this size.
    constexpr uint SIZE = TestSupport::GeometryBufferGpuTest::SIZE;

    std::string SizeName(glm::uvec2 size) { return std::to_string(size.x) + "x" + std::to_string(size.y); }

    // Copies the first count elements back to the CPU. The count is in elements of T, not bytes,
    // and must stay within the buffer, because GL refuses a range past the end and the zeros the
    // vector started with would be returned.
    template <typename T>
    std::vector<T> ReadBuffer(const BufferBase& buffer, uint count)
    {
        // Shader writes to a buffer are not ordered with a later read-back by themselves; without
        // the barrier the copy could show the contents from before the dispatch.
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        glFinish();
        std::vector<T> elements(count);
        glGetNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(count * sizeof(T)), elements.data());
        return elements;
    }

    // Reads one mip level of an unsigned integer texture. The format has to be GL_RED_INTEGER, as
    // GL does not convert integer texels to the plain GL_RED format.
    std::vector<uint> ReadMask(const Texture2D& texture, uint level)
    {
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        // Each level halves the size, rounded down and never below 1, as GL defines it: a 5 x 3
        // mask has levels of 5 x 3, 2 x 1 and 1 x 1. The lower bound matters for the last one,
        // where 3 >> 2 is 0.
        const uint width = std::max(1u, texture.m_width >> level);
        const uint height = std::max(1u, texture.m_height >> level);
        std::vector<uint> texels(size_t(width) * height);
        glGetTextureImage(texture.getTexture(), GLint(level), GL_RED_INTEGER, GL_UNSIGNED_INT,
                          GLsizei(texels.size() * sizeof(uint)), texels.data());
        return texels;
    }

    constexpr TypeRecord EMPTY_STRUCTURE_RECORD{"EmptyStructure", HashString("EmptyStructure"), 0};

    // A scene with nothing to hit: every ray misses, so the radiance of a ray is the sky's. Can
    // be told to fail its queries with a code.
    class EmptyStructure : public Raytracing::AccelerationStructure
    {
    public:
        EmptyStructure() : AccelerationStructure(&EMPTY_STRUCTURE_RECORD) {}
        ErrorCode build(Raytracing::TriangleStream&) override { return ERROR_CODE_NONE; }
        ErrorCode intersectAny(BufferBase& rays, BufferBase& hits, BufferBase* count) override
        {
            return answer(rays, hits, count, sizeof(uint));
        }
        ErrorCode intersectClosest(BufferBase& rays, BufferBase& hits, BufferBase* count) override
        {
            return answer(rays, hits, count, sizeof(Raytracing::ClosestHit));
        }

        // Stays in force for every later query until a test sets it back to ERROR_CODE_NONE.
        ErrorCode m_failure = ERROR_CODE_NONE;
        // Counts refused queries as well as answered ones.
        uint m_queryCount = 0;

    private:
        // Writes a miss into every record the hit buffer holds, not just as many as the ray count
        // names, so neither the rays nor the count need to be read. The record size tells the two
        // kinds of query apart, which works because a closest hit record is larger than one uint.
        ErrorCode answer(BufferBase&, BufferBase& hits, BufferBase*, size_t recordSize)
        {
            // Counted ahead of the failure check, so a test can tell that a frame really reached
            // the query it was meant to fail on.
            ++m_queryCount;
            if (m_failure != ERROR_CODE_NONE)
                return REPORT_ERROR(m_failure, "the test structure refuses the query");
            const uint count = hits.getElementCount();
            if (recordSize == sizeof(uint))
            {
                const std::vector<uint> misses(count, 0u);
                glNamedBufferSubData(hits.getBuffer(), 0, GLsizeiptr(count * sizeof(uint)), misses.data());
            }
            else
            {
                // A miss is a negative distance with all bits set in both indices.
                const std::vector<Raytracing::ClosestHit> misses(count,
                                                                 Raytracing::ClosestHit{-1.0f, ~0u, ~0u, 0u});
                glNamedBufferSubData(hits.getBuffer(), 0, GLsizeiptr(count * recordSize), misses.data());
            }
            return ERROR_CODE_NONE;
        }
    };

    // Every pixel sees a plane PLANE_DISTANCE down -z facing the camera, in this frame and the
    // last, through the square camera at the origin; the frames of the component run by hand.
    class RaytracedGITest : public TestSupport::LightingFrameGpuTest
    {
    protected:
        // The base class has to come first, as it provides m_lighting. A fatal failure in there
        // only leaves the base's own SetUp, hence the check before anything here uses what it
        // should have made.
        void SetUp() override
        {
            LightingFrameGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            RaytracedGI::s_vendorOverride = nullptr;
            RaytracedGI::s_intelWarningLogged = false;
            // The structure is a member of the fixture, so it is still alive while TearDown takes
            // the lighting apart.
            m_lighting->m_accelerationStructure = &m_structure;
            // The intensity is shared by the whole process, so the old value is kept for TearDown
            // before it is overwritten.
            m_savedSkylightIntensity = Program::s_sharedResources.m_skylightIntensity;
            Program::s_sharedResources.m_skylightIntensity = 1.0f;
            setSky(glm::vec3(0.0f));
            setPlane();
        }

        // The component goes first, while the lighting system it was built on still exists; the
        // base class follows last. The switches for image-based lighting return to 1 because
        // update() changes them to suit the mode, and a later test would otherwise start from what
        // the last mode left.
        void TearDown() override
        {
            m_gi.reset();
            RaytracedGI::s_vendorOverride = nullptr;
            RaytracedGI::s_intelWarningLogged = false;
            RaytracedGI::s_program.resetBindings();
            GeometryBuffer::s_useDiffuseIbl = 1;
            GeometryBuffer::s_useSpecularIbl = 1;
            Program::s_sharedResources.m_skylightIntensity = m_savedSkylightIntensity;
            LightingFrameGpuTest::TearDown();
        }

        // Puts the camera back at its start, makes last frame's matrices equal to this frame's so
        // that reprojection sees no motion, and fills the geometry buffer with the plane. It has
        // to run again whenever the geometry buffer is re-created or its depth is overwritten.
        void setPlane()
        {
            RenderInterface::s_camera = TestSupport::SquareCamera();
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            GeometryBuffer::s_previousViewMatrix = *matrices.m_view;
            GeometryBuffer::s_previousProjectionMatrix = *matrices.m_projection;
            GeometryBuffer::s_previousViewProjectionMatrix = *matrices.m_viewProjection;
            ShowFacingPlane(*matrices.m_viewProjection, PLANE_DISTANCE);
        }

        // Without multi-bounce a ray's radiance is what it meets: here always the sky.
        RaytracedGI& make()
        {
            // The new component is built before the old one is destroyed. A reference from an
            // earlier make() is dangling after this line, so tests that loop over cases take a new
            // one each time.
            m_gi = std::make_unique<RaytracedGI>(&*m_lighting);
            m_gi->m_useMultiBounce = false;
            return *m_gi;
        }

        // Clears every mip level, as a lookup may pick any of them and one left behind would mix
        // in an older colour. Clearing a level of a cube map covers all six faces at once.
        static void setSky(glm::vec3 radiance)
        {
            const TextureCube& environment = GeometryBuffer::s_environmentBuffer;
            const float value[4] = {radiance.r, radiance.g, radiance.b, 1.0f};
            for (uint level = 0; level < environment.getMipCount(); ++level)
                glClearTexImage(environment.getTexture(), GLint(level), GL_RGBA, GL_FLOAT, value);
        }

        // One pre-draw as the frame calls it, after the frame pools are handed out again.
        ErrorCode frame()
        {
            CHECK(BeginFrame());
            // The code is held back rather than returned at once: the pools must be fenced and the
            // frame counted even when the pass fails, since tests go on to run another frame after
            // a failure.
            const ErrorCode code = m_gi->preDraw(*m_scene);
            RenderInterface::FenceFramePools(GetFrameSlot());
            ++m_application->m_frameCount;
            return code;
        }

        // Every ray returns this radiance: the sky's, as the radiance cache leaves it in the buffer.
        void setRayRadiance(glm::vec3 radiance)
        {
            // Sets the sky as well as the buffer, so a ray gives the same colour whether its value
            // is left in place or resolved again from a miss.
            setSky(radiance);
            const uint count = m_gi->m_rayRadianceBuffer.getElementCount();
            // The buffer is empty until a first frame has created it, which this assertion
            // catches. It leaves only this helper, not the calling test.
            ASSERT_GT(count, 0u);
            // Two half floats go into each uint, the first one in the low 16 bits. Radiance (0.5,
            // 0.25, 0.125) becomes 0x34003800 for red and green and 0x00003000 for blue with a
            // zero above it.
            const glm::uvec2 packed(glm::packHalf2x16(glm::vec2(radiance.r, radiance.g)),
                                    glm::packHalf2x16(glm::vec2(radiance.b, 0.0f)));
            const std::vector<glm::uvec2> values(count, packed);
            glNamedBufferSubData(m_gi->m_rayRadianceBuffer.getBuffer(), 0, GLsizeiptr(count * sizeof(glm::uvec2)),
                                 values.data());
        }

        // Expects the target at SIZE x SIZE, so it does not fit after a test has re-created the
        // geometry buffer at another size.
        std::vector<float> diffuse() const { return ReadTexture(GeometryBuffer::Get(GBUFFER_DIFFUSE), SIZE, SIZE, 4); }

        std::unique_ptr<RaytracedGI> m_gi;
        EmptyStructure m_structure;
        // Starts at 1 because TearDown writes it back even when SetUp returned early and never
        // saved a value.
        float m_savedSkylightIntensity = 1.0f;
    };

    // The array is rows of four floats per pixel, SIZE pixels wide: pixel (3, 5) starts at (5 * 64
    // + 3) * 4 = 1292. Alpha is dropped.
    glm::vec3 Texel(const std::vector<float>& texels, uint x, uint y)
    {
        const float* texel = &texels[(size_t(y) * SIZE + x) * 4];
        return {texel[0], texel[1], texel[2]};
    }
}

// The trace tile follows the sampling mode, turned upright on portrait and square frames; a mode
// past the last has no tile.
TEST_F(RaytracedGITest, TileFollowsSamplingModeAndFrameShape)
{
    // Measured in probes of 8 x 8 pixels, the tiles of modes 0 to 4 hold 1, 2, 4, 8 and 16 probes.
    // One probe is traced per tile, so each step up halves the number of rays. The 64 x 64 rows
    // show that a square frame counts as portrait, and the last three rows cover modes past the
    // end.
    const struct
    {
        uint mode;
        glm::uvec2 size, tile;
    } cases[] = {
        {0, {320, 180}, {8, 8}},    {0, {180, 320}, {8, 8}},    {0, {64, 64}, {8, 8}},
        {1, {320, 180}, {16, 8}},   {1, {180, 320}, {8, 16}},   {1, {64, 64}, {8, 16}},
        {2, {320, 180}, {16, 16}},  {2, {180, 320}, {16, 16}},  {2, {64, 64}, {16, 16}},
        {3, {320, 180}, {32, 16}},  {3, {180, 320}, {16, 32}},  {3, {64, 64}, {16, 32}},
        {4, {320, 180}, {32, 32}},  {4, {180, 320}, {32, 32}},  {4, {64, 64}, {32, 32}},
        {5, {320, 180}, {0, 0}},    {7, {64, 64}, {0, 0}},      {0xFFFFFFFF, {64, 64}, {0, 0}},
    };
    RaytracedGI& gi = make();
    for (const auto& c : cases)
    {
        gi.m_samplingMode = c.mode;
        EXPECT_EQ(gi.getTileSize(c.size), c.tile) << "mode " << c.mode << " at " << SizeName(c.size);
    }
}

// Probes and trace tiles both round up, so a partly covered block at the right or bottom edge
// still counts. For 65 x 9 pixels with a 32 x 32 tile there are 9 x 2 = 18 probes and 3 x 1 = 3
// traced ones, each with 64 rays, which makes 192. The mask's mip count follows its longer side: 9
// gives 9, 4, 2, 1, so 4 levels.
TEST_F(RaytracedGITest, SizesFollowRenderSizeAndTile)
{
    const struct
    {
        glm::uvec2 size, tile, probes;
        uint n, mips;
        glm::uvec2 traces;
        uint t, rays;
    } cases[] = {
        {{1920, 1080}, {32, 16}, {240, 135}, 32400, 8, {60, 68}, 4080, 261120},
        {{1920, 1080}, {8, 8}, {240, 135}, 32400, 8, {240, 135}, 32400, 2073600},
        {{64, 64}, {16, 32}, {8, 8}, 64, 4, {4, 2}, 8, 512},
        {{65, 9}, {32, 32}, {9, 2}, 18, 4, {3, 1}, 3, 192},
        {{1, 1}, {8, 8}, {1, 1}, 1, 1, {1, 1}, 1, 64},
    };
    for (const auto& c : cases)
    {
        const RaytracedGI::Sizes sizes = RaytracedGI::GetSizes(c.size, c.tile);
        const std::string name = SizeName(c.size) + " tile " + SizeName(c.tile);
        EXPECT_EQ(sizes.m_probeCount, c.probes) << name;
        EXPECT_EQ(sizes.m_probeTotal, c.n) << name;
        // Each probe owns a block of 8 x 8 texels, so this texture can be larger than the frame:
        // 72 x 16 for a frame of 65 x 9.
        EXPECT_EQ(sizes.m_probeBufferSize, c.probes * 8u) << name;
        EXPECT_EQ(sizes.m_probeMaskMipCount, c.mips) << name;
        EXPECT_EQ(sizes.m_traceCount, c.traces) << name;
        EXPECT_EQ(sizes.m_tracedProbeCount, c.t) << name;
        EXPECT_EQ(sizes.m_maxRayCount, c.rays) << name;
    }
}

// A sampling mode from a project file past the last one is refused before anything is made or
// run, and the frame's parity stays.
TEST_F(RaytracedGITest, InvalidSamplingModeIsRefusedBeforeAnyWork)
{
    RaytracedGI& gi = make();
    gi.m_samplingMode = 7;
    // Bent normals add a screen-space step ahead of the probes. With them on, a refusal that came
    // only after that step would show up in the recorded groups.
    gi.m_useBentNormals = true;
    TestSupport::DebugGroupRecorder groups;
    LogCapture log;
    EXPECT_EQ(frame(), ERROR_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(gi.m_bufferIndex, 0u);
    // A GL name of 0 means that the resource was never created.
    EXPECT_EQ(gi.m_diffuseBuffers[0].getTexture(), 0u);
    EXPECT_EQ(gi.m_probeBuffers[0].getTexture(), 0u);
    EXPECT_EQ(gi.m_rayBuffer.getBuffer(), 0u);
    EXPECT_TRUE(groups.m_groups.empty());
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines[0].find("sampling mode 7"), std::string::npos) << log.lines[0];
}

// With every ray returning the same radiance L, a surface facing the probes receives irradiance
// pi L, so the diffuse target converges to L; the parity flips with every finished frame.
TEST_F(RaytracedGITest, UniformRadianceResolvesToThatRadiance)
{
    // All three are powers of two and so exact as half floats, which keeps packing errors out of
    // the comparison. They differ from each other so that swapped channels would show.
    const glm::vec3 radiance(0.5f, 0.25f, 0.125f);
    // A probe traced every eighth frame needs more frames to forget its empty start.
    const struct
    {
        // Mode 0 traces every probe in every frame. In mode 3 a tile holds eight probes, so 64
        // frames give each probe about eight traces.
        uint mode, frames;
    } cases[] = {{0, 40}, {3, 64}};
    for (const auto& [mode, frames] : cases)
    {
        SCOPED_TRACE("sampling mode " + std::to_string(mode));
        RaytracedGI& gi = make();
        gi.m_mode = RaytracedGI::MODE_DIFFUSE_ONLY;
        gi.m_samplingMode = mode;
        // This frame only serves to create the ray buffers that setRayRadiance() fills, but it
        // counts towards the total, which is why the loop starts at 1.
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        EXPECT_EQ(gi.m_bufferIndex, 1u);
        setRayRadiance(radiance);
        std::vector<float> previous;
        for (uint i = 1; i < frames; ++i)
        {
            // Taken just before the last frame, so the two images compared below are exactly one
            // frame apart.
            if (i == frames - 1)
                previous = diffuse();
            ASSERT_EQ(frame(), ERROR_CODE_NONE) << "frame " << i;
            EXPECT_EQ(gi.m_bufferIndex, (i + 1) % 2) << "frame " << i;
        }
        const std::vector<float> last = diffuse();
        // The three pixels belong to different probes: (3, 5) to the corner probe (0, 0) and (60,
        // 40) to probe (7, 5) in the last column, where fewer neighbours are at hand than in the
        // middle.
        for (const glm::uvec2 pixel : {glm::uvec2(SIZE / 2, SIZE / 2), glm::uvec2(3, 5), glm::uvec2(60, 40)})
        {
            const glm::vec3 value = Texel(last, pixel.x, pixel.y);
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(value[c], radiance[c], 0.2f * radiance[c]) << "pixel " << SizeName(pixel) << " channel " << c;
            // Being near the target could also happen in passing. A change of at most 2 percent of
            // the radiance in one frame shows that the value has settled.
            const glm::vec3 before = Texel(previous, pixel.x, pixel.y);
            EXPECT_NEAR(value.r, before.r, 0.02f * radiance.r) << "pixel " << SizeName(pixel);
        }
        // Every probe stands on the plane and carries harmonics by now; the top level counts them.
        const uint written = 1 - gi.m_bufferIndex;
        const std::vector<uint> states = ReadMask(gi.m_probeMaskBuffers[written], 0);
        for (size_t i = 0; i < states.size(); ++i)
            EXPECT_TRUE(states[i] == 1 || states[i] == 3) << "probe " << i << " state " << states[i];
        // The last level is a single texel that holds the count for the whole frame, 8 x 8 = 64
        // probes.
        const uint top = gi.m_probeMaskBuffers[written].getMipCount() - 1;
        EXPECT_EQ(ReadMask(gi.m_probeMaskBuffers[written], top)[0], 64u);
    }
}

// The frame's image-based-lighting switches follow the mode, and "Specular only" leaves the
// diffuse target as it was.
TEST_F(RaytracedGITest, ModeSelectsDiffuseResolveAndIblSwitches)
{
    const struct
    {
        uint mode;
        uint8 diffuseIbl, specularIbl;
        bool writesDiffuse;
    } cases[] = {{0, 0, 1, true}, {1, 1, 0, false}, {2, 0, 0, true}};
    for (const auto& c : cases)
    {
        const std::string name = "mode " + std::to_string(c.mode);
        RaytracedGI& gi = make();
        gi.m_mode = c.mode;
        gi.m_samplingMode = 0;
        // Both switches start from 1, so a 0 afterwards can only come from update(), whatever the
        // previous case left there.
        GeometryBuffer::s_useDiffuseIbl = 1;
        GeometryBuffer::s_useSpecularIbl = 1;
        m_lighting->m_requestFlags = 0;
        // Called directly, because frame() only runs preDraw and the switches and the request flag
        // are set in update().
        ASSERT_EQ(gi.update(*m_scene), ERROR_CODE_NONE) << name;
        EXPECT_EQ(GeometryBuffer::s_useDiffuseIbl, c.diffuseIbl) << name;
        EXPECT_EQ(GeometryBuffer::s_useSpecularIbl, c.specularIbl) << name;
        EXPECT_TRUE(m_lighting->m_requestFlags & Lighting::LightingSystem::REQUEST_FLAG_ACCELERATION_STRUCTURE)
            << name;

        // 7 is far from the radiance of 1 used below. Finding it unchanged proves that nothing
        // wrote the target, while a value near 1 proves that the pass did.
        FillTexture(GeometryBuffer::Get(GBUFFER_DIFFUSE), {7.0f, 7.0f, 7.0f, 1.0f});
        ASSERT_EQ(frame(), ERROR_CODE_NONE) << name;
        setRayRadiance(glm::vec3(1.0f));
        for (uint i = 0; i < 13; ++i)
            ASSERT_EQ(frame(), ERROR_CODE_NONE) << name;
        const glm::vec3 centre = Texel(diffuse(), SIZE / 2, SIZE / 2);
        if (c.writesDiffuse)
            EXPECT_NEAR(centre.g, 1.0f, 0.25f) << name;
        else
            EXPECT_EQ(centre, glm::vec3(7.0f)) << name;
        // One frame plus thirteen makes fourteen, an even number, so the index is back at 0. This
        // holds for mode 1 too: a frame that leaves the diffuse target alone still flips it.
        EXPECT_EQ(gi.m_bufferIndex, 0u) << name;
    }
}

// A new render size re-creates every size-dependent resource; a new sampling mode only the rays,
// so the probe cache keeps the order it learnt.
TEST_F(RaytracedGITest, ResizeRecreatesSizedResourcesAndSamplingModeOnlyTheRays)
{
    RaytracedGI& gi = make();
    gi.m_samplingMode = 3;
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    setRayRadiance(glm::vec3(1.0f));
    for (uint i = 0; i < 3; ++i)
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
    const uint n = 64;
    // The buffer starts with two uints, followed by three lists of n entries each. The first two
    // lists belong to the two parities: for n = 64, list 0 is at 2 to 65 and list 1 at 66 to 129.
    const std::vector<uint> order = ReadBuffer<uint>(gi.m_probeCacheLRUBuffer, 3 * n + 2);
    std::vector<uint> identity(n);
    for (uint i = 0; i < n; ++i)
        identity[i] = i;
    // Four frames have run, so this is 0.
    const uint current = gi.m_bufferIndex;
    const std::vector<uint> currentOrder(order.begin() + 2 + current * n, order.begin() + 2 + (current + 1) * n);
    ASSERT_NE(currentOrder, identity) << "the traced slots move to the front of the order";
    // Sorting removes the order and leaves only the set of slots. A slot lost or listed twice by
    // the update would make this differ from 0 to 63.
    std::vector<uint> sorted = currentOrder;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, identity) << "the order stays a permutation of the slots";

    // GL names are kept to see which resources survive the change of mode. A freed name may be
    // handed out again, so the learnt order checked further down is the stronger evidence for the
    // cache.
    const uint probeTexture = gi.m_probeBuffers[0].getTexture();
    const uint maskTexture = gi.m_probeMaskBuffers[0].getTexture();
    const uint diffuseTexture = gi.m_diffuseBuffers[0].getTexture();
    const uint cacheTexture = gi.m_probeCacheBuffer.getTexture();
    const uint shBuffer = gi.m_probeSHBuffers[0].getBuffer();
    gi.m_samplingMode = 0;
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    // 64 probes with 64 rays each give 4096. Under mode 3 only 8 of them were traced per frame,
    // which needed 512, so the ray buffers have to grow here.
    EXPECT_EQ(gi.m_rayBuffer.getElementCount(), 64u * 64u);
    EXPECT_EQ(gi.m_rayRadianceBuffer.getElementCount(), 64u * 64u);
    EXPECT_EQ(gi.m_probeBuffers[0].getTexture(), probeTexture);
    EXPECT_EQ(gi.m_probeMaskBuffers[0].getTexture(), maskTexture);
    EXPECT_EQ(gi.m_diffuseBuffers[0].getTexture(), diffuseTexture);
    EXPECT_EQ(gi.m_probeCacheBuffer.getTexture(), cacheTexture);
    EXPECT_EQ(gi.m_probeSHBuffers[0].getBuffer(), shBuffer);
    const std::vector<uint> kept = ReadBuffer<uint>(gi.m_probeCacheLRUBuffer, 3 * n + 2);
    // The fifth frame has turned the index to 1, so this is list 0 again, the one seen as current
    // above. Had the cache been initialised anew, it would be back in plain order.
    const uint read = 1 - gi.m_bufferIndex;
    EXPECT_NE(std::vector<uint>(kept.begin() + 2 + read * n, kept.begin() + 2 + (read + 1) * n), identity)
        << "InitProbeCache ran again";

    // 40 x 24 pixels give 5 x 3 = 15 probes, the source of every 15 below, and the sides differ so
    // that swapped width and height would show.
    const glm::uvec2 size(40, 24);
    ASSERT_EQ(GeometryBuffer::CreateBuffers(size.x, size.y), ERROR_CODE_NONE);
    // The new geometry buffer does not hold the plane yet, so it must be filled before the next
    // frame.
    setPlane();
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    const RaytracedGI::Sizes sizes = RaytracedGI::GetSizes(size, gi.getTileSize(size));
    for (const Texture2D* texture : {&gi.m_diffuseBuffers[0], &gi.m_diffuseBuffers[1], &gi.m_colorDeltaBuffers[0],
                                     &gi.m_colorDeltaBuffers[1], &gi.m_specularBuffer})
        EXPECT_EQ(glm::uvec2(texture->m_width, texture->m_height), size);
    for (const Texture2D* texture : {&gi.m_probeBuffers[0], &gi.m_probeBuffers[1], &gi.m_probeCacheBuffer})
        EXPECT_EQ(glm::uvec2(texture->m_width, texture->m_height), sizes.m_probeBufferSize);
    for (const Texture2D* texture : {&gi.m_probeMaskBuffers[0], &gi.m_probeMaskBuffers[1], &gi.m_probeCacheIndexBuffer})
        EXPECT_EQ(glm::uvec2(texture->m_width, texture->m_height), sizes.m_probeCount);
    // From 5 x 3 the levels are 5 x 3, 2 x 1 and 1 x 1.
    EXPECT_EQ(gi.m_probeMaskBuffers[0].getMipCount(), 3u);
    // Nine entries per probe, 135 in total.
    EXPECT_EQ(gi.m_probeSHBuffers[0].getElementCount(), 9u * 15u);
    EXPECT_EQ(gi.m_probeSHBuffers[1].getElementCount(), 9u * 15u);
    EXPECT_EQ(gi.m_probeCacheLRUBuffer.getElementCount(), 3u * 15u + 2u);
    // One entry more than there are probes.
    EXPECT_EQ(gi.m_probeCacheLRUFlagBuffer.getElementCount(), 16u);
    EXPECT_EQ(gi.m_probeCacheListCountBuffer.getElementCount(), 15u);
    EXPECT_EQ(gi.m_rayBuffer.getElementCount(), sizes.m_maxRayCount);
    // The new cache starts from the plain order.
    const std::vector<uint> fresh = ReadBuffer<uint>(gi.m_probeCacheLRUBuffer, 3 * 15 + 2);
    const uint written = 1 - gi.m_bufferIndex;
    std::vector<uint> writtenOrder(fresh.begin() + 2 + written * 15, fresh.begin() + 2 + (written + 1) * 15);
    std::sort(writtenOrder.begin(), writtenOrder.end());
    for (uint i = 0; i < 15; ++i)
        EXPECT_EQ(writtenOrder[i], i);
}

// Without the texture cache the blur masks cannot be had: the pass ends with code 7 before the
// probes are touched, the render state as it was and the parity kept.
TEST_F(RaytracedGITest, MissingBlurMasksEndThePassWithoutFlipping)
{
    RaytracedGI& gi = make();
    gi.m_samplingMode = 0;
    // A first frame with the cache in place creates the component's resources, so the failure
    // below can only come from the masks and not from the set-up.
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    const uint parity = gi.m_bufferIndex;
    FillTexture(GeometryBuffer::Get(GBUFFER_DIFFUSE), {7.0f, 7.0f, 7.0f, 1.0f});
    TextureCache::Destroy();
    // Noted before the failing frame, to show that an early return also puts back the program and
    // pipeline it replaced.
    Program* const program = RenderInterface::s_program;
    ComputePipelineState* const state = RenderInterface::s_computePipelineState;
    LogCapture log;
    EXPECT_EQ(frame(), ERROR_CODE_OUT_OF_MEMORY);
    EXPECT_EQ(gi.m_bufferIndex, parity);
    EXPECT_EQ(RenderInterface::s_program, program);
    EXPECT_EQ(RenderInterface::s_computePipelineState, state);
    EXPECT_EQ(Texel(diffuse(), SIZE / 2, SIZE / 2), glm::vec3(7.0f));
    bool warned = false;
    for (const std::string& line : log.lines)
        warned |= line.find("Unable to dispense scratch texture") != std::string::npos;
    EXPECT_TRUE(warned);
    // With the cache back, the same component has to work again without being rebuilt, and its
    // parity moves on from where it stayed.
    ASSERT_EQ(TextureCache::Create(), ERROR_CODE_NONE);
    EXPECT_EQ(frame(), ERROR_CODE_NONE);
    EXPECT_EQ(gi.m_bufferIndex, 1 - parity);
}

// The reprojection counts the pixels it marks for blur. With no history yet every surface pixel is
// marked, and the sky is not; the count adds up each 8 x 8 group's own, so a group that is part
// sky, and one whose pixels are all sky, must add exactly theirs.
TEST_F(RaytracedGITest, BlurCountHoldsEveryFreshSurfacePixelOnce)
{
    // With 64 x 64 = 4096 pixels, the second case cuts through groups and leaves 4096 - 630 =
    // 3466. The third covers exactly three whole groups, whose sum must be zero, and leaves 4096 -
    // 192 = 3904.
    const struct
    {
        const char* name;
        glm::uvec4 sky; // x, y, width, height
    } cases[] = {{"no sky", {0, 0, 0, 0}}, {"sky across groups", {5, 3, 21, 30}}, {"sky over whole groups", {8, 16, 24, 8}}};
    for (const auto& [name, sky] : cases)
    {
        SCOPED_TRACE(name);
        // Brings back the depth that the previous case overwrote with sky.
        setPlane();
        if (sky.z > 0)
        {
            // Depth 1 is the far plane, which counts as sky.
            const float far = 1.0f;
            glClearTexSubImage(GeometryBuffer::Get(GBUFFER_DEPTH).getTexture(), 0, GLint(sky.x), GLint(sky.y), 0,
                               GLsizei(sky.z), GLsizei(sky.w), 1, GL_DEPTH_COMPONENT, GL_FLOAT, &far);
        }
        // The count is only this simple for a component without history, so each case gets a new
        // one and runs a single frame.
        RaytracedGI& gi = make();
        gi.m_mode = RaytracedGI::MODE_DIFFUSE_ONLY;
        gi.m_samplingMode = 0;
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        EXPECT_EQ(ReadBuffer<uint>(gi.m_blurSampleCountBuffer, 1)[0], SIZE * SIZE - sky.z * sky.w);
    }
}

// A vendor naming Intel makes every component inert, with one warning for the whole process.
TEST_F(RaytracedGITest, IntelVendorWarnsOnceAndStaysInert)
{
    EXPECT_TRUE(RaytracedGI::IsIntelVendor("Intel Open Source Technology Center"));
    EXPECT_TRUE(RaytracedGI::IsIntelVendor("Intel"));
    EXPECT_FALSE(RaytracedGI::IsIntelVendor("Mesa/X.org"));
    EXPECT_FALSE(RaytracedGI::IsIntelVendor(nullptr));
    // No override is set yet, so this one goes by the machine the test runs on, and the check
    // expects a driver that is not Intel's.
    RaytracedGI plain(&*m_lighting);
    EXPECT_FALSE(plain.m_isIntelGpu) << "the vendor here is Mesa";

    // The vendor is looked at when a component is constructed, so the override has to be in place
    // before the next two and does not touch the one above.
    RaytracedGI::s_vendorOverride = "Intel Open Source Technology Center";
    RaytracedGI first(&*m_lighting);
    RaytracedGI second(&*m_lighting);
    ASSERT_TRUE(first.m_isIntelGpu);
    // Gives postProcess() something to draw, so its silence below comes from the vendor check and
    // not from a switch that was off anyway.
    first.m_debugScreenProbes = true;
    LogCapture log;
    TestSupport::DebugGroupRecorder groups;
    m_lighting->m_requestFlags = 0;
    // Three rounds of three calls on two components make eighteen calls that could each warn.
    // SetUp cleared the flag that remembers the warning, so exactly one must appear whatever ran
    // earlier.
    for (uint i = 0; i < 3; ++i)
        for (RaytracedGI* gi : {&first, &second})
        {
            EXPECT_EQ(gi->update(*m_scene), ERROR_CODE_NONE);
            EXPECT_EQ(gi->preDraw(*m_scene), ERROR_CODE_NONE);
            EXPECT_EQ(gi->postProcess(*m_scene), ERROR_CODE_NONE);
        }
    size_t warnings = 0;
    for (const std::string& line : log.lines)
        warnings += line.find("Raytraced GI isn't supported on Intel GPUs (0x3: Invalid operation)") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
    // Cleared before the loop, so zero shows that update() did not even ask for an acceleration
    // structure.
    EXPECT_EQ(m_lighting->m_requestFlags, 0u);
    EXPECT_EQ(GeometryBuffer::s_useDiffuseIbl, 1);
    EXPECT_EQ(first.m_bufferIndex, 0u);
    EXPECT_EQ(first.m_probeBuffers[0].getTexture(), 0u);
    EXPECT_TRUE(groups.m_groups.empty());
}

// The screen-space step runs once per frame, before the probes, only when the mode has diffuse.
TEST_F(RaytracedGITest, BentNormalsRunOneScreenSpaceStepBeforeTheProbes)
{
    // Mode 1 is the one without diffuse: it skips the step even with bent normals on, while the
    // last row shows that diffuse alone does not start it either.
    const struct
    {
        uint mode;
        bool bentNormals;
        size_t steps;
    } cases[] = {{0, true, 1}, {2, true, 1}, {1, true, 0}, {2, false, 0}};
    for (const auto& c : cases)
    {
        const std::string name = "mode " + std::to_string(c.mode) + (c.bentNormals ? " with" : " without");
        RaytracedGI& gi = make();
        gi.m_mode = c.mode;
        gi.m_useBentNormals = c.bentNormals;
        // Made anew for each case, so the counts start at zero.
        TestSupport::DebugGroupRecorder groups;
        ASSERT_EQ(frame(), ERROR_CODE_NONE) << name;
        EXPECT_EQ(groups.count("SSGI"), c.steps) << name;
        EXPECT_EQ(groups.count("RaytracedGI"), 1u) << name;
        ASSERT_FALSE(groups.m_groups.empty()) << name;
        // The first recorded group proves the order, which the counts alone would not.
        EXPECT_EQ(groups.m_groups.front(), c.steps ? "SSGI" : "RaytracedGI") << name;
        EXPECT_EQ(groups.count("InterpolateDiffuse"), c.mode == 1 ? 0u : 1u) << name;
    }
}

// The screen-probe view lays each probe's block over its tile in the colour target.
TEST_F(RaytracedGITest, ScreenProbeViewShowsTheProbes)
{
    RaytracedGI& gi = make();
    gi.m_samplingMode = 0;
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    setRayRadiance(glm::vec3(0.75f, 0.5f, 0.25f));
    for (uint i = 0; i < 10; ++i)
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
    // Black is the marker here: the first postProcess() must leave it, the second must cover it
    // with the probes' radiance.
    FillTexture(GeometryBuffer::Get(GBUFFER_COLOR), {0.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_EQ(gi.postProcess(*m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(Texel(ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4), 20, 20), glm::vec3(0.0f))
        << "no view without the switch";
    gi.m_debugScreenProbes = true;
    ASSERT_EQ(gi.postProcess(*m_scene), ERROR_CODE_NONE);
    const std::vector<float> color = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
    // These lie in probes (2, 2) and (0, 7), one inside the frame and one at its edge. Red and
    // blue are checked against different values, so a swap would be noticed.
    for (const glm::uvec2 pixel : {glm::uvec2(20, 20), glm::uvec2(1, 62)})
    {
        const glm::vec3 value = Texel(color, pixel.x, pixel.y);
        EXPECT_NEAR(value.r, 0.75f, 0.05f) << SizeName(pixel);
        EXPECT_NEAR(value.b, 0.25f, 0.05f) << SizeName(pixel);
    }
}

// The linked lights that cast shadows get a shadow map this frame, except directional ones
// (their shadows come through the rays); lights that are gone are passed over.
TEST_F(RaytracedGITest, UpdateRequestsShadowMapsOfShadowedLocalLights)
{
    const struct
    {
        const char* name;
        Light::Type type;
        uint flags;
        bool requested;
    } cases[] = {
        {"shadowed point", Light::TYPE_POINT, Light::LIGHT_FLAG_SHADOW_CASTER, true},
        {"shadowed spot", Light::TYPE_SPOT, Light::LIGHT_FLAG_SHADOW_CASTER, true},
        {"shadowed directional", Light::TYPE_DIRECTIONAL, Light::LIGHT_FLAG_SHADOW_CASTER, false},
        {"unshadowed point", Light::TYPE_POINT, 0, false},
    };
    // The entries are static. They are emptied here so that requests from elsewhere cannot pass
    // for this test's, and again at the end so that its own do not stay behind.
    Scene::s_shadowMapEntries.clear();
    RaytracedGI& gi = make();
    std::vector<uint> ids;
    for (const auto& c : cases)
    {
        const ObjectRef<Light> reference = m_scene->createObject<Light>();
        ASSERT_TRUE(reference.isValid()) << c.name;
        reference.resolve()->m_lightType = c.type;
        reference.resolve()->m_flags = c.flags;
        // Pushed in the order of the cases, so ids[i] belongs to cases[i] in the check below.
        ids.push_back(reference.resolve()->m_id);
        gi.m_lightRefs.push_back(reference);
    }
    const ObjectRef<Light> deleted = m_scene->createObject<Light>();
    ASSERT_TRUE(deleted.isValid());
    deleted.resolve()->m_flags = Light::LIGHT_FLAG_SHADOW_CASTER;
    // Read while the light still exists, as the reference no longer leads to it after
    // destroyObject().
    const uint deletedId = deleted.resolve()->m_id;
    m_scene->destroyObject(deleted);
    // The stale reference is added on purpose: update() has to notice that it no longer resolves
    // and go on without a request or an error.
    gi.m_lightRefs.push_back(deleted);

    ASSERT_EQ(gi.update(*m_scene), ERROR_CODE_NONE);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(Scene::s_shadowMapEntries.find(ids[i]) != nullptr, cases[i].requested) << cases[i].name;
    EXPECT_EQ(Scene::s_shadowMapEntries.find(deletedId), nullptr);
    Scene::s_shadowMapEntries.clear();
}

// At one ray per pixel a frame past about 2560 x 1440 needs ray records beyond what one storage
// block addresses: the frame is refused with code 7 instead of tracing through a truncated
// binding.
TEST_F(RaytracedGITest, RayBuffersPastTheStorageBlockLimitAreRefused)
{
    const glm::uvec2 size(2560, 1640);
    // The cast comes first so that the whole product is computed in 64 bits. The frame has 2560 *
    // 1640 = 4,198,400 pixels and needs as many rays.
    const uint64 rayBytes = uint64(size.x) * size.y * sizeof(Raytracing::Ray);
    ASSERT_GT(GetMaxStorageBlockSize(), 0u);
    // The limit depends on the driver. Where it is larger, the test stops here with a clear reason
    // and does not report a missing refusal.
    ASSERT_GT(rayBytes, GetMaxStorageBlockSize()) << "the case must cross the limit";
    ASSERT_EQ(GeometryBuffer::CreateBuffers(size.x, size.y), ERROR_CODE_NONE);
    RaytracedGI& gi = make();
    gi.m_samplingMode = RaytracedGI::SAMPLING_MODE_1_SPP;
    LogCapture log;
    EXPECT_EQ(frame(), ERROR_CODE_OUT_OF_MEMORY);
    EXPECT_EQ(gi.m_bufferIndex, 0u);
    EXPECT_EQ(gi.m_rayBuffer.getBuffer(), 0u);
    bool reported = false;
    // The log line carries the text of the call that failed, so this search has to follow when
    // that call is reworded.
    for (const std::string& line : log.lines)
        reported |= line.find("m_rayBuffer.create(maxRayCount)") != std::string::npos;
    EXPECT_TRUE(reported);
}

// A ray query that fails ends the frame with its code: the parity stays, so that the next frame
// reads the same history, and the render state and the program's bindings are as before.
TEST_F(RaytracedGITest, FailingRayQueryKeepsParityAndRestoresState)
{
    RaytracedGI& gi = make();
    gi.m_samplingMode = 0;
    // One good frame first, so there is history and a parity of 1 that the failing frame could
    // spoil.
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    ASSERT_EQ(gi.m_bufferIndex, 1u);
    FillTexture(GeometryBuffer::Get(GBUFFER_DIFFUSE), {7.0f, 7.0f, 7.0f, 1.0f});
    m_structure.m_failure = ERROR_CODE_INVALID_OPERATION;
    const uint queries = m_structure.m_queryCount;
    Program* const program = RenderInterface::s_program;
    ComputePipelineState* const state = RenderInterface::s_computePipelineState;
    LogCapture log;
    EXPECT_EQ(frame(), ERROR_CODE_INVALID_OPERATION);
    // Shows that the frame got as far as tracing and did not fail earlier for another reason.
    EXPECT_GT(m_structure.m_queryCount, queries);
    EXPECT_EQ(gi.m_bufferIndex, 1u);
    EXPECT_EQ(RenderInterface::s_program, program);
    EXPECT_EQ(RenderInterface::s_computePipelineState, state);
    // The bindings live in a static program, so a buffer left bound after the early return would
    // still be there for the next user.
    EXPECT_EQ(RaytracedGI::s_program.getParameter(RaytracedGI::s_program.m_rayBuffer).getResource().m_resource, nullptr);
    EXPECT_EQ(Texel(diffuse(), SIZE / 2, SIZE / 2), glm::vec3(7.0f)) << "nothing resolved after the failure";
    bool reported = false;
    for (const std::string& line : log.lines)
        reported |= line.find("m_radianceCache.resolveRadiance(scene, descriptor, m_lightRefs)") != std::string::npos;
    EXPECT_TRUE(reported);

    // With the queries answered again, the frame succeeds on the kept history and the index goes
    // from 1 to 0.
    m_structure.m_failure = ERROR_CODE_NONE;
    EXPECT_EQ(frame(), ERROR_CODE_NONE);
    EXPECT_EQ(gi.m_bufferIndex, 0u);
}

// A camera gliding along the plane finds last frame's probes under this frame's: only probes
// entering at the edge lose their history, and the light stays as it was.
TEST_F(RaytracedGITest, ProbesFollowAMovingCamera)
{
    const glm::vec3 radiance(0.5f, 0.25f, 0.125f);
    RaytracedGI& gi = make();
    gi.m_mode = RaytracedGI::MODE_DIFFUSE_ONLY;
    gi.m_samplingMode = RaytracedGI::SAMPLING_MODE_1_4_SPP;
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    setRayRadiance(radiance);
    // Lets the light settle under a still camera, so any change seen later comes from the
    // movement.
    for (uint i = 0; i < 40; ++i)
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
    for (uint step = 1; step <= 4; ++step)
    {
        // Taken before the camera moves, so they describe the frame just finished. Taken
        // afterwards, they would hide the movement from the reprojection.
        Program::CameraMatrices matrices;
        Program::GetCameraMatrices(matrices);
        GeometryBuffer::s_previousViewMatrix = *matrices.m_view;
        GeometryBuffer::s_previousProjectionMatrix = *matrices.m_projection;
        GeometryBuffer::s_previousViewProjectionMatrix = *matrices.m_viewProjection;
        // About one probe (8 pixels) to the right per frame.
        RenderInterface::s_camera.m_eye.x += 0.4f;
        // Eye and centre move together, so the view direction and the plane's distance stay the
        // same and the depth written by setPlane() remains right without filling it again.
        RenderInterface::s_camera.m_center.x += 0.4f;
        ASSERT_EQ(frame(), ERROR_CODE_NONE) << "step " << step;
        const std::vector<uint> states = ReadMask(gi.m_probeMaskBuffers[1 - gi.m_bufferIndex], 0);
        uint carried = 0;
        for (const uint state : states)
            carried += state == 1 || state == 3;
        // Up to two columns of 8 probes may be without history, which leaves at least 48 of the
        // 64.
        EXPECT_GE(carried, 64u - 2u * 8u) << "step " << step;
        const glm::vec3 centre = Texel(diffuse(), SIZE / 2, SIZE / 2);
        EXPECT_NEAR(centre.r, radiance.r, 0.2f * radiance.r) << "step " << step;
    }
}

// The argument kernel turns a list's count into groups, spread over y past the per-axis limit.
TEST_F(RaytracedGITest, ProbeArgumentsSplitLargeCountsOverY)
{
    // The groups are the count divided by the group size, rounded up; x takes at most 65535 and y
    // is the groups divided by 65535, rounded up. 200000 groups of one give 65535 by 4. Since y
    // rounds up, a dispatch can cover more groups than needed: 65536 become 65535 x 2 = 131070.
    const struct
    {
        const char* name;
        uint count, groupSize;
        DispatchCommand expected;
    } cases[] = {
        {"nothing", 0, 64, {0, 1, 1}},
        {"one", 1, 64, {1, 1, 1}},
        {"one full group", 64, 64, {1, 1, 1}},
        {"the last group on x", 65535u * 64u, 64, {65535, 1, 1}},
        {"one more group goes on y", 65535u * 64u + 1u, 64, {65535, 2, 1}},
        {"groups of one", 200000, 1, {65535, 4, 1}},
    };
    // The dispatch commands below come from the frame's pools, which have to be opened first.
    ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
    const Rendering::Internal::RenderStateScope renderState;
    RaytracedGIProgram& program = RaytracedGI::s_program;
    StorageBuffer<uint> countList;
    for (const auto& c : cases)
    {
        ASSERT_EQ(countList.create(1, CPU_ACCESS_MODE_NONE, &c.count), ERROR_CODE_NONE) << c.name;
        const BufferRange range = RenderInterface::AllocateDispatchCommands(1);
        ASSERT_NE(range.m_texture, nullptr) << c.name;
        program.getParameter(program.m_rayCountBuffer).setBuffer(&countList);
        // Only the allocated range is bound, so the kernel writes its command at index 0 of the
        // range wherever that lies in the pool.
        program.getParameter(program.m_dispatchCommandBuffer).setBuffer(range.m_texture, range.m_start, range.m_count);
        program.getParameter(program.m_groupSize).setValue(c.groupSize);
        RenderInterface::s_program = &program;
        RenderInterface::s_computePipelineState = RaytracedGIProgram::GetWriteProbeArgsKernel().getComputePipelineState();
        ASSERT_EQ(RenderInterface::Dispatch(1, 1, 1), ERROR_CODE_NONE) << c.name;
        // A command is three uints and the read starts at the front of the pool. With a start of 2
        // it fetches 9 uints, and the command is at 6 to 8.
        const std::vector<uint> pool = ReadBuffer<uint>(*range.m_texture, (range.m_start + 1) * 3);
        const uint* command = pool.data() + size_t(range.m_start) * 3;
        EXPECT_EQ(command[0], c.expected.groupsX) << c.name;
        EXPECT_EQ(command[1], c.expected.groupsY) << c.name;
        EXPECT_EQ(command[2], c.expected.groupsZ) << c.name;
    }
}
