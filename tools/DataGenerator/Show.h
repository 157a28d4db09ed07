#pragma once

// The show "Media/HarbourLight.sarnu", the project that the player loads: the music as its track,
// playback from frame 1 to a little past the player's quit frame 6527, and one layer per section of
// the music (MusicSections.h), each with its root node and a logic node whose Number and Vector
// bindings are keyframed over the section. It is written by the engine's own project writer, so
// the committed file is in the writer's form: loading and storing it gives the same bytes.

#include "Error.h"
#include "Runtime/Internal/Project.h"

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

    // The lighthouse lamp, in the "Lighthouse" section's layer: a camera on a bright orange lamp in
    // a dark room, with a glow and a grey grade on the camera over the layer's frames 0 to
    // LAMP_EFFECTS_LAST_FRAME only. Node ids are the layer's first id plus these offsets.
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
    constexpr int LAMP_EFFECTS_LAST_FRAME = 767;
    // Timeline frames of the one shot, from the section's start 3585: with the glow and grade, and
    // later without them.
    constexpr int LAMP_FRAME_WITH_EFFECTS = 3585 + 384;
    constexpr int LAMP_FRAME_PLAIN = 3585 + 1152;
    // Adds the lamp's nodes to the layer whose root node has the id firstId; length is the
    // layer's frame count.
    void AddLampScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId, int length);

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
    // Adds the tide's nodes and its model asset to the layer whose root node has the id firstId;
    // length is the layer's frame count.
    void AddTideScene(Runtime::Internal::Project& project, unsigned layerId, unsigned firstId, int length);

    // The project text, or an empty text when the writer fails.
    std::string BuildShow();

    // The scene of the first section's layer, from its node id firstId + 2: a 4:3 camera on a box,
    // a sphere and a plane that glow red, green and blue without light, and a shape that no link
    // leads to, which must not draw.
    void AddFoundationScene(Runtime::Internal::Project& project, uint firstId);

    // The gallery of section "Harbour Lights": a camera and a row of spheres whose Voronoi,
    // gradient, striped code and colour components write their emissive channel. The nodes take
    // the ids from firstId + 2 of the layer's node map.
    void AddGallery(Runtime::Internal::Project& project, Runtime::Internal::Project::NodeMap& nodes, uint firstId,
                    int length);

    ErrorCode WriteShow(const char* root, const std::string& text);
} // namespace DataGenerator
