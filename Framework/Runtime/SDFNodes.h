#pragma once

#include "Procedurals/ProceduralComponents.h"
#include "Runtime/ComponentSync.h"
#include "Runtime/Internal/CodeNodeCommon.h"
#include "Runtime/NodeFamilies.h"
#include "Runtime/Runtime.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <string>
#include <vector>

namespace Runtime
{
    // How the SDF component nodes keep their components: one procedural component per linked
    // node of the procedural system, on that node's procedural object. Component nodes own an
    // object too, so a component linked to another component node becomes a child of its
    // components.
    struct ProceduralFamily
    {
        using SystemType = Procedurals::ProceduralSystem;
        using EntityType = Procedural;
        using ComponentBase = Procedurals::ProceduralComponentBase;
        static constexpr NodeSystem NODE_SYSTEM = NODE_SYSTEM_PROCEDURALS;
        static constexpr bool LINKS_ANY_KIND = true;

        static SystemType& GetSystem(APIBase& api) { return api.m_proceduralSystem; }
        static ObjectRef<Procedural> GetEntity(NodeBase& node)
        {
            const ProceduralNodeBase* procedural = node.asProceduralNode();
            return procedural ? procedural->m_procedural : ObjectRef<Procedural>();
        }
        static const SparseArray<ComponentList>& GetLists(const SystemType& system) { return system.m_componentLists; }
        template <typename T>
        static T* AddComponent(SystemType& system, const ObjectRef<Procedural>& entity)
        {
            return system.addComponent<T>(entity);
        }
    };

    // The root of a distance-field tree: a procedural object that the procedural system gives the
    // compiled function of the components attached to it.
    class SDFNode : public ProceduralNodeBase
    {
    public:
        SDFNode();
        ~SDFNode();

        void update(APIBase& api) override;

        NodeRefBase m_links{NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE_ALT};
    };

    // The base of the SDF component nodes: how each of their components combines with its parent
    // (CSG), whether its distance is inverted, and where it sits.
    class ProceduralComponentNodeBase : public ProceduralNodeBase
    {
    public:
        using CSG = Procedurals::ProceduralComponentBase::CSG;

        explicit ProceduralComponentNodeBase(const TypeRecord* type);
        ~ProceduralComponentNodeBase();

        // Keeps one component of type T on the object of every linked node of the procedural
        // system and writes the common values into each; gives up the rest. A disabled node keeps
        // none.
        template <typename T>
        void syncComponents(APIBase& api)
        {
            m_components.sync<T>(*this, api, [this](T& component) { writeComponent(component); });
        }

        // Calls write(T&) on every component, in ascending key order.
        template <typename T, typename Write>
        void forEachComponent(Write&& write)
        {
            for (auto& entry : m_components.m_components)
                write(*static_cast<T*>(entry.second.m_component));
        }

        // The common values, with the smoothing at least 0 and the morph within [0, 1] (a NaN
        // smoothing as 0, a NaN morph as 1); the node's own object holds the component's children.
        void writeComponent(Procedurals::ProceduralComponentBase& component) const;

        // The CSG combo; a stored value past the eight operations is first reset to "Union".
        static bool EditCSG(APIBase& api, void* value, void* userData);
        // The custom blend code, read-only in another frame colour unless the operation is
        // "Custom code"; the user data is the node.
        static bool EditCustomCode(APIBase& api, void* value, void* node);

        CSG m_csg = Procedurals::ProceduralComponentBase::CSG_UNION;
        std::string m_csgCustomCode = "return min(d1, d2);";
        float m_smoothingAmount = 1.0f;
        float m_morphAmount = 0.5f;
        bool m_invertSignedDistance = false;
        glm::vec3 m_translate{0.0f};
        // Degrees.
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
        ComponentSync<ProceduralFamily> m_components;
    };

    class ShapeSDFGenerator : public ProceduralComponentNodeBase
    {
    public:
        using Shape = Procedurals::ShapeProceduralComponent::Shape;

        ShapeSDFGenerator();
        void update(APIBase& api) override;

        // The shape combo; a stored value past the six shapes is first reset to "Sphere".
        static bool EditShape(APIBase& api, void* value, void* userData);

        Shape m_shape = Procedurals::ShapeProceduralComponent::SHAPE_SPHERE;
        float m_boxSize = 1.0f;
        glm::vec4 m_plane{0.0f, 1.0f, 0.0f, 0.0f};
        float m_sphereSize = 1.0f;
        glm::vec2 m_cylinderSize{1.0f, 1.0f};
        float m_octahedronSize = 1.0f;
        glm::vec2 m_torusSize{0.25f, 1.0f};
    };

    class CodeSDFGenerator : public ProceduralComponentNodeBase
    {
    public:
        static const char* const DEFAULT_SOURCE;

        CodeSDFGenerator();
        void update(APIBase& api) override;

        AssetRef<ASSET_TYPE_SHADER> m_shader;
        Internal::CodeNodeCommon m_common;
    };

    // The distance field of the meshes of the linked geometry nodes.
    class MeshSDFGenerator : public ProceduralComponentNodeBase
    {
    public:
        MeshSDFGenerator();
        ~MeshSDFGenerator();
        void update(APIBase& api) override;

        // The pass count as an integer input with steps 1 and 100, kept within 0 to 5.
        static bool EditJFAPassCount(APIBase& api, void* value, void* userData);

        NodeRef<NODE_SYSTEM_GEOMETRY> m_meshes{NODE_REF_MODE_MULTIPLE};
        // The instances of the linked nodes, gathered in this update.
        std::vector<ObjectRef<Instance>> m_instances;
        uint m_jfaPassCount = 0;
        float m_meshSmoothing = 0.0f;
        float m_boundingBoxExpand = 5.0f;
        bool m_cacheSignedDistance = false;
        bool m_filterSDFLeaks = false;
        glm::uvec3 m_gridResolution{128, 128, 128};
    };

    // Metaballs around the particles of the linked particle nodes.
    class ParticlesSDFGenerator : public ProceduralComponentNodeBase
    {
    public:
        using ParticleSource = Procedurals::ParticlesProceduralComponent::ParticleSource;

        ParticlesSDFGenerator();
        ~ParticlesSDFGenerator();
        void update(APIBase& api) override;

        NodeRef<NODE_SYSTEM_PARTICLES> m_emitters{NODE_REF_MODE_MULTIPLE};
        float m_metaballRadius = 0.1f;
        float m_metaballSmoothness = 1.0f;
        // The sources gathered in this update.
        std::vector<ParticleSource> m_sources;

    private:
        void gatherSources(APIBase& api);
    };

    // A group without surface of its own.
    class EmptySDFGenerator : public ProceduralComponentNodeBase
    {
    public:
        EmptySDFGenerator();
        void update(APIBase& api) override;
    };

    // Moves the space of its children along curl noise.
    class CurlSDFDisplacer : public ProceduralComponentNodeBase
    {
    public:
        CurlSDFDisplacer();
        void update(APIBase& api) override;

        float m_curlAmount = 1.0f;
        glm::vec3 m_curlMotion{0.0f};
        glm::vec3 m_curlScale{1.0f};
        glm::vec3 m_curlSize{1.0f};
    };

    // Twists the space of its children about the vertical axis.
    class TwistSDFDisplacer : public ProceduralComponentNodeBase
    {
    public:
        TwistSDFDisplacer();
        void update(APIBase& api) override;

        float m_twistAmount = 10.0f;
    };
}

REFLECT_TYPE(Runtime::SDFNode, "Runtime::SDFNode");
REFLECT_TYPE(Runtime::ProceduralComponentNodeBase, "Runtime::ProceduralComponentNodeBase");
REFLECT_TYPE(Runtime::ShapeSDFGenerator, "Runtime::ShapeSDFGenerator");
REFLECT_TYPE(Runtime::CodeSDFGenerator, "Runtime::CodeSDFGenerator");
REFLECT_TYPE(Runtime::MeshSDFGenerator, "Runtime::MeshSDFGenerator");
REFLECT_TYPE(Runtime::ParticlesSDFGenerator, "Runtime::ParticlesSDFGenerator");
REFLECT_TYPE(Runtime::EmptySDFGenerator, "Runtime::EmptySDFGenerator");
REFLECT_TYPE(Runtime::CurlSDFDisplacer, "Runtime::CurlSDFDisplacer");
REFLECT_TYPE(Runtime::TwistSDFDisplacer, "Runtime::TwistSDFDisplacer");
