/*
 * Defines the denoisers' shader programs, their keyword switches and the pass that writes a
 * disocclusion mask. Each program is a global object whose declareParameters ties its members to
 * shader names and access modes; code that runs a pass then hands those members to getParameter to
 * bind textures, buffers and values. WriteDisocclusionMask is the one function here that
 * dispatches: it validates the mask, sets switches, binds the geometry buffers and runs its
 * kernel. GIDenoiser::apply calls it first and then drives the GI program's kernels itself.
 */
#include "Denoising/Denoising.h"

#include "Internal/DebugGroup.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/RenderInterface.h"

namespace Denoising
{
    // These globals are built during static initialisation, and each constructor declares its
    // parameters. The order against globals of other source files is not fixed, so constructors
    // elsewhere must not rely on them.
    DisocclusionMaskProgram g_disocclusionMaskProgram;
    GIDenoiseProgram g_giDenoiseProgram;
    ColorNeighborhoodProgram g_colorNeighborhoodProgram;
    VarianceEstimateProgram g_varianceEstimateProgram;
    EAWDenoiseProgram g_eawDenoiseProgram;
    SpatioTemporalDenoiseProgram g_spatioTemporalDenoiseProgram;

    // WriteDisocclusionMask sets this switch and the depth one through scopes, so a change here
    // reaches that pass.
    Rendering::ContextSwitch g_useNormalsSwitch("USE_NORMALS");
    Rendering::ContextSwitch g_useDepthSwitch("USE_DEPTH");
    Rendering::ContextSwitch g_useDisocclusionMaskSwitch("USE_DISOCCLUSION_MASK");
    Rendering::ContextSwitch g_useVarianceSwitch("USE_VARIANCE");


    // The strings are the names the shader side uses, so a rename has to happen in both places.
    // The members are plain uints with no initial value, and are usable as handles only after this
    // has run.
    void DisocclusionMaskProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_normalBuffer, "NormalBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_previousDepthBuffer, "PreviousDepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_previousNormalBuffer, "PreviousNormalBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Written as an image, which is why the mask is bound with setImage while the five inputs
        // are bound with setTexture.
        DeclareParameter(m_rwDisocclusionMask, "RWDisocclusionMask", SHADER_PARAMETER_ACCESS_WRITE);
    }

    // Groups cover 16 x 16 pixels. A 1920 x 1080 mask needs 120 x 68 of them, the last row
    // reaching to 1088 and so past the image's edge.
    DEFINE_PROGRAM_KERNEL(DisocclusionMaskProgram, WriteDisocclusionMask, 16, 16)

    void GIDenoiseProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Declared for reading as well as writing. Across a run of the filter it points in turn at
        // the accumulation, the intermediate image and the final output.
        DeclareParameter(m_rwColorBuffer, "RWColorBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_historyBuffer, "HistoryBuffer", SHADER_PARAMETER_ACCESS_READ);
        // The history has separate read and write parameters, and GIDenoiser::apply binds one
        // texture to both, the writing one only after reprojection.
        DeclareParameter(m_rwHistoryBuffer, "RWHistoryBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_blurMaskBuffer, "BlurMaskBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Reading and writing go through different names because the mask passes through two
        // textures: one pass writes the first, and the next reads that and writes the second.
        DeclareParameter(m_rwBlurMaskBuffer, "RWBlurMaskBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        // The two tile lists are read-write because one kernel fills them and later kernels of the
        // same program consume them.
        DeclareParameter(m_blurTileBuffer, "BlurTileBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_copyTileBuffer, "CopyTileBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_blurSampleCountBuffer, "BlurSampleCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        // Holds the group counts of the indirect dispatches. GIDenoiser::apply never fills them
        // from the CPU, so the shaders have to write them before the blur and copy kernels start.
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_previousNormalBuffer, "PreviousNormalBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_previousDepthBuffer, "PreviousDepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_disocclusionMask, "DisocclusionMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blurDirection, "BlurDirection", SHADER_PARAMETER_ACCESS_READ);
        // The blur passes bind one texture here and to ColorBuffer, giving the shader both image
        // loads and sampled reads. Rebind the two together, or the passes would mix two sources.
        DeclareParameter(m_colorImage, "ColorImage", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_normalImage, "NormalImage", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwBlurSurfaceBuffer, "RWBlurSurfaceBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        // The reading side of RWBlurSurfaceBuffer: the same scratch texture is bound to both
        // names.
        DeclareParameter(m_blurSurfaceImage, "BlurSurfaceImage", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blurMaskImage, "BlurMaskImage", SHADER_PARAMETER_ACCESS_READ);
    }

    // The 16 x 16 group size of these kernels has to equal TILE_SIZE in the GI denoiser, which
    // sizes its tile lists on the basis of one group a tile. Change both together.
    DEFINE_PROGRAM_KERNEL(GIDenoiseProgram, InitGIDenoiser, 16, 16)
    DEFINE_PROGRAM_KERNEL(GIDenoiseProgram, ReprojectGI, 16, 16)
    DEFINE_PROGRAM_KERNEL(GIDenoiseProgram, BlurGITile, 16, 16)
    DEFINE_PROGRAM_KERNEL(GIDenoiseProgram, CopyGITile, 16, 16)

    void ColorNeighborhoodProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        // The only output; the colour input has its own name, so the two can be different
        // textures.
        DeclareParameter(m_outputBuffer, "OutputBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_kernelWeightsBuffer, "KernelWeightsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_channelCount, "ChannelCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_kernelRadius, "KernelRadius", SHADER_PARAMETER_ACCESS_READ);
    }

    void VarianceEstimateProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwVarianceBuffer, "RWVarianceBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_varianceLowResBuffer, "VarianceLowResBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Paired with VarianceLowResBuffer, so a low-resolution result can be written under one
        // name and read back under the other.
        DeclareParameter(m_rwVarianceLowResBuffer, "RWVarianceLowResBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_channelCount, "ChannelCount", SHADER_PARAMETER_ACCESS_READ);
    }

    void EAWDenoiseProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_spatialOffsetsBuffer, "SpatialOffsetsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_outputBuffer, "OutputBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_inputBuffer, "InputBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_normalBuffer, "NormalBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_historyBuffer, "HistoryBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwHistoryBuffer, "RWHistoryBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_disocclusionMask, "DisocclusionMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_colorNeighborhood, "ColorNeighborhood", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_momentsBuffer, "MomentsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwMomentsBuffer, "RWMomentsBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        // Moments have three names, for the current ones read, the current ones written and the
        // previous frame's, whereas the colour history has just a reading and a writing one.
        DeclareParameter(m_previousMomentsBuffer, "PreviousMomentsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_channelCount, "ChannelCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_stepSize, "StepSize", SHADER_PARAMETER_ACCESS_READ);
    }

    void SpatioTemporalDenoiseProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_inputBuffer, "InputBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_outputBuffer, "OutputBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_spatialOffsetsBuffer, "SpatialOffsetsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_normalBuffer, "NormalBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Read-only here, unlike in EAWDenoiseProgram: this program declares no history output,
        // and OutputBuffer is its single written parameter.
        DeclareParameter(m_historyBuffer, "HistoryBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_varianceBuffer, "VarianceBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_disocclusionMask, "DisocclusionMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_channelCount, "ChannelCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_denoiseAxis, "DenoiseAxis", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_denoiseRadius, "DenoiseRadius", SHADER_PARAMETER_ACCESS_READ);
    }

    // Passes the record of the concrete type, so m_typeRecord still identifies the filter when it
    // is held through a FilterBase pointer.
    EAWDenoiser::EAWDenoiser() : FilterBase(&TypeRecordOf<EAWDenoiser>()) {}

    SpatioTemporalDenoiser::SpatioTemporalDenoiser() : FilterBase(&TypeRecordOf<SpatioTemporalDenoiser>()) {}

    // Static, so it needs no filter object. A refused mask returns an error before any switch,
    // program or binding is changed.
    ErrorCode FilterBase::WriteDisocclusionMask(Rendering::Texture2D& disocclusionMask)
    {
        using namespace Rendering;
        // Asked for even when the mask is refused, so that the frame keeps the depth it needs.
        Texture2D& depthBuffer = GeometryBuffer::Fetch(GBUFFER_DEPTH);
        // The texture test comes first, and the short circuit then skips the format query for a
        // mask without one. GIDenoiser::apply leaves the check of its scratch mask to this line.
        // With a 1920 x 1080 depth buffer, a 960 x 540 mask is refused.
        if (!disocclusionMask.getTexture() || disocclusionMask.getTexelFormat() != TEXEL_FORMAT_R8 ||
            disocclusionMask.m_width != depthBuffer.m_width || disocclusionMask.m_height != depthBuffer.m_height)
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT,
                                "The disocclusion mask must have the `R8' texel format and match the dimensions of "
                                "the depth buffer");

        const ::Internal::DebugGroupScope debugGroup("WriteDisocclusionMask");
        const Rendering::Internal::RenderStateScope renderState;
        // Both switches are set before the pipeline state is requested below, and the scopes keep
        // them until the function returns.
        const Rendering::Internal::SwitchScope useDepth(g_useDepthSwitch, true);
        const Rendering::Internal::SwitchScope useNormals(g_useNormalsSwitch, false);

        DisocclusionMaskProgram& program = g_disocclusionMaskProgram;
        // Replaces whatever program was current, so a caller in the middle of its own setup has to
        // select its program again afterwards, as GIDenoiser::apply does.
        RenderInterface::s_program = &program;
        Texture2D& velocityBuffer = GeometryBuffer::Fetch(GBUFFER_VELOCITY);
        Texture2D& previousDepthBuffer = GeometryBuffer::Fetch(GBUFFER_PREVIOUS_DEPTH);
        Texture2D& normalBuffer = GeometryBuffer::Fetch(GBUFFER_NORMAL);
        program.getParameter(program.m_depthBuffer).setTexture(&depthBuffer);
        // Bound although the normals switch is off, so that no declared input is left without a
        // texture.
        program.getParameter(program.m_normalBuffer).setTexture(&normalBuffer);
        program.getParameter(program.m_velocityBuffer).setTexture(&velocityBuffer);
        program.getParameter(program.m_previousDepthBuffer).setTexture(&previousDepthBuffer);
        // The current normals stand in for the previous ones; only a normals test would read them.
        program.getParameter(program.m_previousNormalBuffer).setTexture(&normalBuffer);
        program.getParameter(program.m_rwDisocclusionMask).setImage(&disocclusionMask);

        const Kernel& writeDisocclusionMaskKernel = DisocclusionMaskProgram::GetWriteDisocclusionMaskKernel();
        // Has to follow the switch scopes and precede the dispatch, which takes its kernel from
        // this static state.
        RenderInterface::s_computePipelineState = writeDisocclusionMaskKernel.getComputePipelineState();
        CHECK_STEP(RenderInterface::Dispatch(writeDisocclusionMaskKernel.calculateNumGroupsX(disocclusionMask.m_width),
                                             writeDisocclusionMaskKernel.calculateNumGroupsY(disocclusionMask.m_height),
                                             1),
                   "RenderInterface::Dispatch( writeDisocclusionMaskKernel.calculateNumGroupsX(disocclusionMask."
                   "getWidth()), writeDisocclusionMaskKernel.calculateNumGroupsY(disocclusionMask.getHeight()), 1)");
        // The program is global while the mask belongs to the caller; in GIDenoiser::apply it is a
        // scratch texture that lives only for that call. The output parameter is therefore
        // declared afresh once the pass has been issued.
        Rendering::Internal::RedeclareParameter(program.getParameter(program.m_rwDisocclusionMask));
        return ERROR_CODE_NONE;
    }
}
