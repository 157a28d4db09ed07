/*
 * Computes values from small function nodes and blends them into the properties of other nodes.
 * ApplyModifiers walks a node's driven properties; each linked modifier is evaluated first, which
 * applies its own modifiers recursively, and its output is then blended in by operation, channel
 * mask and amount. Serials and states on the modifiers keep one pass from repeating work and
 * expose cycles. A ModifierPass records the values it is told to save before they are overwritten
 * and writes them back when it ends. The node classes below mostly implement update(), which turns
 * inputs and the current frame into m_output.
 */
#include "Runtime/ModifierNodes.h"

#include "Editing/Editing.h"
#include "Runtime/Runtime.h"
#include "Runtime/SharedEditors.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace Runtime
{
    namespace
    {
        constexpr float TWO_PI = 6.2831855f;
        constexpr float FRAMES_PER_SECOND = 24.0f;
        constexpr const char* CYCLE_WARNING =
            "Warning: cyclic dependency detected in modifiers graph; cannot process output value correctly";

        // Serials of the passes; main thread only. 0 is never a pass, so a new node has none.
        uint64 s_lastPassSerial = 0;

        // Both the kind and the system must match before the downcast, since a link can lead to
        // any node. Null and foreign nodes give null, which ApplyInPass skips.
        ModifierNodeBase* AsModifier(NodeBase* node)
        {
            if (!node || node->m_kind != NODE_KIND_COMPONENT || node->m_system != NODE_SYSTEM_MODIFIERS)
                return nullptr;
            return static_cast<ModifierNodeBase*>(node);
        }

        // True when the property is driven by at least one linked modifier.
        bool IsDriven(const NodeProperty& property)
        {
            // The flag is tested first, so m_modifiers is not read on a property that was not
            // marked as modified. A marked property without links is not driven and keeps its
            // value.
            return (property.m_flags & PROPERTY_FLAG_MODIFIED) && property.m_modifiers->getCount() != 0 &&
                   property.m_data;
        }

        // Mixes the result of the operation with the old value by the clamped amount. For v = 2, m
        // = 4 and an amount of 0.5, Add gives 4, Subtract 0, Multiply 5 and Replace 3. A property
        // without float components, or an operation beyond the known ones, is left unchanged.
        void Blend(const ModifierNodeBase& modifier, float amount, NodeProperty& property)
        {
            const uint components = property.getComponentCount();
            const uint operation = modifier.m_operation;
            if (components == 0 || operation > ModifierNodeBase::OPERATION_REPLACE)
                return;
            const float a = std::max(std::min(amount, 1.0f), 0.0f);
            float* values = static_cast<float*>(property.m_data);
            for (uint i = 0; i < components; ++i)
            {
                // Bit i stands for component i: a mask of 7 changes the first three and leaves the
                // fourth alone.
                if (!(modifier.m_channels & (1u << i)))
                    continue;
                const float v = values[i];
                const float m = modifier.m_output[int(i)];
                switch (operation)
                {
                case ModifierNodeBase::OPERATION_ADD:
                    values[i] = (v + m) * a + (1.0f - a) * v;
                    break;
                case ModifierNodeBase::OPERATION_SUBTRACT:
                    values[i] = (v - m) * a + (1.0f - a) * v;
                    break;
                case ModifierNodeBase::OPERATION_MULTIPLY:
                    values[i] = (v * m) * a + (1.0f - a) * v;
                    break;
                default:
                    values[i] = (1.0f - a) * v + m * a;
                    break;
                }
            }
        }

        // Declared ahead because it and Evaluate call each other.
        void ApplyInPass(APIBase& api, NodeBase& node, ModifierPass& pass);

        // Brings the modifier's output up to date for the pass, unless the pass (or, for a
        // modifier of an active layer, the frame) already did or is doing so; a node met again
        // while its own evaluation runs is a cycle. Gives the blend amount that goes with the
        // output.
        float Evaluate(APIBase& api, ModifierNodeBase& modifier, ModifierPass& pass)
        {
            // The state must be asked for before the serial and the state are overwritten below.
            switch (modifier.getEvaluationState(pass))
            {
            case ModifierNodeBase::EVALUATION_RUNNING:
                // The flag limits the message to one per modifier; otherwise a cycle would fill
                // the log on every frame.
                if (!(modifier.m_warningFlags & ModifierNodeBase::WARNING_CYCLE_LOGGED))
                {
                    LOG_MESSAGE("%s", CYCLE_WARNING);
                    modifier.m_warningFlags |= ModifierNodeBase::WARNING_CYCLE_LOGGED;
                }
                return modifier.m_blendAmount;
            case ModifierNodeBase::EVALUATION_DONE:
                // Not m_blendAmount: that property may be driven itself, and the end of an earlier
                // pass may have put its unmodified value back while the output is still in use.
                return modifier.m_outputBlendAmount;
            default:
                break;
            }
            const bool active = modifier.isActiveIn(pass);
            // Both are set before any input is evaluated. A link that leads back here then finds
            // the running state and returns; without it the recursion would not end.
            modifier.m_evaluationPass = modifier.getEvaluationSerial(pass);
            modifier.m_evaluationState = ModifierNodeBase::EVALUATION_RUNNING;
            // What a cycle back to this node reads: nothing from an earlier pass.
            modifier.m_output = glm::vec4(0.0f);
            // A modifier of an active layer runs at its own layer's frame. Any other modifier
            // keeps the frame of whoever reads it, so the same node can give different results in
            // different passes.
            const double readerFrame = api.m_frame;
            if (active)
                api.m_frame = modifier.m_activeLayerFrame;
            // Outside its own layer's pass the keys of a modifier of an active layer are not in
            // place yet.
            const bool ownKeys = active && modifier.m_activeLayerId != pass.m_layerId;
            // Must come before the keyframes and the inputs are written, or the pass would put
            // animated values back instead of the original ones.
            pass.saveValues(modifier, ownKeys);
            if (ownKeys)
                Internal::EvaluateKeyframes(modifier, float(api.m_frame));
            // Inputs first, then the node's own function, which reads them. The blend amount is
            // copied last because it may be one of the properties just driven.
            ApplyInPass(api, modifier, pass);
            modifier.update(api);
            modifier.m_outputBlendAmount = modifier.m_blendAmount;
            // The reader goes on with its remaining links and needs its own frame again.
            api.m_frame = readerFrame;
            modifier.m_evaluationState = ModifierNodeBase::EVALUATION_DONE;
            return modifier.m_outputBlendAmount;
        }

        // Each modifier works on the result of the one before it, so priority matters: a value of
        // 1 with Add 2 and then Multiply 3 gives 9, and in the other order 5. Links that lead to
        // no modifier, or to a disabled one, are skipped.
        void ApplyInPass(APIBase& api, NodeBase& node, ModifierPass& pass)
        {
            for (auto& [hash, property] : node.m_nodeProperties)
            {
                if (!IsDriven(property))
                    continue;
                NodeRefBase& links = *property.m_modifiers;
                links.sortByPriority(api);
                for (uint i = 0; i < links.getCount(); ++i)
                {
                    const Node* record = api.findNode(links.getLink(i));
                    ModifierNodeBase* modifier = record ? AsModifier(record->m_object) : nullptr;
                    if (!modifier || !modifier->m_isEnabled)
                        continue;
                    const float amount = Evaluate(api, *modifier, pass);
                    Blend(*modifier, amount, property);
                }
            }
        }

        const char* const OPERATION_LABELS[] = {"Add", "Subtract", "Multiply", "Replace"};
        const char* const COMBINE_MODE_LABELS[] = {"Add",      "Add and saturate", "Subtract", "Subtract and saturate",
                                                   "Multiply", "Divide",           "Min",      "Max",
                                                   "Mix"};
        const char* const FUNCTION_LABELS[] = {"Sine", "Cosine", "Perlin noise"};
        const char* const UPDATE_MODE_LABELS[] = {"Delta", "Frame"};

        // A combo over an enumeration whose stored value outside the labels first becomes the
        // fallback; true when the user picked another value.
        bool EditEnumeration(APIBase& api, void* value, const char* const* labels, int count, uint fallback)
        {
            uint& stored = *static_cast<uint*>(value);
            if (stored >= uint(count))
                stored = fallback;
            int current = int(stored);
            if (!Editing::EnumCombo(api, &current, labels, count) || uint(current) == stored)
                return false;
            stored = uint(current);
            return true;
        }

        // The frame the plots centre on: the timeline's frame counted from the start of the
        // node's layer.
        int GetPlotFrame(APIBase& api, const NodeBase& node)
        {
            int start = 0;
            if (const Layer* layer = api.findNodeLayer(node.m_record))
                if (layer->m_ranges.getCount() != 0)
                    start = layer->m_ranges[0].m_start;
            return int(api.m_frame) - start;
        }

        constexpr int PLOT_SAMPLE_COUNT = 128;
        constexpr int PLOT_FRAMES_BEFORE = 31;
        constexpr float PLOT_HEIGHT = 80.0f;

        // 128 samples around the current frame with a marker on it, a quarter of the width in.
        template <typename Function>
        void PlotCurve(const char* id, int frame, float low, float high, Function&& function)
        {
            float samples[PLOT_SAMPLE_COUNT];
            for (int i = 0; i < PLOT_SAMPLE_COUNT; ++i)
                samples[i] = function(float(frame - PLOT_FRAMES_BEFORE + i));
            const float width = ImGui::GetContentRegionAvail().x;
            ImGui::PlotLines(id, samples, PLOT_SAMPLE_COUNT, 0, nullptr, low, high, ImVec2(width, PLOT_HEIGHT));
            const ImVec2 min = ImGui::GetItemRectMin();
            const ImVec2 max = ImGui::GetItemRectMax();
            const float x = min.x + (max.x - min.x) * 0.25f;
            ImGui::GetWindowDrawList()->AddLine(ImVec2(x, min.y), ImVec2(x, max.y), IM_COL32(255, 186, 0, 255));
        }

        constexpr const char* CODE_MODIFIER_SCRIPT_HELP =
            "The script for a code modifier is executed over every property that is being modified.\r\n\r\n"
            "These are the built-in variables:\r\n\r\nT  - The currently evaluated frame (Number).\r\nV  - The "
            "3-wide output vector value (Object).\r\n\r\nSarnuEngine uses the Sylvester library for vector and "
            "matrix math.\r\nSee: http://sylvester.jcoglan.com/";

        // Indexed like m_colors. setColorCount finds the properties by these names, so they must
        // stay the ones used at registration.
        const char* const COLOR_NAMES[ColorModifierNode::MAX_COLOR_COUNT] = {
            "m_color0", "m_color1", "m_color2", "m_color3", "m_color4", "m_color5", "m_color6", "m_color7"};
        const char* const COLOR_HELPS[ColorModifierNode::MAX_COLOR_COUNT] = {
            "The first color making up the ramp.",   "The second color making up the ramp.",
            "The third color making up the ramp.",   "The fourth color making up the ramp.",
            "The fifth color making up the ramp.",   "The sixth color making up the ramp.",
            "The seventh color making up the ramp.", "The eigth color making up the ramp."};
    }

    ModifierPass::ModifierPass(double frame)
    {
        begin(frame);
    }

    // Writes to the saved addresses, so the nodes whose values were saved must outlive the pass or
    // its last end().
    ModifierPass::~ModifierPass()
    {
        end();
    }

    // Frames draw their serials from the same counter as passes, so no frame shares a number with
    // a pass. Call it before markActive, which stamps the modifiers with this serial; marks of
    // earlier frames carry an older one.
    void ModifierPass::beginFrame()
    {
        m_frameSerial = ++s_lastPassSerial;
    }

    void ModifierPass::markActive(ModifierNodeBase& modifier, int layerId, double layerFrame)
    {
        modifier.m_activeFrameSerial = m_frameSerial;
        modifier.m_activeLayerId = layerId;
        modifier.m_activeLayerFrame = layerFrame;
    }

    // Ends the previous pass first, so its values are restored before new ones are saved. The
    // fresh serial sets the modifiers' earlier evaluations apart from this pass without visiting
    // them.
    void ModifierPass::begin(double frame, int layerId)
    {
        end();
        m_serial = ++s_lastPassSerial;
        m_frame = frame;
        m_layerId = layerId;
    }

    // If a value of 1 is saved, becomes 5 and is saved again, writing back in reverse gives 5 and
    // then 1. The list is emptied, so a second call does nothing.
    void ModifierPass::end()
    {
        // Latest first, so a value saved twice ends as it was before the pass.
        for (auto saved = m_savedValues.rbegin(); saved != m_savedValues.rend(); ++saved)
            for (uint i = 0; i < saved->m_count; ++i)
                saved->m_data[i] = saved->m_value[int(i)];
        m_savedValues.clear();
    }

    // Records the properties that are about to change: the driven ones and, when keyframed is
    // true, those with keys as well. It stores raw addresses next to the values and must run
    // before the first write.
    void ModifierPass::saveValues(NodeBase& node, bool keyframed)
    {
        for (auto& [hash, property] : node.m_nodeProperties)
        {
            const uint count = property.getComponentCount();
            const bool animated = IsDriven(property) || (keyframed && (property.m_flags & PROPERTY_FLAG_KEYFRAMED));
            if (!animated || count == 0 || !property.m_data)
                continue;
            SavedValue saved{static_cast<float*>(property.m_data), glm::vec4(0.0f), count};
            for (uint i = 0; i < count; ++i)
                saved.m_value[int(i)] = saved.m_data[i];
            m_savedValues.push_back(saved);
        }
    }

    // Runs at the pass's frame and puts the caller's frame back. It does not save the values of
    // the given node itself, only those of the modifiers it evaluates; a caller who wants the node
    // restored at the end of the pass calls saveValues on it first.
    void ApplyModifiers(APIBase& api, NodeBase& node, ModifierPass& pass)
    {
        const double frame = api.m_frame;
        api.m_frame = pass.m_frame;
        ApplyInPass(api, node, pass);
        api.m_frame = frame;
    }

    // The base class is built before m_links, so at that point it can only take the address and
    // not use the object.
    ModifierNodeBase::ModifierNodeBase(const TypeRecord* type)
        : NodeBase(type, NODE_KIND_COMPONENT, NODE_SYSTEM_MODIFIERS, &m_links)
    {
        NodeProperty& channels = Describe(*this, registerProperty("m_channels", &m_channels),
                                          "The channels this modifier should be applied to.");
        channels.m_customEdit = &Internal::EditChannelsRGBA;
        // The bounds appear twice, in the registered string and as numbers; keep them equal.
        RegisterBounded(*this, "m_blendAmount, 0.0f, 1.0f", &m_blendAmount, 0.0f, 1.0f).m_help =
            "The amount of blending into the destination value.";
        NodeProperty& operation = Describe(*this, registerProperty("m_operation", &m_operation),
                                           "The operation to be used to blend the output value.");
        operation.m_customEdit = &EditOperation;
    }

    // Runs while m_links still exists; members are destroyed before the NodeBase part, which was
    // given their address.
    ModifierNodeBase::~ModifierNodeBase()
    {
        m_links.clear();
    }

    // An input is meant to be fed by links instead of typed in, so it is hidden and marked as
    // modified from the start. As long as nothing is linked, the member keeps its own value.
    void ModifierNodeBase::registerInput(const char* name, glm::vec4* member, const char* help)
    {
        Describe(*this, registerProperty(name, member), help).m_flags |= PROPERTY_FLAG_HIDDEN;
        setPropertyModified(name);
    }

    // Blend ignores an operation out of range; once this editor is drawn, such a value becomes
    // Add.
    bool ModifierNodeBase::EditOperation(APIBase& api, void* value, void*)
    {
        return EditEnumeration(api, value, OPERATION_LABELS, 4, OPERATION_ADD);
    }

    CombinerNode::CombinerNode() : ModifierNodeBase(&TypeRecordOf<CombinerNode>())
    {
        m_displayName = "Combiner";
        m_description = "The combiner node allows to mix two input values or modifiers\r\ninto a single output.";
        Describe(*this, registerProperty("m_combineMode", &m_combineMode),
                 "The operation to be used to combine the input values.")
            .m_customEdit = &EditCombineMode;
        registerInput("m_value1", &m_value1, "The first value to be combined.");
        registerInput("m_value2", &m_value2, "The second value to be combined.");
        RegisterBounded(*this, "m_mixAmount, 0.0f, 1.0f", &m_mixAmount, 0.0f, 1.0f).m_help =
            "The amount of interpolation in case mix() is used.\r\n\r\nA value of 0 will preserve m_value1 and "
            "discard m_value2.\r\nA value of 1 will preserve m_value2 and discard m_value1.";
    }

    // Works on each component by itself. An unknown mode gives 0. The Min and Max forms return the
    // first value when a comparison with NaN fails.
    void CombinerNode::update(APIBase&)
    {
        for (int i = 0; i < 4; ++i)
        {
            const float a = m_value1[i];
            const float b = m_value2[i];
            float m = 0.0f;
            switch (m_combineMode)
            {
            case COMBINE_ADD:
                m = a + b;
                break;
            case COMBINE_ADD_SATURATE:
                m = std::clamp(a + b, 0.0f, 1.0f);
                break;
            case COMBINE_SUBTRACT:
                m = a - b;
                break;
            case COMBINE_SUBTRACT_SATURATE:
                m = std::clamp(a - b, 0.0f, 1.0f);
                break;
            case COMBINE_MULTIPLY:
                m = a * b;
                break;
            case COMBINE_DIVIDE:
                // 1 / 0 stays infinite and can still be clamped further on, while 0 / 0 becomes 0.
                m = a / b;
                // 0 / 0 would poison every property it reaches; infinities are meant.
                if (std::isnan(m))
                    m = 0.0f;
                break;
            case COMBINE_MIN:
                m = b < a ? b : a;
                break;
            case COMBINE_MAX:
                m = b > a ? b : a;
                break;
            case COMBINE_MIX:
                // With a = 2, b = 6 and a mix of 0.25 the result is 3. The amount is not clamped
                // here, so a value outside 0 to 1 extrapolates.
                m = b * m_mixAmount + a * (1.0f - m_mixAmount);
                break;
            default:
                break;
            }
            m_output[i] = m;
        }
    }

    bool CombinerNode::EditCombineMode(APIBase& api, void* value, void*)
    {
        // The count must equal the number of labels and of handled modes, in the same order,
        // because the stored value indexes both.
        return EditEnumeration(api, value, COMBINE_MODE_LABELS, 9, COMBINE_MIX);
    }

    CodeModifierNode::CodeModifierNode() : ModifierNodeBase(&TypeRecordOf<CodeModifierNode>())
    {
        m_script.m_id = -1;
        m_displayName = "Code modifier";
        m_description = "The code modifier node allows to animate some\r\npropery by evaluating some JavaScript code.";
        m_codeDescription = CODE_MODIFIER_SCRIPT_HELP;
        Describe(*this, registerProperty("m_script", &m_script), "The script to be used for this node.");
        // The script yields three components, so the fourth channel is switched off at first. If
        // it is switched on again, the 0 that update() puts there is blended in.
        m_channels &= ~8u;
        m_common.registerProperties(*this);
    }

    // An identifier of 0 means that no script object exists, and then there is nothing to destroy.
    CodeModifierNode::~CodeModifierNode()
    {
        if (m_scriptObject.m_identifier != 0)
            m_scriptObject.destroy();
        m_scriptObject.m_parameterValues.clear();
    }

    // Follows the script asset, brings the script object in line with it, and then runs it with T
    // as the frame and V as the result. V starts as zero, so with no script, or one that assigns
    // nothing, the output is zero.
    void CodeModifierNode::update(APIBase& api)
    {
        // Done here rather than by the layer's gathering, so that a code modifier reached from
        // another layer follows its script asset too.
        m_common.updateScript(api, m_script);
        m_common.syncScriptObject(m_scriptObject);
        Scripting::Value values;
        Scripting::Value& v = values.createValueForKey("V");
        v.setVec3(glm::vec4(0.0f));
        if (m_scriptObject.m_identifier != 0)
        {
            Scripting::Value& t = m_scriptObject.m_parameterValues.createValueForKey("T");
            t.m_type = Scripting::VALUE_TYPE_NUMBER;
            // During a pass this is the frame chosen by Evaluate, which for a modifier of an
            // active layer is that layer's frame.
            t.m_data[0] = float(api.m_frame);
            // A failed run is logged by the script layer; V keeps what the script assigned.
            m_scriptObject.execute(values);
        }
        const Scripting::Value& result = values[Scripting::Value::Key("V")];
        m_output = glm::vec4(result.m_data[0], result.m_data[1], result.m_data[2], 0.0f);
    }

    MathModifierNode::MathModifierNode() : ModifierNodeBase(&TypeRecordOf<MathModifierNode>())
    {
        m_displayName = "Math modifier";
        registerProperty("m_amplitude", &m_amplitude);
        registerProperty("m_phaseShift", &m_phaseShift);
        registerProperty("m_verticalShift", &m_verticalShift);
        registerProperty("m_powerRemap", &m_powerRemap);
        registerProperty("m_wavelength", &m_wavelength);
        NodeProperty& function = *findProperty(registerProperty("m_function", &m_function));
        function.m_customEdit = &EditFunction;
        function.m_customEditData = this;
        registerProperty("m_absolute", &m_absolute);
    }

    // The same number goes to all four components; the channel mask decides where it lands.
    void MathModifierNode::update(APIBase& api)
    {
        m_output = glm::vec4(evaluate(float(api.m_frame)));
    }

    // Used by update() and by the editor's plot. With a wavelength of 60 and no phase shift, frame
    // 15 gives x = pi / 2 and a sine of 1. It is not const because the noise table is built on
    // first need.
    float MathModifierNode::evaluate(float frame)
    {
        const float x = (TWO_PI / m_wavelength) * (frame + m_phaseShift);
        float b = 0.0f;
        switch (m_function)
        {
        case FUNCTION_SINE:
            b = std::sin(x);
            break;
        case FUNCTION_COSINE:
            b = std::cos(x);
            break;
        case FUNCTION_PERLIN_NOISE:
        {
            // Each node its own field, the same in every run of the project.
            const int id = m_record ? m_record->m_id : -1;
            // The table is rebuilt only when the node's id changes, not on each sample. A node
            // without a record uses -1 as its seed.
            if (id != m_noiseNodeId)
            {
                std::mt19937 random(static_cast<std::mt19937::result_type>(id));
                for (uint i = 0; i < 256; ++i)
                    m_noise.m_permutation[i] = uint8(i);
                // A Fisher-Yates shuffle: entry i swaps with one of the entries 0 to i, so the
                // table remains a permutation of 0 to 255. It is written out by hand because the
                // standard fixes the sequence of mt19937 but not the results of std::shuffle or
                // its distributions, which could differ between platforms.
                for (uint i = 1; i < 256; ++i)
                    std::swap(m_noise.m_permutation[i], m_noise.m_permutation[random() % (i + 1)]);
                m_noiseNodeId = id;
            }
            // y and z are held fixed, so the frame moves along a line through the
            // three-dimensional field.
            b = float(m_noise.noise(double(x), 0.12345, 0.34567));
            break;
        }
        default:
            break;
        }
        // The sign is taken off and put back, because pow of a negative base with a fractional
        // exponent is NaN. A value of -0.25 with a power of 0.5 gives -0.5. The exponent is kept
        // at 0 or above, as a negative one would send values near 0 to infinity.
        const float sign = b > 0.0f ? 1.0f : -1.0f;
        float r = sign * std::pow(std::fabs(b), std::max(m_powerRemap, 0.0f));
        // Taken before the amplitude and the shift, so the final value can still be negative: 0.5
        // times an amplitude of -2 gives -1.
        if (m_absolute)
            r = std::fabs(r);
        return r * m_amplitude + m_verticalShift;
    }

    // The plot is drawn after the combo and evaluates the node directly, so a new choice shows at
    // once. Its range reaches at least 1 to each side of the vertical shift, which keeps small
    // amplitudes from filling the height.
    bool MathModifierNode::EditFunction(APIBase& api, void* value, void* userData)
    {
        const bool changed = EditEnumeration(api, value, FUNCTION_LABELS, 3, FUNCTION_SINE);
        if (MathModifierNode* node = static_cast<MathModifierNode*>(userData))
        {
            const float range = std::max(std::fabs(node->m_amplitude), 1.0f);
            PlotCurve("Curve", GetPlotFrame(api, *node), node->m_verticalShift - range, node->m_verticalShift + range,
                      [node](float frame) { return node->evaluate(frame); });
        }
        return changed;
    }

    RampModifierNode::RampModifierNode() : ModifierNodeBase(&TypeRecordOf<RampModifierNode>())
    {
        m_displayName = "Ramp modifier";
        m_description = "The ramp modifier node allows to have a value\r\ngoing from 0 to 1 according to a ramp function.";
        Describe(*this, registerProperty("m_amplitude", &m_amplitude), "The amplitude of the ramp function.");
        Describe(*this, registerProperty("m_gain", &m_gain), "The gain factor for the ramp function.");
        Describe(*this, registerProperty("m_startFrame", &m_startFrame),
                 "The frame to start the ramp function.\r\n\r\nNote this frame is relative to the start of the "
                 "layer\r\n(0 being the first frame in the layer).");
        NodeProperty& end = Describe(*this, registerProperty("m_endFrame", &m_endFrame),
                                     "The frame to end the ramp function.\r\n\r\nNote this frame is relative to the "
                                     "start of the layer\r\n(0 being the first frame in the layer).");
        end.m_customEdit = &EditEndFrame;
        end.m_customEditData = this;
    }

    void RampModifierNode::update(APIBase& api)
    {
        m_output = glm::vec4(evaluate(float(api.m_frame)));
    }

    // An S-curve built from two mirrored halves. With frames 0 to 100, a gain of 2 and an
    // amplitude of 1, frame 25 gives 0.5 * 0.5^2 = 0.125 and frame 75 gives 1 - 0.125 = 0.875. A
    // gain of 1 is a straight line, and a gain of 0 gives half the amplitude throughout.
    float RampModifierNode::evaluate(float frame) const
    {
        int duration = m_endFrame - m_startFrame;
        // An end at or before the start would divide by zero or run backwards; the ramp then takes
        // one frame.
        if (duration < 2)
            duration = 1;
        const float t = std::max(std::min((frame - float(m_startFrame)) / float(duration), 1.0f), 0.0f);
        const float g = 0.5f * std::pow(2.0f * (t < 0.5f ? t : 1.0f - t), std::max(m_gain, 0.0f));
        return (t < 0.5f ? g : 1.0f - g) * m_amplitude;
    }

    bool RampModifierNode::EditEndFrame(APIBase& api, void* value, void* userData)
    {
        const bool changed = ImGui::DragInt("##EndFrame", static_cast<int*>(value), 0.2f, 0, 0, "%d");
        if (RampModifierNode* node = static_cast<RampModifierNode*>(userData))
        {
            const int frame = GetPlotFrame(api, *node);
            // The node's frames count from the layer's start, while the text below shows timeline
            // frames: a layer starting at 100 with a ramp from 0 to 50 reads [100, 150].
            const int layerStart = int(api.m_frame) - frame;
            const float amplitude = node->m_amplitude;
            // The range spans from 0 to the amplitude and at least one unit: 0.5 gives 0 to 1, and
            // -3 gives -3 to 0.
            const float low = amplitude < 0.0f ? std::min(amplitude, -1.0f) : 0.0f;
            const float high = amplitude >= 0.0f ? std::max(amplitude, 1.0f) : 0.0f;
            PlotCurve("Ramp", frame, low, high, [node](float f) { return node->evaluate(f); });
            ImGui::Text("[%d, %d]", layerStart + node->m_startFrame, layerStart + node->m_endFrame);
        }
        return changed;
    }

    TimeModifierNode::TimeModifierNode() : ModifierNodeBase(&TypeRecordOf<TimeModifierNode>())
    {
        m_displayName = "Time modifier";
        m_description = "The time modifier node allows to continuously increment\r\nthe modified value by a given "
                        "amount each frame.";
        findProperty(registerProperty("m_updateMode", &m_updateMode))->m_customEdit = &EditUpdateMode;
        registerProperty("m_scale", &m_scale);
        registerProperty("m_offset", &m_offset);
    }

    // Delta mode adds up the steps between evaluations, so a change of m_scale affects only the
    // time after it. Frame mode computes from frame 0 each time, so the same change makes the
    // value jump. At a scale of 2, going from frame 10 to 34 adds 2 in delta mode.
    void TimeModifierNode::update(APIBase& api)
    {
        const float frame = float(api.m_frame);
        // A jump back on the timeline starts the integration again.
        const bool reset = m_lastMode == NO_MODE || m_lastFrame > frame;
        switch (m_updateMode)
        {
        case UPDATE_MODE_DELTA:
            if (reset)
                m_accumulator = frame * m_scale / FRAMES_PER_SECOND;
            else
                m_accumulator = (frame - m_lastFrame) * m_scale / FRAMES_PER_SECOND + m_accumulator;
            break;
        case UPDATE_MODE_FRAME:
            m_accumulator = frame * m_scale / FRAMES_PER_SECOND;
            break;
        default:
            m_accumulator = 0.0f;
            break;
        }
        m_output = glm::vec4(m_accumulator + m_offset);
        // Kept in every mode, so a switch to delta continues from the last value and frame instead
        // of starting over.
        m_lastFrame = frame;
        m_lastMode = m_updateMode;
    }

    bool TimeModifierNode::EditUpdateMode(APIBase& api, void* value, void*)
    {
        return EditEnumeration(api, value, UPDATE_MODE_LABELS, 2, UPDATE_MODE_DELTA);
    }

    ClampModifierNode::ClampModifierNode() : ModifierNodeBase(&TypeRecordOf<ClampModifierNode>())
    {
        m_displayName = "Clamp modifier";
        m_description = "The clamp modifier node allows to limit the input value\r\nto the specified min/max range.";
        registerInput("m_value", &m_value, "The value to be clamped.");
        Describe(*this, registerProperty("m_clampMin", &m_clampMin), "The minimum value for clamping.");
        Describe(*this, registerProperty("m_clampMax", &m_clampMax), "The maximum value for clamping.");
    }

    // The upper bound is applied last and wins when the bounds are crossed; std::clamp would be
    // undefined there. A NaN input becomes the lower bound as long as the bounds are in order,
    // because of the order of the arguments.
    void ClampModifierNode::update(APIBase&)
    {
        for (int i = 0; i < 4; ++i)
            m_output[i] = std::min(m_clampMax, std::max(m_clampMin, m_value[i]));
    }

    ColorModifierNode::ColorModifierNode() : ModifierNodeBase(&TypeRecordOf<ColorModifierNode>())
    {
        m_displayName = "Color modifier";
        m_description = "The color modifier node allows to pick an RGBA color\r\nto modify a given set of properties.";
        RegisterBounded(*this, "m_colorIndex, 0.0f, 1.0f", &m_colorIndex, 0.0f, 1.0f).m_help =
            "The amount of color interpolation.";
        NodeProperty& count =
            Describe(*this, registerProperty("m_colorCount", &m_colorCount), "The number of colors making up the ramp.");
        count.m_customEdit = &EditColorCount;
        count.m_customEditData = this;
        for (uint i = 0; i < MAX_COLOR_COUNT; ++i)
        {
            m_colors[i] = glm::vec4(1.0f);
            NodeProperty& color = Describe(*this, registerProperty(COLOR_NAMES[i], &m_colors[i]), COLOR_HELPS[i]);
            color.m_customEdit = &Internal::EditColorAlpha;
            // Colours beyond the initial count are registered as well, only hidden, so raising the
            // count needs no new registration.
            if (i >= m_colorCount)
                color.m_flags |= PROPERTY_FLAG_HIDDEN;
        }
        m_operation = OPERATION_MULTIPLY;
    }

    // Finds the segment that holds t and blends its two ends. With three colours and t = 0.75
    // there are two segments, k is 1 and u is 0.5, halfway between the second and third colour.
    void ColorModifierNode::update(APIBase&)
    {
        const float t = std::max(std::min(m_colorIndex, 1.0f), 0.0f);
        const uint n = m_colorCount;
        if (n == 1)
        {
            m_output = m_colors[0];
            return;
        }
        // A count read from a file beyond the ramp's colours leaves the output alone.
        if (n < 2 || n > MAX_COLOR_COUNT)
            return;
        const float segments = float(n - 1);
        uint k = 0;
        // k stops at n - 2, so k + 1 stays a valid colour. At t = 1 this gives u = 1, the last
        // colour exactly.
        for (uint s = 1; s < n - 1; ++s)
            if (float(s) / segments <= t)
                k = s;
        const float u = (t - float(k) / segments) * segments;
        m_output = m_colors[k] * (1.0f - u) + m_colors[k + 1] * u;
    }

    // Going from 5 colours to 3 hides the fourth and fifth and clears their keyframe and modifier
    // flags, so they are no longer animated out of sight. Growing only makes colours visible
    // again; the cleared flags do not come back.
    void ColorModifierNode::setColorCount(uint count)
    {
        const uint n = std::clamp(count, 1u, MAX_COLOR_COUNT);
        for (uint i = m_colorCount; i < n; ++i)
            clearPropertyFlags(COLOR_NAMES[i], PROPERTY_FLAG_HIDDEN);
        // The second test guards the name table, since the old count may have been read from a
        // file and exceed it.
        for (uint j = n; j < m_colorCount && j < MAX_COLOR_COUNT; ++j)
        {
            setPropertyFlags(COLOR_NAMES[j], PROPERTY_FLAG_HIDDEN);
            clearPropertyFlags(COLOR_NAMES[j], PROPERTY_FLAG_KEYFRAMED | PROPERTY_FLAG_MODIFIED);
        }
        // Set last, because both loops compare with the old count.
        m_colorCount = n;
    }

    bool ColorModifierNode::EditColorCount(APIBase&, void* value, void* userData)
    {
        // Edits a copy. With a node, value is its m_colorCount, and writing to it before
        // setColorCount would hide the difference that decides which colours to show or hide.
        int count = int(*static_cast<uint*>(value));
        // Compares the clamped number, so a step beyond 8 or below 1 is not reported as a change.
        const bool changed = ImGui::InputInt("##ColorCount", &count, 1, 1) &&
                             uint(std::clamp(count, 1, int(MAX_COLOR_COUNT))) != *static_cast<uint*>(value);
        count = std::clamp(count, 1, int(MAX_COLOR_COUNT));
        ColorModifierNode* node = static_cast<ColorModifierNode*>(userData);
        if (changed)
        {
            if (node)
                node->setColorCount(uint(count));
            else
                *static_cast<uint*>(value) = uint(count);
        }
        if (!node)
            return changed;

        Internal::DrawColorRampStrip("ColorModifier", node->m_colors, node->m_colorCount, 32.0f);
        return changed;
    }

    SwizzleModifierNode::SwizzleModifierNode() : ModifierNodeBase(&TypeRecordOf<SwizzleModifierNode>())
    {
        m_displayName = "Swizzle modifier";
        registerInput("m_value", &m_value, "The value to be swizzled.");
        NodeProperty& indices = Describe(*this, registerProperty("m_channelIndices, 0, 3", &m_channelIndices),
                                         "The swizzling pattern to be used.");
        indices.m_intMin = 0;
        indices.m_intMax = 3;
        indices.m_uintMin = 0;
        indices.m_uintMax = 3;
        indices.m_customEdit = &EditChannelIndices;
    }

    // Indices of (2, 1, 0, 3) exchange the first and third component. An index above 3 reads the
    // fourth component instead of running past the vector.
    void SwizzleModifierNode::update(APIBase&)
    {
        for (int k = 0; k < 4; ++k)
            m_output[k] = m_value[int(std::min(m_channelIndices[k], 3u))];
    }

    bool SwizzleModifierNode::EditChannelIndices(APIBase&, void* value, void*)
    {
        glm::uvec4& stored = *static_cast<glm::uvec4*>(value);
        int indices[4];
        for (int i = 0; i < 4; ++i)
            indices[i] = int(std::min(stored[i], 3u));
        if (!ImGui::SliderInt4("##ChannelIndices", indices, 0, 3, "%d"))
            return false;
        // ImGui lets the user type numbers beyond a slider's limits, so the result is clamped
        // before it is stored.
        for (int i = 0; i < 4; ++i)
            stored[i] = uint(std::clamp(indices[i], 0, 3));
        return true;
    }

    ConstantModifierNode::ConstantModifierNode() : ModifierNodeBase(&TypeRecordOf<ConstantModifierNode>())
    {
        m_displayName = "Constant modifier";
        m_description = "The constant modifier node allows to modify\r\nsome properties based on some constant value.";
        Describe(*this, registerProperty("m_value", &m_value), "The value to be used as a constant.");
    }

    void ConstantModifierNode::update(APIBase&)
    {
        m_output = m_value;
    }

    QuantizeModifierNode::QuantizeModifierNode() : ModifierNodeBase(&TypeRecordOf<QuantizeModifierNode>())
    {
        m_displayName = "Quantize modifier";
        registerInput("m_value", &m_value, "The value to be quantized.");
        registerProperty("m_quantizeScale", &m_quantizeScale);
    }

    // Rounds down to multiples of 1 / s. With s = 4, 0.6 becomes floor(2.4) / 4 = 0.5, and -0.6
    // becomes -0.75, since floor goes towards minus infinity.
    void QuantizeModifierNode::update(APIBase&)
    {
        const float s = m_quantizeScale;
        // Written as a negation so that NaN, for which each comparison is false, is caught
        // together with zero and negative scales.
        if (!(s > 0.0f))
        {
            m_output = glm::vec4(0.0f);
            return;
        }
        for (int i = 0; i < 4; ++i)
            m_output[i] = std::floor(m_value[i] * s) / s;
    }

    const NodeTypeRegistration<CombinerNode> g_combinerNodeRegistration;
    const NodeTypeRegistration<CodeModifierNode> g_codeModifierNodeRegistration;
    const NodeTypeRegistration<MathModifierNode> g_mathModifierNodeRegistration;
    const NodeTypeRegistration<RampModifierNode> g_rampModifierNodeRegistration;
    const NodeTypeRegistration<TimeModifierNode> g_timeModifierNodeRegistration;
    const NodeTypeRegistration<ClampModifierNode> g_clampModifierNodeRegistration;
    const NodeTypeRegistration<ColorModifierNode> g_colorModifierNodeRegistration;
    const NodeTypeRegistration<SwizzleModifierNode> g_swizzleModifierNodeRegistration;
    const NodeTypeRegistration<ConstantModifierNode> g_constantModifierNodeRegistration;
    const NodeTypeRegistration<QuantizeModifierNode> g_quantizeModifierNodeRegistration;
    // Matches the ten registrations above, so a new node type needs both. The extern gives this
    // const a name that other source files can link to.
    extern const uint g_modifierNodeTypeCount = 10;
}
