#pragma once

#include "Runtime/Resources.h"

#include <string>

class Scene;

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

        // At most 59 characters; null gives the default name.
        void setName(const char* text);
        // Destroys the scene objects loaded for the asset and resets the load state; nothing
        // happens while the asset is not loaded.
        void release();
        const char* getFilename() const { return m_filename.c_str(); }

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

    namespace Internal
    {
        // Equal texts after lower-casing each character, terminators included.
        bool EqualsNoCase(const char* a, const char* b);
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
