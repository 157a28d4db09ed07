/*
 * Casts photons from a point, spot or area light into the scene and gathers them into the frame's
 * diffuse buffer. For each light, update reserves photon storage in the LightingSystem, and
 * preDraw draws albedo, normal and depth maps from the light, turns their texels into rays and
 * traces these through the system's acceleration structure, bounce by bounce, storing photons in
 * the shared photon buffer. Resolve then runs once for all lights: it sorts the photons into
 * screen tiles, estimates their density at quarter size, joins the slices and denoises the result.
 * The static buffers are shared, so lights are handled one after another.
 */
#include "Lighting/PhotonMapping.h"

#include "Internal/DebugGroup.h"
#include "Lighting/Internal/DeinterleavedGeometryBuffer.h"
#include "Lighting/LightingSystem.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/ProgramBinder.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/RenderPass.h"
#include "Rendering/VertexDataStore.h"
#include "RenderInstance.h"
#include "ThreadPool.h"

#include <glm/vec2.hpp>

#include <algorithm>

namespace Lighting
{
    PhotonMappingProgram PhotonMapping::s_program;
    // Turned on by generatePhotons for each bounce that another one follows.
    Rendering::ContextSwitch PhotonMapping::s_multiBounceSwitch("MULTI_BOUNCE");
    // Used as a pair: one buffer holds the rays being traced, the other takes the rays of the next
    // bounce, and the two change roles after each bounce. The counts and throughputs below are
    // paired the same way.
    Rendering::StorageBuffer<Raytracing::Ray> PhotonMapping::s_rayBuffers[2];
    Rendering::StorageBuffer<Raytracing::ClosestHit> PhotonMapping::s_rayHitBuffer;
    Rendering::StorageBuffer<uint> PhotonMapping::s_rayCountBuffers[2];
    Rendering::StorageBuffer<glm::vec4> PhotonMapping::s_rayThroughputBuffers[2];
    // A flat array with MAX_PHOTON_PER_TILE slots for each tile; s_photonTileCountBuffer has one
    // count per tile.
    Rendering::StorageBuffer<uint> PhotonMapping::s_photonTileBuffer;
    Rendering::StorageBuffer<uint> PhotonMapping::s_photonTileCountBuffer;
    // Starts at INITIAL_CULLING_CAPACITY entries or what one storage block holds, whichever is
    // less, and grows in Resolve when a count read back from an earlier frame did not fit.
    Rendering::StorageBuffer<PhotonMapping::CullingEntry> PhotonMapping::s_photonCullingBuffer;
    Rendering::StorageBuffer<uint> PhotonMapping::s_photonCullingCountBuffer;
    // One buffer for each frame in the pool, so that this frame's count is written to one slot
    // while older counts wait in the others.
    Rendering::StorageBuffer<uint> PhotonMapping::s_asyncReadbackBuffers[Rendering::FRAME_POOL_COUNT];
    Rendering::AsyncReadback<uint> PhotonMapping::s_asyncReadback;
    // The full-size result of the gather before denoising. Whether it has a texture also tells
    // Resolve if photon mapping was set up at all.
    Rendering::Texture2D PhotonMapping::s_diffuseBuffer;
    Denoising::GIDenoiser PhotonMapping::s_giDenoiser;

    namespace
    {
        using Internal::g_deinterleavedGeometryBuffer;
        using ::Internal::DebugGroupScope;
        using Bind = Rendering::ProgramBinder<PhotonMapping::s_program>;
        using Rendering::CreateFitting;
        using Rendering::GeometryBuffer;
        namespace RenderInterface = Rendering::RenderInterface;

        constexpr uint SLICE_COUNT = Internal::DeinterleavedGeometryBuffer::SLICE_COUNT;


        // Asked by both update and preDraw, so that a light refused here neither reserves photons
        // nor draws maps.
        bool IsSupported(const Light& light)
        {
            return light.m_lightType == Light::TYPE_POINT || light.m_lightType == Light::TYPE_SPOT ||
                   light.m_lightType == Light::TYPE_AREA;
        }

        // The most elements of T that one storage block holds.
        template <typename T>
        uint StorageBlockCapacity()
        {
            // A limit of 0 is taken as no limit known, which leaves the 32-bit maximum. For a
            // 16-byte element a limit of 134217728 bytes gives 8388608 elements, and a limit of 0
            // gives 4294967295 / 16 = 268435455.
            const uint64 limit = Rendering::GetMaxStorageBlockSize();
            const uint64 bytes = limit == 0 ? 0xFFFFFFFFull : std::min<uint64>(limit, 0xFFFFFFFFull);
            return uint(std::min<uint64>(bytes / sizeof(T), 0xFFFFFFFFull));
        }
    }

    void PhotonMappingProgram::declareParameters()
    {
        using namespace Rendering;
        DeclareParameter(m_albedoBuffer, "AlbedoBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_normalBuffer, "NormalBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwColorBuffers, "RWColorBuffers", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_normalBuffers, "NormalBuffers", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_depthBuffers, "DepthBuffers", SHADER_PARAMETER_ACCESS_READ);
        // The rays, their counts and their throughputs each have a read and a write parameter,
        // because one bounce reads one buffer of a pair while it fills the other.
        DeclareParameter(m_rayBuffer, "RayBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwRayBuffer, "RWRayBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rayHitBuffer, "RayHitBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rayCountBuffer, "RayCountBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwRayCountBuffer, "RWRayCountBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_rayThroughputBuffer, "RayThroughputBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_rwRayThroughputBuffer, "RWRayThroughputBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        // Read and write, since one kernel fills these buffers and a later one reads them through
        // the same parameter: ResolvePhotons stores photons here that the tile kernels of Resolve
        // read.
        DeclareParameter(m_photonBuffer, "PhotonBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_photonCountBuffer, "PhotonCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_photonTileBuffer, "PhotonTileBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_photonTileCountBuffer, "PhotonTileCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_photonCullingBuffer, "PhotonCullingBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_photonCullingCountBuffer, "PhotonCullingCountBuffer", SHADER_PARAMETER_ACCESS_READ_WRITE);
        DeclareParameter(m_dispatchCommandBuffer, "DispatchCommandBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_asyncReadbackBuffer, "AsyncReadbackBuffer", SHADER_PARAMETER_ACCESS_WRITE);
        DeclareParameter(m_depthBoundsBuffer, "DepthBoundsBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_indexBuffer, "IndexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shapeBuffer, "ShapeBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_vertexBuffer, "VertexBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_meshDataBuffer, "MeshDataBuffer", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_lightDataBuffer, "LightDataBuffer", SHADER_PARAMETER_ACCESS_READ);
        // Holds width, height and their reciprocals of the image a kernel works on: the face size
        // while photons are spawned, the quarter-size frame while they are sorted into tiles.
        DeclareParameter(m_bufferDimensions, "BufferDimensions", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_shadowViewport, "ShadowViewport", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxPhotonCount, "MaxPhotonCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxPhotonPerTile, "MaxPhotonPerTile", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_maxPhotonCullingCount, "MaxPhotonCullingCount", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_photonTileSize, "PhotonTileSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_photonIntensity, "PhotonIntensity", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_bounceMultiplier, "BounceMultiplier", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_photonSize, "PhotonSize", SHADER_PARAMETER_ACCESS_READ);
        DeclareParameter(m_groupSize, "GroupSize", SHADER_PARAMETER_ACCESS_READ);
    }

    // The three numbers are the kernel's local group size. The dispatch code repeats some of them,
    // such as the 16 in generatePhotons and GROUP_SIZE for the 128-wide kernels, so both sides
    // have to change together.
    DEFINE_PROGRAM_KERNEL(PhotonMappingProgram, SpawnPhotons, 16, 16, 1)
    DEFINE_PROGRAM_KERNEL(PhotonMappingProgram, ResolvePhotons, 128, 1, 1)
    DEFINE_PROGRAM_KERNEL(PhotonMappingProgram, ClearPhotonTiles, 128, 1, 1)
    DEFINE_PROGRAM_KERNEL(PhotonMappingProgram, PopulatePhotonTiles, 128, 1, 1)
    DEFINE_PROGRAM_KERNEL(PhotonMappingProgram, PreparePhotonTiles, 1, 1, 1)
    DEFINE_PROGRAM_KERNEL(PhotonMappingProgram, WritePhotonTiles, 128, 1, 1)
    // Rows of 64 texels, which llvmpipe runs faster than 8 x 8 squares; the eight texels it runs
    // together still lie in one photon tile.
    DEFINE_PROGRAM_KERNEL(PhotonMappingProgram, DensityEstimation, 64, 1, 1)

    PhotonMapping::PhotonMapping(const ObjectRef<Light>& light, LightingSystem* system)
        : LightComponentBase(&TypeRecordOf<PhotonMapping>(), light, system)
    {
    }

    // Of the resources used here, the maps belong to one light. The static buffers outlive it, as
    // other lights may still use them, and are released by Clear.
    PhotonMapping::~PhotonMapping()
    {
        m_rsmRenderer.destroy();
    }

    // EnsureFrameResources sizes the tile buffers with this count and Resolve compares against it,
    // so both have to ask here.
    uint PhotonMapping::GetPhotonTileCount(uint quarterWidth, uint quarterHeight)
    {
        return Internal::DeinterleavedGeometryBuffer::GetTileCount(quarterWidth, quarterHeight);
    }

    ErrorCode PhotonMapping::update(Scene&)
    {
        const Light* light = m_lightRef.resolve();
        if (!light)
            return ERROR_CODE_NONE;
        // An unsupported light is logged and skipped with success, so it does not stop the frame
        // for the other components.
        if (!IsSupported(*light))
        {
            LOG_ONCE("Photon mapping isn't supported for directional lights (0x%x: %s)",
                     uint(ERROR_CODE_INVALID_OPERATION), GetErrorString(ERROR_CODE_INVALID_OPERATION));
            return ERROR_CODE_NONE;
        }
        // Adds to the total of all lights, at least 1 each: lights of 100000 and 0 photons give
        // 100001. LightingSystem takes a total of 0 as a frame without photons, and would then
        // neither create the buffers nor call Resolve.
        m_lightingSystem->m_maxPhotonCount += std::max(m_photonCount, 1u);
        // preDraw traces rays, so the structure has to be built before it runs; the flag makes
        // LightingSystem::preDraw do that.
        m_lightingSystem->m_requestFlags |= LightingSystem::REQUEST_FLAG_ACCELERATION_STRUCTURE;
        return ERROR_CODE_NONE;
    }

    // The diffuse target and the tile buffers are made again only when the frame size asks for it.
    // This runs in the preDraw of every supported light, so a second light of the frame finds them
    // ready.
    ErrorCode PhotonMapping::EnsureFrameResources()
    {
        const uint width = GeometryBuffer::GetBufferWidth();
        const uint height = GeometryBuffer::GetBufferHeight();
        const glm::uvec2 quarter = Internal::DeinterleavedGeometryBuffer::GetQuarterSize(width, height);
        const uint photonTileCount = GetPhotonTileCount(quarter.x, quarter.y);
        // A frame whose tile lists no storage block can hold is refused before anything is made
        // again: the last frame size's resources stay whole instead of half replaced.
        const uint64 tileBytes = uint64(photonTileCount) * MAX_PHOTON_PER_TILE * sizeof(uint);
        // The product above is widened to 64 bits first; in 32 bits a large frame could wrap round
        // to a small size and pass this test.
        if (!Rendering::FitsStorageBlock(tileBytes))
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                "`%s' failed: the tile lists of a %ux%u frame need %llu bytes, more than the %llu "
                                "bytes of a storage block",
                                "s_photonTileBuffer.create(maxPhotonCount)", width, height,
                                (unsigned long long)tileBytes, (unsigned long long)Rendering::GetMaxStorageBlockSize());

        if (!s_diffuseBuffer.getTexture() || s_diffuseBuffer.m_width != width || s_diffuseBuffer.m_height != height)
        {
            CHECK_STEP(s_giDenoiser.create(), "s_giDenoiser.create()");
            CHECK_STEP(s_diffuseBuffer.create(width, height, Rendering::TEXEL_FORMAT_RGBA16F),
                       "s_diffuseBuffer.create(Rendering::GeometryBuffer::GetBufferWidth(), "
                       "Rendering::GeometryBuffer::GetBufferHeight(), Rendering::TEXEL_FORMAT_RGBA16F)");
        }
        if (s_photonTileCountBuffer.getElementCount() != photonTileCount || !s_photonTileCountBuffer.getBuffer())
        {
            CHECK(CreateFitting(s_photonTileBuffer, photonTileCount * MAX_PHOTON_PER_TILE,
                                "s_photonTileBuffer.create(maxPhotonCount)"));
            CHECK(CreateFitting(s_photonTileCountBuffer, photonTileCount,
                                "s_photonTileCountBuffer.create(photonTileCount)"));
            const uint maxPhotonCullingCount =
                std::min(INITIAL_CULLING_CAPACITY, StorageBlockCapacity<CullingEntry>());
            CHECK(CreateFitting(s_photonCullingBuffer, maxPhotonCullingCount,
                                "s_photonCullingBuffer.create(maxPhotonCullingCount)"));
            CHECK_STEP(s_photonCullingCountBuffer.create(1), "s_photonCullingCountBuffer.create(1)");
        }
        g_deinterleavedGeometryBuffer.create(Rendering::TEXEL_FORMAT_RGBA16F);
        return ERROR_CODE_NONE;
    }

    ErrorCode PhotonMapping::ensureResourcesAreAllocated()
    {
        if (!m_lightRef.resolve())
        {
            m_rsmRenderer.destroy();
            return ERROR_CODE_NONE;
        }
        CHECK(EnsureFrameResources());
        // This comes before the ray buffers because it settles the face resolution and count, from
        // which the number of rays follows.
        CHECK_STEP(m_rsmRenderer.create(m_lightRef, m_photonCount), "m_rsmRenderer.create(m_lightRef, m_photonCount)");

        // One ray at most for each texel of each face: 1024 x 1024 texels on 6 faces make 6291456
        // rays. The product is formed in 64 bits and checked before it is narrowed for
        // EnsureRayBuffers.
        const uint64 rayCount =
            uint64(m_rsmRenderer.m_faceResolution) * m_rsmRenderer.m_faceResolution * m_rsmRenderer.m_faceCount;
        if (rayCount > 0xFFFFFFFFull)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "`%s' failed: %llu rays do not fit in 32 bits",
                                "s_rayBuffers[i].create(maxRayCount)", (unsigned long long)rayCount);
        CHECK(EnsureRayBuffers(uint(rayCount)));
        return ERROR_CODE_NONE;
    }

    // Only s_rayBuffers[0] is measured, so the whole set has to be made for the same ray count.
    ErrorCode PhotonMapping::EnsureRayBuffers(uint maxRayCount)
    {
        // Larger buffers stay: a light with a smaller map traces through them.
        if (maxRayCount == 0 || (s_rayBuffers[0].getBuffer() && s_rayBuffers[0].getElementCount() >= maxRayCount))
            return ERROR_CODE_NONE;
        for (uint i = 0; i < 2; ++i)
            CHECK(CreateFitting(s_rayBuffers[i], maxRayCount, "s_rayBuffers[i].create(maxRayCount)"));
        CHECK(CreateFitting(s_rayHitBuffer, maxRayCount, "s_rayHitBuffer.create(maxRayCount)"));
        for (uint i = 0; i < 2; ++i)
            CHECK_STEP(s_rayCountBuffers[i].create(1), "s_rayCountBuffers[i].create(1)");
        for (uint i = 0; i < 2; ++i)
            CHECK(CreateFitting(s_rayThroughputBuffers[i], maxRayCount,
                                "s_rayThroughputBuffers[i].create(maxRayCount)"));
        return ERROR_CODE_NONE;
    }

    void PhotonMapping::CasterGather::gatherInstance(uint index)
    {
        using Rendering::RenderPass;
        // Differs from the gather of ray-traced instances only in its flags: here the instance has
        // to cast shadows and its render pass has to draw them. An entry left out is marked with
        // NO_RENDER_PASS, which the compaction in GatherCasters removes.
        const Instance& instance = m_instances[index];
        Rendering::RenderInstance& renderInstance = m_output[index];
        Scene::ComputeInstanceBounds(renderInstance, instance);
        if (renderInstance.m_renderPassIndex != Mesh::NO_RENDER_PASS &&
            (instance.m_flags & Instance::INSTANCE_FLAG_SHADOW_CASTER) &&
            (RenderPass::GetFlags(renderInstance.m_renderPassIndex) & Rendering::RENDER_PASS_FLAG_SHADOWS))
            return;
        renderInstance.m_renderPassIndex = Mesh::NO_RENDER_PASS;
    }

    uint PhotonMapping::GatherCasters(Scene& scene, Rendering::RenderInstance* output)
    {
        CasterGather gather;
        gather.m_instances = scene.getObjects<Instance>();
        gather.m_output = output;
        ThreadPool::ParallelFor(scene.m_instances.m_count, LightingSystem::GATHER_BATCH_SIZE,
                                ThreadPool::ParallelForJob<&CasterGather::gatherInstance>, &gather);
        return Rendering::RenderPass::CompactInstanceList(output, scene.m_instances.m_count);
    }

    ErrorCode PhotonMapping::preDraw(Scene& scene)
    {
        const DebugGroupScope debugGroup("PhotonCaster");
        const Light* light = m_lightRef.resolve();
        if (!light || !IsSupported(*light))
            return ERROR_CODE_NONE;
        // The steps build on each other: resources first, then cleared maps, then the casters
        // drawn into them, then the photons spawned from what was drawn. The structure the photons
        // are traced through was built earlier, by LightingSystem::preDraw.
        CHECK_STEP(ensureResourcesAreAllocated(), "ensureResourcesAreAllocated()");
        CHECK_STEP(m_rsmRenderer.clear(), "m_rsmRenderer.clear()");

        Rendering::RenderInstance* instanceBuffer = Rendering::RenderPass::AllocateSceneInstanceList(scene);
        // Gathering into a list that could not be had would write through a null pointer.
        if (!instanceBuffer && scene.m_instances.m_count != 0)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the instance list of %u instances",
                                scene.m_instances.m_count);
        // A scene without instances goes on with a count of 0, so no caster reaches the cleared
        // maps and generatePhotons still runs over them.
        const uint instanceCount = instanceBuffer ? GatherCasters(scene, instanceBuffer) : 0;
        CHECK_STEP(m_rsmRenderer.draw(instanceBuffer, instanceCount),
                   "m_rsmRenderer.draw(instanceBuffer, instanceCounter.get())");
        CHECK(generatePhotons());
        return ERROR_CODE_NONE;
    }

    // Runs in two phases. SpawnPhotons turns the map texels of every face into rays in buffer 0;
    // then each bounce intersects the current rays, and ResolvePhotons stores photons and writes
    // the rays of the next bounce.
    ErrorCode PhotonMapping::generatePhotons()
    {
        using namespace Rendering;
        const Light* light = m_lightRef.resolve();
        const uint n = m_rsmRenderer.m_faceResolution;
        const uint faceCount = m_rsmRenderer.m_faceCount;
        if (!light || n == 0 || faceCount == 0)
            return ERROR_CODE_NONE;
        const uint64 rayCount = uint64(n) * n * faceCount;
        if (!s_rayBuffers[0].getBuffer() || s_rayBuffers[0].getElementCount() < rayCount)
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The photon ray buffers hold fewer than %llu rays",
                                (unsigned long long)rayCount);
        const uint maxRayCount = uint(rayCount);
        BufferBase& photonBuffer = m_lightingSystem->m_photonBuffer;
        BufferBase& photonCountBuffer = m_lightingSystem->m_photonCountBuffer;
        const VertexDataStore* store = VertexDataStore::GetInstance();
        // With no bounces the loop below never runs, so the photon buffers and the vertex data are
        // not demanded then.
        if (m_bounceCount != 0 && (!photonBuffer.getBuffer() || !photonCountBuffer.getBuffer() || !store ||
                                   !store->m_indexBuffer || !store->m_vertexBuffer))
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "Photons have no photon buffer or vertex data to land on");

        const DebugGroupScope debugGroup("GeneratePhotons");
        const Rendering::Internal::RenderStateScope renderState;
        PhotonMappingProgram& program = s_program;
        const Rendering::Internal::BindingsScope bindings(program);
        RenderInterface::s_program = &program;
        {
            const DebugGroupScope group("SpawnPhotons");
            const BufferRange lightData = RenderInterface::AllocateConstantBuffer<Size64>(1);
            CHECK(Rendering::Internal::CheckRange(lightData));
            PackedLight* record = Rendering::Internal::MappedRange<PackedLight>(lightData);
            if (!record)
                return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "The light's constant record cannot be written");
            Scene::PackLight(*record, *light);
            Rendering::Internal::BindRange(program, program.m_lightDataBuffer, lightData);
            program.getParameter(program.m_albedoBuffer).setTexture(&m_rsmRenderer.m_albedoBuffer);
            program.getParameter(program.m_normalBuffer).setTexture(&m_rsmRenderer.m_normalBuffer);
            program.getParameter(program.m_depthBuffer).setTexture(&m_rsmRenderer.m_depthBuffer);
            // The spawn pass fills buffer 0, which is where bufferIndex starts in the bounce loop.
            Bind::SetBuffer(program.m_rwRayBuffer, s_rayBuffers[0]);
            Bind::SetBuffer(program.m_rwRayCountBuffer, s_rayCountBuffers[0]);
            Bind::SetBuffer(program.m_rwRayThroughputBuffer, s_rayThroughputBuffers[0]);
            Bind::SetValue(program.m_bufferDimensions,
                           glm::vec4(float(n), float(n), 1.0f / float(n), 1.0f / float(n)));
            // Divided by the texel count of a face, so that the total light does not depend on the
            // map resolution: with an intensity of 1, n = 100 gives 1 per ray and n = 200 gives
            // 0.25 for each of four times as many rays.
            Bind::SetValue(program.m_photonIntensity, m_photonIntensity * 10000.0f / (float(n) * float(n)));
            // Cleared once and not per face, because the rays of all faces go into the same
            // buffer, which has room for n x n x faceCount of them.
            CHECK_STEP(RenderInterface::Clear(s_rayCountBuffers[0]), "RenderInterface::Clear(s_rayCountBuffers[bufferIndex])");
            const Kernel& kernel = PhotonMappingProgram::GetSpawnPhotonsKernel();
            Bind::Use(kernel);
            // The clear and the drawn maps are GPU writes; the barrier makes them visible to the
            // kernel that reads them.
            Program::InsertMemoryBarrier();
            const Camera savedCamera = RenderInterface::s_camera;
            // 16 is the group size of SpawnPhotons. A face of 100 texels takes 7 groups a side,
            // which cover 112, so the kernel also runs for positions beyond the face.
            const uint numGroupsX = CeilDivide(n, 16);
            const uint numGroupsY = CeilDivide(n, 16);
            for (uint face = 0; face < faceCount; ++face)
            {
                Bind::SetValue(program.m_shadowViewport, ShadowViewport(face));
                RenderInterface::s_camera = m_rsmRenderer.m_faceCameras[face];
                const ErrorCode code = RenderInterface::Dispatch(numGroupsX, numGroupsY, 1);
                if (code != ERROR_CODE_NONE)
                    return REPORT_FAILED_CALL(code, "RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)");
            }
            RenderInterface::s_camera = savedCamera;
        }

        Raytracing::AccelerationStructure& accelerationStructure = *m_lightingSystem->m_accelerationStructure;
        Raytracing::TriangleStream& triangleStream = m_lightingSystem->m_triangleStream;
        // Bounce 0 reads buffer 0 and writes buffer 1, bounce 1 reads 1 and writes 0, and so on.
        uint bufferIndex = 0;
        for (uint bounce = 0; bounce < m_bounceCount; ++bounce)
        {
            CHECK_STEP(accelerationStructure.intersectClosest(s_rayBuffers[bufferIndex], s_rayHitBuffer,
                                                              &s_rayCountBuffers[bufferIndex]),
                       "accelerationStructure.intersectClosest(s_rayBuffers[bufferIndex], s_rayHitBuffer, "
                       "&s_rayCountBuffers[bufferIndex])");
            const DebugGroupScope group("ResolvePhotons");
            // Intersecting goes through the acceleration structure, which may have made another
            // program current, so this one is set again in every bounce.
            RenderInterface::s_program = &program;
            Bind::SetValue(program.m_photonSize, m_photonSize);
            Bind::SetBuffer(program.m_rayBuffer, s_rayBuffers[bufferIndex]);
            Bind::SetBuffer(program.m_rwRayBuffer, s_rayBuffers[1 - bufferIndex]);
            Bind::SetBuffer(program.m_rayHitBuffer, s_rayHitBuffer);
            Bind::SetBuffer(program.m_rayCountBuffer, s_rayCountBuffers[bufferIndex]);
            Bind::SetBuffer(program.m_rwRayCountBuffer, s_rayCountBuffers[1 - bufferIndex]);
            Bind::SetBuffer(program.m_rayThroughputBuffer, s_rayThroughputBuffers[bufferIndex]);
            Bind::SetBuffer(program.m_rwRayThroughputBuffer, s_rayThroughputBuffers[1 - bufferIndex]);
            Bind::SetBuffer(program.m_photonBuffer, photonBuffer);
            Bind::SetBuffer(program.m_photonCountBuffer, photonCountBuffer);
            // A hit refers to a triangle of the captured stream, so its mesh and shape data must
            // come from the stream the structure was built from.
            Bind::SetBuffer(program.m_meshDataBuffer, triangleStream.m_meshDataBuffer);
            Bind::SetBuffer(program.m_shapeBuffer, triangleStream.m_shapeBuffer);
            Bind::SetBuffer(program.m_indexBuffer, *store->m_indexBuffer);
            Bind::SetBuffer(program.m_vertexBuffer, *store->m_vertexBuffer);
            Bind::SetValue(program.m_bounceMultiplier, m_bounceMultiplier);
            // Off in the last bounce, whose outgoing rays nothing would trace: with m_bounceCount
            // = 3 it is on for bounces 0 and 1 and off for 2.
            const Rendering::Internal::SwitchScope multiBounce(s_multiBounceSwitch, bounce + 1 < m_bounceCount);
            Bind::Use(PhotonMappingProgram::GetResolvePhotonsKernel());
            // The target counter may still hold the number of an earlier bounce or light, so it
            // restarts at zero before the kernel adds to it.
            CHECK_STEP(RenderInterface::Clear(s_rayCountBuffers[1 - bufferIndex]),
                       "RenderInterface::Clear(s_rayCountBuffers[1 - bufferIndex])");
            // The real number of rays is known only on the GPU, so groups are dispatched for the
            // maximum: 1000 rays in groups of 128 take 8.
            const uint numGroupsX = CeilDivide(maxRayCount, GROUP_SIZE);
            CHECK_STEP(RenderInterface::Dispatch(numGroupsX, 1, 1), "RenderInterface::Dispatch(numGroupsX, 1, 1)");
            bufferIndex = 1 - bufferIndex;
        }
        // The ray buffers are unbound on both the read and the write side, since the next light
        // starts by writing buffer 0 again. With no bounces the three read parameters were never
        // bound here and are unbound all the same.
        for (const uint parameter : {program.m_rayBuffer, program.m_rwRayBuffer, program.m_rayCountBuffer,
                                     program.m_rwRayCountBuffer, program.m_rayThroughputBuffer,
                                     program.m_rwRayThroughputBuffer})
            Bind::Unbind(parameter);
        return ERROR_CODE_NONE;
    }

    glm::ivec4 PhotonMapping::ShadowViewport(uint face) const
    {
        const Light* light = m_rsmRenderer.m_lightRef.resolve();
        const int n = int(m_rsmRenderer.m_faceResolution);
        if (!light)
            return glm::ivec4(0);
        // A spot light has one map, so the face index plays no part.
        if (light->m_lightType == Light::TYPE_SPOT)
            return glm::ivec4(0, 0, n, n);
        if (light->m_lightType == Light::TYPE_POINT || light->m_lightType == Light::TYPE_AREA)
        {
            // The faces lie in two rows: with 6 faces perRow is 3, and face 4 of size 256 starts
            // at x = 256 x 1, y = 256 x 1. With a single face perRow is raised from 0 to 1, which
            // keeps the modulo and the division valid.
            const uint perRow = std::max(m_rsmRenderer.m_faceCount / 2, 1u);
            return glm::ivec4(n * int(face % perRow), n * int(face / perRow), n, n);
        }
        return glm::ivec4(0);
    }

    ErrorCode PhotonMapping::postProcess(Scene&)
    {
        // 0 shows the light's maps, 1 the deinterleaved buffers; any other value draws nothing.
        if (m_debugView == 0)
        {
            Rendering::Texture2D& target = GeometryBuffer::Get(Rendering::GBUFFER_COLOR);
            GeometryBuffer::RequestBuffer(Rendering::GBUFFER_COLOR);
            CHECK_STEP(m_rsmRenderer.debugDrawRSM(target),
                       "m_rsmRenderer.debugDrawRSM(Framework::Rendering::GeometryBuffer::Get(Framework::Rendering::"
                       "GBUFFER_COLOR))");
        }
        else if (m_debugView == 1)
        {
            Rendering::Texture2D& colorBuffer = GeometryBuffer::Get(Rendering::GBUFFER_COLOR);
            GeometryBuffer::RequestBuffer(Rendering::GBUFFER_COLOR);
            CHECK_STEP(g_deinterleavedGeometryBuffer.debugDeinterleavedBuffers(colorBuffer),
                       "g_deinterleavedGeometryBuffer.debugDeinterleavedBuffers(colorBuffer)");
        }
        return ERROR_CODE_NONE;
    }

    ErrorCode PhotonMapping::Resolve(Rendering::BufferBase& photonBuffer, Rendering::BufferBase& photonCountBuffer)
    {
        using namespace Rendering;
        const uint width = GeometryBuffer::GetBufferWidth();
        const uint height = GeometryBuffer::GetBufferHeight();
        const glm::uvec2 quarter = Internal::DeinterleavedGeometryBuffer::GetQuarterSize(width, height);
        const uint qw = quarter.x;
        const uint qh = quarter.y;
        // Photons come only from components whose preDraw made the shared resources: without
        // them no photon was cast, there is nothing to gather and the diffuse target stays unused.
        if (!s_diffuseBuffer.getTexture())
            return ERROR_CODE_NONE;
        // The kernels below address tiles by the current frame size, so buffers made for another
        // size are refused before anything is bound.
        if (!s_photonTileCountBuffer.getBuffer() || s_photonTileCountBuffer.getElementCount() != GetPhotonTileCount(qw, qh) ||
            s_diffuseBuffer.m_width != width || s_diffuseBuffer.m_height != height)
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The photon mapping resources were not allocated properly");

        const DebugGroupScope debugGroup("PhotonMapping");
        {
            const Rendering::Internal::RenderStateScope renderState;
            PhotonMappingProgram& program = s_program;
            const Rendering::Internal::BindingsScope bindings(program);
            RenderInterface::s_program = &program;
            RenderInterface::s_camera.m_aspect = float(qw) / float(qh);

            // The count of five frames ago: the buffer grows by half again of what was needed, up
            // to what one storage block holds; past that the surplus stays dropped (and counted).
            const uint readCount = s_asyncReadback.read(s_asyncReadbackBuffers);
            const uint currentCapacity = s_photonCullingBuffer.getElementCount();
            // A count above the capacity means that entries were dropped in that frame. With room
            // for 1000 and 1500 read back, the new capacity is 1500 + 750 = 2250, limited to the
            // block capacity.
            if (readCount > currentCapacity)
            {
                const uint blockCapacity = StorageBlockCapacity<CullingEntry>();
                const uint maxPhotonCullingCount =
                    uint(std::min<uint64>(uint64(readCount) + (uint64(readCount) + 1) / 2, blockCapacity));
                // At the block limit the computed size no longer exceeds the current one; without
                // this test the buffer would be made again whenever such a count is read.
                if (maxPhotonCullingCount > currentCapacity)
                {
                    LOG_ONCE("Performance warning: re-allocating required photon culling storage");
                    CHECK(CreateFitting(s_photonCullingBuffer, maxPhotonCullingCount,
                                        "s_photonCullingBuffer.create(maxPhotonCullingCount)"));
                }
            }
            // The slot written this frame; the ring steps once per frame in `read'.
            BufferBase& readbackSlot = s_asyncReadbackBuffers[s_asyncReadback.m_ringIndex % FRAME_POOL_COUNT];

            CHECK_STEP(g_deinterleavedGeometryBuffer.deinterleave(GeometryBuffer::Get(GBUFFER_NORMAL),
                                                                  GeometryBuffer::Get(GBUFFER_DEPTH)),
                       "g_deinterleavedGeometryBuffer.deinterleave(Framework::Rendering::GeometryBuffer::Get("
                       "Framework::Rendering::GBUFFER_NORMAL), Framework::Rendering::GeometryBuffer::Get(Framework::"
                       "Rendering::GBUFFER_DEPTH))");
            GeometryBuffer::RequestBuffer(GBUFFER_NORMAL);
            GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);
            CHECK_STEP(g_deinterleavedGeometryBuffer.calculateDepthBounds(PHOTON_TILE_SIZE),
                       "g_deinterleavedGeometryBuffer.calculateDepthBounds(PHOTON_TILE_SIZE)");

            // One command record serves two indirect dispatches: ClearPhotonTiles writes the group
            // count for PopulatePhotonTiles, and PreparePhotonTiles overwrites it for
            // WritePhotonTiles. Each writer therefore has to run right before its reader.
            const BufferRange dispatchCommandBuffer = RenderInterface::AllocateDispatchCommands(1);
            CHECK(Rendering::Internal::CheckRange(dispatchCommandBuffer));

            {
                const DebugGroupScope group("ClearPhotonTiles");
                Bind::SetBuffer(program.m_photonCountBuffer, photonCountBuffer);
                Bind::SetBuffer(program.m_photonTileCountBuffer, s_photonTileCountBuffer);
                Bind::SetBuffer(program.m_photonCullingCountBuffer, s_photonCullingCountBuffer);
                Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommandBuffer);
                // The size of the kernel that runs next and not of this one: the command has to
                // count that kernel's groups. 1000 photons in groups of 128 need 8.
                Bind::SetValue(program.m_groupSize,
                               PhotonMappingProgram::GetPopulatePhotonTilesKernel().getLocalWorkSize()[0]);
                Bind::Use(PhotonMappingProgram::GetClearPhotonTilesKernel());
                const uint numGroupsX = CeilDivide(s_photonTileCountBuffer.getElementCount(), GROUP_SIZE);
                const ErrorCode code = RenderInterface::Dispatch(numGroupsX, 1, 1);
                // Unbound before the error is returned, so a failed dispatch does not leave the
                // buffer bound, and before the buffer is read as an indirect command.
                Bind::Unbind(program.m_dispatchCommandBuffer);
                if (code != ERROR_CODE_NONE)
                    return REPORT_FAILED_CALL(code, "RenderInterface::Dispatch(numGroupsX, 1, 1)");
            }
            {
                // The label matches another kernel: what runs in this group is
                // PopulatePhotonTiles, while the kernel PreparePhotonTiles runs in the next one.
                const DebugGroupScope group("PreparePhotonTiles");
                Bind::SetBuffer(program.m_photonBuffer, photonBuffer);
                Bind::SetBuffer(program.m_photonCullingBuffer, s_photonCullingBuffer);
                // Tells the kernel where the buffer ends, which is what lets it count surplus
                // entries without storing them.
                Bind::SetValue(program.m_maxPhotonCullingCount, s_photonCullingBuffer.getElementCount());
                Bind::SetValue(program.m_bufferDimensions,
                               glm::vec4(float(qw), float(qh), 1.0f / float(qw), 1.0f / float(qh)));
                Bind::SetValue(program.m_photonTileSize, PHOTON_TILE_SIZE);
                Bind::Use(PhotonMappingProgram::GetPopulatePhotonTilesKernel());
                const ErrorCode code = RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start);
                Bind::Unbind(program.m_photonCountBuffer);
                if (code != ERROR_CODE_NONE)
                    return REPORT_FAILED_CALL(code, "RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
            }
            {
                const DebugGroupScope group("WritePhotonTiles");
                Rendering::Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommandBuffer);
                Bind::SetValue(program.m_groupSize,
                               PhotonMappingProgram::GetWritePhotonTilesKernel().getLocalWorkSize()[0]);
                // The number of culling entries goes to the slot picked above, and a later frame
                // reads it to size the buffer.
                Bind::SetBuffer(program.m_asyncReadbackBuffer, readbackSlot);
                Bind::Use(PhotonMappingProgram::GetPreparePhotonTilesKernel());
                // A single group suffices for one command record and one count.
                ErrorCode code = RenderInterface::Dispatch(1, 1, 1);
                Bind::Unbind(program.m_asyncReadbackBuffer);
                Bind::Unbind(program.m_dispatchCommandBuffer);
                if (code != ERROR_CODE_NONE)
                    return REPORT_FAILED_CALL(code, "RenderInterface::Dispatch(1, 1, 1)");
                Bind::SetBuffer(program.m_photonTileBuffer, s_photonTileBuffer);
                // The same constant sized the buffer in EnsureFrameResources; a larger one here
                // would let a tile's list run into its neighbour's.
                Bind::SetValue(program.m_maxPhotonPerTile, MAX_PHOTON_PER_TILE);
                Bind::SetBuffer(program.m_depthBoundsBuffer, g_deinterleavedGeometryBuffer.m_depthBoundsBuffer);
                Bind::Use(PhotonMappingProgram::GetWritePhotonTilesKernel());
                code = RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start);
                Bind::Unbind(program.m_photonCullingCountBuffer);
                Bind::Unbind(program.m_photonCullingBuffer);
                if (code != ERROR_CODE_NONE)
                    return REPORT_FAILED_CALL(code, "RenderInterface::DispatchIndirect(dispatchCommandBuffer.m_start)");
            }
            {
                const DebugGroupScope group("DensityEstimation");
                // 0 becomes 1 and 5000 becomes 1024; the initial value of 256 passes unchanged.
                Bind::SetValue(program.m_maxPhotonCount, std::clamp(g_maxPhotonCountPerPixel, 1u, 1024u));
                program.getParameter(program.m_rwColorBuffers).setImage(&g_deinterleavedGeometryBuffer.m_colorBuffer);
                program.getParameter(program.m_normalBuffers).setTexture(&g_deinterleavedGeometryBuffer.m_normalBuffer);
                program.getParameter(program.m_depthBuffers).setTexture(&g_deinterleavedGeometryBuffer.m_depthBuffer);
                const Kernel& kernel = PhotonMappingProgram::GetDensityEstimationKernel();
                Bind::Use(kernel);
                const uint numGroupsX = kernel.calculateNumGroupsX(qw);
                // An invocation per column of a tile.
                static_assert(PHOTON_TILE_SIZE == 8, "the density estimate's columns are eight pixels long");
                // Each row of groups covers eight pixel rows: a height of 270 gives (270 + 7) / 8
                // = 34, the last one covering only 6 pixels.
                const uint numGroupsY = (qh + PHOTON_TILE_SIZE - 1) / PHOTON_TILE_SIZE;
                const uint numGroupsZ = SLICE_COUNT;
                const ErrorCode code = RenderInterface::Dispatch(numGroupsX, numGroupsY, numGroupsZ);
                // The color image is written for the last time here and read by reinterleave
                // below, so its write binding ends first.
                Bind::Unbind(program.m_rwColorBuffers);
                Bind::Unbind(program.m_photonTileCountBuffer);
                Bind::Unbind(program.m_photonTileBuffer);
                Bind::Unbind(program.m_photonBuffer);
                if (code != ERROR_CODE_NONE)
                    return REPORT_FAILED_CALL(code, "RenderInterface::Dispatch(numGroupsX, numGroupsY, numGroupsZ)");
            }
            CHECK_STEP(g_deinterleavedGeometryBuffer.reinterleave(s_diffuseBuffer),
                       "g_deinterleavedGeometryBuffer.reinterleave(s_diffuseBuffer)");
        }
        // The diffuse target is marked used only once it holds the result, so that a failed
        // filter never lights the frame with whatever the target held.
        Texture2D& diffuseTarget = GeometryBuffer::Get(GBUFFER_DIFFUSE);
        CHECK_STEP(s_giDenoiser.apply(s_diffuseBuffer, diffuseTarget),
                   "s_giDenoiser.apply(s_diffuseBuffer, Framework::Rendering::GeometryBuffer::Get(Framework::"
                   "Rendering::GBUFFER_DIFFUSE))");
        GeometryBuffer::RequestBuffer(GBUFFER_DIFFUSE);
        return ERROR_CODE_NONE;
    }

    ErrorCode PhotonMapping::Clear()
    {
        // Afterwards things stand as before the first use: Resolve returns early without a diffuse
        // texture, and the next preDraw of a supported light makes the resources again.
        CHECK_STEP(s_giDenoiser.destroy(), "s_giDenoiser.destroy()");
        s_diffuseBuffer.destroy();
        for (uint i = 0; i < 2; ++i)
            CHECK_STEP(s_rayBuffers[i].destroy(), "s_rayBuffers[i].destroy()");
        CHECK_STEP(s_rayHitBuffer.destroy(), "s_rayHitBuffer.destroy()");
        for (uint i = 0; i < 2; ++i)
            CHECK_STEP(s_rayCountBuffers[i].destroy(), "s_rayCountBuffers[i].destroy()");
        for (uint i = 0; i < 2; ++i)
            CHECK_STEP(s_rayThroughputBuffers[i].destroy(), "s_rayThroughputBuffers[i].destroy()");
        CHECK_STEP(s_photonTileBuffer.destroy(), "s_photonTileBuffer.destroy()");
        CHECK_STEP(s_photonTileCountBuffer.destroy(), "s_photonTileCountBuffer.destroy()");
        CHECK_STEP(s_photonCullingBuffer.destroy(), "s_photonCullingBuffer.destroy()");
        CHECK_STEP(s_photonCullingCountBuffer.destroy(), "s_photonCullingCountBuffer.destroy()");
        CHECK_STEP(g_deinterleavedGeometryBuffer.destroy(), "g_deinterleavedGeometryBuffer.destroy()");
        for (Rendering::BufferBase& buffer : s_asyncReadbackBuffers)
            CHECK_STEP(buffer.destroy(), "s_asyncReadbackBuffers[i].destroy()");
        // The ring index belongs to the destroyed buffers, so the readback starts afresh with the
        // new ones.
        s_asyncReadback = Rendering::AsyncReadback<uint>();
        return ERROR_CODE_NONE;
    }
}
