/*
 * Gives the generator nodes their shared half: the base properties, the parameter table and the
 * snippets, assembled from fixed headers and tails around a body that the derived type supplies.
 * The constructor puts the four base entries at the front of the table; a derived type appends its
 * own, and getOwnParameter finds them by their offset from the base count. Snippet text reads the
 * entries by name, so names and text have to agree. writeParameters copies the base members into
 * the table, so it has to run again after they change.
 */
#include "Runtime/GeneratorNodeBase.h"

#include "Procedurals/Internal/ShaderMerger.h"
#include "Runtime/SharedEditors.h"

#include <imgui.h>

#include <algorithm>

namespace Runtime
{
    namespace
    {
        // Assembles the prologue (when given), header, body and tail in source and makes code from
        // it; a failure is reported with the call's text.
        void BuildCode(Rendering::Shader& code, const char* call, std::string& source, const char* header,
                       const char* body, const char* tail, const char* prologue)
        {
            // The caller's string is reused between builds, so the old text goes first; on return
            // it still holds the assembled source.
            source.clear();
            if (prologue)
                source += prologue;
            source += header;
            source += body;
            source += tail;
            if (const ErrorCode error = code.create(source.c_str(), "main"); error != ERROR_CODE_NONE)
                ReportError(error, __FILE__, __LINE__, "`%s' failed", call);
        }

        const char* const BASE_PARAMETER_NAMES[GeneratorNodeBase::BASE_PARAMETER_COUNT] = {
            "Mode", "BlendMode", "BlendAmount", "BlendChannels"};
    }

    GeneratorNodeBase::GeneratorNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_COMPONENT, NODE_SYSTEM_GENERATORS, &m_links)
    {
        registerProperty("m_mode", &m_mode);
        describe("m_mode", "The selected input mode for this generator.", nullptr, &Internal::EditGeneratorMode);
        registerProperty("m_blendMode", &m_blendMode);
        describe("m_blendMode", "The selected blend mode for this generator.", nullptr,
                 &Internal::EditBlendModeDefaultReplace);
        // The registered text carries the bounds after the name, so the lookup uses what
        // registerProperty returns instead of repeating the literal.
        NodeProperty& amount = describe(registerProperty("m_blendAmount, 0.0f, 1.0f", &m_blendAmount),
                                        "The amount of blending for this generator.");
        amount.m_floatMin = 0.0f;
        amount.m_floatMax = 1.0f;
        registerProperty("m_blendChannels", &m_blendChannels);
        describe("m_blendChannels", "The selected set of channels to blend into.", nullptr,
                 &Internal::EditChannelsRGBA);
        // When the table cannot be made, m_baseParameterCount stays 0, and writeParameters then
        // returns without touching an entry.
        if (!allocateOwnParameters(BASE_PARAMETER_NAMES, BASE_PARAMETER_COUNT, Procedurals::Internal::BINDING_KIND_NUMBER))
            return;
        m_baseParameterCount = BASE_PARAMETER_COUNT;
    }

    GeneratorNodeBase::~GeneratorNodeBase()
    {
        m_parameters.release();
        if (m_code.m_identifier != 0)
            m_code.destroy();
        if (m_slopeCode.m_identifier != 0)
            m_slopeCode.destroy();
        m_links.clear();
    }

    void GeneratorNodeBase::writeParameters()
    {
        // The fixed indices 0 to 3 below need all four base entries, which are absent when the
        // constructor's allocation failed.
        if (m_baseParameterCount < BASE_PARAMETER_COUNT || m_parameters.m_count < BASE_PARAMETER_COUNT)
            return;
        Procedurals::Internal::BindingEntry* entries = m_parameters.m_entries;
        // The indices follow the order of BASE_PARAMETER_NAMES. The integers are stored as bits,
        // not converted, because the snippet tail and header read them with floatBitsToUint.
        Procedurals::Internal::SetBindingUint(entries[0], m_mode);
        Procedurals::Internal::SetBindingUint(entries[1], m_blendMode);
        Procedurals::Internal::SetBindingFloat(entries[2], std::clamp(m_blendAmount, 0.0f, 1.0f));
        Procedurals::Internal::SetBindingUint(entries[3], m_blendChannels);
    }

    Procedurals::Internal::BindingEntry* GeneratorNodeBase::getOwnParameter(uint k)
    {
        // With four base entries, k = 0 is entry 4; in a table of five entries, k = 1 gives index
        // 5 and so null.
        const uint index = m_baseParameterCount + k;
        return index < m_parameters.m_count ? &m_parameters.m_entries[index] : nullptr;
    }

    bool GeneratorNodeBase::allocateOwnParameters(const char* const* names, uint count,
                                                  Procedurals::Internal::BindingKind kind)
    {
        // Taken before allocate raises m_count: with the four base entries present, the first new
        // one lands at index 4.
        const uint first = m_parameters.m_count;
        if (!m_parameters.allocate(count))
            return false;
        for (uint i = 0; i < count; ++i)
        {
            Procedurals::Internal::SetBindingName(m_parameters.m_entries[first + i], names[i]);
            m_parameters.m_entries[first + i].m_kind = kind;
        }
        return true;
    }

    void GeneratorNodeBase::buildSnippet(std::string& source, const char* body, const char* prologue)
    {
        BuildCode(m_code, "m_code.create(source.c_str())", source, SNIPPET_HEADER, body, SNIPPET_TAIL, prologue);
    }

    void GeneratorNodeBase::buildSlopeSnippet(std::string& source, const char* body, const char* prologue)
    {
        BuildCode(m_slopeCode, "m_slopeCode.create(source.c_str())", source, SLOPE_SNIPPET_HEADER, body,
                  SLOPE_SNIPPET_TAIL, prologue);
    }

    NodeProperty& GeneratorNodeBase::describe(const char* name, const char* help, const char* group,
                                              CustomEditCallback edit, void* editData)
    {
        NodeProperty& property = *findProperty(name);
        if (help)
            property.m_help = help;
        if (group)
            property.m_group = group;
        // editData is stored only together with an editor; without one, both fields keep what they
        // had.
        if (edit)
        {
            property.m_customEdit = edit;
            property.m_customEditData = editData;
        }
        return property;
    }
}

namespace Runtime::Internal
{
    bool EditGeneratorMode(APIBase& api, void* value, void*)
    {
        // The labels stand in the order of the Mode values, since the position of a label is the
        // value stored for it.
        static const char* const LABELS[GeneratorNodeBase::MODE_COUNT] = {"UVW", "Color"};
        return EditEnumeration(api, value, LABELS, GeneratorNodeBase::MODE_COUNT, GeneratorNodeBase::MODE_UVW);
    }

    bool EditColorPicker4(APIBase&, void* value, void*)
    {
        return ImGui::ColorPicker4("", static_cast<float*>(value),
                                   ImGuiColorEditFlags_AlphaBar | ImGuiColorEditFlags_AlphaPreviewHalf |
                                       ImGuiColorEditFlags_DisplayRGB | ImGuiColorEditFlags_DisplayHSV |
                                       ImGuiColorEditFlags_DisplayHex | ImGuiColorEditFlags_Uint8 |
                                       ImGuiColorEditFlags_PickerHueWheel);
    }
}
