#pragma once

#include "Error.h"
#include "MathHelpers.h"
#include "Memory.h"
#include "TypeRecord.h"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <compare>
#include <cstring>
#include <map>
#include <type_traits>

struct SDL_mutex;

namespace Rendering
{
    class BufferBase;
    class TextureBase;
    class SamplerState;
    class Shader;
    class ComputePipelineState;
    class GraphicsPipelineState;
    class Program;

    enum ShaderParameterType : uint
    {
        SHADER_PARAMETER_TYPE_VALUE = 0,
        SHADER_PARAMETER_TYPE_RESOURCE = 1,
        SHADER_PARAMETER_TYPE_SHADER = 2,
        SHADER_PARAMETER_TYPE_NONE = 3,
    };

    // A bit set: bit 0 read, bit 1 write.
    enum ShaderParameterAccess : uint
    {
        SHADER_PARAMETER_ACCESS_READ = 1,
        SHADER_PARAMETER_ACCESS_WRITE = 2,
        SHADER_PARAMETER_ACCESS_READ_WRITE = 3,
    };

    // The value of a resource parameter. Buffers use the resource, first and count (0: the whole
    // buffer); textures bound to samplers the resource and sampler; images the resource and level.
    struct ShaderResource
    {
        TextureBase* m_resource;
        SamplerState* m_sampler;
        uint m_mipLevel;
        uint m_first;
        uint m_count;
    };

    // One entry of a program's binding table. Setting a parameter writes its type and value; the
    // access stays as declared.
    struct ShaderParameter
    {
        static constexpr uint VALUE_SIZE = 64;

        const char* m_name;
        alignas(8) uint8 m_value[VALUE_SIZE];
        uint m_type;
        uint m_access;

        template <typename T>
        void setValue(const T& value)
        {
            static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= VALUE_SIZE, "a value fits in 64 bytes");
            std::memset(m_value, 0, VALUE_SIZE);
            std::memcpy(m_value, &value, sizeof(T));
            m_type = SHADER_PARAMETER_TYPE_VALUE;
        }
        void setBuffer(BufferBase* buffer, uint first = 0, uint count = 0);
        void setTexture(TextureBase* texture, SamplerState* sampler = nullptr);
        void setImage(TextureBase* texture, uint mipLevel = 0);
        void setShader(Shader* shader);

        ShaderResource getResource() const;
        Shader* getShader() const;
    };

    // An entry point of a program: a `_kernel` function of its source with the local work size
    // of the compute stage and the pipeline states that carry it. Built once by its getter and
    // kept for the whole run.
    class Kernel
    {
    public:
        Kernel(const char* entryName, uint localSizeX, uint localSizeY = 1, uint localSizeZ = 1);
        Kernel(const Kernel&) = delete;
        Kernel& operator=(const Kernel&) = delete;

        const uint* getLocalWorkSize() const { return m_localWorkSize; }
        // Integer ceilings: a float quotient rounds counts above 2^24 and would leave their last
        // items without a group.
        uint calculateNumGroupsX(uint width) const { return CeilDivide(width, m_localWorkSize[0]); }
        uint calculateNumGroupsY(uint height) const { return CeilDivide(height, m_localWorkSize[1]); }
        uint getGroupCount(uint count) const { return CeilDivide(count, m_localWorkSize[0]); }
        ComputePipelineState* getComputePipelineState() const { return m_computePipelineState; }
        GraphicsPipelineState* getGraphicsPipelineState() const { return m_graphicsPipelineState; }

        uint m_index;
        const char* m_entryName;
        uint m_localWorkSize[3];
        ComputePipelineState* m_computePipelineState;
        GraphicsPipelineState* m_graphicsPipelineState;
    };

    // Uniform and binding state of one name of a linked program.
    struct ReflectedParameter
    {
        const char* m_name;
        uint m_binding;
        // Uniform location, or the block's resource index; -1 when the name is not active.
        int m_location;
        uint m_arraySize;
        // GL_INVALID_ENUM when the name is not active.
        uint m_glType;
        alignas(8) uint8 m_lastValue[ShaderParameter::VALUE_SIZE];
    };

    // Identifies one compiled variant: kernel, bound user shaders, program and the enabled
    // switches that its texts name.
    struct CompiledProgramKey
    {
        // Reloads every flagged user shader of the program on the way.
        CompiledProgramKey(const Kernel& kernel, const Program& program);

        uint m_kernelIndex;
        uint64 m_userShaderHash;
        uint64 m_programIdentifier;
        uint64 m_switchMask;

        auto operator<=>(const CompiledProgramKey&) const = default;
    };

    struct CompiledProgram
    {
        // Set by the shader file thread when a stage file changed; read and cleared atomically.
        uint8 m_dirty = 0;
        // 0 when the build failed.
        uint m_program = 0;
        // 54 shared entries, then one per program parameter; null when m_program is 0.
        ReflectedParameter* m_parameters = nullptr;
    };

    // A GPU program: its name (the base name of its stage files), its parameters and the slots of
    // its family's stage texts. One static object per program class, derived through
    // ProgramDeclaration; it lives for the whole process.
    class Program
    {
    public:
        static constexpr uint SHARED_PARAMETER_COUNT = 54;

        enum ProgramKind : uint
        {
            PROGRAM_KIND_GRAPHICS = 0,
            PROGRAM_KIND_COMPUTE = 1,
        };

        // A shader write not yet made visible by a barrier. Count 0 covers the whole resource.
        struct PendingWrite
        {
            uint m_name;
            uint m_first;
            uint m_count;
            PendingWrite* m_next;
        };

        // The stage files of one compiled program, as the shader file thread watches them.
        struct WatchedProgramFile
        {
            const char* m_programName;
            const char* m_directory;
            uint m_kind;
            uint64 m_newestWriteTime;
            WatchedProgramFile* m_next;

            // Refreshes the newest write time; true when it grew.
            bool update();
        };

        using CompiledProgramMap = std::map<CompiledProgramKey, CompiledProgram, std::less<CompiledProgramKey>,
                                            FreeListAllocator<std::pair<const CompiledProgramKey, CompiledProgram>>>;

        // One map per kind; its mutex is taken only while the shader file thread runs.
        struct CompiledPrograms
        {
            CompiledProgramMap m_map;
            SDL_mutex* m_mutex;

            CompiledPrograms();
            ~CompiledPrograms();
            CompiledPrograms(const CompiledPrograms&) = delete;
            CompiledPrograms& operator=(const CompiledPrograms&) = delete;
        };

        // Pointers into the shader camera state.
        struct CameraMatrices
        {
            const glm::vec3* m_eye;
            const glm::mat4* m_view;
            const glm::mat4* m_viewInverse;
            const glm::mat4* m_projection;
            const glm::mat4* m_projectionInverse;
            const glm::mat4* m_viewProjection;
            const glm::mat4* m_viewProjectionInverse;
        };

        // The resources and values behind the shared parameters that do not come from the
        // camera or the application; their owners fill them. Null resources bind nothing.
        struct SharedResources
        {
            static constexpr uint SHADOW_ATLAS_SIZE = 16;
            static constexpr uint BUFFER_CACHE_SIZE = 16;
            static constexpr uint TEXTURE_CACHE_SIZE = 20;
            static constexpr uint VOLUME_CACHE_SIZE = 16;

            struct TextureArrayRecord
            {
                uint m_texture;
                SamplerState* m_samplerState;
            };

            glm::mat4 m_previousView{1.0f};
            glm::mat4 m_previousProjection{1.0f};
            glm::mat4 m_previousViewProjection{1.0f};
            float m_skylightIntensity = 0.0f;
            uint m_maxLightCountPerTile = 0;
            glm::uvec2 m_tileCount{0, 0};

            BufferBase* m_lightBuffer = nullptr;
            BufferBase* m_areaLightBuffer = nullptr;
            BufferBase* m_lightListBuffer = nullptr;
            TextureBase* m_brdfBuffer = nullptr;
            TextureBase* m_ltcAmpBuffer = nullptr;
            TextureBase* m_ltcMatBuffer = nullptr;
            TextureBase* m_environmentBuffer = nullptr;
            TextureBase* m_irradianceBuffer = nullptr;
            BufferBase* m_materialBuffer = nullptr;
            BufferBase* m_tileBuffer = nullptr;
            BufferBase* m_randomBuffer = nullptr;
            // Makes m_randomBuffer before a program that reads it is installed: most frames
            // never read it, so its owner makes it on that first use.
            ErrorCode (*m_createRandomBuffer)() = nullptr;
            TextureBase* m_diffuseBuffer = nullptr;
            TextureBase* m_occlusionBuffer = nullptr;
            BufferBase* m_rankingTileBuffer = nullptr;
            BufferBase* m_scramblingTileBuffer = nullptr;
            BufferBase* m_sobolBuffer = nullptr;
            TextureBase* m_shadowBuffer = nullptr;
            BufferBase* m_shadowSplitBuffer = nullptr;
            BufferBase* m_shadowMatrixBuffer = nullptr;
            TextureBase* m_shadowAtlas[SHADOW_ATLAS_SIZE] = {};
            BufferBase* m_bufferCache[BUFFER_CACHE_SIZE] = {};
            TextureArrayRecord m_textureCache[TEXTURE_CACHE_SIZE] = {};
            TextureBase* m_volumeCache[VOLUME_CACHE_SIZE] = {};
            BufferBase* m_zBinBuffer = nullptr;
            // Set to 2 when a program binds the diffuse or the occlusion buffer.
            uint m_diffuseBufferState = 0;
            uint m_occlusionBufferState = 0;
        };

        // A copy of the current camera and the matrices derived from it, recomputed only when a
        // camera value changed.
        struct CameraState;

        explicit Program(const char* name);
        ~Program();
        Program(const Program&) = delete;
        Program& operator=(const Program&) = delete;

        // Returns every parameter to its declared state: name, zero value, unset, declared access.
        virtual void resetBindings() = 0;

        bool allocateBindings();
        ShaderParameter& getParameter(uint index) { return m_bindings[index]; }

        // Gets or builds the kernel's compiled program, makes it current and binds every
        // parameter. A program that did not build fails with code 4 (invalid data), and the
        // draw or dispatch that asked for it does not run.
        ErrorCode installGraphicsShaderState(const Kernel& kernel);
        ErrorCode installComputeShaderState(const Kernel& kernel);
        CompiledProgram* getComputeProgram(const Kernel& kernel);
        CompiledProgram* getGraphicsProgram(const Kernel& kernel);
        ErrorCode installShaderState(CompiledProgram& compiledProgram);
        void reflectParameters(CompiledProgram& compiledProgram);
        void assignBindingPoint(CompiledProgram& compiledProgram, ReflectedParameter& entry);

        // The program binary cache: opened after the GL context exists, closed while it is
        // still current.
        static ErrorCode InitializeShaderCache();
        static ErrorCode TerminateShaderCache();
        static CompiledPrograms& GetGraphicsPrograms();
        static CompiledPrograms& GetComputePrograms();
        static CompiledProgram* findCompiledProgram(CompiledPrograms& programs, const Kernel& kernel,
                                                    const Program& program);
        static CompiledProgram BuildGraphicsProgram(const Kernel& kernel, const Program& program);
        static CompiledProgram BuildComputeProgram(const Kernel& kernel, const Program& program);
        // The 65599 hash continued over the present texts: compute, fragment, geometry, vertex.
        static uint64 HashKernelSources(char* const (&sources)[4]);
        static void ClearCompiledPrograms(CompiledPrograms& programs);
        static WatchedProgramFile* GetWatchedProgramFiles();

        // How many variants were built since the cache opened: compiled and linked from their
        // texts, or loaded from a stored binary. A warm start should compile none.
        struct BuildCounts
        {
            uint m_compiled = 0;
            uint m_loaded = 0;
        };
        static BuildCounts GetBuildCounts();

        // Makes every recorded shader write visible with one full barrier.
        static void InsertMemoryBarrier();
        // Barriers only when a shader wrote the buffer since the last barrier.
        static void InsertBufferMemoryBarrier(const BufferBase& buffer);
        // Before a multi-draw: barriers when a shader wrote the current draw-command pool or the
        // vertex data store's vertex or index buffer.
        static void InsertDrawMemoryBarrier();
        static const PendingWrite* GetPendingWrites();

        static CameraMatrices& GetCameraMatrices(CameraMatrices& matrices);
        static CameraState& GetCameraState();
        static SharedResources s_sharedResources;

        // Preprocessing.
        static void ReadShaderSource(const char* path, char** slot);
        static uint MeasureKernelSource(const char* text, const Program& program);
        static void WriteKernelSource(const char* text, const Kernel& kernel, const Program& program,
                                      char* destination);
        // {compute, fragment, geometry, vertex}; compute stays null. The texts are heap blocks
        // of Memory::Allocate.
        static void BuildGraphicsKernelSources(const Kernel& kernel, const Program& program, char* (&sources)[4]);
        static char* BuildComputeKernelSource(const Kernel& kernel, const Program& program);
        static const char* GetVendorDefine();

        // The stage-source caches: one stable slot per family, stage and directory; the file is
        // read on the first lookup only.
        template <typename P>
        static char** GetComputeShaderSource(const char* directory);
        template <typename P>
        static char** GetFragmentShaderSource(const char* directory);
        template <typename P>
        static char** GetGeometryShaderSource(const char* directory);
        template <typename P>
        static char** GetVertexShaderSource(const char* directory);
        // The stage resolvers: find the stage file (base directory, then the media root) and
        // replace the slot's text.
        static void LoadComputeShaderSource(const char* programName, const char* directory, char** slot);
        static void LoadFragmentShaderSource(const char* programName, const char* directory, char** slot);
        static void LoadGeometryShaderSource(const char* programName, const char* directory, char** slot);
        static void LoadVertexShaderSource(const char* programName, const char* directory, char** slot);

        // One parameter of the program being declared: counts it on the first pass and writes its
        // entry on the second.
        static void DeclareParameter(uint& index, const char* name, uint access);

        // The switches that the program's stage texts and its bound user shaders name. Only
        // those become defines of a compiled variant and part of its key: a switch that no text
        // reads would otherwise build the same program again for each of its states.
        uint64 getRelevantSwitchMask() const;

        uint64 m_identifier;
        const char* m_name;
        const char* m_directory;
        ShaderParameter* m_bindings = nullptr;
        uint m_count = 0;
        char** m_computeSource = nullptr;
        char** m_fragmentSource = nullptr;
        char** m_geometrySource = nullptr;
        char** m_vertexSource = nullptr;

    protected:
        static inline Program* s_declaringProgram = nullptr;

    private:
        CompiledProgram* getOrBuild(const Kernel& kernel, ProgramKind kind);

        // The stage texts' switches, found once per set of texts and of switches.
        mutable const char* m_maskedTexts[4] = {};
        mutable uint m_maskedSwitchCount = 0;
        mutable uint64 m_textSwitchMask = 0;
    };

    // The base of every program class P. P names its family in `s_name`, lists its parameters in
    // `declareParameters()` (one DeclareParameter per parameter, always in the same order) and
    // calls declare() from its constructor.
    template <typename P>
    class ProgramDeclaration : public Program
    {
    public:
        void resetBindings() override
        {
            s_declaringProgram = this;
            if (m_bindings)
                static_cast<P*>(this)->declareParameters();
            s_declaringProgram = nullptr;
        }

    protected:
        ProgramDeclaration()
            : Program(P::s_name)
        {
        }

        void declare()
        {
            m_computeSource = GetComputeShaderSource<P>(m_directory);
            m_fragmentSource = GetFragmentShaderSource<P>(m_directory);
            m_geometrySource = GetGeometryShaderSource<P>(m_directory);
            m_vertexSource = GetVertexShaderSource<P>(m_directory);
            s_declaringProgram = this;
            static_cast<P*>(this)->declareParameters();
            if (allocateBindings())
                static_cast<P*>(this)->declareParameters();
            s_declaringProgram = nullptr;
        }
    };

    namespace Internal
    {
        using StageSourceMap =
            std::map<uint64, char*, std::less<uint64>, FreeListAllocator<std::pair<const uint64, char*>>>;
        using StageSourceLoader = void (*)(const char* programName, const char* directory, char** slot);

        char** LookUpStageSource(StageSourceMap& cache, const char* programName, const char* directory,
                                 StageSourceLoader loader);

        // The kernel "main" (local size 1, 1, 1) of default graphics states.
        const Kernel& GetDefaultKernel();
    } // namespace Internal

    namespace Internal
    {
        // One cache per family and stage: each instance keeps its own map.
        template <typename P, StageSourceLoader Loader>
        char** LookUpFamilyStageSource(const char* directory)
        {
            static StageSourceMap s_cache;
            return LookUpStageSource(s_cache, P::s_name, directory, Loader);
        }
    } // namespace Internal

    template <typename P>
    char** Program::GetComputeShaderSource(const char* directory)
    {
        return Internal::LookUpFamilyStageSource<P, &LoadComputeShaderSource>(directory);
    }

    template <typename P>
    char** Program::GetFragmentShaderSource(const char* directory)
    {
        return Internal::LookUpFamilyStageSource<P, &LoadFragmentShaderSource>(directory);
    }

    template <typename P>
    char** Program::GetGeometryShaderSource(const char* directory)
    {
        return Internal::LookUpFamilyStageSource<P, &LoadGeometryShaderSource>(directory);
    }

    template <typename P>
    char** Program::GetVertexShaderSource(const char* directory)
    {
        return Internal::LookUpFamilyStageSource<P, &LoadVertexShaderSource>(directory);
    }
} // namespace Rendering

REFLECT_TYPE(Rendering::Program, "Rendering::Program");
REFLECT_TYPE(Rendering::Kernel, "Rendering::Kernel");
REFLECT_TYPE(Rendering::ShaderParameter, "Rendering::ShaderParameter");
REFLECT_TYPE(Rendering::CompiledProgramKey, "Rendering::CompiledProgramKey");
REFLECT_TYPE(Rendering::CompiledProgram, "Rendering::CompiledProgram");

// Defines ProgramType::Get<Name>Kernel(): the kernel of that entry point with the given local size,
// made on first use.
#define DEFINE_PROGRAM_KERNEL(ProgramType, Name, ...)                                                        \
    const Rendering::Kernel& ProgramType::Get##Name##Kernel()                                               \
    {                                                                                                        \
        static const Rendering::Kernel s_kernel(#Name, __VA_ARGS__);                                         \
        return s_kernel;                                                                                     \
    }
