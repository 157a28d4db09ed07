#pragma once

#include "Scene.h"
#include "System/EntityComponents.h"
#include "System/GeneratorReferences.h"

#include <glm/vec3.hpp>

namespace Geometry
{
    class GeometrySystem;

    // Only a generator whose snippet has content takes part; others are neither counted nor used.
    bool IsValidGenerator(const System::GeneratorReference& generator);

    // The base of the components that generate or displace a mesh. The node that made it writes
    // its fields every frame before the geometry update and gives it up by clearing m_entity.
    class MeshComponentBase : public System::EntityComponentBase<Mesh>
    {
    public:
        MeshComponentBase(const TypeRecord* typeRecord, const ObjectRef<Mesh>& entity, GeometrySystem* system);

        bool addGenerator(Rendering::Shader* shader, Procedurals::Internal::Bindings* bindings,
                          Rendering::Shader* slopeShader = nullptr)
        {
            return m_generators.add(shader, bindings, slopeShader);
        }
        uint countValidGenerators() const;

        GeometrySystem* m_system;
        // The scene whose Mesh pool holds the entity; null when none does.
        Scene* m_scene;
        System::GeneratorReferenceList m_generators;
    };

    // Produces the triangles of its mesh.
    class MeshGeneratorBase : public MeshComponentBase
    {
    public:
        using MeshComponentBase::MeshComponentBase;

        virtual ErrorCode generate(Scene& scene) = 0;
    };

    // Moves the vertices of an existing mesh, or cuts it out while it is drawn.
    class MeshDisplacerBase : public MeshComponentBase
    {
    public:
        enum Mode : uint
        {
            MODE_POSITION = 0,
            MODE_NORMAL = 1,
            MODE_UV = 2,
        };

        using MeshComponentBase::MeshComponentBase;

        virtual ErrorCode displace(Scene& scene) = 0;

        uint m_mode = MODE_POSITION;
        float m_blendAmount = 1.0f;
        float m_displaceAmount = 1.0f;
        glm::vec3 m_translate{0.0f};
        // Degrees.
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
    };
}

REFLECT_TYPE(Geometry::MeshComponentBase, "Geometry::MeshComponentBase");
REFLECT_TYPE(Geometry::MeshGeneratorBase, "Geometry::MeshGeneratorBase");
REFLECT_TYPE(Geometry::MeshDisplacerBase, "Geometry::MeshDisplacerBase");
REFLECT_TYPE(Geometry::MeshDisplacerBase::Mode, "Geometry::MeshDisplacerBase::Mode");
