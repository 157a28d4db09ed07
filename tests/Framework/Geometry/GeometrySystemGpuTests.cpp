/*
 * Runs the geometry system on a real GL context and compares what it leaves in the vertex data
 * store, the scene's dynamic mesh blocks and the depth target with values worked out on the CPU. A
 * typical test creates a mesh, adds displacers through the system, runs one frame and then reads
 * buffers back by the base vertex and first index found under the mesh's id. The store, the
 * dynamic block table and the field texture cache are shared by the whole process, so tests hand
 * back what they allocate. GL entry points and the debug callback are swapped in places to watch
 * the system from outside.
 */
#include "Geometry/GeometrySystem.h"
#include "Geometry/MeshDisplacers.h"

#include "../ContainerTestSupport.h"
#include "../Rendering/LightGpuTestSupport.h"
#include "../Rendering/VertexDataStoreTestSupport.h"
#include "../Shading/ShadingTestSupport.h"

#include "Rendering/VertexDataStore.h"

#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace Geometry;
using Rendering::GeometryBuffer;
using TestSupport::LogCapture;
using TestSupport::TestGenerator;

namespace
{
    using Vertex = TestSupport::StoreVertex;

    // Quads along one side of the plane: 48 gives 49 x 49 = 2401 vertices, and vertex counts below
    // are derived from it.
    constexpr uint PLANE_FACTOR = 48;

    // Adds a geometry system to the lit scene of the base fixture. The base sets up first and
    // tears down last, so the system exists only while the scene it updates does.
    class GeometryGpuTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        void SetUp() override
        {
            LightSceneGpuTest::SetUp();
            // A fatal failure in the base only returns from the base's SetUp, so it has to be
            // checked here before anything is built on top of it.
            if (HasFatalFailure())
                return;
            m_system.emplace();
        }

        void TearDown() override
        {
            // The system goes first, while what the base class set up for it is still there.
            m_system.reset();
            LightSceneGpuTest::TearDown();
        }

        // Copies elements of a GPU buffer to the CPU. Both first and count are in elements of T,
        // not bytes: for uint, first = 10 starts at byte 40. The range must lie inside the buffer,
        // or GL raises an error and the zeroed elements are returned.
        template <typename T>
        static std::vector<T> Read(const Rendering::BufferBase* buffer, uint first, uint count)
        {
            // Shader writes to a buffer are not visible to a later read by themselves; the barrier
            // orders the read after them.
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glFinish();
            std::vector<T> elements(count);
            glGetNamedBufferSubData(buffer->getBuffer(), GLintptr(first) * GLintptr(sizeof(T)),
                                    GLsizeiptr(count) * GLsizeiptr(sizeof(T)), elements.data());
            return elements;
        }

        // The range is counted in vertices of the shared store, so a mesh's own vertices start at
        // its m_baseVertex.
        static std::vector<Vertex> ReadVertices(uint first, uint count)
        {
            return Read<Vertex>(Rendering::VertexDataStore::GetInstance()->m_vertexBuffer, first, count);
        }

        // The values come back as stored, relative to a mesh's base vertex, and not as positions
        // in the shared vertex buffer.
        static std::vector<uint> ReadIndices(uint first, uint count)
        {
            return Read<uint>(Rendering::VertexDataStore::GetInstance()->m_indexBuffer, first, count);
        }

        // One frame of the geometry system, as the application runs it.
        ErrorCode frame()
        {
            // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile
            // in a function that returns one.
            EXPECT_EQ(BeginFrame(), ERROR_CODE_NONE);
            return m_system->update(*m_scene, 0.0f);
        }

        // Optional so that SetUp and TearDown decide its lifetime; as a plain member it would be
        // built before the base's SetUp had run.
        std::optional<GeometrySystem> m_system;
    };

    // Unit face normals summed per vertex and normalised: the weighting of the GPU pass.
    std::vector<glm::vec3> ReferenceNormals(const std::vector<glm::vec3>& positions, const std::vector<uint>& indices)
    {
        // Needs each vertex to belong to at least one triangle with an area, since a zero sum has
        // no direction to normalise.
        std::vector<glm::vec3> sums(positions.size(), glm::vec3(0.0f));
        // Written as t + 2 < size so that an empty list does not wrap around as size - 2 would; a
        // trailing incomplete triangle is ignored.
        for (size_t t = 0; t + 2 < indices.size(); t += 3)
        {
            // The order of the corners decides the side: (0,0,0), (0,0,1), (1,0,0) gives the cross
            // product (0,1,0), a face towards +y.
            const glm::vec3 face = glm::cross(positions[indices[t + 1]] - positions[indices[t]],
                                              positions[indices[t + 2]] - positions[indices[t]]);
            // A triangle without area has no normal, and normalising its zero vector would put NaN
            // into the sums of three vertices. Adding unit normals makes a large triangle count as
            // much as a small one.
            if (glm::length(face) > 0.0f)
                for (size_t k = 0; k < 3; ++k)
                    sums[indices[t + k]] += glm::normalize(face);
        }
        for (glm::vec3& sum : sums)
            sum = glm::normalize(sum);
        return sums;
    }
} // namespace

// Every vertex of a 48 x 48-quad plane moves along its normal by amount x blend x the mean
// colour of the generator chain at its coordinate (its position, normal or texture coordinates
// by the mode, taken into the displacer's space by the inverted placement); the indices are
// copied into the dynamic block, and the normals are recomputed from the displaced triangles.
TEST_F(GeometryGpuTest, NoiseDisplacementMatchesTheCpuReference)
{
    // The height is given the vertex's position, normal and texture coordinates.
    using Height = std::function<float(const glm::vec3&, const glm::vec3&, const glm::vec2&)>;
    // Each case pairs a GLSL generator body with the C++ function that must give the same height.
    // The height is the mean of red, green and blue, so (x, 0, 3z) becomes (x + 3z) / 3 and alpha
    // has no part in it. In texture coordinate mode the third coordinate is expected to be 0.5.
    const struct
    {
        const char* name;
        // Null means that no generator is added to the displacer.
        const char* body;
        float amount;
        float blend;
        Height height;
        // The members from here on have defaults, so the cases that use plain positions can leave
        // them out.
        uint mode = MeshDisplacerBase::MODE_POSITION;
        // Placement of the displacer. The expected coordinate is scale x position - translate:
        // with 2 and 0.25, a vertex at x = 0.4 is looked up at 0.8 - 0.25 = 0.55.
        glm::vec3 translate{0.0f};
        glm::vec3 scale{1.0f};
    } cases[] = {
        {"height x", "    color = vec4(vec3(uvw.x), 1.0f);\r\n", 0.5f, 1.0f,
         [](const glm::vec3& p, const glm::vec3&, const glm::vec2&) { return p.x; }},
        {"saddle x z", "    color = vec4(vec3(uvw.x * uvw.z), 1.0f);\r\n", 0.75f, 1.0f,
         [](const glm::vec3& p, const glm::vec3&, const glm::vec2&) { return p.x * p.z; }},
        {"mean of the channels", "    color = vec4(uvw.x, 0.0f, 3.0f * uvw.z, 1.0f);\r\n", 1.0f, 0.5f,
         [](const glm::vec3& p, const glm::vec3&, const glm::vec2&) { return (p.x + 3.0f * p.z) / 3.0f; }},
        {"blend amount 0 displaces by 0", "    color = vec4(vec3(uvw.x), 1.0f);\r\n", 0.5f, 0.0f,
         [](const glm::vec3&, const glm::vec3&, const glm::vec2&) { return 0.0f; }},
        {"no generator: height 0", nullptr, 1.0f, 1.0f,
         [](const glm::vec3&, const glm::vec3&, const glm::vec2&) { return 0.0f; }},
        {"normal mode", "    color = vec4(vec3(uvw.y + uvw.x), 1.0f);\r\n", 0.5f, 1.0f,
         [](const glm::vec3&, const glm::vec3& n, const glm::vec2&) { return n.y + n.x; }, MeshDisplacerBase::MODE_NORMAL},
        {"texture coordinate mode", "    color = vec4(vec3(uvw.x + uvw.z), 1.0f);\r\n", 0.5f, 1.0f,
         [](const glm::vec3&, const glm::vec3&, const glm::vec2& t) { return t.x + 0.5f; }, MeshDisplacerBase::MODE_UV},
        {"placed: the displacer's space", "    color = vec4(vec3(uvw.x), 1.0f);\r\n", 0.5f, 1.0f,
         [](const glm::vec3& p, const glm::vec3&, const glm::vec2&) { return 2.0f * p.x - 0.25f; },
         MeshDisplacerBase::MODE_POSITION, {0.25f, 0.0f, 0.0f}, {2.0f, 1.0f, 1.0f}},
    };
    for (const auto& c : cases)
    {
        const ObjectRef<Mesh> meshRef = Scene::CreatePlaneMesh(*m_scene, PLANE_FACTOR);
        ASSERT_TRUE(meshRef.isValid()) << c.name;
        // A copy, because the id is looked up once more after the mesh has been destroyed.
        const Mesh mesh = *meshRef.resolve();
        const uint vertexCount = (PLANE_FACTOR + 1) * (PLANE_FACTOR + 1);
        // Makes sure that the mesh owns a block of exactly this size, so that the reads below stay
        // within its own vertices.
        ASSERT_EQ(Geometry::Internal::FindVertexBlockSize(mesh.m_baseVertex), vertexCount) << c.name;
        // Taken before the update, to serve both as input of the reference and as proof later that
        // the update left the mesh alone.
        const std::vector<Vertex> source = ReadVertices(mesh.m_baseVertex, vertexCount);
        const std::vector<uint> sourceIndices = ReadIndices(mesh.m_firstIndex, mesh.m_indexCount);

        // Declared outside the if because the displacer is given pointers into it: it has to live
        // until the displacers are cleared at the end of the iteration.
        std::optional<TestGenerator> generator;
        if (c.body)
            generator.emplace(c.body);
        NoiseMeshDisplacer* displacer = m_system->addComponent<NoiseMeshDisplacer>(meshRef);
        ASSERT_NE(displacer, nullptr) << c.name;
        if (generator)
            displacer->addGenerator(&generator->m_shader, &generator->m_bindings);
        displacer->m_displaceAmount = c.amount;
        displacer->m_blendAmount = c.blend;
        displacer->m_mode = c.mode;
        displacer->m_translate = c.translate;
        displacer->m_scale = c.scale;
        ASSERT_EQ(frame(), ERROR_CODE_NONE) << c.name;

        // Dynamic blocks are found by mesh id. The mesh itself keeps pointing at its own data, so
        // the displaced copy can be reached only through this table.
        const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(mesh.m_id);
        ASSERT_NE(blocks, nullptr) << c.name;
        EXPECT_TRUE(blocks->m_used) << c.name;
        ASSERT_EQ(blocks->m_indexCount, mesh.m_indexCount) << c.name;
        EXPECT_NE(blocks->m_baseVertex, mesh.m_baseVertex) << c.name;
        EXPECT_EQ(ReadIndices(blocks->m_firstIndex, blocks->m_indexCount), sourceIndices)
            << c.name << ": indices stay relative to the base vertex, so they address the copies";

        const std::vector<Vertex> displaced = ReadVertices(blocks->m_baseVertex, vertexCount);
        std::vector<glm::vec3> expected(vertexCount);
        size_t wrongPositions = 0;
        for (uint v = 0; v < vertexCount; ++v)
        {
            // With amount 0.5, blend 1 and the height x, a vertex at x = 0.4 moves by 0.5 x 1 x
            // 0.4 = 0.2 along its source normal.
            expected[v] = source[v].m_position + c.amount * c.blend *
                                                     c.height(source[v].m_position, source[v].m_normal,
                                                              source[v].m_texcoords) *
                                                     source[v].m_normal;
            // Positions may differ by rounding between GPU and CPU, but texture coordinates are
            // only copied and must match exactly. Misses are counted so that a broken shader gives
            // one failure per case instead of thousands.
            if (glm::any(glm::greaterThan(glm::abs(displaced[v].m_position - expected[v]), glm::vec3(1e-5f))) ||
                displaced[v].m_texcoords != source[v].m_texcoords)
                ++wrongPositions;
        }
        EXPECT_EQ(wrongPositions, 0u) << c.name;

        // Built from the CPU's positions and not from those read back, so an error in the
        // displaced positions cannot hide in the reference normals.
        const std::vector<glm::vec3> normals = ReferenceNormals(expected, sourceIndices);
        float worst = 0.0f;
        for (uint v = 0; v < vertexCount; ++v)
            worst = std::max(worst, glm::length(displaced[v].m_normal - normals[v]));
        EXPECT_LT(worst, 2e-3f) << c.name << ": the normals of the displaced surface";

        const std::vector<Vertex> untouched = ReadVertices(mesh.m_baseVertex, vertexCount);
        // A bytewise comparison, which also covers the members that the checks above do not look
        // at.
        EXPECT_EQ(std::memcmp(untouched.data(), source.data(), source.size() * sizeof(Vertex)), 0)
            << c.name << ": the mesh's own vertices stay as they were";

        // Displacers go before the mesh they are attached to. Two updates then pass without a
        // displacer before the blocks have to be gone, which also keeps the cases from piling up
        // storage.
        m_system->clear();
        m_scene->destroyObject(meshRef);
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        EXPECT_EQ(Scene::s_dynamicMeshBlocks.find(mesh.m_id), nullptr) << c.name << ": unused blocks are freed";
    }
}

// A second displacer takes the first one's output as its source: its height is read at the
// displaced positions, and the blocks are the same ones.
TEST_F(GeometryGpuTest, ASecondDisplacerReadsTheFirstOnesBlocks)
{
    const ObjectRef<Mesh> meshRef = Scene::CreatePlaneMesh(*m_scene, PLANE_FACTOR);
    const Mesh mesh = *meshRef.resolve();
    TestGenerator heightX("    color = vec4(vec3(uvw.x), 1.0f);\r\n");
    TestGenerator heightY("    color = vec4(vec3(uvw.y), 1.0f);\r\n");
    // Added in the reverse of the order in which they must run, so that the result depends on
    // m_priority and not on the order of creation.
    NoiseMeshDisplacer* second = m_system->addComponent<NoiseMeshDisplacer>(meshRef);
    NoiseMeshDisplacer* first = m_system->addComponent<NoiseMeshDisplacer>(meshRef);
    ASSERT_TRUE(first && second);
    first->addGenerator(&heightX.m_shader, &heightX.m_bindings);
    first->m_displaceAmount = 0.5f;
    // The lower priority runs first. At x = 0.4 the first displacer gives y = 0.2 and the second
    // adds 0.2, which makes 0.4. The other way round, the second would read y = 0 and the result
    // would stay at 0.2.
    first->m_priority = 1.0f;
    second->addGenerator(&heightY.m_shader, &heightY.m_bindings);
    second->m_displaceAmount = 1.0f;
    second->m_priority = 2.0f;
    // Two frames: the second starts from the mesh's own data again and reuses the blocks.
    uint baseVertex = 0;
    for (int f = 0; f < 2; ++f)
    {
        ASSERT_EQ(frame(), ERROR_CODE_NONE);
        const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(mesh.m_id);
        ASSERT_NE(blocks, nullptr);
        // There is nothing to compare with until the first frame has stored its base vertex.
        if (f == 1)
        {
            EXPECT_EQ(blocks->m_baseVertex, baseVertex) << "steady frames reuse the blocks";
        }
        baseVertex = blocks->m_baseVertex;
        const uint vertexCount = (PLANE_FACTOR + 1) * (PLANE_FACTOR + 1);
        const std::vector<Vertex> source = ReadVertices(mesh.m_baseVertex, vertexCount);
        const std::vector<Vertex> displaced = ReadVertices(blocks->m_baseVertex, vertexCount);
        size_t wrong = 0;
        for (uint v = 0; v < vertexCount; ++v)
        {
            // First y = 0.5 x; the second adds its height y = 0.5 x again along the old normal.
            const glm::vec3 p = source[v].m_position;
            // The plane lies at y = 0, so y must equal x in both frames. Had the second frame
            // started from the displaced vertices, x = 0.4 would go from 0.4 to 0.6 and then to
            // 1.2.
            if (std::abs(displaced[v].m_position.y - p.x) > 1e-5f)
                ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << "frame " << f;
    }
}

// A mesh whose base vertex starts no block of the store has no vertices to copy: the storage
// message, no dynamic blocks, and the update goes on.
TEST_F(GeometryGpuTest, AMeshWithoutItsOwnVertexBlockStaysAsItWas)
{
    const ObjectRef<Mesh> plane = Scene::CreatePlaneMesh(*m_scene, 4);
    Mesh initial = *plane.resolve();
    // One vertex past the start of the plane's block: the address is valid in the buffer, but no
    // block begins there, so no block size can be found for it.
    initial.m_baseVertex += 1;
    const ObjectRef<Mesh> meshRef = m_scene->createObject<Mesh>(&initial);
    ASSERT_TRUE(meshRef.isValid());
    ASSERT_NE(m_system->addComponent<NoiseMeshDisplacer>(meshRef), nullptr);
    // Created after the setup, so that the count covers only messages of this one frame.
    LogCapture log;
    // Storage that cannot be had is reported in the log and not as an error of the update, so
    // other meshes would still be handled.
    EXPECT_EQ(frame(), ERROR_CODE_NONE);
    EXPECT_EQ(log.count("Failed to allocate dynamic mesh storage; cannot displace vertices (0x7: Out of memory)"), 1u);
    EXPECT_EQ(Scene::s_dynamicMeshBlocks.find(meshRef.resolve()->m_id), nullptr);
}

// A generator whose merge fails (a parameter named "main" swallows its entry point) stays in
// the displacement shader as an empty function: the shader still builds, the vertices are
// copied with height 0.
TEST_F(GeometryGpuTest, AGeneratorThatCannotBeMergedDisplacesByNothing)
{
    const ObjectRef<Mesh> meshRef = Scene::CreatePlaneMesh(*m_scene, 4);
    ASSERT_TRUE(meshRef.isValid());
    const Mesh mesh = *meshRef.resolve();
    // (4 + 1) x (4 + 1) vertices for a plane of 4 x 4 quads.
    const uint vertexCount = 25;
    const std::vector<Vertex> source = ReadVertices(mesh.m_baseVertex, vertexCount);
    // Merged properly, this body would give the height 1 everywhere and lift the whole plane, so
    // vertices that stay in place show that it did not run.
    TestGenerator generator("    color = vec4(1.0f);\r\n");
    Procedurals::Internal::SetBindingName(generator.m_bindings.m_entries[4], "main");
    NoiseMeshDisplacer* displacer = m_system->addComponent<NoiseMeshDisplacer>(meshRef);
    ASSERT_NE(displacer, nullptr);
    displacer->addGenerator(&generator.m_shader, &generator.m_bindings);
    displacer->m_displaceAmount = 1.0f;
    ASSERT_EQ(frame(), ERROR_CODE_NONE);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // The colour is an inout parameter, so the empty body leaves it as the caller passed it and
    // the call itself can remain in the shader.
    EXPECT_NE(displacer->m_shaderSource.find("void _tgen_0(in vec3 uvw, inout vec4 color)\r\n{\r\n}\r\n"),
              std::string::npos)
        << displacer->m_shaderSource;
    const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(mesh.m_id);
    ASSERT_NE(blocks, nullptr);
    const std::vector<Vertex> displaced = ReadVertices(blocks->m_baseVertex, vertexCount);
    // Compared exactly: a displacement of zero must not change the positions even by rounding.
    for (uint v = 0; v < vertexCount; ++v)
        EXPECT_EQ(displaced[v].m_position, source[v].m_position) << v;
}

namespace
{
    // The type and the unsigned value of "Params" in the GL program of the last CopyIndices
    // dispatch, as the kernel receives them, while it lives.
    class CopyIndicesProbe
    {
    public:
        // GLEW calls glDispatchCompute through this pointer, so replacing it catches the
        // dispatches made anywhere in the program while the probe lives.
        CopyIndicesProbe() : m_original(__glewDispatchCompute)
        {
            // The results are static and outlast a probe. Clearing them keeps a dispatch that
            // never came from passing on the values of the previous probe.
            s_type = 0;
            std::fill(std::begin(s_value), std::end(s_value), 0u);
            // Set before the hook goes in, since Dispatch forwards through it.
            s_original = m_original;
            __glewDispatchCompute = &Dispatch;
        }
        ~CopyIndicesProbe() { __glewDispatchCompute = m_original; }
        // A copy would put the original pointer back when it is destroyed, while the first probe
        // is still meant to be watching.
        CopyIndicesProbe(const CopyIndicesProbe&) = delete;
        CopyIndicesProbe& operator=(const CopyIndicesProbe&) = delete;

        // Static because a GL entry point carries no user data, so Dispatch has no object to write
        // to. For the same reason only one probe can be used at a time.
        static inline GLint s_type = 0;
        static inline GLuint s_value[4] = {};

    private:
        // Must keep the signature and calling convention of the GL entry point it stands in for.
        // It looks at the state before forwarding, when program and uniforms are just as the
        // kernel will see them.
        static void GLAPIENTRY Dispatch(GLuint x, GLuint y, GLuint z)
        {
            const Rendering::ComputePipelineState* state = Rendering::RenderInterface::s_computePipelineState;
            // Other kernels pass through unrecorded; a dispatch without a pipeline state or kernel
            // is forwarded too.
            if (state && state->getKernel() && std::strcmp(state->getKernel()->m_entryName, "CopyIndices") == 0)
            {
                GLint program = 0;
                glGetIntegerv(GL_CURRENT_PROGRAM, &program);
                const GLuint index = glGetProgramResourceIndex(GLuint(program), GL_UNIFORM, "Params");
                const GLenum property = GL_TYPE;
                // Asks the linked program for the declared type, which tells an integer uniform
                // from a float one even when the bits are equal.
                glGetProgramResourceiv(GLuint(program), GL_UNIFORM, index, 1, &property, 1, nullptr, &s_type);
                glGetUniformuiv(GLuint(program), glGetUniformLocation(GLuint(program), "Params"), s_value);
            }
            // Forwarded in every case, so the copy really happens and its result can be checked.
            s_original(x, y, z);
        }

        static inline PFNGLDISPATCHCOMPUTEPROC s_original = nullptr;
        PFNGLDISPATCHCOMPUTEPROC m_original;
    };
} // namespace

// The stream index reaches CopyIndices as an integer: a small index as the bits of a float
// would be a denormal, which a float path may flush to 0. Past the records it means none, and
// the indices are copied whole.
TEST_F(GeometryGpuTest, CopyIndicesTakesTheStreamIndexAsAnInteger)
{
    const ObjectRef<Mesh> meshRef = Scene::CreatePlaneMesh(*m_scene, 2);
    ASSERT_TRUE(meshRef.isValid());
    const Mesh mesh = *meshRef.resolve();
    Rendering::VertexDataStore& store = *Rendering::VertexDataStore::GetInstance();
    uint target = 0;
    // A block of the test's own as the destination, so the plane's indices stay intact for
    // comparison; it is given back at the end.
    ASSERT_TRUE(store.allocateIndexBlock(mesh.m_indexCount, target));
    const std::vector<uint> indices = ReadIndices(mesh.m_firstIndex, mesh.m_indexCount);
    // 1 << 20 is below 2^23, so as a float its exponent bits are all zero and it is a denormal.
    // NO_ID stands for no stream at all.
    for (uint streamIndex : {1u << 20, ObjectBase::NO_ID})
    {
        const CopyIndicesProbe probe;
        // The last value is the vertex count, (2 + 1) x (2 + 1) = 9 for a plane of 2 x 2 quads.
        const Geometry::Internal::SourceMeshRange source{mesh.m_firstIndex, mesh.m_baseVertex, mesh.m_indexCount, 9};
        ASSERT_EQ(Geometry::Internal::CopyDynamicIndexStreams(source, {target, 0, mesh.m_indexCount, streamIndex}),
                  ERROR_CODE_NONE)
            << streamIndex;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << streamIndex;
        EXPECT_EQ(CopyIndicesProbe::s_type, GLint(GL_UNSIGNED_INT_VEC4)) << streamIndex;
        EXPECT_EQ(CopyIndicesProbe::s_value[0], streamIndex);
        EXPECT_EQ(ReadIndices(target, mesh.m_indexCount), indices) << streamIndex;
    }
    store.freeIndexBlock(target);
}

namespace
{
    // A closed fan of triangles around a centre vertex (vertex 0) on the unit circle of the
    // x-z plane, facing +y, turned by the rotation.
    void MakeFan(uint triangleCount, const glm::mat3& rotation, std::vector<Vertex>& vertices,
                 std::vector<uint>& indices)
    {
        // Everything but the position is zero, so a correct normal in the output can come only
        // from the normals pass.
        const auto vertex = [&](const glm::vec3& position) {
            return Vertex{rotation * position, 0.0f, glm::vec3(0.0f), 0.0f, glm::vec2(0.0f), glm::vec2(0.0f)};
        };
        vertices = {vertex(glm::vec3(0.0f))};
        indices.clear();
        for (uint k = 0; k < triangleCount; ++k)
        {
            const float angle = 2.0f * glm::pi<float>() * float(k) / float(triangleCount);
            vertices.push_back(vertex(glm::vec3(std::cos(angle), 0.0f, std::sin(angle))));
            // The modulo closes the fan: with 3 triangles, k = 2 gives (0, 1, 3), back to the
            // first rim vertex. Naming the next rim vertex before the current one makes the face
            // look towards +y.
            indices.insert(indices.end(), {0u, (k + 1) % triangleCount + 1, k + 1});
        }
    }

    // A mesh of the scene over blocks of the vertex data store that hold the geometry; the
    // blocks go with the mesh.
    ObjectRef<Mesh> UploadMesh(Scene& scene, const std::vector<Vertex>& vertices, const std::vector<uint>& indices)
    {
        // Returns an invalid reference when the store has no room, and then leaves no block
        // behind.
        Rendering::VertexDataStore& store = *Rendering::VertexDataStore::GetInstance();
        Mesh initial;
        if (!store.allocateVertexBlock(uint(vertices.size()), initial.m_baseVertex))
            return {};
        if (!store.allocateIndexBlock(uint(indices.size()), initial.m_firstIndex))
        {
            // The vertex block has no mesh yet that would release it.
            store.freeVertexBlock(initial.m_baseVertex);
            return {};
        }
        initial.m_indexCount = uint(indices.size());
        // Encloses the unit circle however it is turned, so the same bounds fit each fan.
        initial.m_boundsMin = glm::vec3(-1.0f);
        initial.m_boundsMax = glm::vec3(1.0f);
        // Goes through a staging buffer because a copy between buffers also works when the
        // target's storage does not allow direct updates from the CPU. The staging buffer can be
        // deleted at once, as GL completes the copy already issued.
        const auto copy = [](const void* data, size_t size, GLuint target, size_t offset) {
            GLuint staging = 0;
            glCreateBuffers(1, &staging);
            glNamedBufferData(staging, GLsizeiptr(size), data, GL_STATIC_DRAW);
            glCopyNamedBufferSubData(staging, target, 0, GLintptr(offset), GLsizeiptr(size));
            glDeleteBuffers(1, &staging);
        };
        // The store hands out offsets in elements, while GL wants bytes.
        copy(vertices.data(), vertices.size() * sizeof(Vertex), store.m_vertexBuffer->getBuffer(),
             size_t(initial.m_baseVertex) * sizeof(Vertex));
        copy(indices.data(), indices.size() * sizeof(uint), store.m_indexBuffer->getBuffer(),
             size_t(initial.m_firstIndex) * sizeof(uint));
        // From here on the blocks belong to the mesh, and the release function returns them when
        // it is destroyed.
        return scene.createObject<Mesh>(&initial, Scene::ReleaseMeshBlocks, nullptr);
    }
} // namespace

// Smooth normals of fans around one vertex, whatever its number of triangles: the centre and
// every rim vertex get the fan's own normal, aligned with an axis or tilted (negative parts
// carry through the words of a sum).
TEST_F(GeometryGpuTest, NormalsOfFansHoldForAnyNumberOfTriangles)
{
    // glm::rotate multiplies on the right, so a point is turned by -0.35 about z first and by 0.6
    // about x after that.
    const glm::mat3 tilt = glm::mat3(glm::rotate(glm::rotate(glm::mat4(1.0f), 0.6f, glm::vec3(1.0f, 0.0f, 0.0f)),
                                                 -0.35f, glm::vec3(0.0f, 0.0f, 1.0f)));
    const struct
    {
        const char* name;
        glm::mat3 rotation;
    } rotations[] = {{"aligned", glm::mat3(1.0f)}, {"tilted", tilt}};
    // The centre belongs to all triangles and sums that many unit normals, while a rim vertex
    // belongs to just two. The counts therefore stretch the sum at the centre from 3 to 1000.
    for (uint triangleCount : {3u, 255u, 256u, 1000u})
        for (const auto& r : rotations)
        {
            SCOPED_TRACE(testing::Message() << triangleCount << " triangles, " << r.name);
            std::vector<Vertex> vertices;
            std::vector<uint> indices;
            MakeFan(triangleCount, r.rotation, vertices, indices);
            const ObjectRef<Mesh> meshRef = UploadMesh(*m_scene, vertices, indices);
            ASSERT_TRUE(meshRef.isValid());
            const uint meshId = meshRef.resolve()->m_id;
            // Without a generator the height is 0 and the fan keeps its shape, but the dynamic
            // blocks are still made and their normals recomputed.
            NoiseMeshDisplacer* displacer = m_system->addComponent<NoiseMeshDisplacer>(meshRef);
            ASSERT_NE(displacer, nullptr);
            ASSERT_EQ(frame(), ERROR_CODE_NONE);
            const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(meshId);
            ASSERT_NE(blocks, nullptr);
            const std::vector<Vertex> out = ReadVertices(blocks->m_baseVertex, uint(vertices.size()));
            // A fan is flat, so one normal holds for all its vertices: +y when aligned, about
            // (0.34, 0.78, 0.53) when tilted.
            const glm::vec3 expected = r.rotation * glm::vec3(0.0f, 1.0f, 0.0f);
            EXPECT_LT(glm::length(out[0].m_normal - expected), 1e-3f)
                << "centre (" << out[0].m_normal.x << ", " << out[0].m_normal.y << ", " << out[0].m_normal.z << ")";
            float worstRim = 0.0f;
            for (size_t v = 1; v < out.size(); ++v)
                worstRim = std::max(worstRim, glm::length(out[v].m_normal - expected));
            EXPECT_LT(worstRim, 2e-3f) << "rim";
            m_system->clear();
            m_scene->destroyObject(meshRef);
        }
}

// The update's debug groups: only its own without components; with a displaced mesh the
// displacer pass, the displacer and the normals pass inside it.
TEST_F(GeometryGpuTest, DebugGroupsNameThePassesThatRan)
{
    // Static because a lambda passed to GL as a plain function pointer cannot capture a local
    // list.
    static std::vector<std::string> s_groups;
    s_groups.clear();
    glEnable(GL_DEBUG_OUTPUT);
    // Messages then arrive inside the GL call that causes them, so the list is complete as soon as
    // the update returns.
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    // Lets through messages of any severity, including the notifications by which pushed groups
    // announce themselves.
    glDebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DONT_CARE, 0, nullptr, GL_TRUE);
    glDebugMessageCallback(
        [](GLenum, GLenum type, GLuint, GLenum, GLsizei, const GLchar* message, const void*) {
            if (type == GL_DEBUG_TYPE_PUSH_GROUP)
                s_groups.emplace_back(message);
        },
        nullptr);
    // The groups of one update, without those of the frame start.
    const auto update = [this]() {
        EXPECT_EQ(BeginFrame(), ERROR_CODE_NONE);
        // Returning the list by value lets the three results be kept side by side while the shared
        // list is reused.
        s_groups.clear();
        EXPECT_EQ(m_system->update(*m_scene, 0.0f), ERROR_CODE_NONE);
        return s_groups;
    };
    const std::vector<std::string> empty = update();

    // A mesh with only a dissolve displacer has no dynamic blocks, hence no normals pass.
    const ObjectRef<Mesh> meshRef = Scene::CreatePlaneMesh(*m_scene, 2);
    DissolveMeshDisplacer* dissolve = m_system->addComponent<DissolveMeshDisplacer>(meshRef);
    ASSERT_NE(dissolve, nullptr);
    const std::vector<std::string> dissolved = update();
    EXPECT_NE(Scene::GetDissolveShader(meshRef.resolve()->m_id), nullptr);
    // Removed so that the last update sees only the noise displacer.
    dissolve->release();
    ASSERT_NE(m_system->addComponent<NoiseMeshDisplacer>(meshRef), nullptr);
    const std::vector<std::string> displaced = update();
    // Detached before the lists are checked, so a failed ASSERT below cannot leave the callback
    // installed for later tests.
    glDebugMessageCallback(nullptr, nullptr);
    glDisable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    glDisable(GL_DEBUG_OUTPUT);

    EXPECT_EQ(empty, (std::vector<std::string>{"UpdateGeometry"}));
    // Only the presence of a name is checked here, not its position or how often it occurs, unlike
    // the exact lists expected of the other two updates.
    const auto has = [&](const char* name) {
        return std::find(displaced.begin(), displaced.end(), name) != displaced.end();
    };
    ASSERT_FALSE(displaced.empty());
    EXPECT_EQ(displaced.front(), "UpdateGeometry");
    for (const char* name : {"MeshDisplacers", "NoiseDisplacer", "GenerateNormals"})
        EXPECT_TRUE(has(name)) << name;
    EXPECT_FALSE(has("MeshGenerators"));
    EXPECT_EQ(dissolved, (std::vector<std::string>{"UpdateGeometry", "MeshDisplacers"}));
}

// Field textures are cached by size in a static map, and a flush drops those that nobody has
// acquired since the flush before. A user therefore has to acquire its texture again each frame to
// keep it.
TEST_F(GeometryGpuTest, FieldTexturesLiveWhileSomeoneAcquiresThemEveryFrame)
{
    EXPECT_EQ(GeometrySystem::FlushSDFCache(), ERROR_CODE_NONE) << "an empty cache";
    Rendering::Texture3D& first = Geometry::Internal::AcquireFieldTexture(8, 4, 2);
    Rendering::Texture3D& again = Geometry::Internal::AcquireFieldTexture(8, 4, 2);
    Rendering::Texture3D& other = Geometry::Internal::AcquireFieldTexture(8, 4, 3);
    EXPECT_EQ(&first, &again) << "one size, one texture";
    EXPECT_NE(&first, &other);
    EXPECT_NE(first.getTexture(), 0u);
    EXPECT_EQ(first.getTexelFormat(), Rendering::TEXEL_FORMAT_R16F);
    EXPECT_EQ(first.m_depth, 2u);
    EXPECT_EQ(first.m_samplerState, &Rendering::SamplerState::s_linearSamplerState);
    ASSERT_EQ(GeometrySystem::s_fieldTextures.size(), 2u);

    // Flushed once: both survive the frame they were acquired in; only (8, 4, 2) is acquired
    // in the next, so the next flush drops the other.
    EXPECT_EQ(GeometrySystem::FlushSDFCache(), ERROR_CODE_NONE);
    EXPECT_EQ(GeometrySystem::s_fieldTextures.size(), 2u);
    EXPECT_EQ(&Geometry::Internal::AcquireFieldTexture(8, 4, 2), &first);
    EXPECT_EQ(GeometrySystem::FlushSDFCache(), ERROR_CODE_NONE);
    ASSERT_EQ(GeometrySystem::s_fieldTextures.size(), 1u);
    // The key holds the size, so a depth of 2 shows that the survivor is (8, 4, 2) and not (8, 4,
    // 3).
    EXPECT_EQ(GeometrySystem::s_fieldTextures.begin()->first.m_z, 2u);

    // Clearing the system empties the cache at once, even though the remaining texture was
    // acquired after the last flush but one.
    m_system->clear();
    EXPECT_TRUE(GeometrySystem::s_fieldTextures.empty());
}

// A plane seen from above, dissolved by one non-stochastic dissolve displacer and drawn: the
// depth target tells which pixels are left.
TEST_F(GeometryGpuTest, DissolvedPixelsLeaveTheFrame)
{
    LookDownFromAbove();
    // Gives 1 only where the coordinate is exactly zero, which makes it a detector: a constant
    // zero coordinate dissolves the whole plane, a real position leaves it visible.
    TestGenerator atOrigin("    color = vec4(vec3(uvw == vec3(0.0f) ? 1.0f : 0.0f), 1.0f);\r\n");
    // The first two cases show the blend without a generator: amount 0 keeps the plane, amount 1
    // removes it. The others keep amount 1 and vary the modes, so the generator's answer alone
    // decides; the modes 7 and 9 are expected to yield a zero coordinate.
    const struct
    {
        const char* name;
        uint blendMode;
        float amount;
        uint dissolveMode;
        uint wrapMode;
        bool generator;
        bool visible;
    } cases[] = {
        {"Subtract, amount 0", 3, 0.0f, 0, 0, false, true},
        {"Subtract, amount 1", 3, 1.0f, 0, 0, false, false},
        {"world position: uvw is not 0", 3, 1.0f, 2, 1, true, true},
        {"wrap mode 7: uvw (0, 0, 0)", 3, 1.0f, 2, 7, true, false},
        {"dissolve mode 9: uvw (0, 0, 0)", 3, 1.0f, 9, 1, true, false},
    };
    const ObjectRef<Mesh> meshRef = Scene::CreatePlaneMesh(*m_scene, 1);
    // The offset puts the middle of the plane at (0.3, 0, 0.3), the point whose pixel is read
    // below. At the world origin the position itself would be zero and could not be told from a
    // missing coordinate.
    addInstance(meshRef, glm::translate(glm::mat4(1.0f), {0.3f, 0.0f, 0.3f}) *
                             glm::scale(glm::mat4(1.0f), glm::vec3(5.0f)));
    // A stochastic dissolve could keep or drop a single pixel by chance, so the flag must be off
    // for one pixel to decide a case.
    ASSERT_FALSE(meshRef.resolve()->m_flags & Mesh::MESH_FLAG_STOCHASTIC_DISSOLVE);
    for (const auto& c : cases)
    {
        // Drops the displacer of the previous case, so that each case is drawn with exactly one;
        // mesh and instance are kept.
        m_system->clear();
        DissolveMeshDisplacer* displacer = m_system->addComponent<DissolveMeshDisplacer>(meshRef);
        ASSERT_NE(displacer, nullptr) << c.name;
        displacer->m_blendMode = c.blendMode;
        displacer->m_blendAmount = c.amount;
        displacer->m_dissolveMode = c.dissolveMode;
        displacer->m_dissolveWrapMode = c.wrapMode;
        if (c.generator)
            displacer->addGenerator(&atOrigin.m_shader, &atOrigin.m_bindings);
        for (int f = 0; f < 2; ++f)
        {
            ASSERT_EQ(frame(), ERROR_CODE_NONE) << c.name;
            ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE) << c.name;
        }
        const std::vector<float> depth = ReadTexture(GeometryBuffer::Get(Rendering::GBUFFER_DEPTH), SIZE, SIZE, 1);
        const glm::uvec2 centre = GroundPixel(0.3f, 0.3f);
        // Rows follow one another in the array, so a pixel is found at y x SIZE + x.
        const float centreDepth = depth[size_t(centre.y) * SIZE + centre.x];
        // Depth stays at the far value 1 where nothing was drawn, so anything below it means that
        // the plane is still there.
        EXPECT_EQ(centreDepth < 1.0f, c.visible) << c.name << ": depth " << centreDepth;
    }
}
