#pragma once

#include "Error.h"
#include "Rendering/GeometryBuffer.h"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <atomic>
#include <optional>
#include <vector>

namespace Rendering
{
    struct RenderInstance;

    // Six view-space planes (a, b, c, d) of a camera, a point inside a plane when
    // a x + b y + c z + d >= 0: the perspective planes of ComputeViewFrustumPlanes for half the
    // camera's field of view, the orthographic box whose half-extent is the eye-to-centre
    // distance, or six zero planes (nothing culled) for any other camera type.
    void ComputeCameraFrustumPlanes(const Camera& camera, glm::vec4 planes[6]);
    // A view-space box is outside when all eight corners lie behind one plane.
    bool IsBoxInFrustum(const glm::vec4 planes[6], const glm::vec3& boxMin, const glm::vec3& boxMax);

    // The shadow maps of the deferred frame: up to 16 shadow-casting lights each get a layered
    // depth texture (one layer for a spot light, four cascades for a directional light, six
    // faces for a point or area light) and, per layer, a shadow matrix written on the GPU.
    // Main thread only, with the GL context current and the G-buffer created.
    //
    // GPU contracts (the lighting shaders read them):
    // - ShadowMatrixBuffer element caster * 6 + layer: world position to the layer's shadow map
    //   coordinates, x and y in [0, 1] and z the depth stored there (ComputeShadowMatrix).
    // - ShadowSplitBuffer element = a directional caster's cascade slot: the far split depths of
    //   its four cascades as depth-buffer values of the main camera.
    // - ShadowAtlas[caster]: the caster's map, or the 1 x 1 dummy.
    // - ShadowBuffer: per pixel, one byte of visibility per caster index (layer i >> 2,
    //   channel i & 3), 1 when lit; ResetShadows marks it lit, each light's shadow caster
    //   writes its channel, the opaque shading reads it while "HAS_SHADOWS" is on.
    class ShadowMaps
    {
    public:
        static constexpr uint MAX_SHADOW_CASTER_COUNT = 16;
        static constexpr uint MAX_VIEW_COUNT = 6;
        static constexpr uint CASCADE_COUNT = 4;

        // After LightCulling::GatherLights: chooses the casters among the sorted visible lights,
        // updates the scene's shadow-map slots and renders every caster's views into its map,
        // with the current camera as the main camera. shadowInstances is the frame's second
        // instance list (RenderPass::AllocateSceneInstanceList); it is needed once a map is
        // drawn, and its absence then fails the frame.
        static ErrorCode DrawShadowMaps(Scene& scene, RenderInstance* shadowInstances);
        // After the depth prepass: every channel of GeometryBuffer::s_shadowBuffer lit, so that
        // a caster's channel that no shadow caster writes this frame shadows nothing rather
        // than keeping an older frame's shadow. Nothing without casters.
        static ErrorCode ResetShadows();

        // Step 1 of DrawShadowMaps on its own: the nearest 16 shadow casters, with their indices
        // in the scene's shadow-caster table.
        static void SelectShadowCasters();
        // The far ends of the four cascades as fractions of the camera's depth range.
        static void ComputeCascadeSplits(float near, float far, float splitParameter, float (&splits)[CASCADE_COUNT]);
        // The orthographic camera of the part [nearFraction, farFraction] of the main camera's
        // frustum (eight corners unprojected with its inverse view-projection), looking along
        // the light direction; its centre moves in steps of half its radius.
        static Camera ComputeCascadeCamera(const glm::mat4& viewProjectionInverse, float nearFraction,
                                           float farFraction, const glm::vec3& direction);
        // World position to shadow-map coordinates of a view: its view-projection followed by
        // the step from [-1, 1] to [0, 1] on every axis.
        static glm::mat4 ComputeShadowMatrix(const glm::mat4& viewProjection);
        // The shadow map side that a light gets: its size within the driver's limits, 0 when the
        // light asks for none. Sizes out of range are reported once per process.
        static uint GetShadowMapSize(const Light& light);
        // The depth-buffer value at the far end of a directional caster's last cascade, as
        // ShadowSplitBuffer holds it for the frame that DrawShadowMaps last drew; none for a
        // cascade slot whose cascades it did not place.
        static std::optional<float> GetCascadeReach(uint cascadeSlot);

        // Frames in a row that a slot's map (or, without casters, the shadow mask) goes unused
        // before its storage is given back: a light out of range for longer than that would hold
        // megabytes for the rest of the show, one back within it keeps its map.
        static constexpr uint IDLE_FRAMES_BEFORE_RELEASE = 8;

        // Divides every map's side while the application draws reduced turns (a warm-up that is
        // never shown): a map's programs are the same at any size. 1 otherwise.
        static uint s_sizeDivisor;

        // Dissolve order: instances without a dissolve shader first, the rest by record.
        static bool compareDissolveShaders(const RenderInstance& a, const RenderInstance& b);
        // Sorts a view's casters into that order, equal ones keeping their order, by keys made
        // once per caster rather than table lookups per comparison. Without room for the keys
        // the comparison sorts them, equal ones then in no particular order.
        static void SortShadowCasters(RenderInstance* instances, uint count);

        // Parallel-for item over one record of a shadow view's work.
        void gatherShadowInstance(uint index);
        // Whether the instance, its record filled, throws a shadow into this view.
        bool isShadowCaster(const Instance& instance, const RenderInstance& renderInstance) const;

        // Forgets what every layer of the atlas was drawn from, so that each is drawn again: for
        // storage made anew or given back.
        static void ForgetDrawnViews();

        // Per slot of GeometryBuffer::s_shadowAtlas and layer: the words that the layer's depths
        // were last drawn from (the map's texture and side, the light, the view, the vertex
        // store's writes and the casters' records), empty when it must be drawn. A view that
        // comes to the same words again keeps its depths rather than being drawn again.
        static std::vector<uint> s_drawnViews[Scene::SHADOW_MAP_SLOT_COUNT][MAX_VIEW_COUNT];
        // Per slot of GeometryBuffer::s_shadowAtlas and layer: a number no other drawing of any
        // layer has, given whenever the layer's depths are drawn, so that what is made from them
        // can tell that they are still those it was made from; 0 before the first.
        static uint64 s_layerVersions[Scene::SHADOW_MAP_SLOT_COUNT][MAX_VIEW_COUNT];
        static uint64 s_lastLayerVersion;
        // The version of a layer of one of the atlas' maps; 0 for any other texture or layer.
        static uint64 GetLayerVersion(const Texture2DArray& map, uint layer);

        // Per caster index: the light, and the map the shaders bind (the dummy without one).
        static const Light* s_shadowCasters[MAX_SHADOW_CASTER_COUNT];
        static Texture2DArray* s_shadowMaps[MAX_SHADOW_CASTER_COUNT];
        // Per slot of GeometryBuffer::s_shadowAtlas, and for GeometryBuffer::s_shadowBuffer: the
        // frames in a row that went by without them.
        static uint s_idleMapFrames[Scene::SHADOW_MAP_SLOT_COUNT];
        static uint s_idleMaskFrames;
        // What ShadowSplitBuffer holds, and the cascade slots whose cascades the last
        // DrawShadowMaps placed (a bit per slot).
        static glm::vec4 s_splitDepths[MAX_SHADOW_CASTER_COUNT];
        static uint s_placedCascadeSlots;

        const Instance* m_sceneInstances = nullptr;
        RenderInstance* m_output = nullptr;
        glm::mat4 m_viewMatrix{1.0f};
        glm::vec4 m_planes[6] = {};
        bool m_orthographic = false;
    };
} // namespace Rendering

REFLECT_TYPE(Rendering::ShadowMaps, "Rendering::ShadowMaps");
