/*
 * Runs the particle shader nodes and the line renderer node through their update and reads what
 * arrives in the components they hold on the linked particle systems. A test creates systems,
 * links a node to them, sets the node's properties, calls update and then looks up the node's
 * component for a given system. Property changes reach a component through update, so an update
 * has to come between a change and its check. Generators, lights and textures are reached through
 * further link lists on the node, which the tests fill with unsuitable and missing ids as well.
 * The fixture adds node types of its own and creates buffers directly where a test needs no real
 * build.
 */
#include "NodeFamilyTestSupport.h"
#include "ParticleNodeGpuTestSupport.h"

#include "MatrixComposition.h"
#include "Runtime/GeneratorNodeBase.h"
#include "Runtime/LightingNodes.h"

#include <glm/gtc/matrix_transform.hpp>

#include <string>
#include <vector>

using namespace Runtime;

namespace
{
    // A generator node of the tests' own; the shaders read only its code and parameters.
    struct RampGenerator : GeneratorNodeBase
    {
        // Uses the type record of the base class, so as far as its record goes this node is a
        // plain GeneratorNodeBase.
        RampGenerator() : GeneratorNodeBase(&TypeRecordOf<GeneratorNodeBase>()) {}
    };

    // A lighting node that is no entity: it holds no light.
    struct LightingComponent : NodeBase
    {
        // Belongs to the lighting system but is of component kind, so a light search that looked
        // at the system alone would wrongly accept it.
        LightingComponent() : NodeBase(&TypeRecordOf<NodeBase>(), NODE_KIND_COMPONENT, NODE_SYSTEM_LIGHTING) {}
    };

    class ParticleShaderNodesGpu : public TestSupport::ParticleNodesGpuTest
    {
    protected:
        // A node object of a type outside the factory, filed under the id.
        template <typename T>
        T& addOwn(uint id)
        {
            // The record and the node have to point at each other: lookups go from the record to
            // m_object, and the node finds its way back through m_record.
            Node& record = m_api->addNode(1, id);
            auto* node = FreeList<T>::Allocate();
            record.m_object = node;
            // The first entry stays null because the node is allocated here. The second has to be
            // the destroy function for this same T, matching the FreeList<T> the node was taken
            // from.
            record.m_factoryEntry = {nullptr, &DestroyNode<T>};
            node->m_record = &record;
            return *node;
        }

        RampGenerator& addGenerator(uint id, float priority, bool enabled = true)
        {
            RampGenerator& node = addOwn<RampGenerator>(id);
            node.m_priority = priority;
            node.m_isEnabled = enabled;
            return node;
        }

        // A light node holding a light of the scene, as its update would leave it.
        LightNode& addLight(uint id)
        {
            LightNode& node = add<LightNode>(id);
            // Scene and light are set by hand because the node's own update is not run for these
            // tests.
            node.m_scene = &m_api->m_scene;
            node.m_light = m_api->m_scene.createObject<Light>();
            // An EXPECT and not an ASSERT, since the fatal form returns without a value and this
            // helper has to return a reference.
            EXPECT_TRUE(node.m_light.isValid()) << id;
            return node;
        }

        // What the shader components were handed, as a list of shader pointers.
        static std::vector<const Rendering::Shader*> RampOf(const Particles::ParticleShaderBase& shader)
        {
            // Reads no further than m_count; entries beyond it are not part of the current ramp.
            std::vector<const Rendering::Shader*> shaders;
            for (uint i = 0; i < shader.m_generators.m_count; ++i)
                shaders.push_back(shader.m_generators.m_entries[i].m_shader);
            return shaders;
        }

        // Fills the volume's buffers as a build would, with the given element counts.
        static void FillVolume(Particles::Internal::ParticleVolume& volume, uint tiles, uint cells)
        {
            // With 64 tiles and 4096 cells the buffers come to 2 * 16 + 64 * 4 + 2 * 4096 * 4 =
            // 33056 bytes, the first kind of sum the data size test expects. A failed assertion
            // returns from this helper alone, and the calling test goes on.
            ASSERT_EQ(volume.m_volumeAABBBuffer.create(2), ERROR_CODE_NONE);
            ASSERT_EQ(volume.m_volumeTileBuffer.create(tiles), ERROR_CODE_NONE);
            for (auto& buffer : volume.m_volumeDensityBuffers)
                ASSERT_EQ(buffer.create(cells), ERROR_CODE_NONE);
        }
    };
}

// The blend settings reach every component with the amount within [0, 1] and the intensity not
// below 0; the image and lighting shaders, which have fewer of them, hand their components the
// defaults.
TEST_F(ParticleShaderNodesGpu, BlendSettingsReachTheComponentsWithinBounds)
{
    // The density node is linked to both systems and so has a component on each; the other nodes
    // use the first system alone.
    const Runtime::ParticleSystemNode& first = addSystem(1);
    const Runtime::ParticleSystemNode& second = addSystem(2);
    auto& density = addLinked<DensityParticleShader>(10, {1, 2});
    auto& distance = addLinked<DistanceParticleShader>(11, {1});
    auto& property = addLinked<PropertyParticleShader>(12, {1});
    auto& image = addLinked<ImageParticleShader>(13, {1});
    auto& lighting = addLinked<LightingParticleShader>(14, {1});
    // The amount is held within both ends, so 1.5 becomes 1 and -0.5 becomes 0. The intensity has
    // only a lower bound: -2 becomes 0, while 3 passes unchanged.
    const struct
    {
        const char* name;
        float amount;
        float intensity;
        float expectedAmount;
        float expectedIntensity;
    } cases[] = {
        {"above the range", 1.5f, -2.0f, 1.0f, 0.0f},
        {"inside the range", 0.25f, 3.0f, 0.25f, 3.0f},
        {"below the range", -0.5f, 0.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases)
    {
        // The three node types share the blend properties through ParticleShaderNodeBase, so one
        // loop can set them by way of the base pointer.
        for (ParticleShaderNodeBase* node : {static_cast<ParticleShaderNodeBase*>(&density),
                                             static_cast<ParticleShaderNodeBase*>(&distance),
                                             static_cast<ParticleShaderNodeBase*>(&property)})
        {
            node->m_useAlphaAsBlendMask = true;
            node->m_blendMode = Compositing::Internal::BLEND_MODE_DIFFERENCE;
            node->m_blendAmount = c.amount;
            node->m_blendChannels = 5;
            node->m_intensity = c.intensity;
            node->m_priority = 2.0f;
            node->update(*m_api);
        }
        const std::vector<std::pair<const char*, Particles::ParticleShaderBase*>> components = {
            {"density", As<Particles::ParticleShaderBase>(density, first)},
            {"density on the second system", As<Particles::ParticleShaderBase>(density, second)},
            {"distance", As<Particles::ParticleShaderBase>(distance, first)},
            {"property", As<Particles::ParticleShaderBase>(property, first)},
        };
        for (const auto& [name, shader] : components)
        {
            ASSERT_NE(shader, nullptr) << c.name << " " << name;
            EXPECT_TRUE(shader->m_useAlphaAsBlendMask) << c.name << " " << name;
            EXPECT_EQ(shader->m_blendMode, uint(Compositing::Internal::BLEND_MODE_DIFFERENCE)) << c.name << " " << name;
            EXPECT_EQ(shader->m_blendAmount, c.expectedAmount) << c.name << " " << name;
            EXPECT_EQ(shader->m_blendChannels, 5u) << c.name << " " << name;
            EXPECT_EQ(shader->m_intensity, c.expectedIntensity) << c.name << " " << name;
            EXPECT_EQ(shader->m_priority, 2.0f) << c.name << " " << name;
            EXPECT_EQ(shader->m_shadingFlags, uint(Particles::ParticleShaderBase::SHADING_FLAG_COLOR)) << name;
        }
        // The bounds apply to the copy handed to the component, so 1.5 is still 1.5 in the node
        // afterwards.
        EXPECT_EQ(density.m_blendAmount, c.amount) << c.name << ": the property keeps its value";
    }

    // Whatever the components held, the nodes without those properties write the defaults.
    image.update(*m_api);
    // This first round gives both nodes components to look up; the values that matter are written
    // by the second round further down.
    lighting.update(*m_api);
    const std::pair<const char*, Particles::ParticleShaderBase*> withDefaults[] = {
        {"image", As<Particles::ParticleShaderBase>(image, first)},
        {"lighting", As<Particles::ParticleShaderBase>(lighting, first)},
    };
    for (const auto& [name, shader] : withDefaults)
    {
        ASSERT_NE(shader, nullptr) << name;
        // Plants values in the components that differ from the defaults. If update left these
        // fields alone, the planted values would survive and fail the checks, whereas freshly made
        // components could pass by chance.
        shader->m_useAlphaAsBlendMask = true;
        shader->m_intensity = 7.0f;
        shader->m_blendMode = 9;
        shader->m_blendAmount = 0.5f;
        shader->m_blendChannels = 2;
    }
    image.update(*m_api);
    lighting.update(*m_api);
    for (const auto& [name, shader] : withDefaults)
    {
        EXPECT_FALSE(shader->m_useAlphaAsBlendMask) << name;
        EXPECT_EQ(shader->m_intensity, 1.0f) << name;
        EXPECT_EQ(shader->m_blendMode, 0u) << name;
        EXPECT_EQ(shader->m_blendAmount, 1.0f) << name;
        EXPECT_EQ(shader->m_blendChannels, 15u) << name;
    }
    EXPECT_EQ(As<Particles::ParticleShaderBase>(lighting, first)->m_shadingFlags,
              uint(Particles::ParticleShaderBase::SHADING_FLAG_LIGHTING));
}

// Each node's own values, with the clamps of the cell sizes, scales, powers and alphas.
TEST_F(ParticleShaderNodesGpu, EachNodeWritesItsOwnFields)
{
    const Runtime::ParticleSystemNode& system = addSystem(1);

    auto& density = addLinked<DensityParticleShader>(10, {1});
    // The cell size of 0 is raised to the minimum of 0.005 and the density scale of -1 to 0.
    density.m_cellSize.m_value = 0.0f;
    density.m_densityScale = -1.0f;
    density.m_invertDensity = true;
    density.m_blurFalloff = 4.0f;
    density.m_debugParticleVolume = true;
    density.update(*m_api);
    const auto* densityShader = As<Particles::DensityParticleShader>(density, system);
    ASSERT_NE(densityShader, nullptr);
    EXPECT_EQ(densityShader->m_cellSize, 0.005f);
    EXPECT_EQ(densityShader->m_densityScale, 0.0f);
    EXPECT_TRUE(densityShader->m_invertDensity);
    EXPECT_EQ(densityShader->m_blurFalloff, 4.0f);
    EXPECT_TRUE(densityShader->m_debugParticleVolume);
    // Values inside the bounds have to pass unchanged. densityShader is read again after this
    // update without a new lookup, which relies on the node keeping its component while its links
    // and enabled state stay the same.
    density.m_cellSize.m_value = 0.25f;
    density.m_densityScale = 2.0f;
    density.update(*m_api);
    EXPECT_EQ(densityShader->m_cellSize, 0.25f);
    EXPECT_EQ(densityShader->m_densityScale, 2.0f);

    auto& distance = addLinked<DistanceParticleShader>(11, {1});
    distance.m_shadingType = Particles::ParticleShaderBase::SHADING_TYPE_CURRENT_POSITION;
    distance.m_distanceMode = Particles::DistanceParticleShader::DISTANCE_MODE_PLANE;
    distance.m_invertDistance = true;
    // The power is raised to 0 when negative, while the scale next to it goes through unchanged.
    distance.m_distancePower = -1.0f;
    distance.m_distanceScale = 3.0f;
    distance.m_translate = glm::vec3(1.0f, -2.0f, 3.0f);
    distance.m_rotate = glm::vec3(90.0f, 0.0f, 30.0f);
    distance.m_scale = glm::vec3(2.0f, 1.0f, 0.5f);
    distance.update(*m_api);
    const auto* distanceShader = As<Particles::DistanceParticleShader>(distance, system);
    ASSERT_NE(distanceShader, nullptr);
    EXPECT_EQ(distanceShader->m_shadingType, Particles::ParticleShaderBase::SHADING_TYPE_CURRENT_POSITION);
    EXPECT_EQ(distanceShader->m_distanceMode, Particles::DistanceParticleShader::DISTANCE_MODE_PLANE);
    EXPECT_TRUE(distanceShader->m_invertDistance);
    EXPECT_EQ(distanceShader->m_distancePower, 0.0f);
    EXPECT_EQ(distanceShader->m_distanceScale, 3.0f);
    // Exact equality is possible because the expected matrix comes from the same composition
    // function with the same inputs.
    EXPECT_EQ(distanceShader->m_transform,
              RecomposeMatrixFromComponents(distance.m_translate, distance.m_rotate, distance.m_scale));
    // glm stores matrices by column, so index 3 is the translation. It holds the plain node
    // values, which means rotation and scale do not act on it.
    EXPECT_EQ(distanceShader->m_transform[3], glm::vec4(1.0f, -2.0f, 3.0f, 1.0f));

    auto& property = addLinked<PropertyParticleShader>(12, {1});
    property.m_propertyType = Particles::PropertyParticleShader::PROPERTY_TYPE_VELOCITY_LENGTH;
    property.m_invertProperty = true;
    property.m_normalizeAgeProperty = false;
    property.m_propertyScale = -0.5f;
    property.update(*m_api);
    const auto* propertyShader = As<Particles::PropertyParticleShader>(property, system);
    ASSERT_NE(propertyShader, nullptr);
    EXPECT_EQ(propertyShader->m_propertyType, Particles::PropertyParticleShader::PROPERTY_TYPE_VELOCITY_LENGTH);
    EXPECT_TRUE(propertyShader->m_invertProperty);
    EXPECT_FALSE(propertyShader->m_normalizeAgeProperty);
    EXPECT_EQ(propertyShader->m_propertyScale, -0.5f) << "the scale is handed over as it is";

    auto& lighting = addLinked<LightingParticleShader>(13, {1});
    lighting.m_absorbance = 0.75f;
    lighting.m_absorbanceScaleForGeometry = 2.0f;
    lighting.m_absorbanceScaleForParticles = 3.0f;
    lighting.m_cellSize.m_value = -1.0f;
    lighting.m_blurFalloff = 5.0f;
    lighting.m_debugParticleVolume = true;
    // The expected colour is each channel held to 0..1, times the intensity raised to at least 0,
    // divided by ten times pi. With an intensity of pi the factor is 0.1, so 0.5 gives 0.05, and
    // 2.0 gives 0.1 and not 0.2 because it is cut to 1 first. With ten times pi the factor is 1
    // and 0.25 stays 0.25.
    const struct
    {
        const char* name;
        glm::vec3 color;
        float intensity;
        glm::vec3 ambient;
    } ambients[] = {
        {"pi scales to a tenth", {1.0f, 0.5f, 2.0f}, 3.1415927f, {0.1f, 0.05f, 0.1f}},
        {"negative colour channels are 0", {-1.0f, 0.25f, 1.0f}, 31.415927f, {0.0f, 0.25f, 1.0f}},
        {"a negative intensity is 0", {1.0f, 1.0f, 1.0f}, -3.0f, {0.0f, 0.0f, 0.0f}},
        {"the default intensity is 0", {1.0f, 1.0f, 1.0f}, 0.0f, {0.0f, 0.0f, 0.0f}},
    };
    for (const auto& c : ambients)
    {
        lighting.m_ambientColor = c.color;
        lighting.m_ambientIntensity = c.intensity;
        lighting.update(*m_api);
        const auto* lightingShader = As<Particles::LightingParticleShader>(lighting, system);
        ASSERT_NE(lightingShader, nullptr) << c.name;
        // Compared with a tolerance because the factor comes from dividing rounded values of pi.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(lightingShader->m_ambient[i], c.ambient[i], 1e-6f) << c.name << " channel " << i;
        EXPECT_EQ(lightingShader->m_absorbance, 0.75f);
        EXPECT_EQ(lightingShader->m_absorbanceScaleForGeometry, 2.0f);
        EXPECT_EQ(lightingShader->m_absorbanceScaleForParticles, 3.0f);
        EXPECT_EQ(lightingShader->m_cellSize, 0.005f);
        EXPECT_EQ(lightingShader->m_blurFalloff, 5.0f);
        EXPECT_TRUE(lightingShader->m_debugParticleVolume);
    }

    auto& line = addLinked<LineParticleRenderer>(14, {1});
    // The cell size has a floor of 0.000001 but no ceiling, so 0 is raised and 2 is kept. Both
    // alphas are held within 0..1, which turns -0.5 into 0 and 4 into 1.
    const struct
    {
        const char* name;
        float cellSize;
        float alpha;
        float alphaVariance;
        float expectedCellSize;
        float expectedAlpha;
        float expectedAlphaVariance;
    } lines[] = {
        {"below the bounds", 0.0f, -0.5f, -1.0f, 0.000001f, 0.0f, 0.0f},
        {"above the bounds", 2.0f, 1.5f, 4.0f, 2.0f, 1.0f, 1.0f},
        {"inside the bounds", 0.05f, 0.25f, 0.5f, 0.05f, 0.25f, 0.5f},
    };
    // Set once before the loop, since these three do not vary by case. The negative life is
    // deliberate: unlike the alphas, lives have no bounds applied.
    line.m_linesPerParticle = 42950;
    line.m_lineConnectionLife = -1.0f;
    line.m_lineConnectionLifeVariance = 3.0f;
    for (const auto& c : lines)
    {
        line.m_cellSize = c.cellSize;
        line.m_lineConnectionAlpha = c.alpha;
        line.m_lineConnectionAlphaVariance = c.alphaVariance;
        line.update(*m_api);
        const auto* renderer = As<Particles::LineParticleRenderer>(line, system);
        ASSERT_NE(renderer, nullptr) << c.name;
        EXPECT_EQ(renderer->m_cellSize, c.expectedCellSize) << c.name;
        EXPECT_EQ(renderer->m_lineConnectionAlpha, c.expectedAlpha) << c.name;
        EXPECT_EQ(renderer->m_lineConnectionAlphaVariance, c.expectedAlphaVariance) << c.name;
        EXPECT_EQ(renderer->m_linesPerParticle, 42950u) << c.name;
        EXPECT_EQ(renderer->m_lineConnectionLife, -1.0f) << c.name << ": lives are handed over as they are";
        EXPECT_EQ(renderer->m_lineConnectionLifeVariance, 3.0f) << c.name;
        EXPECT_EQ(renderer->m_componentKind, Particles::ParticleComponentBase::COMPONENT_KIND_RENDERER) << c.name;
    }
}

// The image shader's placement undoes the node's translation, angles and scales, each scale
// inverted after its magnitude is raised to 0.000001 with its sign kept; its wrap modes, position
// source and texture come from the node.
TEST_F(ParticleShaderNodesGpu, TheImageShaderPlacesParticlesInTheImagePlane)
{
    const Runtime::ParticleSystemNode& system = addSystem(1);
    auto& image = addLinked<ImageParticleShader>(10, {1});
    image.m_wrapModeX = Particles::ImageParticleShader::WRAP_MODE_MIRROR;
    image.m_wrapModeY = Particles::ImageParticleShader::WRAP_MODE_CLAMP;
    image.m_shadingType = Particles::ParticleShaderBase::SHADING_TYPE_CURRENT_POSITION;
    // A scale of 0 counts as 0.000001, so a z of 0.000001 lands on 1; with -1e-9 the scale becomes
    // -0.000001 and the same z lands on -1. In the translation case 4 is first divided by 2 and
    // the translation is then subtracted, giving 2 - 1, 2 - 2 and 2 - 3. The quarter turn takes
    // the x axis to negative y, the reverse of a turn by +90 degrees.
    const struct
    {
        const char* name;
        glm::vec3 translate;
        glm::vec3 rotate;
        glm::vec3 scale;
        glm::vec3 point;
        glm::vec3 placed;
    } cases[] = {
        {"reciprocal scales", {}, {}, {2.0f, -4.0f, 0.0f}, {1.0f, 1.0f, 0.000001f}, {0.5f, -0.25f, 1.0f}},
        {"tiny negative scale keeps its sign", {}, {}, {1.0f, 1.0f, -1e-9f}, {0.0f, 0.0f, 0.000001f},
         {0.0f, 0.0f, -1.0f}},
        {"translation after the scale", {1.0f, 2.0f, 3.0f}, {}, {2.0f, 2.0f, 2.0f}, {4.0f, 4.0f, 4.0f},
         {1.0f, 0.0f, -1.0f}},
        {"a quarter turn back about z", {}, {0.0f, 0.0f, 90.0f}, {1.0f, 1.0f, 1.0f}, {1.0f, 0.0f, 0.0f},
         {0.0f, -1.0f, 0.0f}},
    };
    for (const auto& c : cases)
    {
        image.m_translate = c.translate;
        image.m_rotate = c.rotate;
        image.m_scale = c.scale;
        image.update(*m_api);
        const auto* shader = As<Particles::ImageParticleShader>(image, system);
        ASSERT_NE(shader, nullptr) << c.name;
        // The fourth component of 1 lets the matrix's translation act on the point.
        const glm::vec4 placed = shader->m_transform * glm::vec4(c.point, 1.0f);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(placed[i], c.placed[i], 1e-5f) << c.name << " axis " << i;
        EXPECT_EQ(shader->m_wrapModeX, Particles::ImageParticleShader::WRAP_MODE_MIRROR) << c.name;
        EXPECT_EQ(shader->m_wrapModeY, Particles::ImageParticleShader::WRAP_MODE_CLAMP) << c.name;
        EXPECT_EQ(shader->m_shadingType, Particles::ParticleShaderBase::SHADING_TYPE_CURRENT_POSITION) << c.name;
    }
    image.m_scale = glm::vec3(2.0f, -4.0f, 0.0f);
    image.m_translate = glm::vec3(0.0f);
    image.m_rotate = glm::vec3(0.0f);
    image.update(*m_api);
    // Without rotation or translation the diagonal holds the reciprocal scales themselves: 1 / 2,
    // 1 / -4 and 1 / 0.000001. Reading them directly tests the large last value with a relative
    // tolerance, which the fixed tolerance on placed points cannot do.
    const glm::mat4& placement = As<Particles::ImageParticleShader>(image, system)->m_transform;
    EXPECT_FLOAT_EQ(placement[0][0], 0.5f);
    EXPECT_FLOAT_EQ(placement[1][1], -0.25f);
    EXPECT_FLOAT_EQ(placement[2][2], 1000000.0f);

    // The texture: the linked texturing node's exposed texture, else none.
    auto& texture = addOwn<TestSupport::TestTextureNode>(5);
    texture.m_sourceTexture = m_api->m_scene.createObject<Texture>();
    ASSERT_TRUE(texture.m_sourceTexture.isValid());
    // Switching the node off must not take its texture away, in contrast to the colour ramps,
    // where a disabled generator is left out.
    texture.m_isEnabled = false;
    const struct
    {
        const char* name;
        std::vector<uint> links;
        // Expected id of the texture in the component; 0 stands for no texture.
        uint texture;
    } textures[] = {
        {"a texturing node, even inactive", {5}, texture.m_sourceTexture.m_id},
        {"a particle system node", {1}, 0},
        {"a missing node", {77}, 0},
        {"no link", {}, 0},
    };
    // The case with a texture comes first, so the following ones also prove that update resets the
    // component to 0 and does not keep the earlier texture.
    for (const auto& c : textures)
    {
        image.m_texture.clear();
        for (const uint link : c.links)
            image.m_texture.addLink(link);
        image.update(*m_api);
        EXPECT_EQ(As<Particles::ImageParticleShader>(image, system)->m_texture.m_id, c.texture) << c.name;
    }
}

// The density, distance and property shaders hand their components the enabled generators of
// their ramp in priority order, refilled every frame; the density ramp holds one link.
TEST_F(ParticleShaderNodesGpu, ColorRampsAreGatheredInPriorityOrder)
{
    const Runtime::ParticleSystemNode& system = addSystem(1);
    // Ids and priorities run in different orders, so sorting by id or keeping link order would
    // give a wrong ramp. The disabled generator has the lowest priority and would come first if it
    // were not filtered out.
    const RampGenerator& late = addGenerator(20, 3.0f);
    const RampGenerator& early = addGenerator(21, 1.0f);
    const RampGenerator& middle = addGenerator(22, 2.0f);
    addGenerator(23, 0.0f, false);
    auto& distance = addLinked<DistanceParticleShader>(10, {1});
    auto& property = addLinked<PropertyParticleShader>(11, {1});
    auto& density = addLinked<DensityParticleShader>(12, {1});
    // Besides the generators this holds a disabled one (23), a particle system node (1) and an id
    // without a node (77). What remains, by priority, is 21, 22, 20.
    const std::vector<uint> ramp = {20, 23, 1, 21, 77, 22};
    for (const uint id : ramp)
    {
        distance.m_colorRamp.addLink(id);
        property.m_colorRamp.addLink(id);
    }
    // The density ramp holds one link: a second replaces the first.
    density.m_colorRamp.addLink(21);
    // Replaces the link to 21, so the density component is expected to get the generator with the
    // middle priority and nothing else.
    density.m_colorRamp.addLink(22);
    ASSERT_EQ(density.m_colorRamp.getCount(), 1u);

    const std::vector<const Rendering::Shader*> ordered = {&early.m_code, &middle.m_code, &late.m_code};
    // The second round shows that the list is rebuilt and not added to: the count stays at 3 where
    // appending would give 6.
    for (int frame = 0; frame < 2; ++frame)
    {
        for (NodeBase* node : {static_cast<NodeBase*>(&distance), static_cast<NodeBase*>(&property),
                               static_cast<NodeBase*>(&density)})
            node->update(*m_api);
        const auto* distanceShader = As<Particles::ParticleShaderBase>(distance, system);
        const auto* propertyShader = As<Particles::ParticleShaderBase>(property, system);
        const auto* densityShader = As<Particles::ParticleShaderBase>(density, system);
        ASSERT_TRUE(distanceShader && propertyShader && densityShader) << frame;
        EXPECT_EQ(RampOf(*distanceShader), ordered) << frame;
        EXPECT_EQ(RampOf(*propertyShader), ordered) << frame;
        EXPECT_EQ(RampOf(*densityShader), std::vector<const Rendering::Shader*>{&middle.m_code}) << frame;
        // The component refers to the generator's own parameters by address, so the generator node
        // has to outlive the component's use of them.
        EXPECT_EQ(distanceShader->m_generators.m_entries[0].m_bindings, &early.m_parameters) << frame;
        EXPECT_EQ(distance.m_generatorNodes.size(), 3u) << frame;
    }

    // An emptied ramp empties the component's.
    distance.m_colorRamp.clear();
    distance.update(*m_api);
    EXPECT_EQ(As<Particles::ParticleShaderBase>(distance, system)->m_generators.m_count, 0u);
}

// The lighting shader hands its components the live lights of its light links in link order,
// skipping missing nodes, other kinds and systems and lights that no longer resolve.
TEST_F(ParticleShaderNodesGpu, LightsAreGatheredFromTheLinkedLightNodes)
{
    const Runtime::ParticleSystemNode& first = addSystem(1);
    const Runtime::ParticleSystemNode& second = addSystem(2);
    const LightNode& a = addLight(20);
    const LightNode& b = addLight(21);
    LightNode& stale = addLight(22);
    // Destroys the light but leaves the handle in the node, so node 22 is a proper light node
    // whose handle no longer resolves.
    m_api->m_scene.destroyObject(stale.m_light);
    // Three nodes that must be passed over for different reasons: another lighting node that is
    // not a LightNode, a lighting node of component kind, and a node outside the lighting system.
    add<SkylightNode>(23);
    addOwn<LightingComponent>(24);
    addOwn<TestSupport::TestTextureNode>(25);

    auto& lighting = addLinked<LightingParticleShader>(10, {1, 2});
    // The two usable lights stand at the ends with 21 before 20, so the expected result also shows
    // that link order counts and not the id.
    for (const uint id : {21u, 22u, 23u, 24u, 25u, 77u, 20u})
        lighting.m_lights.addLink(id);
    lighting.update(*m_api);
    const std::vector<uint> expected = {b.m_light.m_id, a.m_light.m_id};
    for (const Runtime::ParticleSystemNode* system : {&first, &second})
    {
        const auto* shader = As<Particles::LightingParticleShader>(lighting, *system);
        ASSERT_NE(shader, nullptr);
        std::vector<uint> ids;
        for (const ObjectRef<Light>& light : shader->m_lights)
            ids.push_back(light.m_id);
        EXPECT_EQ(ids, expected);
    }
    // The node's own list holds the two lights once, although it serves components on two systems.
    ASSERT_EQ(lighting.m_lightObjects.size(), 2u);

    // A shorter list replaces the longer one.
    lighting.m_lights.clear();
    lighting.m_lights.addLink(20);
    lighting.update(*m_api);
    const auto* shader = As<Particles::LightingParticleShader>(lighting, first);
    // One entry and not three: the new list takes the place of the old one. The pointer fetched
    // here is used again after the next update, since the component itself stays.
    ASSERT_EQ(shader->m_lights.size(), 1u);
    EXPECT_EQ(shader->m_lights[0].m_id, a.m_light.m_id);
    lighting.m_lights.clear();
    lighting.update(*m_api);
    EXPECT_TRUE(shader->m_lights.empty());
}

// The density and lighting shaders show the bytes of their components' volumes, recomputed every
// frame: 0 before a build and while they hold no component.
TEST_F(ParticleShaderNodesGpu, DataSizeSumsTheComponentsVolumes)
{
    const Runtime::ParticleSystemNode& first = addSystem(1);
    const Runtime::ParticleSystemNode& second = addSystem(2);
    auto& density = addLinked<DensityParticleShader>(10, {1, 2});
    auto& lighting = addLinked<LightingParticleShader>(11, {1, 2});
    auto& unlinked = add<DensityParticleShader>(12);
    // A made-up value, so that reading 0 afterwards proves update wrote the field even without a
    // component to add up.
    unlinked.m_dataSize.m_bytes = 99;
    unlinked.update(*m_api);
    EXPECT_EQ(unlinked.m_dataSize.m_bytes, 0u) << "no component";

    density.update(*m_api);
    lighting.update(*m_api);
    EXPECT_EQ(density.m_dataSize.m_bytes, 0u) << "no volume built yet";
    EXPECT_EQ(lighting.m_dataSize.m_bytes, 0u) << "no volume built yet";

    // The volumes belong to the components, so the updates above had to attach those first. The
    // lighting component on the first system is left without buffers and must add 0 to the sum.
    FillVolume(As<Particles::DensityParticleShader>(density, first)->m_particleVolume, 64, 4096);
    FillVolume(As<Particles::DensityParticleShader>(density, second)->m_particleVolume, 128, 8192);
    FillVolume(As<Particles::LightingParticleShader>(lighting, second)->m_particleVolume, 16, 1024);
    density.update(*m_api);
    lighting.update(*m_api);
    // Two bounds of 16 bytes, 4 bytes per tile, and two density buffers of 4 bytes per cell. That
    // is 33056 for the first system and 66080 for the second, 99136 together; the single lighting
    // volume has 32 + 64 + 8192 = 8288.
    EXPECT_EQ(density.m_dataSize.m_bytes, uint64((2 * 16 + 64 * 4 + 2 * 4096 * 4) + (2 * 16 + 128 * 4 + 2 * 8192 * 4)));
    EXPECT_EQ(lighting.m_dataSize.m_bytes, uint64(2 * 16 + 16 * 4 + 2 * 1024 * 4));
    // The same total by way of the volumes' own accounting, so the hand-made sum and
    // getMemoryUsage have to agree.
    EXPECT_EQ(density.m_dataSize.m_bytes,
              As<Particles::DensityParticleShader>(density, first)->m_particleVolume.getMemoryUsage() +
                  As<Particles::DensityParticleShader>(density, second)->m_particleVolume.getMemoryUsage());

    // Unlinked from one system, the node counts the other's only; disabled, nothing.
    density.m_nodeRef->clear();
    density.m_nodeRef->addLink(2);
    density.update(*m_api);
    EXPECT_EQ(density.m_dataSize.m_bytes, uint64(2 * 16 + 128 * 4 + 2 * 8192 * 4));
    density.m_isEnabled = false;
    lighting.m_isEnabled = false;
    density.update(*m_api);
    lighting.update(*m_api);
    EXPECT_EQ(density.m_dataSize.m_bytes, 0u);
    EXPECT_EQ(lighting.m_dataSize.m_bytes, 0u);
    // The sizes above are 0 because the components are gone, not because their volumes were
    // emptied.
    EXPECT_TRUE(lighting.m_components.m_components.empty());
}

// After a real build of its component's volume, the density node shows that volume's bytes.
TEST_F(ParticleShaderNodesGpu, DataSizeFollowsABuiltVolume)
{
    const Runtime::ParticleSystemNode& system = addSystem(1);
    auto& density = addLinked<DensityParticleShader>(10, {1});
    density.update(*m_api);
    auto* shader = As<Particles::DensityParticleShader>(density, system);
    ASSERT_NE(shader, nullptr);
    // Calls the component directly, without a full particle system update, so the volume is built
    // at a known point between the two node updates.
    ASSERT_EQ(shader->shade(m_api->m_scene), ERROR_CODE_NONE);
    const uint64 built = shader->m_particleVolume.getMemoryUsage();
    // Without this check a build that produced nothing would still pass, since 0 would equal 0
    // below.
    ASSERT_GT(built, 0u) << "the shade built the volume";
    density.update(*m_api);
    EXPECT_EQ(density.m_dataSize.m_bytes, built);
}

// A line renderer attaches only to particle system nodes that link onward; the shaders attach
// to every linked one. Disabled, both give their components up.
TEST_F(ParticleShaderNodesGpu, ALineRendererNeedsTheSystemsOwnLinkAndShadersDoNot)
{
    // Created with plain add, so its own link list starts out empty; the line renderer's refusal
    // below depends on that.
    Runtime::ParticleSystemNode& system = add<Runtime::ParticleSystemNode>(1);
    system.m_maxParticleCount = TestSupport::PARTICLE_GROUP_CAPACITY;
    // Components attach to the system's runtime object, and this update creates it, so it has to
    // run before the other nodes update.
    system.update(*m_api);
    ASSERT_TRUE(system.m_object.isValid());
    auto& line = addLinked<LineParticleRenderer>(10, {1});
    auto& density = addLinked<DensityParticleShader>(11, {1});
    line.update(*m_api);
    density.update(*m_api);
    EXPECT_TRUE(line.m_components.m_components.empty());
    EXPECT_EQ(density.m_components.m_components.size(), 1u);

    // No node with the id 900 is created in this test: the presence of a link is enough, whether
    // or not it leads anywhere.
    system.m_nodeRef->addLink(900);
    line.update(*m_api);
    ASSERT_EQ(line.m_components.m_components.size(), 1u);
    Particles::ParticleComponentBase* renderer = ComponentOn(line, system);
    // The renderer is also entered in the particle system's table, under the id of the system
    // object it is attached to.
    EXPECT_EQ(m_api->m_particleSystem.m_renderers.find(system.m_object.resolve()->m_id)->m_count, 1u);

    line.m_isEnabled = false;
    density.m_isEnabled = false;
    // Both component pointers are fetched before the updates that give the components up, because
    // the nodes could not return them afterwards.
    Particles::ParticleComponentBase* shader = ComponentOn(density, system);
    line.update(*m_api);
    density.update(*m_api);
    EXPECT_TRUE(line.m_components.m_components.empty());
    EXPECT_TRUE(density.m_components.m_components.empty());
    // The objects are still read after being given up; the sign of release is that their reference
    // to the system no longer resolves.
    EXPECT_FALSE(renderer->m_emitterRef.isValid()) << "given up";
    EXPECT_FALSE(shader->m_emitterRef.isValid()) << "given up";
}

// Shader masks follow the linked emitters, as for every particle component node.
TEST_F(ParticleShaderNodesGpu, ShaderMasksFollowTheLinkedEmitters)
{
    const Runtime::ParticleSystemNode& system = addSystem(1);
    // Each emitter is updated as it is created, so they reach the system in the order 20, 21, 22,
    // and the bits of the mask depend on that order.
    for (uint i = 0; i < 3; ++i)
        addLinked<ShapeParticleEmitter>(20 + i, {1}).update(*m_api);
    auto& property = addLinked<PropertyParticleShader>(10, {1});
    property.update(*m_api);
    // Without linked emitters the mask has all 32 bits set, which means no emitter is excluded.
    EXPECT_EQ(ComponentOn(property, system)->m_emitterMask, 0xffffffffu);
    property.m_emitters.addLink(22);
    property.m_emitters.addLink(20);
    property.update(*m_api);
    // 5 is bit 0 plus bit 2, for the first and third emitters of the system. The links were added
    // as 22 and then 20, so the bits follow the emitter's place and not the order of the links.
    EXPECT_EQ(ComponentOn(property, system)->m_emitterMask, 5u);
}
