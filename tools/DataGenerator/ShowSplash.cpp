/*
 * Builds the splash on the quay: a ball of water that bursts into a stone tank and settles, beside
 * a brazier that gives off sparks. AddSplashScene sets up the camera, the quay, the tank and the
 * lamp, then hands over to AddWater and AddBrazier, which each make a particle group. A group is a
 * system node to which its emitter, affector and renderer are linked, the water having a lighting
 * shader too. The visible walls and the volume that holds the water are separate nodes built from
 * the same tank constants. The nodes start at SPLASH_FIRST_FRAME and live to the layer's last
 * frame.
 */
#include "Show.h"

#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/Internal/Project.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/LightingNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/ParticleNodes.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"

namespace DataGenerator
{
    constexpr int SPLASH_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_LIGHTHOUSE));
    // The section's end frame is exclusive, so the length is a plain difference and the last frame
    // of the layer is the length minus one.
    constexpr int SPLASH_LAYER_LENGTH = int(MusicSectionEndFrame(MUSIC_SECTION_LIGHTHOUSE)) - SPLASH_LAYER_START;
    // SPLASH_START_FRAME counts from the show's start and SPLASH_FIRST_FRAME from the layer's; the
    // first condition ties them together, so one can't be moved without the other. SDF_FRAME also
    // counts from the show's start, hence the subtraction.
    static_assert(SPLASH_START_FRAME == SPLASH_LAYER_START + SPLASH_FIRST_FRAME &&
                      SPLASH_FIRST_FRAME % int(MUSIC_TIMELINE_FRAMES_PER_BAR) == 0 &&
                      SPLASH_FIRST_FRAME > SDF_FRAME - SPLASH_LAYER_START,
                  "the splash starts on a bar, after the carving is seen");
    // That is at least 144 frames from the first drop to the end of the layer.
    static_assert(SPLASH_LAYER_LENGTH - SPLASH_FIRST_FRAME >= 3 * 48,
                  "the water has seconds to fall and settle before the layer ends");
    // A particle emitted outside the box would start beyond the bounds that the SPH affector holds
    // it to. In z the radius is compared with the half extent alone, which is enough as long as
    // the burst and the tank share their z.
    static_assert(SPLASH_BURST_CENTRE.y - SPLASH_BURST_RADIUS > SPLASH_TANK_CENTRE.y - SPLASH_TANK_EXTENT.y &&
                      SPLASH_BURST_CENTRE.y + SPLASH_BURST_RADIUS < SPLASH_TANK_CENTRE.y + SPLASH_TANK_EXTENT.y &&
                      SPLASH_BURST_CENTRE.x - SPLASH_BURST_RADIUS > SPLASH_TANK_CENTRE.x - SPLASH_TANK_EXTENT.x &&
                      SPLASH_BURST_RADIUS < SPLASH_TANK_EXTENT.z,
                  "the burst starts inside the tank's volume");

    namespace
    {
        // The quay and the tank are grey and warm stone, so that only the water is blue.
        constexpr glm::vec3 LAMP_COLOUR{0.85f, 0.9f, 1.0f};
        constexpr glm::vec3 EMBER_COLOUR{1.0f, 0.25f, 0.02f};

        // The tank's walls around its volume, on the quay: back, left, right and front.
        void AddWalls(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint firstId,
                      int first, int last)
        {
            // Half extents of the volume: the walls' inner faces lie on its sides, so thicker
            // walls grow outwards and take no room from the water.
            const glm::vec3 inner = SPLASH_TANK_EXTENT;
            // Half the thickness, as a box is scaled by half extents. With an inner x of 2 and a
            // thickness of 0.2, t is 0.1: a side wall covers 2.0 to 2.2, and the back and front
            // walls have a half width of 2.2, so they close the corners without overlapping the
            // sides.
            const float t = 0.5f * SPLASH_WALL_THICKNESS;
            const float high = 0.5f * SPLASH_WALL_HEIGHT;
            const float low = 0.5f * SPLASH_FRONT_WALL_HEIGHT;
            // Centre and half extents of each wall; the sides reach over the corners.
            const struct
            {
                const char* name;
                // Measured from the tank's centre in x and z, but from the quay's surface at zero
                // in y.
                glm::vec3 centre;
                glm::vec3 extent;
            } walls[] = {
                {"Tank back wall", {0.0f, high, -inner.z - t}, {inner.x + 2.0f * t, high, t}},
                {"Tank left wall", {-inner.x - t, high, 0.0f}, {t, high, inner.z}},
                {"Tank right wall", {inner.x + t, high, 0.0f}, {t, high, inner.z}},
                {"Tank front wall", {0.0f, low, inner.z + t}, {inner.x + 2.0f * t, low, t}},
            };
            // The walls take four consecutive ids from SPLASH_WALL_NODE on, so another wall needs
            // a higher bound here and a free id after them.
            for (uint i = 0; i < 4; ++i)
            {
                Runtime::ShapeNode& wall = AddShowNode<Runtime::ShapeNode>(
                    project, nodes, firstId + SPLASH_WALL_NODE + i, walls[i].name, first, last);
                wall.m_shape = Runtime::ShapeNode::SHAPE_BOX;
                // The multiplication drops the tank's own y. Each wall's centre is as high as its
                // half extent, so it stands on y = 0 and rises to its full height, whatever the
                // height of the volume's centre.
                wall.m_translate = SPLASH_TANK_CENTRE * glm::vec3(1.0f, 0.0f, 1.0f) + walls[i].centre;
                wall.m_scale = walls[i].extent;
                wall.m_material.addLink(firstId + SPLASH_TANK_MATERIAL_NODE);
                wall.m_nodeRef->addLink(firstId);
            }
        }

        // The water: a particle group whose sphere emitter bursts for a few frames, held in the
        // tank's volume by the SPH affector, lit by the lamp and drawn as points.
        void AddWater(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint firstId,
                      int last)
        {
            // The system and renderer types are registered in AddBrazier too; each function names
            // what it adds and does not lean on the other having run.
            RegisterShowNodeTypes<Runtime::ParticleSystemNode, Runtime::ShapeParticleEmitter,
                                  Runtime::SPHParticleAffector, Runtime::LightingParticleShader,
                                  Runtime::PointParticleRenderer>();
            const int first = SPLASH_FIRST_FRAME;
            // The parts below link to this id, which is what makes them one group; the sparks have
            // a group of their own, so the fluid affector doesn't act on them.
            const uint group = firstId + SPLASH_WATER_SYSTEM_NODE;

            // Its own link makes the group drawable: renderers skip a group node without one.
            Runtime::ParticleSystemNode& system =
                AddShowNode<Runtime::ParticleSystemNode>(project, nodes, group, "Tank water", first, last);
            system.m_maxParticleCount = SPLASH_WATER_MAX_PARTICLE_COUNT;
            system.m_nodeRef->addLink(firstId);

            // On for the burst's frames, then off: linear between the keys, constant after them.
            Runtime::ShapeParticleEmitter& burst = AddShowNode<Runtime::ShapeParticleEmitter>(
                project, nodes, firstId + SPLASH_WATER_EMITTER_NODE, "Water burst", first, last);
            burst.m_shape = Particles::ShapeParticleEmitter::SHAPE_SPHERE;
            burst.m_translate = SPLASH_BURST_CENTRE;
            burst.m_scale = glm::vec3(SPLASH_BURST_RADIUS);
            burst.m_emissionRate = 0.0f;
            // The last two keys are one frame apart, which makes the linear fall a single step.
            // With a first frame of 100 and a burst of 4 frames, the keys are at 100, 103 and 104:
            // full rate from 100 to 103, nothing from 104 on. The burst needs at least two frames,
            // or the first two keys land on the same one. The string must match the member's name
            // exactly, as the result is dereferenced directly.
            KeyShowProperty(*burst.findProperty("m_emissionRate"), 1,
                            {{first, {SPLASH_BURST_EMISSION_RATE}},
                             {first + SPLASH_BURST_FRAMES - 1, {SPLASH_BURST_EMISSION_RATE}},
                             {first + SPLASH_BURST_FRAMES, {0.0f}}});
            burst.m_life = SPLASH_WATER_LIFE;
            // Without variance, particles emitted together also expire together.
            burst.m_lifeVariance = 0.0f;
            burst.m_color = SPLASH_WATER_COLOUR;
            // The water starts at rest, and its movement comes from the affector's gravity and
            // pressure.
            burst.m_velocity = 0.0f;
            burst.m_nodeRef->addLink(group);

            Runtime::SPHParticleAffector& fluid = AddShowNode<Runtime::SPHParticleAffector>(
                project, nodes, firstId + SPLASH_WATER_SPH_NODE, "Water in the tank", first, last);
            // These values depend on each other. The smoothing radius decides which neighbours
            // count towards a particle's density, the pressure follows from how far that density
            // is from the rest density, and viscosity evens out the neighbours' speeds. Changing
            // the radius alone therefore changes the density and how hard the water pushes apart.
            fluid.m_smoothingRadius = SPLASH_SMOOTHING_RADIUS;
            fluid.m_pressureScale = SPLASH_PRESSURE_SCALE;
            fluid.m_restDensity = SPLASH_REST_DENSITY;
            fluid.m_viscosity = SPLASH_VISCOSITY;
            fluid.m_gravity = SPLASH_GRAVITY;
            // The fluid is held by this box and not by the wall meshes, so moving a wall by itself
            // would leave the water where it was.
            fluid.m_boundingBox.addLink(firstId + SPLASH_TANK_NODE);
            fluid.m_nodeRef->addLink(group);

            Runtime::LightingParticleShader& lighting = AddShowNode<Runtime::LightingParticleShader>(
                project, nodes, firstId + SPLASH_WATER_LIGHTING_NODE, "Water under the lamp", first, last);
            // The lamp is the one light linked to the water. The quay's moon does not reach it,
            // and the ambient term below stands in for all other light.
            lighting.m_lights.addLink(firstId + SPLASH_LAMP_NODE);
            lighting.m_ambientColor = glm::vec3(0.7f, 0.8f, 1.0f);
            lighting.m_ambientIntensity = 12.0f;
            lighting.m_nodeRef->addLink(group);

            Runtime::PointParticleRenderer& drops = AddShowNode<Runtime::PointParticleRenderer>(
                project, nodes, firstId + SPLASH_WATER_RENDERER_NODE, "Water drops", first, last);
            drops.m_particleSize = SPLASH_WATER_PARTICLE_SIZE;
            drops.m_nodeRef->addLink(group);
        }

        // The brazier beside the tank and the sparks that rise from its coals and drift.
        void AddBrazier(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint firstId,
                        int last)
        {
            RegisterShowNodeTypes<Runtime::ParticleSystemNode, Runtime::MeshParticleEmitter,
                                  Runtime::CurlNoiseParticleAffector, Runtime::PointParticleRenderer>();
            const int first = SPLASH_FIRST_FRAME;
            const uint root = firstId;
            const uint group = firstId + SPLASH_SPARK_SYSTEM_NODE;

            Runtime::MaterialNode& iron =
                AddShowNode<Runtime::MaterialNode>(project, nodes, firstId + SPLASH_IRON_NODE, "Iron", first, last);
            // Nearly black, so that the coals stand out against the box.
            iron.m_albedo = glm::vec3(0.08f, 0.07f, 0.06f);
            iron.m_roughness = 0.6f;
            iron.m_metallicity = 0.5f;
            iron.m_emissivityIntensity = 0.0f;
            Runtime::ShapeNode& brazier =
                AddShowNode<Runtime::ShapeNode>(project, nodes, firstId + SPLASH_BRAZIER_NODE, "Brazier", first, last);
            brazier.m_shape = Runtime::ShapeNode::SHAPE_BOX;
            brazier.m_translate = SPLASH_BRAZIER_CENTRE;
            brazier.m_scale = SPLASH_BRAZIER_EXTENT;
            brazier.m_material.addLink(firstId + SPLASH_IRON_NODE);
            brazier.m_nodeRef->addLink(root);

            // The coals glow by themselves, just above the brazier's top.
            Runtime::MaterialNode& ember = AddShowNode<Runtime::MaterialNode>(
                project, nodes, firstId + SPLASH_EMBER_NODE, "Embers", first, last);
            // A black albedo reflects nothing diffusely, so the coals keep their colour whatever
            // the lamp does.
            ember.m_albedo = glm::vec3(0.0f);
            ember.m_emissivityColor = EMBER_COLOUR;
            ember.m_emissivityIntensity = 1.2f;
            Runtime::ShapeNode& coals =
                AddShowNode<Runtime::ShapeNode>(project, nodes, firstId + SPLASH_COALS_NODE, "Coals", first, last);
            coals.m_shape = Runtime::ShapeNode::SHAPE_PLANE;
            coals.m_planeTessellationFactor = 4;
            // The extent's y is half the brazier's height, so the sum is its top; the extra 0.01
            // keeps the plane from flickering against that face.
            coals.m_translate = SPLASH_BRAZIER_CENTRE + glm::vec3(0.0f, SPLASH_BRAZIER_EXTENT.y + 0.01f, 0.0f);
            coals.m_scale = glm::vec3(SPLASH_COALS_HALF_SIZE, 1.0f, SPLASH_COALS_HALF_SIZE);
            coals.m_material.addLink(firstId + SPLASH_EMBER_NODE);
            coals.m_nodeRef->addLink(root);

            Runtime::ParticleSystemNode& system =
                AddShowNode<Runtime::ParticleSystemNode>(project, nodes, group, "Sparks", first, last);
            system.m_maxParticleCount = 4096;
            system.m_nodeRef->addLink(root);

            // Off the coals' triangles by area, leaving along their faces' normal, up.
            Runtime::MeshParticleEmitter& sparks = AddShowNode<Runtime::MeshParticleEmitter>(
                project, nodes, firstId + SPLASH_SPARK_EMITTER_NODE, "Sparks off the coals", first, last);
            // The coals serve as the emitter's mesh, so moving or resizing them moves the sparks'
            // source as well. Both nodes have the same frame range, so the mesh is there for as
            // long as the emitter runs.
            sparks.m_meshes.addLink(firstId + SPLASH_COALS_NODE);
            // A steady rate without keys: unlike the water, the sparks go on to the scene's end.
            sparks.m_emissionRate = 0.03f;
            sparks.m_life = SPLASH_SPARK_LIFE;
            // Varied, so that sparks born together do not go out together.
            sparks.m_lifeVariance = SPLASH_SPARK_LIFE_VARIANCE;
            sparks.m_color = SPLASH_SPARK_COLOUR;
            // Green and blue vary while red and alpha are fixed, which shifts the sparks between
            // red and yellow without changing their opacity.
            sparks.m_colorVariance = glm::vec4(0.0f, 0.2f, 0.05f, 0.0f);
            sparks.m_velocity = SPLASH_SPARK_SPEED;
            sparks.m_nodeRef->addLink(group);

            // Curl noise has no divergence, so it swirls the sparks about without drawing them
            // into clumps.
            Runtime::CurlNoiseParticleAffector& draught = AddShowNode<Runtime::CurlNoiseParticleAffector>(
                project, nodes, firstId + SPLASH_SPARK_NOISE_NODE, "Night draught", first, last);
            draught.m_translate = SPLASH_BRAZIER_CENTRE;
            draught.m_noiseScale = 2.0f;
            draught.m_noiseSpeed = 0.5f;
            draught.m_nodeRef->addLink(group);

            Runtime::PointParticleRenderer& glow = AddShowNode<Runtime::PointParticleRenderer>(
                project, nodes, firstId + SPLASH_SPARK_RENDERER_NODE, "Spark glow", first, last);
            glow.m_particleSize = 0.03f;
            glow.m_nodeRef->addLink(group);
        }
    }

    // Takes the layer's length in frames, which must be greater than SPLASH_FIRST_FRAME for the
    // range to hold any frame. The root at the first id is linked to here, not added.
    void AddSplashScene(Runtime::Internal::Project& project, uint layerId, uint firstId, int length)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        RegisterShowNodeTypes<Runtime::CameraNode, Runtime::BackgroundNode, Runtime::MaterialNode, Runtime::ShapeNode,
                              Runtime::BoundingBoxNode, Runtime::LightNode>();

        const uint root = firstId;
        const int first = SPLASH_FIRST_FRAME;
        const int last = length - 1;

        AddSceneCamera(project, nodes, firstId + SPLASH_CAMERA_NODE, "Over the tank", first, last, root,
                       SPLASH_CAMERA_FOV_Y, SPLASH_CAMERA_POSITION, SPLASH_CAMERA_PITCH);

        // The ids go by position: camera, background, stone, quay, moon.
        AddNightQuay(project, nodes,
                     {firstId + SPLASH_CAMERA_NODE, firstId + SPLASH_BACKGROUND_NODE, firstId + SPLASH_STONE_NODE,
                      firstId + SPLASH_QUAY_NODE, firstId + SPLASH_MOON_NODE},
                     root, first, last);
        AddSandstone(project, nodes, firstId + SPLASH_TANK_MATERIAL_NODE, "Tank sandstone", first, last);

        // The tank's volume, fitted to no mesh: the node's own placement maps the unit cube onto it.
        Runtime::BoundingBoxNode& tank = AddShowNode<Runtime::BoundingBoxNode>(
            project, nodes, firstId + SPLASH_TANK_NODE, "Tank volume", first, last);
        // The same centre and extent as in AddWalls, so the box and the walls agree. It has no
        // link to the root; the fluid affector reaches it by id.
        tank.m_translate = SPLASH_TANK_CENTRE;
        tank.m_scale = SPLASH_TANK_EXTENT;
        AddWalls(project, nodes, firstId, first, last);

        // Lights the stone through its link to the root, and the water through the link that
        // AddWater makes to this id.
        Runtime::LightNode& lamp =
            AddShowNode<Runtime::LightNode>(project, nodes, firstId + SPLASH_LAMP_NODE, "Tank lamp", first, last);
        lamp.m_lightType = Light::TYPE_POINT;
        lamp.m_translate = SPLASH_LAMP_POSITION;
        lamp.m_innerRadius = 3.0f;
        lamp.m_outerRadius = 7.0f;
        lamp.m_lightColor = LAMP_COLOUR;
        lamp.m_lightIntensity = 4.0f;
        lamp.m_nodeRef->addLink(root);

        AddWater(project, nodes, firstId, last);
        AddBrazier(project, nodes, firstId, last);
    }
} // namespace DataGenerator
