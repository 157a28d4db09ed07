/*
 * Ties nodes of three families to the engine objects they drive: particle components, generated
 * textures and procedurals. Particle nodes turn their emitter links into a bit mask. Texture and
 * procedural nodes bind to a scene on update, create an object at most once per binding, and
 * remember the attempt in a flag so that a failed creation is not repeated every frame. Releasing
 * destroys the object through the bound scene and clears the flag, which is why a change of scene
 * has to release before the new pointer is stored.
 */
#include "Runtime/NodeFamilies.h"

#include "Runtime/GeneratorNodeBase.h"
#include "Runtime/Runtime.h"
#include "Scene.h"
#include "System/EntityComponents.h"
#include "Texturing/TextureGenerators.h"
#include "Texturing/TexturingSystem.h"

#include <algorithm>
#include <cmath>

namespace Runtime
{
    // The kind and system passed to NodeBase are the pair getEmitterMask tests before its
    // static_cast, so a node type that uses this pair has to derive from this class.
    ParticleComponentNodeBase::ParticleComponentNodeBase(const TypeRecord* type, ParticleComponentKind componentKind)
        : NodeBase(type, NODE_KIND_COMPONENT, NODE_SYSTEM_PARTICLES)
        , m_particleComponentKind(componentKind)
    {
        Describe(*this, registerProperty("m_emitters", &m_emitters),
                 "The list of emitters affected by the node.\r\n\r\nNote that emitter nodes from a different\r\n"
                 "particle system will be ignored.");
    }

    // Follows each link to its node, skips what is missing or not an emitter, and ORs in the bit
    // of the slot that emitter holds for this entity. Slots 1 and 34 give bits 1 and 2, so a mask
    // of 6; slots 1 and 33 share bit 1. The slots come from the emitter node's last
    // syncComponents, so an emitter not yet synced adds no bit.
    uint ParticleComponentNodeBase::getEmitterMask(const APIBase& api, uint entity) const
    {
        constexpr uint ANY_EMITTER = 0xffffffffu;
        uint mask = ANY_EMITTER;
        for (uint i = 0; i < m_emitters.getCount(); ++i)
        {
            const Node* record = api.findNode(m_emitters.getLink(i));
            if (!record || !record->m_object)
                continue;
            const NodeBase& node = *record->m_object;
            // Every component node of the particle system is one of ours.
            if (node.m_kind != NODE_KIND_COMPONENT || node.m_system != NODE_SYSTEM_PARTICLES)
                continue;
            const auto& emitter = static_cast<const ParticleComponentNodeBase&>(node);
            if (emitter.m_particleComponentKind != PARTICLE_COMPONENT_EMITTER)
                continue;
            // The first emitter found switches the meaning from every emitter to just the linked
            // ones, even if it turns out to hold no slot here.
            if (mask == ANY_EMITTER)
                mask = 0;
            // An unresolved id has no slot to look up, but the link still counts, so the result is
            // 0 and not every emitter.
            if (entity == ANY_EMITTER)
                continue;
            const auto slot = emitter.m_emitterSlots.find(entity);
            if (slot != emitter.m_emitterSlots.end() && slot->second != -1)
                mask |= 1u << (uint(slot->second) % 32);
        }
        return mask;
    }

    TexturingEntityNodeBase::TexturingEntityNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_ENTITY, NODE_SYSTEM_TEXTURING)
    {
    }

    TexturingEntityNodeBase::~TexturingEntityNodeBase()
    {
        // This follows the stored scene and system pointers, so a node that is still bound has to
        // be destroyed before either of them.
        releaseObject();
    }

    Texturing::TextureGeneratorBase* TexturingEntityNodeBase::findGenerator()
    {
        // The system deletes a component whose texture went away, and empties every list when it
        // is cleared: the pointer is only followed while the texture's list still holds it.
        const Texture* texture = m_ownTexture.resolve();
        if (!m_generator || !m_texturingSystem || !texture || texture->m_id == ObjectBase::NO_ID)
            return nullptr;
        uint position = 0;
        if (!System::ListsHoldComponent(m_texturingSystem->m_generatorLists, texture->m_id, m_generator, position))
            return nullptr;
        return m_generator;
    }

    // Works only while updateObject has the node bound; otherwise the stored handle comes back
    // unchanged. Past the creation step, each call copies the source's format to the texture,
    // refreshes the generator's settings and asks the next update to keep the object.
    ObjectRef<Texture> TexturingEntityNodeBase::getTextureObject()
    {
        if (!m_scene || !m_texturingSystem)
            return m_ownTexture;
        Texture* texture = m_ownTexture.resolve();
        const Texture* source = m_sourceTexture.resolve();
        if (!texture)
        {
            if (!source)
                return m_ownTexture;
            // Made once per life of the object: a texture destroyed from outside is not replaced.
            if (!(m_flags & TEXTURE_OBJECT_CREATED))
            {
                m_ownTexture = m_scene->createObject<Texture>();
                texture = m_ownTexture.resolve();
                // The early returns here and below leave TEXTURE_OBJECT_CREATED unset, so a later
                // call tries the creation again.
                if (!texture)
                    return m_ownTexture;
                m_generator = m_texturingSystem->addComponent<Texturing::GenerateTextureComponent>(m_ownTexture);
                if (!m_generator)
                {
                    LOG_MESSAGE("Failed to create generator for texture object (0x%x: %s)", ERROR_CODE_OUT_OF_MEMORY,
                                GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
                    m_scene->destroyObject(m_ownTexture);
                    return m_ownTexture;
                }
                g_textureCacheDirty = true;
                texture->m_flags |= 1;
                m_flags |= TEXTURE_OBJECT_CREATED;
            }
        }
        if (texture && source)
        {
            // One channel stays one and any other count becomes four, so a three-channel source
            // gives a four-channel texture.
            const uint channels = source->m_channels == 1 ? 1 : 4;
            // An explicit size stays: taking the source's here would make the node's next update
            // release the object for its size, and a filter remake it, every frame.
            const uint width = m_explicitSize ? m_explicitSize : source->m_width;
            const uint height = m_explicitSize ? m_explicitSize : source->m_height;
            // Compared before the writes below; after them the values would match and the cache
            // would not be marked.
            if (texture->m_width != width || texture->m_height != height ||
                texture->m_bitsPerChannel != source->m_bitsPerChannel || texture->m_channels != channels)
                g_textureCacheDirty = true;
            texture->m_width = width;
            texture->m_height = height;
            texture->m_bitsPerChannel = source->m_bitsPerChannel;
            texture->m_channels = channels;
        }
        if (Texturing::TextureGeneratorBase* generator = findGenerator())
        {
            generator->m_cacheTexels = m_cacheTexels;
            generator->m_copiedTexture = m_sourceTexture;
        }
        m_isCached = m_cacheTexels;
        // Without this request, updateObject would release the object of a node that neither flips
        // nor has generators.
        m_regenerate = 1;
        return m_ownTexture;
    }

    ObjectRef<Texture> TexturingEntityNodeBase::getExposedTexture() const
    {
        if (m_flags & TEXTURE_OBJECT_CREATED)
            return m_ownTexture;
        // Built, not copied: the source goes over as stored, even before its texture is there.
        return ObjectRef<Texture>(m_sourceTexture.m_id, m_sourceTexture.m_pool);
    }

    void TexturingEntityNodeBase::updateObject(APIBase& api, CreateFunction create, const ObjectRef<Texture>& source,
                                               uint size)
    {
        Scene& scene = api.m_scene;
        Texturing::TexturingSystem& system = api.m_texturingSystem;
        // The old object can only be destroyed through the old scene, so this comes before the
        // pointers are replaced.
        if (m_scene != &scene || m_texturingSystem != &system)
            releaseObject();
        m_scene = &scene;
        m_texturingSystem = &system;
        if (!m_isEnabled)
        {
            releaseObject();
            return;
        }
        GatherGeneratorNodes(m_generatorNodes, api, m_generators);
        if (!m_flipTexture && m_generatorNodes.empty() && !m_regenerate)
        {
            releaseObject();
            // releaseObject has just unbound the node. Binding it again lets getTextureObject
            // still make an object on request, once m_sourceTexture, which the release also
            // cleared, has been set again.
            m_scene = &scene;
            m_texturingSystem = &system;
            return;
        }
        if (!(m_flags & TEXTURE_OBJECT_CREATED))
        {
            create(*this, source, size);
            if (m_ownTexture.isValid())
                g_textureCacheDirty = true;
            else
                LOG_MESSAGE("Unable to create new texture object for node `%s' (0x%x: %s)", m_displayName,
                            ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            // Set after a failure too, so the message above is logged once and creation waits for
            // a release.
            m_flags |= TEXTURE_OBJECT_CREATED;
        }
        Texture* texture = m_ownTexture.resolve();
        if (!texture)
            return;
        if (Texturing::TextureGeneratorBase* generator = findGenerator())
        {
            generator->m_generators.clear();
            for (NodeBase* node : m_generatorNodes)
            {
                // Every node of the generator family derives from the generator base.
                auto& generatorNode = *static_cast<GeneratorNodeBase*>(node);
                if (!generator->m_generators.add(&generatorNode.m_code, &generatorNode.m_parameters))
                {
                    LOG_ONCE("Unable to hand generator `%s' to texture node `%s' (0x%x: %s)", node->m_displayName,
                             m_displayName, ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
                    // Generators added before the failure stay in use, the rest are left out, and
                    // the settings below are still applied.
                    break;
                }
            }
            generator->m_cacheTexels = m_cacheTexels;
            generator->m_flipTexture = m_flipTexture;
        }
        texture->m_flags |= 1;
    }

    void TexturingEntityNodeBase::releaseObject()
    {
        if (m_scene)
        {
            // Looked up first because findGenerator needs the texture to resolve, which it no
            // longer does once destroyed.
            Texturing::TextureGeneratorBase* generator = findGenerator();
            if (m_ownTexture.isValid())
                m_scene->destroyObject(m_ownTexture);
            // With the texture gone this only clears the component's handle; the system deletes it.
            if (generator && m_texturingSystem)
                m_texturingSystem->releaseComponent(generator);
            m_sourceTexture = {};
            m_generator = nullptr;
            m_ownTexture = {};
        }
        // Clearing the flags allows a new creation attempt after the next binding.
        m_flags = 0;
        m_scene = nullptr;
        m_texturingSystem = nullptr;
    }

    ProceduralNodeBase::ProceduralNodeBase(const TypeRecord* type, NodeKind kind, NodeSystem system)
        : NodeBase(type, kind, system)
    {
    }

    ProceduralNodeBase::ProceduralNodeBase(const TypeRecord* type, NodeKind kind, NodeSystem system,
                                           NodeRefBase* links)
        : NodeBase(type, kind, system, links)
    {
    }

    // Disabling a node releases its object and unbinds it, so enabling it again leads to a fresh
    // attempt, even after an earlier failure.
    void ProceduralNodeBase::createObject(APIBase& api)
    {
        Scene& scene = api.m_scene;
        if (m_scene != &scene)
            releaseObject();
        m_scene = &scene;
        if (!m_isEnabled)
        {
            releaseObject();
            return;
        }
        if (m_flags & PROCEDURAL_OBJECT_ATTEMPTED)
            return;
        // The object is kept even when its id lies beyond the shader table; only the default
        // shader is skipped then.
        m_procedural = scene.createObject<Procedural>();
        if (const Procedural* procedural = m_procedural.resolve())
        {
            // The shader table exists once the scene-wide GPU resources are made.
            if (procedural->m_id < Scene::s_proceduralShaders.getCount())
                Scene::s_proceduralShaders[procedural->m_id].m_shader.create(DEFAULT_SOURCE, "main");
        }
        else
        {
            LOG_MESSAGE("Unable to create new procedural object for node `%s' (0x%x: %s)", m_displayName,
                        ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
        }
        m_flags |= PROCEDURAL_OBJECT_ATTEMPTED;
    }

    ErrorCode ProceduralNodeBase::releaseObject()
    {
        // A node that was never bound or is already released has no scene, so it skips the
        // destruction and just resets its fields.
        if (m_scene && m_procedural.isValid())
            m_scene->destroyObject(m_procedural);
        m_flags = 0;
        m_scene = nullptr;
        m_procedural = {};
        return ERROR_CODE_NONE;
    }
}
