/*
 * Each update first runs the mesh generators of every list, then the displacers list by list, with
 * each list sorted by priority just before use. After a mesh's displacers have run, its normals
 * are rebuilt on the GPU if it has used dynamic blocks, and its dissolve displacers yield a shader
 * that is either compiled or borrowed from an earlier mesh with the same key chain. The normals
 * pass passes its state to the parallel job through m_normalsPass, so that member has to be filled
 * before the loop starts. Field textures live in a static cache keyed by size, and a use mark
 * decides at each flush which of them stay.
 */
#include "Geometry/GeometrySystem.h"

#include "Geometry/MeshDisplacers.h"
#include "Internal/DebugGroup.h"
#include "RenderInstance.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/VertexDataStore.h"
#include "System/EntityComponents.h"
#include "System/RemoveOrphanedComponents.h"
#include "ThreadPool.h"

#include <algorithm>

namespace Geometry
{
    // These statics belong to the class, not to an instance. clear() releases the textures and the
    // two table buffers; the owner map holds plain ids and is emptied by update() before it is
    // used again.
    std::map<uint64, uint> GeometrySystem::s_dissolveShaderOwners;
    std::map<Internal::FieldTextureSize, Internal::FieldTexture> GeometrySystem::s_fieldTextures;
    Rendering::StorageBuffer<uint> GeometrySystem::s_numVerticesBuffer;
    Rendering::StorageBuffer<uint> GeometrySystem::s_triangleTableBuffer;
    GenerateNormalsProgram GeometrySystem::s_generateNormalsProgram;
    Rendering::ContextSwitch GeometrySystem::s_useFlatNormals("USE_FLAT_NORMALS");

    namespace
    {
        // The mesh's dynamic blocks when a pass of this frame registered them with indices.
        const Scene::DynamicMeshBlocks* FindUsedDynamicBlocks(uint meshId)
        {
            // A missing entry, an entry not marked used and an entry without indices all give
            // null, so callers need one test before they read the offsets.
            const Scene::DynamicMeshBlocks* blocks = Scene::s_dynamicMeshBlocks.find(meshId);
            return blocks && blocks->m_used && blocks->m_indexCount != 0 ? blocks : nullptr;
        }
    } // namespace

    // A generator counts when it has a shader and that shader's identifier is not 0; the null test
    // has to come first.
    bool IsValidGenerator(const System::GeneratorReference& generator)
    {
        return generator.m_shader && generator.m_shader->m_identifier != 0;
    }

    // The scene is looked up once, while the component is built, and kept in m_scene.
    MeshComponentBase::MeshComponentBase(const TypeRecord* typeRecord, const ObjectRef<Mesh>& entity,
                                         GeometrySystem* system)
        : EntityComponentBase(typeRecord, entity)
        , m_system(system)
        , m_scene(Scene::FindSceneOf(entity))
    {
    }

    // Unusable entries are passed over rather than ending the count: with three generators, the
    // second lacking a shader, the result is 2. update() adds this to the snippet count of a
    // dissolve displacer.
    uint MeshComponentBase::countValidGenerators() const
    {
        return uint(std::count_if(m_generators.m_entries, m_generators.m_entries + m_generators.m_count,
                                  IsValidGenerator));
    }

    // ---- Normals program ----

    void GenerateNormalsProgram::declareParameters()
    {
        using namespace Rendering;
        // The first argument is the member that generateNormals() later hands to getParameter() or
        // BindRange(), so a parameter has to be declared here before it can be bound. Just the
        // vertex buffer and the normal sums are writable.
        DeclareParameter(m_shapeBuffer, "ShapeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_indexBuffer, "IndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_vertexBuffer, "VertexBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_vertexNormalBuffer, "VertexNormalBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_proceduralMeshBuffer, "ProceduralMeshBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_proceduralMeshIndex, "ProceduralMeshIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_vertexCount, "VertexCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_indexCount, "IndexCount", SHADER_PARAMETER_ACCESS_READ);
    }

    const Rendering::Kernel& GenerateNormalsProgram::GetAccumulateNormalsKernel()
    {
        // The function-local static is built on the first call, so no kernel is constructed during
        // static initialisation of this file merely because the program object is.
        static const Rendering::Kernel s_kernel("AccumulateNormals", 128);
        return s_kernel;
    }

    const Rendering::Kernel& GenerateNormalsProgram::GetResolveNormalsKernel()
    {
        static const Rendering::Kernel s_kernel("ResolveNormals", 128);
        return s_kernel;
    }

    // ---- Field textures ----

    namespace Internal
    {
        // The size is the whole key, so two callers asking for 64 x 64 x 64 share one texture and
        // overwrite each other's contents. The reference stays good while other sizes are added,
        // because map nodes do not move, but ends when a flush or clear() erases the entry.
        Rendering::Texture3D& AcquireFieldTexture(uint sizeX, uint sizeY, uint sizeZ)
        {
            const FieldTextureSize size{sizeX, sizeY, sizeZ};
            auto found = GeometrySystem::s_fieldTextures.find(size);
            if (found != GeometrySystem::s_fieldTextures.end())
            {
                ++found->second.m_useMark;
                return found->second.m_texture;
            }
            FieldTexture& entry = GeometrySystem::s_fieldTextures[size];
            entry.m_texture.m_samplerState = &Rendering::SamplerState::s_linearSamplerState;
            // The texture layer reports a failure; the unmarked entry goes at the next flush.
            if (entry.m_texture.create(sizeX, sizeY, sizeZ, Rendering::TEXEL_FORMAT_R16F, 1) == ERROR_CODE_NONE)
                entry.m_useMark = 1;
            return entry.m_texture;
        }
    } // namespace Internal

    // A field acquired in frame 1 is kept by the flush that opens frame 2, which resets its mark
    // to 0. If frame 2 does not acquire it, the flush that opens frame 3 destroys it.
    ErrorCode GeometrySystem::FlushSDFCache()
    {
        for (auto it = s_fieldTextures.begin(); it != s_fieldTextures.end();)
        {
            if (it->second.m_useMark != 0)
            {
                it->second.m_useMark = 0;
                ++it;
                continue;
            }
            // An entry whose creation failed may have no texture to destroy, but it still has to
            // leave the map.
            if (it->second.m_texture.getTexture())
                it->second.m_texture.destroy();
            // erase() returns the next entry; advancing the old iterator after the erase would be
            // invalid.
            it = s_fieldTextures.erase(it);
        }
        return ERROR_CODE_NONE;
    }

    // ---- System ----

    GeometrySystem::GeometrySystem()
        : SystemBase(&TypeRecordOf<GeometrySystem>())
        , m_generatorLists(CAPACITY)
        , m_displacerLists(CAPACITY)
    {
    }

    // Runs at process exit, after tear-down cleared the system, and in no fixed order with the
    // statics of this file: only the system's own lists are released here.
    GeometrySystem::~GeometrySystem()
    {
        m_generatorLists.clear();
        m_displacerLists.clear();
    }

    // The GPU resources held in statics are destroyed here because the destructor leaves them
    // alone.
    void GeometrySystem::clear()
    {
        m_generatorLists.clear();
        m_displacerLists.clear();
        for (auto& entry : s_fieldTextures)
            if (entry.second.m_texture.getTexture())
                entry.second.m_texture.destroy();
        s_fieldTextures.clear();
        s_numVerticesBuffer.destroy();
        s_triangleTableBuffer.destroy();
    }

    ErrorCode GeometrySystem::update(Scene& scene, float)
    {
        const ::Internal::DebugGroupScope updateGroup("UpdateGeometry");
        // Orphans go before either pass, so the row counts tested below already exclude the lists
        // this removes.
        System::RemoveOrphanedComponents<MeshGeneratorBase>(m_generatorLists);
        System::RemoveOrphanedComponents<MeshDisplacerBase>(m_displacerLists);

        if (m_generatorLists.m_count != 0)
        {
            const ::Internal::DebugGroupScope generatorGroup("MeshGenerators");
            for (uint row = 0; row < m_generatorLists.m_count; ++row)
            {
                GeneratorComponentList& list = m_generatorLists.m_data[row];
                // Generators of one mesh run in priority order, so the list is sorted before the
                // loop and not while it is walked.
                System::SortByPriority(list);
                for (uint i = 0; i < list.m_count; ++i)
                {
                    // The cast holds because addComponent() puts a component in this array only if
                    // its type derives from MeshGeneratorBase.
                    auto* generator = static_cast<MeshGeneratorBase*>(list.m_entries[i].m_component);
                    if (!generator->m_entity.isValid())
                        continue;
                    // A failure ends the whole update: later generators and all displacers are not
                    // run in this frame.
                    if (const ErrorCode code = generator->generate(scene); code != ERROR_CODE_NONE)
                        return REPORT_FAILED_CALL(code, "(*it2).generate(scene)");
                }
            }
        }

        if (m_displacerLists.m_count == 0)
            return ERROR_CODE_NONE;
        // Ownership lasts for one update. Ids from an earlier frame must not be matched, since
        // those meshes may have changed their chain or be gone.
        s_dissolveShaderOwners.clear();
        const ::Internal::DebugGroupScope displacerGroup("MeshDisplacers");
        for (uint row = 0; row < m_displacerLists.m_count; ++row)
        {
            ComponentList& list = m_displacerLists.m_data[row];
            // Each mesh starts from the same seed, so equal key sequences give equal hashes. The
            // combination depends on order: keys 3 then 7 generally hash differently from 7 then
            // 3.
            uint64 chainHash = CHAIN_HASH_SEED;
            uint snippetCount = 0;
            ObjectRef<Mesh> meshRef;
            System::SortByPriority(list);
            for (uint i = 0; i < list.m_count; ++i)
            {
                auto* displacer = static_cast<MeshDisplacerBase*>(list.m_entries[i].m_component);
                if (!displacer->m_entity.isValid())
                    continue;
                // The type record is compared for identity, so a type with a record of its own
                // does not count as a dissolve displacer, even if derived from it.
                if (displacer->m_typeRecord == &TypeRecordOf<DissolveMeshDisplacer>())
                {
                    chainHash = CombineChainHash(chainHash, static_cast<DissolveMeshDisplacer*>(displacer)->m_dissolveKey);
                    // One snippet for the displacer and one for each valid generator: a displacer
                    // with two valid generators followed by one with none gives (1 + 2) + (1 + 0)
                    // = 4.
                    snippetCount += 1 + displacer->countValidGenerators();
                }
                if (const ErrorCode code = displacer->displace(scene); code != ERROR_CODE_NONE)
                    return REPORT_FAILED_CALL(code, "(*it2).displace(scene)");
                // All components of a row belong to one mesh, so the last one visited names it. If
                // every displacer was skipped, the reference keeps its initial value.
                meshRef = displacer->m_entity;
            }

            const Mesh* mesh = meshRef.resolve();
            if (!mesh)
                continue;
            // Normals wait until the whole chain has run, so they are computed once, from the
            // final positions.
            if (FindUsedDynamicBlocks(mesh->m_id))
                CHECK(generateNormals(*mesh));
            if (snippetCount == 0)
                continue;
            // The first mesh with a chain compiles the shader and the later ones redirect to it.
            // If meshes 4 and 9 have equal chains, 4 is compiled and 9 gets an entry pointing at
            // 4.
            const auto owner = s_dissolveShaderOwners.find(chainHash);
            if (owner != s_dissolveShaderOwners.end())
            {
                ShareDissolveShader(mesh->m_id, owner->second);
                continue;
            }
            if (const ErrorCode code = compileDissolveShader(meshRef, snippetCount); code != ERROR_CODE_NONE)
                return REPORT_FAILED_CALL(code, "compileDissolveShader(meshRef, dissolveShaderCount)");
            // The owner is recorded after the compile succeeded, so no mesh is redirected to a
            // shader that failed to build.
            s_dissolveShaderOwners[chainHash] = mesh->m_id;
        }
        return ERROR_CODE_NONE;
    }

    // An entry with the redirect bit borrows another mesh's shader and may be pointed elsewhere;
    // an entry without it is the mesh's own shader and is left untouched.
    void GeometrySystem::ShareDissolveShader(uint meshId, uint ownerId)
    {
        if (meshId == ObjectBase::NO_ID || ownerId == ObjectBase::NO_ID)
            return;
        uint* entry = Scene::s_dissolveShaderIds.find(meshId);
        if (!entry)
        {
            entry = Scene::s_dissolveShaderIds.insert(meshId);
            if (!entry)
                return;
            *entry = ObjectBase::NO_ID;
        }
        // A newly inserted entry arrives here holding NO_ID, so it takes this branch by virtue of
        // NO_ID containing the redirect bit. Keep that in mind when changing either constant.
        if (*entry & Scene::SHADER_REDIRECT_BIT)
        {
            *entry = ownerId | Scene::SHADER_REDIRECT_BIT;
            return;
        }
        // The message appears once per process, however many meshes are refused.
        static bool s_warned = false;
        if (!s_warned)
        {
            s_warned = true;
            LOG_MESSAGE("Cannot assign a shader onto a mesh that is already dissolved (0x%x: %s)",
                        ERROR_CODE_INVALID_OPERATION, GetErrorString(ERROR_CODE_INVALID_OPERATION));
        }
    }

    // ---- Normals pass ----

    void GeometrySystem::writeMeshDispatchArgumentsItem(uint item)
    {
        NormalsPass& pass = m_normalsPass;
        const Rendering::RenderInstance& record = pass.m_records[item];
        uint firstIndex = record.m_firstIndex;
        uint baseVertex = record.m_baseVertex;
        uint indexCount = record.m_indexCount;
        // Dynamic blocks replace all three values together; mixing a dynamic index range with the
        // packed base vertex would address the wrong vertices.
        if (const Scene::DynamicMeshBlocks* blocks = FindUsedDynamicBlocks(record.m_meshId))
        {
            firstIndex = blocks->m_firstIndex;
            baseVertex = blocks->m_baseVertex;
            indexCount = blocks->m_indexCount;
        }
        const uint* streamIndex = Scene::s_meshStreamIndices.find(record.m_meshId);
        if (streamIndex)
        {
            // The atomic increment gives each item its own slot. Relaxed order is enough because
            // the slot number is all that is needed here, and the total is read after the loop.
            const uint slot = pass.m_proceduralCount.fetch_add(1, std::memory_order_relaxed);
            pass.m_proceduralEntries[slot] = glm::uvec2(item, *streamIndex);
            // For a mesh with a stream index the index count stays 0 and no dispatch command is
            // written; the item and stream index recorded above go to EncodeDispatchCommands()
            // instead.
            pass.m_shapes[item] = glm::uvec4(firstIndex, baseVertex, 0, 0);
            return;
        }
        const uint groupSize = pass.m_groupSize;
        // Triangles are rounded up to whole groups: 3000 indices are 1000 triangles, and with a
        // group size of 128 that is (1000 + 127) / 128 = 8 groups. No indices give 0 groups.
        pass.m_dispatchCommands[item] = {(indexCount / 3 + groupSize - 1) / groupSize, 1, 1};
        pass.m_shapes[item] = glm::uvec4(firstIndex, baseVertex, indexCount, 0);
    }

    // Two dispatches share one scratch range: the first sums triangle normals per vertex, the
    // second turns the sums into vertex normals. The range must be cleared before the first, and
    // the second must follow it.
    ErrorCode GeometrySystem::generateNormals(const Mesh& mesh)
    {
        using namespace Rendering;
        const ::Internal::DebugGroupScope group("GenerateNormals");
        RenderInstance record;
        Scene::PackMeshData(record, mesh);
        const Rendering::Internal::RenderStateScope renderState;

        const BufferRange dispatchCommands = RenderInterface::AllocateDispatchCommands(1);
        const BufferRange shapes = RenderInterface::AllocateConstant<Size16>();
        const Scene::DynamicMeshBlocks* blocks = FindUsedDynamicBlocks(mesh.m_id);
        const uint vertexCount = blocks ? Internal::FindVertexBlockSize(blocks->m_baseVertex) : 0;
        const uint indexCount = blocks ? blocks->m_indexCount : 0;

        // Widening to 64 bits before the multiplication keeps a large vertex count from wrapping:
        // 4 words times 2^30 vertices would be 0 in 32 bits.
        const BufferRange vertexNormals =
            GpuScratch::AllocateWords(uint64(GenerateNormalsProgram::NORMAL_SUM_WORDS) * vertexCount);
        // The range is checked first because Clear() is given its dereferenced texture. Clearing
        // matters since the sums are built up from whatever the words hold.
        ErrorCode code = Rendering::Internal::CheckRange(vertexNormals);
        if (code == ERROR_CODE_NONE)
            code = RenderInterface::Clear(*vertexNormals.m_texture, vertexNormals.m_start, vertexNormals.m_count);
        if (code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Clear(vertexNormalBuffer)");

        const Kernel& accumulate = GenerateNormalsProgram::GetAccumulateNormalsKernel();
        const Kernel& resolve = GenerateNormalsProgram::GetResolveNormalsKernel();
        // The group size is a divisor in the dispatch item, so it is held to at least 1.
        const uint groupSize = std::max(accumulate.getLocalWorkSize()[0], 1u);
        const BufferRange proceduralEntries = RenderInterface::AllocateConstantBuffer<Size8>(1);

        NormalsPass& pass = m_normalsPass;
        // This points at a local, so m_records is meaningful just until this method returns.
        pass.m_records = &record;
        pass.m_shapes = Rendering::Internal::MappedRange<glm::uvec4>(shapes);
        pass.m_dispatchCommands = Rendering::Internal::MappedRange<DispatchCommand>(dispatchCommands);
        pass.m_proceduralEntries = Rendering::Internal::MappedRange<glm::uvec2>(proceduralEntries);
        // The pass object is reused for mesh after mesh, so the count of the previous one has to
        // be reset.
        pass.m_proceduralCount.store(0, std::memory_order_relaxed);
        pass.m_groupSize = groupSize;
        if (!pass.m_shapes || !pass.m_dispatchCommands || !pass.m_proceduralEntries)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the normals pass of mesh %u", mesh.m_id);
        // There is a single record, so the loop runs item 0 alone; the job receives this and finds
        // its input in m_normalsPass.
        ThreadPool::ParallelFor(1, 64, &ThreadPool::ParallelForJob<&GeometrySystem::writeMeshDispatchArgumentsItem>,
                                this);
        // Encoding follows the loop because the procedural count, 0 or 1 here, is final only then.
        RenderPass::EncodeDispatchCommands(dispatchCommands, shapes, proceduralEntries,
                                           pass.m_proceduralCount.load(std::memory_order_relaxed), groupSize);

        VertexDataStore* store = VertexDataStore::GetInstance();
        GenerateNormalsProgram& program = s_generateNormalsProgram;
        RenderInterface::s_program = &program;
        Rendering::Internal::BindRange(program, program.m_shapeBuffer, shapes);
        // The index and vertex buffers are bound whole; the first index and base vertex in the
        // shape entry locate this mesh inside them.
        program.getParameter(program.m_indexBuffer).setBuffer(store->m_indexBuffer);
        program.getParameter(program.m_vertexBuffer).setBuffer(store->m_vertexBuffer);
        Rendering::Internal::BindRange(program, program.m_vertexNormalBuffer, vertexNormals);
        program.getParameter(program.m_proceduralMeshBuffer).setBuffer(&Scene::s_proceduralMeshBuffer);
        const uint* streamIndex = Scene::s_meshStreamIndices.find(mesh.m_id);
        // NO_ID tells the program that the mesh has no stream index.
        program.getParameter(program.m_proceduralMeshIndex).setValue(streamIndex ? *streamIndex : ObjectBase::NO_ID);
        program.getParameter(program.m_vertexCount).setValue(vertexCount);
        program.getParameter(program.m_indexCount).setValue(indexCount);

        RenderInterface::s_computePipelineState = accumulate.getComputePipelineState();
        // The group count is read from the command buffer, since for a mesh with a stream index
        // this method does not know it.
        code = RenderInterface::DispatchIndirect(dispatchCommands.m_start);
        if (code != ERROR_CODE_NONE)
        {
            program.resetBindings();
            return REPORT_FAILED_CALL(code,
                                      "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
        }
        RenderInterface::s_computePipelineState = resolve.getComputePipelineState();
        // This pass runs over vertices, not triangles, so its group count comes from vertexCount
        // and is known here.
        const uint numGroupsX = resolve.calculateNumGroupsX(vertexCount);
        code = RenderInterface::Dispatch(numGroupsX, 1, 1);
        // Bindings are reset before the result is looked at, so success and failure both leave the
        // shared program unbound.
        program.resetBindings();
        if (code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)");
        return ERROR_CODE_NONE;
    }
}
