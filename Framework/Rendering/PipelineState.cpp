/*
 * Turns descriptions of render targets, blending, depth, culling and viewport into cached pipeline
 * states, and applies them to the GL context by sending only what differs. A descriptor is looked
 * up in an ordered map; a miss makes a state, which takes a counted reference to a framebuffer
 * shared by states with the same attachments. Installation compares the current state with a
 * shadow of the GL state, so code that changes GL directly has to update that shadow too.
 * Invalidating a texture's bindings marks the framebuffers that use it, and the next lookup
 * replaces the states holding them. The maps hold plain pointers and release nothing themselves,
 * so the cached states have to be cleared before process exit.
 */
#include "Rendering/PipelineState.h"

#include "Application.h"
#include "Rendering/Buffer.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"
#include "Rendering/ProgramInternal.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Texture.h"

#include <GL/glew.h>

#include <algorithm>
#include <map>
#include <tuple>

namespace Rendering
{
    namespace
    {
        // These tables are indexed by the engine's own enum values, so an entry's position is what
        // matters. GL_LEQUAL comes before GL_EQUAL here, the reverse of GL's numeric order, so
        // adding the value to GL_NEVER would not replace the table.
        const GLenum COMPARE_FUNCTIONS[] = {GL_NEVER,   GL_LESS,     GL_LEQUAL, GL_EQUAL,
                                            GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS};
        const GLenum BLEND_EQUATIONS[] = {GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT, GL_MIN, GL_MAX};
        const GLenum BLEND_FACTORS[] = {GL_ZERO,
                                        GL_ONE,
                                        GL_SRC_COLOR,
                                        GL_ONE_MINUS_SRC_COLOR,
                                        GL_DST_COLOR,
                                        GL_ONE_MINUS_DST_COLOR,
                                        GL_SRC_ALPHA,
                                        GL_ONE_MINUS_SRC_ALPHA,
                                        GL_DST_ALPHA,
                                        GL_ONE_MINUS_DST_ALPHA,
                                        GL_CONSTANT_COLOR,
                                        GL_ONE_MINUS_CONSTANT_COLOR,
                                        GL_CONSTANT_ALPHA,
                                        GL_ONE_MINUS_CONSTANT_ALPHA,
                                        GL_SRC_ALPHA_SATURATE};
        // GL_NONE keeps the other entries in step with the enum; installation turns culling off
        // with glDisable rather than passing this entry to glCullFace.
        const GLenum CULL_MODES[] = {GL_NONE, GL_BACK, GL_FRONT, GL_FRONT_AND_BACK};
        const GLenum POLYGON_MODES[] = {GL_POINT, GL_LINE, GL_FILL};

        template <size_t N>
        GLenum Translate(const GLenum (&table)[N], uint value)
        {
            // A value past the table becomes an enum that GL rejects with an error, instead of a
            // read out of bounds: compare function 2 gives GL_LEQUAL, 8 gives GL_INVALID_ENUM.
            return value < N ? table[value] : GL_INVALID_ENUM;
        }

        ContextSwitch s_conservativeRasterSwitch("CONSERVATIVE_RASTER");

        struct DescriptorLess
        {
            bool operator()(const GraphicsPipelineStateDescriptor& a, const GraphicsPipelineStateDescriptor& b) const
            {
                return a < b;
            }
        };

        using GraphicsStateCacheMap =
            std::map<GraphicsPipelineStateDescriptor, GraphicsPipelineState*, DescriptorLess,
                     FreeListAllocator<std::pair<const GraphicsPipelineStateDescriptor, GraphicsPipelineState*>>>;
        using ComputeStateCacheMap = std::map<uint, ComputePipelineState*, std::less<uint>,
                                              FreeListAllocator<std::pair<const uint, ComputePipelineState*>>>;
        using FramebufferMap = std::map<uint, Internal::FramebufferEntry, std::less<uint>,
                                        FreeListAllocator<std::pair<const uint, Internal::FramebufferEntry>>>;

        // The map is a local static, so it is built on first use, whatever the order in which
        // other files' globals are initialized. It stores plain pointers: destroying it releases
        // no state and no framebuffer reference.
        GraphicsStateCacheMap& GetGraphicsStateCache()
        {
            static GraphicsStateCacheMap s_cache;
            return s_cache;
        }

        ComputeStateCacheMap& GetComputeStateCache()
        {
            static ComputeStateCacheMap s_cache;
            return s_cache;
        }

        // Plain data, so that textures released at process exit can still ask for it.
        bool s_framebufferCacheDestroyed = false;

        struct FramebufferCache
        {
            FramebufferMap m_entries;

            // Entries still here at exit belong to states that were not released, since a state's
            // release is what drops its framebuffer reference. The flag set last makes later calls
            // of GetFramebuffers return null.
            ~FramebufferCache()
            {
                const size_t count = m_entries.size();
                if (count != 0)
                    LOG_MESSAGE("Some framebuffer objects were not released properly (detected %u leaked FBO%s)",
                                uint(count), count > 1 ? "s" : "");
                s_framebufferCacheDestroyed = true;
            }
        };

        FramebufferMap* GetFramebuffers()
        {
            // The flag is tested before the static is touched, because using the map after its
            // destructor has run is undefined. Callers therefore have to handle null.
            if (s_framebufferCacheDestroyed)
                return nullptr;
            static FramebufferCache s_cache;
            return &s_cache.m_entries;
        }

        uint GetTextureName(const TextureBase* texture)
        {
            // 0 is GL's name for no texture, so an empty target and a texture that was not created
            // look the same in an attachment key.
            return texture ? texture->m_texture : 0;
        }

        // The indices a target kind takes part in comparisons with.
        uint GetUsedIndexCount(uint type)
        {
            switch (type)
            {
            // The one index of a 2D target is its mip level.
            case RENDER_TARGET_TEXTURE_2D:
                return 1;
            case RENDER_TARGET_TEXTURE_2D_ARRAY:
            case RENDER_TARGET_TEXTURE_3D:
            // Two indices: the layer, slice or face first, then the mip level.
            case RENDER_TARGET_TEXTURE_CUBE:
                return 2;
            case RENDER_TARGET_TEXTURE_CUBE_ARRAY:
                // Face, cube within the array, then mip level.
                return 3;
            default:
                return 0;
            }
        }

        // -1, 0, 1 in the cache order of targets.
        int CompareTargets(const RenderTarget& a, const RenderTarget& b)
        {
            if (a.m_type != b.m_type)
                return a.m_type < b.m_type ? -1 : 1;
            // A target without a texture sorts before one with a texture, and two without are
            // equal whatever their indices hold. This also keeps the name reads below from
            // following a null pointer.
            if (!a.m_texture || !b.m_texture)
                return a.m_texture ? 1 : (b.m_texture ? -1 : 0);
            const uint indexCount = GetUsedIndexCount(a.m_type);
            const uint left[4] = {a.m_texture->m_texture, a.m_index0, a.m_index1, a.m_index2};
            const uint right[4] = {b.m_texture->m_texture, b.m_index0, b.m_index1, b.m_index2};
            // The bound is inclusive because slot 0 is the texture name and the indices start at
            // slot 1. A 2D target compares slots 0 and 1 only, so values left over in m_index1 and
            // m_index2 do not split the cache.
            for (uint i = 0; i <= indexCount; ++i)
                if (left[i] != right[i])
                    return left[i] < right[i] ? -1 : 1;
            return 0;
        }

        // Reduces a target to texture name, cube face, layer and mip level, so that descriptors
        // can share a framebuffer by what is attached. Faces run from 0 to 5, and 6 marks a target
        // without one. Face 2 of cube 3 at level 1 in texture 9 gives {9, 2, 3, 1}.
        Internal::AttachmentKey GetAttachmentKey(const RenderTarget& target)
        {
            const uint name = GetTextureName(target.m_texture);
            switch (target.m_type)
            {
            case RENDER_TARGET_TEXTURE_2D:
                return {name, 6, 0, target.m_index0};
            case RENDER_TARGET_TEXTURE_2D_ARRAY:
            case RENDER_TARGET_TEXTURE_3D:
                return {name, 6, target.m_index0, target.m_index1};
            case RENDER_TARGET_TEXTURE_CUBE:
                return {name, target.m_index0, 0, target.m_index1};
            case RENDER_TARGET_TEXTURE_CUBE_ARRAY:
                return {name, target.m_index0, target.m_index1, target.m_index2};
            default:
                // A target of no kind gives this key even when its texture pointer is set, which
                // matches AttachTarget: it attaches nothing for such a target.
                return {0, 6, 0, 0};
            }
        }

        // Indexed directly by the target type, so the order has to follow the enum. AttachTarget
        // returns before any lookup for RENDER_TARGET_NONE and above, which have no entry.
        const char* const TARGET_KIND_NAMES[] = {"2D texture", "2D texture array", "3D texture", "cubemap texture",
                                                 "cubemap texture array"};

        // Attaches one target; false when its texture was not created (logged) or it has none.
        bool AttachTarget(const RenderTarget& target, GLenum attachment, int colorIndex)
        {
            if (target.m_type >= RENDER_TARGET_NONE || !target.m_texture)
                return false;
            const TextureBase& texture = *target.m_texture;
            if (!texture.m_texture)
            {
                // A negative colorIndex stands for the depth-stencil target, which has no slot
                // number to report.
                if (colorIndex >= 0)
                    LOG_MESSAGE("Failed to attach color target `%u': %s was not created properly", uint(colorIndex),
                                TARGET_KIND_NAMES[target.m_type]);
                else
                    LOG_MESSAGE("Failed to attach depth-stencil target: %s was not created properly",
                                TARGET_KIND_NAMES[target.m_type]);
                return false;
            }
            switch (target.m_type)
            {
            case RENDER_TARGET_TEXTURE_2D:
                // A multisampled texture has its own GL texture target, and naming GL_TEXTURE_2D
                // for it would be an error.
                glFramebufferTexture2D(GL_FRAMEBUFFER, attachment,
                                       texture.m_sizeMultiplier >= 2 ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D,
                                       texture.m_texture, GLint(target.m_index0));
                break;
            case RENDER_TARGET_TEXTURE_2D_ARRAY:
                // GL takes the level before the layer, while the target stores the layer in
                // m_index0 and the level in m_index1, so the two swap places here.
                glFramebufferTextureLayer(GL_FRAMEBUFFER, attachment, texture.m_texture, GLint(target.m_index1),
                                          GLint(target.m_index0));
                break;
            case RENDER_TARGET_TEXTURE_3D:
                glFramebufferTexture3D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_3D, texture.m_texture,
                                       GLint(target.m_index1), GLint(target.m_index0));
                break;
            case RENDER_TARGET_TEXTURE_CUBE:
                glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_CUBE_MAP_POSITIVE_X + target.m_index0,
                                       texture.m_texture, GLint(target.m_index1));
                break;
            case RENDER_TARGET_TEXTURE_CUBE_ARRAY:
                // GL addresses a cube array as a flat run of layers, six faces to a cube: face 2
                // of cube 3 is layer 2 + 6 * 3 = 20.
                glFramebufferTextureLayer(GL_FRAMEBUFFER, attachment, texture.m_texture, GLint(target.m_index2),
                                          GLint(target.m_index0 + 6 * target.m_index1));
                break;
            }
            return true;
        }

        // Width and height of a target's texture at the level it is drawn to.
        void GetTargetSize(const RenderTarget& target, uint& width, uint& height)
        {
            // Both outputs are cleared first, so a target without a usable texture reports 0 x 0,
            // which Create reads as no size found yet.
            width = 0;
            height = 0;
            const TextureBase* texture = target.m_texture;
            if (!texture || target.m_type >= RENDER_TARGET_NONE)
                return;
            uint level = 0;
            // The size comes from the texture's own kind, which decides the class it may be cast
            // to; the index that holds the level follows the same layout as in AttachTarget.
            switch (texture->m_kind)
            {
            case TEXTURE_KIND_2D:
                width = static_cast<const Texture2D*>(texture)->m_width;
                height = static_cast<const Texture2D*>(texture)->m_height;
                level = target.m_index0;
                break;
            case TEXTURE_KIND_2D_ARRAY:
                width = static_cast<const Texture2DArray*>(texture)->m_width;
                height = static_cast<const Texture2DArray*>(texture)->m_height;
                level = target.m_index1;
                break;
            case TEXTURE_KIND_3D:
                width = static_cast<const Texture3D*>(texture)->m_width;
                height = static_cast<const Texture3D*>(texture)->m_height;
                level = target.m_index1;
                break;
            case TEXTURE_KIND_CUBE:
                width = height = static_cast<const TextureCube*>(texture)->m_size;
                level = target.m_index1;
                break;
            case TEXTURE_KIND_CUBE_ARRAY:
                width = height = static_cast<const TextureCubeArray*>(texture)->m_size;
                level = target.m_index2;
                break;
            case TEXTURE_KIND_BUFFER:
                return;
            }
            // Shifting a 32-bit value by 32 or more is undefined, so the level is capped. No real
            // size survives a shift by 31 as more than 1 anyway.
            if (level >= 32)
                level = 31;
            // Each level halves the size, rounding down, and stops at 1 as GL mip sizes do. 1280 x
            // 720 at level 3 is 160 x 90, and a width of 5 at level 3 shifts to 0 and is raised to
            // 1.
            width = std::max(width >> level, 1u);
            height = std::max(height >> level, 1u);
        }

        // Looks at the target types and not the textures: a target with a type but no texture
        // still counts as named. Such a descriptor then fails on an incomplete framebuffer instead
        // of quietly drawing to the window.
        bool NamesTargets(const GraphicsPipelineStateDescriptor& descriptor)
        {
            bool anyTarget = descriptor.m_depthStencilTarget.m_type != RENDER_TARGET_NONE;
            for (const RenderTarget& target : descriptor.m_colorTargets)
                anyTarget |= target.m_type != RENDER_TARGET_NONE;
            return anyTarget;
        }

        // The cached or a new framebuffer of the descriptor's targets through `framebuffer`; 0
        // when it names none (the window).
        ErrorCode AcquireFramebuffer(const GraphicsPipelineStateDescriptor& descriptor, uint& framebuffer)
        {
            // Set before any return, so a failed call leaves 0 behind and the caller has no
            // reference to give back.
            framebuffer = 0;
            FramebufferMap* framebuffers = GetFramebuffers();
            if (!NamesTargets(descriptor) || !framebuffers)
                return ERROR_CODE_NONE;

            // States that differ only in blending, depth or other fixed-function values have equal
            // keys and so share one framebuffer. The search visits the entries one by one, which
            // happens only when a state is made, not when it is installed.
            Internal::AttachmentKey colorKeys[4];
            for (uint i = 0; i < 4; ++i)
                colorKeys[i] = GetAttachmentKey(descriptor.m_colorTargets[i]);
            const Internal::AttachmentKey depthKey = GetAttachmentKey(descriptor.m_depthStencilTarget);
            for (auto& [name, entry] : *framebuffers)
            {
                // An invalidated entry is skipped even when its keys match: GL may hand a deleted
                // texture's name to a new texture, and the old framebuffer no longer has that
                // attachment.
                if (!entry.m_valid || !(entry.m_depthStencilKey == depthKey))
                    continue;
                if (std::equal(colorKeys, colorKeys + 4, entry.m_colorKeys))
                {
                    // Each state holds one reference, which ReleaseFramebuffer takes back when the
                    // state is released.
                    ++entry.m_referenceCount;
                    framebuffer = name;
                    return ERROR_CODE_NONE;
                }
            }

            GLuint created = 0;
            glGenFramebuffers(1, &created);
            if (!created)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create the framebuffer object");
            glBindFramebuffer(GL_FRAMEBUFFER, created);
            // The shadow has to learn of this direct bind. If it still said 0, the
            // BindFramebuffer(0) on the failure path would see nothing to change and leave the new
            // framebuffer bound.
            Internal::GraphicsStateCache::GetInstance().m_framebuffer = created;

            GLenum drawBuffers[4];
            // An empty slot gets GL_NONE rather than being closed up, so shader output i still
            // goes to color target i. With targets in slots 0 and 2, the list is attachment 0,
            // none, attachment 2, none.
            for (uint i = 0; i < 4; ++i)
                drawBuffers[i] = AttachTarget(descriptor.m_colorTargets[i], GL_COLOR_ATTACHMENT0 + i, int(i))
                                     ? GL_COLOR_ATTACHMENT0 + i
                                     : GL_NONE;
            // Every depth format of the engine is depth only (none carries stencil).
            AttachTarget(descriptor.m_depthStencilTarget, GL_DEPTH_ATTACHMENT, -1);
            glDrawBuffers(4, drawBuffers);

            // A state whose targets cannot be drawn to fails, rather than drawing into the window.
            const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
            if (status != GL_FRAMEBUFFER_COMPLETE)
            {
                // The window is bound before the deletion so that the shadow does not keep a
                // deleted name, which GL may give out again.
                Internal::BindFramebuffer(0);
                glDeleteFramebuffers(1, &created);
                return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT,
                                    "The render targets do not make a complete framebuffer (status 0x%x)", status);
            }
            // The entry is recorded only once the framebuffer is known to be complete, so a failed
            // set of targets leaves nothing in the cache.
            Internal::FramebufferEntry& entry = (*framebuffers)[created];
            entry.m_valid = 1;
            std::copy(colorKeys, colorKeys + 4, entry.m_colorKeys);
            entry.m_depthStencilKey = depthKey;
            entry.m_referenceCount = 1;
            framebuffer = created;
            return ERROR_CODE_NONE;
        }

        // Gives back one state's reference; the last one deletes the GL object and its entry. The
        // window's 0, an unknown name and a call after the cache's destruction are ignored.
        void ReleaseFramebuffer(uint framebuffer)
        {
            FramebufferMap* framebuffers = GetFramebuffers();
            if (!framebuffer || !framebuffers)
                return;
            const auto found = framebuffers->find(framebuffer);
            if (found == framebuffers->end() || --found->second.m_referenceCount != 0)
                return;
            // GL falls back to framebuffer 0 when a bound one is deleted, but the shadow would
            // still hold the old name. If GL reused that name, BindFramebuffer would then skip a
            // bind that is needed.
            if (Internal::GraphicsStateCache::GetInstance().m_framebuffer == framebuffer)
                Internal::BindFramebuffer(0);
            const GLuint name = framebuffer;
            glDeleteFramebuffers(1, &name);
            framebuffers->erase(found);
        }
    } // namespace

    // ---- Descriptors ----

    GraphicsPipelineStateDescriptor::GraphicsPipelineStateDescriptor()
        : m_kernel(&Internal::GetDefaultKernel())
    {
    }

    GraphicsPipelineStateDescriptor::GraphicsPipelineStateDescriptor(const Kernel* kernel)
        : m_kernel(kernel)
    {
    }

    // The cache order: kernel, color targets, depth target, then the fixed-function fields. Two
    // descriptors for which neither is less share one cached state, so a field that affects
    // drawing has to take part here.
    bool operator<(const GraphicsPipelineStateDescriptor& a, const GraphicsPipelineStateDescriptor& b)
    {
        // A missing kernel sorts as index 0, the same as a kernel whose index is 0.
        const uint kernelA = a.m_kernel ? a.m_kernel->m_index : 0;
        const uint kernelB = b.m_kernel ? b.m_kernel->m_index : 0;
        if (kernelA != kernelB)
            return kernelA < kernelB;
        for (uint i = 0; i < 4; ++i)
            if (const int order = CompareTargets(a.m_colorTargets[i], b.m_colorTargets[i]))
                return order < 0;
        if (const int order = CompareTargets(a.m_depthStencilTarget, b.m_depthStencilTarget))
            return order < 0;
        // std::tie builds a tuple of references, compared field by field without copying the
        // values. The references point into the descriptors themselves, so they outlive the
        // lambda's call.
        const auto rest = [](const GraphicsPipelineStateDescriptor& d)
        {
            return std::tie(d.m_blendMode, d.m_srcColorBlendFactor, d.m_dstColorBlendFactor, d.m_srcAlphaBlendFactor,
                            d.m_dstAlphaBlendFactor, d.m_colorBlendEquation, d.m_alphaBlendEquation, d.m_blendColor[0],
                            d.m_blendColor[1], d.m_blendColor[2], d.m_blendColor[3], d.m_colorWriteMask[0],
                            d.m_colorWriteMask[1], d.m_colorWriteMask[2], d.m_colorWriteMask[3], d.m_depthTest,
                            d.m_depthClamp, d.m_depthWrite, d.m_depthFunction, d.m_conservativeRaster,
                            d.m_cullFollowsDoubleSided, d.m_polygonFollowsWireframe, d.m_cullMode, d.m_polygonMode,
                            d.m_lineWidth, d.m_polygonOffsetFactor, d.m_polygonOffsetUnits, d.m_viewport[0],
                            d.m_viewport[1], d.m_viewport[2], d.m_viewport[3]);
        };
        return rest(a) < rest(b);
    }

    // ---- Graphics states ----

    GraphicsPipelineState::GraphicsPipelineState()
        : m_typeRecord(&TypeRecordOf<GraphicsPipelineState>())
    {
    }

    // Makes a state outside the cache, or returns null when memory or the framebuffer cannot be
    // had. The caller has to end it with Release, which also gives back the framebuffer reference.
    GraphicsPipelineState* GraphicsPipelineState::Create(const GraphicsPipelineStateDescriptor& descriptor)
    {
        GraphicsPipelineState* state = FreeList<GraphicsPipelineState>::Allocate();
        if (!state)
            return nullptr;
        state->m_kernel = descriptor.m_kernel;
        if (AcquireFramebuffer(descriptor, state->m_framebuffer) != ERROR_CODE_NONE)
        {
            // The state goes straight back to the free list rather than through Release, since it
            // took no framebuffer reference and was not made current.
            FreeList<GraphicsPipelineState>::Delete(state);
            return nullptr;
        }

        // Copies only the fixed-function part that descriptor and state have in common. It has to
        // come before the depth test is resolved below, or it would overwrite the result with the
        // descriptor's raw value.
        static_cast<FixedFunctionState&>(*state) = descriptor;

        const bool hasDepthTarget = descriptor.m_depthStencilTarget.m_type != RENDER_TARGET_NONE;
        uint depthTest = descriptor.m_depthTest;
        // The automatic setting follows the depth target, so it resolves to off for a state that
        // draws to the window. An explicit request is kept for the window, whose framebuffer is 0,
        // and dropped with a warning only for an offscreen framebuffer without a depth target.
        if (depthTest == DEPTH_TEST_AUTO)
            depthTest = hasDepthTarget ? 1 : 0;
        else if (depthTest != 0 && state->m_framebuffer != 0 && !hasDepthTarget)
        {
            LOG_MESSAGE("Warning: enabling depth testing when no depth buffer was supplied, feature will be disabled");
            depthTest = 0;
        }
        state->m_depthTest = depthTest ? 1 : 0;

        if (state->m_framebuffer)
        {
            // The first color target with a size gives the state's target size, at the level drawn
            // to. The depth target is asked only when no color target has one, as in a depth-only
            // pass.
            for (const RenderTarget& target : descriptor.m_colorTargets)
            {
                GetTargetSize(target, state->m_targetWidth, state->m_targetHeight);
                if (state->m_targetWidth)
                    break;
            }
            if (!state->m_targetWidth)
                GetTargetSize(descriptor.m_depthStencilTarget, state->m_targetWidth, state->m_targetHeight);
        }
        return state;
    }

    // Returns the cached state of an equal descriptor, or makes and stores one. The cache owns the
    // result, so callers do not release it; the pointer is good until the cache is cleared or a
    // later lookup finds the state stale and replaces it.
    GraphicsPipelineState* GraphicsPipelineState::GetCached(const GraphicsPipelineStateDescriptor& descriptor)
    {
        GraphicsStateCacheMap& cache = GetGraphicsStateCache();
        auto found = cache.find(descriptor);
        if (found != cache.end())
        {
            // A state that draws to the window by design has no framebuffer to go stale; only
            // one whose targets failed to make a framebuffer is built again.
            const Internal::FramebufferEntry* entry = Internal::FindFramebufferEntry(found->second->m_framebuffer);
            if ((entry && entry->m_valid) || (!found->second->m_framebuffer && !NamesTargets(descriptor)))
                return found->second;
            // The pointer is taken out first because erasing the entry invalidates the iterator.
            // Releasing the stale state also drops its hold on the invalid framebuffer, so the new
            // state gets a fresh one.
            GraphicsPipelineState* stale = found->second;
            cache.erase(found);
            Release(stale);
        }
        GraphicsPipelineState* state = Create(descriptor);
        // A failure is not stored, so the next lookup of the same descriptor tries again.
        if (state)
            cache[descriptor] = state;
        return state;
    }

    // Frees the state and clears the caller's pointer; null is ignored. Any global pointer to the
    // state is cleared first, so that a later state allocated at the same address is not taken for
    // the installed one.
    void GraphicsPipelineState::Release(GraphicsPipelineState*& state)
    {
        if (!state)
            return;
        if (RenderInterface::s_graphicsPipelineState == state)
            RenderInterface::s_graphicsPipelineState = nullptr;
        if (RenderInterface::s_installedGraphicsPipelineState == state)
            RenderInterface::ForgetInstalledGraphicsPipelineState();
        ReleaseFramebuffer(state->m_framebuffer);
        FreeList<GraphicsPipelineState>::Delete(state);
        state = nullptr;
    }

    ErrorCode GraphicsPipelineState::ClearCachedPipelineStateObjects()
    {
        GraphicsStateCacheMap& cache = GetGraphicsStateCache();
        // The binding refers to the map's own pointer, so Release nulls the stored value while the
        // loop runs; the entries themselves go in the clear afterwards.
        for (auto& [descriptor, state] : cache)
            Release(state);
        cache.clear();
        return ERROR_CODE_NONE;
    }

    // ---- Compute states ----

    ComputePipelineState::ComputePipelineState(const Kernel* kernel)
        : m_typeRecord(&TypeRecordOf<ComputePipelineState>())
        , m_kernel(kernel)
    {
    }

    ErrorCode ComputePipelineState::ClearCachedPipelineStateObjects()
    {
        ComputeStateCacheMap& cache = GetComputeStateCache();
        for (auto& [key, state] : cache)
        {
            // The current compute state is dropped before its memory goes back to the free list,
            // so it does not dangle.
            if (RenderInterface::s_computePipelineState == state)
                RenderInterface::s_computePipelineState = nullptr;
            FreeList<ComputePipelineState>::Delete(state);
        }
        cache.clear();
        return ERROR_CODE_NONE;
    }

    // ---- The GL state shadow and the framebuffer cache ----

    namespace Internal
    {
        GraphicsStateCache& GraphicsStateCache::GetInstance()
        {
            static GraphicsStateCache s_cache;
            return s_cache;
        }

        // Binds through the shadow and skips the GL call when nothing changes. This holds only
        // while every direct bind also updates the shadow, as AcquireFramebuffer does.
        void BindFramebuffer(uint framebuffer)
        {
            GraphicsStateCache& shadow = GraphicsStateCache::GetInstance();
            if (shadow.m_framebuffer == framebuffer)
                return;
            glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
            shadow.m_framebuffer = framebuffer;
        }

        // Returns null for the window, because glGenFramebuffers does not hand out 0 and so the
        // map has no such entry. The pointer leads into the map and is good until the last
        // reference to that framebuffer is released.
        const FramebufferEntry* FindFramebufferEntry(uint framebuffer)
        {
            FramebufferMap* framebuffers = GetFramebuffers();
            if (!framebuffers)
                return nullptr;
            const auto found = framebuffers->find(framebuffer);
            return found == framebuffers->end() ? nullptr : &found->second;
        }

        // Counts the entries in the map, including invalidated ones that a state still holds.
        uint GetFramebufferCount()
        {
            FramebufferMap* framebuffers = GetFramebuffers();
            return framebuffers ? uint(framebuffers->size()) : 0;
        }

        void InvalidateFramebuffers(uint texture)
        {
            FramebufferMap* framebuffers = GetFramebuffers();
            // Name 0 has to be turned away: empty slots carry it in their keys, so it would match
            // them and mark good framebuffers invalid.
            if (!texture || !framebuffers)
                return;
            // A framebuffer keeps its attachments alive past their deletion, so a stale one that a
            // pipeline state still holds would keep the texture's storage until that state goes:
            // the texture leaves it, and a state found stale is built again (GetCached).
            for (auto& [name, entry] : *framebuffers)
            {
                bool uses = false;
                if (entry.m_depthStencilKey.m_texture == texture)
                {
                    // The named call detaches without binding the framebuffer, so neither the
                    // current binding nor its shadow changes.
                    glNamedFramebufferTexture(name, GL_DEPTH_ATTACHMENT, 0, 0);
                    uses = true;
                }
                for (uint i = 0; i < 4; ++i)
                    if (entry.m_colorKeys[i].m_texture == texture)
                    {
                        glNamedFramebufferTexture(name, GL_COLOR_ATTACHMENT0 + i, 0, 0);
                        uses = true;
                    }
                // The entry stays in the map with its reference count, because states still hold
                // the framebuffer; it goes when the last of them is released.
                if (uses)
                    entry.m_valid = 0;
            }
        }
    } // namespace Internal

    void TextureBase::invalidateBindings()
    {
        // The GL name is what the caches are searched by, so this has to run while m_texture still
        // holds it. A texture that was not created has nothing to forget.
        if (!m_texture)
            return;
        Internal::InvalidateFramebuffers(m_texture);
        if (Internal::ResourceBindingState* state = Internal::ResourceBindingState::Find())
        {
            state->forgetTexture(m_texture);
            // Deleting a buffer also unbinds it from every binding point.
            if (m_kind == TEXTURE_KIND_BUFFER)
                state->forgetBuffer(static_cast<const BufferBase*>(this)->m_buffer);
        }
    }

    // ---- Installation ----

    namespace RenderInterface
    {
        // Makes the next install run in full, since no state matches null, and returns to the
        // window's framebuffer. The shadow keeps the other values, so that install still sends
        // only real differences.
        void ForgetInstalledGraphicsPipelineState()
        {
            s_installedGraphicsPipelineState = nullptr;
            s_installedSwitchCombination = 0;
            Internal::BindFramebuffer(0);
        }

        ErrorCode InstallGraphicsPipelineState()
        {
            const GraphicsPipelineState* state = s_graphicsPipelineState;
            if (!state)
                return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "No graphics pipeline state object was supplied");
            // Both switches change the GL state that one pipeline state leads to, so they are part
            // of what counts as installed. Wireframe with double-sided gives 3, double-sided alone
            // gives 1.
            const uint switches = 2u * (s_wireframe ? 1u : 0u) + (s_doubleSided ? 1u : 0u);
            // Only the state pointer and the switches are compared here. Code that needs the next
            // call to go through the state again calls ForgetInstalledGraphicsPipelineState.
            if (state == s_installedGraphicsPipelineState && switches == s_installedSwitchCombination)
                return ERROR_CODE_NONE;
            s_installedSwitchCombination = switches;

            Internal::GraphicsStateCache& shadow = Internal::GraphicsStateCache::GetInstance();
            Internal::BindFramebuffer(state->m_framebuffer);

            if (state->m_blendMode == BLEND_MODE_ENABLED || state->m_blendMode == BLEND_MODE_SEPARATE)
            {
                if (shadow.m_blendMode == BLEND_MODE_DISABLED)
                    glEnable(GL_BLEND);
                // Without separate blending, alpha uses the color factors, so the shadow records
                // what GL really has: glBlendFunc sets both pairs.
                const uint factors[4] = {state->m_srcColorBlendFactor, state->m_dstColorBlendFactor,
                                         state->m_blendMode == BLEND_MODE_ENABLED ? state->m_srcColorBlendFactor
                                                                                  : state->m_srcAlphaBlendFactor,
                                         state->m_blendMode == BLEND_MODE_ENABLED ? state->m_dstColorBlendFactor
                                                                                  : state->m_dstAlphaBlendFactor};
                // The mode has to match as well as the factors, so a change between common and
                // separate blending, or coming from disabled, sends the factors again.
                const bool sameFactors =
                    shadow.m_blendMode == state->m_blendMode && std::equal(factors, factors + 4, shadow.m_blendFactors);
                if (!sameFactors && state->m_blendMode == BLEND_MODE_ENABLED)
                    glBlendFunc(Translate(BLEND_FACTORS, factors[0]), Translate(BLEND_FACTORS, factors[1]));
                else if (!sameFactors)
                    glBlendFuncSeparate(Translate(BLEND_FACTORS, factors[0]), Translate(BLEND_FACTORS, factors[1]),
                                        Translate(BLEND_FACTORS, factors[2]), Translate(BLEND_FACTORS, factors[3]));
                std::copy(factors, factors + 4, shadow.m_blendFactors);
                shadow.m_blendMode = state->m_blendMode;
                // Equations and blend color are compared only while blending is on. GL keeps them
                // through glDisable(GL_BLEND), so the shadow is still right when a later state
                // turns blending on.
                if (shadow.m_blendEquations[0] != state->m_colorBlendEquation ||
                    shadow.m_blendEquations[1] != state->m_alphaBlendEquation)
                {
                    glBlendEquationSeparate(Translate(BLEND_EQUATIONS, state->m_colorBlendEquation),
                                            Translate(BLEND_EQUATIONS, state->m_alphaBlendEquation));
                    shadow.m_blendEquations[0] = state->m_colorBlendEquation;
                    shadow.m_blendEquations[1] = state->m_alphaBlendEquation;
                }
                if (!std::equal(state->m_blendColor, state->m_blendColor + 4, shadow.m_blendColor))
                {
                    glBlendColor(state->m_blendColor[0], state->m_blendColor[1], state->m_blendColor[2],
                                 state->m_blendColor[3]);
                    std::copy(state->m_blendColor, state->m_blendColor + 4, shadow.m_blendColor);
                }
            }
            else if (shadow.m_blendMode != BLEND_MODE_DISABLED)
            {
                glDisable(GL_BLEND);
                shadow.m_blendMode = BLEND_MODE_DISABLED;
            }

            if (!std::equal(state->m_colorWriteMask, state->m_colorWriteMask + 4, shadow.m_colorWriteMask))
            {
                glColorMask(state->m_colorWriteMask[0] != 0, state->m_colorWriteMask[1] != 0,
                            state->m_colorWriteMask[2] != 0, state->m_colorWriteMask[3] != 0);
                std::copy(state->m_colorWriteMask, state->m_colorWriteMask + 4, shadow.m_colorWriteMask);
            }

            if (shadow.m_depthTest != state->m_depthTest)
            {
                if (state->m_depthTest)
                    glEnable(GL_DEPTH_TEST);
                else
                    glDisable(GL_DEPTH_TEST);
                shadow.m_depthTest = state->m_depthTest;
            }
            // With the depth test off, GL neither compares nor writes depth, so the write mask and
            // the function can wait. The shadow keeps the values GL still has, and the next state
            // that tests depth sends what differs.
            if (state->m_depthTest)
            {
                // Compared as on or off, so two different nonzero values do not cause a GL call.
                if ((shadow.m_depthClamp != 0) != (state->m_depthClamp != 0))
                {
                    if (state->m_depthClamp)
                        glEnable(GL_DEPTH_CLAMP);
                    else
                        glDisable(GL_DEPTH_CLAMP);
                    shadow.m_depthClamp = state->m_depthClamp;
                }
                if ((shadow.m_depthWrite != 0) != (state->m_depthWrite != 0))
                {
                    glDepthMask(state->m_depthWrite ? GL_TRUE : GL_FALSE);
                    shadow.m_depthWrite = state->m_depthWrite;
                }
                if (shadow.m_depthFunction != state->m_depthFunction)
                {
                    glDepthFunc(Translate(COMPARE_FUNCTIONS, state->m_depthFunction));
                    shadow.m_depthFunction = state->m_depthFunction;
                }
            }

            if (shadow.m_conservativeRaster != state->m_conservativeRaster)
            {
                // The start value means not asked yet; the first change of this setting replaces
                // it with 0 or 1, and the extension is looked up only once.
                static int s_supported = 0x500;
                if (s_supported == 0x500)
                    s_supported = IsExtensionSupported("GL_NV_conservative_raster") ? 1 : 0;
                if (s_supported)
                {
                    if (state->m_conservativeRaster)
                        glEnable(0x9346);
                    else
                        glDisable(0x9346);
                }
                else
                {
                    // Without the extension, the choice goes to the program switch instead of GL.
                    // It is written for off as well as on, so the next ordinary state turns the
                    // fallback off again.
                    s_conservativeRasterSwitch.m_enabled = state->m_conservativeRaster != 0;
                    if (state->m_conservativeRaster)
                        LOG_ONCE("Warning: trying to use unsupported `GL_NV_conservative_raster' extension, enabling "
                                 "switch `%s' as fallback",
                                 s_conservativeRasterSwitch.m_name);
                }
                shadow.m_conservativeRaster = state->m_conservativeRaster;
            }

            // Double-sided drawing removes back-face culling only, and only for states that follow
            // the switch. A state that culls front faces keeps doing so. The shadow stores the
            // resolved mode, so toggling the switch shows up as a difference.
            const uint cullMode =
                (s_doubleSided && state->m_cullFollowsDoubleSided && state->m_cullMode == CULL_MODE_BACK)
                    ? CULL_MODE_NONE
                    : state->m_cullMode;
            if (shadow.m_cullMode != cullMode)
            {
                if (cullMode != CULL_MODE_NONE)
                {
                    // No culling in the shadow means GL_CULL_FACE is disabled, so it is enabled
                    // only on leaving that mode. Going from back to front needs just glCullFace.
                    if (shadow.m_cullMode == CULL_MODE_NONE)
                        glEnable(GL_CULL_FACE);
                    glCullFace(Translate(CULL_MODES, cullMode));
                }
                else
                {
                    glDisable(GL_CULL_FACE);
                }
                shadow.m_cullMode = cullMode;
            }

            if (shadow.m_lineWidth != state->m_lineWidth)
            {
                glLineWidth(state->m_lineWidth);
                shadow.m_lineWidth = state->m_lineWidth;
            }

            // The wireframe switch turns filled polygons into lines for states that follow it;
            // states that ask for points or lines keep their own mode.
            const uint polygonMode =
                (s_wireframe && state->m_polygonFollowsWireframe && state->m_polygonMode == POLYGON_MODE_FILL)
                    ? POLYGON_MODE_LINE
                    : state->m_polygonMode;
            if (shadow.m_polygonMode != polygonMode)
            {
                glPolygonMode(GL_FRONT_AND_BACK, Translate(POLYGON_MODES, polygonMode));
                shadow.m_polygonMode = polygonMode;
            }

            if (shadow.m_polygonOffset[0] != state->m_polygonOffsetFactor ||
                shadow.m_polygonOffset[1] != state->m_polygonOffsetUnits)
            {
                // A factor and units of 0 stand for offset disabled, both here and in the shadow.
                // Going from (0, 0) to (1, 1) enables it and sets the values, from (1, 1) to (2,
                // 2) only sets them, and back to (0, 0) disables it.
                if (state->m_polygonOffsetFactor != 0.0f || state->m_polygonOffsetUnits != 0.0f)
                {
                    if (shadow.m_polygonOffset[0] == 0.0f && shadow.m_polygonOffset[1] == 0.0f)
                        glEnable(GL_POLYGON_OFFSET_FILL);
                    glPolygonOffset(state->m_polygonOffsetFactor, state->m_polygonOffsetUnits);
                }
                else
                {
                    glDisable(GL_POLYGON_OFFSET_FILL);
                }
                shadow.m_polygonOffset[0] = state->m_polygonOffsetFactor;
                shadow.m_polygonOffset[1] = state->m_polygonOffsetUnits;
            }

            // A width or height of 0 asks for the default viewport, which replaces all four
            // values, the descriptor's x and y included.
            uint viewport[4] = {state->m_viewport[0], state->m_viewport[1], state->m_viewport[2], state->m_viewport[3]};
            if (viewport[2] == 0 || viewport[3] == 0)
            {
                const Application* application = Application::GetInstance();
                // The shadow already holds this state's framebuffer, bound at the top. The fitted
                // viewport's offset applies to the window alone, while the extent is the
                // application's window size for offscreen targets too. A state whose target has
                // another size therefore has to give its own viewport to cover it.
                const bool window = shadow.m_framebuffer == 0;
                viewport[0] = window && application ? application->m_fittedViewport.x : 0;
                viewport[1] = window && application ? application->m_fittedViewport.y : 0;
                viewport[2] = application ? application->m_windowWidth : 0;
                viewport[3] = application ? application->m_windowHeight : 0;
            }
            if (!std::equal(viewport, viewport + 4, shadow.m_viewport))
            {
                glViewport(GLint(viewport[0]), GLint(viewport[1]), GLsizei(viewport[2]), GLsizei(viewport[3]));
                std::copy(viewport, viewport + 4, shadow.m_viewport);
            }

            // Recorded last, once the shadow matches the state, so the next call with the same
            // state and switches can return early.
            s_installedGraphicsPipelineState = state;
            return ERROR_CODE_NONE;
        }
    } // namespace RenderInterface
} // namespace Rendering
