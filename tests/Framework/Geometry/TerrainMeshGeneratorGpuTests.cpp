/*
 * Runs the terrain mesh generator on the GPU and compares what it writes with values worked out on
 * the CPU. A test sets the generator's fields, calls generate(), which moves the camera and
 * updates the geometry system, and then reads vertices, indices, shader records or drawn images
 * back. The vertex store, the terrain shader records, the camera and the dispatch observer are
 * static state shared with the renderer, so the fixture and the tests put back or release what
 * they change. Generators hand out addresses of their snippets and tables, so those objects are
 * declared before generate() and stay in scope while its results are used. Reading back must
 * follow generate(), which waits for the GPU.
 */
#include "Geometry/GeometrySystem.h"
#include "Geometry/MeshGenerators.h"

#include "../ContainerTestSupport.h"
#include "../ImageTestSupport.h"
#include "../Lighting/LightingTestSupport.h"
#include "../Rendering/DispatchLogTestSupport.h"
#include "../Rendering/LightGpuTestSupport.h"
#include "../Rendering/TerrainSlopeReaderSupport.h"
#include "../Rendering/VertexDataStoreTestSupport.h"

#include "Procedurals/Internal/ShaderMerger.h"
#include "RenderInstance.h"
#include "Rendering/TextureCache.h"
#include "Rendering/PipelineState.h"
#include "Rendering/RenderPass.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/VertexDataStore.h"
#include "Runtime/GeneratorNodes.h"

#include <glm/geometric.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace Geometry;
using Patch = TerrainMeshGenerator::Patch;

namespace
{
    using Vertex = TestSupport::StoreVertex;

    // A side of PATCH_SIZE cells has one vertex more than cells: 32 cells give 33 vertices, and a
    // patch 33 * 33 = 1089. Vertex (i, j) of a patch stands at j * ROW + i, with i along x and j
    // along z.
    constexpr uint ROW = TerrainMeshGenerator::PATCH_SIZE + 1;

    // A generator node's snippet made by hand: its body and its number parameters.
    struct HandMadeGenerator
    {
        Rendering::Shader m_shader;
        Procedurals::Internal::Bindings m_bindings;

        // The order of the numbers is the order of the table's entries. The names must match the
        // identifiers used in the body, such as Level or Frequency, since the merged shader finds
        // its constants through them.
        HandMadeGenerator(const char* body, const std::vector<std::pair<const char*, float>>& numbers)
        {
            const std::string source = std::string("void main(in vec3 uvw, inout vec4 color)\r\n{\r\n") + body + "}\r\n";
            // Expectations here are non-fatal because a fatal assertion returns from its function
            // with a value-less statement that a constructor cannot use. A failed snippet
            // therefore shows up as this failure and then again in the test that uses it.
            EXPECT_EQ(m_shader.create(source.c_str()), ERROR_CODE_NONE);
            EXPECT_EQ(m_bindings.resize(uint(numbers.size())), ERROR_CODE_NONE);
            for (uint i = 0; i < numbers.size(); ++i)
            {
                Procedurals::Internal::SetBindingName(m_bindings.m_entries[i], numbers[i].first);
                Procedurals::Internal::SetBindingFloat(m_bindings.m_entries[i], numbers[i].second);
            }
        }
        ~HandMadeGenerator() { m_shader.destroy(); }
    };

    // While it lives, per dispatch of a kernel, whether it ran with the switch that drops a terrain
    // shader's lookups of missing maps; each dispatch's program must name the switch in its texts,
    // or the switch would never reach its defines.
    class NoSampledMapsLog
    {
    public:
        // The observer captures this object's address, so the log has to stay where it was built.
        // m_log is a member and is thus constructed before this body runs and sets the observer.
        NoSampledMapsLog()
        {
            TestSupport::DispatchLog::s_observer = [this](const std::string& kernel) {
                // The switch is read at the moment of the dispatch, because its state belongs to
                // the running kernel and may be different again by the time the test looks at the
                // log.
                const Rendering::ContextSwitch& noMaps = Rendering::TerrainShader::s_noSampledMapsSwitch;
                m_states[kernel].push_back(noMaps.m_enabled);
                const Rendering::Program* program = Rendering::RenderInterface::s_program;
                EXPECT_NE(program, nullptr) << kernel;
                if (program)
                {
                    // The mask has 64 bits, so the switch's index is folded into it: index 3 tests
                    // bit 3, and index 70 tests bit 70 & 63 = 6.
                    EXPECT_NE(program->getRelevantSwitchMask() & (uint64(1) << (noMaps.m_index & 63)), 0u)
                        << kernel << "'s program does not name " << noMaps.m_name;
                }
            };
        }

        // Gives one entry per dispatch in order, and an empty list for a kernel that never ran.
        // Comparing with a list of one value therefore also checks that the kernel was dispatched
        // exactly once.
        std::vector<bool> of(const char* kernel) const
        {
            const auto found = m_states.find(kernel);
            return found == m_states.end() ? std::vector<bool>{} : found->second;
        }

    private:
        TestSupport::DispatchLog m_log;
        std::map<std::string, std::vector<bool>> m_states;
    };

    constexpr const char* CONSTANT_BODY = "    color = vec4(vec3(Level), 1.0f);\r\n";
    constexpr const char* WAVES_BODY = "    color = vec4(vec3(sin(uvw.x * Frequency) * cos(uvw.y * Frequency)), 1.0f);\r\n";
    // Over the terrain's texture coordinates from 0 to 1 the sine's argument runs from 0 to 7, a
    // little more than one full period of about 6.28, so the heights take both signs and the
    // slopes change direction.
    constexpr float FREQUENCY = 7.0f;

    // The waves' height at a point of the terrain, as the CPU computes it.
    float WavesHeight(float heightScale, float x, float z)
    {
        // The terrain reaches from -100 to 100 on both axes, which this maps to 0 to 1: x = -100
        // gives 0, x = 0 gives 0.5. With a height scale of 3, the point x = 0, z = -100 has u =
        // 0.5 and v = 0, so its height is 3 * sin(3.5) * cos(0), about -1.05. The same mapping
        // gives the vertices' texture coordinates.
        const float u = (x + 100.0f) / 200.0f;
        const float v = (z + 100.0f) / 200.0f;
        return heightScale * std::sin(u * FREQUENCY) * std::cos(v * FREQUENCY);
    }

    // A terrain mesh with its generator, in a vertex store that grows as the patches need.
    class TerrainGpuTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        void SetUp() override
        {
            // A fatal failure in the base's set-up returns from that function alone, so it has to
            // be asked for before anything here builds on the context.
            LightSceneGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            // The store that the base fixture made is replaced by one created with this fixture's
            // own sizes, before any mesh can take blocks from it.
            EXPECT_EQ(Rendering::VertexDataStore::Destroy(), ERROR_CODE_NONE);
            ASSERT_EQ(Rendering::VertexDataStore::Create(0x80000, 0x20000, 64), ERROR_CODE_NONE);
            // The default pass takes the terrain's slopes from scratch.
            ASSERT_EQ(Rendering::TextureCache::Create(), ERROR_CODE_NONE);
            // The system is built here and not with the fixture object, so that it starts after
            // the stores it writes to exist, and TearDown can end it before they go.
            m_system.emplace();
            m_mesh = m_scene->createObject<Mesh>();
            ASSERT_TRUE(m_mesh.isValid());
            m_generator = m_system->addComponent<TerrainMeshGenerator>(m_mesh);
            ASSERT_NE(m_generator, nullptr);
        }

        void TearDown() override
        {
            // The terrain shader record is found by the mesh's id, which can be read while the
            // reference still resolves. The record therefore goes first, before the system is
            // emptied and the base fixture takes down the rest.
            if (m_mesh.isValid())
                Scene::ReleaseTerrainShader(m_mesh.resolve()->m_id);
            m_system->clear();
            m_system.reset();
            Rendering::TextureCache::Destroy();
            LightSceneGpuTest::TearDown();
        }

        // Starts a frame, places the camera and updates the system, in this order, since the
        // patches are chosen from the camera's position. The update's code is returned so that the
        // caller can assert on it with its own message.
        ErrorCode generate(const glm::vec3& camera)
        {
            EXPECT_EQ(BeginFrame(), ERROR_CODE_NONE);
            // The eye stays where it is put after the return. The depth prepass test counts on
            // that: it sets the camera's centre, up vector and aspect itself and leaves the eye to
            // this call.
            Rendering::RenderInterface::s_camera.m_eye = camera;
            const ErrorCode code = m_system->update(*m_scene, 0.0f);
            // The kernels write the vertex and index buffers from shaders. The barrier makes those
            // writes visible to the later buffer reads and draws, and the finish waits until the
            // commands are done.
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glFinish();
            return code;
        }

        uint meshId() const { return m_mesh.resolve()->m_id; }

        // An 8 x 8 map of one colour, (0.25, 0.5, 0.75), committed to the texture arrays.
        ObjectRef<Texture> commitTexture()
        {
            // The colour's mean is (0.25 + 0.5 + 0.75) / 3 = 0.5, and as every texel is the same,
            // the height does not depend on where or how the map is sampled.
            const std::vector<uint8> file = TestSupport::MakeHdr(8, 8, [](int, int, float* rgb) {
                rgb[0] = 0.25f;
                rgb[1] = 0.5f;
                rgb[2] = 0.75f;
            });
            const ObjectRef<Texture> texture = m_scene->createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
            // The pending entry takes a plain pointer, and the vector with the file's bytes ends
            // with this function, so the bytes are copied to a block of their own that nothing
            // here frees.
            void* data = Memory::Allocate(file.size());
            std::memcpy(data, file.data(), file.size());
            Scene::s_pendingTextures.push_back({texture, data, uint(file.size()), 1});
            EXPECT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
            // A texture left without a location would count as no texture at all, and the tests
            // that use it would then see a flat terrain for the wrong reason.
            EXPECT_NE(texture.resolve()->m_arrayLocation, Texture::NO_ARRAY_LOCATION);
            return texture;
        }

        // Gives null where the mesh has no terrain shader. The id is looked up first, so the
        // records are indexed just for a mesh that has one. Tests ask again after each generate(),
        // which can add or remove the record.
        const Scene::ShaderRecord* terrainShader() const
        {
            return Scene::s_terrainShaderIds.find(meshId()) ? &Scene::s_terrainShaders[meshId()] : nullptr;
        }

        template <typename T>
        static std::vector<T> Read(const Rendering::BufferBase& buffer, uint first, uint count)
        {
            // Both first and count are in elements of T, not bytes: reading uints from element 10
            // starts at byte 40. T must have the size and layout of the buffer's elements, or the
            // offset points into the middle of another one.
            std::vector<T> elements(count);
            glGetNamedBufferSubData(buffer.getBuffer(), GLintptr(first) * GLintptr(sizeof(T)),
                                    GLsizeiptr(count) * GLsizeiptr(sizeof(T)), elements.data());
            return elements;
        }

        // The vertices of this frame's patches, patch after patch; the indices are checked to
        // stay within their patch on the way.
        std::vector<Vertex> readVertices()
        {
            // The blocks say where in the shared vertex and index buffers this mesh's data stands.
            // The mesh has them after a generate() that made patches; without them there is
            // nothing to read and the empty result fails the caller's size check.
            const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(meshId());
            EXPECT_NE(blocks, nullptr);
            if (!blocks)
                return {};
            const uint patchCount = uint(m_generator->m_patches.size());
            EXPECT_EQ(blocks->m_indexCount, patchCount * TerrainMeshGenerator::PATCH_INDEX_COUNT);
            const Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
            const std::vector<uint> indices =
                Read<uint>(*store->m_indexBuffer, blocks->m_firstIndex, patchCount * TerrainMeshGenerator::PATCH_INDEX_COUNT);
            uint outside = 0;
            // Indices count from the mesh's base vertex, so dividing by the vertices per patch
            // tells which patch an index addresses, and dividing its position by the indices per
            // patch tells which one it belongs to. With 1089 vertices per patch, an index of 1089
            // among the first patch's triangles would be counted, as it is the first vertex of the
            // second patch.
            for (size_t k = 0; k < indices.size(); ++k)
                outside += indices[k] / TerrainMeshGenerator::PATCH_VERTEX_COUNT != k / TerrainMeshGenerator::PATCH_INDEX_COUNT;
            EXPECT_EQ(outside, 0u) << "every triangle addresses its own patch's vertices";
            return Read<Vertex>(*store->m_vertexBuffer, blocks->m_baseVertex,
                                patchCount * TerrainMeshGenerator::PATCH_VERTEX_COUNT);
        }

        // The 33 vertices of a patch's side, along x (front, back) or z (left, right).
        static std::vector<glm::vec3> EdgeVertices(const std::vector<Vertex>& vertices, size_t patch,
                                                   TerrainMeshGenerator::Side side)
        {
            std::vector<glm::vec3> edge;
            for (uint t = 0; t < ROW; ++t)
            {
                // Both coordinates start as the running one, and the switch pins the one that is
                // fixed on the side. On the right side step 5 gives i = 32 and j = 5, which is
                // vertex 5 * 33 + 32 = 197. The result is ordered by rising x or z, which lets two
                // facing edges be compared.
                uint i = t;
                uint j = t;
                switch (side)
                {
                case TerrainMeshGenerator::SIDE_FRONT: j = 0; break;
                case TerrainMeshGenerator::SIDE_BACK: j = ROW - 1; break;
                case TerrainMeshGenerator::SIDE_LEFT: i = 0; break;
                case TerrainMeshGenerator::SIDE_RIGHT: i = ROW - 1; break;
                }
                edge.push_back(vertices[patch * TerrainMeshGenerator::PATCH_VERTEX_COUNT + j * ROW + i].m_position);
            }
            return edge;
        }

        std::optional<GeometrySystem> m_system;
        ObjectRef<Mesh> m_mesh;
        // Points to the component that the system keeps, so it is of no use once TearDown has
        // cleared the system.
        TerrainMeshGenerator* m_generator = nullptr;
    };
}

// Without texture and generators the mesh has no terrain shader: the flat default gives height 0
// and upright normals over the lattice of each patch.
TEST_F(TerrainGpuTest, TheDefaultTerrainIsFlat)
{
    m_generator->m_maxLodCount = 2;
    ASSERT_EQ(generate({-80.0f, 5.0f, -80.0f}), ERROR_CODE_NONE);
    const std::vector<Patch>& patches = m_generator->m_patches;
    // One patch alone would not show whether each is placed by its own bounds.
    ASSERT_GT(patches.size(), 1u);
    EXPECT_EQ(m_generator->m_triangleCount, patches.size() * TerrainMeshGenerator::PATCH_TRIANGLE_COUNT);
    EXPECT_EQ(terrainShader(), nullptr);
    // The mesh has no shader record of its own, yet the heights were written: the shared default
    // shader has been built for that.
    EXPECT_NE(TerrainMeshGenerator::s_defaultTerrainShader.m_identifier, 0u);
    const std::vector<Vertex> vertices = readVertices();
    ASSERT_EQ(vertices.size(), patches.size() * TerrainMeshGenerator::PATCH_VERTEX_COUNT);
    for (size_t p = 0; p < patches.size(); ++p)
        for (uint j = 0; j < ROW; ++j)
            for (uint i = 0; i < ROW; ++i)
            {
                const Vertex& v = vertices[p * TerrainMeshGenerator::PATCH_VERTEX_COUNT + j * ROW + i];
                // The lattice divides the patch's own extent into 32 cells, so vertex 0 stands on
                // the minimum and vertex 32 on the maximum. The height is expected to be 0
                // whatever the patch's level.
                const glm::vec3 expected(patches[p].m_minX + (patches[p].m_maxX - patches[p].m_minX) * float(i) / 32.0f, 0.0f,
                                         patches[p].m_minZ + (patches[p].m_maxZ - patches[p].m_minZ) * float(j) / 32.0f);
                ASSERT_LT(glm::length(v.m_position - expected), 1.0e-4f) << p << " " << i << " " << j;
                ASSERT_EQ(v.m_normal, glm::vec3(0.0f, 1.0f, 0.0f)) << p;
                ASSERT_EQ(v.m_texcoords, (glm::vec2(expected.x, expected.z) + 100.0f) / 200.0f) << p;
            }
}

// A generator of one level: every vertex stands at the height scale times it, through the merged
// constants. With detailed normals the terrain shader stays for drawing; without, it goes once
// the patches are written.
TEST_F(TerrainGpuTest, AConstantGeneratorLiftsEveryVertex)
{
    HandMadeGenerator constant(CONSTANT_BODY, {{"Level", 0.25f}});
    // The round with detailed normals comes first and leaves a shader record behind, so the second
    // round also shows that an existing record is removed, not just that none is made.
    for (const bool detailed : {true, false})
    {
        // Adding appends to the list, so without this the second round would run the same
        // generator twice.
        m_generator->m_generators.clear();
        ASSERT_TRUE(m_generator->addGenerator(&constant.m_shader, &constant.m_bindings));
        m_generator->m_heightScale = 2.0f;
        m_generator->m_useDetailedNormals = detailed;
        ASSERT_EQ(generate({30.0f, 4.0f, 10.0f}), ERROR_CODE_NONE) << detailed;
        // The merged source names its constants terrainConstantBuffer, while the merger's global
        // name has to read as before once the terrain is done, or other shaders merged later would
        // be given the terrain's name.
        EXPECT_STREQ(Procedurals::Internal::g_constantBufferName, "constantBuffer");
        const std::vector<Vertex> vertices = readVertices();
        ASSERT_FALSE(vertices.empty());
        uint wrong = 0;
        // The expected height is the level times the height scale, 0.25 * 2 = 0.5, and a level
        // surface has upright normals. Wrong vertices are counted rather than asserted one by one,
        // so that a failure gives one message and not thousands.
        for (const Vertex& v : vertices)
            wrong += std::abs(v.m_position.y - 0.5f) > 1.0e-6f || glm::length(v.m_normal - glm::vec3(0, 1, 0)) > 1.0e-5f;
        EXPECT_EQ(wrong, 0u) << detailed;

        const std::string& source = m_generator->m_shaderSource;
        EXPECT_NE(source.find("terrainConstantBuffer["), std::string::npos);
        EXPECT_NE(source.find("    _tgen_1(uvw, color);\r\n    _tgen_0(uvw, color);\r\n"), std::string::npos)
            << "the height snippet first, then the generators";
        const Scene::ShaderRecord* record = terrainShader();
        if (detailed)
        {
            ASSERT_NE(record, nullptr);
            EXPECT_NE(record->m_shader.m_identifier, 0u);
            ASSERT_EQ(record->m_parameters.size(), 1u);
            // The record stores its parameters as unsigned integers, so the level is compared by
            // its bits: 0.25 is 0x3E800000.
            EXPECT_EQ(record->m_parameters[0].x, std::bit_cast<uint>(0.25f));
        }
        else
        {
            EXPECT_EQ(record, nullptr);
        }
    }
}

// Waves from a generator: away from the stitched edges every vertex has the CPU's height and the
// normal of its neighbours' heights, and on every edge towards a coarser patch the finer vertices
// lie on the coarser patch's edge.
TEST_F(TerrainGpuTest, WavesMatchTheCpuFormulaAndEdgesDoNotCrack)
{
    HandMadeGenerator waves(WAVES_BODY, {{"Frequency", FREQUENCY}});
    ASSERT_TRUE(m_generator->addGenerator(&waves.m_shader, &waves.m_bindings));
    const float heightScale = 3.0f;
    m_generator->m_heightScale = heightScale;
    m_generator->m_maxLodCount = 4;
    m_generator->m_lodThreshold = 1.5f;
    // The camera stands near a corner of the terrain, so the patches near it are split further
    // than those far away, and neighbours of different levels appear.
    ASSERT_EQ(generate({-85.0f, 1.0f, -60.0f}), ERROR_CODE_NONE);
    const std::vector<Patch>& patches = m_generator->m_patches;
    const std::vector<Vertex> vertices = readVertices();
    ASSERT_EQ(vertices.size(), patches.size() * TerrainMeshGenerator::PATCH_VERTEX_COUNT);

    uint stitchedEdges = 0;
    for (size_t p = 0; p < patches.size(); ++p)
    {
        const Patch& patch = patches[p];
        bool stitched[4];
        // A level difference other than 0 means that the neighbour across the side is coarser, and
        // the patch has to fit its vertices there to the neighbour's wider spacing.
        for (uint side = 0; side < 4; ++side)
            stitched[side] = TerrainMeshGenerator::GetLevelDifference(patch.m_neighbourLevels, TerrainMeshGenerator::Side(side)) != 0;
        for (uint j = 0; j < ROW; ++j)
            for (uint i = 0; i < ROW; ++i)
            {
                // Vertices on such an edge lie on the straight line between two of the coarser
                // patch's vertices and not on the wave itself, so the formula does not hold for
                // them. A corner belongs to two sides and is left out if either is stitched.
                const bool onStitchedEdge = (j == 0 && stitched[TerrainMeshGenerator::SIDE_FRONT]) ||
                                            (j == ROW - 1 && stitched[TerrainMeshGenerator::SIDE_BACK]) ||
                                            (i == 0 && stitched[TerrainMeshGenerator::SIDE_LEFT]) ||
                                            (i == ROW - 1 && stitched[TerrainMeshGenerator::SIDE_RIGHT]);
                if (onStitchedEdge)
                    continue;
                const Vertex& vertex = vertices[p * TerrainMeshGenerator::PATCH_VERTEX_COUNT + j * ROW + i];
                const glm::vec3 position = vertex.m_position;
                ASSERT_NEAR(position.y, WavesHeight(heightScale, position.x, position.z), 2.0e-4f)
                    << "patch " << p << " vertex " << i << ", " << j;
                // The normal of central differences one lattice cell wide, whose outer points lie in
                // the next patch at the patch's sides.
                const float cell = 200.0f / float(TerrainMeshGenerator::PATCH_SIZE << patch.m_level);
                const float riseX = WavesHeight(heightScale, position.x + cell, position.z) -
                                    WavesHeight(heightScale, position.x - cell, position.z);
                const float riseZ = WavesHeight(heightScale, position.x, position.z + cell) -
                                    WavesHeight(heightScale, position.x, position.z - cell);
                const float width = 2.0f * cell;
                // A surface y = h(x, z) has the normal (-dh/dx, 1, -dh/dz), here with each slope
                // taken as the rise over two cells. At level 2 a cell is 200 / (32 * 4) = 1.5625
                // wide, so the rise is divided by 3.125.
                const glm::vec3 normal = glm::normalize(glm::vec3(-riseX / width, 1.0f, -riseZ / width));
                ASSERT_LT(glm::length(vertex.m_normal - normal), 1.0e-3f)
                    << "patch " << p << " vertex " << i << ", " << j;
            }

        for (uint side = 0; side < 4; ++side)
        {
            if (!stitched[side])
                continue;
            ++stitchedEdges;
            const auto s = TerrainMeshGenerator::Side(side);
            const bool alongX = s == TerrainMeshGenerator::SIDE_FRONT || s == TerrainMeshGenerator::SIDE_BACK;
            // The coarser patch across the side, and its side that faces this one.
            size_t coarse = patches.size();
            for (size_t q = 0; q < patches.size(); ++q)
            {
                const Patch& o = patches[q];
                // The borders are compared for exact equality, so adjoining patches must have the
                // very same number for the border they share, whatever their levels.
                const bool across = s == TerrainMeshGenerator::SIDE_FRONT   ? o.m_maxZ == patch.m_minZ
                                    : s == TerrainMeshGenerator::SIDE_BACK  ? o.m_minZ == patch.m_maxZ
                                    : s == TerrainMeshGenerator::SIDE_LEFT  ? o.m_maxX == patch.m_minX
                                                                            : o.m_minX == patch.m_maxX;
                // A coarser neighbour spans the whole side of the finer patch. Touching at the
                // border is not enough, since a patch farther along the same line touches it too.
                const bool covers = alongX ? o.m_minX <= patch.m_minX && o.m_maxX >= patch.m_maxX
                                           : o.m_minZ <= patch.m_minZ && o.m_maxZ >= patch.m_maxZ;
                if (across && covers)
                    coarse = q;
            }
            ASSERT_LT(coarse, patches.size()) << "patch " << p << " side " << side;
            // This relies on the order of the enumeration: the values of opposite sides have to
            // add up to 3, for front and back as well as for left and right. Renumbering the sides
            // would pick the wrong edge here.
            const TerrainMeshGenerator::Side facing = TerrainMeshGenerator::Side(3 - side);
            const std::vector<glm::vec3> coarseEdge = EdgeVertices(vertices, coarse, facing);
            const std::vector<glm::vec3> fineEdge = EdgeVertices(vertices, p, s);
            const int axis = alongX ? 0 : 2;
            for (const glm::vec3& v : fineEdge)
            {
                const float spacing = coarseEdge[1][axis] - coarseEdge[0][axis];
                // Finds the coarse segment that the vertex falls in. A vertex 5.5 spacings along
                // the edge gets segment 5 and t = 0.5. The edge's last vertex would give 32, which
                // has no vertex after it, so it is held at segment 31, where t comes out as 1.
                const int c = std::clamp(int(std::floor((v[axis] - coarseEdge[0][axis]) / spacing)), 0, int(ROW) - 2);
                const float t = (v[axis] - coarseEdge[c][axis]) / spacing;
                const glm::vec3 onCoarse = glm::mix(coarseEdge[c], coarseEdge[c + 1], t);
                // The whole position is compared, not just the height, so a gap sideways is caught
                // as well. Since the coarse edge is drawn as straight segments, fine vertices on
                // those segments leave no crack.
                ASSERT_LT(glm::length(v - onCoarse), 2.0e-4f) << "patch " << p << " side " << side << " at " << v[axis];
            }
        }
    }
    // Without a stitched edge the loop above would have checked no edge and passed for nothing.
    EXPECT_GT(stitchedEdges, 0u) << "the camera makes patches of several levels meet";
}

// A texture in no texture array counts as none: alone it leaves the terrain flat; with a
// generator the height snippet reads "Image" as -1.
TEST_F(TerrainGpuTest, ATextureInNoArrayCountsAsNone)
{
    m_generator->m_texture = m_scene->createObject<Texture>();
    ASSERT_TRUE(m_generator->m_texture.isValid());
    ASSERT_EQ(m_generator->m_texture.resolve()->m_arrayLocation, Texture::NO_ARRAY_LOCATION);
    // With no further levels the terrain is a single patch, which the triangle count below
    // confirms.
    m_generator->m_maxLodCount = 0;
    ASSERT_EQ(generate({0.0f, 5.0f, 0.0f}), ERROR_CODE_NONE);
    EXPECT_EQ(terrainShader(), nullptr);
    EXPECT_EQ(m_generator->m_triangleCount, TerrainMeshGenerator::PATCH_TRIANGLE_COUNT);

    HandMadeGenerator constant(CONSTANT_BODY, {{"Level", 0.5f}});
    ASSERT_TRUE(m_generator->addGenerator(&constant.m_shader, &constant.m_bindings));
    {
        // The log lives in a block of its own, so that it observes just this one generation.
        const NoSampledMapsLog log;
        ASSERT_EQ(generate({0.0f, 5.0f, 0.0f}), ERROR_CODE_NONE);
        // The height snippet's lookup names no map: the heights are taken without it.
        EXPECT_EQ(log.of("GeneratePatchHeights"), std::vector<bool>{true});
        // The index kernel evaluates no heights, so the switch must be back off by the time it
        // runs, or confined to the height dispatch.
        EXPECT_EQ(log.of("GeneratePatchIndices"), std::vector<bool>{false});
    }
    ASSERT_NE(terrainShader(), nullptr);
    ASSERT_EQ(m_generator->m_heightBindings.m_count, 2u);
    // The entry's slot is a float that carries the bits of an integer. The bits of -1 read as a
    // float are NaN, which is unequal to itself, so the comparison has to be made on the bits.
    EXPECT_EQ(std::bit_cast<uint>(m_generator->m_heightBindings.m_entries[0].m_value[0]), 0xFFFFFFFFu);
    EXPECT_EQ(m_generator->m_heightBindings.m_entries[1].m_value[0], 1.0f);
    const std::vector<Vertex> vertices = readVertices();
    ASSERT_FALSE(vertices.empty());
    // The height scale was left alone and stands at 1, so the generator's level of 0.5 is the
    // height itself, with nothing added for the absent map.
    EXPECT_FLOAT_EQ(vertices[0].m_position.y, 0.5f);
}

// More patches than 65535 groups of 64 vertices: the vertex dispatch spreads over y, and the
// last patch is written like the first.
TEST_F(TerrainGpuTest, LargeDispatchesReachTheLastPatch)
{
    HandMadeGenerator constant(CONSTANT_BODY, {{"Level", 0.25f}});
    ASSERT_TRUE(m_generator->addGenerator(&constant.m_shader, &constant.m_bindings));
    m_generator->m_maxLodCount = 6;
    // A negative threshold lets the distance to the camera stop no patch from being split, so
    // every patch reaches level 6 and there are 4 to the power of 6 = 4096 of them.
    m_generator->m_lodThreshold = -1.0f;
    ASSERT_EQ(generate({0.0f, 5.0f, 0.0f}), ERROR_CODE_NONE);
    const uint patchCount = uint(m_generator->m_patches.size());
    ASSERT_EQ(patchCount, 4096u);
    // The sum is 4096 * 1089 = 4460544 vertices, or 69696 groups of 64, which is more than the
    // 65535 that one dimension of a dispatch is sure to take. If the patch size shrank, this would
    // fail and tell that the test no longer covers the case.
    ASSERT_GT((uint64(patchCount) * TerrainMeshGenerator::PATCH_VERTEX_COUNT + 63) / 64, 65535u);
    const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(meshId());
    ASSERT_NE(blocks, nullptr);
    const Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
    // The first, a middle and the last patch are read on their own, which spares reading all the
    // vertices back. The last one lies past the group limit of a single row.
    for (uint patch : {0u, patchCount / 2, patchCount - 1})
    {
        const std::vector<Vertex> vertices =
            Read<Vertex>(*store->m_vertexBuffer, blocks->m_baseVertex + patch * TerrainMeshGenerator::PATCH_VERTEX_COUNT,
                         TerrainMeshGenerator::PATCH_VERTEX_COUNT);
        const Patch& expected = m_generator->m_patches[patch];
        // The last vertex of a patch is its corner of greatest x and z and the first that of least
        // x and z, so these two show that the patch was written from end to end and in its own
        // place.
        EXPECT_EQ(vertices.back().m_position, glm::vec3(expected.m_maxX, 0.25f, expected.m_maxZ)) << patch;
        EXPECT_EQ(vertices.front().m_position, glm::vec3(expected.m_minX, 0.25f, expected.m_minZ)) << patch;
    }
}

// The generated terrain goes through the default render pass: seen from above it covers the
// whole view with the default material, seen from below its back faces are culled.
TEST_F(TerrainGpuTest, TheDefaultPassDrawsTheTerrainFromAbove)
{
    using namespace Rendering;
    HandMadeGenerator waves(WAVES_BODY, {{"Frequency", FREQUENCY}});
    ASSERT_TRUE(m_generator->addGenerator(&waves.m_shader, &waves.m_bindings));
    m_generator->m_maxLodCount = 3;
    ASSERT_EQ(generate({0.0f, 60.0f, 0.0f}), ERROR_CODE_NONE);
    ASSERT_NE(terrainShader(), nullptr) << "drawn with its detailed normals";

    DefaultRenderPass& pass = *static_cast<DefaultRenderPass*>(RenderPass::s_renderPasses[0]);
    // The pass is a static object that other tests use too, so its own pipeline state is kept and
    // put back at the end.
    GraphicsPipelineState* fixtureState = pass.m_pipelineState;
    GraphicsPipelineStateDescriptor descriptor(fixtureState->getKernel());
    for (uint target = 0; target < 3; ++target)
        descriptor.m_colorTargets[target] = Rendering::Internal::TextureTarget(
            GeometryBuffer::Get(target == 0 ? GBUFFER_COLOR : target == 1 ? GBUFFER_SPECULAR : GBUFFER_DETAILS));
    descriptor.m_depthStencilTarget = Rendering::Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DEPTH));
    // Depth is neither written nor tested, so whatever the depth buffer holds cannot hide the
    // terrain. That leaves the facing of the triangles as what decides between the two views.
    descriptor.m_depthWrite = 0;
    descriptor.m_depthFunction = COMPARE_FUNCTION_ALWAYS;
    pass.m_pipelineState = GraphicsPipelineState::Create(descriptor);
    ASSERT_NE(pass.m_pipelineState, nullptr);

    const struct
    {
        const char* name;
        glm::vec3 eye;
        glm::vec3 up;
        // The first channel expected in the details target: 0.7 where the terrain's material was
        // written, 0.5 where the fill remains because nothing was drawn.
        float details;
    } cases[] = {
        {"from above", {0.0f, 60.0f, 0.0f}, {0.0f, 0.0f, -1.0f}, 0.7f},
        {"from below", {0.0f, -60.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, 0.5f},
    };
    const Camera saved = RenderInterface::s_camera;
    for (const auto& c : cases)
    {
        RenderInterface::s_camera.m_eye = c.eye;
        RenderInterface::s_camera.m_center = glm::vec3(0.0f);
        // The camera looks straight along y, so the up vector has to lie in the xz plane; one
        // along y would be parallel to the view and leave the view matrix undefined.
        RenderInterface::s_camera.m_up = c.up;
        RenderInterface::s_camera.m_aspect = 1.0f;
        // The fill differs from the material's value by 0.2, far more than the tolerance of 0.01,
        // so a drawn texel and an untouched one cannot be confused. It is renewed for each view,
        // or the second would read the first one's result.
        FillTexture(GeometryBuffer::Get(GBUFFER_DETAILS), {0.5f, 0.5f, 0.5f, 0.5f});
        RenderInstance instance{};
        Scene::PackMeshData(instance, *m_mesh.resolve());
        instance.m_opacity = 1.0f;
        instance.m_textureHandle = -1;
        {
            const NoSampledMapsLog log;
            ASSERT_EQ(pass.draw(&instance, 1), ERROR_CODE_NONE) << c.name;
            // Waves alone look up no map: the slopes are taken without the height snippet's lookup.
            EXPECT_EQ(log.of("EvaluateTerrainSlopes"), std::vector<bool>{true}) << c.name;
        }
        const std::vector<float> texels = ReadTexture(GeometryBuffer::Get(GBUFFER_DETAILS), SIZE, SIZE, 4);
        uint other = 0;
        // The texels have four channels, and the step of 4 looks at the first of each. A single
        // texel off fails the case: from above the terrain must leave no hole, from below it must
        // leave no trace.
        for (size_t i = 0; i < texels.size(); i += 4)
            other += std::abs(texels[i] - c.details) > 0.01f;
        EXPECT_EQ(other, 0u) << c.name;
    }
    RenderInterface::s_camera = saved;
    // The test's own state is released while the pass still points to it, and the fixture's is put
    // back right after.
    GraphicsPipelineState::Release(pass.m_pipelineState);
    pass.m_pipelineState = fixtureState;
}

// A frame's depth prepass draws the terrain's coordinates, after the other surfaces, for the
// slopes of its opaque draw: the image the slopes start from and the surface details are bit for
// bit those of the terrain's opaque draw drawing its coordinates itself, with a cube hiding part
// of the terrain, and with and without motion vectors in the prepass.
TEST_F(TerrainGpuTest, TheDepthPrepassDrawsTheCoordinatesOfTheSlopes)
{
    using namespace Rendering;
    HandMadeGenerator waves(WAVES_BODY, {{"Frequency", FREQUENCY}});
    ASSERT_TRUE(m_generator->addGenerator(&waves.m_shader, &waves.m_bindings));
    m_generator->m_maxLodCount = 3;
    // This test fills the buffers from the scene, so the terrain and the cube have to be instances
    // in it. The cube stands at a height of 30, between the camera at 60 and the terrain, and so
    // hides part of it.
    addInstance(m_mesh, glm::mat4(1.0f));
    addInstance(Scene::CreateCubeMesh(*m_scene),
                glm::scale(glm::translate(glm::mat4(1.0f), {8.0f, 30.0f, 0.0f}), glm::vec3(5.0f)));
    const Camera saved = RenderInterface::s_camera;
    RenderInterface::s_camera.m_center = glm::vec3(0.0f);
    RenderInterface::s_camera.m_up = glm::vec3(0.0f, 0.0f, -1.0f);
    RenderInterface::s_camera.m_aspect = 1.0f;

    // The terrain coordinates that the slopes start from.
    const auto coordinatesAtMarking = [](std::vector<float>& coordinates) {
        // The observer keeps a reference to the caller's vector, which therefore has to live as
        // long as the observer can be called.
        TestSupport::DispatchLog::s_observer = [&coordinates](const std::string& kernel) {
            if (kernel != "MarkTerrainTiles")
                return;
            // The coordinates' texture is found by what is bound when the kernel is dispatched:
            // among the first eight image units, the one with the format RG32F. Units with nothing
            // bound or with another format are passed over. If none fits, the vector stays empty
            // and the size check further down fails.
            for (GLuint unit = 0; unit < 8; ++unit)
            {
                GLint name = 0;
                GLint format = 0;
                glGetIntegeri_v(GL_IMAGE_BINDING_NAME, unit, &name);
                glGetIntegeri_v(GL_IMAGE_BINDING_FORMAT, unit, &format);
                if (name == 0 || format != GL_RG32F)
                    continue;
                coordinates.resize(size_t(SIZE) * SIZE * 2);
                glGetTextureSubImage(GLuint(name), 0, 0, 0, 0, SIZE, SIZE, 1, GL_RG, GL_FLOAT,
                                     GLsizei(coordinates.size() * sizeof(float)), coordinates.data());
            }
        };
    };
    // Texels without terrain hold NaN, which is unequal to itself, so comparing the floats would
    // fail even for identical images. Comparing the memory does not, and also tells apart values
    // that differ in the last bit.
    const auto sameBits = [](const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };

    DefaultRenderPass& pass = *static_cast<DefaultRenderPass*>(RenderPass::s_renderPasses[0]);
    for (const bool velocity : {false, true})
    {
        // Each round generates again, which starts a new frame and puts the camera's eye above the
        // terrain.
        ASSERT_EQ(generate({0.0f, 60.0f, 0.0f}), ERROR_CODE_NONE) << velocity;
        ASSERT_NE(terrainShader(), nullptr);
        GeometryBuffer::s_bufferRequests[GBUFFER_VELOCITY] = velocity ? 2u : 0u;
        std::vector<float> prepassCoordinates;
        {
            const TestSupport::DispatchLog log;
            const TestSupport::DrawLog draws;
            const TestSupport::DebugGroupRecorder groups;
            coordinatesAtMarking(prepassCoordinates);
            // The group last opened when each kernel of the slopes is dispatched: the slopes'
            // own group holds their evaluation alone, so that the frame's timings name it.
            std::map<std::string, std::string> openGroups;
            // coordinatesAtMarking has just set its observer; it is copied here so that the wider
            // one below can call it. Setting the new observer without the copy would lose the
            // capture of the coordinates.
            const auto marking = TestSupport::DispatchLog::s_observer;
            TestSupport::DispatchLog::s_observer = [&](const std::string& kernel) {
                marking(kernel);
                openGroups[kernel] = groups.m_groups.empty() ? std::string() : groups.m_groups.back();
            };
            ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE) << velocity;
            // In a whole frame the prepass has already drawn the coordinates, so the opaque draw
            // must not do it again with its own kernel. The slopes are still evaluated once.
            EXPECT_EQ(std::count(draws.s_entries.begin(), draws.s_entries.end(), "DrawTerrainCoordinates"), 0)
                << velocity;
            EXPECT_EQ(std::count(log.s_entries.begin(), log.s_entries.end(), "EvaluateTerrainSlopes"), 1) << velocity;
            EXPECT_EQ(groups.count("EvaluateTerrainSlopes"), 1u) << velocity;
            EXPECT_EQ(openGroups["EvaluateTerrainSlopes"], "EvaluateTerrainSlopes") << velocity;
            EXPECT_NE(openGroups["MarkTerrainTiles"], "EvaluateTerrainSlopes") << velocity;
        }
        // Read before the terrain is drawn on its own, as that draw writes to the same target.
        const std::vector<float> frameDetails = ReadTexture(GeometryBuffer::Get(GBUFFER_DETAILS), SIZE, SIZE, 4);

        // The terrain's opaque draw alone, against the frame's depth.
        RenderInstance instance{};
        Scene::PackMeshData(instance, *m_mesh.resolve());
        instance.m_opacity = 1.0f;
        instance.m_textureHandle = -1;
        // The material's occlusion is 1 where the draw reaches.
        FillTexture(GeometryBuffer::Get(GBUFFER_DETAILS), {0.0f, 0.0f, 0.0f, 0.0f});
        std::vector<float> ownCoordinates;
        {
            const TestSupport::DispatchLog log;
            const TestSupport::DrawLog draws;
            coordinatesAtMarking(ownCoordinates);
            ASSERT_EQ(pass.draw(&instance, 1), ERROR_CODE_NONE) << velocity;
            // Here no prepass has gone before in the same call, so the draw has to make the
            // coordinates itself. That is the reference for those of the prepass.
            EXPECT_EQ(std::count(draws.s_entries.begin(), draws.s_entries.end(), "DrawTerrainCoordinates"), 1)
                << velocity;
        }
        const std::vector<float> ownDetails = ReadTexture(GeometryBuffer::Get(GBUFFER_DETAILS), SIZE, SIZE, 4);

        // Makes sure that the image was captured at all before it is indexed texel by texel.
        ASSERT_EQ(ownCoordinates.size(), size_t(SIZE) * SIZE * 2) << velocity;
        EXPECT_TRUE(sameBits(prepassCoordinates, ownCoordinates)) << velocity;
        uint terrain = 0;
        uint hidden = 0;
        uint misplaced = 0;
        uint differing = 0;
        for (size_t p = 0; p < size_t(SIZE) * SIZE; ++p)
        {
            const bool drawn = ownDetails[p * 4 + 3] == 1.0f;
            terrain += drawn;
            hidden += !drawn;
            // True where the two disagree: a NaN in a texel that the draw reached, or a coordinate
            // in one that it did not.
            misplaced += std::isnan(ownCoordinates[p * 2]) == drawn;
            // Details are compared just where the terrain was drawn. Elsewhere the frame holds the
            // cube's details, while the draw on its own leaves the fill of 0.
            if (drawn)
                differing += std::memcmp(&frameDetails[p * 4], &ownDetails[p * 4], 4 * sizeof(float)) != 0;
        }
        // More than a quarter of the view has to show terrain and more than an eighth has to be
        // without it, so that both kinds of texel are really tested.
        EXPECT_GT(terrain, SIZE * SIZE / 4) << velocity;
        EXPECT_GT(hidden, SIZE * SIZE / 8) << velocity << ": the cube hides part of the terrain";
        EXPECT_EQ(misplaced, 0u) << velocity << ": coordinates where the terrain is seen, NaN elsewhere";
        EXPECT_EQ(differing, 0u) << velocity;
    }
    // The buffer requests and the camera are static and would otherwise carry over into the next
    // test.
    GeometryBuffer::s_bufferRequests[GBUFFER_VELOCITY] = 0;
    RenderInterface::s_camera = saved;
}

// A texture in the texture arrays gives the height by itself: the mean of its colour times the
// height scale.
TEST_F(TerrainGpuTest, ATextureInTheArraysLiftsTheTerrain)
{
    const ObjectRef<Texture> texture = commitTexture();
    // commitTexture reports its failures without ending the test, so they are asked for here
    // before its texture is used.
    ASSERT_FALSE(HasFailure());

    m_generator->m_texture = texture;
    m_generator->m_heightScale = 2.0f;
    m_generator->m_maxLodCount = 0;
    {
        const NoSampledMapsLog log;
        ASSERT_EQ(generate({0.0f, 5.0f, 0.0f}), ERROR_CODE_NONE);
        // With a map to look up, the switch that drops the lookups must be off: had it been on,
        // the height would come out without the texture.
        EXPECT_EQ(log.of("GeneratePatchHeights"), std::vector<bool>{false});
    }
    ASSERT_NE(terrainShader(), nullptr);
    EXPECT_EQ(std::bit_cast<uint>(m_generator->m_heightBindings.m_entries[0].m_value[0]),
              texture.resolve()->m_arrayLocation);
    const std::vector<Vertex> vertices = readVertices();
    ASSERT_EQ(vertices.size(), size_t(TerrainMeshGenerator::PATCH_VERTEX_COUNT));
    uint wrong = 0;
    // The mean colour of 0.5 times the height scale of 2 gives a height of 1 at every vertex.
    for (const Vertex& v : vertices)
        wrong += std::abs(v.m_position.y - 1.0f) > 2.0e-3f;
    EXPECT_EQ(wrong, 0u) << vertices[0].m_position.y;
}

namespace
{
    // A generator node's snippets as the node builds them, from the engine's header and tail and
    // the type's bodies, with its table: the four base entries, then the type's one vector.
    struct NodeSnippets
    {
        Rendering::Shader m_shader;
        Rendering::Shader m_slopeShader;
        Procedurals::Internal::Bindings m_bindings;

        // The defaults let a node replace the colour entirely: full amount and all three channels.
        // The channels are a bit mask: 7 is binary 111, and 5 is binary 101, the first and the
        // third.
        struct Blending
        {
            uint m_mode = Runtime::GeneratorNodeBase::MODE_UVW;
            uint m_blendMode = 4; // Replace
            float m_blendAmount = 1.0f;
            uint m_blendChannels = 7;
        };

        // The height form and the slope form are separate shaders, each with its own prologue,
        // header, body and tail, but they share one table of bindings, so both are evaluated with
        // the same parameters.
        NodeSnippets(const std::string& prologue, const std::string& slopePrologue, const std::string& body,
                     const std::string& slopeBody, const char* parameterName, const glm::vec4& parameter,
                     const Blending& blending)
        {
            using Base = Runtime::GeneratorNodeBase;
            const std::string source = prologue + Base::SNIPPET_HEADER + body + Base::SNIPPET_TAIL;
            const std::string slopeSource = slopePrologue + Base::SLOPE_SNIPPET_HEADER + slopeBody + Base::SLOPE_SNIPPET_TAIL;
            EXPECT_EQ(m_shader.create(source.c_str()), ERROR_CODE_NONE);
            EXPECT_EQ(m_slopeShader.create(slopeSource.c_str()), ERROR_CODE_NONE);
            EXPECT_EQ(m_bindings.resize(5), ERROR_CODE_NONE);
            using namespace Procedurals::Internal;
            // The order of the names must match the setters below, which address the entries by
            // number. The first four are single numbers, and the fifth is the type's vector.
            const char* const names[] = {"Mode", "BlendMode", "BlendAmount", "BlendChannels", parameterName};
            for (uint i = 0; i < 5; ++i)
            {
                SetBindingName(m_bindings.m_entries[i], names[i]);
                m_bindings.m_entries[i].m_kind = i < 4 ? BINDING_KIND_NUMBER : BINDING_KIND_VECTOR;
            }
            // The modes and the channel mask go in as unsigned integers and the amount as a float.
            // The setter has to fit the type that the snippet reads, since the same number has
            // other bits in the other type.
            SetBindingUint(m_bindings.m_entries[0], blending.m_mode);
            SetBindingUint(m_bindings.m_entries[1], blending.m_blendMode);
            SetBindingFloat(m_bindings.m_entries[2], blending.m_blendAmount);
            SetBindingUint(m_bindings.m_entries[3], blending.m_blendChannels);
            SetBindingVector(m_bindings.m_entries[4], parameter);
        }
        ~NodeSnippets()
        {
            m_shader.destroy();
            m_slopeShader.destroy();
        }
    };

    // The show's choppy ocean: five octaves at its frequency, choppiness, scale and a time.
    std::unique_ptr<NodeSnippets> MakeOcean(const NodeSnippets::Blending& blending, float choppiness = 4.0f)
    {
        std::string body;
        std::string slopeBody;
        Runtime::OceanGeneratorNode::AppendOceanBody(body, 5);
        // The slope body must have as many octaves as the height body, or it would be the slope of
        // a different surface.
        Runtime::OceanGeneratorNode::AppendOceanSlopeBody(slopeBody, 5);
        const std::string prologue = Runtime::OceanGeneratorNode::PROLOGUE;
        // The slope's prologue comes after the common one, so it can use what that declares. The
        // snippets are held by pointer, which keeps their address fixed when the owner is passed
        // on; generators are added by address.
        return std::make_unique<NodeSnippets>(prologue, prologue + Runtime::OceanGeneratorNode::SLOPE_PROLOGUE, body,
                                              slopeBody, "OceanParams", glm::vec4(0.16f, choppiness, 37.5f, 40.0f), blending);
    }

    // The show's noise swell: three octaves of four-dimensional noise at a time.
    std::unique_ptr<NodeSnippets> MakeNoise(const NodeSnippets::Blending& blending)
    {
        std::string body;
        std::string slopeBody;
        Runtime::NoiseGeneratorNode::AppendNoiseBody(body, 3);
        Runtime::NoiseGeneratorNode::AppendNoiseSlopeBody(slopeBody, 3);
        // The noise needs no declarations of its own ahead of the header, so both prologues are
        // empty.
        return std::make_unique<NodeSnippets>("", "", body, slopeBody, "NoiseParams", glm::vec4(3.0f, 18.75f, 0.5f, 2.0f),
                                              blending);
    }

    using TerrainSlopeGpuTest = TestSupport::TerrainSlopeReading<TerrainGpuTest>;
    // Looked for in the text of a terrain shader to tell whether its slope is taken analytically.
    constexpr const char* ANALYTIC_SLOPE = "#define TERRAIN_ANALYTIC_SLOPE";
} // namespace

// A terrain whose generators all carry their slope takes it with the height, in one evaluation:
// its normals agree with central differences of the height as closely as those agree with
// themselves taken finer, and are finite, for the show's water, for the same water with a
// choppiness below 1 (whose crests are as steep as a power below 1 is at 0), for a swell under
// waves in every blend mode (the waves blended into two of the three channels, at 0.7) and for
// waves that take the swell's colour as their coordinate.
TEST_F(TerrainSlopeGpuTest, AnAnalyticSlopeGivesTheNormalsOfCentralDifferences)
{
    using Blending = NodeSnippets::Blending;
    struct Case
    {
        std::string name;
        Blending first;
        bool noiseFirst;
        Blending second;
        float choppiness = 4.0f;
    };
    std::vector<Case> cases = {{"the harbour's water", {}, false, {0, 2, 0.4f, 7}},
                               {"waves on the swell's colour", {}, true, {Runtime::GeneratorNodeBase::MODE_COLOR, 2, 1.0f, 7}},
                               {"waves of choppiness 0.5", {}, false, {0, 2, 0.4f, 7}, 0.5f}};
    // Goes through the blend modes 0 to 14 with the waves laid over the swell. The partial amount
    // of 0.7 and the mask 5 make the slope pass through the mix and the left-out channel as well
    // as through the mode's own formula.
    for (uint mode = 0; mode < 15; ++mode)
        cases.push_back({"blend mode " + std::to_string(mode), {}, true, {0, mode, 0.7f, 5}});
    for (const Case& c : cases)
    {
        // The two nodes are always one of each kind, and noiseFirst says which comes first. The
        // order matters because the second is blended onto the colour of the first, or takes it as
        // its coordinate.
        const std::unique_ptr<NodeSnippets> first =
            c.noiseFirst ? MakeNoise(c.first) : MakeOcean(c.first, c.choppiness);
        const std::unique_ptr<NodeSnippets> second =
            c.noiseFirst ? MakeOcean(c.second, c.choppiness) : MakeNoise(c.second);
        m_generator->m_generators.clear();
        // The third argument gives the generator its slope form. Both nodes need one, as a single
        // generator without it sends the whole terrain back to differences.
        for (NodeSnippets* snippets : {first.get(), second.get()})
            ASSERT_TRUE(m_generator->addGenerator(&snippets->m_shader, &snippets->m_bindings, &snippets->m_slopeShader));
        m_generator->m_heightScale = 2.0f;
        ASSERT_EQ(generate({0.0f, 5.0f, 0.0f}), ERROR_CODE_NONE) << c.name;
        const Scene::ShaderRecord* record = terrainShader();
        ASSERT_NE(record, nullptr) << c.name;
        // Without this check a terrain that fell back to differences would agree with differences
        // trivially.
        ASSERT_NE(std::string(record->m_shader.m_source).find(ANALYTIC_SLOPE), std::string::npos) << c.name;
        const std::vector<TestSupport::TerrainSlopeSample> samples =
            ReadSlopes(record->m_shader.m_source, record->m_parameters);
        const TestSupport::SlopeAgreement agreement =
            TestSupport::MeasureAgreement(samples, &TestSupport::TerrainSlopeSample::m_slope);
        RecordProperty(c.name, agreement.text());
        // On a nearly flat surface all normals are close to upright and would agree even with a
        // wrong slope, so the steepest slope has to be greater than 2.
        EXPECT_GT(agreement.m_steepest, 2.0f) << c.name << ": the normals lean enough to tell apart";
        EXPECT_TRUE(agreement.holds()) << c.name << ": " << agreement.text();
    }
}

// The slope is taken from differences of the height where one generator has no slope form, or a
// height map is sampled (its texels have no slope of their own), or no detailed normals are
// drawn: the terrain's shader then has no analytic slope, and the slope is the differences'.
TEST_F(TerrainSlopeGpuTest, TheSlopeIsTakenFromDifferencesWhereAPartHasNoSlopeForm)
{
    const std::unique_ptr<NodeSnippets> ocean = MakeOcean({});
    HandMadeGenerator waves(WAVES_BODY, {{"Frequency", FREQUENCY}});
    const ObjectRef<Texture> texture = commitTexture();
    // A texture that was not committed would turn the height map variant into one without a map.
    ASSERT_FALSE(HasFailure());
    enum Variant
    {
        ALL_WITH_SLOPES,
        ONE_WITHOUT,
        HEIGHT_MAP,
        NO_DETAILED_NORMALS
    };
    for (const Variant variant : {ALL_WITH_SLOPES, ONE_WITHOUT, HEIGHT_MAP, NO_DETAILED_NORMALS})
    {
        // Every setting that a variant changes is set anew in each round: the generators, the
        // texture and the detailed normals. No round then depends on the one before it.
        m_generator->m_generators.clear();
        ASSERT_TRUE(m_generator->addGenerator(&ocean->m_shader, &ocean->m_bindings, &ocean->m_slopeShader));
        if (variant == ONE_WITHOUT)
        {
            ASSERT_TRUE(m_generator->addGenerator(&waves.m_shader, &waves.m_bindings));
        }
        m_generator->m_texture = variant == HEIGHT_MAP ? texture : ObjectRef<Texture>();
        m_generator->m_useDetailedNormals = variant != NO_DETAILED_NORMALS;
        m_generator->m_heightScale = 2.0f;
        ASSERT_EQ(generate({0.0f, 5.0f, 0.0f}), ERROR_CODE_NONE) << variant;
        // Taken from the generator's source and not from the shader record, because without
        // detailed normals there is no record left to look at.
        const bool analytic = m_generator->m_shaderSource.find(ANALYTIC_SLOPE) != std::string::npos;
        EXPECT_EQ(analytic, variant == ALL_WITH_SLOPES) << variant;
        const Scene::ShaderRecord* record = terrainShader();
        if (variant == NO_DETAILED_NORMALS)
        {
            EXPECT_EQ(record, nullptr);
            continue;
        }
        ASSERT_NE(record, nullptr) << variant;
        const std::vector<TestSupport::TerrainSlopeSample> samples =
            ReadSlopes(record->m_shader.m_source, record->m_parameters);
        // An empty or short result would leave no differing samples and let the variants without
        // an analytic slope pass unchecked.
        ASSERT_EQ(samples.size(), size_t(TestSupport::TERRAIN_SLOPE_SIDE * TestSupport::TERRAIN_SLOPE_SIDE));
        uint differing = 0;
        // The comparison is exact. Where the shader falls back, both values come from the same
        // differences and must be equal. An analytic slope is close to them but rounds
        // differently, so more than half of the samples are expected to differ.
        for (const TestSupport::TerrainSlopeSample& sample : samples)
            differing += sample.m_slope != sample.m_differenceSlope;
        if (analytic)
        {
            EXPECT_GT(differing, samples.size() / 2) << "the analytic slope is taken, not the differences";
        }
        else
        {
            EXPECT_EQ(differing, 0u) << variant;
        }
    }
}
