/*
 * Checks how the system attaches, orders and updates components, and how it sets, keeps or resets
 * the generated function of an object. The tests change fields or release components directly and
 * then run update(), which brings snippets, tables and object texts up to date; clear() resets the
 * texts at once. A component that fails on demand stops an update midway, so that the state
 * carried into the next one can be checked. That makes the order of steps matter: a good update
 * first, then the failure, then the release, then another good update.
 */
#include "ProceduralTestSupport.h"

#include "../ContainerTestSupport.h"

#include <glm/gtc/epsilon.hpp>

#include <string>

using namespace Procedurals;
using TestSupport::Bits;
using TestSupport::LogCapture;

namespace
{
    // An empty group whose update fails while s_failing is set.
    class FailingComponent : public ProceduralComponentBase
    {
    public:
        // Borrows the type record of the empty group, since this class has none of its own. The
        // snippet returns 1e9, a distance too far to add a surface, so the component takes part in
        // a compile without changing what is seen.
        FailingComponent(const ObjectRef<Procedural>& entity, ProceduralSystem* system)
            : ProceduralComponentBase(&TypeRecordOf<EmptyProceduralComponent>(), entity, system)
        {
            m_shader.create("float main(in vec3 p) { return 1e9f; }");
        }
        // The flag is read on each call, so the same component can succeed in one update and fail
        // in the next.
        ErrorCode update(Scene&) override { return s_failing ? ERROR_CODE_INVALID_DATA : ERROR_CODE_NONE; }

        static inline bool s_failing = false;
    };

    class ProceduralSystemTest : public TestSupport::ProceduralSystemTestBase
    {
    protected:
        // A failed ASSERT leaves the test body early with the flag possibly still set. As the flag
        // is static it would then reach later tests in the process, so it is cleared here.
        void TearDown() override
        {
            FailingComponent::s_failing = false;
            ProceduralSystemTestBase::TearDown();
        }
    };

    std::string Source(const Rendering::Shader& shader)
    {
        return shader.m_source ? shader.m_source : "";
    }

    // Compared with a tolerance because a rotation goes through sine and cosine: in float the
    // cosine of 90 degrees is a tiny number, not exactly 0.
    bool Near(const glm::vec4& a, const glm::vec4& b)
    {
        return glm::all(glm::epsilonEqual(a, b, 1e-6f));
    }

    glm::vec4 Vector(const Procedurals::Internal::BindingEntry& entry)
    {
        return {entry.m_value[0], entry.m_value[1], entry.m_value[2], entry.m_value[3]};
    }
} // namespace

TEST_F(ProceduralSystemTest, AttachingToADeadObjectFailsAndLogsOncePerKind)
{
    const ObjectRef<Procedural> procedural = addObject();
    m_scene->destroyObject(procedural);
    // Starts after the object is destroyed, so the count below covers the attach attempts alone.
    LogCapture log;
    EXPECT_EQ(m_system->addComponent<ShapeProceduralComponent>(procedural), nullptr);
    EXPECT_EQ(m_system->addComponent<ShapeProceduralComponent>(procedural), nullptr);
    EXPECT_EQ(m_system->addComponent<TwistProceduralComponent>(procedural), nullptr);
    // Three attempts but two lines: the first shape logs, the second shape is silent and the twist
    // logs for its own kind.
    EXPECT_EQ(log.count("Cannot attach a component to a NULL entity"), 2u) << "one line per component kind";
    // A refused attach must not leave an empty list behind for its kind.
    EXPECT_EQ(m_system->m_componentLists.m_count, 0u);
}

TEST_F(ProceduralSystemTest, ComponentsTakeTheirPositionAsOrderKeyAndTheDefaults)
{
    const ObjectRef<Procedural> procedural = addObject();
    auto* first = add<ShapeProceduralComponent>(procedural);
    auto* second = add<TwistProceduralComponent>(procedural);
    ASSERT_TRUE(first && second);
    // Without an explicit key a component takes the number of components already on the object: 0
    // for the first, 1 for the second.
    EXPECT_EQ(first->m_priority, 0.0f);
    EXPECT_EQ(second->m_priority, 1.0f);
    EXPECT_EQ(first->m_scene, &*m_scene);
    EXPECT_EQ(first->m_system, &*m_system);
    EXPECT_EQ(first->m_csg, ProceduralComponentBase::CSG_UNION);
    EXPECT_EQ(first->m_smoothingAmount, 1.0f);
    EXPECT_EQ(first->m_morphAmount, 0.5f);
    EXPECT_EQ(first->m_scale, glm::vec3(1.0f));
    EXPECT_FALSE(first->m_children.isValid());
}

// The CSG snippet follows the operation: its table holds the one amount the smooth and morph
// operations read, under their name, and nothing for the others.
TEST_F(ProceduralSystemTest, CsgSnippetIsRebuiltWhenTheOperationChanges)
{
    using CSG = ProceduralComponentBase::CSG;
    // The first row keeps the parameter name and changes the call, so a stale snippet would not
    // show in the table. The other rows add, drop or rename the parameter, and a null one means
    // that an empty table is expected.
    const struct
    {
        const char* name;
        CSG from;
        CSG to;
        const char* parameter;
        const char* call;
    } cases[] = {
        {"smooth union to smooth subtraction", CSG::CSG_SMOOTH_UNION, CSG::CSG_SMOOTH_SUBTRACTION, "SmoothingAmount",
         "opSmoothSubtraction(d1, d2, SmoothingAmount)"},
        {"smooth union to morph", CSG::CSG_SMOOTH_UNION, CSG::CSG_MORPH, "MorphAmount", "mix(d1, d2, MorphAmount)"},
        {"smooth union to union", CSG::CSG_SMOOTH_UNION, CSG::CSG_UNION, nullptr, "opUnion(d1, d2)"},
        {"union to subtraction", CSG::CSG_UNION, CSG::CSG_SUBTRACTION, nullptr, "opSubtraction(d1, d2)"},
        {"union to intersection", CSG::CSG_UNION, CSG::CSG_INTERSECTION, nullptr, "opIntersection(d1, d2)"},
        {"union to smooth intersection", CSG::CSG_UNION, CSG::CSG_SMOOTH_INTERSECTION, "SmoothingAmount",
         "opSmoothIntersection(d1, d2, SmoothingAmount)"},
    };
    for (const auto& c : cases)
    {
        const ObjectRef<Procedural> procedural = addObject();
        auto* sphere = addSphere(procedural);
        ASSERT_NE(sphere, nullptr) << c.name;
        sphere->m_csg = c.from;
        ASSERT_EQ(update(), ERROR_CODE_NONE) << c.name;
        // The identifier changes when a shader is made again, so comparing it with the old one
        // proves a rebuild even before the text is looked at.
        const uint64 before = sphere->m_csgShader.m_identifier;
        sphere->m_csg = c.to;
        ASSERT_EQ(update(), ERROR_CODE_NONE) << c.name;
        EXPECT_NE(sphere->m_csgShader.m_identifier, before) << c.name;
        EXPECT_EQ(Source(sphere->m_csgShader),
                  std::string("float main(in vec3 p, in float d1, in float d2) { return ") + c.call + "; }")
            << c.name;
        EXPECT_EQ(sphere->m_csgBindings.m_count, c.parameter ? 1u : 0u) << c.name;
        // The EXPECT above does not stop the test, so the count is checked again before entry 0 is
        // read.
        if (c.parameter && sphere->m_csgBindings.m_count == 1)
        {
            EXPECT_STREQ(sphere->m_csgBindings.m_entries[0].m_name, c.parameter) << c.name;
            EXPECT_EQ(sphere->m_csgBindings.m_entries[0].m_kind, Procedurals::Internal::BINDING_KIND_NUMBER) << c.name;
        }
        // Takes the finished case out of the later updates.
        sphere->release();
    }
}

TEST_F(ProceduralSystemTest, CsgAmountIsAScaledSmoothingOrTheComplementOfTheMorph)
{
    // Smoothing is multiplied by 0.1, so 3 becomes 0.3. Morph is stored as 1 - amount because the
    // snippet is mix(d1, d2, MorphAmount): an amount of 1 stores 0 and mix returns d1, the
    // component alone, while 0.25 stores 0.75 and gives 0.25 * d1 + 0.75 * d2.
    const struct
    {
        const char* name;
        ProceduralComponentBase::CSG csg;
        float smoothing;
        float morph;
        float expected;
    } cases[] = {
        {"smoothing 1 reaches the snippet as 0.1", ProceduralComponentBase::CSG_SMOOTH_UNION, 1.0f, 0.5f, 0.1f},
        {"smoothing 3", ProceduralComponentBase::CSG_SMOOTH_INTERSECTION, 3.0f, 0.5f, 0.3f},
        {"morph 0.25 blends 0.75 of the rest", ProceduralComponentBase::CSG_MORPH, 1.0f, 0.25f, 0.75f},
        {"morph 1 is the component alone", ProceduralComponentBase::CSG_MORPH, 1.0f, 1.0f, 0.0f},
    };
    for (const auto& c : cases)
    {
        const ObjectRef<Procedural> procedural = addObject();
        auto* sphere = addSphere(procedural);
        ASSERT_NE(sphere, nullptr) << c.name;
        sphere->m_csg = c.csg;
        sphere->m_smoothingAmount = c.smoothing;
        sphere->m_morphAmount = c.morph;
        ASSERT_EQ(update(), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(sphere->m_csgBindings.m_count, 1u) << c.name;
        EXPECT_EQ(Bits(sphere->m_csgBindings.m_entries[0].m_value[0]), Bits(c.expected)) << c.name;
        sphere->release();
    }
}

// The custom blend is rebuilt when its text changes and only then: a snippet put in its place
// by hand survives an update with the same text.
TEST_F(ProceduralSystemTest, CustomCsgCodeIsRebuiltOnlyWhenItChanges)
{
    const ObjectRef<Procedural> procedural = addObject();
    auto* sphere = addSphere(procedural);
    ASSERT_NE(sphere, nullptr);
    sphere->m_csg = ProceduralComponentBase::CSG_CUSTOM_CODE;
    // The custom text is a function body; the system wraps it in the signature that the built-in
    // operations use, so p, d1 and d2 are the names it can read.
    sphere->m_csgCustomCode = "return min(d1, d2);";
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(Source(sphere->m_csgShader), "float main(in vec3 p, in float d1, in float d2) { return min(d1, d2); }");
    EXPECT_EQ(sphere->m_csgBindings.m_count, 0u);

    // Returns something other than the custom text, so an unwanted rebuild in the next update
    // would overwrite it and be noticed.
    const char* marker = "float main(in vec3 p, in float d1, in float d2) { return d1; }";
    ASSERT_EQ(sphere->m_csgShader.create(marker), ERROR_CODE_NONE);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(Source(sphere->m_csgShader), marker) << "the same text builds nothing";

    sphere->m_csgCustomCode = "return max(d1, d2);";
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(Source(sphere->m_csgShader), "float main(in vec3 p, in float d1, in float d2) { return max(d1, d2); }");
    // The rebuilt snippet also has to reach the object's function, not just the component.
    EXPECT_NE(Text(procedural).find("return max(d1, d2);"), std::string::npos);
}

// Transform1 to Transform3 are the rows of the inverse placement with the inverse translation
// in w: the snippet maps a point into the component's own space.
TEST_F(ProceduralSystemTest, TransformRowsAreTheInversePlacement)
{
    const struct
    {
        const char* name;
        glm::vec3 translate;
        glm::vec3 rotate;
        glm::vec3 scale;
        // Each row is applied to (p, 1). With scale 4 and translation (2, 0, 0) the first row
        // gives 0.25 * x - 0.5: the point x = 1 of the component is placed at 1 * 4 + 2 = 6, and
        // 0.25 * 6 - 0.5 leads back to 1. The w value is therefore the translation divided by the
        // scale and negated, not just negated.
        glm::vec4 rows[3];
    } cases[] = {
        {"identity", glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(1.0f), {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}},
        {"scale 2", glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(2.0f), {{0.5f, 0, 0, 0}, {0, 0.5f, 0, 0}, {0, 0, 0.5f, 0}}},
        {"translation", glm::vec3(1, 2, 3), glm::vec3(0.0f), glm::vec3(1.0f), {{1, 0, 0, -1}, {0, 1, 0, -2}, {0, 0, 1, -3}}},
        {"90 degrees about z", glm::vec3(0.0f), glm::vec3(0, 0, 90), glm::vec3(1.0f), {{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}}},
        {"scale 4 then translation", glm::vec3(2, 0, 0), glm::vec3(0.0f), glm::vec3(4.0f),
         {{0.25f, 0, 0, -0.5f}, {0, 0.25f, 0, 0}, {0, 0, 0.25f, 0}}},
    };
    for (const auto& c : cases)
    {
        const ObjectRef<Procedural> procedural = addObject();
        auto* sphere = addSphere(procedural);
        ASSERT_NE(sphere, nullptr) << c.name;
        sphere->m_translate = c.translate;
        sphere->m_rotate = c.rotate;
        sphere->m_scale = c.scale;
        ASSERT_EQ(update(), ERROR_CODE_NONE) << c.name;
        // Stops the case if the table is short, since the loop reads three entries.
        ASSERT_EQ(sphere->m_transformBindings.m_count, 3u) << c.name;
        for (int k = 0; k < 3; ++k)
        {
            const Procedurals::Internal::BindingEntry& entry = sphere->m_transformBindings.m_entries[k];
            // The names count from 1 while the entries count from 0.
            EXPECT_STREQ(entry.m_name, ("Transform" + std::to_string(k + 1)).c_str()) << c.name;
            EXPECT_EQ(entry.m_kind, Procedurals::Internal::BINDING_KIND_VECTOR) << c.name;
            EXPECT_TRUE(Near(Vector(entry), c.rows[k])) << c.name << " row " << k;
        }
        sphere->release();
    }
}

TEST_F(ProceduralSystemTest, AnObjectWithoutComponentsGetsTheEmptyFunctionBack)
{
    const struct
    {
        const char* name;
        // Null marks the case that clears the whole system. Releasing a component takes effect in
        // the next update, while clear() has to reset the function by itself, with no update after
        // it.
        void (*remove)(Scene& scene, ShapeProceduralComponent& component, const ObjectRef<Procedural>& children);
    } cases[] = {
        {"node gives the component up", [](Scene&, ShapeProceduralComponent& c, const ObjectRef<Procedural>&) { c.release(); }},
        {"system cleared", nullptr},
    };
    for (const auto& c : cases)
    {
        const ObjectRef<Procedural> procedural = addObject();
        auto* sphere = addSphere(procedural);
        ASSERT_NE(sphere, nullptr) << c.name;
        ASSERT_EQ(update(), ERROR_CODE_NONE) << c.name;
        EXPECT_NE(Text(procedural).find("sdSphere"), std::string::npos) << c.name;
        if (c.remove)
        {
            c.remove(*m_scene, *sphere, {});
            ASSERT_EQ(update(), ERROR_CODE_NONE) << c.name;
        }
        else
        {
            m_system->clear();
        }
        EXPECT_EQ(Text(procedural), EMPTY_FUNCTION) << c.name;
        // m_currentSet selects the set of objects that had components in the last update. It has
        // to be empty in both cases, or an object without components would still count as active.
        EXPECT_EQ(m_system->m_activeObjects[m_system->m_currentSet].m_count, 0u) << c.name;

        // Back again, it is compiled again.
        ASSERT_NE(addSphere(procedural), nullptr) << c.name;
        ASSERT_EQ(update(), ERROR_CODE_NONE) << c.name;
        EXPECT_NE(Text(procedural).find("sdSphere"), std::string::npos) << c.name;
        // Leaves no component for the next case; the second case needs this too, since it attached
        // a sphere again after its first clear.
        m_system->clear();
    }
}

TEST_F(ProceduralSystemTest, ObjectsWithComponentsKeepTheirFunctionFromFrameToFrame)
{
    const ObjectRef<Procedural> a = addObject();
    const ObjectRef<Procedural> b = addObject();
    ASSERT_NE(addSphere(a), nullptr);
    auto* onB = addSphere(b);
    ASSERT_NE(onB, nullptr);
    // Several frames, because an object has to be carried from the set of one update into that of
    // the next. One that is lost on the way would be taken for an object without components and
    // reset, which a single update could not show.
    for (int frame = 0; frame < 3; ++frame)
    {
        ASSERT_EQ(update(), ERROR_CODE_NONE) << "frame " << frame;
        EXPECT_NE(Text(a).find("sdSphere"), std::string::npos) << "frame " << frame;
        EXPECT_NE(Text(b).find("sdSphere"), std::string::npos) << "frame " << frame;
    }
    // Only b loses its component, so the reset has to pick out b and leave the function of a
    // alone.
    onB->release();
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_NE(Text(a).find("sdSphere"), std::string::npos) << "the other object is not reset";
    EXPECT_EQ(Text(b), EMPTY_FUNCTION);
}

TEST_F(ProceduralSystemTest, ComponentsWithEqualOrderKeysAreBothCompiled)
{
    const ObjectRef<Procedural> procedural = addObject();
    // Both get the same explicit key, so a container that keeps one component per key would lose
    // the sphere or the box.
    auto* sphere = add<ShapeProceduralComponent>(procedural, 1.0f);
    auto* box = add<ShapeProceduralComponent>(procedural, 1.0f);
    ASSERT_TRUE(sphere && box);
    box->m_shape = ShapeProceduralComponent::SHAPE_BOX;
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    const std::string text = Text(procedural);
    EXPECT_NE(text.find("sdSphere"), std::string::npos);
    EXPECT_NE(text.find("sdBox"), std::string::npos);
    // The two steps are chained through d, so the second works on the result of the first. The
    // checks do not fix which of the two components comes first.
    EXPECT_NE(text.find("    d = _mod_0(d, p);\r\n    d = _mod_1(d, p);\r\n"), std::string::npos) << text;
}

TEST_F(ProceduralSystemTest, AFailingComponentEndsTheUpdateWithItsCode)
{
    const ObjectRef<Procedural> procedural = addObject();
    ASSERT_NE(add<FailingComponent>(procedural), nullptr);
    // Set before the first update, so no function has ever been generated. The text is then empty,
    // unlike EMPTY_FUNCTION, which an object gets when it is reset.
    FailingComponent::s_failing = true;
    LogCapture log;
    EXPECT_EQ(update(), ERROR_CODE_INVALID_DATA);
    // The search string is a call expression word for word, so the test depends on how that call
    // is spelled in the log line.
    EXPECT_EQ(log.count("(*it2).installState(scene)"), 1u);
    EXPECT_EQ(Text(procedural), "") << "no compile ran";
}

// An update that fails keeps every object it had already taken over in the set of the last
// update, so that removing its components afterwards still resets its function.
TEST_F(ProceduralSystemTest, AnObjectTakenOverBeforeAFailureIsStillResetLater)
{
    const ObjectRef<Procedural> kept = addObject();
    const ObjectRef<Procedural> failing = addObject();
    auto* sphere = addSphere(kept);
    ASSERT_NE(sphere, nullptr);
    ASSERT_NE(add<FailingComponent>(failing), nullptr);
    // A good update first, so that kept has a function that must later be reset.
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    ASSERT_NE(Text(kept).find("sdSphere"), std::string::npos);

    FailingComponent::s_failing = true;
    ASSERT_EQ(update(), ERROR_CODE_INVALID_DATA);
    FailingComponent::s_failing = false;
    // Released after the failed update and before the next good one. If the failure had dropped
    // kept from the set, nothing would tell the next update to reset it and the old sdSphere text
    // would stay.
    sphere->release();
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(Text(kept), EMPTY_FUNCTION);
}

// After a failed update no state keeps this frame's components: a component released later
// must not be walked as a child, even once its memory holds another component.
TEST_F(ProceduralSystemTest, AFailedUpdateLeavesNoReleasedComponentInAChildList)
{
    const ObjectRef<Procedural> children = addObject();
    const ObjectRef<Procedural> parent = addObject();
    const ObjectRef<Procedural> failing = addObject();
    auto* child = addSphere(children);
    ASSERT_NE(child, nullptr);
    // The second argument makes the components of the object "children" the children of this
    // sphere.
    ASSERT_NE(addSphere(parent, children), nullptr);
    ASSERT_NE(add<FailingComponent>(failing), nullptr);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    // The child's step works on d1, the distance the parent builds up before it is combined into
    // d, so this line proves that the child was walked.
    ASSERT_NE(Text(parent).find("d1 = _mod_0(d1, p);"), std::string::npos) << Text(parent);

    FailingComponent::s_failing = true;
    ASSERT_EQ(update(), ERROR_CODE_INVALID_DATA);
    FailingComponent::s_failing = false;
    // The failed update may have listed the child already. Had it kept that list, the next update
    // would follow a pointer to a released component.
    child->release();
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(Text(children), EMPTY_FUNCTION);

    // The freed component's block goes to the next shape made.
    auto* box = add<ShapeProceduralComponent>(addObject());
    ASSERT_NE(box, nullptr);
    // A box, because a sphere in the reused block would look like the old child. If the parent
    // still pointed there, its text would gain sdBox.
    box->m_shape = ShapeProceduralComponent::SHAPE_BOX;
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(Text(parent).find("sdBox"), std::string::npos) << Text(parent);
    // With the child gone the parent's own sphere is the one step left and takes number 0, so
    // _mod_1 would mean that a second component was walked.
    EXPECT_EQ(Text(parent).find("_mod_1"), std::string::npos) << Text(parent);
}

TEST_F(ProceduralSystemTest, ScratchReleaseBeforeAnyBuildSucceeds)
{
    // This test runs no update before the call: having nothing to release counts as success, not
    // as an error.
    EXPECT_EQ(ProceduralSystem::ReleaseScratchResources(), ERROR_CODE_NONE);
}
