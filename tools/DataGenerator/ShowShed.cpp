/*
 * Builds the keeper's shed at night: a matt floor and wall under a camera, lit by a lantern spot
 * and a faint moon, with photons cast from the lantern for the first part of the shot.
 * AddKeepersShed makes the camera and the geometry under ids its caller picks, and AddShedScene
 * calls it and then adds the lights, the background and the caster. Nodes refer to one another by
 * id, each id being an offset from the scene's first id. Frame ranges count from the layer's start
 * and include their last frame.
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
        // The SHED_FRAME constants count from the show's start and node ranges from the layer's,
        // so this is subtracted before the two are compared.
        constexpr int SHED_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_LIGHTHOUSE));
        // Ids are offsets from one first id per layer, so an overlap with the splash's would give
        // two nodes the same id.
        static_assert(uint(SHED_CAMERA_NODE) > uint(SPLASH_SPARK_RENDERER_NODE) &&
                          uint(SHED_CASTER_NODE) < SHOW_NODES_PER_LAYER,
                      "the shed's ids follow the splash's and stay within the layer's");
        static_assert(SHED_FRAME_WITH_CASTER >= SHED_LAYER_START &&
                          SHED_FRAME_WITH_CASTER - SHED_LAYER_START <= SHED_CASTER_LAST_FRAME &&
                          SHED_FRAME_WITHOUT_CASTER - SHED_LAYER_START > SHED_CASTER_LAST_FRAME &&
                          SHED_FRAME_WITHOUT_CASTER - SHED_LAYER_START <= SHED_LAST_FRAME,
                      "the shot is seen with its photon caster and, later in the same layer, without it");
        static_assert(SHED_DAY_LAST_FRAME < LAMP_FIRST_FRAME, "the shed's camera is gone before the lamp's");
    }

    // Adds the camera, both materials, the floor and the wall, all living from first to last
    // inclusive. It registers the types it uses itself, so a caller registers just those of the
    // nodes it adds on top. The root is linked to here, not added.
    void AddKeepersShed(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes,
                        const ShedNodes& ids, uint root, int first, int last)
    {
        RegisterShowNodeTypes<Runtime::CameraNode, Runtime::MaterialNode, Runtime::ShapeNode>();

        AddSceneCamera(project, nodes, ids.camera, "Keeper's door", first, last, root, SHED_CAMERA_FOV_Y,
                       SHED_CAMERA_POSITION, SHED_CAMERA_PITCH);

        // Both matt, so that what light they give back goes every way.
        Runtime::MaterialNode& floor =
            AddShowNode<Runtime::MaterialNode>(project, nodes, ids.floorMaterial, "Whitewashed boards", first, last);
        floor.m_albedo = SHED_FLOOR_ALBEDO;
        floor.m_roughness = 1.0f;
        floor.m_emissivityIntensity = 0.0f;
        Runtime::MaterialNode& wall =
            AddShowNode<Runtime::MaterialNode>(project, nodes, ids.wallMaterial, "Red planks", first, last);
        wall.m_albedo = SHED_WALL_ALBEDO;
        wall.m_roughness = 1.0f;
        wall.m_emissivityIntensity = 0.0f;

        Runtime::ShapeNode& boards =
            AddShowNode<Runtime::ShapeNode>(project, nodes, ids.floor, "Shed floor", first, last);
        boards.m_shape = Runtime::ShapeNode::SHAPE_PLANE;
        // The scale holds half sizes in x and z; a plane has no thickness, so y stays 1.
        boards.m_scale = glm::vec3(SHED_FLOOR_HALF_SIZE, 1.0f, SHED_FLOOR_HALF_SIZE);
        boards.m_material.addLink(ids.floorMaterial);
        boards.m_nodeRef->addLink(root);

        Runtime::ShapeNode& planks = AddShowNode<Runtime::ShapeNode>(project, nodes, ids.wall, "Red wall", first, last);
        planks.m_shape = Runtime::ShapeNode::SHAPE_BOX;
        planks.m_translate = SHED_WALL_CENTRE;
        // The extent is half the wall's size, so its top is at the centre's y plus the extent's y.
        // The day scene's roof check relies on that.
        planks.m_scale = SHED_WALL_EXTENT;
        planks.m_material.addLink(ids.wallMaterial);
        planks.m_nodeRef->addLink(root);
    }

    // Fills the night shot in the layer's node map. The shed is kept until SHED_DAY_LAST_FRAME,
    // whereas the lights and the background end at SHED_LAST_FRAME.
    void AddShedScene(Runtime::Internal::Project& project, uint layerId, uint firstId)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        RegisterShowNodeTypes<Runtime::BackgroundNode, Runtime::LightNode, Runtime::PhotonCasterNode>();

        const uint root = firstId;
        const int last = SHED_LAST_FRAME;
        // The ids are matched by position: camera, floor material, floor, wall material, wall.
        // They share one type, so a swapped pair would still compile and link the wrong nodes.
        const ShedNodes ids{firstId + SHED_CAMERA_NODE, firstId + SHED_FLOOR_MATERIAL_NODE, firstId + SHED_FLOOR_NODE,
                            firstId + SHED_WALL_MATERIAL_NODE, firstId + SHED_WALL_NODE};
        // The day scene looks at the same shed through the same camera.
        AddKeepersShed(project, nodes, ids, root, 0, SHED_DAY_LAST_FRAME);

        Runtime::BackgroundNode& background =
            AddShowNode<Runtime::BackgroundNode>(project, nodes, firstId + SHED_BACKGROUND_NODE, "Night", 0, last);
        background.m_backgroundColor = glm::vec3(0.0f);
        background.m_nodeRef->addLink(ids.camera);

        // A light shines down its own -z: a quarter turn about y points it at the wall.
        Runtime::LightNode& spot =
            AddShowNode<Runtime::LightNode>(project, nodes, firstId + SHED_SPOT_NODE, "Keeper's lantern", 0, last);
        spot.m_lightType = Light::TYPE_SPOT;
        spot.m_translate = SHED_SPOT_POSITION;
        // With +90 degrees about y, the direction (0, 0, -1) becomes (-1, 0, 0), so the beam runs
        // towards negative x.
        spot.m_rotate = glm::vec3(0.0f, 90.0f, 0.0f);
        spot.m_spotInnerAngle = SHED_SPOT_INNER_ANGLE;
        spot.m_spotOuterAngle = SHED_SPOT_OUTER_ANGLE;
        spot.m_innerRadius = 4.0f;
        spot.m_outerRadius = 8.0f;
        // White, so that red on the floor can come from the wall's albedo and not from the lamp.
        spot.m_lightColor = glm::vec3(1.0f);
        spot.m_lightIntensity = SHED_SPOT_INTENSITY;
        spot.m_nodeRef->addLink(root);

        // Faint and from high above, so that the floor the lantern misses is grey, not black.
        Runtime::LightNode& moon =
            AddShowNode<Runtime::LightNode>(project, nodes, firstId + SHED_MOON_NODE, "Moon", 0, last);
        moon.m_lightType = Light::TYPE_DIRECTIONAL;
        // Pitched 70 degrees down and yawed by -30, the light travels along about (0.17, -0.94,
        // -0.30), which is mostly straight down.
        moon.m_rotate = glm::vec3(-70.0f, -30.0f, 0.0f);
        moon.m_lightColor = glm::vec3(0.8f);
        moon.m_lightIntensity = 1.0f;
        moon.m_nodeRef->addLink(root);

        // The caster ends before the lights do, so the later frames show the same shot without its
        // bounce.
        Runtime::PhotonCasterNode& caster = AddShowNode<Runtime::PhotonCasterNode>(
            project, nodes, firstId + SHED_CASTER_NODE, "Lantern bounce", 0, SHED_CASTER_LAST_FRAME);
        caster.m_photonCount = SHED_PHOTON_COUNT;
        caster.m_photonIntensity = SHED_PHOTON_INTENSITY;
        caster.m_bounceCount = 1;
        // Linked to the lantern instead of the root, because the photons start from that light;
        // the moon has no caster.
        caster.m_nodeRef->addLink(firstId + SHED_SPOT_NODE);
    }
} // namespace DataGenerator
