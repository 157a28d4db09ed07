/*
 * Builds the harbour at dusk: a terrain shaped into water by an ocean and a noise generator, a
 * glowing buoy with a churning surface, three point lamps and a faint moon. The camera is keyed to
 * fly low over the water, climb and end high above, looking steeply down. Generators are not
 * linked to the root; the terrain and the buoy's displacer pull them in by id. Key frames and node
 * ranges count from the layer's start, while the checked TERRAIN_FRAME constants count from the
 * show's start.
 */
#include "Show.h"

#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/Internal/Project.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeneratorNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/LightingNodes.h"
#include "Runtime/MeshDisplacerNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/ShadingNodes.h"

#include <string>

namespace DataGenerator
{
    namespace
    {
        constexpr int TERRAIN_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_HARBOUR_LIGHTS));
        // Exclusive, which is why the high frame is compared with < below.
        constexpr int TERRAIN_LAYER_END = int(MusicSectionEndFrame(MUSIC_SECTION_HARBOUR_LIGHTS));

        // The camera's flight in layer frames: it skims the water from the scene's start to
        // CLIMB_START, climbs until CLIMB_END and hovers high above the harbour after that.
        constexpr int CLIMB_START = 704;
        // The climb takes 192 frames and rises from y = 6 to 70, a third of a unit per frame.
        constexpr int CLIMB_END = 896;
        static_assert(TERRAIN_FRAME_LOW - TERRAIN_LAYER_START >= TERRAIN_FIRST_FRAME &&
                          TERRAIN_FRAME_LOW - TERRAIN_LAYER_START < CLIMB_START &&
                          TERRAIN_FRAME_HIGH - TERRAIN_LAYER_START >= CLIMB_END &&
                          TERRAIN_FRAME_HIGH < TERRAIN_LAYER_END,
                      "the terrain is seen low, then high, in its own frames of the layer");

        // Translations, then pitches in degrees (negative looks down).
        constexpr float LOW_START[3] = {0.0f, 6.0f, 46.0f};
        // The low leg moves 6 units forwards, along -z, at a constant height.
        constexpr float LOW_END[3] = {0.0f, 6.0f, 40.0f};
        constexpr float HIGH_START[3] = {0.0f, 70.0f, 40.0f};
        // The hover still drifts: 10 units up and 10 forwards until the layer ends.
        constexpr float HIGH_END[3] = {0.0f, 80.0f, 30.0f};
        constexpr float LOW_PITCH = -6.0f;
        constexpr float HIGH_PITCH = -60.0f;

        // The water: choppy waves, ten or so across the terrain, on swells a third of it wide.
        constexpr float HEIGHT_SCALE = 2.0f;
        constexpr float SEA_SCALE = 4.0f;
        constexpr float SWELL_FREQUENCY = 3.0f;
        // Below 1, so that the swell lifts the chop gently without drowning it.
        constexpr float SWELL_AMOUNT = 0.4f;

        constexpr glm::vec3 SKY_COLOUR{0.35f, 0.22f, 0.3f};
        constexpr glm::vec3 BUOY_COLOUR{1.0f, 0.5f, 0.1f};
        // The buoy's surface moves by up to about a third of its radius.
        constexpr float BUOY_NOISE_FREQUENCY = 1.5f;
        constexpr float BUOY_DISPLACEMENT = 1.0f;

        // One row of the lamp table: the light node's name, its place under the root and its
        // colour. Radii and intensity are common to the lamps and set in the loop that adds them.
        struct Lamp
        {
            const char* name;
            glm::vec3 position;
            glm::vec3 colour;
        };
        // The size is fixed by TERRAIN_LAMP_COUNT. Too many rows fail to compile, but a missing
        // row would be zero-filled: a null name and a black light at the origin. The lamps hang at
        // heights of 7 to 9, just above the camera's low flight at 6.
        constexpr Lamp LAMPS[TERRAIN_LAMP_COUNT] = {
            {"Quay lamp", {-12.0f, 8.0f, 22.0f}, {1.0f, 0.6f, 0.3f}},
            {"Mooring light", {10.0f, 7.0f, 12.0f}, {1.0f, 0.5f, 0.2f}},
            {"Harbour mouth", {2.0f, 9.0f, -12.0f}, {1.0f, 0.7f, 0.4f}},
        };
    }

    // Needs a length greater than CLIMB_END + 1, because the camera's last key is at length - 1
    // and has to come after the climb's end. The root at the first id is linked to here, not
    // added.
    void AddTerrainScene(Runtime::Internal::Project& project, uint layerId, uint firstId, int length)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        RegisterShowNodeTypes<Runtime::CameraNode, Runtime::BackgroundNode, Runtime::MaterialNode, Runtime::TerrainNode,
                              Runtime::ShapeNode, Runtime::OceanGeneratorNode, Runtime::NoiseGeneratorNode,
                              Runtime::NoiseMeshDisplacer, Runtime::LightNode>();

        const uint root = firstId;
        const int first = TERRAIN_FIRST_FRAME;
        const int last = length - 1;

        Runtime::CameraNode& camera =
            AddShowNode<Runtime::CameraNode>(project, nodes, firstId + TERRAIN_CAMERA_NODE, "Gull's eye", first, last);
        camera.m_translate = glm::vec3(LOW_START[0], LOW_START[1], LOW_START[2]);
        camera.m_rotate = glm::vec3(LOW_PITCH, 0.0f, 0.0f);
        // Four keys make three straight legs: low flight, climb and hover. Halfway up, at frame
        // 800, the camera is at y = 38 with z still 40, and its pitch is -33 degrees.
        KeyShowProperty(*camera.findProperty("m_translate"), 3,
                        {{first, {LOW_START[0], LOW_START[1], LOW_START[2]}},
                         {CLIMB_START, {LOW_END[0], LOW_END[1], LOW_END[2]}},
                         {CLIMB_END, {HIGH_START[0], HIGH_START[1], HIGH_START[2]}},
                         {last, {HIGH_END[0], HIGH_END[1], HIGH_END[2]}}});
        // One component is keyed, the pitch; yaw and roll keep the zeros set above. The equal
        // first two keys hold the pitch until the climb, and after CLIMB_END the last value stays,
        // so no key is needed at the end.
        KeyShowProperty(*camera.findProperty("m_rotate"), 1,
                        {{first, {LOW_PITCH}}, {CLIMB_START, {LOW_PITCH}}, {CLIMB_END, {HIGH_PITCH}}});
        camera.m_nodeRef->addLink(root);

        // The last of the dusk behind the harbour.
        Runtime::BackgroundNode& background = AddShowNode<Runtime::BackgroundNode>(
            project, nodes, firstId + TERRAIN_BACKGROUND_NODE, "Dusk", first, last);
        background.m_backgroundColor = SKY_COLOUR;
        background.m_nodeRef->addLink(firstId + TERRAIN_CAMERA_NODE);

        // Dark, glossy water that shows the lamps' warm light.
        Runtime::MaterialNode& water = AddShowNode<Runtime::MaterialNode>(
            project, nodes, firstId + TERRAIN_WATER_MATERIAL_NODE, "Night water", first, last);
        water.m_albedo = glm::vec3(0.08f, 0.12f, 0.16f);
        water.m_roughness = 0.3f;
        water.m_emissivityIntensity = 0.0f;

        Runtime::TerrainNode& terrain =
            AddShowNode<Runtime::TerrainNode>(project, nodes, firstId + TERRAIN_NODE, "Harbour water", first, last);
        // Just the horizontal size is scaled here; the waves' height is set by m_heightScale, and
        // a y other than 1 would stretch them a second time.
        terrain.m_scale = glm::vec3(TERRAIN_HORIZONTAL_SCALE, 1.0f, TERRAIN_HORIZONTAL_SCALE);
        terrain.m_heightScale = HEIGHT_SCALE;
        terrain.m_material.addLink(firstId + TERRAIN_WATER_MATERIAL_NODE);
        // Links hold ids, so the generators can be named here although their nodes are added
        // further down.
        terrain.m_generators.addLink(firstId + TERRAIN_OCEAN_NODE);
        terrain.m_generators.addLink(firstId + TERRAIN_SWELL_NODE);
        terrain.m_nodeRef->addLink(root);

        // The waves first, then the swell added on top of them.
        Runtime::OceanGeneratorNode& ocean = AddShowNode<Runtime::OceanGeneratorNode>(
            project, nodes, firstId + TERRAIN_OCEAN_NODE, "Chop", first, last);
        ocean.m_seaScale = SEA_SCALE;
        // The lower priority runs first. The swell is blended onto what is already there, so it
        // needs the higher one.
        ocean.m_priority = 0.0f;
        Runtime::NoiseGeneratorNode& swell = AddShowNode<Runtime::NoiseGeneratorNode>(
            project, nodes, firstId + TERRAIN_SWELL_NODE, "Swell", first, last);
        swell.m_noiseFrequency = SWELL_FREQUENCY;
        // Added to the chop instead of replacing it.
        swell.m_blendMode = Compositing::Internal::BLEND_MODE_ADD;
        swell.m_blendAmount = SWELL_AMOUNT;
        swell.m_priority = 1.0f;

        // The buoy glows by itself; its noise moves with the timeline, so its surface churns.
        Runtime::MaterialNode& glow = AddShowNode<Runtime::MaterialNode>(
            project, nodes, firstId + TERRAIN_BUOY_MATERIAL_NODE, "Buoy glow", first, last);
        // Black, so that the lamps and the moon do not tint the glow.
        glow.m_albedo = glm::vec3(0.0f);
        glow.m_emissivityColor = BUOY_COLOUR;
        glow.m_emissivityIntensity = 1.0f;

        Runtime::ShapeNode& buoy =
            AddShowNode<Runtime::ShapeNode>(project, nodes, firstId + TERRAIN_BUOY_NODE, "Buoy", first, last);
        buoy.m_shape = Runtime::ShapeNode::SHAPE_SPHERE;
        buoy.m_translate = TERRAIN_BUOY_CENTRE;
        buoy.m_scale = glm::vec3(TERRAIN_BUOY_RADIUS);
        buoy.m_material.addLink(firstId + TERRAIN_BUOY_MATERIAL_NODE);
        buoy.m_nodeRef->addLink(root);

        // The buoy's own noise, linked to the displacer and not to the terrain, so the water can
        // be changed without touching the buoy.
        Runtime::NoiseGeneratorNode& churn = AddShowNode<Runtime::NoiseGeneratorNode>(
            project, nodes, firstId + TERRAIN_BUOY_NOISE_NODE, "Churn", first, last);
        churn.m_noiseFrequency = BUOY_NOISE_FREQUENCY;
        Runtime::NoiseMeshDisplacer& displacer = AddShowNode<Runtime::NoiseMeshDisplacer>(
            project, nodes, firstId + TERRAIN_BUOY_DISPLACER_NODE, "Buoy churn", first, last);
        displacer.m_displaceAmount = BUOY_DISPLACEMENT;
        displacer.m_generators.addLink(firstId + TERRAIN_BUOY_NOISE_NODE);
        // Linked to the buoy, whose mesh it displaces, and not to the root.
        displacer.m_nodeRef->addLink(firstId + TERRAIN_BUOY_NODE);

        // A faint moon behind the camera, so that the far water is not black.
        Runtime::LightNode& moon =
            AddShowNode<Runtime::LightNode>(project, nodes, firstId + TERRAIN_MOON_NODE, "Moon", first, last);
        moon.m_lightType = Light::TYPE_DIRECTIONAL;
        // Pitched 30 degrees down, the light travels along (0, -0.5, -0.87), the way the camera
        // flies.
        moon.m_rotate = glm::vec3(-30.0f, 0.0f, 0.0f);
        moon.m_lightColor = glm::vec3(0.5f, 0.6f, 0.8f);
        moon.m_lightIntensity = 0.6f;
        moon.m_nodeRef->addLink(root);

        // The lamps take consecutive ids from TERRAIN_LAMP_NODE on, so raising the count needs as
        // many free ids after it.
        for (uint i = 0; i < TERRAIN_LAMP_COUNT; ++i)
        {
            Runtime::LightNode& lamp = AddShowNode<Runtime::LightNode>(project, nodes, firstId + TERRAIN_LAMP_NODE + i,
                                                                       LAMPS[i].name, first, last);
            lamp.m_lightType = Light::TYPE_POINT;
            lamp.m_translate = LAMPS[i].position;
            lamp.m_innerRadius = 6.0f;
            lamp.m_outerRadius = 24.0f;
            lamp.m_lightColor = LAMPS[i].colour;
            lamp.m_lightIntensity = 8.0f;
            lamp.m_nodeRef->addLink(root);
        }
    }
} // namespace DataGenerator
