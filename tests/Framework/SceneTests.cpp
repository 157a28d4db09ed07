/*
 * Exercises Scene as the owner of one pool per object kind: creation, lookup through handles,
 * destruction, attributes, callbacks, and the node trees of animations. A handle joins a pool
 * pointer with an id that has a generation in its upper 16 bits and a slot in its lower 16; the
 * slot leads to a position in a dense array, which changes when records move. An object's own m_id
 * is a separate number from a list shared by the scenes. These lists, the scene list and the node
 * tables are static, so tests compare them with their earlier state or clean up what they added.
 */
#include "Scene.h"

#include "ContainerTestSupport.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using TestSupport::LogCapture;
using TestSupport::ScopedAllocator;

namespace
{
    // The state of a kind's global index list, to compare before and after.
    template <typename T>
    std::vector<int> IndexListState()
    {
        // Copies the links and puts the head last. An index that stays taken, or free indices in
        // another order, makes two copies differ, which a plain count of free entries could miss.
        const FreeIndexList& list = Scene::GetFreeIndexList<T>();
        std::vector<int> state(list.m_next, list.m_next + list.m_capacity);
        state.push_back(int(list.m_head));
        return state;
    }

    // An entry of m_next is either a link to another free index or the TAKEN mark, so counting the
    // marks counts the indices in use. The number covers objects of other living scenes too, hence
    // callers look at differences.
    template <typename T>
    uint TakenIndexCount()
    {
        const FreeIndexList& list = Scene::GetFreeIndexList<T>();
        uint taken = 0;
        for (uint i = 0; i < list.m_capacity; ++i)
            taken += list.m_next[i] == FreeIndexList::TAKEN;
        return taken;
    }

    // Stores by type hash, then handle id, then key; the missing levels are created by operator[].
    // The outer key is the handle's id and not the object's m_id, so a slot that is reused with a
    // new generation does not find the old attributes.
    template <typename T>
    void SetAttribute(Scene& scene, const ObjectRef<T>& handle, int key, const char* text)
    {
        scene.m_attributes[TypeRecordOf<T>().m_hash][handle.m_id][key] = text;
    }

    // Records each destruction callback: the object's id and the attributes it was given.
    struct CallbackLog
    {
        struct Call
        {
            uint id;
            bool hadAttributeMap;
            std::string name;
            void* userData;
        };
        // The callback is a plain function without an object to store into, so the calls are
        // gathered in a static list. It keeps the calls of earlier tests, which is why a test
        // clears it before use.
        static inline std::vector<Call> s_calls;

        // The cast from void* relies on ObjectBase lying at the start of the record. The object
        // has to be readable still when the callback runs. The name is copied, because the scene
        // drops its attributes along with the object.
        static void Record(void* object, const Scene::AttributeMap* attributes, void* userData)
        {
            Call call{static_cast<ObjectBase*>(object)->m_id, attributes != nullptr, "", userData};
            if (attributes)
            {
                const auto name = attributes->find(Scene::ATTRIBUTE_NAME);
                if (name != attributes->end())
                    call.name = name->second;
            }
            s_calls.push_back(call);
        }
    };

    // Compares bits without a tolerance, so even 0.0 and -0.0 count as different. That suits
    // matrices that should be exactly the identity.
    bool SameMatrix(const glm::mat4& a, const glm::mat4& b)
    {
        return std::memcmp(&a, &b, sizeof(a)) == 0;
    }
}

TEST(Scene, FirstObjectsOfAFreshPoolTakeSlotsInOrderAtGenerationOne)
{
    Scene scene;
    const ObjectRef<Camera> first = scene.createObject<Camera>();
    const ObjectRef<Camera> second = scene.createObject<Camera>();
    // 65536 is 1 << 16, which means generation 1 and slot 0; the next handle has slot 1. As
    // generations start at 1, the id 0 is free to mean an empty handle.
    EXPECT_EQ(first.m_id, 65536u);
    EXPECT_EQ(second.m_id, 65537u);
    EXPECT_EQ(first.m_pool, &scene.m_cameras);
    // The objects' own ids come from the shared list, where other scenes may hold some, so they
    // are checked for being valid and distinct, not for fixed numbers.
    EXPECT_NE(first.resolve()->m_id, ObjectBase::NO_ID);
    EXPECT_NE(first.resolve()->m_id, second.resolve()->m_id);
}

TEST(Scene, StaleHandleStopsResolvingAndStaysStaleAfterItsSlotIsReused)
{
    Scene scene;
    std::vector<ObjectRef<Sky>> skies;
    // Four skies fill the pool, so the slot that the next creation gets is certain.
    for (int i = 0; i < 4; ++i)
        skies.push_back(scene.createObject<Sky>());
    const ObjectRef<Sky> stale = skies[1];
    scene.destroyObject(skies[1]);
    EXPECT_EQ(stale.resolve(), nullptr);

    // The pool is full but for slot 1, so the new sky must take it again.
    const ObjectRef<Sky> reused = scene.createObject<Sky>();
    // Generation 2, slot 1. The stale handle is 0x10001, with the same slot but generation 1, and
    // this difference is what keeps it from resolving to the new sky.
    EXPECT_EQ(reused.m_id, 0x20001u);
    EXPECT_EQ(stale.resolve(), nullptr);
    ASSERT_NE(reused.resolve(), nullptr);
    for (int i : {0, 2, 3})
        EXPECT_NE(skies[i].resolve(), nullptr) << "sky " << i;
}

TEST(Scene, FullPoolFailsWithCodeSevenAndLeavesTheIndexListUnchanged)
{
    Scene scene;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(scene.createObject<Sky>().isValid());
    // The pool is full while the shared list may still have free indices. A failed creation that
    // kept its index would use up one for good, and comparing the list before and after shows
    // that.
    const std::vector<int> before = IndexListState<Sky>();

    LogCapture log;
    const ObjectRef<Sky> fifth = scene.createObject<Sky>();
    // A failed creation returns the empty handle, with id 0 and no pool, and leaves the count at
    // 4.
    EXPECT_EQ(fifth.m_id, 0u);
    EXPECT_EQ(fifth.m_pool, nullptr);
    EXPECT_EQ(scene.m_skies.m_count, 4u);
    EXPECT_EQ(IndexListState<Sky>(), before);
    EXPECT_EQ(log.count("Unable to create object of type `Sky' (0x7: Out of memory)"), 1u);
}

TEST(Scene, ExhaustedIndexListGivesTheEmptyHandleWithoutAMessage)
{
    // Sixteen sky indices serve four full scenes; a fifth scene finds none left.
    std::vector<std::unique_ptr<Scene>> scenes;
    // Skies held elsewhere are subtracted, so the loop takes exactly the indices that are left.
    // With none taken it runs 16 times and builds a scene at 0, 4, 8 and 12.
    const uint taken = TakenIndexCount<Sky>();
    for (uint i = 0; i < 16 - taken; ++i)
    {
        // One pool holds four skies, so a new scene is needed after each fourth one. Otherwise the
        // pool would fill up before the index list does.
        if (i % 4 == 0)
            scenes.push_back(std::make_unique<Scene>());
        ASSERT_TRUE(scenes.back()->createObject<Sky>().isValid()) << "sky " << i;
    }
    // Its pool is empty, so the shared index list is what makes the creation fail. This path is
    // silent, unlike the full pool, which logs code 0x7.
    Scene last;
    LogCapture log;
    EXPECT_FALSE(last.createObject<Sky>().isValid());
    EXPECT_EQ(last.m_skies.m_count, 0u);
    EXPECT_TRUE(log.lines.empty());
}

TEST(Scene, DestroyingMovesTheLastRecordIntoTheGapAndFixesItsSlot)
{
    Scene scene;
    std::vector<ObjectRef<Camera>> cameras;
    for (int i = 0; i < 3; ++i)
    {
        cameras.push_back(scene.createObject<Camera>());
        // The eye position serves as a mark that travels with the record: 0, 1 and 2 in creation
        // order.
        cameras.back().resolve()->m_eye = glm::vec3(float(i));
    }
    const uint lastId = cameras[2].resolve()->m_id;

    // The dense array goes from 0, 1, 2 to 2, 1: the last record fills position 0 and the count
    // falls to 2. The array keeps its order only until something other than the last record is
    // destroyed.
    scene.destroyObject(cameras[0]);
    ASSERT_EQ(scene.m_cameras.m_count, 2u);
    Camera* objects = scene.getObjects<Camera>();
    EXPECT_EQ(objects[0].m_eye, glm::vec3(2.0f));
    EXPECT_EQ(objects[0].m_id, lastId) << "the id moves with its record";
    EXPECT_EQ(objects[2].m_id, ObjectBase::NO_ID) << "the vacated position claims no id";
    EXPECT_EQ(cameras[2].resolve(), &objects[0]);
    // The lower 16 bits of the handle give slot 2, whose dense index has to change from 2 to 0.
    // m_ids leads the other way, from dense position to handle id. Both must be updated with the
    // move, or handles would resolve to the wrong record.
    EXPECT_EQ(scene.m_cameras.m_slots[cameras[2].m_id & 0xffff].m_denseIndex, 0u);
    EXPECT_EQ(scene.m_cameras.m_ids[0], cameras[2].m_id);

    // The object at the last dense position leaves the others where they are.
    scene.destroyObject(cameras[1]);
    // Camera 1 is at position 1, the last of two, so nothing has to move. The handle of camera 2
    // stays valid throughout.
    EXPECT_EQ(cameras[2].resolve(), &objects[0]);
    EXPECT_EQ(objects[0].m_eye, glm::vec3(2.0f));
}

TEST(Scene, HandlesThatDoNotBelongToTheSceneDestroyNothing)
{
    Scene scene;
    Scene other;
    CallbackLog::s_calls.clear();
    // Both meshes are the first of a fresh pool and have the handle id 65536. Just the pool
    // pointer tells them apart, so a destroy that looked at the id alone would remove the wrong
    // mesh and show up in the callback log.
    const ObjectRef<Mesh> mesh = scene.createObject<Mesh>(nullptr, CallbackLog::Record, nullptr);
    const ObjectRef<Mesh> foreign = other.createObject<Mesh>(nullptr, CallbackLog::Record, nullptr);
    // This mesh is made without the recording callback, so its intended destruction leaves the log
    // empty for the checks below.
    const ObjectRef<Mesh> doomed = scene.createObject<Mesh>();
    const ObjectRef<Mesh> stale(doomed.m_id, doomed.m_pool);
    scene.destroyObject(doomed);

    const struct
    {
        const char* name;
        ObjectRef<Mesh> handle;
    } cases[] = {
        {"handle of another scene", foreign},
        {"stale handle", ObjectRef<Mesh>(stale.m_id, &scene.m_meshes)},
        {"empty handle", ObjectRef<Mesh>()},
    };
    for (const auto& c : cases)
    {
        scene.destroyObject(c.handle);
        EXPECT_EQ(scene.m_meshes.m_count, 1u) << c.name;
        EXPECT_EQ(other.m_meshes.m_count, 1u) << c.name;
        EXPECT_TRUE(mesh.isValid()) << c.name;
        EXPECT_TRUE(CallbackLog::s_calls.empty()) << c.name;
    }
}

TEST(Scene, DestructionCallbackRunsOnceWithTheObjectsAttributes)
{
    Scene scene;
    CallbackLog::s_calls.clear();
    int userData = 0;
    // All three objects are given the same user data and the same callback, so differences in the
    // log come from the scene. The mesh callbacks get the pointer back, the texture's gets null.
    const ObjectRef<Mesh> named = scene.createObject<Mesh>(nullptr, CallbackLog::Record, &userData);
    const ObjectRef<Mesh> unnamed = scene.createObject<Mesh>(nullptr, CallbackLog::Record, &userData);
    // A texture's callback never gets user data.
    const ObjectRef<Texture> texture = scene.createObject<Texture>(nullptr, CallbackLog::Record, &userData);
    SetAttribute(scene, named, Scene::ATTRIBUTE_NAME, "Hull");
    const uint namedId = named.resolve()->m_id;
    const uint unnamedId = unnamed.resolve()->m_id;
    const uint textureId = texture.resolve()->m_id;

    // The second handle to the same mesh is stale once the first is used, so the second destroy
    // must not run the callback again.
    const ObjectRef<Mesh> namedCopy(named.m_id, named.m_pool);
    scene.destroyObject(named);
    scene.destroyObject(namedCopy);
    scene.destroyObject(unnamed);
    // The texture is the one object still alive, so clear adds the third and last call. The
    // expected order is therefore named, unnamed, texture.
    scene.clear();

    const struct
    {
        const char* name;
        uint id;
        const char* attribute;
        void* userData;
    } expected[] = {
        {"named mesh", namedId, "Hull", &userData},
        {"unnamed mesh", unnamedId, "", &userData},
        {"texture", textureId, "", nullptr},
    };
    ASSERT_EQ(CallbackLog::s_calls.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
    {
        const CallbackLog::Call& call = CallbackLog::s_calls[i];
        EXPECT_EQ(call.id, expected[i].id) << expected[i].name;
        // The callback gets a map even when no attribute was ever set. It is then empty, which the
        // empty name shows.
        EXPECT_TRUE(call.hadAttributeMap) << expected[i].name;
        EXPECT_EQ(call.name, expected[i].attribute) << expected[i].name;
        EXPECT_EQ(call.userData, expected[i].userData) << expected[i].name;
    }
    // Callbacks and attributes are kept beside the pools, so destroying an object has to remove
    // its entries there too. Otherwise they would pile up with each object.
    EXPECT_TRUE(scene.m_destructionCallbacks.empty());
    EXPECT_TRUE(scene.m_attributes.empty());
}

TEST(Scene, ClearDestroysEveryObjectAndReturnsEveryIndex)
{
    // Taken before the scene exists, so the comparison at the end holds even when other scenes own
    // objects. The order of the kinds is the same in the four arrays of this test; a new kind has
    // to be added to each of them and to the loop's bound.
    const uint takenBefore[] = {
        TakenIndexCount<Animation>(), TakenIndexCount<Camera>(),   TakenIndexCount<Curve>(),
        TakenIndexCount<Emitter>(),   TakenIndexCount<Instance>(), TakenIndexCount<Light>(),
        TakenIndexCount<Material>(),  TakenIndexCount<Mesh>(),     TakenIndexCount<Procedural>(),
        TakenIndexCount<Sky>(),       TakenIndexCount<Sound>(),    TakenIndexCount<Texture>(),
        TakenIndexCount<Transform>(), TakenIndexCount<Video>(),    TakenIndexCount<Volume>()};
    Scene scene;
    // Clearing a scene without objects has to work and must leave it ready for the creations
    // below.
    scene.clear();
    for (int i = 0; i < 3; ++i)
    {
        scene.createObject<Animation>();
        scene.createObject<Camera>();
        // The curve gets a list of its own, so clear has to free memory outside the pool as well.
        scene.createObject<Curve>().resolve()->m_segments.resize(4);
        scene.createObject<Emitter>();
        scene.createObject<Instance>();
        scene.createObject<Light>();
        scene.createObject<Material>();
        // The meshes have attributes, which makes the later check for an empty attribute table
        // mean something.
        SetAttribute(scene, scene.createObject<Mesh>(), Scene::ATTRIBUTE_NAME, "mesh");
        scene.createObject<Procedural>();
        scene.createObject<Sky>();
        scene.createObject<Sound>();
        scene.createObject<Texture>();
        scene.createObject<Transform>();
        scene.createObject<Video>();
        scene.createObject<Volume>();
    }
    scene.clear();

    const uint takenAfter[] = {TakenIndexCount<Animation>(), TakenIndexCount<Camera>(),   TakenIndexCount<Curve>(),
                               TakenIndexCount<Emitter>(),   TakenIndexCount<Instance>(), TakenIndexCount<Light>(),
                               TakenIndexCount<Material>(),  TakenIndexCount<Mesh>(),     TakenIndexCount<Procedural>(),
                               TakenIndexCount<Sky>(),       TakenIndexCount<Sound>(),    TakenIndexCount<Texture>(),
                               TakenIndexCount<Transform>(), TakenIndexCount<Video>(),    TakenIndexCount<Volume>()};
    const uint counts[] = {scene.m_animations.m_count, scene.m_cameras.m_count,   scene.m_curves.m_count,
                           scene.m_emitters.m_count,   scene.m_instances.m_count, scene.m_lights.m_count,
                           scene.m_materials.m_count,  scene.m_meshes.m_count,    scene.m_procedurals.m_count,
                           scene.m_skies.m_count,      scene.m_sounds.m_count,    scene.m_textures.m_count,
                           scene.m_transforms.m_count, scene.m_videos.m_count,    scene.m_volumes.m_count};
    const char* const kinds[] = {"Animation",  "Camera", "Curve", "Emitter", "Instance",  "Light", "Material", "Mesh",
                                 "Procedural", "Sky",    "Sound", "Texture", "Transform", "Video", "Volume"};
    for (int i = 0; i < 15; ++i)
    {
        EXPECT_EQ(counts[i], 0u) << kinds[i];
        EXPECT_EQ(takenAfter[i], takenBefore[i]) << kinds[i];
    }
    EXPECT_TRUE(scene.m_destructionCallbacks.empty());
    EXPECT_TRUE(scene.m_attributes.empty());
    // After clear the slots and indices have to be free for use, not merely unreachable.
    EXPECT_TRUE(scene.createObject<Camera>().isValid()) << "the scene stays usable";
}

TEST(Scene, NewObjectsHoldTheirKindsDefaults)
{
    Scene scene;
    const glm::mat4 identity(1.0f);
    const struct
    {
        const char* kind;
        // std::function is used because the lambdas capture the scene and the identity matrix by
        // reference. A row's check casts to the kind that its create made, so the two must stay
        // paired.
        std::function<const ObjectBase*()> create;
        std::function<void(const ObjectBase&)> check;
    } cases[] = {
        {"Transform", [&] { return scene.createObject<Transform>().resolve(); },
         [&](const ObjectBase& o) {
             const auto& t = static_cast<const Transform&>(o);
             EXPECT_TRUE(SameMatrix(t.m_worldMatrix, identity));
             EXPECT_TRUE(SameMatrix(t.m_previousWorldMatrix, identity));
         }},
        {"Mesh", [&] { return scene.createObject<Mesh>().resolve(); },
         [&](const ObjectBase& o) {
             const auto& m = static_cast<const Mesh&>(o);
             EXPECT_EQ(m.m_flags, 0u);
             EXPECT_EQ(m.m_firstIndex, 0u);
             EXPECT_EQ(m.m_baseVertex, 0u);
             EXPECT_EQ(m.m_indexCount, 0u);
             // A handle without a pool is an empty one. The defaults of the other references below
             // are tested in the same way.
             EXPECT_EQ(m.m_material.m_pool, nullptr);
             EXPECT_EQ(m.m_renderPass, 0u);
             EXPECT_EQ(m.m_boundsMin, glm::vec3(0.0f));
             EXPECT_EQ(m.m_boundsMax, glm::vec3(0.0f));
             EXPECT_TRUE(SameMatrix(m.m_matrix, identity));
             EXPECT_TRUE(SameMatrix(m.m_previousMatrix, identity));
         }},
        {"Instance", [&] { return scene.createObject<Instance>().resolve(); },
         [&](const ObjectBase& o) {
             const auto& i = static_cast<const Instance&>(o);
             // 12 is 8 + 4, so new instances start with bits 2 and 3 set, while meshes, materials,
             // textures, cameras and lights start with no flags.
             EXPECT_EQ(i.m_flags, 12u);
             EXPECT_EQ(i.m_mesh.m_pool, nullptr);
             EXPECT_EQ(i.m_transform.m_pool, nullptr);
         }},
        {"Material", [&] { return scene.createObject<Material>().resolve(); },
         [&](const ObjectBase& o) {
             const auto& m = static_cast<const Material&>(o);
             EXPECT_EQ(m.m_flags, 0u);
             EXPECT_EQ(m.m_albedo, glm::vec3(0.7f));
             EXPECT_EQ(m.m_emissivity, glm::vec3(0.0f));
             EXPECT_EQ(m.m_metallicity, 0.0f);
             EXPECT_EQ(m.m_roughness, 0.3f);
             EXPECT_EQ(m.m_opacity, 1.0f);
             for (const ObjectRef<Texture>* map : {&m.m_albedoMap, &m.m_emissivityMap, &m.m_metallicityMap,
                                                   &m.m_roughnessMap, &m.m_normalMap, &m.m_aoMap})
                 EXPECT_EQ(map->m_pool, nullptr);
         }},
        {"Texture", [&] { return scene.createObject<Texture>().resolve(); },
         [&](const ObjectBase& o) {
             const auto& t = static_cast<const Texture&>(o);
             EXPECT_EQ(t.m_flags, 0u);
             EXPECT_EQ(t.m_arrayLocation, 0xffffffffu);
             EXPECT_EQ(t.m_width + t.m_height + t.m_bitsPerChannel + t.m_channels, 0u);
             EXPECT_EQ(t.m_imageData, nullptr);
         }},
        {"Camera", [&] { return scene.createObject<Camera>().resolve(); },
         [&](const ObjectBase& o) {
             const auto& c = static_cast<const Camera&>(o);
             EXPECT_EQ(c.m_cameraType, Camera::TYPE_PERSPECTIVE);
             EXPECT_EQ(c.m_flags, 0u) << "eligible as the active camera";
             EXPECT_EQ(c.m_eye, glm::vec3(0.0f));
             EXPECT_EQ(c.m_center, glm::vec3(0.0f, 0.0f, -1.0f));
             EXPECT_EQ(c.m_up, glm::vec3(0.0f, 1.0f, 0.0f));
             // The default aspect is 16 / 9, rounded to float. It is compared with a small
             // tolerance, as are the angles converted from degrees; values such as m_near are
             // compared exactly.
             EXPECT_FLOAT_EQ(c.m_aspect, 1.7777778f);
             EXPECT_FLOAT_EQ(c.m_fovY, glm::radians(40.0f));
             EXPECT_EQ(c.m_near, 0.1f);
             EXPECT_EQ(c.m_far, 10000.0f);
             EXPECT_EQ(c.m_transform.m_pool, nullptr);
         }},
        {"Light", [&] { return scene.createObject<Light>().resolve(); },
         [&](const ObjectBase& o) {
             const auto& l = static_cast<const Light&>(o);
             EXPECT_EQ(l.m_lightType, Light::TYPE_POINT);
             EXPECT_EQ(l.m_flags, 0u);
             EXPECT_EQ(l.m_spotInnerAngle, 0.0f);
             EXPECT_FLOAT_EQ(l.m_spotOuterAngle, glm::radians(90.0f));
             EXPECT_EQ(l.m_innerRadius, 10.0f);
             EXPECT_EQ(l.m_outerRadius, 50.0f);
             EXPECT_EQ(l.m_color, glm::vec3(5.0f));
             EXPECT_TRUE(SameMatrix(l.m_localMatrix, identity));
             EXPECT_EQ(l.m_transform.m_pool, nullptr);
             EXPECT_EQ(l.m_shadowMapSize, 2048u);
             EXPECT_EQ(l.m_shadowMapSplit, 0.975f);
             EXPECT_EQ(l.m_shadowMapDepthOffset, 1.0f);
         }},
        {"Sky", [&] { return scene.createObject<Sky>().resolve(); },
         [&](const ObjectBase& o) {
             const auto& s = static_cast<const Sky&>(o);
             // The two arrays run in parallel, so the field number printed on failure is the
             // position in both.
             const float expected[] = {1.0f, 1.0f, 0.005f, 0.8f, 2.0f, 0.025f, 0.0f};
             const float actual[] = {s.m_intensity, s.m_rayleigh,     s.m_mieCoefficient, s.m_mieDirectional,
                                     s.m_turbidity, s.m_sunPositionU, s.m_sunPositionV};
             for (int i = 0; i < 7; ++i)
                 EXPECT_EQ(actual[i], expected[i]) << "field " << i;
             EXPECT_EQ(s.m_hdriMap.m_pool, nullptr);
         }},
        {"Curve", [&] { return scene.createObject<Curve>().resolve(); },
         [&](const ObjectBase& o) {
             const auto& c = static_cast<const Curve&>(o);
             EXPECT_TRUE(c.m_segments.empty());
             EXPECT_TRUE(c.m_segmentRanges.empty());
             EXPECT_EQ(c.m_length, 10.0f);
         }},
        {"Animation", [&] { return scene.createObject<Animation>().resolve(); }, [](const ObjectBase&) {}},
        {"Emitter", [&] { return scene.createObject<Emitter>().resolve(); }, [](const ObjectBase&) {}},
        {"Procedural", [&] { return scene.createObject<Procedural>().resolve(); }, [](const ObjectBase&) {}},
        {"Sound", [&] { return scene.createObject<Sound>().resolve(); }, [](const ObjectBase&) {}},
        {"Video", [&] { return scene.createObject<Video>().resolve(); }, [](const ObjectBase&) {}},
        {"Volume", [&] { return scene.createObject<Volume>().resolve(); }, [](const ObjectBase&) {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.kind);
        const ObjectBase* object = c.create();
        ASSERT_NE(object, nullptr);
        // Checks the type record that creation wrote into the object's head. The casts in check do
        // not test the kind themselves.
        EXPECT_STREQ(object->m_type->m_name, c.kind);
        EXPECT_NE(object->m_id, ObjectBase::NO_ID);
        c.check(*object);
    }
    // The kinds with an empty check above have no defaults of their own to compare. A field added
    // to Animation would change this size and call for a real check.
    EXPECT_EQ(sizeof(Animation), 16u) << "payload kinds are the head only";
}

TEST(Scene, InitialRecordsAreCopiedUnderANewId)
{
    // Built first, so it outlives the scene whose instances hold a handle into it.
    Scene other;
    Scene scene;
    const ObjectRef<Mesh> mesh = scene.createObject<Mesh>();
    const ObjectRef<Mesh> foreignMesh = other.createObject<Mesh>();
    SetAttribute(scene, mesh, Scene::ATTRIBUTE_NAME, "Keel");
    SetAttribute(other, foreignMesh, Scene::ATTRIBUTE_NAME, "Mast");

    Material material;
    material.m_roughness = 0.9f;
    // The initial record carries an id that must not be taken over. The copy gets one from the
    // shared list, or two objects could claim the same id.
    material.m_id = 12345;
    const Material* copied = scene.createObject<Material>(&material).resolve();
    EXPECT_EQ(copied->m_roughness, 0.9f);
    EXPECT_NE(copied->m_id, 12345u);

    // A new instance is named after its mesh when the mesh belongs to the same scene. Both meshes
    // have the handle id 65536, so comparing the id without the pool would wrongly give "Keel" to
    // the instance with the foreign mesh.
    const struct
    {
        const char* name;
        ObjectRef<Mesh> mesh;
        const char* expectedName;
    } cases[] = {
        {"mesh of this scene", mesh, "Keel"},
        {"mesh of another scene", foreignMesh, nullptr},
        {"no mesh", ObjectRef<Mesh>(), nullptr},
    };
    for (const auto& c : cases)
    {
        Instance initial;
        initial.m_flags = 1;
        initial.m_mesh = c.mesh;
        const ObjectRef<Instance> instance = scene.createObject<Instance>(&initial);
        ASSERT_TRUE(instance.isValid()) << c.name;
        EXPECT_EQ(instance.resolve()->m_flags, 1u) << c.name;
        // The foreign handle is still stored unchanged; the instance merely gets no name from it.
        EXPECT_EQ(instance.resolve()->m_mesh.m_id, c.mesh.m_id) << c.name;
        const char* name = scene.getObjectName(instance);
        if (c.expectedName)
        {
            EXPECT_STREQ(name, c.expectedName) << c.name;
        }
        else
        {
            EXPECT_EQ(name, nullptr) << c.name;
        }
    }
}

TEST(Scene, ObjectsAreFoundByTheirAttributes)
{
    Scene scene;
    Scene other;
    // This texture has no attributes and comes first in dense order, so the search has to pass
    // over an object without any.
    const ObjectRef<Texture> plain = scene.createObject<Texture>();
    const ObjectRef<Texture> first = scene.createObject<Texture>();
    const ObjectRef<Texture> second = scene.createObject<Texture>();
    SetAttribute(scene, first, Scene::ATTRIBUTE_ASSET_KEY, "Sails.png");
    SetAttribute(scene, second, Scene::ATTRIBUTE_ASSET_KEY, "Sails.png");
    SetAttribute(scene, second, Scene::ATTRIBUTE_NAME, "Sails");
    const ObjectRef<Texture> foreign = other.createObject<Texture>();
    SetAttribute(other, foreign, Scene::ATTRIBUTE_ASSET_KEY, "Hull.png");

    // Two textures share the asset key. The search returns the one at the lower dense position,
    // which is first at 1, not second at 2. Text is compared with case, and null text finds
    // nothing.
    const struct
    {
        const char* name;
        int key;
        const char* text;
        uint expected;
    } cases[] = {
        {"first in dense order", Scene::ATTRIBUTE_ASSET_KEY, "Sails.png", first.m_id},
        {"another key", Scene::ATTRIBUTE_NAME, "Sails", second.m_id},
        {"case differs", Scene::ATTRIBUTE_ASSET_KEY, "sails.png", 0},
        {"only in another scene", Scene::ATTRIBUTE_ASSET_KEY, "Hull.png", 0},
        {"null text", Scene::ATTRIBUTE_ASSET_KEY, nullptr, 0},
    };
    for (const auto& c : cases)
    {
        // The output handle starts out pointing at a real texture, so a search that finds nothing
        // must reset it. Leaving it alone would look like a hit.
        ObjectRef<Texture> found(plain.m_id, &scene.m_textures);
        scene.findObjectByAttribute(found, c.key, c.text);
        EXPECT_EQ(found.m_id, c.expected) << c.name;
        EXPECT_EQ(found.m_pool, c.expected ? &scene.m_textures : nullptr) << c.name;
    }

    // The handle is made up and starts with a pool, so the check can see it being emptied when the
    // kind has no attributes at all.
    ObjectRef<Sound> sound(1, &scene.m_sounds);
    scene.findObjectByAttribute(sound, Scene::ATTRIBUTE_ASSET_KEY, "Sails.png");
    EXPECT_EQ(sound.m_pool, nullptr) << "a kind without attributes finds nothing";

    EXPECT_STREQ(scene.getObjectAssetKey(second), "Sails.png");
    EXPECT_EQ(scene.getObjectAssetKey(plain), nullptr);
    // The foreign texture's handle id equals that of plain, since both are first in their pools.
    // The pool has to be compared before the attributes are looked up by id.
    EXPECT_EQ(scene.getObjectAssetKey(foreign), nullptr) << "the handle belongs to another scene";
    EXPECT_EQ(scene.getObjectName(first), nullptr);
    ASSERT_NE(scene.getObjectAttributes(second), nullptr);
    EXPECT_EQ(scene.getObjectAttributes(second)->size(), 2u);
}

TEST(Scene, ScenesJoinTheListWhenBuiltAndLeaveItWhenDestroyed)
{
    // Other scenes may be alive, so the list is compared with its state at the start, not with
    // null.
    Scene* const head = Scene::s_sceneList;
    auto a = std::make_unique<Scene>();
    auto b = std::make_unique<Scene>();
    auto c = std::make_unique<Scene>();
    // New scenes go to the front: the list reads c, b, a and then the earlier head.
    EXPECT_EQ(Scene::s_sceneList, c.get());
    EXPECT_EQ(c->m_nextScene, b.get());
    EXPECT_EQ(b->m_nextScene, a.get());
    EXPECT_EQ(a->m_nextScene, head);

    const ObjectRef<Light> light = a->createObject<Light>();
    EXPECT_EQ(Scene::FindSceneOf(light), a.get());
    EXPECT_EQ(Scene::FindSceneOf(ObjectRef<Light>()), nullptr);

    // The order of destruction covers both ways of leaving the list. b sits in the middle, so its
    // neighbour c has to be linked to a; c and then a are at the front, so the head has to move.
    b.reset();
    EXPECT_EQ(c->m_nextScene, a.get());
    c.reset();
    EXPECT_EQ(Scene::s_sceneList, a.get());
    a.reset();
    EXPECT_EQ(Scene::s_sceneList, head);
}

TEST(Scene, PoolsThatCannotBeAllocatedRefuseEveryCreation)
{
    LogCapture log;
    std::unique_ptr<Scene> scene;
    {
        // The inner block limits the failing allocator to the construction of the scene. The
        // checks after it run with working memory again.
        ScopedAllocator failing(0);
        scene = std::make_unique<Scene>();
    }
    // One message for each of the 15 kinds: the first failing pool doesn't keep the others from
    // being set up, and the scene is still built.
    EXPECT_EQ(log.count("Unable to allocate the packed freelist memory (0x7: Out of memory)"), 15u);
    // A creation that fails for want of a pool must not keep an index from the shared list, just
    // as with a full pool.
    const std::vector<int> before = IndexListState<Camera>();
    EXPECT_FALSE(scene->createObject<Camera>().isValid());
    EXPECT_EQ(IndexListState<Camera>(), before);
    // Clearing has to cope with pools that never got their memory.
    scene->clear();
}

TEST(Scene, CurveListsGoWithTheirCurve)
{
    Scene scene;
    const ObjectRef<Curve> kept = scene.createObject<Curve>();
    const ObjectRef<Curve> doomed = scene.createObject<Curve>();
    // The sizes differ, 2 against 3, so lists that end up with the wrong curve would be noticed.
    kept.resolve()->m_segments.resize(2);
    doomed.resolve()->m_segments.resize(3);
    doomed.resolve()->m_segmentRanges.resize(3);
    // doomed is at the last dense position, so kept does not move and the next curve takes the
    // position just freed.
    scene.destroyObject(doomed);
    // The freed position is reused; a leak of its old lists would show under the sanitizers.
    const ObjectRef<Curve> fresh = scene.createObject<Curve>();
    EXPECT_TRUE(fresh.resolve()->m_segments.empty());
    EXPECT_TRUE(fresh.resolve()->m_segmentRanges.empty());
    EXPECT_EQ(kept.resolve()->m_segments.size(), 2u);
}

TEST(Scene, SharedMeshBlocksAreReleasedByTheLastMesh)
{
    Scene scene;
    // The count comes from Memory::Allocate because the callback of the last mesh frees it; it
    // must not be a local variable. It starts at 3, one for each mesh created below, which share
    // it as their user data.
    int* useCount = static_cast<int*>(Memory::Allocate(sizeof(int)));
    *useCount = 3;
    std::vector<ObjectRef<Mesh>> meshes;
    for (int i = 0; i < 3; ++i)
        meshes.push_back(scene.createObject<Mesh>(nullptr, Scene::ReleaseMeshBlocks, useCount));
    scene.destroyObject(meshes[0]);
    EXPECT_EQ(*useCount, 2);
    // The meshes go in the order 0, 2, 1, so the release depends on the count reaching zero and
    // not on the order of creation.
    scene.destroyObject(meshes[2]);
    EXPECT_EQ(*useCount, 1);
    // The last one frees the count; the sanitizers report it if not.
    scene.destroyObject(meshes[1]);

    const ObjectRef<Texture> texture = scene.createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
    // The image data is allocated here and handed to the texture. ReleaseTextureImage then frees
    // it when the texture is destroyed.
    texture.resolve()->m_imageData = Memory::Allocate(64);
    scene.destroyObject(texture);
    EXPECT_TRUE(scene.m_destructionCallbacks.empty());
}

TEST(Scene, DestroyingAnAnimationReleasesItsNodeTree)
{
    Scene scene;
    // root -> {shared, leaf}; another animation's root -> {shared}; shared -> {sharedChild}.
    const uint root = Scene::s_nodeIds.acquire();
    const uint shared = Scene::s_nodeIds.acquire();
    const uint leaf = Scene::s_nodeIds.acquire();
    const uint sharedChild = Scene::s_nodeIds.acquire();
    const uint otherRoot = Scene::s_nodeIds.acquire();
    // A reference stands for an animation that reaches the node, not for a parent. sharedChild has
    // one parent but a count of 2, because both animations reach it through shared.
    const struct
    {
        uint node;
        std::vector<uint> children;
        int references;
    } nodes[] = {
        {root, {shared, leaf}, 1}, {shared, {sharedChild}, 2}, {leaf, {}, 1},
        {sharedChild, {}, 2},      {otherRoot, {shared}, 1},
    };
    for (const auto& n : nodes)
    {
        // A node is spread over three tables with the same key, for its children, its count and
        // its pose, plus its index in s_nodeIds. The release has to clear all four.
        Scene::s_nodes.insert(n.node)->m_children = n.children;
        *Scene::s_nodeRefCounts.insert(n.node) = n.references;
        Scene::s_nodePoses.insert(n.node);
    }
    const ObjectRef<Animation> first = scene.createObject<Animation>();
    const ObjectRef<Animation> second = scene.createObject<Animation>();
    // The animation data is keyed by the object's own id. It is read now, because the handles stop
    // resolving once the animations are destroyed.
    const uint firstId = first.resolve()->m_id;
    const uint secondId = second.resolve()->m_id;
    Scene::s_animationData.insert(firstId)->m_roots = {root};
    Scene::s_animationData.insert(secondId)->m_roots = {otherRoot};

    // The walk lowers the counts along the whole tree of root: root and leaf go from 1 to 0 and
    // are removed, shared and sharedChild go from 2 to 1 and stay. Stopping at shared would leave
    // sharedChild at 2, and it would never be freed.
    scene.destroyObject(first);
    EXPECT_EQ(Scene::s_animationData.find(firstId), nullptr);
    const struct
    {
        uint node;
        bool alive;
        int references;
    } afterFirst[] = {
        {root, false, 0}, {leaf, false, 0}, {shared, true, 1}, {sharedChild, true, 1}, {otherRoot, true, 1}};
    for (const auto& n : afterFirst)
    {
        EXPECT_EQ(Scene::s_nodes.find(n.node) != nullptr, n.alive) << "node " << n.node;
        EXPECT_EQ(Scene::s_nodePoses.find(n.node) != nullptr, n.alive) << "node " << n.node;
        EXPECT_EQ(Scene::s_nodeIds.isInUse(n.node), n.alive) << "node " << n.node;
        if (n.alive)
        {
            EXPECT_EQ(*Scene::s_nodeRefCounts.find(n.node), n.references) << "node " << n.node;
        }
    }

    // otherRoot, shared and sharedChild now drop from 1 to 0, so nothing of either tree is left.
    scene.destroyObject(second);
    for (uint node : {root, shared, leaf, sharedChild, otherRoot})
    {
        EXPECT_EQ(Scene::s_nodes.find(node), nullptr) << "node " << node;
        EXPECT_EQ(Scene::s_nodeRefCounts.find(node), nullptr) << "node " << node;
        EXPECT_FALSE(Scene::s_nodeIds.isInUse(node)) << "node " << node;
    }
    EXPECT_EQ(Scene::s_animationData.find(secondId), nullptr);
}

TEST(Scene, NodeIndexListGrowsByHalfAndReusesTheLastReleased)
{
    Scene::NodeIdList list;
    // The capacities fit n + n / 2 + 1, where n is the number of indices needed: 1 gives 2, 3
    // gives 5 and 6 gives 10. The list grows just when it is full, and the new indices continue in
    // order.
    const uint expectedCapacities[] = {2, 2, 5, 5, 5, 10};
    for (uint i = 0; i < 6; ++i)
    {
        EXPECT_EQ(list.acquire(), i);
        EXPECT_EQ(list.m_capacity, expectedCapacities[i]) << "take " << i;
    }
    // Index 3 is released twice but may be handed out once. A second link to it in the free list
    // would give two owners the same node.
    list.release(3);
    list.release(3);
    EXPECT_EQ(list.acquire(), 3u);
    EXPECT_EQ(list.acquire(), 6u) << "a repeated release is ignored";
}

TEST(Scene, NodeQueriesSearchTheSubtree)
{
    Scene scene;
    const ObjectRef<Camera> camera = scene.createObject<Camera>();
    const ObjectRef<Camera> gone = scene.createObject<Camera>();
    const ObjectRef<Mesh> mesh = scene.createObject<Mesh>();
    const uint cameraId = camera.resolve()->m_id;
    const uint goneId = gone.resolve()->m_id;
    // parent -> {empty, withCamera -> {withMesh}}; lonely holds a camera that is destroyed below.
    const uint parent = Scene::s_nodeIds.acquire();
    const uint empty = Scene::s_nodeIds.acquire();
    const uint withCamera = Scene::s_nodeIds.acquire();
    const uint withMesh = Scene::s_nodeIds.acquire();
    const uint lonely = Scene::s_nodeIds.acquire();
    Scene::s_nodes.insert(parent)->m_children = {empty, withCamera};
    Scene::s_nodes.insert(empty);
    // The node keeps a handle to the camera, so whether it holds one depends on the camera being
    // alive at the time of the query.
    Scene::s_nodes.insert(withCamera)->m_camera = camera;
    Scene::s_nodes.find(withCamera)->m_children = {withMesh};
    Scene::s_nodes.insert(withMesh)->m_meshes = {mesh};
    Scene::s_nodes.insert(lonely)->m_camera = gone;
    // Destroyed after the node was given the handle, which leaves lonely with a reference that no
    // longer resolves.
    scene.destroyObject(gone);
    // This index is taken but never gets a record in s_nodes. The queries have to answer false for
    // it.
    const uint missing = Scene::s_nodeIds.acquire();

    // An answer covers the node and everything below it, never what lies above: parent finds the
    // camera one level down and the mesh two levels down, while withMesh does not see the camera
    // of its parent.
    const struct
    {
        const char* name;
        uint node;
        bool camera;
        bool meshes;
        bool givenCamera;
    } cases[] = {
        {"parent", parent, true, true, true},          {"empty", empty, false, false, false},
        {"withCamera", withCamera, true, true, true},  {"withMesh", withMesh, false, true, false},
        {"stale camera", lonely, false, false, false}, {"no record", missing, false, false, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Scene::NodeHoldsCamera(c.node), c.camera) << c.name;
        EXPECT_EQ(Scene::NodeHoldsMeshes(c.node), c.meshes) << c.name;
        EXPECT_EQ(Scene::NodeHoldsGivenCamera(c.node, cameraId), c.givenCamera) << c.name;
        // lonely still stores the handle of this camera, yet the answer is false for it too,
        // because the handle has to resolve first.
        EXPECT_FALSE(Scene::NodeHoldsGivenCamera(c.node, goneId)) << c.name;
    }
    // The node tables are static, so records and indices left here would reach into later tests.
    // The list includes the node without a record, whose index has to go back as well.
    for (uint node : {parent, empty, withCamera, withMesh, lonely, missing})
    {
        Scene::s_nodes.remove(node);
        Scene::s_nodeIds.release(node);
    }
}

TEST(Scene, FreeIndexListReusesTheLastReleasedAndIgnoresFreeIndices)
{
    FreeIndexList list;
    ASSERT_EQ(list.create(4), 0u);
    // The elements of a braced list are evaluated from left to right, so the three calls fill
    // taken in order with 0, 1 and 2. Index 3 stays free.
    const uint taken[] = {list.acquire(), list.acquire(), list.acquire()};
    EXPECT_EQ(taken[0], 0u);
    EXPECT_EQ(taken[2], 2u);
    // Just the first release counts. The second finds 1 already free, 3 was never taken, and 99
    // lies outside the four entries. Linking in one of these would hand an index out twice or one
    // that doesn't exist.
    list.release(1);
    list.release(1);
    list.release(3);
    list.release(99);
    EXPECT_EQ(list.acquire(), 1u);
    EXPECT_EQ(list.acquire(), 3u) << "the repeated and the foreign releases are ignored";
    // After 1 and 3 the four indices are in use again. The list has a fixed size and reports this
    // with NO_ID, where NodeIdList would grow.
    EXPECT_EQ(list.acquire(), ObjectBase::NO_ID);
}
