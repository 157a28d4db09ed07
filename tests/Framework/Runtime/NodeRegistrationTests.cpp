/*
 * Checks the node factory against a fixed table of node types. The fixture fills the factory
 * before each test. The first test then walks the table, looks each type up by its hash, makes a
 * node through the entry's own callbacks, and compares the node with its row. It destroys that
 * node and makes another to see the memory reused. The second test takes the other route, through
 * a node record's createObject, with a type whose creation must fail and be logged.
 */
#include "../ContainerTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "Runtime/CloningAffectorNodes.h"
#include "Runtime/CompositingNodes.h"
#include "Runtime/GeneratorNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/MeshDisplacerNodes.h"
#include "Runtime/ParticleNodes.h"
#include "Runtime/LightingNodes.h"
#include "Runtime/SDFNodes.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"
#include "Runtime/SplineNodes.h"
#include "Runtime/TexturingNodes.h"
#include "Runtime/VolumeNodes.h"

using namespace Runtime;
using TestSupport::LogCapture;
using NodeRegistrations = TestSupport::NodeFamilyTest;

namespace
{
    // One expected row: what a freshly made node of the type must report about itself, before any
    // project data is loaded into it.
    struct RegisteredType
    {
        // Supplies the hash for the factory lookup and the name for failure messages. The node's
        // own type pointer must equal this address, so an equal but separate record would not
        // pass.
        const TypeRecord* type;
        NodeKind kind;
        NodeSystem system;
        // Not unique across the table: "Empty" stands in three rows, "3D shape" and "Code" in two
        // each. It therefore cannot serve as a key or identify a row in a failure message.
        const char* displayName;
    };

    // The loop visits these rows only and never compares their number with the factory's size, so
    // a new node type is covered once it gets a row here. The order of rows does not matter, since
    // each is looked up by hash.
    const RegisteredType REGISTERED_TYPES[] = {
        {&TypeRecordOf<CameraNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_COMPOSITING, "Camera"},
        {&TypeRecordOf<TransformNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_SCENE, "Transform"},
        {&TypeRecordOf<BoundingBoxNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_SCENE, "Bounding box"},
        {&TypeRecordOf<ShapeNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_GEOMETRY, "3D shape"},
        {&TypeRecordOf<EmptyGeometryNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_GEOMETRY, "Empty"},
        {&TypeRecordOf<MetaballNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_GEOMETRY, "Metaballs"},
        {&TypeRecordOf<NoiseMeshDisplacer>(), NODE_KIND_COMPONENT, NODE_SYSTEM_GEOMETRY, "Noise displacer"},
        {&TypeRecordOf<DissolveMeshDisplacer>(), NODE_KIND_COMPONENT, NODE_SYSTEM_GEOMETRY, "Dissolve displacer"},
        {&TypeRecordOf<MaterialNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_SHADING, "Material"},
        {&TypeRecordOf<WaterMaterialNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_SHADING, "Water shader"},
        {&TypeRecordOf<EmptyMaterialNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_SHADING, "Empty"},
        {&TypeRecordOf<LightNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_LIGHTING, "Light"},
        {&TypeRecordOf<SkylightNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_LIGHTING, "Skylight"},
        {&TypeRecordOf<CloneAffector>(), NODE_KIND_COMPONENT, NODE_SYSTEM_SCENE, "Clone affector"},
        {&TypeRecordOf<CodeAffector>(), NODE_KIND_COMPONENT, NODE_SYSTEM_SCENE, "Code affector"},
        {&TypeRecordOf<SplineNodeAffector>(), NODE_KIND_COMPONENT, NODE_SYSTEM_SCENE, "Spline affector"},
        {&TypeRecordOf<ViewLookAtAffector>(), NODE_KIND_COMPONENT, NODE_SYSTEM_SCENE, "Look-at affector"},
        {&TypeRecordOf<TransformNodeAffector>(), NODE_KIND_COMPONENT, NODE_SYSTEM_SCENE, "Transform affector"},
        {&TypeRecordOf<RandomizeAffector>(), NODE_KIND_COMPONENT, NODE_SYSTEM_SCENE, "Randomize affector"},
        {&TypeRecordOf<AnimationSourceAffector>(), NODE_KIND_COMPONENT, NODE_SYSTEM_SCENE, "Animation source"},
        {&TypeRecordOf<ProceduralMeshNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_GEOMETRY, "Procedural mesh"},
        {&TypeRecordOf<TerrainNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_GEOMETRY, "Terrain"},
        {&TypeRecordOf<SDFNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_PROCEDURALS, "SDF"},
        {&TypeRecordOf<ShapeSDFGenerator>(), NODE_KIND_COMPONENT, NODE_SYSTEM_PROCEDURALS, "3D shape"},
        {&TypeRecordOf<CodeSDFGenerator>(), NODE_KIND_COMPONENT, NODE_SYSTEM_PROCEDURALS, "Code"},
        {&TypeRecordOf<MeshSDFGenerator>(), NODE_KIND_COMPONENT, NODE_SYSTEM_PROCEDURALS, "Mesh"},
        {&TypeRecordOf<ParticlesSDFGenerator>(), NODE_KIND_COMPONENT, NODE_SYSTEM_PROCEDURALS, "Particles"},
        {&TypeRecordOf<ParticleSystemNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_PARTICLES, "Particle system"},
        {&TypeRecordOf<ShapeParticleEmitter>(), NODE_KIND_COMPONENT, NODE_SYSTEM_PARTICLES, "3D shape emitter"},
        {&TypeRecordOf<TrailParticleEmitter>(), NODE_KIND_COMPONENT, NODE_SYSTEM_PARTICLES, "Trail emitter"},
        {&TypeRecordOf<PointParticleRenderer>(), NODE_KIND_COMPONENT, NODE_SYSTEM_PARTICLES, "Point renderer"},
        {&TypeRecordOf<EmptySDFGenerator>(), NODE_KIND_COMPONENT, NODE_SYSTEM_PROCEDURALS, "Empty"},
        {&TypeRecordOf<CurlSDFDisplacer>(), NODE_KIND_COMPONENT, NODE_SYSTEM_PROCEDURALS, "Curl"},
        {&TypeRecordOf<TwistSDFDisplacer>(), NODE_KIND_COMPONENT, NODE_SYSTEM_PROCEDURALS, "Twist"},
        {&TypeRecordOf<CodeGeneratorNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_GENERATORS, "Code generator"},
        {&TypeRecordOf<ColorGeneratorNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_GENERATORS, "Color generator"},
        {&TypeRecordOf<NoiseGeneratorNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_GENERATORS, "Noise generator"},
        {&TypeRecordOf<OceanGeneratorNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_GENERATORS, "Ocean generator"},
        {&TypeRecordOf<ConstantGeneratorNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_GENERATORS, "Constant generator"},
        {&TypeRecordOf<ColorRampGeneratorNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_GENERATORS, "Color ramp"},
        {&TypeRecordOf<ImageBasedGeneratorNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_GENERATORS, "Image generator"},
        {&TypeRecordOf<VideoNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_TEXTURING, "Video"},
        {&TypeRecordOf<TextureNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_TEXTURING, "Texture"},
        {&TypeRecordOf<BlurTextureNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_TEXTURING, "Blur"},
        {&TypeRecordOf<CodeTextureNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_TEXTURING, "Code"},
        {&TypeRecordOf<BlendTextureNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_TEXTURING, "Blend"},
        {&TypeRecordOf<ColorTextureNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_TEXTURING, "Color"},
        {&TypeRecordOf<GammaTextureNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_TEXTURING, "Gamma"},
        {&TypeRecordOf<SplineNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_SPLINE, "Spline"},
        {&TypeRecordOf<SplinePointNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_SPLINE, "Spline point"},
        {&TypeRecordOf<VolumeNode>(), NODE_KIND_ENTITY, NODE_SYSTEM_VOLUMES, "Volume"},
    };
}

// Works on the factory entries directly, without node records. The nodes made here never belong to
// m_api, so TearDown's unload does not reach them and the test has to destroy each one itself.
TEST_F(NodeRegistrations, EachTypeIsMadeByItsIdentifierAndReusesItsBlock)
{
    // SetUp has already called FillNodeFactory, after which the list of registrations must be used
    // up.
    EXPECT_EQ(g_nodeRegistrations, nullptr);
    for (const RegisteredType& expected : REGISTERED_TYPES)
    {
        const char* name = expected.type->m_name;
        // The identifier has to follow from the name alone, because code that holds only a name
        // finds the type by hashing it.
        EXPECT_EQ(expected.type->m_hash, HashString(name)) << name;
        const auto entry = g_nodeFactory.find(expected.type->m_hash);
        // Asserts rather than expects, since the end iterator must not be dereferenced below. A
        // failure here ends the whole test, leaving the remaining rows unchecked.
        ASSERT_NE(entry, g_nodeFactory.end()) << name;
        NodeBase* node = entry->second.m_create();
        ASSERT_NE(node, nullptr) << name;
        EXPECT_EQ(node->m_type, expected.type) << name;
        EXPECT_EQ(node->m_kind, expected.kind) << name;
        EXPECT_EQ(node->m_system, expected.system) << name;
        // Compares the characters, as equal literals from different source files may have
        // different addresses.
        EXPECT_STREQ(node->m_displayName, expected.displayName) << name;
        entry->second.m_destroy(node);
        // Nothing else may allocate between the destroy and this create, or the block could go
        // elsewhere. After the destroy, node serves only as an address to compare and must not be
        // dereferenced.
        NodeBase* again = entry->second.m_create();
        EXPECT_EQ(again, node) << name << ": a new node takes the block the last one gave back";
        // Gives the block back so that no node outlives its turn in the loop.
        entry->second.m_destroy(again);
    }
}

// A type can have a type record and a valid hash and still not be creatable. Such a request has to
// fail cleanly: false as the result, no object in the record, and one log message.
TEST_F(NodeRegistrations, LensFlareIsKnownButRefused)
{
    // Has to exist before createObject runs, so that the message falls within the capture.
    LogCapture log;
    Node& record = m_api.addNode(1, 5);
    const uint64 id = TypeRecordOf<LensFlareNode>().m_hash;
    // Pins the hash to the full name including its namespace, so the refusal below is known to
    // concern this very name.
    EXPECT_EQ(id, HashString("Runtime::LensFlareNode"));
    EXPECT_FALSE(record.createObject(id));
    EXPECT_EQ(record.m_object, nullptr);
    // Exactly one message: zero would mean a silent refusal, two a repeated report.
    EXPECT_EQ(log.count("Node of unrecognized type"), 1u);
}
