/*
 * Places things in the scene through two kinds of node: a plain transform, and a box fitted around
 * linked geometry. Both derive from a base that creates, releases and measures one Transform
 * object and remembers the scene it came from. An update first calls updateObject, then resolves
 * the handle and writes a fresh world matrix from the node's own values. While the node is
 * disabled, or after a failed creation, the handle resolves to nothing and no matrix is written.
 */
#include "Runtime/SceneNodes.h"

#include "MatrixComposition.h"
#include "RenderInstance.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/Runtime.h"
#include "System/GatherClones.h"

namespace Runtime
{
    namespace
    {
        constexpr const char* TRANSFORM_GROUP = "Transform properties";
        constexpr const char* TRANSFORM_HELP =
            "The transform node represents a 4x4 transformation matrix that can\r\nbe used to apply all kinds of affine "
            "transformation to an object (scale,\r\nrotate, translate, etc.).";
        constexpr const char* BOUNDING_BOX_HELP =
            "The bounding box node describes an arbitrary volume that can be used\r\nto set the boundaries of a "
            "simulation amongst other things.";

        // The property must already be registered, since the lookup result is used directly; call
        // this after registerProperty.
        void SetHelp(NodeBase& node, const char* name, const char* help)
        {
            node.findProperty(name)->m_help = help;
        }

        // Accumulates an axis-aligned box. m_count tells an empty box from a real one, as the zero
        // corners alone could be either.
        struct RunningBox
        {
            void merge(const glm::vec3& min, const glm::vec3& max)
            {
                // The first box is taken as it is. Merging it with the initial zeros would pull
                // the origin in: a box from 2 to 3 would grow to 0 to 3.
                if (m_count++ == 0)
                {
                    m_min = min;
                    m_max = max;
                    return;
                }
                m_min = glm::min(m_min, min);
                m_max = glm::max(m_max, max);
            }

            void merge(const Instance& instance)
            {
                Rendering::RenderInstance bounds;
                Scene::ComputeInstanceBounds(bounds, instance);
                merge(bounds.m_boundsMin, bounds.m_boundsMax);
            }

            glm::vec3 m_min{0.0f};
            glm::vec3 m_max{0.0f};
            uint m_count = 0;
        };
    }

    // NodeBase runs before m_links is constructed, so its constructor may keep this address but
    // must not read through it.
    SceneEntityNodeBase::SceneEntityNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_ENTITY, NODE_SYSTEM_SCENE, &m_links)
    {
        registerProperty("m_translate", &m_translate);
        registerProperty("m_rotate", &m_rotate);
        registerProperty("m_scale", &m_scale);
        for (const char* name : {"m_translate", "m_rotate", "m_scale"})
            findProperty(name)->m_group = TRANSFORM_GROUP;
    }

    SceneEntityNodeBase::~SceneEntityNodeBase()
    {
        // Uses m_objectScene, so that scene must still be alive when a node holding a Transform is
        // destroyed.
        releaseObject();
        m_links.clear();
    }

    void SceneEntityNodeBase::updateObject(APIBase& api)
    {
        Scene* scene = &api.m_scene;
        // The old Transform has to be destroyed in the scene that made it, so this comes before
        // m_objectScene is overwritten. Releasing also clears the attempt flag, which lets the new
        // scene get its own object.
        if (m_objectScene != scene)
            releaseObject();
        m_objectScene = scene;
        if (!m_isEnabled)
        {
            releaseObject();
            return;
        }
        // Covers both a Transform that exists and one that could not be created.
        if (m_objectFlags & TRANSFORM_OBJECT_ATTEMPTED)
            return;
        m_object = scene->createObject<Transform>();
        if (!m_object.isValid())
            LOG_MESSAGE("Unable to create new transform object for node `%s' (0x%x: %s)", m_displayName,
                        ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
        // Set on failure too, so the message is logged once and not on each update.
        m_objectFlags |= TRANSFORM_OBJECT_ATTEMPTED;
    }

    void SceneEntityNodeBase::releaseObject()
    {
        // The handle is destroyed only if the scene still owns it; the resets below run either way
        // and leave the node ready for a new creation.
        if (m_objectScene && m_objectScene->owns(m_object))
            m_objectScene->destroyObject(m_object);
        m_object = ObjectRef<Transform>();
        m_objectFlags = 0;
        m_objectScene = nullptr;
    }

    void SceneEntityNodeBase::getBounds(glm::vec4& min, glm::vec4& max) const
    {
        // These presets are the result when no Transform is live. With a matrix that scales by 2
        // and moves x by 3, x runs from 1 to 5.
        glm::vec3 lower(-1.0f);
        glm::vec3 upper(1.0f);
        if (const Transform* transform = m_object.resolve())
            Scene::TransformBounds(glm::vec3(-1.0f), glm::vec3(1.0f), transform->m_worldMatrix, lower, upper);
        min = glm::vec4(lower, 1.0f);
        max = glm::vec4(upper, 1.0f);
    }

    TransformNode::TransformNode() : SceneEntityNodeBase(&TypeRecordOf<TransformNode>())
    {
        m_displayName = "Transform";
        m_description = TRANSFORM_HELP;
        SetHelp(*this, "m_translate", "The amount of translation by this transform.");
        SetHelp(*this, "m_rotate", "The amount of rotation (in degrees) to be applied.");
        SetHelp(*this, "m_scale", "The amount of scaling by this transform.");
    }

    void TransformNode::update(APIBase& api)
    {
        updateObject(api);
        // The matrix is rebuilt on each update, so edited properties need no change tracking.
        if (Transform* transform = m_object.resolve())
            transform->m_worldMatrix = RecomposeMatrixFromComponents(m_translate, m_rotate, m_scale);
    }

    BoundingBoxNode::BoundingBoxNode() : SceneEntityNodeBase(&TypeRecordOf<BoundingBoxNode>())
    {
        m_displayName = "Bounding box";
        m_description = BOUNDING_BOX_HELP;
        registerProperty("m_boxSize", &m_boxSize);
        registerProperty("m_meshes", &m_meshes);
        SetHelp(*this, "m_translate", "The amount of translation of the bounding box.");
        SetHelp(*this, "m_rotate", "The amount of rotation (in degrees) to be applied.");
        SetHelp(*this, "m_scale", "The amount of scaling for this bounding box.");
        SetHelp(*this, "m_boxSize", "The size of the bounding box.");
        SetHelp(*this, "m_meshes", "The list of meshes to be used for generating\r\nthe bounding box.");
    }

    // Merges the bounds of the linked geometry in a first pass, then turns the box into a centre
    // and half extents for the matrix.
    void BoundingBoxNode::update(APIBase& api)
    {
        updateObject(api);
        Transform* transform = m_object.resolve();
        if (!transform)
            return;

        RunningBox box;
        for (uint i = 0; i < m_meshes.getCount(); ++i)
        {
            const Node* record = api.findNode(m_meshes.getLink(i));
            const NodeBase* node = record ? record->m_object : nullptr;
            // Both checks are needed before the cast below: only an entity of the geometry system
            // is treated as a GeometryEntityNodeBase.
            if (!node || node->m_kind != NODE_KIND_ENTITY || node->m_system != NODE_SYSTEM_GEOMETRY)
                continue;
            for (const ObjectRef<Instance>& handle : static_cast<const GeometryEntityNodeBase*>(node)->m_instanceObjects)
            {
                const Instance* instance = handle.resolve();
                if (!instance)
                    continue;
                // A visible instance counts with its own bounds. A hidden one does not count
                // itself; its clones, looked up by its id, are merged in its place.
                if (!(instance->m_flags & Instance::INSTANCE_FLAG_HIDDEN))
                {
                    box.merge(*instance);
                    continue;
                }
                // Clones that are gone are skipped: the fit never reads a missing instance.
                const uint id = instance->m_id;
                for (const ObjectRef<Instance>& clone : Cloning::FindClones<Instance>(&api.m_cloningSystem, id))
                    if (const Instance* cloned = clone.resolve())
                        box.merge(*cloned);
            }
        }

        // Used when nothing was merged: the box then sits at m_translate with m_scale as its half
        // extents.
        glm::vec3 center = m_translate;
        glm::vec3 halfExtents = m_scale;
        if (box.m_count != 0)
        {
            // A box from (0, 0, 0) to (4, 2, 2) with translation (1, 0, 0) and scale 1 gives
            // centre (3, 1, 1) and half extents (2, 1, 1). Halves are used because the mapped cube
            // is 2 units wide.
            center = (box.m_min + box.m_max) * 0.5f + m_translate;
            halfExtents = (box.m_max - box.m_min) * 0.5f * m_scale;
        }
        transform->m_worldMatrix = RecomposeMatrixFromComponents(center, m_rotate, halfExtents * m_boxSize);
    }

    // Constructed during static initialization, one object for each node type.
    const NodeTypeRegistration<TransformNode> g_transformNodeRegistration;
    const NodeTypeRegistration<BoundingBoxNode> g_boundingBoxNodeRegistration;
    // A const at namespace scope is private to its source file unless declared extern. The number
    // must match the registrations above.
    extern const uint g_sceneNodeTypeCount = 2;
}
