/*
 * Gives material nodes a Material object in the current scene and copies their values into it. The
 * constructors register and describe the editable properties; after that, update() first calls
 * updateObject(), which creates, keeps or releases the Material, and writes surface values only
 * when the handle resolves. MaterialNode also follows its texture links through GetLinkedTexture()
 * and GetExposedTexture(), and a valid albedo, emissivity, metallicity or roughness map displaces
 * the colour or value set on the node. m_object, m_objectFlags and m_objectScene describe one
 * object together, so releaseObject() resets them together. The registrations at the end add the
 * shading node types.
 */
#include "Runtime/ShadingNodes.h"

#include "Rendering/RenderPass.h"
#include "Runtime/NodeFamilies.h"
#include "Runtime/Runtime.h"
#include "Runtime/ShadingComponentNodes.h"
#include "Runtime/SharedEditors.h"

#include <algorithm>

namespace Runtime
{
    namespace
    {
        constexpr const char* EMISSIVITY_GROUP = "Emissivity properties";
        constexpr const char* REFLECTANCE_GROUP = "Reflectance properties";

        // The name has to belong to a property that is already registered, because the result of
        // the lookup is dereferenced without a check.
        void SetRange(NodeBase& node, const char* name, float min, float max)
        {
            NodeProperty& property = *node.findProperty(name);
            property.m_floatMin = min;
            property.m_floatMax = max;
        }

        // Works per channel: (1.5, 0.2, -1) becomes (1, 0.2, 0).
        glm::vec3 Saturate(const glm::vec3& value)
        {
            return glm::clamp(value, glm::vec3(0.0f), glm::vec3(1.0f));
        }

        // The six values that the material and water nodes share, with their editors and ranges.
        template <typename Node>
        void RegisterSurfaceValues(Node& node)
        {
            // Registration hands over the addresses of the node's own members, so edits land
            // directly in them and the next update() picks them up. It has to come before the
            // findProperty() and SetRange() calls below, which look the properties up by name.
            node.registerProperty("m_albedo", &node.m_albedo);
            node.registerProperty("m_emissivityColor", &node.m_emissivityColor);
            node.registerProperty("m_emissivityIntensity", &node.m_emissivityIntensity);
            node.registerProperty("m_metallicity, 0.0f, 1.0f", &node.m_metallicity);
            node.registerProperty("m_roughness, 0.0f, 1.0f", &node.m_roughness);
            node.registerProperty("m_opacity, 0.0f, 1.0f", &node.m_opacity);
            node.findProperty("m_albedo")->m_customEdit = &Internal::EditColorPicker;
            node.findProperty("m_emissivityColor")->m_customEdit = &Internal::EditColorInput;
            SetRange(node, "m_metallicity", 0.0f, 1.0f);
            SetRange(node, "m_roughness", 0.0f, 1.0f);
            SetRange(node, "m_opacity", 0.0f, 1.0f);
        }

        // Writes the shared values into the material, each within its bounds.
        template <typename Node>
        void WriteSurfaceValues(const Node& node, Material& material)
        {
            // Only the lower end is bounded, since emitted light may exceed 1. With colour (1,
            // 0.5, 0) and intensity 4 the material gets (4, 2, 0); a negative intensity gives
            // black. The colour is clamped before the multiplication, so brightness above 1 comes
            // from the intensity alone.
            const float intensity = std::max(node.m_emissivityIntensity, 0.0f);
            material.m_albedo = Saturate(node.m_albedo);
            material.m_emissivity = Saturate(node.m_emissivityColor) * intensity;
            material.m_metallicity = std::clamp(node.m_metallicity, 0.0f, 1.0f);
            material.m_roughness = std::clamp(node.m_roughness, 0.0f, 1.0f);
            material.m_opacity = std::clamp(node.m_opacity, 0.0f, 1.0f);
        }
    }

    // Reads the first link only. A link whose node record is gone, or whose record holds no node
    // object, gives the same empty handle as no link, so callers need a single isValid() test.
    ObjectRef<Texture> GetLinkedTexture(const APIBase& api, const NodeRefBase& link)
    {
        if (link.getCount() == 0)
            return {};
        const Node* record = api.findNode(link.getLink(0));
        return record && record->m_object ? GetExposedTexture(*record->m_object) : ObjectRef<Texture>();
    }

    int FindRenderPassIndex(const TypeRecord& type)
    {
        // The registered count is capped at the array's capacity so that the loop stays inside
        // s_renderPasses.
        const uint count = std::min<uint>(Rendering::RenderPass::s_renderPassCount, Rendering::RenderPass::MAX_RENDER_PASS_COUNT);
        for (uint i = 0; i < count; ++i)
        {
            const Rendering::RenderPass* pass = Rendering::RenderPass::s_renderPasses[i];
            // Empty slots are skipped, and types are matched by hash rather than by the address of
            // their record.
            if (pass && pass->m_typeRecord->m_hash == type.m_hash)
                return int(i);
        }
        return -1;
    }

    ObjectRef<Texture> GetExposedTexture(const NodeBase& node)
    {
        // This test is what makes the downcast below valid: only entity nodes of the texturing
        // system are treated as TexturingEntityNodeBase.
        if (node.m_kind != NODE_KIND_ENTITY || node.m_system != NODE_SYSTEM_TEXTURING)
            return {};
        return static_cast<const TexturingEntityNodeBase&>(node).getExposedTexture();
    }

    // The base constructor receives the address of m_links before that member is constructed, so
    // it may keep the pointer but must not use the list yet.
    ShadingEntityNodeBase::ShadingEntityNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_ENTITY, NODE_SYSTEM_SHADING, &m_links)
    {
        registerProperty("m_isDoubleSided", &m_isDoubleSided);
        Describe(*this, "m_isDoubleSided", "Whether the material is double-sided.");
    }

    // The scene recorded in m_objectScene must still exist here, because releaseObject() calls
    // into it. The links are cleared while m_links is still alive, ahead of the base destructor.
    ShadingEntityNodeBase::~ShadingEntityNodeBase()
    {
        releaseObject();
        m_links.clear();
    }

    void ShadingEntityNodeBase::updateObject(APIBase& api)
    {
        // A Material belongs to the scene that made it, so a change of scene drops the old one
        // before a new one is made below. On the first call m_objectScene is null and the release
        // merely resets fields that are already empty.
        if (m_objectScene != &api.m_scene)
            releaseObject();
        if (!m_isEnabled)
        {
            releaseObject();
            return;
        }
        // Tests the attempt, not the handle. After a failed creation the node stays without a
        // Material and logs once instead of on each frame; disabling and enabling the node clears
        // the flag and allows another try.
        if (!(m_objectFlags & MATERIAL_OBJECT_ATTEMPTED))
        {
            m_object = api.m_scene.createObject<Material>(nullptr);
            if (!m_object.isValid())
                LOG_MESSAGE("Unable to create new material object for node `%s' (0x%x: %s)", m_displayName,
                            ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            m_objectFlags |= MATERIAL_OBJECT_ATTEMPTED;
        }
        // Changes the double-sided bit alone and keeps the other material flags as they are.
        if (Material* material = m_object.resolve())
            material->m_flags = m_isDoubleSided ? material->m_flags | Material::MATERIAL_FLAG_DOUBLE_SIDED
                                                : material->m_flags & ~uint(Material::MATERIAL_FLAG_DOUBLE_SIDED);
        // Recorded even when creation failed. Otherwise the scene comparison at the top would
        // differ on the next frame, release, clear the attempted flag and so retry and log every
        // frame.
        m_objectScene = &api.m_scene;
    }

    // Can be called repeatedly: the ownership test keeps a handle that the scene does not own from
    // being destroyed, and the cleared fields turn a second call into a no-op. Clearing the flags
    // is what lets updateObject() create again.
    void ShadingEntityNodeBase::releaseObject()
    {
        if (m_objectScene && m_objectScene->owns(m_object))
            m_objectScene->destroyObject(m_object);
        m_object = ObjectRef<Material>();
        m_objectFlags = 0;
        m_objectScene = nullptr;
    }

    MaterialNode::MaterialNode() : ShadingEntityNodeBase(&TypeRecordOf<MaterialNode>())
    {
        m_displayName = "Material";
        m_description = "The material node represents the base node for tweaking\r\nthe surface shading properties of "
                        "rendered objects.";
        // The base constructor has already registered m_isDoubleSided, so that property precedes
        // these. Each Describe() call below names a property registered before it.
        RegisterSurfaceValues(*this);
        registerProperty("m_albedoMap", &m_albedoMap);
        registerProperty("m_emissivityMap", &m_emissivityMap);
        registerProperty("m_metallicityMap", &m_metallicityMap);
        registerProperty("m_roughnessMap", &m_roughnessMap);
        registerProperty("m_normalMap", &m_normalMap);
        registerProperty("m_aoMap", &m_aoMap);
        Describe(*this, "m_albedo",
                 "The albedo color for this material.\r\n\r\nThis is ignored if an albedo map is supplied.");
        Describe(*this, "m_emissivityColor",
                 "The emissivity color for this material.\r\n\r\nThis is ignored if an emissivity map is supplied.",
                 EMISSIVITY_GROUP);
        Describe(*this, "m_emissivityIntensity", "The emissivity intensity for this material.", EMISSIVITY_GROUP);
        Describe(*this, "m_metallicity",
                 "The metallicity value for this material.\r\n\r\nThis is ignored if a metallicity map is supplied.",
                 REFLECTANCE_GROUP);
        Describe(*this, "m_roughness",
                 "The roughness value for this material.\r\n\r\nThis is ignored if a roughness map is supplied.",
                 REFLECTANCE_GROUP);
        Describe(*this, "m_opacity", "The opacity value for this material.");
        Describe(*this, "m_albedoMap", "The albedo map for this material.");
        Describe(*this, "m_emissivityMap", "The emissivity map for this material.");
        Describe(*this, "m_metallicityMap", "The metallicity map for this material.");
        Describe(*this, "m_roughnessMap", "The roughness map for this material.");
        Describe(*this, "m_normalMap", "The normal map for this material.");
        Describe(*this, "m_aoMap", "The ambient occlusion map for this material.");
    }

    void MaterialNode::update(APIBase& api)
    {
        // Has to come first, since it may replace or release the object that the handle refers to.
        // For a disabled node the handle is empty afterwards and nothing more is written.
        updateObject(api);
        Material* material = m_object.resolve();
        if (!material)
            return;
        // Assigned on every update, so removing a link also clears the map on the material.
        material->m_albedoMap = GetLinkedTexture(api, m_albedoMap);
        material->m_emissivityMap = GetLinkedTexture(api, m_emissivityMap);
        material->m_metallicityMap = GetLinkedTexture(api, m_metallicityMap);
        material->m_roughnessMap = GetLinkedTexture(api, m_roughnessMap);
        material->m_normalMap = GetLinkedTexture(api, m_normalMap);
        material->m_aoMap = GetLinkedTexture(api, m_aoMap);

        WriteSurfaceValues(*this, *material);
        // The constants written just above are overridden only where a map handle is valid; a link
        // that yields no texture leaves the node's own value in force. Intensity still applies to
        // a mapped emissivity: at intensity 3 the material gets (3, 3, 3) whatever the emissivity
        // colour is. Opacity has no map and keeps its value.
        const float intensity = std::max(m_emissivityIntensity, 0.0f);
        if (material->m_albedoMap.isValid())
            material->m_albedo = glm::vec3(1.0f);
        if (material->m_emissivityMap.isValid())
            material->m_emissivity = glm::vec3(intensity);
        if (material->m_metallicityMap.isValid())
            material->m_metallicity = 1.0f;
        if (material->m_roughnessMap.isValid())
            material->m_roughness = 1.0f;
    }

    WaterMaterialNode::WaterMaterialNode() : ShadingEntityNodeBase(&TypeRecordOf<WaterMaterialNode>())
    {
        m_displayName = "Water shader";
        // Looked up once, at construction, so the water pass type must be registered by then;
        // otherwise the index is -1.
        m_renderPassIndex = FindRenderPassIndex(TypeRecordOf<Rendering::WaterShaderRenderPass>());
        RegisterSurfaceValues(*this);
        Describe(*this, "m_albedo", "The albedo color for this material.");
        Describe(*this, "m_emissivityColor", "The emissivity color for this material.", EMISSIVITY_GROUP);
        Describe(*this, "m_emissivityIntensity", "The emissivity intensity for this material.", EMISSIVITY_GROUP);
        Describe(*this, "m_metallicity", "The metallicity value for this material.", REFLECTANCE_GROUP);
        Describe(*this, "m_roughness", "The roughness value for this material.", REFLECTANCE_GROUP);
        Describe(*this, "m_opacity", "The opacity value for this material.");
    }

    void WaterMaterialNode::update(APIBase& api)
    {
        updateObject(api);
        if (Material* material = m_object.resolve())
            WriteSurfaceValues(*this, *material);
    }

    EmptyMaterialNode::EmptyMaterialNode() : ShadingEntityNodeBase(&TypeRecordOf<EmptyMaterialNode>())
    {
        m_displayName = "Empty";
        // Takes back the property that the base constructor registered. The member itself remains,
        // and updateObject() still reads it on each update.
        unregisterProperty("m_isDoubleSided");
    }

    void EmptyMaterialNode::update(APIBase& api)
    {
        // Only the object's lifetime and its double-sided flag are maintained; no surface values
        // are written.
        updateObject(api);
    }

    // The whole shading family, in its order of registration.
    const NodeTypeRegistration<MaterialNode> g_materialNodeRegistration;
    // Objects at namespace scope in one source file are initialised from top to bottom, so moving
    // one of these lines changes the order of registration.
    const NodeTypeRegistration<CodeShadingNode> g_codeShadingNodeRegistration;
    const NodeTypeRegistration<ColorShadingNode> g_colorShadingNodeRegistration;
    const NodeTypeRegistration<ImageShadingNode> g_imageShadingNodeRegistration;
    const NodeTypeRegistration<VoronoiCellsNode> g_voronoiCellsNodeRegistration;
    const NodeTypeRegistration<EmptyMaterialNode> g_emptyMaterialNodeRegistration;
    const NodeTypeRegistration<DomainWarpingNode> g_domainWarpingNodeRegistration;
    const NodeTypeRegistration<WaterMaterialNode> g_waterMaterialNodeRegistration;
    const NodeTypeRegistration<StochasticTileNode> g_stochasticTileNodeRegistration;
    const NodeTypeRegistration<ConstantShadingNode> g_constantShadingNodeRegistration;
    const NodeTypeRegistration<GradientShadingNode> g_gradientShadingNodeRegistration;
    const NodeTypeRegistration<TriplanarMappingNode> g_triplanarMappingNodeRegistration;
    const NodeTypeRegistration<FractalNoiseShadingNode> g_fractalNoiseShadingNodeRegistration;
    const NodeTypeRegistration<SliceCombinerShadingNode> g_sliceCombinerShadingNodeRegistration;
    // Kept by hand: it has to match the number of registrations above. The extern gives the
    // constant external linkage, which a const at namespace scope lacks by default.
    extern const uint g_shadingNodeTypeCount = 14;
}
