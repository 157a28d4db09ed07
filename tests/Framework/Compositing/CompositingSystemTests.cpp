/*
 * Checks how a compositing system owns, orders, runs, purges and deletes its components, and which
 * names and defaults the effect types start with, all without a GL context. Recording effects
 * append their calls and their deletion to one shared journal; a test sets up effects, runs
 * postProcess, drawDeferred, update or clear, and compares the journal with the sequence it
 * expects. Taking the journal also empties it, so a comparison covers only what happened since the
 * last take. Camera effects live in one list per camera, found by the camera's id, while
 * full-scene effects share a single list. Failures are injected through a result code stored in
 * the recording effects.
 */
#include "Compositing/ChromaticDispersion.h"
#include "Compositing/ColorGrading.h"
#include "Compositing/CompositingSystem.h"
#include "Compositing/FilmGrading.h"
#include "Compositing/Glitch.h"
#include "Compositing/LensFlare.h"
#include "Compositing/Bloom.h"
#include "Compositing/TAA.h"

#include "../ContainerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Compositing;
using TestSupport::LogCapture;

namespace
{
    // What the recording components did, in order.
    std::vector<std::string> g_journal;

    // A camera effect that notes its calls and its deletion, and fails when told to.
    class RecordingEffect : public CameraComponentBase
    {
    public:
        RecordingEffect(const ObjectRef<Camera>& camera, CompositingSystem* system)
            : CameraComponentBase(camera, system, &TypeRecordOf<RecordingEffect>())
        {
        }
        // Reads the name at the moment of deletion, so a test has to name the effect before
        // anything can delete it; otherwise the entry would read just "delete ".
        ~RecordingEffect() override { g_journal.push_back("delete " + m_name); }

        ErrorCode composite(Scene&, Rendering::Texture2D&, Rendering::Texture2D&, float) override
        {
            // Noted before the result is returned, so a call that fails still shows up as the last
            // entry of a stopped pass.
            g_journal.push_back("composite " + m_name);
            return m_failure;
        }

        ErrorCode postProcess(Scene&) override
        {
            g_journal.push_back("postProcess " + m_name);
            return m_failure;
        }

        std::string m_name;
        // Returned by both composite and postProcess. The default lets a pass go on; any other
        // code makes it stop at this effect.
        ErrorCode m_failure = ERROR_CODE_NONE;
    };

    // The same for the whole frame.
    class RecordingSceneEffect : public CompositeComponentBase
    {
    public:
        explicit RecordingSceneEffect(CompositingSystem* system)
            : CompositeComponentBase(&TypeRecordOf<RecordingSceneEffect>(), system)
        {
        }
        ~RecordingSceneEffect() override { g_journal.push_back("delete " + m_name); }

        // Takes no textures, unlike the camera variant: drawDeferred calls it once per pass with
        // the scene alone.
        ErrorCode composite(Scene&) override
        {
            g_journal.push_back("composite " + m_name);
            return m_failure;
        }

        ErrorCode postProcess(Scene&) override
        {
            g_journal.push_back("postProcess " + m_name);
            return m_failure;
        }

        std::string m_name;
        ErrorCode m_failure = ERROR_CODE_NONE;
    };

    // Two types no other test attaches, so that their one-time warnings are still to come.
    class UnattachedProbe : public CameraComponentBase
    {
    public:
        // Overrides nothing, because the test that uses it expects each attachment to be refused,
        // so no instance comes to exist.
        UnattachedProbe(const ObjectRef<Camera>& camera, CompositingSystem* system)
            : CameraComponentBase(camera, system, &TypeRecordOf<UnattachedProbe>())
        {
        }
    };

    // A second type beside the first shows that the warning is limited per component type and not
    // once for all types together.
    class OtherUnattachedProbe : public CameraComponentBase
    {
    public:
        OtherUnattachedProbe(const ObjectRef<Camera>& camera, CompositingSystem* system)
            : CameraComponentBase(camera, system, &TypeRecordOf<OtherUnattachedProbe>())
        {
        }
    };
} // namespace

REFLECT_TYPE(RecordingEffect, "Tests::RecordingEffect");
REFLECT_TYPE(RecordingSceneEffect, "Tests::RecordingSceneEffect");
REFLECT_TYPE(UnattachedProbe, "Tests::UnattachedProbe");
REFLECT_TYPE(OtherUnattachedProbe, "Tests::OtherUnattachedProbe");

namespace
{
    class CompositingSystemTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            // The fixture of the previous test deletes its remaining effects when it is destroyed,
            // after that test's last look at the journal. Those entries would otherwise lead the
            // journal of this test.
            g_journal.clear();
            m_camera = m_scene.createObject<Camera>();
            // A fatal failure here makes the test framework skip the test body, so the tests can
            // use the camera without checking it again.
            ASSERT_TRUE(m_camera.isValid());
        }

        // Names the effect only after it was added, since addComponent passes on just the camera.
        // The null check is an EXPECT because an ASSERT returns without a value and cannot stand
        // in a function that returns a pointer; a caller still gets null on failure.
        RecordingEffect* addEffect(const std::string& name, const ObjectRef<Camera>& camera)
        {
            RecordingEffect* effect = m_system.addComponent<RecordingEffect>(camera);
            EXPECT_NE(effect, nullptr) << name;
            if (effect)
                effect->m_name = name;
            return effect;
        }

        RecordingEffect* addEffect(const std::string& name) { return addEffect(name, m_camera); }

        // Without a camera argument the component goes into the system's full-scene list, which
        // has its own positions and therefore its own default keys.
        RecordingSceneEffect* addSceneEffect(const std::string& name)
        {
            RecordingSceneEffect* effect = m_system.addComponent<RecordingSceneEffect>();
            EXPECT_NE(effect, nullptr) << name;
            if (effect)
                effect->m_name = name;
            return effect;
        }

        // The journal since the last call.
        static std::vector<std::string> TakeJournal()
        {
            // The local vector starts empty, so the swap hands over the entries and leaves the
            // global journal empty in one step.
            std::vector<std::string> journal;
            journal.swap(g_journal);
            return journal;
        }

        // Members are destroyed in reverse order: the system goes before the scene, so its effects
        // are deleted while the scene they point to still exists. Keep the scene declared first.
        Scene m_scene;
        CompositingSystem m_system;
        ObjectRef<Camera> m_camera;
    };
} // namespace

TEST(CompositingTypes, RecordsCarryTheSubsystemsNames)
{
    const struct
    {
        const TypeRecord& record;
        const char* name;
    } cases[] = {
        {TypeRecordOf<CompositingSystem>(), "Compositing::CompositingSystem"},
        {TypeRecordOf<CameraComponentBase>(), "Compositing::CameraComponentBase"},
        {TypeRecordOf<CompositeComponentBase>(), "Compositing::CompositeComponentBase"},
        {TypeRecordOf<CompositingComponentBase>(), "Compositing::CompositingComponentBase"},
        {TypeRecordOf<TAA>(), "Compositing::TAA"},
        {TypeRecordOf<Bloom>(), "Compositing::Bloom"},
        {TypeRecordOf<Glitch>(), "Compositing::Glitch"},
        {TypeRecordOf<LensFlare>(), "Compositing::LensFlare"},
        {TypeRecordOf<FilmGrading>(), "Compositing::FilmGrading"},
        {TypeRecordOf<ColorGrading>(), "Compositing::ColorGrading"},
        {TypeRecordOf<ChromaticDispersion>(), "Compositing::ChromaticDispersion"},
        {TypeRecordOf<Compositing::Internal::BlendMode>(), "Compositing::Internal::BlendMode"},
    };
    for (const auto& c : cases)
    {
        EXPECT_STREQ(c.record.m_name, c.name);
        // Hashes the expected name rather than the record's own, so a record whose hash was made
        // from a different string fails even when its name is right.
        EXPECT_EQ(c.record.m_hash, HashString(c.name)) << c.name;
    }
}

TEST(CompositingTypes, TheLensFlareRecordCarriesTheSizeOfItsComponent)
{
    // Pins the exact size, so a member added to or removed from the component, or a different
    // pointer width, can change the number expected here.
    EXPECT_EQ(TypeRecordOf<LensFlare>().m_size, 472u);
}

TEST(CompositingTypes, BlendModesAreNamedInValueOrder)
{
    const char* const names[] = {"Multiply", "Screen",  "Add",        "Subtract",   "Replace",
                                 "Darken",   "Lighten", "Difference", "Negation",   "Exclusion",
                                 "Overlay",  "Hard light", "Soft light", "Dodge", "Burn"};
    // Has to be fatal: the loop below indexes the local array up to the count of modes and would
    // read past its 15 names if a mode were added.
    ASSERT_EQ(std::size(names), size_t(Compositing::Internal::BLEND_MODE_COUNT));
    for (uint mode = 0; mode < Compositing::Internal::BLEND_MODE_COUNT; ++mode)
        EXPECT_STREQ(Compositing::Internal::BLEND_MODE_NAMES[mode], names[mode]) << mode;
    // Ties two constants to their places in the table, "Add" at index 2 and "Burn" at index 14.
    // The 2 is also the blend mode that new camera effects are expected to start with.
    EXPECT_EQ(uint(Compositing::Internal::BLEND_MODE_ADD), 2u);
    EXPECT_EQ(uint(Compositing::Internal::BLEND_MODE_BURN), 14u);
}

// Every effect starts with the base's defaults, its own, its camera's scene and its position as
// its order key.
TEST_F(CompositingSystemTest, NewEffectsTakeTheirDefaults)
{
    const struct
    {
        const char* name;
        // A function, so that the effect is created when its row is reached in the loop; the
        // default order key depends on how many effects are attached by then.
        std::function<CameraComponentBase*()> add;
        // Receives the base type and casts down without a check, so each row's check must name the
        // same type as its add.
        std::function<void(const CameraComponentBase&)> check;
        uint8 separateOutput;
    } cases[] = {
        {"glitch",
         [&] { return m_system.addComponent<Glitch>(m_camera); },
         [](const CameraComponentBase& component)
         {
             const auto& glitch = static_cast<const Glitch&>(component);
             EXPECT_EQ(glitch.m_time, 0.0f);
             EXPECT_EQ(glitch.m_rgbIntensity, 1.0f);
             EXPECT_EQ(glitch.m_displaceIntensity, 1.0f);
             EXPECT_EQ(glitch.m_interlaceIntensity, 1.0f);
             EXPECT_EQ(glitch.m_dropoutIntensity, 1.0f);
         },
         1},
        {"film grading",
         [&] { return m_system.addComponent<FilmGrading>(m_camera); },
         [](const CameraComponentBase& component)
         {
             const auto& film = static_cast<const FilmGrading&>(component);
             EXPECT_EQ(film.m_noiseSpeed, 0.5f);
             EXPECT_EQ(film.m_noiseIntensity, 2.5f);
             EXPECT_EQ(film.m_noiseMean, 0.0f);
             EXPECT_EQ(film.m_noiseVariance, 0.5f);
         },
         1},
        {"colour grading",
         [&] { return m_system.addComponent<ColorGrading>(m_camera); },
         [](const CameraComponentBase& component)
         {
             const auto& grading = static_cast<const ColorGrading&>(component);
             EXPECT_EQ(grading.m_tint, glm::vec3(1.0f));
             EXPECT_EQ(grading.m_exposure, 0.0f);
             EXPECT_EQ(grading.m_saturation, 1.0f);
             EXPECT_EQ(grading.m_contrast, 1.0f);
             for (const glm::vec3& color : {grading.m_shadowColor, grading.m_midtoneColor, grading.m_highlightColor})
                 EXPECT_EQ(color, glm::vec3(0.0f));
             for (float offset : {grading.m_shadowOffset, grading.m_midtoneOffset, grading.m_highlightOffset})
                 EXPECT_EQ(offset, 0.0f);
             EXPECT_EQ(grading.m_vignetteBlend, 0.0f);
             EXPECT_EQ(grading.m_vignetteIntensity, 15.0f);
             EXPECT_EQ(grading.m_vignetteExtent, 0.25f);
         },
         1},
        {"chromatic dispersion",
         [&] { return m_system.addComponent<ChromaticDispersion>(m_camera); },
         [](const CameraComponentBase& component)
         {
             const auto& dispersion = static_cast<const ChromaticDispersion&>(component);
             EXPECT_EQ(dispersion.m_strength, 1.0f);
             EXPECT_EQ(dispersion.m_falloff, 3.0f);
         },
         1},
    };
    // All four effects go to the same camera and nothing is removed in between, so the expected
    // keys are 0, 1, 2 and 3 in table order.
    float position = 0.0f;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CameraComponentBase* component = c.add();
        ASSERT_NE(component, nullptr);
        EXPECT_EQ(component->m_priority, position);
        position += 1.0f;
        EXPECT_EQ(component->m_system, &m_system);
        EXPECT_EQ(component->m_scene, &m_scene);
        EXPECT_EQ(component->m_entity.m_id, m_camera.m_id);
        EXPECT_EQ(component->m_entity.m_pool, m_camera.m_pool);
        EXPECT_EQ(component->m_blendMode, 2u);
        EXPECT_EQ(component->m_blendAmount, 1.0f);
        EXPECT_EQ(component->m_blendChannels, 7u);
        EXPECT_EQ(component->m_separateOutput, c.separateOutput);
        EXPECT_EQ(component->m_generators.m_count, 0u);
        c.check(*component);
    }
    const ComponentList* list = m_system.m_componentLists.find(m_camera.resolve()->m_id);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->m_count, std::size(cases));
}

// A camera's list grows from nothing to 1, 2, 4, 7, 11 entries.
TEST_F(CompositingSystemTest, CameraListsGrowByHalfAndOne)
{
    // Entry i is the capacity after i + 1 effects. A full list of capacity c grows to c + c / 2 +
    // 1 in whole numbers: 0 gives 1, 2 gives 4, 4 gives 7, 7 gives 11. So the fifth effect brings
    // 7, the eighth 11 and the twelfth 17.
    const uint capacities[] = {1, 2, 4, 4, 7, 7, 7, 11, 11, 11, 11, 17};
    for (uint i = 0; i < std::size(capacities); ++i)
    {
        ASSERT_NE(addEffect("e" + std::to_string(i)), nullptr);
        const ComponentList* list = m_system.m_componentLists.find(m_camera.resolve()->m_id);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->m_count, i + 1);
        EXPECT_EQ(list->m_capacity, capacities[i]) << "after " << i + 1 << " effects";
        // The newest entry sits at the end and its default key equals its index, also right after
        // the list has grown.
        EXPECT_EQ(static_cast<CameraComponentBase*>(list->m_entries[i].m_component)->m_priority, float(i));
    }
}

TEST_F(CompositingSystemTest, EffectsAttachOnlyToLiveCamerasWithAnId)
{
    const ObjectRef<Camera> destroyed = m_scene.createObject<Camera>();
    m_scene.destroyObject(destroyed);
    const ObjectRef<Camera> withoutId = m_scene.createObject<Camera>();
    const uint savedId = withoutId.resolve()->m_id;
    // This camera is alive and its handle resolves, but with no id there is no key to file a
    // component list under. The real id is kept so that it can be put back.
    withoutId.resolve()->m_id = ObjectBase::NO_ID;

    // Opened before the first attempt. Three cameras times two types make six refusals, which
    // leave only two warnings in the log.
    LogCapture log;
    const struct
    {
        const char* name;
        ObjectRef<Camera> camera;
    } cases[] = {{"empty handle", {}}, {"destroyed camera", destroyed}, {"camera without id", withoutId}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(m_system.addComponent<UnattachedProbe>(c.camera), nullptr) << c.name;
        EXPECT_EQ(m_system.addComponent<OtherUnattachedProbe>(c.camera), nullptr) << c.name;
    }
    // Once per component type for the whole run.
    EXPECT_EQ(log.count("Cannot attach a component to a NULL entity"), 2u);
    // A refused attachment must not leave an empty list behind either.
    EXPECT_EQ(m_system.m_componentLists.m_count, 0u);
    // Restores the id before the fixture tears down the scene, so the camera ends under the id it
    // was created with.
    withoutId.resolve()->m_id = savedId;
}

// Only an effect whose camera lives, with an amount above 0 and some channel, runs.
TEST_F(CompositingSystemTest, DisabledEffectsStayButDoNotRun)
{
    const ObjectRef<Camera> doomed = m_scene.createObject<Camera>();
    const struct
    {
        const char* name;
        float amount;
        uint channels;
        // NaN compares false with everything, so the row with a NaN amount holds only if the
        // effect asks whether the amount is above 0, not whether it is 0 or less.
        bool runs;
    } cases[] = {
        {"defaults", 1.0f, 7, true},
        {"half", 0.5f, 1, true},
        {"amount 0", 0.0f, 7, false},
        {"negative amount", -0.5f, 7, false},
        {"NaN amount", std::numeric_limits<float>::quiet_NaN(), 7, false},
        {"no channel", 1.0f, 0, false},
    };
    for (const auto& c : cases)
    {
        RecordingEffect* effect = addEffect(c.name);
        effect->m_blendAmount = c.amount;
        effect->m_blendChannels = c.channels;
        EXPECT_EQ(effect->isEnabled(), c.runs) << c.name;
    }
    ASSERT_EQ(m_system.postProcess(m_scene), ERROR_CODE_NONE);
    std::vector<std::string> expected;
    for (const auto& c : cases)
        if (c.runs)
            expected.push_back(std::string("postProcess ") + c.name);
    std::vector<std::string> journal = TakeJournal();
    // Both sides are sorted because this test is about which effects run, not in which order.
    std::sort(journal.begin(), journal.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(journal, expected);
    // All six effects are still listed after the pass: being disabled is not a reason to be purged
    // while the camera lives.
    EXPECT_EQ(m_system.m_componentLists.find(m_camera.resolve()->m_id)->m_count, std::size(cases));

    // A camera that is gone disables its effect until the purge.
    RecordingEffect* orphan = addEffect("orphan", doomed);
    // No post-processing pass may run between this line and the check below, since it would delete
    // the orphan and leave the pointer dangling.
    m_scene.destroyObject(doomed);
    EXPECT_FALSE(orphan->isEnabled());
}

TEST_F(CompositingSystemTest, EffectsRunInTheOrderOfTheirKeys)
{
    // A NaN is neither less than nor greater than any key, so a plain less-than is no valid
    // ordering for a sort once one is present. The order has to place it explicitly.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct
    {
        const char* name;
        std::vector<float> keys;
        // Names are derived from the keys, so the two NaN effects share one name and their order
        // among themselves is not checked.
        std::vector<std::string> order;
    } cases[] = {
        {"3, 1, 2", {3.0f, 1.0f, 2.0f}, {"1", "2", "3"}},
        {"already ordered", {-1.0f, 0.0f, 0.5f}, {"-1", "0", "0.5"}},
        {"a NaN key goes last", {nan, 2.0f, 1.0f, nan, 0.0f}, {"0", "1", "2", "nan", "nan"}},
    };
    for (const auto& c : cases)
    {
        m_system.clear();
        // Throws away the deletions that clear() just noted for the previous row.
        TakeJournal();
        for (float key : c.keys)
        {
            // Turns the key into the short name used in the table. to_string gives six decimals,
            // so 3 becomes "3.000000", loses its trailing zeros to give "3." and then the point to
            // give "3"; 0.5 ends as "0.5", and 0 keeps the zero before its point.
            std::string name = std::isnan(key) ? "nan" : std::to_string(key);
            name.erase(name.find_last_not_of('0') + 1);
            if (name.back() == '.')
                name.pop_back();
            // Replaces the default key, which would otherwise be the position and make the effects
            // run in the order they were added.
            addEffect(name)->m_priority = key;
        }
        ASSERT_EQ(m_system.postProcess(m_scene), ERROR_CODE_NONE) << c.name;
        std::vector<std::string> expected;
        for (const std::string& name : c.order)
            expected.push_back("postProcess " + name);
        EXPECT_EQ(TakeJournal(), expected) << c.name;
    }
}

// An effect whose camera is gone, or whose handle its node cleared, is deleted by the next
// post-processing pass, and a list left empty leaves the array; nothing else purges.
TEST_F(CompositingSystemTest, OrphansArePurgedWithTheirEmptyLists)
{
    const ObjectRef<Camera> doomed = m_scene.createObject<Camera>();
    // Read while the handle still resolves; after the camera is destroyed the id is the only way
    // left to ask for its list.
    const uint doomedId = doomed.resolve()->m_id;
    addEffect("kept");
    RecordingEffect* letGo = addEffect("let go");
    addEffect("on the doomed camera", doomed);
    addEffect("also on the doomed camera", doomed);
    addSceneEffect("scene");
    ASSERT_EQ(m_system.m_componentLists.m_count, 2u);

    m_scene.destroyObject(doomed);
    // The second way to become an orphan: the camera itself lives on, but the effect no longer
    // refers to it.
    letGo->m_entity = {};
    ASSERT_EQ(m_system.drawDeferred(m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(TakeJournal(), std::vector<std::string>{"composite scene"});
    // Still both lists: the deferred pass ran the full-scene effect and left the orphans of both
    // kinds alone.
    EXPECT_EQ(m_system.m_componentLists.m_count, 2u);

    ASSERT_EQ(m_system.postProcess(m_scene), ERROR_CODE_NONE);
    std::vector<std::string> journal = TakeJournal();
    // Sorted, so the test does not depend on when the deletions happen relative to the calls, or
    // on the order of the lists.
    std::sort(journal.begin(), journal.end());
    EXPECT_EQ(journal, (std::vector<std::string>{"delete also on the doomed camera", "delete let go",
                                                 "delete on the doomed camera", "postProcess kept",
                                                 "postProcess scene"}));
    // The doomed camera's list lost both effects and went with them; the other list lost one of
    // two and stays.
    EXPECT_EQ(m_system.m_componentLists.m_count, 1u);
    EXPECT_EQ(m_system.m_componentLists.find(doomedId), nullptr);
    const ComponentList* kept = m_system.m_componentLists.find(m_camera.resolve()->m_id);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->m_count, 1u);
}

// Released full-scene components go at the next deferred pass, before the others are ordered
// and composited; a failing one stops the pass with its code.
TEST_F(CompositingSystemTest, DeferredPassDropsReleasedComponentsAndOrdersTheRest)
{
    addSceneEffect("a")->m_priority = 5.0f;
    // Keeps its default key 1, its position in the list, which lies between "b" at -1 and
    // "failing" at 2. Only the release keeps it from running between them.
    RecordingSceneEffect* released = addSceneEffect("released");
    addSceneEffect("b")->m_priority = -1.0f;
    RecordingSceneEffect* failing = addSceneEffect("failing");
    failing->m_priority = 2.0f;
    failing->m_failure = ERROR_CODE_INVALID_OPERATION;
    released->m_releaseFlag = 1;
    // A release takes effect at the next deferred pass; until then the component stays listed.
    EXPECT_EQ(m_system.m_sceneComponents.m_count, 4u);

    LogCapture log;
    EXPECT_EQ(m_system.drawDeferred(m_scene), ERROR_CODE_INVALID_OPERATION);
    // By key the order is b (-1), failing (2), a (5). The failure at 2 ends the pass, so "a" is
    // missing, while the deletion comes before any compositing.
    EXPECT_EQ(TakeJournal(), (std::vector<std::string>{"delete released", "composite b", "composite failing"}));
    EXPECT_EQ(log.count("`(*it).composite(scene)' failed"), 1u);
    // Only the released component is gone; one that failed stays listed and runs again in the next
    // pass.
    EXPECT_EQ(m_system.m_sceneComponents.m_count, 3u);

    failing->m_failure = ERROR_CODE_NONE;
    EXPECT_EQ(m_system.drawDeferred(m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(TakeJournal(), (std::vector<std::string>{"composite b", "composite failing", "composite a"}));
}

TEST_F(CompositingSystemTest, FailingPostProcessingStopsThePass)
{
    const struct
    {
        const char* name;
        bool cameraFails;
        std::vector<std::string> journal;
        // The log quotes the failing call as it is written in the system, with it2 for a camera
        // effect and it for a full-scene one, so the text also tells which of the two loops
        // stopped.
        const char* logged;
    } cases[] = {
        {"camera effect", true, {"postProcess first", "postProcess second"}, "`(*it2).postProcess(scene)' failed"},
        {"full-scene effect",
         false,
         {"postProcess first", "postProcess second", "postProcess third", "postProcess scene"},
         "`(*it).postProcess(scene)' failed"},
    };
    // Camera effects run before full-scene ones. If "second" fails, neither "third" nor any
    // full-scene effect is called; if "scene" fails, all three camera effects have already run and
    // only "later scene" is left out.
    for (const auto& c : cases)
    {
        m_system.clear();
        addEffect("first");
        RecordingEffect* second = addEffect("second");
        addEffect("third");
        RecordingSceneEffect* scene = addSceneEffect("scene");
        addSceneEffect("later scene");
        (c.cameraFails ? second->m_failure : scene->m_failure) = ERROR_CODE_INVALID_DATA;
        // From the second row on, clear() has noted the deletions of the previous row's effects,
        // which do not belong to the pass under test.
        TakeJournal();
        LogCapture log;
        EXPECT_EQ(m_system.postProcess(m_scene), ERROR_CODE_INVALID_DATA) << c.name;
        EXPECT_EQ(TakeJournal(), c.journal) << c.name;
        EXPECT_EQ(log.count(c.logged), 1u) << c.name;
    }
}

TEST_F(CompositingSystemTest, ClearDeletesEveryComponent)
{
    addEffect("a");
    // A second camera gives the system two component lists, so clearing has to go through more
    // than one.
    addEffect("b", m_scene.createObject<Camera>());
    addSceneEffect("scene");
    m_system.clear();
    std::vector<std::string> journal = TakeJournal();
    std::sort(journal.begin(), journal.end());
    EXPECT_EQ(journal, (std::vector<std::string>{"delete a", "delete b", "delete scene"}));
    EXPECT_EQ(m_system.m_componentLists.m_count, 0u);
    EXPECT_EQ(m_system.m_sceneComponents.m_count, 0u);

    // The destructor clears too.
    {
        // A separate system on the fixture's camera. It ends at the closing brace while scene and
        // camera live on, so the deletion can only come from its destructor.
        CompositingSystem system;
        RecordingEffect* effect = system.addComponent<RecordingEffect>(m_camera);
        ASSERT_NE(effect, nullptr);
        effect->m_name = "owned by a system that ends";
    }
    EXPECT_EQ(TakeJournal(), std::vector<std::string>{"delete owned by a system that ends"});
}

// Without effects the chain touches nothing: no scratch texture, no GL call (this process has
// no GL context at all).
TEST_F(CompositingSystemTest, UpdateWithoutEffectsDoesNothing)
{
    // Present on purpose: update runs the camera chains only, so a full-scene effect must not be
    // called by it, and the journal stays empty.
    addSceneEffect("scene");
    EXPECT_EQ(m_system.update(m_scene, 1.0f / 24.0f), ERROR_CODE_NONE);
    EXPECT_TRUE(TakeJournal().empty());
}

TEST_F(CompositingSystemTest, TemporalAntiAliasingIsAFullSceneComponent)
{
    addSceneEffect("first");
    TAA* taa = m_system.addComponent<TAA>();
    ASSERT_NE(taa, nullptr);
    // Second in the full-scene list after "first", so its default key is position 1.
    EXPECT_EQ(taa->m_priority, 1.0f);
    EXPECT_EQ(taa->m_sharpenAmount, 0.4f);
    EXPECT_EQ(taa->m_releaseFlag, 0);
    EXPECT_EQ(taa->m_system, &m_system);
    EXPECT_EQ(m_system.m_sceneComponents.m_count, 2u);
    // Released components are deleted before the rest are composited, so the deferred pass never
    // calls this one and needs no GL context. The pointer is invalid after the pass.
    taa->m_releaseFlag = 1;
    ASSERT_EQ(m_system.drawDeferred(m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(m_system.m_sceneComponents.m_count, 1u);
}
