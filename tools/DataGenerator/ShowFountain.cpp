/*
 * Builds a fountain on a night quay as nodes in a project layer. AddFountainScene adds the camera,
 * the quay, the basin and two lights, then calls AddSpray for the particle group with its emitter
 * and renderer, and ShadeSpray for the shaders that colour the same group. The parts end at
 * different frames: the spot's effect on the drops and the drawing of the drops each stop early,
 * while the group and its emitter run to the layer's end. Links are made by id, so the functions
 * must share one firstId.
 */
#include "Show.h"

#include "MusicSections.h"
#include "ShowNodes.h"

#include "Runtime/Internal/Project.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/GeneratorNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/LightingNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/ParticleNodes.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"

namespace DataGenerator
{
    // Subtracting this turns a frame of the whole timeline into a frame of the layer, as the
    // checks below do with FOUNTAIN_FRAME_UNDRAWN.
    constexpr int FOUNTAIN_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_TIDE));
    constexpr int FOUNTAIN_LAYER_LENGTH = int(MusicSectionEndFrame(MUSIC_SECTION_TIDE)) - FOUNTAIN_LAYER_START;
    // The same moment is held twice, once on the timeline and once within the layer; changing one
    // without the other stops the build here.
    static_assert(FOUNTAIN_START_FRAME == FOUNTAIN_LAYER_START + FOUNTAIN_FIRST_FRAME &&
                      FOUNTAIN_FIRST_FRAME < FOUNTAIN_LAYER_LENGTH,
                  "the fountain follows the tide in the same layer");
    // With a first frame of 100 and the undrawn frame at 500 in the layer, the last lit frame may
    // lie from 149 to 451.
    static_assert(FOUNTAIN_LIT_LAST_FRAME > FOUNTAIN_FIRST_FRAME + 48 &&
                      FOUNTAIN_LIT_LAST_FRAME < FOUNTAIN_FRAME_UNDRAWN - FOUNTAIN_LAYER_START - 48,
                  "the spray is lit well into the scene, and no longer by the time it goes unseen");
    // FOUNTAIN_FRAME_UNDRAWN must fall after the renderer's last frame but still inside the layer,
    // where the particles are simulated without being drawn.
    static_assert(FOUNTAIN_DRAWN_LAST_FRAME > FOUNTAIN_FIRST_FRAME &&
                      FOUNTAIN_FRAME_UNDRAWN - FOUNTAIN_LAYER_START > FOUNTAIN_DRAWN_LAST_FRAME &&
                      FOUNTAIN_FRAME_UNDRAWN - FOUNTAIN_LAYER_START < FOUNTAIN_LAYER_LENGTH,
                  "the spray is seen, then later in the same layer goes on unseen");

    namespace
    {
        // A warm lamp on a post beside the basin: nothing on the quay is blue.
        constexpr glm::vec3 LAMP_POSITION{2.5f, 3.0f, 2.5f};
        constexpr glm::vec3 LAMP_COLOUR{1.0f, 0.8f, 0.6f};

        // The particle group, its one emitter and its renderer, linked to the group's node.
        void AddSpray(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint firstId,
                      int last)
        {
            RegisterShowNodeTypes<Runtime::ParticleSystemNode, Runtime::ShapeParticleEmitter,
                                  Runtime::PointParticleRenderer>();
            // The first frame is relative to the layer, as are all ranges passed to AddShowNode
            // here.
            const int first = FOUNTAIN_FIRST_FRAME;
            const uint group = firstId + FOUNTAIN_SYSTEM_NODE;

            // Its own link makes the group drawable: renderers skip a group node without one.
            Runtime::ParticleSystemNode& system =
                AddShowNode<Runtime::ParticleSystemNode>(project, nodes, group, "Fountain", first, last);
            // Emission rate times life gives roughly how many drops are alive at once: 100 a
            // second living 3 seconds is about 300. The limit has to leave room for that, and for
            // the longer lives the variance allows.
            system.m_maxParticleCount = FOUNTAIN_MAX_PARTICLE_COUNT;
            system.m_nodeRef->addLink(firstId);

            Runtime::ShapeParticleEmitter& jet = AddShowNode<Runtime::ShapeParticleEmitter>(
                project, nodes, firstId + FOUNTAIN_EMITTER_NODE, "Fountain jet", first, last);
            jet.m_shape = Particles::ShapeParticleEmitter::SHAPE_CONE;
            jet.m_translate = FOUNTAIN_NOZZLE;
            jet.m_scale = FOUNTAIN_CONE_SCALE;
            jet.m_emissionRate = FOUNTAIN_EMISSION_RATE;
            jet.m_life = FOUNTAIN_LIFE;
            jet.m_lifeVariance = FOUNTAIN_LIFE_VARIANCE;
            jet.m_color = FOUNTAIN_COLOUR;
            jet.m_velocity = FOUNTAIN_SPEED;
            jet.m_velocityAgeCoefficients = FOUNTAIN_VELOCITY_AGE_COEFFICIENTS;
            // The emitter feeds whichever group it is linked to; the renderer and the shaders are
            // linked to that same id.
            jet.m_nodeRef->addLink(group);

            // Stops at FOUNTAIN_DRAWN_LAST_FRAME, before the group and the jet do. It names no
            // emitter, unlike the fog bank's renderers, since this group has just one.
            Runtime::PointParticleRenderer& drops = AddShowNode<Runtime::PointParticleRenderer>(
                project, nodes, firstId + FOUNTAIN_RENDERER_NODE, "Fountain drops", first, FOUNTAIN_DRAWN_LAST_FRAME);
            drops.m_particleSize = FOUNTAIN_PARTICLE_SIZE;
            drops.m_particleSizeVariance = FOUNTAIN_PARTICLE_SIZE_VARIANCE;
            drops.m_nodeRef->addLink(group);
        }

        // The drops darken as they age, and while the lighting node is in range the spot lights
        // them and their shadow falls on the quay.
        void ShadeSpray(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint firstId,
                        int last)
        {
            RegisterShowNodeTypes<Runtime::ColorRampGeneratorNode, Runtime::PropertyParticleShader,
                                  Runtime::LightingParticleShader>();
            const int first = FOUNTAIN_FIRST_FRAME;
            const uint group = firstId + FOUNTAIN_SYSTEM_NODE;

            // Colour 0 is for a new drop and colour 1 for one at the end of its life. The ramp is
            // used through the age shader's m_colorRamp link, not through the group.
            Runtime::ColorRampGeneratorNode& ramp = AddShowNode<Runtime::ColorRampGeneratorNode>(
                project, nodes, firstId + FOUNTAIN_AGE_RAMP_NODE, "Drop ageing", first, last);
            ramp.m_colors[0] = FOUNTAIN_YOUNG_COLOUR;
            ramp.m_colors[1] = FOUNTAIN_OLD_COLOUR;

            // By normalised age, multiplied into the water colour.
            Runtime::PropertyParticleShader& age = AddShowNode<Runtime::PropertyParticleShader>(
                project, nodes, firstId + FOUNTAIN_AGE_SHADER_NODE, "Spray by age", first, last);
            age.m_propertyType = Particles::PropertyParticleShader::PROPERTY_TYPE_AGE;
            // Normalised age is age divided by life, which matters because lives vary: a drop
            // living 2 seconds and one living 4 are both at 0.5 on the ramp halfway through, after
            // 1 and 2 seconds.
            age.m_normalizeAgeProperty = true;
            age.m_blendMode = Compositing::Internal::BLEND_MODE_MULTIPLY;
            age.m_colorRamp.addLink(firstId + FOUNTAIN_AGE_RAMP_NODE);
            age.m_nodeRef->addLink(group);

            // Has its own last frame. After it the age shader still colours the drops, but the
            // spot no longer lights them.
            Runtime::LightingParticleShader& lighting = AddShowNode<Runtime::LightingParticleShader>(
                project, nodes, firstId + FOUNTAIN_LIGHTING_NODE, "Spray in the spot", first, FOUNTAIN_LIT_LAST_FRAME);
            // The spot is the one light linked, so the basin lamp does not count towards the
            // drops' lighting.
            lighting.m_lights.addLink(firstId + FOUNTAIN_SPOT_NODE);
            // White, so the ambient is the same in all three channels and does not tint the water
            // colour.
            lighting.m_ambientColor = glm::vec3(1.0f);
            // An ambient of 1: the spot only adds to the water colour, which stays in the shadow.
            lighting.m_ambientIntensity = 31.415927f;
            lighting.m_absorbanceScaleForGeometry = 4.0f;
            lighting.m_nodeRef->addLink(group);
        }
    }

    // The length must match FOUNTAIN_LAYER_LENGTH, which the checks above use; the scene's last
    // frame is worked out from this argument.
    void AddFountainScene(Runtime::Internal::Project& project, uint layerId, uint firstId, int length)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        RegisterShowNodeTypes<Runtime::CameraNode, Runtime::BackgroundNode, Runtime::MaterialNode, Runtime::ShapeNode,
                              Runtime::LightNode>();

        const uint root = firstId;
        const int first = FOUNTAIN_FIRST_FRAME;
        const int last = length - 1;

        AddSceneCamera(project, nodes, firstId + FOUNTAIN_CAMERA_NODE, "Fountain watch", first, last, root,
                       FOUNTAIN_CAMERA_FOV_Y, FOUNTAIN_CAMERA_POSITION, FOUNTAIN_CAMERA_PITCH);

        // The ids are matched by position: camera, background, stone, quay, moon. They are all
        // plain uints, so two in the wrong order would still compile. The camera id is that of the
        // camera just added.
        AddNightQuay(project, nodes,
                     {firstId + FOUNTAIN_CAMERA_NODE, firstId + FOUNTAIN_BACKGROUND_NODE, firstId + FOUNTAIN_STONE_NODE,
                      firstId + FOUNTAIN_QUAY_NODE, firstId + FOUNTAIN_MOON_NODE},
                     root, first, last);
        // Puts the basin's material under the id that the basin links to below.
        AddSandstone(project, nodes, firstId + FOUNTAIN_BASIN_MATERIAL_NODE, "Basin sandstone", first, last);

        Runtime::ShapeNode& basin =
            AddShowNode<Runtime::ShapeNode>(project, nodes, firstId + FOUNTAIN_BASIN_NODE, "Basin", first, last);
        basin.m_shape = Runtime::ShapeNode::SHAPE_BOX;
        basin.m_translate = FOUNTAIN_BASIN_CENTRE;
        basin.m_scale = FOUNTAIN_BASIN_EXTENT;
        basin.m_material.addLink(firstId + FOUNTAIN_BASIN_MATERIAL_NODE);
        basin.m_nodeRef->addLink(root);

        Runtime::LightNode& lamp =
            AddShowNode<Runtime::LightNode>(project, nodes, firstId + FOUNTAIN_LAMP_NODE, "Basin lamp", first, last);
        // A point light shines in all directions, so the lamp needs a position but no rotation.
        lamp.m_lightType = Light::TYPE_POINT;
        lamp.m_translate = LAMP_POSITION;
        lamp.m_innerRadius = 4.0f;
        lamp.m_outerRadius = 12.0f;
        lamp.m_lightColor = LAMP_COLOUR;
        lamp.m_lightIntensity = 6.0f;
        lamp.m_nodeRef->addLink(root);

        // ShadeSpray links to this light by its id, so a change of offset must go through
        // FOUNTAIN_SPOT_NODE.
        Runtime::LightNode& spot =
            AddShowNode<Runtime::LightNode>(project, nodes, firstId + FOUNTAIN_SPOT_NODE, "Fountain spot", first, last);
        spot.m_lightType = Light::TYPE_SPOT;
        // Under the rotation below a pitch of 0 would look level along -z and -90 straight down;
        // values between tilt the beam towards the ground.
        spot.m_translate = FOUNTAIN_SPOT_POSITION;
        // A light shines down its own -z.
        spot.m_rotate = glm::vec3(FOUNTAIN_SPOT_PITCH, 0.0f, 0.0f);
        spot.m_spotInnerAngle = 60.0f;
        spot.m_spotOuterAngle = 100.0f;
        spot.m_innerRadius = 8.0f;
        spot.m_outerRadius = 14.0f;
        spot.m_lightColor = glm::vec3(0.9f, 0.95f, 1.0f);
        spot.m_lightIntensity = 6.0f;
        spot.m_isShadowCaster = true;
        spot.m_shadowMode = Lighting::ShadowCaster::SHADOW_MODE_PCF;
        spot.m_shadowMapSize = 1024;
        spot.m_nodeRef->addLink(root);

        // Both calls take the same firstId, from which each works out the group's id; a different
        // one would leave the shaders linked to some other node.
        AddSpray(project, nodes, firstId, last);
        ShadeSpray(project, nodes, firstId, last);
    }
} // namespace DataGenerator
