#pragma once

#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"
#include "Rendering/Texture.h"
#include "TypeRecord.h"

namespace Rendering
{
    enum GBuffer : uint;
}

namespace Denoising
{
    // The base of the screen-space denoisers.
    class FilterBase
    {
    public:
        explicit FilterBase(const TypeRecord* typeRecord) : m_typeRecord(typeRecord) {}
        virtual ~FilterBase() = default;
        FilterBase(const FilterBase&) = delete;
        FilterBase& operator=(const FilterBase&) = delete;

        // A step that no filter needs yet; it keeps its place for those that will.
        virtual ErrorCode initialize() { return ERROR_CODE_NONE; }
        // Bytes of GPU memory the filter holds.
        virtual uint64 getMemoryUsage() const { return 0; }

        // Marks in the R8 mask, sized like the G-buffer's depth, every pixel whose surface the
        // previous frame did not show (1) or did (0), from the current and previous depth and
        // the motion vectors. Call it after the current frame's depth, normals and velocity are
        // drawn and the previous frame's copies were made.
        static ErrorCode WriteDisocclusionMask(Rendering::Texture2D& disocclusionMask);

        const TypeRecord* m_typeRecord;
    };

    // Known by name only: no behaviour of theirs exists.
    class EAWDenoiser : public FilterBase
    {
    public:
        EAWDenoiser();
    };

    class SpatioTemporalDenoiser : public FilterBase
    {
    public:
        SpatioTemporalDenoiser();
    };

    class DisocclusionMaskProgram : public Rendering::ProgramDeclaration<DisocclusionMaskProgram>
    {
    public:
        static constexpr const char* s_name = "DisocclusionMask";

        DisocclusionMaskProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetWriteDisocclusionMaskKernel();

        uint m_depthBuffer;
        uint m_normalBuffer;
        uint m_velocityBuffer;
        uint m_previousDepthBuffer;
        uint m_previousNormalBuffer;
        uint m_rwDisocclusionMask;
    };

    // The GI denoiser's passes: reprojection, tile classification, and the blur and copy of the
    // classified tiles.
    class GIDenoiseProgram : public Rendering::ProgramDeclaration<GIDenoiseProgram>
    {
    public:
        static constexpr const char* s_name = "GIDenoise";

        GIDenoiseProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetInitGIDenoiserKernel();
        static const Rendering::Kernel& GetReprojectGIKernel();
        static const Rendering::Kernel& GetBlurGITileKernel();
        static const Rendering::Kernel& GetCopyGITileKernel();

        uint m_colorBuffer;
        uint m_rwColorBuffer;
        uint m_historyBuffer;
        uint m_rwHistoryBuffer;
        uint m_blurMaskBuffer;
        uint m_rwBlurMaskBuffer;
        uint m_blurTileBuffer;
        uint m_copyTileBuffer;
        uint m_blurSampleCountBuffer;
        uint m_dispatchCommandBuffer;
        uint m_velocityBuffer;
        uint m_depthBuffer;
        uint m_previousNormalBuffer;
        uint m_previousDepthBuffer;
        uint m_disocclusionMask;
        uint m_bufferDimensions;
        uint m_blurDirection;
        uint m_colorImage;
        uint m_normalImage;
        uint m_rwBlurSurfaceBuffer;
        uint m_blurSurfaceImage;
        uint m_blurMaskImage;
    };

    // The programs below are declared with their parameters only; nothing dispatches them.
    class ColorNeighborhoodProgram : public Rendering::ProgramDeclaration<ColorNeighborhoodProgram>
    {
    public:
        static constexpr const char* s_name = "ColorNeighborhood";

        ColorNeighborhoodProgram() { declare(); }
        void declareParameters();

        uint m_colorBuffer;
        uint m_outputBuffer;
        uint m_kernelWeightsBuffer;
        uint m_bufferDimensions;
        uint m_channelCount;
        uint m_kernelRadius;
    };

    class VarianceEstimateProgram : public Rendering::ProgramDeclaration<VarianceEstimateProgram>
    {
    public:
        static constexpr const char* s_name = "VarianceEstimate";

        VarianceEstimateProgram() { declare(); }
        void declareParameters();

        uint m_colorBuffer;
        uint m_rwVarianceBuffer;
        uint m_varianceLowResBuffer;
        uint m_rwVarianceLowResBuffer;
        uint m_channelCount;
    };

    class EAWDenoiseProgram : public Rendering::ProgramDeclaration<EAWDenoiseProgram>
    {
    public:
        static constexpr const char* s_name = "EAWDenoise";

        EAWDenoiseProgram() { declare(); }
        void declareParameters();

        uint m_spatialOffsetsBuffer;
        uint m_outputBuffer;
        uint m_inputBuffer;
        uint m_depthBuffer;
        uint m_normalBuffer;
        uint m_historyBuffer;
        uint m_rwHistoryBuffer;
        uint m_velocityBuffer;
        uint m_disocclusionMask;
        uint m_colorNeighborhood;
        uint m_momentsBuffer;
        uint m_rwMomentsBuffer;
        uint m_previousMomentsBuffer;
        uint m_bufferDimensions;
        uint m_channelCount;
        uint m_stepSize;
    };

    class SpatioTemporalDenoiseProgram : public Rendering::ProgramDeclaration<SpatioTemporalDenoiseProgram>
    {
    public:
        static constexpr const char* s_name = "SpatioTemporalDenoise";

        SpatioTemporalDenoiseProgram() { declare(); }
        void declareParameters();

        uint m_inputBuffer;
        uint m_outputBuffer;
        uint m_spatialOffsetsBuffer;
        uint m_depthBuffer;
        uint m_normalBuffer;
        uint m_historyBuffer;
        uint m_varianceBuffer;
        uint m_velocityBuffer;
        uint m_disocclusionMask;
        uint m_bufferDimensions;
        uint m_channelCount;
        uint m_denoiseAxis;
        uint m_denoiseRadius;
    };

    extern DisocclusionMaskProgram g_disocclusionMaskProgram;
    extern GIDenoiseProgram g_giDenoiseProgram;
    extern ColorNeighborhoodProgram g_colorNeighborhoodProgram;
    extern VarianceEstimateProgram g_varianceEstimateProgram;
    extern EAWDenoiseProgram g_eawDenoiseProgram;
    extern SpatioTemporalDenoiseProgram g_spatioTemporalDenoiseProgram;

    // The denoisers' keywords; only the disocclusion mask switches any (depth on, normals off).
    extern Rendering::ContextSwitch g_useNormalsSwitch;
    extern Rendering::ContextSwitch g_useDepthSwitch;
    extern Rendering::ContextSwitch g_useDisocclusionMaskSwitch;
    extern Rendering::ContextSwitch g_useVarianceSwitch;
}

REFLECT_TYPE(Denoising::FilterBase, "Denoising::FilterBase");
REFLECT_TYPE(Denoising::EAWDenoiser, "Denoising::EAWDenoiser");
REFLECT_TYPE(Denoising::SpatioTemporalDenoiser, "Denoising::SpatioTemporalDenoiser");
REFLECT_TYPE(Denoising::DisocclusionMaskProgram, "Denoising::DisocclusionMaskProgram");
REFLECT_TYPE(Denoising::GIDenoiseProgram, "Denoising::GIDenoiseProgram");
REFLECT_TYPE(Denoising::ColorNeighborhoodProgram, "Denoising::ColorNeighborhoodProgram");
REFLECT_TYPE(Denoising::VarianceEstimateProgram, "Denoising::VarianceEstimateProgram");
REFLECT_TYPE(Denoising::EAWDenoiseProgram, "Denoising::EAWDenoiseProgram");
REFLECT_TYPE(Denoising::SpatioTemporalDenoiseProgram, "Denoising::SpatioTemporalDenoiseProgram");
