/*
 * Builds the quay at dusk for the show's homeward section, as nodes in one layer's node map.
 * AddQuayScene registers the node types, then adds the camera, materials, shapes and lights, and
 * calls AddCanvas for the box with the generated picture. Nodes refer to one another by id, each
 * id being the layer's first id plus a fixed offset, and the first id itself is the root that
 * shows the scene. A type has to be registered before its first node is added, because the node's
 * object is created and filled at once. Node ranges and keys count frames from the layer's start.
 */
#include "Show.h"

#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/Internal/Project.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeneratorNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/LightingNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/ShadingComponentNodes.h"
#include "Runtime/ShadingNodes.h"
#include "Runtime/TexturingNodes.h"

#include <cmath>
#include <utility>

namespace DataGenerator
{
    // Taking this from a frame of the show gives the layer-local frame that node ranges use: a
    // shot 100 frames into the section is local frame 100.
    constexpr int QUAY_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_HOMEWARD));
    // The first shot must fall strictly before the spot's last local frame and the second strictly
    // after it, so neither sits on the frame where the light ends. The outer two conditions keep
    // both shots inside the section. Moving the spot's end past either shot stops the build here.
    static_assert(QUAY_FRAME_WITH_SPOT >= QUAY_LAYER_START &&
                      QUAY_FRAME_WITH_SPOT - QUAY_LAYER_START < QUAY_SPOT_LAST_FRAME &&
                      QUAY_FRAME_WITHOUT_SPOT - QUAY_LAYER_START > QUAY_SPOT_LAST_FRAME &&
                      QUAY_FRAME_WITHOUT_SPOT < int(MusicSectionEndFrame(MUSIC_SECTION_HOMEWARD)),
                  "the quay is seen with its spot light and, later in the same layer, without it");
    static_assert(QUAY_TRACED_SPOT_LAST_FRAME == QUAY_SPOT_LAST_FRAME,
                  "the bollard's lamp is seen at the frames of the harbour lamp's");

    namespace
    {
        // asin and atan2 answer in radians, while a node's m_rotate is given in degrees.
        constexpr float RADIANS_TO_DEGREES = 180.0f / 3.1415927f;
        constexpr float QUAY_CAMERA_FOV_Y = 40.0f;
        // Short of the shed and the lamp's crate, so that the lantern lights only its own corner.
        constexpr float QUAY_LANTERN_OUTER_RADIUS = 4.5f;
        // Past the lit quay beside the bollard's shadow, short of the harbour lamp's crate and of the shed's shadow.
        constexpr float QUAY_TRACED_SPOT_OUTER_RADIUS = 5.5f;

        // The canvas: a generated texture, tinted by a keyed amount, on a box at the quay's front.
        void AddCanvas(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint firstId,
                       int last)
        {
            // MaterialNode, also added below, is registered by AddQuayScene before it calls this
            // function, so the call has to stay after that registration.
            RegisterShowNodeTypes<Runtime::ColorRampGeneratorNode, Runtime::NoiseGeneratorNode, Runtime::TextureNode,
                                  Runtime::ColorTextureNode, Runtime::ImageShadingNode>();

            auto& ramp = AddShowNode<Runtime::ColorRampGeneratorNode>(project, nodes, firstId + QUAY_CANVAS_RAMP_NODE,
                                                                       "Canvas ramp", 0, last);
            ramp.m_colors[0] = QUAY_CANVAS_LEFT_COLOUR;
            ramp.m_colors[1] = QUAY_CANVAS_RIGHT_COLOUR;
            // The ramp takes priority 0 and the grain 1, because the grain multiplies into a
            // picture that must already be there.
            ramp.m_priority = 0.0f;
            auto& noise = AddShowNode<Runtime::NoiseGeneratorNode>(project, nodes, firstId + QUAY_CANVAS_NOISE_NODE,
                                                                    "Canvas grain", 0, last);
            noise.m_blendMode = Compositing::Internal::BLEND_MODE_MULTIPLY;
            noise.m_blendAmount = QUAY_CANVAS_NOISE_AMOUNT;
            noise.m_noiseFrequency = 8.0f;
            // A speed of zero holds the grain still, which leaves the keyed tint as the one thing
            // set here to change the picture over time.
            noise.m_noiseSpeed = 0.0f;
            noise.m_priority = 1.0f;

            // No image: the node owns a texture of its own, which the generators fill.
            auto& texture = AddShowNode<Runtime::TextureNode>(project, nodes, firstId + QUAY_CANVAS_TEXTURE_NODE,
                                                               "Canvas texture", 0, last);
            texture.m_textureSize = Runtime::TextureNode::TEXTURE_SIZE_512;
            // The generators hold no link to a parent. The texture reaches them through this list,
            // so a new generator needs its own line here as well as its node.
            texture.m_generators.addLink(firstId + QUAY_CANVAS_RAMP_NODE);
            texture.m_generators.addLink(firstId + QUAY_CANVAS_NOISE_NODE);

            auto& tint = AddShowNode<Runtime::ColorTextureNode>(project, nodes, firstId + QUAY_CANVAS_TINT_NODE,
                                                                 "Canvas tint", 0, last);
            tint.m_color = QUAY_CANVAS_TINT;
            // The tint is attached the other way round from the generators: it links itself to the
            // texture it changes.
            tint.m_nodeRef->addLink(firstId + QUAY_CANVAS_TEXTURE_NODE);
            // The result is dereferenced at once, so the text must name a property that the node
            // has; renaming the field means changing it here too.
            Runtime::NodeProperty& amount = *tint.findProperty("m_blendAmount");
            amount.m_flags |= Runtime::PROPERTY_FLAG_KEYFRAMED;
            // The keys sit on the scene's first and last frames, so the fade spans the whole
            // layer: a length of 600 puts them on frames 0 and 599.
            const std::pair<int, float> keys[] = {{0, 0.0f}, {last, 1.0f}};
            for (const auto& [frame, value] : keys)
            {
                // insertKeyframe hands back the new key's place through index, and the value goes
                // into that place. When it returns false no value is written, since index then
                // stands for no key made here.
                uint index = 0;
                if (amount.insertKeyframe(0, frame, &index))
                    amount.getKeyframe(0, index).m_value = value;
            }

            auto& material = AddShowNode<Runtime::MaterialNode>(project, nodes, firstId + QUAY_CANVAS_MATERIAL_NODE,
                                                                 "Canvas paint", 0, last);
            material.m_albedo = glm::vec3(1.0f);
            material.m_roughness = 0.9f;
            material.m_emissivityColor = glm::vec3(1.0f);
            // Unlike the stone and the wood, the canvas has an emissivity above zero, so its
            // picture does not depend on the lamps alone.
            material.m_emissivityIntensity = 1.0f;
            auto& image = AddShowNode<Runtime::ImageShadingNode>(project, nodes, firstId + QUAY_CANVAS_IMAGE_NODE,
                                                                  "Canvas image", 0, last);
            image.m_mode = Shading::MaterialComponentBase::MODE_TEXCOORDS;
            // The two channel bits are joined so that one image drives both the reflected colour
            // and the glow. With albedo alone, the glow would stay the plain white set above.
            image.m_outputChannels = Shading::MaterialComponentBase::OUTPUT_CHANNEL_ALBEDO |
                                     Shading::MaterialComponentBase::OUTPUT_CHANNEL_EMISSIVITY;
            image.m_texture.addLink(firstId + QUAY_CANVAS_TEXTURE_NODE);
            image.m_nodeRef->addLink(firstId + QUAY_CANVAS_MATERIAL_NODE);
        }
    }

    // Adds the quay to the layer's node map for local frames 0 to length - 1, with firstId
    // doubling as the id of the root that the shapes, lights and camera link to. The length must
    // run past the two lamps' last frame for the quay to be seen without them.
    void AddQuayScene(Runtime::Internal::Project& project, uint layerId, uint firstId, int length)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        // This has to come before the first AddShowNode below, which creates the object from its
        // type's hash and returns a reference to it. AddCanvas registers its further types itself.
        RegisterShowNodeTypes<Runtime::CameraNode, Runtime::ShapeNode, Runtime::MaterialNode, Runtime::LightNode,
                              Runtime::SkylightNode>();

        const uint root = firstId;
        // Ranges include their last frame, hence the minus one: 600 frames run from 0 to 599.
        const int last = length - 1;

        AddSceneCamera(project, nodes, firstId + QUAY_CAMERA_NODE, "Homeward boat", 0, last, root, QUAY_CAMERA_FOV_Y,
                       QUAY_CAMERA_POSITION, QUAY_CAMERA_PITCH);

        // Rough and unlit by themselves: every brightness on the quay comes from its lights.
        Runtime::MaterialNode& stone =
            AddShowNode<Runtime::MaterialNode>(project, nodes, firstId + QUAY_STONE_NODE, "Quay stone", 0, last);
        stone.m_albedo = glm::vec3(0.5f, 0.5f, 0.48f);
        stone.m_roughness = 0.9f;
        stone.m_emissivityIntensity = 0.0f;
        Runtime::MaterialNode& wood =
            AddShowNode<Runtime::MaterialNode>(project, nodes, firstId + QUAY_WOOD_NODE, "Crate wood", 0, last);
        wood.m_albedo = glm::vec3(0.45f, 0.3f, 0.18f);
        wood.m_roughness = 0.8f;
        wood.m_emissivityIntensity = 0.0f;

        // The plane reaches past the view on every side, so no sky shows behind the quay.
        const ShowPiece pieces[] = {
            {QUAY_GROUND_NODE, "Quay", Runtime::ShapeNode::SHAPE_PLANE, glm::vec3(0.0f), glm::vec3(24.0f, 1.0f, 24.0f),
             QUAY_STONE_NODE},
            {QUAY_SPOT_CRATE_NODE, "Crate under the lamp", Runtime::ShapeNode::SHAPE_BOX, QUAY_SPOT_CRATE_CENTRE,
             QUAY_SPOT_CRATE_EXTENT, QUAY_WOOD_NODE},
            {QUAY_LANTERN_CRATE_NODE, "Crate by the lantern", Runtime::ShapeNode::SHAPE_BOX, QUAY_LANTERN_CRATE_CENTRE,
             QUAY_LANTERN_CRATE_EXTENT, QUAY_WOOD_NODE},
            {QUAY_SHED_NODE, "Net shed", Runtime::ShapeNode::SHAPE_BOX, QUAY_SHED_CENTRE, QUAY_SHED_EXTENT,
             QUAY_WOOD_NODE},
            {QUAY_CANVAS_NODE, "Canvas", Runtime::ShapeNode::SHAPE_BOX, QUAY_CANVAS_CENTRE, QUAY_CANVAS_EXTENT,
             QUAY_CANVAS_MATERIAL_NODE},
            {QUAY_BOLLARD_NODE, "Mooring bollard", Runtime::ShapeNode::SHAPE_BOX, QUAY_BOLLARD_CENTRE,
             QUAY_BOLLARD_EXTENT, QUAY_WOOD_NODE},
        };
        // The canvas box in the list above links to the material by id, and this call adds the
        // node with that id.
        AddCanvas(project, nodes, firstId, last);
        for (const ShowPiece& piece : pieces)
            AddShowPiece(project, nodes, firstId, piece, 0, last);

        // The harbour lamp: its node ends before the layer does, and its pool of light with it.
        Runtime::LightNode& spot = AddShowNode<Runtime::LightNode>(project, nodes, firstId + QUAY_SPOT_NODE,
                                                                   "Harbour lamp", 0, QUAY_SPOT_LAST_FRAME);
        // The range ends at the frame that the checks above place between the two shots, so the
        // pair shows the same quay with and without this light.
        spot.m_lightType = Light::TYPE_SPOT;
        spot.m_translate = QUAY_SPOT_POSITION;
        // A light shines down its own -z.
        spot.m_rotate = glm::vec3(-90.0f, 0.0f, 0.0f);
        spot.m_spotInnerAngle = QUAY_SPOT_INNER_ANGLE;
        spot.m_spotOuterAngle = QUAY_SPOT_OUTER_ANGLE;
        spot.m_innerRadius = 7.0f;
        spot.m_outerRadius = 10.0f;
        spot.m_lightColor = glm::vec3(1.0f, 0.9f, 0.7f);
        spot.m_lightIntensity = 6.0f;
        spot.m_isShadowCaster = true;
        spot.m_shadowMode = Lighting::ShadowCaster::SHADOW_MODE_PCF;
        spot.m_shadowMapSize = 1024;
        spot.m_nodeRef->addLink(root);

        // The bollard's lamp: its shadow rays run through the scene's triangles every frame it is in range.
        Runtime::LightNode& tracedSpot = AddShowNode<Runtime::LightNode>(
            project, nodes, firstId + QUAY_TRACED_SPOT_NODE, "Bollard lamp", 0, QUAY_TRACED_SPOT_LAST_FRAME);
        tracedSpot.m_lightType = Light::TYPE_SPOT;
        tracedSpot.m_translate = QUAY_TRACED_SPOT_POSITION;
        tracedSpot.m_rotate = glm::vec3(-90.0f, 0.0f, 0.0f);
        tracedSpot.m_spotInnerAngle = 70.0f;
        tracedSpot.m_spotOuterAngle = 100.0f;
        tracedSpot.m_innerRadius = 4.5f;
        tracedSpot.m_outerRadius = QUAY_TRACED_SPOT_OUTER_RADIUS;
        tracedSpot.m_lightColor = glm::vec3(0.8f, 0.9f, 1.0f);
        tracedSpot.m_lightIntensity = 6.0f;
        tracedSpot.m_isShadowCaster = true;
        // Traced shadows use no shadow map, so no map size is set for this light, unlike the other
        // shadow casters here.
        tracedSpot.m_shadowMode = Lighting::ShadowCaster::SHADOW_MODE_RAYTRACED;
        tracedSpot.m_nodeRef->addLink(root);

        Runtime::LightNode& lantern =
            AddShowNode<Runtime::LightNode>(project, nodes, firstId + QUAY_LANTERN_NODE, "Lantern", 0, last);
        // A point light shines in all directions, so it is given a position but no rotation.
        lantern.m_lightType = Light::TYPE_POINT;
        lantern.m_translate = QUAY_LANTERN_POSITION;
        lantern.m_innerRadius = 2.0f;
        lantern.m_outerRadius = QUAY_LANTERN_OUTER_RADIUS;
        lantern.m_lightColor = glm::vec3(1.0f, 0.7f, 0.4f);
        lantern.m_lightIntensity = 9.0f;
        lantern.m_isShadowCaster = true;
        lantern.m_shadowMode = Lighting::ShadowCaster::SHADOW_MODE_MSM;
        lantern.m_shadowMapSize = 512;
        lantern.m_nodeRef->addLink(root);

        // The sun's turn: pitched down to its direction's height, then yawed round to it.
        const glm::vec3 sunDirection = QUAY_SUN_DIRECTION;
        Runtime::LightNode& sun =
            AddShowNode<Runtime::LightNode>(project, nodes, firstId + QUAY_SUN_NODE, "Low sun", 0, last);
        sun.m_lightType = Light::TYPE_DIRECTIONAL;
        // Pitch p and yaw a turn -z into (-cos p sin a, sin p, -cos p cos a), and the two calls
        // solve that for p and a. For the direction (-0.6, -0.8, 0) they give a pitch of about -53
        // and a yaw of 90 degrees. The direction must have length one, or asin gives a wrong
        // angle, or none at all when y lies outside -1 to 1.
        sun.m_rotate = glm::vec3(std::asin(sunDirection.y) * RADIANS_TO_DEGREES,
                                 std::atan2(-sunDirection.x, -sunDirection.z) * RADIANS_TO_DEGREES, 0.0f);
        sun.m_lightColor = glm::vec3(1.0f, 0.75f, 0.55f);
        sun.m_lightIntensity = 2.0f;
        sun.m_isShadowCaster = true;
        sun.m_shadowMode = Lighting::ShadowCaster::SHADOW_MODE_PCF;
        sun.m_shadowMapSize = 1024;
        sun.m_nodeRef->addLink(root);

        // The evening sky, dim, so that every shadow keeps some light in it.
        Runtime::SkylightNode& sky =
            AddShowNode<Runtime::SkylightNode>(project, nodes, firstId + QUAY_SKYLIGHT_NODE, "Dusk sky", 0, last);
        sky.m_intensity = 0.3f;
        sky.m_nodeRef->addLink(root);
    }
} // namespace DataGenerator
