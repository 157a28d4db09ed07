#pragma once

#include "Compositing/CompositingSystem.h"
#include "Particles/ParticleAffectors.h"
#include "Particles/ParticleEmitters.h"
#include "Particles/ParticleRenderers.h"
#include "Particles/ParticleShaders.h"
#include "Particles/Particles.h"
#include "Runtime/ComponentSync.h"
#include "Runtime/Internal/CodeNodeCommon.h"
#include "Runtime/NodeFamilies.h"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <vector>

namespace Runtime
{
    // The base of the particle system node: one Emitter object, that is one particle group, in
    // the scene of the runtime object that updates the node.
    class ParticleEntityNodeBase : public NodeBase
    {
    public:
        enum : uint
        {
            // Creation of the Emitter object was attempted since the last release, whether it
            // succeeded or not: a failure is reported once and not retried until then.
            EMITTER_OBJECT_ATTEMPTED = 1,
        };

        explicit ParticleEntityNodeBase(const TypeRecord* type);
        ~ParticleEntityNodeBase();

        // Keeps the Emitter object while the node is enabled, sizes its buffers to the wanted
        // capacity and exchanges the sort switch, temporal blend, reset request and live count
        // with them. Failures are logged lines; the node then holds no object until released.
        void updateObject(APIBase& api);
        // Destroys the Emitter object with its buffers; the node is empty again.
        void releaseObject();

        uint m_flags = 0;
        bool m_resetSystem = false;
        bool m_sortParticles = true;
        float m_temporalBlend = 0.9f;
        Scene* m_scene = nullptr;
        ObjectRef<Emitter> m_object;
        uint m_particleCount = 0;
        uint m_maxParticleCount = 100000;
    };

    class ParticleSystemNode : public ParticleEntityNodeBase
    {
    public:
        ParticleSystemNode();
        void update(APIBase& api) override;
    };

    // How the particle component nodes keep their components: one per linked particle system
    // node, on its Emitter, in the particle system's lists of the component's kind.
    template <Particles::ParticleComponentBase::ComponentKind Kind>
    struct ParticleFamily
    {
        using SystemType = Particles::ParticleSystem;
        using EntityType = Emitter;
        using ComponentBase = Particles::ParticleComponentBase;
        static constexpr NodeSystem NODE_SYSTEM = NODE_SYSTEM_PARTICLES;
        // An emitter node keeps its components, and with them its emitter indices, while it is
        // disabled: the particles it made live on and stay selected by the masks naming it.
        static constexpr bool SYNCS_WHILE_DISABLED = Kind == Particles::ParticleComponentBase::COMPONENT_KIND_EMITTER;

        static SystemType& GetSystem(APIBase& api) { return api.m_particleSystem; }
        static ObjectRef<Emitter> GetEntity(NodeBase& node)
        {
            return static_cast<ParticleEntityNodeBase&>(node).m_object;
        }
        // Renderers draw only the particle systems that are connected onward.
        static bool Accepts(const NodeBase& entityNode)
        {
            return Kind != Particles::ParticleComponentBase::COMPONENT_KIND_RENDERER ||
                   entityNode.m_nodeRef->getCount() != 0;
        }
        static const SparseArray<ComponentList>& GetLists(const SystemType& system)
        {
            switch (Kind)
            {
            case Particles::ParticleComponentBase::COMPONENT_KIND_EMITTER:
                return system.m_emitters;
            case Particles::ParticleComponentBase::COMPONENT_KIND_AFFECTOR:
                return system.m_affectors;
            case Particles::ParticleComponentBase::COMPONENT_KIND_SHADER:
                return system.m_shaders;
            case Particles::ParticleComponentBase::COMPONENT_KIND_RENDERER:
                break;
            }
            return system.m_renderers;
        }
        template <typename T>
        static T* AddComponent(SystemType& system, const ObjectRef<Emitter>& entity)
        {
            return system.addComponent<T>(entity);
        }
        // An emitter gives its index back to the group as well.
        static void Release(SystemType& system, ComponentBase& component) { system.releaseComponent(&component); }
    };

    // The base of the emitter nodes: how many particles they make, with what life, colour and
    // velocity, and where.
    class ParticleEmitterNodeBase : public ParticleComponentNodeBase
    {
    public:
        explicit ParticleEmitterNodeBase(const TypeRecord* type);

        // Writes the shared values into the component: no emission while the node is disabled,
        // colours within [0, 1].
        void writeEmitterFields(Particles::ParticleEmitterBase& emitter, const glm::mat4& transform) const;
        glm::mat4 getTransform() const;

        float m_emissionRate = 1.0f;
        float m_life = 5.0f;
        float m_lifeVariance = 1.0f;
        glm::vec4 m_color{1.0f};
        glm::vec4 m_colorVariance{0.0f};
        float m_velocity = 0.0f;
        glm::vec4 m_velocityAgeCoefficients{1.0f};
        glm::vec3 m_translate{0.0f};
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
    };

    using ParticleEmitterSync = ComponentSync<ParticleFamily<Particles::ParticleComponentBase::COMPONENT_KIND_EMITTER>>;
    using ParticleAffectorSync =
        ComponentSync<ParticleFamily<Particles::ParticleComponentBase::COMPONENT_KIND_AFFECTOR>>;
    using ParticleShaderSync = ComponentSync<ParticleFamily<Particles::ParticleComponentBase::COMPONENT_KIND_SHADER>>;
    using ParticleRendererSync =
        ComponentSync<ParticleFamily<Particles::ParticleComponentBase::COMPONENT_KIND_RENDERER>>;

    class ShapeParticleEmitter : public ParticleEmitterNodeBase
    {
    public:
        ShapeParticleEmitter();
        void update(APIBase& api) override;

        bool m_emitOnSurface = false;
        Particles::ShapeParticleEmitter::Shape m_shape = Particles::ShapeParticleEmitter::SHAPE_SPHERE;
        ParticleEmitterSync m_components;
    };

    class TrailParticleEmitter : public ParticleEmitterNodeBase
    {
    public:
        TrailParticleEmitter();
        void update(APIBase& api) override;

        bool m_inheritInitialPosition = false;
        ParticleEmitterSync m_components;
    };

    // Emits from the triangles, vertices or edges of the meshes of the linked geometry nodes.
    class MeshParticleEmitter : public ParticleEmitterNodeBase
    {
    public:
        MeshParticleEmitter();
        void update(APIBase& api) override;

        bool m_normalizeByArea = true;
        Particles::MeshParticleEmitter::EmitMode m_emitMode = Particles::MeshParticleEmitter::EMIT_MODE_TRIANGLES;
        NodeRef<NODE_SYSTEM_GEOMETRY> m_meshes{NODE_REF_MODE_MULTIPLE};
        // The instances of the linked geometry nodes, gathered every update.
        std::vector<ObjectRef<Instance>> m_instances;
        ParticleEmitterSync m_components;
    };

    // The base of the affector nodes: how strongly, how far and over which ages they act, and
    // where they stand.
    class ParticleAffectorNodeBase : public ParticleComponentNodeBase
    {
    public:
        explicit ParticleAffectorNodeBase(const TypeRecord* type);

        // Writes the shared values into the component: the radius at least 0, the spread within
        // [0, 180] degrees and in radians.
        void writeAffectorFields(Particles::ParticleAffectorBase& affector, const glm::mat4& transform) const;
        glm::mat4 getTransform() const;

        glm::vec4 m_ageCoefficients{1.0f};
        float m_affectorRadius = 10.0f;
        // Degrees.
        float m_affectorSpread = 0.0f;
        float m_velocityScale = 1.0f;
        glm::vec3 m_translate{0.0f};
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
    };

    // Runs the user's GLSL function on every particle: what it returns moves the particle.
    class CodeParticleAffector : public ParticleAffectorNodeBase
    {
    public:
        static const char* const DEFAULT_SOURCE;

        CodeParticleAffector();
        void update(APIBase& api) override;

        AssetRef<ASSET_TYPE_SHADER> m_shader;
        Internal::CodeNodeCommon m_common;
        ParticleAffectorSync m_components;
    };

    // The curl noise and turbulence nodes: a noise field of a scale that moves at a speed.
    class NoiseParticleAffectorNodeBase : public ParticleAffectorNodeBase
    {
    public:
        explicit NoiseParticleAffectorNodeBase(const TypeRecord* type);

        // The base values and both noise values, each at least 0.
        void writeNoiseFields(Particles::NoiseParticleAffectorBase& affector, const glm::mat4& transform) const;

        float m_noiseScale = 1.0f;
        float m_noiseSpeed = 1.0f;
    };

    class CurlNoiseParticleAffector : public NoiseParticleAffectorNodeBase
    {
    public:
        CurlNoiseParticleAffector();
        void update(APIBase& api) override;

        ParticleAffectorSync m_components;
    };

    class TurbulenceParticleAffector : public NoiseParticleAffectorNodeBase
    {
    public:
        TurbulenceParticleAffector();
        void update(APIBase& api) override;

        ParticleAffectorSync m_components;
    };

    // Pulls particles towards the surfaces of the meshes of the linked geometry nodes.
    class MeshParticleAffector : public ParticleAffectorNodeBase
    {
    public:
        MeshParticleAffector();
        void update(APIBase& api) override;

        bool m_normalizeByArea = true;
        float m_seed = 0.0f;
        NodeRef<NODE_SYSTEM_GEOMETRY> m_meshes{NODE_REF_MODE_MULTIPLE};
        // The instances of the linked geometry nodes, gathered every update.
        std::vector<ObjectRef<Instance>> m_instances;
        ParticleAffectorSync m_components;
    };

    // Makes a fluid of the particles, inside the box of a linked scene node or without bounds.
    class SPHParticleAffector : public ParticleAffectorNodeBase
    {
    public:
        // A type of its own, so the byte count is shown, never stored.
        struct DataSize
        {
            uint64 m_bytes = 0;
        };

        SPHParticleAffector();
        void update(APIBase& api) override;

        // The world box of the linked bounding-box node while it is enabled; both corners 0,
        // which the solver reads as no box, otherwise.
        void getSimulationBounds(const APIBase& api, glm::vec3& minBounds, glm::vec3& maxBounds) const;
        // The bytes of the solver's own buffers and of its grid's.
        static uint64 GetSolverMemoryUsage(const Particles::Internal::SPHSolver& solver);

        float m_smoothingRadius = 0.1f;
        float m_pressureScale = 5.0f;
        float m_restDensity = 1.0f;
        float m_viscosity = 50.0f;
        glm::vec3 m_gravity{0.0f, -9.8f, 0.0f};
        // The solvers of all the node's components, recomputed every update.
        DataSize m_dataSize;
        bool m_debugParticleGrid = false;
        NodeRef<NODE_SYSTEM_SCENE> m_boundingBox{NODE_REF_MODE_SINGLE};
        ParticleAffectorSync m_components;
    };

    class VelocityParticleAffector : public ParticleAffectorNodeBase
    {
    public:
        VelocityParticleAffector();
        void update(APIBase& api) override;

        ParticleAffectorSync m_components;
    };

    class VortexParticleAffector : public ParticleAffectorNodeBase
    {
    public:
        VortexParticleAffector();
        void update(APIBase& api) override;

        ParticleAffectorSync m_components;
    };

    // The base of the particle shader nodes: how the shader's colour is blended into the
    // particles'. The image and lighting shaders do without some of the settings; their
    // components still receive the defaults.
    class ParticleShaderNodeBase : public ParticleComponentNodeBase
    {
    public:
        explicit ParticleShaderNodeBase(const TypeRecord* type);

        // Writes the blend settings into the component: intensity at least 0, amount within
        // [0, 1].
        void writeShaderFields(Particles::ParticleShaderBase& shader) const;
        // Replaces the component's colour ramp with the generator nodes, in their order.
        static void WriteGenerators(Particles::ParticleShaderBase& shader, const std::vector<NodeBase*>& generators);

        bool m_useAlphaAsBlendMask = false;
        float m_intensity = 1.0f;
        Compositing::Internal::BlendMode m_blendMode = Compositing::Internal::BLEND_MODE_MULTIPLY;
        float m_blendAmount = 1.0f;
        uint m_blendChannels = 15;
    };

    class DensityParticleShader : public ParticleShaderNodeBase
    {
    public:
        // Types of their own, so the cell size is stored as text without animation switches and
        // the byte count is shown, never stored.
        struct CellSize
        {
            float m_value = 0.1f;
        };
        struct DataSize
        {
            uint64 m_bytes = 0;
        };

        DensityParticleShader();
        void update(APIBase& api) override;

        float m_densityScale = 1.0f;
        bool m_invertDensity = false;
        CellSize m_cellSize;
        float m_blurFalloff = 9.0f;
        bool m_debugParticleVolume = false;
        // The volumes of all the node's components, recomputed every update.
        DataSize m_dataSize;
        NodeRef<NODE_SYSTEM_GENERATORS> m_colorRamp{NODE_REF_MODE_SINGLE};
        std::vector<NodeBase*> m_generatorNodes;
        ParticleShaderSync m_components;
    };

    class DistanceParticleShader : public ParticleShaderNodeBase
    {
    public:
        DistanceParticleShader();
        void update(APIBase& api) override;

        Particles::ParticleShaderBase::ShadingType m_shadingType =
            Particles::ParticleShaderBase::SHADING_TYPE_INITIAL_POSITION;
        Particles::DistanceParticleShader::DistanceMode m_distanceMode =
            Particles::DistanceParticleShader::DISTANCE_MODE_POINT;
        float m_distancePower = 1.0f;
        float m_distanceScale = 1.0f;
        bool m_invertDistance = false;
        glm::vec3 m_translate{0.0f};
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
        NodeRef<NODE_SYSTEM_GENERATORS> m_colorRamp{NODE_REF_MODE_MULTIPLE};
        std::vector<NodeBase*> m_generatorNodes;
        ParticleShaderSync m_components;
    };

    class ImageParticleShader : public ParticleShaderNodeBase
    {
    public:
        ImageParticleShader();
        void update(APIBase& api) override;

        // Places the particles in the image plane's frame: the node's transform undone part by
        // part, with each scale kept away from 0.
        glm::mat4 getPlacement() const;

        NodeRef<NODE_SYSTEM_TEXTURING> m_texture{NODE_REF_MODE_SINGLE};
        Particles::ParticleShaderBase::ShadingType m_shadingType =
            Particles::ParticleShaderBase::SHADING_TYPE_INITIAL_POSITION;
        Particles::ImageParticleShader::WrapMode m_wrapModeX = Particles::ImageParticleShader::WRAP_MODE_REPEAT;
        Particles::ImageParticleShader::WrapMode m_wrapModeY = Particles::ImageParticleShader::WRAP_MODE_REPEAT;
        glm::vec3 m_translate{0.0f};
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
        ParticleShaderSync m_components;
    };

    class LightingParticleShader : public ParticleShaderNodeBase
    {
    public:
        struct CellSize
        {
            float m_value = 0.1f;
        };
        struct DataSize
        {
            uint64 m_bytes = 0;
        };

        LightingParticleShader();
        void update(APIBase& api) override;

        NodeRef<NODE_SYSTEM_LIGHTING> m_lights{NODE_REF_MODE_MULTIPLE};
        glm::vec3 m_ambientColor{1.0f};
        float m_ambientIntensity = 0.0f;
        float m_absorbance = 0.5f;
        float m_absorbanceScaleForParticles = 1.0f;
        float m_absorbanceScaleForGeometry = 1.0f;
        CellSize m_cellSize;
        float m_blurFalloff = 9.0f;
        bool m_debugParticleVolume = false;
        DataSize m_dataSize;
        // The live lights of the linked light nodes, in link order, gathered every update.
        std::vector<ObjectRef<Light>> m_lightObjects;
        ParticleShaderSync m_components;
    };

    class PropertyParticleShader : public ParticleShaderNodeBase
    {
    public:
        PropertyParticleShader();
        void update(APIBase& api) override;

        Particles::PropertyParticleShader::PropertyType m_propertyType =
            Particles::PropertyParticleShader::PROPERTY_TYPE_AGE;
        bool m_invertProperty = false;
        bool m_normalizeAgeProperty = true;
        float m_propertyScale = 1.0f;
        NodeRef<NODE_SYSTEM_GENERATORS> m_colorRamp{NODE_REF_MODE_MULTIPLE};
        std::vector<NodeBase*> m_generatorNodes;
        ParticleShaderSync m_components;
    };

    class LineParticleRenderer : public ParticleComponentNodeBase
    {
    public:
        LineParticleRenderer();
        void update(APIBase& api) override;

        float m_cellSize = 0.1f;
        uint m_linesPerParticle = 8;
        float m_lineConnectionAlpha = 0.05f;
        float m_lineConnectionAlphaVariance = 0.0f;
        float m_lineConnectionLife = 1.0f;
        float m_lineConnectionLifeVariance = 0.0f;
        ParticleRendererSync m_components;
    };

    class PointParticleRenderer : public ParticleComponentNodeBase
    {
    public:
        PointParticleRenderer();
        void update(APIBase& api) override;

        float m_blobSmoothness = 5.0f;
        float m_particleSize = 2.0f;
        float m_particleSizeVariance = 0.0f;
        glm::vec2 m_spriteSheetDims{1.0f};
        NodeRef<NODE_SYSTEM_TEXTURING> m_texture{NODE_REF_MODE_SINGLE};
        ParticleRendererSync m_components;
    };
}

// The particle nodes' custom editors: each takes the property's value and returns true when the
// user changed it.
namespace Runtime::Internal
{
    // The capacities the particle system node offers, smallest first.
    inline constexpr uint MAX_PARTICLE_COUNT_PRESETS[] = {
        10,     25,     50,     100,     250,     500,     1000,    2500,    5000,    10000,
        25000,  50000,  100000, 250000,  500000,  1000000, 2500000, 5000000, 10000000,
    };
    inline constexpr uint MAX_PARTICLE_COUNT_PRESET_COUNT = 19;

    // A bool: a "Reset" button that sets it.
    bool EditResetSystem(APIBase& api, void* value, void* userData);
    // A uint32 shown with an apostrophe every three digits; never changed.
    bool EditParticleCount(APIBase& api, void* value, void* userData);
    // A uint32 capacity: a combo of the presets.
    bool EditMaxParticleCount(APIBase& api, void* value, void* userData);
    // The preset the capacity combo shows for a value: the first not below it, and 50 past the
    // largest.
    uint FindMaxParticleCountPreset(uint value);
    // A preset's label, "100'000" for 100000.
    const char* GetMaxParticleCountLabel(uint preset);
    // Four floats c0..c3 of an age curve: a drag of the four, reported once the drag is
    // released, over a plot of the curve within [0, 1].
    bool EditAgeCoefficients(APIBase& api, void* value, void* userData);
    // The cubic Bernstein curve of the four values at the normalised age t.
    float EvaluateAgeCurve(const glm::vec4& coefficients, float t);
    // A shape emitter's shape; a value past "Line" is first stored as "Sphere".
    bool EditEmitterShape(APIBase& api, void* value, void* userData);
    // A mesh emitter's emit mode; a value past "Edges" is first stored as "Triangles".
    bool EditEmitMode(APIBase& api, void* value, void* userData);
    // A bool: a "Toggle grid debug" button that inverts it.
    bool EditGridDebugToggle(APIBase& api, void* value, void* userData);

    // The particle shaders' combos; a value past the list is first stored as the fallback given.
    // A blend mode of the fifteen; past them "Multiply".
    bool EditParticleBlendMode(APIBase& api, void* value, void* userData);
    // "Point" or "Plane"; past them "Point".
    bool EditDistanceMode(APIBase& api, void* value, void* userData);
    // "Clamp", "Repeat" or "Mirror"; past them "Repeat".
    bool EditImageWrapMode(APIBase& api, void* value, void* userData);
    // "Age" or "Velocity length"; past them "Age".
    bool EditPropertyType(APIBase& api, void* value, void* userData);
    // A bool: a "Toggle volume debug" button that inverts it.
    bool EditVolumeDebugToggle(APIBase& api, void* value, void* userData);
}

REFLECT_TYPE(Runtime::ParticleEntityNodeBase, "Runtime::ParticleEntityNodeBase");
REFLECT_TYPE(Runtime::ParticleSystemNode, "Runtime::ParticleSystemNode");
REFLECT_TYPE(Runtime::ParticleEmitterNodeBase, "Runtime::ParticleEmitterNodeBase");
REFLECT_TYPE(Runtime::ShapeParticleEmitter, "Runtime::ShapeParticleEmitter");
REFLECT_TYPE(Runtime::TrailParticleEmitter, "Runtime::TrailParticleEmitter");
REFLECT_TYPE(Runtime::MeshParticleEmitter, "Runtime::MeshParticleEmitter");
REFLECT_TYPE(Runtime::ParticleAffectorNodeBase, "Runtime::ParticleAffectorNodeBase");
REFLECT_TYPE(Runtime::NoiseParticleAffectorNodeBase, "Runtime::NoiseParticleAffectorNodeBase");
REFLECT_TYPE(Runtime::CodeParticleAffector, "Runtime::CodeParticleAffector");
REFLECT_TYPE(Runtime::CurlNoiseParticleAffector, "Runtime::CurlNoiseParticleAffector");
REFLECT_TYPE(Runtime::TurbulenceParticleAffector, "Runtime::TurbulenceParticleAffector");
REFLECT_TYPE(Runtime::MeshParticleAffector, "Runtime::MeshParticleAffector");
REFLECT_TYPE(Runtime::SPHParticleAffector, "Runtime::SPHParticleAffector");
REFLECT_TYPE(Runtime::SPHParticleAffector::DataSize, "Runtime::SPHParticleAffector::DataSize");
REFLECT_TYPE(Runtime::VelocityParticleAffector, "Runtime::VelocityParticleAffector");
REFLECT_TYPE(Runtime::VortexParticleAffector, "Runtime::VortexParticleAffector");
REFLECT_TYPE(Runtime::PointParticleRenderer, "Runtime::PointParticleRenderer");
REFLECT_TYPE(Runtime::ParticleShaderNodeBase, "Runtime::ParticleShaderNodeBase");
REFLECT_TYPE(Runtime::DensityParticleShader, "Runtime::DensityParticleShader");
REFLECT_TYPE(Runtime::DensityParticleShader::CellSize, "Runtime::DensityParticleShader::CellSize");
REFLECT_TYPE(Runtime::DensityParticleShader::DataSize, "Runtime::DensityParticleShader::DataSize");
REFLECT_TYPE(Runtime::DistanceParticleShader, "Runtime::DistanceParticleShader");
REFLECT_TYPE(Runtime::ImageParticleShader, "Runtime::ImageParticleShader");
REFLECT_TYPE(Runtime::LightingParticleShader, "Runtime::LightingParticleShader");
REFLECT_TYPE(Runtime::LightingParticleShader::CellSize, "Runtime::LightingParticleShader::CellSize");
REFLECT_TYPE(Runtime::LightingParticleShader::DataSize, "Runtime::LightingParticleShader::DataSize");
REFLECT_TYPE(Runtime::PropertyParticleShader, "Runtime::PropertyParticleShader");
REFLECT_TYPE(Runtime::LineParticleRenderer, "Runtime::LineParticleRenderer");
