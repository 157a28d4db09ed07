/*
 * Makes, resizes and releases the screen-sized targets, the light, shadow and tile buffers, the
 * lookup textures and the pipeline states that the renderer's passes share. CreateBuffers builds
 * what depends on the screen size and marks the tile buffers in s_allocFlags; FlushAllocFlags
 * later does the marked work, counts the buffer requests down and gives idle targets back.
 * On-demand targets take a second path: TakeOnDemand makes one at the colour target's size and
 * then rebuilds the pipeline states that draw into it. PublishSharedResources hands the resources
 * to the shader programs by address, so they can be created again in place. DestroyBuffers
 * releases everything and marks the lazy work as due again, which lets CreateBuffers start over.
 */
#include "Rendering/GeometryBuffer.h"

#include "Internal/DDSLoader.h"
#include "Internal/MaterialDataStore.h"
#include "OS.h"
#include "Rendering/BlueNoiseTables.h"
#include "Rendering/Draw.h"
#include "Rendering/RenderPass.h"
#include "Rendering/ShadowMaps.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Rendering
{
    Texture2D GeometryBuffer::s_buffers[GBUFFER_COUNT];
    // Indexed by GBuffer, so the order of the rows has to follow the enumeration. CreateBuffers
    // and TakeOnDemand both read their format here, which keeps a target that was given back and
    // made again in the same format.
    const TexelFormat GeometryBuffer::s_texelFormats[GBUFFER_COUNT] = {
        TEXEL_FORMAT_RGBA16F, // COLOR
        TEXEL_FORMAT_RGBA16F, // DIFFUSE
        TEXEL_FORMAT_RGBA16F, // SPECULAR
        TEXEL_FORMAT_R16F,    // OCCLUSION
        TEXEL_FORMAT_RGBA16F, // REFLECTIONS
        TEXEL_FORMAT_RGBA8,   // NORMAL
        TEXEL_FORMAT_RGBA8,   // DETAILS
        TEXEL_FORMAT_RG16F,   // VELOCITY
        TEXEL_FORMAT_DEPTH32F,
        TEXEL_FORMAT_RGBA16F, // PREVIOUS_COLOR
        TEXEL_FORMAT_RGBA8,   // PREVIOUS_NORMAL
        TEXEL_FORMAT_RGBA8,   // PREVIOUS_DETAILS
        TEXEL_FORMAT_RG16F,   // PREVIOUS_VELOCITY
        TEXEL_FORMAT_DEPTH32F,
    };
    // How many more calls of FlushAllocFlags a target stays requested. Each call takes one off; at
    // zero UpdatePreviousBuffers skips the copy into a history target, and an on-demand target may
    // start to count as idle.
    uint GeometryBuffer::s_bufferRequests[GBUFFER_COUNT] = {};
    // Set by TakeOnDemand and cleared by ReleaseIdleTargets, so it tells whether the target was
    // used between two of those calls.
    bool GeometryBuffer::s_targetTaken[GBUFFER_COUNT] = {};
    // Calls of ReleaseIdleTargets in a row in which an on-demand target existed but was neither
    // taken nor requested; any use sets it back to zero.
    uint GeometryBuffer::s_idleTargetFrames[GBUFFER_COUNT] = {};
    // The creation work still owed, one bit for each kind. FlushAllocFlags clears the first three
    // bits and CreateLightBuffers the last, each after its work succeeded. All four start set, so
    // the first frame makes everything.
    uint8 GeometryBuffer::s_allocFlags = ALLOC_FLAG_IBL | ALLOC_FLAG_LTC | ALLOC_FLAG_TILES | ALLOC_FLAG_LIGHTS;

    Texture2DArray GeometryBuffer::s_shadowAtlas[SHADOW_ATLAS_COUNT];
    Texture2DArray GeometryBuffer::s_shadowMapDummy;
    Texture2DArray GeometryBuffer::s_shadowBuffer;
    // Belongs to the contents of s_shadowBuffer, so it has to go back to 0 whenever that texture
    // is destroyed or made again.
    uint GeometryBuffer::s_litShadowChannels = 0;
    SamplerState GeometryBuffer::s_shadowSamplerState;
    StorageBuffer<glm::vec4> GeometryBuffer::s_shadowSplitBuffer;
    StorageBuffer<glm::mat4> GeometryBuffer::s_shadowMatrixBuffer;

    MemoryBlock<GeometryBuffer::VisibleLight> GeometryBuffer::s_lights;
    MemoryBlock<const Light*> GeometryBuffer::s_areaLights;
    StorageBuffer<PackedLight> GeometryBuffer::s_lightBuffer;
    StorageBuffer<GeometryBuffer::AreaLightRecord> GeometryBuffer::s_areaLightBuffer;
    StorageBuffer<glm::vec4> GeometryBuffer::s_lightCullBuffer;

    glm::uvec2 GeometryBuffer::s_tileCount{0, 0};
    // Sizes the light lists together with the tile count: 1920 x 1080 gives 120 x 68 = 8160 tiles,
    // and with 256 entries for each tile the list buffer holds 2,088,960 elements.
    uint GeometryBuffer::s_maxLightCountPerTile = 256;
    StorageBuffer<uint> GeometryBuffer::s_lightListBuffer;
    StorageBuffer<uint> GeometryBuffer::s_tileBuffer;
    StorageBuffer<glm::vec2> GeometryBuffer::s_depthBoundsBuffer;
    StorageBuffer<uint> GeometryBuffer::s_zBinBuffer;

    Texture2D GeometryBuffer::s_brdfBuffer;
    TextureCube GeometryBuffer::s_environmentBuffer;
    TextureCube GeometryBuffer::s_irradianceBuffer;
    Texture2D GeometryBuffer::s_ltcAmpBuffer;
    Texture2D GeometryBuffer::s_ltcMatBuffer;

    StorageBuffer<uint> GeometryBuffer::s_randomBuffer;
    StorageBuffer<uint> GeometryBuffer::s_sobolBuffer;
    StorageBuffer<uint> GeometryBuffer::s_scramblingTileBuffer;
    StorageBuffer<uint> GeometryBuffer::s_rankingTileBuffer;

    // Owned here and managed through the table s_pipelineStates further down. A state that draws
    // into an on-demand target not made yet has been released, so whoever uses one takes its
    // target first.
    GraphicsPipelineState* GeometryBuffer::s_depthNormalPipelineState = nullptr;
    GraphicsPipelineState* GeometryBuffer::s_depthNormalVelocityPipelineState = nullptr;
    GraphicsPipelineState* GeometryBuffer::s_opaquePipelineState = nullptr;
    GraphicsPipelineState* GeometryBuffer::s_opaqueReflectionsPipelineState = nullptr;
    GraphicsPipelineState* GeometryBuffer::s_velocityPipelineState = nullptr;
    GraphicsPipelineState* GeometryBuffer::s_skyPipelineState = nullptr;
    GraphicsPipelineState* GeometryBuffer::s_historyPipelineState = nullptr;
    GraphicsPipelineState* GeometryBuffer::s_reflectionsPipelineState = nullptr;
    GraphicsPipelineState* GeometryBuffer::s_previousColorPipelineState = nullptr;
    GraphicsPipelineState* GeometryBuffer::s_debugGBuffersPipelineState = nullptr;
    GraphicsPipelineState* GeometryBuffer::s_debugLightCountPipelineState = nullptr;
    GraphicsPipelineState* GeometryBuffer::s_debugDepthBoundsPipelineState = nullptr;
    GraphicsPipelineState* GeometryBuffer::s_debugViewFrustumPipelineState = nullptr;
    GraphicsPipelineState* GeometryBuffer::s_debugShadowsPipelineState = nullptr;

    ContextSwitch GeometryBuffer::s_useIblSwitch("USE_IBL");
    ContextSwitch GeometryBuffer::s_useLtcSwitch("USE_LTC");
    ContextSwitch GeometryBuffer::s_useZBinsSwitch("USE_Z_BINS");
    ContextSwitch GeometryBuffer::s_noTileLightsSwitch("NO_TILE_LIGHTS");
    ContextSwitch GeometryBuffer::s_drawSkyboxSwitch("DRAW_SKYBOX");
    ContextSwitch GeometryBuffer::s_flipTexcoordsSwitch("FLIP_TEXCOORDS");
    ContextSwitch GeometryBuffer::s_hasDepthBoundsSwitch("HAS_DEPTH_BOUNDS");
    ContextSwitch GeometryBuffer::s_hasShadowsSwitch("HAS_SHADOWS");
    ContextSwitch GeometryBuffer::s_hasDiffuseBufferSwitch("HAS_DIFFUSE_BUFFER");
    ContextSwitch GeometryBuffer::s_hasOcclusionBufferSwitch("HAS_OCCLUSION_BUFFER");
    ContextSwitch GeometryBuffer::s_hasVelocityBufferSwitch("HAS_VELOCITY_BUFFER");
    ContextSwitch GeometryBuffer::s_useDiffuseIblSwitch("USE_DIFFUSE_IBL", true);
    ContextSwitch GeometryBuffer::s_useSpecularIblSwitch("USE_SPECULAR_IBL", true);

    GeometryBufferProgram GeometryBuffer::s_program;
    HdriProgram GeometryBuffer::s_hdriProgram;
    SkyProgram GeometryBuffer::s_skyProgram;

    glm::mat4 GeometryBuffer::s_viewMatrix{1.0f};
    glm::mat4 GeometryBuffer::s_projectionMatrix{1.0f};
    uint8 GeometryBuffer::s_hasDepthBounds = 1;
    uint GeometryBuffer::s_shadowCasterCount = 0;
    uint GeometryBuffer::s_debugView = 0;
    const Camera* GeometryBuffer::s_debugFrustumCamera = nullptr;

    // ---- Programs ----

    void GeometryBufferProgram::declareParameters()
    {
        // The RW prefix of a shader name does not settle the access: RWCullingBuffer is declared
        // as written, RWTileBuffer as read and written, and IndirectArgsBuffer as written although
        // it has no prefix.
        constexpr uint R = SHADER_PARAMETER_ACCESS_READ;
        constexpr uint W = SHADER_PARAMETER_ACCESS_WRITE;
        constexpr uint RW = SHADER_PARAMETER_ACCESS_READ_WRITE;
        DeclareParameter(m_colorBuffer, "ColorBuffer", R);
        DeclareParameter(m_depthBuffer, "DepthBuffer", R);
        DeclareParameter(m_normalBuffer, "NormalBuffer", R);
        DeclareParameter(m_detailsBuffer, "DetailsBuffer", R);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", R);
        DeclareParameter(m_specularBuffer, "SpecularBuffer", R);
        DeclareParameter(m_reflectionsBuffer, "ReflectionsBuffer", R);
        DeclareParameter(m_meshDataBuffer, "MeshDataBuffer", R);
        DeclareParameter(m_previousMeshDataBuffer, "PreviousMeshDataBuffer", R);
        DeclareParameter(m_debugViewProjectionInverse, "DebugViewProjectionInverse", R);
        DeclareParameter(m_rwTileBuffer, "RWTileBuffer", RW);
        DeclareParameter(m_cullingBuffer, "CullingBuffer", R);
        DeclareParameter(m_rwCullingBuffer, "RWCullingBuffer", W);
        DeclareParameter(m_cullingCountBuffer, "CullingCountBuffer", R);
        DeclareParameter(m_rwCullingCountBuffer, "RWCullingCountBuffer", RW);
        DeclareParameter(m_depthBoundsBuffer, "DepthBoundsBuffer", R);
        DeclareParameter(m_dissolveConstantBuffer, "DissolveConstantBuffer", R);
        DeclareParameter(m_rwDepthBoundsBuffer, "RWDepthBoundsBuffer", W);
        DeclareParameter(m_indirectArgsBuffer, "IndirectArgsBuffer", W);
        DeclareParameter(m_lightCullBuffer, "LightCullBuffer", R);
        DeclareParameter(m_lightProbeBuffer, "LightProbeBuffer", R);
        DeclareParameter(m_lightProbeRoughness, "LightProbeRoughness", R);
        DeclareParameter(m_shadowCasterCount, "ShadowCasterCount", R);
        DeclareParameter(m_shadowCasterIndex, "ShadowCasterIndex", R);
        DeclareParameter(m_viewMatrix, "ViewMatrix", R);
        DeclareParameter(m_viewProjectionMatrix, "ViewProjectionMatrix", R);
        DeclareParameter(m_rwShadowMatrixBuffer, "RWShadowMatrixBuffer", W);
        DeclareParameter(m_rwLightListBuffer, "RWLightListBuffer", W);
        DeclareParameter(m_rwZBinBuffer, "RWZBinBuffer", W);
        DeclareParameter(m_zBinStarts, "ZBinStarts", R);
        DeclareParameter(m_rwZBinStarts, "RWZBinStarts", RW);
        DeclareParameter(m_zBinEnds, "ZBinEnds", R);
        DeclareParameter(m_rwZBinEnds, "RWZBinEnds", RW);
        DeclareParameter(m_dissolveShader, "DissolveShader", R);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", R);
        DeclareParameter(m_maxCullingCount, "MaxCullingCount", R);
        DeclareParameter(m_loTileBitShift, "LoTileBitShift", R);
        DeclareParameter(m_loTileSize, "LoTileSize", R);
        DeclareParameter(m_lightCount, "LightCount", R);
        DeclareParameter(m_workCount, "WorkCount", R);
    }

    void GeometryBufferProgram::redeclare(uint index)
    {
        Internal::RedeclareParameter(getParameter(index));
    }

// The kernel is built on the first call and then keeps one address until the process ends, which
// lets descriptors store a pointer to it. The macro's Name is both part of the getter and the
// kernel's entry name: DrawBrdf makes GetDrawBrdfKernel and "DrawBrdf", so renaming a getter also
// changes the entry name it asks for.
#define KERNEL_GETTER(Program, Name, sizeX, sizeY)                                                                     \
    const Kernel& Program::Get##Name##Kernel()                                                                         \
    {                                                                                                                  \
        static const Kernel s_kernel(#Name, sizeX, sizeY);                                                             \
        return s_kernel;                                                                                               \
    }

    KERNEL_GETTER(GeometryBufferProgram, DrawDepth, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, DrawDepthNormal, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, DrawDepthNormalVelocity, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, DrawHistory, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, DrawReflections, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, DrawBrdf, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, DrawEnvironment, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, DrawIrradiance, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, DownsampleLightProbe, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, DrawGBuffers, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, DrawLightCount, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, DrawDepthBounds, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, DrawViewFrustum, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, DrawShadowBuffer, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, ComputeDepthBounds, 8, 8)
    KERNEL_GETTER(GeometryBufferProgram, ClearZBins, 64, 1)
    KERNEL_GETTER(GeometryBufferProgram, EncodeZBins, 64, 1)
    KERNEL_GETTER(GeometryBufferProgram, WriteZBins, 64, 1)
    KERNEL_GETTER(GeometryBufferProgram, UpdateCullingWork, 1, 1)
    KERNEL_GETTER(GeometryBufferProgram, WriteCullingWork, 64, 1)
    KERNEL_GETTER(GeometryBufferProgram, CleanTiles, 64, 1)
    KERNEL_GETTER(GeometryBufferProgram, ClearTiles, 64, 1)
    KERNEL_GETTER(GeometryBufferProgram, WriteTiles, 64, 1)
    KERNEL_GETTER(GeometryBufferProgram, WriteShadowMatrix, 1, 1)
    KERNEL_GETTER(SkyProgram, DrawSky, 1, 1)

#undef KERNEL_GETTER

    void HdriProgram::declareParameters()
    {
        DeclareParameter(m_hdriBuffer, "HDRIBuffer", SHADER_PARAMETER_ACCESS_READ);
    }

    void SkyProgram::declareParameters()
    {
        DeclareParameter(m_rayleigh, "Rayleigh", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_mieCoefficient, "MieCoefficient", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_mieDirectional, "MieDirectional", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_skyTurbidity, "SkyTurbidity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_sunPosition, "SunPosition", SHADER_PARAMETER_ACCESS_READ);
    }

    namespace Internal
    {
        // Wipes the full VALUE_SIZE and not just the bytes of the current type, so that nothing of
        // a larger old value stays behind a smaller new one.
        void RedeclareParameter(ShaderParameter& parameter)
        {
            std::memset(parameter.m_value, 0, ShaderParameter::VALUE_SIZE);
            parameter.m_type = SHADER_PARAMETER_TYPE_NONE;
        }

        // Copies the first level texel for texel, without conversion or scaling. GL requires
        // compatible formats, and `to` has to be at least as large as `from`.
        void CopyTexture(const Texture2D& from, const Texture2D& to)
        {
            // The copy reads the texture outside any shader, so shader writes to it that are still
            // pending need a barrier first. Without such a write the barrier is left out, since it
            // would stall the GPU for nothing.
            for (const Program::PendingWrite* write = Program::GetPendingWrites(); write; write = write->m_next)
                if (write->m_name == from.getTexture())
                {
                    Program::InsertMemoryBarrier();
                    break;
                }
            glCopyImageSubData(from.getTexture(), GL_TEXTURE_2D, 0, 0, 0, 0, to.getTexture(), GL_TEXTURE_2D, 0, 0, 0,
                               0, GLsizei(from.m_width), GLsizei(from.m_height), 1);
        }

        // On failure `state` is null and the error carries `name`; on success the caller owns the
        // new state and has to release it.
        ErrorCode CreatePipelineState(const GraphicsPipelineStateDescriptor& descriptor, const char* name,
                                      GraphicsPipelineState*& state)
        {
            state = GraphicsPipelineState::Create(descriptor);
            if (!state)
                return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to create the pipeline state `%s'", name);
            return ERROR_CODE_NONE;
        }

        // Makes the state current but does not draw: the caller still has to set the program and
        // submit the fullscreen triangle. The state comes from the cache, so unlike one from
        // CreatePipelineState it is not handed over for release.
        ErrorCode UseFullscreenTarget(const Kernel& kernel, Texture2D& target)
        {
            GraphicsPipelineStateDescriptor descriptor(&kernel);
            descriptor.m_colorTargets[0] = TextureTarget(target);
            descriptor.m_depthWrite = 0;
            // Elements 2 and 3 are the width and height, taken from the target so that the
            // triangle covers all of it whatever its size.
            descriptor.m_viewport[2] = target.m_width;
            descriptor.m_viewport[3] = target.m_height;
            RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
            if (!RenderInterface::s_graphicsPipelineState)
                return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to create the pipeline state of `%s'",
                                    kernel.m_entryName);
            return ERROR_CODE_NONE;
        }
    } // namespace Internal

    namespace
    {
        using Internal::TextureTarget;

        // One of the fourteen pipeline states: its targets and how it differs from the defaults.
        struct PipelineStateEntry
        {
            const char* m_name;
            // The address of the static member, through which the table can replace or release the
            // state in place.
            GraphicsPipelineState** m_state;
            // Null for states that name no kernel here; their descriptor keeps its default one.
            const Kernel& (*m_kernel)();
            GBuffer m_colorTargets[4];
            // Entries past this count are zero-initialised, and zero is the colour target rather
            // than an empty slot, so loops over m_colorTargets have to stop here.
            uint m_colorTargetCount;
            bool m_depthTarget;
            // The states without a depth target leave this on with the LESS test. That has no
            // effect, because without a depth attachment GL neither tests nor writes depth.
            bool m_depthWrite;
            uint m_depthFunction;
            // Culling then follows the instance's double-sided setting and the polygon mode its
            // wireframe setting, instead of one fixed mode for the whole state.
            bool m_followsInstance;
            bool m_additive;
        };

        // The one list of these states: creating, refreshing and releasing all loop over it, so a
        // state added here gets its whole lifetime handled. The opaque and sky states test for
        // EQUAL with depth writes off, so they shade just the pixels whose stored depth matches
        // their own. An opaque pass therefore has to produce exactly the depth that an earlier
        // pass wrote; the smallest difference in the vertex calculation would leave holes.
        const PipelineStateEntry s_pipelineStates[] = {
            {"s_depthNormalPipelineState", &GeometryBuffer::s_depthNormalPipelineState,
             &GeometryBufferProgram::GetDrawDepthNormalKernel, {GBUFFER_NORMAL}, 1, true, true, COMPARE_FUNCTION_LESS,
             true, false},
            {"s_depthNormalVelocityPipelineState", &GeometryBuffer::s_depthNormalVelocityPipelineState,
             &GeometryBufferProgram::GetDrawDepthNormalVelocityKernel, {GBUFFER_NORMAL, GBUFFER_VELOCITY}, 2, true,
             true, COMPARE_FUNCTION_LESS, true, false},
            {"s_opaquePipelineState", &GeometryBuffer::s_opaquePipelineState, nullptr,
             {GBUFFER_COLOR, GBUFFER_SPECULAR, GBUFFER_DETAILS}, 3, true, false, COMPARE_FUNCTION_EQUAL, false, false},
            {"s_opaqueReflectionsPipelineState", &GeometryBuffer::s_opaqueReflectionsPipelineState, nullptr,
             {GBUFFER_COLOR, GBUFFER_SPECULAR, GBUFFER_DETAILS, GBUFFER_REFLECTIONS}, 4, true, false,
             COMPARE_FUNCTION_EQUAL, false, false},
            {"s_velocityPipelineState", &GeometryBuffer::s_velocityPipelineState, nullptr, {GBUFFER_VELOCITY}, 1,
             false, true, COMPARE_FUNCTION_LESS, false, false},
            {"s_skyPipelineState", &GeometryBuffer::s_skyPipelineState, &SkyProgram::GetDrawSkyKernel,
             {GBUFFER_COLOR}, 1, true, false, COMPARE_FUNCTION_EQUAL, false, false},
            {"s_historyPipelineState", &GeometryBuffer::s_historyPipelineState,
             &GeometryBufferProgram::GetDrawHistoryKernel, {GBUFFER_PREVIOUS_COLOR}, 1, false, true,
             COMPARE_FUNCTION_LESS, false, false},
            {"s_reflectionsPipelineState", &GeometryBuffer::s_reflectionsPipelineState,
             &GeometryBufferProgram::GetDrawReflectionsKernel, {GBUFFER_COLOR}, 1, false, true, COMPARE_FUNCTION_LESS,
             false, true},
            {"s_previousColorPipelineState", &GeometryBuffer::s_previousColorPipelineState, nullptr,
             {GBUFFER_PREVIOUS_COLOR}, 1, false, true, COMPARE_FUNCTION_LESS, false, false},
            {"s_debugGBuffersPipelineState", &GeometryBuffer::s_debugGBuffersPipelineState,
             &GeometryBufferProgram::GetDrawGBuffersKernel, {GBUFFER_COLOR}, 1, false, true, COMPARE_FUNCTION_LESS,
             false, false},
            {"s_debugLightCountPipelineState", &GeometryBuffer::s_debugLightCountPipelineState,
             &GeometryBufferProgram::GetDrawLightCountKernel, {GBUFFER_COLOR}, 1, false, true, COMPARE_FUNCTION_LESS,
             false, false},
            {"s_debugDepthBoundsPipelineState", &GeometryBuffer::s_debugDepthBoundsPipelineState,
             &GeometryBufferProgram::GetDrawDepthBoundsKernel, {GBUFFER_COLOR}, 1, false, true, COMPARE_FUNCTION_LESS,
             false, false},
            {"s_debugViewFrustumPipelineState", &GeometryBuffer::s_debugViewFrustumPipelineState,
             &GeometryBufferProgram::GetDrawViewFrustumKernel, {GBUFFER_COLOR}, 1, true, false, COMPARE_FUNCTION_LESS,
             false, false},
            {"s_debugShadowsPipelineState", &GeometryBuffer::s_debugShadowsPipelineState,
             &GeometryBufferProgram::GetDrawShadowBufferKernel, {GBUFFER_COLOR}, 1, false, true,
             COMPARE_FUNCTION_LESS, false, false},
        };

        // Get makes a missing on-demand target, so building a descriptor can allocate memory.
        // CreatePipelineStates checks for that case before it comes here, and TakeOnDemand comes
        // here after its texture exists.
        GraphicsPipelineStateDescriptor BuildDescriptor(const PipelineStateEntry& entry)
        {
            GraphicsPipelineStateDescriptor descriptor;
            if (entry.m_kernel)
                descriptor.m_kernel = &entry.m_kernel();
            for (uint i = 0; i < entry.m_colorTargetCount; ++i)
                descriptor.m_colorTargets[i] = TextureTarget(GeometryBuffer::Get(entry.m_colorTargets[i]));
            if (entry.m_depthTarget)
                descriptor.m_depthStencilTarget = TextureTarget(GeometryBuffer::Get(GBUFFER_DEPTH));
            descriptor.m_depthWrite = entry.m_depthWrite ? 1 : 0;
            descriptor.m_depthFunction = entry.m_depthFunction;
            descriptor.m_cullFollowsDoubleSided = entry.m_followsInstance ? 1 : 0;
            descriptor.m_polygonFollowsWireframe = entry.m_followsInstance ? 1 : 0;
            // Both factors at one add the source to what is there: a reflection of 0.2 drawn over
            // a colour of 0.5 leaves 0.7. The reflections can so be laid over the lit colour
            // without reading it in the shader.
            if (entry.m_additive)
            {
                descriptor.m_blendMode = BLEND_MODE_ENABLED;
                descriptor.m_srcColorBlendFactor = BLEND_FACTOR_ONE;
                descriptor.m_dstColorBlendFactor = BLEND_FACTOR_ONE;
            }
            return descriptor;
        }

        // The entry's state built anew; the old one is released only once the new one exists.
        ErrorCode RebuildPipelineState(const PipelineStateEntry& entry)
        {
            GraphicsPipelineState* state = nullptr;
            CHECK(Internal::CreatePipelineState(BuildDescriptor(entry), entry.m_name, state));
            GraphicsPipelineState::Release(*entry.m_state);
            *entry.m_state = state;
            return ERROR_CODE_NONE;
        }

        // A table the loader cannot parse is in a format the renderer cannot use.
        ErrorCode LoadLookupTable(::Internal::DDSLoader& image, const char* file, const char* stepText)
        {
            ErrorCode code = image.loadDDSFile(file);
            if (code == ERROR_CODE_INVALID_DATA)
                code = ERROR_CODE_FORMAT_UNSUPPORTED;
            if (code != ERROR_CODE_NONE)
                return ReportError(code, __FILE__, __LINE__, "`%s' failed", stepText);
            return ERROR_CODE_NONE;
        }

        // The tables hold four values per texel. The loader narrows the format to the data it
        // finds, so a short file comes back with fewer channels; that, and pixel data shorter
        // than one full level, are refused rather than uploaded as garbage or read past.
        ErrorCode ChooseLookupTableFormat(const ::Internal::DDSLoader& image, const char* file, TexelFormat& format)
        {
            const ::Internal::DDSLoader::Info info = image.getInfo();
            format = info.m_texelFormat;
            // The check comes before the format is used as an index into s_textureFormats, and it
            // limits the tables to the two layouts that have four channels.
            if (format != TEXEL_FORMAT_RGBA16F && format != TEXEL_FORMAT_RGBA8)
                return REPORT_ERROR(ERROR_CODE_FORMAT_UNSUPPORTED,
                                    "The lookup table `%s' is not an image of four 8-bit or 16-bit float channels",
                                    file);
            // The cast comes first so that the whole product is calculated in 64 bits and large
            // dimensions cannot wrap. A 64 x 64 table of four 16-bit floats has 64 bits per texel
            // and needs 64 * 64 * 64 / 8 = 32768 bytes.
            const uint64 levelBytes =
                uint64(info.m_width) * info.m_height * TextureFormat::s_textureFormats[format].m_bitsPerTexel / 8;
            if (!image.getPixelData() || image.getPixelDataSize() < levelBytes)
                return REPORT_ERROR(ERROR_CODE_FORMAT_UNSUPPORTED,
                                    "The lookup table `%s' holds %llu bytes of pixel data where %u x %u texels need %llu",
                                    file, (unsigned long long)image.getPixelDataSize(), info.m_width, info.m_height,
                                    (unsigned long long)levelBytes);
            return ERROR_CODE_NONE;
        }

        // GL reads as many bytes as the texture's size and format call for, not as many as the
        // image holds. The texture therefore has to be made with the image's own dimensions and
        // format, after ChooseLookupTableFormat accepted the image.
        void UploadLookupTable(Texture2D& texture, const ::Internal::DDSLoader& image)
        {
            const TextureFormat& format = TextureFormat::s_textureFormats[texture.getTexelFormat()];
            glTextureSubImage2D(texture.getTexture(), 0, 0, 0, GLsizei(texture.m_width), GLsizei(texture.m_height),
                                format.m_pixelFormat, format.m_componentType, image.getPixelData());
        }
    } // namespace

    // ---- Steps ----

    // Builds each state before releasing the one it replaces, so that a failure keeps the old
    // one and the framebuffer cache never holds a reference that nobody releases.
    ErrorCode GeometryBuffer::CreatePipelineStates()
    {
        for (const PipelineStateEntry& entry : s_pipelineStates)
        {
            // A state that draws into an on-demand target not made yet is built when the target
            // is: building it now would make the target. Until then it holds no framebuffer of
            // the old size.
            const GBuffer* const end = entry.m_colorTargets + entry.m_colorTargetCount;
            // Looks into s_buffers directly, because asking through Get would make the very target
            // whose absence is being tested.
            if (std::any_of(entry.m_colorTargets, end,
                            [](GBuffer target) { return IsOnDemand(target) && !s_buffers[target].getTexture(); }))
                GraphicsPipelineState::Release(*entry.m_state);
            else
                CHECK(RebuildPipelineState(entry));
        }
        return ERROR_CODE_NONE;
    }

    // Rebuilds just the states that draw into `target`, to be called once its new texture exists.
    // A target that no state lists as a colour target, such as the previous normals, needs no
    // rebuild and the loop does nothing. A failure ends the loop, with the states further down the
    // table unchanged.
    ErrorCode GeometryBuffer::RefreshPipelineStates(GBuffer target)
    {
        for (const PipelineStateEntry& entry : s_pipelineStates)
            if (std::find(entry.m_colorTargets, entry.m_colorTargets + entry.m_colorTargetCount, target) !=
                entry.m_colorTargets + entry.m_colorTargetCount)
                CHECK(RebuildPipelineState(entry));
        return ERROR_CODE_NONE;
    }

    // Gives the target's texture object and makes its storage if it is missing. The reference is
    // valid in every case, but the texture behind it can still be empty, either because there is
    // no colour target yet or because creation failed.
    Texture2D& GeometryBuffer::TakeOnDemand(GBuffer target)
    {
        Texture2D& buffer = s_buffers[target];
        // Noted even when the texture already exists: this is what stops ReleaseIdleTargets from
        // giving a target back while it is in use.
        s_targetTaken[target] = true;
        const Texture2D& color = s_buffers[GBUFFER_COLOR];
        // The size is copied from the colour target, so before that exists there is nothing to
        // make. A texture that is already there ends the call too, which keeps the rebuild of the
        // pipeline states below from coming back through Get without end.
        if (buffer.getTexture() || !color.getTexture())
            return buffer;
        // A failure is reported where it happens and leaves the target empty, as a failed
        // resize does.
        if (buffer.create(color.m_width, color.m_height, s_texelFormats[target]) != ERROR_CODE_NONE)
            return buffer;
        // Set before the pipeline states are made again, so that the target is complete by the
        // time their descriptors refer to it.
        buffer.m_samplerState = &SamplerState::s_nearestSamplerState;
        // The states that draw into it still hold the framebuffer it left when it was given back.
        if (RefreshPipelineStates(target) != ERROR_CODE_NONE)
            REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "The pipeline states of target %u were not made again",
                         uint(target));
        return buffer;
    }

    // Meant to run once a frame, after the requests were counted down. Targets that are not on
    // demand are passed over and stay until they are resized or destroyed.
    ErrorCode GeometryBuffer::ReleaseIdleTargets()
    {
        for (uint i = 0; i < GBUFFER_COUNT; ++i)
        {
            const GBuffer target = GBuffer(i);
            if (!IsOnDemand(target))
                continue;
            // Being taken, being requested and not existing all start the count afresh, so a
            // target goes only after IDLE_TARGET_FRAMES idle calls in a row. With a limit of 3, a
            // target idle twice, then used once, has to be idle three more times.
            if (s_targetTaken[i] || s_bufferRequests[i] != 0 || !s_buffers[i].getTexture())
                s_idleTargetFrames[i] = 0;
            else if (++s_idleTargetFrames[i] >= IDLE_TARGET_FRAMES)
            {
                // The pipeline states that draw into the target are left as they are. They must
                // not be used until TakeOnDemand has made the target again, since it rebuilds them
                // at that moment.
                CHECK_STEP(s_buffers[i].destroy(), "s_buffers[i].destroy()");
                s_idleTargetFrames[i] = 0;
            }
            // Cleared after it was read, so that one use holds off the release for one call and
            // not for good.
            s_targetTaken[i] = false;
        }
        return ERROR_CODE_NONE;
    }

    void GeometryBuffer::ReleasePipelineStates()
    {
        for (const PipelineStateEntry& entry : s_pipelineStates)
            GraphicsPipelineState::Release(*entry.m_state);
    }

    // Reached through the function pointer in the shared resources, so the buffer is made when
    // something asks for it and not with the other buffers.
    ErrorCode GeometryBuffer::CreateRandomBuffer()
    {
        // Nothing to cover before the targets exist (or after they are gone).
        const uint pixelCount = Get(GBUFFER_COLOR).getTexture() ? GetBufferWidth() * GetBufferHeight() : 0u;
        // The buffer grows but does not shrink: going from 1920 x 1080 to 1280 x 720 keeps the
        // 2,073,600 values, of which the smaller screen needs 921,600.
        if (pixelCount == 0 || (s_randomBuffer.getBuffer() && s_randomBuffer.getElementCount() >= pixelCount))
            return ERROR_CODE_NONE;
        // Without the block the buffer is still made, only without its values.
        MemoryBlock<uint> randomBuffer;
        // The values start at 3, since rand starts at 0. The sum is unsigned, so it cannot
        // overflow even where RAND_MAX is the largest int.
        if (randomBuffer.resize(pixelCount) == ERROR_CODE_NONE)
            for (uint i = 0; i < randomBuffer.getCount(); ++i)
                randomBuffer[i] = uint(std::rand()) + 3u;
        CHECK(s_randomBuffer.create(pixelCount, CPU_ACCESS_MODE_NONE, randomBuffer.getBlock()));
        return ERROR_CODE_NONE;
    }

    // Fills s_brdfBuffer once with a fullscreen draw. The pipeline state is made for this call
    // alone and is not in the table, because the result depends on neither the screen size nor the
    // scene.
    ErrorCode GeometryBuffer::DrawBrdf()
    {
        GraphicsPipelineStateDescriptor descriptor(&GeometryBufferProgram::GetDrawBrdfKernel());
        descriptor.m_colorTargets[0] = TextureTarget(s_brdfBuffer);
        // The viewport has to cover the whole texture, whose size CreateImageBasedLighting sets to
        // 512 x 512; change the two together.
        descriptor.m_viewport[2] = BRDF_SIZE;
        descriptor.m_viewport[3] = BRDF_SIZE;
        const Internal::RenderStateScope renderState;
        Internal::ScopedPipelineState pipelineState;
        CHECK(Internal::CreatePipelineState(descriptor, "DrawBrdf", pipelineState.m_state));
        RenderInterface::s_graphicsPipelineState = pipelineState.m_state;
        RenderInterface::s_program = &s_program;
        CHECK(RenderInterface::DrawFullscreenQuad());
        return ERROR_CODE_NONE;
    }

    // Allocates three textures but fills just the BRDF table. The environment and irradiance cubes
    // get storage and a sampler here, and their contents have to be drawn by whoever supplies an
    // environment.
    ErrorCode GeometryBuffer::CreateImageBasedLighting()
    {
        CHECK(s_brdfBuffer.create(512, 512, TEXEL_FORMAT_RG16F));
        CHECK(s_environmentBuffer.create(128, TEXEL_FORMAT_RGB16F, 5u));
        CHECK(s_irradianceBuffer.create(32, TEXEL_FORMAT_RGB16F));
        s_brdfBuffer.m_samplerState = &SamplerState::s_linearSamplerState;
        s_environmentBuffer.m_samplerState = &SamplerState::s_linearSamplerState;
        s_irradianceBuffer.m_samplerState = &SamplerState::s_linearSamplerState;
        // Comes after the texture was created, because the draw uses it as its colour target.
        CHECK(DrawBrdf());
        return ERROR_CODE_NONE;
    }

    ErrorCode GeometryBuffer::CreateLookupTables()
    {
        // Both images free their pixel data on every way out.
        ::Internal::DDSLoader ltcAmpBuffer;
        ::Internal::DDSLoader ltcMatBuffer;
        // Both files are loaded and checked before either texture is created, so a missing or
        // unusable second table does not leave a new first one beside an old second one.
        if (const ErrorCode code =
                LoadLookupTable(ltcAmpBuffer, LTC_AMP_FILE, "ltcAmpBuffer.loadDDSFile(\"Media/Textures/LTCAmp64x64.dds\")"))
            return code;
        if (const ErrorCode code =
                LoadLookupTable(ltcMatBuffer, LTC_MAT_FILE, "ltcMatBuffer.loadDDSFile(\"Media/Textures/LTCMat64x64.dds\")"))
            return code;
        TexelFormat ltcAmpTextureFormat = TEXEL_FORMAT_COUNT;
        TexelFormat ltcMatTextureFormat = TEXEL_FORMAT_COUNT;
        CHECK(ChooseLookupTableFormat(ltcAmpBuffer, LTC_AMP_FILE, ltcAmpTextureFormat));
        CHECK(ChooseLookupTableFormat(ltcMatBuffer, LTC_MAT_FILE, ltcMatTextureFormat));
        // A wrong size is reported but not refused. The textures are created with the image's own
        // dimensions, so the upload below still matches its data and just the lighting suffers.
        if (ltcAmpBuffer.getInfo().m_width != LTC_SIZE || ltcAmpBuffer.getInfo().m_height != LTC_SIZE ||
            ltcMatBuffer.getInfo().m_width != LTC_SIZE || ltcMatBuffer.getInfo().m_height != LTC_SIZE)
            LOG_MESSAGE("Warning: Invalid dimensions were supplied for LTC lookup textures (should be 64x64); area "
                        "lighting will probably be broken");
        CHECK(s_ltcAmpBuffer.create(ltcAmpBuffer.getInfo().m_width, ltcAmpBuffer.getInfo().m_height,
                                    ltcAmpTextureFormat));
        CHECK(s_ltcMatBuffer.create(ltcMatBuffer.getInfo().m_width, ltcMatBuffer.getInfo().m_height,
                                    ltcMatTextureFormat));
        UploadLookupTable(s_ltcAmpBuffer, ltcAmpBuffer);
        UploadLookupTable(s_ltcMatBuffer, ltcMatBuffer);
        s_ltcAmpBuffer.m_samplerState = &SamplerState::s_linearSamplerState;
        s_ltcMatBuffer.m_samplerState = &SamplerState::s_linearSamplerState;
        return ERROR_CODE_NONE;
    }

    // Runs from FlushAllocFlags after CreateBuffers set the tile count. The depth bounds and the
    // tile buffer are sized by the number of tiles, whereas the z-bins have a fixed count that no
    // resize changes.
    ErrorCode GeometryBuffer::CreateTileBuffers()
    {
        CHECK(s_depthBoundsBuffer.create(s_tileCount.x * s_tileCount.y));
        CHECK(s_tileBuffer.create(s_tileCount.x * s_tileCount.y));
        CHECK(s_zBinBuffer.create(8192u));
        // The lists no longer fit the tiles; the next frame that culls lights makes them again.
        CHECK(s_lightListBuffer.destroy());
        // The tile count and the light limit are shared by value, so they are published again
        // along with the buffers they describe.
        PublishSharedResources();
        return ERROR_CODE_NONE;
    }

    // To be called by a frame that culls lights, before it writes the lists. The test is for
    // equality and not for "large enough", so a smaller screen or a lower limit for each tile also
    // makes the buffer anew.
    ErrorCode GeometryBuffer::CreateLightListBuffer()
    {
        const uint count = s_tileCount.x * s_tileCount.y * s_maxLightCountPerTile;
        if (s_lightListBuffer.getBuffer() && s_lightListBuffer.getElementCount() == count)
            return ERROR_CODE_NONE;
        CHECK(s_lightListBuffer.create(count));
        return ERROR_CODE_NONE;
    }

    // Has its own flag and is not part of FlushAllocFlags, so scenes without lights need not pay
    // for these buffers. They are sized for the largest number of lights, which spares a new
    // allocation when lights are added.
    ErrorCode GeometryBuffer::CreateLightBuffers()
    {
        if (!(s_allocFlags & ALLOC_FLAG_LIGHTS))
            return ERROR_CODE_NONE;
        CHECK(s_lightBuffer.create(SceneConfig::MAX_LIGHT_COUNT));
        CHECK(s_areaLightBuffer.create(SceneConfig::MAX_LIGHT_COUNT));
        CHECK(s_lightCullBuffer.create(SceneConfig::MAX_LIGHT_COUNT));
        // Reached once all three buffers exist. After a failure the bit stays set and the next
        // call makes all three again.
        s_allocFlags &= uint8(~ALLOC_FLAG_LIGHTS);
        return ERROR_CODE_NONE;
    }

    // Motion vectors that nobody refreshes any more must read as no motion.
    ErrorCode GeometryBuffer::ClearVelocity()
    {
        const Internal::RenderStateScope renderState;
        // This state has the velocity buffer as its one colour target and no depth target, so the
        // clear touches nothing else.
        RenderInterface::s_graphicsPipelineState = s_velocityPipelineState;
        // The assignment above just changes which state is current; the clear acts on GL, so the
        // state has to be installed first. The clear writes the clear colour that GL holds, and
        // that colour has to be zero for the result to mean no motion.
        CHECK_STEP(RenderInterface::InstallGraphicsPipelineState(), "InstallGraphicsPipelineState()");
        CHECK(RenderInterface::Clear(RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT));
        return ERROR_CODE_NONE;
    }

    // The resources that the shaders bind by their shared names.
    void GeometryBuffer::PublishSharedResources()
    {
        Program::SharedResources& shared = Program::s_sharedResources;
        shared.m_lightBuffer = &s_lightBuffer;
        shared.m_areaLightBuffer = &s_areaLightBuffer;
        shared.m_lightListBuffer = &s_lightListBuffer;
        shared.m_brdfBuffer = &s_brdfBuffer;
        shared.m_ltcAmpBuffer = &s_ltcAmpBuffer;
        shared.m_ltcMatBuffer = &s_ltcMatBuffer;
        shared.m_environmentBuffer = &s_environmentBuffer;
        shared.m_irradianceBuffer = &s_irradianceBuffer;
        shared.m_materialBuffer = &::Internal::MaterialDataStore::s_store.m_materialBuffer;
        shared.m_tileBuffer = &s_tileBuffer;
        shared.m_randomBuffer = &s_randomBuffer;
        // A function and not just a buffer, so that a program that needs the random values can
        // have the buffer made or enlarged first.
        shared.m_createRandomBuffer = &CreateRandomBuffer;
        shared.m_diffuseBuffer = &s_buffers[GBUFFER_DIFFUSE];
        shared.m_occlusionBuffer = &s_buffers[GBUFFER_OCCLUSION];
        shared.m_rankingTileBuffer = &s_rankingTileBuffer;
        shared.m_scramblingTileBuffer = &s_scramblingTileBuffer;
        shared.m_sobolBuffer = &s_sobolBuffer;
        shared.m_shadowBuffer = &s_shadowBuffer;
        shared.m_shadowSplitBuffer = &s_shadowSplitBuffer;
        shared.m_shadowMatrixBuffer = &s_shadowMatrixBuffer;
        for (uint i = 0; i < SHADOW_ATLAS_COUNT; ++i)
            shared.m_shadowAtlas[i] = &s_shadowAtlas[i];
        shared.m_zBinBuffer = &s_zBinBuffer;
        shared.m_tileCount = s_tileCount;
        shared.m_maxLightCountPerTile = s_maxLightCountPerTile;
    }

    // ---- Lifetime ----

    ErrorCode GeometryBuffer::CheckLookupTables()
    {
        // Looks for the files without opening them, so that a missing table can stop the start-up.
        // CreateLookupTables would find out much later, in the first frame that flushes the
        // allocation flags.
        for (const char* file : {LTC_AMP_FILE, LTC_MAT_FILE})
            if (!OS::FindFileDirectory(file))
                return REPORT_ERROR(ERROR_CODE_FILE_NOT_FOUND, "The area-light lookup table `%s' is missing", file);
        return ERROR_CODE_NONE;
    }

    // Serves both start and resize. Screen-sized targets are made anew on each call, while
    // resources of a fixed size are made once and kept. The order matters: targets first, then the
    // pipeline states that refer to them, then the render passes.
    ErrorCode GeometryBuffer::CreateBuffers(uint bufferWidth, uint bufferHeight)
    {
        for (uint i = 0; i < GBUFFER_COUNT; ++i)
        {
            // The first Get, Fetch or request makes an on-demand target at the new size: most
            // frames leave them alone, and each is zeroed page by page by the driver when made.
            if (IsOnDemand(GBuffer(i)))
            {
                s_buffers[i].destroy();
                s_bufferRequests[i] = 0;
                s_idleTargetFrames[i] = 0;
                continue;
            }
            CHECK(s_buffers[i].create(bufferWidth, bufferHeight, s_texelFormats[i]));
            // Two calls of FlushAllocFlags use this up, so a new target counts as requested for
            // the first two frames after a resize unless someone asks for it again.
            s_bufferRequests[i] = 2;
            s_buffers[i].m_samplerState = &SamplerState::s_nearestSamplerState;
        }

        // From here on a resource is created only if it is missing, since its size has nothing to
        // do with the screen and a resize would just repeat the work.
        if (!s_shadowSplitBuffer.getBuffer())
            CHECK(s_shadowSplitBuffer.create(16u));
        if (!s_shadowMatrixBuffer.getBuffer())
            CHECK(s_shadowMatrixBuffer.create(6 * 16u));
        if (!s_shadowMapDummy.getTexture())
            CHECK(s_shadowMapDummy.create(1, 1, 1, TEXEL_FORMAT_DEPTH32F));
        if (!s_shadowSamplerState.getSampler())
            CHECK(s_shadowSamplerState.createShadow(SamplerState::TEXTURE_FILTER_LINEAR,
                                                    SamplerState::TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR));
        s_shadowMapDummy.m_samplerState = &s_shadowSamplerState;
        // The atlases get their sampler before they have any storage; the setting belongs to the
        // texture object, not to its contents.
        for (Texture2DArray& atlas : s_shadowAtlas)
            atlas.m_samplerState = &s_shadowSamplerState;

        // Made again at the new size by the next frame that resolves shadows.
        s_shadowBuffer.destroy();
        s_litShadowChannels = 0;
        s_shadowBuffer.m_samplerState = &SamplerState::s_nearestSamplerState;

        // Has to come after the targets were made: the descriptors take the new textures, and the
        // old states still refer to those that are gone.
        CHECK(CreatePipelineStates());

        // Constant tables, uploaded once. The element count comes from sizeof, which works because
        // the tables are arrays; with a pointer in their place the division would give a wrong
        // count.
        if (!s_rankingTileBuffer.getBuffer())
            CHECK(s_rankingTileBuffer.create(static_cast<uint>(sizeof(rankingTile) / sizeof(*(rankingTile))),
                                             CPU_ACCESS_MODE_NONE, rankingTile));
        if (!s_scramblingTileBuffer.getBuffer())
            CHECK(s_scramblingTileBuffer.create(static_cast<uint>(sizeof(scramblingTile) / sizeof(*(scramblingTile))),
                                                CPU_ACCESS_MODE_NONE, scramblingTile));
        if (!s_sobolBuffer.getBuffer())
            CHECK(s_sobolBuffer.create(static_cast<uint>(sizeof(sobol_256spp_256d) / sizeof(*(sobol_256spp_256d))),
                                       CPU_ACCESS_MODE_NONE, sobol_256spp_256d));

        // Tiles are 16 pixels wide and high, and 1/16 is exact in a float. Rounding up keeps a
        // partly covered last row or column: 1080 / 16 = 67.5 gives 68 rows, whereas rounding down
        // would leave the last 8 pixel rows without a tile.
        s_tileCount = glm::uvec2(uint(std::ceil(float(bufferWidth) * 0.0625f)),
                                 uint(std::ceil(float(bufferHeight) * 0.0625f)));
        // The tile buffers are not made here, just marked. Until the next FlushAllocFlags they
        // still have the old size although the new tile count is already published, so that call
        // has to come before any pass that uses tiles.
        s_allocFlags |= ALLOC_FLAG_TILES;
        PublishSharedResources();

        // The passes are made for one screen size, so the old set goes before the new one comes.
        // On the first start there is none to destroy.
        if (RenderPass::s_renderPassesCreated)
            CHECK(RenderPass::DestroyRenderPasses());
        CHECK(RenderPass::CreateRenderPasses(bufferWidth, bufferHeight));
        return ERROR_CODE_NONE;
    }

    ErrorCode GeometryBuffer::CreateShadowBuffer()
    {
        // Every frame clears the whole mask, so a grown mask loses nothing.
        const uint casterCount = std::min(s_shadowCasterCount, ShadowMaps::MAX_SHADOW_CASTER_COUNT);
        // Four casters share a slice, one in each channel of an RGBA texel, and the division
        // rounds up: 4 casters need (4 + 3) / 4 = 1 slice and 5 need 2. With no caster at all one
        // slice remains, since a texture array cannot have zero layers.
        const uint sliceCount = std::max(1u, (casterCount + 3) / 4);
        // A mask with more slices than needed is kept, so casters that come and go do not cause a
        // new texture each time; a change of width or height always does.
        if (s_shadowBuffer.getTexture() && s_shadowBuffer.m_width == GetBufferWidth() &&
            s_shadowBuffer.m_height == GetBufferHeight() && s_shadowBuffer.m_sliceCount >= sliceCount)
            return ERROR_CODE_NONE;
        // Reset before the creation, so that it is right even if that fails and the old contents
        // are lost.
        s_litShadowChannels = 0;
        CHECK(s_shadowBuffer.create(GetBufferWidth(), GetBufferHeight(), sliceCount, TEXEL_FORMAT_RGBA8));
        s_shadowBuffer.m_samplerState = &SamplerState::s_nearestSamplerState;
        return ERROR_CODE_NONE;
    }

    // The once-a-frame upkeep. A failed creation returns before the requests are touched, so they
    // are not used up by a frame that did not get its resources.
    ErrorCode GeometryBuffer::FlushAllocFlags()
    {
        // A mask is cleared only once all its work succeeded; a failure leaves it for the next frame.
        static constexpr struct
        {
            uint8 m_flag;
            ErrorCode (*m_create)();
            const char* m_text;
        } s_allocations[] = {
            {ALLOC_FLAG_IBL, &CreateImageBasedLighting, "CreateImageBasedLighting()"},
            {ALLOC_FLAG_LTC, &CreateLookupTables, "CreateLookupTables()"},
            {ALLOC_FLAG_TILES, &CreateTileBuffers, "CreateTileBuffers()"},
        };
        // Runs in the order of the table and stops at the first failure. The steps that already
        // succeeded have cleared their bits and are not repeated in the next frame. The bit for
        // the light buffers is not listed here, as CreateLightBuffers handles it.
        for (const auto& allocation : s_allocations)
        {
            if (!(s_allocFlags & allocation.m_flag))
                continue;
            if (const ErrorCode code = allocation.m_create())
                return ReportError(code, __FILE__, __LINE__, "`%s' failed", allocation.m_text);
            s_allocFlags &= uint8(~allocation.m_flag);
        }

        // Comes before the countdown, so requests made through the shared resources lose one in
        // this same call, like the others.
        CollectSharedBufferRequests();
        for (uint i = 0; i < GBUFFER_COUNT; ++i)
        {
            if (s_bufferRequests[i] == 0)
                continue;
            --s_bufferRequests[i];
            // Fires once, on the step from 1 to 0: a count of 2 goes to 1 in the first call and to
            // 0 in the second, which clears. Later calls skip the target because its count is
            // already zero, and a new request starts the cycle again.
            if (i == GBUFFER_VELOCITY && s_bufferRequests[i] == 0)
                CHECK(ClearVelocity());
        }
        // Follows the countdown, so a target whose last request ran out just now already counts as
        // idle in this call.
        CHECK(ReleaseIdleTargets());
        return ERROR_CODE_NONE;
    }

    void GeometryBuffer::CollectSharedBufferRequests()
    {
        Program::SharedResources& shared = Program::s_sharedResources;
        // A request has its target, as one through RequestBuffer does.
        if (shared.m_diffuseBufferState != 0)
        {
            // Replaces the count instead of adding to it, so repeated requests cannot pile up and
            // keep the target alive for longer than the latest one asks.
            s_bufferRequests[GBUFFER_DIFFUSE] = shared.m_diffuseBufferState;
            // Called for its effect: the texture exists from here on, and it is marked as taken so
            // that ReleaseIdleTargets leaves it alone.
            TakeOnDemand(GBUFFER_DIFFUSE);
        }
        if (shared.m_occlusionBufferState != 0)
        {
            s_bufferRequests[GBUFFER_OCCLUSION] = shared.m_occlusionBufferState;
            TakeOnDemand(GBUFFER_OCCLUSION);
        }
        // Taken over once and then reset. Left as it was, a single request would be renewed in
        // every frame and the target could not become idle again.
        shared.m_diffuseBufferState = 0;
        shared.m_occlusionBufferState = 0;
    }

    // Keeps this frame's images and matrices for the next one. It has to run after the frame has
    // written its targets and before the next one overwrites them or sets new matrices.
    ErrorCode GeometryBuffer::UpdatePreviousBuffers()
    {
        static constexpr GBuffer s_copies[][2] = {
            {GBUFFER_NORMAL, GBUFFER_PREVIOUS_NORMAL},
            {GBUFFER_DETAILS, GBUFFER_PREVIOUS_DETAILS},
            {GBUFFER_VELOCITY, GBUFFER_PREVIOUS_VELOCITY},
            {GBUFFER_DEPTH, GBUFFER_PREVIOUS_DEPTH},
        };
        // Colour is missing from the list because the previous colour is drawn by pipeline states
        // of its own and not copied.
        for (const auto& [source, destination] : s_copies)
        {
            // Read from s_buffers directly, since Get would create an on-demand target and mark it
            // as taken. History that nobody requested then costs neither memory nor a copy.
            const Texture2D& from = s_buffers[source];
            const Texture2D& to = s_buffers[destination];
            if (s_bufferRequests[destination] == 0 || !from.getTexture() || !to.getTexture())
                continue;
            Internal::CopyTexture(from, to);
        }

        // Still the matrices of the frame just drawn; calling this after the camera's update would
        // make the two frames' matrices equal and hide the camera's motion.
        s_previousViewMatrix = s_viewMatrix;
        s_previousProjectionMatrix = s_projectionMatrix;
        // The jitter goes into the x and y of the third column. In a perspective projection that
        // term is multiplied by the view depth and then divided by it again, which shifts the
        // whole image by the same amount at every distance. It replaces what the matrix held there
        // instead of adding to it.
        s_previousProjectionMatrix[2][0] = RenderInterface::s_jitter.x;
        s_previousProjectionMatrix[2][1] = RenderInterface::s_jitter.y;
        // Multiplied in double precision and rounded to float once at the end, which keeps the
        // rounding errors of the product small when view translations are large.
        s_previousViewProjectionMatrix =
            glm::mat4(glm::dmat4(s_previousProjectionMatrix) * glm::dmat4(s_previousViewMatrix));
        return ERROR_CODE_NONE;
    }

    // Counterpart of CreateBuffers and of the lazy creation in FlushAllocFlags and
    // CreateLightBuffers. It needs the GL context to be current still, since it deletes GL
    // objects.
    ErrorCode GeometryBuffer::DestroyBuffers()
    {
        for (Texture2D& target : s_buffers)
            target.destroy();
        CHECK(s_lightBuffer.destroy());
        CHECK(s_areaLightBuffer.destroy());
        s_brdfBuffer.destroy();
        s_ltcAmpBuffer.destroy();
        s_ltcMatBuffer.destroy();
        s_environmentBuffer.destroy();
        s_irradianceBuffer.destroy();
        CHECK(s_lightCullBuffer.destroy());
        CHECK(s_lightListBuffer.destroy());
        // The atlases lose their contents just below, so the record of the views drawn into them
        // is dropped with them.
        ShadowMaps::ForgetDrawnViews();
        for (uint i = 0; i < SHADOW_ATLAS_COUNT; ++i)
            CHECK(s_shadowAtlas[i].destroy());
        s_shadowBuffer.destroy();
        s_litShadowChannels = 0;
        s_shadowMapDummy.destroy();
        CHECK(s_shadowSamplerState.destroy());
        CHECK(s_shadowSplitBuffer.destroy());
        CHECK(s_shadowMatrixBuffer.destroy());
        CHECK(s_depthBoundsBuffer.destroy());
        CHECK(s_randomBuffer.destroy());
        CHECK(s_rankingTileBuffer.destroy());
        CHECK(s_scramblingTileBuffer.destroy());
        CHECK(s_sobolBuffer.destroy());
        CHECK(s_tileBuffer.destroy());
        CHECK(s_zBinBuffer.destroy());
        // The states name textures that were destroyed above, so they must not be used from here
        // on; CreateBuffers makes them again together with its targets.
        ReleasePipelineStates();
        // The lazily created resources are gone with the rest; a later start-up in the same
        // process makes them again instead of drawing with deleted objects.
        s_allocFlags |= ALLOC_FLAG_IBL | ALLOC_FLAG_LTC | ALLOC_FLAG_TILES | ALLOC_FLAG_LIGHTS;
        CHECK(RenderPass::DestroyRenderPasses());
        return ERROR_CODE_NONE;
    }
} // namespace Rendering
