/*
 * Loads the file behind a project asset into the scene, keeps track of the objects that came from
 * it, and draws the combo box that picks an asset for a node property. refresh() does the loading
 * and returns early while scene, file name and state call for no reload; release() destroys the
 * imported objects and resets the load state. An asset stores only pool slots, and static
 * registries shared by all assets turn those into object handles for getObject(). Objects without
 * a slot are found again by their asset key, which is the file name.
 */
#include "Runtime/Asset.h"

#include "OS.h"
#include "Runtime/Node.h"
#include "Runtime/Runtime.h"
#include "Scene.h"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace Runtime
{
    // One registry per object type, indexed by pool slot. The same slot number can occur in
    // several of them, so a slot means something only together with the asset's type.
    SparseArray<ObjectRef<Mesh>> Asset::s_meshes(0x8000);
    SparseArray<ObjectRef<Sound>> Asset::s_sounds(0x8000);
    SparseArray<ObjectRef<Texture>> Asset::s_textures(0x8000);
    SparseArray<ObjectRef<Video>> Asset::s_videos(0x8000);

    namespace
    {
        struct ExtensionKind
        {
            const char* m_extension;
            AssetType m_type;
        };

        // The dot is part of each entry, as getType() compares from the last dot onwards. Upper
        // and lower case are equal there, so ".PNG" is a texture too.
        constexpr ExtensionKind EXTENSION_KINDS[] = {
            {".glb", ASSET_TYPE_3D_MODEL}, {".gltf", ASSET_TYPE_3D_MODEL}, {".obj", ASSET_TYPE_3D_MODEL},
            {".objm", ASSET_TYPE_3D_MODEL}, {".ogg", ASSET_TYPE_AUDIO},    {".js", ASSET_TYPE_SCRIPT},
            {".glsl", ASSET_TYPE_SHADER},   {".bmp", ASSET_TYPE_TEXTURE},  {".dds", ASSET_TYPE_TEXTURE},
            {".hdr", ASSET_TYPE_TEXTURE},   {".jpg", ASSET_TYPE_TEXTURE},  {".jpeg", ASSET_TYPE_TEXTURE},
            {".png", ASSET_TYPE_TEXTURE},   {".tga", ASSET_TYPE_TEXTURE},  {".mp4", ASSET_TYPE_VIDEO},
        };

        // Relies on ASSET_TYPE_UNKNOWN being the last enumerator; EditAssetRef() sizes its filter
        // array with it.
        constexpr uint ASSET_TYPE_COUNT = ASSET_TYPE_UNKNOWN + 1;

        // The refusal is the only word on such an asset, and it is refreshed again on every
        // reload: each name is reported once for the process.
        void ReportUnconfinedName(const char* name)
        {
            static std::mutex s_mutex;
            static std::unordered_set<std::string> s_reported;
            const std::lock_guard<std::mutex> lock(s_mutex);
            // The second member of the result is true only when the name was not in the set yet.
            if (s_reported.insert(name).second)
                REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT,
                             "Asset `%s' lies outside the project folder and is not loaded", name);
        }

        // The pool slot of an object handle.
        template <typename T>
        uint SlotOf(const ObjectRef<T>& handle)
        {
            // The low 16 bits of the id: 0x0003002A gives slot 0x2A, which is 42.
            return handle.m_id & 0xffff;
        }

        // An object without an asset key matches no asset; otherwise the text is compared, not the
        // pointer.
        template <typename T>
        bool HasAssetKey(Scene& scene, const ObjectRef<T>& handle, const std::string& key)
        {
            const char* assetKey = scene.getObjectAssetKey(handle);
            return assetKey && key == assetKey;
        }

        // Handles of the pool's objects imported for the asset, in dense order.
        template <typename T>
        void CollectObjects(Scene& scene, const std::string& key, std::vector<ObjectRef<T>>& out)
        {
            PackedFreelist<T>& pool = scene.getPool<T>();
            for (uint i = 0; i < pool.m_count; ++i)
            {
                const ObjectRef<T> handle(pool.m_ids[i], &pool);
                if (HasAssetKey(scene, handle, key))
                    out.push_back(handle);
            }
        }

        // Works from handles gathered beforehand, because walking a pool while destroying its
        // objects would skip some of them.
        template <typename T>
        void DestroyAll(Scene& scene, const std::vector<ObjectRef<T>>& handles)
        {
            for (const ObjectRef<T>& handle : handles)
                scene.destroyObject(handle);
        }

        // Slots without a registry entry are passed over, so a partly registered asset can be
        // released as well.
        template <typename T>
        void DestroyRegistered(Scene& scene, SparseArray<ObjectRef<T>>& registry, const uint* slots, uint count)
        {
            for (uint i = 0; i < count; ++i)
            {
                const ObjectRef<T>* handle = registry.find(slots[i]);
                if (!handle)
                    continue;
                // The handle pointer leads into the registry, so the object is destroyed before
                // its entry is removed.
                scene.destroyObject(*handle);
                registry.remove(slots[i]);
            }
        }

        // Stores nothing when the registry can give no entry.
        template <typename T>
        void Register(SparseArray<ObjectRef<T>>& registry, const ObjectRef<T>& handle)
        {
            if (ObjectRef<T>* entry = registry.insert(SlotOf(handle)))
                *entry = handle;
        }

        // The type is checked first, since the slots of another asset type would name unrelated
        // objects in this registry. Null also stands for an index past the end or a slot with no
        // entry.
        template <typename T>
        const ObjectRef<T>* FindRegistered(const Asset& asset, AssetType kind, const SparseArray<ObjectRef<T>>& registry,
                                           uint index)
        {
            if (asset.getType() != kind || index >= asset.m_objectCount)
                return nullptr;
            return registry.find(asset.m_objectSlots[index]);
        }
    }

    Asset::Asset()
        : ResourceHead(&TypeRecordOf<Asset>(), RESOURCE_KIND_ASSET)
    {
        Internal::CopyName(m_name, NAME_CAPACITY, "<untitled>");
    }

    // Destroys the imported objects too, so the scene of the last load must still exist at this
    // point.
    Asset::~Asset()
    {
        release();
    }

    // Null asks for a default name made from "Asset" and the id.
    void Asset::setName(const char* text)
    {
        if (text)
            Internal::CopyName(m_name, NAME_CAPACITY, text);
        else
            Internal::FormatDefaultName(m_name, NAME_CAPACITY, "Asset", m_id);
    }

    AssetType Asset::getType() const
    {
        // Only the last dot counts: "rock.old.png" is a texture. With a dot in a folder name and
        // none in the file name, the rest of the path is compared, matches no entry and gives
        // ASSET_TYPE_UNKNOWN.
        const char* dot = std::strrchr(m_filename.c_str(), '.');
        if (!dot)
            return ASSET_TYPE_UNKNOWN;
        for (const ExtensionKind& kind : EXTENSION_KINDS)
            if (Internal::EqualsNoCase(dot, kind.m_extension))
                return kind.m_type;
        return ASSET_TYPE_UNKNOWN;
    }

    // Meant to be called again and again: the state moves one step per call until it is steady,
    // and the file is imported only when the scene or the name has changed or the asset was marked
    // stale.
    void Asset::refresh(APIBase& api)
    {
        Scene& scene = api.m_scene;
        const uint64 hash = HashString(m_filename.c_str());
        // Kept because the next line overwrites the state, and the stale mark has to be tested
        // afterwards.
        const uint previousState = m_loadState;
        m_loadState = std::min(previousState + 1, uint(ASSET_STATE_STEADY));
        if (m_loadedScene == &scene && hash == m_filenameHash && previousState != ASSET_STATE_STALE)
            return;

        // Must come before the assignments below, as it resets the same fields. It still needs the
        // old m_loadedScene to destroy objects there.
        release();
        m_loadState = ASSET_STATE_FRESH;
        // Scene and hash are recorded before anything can fail, so a missing or broken file is not
        // tried again on each call, only after a change or a stale mark.
        m_loadedScene = &scene;
        m_filenameHash = hash;
        const char* fileName = m_filename.c_str();
        // A name that climbs out of the project's folder and the media root is never opened.
        if (!Internal::IsConfinedFileName(fileName))
        {
            ReportUnconfinedName(fileName);
            m_loadFlags |= ASSET_FLAG_MISSING;
            return;
        }
        if (!OS::FindFileDirectory(fileName))
        {
            // EditAssetRef() reads this flag to mark the asset.
            m_loadFlags |= ASSET_FLAG_MISSING;
            return;
        }
        const AssetType type = getType();
        // Nothing is imported for these types; refresh() only finds out whether the file is there.
        if (type == ASSET_TYPE_SCRIPT || type == ASSET_TYPE_SHADER || type == ASSET_TYPE_UNKNOWN)
            return;
        const ErrorCode code = Scene::ImportAssetFile(scene, fileName);
        if (code != ERROR_CODE_NONE)
        {
            // The file exists, so the missing flag stays clear and the error report is the only
            // sign.
            REPORT_ERROR(code, "Failed to load asset `%s'", fileName);
            return;
        }

        if (type == ASSET_TYPE_3D_MODEL)
        {
            // A model can bring many meshes, and each one gets a slot. Its cameras, textures,
            // materials and animations get none and are looked up by key in release().
            std::vector<ObjectRef<Mesh>> meshes;
            CollectObjects(scene, m_filename, meshes);
            if (meshes.empty())
                return;
            m_objectSlots = static_cast<uint*>(Memory::Allocate(sizeof(uint) * meshes.size()));
            if (!m_objectSlots)
            {
                REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to allocate asset identifiers");
                release();
                return;
            }
            // Set only once the array exists, so a count above 0 implies a valid m_objectSlots.
            m_objectCount = uint(meshes.size());
            for (uint i = 0; i < m_objectCount; ++i)
            {
                m_objectSlots[i] = SlotOf(meshes[i]);
                Register(s_meshes, meshes[i]);
            }
            // Textures that came with the model carry its file name as key; finding one is enough
            // to mark the texture cache dirty.
            ObjectRef<Texture> texture;
            scene.findObjectByAttribute(texture, Scene::ATTRIBUTE_ASSET_KEY, fileName);
            if (texture.isValid())
                g_textureCacheDirty = true;
            return;
        }

        // For files that yield a single object. The registry argument fixes the object type, and
        // so which kind of object is searched for. True is returned only after the object has been
        // registered, and the texture branch below relies on that.
        const auto registerFirst = [&]<typename T>(SparseArray<ObjectRef<T>>& registry) {
            ObjectRef<T> handle;
            scene.findObjectByAttribute(handle, Scene::ATTRIBUTE_ASSET_KEY, fileName);
            if (!handle.isValid())
                return false;
            m_objectSlots = static_cast<uint*>(Memory::Allocate(sizeof(uint)));
            if (!m_objectSlots)
            {
                REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to allocate asset identifiers");
                release();
                return false;
            }
            m_objectSlots[0] = SlotOf(handle);
            m_objectCount = 1;
            Register(registry, handle);
            return true;
        };
        if (type == ASSET_TYPE_AUDIO)
            registerFirst(s_sounds);
        else if (type == ASSET_TYPE_VIDEO)
            registerFirst(s_videos);
        else if (registerFirst(s_textures))
            g_textureCacheDirty = true;
    }

    // Does nothing unless a load was recorded, so repeated calls and the destructor's call are
    // harmless.
    void Asset::release()
    {
        if (!m_loadedScene)
            return;
        Scene& scene = *m_loadedScene;
        switch (getType())
        {
        case ASSET_TYPE_3D_MODEL:
        {
            // Only meshes have registry entries to clear; the other kinds are collected by key.
            DestroyRegistered(scene, s_meshes, m_objectSlots, m_objectCount);
            // Collected first: destroying moves the pools' objects around.
            std::vector<ObjectRef<Camera>> cameras;
            std::vector<ObjectRef<Texture>> textures;
            std::vector<ObjectRef<Material>> materials;
            std::vector<ObjectRef<Animation>> animations;
            CollectObjects(scene, m_filename, cameras);
            CollectObjects(scene, m_filename, textures);
            CollectObjects(scene, m_filename, materials);
            CollectObjects(scene, m_filename, animations);
            DestroyAll(scene, animations);
            DestroyAll(scene, materials);
            DestroyAll(scene, textures);
            DestroyAll(scene, cameras);
            break;
        }
        case ASSET_TYPE_AUDIO:
            DestroyRegistered(scene, s_sounds, m_objectSlots, m_objectCount);
            break;
        case ASSET_TYPE_TEXTURE:
            DestroyRegistered(scene, s_textures, m_objectSlots, m_objectCount);
            break;
        case ASSET_TYPE_VIDEO:
            DestroyRegistered(scene, s_videos, m_objectSlots, m_objectCount);
            break;
        // Scripts, shaders and unknown types own no scene objects.
        default:
            break;
        }
        m_filenameHash = 0;
        m_loadState = ASSET_STATE_STEADY;
        Memory::Free(m_objectSlots);
        m_objectSlots = nullptr;
        m_objectCount = 0;
        m_loadFlags = 0;
        // With no scene recorded, the next refresh() cannot take its early return and loads again.
        m_loadedScene = nullptr;
    }

    // The index follows the order in which refresh() collected the meshes, from 0 to m_objectCount
    // - 1.
    template <>
    const ObjectRef<Mesh>* Asset::getObject<Mesh>(uint index) const
    {
        return FindRegistered(*this, ASSET_TYPE_3D_MODEL, s_meshes, index);
    }

    // Only index 0 can succeed, as a sound file registers a single object.
    template <>
    const ObjectRef<Sound>* Asset::getObject<Sound>(uint index) const
    {
        return FindRegistered(*this, ASSET_TYPE_AUDIO, s_sounds, index);
    }

    // Covers texture files only: for a model's own textures the asset type does not match and the
    // result is null.
    template <>
    const ObjectRef<Texture>* Asset::getObject<Texture>(uint index) const
    {
        return FindRegistered(*this, ASSET_TYPE_TEXTURE, s_textures, index);
    }

    // As with sounds, index 0 is the only one that can give a handle.
    template <>
    const ObjectRef<Video>* Asset::getObject<Video>(uint index) const
    {
        return FindRegistered(*this, ASSET_TYPE_VIDEO, s_videos, index);
    }
}

namespace Runtime::Internal
{
    namespace
    {
        // Amber for the mark beside the combo box and red for names in its list; 8-bit channels
        // are divided by 255, so 186 becomes about 0.73.
        const ImVec4 MISSING_MARK_COLOR(1.0f, 186.0f / 255.0f, 0.0f, 1.0f);
        const ImVec4 MISSING_ASSET_COLOR(1.0f, 20.0f / 255.0f, 0.0f, 1.0f);

        // Serves both as the preview when no asset is chosen and as the list entry that clears the
        // choice.
        const char* PlaceholderText(AssetType type)
        {
            switch (type)
            {
            case ASSET_TYPE_SCRIPT:
            case ASSET_TYPE_SHADER:
                return "<inline>";
            case ASSET_TYPE_TEXTURE:
            case ASSET_TYPE_VIDEO:
                return "<blank>";
            default:
                return "<none>";
            }
        }
    }

    // Neither argument may be null.
    bool EqualsNoCase(const char* a, const char* b)
    {
        for (;; ++a, ++b)
        {
            // tolower() is undefined for negative values, so bytes above 127 go through unsigned
            // char. A shorter string fails here too, as its terminator differs from the other's
            // character.
            if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
                return false;
            // Testing one string is enough: the characters have just compared equal, so both end
            // here.
            if (*a == '\0')
                return true;
        }
    }

    // Works on the text alone and follows the folder depth part by part. "a/../b" goes 1, 0, 1 and
    // passes; "a/../../b" goes 1, 0, -1 and is refused at once, whatever follows.
    bool IsConfinedFileName(const char* name)
    {
        // Both separators count: project files are written on either kind of system.
        int depth = 0;
        for (const char* part = name; *part;)
        {
            size_t length = std::strcspn(part, "/\\");
            if (length == 2 && part[0] == '.' && part[1] == '.')
            {
                if (--depth < 0)
                    return false;
            }
            else if (length != 0 && !(length == 1 && part[0] == '.'))
            {
                // Reached by ordinary names only; "." and the empty part between doubled
                // separators leave the depth as it is.
                ++depth;
            }
            part += length;
            // Steps over the separator, but not over the terminator, which has to end the loop.
            if (*part)
                ++part;
        }
        return true;
    }

    // Returns true only in the call in which the user picked something different, so the caller
    // can take it as a change signal. m_data must point to an asset reference.
    bool EditAssetRef(APIBase& api, NodeProperty& property)
    {
        // One filter per asset type, kept between calls: the properties of one type share their
        // search text.
        static ImGuiTextFilter s_filters[ASSET_TYPE_COUNT];
        AssetRefBase& reference = *static_cast<AssetRefBase*>(property.m_data);
        const AssetType type = reference.m_type;
        // Clamped so that a type value beyond the enumeration still lands inside the array.
        ImGuiTextFilter& filter = s_filters[std::min<uint>(type, ASSET_TYPE_UNKNOWN)];

        const Asset* current = nullptr;
        // -1 stands for no asset. An id that is not in the project leaves current null too, and
        // the placeholder is shown.
        if (reference.m_id != -1)
        {
            const auto found = api.m_project.m_assets.find(uint(reference.m_id));
            if (found != api.m_project.m_assets.end())
                current = &found->second;
        }
        const char* placeholder = PlaceholderText(type);

        if (current && (current->m_loadFlags & Asset::ASSET_FLAG_MISSING))
        {
            ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 34.0f);
            ImGui::TextColored(MISSING_MARK_COLOR, "(!!)");
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip("The asset cannot be found.\r\n\r\nRight-click on the asset and\r\nselect `Resolve "
                                  "asset' to fix.");
        }

        // EndCombo() may be called only after BeginCombo() has returned true, so a closed combo
        // leaves here.
        if (!ImGui::BeginCombo("", current ? current->m_name : placeholder))
            return false;
        bool changed = false;
        // The popup is a window of its own: an empty label would give the input the window's id.
        filter.Draw("##Filter");
        ImGui::SameLine();
        if (ImGui::Button("Clear"))
            filter.Clear();
        ImGui::Separator();
        // Selectable() reports clicks; the test of current keeps a click on the already active
        // placeholder from counting as a change.
        if (ImGui::Selectable(placeholder, current == nullptr) && current)
        {
            reference.m_id = -1;
            changed = true;
        }
        bool first = true;
        for (const auto& [id, asset] : api.m_project.m_assets)
        {
            if (asset.getType() != type)
                continue;
            if (first)
                ImGui::Separator();
            // Cleared before the filter is applied, so the separator appears once if the project
            // has an asset of this type, even when the filter hides them all.
            first = false;
            if (!filter.PassFilter(asset.m_name))
                continue;
            const bool missing = asset.m_loadFlags & Asset::ASSET_FLAG_MISSING;
            if (missing)
                ImGui::PushStyleColor(ImGuiCol_Text, MISSING_ASSET_COLOR);
            // Assets may share a name, and ImGui derives a widget's identity from its label; the
            // asset id keeps equal names apart.
            ImGui::PushID(int(id));
            if (ImGui::Selectable(asset.m_name, &asset == current) && &asset != current)
            {
                reference.m_id = int(id);
                changed = true;
            }
            ImGui::PopID();
            // Tests the same constant as the push above, so the style stack stays balanced.
            if (missing)
                ImGui::PopStyleColor();
        }
        ImGui::EndCombo();
        return changed;
    }
}
