/*
 * Checks how a tree of procedural components becomes shader text and a constant array. The tests
 * build objects and components through the fixture, call update(), then read the object's text and
 * its record. Components are numbered in walk order, children before their parent, and the helpers
 * dig these numbers out of the text, so that most tests can check who calls whom without comparing
 * whole shaders. The later tests cover loops, failed shaders, a failed scratch allocation and a
 * compile spread over worker threads.
 */
#include "../ProceduralTestSupport.h"

#include "../../ContainerTestSupport.h"
#include "ThreadPool.h"

#include <bit>
#include <regex>
#include <string>
#include <vector>

using namespace Procedurals;
using Procedurals::Internal::ProceduralState;
using TestSupport::Bits;
using TestSupport::LogCapture;
using TestSupport::ScopedAllocator;

namespace
{
    class ProceduralStateTest : public TestSupport::ProceduralSystemTestBase
    {
    protected:
        // A code component whose text has no "main": it has no snippet and is invalid.
        CodeProceduralComponent* addInvalid(const ObjectRef<Procedural>& procedural,
                                            const ObjectRef<Procedural>& children = {})
        {
            auto* code = add<CodeProceduralComponent>(procedural);
            // The null check stands in for an ASSERT, which cannot be used in a function that
            // returns a value; the callers assert the result instead.
            if (code)
            {
                code->m_code = "float distance(in vec3 p) { return 0.0f; }";
                // The children are set even though the component is invalid, so that a test can
                // see whether the walk goes on through it.
                code->m_children = children;
            }
            return code;
        }
    };

    // Turns stored bits back into floats so that vectors compare by value: -0.0 then equals 0.0,
    // which a comparison of the bits would reject.
    glm::vec4 Floats(const glm::uvec4& bits)
    {
        return {std::bit_cast<float>(bits.x), std::bit_cast<float>(bits.y), std::bit_cast<float>(bits.z),
                std::bit_cast<float>(bits.w)};
    }

    // Each line gets its line end, the last one too, so the expected text must finish with a line
    // break.
    std::string Lines(const std::vector<std::string>& lines)
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\r\n";
        return text;
    }

    // The numbers of the "_mod_" calls in the text, in order, from the given marker on.
    std::vector<int> Calls(const std::string& text, const std::string& pattern)
    {
        std::vector<int> numbers;
        // The pattern needs one group that captures digits, since std::stoi throws on an empty
        // capture. The regex is a named local because the iterator refers to it while it advances.
        const std::regex call(pattern);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it)
            numbers.push_back(std::stoi((*it)[1]));
        return numbers;
    }

    // The body of the combination function with the number.
    std::string ModBody(const std::string& text, int number)
    {
        // The parameter list is part of the search text, so number 1 does not match "_mod_10" and
        // a call such as "_mod_1(d1, p)" is not taken for the definition.
        const std::string head = "float _mod_" + std::to_string(number) + "(in float d2, in vec3 p)\r\n{\r\n";
        const size_t start = text.find(head);
        // A missing function gives "", which ChildCalls turns into an empty list, just as it does
        // for a function that calls no child. Tests that expect no calls therefore also check the
        // number in another way, such as with DistanceOf or RootCalls.
        if (start == std::string::npos)
            return "";
        // The first closing brace at a line end is taken as the end of the body, which holds as
        // long as the generated bodies have no nested blocks.
        const size_t end = text.find("}\r\n", start);
        return text.substr(start + head.size(), end - start - head.size());
    }

    // A component folds its children into d1, so "d1 = _mod_N(d1, p);" marks a child call and N is
    // the child's number.
    std::vector<int> ChildCalls(const std::string& text, int number)
    {
        return Calls(ModBody(text, number), R"(d1 = _mod_(\d+)\(d1, p\);)");
    }

    // The search starts at the root function, where the running distance is d and not d1. The text
    // must contain that function: otherwise find() gives npos and substr() throws
    // std::out_of_range.
    std::vector<int> RootCalls(const std::string& text)
    {
        return Calls(text.substr(text.find("float main(in vec3 p)")), R"(d = _mod_(\d+)\(d, p\);)");
    }

    // Which shape function the distance definition with the number calls.
    std::string DistanceOf(const std::string& text, int number)
    {
        // The name is what stands between "return " and the next parenthesis: "return sdSphere(p,
        // ...)" gives "sdSphere". A number without a definition gives "".
        const std::string head = "float _sdf_" + std::to_string(number) + "(in vec3 p) { return ";
        const size_t start = text.find(head);
        if (start == std::string::npos)
            return "";
        return text.substr(start + head.size(), text.find('(', start + head.size()) - start - head.size());
    }
} // namespace

// Fixes the whole layout for a single component: its transform, distance and blend definitions,
// the combination function that uses them, and the root, which starts from 1e9f and folds the
// component into d.
TEST_F(ProceduralStateTest, ASphereCompilesToTheSeventeenLinesAndFourVectors)
{
    const ObjectRef<Procedural> procedural = addObject();
    auto* sphere = addSphere(procedural);
    ASSERT_NE(sphere, nullptr);
    sphere->m_sphereSize = 1.5f;
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(Text(procedural),
              Lines({"vec3 _def_0(in vec3 p) { return (mat4(vec4(constantBuffer[1].xyz, 0.0f), vec4(constantBuffer[2].xyz, "
                     "0.0f), vec4(constantBuffer[3].xyz, 0.0f), vec4(constantBuffer[1].w, constantBuffer[2].w, "
                     "constantBuffer[3].w, 1.0f)) * vec4(p, 1.0f)).xyz; }",
                     "float _sdf_0(in vec3 p) { return sdSphere(p, constantBuffer[0].x); }",
                     "float _bld_0(in vec3 p, in float d1, in float d2) { return opUnion(d1, d2); }",
                     "",
                     "float _mod_0(in float d2, in vec3 p)",
                     "{",
                     "    p = _def_0(p);",
                     "    float d1 = _sdf_0(p);",
                     "    return _bld_0(p, d1, d2);",
                     "}",
                     "",
                     "float main(in vec3 p)",
                     "{",
                     "    float d = 1e9f;",
                     "    d = _mod_0(d, p);",
                     "    return d;",
                     "}"}));
    const std::vector<glm::uvec4>& constants = Record(procedural).m_parameters;
    ASSERT_EQ(constants.size(), 4u);
    // The size is alone in the first vector, and the three components behind it are zero.
    EXPECT_EQ(constants[0], Bits(glm::vec4(1.5f, 0, 0, 0)));
    // In the generated matrix, the xyz of these three vectors are the columns of the upper 3x3
    // part, and their w components together form the translation. An untransformed sphere thus
    // gives the identity rows with w at 0.
    EXPECT_EQ(Floats(constants[1]), glm::vec4(1, 0, 0, 0));
    EXPECT_EQ(Floats(constants[2]), glm::vec4(0, 1, 0, 0));
    EXPECT_EQ(Floats(constants[3]), glm::vec4(0, 0, 1, 0));
    EXPECT_TRUE(Record(procedural).m_buffers.empty());
    EXPECT_TRUE(Record(procedural).m_volumes.empty());
}

// C2 on the children object of C1: C2 is walked first and takes number 0; C1's combination
// calls it right after its own distance, and the root calls only C1.
TEST_F(ProceduralStateTest, AChildComesFirstAndIsCalledByItsParent)
{
    const ObjectRef<Procedural> root = addObject();
    const ObjectRef<Procedural> children = addObject();
    ASSERT_NE(addSphere(root, children), nullptr);
    auto* c2 = add<ShapeProceduralComponent>(children);
    ASSERT_NE(c2, nullptr);
    // A shape unlike the parent's sphere lets DistanceOf tell which of the two components took
    // which number.
    c2->m_shape = ShapeProceduralComponent::SHAPE_BOX;
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    const std::string text = Text(root);
    EXPECT_LT(text.find("_def_0"), text.find("_def_1"));
    EXPECT_EQ(DistanceOf(text, 0), "sdBox");
    EXPECT_EQ(DistanceOf(text, 1), "sdSphere");
    // The child's function receives the parent's d1 as its d2 and the result replaces d1, so the
    // parent's blend works on a distance that already includes the child.
    EXPECT_NE(text.find("    float d1 = _sdf_1(p);\r\n    d1 = _mod_0(d1, p);\r\n    return _bld_1(p, d1, d2);"),
              std::string::npos)
        << text;
    EXPECT_EQ(ChildCalls(text, 0), std::vector<int>{});
    EXPECT_EQ(RootCalls(text), std::vector<int>{1});
    // The box size, the box's transform, the sphere size (a vector of its own, since the
    // transform before it starts a new vector), the sphere's transform.
    EXPECT_EQ(Record(root).m_parameters.size(), 8u);
    EXPECT_EQ(RootCalls(Text(children)), std::vector<int>{0}) << "the children object has its own function";
}

// Invalid components leave no definitions, no calls and no constants, so the root returns its
// starting distance unchanged. The update still succeeds.
TEST_F(ProceduralStateTest, OnlyTheRootFunctionWhenEveryComponentIsInvalid)
{
    const ObjectRef<Procedural> procedural = addObject();
    ASSERT_NE(addInvalid(procedural), nullptr);
    ASSERT_NE(addInvalid(procedural), nullptr);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(Text(procedural), "float main(in vec3 p)\r\n{\r\n    float d = 1e9f;\r\n    return d;\r\n}\r\n");
    EXPECT_TRUE(Record(procedural).m_parameters.empty());
}

// The sign is applied where d1 is handed to the blend. The second sphere is not inverted and shows
// that the flag affects its own component alone.
TEST_F(ProceduralStateTest, AnInvertedComponentBlendsItsNegatedDistance)
{
    const ObjectRef<Procedural> procedural = addObject();
    auto* inverted = addSphere(procedural);
    ASSERT_NE(inverted, nullptr);
    inverted->m_invertSignedDistance = true;
    ASSERT_NE(addSphere(procedural), nullptr);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    const std::string text = Text(procedural);
    EXPECT_NE(ModBody(text, 0).find("    return _bld_0(p, -d1, d2);\r\n"), std::string::npos) << text;
    EXPECT_NE(ModBody(text, 1).find("    return _bld_1(p, d1, d2);\r\n"), std::string::npos) << text;
}

// An invalid child takes no number and no call, but its own children are still walked.
TEST_F(ProceduralStateTest, AnInvalidChildIsWalkedButNotCalled)
{
    // The chain is root, middle, leaves: a sphere whose children object holds an invalid
    // component, whose own children object holds a torus.
    const ObjectRef<Procedural> root = addObject();
    const ObjectRef<Procedural> middle = addObject();
    const ObjectRef<Procedural> leaves = addObject();
    ASSERT_NE(addSphere(root, middle), nullptr);
    ASSERT_NE(addInvalid(middle, leaves), nullptr);
    auto* leaf = add<ShapeProceduralComponent>(leaves);
    ASSERT_NE(leaf, nullptr);
    leaf->m_shape = ShapeProceduralComponent::SHAPE_TORUS;
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    const std::string text = Text(root);
    // The torus and the sphere take 0 and 1 with no gap, so the invalid component between them
    // used up no number.
    EXPECT_EQ(DistanceOf(text, 0), "sdTorus");
    EXPECT_EQ(DistanceOf(text, 1), "sdSphere");
    // The torus is not handed up to the sphere in place of its invalid parent: it has a
    // definition, but the sphere does not call it.
    EXPECT_EQ(ChildCalls(text, 1), std::vector<int>{}) << text;
    EXPECT_EQ(RootCalls(text), std::vector<int>{1});
}

// A children object named by two components is walked under each, and both call the number
// of its first occurrence.
TEST_F(ProceduralStateTest, SharedChildrenAreWalkedTwiceAndCalledByTheirFirstNumber)
{
    const ObjectRef<Procedural> root = addObject();
    const ObjectRef<Procedural> shared = addObject();
    ASSERT_NE(addSphere(root, shared), nullptr);
    ASSERT_NE(addSphere(root, shared), nullptr);
    auto* child = add<ShapeProceduralComponent>(shared);
    ASSERT_NE(child, nullptr);
    child->m_shape = ShapeProceduralComponent::SHAPE_OCTAHEDRON;
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    const std::string text = Text(root);
    // The walk gives child 0, first sphere 1, child again 2, second sphere 3. Number 2 gets its
    // definitions, yet both spheres call 0.
    EXPECT_EQ(DistanceOf(text, 0), "sdOctahedron");
    EXPECT_EQ(DistanceOf(text, 2), "sdOctahedron");
    EXPECT_EQ(ChildCalls(text, 1), std::vector<int>{0});
    EXPECT_EQ(ChildCalls(text, 3), std::vector<int>{0});
    EXPECT_EQ(RootCalls(text), (std::vector<int>{1, 3}));
}

TEST_F(ProceduralStateTest, RootsAreFoldedInTheirSortedOrder)
{
    const ObjectRef<Procedural> procedural = addObject();
    const ObjectRef<Procedural> children = addObject();
    // The array is not in priority order, so folding in the order of adding would put the torus
    // first. Sorted by rising priority the order is box, sphere, torus.
    const struct
    {
        float priority;
        ShapeProceduralComponent::Shape shape;
        bool withChild;
    } roots[] = {
        {2.0f, ShapeProceduralComponent::SHAPE_TORUS, false},
        {0.0f, ShapeProceduralComponent::SHAPE_BOX, false},
        {1.0f, ShapeProceduralComponent::SHAPE_SPHERE, true},
    };
    for (const auto& r : roots)
    {
        auto* shape = add<ShapeProceduralComponent>(procedural, r.priority);
        ASSERT_NE(shape, nullptr);
        shape->m_shape = r.shape;
        if (r.withChild)
            shape->m_children = children;
    }
    ASSERT_NE(add<ShapeProceduralComponent>(children), nullptr);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    const std::string text = Text(procedural);
    // Box 0, then the sphere's child 1 before the sphere 2, then the torus 3.
    EXPECT_EQ(DistanceOf(text, 0), "sdBox");
    EXPECT_EQ(DistanceOf(text, 2), "sdSphere");
    EXPECT_EQ(DistanceOf(text, 3), "sdTorus");
    // The sphere's child has number 1, which is missing here because it is called by the sphere
    // and not by the root.
    EXPECT_EQ(RootCalls(text), (std::vector<int>{0, 2, 3}));
}

// Children that lead back onto the walk's own path are left out there, logged once for each
// object whose compile meets them; the rest of the tree compiles.
TEST_F(ProceduralStateTest, ChildrenLeadingBackOntoTheirPathEndTheWalk)
{
    // Two loops are built: a and b name each other as children, and self names itself.
    const ObjectRef<Procedural> a = addObject();
    const ObjectRef<Procedural> b = addObject();
    const ObjectRef<Procedural> self = addObject();
    auto* onA = addSphere(a, b);
    auto* onB = add<ShapeProceduralComponent>(b);
    ASSERT_TRUE(onA && onB);
    onB->m_shape = ShapeProceduralComponent::SHAPE_BOX;
    onB->m_children = a;
    ASSERT_NE(addSphere(self, self), nullptr);
    LogCapture log;
    // Three updates are run so that a line logged again in each frame would show in the count at
    // the end.
    for (int frame = 0; frame < 3; ++frame)
        ASSERT_EQ(update(), ERROR_CODE_NONE) << "frame " << frame;

    const std::string textA = Text(a);
    // Compiling a walks its sphere, then the box on b, whose children are a again and already on
    // the path. The walk stops there, so the box gets 0, the sphere 1, and the box calls nothing.
    EXPECT_EQ(DistanceOf(textA, 0), "sdBox");
    EXPECT_EQ(DistanceOf(textA, 1), "sdSphere");
    EXPECT_EQ(ChildCalls(textA, 0), std::vector<int>{}) << textA;
    EXPECT_EQ(ChildCalls(textA, 1), std::vector<int>{0}) << textA;
    EXPECT_EQ(RootCalls(textA), std::vector<int>{1});
    // Compiled from b the same loop is cut at the other end: the sphere comes first as 0 and the
    // box is the root component with 1.
    EXPECT_EQ(RootCalls(Text(b)), std::vector<int>{1});
    EXPECT_EQ(DistanceOf(Text(b), 1), "sdBox");
    EXPECT_EQ(RootCalls(Text(self)), std::vector<int>{0});
    EXPECT_EQ(ChildCalls(Text(self), 0), std::vector<int>{});
    EXPECT_EQ(log.count("lead back"), 3u) << "once for each of a, b and self over three frames";
}

// A shader that cannot be built from the generated text is logged, and the object keeps the
// one it had: here a comment left open hides the root function.
TEST_F(ProceduralStateTest, AFailedShaderIsLoggedAndTheOldOneKept)
{
    const ObjectRef<Procedural> procedural = addObject();
    auto* code = add<CodeProceduralComponent>(procedural);
    ASSERT_NE(code, nullptr);
    code->m_code = "float main(in vec3 p) { return length(p) - 1.0f; }";
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    const std::string before = Text(procedural);
    // Makes sure the first compile took effect; otherwise the comparison at the end could pass on
    // a text that never held the code.
    ASSERT_NE(before.find("length(p) - 1.0f"), std::string::npos);

    code->m_code = "float main(in vec3 p) { return length(p) - 2.0f; } /*";
    LogCapture log;
    // A shader that fails to build does not fail the update. It shows in the log alone, so callers
    // cannot rely on the returned code for it.
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(log.count("Failed to create procedural shader (0x"), 1u);
    EXPECT_EQ(Text(procedural), before);
}

TEST_F(ProceduralStateTest, CompileRefusesAnInvalidObjectAndAFailedScratchGrowth)
{
    const ObjectRef<Procedural> procedural = addObject();
    auto* sphere = addSphere(procedural);
    ASSERT_NE(sphere, nullptr);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    const std::string before = Text(procedural);
    // This is a copy, so it still holds the old constants if a refused compile were to change the
    // record.
    const std::vector<glm::uvec4> constants = Record(procedural).m_parameters;

    // The test fills a state by hand and calls compile() directly, which lets it pass an invalid
    // object and starve a single compile of memory.
    ProceduralState state;
    state.m_components.push_back(sphere);
    {
        LogCapture log;
        EXPECT_EQ(ProceduralState::compile(state, *m_system, ObjectRef<Procedural>()), ERROR_CODE_INVALID_ARGUMENT);
        EXPECT_EQ(log.count("Cannot compile an invalid procedural object"), 1u);
    }
    {
        LogCapture log;
        const ScopedAllocator failing(0);
        EXPECT_EQ(ProceduralState::compile(state, *m_system, procedural), ERROR_CODE_OUT_OF_MEMORY);
        EXPECT_EQ(log.count("Failed to allocate scratch memory for compiling procedural state"), 1u);
    }
    // The capacity stays 0 after the failed growth, so the state does not claim scratch space it
    // never got, and the compile below can grow it anew.
    EXPECT_EQ(state.m_capacity, 0u);
    EXPECT_EQ(Text(procedural), before);
    EXPECT_EQ(Record(procedural).m_parameters, constants);

    // The state that was refused twice is used again and now succeeds, giving the same text as the
    // update did.
    EXPECT_EQ(ProceduralState::compile(state, *m_system, procedural), ERROR_CODE_NONE);
    EXPECT_EQ(state.m_capacity, 3u);
    EXPECT_EQ(Text(procedural), before);
}

// The compile pass gives every object the same function whether it runs on the caller alone
// or spread over eight threads.
TEST_F(ProceduralStateTest, EightWorkersCompileWhatOneThreadCompiles)
{
    // The objects are made before any component is added, since a component may name an object
    // with a higher index as its children.
    constexpr uint OBJECT_COUNT = 200;
    std::vector<ObjectRef<Procedural>> objects;
    for (uint i = 0; i < OBJECT_COUNT; ++i)
        objects.push_back(addObject());
    for (uint i = 0; i < OBJECT_COUNT; ++i)
    {
        // Objects get one to five shapes. For example, object 3 gets four, and its shape with j =
        // 1 names object (21 + 1 + 1) % 200 = 23 as its children.
        for (uint j = 0; j < 1 + i % 5; ++j)
        {
            auto* shape = add<ShapeProceduralComponent>(objects[i]);
            ASSERT_NE(shape, nullptr);
            shape->m_shape = ShapeProceduralComponent::Shape((i + j) % 6);
            shape->m_csg = ProceduralComponentBase::CSG((i * 3 + j) % 7);
            // The translation carries i and j, so constants that ended up at the wrong object
            // would differ from the expected ones.
            shape->m_translate = glm::vec3(float(i), float(j), 0.0f);
            // Some name objects compiled elsewhere in the pass as their children.
            if ((i + j) % 4 == 0)
                shape->m_children = objects[(i * 7 + j + 1) % OBJECT_COUNT];
        }
        if (i % 3 == 0)
        {
            ASSERT_NE(add<TwistProceduralComponent>(objects[i]), nullptr);
        }
    }
    // The references may form loops; those end where they meet their path, with one line per
    // object for the whole run.
    LogCapture log;
    // No pool has been created by this test yet, so this run gives the reference result on the
    // calling thread.
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    const size_t loopLines = log.count("lead back");
    std::vector<std::string> serial;
    std::vector<std::vector<glm::uvec4>> serialConstants;
    for (const ObjectRef<Procedural>& object : objects)
    {
        serial.push_back(Text(object));
        serialConstants.push_back(Record(object).m_parameters);
        // The saved results are wiped from the records, so the second run has to produce them
        // again and cannot pass on what the first one left behind.
        Record(object).m_shader.destroy();
        Record(object).m_parameters.clear();
    }

    ASSERT_EQ(ThreadPool::Create(8), ERROR_CODE_NONE);
    const ErrorCode code = update();
    // The pool is destroyed before the code is asserted, because a failing ASSERT leaves the test
    // at once and the pool would stay alive for the tests after it.
    ThreadPool::Destroy();
    ASSERT_EQ(code, ERROR_CODE_NONE);
    EXPECT_EQ(log.count("lead back"), loopLines) << "no object logs its loop twice";
    for (uint i = 0; i < OBJECT_COUNT; ++i)
    {
        // Two empty texts would compare equal below, so the reference is checked for content
        // first.
        EXPECT_FALSE(serial[i].empty()) << "object " << i;
        EXPECT_EQ(Text(objects[i]), serial[i]) << "object " << i;
        EXPECT_EQ(Record(objects[i]).m_parameters, serialConstants[i]) << "object " << i;
    }
}
