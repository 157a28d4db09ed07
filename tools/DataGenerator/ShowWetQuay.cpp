/*
 * Builds the wet quay scene: a lamp-lit quay with wall, crates, water and distant lights, seen by
 * one camera. Materials are added first, then the shapes that name them by id, then the spot
 * light, and last the three screen effects. The scene's own objects hang on the root id, while the
 * background and the effects hang on the camera. The effects stop earlier than everything else, so
 * the same shot is seen first with them and later without. Node ids share the layer's range with
 * the terrain scene, and the asserts below guard that split.
 */
#include "Show.h"

#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/Internal/Project.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/LightingEffectNodes.h"
#include "Runtime/LightingNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/ShadingNodes.h"

namespace DataGenerator
{
    namespace
    {
        // Show frame at which the layer begins; subtracting it turns the two WET_QUAY_FRAME_
        // moments into layer frames that can be compared with the nodes' ranges.
        constexpr int WET_QUAY_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_HARBOUR_LIGHTS));
        // Lamps and harbour lights each take a run of consecutive ids, so the next id has to lie
        // past the whole run and not just past its first. With three harbour lights the run is the
        // base id, base + 1 and base + 2, and the reflections may start at base + 3 at the
        // earliest. The fog has the highest id checked against the layer's limit, so an effect
        // added after it should move that check along.
        static_assert(uint(WET_QUAY_CAMERA_NODE) >= uint(TERRAIN_LAMP_NODE) + TERRAIN_LAMP_COUNT &&
                          uint(WET_QUAY_SSR_NODE) >= uint(WET_QUAY_HARBOUR_LIGHT_NODE) + WET_QUAY_HARBOUR_LIGHT_COUNT &&
                          uint(WET_QUAY_FOG_NODE) < SHOW_NODES_PER_LAYER,
                      "the wet quay's ids follow the terrain scene's and stay within the layer's");
        // The moment with effects has to fall inside their range, both ends included, and the
        // plain moment strictly after it but while the scene is still there. Moving
        // WET_QUAY_EFFECTS_LAST_FRAME past the plain moment would make both show the same picture,
        // and the build stops instead.
        static_assert(WET_QUAY_FRAME_WITH_EFFECTS - WET_QUAY_LAYER_START >= WET_QUAY_FIRST_FRAME &&
                          WET_QUAY_FRAME_WITH_EFFECTS - WET_QUAY_LAYER_START <= WET_QUAY_EFFECTS_LAST_FRAME &&
                          WET_QUAY_FRAME_PLAIN - WET_QUAY_LAYER_START > WET_QUAY_EFFECTS_LAST_FRAME &&
                          WET_QUAY_FRAME_PLAIN - WET_QUAY_LAYER_START <= WET_QUAY_LAST_FRAME,
                      "the shot is seen with its effects and, later in the same layer, without them");

        // Emission is switched off explicitly, so that surfaces made here show only the light that
        // falls on them. AddGlow builds on this and turns emission on again through the returned
        // reference.
        Runtime::MaterialNode& AddMaterial(Runtime::Internal::Project& project,
                                           Runtime::Internal::Project::NodeMap& nodes, uint id, const char* name,
                                           int first, int last, const glm::vec3& albedo, float roughness)
        {
            Runtime::MaterialNode& material = AddShowNode<Runtime::MaterialNode>(project, nodes, id, name, first, last);
            material.m_albedo = albedo;
            material.m_roughness = roughness;
            material.m_emissivityIntensity = 0.0f;
            return material;
        }

        // Lit by nothing but itself.
        void AddGlow(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint id,
                     const char* name, int first, int last, const glm::vec3& colour, float intensity)
        {
            // Black albedo leaves nothing to reflect diffusely, so the colour seen is the emitted
            // one. The emission has to be set after this call, because AddMaterial resets its
            // intensity to zero.
            Runtime::MaterialNode& glow = AddMaterial(project, nodes, id, name, first, last, glm::vec3(0.0f), 0.9f);
            glow.m_emissivityColor = colour;
            glow.m_emissivityIntensity = intensity;
        }
    }

    void AddWetQuayScene(Runtime::Internal::Project& project, uint layerId, uint firstId)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        // Names every node type the scene needs, including the shapes and the camera, which are
        // added through helpers and not by a direct AddShowNode call here.
        RegisterShowNodeTypes<Runtime::CameraNode, Runtime::BackgroundNode, Runtime::SkylightNode,
                              Runtime::MaterialNode, Runtime::ShapeNode, Runtime::LightNode, Runtime::SSRNode,
                              Runtime::SSAONode, Runtime::FogScatteringNode>();

        // All ids handed to links are absolute, that is, they already include firstId.
        const uint root = firstId;
        const int first = WET_QUAY_FIRST_FRAME;
        const int last = WET_QUAY_LAST_FRAME;

        AddSceneCamera(project, nodes, firstId + WET_QUAY_CAMERA_NODE, "Quayside", first, last, root,
                       WET_QUAY_CAMERA_FOV_Y, WET_QUAY_CAMERA_POSITION, WET_QUAY_CAMERA_PITCH);

        // The night above the harbour.
        Runtime::BackgroundNode& background = AddShowNode<Runtime::BackgroundNode>(
            project, nodes, firstId + WET_QUAY_BACKGROUND_NODE, "Night sky", first, last);
        // Faintly blue rather than black, so the silhouettes of the wall and the breakwater can
        // stand out against it.
        background.m_backgroundColor = glm::vec3(0.02f, 0.03f, 0.07f);
        background.m_nodeRef->addLink(firstId + WET_QUAY_CAMERA_NODE);

        // The sky's light reaches every face, so that the corners it cannot reach can show.
        Runtime::SkylightNode& sky = AddShowNode<Runtime::SkylightNode>(
            project, nodes, firstId + WET_QUAY_SKYLIGHT_NODE, "Night glow", first, last);
        sky.m_intensity = WET_QUAY_SKYLIGHT_INTENSITY;
        sky.m_nodeRef->addLink(root);

        // Rain-soaked: dark and smooth enough to mirror what stands on it.
        AddMaterial(project, nodes, firstId + WET_QUAY_WET_STONE_NODE, "Wet stone", first, last,
                    glm::vec3(0.12f, 0.12f, 0.13f), 0.08f);
        // The wall and the breakwater share this material. At roughness 0.9 against the wet
        // stone's 0.08 they stay matt beside the mirroring ground.
        AddMaterial(project, nodes, firstId + WET_QUAY_DRY_STONE_NODE, "Harbour wall stone", first, last,
                    glm::vec3(0.45f, 0.43f, 0.4f), 0.9f);
        AddMaterial(project, nodes, firstId + WET_QUAY_WOOD_NODE, "Crate wood", first, last,
                    glm::vec3(0.5f, 0.35f, 0.2f), 0.8f);
        AddMaterial(project, nodes, firstId + WET_QUAY_WATER_MATERIAL_NODE, "Harbour water", first, last,
                    glm::vec3(0.03f, 0.05f, 0.08f), 0.5f);
        // One colour for both the glowing lamp head and the spot light further down, so the light
        // on the quay matches the glass it seems to come from.
        const glm::vec3 lampColour(WET_QUAY_LAMP_COLOUR[0], WET_QUAY_LAMP_COLOUR[1], WET_QUAY_LAMP_COLOUR[2]);
        AddGlow(project, nodes, firstId + WET_QUAY_GLASS_NODE, "Lamp glass", first, last, lampColour, 4.0f);
        AddGlow(project, nodes, firstId + WET_QUAY_HARBOUR_GLOW_NODE, "Harbour light", first, last,
                glm::vec3(1.0f, 0.6f, 0.25f), 3.0f);

        // The water reaches past the view on every side, so no sky shows below the horizon.
        const ShowPiece pieces[] = {
            {WET_QUAY_GROUND_NODE, "Wet quay", Runtime::ShapeNode::SHAPE_PLANE, WET_QUAY_GROUND_CENTRE,
             WET_QUAY_GROUND_EXTENT, WET_QUAY_WET_STONE_NODE},
            {WET_QUAY_WALL_NODE, "Harbour wall", Runtime::ShapeNode::SHAPE_BOX, WET_QUAY_WALL_CENTRE,
             WET_QUAY_WALL_EXTENT, WET_QUAY_DRY_STONE_NODE},
            {WET_QUAY_POST_NODE, "Lamp post", Runtime::ShapeNode::SHAPE_BOX, WET_QUAY_POST_CENTRE,
             WET_QUAY_POST_EXTENT, WET_QUAY_WOOD_NODE},
            {WET_QUAY_LAMP_HEAD_NODE, "Lamp head", Runtime::ShapeNode::SHAPE_SPHERE, WET_QUAY_LAMP_HEAD_CENTRE,
             glm::vec3(WET_QUAY_LAMP_HEAD_RADIUS), WET_QUAY_GLASS_NODE},
            {WET_QUAY_WATER_NODE, "Harbour water", Runtime::ShapeNode::SHAPE_PLANE,
             glm::vec3(0.0f, WET_QUAY_WATER_LEVEL, -60.0f), glm::vec3(120.0f, 1.0f, 120.0f),
             WET_QUAY_WATER_MATERIAL_NODE},
            {WET_QUAY_BREAKWATER_NODE, "Breakwater", Runtime::ShapeNode::SHAPE_BOX, WET_QUAY_BREAKWATER_CENTRE,
             WET_QUAY_BREAKWATER_EXTENT, WET_QUAY_DRY_STONE_NODE},
        };
        // The node and material ids in a piece are relative: firstId is passed separately here,
        // whereas the AddMaterial calls above add it themselves. Adding it in the table too would
        // count it twice.
        for (const ShowPiece& piece : pieces)
            AddShowPiece(project, nodes, firstId, piece, first, last);
        // Names, centres and extents are read with the same index, so their order has to agree. If
        // the count is raised without a new name, the language fills the missing entry with a null
        // pointer and the build still passes.
        const char* const crateNames[WET_QUAY_CRATE_COUNT] = {"Crate by the wall", "Crate further along",
                                                              "Crate on top"};
        // Crates take the ids WET_QUAY_CRATE_NODE + i, so as many ids as there are crates have to
        // be free from that one on.
        for (uint i = 0; i < WET_QUAY_CRATE_COUNT; ++i)
            AddShowPiece(project, nodes, firstId,
                         {WET_QUAY_CRATE_NODE + i, crateNames[i], Runtime::ShapeNode::SHAPE_BOX,
                          WET_QUAY_CRATE_CENTRES[i], WET_QUAY_CRATE_EXTENTS[i], WET_QUAY_WOOD_NODE},
                         first, last);
        const char* const harbourLightNames[WET_QUAY_HARBOUR_LIGHT_COUNT] = {"West light", "Mouth light",
                                                                               "East light"};
        // Like the crates, but all the lights share one extent and the glowing material; only the
        // name and the position differ.
        for (uint i = 0; i < WET_QUAY_HARBOUR_LIGHT_COUNT; ++i)
            AddShowPiece(project, nodes, firstId,
                         {WET_QUAY_HARBOUR_LIGHT_NODE + i, harbourLightNames[i], Runtime::ShapeNode::SHAPE_BOX,
                          WET_QUAY_HARBOUR_LIGHTS[i], WET_QUAY_HARBOUR_LIGHT_EXTENT, WET_QUAY_HARBOUR_GLOW_NODE},
                         first, last);

        // The lamp's shade turns its light down onto the quay around the post: the stone's own
        // highlight of it stays under the lamp, and what the wet quay further off shows of the lamp is
        // its glowing head.
        Runtime::LightNode& lamp =
            AddShowNode<Runtime::LightNode>(project, nodes, firstId + WET_QUAY_LAMP_NODE, "Quay lamp", first, last);
        lamp.m_lightType = Light::TYPE_SPOT;
        // The turn that follows is -90 degrees about x, which takes the light's own direction (0,
        // 0, -1) to (0, -1, 0), straight down onto the quay.
        lamp.m_translate = WET_QUAY_LAMP_POSITION;
        // A light shines down its own -z.
        lamp.m_rotate = glm::vec3(-90.0f, 0.0f, 0.0f);
        lamp.m_spotInnerAngle = WET_QUAY_LAMP_INNER_ANGLE;
        lamp.m_spotOuterAngle = WET_QUAY_LAMP_OUTER_ANGLE;
        lamp.m_innerRadius = 3.0f;
        lamp.m_outerRadius = 6.0f;
        lamp.m_lightColor = lampColour;
        lamp.m_lightIntensity = 6.0f;
        lamp.m_nodeRef->addLink(root);

        // The effects, on the camera over the scene's first bars only.
        const uint camera = firstId + WET_QUAY_CAMERA_NODE;
        // Only the three effects use this end frame. The camera they hang on runs on to
        // WET_QUAY_LAST_FRAME, so from the frame after this one the picture is the bare scene.
        const int effectsLast = WET_QUAY_EFFECTS_LAST_FRAME;
        Runtime::SSRNode& reflections = AddShowNode<Runtime::SSRNode>(project, nodes, firstId + WET_QUAY_SSR_NODE,
                                                                      "Wet reflections", first, effectsLast);
        // What a ray that leaves the screen finds: about what the skylight gives the wet stone, so
        // that the open quay keeps its sheen where nothing on screen is mirrored.
        reflections.m_environmentColor = glm::vec3(0.3f, 0.32f, 0.2f);
        reflections.m_environmentIntensity = 1.0f;
        // Linked to the camera and not to the root, as are the two effects below: they work on
        // that camera's picture and are not objects in the scene.
        reflections.m_nodeRef->addLink(camera);

        Runtime::SSAONode& occlusion = AddShowNode<Runtime::SSAONode>(project, nodes, firstId + WET_QUAY_SSAO_NODE,
                                                                      "Corners", first, effectsLast);
        // About the size of the crates' edges, so that the corners about them shade.
        occlusion.m_aoRadius = 0.8f;
        occlusion.m_nodeRef->addLink(camera);

        Runtime::FogScatteringNode& fog = AddShowNode<Runtime::FogScatteringNode>(
            project, nodes, firstId + WET_QUAY_FOG_NODE, "Sea fog", first, effectsLast);
        // The colour and the start distance are named constants, while the other fog values are
        // set only here.
        fog.m_fogColor = WET_QUAY_FOG_COLOUR;
        fog.m_fogIntensity = 1.0f;
        fog.m_fogDensity = 0.3f;
        fog.m_fogDistanceStart = WET_QUAY_FOG_START;
        // The fog's height range runs from 0 to 6 in scene units, the same units as the pieces'
        // centres and extents.
        fog.m_fogHeightStart = 0.0f;
        fog.m_fogHeightEnd = 6.0f;
        // No sun at night: the fog is its own colour in every direction.
        fog.m_sunIntensity = 0.0f;
        // Leaves the background out of the fog, so the night sky keeps the colour set on its own
        // node.
        fog.m_skipSkyPixels = true;
        fog.m_nodeRef->addLink(camera);
    }
} // namespace DataGenerator
