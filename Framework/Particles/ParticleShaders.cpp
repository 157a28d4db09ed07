/*
 * Recolours particles on the GPU from one of four sources: a density volume, a distance, an image
 * or a particle property. The four shade methods share one path: fetch the particle buffers,
 * construct a ParticleShadeState that binds them to the one global program, allocate an indirect
 * dispatch, set the kernel's own "Params" and run it through DispatchShade. All but the image
 * shader also call bindColorShader, which joins their generators into one colour function. Because
 * the program is shared, its bindings belong to one shade at a time; the state object must exist
 * before anything else is bound, and its destructor clears the bindings again.
 */
#include "Particles/ParticleShaders.h"

#include "Internal/DebugGroup.h"
#include "Particles/ParticleBuffers.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Rendering/Draw.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/Program.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/Rendering.h"

#include <glm/vec4.hpp>

#include <memory>
#include <vector>

namespace Particles
{
    // The colour kernels of the particle shaders and the bindings every shade sets.
    class ParticleShadeProgram : public Rendering::ProgramDeclaration<ParticleShadeProgram>
    {
    public:
        static constexpr const char* s_name = "ParticleShade";

        ParticleShadeProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetShadeDensityKernel();
        static const Rendering::Kernel& GetShadeDistanceKernel();
        static const Rendering::Kernel& GetShadeImageKernel();
        static const Rendering::Kernel& GetShadePropertyKernel();

        // These members hold parameter handles, not buffers or values: DeclareParameter fills them
        // in, and getParameter and the Bind calls take them to say which parameter is meant.
        uint m_ageBuffer;
        uint m_lifeBuffer;
        uint m_emitterBuffer;
        uint m_positionBuffer;
        uint m_initialPositionBuffer;
        uint m_velocityBuffer;
        uint m_initialVelocityBuffer;
        uint m_velocityAgeCoefficientsBuffer;
        uint m_colorBuffer;
        uint m_initialColorBuffer;
        uint m_perEmitterCountBuffer;
        uint m_perEmitterIndexBuffer;
        uint m_perEmitterFlagsBuffer;
        uint m_aliveListBuffer;
        uint m_aliveListCountBuffer;
        // Set by bindColorShader alone, to the constants that the generated colour function reads;
        // an empty range when its generators need none.
        uint m_constantBuffer;
        // The six volume parameters are set by the density shader alone, after it has built its
        // volume. The other kernels run with them unset.
        uint m_volumeAABBBuffer;
        uint m_volumeTileBuffer;
        uint m_volumeDensityBuffer;
        uint m_volumeCellSize;
        uint m_volumeTileSize;
        uint m_volumeMaxTileCount;
        uint m_useAlphaAsBlendMask;
        uint m_colorShader;
        uint m_blendMode;
        uint m_blendAmount;
        uint m_blendChannels;
        uint m_emitterMask;
        uint m_intensity;
        // Set for the distance and image kernels only.
        uint m_transform;
        // One parameter with four layouts: each shade method writes the struct of its own kernel
        // here, so the struct and the kernel that is dispatched must be changed together.
        uint m_params;
    };

    // Has to be defined ahead of the Bind alias, which takes the object itself as a template
    // argument.
    ParticleShadeProgram g_particleShadeProgram;
}

REFLECT_TYPE(Particles::ParticleShadeProgram, "Particles::ParticleShadeProgram");

namespace Particles
{
    namespace
    {
        using Bind = Rendering::ProgramBinder<g_particleShadeProgram>;
        // The generated colour function of a shader that has no ramp yet: it leaves the colour as
        // it is. Kept for the whole run.
        Rendering::Shader s_defaultColorShader;

        // The "Params" values, in the words the kernels read.
        struct DensityParams
        {
            float m_densityScale;
            float m_invertDensity;
        };
        // The size checks catch an added or widened member, but not two members of equal size that
        // have changed places. The order has to be kept in step with the kernels by hand.
        static_assert(sizeof(DensityParams) == 8);

        struct DistanceParams
        {
            // Carries two things: the shading type in the low 31 bits and, in the top bit, whether
            // the distance is inverted. That keeps the struct at four words.
            uint m_shadingType;
            uint m_distanceMode;
            float m_distancePower;
            float m_distanceScale;
        };
        static_assert(sizeof(DistanceParams) == 16);

        struct ImageParams
        {
            uint m_textureIndex;
            uint m_shadingType;
            uint m_wrapModeX;
            uint m_wrapModeY;
        };
        static_assert(sizeof(ImageParams) == 16);

        struct PropertyParams
        {
            uint m_propertyType;
            // Flags in these structs travel as floats, 1.0 for set and 0.0 for clear, so that a
            // kernel can use them in arithmetic without a conversion.
            float m_invertProperty;
            float m_normalizeAgeProperty;
            float m_propertyScale;
        };
        static_assert(sizeof(PropertyParams) == 16);

        // The top bit of a 32-bit word. The shading type it is combined with must stay below this
        // value, or the two could not be told apart.
        constexpr uint INVERT_DISTANCE_BIT = 0x80000000u;

        // Sizes the kernel's dispatch on the GPU from the alive counts of the masked emitters and
        // runs it; writeText is the sizing step as its failure is reported.
        ErrorCode DispatchShade(ParticleBuffers& particleBuffers, const Rendering::BufferRange& dispatchCommandBuffer,
                                const Rendering::Kernel& kernel, uint emitterMask, const char* writeText)
        {
            using namespace Rendering;
            // The group size comes from the kernel itself, so a change to its declared local size
            // reaches the sizing step without an edit here. The mask must be the one bound as
            // "EmitterMask", so that the dispatch is sized for the same emitters that the kernel
            // is told to handle.
            if (const ErrorCode code =
                    particleBuffers.writeDispatchArgs(dispatchCommandBuffer, kernel.getLocalWorkSize()[0], emitterMask);
                code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, writeText);
            // Program and pipeline are chosen only now, directly before the dispatch. Whatever the
            // sizing step, or the volume build before it, selected for its own work is thereby
            // replaced.
            RenderInterface::s_program = &g_particleShadeProgram;
            RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
            CHECK_STEP(RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start),
                       "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
            return ERROR_CODE_NONE;
        }

        // One dispatch command of this frame's pool, reported when the pool has none.
        ErrorCode AllocateDispatch(Rendering::BufferRange& dispatchCommandBuffer)
        {
            // The range is written to the caller's variable before it is checked, so on failure
            // the caller holds an unusable range and must go by the returned code.
            dispatchCommandBuffer = Rendering::RenderInterface::AllocateDispatchCommands(1);
            if (const ErrorCode code = Rendering::Internal::CheckRange(dispatchCommandBuffer); code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::AllocateDispatchCommands(1)");
            return ERROR_CODE_NONE;
        }
    } // namespace

    void ParticleShadeProgram::declareParameters()
    {
        using namespace Rendering;
        // The strings are the names the parameters have on the shader side, so renaming one means
        // renaming it there too. The access flag says what the kernels may do with a buffer: just
        // the colours and the per-emitter flags are declared writable, and a kernel that is to
        // write to another buffer needs its flag changed here first.
        DeclareParameter(m_ageBuffer, "AgeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lifeBuffer, "LifeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterBuffer, "EmitterBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_positionBuffer, "PositionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_initialPositionBuffer, "InitialPositionBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_initialVelocityBuffer, "InitialVelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_velocityAgeCoefficientsBuffer, "VelocityAgeCoefficientsBuffer",
                         SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_initialColorBuffer, "InitialColorBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterCountBuffer, "PerEmitterCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterIndexBuffer, "PerEmitterIndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_perEmitterFlagsBuffer, "PerEmitterFlagsBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_aliveListBuffer, "AliveListBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_aliveListCountBuffer, "AliveListCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_constantBuffer, "ConstantBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_volumeAABBBuffer, "VolumeAABBBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_volumeTileBuffer, "VolumeTileBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_volumeDensityBuffer, "VolumeDensityBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_volumeCellSize, "VolumeCellSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_volumeTileSize, "VolumeTileSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_volumeMaxTileCount, "VolumeMaxTileCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_useAlphaAsBlendMask, "UseAlphaAsBlendMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_colorShader, "ColorShader", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendMode, "BlendMode", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendAmount, "BlendAmount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_blendChannels, "BlendChannels", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_emitterMask, "EmitterMask", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_intensity, "Intensity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_transform, "Transform", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_params, "Params", SHADER_PARAMETER_ACCESS_READ);
    }

    // Each kernel runs 64 invocations per group along x, and DispatchShade passes that 64 on as
    // the divisor for the group count. At one particle per invocation, 130 particles take three
    // groups: two full ones and a third with two particles in it.
    DEFINE_PROGRAM_KERNEL(ParticleShadeProgram, ShadeDensity, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleShadeProgram, ShadeDistance, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleShadeProgram, ShadeImage, 64, 1, 1)
    DEFINE_PROGRAM_KERNEL(ParticleShadeProgram, ShadeProperty, 64, 1, 1)

    ParticleShaderBase::ParticleShaderBase(const TypeRecord* typeRecord, const ObjectRef<Emitter>& emitterRef,
                                           ParticleSystem* system, uint shadingFlags)
        : ParticleComponentBase(typeRecord, COMPONENT_KIND_SHADER, emitterRef, system)
        , m_shadingFlags(shadingFlags)
    {
    }

    ParticleShaderBase::~ParticleShaderBase()
    {
        // A zero identifier means that no shader was created, as when the component is destroyed
        // before its first shade or is an image shader, which builds no colour function.
        if (m_shader.m_identifier != 0)
            m_shader.destroy();
    }

    ErrorCode ParticleShaderBase::update(Scene&, float)
    {
        // Nothing to do by default, and that counts as success; a derived shader overrides this
        // only if it has work of its own.
        return ReturnSuccess();
    }

    ErrorCode ParticleShaderBase::postProcess(Scene&)
    {
        return ReturnSuccess();
    }

    ErrorCode ParticleShaderBase::bindColorShader()
    {
        using namespace Rendering;
        // The source is built anew on each call, so changes to the generators or their order show
        // up in the next shade. The text stays in a member afterwards.
        m_shaderSource.clear();
        std::vector<const Shader*> codes;
        std::vector<const Procedurals::Internal::Bindings*> parameters;
        for (uint i = 0; i < m_generators.m_count; ++i)
        {
            const System::GeneratorReference& generator = m_generators.m_entries[i];
            // A generator whose node has no code yet takes no number.
            if (!generator.m_shader || generator.m_shader->m_identifier == 0)
                continue;
            // The two lists grow together, so one index i names the same generator in codes,
            // parameters, merged and the function _gen_i. With three generators of which the
            // second has no code, the third becomes _gen_1.
            codes.push_back(generator.m_shader);
            parameters.push_back(generator.m_bindings);
        }
        const uint count = uint(codes.size());
        // Declared before the scratch guard on purpose: locals are destroyed in reverse order, so
        // the guard can still reach the array when it destroys the shaders in it. A count of zero
        // gives a valid empty array.
        const std::unique_ptr<Shader[]> merged = std::make_unique<Shader[]>(count);
        // The scratch shaders go and the state comes back on both ways out.
        struct Scratch
        {
            Shader* m_shaders;
            uint m_count;
            RenderInterface::SavedState m_savedState;
            ~Scratch()
            {
                for (uint i = 0; i < m_count; ++i)
                    if (m_shaders[i].m_identifier != 0)
                        m_shaders[i].destroy();
                RenderInterface::RestoreState(m_savedState);
            }
        } scratch{merged.get(), count, {}};
        // Must directly follow the guard's construction. A return placed between the two would
        // make the destructor restore a state that had not been saved yet.
        RenderInterface::SaveState(scratch.m_savedState);

        // The first of two passes: this one only counts the vec4 constants, and the merge below
        // writes them. Both must be given the same lists and the same count, or the constants
        // would not fit the memory allocated between them.
        const uint vec4Count =
            Procedurals::Internal::ShaderMerger::CalculateBindingCounts(codes.data(), parameters.data(), count, nullptr,
                                                                        nullptr);
        const BufferRange constants =
            vec4Count ? RenderInterface::AllocateConstantBuffer<Size16>(vec4Count) : BufferRange{};
        // Without constants the range is empty and there is nothing to write, so a null pointer is
        // no error then. That is why the test below looks at the count as well.
        glm::uvec4* constantData = Rendering::Internal::MappedRange<glm::uvec4>(constants);
        // Merging into no memory would lose the ramp's parameters without a word.
        if (vec4Count != 0 && !constantData)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate %u particle colour constants", vec4Count);
        if (count != 0)
        {
            Procedurals::Internal::ShaderMerger merger{};
            merger.merge(codes.data(), parameters.data(), count, merged.get(), constantData, nullptr, nullptr);
        }

        for (uint i = 0; i < count; ++i)
        {
            const Shader& snippet = merged[i];
            // A snippet the merger could not rewrite keeps its number with an empty body, so that
            // the names and the calls still agree.
            if (snippet.m_identifier != 0 && snippet.m_head && snippet.m_tail)
            {
                // The snippet's text comes in two halves with its function name left out between
                // them. Putting the numbered name there lets the same generator appear twice, as
                // _gen_0 and _gen_1, without a clash.
                m_shaderSource += snippet.m_head;
                Procedurals::Internal::AppendNumbered(m_shaderSource, "_gen_%u", i);
                m_shaderSource += snippet.m_tail;
            }
            else
            {
                // The parameter list must match the calls written into main below. Leaving the
                // function out instead would give main a call to an undefined function, and the
                // whole colour shader would fail to compile.
                Procedurals::Internal::AppendNumbered(m_shaderSource,
                                                      "void _gen_%u(in vec3 uvw, inout vec4 color)\r\n{\r\n}\r\n", i);
            }
            m_shaderSource += "\r\n";
        }
        // The kernels hand over a single number s, while generators take a 3D coordinate. s
        // becomes x, and y and z stay at 0.5, so a generator is sampled along a line through the
        // middle of the unit cube.
        m_shaderSource += "void main(in float s, inout vec4 color)\r\n{\r\n    vec3 uvw = vec3(s, 0.5f, 0.5f);\r\n";
        // The calls run in list order on the same inout colour, so each generator sees what the
        // one before it left. With no generators main has no calls and the colour passes through
        // unchanged.
        for (uint i = 0; i < count; ++i)
            Procedurals::Internal::AppendNumbered(m_shaderSource, "    _gen_%u(uvw, color);\r\n", i);
        m_shaderSource += "}\r\n";

        CHECK_STEP(m_shader.create(m_shaderSource.c_str(), "main"), "m_shader.create(m_shaderSource.c_str())");
        // Replaces the default function that ParticleShadeState has bound, so this has to run
        // after that object is constructed; the other way round, the default would win and the
        // generators would have no effect.
        g_particleShadeProgram.getParameter(g_particleShadeProgram.m_colorShader).setShader(&m_shader);
        Rendering::Internal::BindRange(g_particleShadeProgram, g_particleShadeProgram.m_constantBuffer, constants);
        return ERROR_CODE_NONE;
    }

    ParticleShadeState::ParticleShadeState(ParticleShaderBase& shader)
    {
        using namespace Rendering;
        RenderInterface::SaveState(m_savedState);
        // Read once and kept, so that the mask bound for the kernel, the one that sizes the
        // dispatch and the one given to the density volume are the same.
        m_emitterMask = shader.getEmitterMask();
        // Created on the first shade and not at static initialisation, when rendering need not be
        // ready yet. Later shades find a non-zero identifier and reuse it.
        if (s_defaultColorShader.m_identifier == 0)
            s_defaultColorShader.create("void main(in float s, in vec4 color) {}\r\n", "main");
        ParticleShadeProgram& program = g_particleShadeProgram;
        // Bound first for each shade, so a shader that does not call bindColorShader gets this
        // function rather than one generated for another component.
        program.getParameter(program.m_colorShader).setShader(&s_defaultColorShader);
        RenderInterface::s_program = &program;
        ParticleBuffers* buffers = shader.getParticleBuffers();
        if (buffers)
        {
            // Velocities and per-emitter flags exist in more than one copy; the same index must
            // pick both, so that the kernel sees copies that belong together.
            const uint current = buffers->m_currentBufferIndex;
            Bind::SetBuffer(program.m_ageBuffer, buffers->m_ageBuffer);
            Bind::SetBuffer(program.m_lifeBuffer, buffers->m_lifeBuffer);
            Bind::SetBuffer(program.m_emitterBuffer, buffers->m_emitterBuffer);
            Bind::SetBuffer(program.m_positionBuffer, buffers->m_positionBuffer);
            Bind::SetBuffer(program.m_initialPositionBuffer, buffers->m_initialPositionBuffer);
            Bind::SetBuffer(program.m_velocityBuffer, buffers->m_velocityBuffers[current]);
            Bind::SetBuffer(program.m_initialVelocityBuffer, buffers->m_initialVelocityBuffer);
            Bind::SetBuffer(program.m_velocityAgeCoefficientsBuffer, buffers->m_velocityAgeCoefficientsBuffer);
            Bind::SetBuffer(program.m_colorBuffer, buffers->m_colorBuffer);
            Bind::SetBuffer(program.m_initialColorBuffer, buffers->m_initialColorBuffer);
            Bind::SetBuffer(program.m_perEmitterCountBuffer, buffers->m_perEmitterCountBuffer);
            Bind::SetBuffer(program.m_perEmitterIndexBuffer, buffers->m_perEmitterIndexBuffer);
            Bind::SetBuffer(program.m_perEmitterFlagsBuffer, buffers->m_perEmitterFlagsBuffers[current]);
            Bind::SetBuffer(program.m_aliveListBuffer, buffers->m_aliveListBuffer);
            Bind::SetBuffer(program.m_aliveListCountBuffer, buffers->m_aliveListCountBuffer);
        }
        // Sent as a 32-bit 0 or 1, because the size of a C++ bool is up to the platform.
        Bind::SetValue(program.m_useAlphaAsBlendMask, uint(shader.m_useAlphaAsBlendMask ? 1 : 0));
        Bind::SetValue(program.m_blendMode, shader.m_blendMode);
        Bind::SetValue(program.m_blendAmount, shader.m_blendAmount);
        Bind::SetValue(program.m_blendChannels, shader.m_blendChannels);
        Bind::SetValue(program.m_emitterMask, m_emitterMask);
        Bind::SetValue(program.m_intensity, shader.m_intensity);
    }

    ParticleShadeState::~ParticleShadeState()
    {
        // Runs on early returns too, since the state is a local of the shade methods. Clearing the
        // bindings keeps one component's buffers and colour function from reaching the next shade.
        g_particleShadeProgram.resetBindings();
        Rendering::RenderInterface::RestoreState(m_savedState);
    }

    DensityParticleShader::DensityParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleShaderBase(&TypeRecordOf<DensityParticleShader>(), emitterRef, system, SHADING_FLAG_COLOR)
    {
    }

    DistanceParticleShader::DistanceParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleShaderBase(&TypeRecordOf<DistanceParticleShader>(), emitterRef, system, SHADING_FLAG_COLOR)
    {
    }

    ImageParticleShader::ImageParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleShaderBase(&TypeRecordOf<ImageParticleShader>(), emitterRef, system, SHADING_FLAG_COLOR)
    {
    }

    PropertyParticleShader::PropertyParticleShader(const ObjectRef<Emitter>& emitterRef, ParticleSystem* system)
        : ParticleShaderBase(&TypeRecordOf<PropertyParticleShader>(), emitterRef, system, SHADING_FLAG_COLOR)
    {
    }

    ErrorCode DensityParticleShader::shade(Scene& scene)
    {
        ParticleBuffers* particleBuffers = nullptr;
        if (const ErrorCode code = getCreatedParticleBuffers(particleBuffers); code != ERROR_CODE_NONE)
            return code;
        // The volume has settings of its own, so they are refreshed from the component before
        // buildVolume uses them; a changed cell size takes effect in the same shade.
        m_particleVolume.m_cellSize = m_cellSize;
        m_particleVolume.m_blurFalloff = m_blurFalloff;
        const ParticleShadeState particleShadeState(*this);
        CHECK_STEP(bindColorShader(), "bindColorShader()");
        CHECK_STEP(m_particleVolume.buildVolume(scene, *particleBuffers, particleShadeState.m_emitterMask),
                   "m_particleVolume.buildVolume(scene, particleBuffers, particleShadeState.m_emitterMask)");
        ParticleShadeProgram& program = g_particleShadeProgram;
        // Bound only after buildVolume has succeeded, so the kernel reads the volume of this
        // shade. The cell size comes from the volume rather than the component, to match what was
        // built.
        Bind::SetBuffer(program.m_volumeAABBBuffer, m_particleVolume.m_volumeAABBBuffer);
        Bind::SetBuffer(program.m_volumeTileBuffer, m_particleVolume.m_volumeTileBuffer);
        Bind::SetBuffer(program.m_volumeDensityBuffer, m_particleVolume.m_volumeDensityBuffers[0]);
        Bind::SetValue(program.m_volumeCellSize, m_particleVolume.m_cellSize);
        Bind::SetValue(program.m_volumeTileSize, Internal::ParticleVolume::TILE_SIZE);
        Bind::SetValue(program.m_volumeMaxTileCount, m_particleVolume.getMaxTileCount());
        Rendering::BufferRange dispatchCommandBuffer;
        CHECK(AllocateDispatch(dispatchCommandBuffer));
        Bind::SetValue(program.m_params, DensityParams{m_densityScale, m_invertDensity ? 1.0f : 0.0f});
        return DispatchShade(*particleBuffers, dispatchCommandBuffer, ParticleShadeProgram::GetShadeDensityKernel(),
                             particleShadeState.m_emitterMask,
                             "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                             "shadeDensityKernel.getLocalWorkSize().x, particleShadeState.m_emitterMask)");
    }

    ErrorCode DensityParticleShader::postProcess(Scene& scene)
    {
        // Hands on the volume as the last shade left it and builds nothing itself, so it shows
        // current data only when it runs after shade.
        if (!m_debugParticleVolume)
            return ERROR_CODE_NONE;
        CHECK_STEP(m_particleVolume.debugVolume(scene), "m_particleVolume.debugVolume(scene)");
        return ERROR_CODE_NONE;
    }

    ErrorCode DistanceParticleShader::shade(Scene&)
    {
        // Declared first and therefore destroyed last: the group still encloses the clearing of
        // the bindings and the restoring of the render state, also when a step fails.
        const ::Internal::DebugGroupScope debugGroup("ShadeDistance");
        ParticleBuffers* particleBuffers = nullptr;
        if (const ErrorCode code = getCreatedParticleBuffers(particleBuffers); code != ERROR_CODE_NONE)
            return code;
        const ParticleShadeState particleShadeState(*this);
        CHECK_STEP(bindColorShader(), "bindColorShader()");
        Rendering::BufferRange dispatchCommandBuffer;
        CHECK(AllocateDispatch(dispatchCommandBuffer));
        // Packs both settings into one word: a shading type of 2 gives 0x80000002 when inverted
        // and plain 2 otherwise.
        const uint shadingType = uint(m_shadingType) | (m_invertDistance ? INVERT_DISTANCE_BIT : 0u);
        Bind::SetValue(g_particleShadeProgram.m_params,
                       DistanceParams{shadingType, uint(m_distanceMode), m_distancePower, m_distanceScale});
        Bind::SetValue(g_particleShadeProgram.m_transform, m_transform);
        return DispatchShade(*particleBuffers, dispatchCommandBuffer, ParticleShadeProgram::GetShadeDistanceKernel(),
                             particleShadeState.m_emitterMask,
                             "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                             "shadeDistanceKernel.getLocalWorkSize().x, particleShadeState.m_emitterMask)");
    }

    ErrorCode ImageParticleShader::shade(Scene&)
    {
        const ::Internal::DebugGroupScope debugGroup("ShadeImage");
        ParticleBuffers* particleBuffers = nullptr;
        if (const ErrorCode code = getCreatedParticleBuffers(particleBuffers); code != ERROR_CODE_NONE)
            return code;
        // No bindColorShader follows here, so the kernel runs with the default colour function,
        // which leaves the colour as it is. The generators of this component therefore have no
        // part in an image shade.
        const ParticleShadeState particleShadeState(*this);
        Rendering::BufferRange dispatchCommandBuffer;
        CHECK(AllocateDispatch(dispatchCommandBuffer));
        Bind::SetValue(g_particleShadeProgram.m_params,
                       ImageParams{Texture::GetArrayLocation(m_texture), uint(m_shadingType), uint(m_wrapModeX),
                                   uint(m_wrapModeY)});
        Bind::SetValue(g_particleShadeProgram.m_transform, m_transform);
        return DispatchShade(*particleBuffers, dispatchCommandBuffer, ParticleShadeProgram::GetShadeImageKernel(),
                             particleShadeState.m_emitterMask,
                             "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                             "shadeImageKernel.getLocalWorkSize().x, particleShadeState.m_emitterMask)");
    }

    ErrorCode PropertyParticleShader::shade(Scene&)
    {
        const ::Internal::DebugGroupScope debugGroup("ShadeProperty");
        ParticleBuffers* particleBuffers = nullptr;
        // Returning here, before the state object exists, leaves the program and the render state
        // untouched. The pointer may be dereferenced only past this check.
        if (const ErrorCode code = getCreatedParticleBuffers(particleBuffers); code != ERROR_CODE_NONE)
            return code;
        const ParticleShadeState particleShadeState(*this);
        CHECK_STEP(bindColorShader(), "bindColorShader()");
        Rendering::BufferRange dispatchCommandBuffer;
        CHECK(AllocateDispatch(dispatchCommandBuffer));
        Bind::SetValue(g_particleShadeProgram.m_params,
                       PropertyParams{uint(m_propertyType), m_invertProperty ? 1.0f : 0.0f,
                                      m_normalizeAgeProperty ? 1.0f : 0.0f, m_propertyScale});
        return DispatchShade(*particleBuffers, dispatchCommandBuffer, ParticleShadeProgram::GetShadePropertyKernel(),
                             particleShadeState.m_emitterMask,
                             "particleBuffers.writeDispatchArgs(dispatchCommandBuffer, "
                             "shadePropertyKernel.getLocalWorkSize().x, particleShadeState.m_emitterMask)");
    }
}
