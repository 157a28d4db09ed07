/*
 * Drives the cloning system through its update and checks what it leaves in the scene. A test
 * hangs sources (instances, lights, cameras) under a cloner transform, attaches affectors that
 * write matrices, updates, and then reads the system's clone tables, the pools' counts and the
 * sources' mark. The system keys its tables by object id and holds handles into the scene, so it
 * is cleared before the scene is. Some state lives outside both objects: the static shadow map
 * tables, the thread pool and the global allocation function, which tests that touch them must put
 * back.
 */
#include "../ContainerTestSupport.h"
#include "CloningTestSupport.h"

#include "Cloning/CloningSystem.h"
#include "System/GatherClones.h"
#include "ThreadPool.h"

#include <glm/gtc/matrix_transform.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

using Cloning::CloningSystem;
using Cloning::TransformAffector;
using TestSupport::LogCapture;
using TestSupport::OffsetAffector;
using TestSupport::RowOfOffsets;

namespace
{
    // The mark that update sets on a source while it has a binding. It shares the flag word with
    // the kind's own flags, so the tests mask it out to read it.
    constexpr uint CLONED = System::OBJECT_FLAG_CLONED;

    // Compares the handles themselves and resolves neither, so it also works for a handle whose
    // object is gone. The pool is part of the test because objects of two scenes can carry the
    // same id.
    template <typename T>
    bool Same(const ObjectRef<T>& a, const ObjectRef<T>& b)
    {
        return a.m_id == b.m_id && a.m_pool == b.m_pool;
    }

    // Compares with a tolerance, since products of rotations do not come out exact: the cosine of
    // 90 degrees, for one, is a tiny number and not zero. Indices are column first, as glm stores
    // them, so a failure at [3][0] is the x of the translation.
    void ExpectMatrixNear(const glm::mat4& actual, const glm::mat4& expected, const std::string& what)
    {
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                EXPECT_NEAR(actual[c][r], expected[c][r], 1e-5f) << what << " [" << c << "][" << r << "]";
    }

    // Holds one scene and one system, and helpers that build sources and read the clone tables.
    // Table-driven tests call TearDown and SetUp themselves between cases, so both must work any
    // number of times on the same fixture.
    class CloningSystemTest : public ::testing::Test
    {
    public:
        void SetUp() override
        {
            // The shadow map tables are static members of Scene, so a new or cleared scene does
            // not reset them; entries of an earlier test would otherwise still be there.
            Scene::s_shadowMapEntries.clear();
            Scene::s_shadowMapSlots = Scene::ShadowMapSlots();
        }

        void TearDown() override
        {
            // The system goes first, because clearing it destroys its clones in the scene and
            // needs the scene's pools still filled. The other order would leave it with handles to
            // objects already gone.
            m_system.clear();
            m_scene.clear();
            Scene::s_shadowMapEntries.clear();
            Scene::s_shadowMapSlots = Scene::ShadowMapSlots();
        }

        // Writes the world matrix directly, with no parent or local matrix involved, so the
        // position given is exactly where the chain starts.
        ObjectRef<Transform> addTransform(const glm::vec3& position = glm::vec3(0.0f))
        {
            const ObjectRef<Transform> transform = m_scene.createObject<Transform>();
            // An EXPECT and not an ASSERT, as the fatal form returns without a value and does not
            // compile in a function that returns one.
            EXPECT_TRUE(transform.isValid());
            transform.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), position);
            return transform;
        }

        // Sets the transform in a record before creation, so the instance is under its transform
        // from the start; addObject sets it afterwards instead.
        ObjectRef<Instance> addInstance(const ObjectRef<Transform>& transform)
        {
            Instance record;
            record.m_transform = transform;
            const ObjectRef<Instance> instance = m_scene.createObject<Instance>(&record);
            EXPECT_TRUE(instance.isValid());
            return instance;
        }

        // Works for any kind that has an m_transform member and can be created without a record;
        // the tests use it for lights and cameras.
        template <typename T>
        ObjectRef<T> addObject(const ObjectRef<Transform>& transform)
        {
            const ObjectRef<T> object = m_scene.createObject<T>();
            EXPECT_TRUE(object.isValid());
            object.resolve()->m_transform = transform;
            return object;
        }

        // The system owns the affector. The pointer is for changing its offsets, priority or
        // failure between updates, and must not be used after the affector is released or the
        // system cleared.
        OffsetAffector* addAffector(const ObjectRef<Transform>& cloner, std::vector<glm::vec3> offsets)
        {
            OffsetAffector* affector = m_system.addComponent<OffsetAffector>(cloner);
            EXPECT_NE(affector, nullptr);
            if (affector)
                affector->m_offsets = std::move(offsets);
            return affector;
        }

        // Returns a copy, so a test can keep the handles of one update and compare them with those
        // of the next. A missing list and an empty one both give an empty vector; where the
        // difference matters, look in the table. The cloner must still resolve, as its id is read
        // from the object.
        std::vector<ObjectRef<Transform>> cloneTransforms(const ObjectRef<Transform>& cloner)
        {
            const Cloning::Internal::CloneInstanceList* list = m_system.m_cloneTransforms.find(cloner.resolve()->m_id);
            return list ? list->m_transforms : std::vector<ObjectRef<Transform>>();
        }

        // Looks the source up by the id in its object, so the source must be alive. As with
        // cloneTransforms, no binding and a binding without clones look the same here.
        template <typename T>
        static std::vector<ObjectRef<T>> Clones(const SparseArray<Cloning::Internal::CloneBinding<T>>& table,
                                                const ObjectRef<T>& source)
        {
            const auto* binding = table.find(source.resolve()->m_id);
            return binding ? binding->m_clones : std::vector<ObjectRef<T>>();
        }

        // Hands the code back instead of asserting on it, so that a test can also expect a
        // failure.
        ErrorCode update() { return m_system.update(m_scene, 0.0f); }

        Scene m_scene;
        CloningSystem m_system;
    };
}

// The edge cases of a cloner's life, one case a scenario: after its change, what the scene holds.
TEST_F(CloningSystemTest, ClonerLifeTable)
{
    // What a row expects once the second update has run. Sizes count as 0 when the table has no
    // entry.
    struct Result
    {
        size_t cloneTransforms;
        size_t instanceClones;
        // Kept apart from instanceClones because a source can be bound with no clones: that is the
        // row where the chain writes no matrix.
        bool bound;
        // Compared only while the source still resolves, so the value has no effect in the row
        // that destroys it.
        bool marked;
        // What the pools gained or lost over the change's update.
        int transformChange;
        // Counts the source as well as its clones: destroying a source with three clones gives -4,
        // not -3.
        int instanceChange;
    };
    using Change = void (*)(CloningSystemTest& test, ObjectRef<Transform>& cloner, ObjectRef<Instance>& source,
                            OffsetAffector* affector);
    // The change is a plain function pointer, so its lambda cannot capture anything; all it may
    // touch comes in as arguments, the fixture included.
    struct Case
    {
        const char* name;
        // Runs after one update of a cloner at (1, 2, 3) with one instance and an affector that
        // writes three clones; a second update follows.
        Change change;
        Result expected;
    };
    const Case cases[] = {
        {"steady", [](CloningSystemTest&, ObjectRef<Transform>&, ObjectRef<Instance>&, OffsetAffector*) {},
         {3, 3, true, true, 0, 0}},
        {"the chain writes no matrix: clones go, the binding and the mark stay",
         [](CloningSystemTest&, ObjectRef<Transform>&, ObjectRef<Instance>&, OffsetAffector* affector) {
             // The affector stays attached but writes nothing. A cloner with an affector is still
             // a cloner, which is why the source keeps its binding and mark at zero clones.
             affector->m_offsets.clear();
         },
         {0, 0, true, true, -3, -3}},
        {"the last affector is given up: clones and mark go",
         [](CloningSystemTest&, ObjectRef<Transform>&, ObjectRef<Instance>&, OffsetAffector* affector) {
             // With no affector left the transform is no cloner any more, so binding and mark go
             // along with the clones.
             affector->release();
         },
         {0, 0, false, false, -3, -3}},
        {"the source moves to another transform",
         [](CloningSystemTest& test, ObjectRef<Transform>&, ObjectRef<Instance>& source, OffsetAffector*) {
             // The new transform accounts for the +1. The old cloner still has its affector and
             // keeps its three clone transforms, but nothing hangs under it, so the three instance
             // clones go.
             source.resolve()->m_transform = test.addTransform();
         },
         {3, 0, false, false, 1, -3}},
        {"the source is destroyed",
         [](CloningSystemTest& test, ObjectRef<Transform>&, ObjectRef<Instance>& source, OffsetAffector*) {
             // The instance pool loses the source and its three clones, -4 in all, while the clone
             // transforms stay because they depend on the cloner alone.
             test.m_scene.destroyObject(source);
         },
         {3, 0, false, false, 0, -4}},
        {"the cloner is destroyed",
         [](CloningSystemTest& test, ObjectRef<Transform>& cloner, ObjectRef<Instance>&, OffsetAffector*) {
             // The transform pool loses the cloner and its three clone transforms, -4. The source
             // itself survives, so the instance pool loses just the three clones and the source
             // must be found without its mark.
             test.m_scene.destroyObject(cloner);
         },
         {0, 0, false, false, -4, -3}},
        {"the count grows",
         [](CloningSystemTest&, ObjectRef<Transform>&, ObjectRef<Instance>&, OffsetAffector* affector) {
             // From three to five: the pools must gain two each, so the three clones already there
             // are not added a second time.
             affector->m_offsets = RowOfOffsets(5);
         },
         {5, 5, true, true, 2, 2}},
        {"the count shrinks",
         [](CloningSystemTest&, ObjectRef<Transform>&, ObjectRef<Instance>&, OffsetAffector* affector) {
             // From three to one: two clone transforms and two instance clones are destroyed.
             affector->m_offsets = RowOfOffsets(1);
         },
         {1, 1, true, true, -2, -2}},
    };
    for (const Case& c : cases)
    {
        // The fixture is built once for the whole table, so each row first clears what the row
        // before left.
        TearDown();
        SetUp();
        ObjectRef<Transform> cloner = addTransform({1.0f, 2.0f, 3.0f});
        // The ids are taken now because a change may destroy the cloner or the source, after which
        // the handle no longer gives access to the object that holds the id.
        const uint clonerId = cloner.resolve()->m_id;
        ObjectRef<Instance> source = addInstance(cloner);
        const uint sourceId = source.resolve()->m_id;
        OffsetAffector* affector = addAffector(cloner, RowOfOffsets(3));
        ASSERT_EQ(update(), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(cloneTransforms(cloner).size(), 3u) << c.name;
        ASSERT_EQ(Clones(m_system.m_instanceClones, source).size(), 3u) << c.name;
        // Taken after the first update, so the three clones are already counted in and the
        // differences show the change and the second update alone. They are ints because a pool
        // that shrinks would wrap around in unsigned arithmetic.
        const int transformsBefore = int(m_scene.m_transforms.m_count);
        const int instancesBefore = int(m_scene.m_instances.m_count);

        c.change(*this, cloner, source, affector);
        ASSERT_EQ(update(), ERROR_CODE_NONE) << c.name;

        // Searched by the saved id and not through cloneTransforms, which resolves the cloner and
        // would read through a null pointer in the row that destroys it.
        const Cloning::Internal::CloneInstanceList* list = m_system.m_cloneTransforms.find(clonerId);
        const auto* binding = m_system.m_instanceClones.find(sourceId);
        EXPECT_EQ(list ? list->m_transforms.size() : 0, c.expected.cloneTransforms) << c.name;
        EXPECT_EQ(binding ? binding->m_clones.size() : 0, c.expected.instanceClones) << c.name;
        EXPECT_EQ(binding != nullptr, c.expected.bound) << c.name;
        // A destroyed source has no flags left to read, so its row skips the check.
        if (const Instance* instance = source.resolve())
        {
            EXPECT_EQ((instance->m_flags & CLONED) != 0, c.expected.marked) << c.name;
        }
        EXPECT_EQ(int(m_scene.m_transforms.m_count) - transformsBefore, c.expected.transformChange) << c.name;
        EXPECT_EQ(int(m_scene.m_instances.m_count) - instancesBefore, c.expected.instanceChange) << c.name;
    }
}

// Clone k carries matrix k of the chain, which starts from the cloner's world matrix; each
// clone instance is a copy of the source under its clone transform, without the mark.
TEST_F(CloningSystemTest, ClonesCarryTheChainsMatricesAndCopyTheirSource)
{
    const ObjectRef<Transform> cloner = addTransform({1.0f, 2.0f, 3.0f});
    const ObjectRef<Mesh> mesh = m_scene.createObject<Mesh>();
    const ObjectRef<Instance> source = addInstance(cloner);
    source.resolve()->m_mesh = mesh;
    // Set before the update, which then adds the mark to the source; the clones below must have
    // exactly these two flags.
    source.resolve()->m_flags = Instance::INSTANCE_FLAG_SHADOW_CASTER | Instance::INSTANCE_FLAG_UNLINKED;
    // The offsets are relative to the cloner at (1, 2, 3): (5, 0, 0) gives (6, 2, 3) and (0, 0,
    // -7) gives (1, 2, -4). The zero offset shows that the first clone stands on the cloner
    // itself.
    addAffector(cloner, {{0, 0, 0}, {5, 0, 0}, {0, 0, -7}});
    ASSERT_EQ(update(), ERROR_CODE_NONE);

    const std::vector<ObjectRef<Transform>> transforms = cloneTransforms(cloner);
    const std::vector<ObjectRef<Instance>> clones = Clones(m_system.m_instanceClones, source);
    ASSERT_EQ(transforms.size(), 3u);
    ASSERT_EQ(clones.size(), 3u);
    const glm::vec3 positions[] = {{1, 2, 3}, {6, 2, 3}, {1, 2, -4}};
    for (uint k = 0; k < 3; ++k)
    {
        ExpectMatrixNear(transforms[k].resolve()->m_worldMatrix, glm::translate(glm::mat4(1.0f), positions[k]),
                         "clone transform " + std::to_string(k));
        const Instance* clone = clones[k].resolve();
        ASSERT_NE(clone, nullptr);
        EXPECT_TRUE(Same(clone->m_transform, transforms[k])) << k;
        EXPECT_TRUE(Same(clone->m_mesh, mesh)) << k;
        EXPECT_EQ(clone->m_flags, Instance::INSTANCE_FLAG_SHADOW_CASTER | Instance::INSTANCE_FLAG_UNLINKED) << k;
        // The id must not be copied with the other fields, or lookups by id would confuse the
        // clone with its source.
        EXPECT_NE(clone->m_id, source.resolve()->m_id) << k;
    }
    EXPECT_EQ(source.resolve()->m_flags & CLONED, CLONED);
    // Used without a null check: the ASSERT on three clones above has already shown that the
    // source has a binding.
    const auto* binding = m_system.m_instanceClones.find(source.resolve()->m_id);
    EXPECT_TRUE(Same(binding->m_source, source));
    EXPECT_TRUE(Same(binding->m_cloner, cloner));
}

// A camera clone copies the view and lens, a light clone the light and its shadow settings; both
// lose the mark and hang under their clone transform.
TEST_F(CloningSystemTest, CamerasAndLightsCopyTheirFields)
{
    const ObjectRef<Transform> cloner = addTransform();
    const ObjectRef<Camera> camera = addObject<Camera>(cloner);
    Camera& cameraSource = *camera.resolve();
    cameraSource.m_cameraType = Camera::TYPE_ORTHOGRAPHIC;
    // The mark is set by hand before any update, so the clone must drop it even if the source had
    // it from the start.
    cameraSource.m_flags = Camera::CAMERA_FLAG_JITTERED | CLONED;
    cameraSource.m_eye = {1, 2, 3};
    cameraSource.m_center = {4, 5, 6};
    cameraSource.m_up = {0, 0, 1};
    cameraSource.m_aspect = 2.0f;
    cameraSource.m_fovY = 0.5f;
    cameraSource.m_near = 0.25f;
    cameraSource.m_far = 300.0f;
    const ObjectRef<Light> light = addObject<Light>(cloner);
    // This reference is read again after the update, so the test needs the light's record to stay
    // in place while clones are added to the same pool.
    Light& lightSource = *light.resolve();
    lightSource.m_lightType = Light::TYPE_SPOT;
    lightSource.m_flags = Light::LIGHT_FLAG_SHADOW_CASTER;
    lightSource.m_spotInnerAngle = 0.2f;
    lightSource.m_spotOuterAngle = 0.4f;
    lightSource.m_innerRadius = 2.0f;
    lightSource.m_outerRadius = 9.0f;
    lightSource.m_color = {3, 2, 1};
    lightSource.m_localMatrix = glm::translate(glm::mat4(1.0f), {0, 1, 0});
    lightSource.m_shadowMapSize = 512;
    lightSource.m_shadowMapSplit = 0.5f;
    lightSource.m_shadowMapDepthOffset = 2.0f;
    addAffector(cloner, RowOfOffsets(2));
    ASSERT_EQ(update(), ERROR_CODE_NONE);

    const std::vector<ObjectRef<Transform>> transforms = cloneTransforms(cloner);
    const std::vector<ObjectRef<Camera>> cameras = Clones(m_system.m_cameraClones, camera);
    const std::vector<ObjectRef<Light>> lights = Clones(m_system.m_lightClones, light);
    ASSERT_EQ(cameras.size(), 2u);
    ASSERT_EQ(lights.size(), 2u);
    for (uint k = 0; k < 2; ++k)
    {
        // Exact comparison is right for the floats here, as the values are copied and not
        // computed.
        const Camera& c = *cameras[k].resolve();
        EXPECT_EQ(c.m_cameraType, Camera::TYPE_ORTHOGRAPHIC);
        EXPECT_EQ(c.m_flags, uint(Camera::CAMERA_FLAG_JITTERED));
        EXPECT_EQ(c.m_eye, glm::vec3(1, 2, 3));
        EXPECT_EQ(c.m_center, glm::vec3(4, 5, 6));
        EXPECT_EQ(c.m_up, glm::vec3(0, 0, 1));
        EXPECT_EQ(c.m_aspect, 2.0f);
        EXPECT_EQ(c.m_fovY, 0.5f);
        EXPECT_EQ(c.m_near, 0.25f);
        EXPECT_EQ(c.m_far, 300.0f);
        EXPECT_TRUE(Same(c.m_transform, transforms[k]));

        const Light& l = *lights[k].resolve();
        EXPECT_EQ(l.m_lightType, Light::TYPE_SPOT);
        EXPECT_EQ(l.m_flags, uint(Light::LIGHT_FLAG_SHADOW_CASTER));
        EXPECT_EQ(l.m_spotInnerAngle, 0.2f);
        EXPECT_EQ(l.m_spotOuterAngle, 0.4f);
        EXPECT_EQ(l.m_innerRadius, 2.0f);
        EXPECT_EQ(l.m_outerRadius, 9.0f);
        EXPECT_EQ(l.m_color, glm::vec3(3, 2, 1));
        EXPECT_EQ(l.m_localMatrix, lightSource.m_localMatrix);
        EXPECT_EQ(l.m_shadowMapSize, 512u);
        EXPECT_EQ(l.m_shadowMapSplit, 0.5f);
        EXPECT_EQ(l.m_shadowMapDepthOffset, 2.0f);
        EXPECT_TRUE(Same(l.m_transform, transforms[k]));
    }
    // Dropping the mark on the clones must not drop it on the sources.
    EXPECT_EQ(camera.resolve()->m_flags & CLONED, CLONED);
    EXPECT_EQ(light.resolve()->m_flags & CLONED, CLONED);
}

// Affectors run by priority, each on what the one before wrote, whatever order they were
// attached in; the chain applies the first affector's matrix nearest the cloner.
TEST_F(CloningSystemTest, TheChainRunsByPriority)
{
    const ObjectRef<Transform> cloner = addTransform({0.0f, 1.0f, 0.0f});
    const ObjectRef<Instance> source = addInstance(cloner);
    // A turn about y and a stretch along x do not commute, and neither commutes with the offsets,
    // so running the affectors in a wrong order gives different matrices.
    const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(0, 1, 0));
    const glm::mat4 stretch = glm::scale(glm::mat4(1.0f), glm::vec3(2.0f, 1.0f, 1.0f));
    // Attached in the order third, first, second, so the order of attachment cannot pass for the
    // order of priority.
    TransformAffector* third = m_system.addComponent<TransformAffector>(cloner);
    OffsetAffector* first = addAffector(cloner, RowOfOffsets(2));
    TransformAffector* second = m_system.addComponent<TransformAffector>(cloner);
    ASSERT_TRUE(third && second);
    // Lower priorities run first, and negative ones are allowed: -1, then 0.5, then 7.
    first->m_priority = -1.0f;
    second->m_matrix = turn;
    second->m_priority = 0.5f;
    third->m_matrix = stretch;
    third->m_priority = 7.0f;
    ASSERT_EQ(update(), ERROR_CODE_NONE);

    // One entry of 1: the affector ran once in this update, and its input was the single matrix of
    // the cloner.
    EXPECT_EQ(first->m_inputSizes, std::vector<size_t>{1}) << "the first affector sees the cloner alone";
    const std::vector<ObjectRef<Transform>> transforms = cloneTransforms(cloner);
    ASSERT_EQ(transforms.size(), 2u);
    const glm::mat4 world = glm::translate(glm::mat4(1.0f), {0.0f, 1.0f, 0.0f});
    // Clone 1 must end up at (1, 1, 0), since turn and stretch stand to the right of the offset
    // and leave the translation alone. Had the turn been applied before the offset, the step along
    // x would point along -z and the clone would be at (0, 1, -1).
    for (uint k = 0; k < 2; ++k)
        ExpectMatrixNear(transforms[k].resolve()->m_worldMatrix,
                         glm::translate(world, glm::vec3(float(k), 0, 0)) * turn * stretch,
                         "clone " + std::to_string(k));
    EXPECT_EQ(Clones(m_system.m_instanceClones, source).size(), 2u);
}

// A failing affector ends the update with its code and its step named; what it left in the
// chain's lists does not reach the next update.
TEST_F(CloningSystemTest, AFailingAffectorEndsTheUpdate)
{
    const ObjectRef<Transform> cloner = addTransform();
    const ObjectRef<Instance> source = addInstance(cloner);
    OffsetAffector* affector = addAffector(cloner, RowOfOffsets(4));
    // The affector returns this code from its step, and update must pass on the same code.
    affector->m_failure = ERROR_CODE_INVALID_DATA;
    LogCapture log;
    EXPECT_EQ(update(), ERROR_CODE_INVALID_DATA);
    // The log quotes the failing call as it is written in the system, so rewording that expression
    // there changes this text. It also shows the two lists at work: step i reads list i & 1 and
    // writes the other.
    EXPECT_EQ(log.count("`(*it2).clone(scene, clones[i & 1], clones[(i + 1) & 1])' failed (0x4: "), 1u);
    EXPECT_TRUE(cloneTransforms(cloner).empty());

    affector->m_failure = ERROR_CODE_NONE;
    // Fewer offsets than before, so matrices left over from the failed run would show up as a
    // wrong count.
    affector->m_offsets = RowOfOffsets(2);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    // The last entry belongs to the update just made. More than 1 here would mean that the failed
    // run's matrices were still in the input list.
    EXPECT_EQ(affector->m_inputSizes.back(), 1u) << "the chain starts from the cloner alone";
    EXPECT_EQ(cloneTransforms(cloner).size(), 2u);
    EXPECT_EQ(Clones(m_system.m_instanceClones, source).size(), 2u);
}

// Two cloners keep separate bindings; sources of every kind are found however many there are,
// and all of them, on the thread pool as on the caller alone.
TEST_F(CloningSystemTest, ClonersKeepTheirOwnSources)
{
    // With 0 no pool is created and the caller does all the work; with 4 the search may be shared
    // out. Both must give the same bindings.
    for (const uint threads : {0u, 4u})
    {
        TearDown();
        SetUp();
        if (threads != 0)
        {
            ASSERT_EQ(ThreadPool::Create(threads), ERROR_CODE_NONE);
        }
        const ObjectRef<Transform> a = addTransform({-5, 0, 0});
        const ObjectRef<Transform> b = addTransform({5, 0, 0});
        const ObjectRef<Transform> plain = addTransform();
        std::vector<ObjectRef<Instance>> underA;
        // Sources under the cloner alternate with instances under a plain transform, so matches
        // are spread over the whole instance pool and any part of the search has to both find and
        // skip.
        for (int i = 0; i < 300; ++i)
        {
            underA.push_back(addInstance(a));
            addInstance(plain);
        }
        const ObjectRef<Instance> underB = addInstance(b);
        const ObjectRef<Light> lightB = addObject<Light>(b);
        addAffector(a, RowOfOffsets(2));
        addAffector(b, RowOfOffsets(3));
        ASSERT_EQ(update(), ERROR_CODE_NONE);
        ThreadPool::Destroy();

        const std::string name = threads ? "pool" : "caller";
        // 300 under the first cloner and one under the second; the 300 under the plain transform
        // get no binding.
        EXPECT_EQ(m_system.m_instanceClones.m_count, 301u) << name;
        std::set<uint> seen;
        for (const ObjectRef<Instance>& source : underA)
        {
            const auto* binding = m_system.m_instanceClones.find(source.resolve()->m_id);
            ASSERT_NE(binding, nullptr) << name;
            EXPECT_TRUE(Same(binding->m_cloner, a)) << name;
            ASSERT_EQ(binding->m_clones.size(), 2u) << name;
            for (uint k = 0; k < 2; ++k)
            {
                EXPECT_TRUE(Same(binding->m_clones[k].resolve()->m_transform, cloneTransforms(a)[k])) << name;
                // A set, so an object handed out for two sources counts once and the total falls
                // short of 300 * 2 = 600.
                seen.insert(binding->m_clones[k].m_id);
            }
        }
        EXPECT_EQ(seen.size(), 600u) << name << ": every clone is its own object";
        EXPECT_TRUE(Same(m_system.m_instanceClones.find(underB.resolve()->m_id)->m_cloner, b)) << name;
        EXPECT_EQ(Clones(m_system.m_instanceClones, underB).size(), 3u) << name;
        EXPECT_EQ(Clones(m_system.m_lightClones, lightB).size(), 3u) << name;
        // 601 sources (300 + 300 + 1), 600 clones for the first cloner and 3 for the second.
        EXPECT_EQ(m_scene.m_instances.m_count, 601u + 600u + 3u) << name;
    }
}

// A frame whose count did not change makes and destroys nothing: the same objects carry the new
// matrices and copied fields.
TEST_F(CloningSystemTest, ASteadyFrameCreatesAndDestroysNothing)
{
    const ObjectRef<Transform> cloner = addTransform();
    const ObjectRef<Instance> source = addInstance(cloner);
    const ObjectRef<Light> light = addObject<Light>(cloner);
    const ObjectRef<Camera> camera = addObject<Camera>(cloner);
    addAffector(cloner, RowOfOffsets(4));
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    // These are copies of the handles, which the second update cannot change, so they can be
    // compared with what the tables hold afterwards.
    const auto transforms = cloneTransforms(cloner);
    const auto instances = Clones(m_system.m_instanceClones, source);
    const auto lights = Clones(m_system.m_lightClones, light);
    const auto cameras = Clones(m_system.m_cameraClones, camera);

    // Changes values but not the count: the cloner moves up by 3 and the light gets another
    // colour, so reuse of the objects can be told from an update that did nothing.
    cloner.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), {0, 3, 0});
    light.resolve()->m_color = glm::vec3(0.5f);
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    // Compares ids and pools in order, so the same objects in another order would also fail.
    const auto sameHandles = [](const auto& a, const auto& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
                   return x.m_id == y.m_id && x.m_pool == y.m_pool;
               });
    };
    EXPECT_TRUE(sameHandles(cloneTransforms(cloner), transforms));
    EXPECT_TRUE(sameHandles(Clones(m_system.m_instanceClones, source), instances));
    EXPECT_TRUE(sameHandles(Clones(m_system.m_lightClones, light), lights));
    EXPECT_TRUE(sameHandles(Clones(m_system.m_cameraClones, camera), cameras));
    // The cloner and its four clones; the source and its four clones give the same number for
    // instances.
    EXPECT_EQ(m_scene.m_transforms.m_count, 5u);
    EXPECT_EQ(m_scene.m_instances.m_count, 5u);
    // Read through the handles from the first update. The last clone has offset 3 along x and the
    // cloner is now at y = 3, which gives (3, 3, 0).
    EXPECT_EQ(transforms[3].resolve()->m_worldMatrix[3], glm::vec4(3, 3, 0, 1));
    EXPECT_EQ(lights[3].resolve()->m_color, glm::vec3(0.5f));
}

// Past what the pools hold, the leading matrices are kept in order and the cut is logged once;
// no creation is tried and refused every frame.
TEST_F(CloningSystemTest, CountsPastThePoolsAreCappedOnce)
{
    const struct
    {
        const char* name;
        uint instanceSources;
        uint lightSources;
        // Every source needs one object per clone, so a pool's free places are divided by the
        // sources that share it, and the tightest pool decides. Two instances: (32768 - 2) / 2 =
        // 16383. Three lights: (32768 - 3) / 3 = 10921, rounded down, which is less than the one
        // instance would allow.
        size_t expected;
    } cases[] = {
        // 32768 transforms, one the cloner's.
        {"transforms", 0, 0, 32767},
        {"one instance", 1, 0, 32767},
        {"two instances share the instance pool", 2, 0, 16383},
        {"an instance and three lights", 1, 3, 10921},
    };
    // Covers all cases and frames together. The first two cases are both cut at 32767, in two
    // frames each, and still the warning below may appear just once.
    LogCapture log;
    for (const auto& c : cases)
    {
        TearDown();
        SetUp();
        const ObjectRef<Transform> cloner = addTransform();
        std::vector<ObjectRef<Instance>> instances;
        for (uint i = 0; i < c.instanceSources; ++i)
            instances.push_back(addInstance(cloner));
        for (uint i = 0; i < c.lightSources; ++i)
            addObject<Light>(cloner);
        // More than any of the pools can take, so every case is capped.
        addAffector(cloner, RowOfOffsets(40000));
        // The second frame asks for the same 40000 again and must end with the same clones, not
        // fewer or more.
        for (int frame = 0; frame < 2; ++frame)
        {
            ASSERT_EQ(update(), ERROR_CODE_NONE) << c.name;
            const std::vector<ObjectRef<Transform>> transforms = cloneTransforms(cloner);
            ASSERT_EQ(transforms.size(), c.expected) << c.name;
            // Samples the first two clones and the last one kept. Matrix k has x = k, so a cut
            // that dropped leading matrices or changed their order shows at once.
            for (const size_t k : {size_t(0), size_t(1), c.expected - 1})
                EXPECT_EQ(transforms[k].resolve()->m_worldMatrix[3], glm::vec4(float(k), 0, 0, 1)) << c.name << k;
            for (const ObjectRef<Instance>& instance : instances)
                EXPECT_EQ(Clones(m_system.m_instanceClones, instance).size(), c.expected) << c.name;
        }
    }
    // None of the pools ever refused a creation, so the cap is worked out before the objects are
    // made.
    EXPECT_EQ(log.count("Unable to create object"), 0u);
    EXPECT_EQ(log.count("Warning: a cloner asks for 40000 clones and the scene holds 32767; the rest are dropped"), 1u);
}

// A binding table that cannot grow skips its source for the frame, logged once; the source is
// cloned once the table can take it.
TEST_F(CloningSystemTest, ABindingTableThatCannotGrowSkipsTheSource)
{
    // The instance and light tables have records of one size; the camera table is smaller.
    static const size_t s_tableSize = CloningSystem::CAPACITY * sizeof(Cloning::Internal::CloneBinding<Instance>);
    // The allocator tells the tables apart by their size in bytes alone. This keeps one size
    // standing for both the instance and the light table.
    static_assert(sizeof(Cloning::Internal::CloneBinding<Instance>) == sizeof(Cloning::Internal::CloneBinding<Light>));
    // Static, because a member function of a local struct cannot use the automatic variables of
    // the function around it.
    static bool s_failing = false;
    // Refuses the instance and light tables by size at any time, and every request while s_failing
    // is set. The camera table gets its memory when the system is constructed.
    struct RefusingAllocator
    {
        static void* Allocate(size_t bytes)
        {
            return s_failing || bytes == s_tableSize ? nullptr : std::malloc(bytes);
        }
    };
    // The allocation function is global, so it is swapped just around the calls under test and put
    // back straight after; the scene and the test's own objects must go on getting memory.
    const Memory::AllocateFunction saved = Memory::g_allocate;
    LogCapture log;
    Memory::g_allocate = RefusingAllocator::Allocate;
    // Optional, so that the constructor, which allocates the tables, runs at a chosen point
    // between the two swaps.
    std::optional<CloningSystem> system;
    system.emplace();
    Memory::g_allocate = saved;
    // One refusal for the instance table and one for the light table; a capacity of 0 then forces
    // both to grow at their first source.
    EXPECT_EQ(log.count("Unable to allocate the sparse array memory"), 2u);
    ASSERT_EQ(system->m_instanceClones.m_capacity, 0u);
    ASSERT_EQ(system->m_lightClones.m_capacity, 0u);

    const ObjectRef<Transform> cloner = addTransform();
    const ObjectRef<Instance> source = addInstance(cloner);
    const ObjectRef<Light> light = addObject<Light>(cloner);
    const ObjectRef<Camera> camera = addObject<Camera>(cloner);
    system->addComponent<OffsetAffector>(cloner)->m_offsets = RowOfOffsets(2);
    // Two frames with the same refusal, to show that the source is tried again without being
    // logged again.
    for (int frame = 0; frame < 2; ++frame)
    {
        s_failing = true;
        Memory::g_allocate = RefusingAllocator::Allocate;
        const ErrorCode code = system->update(m_scene, 0.0f);
        Memory::g_allocate = saved;
        s_failing = false;
        // A table that cannot grow is not a failure of the update: the code is still success, and
        // the other kinds are still cloned.
        ASSERT_EQ(code, ERROR_CODE_NONE);
        // The sources must stay unmarked. A marked source gives way to its clones when they are
        // gathered, so one marked without clones would vanish.
        EXPECT_EQ(source.resolve()->m_flags & CLONED, 0u) << "frame " << frame;
        EXPECT_EQ(light.resolve()->m_flags & CLONED, 0u) << "frame " << frame;
        EXPECT_EQ(system->m_instanceClones.m_count + system->m_lightClones.m_count, 0u) << "frame " << frame;
        // The camera table has had its memory since construction and takes the binding without
        // growing.
        EXPECT_EQ(system->m_cameraClones.find(camera.resolve()->m_id)->m_clones.size(), 2u) << "frame " << frame;
    }
    // Once per kind.
    EXPECT_EQ(log.count("a clone table cannot grow"), 2u);
    // The message names the kind; the other of the two is for the light.
    EXPECT_EQ(log.count("of kind `Instance' is not cloned"), 1u);
    // The array's own message would come every frame, so it must not appear; the system's message
    // takes its place.
    EXPECT_EQ(log.count("Unable to grow the sparse array"), 0u);

    // With the normal allocator back, the same system grows both tables and clones the sources
    // that it skipped.
    ASSERT_EQ(system->update(m_scene, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(source.resolve()->m_flags & CLONED, CLONED);
    EXPECT_EQ(system->m_instanceClones.find(source.resolve()->m_id)->m_clones.size(), 2u);
    EXPECT_EQ(system->m_lightClones.find(light.resolve()->m_id)->m_clones.size(), 2u);
    system->clear();
}

// The camera table grows to the larger of the id + 1 and half again its capacity.
TEST_F(CloningSystemTest, TheCameraTableGrowsForLargeIds)
{
    // Id 2047 is the last to fit 2048 slots. Id 2048 grows the table to 3073, just past half again
    // its size (3072). Id 3072 needs 3073 slots as well, and for 5000 the id decides: 5001.
    const struct
    {
        uint id;
        uint capacity;
    } cases[] = {{2047, 2048}, {2048, 3073}, {3072, 3073}, {5000, 5001}};
    for (const auto& c : cases)
    {
        TearDown();
        SetUp();
        // A new system for each case, so that the table starts from its initial capacity and not
        // from what the case before grew it to.
        std::optional<CloningSystem> system;
        system.emplace();
        const ObjectRef<Transform> cloner = addTransform();
        const ObjectRef<Camera> camera = addObject<Camera>(cloner);
        // An id past the scene's own index space stands for one handed out by a larger space.
        const uint realId = camera.resolve()->m_id;
        // The system files a binding under the id in the object, so changing that field is enough
        // to make the table grow. The handle is left as it was and still finds the camera.
        camera.resolve()->m_id = c.id;
        system->addComponent<OffsetAffector>(cloner);
        ASSERT_EQ(system->update(m_scene, 0.0f), ERROR_CODE_NONE);
        EXPECT_EQ(system->m_cameraClones.m_capacity, c.capacity) << c.id;
        ASSERT_NE(system->m_cameraClones.find(c.id), nullptr) << c.id;
        // The affector was given no offsets here and writes one matrix as it comes, hence one
        // clone.
        EXPECT_EQ(system->m_cameraClones.find(c.id)->m_clones.size(), 1u) << c.id;
        // Cleared while the camera still has the large id, under which its binding is filed; the
        // real id is put back before the scene is torn down.
        system->clear();
        camera.resolve()->m_id = realId;
    }
}

// Another scene releases every clone of the first; clearing releases affectors and clones and
// leaves the sources' marks.
TEST_F(CloningSystemTest, AnotherSceneOrAClearReleasesTheClones)
{
    const ObjectRef<Transform> cloner = addTransform();
    const ObjectRef<Instance> source = addInstance(cloner);
    const ObjectRef<Light> light = addObject<Light>(cloner);
    addAffector(cloner, RowOfOffsets(3));
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    // Read before the scene changes, since the clone is gone afterwards and its id could no longer
    // be looked up.
    const uint cloneLightId = Clones(m_system.m_lightClones, light)[0].resolve()->m_id;
    // Gives the clone an entry in the static shadow map table, so that the check below can show
    // that releasing a light clone removes its entry too.
    Scene::RequestShadowMap(cloneLightId);

    Scene other;
    ASSERT_EQ(m_system.update(other, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(m_system.m_scene, &other);
    // What remains in the first scene are the originals: the cloner, one instance and one light.
    EXPECT_EQ(m_scene.m_transforms.m_count, 1u);
    EXPECT_EQ(m_scene.m_instances.m_count, 1u);
    EXPECT_EQ(m_scene.m_lights.m_count, 1u);
    EXPECT_EQ(Scene::s_shadowMapEntries.find(cloneLightId), nullptr);
    // The other scene holds no source under the cloner: it gets clone transforms only.
    EXPECT_EQ(m_system.m_instanceClones.m_count + m_system.m_lightClones.m_count, 0u);
    EXPECT_EQ(other.m_instances.m_count + other.m_lights.m_count, 0u);
    // Releasing the clones does not take the mark off the source, so the mark alone does not prove
    // that clones exist.
    EXPECT_EQ(source.resolve()->m_flags & CLONED, CLONED);

    // Back in the first scene the clones are made again, from the same affector, which the change
    // of scene did not release.
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(Clones(m_system.m_instanceClones, source).size(), 3u);
    m_system.clear();
    // Clearing goes further than a change of scene: the affectors go as well and the system
    // forgets its scene.
    EXPECT_EQ(m_system.m_componentLists.m_count, 0u);
    EXPECT_EQ(m_system.m_scene, nullptr);
    EXPECT_EQ(m_scene.m_transforms.m_count, 1u);
    EXPECT_EQ(m_scene.m_instances.m_count, 1u);
    EXPECT_EQ(source.resolve()->m_flags & CLONED, CLONED);
}

// Gathering through the system: a marked source gives way to its live clones; the finders give
// nothing for a source without clones or without a system.
TEST_F(CloningSystemTest, GatheringFindsTheClones)
{
    const ObjectRef<Transform> cloner = addTransform();
    const ObjectRef<Instance> source = addInstance(cloner);
    const ObjectRef<Instance> other = addInstance(addTransform());
    const ObjectRef<Light> light = addObject<Light>(cloner);
    addAffector(cloner, RowOfOffsets(2));
    ASSERT_EQ(update(), ERROR_CODE_NONE);
    EXPECT_EQ(m_system.m_cloningSystem, &m_system);

    // The unmarked instance comes first, so the result shows both that it is passed through and
    // that the clones follow in their own order: two entries less the source plus two clones make
    // three.
    std::vector<ObjectRef<Instance>> instances = {other, source};
    System::GatherClones(m_system, instances);
    const auto clones = Clones(m_system.m_instanceClones, source);
    ASSERT_EQ(instances.size(), 3u);
    EXPECT_TRUE(Same(instances[0], other));
    EXPECT_TRUE(Same(instances[1], clones[0]));
    EXPECT_TRUE(Same(instances[2], clones[1]));
    std::vector<ObjectRef<Light>> lights = {light};
    System::GatherClones(m_system, lights);
    EXPECT_EQ(lights.size(), 2u);

    // Four ways to ask: an instance without a binding, no system at all, a source with two clones,
    // and the id that stands for no object. The three without clones give an empty range and not
    // an error.
    EXPECT_EQ(Cloning::FindClones<Instance>(&m_system, other.resolve()->m_id).size(), 0u);
    EXPECT_EQ(Cloning::FindClones<Instance>(nullptr, source.resolve()->m_id).size(), 0u);
    EXPECT_EQ(Cloning::FindClones<Light>(&m_system, light.resolve()->m_id).size(), 2u);
    EXPECT_EQ(Cloning::FindClones<Light>(&m_system, ObjectBase::NO_ID).size(), 0u);
}

// The sources found for a cloner of a scene that is gone are not read again when a later scene
// has more objects to search (the sanitizer build sees such a read).
TEST(CloningSystemScenes, ASceneThatIsGoneLeavesNoHandleBehind)
{
    // Few sources first, then many. Scene and system are both new in each pass, so a handle left
    // from the first could only be kept outside them, and the larger second search is what would
    // reach it.
    for (const uint sources : {2u, 64u})
    {
        // On the heap, so that the second scene is not made where the first one was.
        const auto owner = std::make_unique<Scene>();
        Scene& scene = *owner;
        CloningSystem system;
        const ObjectRef<Transform> cloner = scene.createObject<Transform>();
        for (uint i = 0; i < sources; ++i)
        {
            Instance record;
            record.m_transform = cloner;
            scene.createObject<Instance>(&record);
        }
        // Left with its default offsets; the clones do not matter here, just the search for the
        // sources.
        system.addComponent<OffsetAffector>(cloner);
        ASSERT_EQ(system.update(scene, 0.0f), ERROR_CODE_NONE) << sources;
        EXPECT_EQ(system.m_instanceClones.m_count, sources);
        // Clears while the scene still exists. Being declared after the scene, the system is also
        // destroyed before it.
        system.clear();
    }
}
