/*
 * Builds a night fog scene in a project layer: camera, dark background, plane of water, spot light
 * and a bank of particles. AddFogBankScene opens the layer's node map, adds the view, water and
 * light, then passes the map to AddBank. There two emitters feed one particle group, a density
 * shader and a lighting shader colour it, and two renderers draw it as blobs and threads. Nodes
 * refer to each other by id, firstId plus a fixed offset, so both functions must work from the
 * same firstId.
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
    // Scene frames count from here: in a layer that starts at timeline frame 1000, timeline frame
    // 1240 is layer frame 240.
    constexpr int FOG_BANK_LAYER_START = int(MusicSectionStartFrame(MUSIC_SECTION_FOG));
    constexpr int FOG_BANK_LAYER_LENGTH = int(MusicSectionEndFrame(MUSIC_SECTION_FOG)) - FOG_BANK_LAYER_START;
    // FOG_BANK_START_FRAME counts along the whole timeline and FOG_BANK_FIRST_FRAME within the
    // layer, so the two must be moved together, and by whole bars.
    static_assert(FOG_BANK_START_FRAME == FOG_BANK_LAYER_START + FOG_BANK_FIRST_FRAME &&
                      FOG_BANK_FIRST_FRAME % int(MUSIC_TIMELINE_FRAMES_PER_BAR) == 0 &&
                      FOG_BANK_FIRST_FRAME > FOG_FRAME_DISSOLVED - FOG_BANK_LAYER_START,
                  "the fog bank takes the layer's last bars, after the buoy light is gone");
    // In a layer of 400 frames the threads must end by frame 391; the bank itself runs to frame
    // 399.
    static_assert(FOG_BANK_LINES_LAST_FRAME < FOG_BANK_LAYER_LENGTH - 8,
                  "the bank drifts on without its lines before the layer ends");

    namespace
    {
        // The particle group over the water, its two emitters, its shading and its two renderers.
        void AddBank(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint firstId,
                     int last)
        {
            // A node type newly used in this function belongs in this list too, so that the static
            // library's code for it is linked in.
            RegisterShowNodeTypes<Runtime::ParticleSystemNode, Runtime::ShapeParticleEmitter,
                                  Runtime::ColorRampGeneratorNode, Runtime::DensityParticleShader,
                                  Runtime::LightingParticleShader, Runtime::PointParticleRenderer,
                                  Runtime::LineParticleRenderer>();
            const int first = FOG_BANK_FIRST_FRAME;
            const uint group = firstId + FOG_BANK_SYSTEM_NODE;

            // Its own link makes the group drawable: renderers skip a group node without one.
            Runtime::ParticleSystemNode& system =
                AddShowNode<Runtime::ParticleSystemNode>(project, nodes, group, "Fog bank", first, last);
            // One limit for the whole group, shared by both emitters, so raising either rate uses
            // up more of it.
            system.m_maxParticleCount = FOG_BANK_MAX_PARTICLE_COUNT;
            system.m_nodeRef->addLink(firstId);

            // The fog and its threads rise from the same box alike; only their numbers and opacity
            // differ.
            const struct
            {
                uint node;
                const char* name;
                float rate;
                float alpha;
            } sources[] = {
                {FOG_BANK_EMITTER_NODE, "Fog over the water", FOG_BANK_EMISSION_RATE, FOG_BANK_ALPHA},
                {FOG_BANK_THREAD_EMITTER_NODE, "Threads in the fog", FOG_BANK_THREAD_EMISSION_RATE, 1.0f},
            };
            for (const auto& source : sources)
            {
                Runtime::ShapeParticleEmitter& emitter = AddShowNode<Runtime::ShapeParticleEmitter>(
                    project, nodes, firstId + source.node, source.name, first, last);
                emitter.m_shape = Particles::ShapeParticleEmitter::SHAPE_BOX;
                emitter.m_translate = FOG_BANK_CENTRE;
                emitter.m_scale = FOG_BANK_EXTENT;
                emitter.m_emissionRate = source.rate;
                emitter.m_life = FOG_BANK_LIFE;
                emitter.m_lifeVariance = FOG_BANK_LIFE_VARIANCE;
                // White, so that the ramp colour multiplied in by the density shader comes out
                // unchanged: 1.0 x 0.4 is 0.4. The source's opacity travels in the fourth
                // component.
                emitter.m_color = glm::vec4(1.0f, 1.0f, 1.0f, source.alpha);
                emitter.m_velocity = FOG_BANK_SPEED;
                emitter.m_nodeRef->addLink(group);
            }

            // The ramp is not linked to the group; the density shader reaches it through
            // m_colorRamp. Colour 0 is the sparse end and colour 1 the dense end.
            Runtime::ColorRampGeneratorNode& ramp = AddShowNode<Runtime::ColorRampGeneratorNode>(
                project, nodes, firstId + FOG_BANK_RAMP_NODE, "Fog thickness", first, last);
            ramp.m_colors[0] = FOG_BANK_SPARSE_COLOUR;
            ramp.m_colors[1] = FOG_BANK_DENSE_COLOUR;

            // Multiplied into the colour channels only: each blob keeps its emitted opacity.
            Runtime::DensityParticleShader& density = AddShowNode<Runtime::DensityParticleShader>(
                project, nodes, firstId + FOG_BANK_DENSITY_NODE, "Fog by density", first, last);
            density.m_blendMode = Compositing::Internal::BLEND_MODE_MULTIPLY;
            // A bit mask: 7 is 1 + 2 + 4, one bit for each of the three colour channels, with the
            // opacity bit left out.
            density.m_blendChannels = 7;
            density.m_densityScale = 2.0f;
            density.m_colorRamp.addLink(firstId + FOG_BANK_RAMP_NODE);
            density.m_nodeRef->addLink(group);

            Runtime::LightingParticleShader& lighting = AddShowNode<Runtime::LightingParticleShader>(
                project, nodes, firstId + FOG_BANK_LIGHTING_NODE, "Fog in the spot", first, last);
            lighting.m_lights.addLink(firstId + FOG_BANK_SPOT_NODE);
            // The fountain scene counts 31.415927 as an ambient of 1. On that scale 6 is about
            // 0.19, which this bluish tint turns into 0.15 red, 0.16 green and 0.19 blue.
            lighting.m_ambientColor = glm::vec3(0.8f, 0.85f, 1.0f);
            lighting.m_ambientIntensity = 6.0f;
            lighting.m_absorbance = 0.15f;
            lighting.m_nodeRef->addLink(group);

            Runtime::PointParticleRenderer& blobs = AddShowNode<Runtime::PointParticleRenderer>(
                project, nodes, firstId + FOG_BANK_POINT_RENDERER_NODE, "Fog blobs", first, last);
            blobs.m_particleSize = FOG_BANK_PARTICLE_SIZE;
            blobs.m_particleSizeVariance = 0.1f;
            blobs.m_blobSmoothness = 1.0f;
            // The emitter is named because the group also holds the thread particles, which are
            // meant for the line renderer.
            blobs.m_emitters.addLink(firstId + FOG_BANK_EMITTER_NODE);
            blobs.m_nodeRef->addLink(group);

            // Ends before the rest of the group. The thread emitter runs on to the scene's last
            // frame, so its particles still count against the group's limit once the lines are
            // gone.
            Runtime::LineParticleRenderer& lines = AddShowNode<Runtime::LineParticleRenderer>(
                project, nodes, firstId + FOG_BANK_LINE_RENDERER_NODE, "Fog threads", first, FOG_BANK_LINES_LAST_FRAME);
            lines.m_cellSize = FOG_BANK_LINE_CELL_SIZE;
            lines.m_linesPerParticle = FOG_BANK_LINES_PER_PARTICLE;
            lines.m_lineConnectionAlpha = FOG_BANK_LINE_ALPHA;
            lines.m_lineConnectionAlphaVariance = 0.5f;
            lines.m_lineConnectionLife = 1.0f;
            lines.m_lineConnectionLifeVariance = 0.5f;
            lines.m_emitters.addLink(firstId + FOG_BANK_THREAD_EMITTER_NODE);
            lines.m_nodeRef->addLink(group);
        }
    }

    // The length must agree with FOG_BANK_LAYER_LENGTH: the checks above are made against that
    // constant, not against this argument.
    void AddFogBankScene(Runtime::Internal::Project& project, uint layerId, uint firstId, int length)
    {
        Runtime::Internal::Project::NodeMap& nodes = project.emplaceNodeMap(layerId);
        RegisterShowNodeTypes<Runtime::CameraNode, Runtime::BackgroundNode, Runtime::MaterialNode, Runtime::ShapeNode,
                              Runtime::LightNode>();

        const uint root = firstId;
        const int first = FOG_BANK_FIRST_FRAME;
        const int last = length - 1;

        AddSceneCamera(project, nodes, firstId + FOG_BANK_CAMERA_NODE, "Quay's edge", first, last, root,
                       FOG_BANK_CAMERA_FOV_Y, FOG_BANK_CAMERA_POSITION, FOG_BANK_CAMERA_PITCH);

        // A moonless night above the water.
        Runtime::BackgroundNode& background = AddShowNode<Runtime::BackgroundNode>(
            project, nodes, firstId + FOG_BANK_BACKGROUND_NODE, "Night over the harbour", first, last);
        background.m_backgroundColor = glm::vec3(0.01f, 0.015f, 0.03f);
        // Linked to the camera, whose view it fills, where the water and the spot hang under the
        // root.
        background.m_nodeRef->addLink(firstId + FOG_BANK_CAMERA_NODE);

        Runtime::MaterialNode& water = AddShowNode<Runtime::MaterialNode>(
            project, nodes, firstId + FOG_BANK_WATER_MATERIAL_NODE, "Harbour water", first, last);
        water.m_albedo = glm::vec3(0.05f, 0.08f, 0.12f);
        water.m_roughness = 0.3f;
        water.m_emissivityIntensity = 0.0f;

        Runtime::ShapeNode& surface = AddShowNode<Runtime::ShapeNode>(project, nodes, firstId + FOG_BANK_WATER_NODE,
                                                                      "Water under the fog", first, last);
        surface.m_shape = Runtime::ShapeNode::SHAPE_PLANE;
        surface.m_scale = glm::vec3(20.0f, 1.0f, 20.0f);
        // The material comes into the scene through this link and has none of its own to the root.
        surface.m_material.addLink(firstId + FOG_BANK_WATER_MATERIAL_NODE);
        surface.m_nodeRef->addLink(root);

        // High over the bank, wide enough to take all of it in.
        Runtime::LightNode& spot = AddShowNode<Runtime::LightNode>(project, nodes, firstId + FOG_BANK_SPOT_NODE,
                                                                   "Harbour floodlight", first, last);
        spot.m_lightType = Light::TYPE_SPOT;
        // The turn of -90 degrees about x below takes the light's direction from (0, 0, -1) to (0,
        // -1, 0), straight down, so x and z here decide which part of the bank is lit.
        spot.m_translate = FOG_BANK_SPOT_POSITION;
        // A light shines down its own -z.
        spot.m_rotate = glm::vec3(-90.0f, 0.0f, 0.0f);
        spot.m_spotInnerAngle = 70.0f;
        spot.m_spotOuterAngle = 110.0f;
        spot.m_innerRadius = 10.0f;
        spot.m_outerRadius = 16.0f;
        spot.m_lightColor = glm::vec3(1.0f, 0.95f, 0.85f);
        spot.m_lightIntensity = 1.5f;
        spot.m_isShadowCaster = true;
        spot.m_shadowMode = Lighting::ShadowCaster::SHADOW_MODE_PCF;
        spot.m_shadowMapSize = 1024;
        spot.m_nodeRef->addLink(root);

        AddBank(project, nodes, firstId, last);
    }
} // namespace DataGenerator
