#pragma once

#include "Compositing/CompositingSystem.h"
#include "Runtime/ComponentSync.h"
#include "Runtime/Internal/CodeNodeCommon.h"
#include "Runtime/ShadingNodes.h"
#include "Shading/MaterialComponents.h"

#include <glm/vec3.hpp>

#include <vector>

namespace Runtime
{
    // How the shading component nodes keep their components: one material component per linked
    // material node, on that node's Material.
    struct ShadingFamily
    {
        using SystemType = Shading::ShadingSystem;
        using EntityType = Material;
        using ComponentBase = Shading::MaterialComponentBase;
        static constexpr NodeSystem NODE_SYSTEM = NODE_SYSTEM_SHADING;

        static SystemType& GetSystem(APIBase& api) { return api.m_shadingSystem; }
        static ObjectRef<Material> GetEntity(NodeBase& node)
        {
            return static_cast<ShadingEntityNodeBase&>(node).m_object;
        }
        static const SparseArray<ComponentList>& GetLists(const SystemType& system) { return system.m_componentLists; }
        template <typename T>
        static T* AddComponent(SystemType& system, const ObjectRef<Material>& entity)
        {
            return system.addComponent<T>(entity);
        }
    };

    // The base of the shading component nodes: where a component takes its coordinate from, how
    // it places it, and how its colour blends into which channels of the linked materials.
    class ShadingComponentNodeBase : public NodeBase
    {
    public:
        explicit ShadingComponentNodeBase(const TypeRecord* type);

        // Keeps one component of type T on every linked material and writes the base values into
        // each: order key, mode, blend settings (the amount within [0, 1]), channels and placement.
        template <typename T>
        void syncComponents(APIBase& api)
        {
            m_components.sync<T>(*this, api, [this](T& component) { copyBaseValues(component); });
        }

        // Calls write(T&) on every component, in ascending key order.
        template <typename T, typename Write>
        void forEachComponent(Write&& write)
        {
            for (auto& entry : m_components.m_components)
                write(*static_cast<T*>(entry.second.m_component));
        }

        void copyBaseValues(Shading::MaterialComponentBase& component) const;

        // The custom editors of the base: the coordinate mode, and the output-channel mask with
        // "All", "None" and a box per channel in two columns.
        static bool EditMode(APIBase& api, void* value, void* userData);
        static bool EditOutputChannels(APIBase& api, void* value, void* userData);

        Shading::MaterialComponentBase::Mode m_mode = Shading::MaterialComponentBase::MODE_LOCAL;
        Compositing::Internal::BlendMode m_blendMode = Compositing::Internal::BLEND_MODE_REPLACE;
        float m_blendAmount = 1.0f;
        uint m_blendChannels = 7;
        uint m_outputChannels = Shading::MaterialComponentBase::OUTPUT_CHANNEL_ALBEDO;
        bool m_useShadingLayerAsBlendMask = false;
        glm::vec3 m_translate{0.0f};
        // Degrees.
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
        ComponentSync<ShadingFamily> m_components;
    };

    // The base of the nodes whose components run a list of generators: the enabled generator
    // nodes of a link list, gathered each frame in priority order.
    class GeneratorShadingNodeBase : public ShadingComponentNodeBase
    {
    public:
        using ShadingComponentNodeBase::ShadingComponentNodeBase;

        // Gathers the generators of the links and hands the component their snippets and tables.
        void gatherGenerators(APIBase& api, NodeRefBase& links);
        void writeGenerators(Shading::MaterialComponentBase& component) const;

        std::vector<NodeBase*> m_generatorNodes;
    };

    class ColorShadingNode : public ShadingComponentNodeBase
    {
    public:
        ColorShadingNode();
        void update(APIBase& api) override;

        glm::vec3 m_color{1.0f};
    };

    class ConstantShadingNode : public ShadingComponentNodeBase
    {
    public:
        ConstantShadingNode();
        void update(APIBase& api) override;

        float m_constant = 1.0f;
    };

    class FractalNoiseShadingNode : public GeneratorShadingNodeBase
    {
    public:
        FractalNoiseShadingNode();
        void update(APIBase& api) override;

        NodeRef<NODE_SYSTEM_GENERATORS> m_colorRamp{NODE_REF_MODE_MULTIPLE};
        uint m_numOctaves = 3;
    };

    class GradientShadingNode : public GeneratorShadingNodeBase
    {
    public:
        GradientShadingNode();
        void update(APIBase& api) override;

        bool m_grayscaleGradient = false;
        bool m_invertGradient = false;
        Shading::GradientMaterialComponent::GradientMode m_gradientMode =
            Shading::GradientMaterialComponent::GRADIENT_MODE_CLAMP;
        float m_power = 1.0f;
        float m_multiply = 1.0f;
        float m_offset = 0.0f;
        NodeRef<NODE_SYSTEM_GENERATORS> m_colorRamp{NODE_REF_MODE_MULTIPLE};
    };

    // User GLSL, void main(Surface surface, inout Material material), run per pixel on the
    // material; its bindings become the component's parameters.
    class CodeShadingNode : public ShadingComponentNodeBase
    {
    public:
        static const char* const DEFAULT_SOURCE;

        CodeShadingNode();
        void update(APIBase& api) override;

        AssetRef<ASSET_TYPE_SHADER> m_shader;
        Internal::CodeNodeCommon m_common;
    };

    class DomainWarpingNode : public ShadingComponentNodeBase
    {
    public:
        DomainWarpingNode();
        void update(APIBase& api) override;
    };

    class ImageShadingNode : public GeneratorShadingNodeBase
    {
    public:
        ImageShadingNode();
        void update(APIBase& api) override;

        NodeRef<NODE_SYSTEM_TEXTURING> m_texture{NODE_REF_MODE_SINGLE};
        NodeRef<NODE_SYSTEM_GENERATORS> m_generators{NODE_REF_MODE_MULTIPLE};
        float m_power = 1.0f;
        float m_multiply = 1.0f;
        float m_offset = 0.0f;
    };

    class SliceCombinerShadingNode : public ShadingComponentNodeBase
    {
    public:
        SliceCombinerShadingNode();
        void update(APIBase& api) override;

        NodeRef<NODE_SYSTEM_SHADING> m_material{NODE_REF_MODE_SINGLE};
    };

    class StochasticTileNode : public ShadingComponentNodeBase
    {
    public:
        StochasticTileNode();
        void update(APIBase& api) override;

        NodeRef<NODE_SYSTEM_TEXTURING> m_texture{NODE_REF_MODE_SINGLE};
    };

    class TriplanarMappingNode : public ShadingComponentNodeBase
    {
    public:
        TriplanarMappingNode();
        void update(APIBase& api) override;

        NodeRef<NODE_SYSTEM_TEXTURING> m_texture{NODE_REF_MODE_SINGLE};
        float m_sharpness = 3.0f;
    };

    class VoronoiCellsNode : public GeneratorShadingNodeBase
    {
    public:
        VoronoiCellsNode();
        void update(APIBase& api) override;

        static bool EditNoiseMode(APIBase& api, void* value, void* userData);

        Shading::VoronoiCellsMaterialComponent::NoiseMode m_noiseMode =
            Shading::VoronoiCellsMaterialComponent::NOISE_MODE_CELLS;
        float m_noisePower = 1.0f;
        float m_noiseOffset = 0.0f;
        float m_noiseThreshold = 0.0f;
        // A single link: a second generator replaces the first.
        NodeRef<NODE_SYSTEM_GENERATORS> m_colorRamp{NODE_REF_MODE_SINGLE};
    };

    // The material of a material node linked through the single link: the empty handle without
    // link, node or material.
    ObjectRef<Material> GetLinkedMaterial(const APIBase& api, const NodeRefBase& link);
}

REFLECT_TYPE(Runtime::ShadingComponentNodeBase, "Runtime::ShadingComponentNodeBase");
REFLECT_TYPE(Runtime::GeneratorShadingNodeBase, "Runtime::GeneratorShadingNodeBase");
REFLECT_TYPE(Runtime::ColorShadingNode, "Runtime::ColorShadingNode");
REFLECT_TYPE(Runtime::ConstantShadingNode, "Runtime::ConstantShadingNode");
REFLECT_TYPE(Runtime::FractalNoiseShadingNode, "Runtime::FractalNoiseShadingNode");
REFLECT_TYPE(Runtime::GradientShadingNode, "Runtime::GradientShadingNode");
REFLECT_TYPE(Runtime::CodeShadingNode, "Runtime::CodeShadingNode");
REFLECT_TYPE(Runtime::DomainWarpingNode, "Runtime::DomainWarpingNode");
REFLECT_TYPE(Runtime::ImageShadingNode, "Runtime::ImageShadingNode");
REFLECT_TYPE(Runtime::SliceCombinerShadingNode, "Runtime::SliceCombinerShadingNode");
REFLECT_TYPE(Runtime::StochasticTileNode, "Runtime::StochasticTileNode");
REFLECT_TYPE(Runtime::TriplanarMappingNode, "Runtime::TriplanarMappingNode");
REFLECT_TYPE(Runtime::VoronoiCellsNode, "Runtime::VoronoiCellsNode");
