#include "Runtime/ParticleNodes.h"

#include "MatrixComposition.h"
#include "Particles/ParticleBuffers.h"
#include "Runtime/Runtime.h"
#include "Runtime/ShadingNodes.h"
#include "Runtime/SharedEditors.h"
#include "Scene.h"

#include <imgui.h>

#include <glm/common.hpp>

#include <algorithm>
#include <cstdio>

namespace Runtime
{
    namespace
    {
        constexpr const char* EMITTER_GROUP = "Emitter properties";
        constexpr const char* TRANSFORM_GROUP = "Transform properties";
        // Temporal smoothing of the lighting never quite keeps the previous frame alone.
        constexpr float MAX_TEMPORAL_BLEND = 0.999f;

        constexpr const char* PARTICLE_SYSTEM_HELP =
            "The particle system node represents the base node for simulating\r\nand rendering a set of "
            "particles.\r\n\r\nBy default a particle system does not emit any particles, see the\r\navailable emitter "
            "nodes for this.\r\nTo simulate various particle animations, see the available affector\r\nnodes.\r\n\r\n"
            "Finally, particle systems can be drawn by connecting one or many\r\nrenderer nodes.";

        // A float count as an unsigned count of at least 1, truncated; values past the range of
        // uint32 are kept at its largest float below it.
        uint AtLeastOne(float value)
        {
            return uint(std::clamp(value, 1.0f, 4294967040.0f));
        }
    }

    // ---- Particle system ----

    ParticleEntityNodeBase::ParticleEntityNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_ENTITY, NODE_SYSTEM_PARTICLES)
    {
    }

    ParticleEntityNodeBase::~ParticleEntityNodeBase()
    {
        releaseObject();
    }

    void ParticleEntityNodeBase::updateObject(APIBase& api)
    {
        if (m_scene != &api.m_scene)
            releaseObject();
        m_scene = &api.m_scene;
        if (!m_isEnabled)
        {
            releaseObject();
            return;
        }

        if (!(m_flags & EMITTER_OBJECT_ATTEMPTED))
        {
            m_object = m_scene->createObject<Emitter>();
            if (!m_object.isValid())
                LOG_MESSAGE("Unable to create new emitter object for node `%s' (0x%x: %s)", m_displayName,
                            ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            m_flags |= EMITTER_OBJECT_ATTEMPTED;
        }

        const Emitter* emitter = m_object.resolve();
        Particles::ParticleBuffers* buffers = emitter ? emitter->getParticleBuffers() : nullptr;
        if (buffers)
        {
            const uint wanted = std::max(m_maxParticleCount, 1u);
            if (buffers->getMaxParticleCount() != wanted)
            {
                if (const ErrorCode code = buffers->create(wanted); code != ERROR_CODE_NONE)
                {
                    LOG_MESSAGE("Unable to create particle buffers of size `%u' for node `%s' (0x%x: %s)",
                                m_maxParticleCount, m_displayName, code, GetErrorString(code));
                    // The attempt flag stays set: a capacity that failed once is not retried
                    // every frame.
                    m_scene->destroyObject(m_object);
                    m_object = ObjectRef<Emitter>();
                    buffers = nullptr;
                }
            }
        }
        if (!buffers)
        {
            m_particleCount = 0;
            return;
        }
        m_particleCount = buffers->m_aliveParticleCount;
        buffers->m_sortParticles = m_sortParticles ? 1 : 0;
        buffers->m_temporalBlend = std::max(0.0f, std::min(m_temporalBlend, MAX_TEMPORAL_BLEND));
        if (m_resetSystem)
        {
            // One request empties the group once.
            buffers->m_resetRequested = 1;
            m_resetSystem = false;
        }
    }

    void ParticleEntityNodeBase::releaseObject()
    {
        if (m_scene && m_object.isValid())
            m_scene->destroyObject(m_object);
        m_object = ObjectRef<Emitter>();
        m_flags = 0;
        m_scene = nullptr;
        m_particleCount = 0;
    }

    ParticleSystemNode::ParticleSystemNode() : ParticleEntityNodeBase(&TypeRecordOf<ParticleSystemNode>())
    {
        m_displayName = "Particle system";
        m_description = PARTICLE_SYSTEM_HELP;
        registerProperty("m_sortParticles", &m_sortParticles);
        registerProperty("m_resetSystem", &m_resetSystem);
        registerProperty("m_particleCount", &m_particleCount);
        registerProperty("m_temporalBlend, 0.0f, 1.0f", &m_temporalBlend);
        registerProperty("m_maxParticleCount", &m_maxParticleCount);

        Describe(*this, "m_sortParticles", "Whether to sort the particles back to front for rendering.");
        NodeProperty& reset = Describe(*this, "m_resetSystem", "Whether to reset the particle system.");
        reset.m_customEdit = &Internal::EditResetSystem;
        reset.m_flags |= PROPERTY_FLAG_TRANSIENT;
        NodeProperty& count = Describe(*this, "m_particleCount", "The number of alive particles in the system.");
        count.m_customEdit = &Internal::EditParticleCount;
        count.m_flags |= PROPERTY_FLAG_TRANSIENT;
        NodeProperty& blend =
            Describe(*this, "m_temporalBlend", "The amount of temporal smoothing to apply to the lighting.");
        blend.m_floatMin = 0.0f;
        blend.m_floatMax = 1.0f;
        Describe(*this, "m_maxParticleCount", "The maximum number of particles in the system.").m_customEdit =
            &Internal::EditMaxParticleCount;
    }

    void ParticleSystemNode::update(APIBase& api)
    {
        updateObject(api);
    }

    // ---- Emitters ----

    ParticleEmitterNodeBase::ParticleEmitterNodeBase(const TypeRecord* type)
        : ParticleComponentNodeBase(type, PARTICLE_COMPONENT_EMITTER)
    {
        Describe(*this, registerProperty("m_emissionRate", &m_emissionRate), nullptr, EMITTER_GROUP);
        Describe(*this, registerProperty("m_life", &m_life), nullptr, EMITTER_GROUP);
        Describe(*this, registerProperty("m_lifeVariance", &m_lifeVariance), nullptr, EMITTER_GROUP);
        Describe(*this, registerProperty("m_color", &m_color), nullptr, EMITTER_GROUP).m_customEdit =
            &Internal::EditColorAlpha;
        Describe(*this, registerProperty("m_colorVariance", &m_colorVariance), nullptr, EMITTER_GROUP).m_customEdit =
            &Internal::EditColorAlpha;
        Describe(*this, registerProperty("m_velocity", &m_velocity), nullptr, EMITTER_GROUP);
        Describe(*this, registerProperty("m_velocityAgeCoefficients", &m_velocityAgeCoefficients), nullptr,
                 EMITTER_GROUP)
            .m_customEdit = &Internal::EditAgeCoefficients;
        Describe(*this, registerProperty("m_translate", &m_translate), "The amount of translation for this emitter.",
                 TRANSFORM_GROUP);
        Describe(*this, registerProperty("m_rotate", &m_rotate),
                 "The amount of rotation (in degrees) for this emitter.", TRANSFORM_GROUP);
        Describe(*this, registerProperty("m_scale", &m_scale), "The amount of scaling for this emitter.",
                 TRANSFORM_GROUP);
    }

    glm::mat4 ParticleEmitterNodeBase::getTransform() const
    {
        return RecomposeMatrixFromComponents(m_translate, m_rotate, m_scale);
    }

    void ParticleEmitterNodeBase::writeEmitterFields(Particles::ParticleEmitterBase& emitter,
                                                     const glm::mat4& transform) const
    {
        emitter.m_emissionRate = m_isEnabled ? std::max(m_emissionRate, 0.0f) : 0.0f;
        emitter.m_life = m_life;
        emitter.m_lifeVariance = m_lifeVariance;
        emitter.m_color = glm::clamp(m_color, 0.0f, 1.0f);
        emitter.m_colorVariance = glm::clamp(m_colorVariance, 0.0f, 1.0f);
        emitter.m_velocity = m_velocity;
        emitter.m_velocityAgeCoefficients = m_velocityAgeCoefficients;
        emitter.m_transform = transform;
    }

    ShapeParticleEmitter::ShapeParticleEmitter() : ParticleEmitterNodeBase(&TypeRecordOf<ShapeParticleEmitter>())
    {
        m_displayName = "3D shape emitter";
        // A shape emitter makes particles of its own: there are no emitters to select.
        unregisterProperty("m_emitters");
        registerProperty("m_emitOnSurface", &m_emitOnSurface);
        findProperty(registerProperty("m_shape", &m_shape))->m_customEdit = &Internal::EditEmitterShape;
    }

    void ShapeParticleEmitter::update(APIBase& api)
    {
        const glm::mat4 transform = getTransform();
        syncComponents<Particles::ShapeParticleEmitter>(
            api, m_components, [&](Particles::ShapeParticleEmitter& emitter) {
                writeEmitterFields(emitter, transform);
                emitter.m_shape = m_shape;
                emitter.m_emitOnSurface = m_emitOnSurface;
            });
    }

    TrailParticleEmitter::TrailParticleEmitter() : ParticleEmitterNodeBase(&TypeRecordOf<TrailParticleEmitter>())
    {
        m_displayName = "Trail emitter";
        registerProperty("m_inheritInitialPosition", &m_inheritInitialPosition);
    }

    void TrailParticleEmitter::update(APIBase& api)
    {
        const glm::mat4 transform = getTransform();
        syncComponents<Particles::TrailParticleEmitter>(
            api, m_components, [&](Particles::TrailParticleEmitter& emitter) {
                writeEmitterFields(emitter, transform);
                emitter.m_inheritInitialPosition = m_inheritInitialPosition;
            });
    }

    // ---- Renderers ----

    PointParticleRenderer::PointParticleRenderer()
        : ParticleComponentNodeBase(&TypeRecordOf<PointParticleRenderer>(), PARTICLE_COMPONENT_RENDERER)
    {
        m_displayName = "Point renderer";
        registerProperty("m_blobSmoothness", &m_blobSmoothness);
        registerProperty("m_particleSize", &m_particleSize);
        registerProperty("m_particleSizeVariance", &m_particleSizeVariance);
        registerProperty("m_spriteSheetDims", &m_spriteSheetDims);
        Describe(*this, registerProperty("m_texture", &m_texture), "The texture to be used for drawing.");
    }

    void PointParticleRenderer::update(APIBase& api)
    {
        const ObjectRef<Texture> texture = GetLinkedTexture(api, m_texture);
        const glm::uvec2 sheet(AtLeastOne(m_spriteSheetDims.x), AtLeastOne(m_spriteSheetDims.y));
        syncComponents<Particles::PointParticleRenderer>(
            api, m_components, [&](Particles::PointParticleRenderer& renderer) {
                renderer.m_blobSmoothness = std::max(m_blobSmoothness, 0.0f);
                renderer.m_particleSize = m_particleSize;
                renderer.m_particleSizeVariance = m_particleSizeVariance;
                renderer.m_spriteSheetDims = sheet;
                renderer.m_texture = texture;
            });
    }

    const NodeTypeRegistration<ParticleSystemNode> g_particleSystemNodeRegistration;
    const NodeTypeRegistration<TrailParticleEmitter> g_trailParticleEmitterRegistration;
    const NodeTypeRegistration<ShapeParticleEmitter> g_shapeParticleEmitterRegistration;
    const NodeTypeRegistration<PointParticleRenderer> g_pointParticleRendererRegistration;
    extern const uint g_particleNodeTypeCount = 4;
}

namespace Runtime::Internal
{
    bool EditResetSystem(APIBase&, void* value, void*)
    {
        if (!ImGui::Button("Reset"))
            return false;
        *static_cast<bool*>(value) = true;
        return true;
    }

    bool EditParticleCount(APIBase&, void* value, void*)
    {
        char text[64];
        std::snprintf(text, sizeof(text), "%u", *static_cast<const uint*>(value));
        InsertThousandsSeparators(text);
        ImGui::TextUnformatted(text);
        return false;
    }

    uint FindMaxParticleCountPreset(uint value)
    {
        for (uint i = 0; i < MAX_PARTICLE_COUNT_PRESET_COUNT; ++i)
            if (MAX_PARTICLE_COUNT_PRESETS[i] >= value)
                return i;
        return 2;
    }

    const char* GetMaxParticleCountLabel(uint preset)
    {
        static char s_labels[MAX_PARTICLE_COUNT_PRESET_COUNT][16];
        if (!s_labels[0][0])
            for (uint i = 0; i < MAX_PARTICLE_COUNT_PRESET_COUNT; ++i)
            {
                std::snprintf(s_labels[i], sizeof(s_labels[i]), "%u", MAX_PARTICLE_COUNT_PRESETS[i]);
                InsertThousandsSeparators(s_labels[i]);
            }
        return s_labels[std::min(preset, MAX_PARTICLE_COUNT_PRESET_COUNT - 1)];
    }

    bool EditMaxParticleCount(APIBase&, void* value, void*)
    {
        uint& stored = *static_cast<uint*>(value);
        const uint current = FindMaxParticleCountPreset(stored);
        if (!ImGui::BeginCombo("", GetMaxParticleCountLabel(current)))
            return false;
        bool changed = false;
        for (uint i = 0; i < MAX_PARTICLE_COUNT_PRESET_COUNT; ++i)
        {
            ImGui::PushID(int(i));
            if (ImGui::Selectable(GetMaxParticleCountLabel(i), i == current) &&
                MAX_PARTICLE_COUNT_PRESETS[i] != stored)
            {
                stored = MAX_PARTICLE_COUNT_PRESETS[i];
                changed = true;
            }
            if (i == current)
                ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
        return changed;
    }

    float EvaluateAgeCurve(const glm::vec4& c, float t)
    {
        const float s = 1.0f - t;
        return s * s * s * c.x + 3.0f * s * s * t * c.y + 3.0f * s * t * t * c.z + t * t * t * c.w;
    }

    bool EditAgeCoefficients(APIBase&, void* value, void*)
    {
        constexpr int SAMPLE_COUNT = 128;
        glm::vec4& coefficients = *static_cast<glm::vec4*>(value);
        ImGui::DragFloat4("", &coefficients.x, 0.05f, 0.0f, 0.0f, "%.3f");
        // One drag is one change, however many frames it takes.
        const bool changed = ImGui::IsItemDeactivatedAfterEdit();
        float samples[SAMPLE_COUNT];
        for (int i = 0; i < SAMPLE_COUNT; ++i)
            samples[i] = std::clamp(EvaluateAgeCurve(coefficients, float(i) / float(SAMPLE_COUNT - 1)), 0.0f, 1.0f);
        ImGui::PlotLines("##ageCurve", samples, SAMPLE_COUNT, 0, nullptr, 0.0f, 1.0f,
                         ImVec2(ImGui::GetContentRegionAvail().x, 80.0f));
        return changed;
    }

    bool EditEmitterShape(APIBase& api, void* value, void*)
    {
        using Shape = Particles::ShapeParticleEmitter;
        return EditEnumeration(api, value, Shape::s_shapeNames, Shape::SHAPE_COUNT, Shape::SHAPE_SPHERE);
    }
}
