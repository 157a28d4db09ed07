#pragma once

// The show "Media/HarbourLight.sarnu", the project that the player loads: the music as its track,
// playback from frame 1 to a little past the player's quit frame 6527, and one layer per section of
// the music (MusicSections.h), each with its root node and a logic node whose Number and Vector
// bindings are keyframed over the section. It is written by the engine's own project writer, so
// the committed file is in the writer's form: loading and storing it gives the same bytes.

#include "Error.h"
#include "Runtime/Internal/Project.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <string>

namespace Runtime::Internal
{
    class Project;
}

namespace DataGenerator
{
    constexpr const char* SHOW_PATH = "Media/HarbourLight.sarnu";
    // The music as the project names it, from the project's own folder.
    constexpr const char* SHOW_TRACK = "Music/HarbourLight.ogg";
    constexpr int SHOW_START_FRAME = 1;
    constexpr int SHOW_END_FRAME = 6530;
    // Node ids of section s's layer start at s times this: its root, then its logic node.
    constexpr unsigned SHOW_NODES_PER_LAYER = 64;

    // The node ids of the keeper's shed.
    struct ShedNodes
    {
        uint camera;
        uint floorMaterial;
        uint floor;
        uint wallMaterial;
        uint wall;
    };
    // The shed's floor is the plane y = 0; its red wall is a box standing on it on the left, about
    // this centre with these half extents, so that the face it turns to the floor is the plane
    // x = SHED_WALL_CENTRE.x + SHED_WALL_EXTENT.x.
    constexpr glm::vec3 SHED_WALL_CENTRE{-2.0f, 1.25f, 0.0f};
    constexpr glm::vec3 SHED_WALL_EXTENT{0.1f, 1.25f, 2.5f};
    constexpr glm::vec3 SHED_WALL_ALBEDO{0.85f, 0.05f, 0.04f};
    constexpr glm::vec3 SHED_FLOOR_ALBEDO{0.8f, 0.8f, 0.8f};
    constexpr float SHED_FLOOR_HALF_SIZE = 8.0f;
    // Looking along -z at the wall's face and the floor before it, a little down.
    constexpr glm::vec3 SHED_CAMERA_POSITION{0.5f, 2.0f, 5.5f};
    constexpr float SHED_CAMERA_PITCH = -15.0f;
    constexpr float SHED_CAMERA_FOV_Y = 50.0f;
    // A keeper's shed, shown by the layer's root over the layer-local frames first to last: a red
    // wall standing beside a white floor and a camera on them. Its light is the scene's own.
    void AddKeepersShed(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes,
                        const ShedNodes& ids, uint root, int first, int last);

    // The keeper's shed at night, in the "Lighthouse" section's layer before the lamp (layer
    // frames 0 to SHED_LAST_FRAME): a spot across the floor shines on the red wall only, a faint
    // moon keeps the floor from black, and over the layer's frames 0 to SHED_CASTER_LAST_FRAME a
    // photon caster node linking the spot bounces the wall's red light onto the floor beside it.
    // Node ids are the layer's first id plus these offsets, past the splash's own.
    enum ShedSceneNode : unsigned
    {
        SHED_CAMERA_NODE = 45,
        SHED_BACKGROUND_NODE,
        SHED_FLOOR_MATERIAL_NODE,
        SHED_FLOOR_NODE,
        SHED_WALL_MATERIAL_NODE,
        SHED_WALL_NODE,
        SHED_SPOT_NODE,
        SHED_MOON_NODE,
        SHED_CASTER_NODE,
    };
    constexpr int SHED_CASTER_LAST_FRAME = 127;
    // The night's lights and caster are in range up to here; the shed itself stands on through the
    // day scene after it, to SHED_DAY_LAST_FRAME.
    constexpr int SHED_LAST_FRAME = 255;
    // Timeline frames of the one shot, from the section's start 3585: with the photon caster, and
    // later without it.
    constexpr int SHED_FRAME_WITH_CASTER = 3585 + 64;
    constexpr int SHED_FRAME_WITHOUT_CASTER = 3585 + 192;
    // The spot stands across the floor from the wall at this height and shines along -x; its cone
    // meets the wall before it reaches the floor, so the floor has no direct light of it.
    constexpr glm::vec3 SHED_SPOT_POSITION{0.0f, 0.8f, 0.0f};
    constexpr float SHED_SPOT_INNER_ANGLE = 25.0f;
    constexpr float SHED_SPOT_OUTER_ANGLE = 40.0f;
    constexpr float SHED_SPOT_INTENSITY = 8.0f;
    // Few photons, each carrying more: the gather takes a bounded number of photons per tile, and
    // more would be cut off where they crowd beside the wall and flatten the bounce's fall-off.
    constexpr unsigned SHED_PHOTON_COUNT = 10000;
    constexpr float SHED_PHOTON_INTENSITY = 0.001f;
    // Adds the shed's night scene, and the shed that the day scene shows too, to the layer whose
    // root node has the id firstId.
    void AddShedScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId);

    // The keeper's shed by day, in the "Lighthouse" section's layer after the night (layer frames
    // SHED_DAY_FIRST_FRAME to SHED_DAY_LAST_FRAME), through the night scene's own camera, floor and
    // wall, whose nodes stand over both: a roof over the shed with a door in it open to the sky
    // along the red wall, a high shadowed sun whose light comes in through that door onto the wall
    // and the floor at its foot only, and a glossy patch on the shaded floor near the wall. Over
    // the layer's frames SHED_DAY_FIRST_FRAME to SHED_GI_LAST_FRAME a ray-traced GI node linking
    // the sun bounces the sunlit wall's red onto the shaded floor beside it and shows the wall in
    // the patch; without it the shade has no light. Node ids are the layer's first id plus these
    // offsets, past the night scene's own.
    enum ShedDayNode : unsigned
    {
        SHED_DAY_BACKGROUND_NODE = SHED_CASTER_NODE + 1,
        SHED_ROOF_MATERIAL_NODE,
        // The roof is two boards: one over the shed's right and one over the front of its left but
        // for the slot along the wall; the back of the left, above the red wall, is the open door.
        SHED_ROOF_NODE,
        SHED_FRONT_ROOF_NODE,
        SHED_SUN_NODE,
        SHED_GI_NODE,
        SHED_GLOSS_MATERIAL_NODE,
        SHED_GLOSS_NODE,
    };
    constexpr int SHED_DAY_FIRST_FRAME = SHED_LAST_FRAME + 1;
    constexpr int SHED_GI_LAST_FRAME = 383;
    constexpr int SHED_DAY_LAST_FRAME = 511;
    // Timeline frames of the one shot by day, from the section's start 3585: with the GI node, and
    // later without it.
    constexpr int SHED_DAY_FRAME_WITH_GI = 3585 + 320;
    constexpr int SHED_DAY_FRAME_WITHOUT_GI = 3585 + 448;
    // The roof's underside, above the wall's top, and its boards' thickness. The boards reach past
    // the floor on every side but the left, where they end at the wall's back face; the door is the
    // roof's open corner over the red wall and the floor before it, left of x = SHED_DOOR_RIGHT and
    // behind z = SHED_DOOR_FRONT, and a narrow slot runs on from it over the wall's length, left of
    // x = SHED_SLOT_RIGHT.
    constexpr float SHED_ROOF_HEIGHT = 3.0f;
    constexpr float SHED_ROOF_THICKNESS = 0.2f;
    constexpr float SHED_ROOF_REACH = 11.0f;
    constexpr float SHED_DOOR_RIGHT = 0.4f;
    constexpr float SHED_DOOR_FRONT = -0.2f;
    constexpr float SHED_SLOT_RIGHT = -1.0f;
    // The way the sunlight travels: down, to the left and a little away from the camera, 0.5 along
    // -x and 0.25 along -z for every unit it falls. Through the door it lights the wall behind
    // z = -0.5 or so and the floor at the wall's foot behind z = -0.95; through the slot, the
    // wall's upper half along its length. The floor elsewhere is in the roof's shade.
    constexpr glm::vec3 SHED_SUN_DIRECTION{-0.43643578f, -0.87287156f, -0.21821789f};
    constexpr float SHED_SUN_INTENSITY = 8.0f;
    // The glossy patch on the shaded floor near the wall, its centre and half size in x and z: seen
    // from the camera, it mirrors the sunlit part of the wall.
    constexpr glm::vec3 SHED_GLOSS_CENTRE{-0.95f, 0.01f, 1.25f};
    constexpr glm::vec2 SHED_GLOSS_HALF_SIZE{0.3f, 0.6f};
    constexpr float SHED_GLOSS_ROUGHNESS = 0.1f;
    // Adds the shed's day scene to the layer whose root node has the id firstId, after the night
    // scene.
    void AddShedByDayScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId);

    // The lighthouse lamp, in the "Lighthouse" section's layer after the shed: a camera on a bright
    // orange lamp in a dark room, with a glow and a grey grade on the camera over the layer's
    // frames LAMP_FIRST_FRAME to LAMP_EFFECTS_LAST_FRAME only. Node ids are the layer's first id
    // plus these offsets.
    enum LampNode : unsigned
    {
        LAMP_CAMERA_NODE = 2,
        LAMP_TRANSFORM_NODE,
        LAMP_MATERIAL_NODE,
        LAMP_GEOMETRY_NODE,
        LAMP_BLOOM_NODE,
        LAMP_GRADING_NODE,
        LAMP_BACKGROUND_NODE,
    };
    constexpr int LAMP_FIRST_FRAME = SHED_DAY_LAST_FRAME + 1;
    constexpr int LAMP_EFFECTS_LAST_FRAME = 767;
    // The lamp's nodes are in range up to here; the SDF scene takes the layer's later frames.
    constexpr int LAMP_LAST_FRAME = 1023;
    // Timeline frames of the one shot, from the section's start 3585: with the glow and grade, and
    // later without them.
    constexpr int LAMP_FRAME_WITH_EFFECTS = 3585 + 640;
    constexpr int LAMP_FRAME_PLAIN = 3585 + 896;
    // Adds the lamp's nodes to the layer whose root node has the id firstId; length is the
    // layer's frame count.
    void AddLampScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId, int length);

    // Shapes carved from distance fields, in the "Lighthouse" section's layer after the lamp (layer
    // frames SDF_FIRST_FRAME to SDF_LAST_FRAME): a camera on one SDF node meshed by a procedural
    // mesh node over the volume of a bounding-box node, glowing in one colour against a dark blue
    // background. The tree: a box with a cylinder along the view axis cut out of it (a hole to see
    // the background through), a sphere above the box blended in by a smooth union, and beside
    // them a torus that a twist displacer turns about the vertical axis. Node ids are the layer's
    // first id plus these offsets.
    enum SDFSceneNode : unsigned
    {
        SDF_CAMERA_NODE = LAMP_BACKGROUND_NODE + 1,
        SDF_BACKGROUND_NODE,
        SDF_MATERIAL_NODE,
        SDF_BOUNDS_NODE,
        SDF_MESH_NODE,
        SDF_ROOT_NODE,
        SDF_BOX_NODE,
        SDF_HOLE_NODE,
        SDF_SPHERE_NODE,
        SDF_TWIST_NODE,
        SDF_TORUS_NODE,
    };
    constexpr int SDF_FIRST_FRAME = LAMP_LAST_FRAME + 1;
    // The carving's nodes are in range up to here, the first bar of the section's last phrase; the
    // splash tank takes the layer's later frames.
    constexpr int SDF_LAST_FRAME = 1343;
    // A timeline frame of the scene, from the section's start 3585.
    constexpr int SDF_FRAME = 3585 + 1280;
    constexpr glm::vec3 SDF_CAMERA_POSITION{0.0f, 0.0f, 6.0f};
    // The box: its centre and half size; the hole along z through its centre, of this radius.
    constexpr glm::vec3 SDF_BOX_CENTRE{0.0f, -0.4f, 0.0f};
    constexpr float SDF_BOX_HALF_SIZE = 0.8f;
    constexpr float SDF_HOLE_RADIUS = 0.35f;
    // The sphere above the box.
    constexpr glm::vec3 SDF_SPHERE_CENTRE{0.0f, 0.75f, 0.0f};
    constexpr float SDF_SPHERE_RADIUS = 0.45f;
    // The twisted torus on the right, facing the camera.
    constexpr glm::vec3 SDF_TORUS_CENTRE{2.0f, -0.3f, 0.0f};
    constexpr float SDF_EMISSIVE_COLOUR[3] = {1.0f, 0.55f, 0.1f};
    constexpr float SDF_EMISSIVE_INTENSITY = 2.0f;
    constexpr float SDF_BACKGROUND_COLOUR[3] = {0.05f, 0.1f, 0.4f};
    // Adds the SDF scene's nodes to the lamp's layer, whose root node has the id firstId; length is
    // the layer's frame count.
    void AddSDFScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId, int length);

    // The splash tank on the quay, in the "Lighthouse" section's layer after the carving (layer
    // frames SPLASH_FIRST_FRAME to the layer's end, the last bars of its last phrase): a camera
    // looking down into an open stone tank on the quay at night, whose volume a bounding-box node
    // gives. A particle-system node's 3D shape emitter, a sphere high in that volume, bursts water
    // into it over the scene's first SPLASH_BURST_FRAMES frames (its emission rate keyed on, then
    // off); an SPH affector with gravity, bounded by the box node, lets the water fall, splash and
    // settle on the tank's floor, a lighting node lights it with the lamp over the tank and a point
    // renderer draws it. Beside the tank, sparks rise from the glowing coals of a brazier, through a
    // mesh emitter on the coals' mesh, and drift in a curl-noise affector, drawn in their own
    // colour by a renderer of their own. Node ids are the layer's first id plus these offsets,
    // past the carving's own.
    enum SplashNode : unsigned
    {
        SPLASH_CAMERA_NODE = SDF_TORUS_NODE + 1,
        SPLASH_BACKGROUND_NODE,
        SPLASH_STONE_NODE,
        SPLASH_QUAY_NODE,
        SPLASH_TANK_MATERIAL_NODE,
        SPLASH_TANK_NODE,
        // The tank's four walls, back, left, right and front, take the ids from here on.
        SPLASH_WALL_NODE,
        SPLASH_LAMP_NODE = SPLASH_WALL_NODE + 4,
        SPLASH_MOON_NODE,
        SPLASH_WATER_SYSTEM_NODE,
        SPLASH_WATER_EMITTER_NODE,
        SPLASH_WATER_SPH_NODE,
        SPLASH_WATER_LIGHTING_NODE,
        SPLASH_WATER_RENDERER_NODE,
        SPLASH_IRON_NODE,
        SPLASH_BRAZIER_NODE,
        SPLASH_EMBER_NODE,
        SPLASH_COALS_NODE,
        SPLASH_SPARK_SYSTEM_NODE,
        SPLASH_SPARK_EMITTER_NODE,
        SPLASH_SPARK_NOISE_NODE,
        SPLASH_SPARK_RENDERER_NODE,
    };
    constexpr int SPLASH_FIRST_FRAME = SDF_LAST_FRAME + 1;
    // The timeline frame the splash's first frame falls on, from the section's start 3585.
    constexpr int SPLASH_START_FRAME = 3585 + SPLASH_FIRST_FRAME;
    // Looking down into the tank from in front of it.
    constexpr glm::vec3 SPLASH_CAMERA_POSITION{0.0f, 4.0f, 3.4f};
    constexpr float SPLASH_CAMERA_PITCH = -45.0f;
    constexpr float SPLASH_CAMERA_FOV_Y = 40.0f;
    // The quay's top is the plane y = 0 and the tank's floor. The bounding-box node's cube [-1, 1]^3
    // is placed about this centre and scaled to these half extents: the volume the water is held
    // in, taller than the tank's walls, so that the burst starts inside it.
    constexpr glm::vec3 SPLASH_TANK_CENTRE{0.0f, 0.8f, 0.0f};
    constexpr glm::vec3 SPLASH_TANK_EXTENT{1.0f, 0.8f, 0.6f};
    // The walls stand just outside the volume: the back and sides this high, the front lower so
    // that the camera sees the water on the floor.
    constexpr float SPLASH_WALL_HEIGHT = 0.7f;
    constexpr float SPLASH_FRONT_WALL_HEIGHT = 0.25f;
    constexpr float SPLASH_WALL_THICKNESS = 0.1f;
    // The burst: the emitter's unit sphere placed about this centre and scaled to this radius, just
    // over the walls and left of the tank's middle so that the water runs across the floor, at rest
    // when it starts.
    constexpr glm::vec3 SPLASH_BURST_CENTRE{-0.35f, 1.15f, 0.0f};
    constexpr float SPLASH_BURST_RADIUS = 0.4f;
    constexpr int SPLASH_BURST_FRAMES = 4;
    // Particles per second while the burst is on, in the emitter's units of 10000, into a group of
    // SPLASH_WATER_MAX_PARTICLE_COUNT. Nothing is emitted on the scene's first frame, the one the
    // group is made on, so the burst makes 4250 drops over its other three frames: about as many
    // as fill the sphere at the fluid's rest spacing of half a smoothing radius. They outlive the
    // scene.
    constexpr float SPLASH_BURST_EMISSION_RATE = 3.4f;
    constexpr unsigned SPLASH_WATER_MAX_PARTICLE_COUNT = 16384;
    constexpr float SPLASH_WATER_LIFE = 60.0f;
    constexpr glm::vec4 SPLASH_WATER_COLOUR{0.25f, 0.55f, 1.0f, 1.0f};
    constexpr float SPLASH_WATER_PARTICLE_SIZE = 0.08f;
    // The fluid: its smoothing radius, stiffness, rest density and viscosity, and gravity. Stiff
    // and thin, so that the ball runs out across the floor as water, not as jelly; the solver moves
    // a particle at most half a smoothing radius a frame, so the radius trades a fall that is not
    // slowed down against more, finer drops.
    constexpr float SPLASH_SMOOTHING_RADIUS = 0.08f;
    constexpr float SPLASH_PRESSURE_SCALE = 20.0f;
    constexpr float SPLASH_REST_DENSITY = 1.0f;
    constexpr float SPLASH_VISCOSITY = 5.0f;
    constexpr glm::vec3 SPLASH_GRAVITY{0.0f, -9.8f, 0.0f};
    // The lamp over the tank's front, which lights the water.
    constexpr glm::vec3 SPLASH_LAMP_POSITION{0.5f, 3.0f, 1.2f};
    // The brazier right of the tank: a box on the quay, centre and half extents, with its coals, a
    // plane facing up, on its top.
    constexpr glm::vec3 SPLASH_BRAZIER_CENTRE{2.1f, 0.35f, 0.2f};
    constexpr glm::vec3 SPLASH_BRAZIER_EXTENT{0.3f, 0.35f, 0.3f};
    constexpr float SPLASH_COALS_HALF_SIZE = 0.25f;
    // The sparks leave the coals straight up at this speed and live this long, give or take
    // SPLASH_SPARK_LIFE_VARIANCE; the draught turns them aside as they rise.
    constexpr float SPLASH_SPARK_SPEED = 0.8f;
    constexpr float SPLASH_SPARK_LIFE = 2.0f;
    constexpr float SPLASH_SPARK_LIFE_VARIANCE = 0.8f;
    constexpr glm::vec4 SPLASH_SPARK_COLOUR{1.0f, 0.5f, 0.1f, 1.0f};
    // Adds the splash's nodes to the lamp's layer, whose root node has the id firstId; length is
    // the layer's frame count.
    void AddSplashScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId, int length);

    // The quay at dusk, in the "Homeward" section's layer: a camera looking down on a stone quay
    // with three crates and a bollard, each beside one shadowed light so that each light's shadow
    // falls where no other light's does, and a skylight over all. The spot light's node is in range over the
    // layer's frames 0 to QUAY_SPOT_LAST_FRAME only. Node ids are the layer's first id plus these
    // offsets.
    enum QuayNode : unsigned
    {
        QUAY_CAMERA_NODE = 2,
        QUAY_STONE_NODE,
        QUAY_WOOD_NODE,
        QUAY_GROUND_NODE,
        QUAY_SPOT_CRATE_NODE,
        QUAY_LANTERN_CRATE_NODE,
        QUAY_SHED_NODE,
        QUAY_SPOT_NODE,
        QUAY_LANTERN_NODE,
        QUAY_SUN_NODE,
        QUAY_SKYLIGHT_NODE,
        QUAY_CANVAS_RAMP_NODE,
        QUAY_CANVAS_NOISE_NODE,
        QUAY_CANVAS_TEXTURE_NODE,
        QUAY_CANVAS_TINT_NODE,
        QUAY_CANVAS_MATERIAL_NODE,
        QUAY_CANVAS_IMAGE_NODE,
        QUAY_CANVAS_NODE,
        QUAY_BOLLARD_NODE,
        QUAY_TRACED_SPOT_NODE,
    };
    constexpr int QUAY_SPOT_LAST_FRAME = 383;
    // Timeline frames from the section's start 5121: with the spot light, and later without it.
    constexpr int QUAY_FRAME_WITH_SPOT = 5121 + 192;
    constexpr int QUAY_FRAME_WITHOUT_SPOT = 5121 + 576;
    // The quay's top is the plane y = 0. Crates stand on it: centre and half extents.
    constexpr glm::vec3 QUAY_CAMERA_POSITION{0.0f, 9.0f, 12.0f};
    // Looking down at the quay's middle, the origin: a turn about x only, -atan(9 / 12) in degrees.
    constexpr float QUAY_CAMERA_PITCH = -36.869898f;
    // A PCF-shadowed spot shining straight down, its crate on its left.
    constexpr glm::vec3 QUAY_SPOT_POSITION{4.0f, 4.5f, 1.5f};
    constexpr glm::vec3 QUAY_SPOT_CRATE_CENTRE{2.4f, 0.75f, 1.5f};
    constexpr glm::vec3 QUAY_SPOT_CRATE_EXTENT{0.5f, 0.75f, 0.5f};
    // Full cone angles in degrees.
    constexpr float QUAY_SPOT_INNER_ANGLE = 40.0f;
    constexpr float QUAY_SPOT_OUTER_ANGLE = 80.0f;
    // An MSM-shadowed point light low over the quay, its crate on its left.
    constexpr glm::vec3 QUAY_LANTERN_POSITION{-4.0f, 2.2f, 1.5f};
    constexpr glm::vec3 QUAY_LANTERN_CRATE_CENTRE{-5.4f, 0.5f, 1.5f};
    constexpr glm::vec3 QUAY_LANTERN_CRATE_EXTENT{0.4f, 0.5f, 0.4f};
    // The low sun: the direction it shines along, and the tall shed at the back whose shadow it
    // throws towards the camera.
    constexpr glm::vec3 QUAY_SUN_DIRECTION{0.5f, -0.70710678f, 0.5f};
    constexpr glm::vec3 QUAY_SHED_CENTRE{-2.0f, 1.5f, -6.0f};
    constexpr glm::vec3 QUAY_SHED_EXTENT{1.2f, 1.5f, 1.0f};
    // The painted canvas at the quay's front: a box whose face facing the camera shows a texture
    // node's own texture, made without an image by a colour ramp from QUAY_CANVAS_LEFT_COLOUR
    // (texture u = 0) to QUAY_CANVAS_RIGHT_COLOUR (u = 1) lightly darkened by noise, then tinted by
    // a colour filter whose blend amount is keyed from 0 at the layer's frame 0 to 1 at its
    // last frame. An image material component maps it by UV, into albedo and emissivity, so the
    // face shows it whatever light falls on it.
    constexpr glm::vec3 QUAY_CANVAS_CENTRE{0.5f, 0.8f, 5.0f};
    constexpr glm::vec3 QUAY_CANVAS_EXTENT{1.6f, 0.8f, 0.3f};
    constexpr glm::vec4 QUAY_CANVAS_LEFT_COLOUR{0.1f, 0.3f, 1.0f, 1.0f};
    constexpr glm::vec4 QUAY_CANVAS_RIGHT_COLOUR{1.0f, 0.55f, 0.05f, 1.0f};
    // Multiplied in by the keyed amount: keeps red, takes most of green and blue.
    constexpr glm::vec4 QUAY_CANVAS_TINT{1.0f, 0.15f, 0.15f, 1.0f};
    // The noise's share of the texels, multiplied in.
    constexpr float QUAY_CANVAS_NOISE_AMOUNT = 0.2f;
    // The mooring bollard at the quay's back right, and the lamp above it whose shadows are traced
    // through the scene's triangles rather than drawn into a map: a spot shining straight down
    // beside the bollard, short enough in reach and cone to light nothing that the other lights'
    // shadows are judged by. Its node is in range over the same frames as the harbour lamp's.
    constexpr glm::vec3 QUAY_BOLLARD_CENTRE{4.2f, 0.6f, -4.0f};
    constexpr glm::vec3 QUAY_BOLLARD_EXTENT{0.35f, 0.6f, 0.35f};
    constexpr glm::vec3 QUAY_TRACED_SPOT_POSITION{5.5f, 3.5f, -4.0f};
    constexpr int QUAY_TRACED_SPOT_LAST_FRAME = QUAY_SPOT_LAST_FRAME;
    // Adds the quay's nodes to the layer whose root node has the id firstId; length is the
    // layer's frame count.
    void AddQuayScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId, int length);

    // Clones along the quay, in the quay's layer from QUAY_CLONES_FIRST_FRAME to the layer's end,
    // after every frame the quay's own shots are taken at: lanterns that glow by themselves,
    // carried along a five-point spline laid on the quay by a spline affector that spreads one
    // lantern into QUAY_LANTERN_COUNT copies and moves them along the curve with a keyed offset; a
    // grid of glowing crates that a randomize affector shifts, turns and sizes; and a float moved
    // by the camera "WatchCamera" of the motion model's animation "Drift" through an animation
    // source affector. The lantern, the crate and the float are drawn only through their clones.
    // Node ids are the layer's first id plus these offsets, past the quay's own.
    enum QuayClonesNode : unsigned
    {
        QUAY_CLONES_SPLINE_NODE = 40,
        // The five spline points take the ids from here on.
        QUAY_CLONES_SPLINE_POINT_NODE,
        QUAY_CLONES_LANTERN_CLONER_NODE = QUAY_CLONES_SPLINE_POINT_NODE + 5,
        QUAY_CLONES_LANTERN_MATERIAL_NODE,
        QUAY_CLONES_LANTERN_NODE,
        QUAY_CLONES_LANTERN_AFFECTOR_NODE,
        QUAY_CLONES_CRATE_CLONER_NODE,
        QUAY_CLONES_CRATE_MATERIAL_NODE,
        QUAY_CLONES_CRATE_NODE,
        QUAY_CLONES_CRATE_GRID_NODE,
        QUAY_CLONES_CRATE_RANDOMIZE_NODE,
        QUAY_CLONES_FLOAT_CLONER_NODE,
        QUAY_CLONES_FLOAT_MATERIAL_NODE,
        QUAY_CLONES_FLOAT_NODE,
        QUAY_CLONES_FLOAT_SOURCE_NODE,
    };
    constexpr int QUAY_CLONES_FIRST_FRAME = 640;
    // Timeline frames from the section's start 5121: the lanterns seen twice, moved along the
    // curve between the two.
    constexpr int QUAY_CLONES_FRAME_FIRST = 5121 + 680;
    constexpr int QUAY_CLONES_FRAME_SECOND = 5121 + 740;
    // The curve's points on the quay, each with its tangent along +x of this length; the curve's
    // length as the spline node gives it, in the units of the affector's offset.
    constexpr glm::vec3 QUAY_SPLINE_POINTS[5] = {
        {-7.0f, 0.0f, -0.6f}, {-3.5f, 0.0f, -2.0f}, {0.0f, 0.0f, -1.2f}, {3.5f, 0.0f, -2.0f}, {7.0f, 0.0f, -0.6f}};
    constexpr float QUAY_SPLINE_TANGENT_LENGTH = 3.5f;
    constexpr float QUAY_SPLINE_LENGTH = 16.0f;
    // The lanterns' cloner: the lanterns hang this far above the curve, which is also where the
    // hidden source lantern would be drawn.
    constexpr glm::vec3 QUAY_LANTERN_CLONER_POSITION{0.0f, 1.5f, 0.0f};
    constexpr float QUAY_LANTERN_HALF_SIZE = 0.12f;
    constexpr unsigned QUAY_LANTERN_COUNT = 8;
    // The stretch of the curve the lanterns cover, and their offset along it, keyed linearly from
    // the first frame of the clones to the layer's last frame.
    constexpr float QUAY_LANTERN_EXTENTS = 7.0f;
    constexpr float QUAY_LANTERN_OFFSET_FIRST = 4.0f;
    constexpr float QUAY_LANTERN_OFFSET_LAST = 12.0f;
    constexpr float QUAY_LANTERN_COLOUR[3] = {1.0f, 0.85f, 0.3f};
    // The crates: a QUAY_CRATE_GRID grid of this size about the cloner, each crate of these half
    // extents, shifted by up to QUAY_CRATE_POSITION_VARIANCE and turned by up to
    // QUAY_CRATE_TURN_VARIANCE degrees about y.
    constexpr glm::vec3 QUAY_CRATE_CLONER_POSITION{5.6f, 0.2f, 0.6f};
    constexpr glm::vec3 QUAY_CRATE_GRID{3.0f, 1.0f, 3.0f};
    constexpr glm::vec3 QUAY_CRATE_GRID_SIZE{3.0f, 0.0f, 4.2f};
    constexpr glm::vec3 QUAY_CRATE_HALF_EXTENT{0.3f, 0.2f, 0.3f};
    constexpr glm::vec3 QUAY_CRATE_POSITION_VARIANCE{0.2f, 0.0f, 0.2f};
    constexpr float QUAY_CRATE_TURN_VARIANCE = 20.0f;
    constexpr float QUAY_CRATE_COLOUR[3] = {0.1f, 1.0f, 0.2f};
    // The float: the affector's own translation puts the camera's path, along z from 10 to 6 in
    // each two seconds of the layer, onto the quay in view; the source float would be drawn at
    // the origin.
    constexpr glm::vec3 QUAY_FLOAT_OFFSET{-2.6f, 0.3f, -6.5f};
    constexpr float QUAY_FLOAT_HALF_SIZE = 0.25f;
    constexpr float QUAY_FLOAT_COLOUR[3] = {0.1f, 0.3f, 1.0f};
    // Adds the clones' nodes to the quay's layer, whose root node has the id firstId; length is the
    // layer's frame count. The float plays the motion model of the asset modelAssetId, which the
    // project holds once for every layer that plays it.
    void AddQuayClonesScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId, int length,
                            unsigned modelAssetId);

    // A buoy light in the fog, in the "Fog" section's layer up to the fog bank (layer frames 0 to
    // FOG_BANK_FIRST_FRAME - 1): a camera on an amber sphere against grey-blue fog, cut out by a
    // dissolve whose amount a ramp raises from 0 to 1 over the whole layer. Node ids are the
    // layer's first id plus these offsets.
    enum FogNode : unsigned
    {
        FOG_CAMERA_NODE = 2,
        FOG_TRANSFORM_NODE,
        FOG_MATERIAL_NODE,
        FOG_GEOMETRY_NODE,
        FOG_DISSOLVE_NODE,
        FOG_RAMP_NODE,
        FOG_BACKGROUND_NODE,
    };
    // Timeline frames from the section's start 2817: the light still whole, and later gone.
    constexpr int FOG_FRAME_LIT = 2817 + 96;
    constexpr int FOG_FRAME_DISSOLVED = 2817 + 672;
    // Adds the fog's nodes to the layer whose root node has the id firstId; length is the
    // layer's frame count.
    void AddFogScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId, int length);

    // A fog bank drifting over the harbour at night, in the "Fog" section's layer after the buoy
    // light (layer frames FOG_BANK_FIRST_FRAME to the layer's end): a camera over dark water and a
    // particle-system node whose two 3D shape emitters, the same box over the water, let out
    // long-lived particles that drift slowly outward from its middle: many faint ones for the fog
    // and fewer opaque ones for its threads. A density shader colours them through
    // a ramp from dark grey-blue where they are sparse to pale grey where they crowd; a lighting
    // node lights them with a shadowed spot above the bank, marching its light through their
    // density so that the bank shadows itself and the water below it. A point renderer draws the
    // fog's particles as soft blobs, and a line renderer joins close neighbours among the threads'
    // particles with faint lines over the layer's frames FOG_BANK_FIRST_FRAME to
    // FOG_BANK_LINES_LAST_FRAME only. Node ids are the layer's
    // first id plus these offsets, past the buoy light's own.
    enum FogBankNode : unsigned
    {
        FOG_BANK_CAMERA_NODE = 16,
        FOG_BANK_BACKGROUND_NODE,
        FOG_BANK_WATER_MATERIAL_NODE,
        FOG_BANK_WATER_NODE,
        FOG_BANK_SPOT_NODE,
        FOG_BANK_SYSTEM_NODE,
        FOG_BANK_EMITTER_NODE,
        FOG_BANK_RAMP_NODE,
        FOG_BANK_DENSITY_NODE,
        FOG_BANK_LIGHTING_NODE,
        FOG_BANK_POINT_RENDERER_NODE,
        FOG_BANK_LINE_RENDERER_NODE,
        FOG_BANK_THREAD_EMITTER_NODE,
    };
    // The last bar of the section.
    constexpr int FOG_BANK_FIRST_FRAME = 704;
    // The timeline frame the fog bank's first frame falls on, from the section's start 2817.
    constexpr int FOG_BANK_START_FRAME = 2817 + FOG_BANK_FIRST_FRAME;
    // The lines are drawn up to here, two seconds into the scene; the bank drifts on without them.
    constexpr int FOG_BANK_LINES_LAST_FRAME = FOG_BANK_FIRST_FRAME + 48;
    // Looking a little down at the bank from the quay's edge.
    constexpr glm::vec3 FOG_BANK_CAMERA_POSITION{0.0f, 2.0f, 9.0f};
    constexpr float FOG_BANK_CAMERA_PITCH = -6.0f;
    constexpr float FOG_BANK_CAMERA_FOV_Y = 45.0f;
    // The water is the plane y = 0. The emitter's box [-1, 1]^3 is placed about this centre and
    // scaled to these half extents; its particles leave from where they start, away from its
    // middle, at FOG_BANK_SPEED.
    constexpr glm::vec3 FOG_BANK_CENTRE{0.0f, 1.0f, 0.0f};
    constexpr glm::vec3 FOG_BANK_EXTENT{3.0f, 0.6f, 1.5f};
    constexpr float FOG_BANK_SPEED = 0.15f;
    constexpr float FOG_BANK_LIFE = 30.0f;
    constexpr float FOG_BANK_LIFE_VARIANCE = 5.0f;
    // 5000 fog particles and 1500 thread particles a second, in the emitter's units of 10000,
    // into a group of 100000.
    constexpr float FOG_BANK_EMISSION_RATE = 0.5f;
    constexpr float FOG_BANK_THREAD_EMISSION_RATE = 0.15f;
    constexpr unsigned FOG_BANK_MAX_PARTICLE_COUNT = 100000;
    // The density ramp, from sparse to crowded, multiplied into the emitted white.
    constexpr glm::vec4 FOG_BANK_SPARSE_COLOUR{0.25f, 0.3f, 0.4f, 1.0f};
    constexpr glm::vec4 FOG_BANK_DENSE_COLOUR{0.85f, 0.88f, 0.92f, 1.0f};
    // The emitted opacity of one blob: the bank grows opaque only where many overlap. The
    // threads' particles are opaque; their lines' own opacity makes them faint.
    constexpr float FOG_BANK_ALPHA = 0.03f;
    constexpr float FOG_BANK_PARTICLE_SIZE = 0.3f;
    // The spot above the bank, shining straight down.
    constexpr glm::vec3 FOG_BANK_SPOT_POSITION{0.0f, 6.0f, 0.0f};
    // Neighbours closer than this are joined, each particle to at most FOG_BANK_LINES_PER_PARTICLE
    // of them, by lines of this opacity.
    constexpr float FOG_BANK_LINE_CELL_SIZE = 0.4f;
    constexpr unsigned FOG_BANK_LINES_PER_PARTICLE = 4;
    constexpr float FOG_BANK_LINE_ALPHA = 0.15f;
    // Adds the fog bank's nodes to the fog's layer, whose root node has the id firstId; length is
    // the layer's frame count.
    void AddFogBankScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId, int length);

    // The boat at last light, in the "Last Light" section's layer: a camera on a near orange boat
    // and a far lighthouse chequered black and white, under a dusk-blue background in place of the
    // sky. Over the layer's frames 0 to BOAT_EFFECTS_LAST_FRAME only, a depth of field focuses on
    // the boat's mesh, the background replaces the sky and an overlay with nothing to show sits in
    // the camera's chain. Node ids are the layer's first id plus these offsets.
    enum BoatNode : unsigned
    {
        BOAT_CAMERA_NODE = 2,
        BOAT_HULL_MATERIAL_NODE,
        BOAT_HULL_NODE,
        BOAT_TOWER_MATERIAL_NODE,
        BOAT_TOWER_CHEQUER_NODE,
        BOAT_TOWER_NODE,
        BOAT_DEPTH_OF_FIELD_NODE,
        BOAT_BACKGROUND_NODE,
        BOAT_OVERLAY_NODE,
        BOAT_TWIN_MATERIAL_NODE,
        BOAT_TWIN_BOUNDS_NODE,
        BOAT_TWIN_SDF_NODE,
        BOAT_TWIN_FIELD_NODE,
        BOAT_TWIN_MESH_NODE,
    };
    constexpr int BOAT_EFFECTS_LAST_FRAME = 319;
    // Timeline frames of the one shot, from the section's start 5889: with the effects, and later
    // without them.
    constexpr int BOAT_FRAME_WITH_EFFECTS = 5889 + 160;
    constexpr int BOAT_FRAME_PLAIN = 5889 + 480;
    // The background's colour and intensity: what the sky shows while it is in range.
    constexpr float BOAT_BACKGROUND_COLOUR[3] = {0.1f, 0.15f, 0.3f};
    constexpr float BOAT_BACKGROUND_INTENSITY = 0.6f;
    // The boat's twin: the distance field of the boat's own mesh, moved up by BOAT_TWIN_OFFSET and
    // meshed by a procedural mesh node over a bounding-box node around it, glowing in its own
    // colour over the whole layer. Box meshes span -1 to 1, so the hull is its centre plus or minus
    // its half extent.
    constexpr glm::vec3 BOAT_HULL_CENTRE{0.6f, -0.85f, -4.0f};
    constexpr glm::vec3 BOAT_HULL_HALF_EXTENT{1.2f, 0.3f, 0.05f};
    constexpr glm::vec3 BOAT_TWIN_OFFSET{0.0f, 1.0f, 0.0f};
    constexpr float BOAT_TWIN_COLOUR[3] = {0.1f, 0.9f, 0.75f};
    // Adds the boat's nodes to the layer whose root node has the id firstId; length is the
    // layer's frame count.
    void AddBoatScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId, int length);

    // The tide, in the "Tide" section's layer: a camera on a glowing box, bobbed by a sine and
    // spun about its vertical axis by a time modifier, beside the motion model "MotionModel.gltf"
    // playing its animation "Drift", which lifts the buoy, glowing in another colour. Node ids are
    // the layer's first id plus these offsets; the model's asset id is the layer's first id too.
    enum TideNode : unsigned
    {
        TIDE_CAMERA_NODE = 2,
        TIDE_BACKGROUND_NODE,
        TIDE_BOX_TRANSFORM_NODE,
        TIDE_BOB_NODE,
        TIDE_SPIN_NODE,
        TIDE_BOX_MATERIAL_NODE,
        TIDE_BOX_NODE,
        TIDE_MODEL_MATERIAL_NODE,
        TIDE_MODEL_NODE,
    };
    constexpr const char* TIDE_MODEL_FILE = "MotionModel.gltf";
    constexpr const char* TIDE_MODEL_ANIMATION = "Drift";
    constexpr float TIDE_CAMERA_POSITION[3] = {0.0f, 0.0f, 8.0f};
    constexpr float TIDE_CAMERA_FOV_Y = 40.0f;
    // The box: a cube from -1 to 1 under its transform node's scale, about the authored position,
    // which the bob adds y = amplitude * sin(2 pi (f + phase) / wavelength) to at layer frame f,
    // while the spin adds f * rate / 24 degrees about y.
    constexpr float TIDE_BOX_POSITION[3] = {-2.2f, 0.3f, 0.0f};
    constexpr float TIDE_BOX_SCALE = 0.8f;
    constexpr float TIDE_BOB_AMPLITUDE = 1.2f;
    constexpr float TIDE_BOB_WAVELENGTH = 100.0f;
    constexpr float TIDE_BOB_PHASE = 0.0f;
    constexpr float TIDE_SPIN_DEGREES_PER_SECOND = 60.0f;
    // The model node's own placement, under which the animation moves the meshes.
    constexpr float TIDE_MODEL_POSITION[3] = {1.0f, -2.0f, 0.0f};
    constexpr float TIDE_MODEL_SCALE = 2.0f;
    // Timeline frames of the two moments seen, from the section's start 769: the box low in the
    // swell and the buoy high near the end of its loop, then the box high, turned on, and the buoy
    // low as its loop starts again.
    constexpr int TIDE_FRAME_FIRST = 769 + 476;
    constexpr int TIDE_FRAME_SECOND = 769 + 530;
    // The tide's nodes are in range up to here; the fountain takes the layer's later frames.
    constexpr int TIDE_LAST_FRAME = 639;
    // Adds the tide's nodes and its model asset to the layer whose root node has the id firstId;
    // length is the layer's frame count.
    void AddTideScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId, int length);

    // The fountain on the quay, in the "Tide" section's layer after the tide (layer frames
    // FOUNTAIN_FIRST_FRAME to the layer's end): a camera on a stone basin standing on the quay at
    // night, lit by a lamp beside it, and the fountain's spray: a particle-system node whose 3D
    // shape emitter, a narrow cone on the middle of the basin's top pointing up, sends
    // water-coloured particles up at FOUNTAIN_SPEED; the velocity-age curve slows them, turns them
    // round halfway through their lives and brings them back down into the basin. A point
    // renderer draws them over the layer's frames FOUNTAIN_FIRST_FRAME to FOUNTAIN_DRAWN_LAST_FRAME
    // only: after those the spray goes on unseen. A property shader darkens the drops through a
    // ramp by their age, and over the layer's frames FOUNTAIN_FIRST_FRAME to
    // FOUNTAIN_LIT_LAST_FRAME a lighting node lights them with a shadowed spot behind and above
    // the basin, so that the spray's shadow falls on the quay in front of it. Node ids are the
    // layer's first id plus these offsets, past the tide's own.
    enum FountainNode : unsigned
    {
        FOUNTAIN_CAMERA_NODE = 16,
        FOUNTAIN_BACKGROUND_NODE,
        FOUNTAIN_STONE_NODE,
        FOUNTAIN_QUAY_NODE,
        FOUNTAIN_BASIN_MATERIAL_NODE,
        FOUNTAIN_BASIN_NODE,
        FOUNTAIN_LAMP_NODE,
        FOUNTAIN_MOON_NODE,
        FOUNTAIN_SYSTEM_NODE,
        FOUNTAIN_EMITTER_NODE,
        FOUNTAIN_RENDERER_NODE,
        FOUNTAIN_SPOT_NODE,
        FOUNTAIN_AGE_RAMP_NODE,
        FOUNTAIN_AGE_SHADER_NODE,
        FOUNTAIN_LIGHTING_NODE,
    };
    constexpr int FOUNTAIN_FIRST_FRAME = TIDE_LAST_FRAME + 1;
    // The timeline frame the fountain's first frame falls on, from the section's start 769.
    constexpr int FOUNTAIN_START_FRAME = 769 + FOUNTAIN_FIRST_FRAME;
    // Looking a little down at the basin, with room above the spray.
    constexpr glm::vec3 FOUNTAIN_CAMERA_POSITION{0.0f, 2.2f, 11.0f};
    constexpr float FOUNTAIN_CAMERA_PITCH = -4.0f;
    constexpr float FOUNTAIN_CAMERA_FOV_Y = 40.0f;
    // The quay's top is the plane y = 0; the basin is a low box on it, centre and half extents.
    constexpr glm::vec3 FOUNTAIN_BASIN_CENTRE{0.0f, 0.35f, 0.0f};
    constexpr glm::vec3 FOUNTAIN_BASIN_EXTENT{1.0f, 0.35f, 1.0f};
    // The emitter's cone has its apex at the origin and opens along +y to a base of radius 1 at
    // y = 1; placed with its apex on the basin's top and squeezed to this scale, its particles
    // start within it and leave along it, away from the apex.
    constexpr glm::vec3 FOUNTAIN_NOZZLE{0.0f, 0.7f, 0.0f};
    constexpr glm::vec3 FOUNTAIN_CONE_SCALE{0.15f, 0.3f, 0.15f};
    constexpr float FOUNTAIN_SPEED = 2.6f;
    // The speed's scale over a particle's age: up at full speed, at rest halfway, and back down a
    // little faster than it rose, so that it ends below the nozzle, inside the basin.
    constexpr glm::vec4 FOUNTAIN_VELOCITY_AGE_COEFFICIENTS{1.0f, 1.0f, -1.0f, -1.4f};
    constexpr float FOUNTAIN_LIFE = 2.5f;
    constexpr float FOUNTAIN_LIFE_VARIANCE = 0.5f;
    constexpr glm::vec4 FOUNTAIN_COLOUR{0.35f, 0.7f, 1.0f, 1.0f};
    // 2000 particles a second, in the emitter's units of 10000.
    constexpr float FOUNTAIN_EMISSION_RATE = 0.2f;
    constexpr unsigned FOUNTAIN_MAX_PARTICLE_COUNT = 25000;
    // The points' side in world units: a couple of pixels of the show's smallest window.
    constexpr float FOUNTAIN_PARTICLE_SIZE = 0.08f;
    constexpr float FOUNTAIN_PARTICLE_SIZE_VARIANCE = 0.02f;
    constexpr int FOUNTAIN_DRAWN_LAST_FRAME = 975;
    // A timeline frame of the layer's end, after the renderer's last frame, while the spray goes on.
    constexpr int FOUNTAIN_FRAME_UNDRAWN = 769 + 1000;
    // The spot: behind the basin and above the spray, turned about x from straight down towards
    // the camera, so that it throws the plume's shadow forward onto the quay.
    constexpr glm::vec3 FOUNTAIN_SPOT_POSITION{0.0f, 4.0f, -3.0f};
    constexpr float FOUNTAIN_SPOT_PITCH = -125.0f;
    // The age ramp, from young to old drops, multiplied into the water colour.
    constexpr glm::vec4 FOUNTAIN_YOUNG_COLOUR{1.0f, 1.0f, 1.0f, 1.0f};
    constexpr glm::vec4 FOUNTAIN_OLD_COLOUR{0.5f, 0.6f, 0.85f, 1.0f};
    // The lighting node is in range up to here, before the run to FOUNTAIN_FRAME_UNDRAWN starts.
    constexpr int FOUNTAIN_LIT_LAST_FRAME = 895;
    // Adds the fountain's nodes to the tide's layer, whose root node has the id firstId; length is
    // the layer's frame count.
    void AddFountainScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId, int length);

    // The project text, or an empty text when the writer fails.
    std::string BuildShow();

    // The scene of the first section's layer, from its node id firstId + 2: a 4:3 camera on a box,
    // a sphere and a plane that glow red, green and blue without light, and a shape that no link
    // leads to, which must not draw.
    void AddFoundationScene(Runtime::Internal::Project& project, uint firstId);

    // The gallery of section "Harbour Lights", over the layer's frames 0 to GALLERY_LAST_FRAME: a
    // camera and a row of spheres whose Voronoi, gradient, striped code and colour components
    // write their emissive channel. The nodes take the ids from firstId + 2 of the layer's node
    // map, below firstId + TERRAIN_CAMERA_NODE.
    void AddGallery(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint firstId,
                    int length);
    constexpr int GALLERY_LAST_FRAME = 319;
    // A timeline frame of the gallery, from the section's start 1793.
    constexpr int GALLERY_FRAME = 1793 + 256;

    // A wet quay at night, in the "Harbour Lights" section's layer after the gallery (layer frames
    // WET_QUAY_FIRST_FRAME to WET_QUAY_LAST_FRAME): a camera low over a dark, glossy quay that runs
    // away from it along a harbour wall to the water, crates stacked against the wall, a lamp on a
    // post with a glowing head, and far out across the water a breakwater with the harbour's lights
    // on it, under a night sky whose skylight reaches every open face. Over the layer's frames
    // WET_QUAY_FIRST_FRAME to WET_QUAY_EFFECTS_LAST_FRAME only, screen-space reflections let the
    // wet stone mirror the lamp, ambient occlusion darkens the corners about the crates, and fog
    // of WET_QUAY_FOG_COLOUR thickens with distance past WET_QUAY_FOG_START, leaving the sky as it
    // is. Node ids are the layer's first id plus these offsets, past the terrain scene's own.
    enum WetQuayNode : unsigned
    {
        WET_QUAY_CAMERA_NODE = 38,
        WET_QUAY_BACKGROUND_NODE,
        WET_QUAY_SKYLIGHT_NODE,
        WET_QUAY_WET_STONE_NODE,
        WET_QUAY_GROUND_NODE,
        WET_QUAY_DRY_STONE_NODE,
        WET_QUAY_WALL_NODE,
        WET_QUAY_WOOD_NODE,
        // The crates take the ids from here on.
        WET_QUAY_CRATE_NODE,
        WET_QUAY_POST_NODE = WET_QUAY_CRATE_NODE + 3,
        WET_QUAY_GLASS_NODE,
        WET_QUAY_LAMP_HEAD_NODE,
        WET_QUAY_LAMP_NODE,
        WET_QUAY_WATER_MATERIAL_NODE,
        WET_QUAY_WATER_NODE,
        WET_QUAY_BREAKWATER_NODE,
        WET_QUAY_HARBOUR_GLOW_NODE,
        // The harbour's lights on the breakwater take the ids from here on.
        WET_QUAY_HARBOUR_LIGHT_NODE,
        WET_QUAY_SSR_NODE = WET_QUAY_HARBOUR_LIGHT_NODE + 3,
        WET_QUAY_SSAO_NODE,
        WET_QUAY_FOG_NODE,
    };
    constexpr unsigned WET_QUAY_CRATE_COUNT = 3;
    constexpr unsigned WET_QUAY_HARBOUR_LIGHT_COUNT = 3;
    constexpr int WET_QUAY_FIRST_FRAME = GALLERY_LAST_FRAME + 1;
    // The reflections, the ambient occlusion and the fog are on up to here; the scene's later
    // frames are the same shot without them.
    constexpr int WET_QUAY_EFFECTS_LAST_FRAME = 447;
    constexpr int WET_QUAY_LAST_FRAME = 511;
    // Timeline frames of the one shot, from the section's start 1793: with the effects, and later
    // without them.
    constexpr int WET_QUAY_FRAME_WITH_EFFECTS = 1793 + 384;
    constexpr int WET_QUAY_FRAME_PLAIN = 1793 + 480;
    // Looking along the quay, towards -z, a little down.
    constexpr glm::vec3 WET_QUAY_CAMERA_POSITION{0.0f, 1.5f, 8.0f};
    constexpr float WET_QUAY_CAMERA_PITCH = -8.0f;
    constexpr float WET_QUAY_CAMERA_FOV_Y = 40.0f;
    // The quay's top is the plane y = 0, a rectangle about this centre with these half extents;
    // the harbour water lies lower, all around it and out to the breakwater.
    constexpr glm::vec3 WET_QUAY_GROUND_CENTRE{-1.0f, 0.0f, -10.0f};
    constexpr glm::vec3 WET_QUAY_GROUND_EXTENT{4.0f, 1.0f, 20.0f};
    constexpr float WET_QUAY_WATER_LEVEL = -0.6f;
    // The night sky's light, which reaches every face that nothing shades from it.
    constexpr float WET_QUAY_SKYLIGHT_INTENSITY = 1.5f;
    // The wall along the quay's left: its face towards the quay is the plane x = -3. Boxes are
    // given by their centres and half extents.
    constexpr glm::vec3 WET_QUAY_WALL_CENTRE{-3.5f, 1.25f, -10.0f};
    constexpr glm::vec3 WET_QUAY_WALL_EXTENT{0.5f, 1.25f, 20.0f};
    // The crates against the wall: two on the quay and a small one on top of the nearer.
    constexpr glm::vec3 WET_QUAY_CRATE_CENTRES[WET_QUAY_CRATE_COUNT] = {
        {-2.45f, 0.55f, -1.0f}, {-2.6f, 0.4f, -3.2f}, {-2.6f, 1.45f, -0.9f}};
    constexpr glm::vec3 WET_QUAY_CRATE_EXTENTS[WET_QUAY_CRATE_COUNT] = {
        {0.55f, 0.55f, 0.55f}, {0.4f, 0.4f, 0.4f}, {0.35f, 0.35f, 0.35f}};
    // The lamp on the quay's right: a thin post, a glowing head on it and the light just below it.
    constexpr glm::vec3 WET_QUAY_POST_CENTRE{2.2f, 1.4f, -4.0f};
    constexpr glm::vec3 WET_QUAY_POST_EXTENT{0.08f, 1.4f, 0.08f};
    constexpr glm::vec3 WET_QUAY_LAMP_HEAD_CENTRE{2.2f, 3.0f, -4.0f};
    constexpr float WET_QUAY_LAMP_HEAD_RADIUS = 0.25f;
    constexpr glm::vec3 WET_QUAY_LAMP_POSITION{2.2f, 2.75f, -4.0f};
    // The lamp's full cone angles in degrees: it lights the quay around the post only.
    constexpr float WET_QUAY_LAMP_INNER_ANGLE = 90.0f;
    constexpr float WET_QUAY_LAMP_OUTER_ANGLE = 110.0f;
    constexpr float WET_QUAY_LAMP_COLOUR[3] = {1.0f, 0.75f, 0.4f};
    // The breakwater across the harbour's mouth, far out, and the lights along its top.
    constexpr glm::vec3 WET_QUAY_BREAKWATER_CENTRE{0.0f, 0.4f, -60.0f};
    constexpr glm::vec3 WET_QUAY_BREAKWATER_EXTENT{40.0f, 1.0f, 1.0f};
    constexpr glm::vec3 WET_QUAY_HARBOUR_LIGHTS[WET_QUAY_HARBOUR_LIGHT_COUNT] = {
        {-1.0f, 1.6f, -60.0f}, {7.0f, 1.6f, -60.0f}, {15.0f, 1.6f, -60.0f}};
    constexpr glm::vec3 WET_QUAY_HARBOUR_LIGHT_EXTENT{0.3f, 0.6f, 0.3f};
    // The fog: its colour, with no sun in it at night, and the distance from the eye where it starts.
    constexpr glm::vec3 WET_QUAY_FOG_COLOUR{0.3f, 0.34f, 0.42f};
    constexpr float WET_QUAY_FOG_START = 12.0f;
    // Adds the wet quay's nodes to the gallery's layer, whose root node has the id firstId.
    void AddWetQuayScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId);

    // The harbour at night, in the "Harbour Lights" section's layer after the wet quay (layer
    // frames TERRAIN_FIRST_FRAME to the layer's end): a terrain whose heights are choppy ocean
    // waves from an ocean generator plus long swells from a noise generator, dark water under a
    // dusk sky lit by warm harbour lamps and a faint moon, and above it a glowing buoy, a sphere
    // whose surface a noise displacer moves in and out. The camera skims the water first and
    // then climbs high above it. Node ids are the layer's first id plus these offsets.
    enum TerrainSceneNode : unsigned
    {
        TERRAIN_CAMERA_NODE = 24,
        TERRAIN_BACKGROUND_NODE,
        TERRAIN_WATER_MATERIAL_NODE,
        TERRAIN_NODE,
        TERRAIN_OCEAN_NODE,
        TERRAIN_SWELL_NODE,
        TERRAIN_BUOY_MATERIAL_NODE,
        TERRAIN_BUOY_NODE,
        TERRAIN_BUOY_DISPLACER_NODE,
        TERRAIN_BUOY_NOISE_NODE,
        TERRAIN_MOON_NODE,
        TERRAIN_LAMP_NODE,
    };
    // The harbour lamps, warm point lights low over the water, take the ids from here on.
    constexpr unsigned TERRAIN_LAMP_COUNT = 3;
    constexpr int TERRAIN_FIRST_FRAME = WET_QUAY_LAST_FRAME + 1;
    // Timeline frames from the section's start 1793: the camera low over the water, and later
    // high above it.
    constexpr int TERRAIN_FRAME_LOW = 1793 + 640;
    constexpr int TERRAIN_FRAME_HIGH = 1793 + 960;
    // The terrain's square [-100, 100]^2 under this horizontal scale, about the origin.
    constexpr float TERRAIN_HORIZONTAL_SCALE = 0.5f;
    // The buoy: a sphere of this radius before the displacement, about this centre.
    constexpr glm::vec3 TERRAIN_BUOY_CENTRE{-3.0f, 5.0f, 26.0f};
    constexpr float TERRAIN_BUOY_RADIUS = 1.2f;
    // Adds the terrain scene's nodes to the gallery's layer, whose root node has the id firstId;
    // length is the layer's frame count.
    void AddTerrainScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId, int length);

    ErrorCode WriteShow(const char* root, const std::string& text);
} // namespace DataGenerator
