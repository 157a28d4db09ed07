/*
 * Runs a GeometrySystem against a real Scene and checks what each update leaves behind: the order
 * in which components ran, the dissolve shader text built for a mesh and the parameter values
 * stored with it. The recording components append their m_name to one static log, so a single
 * vector shows the order across generators and displacers. The dissolve shader tables are static
 * members of Scene and outlive any one scene, so the fixture sizes them before a test and releases
 * them after it. Tests that run several passes clear the ids, the log or the system in between,
 * because that state carries over.
 */
#include "Geometry/GeometrySystem.h"
#include "Geometry/MeshDisplacers.h"
#include "Geometry/MeshGenerators.h"

#include "../ContainerTestSupport.h"
#include "../Shading/ShadingTestSupport.h"

#include "Procedurals/Internal/ShaderMerger.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace Geometry;
using TestSupport::LogCapture;
using TestSupport::TestGenerator;

namespace
{
    // A displacer that notes its name in a shared log when it runs, and fails when told to.
    class RecordingDisplacer : public MeshDisplacerBase
    {
    public:
        // The base class's type record is passed down, so this test type needs no record of its
        // own.
        RecordingDisplacer(const ObjectRef<Mesh>& entity, GeometrySystem* system)
            : MeshDisplacerBase(&TypeRecordOf<MeshDisplacerBase>(), entity, system)
        {
        }

        // The name is logged before the result is returned, so a displacer told to fail still
        // appears in the log. That is how the tests tell one that ran and failed from one that
        // never ran.
        ErrorCode displace(Scene&) override
        {
            s_log.push_back(m_name);
            return m_result;
        }

        // Static, so it can still be read after the components are released. A test with several
        // passes clears it between them to see the latest pass alone.
        static inline std::vector<int> s_log;
        int m_name = 0;
        ErrorCode m_result = ERROR_CODE_NONE;
    };

    // A generator that notes its name in the shared log when it runs, and fails when told to.
    class RecordingGenerator : public MeshGeneratorBase
    {
    public:
        // The default name lets addComponent build a generator from the mesh alone, with m_name
        // set afterwards; the test that allocates by hand passes the name here.
        RecordingGenerator(const ObjectRef<Mesh>& entity, GeometrySystem* system, int name = 0)
            : MeshGeneratorBase(&TypeRecordOf<MeshGeneratorBase>(), entity, system), m_name(name)
        {
        }

        ErrorCode generate(Scene&) override
        {
            RecordingDisplacer::s_log.push_back(m_name);
            return m_result;
        }

        int m_name;
        ErrorCode m_result = ERROR_CODE_NONE;
    };

    // The scene's dissolve-shader tables at full size, a scene and a system of the test's own.
    class GeometrySystemTest : public testing::Test
    {
    protected:
        // A failed resize leaves SetUp at once and googletest skips the test body, so no test runs
        // on tables of the wrong size. TearDown still runs then, and resetting the two empty
        // optionals does nothing.
        void SetUp() override
        {
            ASSERT_EQ(Scene::s_dissolveShaders.resize(Scene::SHADER_RECORD_COUNT), ERROR_CODE_NONE);
            Scene::s_dissolveShaderIds.clear();
            RecordingDisplacer::s_log.clear();
            m_scene.emplace();
            m_system.emplace();
        }

        // The system goes before the scene, so its components are released while the scene that
        // holds their meshes still exists. The static records follow last, when neither object can
        // use them.
        void TearDown() override
        {
            m_system.reset();
            m_scene.reset();
            Scene::s_dissolveShaderIds.clear();
            Scene::ReleaseShaderRecords(Scene::s_dissolveShaders);
        }

        // EXPECT is used because ASSERT works only in functions that return void; after a failure
        // the invalid reference is still handed to the caller.
        ObjectRef<Mesh> addMesh()
        {
            const ObjectRef<Mesh> mesh = m_scene->createObject<Mesh>(nullptr);
            EXPECT_TRUE(mesh.isValid());
            return mesh;
        }

        // Meshes whose displacers have equal keys can end up sharing one shader. The generators
        // are handed over by address and read during update, so a test may still change their
        // bindings after this call, and they must outlive the updates that use them.
        DissolveMeshDisplacer* addDissolve(const ObjectRef<Mesh>& mesh, uint key,
                                           std::initializer_list<TestGenerator*> generators = {})
        {
            auto* displacer = m_system->addComponent<DissolveMeshDisplacer>(mesh);
            EXPECT_NE(displacer, nullptr);
            displacer->m_dissolveKey = key;
            for (TestGenerator* generator : generators)
                displacer->addGenerator(&generator->m_shader, &generator->m_bindings);
            return displacer;
        }

        // Needs a live mesh, since the resolved pointer is dereferenced at once; take the id
        // before destroying the object.
        static uint Id(const ObjectRef<Mesh>& mesh) { return mesh.resolve()->m_id; }

        // The mesh's dissolve shader text, following a redirection; "" when it has none.
        static std::string ShaderText(const ObjectRef<Mesh>& mesh)
        {
            // A std::string must not be built from a null pointer, so a record without source
            // gives "" just as a missing record does.
            const Scene::ShaderRecord* record = Scene::GetDissolveShader(Id(mesh));
            return record && record->m_shader.m_source ? record->m_shader.m_source : "";
        }

        // The text of the generated function named, from its header to its closing brace.
        static std::string FunctionText(const std::string& text, const std::string& name)
        {
            // The opening bracket is part of the search, so that "_tgen_1" does not find
            // "_tgen_10".
            const size_t start = text.find("void " + name + "(");
            if (start == std::string::npos)
                return "";
            // The result stops before the line break that precedes the brace, so expected texts
            // end without "\r\n". If no closing brace is found, the length becomes huge and substr
            // returns the rest of the text.
            return text.substr(start, text.find("\r\n}\r\n", start) - start);
        }

        ErrorCode update() { return m_system->update(*m_scene, 0.0f); }

        // Optional, so that SetUp can build them after the static tables are sized and TearDown
        // can destroy them in a chosen order.
        std::optional<Scene> m_scene;
        std::optional<GeometrySystem> m_system;
    };
} // namespace

TEST_F(GeometrySystemTest, DisplacersRunInOrderKeyOrderAndOrphansArePurgedFirst)
{
    const ObjectRef<Mesh> mesh = addMesh();
    auto* second = m_system->addComponent<RecordingDisplacer>(mesh);
    auto* first = m_system->addComponent<RecordingDisplacer>(mesh);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->m_priority, 0.0f) << "the order key starts as the position in the list";
    EXPECT_EQ(first->m_priority, 1.0f);
    // This one was attached first, so plain list order would log {2, 1}. Keys 2 and 1 turn that
    // round, and {1, 2} can only come from sorting by key at the update.
    second->m_name = 2;
    second->m_priority = 2.0f;
    first->m_name = 1;
    first->m_priority = 1.0f;
    EXPECT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(RecordingDisplacer::s_log, (std::vector<int>{1, 2}));

    // A failing displacer stops the update with its code; the ones after it do not run.
    RecordingDisplacer::s_log.clear();
    // The displacer with the lower key is the one that fails, so the other must be missing from
    // the log.
    first->m_result = ERROR_CODE_INVALID_DATA;
    {
        LogCapture log;
        EXPECT_EQ(update(), ERROR_CODE_INVALID_DATA);
        // The message quotes the failing call, so this string depends on how that expression is
        // written in the system.
        EXPECT_EQ(log.count("`(*it2).displace(scene)' failed"), 1u);
    }
    EXPECT_EQ(RecordingDisplacer::s_log, (std::vector<int>{1}));

    // The mesh goes: its displacers are released before anything runs, and its list with them.
    first->m_result = ERROR_CODE_NONE;
    // Emptied here, so that an entry could only come from the pass after the mesh is gone.
    RecordingDisplacer::s_log.clear();
    m_scene->destroyObject(mesh);
    EXPECT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_TRUE(RecordingDisplacer::s_log.empty());
    EXPECT_EQ(m_system->m_displacerLists.m_count, 0u);
}

TEST_F(GeometrySystemTest, AddComponentRefusesMeshesThatDoNotResolveOnce)
{
    const ObjectRef<Mesh> mesh = addMesh();
    m_scene->destroyObject(mesh);
    // The capture spans both refusals, the destroyed mesh and the reference that was never bound.
    // A count of 1 therefore shows that the second is refused silently, and no empty list may be
    // left behind by either.
    LogCapture log;
    EXPECT_EQ(m_system->addComponent<DissolveMeshDisplacer>(mesh), nullptr);
    EXPECT_EQ(m_system->addComponent<DissolveMeshDisplacer>(ObjectRef<Mesh>()), nullptr);
    EXPECT_EQ(log.count("Cannot attach a component to a NULL entity"), 1u);
    EXPECT_EQ(m_system->m_displacerLists.m_count, 0u);
}

// A dissolve displacer's parameters: the inverted placement in the three rows, then the blend
// mode, the clamped amount and the two modes as bits.
TEST_F(GeometrySystemTest, DissolveParametersHoldTheInvertedPlacementAndTheModes)
{
    DissolveMeshDisplacer* displacer = addDissolve(addMesh(), 7);
    ASSERT_EQ(displacer->m_bindings.m_count, 4u);
    const char* names[] = {"Transform1", "Transform2", "Transform3", "Params"};
    for (uint i = 0; i < 4; ++i)
    {
        EXPECT_STREQ(displacer->m_bindings.m_entries[i].m_name, names[i]);
        EXPECT_EQ(displacer->m_bindings.m_entries[i].m_kind, Procedurals::Internal::BINDING_KIND_VECTOR);
    }
    displacer->m_translate = {1.0f, 0.0f, 0.0f};
    displacer->m_blendMode = 3;
    // Above the range on purpose: it must come back as 1.0, while the unknown mode 9 set next must
    // come back as 9.
    displacer->m_blendAmount = 1.5f;
    displacer->m_dissolveMode = 9;
    displacer->m_dissolveWrapMode = 2;
    // Called directly rather than through update, so the bindings are read just as displace left
    // them.
    EXPECT_EQ(displacer->displace(*m_scene), ERROR_CODE_NONE);
    const Procedurals::Internal::BindingEntry* entries = displacer->m_bindings.m_entries;
    // The inverse of a move by (1, 0, 0) takes x to x - 1, so the first row is (1, 0, 0, -1): the
    // x factor at index 0 and the offset at index 3.
    EXPECT_EQ(entries[0].m_value[3], -1.0f) << "Transform1.w holds the negated translate";
    EXPECT_EQ(entries[0].m_value[0], 1.0f);
    EXPECT_EQ(entries[1].m_value[1], 1.0f);
    EXPECT_EQ(entries[2].m_value[2], 1.0f);
    // Components 0, 2 and 3 hold integer bit patterns and are compared as words; read as a float,
    // the bits of 3 would be a tiny number near zero. Only component 1 is a real float.
    EXPECT_EQ(TestSupport::Word(entries[3], 0), 3u);
    EXPECT_EQ(entries[3].m_value[1], 1.0f);
    EXPECT_EQ(TestSupport::Word(entries[3], 2), 9u) << "an unknown dissolve mode is passed on, not clamped";
    EXPECT_EQ(TestSupport::Word(entries[3], 3), 2u);
}

// Functions are numbered through the whole list: a displacer's generators take the next numbers
// and its own function the one after them. With two generators these are 0 and 1, and the
// displacer's function is 2. The main function calls only the displacers' functions, and each of
// those calls its own generators.
TEST_F(GeometrySystemTest, DissolveShaderCallsEveryDisplacerFunctionInListOrder)
{
    TestGenerator first, second, third;
    const struct
    {
        const char* name;
        std::vector<std::vector<TestGenerator*>> displacers;
        // One entry per displacer, with "" where its function calls no generator.
        std::vector<std::string> ownCalls;
        // Ends without a line break because FunctionText cuts the text off there.
        std::string mainCalls;
    } cases[] = {
        {"no generator: its own function only", {{}}, {""}, "    _tgen_0(surface, opacity);"},
        {"two generators", {{&first, &second}},
         {"    _tgen_0(uvw, color);\r\n    _tgen_1(uvw, color);\r\n"}, "    _tgen_2(surface, opacity);"},
        {"A with one generator, then B with none", {{&third}, {}},
         {"    _tgen_0(uvw, color);\r\n", ""}, "    _tgen_1(surface, opacity);\r\n    _tgen_2(surface, opacity);"},
    };
    for (const auto& c : cases)
    {
        // Each case starts without components or shader ids, so nothing of the previous chain or
        // its shader ownership is left.
        m_system->clear();
        Scene::s_dissolveShaderIds.clear();
        const ObjectRef<Mesh> mesh = addMesh();
        float key = 0.0f;
        for (const auto& generators : c.displacers)
        {
            // The counter serves twice: the first displacer gets dissolve key 0 and order key 0.0,
            // the second 1 and 1.0, which makes run order equal to list order.
            DissolveMeshDisplacer* displacer = addDissolve(mesh, uint(key));
            displacer->m_priority = key++;
            // Added one by one because addDissolve takes an initializer list, which cannot be made
            // from a vector.
            for (TestGenerator* generator : generators)
                displacer->addGenerator(&generator->m_shader, &generator->m_bindings);
        }
        ASSERT_EQ(update(), ERROR_CODE_NONE) << c.name;
        const std::string text = ShaderText(mesh);
        const std::string main = FunctionText(text, "main");
        EXPECT_EQ(main, "void main(in Surface surface, inout float opacity)\r\n{\r\n" + c.mainCalls) << c.name;
        // Steps from one displacer's own function to the next. In the third case it goes 0 + 1 = 1
        // for A, then 2 + 0 = 2 for B, and ends at 3, a number that must not occur in the text.
        uint number = 0;
        for (size_t d = 0; d < c.displacers.size(); ++d)
        {
            number += uint(c.displacers[d].size());
            const std::string own = FunctionText(text, "_tgen_" + std::to_string(number));
            // The calls must stand directly between the colour's start value and the statement
            // after them, so a missing, extra or swapped call breaks the match, as does a call
            // where none is expected.
            EXPECT_NE(own.find("    vec4 color = vec4(1.0f);\r\n" + c.ownCalls[d] + "    const float tmp"),
                      std::string::npos)
                << c.name << ", displacer " << d << ":\n" << own;
            ++number;
        }
        EXPECT_EQ(text.find("_tgen_" + std::to_string(number) + "("), std::string::npos) << c.name;
        // Two displacers in one text each bring a Transform1, so neither may keep the plain name.
        EXPECT_EQ(text.find("Transform1"), std::string::npos) << c.name << ": parameters are renamed";
        // The text must use the dissolve array's name while the merger's global name, changed for
        // the assembly, already reads as before.
        EXPECT_NE(text.find("dissolveConstantBuffer["), std::string::npos) << c.name;
        EXPECT_STREQ(Procedurals::Internal::g_constantBufferName, "constantBuffer") << c.name;
        m_scene->destroyObject(mesh);
    }
}

// An entry whose merge fails (a parameter named "main" swallows the entry point) stays in the
// text as an empty function of its own signature, so that the call to it still compiles.
TEST_F(GeometrySystemTest, DissolveEntryThatCannotBeMergedBecomesAnEmptyFunction)
{
    const struct
    {
        const char* name;
        // Chooses the table that gets the bad name: the displacer's fourth entry, Params, when
        // true, otherwise the generator's fifth. With one generator, _tgen_0 is the generator and
        // _tgen_1 the displacer's function.
        bool ownTableBroken;
        const char* emptyFunction;
        const char* keptFunction;
    } cases[] = {
        {"generator", false, "void _tgen_0(in vec3 uvw, inout vec4 color)\r\n{\r\n}\r\n",
         "void _tgen_1(in Surface surface, inout float opacity)\r\n{\r\n    vec3 uvw;"},
        {"displacer's own function", true, "void _tgen_1(in Surface surface, inout float opacity)\r\n{\r\n}\r\n",
         "void _tgen_0(in vec3 uvw, inout vec4 color)\r\n{\r\n    vec4 result"},
    };
    for (const auto& c : cases)
    {
        m_system->clear();
        Scene::s_dissolveShaderIds.clear();
        // The body opens with a declaration of its own, "vec4 result", by which the kept generator
        // is told from an empty one.
        TestGenerator generator("    vec4 result = color;\r\n    color.xyz *= Tint.xyz;\r\n");
        const ObjectRef<Mesh> mesh = addMesh();
        DissolveMeshDisplacer* displacer = addDissolve(mesh, 1, {&generator});
        Procedurals::Internal::SetBindingName(
            c.ownTableBroken ? displacer->m_bindings.m_entries[3] : generator.m_bindings.m_entries[4], "main");
        // A failed merge is not an update error: the pass succeeds and the other function keeps
        // its body.
        ASSERT_EQ(update(), ERROR_CODE_NONE) << c.name;
        const std::string text = ShaderText(mesh);
        EXPECT_NE(text.find(c.emptyFunction), std::string::npos) << c.name << ":\n" << text;
        EXPECT_NE(text.find(c.keptFunction), std::string::npos) << c.name << ":\n" << text;
        // The call to _tgen_1 is expected in both cases, also where that function has been
        // emptied.
        EXPECT_EQ(FunctionText(text, "main"),
                  "void main(in Surface surface, inout float opacity)\r\n{\r\n    _tgen_1(surface, opacity);")
            << c.name;
        m_scene->destroyObject(mesh);
    }
}

// The merged parameter values land in the mesh's dissolve-shader list, where the G-buffer
// finds them.
TEST_F(GeometrySystemTest, DissolveParametersReachTheMeshShaderList)
{
    const ObjectRef<Mesh> mesh = addMesh();
    DissolveMeshDisplacer* displacer = addDissolve(mesh, 1);
    displacer->m_translate = {1.0f, 0.0f, 0.0f};
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    // No generator is attached, so the list holds just the displacer's own four vectors.
    const uint count = Scene::GetDissolveShaderParameterCount(Id(mesh));
    ASSERT_EQ(count, 4u);
    const glm::uvec4* parameters = Scene::GetDissolveShaderParameters(Id(mesh));
    // The list stores raw uvec4 values, so the float has to be recovered from its bits. Element 0
    // is Transform1, whose w is the negated translate.
    EXPECT_EQ(std::bit_cast<float>(parameters[0].w), -1.0f);
}

TEST_F(GeometrySystemTest, MeshesOfOneDissolveChainShareTheFirstMeshShader)
{
    TestGenerator generator;
    const ObjectRef<Mesh> owner = addMesh();
    const ObjectRef<Mesh> follower = addMesh();
    const ObjectRef<Mesh> other = addMesh();
    addDissolve(owner, 5, {&generator});
    addDissolve(follower, 5, {&generator});
    addDissolve(other, 6);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    // A sharing mesh maps to the owner's id with the redirect bit set, while an owner maps to its
    // plain id. GetDissolveShader follows the bit, so both meshes yield the same record.
    const uint* entry = Scene::s_dissolveShaderIds.find(Id(follower));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(*entry, Id(owner) | Scene::SHADER_REDIRECT_BIT);
    EXPECT_EQ(Scene::GetDissolveShader(Id(follower)), Scene::GetDissolveShader(Id(owner)));
    EXPECT_NE(Scene::GetDissolveShader(Id(other)), Scene::GetDissolveShader(Id(owner))) << "another key, another chain";
    EXPECT_EQ(*Scene::s_dissolveShaderIds.find(Id(other)), Id(other));

    // A mesh that holds a shader of its own keeps it; the warning comes once per process.
    Scene::s_dissolveShaderIds.clear();
    // With the ids cleared, the follower can take a shader before the next update shares one out.
    // Afterwards its entry must still be its plain id, without the redirect bit.
    ASSERT_TRUE(Scene::AcquireDissolveShader(Id(follower)));
    ASSERT_EQ(Scene::GetDissolveShader(Id(follower))->m_shader.create(
                  "void main(in Surface surface, inout float opacity) { opacity = 0.5; }\r\n"),
              ERROR_CODE_NONE);
    LogCapture log;
    // Both passes meet the same conflict and still succeed; the count below is taken over the two
    // together.
    for (int frame = 0; frame < 2; ++frame)
        ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(*Scene::s_dissolveShaderIds.find(Id(follower)), Id(follower));
    EXPECT_NE(ShaderText(follower).find("opacity = 0.5"), std::string::npos);
    EXPECT_EQ(log.count("Cannot assign a shader onto a mesh that is already dissolved (0x3: Invalid operation)"), 1u);
}

// A failing final create is returned, and the merger's constant array has its own name again.
TEST_F(GeometrySystemTest, FailingDissolveAssemblyRestoresTheConstantArrayName)
{
    const ObjectRef<Mesh> mesh = addMesh();
    addDissolve(mesh, 1);
    // A first frame sizes the tables, so that only the shader texts meet the failing heap.
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    LogCapture log;
    ErrorCode code;
    {
        // Limited to this block, so the checks and TearDown run with the usual allocator again.
        // The code is declared outside to survive it.
        TestSupport::ScopedAllocator allocator(0);
        code = update();
    }
    EXPECT_NE(code, ERROR_CODE_NONE);
    // One message per level: the create that failed, then the compile step that passed its code
    // on.
    EXPECT_EQ(log.count("`Scene::GetDissolveShader(mesh.m_id)->create(s_shaderSource.c_str())' failed"), 1u);
    EXPECT_EQ(log.count("`compileDissolveShader(meshRef, dissolveShaderCount)' failed"), 1u);
    // The name is global, so a change left behind on the error path would reach later merges as
    // well.
    EXPECT_STREQ(Procedurals::Internal::g_constantBufferName, "constantBuffer");
}

// Generators run before every displacer, by order key; one whose mesh is gone is released
// before the pass and never runs; a failing one stops the update before the displacers.
TEST_F(GeometrySystemTest, GeneratorsRunFirstAndOnlyOnLiveMeshes)
{
    const ObjectRef<Mesh> kept = addMesh();
    const ObjectRef<Mesh> gone = addMesh();
    // Builds the generator by hand so that name and key can be given at once. The mesh's list is
    // made on first use, and append receives the Delete that matches the FreeList allocation, so
    // the list can release the generator later. The key is written after append so that this value
    // is the one that stands.
    const auto attach = [&](const ObjectRef<Mesh>& mesh, int name, float key) {
        GeneratorComponentList* list = m_system->m_generatorLists.find(mesh.resolve()->m_id);
        if (!list)
            list = m_system->m_generatorLists.insert(mesh.resolve()->m_id);
        auto* generator = FreeList<RecordingGenerator>::Allocate(mesh, &*m_system, name);
        EXPECT_EQ(list->append(generator, &FreeList<RecordingGenerator>::Delete<System::ComponentBase>),
                  ERROR_CODE_NONE);
        generator->m_priority = key;
        return generator;
    };
    // Attached first but with the higher key, so {11, 12} again shows sorting rather than
    // attachment order.
    RecordingGenerator* late = attach(kept, 12, 2.0f);
    attach(kept, 11, 1.0f);
    attach(gone, 20, 0.0f);
    m_system->addComponent<RecordingDisplacer>(kept)->m_name = 1;
    m_scene->destroyObject(gone);
    EXPECT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(RecordingDisplacer::s_log, (std::vector<int>{11, 12, 1}));
    EXPECT_EQ(m_system->m_generatorLists.m_count, 1u) << "the list of the destroyed mesh is gone";

    RecordingDisplacer::s_log.clear();
    // The later of the two generators fails, so both names are logged and only the displacer's 1
    // is missing.
    late->m_result = ERROR_CODE_OUT_OF_MEMORY;
    LogCapture log;
    EXPECT_EQ(update(), ERROR_CODE_OUT_OF_MEMORY);
    EXPECT_EQ(RecordingDisplacer::s_log, (std::vector<int>{11, 12}));
    EXPECT_EQ(log.count("`(*it2).generate(scene)' failed"), 1u);
}

TEST_F(GeometrySystemTest, AddComponentPutsGeneratorsInTheGeneratorLists)
{
    const ObjectRef<Mesh> mesh = addMesh();
    auto* generator = m_system->addComponent<RecordingGenerator>(mesh);
    auto* procedural = m_system->addComponent<ProceduralMeshGenerator>(mesh);
    auto* displacer = m_system->addComponent<RecordingDisplacer>(mesh);
    ASSERT_TRUE(generator && procedural && displacer);
    generator->m_name = 7;
    displacer->m_name = 1;

    // Positions count per list: the second generator gets key 1.0, while the displacer, attached
    // third, starts again at 0.0.
    const GeneratorComponentList* generators = m_system->m_generatorLists.find(Id(mesh));
    const ComponentList* displacers = m_system->m_displacerLists.find(Id(mesh));
    ASSERT_TRUE(generators && displacers);
    ASSERT_EQ(generators->m_count, 2u);
    EXPECT_EQ(generators->m_entries[0].m_component, generator);
    EXPECT_EQ(generators->m_entries[1].m_component, procedural);
    EXPECT_EQ(procedural->m_priority, 1.0f) << "the order key is the position in the generator list";
    ASSERT_EQ(displacers->m_count, 1u);
    EXPECT_EQ(displacer->m_priority, 0.0f);

    // The procedural generator has no procedural: it generates nothing and succeeds.
    EXPECT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(RecordingDisplacer::s_log, (std::vector<int>{7, 1}));
    EXPECT_EQ(procedural->m_requiredTriangleCount, 0u);

    // Starts at a slot that does not exist, so a result of 1 shows that the call wrote it.
    uint position = 5;
    EXPECT_TRUE(System::ListsHoldComponent(m_system->m_generatorLists, Id(mesh), procedural, position));
    EXPECT_EQ(position, 1u);
}
