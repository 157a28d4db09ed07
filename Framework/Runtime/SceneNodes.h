#pragma once

#include "Runtime/Node.h"
#include "Scene.h"

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace Runtime
{
    // The base of the scene family's entity nodes: one Transform object, created while the node
    // is enabled and written by the node alone.
    class SceneEntityNodeBase : public NodeBase
    {
    public:
        enum : uint
        {
            // Creation was attempted since the last release, whether or not it succeeded.
            TRANSFORM_OBJECT_ATTEMPTED = 1,
        };

        explicit SceneEntityNodeBase(const TypeRecord* type);
        ~SceneEntityNodeBase();

        // Makes sure the Transform exists in the runtime object's scene while the node is enabled;
        // a failed creation is not retried before the next release.
        void updateObject(APIBase& api);
        void releaseObject();
        // The box from -1 to 1 under the Transform's world matrix, each corner with w = 1; the box
        // itself while the node has no live Transform.
        void getBounds(glm::vec4& min, glm::vec4& max) const;

        uint m_objectFlags = 0;
        Scene* m_objectScene = nullptr;
        NodeRefBase m_links{NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE_ALT};
        glm::vec3 m_translate{0.0f};
        // Degrees.
        glm::vec3 m_rotate{0.0f};
        glm::vec3 m_scale{1.0f};
        ObjectRef<Transform> m_object;
    };

    // A 4x4 transform that geometry, cameras and clones are placed by.
    class TransformNode : public SceneEntityNodeBase
    {
    public:
        TransformNode();

        void update(APIBase& api) override;
    };

    // A box fitted around the instances of the linked geometry nodes: its Transform maps the
    // cube from -1 to 1 onto the box.
    class BoundingBoxNode : public SceneEntityNodeBase
    {
    public:
        BoundingBoxNode();

        void update(APIBase& api) override;

        float m_boxSize = 1.0f;
        NodeRef<NODE_SYSTEM_GEOMETRY> m_meshes{NODE_REF_MODE_MULTIPLE};
    };
}

REFLECT_TYPE(Runtime::SceneEntityNodeBase, "Runtime::SceneEntityNodeBase");
REFLECT_TYPE(Runtime::TransformNode, "Runtime::TransformNode");
REFLECT_TYPE(Runtime::BoundingBoxNode, "Runtime::BoundingBoxNode");
