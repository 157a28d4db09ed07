#include "Runtime/Asset.h"

#include "PendingServices.h"

#include <cctype>

namespace Runtime
{
    Asset::Asset()
        : ResourceHead(&TypeRecordOf<Asset>(), RESOURCE_KIND_ASSET)
    {
        Internal::CopyName(m_name, NAME_CAPACITY, "<untitled>");
    }

    Asset::~Asset()
    {
        release();
    }

    void Asset::setName(const char* text)
    {
        if (text)
            Internal::CopyName(m_name, NAME_CAPACITY, text);
        else
            Internal::FormatDefaultName(m_name, NAME_CAPACITY, "Asset", m_id);
    }

    void Asset::release()
    {
        if (!m_loadedScene)
            return;
        Pending::AssetReleaseObjects(*this);
        m_filenameHash = 0;
        m_loadState = ASSET_STATE_STEADY;
        Memory::Free(m_objectSlots);
        m_objectSlots = nullptr;
        m_objectCount = 0;
        m_loadFlags = 0;
        m_loadedScene = nullptr;
    }
}

namespace Runtime::Internal
{
    bool EqualsNoCase(const char* a, const char* b)
    {
        for (;; ++a, ++b)
        {
            if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
                return false;
            if (*a == '\0')
                return true;
        }
    }
}
