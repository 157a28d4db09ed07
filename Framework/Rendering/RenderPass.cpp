/*
 * Sorts a frame's instances so that those drawn alike are neighbours, cuts them into segments, and
 * draws a segment with the default or the water pass. Instance and segment lists come from pools
 * that are reused after ResetListCursors. BuildRenderSegments packs pass, shaders and sidedness
 * into integer keys and falls back to a comparison sort when they do not fit; both paths must
 * agree on the order. A draw takes its shaders from the segment's first instance, and evaluates
 * terrain slopes on the GPU before the opaque submit. One shared program and the global render
 * state serve all of this, so users save and restore around their work.
 */
#include "Rendering/RenderPass.h"

#include "RenderInstance.h"
#include "Internal/DebugGroup.h"
#include "Internal/MaterialDataStore.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/LightsInternal.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Rendering.h"
#include "Rendering/TextureCache.h"
#include "Scene.h"

#include <GL/glew.h>
#include <glm/vec2.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace Rendering
{
    // The material and terrain defaults are what drawInstances binds when a segment has no such
    // shader. The three get their code in CreateRenderPasses and lose it in DestroyRenderPasses,
    // so draws belong between those calls.
    Shader MaterialShader::s_defaultShader;
    Shader DissolveShader::s_defaultShader;
    Shader TerrainShader::s_defaultShader;
    ContextSwitch TerrainShader::s_noSampledMapsSwitch("NO_SAMPLED_MAPS");

    namespace
    {
        ContextSwitch s_useWaterShaderSwitch("USE_WATER_SHADER");
        ContextSwitch s_useDissolveShaderSwitch("USE_DISSOLVE_SHADER");
        ContextSwitch s_useMaterialShaderSwitch("USE_MATERIAL_SHADER");
        ContextSwitch s_useTerrainShaderSwitch("USE_TERRAIN_SHADER");
        ContextSwitch s_noMaterialMapsSwitch("NO_MATERIAL_MAPS");

        // Draws the passes' instances, and completes the commands of procedural meshes.
        class DefaultProgram : public ProgramDeclaration<DefaultProgram>
        {
        public:
            static constexpr const char* s_name = "Default";

            DefaultProgram() { declare(); }

            // The members receive handles that are passed to getParameter, not the parameters'
            // values. The access flags follow what the shaders do with each resource, so a kernel
            // that starts writing a buffer needs W here.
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
                // Read and written because the slopes replace the terrain coordinates in the same
                // image, which the opaque draw then reads.
                DeclareParameter(m_terrainSlopeImage, "TerrainSlopeImage", R | W);
                DeclareParameter(m_terrainTileBuffer, "TerrainTileBuffer", R | W);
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
            uint m_terrainSlopeImage;
            uint m_terrainTileBuffer;
        };

        // The draws, the terrain kernels and the command encoders share this one program, so a
        // value set by one user is still there for the next unless it is reset or set again.
        DefaultProgram s_defaultProgram;

        // Registration order fixes the indices that meshes name: the default pass is 0.
        DefaultRenderPass s_defaultRenderPass;
        WaterShaderRenderPass s_waterShaderRenderPass;
        // Objects of one source file are initialised from top to bottom, so these two lines must
        // stay below the passes they register and in this order.
        [[maybe_unused]] const uint s_defaultRenderPassIndex = RenderPass::Register(s_defaultRenderPass);
        [[maybe_unused]] const uint s_waterShaderRenderPassIndex = RenderPass::Register(s_waterShaderRenderPass);

        // This getter and those below build their kernel on the first call and return the same
        // object afterwards, which keeps the work out of static initialisation. The three numbers
        // are the thread group's size.
        const Kernel& GetDrawDefaultKernel()
        {
            static const Kernel s_kernel("DrawDefault", 1, 1, 1);
            return s_kernel;
        }

        const Kernel& GetDrawTerrainCoordinatesKernel()
        {
            static const Kernel s_kernel("DrawTerrainCoordinates", 1, 1, 1);
            return s_kernel;
        }

        // One thread handles one tile, so a group of 8x8 threads covers 8x8 tiles;
        // evaluateTerrainSlopes divides the tile counts by 8 to match.
        const Kernel& GetMarkTerrainTilesKernel()
        {
            static const Kernel s_kernel("MarkTerrainTiles", 8, 8, 1);
            return s_kernel;
        }

        const Kernel& GetWriteTerrainSlopeArgsKernel()
        {
            static const Kernel s_kernel("WriteTerrainSlopeArgs", 1, 1, 1);
            return s_kernel;
        }

        const Kernel& GetEvaluateTerrainSlopesKernel()
        {
            static const Kernel s_kernel("EvaluateTerrainSlopes", 8, 8, 1);
            return s_kernel;
        }

        // Side of a tile in pixels. It equals the 8x8 group size of EvaluateTerrainSlopes, so that
        // one group covers one tile; the two have to change together.
        constexpr uint TERRAIN_TILE_SIZE = 8;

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

        // The greatest index the sort key's pass field has to hold. BuildSortKeys gives up on a
        // list that contains a greater one.
        constexpr uint64 MAX_PASS_INDEX = RenderPass::MAX_RENDER_PASS_COUNT - 1;

        constexpr uint ALL_PASSES_FLAGS = RENDER_PASS_FLAG_OPAQUE | RENDER_PASS_FLAG_RAYTRACED | RENDER_PASS_FLAG_SHADOWS;

        // The list pools: every record ever taken on one chain, and the cursor from which the
        // records are still free this frame.
        RenderPass::InstanceListBuffer* s_instanceListBuffers = nullptr;
        RenderPass::InstanceListBuffer* s_instanceListCursor = nullptr;
        RenderPass::SegmentListBuffer* s_segmentListBuffers = nullptr;
        RenderPass::SegmentListBuffer* s_segmentListCursor = nullptr;

        // Hands out the record at the cursor, or puts a new one at the head of the chain when the
        // cursor has run out. The new record lies before the cursor's path, so it is not handed
        // out twice: with chain B, A both taken, a third request makes it C, B, A and leaves the
        // cursor null until the next reset. A new record has no block and capacity 0, which the
        // caller must fill. Returns null when no record can be allocated.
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

        // Frees the blocks along with their records. The next pointer is read before the record
        // goes, and the cursor is cleared because it could point at a freed record.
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
            // The size is shared by the whole pool and holds the last reserve that a growing list
            // asked for. The first growth, from 0, is expected and logs nothing, and neither does
            // a repeat of the same reserve.
            if (reserve != RenderPass::s_instanceListSize)
            {
                if (RenderPass::s_instanceListSize != 0)
                    LOG_MESSAGE("Performance warning: dynamically increasing instance list buffer size");
                RenderPass::s_instanceListSize = reserve;
            }
            // The product is formed in 64 bits and then compared with SIZE_MAX, so a size that
            // does not fit size_t fails instead of wrapping to a small block.
            uint64 bytes = 0;
            const bool overflow = __builtin_mul_overflow(uint64(reserve), uint64(sizeof(RenderInstance)), &bytes);
            void* block = !overflow && bytes <= SIZE_MAX ? Memory::Allocate(size_t(bytes)) : nullptr;
            if (!block)
                return nullptr;
            // The old block goes only once the new one is there, so a failed growth leaves the
            // record with a block that matches its capacity. Its contents are not carried over:
            // callers receive a list to fill.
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
            // The memory comes raw, so each record is written here. CutSegments relies on this
            // when it sets only the start, count and pass of the first segment. `keep` must not
            // exceed the number of records in `old`.
            for (uint i = 0; i < capacity; ++i)
                block[i] = i < keep ? old[i] : RenderSegment{&TypeRecordOf<RenderSegment>(), 0, 0, nullptr};
            return block;
        }

        // Null stands for an index outside the table. The count is clamped because Register goes
        // on counting after the table is full.
        RenderPass* FindRenderPass(uint index)
        {
            return index < std::min(RenderPass::s_renderPassCount.load(), RenderPass::MAX_RENDER_PASS_COUNT)
                       ? RenderPass::s_renderPasses[index]
                       : nullptr;
        }

        // A record without source counts as no shader at all. Sorting, cutting and drawing go
        // through this test, so an empty record gets rank 0 and joins the instances that have
        // none.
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
            // The count keeps the index below within the table, and the id set tells whether the
            // entry was really added for this mesh.
            if (meshId >= Scene::s_terrainShaders.getCount() || !Scene::s_terrainShaderIds.find(meshId))
                return nullptr;
            Scene::ShaderRecord& record = Scene::s_terrainShaders[meshId];
            return HasShader(&record) ? &record : nullptr;
        }

        // The terrain coordinates that this frame's depth prepass drew, by the instances they are of.
        struct PreparedTerrainCoordinates
        {
            // Serves only as an identity, compared together with the count and not read through.
            // The opaque draw must therefore be given the same list, at the same address, as the
            // prepass.
            const RenderInstance* m_instances;
            uint m_count;
            ScratchTexture<Texture2D> m_image;
        };
        // PrepareTerrainCoordinates adds entries, the matching draw takes its own out, and
        // ReleaseTerrainCoordinates drops what is left.
        std::vector<PreparedTerrainCoordinates> s_preparedTerrainCoordinates;

        // NaN marks the pixels no terrain is drawn at.
        void ClearTerrainCoordinates(const Texture2D& image)
        {
            // Zero could not serve as the mark, since it is also a valid coordinate. Only the
            // first two floats are read, as the clear below names a two-channel format.
            const float unmarked[4] = {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f, 0.0f};
            glClearTexImage(image.getTexture(), 0, GL_RG, GL_FLOAT, unmarked);
        }

        // Records live in one table each, so address order is table order; null comes first.
        int CompareRecords(const void* a, const void* b)
        {
            if (a == b)
                return 0;
            // std::less gives a total order over pointers, which a plain < does not promise for
            // pointers into different objects.
            return std::less<const void*>()(a, b) ? -1 : 1;
        }

        // A record's place in its table counted from 1; 0 is no shader. Ranks order like the
        // record addresses that the comparison uses.
        uint64 RankOf(const Scene::ShaderRecord* record, const MemoryBlock<Scene::ShaderRecord>& table)
        {
            // The record at table[2] has rank 3. A table of n records thus needs ranks 0 to n,
            // which fit into bit_width(n) bits. The record must lie in the given table.
            return record ? uint64(record - &table[0]) + 1 : 0;
        }

        // The sort's keys, one per instance: the comparison's keys packed into 64 bits with the
        // instance's position in the lowest bits, so that one sort of plain integers orders the
        // records without a table lookup per comparison. Kept between frames so that a steady
        // frame allocates nothing.
        uint64* s_sortKeys = nullptr;
        // Counted in instances; the block holds twice as many keys.
        uint s_sortKeyCapacity = 0;

        // The keys' fields from the most significant on: opaque phase (opaque first), pass index,
        // dissolve, material and terrain shader ranks, double-sided bit.
        enum SortKeyField : uint
        {
            SORT_KEY_TRANSPARENT,
            SORT_KEY_PASS,
            SORT_KEY_DISSOLVE,
            SORT_KEY_MATERIAL,
            SORT_KEY_TERRAIN,
            SORT_KEY_DOUBLE_SIDED,
            SORT_KEY_FIELD_COUNT
        };

        // Bit widths of the fields and where each starts.
        struct SortKeyLayout
        {
            uint m_bits[SORT_KEY_FIELD_COUNT];
            uint m_shift[SORT_KEY_FIELD_COUNT];
            uint m_totalBits;

            // Places the last field just above `lowBits` and stacks the others on top of it. With
            // widths {1, 2, 0, 3, 0, 1} and 4 low bits, the double-sided bit starts at 4, material
            // at 5, pass at 8 and transparent at 10, for a total of 11. A field of no width takes
            // no room.
            explicit SortKeyLayout(const uint (&bits)[SORT_KEY_FIELD_COUNT], uint lowBits)
            {
                m_totalBits = lowBits;
                for (uint field = SORT_KEY_FIELD_COUNT; field-- > 0;)
                {
                    m_bits[field] = bits[field];
                    m_shift[field] = m_totalBits;
                    m_totalBits += bits[field];
                }
            }

            uint64 get(uint64 key, uint field) const
            {
                // With a width of 3 and a start of 5 this is key >> 5 & 7. A field without bits
                // was not stored and reads as 0.
                return m_bits[field] ? key >> m_shift[field] & ((uint64(1) << m_bits[field]) - 1) : 0;
            }
        };

        // Repeated meshes and materials are the rule: the last lookup of each is remembered.
        struct ShaderRankCache
        {
            uint m_meshId = 0;
            uint64 m_dissolve = 0;
            uint64 m_terrain = 0;
            uint m_materialId = 0;
            uint64 m_material = 0;
            // The flags are needed because 0 is an ordinary id: without them a first instance of
            // mesh 0 would match the initial value and keep rank 0 without a lookup.
            bool m_hasMesh = false;
            bool m_hasMaterial = false;

            // The mesh decides the dissolve and terrain ranks, the material id decides the
            // material rank, so each half is refreshed on its own. The ranks hold only while the
            // tables stay as they are, so a cache must not outlive one key build.
            void update(const RenderInstance& instance)
            {
                if (!m_hasMesh || instance.m_meshId != m_meshId)
                {
                    m_meshId = instance.m_meshId;
                    m_dissolve = RankOf(FindDissolveShader(m_meshId), Scene::s_dissolveShaders);
                    m_terrain = RankOf(FindTerrainShader(m_meshId), Scene::s_terrainShaders);
                    m_hasMesh = true;
                }
                if (!m_hasMaterial || instance.m_materialId != m_materialId)
                {
                    m_materialId = instance.m_materialId;
                    m_material = RankOf(FindMaterialShader(m_materialId), Scene::s_materialShaders);
                    m_hasMaterial = true;
                }
            }
        };

        // How the keys of a frame are laid out: the position in the low bits, the fields above
        // up to the total. No position bits: the keys do not fit into 64 bits, or no room for
        // them could be had, and the caller sorts with the comparison itself.
        struct SortKeyBits
        {
            uint m_positionBits = 0;
            uint m_totalBits = 0;
        };

        // Fills s_sortKeys with the keys of `count` instances.
        SortKeyBits BuildSortKeys(const RenderInstance* instances, uint count)
        {
            if (!RenderPass::AcquireSortKeys(count))
                return {};

            // First the fields at widths that hold any table, looked up once per instance...
            const uint64 largestTable = std::max({uint64(Scene::s_dissolveShaders.getCount()),
                                                  uint64(Scene::s_materialShaders.getCount()),
                                                  uint64(Scene::s_terrainShaders.getCount())});
            // One width serves all three tables: with 5 records in the largest, ranks run from 0
            // to 5 and take 3 bits.
            const uint rankBits = uint(std::bit_width(largestTable));
            const uint passBits = uint(std::bit_width(MAX_PASS_INDEX));
            // No bits are set aside for the position yet, since this layout is only the
            // intermediate form that the second loop reads back.
            const SortKeyLayout wide({1, passBits, rankBits, rankBits, rankBits, 1}, 0);
            if (wide.m_totalBits > 64)
                return {};
            ShaderRankCache cache;
            uint64 used[SORT_KEY_FIELD_COUNT] = {};
            for (uint i = 0; i < count; ++i)
            {
                const RenderInstance& instance = instances[i];
                // A greater index would spill out of the pass field into the transparent bit above
                // it and corrupt the order, so such a list goes to the comparison sort.
                if (instance.m_renderPassIndex > MAX_PASS_INDEX)
                    return {};
                cache.update(instance);
                // The entries must stand in the order of SortKeyField. Opaque passes give 0 and so
                // sort first; an index that no pass is registered for has no flags and counts as
                // transparent.
                const uint64 fields[SORT_KEY_FIELD_COUNT] = {
                    (RenderPass::GetFlags(instance.m_renderPassIndex) & RENDER_PASS_FLAG_OPAQUE) ? 0u : 1u,
                    instance.m_renderPassIndex,
                    cache.m_dissolve,
                    cache.m_material,
                    cache.m_terrain,
                    (instance.m_flags & RENDER_INSTANCE_FLAG_DOUBLE_SIDED) ? 1u : 0u};
                uint64 key = 0;
                for (uint field = 0; field < SORT_KEY_FIELD_COUNT; ++field)
                {
                    key |= fields[field] << wide.m_shift[field];
                    // The OR of the values has the same bit width as their maximum: 1 and 4 give
                    // 5, which takes 3 bits just as 4 does. A field that is 0 in each instance
                    // ends up with no bits at all.
                    used[field] |= fields[field];
                }
                s_sortKeys[i] = key;
            }

            // ...then packed at the widths this frame needs, with room for the position below.
            uint bits[SORT_KEY_FIELD_COUNT];
            for (uint field = 0; field < SORT_KEY_FIELD_COUNT; ++field)
                bits[field] = uint(std::bit_width(used[field]));
            // The positions run from 0 to count - 1, so 1000 instances take 10 bits. A single
            // instance would take none, but 0 is the sign for failure, hence the minimum of 1.
            const uint positionBits = std::max(uint(std::bit_width(count - 1)), 1u);
            const SortKeyLayout tight(bits, positionBits);
            if (tight.m_totalBits > 64)
                return {};
            for (uint i = 0; i < count; ++i)
            {
                // The key is rewritten in place: its wide form is read here before the packed one
                // replaces it. Starting from i puts the position into the low bits, below every
                // field.
                const uint64 key = s_sortKeys[i];
                uint64 packed = i;
                for (uint field = 0; field < SORT_KEY_FIELD_COUNT; ++field)
                    packed |= wide.get(key, field) << tight.m_shift[field];
                s_sortKeys[i] = packed;
            }
            return {positionBits, tight.m_totalBits};
        }

        // Sorts keys by their bits from `firstBit` on, a byte per pass, keeping the order of keys
        // whose sorted bits are equal. Positions start out ascending, so sorting only the bits
        // above them gives the full order; a frame's keys rarely need more than two passes.
        // Returns where the sorted keys ended: `keys` or `scratch`.
        uint64* RadixSortKeys(uint64* keys, uint64* scratch, uint count, uint firstBit, uint totalBits)
        {
            // Needs at least one key, since keys[0] is read below. With firstBit 10 and totalBits
            // 21 there are two passes, at shifts 10 and 18; the second also covers bits above the
            // total, which are zero in packed keys.
            for (uint shift = firstBit; shift < totalBits; shift += 8)
            {
                uint offsets[256] = {};
                for (uint i = 0; i < count; ++i)
                    ++offsets[keys[i] >> shift & 0xFF];
                // A byte that every key shares moves nothing.
                if (offsets[keys[0] >> shift & 0xFF] == count)
                    continue;
                // Turns the counts into the place where each bucket starts: counts of 3, 2 and 4
                // become 0, 3 and 5.
                uint sum = 0;
                for (uint& offset : offsets)
                {
                    const uint bucket = offset;
                    offset = sum;
                    sum += bucket;
                }
                // Going forward and advancing the bucket's offset keeps equal bytes in their
                // present order. Without that, a pass would undo the order that the lower bytes
                // established.
                for (uint i = 0; i < count; ++i)
                    scratch[offsets[keys[i] >> shift & 0xFF]++] = keys[i];
                // The destination becomes the next pass's source, so the result lies in `scratch`
                // after an odd number of passes that moved keys. Callers must use the returned
                // pointer.
                std::swap(keys, scratch);
            }
            return keys;
        }

        // Moves the records into the order of the sorted keys, one cycle of the permutation at a
        // time, so that only one record is ever held aside. Positions are overwritten.
        void PermuteInstances(RenderInstance* instances, uint count, uint64* keys, uint64 positionMask)
        {
            // From here on keys[i] is the old position of the record that belongs at place i.
            for (uint i = 0; i < count; ++i)
                keys[i] &= positionMask;
            for (uint i = 0; i < count; ++i)
            {
                // The record is either in its place from the start or was settled by an earlier
                // cycle, which marked its key.
                if (keys[i] == i)
                    continue;
                // For keys {2, 0, 1} and records A, B, C: A is held, C moves to place 0, B to
                // place 2, and A closes the cycle at place 1, giving C, A, B.
                const RenderInstance held = instances[i];
                uint target = i;
                for (;;)
                {
                    const uint source = uint(keys[target]);
                    // Marks the place as done, so that the outer loop does not run the same cycle
                    // again when it gets there.
                    keys[target] = target;
                    if (source == i)
                    {
                        instances[target] = held;
                        break;
                    }
                    instances[target] = instances[source];
                    target = source;
                }
            }
        }

        // Whether none of the instances' materials has a map that the opaque draw samples, as
        // their records were last uploaded: the draw then makes no lookups. An id the store does
        // not hold may have maps.
        bool DrawsNoMaterialMaps(const RenderInstance* instances, uint count)
        {
            const ::Internal::MaterialDataStore* store = ::Internal::MaterialDataStore::GetInstance();
            // False is the cautious answer: it leaves the lookups in the shader. So it is returned
            // whenever the records cannot be consulted.
            if (!store || !store->m_materials)
                return false;
            constexpr uint NO_MATERIAL = 0xFFFFFFFFu;
            for (uint i = 0; i < count; ++i)
            {
                const uint id = instances[i].m_materialId;
                // An instance without a material has no record and therefore no map, so it does
                // not decide the result.
                if (id == NO_MATERIAL)
                    continue;
                if (id >= store->m_count)
                    return false;
                const ::Internal::PackedMaterial& material = store->m_materials[id];
                for (const uint map : {material.m_albedoMap, material.m_emissivityMap, material.m_metallicityMap,
                                       material.m_roughnessMap, material.m_aoMap})
                    if (map != Texture::NO_ARRAY_LOCATION)
                        return false;
            }
            return true;
        }

        // The comparison path's counterpart to equal key fields, except for the pass, which the
        // caller compares itself. It compares shader records rather than ids, so different meshes
        // and materials without shaders of their own still share a segment.
        bool SameShaders(const RenderInstance& a, const RenderInstance& b)
        {
            return FindDissolveShader(a.m_meshId) == FindDissolveShader(b.m_meshId) &&
                   FindMaterialShader(a.m_materialId) == FindMaterialShader(b.m_materialId) &&
                   FindTerrainShader(a.m_meshId) == FindTerrainShader(b.m_meshId) &&
                   (a.m_flags & RENDER_INSTANCE_FLAG_DOUBLE_SIDED) == (b.m_flags & RENDER_INSTANCE_FLAG_DOUBLE_SIDED);
        }

        // Cuts `count` sorted instances into runs that draw alike. `joins(i, opening)` tells
        // whether instance i may join the segment that `opening` started.
        template <typename Joins, typename PassIndexAt>
        RenderSegment* CutSegments(RenderPass::SegmentListBuffer& buffer, uint count, const Joins& joins,
                                   const PassIndexAt& passIndexAt, uint& segmentCount)
        {
            // Expects at least one instance and a block with room for at least one segment, as the
            // first is written without a check.
            RenderSegment* segments = buffer.m_block;
            segments[0].m_start = 0;
            segments[0].m_count = 1;
            segments[0].m_renderPass = FindRenderPass(passIndexAt(0));
            segmentCount = 1;
            for (uint i = 1; i < count; ++i)
            {
                RenderSegment& last = segments[segmentCount - 1];
                // Compared with the segment's opening instance, which stands for all its members.
                // As the list is sorted, one failed test means that no later instance can belong
                // to this segment.
                if (joins(i, last.m_start))
                {
                    ++last.m_count;
                    continue;
                }
                if (segmentCount == buffer.m_capacity)
                {
                    // Grows by half, rounded up, so even a capacity of 1 makes progress: 1, 2, 3,
                    // 5, 8.
                    const uint capacity = buffer.m_capacity + ((buffer.m_capacity + 1) >> 1);
                    RenderSegment* block = AllocateSegments(capacity, segments, segmentCount);
                    // Without memory the segments cut so far are returned, and the remaining
                    // instances belong to none.
                    if (!block)
                        break;
                    // The segments were copied before the old block is freed. `last` refers into
                    // that old block, so it must not be used beyond this point.
                    Memory::Free(buffer.m_block);
                    buffer.m_block = block;
                    buffer.m_capacity = capacity;
                    segments = block;
                }
                segments[segmentCount] =
                    RenderSegment{&TypeRecordOf<RenderSegment>(), i, 1, FindRenderPass(passIndexAt(i))};
                ++segmentCount;
            }
            return segments;
        }

        // The user parameters of a shader record, copied into 16-byte constants of the frame.
        BufferRange CopyShaderParameters(const glm::uvec4* parameters, uint count)
        {
            // An empty range stands for a shader without parameters; setRange then gets no texture
            // and a count of 0.
            if (count == 0 || !parameters)
                return {};
            const BufferRange range = RenderInterface::AllocateConstantBuffer<Size16>(count);
            // The range's start counts 4-byte words while its allocation counts 16-byte elements,
            // hence the cast to uint before the offset is added. If nothing is mapped, the copy is
            // skipped and the range is returned as it came.
            if (range.m_texture && range.m_texture->getMappedData())
                std::memcpy(static_cast<uint*>(range.m_texture->getMappedData()) + range.m_start, parameters,
                            size_t(count) * sizeof(glm::uvec4));
            return range;
        }

        // Makes the kernel current with the program and binds the procedural entries it reads.
        DefaultProgram& UseProceduralEntries(const Kernel& kernel, const BufferRange& proceduralMeshInfoBuffer,
                                             uint count)
        {
            // This overwrites the current pipeline state and program, so the encoders open a
            // RenderStateScope before they call it.
            RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
            RenderInterface::s_program = &s_defaultProgram;
            DefaultProgram& program = s_defaultProgram;
            program.getParameter(program.m_proceduralMeshBuffer).setBuffer(&Scene::s_proceduralMeshBuffer);
            program.setRange(program.m_proceduralMeshInfoBuffer, proceduralMeshInfoBuffer);
            program.getParameter(program.m_proceduralMeshInfoCount).setValue(count);
            return program;
        }
    } // namespace

    // ---- Registry and lifetime ----

    RenderPass::RenderPass(const TypeRecord& typeRecord, uint flags)
        : m_typeRecord(&typeRecord)
        , m_flags(flags)
    {
    }

    // The base versions do nothing, so a pass without resources of its own need not override them.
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
        // The count goes up even when the table is full, which is why readers clamp it. A pass
        // registered too late keeps an index outside the table, for which GetFlags returns 0 and
        // FindRenderPass null.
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
        // Register raises the count before it fills the slot, so a counted slot can still be null
        // for a moment.
        return pass ? pass->m_flags : 0;
    }

    ErrorCode RenderPass::CreateRenderPasses(uint bufferWidth, uint bufferHeight)
    {
        const uint count = std::min(s_renderPassCount.load(), MAX_RENDER_PASS_COUNT);
        for (uint i = 0; i < count; ++i)
            CHECK(s_renderPasses[i]->create(bufferWidth, bufferHeight));
        // The default material and dissolve code leaves its inout argument untouched, and the
        // default terrain returns 0 everywhere, so drawing with them changes nothing.
        CHECK(MaterialShader::s_defaultShader.create("void main(in Surface surface, inout Material material) {}\r\n"));
        CHECK(DissolveShader::s_defaultShader.create("void main(in Surface surface, inout float opacity) {}\r\n"));
        CHECK(TerrainShader::s_defaultShader.create("float main(in vec2 uv) { return 0.0f; }\r\n"));
        // Set last, after the passes and the default shaders have been created.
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
        // An empty request still asks for one record. With 0, a fresh list of capacity 0 would
        // count as large enough and its null block would look like a failure.
        const uint needed = std::max(count, 1u);
        return AllocateInstances(needed, needed);
    }

    RenderInstance* RenderPass::AllocateSceneInstanceList(Scene& scene)
    {
        const uint needed = std::max(scene.m_instances.m_count, 1u);
        // Leaves half as much again for growth, so a scene of 100 instances reserves 150 and can
        // gain 50 before the list has to be replaced.
        return AllocateInstances(needed, needed + ((needed + 1) >> 1));
    }

    // Drops the instances without a pass in place and keeps the order of the rest. Entries from
    // the returned count on are leftovers and must not be read as instances. Call it before
    // sorting, so that these entries do not form segments.
    uint RenderPass::CompactInstanceList(RenderInstance* instances, uint count)
    {
        uint kept = 0;
        for (uint i = 0; i < count; ++i)
        {
            if (instances[i].m_renderPassIndex == Mesh::NO_RENDER_PASS)
                continue;
            // Until the first gap each record already sits in its place, and copying it onto
            // itself is spared.
            if (kept != i)
                instances[kept] = instances[i];
            ++kept;
        }
        return kept;
    }

    // Makes all lists handed out so far available again while keeping their memory. Pointers to
    // instances or segments obtained before this call must no longer be used, as the next request
    // may overwrite them.
    void RenderPass::ResetListCursors()
    {
        s_instanceListCursor = s_instanceListBuffers;
        s_segmentListCursor = s_segmentListBuffers;
    }

    uint64* RenderPass::AcquireSortKeys(uint count)
    {
        // Growing does not preserve the old keys, so the buffer must be acquired before any key is
        // written.
        if (count > s_sortKeyCapacity)
        {
            // The second half is the sort's scratch.
            uint64* keys = static_cast<uint64*>(Memory::Allocate(size_t(count) * 2 * sizeof(uint64)));
            // The old buffer and its capacity stay as they were, so a later, smaller request can
            // still be met.
            if (!keys)
                return nullptr;
            Memory::Free(s_sortKeys);
            s_sortKeys = keys;
            s_sortKeyCapacity = count;
        }
        return s_sortKeys;
    }

    // The key array must have room for twice `count`, as AcquireSortKeys provides, and `count`
    // must be at least 1. The low `positionBits` of key i must hold i: the sort relies on
    // ascending positions to break ties, and the permutation reads them to find each record. The
    // keys are used up in the process.
    void RenderPass::SortByKeys(RenderInstance* instances, uint count, uint64* keys, uint positionBits,
                                uint totalBits)
    {
        uint64* sorted = RadixSortKeys(keys, keys + count, count, positionBits, totalBits);
        PermuteInstances(instances, count, sorted, (uint64(1) << positionBits) - 1);
    }

    void RenderPass::FreeListBuffers()
    {
        // Safe to follow with new requests, as pointers and capacity return to their initial
        // values and the pools start over; lists still held by a caller are gone.
        Memory::Free(s_sortKeys);
        s_sortKeys = nullptr;
        s_sortKeyCapacity = 0;
        FreeListChain(s_instanceListBuffers, s_instanceListCursor);
        FreeListChain(s_segmentListBuffers, s_segmentListCursor);
    }

    // Must rank the same fields in the same order as the packed keys, because a frame may take
    // either path. Equal instances yield false in both directions, as std::sort requires.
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
        // The masked flag is either 0 or the bit itself, so single-sided instances come before
        // double-sided ones, like the key's lowest field.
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
        // One segment per pass is a first guess at the size, and CutSegments grows it if shaders
        // split the passes further. The minimum of 1 covers its unchecked write of the first
        // segment.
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

        const SortKeyBits bits = BuildSortKeys(instances, count);
        const uint positionBits = bits.m_positionBits;
        if (positionBits == 0)
        {
            // Unlike the key sort, std::sort may reorder instances that compare equal, so only the
            // grouping is the same on both paths. The records are already in their final order
            // when the segments are cut.
            std::sort(instances, instances + count, CompareRenderInstances);
            return CutSegments(
                *buffer, count,
                [instances](uint i, uint opening) {
                    return instances[i].m_renderPassIndex == instances[opening].m_renderPassIndex &&
                           SameShaders(instances[i], instances[opening]);
                },
                [instances](uint i) { return instances[i].m_renderPassIndex; }, segmentCount);
        }

        // For three instances whose fields pack to 1, 0 and 1, with 2 position bits, the keys are
        // 4, 1 and 6. Sorted they are 1, 4, 6: the segments are one instance and then two, and the
        // records end in the order 1, 0, 2.
        uint64* keys = RadixSortKeys(s_sortKeys, s_sortKeys + count, count, positionBits, bits.m_totalBits);
        // Equal keys above the position are equal passes and shaders; the records still sit at
        // their old positions while the segments are cut.
        const uint64 positionMask = (uint64(1) << positionBits) - 1;
        RenderSegment* segments = CutSegments(
            *buffer, count,
            [keys, positionBits](uint i, uint opening) {
                return keys[i] >> positionBits == keys[opening] >> positionBits;
            },
            [instances, keys, positionMask](uint i) { return instances[keys[i] & positionMask].m_renderPassIndex; },
            segmentCount);
        // Has to follow the cutting, since it strips the fields from the keys and overwrites the
        // positions that the segments' pass lookup reads.
        PermuteInstances(instances, count, keys, positionMask);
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
        // Opened before the program and the kernel are made current, so that the caller's state
        // returns when the function ends.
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
        // Here the commands have no values to fall back on from this function, in contrast to the
        // draw commands, so the caller has to cope with an unwritten buffer.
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
        // Raised to 1 so that the kernel does not receive a group size of 0.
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

    // Lets a derived pass supply its own type record, which names its pipeline state and by which
    // DrawsTerrain recognises it.
    DefaultRenderPass::DefaultRenderPass(const TypeRecord& typeRecord)
        : RenderPass(typeRecord, ALL_PASSES_FLAGS)
    {
    }

    ErrorCode DefaultRenderPass::create(uint, uint)
    {
        // The size arguments go unused because the targets are the geometry buffer's own textures.
        GraphicsPipelineStateDescriptor descriptor(&GetDrawDefaultKernel());
        descriptor.m_colorTargets[0] = Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_COLOR));
        descriptor.m_colorTargets[1] = Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_SPECULAR));
        descriptor.m_colorTargets[2] = Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DETAILS));
        descriptor.m_depthStencilTarget = Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DEPTH));
        // The draw relies on depth that was laid down before it: only fragments that match it
        // exactly pass, so each visible surface is shaded and hidden ones are not. Positions must
        // therefore be computed exactly as in the depth prepass.
        descriptor.m_depthWrite = 0;
        descriptor.m_depthFunction = COMPARE_FUNCTION_EQUAL;
        descriptor.m_cullFollowsDoubleSided = 1;
        descriptor.m_polygonFollowsWireframe = 1;
        for (GBuffer target : {GBUFFER_COLOR, GBUFFER_SPECULAR, GBUFFER_DETAILS, GBUFFER_DEPTH})
            GeometryBuffer::RequestBuffer(target);
        GraphicsPipelineState* pipelineState = nullptr;
        CHECK(Internal::CreatePipelineState(descriptor, m_typeRecord->m_name, pipelineState));
        // The previous state is released only after its successor has been created, so create can
        // be called again on a live pass.
        GraphicsPipelineState::Release(m_pipelineState);
        m_pipelineState = pipelineState;
        return ERROR_CODE_NONE;
    }

    ErrorCode DefaultRenderPass::destroy()
    {
        GraphicsPipelineState::Release(m_pipelineState);
        return ERROR_CODE_NONE;
    }

    bool DefaultRenderPass::DrawsTerrain(const RenderPass& pass, const RenderInstance& first)
    {
        // Compares the exact type record, so a pass with a record of its own does not count even
        // if it derives from the default pass. The first instance is enough, because a segment
        // shares one terrain shader.
        const bool drawsTerrains = pass.m_typeRecord == &TypeRecordOf<DefaultRenderPass>() ||
                                   pass.m_typeRecord == &TypeRecordOf<WaterShaderRenderPass>();
        return drawsTerrains && FindTerrainShader(first.m_meshId) != nullptr;
    }

    Texture2D* DefaultRenderPass::PrepareTerrainCoordinates(const RenderInstance* instances, uint count)
    {
        const Texture2D& depth = GeometryBuffer::Get(GBUFFER_DEPTH);
        ScratchTexture<Texture2D> image(depth.m_width, depth.m_height, TEXEL_FORMAT_RG32F);
        // Without one, the opaque draw draws the coordinates itself.
        if (!image.hasTexture())
            return nullptr;
        ClearTerrainCoordinates(*image);
        // An entry here means that the coordinates are drawn: drawInstances skips its own
        // coordinate draw when it finds one. The caller must therefore draw exactly these
        // instances into the returned image.
        s_preparedTerrainCoordinates.push_back({instances, count, image});
        return &*image;
    }

    void DefaultRenderPass::ReleaseTerrainCoordinates()
    {
        s_preparedTerrainCoordinates.clear();
    }

    // Turns terrain coordinates into slopes within one image, in four steps: draw the coordinates
    // if the prepass did not, mark the tiles that hold terrain, write the indirect arguments from
    // them, and evaluate those tiles. The caller must have bound the terrain shader, its constants
    // and the mesh data and made the program current. The graphics pipeline state may differ
    // afterwards, so the caller has to set its own again.
    ErrorCode DefaultRenderPass::evaluateTerrainSlopes(const BufferRange& drawCommands, Texture2D& slopes,
                                                       bool coordinatesDrawn, bool samplesNoMaps)
    {
        DefaultProgram& program = s_defaultProgram;
        if (!coordinatesDrawn)
        {
            ClearTerrainCoordinates(slopes);
            // The same surfaces under the opaque draw's own depth test, culling and fill, with the
            // image as their only target: llvmpipe writes a draw's target for less than its image stores.
            GraphicsPipelineStateDescriptor coordinates(&GetDrawTerrainCoordinatesKernel());
            // Copies only the fixed-function part of the opaque state. The targets are set after
            // it, so that the image takes the place of the geometry buffer's colors.
            static_cast<FixedFunctionState&>(coordinates) = *m_pipelineState;
            coordinates.m_depthStencilTarget = Internal::TextureTarget(GeometryBuffer::Get(GBUFFER_DEPTH));
            coordinates.m_colorTargets[0] = Internal::TextureTarget(slopes);
            RenderInterface::s_graphicsPipelineState = GraphicsPipelineState::GetCached(coordinates);
            if (!RenderInterface::s_graphicsPipelineState)
                return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to create the pipeline state of `%s'",
                                    GetDrawTerrainCoordinatesKernel().m_entryName);
            CHECK(RenderInterface::Submit(drawCommands));
        }
        program.getParameter(program.m_terrainSlopeImage).setImage(&slopes);

        // Rounded up so that partial tiles at the right and bottom edges count: 1920x1080 gives
        // 240x135 tiles, and the marking dispatch below then takes 30x17 groups.
        const glm::uvec2 tiles((slopes.m_width + TERRAIN_TILE_SIZE - 1) / TERRAIN_TILE_SIZE,
                               (slopes.m_height + TERRAIN_TILE_SIZE - 1) / TERRAIN_TILE_SIZE);
        // One leading word plus room for every tile, so the list cannot run over even when terrain
        // fills the screen; 240x135 tiles take 32401 words.
        const BufferRange tileList = GpuScratch::Allocate<Size4>(1 + tiles.x * tiles.y);
        CHECK(Internal::CheckRange(tileList));
        const BufferRange dispatchCommand = RenderInterface::AllocateDispatchCommands(1);
        CHECK(Internal::CheckRange(dispatchCommand));
        // Only the leading word needs a defined start value, as scratch memory may still hold an
        // earlier user's data.
        CHECK(RenderInterface::Clear(GpuScratch::s_scratchBuffer, tileList.m_start, 1));
        Internal::BindRange(program, program.m_terrainTileBuffer, tileList);
        Internal::BindRange(program, program.m_dispatchCommandBuffer, dispatchCommand);
        const struct
        {
            const Kernel& kernel;
            glm::uvec2 groups;
        } steps[] = {{GetMarkTerrainTilesKernel(), (tiles + 7u) / 8u}, {GetWriteTerrainSlopeArgsKernel(), {1, 1}}};
        // The order matters: the arguments are derived from the tiles that the first step marked.
        for (const auto& step : steps)
        {
            RenderInterface::s_computePipelineState = step.kernel.getComputePipelineState();
            CHECK(RenderInterface::Dispatch(step.groups.x, step.groups.y, 1));
        }
        // The indirect dispatch reads its arguments from this buffer, so it is first taken off the
        // program's writable parameters.
        program.getParameter(program.m_dispatchCommandBuffer).setBuffer(nullptr);
        // Set before the evaluation kernel's pipeline state is requested and after the marking
        // steps, which are not meant to be affected.
        const Internal::SwitchScope noMaps(TerrainShader::s_noSampledMapsSwitch, samplesNoMaps);
        const ::Internal::DebugGroupScope slopeGroup("EvaluateTerrainSlopes");
        RenderInterface::s_computePipelineState = GetEvaluateTerrainSlopesKernel().getComputePipelineState();
        // The group counts come from the GPU, so the cost follows the area that terrain covers and
        // the CPU need not wait to learn it.
        CHECK(RenderInterface::DispatchIndirect(dispatchCommand.m_start));
        return ERROR_CODE_NONE;
    }

    ErrorCode DefaultRenderPass::draw(const RenderInstance* instances, uint count)
    {
        return drawInstances(instances, count, false);
    }

    // Draws one segment. The first instance's mesh and material choose the shaders for the whole
    // list, so all instances must share them, as those of one segment do. Commands and constants
    // are built once and serve both the terrain's coordinate draw and the final submit.
    ErrorCode DefaultRenderPass::drawInstances(const RenderInstance* instances, uint count, bool water)
    {
        if (count == 0)
            return ERROR_CODE_NONE;
        const BufferRange drawCommandBuffer = RenderInterface::AllocateDrawCommands(count);
        const BufferRange constants = RenderInterface::AllocateConstantBuffer<Size64>(count);

        const RenderInstance& first = instances[0];
        Scene::ShaderRecord* terrainShader = FindTerrainShader(first.m_meshId);
        const Internal::SwitchScope terrainSwitch(s_useTerrainShaderSwitch, terrainShader != nullptr);
        const Scene::ShaderSwitchRestore materialSwitch(Scene::BeginMaterialShaderSwitch(&first, true));

        // Every return below, including the early ones on errors, puts the previous pipeline
        // states and program back.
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
            // The program is shared, so a shader left from an earlier segment must be replaced
            // even when this one has none.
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
        // Has to come before the slopes, whose coordinate draw submits these same commands.
        CHECK(BuildDrawCommands(drawCommandBuffer, constants, instances));
        // The terrain's slopes, read by the opaque draw at each of its pixels.
        ScratchTexture<Texture2D> slopes;
        // The image is declared outside this block so that it stays held until the submit below
        // has used it.
        if (terrainShader)
        {
            // The depth prepass may have drawn the coordinates already.
            const auto prepared = std::find_if(
                s_preparedTerrainCoordinates.begin(), s_preparedTerrainCoordinates.end(),
                [&](const PreparedTerrainCoordinates& p) { return p.m_instances == instances && p.m_count == count; });
            const bool coordinatesDrawn = prepared != s_preparedTerrainCoordinates.end();
            const Texture2D& depth = GeometryBuffer::Get(GBUFFER_DEPTH);
            if (coordinatesDrawn)
            {
                slopes = prepared->m_image;
                // The entry is removed because the image is about to hold slopes. A second draw of
                // the same list would otherwise take them for coordinates.
                s_preparedTerrainCoordinates.erase(prepared);
            }
            else
            {
                // A scratch image may hold old contents; evaluateTerrainSlopes clears it because
                // coordinatesDrawn is false.
                slopes = ScratchTexture<Texture2D>(depth.m_width, depth.m_height, TEXEL_FORMAT_RG32F);
            }
            // Drawn without its slopes, the terrain would take the normals of a flat one.
            if (!slopes.hasTexture())
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "The terrain has no %ux%u scratch slope image",
                                    depth.m_width, depth.m_height);
            CHECK(evaluateTerrainSlopes(drawCommandBuffer, *slopes, coordinatesDrawn,
                                        Scene::SamplesNoMaps(*terrainShader, TerrainShader::CONSTANT_ARRAY_NAME)));
            // The coordinate draw may have left its own state current, with the slope image as
            // target, and the opaque draw must not run with that.
            RenderInterface::s_graphicsPipelineState = m_pipelineState;
        }
        // Only around the draw: the terrain's passes above read no material.
        const Internal::SwitchScope mapsSwitch(s_noMaterialMapsSwitch, DrawsNoMaterialMaps(instances, count));
        if (water)
        {
            // The scope covers the submit alone, so the terrain's kernels above run without the
            // water switch.
            const Internal::SwitchScope waterSwitch(s_useWaterShaderSwitch, true);
            CHECK(RenderInterface::Submit(drawCommandBuffer));
        }
        else
        {
            CHECK(RenderInterface::Submit(drawCommandBuffer));
        }
        // The parameters still refer to this segment's ranges, shaders and slope image, which must
        // not leak into the next user of the shared program.
        program.resetBindings();
        return ERROR_CODE_NONE;
    }

    WaterShaderRenderPass::WaterShaderRenderPass()
        : DefaultRenderPass(TypeRecordOf<WaterShaderRenderPass>())
    {
    }

    ErrorCode WaterShaderRenderPass::draw(const RenderInstance* instances, uint count)
    {
        // Water differs from the default pass only by the switch around the submit; pipeline
        // state, sorting and terrain handling are the same.
        return drawInstances(instances, count, true);
    }
} // namespace Rendering
