#pragma once

#include "Error.h"
#include "Memory.h"
#include "TypeRecord.h"

namespace Rendering
{
    class Kernel;
    class TextureBase;

    // Values are stored as plain integers and turned into GL enums only at installation; a value
    // outside a table becomes GL_INVALID_ENUM, which GL rejects.
    enum CompareFunction : uint
    {
        COMPARE_FUNCTION_NEVER = 0,
        COMPARE_FUNCTION_LESS = 1,
        COMPARE_FUNCTION_LEQUAL = 2,
        COMPARE_FUNCTION_EQUAL = 3,
        COMPARE_FUNCTION_GREATER = 4,
        COMPARE_FUNCTION_NOTEQUAL = 5,
        COMPARE_FUNCTION_GEQUAL = 6,
        COMPARE_FUNCTION_ALWAYS = 7,
    };

    enum BlendEquation : uint
    {
        BLEND_EQUATION_ADD = 0,
        BLEND_EQUATION_SUBTRACT = 1,
        BLEND_EQUATION_REVERSE_SUBTRACT = 2,
        BLEND_EQUATION_MIN = 3,
        BLEND_EQUATION_MAX = 4,
    };

    enum BlendFactor : uint
    {
        BLEND_FACTOR_ZERO = 0,
        BLEND_FACTOR_ONE = 1,
        BLEND_FACTOR_SRC_COLOR = 2,
        BLEND_FACTOR_ONE_MINUS_SRC_COLOR = 3,
        BLEND_FACTOR_DST_COLOR = 4,
        BLEND_FACTOR_ONE_MINUS_DST_COLOR = 5,
        BLEND_FACTOR_SRC_ALPHA = 6,
        BLEND_FACTOR_ONE_MINUS_SRC_ALPHA = 7,
        BLEND_FACTOR_DST_ALPHA = 8,
        BLEND_FACTOR_ONE_MINUS_DST_ALPHA = 9,
        BLEND_FACTOR_CONSTANT_COLOR = 10,
        BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR = 11,
        BLEND_FACTOR_CONSTANT_ALPHA = 12,
        BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA = 13,
        BLEND_FACTOR_SRC_ALPHA_SATURATE = 14,
    };

    enum BlendMode : uint
    {
        BLEND_MODE_DISABLED = 0,
        // One factor pair for colour and alpha.
        BLEND_MODE_ENABLED = 1,
        BLEND_MODE_SEPARATE = 2,
    };

    enum CullMode : uint
    {
        CULL_MODE_NONE = 0,
        CULL_MODE_BACK = 1,
        CULL_MODE_FRONT = 2,
        CULL_MODE_FRONT_AND_BACK = 3,
    };

    enum PolygonMode : uint
    {
        POLYGON_MODE_POINT = 0,
        POLYGON_MODE_LINE = 1,
        POLYGON_MODE_FILL = 2,
    };

    // On exactly when the descriptor names a depth-stencil target.
    constexpr uint DEPTH_TEST_AUTO = 0x1100;

    enum RenderTargetType : uint
    {
        RENDER_TARGET_TEXTURE_2D = 0,         // m_index0: mip level
        RENDER_TARGET_TEXTURE_2D_ARRAY = 1,   // m_index0: layer, m_index1: mip level
        RENDER_TARGET_TEXTURE_3D = 2,         // m_index0: slice, m_index1: mip level
        RENDER_TARGET_TEXTURE_CUBE = 3,       // m_index0: face, m_index1: mip level
        RENDER_TARGET_TEXTURE_CUBE_ARRAY = 4, // m_index0: face, m_index1: cube, m_index2: mip level
        RENDER_TARGET_NONE = 5,
    };

    struct RenderTarget
    {
        TextureBase* m_texture = nullptr;
        uint m_index0 = 0;
        uint m_index1 = 0;
        uint m_index2 = 0;
        uint m_type = RENDER_TARGET_NONE;
    };

    // The fixed-function part of a graphics state: what a descriptor asks for and what a state
    // installs.
    struct FixedFunctionState
    {
        uint m_blendMode = BLEND_MODE_DISABLED;
        uint m_srcColorBlendFactor = BLEND_FACTOR_SRC_ALPHA;
        uint m_dstColorBlendFactor = BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        uint m_srcAlphaBlendFactor = BLEND_FACTOR_SRC_ALPHA;
        uint m_dstAlphaBlendFactor = BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        uint m_colorBlendEquation = BLEND_EQUATION_ADD;
        uint m_alphaBlendEquation = BLEND_EQUATION_ADD;
        float m_blendColor[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        uint8 m_colorWriteMask[4] = {1, 1, 1, 1};
        // A state holds it resolved to 0 or 1.
        uint m_depthTest = DEPTH_TEST_AUTO;
        uint m_depthClamp = 0;
        uint m_depthWrite = 1;
        uint m_depthFunction = COMPARE_FUNCTION_LESS;
        uint8 m_conservativeRaster = 0;
        // When set, the double-sided switch may turn back-face culling off.
        uint8 m_cullFollowsDoubleSided = 0;
        // When set, the wireframe switch may turn fill into lines.
        uint8 m_polygonFollowsWireframe = 0;
        uint m_cullMode = CULL_MODE_BACK;
        uint m_polygonMode = POLYGON_MODE_FILL;
        float m_lineWidth = 1.0f;
        float m_polygonOffsetFactor = 0.0f;
        float m_polygonOffsetUnits = 0.0f;
        // x, y, width, height; a zero width or height means the default viewport.
        uint m_viewport[4] = {0, 0, 0, 0};
    };

    // Everything a draw needs besides its program. Also the key of the graphics state cache,
    // ordered by kernel, colour targets, depth-stencil target, then the fixed-function fields in
    // declaration order.
    struct GraphicsPipelineStateDescriptor : FixedFunctionState
    {
        // The kernel "main" (local size 1, 1, 1).
        GraphicsPipelineStateDescriptor();
        explicit GraphicsPipelineStateDescriptor(const Kernel* kernel);

        const Kernel* m_kernel;
        RenderTarget m_colorTargets[4];
        RenderTarget m_depthStencilTarget;
    };

    bool operator<(const GraphicsPipelineStateDescriptor& a, const GraphicsPipelineStateDescriptor& b);

    // An immutable bundle of fixed-function state with its framebuffer; objects come from a
    // freelist and are released explicitly.
    class GraphicsPipelineState : public FixedFunctionState
    {
    public:
        // Null, with the failure reported, when the targets do not make a complete framebuffer.
        static GraphicsPipelineState* Create(const GraphicsPipelineStateDescriptor& descriptor);
        // The cached state for the descriptor, created on a miss or when its framebuffer was
        // invalidated.
        static GraphicsPipelineState* GetCached(const GraphicsPipelineStateDescriptor& descriptor);
        static void Release(GraphicsPipelineState*& state);
        static ErrorCode ClearCachedPipelineStateObjects();

        const Kernel* getKernel() const { return m_kernel; }
        uint getFramebuffer() const { return m_framebuffer; }

        const TypeRecord* m_typeRecord;
        uint m_framebuffer = 0;
        const Kernel* m_kernel = nullptr;
        // Size of the first attached target at its level, 0 when drawing to the window; the
        // shaders' ViewportWidthHeight.
        uint m_targetWidth = 0;
        uint m_targetHeight = 0;

    private:
        friend struct FreeList<GraphicsPipelineState>;
        GraphicsPipelineState();
    };

    // The compute counterpart: it only names the kernel.
    class ComputePipelineState
    {
    public:
        explicit ComputePipelineState(const Kernel* kernel);

        static ErrorCode ClearCachedPipelineStateObjects();

        const Kernel* getKernel() const { return m_kernel; }

        const TypeRecord* m_typeRecord;
        const Kernel* m_kernel;
    };

    namespace Internal
    {
        // One attachment as the framebuffer cache compares it: face 6 is no cube face.
        struct AttachmentKey
        {
            uint m_texture;
            uint m_face;
            uint m_layer;
            uint m_level;

            bool operator==(const AttachmentKey&) const = default;
        };

        struct FramebufferEntry
        {
            uint8 m_valid;
            AttachmentKey m_colorKeys[4];
            AttachmentKey m_depthStencilKey;
            uint m_referenceCount;
        };

        // The framebuffer cache keyed by GL name; null once it was destroyed at process exit.
        const FramebufferEntry* FindFramebufferEntry(uint framebuffer);
        uint GetFramebufferCount();

        // The shadow of the GL state that graphics state installation keeps; it assumes the
        // defaults that the application sets at start-up.
        struct GraphicsStateCache
        {
            uint m_framebuffer = 0;
            uint m_blendMode = BLEND_MODE_DISABLED;
            uint m_blendFactors[4] = {BLEND_FACTOR_SRC_ALPHA, BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, BLEND_FACTOR_SRC_ALPHA,
                                      BLEND_FACTOR_ONE_MINUS_SRC_ALPHA};
            uint m_blendEquations[2] = {BLEND_EQUATION_ADD, BLEND_EQUATION_ADD};
            float m_blendColor[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            uint8 m_colorWriteMask[4] = {1, 1, 1, 1};
            uint m_depthTest = 0;
            uint m_depthClamp = 0;
            uint m_depthWrite = 1;
            uint m_depthFunction = COMPARE_FUNCTION_LESS;
            uint8 m_conservativeRaster = 0;
            uint m_cullMode = CULL_MODE_BACK;
            uint m_polygonMode = POLYGON_MODE_FILL;
            float m_lineWidth = 1.0f;
            float m_polygonOffset[2] = {0.0f, 0.0f};
            uint m_viewport[4] = {0, 0, 0, 0};

            static GraphicsStateCache& GetInstance();
        };

        // Binds the draw framebuffer when the shadow holds another one.
        void BindFramebuffer(uint framebuffer);
        // Marks every framebuffer that has the texture attached as never to be matched again.
        void InvalidateFramebuffers(uint texture);
    } // namespace Internal
} // namespace Rendering

REFLECT_TYPE(Rendering::FixedFunctionState, "Rendering::FixedFunctionState");
REFLECT_TYPE(Rendering::GraphicsPipelineStateDescriptor, "Rendering::GraphicsPipelineStateDescriptor");
REFLECT_TYPE(Rendering::GraphicsPipelineState, "Rendering::GraphicsPipelineState");
REFLECT_TYPE(Rendering::ComputePipelineState, "Rendering::ComputePipelineState");
REFLECT_TYPE(Rendering::RenderTarget, "Rendering::RenderTarget");
