#pragma once

#include "Runtime/Node.h"
#include "Scene.h"

#include <vector>

namespace Volumes
{
    class GenerateVolumeComponent;
    class VolumeSystem;
}

namespace Runtime
{
    // The base of the volume family's entity nodes: one Volume object with one generator
    // component, kept while the node is enabled.
    class VolumeEntityNodeBase : public NodeBase
    {
    public:
        enum : uint
        {
            // Creation was attempted since the last release, whether or not it succeeded.
            VOLUME_OBJECT_ATTEMPTED = 1,
        };

        explicit VolumeEntityNodeBase(const TypeRecord* type);
        ~VolumeEntityNodeBase();

        // Destroys the Volume and gives its generator up; the node is reset to unbound.
        void releaseObject();
        // The generator component while the volume system still holds it for the node, else null.
        Volumes::GenerateVolumeComponent* findGenerator() const;

        uint m_flags = 0;
        Scene* m_scene = nullptr;
        Volumes::VolumeSystem* m_volumeSystem = nullptr;
        NodeRefBase m_links{NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE_ALT};
        ObjectRef<Volume> m_object;
        Volumes::GenerateVolumeComponent* m_generator = nullptr;
        // Stored and edited with the node; nothing reads the volume through it.
        NodeRef<NODE_SYSTEM_VOLUMES> m_copiedVolume{NODE_REF_MODE_SINGLE};
        NodeRef<NODE_SYSTEM_GENERATORS> m_generators{NODE_REF_MODE_MULTIPLE};
        std::vector<NodeBase*> m_generatorNodes;
    };

    // A 3D texture pair in the scene with the generators that are to fill it.
    class VolumeNode : public VolumeEntityNodeBase
    {
    public:
        VolumeNode();

        void update(APIBase& api) override;
        // Keeps the Volume and its generator while the node is enabled in the runtime object's
        // scene and volume system, made once per enable, and hands the generator the enabled
        // linked generator nodes in priority order.
        void updateObject(APIBase& api);
        // Makes the Volume and attaches its generator; without a generator the Volume goes again.
        void createVolumeObject(APIBase& api);
    };
}

REFLECT_TYPE(Runtime::VolumeEntityNodeBase, "Runtime::VolumeEntityNodeBase");
REFLECT_TYPE(Runtime::VolumeNode, "Runtime::VolumeNode");
