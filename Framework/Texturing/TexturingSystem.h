#pragma once

#include "PackedFreelist.h"
#include "SparseArray.h"
#include "System/ComponentList.h"
#include "System/SystemBase.h"

struct Texture;

namespace Texturing
{
    class GenerateTextureComponent;

    // Textures generated and filtered on the GPU.
    // So far it keeps the texture generators that the texture nodes attach, without running them.
    class TexturingSystem : public System::SystemBase
    {
    public:
        static constexpr uint LIST_CAPACITY = 0x20000;

        TexturingSystem();

        ErrorCode update(Scene& scene, float elapsedTime) override;
        // Releases every component.
        void clear() override;

        // A new component at the end of the texture's list; null when the texture does not
        // resolve or no memory is left.
        template <typename T>
        T* addComponent(const ObjectRef<Texture>& entity);

        // The generator components of each texture, by the texture's id.
        SparseArray<ComponentList> m_generatorLists;
    };

    template <>
    GenerateTextureComponent* TexturingSystem::addComponent<GenerateTextureComponent>(const ObjectRef<Texture>& entity);
}

REFLECT_TYPE(Texturing::TexturingSystem, "Texturing::TexturingSystem");
