/*
 * Draws the shadow maps of a frame and keeps layers whose depths would come out the same.
 * DrawShadowMaps picks the casting lights, places one to six cameras per light and passes each to
 * DrawShadowView, which culls the instances on the thread pool, sorts them by dissolve shader and
 * draws them unless the layer's stored key still matches. Textures, keys and versions go by atlas
 * slot, while published maps and matrices go by caster index; the two must not be mixed. The views
 * overwrite RenderInterface's camera, so the main camera is copied before the first one.
 */
#include "Rendering/ShadowMaps.h"

#include "Internal/DebugGroup.h"
#include "RenderInstance.h"
#include "Rendering/Lights.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/VertexDataStore.h"
#include "Scene.h"
#include "ThreadPool.h"
#include "ViewFrustum.h"

#include <GL/glew.h>

#include <glm/gtc/constants.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>
#include <functional>

namespace Rendering
{
    // The first GeometryBuffer::s_shadowCasterCount entries belong to this frame. Later ones may
    // still point at lights of earlier frames and must not be read.
    const Light* ShadowMaps::s_shadowCasters[MAX_SHADOW_CASTER_COUNT] = {};
    uint ShadowMaps::s_sizeDivisor = 1;
    // Indexed by the light's number in Scene::s_shadowCasterIndices, not by atlas slot. A caster
    // without a map this frame has the dummy here.
    Texture2DArray* ShadowMaps::s_shadowMaps[MAX_SHADOW_CASTER_COUNT] = {};
    // Frames in a row in which the slot held a texture that no light used; a single use sets the
    // count back to 0.
    uint ShadowMaps::s_idleMapFrames[Scene::SHADOW_MAP_SLOT_COUNT] = {};
    uint ShadowMaps::s_idleMaskFrames = 0;
    // Indexed by cascade slot, one component per cascade: the depth-buffer value of the main
    // camera at which that cascade ends.
    glm::vec4 ShadowMaps::s_splitDepths[MAX_SHADOW_CASTER_COUNT] = {};
    // One bit per cascade slot. Cleared when a frame starts and set after the split depths were
    // uploaded, so a frame that fails in between leaves no slot marked as placed.
    uint ShadowMaps::s_placedCascadeSlots = 0;
    // Indexed by atlas slot and layer. A changed number tells a reader that the layer's depths may
    // have changed.
    uint64 ShadowMaps::s_layerVersions[Scene::SHADOW_MAP_SLOT_COUNT][MAX_VIEW_COUNT] = {};
    // One counter for all layers, raised before use, so two draws never share a version and 0 is
    // left to mean that nothing was drawn.
    uint64 ShadowMaps::s_lastLayerVersion = 0;
    // The key of the depths each layer holds, by atlas slot and layer. An empty key forces a draw,
    // so whatever spoils a layer's content has to clear its key.
    std::vector<uint> ShadowMaps::s_drawnViews[Scene::SHADOW_MAP_SLOT_COUNT][MAX_VIEW_COUNT];

    namespace
    {
        using Internal::BindRange;
        using Internal::CopyRange;
        using ::Internal::DebugGroupScope;
        using Internal::MappedRange;

        constexpr uint BATCH_SIZE = 64;
        // A direction whose y exceeds this lies within about 0.8 degrees of the vertical. The
        // usual up vector (0, 1, 0) would then be almost parallel to the view direction and give
        // no usable view matrix, so another axis is taken.
        constexpr float STRAIGHT_UP_OR_DOWN = 0.9999f;

        // The six faces of a point or area light: layers of a 2D array, not a GL cube map.
        struct CubeFace
        {
            glm::vec3 m_offset;
            glm::vec3 m_up;
        };
        // The position in this table is the layer the face is drawn into. Layer 4 looks along -Z
        // and layer 5 along +Z, the reverse of GL's cube map order, so code that picks a layer
        // from a direction has to follow this table. The two Y faces take their up vector from Z,
        // because Y is their view direction.
        constexpr CubeFace CUBE_FACES[ShadowMaps::MAX_VIEW_COUNT] = {
            {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}},  {{-1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}},
            {{0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}},  {{0.0f, -1.0f, 0.0f}, {0.0f, 0.0f, -1.0f}},
            {{0.0f, 0.0f, -1.0f}, {0.0f, 1.0f, 0.0f}}, {{0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f}},
        };

        // The camera every shadow view starts from.
        Camera ResetViewCamera()
        {
            Camera camera;
            camera.m_id = ObjectBase::NO_ID;
            camera.m_cameraType = Camera::TYPE_PERSPECTIVE;
            camera.m_flags = 0;
            camera.m_eye = glm::vec3(0.0f);
            camera.m_center = glm::vec3(0.0f, 0.0f, -1.0f);
            camera.m_up = glm::vec3(0.0f, 1.0f, 0.0f);
            camera.m_aspect = 16.0f / 9.0f;
            camera.m_fovY = 0.6981317f;
            camera.m_near = 0.1f;
            camera.m_far = 10000.0f;
            camera.m_transform = {};
            return camera;
        }

        // The dissolve shader record of an instance's mesh that names a shader, or null.
        const Scene::ShaderRecord* DissolveKey(const RenderInstance& instance)
        {
            // A record whose shader has no source counts as none, so its instances are grouped
            // with those drawn by the default.
            const Scene::ShaderRecord* record = Scene::GetDissolveShader(instance.m_meshId);
            return record && record->m_shader.m_source ? record : nullptr;
        }

        // The largest side that both a texture and a viewport may have; asked once.
        uint GetMaxShadowMapSize()
        {
            // The query runs on the first call, which therefore needs a current GL context. Should
            // the driver report nothing, the zeros end up as a limit of 1, so callers never get 0.
            static const uint s_maxSize = [] {
                GLint textureSize = 0;
                GLint viewport[2] = {};
                glGetIntegerv(GL_MAX_TEXTURE_SIZE, &textureSize);
                glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
                const GLint size = std::min({textureSize, viewport[0], viewport[1]});
                return size > 0 ? uint(size) : 1u;
            }();
            return s_maxSize;
        }

        // The directional light's slot among the frame's cascade records.
        uint AcquireCascadeSlot(uint lightId)
        {
            SparseArray<uint>& table = Scene::s_directionalLightIndices;
            if (const uint* slot = table.find(lightId))
                return *slot;
            // Read before the insertion, which raises the count: the first light gets 0, the
            // second 1. The result may reach past the cascade records, so the caller compares it
            // with MAX_SHADOW_CASTER_COUNT before using it as an index.
            const uint next = table.m_count;
            uint* slot = table.insert(lightId);
            if (slot)
                *slot = next;
            return next;
        }

        // Calls run(start, count) for each run of sorted instances that share a dissolve shader.
        template <typename Run>
        ErrorCode ForEachDissolveRun(const RenderInstance* instances, uint count, const Run& run)
        {
            // An empty list makes no call. Otherwise a run is closed when the key changes, and the
            // final one after the loop, with true as its third argument. For the keys A, A, B the
            // calls are run(0, 2, false) and run(2, 1, true). Instances with equal keys must
            // already be neighbours, or one shader is split over several draws.
            if (count == 0)
                return ERROR_CODE_NONE;
            uint segmentStart = 0;
            for (uint k = 1; k < count; ++k)
            {
                if (DissolveKey(instances[k]) == DissolveKey(instances[segmentStart]))
                    continue;
                CHECK(run(segmentStart, k - segmentStart, false));
                segmentStart = k;
            }
            CHECK(run(segmentStart, count - segmentStart, true));
            return ERROR_CODE_NONE;
        }

        // The parameter values that a run's dissolve shader reads.
        uint DissolveParameterCount(const RenderInstance& first)
        {
            // Zero also when the shader has no parameter values set, so that callers neither copy
            // from a null pointer nor bind an empty range.
            if (!Scene::HasDissolveShader(first.m_meshId) || !Scene::GetDissolveShaderParameters(first.m_meshId))
                return 0;
            return Scene::GetDissolveShaderParameterCount(first.m_meshId);
        }

        // Draws one run of instances that share a dissolve shader, its parameters at `parameters`.
        ErrorCode DrawRun(const RenderInstance& first, const BufferRange& parameters, uint start, uint count,
                          const char* text)
        {
            GeometryBufferProgram& program = GeometryBuffer::s_program;
            // A named local, so that it lives until the draw below has been issued.
            const Scene::ShaderSwitchRestore dissolveSwitch(Scene::BeginDissolveShaderSwitch(&first, true));
            if (Scene::HasDissolveShader(first.m_meshId))
            {
                if (parameters.m_count != 0)
                    BindRange(program, program.m_dissolveConstantBuffer, parameters);
                // A record without code is drawn with the default: the switch calls the shader.
                const Scene::ShaderRecord* record = DissolveKey(first);
                program.getParameter(program.m_dissolveShader)
                    .setShader(record ? const_cast<Shader*>(&record->m_shader) : &DissolveShader::s_defaultShader);
            }
            CHECK_STEP(RenderInterface::Draw(start, count), text);
            return ERROR_CODE_NONE;
        }

        // The layer cleared and a view's sorted casters drawn into it, with the view's pipeline state
        // and camera in place.
        ErrorCode DrawShadowCasters(RenderInstance* shadowInstances, uint shadowCasters)
        {
            GeometryBufferProgram& program = GeometryBuffer::s_program;
            // With no casters both ranges stay empty, yet the state is still installed and the
            // layer cleared. Otherwise a layer whose last caster has left would keep its old
            // depths.
            const BufferRange drawCommandBuffer =
                shadowCasters ? RenderInterface::AllocateDrawCommands(shadowCasters) : BufferRange{};
            const BufferRange constants =
                shadowCasters ? RenderInterface::AllocateConstantBuffer<Size64>(shadowCasters) : BufferRange{};
            BindRange(program, program.m_meshDataBuffer, constants);
            CHECK_STEP(RenderInterface::InstallGraphicsPipelineState(), "InstallGraphicsPipelineState()");
            CHECK_STEP(RenderInterface::Clear(RenderInterface::CLEAR_MASK_DEPTH_BUFFER_BIT),
                       "RenderInterface::Clear(RenderInterface::CLEAR_MASK_DEPTH_BUFFER_BIT)");
            if (shadowCasters != 0)
            {
                // One range holds the dissolve parameters of every run. Pointers into the pool are
                // taken once every range is had: a growth moves the pool to new storage.
                uint parameterCount = 0;
                // The first of two walks over the same sorted list: this one adds up the
                // parameters, the second copies them and draws. Both use DissolveParameterCount,
                // so the offsets of the second walk end exactly at the size allocated here.
                CHECK(ForEachDissolveRun(shadowInstances, shadowCasters, [&](uint start, uint, bool) {
                    parameterCount += DissolveParameterCount(shadowInstances[start]);
                    return ERROR_CODE_NONE;
                }));
                const BufferRange parameterBuffer =
                    parameterCount ? RenderInterface::AllocateConstantBuffer<Size16>(parameterCount) : BufferRange{};
                CHECK(BuildDrawCommands(drawCommandBuffer, constants, shadowInstances));
                // May be null when no run has parameters; the check below lets that pass, and the
                // copy is skipped for every run.
                glm::uvec4* parameterData = MappedRange<glm::uvec4>(parameterBuffer);
                if (parameterCount != 0 && !parameterData)
                    return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate %u dissolve parameters",
                                        parameterCount);

                uint offset = 0;
                CHECK(ForEachDissolveRun(shadowInstances, shadowCasters, [&](uint start, uint count, bool last) {
                    const RenderInstance& first = shadowInstances[start];
                    const uint parameters = DissolveParameterCount(first);
                    if (parameters != 0)
                        std::memcpy(parameterData + offset, Scene::GetDissolveShaderParameters(first.m_meshId),
                                    size_t(parameters) * sizeof(glm::uvec4));
                    // Offsets count parameters of 16 bytes, ranges count words. After a run with 2
                    // parameters, a run with 3 starts 2 * Size16::WORD_COUNT words into the buffer
                    // and is 3 * Size16::WORD_COUNT words long.
                    const BufferRange range{parameterBuffer.m_texture,
                                            parameterBuffer.m_start + offset * Size16::WORD_COUNT,
                                            parameters * Size16::WORD_COUNT};
                    offset += parameters;
                    // Draw commands lie in the order of the sorted instances, one for each, so an
                    // instance's position also finds its command. The last flag merely selects the
                    // text of an error report.
                    return DrawRun(first, range, drawCommandBuffer.m_start + start, count,
                                   last ? "RenderInterface::Draw(drawCommandBuffer.m_start + segmentStart, "
                                          "shadowCasters - segmentStart)"
                                        : "RenderInterface::Draw(drawCommandBuffer.m_start + segmentStart, k - "
                                          "segmentStart)");
                }));
            }
            return ERROR_CODE_NONE;
        }

        // The words a shadow view's depths follow from: the map's texture and side, the light and
        // its depth offset, the view, the vertex store's writes and each caster's record but last
        // frame's placement. False when a caster has a dissolve shader, which may read anything
        // (the frame's noise too), or a mesh stream, whose triangle count the GPU writes: such a
        // view is drawn every frame.
        bool DescribeShadowView(std::vector<uint>& key, const Texture2DArray& shadowMap, uint mapSize,
                                const Light& light, const glm::mat4& viewProjection,
                                const RenderInstance* casters, uint casterCount)
        {
            key.clear();
            // Values are appended as raw words, so keys compare bit by bit. Floats that are equal
            // but differ in bits, such as 0 and -0, cost one needless draw and never hide a
            // change. The assertion rejects types that are not made of whole words.
            const auto append = [&key](const auto& value) {
                static_assert(sizeof(value) % sizeof(uint) == 0);
                uint words[sizeof(value) / sizeof(uint)];
                std::memcpy(words, &value, sizeof(value));
                key.insert(key.end(), std::begin(words), std::end(words));
            };
            // The texture name and layer count are part of the key, so depths drawn into one
            // texture are not taken for those of another.
            append(glm::uvec4(shadowMap.getTexture(), shadowMap.m_sliceCount, mapSize, light.m_id));
            append(light.m_shadowMapDepthOffset);
            append(viewProjection);
            // One count stands for the whole vertex store: any write to it makes every view
            // differ, even if none of its casters use the changed data.
            append(VertexDataStore::GetWriteCount());
            // Only the fields declared before m_previousWorldMatrix are compared. A field that
            // affects depth has to stay in front of it, or its changes would leave old shadows
            // standing.
            constexpr size_t RECORD_WORDS = offsetof(RenderInstance, m_previousWorldMatrix) / sizeof(uint);
            for (uint i = 0; i < casterCount; ++i)
            {
                // Leaves the key half filled, so the caller must not store it when the result is
                // false.
                if (Scene::HasDissolveShader(casters[i].m_meshId) ||
                    Scene::s_meshStreamIndices.find(casters[i].m_meshId) != nullptr)
                    return false;
                const uint* words = reinterpret_cast<const uint*>(&casters[i]);
                key.insert(key.end(), words, words + RECORD_WORDS);
            }
            return true;
        }

        // One layer of a caster's map: its casters drawn into it and its matrix written. The
        // casters are not drawn again while the view's words are those `drawnView` holds; a
        // layer drawn gets a new `version`.
        ErrorCode DrawShadowView(Scene& scene, RenderInstance* shadowInstances, Texture2DArray& shadowMap, uint layer,
                                 uint mapSize, const Camera& viewCamera, uint matrixIndex, const Light& light,
                                 std::vector<uint>& drawnView, uint64& version)
        {
            GeometryBufferProgram& program = GeometryBuffer::s_program;
            const Internal::RenderStateScope renderState;

            GraphicsPipelineStateDescriptor descriptor(&GeometryBufferProgram::GetDrawDepthKernel());
            descriptor.m_depthStencilTarget = RenderTarget{&shadowMap, layer, 0, 0, RENDER_TARGET_TEXTURE_2D_ARRAY};
            // Casters in front of the near plane are flattened onto it instead of being clipped.
            // Cascades depend on this: their near plane starts at the edge of the cascade, while
            // casters closer to the light are deliberately kept by isShadowCaster.
            descriptor.m_depthClamp = 1;
            // Both sides of a surface write depth, so open or single-sided meshes cast a shadow
            // from either side.
            descriptor.m_cullMode = CULL_MODE_NONE;
            // The bias grows with a surface's slope towards the light: an offset of 0.5 gives a
            // factor of 2. The constant part stays 0, so a surface facing the light squarely gets
            // no bias.
            descriptor.m_polygonOffsetFactor = 4.0f * light.m_shadowMapDepthOffset;
            descriptor.m_polygonOffsetUnits = 0.0f;
            descriptor.m_viewport[0] = 0;
            descriptor.m_viewport[1] = 0;
            descriptor.m_viewport[2] = mapSize;
            descriptor.m_viewport[3] = mapSize;
            RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
            if (!RenderInterface::s_graphicsPipelineState)
                return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                                    "Unable to create the pipeline state of a shadow map");
            RenderInterface::s_program = &program;

            // The view replaces every camera field except the id, which stays that of the camera
            // in place. The matrices are asked for afterwards, since they belong to whatever
            // camera is current.
            const uint id = RenderInterface::s_camera.m_id;
            RenderInterface::s_camera = viewCamera;
            RenderInterface::s_camera.m_id = id;
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);

            // Shared by all workers of the loop below. They only read it, and each call writes the
            // one output entry of its own index, so no lock is needed. The planes are in view
            // space, which is why the view matrix goes along to bring the bounds there.
            ShadowMaps job;
            job.m_viewMatrix = *matrices.m_view;
            ComputeCameraFrustumPlanes(viewCamera, job.m_planes);
            job.m_orthographic = viewCamera.m_cameraType == Camera::TYPE_ORTHOGRAPHIC;
            job.m_sceneInstances = scene.getObjects<Instance>();
            job.m_output = shadowInstances;
            const uint instanceCount = scene.m_instances.m_count;
            // The frame's list of shadow casters is missing only when it could not be allocated.
            if (instanceCount != 0 && !shadowInstances)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the instance list of %u instances",
                                    instanceCount);
            ThreadPool::ParallelFor(instanceCount, BATCH_SIZE,
                                    ThreadPool::ParallelForJob<&ShadowMaps::gatherShadowInstance>, &job);
            // The same list serves every view, and gathering rewrites all its entries, so culling
            // for one view leaves nothing behind for the next. Sorting follows compaction, because
            // entries marked as left out would otherwise break up the runs.
            const uint shadowCasters = RenderPass::CompactInstanceList(shadowInstances, instanceCount);
            ShadowMaps::SortShadowCasters(shadowInstances, shadowCasters);

            // A still light over still casters: the layer holds the depths drawn last time.
            static std::vector<uint> s_viewKey;
            // The key is built in a static vector that keeps its memory between views, so this
            // function must not run on two threads at once. It is built after sorting, as the
            // order of the casters is part of it.
            const bool describable = DescribeShadowView(s_viewKey, shadowMap, mapSize, light,
                                                        *matrices.m_viewProjection, shadowInstances, shadowCasters);
            // The stored key has to be tested for emptiness too: empty means that the layer's
            // content is unknown, whatever the new key says.
            const bool unchanged = describable && !drawnView.empty() && s_viewKey == drawnView;
            // Emptied first: a draw that fails half-way leaves the layer to be drawn again.
            drawnView.clear();
            // Set outside the branch below, because the matrix is written for unchanged layers as
            // well.
            program.getParameter(program.m_shadowCasterIndex).setValue(matrixIndex);
            program.getParameter(program.m_rwShadowMatrixBuffer).setBuffer(&GeometryBuffer::s_shadowMatrixBuffer);

            const DebugGroupScope debugGroup("DrawShadowMap");
            if (!unchanged)
            {
                // Before the draw, so that depths a failed draw left half-way never keep the
                // version of whole ones.
                version = ++ShadowMaps::s_lastLayerVersion;
                CHECK(DrawShadowCasters(shadowInstances, shadowCasters));
            }
            // Runs even when the layer was kept. The matrix's place follows the caster index,
            // which is not part of the key, so a light can get a new index while its depths remain
            // valid.
            RenderInterface::s_computePipelineState =
                GeometryBufferProgram::GetWriteShadowMatrixKernel().getComputePipelineState();
            CHECK_STEP(RenderInterface::Dispatch(1, 1, 1), "RenderInterface::Dispatch(1, 1, 1)");
            program.redeclare(program.m_rwShadowMatrixBuffer);
            // Reached after everything succeeded. Swapping hands the key over without copying and
            // leaves the old vector's memory for the next view. A view that cannot be described
            // keeps an empty key and is drawn again next frame.
            if (describable)
                std::swap(drawnView, s_viewKey);
            return ERROR_CODE_NONE;
        }

        // Publishes the frame's maps under the shaders' shared name.
        void PublishShadowMaps()
        {
            for (uint i = 0; i < ShadowMaps::MAX_SHADOW_CASTER_COUNT; ++i)
                Program::s_sharedResources.m_shadowAtlas[i] = ShadowMaps::s_shadowMaps[i];
        }

        // Counts the frame for every map that was not drawn in it, and for the mask when no light
        // casts a shadow, and gives back what stayed unused for too long. Only a frame whose maps
        // were all drawn counts, so that a failed one releases nothing.
        void ReleaseIdleShadowStorage(const bool (&drawn)[Scene::SHADOW_MAP_SLOT_COUNT])
        {
            for (uint slot = 0; slot < Scene::SHADOW_MAP_SLOT_COUNT; ++slot)
            {
                uint& idle = ShadowMaps::s_idleMapFrames[slot];
                Texture2DArray& map = GeometryBuffer::s_shadowAtlas[slot];
                // A slot counts as drawn when a light used its map, even if all its layers were
                // kept from an earlier frame. A slot without a texture has nothing to release and
                // stays at 0.
                idle = drawn[slot] || !map.getTexture() ? 0 : idle + 1;
                if (idle >= ShadowMaps::IDLE_FRAMES_BEFORE_RELEASE)
                {
                    // The keys go together with the texture. GL may give the same name to a later
                    // texture, and an old key would then match a map that was never drawn.
                    map.destroy();
                    for (std::vector<uint>& view : ShadowMaps::s_drawnViews[slot])
                        view.clear();
                    idle = 0;
                }
            }
            uint& idle = ShadowMaps::s_idleMaskFrames;
            Texture2DArray& mask = GeometryBuffer::s_shadowBuffer;
            // The mask serves all lights at once, so one caster anywhere in the frame keeps it
            // alive.
            idle = GeometryBuffer::s_shadowCasterCount != 0 || !mask.getTexture() ? 0 : idle + 1;
            if (idle >= ShadowMaps::IDLE_FRAMES_BEFORE_RELEASE)
            {
                mask.destroy();
                // The record of channels known to be lit describes the destroyed texture and would
                // be wrong for its successor.
                GeometryBuffer::s_litShadowChannels = 0;
                mask.m_samplerState = &SamplerState::s_nearestSamplerState;
                idle = 0;
            }
        }
    } // namespace

    // ---- Geometry ----

    void ComputeCameraFrustumPlanes(const Camera& camera, glm::vec4 planes[6])
    {
        // Gives planes in the camera's own space, where it looks along -Z; a point is inside a
        // plane when the plane's value is not negative. Bounds therefore have to be transformed by
        // the view matrix before they are tested against them.
        if (camera.m_cameraType == Camera::TYPE_PERSPECTIVE)
        {
            ComputeViewFrustumPlanes(planes, camera.m_fovY * 0.5f, camera.m_aspect, camera.m_near, camera.m_far);
            return;
        }
        if (camera.m_cameraType == Camera::TYPE_ORTHOGRAPHIC)
        {
            // An orthographic camera has no size of its own: the distance from eye to center is
            // half its height, and the aspect times that is half its width. With a distance of 2
            // and an aspect of 1, x = 3 gives -3 + 2 = -1 at plane 0 and is outside, while x = 1
            // gives 1 and is inside.
            const float e = glm::length(camera.m_eye - camera.m_center);
            const float a = camera.m_aspect;
            planes[0] = glm::vec4(-1.0f, 0.0f, 0.0f, a * e);
            planes[1] = glm::vec4(1.0f, 0.0f, 0.0f, a * e);
            planes[2] = glm::vec4(0.0f, -1.0f, 0.0f, e);
            planes[3] = glm::vec4(0.0f, 1.0f, 0.0f, e);
            planes[4] = glm::vec4(0.0f, 0.0f, -1.0f, -camera.m_near);
            planes[5] = glm::vec4(0.0f, 0.0f, 1.0f, camera.m_far);
            return;
        }
        // Planes of zeros give 0 for every point, which is not negative, so an unknown camera type
        // culls nothing.
        for (uint i = 0; i < 6; ++i)
            planes[i] = glm::vec4(0.0f);
    }

    // Rejects a box when all eight corners lie outside one and the same plane. A box near an edge
    // of the frustum may be outside without any single plane showing it; it is kept, which costs a
    // draw but loses no shadow.
    bool IsBoxInFrustum(const glm::vec4 planes[6], const glm::vec3& boxMin, const glm::vec3& boxMax)
    {
        for (uint i = 0; i < 6; ++i)
        {
            const glm::vec4& plane = planes[i];
            bool allOutside = true;
            for (uint corner = 0; corner < 8 && allOutside; ++corner)
            {
                // The three bits of the corner number choose between minimum and maximum on each
                // axis: corner 5, binary 101, is maximum x, minimum y, maximum z.
                const glm::vec3 point((corner & 1) ? boxMax.x : boxMin.x, (corner & 2) ? boxMax.y : boxMin.y,
                                      (corner & 4) ? boxMax.z : boxMin.z);
                allOutside = plane.x * point.x + plane.y * point.y + plane.z * point.z + plane.w < 0.0f;
            }
            if (allOutside)
                return false;
        }
        return true;
    }

    // Gives the far end of each cascade as a fraction of the range from near to far, blended from
    // logarithmic and even spacing. With near 1, far 256, a split parameter of 0.125 and t = 0.5,
    // lambda is 0.5, the logarithmic distance 256^0.125 = 2 and the even one 128.5; their mean
    // 65.25 becomes 64.25 / 255, about 0.25.
    void ShadowMaps::ComputeCascadeSplits(float near, float far, float splitParameter, float (&splits)[CASCADE_COUNT])
    {
        // The lower bounds keep the divisions finite when near equals far or near is 0.
        const float range = std::max(far - near, 1e-6f);
        const float ratio = far / std::max(near, 1e-6f);
        const float lambda = std::cbrt(splitParameter);
        for (uint j = 0; j < CASCADE_COUNT; ++j)
        {
            // Divided by one more than the number of cascades, so t stays below 1 and the last
            // cascade ends before the far plane. GetCascadeReach tells where.
            const float t = float(j + 1) / float(CASCADE_COUNT + 1);
            const float logarithmic = near * std::pow(ratio, t * t * t);
            const float uniform = near + t * range;
            splits[j] = (lambda * logarithmic + (1.0f - lambda) * uniform - near) / range;
        }
    }

    // Fits an orthographic camera around a slice of the main camera's frustum, given by two
    // fractions of its depth. The direction has to be of unit length, since the eye is placed by
    // multiplying it with the radius.
    Camera ShadowMaps::ComputeCascadeCamera(const glm::mat4& viewProjectionInverse, float nearFraction,
                                            float farFraction, const glm::vec3& direction)
    {
        // Corners 0 to 3 lie on the near plane and 4 to 7 on the far plane in the same order, so
        // corners i and i + 4 are the ends of one edge. The interpolation below relies on that.
        static constexpr glm::vec4 s_clipCorners[8] = {
            {-1.0f, 1.0f, -1.0f, 1.0f},  {1.0f, 1.0f, -1.0f, 1.0f},  {1.0f, -1.0f, -1.0f, 1.0f},
            {-1.0f, -1.0f, -1.0f, 1.0f}, {-1.0f, 1.0f, 1.0f, 1.0f},  {1.0f, 1.0f, 1.0f, 1.0f},
            {1.0f, -1.0f, 1.0f, 1.0f},   {-1.0f, -1.0f, 1.0f, 1.0f},
        };
        glm::vec3 corners[8];
        for (uint i = 0; i < 8; ++i)
        {
            const glm::vec4 corner = viewProjectionInverse * s_clipCorners[i];
            // The inverse of a perspective projection leaves a w other than 1; without the
            // division the corners would not be world positions.
            corners[i] = glm::vec3(corner) / corner.w;
        }

        glm::vec3 cascade[8];
        glm::vec3 center(0.0f);
        for (uint edge = 0; edge < 4; ++edge)
        {
            const glm::vec3 nearCorner = corners[edge];
            const glm::vec3 farCorner = corners[edge + 4];
            // View depth grows evenly along an edge of the frustum, so the fractions from
            // ComputeCascadeSplits can be applied to the edges directly.
            cascade[edge] = nearCorner + nearFraction * (farCorner - nearCorner);
            cascade[edge + 4] = nearCorner + farFraction * (farCorner - nearCorner);
            center += cascade[edge] + cascade[edge + 4];
        }
        center /= 8.0f;
        // A sphere around the slice, rather than a box, because its radius does not change when
        // the camera turns.
        float radius = 0.0f;
        for (const glm::vec3& corner : cascade)
            radius = std::max(radius, glm::length(corner - center));
        // Whole sixteenths, so that the extent does not flicker with the camera's rotation.
        radius = std::ceil(radius * 16.0f) / 16.0f;
        // Steps of half the radius keep the texels of the map in place while the camera moves.
        const float step = radius * 0.5f;
        // The center moves in whole steps: with a radius of 10 the step is 5, and an x of 12.4
        // becomes round(2.48) * 5 = 10. It stays there until x passes 12.5.
        const glm::vec3 snapped(std::round(center.x / step) * step, std::round(center.y / step) * step,
                                std::round(center.z / step) * step);

        Camera camera = ResetViewCamera();
        camera.m_cameraType = Camera::TYPE_ORTHOGRAPHIC;
        // Placed one radius before the center, which fixes two things at once: the half extent of
        // the view, taken from the distance between eye and center, and a depth range from 0 to
        // twice the radius with the center in its middle.
        camera.m_eye = snapped - radius * direction;
        camera.m_center = snapped;
        camera.m_up =
            std::abs(direction.y) > STRAIGHT_UP_OR_DOWN ? glm::vec3(0.0f, 0.0f, 1.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
        camera.m_aspect = 1.0f;
        camera.m_fovY = 0.0f;
        camera.m_near = 0.0f;
        camera.m_far = 2.0f * radius;
        return camera;
    }

    // Maps clip space from -1..1 to the 0..1 of texture coordinates and depth: -1 becomes 0, 0
    // becomes 0.5 and 1 stays 1. The constructor takes columns, so the last four numbers are the
    // translation. It is scaled by w, which makes the result correct after the division by w.
    glm::mat4 ShadowMaps::ComputeShadowMatrix(const glm::mat4& viewProjection)
    {
        const glm::mat4 bias(0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.5f, 0.5f, 0.5f,
                             1.0f);
        return bias * viewProjection;
    }

    // Returns the side of the light's map in texels, or 0 when it gets none, which DrawShadowMaps
    // takes as a reason to skip the light. The driver's limit is applied before the divisor. With
    // a divisor of 4, a size of 1024 becomes 256, 32 becomes 16 instead of 8, and 8 stays 8, as
    // reducing never enlarges a map.
    uint ShadowMaps::GetShadowMapSize(const Light& light)
    {
        const uint maxSize = GetMaxShadowMapSize();
        if (light.m_shadowMapSize == 0)
        {
            LOG_ONCE("Warning: a light asks for a shadow map of size 0; it casts no shadow");
            return 0;
        }
        uint size = light.m_shadowMapSize;
        if (size > maxSize)
        {
            LOG_ONCE("Warning: a light asks for a shadow map of %u texels, more than the driver's limit of %u; the "
                     "limit is used",
                     light.m_shadowMapSize, maxSize);
            size = maxSize;
        }
        // A reduced map keeps a few texels: one texel is the stand-in that shadows nothing.
        if (s_sizeDivisor > 1)
            size = std::max(size / s_sizeDivisor, std::min(size, 16u));
        return size;
    }

    // ---- Parallel-for item and ordering ----

    // Fills the instance's own entry of the output, marked left out unless it casts into this
    // view; the list is compacted after the loop.
    void ShadowMaps::gatherShadowInstance(uint index)
    {
        const Instance& instance = m_sceneInstances[index];
        RenderInstance& renderInstance = m_output[index];
        // Has to come first: the test below reads the bounds and the render pass index from the
        // entry, which still holds the result of the previous view.
        Scene::ComputeInstanceBounds(renderInstance, instance);
        if (isShadowCaster(instance, renderInstance))
            return;
        renderInstance.m_renderPassIndex = Mesh::NO_RENDER_PASS;
    }

    bool ShadowMaps::isShadowCaster(const Instance& instance, const RenderInstance& renderInstance) const
    {
        if (renderInstance.m_renderPassIndex == Mesh::NO_RENDER_PASS)
            return false;
        // Both have to agree: the instance must be flagged as a caster, and its render pass must
        // take part in shadows.
        if (!(instance.m_flags & Instance::INSTANCE_FLAG_SHADOW_CASTER) ||
            !(RenderPass::GetFlags(renderInstance.m_renderPassIndex) & RENDER_PASS_FLAG_SHADOWS))
            return false;
        // Cascades do not cull: casters between the cascade and the light still throw shadows in.
        if (m_orthographic)
            return true;
        glm::vec3 viewMin;
        glm::vec3 viewMax;
        Scene::TransformBounds(renderInstance.m_boundsMin, renderInstance.m_boundsMax, m_viewMatrix, viewMin, viewMax);
        return IsBoxInFrustum(m_planes, viewMin, viewMax);
    }

    // Orders instances without a dissolve shader first and the others by record address. std::less
    // is used because comparing unrelated pointers with < has no guaranteed order. Two instances
    // without a shader compare as equal, as sorting requires.
    bool ShadowMaps::compareDissolveShaders(const RenderInstance& a, const RenderInstance& b)
    {
        const Scene::ShaderRecord* keyA = DissolveKey(a);
        const Scene::ShaderRecord* keyB = DissolveKey(b);
        return keyB && (!keyA || std::less<const Scene::ShaderRecord*>()(keyA, keyB));
    }

    void ShadowMaps::SortShadowCasters(RenderInstance* instances, uint count)
    {
        if (count < 2)
            return;
        // A key per caster: its dissolve record's place in the table counted from 1 (0 for
        // none), which orders like the record addresses, above the caster's position.
        const uint positionBits = uint(std::bit_width(count - 1));
        const uint rankBits = uint(std::bit_width(uint64(Scene::s_dissolveShaders.getCount())));
        // Sorting by keys needs rank and position to fit into 64 bits and a key buffer to be had.
        // When either fails, the comparison sort below groups the shaders just as well, though
        // casters of equal rank may change places.
        uint64* keys = positionBits + rankBits <= 64 ? RenderPass::AcquireSortKeys(count) : nullptr;
        if (!keys)
        {
            std::sort(instances, instances + count, &compareDissolveShaders);
            return;
        }
        // Casters come in runs of one mesh: the last lookup is kept.
        uint meshId = instances[0].m_meshId;
        const Scene::ShaderRecord* record = DissolveKey(instances[0]);
        uint64 rank = record ? uint64(record - &Scene::s_dissolveShaders[0]) + 1 : 0;
        uint64 ranks = 0;
        for (uint i = 0; i < count; ++i)
        {
            if (instances[i].m_meshId != meshId)
            {
                meshId = instances[i].m_meshId;
                record = DissolveKey(instances[i]);
                rank = record ? uint64(record - &Scene::s_dissolveShaders[0]) + 1 : 0;
            }
            // With 3 position bits, the caster at position 3 with rank 2 gets 2 << 3 | 3 = 19. The
            // position makes every key unique and leads back to the instance.
            keys[i] = rank << positionBits | i;
            ranks |= rank;
        }
        // Without a dissolve shader every caster is already in its place.
        if (ranks == 0)
            return;
        // The ranks were combined with OR, which is as wide as the largest of them: ranks 1 and 4
        // give 5, so 3 bits. The range passed covers the rank bits alone, since positions were
        // handed out in ascending order.
        RenderPass::SortByKeys(instances, count, keys, positionBits, positionBits + uint(std::bit_width(ranks)));
    }

    // ---- Frame steps ----

    void ShadowMaps::SelectShadowCasters()
    {
        // Fills s_shadowCasters in the order of the frame's lights and sets the count the later
        // steps go by. A light found in the table keeps its index, so its place in the published
        // maps and matrices does not depend on its position in the light list.
        uint& casterCount = GeometryBuffer::s_shadowCasterCount;
        casterCount = 0;
        SparseArray<uint>& indices = Scene::s_shadowCasterIndices;
        for (uint i = 0; i < LightCulling::s_lightCount; ++i)
        {
            const Light& light = *GeometryBuffer::s_lights[i].m_light;
            if (!(light.m_flags & Light::LIGHT_FLAG_SHADOW_CASTER))
                continue;
            if (light.m_id == ObjectBase::NO_ID)
                break;
            if (!indices.find(light.m_id))
            {
                if (indices.m_count >= MAX_SHADOW_CASTER_COUNT)
                    break;
                // Taken before the insertion raises the count, so indices start at 0 and stay
                // below MAX_SHADOW_CASTER_COUNT thanks to the check above.
                const uint index = indices.m_count;
                uint* entry = indices.insert(light.m_id);
                if (!entry)
                    break;
                *entry = index;
            }
            if (casterCount < MAX_SHADOW_CASTER_COUNT)
                s_shadowCasters[casterCount++] = &light;
        }
    }

    ErrorCode ShadowMaps::DrawShadowMaps(Scene& scene, RenderInstance* shadowInstances)
    {
        // From here until the upload at the end, GetCascadeReach answers with nothing, so no one
        // reads split depths that are only partly filled.
        s_placedCascadeSlots = 0;
        SelectShadowCasters();
        Scene::UpdateShadowMapSlots();
        // Every entry gets the dummy first. A light skipped in the loop below then simply casts no
        // shadow, and a map released or reassigned since the last frame is no longer published.
        for (Texture2DArray*& shadowMap : s_shadowMaps)
            shadowMap = &GeometryBuffer::s_shadowMapDummy;
        PublishShadowMaps();
        bool drawn[Scene::SHADOW_MAP_SLOT_COUNT] = {};
        const uint casterCount = GeometryBuffer::s_shadowCasterCount;
        if (casterCount == 0)
        {
            // Frames without any caster have to be counted too, or the maps of the last lights
            // would never be released.
            ReleaseIdleShadowStorage(drawn);
            return ERROR_CODE_NONE;
        }

        const DebugGroupScope debugGroup("ShadowMapping");
        // Filled while the cascades are placed, and uploaded in one range once every view is drawn.
        glm::vec4 (&splitDepths)[MAX_SHADOW_CASTER_COUNT] = s_splitDepths;
        std::fill(std::begin(splitDepths), std::end(splitDepths), glm::vec4(0.0f));
        uint placedCascadeSlots = 0;

        // Copied, because every shadow view puts its own camera into RenderInterface::s_camera.
        // The inverse matrix is copied for the same reason: CameraMatrices holds pointers, not
        // values.
        const Camera mainCamera = RenderInterface::s_camera;
        Program::CameraMatrices mainMatrices;
        Program::GetCameraMatrices(mainMatrices);
        const glm::mat4 mainViewProjectionInverse = *mainMatrices.m_viewProjectionInverse;
        const float mainNear = mainCamera.m_near;
        const float mainFar = mainCamera.m_far;
        bool directionalProcessed = false;

        for (uint caster = 0; caster < casterCount; ++caster)
        {
            const Light& light = *s_shadowCasters[caster];
            if (light.m_id == ObjectBase::NO_ID)
                continue;
            const uint* entry = Scene::s_shadowMapEntries.find(light.m_id);
            // The entry carries a flag beside the slot number, which is masked off. A light
            // without an entry gets the slot count itself, which the next check rejects.
            const uint slot = entry ? (*entry & ~uint(Scene::SHADOW_MAP_NEWLY_ASSIGNED)) : Scene::SHADOW_MAP_SLOT_COUNT;
            if (slot >= Scene::SHADOW_MAP_SLOT_COUNT)
                continue;
            const uint* casterIndex = Scene::s_shadowCasterIndices.find(light.m_id);
            if (!casterIndex)
                continue;
            // From here on slot selects the texture with its keys and versions, while index
            // selects the published map and the matrices.
            const uint index = *casterIndex;
            const uint mapSize = GetShadowMapSize(light);
            if (mapSize == 0)
                continue;

            Camera views[MAX_VIEW_COUNT];
            for (Camera& view : views)
                view = ResetViewCamera();
            const glm::mat4 world = Scene::ComputeLightWorldMatrix(light);
            const glm::vec3 position(world[3]);
            // Lights shine along their local -Z axis. Normalized, because a scaled light would
            // otherwise stretch the distances measured along it.
            const glm::vec3 direction = glm::normalize(Scene::TransformNormal(world, glm::vec3(0.0f, 0.0f, -1.0f)));

            uint viewCount = 0;
            switch (light.m_lightType)
            {
            case Light::TYPE_SPOT:
            {
                Camera& view = views[0];
                view.m_eye = position;
                view.m_center = position + direction;
                // The same up vectors as the two Y faces in CUBE_FACES.
                view.m_up = direction.y < -STRAIGHT_UP_OR_DOWN  ? glm::vec3(0.0f, 0.0f, -1.0f)
                            : direction.y > STRAIGHT_UP_OR_DOWN ? glm::vec3(0.0f, 0.0f, 1.0f)
                                                                : glm::vec3(0.0f, 1.0f, 0.0f);
                view.m_aspect = 1.0f;
                // The outer angle spans the whole cone, as a field of view spans the view.
                view.m_fovY = light.m_spotOuterAngle;
                view.m_near = mainNear;
                // Nothing beyond the light's radius is lit, so a nearer far plane culls more
                // casters and spends the depth precision where it counts.
                view.m_far = std::min(mainFar, light.m_outerRadius);
                viewCount = 1;
                break;
            }
            case Light::TYPE_DIRECTIONAL:
            {
                float splits[CASCADE_COUNT];
                ComputeCascadeSplits(mainNear, mainFar, light.m_shadowMapSplit, splits);
                const uint cascadeSlot = AcquireCascadeSlot(light.m_id);
                const float range = std::max(mainFar - mainNear, 1e-6f);
                for (uint j = 0; j < CASCADE_COUNT; ++j)
                {
                    // Each cascade starts where the one before it ended, and the first at the near
                    // plane, so no gap is left between them.
                    const float nearFraction = j == 0 ? 0.0f : splits[j - 1];
                    views[j] = ComputeCascadeCamera(mainViewProjectionInverse, nearFraction, splits[j], direction);
                    // The fraction is turned into a view distance and then into the value a
                    // perspective depth buffer holds there, 0 at near and 1 at far. With near 1,
                    // far 100 and a split of 0.5, z is 50.5 and the result (100 - 100 / 50.5) /
                    // 99, about 0.99.
                    const float z = (1.0f - splits[j]) * mainNear + splits[j] * mainFar;
                    if (cascadeSlot < MAX_SHADOW_CASTER_COUNT)
                        splitDepths[cascadeSlot][int(j)] = (mainFar - mainNear * mainFar / std::max(z, 1e-6f)) / range;
                }
                if (cascadeSlot < MAX_SHADOW_CASTER_COUNT)
                    placedCascadeSlots |= 1u << cascadeSlot;
                directionalProcessed = true;
                viewCount = CASCADE_COUNT;
                break;
            }
            case Light::TYPE_POINT:
            case Light::TYPE_AREA:
                for (uint face = 0; face < MAX_VIEW_COUNT; ++face)
                {
                    Camera& view = views[face];
                    view.m_eye = position;
                    view.m_center = position + CUBE_FACES[face].m_offset;
                    view.m_up = CUBE_FACES[face].m_up;
                    view.m_aspect = 1.0f;
                    // 90 degrees at an aspect of 1, so the six views meet at their edges and cover
                    // all directions.
                    view.m_fovY = glm::half_pi<float>();
                    view.m_near = mainNear;
                    view.m_far = std::min(mainFar, light.m_outerRadius);
                }
                viewCount = MAX_VIEW_COUNT;
                break;
            default:
                // Other light types cast no shadow, so the slot is given back for another light.
                Scene::ReleaseShadowMap(light.m_id);
                continue;
            }

            Texture2DArray& shadowMap = GeometryBuffer::s_shadowAtlas[slot];
            // A slot can pass to a light of another kind or size, for example from a spot light
            // with one layer to a point light with six. The keys are cleared before the creation,
            // so even a failed one leaves none that describes the old texture.
            if (!shadowMap.getTexture() || shadowMap.m_width != mapSize || shadowMap.m_height != mapSize ||
                shadowMap.m_sliceCount != viewCount)
            {
                for (std::vector<uint>& view : s_drawnViews[slot])
                    view.clear();
                CHECK_STEP(shadowMap.create(mapSize, mapSize, viewCount, TEXEL_FORMAT_DEPTH32F),
                           "shadowMap.create(light.m_shadowMapSize, light.m_shadowMapSize, shadowMapCount, "
                           "TEXEL_FORMAT_DEPTH32F)");
            }
            s_shadowMaps[index] = &shadowMap;
            Program::s_sharedResources.m_shadowAtlas[index] = &shadowMap;
            drawn[slot] = true;

            // Each caster owns a block of MAX_VIEW_COUNT matrices, however many it uses: with six
            // views per block, view 3 of caster index 2 writes matrix 15.
            for (uint v = 0; v < viewCount; ++v)
                CHECK(DrawShadowView(scene, shadowInstances, shadowMap, v, mapSize, views[v],
                                     index * MAX_VIEW_COUNT + v, light, s_drawnViews[slot][v],
                                     s_layerVersions[slot][v]));
        }

        if (directionalProcessed)
        {
            const BufferRange shadowSplitBuffer =
                RenderInterface::AllocateConstantBuffer<Size16>(MAX_SHADOW_CASTER_COUNT);
            // splitDepths is a reference to the array, so sizeof gives the size of the whole table
            // and not that of a pointer.
            if (glm::vec4* destination = MappedRange<glm::vec4>(shadowSplitBuffer))
                std::memcpy(destination, splitDepths, sizeof(splitDepths));
            CHECK_STEP(CopyRange(GeometryBuffer::s_shadowSplitBuffer, shadowSplitBuffer),
                       "RenderInterface::Copy(s_shadowSplitBuffer, shadowSplitBuffer)");
            // Published after the copy was issued, so a slot reported as placed has its depths in
            // the shaders' buffer too.
            s_placedCascadeSlots = placedCascadeSlots;
        }
        ReleaseIdleShadowStorage(drawn);
        return ERROR_CODE_NONE;
    }

    // Gives the depth-buffer value at which the slot's last cascade ends, or nothing when no light
    // filled the slot this frame. The range is tested first, because shifting by 32 or more is
    // undefined.
    std::optional<float> ShadowMaps::GetCascadeReach(uint cascadeSlot)
    {
        if (cascadeSlot >= MAX_SHADOW_CASTER_COUNT || !(s_placedCascadeSlots & (1u << cascadeSlot)))
            return std::nullopt;
        return s_splitDepths[cascadeSlot][int(CASCADE_COUNT - 1)];
    }

    // Finds the slot by the map's address, so a copy of the object is not recognized. The result
    // is 0 for a map outside the atlas, such as the dummy, and for a layer the map does not have.
    uint64 ShadowMaps::GetLayerVersion(const Texture2DArray& map, uint layer)
    {
        for (uint slot = 0; slot < Scene::SHADOW_MAP_SLOT_COUNT; ++slot)
            if (&map == &GeometryBuffer::s_shadowAtlas[slot])
                return layer < MAX_VIEW_COUNT && layer < map.m_sliceCount ? s_layerVersions[slot][layer] : 0;
        return 0;
    }

    // Makes the next frame draw every layer it uses. The versions stay as they are and change with
    // that draw. Needed when depths depend on something that the keys do not hold.
    void ShadowMaps::ForgetDrawnViews()
    {
        for (auto& slot : s_drawnViews)
            for (std::vector<uint>& view : slot)
                view.clear();
    }

    ErrorCode ShadowMaps::ResetShadows()
    {
        if (GeometryBuffer::s_shadowCasterCount == 0)
            return ERROR_CODE_NONE;
        // The shadow buffer is made by the first frame with a shadow caster.
        CHECK(GeometryBuffer::CreateShadowBuffer());
        const uint texture = GeometryBuffer::s_shadowBuffer.getTexture();
        if (!texture)
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The shadow buffer has not been created");
        const float lit[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        glClearTexImage(texture, 0, GL_RGBA, GL_FLOAT, lit);
        // All bits set: the clear has just made every channel of the mask 1, which means fully
        // lit. The value has to follow the clear, since it describes the texture's content.
        GeometryBuffer::s_litShadowChannels = ~0u;
        return ERROR_CODE_NONE;
    }
} // namespace Rendering
