#pragma once

#include "Memory.h"
#include "Rendering/Buffer.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderDebug.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Texture.h"
#include "Scene.h"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

namespace Rendering
{
    // The full-screen targets of the deferred renderer, one texture each at the buffer size.
    enum GBuffer : uint
    {
        GBUFFER_COLOR,
        GBUFFER_DIFFUSE,
        GBUFFER_SPECULAR,
        GBUFFER_OCCLUSION,
        GBUFFER_REFLECTIONS,
        GBUFFER_NORMAL,
        GBUFFER_DETAILS,
        GBUFFER_VELOCITY,
        GBUFFER_DEPTH,
        GBUFFER_PREVIOUS_COLOR,
        GBUFFER_PREVIOUS_NORMAL,
        GBUFFER_PREVIOUS_DETAILS,
        GBUFFER_PREVIOUS_VELOCITY,
        GBUFFER_PREVIOUS_DEPTH,
        GBUFFER_COUNT,
    };

    // The program of the deferred frame, its debug views and the light probes.
    class GeometryBufferProgram : public ProgramDeclaration<GeometryBufferProgram>
    {
    public:
        static constexpr const char* s_name = "GeometryBuffer";

        GeometryBufferProgram() { declare(); }
        void declareParameters();

        static const Kernel& GetDrawDepthKernel();
        static const Kernel& GetDrawDepthNormalKernel();
        static const Kernel& GetDrawDepthNormalVelocityKernel();
        static const Kernel& GetDrawHistoryKernel();
        static const Kernel& GetDrawReflectionsKernel();
        static const Kernel& GetDrawBrdfKernel();
        static const Kernel& GetDrawEnvironmentKernel();
        static const Kernel& GetDrawIrradianceKernel();
        static const Kernel& GetDownsampleLightProbeKernel();
        static const Kernel& GetDrawGBuffersKernel();
        static const Kernel& GetDrawLightCountKernel();
        static const Kernel& GetDrawDepthBoundsKernel();
        static const Kernel& GetDrawViewFrustumKernel();
        static const Kernel& GetDrawShadowBufferKernel();
        static const Kernel& GetComputeDepthBoundsKernel();
        static const Kernel& GetClearZBinsKernel();
        static const Kernel& GetEncodeZBinsKernel();
        static const Kernel& GetWriteZBinsKernel();
        static const Kernel& GetUpdateCullingWorkKernel();
        static const Kernel& GetWriteCullingWorkKernel();
        static const Kernel& GetCleanTilesKernel();
        static const Kernel& GetClearTilesKernel();
        static const Kernel& GetWriteTilesKernel();
        static const Kernel& GetWriteShadowMatrixKernel();

        // Returns the parameter to its declared, unbound state, so that the table no longer
        // names what a dispatch wrote through it.
        void redeclare(uint index);

        uint m_colorBuffer;
        uint m_depthBuffer;
        uint m_normalBuffer;
        uint m_detailsBuffer;
        uint m_velocityBuffer;
        uint m_specularBuffer;
        uint m_reflectionsBuffer;
        uint m_meshDataBuffer;
        uint m_previousMeshDataBuffer;
        uint m_debugViewProjectionInverse;
        uint m_rwTileBuffer;
        uint m_cullingBuffer;
        uint m_rwCullingBuffer;
        uint m_cullingCountBuffer;
        uint m_rwCullingCountBuffer;
        uint m_depthBoundsBuffer;
        uint m_dissolveConstantBuffer;
        uint m_rwDepthBoundsBuffer;
        uint m_indirectArgsBuffer;
        uint m_lightCullBuffer;
        uint m_lightProbeBuffer;
        uint m_lightProbeRoughness;
        uint m_shadowCasterCount;
        uint m_shadowCasterIndex;
        uint m_viewMatrix;
        uint m_viewProjectionMatrix;
        uint m_rwShadowMatrixBuffer;
        uint m_rwLightListBuffer;
        uint m_rwZBinBuffer;
        uint m_zBinStarts;
        uint m_rwZBinStarts;
        uint m_zBinEnds;
        uint m_rwZBinEnds;
        uint m_dissolveShader;
        uint m_bufferDimensions;
        uint m_maxCullingCount;
        uint m_loTileBitShift;
        uint m_loTileSize;
        uint m_lightCount;
        uint m_workCount;
    };

    // An equirectangular sky image from the scene's texture arrays.
    class HdriProgram : public ProgramDeclaration<HdriProgram>
    {
    public:
        static constexpr const char* s_name = "HDRI";

        HdriProgram() { declare(); }
        void declareParameters();

        uint m_hdriBuffer;
    };

    // The procedural sky: atmospheric scattering of one sun.
    class SkyProgram : public ProgramDeclaration<SkyProgram>
    {
    public:
        static constexpr const char* s_name = "Sky";

        SkyProgram() { declare(); }
        void declareParameters();

        // The entry point of both sky programs.
        static const Kernel& GetDrawSkyKernel();

        uint m_rayleigh;
        uint m_mieCoefficient;
        uint m_mieDirectional;
        uint m_skyTurbidity;
        uint m_sunPosition;
    };

    // Every GPU resource of the deferred renderer that no lighting component owns. Main thread
    // only; every operation needs a current GL context.
    class GeometryBuffer
    {
    public:
        // Lazily created resources: a set bit is pending. A bit is cleared only once all its
        // work succeeded. FlushAllocFlags makes the first three; the light buffers wait for the
        // first frame with a light to upload (CreateLightBuffers).
        enum : uint8
        {
            ALLOC_FLAG_IBL = 1,
            ALLOC_FLAG_LTC = 2,
            ALLOC_FLAG_TILES = 4,
            ALLOC_FLAG_LIGHTS = 8,
        };

        static constexpr uint SHADOW_ATLAS_COUNT = 16;
        static constexpr uint BRDF_SIZE = 512;
        static constexpr uint ENVIRONMENT_MIP_COUNT = 5;
        static constexpr uint LTC_SIZE = 64;
        static constexpr const char* LTC_AMP_FILE = "Media/Textures/LTCAmp64x64.dds";
        static constexpr const char* LTC_MAT_FILE = "Media/Textures/LTCMat64x64.dds";

        // A light of the frame that can reach the view: its origin in view space and its cull
        // radius (0 for a directional light).
        struct VisibleLight
        {
            const Light* m_light;
            float m_x;
            float m_y;
            float m_z;
            float m_radius;
        };

        // The four world-space corners of an area light.
        struct AreaLightRecord
        {
            glm::vec4 m_corners[4];
        };

        // A hook of the caller into the frame; a non-zero result ends the frame with that code.
        using DrawCallback = ErrorCode (*)(Scene& scene, void* userData);

        // Where the engine's systems add their passes: before opaque drawing, after opaque
        // drawing and the sky, and after transparent drawing. Any of them may be null.
        struct DrawCallbacks
        {
            DrawCallback m_preDrawCallback = nullptr;
            DrawCallback m_drawDeferredCallback = nullptr;
            DrawCallback m_postProcessCallback = nullptr;
            void* m_userData = nullptr;
        };

        // The visible instances of one camera, gathered on the thread pool.
        struct InstanceGather;
        // The per-instance records of one depth-prepass segment, written on the thread pool.
        struct MeshDataWrite;

        // The area-light tables are read by the first frame; start-up asks for them first, so
        // that a missing one is one clear error rather than a failing frame after frame.
        static ErrorCode CheckLookupTables();
        // Creates the targets and window-size resources at the new size, the once-only
        // resources when missing, and the render passes. Also called again on every change
        // of the render size.
        static ErrorCode CreateBuffers(uint bufferWidth, uint bufferHeight);
        // Creates the pending lazy resources and ages the request counters; once per frame.
        static ErrorCode FlushAllocFlags();
        // The per-pixel visibility of the shadow casters at the buffer size, made when a frame
        // first resolves shadows (or a debug view shows them): a frame without casters never
        // holds its full-size slices. A slice holds four casters; the mask has slices for the
        // frame's casters and is made again, larger, for a frame with more.
        static ErrorCode CreateShadowBuffer();
        // The light, cull and area-light records on the GPU, made by the first frame with a
        // light to upload; nothing once made.
        static ErrorCode CreateLightBuffers();
        // The tiles' light lists at the tile count, made by the first frame that culls lights
        // into them; a resize or a new light count per tile drops them again.
        static ErrorCode CreateLightListBuffer();
        // The per-pixel noise, made when a program that reads "RandomBuffer" is first installed.
        // Only grows: a buffer already large enough for the buffer size keeps its values.
        static ErrorCode CreateRandomBuffer();
        // Renders one frame of the scene through the current camera into the targets. Returns
        // the code of the first failing step; the render state is then as it was before.
        static ErrorCode FillBuffers(Scene& scene, const DrawCallbacks& drawCallbacks);
        // Parallel-for items of the frame.
        static void gatherVisibleInstance(InstanceGather* gather, uint index);
        static void writeMeshData(MeshDataWrite* write, uint index);
        // End of the turn: copies the current targets that are still read into their
        // previous-frame slots and keeps this frame's camera for the next.
        static ErrorCode UpdatePreviousBuffers();
        static ErrorCode DestroyBuffers();

        // The targets that most frames leave alone (the lighting's diffuse and occlusion, the
        // reflections and the previous frame's copies) are made at the buffer size by the first
        // Get, Fetch or request after a resize, given back once nothing has requested or taken
        // them for IDLE_TARGET_FRAMES frames in a row, and made again by the next one.
        static constexpr uint IDLE_TARGET_FRAMES = 8;
        static bool IsOnDemand(GBuffer target)
        {
            return target == GBUFFER_DIFFUSE || target == GBUFFER_OCCLUSION || target == GBUFFER_REFLECTIONS ||
                   target >= GBUFFER_PREVIOUS_COLOR;
        }
        // An on-demand target, made first if it was given back; empty while the buffers are not.
        static Texture2D& TakeOnDemand(GBuffer target);
        static Texture2D& Get(GBuffer target) { return IsOnDemand(target) ? TakeOnDemand(target) : s_buffers[target]; }
        static uint GetBufferWidth() { return s_buffers[GBUFFER_COLOR].m_width; }
        static uint GetBufferHeight() { return s_buffers[GBUFFER_COLOR].m_height; }
        // Passes that bind a target call this so that it is produced and kept for two frames.
        static void RequestBuffer(GBuffer target)
        {
            s_bufferRequests[target] = 2;
            if (IsOnDemand(target))
                TakeOnDemand(target);
        }
        // The target, requested as RequestBuffer does: what a pass that reads or writes it takes.
        static Texture2D& Fetch(GBuffer target)
        {
            RequestBuffer(target);
            return s_buffers[target];
        }
        // Takes over the requests that parameter installation recorded for the diffuse and
        // occlusion targets.
        static void CollectSharedBufferRequests();

        // The debug views, drawn over GBUFFER_COLOR.
        static ErrorCode DebugRenderGBuffers();
        static ErrorCode DebugRenderDepthBounds();
        static ErrorCode DebugRenderLightCount();
        static ErrorCode DebugRenderShadows();
        static ErrorCode DebugRenderViewFrustum(const Camera& camera);

        static Texture2D s_buffers[GBUFFER_COUNT];
        static const TexelFormat s_texelFormats[GBUFFER_COUNT];
        // 1 or more: some pass used the target during the last two frames.
        static uint s_bufferRequests[GBUFFER_COUNT];
        // Of the on-demand targets: taken since the last frame began, and the frames in a row
        // that nothing took or requested them.
        static bool s_targetTaken[GBUFFER_COUNT];
        static uint s_idleTargetFrames[GBUFFER_COUNT];
        static uint8 s_allocFlags;

        static Texture2DArray s_shadowAtlas[SHADOW_ATLAS_COUNT];
        static Texture2DArray s_shadowMapDummy;
        static Texture2DArray s_shadowBuffer;
        // The channels of s_shadowBuffer (a bit each) that hold lit at every pixel: all of them
        // once ShadowMaps::ResetShadows has cleared it, none while it is made anew or gone, and a
        // channel's bit goes once a pass writes anything but lit into that channel.
        static uint s_litShadowChannels;
        static SamplerState s_shadowSamplerState;
        static StorageBuffer<glm::vec4> s_shadowSplitBuffer;
        static StorageBuffer<glm::mat4> s_shadowMatrixBuffer;

        static MemoryBlock<VisibleLight> s_lights;
        static MemoryBlock<const Light*> s_areaLights;
        static StorageBuffer<PackedLight> s_lightBuffer;
        static StorageBuffer<AreaLightRecord> s_areaLightBuffer;
        static StorageBuffer<glm::vec4> s_lightCullBuffer;

        static glm::uvec2 s_tileCount;
        static uint s_maxLightCountPerTile;
        static StorageBuffer<uint> s_lightListBuffer;
        static StorageBuffer<uint> s_tileBuffer;
        static StorageBuffer<glm::vec2> s_depthBoundsBuffer;
        static StorageBuffer<uint> s_zBinBuffer;

        static Texture2D s_brdfBuffer;
        static TextureCube s_environmentBuffer;
        static TextureCube s_irradianceBuffer;
        static Texture2D s_ltcAmpBuffer;
        static Texture2D s_ltcMatBuffer;

        static StorageBuffer<uint> s_randomBuffer;
        static StorageBuffer<uint> s_sobolBuffer;
        static StorageBuffer<uint> s_scramblingTileBuffer;
        static StorageBuffer<uint> s_rankingTileBuffer;

        static GraphicsPipelineState* s_depthNormalPipelineState;
        static GraphicsPipelineState* s_depthNormalVelocityPipelineState;
        static GraphicsPipelineState* s_opaquePipelineState;
        static GraphicsPipelineState* s_opaqueReflectionsPipelineState;
        static GraphicsPipelineState* s_velocityPipelineState;
        static GraphicsPipelineState* s_skyPipelineState;
        static GraphicsPipelineState* s_historyPipelineState;
        static GraphicsPipelineState* s_reflectionsPipelineState;
        static GraphicsPipelineState* s_previousColorPipelineState;
        static GraphicsPipelineState* s_debugGBuffersPipelineState;
        static GraphicsPipelineState* s_debugLightCountPipelineState;
        static GraphicsPipelineState* s_debugDepthBoundsPipelineState;
        static GraphicsPipelineState* s_debugViewFrustumPipelineState;
        static GraphicsPipelineState* s_debugShadowsPipelineState;

        static GeometryBufferProgram s_program;
        static HdriProgram s_hdriProgram;
        static SkyProgram s_skyProgram;

        static ContextSwitch s_useIblSwitch;
        static ContextSwitch s_useLtcSwitch;
        static ContextSwitch s_useZBinsSwitch;
        // On while the opaque stage of a frame that gathered no lights draws: every tile's light
        // list is empty.
        static ContextSwitch s_noTileLightsSwitch;
        static ContextSwitch s_drawSkyboxSwitch;
        static ContextSwitch s_flipTexcoordsSwitch;
        static ContextSwitch s_hasDepthBoundsSwitch;
        static ContextSwitch s_hasShadowsSwitch;
        static ContextSwitch s_hasDiffuseBufferSwitch;
        static ContextSwitch s_hasOcclusionBufferSwitch;
        static ContextSwitch s_hasVelocityBufferSwitch;
        static ContextSwitch s_useDiffuseIblSwitch;
        static ContextSwitch s_useSpecularIblSwitch;

        // The main camera of the frame, recorded by the frame; the previous frame's camera is
        // what the shaders' previous-frame parameters read.
        static glm::mat4 s_viewMatrix;
        static glm::mat4 s_projectionMatrix;
        static inline glm::mat4& s_previousViewMatrix = Program::s_sharedResources.m_previousView;
        static inline glm::mat4& s_previousProjectionMatrix = Program::s_sharedResources.m_previousProjection;
        static inline glm::mat4& s_previousViewProjectionMatrix =
            Program::s_sharedResources.m_previousViewProjection;

        // Set by the frame: per-tile depth bounds are computed, and the number of shadow
        // casters drawn this frame.
        static uint8 s_hasDepthBounds;
        static uint s_shadowCasterCount;
        // Light z-binning runs.
        static uint8 s_hasZBins;
        // Requests for one frame: systems that replace a feature clear them while updating, and
        // the frame that honoured them sets them back.
        static uint8 s_useDiffuseIbl;
        static uint8 s_useSpecularIbl;
        static uint8 s_drawSky;
        // A plain background colour offered for one frame, before its opaque stage: the stage
        // clears the colour target to it where a background pass would only have filled the
        // uncovered pixels with it, unless the sky or the history reads or draws those pixels
        // first. s_backgroundCleared says that it did, so that the pass need not draw.
        static uint8 s_backgroundClearOffered;
        static glm::vec4 s_backgroundClearColor;
        static uint8 s_backgroundCleared;

        // GPU time of the frame's stages; a stage that does not run or draws nothing reads 0.
        static GpuTimer s_depthPrepassTimer;
        static GpuTimer s_lightCullingTimer;
        static GpuTimer s_preDrawTimer;
        static GpuTimer s_opaqueTimer;
        static GpuTimer s_deferredTimer;
        static GpuTimer s_transparentTimer;

        // Inspection only; nothing in the engine sets them. 1 G-buffers, 2 depth bounds,
        // 3 light count, 4 shadows.
        static uint s_debugView;
        static const Camera* s_debugFrustumCamera;

    private:
        static ErrorCode CreatePipelineStates();
        // Builds again the states that draw into the target, after it was made anew.
        static ErrorCode RefreshPipelineStates(GBuffer target);
        static void ReleasePipelineStates();
        static ErrorCode ReleaseIdleTargets();
        static ErrorCode CreateImageBasedLighting();
        static ErrorCode DrawBrdf();
        static ErrorCode CreateLookupTables();
        static ErrorCode CreateTileBuffers();
        static ErrorCode ClearVelocity();
        static void PublishSharedResources();
    };

    namespace Internal
    {
        // Returns a parameter to its declared state: name and access kept, value cleared, unset.
        void RedeclareParameter(ShaderParameter& parameter);

        // Copies level 0 of a whole 2D texture into another of the same size, after making the
        // shader writes to the source visible.
        void CopyTexture(const Texture2D& from, const Texture2D& to);

        // A pipeline state of its own, not shared through the cache; a failure to build one is
        // reported with its name.
        ErrorCode CreatePipelineState(const GraphicsPipelineStateDescriptor& descriptor, const char* name,
                                      GraphicsPipelineState*& state);

        // Makes the render interface draw the kernel into level 0 of the whole target, without
        // depth writes, through a cached pipeline state; a failure is reported with the kernel's name.
        ErrorCode UseFullscreenTarget(const Kernel& kernel, Texture2D& target);

        // Saves the render interface's state and puts it back on every way out of the scope.
        class RenderStateScope
        {
        public:
            RenderStateScope() { RenderInterface::SaveState(m_savedState); }
            ~RenderStateScope() { RenderInterface::RestoreState(m_savedState); }
            RenderStateScope(const RenderStateScope&) = delete;
            RenderStateScope& operator=(const RenderStateScope&) = delete;

        private:
            RenderInterface::SavedState m_savedState;
        };

        // Gives every parameter of a program back its declared state on each way out of the scope,
        // so that no program keeps references to scratch or caller resources.
        class BindingsScope
        {
        public:
            explicit BindingsScope(Program& program) : m_program(program) {}
            ~BindingsScope() { m_program.resetBindings(); }
            BindingsScope(const BindingsScope&) = delete;
            BindingsScope& operator=(const BindingsScope&) = delete;

        private:
            Program& m_program;
        };

        // Sets a switch for the scope and gives it back its previous value afterwards.
        class SwitchScope
        {
        public:
            SwitchScope(ContextSwitch& contextSwitch, bool enabled)
                : m_switch(contextSwitch)
                , m_savedValue(contextSwitch.m_enabled)
            {
                m_switch.m_enabled = enabled;
            }
            ~SwitchScope() { m_switch.m_enabled = m_savedValue; }
            SwitchScope(const SwitchScope&) = delete;
            SwitchScope& operator=(const SwitchScope&) = delete;

        private:
            ContextSwitch& m_switch;
            bool m_savedValue;
        };

        // A pipeline state that lives as long as the scope.
        class ScopedPipelineState
        {
        public:
            ScopedPipelineState() = default;
            ~ScopedPipelineState() { GraphicsPipelineState::Release(m_state); }
            ScopedPipelineState(const ScopedPipelineState&) = delete;
            ScopedPipelineState& operator=(const ScopedPipelineState&) = delete;

            GraphicsPipelineState* m_state = nullptr;
        };

        // A render target on level 0 of a 2D texture.
        inline RenderTarget TextureTarget(TextureBase& texture)
        {
            return RenderTarget{&texture, 0, 0, 0, RENDER_TARGET_TEXTURE_2D};
        }
    } // namespace Internal
} // namespace Rendering

REFLECT_TYPE(Rendering::GBuffer, "Rendering::GBuffer");
REFLECT_TYPE(Rendering::GeometryBuffer, "Rendering::GeometryBuffer");
REFLECT_TYPE(Rendering::GeometryBufferProgram, "Rendering::GeometryBufferProgram");
REFLECT_TYPE(Rendering::HdriProgram, "Rendering::HdriProgram");
REFLECT_TYPE(Rendering::SkyProgram, "Rendering::SkyProgram");
