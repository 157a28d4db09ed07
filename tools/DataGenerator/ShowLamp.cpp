/*
 * Shows one glowing sphere in a black room, first with bloom and grey grading and later without.
 * AddLampScene hangs the camera and the lamp under the layer's root, while the background and both
 * effects are linked to the camera. The effects are switched off by the frame range of their
 * nodes, so the rest of the shot stays the same.
 */
#include "Show.h"

#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/Internal/Project.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"

namespace DataGenerator
{
    constexpr int LAMP_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_LIGHTHOUSE));
    // Two timeline frames are checked once the layer's start is taken off. If the effects end at
    // layer frame 200, the first must fall before 200 and the second after it, no later than
    // LAMP_LAST_FRAME.
    static_assert(LAMP_FRAME_WITH_EFFECTS - LAMP_LAYER_START >= LAMP_FIRST_FRAME &&
                      LAMP_FRAME_WITH_EFFECTS - LAMP_LAYER_START < LAMP_EFFECTS_LAST_FRAME &&
                      LAMP_FRAME_PLAIN - LAMP_LAYER_START > LAMP_EFFECTS_LAST_FRAME &&
                      LAMP_FRAME_PLAIN - LAMP_LAYER_START <= LAMP_LAST_FRAME,
                  "the shot is seen with its effects and, later in the same layer, without them");

    void AddLampScene(Runtime::Internal::Project& project, uint layerId, uint firstId, int)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        RegisterShowNodeTypes<Runtime::CameraNode, Runtime::ShapeNode, Runtime::TransformNode, Runtime::MaterialNode,
                              Runtime::BloomNode, Runtime::ColorGradingNode, Runtime::BackgroundNode>();

        const uint root = firstId;
        const int first = LAMP_FIRST_FRAME;
        const int last = LAMP_LAST_FRAME;

        Runtime::CameraNode& camera =
            AddShowNode<Runtime::CameraNode>(project, nodes, firstId + LAMP_CAMERA_NODE, "Keeper's eye", first, last);
        // The lamp stays at the origin, so a camera at z = 6 looking down -z has it in the centre.
        camera.m_translate = glm::vec3(0.0f, 0.0f, 6.0f);
        camera.m_nodeRef->addLink(root);

        // Reaches the scene through the lamp's m_transform link and has no link to the root.
        Runtime::TransformNode& transform = AddShowNode<Runtime::TransformNode>(
            project, nodes, firstId + LAMP_TRANSFORM_NODE, "Lamp mount", first, last);
        transform.m_scale = glm::vec3(1.5f);

        // A black room in place of the sky.
        Runtime::BackgroundNode& background = AddShowNode<Runtime::BackgroundNode>(
            project, nodes, firstId + LAMP_BACKGROUND_NODE, "Night room", first, last);
        background.m_backgroundColor = glm::vec3(0.0f);
        background.m_nodeRef->addLink(firstId + LAMP_CAMERA_NODE);

        // Lit by nothing but itself: the scene has no lights, so only the lamp shines.
        Runtime::MaterialNode& material =
            AddShowNode<Runtime::MaterialNode>(project, nodes, firstId + LAMP_MATERIAL_NODE, "Lamp glass", first, last);
        material.m_albedo = glm::vec3(0.0f);
        material.m_emissivityColor = glm::vec3(1.0f, 0.35f, 0.05f);
        // Times the colour this emits (3.0, 1.05, 0.15): red and green go above 1, blue stays well
        // below.
        material.m_emissivityIntensity = 3.0f;

        Runtime::ShapeNode& lamp =
            AddShowNode<Runtime::ShapeNode>(project, nodes, firstId + LAMP_GEOMETRY_NODE, "Lamp", first, last);
        lamp.m_shape = Runtime::ShapeNode::SHAPE_SPHERE;
        lamp.m_transform.addLink(firstId + LAMP_TRANSFORM_NODE);
        lamp.m_material.addLink(firstId + LAMP_MATERIAL_NODE);
        lamp.m_nodeRef->addLink(root);

        // The glow and the grey grade are on over the scene's first half only; the later half is
        // the same shot, plain.
        const int effectsLast = LAMP_EFFECTS_LAST_FRAME;
        Runtime::BloomNode& bloom =
            AddShowNode<Runtime::BloomNode>(project, nodes, firstId + LAMP_BLOOM_NODE, "Lamp glow", first, effectsLast);
        bloom.m_intensity = 2.0f;
        bloom.m_lumaClamp = 1.0f;
        // The effects run in order of priority, 1 here and 2 for the grading. Swapping the values
        // would grade the picture first and add the glow afterwards.
        bloom.m_priority = 1.0f;
        bloom.m_nodeRef->addLink(firstId + LAMP_CAMERA_NODE);

        // After the glow, so that the glow is graded too.
        Runtime::ColorGradingNode& grading = AddShowNode<Runtime::ColorGradingNode>(
            project, nodes, firstId + LAMP_GRADING_NODE, "Lamp grade", first, effectsLast);
        // A saturation of 0 removes all colour, so the orange lamp and its glow turn grey until
        // the effects end.
        grading.m_saturation = 0.0f;
        grading.m_priority = 2.0f;
        grading.m_nodeRef->addLink(firstId + LAMP_CAMERA_NODE);
    }
} // namespace DataGenerator
