#pragma once

#include "Compositing/CompositingSystem.h"
#include "Rendering/Program.h"
#include "Rendering/Texture.h"

#include <glm/vec3.hpp>

#include <vector>

namespace Compositing
{
    class DepthOfFieldProgram : public Rendering::ProgramDeclaration<DepthOfFieldProgram>
    {
    public:
        static constexpr const char* s_name = "DepthOfField";

        DepthOfFieldProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetDownsampleKernel();
        static const Rendering::Kernel& GetReprojectKernel();
        static const Rendering::Kernel& GetFlattenKernel();
        static const Rendering::Kernel& GetDilateKernel();
        static const Rendering::Kernel& GetSpiralKernel();
        static const Rendering::Kernel& GetConvolveKernel();
        static const Rendering::Kernel& GetFilterKernel();
        static const Rendering::Kernel& GetCombineKernel();

        uint m_depthBuffer;
        uint m_outputBuffer;
        uint m_historyBuffer;
        uint m_rwHistoryBuffer;
        uint m_maxCoCBuffer;
        uint m_rwMaxCoCBuffer;
        uint m_closestCoCBuffer;
        uint m_rwClosestCoCBuffer;
        uint m_farFieldBuffer;
        uint m_rwFarFieldBuffer;
        uint m_nearFieldBuffer;
        uint m_rwNearFieldBuffer;
        uint m_spiralSamples;
        uint m_inputImage;
        uint m_rwSpiralSamples;
        // The first tile row of the batch and its row count.
        uint m_spiralTileRows;
        uint m_velocityBuffer;
        uint m_useTAA;
        uint m_bokehBlend;
        uint m_bokehAngle;
        uint m_bokehShape;
        uint m_focusPoint;
        uint m_focusScale;
        uint m_maxBlurSize;
        uint m_radiusScale;
        uint m_fieldBlendOffset;
        uint m_fieldBlendMultiply;
        uint m_fieldBlendPower;
        uint m_fieldBlendDebug;
        uint m_bufferDimensions;
        uint m_maxCoCTiles;
        // The camera's near and far planes, to turn depth into distance.
        uint m_nearFar;
    };

    // Blurs what lies off the focus plane, at half resolution, into a near and a far field that
    // are combined with the frame in place after transparent drawing. It takes no step in the
    // camera's chain. It can focus on the box around chosen mesh instances.
    class DepthOfField : public CameraComponentBase
    {
    public:
        // Tiles of the circle of confusion: the local size of the kernel that builds them.
        static constexpr uint TILE_SIZE = 8;
        // The most samples a tile's spiral holds; a row of the spiral image is its count and its
        // samples.
        static constexpr uint MAX_SPIRAL_SAMPLES = 512;
        // The tiles whose spirals one batch of the convolution holds at once (whole tile rows, at
        // least one): 8 MiB of spiral image however large the frame.
        static constexpr uint SPIRAL_TILE_BUDGET = 2048;
        // The smallest magnitude of the focus scale's denominator, so that a focus distance at
        // the focal length gives a large but finite scale.
        static constexpr float MIN_FOCUS_DENOMINATOR = 1e-4f;

        DepthOfField(const ObjectRef<Camera>& camera, CompositingSystem* system);
        ~DepthOfField() override;

        ErrorCode postProcess(Scene& scene) override;

        // The sizes one frame works with.
        struct Sizes
        {
            uint m_halfWidth;
            uint m_halfHeight;
            uint m_tileCountX;
            uint m_tileCountY;
            // The maximum blur in pixels, rounded, and at most the frame height.
            float m_maxBlur;
            uint m_maxBlurPixels;
            // How many tiles the dilation reaches across.
            uint m_dilationTiles;
            // Tile rows per batch of the convolution.
            uint m_spiralTileRows;
        };
        static Sizes GetSizes(uint width, uint height, float maxBlurSize, uint spiralTileBudget = SPIRAL_TILE_BUDGET);
        // aperture * focal length / (focus distance - focal length), the denominator kept away
        // from 0 with its sign.
        static float GetFocusScale(float aperture, float focalLength, float focusDistance);
        // (maximum blur size / 20)^2 * radius scale.
        static float GetRadiusScale(float maxBlurSize, float radiusScale);
        // The distance from the eye to the centre of the box around the target instances that
        // are drawn; false when none is.
        bool computeFocusDistance(const glm::vec3& eye, float& distance);

        uint8 m_useTAA = 1;
        float m_aperture = 50.0f;
        float m_focalLength = 1.0f;
        float m_focusDistance = 5.0f;
        // In thousandths of the frame height.
        float m_maxBlurSize = 20.0f;
        float m_radiusScale = 1.0f;
        float m_kernelPolygonWeight = 0.0f;
        // Radians.
        float m_kernelRotation = 0.0f;
        float m_kernelSideCount = 7.0f;
        float m_fieldBlendOffset = 0.2f;
        float m_fieldBlendMultiply = 0.5f;
        float m_fieldBlendPower = 2.0f;
        uint8 m_fieldBlendDebug = 0;
        // Two half-resolution histories: a frame reads the one the frame before wrote and writes
        // the other, so that no reprojection reads texels its own frame already overwrote.
        Rendering::Texture2D m_historyBuffers[2];
        // The history the next frame reads.
        uint m_historyIndex = 0;
        std::vector<ObjectRef<Instance>> m_targetInstances;
        // Tiles per batch of the convolution; tests make it small to run several batches.
        uint m_spiralTileBudget = SPIRAL_TILE_BUDGET;

        static DepthOfFieldProgram s_program;
    };
} // namespace Compositing

REFLECT_TYPE(Compositing::DepthOfFieldProgram, "Compositing::DepthOfFieldProgram");
REFLECT_TYPE(Compositing::DepthOfField, "Compositing::DepthOfField");
