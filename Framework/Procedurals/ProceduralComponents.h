#pragma once

#include "Procedurals/MeshSDF.h"
#include "Procedurals/ProceduralSystem.h"
#include "Rendering/Buffer.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"
#include "Rendering/Rendering.h"
#include "Rendering/Texture.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace Rendering
{
    struct RenderInstance;
}

namespace Procedurals
{
    // A primitive shape by its distance function.
    class ShapeProceduralComponent : public ProceduralComponentBase
    {
    public:
        enum Shape : uint
        {
            SHAPE_BOX = 0,
            SHAPE_PLANE = 1,
            SHAPE_SPHERE = 2,
            SHAPE_CYLINDER = 3,
            SHAPE_OCTAHEDRON = 4,
            SHAPE_TORUS = 5,
        };
        // The built shape before any snippet exists.
        static constexpr uint SHAPE_NONE = 6;

        ShapeProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system);
        ErrorCode update(Scene& scene) override;

        Shape m_shape = SHAPE_SPHERE;
        float m_boxSize = 1.0f;
        // The normal in x, y, z and the offset along it in w.
        glm::vec4 m_plane{0.0f, 1.0f, 0.0f, 0.0f};
        float m_sphereSize = 1.0f;
        glm::vec2 m_cylinderSize{1.0f, 1.0f};
        float m_octahedronSize = 1.0f;
        // x the tube radius, y the outer radius.
        glm::vec2 m_torusSize{0.25f, 1.0f};
        uint m_builtShape = SHAPE_NONE;
    };

    // A distance function written by the user; its node fills the parameter table.
    class CodeProceduralComponent : public ProceduralComponentBase
    {
    public:
        CodeProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system);
        ErrorCode update(Scene& scene) override;

        std::string m_code;
        // The table the owning node fills: the component's own m_bindings.
        Internal::Bindings* m_parameters;
        // The hash of the text m_shader was last built from.
        uint64 m_codeHash = 0;
    };

    // A group: no surface of its own, only its children.
    class EmptyProceduralComponent : public ProceduralComponentBase
    {
    public:
        EmptyProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system);
        ErrorCode update(Scene& scene) override;
    };

    // Moves the point its children see along curl noise.
    class CurlProceduralComponent : public ProceduralComponentBase
    {
    public:
        CurlProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system);
        ErrorCode update(Scene& scene) override;

        float m_curlAmount = 1.0f;
        glm::vec3 m_curlMotion{0.0f};
        glm::vec3 m_curlScale{1.0f};
        glm::vec3 m_curlSize{1.0f};
    };

    // Twists the space its children see about the y axis.
    class TwistProceduralComponent : public ProceduralComponentBase
    {
    public:
        TwistProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system);
        ErrorCode update(Scene& scene) override;

        float m_twistAmount = 10.0f;
    };

    // Builds the metaball list of its sources' live particles on the GPU.
    class GenerateMetaballsProgram : public Rendering::ProgramDeclaration<GenerateMetaballsProgram>
    {
    public:
        static constexpr const char* s_name = "GenerateMetaballs";

        GenerateMetaballsProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetCountMetaballsKernel();
        static const Rendering::Kernel& GetResolveMetaballsKernel();

        uint m_particleBuffer;
        uint m_particleCountBuffer;
        uint m_emitterBuffer;
        uint m_positionBuffer;
        uint m_aliveListBuffer;
        uint m_aliveListCountBuffer;
        uint m_perEmitterCountBuffer;
        uint m_perEmitterIndexBuffer;
        uint m_emitterMask;
    };

    // Metaballs around the live particles of emitters.
    class ParticlesProceduralComponent : public ProceduralComponentBase
    {
    public:
        struct ParticleSource
        {
            ObjectRef<Emitter> m_emitter;
            // The emitters of the source whose particles count.
            uint m_emitterMask;
        };

        ParticlesProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system);
        ~ParticlesProceduralComponent() override;
        ErrorCode update(Scene& scene) override;

        float m_metaballRadius = 0.1f;
        float m_metaballSmoothness = 1.0f;
        // Replaced by the owning node every frame.
        std::vector<ParticleSource> m_sources;
        // The centres of the metaballs in x, y, z; element 0's w holds their count as int bits.
        Rendering::StorageBuffer<glm::vec4> m_particleBuffer;
        Rendering::StorageBuffer<uint> m_particleCountBuffer;

        static GenerateMetaballsProgram s_generateMetaballsProgram;
    };
    // The signed distance field of a list of mesh instances, sampled on a grid over their
    // bounds and built on the GPU (Framework/Procedurals/MeshSDF.cpp). The snippet samples the
    // field through its table (SDFBuffer, GridBias, GridScale). The builder's storage is shared
    // by all mesh components and sized from counts read back five turns later.
    class MeshProceduralComponent : public ProceduralComponentBase
    {
    public:
        static constexpr uint MAX_GRID_DIMENSION = 4096;
        static constexpr uint MAX_JFA_PASS_COUNT = 5;
        // The table entries of the snippet.
        enum : uint
        {
            BINDING_SDF_BUFFER = 0,
            BINDING_GRID_BIAS = 1,
            BINDING_GRID_SCALE = 2,
            BINDING_COUNT = 3,
        };
        // The most subtiles and references the builder storage is first made with; the read-back
        // grows it past them.
        static constexpr uint INITIAL_SUBTILE_COUNT = 65536;
        static constexpr uint INITIAL_REFERENCE_COUNT = 4194304;
        // The triangles a subtile holds.
        static constexpr uint SUBTILE_CAPACITY = GenerateSDFProgram::MAX_TRIANGLE_COUNT_PER_TILE;

        // Element counts of the shared builder storage (the voxels are 64 a subtile).
        struct StorageSizes
        {
            uint64 m_subtileCount = 0;
            uint64 m_triangleCount = 0;
            uint64 m_referenceCount = 0;
        };

        MeshProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system);
        ~MeshProceduralComponent() override;
        ErrorCode update(Scene& scene) override;
        // Parallel-for item: captured instance i, when alive and a mesh, into the capture's list.
        void updateItem(uint i);

        // The cells per axis: the resolution with 0 read as 1.
        static glm::uvec3 GridDimensions(const glm::uvec3& resolution);
        // The union of the world boxes of the alive captured instances (a zero box when none is
        // alive), scaled about its centre by 1 + expansion / 100.
        void computeBounds(glm::vec3& boundsMin, glm::vec3& boundsMax) const;
        // Destroys the builder storage that the mesh components share.
        static ErrorCode ReleaseScratchResources();
        // For a cached field that a build of this round of the ring made but no read-back has
        // confirmed yet, whether this turn waits for it: the ring steps, and true is returned,
        // until the step that reads a build's counts, when the field is built again as before.
        // Building at the turns between would only make the same field again.
        bool awaitReadback();
        // Counts a turn and destroys the shared builder storage once no build has used it for
        // more than IDLE_TURN_LIMIT turns: a cached field, or one whose node is out of range,
        // needs none of it.
        static ErrorCode EndTurn();
        // The storage a build of `triangleCount` triangles over `tileCount` tiles of 4x4x4 cells
        // can need: the triangles exactly, the references and subtiles at most, up to their
        // first sizes.
        static StorageSizes FitStorage(uint64 triangleCount, uint64 tileCount);
        // Makes the shared storage at the given sizes; a size no storage block holds is refused
        // before anything is made.
        static ErrorCode CreateStorage(const StorageSizes& sizes);

        // As the owning node wrote it.
        std::vector<ObjectRef<Instance>> m_meshes;
        // m_meshes with every cloned instance replaced by its clones and the stale ones dropped.
        std::vector<ObjectRef<Instance>> m_capturedMeshes;
        uint m_jfaPassCount = 0;
        float m_meshSmoothing = 0.0f;
        // Percent of the box's size.
        float m_boundingBoxExpand = 5.0f;
        bool m_cacheSignedDistance = false;
        bool m_filterSDFLeaks = false;
        glm::uvec3 m_gridResolution{128, 128, 128};
        Rendering::Texture3D m_sdfBuffer;
        // Set once a build is confirmed; the owning node clears it, with the ring counter back to
        // -1, when a cached setting changes.
        bool m_built = false;
        int m_ringCounter = -1;
        // The needed subtile, triangle and reference counts of the builds of the last five turns.
        Rendering::StorageBuffer<glm::uvec4> m_readbackBuffers[Rendering::FRAME_POOL_COUNT];
        Rendering::AsyncReadback<glm::uvec4> m_readback;
        // The storage generation each ring slot's build ran with; NO_GENERATION for a slot that no
        // build of this round of the ring wrote.
        static constexpr uint NO_GENERATION = 0xFFFFFFFFu;
        uint m_slotGenerations[Rendering::FRAME_POOL_COUNT] = {NO_GENERATION, NO_GENERATION, NO_GENERATION,
                                                               NO_GENERATION, NO_GENERATION};

        static GenerateSDFProgram s_program;
        static Rendering::ContextSwitch s_filterSDFLeaksSwitch;
        static Rendering::StorageBuffer<uint> s_voxelBuffer;
        static Rendering::StorageBuffer<glm::uvec4> s_subtileBuffer;
        static Rendering::StorageBuffer<SDFTriangle> s_triangleBuffer;
        static Rendering::StorageBuffer<glm::uvec2> s_triangleDataBuffer;
        static Rendering::StorageBuffer<uint> s_triangleIndexBuffer;
        static Rendering::StorageBuffer<glm::uvec2> s_referenceBuffer;
        // Counts up whenever the storage grows or is given back.
        static uint s_storageGeneration;
        // Turns the builder storage may go unused before EndTurn gives it back.
        static constexpr uint IDLE_TURN_LIMIT = 8;
        // Turns counted by EndTurn, and the turn of the last build.
        static uint s_turn;
        static uint s_lastBuildTurn;

    private:
        // Steps the read-back ring and grows the shared storage from what it read.
        ErrorCode stepReadback();
        ErrorCode build(const glm::uvec3& gridDimensions, const glm::vec3& gridBias, const glm::vec3& gridScale);

        // The capture's instance list of this build, filled by updateItem.
        Rendering::RenderInstance* m_instanceList = nullptr;
        std::atomic<uint> m_instanceCount{0};
    };
}

REFLECT_TYPE(Procedurals::MeshProceduralComponent, "Procedurals::MeshProceduralComponent");
REFLECT_TYPE(Procedurals::ShapeProceduralComponent, "Procedurals::ShapeProceduralComponent");
REFLECT_TYPE(Procedurals::ShapeProceduralComponent::Shape, "Procedurals::ShapeProceduralComponent::Shape");
REFLECT_TYPE(Procedurals::CodeProceduralComponent, "Procedurals::CodeProceduralComponent");
REFLECT_TYPE(Procedurals::EmptyProceduralComponent, "Procedurals::EmptyProceduralComponent");
REFLECT_TYPE(Procedurals::CurlProceduralComponent, "Procedurals::CurlProceduralComponent");
REFLECT_TYPE(Procedurals::TwistProceduralComponent, "Procedurals::TwistProceduralComponent");
REFLECT_TYPE(Procedurals::ParticlesProceduralComponent, "Procedurals::ParticlesProceduralComponent");
REFLECT_TYPE(Procedurals::GenerateMetaballsProgram, "Procedurals::GenerateMetaballsProgram");
