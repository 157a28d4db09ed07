#include "Show.h"

#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/Internal/Project.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"

namespace DataGenerator
{
    namespace
    {
        // Ids within the layer, after its root (+0) and logic node (+1); each piece takes three:
        // its transform, its material and its shape.
        constexpr uint FOUNDATION_ROOT_NODE = 0;
        constexpr uint FOUNDATION_CAMERA_NODE = 2;
        constexpr uint FOUNDATION_FIRST_PIECE_NODE = 3;
        constexpr uint FOUNDATION_STRAY_NODE = 12;
        constexpr float FOUNDATION_CAMERA_FOV_Y = 40.0f;
        constexpr float FOUNDATION_GLOW = 2.0f;
        constexpr float FOUNDATION_CAMERA_POSITION[3] = {0.0f, 0.0f, 8.0f};
        constexpr float FOUNDATION_BOX_POSITION[3] = {-1.8f, 0.0f, 0.0f};
        constexpr float FOUNDATION_SPHERE_POSITION[3] = {1.8f, 0.0f, 0.0f};
        constexpr float FOUNDATION_PLANE_POSITION[3] = {0.0f, -1.5f, -4.0f};
        constexpr float FOUNDATION_STRAY_POSITION[3] = {0.0f, 1.8f, 0.0f};
    }

    void AddFoundationScene(Runtime::Internal::Project& project, uint firstId)
    {
        const MusicSectionId section = MUSIC_SECTION_NIGHT_WATER;
        const int length = int(MusicSectionEndFrame(section)) - int(MusicSectionStartFrame(section));
        // Named here so that the static library's node types come with the tool.
        RegisterShowNodeTypes<Runtime::CameraNode, Runtime::TransformNode, Runtime::MaterialNode, Runtime::ShapeNode>();
        const int last = length - 1;

        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(uint(section));
        const uint rootId = firstId + FOUNDATION_ROOT_NODE;

        // A 4:3 view from the harbour wall, level with the water, looking down -z.
        Runtime::CameraNode& camera =
            AddShowNode<Runtime::CameraNode>(project, nodes, firstId + FOUNDATION_CAMERA_NODE, "Harbour wall", 0, last);
        camera.m_mode = Runtime::CameraNode::MODE_4_3;
        camera.m_fovY = FOUNDATION_CAMERA_FOV_Y;
        camera.m_translate =
            glm::vec3(FOUNDATION_CAMERA_POSITION[0], FOUNDATION_CAMERA_POSITION[1], FOUNDATION_CAMERA_POSITION[2]);
        camera.m_nodeRef->addLink(rootId);

        struct Piece
        {
            const char* name;
            Runtime::ShapeNode::Shape shape;
            const float (&place)[3];
            glm::vec3 scale;
            glm::vec3 glow;
        };
        // A red mooring block and a green buoy float above the night water, a wide blue sheet.
        const Piece pieces[] = {
            {"Mooring block", Runtime::ShapeNode::SHAPE_BOX, FOUNDATION_BOX_POSITION, glm::vec3(0.8f),
             glm::vec3(1.0f, 0.0f, 0.0f)},
            {"Buoy", Runtime::ShapeNode::SHAPE_SPHERE, FOUNDATION_SPHERE_POSITION, glm::vec3(0.9f),
             glm::vec3(0.0f, 1.0f, 0.0f)},
            {"Night water", Runtime::ShapeNode::SHAPE_PLANE, FOUNDATION_PLANE_POSITION, glm::vec3(12.0f, 1.0f, 12.0f),
             glm::vec3(0.0f, 0.0f, 1.0f)},
        };
        uint id = firstId + FOUNDATION_FIRST_PIECE_NODE;
        uint redMaterialId = 0;
        for (const Piece& piece : pieces)
        {
            const uint transformId = id++;
            const uint materialId = id++;
            const uint shapeId = id++;
            if (piece.shape == Runtime::ShapeNode::SHAPE_BOX)
                redMaterialId = materialId;

            Runtime::TransformNode& transform =
                AddShowNode<Runtime::TransformNode>(project, nodes, transformId, piece.name, 0, last);
            transform.m_translate = glm::vec3(piece.place[0], piece.place[1], piece.place[2]);
            transform.m_scale = piece.scale;
            transform.m_nodeRef->addLink(shapeId);

            // Emissive only: the scene has no light, so the glow is all that shows.
            Runtime::MaterialNode& material =
                AddShowNode<Runtime::MaterialNode>(project, nodes, materialId, piece.name, 0, last);
            material.m_albedo = glm::vec3(0.0f);
            material.m_emissivityColor = piece.glow;
            material.m_emissivityIntensity = FOUNDATION_GLOW;
            material.m_nodeRef->addLink(shapeId);

            Runtime::ShapeNode& shape = AddShowNode<Runtime::ShapeNode>(project, nodes, shapeId, piece.name, 0, last);
            shape.m_shape = piece.shape;
            shape.m_transform.addLink(transformId);
            shape.m_material.addLink(materialId);
            shape.m_nodeRef->addLink(firstId + FOUNDATION_CAMERA_NODE);
        }

        // A second red block, placed by its own values, that leads nowhere: the view never
        // reaches it, so it must not draw.
        Runtime::ShapeNode& stray =
            AddShowNode<Runtime::ShapeNode>(project, nodes, firstId + FOUNDATION_STRAY_NODE, "Drifting crate", 0, last);
        stray.m_shape = Runtime::ShapeNode::SHAPE_BOX;
        stray.m_translate =
            glm::vec3(FOUNDATION_STRAY_POSITION[0], FOUNDATION_STRAY_POSITION[1], FOUNDATION_STRAY_POSITION[2]);
        stray.m_scale = glm::vec3(0.5f);
        stray.m_material.addLink(redMaterialId);
    }
} // namespace DataGenerator
