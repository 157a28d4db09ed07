/*
 * Keeps Light and Sky objects of a scene in step with editable nodes. Constructors register the
 * nodes' fields as properties with help text and editors; update() then creates the scene object
 * when there is none, clamps the settings and writes them over. m_scene remembers where the
 * objects were created, so that a change of scene, disabling or destruction can give them back
 * through releaseObject(). A shadow-casting light also holds a ShadowCaster owned by the lighting
 * system, which must be given up before the light is destroyed, as it is looked up by the light's
 * id.
 */
#include "Runtime/LightingNodes.h"

#include "Editing/Editing.h"
#include "Lighting/LightingSystem.h"
#include "MatrixComposition.h"
#include "Runtime/NodeFamilies.h"
#include "Runtime/Runtime.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"
#include "Runtime/SharedEditors.h"
#include "System/EntityComponents.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace Runtime
{
    namespace
    {
        constexpr float DEGREES_TO_RADIANS = 3.1415927f / 180.0f;
        constexpr const char* TRANSFORM_GROUP = "Transform properties";
        constexpr const char* LIGHT_GROUP = "Light properties";
        constexpr const char* SHADOW_GROUP = "Shadow properties";

        constexpr const char* LIGHT_HELP =
            "The light node represents the base node for all direct lights,\r\nthat is: point, spot, directional, "
            "and area lights.\r\n\r\nAll these light types can optionally cast shadows by choosing\r\neither "
            "shadow mapping or raytracing.";
        constexpr const char* SKYLIGHT_HELP =
            "The skylight node allows to simulate skydome illumination using\r\nimage-based lighting (i.e. "
            "IBL).\r\n\r\nAn HDRI map can be supplied as input that will be used as image\r\ndata for the "
            "lighting.\r\nIf no HDRI map is supplied, a procedural sky will be used instead,\r\nwhich properties "
            "can be tweaked.\r\n\r\nFinally, the HDRI map is expected to be using an equirectangular\r\nprojection.";

        // The linked node of a single-link list when it has a node object of the kind and system.
        NodeBase* FindLinkedEntity(const APIBase& api, const NodeRefBase& link, NodeSystem system)
        {
            if (link.getCount() == 0)
                return nullptr;
            const Node* record = api.findNode(link.getLink(0));
            NodeBase* node = record ? record->m_object : nullptr;
            // The light's transform lookup casts the result to a scene node without a further
            // test, so a link to another kind or system has to come back as null, just like an
            // empty list.
            if (!node || node->m_kind != NODE_KIND_ENTITY || node->m_system != system)
                return nullptr;
            return node;
        }

        void LogCreationFailure(const char* what, const char* name)
        {
            // A failed creation yields just an invalid reference and no error code, so the message
            // names out of memory itself.
            LOG_MESSAGE("Unable to create new %s object for node `%s' (0x%x: %s)", what, name, ERROR_CODE_OUT_OF_MEMORY,
                        GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
        }

        // A combo over an enumeration stored in 32 bits; a stored value past the labels is first
        // reset to the first label.
        bool EditEnumeration(APIBase& api, void* value, const char* const* labels, uint count)
        {
            uint& stored = *static_cast<uint*>(value);
            // Reading the value as unsigned lets one test catch negative values too: -1 reads as
            // 4294967295 and becomes 0. The reset alone is not reported to the caller as a change.
            if (stored >= count)
                stored = 0;
            int current = int(stored);
            // The combo works on a copy, so picking the label that is already stored returns false
            // and writes nothing.
            if (!Editing::EnumCombo(api, &current, labels, int(count)) || uint(current) == stored)
                return false;
            stored = uint(current);
            return true;
        }
    }

    // m_links is a member and is constructed after NodeBase, so the base constructor may keep its
    // address but must not use the list yet.
    LightingEntityNodeBase::LightingEntityNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_ENTITY, NODE_SYSTEM_LIGHTING, &m_links)
    {
        registerProperty("m_translate", &m_translate);
        registerProperty("m_rotate", &m_rotate);
        registerProperty("m_scale", &m_scale);
        Describe(*this, "m_translate", "The amount of translation for this light.", TRANSFORM_GROUP);
        Describe(*this, "m_rotate", "The amount of rotation (in degrees) for this light.", TRANSFORM_GROUP);
        Describe(*this, "m_scale", "The amount of scaling for this light.", TRANSFORM_GROUP);
    }

    LightingEntityNodeBase::~LightingEntityNodeBase()
    {
        // Goes through m_scene, so a scene that still holds this node's objects has to outlive the
        // node.
        releaseObject();
        m_links.clear();
    }

    // Leaves the node as if it had never been updated: with the flag and the scene cleared, the
    // next update() of an enabled node creates a new object. A second call in a row finds no scene
    // and changes nothing.
    void LightingEntityNodeBase::releaseObject()
    {
        if (m_scene)
        {
            if (m_sky.isValid())
                m_scene->destroyObject(m_sky);
            if (const Light* light = m_light.resolve())
            {
                // The shadow map is released by the light's id, which has to be read while the
                // light still resolves, hence before destroyObject().
                Scene::ReleaseShadowMap(light->m_id);
                m_scene->destroyObject(m_light);
            }
        }
        m_sky = ObjectRef<Sky>();
        m_light = ObjectRef<Light>();
        m_flags = 0;
        m_scene = nullptr;
    }

    LightingComponentNodeBase::LightingComponentNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_COMPONENT, NODE_SYSTEM_LIGHTING)
    {
    }

    LightingComponentNodeBase::LightingComponentNodeBase(const TypeRecord* type, NodeRefBase* links)
        : NodeBase(type, NODE_KIND_COMPONENT, NODE_SYSTEM_LIGHTING, links)
    {
    }

    LightNode::LightNode() : LightingEntityNodeBase(&TypeRecordOf<LightNode>())
    {
        m_displayName = "Light";
        m_description = LIGHT_HELP;
        // The value registerProperty() returns is the key for findProperty(), so the editor can be
        // attached in one statement. The lookup is dereferenced unchecked and relies on the
        // registration just made.
        findProperty(registerProperty("m_lightType", &m_lightType))->m_customEdit = &EditLightType;
        registerProperty("m_isTwoSided", &m_isTwoSided);
        findProperty(registerProperty("m_lightColor", &m_lightColor))->m_customEdit = &Internal::EditColorInput;
        registerProperty("m_lightIntensity", &m_lightIntensity);
        registerProperty("m_innerRadius", &m_innerRadius);
        registerProperty("m_outerRadius", &m_outerRadius);
        registerProperty("m_spotInnerAngle", &m_spotInnerAngle);
        registerProperty("m_spotOuterAngle", &m_spotOuterAngle);
        registerProperty("m_isShadowCaster", &m_isShadowCaster);
        findProperty(registerProperty("m_shadowMode", &m_shadowMode))->m_customEdit = &EditShadowMode;
        registerProperty("m_shadowBias", &m_shadowBias);
        registerProperty("m_shadowSoftness", &m_shadowSoftness);
        findProperty(registerProperty("m_shadowMapSize", &m_shadowMapSize))->m_customEdit = &EditShadowMapSize;
        NodeProperty& split = *findProperty(registerProperty("m_shadowMapSplit, 0.0f, 1.0f", &m_shadowMapSplit));
        split.m_floatMin = 0.0f;
        split.m_floatMax = 1.0f;
        registerProperty("m_shadowMapDepthOffset", &m_shadowMapDepthOffset);
        registerProperty("m_transform", &m_transform);

        Describe(*this, "m_lightType", "The type to be used for this light.");
        Describe(*this, "m_isTwoSided",
                 "Whether the light casts illumination on both sides.\r\n\r\nOnly applies to area lights.");
        // These six pass null for the help text and just receive their group.
        for (const char* name : {"m_lightColor", "m_lightIntensity", "m_innerRadius", "m_outerRadius",
                                 "m_spotInnerAngle", "m_spotOuterAngle"})
            Describe(*this, name, nullptr, LIGHT_GROUP);
        Describe(*this, "m_isShadowCaster", "Whether this light source should cast shadows.", SHADOW_GROUP);
        Describe(*this, "m_shadowMode",
                 "The mode to be used to evaluate the shadows.\r\n\r\n - PCF: Percentage-closer filtering (default)."
                 "\r\n - MSM: Moment shadow mapping.\r\n - Raytraced: Raytraced soft shadows.\r\n",
                 SHADOW_GROUP);
        Describe(*this, "m_shadowBias", "The amount of bias to apply when using PCF shadow mapping.", SHADOW_GROUP);
        Describe(*this, "m_shadowSoftness",
                 "The amount of softness to apply to the shadows.\r\n\r\nThis property only applies to raytraced "
                 "shadows.",
                 SHADOW_GROUP);
        Describe(*this, "m_shadowMapSize",
                 "The size of the shadow maps (in texels).\r\n\r\nThe higher the shadow map resolution, the higher the "
                 "quality of\r\nthe shadows.\r\nHowever, memory usage will increase and performance will drop.\r\n\r\n"
                 "This property is ignored for raytraced shadows.",
                 SHADOW_GROUP);
        Describe(*this, "m_shadowMapSplit",
                 "The split amount for cascaded shadow mapping.\r\n\r\nThis property only applies to directional "
                 "lights.",
                 SHADOW_GROUP);
        Describe(*this, "m_shadowMapDepthOffset", nullptr, SHADOW_GROUP);
        Describe(*this, "m_transform", "The transform operation to be applied to this light.");
    }

    // The caster goes first: the base destructor, which destroys the light, runs after this body,
    // and releaseShadowCaster() needs the light to resolve.
    LightNode::~LightNode()
    {
        m_transform.clear();
        releaseShadowCaster();
    }

    float LightNode::ComputeOuterRadius(float innerRadius, float outerRadius)
    {
        // An infinite inner radius is held at the largest finite one: nothing is greater than
        // infinity, and the search below would never end.
        const float inner = std::fmin(std::fmax(innerRadius, 0.0f), FLT_MAX);
        // Tiny steps vanish in large floats. With inner 1000 and outer 50, neighbouring floats are
        // about 0.00006 apart, so 1000 + 0.000001 rounds back to 1000. The loop then adds 0.00001,
        // which is lost as well, and 0.0001, which moves the value and ends the search. With inner
        // 10 and outer 50 the loop does not run.
        float outer = std::fmax(outerRadius, inner + 0.000001f);
        // Past 10^38 the step overflows to infinity, which ends the search for every input.
        for (int i = 0; outer == inner; ++i)
            outer += std::pow(10.0f, float(i - 5));
        return outer;
    }

    // The lighting system owns the caster, so nothing is deleted here: emptying its light
    // reference is the whole handover. The list is searched by the light's id, so this must run
    // while the light still resolves. Afterwards the node would just drop its pointer and leave
    // the caster's reference as it was.
    void LightNode::releaseShadowCaster()
    {
        if (m_shadowCaster && m_lightingSystem)
        {
            // A caster the system has already released is not touched again.
            uint position = 0;
            const Light* light = m_shadowCaster->m_lightRef.resolve();
            if (light && System::ListsHoldComponent(m_lightingSystem->m_lightComponents, light->m_id, m_shadowCaster,
                                                    position))
                m_shadowCaster->m_lightRef = ObjectRef<Light>();
        }
        // Dropped in every case, so a later update() that wants shadows asks the system for a new
        // caster.
        m_shadowCaster = nullptr;
    }

    // Runs in a fixed order: let go of objects from another scene or system, handle disabling,
    // create the light, write its settings, and then bring the shadow caster in line. Each early
    // return leaves the node in a state the next call can continue from.
    void LightNode::update(APIBase& api)
    {
        Lighting::LightingSystem* lightingSystem = &api.m_lightingSystem;
        Scene* scene = &api.m_scene;
        // A change of either one gives up both the caster and the light, since the caster refers
        // to a light of the old scene. On the first call both members are null, and the releases
        // find nothing to do.
        if (m_scene != scene || m_lightingSystem != lightingSystem)
        {
            if (m_lightingSystem)
                releaseShadowCaster();
            m_lightingSystem = nullptr;
            releaseObject();
        }
        m_lightingSystem = lightingSystem;
        m_scene = scene;
        if (!m_isEnabled)
        {
            // Same order as in the destructor: the caster is looked up through the light that
            // releaseObject() destroys.
            releaseShadowCaster();
            m_lightingSystem = nullptr;
            releaseObject();
            return;
        }
        if (!(m_flags & OBJECT_CREATED))
        {
            m_light = scene->createObject<Light>();
            if (!m_light.isValid())
                LogCreationFailure("light", m_displayName);
            // Set after a failure too, so that creation and its log message are not repeated at
            // each update. A new attempt needs releaseObject() first, for example by disabling and
            // enabling the node.
            m_flags |= OBJECT_CREATED;
        }
        Light* light = m_light.resolve();
        if (!light)
        {
            // Reached after a failed creation, or when the light was destroyed elsewhere. A caster
            // without a light has no use, so it is dropped as well.
            releaseShadowCaster();
            return;
        }
        writeLight(api, *light);

        // writeLight() has already cleared the light's shadow flag by now; this gives up the
        // component that goes with it.
        if (!m_isShadowCaster)
        {
            releaseShadowCaster();
            return;
        }
        // The system may have released the caster since the last update.
        uint position = 0;
        if (m_shadowCaster &&
            !System::ListsHoldComponent(lightingSystem->m_lightComponents, light->m_id, m_shadowCaster, position))
            m_shadowCaster = nullptr;
        if (!m_shadowCaster)
        {
            // A new caster gets its settings at the next update, when the list check above has
            // found it. If the call returns null, the pointer stays null and the next update tries
            // again.
            m_shadowCaster = lightingSystem->addComponent<Lighting::ShadowCaster>(ObjectRef<Light>(m_light));
            return;
        }
        // fmax() returns the other operand for a NaN, so both negative and NaN settings become 0.
        m_shadowCaster->m_shadowSoftness = std::fmax(m_shadowSoftness, 0.0f);
        m_shadowCaster->m_shadowBias = std::fmax(m_shadowBias, 0.0f);
        m_shadowCaster->m_shadowMode = m_shadowMode;
        m_shadowCaster->m_priority = m_priority;
    }

    // Copies the node's settings into the light at each update, whether or not they changed. The
    // node's own fields stay as the user entered them; limits are applied to the written values
    // alone.
    void LightNode::writeLight(APIBase& api, Light& light)
    {
        light.m_lightType = m_lightType;
        // The node owns these three flags and rebuilds them from nothing; other bits of m_flags
        // are carried over unchanged.
        uint flags = light.m_flags & ~uint(Light::LIGHT_FLAG_TWO_SIDED | Light::LIGHT_FLAG_SHADOW_CASTER |
                                           Light::LIGHT_FLAG_UNLINKED);
        if (m_isTwoSided)
            flags |= Light::LIGHT_FLAG_TWO_SIDED;
        if (m_isShadowCaster)
            flags |= Light::LIGHT_FLAG_SHADOW_CASTER;
        // An unlinked light keeps its object and is just marked, whereas an unlinked skylight
        // gives its object up.
        if (m_links.getCount() == 0)
            flags |= Light::LIGHT_FLAG_UNLINKED;
        light.m_flags = flags;
        // ComputeOuterRadius() clamps the inner radius the same way as the next line, so the
        // written pair keeps outer above inner. Inner -5 and outer 0 are written as 0 and
        // 0.000001.
        light.m_outerRadius = ComputeOuterRadius(m_innerRadius, m_outerRadius);
        light.m_innerRadius = std::fmin(std::fmax(m_innerRadius, 0.0f), FLT_MAX);
        light.m_spotInnerAngle = std::fmax(m_spotInnerAngle, 0.0f) * DEGREES_TO_RADIANS;
        // The outer cone is never narrower than the inner one: inner 60 and outer 45 degrees both
        // become about 1.047 radians. The inner angle must therefore be written first.
        light.m_spotOuterAngle = std::fmax(m_spotOuterAngle * DEGREES_TO_RADIANS, light.m_spotInnerAngle);
        // The colour is limited to [0, 1] before the intensity is applied, so the product may
        // exceed 1: white at the default intensity gives 5 in each channel.
        light.m_color = glm::clamp(m_lightColor, glm::vec3(0.0f), glm::vec3(1.0f)) * std::fmax(m_lightIntensity, 0.0f);
        // The rotation is passed in degrees, unlike the spot angles, which are converted above.
        light.m_localMatrix = RecomposeMatrixFromComponents(m_translate, m_rotate, m_scale);
        const NodeBase* transformNode = FindLinkedEntity(api, m_transform, NODE_SYSTEM_SCENE);
        // The cast relies on FindLinkedEntity() having checked for a scene entity. Without one, an
        // empty reference replaces the transform of an earlier link.
        light.m_transform = transformNode ? static_cast<const SceneEntityNodeBase*>(transformNode)->m_object
                                          : ObjectRef<Transform>();
        light.m_shadowMapDepthOffset = std::fmax(m_shadowMapDepthOffset, 0.0f);
        // A setting of 1.0 is written as 0.999, which keeps the split below 1.
        light.m_shadowMapSplit = std::clamp(m_shadowMapSplit, 0.0f, 0.999f);
        light.m_shadowMapSize = m_shadowMapSize;
    }

    bool LightNode::EditLightType(APIBase& api, void* value, void*)
    {
        return EditEnumeration(api, value, Light::s_typeNames, 4);
    }

    bool LightNode::EditShadowMode(APIBase& api, void* value, void*)
    {
        // A label's position is the value stored, so this order has to follow the values of
        // ShadowMode.
        static const char* const LABELS[3] = {"PCF", "MSM", "Raytraced"};
        return EditEnumeration(api, value, LABELS, 3);
    }

    bool LightNode::EditShadowMapSize(APIBase& api, void* value, void*)
    {
        constexpr uint COUNT = sizeof(SHADOW_MAP_SIZES) / sizeof(SHADOW_MAP_SIZES[0]);
        static char s_texts[COUNT][8];
        static const char* s_labels[COUNT];
        // The labels are built from SHADOW_MAP_SIZES on the first call, and a null first entry
        // means that is still to be done. Both arrays are static because s_labels keeps pointing
        // into s_texts.
        if (!s_labels[0])
            for (uint i = 0; i < COUNT; ++i)
            {
                std::snprintf(s_texts[i], sizeof(s_texts[i]), "%u", SHADOW_MAP_SIZES[i]);
                s_labels[i] = s_texts[i];
            }
        uint& stored = *static_cast<uint*>(value);
        // Past the largest size the combo shows 512.
        int current = 3;
        // Shows the first size that is not below the stored one: 600 selects index 4, which is
        // 768, and 0 selects 64. The stored value itself stays 600 until a choice is made.
        for (uint i = 0; i < COUNT; ++i)
            if (SHADOW_MAP_SIZES[i] >= stored)
            {
                current = int(i);
                break;
            }
        // Compares sizes and not indices, so choosing 768 while 600 is stored counts as a change.
        if (!Editing::EnumCombo(api, &current, s_labels, int(COUNT)) || SHADOW_MAP_SIZES[current] == stored)
            return false;
        stored = SHADOW_MAP_SIZES[current];
        return true;
    }

    SkylightNode::SkylightNode() : LightingEntityNodeBase(&TypeRecordOf<SkylightNode>())
    {
        m_displayName = "Skylight";
        m_description = SKYLIGHT_HELP;
        m_isExclusive = true;
        // The base registers a transform for its nodes, but update() below writes no placement to
        // the sky, so the three properties are taken away again.
        unregisterProperty("m_translate");
        unregisterProperty("m_rotate");
        unregisterProperty("m_scale");
        registerProperty("m_hdriMap", &m_hdriMap);
        registerProperty("m_intensity", &m_intensity);
        Describe(*this, "m_hdriMap",
                 "The HDRI map to be used for this IBL.\r\n\r\nNote that it is expected to be using an "
                 "equirectangular\r\nprojection.");
        Describe(*this, "m_intensity", "The intensity of the image-based lighting.");
    }

    SkylightNode::~SkylightNode()
    {
        m_hdriMap.clear();
    }

    // Unlike a light, the sky exists just while the node is enabled and linked. Losing either
    // destroys it, and the next update with both creates it again.
    void SkylightNode::update(APIBase& api)
    {
        Scene* scene = &api.m_scene;
        if (m_scene != scene)
            releaseObject();
        if (!m_isEnabled || m_links.getCount() == 0)
        {
            releaseObject();
            return;
        }
        if (!(m_flags & OBJECT_CREATED))
        {
            m_sky = scene->createObject<Sky>();
            if (!m_sky.isValid())
                LogCreationFailure("sky", m_displayName);
            m_flags |= OBJECT_CREATED;
        }
        if (Sky* sky = m_sky.resolve())
        {
            // Written field by field: assigning a reference would forget the id of a texture that
            // is not there yet, and the source reference goes over as it is.
            uint textureId = 0;
            PackedFreelist<Texture>* texturePool = nullptr;
            // With no usable link the id stays 0 and the pool null, which also clears a map set by
            // an earlier update.
            if (const NodeBase* node = FindLinkedEntity(api, m_hdriMap, NODE_SYSTEM_TEXTURING))
            {
                const ObjectRef<Texture> texture = GetExposedTexture(*node);
                textureId = texture.m_id;
                texturePool = texture.m_pool;
            }
            sky->m_hdriMap.m_id = textureId;
            sky->m_hdriMap.m_pool = texturePool;
            sky->m_intensity = std::fmax(m_intensity, 0.0f);
        }
        // Stored last, which works because no return lies between creation and here.
        // releaseObject() needs it to destroy the sky, and the next update compares against it.
        m_scene = scene;
    }

    const NodeTypeRegistration<LightNode> g_lightNodeRegistration;
    const NodeTypeRegistration<SkylightNode> g_skylightNodeRegistration;
    // Has to equal the number of registrations above. The extern keyword gives the constant
    // external linkage, which a const at namespace scope lacks by default.
    extern const uint g_lightingNodeTypeCount = 2;
}
