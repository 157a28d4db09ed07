#pragma once

#include "Compositing/CompositingSystem.h"
#include "Geometry/MeshDisplacers.h"
#include "Runtime/ComponentSync.h"
#include "Runtime/Node.h"

#include <glm/vec3.hpp>

#include <map>
#include <vector>

namespace Geometry
{
    class GeometrySystem;
}

namespace Runtime
{
    // The base of the geometry family's component nodes: the displacer settings that every
    // component on the meshes of the linked geometry nodes receives each frame.
    class GeometryComponentNodeBase : public NodeBase
    {
    public:
        // By the handle id of a mesh, the component kept on it.
        using ComponentMap = std::map<uint, ComponentSlot<Mesh>, std::less<uint>,
                                      FreeListAllocator<std::pair<const uint, ComponentSlot<Mesh>>>>;

        explicit GeometryComponentNodeBase(const TypeRecord* type);
        ~GeometryComponentNodeBase();

        // Keeps one component of type T on every mesh of every linked geometry entity node and
        // writes the base settings into each; gives up the rest. A disabled node keeps none.
        template <typename T>
        void syncComponents(APIBase& api);
        // Gives up every component the system still holds and forgets them all.
        void releaseComponents();

        static bool EditMode(APIBase& api, void* value, void* userData);

        Geometry::GeometrySystem* m_system = nullptr;
        Geometry::MeshDisplacerBase::Mode m_mode = Geometry::MeshDisplacerBase::MODE_POSITION;
        Compositing::Internal::BlendMode m_blendMode = Compositing::Internal::BLEND_MODE_MULTIPLY;
        float m_blendAmount = 1.0f;
        float m_displaceAmount = 1.0f;
        glm::vec3 m_translate{0.0f};
        // Degrees.
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
        NodeRef<NODE_SYSTEM_GENERATORS> m_generators{NODE_REF_MODE_MULTIPLE};
        // The enabled generator nodes of this update, in priority order.
        std::vector<NodeBase*> m_gatheredGenerators;
        ComponentMap m_components;

    protected:
        // The gathered generators' snippets and tables, by address, into the component.
        void writeGenerators(Geometry::MeshComponentBase& component) const;

    private:
        bool holds(const ComponentSlot<Mesh>& slot, uint& position) const;
        void releaseMap(ComponentMap& map);
    };

    // Moves the vertices of the linked meshes by the mean colour of its generator chain.
    class NoiseMeshDisplacer : public GeometryComponentNodeBase
    {
    public:
        NoiseMeshDisplacer();

        void update(APIBase& api) override;
    };

    // Cuts the linked meshes out per pixel by its generator chain.
    class DissolveMeshDisplacer : public GeometryComponentNodeBase
    {
    public:
        DissolveMeshDisplacer();

        void update(APIBase& api) override;

        static bool EditDissolveMode(APIBase& api, void* value, void* userData);

        Geometry::DissolveMeshDisplacer::DissolveMode m_dissolveMode =
            Geometry::DissolveMeshDisplacer::DISSOLVE_MODE_LOCAL_POSITION;
        Geometry::DissolveMeshDisplacer::DissolveWrapMode m_dissolveWrapMode =
            Geometry::DissolveMeshDisplacer::DISSOLVE_WRAP_MODE_CLAMP;
    };
}

REFLECT_TYPE(Runtime::GeometryComponentNodeBase, "Runtime::GeometryComponentNodeBase");
REFLECT_TYPE(Runtime::NoiseMeshDisplacer, "Runtime::NoiseMeshDisplacer");
REFLECT_TYPE(Runtime::DissolveMeshDisplacer, "Runtime::DissolveMeshDisplacer");
