#pragma once

#include "PackedFreelist.h"
#include "Runtime/Resources.h"
#include "SparseArray.h"

#include <string>

class Scene;
struct Mesh;
struct Sound;
struct Texture;
struct Video;

namespace Runtime
{
    // The kind of an asset, from its file-name extension.
    enum AssetType : uint
    {
        ASSET_TYPE_3D_MODEL = 0,
        ASSET_TYPE_AUDIO = 1,
        ASSET_TYPE_SCRIPT = 2,
        ASSET_TYPE_SHADER = 3,
        ASSET_TYPE_TEXTURE = 4,
        ASSET_TYPE_VIDEO = 5,
        ASSET_TYPE_UNKNOWN = 6,
    };

    // A node's reference to an asset of the project; -1 refers to none.
    struct AssetRefBase
    {
        int m_id = -1;
        AssetType m_type = ASSET_TYPE_UNKNOWN;
    };

    template <AssetType A>
    struct AssetRef : AssetRefBase
    {
        AssetRef() : AssetRefBase{-1, A} {}
    };

    class APIBase;
    struct NodeProperty;

    // A project's file: its kind follows from the extension, its scene objects are imported
    // lazily by the frame's refresh and found again through the registries below.
    struct Asset : ResourceHead
    {
        static constexpr uint NAME_CAPACITY = 60;

        enum : uint
        {
            ASSET_STATE_STALE = 0,
            ASSET_STATE_FRESH = 1,
            ASSET_STATE_STEADY = 2,
        };

        enum : uint
        {
            ASSET_FLAG_MISSING = 1,
        };

        Asset();
        // Releases what was loaded for the asset.
        ~Asset();

        // Registries of the imported objects, by pool slot; shared by every runtime object.
        static SparseArray<ObjectRef<Mesh>> s_meshes;
        static SparseArray<ObjectRef<Sound>> s_sounds;
        static SparseArray<ObjectRef<Texture>> s_textures;
        static SparseArray<ObjectRef<Video>> s_videos;

        // At most 59 characters; null gives the default name.
        void setName(const char* text);
        // Imports the file into the runtime object's scene when the name, the scene or a stale
        // state asks for it. Once tried, a name is not tried again until one of them changes.
        void refresh(APIBase& api);
        // Destroys the scene objects loaded for the asset and resets the load state; nothing
        // happens while the asset is not loaded.
        void release();
        const char* getFilename() const { return m_filename.c_str(); }
        AssetType getType() const;
        // The handle registered for the index-th object of the asset; null when the asset's kind
        // holds no T, for an index beyond its objects, or a slot without registration.
        template <typename T>
        const ObjectRef<T>* getObject(uint index) const;

        int m_id = -1;
        char m_name[NAME_CAPACITY];
        std::string m_filename;
        uint m_loadState = ASSET_STATE_STEADY;
        uint m_loadFlags = 0;
        uint64 m_filenameHash = 0;
        Scene* m_loadedScene = nullptr;
        uint* m_objectSlots = nullptr;
        uint m_objectCount = 0;
    };

    template <>
    const ObjectRef<Mesh>* Asset::getObject<Mesh>(uint index) const;
    template <>
    const ObjectRef<Sound>* Asset::getObject<Sound>(uint index) const;
    template <>
    const ObjectRef<Texture>* Asset::getObject<Texture>(uint index) const;
    template <>
    const ObjectRef<Video>* Asset::getObject<Video>(uint index) const;

    namespace Internal
    {
        // Equal texts after lower-casing each character, terminators included.
        bool EqualsNoCase(const char* a, const char* b);
        // A project's file name stays within the folders it is looked up in: no ".." climbs
        // above the folder where the name starts.
        bool IsConfinedFileName(const char* name);
        // The picker of an asset-reference property; true when the reference changed.
        bool EditAssetRef(APIBase& api, NodeProperty& property);
    }
}

REFLECT_TYPE(Runtime::AssetType, "Runtime::AssetType");
REFLECT_TYPE(Runtime::AssetRefBase, "Runtime::AssetRefBase");
REFLECT_TYPE(Runtime::AssetRef<Runtime::ASSET_TYPE_3D_MODEL>, "Runtime::AssetRef<Runtime::ASSET_TYPE_3D_MODEL>");
REFLECT_TYPE(Runtime::AssetRef<Runtime::ASSET_TYPE_AUDIO>, "Runtime::AssetRef<Runtime::ASSET_TYPE_AUDIO>");
REFLECT_TYPE(Runtime::AssetRef<Runtime::ASSET_TYPE_SCRIPT>, "Runtime::AssetRef<Runtime::ASSET_TYPE_SCRIPT>");
REFLECT_TYPE(Runtime::AssetRef<Runtime::ASSET_TYPE_SHADER>, "Runtime::AssetRef<Runtime::ASSET_TYPE_SHADER>");
REFLECT_TYPE(Runtime::AssetRef<Runtime::ASSET_TYPE_TEXTURE>, "Runtime::AssetRef<Runtime::ASSET_TYPE_TEXTURE>");
REFLECT_TYPE(Runtime::AssetRef<Runtime::ASSET_TYPE_VIDEO>, "Runtime::AssetRef<Runtime::ASSET_TYPE_VIDEO>");
REFLECT_TYPE(Runtime::Asset, "Runtime::Asset");
