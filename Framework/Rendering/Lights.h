#pragma once

#include "Error.h"
#include "Rendering/GeometryBuffer.h"

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include <atomic>

namespace Rendering
{
    class GpuTimer;
    struct BufferRange;

    // The lights of the deferred frame: gathered against the camera and sorted on the CPU,
    // uploaded into the light buffers, then binned by view depth and culled into the light lists
    // of 16 x 16-pixel tiles on the GPU. The frame runs the steps in this order:
    //   GatherLights (before the shadow maps), UploadLights (after the depth prepass),
    //   ClearTiles, CullLights.
    // Main thread only, with the GL context current and the G-buffer created.
    //
    // GPU contracts (the lighting shaders read them):
    // - s_tileBuffer: the light count of each tile, tiles row by row from the bottom left.
    // - s_lightListBuffer: tile t's lights at [t * s_maxLightCountPerTile, + count), indices into
    //   the sorted light buffers in no particular order; lights past the capacity are dropped.
    // - s_zBinBuffer: bin b covers view depths near + (far - near) * [b, b + 1) / 8192; it holds
    //   (first << 16) | last of the sorted lights overlapping it, 0xFFFF0000 when none does.
    // - s_depthBoundsBuffer: the least and greatest depth-buffer value of each tile.
    class LightCulling
    {
    public:
        static constexpr uint Z_BIN_COUNT = 8192;
        // A coarse tile is 8 x 8 tiles wide: the culling work is one item per light and
        // coarse tile, fanned out to the tiles by one group each.
        static constexpr uint LO_TILE_SIZE = 128;
        static constexpr uint LO_TILE_BIT_SHIFT = 3;
        static constexpr uint WORK_COUNT = 2;
        static constexpr uint MAX_CULLING_COUNT = 0x40000;
        // The light list of a bin that no light overlaps.
        static constexpr uint EMPTY_Z_BIN = 0xFFFF0000u;

        // The visible lights of the camera into GeometryBuffer::s_lights (sorted nearest
        // first), every enabled area light into s_areaLights with its area index for the frame,
        // the switch "USE_LTC", and the program values "ViewMatrix" and "ViewProjectionMatrix".
        // The first scene with lights makes both arrays; a scene without needs neither.
        static ErrorCode GatherLights(Scene& scene, const Camera& camera);
        // Packs and copies the light, cull and area-light records into their buffers, which the
        // first upload with a light makes. Reads the frame's shadow-caster and cascade tables,
        // so it runs after the shadow maps.
        static ErrorCode UploadLights();
        // Empties the light list of every tile; every frame, lights or not.
        static ErrorCode ClearTiles();
        // Z-bins (when hasZBins), per-tile depth bounds (when hasDepthBounds) and the tile light
        // lists (made by the first culling with a visible light), timed on the culling timer;
        // then the shadow mask reset to lit (ShadowMaps::ResetShadows) for the lighting system's
        // shadow casters. Without a visible light it only sets the timer's value to 0.
        static ErrorCode CullLights(bool hasZBins, bool hasDepthBounds, GpuTimer& cullingTimer);

        // The view-space sphere test of the gathering: false when the sphere lies wholly outside
        // one of the planes; a radius of exactly 0 (directional lights) is never culled.
        static bool IsSphereVisible(const glm::vec4 planes[6], const glm::vec3& center, float radius);
        // The four world-space corners of an area light, with the two-sided flag in w of corner 0.
        static GeometryBuffer::AreaLightRecord ComputeAreaLightRecord(const Light& light);
        // The nearest view depth of a light's sphere, the sort key of the light list.
        static float ComputeSortKey(const GeometryBuffer::VisibleLight& light) { return -light.m_z - light.m_radius; }

        static uint s_lightCount;
        static uint s_areaLightCount;

        // Parallel-for items over one record of the frame's light work.
        void gatherLight(uint index);
        void packLight(uint index);
        void packAreaLight(uint index);

        // Ascending sort keys; lights with equal keys keep no particular order.
        static void sortLights(GeometryBuffer::VisibleLight* lights, uint count);
        // count 64-byte items of the frame's constant pool; the empty range for none. The upload
        // takes one per area-light index handed out this frame, which covers every gathered one.
        static BufferRange allocateAreaLightConstants(uint count);

        const Light* m_sceneLights = nullptr;
        glm::mat4 m_viewMatrix{1.0f};
        glm::vec4 m_planes[6] = {};
        PackedLight* m_lightData = nullptr;
        glm::vec4* m_cullData = nullptr;
        GeometryBuffer::AreaLightRecord* m_areaLightData = nullptr;
        uint m_areaLightRecordCount = 0;
        // The only values the workers write; each on a line of its own, away from what they read.
        alignas(64) std::atomic<uint> m_lightCounter{0};
        alignas(64) std::atomic<uint> m_areaLightCounter{0};
    };
} // namespace Rendering

REFLECT_TYPE(Rendering::LightCulling, "Rendering::LightCulling");
