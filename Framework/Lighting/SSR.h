#pragma once

#include "Lighting/Internal/HierarchicalDepthBuffer.h"
#include "Lighting/LightingComponentBase.h"
#include "Rendering/Buffer.h"
#include "Rendering/Texture.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace Lighting
{
    // Glossy reflections traced in screen space against a depth pyramid, on the tiles that need
    // them, into the frame's reflection target. Runs after opaque drawing; main thread only.
    class SSR : public LightingComponentBase
    {
    public:
        // The rays traced per 2 x 2 quad; the other pixels reuse a neighbour's ray.
        enum SamplesPerQuad : uint
        {
            SAMPLES_PER_QUAD_1 = 1,
            SAMPLES_PER_QUAD_2 = 2,
            SAMPLES_PER_QUAD_4 = 4,
        };

        explicit SSR(LightingSystem* system);
        ~SSR() override;

        ErrorCode update(Scene& scene) override;
        ErrorCode drawDeferred(Scene& scene) override;

        bool m_useVGVRT = true;
        uint m_samplesPerQuad = SAMPLES_PER_QUAD_4;
        uint m_mostDetailedMip = 0;
        uint m_maxIterationCount = 128;
        float m_roughnessThreshold = 0.3f;
        float m_depthBufferThickness = 10.0f;
        glm::vec3 m_environmentColor{1.0f};

        Rendering::StorageBuffer<uint> m_rayBuffer;
        Rendering::StorageBuffer<uint> m_rayCountBuffer;
        Rendering::StorageBuffer<uint> m_ssrTileBuffer;
        Rendering::StorageBuffer<uint> m_ssrTileCountBuffer;
        Rendering::StorageBuffer<glm::ivec2> m_reuseOffsetBuffer;
        Rendering::Texture2D m_historyBuffer;
        Rendering::Texture2D m_varianceBuffer;
        Internal::HierarchicalDepthBuffer m_depthBuffer;
    };
}

REFLECT_TYPE(Lighting::SSR, "Lighting::SSR");
REFLECT_TYPE(Lighting::SSR::SamplesPerQuad, "Lighting::SSR::SamplesPerQuad");
