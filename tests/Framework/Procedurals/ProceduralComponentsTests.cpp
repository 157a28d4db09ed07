/*
 * Checks the shader snippet and the parameter table that the component kinds leave behind. In the
 * usual path a test attaches a component to a new object, sets its plain fields, runs update() and
 * then compares m_shader with the expected text and m_bindings with the expected names, kinds and
 * values. The tests for failing memory swap the global allocator for a short scope instead, call
 * the component or its constructor directly, and read the fallback once the allocator is back.
 * Some tests also read the text generated for the whole object, to see that a snippet reached it
 * or stayed out.
 */
#include "ProceduralTestSupport.h"

#include "../ContainerTestSupport.h"
#include "Procedurals/Internal/ShaderMerger.h"

#include <cstdlib>
#include <optional>
#include <string>

using namespace Procedurals;
using Procedurals::Internal::BindingEntry;
using TestSupport::Bits;
using TestSupport::ScopedAllocator;

namespace
{
    using ProceduralComponentsTest = TestSupport::ProceduralSystemTestBase;

    // A shader without text has a null m_source, and a std::string must not be made from null, so
    // it reads as an empty string here.
    std::string Source(const Rendering::Shader& shader)
    {
        return shader.m_source ? shader.m_source : "";
    }

    // Compared as integers, so a value has to match exactly; there is no tolerance.
    glm::uvec4 ValueBits(const BindingEntry& entry)
    {
        return Bits(glm::vec4(entry.m_value[0], entry.m_value[1], entry.m_value[2], entry.m_value[3]));
    }
} // namespace

TEST_F(ProceduralComponentsTest, ShapesWriteTheirSnippetAndValue)
{
    using Shape = ShapeProceduralComponent::Shape;
    // One row per shape. A null parameter means that no table entry is expected, and the kind and
    // value of that row are then not read. In the other rows kind 0 goes with a single float and
    // kind 1 with values of two or more components.
    const struct
    {
        const char* name;
        // Held as uint so that a row can carry 9, the shape without a snippet of its own; it is
        // cast to the enum when the case runs.
        uint shape;
        void (*set)(ShapeProceduralComponent&);
        const char* body;
        const char* parameter;
        uint kind;
        // Components the shape does not use must be zero. The plane (0, 2, 0, 1) has a normal of
        // length 2, which becomes (0, 1, 0), while the offset is negated without being divided:
        // -1, not -0.5. The default torus gives 0.75 and 0.25, so its outer size is 0.75 + 0.25 =
        // 1.
        glm::vec4 value;
    } cases[] = {
        {"box", Shape::SHAPE_BOX, [](ShapeProceduralComponent& s) { s.m_boxSize = 2.0f; }, "return sdBox(p, vec3(BoxSize));",
         "BoxSize", 0, {2, 0, 0, 0}},
        {"plane normalised, offset negated", Shape::SHAPE_PLANE,
         [](ShapeProceduralComponent& s) { s.m_plane = glm::vec4(0, 2, 0, 1); }, "return sdPlane(p, Plane);", "Plane", 1,
         {0, 1, 0, -1}},
        {"sphere", Shape::SHAPE_SPHERE, [](ShapeProceduralComponent& s) { s.m_sphereSize = 0.5f; },
         "return sdSphere(p, SphereSize);", "SphereSize", 0, {0.5f, 0, 0, 0}},
        {"cylinder", Shape::SHAPE_CYLINDER, [](ShapeProceduralComponent& s) { s.m_cylinderSize = glm::vec2(3, 4); },
         "return sdCylinder(p, CylinderSize.xy);", "CylinderSize", 1, {3, 4, 0, 0}},
        {"octahedron", Shape::SHAPE_OCTAHEDRON, [](ShapeProceduralComponent& s) { s.m_octahedronSize = 0.25f; },
         "return sdOctahedron(p, OctahedronSize);", "OctahedronSize", 0, {0.25f, 0, 0, 0}},
        {"default torus: outer minus tube, then tube", Shape::SHAPE_TORUS, [](ShapeProceduralComponent&) {},
         "return sdTorus(p, TorusSize.xy);", "TorusSize", 1, {0.75f, 0.25f, 0, 0}},
        {"unknown shape has no surface and no parameter", 9, [](ShapeProceduralComponent&) {}, "return 1e9f;", nullptr, 0,
         {}},
    };
    // The components of earlier cases stay attached, so update() runs over them again; a case that
    // breaks a later update shows up under the later name.
    for (const auto& c : cases)
    {
        auto* shape = add<ShapeProceduralComponent>(addObject());
        ASSERT_NE(shape, nullptr) << c.name;
        shape->m_shape = Shape(c.shape);
        c.set(*shape);
        ASSERT_EQ(update(), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(Source(shape->m_shader), std::string("float main(in vec3 p) { ") + c.body + " }") << c.name;
        // This stops the test on a wrong count because entry 0 is read below; with no parameter
        // there is no entry to read.
        ASSERT_EQ(shape->m_bindings.m_count, c.parameter ? 1u : 0u) << c.name;
        if (!c.parameter)
            continue;
        const BindingEntry& entry = shape->m_bindings.m_entries[0];
        EXPECT_STREQ(entry.m_name, c.parameter) << c.name;
        EXPECT_EQ(entry.m_kind, c.kind) << c.name;
        EXPECT_EQ(ValueBits(entry), Bits(c.value)) << c.name;
    }
}

// The snippet follows the shape and is made again only when the shape changes; the value
// follows the fields every frame.
TEST_F(ProceduralComponentsTest, ShapeSnippetIsRebuiltOnlyWhenTheShapeChanges)
{
    const ObjectRef<Procedural> procedural = addObject();
    auto* shape = add<ShapeProceduralComponent>(procedural);
    ASSERT_NE(shape, nullptr);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_STREQ(shape->m_bindings.m_entries[0].m_name, "SphereSize");

    // Differs from the generated text by "+ 0.0f", so a rebuild would overwrite it visibly. The
    // size changes in the same step, which shows that the value is written without a new snippet.
    const char* marker = "float main(in vec3 p) { return sdSphere(p, SphereSize) + 0.0f; }";
    ASSERT_EQ(shape->m_shader.create(marker), ERROR_CODE_NONE);
    shape->m_sphereSize = 3.0f;
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(Source(shape->m_shader), marker) << "same shape: not rebuilt";
    EXPECT_EQ(shape->m_bindings.m_entries[0].m_value[0], 3.0f);

    // A new shape replaces the table as well as the text: the count stays 1 and the entry is
    // renamed, not added to.
    shape->m_shape = ShapeProceduralComponent::SHAPE_BOX;
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(Source(shape->m_shader), "float main(in vec3 p) { return sdBox(p, vec3(BoxSize)); }");
    ASSERT_EQ(shape->m_bindings.m_count, 1u);
    EXPECT_STREQ(shape->m_bindings.m_entries[0].m_name, "BoxSize");
    EXPECT_NE(Text(procedural).find("sdBox"), std::string::npos);

    // Going back builds the sphere text anew, so the marker is gone. The size is still 3 because
    // changing the shape leaves the fields of the other shapes alone.
    shape->m_shape = ShapeProceduralComponent::SHAPE_SPHERE;
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(Source(shape->m_shader), "float main(in vec3 p) { return sdSphere(p, SphereSize); }");
    EXPECT_STREQ(shape->m_bindings.m_entries[0].m_name, "SphereSize");
    EXPECT_EQ(shape->m_bindings.m_entries[0].m_value[0], 3.0f);
}

// Refuses every heap request the size of a parameter table of `entries` entries, so that such
// a table cannot be made while everything else can.
struct RefusedTable
{
    // Static because the allocator is a plain function pointer and has no object to carry the
    // size.
    static inline size_t s_refused = 0;
    // Read by the member initialiser, which runs before the constructor body installs the
    // replacement; the other way round the destructor would restore the refusing function.
    Memory::AllocateFunction m_saved = Memory::g_allocate;
    explicit RefusedTable(size_t entries = 1)
    {
        s_refused = entries * sizeof(BindingEntry);
        Memory::g_allocate = Allocate;
    }
    ~RefusedTable() { Memory::g_allocate = m_saved; }
    // The match is by exact size, so an unrelated request of the same number of bytes is refused
    // too. Blocks handed out here can outlive the guard, so whatever frees them later has to
    // accept memory from malloc.
    static void* Allocate(size_t bytes) { return bytes == s_refused ? nullptr : std::malloc(bytes); }
};

TEST_F(ProceduralComponentsTest, ShapeTableThatCannotGrowFailsWithNoSurface)
{
    auto* shape = add<ShapeProceduralComponent>(addObject());
    ASSERT_NE(shape, nullptr);
    // Run while memory is available, so that the refused request below is the one for the shape's
    // own table and not one made while installing state.
    ASSERT_EQ(shape->installState(*m_scene), ERROR_CODE_NONE);
    shape->m_shape = ShapeProceduralComponent::SHAPE_TORUS;
    // Declared outside the guard so that the result is checked after the normal allocator is back.
    ErrorCode code;
    {
        const RefusedTable refused;
        code = shape->update(*m_scene);
    }
    EXPECT_EQ(code, ERROR_CODE_OUT_OF_MEMORY);
    // A distance of 1e9 is far from any point, so the component stays in the compile without a
    // surface. Text and table agree: no parameter is named and none is stored.
    EXPECT_EQ(Source(shape->m_shader), "float main(in vec3 p) { return 1e9f; }");
    EXPECT_EQ(shape->m_bindings.m_count, 0u);
    // The shape field has not changed since the failure, so a failed build must not be remembered
    // as the current shape, or the torus would never appear.
    EXPECT_EQ(shape->update(*m_scene), ERROR_CODE_NONE) << "the next update tries again";
    EXPECT_EQ(Source(shape->m_shader), "float main(in vec3 p) { return sdTorus(p, TorusSize.xy); }");
}

TEST_F(ProceduralComponentsTest, CsgAndTransformTablesThatCannotGrowLeaveFallbacks)
{
    auto* shape = add<ShapeProceduralComponent>(addObject());
    ASSERT_NE(shape, nullptr);
    // A smooth union reads one amount and so needs a table of one entry, the size refused below.
    shape->m_csg = ProceduralComponentBase::CSG_SMOOTH_UNION;
    {
        const RefusedTable refused;
        EXPECT_EQ(shape->compileCSGShader(), ERROR_CODE_OUT_OF_MEMORY);
    }
    // An empty body leaves d as it was, so the component does not alter the distance.
    EXPECT_EQ(Source(shape->m_csgShader), "void main(inout float d, in float dd) {}");
    {
        const RefusedTable refused;
        // installState makes the CSG snippet before the transform snippet and returns on the first
        // error, which is why the transform shader still has identifier 0.
        EXPECT_EQ(shape->installState(*m_scene), ERROR_CODE_OUT_OF_MEMORY) << "passed up from the CSG snippet";
    }
    EXPECT_EQ(shape->m_transformShader.m_identifier, 0u) << "nothing after the failing step";
    {
        // The transform table has three entries, so refusing the size of one entry would let it
        // through.
        const RefusedTable refused(3);
        EXPECT_EQ(shape->compileTransformShader(), ERROR_CODE_OUT_OF_MEMORY);
    }
    EXPECT_EQ(Source(shape->m_transformShader), "vec3 main(in vec3 p) { return p; }");
    // With memory back the CSG table is made. The transform shader already has a text, the one
    // returning p unchanged, and installState does not replace it.
    EXPECT_EQ(shape->installState(*m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(shape->m_csgBindings.m_count, 1u);
    EXPECT_EQ(Source(shape->m_transformShader), "vec3 main(in vec3 p) { return p; }")
        << "a transform snippet with content is kept";
    EXPECT_TRUE(shape->isValid());
}

// A text without a function named main leaves the component without a snippet, out of the
// compile; fixing the text brings it back.
TEST_F(ProceduralComponentsTest, CodeThatDoesNotBuildIsLeftOutUntilItIsFixed)
{
    const ObjectRef<Procedural> procedural = addObject();
    auto* code = add<CodeProceduralComponent>(procedural);
    ASSERT_NE(code, nullptr);
    // m_parameters points at the component's own table, so entries filled in through it are the
    // ones the compile reads.
    EXPECT_EQ(code->m_parameters, &code->m_bindings);
    code->m_code = "float main(in vec3 p) { return length(p) - Radius; }";
    // Entries have to exist before they are named. The name must match the word in the code:
    // "Radius" is replaced by constantBuffer[0].x, and its value 2 lands in x of the first
    // parameter of the record.
    ASSERT_TRUE(code->m_parameters->allocate(1));
    Procedurals::Internal::SetBindingName(code->m_parameters->m_entries[0], "Radius");
    Procedurals::Internal::SetBindingFloat(code->m_parameters->m_entries[0], 2.0f);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_NE(Text(procedural).find("return length(p) - constantBuffer[0].x;"), std::string::npos) << Text(procedural);
    EXPECT_EQ(Record(procedural).m_parameters[0].x, Bits(2.0f));

    code->m_code = "float distance(in vec3 p) { return length(p) - Radius; }";
    // A text that does not build is not an error of the update; the component is left with
    // identifier 0 and the object's function returns its starting distance of 1e9.
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(code->m_shader.m_identifier, 0u);
    EXPECT_EQ(Text(procedural), "float main(in vec3 p)\r\n{\r\n    float d = 1e9f;\r\n    return d;\r\n}\r\n");
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(code->m_shader.m_identifier, 0u) << "an unchanged text is not tried again";

    // Also differs from the first working text, so a snippet left over from the first build could
    // not pass.
    code->m_code = "float main(in vec3 p) { return length(p) - 3.0f * Radius; }";
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_NE(Text(procedural).find("return length(p) - 3.0f * constantBuffer[0].x;"), std::string::npos);
}

TEST_F(ProceduralComponentsTest, DeformersAndGroupsMoveThePointAndAddNoSurface)
{
    const ObjectRef<Procedural> procedural = addObject();
    auto* curl = add<CurlProceduralComponent>(procedural);
    auto* twist = add<TwistProceduralComponent>(procedural);
    auto* empty = add<EmptyProceduralComponent>(procedural);
    ASSERT_TRUE(curl && twist && empty);
    curl->m_curlAmount = 2.0f;
    curl->m_curlMotion = glm::vec3(1, 2, 3);
    curl->m_curlScale = glm::vec3(4, 5, 6);
    curl->m_curlSize = glm::vec3(7, 8, 9);
    twist->m_twistAmount = 0.5f;
    ASSERT_EQ(update(), ERROR_CODE_NONE);

    EXPECT_EQ(Source(curl->m_shader),
              "float main(inout vec3 p) { vec3 v = CurlMotion.xyz; v += CurlNoise(p * CurlSize.xyz); p -= v * CurlAmount "
              "* CurlScale.xyz; return 1e9f; }");
    EXPECT_EQ(Source(twist->m_shader),
              "float main(inout vec3 p) { float c = cos(TwistAmount * p.y); float s = sin(TwistAmount * p.y); mat2 m = "
              "mat2(c, -s, s, c); p = vec3(m * p.xz, p.y).xzy; return 1e9f; }");
    EXPECT_EQ(Source(empty->m_shader), "float main(in vec3 p) { return 1e9f; }");
    EXPECT_EQ(empty->m_bindings.m_count, 0u);

    const struct
    {
        // Refers to the live component, so the rows are valid as long as the components stay
        // attached. The vec3 fields fill x, y and z, and w is expected to be 0.
        const Procedurals::Internal::Bindings& table;
        uint index;
        const char* name;
        uint kind;
        glm::vec4 value;
    } entries[] = {
        {curl->m_bindings, 0, "CurlAmount", 0, {2, 0, 0, 0}},  {curl->m_bindings, 1, "CurlMotion", 1, {1, 2, 3, 0}},
        {curl->m_bindings, 2, "CurlScale", 1, {4, 5, 6, 0}},   {curl->m_bindings, 3, "CurlSize", 1, {7, 8, 9, 0}},
        {twist->m_bindings, 0, "TwistAmount", 0, {0.5f, 0, 0, 0}},
    };
    for (const auto& e : entries)
    {
        ASSERT_LT(e.index, e.table.m_count) << e.name;
        const BindingEntry& entry = e.table.m_entries[e.index];
        EXPECT_STREQ(entry.m_name, e.name);
        EXPECT_EQ(entry.m_kind, e.kind) << e.name;
        EXPECT_EQ(ValueBits(entry), Bits(e.value)) << e.name;
    }
    // The deformers take the point by reference in the generated function.
    const std::string text = Text(procedural);
    // The group takes its point as plain "in", so these two inout functions can only come from the
    // curl and the twist.
    EXPECT_NE(text.find("float _sdf_0(inout vec3 p)"), std::string::npos) << text;
    EXPECT_NE(text.find("float _sdf_1(inout vec3 p)"), std::string::npos) << text;
}

// A kind whose table cannot be allocated is left without a snippet, silently: it stays out of
// the compile.
TEST_F(ProceduralComponentsTest, KindsWithoutATableHaveNoSnippet)
{
    const ObjectRef<Procedural> procedural = addObject();
    // Optional, so that the components are constructed inside the allocator scope and still exist
    // for the checks after it. No update() runs here: these kinds make their snippet and table in
    // the constructor.
    std::optional<CurlProceduralComponent> curl;
    std::optional<TwistProceduralComponent> twist;
    std::optional<ParticlesProceduralComponent> particles;
    {
        const ScopedAllocator failing(0);
        curl.emplace(procedural, &*m_system);
        twist.emplace(procedural, &*m_system);
        particles.emplace(procedural, &*m_system);
    }
    const struct
    {
        const char* name;
        const ProceduralComponentBase& component;
    } cases[] = {{"curl", *curl}, {"twist", *twist}, {"particles", *particles}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.component.m_shader.m_identifier, 0u) << c.name;
        EXPECT_EQ(c.component.m_bindings.m_count, 0u) << c.name;
    }
    ParticlesProceduralComponent made(procedural, &*m_system);
    EXPECT_NE(made.m_shader.m_identifier, 0u) << "with memory the same kind has its snippet";
    ASSERT_EQ(made.m_bindings.m_count, 3u);
    EXPECT_STREQ(made.m_bindings.m_entries[0].m_name, "ParticleBuffer");
    EXPECT_EQ(made.m_bindings.m_entries[0].m_kind, Procedurals::Internal::BINDING_KIND_BUFFER);
}
