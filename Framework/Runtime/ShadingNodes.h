#pragma once

#include "Runtime/Node.h"
#include "Scene.h"

#include <glm/vec3.hpp>

namespace Runtime
{
    // The base of the material nodes: one Material object of the scene, written every frame.
    class ShadingEntityNodeBase : public NodeBase
    {
    public:
        enum : uint
        {
            // Creation was attempted since the last release.
            MATERIAL_OBJECT_ATTEMPTED = 1,
        };

        explicit ShadingEntityNodeBase(const TypeRecord* type);
        ~ShadingEntityNodeBase();

        // Keeps the Material in step with the node: made while the node is enabled (a failure is
        // not retried before the next release), its double-sided flag written.
        void updateObject(APIBase& api);
        void releaseObject();

        uint m_objectFlags = 0;
        Scene* m_objectScene = nullptr;
        NodeRefBase m_links{NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE_ALT};
        ObjectRef<Material> m_object;
        // The pass that draws the meshes of linked geometry nodes; -1 for their default pass.
        int m_renderPassIndex = -1;
        bool m_isDoubleSided = false;
    };

    // The surface values and texture maps of a material.
    class MaterialNode : public ShadingEntityNodeBase
    {
    public:
        MaterialNode();

        void update(APIBase& api) override;

        glm::vec3 m_albedo{0.7f};
        glm::vec3 m_emissivityColor{1.0f};
        float m_emissivityIntensity = 0.0f;
        float m_metallicity = 0.0f;
        float m_roughness = 0.3f;
        float m_opacity = 1.0f;
        NodeRef<NODE_SYSTEM_TEXTURING> m_albedoMap{NODE_REF_MODE_SINGLE};
        NodeRef<NODE_SYSTEM_TEXTURING> m_emissivityMap{NODE_REF_MODE_SINGLE};
        NodeRef<NODE_SYSTEM_TEXTURING> m_metallicityMap{NODE_REF_MODE_SINGLE};
        NodeRef<NODE_SYSTEM_TEXTURING> m_roughnessMap{NODE_REF_MODE_SINGLE};
        NodeRef<NODE_SYSTEM_TEXTURING> m_normalMap{NODE_REF_MODE_SINGLE};
        NodeRef<NODE_SYSTEM_TEXTURING> m_aoMap{NODE_REF_MODE_SINGLE};
    };

    // The material values without maps, drawn by the water pass.
    class WaterMaterialNode : public ShadingEntityNodeBase
    {
    public:
        WaterMaterialNode();

        void update(APIBase& api) override;

        glm::vec3 m_albedo{0.7f};
        glm::vec3 m_emissivityColor{1.0f};
        float m_emissivityIntensity = 0.0f;
        float m_metallicity = 0.0f;
        float m_roughness = 0.3f;
        float m_opacity = 1.0f;
    };

    // No values of its own: geometry linked to it draws copies of its own materials with this
    // node's material shader.
    class EmptyMaterialNode : public ShadingEntityNodeBase
    {
    public:
        EmptyMaterialNode();

        void update(APIBase& api) override;
    };

    // The index a render pass type received at registration, -1 when it is not registered.
    int FindRenderPassIndex(const TypeRecord& type);

    // The texture a texturing entity node exposes to the nodes that link it: its own generated
    // texture once made, else its source texture. The empty handle for any other node.
    ObjectRef<Texture> GetExposedTexture(const NodeBase& node);
    // The exposed texture of the node of a single texture link: the empty handle without link or
    // node.
    ObjectRef<Texture> GetLinkedTexture(const APIBase& api, const NodeRefBase& link);
}

REFLECT_TYPE(Runtime::ShadingEntityNodeBase, "Runtime::ShadingEntityNodeBase");
REFLECT_TYPE(Runtime::MaterialNode, "Runtime::MaterialNode");
REFLECT_TYPE(Runtime::EmptyMaterialNode, "Runtime::EmptyMaterialNode");
REFLECT_TYPE(Runtime::WaterMaterialNode, "Runtime::WaterMaterialNode");
