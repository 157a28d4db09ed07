/*
 * Adds three groups of cloned boxes to the homeward quay: lanterns strung along a curve, a
 * disordered stack of crates, and a float that follows a model's animation. Each group has the
 * same build: a transform node acts as the cloner, a glowing material colours one source box, the
 * box links to the cloner, and affectors linked to the cloner place or move the clones. The boxes
 * are drawn through the layer's root, whose id is the first id. The scene adds no camera or light
 * of its own, and its nodes share one frame range that starts partway into the layer.
 */
#include "Show.h"

#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/Internal/Project.h"

#include "Runtime/CloningAffectorNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"
#include "Runtime/SplineNodes.h"

namespace DataGenerator
{
    // The shot frames below count from the start of the show and the clones' first frame from the
    // start of the layer; this is the difference between the two.
    constexpr int QUAY_CLONES_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_HOMEWARD));
    // The clones must begin after the quay's shot without its lamp, or they would appear in that
    // picture. Both of their own shots must then lie at or after that beginning, in order, and
    // before the section ends.
    static_assert(QUAY_CLONES_FIRST_FRAME > QUAY_FRAME_WITHOUT_SPOT - QUAY_CLONES_LAYER_START &&
                      QUAY_CLONES_FRAME_FIRST - QUAY_CLONES_LAYER_START >= QUAY_CLONES_FIRST_FRAME &&
                      QUAY_CLONES_FRAME_FIRST < QUAY_CLONES_FRAME_SECOND &&
                      QUAY_CLONES_FRAME_SECOND < int(MusicSectionEndFrame(MUSIC_SECTION_HOMEWARD)),
                  "the clones come after the quay's own shots and are seen twice within the layer");

    namespace
    {
        // Lit by nothing but itself, so that it shows the same colour wherever it stands.
        void AddGlow(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint id,
                     const char* name, const float (&colour)[3], float intensity, int first, int last)
        {
            // Each group gets a material of its own through this function, so one group's colour
            // or strength can change without touching the others.
            Runtime::MaterialNode& glow = AddShowNode<Runtime::MaterialNode>(project, nodes, id, name, first, last);
            // A black albedo reflects nothing, so the quay's lamps and sun add no colour to the
            // box.
            glow.m_albedo = glm::vec3(0.0f);
            glow.m_emissivityColor = glm::vec3(colour[0], colour[1], colour[2]);
            glow.m_emissivityIntensity = intensity;
        }

        // A box under the cloner's transform: the cloner draws it only through its clones.
        void AddClonedBox(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint root,
                          uint id, const char* name, uint cloner, uint material, const glm::vec3& halfExtent,
                          int first, int last)
        {
            Runtime::ShapeNode& box = AddShowNode<Runtime::ShapeNode>(project, nodes, id, name, first, last);
            box.m_shape = Runtime::ShapeNode::SHAPE_BOX;
            box.m_scale = halfExtent;
            // This link makes the box the cloner's source, while the one to the root below gets it
            // drawn. It needs both.
            box.m_transform.addLink(cloner);
            box.m_material.addLink(material);
            box.m_nodeRef->addLink(root);
        }
    }

    // Adds the three groups to the layer's node map for local frames from QUAY_CLONES_FIRST_FRAME
    // to length - 1, so the length must be greater than that first frame. The asset id is handed
    // to the float's affector, to find the animation that it follows.
    void AddQuayClonesScene(Runtime::Internal::Project& project, uint layerId, uint firstId, int length,
                            uint modelAssetId)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        // The affectors and spline nodes need registering just as the shapes do, and before the
        // first of them is added below.
        RegisterShowNodeTypes<Runtime::SplineNode, Runtime::SplinePointNode, Runtime::TransformNode,
                              Runtime::MaterialNode, Runtime::ShapeNode, Runtime::SplineNodeAffector,
                              Runtime::CloneAffector, Runtime::RandomizeAffector, Runtime::AnimationSourceAffector>();

        const uint root = firstId;
        const int first = QUAY_CLONES_FIRST_FRAME;
        const int last = length - 1;

        // The curve along the quay: its points in order, each tangent along +x.
        Runtime::SplineNode& spline = AddShowNode<Runtime::SplineNode>(
            project, nodes, firstId + QUAY_CLONES_SPLINE_NODE, "Quay edge", first, last);
        spline.m_splineLength = QUAY_SPLINE_LENGTH;
        const char* const pointNames[] = {"Quay edge west", "Quay edge west bend", "Quay edge middle",
                                          "Quay edge east bend", "Quay edge east"};
        // The five points take consecutive ids, so the four offsets after
        // QUAY_CLONES_SPLINE_POINT_NODE must stay free for them. A sixth point would need a new
        // name, position and id, and a higher bound here.
        for (uint i = 0; i < 5; ++i)
        {
            Runtime::SplinePointNode& point = AddShowNode<Runtime::SplinePointNode>(
                project, nodes, firstId + QUAY_CLONES_SPLINE_POINT_NODE + i, pointNames[i], first, last);
            point.m_translate = QUAY_SPLINE_POINTS[i];
            // The tangent's length travels in the z of the point's scale; x and y stay as they
            // were.
            point.m_scale.z = QUAY_SPLINE_TANGENT_LENGTH;
            // The priority gives a point its place along the curve: the middle one, i = 2, gets
            // 2.0 and comes after both western points.
            point.m_priority = float(i);
            point.m_nodeRef->addLink(firstId + QUAY_CLONES_SPLINE_NODE);
        }

        // The lanterns: one source spread along the curve, carried along it by the keyed offset.
        Runtime::TransformNode& lanternCloner = AddShowNode<Runtime::TransformNode>(
            project, nodes, firstId + QUAY_CLONES_LANTERN_CLONER_NODE, "Lantern string", first, last);
        lanternCloner.m_translate = QUAY_LANTERN_CLONER_POSITION;
        AddGlow(project, nodes, firstId + QUAY_CLONES_LANTERN_MATERIAL_NODE, "Lantern glow", QUAY_LANTERN_COLOUR, 4.0f,
                first, last);
        AddClonedBox(project, nodes, root, firstId + QUAY_CLONES_LANTERN_NODE, "Quay lantern",
                     firstId + QUAY_CLONES_LANTERN_CLONER_NODE, firstId + QUAY_CLONES_LANTERN_MATERIAL_NODE,
                     glm::vec3(QUAY_LANTERN_HALF_SIZE), first, last);
        Runtime::SplineNodeAffector& along = AddShowNode<Runtime::SplineNodeAffector>(
            project, nodes, firstId + QUAY_CLONES_LANTERN_AFFECTOR_NODE, "Lanterns along the edge", first, last);
        // The curve is linked by id from the affector, so the spline node itself needs no link to
        // the root.
        along.m_spline.addLink(firstId + QUAY_CLONES_SPLINE_NODE);
        along.m_cloneToSpline = true;
        along.m_cloneCount = float(QUAY_LANTERN_COUNT);
        along.m_cloneExtents = QUAY_LANTERN_EXTENTS;
        // The keyed offset slides the string along the curve, and looping is on for the lanterns
        // that it carries past an end.
        along.m_loopAround = true;
        along.m_affectOrientation = true;
        along.m_offset = QUAY_LANTERN_OFFSET_FIRST;
        // One track is keyed, so just the first float of each key is read; the other three are
        // zero from the initialiser and go unused. The starting offset matches the value set on
        // the field above.
        KeyShowProperty(*along.findProperty("m_offset"), 1,
                        {{first, {QUAY_LANTERN_OFFSET_FIRST}}, {last, {QUAY_LANTERN_OFFSET_LAST}}});
        along.m_nodeRef->addLink(firstId + QUAY_CLONES_LANTERN_CLONER_NODE);

        // The crates: a grid first, then each varied by its own draws.
        Runtime::TransformNode& crateCloner = AddShowNode<Runtime::TransformNode>(
            project, nodes, firstId + QUAY_CLONES_CRATE_CLONER_NODE, "Crate stack", first, last);
        crateCloner.m_translate = QUAY_CRATE_CLONER_POSITION;
        AddGlow(project, nodes, firstId + QUAY_CLONES_CRATE_MATERIAL_NODE, "Crate paint", QUAY_CRATE_COLOUR, 1.5f,
                first, last);
        AddClonedBox(project, nodes, root, firstId + QUAY_CLONES_CRATE_NODE, "Cargo crate",
                     firstId + QUAY_CLONES_CRATE_CLONER_NODE, firstId + QUAY_CLONES_CRATE_MATERIAL_NODE,
                     QUAY_CRATE_HALF_EXTENT, first, last);
        Runtime::CloneAffector& grid = AddShowNode<Runtime::CloneAffector>(
            project, nodes, firstId + QUAY_CLONES_CRATE_GRID_NODE, "Crate grid", first, last);
        grid.m_cloningPattern = Cloning::CloneAffector::CLONING_PATTERN_GRID;
        grid.m_gridCount = QUAY_CRATE_GRID;
        grid.m_gridSize = QUAY_CRATE_GRID_SIZE;
        // The order matters: varying after the grid gives each crate its own draws, whereas
        // varying first would disturb the single source and leave the grid to repeat it.
        grid.m_priority = 0.0f;
        grid.m_nodeRef->addLink(firstId + QUAY_CLONES_CRATE_CLONER_NODE);
        Runtime::RandomizeAffector& vary = AddShowNode<Runtime::RandomizeAffector>(
            project, nodes, firstId + QUAY_CLONES_CRATE_RANDOMIZE_NODE, "Crate disorder", first, last);
        // A fixed seed repeats the same disorder from run to run, so a given frame keeps its
        // picture.
        vary.m_seed = 7.0f;
        vary.m_positionVariance = QUAY_CRATE_POSITION_VARIANCE;
        // The turn is about the vertical axis alone, so the crates stay level.
        vary.m_orientationVariance = glm::vec3(0.0f, QUAY_CRATE_TURN_VARIANCE, 0.0f);
        // Width and depth vary but height does not, which keeps the crates of a layer equally
        // tall.
        vary.m_sizeVariance = glm::vec3(0.1f, 0.0f, 0.1f);
        vary.m_priority = 1.0f;
        vary.m_nodeRef->addLink(firstId + QUAY_CLONES_CRATE_CLONER_NODE);

        // The float: moved with the model's camera, whose path the affector's own translation
        // brings onto the quay.
        AddShowNode<Runtime::TransformNode>(project, nodes, firstId + QUAY_CLONES_FLOAT_CLONER_NODE, "Float mooring",
                                            first, last);
        AddGlow(project, nodes, firstId + QUAY_CLONES_FLOAT_MATERIAL_NODE, "Float glow", QUAY_FLOAT_COLOUR, 2.0f,
                first, last);
        AddClonedBox(project, nodes, root, firstId + QUAY_CLONES_FLOAT_NODE, "Drifting float",
                     firstId + QUAY_CLONES_FLOAT_CLONER_NODE, firstId + QUAY_CLONES_FLOAT_MATERIAL_NODE,
                     glm::vec3(QUAY_FLOAT_HALF_SIZE), first, last);
        // This is the float's one affector, and it supplies movement rather than more copies. The
        // cloner itself keeps its default transform, so the place on the quay comes from the
        // offset below.
        Runtime::AnimationSourceAffector& drift = AddShowNode<Runtime::AnimationSourceAffector>(
            project, nodes, firstId + QUAY_CLONES_FLOAT_SOURCE_NODE, "Float drift", first, last);
        // The name picks the animation and the asset id the model that holds it, so both have to
        // fit the same model.
        drift.m_animationSource.m_animationName = TIDE_MODEL_ANIMATION;
        drift.m_animationSource.m_animationAssetId = modelAssetId;
        drift.m_translate = QUAY_FLOAT_OFFSET;
        drift.m_nodeRef->addLink(firstId + QUAY_CLONES_FLOAT_CLONER_NODE);
    }
} // namespace DataGenerator
