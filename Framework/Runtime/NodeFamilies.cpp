#include "Runtime/NodeFamilies.h"

#include "Runtime/Runtime.h"
#include "Scene.h"
#include "Texturing/TextureGenerators.h"
#include "Texturing/TexturingSystem.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>

namespace Runtime
{
    namespace
    {
        constexpr float PI = 3.1415927f;
        // Tangent lengths and x components closer to 0 than this are pushed out to it.
        constexpr float MIN_TANGENT_COMPONENT = 0.0001f;

        float Radians(float degrees)
        {
            return degrees * PI / 180.0f;
        }

        float AwayFromZero(float value, bool negative)
        {
            return std::fabs(value) < MIN_TANGENT_COMPONENT ? (negative ? -MIN_TANGENT_COMPONENT : MIN_TANGENT_COMPONENT)
                                                            : value;
        }
    }

    ParticleComponentNodeBase::ParticleComponentNodeBase(const TypeRecord* type, ParticleComponentKind componentKind)
        : NodeBase(type, NODE_KIND_COMPONENT, NODE_SYSTEM_PARTICLES)
        , m_particleComponentKind(componentKind)
    {
    }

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
            if (mask == ANY_EMITTER)
                mask = 0;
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

    ObjectRef<Texture> TexturingEntityNodeBase::getTextureObject()
    {
        if (!m_scene || !m_texturingSystem)
            return m_texture;
        Texture* texture = m_texture.resolve();
        const Texture* source = m_sourceTexture.resolve();
        if (!texture)
        {
            if (!source)
                return m_texture;
            // Made once per life of the object: a texture destroyed from outside is not replaced.
            if (!(m_flags & TEXTURE_OBJECT_CREATED))
            {
                m_texture = m_scene->createObject<Texture>();
                texture = m_texture.resolve();
                if (!texture)
                    return m_texture;
                m_generator = m_texturingSystem->addComponent<Texturing::GenerateTextureComponent>(m_texture);
                if (!m_generator)
                {
                    REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create generator for texture object");
                    m_scene->destroyObject(m_texture);
                    return m_texture;
                }
                g_textureCacheDirty = true;
                texture->m_flags |= 1;
                m_flags |= TEXTURE_OBJECT_CREATED;
            }
        }
        if (texture && source)
        {
            const uint channels = source->m_channels == 1 ? 1 : 4;
            if (texture->m_width != source->m_width || texture->m_height != source->m_height ||
                texture->m_bitsPerChannel != source->m_bitsPerChannel || texture->m_channels != channels)
                g_textureCacheDirty = true;
            texture->m_width = source->m_width;
            texture->m_height = source->m_height;
            texture->m_bitsPerChannel = source->m_bitsPerChannel;
            texture->m_channels = channels;
        }
        if (m_generator)
        {
            m_generator->m_cacheTexels = m_cacheTexels;
            m_generator->m_copiedTexture = m_sourceTexture;
        }
        m_isCached = m_cacheTexels;
        m_regenerate = 1;
        return m_texture;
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
        if (m_scene && m_procedural.isValid())
            m_scene->destroyObject(m_procedural);
        m_flags = 0;
        m_scene = nullptr;
        m_procedural = {};
        return ERROR_CODE_NONE;
    }

    SplinePointNode::SplinePointNode()
        : NodeBase(&TypeRecordOf<SplinePointNode>(), NODE_KIND_COMPONENT, NODE_SYSTEM_SPLINE)
    {
    }

    glm::vec4 SplinePointNode::computeTangent() const
    {
        const float length = AwayFromZero(m_scale.z, m_scale.z < 0.0f);
        const glm::dmat4 turnY = glm::rotate(glm::dmat4(1.0), double(Radians(m_rotate.y)), glm::dvec3(0.0, 1.0, 0.0));
        const glm::dmat4 turnZ = glm::rotate(glm::dmat4(1.0), double(Radians(m_rotate.z)), glm::dvec3(0.0, 0.0, 1.0));
        const glm::dvec4 tangent = turnZ * turnY * glm::dvec4(double(length), 0.0, 0.0, 0.0);
        glm::vec4 result(float(tangent.x), float(tangent.y), float(tangent.z), Radians(m_rotate.x));
        // The sign comes from y: a tangent turned onto the y axis keeps pointing the way it turned.
        result.x = AwayFromZero(result.x, result.y < 0.0f);
        return result;
    }
}
