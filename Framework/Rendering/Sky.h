#pragma once

#include "Error.h"
#include "Scene.h"
#include "TypeRecord.h"

#include <glm/vec3.hpp>

namespace Rendering
{
    class TextureCube;

    // Draws a sky as a full-screen quad: the procedural scattering model, or the sky's HDRI.
    class SkyRenderer
    {
    public:
        // The caller has made a pipeline state current whose kernel is DrawSky. Draws nothing
        // through an orthographic camera.
        static ErrorCode Draw(const Sky& sky);
        // The direction of the sun from its two [0, 1] parameters.
        static glm::vec3 ComputeSunPosition(float azimuth, float elevation);
    };

    // Keeps the image-based-lighting cube maps in step with the scene's first sky: they are
    // rendered again only when that sky changes.
    class ProbeRenderer
    {
    public:
        static constexpr uint PROBE_SIZE = 512;

        static ProbeRenderer& GetInstance();

        ErrorCode prepare(Scene& scene);

        // Fills every level of `probe` below the first from the level above it, each texel the
        // mean of the four under it, as the driver's mipmap generation would. The player's first
        // mipmap generation compiled the driver's blit anew at every start (about 80 ms), where
        // this program's machine code comes from the caches.
        static ErrorCode DownsampleProbe(TextureCube& probe);

        // The camera that renders cube face `face` (0 to 5, in GL face order) from the origin.
        static Camera GetProbeCamera(uint face);

        // The intensity of the scene's first sky, as the shaders' SkylightIntensity.
        static float s_skylightIntensity;
    };
} // namespace Rendering

REFLECT_TYPE(Rendering::SkyRenderer, "Rendering::SkyRenderer");
REFLECT_TYPE(Rendering::ProbeRenderer, "Rendering::ProbeRenderer");
