#pragma once

#include "Lighting/Internal/HierarchicalDepthBuffer.h"
#include "Lighting/LightingComponentBase.h"
#include "Rendering/Buffer.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"
#include "Rendering/Texture.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace Lighting
{
    // The reflection passes: ClassifyTiles queues the pixels that trace a ray and the 8 x 8 tiles
    // to denoise, WriteSSRArgs sizes the indirect passes from those counts, IntersectSSR traces
    // the rays through the depth pyramid, ResolveSSR gathers every pixel's reflection from its own
    // and its neighbours' rays, ReprojectSSR blends it with the history and UpdateSSR writes the
    // reflections, the history and its variance.
    class SSRProgram : public Rendering::ProgramDeclaration<SSRProgram>
    {
    public:
        static constexpr const char* s_name = "SSR";

        SSRProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetClassifyTilesKernel();
        static const Rendering::Kernel& GetIntersectSSRKernel();
        static const Rendering::Kernel& GetResolveSSRKernel();
        static const Rendering::Kernel& GetReprojectSSRKernel();
        static const Rendering::Kernel& GetUpdateSSRKernel();
        static const Rendering::Kernel& GetWriteSSRArgsKernel();

        uint m_colorBuffer;
        uint m_depthBuffer;
        uint m_detailsBuffer;
        uint m_specularBuffer;
        uint m_velocityBuffer;
        uint m_previousColorBuffer;
        uint m_previousDepthBuffer;
        uint m_previousDetailsBuffer;
        uint m_reflectionsBuffer;
        uint m_rwReflectionsBuffer;
        uint m_intersectionBuffer;
        uint m_rwIntersectionBuffer;
        uint m_rayMaskBuffer;
        uint m_rwRayMaskBuffer;
        uint m_rayDirectionBuffer;
        uint m_rwRayDirectionBuffer;
        uint m_historyBuffer;
        uint m_rwHistoryBuffer;
        uint m_varianceBuffer;
        uint m_rwVarianceBuffer;
        uint m_rayBuffer;
        uint m_rayCountBuffer;
        uint m_ssrTileBuffer;
        uint m_ssrTileCountBuffer;
        uint m_reuseOffsetBuffer;
        uint m_dispatchCommandBuffer;
        uint m_environmentFallback;
        uint m_depthBufferThickness;
        uint m_roughnessThreshold;
        uint m_maxIterationCount;
        uint m_bufferDimensions;
        uint m_mostDetailedMip;
        uint m_samplesPerQuad;
        uint m_groupSize;
        // The surface normals: the reflection direction needs them, and this G-buffer keeps them
        // in the normal target rather than with the details.
        uint m_normalBuffer;
    };

    extern SSRProgram g_ssrProgram;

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

        // Clears the frame's specular image-based lighting: the frame composites the reflection
        // target instead.
        ErrorCode update(Scene& scene) override;
        ErrorCode drawDeferred(Scene& scene) override;

        // The neighbours whose rays a pixel without its own ray reuses, in pixels.
        static const glm::ivec2 s_reuseOffsets[15];
        // Shoots extra rays where the history is unstable; only while fewer than 4 samples per
        // quad are traced.
        static Rendering::ContextSwitch s_useVGVRTSwitch;
        // Every reflective pixel traces its own ray (4 samples per quad): the classification
        // leaves out the quad's turns, which llvmpipe would work out for every pixel anyway.
        static Rendering::ContextSwitch s_everyPixelTracesSwitch;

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
REFLECT_TYPE(Lighting::SSRProgram, "Lighting::SSRProgram");
