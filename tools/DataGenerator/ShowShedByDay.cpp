/*
 * Adds daylight to the keeper's shed: a blue background, a dark roof in two boards, a
 * shadow-casting sun, a varnished patch on the floor and a ray-traced GI node that ends before the
 * rest. The camera, floor and wall are those AddShedScene puts in the layer, so both scenes must
 * be given the same layer and first id. The roof and the sun's shadow keep direct light off the
 * shaded part, which leaves the bounce to be seen there. When the GI node ends, the sun and the
 * geometry stay, so the two parts of the shot differ by the bounce alone.
 */
#include "Show.h"

#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/Internal/Project.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/LightingEffectNodes.h"
#include "Runtime/LightingNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/ShadingNodes.h"

#include <glm/trigonometric.hpp>

#include <cmath>

namespace DataGenerator
{
    namespace
    {
        constexpr int SHED_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_LIGHTHOUSE));
        static_assert(uint(SHED_GLOSS_NODE) < SHOW_NODES_PER_LAYER, "the day's ids stay within the layer's");
        // The two frames sit on either side of the GI node's last frame, which still belongs to
        // its range: hence <= for the first and > for the second.
        static_assert(SHED_DAY_FRAME_WITH_GI - SHED_LAYER_START >= SHED_DAY_FIRST_FRAME &&
                          SHED_DAY_FRAME_WITH_GI - SHED_LAYER_START <= SHED_GI_LAST_FRAME &&
                          SHED_DAY_FRAME_WITHOUT_GI - SHED_LAYER_START > SHED_GI_LAST_FRAME &&
                          SHED_DAY_FRAME_WITHOUT_GI - SHED_LAYER_START <= SHED_DAY_LAST_FRAME,
                      "the shot is seen with its GI node and, later in the same layer, without it");
        // The roof's underside lies exactly at SHED_ROOF_HEIGHT, so this keeps the boards from
        // cutting into the wall's top.
        static_assert(SHED_ROOF_HEIGHT > SHED_WALL_CENTRE.y + SHED_WALL_EXTENT.y, "the roof stands over the wall");
    }

    // Adds the day's own nodes between the day's first and last frames. Nothing here makes a
    // camera, floor or wall, so without the shed's nodes the links to the camera have no target.
    void AddShedByDayScene(Runtime::Internal::Project& project, uint layerId, uint firstId)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        RegisterShowNodeTypes<Runtime::BackgroundNode, Runtime::MaterialNode, Runtime::ShapeNode, Runtime::LightNode,
                              Runtime::RaytracedGINode>();

        const uint root = firstId;
        // The same id that AddShedScene gives its camera.
        const uint camera = firstId + SHED_CAMERA_NODE;
        const int first = SHED_DAY_FIRST_FRAME;
        const int last = SHED_DAY_LAST_FRAME;

        Runtime::BackgroundNode& background =
            AddShowNode<Runtime::BackgroundNode>(project, nodes, firstId + SHED_DAY_BACKGROUND_NODE, "Day", first, last);
        background.m_backgroundColor = glm::vec3(0.45f, 0.62f, 0.85f);
        background.m_nodeRef->addLink(camera);

        // Dark, so that what bounces off the roof's underside does not wash out the wall's red.
        Runtime::MaterialNode& tar =
            AddShowNode<Runtime::MaterialNode>(project, nodes, firstId + SHED_ROOF_MATERIAL_NODE, "Tarred boards",
                                               first, last);
        tar.m_albedo = glm::vec3(0.1f);
        tar.m_roughness = 1.0f;
        tar.m_emissivityIntensity = 0.0f;

        // The box's centre is lifted by half the thickness so that the height names the underside.
        // A height of 3 and a thickness of 0.2, for instance, give a centre at 3.1 and a board
        // from 3.0 to 3.2.
        const float y = SHED_ROOF_HEIGHT + 0.5f * SHED_ROOF_THICKNESS;
        const float halfThickness = 0.5f * SHED_ROOF_THICKNESS;
        const float reach = SHED_ROOF_REACH;
        // Each board is given by its edges: the centre is half their sum and the half extent half
        // their difference. The first spans x from SHED_DOOR_RIGHT to the reach and the full
        // depth; the second spans x from SHED_SLOT_RIGHT to SHED_DOOR_RIGHT, from SHED_DOOR_FRONT
        // forwards. They meet at SHED_DOOR_RIGHT without overlapping, and the rest stays open to
        // the sun. The reach must exceed the door's edges, or an extent turns negative.
        const ShowPiece boards[] = {
            {SHED_ROOF_NODE, "Roof", Runtime::ShapeNode::SHAPE_BOX,
             glm::vec3(0.5f * (SHED_DOOR_RIGHT + reach), y, 0.0f),
             glm::vec3(0.5f * (reach - SHED_DOOR_RIGHT), halfThickness, reach), SHED_ROOF_MATERIAL_NODE},
            {SHED_FRONT_ROOF_NODE, "Roof over the wall's front", Runtime::ShapeNode::SHAPE_BOX,
             glm::vec3(0.5f * (SHED_SLOT_RIGHT + SHED_DOOR_RIGHT), y, 0.5f * (SHED_DOOR_FRONT + reach)),
             glm::vec3(0.5f * (SHED_DOOR_RIGHT - SHED_SLOT_RIGHT), halfThickness, 0.5f * (reach - SHED_DOOR_FRONT)),
             SHED_ROOF_MATERIAL_NODE},
        };
        // The pieces hold plain offsets for node and material, so the first id is passed along
        // with them.
        for (const ShowPiece& board : boards)
            AddShowPiece(project, nodes, firstId, board, first, last);

        // The sun's turn: pitched down to its direction's height, then yawed round to it. Its
        // shadow is what keeps the roof's light out.
        const glm::vec3 sunDirection = SHED_SUN_DIRECTION;
        Runtime::LightNode& sun =
            AddShowNode<Runtime::LightNode>(project, nodes, firstId + SHED_SUN_NODE, "Midday sun", first, last);
        sun.m_lightType = Light::TYPE_DIRECTIONAL;
        // An unturned light points down -z. Pitch p and yaw w send it to (-cos p sin w, sin p,
        // -cos p cos w), and solving for both gives the asin and the atan2. The direction (0.6,
        // -0.8, 0) yields a pitch of about -53 and a yaw of -90 degrees. It must have unit length,
        // since asin takes y as the sine of the pitch. The node wants degrees, hence the
        // conversion.
        sun.m_rotate = glm::degrees(
            glm::vec3(std::asin(sunDirection.y), std::atan2(-sunDirection.x, -sunDirection.z), 0.0f));
        sun.m_lightColor = glm::vec3(1.0f, 0.97f, 0.9f);
        sun.m_lightIntensity = SHED_SUN_INTENSITY;
        sun.m_isShadowCaster = true;
        sun.m_shadowMode = Lighting::ShadowCaster::SHADOW_MODE_PCF;
        sun.m_shadowMapSize = 1024;
        sun.m_nodeRef->addLink(root);

        // Smooth enough that the camera sees the wall in it.
        Runtime::MaterialNode& varnish = AddShowNode<Runtime::MaterialNode>(
            project, nodes, firstId + SHED_GLOSS_MATERIAL_NODE, "Varnished board", first, last);
        // The floor's own albedo, so that roughness alone sets the patch apart from the boards
        // around it.
        varnish.m_albedo = SHED_FLOOR_ALBEDO;
        varnish.m_roughness = SHED_GLOSS_ROUGHNESS;
        varnish.m_emissivityIntensity = 0.0f;

        Runtime::ShapeNode& gloss =
            AddShowNode<Runtime::ShapeNode>(project, nodes, firstId + SHED_GLOSS_NODE, "Varnished patch", first, last);
        gloss.m_shape = Runtime::ShapeNode::SHAPE_PLANE;
        // The floor has no translation and lies at the root's height; a patch at exactly that
        // height would flicker against it.
        gloss.m_translate = SHED_GLOSS_CENTRE;
        // The half size is two-dimensional, and its y is the depth along z.
        gloss.m_scale = glm::vec3(SHED_GLOSS_HALF_SIZE.x, 1.0f, SHED_GLOSS_HALF_SIZE.y);
        gloss.m_material.addLink(firstId + SHED_GLOSS_MATERIAL_NODE);
        gloss.m_nodeRef->addLink(root);

        // Diffuse and specular: the bounce in the shade, and the wall in the patch.
        Runtime::RaytracedGINode& gi = AddShowNode<Runtime::RaytracedGINode>(
            project, nodes, firstId + SHED_GI_NODE, "Daylight bounce", first, SHED_GI_LAST_FRAME);
        gi.m_mode = Lighting::RaytracedGI::MODE_DIFFUSE_AND_SPECULAR;
        gi.m_samplingMode = Lighting::RaytracedGI::SAMPLING_MODE_1_SPP;
        // The sun is the one light listed here, so a further day light would have to be linked as
        // well to take part in the bounce.
        gi.m_lights.addLink(firstId + SHED_SUN_NODE);
        // Like the background, the GI belongs to the camera's view and hangs on the camera, not on
        // the root.
        gi.m_nodeRef->addLink(camera);
    }
} // namespace DataGenerator
