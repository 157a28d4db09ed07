#pragma once

#include "Lighting/FogScattering.h"
#include "Lighting/SSAO.h"
#include "Lighting/SSR.h"
#include "Runtime/LightingNodes.h"
#include "System/ComponentList.h"

#include <glm/vec3.hpp>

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
}

REFLECT_TYPE(Runtime::SSAONode, "Runtime::SSAONode");
REFLECT_TYPE(Runtime::SSRNode, "Runtime::SSRNode");
REFLECT_TYPE(Runtime::FogScatteringNode, "Runtime::FogScatteringNode");
