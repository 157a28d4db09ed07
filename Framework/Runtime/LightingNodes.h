#pragma once

#include "Lighting/ShadowCaster.h"
#include "Runtime/Node.h"
#include "Scene.h"

#include <glm/vec3.hpp>

namespace Lighting
{
    class LightingSystem;
}

namespace Runtime
{
    // The base of the lighting family's entity nodes: a Light or a Sky object of the runtime
    // object's scene, placed by the node's own transform.
    class LightingEntityNodeBase : public NodeBase
    {
    public:
        enum : uint
        {
            // Creation was attempted since the last release, whether or not it succeeded.
            OBJECT_CREATED = 1,
        };

        explicit LightingEntityNodeBase(const TypeRecord* type);
        ~LightingEntityNodeBase();

        // Destroys the node's objects in the scene it last updated against.
        void releaseObject();

        uint m_flags = 0;
        Scene* m_scene = nullptr;
        ObjectRef<Sky> m_sky;
        ObjectRef<Light> m_light;
        glm::vec3 m_translate{0.0f};
        // Degrees.
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
        NodeRefBase m_links{NODE_SYSTEM_NONE, NODE_REF_MODE_SINGLE};
    };

    // A point, spot, directional or area light, with a shadow caster while it casts shadows.
    class LightNode : public LightingEntityNodeBase
    {
    public:
        static constexpr uint SHADOW_MAP_SIZES[] = {64, 128, 256, 512, 768, 1024, 1536, 2048};

        LightNode();
        ~LightNode();

        void update(APIBase& api) override;

        // The light's outer radius: above the inner one by at least the float step there, for
        // every input.
        static float ComputeOuterRadius(float innerRadius, float outerRadius);

        // Custom editors of the properties.
        static bool EditLightType(APIBase& api, void* value, void* userData);
        static bool EditShadowMode(APIBase& api, void* value, void* userData);
        static bool EditShadowMapSize(APIBase& api, void* value, void* userData);

        bool m_isTwoSided = false;
        Light::Type m_lightType = Light::TYPE_POINT;
        float m_innerRadius = 10.0f;
        float m_outerRadius = 50.0f;
        // Degrees.
        float m_spotInnerAngle = 0.0f;
        float m_spotOuterAngle = 90.0f;
        glm::vec3 m_lightColor{1.0f};
        float m_lightIntensity = 5.0f;
        bool m_isShadowCaster = false;
        float m_shadowBias = 1.0f;
        float m_shadowSoftness = 0.0f;
        uint m_shadowMapSize = 2048;
        float m_shadowMapSplit = 0.975f;
        float m_shadowMapDepthOffset = 1.0f;
        Lighting::ShadowCaster::ShadowMode m_shadowMode = Lighting::ShadowCaster::SHADOW_MODE_PCF;
        Lighting::ShadowCaster* m_shadowCaster = nullptr;
        Lighting::LightingSystem* m_lightingSystem = nullptr;
        NodeRef<NODE_SYSTEM_SCENE> m_transform{NODE_REF_MODE_SINGLE};

    private:
        // Gives up the caster: the lighting system releases it at its next update.
        void releaseShadowCaster();
        void writeLight(APIBase& api, Light& light);
    };

    // The base of the lighting family's component nodes. A node with components on the linked
    // lights takes the base's own link list of lighting nodes; a node with one whole-frame
    // component passes a link list of its own, whose links only switch the component on.
    class LightingComponentNodeBase : public NodeBase
    {
    public:
        explicit LightingComponentNodeBase(const TypeRecord* type);
        LightingComponentNodeBase(const TypeRecord* type, NodeRefBase* links);
    };

    // Image-based light of the whole scene from an equirectangular HDRI map, or the procedural
    // sky without one. One per frame: the enabled, linked skylight of lowest priority.
    class SkylightNode : public LightingEntityNodeBase
    {
    public:
        SkylightNode();
        ~SkylightNode();

        void update(APIBase& api) override;

        NodeRef<NODE_SYSTEM_TEXTURING> m_hdriMap{NODE_REF_MODE_SINGLE};
        float m_intensity = 1.0f;
    };
}

REFLECT_TYPE(Runtime::LightingEntityNodeBase, "Runtime::LightingEntityNodeBase");
REFLECT_TYPE(Runtime::LightingComponentNodeBase, "Runtime::LightingComponentNodeBase");
REFLECT_TYPE(Runtime::LightNode, "Runtime::LightNode");
REFLECT_TYPE(Runtime::SkylightNode, "Runtime::SkylightNode");
