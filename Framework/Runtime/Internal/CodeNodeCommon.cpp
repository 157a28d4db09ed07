/*
 * Keeps a node's code, the script or shader object made from it and the text shown in its editor
 * in step with the asset the node refers to. Both updates take the same path: bind the asset,
 * create the object if there is none, reload it when asked to, then read the file's text. The
 * flags in m_sourceFlags tie the parts together: reading sets them, while rebinding, reloading and
 * storing reset them so that the file is read again. Consumers get the text through getSource()
 * and the bindings through writeParameters() or syncScriptObject().
 */
#include "Runtime/Internal/CodeNodeCommon.h"

#include "OS.h"
#include "Procedurals/Bindings.h"
#include "Rendering/ShaderFiles.h"
#include "Runtime/Runtime.h"

#include <glm/vec4.hpp>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Runtime::Internal
{
    namespace
    {
        constexpr float SOURCE_EDITOR_HEIGHT = 288.0f;

        // "folder/name"; false when it does not fit, as a cut path would name another file.
        bool FormatSourcePath(char (&path)[OS::PATH_CAPACITY], const char* folder, const char* name)
        {
            // snprintf returns the length the whole text needs, without its terminator, so a
            // result equal to the buffer size already means a cut path.
            const int length = std::snprintf(path, sizeof(path), "%s/%s", folder, name);
            return length >= 0 && size_t(length) < sizeof(path);
        }

        // Drops each "\r", even one without "\n" after it: "a\r\nb" becomes "a\nb". The copy ends
        // at the first zero character. The target is cleared first, so the text must not point
        // into it.
        void CopyWithoutCarriageReturns(std::string& target, const char* text)
        {
            target.clear();
            for (const char* c = text; *c; ++c)
                if (*c != '\r')
                    target.push_back(*c);
        }
    }

    CodeNodeCommon::CodeNodeCommon(const char* defaultSource)
        : m_typeRecord(&TypeRecordOf<CodeNodeCommon>())
    {
        if (defaultSource)
            CopyWithoutCarriageReturns(m_source, defaultSource);
    }

    CodeNodeCommon::~CodeNodeCommon()
    {
        // The runtime holds this object's address for OnStore, which must not be called once the
        // object is gone.
        if (m_runtime)
            m_runtime->unregisterStoringCallback(&OnStore, this);
        if (m_shaderObject.m_identifier != 0)
            m_shaderObject.destroy();
        if (m_scriptObject.m_identifier != 0)
            m_scriptObject.destroy();
    }

    void CodeNodeCommon::registerProperties(NodeBase& node)
    {
        NodeProperty& source = *node.findProperty(node.registerProperty("m_source", &m_source));
        source.m_help = "The source to be used for this node.";
        source.m_customEdit = &EditSource;
        // EditSource gets this pointer back as its last argument and uses it to choose between the
        // inline source and the file's text.
        source.m_customEditData = this;
        NodeProperty& readSource = *node.findProperty(node.registerProperty("m_readSource", &m_readSource));
        readSource.m_flags |= PROPERTY_FLAG_HIDDEN;
        m_bindings.registerProperty(node);
    }

    bool CodeNodeCommon::bindAsset(APIBase& api, const AssetRefBase& ref, uint assetType)
    {
        // Also true on the first call, when m_runtime is still null. The registration moves as a
        // whole, so that one runtime at most calls OnStore for this node.
        if (&api != m_runtime)
        {
            if (m_runtime)
                m_runtime->unregisterStoringCallback(&OnStore, this);
            api.registerStoringCallback(&OnStore, this);
            m_runtime = &api;
        }
        // Without a reference the result is true on every call, not just on the first, so the
        // callers' destroy() runs in each such update.
        if (ref.m_id == -1)
        {
            m_asset = nullptr;
            m_sourceFlags = 0;
            return true;
        }
        // An asset of another kind counts as none.
        Asset* asset = nullptr;
        const auto found = api.m_project.m_assets.find(uint(ref.m_id));
        if (found != api.m_project.m_assets.end() && found->second.getType() == assetType)
            asset = &found->second;
        const bool changed = asset != m_asset;
        // Clearing the flags makes readSource() read the new file. Until then getSource() gives
        // null instead of the former asset's text.
        if (changed)
            m_sourceFlags = 0;
        m_asset = asset;
        return changed;
    }

    void CodeNodeCommon::afterReload()
    {
        // An open source editor lets go of the old text, unless the reload comes from our own
        // write-back, whose text is the one being edited.
        if (!(m_sourceFlags & SOURCE_FLAG_STORED) && ImGui::GetCurrentContext())
            ImGui::ClearActiveID();
        // This drops SOURCE_FLAG_STORED too, so a write-back spares the open editor for one reload
        // only. With SOURCE_FLAG_READ gone, the next readSource() fetches the text anew.
        m_sourceFlags = 0;
    }

    bool CodeNodeCommon::shouldCreateFrom(const char* fileName, uint64 writeTime) const
    {
        // After a failure at write time 100, the same file is skipped while its time is 100 and
        // tried again at 101. Another file name is tried at once.
        return !m_failedFile.m_failed || m_failedFile.m_nameHash != HashString(fileName) ||
               m_failedFile.m_writeTime != writeTime;
    }

    void CodeNodeCommon::recordCreation(const char* fileName, uint64 writeTime, ErrorCode code)
    {
        if (code == ERROR_CODE_NONE)
            m_failedFile = {};
        else
            m_failedFile = {HashString(fileName), writeTime, true};
    }

    void CodeNodeCommon::updateScript(APIBase& api, const AssetRefBase& ref)
    {
        // The object of the former asset goes first, since the block below creates one only while
        // the identifier is 0.
        if (bindAsset(api, ref, ASSET_TYPE_SCRIPT))
            m_scriptObject.destroy();
        if (m_asset && m_scriptObject.m_identifier == 0)
        {
            const char* fileName = m_asset->getFilename();
            // Taken before the creation, so a file saved while a failing creation runs shows
            // another time in the next update and is tried again.
            const uint64 writeTime = Scripting::Script::GetNewestWriteTime(fileName);
            if (shouldCreateFrom(fileName, writeTime))
            {
                const ErrorCode code = m_scriptObject.createFromFile(fileName);
                if (code != ERROR_CODE_NONE)
                {
                    REPORT_ERROR(code, "Failed to create script object");
                    m_scriptObject.destroy();
                }
                recordCreation(fileName, writeTime, code);
            }
        }
        // The flag is a plain uint8 read atomically, as another thread may set it. It is only read
        // here, not cleared.
        const bool flagged = std::atomic_ref<uint8>(m_scriptObject.m_reloadFlag).load() != 0;
        if (flagged || (m_asset && m_asset->m_loadState == Asset::ASSET_STATE_FRESH))
        {
            // After a failed reload the object is destroyed, and the creation block of the next
            // update tries the file again. A failure there is recorded, which ends the attempts
            // until the file changes.
            if (m_scriptObject.reload() != ERROR_CODE_NONE)
                m_scriptObject.destroy();
            // Runs after a failed reload as well, so that the readSource() below picks up the
            // changed text in this same update.
            afterReload();
        }
        if (m_asset)
            readSource();
    }

    // Follows the steps of updateScript(), but asking for the reload request also consumes it, and
    // a reload is a second createFromFile() with the file name and entry point the shader holds.
    void CodeNodeCommon::updateShader(APIBase& api, const AssetRefBase& ref)
    {
        if (bindAsset(api, ref, ASSET_TYPE_SHADER))
            m_shaderObject.destroy();
        if (m_asset && m_shaderObject.m_identifier == 0)
        {
            const char* fileName = m_asset->getFilename();
            const uint64 writeTime = Rendering::Shader::GetNewestWriteTime(fileName);
            if (shouldCreateFrom(fileName, writeTime))
            {
                const ErrorCode code = m_shaderObject.createFromFile(fileName, "main");
                if (code != ERROR_CODE_NONE)
                {
                    REPORT_ERROR(code, "Failed to create shader object");
                    m_shaderObject.destroy();
                }
                recordCreation(fileName, writeTime, code);
            }
        }
        const bool flagged = m_shaderObject.consumeReloadRequest();
        if (flagged || (m_asset && m_asset->m_loadState == Asset::ASSET_STATE_FRESH))
        {
            // A shader without these two has nothing to be rebuilt from; the text is still read
            // again.
            if (m_shaderObject.m_shaderFilename && m_shaderObject.m_entryPoint)
            {
                const ErrorCode code =
                    m_shaderObject.createFromFile(m_shaderObject.m_shaderFilename, m_shaderObject.m_entryPoint);
                if (code != ERROR_CODE_NONE)
                {
                    ReportError(code, __FILE__, __LINE__, "`%s' failed",
                                "m_shaderObject.createFromFile(m_shaderObject.m_shaderFilename, "
                                "m_shaderObject.m_entryPoint)");
                    m_shaderObject.destroy();
                }
            }
            afterReload();
        }
        if (m_asset)
            readSource();
    }

    void CodeNodeCommon::readSource()
    {
        if (!m_asset || (m_asset->m_loadFlags & Asset::ASSET_FLAG_MISSING) || (m_sourceFlags & SOURCE_FLAG_READ))
            return;
        const char* name = m_asset->getFilename();
        const char* folder = OS::FindFileDirectory(name);
        // Cleared before the path is checked, so a failure below cannot leave the text of an
        // earlier file behind.
        m_readSource.clear();
        char path[OS::PATH_CAPACITY];
        if (!folder || !FormatSourcePath(path, folder, name))
            return;
        uint size = 0;
        bool opened = false;
        char* text = Rendering::Internal::ReadFileContents(path, size, opened);
        // Without text SOURCE_FLAG_READ stays unset, so the next call tries the file again.
        if (text)
        {
            CopyWithoutCarriageReturns(m_readSource, text);
            Memory::Free(text);
            m_sourceFlags |= SOURCE_FLAG_READ;
        }
        if (!(m_sourceFlags & SOURCE_FLAG_READ))
            return;
        // Opened for reading and writing without truncation: the file is left as it is.
        if (FILE* file = std::fopen(path, "r+"))
            std::fclose(file);
        else
            m_sourceFlags |= SOURCE_FLAG_READ_ONLY;
    }

    const std::string* CodeNodeCommon::getSource() const
    {
        if (!m_asset)
            return &m_source;
        if (m_sourceFlags & SOURCE_FLAG_READ)
            return &m_readSource;
        // An asset whose text has not been read gives null, not the inline source, so that
        // syncScriptObject() destroys the script instead of running m_source in its place.
        return nullptr;
    }

    void CodeNodeCommon::writeParameters(Procedurals::Internal::Bindings& table, uint first) const
    {
        // Stale entries past the caller's go, missing ones come zeroed; a table that cannot grow
        // (already reported by the table) keeps what it has.
        table.resize(first + uint(m_bindings.m_bindingMap.size()));
        uint index = first;
        for (const auto& [id, binding] : m_bindings.m_bindingMap)
        {
            if (index >= table.m_count)
                break;
            Procedurals::Internal::BindingEntry& entry = table.m_entries[index++];
            static_assert(sizeof(entry.m_name) == sizeof(binding.m_name));
            std::memcpy(entry.m_name, binding.m_name, sizeof(entry.m_name));
            // Zeroed first, as a Number writes element 0 only and the others would keep values
            // from an earlier call.
            std::memset(entry.m_value, 0, sizeof(entry.m_value));
            switch (binding.m_type)
            {
            case Bindings::BINDING_TYPE_NUMBER:
                entry.m_kind = Procedurals::Internal::BINDING_KIND_NUMBER;
                entry.m_value[0] = binding.m_value[0];
                break;
            case Bindings::BINDING_TYPE_VECTOR:
                entry.m_kind = Procedurals::Internal::BINDING_KIND_VECTOR;
                std::memcpy(entry.m_value, binding.m_value, sizeof(entry.m_value));
                break;
            default:
                // A binding of another type still takes its entry, with a zero value, so the ones
                // after it keep their positions.
                entry.m_kind = Procedurals::Internal::BINDING_KIND_OTHER;
                break;
            }
        }
    }

    void CodeNodeCommon::syncScriptObject(Scripting::Script& script) const
    {
        const std::string* text = getSource();
        if (!text || text->empty())
        {
            script.destroy();
            return;
        }
        // An unchanged text hashes to the script's identifier and keeps the script as it is.
        const ErrorCode code = script.create(text->c_str());
        if (code != ERROR_CODE_NONE)
        {
            LOG_MESSAGE("Failed to create script object (0x%x: %s)", code, GetErrorString(code));
            script.destroy();
            return;
        }
        Scripting::Value& parameters = script.m_parameterValues;
        // Rebuilt on each call, so that removed or renamed bindings do not linger as parameters.
        parameters.clear();
        for (const auto& [id, binding] : m_bindings.m_bindingMap)
        {
            // A binding starts without a name and becomes a parameter only once it has one.
            if (!binding.m_name[0])
                continue;
            Scripting::Value& parameter = parameters.createValueForKey(binding.m_name);
            const float* value = binding.m_value;
            if (binding.m_type == Bindings::BINDING_TYPE_NUMBER)
            {
                parameter.m_type = Scripting::VALUE_TYPE_NUMBER;
                parameter.m_data[0] = value[0];
            }
            else if (binding.m_type == Bindings::BINDING_TYPE_VECTOR)
            {
                // Despite the method's name, all four components are handed over.
                parameter.setVec3(glm::vec4(value[0], value[1], value[2], value[3]));
            }
            else
            {
                // The value was already created under this name above, so it has to be taken out
                // again.
                parameters.m_members.erase(Scripting::Value::Key(binding.m_name));
            }
        }
    }

    void CodeNodeCommon::OnStore(void* common)
    {
        CodeNodeCommon& self = *static_cast<CodeNodeCommon*>(common);
        const char* name = self.m_asset ? self.m_asset->getFilename() : nullptr;
        // Without SOURCE_FLAG_READ, m_readSource does not hold the file's text, and writing it
        // would overwrite the file with something else.
        const char* folder = name && (self.m_sourceFlags & SOURCE_FLAG_READ) ? OS::FindFileDirectory(name) : nullptr;
        char path[OS::PATH_CAPACITY];
        if (folder && FormatSourcePath(path, folder, name) && std::strlen(path) < Rendering::Internal::SHADER_PATH_CAPACITY)
        {
            std::string text;
            // Leaves room for one "\r" per 16 characters: 1600 characters reserve 1700. A text
            // with more lines just grows further.
            text.reserve(self.m_readSource.size() + self.m_readSource.size() / 16);
            for (const char c : self.m_readSource)
            {
                // Turns "a\nb" into "a\r\nb". The file's own "\r" were dropped on reading, so they
                // are not doubled.
                if (c == '\n')
                    text.push_back('\r');
                text.push_back(c);
            }
            // Written beside the file and moved over it, so that a failed write leaves the
            // user's file as it was.
            if (!Rendering::Internal::WriteFileAtomically(path, text.data(), text.size()))
                REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to write the source file `%s'", path);
        }
        self.m_readSource.clear();
        // Assigned, not added: SOURCE_FLAG_READ goes, so the file is read again, and afterReload()
        // can tell that the coming reload stems from this write. This happens even when nothing
        // was written.
        self.m_sourceFlags = SOURCE_FLAG_STORED;
    }

    bool CodeNodeCommon::EditSource(APIBase&, void* source, void* common)
    {
        // One buffer for every source editor of the run.
        static std::vector<char> s_buffer;
        CodeNodeCommon* self = static_cast<CodeNodeCommon*>(common);
        std::string* text = static_cast<std::string*>(source);
        if (self && self->m_asset)
        {
            // Storing or reloading may have dropped the text since the last update, so it is
            // fetched here before the box is drawn. If that fails, no box appears and no change is
            // reported.
            self->readSource();
            if (!(self->m_sourceFlags & SOURCE_FLAG_READ))
                return false;
            text = &self->m_readSource;
        }
        const bool readOnly = self && (self->m_sourceFlags & SOURCE_FLAG_READ_ONLY);
        return EditTextBox(*text, s_buffer, SOURCE_EDITOR_HEIGHT, readOnly);
    }
}
