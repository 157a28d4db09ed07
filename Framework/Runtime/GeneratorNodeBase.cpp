#include "Runtime/GeneratorNodeBase.h"

#include "Procedurals/Internal/ShaderMerger.h"

#include <algorithm>

namespace Runtime
{
    namespace
    {
        const char* const BASE_PARAMETER_NAMES[GeneratorNodeBase::BASE_PARAMETER_COUNT] = {
            "Mode", "BlendMode", "BlendAmount", "BlendChannels"};
    }

    GeneratorNodeBase::GeneratorNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_COMPONENT, NODE_SYSTEM_GENERATORS)
    {
        registerProperty("m_mode", &m_mode);
        registerProperty("m_blendMode", &m_blendMode);
        NodeProperty& amount = *findProperty(registerProperty("m_blendAmount, 0, 1", &m_blendAmount));
        amount.m_floatMin = 0.0f;
        amount.m_floatMax = 1.0f;
        registerProperty("m_blendChannels", &m_blendChannels);
        if (m_bindings.resize(BASE_PARAMETER_COUNT) != ERROR_CODE_NONE)
            return;
        for (uint i = 0; i < BASE_PARAMETER_COUNT; ++i)
        {
            Procedurals::Internal::SetBindingName(m_bindings.m_entries[i], BASE_PARAMETER_NAMES[i]);
            m_bindings.m_entries[i].m_kind = Procedurals::Internal::BINDING_KIND_NUMBER;
        }
        m_baseParameterCount = BASE_PARAMETER_COUNT;
    }

    GeneratorNodeBase::~GeneratorNodeBase()
    {
        m_bindings.release();
        if (m_shader.m_identifier != 0)
            m_shader.destroy();
    }

    void GeneratorNodeBase::writeParameters()
    {
        if (m_baseParameterCount < BASE_PARAMETER_COUNT || m_bindings.m_count < BASE_PARAMETER_COUNT)
            return;
        Procedurals::Internal::BindingEntry* entries = m_bindings.m_entries;
        Procedurals::Internal::SetBindingUint(entries[0], m_mode);
        Procedurals::Internal::SetBindingUint(entries[1], m_blendMode);
        Procedurals::Internal::SetBindingFloat(entries[2], std::clamp(m_blendAmount, 0.0f, 1.0f));
        Procedurals::Internal::SetBindingUint(entries[3], m_blendChannels);
    }
}
