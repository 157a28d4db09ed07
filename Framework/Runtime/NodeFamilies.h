#pragma once

#include "PackedFreelist.h"
#include "Runtime/Node.h"

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <map>
#include <vector>

class Scene;
struct Procedural;
struct Texture;

namespace Texturing
{
    class TextureGeneratorBase;
    class TexturingSystem;
}

// What the node families share between the node model and the engine's systems. Each base
// holds only what these operations read and write; the families add the rest.
namespace Runtime
{
    // The base of the particle emitter, affector, shader and renderer nodes.
    class ParticleComponentNodeBase : public NodeBase
    {
    public:
        enum ParticleComponentKind : uint
        {
            PARTICLE_COMPONENT_EMITTER = 0,
            PARTICLE_COMPONENT_AFFECTOR = 1,
            PARTICLE_COMPONENT_SHADER = 2,
            PARTICLE_COMPONENT_RENDERER = 3,
        };

        using EmitterSlotMap = std::map<uint, int, std::less<uint>, FreeListAllocator<std::pair<const uint, int>>>;

        ParticleComponentNodeBase(const TypeRecord* type, ParticleComponentKind componentKind);

        // The emitter slots, one bit per slot modulo 32, that the linked emitter nodes hold in the
        // particle system whose Emitter has the given handle id (-1 when it does not resolve).
        // -1 when no linked node is an emitter: the component then applies to every emitter.
        uint getEmitterMask(const APIBase& api, uint entity) const;

        // Keeps one component of type T on the Emitter of every linked particle system node,
        // through the node's own map (a ComponentSync of the particle family), and writes into
        // each its order key, its emitter mask and, for emitters, the node's slot there; then
        // copy(T&) writes the type's own values.
        template <typename T, typename Components, typename Copy>
        void syncComponents(APIBase& api, Components& components, Copy&& copy)
        {
            // Rebuilt below from the components kept; a disabled node other than an emitter
            // keeps none, so it names no slot.
            m_emitterSlots.clear();
            components.template sync<T>(*this, api, [&](T& component) {
                const uint entity = component.m_emitterRef.m_id;
                component.m_emitterMask = getEmitterMask(api, entity);
                if constexpr (T::COMPONENT_KIND == T::COMPONENT_KIND_EMITTER)
                    m_emitterSlots[entity] = component.m_emitterIndex;
                copy(component);
            });
        }

        ParticleComponentKind m_particleComponentKind;
        NodeRef<NODE_SYSTEM_PARTICLES> m_emitters;
        // On emitter nodes: by the handle id of a particle system's Emitter, the slot of this
        // node's emitter there, -1 for none.
        EmitterSlotMap m_emitterSlots;
    };

    // The base of the texture and video nodes: a texture object generated from a source texture.
    // The node owns an object only while it needs one (it flips, has generators, has no usable
    // source, has an explicit size, or a filter asked for it); otherwise it shows its source.
    class TexturingEntityNodeBase : public NodeBase
    {
    public:
        enum : uint
        {
            // Creation of the texture object was attempted, whether it succeeded or not.
            TEXTURE_OBJECT_CREATED = 1,
        };

        // Makes the node's own texture object and generator component, or logs why not.
        using CreateFunction = void (*)(TexturingEntityNodeBase& node, const ObjectRef<Texture>& source, uint size);

        explicit TexturingEntityNodeBase(const TypeRecord* type);
        ~TexturingEntityNodeBase();

        // The node's texture object, made with its generator on the first call that has a source;
        // a handle that does not resolve otherwise.
        ObjectRef<Texture> getTextureObject();
        // What the nodes that link this one read: the own object once its creation was attempted
        // (a handle that no longer resolves reads as empty), else the source as stored.
        ObjectRef<Texture> getExposedTexture() const;
        // Binds the runtime object's scene and system, then keeps the own object while the node
        // needs one, creating it once through create, and hands the generator its settings.
        void updateObject(APIBase& api, CreateFunction create, const ObjectRef<Texture>& source, uint size);
        // Destroys the own object and detaches its generator; the node is reset to unbound.
        void releaseObject();

        bool m_flipTexture = false;
        bool m_cacheTexels = false;
        uint m_flags = 0;
        Scene* m_scene = nullptr;
        Texturing::TexturingSystem* m_texturingSystem = nullptr;
        ObjectRef<Texture> m_ownTexture;
        ObjectRef<Texture> m_sourceTexture;
        Texturing::TextureGeneratorBase* m_generator = nullptr;
        NodeRef<NODE_SYSTEM_GENERATORS> m_generators{NODE_REF_MODE_MULTIPLE};
        NodeRef<NODE_SYSTEM_TEXTURING> m_copiedTexture{NODE_REF_MODE_SINGLE};
        std::vector<NodeBase*> m_generatorNodes;
        // The side the own object keeps whatever its source's size; 0 follows the source.
        uint m_explicitSize = 0;
        // The own-object request: set by the node's update or by a filter that needs the
        // object, cleared at the end of the node's update.
        uint8 m_regenerate = 0;

    protected:
        // The generator component while the system still holds it for the own object, else null.
        Texturing::TextureGeneratorBase* findGenerator();
    };

    // The base of the SDF node and of the procedural component nodes: one procedural object in
    // the runtime object's scene.
    class ProceduralNodeBase : public NodeBase
    {
    public:
        enum : uint
        {
            // Creation was attempted, whether it succeeded or not.
            PROCEDURAL_OBJECT_ATTEMPTED = 1,
        };

        // Far away everywhere: a new procedural draws nothing until its node gives it code.
        static constexpr const char* DEFAULT_SOURCE = "float main(in vec3 p)\r\n{\r\n    return 1e9f;\r\n}\r\n";

        ProceduralNodeBase(const TypeRecord* type, NodeKind kind, NodeSystem system);
        // For types that hand over a link list of their own.
        ProceduralNodeBase(const TypeRecord* type, NodeKind kind, NodeSystem system, NodeRefBase* links);

        ProceduralNodeBase* asProceduralNode() override { return this; }

        // Makes sure the object exists in the runtime object's scene while the node is enabled;
        // a disabled node holds none. A failed creation is not retried until the object is
        // released.
        void createObject(APIBase& api);
        // Destroys the object; always succeeds.
        ErrorCode releaseObject();

        uint m_flags = 0;
        Scene* m_scene = nullptr;
        ObjectRef<Procedural> m_procedural;
    };
}

REFLECT_TYPE(Runtime::ParticleComponentNodeBase, "Runtime::ParticleComponentNodeBase");
REFLECT_TYPE(Runtime::TexturingEntityNodeBase, "Runtime::TexturingEntityNodeBase");
REFLECT_TYPE(Runtime::ProceduralNodeBase, "Runtime::ProceduralNodeBase");
