/*
 * Gives each node of a procedural distance field its piece of shader source and its table of named
 * values. The deformers, the metaballs, the mesh field and the empty group make their source once
 * in the constructor; the primitive shape and the user's code make theirs in update, when the
 * shape or text differs from the last one built. Values are then written to table entries by
 * index, so the order of a table and the indices used in update must agree. The metaball and mesh
 * components also fill GPU resources during update, and their tables refer to these by address.
 */
#include "Procedurals/ProceduralComponents.h"

#include "Internal/DebugGroup.h"
#include "Particles/ParticleBuffers.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Rendering.h"
#include "Rendering/RenderInterface.h"
#include "RenderInstance.h"
#include "System/GatherClones.h"

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/vector_relational.hpp>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <limits>
#include <string>

namespace Procedurals
{
    // One program object serves all particle components. Its parameters hold whatever was bound
    // last, so an update binds what it needs and resets the bindings before it leaves.
    GenerateMetaballsProgram ParticlesProceduralComponent::s_generateMetaballsProgram;

    namespace
    {
        using Internal::BindingEntry;
        using Internal::BindingKind;

        // A distance of 1e9 reads as "far from everything", so a union with this snippet leaves
        // the other surface as it is.
        constexpr const char* NO_SURFACE_SNIPPET = "float main(in vec3 p) { return 1e9f; }";

        // One row per primitive: the body of its distance function and the one table entry that
        // body reads. The name in m_parameter has to be spelled as in m_body, since the body
        // refers to the value by that name.
        struct ShapeSnippet
        {
            const char* m_body;
            const char* m_parameter;
            // Must suit the setter that update calls for the same shape: a number for
            // SetBindingFloat, a vector for SetBindingVector.
            BindingKind m_kind;
        };

        // Indexed directly by the Shape value, so the rows must keep the order of the enum:
        // SHAPE_SPHERE is 2 and finds the sdSphere row. A new shape needs a row here and a case in
        // the switch of update.
        const ShapeSnippet SHAPE_SNIPPETS[] = {
            {"return sdBox(p, vec3(BoxSize));", "BoxSize", Internal::BINDING_KIND_NUMBER},
            {"return sdPlane(p, Plane);", "Plane", Internal::BINDING_KIND_VECTOR},
            {"return sdSphere(p, SphereSize);", "SphereSize", Internal::BINDING_KIND_NUMBER},
            {"return sdCylinder(p, CylinderSize.xy);", "CylinderSize", Internal::BINDING_KIND_VECTOR},
            {"return sdOctahedron(p, OctahedronSize);", "OctahedronSize", Internal::BINDING_KIND_NUMBER},
            {"return sdTorus(p, TorusSize.xy);", "TorusSize", Internal::BINDING_KIND_VECTOR},
        };

        // Name and kind of one table entry of a snippet that is fixed at construction; its
        // position in the array becomes its index in m_bindings.
        struct Parameter
        {
            const char* m_name;
            BindingKind m_kind;
        };

        // A deformer's table and snippet, made once by its constructor; a table that cannot be
        // allocated leaves the component without a snippet, which keeps it out of the compile.
        template <size_t N>
        void CreateSnippet(ProceduralComponentBase& component, const char* source, const Parameter (&parameters)[N])
        {
            if (!component.m_bindings.allocate(uint(N)))
                return;
            for (size_t i = 0; i < N; ++i)
            {
                component.m_bindings.m_entries[i].m_kind = parameters[i].m_kind;
                // The snippet's text uses this same name, so renaming a parameter means changing
                // both the array and the source string.
                Internal::SetBindingName(component.m_bindings.m_entries[i], parameters[i].m_name);
            }
            component.m_shader.create(source);
        }
    } // namespace

    // ---- Shape ----

    ShapeProceduralComponent::ShapeProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system)
        : ProceduralComponentBase(&TypeRecordOf<ShapeProceduralComponent>(), entity, system)
    {
    }

    // Works in two stages: a changed shape replaces the table and the source, then the current
    // size is written to the single entry. Changing a size alone leaves the source untouched.
    ErrorCode ShapeProceduralComponent::update(Scene&)
    {
        if (m_shape != m_builtShape)
        {
            // The old entry carries the name and kind of the previous shape, so the table is made
            // afresh instead of being reused.
            m_bindings.release();
            std::string shaderSource;
            if (!m_bindings.allocate(1))
            {
                // With no table the shape's body would name a parameter that does not exist, so a
                // snippet without parameters stands in. m_builtShape keeps its old value on this
                // path, which makes the next update try again.
                shaderSource = NO_SURFACE_SNIPPET;
                CHECK(m_shader.create(shaderSource.c_str()));
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate bindings for procedural shape shader");
            }
            // A value beyond the table, such as 6, yields null instead of reading past the last
            // row; the code below then builds a snippet with no surface.
            const ShapeSnippet* snippet = m_shape < std::size(SHAPE_SNIPPETS) ? &SHAPE_SNIPPETS[m_shape] : nullptr;
            if (snippet)
            {
                m_bindings.m_entries[0].m_kind = snippet->m_kind;
                Internal::SetBindingName(m_bindings.m_entries[0], snippet->m_parameter);
            }
            else
            {
                // The fallback body reads no parameter, so the entry allocated above is given
                // back, and the count test further down ends the update before the switch.
                m_bindings.release();
            }
            // For SHAPE_SPHERE this gives "float main(in vec3 p) { return sdSphere(p, SphereSize);
            // }".
            shaderSource = std::string("float main(in vec3 p) { ") + (snippet ? snippet->m_body : "return 1e9f;") + " }";
            CHECK(m_shader.create(shaderSource.c_str()));
            // Recorded after the table and source are in place, so that it names the shape they
            // were really made for.
            m_builtShape = m_shape;
        }
        // Nothing to write for a shape without a row in the table; entry 0 does not exist in that
        // case.
        if (m_bindings.m_count == 0)
            return ERROR_CODE_NONE;
        BindingEntry& entry = m_bindings.m_entries[0];
        switch (m_shape)
        {
        case SHAPE_BOX:
            Internal::SetBindingFloat(entry, m_boxSize);
            break;
        case SHAPE_PLANE:
        {
            // The normal may have any nonzero length, but the offset is passed on without being
            // divided by that length. A plane of (0, 2, 0, 3) is bound as (0, 1, 0, -3).
            const glm::vec3 normal(m_plane);
            Internal::SetBindingVector(entry, glm::vec4(normal / glm::length(normal), -m_plane.w));
            break;
        }
        case SHAPE_SPHERE:
            Internal::SetBindingFloat(entry, m_sphereSize);
            break;
        case SHAPE_CYLINDER:
            // The snippet takes just the xy part; the zeros fill up the vector entry.
            Internal::SetBindingVector(entry, glm::vec4(m_cylinderSize, 0.0f, 0.0f));
            break;
        case SHAPE_OCTAHEDRON:
            Internal::SetBindingFloat(entry, m_octahedronSize);
            break;
        case SHAPE_TORUS:
            // The component stores tube and outer radius, while the snippet is given the radius of
            // the ring's centre line and then the tube radius. The defaults (0.25, 1.0) become
            // (0.75, 0.25): 0.75 + 0.25 reaches the outer radius again.
            Internal::SetBindingVector(entry, glm::vec4(m_torusSize.y - m_torusSize.x, m_torusSize.x, 0.0f, 0.0f));
            break;
        }
        return ERROR_CODE_NONE;
    }

    // ---- Code ----

    CodeProceduralComponent::CodeProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system)
        : ProceduralComponentBase(&TypeRecordOf<CodeProceduralComponent>(), entity, system), m_parameters(&m_bindings)
    {
    }

    // Rebuilds the snippet when the text's hash changes. The parameter values are not touched
    // here, as the owning node writes them through m_parameters.
    ErrorCode CodeProceduralComponent::update(Scene&)
    {
        const uint64 codeHash = HashString(m_code.c_str());
        if (codeHash == m_codeHash)
            return ERROR_CODE_NONE;
        // Stored before the build is tried, so a text that fails is not built again at each
        // update.
        m_codeHash = codeHash;
        // A text that does not build leaves the component without a snippet, out of the compile,
        // until the text changes again.
        if (m_shader.create(m_code.c_str()) != ERROR_CODE_NONE && m_shader.m_identifier != 0)
            CHECK(m_shader.destroy());
        return ERROR_CODE_NONE;
    }

    // ---- Empty ----

    EmptyProceduralComponent::EmptyProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system)
        : ProceduralComponentBase(&TypeRecordOf<EmptyProceduralComponent>(), entity, system)
    {
        // The snippet has no parameters, so no table is allocated, and update has nothing to
        // refresh.
        m_shader.create(NO_SURFACE_SNIPPET);
    }

    ErrorCode EmptyProceduralComponent::update(Scene&)
    {
        return ERROR_CODE_NONE;
    }

    // ---- Curl ----

    CurlProceduralComponent::CurlProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system)
        : ProceduralComponentBase(&TypeRecordOf<CurlProceduralComponent>(), entity, system)
    {
        // The order here fixes the indices 0 to 3 that update writes to. The snippet shifts p and
        // returns 1e9, so it adds no surface itself; its effect is the changed p, passed back
        // through inout.
        static const Parameter parameters[] = {{"CurlAmount", Internal::BINDING_KIND_NUMBER},
                                               {"CurlMotion", Internal::BINDING_KIND_VECTOR},
                                               {"CurlScale", Internal::BINDING_KIND_VECTOR},
                                               {"CurlSize", Internal::BINDING_KIND_VECTOR}};
        CreateSnippet(*this,
                      "float main(inout vec3 p) { vec3 v = CurlMotion.xyz; v += CurlNoise(p * CurlSize.xyz); p -= v * "
                      "CurlAmount * CurlScale.xyz; return 1e9f; }",
                      parameters);
    }

    ErrorCode CurlProceduralComponent::update(Scene&)
    {
        // The count stays below four when the constructor could not allocate the table, and the
        // entries must not be touched then.
        if (m_bindings.m_count < 4)
            return ERROR_CODE_NONE;
        Internal::SetBindingFloat(m_bindings.m_entries[0], m_curlAmount);
        // The snippet reads the xyz part of the three vectors, so the fourth component is just
        // filler.
        Internal::SetBindingVector(m_bindings.m_entries[1], glm::vec4(m_curlMotion, 0.0f));
        Internal::SetBindingVector(m_bindings.m_entries[2], glm::vec4(m_curlScale, 0.0f));
        Internal::SetBindingVector(m_bindings.m_entries[3], glm::vec4(m_curlSize, 0.0f));
        return ERROR_CODE_NONE;
    }

    // ---- Twist ----

    TwistProceduralComponent::TwistProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system)
        : ProceduralComponentBase(&TypeRecordOf<TwistProceduralComponent>(), entity, system)
    {
        // The snippet turns the xz part of p by TwistAmount * p.y radians and keeps y; the final
        // xzy swizzle puts y back in the middle. With an amount of 10, a point at height 0.1 is
        // turned by 1 radian and one at height 0 stays where it is.
        static const Parameter parameters[] = {{"TwistAmount", Internal::BINDING_KIND_NUMBER}};
        CreateSnippet(*this,
                      "float main(inout vec3 p) { float c = cos(TwistAmount * p.y); float s = sin(TwistAmount * p.y); "
                      "mat2 m = mat2(c, -s, s, c); p = vec3(m * p.xz, p.y).xzy; return 1e9f; }",
                      parameters);
    }

    ErrorCode TwistProceduralComponent::update(Scene&)
    {
        if (m_bindings.m_count != 0)
            Internal::SetBindingFloat(m_bindings.m_entries[0], m_twistAmount);
        return ERROR_CODE_NONE;
    }

    // ---- Particles ----

    void GenerateMetaballsProgram::declareParameters()
    {
        using namespace Rendering;
        // The particle buffer and its count are the outputs shared by all sources; the parameters
        // after them are inputs that update binds anew for each source.
        DeclareParameter(m_particleBuffer, "ParticleBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_particleCountBuffer, "ParticleCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_emitterBuffer, "EmitterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_positionBuffer, "PositionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListBuffer, "AliveListBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterIndexBuffer, "PerEmitterIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& GenerateMetaballsProgram::GetCountMetaballsKernel()
    {
        // A function-local static is constructed at the first call, not during static
        // initialisation, and later calls return the same kernel.
        static const Rendering::Kernel s_kernel("CountMetaballs", 64);
        return s_kernel;
    }

    const Rendering::Kernel& GenerateMetaballsProgram::GetResolveMetaballsKernel()
    {
        static const Rendering::Kernel s_kernel("ResolveMetaballs", 1);
        return s_kernel;
    }

    ParticlesProceduralComponent::ParticlesProceduralComponent(const ObjectRef<Procedural>& entity,
                                                               ProceduralSystem* system)
        : ProceduralComponentBase(&TypeRecordOf<ParticlesProceduralComponent>(), entity, system)
    {
        // The order matches the indices 0 to 2 in update. The snippet takes the particle count
        // from the bits of element 0's w and blends the spheres with a smooth union. The first
        // sphere sets the distance outright, so the starting 1e9 never enters the blend; with a
        // count of zero, that 1e9 is returned.
        static const Parameter parameters[] = {{"ParticleBuffer", Internal::BINDING_KIND_BUFFER},
                                               {"MetaballRadius", Internal::BINDING_KIND_NUMBER},
                                               {"MetaballSmoothness", Internal::BINDING_KIND_NUMBER}};
        CreateSnippet(*this,
                      "float main(in vec3 p) { float d = 1e9f; int particleCount = floatBitsToInt(texelFetch(ParticleBuffer, "
                      "0).w); for(int i = 0; i < particleCount; ++i) {  vec3 particlePos = texelFetch(ParticleBuffer, "
                      "i).xyz;  float dd = (length(p - particlePos) - MetaballRadius);  d = (i == 0 ? dd : "
                      "opSmoothUnion(d, dd, MetaballSmoothness)); } return d;}",
                      parameters);
    }

    ParticlesProceduralComponent::~ParticlesProceduralComponent()
    {
        // Both buffers are made lazily in update, so a component that was never updated has none
        // to destroy.
        if (m_particleBuffer.getBuffer() != 0)
            m_particleBuffer.destroy();
        if (m_particleCountBuffer.getBuffer() != 0)
            m_particleCountBuffer.destroy();
    }

    // Gathers the live particles of all sources into one buffer: clear the count, size the buffer
    // for the worst case, dispatch the count kernel once per usable source, then the resolve
    // kernel once. The order matters, since the sources share the count and the resolve follows
    // the last of them.
    ErrorCode ParticlesProceduralComponent::update(Scene&)
    {
        using namespace Rendering;
        if (m_bindings.m_count < 3)
            return ERROR_CODE_NONE;
        const Rendering::Internal::RenderStateScope renderState;
        const ::Internal::DebugGroupScope group("GenerateMetaballs");

        if (m_particleCountBuffer.getBuffer() == 0)
            CHECK(m_particleCountBuffer.create(1));
        // A single command is enough for all sources: its arguments are rewritten before each
        // indirect dispatch.
        const BufferRange dispatchCommandBuffer = RenderInterface::AllocateDispatchCommands(1);
        // Keeps the count of the previous update from carrying over into this one.
        CHECK_STEP(RenderInterface::Clear(m_particleCountBuffer), "Rendering::RenderInterface::Clear(m_particleCountBuffer)");

        // The live counts are known on the GPU alone, so the buffer is sized by the sum of the
        // capacities. Sources with capacities of 1000 and 500 need 1500 elements, however few
        // particles are alive; an emitter listed twice is counted twice.
        uint maxParticleCount = 0;
        for (const ParticleSource& source : m_sources)
            if (const Emitter* emitter = source.m_emitter.resolve())
                if (const Particles::ParticleBuffers* particleBuffers = emitter->getParticleBuffers())
                    maxParticleCount += particleBuffers->getMaxParticleCount();
        // At least one element is requested, because the snippet fetches element 0 for the count
        // even when there are no particles.
        if (m_particleBuffer.getBuffer() == 0 || m_particleBuffer.getElementCount() != maxParticleCount)
            CHECK_STEP(m_particleBuffer.create(std::max(maxParticleCount, 1u)),
                       "m_particleBuffer.create(MaxOfPair(maxParticleCount, 1u))");

        // The entry holds the address of the member and not of its GPU storage, so it stays right
        // when the buffer is created anew at another size. It also ties the table to this
        // component's lifetime.
        Internal::SetBindingReference(m_bindings.m_entries[0],
                                      uint64(uintptr_t(static_cast<BufferBase*>(&m_particleBuffer))));
        // Negative settings are read as zero. Smoothness is scaled down by ten, so the default of
        // 1.0 reaches the shader as 0.1.
        Internal::SetBindingFloat(m_bindings.m_entries[1], std::max(m_metaballRadius, 0.0f));
        Internal::SetBindingFloat(m_bindings.m_entries[2], std::max(m_metaballSmoothness * 0.1f, 0.0f));

        GenerateMetaballsProgram& program = s_generateMetaballsProgram;
        RenderInterface::s_program = &program;
        // The outputs are bound once, ahead of the loop, and stay bound while the inputs change
        // from source to source.
        program.getParameter(program.m_particleBuffer).setBuffer(&m_particleBuffer);
        program.getParameter(program.m_particleCountBuffer).setBuffer(&m_particleCountBuffer);
        const Kernel& countMetaballsKernel = GenerateMetaballsProgram::GetCountMetaballsKernel();
        RenderInterface::s_computePipelineState = countMetaballsKernel.getComputePipelineState();

        ErrorCode code = ERROR_CODE_NONE;
        for (const ParticleSource& source : m_sources)
        {
            // A handle may no longer resolve, or its emitter may have no buffers; such a source is
            // skipped and the rest still contribute.
            const Emitter* emitter = source.m_emitter.resolve();
            Particles::ParticleBuffers* particleBuffers = emitter ? emitter->getParticleBuffers() : nullptr;
            // A group whose buffers were never made has no particles to read.
            if (!particleBuffers || !particleBuffers->m_positionBuffer.getBuffer())
                continue;
            program.getParameter(program.m_emitterBuffer).setBuffer(&particleBuffers->m_emitterBuffer);
            program.getParameter(program.m_positionBuffer).setBuffer(&particleBuffers->m_positionBuffer);
            program.getParameter(program.m_aliveListBuffer).setBuffer(&particleBuffers->m_aliveListBuffer);
            program.getParameter(program.m_aliveListCountBuffer).setBuffer(&particleBuffers->m_aliveListCountBuffer);
            program.getParameter(program.m_perEmitterCountBuffer).setBuffer(&particleBuffers->m_perEmitterCountBuffer);
            program.getParameter(program.m_perEmitterIndexBuffer).setBuffer(&particleBuffers->m_perEmitterIndexBuffer);
            // Picks which emitters of the group count, since several of them can share one set of
            // particle buffers.
            program.getParameter(program.m_emitterMask).setValue(source.m_emitterMask);
            // The group count depends on how many particles are alive, so it is written on the
            // GPU, using the kernel's local size along x.
            code = particleBuffers->writeDispatchArgs(dispatchCommandBuffer, countMetaballsKernel.getLocalWorkSize()[0],
                                                      0xffffffffu);
            if (code != ERROR_CODE_NONE)
            {
                // From the first binding onwards each way out resets the bindings, so the shared
                // program does not keep pointers to buffers that may be destroyed later.
                program.resetBindings();
                return REPORT_FAILED_CALL(code, "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                                          "countMetaballsKernel.getLocalWorkSize().x)");
            }
            // The pass above installs its own program; the metaball kernel is made current again.
            RenderInterface::s_program = &program;
            RenderInterface::s_computePipelineState = countMetaballsKernel.getComputePipelineState();
            code = RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start);
            if (code != ERROR_CODE_NONE)
            {
                program.resetBindings();
                return REPORT_FAILED_CALL(code,
                                          "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
            }
        }

        // Runs once after the loop, even if every source was skipped.
        RenderInterface::s_computePipelineState =
            GenerateMetaballsProgram::GetResolveMetaballsKernel().getComputePipelineState();
        code = RenderInterface::Dispatch(1, 1, 1);
        // Comes before the error test so that success and failure both leave the program unbound.
        program.resetBindings();
        if (code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(1, 1, 1)");
        return ERROR_CODE_NONE;
    }

    // ---- Mesh ----

    MeshProceduralComponent::MeshProceduralComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system)
        : ProceduralComponentBase(&TypeRecordOf<MeshProceduralComponent>(), entity, system)
    {
        // The order must follow the BINDING_ values in the header, by which update writes the
        // entries.
        static const Parameter parameters[] = {{"SDFBuffer", Internal::BINDING_KIND_VOLUME},
                                               {"GridBias", Internal::BINDING_KIND_VECTOR},
                                               {"GridScale", Internal::BINDING_KIND_VECTOR}};
        // Checks the number of entries but not their order.
        static_assert(std::size(parameters) == BINDING_COUNT);
        // Maps p into the grid's unit cube, adds the distance to that cube for points outside it,
        // samples the field and converts back by the largest scale, less the smoothing offset.
        CreateSnippet(*this,
                      "float main(in vec3 p) { p = GridScale.xyz * (p + GridBias.xyz); float d = length(max(abs(p - "
                      "0.5f) - 0.5f, 0.0f)); d += textureLod(SDFBuffer, p, 0.0f).x; d = d / max(GridScale.x, "
                      "max(GridScale.y, GridScale.z)); return d - GridBias.w; }",
                      parameters);
        // Set once here: the address of the texture member does not change when its contents are
        // built later.
        if (m_bindings.m_count == BINDING_COUNT)
            Internal::SetBindingReference(m_bindings.m_entries[BINDING_SDF_BUFFER],
                                          uint64(uintptr_t(static_cast<Rendering::TextureBase*>(&m_sdfBuffer))));
    }

    MeshProceduralComponent::~MeshProceduralComponent()
    {
        for (Rendering::StorageBuffer<glm::uvec4>& buffer : m_readbackBuffers)
            buffer.destroy();
        // The texture may never have been made, for example when the component is destroyed before
        // its first build.
        if (m_sdfBuffer.getTexture() != 0)
            m_sdfBuffer.destroy();
    }

    glm::uvec3 MeshProceduralComponent::GridDimensions(const glm::uvec3& resolution)
    {
        // An axis of 0 would leave a grid without cells: (0, 64, 128) becomes (1, 64, 128).
        return glm::max(resolution, glm::uvec3(1));
    }

    // Joins the boxes of the captured instances that resolve and have a finite box, then widens
    // the result about its centre. It reads m_capturedMeshes, so update has to fill that list
    // first.
    void MeshProceduralComponent::computeBounds(glm::vec3& boundsMin, glm::vec3& boundsMax) const
    {
        // Starting from the largest value for the low corner and its negative for the high one
        // lets the first box replace both. Doubles keep the sums and differences of large float
        // coordinates from overflowing.
        glm::dvec3 low(std::numeric_limits<double>::max());
        glm::dvec3 high(-std::numeric_limits<double>::max());
        bool any = false;
        for (const ObjectRef<Instance>& reference : m_capturedMeshes)
        {
            const Instance* instance = reference.resolve();
            if (!instance)
                continue;
            Rendering::RenderInstance renderInstance;
            Scene::ComputeInstanceBounds(renderInstance, *instance);
            // Meshes that the GPU makes have no box on the CPU (they report the whole space): a
            // grid over it would have cells of infinite size, so they only add their triangles
            // that fall within the other instances' box.
            if (renderInstance.m_boundsMin.x <= -FLT_MAX || renderInstance.m_boundsMax.x >= FLT_MAX)
            {
                LOG_ONCE("Warning: a mesh made on the GPU has no bounds on the CPU: the mesh distance field's grid "
                         "leaves it out of its box");
                continue;
            }
            low = glm::min(low, glm::dvec3(renderInstance.m_boundsMin));
            high = glm::max(high, glm::dvec3(renderInstance.m_boundsMax));
            any = true;
        }
        // Without a usable box the corners still hold their starting values, so a zero box is
        // returned instead.
        if (!any)
        {
            boundsMin = boundsMax = glm::vec3(0.0f);
            return;
        }
        const glm::dvec3 centre = (low + high) * 0.5;
        // The expansion is a percentage of the whole size, shared by both sides. A span from 0 to
        // 10 with 5 percent has half size 5 * 1.05 = 5.25 and becomes -0.25 to 10.25.
        const glm::dvec3 half = (high - low) * 0.5 * (1.0 + double(m_boundingBoxExpand) * 0.01);
        boundsMin = glm::vec3(centre - half);
        boundsMax = glm::vec3(centre + half);
    }

    // Refreshes the smoothing offset, then decides whether the field must be built at all, and if
    // so fits the grid's box to the meshes and starts the build. The early returns leave the
    // previous box in the table, which is the one the existing field was built over.
    ErrorCode MeshProceduralComponent::update(Scene&)
    {
        if (m_bindings.m_count < BINDING_COUNT)
            return ERROR_CODE_NONE;
        // Keeps the xyz bias already in the table and replaces just w, the smoothing offset. The
        // snippet subtracts it after sampling, so a new smoothing value takes effect on a cached
        // field without a build. A setting of 5 gives an offset of 0.05.
        glm::vec4 gridBias(m_bindings.m_entries[BINDING_GRID_BIAS].m_value[0],
                           m_bindings.m_entries[BINDING_GRID_BIAS].m_value[1],
                           m_bindings.m_entries[BINDING_GRID_BIAS].m_value[2], std::max(m_meshSmoothing * 0.01f, 0.0f));
        Internal::SetBindingVector(m_bindings.m_entries[BINDING_GRID_BIAS], gridBias);
        // The cached field counts as final once m_built is set; until then the builds go on, paced
        // by awaitReadback.
        if (m_cacheSignedDistance && m_built)
            return ERROR_CODE_NONE;
        if (awaitReadback())
            return ERROR_CODE_NONE;

        // The node's list stays as written: the node compares its length to see a changed input,
        // and clones or dropped stale handles must not read as one every frame.
        m_capturedMeshes = m_meshes;
        // Works on the copy, and must come before the bounds, which are taken from the instances
        // that will be built.
        System::GatherClones(*m_system, m_capturedMeshes);
        const glm::uvec3 gridDimensions = GridDimensions(m_gridResolution);
        // Tested before the box entries are changed, so a refused resolution leaves the table
        // describing the earlier box.
        if (glm::any(glm::greaterThan(gridDimensions, glm::uvec3(MAX_GRID_DIMENSION))))
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "SDF field cannot exceed dimension of 4096");

        glm::vec3 boundsMin, boundsMax;
        computeBounds(boundsMin, boundsMax);
        // A flat mesh has no extent along one axis, and its reciprocal below would be infinite.
        // The lower limit caps the scale at about 1e6.
        const glm::vec3 extent = glm::max(boundsMax - boundsMin, glm::vec3(0.000001f));
        // Together with the scale this takes the box to the unit cube: for a span from -1 to 3 the
        // bias is 1 and the scale 0.25, so -1 maps to 0 and 3 maps to 1.
        gridBias = glm::vec4(-boundsMin, gridBias.w);
        const glm::vec3 gridScale = 1.0f / extent;
        Internal::SetBindingVector(m_bindings.m_entries[BINDING_GRID_BIAS], gridBias);
        Internal::SetBindingVector(m_bindings.m_entries[BINDING_GRID_SCALE], glm::vec4(gridScale, 0.0f));
        // The build gets the same bias and scale as the table, so the snippet samples the field in
        // the space it was built in.
        return build(gridDimensions, glm::vec3(gridBias), gridScale);
    }
}
