/*
 * Renders particle points on the GPU from hand-filled buffers and compares what comes out with
 * values worked out on the CPU. A test first creates the group, then writes its particles or only
 * its counts, since both writers size their arrays by the group's capacity, and then calls the
 * renderer's render. The results are read back in three ways: the passes a recorder saw with their
 * bindings and values, the indirect draw command, and the texels of the frame. The camera, the
 * jitter, the sorting switch and the program bindings are state shared between renders, so several
 * tests also check that a render puts them back, after failures too.
 */
#include "ParticleRendererTestSupport.h"

#include "../ContainerTestSupport.h"

#include <glm/common.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/packing.hpp>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

using namespace Particles;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;
using TestSupport::RecordedPass;

namespace
{
    constexpr uint ALL = ParticleComponentBase::ALL_EMITTERS;
    // Zeros and ones are exact in half floats, so an untouched texel still equals this colour bit
    // for bit and the tests can find changed pixels with a plain comparison.
    const glm::vec4 BACKGROUND(0.0f, 0.0f, 1.0f, 1.0f);

    // One hand-written particle of a group.
    struct Particle
    {
        // The tests fill this struct by position in braces, so the order of the members matters:
        // moving one silently changes which colour buffer a test value ends up in.
        glm::vec3 position;
        uint emitter;
        glm::vec4 initialColor{1.0f};
        glm::vec4 color{1.0f};
        glm::vec4 lighting{1.0f};
        float age = 0.0f;
        float life = 1.0f;
    };

    // The first value goes into the low 16 bits and the second into the high 16 bits. 1.0 is
    // 0x3C00 as a half, so (1, 0) packs to 0x00003C00.
    uint PackHalves(float a, float b)
    {
        return glm::packHalf2x16(glm::vec2(a, b));
    }

    // Red and green share the first word, blue and alpha the second, with red and blue in the low
    // halves. Opaque white becomes {0x3C003C00, 0x3C003C00}.
    glm::uvec2 PackColor(const glm::vec4& color)
    {
        return {PackHalves(color.r, color.g), PackHalves(color.b, color.a)};
    }

    // Scales only the colour and keeps alpha: (0.8, 0.4, 0.2, 0.5) becomes (0.4, 0.2, 0.1, 0.5).
    glm::vec4 Premultiplied(const glm::vec4& color)
    {
        return glm::vec4(glm::vec3(color) * color.a, color.a);
    }

    // What one/one-minus-source-alpha blending leaves over the destination.
    glm::vec4 Over(const glm::vec4& source, const glm::vec4& destination)
    {
        // The source is already scaled by its alpha here, so only the destination needs a factor.
        // (0.8, 0.4, 0.2, 0.5) over opaque blue gives (0.4, 0.2, 0.1, 0.5) + (0, 0, 0.5, 0.5) =
        // (0.4, 0.2, 0.6, 1).
        return Premultiplied(source) + destination * (1.0f - source.a);
    }

    std::string Describe(const glm::vec4& v)
    {
        return "(" + std::to_string(v.r) + ", " + std::to_string(v.g) + ", " + std::to_string(v.b) + ", " +
               std::to_string(v.a) + ")";
    }

    // Compares channel by channel without stopping, so one failure still reports the others.
    // Halves between 1 and 2 are about 0.001 apart, so the tolerance allows about two such steps.
    void ExpectColor(const glm::vec4& actual, const glm::vec4& expected, const std::string& name)
    {
        // The colour target holds half floats.
        for (int channel = 0; channel < 4; ++channel)
            EXPECT_NEAR(actual[channel], expected[channel], 2e-3f)
                << name << ": channel " << channel << " of " << Describe(actual) << ", expected " << Describe(expected);
    }

    // Writes the group's buffers directly, so what a render reads is known exactly and does not
    // depend on emission or simulation having run.
    class PointRendererTest : public TestSupport::ParticleRendererGpuTest
    {
    protected:
        // A group of `capacity` slots with `emitterCount` taken emitter indices.
        void createGroup(uint capacity, uint emitterCount, bool sorted)
        {
            ASSERT_EQ(m_buffers->create(capacity), ERROR_CODE_NONE);
            // The indices must come out as 0, 1, 2 and so on, because the tests use an emitter's
            // index both as its position in the count and flag arrays and as its bit in a mask.
            for (uint i = 0; i < emitterCount; ++i)
                ASSERT_EQ(m_buffers->acquireEmitterIndex(), int(i));
            // Cleared after the indices are taken, so nothing the acquisitions leave in it reaches
            // the render.
            m_buffers->m_emitterResetFlags = 0;
            m_buffers->m_sortParticles = sorted ? 1 : 0;
        }

        // The particles in the first slots, the alive list in per-emitter segments as the
        // compaction leaves it, the sorted list in another order, and each emitter's flags of
        // this frame.
        void writeParticles(const std::vector<Particle>& particles, const std::vector<uint>& flags = {})
        {
            // Arrays are sized by the whole capacity, so slots without a particle hold defined
            // values. The caller must pass no more particles than that, and emitter indices below
            // MAX_EMITTER_INDEX_COUNT, as the writes below are unchecked.
            const uint capacity = m_buffers->getMaxParticleCount();
            std::vector<glm::vec4> positions(capacity, glm::vec4(0.0f));
            std::vector<uint> emitters(capacity, 0);
            std::vector<glm::uvec2> initialColors(capacity, glm::uvec2(0));
            std::vector<glm::uvec2> colors(capacity, glm::uvec2(0));
            std::vector<glm::uvec2> lighting(capacity, glm::uvec2(0));
            std::vector<float> ages(capacity, 0.0f);
            std::vector<float> lives(capacity, 1.0f);
            std::vector<uint> counts(EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT, 0);
            for (size_t i = 0; i < particles.size(); ++i)
            {
                const Particle& p = particles[i];
                positions[i] = glm::vec4(p.position, 1.0f);
                emitters[i] = p.emitter;
                initialColors[i] = PackColor(p.initialColor);
                colors[i] = PackColor(p.color);
                lighting[i] = PackColor(p.lighting);
                ages[i] = p.age;
                lives[i] = p.life;
                ++counts[p.emitter];
            }
            std::vector<uint> alive(particles.size());
            std::iota(alive.begin(), alive.end(), 0u);
            // The stable sort groups slots by emitter and keeps slot order within one. Particles
            // of emitters {0, 1, 2, 0, 2} give the list {0, 3, 1, 2, 4}.
            std::stable_sort(alive.begin(), alive.end(),
                             [&](uint a, uint b) { return particles[a].emitter < particles[b].emitter; });
            std::vector<uint> starts(counts.size(), 0);
            // An emitter's segment begins after the particles of the emitters before it. Counts
            // {2, 1, 2} give starts {0, 2, 3}, so emitter 2 owns entries 3 and 4 of the alive
            // list.
            std::exclusive_scan(counts.begin(), counts.end(), starts.begin(), 0u);
            // The reversed list holds the same slots but breaks the segments: {0, 3, 1, 2, 4}
            // becomes {4, 2, 1, 3, 0}, whose first two entries belong to emitter 2 instead of
            // emitter 0. Reading it through the segments would therefore draw the wrong emitters.
            std::vector<uint> sortedAlive(alive.rbegin(), alive.rend());
            // Emitters beyond the given flags get 0, which stands for no shader having written
            // their colour or lighting.
            std::vector<uint> allFlags(EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT, 0);
            std::copy(flags.begin(), flags.end(), allFlags.begin());

            // Lighting and flags exist once per buffer index, and the draw is expected to bind the
            // current one. Data written to another index would not be seen by the render.
            const uint current = m_buffers->m_currentBufferIndex;
            TestSupport::WriteBuffer(m_buffers->m_positionBuffer, positions);
            TestSupport::WriteBuffer(m_buffers->m_emitterBuffer, emitters);
            TestSupport::WriteBuffer(m_buffers->m_initialColorBuffer, initialColors);
            TestSupport::WriteBuffer(m_buffers->m_colorBuffer, colors);
            TestSupport::WriteBuffer(m_buffers->m_lightingBuffers[current], lighting);
            TestSupport::WriteBuffer(m_buffers->m_ageBuffer, ages);
            TestSupport::WriteBuffer(m_buffers->m_lifeBuffer, lives);
            TestSupport::WriteBuffer(m_buffers->m_perEmitterCountBuffer, counts);
            TestSupport::WriteBuffer(m_buffers->m_perEmitterIndexBuffer, starts);
            TestSupport::WriteBuffer(m_buffers->m_perEmitterFlagsBuffers[current], allFlags);
            TestSupport::WriteBuffer(m_buffers->m_aliveListBuffer, alive);
            TestSupport::WriteBuffer(m_buffers->m_sortedAliveListBuffer, sortedAlive);
            TestSupport::WriteBuffer(m_buffers->m_aliveListCountBuffer, std::vector<uint>{uint(particles.size())});
        }

        // Only the counts and lists of `counts[e]` particles per emitter, for draws too large to
        // shade: every particle sits at the origin.
        void writeCounts(const std::vector<uint>& counts)
        {
            // The counts must not add up to more than the capacity, or the fill below runs past
            // the end of the emitter array.
            const uint capacity = m_buffers->getMaxParticleCount();
            std::vector<uint> perEmitter(EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT, 0);
            std::copy(counts.begin(), counts.end(), perEmitter.begin());
            std::vector<uint> starts(perEmitter.size(), 0);
            std::exclusive_scan(perEmitter.begin(), perEmitter.end(), starts.begin(), 0u);
            std::vector<uint> emitters(capacity, 0);
            // Each emitter gets one consecutive run of slots. With counts {60000, 39000}, emitter
            // 0 holds slots 0 to 59999 and emitter 1 holds 60000 to 98999; the slots after that
            // keep emitter 0 but lie outside its count.
            for (uint e = 0; e < counts.size(); ++e)
                std::fill_n(emitters.begin() + starts[e], counts[e], e);
            // As slots are already grouped by emitter, the identity list is also a valid segmented
            // list. It covers the whole capacity, and the alive count written last says how much
            // of it is in use.
            std::vector<uint> alive(capacity);
            std::iota(alive.begin(), alive.end(), 0u);
            TestSupport::WriteBuffer(m_buffers->m_positionBuffer, std::vector<glm::vec4>(capacity, glm::vec4(0.0f)));
            TestSupport::WriteBuffer(m_buffers->m_emitterBuffer, emitters);
            TestSupport::WriteBuffer(m_buffers->m_aliveListBuffer, alive);
            TestSupport::WriteBuffer(m_buffers->m_sortedAliveListBuffer, alive);
            TestSupport::WriteBuffer(m_buffers->m_perEmitterCountBuffer, perEmitter);
            TestSupport::WriteBuffer(m_buffers->m_perEmitterIndexBuffer, starts);
            TestSupport::WriteBuffer(m_buffers->m_perEmitterFlagsBuffers[m_buffers->m_currentBufferIndex],
                  std::vector<uint>(perEmitter.size(), 0u));
            TestSupport::WriteBuffer(m_buffers->m_aliveListCountBuffer,
                  std::vector<uint>{std::accumulate(counts.begin(), counts.end(), 0u)});
        }

        // Gives the address of the resource bound under a name, so tests compare which buffer was
        // bound and not what it holds.
        static const Rendering::TextureBase* BoundBuffer(const RecordedPass& pass, const char* name)
        {
            return pass.binding(name).getResource().m_resource;
        }

    };
} // namespace

// The instance count comes from the GPU counts of the masked emitters; the rest of the command
// is the default quad as the CPU wrote it.
TEST_F(PointRendererTest, CountPointsWritesTheParticlesOfTheMaskAsTheInstanceCount)
{
    // The capacity leaves 1000 slots unused, so an instance count taken from the capacity instead
    // of the per-emitter counts would show.
    createGroup(100000, 2, false);
    writeCounts({60000, 39000});
    PointParticleRenderer renderer(m_emitter, &m_particleSystem);
    // Degenerate quads: the draw runs but shades nothing.
    renderer.m_particleSize = 0.0f;
    const struct
    {
        const char* name;
        uint mask;
        uint count;
        // The mask the shaders should receive. One that covers every taken emitter widens to ALL,
        // as 0x3 does here, and otherwise bits of free indices are dropped, so 0x4 becomes 0.
        uint boundMask;
    } cases[] = {
        {"every emitter", ALL, 99000, ALL},
        {"both taken emitters by their bits", 0x3u, 99000, ALL},
        {"the first emitter", 0x1u, 60000, 0x1u},
        {"the second emitter, after the first one's segment", 0x2u, 39000, 0x2u},
        {"an index no emitter holds", 0x4u, 0, 0},
        {"no emitter", 0x0u, 0, 0},
    };
    for (const bool sorted : {false, true})
        for (const auto& c : cases)
        {
            const std::string name = std::string(c.name) + (sorted ? ", sorting group" : ", unsorted group");
            // The group's sorting setting changes between renders of the same renderer, and the
            // command must come out the same either way.
            m_buffers->m_sortParticles = sorted ? 1 : 0;
            renderer.m_emitterMask = c.mask;
            TestSupport::PassRecorder recorder;
            ASSERT_EQ(renderer.render(*m_scene), ERROR_CODE_NONE) << name;
            const std::vector<uint> command = LastDrawCommand();
            const Mesh& quad = Scene::s_quadMesh;
            // Six indices make the quad's two triangles, and the instance count is the number of
            // particles. The first index and base vertex must still point at the quad within the
            // shared mesh buffers after the count pass has written its word.
            EXPECT_EQ(command, (std::vector<uint>{6u, c.count, quad.m_firstIndex, quad.m_baseVertex, 0u})) << name;
            const RecordedPass* count = FindPass(recorder.passes(), "CountPoints");
            const RecordedPass* draw = FindPass(recorder.passes(), "RenderPoint");
            ASSERT_TRUE(count && draw) << name;
            // The product of the three group counts is the number of work groups: one has to do
            // for 99000 particles as well as for none.
            EXPECT_EQ(count->m_groups[0] * count->m_groups[1] * count->m_groups[2], 1u) << name;
            EXPECT_EQ(count->value<uint>("EmitterMask"), c.boundMask) << name;
            // Both passes need the same mask. If they differed, the draw would issue more or fewer
            // instances than the segments it walks contain.
            EXPECT_EQ(draw->value<uint>("EmitterMask"), c.boundMask) << name;
        }
}

// Which list a render draws from, whether it is read as sorted, and what is left after it.
TEST_F(PointRendererTest, RenderStateChoosesTheListOfTheGroupAndMask)
{
    // Three taken emitters make 0x7 the full mask, 0x5 a real subset (emitters 0 and 2) and 0x8 a
    // bit that belongs to no emitter.
    createGroup(64, 3, false);
    writeParticles({{{0.0f, 0.0f, 0.0f}, 0}, {{0.5f, 0.0f, 0.0f}, 1}, {{-0.5f, 0.0f, 0.0f}, 2}});
    PointParticleRenderer renderer(m_emitter, &m_particleSystem);
    renderer.m_particleSize = 0.1f;
    ParticleBuffers& b = *m_buffers;
    const struct
    {
        const char* name;
        bool sorted;
        uint mask;
        // Null: the masked sorted list when it can be built, else the alive list read through
        // the segments.
        const Rendering::BufferBase* list;
        // Whether SORT_PARTICLES must be on during the draw. It has to agree with the list: on,
        // instances index the list directly; off, they go through the per-emitter segments.
        bool sortSwitch;
    } cases[] = {
        {"unsorted, every emitter", false, ALL, &b.m_aliveListBuffer, false},
        {"unsorted, some emitters", false, 0x5u, &b.m_aliveListBuffer, false},
        {"unsorted, no emitter", false, 0x0u, &b.m_aliveListBuffer, false},
        {"sorted, every emitter", true, ALL, &b.m_sortedAliveListBuffer, true},
        {"sorted, every taken emitter by its bits", true, 0x7u, &b.m_sortedAliveListBuffer, true},
        {"sorted, no emitter", true, 0x0u, &b.m_nextAliveListBuffer, true},
        {"sorted, an index no emitter holds", true, 0x8u, &b.m_nextAliveListBuffer, true},
        {"sorted, some emitters", true, 0x5u, nullptr, true},
    };
    for (const auto& c : cases)
    {
        b.m_sortParticles = c.sorted ? 1 : 0;
        renderer.m_emitterMask = c.mask;
        const Rendering::BufferBase* expectedList = c.list;
        bool expectedSwitch = c.sortSwitch;
        if (!expectedList)
        {
            // The same request the render makes; a built list stays cached for it.
            const bool built = renderer.updateParticleIndexBuffer(c.mask & b.getEmitterMask()) == ERROR_CODE_NONE;
            // When the build fails, the render has to fall back to the alive list and also leave
            // the switch off, since that list is read through its segments.
            expectedList = built ? &b.m_nextAliveListBuffer : &b.m_aliveListBuffer;
            expectedSwitch = built;
        }
        // Made after the request above, so it holds only the passes of the render itself.
        TestSupport::PassRecorder recorder;
        ASSERT_EQ(renderer.render(*m_scene), ERROR_CODE_NONE) << c.name;
        const RecordedPass* draw = FindPass(recorder.passes(), "RenderPoint");
        ASSERT_NE(draw, nullptr) << c.name;
        EXPECT_EQ(BoundBuffer(*draw, "AliveListBuffer"), expectedList) << c.name;
        EXPECT_EQ(draw->switchOn("SORT_PARTICLES"), expectedSwitch) << c.name;
        // Flags and lighting must come from the same index that writeParticles filled.
        EXPECT_EQ(BoundBuffer(*draw, "PerEmitterFlagsBuffer"), &b.m_perEmitterFlagsBuffers[b.m_currentBufferIndex])
            << c.name;
        EXPECT_EQ(BoundBuffer(*draw, "LightingBuffer"), &b.m_lightingBuffers[b.m_currentBufferIndex]) << c.name;

        // The recorded pass shows the switch as it was during the draw, while this reads the
        // global afterwards. Left on, it would make a later unsorted draw read its list as a
        // sorted one.
        EXPECT_FALSE(g_sortParticlesSwitch.m_enabled) << c.name << ": sorting is off after";
        EXPECT_EQ(Rendering::RenderInterface::s_program, nullptr) << c.name << ": the render state is back";
        const Rendering::ShaderParameter& list =
            g_particleRenderProgram.getParameter(g_particleRenderProgram.m_aliveListBuffer);
        EXPECT_EQ(list.m_type, Rendering::SHADER_PARAMETER_TYPE_NONE) << c.name << ": the bindings are reset";
    }
}

// The values of the point draw: a tenth of the smoothness, the sheet with at least one tile
// each way, and the texture's array location or all ones.
TEST_F(PointRendererTest, PointValuesReachTheProgram)
{
    createGroup(16, 1, false);
    writeParticles({{{0.0f, 0.0f, 0.0f}, 0}});
    const ObjectRef<Texture> committed = TestSupport::MakeBandedTexture(*m_scene);
    // The case with the committed texture expects this location to be sent, so the setup has to
    // have produced one.
    ASSERT_NE(committed.resolve()->m_arrayLocation, Texture::NO_ARRAY_LOCATION);
    // Created but given no image, so the reference resolves to a texture that has no array
    // location to send.
    const ObjectRef<Texture> uncommitted = m_scene->createObject<Texture>();
    ObjectRef<Texture> stale = m_scene->createObject<Texture>();
    // The variable keeps its reference after the object is gone, which gives the case of a texture
    // that no longer resolves.
    m_scene->destroyObject(stale);

    PointParticleRenderer renderer(m_emitter, &m_particleSystem);
    const struct
    {
        const char* name;
        glm::uvec2 sheet;
        ObjectRef<Texture> texture;
        // Each dimension is raised to at least 1 on its own: {0, 3} is sent as {1, 3}. A zero
        // would leave the sheet without tiles to divide by or choose from.
        glm::uvec2 sentSheet;
        uint sentTexture;
    } cases[] = {
        {"no sheet and no texture", {0, 0}, {}, {1, 1}, 0xFFFFFFFFu},
        {"no columns", {0, 3}, committed, {1, 3}, committed.resolve()->m_arrayLocation},
        {"a sheet of 4 x 2", {4, 2}, uncommitted, {4, 2}, 0xFFFFFFFFu},
        {"a stale texture", {1, 1}, stale, {1, 1}, 0xFFFFFFFFu},
    };
    for (const auto& c : cases)
    {
        renderer.m_blobSmoothness = 5.0f;
        renderer.m_particleSize = 0.25f;
        renderer.m_particleSizeVariance = 0.125f;
        renderer.m_spriteSheetDims = c.sheet;
        renderer.m_texture = c.texture;
        TestSupport::PassRecorder recorder;
        ASSERT_EQ(renderer.render(*m_scene), ERROR_CODE_NONE) << c.name;
        const RecordedPass* draw = FindPass(recorder.passes(), "RenderPoint");
        ASSERT_NE(draw, nullptr) << c.name;
        EXPECT_FLOAT_EQ(draw->value<float>("BlobSmoothness"), 0.5f) << c.name;
        // The size and its variance travel as the raw bits of floats in an integer vector next to
        // the sheet's integer dimensions. The bits pass through unchanged, so the floats can be
        // compared exactly.
        const glm::uvec4 params = draw->value<glm::uvec4>("Params");
        EXPECT_EQ(glm::uintBitsToFloat(params.x), 0.25f) << c.name;
        EXPECT_EQ(glm::uintBitsToFloat(params.y), 0.125f) << c.name;
        EXPECT_EQ(glm::uvec2(params.z, params.w), c.sentSheet) << c.name;
        EXPECT_EQ(draw->value<uint>("ParticleTexture"), c.sentTexture) << c.name;
        // The minimum of one tile applies to the value sent. Writing it back would change the
        // component's own setting just by drawing it.
        EXPECT_EQ(renderer.m_spriteSheetDims, c.sheet) << c.name << ": the component keeps its own values";
    }
    renderer.m_texture = {};
    m_scene->destroyObject(uncommitted);
    TestSupport::ReleaseBandedTexture(*m_scene, committed);
}

// Each particle's colour lands premultiplied at the pixel the unjittered camera projects it to,
// blended over the frame, from the buffer its emitter's flags choose; nothing else changes, and
// a particle behind a nearer surface is hidden.
TEST_F(PointRendererTest, ColourLandsPremultipliedAtTheProjectedPixel)
{
    createGroup(64, 4, false);
    const glm::vec4 initial(0.8f, 0.4f, 0.2f, 0.5f);
    const glm::vec4 shaded(0.2f, 0.6f, 1.0f, 0.75f);
    // Blue is above 1 on purpose: a lit colour that was clamped anywhere on its way to the frame
    // would miss its expected value.
    const glm::vec4 light(0.5f, 0.25f, 2.0f, 1.0f);
    const struct
    {
        const char* name;
        glm::vec3 position;
        // Bit 0x2 picks the written colour over the one at emission, and bit 0x4 multiplies the
        // picked colour by the lighting. Flags belong to an emitter, so each case uses an emitter
        // of its own.
        uint flags;
        // The colour before premultiplying and blending. With flags 6 it is (0.2, 0.6, 1) times
        // (0.5, 0.25, 2) = (0.1, 0.15, 2) at alpha 0.75, which over the blue background leaves
        // (0.075, 0.1125, 1.75, 1).
        glm::vec4 expected;
    } cases[] = {
        {"no shader wrote: the colour at emission", {0.8f, 0.8f, 0.0f}, 0u, initial},
        {"a shader wrote the colour", {0.8f, -0.8f, 0.0f}, 2u, shaded},
        {"colour and lighting written", {0.4f, 0.0f, 0.0f}, 6u,
         glm::vec4(glm::vec3(shaded) * glm::vec3(light), shaded.a)},
        {"lighting only", {0.8f, 0.3f, 0.0f}, 4u, glm::vec4(glm::vec3(initial) * glm::vec3(light), initial.a)},
    };
    std::vector<Particle> particles;
    std::vector<uint> flags;
    for (uint i = 0; i < std::size(cases); ++i)
    {
        // Every particle carries all three colours, so reading a buffer its flags do not select
        // gives a visibly different result.
        particles.push_back({cases[i].position, i, initial, shaded, light});
        flags.push_back(cases[i].flags);
    }
    // Behind the surface that covers the left half of the frame.
    const glm::vec3 hiddenPosition(-0.8f, 0.0f, 0.0f);
    particles.push_back({hiddenPosition, 0, initial, shaded, light});
    writeParticles(particles, flags);
    Fill(Frame(), [](uint, uint) { return BACKGROUND; });
    const float near = 0.5f;
    // Sets the depth of columns 0 to 31 directly, without drawing a surface. The four cases have a
    // positive x and land in the right half, where the depth stays at 1; only the hidden particle
    // falls behind the nearer half.
    glClearTexSubImage(Rendering::GeometryBuffer::Get(Rendering::GBUFFER_DEPTH).getTexture(), 0, 0, 0, 0, SIZE / 2,
                       SIZE, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &near);

    PointParticleRenderer renderer(m_emitter, &m_particleSystem);
    renderer.m_particleSize = 0.3f;
    // A hard disc keeps full coverage at its centre, so the sampled pixel has the particle's own
    // alpha. A soft blob would scale it and spoil the comparison.
    renderer.m_blobSmoothness = 0.0f;
    ASSERT_EQ(renderer.render(*m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(Rendering::RenderInterface::s_camera.m_flags & Camera::CAMERA_FLAG_JITTERED,
              uint(Camera::CAMERA_FLAG_JITTERED))
        << "the camera's jitter flag is back";

    const std::vector<glm::vec4> texels = Read(Frame());
    std::vector<glm::ivec2> drawn;
    for (const auto& c : cases)
    {
        const glm::ivec2 pixel = Project(c.position);
        ExpectColor(At(texels, pixel), Over(c.expected, BACKGROUND), c.name);
        drawn.push_back(pixel);
    }
    ExpectColor(At(texels, Project(hiddenPosition)), BACKGROUND, "behind the surface");
    // A 0.3 wide point covers less than three pixels either way of its centre.
    uint changed = 0;
    for (uint y = 0; y < SIZE; ++y)
        for (uint x = 0; x < SIZE; ++x)
        {
            const glm::ivec2 pixel(x, y);
            const bool near = std::any_of(drawn.begin(), drawn.end(), [&](const glm::ivec2& centre) {
                // A unit at the camera's distance of 5 spans about 17.6 pixels, so half of 0.3 is
                // about 2.6 pixels. A limit of 3 leaves room for the centre having been rounded
                // down to a whole pixel.
                return glm::all(glm::lessThanEqual(glm::abs(pixel - centre), glm::ivec2(3)));
            });
            if (At(texels, pixel) != BACKGROUND)
            {
                ++changed;
                EXPECT_TRUE(near) << "pixel (" << x << ", " << y << ") changed away from every point";
            }
        }
    // Four points, at least 16 pixels in total. A disc 5.3 pixels wide covers about 22, so the
    // bound leaves slack for rasterisation.
    EXPECT_GE(changed, 4u * 4u) << "each point covers a few pixels";

    std::vector<float> depth(SIZE * SIZE);
    glGetTextureImage(Rendering::GeometryBuffer::Get(Rendering::GBUFFER_DEPTH).getTexture(), 0, GL_DEPTH_COMPONENT,
                      GL_FLOAT, GLsizei(depth.size() * sizeof(float)), depth.data());
    // Points are tested against depth but must not write it, or blended particles would hide what
    // is drawn after them. The assertion stops at the first wrong texel instead of reporting up to
    // 4096.
    for (uint y = 0; y < SIZE; ++y)
        for (uint x = 0; x < SIZE; ++x)
            ASSERT_EQ(depth[y * SIZE + x], x < SIZE / 2 ? near : 1.0f) << "depth at (" << x << ", " << y << ") is kept";
}

// A mask draws only its emitters' particles, through the segments of an unsorted group and the
// list of a sorting one.
TEST_F(PointRendererTest, MaskedRenderDrawsOnlyTheMaskedEmitters)
{
    const glm::vec4 white(1.0f);
    // The emitters are interleaved over the slots, so slot order and segment order differ and a
    // draw that ignores the alive list picks the wrong particles.
    const std::vector<Particle> particles = {
        {{-0.8f, 0.5f, 0.0f}, 0, white}, {{0.8f, 0.5f, 0.0f}, 1, white},  {{-0.8f, -0.5f, 0.0f}, 2, white},
        {{0.0f, 0.0f, 0.0f}, 0, white},  {{0.8f, -0.5f, 0.0f}, 2, white},
    };
    const struct
    {
        const char* name;
        uint mask;
    } cases[] = {{"every emitter", ALL}, {"the middle emitter", 0x2u}, {"the outer emitters", 0x5u},
                 {"the last emitter", 0x4u}};
    // The group is built afresh for each setting, which is why it is destroyed at the end of the
    // pass.
    for (const bool sorted : {false, true})
    {
        createGroup(32, 3, sorted);
        writeParticles(particles);
        PointParticleRenderer renderer(m_emitter, &m_particleSystem);
        renderer.m_particleSize = 0.3f;
        for (const auto& c : cases)
        {
            const std::string name = std::string(c.name) + (sorted ? ", sorting group" : ", unsorted group");
            Fill(Frame(), [](uint, uint) { return BACKGROUND; });
            renderer.m_emitterMask = c.mask;
            ASSERT_EQ(renderer.render(*m_scene), ERROR_CODE_NONE) << name;
            const std::vector<glm::vec4> texels = Read(Frame());
            for (size_t i = 0; i < particles.size(); ++i)
            {
                // An emitter's index is its bit position. Mask 0x5 has bits 0 and 2, so it selects
                // particles 0, 2, 3 and 4 and leaves out particle 1.
                const bool selected = ((c.mask >> particles[i].emitter) & 1u) != 0;
                const glm::vec4 pixel = At(texels, Project(particles[i].position));
                // White over blue adds red and green at any visible alpha, so a drawn particle
                // always differs from the background, whatever its smoothness.
                EXPECT_EQ(pixel != BACKGROUND, selected) << name << ": particle " << i << " of emitter "
                                                         << particles[i].emitter << " is " << Describe(pixel);
            }
        }
        ASSERT_EQ(m_buffers->destroy(), ERROR_CODE_NONE);
    }
}

// Without a texture the point is a disc whose edge softens with the smoothness; with one, the
// particle's tile of the sheet, chosen by its age, gives colour and shape.
TEST_F(PointRendererTest, BlobAndSpriteSheetShapeThePoint)
{
    createGroup(16, 1, false);
    const glm::vec3 centre(0.0f);
    // At distance 5 with a vertical field of view of 40 degrees, a half width of 1 covers 32 /
    // tan(20°) / 5, about 17.6 pixels. The point is then some 35 pixels wide and still fits the
    // frame of 64.
    const float size = 2.0f;
    // Half the point's width in pixels, about 17.6.
    const float radius = 0.5f * size * 0.5f * float(SIZE) / std::tan(glm::radians(20.0f)) / 5.0f;
    const glm::ivec2 middle = Project(centre);
    // 0.85 of the radius truncates to 14 pixels along both axes. That is inside the square, which
    // reaches 17.6, but about 19.8 pixels from the centre and so outside the disc.
    const glm::ivec2 corner = middle + glm::ivec2(int(radius * 0.85f));
    const glm::ivec2 halfway = middle + glm::ivec2(int(radius * 0.5f), 0);
    PointParticleRenderer renderer(m_emitter, &m_particleSystem);
    renderer.m_particleSize = size;

    // Hard disc: full inside, nothing past the rim, about the projected width across.
    writeParticles({{centre, 0, glm::vec4(1.0f)}});
    Fill(Frame(), [](uint, uint) { return glm::vec4(0.0f); });
    renderer.m_blobSmoothness = 0.0f;
    ASSERT_EQ(renderer.render(*m_scene), ERROR_CODE_NONE);
    std::vector<glm::vec4> texels = Read(Frame());
    EXPECT_FLOAT_EQ(At(texels, middle).a, 1.0f);
    EXPECT_FLOAT_EQ(At(texels, halfway).a, 1.0f);
    EXPECT_FLOAT_EQ(At(texels, corner).a, 0.0f) << "the square's corner lies outside the disc";
    uint across = 0;
    // Counts the covered pixels of the row through the centre, about 35 for this size.
    for (uint x = 0; x < SIZE; ++x)
        across += texels[size_t(middle.y) * SIZE + x].a > 0.0f;
    EXPECT_NEAR(float(across), 2.0f * radius, 1.5f);

    // Smoothness 10 fades from the centre to the rim.
    Fill(Frame(), [](uint, uint) { return glm::vec4(0.0f); });
    // The program receives a tenth of this, so 10 arrives as 1.0.
    renderer.m_blobSmoothness = 10.0f;
    ASSERT_EQ(renderer.render(*m_scene), ERROR_CODE_NONE);
    texels = Read(Frame());
    EXPECT_GT(At(texels, middle).a, 0.95f);
    EXPECT_GT(At(texels, halfway).a, 0.2f);
    EXPECT_LT(At(texels, halfway).a, 0.8f);

    // With variance each particle keeps a width of its own within size ± variance.
    const std::vector<Particle> pair = {{{-0.9f, 0.0f, 0.0f}, 0, glm::vec4(1.0f)},
                                        {{0.9f, 0.0f, 0.0f}, 0, glm::vec4(1.0f)}};
    writeParticles(pair);
    Fill(Frame(), [](uint, uint) { return glm::vec4(0.0f); });
    renderer.m_blobSmoothness = 0.0f;
    renderer.m_particleSize = 1.0f;
    // Widths may now run from 0.5 to 1.5. The centres sit about 15.8 pixels from the middle of the
    // frame and the widest half is about 13.2, so neither point crosses into the other's half or
    // leaves the frame, and each half can be counted separately.
    renderer.m_particleSizeVariance = 0.5f;
    ASSERT_EQ(renderer.render(*m_scene), ERROR_CODE_NONE);
    texels = Read(Frame());
    uint widths[2] = {};
    for (uint x = 0; x < SIZE; ++x)
        widths[x < SIZE / 2 ? 0 : 1] += texels[size_t(Project(pair[0].position).y) * SIZE + x].a > 0.0f;
    // Takes the scale back out of the radius, which was worked out for the size of 2: about 17.6
    // pixels per unit. The limits below come to about 7.3 and 27.9 pixels.
    const float pixelsPerUnit = radius / (0.5f * size);
    for (const uint width : widths)
    {
        EXPECT_GE(float(width), 0.5f * pixelsPerUnit - 1.5f);
        EXPECT_LE(float(width), 1.5f * pixelsPerUnit + 1.5f);
    }
    EXPECT_NE(widths[0], widths[1]) << "two slots, two sizes";
    // The corner offset was computed for this size; with a smaller point it would fall outside the
    // square in the checks below.
    renderer.m_particleSize = size;
    renderer.m_particleSizeVariance = 0.0f;

    // A sheet of four columns over the banded texture (green in its first quarter, red after):
    // a young particle shows the first tile, one past half its life the third; the texture's
    // alpha, not the blob, shapes the square.
    const ObjectRef<Texture> texture = TestSupport::MakeBandedTexture(*m_scene);
    renderer.m_texture = texture;
    renderer.m_spriteSheetDims = {4, 1};
    const struct
    {
        const char* name;
        // The life is 1, so the age is the fraction lived. Over four tiles, 0.1 gives 0.4, within
        // the first tile, and 0.6 gives 2.4, within the third.
        float age;
        glm::vec4 expected;
    } tiles[] = {{"the first tile", 0.1f, {0.0f, 1.0f, 0.0f, 1.0f}},
                 {"the third tile", 0.6f, {1.0f, 0.0f, 0.0f, 1.0f}}};
    for (const auto& t : tiles)
    {
        // White in all the colour buffers leaves the texture's colour unchanged, whichever of them
        // is read.
        writeParticles({{centre, 0, glm::vec4(1.0f), glm::vec4(1.0f), glm::vec4(1.0f), t.age, 1.0f}});
        Fill(Frame(), [](uint, uint) { return glm::vec4(0.0f); });
        ASSERT_EQ(renderer.render(*m_scene), ERROR_CODE_NONE) << t.name;
        texels = Read(Frame());
        ExpectColor(At(texels, middle), t.expected, t.name);
        // The same pixel was empty for the disc, so colour here shows that the blob no longer cuts
        // the shape.
        ExpectColor(At(texels, corner), t.expected, std::string(t.name) + " at the corner");
    }
    // The renderer lets go of the texture before it is released, so it is not left referring to
    // one that is gone.
    renderer.m_texture = {};
    TestSupport::ReleaseBandedTexture(*m_scene, texture);
}

// A failed count or draw is reported with its call and ends the render with the camera's jitter
// flag, the program, the bindings and the sorting switch as they were; after a failed count
// nothing is drawn.
TEST_F(PointRendererTest, FailuresRestoreTheRenderState)
{
    // A sorting group, so the render has a switch to turn back off when it fails.
    createGroup(16, 1, true);
    writeParticles({{{0.0f, 0.0f, 0.0f}, 0, glm::vec4(1.0f)}});
    PointParticleRenderer renderer(m_emitter, &m_particleSystem);
    renderer.m_particleSize = 0.5f;
    const struct
    {
        const char* name;
        Rendering::Program& program;
        char** stage;
        // The failed call as it appears in the log. Expecting it exactly once also rules out the
        // same failure being reported again further up.
        const char* report;
    } cases[] = {
        {"the count kernel does not build", g_particlePointProgram, g_particlePointProgram.m_computeSource,
         "`Rendering::RenderInterface::Dispatch(1, 1, 1)' failed"},
        {"the point program does not build", g_particleRenderProgram, g_particleRenderProgram.m_vertexSource,
         "`Rendering::RenderInterface::Submit(drawCommandBuffer)' failed"},
    };
    for (const auto& c : cases)
    {
        Fill(Frame(), [](uint, uint) { return BACKGROUND; });
        // Broken for one pass of the loop only: the second case can reach its draw only if the
        // count kernel builds again.
        const TestSupport::BrokenStageScope broken(c.program, c.stage);
        LogCapture log;
        TestSupport::PassRecorder recorder;
        EXPECT_NE(renderer.render(*m_scene), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(log.count(c.report), 1u) << c.name;
        // In the first case the render ends before the draw is submitted, and in the second the
        // submission itself fails, so neither records a point pass.
        EXPECT_EQ(FindPass(recorder.passes(), "RenderPoint") != nullptr, false) << c.name << ": GL draws nothing";
        // Compares the whole flag word with what SetUp stored, so a stray extra flag fails as well
        // as a missing one.
        EXPECT_EQ(Rendering::RenderInterface::s_camera.m_flags, uint(Camera::CAMERA_FLAG_JITTERED)) << c.name;
        EXPECT_EQ(Rendering::RenderInterface::s_program, nullptr) << c.name;
        EXPECT_EQ(Rendering::RenderInterface::s_graphicsPipelineState, nullptr) << c.name;
        EXPECT_FALSE(g_sortParticlesSwitch.m_enabled) << c.name;
        // The casts give the list one element type, as the two programs are objects of different
        // classes.
        for (Rendering::Program* program : {static_cast<Rendering::Program*>(&g_particleRenderProgram),
                                            static_cast<Rendering::Program*>(&g_particlePointProgram)})
            for (uint i = 0; i < program->m_count; ++i)
                EXPECT_EQ(program->getParameter(i).m_type, Rendering::SHADER_PARAMETER_TYPE_NONE)
                    << c.name << ": " << program->m_name << " keeps no binding";
        const std::vector<glm::vec4> texels = Read(Frame());
        // The white particle sits at the origin, so its pixel would be the first to show a draw
        // that went through after all.
        ExpectColor(At(texels, Project(glm::vec3(0.0f))), BACKGROUND, c.name);
    }
}

// A renderer whose group was never created refuses before any GPU work.
TEST_F(PointRendererTest, GroupWithoutBuffersIsRefused)
{
    // The emitter does have a buffers object, as SetUp checks, but create was not called on it.
    // The refusal must therefore rest on the state of the buffers and not on a null pointer.
    PointParticleRenderer renderer(m_emitter, &m_particleSystem);
    LogCapture log;
    TestSupport::PassRecorder recorder;
    EXPECT_EQ(renderer.render(*m_scene), ERROR_CODE_NOT_INITIALIZED);
    EXPECT_EQ(log.count("The particle buffers were not created"), 1u);
    EXPECT_TRUE(recorder.passes().empty());
    EXPECT_EQ(Rendering::RenderInterface::s_camera.m_flags, uint(Camera::CAMERA_FLAG_JITTERED));
}
