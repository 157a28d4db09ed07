#pragma once

#include "Lighting/FogScattering.h"
#include "Lighting/PhotonMapping.h"
#include "Lighting/RaytracedGI.h"
#include "Lighting/SSAO.h"
#include "Lighting/SSR.h"
#include "Runtime/ComponentSync.h"
#include "Runtime/LightingNodes.h"
#include "System/ComponentList.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <vector>

namespace Lighting
{
    class LightingSystem;
}

namespace Runtime
{
    // The lighting system's whole-frame components, as the shared synchronisation sees them.
    struct LightingFrameComponents
    {
        using SystemType = Lighting::LightingSystem;
        using ComponentBase = Lighting::LightingComponentBase;

        static SystemType& GetSystem(APIBase& api);
        static const ComponentList& GetList(const SystemType& system);
        template <typename T>
        static T* AddComponent(SystemType& system);
        static void Release(ComponentBase& component) { component.m_isDestroyed = true; }
    };

    // A node of one whole-frame lighting component of type T: the component exists while the
    // node is enabled and linked to any node, and its order key is the node's priority.
    template <typename T>
    class LightingEffectNodeBase : public LightingComponentNodeBase
    {
    public:
        explicit LightingEffectNodeBase(const TypeRecord* type) : LightingComponentNodeBase(type, &m_links) {}
        ~LightingEffectNodeBase();

        // Keeps or gives up the component for this frame; returns it, or null for none.
        T* syncComponent(APIBase& api);

        NodeRefBase m_links{NODE_SYSTEM_NONE, NODE_REF_MODE_SINGLE};
        Lighting::LightingSystem* m_system = nullptr;
        T* m_component = nullptr;
    };

    // Ambient occlusion of the screen's depth and normals.
    class SSAONode : public LightingEffectNodeBase<Lighting::SSAO>
    {
    public:
        SSAONode();

        void update(APIBase& api) override;

        float m_aoRadius = 0.5f;
        float m_aoRadiusClamp = 0.25f;
    };

    // Glossy reflections traced in screen space. One per frame: the enabled, linked node of
    // lowest priority.
    class SSRNode : public LightingEffectNodeBase<Lighting::SSR>
    {
    public:
        static constexpr const char* SAMPLES_PER_QUAD_LABELS[3] = {"1", "2", "4"};

        SSRNode();

        void update(APIBase& api) override;

        // Samples per quad as a combo of 1, 2 and 4; a value that is not one of them shows as 1.
        static bool EditSamplesPerQuad(APIBase& api, void* value, void* userData);
        // The most detailed traced mip as a slider over 0 to 5.
        static bool EditMostDetailedMip(APIBase& api, void* value, void* userData);
        // The combo entry that shows the stored samples per quad.
        static uint SamplesPerQuadEntry(uint samplesPerQuad);

        bool m_useVGVRT = true;
        Lighting::SSR::SamplesPerQuad m_samplesPerQuad = Lighting::SSR::SAMPLES_PER_QUAD_4;
        uint m_mostDetailedMip = 0;
        uint m_maxIterationCount = 128;
        float m_roughnessThreshold = 0.3f;
        float m_depthBufferThickness = 10.0f;
        glm::vec3 m_environmentColor{1.0f};
        float m_environmentIntensity = 0.3f;
    };

    // Distance and height fog lit by the sun, over the lit image.
    class FogScatteringNode : public LightingEffectNodeBase<Lighting::FogScattering>
    {
    public:
        FogScatteringNode();

        void update(APIBase& api) override;

        bool m_skipSkyPixels = true;
        float m_blendAmount = 1.0f;
        glm::vec3 m_fogColor{0.6f, 0.7f, 0.87f};
        float m_fogIntensity = 1.0f;
        float m_fogDensity = 1.0f;
        float m_fogDistanceStart = 10.0f;
        float m_fogHeightStart = 0.0f;
        float m_fogHeightEnd = 10.0f;
        glm::vec3 m_sunColor{0.75f, 0.73f, 0.42f};
        float m_sunIntensity = 20.0f;
        float m_sunAzimuth = 0.0f;
        float m_sunElevation = 0.0f;
    };

    // Bounce light and glossy reflections from screen probes traced through the scene, lit by the
    // linked lights. One per frame: the enabled, linked node of lowest priority.
    class RaytracedGINode : public LightingEffectNodeBase<Lighting::RaytracedGI>
    {
    public:
        // What the debug buttons show; only "Screen probes" and "Hash cells" reach the component.
        enum DebugMode : uint
        {
            DEBUG_MODE_NONE = 0,
            DEBUG_MODE_SSGI = 1,
            DEBUG_MODE_BENT_NORMALS = 2,
            DEBUG_MODE_SCREEN_PROBES = 3,
            DEBUG_MODE_HASH_CELLS = 4,
        };

        static constexpr const char* MODE_LABELS[3] = {"Diffuse only", "Specular only", "Diffuse and specular"};
        static constexpr const char* SAMPLING_MODE_LABELS[5] = {"1 spp", "1/2 spp", "1/4 spp", "1/8 spp",
                                                                "1/16 spp"};
        static constexpr const char* DEBUG_MODE_LABELS[4] = {"SSGI", "Bent normals", "Screen probes", "Hash cells"};
        // Where the second button of a row starts.
        static constexpr float DEBUG_BUTTON_COLUMN = 114.0f;

        RaytracedGINode();
        ~RaytracedGINode();

        void update(APIBase& api) override;
        // The light references of the linked light nodes whose lights live and are active, in
        // link order, into m_gatheredLights.
        void gatherLights(APIBase& api);

        // The mode as a combo; a stored value past the last mode is first set to 2.
        static bool EditMode(APIBase& api, void* value, void* userData);
        // The sampling mode as a combo; a stored value past the last mode is first set to 2.
        static bool EditSamplingMode(APIBase& api, void* value, void* userData);
        // Four buttons, two per row, each selecting its mode or, when selected, none. The node is
        // the user data: the buttons whose option is off are dimmed.
        static bool EditDebugMode(APIBase& api, void* value, void* userData);
        // The allocation level, a float fraction kept in the 32 bits of the property, in percent.
        static bool EditCacheAllocationLevel(APIBase& api, void* value, void* userData);

        NodeRef<NODE_SYSTEM_LIGHTING> m_lights{NODE_REF_MODE_MULTIPLE};
        bool m_useFeedback = true;
        bool m_useMultiBounce = true;
        // Registered and removed again: never edited nor stored, so it stays off.
        bool m_useBentNormals = false;
        Lighting::RaytracedGI::Mode m_mode = Lighting::RaytracedGI::MODE_DIFFUSE_AND_SPECULAR;
        Lighting::RaytracedGI::SamplingMode m_samplingMode = Lighting::RaytracedGI::SAMPLING_MODE_1_8_SPP;
        DebugMode m_debugMode = DEBUG_MODE_NONE;
        float m_rayPushoff = 1.0f;
        // Passed on to the component; not properties.
        glm::vec2 m_fixedParameters{0.5f, 0.25f};
        // The radiance cache's share of allocated entries, read back after every update.
        float m_cacheAllocationLevel = 0.0f;
        std::vector<ObjectRef<Light>> m_gatheredLights;
    };

    // How the photon caster keeps its components: one per linked light node, on that node's
    // Light. Skylights have no Light and take none.
    struct LightFamily
    {
        using SystemType = Lighting::LightingSystem;
        using EntityType = Light;
        using ComponentBase = Lighting::LightComponentBase;
        static constexpr NodeSystem NODE_SYSTEM = NODE_SYSTEM_LIGHTING;

        static SystemType& GetSystem(APIBase& api);
        static ObjectRef<Light> GetEntity(NodeBase& node);
        static const SparseArray<ComponentList>& GetLists(const SystemType& system);
        template <typename T>
        static T* AddComponent(SystemType& system, const ObjectRef<Light>& light);
        static void Release(SystemType& system, ComponentBase& component);
    };

    // Dynamic diffuse global illumination from the photons of every linked light: one
    // photon-mapping component per light, written with the node's settings. Directional lights
    // get one too; photon mapping itself declines them.
    class PhotonCasterNode : public LightingComponentNodeBase
    {
    public:
        static constexpr uint PHOTON_COUNTS[] = {100,    250,    500,     1000,    2500,    5000,    10000,  25000,
                                                 50000,  100000, 250000,  500000,  1000000, 2500000, 5000000};
        static constexpr uint PHOTON_COUNT_ENTRIES = sizeof(PHOTON_COUNTS) / sizeof(PHOTON_COUNTS[0]);
        // The entry shown for a count past the largest: 500.
        static constexpr uint PHOTON_COUNT_FALLBACK_ENTRY = 2;

        PhotonCasterNode();

        void update(APIBase& api) override;
        // Keeps one component for every linked light whose Light lives and gives up the rest;
        // each kept component's order key is the node's priority.
        void syncComponents(APIBase& api);

        // The bounce count as a slider over 1 to 3.
        static bool EditBounceCount(APIBase& api, void* value, void* userData);
        // The photon count as a combo of PHOTON_COUNTS; picking an entry stores its count.
        static bool EditPhotonCount(APIBase& api, void* value, void* userData);
        // The combo entry that shows the stored count.
        static uint PhotonCountEntry(uint photonCount);
        // An entry's label: the count with an apostrophe between groups of three digits.
        static const char* PhotonCountLabel(uint entry);

        uint m_bounceCount = 1;
        uint m_photonCount = 100000;
        float m_photonSize = 0.5f;
        float m_photonIntensity = 1.0f;
        float m_bounceMultiplier = 1.0f;
        // Keyed by the id of each linked light's Light.
        ComponentSync<LightFamily> m_components;
    };
}

REFLECT_TYPE(Runtime::SSAONode, "Runtime::SSAONode");
REFLECT_TYPE(Runtime::SSRNode, "Runtime::SSRNode");
REFLECT_TYPE(Runtime::FogScatteringNode, "Runtime::FogScatteringNode");
REFLECT_TYPE(Runtime::PhotonCasterNode, "Runtime::PhotonCasterNode");
REFLECT_TYPE(Runtime::RaytracedGINode, "Runtime::RaytracedGINode");
REFLECT_TYPE(Runtime::RaytracedGINode::DebugMode, "Runtime::RaytracedGINode::DebugMode");
