/*
 * Lays out four spheres in a row, each showing a different shading component: Voronoi cells, a
 * gradient, stripes from shader code and a flat colour. AddGallery gives each sphere a transform,
 * a material and a shape in one loop, then creates the four components and links each to its
 * sphere's material. The material is black, so the component's emissivity is what is seen. One
 * index ties a sphere's parts together across the arrays and id blocks.
 */
#include "Show.h"
#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingComponentNodes.h"
#include "Runtime/ShadingNodes.h"

#include <glm/vec3.hpp>

#include <string>

namespace DataGenerator
{
    namespace
    {
        // The spheres in a row across the picture, in this order.
        enum : uint
        {
            // These values index the centres, the names and the components, and are added to the
            // block offsets to make ids. A new sphere goes before GALLERY_SPHERE_COUNT and needs
            // an entry in each array.
            GALLERY_VORONOI,
            GALLERY_GRADIENT,
            GALLERY_STRIPES,
            GALLERY_COLOUR,
            GALLERY_SPHERE_COUNT
        };
        // Centres are 2.8 apart, so two spheres of radius 1.2 leave a gap of 0.4.
        constexpr float GALLERY_SPHERE_RADIUS = 1.2f;
        constexpr glm::vec3 GALLERY_SPHERE_CENTRES[GALLERY_SPHERE_COUNT] = {
            {-4.2f, 0.0f, 0.0f}, {-1.4f, 0.0f, 0.0f}, {1.4f, 0.0f, 0.0f}, {4.2f, 0.0f, 0.0f}};
        // The camera looks down -z at the row.
        constexpr glm::vec3 GALLERY_CAMERA_POSITION{0.0f, 0.0f, 10.0f};
        // At distance 10 the view reaches 10 x tan 20 = 3.64 up and down, while the row reaches
        // 4.2 + 1.2 = 5.4 to either side. The picture must therefore be over one and a half times
        // as wide as it is high; 16:9 gives 6.47.
        constexpr float GALLERY_CAMERA_FOV_Y = 40.0f;
        // A warm harbour light.
        constexpr glm::vec3 GALLERY_COLOUR_VALUE{1.0f, 0.45f, 0.1f};

        // Finds a link property by the hash of its name. A misspelt name still compiles and comes
        // to light when at() finds no such key.
        void Link(Runtime::NodeBase& node, const char* property, uint id)
        {
            node.m_nodeRefs.at(HashString(property))->addLink(id);
        }

        // Offsets of the gallery's nodes from the layer's first id; +0 and +1 are the root and
        // logic nodes.
        enum : uint
        {
            // With four spheres the blocks start at 3, 7, 11 and 15. The stripes, index 2, thus
            // have transform 5, sphere 9, material 13 and component 17.
            CAMERA = 2,
            TRANSFORMS = 3,
            SPHERES = TRANSFORMS + GALLERY_SPHERE_COUNT,
            MATERIALS = SPHERES + GALLERY_SPHERE_COUNT,
            COMPONENTS = MATERIALS + GALLERY_SPHERE_COUNT,
        };
        // The last id used is 18, so the terrain's camera may sit at 19 or later. The casts avoid
        // arithmetic between different enum types.
        static_assert(uint(COMPONENTS) + uint(GALLERY_SPHERE_COUNT) <= uint(TERRAIN_CAMERA_NODE),
                      "the gallery's ids end before the terrain scene's begin");
        constexpr int GALLERY_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_HARBOUR_LIGHTS));
        static_assert(GALLERY_FRAME >= GALLERY_LAYER_START && GALLERY_FRAME - GALLERY_LAYER_START <= GALLERY_LAST_FRAME,
                      "the gallery is seen in its own frames of the layer");

        // Object-space stripes across x, one unit a pair: dark from 0 to 0.5, lit from 0.5 to 1.
        constexpr const char* STRIPES_SOURCE = "void main(Surface surface, inout Material material)\n"
                                               "{\n"
                                               "    float stripe = step(0.5, fract(surface.m_objectPosition.x));\n"
                                               "    material.m_emissivity = vec3(stripe);\n"
                                               "}\n";
    }

    // Adds to a node map the caller already has, where the other scenes open their own.
    void AddGallery(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint firstId,
                    int)
    {
        // Named here so that the static library's node types come with the tool.
        RegisterShowNodeTypes<Runtime::CameraNode, Runtime::TransformNode, Runtime::ShapeNode, Runtime::MaterialNode,
                              Runtime::VoronoiCellsNode, Runtime::GradientShadingNode, Runtime::CodeShadingNode,
                              Runtime::ColorShadingNode>();
        const int last = GALLERY_LAST_FRAME;

        // The camera and the spheres hang under the layer's root: an unlinked camera is left unclaimed.
        const uint root = firstId;
        Runtime::CameraNode& camera =
            AddShowNode<Runtime::CameraNode>(project, nodes, firstId + CAMERA, "Gallery camera", 0, last);
        camera.m_translate = GALLERY_CAMERA_POSITION;
        camera.m_fovY = GALLERY_CAMERA_FOV_Y;
        camera.m_nodeRef->addLink(root);

        static const char* const NAMES[GALLERY_SPHERE_COUNT] = {"Voronoi", "Gradient", "Stripes", "Colour"};
        // The transform and the material have no link to the root; the sphere brings them in
        // through its two named properties.
        for (uint i = 0; i < GALLERY_SPHERE_COUNT; ++i)
        {
            const std::string name = NAMES[i];
            Runtime::TransformNode& place = AddShowNode<Runtime::TransformNode>(
                project, nodes, firstId + TRANSFORMS + i, (name + " place").c_str(), 0, last);
            place.m_translate = GALLERY_SPHERE_CENTRES[i];
            place.m_scale = glm::vec3(GALLERY_SPHERE_RADIUS);

            Runtime::MaterialNode& material = AddShowNode<Runtime::MaterialNode>(
                project, nodes, firstId + MATERIALS + i, (name + " material").c_str(), 0, last);
            // Dark and unlit: what the spheres show is what their components emit.
            material.m_albedo = glm::vec3(0.0f);
            material.m_emissivityIntensity = 0.0f;

            Runtime::ShapeNode& sphere = AddShowNode<Runtime::ShapeNode>(project, nodes, firstId + SPHERES + i,
                                                                         (name + " sphere").c_str(), 0, last);
            sphere.m_shape = Runtime::ShapeNode::SHAPE_SPHERE;
            sphere.m_nodeRef->addLink(root);
            Link(sphere, "m_transform", firstId + TRANSFORMS + i);
            Link(sphere, "m_material", firstId + MATERIALS + i);
        }

        const uint component = firstId + COMPONENTS;
        // Base pointers let one loop make the settings shared by all four types. Each entry must
        // be filled before that loop, which dereferences them all, and the nodes must keep their
        // addresses while more are added.
        Runtime::ShadingComponentNodeBase* components[GALLERY_SPHERE_COUNT] = {};
        components[GALLERY_VORONOI] = &AddShowNode<Runtime::VoronoiCellsNode>(
            project, nodes, component + GALLERY_VORONOI, "Voronoi cells", 0, last);
        Runtime::GradientShadingNode& gradient = AddShowNode<Runtime::GradientShadingNode>(
            project, nodes, component + GALLERY_GRADIENT, "Gradient", 0, last);
        gradient.m_grayscaleGradient = true;
        components[GALLERY_GRADIENT] = &gradient;
        Runtime::CodeShadingNode& stripes =
            AddShowNode<Runtime::CodeShadingNode>(project, nodes, component + GALLERY_STRIPES, "Stripes", 0, last);
        // At x = 0.3 fract gives 0.3 and step gives 0, dark; at 0.7 it gives 1, lit. At -0.3 fract
        // gives 0.7, so that is lit too and the pattern repeats evenly across 0.
        stripes.m_common.m_source = STRIPES_SOURCE;
        components[GALLERY_STRIPES] = &stripes;
        Runtime::ColorShadingNode& colour = AddShowNode<Runtime::ColorShadingNode>(
            project, nodes, component + GALLERY_COLOUR, "Harbour amber", 0, last);
        colour.m_color = GALLERY_COLOUR_VALUE;
        components[GALLERY_COLOUR] = &colour;
        for (uint i = 0; i < GALLERY_SPHERE_COUNT; ++i)
        {
            // Sends each component's result to emissivity, since the scene has no lights to show
            // an albedo.
            components[i]->m_outputChannels = Shading::MaterialComponentBase::OUTPUT_CHANNEL_EMISSIVITY;
            components[i]->m_nodeRef->addLink(firstId + MATERIALS + i);
        }
    }
} // namespace DataGenerator
