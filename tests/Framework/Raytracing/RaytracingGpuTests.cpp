/*
 * Runs a TriangleStream on a GL context and compares what it leaves in its GPU buffers with values
 * worked out on the CPU. The fixture puts meshes into the shared vertex data store, wraps them in
 * render instances, hands those to capture and reads triangles, shape records, instance constants,
 * box and count back through Read. The GPU draws a mesh by first index and base vertex, while
 * WorldCorners transforms the positions kept in the same TestMesh. A stream needs create before
 * clear or capture, and captures pile up until the next clear. Growth follows counts read back
 * from earlier captures, so its test steps frames and forges the ring.
 */
#include "../ContainerTestSupport.h"
#include "../Rendering/CommandTestSupport.h"
#include "../Rendering/VertexDataStoreTestSupport.h"

#include "Raytracing/Raytracing.h"
#include "RenderInstance.h"
#include "Rendering/VertexDataStore.h"

#include <GL/glew.h>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <utility>
#include <vector>

using Raytracing::CapturedTriangle;
using Raytracing::TriangleStream;
using TestSupport::LogCapture;

namespace
{
    // Both constants are fragments that LogCapture looks for in the log. When the stream's wording
    // changes they have to change too, or the counts drop to 0.
    constexpr const char* REGROWTH_WARNING = "Performance warning: re-allocating required triangle capture storage";
    constexpr const char* SHAPE_LIMIT_WARNING = "shapes between clears";
    // Keys that no scene table holds, so the draw commands come from the instances themselves.
    constexpr uint TEST_MESH_ID = 0xFFFFFF00u;

    using Vertex = TestSupport::StoreVertex;

    // A mesh in the shared vertex data store, with its data kept for the CPU transform.
    struct TestMesh
    {
        // The indices count from 0 within m_positions, without the base vertex, so CPU code can
        // look a corner up directly.
        std::vector<glm::vec3> m_positions;
        std::vector<uint> m_indices;
        // Both offsets are in elements of the shared buffers, not in bytes: upload multiplies them
        // by 4 and by sizeof(Vertex) for its writes, while Instance passes them on as they are.
        uint m_firstIndex = 0;
        uint m_baseVertex = 0;
    };

    // Every test starts with a new m_stream on which create has not been called yet, so a test
    // calls create itself or checks how the stream refuses work.
    class TriangleStreamTest : public TestSupport::CommandGpuTest
    {
    protected:
        void SetUp() override
        {
            // A fatal assertion in the base SetUp leaves only that function. Without the check
            // after it, the store would be created on a fixture that is half set up.
            CommandGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            // The store has to hold the largest upload of these tests, the 600 x 500 grid with
            // 301,101 vertices and 1,800,000 indices.
            ASSERT_EQ(Rendering::VertexDataStore::Create(0x60000, 0x200000, 64), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            // The stream is a fixture member, so its destructor runs only after TearDown.
            // Destroying it here releases its GL objects before the store goes and before the base
            // fixture is torn down. Some tests reach this with a stream never created or already
            // destroyed, so destroy has to accept both.
            m_stream.destroy();
            EXPECT_EQ(Rendering::VertexDataStore::Destroy(), ERROR_CODE_NONE);
            CommandGpuTest::TearDown();
        }

        // Reserves a vertex block and an index block in the store, writes the data there and
        // returns the mesh with its offsets. Failed allocations are reported by EXPECT rather than
        // ASSERT, because ASSERT can only be used in a function that returns void.
        TestMesh upload(std::vector<glm::vec3> positions, std::vector<uint> indices)
        {
            TestMesh mesh{std::move(positions), std::move(indices)};
            Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
            EXPECT_TRUE(store->allocateVertexBlock(uint(mesh.m_positions.size()), mesh.m_baseVertex));
            EXPECT_TRUE(store->allocateIndexBlock(uint(mesh.m_indices.size()), mesh.m_firstIndex));
            std::vector<Vertex> vertices(mesh.m_positions.size());
            for (size_t i = 0; i < vertices.size(); ++i)
                vertices[i].m_position = mesh.m_positions[i];
            // The base vertex is widened to GLintptr before the multiplication, so the byte offset
            // is not computed in 32 bits. Vertex fields other than the position keep their
            // defaults.
            glNamedBufferSubData(store->m_vertexBuffer->getBuffer(), GLintptr(mesh.m_baseVertex) * GLintptr(sizeof(Vertex)),
                                 GLsizeiptr(vertices.size() * sizeof(Vertex)), vertices.data());
            glNamedBufferSubData(store->m_indexBuffer->getBuffer(), GLintptr(mesh.m_firstIndex) * 4,
                                 GLsizeiptr(mesh.m_indices.size() * 4), mesh.m_indices.data());
            return mesh;
        }

        // Random triangles over their own vertices in [-1, 1]^3.
        TestMesh uploadRandom(uint triangleCount, uint seed)
        {
            std::mt19937 generator(seed);
            std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
            // Two vertices more than triangles, so 12 triangles draw their 36 indices from 14
            // vertices. Indices repeat: neighbours share vertices, and a triangle may name one
            // vertex twice, which still counts as a primitive to capture.
            const uint vertexCount = triangleCount + 2;
            std::vector<glm::vec3> positions(vertexCount);
            for (glm::vec3& position : positions)
                position = {coordinate(generator), coordinate(generator), coordinate(generator)};
            std::uniform_int_distribution<uint> vertex(0, vertexCount - 1);
            std::vector<uint> indices(3 * triangleCount);
            for (uint& index : indices)
                index = vertex(generator);
            return upload(std::move(positions), std::move(indices));
        }

        // A flat grid of `columns` x `rows` quads, two triangles each.
        TestMesh uploadGrid(uint columns, uint rows)
        {
            // Vertices lie row by row in the plane y = 0, with x and z running from exactly 0 to
            // exactly 1. The growth test relies on that when it compares the box without a
            // tolerance.
            std::vector<glm::vec3> positions;
            positions.reserve(size_t(columns + 1) * (rows + 1));
            for (uint y = 0; y <= rows; ++y)
                for (uint x = 0; x <= columns; ++x)
                    positions.emplace_back(float(x) / float(columns), 0.0f, float(y) / float(rows));
            std::vector<uint> indices;
            indices.reserve(size_t(columns) * rows * 6);
            for (uint y = 0; y < rows; ++y)
                for (uint x = 0; x < columns; ++x)
                {
                    // A row holds columns + 1 vertices. With 3 columns, the quad at x = 2, y = 1
                    // has corner 1 * 4 + 2 = 6 and yields the triangles 6, 10, 7 and 7, 10, 11.
                    const uint corner = y * (columns + 1) + x;
                    for (const uint index : {corner, corner + columns + 1, corner + 1, corner + 1,
                                             corner + columns + 1, corner + columns + 2})
                        indices.push_back(index);
                }
            return upload(std::move(positions), std::move(indices));
        }

        // Builds an opaque, ray-traced instance of the whole mesh. The previous matrix equals the
        // current one, so the instance is at rest, and fields not set here stay zero.
        static Rendering::RenderInstance Instance(const TestMesh& mesh, const glm::mat4& world, uint material = 0)
        {
            Rendering::RenderInstance instance{};
            instance.m_flags = Rendering::RENDER_INSTANCE_FLAG_RAYTRACED;
            instance.m_firstIndex = mesh.m_firstIndex;
            instance.m_baseVertex = mesh.m_baseVertex;
            instance.m_indexCount = uint(mesh.m_indices.size());
            instance.m_opacity = 1.0f;
            instance.m_meshId = TEST_MESH_ID;
            instance.m_materialId = material;
            instance.m_worldMatrix = world;
            instance.m_previousWorldMatrix = world;
            return instance;
        }

        // What the application does between two frames: the pools are fenced, the frame number
        // moves on and the next slot's pools are handed out from the start.
        void nextFrame()
        {
            // The slot is asked for twice on purpose: this call must come before the frame count
            // moves on, so that the fences go to the pools just used, and the one below must come
            // after it.
            Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
            // Waiting for the GPU completes the earlier captures, so their counts can be read back
            // and the fences have been passed by the time a pool comes round again.
            glFinish();
            ++m_application->m_frameCount;
            Rendering::RenderInterface::BeginFramePools(Rendering::GetFrameSlot());
        }

        // Copies `count` elements of T starting at element `first`; both are in elements, and T
        // has to match the layout the shaders write.
        template <typename T>
        static std::vector<T> Read(const Rendering::BufferBase& buffer, uint first, uint count)
        {
            // Shader writes are only sure to show up in glGetNamedBufferSubData after a memory
            // barrier, so this must stay ahead of the read.
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glFinish();
            std::vector<T> elements(count);
            if (count != 0)
                glGetNamedBufferSubData(buffer.getBuffer(), GLintptr(first) * GLintptr(sizeof(T)),
                                        GLsizeiptr(count) * GLsizeiptr(sizeof(T)), elements.data());
            return elements;
        }

        // Reads the number of triangles stored, which stops at the capacity. The number the stream
        // needed can be higher and travels through the read-back ring instead.
        uint triangleCount() { return Read<uint>(m_stream.m_triangleCountBuffer, 0, 1)[0]; }

        // Every buffer of the read-back ring made to say the stream needs `count` triangles.
        void forgeRequiredCount(uint count)
        {
            // All buffers of the ring get the value, so it does not matter which one the next
            // capture reads. This makes the stream grow without a mesh of that size.
            for (Rendering::StorageBuffer<uint>& buffer : m_stream.m_asyncReadbackBuffers)
                glClearNamedBufferData(buffer.getBuffer(), GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &count);
            glFinish();
        }

        TriangleStream m_stream;
    };

    // The corners of triangle `primitive` of a mesh placed at `world`.
    std::array<glm::vec3, 3> WorldCorners(const TestMesh& mesh, const glm::mat4& world, uint primitive)
    {
        std::array<glm::vec3, 3> corners;
        // Corners come out in index order, matching m_v0, m_v1 and m_v2 of a captured triangle.
        // The base vertex is not added, because the kept positions start at 0.
        for (uint k = 0; k < 3; ++k)
            corners[k] = glm::vec3(world * glm::vec4(mesh.m_positions[mesh.m_indices[3 * primitive + k]], 1.0f));
        return corners;
    }

    // Makes a random translation, rotation and scale, applied to a point in the reverse order:
    // scale first, translation last. The order in which constructor arguments draw from the
    // generator is left to the compiler, so matrices can differ between builds; the test compares
    // against the same matrix it hands to the stream.
    glm::mat4 Placement(std::mt19937& generator)
    {
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        // Each random component lies in [-1, 1), so adding 1.5 keeps the axis z at 0.5 or above
        // and normalize never gets a zero vector.
        const glm::vec3 axis = glm::normalize(glm::vec3(unit(generator), unit(generator), unit(generator)) +
                                              glm::vec3(0.0f, 0.0f, 1.5f));
        glm::mat4 world = glm::translate(glm::mat4(1.0f), 5.0f * glm::vec3(unit(generator), unit(generator), unit(generator)));
        world = glm::rotate(world, 3.0f * unit(generator), axis);
        // The factors stay positive, about 0.5 to 2.5 in x, 1 in y and 0.25 to 0.75 in z. No mesh
        // is flattened or mirrored, and unequal factors reveal mixed-up axes.
        return glm::scale(world, glm::vec3(1.5f + unit(generator), 1.0f, 0.5f + 0.25f * unit(generator)));
    }
}

// A capture or clear before create records nothing and says why.
TEST_F(TriangleStreamTest, AStreamThatWasNotCreatedRefusesWork)
{
    const TestMesh mesh = uploadRandom(4, 1);
    const Rendering::RenderInstance instance = Instance(mesh, glm::mat4(1.0f));
    const LogCapture log;
    EXPECT_EQ(m_stream.clear(), ERROR_CODE_NOT_INITIALIZED);
    EXPECT_EQ(m_stream.capture(&instance, 1), ERROR_CODE_NOT_INITIALIZED);
    // One message each for the clear and the capture.
    EXPECT_EQ(log.count("The triangle stream was not created properly"), 2u);
    EXPECT_EQ(m_stream.m_shapeCount, 0u);
    EXPECT_EQ(m_stream.m_asyncReadback.m_ringIndex, Rendering::AsyncReadback<uint>::NOT_STARTED);
}

// A new stream is empty at the initial capacity; a capture of no instance records nothing and
// leaves the read-back ring where it was.
TEST_F(TriangleStreamTest, ZeroInstancesRecordNothing)
{
    ASSERT_EQ(m_stream.create(), ERROR_CODE_NONE);
    EXPECT_EQ(m_stream.getTriangleCapacity(), TriangleStream::maxTriangleCount);
    EXPECT_EQ(m_stream.m_shapeBuffer.getElementCount(), TriangleStream::maxShapeCount);
    EXPECT_EQ(m_stream.m_meshDataBuffer.getElementCount(), TriangleStream::maxShapeCount);
    for (const Rendering::BufferBase* bounds :
         {&m_stream.m_minBoundsXBuffer, &m_stream.m_minBoundsYBuffer, &m_stream.m_minBoundsZBuffer,
          &m_stream.m_maxBoundsXBuffer, &m_stream.m_maxBoundsYBuffer, &m_stream.m_maxBoundsZBuffer})
        EXPECT_EQ(bounds->getElementCount(), TriangleStream::maxTriangleCount);

    // Taken before the capture, so the comparison at the end shows that an empty capture reserves
    // no draw command from this slot's pool.
    const uint drawOffset = Rendering::RenderInterface::s_drawCommandBufferPool[Rendering::GetFrameSlot()].m_allocationOffset;
    // A null pointer is accepted here because the count is 0.
    EXPECT_EQ(m_stream.capture(nullptr, 0), ERROR_CODE_NONE);
    EXPECT_EQ(m_stream.m_shapeCount, 0u);
    EXPECT_EQ(triangleCount(), 0u);
    // No clear has run yet, so the zero box read here is the one that create left behind.
    const Raytracing::StreamBounds bounds = Read<Raytracing::StreamBounds>(m_stream.m_aabbBuffer, 0, 1)[0];
    EXPECT_EQ(bounds.m_min, glm::vec4(0.0f));
    EXPECT_EQ(bounds.m_max, glm::vec4(0.0f));
    EXPECT_EQ(m_stream.m_asyncReadback.m_ringIndex, Rendering::AsyncReadback<uint>::NOT_STARTED);
    // The ring's buffers are not made by create. The first one has a GL name only once a capture
    // has had something to record, as the destroy test shows.
    EXPECT_EQ(m_stream.m_asyncReadbackBuffers[0].getBuffer(), 0u);
    EXPECT_EQ(Rendering::RenderInterface::s_drawCommandBufferPool[Rendering::GetFrameSlot()].m_allocationOffset,
              drawOffset);
}

// Instances whose meshes have no triangle are shapes of their own but store no triangle, and
// the box stays all zeros instead of taking the reductions' infinities.
TEST_F(TriangleStreamTest, InstancesWithoutTrianglesLeaveTheBoxEmpty)
{
    const TestMesh mesh = uploadRandom(2, 9);
    Rendering::RenderInstance instances[2] = {Instance(mesh, glm::mat4(1.0f)), Instance(mesh, glm::mat4(1.0f))};
    // An index count of 0 draws nothing, yet the capture still gives the instance a shape number,
    // hence two shapes and no triangles.
    for (Rendering::RenderInstance& instance : instances)
        instance.m_indexCount = 0;
    ASSERT_EQ(m_stream.create(), ERROR_CODE_NONE);
    ASSERT_EQ(m_stream.capture(instances, 2), ERROR_CODE_NONE);
    EXPECT_EQ(m_stream.m_shapeCount, 2u);
    EXPECT_EQ(triangleCount(), 0u);
    const Raytracing::StreamBounds bounds = Read<Raytracing::StreamBounds>(m_stream.m_aabbBuffer, 0, 1)[0];
    EXPECT_EQ(bounds.m_min, glm::vec4(0.0f));
    EXPECT_EQ(bounds.m_max, glm::vec4(0.0f));
}

// Triangles, shape records, instance constants and the box of a few placed meshes read back as
// the CPU places the same meshes; a clear empties the box again.
TEST_F(TriangleStreamTest, CapturedRecordsEqualACpuTransform)
{
    const std::vector<TestMesh> meshes = {uploadRandom(12, 2), uploadRandom(7, 3), uploadGrid(3, 2)};
    std::mt19937 generator(4);
    std::vector<Rendering::RenderInstance> instances;
    std::vector<const TestMesh*> instanceMeshes;
    // The seven instances cycle through the three meshes, so shapes 0, 3 and 6 share the first
    // one. With 12, 7 and 12 triangles per mesh the total is 12 + 7 + 12 + 12 + 7 + 12 + 12 = 74.
    // Each gets a material of its own, 100 to 106, to tell the records apart.
    for (uint i = 0; i < 7; ++i)
    {
        instanceMeshes.push_back(&meshes[i % meshes.size()]);
        instances.push_back(Instance(*instanceMeshes.back(), Placement(generator), 100 + i));
    }
    // Two instances leave the defaults: shape 3 has a different opacity, and shape 5 lacks the
    // ray-traced flag. Shape 5 is still captured; only word 15 of its constants tells it apart.
    instances[3].m_opacity = 0.25f;
    instances[5].m_flags = 0;

    ASSERT_EQ(m_stream.create(), ERROR_CODE_NONE);
    ASSERT_EQ(m_stream.clear(), ERROR_CODE_NONE);
    ASSERT_EQ(m_stream.capture(instances.data(), uint(instances.size())), ERROR_CODE_NONE);
    EXPECT_EQ(m_stream.m_shapeCount, instances.size());

    uint expectedCount = 0;
    // Starting from opposite infinities, the first corner sets both bounds. The w components of
    // the GPU box are not part of this comparison.
    glm::vec3 lower(INFINITY);
    glm::vec3 upper(-INFINITY);
    std::map<std::pair<uint, uint>, std::array<glm::vec3, 3>> expected;
    for (uint shape = 0; shape < instances.size(); ++shape)
    {
        const TestMesh& mesh = *instanceMeshes[shape];
        const uint primitives = uint(mesh.m_indices.size() / 3);
        expectedCount += primitives;
        for (uint primitive = 0; primitive < primitives; ++primitive)
        {
            const std::array<glm::vec3, 3> corners = WorldCorners(mesh, instances[shape].m_worldMatrix, primitive);
            expected[{shape, primitive}] = corners;
            for (const glm::vec3& corner : corners)
            {
                lower = glm::min(lower, corner);
                upper = glm::max(upper, corner);
            }
        }
    }

    ASSERT_EQ(triangleCount(), expectedCount);
    const std::vector<CapturedTriangle> triangles = Read<CapturedTriangle>(m_stream.m_triangleBuffer, 0, expectedCount);
    // Triangles are found by shape and primitive instead of by slot, so the test does not depend
    // on the order in which the GPU stored them.
    std::map<std::pair<uint, uint>, uint> seen;
    for (uint slot = 0; slot < expectedCount; ++slot)
    {
        const CapturedTriangle& triangle = triangles[slot];
        const auto found = expected.find({triangle.m_shapeIndex, triangle.m_primitiveIndex});
        ASSERT_NE(found, expected.end()) << "slot " << slot << ": shape " << triangle.m_shapeIndex << ", primitive "
                                         << triangle.m_primitiveIndex;
        ++seen[found->first];
        const glm::vec3 corners[3] = {triangle.m_v0, triangle.m_v1, triangle.m_v2};
        for (uint k = 0; k < 3; ++k)
            for (uint axis = 0; axis < 3; ++axis)
                EXPECT_NEAR(corners[k][axis], found->second[k][axis], 1e-4f)
                    << "slot " << slot << ", corner " << k << ", axis " << axis;
    }
    // As many slots were read as there are expected keys, and every slot matched one. If the
    // distinct keys number the same, none is missing and none is stored twice.
    EXPECT_EQ(seen.size(), expected.size()) << "every triangle is stored once";

    const Raytracing::StreamBounds bounds = Read<Raytracing::StreamBounds>(m_stream.m_aabbBuffer, 0, 1)[0];
    for (uint axis = 0; axis < 3; ++axis)
    {
        EXPECT_NEAR(bounds.m_min[axis], lower[axis], 1e-4f) << "axis " << axis;
        EXPECT_NEAR(bounds.m_max[axis], upper[axis], 1e-4f) << "axis " << axis;
    }

    const std::vector<Raytracing::ShapeRecord> shapes =
        Read<Raytracing::ShapeRecord>(m_stream.m_shapeBuffer, 0, uint(instances.size()));
    const std::vector<Raytracing::InstanceConstants> constants =
        Read<Raytracing::InstanceConstants>(m_stream.m_meshDataBuffer, 0, uint(instances.size()));
    for (uint shape = 0; shape < instances.size(); ++shape)
    {
        const Rendering::RenderInstance& instance = instances[shape];
        EXPECT_EQ(shapes[shape].m_firstIndex, instance.m_firstIndex) << "shape " << shape;
        EXPECT_EQ(shapes[shape].m_baseVertex, instance.m_baseVertex) << "shape " << shape;
        // The rows of the world matrix with the translation in w place a point as the matrix does.
        const uint* words = constants[shape].m_words;
        // Three different coordinates, none of them zero, so swapped axes or a lost sign change
        // the result.
        const glm::vec3 point(0.3f, -0.7f, 1.1f);
        glm::vec3 placed;
        // Words 3, 7 and 11 hold the translation and each group of three before them is scaled by
        // one coordinate. For row 1 the sum is words[7] + words[1] * 0.3 + words[5] * -0.7 +
        // words[9] * 1.1. The words are uint, so bit_cast recovers the float bits where a
        // conversion would change the value.
        for (uint row = 0; row < 3; ++row)
            placed[row] = std::bit_cast<float>(words[4 * row + 3]) +
                          std::bit_cast<float>(words[4 * 0 + row]) * point.x +
                          std::bit_cast<float>(words[4 * 1 + row]) * point.y +
                          std::bit_cast<float>(words[4 * 2 + row]) * point.z;
        const glm::vec3 reference(instance.m_worldMatrix * glm::vec4(point, 1.0f));
        for (uint axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(placed[axis], reference[axis], 1e-5f) << "shape " << shape << ", axis " << axis;
        // The material is stored as a plain integer, unlike words 13 and 15, which carry float
        // bits.
        EXPECT_EQ(words[12], instance.m_materialId) << "shape " << shape;
        EXPECT_EQ(std::bit_cast<float>(words[13]), instance.m_opacity) << "shape " << shape;
        EXPECT_EQ(std::bit_cast<float>(words[15]), shape == 5 ? 0.0f : 1.0f) << "shape " << shape;
    }

    ASSERT_EQ(m_stream.clear(), ERROR_CODE_NONE);
    EXPECT_EQ(m_stream.m_shapeCount, 0u);
    EXPECT_EQ(triangleCount(), 0u);
    const Raytracing::StreamBounds cleared = Read<Raytracing::StreamBounds>(m_stream.m_aabbBuffer, 0, 1)[0];
    EXPECT_EQ(cleared.m_min, glm::vec4(0.0f));
    EXPECT_EQ(cleared.m_max, glm::vec4(0.0f));
}

// A second capture before the clear appends: its shapes follow the first capture's, its
// triangles are stored after them, and the box covers both.
TEST_F(TriangleStreamTest, CapturesBetweenClearsAppend)
{
    const TestMesh mesh = uploadRandom(5, 6);
    // The meshes lie within [-1, 1], so the shifts by 4 place them in x from -5 to -3 and from 3
    // to 5. The two never overlap, and the box can only pass both limits at the end if it covers
    // both captures.
    const Rendering::RenderInstance first = Instance(mesh, glm::translate(glm::mat4(1.0f), {-4.0f, 0.0f, 0.0f}));
    const Rendering::RenderInstance second = Instance(mesh, glm::translate(glm::mat4(1.0f), {4.0f, 0.0f, 0.0f}));
    ASSERT_EQ(m_stream.create(), ERROR_CODE_NONE);
    ASSERT_EQ(m_stream.capture(&first, 1), ERROR_CODE_NONE);
    ASSERT_EQ(m_stream.capture(&second, 1), ERROR_CODE_NONE);
    EXPECT_EQ(m_stream.m_shapeCount, 2u);
    ASSERT_EQ(triangleCount(), 10u);
    const std::vector<CapturedTriangle> triangles = Read<CapturedTriangle>(m_stream.m_triangleBuffer, 0, 10);
    for (uint slot = 0; slot < 10; ++slot)
    {
        // Slots 0 to 4 must belong to the first capture and 5 to 9 to the second. Within a capture
        // the order is left open, so the primitive index comes from the record.
        const uint shape = slot < 5 ? 0 : 1;
        EXPECT_EQ(triangles[slot].m_shapeIndex, shape) << "slot " << slot;
        const std::array<glm::vec3, 3> corners =
            WorldCorners(mesh, (shape == 0 ? first : second).m_worldMatrix, triangles[slot].m_primitiveIndex);
        EXPECT_NEAR(triangles[slot].m_v1.x, corners[1].x, 1e-4f) << "slot " << slot;
    }
    const Raytracing::StreamBounds bounds = Read<Raytracing::StreamBounds>(m_stream.m_aabbBuffer, 0, 1)[0];
    EXPECT_LT(bounds.m_min.x, -2.9f);
    EXPECT_GT(bounds.m_max.x, 2.9f);
}

// 600,000 triangles in storage for 524,288: the first five captures store what fits, the sixth
// reads the first one's count back, warns once and makes room for half as many again. A later
// re-creation stays silent, and one that a storage block cannot hold fails with code 7,
// keeping the storage it had.
TEST_F(TriangleStreamTest, AStreamTooSmallGrowsAtTheSixthCapture)
{
    const TestMesh grid = uploadGrid(600, 500);
    ASSERT_EQ(grid.m_indices.size(), 3u * 600000u);
    const Rendering::RenderInstance instance = Instance(grid, glm::mat4(1.0f));
    ASSERT_EQ(m_stream.create(), ERROR_CODE_NONE);
    // One LogCapture covers the whole test, so its counts are running totals: the later growth is
    // silent if the regrowth count is still 1.
    const LogCapture log;
    for (uint capture = 1; capture <= 6; ++capture)
    {
        nextFrame();
        ASSERT_EQ(m_stream.clear(), ERROR_CODE_NONE);
        ASSERT_EQ(m_stream.capture(&instance, 1), ERROR_CODE_NONE) << "capture " << capture;
        // The new capacity is one and a half times the count needed: 600,000 gives 900,000. Had
        // the ring carried the clamped count of 524,288, the result would be 786,432.
        const uint expectedCapacity = capture < 6 ? 524288u : 900000u;
        EXPECT_EQ(m_stream.getTriangleCapacity(), expectedCapacity) << "capture " << capture;
        // The sixth capture grows the storage before it draws, so it already stores all 600,000
        // triangles.
        EXPECT_EQ(triangleCount(), std::min(600000u, expectedCapacity)) << "capture " << capture;
        EXPECT_EQ(log.count(REGROWTH_WARNING), capture < 6 ? 0u : 1u) << "capture " << capture;
    }
    for (const Rendering::BufferBase* bounds :
         {&m_stream.m_minBoundsXBuffer, &m_stream.m_minBoundsYBuffer, &m_stream.m_minBoundsZBuffer,
          &m_stream.m_maxBoundsXBuffer, &m_stream.m_maxBoundsYBuffer, &m_stream.m_maxBoundsZBuffer})
        EXPECT_EQ(bounds->getElementCount(), 900000u);
    const Raytracing::StreamBounds bounds = Read<Raytracing::StreamBounds>(m_stream.m_aabbBuffer, 0, 1)[0];
    EXPECT_EQ(bounds.m_min, glm::vec4(0.0f));
    EXPECT_EQ(bounds.m_max, glm::vec4(1.0f, 0.0f, 1.0f, 0.0f));

    // The grid now fits, so a larger need has to be forged: 1,000,000 leads to 1,500,000 slots, or
    // 72,000,000 bytes of 48-byte records, which a block still holds.
    forgeRequiredCount(1000000);
    nextFrame();
    ASSERT_EQ(m_stream.clear(), ERROR_CODE_NONE);
    ASSERT_EQ(m_stream.capture(&instance, 1), ERROR_CODE_NONE);
    EXPECT_EQ(m_stream.getTriangleCapacity(), 1500000u);
    EXPECT_EQ(log.count(REGROWTH_WARNING), 1u);

    // 48-byte records of 4,500,000 slots pass the 128 MiB of a block.
    forgeRequiredCount(3000000);
    nextFrame();
    ASSERT_EQ(m_stream.clear(), ERROR_CODE_NONE);
    // Noted before the failing capture, so the check at the end covers the error path, which has
    // to put the bound program back as well.
    Rendering::Program* const program = Rendering::RenderInterface::s_program;
    EXPECT_EQ(m_stream.capture(&instance, 1), ERROR_CODE_OUT_OF_MEMORY);
    EXPECT_EQ(log.count("exceed the"), 1u);
    // The triangle capacity and the bounds buffers must both keep their size, since a stream grown
    // only in part would let writes run past the smaller buffers.
    EXPECT_EQ(m_stream.getTriangleCapacity(), 1500000u);
    EXPECT_EQ(m_stream.m_minBoundsXBuffer.getElementCount(), 1500000u);
    EXPECT_EQ(Rendering::RenderInterface::s_program, program) << "the render state is restored";
}

// Shapes past the 32,768 that the shape records hold are left out, with one warning, instead of
// being written past the records and the instance constants.
TEST_F(TriangleStreamTest, FortyThousandInstancesKeep32768Shapes)
{
    const TestMesh triangle = upload({{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}}, {0, 1, 2});
    std::vector<Rendering::RenderInstance> instances;
    // Instance i sits at z = i and has material i, so the last kept record and the top of the box
    // both reveal which instances were taken: the first 32,768, with 32,767 as the highest number.
    for (uint i = 0; i < 40000; ++i)
        instances.push_back(Instance(triangle, glm::translate(glm::mat4(1.0f), {0.0f, 0.0f, float(i)}), i));
    ASSERT_EQ(m_stream.create(), ERROR_CODE_NONE);
    const LogCapture log;
    ASSERT_EQ(m_stream.capture(instances.data(), uint(instances.size())), ERROR_CODE_NONE);
    EXPECT_EQ(m_stream.m_shapeCount, TriangleStream::maxShapeCount);
    EXPECT_EQ(triangleCount(), TriangleStream::maxShapeCount);
    EXPECT_EQ(log.count(SHAPE_LIMIT_WARNING), 1u);
    const Raytracing::InstanceConstants last =
        Read<Raytracing::InstanceConstants>(m_stream.m_meshDataBuffer, TriangleStream::maxShapeCount - 1, 1)[0];
    EXPECT_EQ(last.m_words[12], TriangleStream::maxShapeCount - 1);
    const Raytracing::StreamBounds bounds = Read<Raytracing::StreamBounds>(m_stream.m_aabbBuffer, 0, 1)[0];
    EXPECT_EQ(bounds.m_max.z, float(TriangleStream::maxShapeCount - 1));

    // A full stream takes nothing more until it is cleared, and says so no more.
    ASSERT_EQ(m_stream.capture(instances.data(), 10), ERROR_CODE_NONE);
    EXPECT_EQ(m_stream.m_shapeCount, TriangleStream::maxShapeCount);
    EXPECT_EQ(triangleCount(), TriangleStream::maxShapeCount);
    EXPECT_EQ(log.count(SHAPE_LIMIT_WARNING), 1u);
    ASSERT_EQ(m_stream.clear(), ERROR_CODE_NONE);
    ASSERT_EQ(m_stream.capture(instances.data(), 10), ERROR_CODE_NONE);
    EXPECT_EQ(m_stream.m_shapeCount, 10u);
    EXPECT_EQ(triangleCount(), 10u);
}

// Destroying releases every buffer and the ring; the next capture asks for a new create.
TEST_F(TriangleStreamTest, DestroyReleasesEveryBuffer)
{
    const TestMesh mesh = uploadRandom(3, 8);
    const Rendering::RenderInstance instance = Instance(mesh, glm::mat4(1.0f));
    ASSERT_EQ(m_stream.create(), ERROR_CODE_NONE);
    ASSERT_EQ(m_stream.capture(&instance, 1), ERROR_CODE_NONE);
    EXPECT_NE(m_stream.m_asyncReadbackBuffers[0].getBuffer(), 0u);
    EXPECT_EQ(m_stream.destroy(), ERROR_CODE_NONE);
    // The buffers have different template types, so the list type has to be spelled out; the
    // compiler could not deduce a common pointer type from the bare braces.
    for (const Rendering::BufferBase* buffer : std::initializer_list<const Rendering::BufferBase*>{
             &m_stream.m_aabbBuffer, &m_stream.m_shapeBuffer,
          &m_stream.m_meshDataBuffer, &m_stream.m_minBoundsXBuffer, &m_stream.m_maxBoundsZBuffer,
          &m_stream.m_triangleBuffer, &m_stream.m_triangleCountBuffer, &m_stream.m_asyncReadbackBuffers[0],
          &m_stream.m_asyncReadbackBuffers[4]})
        EXPECT_EQ(buffer->getBuffer(), 0u);
    EXPECT_FALSE(m_stream.isCreated());
    EXPECT_EQ(m_stream.getTriangleCapacity(), 0u);
    const LogCapture log;
    EXPECT_EQ(m_stream.capture(&instance, 1), ERROR_CODE_NOT_INITIALIZED);
}
