#include "Rendering/RenderPass.h"

#include "RenderInstance.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Rendering.h"
#include "Scene.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace Rendering
{
    Shader MaterialShader::s_defaultShader;
    Shader DissolveShader::s_defaultShader;
    Shader TerrainShader::s_defaultShader;

    namespace
    {
        ContextSwitch s_useWaterShaderSwitch("USE_WATER_SHADER");
        ContextSwitch s_useDissolveShaderSwitch("USE_DISSOLVE_SHADER");
        ContextSwitch s_useMaterialShaderSwitch("USE_MATERIAL_SHADER");
        ContextSwitch s_useTerrainShaderSwitch("USE_TERRAIN_SHADER");

        // Draws the passes' instances, and completes the commands of procedural meshes.
        class DefaultProgram : public ProgramDeclaration<DefaultProgram>
        {
        public:
            static constexpr const char* s_name = "Default";

            DefaultProgram() { declare(); }

            void declareParameters()
            {
                constexpr uint R = SHADER_PARAMETER_ACCESS_READ;
                constexpr uint W = SHADER_PARAMETER_ACCESS_WRITE;
                DeclareParameter(m_terrainShader, "TerrainShader", R);
                DeclareParameter(m_materialShader, "MaterialShader", R);
                DeclareParameter(m_constantBuffer, "ConstantBuffer", R);
                DeclareParameter(m_terrainConstantBuffer, "TerrainConstantBuffer", R);
                DeclareParameter(m_shapeBuffer, "ShapeBuffer", W);
                DeclareParameter(m_drawCommandBuffer, "DrawCommandBuffer", W);
                DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", W);
                DeclareParameter(m_proceduralMeshBuffer, "ProceduralMeshBuffer", R);
                DeclareParameter(m_proceduralMeshInfoBuffer, "ProceduralMeshInfoBuffer", R);
                DeclareParameter(m_proceduralMeshInfoCount, "ProceduralMeshInfoCount", R);
                DeclareParameter(m_meshDataBuffer, "MeshDataBuffer", R);
                DeclareParameter(m_groupSize, "GroupSize", R);
            }

            void setRange(uint index, const BufferRange& range)
            {
                getParameter(index).setBuffer(range.m_texture, range.m_start, range.m_count);
            }

            uint m_terrainShader;
            uint m_materialShader;
            uint m_constantBuffer;
            uint m_terrainConstantBuffer;
            uint m_shapeBuffer;
            uint m_drawCommandBuffer;
            uint m_dispatchCommandBuffer;
            uint m_proceduralMeshBuffer;
            uint m_proceduralMeshInfoBuffer;
            uint m_proceduralMeshInfoCount;
            uint m_meshDataBuffer;
            uint m_groupSize;
        };

        DefaultProgram s_defaultProgram;

        // Registration order fixes the indices that meshes name: the default pass is 0.
        DefaultRenderPass s_defaultRenderPass;
        WaterShaderRenderPass s_waterShaderRenderPass;
        [[maybe_unused]] const uint s_defaultRenderPassIndex = RenderPass::Register(s_defaultRenderPass);
        [[maybe_unused]] const uint s_waterShaderRenderPassIndex = RenderPass::Register(s_waterShaderRenderPass);

        const Kernel& GetDrawDefaultKernel()
        {
            static const Kernel s_kernel("DrawDefault", 1, 1, 1);
            return s_kernel;
        }

        const Kernel& GetEncodeDrawCommandsKernel()
        {
            static const Kernel s_kernel("EncodeDrawCommands", 64, 1, 1);
            return s_kernel;
        }

        const Kernel& GetEncodeDispatchCommandsKernel()
        {
            static const Kernel s_kernel("EncodeDispatchCommands", 64, 1, 1);
            return s_kernel;
        }

        constexpr uint ALL_PASSES_FLAGS = RENDER_PASS_FLAG_OPAQUE | RENDER_PASS_FLAG_RAYTRACED | RENDER_PASS_FLAG_SHADOWS;

        // The list pools: every record ever taken on one chain, and the cursor from which the
        // records are still free this frame.
        RenderPass::InstanceListBuffer* s_instanceListBuffers = nullptr;
        RenderPass::InstanceListBuffer* s_instanceListCursor = nullptr;
        RenderPass::SegmentListBuffer* s_segmentListBuffers = nullptr;
        RenderPass::SegmentListBuffer* s_segmentListCursor = nullptr;

        template <typename ListBuffer>
        ListBuffer* TakeListBuffer(ListBuffer*& head, ListBuffer*& cursor)
        {
            if (ListBuffer* buffer = cursor)
            {
                cursor = buffer->m_next;
                return buffer;
            }
            ListBuffer* buffer = FreeList<ListBuffer>::Allocate(ListBuffer{nullptr, 0, head});
            if (buffer)
                head = buffer;
            return buffer;
        }

        template <typename ListBuffer>
        void FreeListChain(ListBuffer*& head, ListBuffer*& cursor)
        {
            while (ListBuffer* buffer = head)
            {
                head = buffer->m_next;
                Memory::Free(buffer->m_block);
                FreeList<ListBuffer>::Delete(buffer);
            }
            cursor = nullptr;
        }

        // A list of the pool with room for `needed` records; a list too small grows to `reserve`.
        RenderInstance* AllocateInstances(uint needed, uint reserve)
        {
            RenderPass::InstanceListBuffer* buffer = TakeListBuffer(s_instanceListBuffers, s_instanceListCursor);
            if (!buffer)
                return nullptr;
            if (buffer->m_capacity >= needed)
                return buffer->m_block;
            if (reserve != RenderPass::s_instanceListSize)
            {
                if (RenderPass::s_instanceListSize != 0)
                    LOG_MESSAGE("Performance warning: dynamically increasing instance list buffer size");
                RenderPass::s_instanceListSize = reserve;
            }
            uint64 bytes = 0;
            const bool overflow = __builtin_mul_overflow(uint64(reserve), uint64(sizeof(RenderInstance)), &bytes);
            void* block = !overflow && bytes <= SIZE_MAX ? Memory::Allocate(size_t(bytes)) : nullptr;
            if (!block)
                return nullptr;
            Memory::Free(buffer->m_block);
            buffer->m_block = static_cast<RenderInstance*>(block);
            buffer->m_capacity = reserve;
            return buffer->m_block;
        }

        // A block of segments, each with its header and empty; the first `keep` copied from `old`.
        RenderSegment* AllocateSegments(uint capacity, const RenderSegment* old, uint keep)
        {
            uint64 bytes = 0;
            const bool overflow = __builtin_mul_overflow(uint64(capacity), uint64(sizeof(RenderSegment)), &bytes);
            RenderSegment* block =
                !overflow && bytes <= SIZE_MAX ? static_cast<RenderSegment*>(Memory::Allocate(size_t(bytes))) : nullptr;
            if (!block)
                return nullptr;
            for (uint i = 0; i < capacity; ++i)
                block[i] = i < keep ? old[i] : RenderSegment{&TypeRecordOf<RenderSegment>(), 0, 0, nullptr};
            return block;
        }

        RenderPass* FindRenderPass(uint index)
        {
            return index < std::min(RenderPass::s_renderPassCount.load(), RenderPass::MAX_RENDER_PASS_COUNT)
                       ? RenderPass::s_renderPasses[index]
                       : nullptr;
        }

        bool HasShader(const Scene::ShaderRecord* record)
        {
            return record && record->m_shader.m_source;
        }

        const Scene::ShaderRecord* FindDissolveShader(uint meshId)
        {
            const Scene::ShaderRecord* record = Scene::GetDissolveShader(meshId);
            return HasShader(record) ? record : nullptr;
        }

        const Scene::ShaderRecord* FindMaterialShader(uint materialId)
        {
            const Scene::ShaderRecord* record = Scene::FindMaterialShader(materialId);
            return HasShader(record) ? record : nullptr;
        }

        // Only looks: the scene's own getter would add an entry for every mesh it is asked about.
        Scene::ShaderRecord* FindTerrainShader(uint meshId)
        {
            if (meshId >= Scene::s_terrainShaders.getCount() || !Scene::s_terrainShaderIds.find(meshId))
                return nullptr;
            Scene::ShaderRecord& record = Scene::s_terrainShaders[meshId];
            return HasShader(&record) ? &record : nullptr;
        }

        // Records live in one table each, so address order is table order; null comes first.
        int CompareRecords(const void* a, const void* b)
        {
            if (a == b)
                return 0;
            return std::less<const void*>()(a, b) ? -1 : 1;
        }

        bool SameShaders(const RenderInstance& a, const RenderInstance& b)
        {
            return FindDissolveShader(a.m_meshId) == FindDissolveShader(b.m_meshId) &&
                   FindMaterialShader(a.m_materialId) == FindMaterialShader(b.m_materialId) &&
                   FindTerrainShader(a.m_meshId) == FindTerrainShader(b.m_meshId) &&
                   (a.m_flags & RENDER_INSTANCE_FLAG_DOUBLE_SIDED) == (b.m_flags & RENDER_INSTANCE_FLAG_DOUBLE_SIDED);
        }

        // The user parameters of a shader record, copied into 16-byte constants of the frame.
        BufferRange CopyShaderParameters(const glm::uvec4* parameters, uint count)
        {
            if (count == 0 || !parameters)
                return {};
            const BufferRange range = RenderInterface::AllocateConstantBuffer<Size16>(count);
            if (range.m_texture && range.m_texture->getMappedData())
                std::memcpy(static_cast<uint*>(range.m_texture->getMappedData()) + range.m_start, parameters,
                            size_t(count) * sizeof(glm::uvec4));
            return range;
        }

        // Makes the kernel current with the program and binds the procedural entries it reads.
        DefaultProgram& UseProceduralEntries(const Kernel& kernel, const BufferRange& proceduralMeshInfoBuffer,
                                             uint count)
        {
            RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
            RenderInterface::s_program = &s_defaultProgram;
            DefaultProgram& program = s_defaultProgram;
            program.getParameter(program.m_proceduralMeshBuffer).setBuffer(&Scene::s_proceduralMeshBuffer);
            program.setRange(program.m_proceduralMeshInfoBuffer, proceduralMeshInfoBuffer);
            program.getParameter(program.m_proceduralMeshInfoCount).setValue(count);
            return program;
        }

        // Writes a keyword switch of the scene back when the draw is done.
        class SceneSwitchScope
        {
        public:
            explicit SceneSwitchScope(const Scene::ShaderSwitchScope& scope) : m_scope(scope) {}
            ~SceneSwitchScope()
            {
                if (m_scope.m_switch)
                    m_scope.m_switch->m_enabled = m_scope.m_savedValue;
            }
            SceneSwitchScope(const SceneSwitchScope&) = delete;
            SceneSwitchScope& operator=(const SceneSwitchScope&) = delete;

        private:
            Scene::ShaderSwitchScope m_scope;
        };
    } // namespace

    // ---- Registry and lifetime ----

    RenderPass::RenderPass(const TypeRecord& typeRecord, uint flags)
        : m_typeRecord(&typeRecord)
        , m_flags(flags)
    {
    }

    ErrorCode RenderPass::create(uint, uint)
    {
        return ERROR_CODE_NONE;
    }

    ErrorCode RenderPass::destroy()
    {
        return ERROR_CODE_NONE;
    }

    uint RenderPass::Register(RenderPass& pass)
    {
        const uint index = s_renderPassCount.fetch_add(1);
        if (index < MAX_RENDER_PASS_COUNT)
            s_renderPasses[index] = &pass;
        pass.m_index = index;
        return index;
    }

    uint RenderPass::GetFlags(uint index)
    {
        if (index >= s_renderPassCount.load(std::memory_order_relaxed) || index >= MAX_RENDER_PASS_COUNT)
            return 0;
        const RenderPass* pass = s_renderPasses[index];
        return pass ? pass->m_flags : 0;
    }

    ErrorCode RenderPass::CreateRenderPasses(uint bufferWidth, uint bufferHeight)
    {
        const uint count = std::min(s_renderPassCount.load(), MAX_RENDER_PASS_COUNT);
        for (uint i = 0; i < count; ++i)
            CHECK(s_renderPasses[i]->create(bufferWidth, bufferHeight));
        CHECK(MaterialShader::s_defaultShader.create("void main(in Surface surface, inout Material material) {}\r\n"));
        CHECK(DissolveShader::s_defaultShader.create("void main(in Surface surface, inout float opacity) {}\r\n"));
        CHECK(TerrainShader::s_defaultShader.create("float main(in vec2 uv) { return 0.0f; }\r\n"));
        s_renderPassesCreated = true;
        return ERROR_CODE_NONE;
    }

    ErrorCode RenderPass::DestroyRenderPasses()
    {
        const uint count = std::min(s_renderPassCount.load(), MAX_RENDER_PASS_COUNT);
        for (uint i = 0; i < count; ++i)
            CHECK(s_renderPasses[i]->destroy());
        CHECK(MaterialShader::s_defaultShader.destroy());
        CHECK(DissolveShader::s_defaultShader.destroy());
        CHECK(TerrainShader::s_defaultShader.destroy());
        s_renderPassesCreated = false;
        return ERROR_CODE_NONE;
    }

    // ---- Instance and segment lists ----

    RenderInstance* RenderPass::AllocateInstanceList(uint count)
    {
        const uint needed = std::max(count, 1u);
        return AllocateInstances(needed, needed);
    }

    RenderInstance* RenderPass::AllocateSceneInstanceList(Scene& scene)
    {
        const uint needed = std::max(scene.m_instances.m_count, 1u);
        return AllocateInstances(needed, needed + ((needed + 1) >> 1));
    }

    void RenderPass::ResetListCursors()
    {
        s_instanceListCursor = s_instanceListBuffers;
        s_segmentListCursor = s_segmentListBuffers;
    }

    void RenderPass::FreeListBuffers()
    {
        FreeListChain(s_instanceListBuffers, s_instanceListCursor);
        FreeListChain(s_segmentListBuffers, s_segmentListCursor);
    }

    bool RenderPass::CompareRenderInstances(const RenderInstance& a, const RenderInstance& b)
    {
        const bool opaqueA = (GetFlags(a.m_renderPassIndex) & RENDER_PASS_FLAG_OPAQUE) != 0;
        const bool opaqueB = (GetFlags(b.m_renderPassIndex) & RENDER_PASS_FLAG_OPAQUE) != 0;
        if (opaqueA != opaqueB)
            return opaqueA;
        if (a.m_renderPassIndex != b.m_renderPassIndex)
            return a.m_renderPassIndex < b.m_renderPassIndex;
        if (const int order = CompareRecords(FindDissolveShader(a.m_meshId), FindDissolveShader(b.m_meshId)))
            return order < 0;
        if (const int order = CompareRecords(FindMaterialShader(a.m_materialId), FindMaterialShader(b.m_materialId)))
            return order < 0;
        if (const int order = CompareRecords(FindTerrainShader(a.m_meshId), FindTerrainShader(b.m_meshId)))
            return order < 0;
        return (a.m_flags & RENDER_INSTANCE_FLAG_DOUBLE_SIDED) < (b.m_flags & RENDER_INSTANCE_FLAG_DOUBLE_SIDED);
    }

    RenderSegment* RenderPass::BuildRenderSegments(RenderInstance* instances, uint count, uint& segmentCount)
    {
        segmentCount = 0;
        if (count == 0 || !instances)
            return nullptr;
        SegmentListBuffer* buffer = TakeListBuffer(s_segmentListBuffers, s_segmentListCursor);
        if (!buffer)
            return nullptr;
        const uint passCount = std::max(std::min(s_renderPassCount.load(), MAX_RENDER_PASS_COUNT), 1u);
        if (buffer->m_capacity < passCount)
        {
            RenderSegment* block = AllocateSegments(passCount, nullptr, 0);
            if (!block)
                return nullptr;
            Memory::Free(buffer->m_block);
            buffer->m_block = block;
            buffer->m_capacity = passCount;
        }

        std::sort(instances, instances + count, CompareRenderInstances);

        RenderSegment* segments = buffer->m_block;
        segments[0].m_start = 0;
        segments[0].m_count = 1;
        segments[0].m_renderPass = FindRenderPass(instances[0].m_renderPassIndex);
        segmentCount = 1;
        for (uint i = 1; i < count; ++i)
        {
            RenderSegment& last = segments[segmentCount - 1];
            const RenderInstance& opening = instances[last.m_start];
            if (instances[i].m_renderPassIndex == opening.m_renderPassIndex && SameShaders(instances[i], opening))
            {
                ++last.m_count;
                continue;
            }
            if (segmentCount == buffer->m_capacity)
            {
                const uint capacity = buffer->m_capacity + ((buffer->m_capacity + 1) >> 1);
                RenderSegment* block = AllocateSegments(capacity, segments, segmentCount);
                if (!block)
                    break;
                Memory::Free(buffer->m_block);
                buffer->m_block = block;
                buffer->m_capacity = capacity;
                segments = block;
            }
            segments[segmentCount] =
                RenderSegment{&TypeRecordOf<RenderSegment>(), i, 1, FindRenderPass(instances[i].m_renderPassIndex)};
            ++segmentCount;
        }
        return segments;
    }

    // ---- GPU command encoding ----

    void RenderPass::EncodeDrawCommands(const BufferRange& drawCommandBuffer,
                                        const BufferRange& proceduralMeshInfoBuffer, uint count)
    {
        if (count == 0)
            return;
        // Without the records there is nothing to read: the commands keep the counts the CPU wrote.
        if (!Scene::s_proceduralMeshBuffer.getBuffer())
        {
            LOG_ONCE("Warning: no procedural mesh records exist; streamed meshes keep their own index counts");
            return;
        }
        const Internal::RenderStateScope renderState;
        const Kernel& kernel = GetEncodeDrawCommandsKernel();
        DefaultProgram& program = UseProceduralEntries(kernel, proceduralMeshInfoBuffer, count);
        program.setRange(program.m_drawCommandBuffer, drawCommandBuffer);
        // A failure is logged where it happens; the commands then keep the counts the CPU wrote.
        RenderInterface::Dispatch(kernel.getGroupCount(count), 1, 1);
        Internal::RedeclareParameter(program.getParameter(program.m_drawCommandBuffer));
    }

    void RenderPass::EncodeDispatchCommands(const BufferRange& dispatchCommandBuffer, const BufferRange& shapeBuffer,
                                            const BufferRange& proceduralMeshInfoBuffer, uint count, uint groupSize)
    {
        if (count == 0)
            return;
        if (!Scene::s_proceduralMeshBuffer.getBuffer())
        {
            LOG_ONCE("Warning: no procedural mesh records exist; no dispatch commands are encoded");
            return;
        }
        const Internal::RenderStateScope renderState;
        const Kernel& kernel = GetEncodeDispatchCommandsKernel();
        DefaultProgram& program = UseProceduralEntries(kernel, proceduralMeshInfoBuffer, count);
        program.setRange(program.m_shapeBuffer, shapeBuffer);
        program.setRange(program.m_dispatchCommandBuffer, dispatchCommandBuffer);
        program.getParameter(program.m_groupSize).setValue(std::max(groupSize, 1u));
        RenderInterface::Dispatch(kernel.getGroupCount(count), 1, 1);
        Internal::RedeclareParameter(program.getParameter(program.m_dispatchCommandBuffer));
        Internal::RedeclareParameter(program.getParameter(program.m_shapeBuffer));
    }

    // ---- The passes ----

    DefaultRenderPass::DefaultRenderPass()
        : DefaultRenderPass(TypeRecordOf<DefaultRenderPass>())
    {
    }

    DefaultRenderPass::DefaultRenderPass(const TypeRecord& typeRecord)
        : RenderPass(typeRecord, ALL_PASSES_FLAGS)
    {
    }

    ErrorCode DefaultRenderPass::create(uint, uint)
    {
        GraphicsPipelineStateDescriptor descriptor(&GetDrawDefaultKernel());
        descriptor.m_colorTargets[0] = Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_COLOR));
        descriptor.m_colorTargets[1] = Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_SPECULAR));
        descriptor.m_colorTargets[2] = Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DETAILS));
        descriptor.m_depthStencilTarget = Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DEPTH));
        descriptor.m_depthWrite = 0;
        descriptor.m_depthFunction = COMPARE_FUNCTION_EQUAL;
        descriptor.m_cullFollowsDoubleSided = 1;
        descriptor.m_polygonFollowsWireframe = 1;
        for (GBuffer target : {GBUFFER_COLOR, GBUFFER_SPECULAR, GBUFFER_DETAILS, GBUFFER_DEPTH})
            GeometryBuffer::RequestBuffer(target);
        GraphicsPipelineState* pipelineState = nullptr;
        CHECK(Internal::CreatePipelineState(descriptor, m_typeRecord->m_name, pipelineState));
        GraphicsPipelineState::Release(m_pipelineState);
        m_pipelineState = pipelineState;
        return ERROR_CODE_NONE;
    }

    ErrorCode DefaultRenderPass::destroy()
    {
        GraphicsPipelineState::Release(m_pipelineState);
        return ERROR_CODE_NONE;
    }

    ErrorCode DefaultRenderPass::draw(const RenderInstance* instances, uint count)
    {
        return drawInstances(instances, count, false);
    }

    ErrorCode DefaultRenderPass::drawInstances(const RenderInstance* instances, uint count, bool water)
    {
        if (count == 0)
            return ERROR_CODE_NONE;
        const BufferRange drawCommandBuffer = RenderInterface::AllocateDrawCommands(count);
        const BufferRange constants = RenderInterface::AllocateConstantBuffer<Size64>(count);

        const RenderInstance& first = instances[0];
        Scene::ShaderRecord* terrainShader = FindTerrainShader(first.m_meshId);
        const Internal::SwitchScope terrainSwitch(s_useTerrainShaderSwitch, terrainShader != nullptr);
        const SceneSwitchScope materialSwitch(Scene::BeginMaterialShaderSwitch(&first, true));

        const Internal::RenderStateScope renderState;
        RenderInterface::s_graphicsPipelineState = m_pipelineState;
        RenderInterface::s_program = &s_defaultProgram;
        DefaultProgram& program = s_defaultProgram;

        if (terrainShader)
        {
            program.setRange(program.m_terrainConstantBuffer,
                             CopyShaderParameters(terrainShader->m_parameters.data(),
                                                  uint(terrainShader->m_parameters.size())));
            program.getParameter(program.m_terrainShader).setShader(&terrainShader->m_shader);
        }
        else
        {
            program.getParameter(program.m_terrainShader).setShader(&TerrainShader::s_defaultShader);
        }

        // A record without code is drawn with the default: an empty slot would leave the
        // shader's call without a function.
        const uint materialId = first.m_materialId;
        if (Scene::HasMaterialShader(materialId) && FindMaterialShader(materialId))
        {
            program.setRange(program.m_constantBuffer,
                             CopyShaderParameters(Scene::GetMaterialShaderParameters(materialId),
                                                  Scene::GetMaterialShaderParameterCount(materialId)));
            program.getParameter(program.m_materialShader).setShader(&Scene::FindMaterialShader(materialId)->m_shader);
        }
        else
        {
            program.getParameter(program.m_materialShader).setShader(&MaterialShader::s_defaultShader);
        }

        program.setRange(program.m_meshDataBuffer, constants);
        CHECK(BuildDrawCommands(drawCommandBuffer, constants, instances));
        if (water)
        {
            const Internal::SwitchScope waterSwitch(s_useWaterShaderSwitch, true);
            CHECK(RenderInterface::Submit(drawCommandBuffer));
        }
        else
        {
            CHECK(RenderInterface::Submit(drawCommandBuffer));
        }
        program.resetBindings();
        return ERROR_CODE_NONE;
    }

    WaterShaderRenderPass::WaterShaderRenderPass()
        : DefaultRenderPass(TypeRecordOf<WaterShaderRenderPass>())
    {
    }

    ErrorCode WaterShaderRenderPass::draw(const RenderInstance* instances, uint count)
    {
        return drawInstances(instances, count, true);
    }
} // namespace Rendering
