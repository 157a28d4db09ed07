/*
 * Gives texture and video nodes a Texture object with a generator, and puts filter components
 * behind the filter nodes. An entity node's update finds its source, lets updateObject create what
 * is needed through a creation callback, hands the source to the generator and queues the texture
 * by id. A texture node first releases an object whose size or format no longer fits, so the
 * release has to come before updateObject. Filter nodes own no texture: their updates prepare
 * values and pass a small writer to syncComponents, which applies it to their filters.
 */
#include "Runtime/TexturingNodes.h"

#include "Runtime/GeneratorNodeBase.h"
#include "Runtime/Runtime.h"
#include "Runtime/ShadingNodes.h"
#include "Runtime/SharedEditors.h"
#include "Scene.h"
#include "Texturing/TextureGenerators.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>

namespace Runtime
{
    namespace
    {
        constexpr const char* FILTER_GROUP = "Filter properties";
        // Generated textures without a source have 8 bits per channel and 4 channels.
        constexpr uint GENERATED_BITS_PER_CHANNEL = 8;
        constexpr uint COLOR_CHANNELS = 4;
        // One bit per channel: 1 + 2 + 4 + 8 selects all four.
        constexpr uint ALL_CHANNELS = 15;

        // The asset of the reference, when it is of the type and its first object resolves.
        template <typename T>
        ObjectRef<T> FindAssetObject(const APIBase& api, const AssetRefBase& ref, AssetType type)
        {
            // Has to come before the cast to uint, which would turn -1 into a very large key.
            if (ref.m_id < 0)
                return {};
            const auto found = api.m_project.m_assets.find(uint(ref.m_id));
            if (found == api.m_project.m_assets.end() || found->second.getType() != type)
                return {};
            // Both a missing first object and an invalid reference end as an empty reference, so
            // callers need to test only that.
            const ObjectRef<T>* object = found->second.template getObject<T>(0);
            return object && object->isValid() ? *object : ObjectRef<T>();
        }

        // The creation step of a texture node: the texture and its generator, sized and
        // formatted after the source when it has one.
        void CreateTextureObject(TexturingEntityNodeBase& node, const ObjectRef<Texture>& sourceRef, uint size)
        {
            // This cast holds only because TextureNode::update is the one that passes this
            // function; it must not be handed to updateObject by another node type.
            const auto& textureNode = static_cast<const TextureNode&>(node);
            node.m_ownTexture = node.m_scene->createObject<Texture>();
            if (!node.m_ownTexture.isValid())
                return;
            node.m_generator = node.m_texturingSystem->addComponent<Texturing::GenerateTextureComponent>(node.m_ownTexture);
            if (!node.m_generator)
            {
                LOG_MESSAGE("Failed to create generator for texture object (0x%x: %s)", ERROR_CODE_OUT_OF_MEMORY,
                            GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
                // Takes the new texture out of the scene again, so that none stays behind without
                // a generator to fill it.
                node.m_scene->destroyObject(node.m_ownTexture);
                return;
            }
            Texture& texture = *node.m_ownTexture.resolve();
            const Texture* source = sourceRef.resolve();
            // The source decides the size only under the default setting. An 800x600 source gives
            // an 800x600 texture by default, but 2048x2048 once that size is picked.
            const bool sourceSized = source && textureNode.m_textureSize == TextureNode::TEXTURE_SIZE_DEFAULT;
            texture.m_width = sourceSized ? source->m_width : size;
            texture.m_height = sourceSized ? source->m_height : size;
            texture.m_bitsPerChannel = source ? source->m_bitsPerChannel : GENERATED_BITS_PER_CHANNEL;
            // One channel stays one and any other count becomes four, so a three-channel source
            // gets a four-channel texture. TextureNode::update compares against the same rule; if
            // the two differed, the object would be released on every update.
            texture.m_channels = source && source->m_channels == 1 ? 1 : COLOR_CHANNELS;
        }

        // Takes the source and size only to fit the callback signature shared with
        // CreateTextureObject. It sets no dimensions or format on the new texture.
        void CreateVideoObject(TexturingEntityNodeBase& node, const ObjectRef<Texture>&, uint)
        {
            node.m_ownTexture = node.m_scene->createObject<Texture>();
            if (!node.m_ownTexture.isValid())
                return;
            node.m_generator = node.m_texturingSystem->addComponent<Texturing::GenerateVideoComponent>(node.m_ownTexture);
            if (!node.m_generator)
            {
                LOG_MESSAGE("Failed to create generator for video object (0x%x: %s)", ERROR_CODE_OUT_OF_MEMORY,
                            GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
                node.m_scene->destroyObject(node.m_ownTexture);
            }
        }

        // The properties that the texture and video nodes share, in their order.
        void RegisterEntityProperties(TexturingEntityNodeBase& node)
        {
            Describe(node, node.registerProperty("m_flipTexture", &node.m_flipTexture),
                     "Whether to flip the image vertically.");
            Describe(node, node.registerProperty("m_cacheTexels", &node.m_cacheTexels),
                     "Whether to cache the texture data.");
            Describe(node, node.registerProperty("m_generators", &node.m_generators),
                     "The list of generators to be used.");
            Describe(node, node.registerProperty("m_copiedTexture", &node.m_copiedTexture),
                     "The texture which content is to be copied.");
        }
    }

    // ---- Texture ----

    TextureNode::TextureNode() : TexturingEntityNodeBase(&TypeRecordOf<TextureNode>())
    {
        m_displayName = "Texture";
        m_description = "The texture node represents a link to an imported 2D image.";
        RegisterEntityProperties(*this);
        Describe(*this, registerProperty("m_texture", &m_texture), "The texture asset to be used.");
        Describe(*this, registerProperty("m_textureSize", &m_textureSize), "The size of the texture object.")
            .m_customEdit = &EditTextureSize;
        NodeProperty& dimensions = Describe(*this, registerProperty("m_textureDimensions", &m_textureDimensions),
                                            "The dimensions of the texture object.");
        // Shown as plain text, because the value is worked out anew by each update and an edit
        // would be overwritten.
        dimensions.m_customEdit = &EditTextureDimensions;
        dimensions.m_flags |= PROPERTY_FLAG_TRANSIENT;
    }

    // The 1024x1024 choice has no case of its own: it shares DEFAULT_SIDE with the default setting
    // and with values outside the list.
    uint TextureNode::GetSide(TextureSize size)
    {
        switch (size)
        {
        case TEXTURE_SIZE_512:
            return 512;
        case TEXTURE_SIZE_2048:
            return 2048;
        case TEXTURE_SIZE_4096:
            return 4096;
        default:
            return DEFAULT_SIDE;
        }
    }

    bool TextureNode::EditTextureSize(APIBase& api, void* value, void*)
    {
        // The stored value is the index into this list, so the order has to follow the TextureSize
        // values and the count passed below has to match.
        static const char* const LABELS[] = {"<default>", "512x512", "1024x1024", "2048x2048", "4096x4096"};
        return Internal::EditEnumeration(api, value, LABELS, 5, TEXTURE_SIZE_DEFAULT);
    }

    // Display only: it returns false because it never changes the value. The single stored number
    // is printed twice, so 1024 reads "1024x1024"; two ten-digit numbers, the x and the terminator
    // take 22 of the 32 characters.
    bool TextureNode::EditTextureDimensions(APIBase&, void* value, void*)
    {
        const uint side = *static_cast<const uint*>(value);
        char text[32];
        std::snprintf(text, sizeof(text), "%ux%u", side, side);
        ImGui::TextUnformatted(text);
        return false;
    }

    // Picks the source, drops an object that no longer matches it, has a new one made where
    // needed, then passes the source on and refreshes the displayed dimensions. The steps depend
    // on one another in that order.
    void TextureNode::update(APIBase& api)
    {
        ObjectRef<Texture> source;
        if (m_isEnabled)
        {
            // A linked texture wins over the asset, which is looked up only when the link yields
            // nothing valid. A disabled node skips both and goes on with an empty source.
            const ObjectRef<Texture> copied = TexturingComponentNodeBase::getLinkedTexture(api, m_copiedTexture);
            if (copied.isValid())
                source = copied;
            else
                source = FindAssetObject<Texture>(api, m_texture, ASSET_TYPE_TEXTURE);
        }
        const Texture* sourceTexture = source.resolve();
        const uint size = GetSide(m_textureSize);
        const bool sized = m_textureSize != TEXTURE_SIZE_DEFAULT;
        // Zero stands for no size picked by the user.
        m_explicitSize = sized ? size : 0;

        // Asked again at each use instead of being kept in a pointer, because releaseObject or
        // updateObject may have changed the object in between.
        const auto ownObject = [this]() -> const Texture* {
            return (m_flags & TEXTURE_OBJECT_CREATED) ? m_ownTexture.resolve() : nullptr;
        };
        if (const Texture* own = ownObject(); own && sourceTexture)
        {
            // Compares with what CreateTextureObject would make from this source, not with the
            // source's raw channel count; otherwise a three-channel source would never match its
            // four-channel texture.
            const uint channels = sourceTexture->m_channels == 1 ? 1 : COLOR_CHANNELS;
            // Size counts here only while it follows the source. With 2048 picked, an 800x600
            // source replaced by a 640x480 one of the same format keeps the object.
            if (own->m_bitsPerChannel != sourceTexture->m_bitsPerChannel || own->m_channels != channels ||
                (!sized && (own->m_width != sourceTexture->m_width || own->m_height != sourceTexture->m_height)))
                releaseObject();
        }
        // Covers the cases where the side comes from GetSide. Going from 512 to 2048 finds a width
        // of 512, releases the object and leaves updateObject to make the larger one. Losing the
        // source under the default setting likewise drops an 800x600 object unless it already has
        // the default side.
        if (const Texture* own = ownObject(); own && (!sourceTexture || sized))
        {
            if (own->m_width != size || own->m_height != size)
                releaseObject();
        }
        // Raised on every update in these two cases, and before updateObject; the flag is lowered
        // again at the end, so it never carries over to the next update.
        if (!sourceTexture || sized)
            m_regenerate = 1;

        updateObject(api, &CreateTextureObject, source, size);
        // Looked up only after updateObject, which may have brought in a new generator. An empty
        // source is written too, so the generator does not hold on to a texture the node has
        // dropped.
        if (Texturing::TextureGeneratorBase* generator = findGenerator())
            generator->m_copiedTexture = source;
        m_sourceTexture = source;

        if (const Texture* own = ownObject())
        {
            api.m_texturingSystem.addToTextureQueue(own->m_id);
            // While the node has its own object, the displayed number is the width of the array
            // the texture was placed in, or 0 if it is in none. It can therefore differ from the
            // object's own width.
            const Rendering::Texture2DArray* array = Texturing::TexturingSystem::FindTextureArray(*own);
            m_textureDimensions = array ? array->m_width : 0;
        }
        else
        {
            // Without an object of its own the node shows its source's width, or 0 when there is
            // no source either.
            m_textureDimensions = sourceTexture ? sourceTexture->m_width : 0;
        }
        m_regenerate = 0;
    }

    // ---- Video ----

    VideoNode::VideoNode() : TexturingEntityNodeBase(&TypeRecordOf<VideoNode>())
    {
        m_displayName = "Video";
        RegisterEntityProperties(*this);
        // A video is always shown whole: it neither keeps texels nor copies another texture.
        unregisterProperty("m_flipTexture");
        unregisterProperty("m_cacheTexels");
        unregisterProperty("m_copiedTexture");
        Describe(*this, registerProperty("m_flipVideo", &m_flipVideo), "Whether to flip the video vertically.");
        Describe(*this, registerProperty("m_video", &m_video), "The video asset to be used.");
    }

    void VideoNode::update(APIBase& api)
    {
        const ObjectRef<Video> video = FindAssetObject<Video>(api, m_video, ASSET_TYPE_VIDEO);
        // m_flipTexture is no longer a property of this node, so the user's choice is copied into
        // it on each update, ahead of updateObject.
        m_flipTexture = m_flipVideo;
        // The empty source and the size 0 are placeholders that CreateVideoObject ignores.
        updateObject(api, &CreateVideoObject, ObjectRef<Texture>(), 0);
        Texturing::TextureGeneratorBase* generator = findGenerator();
        // findGenerator returns the base type, so the exact type record is compared before the
        // cast; a generator of another type is left untouched. The video is written even when none
        // was found, which clears an earlier one.
        if (generator && generator->m_typeRecord == &TypeRecordOf<Texturing::GenerateVideoComponent>())
            static_cast<Texturing::GenerateVideoComponent*>(generator)->m_video = video;
        if (const Texture* own = (m_flags & TEXTURE_OBJECT_CREATED) ? m_ownTexture.resolve() : nullptr)
            api.m_texturingSystem.addToTextureQueue(own->m_id);
        m_regenerate = 0;
    }

    // ---- Filter nodes ----

    TexturingComponentNodeBase::TexturingComponentNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_COMPONENT, NODE_SYSTEM_TEXTURING)
    {
        Describe(*this, registerProperty("m_blendMode", &m_blendMode), "The mode to be used for blending.")
            .m_customEdit = &Internal::EditBlendModeDefaultReplace;
        NodeProperty& amount = Describe(*this, registerProperty("m_blendAmount, 0.0f, 1.0f", &m_blendAmount),
                                        "The amount of blending for this filter.");
        amount.m_floatMin = 0.0f;
        amount.m_floatMax = 1.0f;
        Describe(*this, registerProperty("m_blendChannels", &m_blendChannels),
                 "The selected set of channels for blending.")
            .m_customEdit = &Internal::EditChannelsRGBA;
        Describe(*this, registerProperty("m_blendMask", &m_blendMask), "The texture to be used for blending.");
    }

    ObjectRef<Texture> TexturingComponentNodeBase::getLinkedTexture(const APIBase& api, const NodeRefBase& link)
    {
        return GetLinkedTexture(api, link);
    }

    // Walks the links of this filter node and calls getTextureObject on each texture entity among
    // them. Links without a record or a live object are passed over.
    void TexturingComponentNodeBase::requestLinkedTextures(APIBase& api)
    {
        const NodeRefBase& links = *m_nodeRef;
        for (uint i = 0; i < links.getCount(); ++i)
        {
            const Node* record = api.findNode(links.getLink(i));
            NodeBase* node = record ? record->m_object : nullptr;
            // Both tests are needed for the cast below: a component node of this system, or an
            // entity of another one, is not a TexturingEntityNodeBase.
            if (node && node->m_kind == NODE_KIND_ENTITY && node->m_system == NODE_SYSTEM_TEXTURING)
                static_cast<TexturingEntityNodeBase*>(node)->getTextureObject();
        }
    }

    BlendTextureNode::BlendTextureNode() : TexturingComponentNodeBase(&TypeRecordOf<BlendTextureNode>())
    {
        m_displayName = "Blend";
        registerProperty("m_colorTexture", &m_colorTexture);
        // Replaces the starting value from the base class; the mode stays a property the user can
        // change.
        m_blendMode = Compositing::Internal::BLEND_MODE_MULTIPLY;
    }

    void BlendTextureNode::update(APIBase& api)
    {
        // Resolved once before the sync, so every filter of this node receives the same reference
        // in one update. With nothing linked the reference is written empty.
        const ObjectRef<Texture> color = getLinkedTexture(api, m_colorTexture);
        syncComponents<Texturing::BlendFilter>(api, [&](Texturing::BlendFilter& filter) { filter.m_colorTexture = color; });
    }

    // Turns the image grey by averaging red, green and blue: (0.9, 0.3, 0.0) gives 0.3 + 0.1 + 0.0
    // = 0.4 in all three, with alpha set to 1.
    const char* const CodeTextureNode::DEFAULT_SOURCE = "vec4 main(vec2 uv, vec4 color)\r\n"
                                                        "{\r\n"
                                                        "    float luma = dot(color.xyz, 1.0 / 3.0.xxx);\r\n"
                                                        "    return vec4(luma.xxx, 1.0);\r\n"
                                                        "}\r\n";

    CodeTextureNode::CodeTextureNode()
        : TexturingComponentNodeBase(&TypeRecordOf<CodeTextureNode>())
        , m_common(DEFAULT_SOURCE)
    {
        m_displayName = "Code";
        Describe(*this, registerProperty("m_shader", &m_shader), "The shader to be used for this texturing node.");
        m_common.registerProperties(*this);
        m_blendChannels = ALL_CHANNELS;
    }

    void CodeTextureNode::update(APIBase& api)
    {
        // Comes before getSource, so that the source read below belongs to the shader now linked.
        m_common.updateShader(api, m_shader);
        const std::string* source = m_common.getSource();
        syncComponents<Texturing::CodeFilter>(api, [&](Texturing::CodeFilter& filter) {
            // Without a source the filter's text is emptied, so it does not go on using code from
            // an earlier update.
            if (source)
                filter.m_shaderSource = *source;
            else
                filter.m_shaderSource.clear();
            m_common.writeParameters(filter.m_bindings, 0);
        });
    }

    ColorTextureNode::ColorTextureNode() : TexturingComponentNodeBase(&TypeRecordOf<ColorTextureNode>())
    {
        m_displayName = "Color";
        m_blendMode = Compositing::Internal::BLEND_MODE_MULTIPLY;
        m_blendChannels = ALL_CHANNELS;
        Describe(*this, registerProperty("m_color", &m_color), nullptr, FILTER_GROUP).m_customEdit =
            &Internal::EditColorPicker4;
    }

    void ColorTextureNode::update(APIBase& api)
    {
        syncComponents<Texturing::ColorFilter>(api, [&](Texturing::ColorFilter& filter) { filter.m_color = m_color; });
    }

    GammaTextureNode::GammaTextureNode() : TexturingComponentNodeBase(&TypeRecordOf<GammaTextureNode>())
    {
        m_displayName = "Gamma";
        Describe(*this, registerProperty("m_gamma", &m_gamma), nullptr, FILTER_GROUP);
    }

    void GammaTextureNode::update(APIBase& api)
    {
        // Limits only what the filter receives: a property of -0.5 stays as entered while the
        // filter gets 0.
        const float gamma = std::max(m_gamma, 0.0f);
        syncComponents<Texturing::GammaFilter>(api, [&](Texturing::GammaFilter& filter) { filter.m_gamma = gamma; });
    }

    BlurTextureNode::BlurTextureNode() : TexturingComponentNodeBase(&TypeRecordOf<BlurTextureNode>())
    {
        m_displayName = "Blur";
        // A blur replaces the texels; the mode is not the user's to pick.
        unregisterProperty("m_blendMode");
        m_blendChannels = ALL_CHANNELS;
        Describe(*this, registerProperty("m_blurType", &m_blurType), "The type of blur to be applied.", FILTER_GROUP)
            .m_customEdit = &EditBlurType;
    }

    bool BlurTextureNode::EditBlurType(APIBase& api, void* value, void*)
    {
        // The index of a label is the stored blur type, so the order has to follow the BlurFilter
        // values. A value past the third entry is reset to the box blur.
        static const char* const LABELS[] = {"Box", "Gaussian", "Hexagonal"};
        return Internal::EditEnumeration(api, value, LABELS, 3, Texturing::BlurFilter::BLUR_TYPE_BOX);
    }

    void BlurTextureNode::update(APIBase& api)
    {
        syncComponents<Texturing::BlurFilter>(api,
                                              [&](Texturing::BlurFilter& filter) { filter.m_blurType = m_blurType; });
    }

    const NodeTypeRegistration<VideoNode> g_videoNodeRegistration;
    const NodeTypeRegistration<TextureNode> g_textureNodeRegistration;
    const NodeTypeRegistration<BlurTextureNode> g_blurTextureNodeRegistration;
    const NodeTypeRegistration<CodeTextureNode> g_codeTextureNodeRegistration;
    const NodeTypeRegistration<BlendTextureNode> g_blendTextureNodeRegistration;
    const NodeTypeRegistration<ColorTextureNode> g_colorTextureNodeRegistration;
    const NodeTypeRegistration<GammaTextureNode> g_gammaTextureNodeRegistration;
    // Has to equal the number of registrations above, seven here, when a node type is added or
    // removed. The extern gives the constant external linkage, which a const at namespace scope
    // lacks by default.
    extern const uint g_texturingNodeTypeCount = 7;
}
