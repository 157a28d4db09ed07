#include "Lighting/ShadowCaster.h"

#include "Internal/DebugGroup.h"
#include "Lighting/LightingSystem.h"
#include "Memory.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/PipelineState.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/ShadowMaps.h"
#include "Rendering/TextureCache.h"
#include "System/GatherClones.h"

#include <GL/glew.h>
#include <glm/common.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

namespace Lighting
{
    ShadowsProgram ShadowCaster::s_shadowsProgram;
    RaytracedShadowsProgram ShadowCaster::s_raytracedShadowsProgram;
    Rendering::ContextSwitch ShadowCaster::s_hasShadowMomentsSwitch("HAS_SHADOW_MOMENTS");
    // By packed light type: point, spot, directional.
    Rendering::ContextSwitch ShadowCaster::s_shadowLightTypeSwitches[3] = {
        Rendering::ContextSwitch("SHADOW_LIGHT_POINT"), Rendering::ContextSwitch("SHADOW_LIGHT_SPOT"),
        Rendering::ContextSwitch("SHADOW_LIGHT_DIRECTIONAL")};
    static_assert(PackedLight::PACKED_TYPE_POINT == 0 && PackedLight::PACKED_TYPE_SPOT == 1 &&
                  PackedLight::PACKED_TYPE_DIRECTIONAL == 2);

    namespace
    {
        using Rendering::GeometryBuffer;
        using Rendering::RenderInterface::s_camera;
        using ::Internal::DebugGroupScope;
        using Rendering::Internal::BindingsScope;

        constexpr uint CHANNEL_COUNT = Rendering::ShadowMaps::MAX_SHADOW_CASTER_COUNT;

        // The light's channel of the frame's shadow mask, or CHANNEL_COUNT without one.
        uint FindChannel(const Light& light)
        {
            const uint* index = Scene::s_shadowCasterIndices.find(light.m_id);
            return index && *index < CHANNEL_COUNT ? *index : CHANNEL_COUNT;
        }

        // The light's map drawn this frame, or null.
        Rendering::Texture2DArray* FindShadowMap(const Light& light, uint channel)
        {
            const uint* entry = Scene::s_shadowMapEntries.find(light.m_id);
            if (!entry)
                return nullptr;
            const uint slot = *entry & Scene::SHADOW_MAP_SLOT_MASK;
            if (slot >= Scene::SHADOW_MAP_SLOT_COUNT)
                return nullptr;
            Rendering::Texture2DArray* map = &GeometryBuffer::s_shadowAtlas[slot];
            // A slot keeps its texture over frames in which its light drew nothing into it.
            if (Rendering::ShadowMaps::s_shadowMaps[channel] != map || !map->getTexture())
                return nullptr;
            return map;
        }

        // The light's packed record in the frame's constant pool, and in `packed`; an empty range
        // when the pool cannot give one.
        Rendering::BufferRange PackLightData(const Light& light, PackedLight& packed)
        {
            using Rendering::Size64;
            Scene::PackLight(packed, light);
            const Rendering::BufferRange range = Rendering::RenderInterface::AllocateConstantBuffer<Size64>(1);
            if (PackedLight* record = Rendering::Internal::MappedRange<PackedLight>(range))
                *record = packed;
            return range;
        }

        // The pixels whose centres the projections of the points can cover, as a scissor
        // rectangle; false when a point is not in front of the eye.
        bool ProjectedBounds(const glm::mat4& viewProjection, std::span<const glm::vec3> points, uint width,
                             uint height, glm::ivec4& bounds)
        {
            glm::vec2 lower(std::numeric_limits<float>::max());
            glm::vec2 upper(-std::numeric_limits<float>::max());
            for (const glm::vec3& point : points)
            {
                const glm::vec4 clip = viewProjection * glm::vec4(point, 1.0f);
                if (!(clip.w > 1e-6f) || !std::isfinite(clip.x) || !std::isfinite(clip.y) || !std::isfinite(clip.w))
                    return false;
                const glm::vec2 ndc = glm::vec2(clip) / clip.w;
                lower = glm::min(lower, ndc);
                upper = glm::max(upper, ndc);
            }
            // Pixel i's centre lies at (i + 0.5) / size * 2 - 1; a pixel of margin covers rounding.
            const glm::vec2 size{float(width), float(height)};
            const glm::vec2 first = glm::floor((lower + 1.0f) * 0.5f * size - 0.5f) - 1.0f;
            const glm::vec2 last = glm::ceil((upper + 1.0f) * 0.5f * size - 0.5f) + 1.0f;
            const glm::ivec2 origin(glm::clamp(first, glm::vec2(0.0f), size));
            const glm::ivec2 end(glm::clamp(last, glm::vec2(-1.0f), size - 1.0f));
            bounds = glm::ivec4(origin, glm::max(end - origin + 1, glm::ivec2(0)));
            return true;
        }

        // A light's volume as the default cube's eight corners: corner i has bit 0 of i for +x,
        // bit 1 for +y and bit 2 for +z.
        using VolumeCorners = std::array<glm::vec3, 8>;

        // The box around the sphere a light of the given radius reaches.
        VolumeCorners ReachBox(const glm::vec3& position, float radius)
        {
            VolumeCorners box;
            for (uint corner = 0; corner < 8; ++corner)
                box[corner] = position + glm::vec3((corner & 1) ? radius : -radius, (corner & 2) ? radius : -radius,
                                                   (corner & 4) ? radius : -radius);
            return box;
        }

        // A spot reaches only its cone, which the pyramid from the light to a square around the
        // cone's end at the outer radius holds: the cube with its -z face folded into the apex and
        // its +z face on the square. Past about 78 degrees the pyramid grows wider than the box is
        // useful, and there is none.
        std::optional<VolumeCorners> SpotPyramid(const PackedLight& light)
        {
            const float radius = light.m_outerRadius;
            const float cosine = light.m_spotOuterCosine;
            if (light.m_packedType != PackedLight::PACKED_TYPE_SPOT || !(cosine > 0.2f) || cosine > 1.0f)
                return std::nullopt;
            const glm::vec3 axis = glm::normalize(light.m_direction);
            if (!std::isfinite(axis.x) || !std::isfinite(axis.y) || !std::isfinite(axis.z))
                return std::nullopt;
            const glm::vec3 helper = std::abs(axis.y) < 0.9f ? glm::vec3(0.0f, 1.0f, 0.0f) : glm::vec3(1.0f, 0.0f, 0.0f);
            const glm::vec3 side = glm::normalize(glm::cross(axis, helper));
            const glm::vec3 up = glm::cross(axis, side);
            const float spread = radius * std::sqrt(1.0f - cosine * cosine) / cosine;
            const glm::vec3 end = light.m_position + axis * radius;
            VolumeCorners pyramid;
            for (uint corner = 0; corner < 8; ++corner)
                pyramid[corner] = (corner & 4) ? end + (side * ((corner & 1) ? spread : -spread) +
                                                        up * ((corner & 2) ? spread : -spread))
                                               : light.m_position;
            return pyramid;
        }

        // The light's volume (the spot's pyramid, or else the box), where it can stand in for the
        // whole frame in the shadow test: none of it lies past the far plane, where its far side
        // would be clipped away from pixels whose surface lies inside it. A light without a finite
        // positive reach has none.
        std::optional<VolumeCorners> VolumeBeforeFar(const glm::mat4& viewProjection, const PackedLight& light)
        {
            const float radius = light.m_outerRadius;
            if (light.m_packedType == PackedLight::PACKED_TYPE_DIRECTIONAL || !std::isfinite(radius) ||
                !(radius > 0.0f))
                return std::nullopt;
            const VolumeCorners corners = SpotPyramid(light).value_or(ReachBox(light.m_position, radius));
            for (const glm::vec3& corner : corners)
            {
                const glm::vec4 clip = viewProjection * glm::vec4(corner, 1.0f);
                if (!std::isfinite(clip.z) || !std::isfinite(clip.w) || (clip.w > 0.0f && clip.z > clip.w))
                    return std::nullopt;
            }
            return corners;
        }

        glm::ivec4 Intersect(const glm::ivec4& a, const glm::ivec4& b)
        {
            const glm::ivec2 origin = glm::max(glm::ivec2(a), glm::ivec2(b));
            const glm::ivec2 end = glm::min(glm::ivec2(a) + glm::ivec2(a.z, a.w), glm::ivec2(b) + glm::ivec2(b.z, b.w));
            return glm::ivec4(origin, glm::max(end - origin, glm::ivec2(0)));
        }

        // The current camera's view-projection, as the shaders take it.
        const glm::mat4* GetCameraViewProjection()
        {
            Rendering::Program::CameraMatrices matrices;
            Rendering::Program::GetCameraMatrices(matrices);
            return matrices.m_viewProjection;
        }

        // Draws only inside a rectangle of the target while it lives.
        class ScissorScope
        {
        public:
            explicit ScissorScope(const glm::ivec4& rectangle)
            {
                glEnable(GL_SCISSOR_TEST);
                glScissor(rectangle.x, rectangle.y, rectangle.z, rectangle.w);
            }
            ~ScissorScope() { glDisable(GL_SCISSOR_TEST); }
            ScissorScope(const ScissorScope&) = delete;
            ScissorScope& operator=(const ScissorScope&) = delete;
        };

        // The state that draws into one channel of the shadow mask and leaves the other three. The
        // blend constant picks the channel (the draw's value times one there, the mask's own value
        // times one elsewhere) rather than a write mask per channel: llvmpipe builds a program anew
        // for each write mask it meets, but takes the blend constant as it draws.
        Rendering::GraphicsPipelineStateDescriptor ChannelDescriptor(const Rendering::Kernel& kernel, uint channel)
        {
            Rendering::GraphicsPipelineStateDescriptor descriptor(&kernel);
            descriptor.m_colorTargets[0] =
                Rendering::RenderTarget{&GeometryBuffer::s_shadowBuffer, channel / 4, 0, 0,
                                        Rendering::RENDER_TARGET_TEXTURE_2D_ARRAY};
            descriptor.m_blendMode = Rendering::BLEND_MODE_ENABLED;
            descriptor.m_srcColorBlendFactor = Rendering::BLEND_FACTOR_CONSTANT_COLOR;
            descriptor.m_dstColorBlendFactor = Rendering::BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
            for (uint component = 0; component < 4; ++component)
                descriptor.m_blendColor[component] = component == channel % 4 ? 1.0f : 0.0f;
            descriptor.m_depthWrite = 0;
            return descriptor;
        }

        // Whether the channel holds lit at every pixel (the frame's reset leaves every channel
        // so): a clear of it then changes nothing, and costs a draw over the frame.
        bool ChannelIsLit(uint channel)
        {
            return channel < 32 && (GeometryBuffer::s_litShadowChannels >> channel & 1u) != 0;
        }

        void MarkChannelTested(uint channel)
        {
            if (channel < 32)
                GeometryBuffer::s_litShadowChannels &= ~(1u << channel);
        }

        // The channel's pass drawn only where its primitive's depth passes `test` against the
        // frame's depth, which it reads and does not write.
        Rendering::GraphicsPipelineStateDescriptor DepthTestedDescriptor(const Rendering::Kernel& kernel, uint channel,
                                                                         Rendering::CompareFunction test)
        {
            Rendering::GraphicsPipelineStateDescriptor descriptor = ChannelDescriptor(kernel, channel);
            descriptor.m_depthStencilTarget = Rendering::Internal::TextureTarget(GeometryBuffer::Get(Rendering::GBUFFER_DEPTH));
            descriptor.m_depthTest = 1;
            descriptor.m_depthFunction = test;
            return descriptor;
        }

        // The shadow test over the light's volume: only its faces away from the eye are drawn,
        // and only where they lie at or behind the surface, so that pixels whose surface lies
        // beyond the volume are never tested (llvmpipe skips a block's shading when its depth
        // test fails, where it runs a skipped branch's code). The frame's depth is read by the
        // test as well and is not written.
        ErrorCode DrawVolumeChannel(uint channel, const VolumeCorners& corners)
        {
            using namespace Rendering;
            // The cube's corners with -z, then those with +z, as the columns of two matrices.
            ShadowsProgram& program = ShadowCaster::s_shadowsProgram;
            for (uint half = 0; half < 2; ++half)
            {
                glm::mat4 columns;
                for (uint corner = 0; corner < 4; ++corner)
                    columns[corner] = glm::vec4(corners[half * 4 + corner], 1.0f);
                program.getParameter(half == 0 ? program.m_volumeLowCorners : program.m_volumeHighCorners)
                    .setValue(columns);
            }
            MarkChannelTested(channel);
            GraphicsPipelineStateDescriptor descriptor = DepthTestedDescriptor(
                ShadowsProgram::GetDrawShadowsInVolumeKernel(), channel, Rendering::COMPARE_FUNCTION_GEQUAL);
            // The default cube's triangles face inwards: its faces away from the eye are the
            // ones that face it.
            descriptor.m_cullMode = Rendering::CULL_MODE_BACK;
            RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
            if (!RenderInterface::s_graphicsPipelineState)
                return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                                    "Unable to create the pipeline state of shadow channel %u", channel);
            RenderInterface::s_program = &program;
            const BufferRange command = RenderInterface::AllocateDrawCommands(1);
            if (!command.m_texture || !command.m_texture->getMappedData())
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the light volume's draw command");
            const Mesh& cube = Scene::s_cubeMesh;
            static_cast<DrawCommand*>(command.m_texture->getMappedData())[command.m_start] = {
                cube.m_indexCount, 1, cube.m_firstIndex, std::int32_t(cube.m_baseVertex), 0};
            CHECK_STEP(RenderInterface::Submit(command), "Rendering::RenderInterface::Submit(command)");
            return ERROR_CODE_NONE;
        }

        // The kernel's fullscreen triangle over the channel; with a depth test, only where the
        // triangle's depth passes it against the frame's.
        ErrorCode DrawChannel(const Rendering::Kernel& kernel, uint channel,
                              std::optional<Rendering::CompareFunction> depthTest = std::nullopt)
        {
            if (&kernel != &ShadowsProgram::GetClearShadowsKernel())
                MarkChannelTested(channel);
            Rendering::RenderInterface::s_graphicsPipelineState = Rendering::GraphicsPipelineState::GetCached(
                depthTest ? DepthTestedDescriptor(kernel, channel, *depthTest) : ChannelDescriptor(kernel, channel));
            if (!Rendering::RenderInterface::s_graphicsPipelineState)
                return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                                    "Unable to create the pipeline state of shadow channel %u", channel);
            Rendering::RenderInterface::s_program = &ShadowCaster::s_shadowsProgram;
            CHECK_STEP(Rendering::RenderInterface::DrawFullscreenQuad(),
                       "Rendering::RenderInterface::DrawFullscreenQuad()");
            return ERROR_CODE_NONE;
        }

        // Where a directional light's test can leave out the pixels past its cascades: the depth,
        // in [-1, 1], of a fullscreen triangle just past the cascades' far end, which is the
        // depth-buffer value `reach`. None where the cascades reach the far plane, which leaves
        // only the sky, or are not known.
        std::optional<float> ReachTriangleDepth(const PackedLight& light)
        {
            if (!ShadowCaster::s_testInLightVolumes || light.m_packedType != PackedLight::PACKED_TYPE_DIRECTIONAL)
                return std::nullopt;
            const std::optional<float> reach = Rendering::ShadowMaps::GetCascadeReach(light.m_typeData);
            // The triangle's depth comes back through the viewport transform a few units in the
            // last place off: the margin keeps every pixel the cascades cover on the tested side.
            constexpr float REACH_MARGIN = 1e-6f;
            if (!reach || !(*reach + REACH_MARGIN < 1.0f))
                return std::nullopt;
            return (*reach + REACH_MARGIN) * 2.0f - 1.0f;
        }

        ErrorCode ClearChannel(uint channel, std::optional<Rendering::CompareFunction> depthTest = std::nullopt)
        {
            if (ChannelIsLit(channel))
                return ERROR_CODE_NONE;
            const DebugGroupScope debugGroup("ClearShadows");
            CHECK(DrawChannel(ShadowsProgram::GetClearShadowsKernel(), channel, depthTest));
            return ERROR_CODE_NONE;
        }

        // A directional light's test only where the surface lies at or in front of the triangle
        // at `depth`, within the light's cascades, and the pixels behind it (the sky too) cleared
        // to lit, which the test would find lit: llvmpipe skips a block's shading when its depth
        // test fails. The frame's depth is read and not written.
        ErrorCode DrawChannelWithinReach(uint channel, float depth)
        {
            using Rendering::COMPARE_FUNCTION_GEQUAL;
            using Rendering::COMPARE_FUNCTION_LESS;
            ShadowsProgram& program = ShadowCaster::s_shadowsProgram;
            program.getParameter(program.m_fullscreenDepth).setValue(depth);
            ErrorCode code = ClearChannel(channel, COMPARE_FUNCTION_LESS);
            if (code == ERROR_CODE_NONE)
                code = DrawChannel(ShadowsProgram::GetDrawShadowsKernel(), channel, COMPARE_FUNCTION_GEQUAL);
            // The other passes draw the triangle where they always did.
            program.getParameter(program.m_fullscreenDepth).setValue(0.0f);
            return code;
        }

        // Clears the channel around the rectangle (x, y, width, height) of a width x height mask:
        // the draw scissored to the rectangle writes every pixel inside it itself.
        ErrorCode ClearChannelAround(uint channel, const glm::ivec4& rectangle, uint width, uint height)
        {
            const int w = int(width);
            const int h = int(height);
            const int x0 = std::clamp(rectangle.x, 0, w);
            const int y0 = std::clamp(rectangle.y, 0, h);
            const int x1 = std::clamp(rectangle.x + rectangle.z, x0, w);
            const int y1 = std::clamp(rectangle.y + rectangle.w, y0, h);
            const glm::ivec4 strips[4] = {
                {0, 0, w, y0}, {0, y1, w, h - y1}, {0, y0, x0, y1 - y0}, {x1, y0, w - x1, y1 - y0}};
            for (const glm::ivec4& strip : strips)
                if (strip.z > 0 && strip.w > 0)
                {
                    const ScissorScope scissor(strip);
                    CHECK(ClearChannel(channel));
                }
            return ERROR_CODE_NONE;
        }

        ErrorCode Dispatch(Rendering::Program& program, const Rendering::Kernel& kernel, uint numGroupsX,
                           uint numGroupsY, uint numGroupsZ, const char* text)
        {
            Rendering::RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
            Rendering::RenderInterface::s_program = &program;
            CHECK_STEP(Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, numGroupsZ), text);
            return ERROR_CODE_NONE;
        }

        constexpr const char* DISPATCH_TEXT = "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)";

    }

    void ShadowsProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shadowMoments, "ShadowMoments", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_inShadowMoments, "InShadowMoments", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shadowMomentRows, "ShadowMomentRows", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shadowMomentsLayer, "ShadowMomentsLayer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lightDataBuffer, "LightDataBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shadowMapSize, "ShadowMapSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shadowBias, "ShadowBias", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shadowMap, "ShadowMap", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_volumeLowCorners, "VolumeLowCorners", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_volumeHighCorners, "VolumeHighCorners", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_fullscreenDepth, "FullscreenDepth", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& ShadowsProgram::GetClearShadowsKernel()
    {
        static const Rendering::Kernel s_kernel("ClearShadows", 1, 1, 1);
        return s_kernel;
    }

    const Rendering::Kernel& ShadowsProgram::GetDrawShadowsKernel()
    {
        static const Rendering::Kernel s_kernel("DrawShadows", 1, 1, 1);
        return s_kernel;
    }

    const Rendering::Kernel& ShadowsProgram::GetDrawShadowsInVolumeKernel()
    {
        static const Rendering::Kernel s_kernel("DrawShadowsInVolume", 1, 1, 1);
        return s_kernel;
    }

    const Rendering::Kernel& ShadowsProgram::GetInitializeShadowMomentsKernel()
    {
        static const Rendering::Kernel s_kernel("InitializeShadowMoments", 1, 1, 1);
        return s_kernel;
    }

    const Rendering::Kernel& ShadowsProgram::GetPopulateShadowMomentsKernel()
    {
        static const Rendering::Kernel s_kernel("PopulateShadowMoments", 1, 1, 1);
        return s_kernel;
    }

    void RaytracedShadowsProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_normalBuffer, "NormalBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwShadowBuffer, "RWShadowBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_shadowMaskBuffer, "ShadowMaskBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_shadowIndexBuffer, "ShadowIndexBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_rayBuffer, "RayBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rayHitBuffer, "RayHitBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rayCountBuffer, "RayCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_lightDataBuffer, "LightDataBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shadowSoftness, "ShadowSoftness", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_spawnTileSize, "SpawnTileSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_cellOrigin, "CellOrigin", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_cellEnd, "CellEnd", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& RaytracedShadowsProgram::GetSpawnShadowRaysKernel()
    {
        static const Rendering::Kernel s_kernel("SpawnShadowRays", 8, 8, 1);
        return s_kernel;
    }

    const Rendering::Kernel& RaytracedShadowsProgram::GetResolveShadowRaysKernel()
    {
        static const Rendering::Kernel s_kernel("ResolveShadowRays", 8, 8, 1);
        return s_kernel;
    }

    const Rendering::Kernel& RaytracedShadowsProgram::GetTestShadowsKernel()
    {
        static const Rendering::Kernel s_kernel("TestShadows", 8, 8, 1);
        return s_kernel;
    }

    ShadowCaster::ShadowCaster(const ObjectRef<Light>& light, LightingSystem* system)
        : LightComponentBase(&TypeRecordOf<ShadowCaster>(), light, system)
    {
    }

    ShadowCaster::~ShadowCaster()
    {
        m_rayBuffer.destroy();
        m_rayHitBuffer.destroy();
        m_rayCountBuffer.destroy();
        // None is used any more: every kept map goes.
        for (KeptMoments& kept : m_keptMoments)
            kept.m_used = false;
        releaseUnusedMoments();
    }

    void ShadowCaster::releaseUnusedMoments()
    {
        const auto unused = std::remove_if(m_keptMoments.begin(), m_keptMoments.end(), [](KeptMoments& kept) {
            if (kept.m_used)
                return false;
            kept.m_texture->destroy();
            FreeList<Rendering::Texture2DArray>::Delete(kept.m_texture);
            return true;
        });
        m_keptMoments.erase(unused, m_keptMoments.end());
        for (KeptMoments& kept : m_keptMoments)
            kept.m_used = false;
    }

    glm::uvec2 ShadowCaster::GetSpawnTileSize(uint samplingMode, uint width, uint height)
    {
        const bool wide = width > height;
        switch (samplingMode)
        {
        case SAMPLING_MODE_2X1:
            return wide ? glm::uvec2(2, 1) : glm::uvec2(1, 2);
        case SAMPLING_MODE_2X2:
            return glm::uvec2(2, 2);
        case SAMPLING_MODE_4X2:
            return wide ? glm::uvec2(4, 2) : glm::uvec2(2, 4);
        case SAMPLING_MODE_4X4:
            return glm::uvec2(4, 4);
        default:
            return glm::uvec2(1, 1);
        }
    }

    float ShadowCaster::ComputeShadowBias(float bias)
    {
        return std::pow(10.0f, 4.0f * bias - 9.0f);
    }

    ErrorCode ShadowCaster::update(Scene&)
    {
        m_lightRefs.clear();
        m_lightRefs.push_back(m_lightRef);
        System::GatherClones(*m_lightingSystem, m_lightRefs);
        for (const ObjectRef<Light>& reference : m_lightRefs)
        {
            const Light* light = reference.resolve();
            if (!light || !(light->m_flags & Light::LIGHT_FLAG_SHADOW_CASTER))
                continue;
            if (m_shadowMode == SHADOW_MODE_PCF || m_shadowMode == SHADOW_MODE_MSM)
                Scene::RequestShadowMap(light->m_id);
            else if (m_shadowMode == SHADOW_MODE_RAYTRACED)
                m_lightingSystem->m_requestFlags |= LightingSystem::REQUEST_FLAG_ACCELERATION_STRUCTURE;
        }
        return ERROR_CODE_NONE;
    }

    ErrorCode ShadowCaster::preDraw(Scene&)
    {
        if (m_lightRefs.empty())
            return ERROR_CODE_NONE;
        const DebugGroupScope debugGroup("ShadowCasting");
        const Rendering::Internal::RenderStateScope renderState;
        Rendering::RenderInterface::s_program = &s_shadowsProgram;
        for (const ObjectRef<Light>& reference : m_lightRefs)
        {
            const Light* light = reference.resolve();
            if (!light || FindChannel(*light) == CHANNEL_COUNT)
                continue;
            if (m_shadowMode == SHADOW_MODE_PCF || m_shadowMode == SHADOW_MODE_MSM)
                CHECK_STEP(performShadowMapping(reference), "performShadowMapping(*it)");
            else if (m_shadowMode == SHADOW_MODE_RAYTRACED)
                CHECK_STEP(performRaytracedShadows(reference), "performRaytracedShadows(*it)");
        }
        // Only once every light is done: a turn that failed half-way gives back nothing.
        releaseUnusedMoments();
        return ERROR_CODE_NONE;
    }

    ErrorCode ShadowCaster::performShadowMapping(const ObjectRef<Light>& reference)
    {
        using namespace Rendering;
        const Light* light = reference.resolve();
        if (!light)
            return ERROR_CODE_NONE;
        const uint channel = FindChannel(*light);
        if (channel == CHANNEL_COUNT)
            return ERROR_CODE_NONE;
        Texture2DArray* shadowMap = FindShadowMap(*light, channel);
        PackedLight packed;
        const BufferRange lightData = PackLightData(*light, packed);
        ShadowsProgram& program = s_shadowsProgram;
        const BindingsScope bindings(program);
        if (!shadowMap)
        {
            CHECK(ClearChannel(channel));
            return ERROR_CODE_NONE;
        }
        CHECK(Rendering::Internal::CheckRange(lightData));

        if (m_shadowMode == SHADOW_MODE_MSM)
        {
            const DebugGroupScope momentsGroup("MomentShadowMapping");
            Texture2DArray* moments = nullptr;
            CHECK(filterMoments(*light, *shadowMap, moments));
            program.getParameter(program.m_shadowMoments).setTexture(moments);
        }

        const DebugGroupScope drawGroup("DrawShadows");
        Rendering::Internal::BindRange(program, program.m_lightDataBuffer, lightData);
        GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);
        program.getParameter(program.m_depthBuffer).setTexture(&GeometryBuffer::Get(GBUFFER_DEPTH));
        program.getParameter(program.m_shadowBias).setValue(ComputeShadowBias(m_shadowBias));
        program.getParameter(program.m_shadowMap).setTexture(shadowMap, &GeometryBuffer::s_shadowSamplerState);
        const Rendering::Internal::SwitchScope momentsSwitch(s_hasShadowMomentsSwitch,
                                                             m_shadowMode == SHADOW_MODE_MSM);
        // The draw's program knows the light's type: llvmpipe runs the code of every branch a
        // pixel meets, the other types' too.
        std::optional<Rendering::Internal::SwitchScope> typeSwitch;
        if (packed.m_packedType < std::size(s_shadowLightTypeSwitches))
            typeSwitch.emplace(s_shadowLightTypeSwitches[packed.m_packedType], true);
        // A light with a radius lights nothing outside its sphere, where the draw would leave the
        // mask lit untested: the mask is cleared there, and the draw tests only the pixels the
        // sphere can cover (llvmpipe pays for every pixel a draw covers, whatever its shader skips,
        // so the clear too covers only the pixels around them).
        const Texture2D& depth = GeometryBuffer::Get(GBUFFER_DEPTH);
        glm::ivec4 bounds;
        const bool bounded =
            ComputeScreenBounds(*GetCameraViewProjection(), packed, depth.m_width, depth.m_height, bounds);
        const std::optional<VolumeCorners> volume =
            s_testInLightVolumes ? VolumeBeforeFar(*GetCameraViewProjection(), packed) : std::nullopt;
        if (volume)
        {
            // Every pixel lit first: the volume's draw tests only those its depth test lets through.
            CHECK(ClearChannel(channel));
            if (bounded && (bounds.z == 0 || bounds.w == 0))
                return ERROR_CODE_NONE;
            std::optional<ScissorScope> scissor;
            if (bounded)
                scissor.emplace(bounds);
            CHECK(DrawVolumeChannel(channel, *volume));
            return ERROR_CODE_NONE;
        }
        if (!bounded)
        {
            if (const std::optional<float> reachDepth = ReachTriangleDepth(packed))
                CHECK(DrawChannelWithinReach(channel, *reachDepth));
            else
                CHECK(DrawChannel(ShadowsProgram::GetDrawShadowsKernel(), channel));
            return ERROR_CODE_NONE;
        }
        CHECK(ClearChannelAround(channel, bounds, depth.m_width, depth.m_height));
        if (bounds.z > 0 && bounds.w > 0)
        {
            const ScissorScope scissor(bounds);
            CHECK(DrawChannel(ShadowsProgram::GetDrawShadowsKernel(), channel));
        }
        return ERROR_CODE_NONE;
    }

    bool ShadowCaster::ComputeScreenBounds(const glm::mat4& viewProjection, const PackedLight& light, uint width,
                                           uint height, glm::ivec4& bounds)
    {
        const float radius = light.m_outerRadius;
        if (light.m_packedType == PackedLight::PACKED_TYPE_DIRECTIONAL || !std::isfinite(radius) || radius < 0.0f ||
            width == 0 || height == 0)
            return false;
        // The light reaches its sphere, which the box around it holds; a spot only its cone.
        const bool boxed = ProjectedBounds(viewProjection, ReachBox(light.m_position, radius), width, height, bounds);
        const std::optional<VolumeCorners> pyramid = SpotPyramid(light);
        glm::ivec4 coned;
        if (!pyramid || !ProjectedBounds(viewProjection, *pyramid, width, height, coned))
            return boxed;
        bounds = boxed ? Intersect(bounds, coned) : coned;
        return true;
    }

    ErrorCode ShadowCaster::filterMoments(const Light& light, Rendering::Texture2DArray& shadowMap,
                                          Rendering::Texture2DArray*& moments)
    {
        using namespace Rendering;
        static_assert(MAX_MOMENT_LAYERS == ShadowMaps::MAX_VIEW_COUNT, "a kept layer version per view");
        auto kept = std::find_if(m_keptMoments.begin(), m_keptMoments.end(),
                                 [&light](const KeptMoments& entry) { return entry.m_lightId == light.m_id; });
        if (kept == m_keptMoments.end())
        {
            Texture2DArray* texture = FreeList<Texture2DArray>::Allocate();
            if (!texture)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the moment map of light %u",
                                    light.m_id);
            m_keptMoments.push_back(KeptMoments{light.m_id, texture, {}, false});
            kept = m_keptMoments.end() - 1;
        }
        kept->m_used = true;
        Texture2DArray& texture = *kept->m_texture;
        if (!texture.getTexture() || texture.m_width != shadowMap.m_width || texture.m_height != shadowMap.m_height ||
            texture.m_sliceCount != shadowMap.m_sliceCount)
        {
            kept->m_layerVersions.fill(0);
            CHECK_STEP(texture.create(shadowMap.m_width, shadowMap.m_height, shadowMap.m_sliceCount, TEXEL_FORMAT_RGBA32F),
                       "moments.create(shadowMap.m_width, shadowMap.m_height, shadowMap.m_sliceCount, "
                       "Rendering::TEXEL_FORMAT_RGBA32F)");
        }
        moments = &texture;

        // A layer keeps its moments while its depths are those they were filtered from; an
        // unversioned layer (0) is filtered every turn.
        uint layerMask = 0;
        std::array<uint64, MAX_MOMENT_LAYERS> versions{};
        for (uint layer = 0; layer < std::min(shadowMap.m_sliceCount, MAX_MOMENT_LAYERS); ++layer)
        {
            versions[layer] = ShadowMaps::GetLayerVersion(shadowMap, layer);
            if (versions[layer] == 0 || versions[layer] != kept->m_layerVersions[layer])
                layerMask |= 1u << layer;
        }
        if (layerMask == 0)
            return ERROR_CODE_NONE;
        const ScratchTexture<Texture2DArray> rows(shadowMap.m_width, shadowMap.m_height, 1);
        // Filtering an empty stand-in would shadow the light from moments nobody wrote.
        if (!rows.hasTexture())
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Moment shadow mapping has no %ux%ux%u scratch moment maps",
                                shadowMap.m_width, shadowMap.m_height, shadowMap.m_sliceCount);
        // Forgotten first, so that a filter that fails half-way is done again.
        kept->m_layerVersions.fill(0);
        CHECK(ComputeShadowMoments(shadowMap, *rows, texture, layerMask));
        kept->m_layerVersions = versions;
        return ERROR_CODE_NONE;
    }

    ErrorCode ShadowCaster::ComputeShadowMoments(Rendering::Texture2DArray& shadowMap, Rendering::Texture2DArray& rows,
                                                 Rendering::Texture2DArray& moments, uint layerMask)
    {
        using namespace Rendering;
        ShadowsProgram& program = s_shadowsProgram;
        program.getParameter(program.m_shadowMapSize)
            .setValue(glm::uvec3(shadowMap.m_width, shadowMap.m_height, shadowMap.m_sliceCount));
        RenderInterface::s_program = &program;
        // The map through a sampler, which gathers its depths, the row sums as an image; each pass
        // reads the layer ShadowMomentsLayer of its own.
        program.getParameter(program.m_inShadowMoments).setTexture(&shadowMap, &SamplerState::s_nearestSamplerState);
        program.getParameter(program.m_shadowMomentRows).setImage(&rows);
        // Draws the kernel over one layer of the target, reading one layer of its source.
        const auto drawLayer = [&](const Kernel& kernel, uint sourceLayer, Texture2DArray& target,
                                   uint targetLayer) -> ErrorCode
        {
            program.getParameter(program.m_shadowMomentsLayer).setValue(sourceLayer);
            GraphicsPipelineStateDescriptor descriptor(&kernel);
            descriptor.m_colorTargets[0] = RenderTarget{&target, targetLayer, 0, 0, RENDER_TARGET_TEXTURE_2D_ARRAY};
            descriptor.m_depthWrite = 0;
            descriptor.m_viewport[2] = shadowMap.m_width;
            descriptor.m_viewport[3] = shadowMap.m_height;
            RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(descriptor);
            if (!RenderInterface::s_graphicsPipelineState)
                return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                                    "Unable to create the pipeline state of moment map layer %u", targetLayer);
            CHECK_STEP(RenderInterface::DrawFullscreenQuad(), "Rendering::RenderInterface::DrawFullscreenQuad()");
            return ERROR_CODE_NONE;
        };
        // Layer by layer, the row sums into the first layer of `rows`, which then serves every
        // layer's column sums.
        for (uint layer = 0; layer < shadowMap.m_sliceCount; ++layer)
        {
            if (layer < 32 && !(layerMask & (1u << layer)))
                continue;
            CHECK(drawLayer(ShadowsProgram::GetInitializeShadowMomentsKernel(), layer, rows, 0));
            CHECK(drawLayer(ShadowsProgram::GetPopulateShadowMomentsKernel(), 0, moments, layer));
        }
        // The draw reads only the filtered moments.
        program.getParameter(program.m_inShadowMoments).setTexture(nullptr);
        program.getParameter(program.m_shadowMomentRows).setImage(nullptr);
        return ERROR_CODE_NONE;
    }

    ErrorCode ShadowCaster::performRaytracedShadows(const ObjectRef<Light>& reference)
    {
        using namespace Rendering;
        const Light* light = reference.resolve();
        if (!light)
            return ERROR_CODE_NONE;
        const uint channel = FindChannel(*light);
        if (channel == CHANNEL_COUNT)
            return ERROR_CODE_NONE;
        {
            const BindingsScope clearBindings(s_shadowsProgram);
            CHECK(ClearChannel(channel));
        }

        const uint width = GeometryBuffer::GetBufferWidth();
        const uint height = GeometryBuffer::GetBufferHeight();
        const glm::uvec2 tile = GetSpawnTileSize(m_samplingMode, width, height);
        const uint rayCountX = CeilDivide(width, tile.x);
        const uint rayCountY = CeilDivide(height, tile.y);
        const uint maxRayCount = rayCountX * rayCountY;

        PackedLight packed;
        const BufferRange lightData = PackLightData(*light, packed);
        CHECK(Rendering::Internal::CheckRange(lightData));
        // Only the rays of the tiles that hold pixels the light can reach: a tile's ray starts at its
        // centre pixel, so any other tile's ray would find the light adds nothing there. The range
        // starts on a word of the mask, whose first tile clears it.
        glm::uvec2 cellOrigin(0);
        glm::uvec2 cellEnd(rayCountX, rayCountY);
        glm::ivec4 bounds;
        if (ComputeScreenBounds(*GetCameraViewProjection(), packed, width, height, bounds))
        {
            if (bounds.z == 0 || bounds.w == 0)
                return ERROR_CODE_NONE;
            cellOrigin = glm::uvec2(bounds.x, bounds.y) / tile / glm::uvec2(8, 4) * glm::uvec2(8, 4);
            cellEnd = glm::min(cellEnd, (glm::uvec2(bounds.x + bounds.z, bounds.y + bounds.w) + tile - 1u) / tile);
        }

        // At most one ray per tile of the range; the driver makes every byte of a buffer
        // resident, and a light with a radius covers a part of the frame. Grown by a quarter
        // more when a frame's range outgrows it, so that a moving light does not make it anew
        // every frame. The structure writes one hit per ray: a hit buffer out of step with the
        // rays is made again too.
        const uint cellCount = (cellEnd.x - cellOrigin.x) * (cellEnd.y - cellOrigin.y);
        const uint rayCapacity = m_rayBuffer.getBuffer() ? m_rayBuffer.getElementCount() : 0;
        if (rayCapacity < cellCount || rayCapacity > maxRayCount || !m_rayHitBuffer.getBuffer() ||
            m_rayHitBuffer.getElementCount() != rayCapacity)
        {
            const uint capacity = std::max(1u, std::min(maxRayCount, cellCount + cellCount / 4));
            CHECK_STEP(m_rayBuffer.create(capacity), "m_rayBuffer.create(capacity)");
            CHECK_STEP(m_rayHitBuffer.create(capacity), "m_rayHitBuffer.create(capacity)");
        }
        if (!m_rayCountBuffer.getBuffer())
            CHECK_STEP(m_rayCountBuffer.create(1), "m_rayCountBuffer.create(1)");
        const ScratchTexture<Texture2D> mask(CeilDivide(rayCountX, 8), CeilDivide(rayCountY, 4), TEXEL_FORMAT_R32UI, 1);
        const ScratchTexture<Texture2D> indices(rayCountX, rayCountY, TEXEL_FORMAT_R32UI, 1);
        // Rays resolved into an empty stand-in would shadow nothing while the pass reports success.
        if (!mask.hasTexture() || !indices.hasTexture())
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                "Ray-traced shadows have no scratch ray mask or index for %ux%u rays", rayCountX,
                                rayCountY);

        RaytracedShadowsProgram& program = s_raytracedShadowsProgram;
        const BindingsScope bindings(program);
        GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);
        GeometryBuffer::RequestBuffer(GBUFFER_NORMAL);
        program.getParameter(program.m_depthBuffer).setTexture(&GeometryBuffer::Get(GBUFFER_DEPTH));
        program.getParameter(program.m_normalBuffer).setTexture(&GeometryBuffer::Get(GBUFFER_NORMAL));
        program.getParameter(program.m_rwShadowBuffer).setImage(&GeometryBuffer::s_shadowBuffer);
        program.getParameter(program.m_shadowMaskBuffer).setImage(&*mask);
        program.getParameter(program.m_shadowIndexBuffer).setImage(&*indices);
        program.getParameter(program.m_rayBuffer).setBuffer(&m_rayBuffer);
        program.getParameter(program.m_rayHitBuffer).setBuffer(&m_rayHitBuffer);
        program.getParameter(program.m_rayCountBuffer).setBuffer(&m_rayCountBuffer);
        Rendering::Internal::BindRange(program, program.m_lightDataBuffer, lightData);
        program.getParameter(program.m_bufferDimensions).setValue(glm::uvec2(width, height));
        program.getParameter(program.m_shadowSoftness).setValue(m_shadowSoftness * 0.01f);
        program.getParameter(program.m_spawnTileSize).setValue(tile);
        program.getParameter(program.m_cellOrigin).setValue(cellOrigin);
        program.getParameter(program.m_cellEnd).setValue(cellEnd);
        RenderInterface::s_program = &program;

        CHECK_STEP(RenderInterface::Clear(m_rayCountBuffer), "Rendering::RenderInterface::Clear(m_rayCountBuffer)");
        const uint rayGroupsX = CeilDivide(cellEnd.x - cellOrigin.x, 8);
        const uint rayGroupsY = CeilDivide(cellEnd.y - cellOrigin.y, 8);
        {
            const DebugGroupScope group("SpawnShadowRays");
            CHECK(Dispatch(program, RaytracedShadowsProgram::GetSpawnShadowRaysKernel(), rayGroupsX, rayGroupsY, 1,
                           DISPATCH_TEXT));
        }
        Raytracing::AccelerationStructure& accelerationStructure = *m_lightingSystem->m_accelerationStructure;
        CHECK_STEP(accelerationStructure.intersectAny(m_rayBuffer, m_rayHitBuffer, &m_rayCountBuffer),
                   "accelerationStructure.intersectAny(m_rayBuffer, m_rayHitBuffer, &m_rayCountBuffer)");
        {
            const DebugGroupScope group("ResolveShadowRays");
            CHECK(Dispatch(program, RaytracedShadowsProgram::GetResolveShadowRaysKernel(), rayGroupsX, rayGroupsY, 1,
                           DISPATCH_TEXT));
        }
        {
            const DebugGroupScope group("TestShadows");
            MarkChannelTested(channel);
            const glm::uvec2 pixels = glm::min(cellEnd * tile, glm::uvec2(width, height)) - cellOrigin * tile;
            CHECK(Dispatch(program, RaytracedShadowsProgram::GetTestShadowsKernel(), CeilDivide(pixels.x, 8),
                           CeilDivide(pixels.y, 8), 1, DISPATCH_TEXT));
        }
        return ERROR_CODE_NONE;
    }
}
