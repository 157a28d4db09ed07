#pragma once

#include "Error.h"
#include "TypeRecord.h"

#include <glm/vec2.hpp>

namespace Rendering
{
    class GraphicsPipelineState;
    class Texture2D;

    namespace RenderInterface
    {
        // The options of a present; each one is a shader switch of the program "Present".
        enum PresentFlag : uint
        {
            PRESENT_FLAG_ANTI_ALIASING = 1,
            PRESENT_FLAG_COLOR_DITHERING = 2,
            PRESENT_FLAG_TEMPORAL_REPROJECTION = 4,
            PRESENT_FLAG_TONE_MAPPING = 8,
            PRESENT_FLAG_USE_SHARPENING = 16,
        };

        // Writes the frame's HDR image into the window's fitted viewport at the render size, so
        // that it shows letterboxed or pillarboxed to the camera's aspect. At most three
        // fullscreen triangles: resolve, reproject, present. With temporal reprojection it also
        // sets the next frame's jitter, otherwise it clears it. Main thread only.
        ErrorCode Present(Texture2D& colorTexture, uint flags);

        // The sub-pixel offset of a frame in clip-space units: the Halton (2, 3) point of
        // (frame index mod 16) + 1, scaled by the render size (sizes below 2 count as 1).
        glm::vec2 ComputeJitter(uint frameIndex, uint width, uint height);
    } // namespace RenderInterface

    namespace Internal
    {
        // The window-size textures and targets of the present pass, re-created on every change
        // of the render size. Only anti-aliasing and temporal reprojection draw into them, so
        // they are made by the first present that uses one of the two; until then only the
        // size is kept.
        class PresentResources
        {
        public:
            PresentResources() = default;
            ~PresentResources();
            PresentResources(const PresentResources&) = delete;
            PresentResources& operator=(const PresentResources&) = delete;

            static PresentResources& GetInstance();
            // The application's resize-window callback.
            static ErrorCode Callback(uint bufferWidth, uint bufferHeight, void* userData);

            // Takes the new size. Images already made are built again at it, completely before
            // the old ones go; on a failure (a size no texture can have, too) the old ones and
            // the old size stay, so presenting goes on at the old size.
            ErrorCode create(uint width, uint height);
            // Makes the images at the kept size unless they exist.
            ErrorCode createImages();
            void destroy();

            uint m_width = 0;
            uint m_height = 0;
            Texture2D* m_reprojectedImage = nullptr;
            Texture2D* m_resolvedImage = nullptr;
            // What the present pass showed, for the next frame's reprojection.
            Texture2D* m_historyImage = nullptr;
            GraphicsPipelineState* m_reprojectPipelineState = nullptr;
            GraphicsPipelineState* m_resolvePipelineState = nullptr;

        private:
            // All three images and both states at the size, before the old ones go.
            ErrorCode buildImages(uint width, uint height);
        };
    } // namespace Internal
} // namespace Rendering

REFLECT_TYPE(Rendering::Internal::PresentResources, "Rendering::Internal::PresentResources");
