#include "Runtime/LightingEffectNodes.h"

#include "Editing/Editing.h"
#include "Lighting/LightingSystem.h"
#include "Runtime/Runtime.h"
#include "Runtime/SharedEditors.h"
#include "Runtime/SystemComponentSync.h"

#include <imgui.h>

#include <algorithm>
#include <bit>
#include <type_traits>
#include <cmath>

namespace Runtime
{
    namespace
    {
        constexpr const char* ENVIRONMENT_GROUP = "Environment fallback";
        constexpr const char* FOG_GROUP = "Fog properties";
        constexpr const char* SUN_GROUP = "Sun properties";

        constexpr const char* SSAO_HELP = "The SSAO node allows to run a pass of screen-space ambient occlusion\r\n"
                                          "(i.e. SSAO) on the current render to approximate ambient/GI occlusion.";
        constexpr const char* SSR_HELP = "The SSR node allows to run a pass of screen-space reflections\r\n(i.e. SSR) "
                                         "on the current render in order to approximate glossy\r\nreflections.";

        constexpr uint MOST_DETAILED_MIP_LIMIT = 5;

        float NotNegative(float value)
        {
            return std::fmax(value, 0.0f);
        }

        glm::vec3 ClampColor(const glm::vec3& color)
        {
            return glm::clamp(color, glm::vec3(0.0f), glm::vec3(1.0f));
        }
    }

    LightingFrameComponents::SystemType& LightingFrameComponents::GetSystem(APIBase& api)
    {
        return api.m_lightingSystem;
    }

    const ComponentList& LightingFrameComponents::GetList(const SystemType& system)
    {
        return system.m_components;
    }

    template <typename T>
    T* LightingFrameComponents::AddComponent(SystemType& system)
    {
        T* component = FreeList<T>::Allocate(&system);
        if (!component)
            return nullptr;
        if (system.addStandaloneComponent(component, &FreeList<T>::template Delete<System::ComponentBase>) !=
            ERROR_CODE_NONE)
        {
            FreeList<T>::Delete(component);
            return nullptr;
        }
        return component;
    }

    template <typename T>
    LightingEffectNodeBase<T>::~LightingEffectNodeBase()
    {
        ReleaseSystemComponent<LightingFrameComponents>(*this, m_system, m_component);
        m_links.clear();
    }

    template <typename T>
    T* LightingEffectNodeBase<T>::syncComponent(APIBase& api)
    {
        return SyncSystemComponent<LightingFrameComponents>(*this, api, m_system, m_component);
    }

    template class LightingEffectNodeBase<Lighting::SSAO>;
    template class LightingEffectNodeBase<Lighting::SSR>;
    template class LightingEffectNodeBase<Lighting::FogScattering>;

    SSAONode::SSAONode() : LightingEffectNodeBase(&TypeRecordOf<SSAONode>())
    {
        m_displayName = "SSAO";
        m_description = SSAO_HELP;
        registerProperty("m_aoRadius", &m_aoRadius);
        registerProperty("m_aoRadiusClamp", &m_aoRadiusClamp);
    }

    void SSAONode::update(APIBase& api)
    {
        Lighting::SSAO* ssao = syncComponent(api);
        if (!ssao)
            return;
        ssao->m_aoRadius = NotNegative(m_aoRadius);
        ssao->m_aoRadiusClamp = NotNegative(m_aoRadiusClamp);
    }

    SSRNode::SSRNode() : LightingEffectNodeBase(&TypeRecordOf<SSRNode>())
    {
        m_displayName = "SSR";
        m_description = SSR_HELP;
        m_isExclusive = true;
        Describe(*this, registerProperty("m_useVGVRT", &m_useVGVRT),
                 "Whether to use variance-guided variable-rate tracing.\r\n\r\nEnabling this property typically shoots "
                 "more screen-space rays\r\nand is therefore more expensive but yields higher quality and\r\nmore "
                 "temporally stable results.\r\n\r\nNote this is only applied if using less than 4 samples per quad.");
        Describe(*this, registerProperty("m_samplesPerQuad", &m_samplesPerQuad), "The number of samples to use per quad.")
            .m_customEdit = &EditSamplesPerQuad;
        Describe(*this, registerProperty("m_mostDetailedMip", &m_mostDetailedMip),
                 "The most detailed mip level to be traced.")
            .m_customEdit = &EditMostDetailedMip;
        Describe(*this, RegisterBounded(*this, "m_maxIterationCount, 1, 1024", &m_maxIterationCount, 1u, 1024u).m_name,
                 "The maximum number of traversal iterations.");
        Describe(*this,
                 RegisterBounded(*this, "m_roughnessThreshold, 0.0f, 1.0f", &m_roughnessThreshold, 0.0f, 1.0f).m_name,
                 "The roughness threshold for shooting rays.");
        Describe(*this, registerProperty("m_depthBufferThickness", &m_depthBufferThickness),
                 "The thickness to be used for depth values.");
        Describe(*this, registerProperty("m_environmentColor", &m_environmentColor),
                 "The color to be used as an environment fallback.", ENVIRONMENT_GROUP)
            .m_customEdit = &Internal::EditColorInput;
        Describe(*this,
                 RegisterBounded(*this, "m_environmentIntensity, 0.0f, 1.0f", &m_environmentIntensity, 0.0f, 1.0f)
                     .m_name,
                 "The intensity for the environment fallback.", ENVIRONMENT_GROUP);
    }

    void SSRNode::update(APIBase& api)
    {
        Lighting::SSR* ssr = syncComponent(api);
        if (!ssr)
            return;
        ssr->m_useVGVRT = m_useVGVRT;
        ssr->m_samplesPerQuad = m_samplesPerQuad;
        ssr->m_mostDetailedMip = m_mostDetailedMip;
        ssr->m_maxIterationCount = m_maxIterationCount;
        ssr->m_roughnessThreshold = std::clamp(m_roughnessThreshold, 0.0f, 1.0f);
        ssr->m_depthBufferThickness = NotNegative(m_depthBufferThickness);
        ssr->m_environmentColor = ClampColor(m_environmentColor * m_environmentIntensity);
    }

    uint SSRNode::SamplesPerQuadEntry(uint samplesPerQuad)
    {
        const int lowestBit = std::countr_zero(samplesPerQuad);
        return samplesPerQuad == 0 || lowestBit >= 3 ? 0 : uint(lowestBit);
    }

    bool SSRNode::EditSamplesPerQuad(APIBase& api, void* value, void*)
    {
        uint& stored = *static_cast<uint*>(value);
        int current = int(SamplesPerQuadEntry(stored));
        if (!Editing::EnumCombo(api, &current, SAMPLES_PER_QUAD_LABELS, 3))
            return false;
        const uint chosen = 1u << current;
        if (chosen == stored)
            return false;
        stored = chosen;
        return true;
    }

    bool SSRNode::EditMostDetailedMip(APIBase&, void* value, void*)
    {
        static const uint s_min = 0;
        static const uint s_max = MOST_DETAILED_MIP_LIMIT;
        return ImGui::SliderScalar("", ImGuiDataType_U32, value, &s_min, &s_max, "%d");
    }

    FogScatteringNode::FogScatteringNode() : LightingEffectNodeBase(&TypeRecordOf<FogScatteringNode>())
    {
        m_displayName = "Fog scattering";
        registerProperty("m_skipSkyPixels", &m_skipSkyPixels);
        RegisterBounded(*this, "m_blendAmount, 0.0f, 1.0f", &m_blendAmount, 0.0f, 1.0f);
        Describe(*this, registerProperty("m_fogColor", &m_fogColor), nullptr, FOG_GROUP).m_customEdit =
            &Internal::EditColorInput;
        for (const char* name : {registerProperty("m_fogIntensity", &m_fogIntensity),
                                 registerProperty("m_fogDensity", &m_fogDensity),
                                 registerProperty("m_fogDistanceStart", &m_fogDistanceStart),
                                 registerProperty("m_fogHeightStart", &m_fogHeightStart),
                                 registerProperty("m_fogHeightEnd", &m_fogHeightEnd)})
            Describe(*this, name, nullptr, FOG_GROUP);
        Describe(*this, registerProperty("m_sunColor", &m_sunColor), nullptr, SUN_GROUP).m_customEdit =
            &Internal::EditColorInput;
        Describe(*this, registerProperty("m_sunIntensity", &m_sunIntensity), nullptr, SUN_GROUP);
        Describe(*this, RegisterBounded(*this, "m_sunAzimuth, -1.0f, 1.0f", &m_sunAzimuth, -1.0f, 1.0f).m_name,
                 nullptr, SUN_GROUP);
        Describe(*this, RegisterBounded(*this, "m_sunElevation, -1.0f, 1.0f", &m_sunElevation, -1.0f, 1.0f).m_name,
                 nullptr, SUN_GROUP);
    }

    void FogScatteringNode::update(APIBase& api)
    {
        Lighting::FogScattering* fog = syncComponent(api);
        if (!fog)
            return;
        const float fogIntensity = NotNegative(m_fogIntensity);
        fog->m_skipSkyPixels = m_skipSkyPixels;
        fog->m_blendAmount = std::clamp(m_blendAmount, 0.0f, 1.0f);
        fog->m_fogColor = fogIntensity * ClampColor(m_fogColor);
        fog->m_fogDensity = NotNegative(m_fogDensity);
        fog->m_fogDistanceStart = NotNegative(m_fogDistanceStart);
        fog->m_fogHeightStart = m_fogHeightStart;
        fog->m_fogHeightEnd = std::max(m_fogHeightEnd, m_fogHeightStart);
        fog->m_sunColor = NotNegative(m_sunIntensity) * ClampColor(m_sunColor) * fogIntensity;
        fog->m_sunAzimuth = std::clamp(m_sunAzimuth, -1.0f, 1.0f);
        fog->m_sunElevation = std::clamp(m_sunElevation, -1.0f, 1.0f);
    }

    const NodeTypeRegistration<SSAONode> g_ssaoNodeRegistration;
    const NodeTypeRegistration<SSRNode> g_ssrNodeRegistration;
    const NodeTypeRegistration<FogScatteringNode> g_fogScatteringNodeRegistration;
    extern const uint g_lightingEffectNodeTypeCount = 3;
}
