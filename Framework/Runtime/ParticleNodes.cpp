/*
 * Defines the particle nodes of the graph: the system itself and the emitters, affectors, shaders
 * and renderers that work on it. A constructor registers the node's members as properties with
 * their help, group and editor, and update carries them over to the runtime side. The system node
 * owns an Emitter object in the scene and writes to its particle buffers, while the other nodes
 * hand syncComponents a callback that fills a component of the matching Particles type. Links,
 * matrices and other values common to all components are worked out before that call. Limits are
 * applied on the way into the component, so the node's member keeps the value the user gave. The
 * end holds the type registrations and the ImGui editors that the constructors attach.
 */
#include "Runtime/ParticleNodes.h"

#include "MatrixComposition.h"
#include "Particles/ParticleBuffers.h"
#include "Runtime/GeneratorNodeBase.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/LightingNodes.h"
#include "Runtime/Runtime.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"
#include "Runtime/SharedEditors.h"
#include "Scene.h"

#include <imgui.h>

#include <glm/common.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Runtime
{
    namespace
    {
        constexpr const char* EMITTER_GROUP = "Emitter properties";
        constexpr const char* AFFECTOR_GROUP = "Affector properties";
        constexpr const char* TRANSFORM_GROUP = "Transform properties";
        constexpr const char* VOLUME_GROUP = "Volume properties";
        constexpr const char* SCATTERING_GROUP = "Scattering properties";
        constexpr const char* IMAGE_GROUP = "Image shader";
        constexpr const char* PROPERTY_GROUP = "Property shader";
        constexpr const char* COLOR_RAMP_HELP = "The generators to be used as color ramp.";
        // Smaller cells would only multiply the cells of the volume and of the line grid.
        constexpr float MIN_VOLUME_CELL_SIZE = 0.005f;
        constexpr float MIN_LINE_CELL_SIZE = 0.000001f;
        // The image plane's scales are inverted; they stay at least this far from 0.
        constexpr float MIN_IMAGE_SCALE = 0.000001f;
        // The ambient term is an irradiance: a tenth of the intensity, spread over the
        // hemisphere.
        constexpr float AMBIENT_SCALE = 0.1f / 3.1415927f;
        // Temporal smoothing of the lighting never quite keeps the previous frame alone.
        constexpr float MAX_TEMPORAL_BLEND = 0.999f;
        // The affectors' spread is edited in degrees and applied in radians.
        constexpr float MAX_AFFECTOR_SPREAD = 180.0f;
        constexpr float PI = 3.1415927f;

        constexpr const char* CODE_AFFECTOR_HELP =
            "The code affector node allows to run user-supplied GLSL code\r\non every particle of a given particle "
            "system for motion.";
        constexpr const char* CODE_AFFECTOR_REFERENCE =
            "The shader for a code particle affector node must have the following kernel signature:\r\n\r\nvec3 "
            "main(uint idx, Particle particle);\r\n\r\nWhere `idx' is the index of the affected particle and "
            "`particle' describes its properties.\r\n\r\nFor any given particle, the kernel should return the "
            "velocity value to be used to affect the particle's position.\r\n\r\nThe input values are structured "
            "as such:\r\n\r\nstruct Particle\r\n{\r\n  vec3 m_position;\t\t\t// Particle position.\r\n  vec3 "
            "m_initialPosition;  // Spawn position.\r\n  vec3 m_velocity; \t\t\t// Particle velocity.\r\n  vec3 "
            "m_initialVelocity;  // Spawn velocity.\r\n  float m_age;\t\t\t\t\t// Age of the particle.\r\n  float "
            "m_life;\t\t\t\t\t // Life of the particle.\r\n};";

        constexpr const char* PARTICLE_SYSTEM_HELP =
            "The particle system node represents the base node for simulating\r\nand rendering a set of "
            "particles.\r\n\r\nBy default a particle system does not emit any particles, see the\r\navailable emitter "
            "nodes for this.\r\nTo simulate various particle animations, see the available affector\r\nnodes.\r\n\r\n"
            "Finally, particle systems can be drawn by connecting one or many\r\nrenderer nodes.";

        // Registers a float with an editor range of [0, 1].
        void RegisterUnitFloat(NodeBase& node, const char* declaration, float* member)
        {
            RegisterBounded(node, declaration, member, 0.0f, 1.0f);
        }

        // The volume settings of the density and lighting shaders, under their group: the cell
        // size stored as text, the debug switch and the shown byte count never stored.
        template <typename CellSize, typename DataSize>
        void RegisterVolumeProperties(NodeBase& node, CellSize* cellSize, float* blurFalloff, bool* debugVolume,
                                      DataSize* dataSize)
        {
            // The cell size is a wrapper around a float and not a plain float, so it needs its own
            // editor, and its own pair of functions to be written and read as text.
            NodeProperty& cell = Describe(node, node.registerProperty("m_cellSize", cellSize), nullptr, VOLUME_GROUP);
            cell.m_customEdit = &Internal::EditFloatDrag;
            cell.m_customSerialize = &Internal::SerializeFloatText;
            cell.m_customDeserialize = &Internal::DeserializeFloatText;
            Describe(node, node.registerProperty("m_blurFalloff", blurFalloff), nullptr, VOLUME_GROUP);
            NodeProperty& debug =
                Describe(node, node.registerProperty("m_debugParticleVolume", debugVolume), nullptr, VOLUME_GROUP);
            debug.m_customEdit = &Internal::EditVolumeDebugToggle;
            debug.m_flags |= PROPERTY_FLAG_TRANSIENT;
            NodeProperty& size = Describe(node, node.registerProperty("m_dataSize", dataSize), nullptr, VOLUME_GROUP);
            size.m_customEdit = &Internal::EditMemorySize;
            size.m_flags |= PROPERTY_FLAG_TRANSIENT;
        }

        void RegisterTransformProperties(NodeBase& node, glm::vec3* translate, glm::vec3* rotate, glm::vec3* scale)
        {
            Describe(node, node.registerProperty("m_translate", translate),
                     "The amount of translation for the image plane.", TRANSFORM_GROUP);
            Describe(node, node.registerProperty("m_rotate", rotate),
                     "The amount of rotation (in degrees) to be applied.", TRANSFORM_GROUP);
            Describe(node, node.registerProperty("m_scale", scale), "The amount of scaling for the image plane.",
                     TRANSFORM_GROUP);
        }

        // The order of the arguments matters: std::max returns its first argument unless that is
        // less than the second, and a comparison with a NaN is false. With the two swapped, a NaN
        // would pass through to the component.
        float AtLeast(float value, float minimum)
        {
            // A value that is no number takes the minimum too.
            return std::max(minimum, value);
        }

        // The volume settings of a density or lighting shader node into its component, and the
        // component's volume bytes into the node's count.
        template <typename Node, typename Shader>
        void WriteVolumeFields(Node& node, Shader& shader)
        {
            // The bytes are added and not assigned, so that a node with several components shows
            // their sum. The caller must set m_bytes to 0 before syncComponents, or the count
            // would grow with each update.
            node.m_dataSize.m_bytes += shader.m_particleVolume.getMemoryUsage();
            shader.m_cellSize = AtLeast(node.m_cellSize.m_value, MIN_VOLUME_CELL_SIZE);
            shader.m_blurFalloff = node.m_blurFalloff;
            shader.m_debugParticleVolume = node.m_debugParticleVolume;
        }

        // A float count as an unsigned count of at least 1, truncated; values past the range of
        // uint32 are kept at its largest float below it.
        uint AtLeastOne(float value)
        {
            // The clamp comes before the conversion because turning a float outside the range of
            // the integer type into that type is undefined in C++. So 3.9 gives 3, while 0.2 and
            // -5 both give 1.
            return uint(std::clamp(value, 1.0f, 4294967040.0f));
        }
    }

    // ---- Particle system ----

    ParticleEntityNodeBase::ParticleEntityNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_ENTITY, NODE_SYSTEM_PARTICLES)
    {
    }

    // The object is destroyed through m_scene, so the scene of the last update must still exist
    // here unless releaseObject has already run.
    ParticleEntityNodeBase::~ParticleEntityNodeBase()
    {
        releaseObject();
    }

    // Keeps one Emitter object in step with the node: creates it when first needed, sizes its
    // buffers, writes the settings and reads back the number of living particles. A disabled node
    // gives its object up, and with it the particles, so enabling it again starts from nothing.
    void ParticleEntityNodeBase::updateObject(APIBase& api)
    {
        // The object belongs to the scene that created it. It has to be destroyed there before
        // m_scene is overwritten, or the handle would be used with the wrong scene.
        if (m_scene != &api.m_scene)
            releaseObject();
        m_scene = &api.m_scene;
        if (!m_isEnabled)
        {
            releaseObject();
            return;
        }

        // The flag records the attempt and not its success, so a failed creation is logged once
        // and not on every update. releaseObject clears it, so a new attempt follows, for example,
        // when the node is disabled and enabled again.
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
            // A count of 0 is raised to 1, and the comparison below uses the raised value;
            // comparing with the member itself would create the buffers again on every update when
            // it is 0.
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
        // Reached when the object could not be created, no longer resolves, has no buffers or was
        // refused its capacity. The count goes to 0 so that the editor does not go on showing an
        // old number.
        if (!buffers)
        {
            m_particleCount = 0;
            return;
        }
        m_particleCount = buffers->m_aliveParticleCount;
        buffers->m_sortParticles = m_sortParticles ? 1 : 0;
        // The editor lets the value reach 1, but 1 is written as 0.999. With the arguments in this
        // order, a value that is no number comes out of std::min unchanged and then becomes 0 in
        // std::max.
        buffers->m_temporalBlend = std::max(0.0f, std::min(m_temporalBlend, MAX_TEMPORAL_BLEND));
        // A request made while there are no buffers is not lost: the early return above leaves the
        // member set until an update gets this far.
        if (m_resetSystem)
        {
            // One request empties the group once.
            buffers->m_resetRequested = 1;
            m_resetSystem = false;
        }
    }

    // Returns the node to its state before the first update. It may be called repeatedly: the
    // second time m_scene is null and nothing is destroyed. Clearing m_flags is what allows
    // updateObject to create an object again.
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
        // The declaration carries the range after the name, but the lookup below goes by the bare
        // name, and the limits that the editor uses are set on the property by hand.
        registerProperty("m_temporalBlend, 0.0f, 1.0f", &m_temporalBlend);
        registerProperty("m_maxParticleCount", &m_maxParticleCount);

        // From here on the properties are looked up by name, so the registrations above have to
        // come first.
        Describe(*this, "m_sortParticles", "Whether to sort the particles back to front for rendering.");
        NodeProperty& reset = Describe(*this, "m_resetSystem", "Whether to reset the particle system.");
        reset.m_customEdit = &Internal::EditResetSystem;
        // A reset is a request and not a setting. If it were stored, a loaded document would empty
        // its system at once.
        reset.m_flags |= PROPERTY_FLAG_TRANSIENT;
        NodeProperty& count = Describe(*this, "m_particleCount", "The number of alive particles in the system.");
        count.m_customEdit = &Internal::EditParticleCount;
        // The count is measured by updateObject on every update, so a stored value would be
        // overwritten anyway.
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

    // Writes the settings that the emitter types share; each type's callback calls it first and
    // then adds its own fields. The matrix comes in as an argument so that it is composed once per
    // update and not once for each component.
    void ParticleEmitterNodeBase::writeEmitterFields(Particles::ParticleEmitterBase& emitter,
                                                     const glm::mat4& transform) const
    {
        // A disabled node writes a rate of 0 instead of skipping the write, so the component stops
        // emitting while its other fields stay current. A negative rate counts as 0 too.
        emitter.m_emissionRate = m_isEnabled ? std::max(m_emissionRate, 0.0f) : 0.0f;
        emitter.m_life = m_life;
        emitter.m_lifeVariance = m_lifeVariance;
        // Color and variance are held to [0, 1] in each channel, alpha included. Life, velocity
        // and the age coefficients go over as they are.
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
        // The result of registerProperty leads findProperty to the new entry. The pointer is used
        // without a check because the property was registered in the same expression.
        findProperty(registerProperty("m_shape", &m_shape))->m_customEdit = &Internal::EditEmitterShape;
    }

    void ShapeParticleEmitter::update(APIBase& api)
    {
        const glm::mat4 transform = getTransform();
        // The node class and the component class have the same name. The Particles:: prefix picks
        // the component; without it the name would mean this node.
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
        // Unlike the shape and mesh emitters, this one does not unregister m_emitters, so the user
        // can still select emitters for it.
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

    MeshParticleEmitter::MeshParticleEmitter() : ParticleEmitterNodeBase(&TypeRecordOf<MeshParticleEmitter>())
    {
        m_displayName = "Mesh emitter";
        // The meshes are the source of the particles: there are no emitters to select.
        unregisterProperty("m_emitters");
        registerProperty("m_normalizeByArea", &m_normalizeByArea);
        findProperty(registerProperty("m_emitMode", &m_emitMode))->m_customEdit = &Internal::EditEmitMode;
        Describe(*this, registerProperty("m_meshes", &m_meshes), "The list of meshes to emit from.");
    }

    void MeshParticleEmitter::update(APIBase& api)
    {
        // The list is a member so that its memory is used again on the next update. It must be
        // emptied first, because the call below appends to it and last update's instances would
        // otherwise stay in it.
        m_instances.clear();
        GeometryEntityNodeBase::AppendLinkedInstances(api, m_meshes, m_instances);
        const glm::mat4 transform = getTransform();
        syncComponents<Particles::MeshParticleEmitter>(
            api, m_components, [&](Particles::MeshParticleEmitter& emitter) {
                writeEmitterFields(emitter, transform);
                emitter.m_emitMode = m_emitMode;
                emitter.m_normalizeByArea = m_normalizeByArea;
                // Each component gets a copy of the list, so refilling m_instances on the next
                // update does not disturb what the component holds until its callback runs again.
                emitter.m_instances.assign(m_instances.begin(), m_instances.end());
            });
    }

    // ---- Affectors ----

    ParticleAffectorNodeBase::ParticleAffectorNodeBase(const TypeRecord* type)
        : ParticleComponentNodeBase(type, PARTICLE_COMPONENT_AFFECTOR)
    {
        Describe(*this, registerProperty("m_ageCoefficients", &m_ageCoefficients),
                 "The coefficients for modulating the affector based on the particle age.", AFFECTOR_GROUP)
            .m_customEdit = &Internal::EditAgeCoefficients;
        Describe(*this, registerProperty("m_affectorRadius", &m_affectorRadius),
                 "The radius of the spatial extents of the affector's influence.", AFFECTOR_GROUP);
        NodeProperty& spread =
            Describe(*this, registerProperty("m_affectorSpread, 0.0f, 180.0f", &m_affectorSpread),
                     "The amount of random spread to be applied to the affected particles.", AFFECTOR_GROUP);
        // These limits serve the editor. writeAffectorFields applies the same range again, since a
        // member can also get its value in other ways than by a drag.
        spread.m_floatMin = 0.0f;
        spread.m_floatMax = MAX_AFFECTOR_SPREAD;
        Describe(*this, registerProperty("m_velocityScale", &m_velocityScale),
                 "The amount of velocity scaling to be applied.", AFFECTOR_GROUP);
        Describe(*this, registerProperty("m_translate", &m_translate), "The amount of translation for this affector.",
                 TRANSFORM_GROUP);
        Describe(*this, registerProperty("m_rotate", &m_rotate),
                 "The amount of rotation (in degrees) for this affector.", TRANSFORM_GROUP);
        Describe(*this, registerProperty("m_scale", &m_scale), "The amount of scaling for this affector.",
                 TRANSFORM_GROUP);
    }

    glm::mat4 ParticleAffectorNodeBase::getTransform() const
    {
        return RecomposeMatrixFromComponents(m_translate, m_rotate, m_scale);
    }

    // The counterpart of writeEmitterFields for the affectors: the shared settings, with the
    // matrix composed beforehand by the caller.
    void ParticleAffectorNodeBase::writeAffectorFields(Particles::ParticleAffectorBase& affector,
                                                       const glm::mat4& transform) const
    {
        affector.m_ageCoefficients = m_ageCoefficients;
        // A negative radius, or one that is no number, becomes 0.
        affector.m_affectorRadius = AtLeast(m_affectorRadius, 0.0f);
        // The limit is applied in degrees, before the conversion: 90 gives about 1.571, and 270 is
        // first cut to 180 and gives about 3.142. A value that is no number gives 0.
        affector.m_affectorSpread = std::min(AtLeast(m_affectorSpread, 0.0f), MAX_AFFECTOR_SPREAD) * PI / 180.0f;
        affector.m_velocityScale = m_velocityScale;
        affector.m_transform = transform;
    }

    // The starting code for a new node, with the signature that the reference text above asks for;
    // the two must be changed together. It returns the particle's position, which is then taken as
    // a velocity, so the vector points away from the origin and grows with the distance from it.
    const char* const CodeParticleAffector::DEFAULT_SOURCE =
        "vec3 main(uint idx, Particle particle)\r\n{\r\n\tvec3 p = particle.m_position;\r\n\treturn p;\r\n}\r\n";

    CodeParticleAffector::CodeParticleAffector()
        : ParticleAffectorNodeBase(&TypeRecordOf<CodeParticleAffector>())
        , m_common(DEFAULT_SOURCE)
    {
        m_displayName = "Code affector";
        m_description = CODE_AFFECTOR_HELP;
        m_codeDescription = CODE_AFFECTOR_REFERENCE;
        Describe(*this, registerProperty("m_shader", &m_shader), "The shader to be used for this node.");
        m_common.registerProperties(*this);
    }

    void CodeParticleAffector::update(APIBase& api)
    {
        // The link has to be handled before the source is asked for, so that the text and the
        // parameters written below belong to the shader that is selected now.
        m_common.updateShader(api, m_shader);
        // The pointer may be null, which the callback handles. It is fetched once, and each
        // component then takes its own copy of the text.
        const std::string* source = m_common.getSource();
        const glm::mat4 transform = getTransform();
        syncComponents<Particles::CodeParticleAffector>(
            api, m_components, [&](Particles::CodeParticleAffector& affector) {
                writeAffectorFields(affector, transform);
                m_common.writeParameters(affector.m_bindings, 0);
                // A bound file that could not be read gives no text: the affector then runs
                // nothing rather than the inline code the file stands for.
                if (source)
                    affector.m_shaderSource = *source;
                else
                    affector.m_shaderSource.clear();
            });
    }

    NoiseParticleAffectorNodeBase::NoiseParticleAffectorNodeBase(const TypeRecord* type)
        : ParticleAffectorNodeBase(type)
    {
        registerProperty("m_noiseScale", &m_noiseScale);
        registerProperty("m_noiseSpeed", &m_noiseSpeed);
    }

    // Builds on writeAffectorFields, so a noise affector calls this one alone. Scale and speed
    // that are negative or no number become 0.
    void NoiseParticleAffectorNodeBase::writeNoiseFields(Particles::NoiseParticleAffectorBase& affector,
                                                         const glm::mat4& transform) const
    {
        writeAffectorFields(affector, transform);
        affector.m_noiseScale = AtLeast(m_noiseScale, 0.0f);
        affector.m_noiseSpeed = AtLeast(m_noiseSpeed, 0.0f);
    }

    CurlNoiseParticleAffector::CurlNoiseParticleAffector()
        : NoiseParticleAffectorNodeBase(&TypeRecordOf<CurlNoiseParticleAffector>())
    {
        m_displayName = "Curl noise affector";
    }

    void CurlNoiseParticleAffector::update(APIBase& api)
    {
        const glm::mat4 transform = getTransform();
        // This node has no settings beyond the shared noise ones. The component type named here is
        // what sets it apart from the turbulence affector, whose update is otherwise the same.
        syncComponents<Particles::CurlNoiseParticleAffector>(
            api, m_components,
            [&](Particles::CurlNoiseParticleAffector& affector) { writeNoiseFields(affector, transform); });
    }

    TurbulenceParticleAffector::TurbulenceParticleAffector()
        : NoiseParticleAffectorNodeBase(&TypeRecordOf<TurbulenceParticleAffector>())
    {
        m_displayName = "Turbulence affector";
    }

    void TurbulenceParticleAffector::update(APIBase& api)
    {
        const glm::mat4 transform = getTransform();
        syncComponents<Particles::TurbulenceParticleAffector>(
            api, m_components,
            [&](Particles::TurbulenceParticleAffector& affector) { writeNoiseFields(affector, transform); });
    }

    MeshParticleAffector::MeshParticleAffector() : ParticleAffectorNodeBase(&TypeRecordOf<MeshParticleAffector>())
    {
        m_displayName = "Mesh attractor";
        registerProperty("m_normalizeByArea", &m_normalizeByArea);
        registerProperty("m_seed", &m_seed);
        Describe(*this, registerProperty("m_meshes", &m_meshes), "The list of meshes to attract to.");
    }

    void MeshParticleAffector::update(APIBase& api)
    {
        // As in the mesh emitter, the list is emptied before the linked instances are appended,
        // and each component then gets a copy.
        m_instances.clear();
        GeometryEntityNodeBase::AppendLinkedInstances(api, m_meshes, m_instances);
        const glm::mat4 transform = getTransform();
        syncComponents<Particles::MeshParticleAffector>(
            api, m_components, [&](Particles::MeshParticleAffector& affector) {
                writeAffectorFields(affector, transform);
                affector.m_normalizeByArea = m_normalizeByArea;
                affector.m_seed = m_seed;
                affector.m_instances.assign(m_instances.begin(), m_instances.end());
            });
    }

    SPHParticleAffector::SPHParticleAffector() : ParticleAffectorNodeBase(&TypeRecordOf<SPHParticleAffector>())
    {
        m_displayName = "SPH affector";
        registerProperty("m_smoothingRadius", &m_smoothingRadius);
        registerProperty("m_pressureScale", &m_pressureScale);
        registerProperty("m_restDensity", &m_restDensity);
        registerProperty("m_viscosity", &m_viscosity);
        registerProperty("m_gravity", &m_gravity);
        NodeProperty& size = *findProperty(registerProperty("m_dataSize", &m_dataSize));
        size.m_customEdit = &Internal::EditMemorySize;
        // The size is worked out anew in each update, so there is nothing worth storing.
        size.m_flags |= PROPERTY_FLAG_TRANSIENT;
        NodeProperty& debug = *findProperty(registerProperty("m_debugParticleGrid", &m_debugParticleGrid));
        debug.m_customEdit = &Internal::EditGridDebugToggle;
        // The grid display is a view switch for the running session and does not belong to the
        // saved effect.
        debug.m_flags |= PROPERTY_FLAG_TRANSIENT;
        Describe(*this, registerProperty("m_boundingBox", &m_boundingBox),
                 "The bounding volume to be used for the simulation.\r\n\r\nIf none is supplied, the simulation "
                 "is boundless.");
    }

    // Gives the box of the linked scene node, or two zero vectors when there is no usable one. The
    // zeros stand for a simulation without bounds, so every early return must leave them in place;
    // that is why they are written first.
    void SPHParticleAffector::getSimulationBounds(const APIBase& api, glm::vec3& minBounds,
                                                  glm::vec3& maxBounds) const
    {
        minBounds = glm::vec3(0.0f);
        maxBounds = glm::vec3(0.0f);
        if (m_boundingBox.getCount() == 0)
            return;
        // The first link is the one that counts; further links in m_boundingBox are not looked at.
        const Node* record = api.findNode(m_boundingBox.getLink(0));
        const NodeBase* node = record ? record->m_object : nullptr;
        // A link can lead to any sort of node. The cast below is not checked at run time, so kind
        // and system must both match before it, and a disabled box is treated like a missing one.
        if (!node || !node->m_isEnabled || node->m_kind != NODE_KIND_ENTITY || node->m_system != NODE_SYSTEM_SCENE)
            return;
        glm::vec4 lower;
        glm::vec4 upper;
        static_cast<const SceneEntityNodeBase*>(node)->getBounds(lower, upper);
        minBounds = glm::vec3(lower);
        maxBounds = glm::vec3(upper);
    }

    // Adds up the sizes of the solver's four buffers and its grid's five. The list is kept by
    // hand: a buffer added to the solver is missing from the shown size until it is listed here
    // too.
    uint64 SPHParticleAffector::GetSolverMemoryUsage(const Particles::Internal::SPHSolver& solver)
    {
        const Particles::Internal::ParticleGrid& grid = solver.m_particleGrid;
        const Rendering::BufferBase* const buffers[] = {
            &solver.m_cellPositionBuffer, &solver.m_cellVelocityBuffer, &solver.m_densityBuffer,
            &solver.m_forceBuffer,        &grid.m_gridBuffer,           &grid.m_gridAABBBuffer,
            &grid.m_gridCountBuffer,      &grid.m_gridIndexBuffer,      &grid.m_gridTileBuffer};
        uint64 bytes = 0;
        for (const Rendering::BufferBase* buffer : buffers)
            bytes += buffer->getSizeInBytes();
        return bytes;
    }

    void SPHParticleAffector::update(APIBase& api)
    {
        glm::vec3 minBounds;
        glm::vec3 maxBounds;
        getSimulationBounds(api, minBounds, maxBounds);
        const glm::mat4 transform = getTransform();
        // The callback adds the size of each component's solver, so the sum has to start from 0 in
        // each update. A node without components shows 0.
        m_dataSize.m_bytes = 0;
        syncComponents<Particles::SPHParticleAffector>(
            api, m_components, [&](Particles::SPHParticleAffector& affector) {
                m_dataSize.m_bytes += GetSolverMemoryUsage(affector.m_sphSolver);
                writeAffectorFields(affector, transform);
                affector.m_smoothingRadius = m_smoothingRadius;
                affector.m_pressureScale = m_pressureScale;
                affector.m_restDensity = m_restDensity;
                affector.m_viscosity = m_viscosity;
                affector.m_gravity = m_gravity;
                // The bounds were found once before the call, so all components of this node
                // simulate within the same box.
                affector.m_minBounds = minBounds;
                affector.m_maxBounds = maxBounds;
                affector.m_debugParticleGrid = m_debugParticleGrid;
            });
    }

    VelocityParticleAffector::VelocityParticleAffector()
        : ParticleAffectorNodeBase(&TypeRecordOf<VelocityParticleAffector>())
    {
        m_displayName = "Velocity affector";
    }

    void VelocityParticleAffector::update(APIBase& api)
    {
        const glm::mat4 transform = getTransform();
        // The shared affector settings are all this node has; its effect comes from the component
        // type. The vortex affector below works in the same way.
        syncComponents<Particles::VelocityParticleAffector>(
            api, m_components,
            [&](Particles::VelocityParticleAffector& affector) { writeAffectorFields(affector, transform); });
    }

    VortexParticleAffector::VortexParticleAffector()
        : ParticleAffectorNodeBase(&TypeRecordOf<VortexParticleAffector>())
    {
        m_displayName = "Vortex affector";
    }

    void VortexParticleAffector::update(APIBase& api)
    {
        const glm::mat4 transform = getTransform();
        syncComponents<Particles::VortexParticleAffector>(
            api, m_components,
            [&](Particles::VortexParticleAffector& affector) { writeAffectorFields(affector, transform); });
    }

    // ---- Shaders ----

    ParticleShaderNodeBase::ParticleShaderNodeBase(const TypeRecord* type)
        : ParticleComponentNodeBase(type, PARTICLE_COMPONENT_SHADER)
    {
        Describe(*this, registerProperty("m_useAlphaAsBlendMask", &m_useAlphaAsBlendMask),
                 "Whether to use the alpha channel as blend mask.");
        Describe(*this, registerProperty("m_blendMode", &m_blendMode),
                 "The selected blend mode for this particle shader.")
            .m_customEdit = &Internal::EditParticleBlendMode;
        // Registered under a declaration that includes the range, then described by the bare name,
        // so these two calls must stay in this order.
        RegisterUnitFloat(*this, "m_blendAmount, 0.0f, 1.0f", &m_blendAmount);
        Describe(*this, "m_blendAmount", "The amount of blending for this particle shader.");
        Describe(*this, registerProperty("m_blendChannels", &m_blendChannels),
                 "The selected set of channels to blend into.")
            .m_customEdit = &Internal::EditChannelsRGBA;
        Describe(*this, registerProperty("m_intensity", &m_intensity), "The intensity for this particle shader.");
        // An image carries its own alpha and the lighting has none to blend by; the member keeps
        // its default for the component.
        if (type->m_hash == TypeRecordOf<ImageParticleShader>().m_hash ||
            type->m_hash == TypeRecordOf<LightingParticleShader>().m_hash)
            unregisterProperty("m_useAlphaAsBlendMask");
    }

    // Writes the shared fields for each shader type, also those that a type has unregistered. The
    // lighting shader, for example, offers no blend mode or intensity, and its component still
    // receives the node's members for them.
    void ParticleShaderNodeBase::writeShaderFields(Particles::ParticleShaderBase& shader) const
    {
        shader.m_useAlphaAsBlendMask = m_useAlphaAsBlendMask;
        shader.m_intensity = std::max(m_intensity, 0.0f);
        shader.m_blendMode = m_blendMode;
        // Clamped here as well as in the editor, because the property's range does not bind values
        // that arrive by another way.
        shader.m_blendAmount = std::clamp(m_blendAmount, 0.0f, 1.0f);
        shader.m_blendChannels = m_blendChannels;
    }

    // Rebuilds the component's generator list in the order of the given nodes. The cast is not
    // checked, so the list may hold generator nodes only; the callers fill it with
    // GatherGeneratorNodes just before.
    void ParticleShaderNodeBase::WriteGenerators(Particles::ParticleShaderBase& shader,
                                                 const std::vector<NodeBase*>& generators)
    {
        // Without this the generators would be added once more on every update.
        shader.m_generators.clear();
        for (NodeBase* node : generators)
        {
            auto& generator = static_cast<GeneratorNodeBase&>(*node);
            // The addresses of the node's own members are handed over, not copies made here, so
            // the generator node has to exist at least as long as they are in use.
            shader.addGenerator(&generator.m_code, &generator.m_parameters);
        }
    }

    DensityParticleShader::DensityParticleShader() : ParticleShaderNodeBase(&TypeRecordOf<DensityParticleShader>())
    {
        m_displayName = "Density shader";
        registerProperty("m_densityScale", &m_densityScale);
        registerProperty("m_invertDensity", &m_invertDensity);
        RegisterVolumeProperties(*this, &m_cellSize, &m_blurFalloff, &m_debugParticleVolume, &m_dataSize);
        Describe(*this, registerProperty("m_colorRamp", &m_colorRamp), COLOR_RAMP_HELP);
    }

    void DensityParticleShader::update(APIBase& api)
    {
        // The color ramp is followed once per update. The resulting list is a member, and the
        // callback reads it for each component.
        GatherGeneratorNodes(m_generatorNodes, api, m_colorRamp);
        // WriteVolumeFields adds to this count for each component, so it has to start from 0.
        m_dataSize.m_bytes = 0;
        syncComponents<Particles::DensityParticleShader>(
            api, m_components, [&](Particles::DensityParticleShader& shader) {
                WriteVolumeFields(*this, shader);
                writeShaderFields(shader);
                shader.m_densityScale = std::max(m_densityScale, 0.0f);
                shader.m_invertDensity = m_invertDensity;
                WriteGenerators(shader, m_generatorNodes);
            });
    }

    DistanceParticleShader::DistanceParticleShader()
        : ParticleShaderNodeBase(&TypeRecordOf<DistanceParticleShader>())
    {
        m_displayName = "Distance shader";
        findProperty(registerProperty("m_shadingType", &m_shadingType))->m_customEdit = &Internal::EditPositionSource;
        findProperty(registerProperty("m_distanceMode", &m_distanceMode))->m_customEdit = &Internal::EditDistanceMode;
        registerProperty("m_distancePower", &m_distancePower);
        registerProperty("m_distanceScale", &m_distanceScale);
        registerProperty("m_invertDistance", &m_invertDistance);
        RegisterTransformProperties(*this, &m_translate, &m_rotate, &m_scale);
        Describe(*this, registerProperty("m_colorRamp", &m_colorRamp), COLOR_RAMP_HELP);
    }

    void DistanceParticleShader::update(APIBase& api)
    {
        GatherGeneratorNodes(m_generatorNodes, api, m_colorRamp);
        const glm::mat4 transform = RecomposeMatrixFromComponents(m_translate, m_rotate, m_scale);
        syncComponents<Particles::DistanceParticleShader>(
            api, m_components, [&](Particles::DistanceParticleShader& shader) {
                writeShaderFields(shader);
                shader.m_shadingType = m_shadingType;
                shader.m_distanceMode = m_distanceMode;
                shader.m_invertDistance = m_invertDistance;
                // Negative power and scale are cut to 0. The direction of the ramp is reversed
                // with m_invertDistance and not with a negative scale.
                shader.m_distancePower = std::max(m_distancePower, 0.0f);
                shader.m_distanceScale = std::max(m_distanceScale, 0.0f);
                shader.m_transform = transform;
                WriteGenerators(shader, m_generatorNodes);
            });
    }

    ImageParticleShader::ImageParticleShader() : ParticleShaderNodeBase(&TypeRecordOf<ImageParticleShader>())
    {
        m_displayName = "Image shader";
        Describe(*this, registerProperty("m_texture", &m_texture), "The texture to be used for particle shading.");
        Describe(*this, registerProperty("m_shadingType", &m_shadingType), nullptr, IMAGE_GROUP).m_customEdit =
            &Internal::EditPositionSource;
        Describe(*this, registerProperty("m_wrapModeX", &m_wrapModeX), nullptr, IMAGE_GROUP).m_customEdit =
            &Internal::EditImageWrapMode;
        Describe(*this, registerProperty("m_wrapModeY", &m_wrapModeY), nullptr, IMAGE_GROUP).m_customEdit =
            &Internal::EditImageWrapMode;
        RegisterTransformProperties(*this, &m_translate, &m_rotate, &m_scale);
    }

    // Builds the matrix for going from a particle to a place on the image, which runs opposite to
    // the way the user moves the image: translation and rotation change sign and the scale is
    // inverted. A scale of 2 gives 0.5, so the lookup moves half as fast and the image looks twice
    // as large.
    glm::mat4 ImageParticleShader::getPlacement() const
    {
        glm::vec3 inverseScale;
        for (int axis = 0; axis < 3; ++axis)
        {
            const float scale = m_scale[axis];
            // The limit applies to the size without its sign. A scale of 0 therefore gives a
            // factor of about 1000000 and not an infinity that would spoil the whole matrix.
            const float magnitude = std::max(std::abs(scale), MIN_IMAGE_SCALE);
            // The sign is put back so that a negative scale still mirrors the image: -0.5 gives
            // -2. std::signbit also sees the sign of a negative zero, where a comparison with 0
            // would not.
            inverseScale[axis] = (std::signbit(scale) ? -1.0f : 1.0f) / magnitude;
        }
        return RecomposeMatrixFromComponents(-m_translate, -m_rotate, inverseScale);
    }

    void ImageParticleShader::update(APIBase& api)
    {
        const glm::mat4 placement = getPlacement();
        // The link is followed once, and all components share the resulting reference.
        const ObjectRef<Texture> texture = GetLinkedTexture(api, m_texture);
        syncComponents<Particles::ImageParticleShader>(
            api, m_components, [&](Particles::ImageParticleShader& shader) {
                writeShaderFields(shader);
                shader.m_texture = texture;
                shader.m_shadingType = m_shadingType;
                shader.m_wrapModeX = m_wrapModeX;
                shader.m_wrapModeY = m_wrapModeY;
                shader.m_transform = placement;
            });
    }

    LightingParticleShader::LightingParticleShader()
        : ParticleShaderNodeBase(&TypeRecordOf<LightingParticleShader>())
    {
        m_displayName = "Lighting";
        // Lighting is not blended: the shader writes the particles' light, not their colour.
        for (const char* name : {"m_intensity", "m_blendMode", "m_blendAmount", "m_blendChannels"})
            unregisterProperty(name);
        Describe(*this, registerProperty("m_lights", &m_lights), "The list of lights to be used for lighting.");
        findProperty(registerProperty("m_ambientColor", &m_ambientColor))->m_customEdit = &Internal::EditColorInput;
        registerProperty("m_ambientIntensity", &m_ambientIntensity);
        Describe(*this, registerProperty("m_absorbance", &m_absorbance), nullptr, SCATTERING_GROUP);
        Describe(*this, registerProperty("m_absorbanceScaleForParticles", &m_absorbanceScaleForParticles), nullptr,
                 SCATTERING_GROUP);
        Describe(*this, registerProperty("m_absorbanceScaleForGeometry", &m_absorbanceScaleForGeometry), nullptr,
                 SCATTERING_GROUP);
        RegisterVolumeProperties(*this, &m_cellSize, &m_blurFalloff, &m_debugParticleVolume, &m_dataSize);
    }

    void LightingParticleShader::update(APIBase& api)
    {
        // Collects the lights in the order of their links. Links that lead to no node, or to one
        // that is not a lighting entity, are passed over without a message.
        m_lightObjects.clear();
        for (uint i = 0; i < m_lights.getCount(); ++i)
        {
            const Node* record = api.findNode(m_lights.getLink(i));
            const NodeBase* node = record ? record->m_object : nullptr;
            // Both tests are needed before the unchecked cast below, since the kind alone also
            // fits entities of other systems, such as the particle system itself.
            if (!node || node->m_kind != NODE_KIND_ENTITY || node->m_system != NODE_SYSTEM_LIGHTING)
                continue;
            const ObjectRef<Light>& light = static_cast<const LightingEntityNodeBase&>(*node).m_light;
            // A lighting node may have no light object at the moment, or one that has been
            // destroyed. Such a reference is left out, so the components get lights that resolve
            // at this point.
            if (light.resolve())
                m_lightObjects.push_back(light);
        }
        // A color of (1, 0.5, 0) with an intensity of 2 gives a factor of about 0.064 and an
        // ambient of about (0.064, 0.032, 0). A negative intensity gives black and does not take
        // light away.
        const glm::vec3 ambient =
            glm::clamp(m_ambientColor, 0.0f, 1.0f) * std::max(m_ambientIntensity * AMBIENT_SCALE, 0.0f);
        // Reset for the same reason as in the density shader: the callback adds up the components'
        // volumes.
        m_dataSize.m_bytes = 0;
        syncComponents<Particles::LightingParticleShader>(
            api, m_components, [&](Particles::LightingParticleShader& shader) {
                WriteVolumeFields(*this, shader);
                writeShaderFields(shader);
                shader.m_lights.assign(m_lightObjects.begin(), m_lightObjects.end());
                shader.m_ambient = ambient;
                shader.m_absorbance = m_absorbance;
                shader.m_absorbanceScaleForGeometry = m_absorbanceScaleForGeometry;
                shader.m_absorbanceScaleForParticles = m_absorbanceScaleForParticles;
            });
    }

    PropertyParticleShader::PropertyParticleShader()
        : ParticleShaderNodeBase(&TypeRecordOf<PropertyParticleShader>())
    {
        m_displayName = "Property shader";
        Describe(*this, registerProperty("m_propertyType", &m_propertyType),
                 "The type of property to be used for shading.", PROPERTY_GROUP)
            .m_customEdit = &Internal::EditPropertyType;
        Describe(*this, registerProperty("m_invertProperty", &m_invertProperty),
                 "Whether to invert the particle property.", PROPERTY_GROUP);
        Describe(*this, registerProperty("m_normalizeAgeProperty", &m_normalizeAgeProperty),
                 "Whether to normalize the age property.", PROPERTY_GROUP);
        Describe(*this, registerProperty("m_propertyScale", &m_propertyScale), nullptr, PROPERTY_GROUP);
        Describe(*this, registerProperty("m_colorRamp", &m_colorRamp), COLOR_RAMP_HELP);
    }

    void PropertyParticleShader::update(APIBase& api)
    {
        GatherGeneratorNodes(m_generatorNodes, api, m_colorRamp);
        syncComponents<Particles::PropertyParticleShader>(
            api, m_components, [&](Particles::PropertyParticleShader& shader) {
                writeShaderFields(shader);
                shader.m_propertyType = m_propertyType;
                shader.m_invertProperty = m_invertProperty;
                shader.m_normalizeAgeProperty = m_normalizeAgeProperty;
                shader.m_propertyScale = m_propertyScale;
                WriteGenerators(shader, m_generatorNodes);
            });
    }

    // ---- Renderers ----

    LineParticleRenderer::LineParticleRenderer()
        : ParticleComponentNodeBase(&TypeRecordOf<LineParticleRenderer>(), PARTICLE_COMPONENT_RENDERER)
    {
        m_displayName = "Line renderer";
        Describe(*this, registerProperty("m_cellSize", &m_cellSize), "The size of an individual grid cell.");
        Describe(*this, registerProperty("m_linesPerParticle", &m_linesPerParticle),
                 "The number of lines to connect per particle.");
        RegisterUnitFloat(*this, "m_lineConnectionAlpha, 0.0f, 1.0f", &m_lineConnectionAlpha);
        RegisterUnitFloat(*this, "m_lineConnectionAlphaVariance, 0.0f, 1.0f", &m_lineConnectionAlphaVariance);
        registerProperty("m_lineConnectionLife", &m_lineConnectionLife);
        registerProperty("m_lineConnectionLifeVariance", &m_lineConnectionLifeVariance);
    }

    void LineParticleRenderer::update(APIBase& api)
    {
        syncComponents<Particles::LineParticleRenderer>(
            api, m_components, [&](Particles::LineParticleRenderer& renderer) {
                // The limit is far below that of the volumes, so very fine grids are possible, but
                // a cell size of 0, a negative one or one that is no number never reaches the
                // renderer.
                renderer.m_cellSize = AtLeast(m_cellSize, MIN_LINE_CELL_SIZE);
                renderer.m_linesPerParticle = m_linesPerParticle;
                // Alpha and its variance are limited one by one. Their sum can still exceed 1, for
                // example 0.8 with a variance of 0.5.
                renderer.m_lineConnectionAlpha = std::clamp(m_lineConnectionAlpha, 0.0f, 1.0f);
                renderer.m_lineConnectionAlphaVariance = std::clamp(m_lineConnectionAlphaVariance, 0.0f, 1.0f);
                renderer.m_lineConnectionLife = m_lineConnectionLife;
                renderer.m_lineConnectionLifeVariance = m_lineConnectionLifeVariance;
            });
    }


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
        // The sheet's size is edited as floats but used as whole columns and rows. An input of 4.7
        // by 0 becomes 4 by 1, so there is at least one sprite and a division by the size is
        // possible.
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

    // One object for each node type that can be created. They are built during static
    // initialization, in the order written here; a new node class needs a line of its own.
    const NodeTypeRegistration<ParticleSystemNode> g_particleSystemNodeRegistration;
    const NodeTypeRegistration<TrailParticleEmitter> g_trailParticleEmitterRegistration;
    const NodeTypeRegistration<ShapeParticleEmitter> g_shapeParticleEmitterRegistration;
    const NodeTypeRegistration<PointParticleRenderer> g_pointParticleRendererRegistration;
    const NodeTypeRegistration<ImageParticleShader> g_imageParticleShaderRegistration;
    const NodeTypeRegistration<LineParticleRenderer> g_lineParticleRendererRegistration;
    const NodeTypeRegistration<DensityParticleShader> g_densityParticleShaderRegistration;
    const NodeTypeRegistration<DistanceParticleShader> g_distanceParticleShaderRegistration;
    const NodeTypeRegistration<LightingParticleShader> g_lightingParticleShaderRegistration;
    const NodeTypeRegistration<PropertyParticleShader> g_propertyParticleShaderRegistration;
    const NodeTypeRegistration<MeshParticleEmitter> g_meshParticleEmitterRegistration;
    const NodeTypeRegistration<SPHParticleAffector> g_sphParticleAffectorRegistration;
    const NodeTypeRegistration<CodeParticleAffector> g_codeParticleAffectorRegistration;
    const NodeTypeRegistration<MeshParticleAffector> g_meshParticleAffectorRegistration;
    const NodeTypeRegistration<VortexParticleAffector> g_vortexParticleAffectorRegistration;
    const NodeTypeRegistration<VelocityParticleAffector> g_velocityParticleAffectorRegistration;
    const NodeTypeRegistration<CurlNoiseParticleAffector> g_curlNoiseParticleAffectorRegistration;
    const NodeTypeRegistration<TurbulenceParticleAffector> g_turbulenceParticleAffectorRegistration;
    // Must equal the number of registrations above. A const at namespace scope is private to its
    // source file unless declared extern, so the keyword is what lets other code refer to it.
    extern const uint g_particleNodeTypeCount = 18;
}

namespace Runtime::Internal
{
    // Sets the member to true and does not toggle it, so a second click before the next update
    // still asks for one reset. updateObject clears it again once the buffers have taken the
    // request.
    bool EditResetSystem(APIBase&, void* value, void*)
    {
        if (!ImGui::Button("Reset"))
            return false;
        *static_cast<bool*>(value) = true;
        return true;
    }

    // Display only: the value is read and the result is false, so the property never counts as
    // edited.
    bool EditParticleCount(APIBase&, void* value, void*)
    {
        // The separators are inserted in place, so the buffer needs room beyond the digits; the
        // largest uint has 10 digits and 3 separators.
        char text[64];
        std::snprintf(text, sizeof(text), "%u", *static_cast<const uint*>(value));
        InsertThousandsSeparators(text);
        ImGui::TextUnformatted(text);
        return false;
    }

    // Returns the first preset that is not smaller than the value, which is the nearest one above
    // it only as long as the table is in ascending order. A value above all presets gives index 2.
    uint FindMaxParticleCountPreset(uint value)
    {
        for (uint i = 0; i < MAX_PARTICLE_COUNT_PRESET_COUNT; ++i)
            if (MAX_PARTICLE_COUNT_PRESETS[i] >= value)
                return i;
        return 2;
    }

    // Returns a pointer into a static table, so the text stays valid after the call and need not
    // be freed.
    const char* GetMaxParticleCountLabel(uint preset)
    {
        static char s_labels[MAX_PARTICLE_COUNT_PRESET_COUNT][16];
        // The labels are made on the first call; an empty first label means that this has not
        // happened yet. There is no lock, so the function is meant for the one thread that draws
        // the editor. Each label has 16 characters, enough for 4,294,967,295 and its end mark.
        if (!s_labels[0][0])
            for (uint i = 0; i < MAX_PARTICLE_COUNT_PRESET_COUNT; ++i)
            {
                std::snprintf(s_labels[i], sizeof(s_labels[i]), "%u", MAX_PARTICLE_COUNT_PRESETS[i]);
                InsertThousandsSeparators(s_labels[i]);
            }
        // An index past the end gives the last label.
        return s_labels[std::min(preset, MAX_PARTICLE_COUNT_PRESET_COUNT - 1)];
    }

    // Offers the presets in a list. A stored count between two presets is shown as the larger one
    // but is not changed by that; it changes when the user picks an entry.
    bool EditMaxParticleCount(APIBase&, void* value, void*)
    {
        uint& stored = *static_cast<uint*>(value);
        const uint current = FindMaxParticleCountPreset(stored);
        // BeginCombo returns false while the list is closed, and EndCombo may be called only after
        // it returned true, hence the early return.
        if (!ImGui::BeginCombo("", GetMaxParticleCountLabel(current)))
            return false;
        bool changed = false;
        for (uint i = 0; i < MAX_PARTICLE_COUNT_PRESET_COUNT; ++i)
        {
            // Gives each entry an ID of its own, so that two entries with equal text would still
            // be told apart.
            ImGui::PushID(int(i));
            if (ImGui::Selectable(GetMaxParticleCountLabel(i), i == current) &&
                MAX_PARTICLE_COUNT_PRESETS[i] != stored)
            {
                // The test above compares with the stored count and not with the index. So picking
                // the highlighted preset is a change when the stored count lay below it, and is
                // none when they are equal.
                stored = MAX_PARTICLE_COUNT_PRESETS[i];
                changed = true;
            }
            // When the list opens, this puts the focus on the current preset.
            if (i == current)
                ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
        return changed;
    }

    // Evaluates a cubic Bezier curve whose four control values are the coefficients. The curve
    // starts at c.x for t = 0 and ends at c.w for t = 1, while c.y and c.z pull on the middle
    // without being reached in general. With (0, 1, 1, 0) and t = 0.5 the two middle terms give
    // 0.375 each, so the result is 0.75.
    float EvaluateAgeCurve(const glm::vec4& c, float t)
    {
        const float s = 1.0f - t;
        return s * s * s * c.x + 3.0f * s * s * t * c.y + 3.0f * s * t * t * c.z + t * t * t * c.w;
    }

    // Edits the four coefficients and draws their curve below. The values change while the drag is
    // still going on, so the plot follows it, but true is returned once, when the drag ends.
    bool EditAgeCoefficients(APIBase&, void* value, void*)
    {
        constexpr int SAMPLE_COUNT = 128;
        glm::vec4& coefficients = *static_cast<glm::vec4*>(value);
        // Equal limits of 0 and 0 mean no limits to ImGui. The query below asks about the last
        // item submitted, so nothing may be drawn between the two, and the plot has to come after
        // both.
        ImGui::DragFloat4("", &coefficients.x, 0.05f, 0.0f, 0.0f, "%.3f");
        // One drag is one change, however many frames it takes.
        const bool changed = ImGui::IsItemDeactivatedAfterEdit();
        float samples[SAMPLE_COUNT];
        // Dividing by 127 and not by 128 makes the last sample fall on t = 1, so the end of the
        // curve is drawn. The clamp affects the picture alone; the coefficients may still lead the
        // curve out of [0, 1].
        for (int i = 0; i < SAMPLE_COUNT; ++i)
            samples[i] = std::clamp(EvaluateAgeCurve(coefficients, float(i) / float(SAMPLE_COUNT - 1)), 0.0f, 1.0f);
        // The part after ## serves as an ID and is not shown. The fixed scale from 0 to 1 keeps
        // the plot from rescaling itself while the coefficients are dragged.
        ImGui::PlotLines("##ageCurve", samples, SAMPLE_COUNT, 0, nullptr, 0.0f, 1.0f,
                         ImVec2(ImGui::GetContentRegionAvail().x, 80.0f));
        return changed;
    }

    bool EditEmitterShape(APIBase& api, void* value, void*)
    {
        using Shape = Particles::ShapeParticleEmitter;
        return EditEnumeration(api, value, Shape::s_shapeNames, Shape::SHAPE_COUNT, Shape::SHAPE_SPHERE);
    }

    bool EditEmitMode(APIBase& api, void* value, void*)
    {
        using Mesh = Particles::MeshParticleEmitter;
        return EditEnumeration(api, value, Mesh::s_emitModeNames, Mesh::EMIT_MODE_COUNT, Mesh::EMIT_MODE_TRIANGLES);
    }

    bool EditParticleBlendMode(APIBase& api, void* value, void*)
    {
        return EditEnumeration(api, value, BLEND_MODE_LABELS, Compositing::Internal::BLEND_MODE_COUNT,
                               Compositing::Internal::BLEND_MODE_MULTIPLY);
    }

    bool EditDistanceMode(APIBase& api, void* value, void*)
    {
        static const char* const s_labels[] = {"Point", "Plane"};
        // The number of labels is written by hand here and in the next two editors, so it has to
        // be raised together with a new label.
        return EditEnumeration(api, value, s_labels, 2, Particles::DistanceParticleShader::DISTANCE_MODE_POINT);
    }

    bool EditImageWrapMode(APIBase& api, void* value, void*)
    {
        static const char* const s_labels[] = {"Clamp", "Repeat", "Mirror"};
        return EditEnumeration(api, value, s_labels, 3, Particles::ImageParticleShader::WRAP_MODE_REPEAT);
    }

    bool EditPropertyType(APIBase& api, void* value, void*)
    {
        static const char* const s_labels[] = {"Age", "Velocity length"};
        return EditEnumeration(api, value, s_labels, 2, Particles::PropertyParticleShader::PROPERTY_TYPE_AGE);
    }

    namespace
    {
        // A button of automatic size that inverts the bool on every click.
        bool EditToggleButton(const char* label, void* value)
        {
            // Button returns true for the one frame of the click, so holding the mouse down does
            // not flip the value back and forth.
            if (!ImGui::Button(label))
                return false;
            bool& shown = *static_cast<bool*>(value);
            shown = !shown;
            return true;
        }
    }

    bool EditVolumeDebugToggle(APIBase&, void* value, void*)
    {
        return EditToggleButton("Toggle volume debug", value);
    }

    bool EditGridDebugToggle(APIBase&, void* value, void*)
    {
        return EditToggleButton("Toggle grid debug", value);
    }
}
