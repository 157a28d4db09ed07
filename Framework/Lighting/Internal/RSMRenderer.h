#pragma once

#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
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
    //
    // What a texel holds (photon spawning reads it):
    // - m_albedoBuffer: the surface's albedo after its material shader, clamped to [0, 1], alpha 1.
    // - m_normalBuffer: the world normal turned towards the light, as n * 0.5 + 0.5, alpha 1.
    // - m_depthBuffer: the window depth of face camera f (m_faceCameras[f]) in [0, 1]; a texel that
    //   sees no surface keeps the cleared 1 and the cleared colours (0, 0, 0, 1).
    // Face f covers ComputeFaceViewport(light, count, f) of the atlas.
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
        // Faces of a light type: 6 for point and area lights, 1 for spot lights, else 0.
        static uint GetFaceCount(Light::Type type);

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

    class RSMRenderProgram : public Rendering::ProgramDeclaration<RSMRenderProgram>
    {
    public:
        static constexpr const char* s_name = "RSMRender";

        RSMRenderProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetDrawRSMKernel();
        static const Rendering::Kernel& GetDebugRSMKernel();

        uint m_albedoBuffer;
        uint m_normalBuffer;
        uint m_depthBuffer;
        uint m_constantBuffer;
        uint m_dissolveConstantBuffer;
        uint m_dissolveShader;
        uint m_materialShader;
        uint m_meshDataBuffer;
        uint m_viewMatrix;
        uint m_viewProjectionMatrix;
    };

    extern RSMRenderProgram g_rsmRenderProgram;
}

REFLECT_TYPE(Lighting::Internal::RSMRenderer, "Lighting::Internal::RSMRenderer");
REFLECT_TYPE(Lighting::Internal::RSMRenderProgram, "Lighting::Internal::RSMRenderProgram");
