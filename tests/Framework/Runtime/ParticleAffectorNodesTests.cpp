/*
 * Checks the particle component nodes, one mesh emitter and seven affectors, from registration
 * through to project files. The first three tests work on nodes made in memory: the type records
 * and what creation by identifier yields, the order of the property lists, then property metadata
 * and default values. The last test assembles a project text by hand, loads it, checks the nodes,
 * stores them, and puts the stored text through the same checks in a second project. Property
 * names and type hashes tie the halves together, since project text addresses nodes and values by
 * them.
 */
#include "../ContainerTestSupport.h"
#include "NodeFamilyTestSupport.h"
#include "ProjectTestSupport.h"

#include "Runtime/GeometryNodes.h"
#include "Runtime/ParticleNodes.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/SharedEditors.h"

#include <string>
#include <vector>

using namespace Runtime;
using TestSupport::Text;
namespace Editors = Runtime::Internal;

namespace
{
    using ParticleAffectorNodes = TestSupport::NodeFamilyTest;

    // Joins a base property list and a type's own names into one expected list. Deducing the
    // pointer type with auto works only while WithProperties has a single overload.
    constexpr auto With = &TestSupport::WithProperties;

    // Expected text, so the \r\n breaks are part of it. Help texts keep their carriage returns,
    // unlike the default shader source, which is checked further down without them.
    const char* const CODE_HELP = "The code affector node allows to run user-supplied GLSL code\r\non every particle "
                                  "of a given particle system for motion.";
    // Adjacent literals are joined by the language, so the breaks between the quoted pieces add
    // nothing to the text. The runs of tabs and spaces before the // marks do belong to it and
    // must match the registered text exactly.
    const char* const CODE_REFERENCE =
        "The shader for a code particle affector node must have the following kernel signature:\r\n\r\nvec3 "
        "main(uint idx, Particle particle);\r\n\r\nWhere `idx' is the index of the affected particle and `particle' "
        "describes its properties.\r\n\r\nFor any given particle, the kernel should return the velocity value to be "
        "used to affect the particle's position.\r\n\r\nThe input values are structured as such:\r\n\r\nstruct "
        "Particle\r\n{\r\n  vec3 m_position;\t\t\t// Particle position.\r\n  vec3 m_initialPosition;  // Spawn "
        "position.\r\n  vec3 m_velocity; \t\t\t// Particle velocity.\r\n  vec3 m_initialVelocity;  // Spawn "
        "velocity.\r\n  float m_age;\t\t\t\t\t// Age of the particle.\r\n  float m_life;\t\t\t\t\t // Life of the "
        "particle.\r\n};";
}

// Each of the eight types is created by its type identifier with its display name, kind, system,
// component kind and help texts; a destroyed node's object is reused.
TEST_F(ParticleAffectorNodes, TheTypesAreRegisteredUnderTheirNames)
{
    using Kind = ParticleComponentNodeBase::ParticleComponentKind;
    constexpr Kind EMITTER = ParticleComponentNodeBase::PARTICLE_COMPONENT_EMITTER;
    constexpr Kind AFFECTOR = ParticleComponentNodeBase::PARTICLE_COMPONENT_AFFECTOR;
    // One row per type, so a new type is covered by adding a row. The loop body holds no
    // type-specific code.
    const struct
    {
        // A reference, not a copy: the loop compares &c.type with the node's m_type, which holds
        // only if the row leads to the one registered record.
        const TypeRecord& type;
        // Fully qualified name, used twice: compared with the record's name and hashed to get the
        // expected identifier.
        const char* reflectionName;
        const char* displayName;
        Kind kind;
        // nullptr in the rows of types that have no help text. The loop passes both the expected
        // and the actual pointer through Text before comparing them.
        const char* help;
        const char* codeHelp;
    } cases[] = {
        {TypeRecordOf<MeshParticleEmitter>(), "Runtime::MeshParticleEmitter", "Mesh emitter", EMITTER, nullptr,
         nullptr},
        {TypeRecordOf<SPHParticleAffector>(), "Runtime::SPHParticleAffector", "SPH affector", AFFECTOR, nullptr,
         nullptr},
        {TypeRecordOf<CodeParticleAffector>(), "Runtime::CodeParticleAffector", "Code affector", AFFECTOR, CODE_HELP,
         CODE_REFERENCE},
        {TypeRecordOf<MeshParticleAffector>(), "Runtime::MeshParticleAffector", "Mesh attractor", AFFECTOR, nullptr,
         nullptr},
        {TypeRecordOf<VortexParticleAffector>(), "Runtime::VortexParticleAffector", "Vortex affector", AFFECTOR,
         nullptr, nullptr},
        {TypeRecordOf<VelocityParticleAffector>(), "Runtime::VelocityParticleAffector", "Velocity affector",
         AFFECTOR, nullptr, nullptr},
        {TypeRecordOf<CurlNoiseParticleAffector>(), "Runtime::CurlNoiseParticleAffector", "Curl noise affector",
         AFFECTOR, nullptr, nullptr},
        {TypeRecordOf<TurbulenceParticleAffector>(), "Runtime::TurbulenceParticleAffector", "Turbulence affector",
         AFFECTOR, nullptr, nullptr},
    };
    uint id = 1;
    for (const auto& c : cases)
    {
        // EXPECT_STREQ compares characters; a plain EXPECT_EQ on two char pointers would compare
        // addresses.
        EXPECT_STREQ(c.type.m_name, c.reflectionName);
        // The identifier is the hash of the qualified name, and the project text below carries it
        // as m_nodeTypeId. Renaming a type therefore changes the identifier by which stored
        // projects refer to it.
        EXPECT_EQ(c.type.m_hash, HashString(c.reflectionName)) << c.reflectionName;
        const NodeBase* made = createTwiceByIdentifier(c.type, id);
        // Has to be an ASSERT, because the next statement dereferences the pointer. The streamed
        // name tells which row failed.
        ASSERT_NE(made, nullptr) << c.reflectionName;
        // An unchecked downcast that relies on every type in the table deriving from
        // ParticleComponentNodeBase.
        const auto& node = static_cast<const ParticleComponentNodeBase&>(*made);
        EXPECT_EQ(node.m_type, &c.type) << c.reflectionName;
        EXPECT_STREQ(node.m_displayName, c.displayName) << c.reflectionName;
        EXPECT_EQ(node.m_kind, NODE_KIND_COMPONENT) << c.reflectionName;
        EXPECT_EQ(node.m_system, NODE_SYSTEM_PARTICLES) << c.reflectionName;
        EXPECT_EQ(node.m_particleComponentKind, c.kind) << c.reflectionName;
        EXPECT_EQ(Text(node.m_description), Text(c.help)) << c.reflectionName;
        EXPECT_EQ(Text(node.m_codeDescription), Text(c.codeHelp)) << c.reflectionName;
        // m_nodeRef is the node's link to particle systems, and MULTIPLE lets one component belong
        // to several. In the project text it is the "m_nodeRef" entry, apart from the named lists
        // under "m_nodeRefs".
        EXPECT_EQ(node.m_nodeRef->m_system, NODE_SYSTEM_PARTICLES) << c.reflectionName;
        EXPECT_EQ(node.m_nodeRef->m_mode, NODE_REF_MODE_MULTIPLE) << c.reflectionName;
    }
}

// Each node's properties in registration order: the mesh emitter without m_emitters, the affectors
// with it and the base's seven, then each type's own.
TEST_F(ParticleAffectorNodes, EachNodeRegistersItsPropertiesInOrder)
{
    // The order is part of the expectation: inserting or moving a property in the emitter's base
    // means changing this list at the same position.
    const std::vector<std::string> emitterBase = {
        "m_emissionRate", "m_life",      "m_lifeVariance", "m_color", "m_colorVariance", "m_velocity",
        "m_velocityAgeCoefficients", "m_translate", "m_rotate", "m_scale"};
    // Shared by the seven affector rows below, so a change to the affector base is made once here.
    const std::vector<std::string> affectorBase = {"m_emitters", "m_ageCoefficients", "m_affectorRadius",
                                                   "m_affectorSpread", "m_velocityScale", "m_translate",
                                                   "m_rotate", "m_scale"};
    const struct
    {
        // Points at the node returned by add. The loop starts after all eight have been added, so
        // a node must keep its address while later ones are created.
        NodeBase* node;
        // Held by value, so a row owns its list whether it came from With or is a plain copy of
        // affectorBase.
        std::vector<std::string> names;
    } cases[] = {
        {&add<MeshParticleEmitter>(1), With(emitterBase, {"m_normalizeByArea", "m_emitMode", "m_meshes"})},
        {&add<CodeParticleAffector>(2), With(affectorBase, {"m_shader", "m_source", "m_readSource", "m_bindings"})},
        {&add<CurlNoiseParticleAffector>(3), With(affectorBase, {"m_noiseScale", "m_noiseSpeed"})},
        {&add<MeshParticleAffector>(4), With(affectorBase, {"m_normalizeByArea", "m_seed", "m_meshes"})},
        {&add<SPHParticleAffector>(5),
         With(affectorBase, {"m_smoothingRadius", "m_pressureScale", "m_restDensity", "m_viscosity", "m_gravity",
                             "m_dataSize", "m_debugParticleGrid", "m_boundingBox"})},
        {&add<TurbulenceParticleAffector>(6), With(affectorBase, {"m_noiseScale", "m_noiseSpeed"})},
        {&add<VelocityParticleAffector>(7), affectorBase},
        {&add<VortexParticleAffector>(8), affectorBase},
    };
    for (const auto& c : cases)
        TestSupport::ExpectPropertiesInOrder(*c.node, c.names);
}

// Tooltips, groups, flags, editors, ranges and link lists, row by row; the defaults.
TEST_F(ParticleAffectorNodes, PropertiesHaveTheirHelpGroupsFlagsAndEditors)
{
    auto& emitter = add<MeshParticleEmitter>(1);
    auto& code = add<CodeParticleAffector>(2);
    auto& curl = add<CurlNoiseParticleAffector>(3);
    auto& mesh = add<MeshParticleAffector>(4);
    auto& sph = add<SPHParticleAffector>(5);
    // Stands in for all affectors where the shared base is concerned: the order test shows that
    // this type adds no properties of its own, so the m_velocity rows below describe the base.
    auto& velocity = add<VelocityParticleAffector>(6);
    // Marks the two fluid properties that hold run-time state. The project test at the end shows
    // the effect: neither name appears in the stored text.
    constexpr uint TRANSIENT = PROPERTY_FLAG_TRANSIENT;
    const char* const affector = "Affector properties";
    const char* const transform = "Transform properties";
    // The columns are node, property name, tooltip, group, flags and editor. The base properties
    // are looked up on velocity, and the other nodes contribute the rows for what they add or word
    // differently, such as the emitter's own m_translate tooltip.
    TestSupport::ExpectPropertyRows({
        {&emitter, "m_emissionRate", nullptr, "Emitter properties", 0, nullptr},
        {&emitter, "m_color", nullptr, "Emitter properties", 0, &Editors::EditColorAlpha},
        {&emitter, "m_translate", "The amount of translation for this emitter.", transform, 0, nullptr},
        {&emitter, "m_normalizeByArea", nullptr, nullptr, 0, nullptr},
        {&emitter, "m_emitMode", nullptr, nullptr, 0, &Editors::EditEmitMode},
        {&emitter, "m_meshes", "The list of meshes to emit from.", nullptr, 0, nullptr},
        {&velocity, "m_emitters",
         "The list of emitters affected by the node.\r\n\r\nNote that emitter nodes from a different\r\nparticle "
         "system will be ignored.",
         nullptr, 0, nullptr},
        {&velocity, "m_ageCoefficients", "The coefficients for modulating the affector based on the particle age.",
         affector, 0, &Editors::EditAgeCoefficients},
        {&velocity, "m_affectorRadius", "The radius of the spatial extents of the affector's influence.", affector, 0,
         nullptr},
        {&velocity, "m_affectorSpread", "The amount of random spread to be applied to the affected particles.",
         affector, 0, nullptr},
        {&velocity, "m_velocityScale", "The amount of velocity scaling to be applied.", affector, 0, nullptr},
        {&velocity, "m_translate", "The amount of translation for this affector.", transform, 0, nullptr},
        {&velocity, "m_rotate", "The amount of rotation (in degrees) for this affector.", transform, 0, nullptr},
        {&velocity, "m_scale", "The amount of scaling for this affector.", transform, 0, nullptr},
        {&code, "m_shader", "The shader to be used for this node.", nullptr, 0, nullptr},
        {&code, "m_source", "The source to be used for this node.", nullptr, 0,
         &Editors::CodeNodeCommon::EditSource},
        {&code, "m_readSource", nullptr, nullptr, PROPERTY_FLAG_HIDDEN, nullptr},
        {&curl, "m_noiseScale", nullptr, nullptr, 0, nullptr},
        {&curl, "m_noiseSpeed", nullptr, nullptr, 0, nullptr},
        {&mesh, "m_normalizeByArea", nullptr, nullptr, 0, nullptr},
        {&mesh, "m_seed", nullptr, nullptr, 0, nullptr},
        {&mesh, "m_meshes", "The list of meshes to attract to.", nullptr, 0, nullptr},
        {&sph, "m_smoothingRadius", nullptr, nullptr, 0, nullptr},
        {&sph, "m_gravity", nullptr, nullptr, 0, nullptr},
        {&sph, "m_dataSize", nullptr, nullptr, TRANSIENT, &Editors::EditMemorySize},
        {&sph, "m_debugParticleGrid", nullptr, nullptr, TRANSIENT, &Editors::EditGridDebugToggle},
        {&sph, "m_boundingBox",
         "The bounding volume to be used for the simulation.\r\n\r\nIf none is supplied, the simulation is "
         "boundless.",
         nullptr, 0, nullptr},
    });
    // The source editor's data is the address of this node's own m_common. It differs from node to
    // node, so it can't be a constant shared by the type, and it is valid only as long as the node
    // is.
    EXPECT_EQ(code.findProperty("m_source")->m_customEditData, &code.m_common);

    // The spread is edited in degrees within [0, 180]; the other floats are unbounded.
    const NodeProperty& spread = *velocity.findProperty("m_affectorSpread");
    EXPECT_EQ(spread.m_floatMin, 0.0f);
    EXPECT_EQ(spread.m_floatMax, 180.0f);
    // A maximum of 0 stands for no limit. The radius shows why it can't be a real bound: its
    // default, checked below, is 10.
    EXPECT_EQ(velocity.findProperty("m_affectorRadius")->m_floatMax, 0.0f);
    // The byte count is wrapped in a type of its own instead of being a plain integer, with a type
    // record that the property refers to.
    EXPECT_EQ(sph.findProperty("m_dataSize")->m_type, &TypeRecordOf<SPHParticleAffector::DataSize>());
    EXPECT_STREQ(TypeRecordOf<SPHParticleAffector::DataSize>().m_name, "Runtime::SPHParticleAffector::DataSize");
    // The enum is declared in Particles::MeshParticleEmitter, not in the node type of the same
    // short name, so the property's type record is that of the Particles enum.
    EXPECT_EQ(emitter.findProperty("m_emitMode")->m_type, &TypeRecordOf<Particles::MeshParticleEmitter::EmitMode>());

    // Link lists.
    EXPECT_EQ(emitter.m_meshes.m_system, NODE_SYSTEM_GEOMETRY);
    // Several meshes may be linked, whereas the simulation's bounding box below is a single link.
    // The project test links two geometry nodes and one box accordingly.
    EXPECT_EQ(emitter.m_meshes.m_mode, NODE_REF_MODE_MULTIPLE);
    EXPECT_EQ(mesh.m_meshes.m_system, NODE_SYSTEM_GEOMETRY);
    EXPECT_EQ(mesh.m_meshes.m_mode, NODE_REF_MODE_MULTIPLE);
    EXPECT_EQ(sph.m_boundingBox.m_system, NODE_SYSTEM_SCENE);
    EXPECT_EQ(sph.m_boundingBox.m_mode, NODE_REF_MODE_SINGLE);
    // A new code node has no shader assigned, and -1 is the id that says so.
    EXPECT_EQ(code.m_shader.m_id, -1);

    // Defaults.
    EXPECT_TRUE(emitter.m_normalizeByArea);
    // The project test loads a different mode, so a value that was not read would show up there as
    // this default.
    EXPECT_EQ(emitter.m_emitMode, Particles::MeshParticleEmitter::EMIT_MODE_TRIANGLES);
    EXPECT_EQ(emitter.m_emissionRate, 1.0f);
    EXPECT_EQ(velocity.m_ageCoefficients, glm::vec4(1.0f));
    EXPECT_EQ(velocity.m_affectorRadius, 10.0f);
    EXPECT_EQ(velocity.m_affectorSpread, 0.0f);
    EXPECT_EQ(velocity.m_velocityScale, 1.0f);
    EXPECT_EQ(velocity.m_scale, glm::vec3(1.0f));
    EXPECT_EQ(curl.m_noiseScale, 1.0f);
    EXPECT_EQ(curl.m_noiseSpeed, 1.0f);
    EXPECT_TRUE(mesh.m_normalizeByArea);
    EXPECT_EQ(mesh.m_seed, 0.0f);
    // The comparison is exact. It holds although 0.1 has no exact binary form, because the default
    // and the literal round to the same float.
    EXPECT_EQ(sph.m_smoothingRadius, 0.1f);
    EXPECT_EQ(sph.m_pressureScale, 5.0f);
    EXPECT_EQ(sph.m_restDensity, 1.0f);
    EXPECT_EQ(sph.m_viscosity, 50.0f);
    EXPECT_EQ(sph.m_gravity, glm::vec3(0.0f, -9.8f, 0.0f));
    EXPECT_EQ(sph.m_dataSize.m_bytes, 0u);
    EXPECT_FALSE(sph.m_debugParticleGrid);
    // The default text is kept without its carriage returns.
    EXPECT_EQ(code.m_common.m_source, "vec3 main(uint idx, Particle particle)\n{\n\tvec3 p = particle.m_position;\n"
                                      "\treturn p;\n}\n");
}

namespace
{
    // Adds helpers that write single node entries as project text. Ids, numbers and booleans are
    // all quoted strings in that format.
    class ParticleAffectorProject : public TestSupport::ProjectFolder
    {
    protected:
        // Gives the type's hash in decimal, the form in which m_nodeTypeId is written. Taking it
        // from the type record keeps the text in step with the type's name.
        static std::string Type(const TypeRecord& type) { return std::to_string(type.m_hash); }

        // A particle component node linked to the system node 1.
        static std::string Record(uint id, const char* name, const TypeRecord& type, const std::string& rest)
        {
            // The rest argument lands inside the node's object after a comma, so it must be one or
            // more complete members with no trailing comma. For id 7 the result starts with "7":
            // {"m_name": "Turbulence" and closes with the m_nodeProperties passed in.
            return "\"" + std::to_string(id) + "\": {\"m_name\": \"" + name +
                   "\", \"m_layerId\": \"0\", \"m_nodeTypeId\": \"" + Type(type) +
                   "\", \"m_priority\": \"0.000000\", \"m_nodeRef\": {\"0\": \"1\"}, " + rest + "}";
        }

        // A node of the type with its defaults and no links.
        static std::string Plain(uint id, const char* name, const TypeRecord& type)
        {
            // The property object is present but empty, so nothing overrides the node's defaults.
            // Used for the geometry and box nodes that the particle nodes link to.
            return "\"" + std::to_string(id) + "\": {\"m_name\": \"" + name +
                   "\", \"m_layerId\": \"0\", \"m_nodeTypeId\": \"" + Type(type) +
                   "\", \"m_priority\": \"0.000000\", \"m_nodeProperties\": {}}";
        }
    };
}

// The eight types and their properties are read and written by name; the grid debug switch and
// the byte count are never written.
TEST_F(ParticleAffectorProject, NodesLoadAndStoreByName)
{
    // Nodes 2 to 9 hang on system 1, while 20, 21 and 30 exist to be link targets. The values were
    // picked to differ from the defaults, for example a viscosity of 10 against 50, so that a
    // property that is skipped on loading fails the check. Turbulence leaves out m_noiseScale to
    // show that an absent property keeps its default of 1.
    const std::string text =
        "{\"Assets\": {}, \"Layers\": {\"0\": {\"m_name\": \"L\", \"m_isEnabled\": \"true\", \"m_ranges\": "
        "{\"0\": {\"m_start\": \"0\", \"m_end\": \"100\"}}}}, \"Nodes\": {"
        "\"1\": {\"m_name\": \"System\", \"m_layerId\": \"0\", \"m_nodeTypeId\": \"" +
        Type(TypeRecordOf<ParticleSystemNode>()) + "\", \"m_priority\": \"0.000000\", \"m_nodeProperties\": {}}, " +
        Plain(20, "Hull", TypeRecordOf<EmptyGeometryNode>()) + ", " + Plain(21, "Deck", TypeRecordOf<EmptyGeometryNode>()) +
        ", " + Plain(30, "Tank", TypeRecordOf<BoundingBoxNode>()) + ", " +
        Record(2, "Spray", TypeRecordOf<MeshParticleEmitter>(),
               "\"m_nodeRefs\": {\"m_meshes\": {\"0\": \"20\", \"1\": \"21\"}}, \"m_nodeProperties\": {"
               "\"m_normalizeByArea\": {\"m_data\": \"false\"}, \"m_emitMode\": {\"m_data\": \"2\"}, "
               "\"m_emissionRate\": {\"m_data\": \"7.000000\"}}") +
        ", " +
        Record(3, "Code", TypeRecordOf<CodeParticleAffector>(),
               "\"m_nodeProperties\": {\"m_source\": {\"m_data\": \"vec3 main(uint idx, Particle particle) { return "
               "vec3(1.0); }\"}, \"m_velocityScale\": {\"m_data\": \"2.500000\"}}") +
        ", " +
        Record(4, "Curl", TypeRecordOf<CurlNoiseParticleAffector>(),
               "\"m_nodeRefs\": {\"m_emitters\": {\"0\": \"2\"}}, \"m_nodeProperties\": {\"m_noiseScale\": "
               "{\"m_data\": \"3.000000\"}, \"m_noiseSpeed\": {\"m_data\": \"0.500000\"}}") +
        ", " +
        Record(5, "Attractor", TypeRecordOf<MeshParticleAffector>(),
               "\"m_nodeRefs\": {\"m_meshes\": {\"0\": \"21\"}}, \"m_nodeProperties\": {\"m_normalizeByArea\": "
               "{\"m_data\": \"false\"}, \"m_seed\": {\"m_data\": \"42.000000\"}}") +
        ", " +
        Record(6, "Fluid", TypeRecordOf<SPHParticleAffector>(),
               "\"m_nodeRefs\": {\"m_boundingBox\": {\"0\": \"30\"}}, \"m_nodeProperties\": {"
               "\"m_smoothingRadius\": {\"m_data\": \"0.200000\"}, \"m_pressureScale\": {\"m_data\": \"8.000000\"}, "
               "\"m_restDensity\": {\"m_data\": \"2.000000\"}, \"m_viscosity\": {\"m_data\": \"10.000000\"}, "
               "\"m_gravity\": {\"m_data\": {\"x\": \"0.000000\", \"y\": \"-2.000000\", \"z\": \"1.000000\"}}}") +
        ", " +
        Record(7, "Turbulence", TypeRecordOf<TurbulenceParticleAffector>(),
               "\"m_nodeProperties\": {\"m_noiseSpeed\": {\"m_data\": \"4.000000\"}}") +
        ", " +
        Record(8, "Wind", TypeRecordOf<VelocityParticleAffector>(),
               "\"m_nodeProperties\": {\"m_affectorSpread\": {\"m_data\": \"45.000000\"}, \"m_affectorRadius\": "
               "{\"m_data\": \"3.000000\"}, \"m_ageCoefficients\": {\"m_data\": {\"x\": \"1.000000\", \"y\": "
               "\"0.500000\", \"z\": \"0.250000\", \"w\": \"0.000000\"}}, \"m_rotate\": {\"m_data\": {\"x\": "
               "\"0.000000\", \"y\": \"90.000000\", \"z\": \"0.000000\"}}}") +
        ", " +
        Record(9, "Swirl", TypeRecordOf<VortexParticleAffector>(),
               "\"m_nodeProperties\": {\"m_translate\": {\"m_data\": {\"x\": \"1.000000\", \"y\": \"2.000000\", "
               "\"z\": \"3.000000\"}}}") +
        "}}";

    // Runs once per loaded project. GoogleTest's ASSERT macros return from the enclosing function,
    // so the lambda has to return void, and a failed ASSERT ends the current pass, not the whole
    // test.
    const auto check = [](TestSupport::TestApi& api, const char* pass) {
        // The same lines run in both passes, so the trace adds the pass name to each failure
        // message to tell them apart.
        SCOPED_TRACE(pass);
        // Gives null both for an unknown id and for a record without an object, so one check
        // covers the two cases.
        const auto node = [&](uint id) -> const NodeBase* {
            const Node* record = api.findNode(id);
            return record ? record->m_object : nullptr;
        };
        // Comes before the casts below, which dereference these pointers. The link targets 20, 21
        // and 30 are outside the range and are seen only through the links that name them.
        for (uint id = 1; id <= 9; ++id)
            ASSERT_NE(node(id), nullptr) << id;
        // The casts follow the type that each entry names in its m_nodeTypeId, so ids and types
        // here must be kept in step with the text above.
        const auto& spray = *static_cast<const MeshParticleEmitter*>(node(2));
        const auto& code = *static_cast<const CodeParticleAffector*>(node(3));
        const auto& curl = *static_cast<const CurlNoiseParticleAffector*>(node(4));
        const auto& attractor = *static_cast<const MeshParticleAffector*>(node(5));
        const auto& fluid = *static_cast<const SPHParticleAffector*>(node(6));
        const auto& turbulence = *static_cast<const TurbulenceParticleAffector*>(node(7));
        const auto& wind = *static_cast<const VelocityParticleAffector*>(node(8));
        const auto& swirl = *static_cast<const VortexParticleAffector*>(node(9));
        EXPECT_EQ(spray.m_type, &TypeRecordOf<MeshParticleEmitter>());
        EXPECT_FALSE(spray.m_normalizeByArea);
        // Written as "2" in the project text: the mode is stored as its number, so reordering the
        // enum would change what existing projects mean.
        EXPECT_EQ(spray.m_emitMode, Particles::MeshParticleEmitter::EMIT_MODE_EDGES);
        EXPECT_EQ(spray.m_emissionRate, 7.0f);
        // The count is asserted first so that getLink is not asked for an entry that isn't there.
        ASSERT_EQ(spray.m_meshes.getCount(), 2u);
        // Links keep the order of their keys in the text, "0" giving 20 and "1" giving 21.
        EXPECT_EQ(spray.m_meshes.getLink(0), 20u);
        EXPECT_EQ(spray.m_meshes.getLink(1), 21u);
        EXPECT_EQ(code.m_common.m_source, "vec3 main(uint idx, Particle particle) { return vec3(1.0); }");
        EXPECT_EQ(code.m_velocityScale, 2.5f);
        EXPECT_EQ(curl.m_noiseScale, 3.0f);
        EXPECT_EQ(curl.m_noiseSpeed, 0.5f);
        ASSERT_EQ(curl.m_emitters.getCount(), 1u);
        EXPECT_EQ(curl.m_emitters.getLink(0), 2u);
        EXPECT_FALSE(attractor.m_normalizeByArea);
        EXPECT_EQ(attractor.m_seed, 42.0f);
        ASSERT_EQ(attractor.m_meshes.getCount(), 1u);
        EXPECT_EQ(attractor.m_meshes.getLink(0), 21u);
        // Exact again: the text "0.200000" must parse to the same float as the literal 0.2f.
        EXPECT_EQ(fluid.m_smoothingRadius, 0.2f);
        EXPECT_EQ(fluid.m_pressureScale, 8.0f);
        EXPECT_EQ(fluid.m_restDensity, 2.0f);
        EXPECT_EQ(fluid.m_viscosity, 10.0f);
        EXPECT_EQ(fluid.m_gravity, glm::vec3(0.0f, -2.0f, 1.0f));
        ASSERT_EQ(fluid.m_boundingBox.getCount(), 1u);
        EXPECT_EQ(fluid.m_boundingBox.getLink(0), 30u);
        // This and the byte count matter most in the second pass. By then both have been set in
        // the first project, so they would come back as true and 4096 if storing had written them.
        EXPECT_FALSE(fluid.m_debugParticleGrid) << "a stored project starts without the grid shown";
        EXPECT_EQ(fluid.m_dataSize.m_bytes, 0u);
        // Absent from the project text, so this is the default; only the speed below was given.
        EXPECT_EQ(turbulence.m_noiseScale, 1.0f);
        EXPECT_EQ(turbulence.m_noiseSpeed, 4.0f);
        EXPECT_EQ(wind.m_affectorSpread, 45.0f);
        EXPECT_EQ(wind.m_affectorRadius, 3.0f);
        EXPECT_EQ(wind.m_ageCoefficients, glm::vec4(1.0f, 0.5f, 0.25f, 0.0f));
        EXPECT_EQ(wind.m_rotate, glm::vec3(0.0f, 90.0f, 0.0f));
        EXPECT_EQ(swirl.m_translate, glm::vec3(1.0f, 2.0f, 3.0f));
        // The link to the system node that Record puts into each of its entries.
        EXPECT_EQ(swirl.m_nodeRef->getLink(0), 1u);
    };

    TestSupport::TestApi first;
    ASSERT_EQ(load(first, text), ERROR_CODE_NONE);
    check(first, "as written by hand");
    // The live object inside the first project, changed in place so that the following store sees
    // the new values.
    auto& fluid = *static_cast<SPHParticleAffector*>(first.findNode(6)->m_object);
    // Both transient values are moved off their defaults before storing. Their absence from the
    // text then comes from the flag and can't be explained by an unchanged value.
    fluid.m_debugParticleGrid = true;
    fluid.m_dataSize.m_bytes = 4096;
    const std::string stored = store(first);
    // Searches the whole text, not just the fluid's entry, so the names must not turn up under any
    // other node either.
    for (const char* never : {"m_debugParticleGrid", "m_dataSize"})
        EXPECT_EQ(stored.find(never), std::string::npos) << never;
    // The counterpart to the loop above: another property of the fluid node is found, so the two
    // names are not missing merely because the node was left out.
    EXPECT_NE(stored.find("m_boundingBox"), std::string::npos);

    TestSupport::TestApi second;
    // Loads what was stored instead of the handwritten text, so the second check covers writing as
    // well as reading.
    ASSERT_EQ(load(second, stored), ERROR_CODE_NONE);
    check(second, "as stored");
    // Storing again must give the same characters, which also requires a stable order of nodes and
    // properties. The comparison is with the first stored text, since the handwritten one need not
    // match the layout that store produces.
    EXPECT_EQ(store(second), stored);
    // Unloading waits until the last use of fluid, which refers to a node of the first project.
    first.unload();
    second.unload();
}
