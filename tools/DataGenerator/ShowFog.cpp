#include "Show.h"

#include "MusicSections.h"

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

    namespace
    {
        template <typename T>
        void Register()
        {
            Runtime::RegisterNodeType(TypeRecordOf<T>(), &Runtime::CreateNode<T>, &Runtime::DestroyNode<T>);
        }

        // A node over the whole layer.
        template <typename T>
        T& AddFogNode(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint id,
                      const char* name, int length)
        {
            Runtime::Node& record = *project.emplaceNode(nodes, id).first;
            record.m_id = int(id);
            record.setName(name);
            record.createObject(TypeRecordOf<T>().m_hash);
            record.m_ranges[0] = {0, 0, length - 1};
            return *static_cast<T*>(record.m_object);
        }
    }

    void AddFogScene(Runtime::Internal::Project& project, uint layerId, uint firstId, int length)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        Register<Runtime::CameraNode>();
        Register<Runtime::ShapeNode>();
        Register<Runtime::TransformNode>();
        Register<Runtime::MaterialNode>();
        Register<Runtime::DissolveMeshDisplacer>();
        Register<Runtime::RampModifierNode>();
        Register<Runtime::BackgroundNode>();
        Runtime::FillNodeFactory();

        const uint root = firstId;

        Runtime::CameraNode& camera =
            AddFogNode<Runtime::CameraNode>(project, nodes, firstId + FOG_CAMERA_NODE, "Pilot's eye", length);
        camera.m_translate = glm::vec3(0.0f, 0.0f, 6.0f);
        camera.m_nodeRef->addLink(root);

        Runtime::TransformNode& transform =
            AddFogNode<Runtime::TransformNode>(project, nodes, firstId + FOG_TRANSFORM_NODE, "Buoy mount", length);
        transform.m_scale = glm::vec3(1.5f);

        // Grey-blue fog all round, far from the light's amber.
        Runtime::BackgroundNode& background =
            AddFogNode<Runtime::BackgroundNode>(project, nodes, firstId + FOG_BACKGROUND_NODE, "Fog bank", length);
        background.m_backgroundColor = glm::vec3(0.3f, 0.38f, 0.5f);
        background.m_nodeRef->addLink(firstId + FOG_CAMERA_NODE);

        Runtime::MaterialNode& material =
            AddFogNode<Runtime::MaterialNode>(project, nodes, firstId + FOG_MATERIAL_NODE, "Buoy glass", length);
        material.m_albedo = glm::vec3(0.0f);
        material.m_emissivityColor = glm::vec3(1.0f, 0.6f, 0.1f);
        material.m_emissivityIntensity = 2.0f;

        // Cut out whole, not per pixel at random, so that the light goes at once.
        Runtime::ShapeNode& buoy =
            AddFogNode<Runtime::ShapeNode>(project, nodes, firstId + FOG_GEOMETRY_NODE, "Buoy light", length);
        buoy.m_shape = Runtime::ShapeNode::SHAPE_SPHERE;
        buoy.m_isStochasticDissolve = false;
        buoy.m_transform.addLink(firstId + FOG_TRANSFORM_NODE);
        buoy.m_material.addLink(firstId + FOG_MATERIAL_NODE);
        buoy.m_nodeRef->addLink(root);

        // The fog swallows the light: the ramp carries the dissolve's amount from 0 at the
        // layer's first frame to 1 at its last.
        Runtime::RampModifierNode& ramp =
            AddFogNode<Runtime::RampModifierNode>(project, nodes, firstId + FOG_RAMP_NODE, "Thickening", length);
        ramp.m_startFrame = 0;
        ramp.m_endFrame = length - 1;
        ramp.m_amplitude = 1.0f;
        ramp.m_operation = Runtime::ModifierNodeBase::OPERATION_REPLACE;

        Runtime::DissolveMeshDisplacer& dissolve = AddFogNode<Runtime::DissolveMeshDisplacer>(
            project, nodes, firstId + FOG_DISSOLVE_NODE, "Swallowed by fog", length);
        dissolve.m_blendMode = Compositing::Internal::BLEND_MODE_SUBTRACT;
        dissolve.m_blendAmount = 0.0f;
        dissolve.setPropertyModified("m_blendAmount");
        dissolve.findProperty("m_blendAmount")->m_modifiers->addLink(firstId + FOG_RAMP_NODE);
        dissolve.m_nodeRef->addLink(firstId + FOG_GEOMETRY_NODE);
    }
} // namespace DataGenerator
