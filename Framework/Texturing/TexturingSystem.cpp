#include "Texturing/TexturingSystem.h"

#include "Scene.h"
#include "Texturing/TextureGenerators.h"

namespace Texturing
{
    namespace
    {
        // Appends a component of type T, made from its freelist, to the entity's list.
        template <typename T>
        T* AddTo(SparseArray<ComponentList>& lists, TexturingSystem& system, const ObjectRef<Texture>& entity)
        {
            const Texture* texture = entity.resolve();
            if (!texture || texture->m_id == ObjectBase::NO_ID)
            {
                LOG_ONCE("Cannot attach a component to a NULL entity");
                return nullptr;
            }
            ComponentList* list = lists.find(texture->m_id);
            if (!list && !(list = lists.insert(texture->m_id)))
                return nullptr;
            T* component = FreeList<T>::Allocate(entity, &system, Scene::FindSceneOf(entity));
            if (!component)
                return nullptr;
            const uint position = list->m_count;
            if (list->append(component, &FreeList<T>::template Delete<System::ComponentBase>) != ERROR_CODE_NONE)
            {
                FreeList<T>::Delete(component);
                return nullptr;
            }
            component->m_priority = float(position);
            return component;
        }
    }

    GenerateTextureComponent::GenerateTextureComponent(const ObjectRef<Texture>& entity, TexturingSystem* system,
                                                       Scene* scene)
        : TextureComponentBase(&TypeRecordOf<GenerateTextureComponent>(), entity, system, scene)
    {
    }

    TexturingSystem::TexturingSystem()
        : SystemBase(&TypeRecordOf<TexturingSystem>())
        , m_generatorLists(LIST_CAPACITY)
    {
    }

    ErrorCode TexturingSystem::update(Scene&, float)
    {
        return ReturnSuccess();
    }

    void TexturingSystem::clear()
    {
        m_generatorLists.clear();
    }

    template <>
    GenerateTextureComponent* TexturingSystem::addComponent<GenerateTextureComponent>(const ObjectRef<Texture>& entity)
    {
        return AddTo<GenerateTextureComponent>(m_generatorLists, *this, entity);
    }
}
