#pragma once

#include "PackedFreelist.h"
#include "System/ComponentBase.h"

class Scene;
struct Texture;

namespace Texturing
{
    class TexturingSystem;

    // The base of the components that a texture carries in the texturing system.
    class TextureComponentBase : public System::ComponentBase
    {
    public:
        TextureComponentBase(const TypeRecord* typeRecord, const ObjectRef<Texture>& entity, TexturingSystem* system,
                             Scene* scene)
            : ComponentBase(typeRecord)
            , m_entity(entity)
            , m_system(system)
            , m_scene(scene)
        {
        }

        ObjectRef<Texture> m_entity;
        TexturingSystem* m_system;
        // The scene whose pool holds the entity, or null.
        Scene* m_scene;
    };

    // Writes a texture's texels from the content of another texture.
    class GenerateTextureComponent : public TextureComponentBase
    {
    public:
        GenerateTextureComponent(const ObjectRef<Texture>& entity, TexturingSystem* system, Scene* scene);

        // Generate once and keep the texels.
        bool m_cacheTexels = false;
        // Whose content is copied into the component's texture.
        ObjectRef<Texture> m_copiedTexture;
    };
}

REFLECT_TYPE(Texturing::TextureComponentBase, "Texturing::TextureComponentBase");
REFLECT_TYPE(Texturing::GenerateTextureComponent, "Texturing::GenerateTextureComponent");
