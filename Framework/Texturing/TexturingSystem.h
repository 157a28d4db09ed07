#pragma once

#include "PackedFreelist.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"
#include "SparseArray.h"
#include "System/ComponentBase.h"
#include "System/ComponentList.h"
#include "System/GeneratorReferences.h"
#include "System/SystemBase.h"

#include <string>
#include <vector>

class Scene;
struct Texture;

namespace Procedurals::Internal
{
    class Bindings;
}

namespace Rendering
{
    class Shader;
    class Texture2DArray;
}

namespace Texturing
{
    class TexturingSystem;

    // The passes over one slice of a scene texture array: the mip chain and the filters.
    class FilterTextureProgram : public Rendering::ProgramDeclaration<FilterTextureProgram>
    {
    public:
        static constexpr const char* s_name = "FilterTexture";

        FilterTextureProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetGenerateMipKernel();
        static const Rendering::Kernel& GetBlendKernel();
        static const Rendering::Kernel& GetCodeKernel();
        static const Rendering::Kernel& GetColorKernel();
        static const Rendering::Kernel& GetGammaKernel();

        uint m_inputBuffer;
        uint m_outputBuffer;
        uint m_constantBuffer;
        uint m_bufferDimensions;
        uint m_textureIndex;
        uint m_textureShader;
        uint m_blendChannels;
        uint m_blendAmount;
        uint m_blendMode;
        uint m_blendMask;
        uint m_mipLevel;
        uint m_params;
    };

    extern FilterTextureProgram g_filterTextureProgram;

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

        // Appends to the key what decides the texels the component writes into its texture,
        // besides the texture's slice itself: the same key again means the same texels. False
        // when the component reads what a key cannot stand for (another texture, a buffer, the
        // texels already there), so that its texture is worked on whenever it is queued.
        virtual bool appendContentKey(std::string& key) const;

        ObjectRef<Texture> m_entity;
        TexturingSystem* m_system;
        // The scene whose pool holds the entity, or null.
        Scene* m_scene;
        // The node synchronisation that made the component, or null.
        const void* m_owner = nullptr;
    };

    // Changes a texture's texels in place and blends the result into the old texels.
    class TextureFilterBase : public TextureComponentBase
    {
    public:
        static constexpr uint BLEND_MODE_REPLACE = 4;
        static constexpr uint ALL_CHANNELS = 15;

        using TextureComponentBase::TextureComponentBase;

        virtual ErrorCode filter(Scene& scene) = 0;

        // The blend settings and the filter's type; false with a blend mask, another texture.
        bool appendBlendKey(std::string& key) const;

        uint m_blendMode = BLEND_MODE_REPLACE;
        float m_blendAmount = 1.0f;
        // Bit 0 red to bit 3 alpha.
        uint m_blendChannels = ALL_CHANNELS;
        // Its red channel weighs the amount per texel; none weighs 1.
        ObjectRef<Texture> m_blendMask;
    };

    // Writes a texture's texels.
    class TextureGeneratorBase : public TextureComponentBase
    {
    public:
        using TextureComponentBase::TextureComponentBase;

        virtual ErrorCode generate(Scene& scene) = 0;

        // Makes the list the given references, in order. False, with the list holding the
        // references that fitted, when it cannot grow.
        bool setGenerators(const System::GeneratorReference* references, uint count);

        bool m_flipTexture = false;
        // Generate once and keep the texels until the texture cache is committed again.
        bool m_cacheTexels = false;
        // Whose content is copied into the component's texture.
        ObjectRef<Texture> m_copiedTexture;
        // The generator nodes' snippets and tables; a reference with an empty shader is skipped.
        System::GeneratorReferenceList m_generators;
    };

    // Scene textures produced and post-processed on the GPU. Each frame the texture and video
    // nodes queue their textures, and the update runs, per queued texture, its generators, then
    // its filters, then the rebuild of its mip chain. A texture whose only generator copies a
    // texture of the same size and format shows the source's slice instead, without GPU work.
    // A texture whose generators write every texel from their code and parameters alone is left
    // as it is while those, its filters and its slice stay what they were when it was last made.
    class TexturingSystem : public System::SystemBase
    {
    public:
        static constexpr uint LIST_CAPACITY = 0x20000;

        TexturingSystem();
        ~TexturingSystem() override;

        ErrorCode update(Scene& scene, float elapsedTime) override;
        // Every component is released; aliased textures get their own slices back through a
        // commit of the texture cache first.
        void clear() override;

        // A new component at the end of the texture's filter or generator list; null when the
        // texture does not resolve or no memory is left.
        template <typename T>
        T* addComponent(const ObjectRef<Texture>& entity);

        // Detaches the component from its texture; the next update deletes it. An alias of the
        // texture ends (its own slice comes back unless the cache was committed in this frame,
        // which gave it a fresh one) and kept texels are generated again.
        void releaseComponent(TextureComponentBase* component);

        // The texture is processed in this frame's update, once per call.
        void addToTextureQueue(uint textureId);

        // Rebuilds the mip chain of the texture's slice from its level 0.
        static ErrorCode FilterTexture(const ObjectRef<Texture>& textureRef);

        // The snippet bound where a pass has no filter function of its own: the colour unchanged.
        static ErrorCode GetDefaultFilterShader(Rendering::Shader*& shader);
        // The array that holds the texture's slice; null for none.
        static Rendering::Texture2DArray* FindTextureArray(const Texture& texture);
        // The format switches for a pass that writes the texture: on for 4 channels and for 16
        // bits; a pass ends with both off.
        static void EnableFormatSwitches(const Texture& texture);
        static void DisableFormatSwitches();

        static Rendering::ContextSwitch s_useRgbaSwitch;
        static Rendering::ContextSwitch s_use16BitSwitch;

        // The ids of the textures to process in this frame, in call order.
        std::vector<uint> m_textureQueue;
        // Textures whose only generator keeps its texels and that were generated since the last
        // commit of the texture cache (values unused).
        SparseArray<uint> m_cachedTextures;
        // Each aliased texture's own texture-array location.
        SparseArray<uint> m_aliasedTextures;
        SparseArray<ComponentList> m_filterLists;
        SparseArray<ComponentList> m_generatorLists;
        // Per texture made from its components' settings alone, the content key of its last
        // complete pass (appendContentKey).
        SparseArray<std::string> m_contentKeys;

    private:
        ErrorCode processQueue(Scene& scene);
        // Shows the source's slice when the generator list only copies an equal texture.
        bool tryAlias(const ComponentList* filters, const ComponentList* generators);
    };

    // Whether a component's texture can be worked on: it resolves and has a slice.
    bool IsUsableTexture(const ObjectRef<Texture>& texture);

    namespace ContentKeys
    {
        template <typename T>
        void AppendKey(std::string& key, const T& value)
        {
            key.append(reinterpret_cast<const char*>(&value), sizeof(T));
        }

        // The text after its length, so that two texts cannot read as one.
        void AppendKeyText(std::string& key, const char* text);
        // A generator snippet with its parameter table. False when the snippet may read a scene
        // texture or include a file, or the table refers to a buffer or a volume.
        bool AppendSnippetKey(std::string& key, const char* snippet, const Procedurals::Internal::Bindings* table);
    }
}

REFLECT_TYPE(Texturing::FilterTextureProgram, "Texturing::FilterTextureProgram");
REFLECT_TYPE(Texturing::TextureComponentBase, "Texturing::TextureComponentBase");
REFLECT_TYPE(Texturing::TextureFilterBase, "Texturing::TextureFilterBase");
REFLECT_TYPE(Texturing::TextureGeneratorBase, "Texturing::TextureGeneratorBase");
REFLECT_TYPE(Texturing::TexturingSystem, "Texturing::TexturingSystem");
