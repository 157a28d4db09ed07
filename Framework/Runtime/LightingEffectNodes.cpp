/*
 * Implements node types that turn editable settings into components of the lighting system. Each
 * constructor registers its fields as properties with help texts, groups and edit callbacks; each
 * update first synchronises the node's component or components, then writes the settings to them,
 * limiting many of the values on the way. Screen-wide effects hold one component through
 * LightingFrameComponents, while the photon caster holds one per linked light through LightFamily.
 * Edit callbacks receive only an untyped pointer to the stored value, so the cast in a callback
 * must match the field registered with it.
 */
#include "Runtime/LightingEffectNodes.h"

#include "Editing/Editing.h"
#include "Lighting/LightingSystem.h"
#include "Runtime/Runtime.h"
#include "Runtime/SharedEditors.h"
#include "Runtime/SystemComponentSync.h"

#include <imgui.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <type_traits>

namespace Runtime
{
    namespace
    {
        // Properties meant for one group have to pass the same text to Describe, so the group
        // names are kept in one place.
        constexpr const char* ENVIRONMENT_GROUP = "Environment fallback";
        constexpr const char* FOG_GROUP = "Fog properties";
        constexpr const char* SUN_GROUP = "Sun properties";

        constexpr const char* SSAO_HELP = "The SSAO node allows to run a pass of screen-space ambient occlusion\r\n"
                                          "(i.e. SSAO) on the current render to approximate ambient/GI occlusion.";
        constexpr const char* SSR_HELP = "The SSR node allows to run a pass of screen-space reflections\r\n(i.e. SSR) "
                                         "on the current render in order to approximate glossy\r\nreflections.";

        constexpr const char* LIGHTS_HELP =
            "The list of lights participating to the indirect illumination.\r\n\r\nNote that skylights will "
            "participate to the indirect lighting\r\nonly if `m_useMultiBounce' is enabled.";
        constexpr const char* USE_FEEDBACK_HELP =
            "Whether to use temporal radiance feedback.\r\n\r\nThis option allows to feed back the results of the "
            "previous\r\nframe lighting into the indirect illumination of the current\r\nframe.\r\nIn effect, it "
            "approximates the light bouncing many times\r\nwithout the need for tracing additional rays.";
        constexpr const char* USE_MULTI_BOUNCE_HELP =
            "Whether to use multi-bounce raytraced global illumination.\r\n\r\nEnabling this will generate "
            "additional shadow rays in order\r\nto continue the paths further.\r\nThis will yield higher quality in "
            "the indirect lighting but at a\r\nhigher runtime cost.";
        constexpr const char* USE_BENT_NORMALS_HELP =
            "Whether to use screen-space global illumination.\r\n\r\nEnabling screen-space GI helps recovering "
            "small\r\nlighting interactions that cannot be captured by\r\nthe probe system.";
        constexpr const char* SAMPLING_MODE_HELP =
            "The raytracing sampling mode.\r\n\r\nIncreasing the sampling mode increases the quality but\r\nalso the "
            "number of rays being traced, which can have a\r\nsevere impact on performance.";
        // The entry a combo falls back to for a stored mode past its labels.
        constexpr uint FALLBACK_MODE = 2;
        // The opacity of a debug button whose option is off.
        constexpr float DIMMED_ALPHA = 0.5f;

        constexpr const char* PHOTON_CASTER_HELP =
            "The photon caster node allows to cast photons from any light\r\nin the scene in order to produce "
            "dynamic global illumination.\r\n\r\nNote that directional lights aren't supported.";
        constexpr const char* PHOTON_COUNT_HELP =
            "The number of photons to be shot from this light.\r\n\r\nShooting more photons results in a higher "
            "ray-tracing workload\r\nbut a generally more detailed global illumination.\r\nMake sure to "
            "reduce/increase the photon size accordingly when\r\nincreasing/reducing the number of traced photons "
            "respectively.";
        constexpr const char* PHOTON_SIZE_HELP =
            "The radius of an individual photon for casting illumination.\r\n\r\nHigher photon sizes reduce the "
            "amount of noise in the image\r\nbut at the expense of losing details in the global illumination.\r\n"
            "A good balance can be struck by setting the photon size just\r\nat the limit where the denoiser can "
            "still clean up the image.\r\n\r\nA lower photon size also typically yields better performance.";
        constexpr const char* PHOTON_INTENSITY_HELP =
            "The intensity of an individual photon's illumination.\r\n\r\nUse this to strengthen or reduce the "
            "global illumination\r\ncomponent in a scene.";

        // Inclusive slider limits. They bind only the edit callbacks: the update methods copy the
        // mip level and the bounce count as they are stored.
        constexpr uint MOST_DETAILED_MIP_LIMIT = 5;
        constexpr uint BOUNCE_COUNT_MIN = 1;
        constexpr uint BOUNCE_COUNT_MAX = 3;
        // A photon of no size would gather nothing.
        constexpr float MIN_PHOTON_SIZE = 0.000001f;

        // Raises negative values to zero: -0.3 gives 0, 0.5 stays 0.5.
        float NotNegative(float value)
        {
            // fmax returns the other argument when one is NaN, so a NaN setting also ends up as 0
            // instead of reaching a component.
            return std::fmax(value, 0.0f);
        }

        // Limits each channel to 0..1 on its own, so an out-of-range colour can change hue: (2,
        // 0.5, -1) becomes (1, 0.5, 0).
        glm::vec3 ClampColor(const glm::vec3& color)
        {
            return glm::clamp(color, glm::vec3(0.0f), glm::vec3(1.0f));
        }

        // A combo over an enumeration stored in 32 bits; a stored value past the labels is first set
        // to FALLBACK_MODE.
        bool EditModeCombo(APIBase& api, void* value, const char* const* labels, uint count)
        {
            // The enumeration is read and written through a uint, so it must be exactly 32 bits
            // wide, as DebugMode is by its declared underlying type.
            uint& stored = *static_cast<uint*>(value);
            // Compared unsigned, so a stored -1 counts as a huge value and is caught too. With
            // five labels a stored 7 becomes 2; the fallback of 2 is a valid index only for lists
            // of at least three labels.
            if (stored >= count)
                stored = FALLBACK_MODE;
            int current = int(stored);
            // Picking the entry that is already shown is not an edit, so true is returned only
            // when the user's choice differs from the stored mode.
            if (!Editing::EnumCombo(api, &current, labels, int(count)) || uint(current) == stored)
                return false;
            stored = uint(current);
            return true;
        }

        // Equal only when both lists hold the same references in the same order; relinking the
        // same lights in another order counts as a change.
        bool SameLights(const std::vector<ObjectRef<Light>>& a, const std::vector<ObjectRef<Light>>& b)
        {
            // The overload with both end iterators also compares the lengths, so a shorter list is
            // neither read past its end nor taken as equal to a longer one.
            return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                              [](const ObjectRef<Light>& x, const ObjectRef<Light>& y)
                              { return x.m_id == y.m_id && x.m_pool == y.m_pool; });
        }

        // The photon-count combo's labels, made at the first use.
        const char* const* PhotonCountLabels()
        {
            constexpr uint COUNT = PhotonCasterNode::PHOTON_COUNT_ENTRIES;
            // The labels point into these static buffers, so the pointers handed out stay valid
            // for the rest of the program. The longest text, 5'000'000, needs 10 of the 16
            // characters with its terminator.
            static char s_texts[COUNT][16];
            static const char* s_labels[COUNT];
            // Statics start out zeroed, so a null first label means that the table has not been
            // filled yet.
            if (!s_labels[0])
                for (uint i = 0; i < COUNT; ++i)
                {
                    std::snprintf(s_texts[i], sizeof(s_texts[i]), "%u", PhotonCasterNode::PHOTON_COUNTS[i]);
                    // Works in place, so the buffer needs room for the separators as well as for
                    // the digits: 25000 grows by one character, 1000000 by two.
                    Internal::InsertThousandsSeparators(s_texts[i]);
                    s_labels[i] = s_texts[i];
                }
            return s_labels;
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

    // Allocates a T and adds it to the system as a standalone component. Returns null when either
    // the allocation or the adding fails, so callers must expect to go without a component.
    template <typename T>
    T* LightingFrameComponents::AddComponent(SystemType& system)
    {
        T* component = FreeList<T>::Allocate(&system);
        if (!component)
            return nullptr;
        // The component comes from the free list of T, so the system is given the matching delete
        // function, in the form that takes the base class, to return it there.
        if (system.addStandaloneComponent(component, &FreeList<T>::template Delete<System::ComponentBase>) !=
            ERROR_CODE_NONE)
        {
            // A refused component was not taken over by the system, so it has to go back to the
            // free list here or it would leak.
            FreeList<T>::Delete(component);
            return nullptr;
        }
        return component;
    }

    template <typename T>
    LightingEffectNodeBase<T>::~LightingEffectNodeBase()
    {
        // The component is in the system's hands, so it is given up through
        // LightingFrameComponents, whose Release marks it as destroyed, and is not deleted by the
        // node.
        ReleaseSystemComponent<LightingFrameComponents>(*this, m_system, m_component);
        m_links.clear();
    }

    template <typename T>
    T* LightingEffectNodeBase<T>::syncComponent(APIBase& api)
    {
        // Works on m_system and m_component, which the destructor also uses to give the component
        // up. The update methods call this first and write settings only to a non-null result.
        return SyncSystemComponent<LightingFrameComponents>(*this, api, m_system, m_component);
    }

    // The template's members are defined in this source file, so other translation units can link
    // against them only for the types instantiated here. A node for a further component type needs
    // its own line, placed after the definitions above.
    template class LightingEffectNodeBase<Lighting::SSAO>;
    template class LightingEffectNodeBase<Lighting::SSR>;
    template class LightingEffectNodeBase<Lighting::FogScattering>;
    template class LightingEffectNodeBase<Lighting::RaytracedGI>;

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
        // The limits apply to the component's copy; the node keeps the number that was typed in,
        // and the editor goes on showing it.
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
        // Describe returns the property, which lets the edit callback be attached in the same
        // statement.
        Describe(*this, registerProperty("m_samplesPerQuad", &m_samplesPerQuad), "The number of samples to use per quad.")
            .m_customEdit = &EditSamplesPerQuad;
        Describe(*this, registerProperty("m_mostDetailedMip", &m_mostDetailedMip),
                 "The most detailed mip level to be traced.")
            .m_customEdit = &EditMostDetailedMip;
        // Describe finds a property by name, so it is passed the name of the property that
        // RegisterBounded returns, not the text that carries the bounds.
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
        // The integer settings are copied unchanged, while the floats below are limited again here
        // whatever the editor allowed.
        ssr->m_samplesPerQuad = m_samplesPerQuad;
        ssr->m_mostDetailedMip = m_mostDetailedMip;
        ssr->m_maxIterationCount = m_maxIterationCount;
        ssr->m_roughnessThreshold = std::clamp(m_roughnessThreshold, 0.0f, 1.0f);
        ssr->m_depthBufferThickness = NotNegative(m_depthBufferThickness);
        // The intensity is applied before clamping, so the product itself stays within 0..1: the
        // default white at 0.3 gives 0.3 per channel.
        ssr->m_environmentColor = ClampColor(m_environmentColor * m_environmentIntensity);
    }

    // Turns a count into a combo index by the position of its lowest set bit: 1 gives 0, 2 gives 1
    // and 4 gives 2. Zero and values whose lowest set bit is 8 or higher give 0; other bits are
    // not looked at, so 3 gives 0 and 6 gives 1.
    uint SSRNode::SamplesPerQuadEntry(uint samplesPerQuad)
    {
        const int lowestBit = std::countr_zero(samplesPerQuad);
        return samplesPerQuad == 0 || lowestBit >= 3 ? 0 : uint(lowestBit);
    }

    // Unlike EditModeCombo, this leaves a stored value that is not in the list untouched until the
    // user picks an entry.
    bool SSRNode::EditSamplesPerQuad(APIBase& api, void* value, void*)
    {
        uint& stored = *static_cast<uint*>(value);
        int current = int(SamplesPerQuadEntry(stored));
        if (!Editing::EnumCombo(api, &current, SAMPLES_PER_QUAD_LABELS, 3))
            return false;
        // The reverse of SamplesPerQuadEntry: index 2 becomes 1 << 2 = 4.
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
        // A braced list is evaluated from left to right, so the five properties are registered in
        // the order written, all of them before the first is described.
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
        // Limited once up front because it scales both the fog colour and the sun colour below; at
        // zero both turn black.
        const float fogIntensity = NotNegative(m_fogIntensity);
        fog->m_skipSkyPixels = m_skipSkyPixels;
        fog->m_blendAmount = std::clamp(m_blendAmount, 0.0f, 1.0f);
        // The colour is clamped before scaling, so the result may exceed 1, unlike the environment
        // colour of SSRNode.
        fog->m_fogColor = fogIntensity * ClampColor(m_fogColor);
        fog->m_fogDensity = NotNegative(m_fogDensity);
        fog->m_fogDistanceStart = NotNegative(m_fogDistanceStart);
        fog->m_fogHeightStart = m_fogHeightStart;
        // Keeps the height range from turning negative: with a start of 20 and an end of 10 the
        // component gets 20 for both.
        fog->m_fogHeightEnd = std::max(m_fogHeightEnd, m_fogHeightStart);
        // With the defaults the red channel is 20 * 0.75 * 1 = 15.
        fog->m_sunColor = NotNegative(m_sunIntensity) * ClampColor(m_sunColor) * fogIntensity;
        fog->m_sunAzimuth = std::clamp(m_sunAzimuth, -1.0f, 1.0f);
        fog->m_sunElevation = std::clamp(m_sunElevation, -1.0f, 1.0f);
    }

    RaytracedGINode::RaytracedGINode() : LightingEffectNodeBase(&TypeRecordOf<RaytracedGINode>())
    {
        m_displayName = "Raytraced GI";
        m_isExclusive = true;
        Describe(*this, registerProperty("m_lights", &m_lights), LIGHTS_HELP);
        Describe(*this, registerProperty("m_useFeedback", &m_useFeedback), USE_FEEDBACK_HELP);
        Describe(*this, registerProperty("m_useMultiBounce", &m_useMultiBounce), USE_MULTI_BOUNCE_HELP);
        // The screen-space step is not offered: the option is never edited nor stored.
        Describe(*this, registerProperty("m_useBentNormals", &m_useBentNormals), USE_BENT_NORMALS_HELP);
        unregisterProperty("m_useBentNormals");
        // EditMode needs no help text or group, so the property is looked up directly instead of
        // through Describe.
        findProperty(registerProperty("m_mode", &m_mode))->m_customEdit = &EditMode;
        Describe(*this, registerProperty("m_samplingMode", &m_samplingMode), SAMPLING_MODE_HELP).m_customEdit =
            &EditSamplingMode;
        NodeProperty& debug = *findProperty(registerProperty("m_debugMode", &m_debugMode));
        debug.m_customEdit = &EditDebugMode;
        // The callback sees only the value's address, so the node is passed along for it to read
        // which options are on.
        debug.m_customEditData = this;
        debug.m_flags |= PROPERTY_FLAG_TRANSIENT;
        registerProperty("m_rayPushoff", &m_rayPushoff);
        // Shown as a percentage; the property's type is the 32-bit integer that holds the float.
        NodeProperty& level =
            *findProperty(registerProperty("m_cacheAllocationLevel", reinterpret_cast<uint*>(&m_cacheAllocationLevel)));
        level.m_customEdit = &EditCacheAllocationLevel;
        level.m_flags |= PROPERTY_FLAG_TRANSIENT;
    }

    // The base destructor runs after this body and the members' destructors, and it is what
    // releases the component and clears m_links.
    RaytracedGINode::~RaytracedGINode()
    {
        m_gatheredLights.clear();
        m_gatheredLights.shrink_to_fit();
        m_lights.clear();
    }

    // Appends without clearing, so the caller must empty m_gatheredLights first, as update does.
    // The list is rebuilt on each update, so a light left out now returns once it qualifies again.
    void RaytracedGINode::gatherLights(APIBase& api)
    {
        for (uint i = 0; i < m_lights.getCount(); ++i)
        {
            const Node* record = api.findNode(m_lights.getLink(i));
            NodeBase* node = record ? record->m_object : nullptr;
            // The cast below is valid only for entity nodes of the lighting system, so empty links
            // and other kinds of node must be dropped before it.
            if (!node || node->m_kind != NODE_KIND_ENTITY || node->m_system != NODE_SYSTEM_LIGHTING)
                continue;
            // Skylights keep no Light.
            const ObjectRef<Light>& light = static_cast<LightingEntityNodeBase*>(node)->m_light;
            const Light* object = light.resolve();
            // The reference is resolved anew each time, so a light that has gone since it was
            // linked drops out, as does one flagged as unlinked.
            if (!object || (object->m_flags & Light::LIGHT_FLAG_UNLINKED))
                continue;
            m_gatheredLights.push_back(light);
        }
    }

    void RaytracedGINode::update(APIBase& api)
    {
        m_gatheredLights.clear();
        Lighting::RaytracedGI* gi = syncComponent(api);
        gatherLights(api);
        // Drops a debug view whose option is off, with or without a component. If hash cells are
        // selected and multi-bounce is then turned off, the next update sets the mode back to
        // none.
        if ((!m_useMultiBounce && m_debugMode == DEBUG_MODE_HASH_CELLS) ||
            (!m_useBentNormals && (m_debugMode == DEBUG_MODE_SSGI || m_debugMode == DEBUG_MODE_BENT_NORMALS)))
            m_debugMode = DEBUG_MODE_NONE;
        if (!gi)
        {
            // Without a component there is no cache to measure, so the editor shows 0.0% instead
            // of the last known level.
            m_cacheAllocationLevel = 0.0f;
            return;
        }
        gi->m_mode = m_mode;
        // The component's list is replaced only when the lights or their order differ, which
        // spares copying the vector on every update.
        if (!SameLights(gi->m_lightRefs, m_gatheredLights))
            gi->m_lightRefs = m_gatheredLights;
        gi->m_rayPushoff = m_rayPushoff;
        gi->m_nodeParameters = m_fixedParameters;
        gi->m_useFeedback = m_useFeedback;
        gi->m_samplingMode = m_samplingMode;
        gi->m_useMultiBounce = m_useMultiBounce;
        gi->m_useBentNormals = m_useBentNormals;
        // The single debug mode is split into separate flags, at most one of which is set.
        gi->m_debugHashCells = m_debugMode == DEBUG_MODE_HASH_CELLS;
        gi->m_debugScreenProbes = m_debugMode == DEBUG_MODE_SCREEN_PROBES;
        m_cacheAllocationLevel = gi->m_radianceCache.m_allocationLevel;
    }

    bool RaytracedGINode::EditMode(APIBase& api, void* value, void*)
    {
        return EditModeCombo(api, value, MODE_LABELS, 3);
    }

    bool RaytracedGINode::EditSamplingMode(APIBase& api, void* value, void*)
    {
        return EditModeCombo(api, value, SAMPLING_MODE_LABELS, 5);
    }

    bool RaytracedGINode::EditDebugMode(APIBase&, void* value, void* userData)
    {
        uint& stored = *static_cast<uint*>(value);
        const auto& node = *static_cast<const RaytracedGINode*>(userData);
        // In button order: the first two views need bent normals, screen probes are always
        // available, and hash cells need multi-bounce.
        const bool available[4] = {node.m_useBentNormals, node.m_useBentNormals, true, node.m_useMultiBounce};
        bool changed = false;
        for (uint i = 0; i < 4; ++i)
        {
            // Buttons count from 0 but modes from 1, since 0 stands for none; DEBUG_MODE_LABELS
            // must therefore follow the order of DebugMode.
            const uint mode = i + 1;
            if (i % 2 == 1)
                ImGui::SameLine(DEBUG_BUTTON_COLUMN);
            Internal::PushToggleButtonColors(stored == mode);
            // Dimming is only visual. A dimmed button still takes clicks, and the next update
            // resets the mode it chose.
            if (!available[i])
                ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * DIMMED_ALPHA);
            if (ImGui::Button(DEBUG_MODE_LABELS[i]))
            {
                // Clicking the selected button clears it: with mode 3 stored, a click on "Screen
                // probes" stores 0.
                stored = stored == mode ? uint(DEBUG_MODE_NONE) : mode;
                changed = true;
            }
            // Tests the same array as the push above, which a click does not alter, so pushes and
            // pops stay balanced.
            if (!available[i])
                ImGui::PopStyleVar();
            ImGui::PopStyleColor(3);
        }
        return changed;
    }

    bool RaytracedGINode::EditCacheAllocationLevel(APIBase&, void* value, void*)
    {
        // The property is registered as a uint, but its bits are those of a float and must be read
        // as one: 0.256 is shown as 25.6%.
        ImGui::Text("%.1f%%", double(*static_cast<const float*>(value)) * 100.0);
        // Display only, so no change is ever reported.
        return false;
    }

    LightFamily::SystemType& LightFamily::GetSystem(APIBase& api)
    {
        return api.m_lightingSystem;
    }

    ObjectRef<Light> LightFamily::GetEntity(NodeBase& node)
    {
        // Every entity node of the lighting family is a light or a skylight, and a skylight's
        // Light reference stays empty.
        return static_cast<LightingEntityNodeBase&>(node).m_light;
    }

    const SparseArray<ComponentList>& LightFamily::GetLists(const SystemType& system)
    {
        return system.m_lightComponents;
    }

    template <typename T>
    T* LightFamily::AddComponent(SystemType& system, const ObjectRef<Light>& light)
    {
        return system.addComponent<T>(light);
    }

    // Gives a component up by emptying its light reference; nothing is deleted here.
    void LightFamily::Release(SystemType&, ComponentBase& component)
    {
        component.m_lightRef = ObjectRef<Light>();
    }

    PhotonCasterNode::PhotonCasterNode() : LightingComponentNodeBase(&TypeRecordOf<PhotonCasterNode>())
    {
        m_displayName = "Photon caster";
        m_description = PHOTON_CASTER_HELP;
        findProperty(registerProperty("m_bounceCount", &m_bounceCount))->m_customEdit = &EditBounceCount;
        Describe(*this, registerProperty("m_photonCount", &m_photonCount), PHOTON_COUNT_HELP).m_customEdit =
            &EditPhotonCount;
        Describe(*this, registerProperty("m_photonSize", &m_photonSize), PHOTON_SIZE_HELP);
        Describe(*this, registerProperty("m_photonIntensity", &m_photonIntensity), PHOTON_INTENSITY_HELP);
        registerProperty("m_bounceMultiplier", &m_bounceMultiplier);
    }

    void PhotonCasterNode::syncComponents(APIBase& api)
    {
        // The callback has nothing to do, because update writes the settings to every kept
        // component right after this call.
        m_components.sync<Lighting::PhotonMapping>(*this, api, [](Lighting::PhotonMapping&) {});
    }

    void PhotonCasterNode::update(APIBase& api)
    {
        // Has to come before the loop, so that the settings go to the components of the lights
        // linked now.
        syncComponents(api);
        for (auto& entry : m_components.m_components)
        {
            // The entries hold base pointers; the cast is valid because syncComponents fills
            // m_components with PhotonMapping components only.
            auto& photons = *static_cast<Lighting::PhotonMapping*>(entry.second.m_component);
            // Only the editor limits the bounces.
            photons.m_bounceCount = m_bounceCount;
            // A stored count of 0 is passed on as 1, so the component is never asked for zero
            // photons.
            photons.m_photonCount = std::max(m_photonCount, 1u);
            photons.m_photonSize = std::fmax(m_photonSize, MIN_PHOTON_SIZE);
            photons.m_photonIntensity = NotNegative(m_photonIntensity);
            photons.m_bounceMultiplier = NotNegative(m_bounceMultiplier);
        }
    }

    bool PhotonCasterNode::EditBounceCount(APIBase&, void* value, void*)
    {
        static const uint s_min = BOUNCE_COUNT_MIN;
        static const uint s_max = BOUNCE_COUNT_MAX;
        return ImGui::SliderScalar("", ImGuiDataType_U32, value, &s_min, &s_max, "%d");
    }

    // Past the largest preset the entry is PHOTON_COUNT_FALLBACK_ENTRY. EditPhotonCount passes the
    // same table and fallback, so both must be changed together.
    uint PhotonCasterNode::PhotonCountEntry(uint photonCount)
    {
        return Internal::FindPresetEntry(PHOTON_COUNTS, PHOTON_COUNT_ENTRIES, photonCount, PHOTON_COUNT_FALLBACK_ENTRY);
    }

    const char* PhotonCasterNode::PhotonCountLabel(uint entry)
    {
        // An entry past the end gets the last label: 20 is lowered to 14, which reads 5'000'000.
        return PhotonCountLabels()[std::min(entry, PHOTON_COUNT_ENTRIES - 1)];
    }

    bool PhotonCasterNode::EditPhotonCount(APIBase&, void* value, void*)
    {
        return Internal::EditPresetCombo(*static_cast<uint*>(value), PHOTON_COUNTS, PhotonCountLabels(),
                                         PHOTON_COUNT_ENTRIES, PHOTON_COUNT_FALLBACK_ENTRY);
    }

    const NodeTypeRegistration<SSAONode> g_ssaoNodeRegistration;
    const NodeTypeRegistration<SSRNode> g_ssrNodeRegistration;
    const NodeTypeRegistration<FogScatteringNode> g_fogScatteringNodeRegistration;
    const NodeTypeRegistration<PhotonCasterNode> g_photonCasterNodeRegistration;
    const NodeTypeRegistration<RaytracedGINode> g_raytracedGINodeRegistration;
    // Must equal the number of registrations above and is kept by hand. The extern is needed
    // because a namespace-scope const is otherwise private to its translation unit.
    extern const uint g_lightingEffectNodeTypeCount = 5;
}
