#include "Show.h"

#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/Internal/Project.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/SDFNodes.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingComponentNodes.h"
#include "Runtime/ShadingNodes.h"

#include <glm/vec3.hpp>

namespace DataGenerator
{
    constexpr int BOAT_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_LAST_LIGHT));
    static_assert(BOAT_FRAME_WITH_EFFECTS >= BOAT_LAYER_START &&
                      BOAT_FRAME_WITH_EFFECTS - BOAT_LAYER_START < BOAT_EFFECTS_LAST_FRAME &&
                      BOAT_FRAME_PLAIN - BOAT_LAYER_START > BOAT_EFFECTS_LAST_FRAME &&
                      BOAT_FRAME_PLAIN < int(MusicSectionEndFrame(MUSIC_SECTION_LAST_LIGHT)),
                  "the shot is seen with its effects and, later in the same layer, without them");

    namespace
    {
        // The camera stands at the origin and looks down -z. The boat is a thin slab 4 units
        // ahead and below the middle; the lighthouse stands 20 units away on the left, with no
        // part of it behind the boat. Box meshes span -1 to 1, so the scales are half extents.
        constexpr glm::vec3 HULL_CENTRE = BOAT_HULL_CENTRE;
        constexpr glm::vec3 HULL_HALF_EXTENT = BOAT_HULL_HALF_EXTENT;
        constexpr glm::vec3 TOWER_CENTRE{-6.0f, 1.0f, -20.0f};
        constexpr glm::vec3 TOWER_HALF_EXTENT{1.0f, 4.0f, 0.5f};

        // The twin's field is cached once the boat's mesh has settled: the hull never moves. Its box
        // is the hull's doubled, so that the thin slab's faces lie well inside it.
        constexpr float TWIN_FIELD_EXPANSION = 100.0f;
        constexpr glm::uvec3 TWIN_FIELD_RESOLUTION{128, 32, 16};
        // The meshing grid: cells of about 0.03 units over the twin's box, a margin of 0.15 around
        // it in x and y and of 0.1 in z.
        const glm::vec3 TWIN_BOUNDS_HALF_EXTENT = HULL_HALF_EXTENT + glm::vec3(0.15f, 0.15f, 0.1f);
        constexpr glm::uvec3 TWIN_MESH_RESOLUTION{96, 32, 16};

        // A world-space chequer of 0.4-unit cells, black and white: about 5 pixels a cell at the
        // lighthouse's distance in a 180-pixel-high window.
        constexpr const char* CHEQUER_SOURCE = "void main(Surface surface, inout Material material)\n"
                                               "{\n"
                                               "    vec2 cell = floor(surface.m_worldPosition.xy / 0.4);\n"
                                               "    material.m_emissivity = vec3(mod(cell.x + cell.y, 2.0));\n"
                                               "}\n";

        // A box placed by its own values and painted by its own material, which shines by itself
        // alone: the scene has no lights, and no albedo for one to light.
        Runtime::MaterialNode& AddGlowingBox(Runtime::Internal::Project& project,
                                             Runtime::Internal::Project::NodeMap& nodes, uint root, uint materialId,
                                             uint shapeId, const char* name, const char* paint,
                                             const glm::vec3& centre, const glm::vec3& halfExtent, int last)
        {
            Runtime::MaterialNode& material =
                AddShowNode<Runtime::MaterialNode>(project, nodes, materialId, paint, 0, last);
            material.m_albedo = glm::vec3(0.0f);
            material.m_emissivityIntensity = 0.0f;
            Runtime::ShapeNode& shape = AddShowNode<Runtime::ShapeNode>(project, nodes, shapeId, name, 0, last);
            shape.m_shape = Runtime::ShapeNode::SHAPE_BOX;
            shape.m_translate = centre;
            shape.m_scale = halfExtent;
            shape.m_material.addLink(materialId);
            shape.m_nodeRef->addLink(root);
            return material;
        }

        // The boat's mesh as a distance field in a procedural tree, moved up and meshed again.
        void AddTwin(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint root,
                     uint firstId, int last)
        {
            Runtime::MaterialNode& paint = AddShowNode<Runtime::MaterialNode>(
                project, nodes, firstId + BOAT_TWIN_MATERIAL_NODE, "Twin glow", 0, last);
            paint.m_albedo = glm::vec3(0.0f);
            paint.m_emissivityColor = glm::vec3(BOAT_TWIN_COLOUR[0], BOAT_TWIN_COLOUR[1], BOAT_TWIN_COLOUR[2]);
            paint.m_emissivityIntensity = 2.0f;

            Runtime::BoundingBoxNode& bounds = AddShowNode<Runtime::BoundingBoxNode>(
                project, nodes, firstId + BOAT_TWIN_BOUNDS_NODE, "Twin volume", 0, last);
            bounds.m_translate = HULL_CENTRE + BOAT_TWIN_OFFSET;
            bounds.m_scale = TWIN_BOUNDS_HALF_EXTENT;

            AddShowNode<Runtime::SDFNode>(project, nodes, firstId + BOAT_TWIN_SDF_NODE, "Twin", 0, last);
            Runtime::MeshSDFGenerator& field = AddShowNode<Runtime::MeshSDFGenerator>(
                project, nodes, firstId + BOAT_TWIN_FIELD_NODE, "Boat's field", 0, last);
            field.m_meshes.addLink(firstId + BOAT_HULL_NODE);
            field.m_translate = BOAT_TWIN_OFFSET;
            field.m_boundingBoxExpand = TWIN_FIELD_EXPANSION;
            field.m_gridResolution = TWIN_FIELD_RESOLUTION;
            field.m_jfaPassCount = 3;
            field.m_cacheSignedDistance = true;
            field.m_nodeRef->addLink(firstId + BOAT_TWIN_SDF_NODE);

            Runtime::ProceduralMeshNode& mesh = AddShowNode<Runtime::ProceduralMeshNode>(
                project, nodes, firstId + BOAT_TWIN_MESH_NODE, "Twin mesh", 0, last);
            mesh.m_gridResolution = TWIN_MESH_RESOLUTION;
            mesh.m_sdf.addLink(firstId + BOAT_TWIN_SDF_NODE);
            mesh.m_boundingBox.addLink(firstId + BOAT_TWIN_BOUNDS_NODE);
            mesh.m_material.addLink(firstId + BOAT_TWIN_MATERIAL_NODE);
            mesh.m_nodeRef->addLink(root);
        }
    }

    void AddBoatScene(Runtime::Internal::Project& project, uint layerId, uint firstId, int length)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        RegisterShowNodeTypes<Runtime::CameraNode, Runtime::MaterialNode, Runtime::CodeShadingNode, Runtime::ShapeNode,
                              Runtime::DepthOfFieldNode, Runtime::BackgroundNode, Runtime::OverlayNode,
                              Runtime::BoundingBoxNode, Runtime::ProceduralMeshNode, Runtime::SDFNode,
                              Runtime::MeshSDFGenerator>();

        const uint root = firstId;
        const uint camera = firstId + BOAT_CAMERA_NODE;
        const int last = length - 1;
        const int effectsLast = BOAT_EFFECTS_LAST_FRAME;

        Runtime::CameraNode& eye = AddShowNode<Runtime::CameraNode>(project, nodes, camera, "Shore watch", 0, last);
        eye.m_nodeRef->addLink(root);

        Runtime::MaterialNode& hullPaint =
            AddGlowingBox(project, nodes, root, firstId + BOAT_HULL_MATERIAL_NODE, firstId + BOAT_HULL_NODE, "Boat",
                          "Boat paint", HULL_CENTRE, HULL_HALF_EXTENT, last);
        hullPaint.m_emissivityColor = glm::vec3(1.0f, 0.45f, 0.1f);
        hullPaint.m_emissivityIntensity = 2.0f;

        AddGlowingBox(project, nodes, root, firstId + BOAT_TOWER_MATERIAL_NODE, firstId + BOAT_TOWER_NODE, "Lighthouse",
                      "Lighthouse paint", TOWER_CENTRE, TOWER_HALF_EXTENT, last);
        // Its chequer is all the lighthouse shows.
        Runtime::CodeShadingNode& chequer = AddShowNode<Runtime::CodeShadingNode>(
            project, nodes, firstId + BOAT_TOWER_CHEQUER_NODE, "Lighthouse chequer", 0, last);
        chequer.m_common.m_source = CHEQUER_SOURCE;
        chequer.m_outputChannels = Shading::MaterialComponentBase::OUTPUT_CHANNEL_EMISSIVITY;
        chequer.m_nodeRef->addLink(firstId + BOAT_TOWER_MATERIAL_NODE);

        // Focused on the boat's mesh. The stored distance is the lighthouse's, which the linked
        // mesh overrides: were the focus not taken from the boat, the boat would blur instead.
        // A small aperture keeps the slab's few hundredths of a unit off the focus plane sharp,
        // the wide in-focus band of the field blend likewise, and still blurs the lighthouse and
        // the sky fully.
        Runtime::DepthOfFieldNode& focus = AddShowNode<Runtime::DepthOfFieldNode>(
            project, nodes, firstId + BOAT_DEPTH_OF_FIELD_NODE, "Focus on the boat", 0, effectsLast);
        focus.m_aperture = 6.0f;
        focus.m_focalLength = 1.0f;
        focus.m_focusDistance = -TOWER_CENTRE.z;
        focus.m_maxBlurSize = 60.0f;
        focus.m_fieldBlendOffset = 0.4f;
        focus.m_fieldBlendMultiply = 0.5f;
        focus.m_meshes.addLink(firstId + BOAT_HULL_NODE);
        focus.m_nodeRef->addLink(camera);

        Runtime::BackgroundNode& dusk = AddShowNode<Runtime::BackgroundNode>(
            project, nodes, firstId + BOAT_BACKGROUND_NODE, "Dusk", 0, effectsLast);
        dusk.m_backgroundColor =
            glm::vec3(BOAT_BACKGROUND_COLOUR[0], BOAT_BACKGROUND_COLOUR[1], BOAT_BACKGROUND_COLOUR[2]);
        dusk.m_backgroundIntensity = BOAT_BACKGROUND_INTENSITY;
        dusk.m_nodeRef->addLink(camera);

        // Nothing to show, no texture and no generator: its weight is 0 everywhere, so even a
        // full replace leaves the image as it was. Were the weight lost, the image would turn
        // black.
        Runtime::OverlayNode& overlay = AddShowNode<Runtime::OverlayNode>(project, nodes, firstId + BOAT_OVERLAY_NODE,
                                                                          "Empty overlay", 0, effectsLast);
        overlay.m_blendMode = Compositing::Internal::BLEND_MODE_REPLACE;
        overlay.m_blendAmount = 1.0f;
        overlay.m_nodeRef->addLink(camera);

        AddTwin(project, nodes, root, firstId, last);
    }
} // namespace DataGenerator
