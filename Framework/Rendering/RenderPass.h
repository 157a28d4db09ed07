#pragma once

#include "Error.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Shader.h"
#include "TypeRecord.h"

#include <atomic>

class Scene;

namespace Rendering
{
    struct BufferRange;
    struct RenderInstance;
    class GraphicsPipelineState;
    class Texture2D;
    class RenderPass;

    enum : uint
    {
        RENDER_PASS_FLAG_OPAQUE = 1,
        RENDER_PASS_FLAG_RAYTRACED = 2,
        RENDER_PASS_FLAG_SHADOWS = 4,
    };

    // A run of sorted instances that one pass draws with one set of user shaders.
    struct RenderSegment
    {
        uint getStart() const { return m_start; }
        uint getCount() const { return m_count; }
        RenderPass* getRenderPass() const { return m_renderPass; }

        const TypeRecord* m_typeRecord;
        uint m_start;
        uint m_count;
        RenderPass* m_renderPass;
    };

    // Draws runs of mesh instances with the program "Default". Passes are static objects that
    // register themselves before main; a mesh names its pass by registry index.
    class RenderPass
    {
    public:
        static constexpr uint MAX_RENDER_PASS_COUNT = 256;

        // A pooled list of the frame. The pool keeps every record on one chain; the records from
        // the cursor on are still free this frame.
        struct InstanceListBuffer
        {
            RenderInstance* m_block;
            uint m_capacity;
            InstanceListBuffer* m_next;
        };

        struct SegmentListBuffer
        {
            RenderSegment* m_block;
            uint m_capacity;
            SegmentListBuffer* m_next;
        };

        virtual ~RenderPass() = default;
        RenderPass(const RenderPass&) = delete;
        RenderPass& operator=(const RenderPass&) = delete;

        virtual ErrorCode create(uint bufferWidth, uint bufferHeight);
        virtual ErrorCode draw(const RenderInstance* instances, uint count) = 0;
        virtual ErrorCode destroy();

        // Static initialisation only: the pass takes the next registry index.
        static uint Register(RenderPass& pass);
        // The flags of the registered pass with this index; 0 for an index that names none.
        static uint GetFlags(uint index);

        // Every registered pass, then the default user shaders.
        static ErrorCode CreateRenderPasses(uint bufferWidth, uint bufferHeight);
        static ErrorCode DestroyRenderPasses();

        // Room for at least max(count, 1) records, valid until the next frame starts; null when
        // the memory cannot be had.
        static RenderInstance* AllocateInstanceList(uint count);
        // Room for every instance of the scene, with half again to spare when it grows.
        static RenderInstance* AllocateSceneInstanceList(Scene& scene);
        // Closes the gaps of a list that parallel-for items filled at their own index, marking
        // each record they leave out with Mesh::NO_RENDER_PASS (a shared counter of kept records
        // would make every item wait on one cache line). Keeps the order; returns the count kept.
        static uint CompactInstanceList(RenderInstance* instances, uint count);
        // Sorts the instances and cuts them into segments; null with 0 segments for an empty
        // list or a failed allocation. Every instance must name a registered pass.
        static RenderSegment* BuildRenderSegments(RenderInstance* instances, uint count, uint& segmentCount);
        // Opaque passes first, then by pass, dissolve, material and terrain shader, single-sided
        // before double-sided.
        static bool CompareRenderInstances(const RenderInstance& a, const RenderInstance& b);
        // Room for 2 x count sort keys, the second half the sort's scratch; kept between frames
        // and shared by the frame's sorts, so valid until the next call. Null when it cannot be had.
        static uint64* AcquireSortKeys(uint count);
        // Puts the records into the order of their keys, equal keys in their old order. Key i
        // holds record i's sort value above i itself in the low positionBits bits, all within
        // totalBits; keys + count is the scratch. positionBits is at least 1.
        static void SortByKeys(RenderInstance* instances, uint count, uint64* keys, uint positionBits,
                               uint totalBits);

        // Start of a frame: every pooled list is free again, with its capacity.
        static void ResetListCursors();
        // Tear-down: frees every pooled list.
        static void FreeListBuffers();

        // The GPU fills in the commands of procedural meshes from their records: the draw
        // commands named by {draw index, stream index} pairs, or one dispatch per entry.
        static void EncodeDrawCommands(const BufferRange& drawCommandBuffer, const BufferRange& proceduralMeshInfoBuffer,
                                       uint count);
        static void EncodeDispatchCommands(const BufferRange& dispatchCommandBuffer, const BufferRange& shapeBuffer,
                                           const BufferRange& proceduralMeshInfoBuffer, uint count, uint groupSize);

        const TypeRecord* m_typeRecord;
        uint m_flags;
        uint m_index = 0;

        static inline RenderPass* s_renderPasses[MAX_RENDER_PASS_COUNT] = {};
        static inline std::atomic<uint> s_renderPassCount{0};
        static inline bool s_renderPassesCreated = false;
        // The size of the last instance-list growth.
        static inline uint s_instanceListSize = 0;

    protected:
        RenderPass(const TypeRecord& typeRecord, uint flags);
    };

    // Ordinary surfaces.
    class DefaultRenderPass : public RenderPass
    {
    public:
        DefaultRenderPass();

        ErrorCode create(uint bufferWidth, uint bufferHeight) override;
        ErrorCode draw(const RenderInstance* instances, uint count) override;
        ErrorCode destroy() override;

        GraphicsPipelineState* m_pipelineState = nullptr;

        // Whether `pass` draws `first` and the rest of its segment as a terrain, whose slopes it
        // evaluates at the pixels of the terrain's coordinates.
        static bool DrawsTerrain(const RenderPass& pass, const RenderInstance& first);
        // The image, cleared to NaN, into which the frame's depth prepass draws the terrain
        // coordinates of a terrain's segment for its opaque draw, which then evaluates the slopes
        // there without drawing the terrain once more; null when no scratch image is left. Kept
        // until ReleaseTerrainCoordinates.
        static Texture2D* PrepareTerrainCoordinates(const RenderInstance* instances, uint count);
        // Gives back the prepared images: the frame that drew them has drawn its opaque surfaces,
        // or will not.
        static void ReleaseTerrainCoordinates();

    protected:
        explicit DefaultRenderPass(const TypeRecord& typeRecord);
        ErrorCode drawInstances(const RenderInstance* instances, uint count, bool water);
        // The slope of the bound terrain shader's height function at each pixel of the draws into
        // `slopes`, NaN at the others; `coordinatesDrawn` when `slopes` already holds the draws'
        // terrain coordinates, `samplesNoMaps` when the shader looks up no present map.
        ErrorCode evaluateTerrainSlopes(const BufferRange& drawCommands, Texture2D& slopes, bool coordinatesDrawn,
                                        bool samplesNoMaps);
    };

    // The same surfaces with the water variant of the shaders.
    class WaterShaderRenderPass : public DefaultRenderPass
    {
    public:
        WaterShaderRenderPass();

        ErrorCode draw(const RenderInstance* instances, uint count) override;
    };

    // The user shaders bound when a material, mesh or terrain has none of its own.
    struct MaterialShader
    {
        static Shader s_defaultShader;
    };

    struct DissolveShader
    {
        static Shader s_defaultShader;
    };

    struct TerrainShader
    {
        // The name under which the merged snippets of a terrain shader read its parameters.
        static constexpr const char* CONSTANT_ARRAY_NAME = "terrainConstantBuffer";

        static Shader s_defaultShader;
        // On around the kernels that evaluate a terrain shader whose every map lookup names a
        // missing map (Scene::SamplesNoMaps): their Sample gives transparent black without the
        // lookup. In a compute kernel llvmpipe pays several times a plain lookup's cost for one
        // into the sampler array picked at run time, and it makes the lookup whether or not the
        // map exists.
        static ContextSwitch s_noSampledMapsSwitch;
    };
} // namespace Rendering

REFLECT_TYPE(Rendering::RenderSegment, "Rendering::RenderSegment");
REFLECT_TYPE(Rendering::RenderPass, "Rendering::RenderPass");
REFLECT_TYPE(Rendering::DefaultRenderPass, "Rendering::DefaultRenderPass");
REFLECT_TYPE(Rendering::WaterShaderRenderPass, "Rendering::WaterShaderRenderPass");
REFLECT_TYPE(Rendering::RenderPass::InstanceListBuffer, "Rendering::RenderPass::InstanceListBuffer");
REFLECT_TYPE(Rendering::RenderPass::SegmentListBuffer, "Rendering::RenderPass::SegmentListBuffer");
