#pragma once

#include "Lighting/LightingComponentBase.h"
#include "Rendering/Texture.h"

namespace Lighting
{
    // Screen-space ambient occlusion from the G-buffer's depth and normals, blurred and blended
    // over time into the frame's occlusion target before opaque drawing. Main thread only.
    class SSAO : public LightingComponentBase
    {
    public:
        explicit SSAO(LightingSystem* system);
        ~SSAO() override;

        ErrorCode preDraw(Scene& scene) override;

        float m_aoRadius = 0.5f;
        float m_aoRadiusClamp = 0.25f;
        Rendering::Texture2D m_historyBuffer;
    };
}

REFLECT_TYPE(Lighting::SSAO, "Lighting::SSAO");
