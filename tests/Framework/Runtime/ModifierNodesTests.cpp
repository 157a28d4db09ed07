/*
 * Checks how modifier nodes drive the properties of other nodes. drive() links a modifier to a
 * property, and a pass at a given frame evaluates the linked modifiers and blends their outputs
 * into the property in priority order. Within one pass a modifier is evaluated once and its output
 * is reused; when the pass object goes away, the inputs that were driven on the modifiers get
 * their authored values back. The helper output() reads a modifier's raw result through a
 * replace-blend, and most value tests go through it. The tests towards the end cover the property
 * tables, the project file and the editors.
 */
#include "../ContainerTestSupport.h"
#include "../GuiTestSupport.h"
#include "../Scripting/ScriptingTestSupport.h"
#include "NodeFamilyTestSupport.h"
#include "ProjectTestSupport.h"

#include "Runtime/ModifierNodes.h"

#include <glm/gtc/constants.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace Runtime;
using TestSupport::LogCapture;
using TestSupport::PropertyNode;

namespace
{
    // Compared with the log as a whole line, so it has to match the emitted text exactly.
    constexpr const char* CYCLE_WARNING =
        "Warning: cyclic dependency detected in modifiers graph; cannot process output value correctly";

    // Node types of the factory in layer 1, with the script context of the main thread and a
    // media root that holds the engine's ScriptCore.js.
    class ModifierNodes : public TestSupport::NodeFamilyTest
    {
    protected:
        // The property of the node follows the modifier's output from now on.
        static void drive(NodeBase& node, const char* property, uint modifierId)
        {
            // The property is marked as modified before the link is added. If that fails, the
            // check returns from here and no link is made; the calling test goes on and fails at
            // its values.
            ASSERT_TRUE(node.setPropertyModified(property)) << property;
            node.findProperty(property)->m_modifiers->addLink(modifierId);
        }

        // One layer pass at the layer-local frame over the nodes, in order.
        void pass(double frame, std::initializer_list<NodeBase*> nodes)
        {
            // One object for all nodes of the call, which is what makes them share outputs. It is
            // destroyed on return, and this ends the pass and restores the driven inputs, so two
            // calls of pass() are two passes.
            ModifierPass modifiers(frame);
            for (NodeBase* node : nodes)
                ApplyModifiers(m_api, *node, modifiers);
        }

        // The modifier's output as its replace-blend leaves it in a four-float property.
        glm::vec4 output(ModifierNodeBase& modifier, double frame, uint targetId = 100)
        {
            // The link is added on the first use of a target only. A second modifier read through
            // the same target id would therefore be ignored and the first one's value returned, so
            // different modifiers need different ids.
            PropertyNode* target = findOrAddTarget(targetId);
            if (target->findProperty("m_vec4")->m_modifiers->getCount() == 0)
                drive(*target, "m_vec4", modifier.m_record->m_id);
            // Replace with all four channel bits (1 + 2 + 4 + 8 = 15) passes the output through
            // unblended. Some types leave w out by default, so the mask is set here too. Both
            // settings stay changed on the modifier after the call.
            modifier.m_operation = ModifierNodeBase::OPERATION_REPLACE;
            modifier.m_channels = 15;
            // A start value that no case expects, so a component that was not written is noticed.
            target->m_vec4 = glm::vec4(-100.0f);
            pass(frame, {target});
            return target->m_vec4;
        }

        // Returns the node already added under the id, or adds one. The id must belong to a
        // property node, as the cast does not check it.
        PropertyNode* findOrAddTarget(uint id)
        {
            if (const Node* record = m_api.findNode(id))
                return static_cast<PropertyNode*>(record->m_object);
            return &add<PropertyNode>(id);
        }

        TestSupport::ScriptMediaRoot m_media;
        TestSupport::MainThreadScripts m_scripts;
    };

    // Compares component by component. Infinity is compared exactly, because the difference of two
    // infinities is NaN and a tolerance check on it would fail.
    void ExpectVec4(const glm::vec4& actual, const glm::vec4& expected, const std::string& what, float tolerance = 1e-5f)
    {
        for (int i = 0; i < 4; ++i)
        {
            if (std::isinf(expected[i]))
                EXPECT_EQ(actual[i], expected[i]) << what << " [" << i << "]";
            else
                EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " [" << i << "]";
        }
    }
}

TEST_F(ModifierNodes, TheBlendFollowsTheOperationWithTheAmountClamped)
{
    struct Case
    {
        ModifierNodeBase::Operation operation;
        float amount;
        float expected;
    };
    // The property starts at 1 and the modifier gives 2. At 0.5, add gives 1 + 2 * 0.5 = 2,
    // replace goes halfway to 2, multiply goes halfway to 1 * 2 and subtract gives 1 - 2 * 0.5 =
    // 0. An amount of 3 counts as 1 and -1 as 0, which leaves the property at 1. Operation 4 lies
    // beyond the four known ones and changes nothing.
    const Case cases[] = {
        {ModifierNodeBase::OPERATION_ADD, 0.5f, 2.0f},      {ModifierNodeBase::OPERATION_REPLACE, 0.5f, 1.5f},
        {ModifierNodeBase::OPERATION_MULTIPLY, 0.5f, 1.5f}, {ModifierNodeBase::OPERATION_SUBTRACT, 0.5f, 0.0f},
        {ModifierNodeBase::OPERATION_ADD, 3.0f, 3.0f},      {ModifierNodeBase::OPERATION_REPLACE, 3.0f, 2.0f},
        {ModifierNodeBase::OPERATION_ADD, -1.0f, 1.0f},     {ModifierNodeBase::OPERATION_REPLACE, -1.0f, 1.0f},
        {ModifierNodeBase::Operation(4), 1.0f, 1.0f},
    };
    ConstantModifierNode& constant = add<ConstantModifierNode>(1);
    constant.m_value = {2.0f, 0.0f, 0.0f, 0.0f};
    PropertyNode& target = add<PropertyNode>(2);
    drive(target, "m_float", 1);
    for (const Case& c : cases)
    {
        constant.m_operation = c.operation;
        constant.m_blendAmount = c.amount;
        // The blend writes into the property, so it is set back before the next case; otherwise
        // the cases would build on one another.
        target.m_float = 1.0f;
        pass(0.0, {&target});
        EXPECT_FLOAT_EQ(target.m_float, c.expected) << "operation " << c.operation << ", amount " << c.amount;
    }
}

TEST_F(ModifierNodes, TheChannelMaskAndThePropertyTypeChooseTheComponents)
{
    ConstantModifierNode& constant = add<ConstantModifierNode>(1);
    constant.m_value = glm::vec4(10.0f);
    // 5 is 1 + 4, the bits of x and z. The blend adds 10 to these two, so 1, 2, 3, 4 becomes 11,
    // 2, 13, 4. The two-component property has no z, and x alone changes there.
    constant.m_channels = 5;
    PropertyNode& target = add<PropertyNode>(2);
    // One modifier feeds four properties of different types in the same pass.
    for (const char* name : {"m_vec2", "m_vec3", "m_vec4", "m_int"})
        drive(target, name, 1);
    target.m_int = 3;
    pass(0.0, {&target});
    EXPECT_EQ(target.m_vec2, glm::vec2(11.0f, 2.0f));
    EXPECT_EQ(target.m_vec3, glm::vec3(11.0f, 2.0f, 13.0f));
    EXPECT_EQ(target.m_vec4, glm::vec4(11.0f, 2.0f, 13.0f, 4.0f));
    EXPECT_EQ(target.m_int, 3) << "a property of another type is left alone";
}

TEST_F(ModifierNodes, ModifiersApplyInPriorityOrderAndSkipWhatIsNoModifier)
{
    ConstantModifierNode& times3 = add<ConstantModifierNode>(1);
    times3.m_value = glm::vec4(3.0f);
    times3.m_operation = ModifierNodeBase::OPERATION_MULTIPLY;
    times3.m_priority = 2.0f;
    ConstantModifierNode& plus1 = add<ConstantModifierNode>(2);
    plus1.m_value = glm::vec4(1.0f);
    plus1.m_priority = 1.0f;
    ConstantModifierNode& disabled = add<ConstantModifierNode>(3);
    disabled.m_value = glm::vec4(100.0f);
    disabled.m_isEnabled = false;
    PropertyNode& notAModifier = add<PropertyNode>(4);
    PropertyNode& target = add<PropertyNode>(5);
    // 99 names a deleted node: priority 0, skipped.
    for (uint id : {1u, 99u, 3u, 4u, 2u})
        drive(target, "m_float", id);
    target.m_float = 1.0f;
    pass(0.0, {&target});
    EXPECT_FLOAT_EQ(target.m_float, 6.0f) << "(1 + 1) * 3; the other order gives 4";
    (void)notAModifier;

    // 0.5 is below the 1 of the other modifier, so the multiplication comes first: 1 * 3 + 1 = 4.
    // Priorities are therefore read anew for a later pass and not kept from when the links were
    // made.
    times3.m_priority = 0.5f;
    target.m_float = 1.0f;
    pass(1.0, {&target});
    EXPECT_FLOAT_EQ(target.m_float, 4.0f);
}

// A's input is driven by B and B's by A: the node met again is a cycle, warned about once in its
// life, and its output of the pass so far (none) goes on.
TEST_F(ModifierNodes, ACycleWarnsOnceAndTheEvaluationCompletes)
{
    // Both inputs named m_value1 are driven, A's by B and B's by A, which closes the ring. The
    // m_value2 inputs are constants and show which node has added its part.
    CombinerNode& a = add<CombinerNode>(1);
    CombinerNode& b = add<CombinerNode>(2);
    a.m_combineMode = b.m_combineMode = CombinerNode::COMBINE_ADD;
    a.m_value2 = glm::vec4(1.0f);
    b.m_value2 = glm::vec4(10.0f);
    drive(a, "m_value1", 2);
    drive(b, "m_value1", 1);
    PropertyNode& target = add<PropertyNode>(3);
    PropertyNode& second = add<PropertyNode>(4);
    drive(target, "m_float", 1);
    drive(second, "m_vec2", 2);

    LogCapture log;
    // The first target reaches A, A's input asks for B, and B's input meets A again while A is
    // still being evaluated. That link adds A's output so far, 0. So B is 0 + 10 = 10, A is 10 + 1
    // = 11 and the target is 1 + 11 = 12. The second target reuses B's 10 without another walk
    // round the ring.
    for (int frame = 0; frame < 3; ++frame)
    {
        target.m_float = 1.0f;
        second.m_vec2 = glm::vec2(0.0f);
        pass(frame, {&target, &second});
        // B = 0 + 10, A = B + 1: every pass the same, the inputs never add up.
        EXPECT_FLOAT_EQ(target.m_float, 12.0f) << "frame " << frame;
        EXPECT_EQ(second.m_vec2, glm::vec2(10.0f)) << "frame " << frame;
        EXPECT_EQ(a.m_value1, glm::vec4(0.0f)) << "driven inputs are restored after the pass";
        EXPECT_EQ(b.m_value1, glm::vec4(0.0f));
    }
    // Three passes meet the cycle and one line is logged. The flag that suppresses the others sits
    // on A, the node that was met twice, and B's stays 0.
    EXPECT_EQ(log.count(CYCLE_WARNING), 1u);
    EXPECT_EQ(a.m_warningFlags, 1u);
    EXPECT_EQ(b.m_warningFlags, 0u);
}

TEST_F(ModifierNodes, AModifierLinkedTwiceIsUpdatedOncePerPass)
{
    CodeModifierNode& code = add<CodeModifierNode>(1);
    // The script counts its own runs in a variable that outlives the run, so the difference
    // between two passes tells how often it ran. The typeof test covers the first run, when the
    // variable does not exist yet.
    code.m_common.m_source = "runs = (typeof runs == 'number') ? runs + 1 : 1;\nV = $V([runs, runs, runs]);\n";
    PropertyNode& first = add<PropertyNode>(2);
    PropertyNode& second = add<PropertyNode>(3);
    drive(first, "m_float", 1);
    drive(first, "m_vec3", 1);
    drive(second, "m_float", 1);
    // Replace puts the count itself into the property, whatever was there before.
    code.m_operation = ModifierNodeBase::OPERATION_REPLACE;

    pass(0.0, {&first, &second});
    const float runs = first.m_float;
    // Only a lower bound for the first count; the test rests on the equal values within a pass and
    // on the step of one between passes. Three links on two nodes would give up to three runs if
    // the output were not shared.
    EXPECT_GE(runs, 1.0f);
    EXPECT_EQ(second.m_float, runs);
    EXPECT_EQ(first.m_vec3, glm::vec3(runs));
    pass(1.0, {&first, &second});
    EXPECT_EQ(first.m_float, runs + 1.0f) << "one run in the next pass";
    EXPECT_EQ(second.m_float, runs + 1.0f);
}

// The blend reads the modifier's own settings as this pass drives them; after the pass they are
// as authored again.
TEST_F(ModifierNodes, ADrivenBlendAmountHoldsForThePass)
{
    ConstantModifierNode& constant = add<ConstantModifierNode>(1);
    constant.m_value = glm::vec4(2.0f);
    ConstantModifierNode& amount = add<ConstantModifierNode>(2);
    amount.m_value = glm::vec4(0.25f);
    // Replace turns the default amount of 1 into exactly 0.25, so the target becomes 1 + 2 * 0.25
    // = 1.5.
    amount.m_operation = ModifierNodeBase::OPERATION_REPLACE;
    drive(constant, "m_blendAmount", 2);
    PropertyNode& target = add<PropertyNode>(3);
    PropertyNode& other = add<PropertyNode>(4);
    drive(target, "m_float", 1);
    drive(other, "m_float", 1);
    target.m_float = other.m_float = 1.0f;
    {
        // Written out in place of the helper pass(), because the driven amount has to be read
        // while the pass is still open. The closing brace ends the pass, and the check after it
        // finds the authored 1 again.
        ModifierPass modifiers(0.0);
        ApplyModifiers(m_api, target, modifiers);
        // The constant is not evaluated a second time here, yet its driven settings must still be
        // in place, or this target would get the full 2 and end at 3.
        ApplyModifiers(m_api, other, modifiers);
        EXPECT_FLOAT_EQ(target.m_float, 1.5f);
        EXPECT_FLOAT_EQ(other.m_float, 1.5f) << "the second link reuses the driven amount";
        EXPECT_FLOAT_EQ(constant.m_blendAmount, 0.25f);
    }
    EXPECT_FLOAT_EQ(constant.m_blendAmount, 1.0f);
}

TEST_F(ModifierNodes, EachTypeComputesItsOutput)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float pi2 = glm::two_pi<float>();
    struct Case
    {
        const char* name;
        double frame;
        // A factory and not a finished node: the node is added when its case runs, under the id
        // that is current then.
        std::function<ModifierNodeBase&()> make;
        glm::vec4 expected;
    };
    uint nextId = 1;
    auto clamp = [&](float min, float max) {
        // The numbers are captured by value, because the parameters are gone by the time the case
        // runs. nextId is captured by reference, since its value at that later time is the one
        // needed.
        return [&, min, max]() -> ModifierNodeBase& {
            ClampModifierNode& node = add<ClampModifierNode>(nextId);
            // One value below the range, one inside, one above and one on its edge. With a minimum
            // of 1 above a maximum of 0 the maximum wins: raising to 1 first and cutting to 0
            // afterwards gives 0 in all four.
            node.m_value = {-1.0f, 0.5f, 2.0f, 0.0f};
            node.m_clampMin = min;
            node.m_clampMax = max;
            return node;
        };
    };
    auto combine = [&](CombinerNode::CombineMode mode, glm::vec4 a, glm::vec4 b) {
        return [&, mode, a, b]() -> ModifierNodeBase& {
            CombinerNode& node = add<CombinerNode>(nextId);
            // Divide follows floating point for 1 / 0 and -1 / 0, but 0 / 0 gives 0 and not NaN.
            // Add with saturation cuts 1.25 to 1 and raises -1 to 0. Mix with its default weight
            // gives the mean, 0 and 4 becoming 2. A mode beyond the known ones gives zero.
            node.m_combineMode = mode;
            node.m_value1 = a;
            node.m_value2 = b;
            return node;
        };
    };
    auto ramp = [&](int start, int end, float gain) {
        return [&, start, end, gain]() -> ModifierNodeBase& {
            RampModifierNode& node = add<RampModifierNode>(nextId);
            node.m_startFrame = start;
            node.m_endFrame = end;
            node.m_gain = gain;
            // The amplitude scales a curve that runs from 0 to 1. At a quarter of the way gain 1
            // gives 0.25 * 2 = 0.5. Gain 2 bends the curve: 0.5 * (2 * 0.25)^2 = 0.125, times 2 is
            // 0.25. When start and end are equal there is no division by the empty range; the ramp
            // steps from 0 at frame 10 to full height at frame 11.
            node.m_amplitude = 2.0f;
            return node;
        };
    };
    auto math = [&](float power, uint function) {
        return [&, power, function]() -> ModifierNodeBase& {
            MathModifierNode& node = add<MathModifierNode>(nextId);
            node.m_powerRemap = power;
            // The cast lets a case ask for a function number beyond the list. The value is then 0,
            // and the power is applied to its magnitude with a minus sign in front: -(0^1) is -0,
            // and -(0^0) is -1.
            node.m_function = MathModifierNode::Function(function);
            return node;
        };
    };
    auto color = [&](uint count, float index) {
        return [&, count, index]() -> ModifierNodeBase& {
            ColorModifierNode& node = add<ColorModifierNode>(nextId);
            // The index runs from 0 to 1 over the colours in use. With three colours 0.75 * 2 =
            // 1.5 lies halfway between the second and the third, which gives (0, 0.5, 0.5, 0.25).
            // An index of 1 is the last colour exactly and must not read the one after it. A count
            // of 9 is above the limit of 8 and leaves the output as it was, zero for a new node.
            node.m_colors[0] = {1.0f, 0.0f, 0.0f, 1.0f};
            node.m_colors[1] = {0.0f, 1.0f, 0.0f, 0.5f};
            node.m_colors[2] = {0.0f, 0.0f, 1.0f, 0.0f};
            node.m_colorCount = count;
            node.m_colorIndex = index;
            return node;
        };
    };
    // Frame 30 of a period of 50 frames is 216 degrees, so the sine is negative, about -0.588. The
    // case with power 2 relies on this: the square alone would be positive, while the expected
    // value is about -0.345.
    const float sine30 = std::sin(pi2 / 50.0f * 30.0f);
    const Case cases[] = {
        {"clamp", 0.0, clamp(0.0f, 1.0f), {0.0f, 0.5f, 1.0f, 0.0f}},
        {"clamp min above max", 0.0, clamp(1.0f, 0.0f), glm::vec4(0.0f)},
        {"divide", 0.0, combine(CombinerNode::COMBINE_DIVIDE, {1, 0, -1, 2}, {0, 0, 0, 4}), {inf, 0.0f, -inf, 0.5f}},
        {"add and saturate", 0.0, combine(CombinerNode::COMBINE_ADD_SATURATE, {0.5f, -2, 1, 0}, {0.75f, 1, 0, 0}),
         {1.0f, 0.0f, 1.0f, 0.0f}},
        {"min", 0.0, combine(CombinerNode::COMBINE_MIN, {1, 2, 3, 4}, {4, 3, 2, 1}), {1, 2, 2, 1}},
        {"max", 0.0, combine(CombinerNode::COMBINE_MAX, {1, 2, 3, 4}, {4, 3, 2, 1}), {4, 3, 3, 4}},
        {"mix", 0.0, combine(CombinerNode::COMBINE_MIX, {0, 0, 0, 0}, {4, 8, 2, 1}), {2, 4, 1, 0.5f}},
        {"combine mode 9", 0.0, combine(CombinerNode::CombineMode(9), {1, 1, 1, 1}, {1, 1, 1, 1}), glm::vec4(0.0f)},
        {"swizzle (3, 3, 0, 7)", 0.0,
         [&]() -> ModifierNodeBase& {
             // Indices 0 to 3 pick x to w. (3, 3, 0, 7) on (1, 2, 3, 4) takes w, w and x, and the
             // index 7, beyond the last channel, reads as w too.
             SwizzleModifierNode& node = add<SwizzleModifierNode>(nextId);
             node.m_value = {1, 2, 3, 4};
             node.m_channelIndices = {3, 3, 0, 7};
             return node;
         },
         {4, 4, 1, 4}},
        {"quantize", 0.0,
         [&]() -> ModifierNodeBase& {
             // Rounds down to steps of 1 / 4. 0.3 * 4 = 1.2 becomes 1 and gives 0.25; -0.3 * 4 =
             // -1.2 becomes -2 and gives -0.5, where cutting off the fraction would give -0.25.
             // 0.74 * 4 = 2.96 becomes 2 and gives 0.5.
             QuantizeModifierNode& node = add<QuantizeModifierNode>(nextId);
             node.m_value = {0.3f, -0.3f, 1.0f, 0.74f};
             node.m_quantizeScale = 4.0f;
             return node;
         },
         {0.25f, -0.5f, 1.0f, 0.5f}},
        {"quantize scale 0", 0.0,
         [&]() -> ModifierNodeBase& {
             QuantizeModifierNode& node = add<QuantizeModifierNode>(nextId);
             node.m_value = {0.3f, -0.3f, 1.0f, 0.74f};
             // A scale of 0 would divide by zero; the expected result is 0 and not NaN.
             node.m_quantizeScale = 0.0f;
             return node;
         },
         glm::vec4(0.0f)},
        {"ramp start = end, frame 10", 10.0, ramp(10, 10, 2.0f), glm::vec4(0.0f)},
        {"ramp start = end, frame 11", 11.0, ramp(10, 10, 2.0f), glm::vec4(2.0f)},
        {"linear ramp at 50", 50.0, ramp(0, 100, 1.0f), glm::vec4(1.0f)},
        {"linear ramp at 25", 25.0, ramp(0, 100, 1.0f), glm::vec4(0.5f)},
        {"s-curve ramp at 25", 25.0, ramp(0, 100, 2.0f), glm::vec4(0.25f)},
        {"ramp before its start", -5.0, ramp(0, 100, 2.0f), glm::vec4(0.0f)},
        {"math sine", 30.0, math(1.0f, 0), glm::vec4(sine30)},
        {"math cosine", 30.0, math(1.0f, 1), glm::vec4(std::cos(pi2 / 50.0f * 30.0f))},
        {"math power 2 keeps the sign", 30.0, math(2.0f, 0), glm::vec4(-sine30 * sine30)},
        {"math function 3", 30.0, math(1.0f, 3), glm::vec4(-0.0f)},
        {"math function 3, power 0", 30.0, math(0.0f, 3), glm::vec4(-1.0f)},
        {"one colour", 0.0, color(1, 0.5f), {1, 0, 0, 1}},
        {"three colours at 0.75", 0.0, color(3, 0.75f), {0.0f, 0.5f, 0.5f, 0.25f}},
        {"three colours at 1", 0.0, color(3, 1.0f), {0, 0, 1, 0}},
        {"colour count 9 keeps the output", 0.0, color(9, 0.5f), glm::vec4(0.0f)},
        {"code modifier default source", 12.0,
         [&]() -> ModifierNodeBase& { return add<CodeModifierNode>(nextId); },
         {std::sin(0.2f * 12.0f), std::sin(0.2f * 12.0f), std::sin(0.2f * 12.0f), 0.0f}},
        {"code modifier without source", 12.0,
         [&]() -> ModifierNodeBase& {
             CodeModifierNode& node = add<CodeModifierNode>(nextId);
             // With neither a source nor a script asset there is nothing to run, and the output
             // stays zero.
             node.m_common.m_source.clear();
             return node;
         },
         glm::vec4(0.0f)},
    };
    for (const Case& c : cases)
    {
        ModifierNodeBase& node = c.make();
        // nextId still names the node that make() has just added. Adding 1000 gives each case a
        // target of its own, away from the modifier ids, which output() needs because it links a
        // target once.
        ExpectVec4(output(node, c.frame, 1000 + nextId), c.expected, c.name, 1e-5f);
        // Raised after both uses; raising it earlier would separate the node's id from its
        // target's.
        ++nextId;
    }
}

// The code modifier's mask leaves w out; with a script asset whose file was never read, nothing
// runs and the output is zero.
TEST_F(ModifierNodes, TheCodeModifierLeavesWAndWaitsForItsScriptFile)
{
    CodeModifierNode& code = add<CodeModifierNode>(1);
    // 7 is 1 + 2 + 4, the bits of x, y and z.
    EXPECT_EQ(code.m_channels, 7u);
    PropertyNode& target = add<PropertyNode>(2);
    drive(target, "m_vec4", 1);
    code.m_operation = ModifierNodeBase::OPERATION_REPLACE;
    pass(5.0, {&target});
    // The default source gives sin(0.2 * frame) in three components, at frame 5 the sine of 1. The
    // w of 4 is the target's own start value, untouched by the mask.
    const float v = std::sin(0.2f * 5.0f);
    ExpectVec4(target.m_vec4, {v, v, v, 4.0f}, "default source");

    Asset& asset = *m_api.m_project.emplaceAsset(7).first;
    asset.m_id = 7;
    asset.m_filename = "Later.js";
    // From here on the asset's file is the source in place of the node's own text. The file does
    // not exist yet, so nothing can run.
    code.m_script.m_id = 7;
    target.m_vec4 = glm::vec4(9.0f);
    LogCapture log;
    pass(5.0, {&target});
    // The first three components become 0, so the output is cleared and the sine of the earlier
    // pass is not kept. The 9 in w is again the masked channel.
    ExpectVec4(target.m_vec4, {0.0f, 0.0f, 0.0f, 9.0f}, "unread script asset");

    // The script hands its frame variable T back in x, so the 5 shows that the new file ran at the
    // frame of the pass. The test refreshes nothing itself; the next pass picks the file up.
    std::ofstream(m_media.base() / "Later.js") << "V = $V([T, 2, 3]);\n";
    target.m_vec4 = glm::vec4(9.0f);
    pass(5.0, {&target});
    ExpectVec4(target.m_vec4, {5.0f, 2.0f, 3.0f, 9.0f}, "once the file is there");
}

TEST_F(ModifierNodes, TheTimeModifierIntegratesAndStartsAgainAfterAJumpBack)
{
    TimeModifierNode& time = add<TimeModifierNode>(1);
    time.m_scale = 2.0f;
    // The node adds up scale * frame step / 24. From 0 to frame 48 with a scale of 2 this is 2 *
    // 48 / 24 = 4.
    EXPECT_FLOAT_EQ(output(time, 48.0).x, 4.0f);
    // A smaller frame than the last one drops the sum and starts from 0 again: 2 * 24 / 24 = 2.
    // Counting the step backwards from 4 would give 2 as well.
    EXPECT_FLOAT_EQ(output(time, 24.0).x, 2.0f) << "jump back";
    time.m_scale = 4.0f;
    // The new scale counts for the 24 frames since the last call alone: 2 + 4 = 6. Computing from
    // the frame directly would give 4 * 48 / 24 = 8.
    EXPECT_FLOAT_EQ(output(time, 48.0).x, 2.0f + 24.0f * 4.0f / 24.0f) << "the scale is integrated";
    // In this mode the frame is used directly and no sum is kept: 48 / 24 * 4 = 8, plus the offset
    // of 0.5.
    time.m_updateMode = TimeModifierNode::UPDATE_MODE_FRAME;
    time.m_offset = 0.5f;
    EXPECT_FLOAT_EQ(output(time, 48.0).x, 8.5f);
    // A mode beyond the list adds no time, and the offset alone is left.
    time.m_updateMode = TimeModifierNode::UpdateMode(5);
    EXPECT_FLOAT_EQ(output(time, 48.0).x, 0.5f);
}

// The fault mended: the modifier of a layer that is not active, reached from an active one,
// follows the pass's frame in every pass instead of keeping its first output.
TEST_F(ModifierNodes, AModifierOfAnInactiveLayerFollowsTheTimeline)
{
    // Both modifiers live in layer 2 and the target in layer 1. The passes below visit the target
    // alone, so the modifiers are reached through their links and by no other way.
    m_api.addLayer(2);
    MathModifierNode& sine = add<MathModifierNode>(1, 2);
    TimeModifierNode& time = add<TimeModifierNode>(2, 2);
    PropertyNode& target = add<PropertyNode>(3, 1);
    drive(target, "m_float", 1);
    drive(target, "m_vec2", 2);
    for (int frame = 0; frame < 48; frame += 6)
    {
        // The default blend adds, so the targets go back to 0 before each pass and then show the
        // plain output.
        target.m_float = 0.0f;
        target.m_vec2 = glm::vec2(0.0f);
        pass(frame, {&target});
        // A period of 50 frames for the sine and 24 frames to the second for the time, both taken
        // from the frame of the pass.
        EXPECT_NEAR(target.m_float, std::sin(glm::two_pi<float>() * float(frame) / 50.0f), 1e-5f) << frame;
        EXPECT_FLOAT_EQ(target.m_vec2.x, float(frame) / 24.0f) << frame;
    }
    (void)sine;
    (void)time;
}

TEST_F(ModifierNodes, ApplyModifiersEvaluatesAtThePassFrameAndLeavesTheRuntimeFrame)
{
    add<RampModifierNode>(1);
    PropertyNode& target = add<PropertyNode>(2);
    drive(target, "m_float", 1);
    // Set far from the pass's frame, and expected to be the same afterwards: a pass has its own
    // frame and must not leave it behind in the runtime.
    m_api.m_frame = 1234.0;
    target.m_float = 0.0f;
    // 99 is the ramp's default end frame, where it reaches its full height of 1.
    pass(99.0, {&target});
    EXPECT_FLOAT_EQ(target.m_float, 1.0f);
    EXPECT_EQ(m_api.m_frame, 1234.0);
}

TEST_F(ModifierNodes, LoweringTheColourCountHidesAndUnlinksTheColoursItDrops)
{
    ColorModifierNode& color = add<ColorModifierNode>(1);
    EXPECT_EQ(color.m_operation, ModifierNodeBase::OPERATION_MULTIPLY);
    EXPECT_TRUE(color.findProperty("m_color1")->m_flags & PROPERTY_FLAG_HIDDEN);
    color.setColorCount(3);
    // The reference is used again after the count has changed, so a change of the count may alter
    // the properties but must leave them where they are.
    NodeProperty& color2 = *color.findProperty("m_color2");
    EXPECT_FALSE(color2.m_flags & PROPERTY_FLAG_HIDDEN);
    EXPECT_TRUE(color.findProperty("m_color3")->m_flags & PROPERTY_FLAG_HIDDEN);

    uint index = 0;
    // Gives the third colour all that has to go when it is dropped: a keyframe, the keyframed
    // flag, a modifier link and, for contrast, a value. Id 5 names no node here; the link alone
    // matters.
    ASSERT_TRUE(color2.insertKeyframe(0, 10, &index));
    color2.m_flags |= PROPERTY_FLAG_KEYFRAMED;
    drive(color, "m_color2", 5);
    color.m_colors[2] = {0.1f, 0.2f, 0.3f, 0.4f};

    // Going from 3 to 1 drops the second and third colours. Hidden properties that kept their
    // links or keyframes would still be driven with nothing to see in the editor, so these are
    // removed as well.
    color.setColorCount(1);
    EXPECT_EQ(color.m_colorCount, 1u);
    // The mask takes the low four flag bits, and hidden must be the one left among them; keyframed
    // and modified are gone.
    for (const char* name : {"m_color1", "m_color2"})
        EXPECT_EQ(color.findProperty(name)->m_flags & 15u, uint(PROPERTY_FLAG_HIDDEN)) << name;
    EXPECT_EQ(color2.getKeyframeCount(0), 0u);
    EXPECT_EQ(color2.m_modifiers->getCount(), 0u);
    EXPECT_EQ(color.m_nodeRefs.count(color2.m_nameHash), 0u);
    // The authored colour survives, so raising the count again brings it back.
    EXPECT_EQ(color.m_colors[2], glm::vec4(0.1f, 0.2f, 0.3f, 0.4f));

    // The count is held between 1 and 8: 0 becomes 1 and 20 becomes 8, which shows the last
    // colour, m_color7.
    color.setColorCount(0);
    EXPECT_EQ(color.m_colorCount, 1u);
    color.setColorCount(20);
    EXPECT_EQ(color.m_colorCount, 8u);
    EXPECT_FALSE(color.findProperty("m_color7")->m_flags & PROPERTY_FLAG_HIDDEN);
}

// The inputs that are meant to be fed by other modifiers come up ready for a link. The flags are
// compared as a whole, so any further flag fails.
TEST_F(ModifierNodes, InputsAreHiddenAndDrivenFromConstruction)
{
    CombinerNode& combiner = add<CombinerNode>(1);
    ClampModifierNode& clamp = add<ClampModifierNode>(2);
    SwizzleModifierNode& swizzle = add<SwizzleModifierNode>(3);
    QuantizeModifierNode& quantize = add<QuantizeModifierNode>(4);
    ConstantModifierNode& constant = add<ConstantModifierNode>(5);
    const std::pair<NodeBase*, const char*> inputs[] = {
        {&combiner, "m_value1"}, {&combiner, "m_value2"}, {&clamp, "m_value"}, {&swizzle, "m_value"},
        {&quantize, "m_value"}};
    for (const auto& [node, name] : inputs)
    {
        const NodeProperty& property = *node->findProperty(name);
        EXPECT_EQ(property.m_flags, uint(PROPERTY_FLAG_HIDDEN | PROPERTY_FLAG_MODIFIED)) << node->m_displayName << name;
        // The node's reference table holds the very same list as the property, under the hash of
        // its name. A separate list would let links added on one side go unseen on the other.
        EXPECT_EQ(node->m_nodeRefs.at(property.m_nameHash), property.m_modifiers) << node->m_displayName << name;
    }
    // The constant's value is typed in by the user, so it is neither hidden nor driven.
    EXPECT_EQ(constant.findProperty("m_value")->m_flags, 0u);
    // The three base properties come first.
    EXPECT_EQ(constant.findProperty("m_channels")->m_order, 0u);
    EXPECT_EQ(constant.findProperty("m_blendAmount")->m_order, 1u);
    EXPECT_EQ(constant.findProperty("m_operation")->m_order, 2u);
    EXPECT_EQ(constant.findProperty("m_blendAmount")->m_floatMax, 1.0f);
}

class ModifierProject : public TestSupport::ProjectFolder
{
};

// Each node's noise comes from its own id, so two nodes differ and a node keeps its noise
// through a save and a reload; the swizzle pattern goes through the file as "x" .. "w".
TEST_F(ModifierProject, NoiseAndSwizzlePatternSurviveSaveAndReload)
{
    // Takes 14 samples, three frames apart. The offset of 0.37 keeps them away from whole numbers,
    // because Perlin noise is 0 at its lattice points whatever the seed, and samples there could
    // not tell two nodes apart.
    const auto noiseAt = [](MathModifierNode& node) {
        std::vector<float> values;
        for (int frame = 0; frame < 40; frame += 3)
            values.push_back(node.evaluate(float(frame) + 0.37f));
        return values;
    };
    std::vector<float> before;
    std::string text;
    {
        // The first api lives in a block of its own and is unloaded there, so the second one gets
        // its values from the text alone.
        TestSupport::TestApi api;
        api.addLayer(1);
        Node& first = api.addNode(1, 3);
        Node& second = api.addNode(1, 4);
        Node& swizzle = api.addNode(1, 5);
        ASSERT_TRUE(first.createObject(TypeRecordOf<MathModifierNode>().m_hash));
        ASSERT_TRUE(second.createObject(TypeRecordOf<MathModifierNode>().m_hash));
        ASSERT_TRUE(swizzle.createObject(TypeRecordOf<SwizzleModifierNode>().m_hash));
        auto& a = *static_cast<MathModifierNode*>(first.m_object);
        auto& b = *static_cast<MathModifierNode*>(second.m_object);
        // Set on both nodes so that the id is what differs between them, 3 against 4.
        a.m_function = b.m_function = MathModifierNode::FUNCTION_PERLIN_NOISE;
        // 7 is beyond the four channels; it has to go through the file unchanged and not be
        // corrected on the way.
        static_cast<SwizzleModifierNode*>(swizzle.m_object)->m_channelIndices = {3, 3, 0, 7};
        before = noiseAt(a);
        EXPECT_NE(before, noiseAt(b));
        text = store(api);
        api.unload();
    }
    EXPECT_NE(text.find("\"x\": \"3\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"w\": \"7\""), std::string::npos) << text;

    TestSupport::TestApi api;
    ASSERT_EQ(load(api, text), ERROR_CODE_NONE);
    Node* first = api.findNode(3);
    Node* swizzle = api.findNode(5);
    ASSERT_TRUE(first && first->m_object && swizzle && swizzle->m_object);
    // Compared without a tolerance: the same id has to give the same noise to the last bit.
    EXPECT_EQ(noiseAt(*static_cast<MathModifierNode*>(first->m_object)), before);
    EXPECT_EQ(static_cast<SwizzleModifierNode*>(swizzle->m_object)->m_channelIndices, glm::uvec4(3, 3, 0, 7));
    api.unload();
}

// The editors first replace a stored value beyond their labels, then draw their combo, plot or
// preview; an idle frame changes nothing else.
TEST_F(ModifierNodes, EditorsReplaceValuesBeyondTheirLabels)
{
    MathModifierNode& math = add<MathModifierNode>(1);
    RampModifierNode& ramp = add<RampModifierNode>(2);
    ColorModifierNode& color = add<ColorModifierNode>(3);
    CombinerNode& combiner = add<CombinerNode>(4);
    TimeModifierNode& time = add<TimeModifierNode>(5);
    SwizzleModifierNode& swizzle = add<SwizzleModifierNode>(6);
    // Each of these numbers is past the end of its list of labels. Using one as an index into the
    // labels would read out of bounds, so the editors have to replace it before they draw.
    math.m_operation = ModifierNodeBase::Operation(7);
    math.m_function = MathModifierNode::Function(5);
    combiner.m_combineMode = CombinerNode::CombineMode(12);
    time.m_updateMode = TimeModifierNode::UpdateMode(3);
    color.setColorCount(3);

    TestSupport::GuiContext gui;
    // Starts as true, so the test also fails if the callback does not run at all.
    bool changed = true;
    float previewWidth = 0.0f;
    // Each inside an id of its own, as in its property row.
    const auto row = [](int id, const std::function<bool()>& edit) {
        // Widgets of different editors may have the same label, and ImGui tells them apart by the
        // id stack. The result is held in a variable so that PopID runs before the return and the
        // stack stays balanced.
        ImGui::PushID(id);
        const bool result = edit();
        ImGui::PopID();
        return result;
    };
    gui.idle([&] {
        // The first row assigns and the others add to it with |=, which, unlike ||, has no short
        // cut: all editors are drawn even if one reports a change.
        changed = row(0, [&] { return ModifierNodeBase::EditOperation(m_api, &math.m_operation, nullptr); });
        changed |= row(1, [&] { return MathModifierNode::EditFunction(m_api, &math.m_function, &math); });
        changed |= row(2, [&] { return CombinerNode::EditCombineMode(m_api, &combiner.m_combineMode, nullptr); });
        changed |= row(3, [&] { return TimeModifierNode::EditUpdateMode(m_api, &time.m_updateMode, nullptr); });
        changed |= row(4, [&] { return RampModifierNode::EditEndFrame(m_api, &ramp.m_endFrame, &ramp); });
        changed |= row(5, [&] {
            return SwizzleModifierNode::EditChannelIndices(m_api, &swizzle.m_channelIndices, nullptr);
        });
        changed |= row(6, [&] {
            const bool result = ColorModifierNode::EditColorCount(m_api, &color.m_colorCount, &color);
            // Asks for the size of the last item drawn, so it must follow the colour count's
            // editor directly, before any other widget.
            previewWidth = ImGui::GetItemRectSize().x;
            return result;
        });
    });
    EXPECT_FALSE(changed);
    // The replacements are add, sine, mix and delta. They are made silently: the check above
    // expects no editor to report a change.
    EXPECT_EQ(math.m_operation, ModifierNodeBase::OPERATION_ADD);
    EXPECT_EQ(math.m_function, MathModifierNode::FUNCTION_SINE);
    EXPECT_EQ(combiner.m_combineMode, CombinerNode::COMBINE_MIX);
    EXPECT_EQ(time.m_updateMode, TimeModifierNode::UPDATE_MODE_DELTA);
    // Values within their range come through untouched, here the ramp's default end and the colour
    // count of 3.
    EXPECT_EQ(ramp.m_endFrame, 99);
    EXPECT_EQ(color.m_colorCount, 3u);
    EXPECT_GT(previewWidth, 100.0f) << "the ramp preview spans the row";
}
