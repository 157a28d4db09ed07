/*
 * Runs the particle colour shaders on the GPU and compares the colours they leave with the same
 * formulas worked out on the CPU. The fixture gives a test an emitter and its particle buffers; a
 * test reserves slots and emitter indices, fills the buffers directly, sets up a shader, calls
 * shade and reads the colour buffer back. The particle array the test wrote stays its source of
 * truth, since element i of the array is slot i of the buffers. Other tests look at the generated
 * shader text, the number of compiled programs, or the parameters recorded at the dispatch.
 * Buffers have to be created before they are written, and written before shade runs.
 */
#include "Particles/ParticleBuffers.h"
#include "Particles/ParticleShaders.h"

#include "../Compositing/CompositingTestSupport.h"
#include "../ContainerTestSupport.h"
#include "../Shading/ShadingTestSupport.h"
#include "ParticleDispatchTestSupport.h"
#include "ParticleTestSupport.h"

#include <glm/common.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/packing.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace Particles;
using TestSupport::IndirectDispatchRecorder;
using TestSupport::LogCapture;
using TestSupport::ReadBuffer;
using TestSupport::RecordedPass;
using TestSupport::TestGenerator;

namespace
{
    // The tests that check values particle by particle use this many, while those that only look
    // at text, parameters or compile counts make do with a group of 64 slots.
    constexpr uint COUNT = 100000;
    constexpr uint ALL = ParticleComponentBase::ALL_EMITTERS;
    // These values go into m_blendMode as plain numbers, so they have to agree with the numbering
    // the blend kernel uses; the blend test pairs each with a CPU formula and would show a
    // mismatch.
    constexpr uint BLEND_MULTIPLY = 0;
    constexpr uint BLEND_SCREEN = 1;
    constexpr uint BLEND_ADD = 2;
    constexpr uint BLEND_SUBTRACT = 3;
    constexpr uint BLEND_REPLACE = 4;
    // Compared for equality with the generated source, so the spaces and the \r\n line ends count.
    // The function leaves color as it came in, which makes a shader without generators pass its
    // own value through.
    const char* const EMPTY_COLOR_FUNCTION =
        "void main(in float s, inout vec4 color)\r\n{\r\n    vec3 uvw = vec3(s, 0.5f, 0.5f);\r\n}\r\n";
    // A ramp that shows its coordinate: red is s, green the ramp's fixed 0.5.
    const char* const RAMP_BODY = "    color = vec4(uvw.x, uvw.y, 0.0, 1.0);\r\n";

    // One particle as the tests write it; the alive list holds the particles in per-emitter
    // segments, as the compaction leaves them.
    struct Particle
    {
        glm::vec3 position{0.0f};
        glm::vec3 initialPosition{0.0f};
        uint emitter = 0;
        glm::vec4 initialColor{1.0f};
        glm::vec4 color{1.0f};
        float age = 0.0f;
        // Stays above zero because the property test divides the age by it.
        float life = 1.0f;
        glm::vec3 velocity{0.0f};
        glm::vec3 initialVelocity{0.0f};
        // Four equal coefficients of 1 give a velocity curve that is 1 at every age, so by default
        // the speed is that of the initial velocity.
        glm::vec4 ageCoefficients{1.0f};
    };

    glm::uvec2 Pack(const glm::vec4& value)
    {
        // Each half of the vector becomes one uint with its first component in the low 16 bits:
        // 0.5 is 0x3800 and 0.25 is 0x3400 as half floats, so (0.5, 0.25) packs to 0x34003800.
        // Colours and age coefficients are stored this way, eight bytes for four channels.
        return {glm::packHalf2x16(glm::vec2(value.x, value.y)), glm::packHalf2x16(glm::vec2(value.z, value.w))};
    }

    glm::vec4 Unpack(const glm::uvec2& value)
    {
        return glm::vec4(glm::unpackHalf2x16(value.x), glm::unpackHalf2x16(value.y));
    }

    // What a half float keeps of a value.
    glm::vec4 Halved(const glm::vec4& value)
    {
        // Expectations go through this so that they carry the same rounding as the stored value.
        // Numbers such as 0.5, 0.25 and 0.125 come back unchanged and may be compared exactly,
        // while 0.2 comes back slightly off.
        return Unpack(Pack(value));
    }

    std::string Describe(const glm::vec4& v)
    {
        return "(" + std::to_string(v.r) + ", " + std::to_string(v.g) + ", " + std::to_string(v.b) + ", " +
               std::to_string(v.a) + ")";
    }

    // Holds what the shading tests share: one emitter, its buffers and a particle system the
    // shaders can point to. The tests write the buffers' members directly, so a single shader can
    // be checked without running the simulation that would normally fill them.
    class ParticleShadeTest : public TestSupport::CompositingGpuTest
    {
    protected:
        void SetUp() override
        {
            // The base has to go first because the scene used below comes from it. A fatal
            // assertion there only returns from the base's SetUp, hence the explicit check before
            // carrying on.
            CompositingGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            m_emitter = m_scene->createObject<Emitter>();
            ASSERT_TRUE(m_emitter.isValid());
            m_buffers = m_emitter.resolve()->getParticleBuffers();
            ASSERT_NE(m_buffers, nullptr);
            MakeFrame(16, 16);
        }

        void TearDown() override
        {
            // SetUp may have stopped before the emitter existed, so the reference is checked
            // first. The scene is still needed here, which is why the base's TearDown comes last.
            if (m_emitter.isValid())
                m_scene->destroyObject(m_emitter);
            m_particleSystem.clear();
            CompositingGpuTest::TearDown();
        }

        void createGroup(uint capacity, uint emitterCount)
        {
            // Reserves the slots and then the emitter indices, which have to come out as 0, 1, 2
            // and so on, because the tests use those numbers directly as Particle::emitter, as bit
            // positions in masks and as places in the flags list.
            ASSERT_EQ(m_buffers->create(capacity), ERROR_CODE_NONE);
            for (uint i = 0; i < emitterCount; ++i)
                ASSERT_EQ(m_buffers->acquireEmitterIndex(), int(i));
            // Cleared after the indices are taken, so that the frame under test starts with no
            // emitter marked for a reset.
            m_buffers->m_emitterResetFlags = 0;
        }


        // The particles in the first slots with this frame's flags of each emitter.
        void writeParticles(const std::vector<Particle>& particles, const std::vector<uint>& flags = {})
        {
            // Every array is as long as the whole group, so slots past the given particles get
            // defined values too: zero for most, 1 for life and coefficients. The caller must not
            // pass more particles than the group has slots.
            const size_t capacity = m_buffers->getMaxParticleCount();
            std::vector<glm::vec4> positions(capacity, glm::vec4(0.0f));
            std::vector<glm::vec4> initialPositions(capacity, glm::vec4(0.0f));
            std::vector<glm::vec4> velocities(capacity, glm::vec4(0.0f));
            std::vector<glm::vec4> initialVelocities(capacity, glm::vec4(0.0f));
            std::vector<uint> emitters(capacity, 0);
            std::vector<glm::uvec2> initialColors(capacity, glm::uvec2(0));
            std::vector<glm::uvec2> colors(capacity, glm::uvec2(0));
            std::vector<glm::uvec2> coefficients(capacity, Pack(glm::vec4(1.0f)));
            std::vector<float> ages(capacity, 0.0f);
            std::vector<float> lives(capacity, 1.0f);
            std::vector<uint> counts(EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT, 0);
            for (size_t i = 0; i < particles.size(); ++i)
            {
                const Particle& p = particles[i];
                positions[i] = glm::vec4(p.position, 1.0f);
                initialPositions[i] = glm::vec4(p.initialPosition, 1.0f);
                velocities[i] = glm::vec4(p.velocity, 0.0f);
                initialVelocities[i] = glm::vec4(p.initialVelocity, 0.0f);
                emitters[i] = p.emitter;
                initialColors[i] = Pack(p.initialColor);
                colors[i] = Pack(p.color);
                coefficients[i] = Pack(p.ageCoefficients);
                ages[i] = p.age;
                lives[i] = p.life;
                // The emitter number indexes this table directly, so it has to stay below
                // MAX_EMITTER_INDEX_COUNT.
                ++counts[p.emitter];
            }
            // Builds the alive list by sorting slot numbers and leaving the particles in place.
            // Six particles of emitters 0, 1, 2, 0, 1, 2 give the list 0, 3, 1, 4, 2, 5; the
            // stable sort keeps slots of one emitter in rising order.
            std::vector<uint> alive(particles.size());
            std::iota(alive.begin(), alive.end(), 0u);
            std::stable_sort(alive.begin(), alive.end(),
                             [&](uint a, uint b) { return particles[a].emitter < particles[b].emitter; });
            std::vector<uint> starts(counts.size(), 0);
            // Each emitter's segment starts where the ones before it end: counts of 2, 2, 2 give
            // starts of 0, 2, 4. These starts match the alive list only because that list is
            // sorted by emitter number.
            std::exclusive_scan(counts.begin(), counts.end(), starts.begin(), 0u);
            std::vector<uint> allFlags(EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT, 0);
            // Emitters without a given entry keep flags of zero. The list must not be longer than
            // the table it is copied into.
            std::copy(flags.begin(), flags.end(), allFlags.begin());

            // Velocities and emitter flags exist once per buffer index, and the current one is
            // looked up at each call. Data written under another index would not be what this
            // frame's shading reads.
            const uint current = m_buffers->m_currentBufferIndex;
            TestSupport::WriteBuffer(m_buffers->m_positionBuffer, positions);
            TestSupport::WriteBuffer(m_buffers->m_initialPositionBuffer, initialPositions);
            TestSupport::WriteBuffer(m_buffers->m_velocityBuffers[current], velocities);
            TestSupport::WriteBuffer(m_buffers->m_initialVelocityBuffer, initialVelocities);
            TestSupport::WriteBuffer(m_buffers->m_velocityAgeCoefficientsBuffer, coefficients);
            TestSupport::WriteBuffer(m_buffers->m_emitterBuffer, emitters);
            TestSupport::WriteBuffer(m_buffers->m_initialColorBuffer, initialColors);
            TestSupport::WriteBuffer(m_buffers->m_colorBuffer, colors);
            TestSupport::WriteBuffer(m_buffers->m_ageBuffer, ages);
            TestSupport::WriteBuffer(m_buffers->m_lifeBuffer, lives);
            TestSupport::WriteBuffer(m_buffers->m_perEmitterCountBuffer, counts);
            TestSupport::WriteBuffer(m_buffers->m_perEmitterIndexBuffer, starts);
            TestSupport::WriteBuffer(m_buffers->m_perEmitterFlagsBuffers[current], allFlags);
            TestSupport::WriteBuffer(m_buffers->m_aliveListBuffer, alive);
            // The list's length is stored apart from the list, so slots past the given particles
            // are not counted as alive even though they hold values.
            TestSupport::WriteBuffer(m_buffers->m_aliveListCountBuffer, std::vector<uint>{uint(particles.size())});
        }

        std::vector<glm::vec4> readColors(size_t count) const
        {
            // The colours are written by a compute shader, and such writes are only sure to be
            // seen by a later buffer read after a barrier.
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            const std::vector<glm::uvec2> packed = ReadBuffer<glm::uvec2>(m_buffers->m_colorBuffer);
            std::vector<glm::vec4> colors(count);
            // The whole buffer is read and its first entries unpacked, so element i belongs to
            // slot i whatever the order of the alive list. The count must not exceed the group's
            // capacity.
            std::transform(packed.begin(), packed.begin() + long(count), colors.begin(), Unpack);
            return colors;
        }

        // COUNT particles spread over a cube of half-size `extent` around the origin, each emitter
        // taking every emitterCount-th; the initial positions are elsewhere.
        static std::vector<Particle> Scatter(uint emitterCount, float extent)
        {
            // The fixed seed gives the same cloud on each run of a build. The order in which the
            // three constructor arguments draw their numbers is left to the compiler, but nothing
            // depends on it, as expectations are computed from the stored positions.
            std::mt19937 random(7);
            std::uniform_real_distribution<float> coordinate(-extent, extent);
            std::vector<Particle> particles(COUNT);
            for (uint i = 0; i < COUNT; ++i)
            {
                Particle& p = particles[i];
                p.position = glm::vec3(coordinate(random), coordinate(random), coordinate(random));
                p.initialPosition = glm::vec3(coordinate(random), coordinate(random), coordinate(random));
                p.emitter = i % emitterCount;
            }
            return particles;
        }

        // Compares every particle's colour with the expectation, stopping after a few failures.
        static void ExpectColors(const std::vector<glm::vec4>& actual, const std::vector<Particle>& particles,
                                 const std::function<glm::vec4(const Particle&)>& expected, float tolerance,
                                 const std::string& name)
        {
            // With 100000 particles a wrong formula would fail nearly everywhere, so the loop ends
            // at the fifth failure to keep the output readable.
            int failures = 0;
            for (size_t i = 0; i < particles.size() && failures < 5; ++i)
            {
                const glm::vec4 want = expected(particles[i]);
                const glm::vec4 difference = glm::abs(actual[i] - want);
                // The worst of the four channels decides. A tolerance of 0 therefore asks for
                // exact equality, which suits colours that were only stored and read back.
                if (std::max({difference.x, difference.y, difference.z, difference.w}) <= tolerance)
                    continue;
                ++failures;
                ADD_FAILURE() << name << ": particle " << i << " is " << Describe(actual[i]) << ", expected "
                              << Describe(want);
            }
        }

        // The map is shared by everything that compiles compute programs, so its size only means
        // something as a difference between two moments.
        static size_t CompiledComputePrograms() { return Rendering::Program::GetComputePrograms().m_map.size(); }

        ParticleSystem m_particleSystem;
        ObjectRef<Emitter> m_emitter;
        // Fetched from the emitter in SetUp; the fixture does not delete it.
        ParticleBuffers* m_buffers = nullptr;
    };
} // namespace

// The generated colour function: the merged snippets of the usable generators, numbered in list
// order without gaps, then main calling each once; nothing else.
TEST_F(ParticleShadeTest, ColorShaderTextHoldsTheUsableGeneratorsInOrder)
{
    // The two snippets contain different constants, so a search for 0.25 or 0.75 tells which
    // function body it landed in.
    TestGenerator first("    color.x = 0.25;\r\n");
    TestGenerator second("    color.y = 0.75;\r\n");
    Rendering::Shader uncreated;
    PropertyParticleShader shader(m_emitter, &m_particleSystem);

    // Binding without a generator still has to give a usable shader: the text is the empty
    // function and the identifier is not zero, so something was compiled.
    ASSERT_EQ(shader.bindColorShader(), ERROR_CODE_NONE);
    EXPECT_EQ(shader.m_shaderSource, EMPTY_COLOR_FUNCTION) << "no generator";
    EXPECT_NE(shader.m_shader.m_identifier, 0u) << "no generator";

    // addGenerator accepts the uncreated shader and the null pair; they are dropped when the text
    // is built. The fourth entry therefore becomes _gen_1 and not _gen_3, and no _gen_2 may
    // appear.
    ASSERT_TRUE(shader.addGenerator(&first.m_shader, &first.m_bindings));
    ASSERT_TRUE(shader.addGenerator(&uncreated, &first.m_bindings));
    ASSERT_TRUE(shader.addGenerator(nullptr, nullptr));
    ASSERT_TRUE(shader.addGenerator(&second.m_shader, &second.m_bindings));
    ASSERT_EQ(shader.bindColorShader(), ERROR_CODE_NONE);
    const std::string& text = shader.m_shaderSource;
    const size_t firstFunction = text.find("_gen_0(in vec3 uvw, inout vec4 color)");
    const size_t secondFunction = text.find("_gen_1(in vec3 uvw, inout vec4 color)");
    ASSERT_NE(firstFunction, std::string::npos) << text;
    ASSERT_NE(secondFunction, std::string::npos) << text;
    EXPECT_LT(firstFunction, secondFunction) << text;
    EXPECT_LT(text.find("0.25"), secondFunction) << "the first snippet comes first\n" << text;
    EXPECT_GT(text.find("0.75"), secondFunction) << text;
    EXPECT_EQ(text.find("_gen_2"), std::string::npos) << text;
    const std::string tail = "void main(in float s, inout vec4 color)\r\n{\r\n    vec3 uvw = vec3(s, 0.5f, 0.5f);\r\n"
                             "    _gen_0(uvw, color);\r\n    _gen_1(uvw, color);\r\n}\r\n";
    // Checked before the subtraction below, which is unsigned and would wrap round to a huge
    // offset if the text were shorter than the tail.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// The same ramp every frame compiles once; a changed ramp compiles again. The constants travel
// in a fresh range, so a new tint needs no compile and still shows.
TEST_F(ParticleShadeTest, UnchangedRampCompilesOnce)
{
    createGroup(64, 1);
    std::vector<Particle> particles(16);
    writeParticles(particles);
    TestGenerator tinted("    color = Tint;\r\n", glm::vec4(0.5f, 0.25f, 0.125f, 1.0f));
    TestGenerator other("    color = vec4(0.0, 1.0, 0.0, 1.0);\r\n");
    PropertyParticleShader shader(m_emitter, &m_particleSystem);
    // Replace lets the ramp's constant arrive in the colour buffer unmixed, so reading particle 0
    // is enough to tell which text and which constants were used.
    shader.m_blendMode = BLEND_REPLACE;
    shader.addGenerator(&tinted.m_shader, &tinted.m_bindings);

    ASSERT_EQ(shader.shade(*m_scene), ERROR_CODE_NONE);
    const uint64 identifier = shader.m_shader.m_identifier;
    // Taken after the first shade, since that one may build other programs besides the ramp. From
    // here on an unchanged text must add none and a changed text exactly one.
    const size_t compiled = CompiledComputePrograms();
    EXPECT_EQ(readColors(1)[0], Halved(glm::vec4(0.5f, 0.25f, 0.125f, 1.0f)));

    // Entry 4 of the bindings holds Tint, as the colour read back after the next shade confirms.
    // Only the value changes and the snippet's text stays the same, so the program has to keep its
    // identifier.
    Procedurals::Internal::SetBindingVector(tinted.m_bindings.m_entries[4], glm::vec4(0.0f, 0.5f, 1.0f, 1.0f));
    ASSERT_EQ(shader.shade(*m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(shader.m_shader.m_identifier, identifier);
    EXPECT_EQ(CompiledComputePrograms(), compiled) << "an unchanged text builds nothing";
    EXPECT_EQ(readColors(1)[0], glm::vec4(0.0f, 0.5f, 1.0f, 1.0f)) << "the new constants arrive";

    // Swapping the generator changes the text itself, which calls for a new program and so a new
    // identifier.
    shader.m_generators.clear();
    shader.addGenerator(&other.m_shader, &other.m_bindings);
    ASSERT_EQ(shader.shade(*m_scene), ERROR_CODE_NONE);
    EXPECT_NE(shader.m_shader.m_identifier, identifier);
    EXPECT_EQ(CompiledComputePrograms(), compiled + 1) << "a changed text builds once";
    EXPECT_EQ(readColors(1)[0], glm::vec4(0.0f, 1.0f, 0.0f, 1.0f));
}

// A ramp that does not compile fails the shade at its dispatch, which leaves the colours as they
// were and puts the render state back.
TEST_F(ParticleShadeTest, BrokenRampFailsTheShade)
{
    createGroup(64, 1);
    std::vector<Particle> particles(16);
    for (Particle& p : particles)
        p.color = glm::vec4(0.25f, 0.5f, 0.75f, 1.0f);
    writeParticles(particles);
    TestGenerator broken("    color = undeclaredValue;\r\n");
    PropertyParticleShader shader(m_emitter, &m_particleSystem);
    shader.m_blendMode = BLEND_REPLACE;
    shader.addGenerator(&broken.m_shader, &broken.m_bindings);
    // Remembered before the shade so that the test can tell whether a failing dispatch leaves the
    // program it had set behind.
    Rendering::Program* const program = Rendering::RenderInterface::s_program;

    LogCapture log;
    EXPECT_NE(shader.shade(*m_scene), ERROR_CODE_NONE);
    // The captured line names the dispatch expression, which places the failure there and not at
    // an earlier step such as binding; a count of 1 also shows that it is reported once.
    EXPECT_EQ(log.count("Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)"), 1u);
    EXPECT_EQ(Rendering::RenderInterface::s_program, program);
    ExpectColors(readColors(particles.size()), particles, [](const Particle& p) { return Halved(p.color); }, 0.0f,
                 "a broken ramp");
}

// What each shader hands its kernel: "Params", "Transform" and the emitter mask.
TEST_F(ParticleShadeTest, ParamsTableReachesTheKernels)
{
    // Three emitters are taken, so the bits in use are 0, 1 and 2. The mask cases at the end of
    // the test rest on this.
    createGroup(64, 3);
    writeParticles(std::vector<Particle>(8));
    const glm::mat4 transform = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f));

    DistanceParticleShader distance(m_emitter, &m_particleSystem);
    distance.m_shadingType = ParticleShaderBase::SHADING_TYPE_CURRENT_POSITION;
    distance.m_distanceMode = DistanceParticleShader::DISTANCE_MODE_PLANE;
    distance.m_invertDistance = true;
    distance.m_distancePower = 2.0f;
    distance.m_distanceScale = 0.5f;
    distance.m_transform = transform;
    {
        // Each shade gets a recorder in a scope of its own, and the pass is looked up while that
        // recorder is alive, so values from an earlier shader cannot be mistaken for this one's.
        IndirectDispatchRecorder recorder;
        ASSERT_EQ(distance.shade(*m_scene), ERROR_CODE_NONE);
        const RecordedPass* pass = IndirectDispatchRecorder::Find("ShadeDistance");
        ASSERT_NE(pass, nullptr);
        const glm::uvec4 params = pass->value<glm::uvec4>("Params");
        // The inversion travels in the top bit of the first word, above the shading type. The
        // power and scale below are floats sent as raw bits in an unsigned vector, so they are
        // turned back before comparing.
        EXPECT_EQ(params.x, 0x80000000u) << "current position, inverted";
        EXPECT_EQ(params.y, 1u);
        EXPECT_EQ(glm::uintBitsToFloat(params.z), 2.0f);
        EXPECT_EQ(glm::uintBitsToFloat(params.w), 0.5f);
        EXPECT_EQ(pass->value<glm::mat4>("Transform"), transform);
    }

    PropertyParticleShader property(m_emitter, &m_particleSystem);
    property.m_propertyType = PropertyParticleShader::PROPERTY_TYPE_VELOCITY_LENGTH;
    property.m_invertProperty = true;
    property.m_normalizeAgeProperty = false;
    property.m_propertyScale = 3.0f;
    {
        IndirectDispatchRecorder recorder;
        ASSERT_EQ(property.shade(*m_scene), ERROR_CODE_NONE);
        const RecordedPass* pass = IndirectDispatchRecorder::Find("ShadeProperty");
        ASSERT_NE(pass, nullptr);
        const glm::uvec4 params = pass->value<glm::uvec4>("Params");
        // Here all the switches are sent as numbers: the property type as an integer, then
        // inversion as 1.0, normalisation as 0.0 because it is turned off, and the scale as 3.0.
        EXPECT_EQ(params.x, 1u);
        EXPECT_EQ(glm::uintBitsToFloat(params.y), 1.0f);
        EXPECT_EQ(glm::uintBitsToFloat(params.z), 0.0f);
        EXPECT_EQ(glm::uintBitsToFloat(params.w), 3.0f);
    }

    // The volume's buffers and values come from the volume the shade has just built.
    DensityParticleShader density(m_emitter, &m_particleSystem);
    density.m_densityScale = 4.0f;
    density.m_invertDensity = true;
    density.m_cellSize = 0.25f;
    density.m_blurFalloff = 3.0f;
    {
        IndirectDispatchRecorder recorder;
        // The volume is empty before the shade, so a tile count other than zero afterwards can
        // only come from the build inside shade.
        ASSERT_EQ(density.m_particleVolume.getMaxTileCount(), 0u);
        ASSERT_EQ(density.shade(*m_scene), ERROR_CODE_NONE);
        const RecordedPass* pass = IndirectDispatchRecorder::Find("ShadeDensity");
        ASSERT_NE(pass, nullptr);
        EXPECT_EQ(pass->value<glm::vec2>("Params"), glm::vec2(4.0f, 1.0f));
        EXPECT_EQ(density.m_particleVolume.m_cellSize, 0.25f);
        EXPECT_EQ(density.m_particleVolume.m_blurFalloff, 3.0f);
        EXPECT_EQ(pass->value<float>("VolumeCellSize"), 0.25f);
        EXPECT_EQ(pass->value<uint>("VolumeTileSize"), 4u);
        // The shade builds the volume before it binds it: the kernel sees the new table's size.
        EXPECT_NE(density.m_particleVolume.getMaxTileCount(), 0u);
        EXPECT_EQ(pass->value<uint>("VolumeMaxTileCount"), density.m_particleVolume.getMaxTileCount());
        const Particles::Internal::ParticleVolume& volume = density.m_particleVolume;
        // Compares the addresses of the bound buffers with the shader's own volume, because equal
        // sizes alone would not show which volume the kernel reads.
        EXPECT_EQ(pass->binding("VolumeTileBuffer").getResource().m_resource, &volume.m_volumeTileBuffer);
        EXPECT_EQ(pass->binding("VolumeDensityBuffer").getResource().m_resource, &volume.m_volumeDensityBuffers[0]);
        EXPECT_EQ(pass->binding("VolumeAABBBuffer").getResource().m_resource, &volume.m_volumeAABBBuffer);
    }

    // Prepares the states a texture reference can be in. The stale one is created and destroyed
    // again, so that it once named a real object, unlike the empty reference in the first case.
    const ObjectRef<Texture> committed = TestSupport::MakeBandedTexture(*m_scene);
    const ObjectRef<Texture> uncommitted = m_scene->createObject<Texture>();
    ObjectRef<Texture> stale = m_scene->createObject<Texture>();
    m_scene->destroyObject(stale);
    const struct
    {
        const char* name;
        ObjectRef<Texture> texture;
        // All bits set stands for having no image to sample; a committed texture sends its array
        // location instead.
        uint sent;
    } textures[] = {
        {"no texture", {}, 0xFFFFFFFFu},
        {"a stale texture", stale, 0xFFFFFFFFu},
        {"a texture in no array", uncommitted, 0xFFFFFFFFu},
        {"a committed texture", committed, committed.resolve()->m_arrayLocation},
    };
    ImageParticleShader image(m_emitter, &m_particleSystem);
    image.m_shadingType = ParticleShaderBase::SHADING_TYPE_INITIAL_POSITION;
    image.m_wrapModeX = ImageParticleShader::WRAP_MODE_MIRROR;
    image.m_wrapModeY = ImageParticleShader::WRAP_MODE_CLAMP;
    image.m_transform = transform;
    for (const auto& c : textures)
    {
        image.m_texture = c.texture;
        IndirectDispatchRecorder recorder;
        ASSERT_EQ(image.shade(*m_scene), ERROR_CODE_NONE) << c.name;
        const RecordedPass* pass = IndirectDispatchRecorder::Find("ShadeImage");
        ASSERT_NE(pass, nullptr) << c.name;
        EXPECT_EQ(pass->value<glm::uvec4>("Params"), glm::uvec4(c.sent, 1u, 2u, 0u)) << c.name;
        EXPECT_EQ(pass->value<glm::mat4>("Transform"), transform) << c.name;
    }
    // The shader lets go of its last texture before the textures are destroyed or released.
    image.m_texture = {};
    m_scene->destroyObject(uncommitted);
    TestSupport::ReleaseBandedTexture(*m_scene, committed);

    // The mask the kernel selects by: every bit when the shader covers every taken emitter.
    const struct
    {
        // With emitters 0 to 2 taken the full set is 0x7. Masks 0x7 and 0xF both contain it and
        // are widened to all bits, while 0x5 lacks emitter 1 and 0x2 lacks emitters 0 and 2, so
        // those two are sent as they are.
        uint mask;
        uint sent;
    } masks[] = {{ALL, ALL}, {0x7u, ALL}, {0xFu, ALL}, {0x5u, 0x5u}, {0x2u, 0x2u}};
    for (const auto& c : masks)
    {
        distance.m_emitterMask = c.mask;
        IndirectDispatchRecorder recorder;
        ASSERT_EQ(distance.shade(*m_scene), ERROR_CODE_NONE) << c.mask;
        const RecordedPass* pass = IndirectDispatchRecorder::Find("ShadeDistance");
        ASSERT_NE(pass, nullptr) << c.mask;
        EXPECT_EQ(pass->value<uint>("EmitterMask"), c.sent) << "mask " << c.mask;
    }
}

// The property shader's ramp coordinate: the normalised age, the raw age scaled, or the speed the
// particle moves with (an affector's velocity where one wrote it, else the initial velocity along
// the velocity-age curve), inverted on request.
TEST_F(ParticleShadeTest, PropertyShaderFeedsTheRampItsProperty)
{
    createGroup(COUNT, 2);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<Particle> particles(COUNT);
    for (uint i = 0; i < COUNT; ++i)
    {
        Particle& p = particles[i];
        p.emitter = i % 2;
        // Lives run from 1 to 3 seconds and ages from 0 up to the particle's own life, so the
        // normalised age stays between 0 and 1 and differs clearly from the age in seconds.
        p.life = 1.0f + 2.0f * unit(random);
        p.age = p.life * unit(random);
        p.velocity = glm::vec3(unit(random), unit(random), unit(random)) * 4.0f;
        p.initialVelocity = glm::vec3(unit(random), unit(random), unit(random)) * 4.0f;
        // The curve falls from 1 at birth to 0 at the end of life. All four numbers fit a half
        // float exactly.
        p.ageCoefficients = glm::vec4(1.0f, 0.5f, 0.25f, 0.0f);
    }
    // Emitter 1's velocities come from an affector this frame.
    writeParticles(particles, {0u, 1u});

    // A cubic Bézier curve with the coefficients as control values. For 1, 0.5, 0.25, 0 at t = 0.5
    // it gives 0.125 + 0.1875 + 0.09375 + 0 = 0.40625.
    const auto curve = [](const glm::vec4& c, float t) {
        const float u = 1.0f - t;
        return u * u * u * c.x + 3.0f * u * u * t * c.y + 3.0f * u * t * t * c.z + t * t * t * c.w;
    };
    // Emitter 1 has flag value 1 set, so its particles count with the stored velocity; emitter 0
    // has no flag and uses the initial velocity times the curve. The two velocities are drawn
    // separately, so taking the wrong one shows.
    const auto speed = [&](const Particle& p) {
        if (p.emitter == 1)
            return glm::length(p.velocity);
        return glm::length(p.initialVelocity) * curve(Halved(p.ageCoefficients), p.age / p.life);
    };
    // The scales keep the results below 1, so clamping cannot hide an error: 3 seconds times 0.25
    // is 0.75, and the longest velocity, about 6.93, times 0.125 is about 0.87.
    const struct
    {
        const char* name;
        PropertyParticleShader::PropertyType type;
        bool normalize;
        bool invert;
        float scale;
        std::function<float(const Particle&)> property;
    } cases[] = {
        {"normalised age", PropertyParticleShader::PROPERTY_TYPE_AGE, true, false, 1.0f,
         [](const Particle& p) { return p.age / p.life; }},
        {"age in seconds, inverted", PropertyParticleShader::PROPERTY_TYPE_AGE, false, true, 0.25f,
         [](const Particle& p) { return p.age; }},
        {"speed", PropertyParticleShader::PROPERTY_TYPE_VELOCITY_LENGTH, true, false, 0.125f, speed},
    };
    TestGenerator ramp(RAMP_BODY);
    for (const auto& c : cases)
    {
        PropertyParticleShader shader(m_emitter, &m_particleSystem);
        shader.m_blendMode = BLEND_REPLACE;
        shader.m_propertyType = c.type;
        shader.m_normalizeAgeProperty = c.normalize;
        shader.m_invertProperty = c.invert;
        shader.m_propertyScale = c.scale;
        shader.addGenerator(&ramp.m_shader, &ramp.m_bindings);
        ASSERT_EQ(shader.shade(*m_scene), ERROR_CODE_NONE) << c.name;
        const auto expected = [&](const Particle& p) {
            // Scaling and clamping come before the inversion. An age of 1 second at scale 0.25
            // gives 0.25 and, inverted, 0.75.
            const float s = std::clamp(c.property(p) * c.scale, 0.0f, 1.0f);
            return glm::vec4(c.invert ? 1.0f - s : s, 0.5f, 0.0f, 1.0f);
        };
        // The tolerance covers the colour buffer's half floats, whose steps just below 1 are about
        // 0.0005, plus small differences between CPU and GPU arithmetic.
        ExpectColors(readColors(COUNT), particles, expected, 2e-3f, c.name);
    }
}

// The distance shader's ramp coordinate: the distance to the transform's origin or to its x-z
// plane, measured in the transform's frame, raised, scaled, clamped and inverted on request, at
// the current or the initial position.
TEST_F(ParticleShadeTest, DistanceShaderMeasuresToThePointAndThePlane)
{
    createGroup(COUNT, 1);
    const std::vector<Particle> particles = Scatter(1, 3.0f);
    writeParticles(particles);
    // Scaled by 2, so distances in this frame are half those in the world: a particle at (3, 2,
    // -1) is 2 away from the origin of the frame, measures 1 and with scale 0.25 gives a
    // coordinate of 0.25.
    const glm::mat4 placed = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, -1.0f)), glm::vec3(2.0f));
    // The plane through x = 0.5, facing along x.
    const glm::mat4 upright = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 0.0f, 0.0f)),
                                          glm::radians(90.0f), glm::vec3(0.0f, 0.0f, 1.0f));
    // The distance functions state the expected measure in world coordinates without using the
    // matrix, so they do not repeat the kernel's way of computing it. For the upright plane, the
    // quarter turn about z points the frame's y axis along negative x, which leaves the distance
    // as |x - 0.5|.
    const struct
    {
        const char* name;
        DistanceParticleShader::DistanceMode mode;
        ParticleShaderBase::ShadingType type;
        bool invert;
        float power;
        float scale;
        glm::mat4 transform;
        std::function<float(const glm::vec3&)> distance;
    } cases[] = {
        {"point at the current position", DistanceParticleShader::DISTANCE_MODE_POINT,
         ParticleShaderBase::SHADING_TYPE_CURRENT_POSITION, false, 1.0f, 0.25f, placed,
         [](const glm::vec3& p) { return glm::length(p - glm::vec3(1.0f, 2.0f, -1.0f)) / 2.0f; }},
        {"point at the initial position, squared and inverted", DistanceParticleShader::DISTANCE_MODE_POINT,
         ParticleShaderBase::SHADING_TYPE_INITIAL_POSITION, true, 2.0f, 0.1f, glm::mat4(1.0f),
         [](const glm::vec3& p) { return glm::length(p); }},
        {"plane", DistanceParticleShader::DISTANCE_MODE_PLANE, ParticleShaderBase::SHADING_TYPE_CURRENT_POSITION,
         false, 1.0f, 0.3f, upright, [](const glm::vec3& p) { return std::abs(p.x - 0.5f); }},
        {"plane, inverted", DistanceParticleShader::DISTANCE_MODE_PLANE,
         ParticleShaderBase::SHADING_TYPE_INITIAL_POSITION, true, 0.5f, 0.5f, upright,
         [](const glm::vec3& p) { return std::abs(p.x - 0.5f); }},
    };
    TestGenerator ramp(RAMP_BODY);
    for (const auto& c : cases)
    {
        DistanceParticleShader shader(m_emitter, &m_particleSystem);
        shader.m_blendMode = BLEND_REPLACE;
        shader.m_distanceMode = c.mode;
        shader.m_shadingType = c.type;
        shader.m_invertDistance = c.invert;
        shader.m_distancePower = c.power;
        shader.m_distanceScale = c.scale;
        shader.m_transform = c.transform;
        shader.addGenerator(&ramp.m_shader, &ramp.m_bindings);
        ASSERT_EQ(shader.shade(*m_scene), ERROR_CODE_NONE) << c.name;
        const auto expected = [&](const Particle& p) {
            // Current and initial positions are drawn separately, so a shader that reads the wrong
            // one fails almost everywhere.
            const glm::vec3& at =
                c.type == ParticleShaderBase::SHADING_TYPE_INITIAL_POSITION ? p.initialPosition : p.position;
            // The power applies before the scale. In the inverted plane case x = -1.75 is 2.25
            // away, its square root 1.5 times 0.5 is 0.75, and inverting gives 0.25.
            const float s = std::clamp(std::pow(c.distance(at), c.power) * c.scale, 0.0f, 1.0f);
            return glm::vec4(c.invert ? 1.0f - s : s, 0.5f, 0.0f, 1.0f);
        };
        ExpectColors(readColors(COUNT), particles, expected, 2e-3f, c.name);
    }
}

// The image spans the unit square around the plane's origin; outside it the wrap modes clamp,
// repeat or mirror the coordinate. The banded image is green below u = 1/4 and red above.
TEST_F(ParticleShadeTest, ImageShaderWrapsTheImage)
{
    createGroup(COUNT, 1);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> u(-2.0f, 3.0f);
    std::vector<Particle> particles(COUNT);
    for (Particle& p : particles)
    {
        // The image is centred on the origin, so its coordinate is x + 0.5 and the drawn u is
        // shifted back by 0.5 here. The range from -2 to 3 spans five whole image widths, two on
        // the left of the image and two on the right.
        p.initialPosition = glm::vec3(u(random) - 0.5f, u(random), 0.0f);
        // The current positions are all in the red band: only the initial ones can be green.
        p.position = glm::vec3(0.25f, 0.0f, 0.0f);
    }
    writeParticles(particles);
    const ObjectRef<Texture> banded = TestSupport::MakeBandedTexture(*m_scene);

    // Uses floor and not truncation so that negative coordinates repeat as well: -0.25 becomes
    // 0.75.
    const auto repeat = [](float x) { return x - std::floor(x); };
    // The mirror formula folds the line with a period of 2: a coordinate of 1.25 gives 0.75 and
    // -0.25 gives 0.25, so the image runs backwards in every second tile. Clamping has no seam,
    // because coordinates beyond an edge stay at that edge.
    const struct
    {
        const char* name;
        ImageParticleShader::WrapMode mode;
        std::function<float(float)> wrap;
        // Whether bilinear filtering joins the image's edges at u = 0 and 1.
        bool seam;
    } cases[] = {
        {"clamp", ImageParticleShader::WRAP_MODE_CLAMP, [](float x) { return std::clamp(x, 0.0f, 1.0f); }, false},
        {"repeat", ImageParticleShader::WRAP_MODE_REPEAT, repeat, true},
        {"mirror", ImageParticleShader::WRAP_MODE_MIRROR,
         [](float x) { return 1.0f - std::abs(2.0f * (x / 2.0f - std::floor(x / 2.0f)) - 1.0f); }, true},
    };
    for (const auto& c : cases)
    {
        // No generator is added, so the image's own colour reaches the particles. The shading type
        // keeps its default, and the expected colours below are those of the initial positions.
        // The vertical wrap is the same in each case since the bands depend on u alone.
        ImageParticleShader shader(m_emitter, &m_particleSystem);
        shader.m_blendMode = BLEND_REPLACE;
        shader.m_texture = banded;
        shader.m_wrapModeX = c.mode;
        shader.m_wrapModeY = ImageParticleShader::WRAP_MODE_REPEAT;
        ASSERT_EQ(shader.shade(*m_scene), ERROR_CODE_NONE) << c.name;
        const std::vector<glm::vec4> colors = readColors(COUNT);
        int failures = 0;
        uint checked = 0;
        for (uint i = 0; i < COUNT && failures < 5; ++i)
        {
            const float wrapped = c.wrap(particles[i].initialPosition.x + 0.5f);
            // Filtering blends neighbouring texels across the band's edge and the seam.
            const float margin = 2.0f / 64.0f;
            // Particles within 1/32 of the band's edge, or of the seam where there is one, have a
            // blended colour that is neither pure green nor pure red, so they are left out.
            if (std::abs(wrapped - 0.25f) < margin || (c.seam && (wrapped < margin || wrapped > 1.0f - margin)))
                continue;
            ++checked;
            const bool green = wrapped < 0.25f;
            const glm::vec4 expected = green ? glm::vec4(0.0f, 1.0f, 0.0f, 1.0f) : glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
            if (glm::all(glm::lessThanEqual(glm::abs(colors[i] - expected), glm::vec4(1e-2f))))
                continue;
            ++failures;
            ADD_FAILURE() << c.name << ": particle " << i << " at u " << particles[i].initialPosition.x + 0.5f
                          << " is " << Describe(colors[i]) << ", expected " << Describe(expected);
        }
        // Makes sure the margins have not emptied the test. With repeat they take out about an
        // eighth of the particles: 0.0625 around the band's edge and as much again at the seam.
        EXPECT_GT(checked, COUNT / 2) << c.name;
    }

    // Without an image the particles keep the colour they start from.
    writeParticles(particles);
    // The particles were written again just before, because the wrap cases left green and red in
    // the colour buffer. White fits a half float exactly, so the comparison needs no tolerance.
    ImageParticleShader shader(m_emitter, &m_particleSystem);
    shader.m_blendMode = BLEND_REPLACE;
    ASSERT_EQ(shader.shade(*m_scene), ERROR_CODE_NONE);
    ExpectColors(readColors(COUNT), particles, [](const Particle& p) { return p.initialColor; }, 0.0f, "no image");
    TestSupport::ReleaseBandedTexture(*m_scene, banded);
}

// The shaded colour (a constant from the ramp's parameters, scaled by the intensity) blends into
// the particle's colour under the mode, amount and channels; its alpha weighs the amount when
// asked. An emitter that no shader coloured this frame starts from its initial colour, one that
// was coloured from the colour buffer. Emitters outside the mask keep their colour.
TEST_F(ParticleShadeTest, BlendSettingsCombineWithTheStartingColour)
{
    createGroup(COUNT, 3);
    std::vector<Particle> particles = Scatter(3, 1.0f);
    // The two colours differ in every channel, so starting from the wrong one shows whichever
    // channels a case blends.
    for (Particle& p : particles)
    {
        p.initialColor = glm::vec4(0.2f, 0.4f, 0.6f, 0.8f);
        p.color = glm::vec4(0.9f, 0.1f, 0.3f, 0.5f);
    }
    // The alpha of 0.5 differs from full weight on purpose, as the alpha mask case would otherwise
    // look like a plain replace.
    const glm::vec4 tint(0.5f, 0.25f, 1.0f, 0.5f);
    TestGenerator constant("    color = Tint;\r\n", tint);
    // The modes as the compositing effects define them.
    const auto multiply = [](glm::vec4 d, glm::vec4 s) { return d * s; };
    const auto screen = [](glm::vec4 d, glm::vec4 s) { return 1.0f - (1.0f - d) * (1.0f - s); };
    const auto add = [](glm::vec4 d, glm::vec4 s) { return d + s; };
    const auto subtract = [](glm::vec4 d, glm::vec4 s) { return d - s; };
    const auto replace = [](glm::vec4, glm::vec4 s) { return s; };
    // Add at half amount and double intensity, for the red of emitter 0: the source is 0.5 * 2 =
    // 1, added to 0.2 it is 1.2, and halfway from 0.2 to that is 0.7. The alpha ends at 1.05, so
    // results above 1 are expected to be kept. Channels are bits from red upwards, so 5 is red and
    // blue and 8 is alpha alone.
    const struct
    {
        const char* name;
        uint mode;
        std::function<glm::vec4(glm::vec4, glm::vec4)> blend;
        float amount;
        uint channels;
        float intensity;
        bool alphaMask;
        uint emitterMask;
    } cases[] = {
        {"multiply", BLEND_MULTIPLY, multiply, 1.0f, 15, 1.0f, false, ALL},
        {"screen, red and blue", BLEND_SCREEN, screen, 1.0f, 5, 1.0f, false, ALL},
        {"add at half amount and double intensity", BLEND_ADD, add, 0.5f, 15, 2.0f, false, ALL},
        {"subtract, alpha only", BLEND_SUBTRACT, subtract, 1.0f, 8, 1.0f, false, ALL},
        {"replace, alpha as mask", BLEND_REPLACE, replace, 1.0f, 15, 1.0f, true, ALL},
        {"replace, emitters 0 and 2", BLEND_REPLACE, replace, 0.75f, 7, 1.0f, false, 0x5u},
    };
    // The buffers are written anew for each case because a shade overwrites the colours the next
    // case starts from. Emitter 1 carries flag value 2, which marks it as coloured, while emitter
    // 2 carries 4, a different flag that must not be taken for it.
    for (const auto& c : cases)
    {
        // Emitter 1 was coloured earlier this frame.
        writeParticles(particles, {0u, 2u, 4u});
        PropertyParticleShader shader(m_emitter, &m_particleSystem);
        shader.m_blendMode = c.mode;
        shader.m_blendAmount = c.amount;
        shader.m_blendChannels = c.channels;
        shader.m_intensity = c.intensity;
        shader.m_useAlphaAsBlendMask = c.alphaMask;
        shader.m_emitterMask = c.emitterMask;
        shader.addGenerator(&constant.m_shader, &constant.m_bindings);
        ASSERT_EQ(shader.shade(*m_scene), ERROR_CODE_NONE) << c.name;
        const auto expected = [&](const Particle& p) {
            const glm::vec4 own = Halved(p.color);
            // Mask 0x5 has bits 0 and 2 set, so emitter 1 falls out and keeps its stored colour,
            // untouched even by the choice of starting colour.
            if (((c.emitterMask >> p.emitter) & 1u) == 0)
                return own;
            const glm::vec4 dst = p.emitter == 1 ? own : Halved(p.initialColor);
            // The intensity scales red, green and blue but not alpha, so it does not change the
            // weight when alpha serves as the mask.
            const glm::vec4 src(glm::vec3(tint) * c.intensity, tint.a);
            const float amount = c.alphaMask ? c.amount * src.a : c.amount;
            const glm::vec4 blended = glm::mix(dst, c.blend(dst, src), amount);
            // Channels that are not selected take the starting colour and not the one stored
            // before. In the alpha-only case a particle of emitter 0 thus ends with the red, green
            // and blue of its initial colour.
            glm::vec4 result = dst;
            for (int channel = 0; channel < 4; ++channel)
                if (c.channels & (1u << channel))
                    result[channel] = blended[channel];
            return result;
        };
        ExpectColors(readColors(COUNT), particles, expected, 2e-3f, c.name);
    }
}

// Through the particle system: the first colour shader of a frame starts from the initial colour,
// a later one blends over what the earlier one wrote, and the next frame starts afresh instead of
// blending over the last frame's result.
TEST_F(ParticleShadeTest, LaterShadersOfAFrameBlendOverEarlierOnes)
{
    createGroup(COUNT, 2);
    std::vector<Particle> particles = Scatter(2, 1.0f);
    for (Particle& p : particles)
    {
        // The stored colour is black, so a first shader that started from the colour buffer would
        // leave emitter 1 black after the multiply.
        p.initialColor = glm::vec4(0.2f, 0.4f, 0.6f, 0.8f);
        p.color = glm::vec4(0.0f);
    }
    writeParticles(particles);
    const glm::vec4 firstColor(1.0f, 0.5f, 0.25f, 1.0f);
    const glm::vec4 secondColor(0.5f);
    TestGenerator firstRamp("    color = Tint;\r\n", firstColor);
    TestGenerator secondRamp("    color = Tint;\r\n", secondColor);
    // Components run in the order they are added, and the expectation depends on it: the multiply
    // has to find the replaced colour already there.
    PropertyParticleShader* first = m_particleSystem.addComponent<PropertyParticleShader>(m_emitter);
    DistanceParticleShader* second = m_particleSystem.addComponent<DistanceParticleShader>(m_emitter);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    first->m_blendMode = BLEND_REPLACE;
    // The first shader covers emitter 0 only. For emitter 1 the second one is therefore the first
    // of the frame and has to start from the initial colour, so both situations occur side by
    // side.
    first->m_emitterMask = 0x1u;
    first->addGenerator(&firstRamp.m_shader, &firstRamp.m_bindings);
    second->m_blendMode = BLEND_MULTIPLY;
    // The ramp is a constant and ignores its coordinate, so the distances play no part in the
    // result.
    second->addGenerator(&secondRamp.m_shader, &secondRamp.m_bindings);

    // Emitter 0 ends at (0.5, 0.25, 0.125, 0.5) and emitter 1 at about (0.1, 0.2, 0.3, 0.4). If
    // the second frame blended over the first one's result, emitter 1 would drop to half of that,
    // which is what the second pass of the loop looks for.
    const auto expected = [&](const Particle& p) {
        return (p.emitter == 0 ? firstColor : Halved(p.initialColor)) * secondColor;
    };
    for (int frame = 0; frame < 2; ++frame)
    {
        const std::string name = "frame " + std::to_string(frame);
        // A time step of zero keeps the particles from ageing or moving, so both frames share one
        // expectation.
        ASSERT_EQ(m_particleSystem.update(*m_scene, 0.0f), ERROR_CODE_NONE) << name;
        ASSERT_EQ(m_particleSystem.preDraw(*m_scene), ERROR_CODE_NONE) << name;
        // The compaction keeps the particles in their slots.
        ExpectColors(readColors(COUNT), particles, expected, 2e-3f, name);
        // Ends the frame by hand: the pools of the slot in use are fenced and the GPU finishes its
        // work, then the frame count moves on and the pools of the slot now current are begun. The
        // slot is asked for again after the count has changed, so the order of these calls
        // matters.
        Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
        glFinish();
        ++m_application->m_frameCount;
        Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
    }
}

// The density shader's ramp coordinate is the scaled density of the volume it builds around the
// particles: a tight cluster reads far denser than a wide cloud of fewer particles, and inverting
// turns the order round.
TEST_F(ParticleShadeTest, DensityShaderColoursDenseParticlesBrighter)
{
    createGroup(COUNT, 1);
    constexpr uint DENSE = COUNT * 4 / 5;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> unit(-0.5f, 0.5f);
    std::vector<Particle> particles(COUNT);
    for (uint i = 0; i < COUNT; ++i)
    {
        const glm::vec3 offset(unit(random), unit(random), unit(random));
        // 80000 particles fill a cube of edge 0.3 and 20000 one of edge 3. With cells of 0.1 that
        // is about 2960 particles per cell against 0.74. The cubes are centred at x = -1 and x = 2
        // and leave a gap of 1.35 between them, so the two groups do not share cells.
        particles[i].position =
            i < DENSE ? glm::vec3(-1.0f, 0.0f, 0.0f) + offset * 0.3f : glm::vec3(2.0f, 0.0f, 0.0f) + offset * 3.0f;
    }
    writeParticles(particles);
    TestGenerator ramp(RAMP_BODY);

    for (const bool invert : {false, true})
    {
        const char* name = invert ? "inverted" : "as measured";
        DensityParticleShader shader(m_emitter, &m_particleSystem);
        shader.m_blendMode = BLEND_REPLACE;
        shader.m_cellSize = 0.1f;
        shader.m_densityScale = 0.01f;
        shader.m_invertDensity = invert;
        shader.addGenerator(&ramp.m_shader, &ramp.m_bindings);
        ASSERT_EQ(shader.shade(*m_scene), ERROR_CODE_NONE) << name;
        ASSERT_NE(shader.m_particleVolume.getMaxTileCount(), 0u) << name;
        const std::vector<glm::vec4> colors = readColors(COUNT);
        // Lows start at 1 and highs at 0, the ends of the coordinate's range, so real values can
        // only move them inwards.
        float denseLow = 1.0f;
        float denseHigh = 0.0f;
        float sparseLow = 1.0f;
        float sparseHigh = 0.0f;
        for (uint i = 0; i < COUNT; ++i)
        {
            // Undoes the inversion before comparing, so the same four checks serve both passes. An
            // inversion that had no effect would turn the order round and fail them.
            const float s = invert ? 1.0f - colors[i].r : colors[i].r;
            float& low = i < DENSE ? denseLow : sparseLow;
            float& high = i < DENSE ? denseHigh : sparseHigh;
            low = std::min(low, s);
            high = std::max(high, s);
        }
        // Compares the lowest dense value with the highest sparse one, which is stricter than
        // comparing averages because a single stray particle fails it.
        EXPECT_GT(denseLow, sparseHigh) << name << ": every dense particle reads denser than every sparse one";
        EXPECT_GT(denseHigh, 0.9f) << name;
        EXPECT_GT(sparseHigh, 0.0f) << name << ": the cloud is not empty";
        // Together with the check above, this keeps the cloud's highest reading low but not zero,
        // so the densities are told apart by degree and not merely as something against nothing.
        EXPECT_LT(sparseHigh, 0.1f) << name;
    }
}
