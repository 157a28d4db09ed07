/*
 * Renders scene instances from a light's position into one atlas of albedo, normal and depth
 * textures, with a square tile per face: six tiles for point and area lights, one for spots. A
 * photon budget fixes the tile size in create, which also builds the textures and one pipeline
 * state per tile. clear wipes the atlas and places the face cameras from the light's current
 * transform; draw then culls the instances per face, splits the survivors into segments and
 * submits them into that face's tile. After the light moves, clear must run before draw, since
 * draw reuses the stored cameras. Draws are driven through the static state of RenderInterface,
 * which scope objects bracket.
 */
#include "Lighting/Internal/RSMRenderer.h"

#include "Internal/DebugGroup.h"
#include "RenderInstance.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/ShadowMaps.h"
#include "ThreadPool.h"

#include <glm/gtc/constants.hpp>
#include <glm/vec3.hpp>

#include <atomic>
#include <cmath>
#include <cstring>

namespace Lighting::Internal
{
    // One program object serves all renderers, so the parameters set on it belong to the draw in
    // progress. Each entry point binds what it needs again and must not count on values from an
    // earlier call.
    RSMRenderProgram g_rsmRenderProgram;

    namespace
    {
        using namespace Rendering;
        using ::Internal::DebugGroupScope;
        using Rendering::Internal::BindingsScope;
        using Rendering::Internal::BindRange;
        using Rendering::Internal::MappedRange;
        using Rendering::Internal::RenderStateScope;

        constexpr const char* NOT_CREATED = "The RSM renderer was not created properly";
        constexpr uint BATCH_SIZE = 64;
        // Limit on the y component of a unit direction: beyond it the direction lies within about
        // 0.8 degrees of vertical, where +Y is too close to parallel to serve as the up vector of
        // a view.
        constexpr float STRAIGHT_UP_OR_DOWN = 0.9999f;

        // Point and area lights: the cube sides in face order, with their up vectors.
        struct CubeFace
        {
            // Unit axis in world space: the tiles of a point or area light do not turn with the
            // light.
            glm::vec3 m_direction;
            // Must be perpendicular to m_direction, which is why the two vertical faces use a Z
            // axis instead of +Y.
            glm::vec3 m_up;
        };
        // The array index is the face index used by the tile layout, the pipeline states and the
        // cameras alike, so reordering the entries moves faces to other tiles.
        constexpr CubeFace CUBE_FACES[RSMRenderer::MAX_FACE_COUNT] = {
            {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}},  {{-1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}},
            {{0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}},  {{0.0f, -1.0f, 0.0f}, {0.0f, 0.0f, -1.0f}},
            {{0.0f, 0.0f, -1.0f}, {0.0f, 1.0f, 0.0f}}, {{0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f}},
        };

        // The culling of one face: items read the shared input and append what the face sees.
        struct FaceCulling
        {
            const RenderInstance* m_input = nullptr;
            // Needs room for the whole input, because a face may see every instance.
            RenderInstance* m_output = nullptr;
            // Number of slots handed out so far; after the parallel loop it is the length of the
            // output.
            std::atomic<uint> m_count{0};
            glm::mat4 m_view{1.0f};
            // Planes in view space, so a box has to go through m_view before it is tested.
            glm::vec4 m_planes[6] = {};

            // Runs on several threads at once. Items share nothing writable but the counter, and
            // each survivor writes to a slot of its own.
            void cullItem(uint index)
            {
                const RenderInstance& instance = m_input[index];
                if (instance.m_renderPassIndex == Mesh::NO_RENDER_PASS)
                    return;
                glm::vec3 viewMin;
                glm::vec3 viewMax;
                // The result is the axis-aligned box around the transformed bounds, which can be
                // larger than the object, so an instance just outside the face may still be kept.
                Scene::TransformBounds(instance.m_boundsMin, instance.m_boundsMax, m_view, viewMin, viewMax);
                if (!IsBoxInFrustum(m_planes, viewMin, viewMax))
                    return;
                // The atomic increment gives each survivor a different index: three survivors get
                // 0, 1 and 2, in whatever order the threads arrive. Relaxed order is enough, as no
                // item reads another's output. The output order therefore varies between runs, and
                // nothing later may rely on it.
                m_output[m_count.fetch_add(1, std::memory_order_relaxed)] = instance;
            }
        };

        // The double-sided switch of the installed states, set for one segment.
        class DoubleSidedScope
        {
        public:
            // Keeps the previous value so that the destructor can put it back, also when the
            // segment returns early on an error.
            explicit DoubleSidedScope(bool doubleSided) : m_savedValue(RenderInterface::s_doubleSided)
            {
                RenderInterface::s_doubleSided = doubleSided ? 1 : 0;
            }
            ~DoubleSidedScope() { RenderInterface::s_doubleSided = m_savedValue; }
            // A copy would restore the saved value a second time, possibly over a newer setting.
            DoubleSidedScope(const DoubleSidedScope&) = delete;
            DoubleSidedScope& operator=(const DoubleSidedScope&) = delete;

        private:
            uint8 m_savedValue;
        };

        // A shader's user parameters in 16-byte constants of the frame; empty without any.
        BufferRange CopyParameters(const glm::uvec4* parameters, uint count)
        {
            // Callers bind the result either way, so a shader without parameters gets an empty
            // range rather than one left from the previous segment.
            if (count == 0 || !parameters)
                return {};
            // One 16-byte constant per parameter, matching the size of glm::uvec4: three
            // parameters take 48 bytes.
            const BufferRange range = RenderInterface::AllocateConstantBuffer<Size16>(count);
            if (glm::uvec4* destination = MappedRange<glm::uvec4>(range))
                std::memcpy(destination, parameters, size_t(count) * sizeof(glm::uvec4));
            return range;
        }

        // Returns null both when the mesh has no dissolve shader and when its record has no
        // source, so callers need one test to choose the default.
        const Scene::ShaderRecord* FindDissolveShader(uint meshId)
        {
            const Scene::ShaderRecord* record =
                Scene::HasDissolveShader(meshId) ? Scene::GetDissolveShader(meshId) : nullptr;
            return record && record->m_shader.m_source ? record : nullptr;
        }

        // Follows the rule of FindDissolveShader but is keyed by material, so instances of one
        // mesh can differ in material shader while they share the dissolve shader.
        const Scene::ShaderRecord* FindMaterialShader(uint materialId)
        {
            const Scene::ShaderRecord* record =
                Scene::HasMaterialShader(materialId) ? Scene::FindMaterialShader(materialId) : nullptr;
            return record && record->m_shader.m_source ? record : nullptr;
        }

        // Binds the user shaders of a segment and their parameters; records without code are
        // drawn with the defaults, since an empty slot would leave the call without a function.
        void BindUserShaders(const RenderInstance& first)
        {
            RSMRenderProgram& program = g_rsmRenderProgram;
            // The first instance decides for the whole segment, which relies on all instances of a
            // segment agreeing on their shaders and parameters.
            if (const Scene::ShaderRecord* dissolve = FindDissolveShader(first.m_meshId))
            {
                BindRange(program, program.m_dissolveConstantBuffer,
                          CopyParameters(Scene::GetDissolveShaderParameters(first.m_meshId),
                                         Scene::GetDissolveShaderParameterCount(first.m_meshId)));
                // The scene hands out records as const while the parameter takes a mutable
                // pointer, hence the cast.
                program.getParameter(program.m_dissolveShader).setShader(const_cast<Shader*>(&dissolve->m_shader));
            }
            else
            {
                program.getParameter(program.m_dissolveShader).setShader(&DissolveShader::s_defaultShader);
            }
            if (const Scene::ShaderRecord* material = FindMaterialShader(first.m_materialId))
            {
                // Material parameters go into m_constantBuffer and dissolve parameters into
                // m_dissolveConstantBuffer, so both user shaders can have parameters in the same
                // draw.
                BindRange(program, program.m_constantBuffer,
                          CopyParameters(Scene::GetMaterialShaderParameters(first.m_materialId),
                                         Scene::GetMaterialShaderParameterCount(first.m_materialId)));
                program.getParameter(program.m_materialShader).setShader(const_cast<Shader*>(&material->m_shader));
            }
            else
            {
                program.getParameter(program.m_materialShader).setShader(&MaterialShader::s_defaultShader);
            }
        }

        // One segment of a face: its commands and constants, drawn with the face's state.
        ErrorCode DrawSegment(const RenderInstance* instances, uint count, GraphicsPipelineState* faceState)
        {
            RSMRenderProgram& program = g_rsmRenderProgram;
            const RenderInstance& first = instances[0];
            // Commands and constants are both sized by the instance count, with 64 bytes of
            // constants per instance: ten instances take 640 bytes.
            const BufferRange drawCommandBuffer = RenderInterface::AllocateDrawCommands(count);
            const BufferRange constants = RenderInterface::AllocateConstantBuffer<Size64>(count);
            // The two restore objects and the double-sided scope live until the function returns,
            // so their settings still hold during Submit. They are undone in reverse order of
            // construction.
            const Scene::ShaderSwitchRestore dissolveSwitch(Scene::BeginDissolveShaderSwitch(&first, true));
            const Scene::ShaderSwitchRestore materialSwitch(Scene::BeginMaterialShaderSwitch(&first, true));
            const DoubleSidedScope doubleSided((first.m_flags & RENDER_INSTANCE_FLAG_DOUBLE_SIDED) != 0);
            BindUserShaders(first);
            CHECK(BuildDrawCommands(drawCommandBuffer, constants, instances));
            BindRange(program, program.m_meshDataBuffer, constants);
            // The face's state carries the viewport, so this assignment is what directs the
            // segment into its tile.
            RenderInterface::s_graphicsPipelineState = faceState;
            CHECK_STEP(RenderInterface::Submit(drawCommandBuffer), "RenderInterface::Submit(drawCommandBuffer)");
            return ERROR_CODE_NONE;
        }
    } // namespace

    // All parameters are read-only for the shaders: the atlas is written through the colour and
    // depth targets of the pipeline states, and the three texture parameters serve debugDrawRSM.
    void RSMRenderProgram::declareParameters()
    {
        constexpr uint R = SHADER_PARAMETER_ACCESS_READ;
        DeclareParameter(m_albedoBuffer, "AlbedoBuffer", R);
        DeclareParameter(m_normalBuffer, "NormalBuffer", R);
        DeclareParameter(m_depthBuffer, "DepthBuffer", R);
        DeclareParameter(m_constantBuffer, "ConstantBuffer", R);
        DeclareParameter(m_dissolveConstantBuffer, "DissolveConstantBuffer", R);
        DeclareParameter(m_dissolveShader, "DissolveShader", R);
        DeclareParameter(m_materialShader, "MaterialShader", R);
        DeclareParameter(m_meshDataBuffer, "MeshDataBuffer", R);
        DeclareParameter(m_viewMatrix, "ViewMatrix", R);
        DeclareParameter(m_viewProjectionMatrix, "ViewProjectionMatrix", R);
    }

    DEFINE_PROGRAM_KERNEL(RSMRenderProgram, DrawRSM, 1, 1, 1)
    DEFINE_PROGRAM_KERNEL(RSMRenderProgram, DebugRSM, 1, 1, 1)

    RSMRenderer::RSMRenderer() = default;

    RSMRenderer::~RSMRenderer()
    {
        destroy();
    }

    // Zero marks a type that cannot be rendered here; the callers treat it the same way as a light
    // reference that no longer resolves.
    uint RSMRenderer::GetFaceCount(Light::Type type)
    {
        switch (type)
        {
        case Light::TYPE_POINT:
        case Light::TYPE_AREA:
            return 6;
        case Light::TYPE_SPOT:
            return 1;
        default:
            return 0;
        }
    }

    // Finds the side of a square tile such that all tiles together hold at most photonCount
    // texels. For a point light and 1000 photons the share per face is 167, the rounded-up root is
    // 13, and 6 * 169 = 1014 is too many, so the result is 12, using 864 texels. Returns 0 for an
    // unusable light.
    uint RSMRenderer::ComputeFaceResolution(const ObjectRef<Light>& lightRef, uint photonCount)
    {
        const Light* light = lightRef.resolve();
        const uint faceCount = light ? GetFaceCount(light->m_lightType) : 0;
        if (faceCount == 0)
            return 0;
        // In 64 bits, so that counts near the top of the range neither wrap nor overflow.
        const uint64 count = photonCount;
        // Rounds up, so that a budget of at least one texel per face starts from a side of at
        // least 1.
        const uint64 perFace = (count + faceCount - 1) / faceCount;
        uint64 n = uint64(std::ceil(std::sqrt(float(perFace))));
        // The start value was rounded up twice and may overshoot; stepping down enforces the
        // budget. The test on n keeps the unsigned value from wrapping below zero.
        while (n > 0 && faceCount * n * n > count)
            --n;
        return uint(n);
    }

    // Returns x, y, width and height of a tile. Six faces fill three columns and two rows: with a
    // side of 12, face 4 lies in column 1, row 1 and gets (12, 12, 12, 12). The layout must agree
    // with the atlas size computed in create.
    glm::ivec4 RSMRenderer::ComputeFaceViewport(const ObjectRef<Light>& lightRef, uint photonCount, uint face)
    {
        const Light* light = lightRef.resolve();
        const uint faceCount = light ? GetFaceCount(light->m_lightType) : 0;
        if (faceCount == 0)
            return glm::ivec4(0);
        const int n = int(ComputeFaceResolution(lightRef, photonCount));
        if (faceCount == 1)
            return glm::ivec4(0, 0, n, n);
        return glm::ivec4(n * int(face % 3), n * int(face / 3), n, n);
    }

    ErrorCode RSMRenderer::create(const ObjectRef<Light>& lightRef, uint photonCount)
    {
        const Light* light = lightRef.resolve();
        const uint faceCount = light ? GetFaceCount(light->m_lightType) : 0;
        const uint n = ComputeFaceResolution(lightRef, photonCount);
        // An unusable light has a face count of 0 and passes this test for any budget, so it
        // reaches the next check and gets the message that fits it.
        if (photonCount < faceCount)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "Cannot create RSM that does not have at least %u texels",
                                faceCount);
        if (faceCount == 0 || n == 0)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "Cannot create RSM renderer for an invalid light reference");
        if (faceCount == m_faceCount && n == m_faceResolution)
            return ERROR_CODE_NONE;

        // The offset of the last tile plus one side. Six faces with a side of 12 give 36 by 24
        // texels; a single face gives 12 by 12.
        const uint width = n * ((faceCount - 1) % 3) + n;
        const uint height = n * ((faceCount - 1) / 3) + n;
        CHECK_STEP(m_albedoBuffer.create(width, height, TEXEL_FORMAT_RGBA8),
                   "m_albedoBuffer.create(width, height, Rendering::TEXEL_FORMAT_RGBA8)");
        CHECK_STEP(m_normalBuffer.create(width, height, TEXEL_FORMAT_RGBA8),
                   "m_normalBuffer.create(width, height, Rendering::TEXEL_FORMAT_RGBA8)");
        CHECK_STEP(m_depthBuffer.create(width, height, TEXEL_FORMAT_DEPTH32F),
                   "m_depthBuffer.create(width, height, Rendering::TEXEL_FORMAT_DEPTH32F)");

        // This state has no kernel and its viewport spans the atlas, so a single clear covers all
        // tiles.
        GraphicsPipelineStateDescriptor clearDescriptor;
        clearDescriptor.m_colorTargets[0] = Rendering::Internal::TextureTarget(m_albedoBuffer);
        clearDescriptor.m_colorTargets[1] = Rendering::Internal::TextureTarget(m_normalBuffer);
        clearDescriptor.m_depthStencilTarget = Rendering::Internal::TextureTarget(m_depthBuffer);
        clearDescriptor.m_viewport[2] = width;
        clearDescriptor.m_viewport[3] = height;
        GraphicsPipelineState* clearState = nullptr;
        // Goes into a local first: if the creation fails, the member still holds the previous
        // state.
        CHECK(Rendering::Internal::CreatePipelineState(clearDescriptor, "RSMClear", clearState));
        GraphicsPipelineState::Release(m_clearPipelineState);
        m_clearPipelineState = clearState;

        // Runs over all slots rather than the used ones, so that going from six faces to one also
        // releases the five states no longer needed.
        for (uint face = 0; face < MAX_FACE_COUNT; ++face)
        {
            GraphicsPipelineState::Release(m_facePipelineStates[face]);
            if (face >= faceCount)
                continue;
            GraphicsPipelineStateDescriptor descriptor(&RSMRenderProgram::GetDrawRSMKernel());
            descriptor.m_colorTargets[0] = clearDescriptor.m_colorTargets[0];
            descriptor.m_colorTargets[1] = clearDescriptor.m_colorTargets[1];
            descriptor.m_depthStencilTarget = clearDescriptor.m_depthStencilTarget;
            // Clamps depth instead of clipping at the near and far planes, so casters crossing
            // them are still rasterised.
            descriptor.m_depthClamp = 1;
            // Back faces are culled as the frame culls them, except for double-sided segments.
            descriptor.m_cullFollowsDoubleSided = 1;
            const glm::ivec4 viewport = ComputeFaceViewport(lightRef, photonCount, face);
            for (uint i = 0; i < 4; ++i)
                descriptor.m_viewport[i] = uint(viewport[int(i)]);
            CHECK(Rendering::Internal::CreatePipelineState(descriptor, "DrawRSM", m_facePipelineStates[face]));
        }

        // Stored after all resources exist, so repeating a failed call with the same arguments
        // does not pass for an already finished one.
        m_faceResolution = n;
        m_faceCount = faceCount;
        m_lightRef = lightRef;
        // Must come last: clear needs the new clear state and m_lightRef, and it fills the face
        // cameras that draw depends on.
        return clear();
    }

    // Besides wiping the atlas, this is where the face cameras are computed, from the light and
    // the frame camera as they are at the time of the call.
    ErrorCode RSMRenderer::clear()
    {
        if (!m_albedoBuffer.getTexture())
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "%s", NOT_CREATED);

        const DebugGroupScope debugGroup("RSMClear");
        const RenderStateScope renderState;
        // Has to be set before Clear, because the state names the textures to be wiped.
        RenderInterface::s_graphicsPipelineState = m_clearPipelineState;
        CHECK_STEP(RenderInterface::Clear(RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT |
                                          RenderInterface::CLEAR_MASK_DEPTH_BUFFER_BIT),
                   "RenderInterface::Clear(RenderInterface::CLEAR_MASK_COLOR_BUFFER_BIT | "
                   "RenderInterface::CLEAR_MASK_DEPTH_BUFFER_BIT)");

        const Light* light = m_lightRef.resolve();
        // A light that has gone away is no error: the atlas ends up cleared and the cameras keep
        // their old values, which draw will not use without a light.
        if (!light)
            return ERROR_CODE_NONE;
        const Camera& frameCamera = RenderInterface::s_camera;
        const glm::mat4 world = Scene::ComputeLightWorldMatrix(*light);
        // The light's position is the image of its local origin.
        const glm::vec3 eye(world * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
        const float near = frameCamera.m_near;
        // Nothing beyond the light's outer radius needs drawing: with a frame far plane of 1000
        // and a radius of 20, the face cameras end at 20.
        const float far = std::min(frameCamera.m_far, light->m_outerRadius);
        // Sets all the fields that define a face's view and projection. The aspect is 1 because
        // tiles are square.
        const auto place = [&](Camera& camera, const glm::vec3& direction, const glm::vec3& up, float fovY) {
            camera.m_eye = eye;
            camera.m_center = eye + direction;
            camera.m_up = up;
            camera.m_aspect = 1.0f;
            camera.m_fovY = fovY;
            camera.m_near = near;
            camera.m_far = far;
        };

        switch (light->m_lightType)
        {
        case Light::TYPE_POINT:
        case Light::TYPE_AREA:
            // A field of view of 90 degrees on each of six perpendicular axes covers all
            // directions around the light without gaps or overlap.
            for (uint face = 0; face < MAX_FACE_COUNT; ++face)
                place(m_faceCameras[face], CUBE_FACES[face].m_direction, CUBE_FACES[face].m_up,
                      glm::half_pi<float>());
            break;
        case Light::TYPE_SPOT:
        {
            // A spot shines along its local -Z axis. The transformed vector is normalised because
            // the test against STRAIGHT_UP_OR_DOWN needs a unit length.
            const glm::vec3 direction = glm::normalize(Scene::TransformNormal(world, glm::vec3(0.0f, 0.0f, -1.0f)));
            // Swaps the up vector near the vertical, where a view built from +Y would degenerate.
            // A light pointing straight down has y = -1 and takes -Z; one tilted by 45 degrees has
            // y of about -0.71 and keeps +Y.
            const glm::vec3 up = direction.y < -STRAIGHT_UP_OR_DOWN  ? glm::vec3(0.0f, 0.0f, -1.0f)
                                 : direction.y > STRAIGHT_UP_OR_DOWN ? glm::vec3(0.0f, 0.0f, 1.0f)
                                                                     : glm::vec3(0.0f, 1.0f, 0.0f);
            // The outer angle is used as the full field of view, not as half of it.
            place(m_faceCameras[0], direction, up, light->m_spotOuterAngle);
            break;
        }
        default:
            break;
        }
        return ERROR_CODE_NONE;
    }

    // Adds the instances to what the atlas already holds; it does not clear, so several calls can
    // build up one image.
    ErrorCode RSMRenderer::draw(const RenderInstance* instances, uint instanceCount)
    {
        if (!m_albedoBuffer.getTexture())
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "%s", NOT_CREATED);
        // Having no light or no instances counts as nothing to draw and returns success.
        if (!m_lightRef.resolve() || !instances)
            return ERROR_CODE_NONE;

        const DebugGroupScope debugGroup("RSMRender");
        const RenderStateScope renderState;
        RSMRenderProgram& program = g_rsmRenderProgram;
        const BindingsScope bindings(program);
        RenderInterface::s_program = &program;
        // Dissolve functions that work in view or screen space see the frame's camera.
        Program::CameraMatrices matrices;
        // Must be fetched before the face loop, which replaces RenderInterface::s_camera.
        Program::GetCameraMatrices(matrices);
        program.getParameter(program.m_viewMatrix).setValue(*matrices.m_view);
        program.getParameter(program.m_viewProjectionMatrix).setValue(*matrices.m_viewProjection);

        // One list, sized for the case that nothing is culled, serves all faces in turn. Each face
        // overwrites it, so a face has to be drawn completely before the next one is culled.
        RenderInstance* faceList = RenderPass::AllocateInstanceList(instanceCount);
        if (!faceList)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the instance list of %u instances",
                                instanceCount);

        for (uint face = 0; face < m_faceCount && face < MAX_FACE_COUNT; ++face)
        {
            const Camera& faceCamera = m_faceCameras[face];
            // Assigning a whole Camera also overwrites its ObjectBase part, so that part is set
            // aside and put back: the global camera takes on the face's view but stays the same
            // object.
            const ObjectBase header = RenderInterface::s_camera;
            RenderInterface::s_camera = faceCamera;
            static_cast<ObjectBase&>(RenderInterface::s_camera) = header;
            // Fetched again because the culling needs the view matrix of the face camera just
            // installed.
            Program::GetCameraMatrices(matrices);

            FaceCulling culling;
            culling.m_input = instances;
            culling.m_output = faceList;
            culling.m_view = *matrices.m_view;
            // The exact frustum of the face's projection: side planes from half the field of
            // view, so that a spot wider than 120 degrees keeps every caster its face sees.
            ComputeCameraFrustumPlanes(faceCamera, culling.m_planes);
            ThreadPool::ParallelFor(instanceCount, BATCH_SIZE, ThreadPool::ParallelForJob<&FaceCulling::cullItem>,
                                    &culling);
            // Read after the parallel loop, when it is the number of valid records at the start of
            // faceList. With none, the face is skipped and its tile stays as it was.
            const uint faceInstanceCount = culling.m_count.load();
            if (faceInstanceCount == 0)
                continue;

            uint segmentCount = 0;
            // Segments are given as start and count within faceList, and each is drawn with one
            // set of shaders and one double-sided setting.
            const RenderSegment* segments = RenderPass::BuildRenderSegments(faceList, faceInstanceCount, segmentCount);
            if (!segments)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to sort the %u instances of an RSM face",
                                    faceInstanceCount);
            for (uint s = 0; s < segmentCount; ++s)
                CHECK(DrawSegment(faceList + segments[s].getStart(), segments[s].getCount(),
                                  m_facePipelineStates[face]));
        }
        return ERROR_CODE_NONE;
    }

    // Draws the atlas textures into the given target with a fullscreen quad, leaving the atlas
    // itself unchanged.
    ErrorCode RSMRenderer::debugDrawRSM(Texture2D& target)
    {
        const RenderStateScope renderState;
        RSMRenderProgram& program = g_rsmRenderProgram;
        const BindingsScope bindings(program);
        CHECK(Rendering::Internal::UseFullscreenTarget(RSMRenderProgram::GetDebugRSMKernel(), target));
        RenderInterface::s_program = &program;
        // The debug kernel belongs to the same program as the drawing kernel, so the two function
        // slots are filled with defaults here as well.
        program.getParameter(program.m_dissolveShader).setShader(&DissolveShader::s_defaultShader);
        program.getParameter(program.m_materialShader).setShader(&MaterialShader::s_defaultShader);
        program.getParameter(program.m_albedoBuffer).setTexture(&m_albedoBuffer);
        program.getParameter(program.m_normalBuffer).setTexture(&m_normalBuffer);
        program.getParameter(program.m_depthBuffer).setTexture(&m_depthBuffer);
        CHECK_STEP(RenderInterface::DrawFullscreenQuad(), "RenderInterface::DrawFullscreenQuad()");
        return ERROR_CODE_NONE;
    }

    // Also called by the destructor, so it may run a second time after an explicit call.
    void RSMRenderer::destroy()
    {
        m_albedoBuffer.destroy();
        m_normalBuffer.destroy();
        m_depthBuffer.destroy();
        GraphicsPipelineState::Release(m_clearPipelineState);
        for (GraphicsPipelineState*& state : m_facePipelineStates)
            GraphicsPipelineState::Release(state);
        // The face count stays: the next create rebuilds because the resolution differs.
        m_faceResolution = 0;
        // Drops the light so that the renderer no longer refers to it; a later create has to
        // supply one again.
        m_lightRef = ObjectRef<Light>();
    }
}
