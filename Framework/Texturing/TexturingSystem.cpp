/*
 * Runs the GPU passes that fill and post-process scene textures, working through a queue of
 * texture ids on each update. Each queued texture is either shown through another texture's slice,
 * skipped because its texels are still current, or run through its generators, its filters and the
 * mip rebuild, in that order. Skipping and aliasing rest on three maps keyed by texture id
 * (m_aliasedTextures, m_cachedTextures, m_contentKeys), which have to stay in step with the slice
 * a texture owns. The passes share one program object and two static switches, so a pass must
 * leave both reset for the next one.
 */
#include "Texturing/TexturingSystem.h"

#include "Internal/DebugGroup.h"
#include "Procedurals/Bindings.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Shader.h"
#include "Rendering/Texture.h"
#include "Scene.h"
#include "System/EntityComponents.h"
#include "System/RemoveOrphanedComponents.h"
#include "Texturing/TextureFilters.h"
#include "Texturing/TextureGenerators.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

namespace Texturing
{
    FilterTextureProgram g_filterTextureProgram;
    Rendering::ContextSwitch TexturingSystem::s_useRgbaSwitch("USE_RGBA");
    Rendering::ContextSwitch TexturingSystem::s_use16BitSwitch("USE_16_BIT");

    namespace
    {
        constexpr const char* DEFAULT_FILTER_SOURCE = "vec4 main(in vec2 uv, in vec4 color) { return color; }";
        constexpr const char* DISPATCH_TEXT = "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)";

        // Made on first use, emptied at process exit.
        struct DefaultFilterShader
        {
            ~DefaultFilterShader()
            {
                // The identifier stays 0 when no pass ever asked for the shader, and then there is
                // nothing to destroy.
                if (m_shader.m_identifier != 0)
                    m_shader.destroy();
            }
            Rendering::Shader m_shader;
        };

        // The first component of the list, in its current order, whose texture is usable.
        const ObjectRef<Texture>* FindUsableEntity(const ComponentList* list)
        {
            // A texture without components of one kind has no list in that map, so null is
            // ordinary input here.
            if (!list)
                return nullptr;
            for (uint i = 0; i < list->m_count; ++i)
            {
                const auto* component = static_cast<const TextureComponentBase*>(list->m_entries[i].m_component);
                if (IsUsableTexture(component->m_entity))
                    return &component->m_entity;
            }
            return nullptr;
        }

        // What the texture's passes read, generators then filters in their run order: false
        // without a generator, since filters alone work on the texels already there, or when a
        // component reads what a key cannot stand for.
        bool ContentKey(const Texture& texture, const ComponentList* generators, const ComponentList* filters,
                        std::string& key)
        {
            // Null both for a texture without a location and for one whose array does not exist;
            // neither has a slice that a key could describe.
            const Rendering::Texture2DArray* array = TexturingSystem::FindTextureArray(texture);
            if (!generators || !array)
                return false;
            using ContentKeys::AppendKey;
            // The generation and the location tie the key to one particular slice: when either
            // changes, the old key no longer matches and the texels are made again.
            AppendKey(key, Scene::s_textureArraysGeneration);
            AppendKey(key, texture.m_arrayLocation);
            for (const uint value : {texture.m_width, texture.m_height, texture.m_bitsPerChannel, texture.m_channels,
                                     texture.m_flags, array->m_width, array->m_height, array->getMipCount()})
                AppendKey(key, value);
            for (const ComponentList* list : {generators, filters})
            {
                const uint count = list ? list->m_count : 0;
                // The count is written even for a missing list, which keeps the border between the
                // two lists readable: two generators and no filter start with 2 and later give 0,
                // while one generator and one filter give 1 and 1.
                AppendKey(key, count);
                for (uint i = 0; i < count; ++i)
                    if (!static_cast<const TextureComponentBase*>(list->m_entries[i].m_component)->appendContentKey(key))
                        return false;
            }
            return true;
        }

        // The end of every pass over a texture slice: switches off, bindings reset.
        class FormatPassScope
        {
        public:
            explicit FormatPassScope(Rendering::Program& program) : m_program(program) {}
            // The reset sits in the destructor so that it also happens when a pass returns early
            // on an error.
            ~FormatPassScope()
            {
                TexturingSystem::DisableFormatSwitches();
                m_program.resetBindings();
            }
            // A copy would reset the program a second time, possibly in the middle of another
            // pass.
            FormatPassScope(const FormatPassScope&) = delete;
            FormatPassScope& operator=(const FormatPassScope&) = delete;

        private:
            Rendering::Program& m_program;
        };
    } // namespace

    bool IsUsableTexture(const ObjectRef<Texture>& texture)
    {
        const Texture* record = texture.resolve();
        return record && record->m_arrayLocation != Texture::NO_ARRAY_LOCATION;
    }

    // ---- Program ----

    void FilterTextureProgram::declareParameters()
    {
        using namespace Rendering;
        // The members filled here are what the passes hand to getParameter(). The mip pass binds
        // one texture array both as InputBuffer and as OutputBuffer, reading one level and writing
        // the next.
        DeclareParameter(m_inputBuffer, "InputBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_outputBuffer, "OutputBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_constantBuffer, "ConstantBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_textureIndex, "TextureIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_textureShader, "TextureShader", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendChannels, "BlendChannels", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendAmount, "BlendAmount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendMode, "BlendMode", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendMask, "BlendMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_mipLevel, "MipLevel", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_params, "Params", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& FilterTextureProgram::GetGenerateMipKernel()
    {
        // Built on the first call and then shared by every later one; the other kernel getters
        // work the same way.
        static const Rendering::Kernel s_kernel("GenerateMip", 8, 8);
        return s_kernel;
    }

    const Rendering::Kernel& FilterTextureProgram::GetBlendKernel()
    {
        static const Rendering::Kernel s_kernel("Blend", 8, 8);
        return s_kernel;
    }

    const Rendering::Kernel& FilterTextureProgram::GetCodeKernel()
    {
        static const Rendering::Kernel s_kernel("Code", 8, 8);
        return s_kernel;
    }

    const Rendering::Kernel& FilterTextureProgram::GetColorKernel()
    {
        static const Rendering::Kernel s_kernel("Color", 8, 8);
        return s_kernel;
    }

    const Rendering::Kernel& FilterTextureProgram::GetGammaKernel()
    {
        static const Rendering::Kernel s_kernel("Gamma", 8, 8);
        return s_kernel;
    }

    // ---- Content keys ----

    bool TextureComponentBase::appendContentKey(std::string&) const
    {
        // Refusing is the default, so a component type that does not override this has its texture
        // worked on each time it is queued instead of being skipped by mistake.
        return false;
    }

    bool TextureFilterBase::appendBlendKey(std::string& key) const
    {
        // The mask's texels can change while every setting of this filter stays the same, which
        // the key would not show.
        if (m_blendMask.resolve())
            return false;
        // The type goes in as well, since two filters of different types may have identical blend
        // settings.
        ContentKeys::AppendKey(key, m_typeRecord->m_hash);
        ContentKeys::AppendKey(key, m_blendMode);
        ContentKeys::AppendKey(key, m_blendAmount);
        ContentKeys::AppendKey(key, m_blendChannels);
        return true;
    }

    namespace ContentKeys
    {
        void AppendKeyText(std::string& key, const char* text)
        {
            // Null is treated as empty text. With the length in front, "ab" then "c" is stored as
            // 2ab1c, and "a" then "bc" as 1a2bc, so the two differ.
            const size_t length = text ? std::strlen(text) : 0;
            AppendKey(key, length);
            key.append(text ? text : "", length);
        }

        bool AppendSnippetKey(std::string& key, const char* snippet, const Procedurals::Internal::Bindings* table)
        {
            // What a snippet reads besides its table goes through the scene's texture arrays (by
            // the library's samplers or their array) or through a file it includes.
            const char* text = snippet ? snippet : "";
            // This is a plain substring search, so a match inside a comment or a longer identifier
            // refuses too. That only costs a repeated pass, whereas a missed reader would leave
            // stale texels in place.
            for (const char* reader : {"Sample", "TextureCache", "MAP_ARRAY", "#include"})
                if (std::strstr(text, reader))
                    return false;
            AppendKeyText(key, text);
            const uint count = table ? table->m_count : 0;
            AppendKey(key, count);
            for (uint i = 0; i < count; ++i)
            {
                const Procedurals::Internal::BindingEntry& entry = table->m_entries[i];
                // Numbers and vectors carry their whole value in the entry. The other kinds refer
                // to data whose content can change without the entry changing.
                if (entry.m_kind != Procedurals::Internal::BINDING_KIND_NUMBER &&
                    entry.m_kind != Procedurals::Internal::BINDING_KIND_VECTOR)
                    return false;
                AppendKey(key, entry.m_kind);
                AppendKey(key, entry.m_value);
                // The length is bounded because a name may fill its array without a terminator;
                // the zero added afterwards marks its end in the key.
                key.append(entry.m_name, strnlen(entry.m_name, sizeof(entry.m_name)));
                key.push_back('\0');
            }
            return true;
        }
    }

    // ---- Generator base ----

    bool TextureGeneratorBase::setGenerators(const System::GeneratorReference* references, uint count)
    {
        // The old references go first, so they are lost even when adding fails. With a count of 0
        // the pointer is not read and the list ends up empty.
        m_generators.clear();
        for (uint i = 0; i < count; ++i)
            if (!m_generators.add(references[i].m_shader, references[i].m_bindings))
                return false;
        return true;
    }

    // ---- System ----

    TexturingSystem::TexturingSystem()
        : SystemBase(&TypeRecordOf<TexturingSystem>())
        , m_cachedTextures(LIST_CAPACITY)
        , m_aliasedTextures(LIST_CAPACITY)
        , m_filterLists(LIST_CAPACITY)
        , m_generatorLists(LIST_CAPACITY)
        , m_contentKeys(LIST_CAPACITY)
    {
    }

    TexturingSystem::~TexturingSystem()
    {
        // Inside a destructor the virtual call resolves to this class's own clear(), whatever the
        // object was derived into.
        clear();
    }

    void TexturingSystem::clear()
    {
        // The commit gives every aliased texture a slice of its own again.
        if (m_aliasedTextures.m_count != 0 && Scene::CommitToTextureCache() != ERROR_CODE_NONE)
            REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "`%s' failed", "Scene::CommitToTextureCache()");
        // The maps are emptied after the commit, because the alias count decides whether a commit
        // is needed at all. A failed commit is reported, and the clearing goes on regardless.
        m_cachedTextures.clear();
        m_aliasedTextures.clear();
        m_contentKeys.clear();
        m_textureQueue.clear();
        m_filterLists.clear();
        m_generatorLists.clear();
    }

    template <typename T>
    T* TexturingSystem::addComponent(const ObjectRef<Texture>& entity)
    {
        // Being a static in a template, there is one flag for each component type.
        static std::atomic<bool> s_logged{false};
        // Whatever does not derive from TextureFilterBase lands in the generator list, whose
        // entries are later cast to TextureGeneratorBase; T must therefore derive from one of the
        // two.
        SparseArray<ComponentList>& lists =
            std::is_base_of_v<TextureFilterBase, T> ? m_filterLists : m_generatorLists;
        return System::AddEntityComponent<T>(lists, entity, s_logged, this, Scene::FindSceneOf(entity));
    }

    // The template's body is visible only in this source file, so each new component type needs an
    // instantiation here, or its callers will not link.
    template BlendFilter* TexturingSystem::addComponent<BlendFilter>(const ObjectRef<Texture>&);
    template BlurFilter* TexturingSystem::addComponent<BlurFilter>(const ObjectRef<Texture>&);
    template CodeFilter* TexturingSystem::addComponent<CodeFilter>(const ObjectRef<Texture>&);
    template ColorFilter* TexturingSystem::addComponent<ColorFilter>(const ObjectRef<Texture>&);
    template GammaFilter* TexturingSystem::addComponent<GammaFilter>(const ObjectRef<Texture>&);
    template GenerateTextureComponent*
    TexturingSystem::addComponent<GenerateTextureComponent>(const ObjectRef<Texture>&);
    template GenerateVideoComponent* TexturingSystem::addComponent<GenerateVideoComponent>(const ObjectRef<Texture>&);

    void TexturingSystem::releaseComponent(TextureComponentBase* component)
    {
        if (!component)
            return;
        if (Texture* texture = component->m_entity.resolve(); texture && texture->m_id != ObjectBase::NO_ID)
        {
            if (const uint* saved = m_aliasedTextures.find(texture->m_id))
            {
                // After a commit the saved location describes the layout from before it, so the
                // texture keeps the location it has now.
                if (!Scene::s_textureCacheCommitted)
                    texture->m_arrayLocation = *saved;
                m_aliasedTextures.remove(texture->m_id);
            }
            // The texels were made with the component that is leaving, so neither record may let
            // the next pass be skipped.
            m_cachedTextures.remove(texture->m_id);
            m_contentKeys.remove(texture->m_id);
        }
        // The component itself lives on until the next update; clearing its entity is what turns
        // it into an orphan for the removal there.
        component->m_entity = ObjectRef<Texture>();
    }

    void TexturingSystem::addToTextureQueue(uint textureId)
    {
        // Duplicates are kept. A texture with a content key that is queued twice normally does its
        // work on the first turn and is skipped on the second, when the key matches.
        m_textureQueue.push_back(textureId);
    }

    ErrorCode TexturingSystem::update(Scene& scene, float)
    {
        // Orphans have to go before the queue is processed, since the passes take the lists as
        // they find them.
        System::RemoveOrphanedComponents<TextureComponentBase>(m_filterLists);
        System::RemoveOrphanedComponents<TextureComponentBase>(m_generatorLists);
        if (m_textureQueue.empty())
        {
            if (m_filterLists.m_count != 0 || m_generatorLists.m_count != 0)
                LOG_ONCE("Warning: found some texture components but the processing queue is empty; did you call "
                         "`addToTextureQueue()'?");
            return ERROR_CODE_NONE;
        }
        const Internal::DebugGroupScope debugGroup("TextureGeneration");
        const ErrorCode code = processQueue(scene);
        // Also after a failure: the ids behind the failing one wait for the next frame's calls,
        // rather than being processed again behind them on every frame the failure repeats.
        m_textureQueue.clear();
        return code;
    }

    bool TexturingSystem::tryAlias(const ComponentList* filters, const ComponentList* generators)
    {
        // A filter writes in place, so on an aliased texture it would change the source's texels;
        // a missing filter list is therefore required.
        if (filters || !generators || generators->m_count != 1)
            return false;
        const auto& generator = *static_cast<const TextureGeneratorBase*>(generators->m_entries[0].m_component);
        Texture* texture = generator.m_entity.resolve();
        const Texture* source = generator.m_copiedTexture.resolve();
        // The source's slice can stand in only for an exact copy. A 256x256 texture copying a
        // 512x512 one, a flipped copy or a generator with snippets goes through the normal passes
        // instead.
        if (!texture || !source || generator.m_generators.m_count != 0 || generator.m_flipTexture ||
            texture->m_width != source->m_width || texture->m_height != source->m_height ||
            texture->m_bitsPerChannel != source->m_bitsPerChannel || texture->m_channels != source->m_channels)
            return false;
        // On later frames the entry already exists, and without a commit m_arrayLocation holds the
        // source's location. Saving it again would lose the texture's own slice.
        if (uint* saved = m_aliasedTextures.find(texture->m_id))
        {
            // A commit in this frame gave the texture a fresh slice of its own.
            if (Scene::s_textureCacheCommitted)
                *saved = texture->m_arrayLocation;
        }
        else
        {
            // Without the saved location the texture could not get its own slice back.
            saved = m_aliasedTextures.insert(texture->m_id);
            if (!saved)
                return false;
            *saved = texture->m_arrayLocation;
        }
        // Set anew each time the texture is queued, so that the alias follows a source whose
        // location has changed.
        texture->m_arrayLocation = source->m_arrayLocation;
        // The texture's own slice is not written while aliased, so a generator that keeps its
        // texels must run again once the alias ends.
        m_cachedTextures.remove(texture->m_id);
        return true;
    }

    ErrorCode TexturingSystem::processQueue(Scene& scene)
    {
        // Call order matters: a texture that copies another one gets the new texels only if the
        // source was queued before it.
        for (const uint id : m_textureQueue)
        {
            ComponentList* filters = m_filterLists.find(id);
            ComponentList* generators = m_generatorLists.find(id);
            if (tryAlias(filters, generators))
                continue;

            // The lists were found by the same id, so one usable component from either is enough
            // to reach the texture.
            const ObjectRef<Texture>* usable = FindUsableEntity(filters);
            if (!usable)
                usable = FindUsableEntity(generators);
            // A texture that is gone or has no slice is passed over without an error, and the rest
            // of the queue goes on.
            if (!usable)
                continue;
            // A copy: sorting the lists moves the component that holds the entity.
            const ObjectRef<Texture> textureRef = *usable;
            Texture& texture = *textureRef.resolve();
            // The texture was an alias and no longer qualifies. Its own location must be back
            // before any pass writes, otherwise the passes would overwrite the source's slice.
            if (const uint* saved = m_aliasedTextures.find(texture.m_id))
            {
                if (!Scene::s_textureCacheCommitted)
                    texture.m_arrayLocation = *saved;
                m_aliasedTextures.remove(texture.m_id);
            }

            // A list in the map must hold at least one component, because entry 0 is read without
            // looking at the count.
            const auto* first =
                generators ? static_cast<TextureGeneratorBase*>(generators->m_entries[0].m_component) : nullptr;
            // Only a lone generator can keep its texels; with two or more, m_cacheTexels has no
            // effect.
            const bool keep = first && generators->m_count == 1 && first->m_cacheTexels;
            // This skips the filters as well, which would otherwise be applied on top of their own
            // earlier result. A commit in this frame ends the exemption, since the slices are new.
            if (keep && m_cachedTextures.find(texture.m_id) && !Scene::s_textureCacheCommitted)
                continue;
            // A kept texture has a single generator, so there is nothing to sort.
            if (generators && !keep)
                System::SortByPriority(*generators);
            if (filters)
                System::SortByPriority(*filters);
            std::string key;
            // Built after sorting, because the key records the components in the order they run:
            // swapping two priorities changes the key and makes the texels anew.
            const bool keyed = !keep && ContentKey(texture, generators, filters, key);
            if (keyed)
                if (const std::string* last = m_contentKeys.find(texture.m_id); last && *last == key)
                    continue;
            // Until the passes below have all gone through, nothing says what the slice holds.
            m_contentKeys.remove(texture.m_id);

            if (!generators)
            {
                // Forgetting the mark makes a caching generator that is added later run at least
                // once.
                m_cachedTextures.remove(texture.m_id);
            }
            else
            {
                for (uint i = 0; i < generators->m_count; ++i)
                {
                    auto& generator = *static_cast<TextureGeneratorBase*>(generators->m_entries[i].m_component);
                    // A failing step ends the walk through the queue. The content key is already
                    // gone by then, so the texture cannot be skipped on the strength of it next
                    // time.
                    if (IsUsableTexture(generator.m_entity))
                        CHECK_STEP(generator.generate(scene), "(*it2).generate(scene)");
                }
                if (keep)
                {
                    // Only the presence of the entry counts. If no entry can be made, the texture
                    // is simply generated again when it is next queued.
                    if (uint* entry = m_cachedTextures.insert(texture.m_id))
                        *entry = 0;
                }
                else
                {
                    m_cachedTextures.remove(texture.m_id);
                }
            }

            if (filters)
            {
                // Filters run after all generators, each one working on what the previous one
                // left.
                for (uint i = 0; i < filters->m_count; ++i)
                {
                    auto& filter = *static_cast<TextureFilterBase*>(filters->m_entries[i].m_component);
                    if (IsUsableTexture(filter.m_entity))
                        CHECK_STEP(filter.filter(scene), "(*it2).filter(scene)");
                }
            }

            // Last of the passes, since the coarser levels are derived from level 0, which
            // generators and filters have just changed.
            CHECK_STEP(FilterTexture(textureRef), "FilterTexture(textureRef)");
            // Stored only once every step has succeeded. A failed insertion costs a repeated pass
            // later, nothing more.
            if (keyed)
                if (std::string* entry = m_contentKeys.insert(texture.m_id))
                    *entry = std::move(key);
        }
        return ERROR_CODE_NONE;
    }

    ErrorCode TexturingSystem::GetDefaultFilterShader(Rendering::Shader*& shader)
    {
        static DefaultFilterShader s_default;
        // While the identifier is 0 each call tries again to create the shader, so a failure is
        // not remembered. The pointer handed out stays owned by the static holder.
        if (s_default.m_shader.m_identifier == 0)
            CHECK(s_default.m_shader.create(DEFAULT_FILTER_SOURCE, "main"));
        shader = &s_default.m_shader;
        return ERROR_CODE_NONE;
    }

    Rendering::Texture2DArray* TexturingSystem::FindTextureArray(const Texture& texture)
    {
        if (texture.m_arrayLocation == Texture::NO_ARRAY_LOCATION)
            return nullptr;
        // The upper 16 bits of the location select the array: 0x00020005 lies in array 2, and the
        // low half plays no part here.
        const uint index = texture.m_arrayLocation >> 16;
        // The range test must come first, as the second test reads the table. A texture name of 0
        // means that the array was not created.
        if (index >= Scene::TEXTURE_ARRAY_COUNT || Scene::s_textureCache[index].getTexture() == 0)
            return nullptr;
        return &Scene::s_textureCache[index];
    }

    void TexturingSystem::EnableFormatSwitches(const Texture& texture)
    {
        // Switches are only ever turned on here, so the result is right only if the previous pass
        // left both off. A 16-bit texture with one channel turns on just the second switch.
        if (texture.m_channels != 1)
            s_useRgbaSwitch.m_enabled = true;
        if (texture.m_bitsPerChannel == 16)
            s_use16BitSwitch.m_enabled = true;
    }

    void TexturingSystem::DisableFormatSwitches()
    {
        s_useRgbaSwitch.m_enabled = false;
        s_use16BitSwitch.m_enabled = false;
    }

    ErrorCode TexturingSystem::FilterTexture(const ObjectRef<Texture>& textureRef)
    {
        using namespace Rendering;
        const ::Internal::DebugGroupScope debugGroup("FilterTexture");
        const Rendering::Internal::RenderStateScope renderState;
        FilterTextureProgram& program = g_filterTextureProgram;
        // Set up before the first binding, so that every return below, including a failed check,
        // leaves the switches and bindings reset.
        const FormatPassScope passScope(program);

        const Texture* texture = textureRef.resolve();
        // A texture that is gone counts as nothing to do, not as a failure.
        if (!texture)
            return ERROR_CODE_NONE;
        RenderInterface::s_program = &program;
        EnableFormatSwitches(*texture);
        Shader* defaultShader = nullptr;
        CHECK(GetDefaultFilterShader(defaultShader));
        program.getParameter(program.m_textureShader).setShader(defaultShader);

        Texture2DArray* array = FindTextureArray(*texture);
        if (!array)
            return ERROR_CODE_NONE;
        // The whole array is bound, and TextureIndex picks the slice within it.
        program.getParameter(program.m_inputBuffer).setTexture(array);
        program.getParameter(program.m_textureIndex).setValue(uint(texture->getSliceIndex()));
        const Kernel& kernel = FilterTextureProgram::GetGenerateMipKernel();
        RenderInterface::s_computePipelineState = kernel.getComputePipelineState();

        // The sizes start from the array rather than from the texture, as the levels belong to the
        // array.
        uint width = array->m_width;
        uint height = array->m_height;
        // Levels must be built in rising order, because each one reads the level written just
        // before it. An array with a single level dispatches nothing.
        for (uint level = 1; level < array->getMipCount(); ++level)
        {
            program.getParameter(program.m_mipLevel).setValue(level - 1);
            // These are the dimensions of the level being read, so they are set before the halving
            // below.
            program.getParameter(program.m_bufferDimensions).setValue(glm::uvec2(width, height));
            // The lower bound keeps the short side at 1 while the long side still shrinks: 8x2
            // gives 4x1, 2x1 and 1x1.
            width = std::max(1u, width >> 1);
            height = std::max(1u, height >> 1);
            program.getParameter(program.m_outputBuffer).setImage(array, level);
            // The group counts cover the level being written, hence the halved sizes.
            const uint numGroupsX = kernel.calculateNumGroupsX(width);
            const uint numGroupsY = kernel.calculateNumGroupsY(height);
            // A failure stops the chain here: the levels before this one are already rebuilt,
            // while the coarser ones keep their old texels.
            CHECK_STEP(RenderInterface::Dispatch(numGroupsX, numGroupsY, 1), DISPATCH_TEXT);
        }
        return ERROR_CODE_NONE;
    }
}
