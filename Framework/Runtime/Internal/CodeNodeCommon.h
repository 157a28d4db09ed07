#pragma once

#include "Rendering/Shader.h"
#include "Runtime/Internal/Bindings.h"
#include "Scripting/Script.h"
#include "TypeRecord.h"

#include <string>

namespace Procedurals::Internal
{
    class Bindings;
}

namespace Runtime
{
    class APIBase;
    class NodeBase;
    struct Asset;
    struct AssetRefBase;
}

namespace Runtime::Internal
{
    // What every code node holds: its code, inline or from a script or shader asset, the script
    // or shader object built from it, and its code bindings. Texts are kept with "\n" line ends
    // only; a file written back gets "\r\n".
    class CodeNodeCommon
    {
    public:
        enum : uint
        {
            // m_readSource holds the file's text.
            SOURCE_FLAG_READ = 1,
            // The text was just written back to the file.
            SOURCE_FLAG_STORED = 2,
            // The file cannot be opened for writing.
            SOURCE_FLAG_READ_ONLY = 4,
        };

        // The default source, when given, becomes the inline source.
        explicit CodeNodeCommon(const char* defaultSource = nullptr);
        ~CodeNodeCommon();
        CodeNodeCommon(const CodeNodeCommon&) = delete;
        CodeNodeCommon& operator=(const CodeNodeCommon&) = delete;

        // "m_source", "m_readSource" and "m_bindings", in that order.
        void registerProperties(NodeBase& node);

        // Per-frame upkeep of a script-driven or shader-driven node: follows the asset reference,
        // creates or reloads the object from the asset's file and reads the file's text.
        void updateScript(APIBase& api, const AssetRefBase& ref);
        void updateShader(APIBase& api, const AssetRefBase& ref);
        // Reads the bound asset's file into m_readSource, once.
        void readSource();

        // The text in force: the inline source without asset, the file's text once read, else
        // none.
        const std::string* getSource() const;
        // The bindings, in id order, as entries first .. first + count - 1 of the table, which
        // takes exactly that length; the caller's entries before first are left alone. When the
        // table cannot grow, only the bindings that fit are written.
        void writeParameters(Procedurals::Internal::Bindings& table, uint first) const;
        // Keeps the script in step with the text in force (none: the script is destroyed) and
        // hands it the named bindings as its parameters.
        void syncScriptObject(Scripting::Script& script) const;

        // The storing callback kept registered with the runtime object: writes an edited file
        // back.
        static void OnStore(void* common);
        // The custom editor of "m_source": the file's text when an asset is bound, else the
        // inline source.
        static bool EditSource(APIBase& api, void* source, void* common);

        const TypeRecord* m_typeRecord;
        APIBase* m_runtime = nullptr;
        Asset* m_asset = nullptr;
        Bindings m_bindings;
        uint m_sourceFlags = 0;
        std::string m_source;
        Scripting::Script m_scriptObject;
        Rendering::Shader m_shaderObject;
        std::string m_readSource;

    private:
        // A file from which the object could not be made, as it was then.
        struct FailedFile
        {
            uint64 m_nameHash = 0;
            uint64 m_writeTime = 0;
            bool m_failed = false;
        };

        // Whether the object is made from the file in this update: not while the file is as it
        // was when making failed, so that a missing or broken file is read and reported once.
        bool shouldCreateFrom(const char* fileName, uint64 writeTime) const;
        void recordCreation(const char* fileName, uint64 writeTime, ErrorCode code);

        // Steps 1 and 2 of both updates: the storing callback follows the runtime object, and the
        // asset follows the reference; true when the bound asset changed.
        bool bindAsset(APIBase& api, const AssetRefBase& ref, uint assetType);
        // The reload steps shared by both updates, once the object has been reloaded.
        void afterReload();

        FailedFile m_failedFile;
    };
}

REFLECT_TYPE(Runtime::Internal::CodeNodeCommon, "Runtime::Internal::CodeNodeCommon");
