#pragma once

#include "Particles/Particles.h"
#include "Rendering/RenderInterface.h"

#include <glm/vec2.hpp>

struct Texture;

namespace Particles
{
    // Draws the particles of its group after transparent drawing.
    class ParticleRendererBase : public ParticleComponentBase
    {
    public:
        static constexpr ComponentKind COMPONENT_KIND = COMPONENT_KIND_RENDERER;

        ParticleRendererBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);

        virtual ErrorCode update(Scene& scene, float elapsedTime);
        virtual ErrorCode render(Scene& scene) = 0;
    };

    // Binds a group's particles to "ParticleRender" for one renderer, with the list to draw from;
    // ending it unbinds them and puts the render state back.
    class ParticleRenderState
    {
    public:
        explicit ParticleRenderState(ParticleRendererBase& renderer);
        ~ParticleRenderState();
        ParticleRenderState(const ParticleRenderState&) = delete;
        ParticleRenderState& operator=(const ParticleRenderState&) = delete;

        Rendering::RenderInterface::SavedState m_savedState;
        uint m_emitterMask = 0;
    };

    // One textured, blob-shaped quad per particle, sized on the GPU by an indirect draw.
    class PointParticleRenderer : public ParticleRendererBase
    {
    public:
        PointParticleRenderer(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);

        ErrorCode render(Scene& scene) override;

        float m_blobSmoothness = 5.0f;
        float m_particleSize = 2.0f;
        float m_particleSizeVariance = 0.0f;
        glm::uvec2 m_spriteSheetDims{1u, 1u};
        // Not owned.
        ObjectRef<Texture> m_texture;
    };
}

REFLECT_TYPE(Particles::ParticleRendererBase, "Particles::ParticleRendererBase");
REFLECT_TYPE(Particles::PointParticleRenderer, "Particles::PointParticleRenderer");
