#pragma once

#include "Compositing/CompositingSystem.h"
#include "Runtime/Asset.h"
#include "Runtime/ComponentSync.h"
#include "Runtime/Internal/CodeNodeCommon.h"
#include "Runtime/NodeFamilies.h"
#include "Texturing/TextureFilters.h"
#include "Texturing/TexturingSystem.h"

#include <glm/vec4.hpp>

#include <algorithm>

namespace Runtime
{
    // How the filter nodes keep their components: one filter per linked texture node, on that
    // node's own texture, which asking for it creates.
    struct TexturingFamily
    {
        using SystemType = Texturing::TexturingSystem;
        using EntityType = Texture;
        using ComponentBase = Texturing::TextureComponentBase;
        static constexpr NodeSystem NODE_SYSTEM = NODE_SYSTEM_TEXTURING;

        static SystemType& GetSystem(APIBase& api) { return api.m_texturingSystem; }
        static ObjectRef<Texture> GetEntity(NodeBase& node)
        {
            return static_cast<TexturingEntityNodeBase&>(node).getTextureObject();
        }
        static const SparseArray<ComponentList>& GetLists(const SystemType& system) { return system.m_filterLists; }
        template <typename T>
        static T* AddComponent(SystemType& system, const ObjectRef<Texture>& entity)
        {
            return system.addComponent<T>(entity);
        }
        // The system also forgets the texture's alias and kept texels.
        static void Release(SystemType& system, ComponentBase& component) { system.releaseComponent(&component); }
    };

    class TextureNode : public TexturingEntityNodeBase
    {
    public:
        enum TextureSize : uint
        {
            TEXTURE_SIZE_DEFAULT = 0,
            TEXTURE_SIZE_512 = 1,
            TEXTURE_SIZE_1024 = 2,
            TEXTURE_SIZE_2048 = 3,
            TEXTURE_SIZE_4096 = 4,
        };
        // The side of "<default>" without a source.
        static constexpr uint DEFAULT_SIDE = 1024;

        TextureNode();
        void update(APIBase& api) override;

        // The square side of the setting; "<default>" and values past the list give 1024.
        static uint GetSide(TextureSize size);
        static bool EditTextureSize(APIBase& api, void* value, void* userData);
        static bool EditTextureDimensions(APIBase& api, void* value, void* userData);

        AssetRef<ASSET_TYPE_TEXTURE> m_texture;
        TextureSize m_textureSize = TEXTURE_SIZE_DEFAULT;
        // The side of the texture the node exposes; shown, never stored.
        uint m_textureDimensions = 0;
    };

    class VideoNode : public TexturingEntityNodeBase
    {
    public:
        VideoNode();
        void update(APIBase& api) override;

        AssetRef<ASSET_TYPE_VIDEO> m_video;
        bool m_flipVideo = false;
    };

    // The base of the filter nodes: how each filter blends its result into the linked textures.
    class TexturingComponentNodeBase : public NodeBase
    {
    public:
        explicit TexturingComponentNodeBase(const TypeRecord* type);

        // Keeps one filter of type T on the own texture of every linked texture node and writes
        // the base values into each: mask, order key, mode, amount within [0, 1] and channels;
        // then copy(T&) writes the type's own.
        template <typename T, typename Copy>
        void syncComponents(APIBase& api, Copy&& copy)
        {
            // A disabled filter node still makes its texture nodes keep their own textures.
            if (!m_isEnabled)
                requestLinkedTextures(api);
            const ObjectRef<Texture> mask = getLinkedTexture(api, m_blendMask);
            m_components.sync<T>(*this, api, [&](T& filter) {
                filter.m_blendMask = mask;
                filter.m_blendMode = m_blendMode;
                filter.m_blendAmount = std::clamp(m_blendAmount, 0.0f, 1.0f);
                filter.m_blendChannels = m_blendChannels;
                copy(filter);
            });
        }

        // The texture the single link's texture node exposes; empty without one, for a node of
        // another kind, and for an own texture that no longer resolves.
        static ObjectRef<Texture> getLinkedTexture(const APIBase& api, const NodeRefBase& link);

        Compositing::Internal::BlendMode m_blendMode = Compositing::Internal::BLEND_MODE_REPLACE;
        float m_blendAmount = 1.0f;
        uint m_blendChannels = 7;
        NodeRef<NODE_SYSTEM_TEXTURING> m_blendMask{NODE_REF_MODE_SINGLE};
        ComponentSync<TexturingFamily> m_components;

    private:
        void requestLinkedTextures(APIBase& api);
    };

    class BlendTextureNode : public TexturingComponentNodeBase
    {
    public:
        BlendTextureNode();
        void update(APIBase& api) override;

        NodeRef<NODE_SYSTEM_TEXTURING> m_colorTexture{NODE_REF_MODE_SINGLE};
    };

    class CodeTextureNode : public TexturingComponentNodeBase
    {
    public:
        static const char* const DEFAULT_SOURCE;

        CodeTextureNode();
        void update(APIBase& api) override;

        AssetRef<ASSET_TYPE_SHADER> m_shader;
        Internal::CodeNodeCommon m_common;
    };

    class ColorTextureNode : public TexturingComponentNodeBase
    {
    public:
        ColorTextureNode();
        void update(APIBase& api) override;

        glm::vec4 m_color{1.0f};
    };

    class GammaTextureNode : public TexturingComponentNodeBase
    {
    public:
        GammaTextureNode();
        void update(APIBase& api) override;

        float m_gamma = 1.0f;
    };

    class BlurTextureNode : public TexturingComponentNodeBase
    {
    public:
        BlurTextureNode();
        void update(APIBase& api) override;
        static bool EditBlurType(APIBase& api, void* value, void* userData);

        Texturing::BlurFilter::BlurType m_blurType = Texturing::BlurFilter::BLUR_TYPE_BOX;
    };
}

REFLECT_TYPE(Runtime::TextureNode, "Runtime::TextureNode");
REFLECT_TYPE(Runtime::TextureNode::TextureSize, "Runtime::TextureNode::TextureSize");
REFLECT_TYPE(Runtime::VideoNode, "Runtime::VideoNode");
REFLECT_TYPE(Runtime::TexturingComponentNodeBase, "Runtime::TexturingComponentNodeBase");
REFLECT_TYPE(Runtime::BlendTextureNode, "Runtime::BlendTextureNode");
REFLECT_TYPE(Runtime::CodeTextureNode, "Runtime::CodeTextureNode");
REFLECT_TYPE(Runtime::ColorTextureNode, "Runtime::ColorTextureNode");
REFLECT_TYPE(Runtime::GammaTextureNode, "Runtime::GammaTextureNode");
REFLECT_TYPE(Runtime::BlurTextureNode, "Runtime::BlurTextureNode");
REFLECT_TYPE(Texturing::BlurFilter::BlurType, "Texturing::BlurFilter::BlurType");
