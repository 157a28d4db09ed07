/*
 * Fills dynamic mesh storage with triangles made on the GPU, in two ways. The first samples an SDF
 * into a 3D texture and runs marching cubes over it; its triangle count comes back some frames
 * later and sizes the next storage, and earlier triangles are kept while their inputs match. The
 * second builds a quadtree around the camera on the CPU, turns its leaves into patches and
 * dispatches passes for indices, heights and vertices. Both bind global programs shared between
 * generators, so a run resets the bindings when it ends.
 */
#include "Geometry/MeshGenerators.h"

#include "Geometry/GeometrySystem.h"
#include "Geometry/MarchingCubesTables.h"
#include "Internal/DebugGroup.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/GpuAlgorithms.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/Texture.h"
#include "Rendering/VertexDataStore.h"
#include "MatrixComposition.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "ThreadPool.h"

#include <GL/glew.h>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Geometry
{
    // The field and mesh programs are shared by all procedural generators. A run must set each
    // parameter it needs and reset the bindings afterwards, because nothing here belongs to one
    // mesh.
    GenerateFieldProgram g_generateFieldProgram;
    GenerateMeshProgram g_generateMeshProgram;

    namespace
    {
        // The copy of a procedural's constant vectors into this frame's constants.
        struct ConstantCopy
        {
            const glm::uvec4* m_source;
            glm::uvec4* m_target;
        };

        // One item of the parallel copy in generate. Each item writes a different element, so the
        // items need no lock and may run in any order.
        void CopyConstantItem(ConstantCopy* copy, uint item)
        {
            copy->m_target[item] = copy->m_source[item];
        }

        // The content key of a field whose SDF reads nothing but its code, its constants and
        // volumes whose writers keep their versions: false when it reads the procedural's
        // buffers or another volume, names a cache it was given nothing for, or includes a file,
        // whose contents no key follows.
        bool FieldContentKey(const Scene::ShaderRecord& sdf, std::string& key)
        {
            const char* source = sdf.m_shader.m_source;
            // The tests on the source are plain text searches, so the words also count inside a
            // comment or a longer name. That errs towards no key, which costs a new generation but
            // never keeps an outdated field.
            if (!sdf.m_buffers.empty() || std::strstr(source, "BufferCache") || std::strstr(source, "#include") ||
                (sdf.m_volumes.empty() && std::strstr(source, "VolumeCache")))
                return false;
            // The key is the source, a zero byte, the constants' bytes, then an address and a
            // version for each volume. A C string holds no zero byte, so that byte marks where the
            // code ends and the constants begin.
            key.assign(source);
            key.push_back('\0');
            // Constants are compared as bytes, so 0.0 and -0.0 count as different; the cost is one
            // needless generation.
            key.append(reinterpret_cast<const char*>(sdf.m_parameters.data()),
                       sdf.m_parameters.size() * sizeof(glm::uvec4));
            for (const Rendering::Texture3D* volume : sdf.m_volumes)
            {
                // A volume that is missing or has version 0 cannot be followed, so the whole field
                // goes without a key. The key is then half written, and the caller must go by the
                // return value alone.
                if (!volume || volume->m_contentVersion == 0)
                    return false;
                // The address tells volumes apart and the version tells the contents of one volume
                // apart, so both are needed.
                key.append(reinterpret_cast<const char*>(&volume), sizeof(volume));
                key.append(reinterpret_cast<const char*>(&volume->m_contentVersion), sizeof(volume->m_contentVersion));
            }
            return true;
        }

        // The SDF shader of a live procedural with content, or null.
        const Scene::ShaderRecord* FindSDFShader(const ObjectRef<Procedural>& procedural)
        {
            // The procedural's id is the index of its shader record, so an id beyond the count
            // means that no record exists for it. The result points into the scene's own records
            // and is not a copy; generate uses it within one call and does not keep it.
            const Procedural* record = procedural.resolve();
            if (!record || record->m_id >= Scene::s_proceduralShaders.getCount())
                return nullptr;
            const Scene::ShaderRecord& shader = Scene::s_proceduralShaders[record->m_id];
            if (shader.m_shader.m_identifier == 0 || !shader.m_shader.m_source || shader.m_shader.m_source[0] == 0)
                return nullptr;
            return &shader;
        }

        // The tables are made by the first generation that needs them and then shared by all
        // generators. Each buffer is tested by itself, so if the second fails, the next call tries
        // only that one again. There are 256 cases because the eight corners of a cell are each
        // inside or outside, which gives 2 to the power of 8.
        ErrorCode CreateCaseTables()
        {
            using namespace Internal;
            if (!GeometrySystem::s_numVerticesBuffer.getBuffer())
                CHECK(GeometrySystem::s_numVerticesBuffer.create(256, Rendering::CPU_ACCESS_MODE_NONE, g_numVertices));
            if (!GeometrySystem::s_triangleTableBuffer.getBuffer())
                CHECK(GeometrySystem::s_triangleTableBuffer.create(256 * TRI_TABLE_STRIDE,
                                                                   Rendering::CPU_ACCESS_MODE_NONE, g_triTable));
            return ERROR_CODE_NONE;
        }
    } // namespace

    namespace Internal
    {
        // Collects the settings that shape the triangles, so that generate can compare them with
        // those of its last complete run. The SDF's code and constants are not among them: a run
        // without cached triangles compares those through m_fieldKey. A dead mesh leaves the
        // bounds at the struct's own initial values.
        GeneratorParameters PackGeneratorParameters(const ProceduralMeshGenerator& generator)
        {
            GeneratorParameters key;
            if (const Mesh* mesh = generator.m_entity.resolve())
            {
                key.m_boundsMin = mesh->m_boundsMin;
                key.m_boundsMax = mesh->m_boundsMax;
            }
            key.m_smoothNormals = generator.m_smoothNormals;
            key.m_gridResolution = generator.m_gridResolution;
            key.m_isoSurfaceThreshold = generator.m_isoSurfaceThreshold;
            return key;
        }
    }

    // ---- Programs ----

    void GenerateFieldProgram::declareParameters()
    {
        using namespace Rendering;
        // The buffer named RWSDFBuffer is bound as an image: this program writes the 3D field that
        // the mesh program then reads.
        DeclareParameter(m_constantBuffer, "ConstantBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwSDFBuffer, "RWSDFBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_sdfShader, "SDFShader", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridBias, "GridBias", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridScale, "GridScale", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridResolutionInverse, "GridResolutionInverse", SHADER_PARAMETER_ACCESS_READ);
    }

    // Groups of 4 x 4 x 4 grid points. generate divides the resolution by 4 to get its group
    // counts, so the two must change together.
    const Rendering::Kernel& GenerateFieldProgram::GetEvaluateSDFShaderKernel()
    {
        static const Rendering::Kernel s_kernel("EvaluateSDFShader", 4, 4, 4);
        return s_kernel;
    }

    void GenerateMeshProgram::declareParameters()
    {
        using namespace Rendering;
        // The same field is declared twice, because generate binds it both as a texture and as an
        // image.
        DeclareParameter(m_sdfBuffer, "SDFBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_sdfImage, "SDFImage", SHADER_PARAMETER_ACCESS_READ);
        // The cell, count and vertex index buffers are read-write since one pass of this program
        // fills them and a later one reads them.
        DeclareParameter(m_cellBuffer, "CellBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_cellCountBuffer, "CellCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_indexBuffer, "IndexBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_vertexBuffer, "VertexBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_vertexCountBuffer, "VertexCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_vertexIndexBuffer, "VertexIndexBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_numVerticesBuffer, "NumVerticesBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_triangleTableBuffer, "TriangleTableBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_asyncReadbackBuffer, "AsyncReadbackBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_proceduralMeshBuffer, "ProceduralMeshBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_gridBias, "GridBias", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridScale, "GridScale", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridResolution, "GridResolution", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_gridResolutionInverse, "GridResolutionInverse", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_isoSurfaceThreshold, "IsoSurfaceThreshold", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_proceduralMeshIndex, "ProceduralMeshIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxTriangleCount, "MaxTriangleCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_fieldDerivatives, "FieldDerivatives", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_firstIndex, "FirstIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_baseVertex, "BaseVertex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_groupSize, "GroupSize", SHADER_PARAMETER_ACCESS_READ);
    }

    // EMIT_GROUP_SIZE is also passed to the shader as GroupSize, so that the pass that writes the
    // indirect arguments and this kernel go by the same number.
    const Rendering::Kernel& GenerateMeshProgram::GetEmitTrianglesKernel()
    {
        static const Rendering::Kernel s_kernel("EmitTriangles", EMIT_GROUP_SIZE);
        return s_kernel;
    }

    // Has the group shape of the field kernel, which lets generate use one set of group counts for
    // both passes.
    const Rendering::Kernel& GenerateMeshProgram::GetEvaluateCellsKernel()
    {
        static const Rendering::Kernel s_kernel("EvaluateCells", 4, 4, 4);
        return s_kernel;
    }

    // A single invocation that registerMesh runs to write the mesh's entry in the procedural mesh
    // buffer without generating triangles.
    const Rendering::Kernel& GenerateMeshProgram::GetWriteProceduralMeshKernel()
    {
        static const Rendering::Kernel s_kernel("WriteProceduralMesh", 1);
        return s_kernel;
    }

    // A single invocation that puts the triangle count into whichever readback buffer is bound at
    // the time.
    const Rendering::Kernel& GenerateMeshProgram::GetWriteProceduralVertexCountKernel()
    {
        static const Rendering::Kernel s_kernel("WriteProceduralVertexCount", 1);
        return s_kernel;
    }

    // Runs between the cell pass and the triangle pass, and writes the dispatch command that the
    // triangle pass is started with.
    const Rendering::Kernel& GenerateMeshProgram::GetWriteMarchingCubesArgsKernel()
    {
        static const Rendering::Kernel s_kernel("WriteMarchingCubesArgs", 1);
        return s_kernel;
    }

    // ---- Generator ----

    ProceduralMeshGenerator::ProceduralMeshGenerator(const ObjectRef<Mesh>& entity, GeometrySystem* system)
        : MeshGeneratorBase(&TypeRecordOf<ProceduralMeshGenerator>(), entity, system)
    {
    }

    ProceduralMeshGenerator::~ProceduralMeshGenerator()
    {
        // Blocks held for cached triangles belong to this generator and not to the scene, so they
        // must go back to the store here.
        freeHeldBlocks();
        if (m_vertexCountBuffer.getBuffer())
            m_vertexCountBuffer.destroy();
        for (Rendering::StorageBuffer<uint>& buffer : m_readbackBuffers)
            if (buffer.getBuffer())
                buffer.destroy();
        m_procedural = ObjectRef<Procedural>();
        m_generators.clear();
    }

    // Gives back whichever of the two blocks is held and then forgets both, so a second call does
    // nothing. The two offsets are tested apart because each block is a separate allocation. With
    // no store left there is nothing to give them back to, and the fields are still reset.
    void ProceduralMeshGenerator::freeHeldBlocks()
    {
        Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
        if (store && m_heldFirstIndex != NO_BLOCK)
            store->freeIndexBlock(m_heldFirstIndex);
        if (store && m_heldBaseVertex != NO_BLOCK)
            store->freeVertexBlock(m_heldBaseVertex);
        m_heldFirstIndex = NO_BLOCK;
        m_heldBaseVertex = NO_BLOCK;
        m_heldIndexCount = 0;
        m_heldVertexCount = 0;
    }

    bool ProceduralMeshGenerator::holdsBlocks() const
    {
        return m_heldFirstIndex != NO_BLOCK && m_heldBaseVertex != NO_BLOCK;
    }

    // Finds room for count indices and as many vertices, since no vertex is shared between
    // triangles. Without cached triangles the scene allocates the blocks. With them the generator
    // holds the blocks across frames and only points the mesh's entry at them. An empty range
    // means that there was no room.
    Scene::DrawRange ProceduralMeshGenerator::acquireStorage(uint meshId, uint count)
    {
        if (!m_cacheTriangles)
        {
            // Caching may have been switched off since the last frame; blocks still held from that
            // time are given back. With none held this does nothing.
            freeHeldBlocks();
            return Scene::AllocateDynamicMeshBlocks(meshId, count, count);
        }
        // Held blocks are replaced only when they are too small. They go back before the new ones
        // are requested, so the old space can be used again, but after a failure the generator
        // holds nothing.
        if (holdsBlocks() && (m_heldIndexCount < count || m_heldVertexCount < count))
            freeHeldBlocks();
        if (!holdsBlocks())
        {
            Rendering::VertexDataStore* store = Rendering::VertexDataStore::GetInstance();
            uint firstIndex = 0;
            uint baseVertex = 0;
            if (!store || !store->allocateIndexBlock(count, firstIndex))
                return {};
            if (!store->allocateVertexBlock(count, baseVertex))
            {
                // Both blocks or neither: without this the index block would stay allocated with
                // nobody knowing its offset. The held fields are set only once both allocations
                // have succeeded.
                store->freeIndexBlock(firstIndex);
                return {};
            }
            m_heldFirstIndex = firstIndex;
            m_heldBaseVertex = baseVertex;
            m_heldIndexCount = count;
            m_heldVertexCount = count;
        }
        // Passes the held size, which may be larger than the one asked for: with 3000 indices held
        // and 1500 asked for, the entry gets 3000.
        return Scene::SetDynamicMeshBlocks(meshId, m_heldIndexCount, m_heldFirstIndex, m_heldBaseVertex);
    }

    // The cheap path for triangles that are still valid. The mesh's entry and its procedural
    // record are written again, but no field is sampled and no triangle is emitted. The count is
    // not reported, because the last generation already wrote it to every readback slot.
    ErrorCode ProceduralMeshGenerator::writeCachedMesh(uint meshId)
    {
        Scene::SetDynamicMeshBlocks(meshId, m_heldIndexCount, m_heldFirstIndex, m_heldBaseVertex);
        return registerMesh(meshId, false);
    }

    // Writes the mesh's procedural record from the count left in m_vertexCountBuffer, so a
    // generation must have filled that buffer before. With reportCount the count also goes to the
    // current readback slot, which keeps the ring supplied in frames that generate nothing.
    ErrorCode ProceduralMeshGenerator::registerMesh(uint meshId, bool reportCount)
    {
        using namespace Rendering;
        const uint streamIndex = Scene::AcquireMeshStreamIndex(meshId);
        const ::Internal::DebugGroupScope group("WriteProceduralMesh");
        const Rendering::Internal::RenderStateScope renderState;
        GenerateMeshProgram& program = g_generateMeshProgram;
        RenderInterface::s_program = &program;
        program.getParameter(program.m_vertexCountBuffer).setBuffer(&m_vertexCountBuffer);
        program.getParameter(program.m_proceduralMeshIndex).setValue(streamIndex);
        program.getParameter(program.m_proceduralMeshBuffer).setBuffer(&Scene::s_proceduralMeshBuffer);
        // The slot is the one for the ring index as generate's read left it, so that read must
        // come before this call.
        if (reportCount)
            program.getParameter(program.m_asyncReadbackBuffer)
                .setBuffer(&m_readbackBuffers[m_readback.m_ringIndex % FRAME_POOL_COUNT]);
        // The second entry is null when no count is reported, and the loop skips it. Both kernels
        // share the bindings made above.
        const Kernel* kernels[] = {&GenerateMeshProgram::GetWriteProceduralMeshKernel(),
                                   reportCount ? &GenerateMeshProgram::GetWriteProceduralVertexCountKernel() : nullptr};
        for (const Kernel* kernel : kernels)
        {
            if (!kernel)
                continue;
            RenderInterface::s_computePipelineState = kernel->getComputePipelineState();
            if (const ErrorCode code = RenderInterface::Dispatch(1, 1, 1); code != ERROR_CODE_NONE)
            {
                // The program is shared, so its bindings are dropped on failure as well as on
                // success.
                program.resetBindings();
                return REPORT_FAILED_CALL(code, "Rendering::RenderInterface::Dispatch(1, 1, 1)");
            }
        }
        program.resetBindings();
        return ERROR_CODE_NONE;
    }

    // Tries the cheapest way first: nothing for empty input, then the cached triangles, then the
    // triangles of an unchanged field, and only then the full run of field, cells and triangles.
    // The keys are stored at the very end, so a run that fails part of the way is never taken for
    // a finished one.
    ErrorCode ProceduralMeshGenerator::generate(Scene&)
    {
        using namespace Rendering;
        const Mesh* mesh = m_entity.resolve();
        const Scene::ShaderRecord* sdf = FindSDFShader(m_procedural);
        const glm::uvec3 resolution = m_gridResolution;
        // Bounds must have a positive size on all three axes. This also protects the divisions by
        // the extent and the resolution further down. Such input counts as success with no
        // triangles, and the required count is cleared so that an old one does not enlarge the
        // storage.
        if (!mesh || !sdf || glm::any(glm::lessThanEqual(mesh->m_boundsMax, mesh->m_boundsMin)) ||
            resolution.x == 0 || resolution.y == 0 || resolution.z == 0)
        {
            m_requiredTriangleCount = 0;
            return ERROR_CODE_NONE;
        }

        // The cell list and the vertex indices are single storage blocks of one word per grid
        // point: a grid whose block GL cannot address fails before any storage is taken.
        const uint64 pointCount = uint64(resolution.x) * resolution.y * resolution.z;
        // Computed in 64 bits: a grid of 1024 x 1024 x 1024 points needs 4294967296 bytes, one
        // more than the largest 32-bit number.
        if (pointCount * sizeof(uint) > Rendering::GetMaxStorageBlockSize())
        {
            m_requiredTriangleCount = 0;
            LOG_ONCE("Cannot generate a procedural mesh on a %ux%ux%u grid: its cell list exceeds the %llu bytes of a "
                     "storage block (0x%x: %s)",
                     resolution.x, resolution.y, resolution.z, (unsigned long long)Rendering::GetMaxStorageBlockSize(),
                     ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            return ERROR_CODE_OUT_OF_MEMORY;
        }

        // The count comes from a run some frames back, so reading it does not wait for the GPU. It
        // is used only once the ring has gone through all its slots; before that, the slot being
        // read may not hold a count yet, and the old requirement stands.
        const uint readback = m_readback.read(m_readbackBuffers);
        if (m_readback.m_ringIndex != AsyncReadback<uint>::NOT_STARTED && m_readback.m_ringIndex >= FRAME_POOL_COUNT)
            m_requiredTriangleCount = readback;
        // Capacity grows by half, rounded up, or straight to the required count if that is more.
        // From 1000, a need of 1200 gives 1500 and a need of 4000 gives 4000. The spare room keeps
        // a slowly growing mesh from getting new storage every frame. It does not shrink here when
        // fewer triangles are needed.
        if (m_triangleCapacity < m_requiredTriangleCount)
        {
            const uint64 grown = uint64(m_triangleCapacity) + (uint64(m_triangleCapacity) + 1) / 2;
            m_triangleCapacity = grown > m_requiredTriangleCount ? uint(std::min<uint64>(grown, 0xFFFFFFFFu))
                                                                 : m_requiredTriangleCount;
        }
        const uint capacity = m_triangleCapacity;

        // The cached triangles stand only if the settings match and both blocks hold three entries
        // per triangle of the present capacity. If a late count has raised the capacity, the test
        // fails and the mesh is generated again with more room. The 3ull keeps the product in 64
        // bits.
        if (m_cacheTriangles && holdsBlocks() && Internal::PackGeneratorParameters(*this) == m_cacheKey &&
            uint64(m_heldIndexCount) >= 3ull * capacity && uint64(m_heldVertexCount) >= 3ull * capacity)
            return writeCachedMesh(mesh->m_id);

        // An entry of the mesh's dynamic blocks at this point was used at the last frame too, and
        // so was generated or kept at every frame since the key's generation. A grown capacity
        // gets new blocks (they are made before the old ones are given back), so the same blocks
        // also mean the same capacity.
        std::string fieldKey;
        // The key serves only generators that do not cache their triangles. The entry is looked up
        // before acquireStorage, which works on that same entry, and blocksKept saves the answer
        // as a plain value.
        const bool keyed = !m_cacheTriangles && FieldContentKey(*sdf, fieldKey);
        const Scene::DynamicMeshBlocks* entry = keyed ? Scene::s_dynamicMeshBlocks.find(mesh->m_id) : nullptr;
        const bool blocksKept = entry && entry->m_ownsBlocks;

        const uint64 storageCount64 = 3ull * capacity;
        // Three indices per triangle must fit in 32 bits. A capacity of 1431655765 gives exactly
        // 4294967295 and still fits; one triangle more gives 0 here, which then takes the same
        // path as failed storage.
        const uint storageCount = storageCount64 <= 0xFFFFFFFFu ? uint(storageCount64) : 0;
        const Scene::DrawRange blocks =
            storageCount != 0 ? acquireStorage(mesh->m_id, storageCount) : Scene::DrawRange{};
        // Everything must match: the field's content, the settings, and the very blocks that the
        // last run filled. Then the triangles are still in place and only the mesh's record is
        // written. The count is reported, since without cached triangles the ring goes on reading
        // a slot each frame.
        if (keyed && blocksKept && blocks.m_indexCount != 0 && !m_fieldKey.empty() && fieldKey == m_fieldKey &&
            blocks.m_firstIndex == m_fieldFirstIndex && blocks.m_baseVertex == m_fieldBaseVertex &&
            Internal::PackGeneratorParameters(*this) == m_cacheKey)
            return registerMesh(mesh->m_id, true);
        // Cleared before any new work. If a step below fails, the key stays empty, and the next
        // frame cannot take half-written blocks for a finished field.
        m_fieldKey.clear();
        // Covers a failed allocation as well as a count that did not fit. The caller sees success,
        // so the update goes on without this mesh's triangles.
        if (blocks.m_indexCount == 0)
        {
            // Tried again every frame, said once until it succeeds.
            if (!m_storageFailureLogged)
                LOG_MESSAGE("Failed to allocate procedural mesh with %u triangles (0x%x: %s)", capacity,
                            ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            m_storageFailureLogged = true;
            return ERROR_CODE_NONE;
        }
        m_storageFailureLogged = false;

        const uint streamIndex = Scene::AcquireMeshStreamIndex(mesh->m_id);
        const Rendering::Internal::RenderStateScope renderState;
        GenerateFieldProgram& fieldProgram = g_generateFieldProgram;
        GenerateMeshProgram& meshProgram = g_generateMeshProgram;
        // Both programs may have bindings by the time something fails, so both are reset. The line
        // is an argument because __LINE__ written in here would give the lambda's line and not the
        // caller's.
        const auto fail = [&](ErrorCode code, uint line, const char* text) {
            meshProgram.resetBindings();
            fieldProgram.resetBindings();
            return ReportError(code, __FILE__, line, "`%s' failed", text);
        };

        const glm::vec3 boundsMin = mesh->m_boundsMin;
        const glm::vec3 extent = mesh->m_boundsMax - mesh->m_boundsMin;
        const glm::vec3 resolutionInverse = 1.0f / glm::vec3(resolution);
        // Rounded up so that a partly filled group still runs: 32 points take 8 groups and 33 take
        // 9.
        const uint groupsX = (resolution.x + 3) / 4;
        const uint groupsY = (resolution.y + 3) / 4;
        const uint groupsZ = (resolution.z + 3) / 4;

        // Field pass.
        Texture3D& field = Internal::AcquireFieldTexture(resolution.x, resolution.y, resolution.z);
        // A field without constants skips the allocation, the copy and the binding alike.
        const uint constantCount = uint(sdf->m_parameters.size());
        BufferRange constants;
        if (constantCount != 0)
        {
            constants = RenderInterface::AllocateConstantBuffer<Size16>(constantCount);
            ConstantCopy copy{sdf->m_parameters.data(), Rendering::Internal::MappedRange<glm::uvec4>(constants)};
            // The range must be mapped before the copy starts, because the items write straight
            // into it.
            if (!copy.m_target)
                return fail(ERROR_CODE_OUT_OF_MEMORY, __LINE__, "Rendering::RenderInterface::AllocateConstantBuffer");
            // copy lives on this stack frame, so the parallel loop has to be finished before the
            // block ends.
            ThreadPool::ParallelFor(constantCount, 64, &ThreadPool::ParallelForJob<&CopyConstantItem>, &copy);
        }
        // Must come before the two copies below, which take the caches it fills for this
        // procedural, and before the dispatch that reads them.
        Scene::CacheProceduralBuffers(m_procedural);
        // The programs bind the caches from the shared resources.
        Program::SharedResources& shared = Program::s_sharedResources;
        std::copy(std::begin(Scene::s_bufferCache), std::end(Scene::s_bufferCache), shared.m_bufferCache);
        std::copy(std::begin(Scene::s_volumeCache), std::end(Scene::s_volumeCache), shared.m_volumeCache);

        RenderInterface::s_program = &fieldProgram;
        RenderInterface::s_computePipelineState =
            GenerateFieldProgram::GetEvaluateSDFShaderKernel().getComputePipelineState();
        if (constantCount != 0)
            Rendering::Internal::BindRange(fieldProgram, fieldProgram.m_constantBuffer, constants);
        fieldProgram.getParameter(fieldProgram.m_rwSDFBuffer).setImage(&field);
        // setShader takes a pointer that is not const, while the record was looked up as const,
        // hence the cast.
        fieldProgram.getParameter(fieldProgram.m_sdfShader).setShader(const_cast<Shader*>(&sdf->m_shader));
        // The first sample lies half a cell inside the bounds, so that the samples sit at cell
        // centres. With bounds from 0 to 2 and 4 cells the bias is 0 + 0.5 * 2 / 4 = 0.25, and the
        // samples follow at 0.75, 1.25 and 1.75.
        fieldProgram.getParameter(fieldProgram.m_gridBias).setValue(boundsMin + 0.5f * extent * resolutionInverse);
        fieldProgram.getParameter(fieldProgram.m_gridScale).setValue(extent);
        fieldProgram.getParameter(fieldProgram.m_gridResolutionInverse).setValue(resolutionInverse);
        {
            const ::Internal::DebugGroupScope group("EvaluateSDF");
            if (const ErrorCode code = RenderInterface::Dispatch(groupsX, groupsY, groupsZ); code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, numGroupsZ)");
        }

        // Mesh pass setup.
        const BufferRange dispatchCommand = RenderInterface::AllocateDispatchCommands(1);
        // One word per grid point, for the cells found and for the vertex indices. These ranges
        // are scratch for this run, unlike m_vertexCountBuffer, which has to last.
        const BufferRange cells = GpuScratch::Allocate<Size4>(uint(pointCount));
        const BufferRange cellCount = GpuScratch::Allocate<Size4>(1);
        const BufferRange cellFirstVertices = GpuScratch::Allocate<Size4>(uint(pointCount));
        // All four ranges are checked together before any is bound.
        for (const BufferRange* range : {&dispatchCommand, &cells, &cellCount, &cellFirstVertices})
            if (const ErrorCode code = Rendering::Internal::CheckRange(*range); code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "Rendering::GpuScratch::Allocate");
        // Made once and kept with the generator, since registerMesh reads the count again in later
        // frames that generate nothing.
        if (!m_vertexCountBuffer.getBuffer())
            if (const ErrorCode code = m_vertexCountBuffer.create(VERTEX_COUNT_ELEMENTS); code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "m_vertexCountBuffer.create(1)");
        if (const ErrorCode code = CreateCaseTables(); code != ERROR_CODE_NONE)
            return fail(code, __LINE__, "CreateCaseTables()");

        VertexDataStore* store = VertexDataStore::GetInstance();
        GenerateMeshProgram& program = meshProgram;
        const float step = 0.1f * std::max(extent.x, std::max(extent.y, extent.z));
        // The cell and triangle passes see the current slot only; with cached triangles the others
        // are filled at the end.
        StorageBuffer<uint>& readbackSlot = m_readbackBuffers[m_readback.m_ringIndex % FRAME_POOL_COUNT];
        RenderInterface::s_program = &program;
        program.getParameter(program.m_sdfBuffer).setTexture(&field);
        program.getParameter(program.m_sdfImage).setImage(&field);
        Rendering::Internal::BindRange(program, program.m_cellBuffer, cells);
        Rendering::Internal::BindRange(program, program.m_cellCountBuffer, cellCount);
        program.getParameter(program.m_indexBuffer).setBuffer(store->m_indexBuffer);
        program.getParameter(program.m_vertexBuffer).setBuffer(store->m_vertexBuffer);
        program.getParameter(program.m_vertexCountBuffer).setBuffer(&m_vertexCountBuffer);
        Rendering::Internal::BindRange(program, program.m_vertexIndexBuffer, cellFirstVertices);
        program.getParameter(program.m_numVerticesBuffer).setBuffer(&GeometrySystem::s_numVerticesBuffer);
        program.getParameter(program.m_triangleTableBuffer).setBuffer(&GeometrySystem::s_triangleTableBuffer);
        program.getParameter(program.m_asyncReadbackBuffer).setBuffer(&readbackSlot);
        program.getParameter(program.m_proceduralMeshBuffer).setBuffer(&Scene::s_proceduralMeshBuffer);
        Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommand);
        // The mesh pass gets the corner of the bounds itself, without the half cell that the field
        // pass adds.
        program.getParameter(program.m_gridBias).setValue(boundsMin);
        program.getParameter(program.m_gridScale).setValue(extent);
        program.getParameter(program.m_gridResolution).setValue(resolution);
        program.getParameter(program.m_gridResolutionInverse).setValue(resolutionInverse);
        program.getParameter(program.m_isoSurfaceThreshold).setValue(m_isoSurfaceThreshold);
        program.getParameter(program.m_proceduralMeshIndex).setValue(streamIndex);
        // Tells the shader how many triangles the blocks were sized for; it must be the capacity
        // that storageCount was computed from.
        program.getParameter(program.m_maxTriangleCount).setValue(capacity);
        // With equal resolutions the offset is the same length in space on each axis. For an
        // extent of (2, 1, 1) and 10 cells per axis, step is 0.2, which gives 0.2 * 0.1 / 2 = 0.01
        // on x and 0.02 on y. Multiplied by the extent, both are 0.02.
        program.getParameter(program.m_fieldDerivatives).setValue(step * resolutionInverse / extent);
        program.getParameter(program.m_firstIndex).setValue(blocks.m_firstIndex);
        program.getParameter(program.m_baseVertex).setValue(blocks.m_baseVertex);
        program.getParameter(program.m_groupSize).setValue(GenerateMeshProgram::EMIT_GROUP_SIZE);

        {
            const ::Internal::DebugGroupScope group("EvaluateCells");
            // Both counters must start from 0 before the cells are evaluated: the first lies in
            // scratch memory with unknown content, the second still holds the last generation's
            // count.
            if (const ErrorCode code = RenderInterface::Clear(*cellCount.m_texture, cellCount.m_start, 1);
                code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "Rendering::RenderInterface::Clear(cellCountBuffer)");
            if (const ErrorCode code = RenderInterface::Clear(m_vertexCountBuffer); code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "Rendering::RenderInterface::Clear(m_vertexCountBuffer)");
            RenderInterface::s_computePipelineState =
                GenerateMeshProgram::GetEvaluateCellsKernel().getComputePipelineState();
            if (const ErrorCode code = RenderInterface::Dispatch(groupsX, groupsY, groupsZ); code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, numGroupsZ)");
        }

        {
            const ::Internal::DebugGroupScope group("EmitTriangles");
            // The CPU does not know how many cells have triangles, so this pass writes the size of
            // the next dispatch on the GPU.
            RenderInterface::s_computePipelineState =
                GenerateMeshProgram::GetWriteMarchingCubesArgsKernel().getComputePipelineState();
            if (const ErrorCode code = RenderInterface::Dispatch(1, 1, 1); code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "Rendering::RenderInterface::Dispatch(1, 1, 1)");
            // The command is read as indirect arguments next: it must not stay bound for writing.
            Rendering::Internal::RedeclareParameter(program.getParameter(program.m_dispatchCommandBuffer));
            // The switch must be set before the pipeline is fetched, because it takes part in
            // choosing the pipeline. It lasts until the end of this block and so covers the
            // dispatch.
            const Rendering::Internal::SwitchScope flatNormals(GeometrySystem::s_useFlatNormals, !m_smoothNormals);
            RenderInterface::s_computePipelineState =
                GenerateMeshProgram::GetEmitTrianglesKernel().getComputePipelineState();
            if (const ErrorCode code = RenderInterface::DispatchIndirect(dispatchCommand.m_start);
                code != ERROR_CODE_NONE)
                return fail(code, __LINE__,
                            "Rendering::RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
        }

        // Frames that reuse cached triangles report no count, so the slots have to be filled now;
        // otherwise the ring would later deliver counts from older generations.
        if (m_cacheTriangles)
        {
            // Every slot gets this generation's count, and the ring starts over: the count read
            // five frames from now is this one whichever slot it comes from.
            RenderInterface::s_computePipelineState =
                GenerateMeshProgram::GetWriteProceduralVertexCountKernel().getComputePipelineState();
            // The current slot was bound during the passes above, so it is left out here.
            const uint current = m_readback.m_ringIndex % FRAME_POOL_COUNT;
            for (uint k = 0; k < FRAME_POOL_COUNT; ++k)
            {
                if (k == current)
                    continue;
                program.getParameter(program.m_asyncReadbackBuffer).setBuffer(&m_readbackBuffers[k]);
                if (const ErrorCode code = RenderInterface::Dispatch(1, 1, 1); code != ERROR_CODE_NONE)
                    return fail(code, __LINE__, "Rendering::RenderInterface::Dispatch(1, 1, 1)");
            }
            m_readback.m_ringIndex = AsyncReadback<uint>::NOT_STARTED;
        }

        meshProgram.resetBindings();
        fieldProgram.resetBindings();
        // Taken only after the last dispatch has succeeded, so the key describes triangles that
        // are really in the blocks.
        m_cacheKey = Internal::PackGeneratorParameters(*this);
        if (keyed)
        {
            // Key and block offsets are stored together: the same field in other blocks would
            // still need to be generated. The move leaves fieldKey unusable, and nothing reads it
            // after this.
            m_fieldKey = std::move(fieldKey);
            m_fieldFirstIndex = blocks.m_firstIndex;
            m_fieldBaseVertex = blocks.m_baseVertex;
        }
        return ERROR_CODE_NONE;
    }
}

// ---- Terrain ----

namespace Geometry
{
    GenerateTerrainProgram g_generateTerrainProgram;
    // Shared by all terrain generators and created by the first generate that gets past its
    // storage. It is bound when a terrain has neither a height map nor generators.
    Rendering::Shader TerrainMeshGenerator::s_defaultTerrainShader;

    namespace
    {
        constexpr const char* DEFAULT_TERRAIN_SOURCE = "float main(in vec2 uv)\r\n{\r\n    return 0.0f;\r\n}\r\n";
        // Image and Scale are the names of the two height bindings, which the merger ties to their
        // values. Image is written as an integer, so the shader takes its bits back with
        // floatBitsToUint. The generated main relies on GetHeightScale being defined by this
        // snippet.
        constexpr const char* DEFAULT_HEIGHT_SOURCE = "float GetHeightScale()\r\n"
                                                      "{\r\n"
                                                      "    return Scale;\r\n"
                                                      "}\r\n"
                                                      "\r\n"
                                                      "void main(inout vec3 uvw, inout vec4 color)\r\n"
                                                      "{\r\n"
                                                      "    color = Sample(floatBitsToUint(Image), uvw.xy);\r\n"
                                                      "}\r\n";
        // Positions in m_heightBindings; the constructor names the entries and buildTerrainShader
        // writes their values through the same constants.
        constexpr uint HEIGHT_IMAGE = 0;
        constexpr uint HEIGHT_SCALE = 1;
        constexpr float RADIANS_TO_DEGREES = 57.295776f;

        using Procedurals::Internal::AppendNumbered;

        // A leaf's neighbour may have been refined: a child that lies against the leaf's side and
        // covers all of it stands closer.
        bool TouchesAndCovers(const TerrainMeshGenerator::QuadtreeNode& child,
                              const TerrainMeshGenerator::QuadtreeNode& leaf)
        {
            // Exact comparison of floats works because neighbouring nodes get their edges from the
            // same halvings. For a leaf over 0 to 1 on both axes, a node over x 1 to 2 and z 0 to
            // 1 qualifies; one over x 1 to 2 and z 0 to 0.5 touches but covers only half the side.
            const bool sharesXEdge = leaf.m_minX == child.m_maxX || leaf.m_maxX == child.m_minX;
            const bool sharesZEdge = leaf.m_minZ == child.m_maxZ || leaf.m_maxZ == child.m_minZ;
            return (sharesXEdge && child.m_minZ <= leaf.m_minZ && child.m_maxZ >= leaf.m_maxZ) ||
                   (sharesZEdge && child.m_minX <= leaf.m_minX && child.m_maxX >= leaf.m_maxX);
        }

        // Finds how fine the terrain is across one side of the leaf. It walks down from the given
        // neighbour as long as a child covers the whole side, so it stops at a node no smaller
        // than the leaf. At the terrain's border there is no neighbour, and the leaf's own level
        // is returned, which counts as no difference.
        uint FindNeighbourLevel(const TerrainMeshGenerator::QuadtreeNode* neighbour,
                                const TerrainMeshGenerator::QuadtreeNode& leaf)
        {
            if (!neighbour)
                return leaf.m_level;
            // Testing the first child is enough, because splitLeaf sets all four or none. The flag
            // ends the walk when no child covers the side, which happens once the children are
            // smaller than the leaf.
            for (bool descended = true; descended && neighbour->m_children[0];)
            {
                descended = false;
                for (const TerrainMeshGenerator::QuadtreeNode* child : neighbour->m_children)
                    if (TouchesAndCovers(*child, leaf))
                    {
                        neighbour = child;
                        descended = true;
                        break;
                    }
            }
            return neighbour->m_level;
        }

    } // namespace

    void GenerateTerrainProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_patchLodBuffer, "PatchLodBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_patchFlagsBuffer, "PatchFlagsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_patchMinBoundsBuffer, "PatchMinBoundsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_patchMaxBoundsBuffer, "PatchMaxBoundsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_terrainConstantBuffer, "TerrainConstantBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Read-write because the height pass fills it and the vertex pass reads it.
        DeclareParameter(m_patchHeightBuffer, "PatchHeightBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_indexBuffer, "IndexBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_vertexBuffer, "VertexBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_terrainShader, "TerrainShader", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_firstIndex, "FirstIndex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_baseVertex, "BaseVertex", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_patchCount, "PatchCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_patchSize, "PatchSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_minBounds, "MinBounds", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxBounds, "MaxBounds", SHADER_PARAMETER_ACCESS_READ);
    }

    // This kernel and the next two run in groups of 64, the number that dispatchPatches rounds up
    // to and divides by.
    const Rendering::Kernel& GenerateTerrainProgram::GetGeneratePatchIndicesKernel()
    {
        static const Rendering::Kernel s_kernel("GeneratePatchIndices", 64);
        return s_kernel;
    }

    const Rendering::Kernel& GenerateTerrainProgram::GetGeneratePatchHeightsKernel()
    {
        static const Rendering::Kernel s_kernel("GeneratePatchHeights", 64);
        return s_kernel;
    }

    const Rendering::Kernel& GenerateTerrainProgram::GetGeneratePatchVerticesKernel()
    {
        static const Rendering::Kernel s_kernel("GeneratePatchVertices", 64);
        return s_kernel;
    }

    TerrainMeshGenerator::TerrainMeshGenerator(const ObjectRef<Mesh>& entity, GeometrySystem* system)
        : MeshGeneratorBase(&TypeRecordOf<TerrainMeshGenerator>(), entity, system)
    {
        m_heightShader.create(DEFAULT_HEIGHT_SOURCE, "main");
        // If the table cannot be allocated it does not have two entries, and buildTerrainShader
        // tests for that before it writes values.
        if (m_heightBindings.allocate(2))
        {
            Procedurals::Internal::SetBindingName(m_heightBindings.m_entries[HEIGHT_IMAGE], "Image");
            Procedurals::Internal::SetBindingName(m_heightBindings.m_entries[HEIGHT_SCALE], "Scale");
        }
        // The snippet points at members of this same object, so a copied or moved generator would
        // go on pointing into the old one.
        m_heightSnippet = {&m_heightShader, &m_heightBindings, nullptr};
    }

    TerrainMeshGenerator::~TerrainMeshGenerator()
    {
        m_heightBindings.release();
        if (m_heightShader.m_identifier != 0)
            m_heightShader.destroy();
        m_shaderSource.clear();
        m_shaderSource.shrink_to_fit();
        m_patches.clear();
        m_patches.shrink_to_fit();
        m_texture = ObjectRef<Texture>();
        m_generators.clear();
    }

    // Brings the camera into the terrain's own frame, refines a quadtree against it from scratch,
    // and flattens the leaves into m_patches. The tree lives only during this call.
    void TerrainMeshGenerator::buildPatches(const glm::mat4& meshMatrix, const glm::vec3& cameraPosition)
    {
        // The terrain frame keeps the mesh's horizontal placement and drops its vertical scale,
        // which the height range below carries instead.
        glm::vec3 scale(0.0f);
        glm::vec3 axes[3];
        // The length of each column is the scale on that axis, and dividing by it leaves the pure
        // rotation. A column of length 0 is kept as it is, to avoid dividing by zero.
        for (int i = 0; i < 3; ++i)
        {
            const glm::vec3 column(meshMatrix[i]);
            scale[i] = glm::length(column);
            axes[i] = scale[i] != 0.0f ? column / scale[i] : column;
        }
        // Reads the three angles back out of the rotation axes and turns them into degrees, the
        // unit in which the frame is composed below.
        const glm::vec3 rotation =
            glm::vec3(std::atan2(axes[1][2], axes[2][2]),
                      std::atan2(-axes[0][2], std::sqrt(axes[1][2] * axes[1][2] + axes[2][2] * axes[2][2])),
                      std::atan2(axes[0][1], axes[0][0])) *
            RADIANS_TO_DEGREES;
        const glm::mat4 frame =
            RecomposeMatrixFromComponents(glm::vec3(meshMatrix[3]), rotation, glm::vec3(scale.x, 1.0f, scale.z));

        const float sy = scale.y;
        const float low = std::min(m_heightScale, 0.0f);
        const float high = std::max(m_heightScale, 0.0f);
        m_yA = sy * (sy > 0.0f ? low : high);
        m_yB = sy * (sy > 0.0f ? high : low);
        // Inverted in doubles to keep precision far from the origin. The result is in the units of
        // the nodes' bounds, so distances and node sizes can be compared directly.
        m_camera = glm::dvec3(glm::inverse(glm::dmat4(frame)) * glm::dvec4(glm::dvec3(cameraPosition), 1.0));

        QuadtreeNode root;
        root.m_minX = TERRAIN_MIN;
        root.m_minZ = TERRAIN_MIN;
        root.m_maxX = TERRAIN_MAX;
        root.m_maxZ = TERRAIN_MAX;
        m_leafCount = 1;
        QuadtreeNode* const none[4] = {};
        // One pass is not enough, since a leaf may have to wait for a coarser neighbour. The last
        // pass splits nothing, and so every leaf's packed neighbour levels are computed against
        // the final tree. Without that pass, levels written before a later split would be out of
        // date.
        while (refine(root, none))
        {
        }

        m_patches.clear();
        collectPatches(root);
        // The root is a local variable and only its descendants come from the free list, so only
        // those are released.
        releaseChildren(root);
    }

    // Visits the whole tree once and returns whether any leaf was split. The neighbours come from
    // the parent and may be larger than the node, or null at the border.
    bool TerrainMeshGenerator::refine(QuadtreeNode& node, QuadtreeNode* const neighbours[4])
    {
        QuadtreeNode* const* c = node.m_children;
        if (c[0])
        {
            node.m_neighbourLevels = 0;
            QuadtreeNode* const front = neighbours[SIDE_FRONT];
            QuadtreeNode* const left = neighbours[SIDE_LEFT];
            QuadtreeNode* const right = neighbours[SIDE_RIGHT];
            QuadtreeNode* const back = neighbours[SIDE_BACK];
            // Each list is in the order front, left, right, back, which must match the SIDE_
            // constants. Children 0 and 1 lie at low z, 2 and 3 at high z, with the lower x first.
            // So child 0 has child 1 on its right and child 2 behind it, and takes the other two
            // from the parent.
            QuadtreeNode* const around0[4] = {front, left, c[1], c[2]};
            QuadtreeNode* const around1[4] = {front, c[0], right, c[3]};
            QuadtreeNode* const around2[4] = {c[0], left, c[3], back};
            QuadtreeNode* const around3[4] = {c[1], c[2], right, back};
            // The call stands before the || in these lines, so that each child is visited even
            // when an earlier one has split already.
            bool split = refine(*c[0], around0);
            split = refine(*c[1], around1) || split;
            split = refine(*c[2], around2) || split;
            split = refine(*c[3], around3) || split;
            return split;
        }

        uint packed = 0;
        bool neighbourTooCoarse = false;
        for (uint side = 0; side < 4; ++side)
        {
            const uint neighbourLevel = FindNeighbourLevel(neighbours[side], node);
            // Only a coarser neighbour counts; a finer or equal one gives 0. The limit of 255
            // keeps the value within its byte.
            const uint difference = node.m_level > neighbourLevel ? std::min(node.m_level - neighbourLevel, 255u) : 0u;
            neighbourTooCoarse = neighbourTooCoarse || difference >= MAX_LEVEL_DIFFERENCE;
            // One byte per side, with side 0 in the highest. A difference of 1 on sides 0 and 2
            // gives 0x01000100.
            packed |= difference << (24 - 8 * side);
        }
        node.m_neighbourLevels = packed;

        // A leaf that has been decided is not tested again in later passes. That is sound because
        // the camera does not move while the tree is built.
        if (!node.m_splitPending || node.m_level >= m_maxLodCount)
        {
            node.m_splitPending = false;
            return false;
        }
        // Kept pending: once the neighbours are refined, a later pass may split it.
        if (neighbourTooCoarse)
            return false;

        // Half of the node's longer side, which stands for its size in the test below.
        const double half = std::max((double(node.m_maxX) - node.m_minX) / 2.0, (double(node.m_maxZ) - node.m_minZ) / 2.0);
        const glm::dvec3 q = m_camera;
        // The distance from the camera to the node's rectangle along x, which is 0 when the camera
        // is above or below it; z is treated the same way.
        const double dx = q.x > node.m_maxX ? q.x - node.m_maxX : (q.x < node.m_minX ? node.m_minX - q.x : 0.0);
        const double dz = q.z > node.m_maxZ ? q.z - node.m_maxZ : (q.z < node.m_minZ ? node.m_minZ - q.z : 0.0);
        const double dy = q.y > m_yA ? q.y - m_yA : (m_yB > q.y ? m_yB - q.y : 0.0);
        // The lower limit avoids a division by zero when the camera touches the node.
        const double dist = std::max(std::sqrt(dx * dx + dy * dy + dz * dz), 0.001);
        // The node splits when its size relative to its distance reaches the threshold. A half
        // size of 0.5 at distance 1 gives 0.5 * 100 * 0.03125 = 1.5625, which splits at a
        // threshold of 1; at distance 2 it gives 0.78125 and stays whole.
        if ((half / dist) * 100.0 * 0.03125 < double(m_lodThreshold))
        {
            node.m_splitPending = false;
            return false;
        }
        node.m_splitPending = false;
        return splitLeaf(node);
    }

    // Replaces one leaf by four at the next level, or returns false and leaves it a leaf. The
    // caller has already cleared the pending mark, so a refused split is not tried again during
    // this build.
    bool TerrainMeshGenerator::splitLeaf(QuadtreeNode& leaf)
    {
        const float centreX = 0.5f * (leaf.m_minX + leaf.m_maxX);
        const float centreZ = 0.5f * (leaf.m_minZ + leaf.m_maxZ);
        // Past float precision the children would repeat their parent forever; past the patch
        // limit the terrain cannot be stored. Either way the tree stops growing here.
        const bool divisible = centreX > leaf.m_minX && centreX < leaf.m_maxX && centreZ > leaf.m_minZ &&
                               centreZ < leaf.m_maxZ;
        if (!divisible || m_leafCount > MAX_PATCH_COUNT)
            return false;
        const float bounds[4][4] = {{leaf.m_minX, leaf.m_minZ, centreX, centreZ},
                                    {centreX, leaf.m_minZ, leaf.m_maxX, centreZ},
                                    {leaf.m_minX, centreZ, centreX, leaf.m_maxZ},
                                    {centreX, centreZ, leaf.m_maxX, leaf.m_maxZ}};
        // The children are collected here and attached only when all four exist, because elsewhere
        // the first pointer alone decides whether a node is a leaf.
        QuadtreeNode* children[4] = {};
        for (uint i = 0; i < 4; ++i)
        {
            children[i] = FreeList<QuadtreeNode>::Allocate();
            if (!children[i])
            {
                // Gives back the children made so far, so that a failed allocation leaves neither
                // a leak nor a half-split node.
                for (uint k = 0; k < i; ++k)
                    FreeList<QuadtreeNode>::Delete(children[k]);
                return false;
            }
            children[i]->m_level = leaf.m_level + 1;
            children[i]->m_minX = bounds[i][0];
            children[i]->m_minZ = bounds[i][1];
            children[i]->m_maxX = bounds[i][2];
            children[i]->m_maxZ = bounds[i][3];
        }
        std::copy(std::begin(children), std::end(children), leaf.m_children);
        // Four new leaves take the place of one, so the count rises by three.
        m_leafCount += 3;
        return true;
    }

    // Walks the tree depth first and stores only the leaves. A patch's place in this list is its
    // index in the four buffers that dispatchPatches fills.
    void TerrainMeshGenerator::collectPatches(const QuadtreeNode& node)
    {
        if (!node.m_children[0])
        {
            m_patches.push_back({node.m_level, node.m_neighbourLevels, node.m_minX, node.m_minZ, node.m_maxX, node.m_maxZ});
            return;
        }
        for (const QuadtreeNode* child : node.m_children)
            collectPatches(*child);
    }

    void TerrainMeshGenerator::releaseChildren(QuadtreeNode& node)
    {
        for (QuadtreeNode*& child : node.m_children)
        {
            if (!child)
                continue;
            // The descendants go first, because their pointers are lost once the child is deleted.
            // Clearing the pointer makes the node a leaf again.
            releaseChildren(*child);
            FreeList<QuadtreeNode>::Delete(child);
            child = nullptr;
        }
    }

    // Rebuilds the whole terrain on each call: patches, storage, height shader, then the
    // dispatches. The order matters, since the patch count sizes the storage and the dispatches
    // need both the storage and the shader.
    ErrorCode TerrainMeshGenerator::generate(Scene&)
    {
        // Reset first, so that the early returns below do not leave the last frame's count behind.
        m_triangleCount = 0;
        Mesh* mesh = m_entity.resolve();
        if (!mesh)
            return ERROR_CODE_NONE;
        // The height scale may be negative. With -3 the box reaches from -3 to 0 in height, with 3
        // from 0 to 3, so the minimum never lies above the maximum.
        mesh->m_boundsMin = glm::vec3(TERRAIN_MIN, std::min(m_heightScale, 0.0f), TERRAIN_MIN);
        mesh->m_boundsMax = glm::vec3(TERRAIN_MAX, std::max(m_heightScale, 0.0f), TERRAIN_MAX);
        mesh->m_indexCount = 1;
        buildPatches(mesh->m_matrix, Rendering::RenderInterface::s_camera.m_eye);
        if (m_patches.empty())
            return ERROR_CODE_NONE;

        // Counted in 64 bits: a deep tree's indices do not fit a 32-bit count, and a wrapped
        // count would let the kernels write past the blocks.
        const uint64 patchCount = m_patches.size();
        const uint64 indexCount = patchCount * PATCH_INDEX_COUNT;
        const uint64 vertexCount = patchCount * PATCH_VERTEX_COUNT;
        // A count that does not fit becomes an empty range, which is then handled like a failed
        // allocation.
        const Scene::DrawRange blocks = indexCount <= 0xFFFFFFFFull
                                            ? Scene::AllocateDynamicMeshBlocks(mesh->m_id, uint(indexCount), uint(vertexCount))
                                            : Scene::DrawRange{};
        if (blocks.m_indexCount == 0)
        {
            // Tried again every frame, said once until it succeeds.
            if (!m_storageFailureLogged)
                LOG_MESSAGE("Failed to allocate dynamic mesh for terrain of %u triangles (0x%x: %s)",
                            uint(std::min<uint64>(patchCount * PATCH_TRIANGLE_COUNT, 0xFFFFFFFFull)),
                            ERROR_CODE_OUT_OF_MEMORY, GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            m_storageFailureLogged = true;
            return ERROR_CODE_NONE;
        }
        m_storageFailureLogged = false;
        m_triangleCount = uint(patchCount * PATCH_TRIANGLE_COUNT);

        Scene::ShaderRecord* terrainShader = nullptr;
        // A null result here is not an error: dispatchPatches then binds the default shader, which
        // gives height 0 everywhere.
        CHECK(buildTerrainShader(mesh->m_id, terrainShader));
        if (s_defaultTerrainShader.m_identifier == 0)
            CHECK(s_defaultTerrainShader.create(DEFAULT_TERRAIN_SOURCE, "main"));
        CHECK(dispatchPatches(blocks, terrainShader));
        // Released only after the dispatches, which read both its code and its constants. With
        // detailed normals the record stays with the scene.
        if (!m_useDetailedNormals && terrainShader)
            Scene::ReleaseTerrainShader(mesh->m_id);
        return ERROR_CODE_NONE;
    }

    // Builds one height function out of the height snippet and the valid generators, and stores it
    // with its constants in the scene's record for this mesh. terrainShader is set only on full
    // success; it stays null when the record is missing or there is nothing to build from, and
    // both of those return success.
    ErrorCode TerrainMeshGenerator::buildTerrainShader(uint meshId, Scene::ShaderRecord*& terrainShader)
    {
        terrainShader = nullptr;
        Scene::ShaderRecord* record = meshId != ObjectBase::NO_ID ? Scene::GetTerrainShader(meshId) : nullptr;
        if (!record)
        {
            LOG_ONCE("Failed to attach terrain shader for displacement (0x%x: %s)", ERROR_CODE_OUT_OF_MEMORY,
                     GetErrorString(ERROR_CODE_OUT_OF_MEMORY));
            return ERROR_CODE_NONE;
        }
        // The record may still hold the shader and constants of the last build, so both are
        // emptied before anything new goes in.
        record->m_shader.destroy();
        record->m_parameters.clear();

        const Texture* texture = m_texture.resolve();
        const bool hasTexture = texture && texture->m_arrayLocation != Texture::NO_ARRAY_LOCATION;
        const uint n = countValidGenerators();
        // With neither a height map nor a generator the height is 0, so the record is given up and
        // the default shader takes over.
        if (!hasTexture && n == 0)
        {
            Scene::ReleaseTerrainShader(meshId);
            return ERROR_CODE_NONE;
        }

        if (m_heightBindings.m_count == 2)
        {
            // The array location is written as an integer; without a texture it is all ones.
            Procedurals::Internal::SetBindingUint(m_heightBindings.m_entries[HEIGHT_IMAGE],
                                                  hasTexture ? texture->m_arrayLocation : 0xFFFFFFFFu);
            Procedurals::Internal::SetBindingFloat(m_heightBindings.m_entries[HEIGHT_SCALE], m_heightScale);
        }
        const Procedurals::Internal::ConstantBufferNameScope constantBufferName(
            Rendering::TerrainShader::CONSTANT_ARRAY_NAME);
        // The slope is taken with the height in one evaluation when every generator has a form
        // that carries it and no height map is sampled (a map's texels have no slope of their
        // own); otherwise from three evaluations of the height.
        const bool analyticSlope =
            m_useDetailedNormals && !hasTexture && n != 0 &&
            std::all_of(m_generators.m_entries, m_generators.m_entries + m_generators.m_count,
                        [](const System::GeneratorReference& generator) {
                            return !IsValidGenerator(generator) ||
                                   (generator.m_slopeShader && generator.m_slopeShader->m_identifier != 0);
                        });
        // The list holds the n generators, then the height snippet at index n, then the slope
        // forms if they are used. Two generators with slopes give five: values at 0 and 1, height
        // at 2, slopes at 3 and 4. The code below finds its outputs by these positions.
        const uint snippetCount = analyticSlope ? 2 * n + 1 : n + 1;
        std::vector<const Rendering::Shader*> snippets;
        std::vector<const Procedurals::Internal::Bindings*> tables;
        snippets.reserve(snippetCount);
        tables.reserve(snippetCount);
        for (uint g = 0; g < m_generators.m_count; ++g)
        {
            const System::GeneratorReference& generator = m_generators.m_entries[g];
            if (!IsValidGenerator(generator))
                continue;
            snippets.push_back(generator.m_shader);
            tables.push_back(generator.m_bindings);
        }
        snippets.push_back(m_heightSnippet.m_shader);
        tables.push_back(m_heightSnippet.m_bindings);
        // The slope snippets read the same tables, each from places of its own.
        for (uint g = 0; analyticSlope && g < m_generators.m_count; ++g)
        {
            const System::GeneratorReference& generator = m_generators.m_entries[g];
            if (!IsValidGenerator(generator))
                continue;
            snippets.push_back(generator.m_slopeShader);
            tables.push_back(generator.m_bindings);
        }
        std::vector<Rendering::Shader> outputs(snippetCount);
        const auto destroyOutputs = [&outputs]() {
            for (Rendering::Shader& output : outputs)
                if (output.m_identifier != 0)
                    output.destroy();
        };

        // The count must come from the same lists that merge gets, since it sizes the array that
        // merge writes into.
        const uint vectorCount = Procedurals::Internal::ShaderMerger::CalculateBindingCounts(
            snippets.data(), tables.data(), snippetCount, nullptr, nullptr);
        // Sized before the merge, which gets a raw pointer into the vector; resizing it later
        // would invalidate that pointer. The constants stay in the record, from which
        // dispatchPatches copies them.
        record->m_parameters.assign(vectorCount, glm::uvec4(0));
        Procedurals::Internal::ShaderMerger merger{};
        merger.merge(snippets.data(), tables.data(), snippetCount, outputs.data(),
                     vectorCount != 0 ? record->m_parameters.data() : nullptr, nullptr, nullptr);

        m_shaderSource.clear();
        // Runs up to and including n, so it covers the generators and the height snippet. The
        // slope forms are added by appendAnalyticSlope.
        for (uint k = 0; k <= n; ++k)
        {
            const Rendering::Shader& output = outputs[k];
            if (output.m_identifier != 0 && output.m_head && output.m_tail)
            {
                m_shaderSource += output.m_head;
                AppendNumbered(m_shaderSource, "_tgen_%u", k);
                m_shaderSource += output.m_tail;
            }
            else
            {
                // A snippet the merger could not rewrite keeps its name with an empty body, so
                // that its call still compiles; the height snippet also keeps its scale, as 0.
                if (k == n)
                    m_shaderSource += "float GetHeightScale()\r\n{\r\n    return 0.0f;\r\n}\r\n\r\n";
                AppendNumbered(m_shaderSource, "void _tgen_%u", k);
                m_shaderSource += "(inout vec3 uvw, inout vec4 color)\r\n{\r\n}\r\n";
            }
            m_shaderSource += "\r\n";
        }
        // The scale is read once and applied at the end. With a scale of 10 and a final colour of
        // (0.2, 0.4, 0.6), the mean is 0.4 and the height 4.
        m_shaderSource += "float main(in vec2 uv)\r\n{\r\n    vec3 uvw = vec3(uv, 0.5f);\r\n"
                          "    float scale = GetHeightScale();\r\n    vec4 color = vec4(vec3(0.0f), 1.0f);\r\n";
        // The height snippet has the last number but is called first, because it overwrites the
        // colour; the generators then work on top of it in list order.
        AppendNumbered(m_shaderSource, "    _tgen_%u(uvw, color);\r\n", n);
        for (uint k = 0; k < n; ++k)
            AppendNumbered(m_shaderSource, "    _tgen_%u(uvw, color);\r\n", k);
        m_shaderSource += "    return scale * dot(color.xyz, vec3(1.0f / 3.0f));\r\n}\r\n";
        if (analyticSlope)
            appendAnalyticSlope(outputs.data(), n);

        const ErrorCode code = record->m_shader.create(m_shaderSource.c_str(), "main");
        // The source text has its own copy of the snippets, so the outputs can go whether or not
        // the creation succeeded.
        destroyOutputs();
        if (code != ERROR_CODE_NONE)
            return REPORT_FAILED_CALL(code, "Scene::GetTerrainShader(mesh.m_id)->create(m_shaderSource.c_str())");
        terrainShader = record;
        return ERROR_CODE_NONE;
    }

    // Appends a second function that gives the slope of main's result. It returns before adding
    // anything if one piece is missing, so the source holds either the whole function or no trace
    // of it.
    void TerrainMeshGenerator::appendAnalyticSlope(const Rendering::Shader* outputs, uint n)
    {
        // Every snippet is needed: where the merger could not rewrite one (its value's is then
        // empty), the terrain keeps the slope of three evaluations, which matches its height.
        for (uint k = 0; k < 2 * n + 1; ++k)
            if (outputs[k].m_identifier == 0 || !outputs[k].m_head || !outputs[k].m_tail)
                return;
        // Skips the n values and the height snippet in between, so slopeOutputs[k] belongs to
        // generator k.
        const Rendering::Shader* slopeOutputs = outputs + n + 1;
        m_shaderSource += "\r\n";
        for (uint k = 0; k < n; ++k)
        {
            m_shaderSource += slopeOutputs[k].m_head;
            AppendNumbered(m_shaderSource, "_tslope_%u", k);
            m_shaderSource += slopeOutputs[k].m_tail;
            m_shaderSource += "\r\n";
        }
        // The height's rise per unit of uv along u and v, as main computes the height: the
        // height snippet's colour does not vary, the generators carry their slopes along.
        m_shaderSource += "#define TERRAIN_ANALYTIC_SLOPE 1\r\n"
                          "vec2 TerrainAnalyticSlope(in vec2 uv)\r\n{\r\n    vec3 uvw = vec3(uv, 0.5f);\r\n"
                          "    float scale = GetHeightScale();\r\n    vec4 color = vec4(vec3(0.0f), 1.0f);\r\n";
        AppendNumbered(m_shaderSource, "    _tgen_%u(uvw, color);\r\n", n);
        // The two columns say how uvw changes along u and along v: (1, 0, 0) and (0, 1, 0), with z
        // fixed. The colour's slope starts at zero, and each generator updates colour and slope
        // together.
        m_shaderSource += "    const mat2x3 uvwSlope = mat2x3(1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f);\r\n"
                          "    mat2x4 colorSlope = mat2x4(0.0f);\r\n";
        for (uint k = 0; k < n; ++k)
            AppendNumbered(m_shaderSource, "    _tslope_%u(uvw, uvwSlope, color, colorSlope);\r\n", k);
        // Takes the same mean and scale as main, once for each direction. That works because both
        // steps are linear.
        m_shaderSource += "    return scale * vec2(dot(colorSlope[0].xyz, vec3(1.0f / 3.0f)), "
                          "dot(colorSlope[1].xyz, vec3(1.0f / 3.0f)));\r\n}\r\n";
    }

    // Uploads the patches and runs the three passes over them. generate calls it with storage
    // already sized for the same m_patches, so the list must not change in between.
    ErrorCode TerrainMeshGenerator::dispatchPatches(const Scene::DrawRange& blocks, Scene::ShaderRecord* terrainShader)
    {
        using namespace Rendering;
        const ::Internal::DebugGroupScope group("GenerateTerrain");
        const Rendering::Internal::RenderStateScope renderState;
        GenerateTerrainProgram& program = g_generateTerrainProgram;
        const auto fail = [&](ErrorCode code, uint line, const char* text) {
            program.resetBindings();
            return ReportError(code, __FILE__, line, "`%s' failed", text);
        };

        const uint patchCount = uint(m_patches.size());
        // Four parallel arrays with one element per patch, in the order of m_patches; the same
        // index must mean the same patch in all of them.
        const BufferRange levels = RenderInterface::AllocateConstantBuffer<Size4>(patchCount);
        const BufferRange flags = RenderInterface::AllocateConstantBuffer<Size4>(patchCount);
        const BufferRange minBounds = RenderInterface::AllocateConstantBuffer<Size8>(patchCount);
        const BufferRange maxBounds = RenderInterface::AllocateConstantBuffer<Size8>(patchCount);
        uint* mappedLevels = Rendering::Internal::MappedRange<uint>(levels);
        uint* mappedFlags = Rendering::Internal::MappedRange<uint>(flags);
        glm::vec2* mappedMin = Rendering::Internal::MappedRange<glm::vec2>(minBounds);
        glm::vec2* mappedMax = Rendering::Internal::MappedRange<glm::vec2>(maxBounds);
        // Checked together before the loop, which writes to all four without further tests.
        if (!mappedLevels || !mappedFlags || !mappedMin || !mappedMax)
            return fail(ERROR_CODE_OUT_OF_MEMORY, __LINE__, "Rendering::RenderInterface::AllocateConstantBuffer");
        for (uint p = 0; p < patchCount; ++p)
        {
            const Patch& patch = m_patches[p];
            mappedLevels[p] = patch.m_level;
            mappedFlags[p] = patch.m_neighbourLevels;
            mappedMin[p] = glm::vec2(patch.m_minX, patch.m_minZ);
            mappedMax[p] = glm::vec2(patch.m_maxX, patch.m_maxZ);
        }

        RenderInterface::s_program = &program;
        Rendering::Internal::BindRange(program, program.m_patchLodBuffer, levels);
        Rendering::Internal::BindRange(program, program.m_patchFlagsBuffer, flags);
        Rendering::Internal::BindRange(program, program.m_patchMinBoundsBuffer, minBounds);
        Rendering::Internal::BindRange(program, program.m_patchMaxBoundsBuffer, maxBounds);
        if (terrainShader)
        {
            const uint vectorCount = uint(terrainShader->m_parameters.size());
            // At least one vector is requested, so a shader without constants still gets a range
            // that can be bound.
            const BufferRange constants = RenderInterface::AllocateConstantBuffer<Size16>(std::max(vectorCount, 1u));
            glm::uvec4* mappedConstants = Rendering::Internal::MappedRange<glm::uvec4>(constants);
            if (!mappedConstants)
                return fail(ERROR_CODE_OUT_OF_MEMORY, __LINE__, "Rendering::RenderInterface::AllocateConstantBuffer");
            std::copy(terrainShader->m_parameters.begin(), terrainShader->m_parameters.end(), mappedConstants);
            Rendering::Internal::BindRange(program, program.m_terrainConstantBuffer, constants);
            program.getParameter(program.m_terrainShader).setShader(&terrainShader->m_shader);
        }
        else
        {
            program.getParameter(program.m_terrainShader).setShader(&s_defaultTerrainShader);
        }
        // Scratch that carries heights from the second pass to the third; it is not needed once
        // this run is over.
        const BufferRange heights = GpuScratch::Allocate<Size4>(patchCount * PATCH_HEIGHT_COUNT);
        if (const ErrorCode code = Rendering::Internal::CheckRange(heights); code != ERROR_CODE_NONE)
            return fail(code, __LINE__, "Rendering::GpuScratch::Allocate(patchCount * PATCH_HEIGHT_COUNT)");
        Rendering::Internal::BindRange(program, program.m_patchHeightBuffer, heights);
        VertexDataStore* store = VertexDataStore::GetInstance();
        program.getParameter(program.m_indexBuffer).setBuffer(store->m_indexBuffer);
        program.getParameter(program.m_vertexBuffer).setBuffer(store->m_vertexBuffer);
        program.getParameter(program.m_firstIndex).setValue(blocks.m_firstIndex);
        program.getParameter(program.m_baseVertex).setValue(blocks.m_baseVertex);
        program.getParameter(program.m_patchCount).setValue(patchCount);
        program.getParameter(program.m_patchSize).setValue(PATCH_SIZE);
        program.getParameter(program.m_minBounds).setValue(glm::vec2(TERRAIN_MIN));
        program.getParameter(program.m_maxBounds).setValue(glm::vec2(TERRAIN_MAX));

        // One invocation per item of every patch, in groups of 64 split over y past the axis limit.
        using Kernels = GenerateTerrainProgram;
        // The pipeline without map sampling may be chosen only if the shader is known to sample
        // none. The default shader never takes this route, because terrainShader is null then.
        const bool samplesNoMaps =
            terrainShader && Scene::SamplesNoMaps(*terrainShader, Rendering::TerrainShader::CONSTANT_ARRAY_NAME);
        // The passes run in this order, and the vertex pass depends on the heights written before
        // it. Only the height pass evaluates the terrain shader, so only that one takes the
        // switch.
        const struct
        {
            const char* group;
            const Kernel& kernel;
            uint itemsPerPatch;
            // Whether the kernel evaluates the terrain shader.
            bool readsShader;
        } passes[] = {
            {"GeneratePatchIndices", Kernels::GetGeneratePatchIndicesKernel(), PATCH_SIZE * PATCH_SIZE, false},
            {"GeneratePatchHeights", Kernels::GetGeneratePatchHeightsKernel(), PATCH_HEIGHT_COUNT, true},
            {"GeneratePatchVertices", Kernels::GetGeneratePatchVerticesKernel(), PATCH_VERTEX_COUNT, false},
        };
        for (const auto& pass : passes)
        {
            const ::Internal::DebugGroupScope passGroup(pass.group);
            // Set before the pipeline is fetched and undone at the end of each round, so that it
            // does not carry over to the next pass.
            const Rendering::Internal::SwitchScope noMaps(Rendering::TerrainShader::s_noSampledMapsSwitch,
                                                          pass.readsShader && samplesNoMaps);
            RenderInterface::s_computePipelineState = pass.kernel.getComputePipelineState();
            // Rounded up in 64 bits: 100 patches of 65 items are 6500 items, and (6500 + 63) / 64
            // gives 102 groups with room for 6528.
            const glm::uvec2 groups = Rendering::SplitGroupCount((uint64(patchCount) * pass.itemsPerPatch + 63) / 64);
            if (const ErrorCode code = RenderInterface::Dispatch(groups.x, groups.y, 1); code != ERROR_CODE_NONE)
                return fail(code, __LINE__, "Rendering::RenderInterface::Dispatch(numGroupsX, 1, 1)");
        }
        // The shared program must not keep pointing at this terrain's shader and ranges after the
        // run.
        program.resetBindings();
        return ERROR_CODE_NONE;
    }
}
