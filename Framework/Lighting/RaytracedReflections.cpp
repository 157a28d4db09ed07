/*
 * Produces the glossy reflections of RaytracedGI from the probes, probe mask and diffuse light
 * that preDraw leaves in the current buffers. drawDeferred checks those inputs, binds everything
 * to one shared program, then runs four full-screen compute passes through RunPass. Between passes
 * it rebinds only the colour input and output, so two scratch textures take turns until the last
 * pass writes m_specularBuffer. That texture is also the history read on the next frame, which
 * makes the order of the passes fixed.
 */
#include "Lighting/RaytracedReflections.h"

#include "Internal/DebugGroup.h"
#include "Lighting/RaytracedGI.h"
#include "MathHelpers.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/TextureCache.h"

#include <glm/vec2.hpp>

#include <algorithm>
#include <bit>
#include <cmath>

namespace Lighting
{
    // The single instance that the parameters are set on and the passes run with. ProgramBinder
    // takes it as a template argument, so it has to be an object with static storage.
    RaytracedReflectionsProgram g_raytracedReflectionsProgram;
    Rendering::ContextSwitch RaytracedReflectionsProgram::s_hasDiffuseSwitch("HAS_DIFFUSE");

    namespace
    {
        using Bind = Rendering::ProgramBinder<g_raytracedReflectionsProgram>;

        constexpr const char* DISPATCH_TEXT = "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)";

        // One full-screen pass over width x height pixels, in the kernel's own groups, inside a
        // debug group of its name.
        ErrorCode RunPass(const char* name, const Rendering::Kernel& kernel, uint width, uint height)
        {
            // Named so that the scope lives until the function returns and the dispatch falls
            // inside the group.
            const ::Internal::DebugGroupScope group(name);
            Bind::Use(kernel);
            Rendering::RenderInterface::s_program = &g_raytracedReflectionsProgram;
            // The counts are groups, not pixels: with 64 x 1 groups, 1920 x 1080 pixels become 30
            // x 1080 groups.
            CHECK_STEP(Rendering::RenderInterface::Dispatch(kernel.calculateNumGroupsX(width),
                                                            kernel.calculateNumGroupsY(height), 1),
                       DISPATCH_TEXT);
            return ERROR_CODE_NONE;
        }
    }

    // Ties each shader name to the uint handle that drawDeferred later hands to getParameter. A
    // name here has to match the one in the shader source.
    void RaytracedReflectionsProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_normalBuffer, "NormalBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_detailsBuffer, "DetailsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_historyBuffer, "HistoryBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lightingBuffer, "LightingBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_specularBuffer, "SpecularBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_directionBuffer, "DirectionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_probeBuffer, "ProbeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_probeMaskBuffer, "ProbeMaskBuffer", SHADER_PARAMETER_ACCESS_READ);
        // The RW names are separate parameters from their read counterparts, so one texture can be
        // bound under both, as the directions are.
        DeclareParameter(m_rwReflectionsBuffer, "RWReflectionsBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rwDirectionBuffer, "RWDirectionBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rwColorBuffer, "RWColorBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_mipLevel, "MipLevel", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_cellSize, "CellSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
    }

    // Rows of 64 pixels a group, which llvmpipe runs faster than 8 x 8 squares.
    DEFINE_PROGRAM_KERNEL(RaytracedReflectionsProgram, InterpolateSpecular, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedReflectionsProgram, ResolveSpecular, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedReflectionsProgram, ReprojectSpecular, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(RaytracedReflectionsProgram, FilterSpecular, 64, 1, 1)

    ErrorCode RaytracedGI::drawDeferred(Scene&)
    {
        using namespace Rendering;
        // In diffuse-only mode or on an Intel GPU this is a successful no-op: nothing is bound and
        // the reflection target stays untouched.
        if (m_isIntelGpu || (m_mode != MODE_SPECULAR_ONLY && m_mode != MODE_DIFFUSE_AND_SPECULAR))
            return ERROR_CODE_NONE;

        const ::Internal::DebugGroupScope group("RaytracedReflections");
        const uint bufferWidth = GeometryBuffer::GetBufferWidth();
        const uint bufferHeight = GeometryBuffer::GetBufferHeight();
        const float width = float(bufferWidth);
        const float height = float(bufferHeight);
        // The tangent of roughly the angle that eight pixels span. For landscape sizes 1 / height
        // is the larger term: 1920 x 1080 gives max(0.000926, 0.000293), and a field of view of 1
        // radian then yields about 0.0074. The second term wins only when height exceeds width.
        const float cellSize =
            std::tan(std::max(1.0f / height, height / (width * width)) * RenderInterface::s_camera.m_fovY * 8.0f);
        // Rounds up so that a partial tile at the right or bottom edge still counts: 1920 x 1080
        // gives 240 x 135 probes, and a width of 1921 gives 241.
        const uint probeCountX = CeilDivide(bufferWidth, PROBE_SIZE);
        const uint probeCountY = CeilDivide(bufferHeight, PROBE_SIZE);
        // Length of a full mip chain down to one texel. For 240 x 135 probes bit_width(240) is 8,
        // matching the widths 240, 120, 60, 30, 15, 7, 3, 1.
        const uint probeMaskMipCount = uint(std::bit_width(std::max(probeCountX, probeCountY)));

        // The probes and the history are preDraw's: without them this frame there is nothing to
        // read, and the frame would composite whatever the reflection target held.
        const uint current = 1 - m_bufferIndex;
        // A history of another size counts as missing, so a resize has to go through preDraw
        // first. The diffuse buffer is required in specular-only mode too, because it is bound
        // below whatever the mode.
        if (!m_specularBuffer.getTexture() || m_specularBuffer.m_width != bufferWidth ||
            m_specularBuffer.m_height != bufferHeight || !m_probeBuffers[current].getTexture() ||
            !m_probeMaskBuffers[current].getTexture() || !m_diffuseBuffers[current].getTexture())
            return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                                "Raytraced reflections have no %ux%u probes or history: preDraw did not run",
                                bufferWidth, bufferHeight);

        const ScratchTexture<Texture2D> directions(bufferWidth, bufferHeight, TEXEL_FORMAT_RGBA16F);
        const ScratchTexture<Texture2D> colorA(bufferWidth, bufferHeight, TEXEL_FORMAT_RGBA16F);
        const ScratchTexture<Texture2D> colorB(bufferWidth, bufferHeight, TEXEL_FORMAT_RGBA16F);
        // Passes run on the empty stand-ins would write no reflections while the frame reports success.
        if (!directions.hasTexture() || !colorA.hasTexture() || !colorB.hasTexture())
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                "Raytraced reflections have no %ux%u scratch directions or colours", bufferWidth,
                                bufferHeight);

        // Both scopes are locals of the whole function, so they span all four passes.
        const Rendering::Internal::RenderStateScope renderState;
        RaytracedReflectionsProgram& program = g_raytracedReflectionsProgram;
        const Rendering::Internal::BindingsScope bindings(program);
        SamplerState* nearest = &SamplerState::s_nearestSamplerState;
        const auto texture = [&](uint parameter, TextureBase* value)
        { program.getParameter(parameter).setTexture(value, nearest); };
        // Images are bound without a sampler, unlike the textures above, which get the nearest
        // one.
        const auto image = [&](uint parameter, TextureBase* value) { program.getParameter(parameter).setImage(value); };
        texture(program.m_depthBuffer, &GeometryBuffer::Fetch(GBUFFER_DEPTH));
        image(program.m_normalBuffer, &GeometryBuffer::Fetch(GBUFFER_NORMAL));
        texture(program.m_detailsBuffer, &GeometryBuffer::Fetch(GBUFFER_DETAILS));
        // Bypasses the helper because the history is the one input bound with the linear sampler,
        // which blends neighbouring texels where nearest would return a single one.
        program.getParameter(program.m_historyBuffer).setTexture(&m_specularBuffer, &SamplerState::s_linearSamplerState);
        texture(program.m_lightingBuffer, &m_diffuseBuffers[current]);
        texture(program.m_specularBuffer, &GeometryBuffer::Fetch(GBUFFER_SPECULAR));
        texture(program.m_velocityBuffer, &GeometryBuffer::Fetch(GBUFFER_VELOCITY));
        image(program.m_directionBuffer, &*directions);
        image(program.m_probeBuffer, &m_probeBuffers[current]);
        texture(program.m_probeMaskBuffer, &m_probeMaskBuffers[current]);
        image(program.m_rwReflectionsBuffer, &GeometryBuffer::Fetch(GBUFFER_REFLECTIONS));
        image(program.m_rwDirectionBuffer, &*directions);
        image(program.m_rwColorBuffer, &*colorA);
        Bind::SetValue(program.m_mipLevel, probeMaskMipCount);
        Bind::SetValue(program.m_cellSize, cellSize);
        Bind::SetValue(program.m_bufferDimensions, glm::uvec2(bufferWidth, bufferHeight));
        RenderInterface::s_program = &program;

        CHECK(RunPass("InterpolateSpecular", RaytracedReflectionsProgram::GetInterpolateSpecularKernel(), bufferWidth,
                      bufferHeight));

        // From here the two scratch colours swap roles: this pass reads A and writes B, the next
        // reads B and writes A. A pass never has the same scratch colour as both input and output.
        image(program.m_colorBuffer, &*colorA);
        image(program.m_rwColorBuffer, &*colorB);
        CHECK(RunPass("ResolveSpecular", RaytracedReflectionsProgram::GetResolveSpecularKernel(), bufferWidth,
                      bufferHeight));

        image(program.m_colorBuffer, &*colorB);
        image(program.m_rwColorBuffer, &*colorA);
        CHECK(RunPass("ReprojectSpecular", RaytracedReflectionsProgram::GetReprojectSpecularKernel(), bufferWidth,
                      bufferHeight));

        image(program.m_colorBuffer, &*colorA);
        // The last output replaces the history itself, so this pass must stay after
        // ReprojectSpecular, which still needs the previous frame's contents.
        image(program.m_rwColorBuffer, &m_specularBuffer);
        // Only two modes get this far, so the switch is on for diffuse and specular and off for
        // specular only. It is opened here, after the first three passes, and so covers
        // FilterSpecular alone.
        const Rendering::Internal::SwitchScope hasDiffuse(RaytracedReflectionsProgram::s_hasDiffuseSwitch,
                                                          m_mode == MODE_DIFFUSE_AND_SPECULAR);
        CHECK(RunPass("FilterSpecular", RaytracedReflectionsProgram::GetFilterSpecularKernel(), bufferWidth,
                      bufferHeight));
        return ERROR_CODE_NONE;
    }
}
