/*
 * Fills a shader program's parameter table, makes kernels and finds stage texts on disk. A program
 * class lists its parameters twice: with no table yet the first pass only numbers and counts them,
 * then allocateBindings() makes the table and the second pass writes the entries. Both passes
 * reach their program through s_declaringProgram, so one program is declared at a time. Stage
 * texts are cached by directory, and programs keep the address of a slot rather than its text.
 */
#include "Rendering/Program.h"

#include "OS.h"
#include "Rendering/Buffer.h"
#include "Rendering/PipelineState.h"
#include "Rendering/ShaderFiles.h"

#include <cstdio>

namespace Rendering
{
    namespace
    {
        // Only the main thread builds kernels.
        uint s_kernelCount = 0;

        // For program "Present", directory "." and extension "frag" this tries
        // <baseDirectory>/./Present.frag, then <mediaRoot>/Media/Shaders/Present.frag. The
        // directory plays no part in the second path, and that path goes to ReadShaderSource()
        // without a test of its own.
        void LoadStageSource(const char* programName, const char* directory, const char* extension, char** slot)
        {
            const OS::PathTable& paths = OS::GetPaths();
            char path[Internal::SHADER_PATH_CAPACITY];
            Internal::FormatPath(path, "%s/%s/%s.%s", paths.baseDirectory, directory, programName, extension);
            if (!Internal::FileOpens(path))
                Internal::FormatPath(path, "%s/Media/Shaders/%s.%s", paths.mediaRoot, programName, extension);
            Program::ReadShaderSource(path, slot);
        }
    } // namespace

    // ---- Parameters ----

    void ShaderParameter::setBuffer(BufferBase* buffer, uint first, uint count)
    {
        const ShaderResource resource{buffer, nullptr, 0, first, count};
        // Clears all 64 bytes because a resource is shorter than the largest value: after a
        // glm::mat4, its tail would otherwise stay behind the new bytes.
        std::memset(m_value, 0, VALUE_SIZE);
        std::memcpy(m_value, &resource, sizeof(resource));
        m_type = SHADER_PARAMETER_TYPE_RESOURCE;
    }

    void ShaderParameter::setTexture(TextureBase* texture, SamplerState* sampler)
    {
        const ShaderResource resource{texture, sampler, 0, 0, 0};
        std::memset(m_value, 0, VALUE_SIZE);
        std::memcpy(m_value, &resource, sizeof(resource));
        m_type = SHADER_PARAMETER_TYPE_RESOURCE;
    }

    void ShaderParameter::setImage(TextureBase* texture, uint mipLevel)
    {
        const ShaderResource resource{texture, nullptr, mipLevel, 0, 0};
        std::memset(m_value, 0, VALUE_SIZE);
        std::memcpy(m_value, &resource, sizeof(resource));
        m_type = SHADER_PARAMETER_TYPE_RESOURCE;
    }

    void ShaderParameter::setShader(Shader* shader)
    {
        std::memset(m_value, 0, VALUE_SIZE);
        // Copies the pointer itself, not the shader, so the shader must outlive its use through
        // this parameter.
        std::memcpy(m_value, &shader, sizeof(shader));
        m_type = SHADER_PARAMETER_TYPE_SHADER;
    }

    // Does not look at m_type: the bytes are a resource only after setBuffer(), setTexture() or
    // setImage(), so callers check the type first.
    ShaderResource ShaderParameter::getResource() const
    {
        ShaderResource resource;
        std::memcpy(&resource, m_value, sizeof(resource));
        return resource;
    }

    Shader* ShaderParameter::getShader() const
    {
        Shader* shader;
        std::memcpy(&shader, m_value, sizeof(shader));
        return shader;
    }

    // ---- Kernels ----

    Kernel::Kernel(const char* entryName, uint localSizeX, uint localSizeY, uint localSizeZ)
        : m_index(s_kernelCount++)
        , m_entryName(entryName)
        , m_localWorkSize{localSizeX, localSizeY, localSizeZ}
        , m_computePipelineState(FreeList<ComputePipelineState>::Allocate(this))
        , m_graphicsPipelineState(GraphicsPipelineState::Create(GraphicsPipelineStateDescriptor(this)))
    {
    }

    namespace Internal
    {
        // Built on the first call, so its index depends on how many kernels were made before it.
        const Kernel& GetDefaultKernel()
        {
            static const Kernel s_kernel("main", 1, 1, 1);
            return s_kernel;
        }

        // The key holds only the directory, so each family and stage needs its own map; in a
        // shared one, two programs with the same directory would get the same text.
        char** LookUpStageSource(StageSourceMap& cache, const char* programName, const char* directory,
                                 StageSourceLoader loader)
        {
            const uint64 key = HashString(directory);
            const auto found = cache.find(key);
            if (found != cache.end())
                return &found->second;
            // Map nodes do not move on later insertions, which keeps the returned address valid.
            // The entry exists before the loader runs, so a slot left null is also found next time
            // and not loaded again.
            char** slot = &cache.emplace(key, nullptr).first->second;
            loader(programName, directory, slot);
            return slot;
        }
    } // namespace Internal

    // ---- Programs ----

    Program::Program(const char* name)
        : m_identifier(HashCombine(HashString(name), HashString(".")))
        , m_name(name)
        , m_directory(".")
    {
    }

    Program::~Program()
    {
        // The program owns only its table; the stage slots belong to the family caches.
        Memory::Free(m_bindings);
    }

    bool Program::allocateBindings()
    {
        if (m_count == 0)
            return true;
        ShaderParameter* bindings = static_cast<ShaderParameter*>(Memory::Allocate(sizeof(ShaderParameter) * m_count));
        if (!bindings)
        {
            REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate %u shader parameters for program `%s'", m_count,
                         m_name);
            return false;
        }
        for (uint i = 0; i < m_count; ++i)
        {
            // The memory is raw and no constructor runs, so every field is set by hand. Zeroing
            // alone would not mark an entry as unset, since type 0 is a value and unset is 3.
            bindings[i].m_name = nullptr;
            std::memset(bindings[i].m_value, 0, ShaderParameter::VALUE_SIZE);
            bindings[i].m_type = SHADER_PARAMETER_TYPE_NONE;
            bindings[i].m_access = SHADER_PARAMETER_ACCESS_READ;
        }
        // A non-null table is what switches DeclareParameter() to its second pass.
        m_bindings = bindings;
        return true;
    }

    void Program::DeclareParameter(uint& index, const char* name, uint access)
    {
        Program* program = s_declaringProgram;
        if (!program)
            return;
        if (!program->m_bindings)
        {
            // Three parameters get the indices 0, 1 and 2 and leave m_count at 3. The caller's
            // index variable must keep its number, as later passes only read it.
            index = program->m_count++;
            return;
        }
        ShaderParameter& parameter = program->m_bindings[index];
        parameter.m_name = name;
        std::memset(parameter.m_value, 0, ShaderParameter::VALUE_SIZE);
        parameter.m_type = SHADER_PARAMETER_TYPE_NONE;
        parameter.m_access = access;
    }

    void Program::LoadComputeShaderSource(const char* programName, const char* directory, char** slot)
    {
        LoadStageSource(programName, directory, "comp", slot);
    }

    void Program::LoadFragmentShaderSource(const char* programName, const char* directory, char** slot)
    {
        LoadStageSource(programName, directory, "frag", slot);
    }

    void Program::LoadGeometryShaderSource(const char* programName, const char* directory, char** slot)
    {
        LoadStageSource(programName, directory, "geom", slot);
    }

    void Program::LoadVertexShaderSource(const char* programName, const char* directory, char** slot)
    {
        LoadStageSource(programName, directory, "vert", slot);
    }
} // namespace Rendering
