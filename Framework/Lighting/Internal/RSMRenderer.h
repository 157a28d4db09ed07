#pragma once

#include "Rendering/PipelineState.h"
#include "Rendering/Texture.h"
#include "Scene.h"

#include <glm/vec4.hpp>

namespace Rendering
{
    struct RenderInstance;
}

namespace Lighting::Internal
{
    // A light's reflective shadow map: the albedo, normal and depth of the nearest surfaces seen
    // from the light, one square face per cube side (point and area lights, an atlas of 3 x 2
    // faces) or one face (spot lights). Main thread only.
    class RSMRenderer
    {
    public:
        static constexpr uint MAX_FACE_COUNT = 6;

        RSMRenderer();
        ~RSMRenderer();
        RSMRenderer(const RSMRenderer&) = delete;
        RSMRenderer& operator=(const RSMRenderer&) = delete;

        // Sizes the atlas for about `photonCount` texels; nothing happens when the size holds.
        ErrorCode create(const ObjectRef<Light>& light, uint photonCount);
        // Clears the atlas and places the face cameras.
        ErrorCode clear();
        // Draws the instances into every face.
        ErrorCode draw(const Rendering::RenderInstance* instances, uint instanceCount);
        ErrorCode debugDrawRSM(Rendering::Texture2D& target);
        void destroy();

        static uint ComputeFaceResolution(const ObjectRef<Light>& light, uint photonCount);
        // (x, y, width, height) of the face in the atlas.
        static glm::ivec4 ComputeFaceViewport(const ObjectRef<Light>& light, uint photonCount, uint face);

        ObjectRef<Light> m_lightRef;
        uint m_faceResolution = 0;
        uint m_faceCount = 0;
        Rendering::Texture2D m_albedoBuffer;
        Rendering::Texture2D m_normalBuffer;
        Rendering::Texture2D m_depthBuffer;
        Rendering::GraphicsPipelineState* m_clearPipelineState = nullptr;
        Rendering::GraphicsPipelineState* m_facePipelineStates[MAX_FACE_COUNT] = {};
        Camera m_faceCameras[MAX_FACE_COUNT];
    };
}

REFLECT_TYPE(Lighting::Internal::RSMRenderer, "Lighting::Internal::RSMRenderer");
