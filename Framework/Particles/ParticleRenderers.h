#pragma once

#include "Particles/Particles.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"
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
        // The renderer's effective mask, as its kernels see it.
        uint m_emitterMask = 0;
    };

    // One textured, blob-shaped quad per particle, sized on the GPU by an indirect draw.
    class PointParticleRenderer : public ParticleRendererBase
    {
    public:
        PointParticleRenderer(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);

        ErrorCode render(Scene& scene) override;

        // The program receives a tenth of it: 0 is a hard-edged disc, 10 fades from the centre.
        float m_blobSmoothness = 5.0f;
        // Width of the camera-facing quad in world units.
        float m_particleSize = 2.0f;
        // Each particle's size differs from m_particleSize by up to this much, either way.
        float m_particleSizeVariance = 0.0f;
        glm::uvec2 m_spriteSheetDims{1u, 1u};
        // Not owned.
        ObjectRef<Texture> m_texture;
    };

    // Lines between neighbouring particles, found with a hash grid of its own; each connection
    // fades over a life of its own.
    class LineParticleRenderer : public ParticleRendererBase
    {
    public:
        // A connection names its two particles in 27 bits each and their emitter indices in the
        // 5 bits above.
        static constexpr uint MAX_PARTICLE_COUNT = 0x7ffffff;

        // The sizes of a group of `maxParticleCount` slots.
        static uint GetCellCount(uint maxParticleCount) { return uint((uint64(maxParticleCount) + 2) / 3); }
        static uint64 GetEntryCount(uint maxParticleCount) { return 8 * uint64(GetCellCount(maxParticleCount)); }
        // 64 bits: capacity and lines per particle both come from the project.
        static uint64 GetLineConnectionCount(uint maxParticleCount, uint linesPerParticle)
        {
            return uint64(maxParticleCount) * linesPerParticle;
        }

        LineParticleRenderer(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system);
        ~LineParticleRenderer() override;

        // Ends every connection.
        ErrorCode reset() override;
        // Rebuilds the hash grid, keeps the live connections and makes new ones.
        ErrorCode update(Scene& scene, float elapsedTime) override;
        ErrorCode render(Scene& scene) override;

        float m_cellSize = 0.1f;
        uint m_linesPerParticle = 8;
        float m_lineConnectionAlpha = 0.05f;
        float m_lineConnectionAlphaVariance = 0.0f;
        float m_lineConnectionLife = 1.0f;
        float m_lineConnectionLifeVariance = 0.0f;
        Rendering::StorageBuffer<glm::uvec4> m_lineConnectionBuffer;
        Rendering::StorageBuffer<glm::uvec2> m_lineConnectionIndexBuffer;
        Rendering::StorageBuffer<uint> m_lineConnectionCountBuffer;
        Rendering::StorageBuffer<uint> m_lineConnectionCounterBuffer;
        Rendering::StorageBuffer<uint> m_particleGridHashBuffer;
        Rendering::StorageBuffer<uint> m_particleGridCountBuffer;
        Rendering::StorageBuffer<uint> m_particleGridIndexBuffer;

    private:
        // Each refusal is logged once while it holds, not every frame.
        uint8 m_capacityLogged = 0;
        uint8 m_connectionLimitLogged = 0;
    };

    // The drawing program of the particle renderers; the draws find their particles through it.
    class ParticleRenderProgram : public Rendering::ProgramDeclaration<ParticleRenderProgram>
    {
    public:
        static constexpr const char* s_name = "ParticleRender";

        ParticleRenderProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetRenderPointKernel();
        static const Rendering::Kernel& GetRenderLineKernel();

        uint m_ageBuffer;
        uint m_lifeBuffer;
        uint m_colorBuffer;
        uint m_lightingBuffer;
        uint m_initialColorBuffer;
        uint m_emitterBuffer;
        uint m_positionBuffer;
        uint m_aliveListBuffer;
        uint m_perEmitterCountBuffer;
        uint m_perEmitterIndexBuffer;
        uint m_perEmitterFlagsBuffer;
        uint m_lineConnectionBuffer;
        uint m_lineConnectionIndexBuffer;
        uint m_params;
        uint m_blobPower;
        uint m_blobSmoothness;
        uint m_particleTexture;
        uint m_emitterMask;
    };

    // Writes the instance count of a point draw on the GPU.
    class ParticlePointProgram : public Rendering::ProgramDeclaration<ParticlePointProgram>
    {
    public:
        static constexpr const char* s_name = "ParticlePoint";

        ParticlePointProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetCountPointsKernel();

        uint m_drawCommandBuffer;
        uint m_aliveListCountBuffer;
        uint m_perEmitterCountBuffer;
        uint m_emitterMask;
    };

    // Neighbour search, compaction and creation of the line renderer's connections, and the size
    // of its draw.
    class ParticleLineProgram : public Rendering::ProgramDeclaration<ParticleLineProgram>
    {
    public:
        static constexpr const char* s_name = "ParticleLine";

        ParticleLineProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetCountParticleLinesKernel();
        static const Rendering::Kernel& GetScatterParticleLinesKernel();
        static const Rendering::Kernel& GetCompactParticleLinesKernel();
        static const Rendering::Kernel& GetConnectParticleLinesKernel();
        static const Rendering::Kernel& GetGenerateParticleLinesKernel();

        uint m_ageBuffer;
        uint m_lifeBuffer;
        uint m_drawCommandBuffer;
        uint m_positionBuffer;
        uint m_emitterBuffer;
        uint m_perEmitterCountBuffer;
        uint m_perEmitterIndexBuffer;
        uint m_aliveListBuffer;
        uint m_aliveListCountBuffer;
        uint m_particleGridBuffer;
        uint m_particleGridHashBuffer;
        uint m_particleGridCountBuffer;
        uint m_particleGridIndexBuffer;
        uint m_particleGridElementBuffer;
        uint m_lineConnectionBuffer;
        uint m_lineConnectionIndexBuffer;
        uint m_lineConnectionCountBuffer;
        uint m_lineConnectionCounterBuffer;
        uint m_cellSize;
        uint m_cellCount;
        uint m_elapsedTime;
        uint m_emitterMask;
        uint m_dispatchIndex;
        uint m_linesPerParticle;
        uint m_lineConnectionAlpha;
        uint m_lineConnectionAlphaVariance;
        uint m_lineConnectionLife;
        uint m_lineConnectionLifeVariance;
    };

    extern ParticleRenderProgram g_particleRenderProgram;
    extern ParticlePointProgram g_particlePointProgram;
    extern ParticleLineProgram g_particleLineProgram;
}

REFLECT_TYPE(Particles::ParticleRendererBase, "Particles::ParticleRendererBase");
REFLECT_TYPE(Particles::PointParticleRenderer, "Particles::PointParticleRenderer");
REFLECT_TYPE(Particles::LineParticleRenderer, "Particles::LineParticleRenderer");
REFLECT_TYPE(Particles::ParticleRenderProgram, "Particles::ParticleRenderProgram");
REFLECT_TYPE(Particles::ParticlePointProgram, "Particles::ParticlePointProgram");
REFLECT_TYPE(Particles::ParticleLineProgram, "Particles::ParticleLineProgram");
