#pragma once

#include "Procedurals/Bindings.h"
#include "Procedurals/Internal/ProceduralState.h"
#include "Rendering/Shader.h"
#include "Scene.h"
#include "SparseArray.h"
#include "System/ComponentList.h"
#include "System/EntityComponents.h"
#include "System/SystemBase.h"

#include <glm/vec3.hpp>

#include <atomic>
#include <string>

namespace Procedurals
{
    class ProceduralSystem;

    // One node of a procedural object's distance-field tree: its own distance snippet, how it
    // blends into what came before it (CSG), and where it sits (transform). The node that made
    // it writes its fields every frame before the system's update, and gives it up by clearing
    // m_entity. m_priority is its place among its object's components.
    class ProceduralComponentBase : public System::EntityComponentBase<Procedural>
    {
    public:
        enum CSG : uint
        {
            CSG_UNION = 0,
            CSG_SUBTRACTION = 1,
            CSG_INTERSECTION = 2,
            CSG_SMOOTH_UNION = 3,
            CSG_SMOOTH_SUBTRACTION = 4,
            CSG_SMOOTH_INTERSECTION = 5,
            CSG_MORPH = 6,
            CSG_CUSTOM_CODE = 7,
        };
        // The built operation before any CSG snippet exists.
        static constexpr uint CSG_NONE = 8;

        ProceduralComponentBase(const TypeRecord* typeRecord, const ObjectRef<Procedural>& entity,
                                ProceduralSystem* system);
        ~ProceduralComponentBase() override;
        ProceduralComponentBase(const ProceduralComponentBase&) = delete;
        ProceduralComponentBase& operator=(const ProceduralComponentBase&) = delete;

        // Writes the kind's snippet where needed and its parameter values.
        virtual ErrorCode update(Scene& scene) = 0;

        // Brings the CSG and transform snippets and their values up to date, then runs update.
        ErrorCode installState(Scene& scene);
        ErrorCode compileCSGShader();
        ErrorCode compileTransformShader();

        // Only a component whose three snippets all have content takes part in its object's
        // distance function.
        bool isValid() const
        {
            return m_shader.m_identifier != 0 && m_csgShader.m_identifier != 0 && m_transformShader.m_identifier != 0;
        }

        // Another procedural object whose components are this one's children.
        ObjectRef<Procedural> m_children;
        ProceduralSystem* m_system;
        // The scene whose Procedural pool holds the entity; null when none does.
        Scene* m_scene;
        CSG m_csg = CSG_UNION;
        // The body of the blend function when m_csg is CSG_CUSTOM_CODE.
        std::string m_csgCustomCode;
        float m_smoothingAmount = 1.0f;
        float m_morphAmount = 0.5f;
        bool m_invertSignedDistance = false;
        glm::vec3 m_translate{0.0f};
        // Euler angles in degrees.
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
        // The distance snippet and its table, written by the concrete kind.
        Rendering::Shader m_shader;
        Internal::Bindings m_bindings;
        // The operation m_csgShader was built for.
        uint m_csgShaderOperation = CSG_NONE;
        Rendering::Shader m_csgShader;
        // The hash of the custom code m_csgShader was built from; 0 for the other operations.
        uint64 m_csgCodeHash = 0;
        Internal::Bindings m_csgBindings;
        Rendering::Shader m_transformShader;
        Internal::Bindings m_transformBindings;
    };

    // Compiles the distance-field components that nodes attach to Procedural objects into one
    // distance function per object, every frame: the components are sorted, prepared on the main
    // thread, and each object's tree is compiled on the thread pool.
    class ProceduralSystem : public System::SystemBase
    {
    public:
        static constexpr uint CAPACITY = 32768;

        ProceduralSystem();
        ~ProceduralSystem() override;

        // A new component of type T at the end of the object's list, or null when the object does
        // not resolve (logged once per T) or T's pool is exhausted. Its order key is its position.
        template <typename T>
        T* addComponent(const ObjectRef<Procedural>& entity);

        ErrorCode update(Scene& scene, float elapsedTime) override;
        // Releases every component; the objects of the last update get the empty function back.
        void clear() override;

        // Tear-down: the scratch buffers shared by every component.
        static ErrorCode ReleaseScratchResources();

        // The parallel-for items of the update: one object's compile, and the emptying of one
        // state after the pass.
        void compileItem(uint row);
        void emptyItem(uint row);

        // The objects that had components in the last update (m_currentSet) and in this one,
        // keyed by the object's global id.
        SparseArray<ObjectRef<Procedural>> m_activeObjects[2];
        uint m_currentSet = 0;
        // By the object's global id.
        SparseArray<Internal::ProceduralState> m_states;
        SparseArray<ComponentList> m_componentLists;
    };

    template <typename T>
    T* ProceduralSystem::addComponent(const ObjectRef<Procedural>& entity)
    {
        static std::atomic<bool> s_logged{false};
        return System::AddEntityComponent<T>(m_componentLists, entity, s_logged, this);
    }
}

REFLECT_TYPE(Procedurals::ProceduralSystem, "Procedurals::ProceduralSystem");
REFLECT_TYPE(Procedurals::ProceduralComponentBase, "Procedurals::ProceduralComponentBase");
REFLECT_TYPE(Procedurals::ProceduralComponentBase::CSG, "Procedurals::ProceduralComponentBase::CSG");
