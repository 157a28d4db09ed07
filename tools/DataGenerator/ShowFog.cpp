#include "Show.h"

#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/Internal/Project.h"

#include "Compositing/CompositingSystem.h"
#include "Runtime/CompositingNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/MeshDisplacerNodes.h"
#include "Runtime/ModifierNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"

#include <glm/vec3.hpp>

namespace DataGenerator
{
    constexpr int FOG_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_FOG));
    constexpr int FOG_LAYER_LENGTH = int(MusicSectionEndFrame(MUSIC_SECTION_FOG)) - FOG_LAYER_START;
    // Without generators the dissolve keeps a pixel while 1 - amount rounds to 1, so the buoy
    // light is whole until the ramp passes one half, halfway through the layer, and gone after.
    static_assert(FOG_FRAME_LIT - FOG_LAYER_START > 0 && FOG_FRAME_LIT - FOG_LAYER_START < FOG_LAYER_LENGTH / 4 &&
                      FOG_FRAME_DISSOLVED - FOG_LAYER_START > 3 * FOG_LAYER_LENGTH / 4 &&
                      FOG_FRAME_DISSOLVED - FOG_LAYER_START < FOG_LAYER_LENGTH - 1,
                  "the light is seen early in the layer and missed late in it");

    void AddFogScene(Runtime::Internal::Project& project, uint layerId, uint firstId, int length)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        RegisterShowNodeTypes<Runtime::CameraNode, Runtime::ShapeNode, Runtime::TransformNode, Runtime::MaterialNode,
                              Runtime::DissolveMeshDisplacer, Runtime::RampModifierNode, Runtime::BackgroundNode>();

        const uint root = firstId;
        // Every node is in range until the fog bank takes the layer over; the ramp still spans
        // the whole layer.
        const int last = FOG_BANK_FIRST_FRAME - 1;

        Runtime::CameraNode& camera =
            AddShowNode<Runtime::CameraNode>(project, nodes, firstId + FOG_CAMERA_NODE, "Pilot's eye", 0, last);
        camera.m_translate = glm::vec3(0.0f, 0.0f, 6.0f);
        camera.m_nodeRef->addLink(root);

        Runtime::TransformNode& transform =
            AddShowNode<Runtime::TransformNode>(project, nodes, firstId + FOG_TRANSFORM_NODE, "Buoy mount", 0, last);
        transform.m_scale = glm::vec3(1.5f);

        // Grey-blue fog all round, far from the light's amber.
        Runtime::BackgroundNode& background =
            AddShowNode<Runtime::BackgroundNode>(project, nodes, firstId + FOG_BACKGROUND_NODE, "Fog bank", 0, last);
        background.m_backgroundColor = glm::vec3(0.3f, 0.38f, 0.5f);
        background.m_nodeRef->addLink(firstId + FOG_CAMERA_NODE);

        Runtime::MaterialNode& material =
            AddShowNode<Runtime::MaterialNode>(project, nodes, firstId + FOG_MATERIAL_NODE, "Buoy glass", 0, last);
        material.m_albedo = glm::vec3(0.0f);
        material.m_emissivityColor = glm::vec3(1.0f, 0.6f, 0.1f);
        material.m_emissivityIntensity = 2.0f;

        // Cut out whole, not per pixel at random, so that the light goes at once.
        Runtime::ShapeNode& buoy =
            AddShowNode<Runtime::ShapeNode>(project, nodes, firstId + FOG_GEOMETRY_NODE, "Buoy light", 0, last);
        buoy.m_shape = Runtime::ShapeNode::SHAPE_SPHERE;
        buoy.m_isStochasticDissolve = false;
        buoy.m_transform.addLink(firstId + FOG_TRANSFORM_NODE);
        buoy.m_material.addLink(firstId + FOG_MATERIAL_NODE);
        buoy.m_nodeRef->addLink(root);

        // The fog swallows the light: the ramp carries the dissolve's amount from 0 at the
        // layer's first frame to 1 at its last.
        Runtime::RampModifierNode& ramp =
            AddShowNode<Runtime::RampModifierNode>(project, nodes, firstId + FOG_RAMP_NODE, "Thickening", 0, last);
        ramp.m_startFrame = 0;
        ramp.m_endFrame = length - 1;
        ramp.m_amplitude = 1.0f;
        ramp.m_operation = Runtime::ModifierNodeBase::OPERATION_REPLACE;

        Runtime::DissolveMeshDisplacer& dissolve = AddShowNode<Runtime::DissolveMeshDisplacer>(
            project, nodes, firstId + FOG_DISSOLVE_NODE, "Swallowed by fog", 0, last);
        dissolve.m_blendMode = Compositing::Internal::BLEND_MODE_SUBTRACT;
        dissolve.m_blendAmount = 0.0f;
        dissolve.setPropertyModified("m_blendAmount");
        dissolve.findProperty("m_blendAmount")->m_modifiers->addLink(firstId + FOG_RAMP_NODE);
        dissolve.m_nodeRef->addLink(firstId + FOG_GEOMETRY_NODE);
    }
} // namespace DataGenerator
