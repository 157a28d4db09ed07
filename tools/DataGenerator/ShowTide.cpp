/*
 * Builds the tide scene in one layer of the project: a glowing box that bobs and turns, and an
 * animated model, both seen by one camera against a black background. Nodes refer to each other by
 * id and not by pointer, each id being firstId plus a fixed TIDE_ offset. The background hangs on
 * the camera, while the camera and the two visible objects hang on the root id. The box takes its
 * placement from a separate transform node, and two modifiers drive that transform, so the motion
 * reaches the box through it. The asserts at the top tie the two chosen moments to the layer's
 * frames at compile time.
 */
#include "Show.h"

#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/Internal/Project.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/ModelNode.h"
#include "Runtime/ModifierNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"

namespace DataGenerator
{
    // The first frame of the tide's section on the show's own time line. Subtracting it from a
    // show frame gives the frame within the layer, which is what the node ranges below count in.
    constexpr int TIDE_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_TIDE));
    // These are show frames: the first moment may fall on the section's opening frame, but the
    // second has to come before the section's end frame.
    static_assert(TIDE_FRAME_FIRST >= TIDE_LAYER_START && TIDE_FRAME_FIRST < TIDE_FRAME_SECOND &&
                      TIDE_FRAME_SECOND < int(MusicSectionEndFrame(MUSIC_SECTION_TIDE)),
                  "both moments are in the tide's layer");
    // The nodes below run from layer frame 0 to TIDE_LAST_FRAME, so a later second moment would
    // find none of them active even if the section itself went on.
    static_assert(TIDE_FRAME_SECOND - TIDE_LAYER_START <= TIDE_LAST_FRAME,
                  "both moments are in the tide's own frames of the layer");

    namespace
    {
        // A modifier's channel mask: bit k writes component k.
        constexpr uint CHANNEL_Y = 2;

        // Takes the array by reference to exactly three floats, so a constant of another length
        // fails to compile.
        glm::vec3 Vec3(const float (&v)[3])
        {
            return glm::vec3(v[0], v[1], v[2]);
        }

        // Drives the property with the modifier, which then writes the given channels only.
        void Drive(Runtime::NodeBase& node, const char* property, Runtime::ModifierNodeBase& modifier, uint modifierId,
                   uint channels)
        {
            // The property name has to be one the node really has, since the result of the lookup
            // is used at once. The link carries only the modifier's id, so modifierId must be the
            // id under which that same modifier was added.
            node.setPropertyModified(property);
            node.findProperty(property)->m_modifiers->addLink(modifierId);
            modifier.m_channels = channels;
        }
    }

    void AddTideScene(Runtime::Internal::Project& project, uint layerId, uint firstId, int)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        // Lists every node type that the AddShowNode calls below create; a new kind of node in
        // this scene belongs here as well.
        RegisterShowNodeTypes<Runtime::CameraNode, Runtime::BackgroundNode, Runtime::TransformNode,
                              Runtime::MathModifierNode, Runtime::TimeModifierNode, Runtime::MaterialNode,
                              Runtime::ShapeNode, Runtime::ModelNode>();
        const int last = TIDE_LAST_FRAME;

        // The same number plays two parts: it is the node id that the camera, the box and the
        // model link to, and the id of the model asset.
        const uint root = firstId;
        const uint modelAssetId = firstId;
        Runtime::Asset& model = *project.emplaceAsset(modelAssetId).first;
        model.m_id = int(modelAssetId);
        model.setName("Motion model");
        model.m_filename = TIDE_MODEL_FILE;

        Runtime::CameraNode& camera =
            AddShowNode<Runtime::CameraNode>(project, nodes, firstId + TIDE_CAMERA_NODE, "Tide watch", 0, last);
        camera.m_fovY = TIDE_CAMERA_FOV_Y;
        camera.m_translate = Vec3(TIDE_CAMERA_POSITION);
        camera.m_nodeRef->addLink(root);

        // Night over the water: only what glows is seen.
        Runtime::BackgroundNode& background =
            AddShowNode<Runtime::BackgroundNode>(project, nodes, firstId + TIDE_BACKGROUND_NODE, "Night sea", 0, last);
        background.m_backgroundColor = glm::vec3(0.0f);
        background.m_nodeRef->addLink(firstId + TIDE_CAMERA_NODE);

        Runtime::TransformNode& mount =
            AddShowNode<Runtime::TransformNode>(project, nodes, firstId + TIDE_BOX_TRANSFORM_NODE, "Float", 0, last);
        mount.m_translate = Vec3(TIDE_BOX_POSITION);
        mount.m_scale = glm::vec3(TIDE_BOX_SCALE);

        // The swell lifts the float along y alone, on top of where it rests.
        Runtime::MathModifierNode& bob =
            AddShowNode<Runtime::MathModifierNode>(project, nodes, firstId + TIDE_BOB_NODE, "Swell", 0, last);
        bob.m_function = Runtime::MathModifierNode::FUNCTION_SINE;
        bob.m_amplitude = TIDE_BOB_AMPLITUDE;
        bob.m_wavelength = TIDE_BOB_WAVELENGTH;
        bob.m_phaseShift = TIDE_BOB_PHASE;
        // The mask 2 is bit 1, hence component 1. The sine changes y only, and x and z stay as
        // TIDE_BOX_POSITION set them.
        Drive(mount, "m_translate", bob, firstId + TIDE_BOB_NODE, CHANNEL_Y);

        // The float turns about its vertical axis with the seconds of the layer.
        Runtime::TimeModifierNode& spin =
            AddShowNode<Runtime::TimeModifierNode>(project, nodes, firstId + TIDE_SPIN_NODE, "Turn", 0, last);
        spin.m_scale = TIDE_SPIN_DEGREES_PER_SECOND;
        // The reference to the transform is used again here after two more nodes were added, so
        // references from AddShowNode have to outlive later additions to the map.
        Drive(mount, "m_rotate", spin, firstId + TIDE_SPIN_NODE, CHANNEL_Y);

        // Lit by nothing but themselves: the scene has no lights.
        Runtime::MaterialNode& boxGlow =
            AddShowNode<Runtime::MaterialNode>(project, nodes, firstId + TIDE_BOX_MATERIAL_NODE, "Float glow", 0, last);
        boxGlow.m_albedo = glm::vec3(0.0f);
        boxGlow.m_emissivityColor = glm::vec3(1.0f, 0.25f, 0.05f);
        boxGlow.m_emissivityIntensity = 2.0f;

        Runtime::ShapeNode& box =
            AddShowNode<Runtime::ShapeNode>(project, nodes, firstId + TIDE_BOX_NODE, "Float box", 0, last);
        box.m_shape = Runtime::ShapeNode::SHAPE_BOX;
        // The box has no position of its own here: the resting place, the scale and both motions
        // come from the linked transform.
        box.m_transform.addLink(firstId + TIDE_BOX_TRANSFORM_NODE);
        box.m_material.addLink(firstId + TIDE_BOX_MATERIAL_NODE);
        box.m_nodeRef->addLink(root);

        Runtime::MaterialNode& buoyGlow = AddShowNode<Runtime::MaterialNode>(
            project, nodes, firstId + TIDE_MODEL_MATERIAL_NODE, "Buoy glow", 0, last);
        buoyGlow.m_albedo = glm::vec3(0.0f);
        buoyGlow.m_emissivityColor = glm::vec3(0.05f, 0.6f, 1.0f);
        buoyGlow.m_emissivityIntensity = 2.0f;

        // Every mesh of the model; the pier lies flat, far to the right, out of the shot.
        Runtime::ModelNode& buoy =
            AddShowNode<Runtime::ModelNode>(project, nodes, firstId + TIDE_MODEL_NODE, "Moorings", 0, last);
        // Has to match the id given to the asset above, as this is how the node finds its model.
        buoy.m_model.m_id = int(modelAssetId);
        buoy.m_animationSource.m_name = TIDE_MODEL_ANIMATION;
        // The model carries its own position and scale and has no link to the float's transform,
        // so the swell and the turn leave it alone.
        buoy.m_translate = Vec3(TIDE_MODEL_POSITION);
        buoy.m_scale = glm::vec3(TIDE_MODEL_SCALE);
        buoy.m_material.addLink(firstId + TIDE_MODEL_MATERIAL_NODE);
        buoy.m_nodeRef->addLink(root);
    }
} // namespace DataGenerator
