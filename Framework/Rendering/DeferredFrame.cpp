/*
 * Renders one frame: it culls instances, draws shadow maps and a depth prepass, culls lights, then
 * draws the opaque, deferred and transparent stages, post-processing and debug views. FillBuffers
 * flushes pending updates and hands over to RenderFrame, which fixes the order of the stages.
 * FrameInstances carries the sorted visible instances between them, opaque segments before
 * transparent ones. Everything else passes through static state of GeometryBuffer and
 * RenderInterface, so stages use scopes to put back what they change. Which targets are cleared,
 * written or read depends on the request counters, which are collected once more after the
 * pre-draw callback.
 */
#include "Application.h"
#include "Internal/DebugGroup.h"
#include "Internal/MaterialDataStore.h"
#include "RenderInstance.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Lights.h"
#include "Rendering/RenderPass.h"
#include "Rendering/Rendering.h"
#include "Rendering/ShadowMaps.h"
#include "Rendering/Sky.h"
#include "ThreadPool.h"
#include "ViewFrustum.h"

#include <GL/glew.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace Rendering
{
    // Must stay the same during a frame: RenderFrame copies it into s_useZBinsSwitch at the start,
    // and CullLights reads it again later.
    uint8 GeometryBuffer::s_hasZBins = 1;
    // This flag, s_useSpecularIbl and s_drawSky hold for one frame: RenderFrame sets them back to
    // 1 at the end of a frame that succeeds. Whoever replaces the sky's light must clear them
    // again for the next one.
    uint8 GeometryBuffer::s_useDiffuseIbl = 1;
    uint8 GeometryBuffer::s_useSpecularIbl = 1;
    uint8 GeometryBuffer::s_drawSky = 1;
    // Has to be set between the start of RenderFrame and the opaque draws, for instance by the
    // pre-draw callback. An offer made before the frame starts is dropped by BackgroundClearScope.
    uint8 GeometryBuffer::s_backgroundClearOffered = 0;
    glm::vec4 GeometryBuffer::s_backgroundClearColor{0.0f};
    // Tells the later passes of the same frame that the opaque stage has already put the
    // background colour into GBUFFER_COLOR.
    uint8 GeometryBuffer::s_backgroundCleared = 0;

    GpuTimer GeometryBuffer::s_depthPrepassTimer;
    GpuTimer GeometryBuffer::s_lightCullingTimer;
    GpuTimer GeometryBuffer::s_preDrawTimer;
    GpuTimer GeometryBuffer::s_opaqueTimer;
    GpuTimer GeometryBuffer::s_deferredTimer;
    GpuTimer GeometryBuffer::s_transparentTimer;

    // Shared by all jobs of the culling loop, which read it and write only their own entry of
    // m_list. The planes are in view space; m_view takes world bounds there.
    struct GeometryBuffer::InstanceGather
    {
        const Instance* m_instances;
        RenderInstance* m_list;
        glm::vec4 m_planes[6];
        glm::mat4 m_view;
    };

    // The target pointer already includes the start of the range, so job i writes from word 16 *
    // i.
    struct GeometryBuffer::MeshDataWrite
    {
        const RenderInstance* m_instances;
        uint* m_previousMeshData;
    };

    namespace
    {
        using GBufferProgram = GeometryBufferProgram;

        // Twelve words for three columns with the translation, and four of padding: 16 words of 4
        // bytes make 64 bytes for each instance.
        constexpr uint MESH_DATA_WORDS = 16;

        // The depth prepass's draw of a terrain also writes its terrain coordinates.
        ContextSwitch s_writeTerrainCoordinatesSwitch("WRITE_TERRAIN_COORDINATES");

        // The visible instances of the frame, sorted and cut into segments; opaque segments first.
        struct FrameInstances
        {
            // Comes from RenderPass and is not freed here. It has room for every instance of the
            // scene; after compaction only the first m_count entries count.
            RenderInstance* m_list = nullptr;
            uint m_count = 0;
            RenderSegment* m_segments = nullptr;
            uint m_segmentCount = 0;
            // The first segment of the transparent stage.
            uint m_firstTransparentSegment = 0;
        };

        // Also true for a request left over from before the counters were aged. With a counter of
        // 1, the prepass still clears the target, but the passes that ask IsRequestedThisFrame
        // leave it alone.
        bool IsRequested(GBuffer target)
        {
            return GeometryBuffer::s_bufferRequests[target] >= 1;
        }

        // Requested again during this frame, after the counters were aged.
        bool IsRequestedThisFrame(GBuffer target)
        {
            return GeometryBuffer::s_bufferRequests[target] == 2;
        }

        bool IsOpaque(const RenderSegment& segment)
        {
            return (segment.getRenderPass()->m_flags & RENDER_PASS_FLAG_OPAQUE) != 0;
        }

        // A registered pass draws the instance; an index past the registry would leave its
        // segment without a pass to call.
        bool NamesRenderPass(uint index)
        {
            // The count is capped at the table's size so that it cannot lead past the array, and
            // the slot itself is tested because a counted slot may still be null.
            return index < std::min(RenderPass::s_renderPassCount.load(std::memory_order_relaxed),
                                    RenderPass::MAX_RENDER_PASS_COUNT) &&
                   RenderPass::s_renderPasses[index] != nullptr;
        }

        void BindRange(uint index, const BufferRange& range)
        {
            GeometryBuffer::s_program.getParameter(index).setBuffer(range.m_texture, range.m_start, range.m_count);
        }

        void BindTarget(uint index, GBuffer target)
        {
            GeometryBuffer::s_program.getParameter(index).setTexture(&GeometryBuffer::Get(target));
        }

        // An allocation that failed gives a range without a texture or mapping; this is the test
        // to make before the CPU writes into one.
        bool IsMapped(const BufferRange& range)
        {
            return range.m_texture && range.m_texture->getMappedData();
        }

        ErrorCode FlushSceneDataUpdates()
        {
            ::Internal::MaterialDataStore& materialDataStore = ::Internal::MaterialDataStore::s_store;
            CHECK(materialDataStore.flushMaterialUpdates());
            return ERROR_CODE_NONE;
        }

        // Culls the scene's instances against the current camera, or against the inspection
        // camera while one is set, and sorts the visible ones into segments.
        ErrorCode GatherVisibleInstances(Scene& scene, FrameInstances& frame)
        {
            // One entry for each instance of the scene, visible or not, because the parallel loop
            // writes instance i into entry i without any counter shared between the jobs.
            frame.m_list = RenderPass::AllocateSceneInstanceList(scene);
            if (!frame.m_list)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the instance list of %u instances",
                                    scene.m_instances.m_count);

            // Brings the real camera back on every way out, so the prepass and the matrices taken
            // later in RenderFrame are not those of the inspection camera.
            const Internal::RenderStateScope cullingScope;
            if (const Camera* frustumCamera = GeometryBuffer::s_debugFrustumCamera)
            {
                // The assignment below would also overwrite the object header. It is saved and put
                // back, so the shared camera keeps its own identity and takes over only the view.
                const ObjectBase header = RenderInterface::s_camera;
                RenderInterface::s_camera = *frustumCamera;
                static_cast<ObjectBase&>(RenderInterface::s_camera) = header;
            }
            const Camera& camera = RenderInterface::s_camera;
            GeometryBuffer::InstanceGather gather;
            gather.m_instances = scene.getObjects<Instance>();
            gather.m_list = frame.m_list;
            // The function takes half the vertical opening angle: a field of view of 60 degrees
            // goes in as 30.
            ComputeViewFrustumPlanes(gather.m_planes, camera.m_fovY * 0.5f, camera.m_aspect, camera.m_near,
                                     camera.m_far);
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            gather.m_view = *matrices.m_view;
            // The jobs share a gather that lives on this stack frame, and the compaction below
            // needs every entry written, so the loop has to be finished when this call returns.
            ThreadPool::ParallelFor(scene.m_instances.m_count, 64,
                                    ThreadPool::ParallelForJob<&GeometryBuffer::gatherVisibleInstance>, &gather);
            // Removes the entries that gatherVisibleInstance marked with NO_RENDER_PASS and
            // returns how many are left; from here on, a position in the list no longer equals the
            // instance's index in the scene.
            frame.m_count = RenderPass::CompactInstanceList(frame.m_list, scene.m_instances.m_count);
            // An empty view is no error. The segment counts stay 0, so the draw loops have nothing
            // to do while the targets are still cleared.
            if (frame.m_count == 0)
                return ERROR_CODE_NONE;

            frame.m_segments = RenderPass::BuildRenderSegments(frame.m_list, frame.m_count, frame.m_segmentCount);
            // A segment list that could not grow covers only the first instances; drawing those
            // would pass a partial frame off as a whole one.
            const RenderSegment* last = frame.m_segmentCount ? &frame.m_segments[frame.m_segmentCount - 1] : nullptr;
            // Segments follow each other in the list, so the end of the last one is the number of
            // instances covered. With 100 visible instances and a last segment of 30 starting at
            // 60, 90 are covered and the frame fails.
            const uint covered = last ? last->getStart() + last->getCount() : 0;
            if (covered != frame.m_count)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                    "Unable to build the render segments: %u of %u visible instances are covered",
                                    covered, frame.m_count);
            // Relies on opaque segments being sorted first and stops at the first other one:
            // opaque, opaque, transparent gives 2. If all are opaque, the result equals the
            // segment count, which DrawTransparent takes as nothing to draw.
            while (frame.m_firstTransparentSegment < frame.m_segmentCount &&
                   IsOpaque(frame.m_segments[frame.m_firstTransparentSegment]))
                ++frame.m_firstTransparentSegment;
            return ERROR_CODE_NONE;
        }

        // The lights that reach the view, sorted nearest first, and the shadow maps of the
        // nearest shadow casters among them.
        ErrorCode PrepareLightsAndShadows(Scene& scene, const Camera& mainCamera)
        {
            // Keeps the state that the shadow draws set from reaching the depth prepass.
            const Internal::RenderStateScope lightScope;
            // The shadow views gather their casters into a list of their own.
            RenderInstance* shadowInstances = RenderPass::AllocateSceneInstanceList(scene);
            // Must come before the shadow maps, whose casters are chosen from the lights gathered
            // and sorted here.
            CHECK(LightCulling::GatherLights(scene, mainCamera));
            CHECK(ShadowMaps::DrawShadowMaps(scene, shadowInstances));
            return ERROR_CODE_NONE;
        }

        // The lights into their buffers and the tiles' light lists.
        ErrorCode CullLights()
        {
            // The upload and the clear come first: the culling works on the uploaded lights and
            // adds to lists that must start empty.
            CHECK(LightCulling::UploadLights());
            CHECK(LightCulling::ClearTiles());
            CHECK(LightCulling::CullLights(GeometryBuffer::s_hasZBins != 0, GeometryBuffer::s_hasDepthBounds != 0,
                                           GeometryBuffer::s_lightCullingTimer));
            return ERROR_CODE_NONE;
        }

        // The user shader of the first instance's mesh for a draw of depth, and its parameter
        // values copied into the constant pool (an empty range when it has none).
        struct DissolveBinding
        {
            // Null means that the mesh has no dissolve shader; BindDissolveShader then does
            // nothing.
            Scene::ShaderRecord* m_record = nullptr;
            bool m_hasParameters = false;
            BufferRange m_constants;
        };

        DissolveBinding TakeDissolveParameters(const RenderInstance& first)
        {
            const uint meshId = first.m_meshId;
            DissolveBinding binding;
            binding.m_record = Scene::HasDissolveShader(meshId) ? Scene::GetDissolveShader(meshId) : nullptr;
            if (!binding.m_record)
                return binding;
            const uint count = Scene::GetDissolveShaderParameterCount(meshId);
            const glm::uvec4* parameters = Scene::GetDissolveShaderParameters(meshId);
            // A shader without parameters is still bound, only without a constant range.
            binding.m_hasParameters = count != 0 && parameters;
            if (binding.m_hasParameters)
            {
                // The range's start counts 4-byte words and not 16-byte elements, so the copy adds
                // it to a uint pointer: a start of 8 lies 32 bytes into the mapping.
                binding.m_constants = RenderInterface::AllocateConstantBuffer<Size16>(count);
                if (IsMapped(binding.m_constants))
                    std::memcpy(static_cast<uint*>(binding.m_constants.m_texture->getMappedData()) +
                                    binding.m_constants.m_start,
                                parameters, size_t(count) * sizeof(glm::uvec4));
            }
            return binding;
        }

        void BindDissolveShader(const DissolveBinding& binding)
        {
            if (!binding.m_record)
                return;
            GBufferProgram& program = GeometryBuffer::s_program;
            if (binding.m_hasParameters)
                BindRange(program.m_dissolveConstantBuffer, binding.m_constants);
            program.getParameter(program.m_dissolveShader).setShader(&binding.m_record->m_shader);
        }

        // Lays down depth, normals and, while someone reads them, motion vectors for the
        // instances of one opaque segment; a terrain's also its coordinates into `terrainCoordinates`.
        ErrorCode DrawDepthSegment(const RenderInstance* instances, uint count, bool velocity,
                                   Texture2D* terrainCoordinates = nullptr)
        {
            // One draw command and one block of mesh data for each instance of the segment.
            const BufferRange drawCommandBuffer = RenderInterface::AllocateDrawCommands(count);
            const BufferRange meshDataBuffer = RenderInterface::AllocateConstantBuffer<Size64>(count);
            // Without motion vectors the range stays empty. It is still bound below, so that the
            // parameter does not keep the range of an earlier segment.
            const BufferRange previousMeshDataBuffer =
                velocity ? RenderInterface::AllocateConstantBuffer<Size64>(count) : BufferRange{};
            // Only the first instance is asked, here and for the double-sided flag. All instances
            // of a segment must therefore agree on dissolve shader, its parameters and sidedness,
            // or the others are drawn with the wrong ones.
            const DissolveBinding dissolve = TakeDissolveParameters(instances[0]);
            CHECK(BuildDrawCommands(drawCommandBuffer, meshDataBuffer, instances));
            if (velocity)
            {
                if (!IsMapped(previousMeshDataBuffer))
                    return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                        "Unable to allocate the previous placements of %u instances", count);
                // Here too the start of the range counts words, hence the addition on a uint
                // pointer.
                GeometryBuffer::MeshDataWrite write{
                    instances,
                    static_cast<uint*>(previousMeshDataBuffer.m_texture->getMappedData()) +
                        previousMeshDataBuffer.m_start};
                ThreadPool::ParallelFor(count, 64, ThreadPool::ParallelForJob<&GeometryBuffer::writeMeshData>,
                                        &write);
            }

            const Internal::RenderStateScope segmentScope;
            // Lasts until the submit below is done, so that only this draw uses the variant with
            // the additional output.
            const Internal::SwitchScope coordinatesSwitch(s_writeTerrainCoordinatesSwitch,
                                                          terrainCoordinates != nullptr);
            if (terrainCoordinates)
            {
                // Equal depths pass: drawn after every other surface, the terrain then reaches
                // exactly the pixels where its opaque draw's test for equal depth passes.
                GraphicsPipelineStateDescriptor descriptor(RenderInterface::s_graphicsPipelineState->getKernel());
                // The cast copies just the fixed-function part of the current state, such as its
                // depth settings; the targets are filled in anew below.
                static_cast<FixedFunctionState&>(descriptor) = *RenderInterface::s_graphicsPipelineState;
                descriptor.m_depthFunction = COMPARE_FUNCTION_LEQUAL;
                // Targets are packed without gaps: normals at 0, then velocity at 1 and
                // coordinates at 2, or coordinates at 1 when velocity is not requested. The
                // program variant must number its outputs in the same way.
                uint target = 0;
                descriptor.m_colorTargets[target++] = Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_NORMAL));
                if (velocity)
                    descriptor.m_colorTargets[target++] =
                        Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_VELOCITY));
                descriptor.m_colorTargets[target] = Internal::TextureTarget(*terrainCoordinates);
                descriptor.m_depthStencilTarget = Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DEPTH));
                RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
                // Leaves before the sidedness and the dissolve switch are changed, which are the
                // two things restored by hand below.
                if (!RenderInterface::s_graphicsPipelineState)
                    return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                                        "Unable to create the depth prepass state of a terrain");
            }
            const uint8 doubleSided = RenderInterface::s_doubleSided;
            RenderInterface::s_doubleSided = (instances[0].m_flags & RENDER_INSTANCE_FLAG_DOUBLE_SIDED) ? 1 : 0;
            const Scene::ShaderSwitchScope dissolveSwitch = Scene::BeginDissolveShaderSwitch(&instances[0], true);
            BindDissolveShader(dissolve);
            GBufferProgram& program = GeometryBuffer::s_program;
            BindRange(program.m_previousMeshDataBuffer, previousMeshDataBuffer);
            BindRange(program.m_meshDataBuffer, meshDataBuffer);
            // The result is kept instead of being checked at once, so that the sidedness and the
            // dissolve switch are put back before a failure returns. Otherwise they would stay set
            // for every later draw.
            const ErrorCode code = RenderInterface::Submit(drawCommandBuffer);
            RenderInterface::s_doubleSided = doubleSided;
            if (dissolveSwitch.m_switch)
                dissolveSwitch.m_switch->m_enabled = dissolveSwitch.m_savedValue;
            if (code != ERROR_CODE_NONE)
                return ReportError(code, __FILE__, __LINE__, "`%s' failed",
                                   "RenderInterface::Submit(drawCommandBuffer)");
            return ERROR_CODE_NONE;
        }

        ErrorCode ClearDepthPrepassTargets()
        {
            // With neither target in use, the prepass state chosen by the caller already has the
            // targets to clear, so no state of its own is needed.
            if (!IsRequested(GBUFFER_DIFFUSE) && !IsRequested(GBUFFER_OCCLUSION))
            {
                CHECK_STEP(RenderInterface::InstallGraphicsPipelineState(), "InstallGraphicsPipelineState()");
                CHECK(RenderInterface::Clear(RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT |
                                             RenderInterface::CLEAR_MASK_DEPTH_BUFFER_BIT));
                return ERROR_CODE_NONE;
            }
            // The lighting passes of this frame write the diffuse and occlusion targets only
            // where they have something, so those start cleared with the prepass targets.
            const Internal::RenderStateScope clearScope;
            GraphicsPipelineStateDescriptor descriptor;
            uint target = 0;
            // Normals are always cleared, the others only when requested, packed without gaps: if
            // only diffuse is requested, it becomes target 1. The numbering matters to no shader,
            // since this state only clears.
            for (GBuffer colorTarget : {GBUFFER_NORMAL, GBUFFER_VELOCITY, GBUFFER_DIFFUSE, GBUFFER_OCCLUSION})
                if (colorTarget == GBUFFER_NORMAL || IsRequested(colorTarget))
                    descriptor.m_colorTargets[target++] = Internal::TextureTarget(GeometryBuffer::Get(colorTarget));
            descriptor.m_depthStencilTarget = Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DEPTH));
            // The scope above puts the prepass state back once the clear is done; the segments
            // must not be drawn with this one.
            RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
            if (!RenderInterface::s_graphicsPipelineState)
                return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to create the depth prepass clear state");
            // A GL clear acts on the framebuffer that is bound, so the state has to be installed
            // first.
            CHECK_STEP(RenderInterface::InstallGraphicsPipelineState(), "InstallGraphicsPipelineState()");
            CHECK(RenderInterface::Clear(RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT |
                                         RenderInterface::CLEAR_MASK_DEPTH_BUFFER_BIT));
            return ERROR_CODE_NONE;
        }

        ErrorCode DrawDepthPrepass(const FrameInstances& frame)
        {
            const bool velocity = IsRequested(GBUFFER_VELOCITY);
            RenderInterface::s_graphicsPipelineState = velocity ? GeometryBuffer::s_depthNormalVelocityPipelineState
                                                                : GeometryBuffer::s_depthNormalPipelineState;
            const ::Internal::DebugGroupScope debugGroup("DepthPrepass");
            // Comes before the early return below, because later passes read depth and normals
            // even when no opaque instance is visible.
            CHECK(ClearDepthPrepassTargets());

            GpuTimer& timer = GeometryBuffer::s_depthPrepassTimer;
            if (frame.m_firstTransparentSegment == 0)
            {
                // The timer does not run in this frame; without the reset it would go on showing
                // the time of the last frame that drew something.
                timer.m_smoothedTime = 0.0f;
                return ERROR_CODE_NONE;
            }
            const GpuTimerScope timerScope(timer);
            // Terrains come last, each drawing its coordinates for its opaque draw as well.
            for (const bool terrains : {false, true})
                for (uint i = 0; i < frame.m_firstTransparentSegment; ++i)
                {
                    const RenderSegment& segment = frame.m_segments[i];
                    const RenderInstance* instances = &frame.m_list[segment.getStart()];
                    const bool terrain = DefaultRenderPass::DrawsTerrain(*segment.getRenderPass(), instances[0]);
                    // For the segments terrain, mesh, mesh, the first round draws 1 and 2 and the
                    // second draws 0. The list keeps its order for the opaque stage.
                    if (terrain != terrains)
                        continue;
                    // A null result, as for every segment that is not a terrain, makes
                    // DrawDepthSegment take the plain path without the additional target.
                    Texture2D* coordinates =
                        terrain ? DefaultRenderPass::PrepareTerrainCoordinates(instances, segment.getCount())
                                : nullptr;
                    CHECK(DrawDepthSegment(instances, segment.getCount(), velocity, coordinates));
                }
            return ERROR_CODE_NONE;
        }

        ErrorCode RunPreDrawCallback(Scene& scene, const GeometryBuffer::DrawCallbacks& drawCallbacks)
        {
            // The callback may set pipeline state and program as it likes; the scope undoes that
            // before the opaque stage. A missing callback is allowed.
            const Internal::RenderStateScope callbackScope;
            const GpuTimerScope timerScope(GeometryBuffer::s_preDrawTimer);
            if (drawCallbacks.m_preDrawCallback)
                CHECK(drawCallbacks.m_preDrawCallback(scene, drawCallbacks.m_userData));
            return ERROR_CODE_NONE;
        }

        // Draws the segments [begin, end) with their passes.
        ErrorCode DrawSegments(const FrameInstances& frame, uint begin, uint end)
        {
            // Serves both the opaque and the transparent stage; with begin equal to end it draws
            // nothing and succeeds.
            const RenderInstance* instanceBuffer = frame.m_list;
            for (uint i = begin; i < end; ++i)
            {
                const RenderSegment& renderSegment = frame.m_segments[i];
                // A fresh scope for each segment, so that what one pass sets does not carry over
                // into the next segment's pass.
                const Internal::RenderStateScope segmentScope;
                const uint8 doubleSided = RenderInterface::s_doubleSided;
                // Taken from the first instance for the whole segment, as in the prepass; both
                // draws must agree, or surfaces would have depth without colour or the reverse.
                RenderInterface::s_doubleSided =
                    (instanceBuffer[renderSegment.getStart()].m_flags & RENDER_INSTANCE_FLAG_DOUBLE_SIDED) ? 1 : 0;
                // The error waits until the sidedness is restored, so a failing pass does not
                // change how later draws treat back faces.
                const ErrorCode code = renderSegment.getRenderPass()->draw(&instanceBuffer[renderSegment.getStart()],
                                                                           renderSegment.getCount());
                RenderInterface::s_doubleSided = doubleSided;
                if (code != ERROR_CODE_NONE)
                    return ReportError(code, __FILE__, __LINE__, "`%s' failed",
                                       "renderSegment.getRenderPass()->draw(&instanceBuffer[renderSegment.getStart()"
                                       "], renderSegment.getCount())");
            }
            return ERROR_CODE_NONE;
        }

        ErrorCode DrawOpaque(const FrameInstances& frame, bool skyDraws)
        {
            // The targets start as the application's background, in linear light.
            const Application* application = Application::GetInstance();
            const float* background = application ? application->m_clearColor : nullptr;
            // Squaring approximates the step from display values to linear light with a gamma of
            // 2: 0.5 becomes 0.25. Without an application the clear colour stays as it was.
            if (background)
                glClearColor(background[0] * background[0], background[1] * background[1],
                             background[2] * background[2], 1.0f);
            // Both states have GBUFFER_COLOR as draw buffer 0, which the clear of the background
            // below depends on.
            RenderInterface::s_graphicsPipelineState = IsRequested(GBUFFER_REFLECTIONS)
                                                           ? GeometryBuffer::s_opaqueReflectionsPipelineState
                                                           : GeometryBuffer::s_opaquePipelineState;

            const ::Internal::DebugGroupScope debugGroup("DrawOpaque");
            const Internal::RenderStateScope opaqueScope;
            const GpuTimerScope timerScope(GeometryBuffer::s_opaqueTimer);
            CHECK_STEP(RenderInterface::InstallGraphicsPipelineState(), "InstallGraphicsPipelineState()");
            // A clear costs less than a full-screen pass, though llvmpipe still writes every
            // pixel of it. The sky draws over the uncovered pixels and the history reads them
            // before the background pass would run.
            if (GeometryBuffer::s_backgroundClearOffered && !skyDraws && !IsRequestedThisFrame(GBUFFER_DIFFUSE))
            {
                // Each target once: GBUFFER_COLOR, draw buffer 0 of both opaque states, to the
                // background, the others to the clear colour. A clear of a draw buffer the state
                // does not have does nothing.
                GLfloat clearColor[4] = {};
                // Read back from GL because the colour may be the application's or, without one,
                // whatever was set before.
                glGetFloatv(GL_COLOR_CLEAR_VALUE, clearColor);
                // Takes its value directly and leaves the GL clear colour untouched, so the other
                // targets can still receive that one.
                glClearBufferfv(GL_COLOR, 0, &GeometryBuffer::s_backgroundClearColor[0]);
                constexpr GLint TARGET_COUNT =
                    GLint(std::extent_v<decltype(GraphicsPipelineStateDescriptor::m_colorTargets)>);
                // Starts at 1, since a second clear of draw buffer 0 would overwrite the
                // background.
                for (GLint target = 1; target < TARGET_COUNT; ++target)
                    glClearBufferfv(GL_COLOR, target, clearColor);
                GeometryBuffer::s_backgroundCleared = 1;
            }
            else
            {
                CHECK(RenderInterface::Clear(RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT));
            }

            // The counters were collected again after the pre-draw callback, so targets that it
            // bound count here. These switches last until the opaque draws are done.
            const Internal::SwitchScope diffuse(GeometryBuffer::s_hasDiffuseBufferSwitch,
                                                IsRequestedThisFrame(GBUFFER_DIFFUSE));
            const Internal::SwitchScope occlusion(GeometryBuffer::s_hasOcclusionBufferSwitch,
                                                  IsRequestedThisFrame(GBUFFER_OCCLUSION));
            const Internal::SwitchScope diffuseIbl(GeometryBuffer::s_useDiffuseIblSwitch,
                                                   GeometryBuffer::s_useDiffuseIbl != 0);
            const Internal::SwitchScope shadows(GeometryBuffer::s_hasShadowsSwitch,
                                                GeometryBuffer::s_shadowCasterCount != 0);
            const Internal::SwitchScope specularIbl(GeometryBuffer::s_useSpecularIblSwitch,
                                                    GeometryBuffer::s_useSpecularIbl != 0);
            // Only around the opaque draws: a switch on for the whole frame would make every other
            // program of the frame a variant of its own.
            const Internal::SwitchScope noLights(GeometryBuffer::s_noTileLightsSwitch, LightCulling::s_lightCount == 0);
            // The background must not leak into later clears: DrawReflections clears the previous
            // colour with the current clear colour and expects black.
            glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
            CHECK(DrawSegments(frame, 0, frame.m_firstTransparentSegment));
            return ERROR_CODE_NONE;
        }

        // Asked twice in a frame, for the choice of the background clear and by DrawSky. s_drawSky
        // must not change in between, or the two would disagree about who fills the uncovered
        // pixels.
        bool SkyDraws(const Scene& scene)
        {
            return GeometryBuffer::s_drawSky && scene.m_skies.m_count != 0;
        }

        ErrorCode DrawSky(Scene& scene)
        {
            if (!SkyDraws(scene))
                return ERROR_CODE_NONE;
            const ::Internal::DebugGroupScope debugGroup("DrawSky");
            RenderInterface::s_graphicsPipelineState = GeometryBuffer::s_skyPipelineState;
            const Internal::SwitchScope skybox(GeometryBuffer::s_drawSkyboxSwitch,
                                               GeometryBuffer::s_useIblSwitch.m_enabled);
            // Only the first sky is drawn, however many the scene has; SkyDraws has made sure that
            // there is one.
            CHECK(SkyRenderer::Draw(*scene.getObjects<Sky>()));
            return ERROR_CODE_NONE;
        }

        // The lit colour as the next frame's lighting passes see it.
        ErrorCode DrawHistory()
        {
            // Without a request for the diffuse target in this frame there is no history pass;
            // DrawReflections then sees to the previous colour.
            if (!IsRequestedThisFrame(GBUFFER_DIFFUSE))
                return ERROR_CODE_NONE;
            const ::Internal::DebugGroupScope debugGroup("DrawHistory");
            GeometryBuffer::s_hasDiffuseBufferSwitch.m_enabled = true;
            GBufferProgram& program = GeometryBuffer::s_program;
            BindTarget(program.m_colorBuffer, GBUFFER_COLOR);
            BindTarget(program.m_depthBuffer, GBUFFER_DEPTH);
            BindTarget(program.m_specularBuffer, GBUFFER_SPECULAR);
            // The history's target may have been given back while no frame drew it.
            GeometryBuffer::TakeOnDemand(GBUFFER_PREVIOUS_COLOR);
            RenderInterface::s_graphicsPipelineState = GeometryBuffer::s_historyPipelineState;
            CHECK(RenderInterface::DrawFullscreenQuad());
            return ERROR_CODE_NONE;
        }

        // Reflections that another source than the sky provides, added to the lit colour.
        ErrorCode DrawReflections()
        {
            const bool diffuseInUse = IsRequestedThisFrame(GBUFFER_DIFFUSE);
            // With the sky's specular light in use there is no reflection pass to draw, and at
            // most the previous colour is cleared. Without it, the full-screen pass below adds the
            // reflections and may copy the result into the previous colour.
            if (GeometryBuffer::s_useSpecularIbl)
            {
                // Nothing to do when nobody wants the previous colour, or when DrawHistory has
                // already written it in this frame.
                if (!IsRequested(GBUFFER_PREVIOUS_COLOR) || diffuseInUse)
                    return ERROR_CODE_NONE;
                // Nothing drew a history this frame: it reads as black.
                RenderInterface::s_graphicsPipelineState = GeometryBuffer::s_previousColorPipelineState;
                CHECK_STEP(RenderInterface::InstallGraphicsPipelineState(), "InstallGraphicsPipelineState()");
                CHECK(RenderInterface::Clear(RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT));
                return ERROR_CODE_NONE;
            }

            const ::Internal::DebugGroupScope debugGroup("DrawReflections");
            // DrawDeferred has switched this off by now, so the pass sets it again from this
            // frame's request.
            const Internal::SwitchScope diffuse(GeometryBuffer::s_hasDiffuseBufferSwitch, diffuseInUse);
            const Internal::SwitchScope occlusion(GeometryBuffer::s_hasOcclusionBufferSwitch,
                                                  IsRequestedThisFrame(GBUFFER_OCCLUSION));
            GBufferProgram& program = GeometryBuffer::s_program;
            BindTarget(program.m_reflectionsBuffer, GBUFFER_REFLECTIONS);
            BindTarget(program.m_specularBuffer, GBUFFER_SPECULAR);
            BindTarget(program.m_detailsBuffer, GBUFFER_DETAILS);
            BindTarget(program.m_depthBuffer, GBUFFER_DEPTH);
            RenderInterface::s_graphicsPipelineState = GeometryBuffer::s_reflectionsPipelineState;
            CHECK(RenderInterface::DrawFullscreenQuad());
            // Without a history of its own this frame, the next one reflects this lit colour.
            if (!diffuseInUse)
                Internal::CopyTexture(GeometryBuffer::Get(GBUFFER_COLOR), GeometryBuffer::Get(GBUFFER_PREVIOUS_COLOR));
            return ERROR_CODE_NONE;
        }

        ErrorCode DrawDeferred(Scene& scene, const GeometryBuffer::DrawCallbacks& drawCallbacks)
        {
            const Internal::RenderStateScope deferredScope;
            const GpuTimerScope timerScope(GeometryBuffer::s_deferredTimer);
            // The history turns the diffuse-target switch on for the deferred callback; a
            // failing callback must not leave it on for the passes of later frames.
            const Internal::SwitchScope diffuseSwitch(GeometryBuffer::s_hasDiffuseBufferSwitch, false);
            // The sky comes before the history so that the colour which the next frame's lighting
            // passes read includes it.
            CHECK(DrawSky(scene));
            CHECK(DrawHistory());
            if (drawCallbacks.m_drawDeferredCallback)
                CHECK(drawCallbacks.m_drawDeferredCallback(scene, drawCallbacks.m_userData));
            GeometryBuffer::s_hasDiffuseBufferSwitch.m_enabled = false;
            // Follows the callback, so that reflections it has produced in this frame are the ones
            // added.
            CHECK(DrawReflections());
            return ERROR_CODE_NONE;
        }

        ErrorCode DrawTransparent(const FrameInstances& frame)
        {
            // Also true for a frame without any visible instance, where both are 0. The timer is
            // reset because it does not run.
            if (frame.m_firstTransparentSegment == frame.m_segmentCount)
            {
                GeometryBuffer::s_transparentTimer.m_smoothedTime = 0.0f;
                return ERROR_CODE_NONE;
            }
            const ::Internal::DebugGroupScope debugGroup("DrawTransparent");
            const Internal::RenderStateScope transparentScope;
            const GpuTimerScope timerScope(GeometryBuffer::s_transparentTimer);
            CHECK(DrawSegments(frame, frame.m_firstTransparentSegment, frame.m_segmentCount));
            return ERROR_CODE_NONE;
        }

        ErrorCode DrawDebugViews()
        {
            static constexpr struct
            {
                ErrorCode (*m_draw)();
                const char* m_text;
            } s_debugViews[] = {
                {&GeometryBuffer::DebugRenderGBuffers, "DebugRenderGBuffers()"},
                {&GeometryBuffer::DebugRenderDepthBounds, "DebugRenderDepthBounds()"},
                {&GeometryBuffer::DebugRenderLightCount, "DebugRenderLightCount()"},
                {&GeometryBuffer::DebugRenderShadows, "DebugRenderShadows()"},
            };
            const uint view = GeometryBuffer::s_debugView;
            // The views count from 1: 1 shows the geometry buffers and 4 the shadows, while 0 and
            // anything above 4 show none.
            if (view >= 1 && view <= std::size(s_debugViews))
                if (const ErrorCode code = s_debugViews[view - 1].m_draw())
                    return ReportError(code, __FILE__, __LINE__, "`%s' failed", s_debugViews[view - 1].m_text);
            // Independent of the chosen view: the frustum is drawn on top of whichever one is
            // shown.
            if (GeometryBuffer::s_debugFrustumCamera)
                CHECK_STEP(GeometryBuffer::DebugRenderViewFrustum(*GeometryBuffer::s_debugFrustumCamera),
                           "DebugRenderViewFrustum(*s_debugFrustumCamera)");
            return ERROR_CODE_NONE;
        }

        // The background's clear holds for the frame that offered it, even one that fails.
        struct BackgroundClearScope
        {
            BackgroundClearScope() { reset(); }
            ~BackgroundClearScope() { reset(); }
            static void reset()
            {
                GeometryBuffer::s_backgroundClearOffered = 0;
                GeometryBuffer::s_backgroundCleared = 0;
            }
        };

        // Everything of the frame after its start; the caller restores the render state.
        ErrorCode RenderFrame(Scene& scene, const GeometryBuffer::DrawCallbacks& drawCallbacks)
        {
            const BackgroundClearScope backgroundClear;
            // Lights and shadows follow the real camera even while culling inspects another.
            Camera mainCamera = RenderInterface::s_camera;
            // The copy gives up the id, so that two camera objects do not claim the same one.
            mainCamera.m_id = ObjectBase::NO_ID;
            RenderInterface::s_program = &GeometryBuffer::s_program;
            GeometryBuffer::s_useZBinsSwitch.m_enabled = GeometryBuffer::s_hasZBins != 0;

            FrameInstances frame;
            // The later stages take their instances from this list, so nothing can be drawn before
            // it. The culling has put the real camera back when it returns.
            CHECK(GatherVisibleInstances(scene, frame));
            CHECK(PrepareLightsAndShadows(scene, mainCamera));
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            // Taken after culling and shadow drawing have restored their state, so these are the
            // matrices of the real camera.
            GeometryBuffer::s_viewMatrix = *matrices.m_view;
            GeometryBuffer::s_projectionMatrix = *matrices.m_projection;

            // The terrain coordinates that the prepass draws live until the opaque draws.
            const struct TerrainCoordinatesScope
            {
                // A destructor, so the coordinates are also given back when a stage between the
                // prepass and the end of the frame fails.
                ~TerrainCoordinatesScope() { DefaultRenderPass::ReleaseTerrainCoordinates(); }
            } terrainCoordinates;
            // Has to precede the opaque stage, whose test for equal depth passes only where the
            // prepass has laid down the same surface.
            CHECK(DrawDepthPrepass(frame));
            CHECK(CullLights());
            CHECK(ProbeRenderer::GetInstance().prepare(scene));
            CHECK(RunPreDrawCallback(scene, drawCallbacks));
            // The pre-draw passes may have bound the diffuse or occlusion target.
            GeometryBuffer::CollectSharedBufferRequests();
            CHECK(DrawOpaque(frame, SkyDraws(scene)));
            // The deferred stage uses the same program and binds its own inputs; those of the
            // opaque draws are dropped first.
            GeometryBuffer::s_program.resetBindings();
            CHECK(DrawDeferred(scene, drawCallbacks));
            CHECK(DrawTransparent(frame));
            // Runs after the transparent stage, so it sees the complete picture, and before the
            // debug views, which it therefore does not process.
            if (drawCallbacks.m_postProcessCallback)
                CHECK(drawCallbacks.m_postProcessCallback(scene, drawCallbacks.m_userData));
            CHECK(DrawDebugViews());

            // Anything that turned these off meant this frame only.
            GeometryBuffer::s_drawSky = 1;
            GeometryBuffer::s_useDiffuseIbl = 1;
            GeometryBuffer::s_useSpecularIbl = 1;
            return ERROR_CODE_NONE;
        }
    } // namespace

    // Fills the instance's own entry of the list, marked left out unless it is drawn; the list
    // is compacted after the loop.
    void GeometryBuffer::gatherVisibleInstance(InstanceGather* gather, uint index)
    {
        RenderInstance& instance = gather->m_list[index];
        // Fills the entry with the instance's data, among them the bounds and pass index read
        // below, so it has to come first.
        Scene::ComputeInstanceBounds(instance, gather->m_instances[index]);
        glm::vec3 viewMin;
        glm::vec3 viewMax;
        // Tested before the bounds are transformed: an instance without a registered pass cannot
        // be drawn wherever it lies.
        if (NamesRenderPass(instance.m_renderPassIndex))
        {
            Scene::TransformBounds(instance.m_boundsMin, instance.m_boundsMax, gather->m_view, viewMin, viewMax);
            // Returning with the pass index untouched is what marks the instance as visible.
            if (IsBoxInFrustum(gather->m_planes, viewMin, viewMax))
                return;
        }
        instance.m_renderPassIndex = Mesh::NO_RENDER_PASS;
    }

    // The placement of the previous frame, laid out as the draw-command builder lays out the
    // current one, for motion vectors.
    void GeometryBuffer::writeMeshData(MeshDataWrite* write, uint index)
    {
        const glm::mat4& previous = write->m_instances[index].m_previousWorldMatrix;
        // Each instance owns 16 words, so instance 2 starts at word 32 and parallel jobs never
        // write the same word.
        uint* words = write->m_previousMeshData + MESH_DATA_WORDS * index;
        for (uint column = 0; column < 3; ++column)
        {
            // Each group of four holds one matrix column and, last, one component of the
            // translation: column 1 fills words 4 to 6, with the translation's y in word 7. The
            // matrix's bottom row is not stored, so placements must be affine.
            words[4 * column + 0] = std::bit_cast<uint>(previous[column][0]);
            words[4 * column + 1] = std::bit_cast<uint>(previous[column][1]);
            words[4 * column + 2] = std::bit_cast<uint>(previous[column][2]);
            words[4 * column + 3] = std::bit_cast<uint>(previous[3][column]);
        }
        // Clears the padding, words 12 to 15, which would otherwise keep whatever the mapped
        // memory held before.
        std::memset(words + 12, 0, 4 * sizeof(uint));
    }

    ErrorCode GeometryBuffer::FillBuffers(Scene& scene, const DrawCallbacks& drawCallbacks)
    {
        CHECK(FlushAllocFlags());
        // Pending material changes have to be written before the first draw, or part of the frame
        // would use the old values.
        if (const ErrorCode code = FlushSceneDataUpdates())
            return ReportError(code, __FILE__, __LINE__, "`%s' failed", "Scene::FlushDataUpdates()");

        const ::Internal::DebugGroupScope debugGroup("FillBuffers");
        // RenderFrame and its stages set pipeline state and program without restoring them all;
        // this scope gives the caller its own state back, after a failure as well.
        const Internal::RenderStateScope frameScope;
        CHECK(RenderFrame(scene, drawCallbacks));
        return ERROR_CODE_NONE;
    }
} // namespace Rendering
