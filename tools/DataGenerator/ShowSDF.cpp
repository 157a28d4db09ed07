/*
 * Builds a carving from signed distance fields for the lighthouse section: a box with a hole bored
 * through it, a sphere blended on, and a twisted ring. The shapes are components of one field
 * node, which a procedural mesh node samples over a bounding volume and draws with a glowing
 * material through the layer's root. Their priorities set the order in which they combine, and
 * that order decides the final form. The ring takes a longer way, through a twist node that is
 * itself a component of the field.
 */
#include "Show.h"

#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/Internal/Project.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/SDFNodes.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"

namespace DataGenerator
{
    namespace
    {
        constexpr int SDF_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_LIGHTHOUSE));
        // SDF_FRAME counts from the show's start and the range from the layer's, hence the
        // subtraction. Both ends count as inside.
        static_assert(SDF_FRAME - SDF_LAYER_START >= SDF_FIRST_FRAME && SDF_FRAME - SDF_LAYER_START <= SDF_LAST_FRAME,
                      "the scene is seen in its own frames of the layer");

        constexpr float TORUS_TUBE_RADIUS = 0.15f;
        constexpr float TORUS_OUTER_RADIUS = 0.6f;
        // Turns about the vertical axis, in radians per unit of height.
        constexpr float TORUS_TWIST = 1.5f;
        // The grid has this many steps on each of three axes, 96 * 96 * 96 = 884736 in total, so
        // doubling it costs eight times as much.
        constexpr uint GRID_RESOLUTION = 96;

        using Procedurals::ProceduralComponentBase;
        using Procedurals::ShapeProceduralComponent;
    }

    // The last parameter, the layer's length, has no name because it is not used: the range comes
    // from SDF_FIRST_FRAME and SDF_LAST_FRAME, which must fit within the layer.
    void AddSDFScene(Runtime::Internal::Project& project, uint layerId, uint firstId, int)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        RegisterShowNodeTypes<Runtime::CameraNode, Runtime::BackgroundNode, Runtime::MaterialNode,
                              Runtime::BoundingBoxNode, Runtime::ProceduralMeshNode, Runtime::SDFNode,
                              Runtime::ShapeSDFGenerator, Runtime::TwistSDFDisplacer>();

        const uint root = firstId;
        const int first = SDF_FIRST_FRAME;
        const int last = SDF_LAST_FRAME;
        Runtime::CameraNode& camera =
            AddShowNode<Runtime::CameraNode>(project, nodes, firstId + SDF_CAMERA_NODE, "Carver's eye", first, last);
        // Just the position is set, so the camera keeps its default rotation and field of view.
        // Moving it sideways would not turn it back towards the carving.
        camera.m_translate = SDF_CAMERA_POSITION;
        camera.m_nodeRef->addLink(root);

        Runtime::BackgroundNode& background = AddShowNode<Runtime::BackgroundNode>(
            project, nodes, firstId + SDF_BACKGROUND_NODE, "Deep water", first, last);
        background.m_backgroundColor =
            glm::vec3(SDF_BACKGROUND_COLOUR[0], SDF_BACKGROUND_COLOUR[1], SDF_BACKGROUND_COLOUR[2]);
        background.m_nodeRef->addLink(firstId + SDF_CAMERA_NODE);

        // The layer has no lights: the carving shows its own glow only, the same from every side.
        Runtime::MaterialNode& material = AddShowNode<Runtime::MaterialNode>(
            project, nodes, firstId + SDF_MATERIAL_NODE, "Carving glow", first, last);
        material.m_albedo = glm::vec3(0.0f);
        material.m_emissivityColor = glm::vec3(SDF_EMISSIVE_COLOUR[0], SDF_EMISSIVE_COLOUR[1], SDF_EMISSIVE_COLOUR[2]);
        material.m_emissivityIntensity = SDF_EMISSIVE_INTENSITY;

        // The volume the field is sampled over: around the box, the sphere and the torus, with a
        // margin so that no surface touches its sides.
        Runtime::BoundingBoxNode& bounds = AddShowNode<Runtime::BoundingBoxNode>(
            project, nodes, firstId + SDF_BOUNDS_NODE, "Carving volume", first, last);
        bounds.m_translate = glm::vec3(0.85f, -0.2f, 0.0f);
        // One resolution serves three unequal sides, so the sampling is coarsest along x and
        // finest along z. Moving or enlarging a shape means checking that it still fits in here.
        bounds.m_scale = glm::vec3(2.05f, 1.55f, 1.2f);

        // The returned node is not needed, as it has nothing to set: the mesh and the components
        // find it by its id.
        AddShowNode<Runtime::SDFNode>(project, nodes, firstId + SDF_ROOT_NODE, "Carving", first, last);
        const uint sdfId = firstId + SDF_ROOT_NODE;

        Runtime::ProceduralMeshNode& mesh = AddShowNode<Runtime::ProceduralMeshNode>(
            project, nodes, firstId + SDF_MESH_NODE, "Carving mesh", first, last);
        mesh.m_gridResolution = glm::uvec3(GRID_RESOLUTION);
        mesh.m_sdf.addLink(sdfId);
        mesh.m_boundingBox.addLink(firstId + SDF_BOUNDS_NODE);
        mesh.m_material.addLink(firstId + SDF_MATERIAL_NODE);
        // Of the carving's nodes this one alone links to the root; the field, volume and material
        // are reached through the mesh.
        mesh.m_nodeRef->addLink(root);

        // The components of the root combine in the order of their priorities.
        Runtime::ShapeSDFGenerator& box =
            AddShowNode<Runtime::ShapeSDFGenerator>(project, nodes, firstId + SDF_BOX_NODE, "Block", first, last);
        box.m_shape = ShapeProceduralComponent::SHAPE_BOX;
        box.m_boxSize = SDF_BOX_HALF_SIZE;
        box.m_translate = SDF_BOX_CENTRE;
        box.m_priority = 0.0f;
        box.m_nodeRef->addLink(sdfId);

        // Capped cylinders stand along y: turned about x, this one runs along the view axis and
        // out of both faces of the box.
        Runtime::ShapeSDFGenerator& hole =
            AddShowNode<Runtime::ShapeSDFGenerator>(project, nodes, firstId + SDF_HOLE_NODE, "Bore", first, last);
        hole.m_shape = ShapeProceduralComponent::SHAPE_CYLINDER;
        // The second number is twice the box's half size, so the cylinder ends well outside the
        // box: with a half size of 0.5 it reaches 1.0 from the centre and the faces lie at 0.5.
        // Ending level with a face could leave a thin skin over the hole.
        hole.m_cylinderSize = glm::vec2(SDF_HOLE_RADIUS, 2.0f * SDF_BOX_HALF_SIZE);
        hole.m_translate = SDF_BOX_CENTRE;
        hole.m_rotate = glm::vec3(90.0f, 0.0f, 0.0f);
        hole.m_csg = ProceduralComponentBase::CSG_SUBTRACTION;
        // The bore comes after the box, which it needs to cut from, and before the sphere and the
        // ring, which therefore stay whole.
        hole.m_priority = 1.0f;
        hole.m_nodeRef->addLink(sdfId);

        Runtime::ShapeSDFGenerator& sphere =
            AddShowNode<Runtime::ShapeSDFGenerator>(project, nodes, firstId + SDF_SPHERE_NODE, "Crown", first, last);
        sphere.m_shape = ShapeProceduralComponent::SHAPE_SPHERE;
        sphere.m_sphereSize = SDF_SPHERE_RADIUS;
        sphere.m_translate = SDF_SPHERE_CENTRE;
        // A smooth union melts the sphere into the bored block instead of leaving a sharp seam.
        sphere.m_csg = ProceduralComponentBase::CSG_SMOOTH_UNION;
        sphere.m_smoothingAmount = 1.5f;
        sphere.m_priority = 2.0f;
        sphere.m_nodeRef->addLink(sdfId);

        Runtime::TwistSDFDisplacer& twist =
            AddShowNode<Runtime::TwistSDFDisplacer>(project, nodes, firstId + SDF_TWIST_NODE, "Twist", first, last);
        // Two points of the ring 0.6 apart in height are turned 1.5 * 0.6 = 0.9 radians, about 52
        // degrees, against each other.
        twist.m_twistAmount = TORUS_TWIST;
        // The position is set on the twist and not on the ring, so the ring stays centred on the
        // axis that it is twisted about.
        twist.m_translate = SDF_TORUS_CENTRE;
        twist.m_priority = 3.0f;
        twist.m_nodeRef->addLink(sdfId);

        // A child of the twist, standing up to face the camera.
        Runtime::ShapeSDFGenerator& torus =
            AddShowNode<Runtime::ShapeSDFGenerator>(project, nodes, firstId + SDF_TORUS_NODE, "Ring", first, last);
        torus.m_shape = ShapeProceduralComponent::SHAPE_TORUS;
        torus.m_torusSize = glm::vec2(TORUS_TUBE_RADIUS, TORUS_OUTER_RADIUS);
        // Lying flat, the ring would span little height and the twist would hardly show.
        torus.m_rotate = glm::vec3(90.0f, 0.0f, 0.0f);
        // Linked to the field's root instead, the ring would join the carving untwisted. As the
        // twist's one child it needs no priority.
        torus.m_nodeRef->addLink(firstId + SDF_TWIST_NODE);
    }
} // namespace DataGenerator
