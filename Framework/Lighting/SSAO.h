#pragma once

#include "Lighting/LightingComponentBase.h"
#include "Rendering/Program.h"
#include "Rendering/Texture.h"

namespace Lighting
{
    // SSAO estimates each pixel's open share of its hemisphere from the depth and normals and
    // packs its view normal; BlurSSAO smooths the estimate across pixels of the same surface;
    // ReprojectSSAO blends it with last frame's history found through the motion vectors;
    // UpdateSSAO writes the result into the history and the frame's occlusion target.
    class SSAOProgram : public Rendering::ProgramDeclaration<SSAOProgram>
    {
    public:
        static constexpr const char* s_name = "SSAO";

        SSAOProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetSSAOKernel();
        static const Rendering::Kernel& GetBlurSSAOKernel();
        static const Rendering::Kernel& GetReprojectSSAOKernel();
        static const Rendering::Kernel& GetUpdateSSAOKernel();
        static const Rendering::Kernel& GetCopySSAODepthKernel();

        uint m_aoBuffer;
        uint m_rwAoBuffer;
        uint m_packedNormalBuffer;
        uint m_rwPackedNormalBuffer;
        uint m_historyBuffer;
        uint m_rwHistoryBuffer;
        uint m_velocityBuffer;
        uint m_normalBuffer;
        uint m_depthBuffer;
        uint m_depthImage;
        uint m_rwDepthImage;
        uint m_bufferDimensions;
        uint m_aoRadiusClamp;
        uint m_aoRadius;
    };

    extern SSAOProgram g_ssaoProgram;

    // Screen-space ambient occlusion from the G-buffer's depth and normals, blurred and blended
    // over time into the frame's occlusion target before opaque drawing. Main thread only.
    class SSAO : public LightingComponentBase
    {
    public:
        explicit SSAO(LightingSystem* system);
        ~SSAO() override;

        ErrorCode preDraw(Scene& scene) override;

        // The view-space distance within which surfaces occlude, and the most of the buffer's
        // height that this distance may cover on screen (so that near surfaces stay affordable).
        float m_aoRadius = 0.5f;
        float m_aoRadiusClamp = 0.25f;
        // Last frame's result; a new one reads as "no history" until a frame has written it.
        Rendering::Texture2D m_historyBuffer;
    };
}

REFLECT_TYPE(Lighting::SSAO, "Lighting::SSAO");
REFLECT_TYPE(Lighting::SSAOProgram, "Lighting::SSAOProgram");
