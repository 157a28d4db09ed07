#include "Rendering/Sky.h"

#include "Internal/DebugGroup.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/PipelineState.h"
#include "Rendering/RenderInterface.h"

#include <GL/glew.h>

#include <cmath>
#include <limits>

namespace Rendering
{
    float ProbeRenderer::s_skylightIntensity = 1.0f;

    namespace
    {
        constexpr float PI = 3.14159265358979f;
        constexpr uint NO_HDRI = 0xFFFFFFFFu;
        constexpr uint CUBE_FACE_COUNT = 6;

        uint GetHdriHandle(const Sky& sky)
        {
            const Texture* texture = sky.m_hdriMap.resolve();
            return texture ? texture->m_arrayLocation : NO_HDRI;
        }

        // The texture a sky's image reference names while that texture lives; a reference to a
        // deleted texture names nothing, whatever id it still holds.
        struct ResolvedImage
        {
            uint m_id = 0;
            const PackedFreelist<Texture>* m_pool = nullptr;

            bool operator==(const ResolvedImage&) const = default;
        };

        ResolvedImage ResolveImage(const Sky& sky)
        {
            if (!sky.m_hdriMap.isValid())
                return {};
            return {sky.m_hdriMap.m_id, sky.m_hdriMap.m_pool};
        }

        // Compares what the sky draws with what the probes were drawn from: the image it resolves
        // to, and the scattering values unless a resident image makes them moot. The intensity
        // is left out: it reaches the shaders as SkylightIntensity and needs no new probes.
        bool SkiesDiffer(const Sky& sky, const Sky& previous, const ResolvedImage& previousImage)
        {
            if (ResolveImage(sky) != previousImage)
                return true;
            if (GetHdriHandle(sky) != NO_HDRI)
                return false;
            // Written as negations so that a NaN always differs.
            return !(sky.m_rayleigh == previous.m_rayleigh && sky.m_mieCoefficient == previous.m_mieCoefficient &&
                     sky.m_mieDirectional == previous.m_mieDirectional && sky.m_turbidity == previous.m_turbidity &&
                     sky.m_sunPositionU == previous.m_sunPositionU && sky.m_sunPositionV == previous.m_sunPositionV);
        }

        // Draws one full-screen pass of the GeometryBuffer program into each face of a level of
        // a cube map, each face seen by its probe camera.
        ErrorCode DrawCubeFaces(const Kernel& kernel, TextureCube& target, uint level, Program* program,
                                const Sky* skyRecord)
        {
            const uint size = std::max(target.m_size >> level, 1u);
            for (uint face = 0; face < CUBE_FACE_COUNT; ++face)
            {
                GraphicsPipelineStateDescriptor descriptor(&kernel);
                descriptor.m_colorTargets[0] = RenderTarget{&target, face, level, 0, RENDER_TARGET_TEXTURE_CUBE};
                descriptor.m_viewport[2] = size;
                descriptor.m_viewport[3] = size;
                Internal::ScopedPipelineState pipelineState;
                CHECK(Internal::CreatePipelineState(descriptor, kernel.m_entryName, pipelineState.m_state));
                RenderInterface::s_graphicsPipelineState = pipelineState.m_state;
                const uint id = RenderInterface::s_camera.m_id;
                RenderInterface::s_camera = ProbeRenderer::GetProbeCamera(face);
                RenderInterface::s_camera.m_id = id;
                if (skyRecord)
                {
                    const Sky& sky = *skyRecord;
                    CHECK(SkyRenderer::Draw(sky));
                }
                else
                {
                    RenderInterface::s_program = program;
                    CHECK(RenderInterface::DrawFullscreenQuad());
                }
            }
            return ERROR_CODE_NONE;
        }

        // The probe's parameters name a texture that lives only for one update; they are
        // cleared on every way out.
        class ProbeParameterScope
        {
        public:
            ~ProbeParameterScope()
            {
                GeometryBufferProgram& program = GeometryBuffer::s_program;
                program.redeclare(program.m_lightProbeBuffer);
                program.redeclare(program.m_lightProbeRoughness);
            }
        };

        ErrorCode RenderProbes(const Sky& sky)
        {
            const ::Internal::DebugGroupScope debugGroup("DrawLightProbes");
            const Internal::RenderStateScope renderState;
            const Internal::SwitchScope flipTexcoords(GeometryBuffer::s_flipTexcoordsSwitch, true);
            const ProbeParameterScope probeParameters;
            GeometryBufferProgram& program = GeometryBuffer::s_program;

            TextureCube lightProbeBuffer;
            CHECK(lightProbeBuffer.create(512, TEXEL_FORMAT_RGB16F, TextureCube::GetMipCountForTextureSize(512)));
            CHECK(DrawCubeFaces(SkyProgram::GetDrawSkyKernel(), lightProbeBuffer, 0, nullptr, &sky));
            CHECK(ProbeRenderer::DownsampleProbe(lightProbeBuffer));
            glFlush();

            program.getParameter(program.m_lightProbeBuffer).setTexture(&lightProbeBuffer);
            CHECK(DrawCubeFaces(GeometryBufferProgram::GetDrawIrradianceKernel(), GeometryBuffer::s_irradianceBuffer, 0,
                                &program, nullptr));
            glFlush();

            for (uint level = 0; level < GeometryBuffer::ENVIRONMENT_MIP_COUNT; ++level)
            {
                program.getParameter(program.m_lightProbeRoughness).setValue(float(level) * 0.25f);
                CHECK(DrawCubeFaces(GeometryBufferProgram::GetDrawEnvironmentKernel(),
                                    GeometryBuffer::s_environmentBuffer, level, &program, nullptr));
                glFlush();
            }
            return ERROR_CODE_NONE;
        }
    } // namespace

    glm::vec3 SkyRenderer::ComputeSunPosition(float azimuth, float elevation)
    {
        const float phi = (azimuth - 0.5f) * 2.0f * PI;
        const float theta = (elevation - 0.5f) * PI;
        return glm::vec3(std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta) * std::sin(phi));
    }

    ErrorCode SkyRenderer::Draw(const Sky& sky)
    {
        if (RenderInterface::s_camera.m_cameraType == Camera::TYPE_ORTHOGRAPHIC)
            return ERROR_CODE_NONE;
        Program* program = nullptr;
        if (const Texture* texture = sky.m_hdriMap.resolve())
        {
            HdriProgram& hdri = GeometryBuffer::s_hdriProgram;
            hdri.getParameter(hdri.m_hdriBuffer).setValue(texture->m_arrayLocation);
            program = &hdri;
        }
        else
        {
            SkyProgram& procedural = GeometryBuffer::s_skyProgram;
            procedural.getParameter(procedural.m_rayleigh).setValue(sky.m_rayleigh);
            procedural.getParameter(procedural.m_mieCoefficient).setValue(sky.m_mieCoefficient);
            procedural.getParameter(procedural.m_mieDirectional).setValue(sky.m_mieDirectional);
            procedural.getParameter(procedural.m_skyTurbidity).setValue(sky.m_turbidity);
            procedural.getParameter(procedural.m_sunPosition)
                .setValue(ComputeSunPosition(sky.m_sunPositionU, sky.m_sunPositionV));
            program = &procedural;
        }
        const Internal::RenderStateScope renderState;
        RenderInterface::s_program = program;
        CHECK(RenderInterface::DrawFullscreenQuad());
        program->resetBindings();
        return ERROR_CODE_NONE;
    }

    ProbeRenderer& ProbeRenderer::GetInstance()
    {
        static ProbeRenderer s_instance;
        return s_instance;
    }

    Camera ProbeRenderer::GetProbeCamera(uint face)
    {
        static const glm::vec3 s_centers[CUBE_FACE_COUNT] = {{1.0f, 0.0f, 0.0f},  {-1.0f, 0.0f, 0.0f},
                                                             {0.0f, 1.0f, 0.0f},  {0.0f, -1.0f, 0.0f},
                                                             {0.0f, 0.0f, -1.0f}, {0.0f, 0.0f, 1.0f}};
        static const glm::vec3 s_ups[CUBE_FACE_COUNT] = {{0.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 0.0f},  {0.0f, 0.0f, 1.0f},
                                                         {0.0f, 0.0f, -1.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 0.0f}};
        Camera camera;
        camera.m_cameraType = Camera::TYPE_PERSPECTIVE;
        camera.m_flags = 0;
        camera.m_eye = glm::vec3(0.0f);
        camera.m_center = s_centers[face % CUBE_FACE_COUNT];
        camera.m_up = s_ups[face % CUBE_FACE_COUNT];
        camera.m_aspect = 1.0f;
        camera.m_fovY = 1.5707964f;
        camera.m_near = 0.1f;
        camera.m_far = 10000.0f;
        camera.m_transform = {};
        return camera;
    }

    ErrorCode ProbeRenderer::DownsampleProbe(TextureCube& probe)
    {
        const Internal::RenderStateScope renderState;
        const Internal::SwitchScope flipTexcoords(GeometryBuffer::s_flipTexcoordsSwitch, true);
        GeometryBufferProgram& program = GeometryBuffer::s_program;
        const uint texture = probe.getTexture();
        // Nearest, from the one level the sampler is given: the draw reads exact texels, and
        // never the level it writes.
        program.getParameter(program.m_lightProbeBuffer).setTexture(&probe, &SamplerState::s_nearestSamplerState);
        ErrorCode result = ERROR_CODE_NONE;
        for (uint level = 1; level < probe.getMipCount() && result == ERROR_CODE_NONE; ++level)
        {
            glTextureParameteri(texture, GL_TEXTURE_BASE_LEVEL, GLint(level - 1));
            glTextureParameteri(texture, GL_TEXTURE_MAX_LEVEL, GLint(level - 1));
            result = DrawCubeFaces(GeometryBufferProgram::GetDownsampleLightProbeKernel(), probe, level, &program,
                                   nullptr);
        }
        glTextureParameteri(texture, GL_TEXTURE_BASE_LEVEL, 0);
        glTextureParameteri(texture, GL_TEXTURE_MAX_LEVEL, 1000);
        program.redeclare(program.m_lightProbeBuffer);
        return result;
    }

    ErrorCode ProbeRenderer::prepare(Scene& scene)
    {
        static Sky s_previousSky = []
        {
            Sky sky;
            sky.m_rayleigh = std::numeric_limits<float>::quiet_NaN();
            return sky;
        }();
        // Resolved when the probes were drawn: a copy of the sky's reference would forget the id
        // of a deleted texture, and resolving it later could no longer tell what was drawn.
        static ResolvedImage s_previousImage;
        static uint s_previousHdriHandle = NO_HDRI;
        // New cube maps (a second start-up in the process) hold nothing yet.
        static uint s_previousEnvironmentTexture = 0;

        if (scene.m_skies.m_count == 0)
        {
            GeometryBuffer::s_useIblSwitch.m_enabled = false;
            return ERROR_CODE_NONE;
        }
        GeometryBuffer::s_useIblSwitch.m_enabled = true;
        const Sky& sky = scene.getObjects<Sky>()[0];
        s_skylightIntensity = sky.m_intensity;
        Program::s_sharedResources.m_skylightIntensity = s_skylightIntensity;

        const uint hdriHandle = GetHdriHandle(sky);
        const uint environmentTexture = GeometryBuffer::s_environmentBuffer.getTexture();
        if (!SkiesDiffer(sky, s_previousSky, s_previousImage) && hdriHandle == s_previousHdriHandle &&
            environmentTexture == s_previousEnvironmentTexture)
            return ERROR_CODE_NONE;

        // Remembered only once the probes are complete, so that a failed update is tried again
        // on the next frame instead of leaving half-drawn probes until the sky changes.
        CHECK(RenderProbes(sky));
        s_previousSky = sky;
        s_previousImage = ResolveImage(sky);
        s_previousHdriHandle = hdriHandle;
        s_previousEnvironmentTexture = environmentTexture;
        return ERROR_CODE_NONE;
    }
} // namespace Rendering
