#include "Compositing/DepthOfField.h"

#include "Compositing/CompositingPasses.h"
#include "Internal/DebugGroup.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/TextureCache.h"
#include "System/GatherClones.h"

#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Compositing
{
    DepthOfFieldProgram DepthOfField::s_program;

    void DepthOfFieldProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        // CombineDoF reads the frame through it before writing it back.
        DeclareParameter(m_outputBuffer, "OutputBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_historyBuffer, "HistoryBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwHistoryBuffer, "RWHistoryBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_maxCoCBuffer, "MaxCoCBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwMaxCoCBuffer, "RWMaxCoCBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_closestCoCBuffer, "ClosestCoCBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwClosestCoCBuffer, "RWClosestCoCBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_farFieldBuffer, "FarFieldBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwFarFieldBuffer, "RWFarFieldBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_nearFieldBuffer, "NearFieldBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwNearFieldBuffer, "RWNearFieldBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_spiralSamples, "SpiralSamples", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_inputImage, "InputImage", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwSpiralSamples, "RWSpiralSamples", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_spiralTileRows, "SpiralTileRows", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_useTAA, "UseTAA", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bokehBlend, "BokehBlend", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bokehAngle, "BokehAngle", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bokehShape, "BokehShape", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_focusPoint, "FocusPoint", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_focusScale, "FocusScale", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxBlurSize, "MaxBlurSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_radiusScale, "RadiusScale", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_fieldBlendOffset, "FieldBlendOffset", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_fieldBlendMultiply, "FieldBlendMultiply", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_fieldBlendPower, "FieldBlendPower", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_fieldBlendDebug, "FieldBlendDebug", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxCoCTiles, "MaxCoCTiles", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_nearFar, "NearFar", SHADER_PARAMETER_ACCESS_READ);
    }

    constexpr uint PIXEL_GROUP_WIDTH = 64;
    // The rows of a column that FilterDoF takes an invocation, as the kernel has it.
    constexpr uint FILTER_ROWS = 8;
    // FlattenCoC walks a tile an invocation and ConvolveDoF a tile's column, both of their own tile
    // size.
    static_assert(DepthOfField::TILE_SIZE == 8, "the flattening's tiles and the convolution's columns are eight "
                                                "pixels long");

#define DOF_KERNEL(Function, Name, SizeX, SizeY)                                                             \
    const Rendering::Kernel& DepthOfFieldProgram::Function()                                                 \
    {                                                                                                        \
        static const Rendering::Kernel s_kernel(Name, SizeX, SizeY);                                         \
        return s_kernel;                                                                                     \
    }
    // The passes over pixels run in rows of 64, which llvmpipe runs faster than 8 x 8 squares; the
    // tile passes keep a group, or an invocation, per tile.
    DOF_KERNEL(GetDownsampleKernel, "DownsampleDoF", PIXEL_GROUP_WIDTH, 1)
    DOF_KERNEL(GetReprojectKernel, "ReprojectDoF", PIXEL_GROUP_WIDTH, 1)
    DOF_KERNEL(GetFlattenKernel, "FlattenCoC", DepthOfField::TILE_SIZE, DepthOfField::TILE_SIZE)
    DOF_KERNEL(GetDilateKernel, "DilateCoC", DepthOfField::TILE_SIZE, DepthOfField::TILE_SIZE)
    DOF_KERNEL(GetSpiralKernel, "WalkSpiralDoF", DepthOfField::TILE_SIZE, DepthOfField::TILE_SIZE)
    DOF_KERNEL(GetConvolveKernel, "ConvolveDoF", PIXEL_GROUP_WIDTH, 1)
    DOF_KERNEL(GetFilterKernel, "FilterDoF", PIXEL_GROUP_WIDTH, 1)
    DOF_KERNEL(GetCombineKernel, "CombineDoF", PIXEL_GROUP_WIDTH, 1)
#undef DOF_KERNEL

    DepthOfField::DepthOfField(const ObjectRef<Camera>& camera, CompositingSystem* system)
        : CameraComponentBase(camera, system, &TypeRecordOf<DepthOfField>())
    {
        // All of its work happens after transparent drawing, none in the chain.
        m_separateOutput = 0;
    }

    DepthOfField::~DepthOfField()
    {
        for (Rendering::Texture2D& history : m_historyBuffers)
            history.destroy();
    }

    DepthOfField::Sizes DepthOfField::GetSizes(uint width, uint height, float maxBlurSize, uint spiralTileBudget)
    {
        Sizes sizes;
        sizes.m_halfWidth = (width + 1) / 2;
        sizes.m_halfHeight = (height + 1) / 2;
        sizes.m_tileCountX = (sizes.m_halfWidth + TILE_SIZE - 1) / TILE_SIZE;
        sizes.m_tileCountY = (sizes.m_halfHeight + TILE_SIZE - 1) / TILE_SIZE;
        // Bounded by the frame height before it turns unsigned: a huge or negative size must not
        // overflow the conversion, and the dilation has to stay within the image. NaN gives 0.
        const float blur = std::round(maxBlurSize * 0.001f * float(height));
        sizes.m_maxBlur = std::fmin(std::fmax(blur, 0.0f), float(height));
        sizes.m_maxBlurPixels = uint(sizes.m_maxBlur);
        sizes.m_dilationTiles = (sizes.m_maxBlurPixels - 1 + TILE_SIZE) / TILE_SIZE;
        sizes.m_spiralTileRows =
            std::clamp(spiralTileBudget / std::max(sizes.m_tileCountX, 1u), 1u, std::max(sizes.m_tileCountY, 1u));
        return sizes;
    }

    float DepthOfField::GetFocusScale(float aperture, float focalLength, float focusDistance)
    {
        // A focus at the focal length would divide by 0, and the infinity would reach the fields
        // and from there the history, which nothing ever resets.
        float denominator = focusDistance - focalLength;
        if (std::fabs(denominator) < MIN_FOCUS_DENOMINATOR)
            denominator = std::copysign(MIN_FOCUS_DENOMINATOR, denominator);
        return aperture * focalLength / denominator;
    }

    float DepthOfField::GetRadiusScale(float maxBlurSize, float radiusScale)
    {
        const float scale = maxBlurSize / 20.0f;
        return scale * scale * radiusScale;
    }

    bool DepthOfField::computeFocusDistance(const glm::vec3& eye, float& distance)
    {
        if (m_targetInstances.empty())
            return false;
        if (m_system)
            System::GatherClones<Instance>(*m_system, m_targetInstances);
        constexpr float LARGEST = std::numeric_limits<float>::max();
        glm::vec3 boxMin(LARGEST);
        glm::vec3 boxMax(-LARGEST);
        bool found = false;
        for (const ObjectRef<Instance>& handle : m_targetInstances)
        {
            const Instance* instance = handle.resolve();
            if (!instance || (instance->m_flags & (Instance::INSTANCE_FLAG_UNLINKED | Instance::INSTANCE_FLAG_HIDDEN)))
                continue;
            const Mesh* mesh = instance->m_mesh.resolve();
            if (!mesh)
                continue;
            glm::vec3 worldMin;
            glm::vec3 worldMax;
            Scene::TransformBounds(mesh->m_boundsMin, mesh->m_boundsMax, Scene::ComputeInstanceWorldMatrix(*instance),
                                   worldMin, worldMax);
            boxMin = glm::min(boxMin, worldMin);
            boxMax = glm::max(boxMax, worldMax);
            found = true;
        }
        if (found)
            distance = glm::length((boxMin + boxMax) * 0.5f - eye);
        return found;
    }

    ErrorCode DepthOfField::postProcess(Scene&)
    {
        using namespace Rendering;
        Texture2D& frame = GeometryBuffer::Get(GBUFFER_COLOR);
        const Sizes sizes = GetSizes(frame.m_width, frame.m_height, m_maxBlurSize, m_spiralTileBudget);
        const uint halfWidth = sizes.m_halfWidth;
        const uint halfHeight = sizes.m_halfHeight;

        const ScratchTexture<Texture2D> closest(halfWidth, halfHeight, TEXEL_FORMAT_R16F, 1);
        // The half image and its history in full floats: the convolution loads about 170 of their
        // texels a pixel, and llvmpipe loads a float texel for less than a half-float one.
        const ScratchTexture<Texture2D> down(halfWidth, halfHeight, TEXEL_FORMAT_RGBA32F, 1);
        const ScratchTexture<Texture2D> far(halfWidth, halfHeight, TEXEL_FORMAT_RGBA16F, 1);
        const ScratchTexture<Texture2D> farFiltered(halfWidth, halfHeight, TEXEL_FORMAT_RGBA16F, 1);
        const ScratchTexture<Texture2D> near(halfWidth, halfHeight, TEXEL_FORMAT_RGBA16F, 1);
        const ScratchTexture<Texture2D> nearFiltered(halfWidth, halfHeight, TEXEL_FORMAT_RGBA16F, 1);
        const ScratchTexture<Texture2D> tiles(sizes.m_tileCountX, sizes.m_tileCountY, TEXEL_FORMAT_R16F, 1);
        const ScratchTexture<Texture2D> dilatedTiles(sizes.m_tileCountX, sizes.m_tileCountY, TEXEL_FORMAT_R16F, 1);
        // A row per tile of a batch: the spiral's sample count, then its samples.
        const ScratchTexture<Texture2D> spiral(MAX_SPIRAL_SAMPLES + 1, sizes.m_spiralTileRows * sizes.m_tileCountX,
                                               TEXEL_FORMAT_RG32I, 1);
        // A missing one would be the empty placeholder, which no pass may write or read.
        for (const ScratchTexture<Texture2D>* scratch :
             {&closest, &down, &far, &farFiltered, &near, &nearFiltered, &tiles, &dilatedTiles, &spiral})
            if (!scratch->hasTexture())
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Depth of field has no %ux%u scratch image", halfWidth,
                                    halfHeight);

        bool freshHistory = false;
        for (const Texture2D& history : m_historyBuffers)
            if (!history.getTexture() || history.m_width != halfWidth || history.m_height != halfHeight)
                freshHistory = true;
        if (freshHistory)
            for (Texture2D& history : m_historyBuffers)
                CHECK_STEP(history.create(halfWidth, halfHeight, TEXEL_FORMAT_RGBA32F),
                           "m_historyBuffer.create(halfWidth, halfHeight, Rendering::TEXEL_FORMAT_RGBA32F)");
        Texture2D& previousHistory = m_historyBuffers[m_historyIndex];
        Texture2D& nextHistory = m_historyBuffers[m_historyIndex ^ 1];

        // The auto-focus holds for this frame only; the component keeps the node's distance.
        float focusDistance = m_focusDistance;
        computeFocusDistance(RenderInterface::s_camera.m_eye, focusDistance);

        const ::Internal::DebugGroupScope debugGroup("DepthOfField");
        const Rendering::Internal::RenderStateScope renderState;
        GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);
        GeometryBuffer::RequestBuffer(GBUFFER_VELOCITY);

        DepthOfFieldProgram& program = s_program;
        const Compositing::Internal::BindingsResetScope bindingsReset(program);
        const auto parameter = [&program](uint index) -> ShaderParameter& { return program.getParameter(index); };
        // Gathered four texels at a time: the sampler must clamp at the edges and compare nothing.
        parameter(program.m_depthBuffer)
            .setTexture(&GeometryBuffer::Get(GBUFFER_DEPTH), &SamplerState::s_nearestSamplerState);
        parameter(program.m_velocityBuffer).setTexture(&GeometryBuffer::Get(GBUFFER_VELOCITY));
        parameter(program.m_historyBuffer).setTexture(&previousHistory);
        parameter(program.m_rwHistoryBuffer).setImage(&nextHistory);
        parameter(program.m_useTAA).setValue(uint(m_useTAA != 0));
        parameter(program.m_bokehBlend).setValue(m_kernelPolygonWeight);
        parameter(program.m_bokehAngle).setValue(m_kernelRotation);
        parameter(program.m_bokehShape).setValue(m_kernelSideCount);
        parameter(program.m_focusPoint).setValue(focusDistance);
        parameter(program.m_focusScale).setValue(GetFocusScale(m_aperture, m_focalLength, focusDistance));
        parameter(program.m_maxBlurSize).setValue(sizes.m_maxBlur);
        parameter(program.m_radiusScale).setValue(GetRadiusScale(m_maxBlurSize, m_radiusScale));
        parameter(program.m_fieldBlendOffset).setValue(m_fieldBlendOffset);
        parameter(program.m_fieldBlendMultiply).setValue(m_fieldBlendMultiply);
        parameter(program.m_fieldBlendPower).setValue(m_fieldBlendPower);
        parameter(program.m_fieldBlendDebug).setValue(m_fieldBlendDebug ? 1.0f : 0.0f);
        parameter(program.m_bufferDimensions).setValue(glm::uvec2(halfWidth, halfHeight));
        parameter(program.m_maxCoCTiles)
            .setValue(glm::uvec4(sizes.m_dilationTiles, sizes.m_dilationTiles, sizes.m_tileCountX, sizes.m_tileCountY));
        parameter(program.m_nearFar).setValue(glm::vec2(RenderInterface::s_camera.m_near, RenderInterface::s_camera.m_far));

        const auto pass = [&program](const char* group, const Kernel& kernel, uint width, uint height) {
            const ::Internal::DebugGroupScope passGroup(group);
            return Compositing::Internal::DispatchPass(program, kernel, width, height);
        };

        parameter(program.m_inputImage).setImage(&frame);
        parameter(program.m_outputBuffer).setImage(&*down);
        CHECK(pass("DownsampleDoF", DepthOfFieldProgram::GetDownsampleKernel(), halfWidth, halfHeight));
        // A new history holds nothing yet: it starts as this frame's image, not as black.
        if (freshHistory)
            Rendering::Internal::CopyTexture(*down, previousHistory);

        parameter(program.m_inputImage).setImage(&*down);
        CHECK(pass("ReprojectDoF", DepthOfFieldProgram::GetReprojectKernel(), halfWidth, halfHeight));

        // The history just written is the steadied image: no scratch image carries it on.
        parameter(program.m_inputImage).setImage(&nextHistory);
        parameter(program.m_rwMaxCoCBuffer).setImage(&*tiles);
        // An invocation per tile.
        CHECK(pass("FlattenCoC", DepthOfFieldProgram::GetFlattenKernel(), sizes.m_tileCountX, sizes.m_tileCountY));

        parameter(program.m_maxCoCBuffer).setTexture(&*tiles);
        parameter(program.m_rwMaxCoCBuffer).setImage(&*dilatedTiles);
        CHECK(pass("DilateCoC", DepthOfFieldProgram::GetDilateKernel(), sizes.m_tileCountX, sizes.m_tileCountY));

        // From here the tiles are looked up by the pixels they cover.
        parameter(program.m_maxCoCTiles)
            .setValue(glm::uvec4(TILE_SIZE, TILE_SIZE, sizes.m_tileCountX, sizes.m_tileCountY));
        parameter(program.m_maxCoCBuffer).setTexture(&*dilatedTiles);
        parameter(program.m_rwClosestCoCBuffer).setImage(&*closest);
        parameter(program.m_rwFarFieldBuffer).setImage(&*far);
        parameter(program.m_rwNearFieldBuffer).setImage(&*near);
        parameter(program.m_rwSpiralSamples).setImage(&*spiral);
        parameter(program.m_spiralSamples).setImage(&*spiral);
        parameter(program.m_inputImage).setImage(&nextHistory);
        {
            // Each batch walks its tiles' spirals, one invocation per tile, into the spiral image,
            // whose samples every pixel of a tile then reads at the same place.
            const ::Internal::DebugGroupScope convolveGroup("ConvolveDoF");
            for (uint firstRow = 0; firstRow < sizes.m_tileCountY; firstRow += sizes.m_spiralTileRows)
            {
                const uint rows = std::min(sizes.m_spiralTileRows, sizes.m_tileCountY - firstRow);
                parameter(program.m_spiralTileRows).setValue(glm::uvec2(firstRow, rows));
                CHECK(Compositing::Internal::DispatchPass(program, DepthOfFieldProgram::GetSpiralKernel(),
                                                          sizes.m_tileCountX, rows));
                // An invocation per column of a tile.
                CHECK(Compositing::Internal::DispatchPass(program, DepthOfFieldProgram::GetConvolveKernel(), halfWidth,
                                                          rows));
            }
        }

        {
            const ::Internal::DebugGroupScope filterGroup("FilterDoF");
            // An invocation per column of FILTER_ROWS pixels.
            const uint filterRows = (halfHeight + FILTER_ROWS - 1) / FILTER_ROWS;
            parameter(program.m_inputImage).setImage(&*far);
            parameter(program.m_outputBuffer).setImage(&*farFiltered);
            CHECK(Compositing::Internal::DispatchPass(program, DepthOfFieldProgram::GetFilterKernel(), halfWidth,
                                                      filterRows));
            parameter(program.m_inputImage).setImage(&*near);
            parameter(program.m_outputBuffer).setImage(&*nearFiltered);
            CHECK(Compositing::Internal::DispatchPass(program, DepthOfFieldProgram::GetFilterKernel(), halfWidth,
                                                      filterRows));
        }

        // Each invocation reads only its own pixels of the frame before writing them.
        parameter(program.m_outputBuffer).setImage(&frame);
        parameter(program.m_closestCoCBuffer).setImage(&*closest);
        parameter(program.m_farFieldBuffer).setImage(&*farFiltered);
        parameter(program.m_nearFieldBuffer).setImage(&*nearFiltered);
        parameter(program.m_bufferDimensions).setValue(glm::uvec2(frame.m_width, frame.m_height));
        // An invocation per 2 x 2 block of pixels.
        CHECK(pass("CombineDoF", DepthOfFieldProgram::GetCombineKernel(), (frame.m_width + 1) / 2,
                   (frame.m_height + 1) / 2));

        // The history written now is the one the next frame reads.
        m_historyIndex ^= 1;
        return ERROR_CODE_NONE;
    }
} // namespace Compositing
