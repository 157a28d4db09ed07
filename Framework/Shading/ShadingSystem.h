#pragma once

#include "Memory.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Shading/MaterialComponentBase.h"
#include "SparseArray.h"
#include "System/ComponentList.h"
#include "System/SystemBase.h"

#include <string>
#include <vector>

namespace Shading
{
    class ShadingSystem;

    // Appends the line that blends `color` into one output channel (0 albedo to 5 shading layer).
    void AppendChannelBlend(std::string& text, uint channel);

    namespace Internal
    {
        // The opening of every component snippet: the ShaderBlend overloads, then main up to the
        // transformed coordinate uvw.
        extern const char* const MATERIAL_COMPONENT_PRELUDE;

        // The composition of one material's shader. States live as long as the system.
        struct MaterialShaderState : Procedurals::Internal::SnippetScratch
        {
            MaterialShaderState() = default;
            MaterialShaderState(MaterialShaderState&& other) noexcept = default;
            MaterialShaderState& operator=(MaterialShaderState&&) = delete;
            MaterialShaderState(const MaterialShaderState&) = delete;

            // Merges the snippets of the components into the material's shader and its
            // parameter values.
            void compile(const Material& material);
            // This update's components with a snippet, in order.
            std::vector<MaterialComponentBase*> m_components;
            std::string m_source;
        };
    }

    // Turns the component stack of every material into one material shader each frame: the
    // components are sorted by priority, refreshed, and their snippets merged under unique names
    // into one function that the deferred frame runs for every shaded pixel of the material.
    class ShadingSystem : public System::SystemBase
    {
    public:
        static constexpr uint CAPACITY = 0x8000;

        ShadingSystem();
        ~ShadingSystem() override;

        // A new component of T on the material, or null when the material does not resolve or
        // T's pool is exhausted. Its priority is its position in the material's list.
        template <typename T>
        T* addComponent(const ObjectRef<Material>& entity);

        ErrorCode update(Scene& scene, float elapsedTime) override;
        // Releases every component; the materials this system composed lose their shaders.
        void clear() override;

        // The parallel-for item of the update: composes the shader of one row's material.
        void updateItem(uint row);

        // The materials composed in the last update, keyed by material id; the sets alternate
        // between current and next.
        SparseArray<ObjectRef<Material>> m_ownedMaterials[2];
        uint m_currentSet = 0;
        SparseArray<Internal::MaterialShaderState> m_shaderStates;
        SparseArray<ComponentList> m_componentLists;

    private:
        // Destroys the shaders of the current set's materials and empties both sets.
        void releaseOwnedShaders();
    };

    template <typename T>
    T* ShadingSystem::addComponent(const ObjectRef<Material>& entity)
    {
        const Material* material = entity.resolve();
        if (!material || material->m_id == ObjectBase::NO_ID)
        {
            LOG_ONCE("Cannot attach a component to a NULL entity");
            return nullptr;
        }
        ComponentList* list = m_componentLists.find(material->m_id);
        if (!list)
            list = m_componentLists.insert(material->m_id);
        if (!list)
            return nullptr;
        const uint position = list->m_count;
        T* component = FreeList<T>::Allocate(entity, this);
        if (!component)
            return nullptr;
        if (list->append(component, &FreeList<T>::template Delete<System::ComponentBase>) != ERROR_CODE_NONE)
        {
            FreeList<T>::Delete(component);
            return nullptr;
        }
        component->m_priority = float(position);
        return component;
    }
}

REFLECT_TYPE(Shading::ShadingSystem, "Shading::ShadingSystem");
REFLECT_TYPE(Shading::Internal::MaterialShaderState, "Shading::Internal::MaterialShaderState");
