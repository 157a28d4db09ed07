#pragma once

#include "MathHelpers.h"
#include "Runtime/Internal/CodeNodeCommon.h"
#include "Runtime/Node.h"
#include "Scripting/Script.h"

#include <glm/vec4.hpp>

#include <vector>

namespace Runtime
{
    class ModifierNodeBase;

    // What one layer pass knows of the modifier graph: the layer-local frame the modifiers
    // evaluate at, and its own serial, which tells the nodes reached in this pass from the nodes
    // reached in an earlier one. A modifier of an inactive layer reached from an active one is
    // evaluated afresh in every pass, at the pass's frame, exactly like a modifier of the layer
    // itself. Within a frame update the pass also knows the modifiers of the frame's active
    // layers: each of them is evaluated once in the frame, at its own layer's frame, whichever
    // layer's pass reaches it first.
    class ModifierPass
    {
    public:
        // Between passes: begin() starts one.
        ModifierPass() = default;
        // A pass of its own, begun at once, outside any frame update.
        explicit ModifierPass(double frame);
        // Ends the pass that is still open.
        ~ModifierPass();
        ModifierPass(const ModifierPass&) = delete;
        ModifierPass& operator=(const ModifierPass&) = delete;

        // A new frame update: no modifier is active in it until markActive says so.
        void beginFrame();
        // The modifier belongs to an active layer of the frame, whose layer-local frame is given.
        void markActive(ModifierNodeBase& modifier, int layerId, double layerFrame);
        // A new pass of the layer at its layer-local frame (-1 for no layer): no modifier node is
        // evaluated in it yet.
        void begin(double frame, int layerId = -1);
        // Gives the properties of the modifier nodes evaluated in the pass their values from
        // before it, so that the drives never add up from one pass to the next.
        void end();

        // Notes the values of the node's driven properties, and of its keyframed ones when asked,
        // for the end of the pass.
        void saveValues(NodeBase& node, bool keyframed);

        uint64 m_serial = 0;
        // 0 outside a frame update.
        uint64 m_frameSerial = 0;
        double m_frame = 0.0;
        int m_layerId = -1;

    private:
        struct SavedValue
        {
            float* m_data;
            glm::vec4 m_value;
            uint m_count;
        };

        // Kept from pass to pass, so that a frame update allocates nothing once it has grown.
        std::vector<SavedValue> m_savedValues;
    };

    // Evaluates the modifier nodes linked from the node's modifier-driven properties, depth first
    // and each at most once per pass (once per frame update for a modifier of an active layer),
    // and blends their outputs into the properties' values. The runtime object's frame reads as
    // the pass's frame meanwhile, and as its own layer's frame while a modifier of an active
    // layer is evaluated.
    void ApplyModifiers(APIBase& api, NodeBase& node, ModifierPass& pass);

    // The base of the modifier nodes: the blend settings and the output their update computes.
    // Modifier nodes are never updated as other nodes: only ApplyModifiers calls their update.
    class ModifierNodeBase : public NodeBase
    {
    public:
        enum Operation : uint
        {
            OPERATION_ADD = 0,
            OPERATION_SUBTRACT = 1,
            OPERATION_MULTIPLY = 2,
            OPERATION_REPLACE = 3,
        };

        enum EvaluationState : uint
        {
            EVALUATION_NONE = 0,
            EVALUATION_RUNNING = 1,
            EVALUATION_DONE = 2,
        };

        enum : uint
        {
            // The cycle warning has been logged for this node.
            WARNING_CYCLE_LOGGED = 1,
        };

        explicit ModifierNodeBase(const TypeRecord* type);
        ~ModifierNodeBase();

        // Whether the modifier belongs to an active layer of the pass's frame update.
        bool isActiveIn(const ModifierPass& pass) const
        {
            return pass.m_frameSerial != 0 && m_activeFrameSerial == pass.m_frameSerial;
        }
        // The serial the modifier's state counts for: the frame's for a modifier of an active
        // layer, the pass's for any other.
        uint64 getEvaluationSerial(const ModifierPass& pass) const
        {
            return isActiveIn(pass) ? pass.m_frameSerial : pass.m_serial;
        }
        // The node's state: none when another frame or pass wrote it last.
        uint getEvaluationState(const ModifierPass& pass) const
        {
            return m_evaluationPass == getEvaluationSerial(pass) ? m_evaluationState : EVALUATION_NONE;
        }
        // Registers an input: a hidden four-float property that linked modifiers drive.
        void registerInput(const char* name, glm::vec4* member, const char* help);

        static bool EditOperation(APIBase& api, void* value, void* userData);

        uint m_warningFlags = 0;
        uint m_evaluationState = EVALUATION_NONE;
        uint64 m_evaluationPass = 0;
        // Written by ModifierPass::markActive: the frame update in which the node's layer is
        // active, the layer and its layer-local frame.
        uint64 m_activeFrameSerial = 0;
        int m_activeLayerId = -1;
        double m_activeLayerFrame = 0.0;
        // The blend amount as it stood when m_output was computed, so that every reader of the
        // output blends it alike, in whichever pass it reads it.
        float m_outputBlendAmount = 1.0f;
        // Not used by the evaluation; modifiers are linked from the properties they drive.
        NodeRefBase m_links{NODE_SYSTEM_NONE, NODE_REF_MODE_MULTIPLE_ALT};
        uint m_channels = 15;
        float m_blendAmount = 1.0f;
        Operation m_operation = OPERATION_ADD;
        glm::vec4 m_output{0.0f};
    };

    class CombinerNode : public ModifierNodeBase
    {
    public:
        enum CombineMode : uint
        {
            COMBINE_ADD = 0,
            COMBINE_ADD_SATURATE = 1,
            COMBINE_SUBTRACT = 2,
            COMBINE_SUBTRACT_SATURATE = 3,
            COMBINE_MULTIPLY = 4,
            COMBINE_DIVIDE = 5,
            COMBINE_MIN = 6,
            COMBINE_MAX = 7,
            COMBINE_MIX = 8,
        };

        CombinerNode();

        void update(APIBase& api) override;

        static bool EditCombineMode(APIBase& api, void* value, void* userData);

        CombineMode m_combineMode = COMBINE_MIX;
        glm::vec4 m_value1{0.0f};
        glm::vec4 m_value2{0.0f};
        float m_mixAmount = 0.5f;
    };

    // Runs a JavaScript text with the frame as "T" and outputs the 3-vector it leaves in "V".
    class CodeModifierNode : public ModifierNodeBase
    {
    public:
        static constexpr const char* DEFAULT_SOURCE =
            "var speed = 0.2;\r\nvar v = Math.sin(T * speed);\r\n\r\nV = $V([v, v, v]);\r\n";

        CodeModifierNode();
        ~CodeModifierNode();

        void update(APIBase& api) override;

        AssetRef<ASSET_TYPE_SCRIPT> m_script;
        Scripting::Script m_scriptObject;
        Internal::CodeNodeCommon m_common{DEFAULT_SOURCE};
    };

    // A sine, cosine or Perlin noise of the frame.
    class MathModifierNode : public ModifierNodeBase
    {
    public:
        enum Function : uint
        {
            FUNCTION_SINE = 0,
            FUNCTION_COSINE = 1,
            FUNCTION_PERLIN_NOISE = 2,
        };

        MathModifierNode();

        void update(APIBase& api) override;
        // The function's value at a layer-local frame; the plot samples it too.
        float evaluate(float frame);

        static bool EditFunction(APIBase& api, void* value, void* userData);

        float m_amplitude = 1.0f;
        float m_phaseShift = 0.0f;
        float m_verticalShift = 0.0f;
        float m_powerRemap = 1.0f;
        float m_wavelength = 50.0f;
        Function m_function = FUNCTION_SINE;
        bool m_absolute = false;
        // The node's own noise field, shuffled from its node id.
        PerlinNoise m_noise;
        int m_noiseNodeId = -1;
    };

    // A gain curve from 0 to the amplitude over a range of layer-local frames.
    class RampModifierNode : public ModifierNodeBase
    {
    public:
        RampModifierNode();

        void update(APIBase& api) override;
        float evaluate(float frame) const;

        static bool EditEndFrame(APIBase& api, void* value, void* userData);

        float m_amplitude = 1.0f;
        float m_gain = 2.0f;
        int m_startFrame = 0;
        int m_endFrame = 99;
    };

    // Seconds of the layer times a scale, plus an offset; in "Delta" mode the scale is
    // integrated frame by frame.
    class TimeModifierNode : public ModifierNodeBase
    {
    public:
        enum UpdateMode : uint
        {
            UPDATE_MODE_DELTA = 0,
            UPDATE_MODE_FRAME = 1,
        };

        // No mode has it: the first evaluation starts afresh.
        static constexpr uint NO_MODE = 2;

        TimeModifierNode();

        void update(APIBase& api) override;

        static bool EditUpdateMode(APIBase& api, void* value, void* userData);

        UpdateMode m_updateMode = UPDATE_MODE_DELTA;
        float m_scale = 1.0f;
        float m_offset = 0.0f;
        float m_lastFrame = 0.0f;
        float m_accumulator = 0.0f;
        uint m_lastMode = NO_MODE;
    };

    class ClampModifierNode : public ModifierNodeBase
    {
    public:
        ClampModifierNode();

        void update(APIBase& api) override;

        glm::vec4 m_value{0.0f};
        float m_clampMin = 0.0f;
        float m_clampMax = 1.0f;
    };

    // A ramp of up to eight colours sampled at an index between 0 and 1.
    class ColorModifierNode : public ModifierNodeBase
    {
    public:
        static constexpr uint MAX_COLOR_COUNT = 8;

        ColorModifierNode();

        void update(APIBase& api) override;
        // Shows the colours in use and hides the others, which lose their keyframes and modifier
        // links but keep their values.
        void setColorCount(uint count);

        static bool EditColorCount(APIBase& api, void* value, void* userData);

        float m_colorIndex = 0.0f;
        uint m_colorCount = 1;
        glm::vec4 m_colors[MAX_COLOR_COUNT];
    };

    class SwizzleModifierNode : public ModifierNodeBase
    {
    public:
        SwizzleModifierNode();

        void update(APIBase& api) override;

        static bool EditChannelIndices(APIBase& api, void* value, void* userData);

        glm::vec4 m_value{0.0f};
        glm::uvec4 m_channelIndices{0, 1, 2, 3};
    };

    class ConstantModifierNode : public ModifierNodeBase
    {
    public:
        ConstantModifierNode();

        void update(APIBase& api) override;

        glm::vec4 m_value{0.0f};
    };

    class QuantizeModifierNode : public ModifierNodeBase
    {
    public:
        QuantizeModifierNode();

        void update(APIBase& api) override;

        glm::vec4 m_value{0.0f};
        float m_quantizeScale = 1.0f;
    };
}

REFLECT_TYPE(Runtime::ModifierNodeBase, "Runtime::ModifierNodeBase");
REFLECT_TYPE(Runtime::ModifierNodeBase::Operation, "Runtime::ModifierNodeBase::Operation");
REFLECT_TYPE(Runtime::CombinerNode, "Runtime::CombinerNode");
REFLECT_TYPE(Runtime::CombinerNode::CombineMode, "Runtime::CombinerNode::CombineMode");
REFLECT_TYPE(Runtime::CodeModifierNode, "Runtime::CodeModifierNode");
REFLECT_TYPE(Runtime::MathModifierNode, "Runtime::MathModifierNode");
REFLECT_TYPE(Runtime::MathModifierNode::Function, "Runtime::MathModifierNode::Function");
REFLECT_TYPE(Runtime::RampModifierNode, "Runtime::RampModifierNode");
REFLECT_TYPE(Runtime::TimeModifierNode, "Runtime::TimeModifierNode");
REFLECT_TYPE(Runtime::TimeModifierNode::UpdateMode, "Runtime::TimeModifierNode::UpdateMode");
REFLECT_TYPE(Runtime::ClampModifierNode, "Runtime::ClampModifierNode");
REFLECT_TYPE(Runtime::ColorModifierNode, "Runtime::ColorModifierNode");
REFLECT_TYPE(Runtime::SwizzleModifierNode, "Runtime::SwizzleModifierNode");
REFLECT_TYPE(Runtime::ConstantModifierNode, "Runtime::ConstantModifierNode");
REFLECT_TYPE(Runtime::QuantizeModifierNode, "Runtime::QuantizeModifierNode");
