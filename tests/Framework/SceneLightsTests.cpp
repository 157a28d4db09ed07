/*
 * Checks how the scene packs its lights into a fixed word layout and how it shares out shadow map
 * slots and area light indices. The tables involved are static members of Scene and so outlive a
 * single test, which is why the fixture resets them before and after. Shadow tests keep to one
 * order: request maps by light id, publish the frame's caster list, then update the slots, because
 * the update weighs both. Packing tests first fill whatever table a light kind depends on, then
 * read the result by word or by field. The TransformNormal test needs no scene and compares
 * against a cofactor matrix computed in double precision.
 */
#include "Scene.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>

namespace
{
    // Empties the per-light tables around each test, as the start of a frame does.
    class SceneLights : public ::testing::Test
    {
    protected:
        void SetUp() override { Reset(); }
        void TearDown() override
        {
            // The lights go first, while the tables still hold their entries, because destroying a
            // light gives its shadow map back through them. Reset then wipes what is left for the
            // next test.
            m_scene.clear();
            Reset();
        }

        static void Reset()
        {
            Scene::s_areaLightIndices.clear();
            Scene::s_shadowMapEntries.clear();
            Scene::s_directionalLightIndices.clear();
            Scene::s_shadowCasterIndices.clear();
            // The free list must be renewed together with the entries: an entry that survived
            // would name a slot the fresh list hands out again.
            Scene::s_shadowMapSlots = Scene::ShadowMapSlots();
            Scene::s_sideTablesReleased = false;
        }

        // A frame's shadow casters: the lights' indices in the frame's caster list.
        static void SetShadowCasters(const std::vector<uint>& lightIds)
        {
            Scene::s_shadowCasterIndices.clear();
            // insert returns the place of the value, so the position is written straight into the
            // table: ids {12, 5} give 12 -> 0 and 5 -> 1.
            for (uint i = 0; i < lightIds.size(); ++i)
                *Scene::s_shadowCasterIndices.insert(lightIds[i]) = i;
        }

        static uint Entry(uint lightId)
        {
            // A missing light gives a recognisable sentinel instead of a null dereference. Tests
            // that expect absence call find themselves and compare with nullptr.
            const uint* entry = Scene::s_shadowMapEntries.find(lightId);
            return entry ? *entry : 0xdeadbeefu;
        }

        std::vector<uint> CreateLights(uint count)
        {
            std::vector<uint> ids;
            for (uint i = 0; i < count; ++i)
                ids.push_back(m_scene.createObject<Light>().resolve()->m_id);
            return ids;
        }

        Scene m_scene;
    };

    float Word(const PackedLight& light, int word)
    {
        // Copying the bytes avoids the aliasing violation of reading through a float pointer. Word
        // n starts at byte 4n, so word 11 is at byte 44.
        float value;
        std::memcpy(&value, reinterpret_cast<const char*>(&light) + 4 * word, 4);
        return value;
    }

    uint Bits(const PackedLight& light, int word)
    {
        // Integers and bit patterns must be compared as bits: 0xffffffff read as a float is a NaN,
        // which is unequal even to itself.
        uint value;
        std::memcpy(&value, reinterpret_cast<const char*>(&light) + 4 * word, 4);
        return value;
    }
}

TEST_F(SceneLights, PackedLightFollowsItsKind)
{
    // The packed cosines are taken of half the light's angles: an inner angle of 0.5 gives
    // cos(0.25), an outer angle of 1.0 gives cos(0.5).
    const float cosQuarter = std::cos(0.25f);
    const float cosHalf = std::cos(0.5f);
    const float cosPoint4 = std::cos(0.4f);
    const struct
    {
        const char* name;
        std::function<void(Light&)> setup;
        uint type;
        // The meaning depends on the type: the bits of the inner cosine for a spot, the cascade
        // slot for a directional light, the area index for an area light.
        uint word11;
        // For a spot this is the inner cosine minus the gap between both cosines, with the gap
        // held to at least 0.001. Angles 0.5 and 1.0 give 0.969 - 0.091 = 0.878; equal angles of
        // 1.0 give 0.878 - 0.001.
        float word15;
    } cases[] = {
        {"point", [](Light&) {}, 0, 0, 0.0f},
        {"spot",
         [](Light& l) {
             l.m_lightType = Light::TYPE_SPOT;
             l.m_spotInnerAngle = 0.5f;
             l.m_spotOuterAngle = 1.0f;
         },
         1, std::bit_cast<uint>(cosQuarter), cosQuarter - (cosQuarter - cosHalf)},
        {"spot whose inner angle exceeds the outer",
         [](Light& l) {
             // The inner angle is limited to the outer one, so 1.2 counts as 0.8 and its half is
             // 0.4. Both cosines then coincide and the 0.001 minimum applies.
             l.m_lightType = Light::TYPE_SPOT;
             l.m_spotInnerAngle = 1.2f;
             l.m_spotOuterAngle = 0.8f;
         },
         1, std::bit_cast<uint>(cosPoint4), cosPoint4 - 0.001f},
        {"spot with equal angles",
         [](Light& l) {
             l.m_lightType = Light::TYPE_SPOT;
             l.m_spotInnerAngle = 1.0f;
             l.m_spotOuterAngle = 1.0f;
         },
         1, std::bit_cast<uint>(cosHalf), cosHalf - 0.001f},
        {"directional without a cascade slot", [](Light& l) { l.m_lightType = Light::TYPE_DIRECTIONAL; }, 2,
         0xffffffffu, 0.0f},
        {"directional in cascade slot 3",
         [](Light& l) {
             // The slot has to be in the table before packing. Without an entry the word is
             // 0xffffffff, as in the case above, which keeps "no cascade" apart from slot 0.
             l.m_lightType = Light::TYPE_DIRECTIONAL;
             *Scene::s_directionalLightIndices.insert(l.m_id) = 3;
         },
         2, 3, 0.0f},
        {"area without an index", [](Light& l) { l.m_lightType = Light::TYPE_AREA; }, 0, 0, 0.0f},
        {"area with an index",
         [](Light& l) {
             l.m_lightType = Light::TYPE_AREA;
             // The neighbouring id takes index 0 first, so this light gets 1 and the expected word
             // differs from the 0 of other kinds. Without an index an area light is packed as type
             // 0, like a point light.
             Scene::AcquireAreaLightIndex(l.m_id + 1);
             Scene::AcquireAreaLightIndex(l.m_id);
         },
         3, 1, 0.0f},
        {"unknown kind", [](Light& l) { l.m_lightType = Light::Type(7); }, 0, 0, 0.0f},
    };
    for (const auto& c : cases)
    {
        // Table entries of the previous case must not leak into this one; the area case also
        // relies on indices starting from 0 again.
        Reset();
        Light& light = *m_scene.createObject<Light>().resolve();
        light.m_localMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f));
        c.setup(light);
        PackedLight packed;
        // A non-zero fill exposes words that PackLight leaves unwritten, which could otherwise
        // pass as an expected 0.
        std::memset(&packed, 0xab, sizeof(packed));
        Scene::PackLight(packed, light);

        EXPECT_EQ(packed.m_position, glm::vec3(1.0f, 2.0f, 3.0f)) << c.name;
        EXPECT_EQ(Word(packed, 3), 50.0f) << c.name;
        EXPECT_EQ(packed.m_color, glm::vec3(5.0f)) << c.name;
        EXPECT_EQ(Bits(packed, 7), c.type) << c.name;
        EXPECT_EQ(packed.m_direction, glm::vec3(0.0f, 0.0f, -1.0f)) << c.name;
        EXPECT_EQ(Bits(packed, 11), c.word11) << c.name;
        EXPECT_EQ(Word(packed, 12), 10.0f) << c.name;
        EXPECT_FLOAT_EQ(Word(packed, 13), 0.04f) << c.name;
        EXPECT_EQ(int(Bits(packed, 14)), -1) << c.name;
        EXPECT_FLOAT_EQ(Word(packed, 15), c.word15) << c.name;
    }
}

TEST_F(SceneLights, PackedLightTakesItsPlacementAndFrameIndices)
{
    const ObjectRef<Transform> transform = m_scene.createObject<Transform>();
    // A quarter turn about y takes the default direction -z to -x, and the translation supplies
    // the position (10, 0, 0).
    transform.resolve()->m_worldMatrix = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(10.0f, 0.0f, 0.0f)),
                                                     glm::radians(90.0f), glm::vec3(0, 1, 0));

    const struct
    {
        const char* name;
        std::function<void(Light&)> setup;
        glm::vec3 position;
        // In the mirrored case, multiplying by the matrix alone would flip (0, 0, -1) to (0, 0,
        // 1). The cofactor matrix diag(-1, -1, 1) leaves it unchanged.
        glm::vec3 direction;
        int shadowCaster;
        float radiusRatio;
    } cases[] = {
        {"under a transform", [&](Light& l) { l.m_transform = transform; }, {10, 0, 0}, {-1, 0, 0}, -1, 0.04f},
        {"under a destroyed transform",
         [&](Light& l) {
             // The light keeps a handle that no longer resolves. It must fall back to its own
             // placement at the origin, not to the (5, 5, 5) of the destroyed transform.
             const ObjectRef<Transform> gone = m_scene.createObject<Transform>();
             gone.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(5.0f));
             l.m_transform = gone;
             m_scene.destroyObject(gone);
         },
         {0, 0, 0},
         {0, 0, -1},
         -1,
         0.04f},
        {"mirrored along z",
         [](Light& l) { l.m_localMatrix = glm::scale(glm::mat4(1.0f), glm::vec3(1, 1, -1)); },
         {0, 0, 0},
         {0, 0, -1},
         -1,
         0.04f},
        {"shadow caster 5",
         [](Light& l) { *Scene::s_shadowCasterIndices.insert(l.m_id) = 5; },
         {0, 0, 0},
         {0, 0, -1},
         5,
         0.04f},
        {"inner radius beyond the outer", [](Light& l) { l.m_innerRadius = 80.0f; }, {0, 0, 0}, {0, 0, -1}, -1, 1.0f},
    };
    for (const auto& c : cases)
    {
        Reset();
        Light& light = *m_scene.createObject<Light>().resolve();
        c.setup(light);
        PackedLight packed;
        Scene::PackLight(packed, light);
        // The rotation's sines and cosines are rounded floats, so components meant to be 0 come
        // out only nearly so.
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_NEAR(packed.m_position[i], c.position[i], 1e-5f) << c.name << " axis " << i;
            EXPECT_NEAR(packed.m_direction[i], c.direction[i], 1e-6f) << c.name << " axis " << i;
        }
        EXPECT_EQ(packed.m_shadowCasterIndex, c.shadowCaster) << c.name;
        EXPECT_FLOAT_EQ(packed.m_radiusRatio, c.radiusRatio) << c.name;
    }
}

TEST(SceneTransformNormal, IsTheCofactorMatrixTimesTheDirection)
{
    // det(M) x inverse transpose, the cofactor matrix, computed the long way in double precision.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    for (int i = 0; i < 64; ++i)
    {
        glm::mat4 matrix;
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                matrix[c][r] = value(random);
        const glm::vec3 direction(value(random), value(random), value(random));
        const glm::dmat4 exact(matrix);
        // The direction gets w = 0, so it is treated as a vector and not as a point.
        const glm::dvec4 expected =
            glm::determinant(exact) * glm::transpose(glm::inverse(exact)) * glm::dvec4(direction, 0.0);
        const glm::vec3 actual = Scene::TransformNormal(matrix, direction);
        // The tolerance is absolute for small results and grows with large ones: 1e-4 near 0,
        // about 1.1e-3 for a value of 10.
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(actual[axis], expected[axis], 1e-4 * (1.0 + std::abs(expected[axis]))) << "matrix " << i;
    }

    // For the scale (2, 3, 4) the determinant is 24, so (1, 1, 1) becomes (24/2, 24/3, 24/4) =
    // (12, 8, 6). These small whole numbers are exact in float, hence the plain equality below.
    const struct
    {
        const char* name;
        glm::mat4 matrix;
        glm::vec3 direction;
        glm::vec3 expected;
    } cases[] = {
        {"identity", glm::mat4(1.0f), {0, 0, -1}, {0, 0, -1}},
        {"translation is ignored", glm::translate(glm::mat4(1.0f), glm::vec3(4, 5, 6)), {0, 1, 0}, {0, 1, 0}},
        {"scale divides, then the determinant multiplies",
         glm::scale(glm::mat4(1.0f), glm::vec3(2, 3, 4)),
         {1, 1, 1},
         {12, 8, 6}},
        {"mirror reverses the inverse-transpose direction",
         glm::scale(glm::mat4(1.0f), glm::vec3(1, 1, -1)),
         {0, 0, -1},
         {0, 0, -1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Scene::TransformNormal(c.matrix, c.direction), c.expected) << c.name;
}

TEST_F(SceneLights, SeventeenRequestsGiveSixteenSlots)
{
    const std::vector<uint> lights = CreateLights(17);
    for (uint id : lights)
        Scene::RequestShadowMap(id);
    SetShadowCasters(lights);
    Scene::UpdateShadowMapSlots();

    // The set drops duplicates, so 16 members with 15 as the largest prove that the slots are
    // exactly 0 to 15.
    std::set<uint> slots;
    for (uint i = 0; i < 16; ++i)
    {
        const uint entry = Entry(lights[i]);
        EXPECT_EQ(entry & Scene::SHADOW_MAP_NEWLY_ASSIGNED, Scene::SHADOW_MAP_NEWLY_ASSIGNED) << "light " << i;
        EXPECT_EQ(entry & Scene::SHADOW_MAP_REQUESTED, 0u) << "light " << i;
        slots.insert(entry & Scene::SHADOW_MAP_SLOT_MASK);
    }
    EXPECT_EQ(slots.size(), 16u);
    EXPECT_EQ(*slots.rbegin(), 15u);
    EXPECT_EQ(Scene::s_shadowMapEntries.find(lights[16]), nullptr) << "no slot left for the 17th";
    EXPECT_EQ(Scene::s_shadowMapSlots.m_head, -1);
}

TEST_F(SceneLights, ShadowSlotsFollowTheFramesRequests)
{
    const std::vector<uint> lights = CreateLights(3);
    for (uint id : lights)
        Scene::RequestShadowMap(id);
    SetShadowCasters(lights);
    Scene::UpdateShadowMapSlots();
    const uint slotOf[] = {Entry(lights[0]) & Scene::SHADOW_MAP_SLOT_MASK,
                           Entry(lights[1]) & Scene::SHADOW_MAP_SLOT_MASK,
                           Entry(lights[2]) & Scene::SHADOW_MAP_SLOT_MASK};

    // Next frame: light 0 asks again, light 1 does not, light 2 asks but casts no shadow.
    Scene::RequestShadowMap(lights[0]);
    Scene::RequestShadowMap(lights[2]);
    // A slot is kept only by a light that both asked and casts. Light 1 fails the first condition
    // and light 2 the second, so both lose their entries.
    SetShadowCasters({lights[0], lights[1]});
    Scene::UpdateShadowMapSlots();
    EXPECT_EQ(Entry(lights[0]), slotOf[0]) << "kept, no longer newly assigned";
    EXPECT_EQ(Scene::s_shadowMapEntries.find(lights[1]), nullptr);
    EXPECT_EQ(Scene::s_shadowMapEntries.find(lights[2]), nullptr);

    // A new light takes a slot that was given back, not light 0's.
    const uint newcomer = CreateLights(1)[0];
    Scene::RequestShadowMap(lights[0]);
    Scene::RequestShadowMap(newcomer);
    SetShadowCasters({lights[0], newcomer});
    Scene::UpdateShadowMapSlots();
    EXPECT_EQ(Entry(lights[0]), slotOf[0]);
    // Thirteen slots were never handed out, yet the newcomer must get a returned one: freed slots
    // go to the head of the list, where the next allocation takes them.
    const uint newSlot = Entry(newcomer) & Scene::SHADOW_MAP_SLOT_MASK;
    EXPECT_TRUE(newSlot == slotOf[1] || newSlot == slotOf[2]) << newSlot;
    EXPECT_TRUE(Entry(newcomer) & Scene::SHADOW_MAP_NEWLY_ASSIGNED);
}

TEST_F(SceneLights, ReleasingAShadowMapReturnsItsSlot)
{
    const std::vector<uint> lights = CreateLights(2);
    Scene::RequestShadowMap(lights[0]);
    Scene::RequestShadowMap(ObjectBase::NO_ID);
    EXPECT_EQ(Scene::s_shadowMapEntries.m_count, 1u) << "an id of -1 is ignored";
    EXPECT_EQ(Entry(lights[0]), 0xffffffffu) << "requested, no slot yet";
    SetShadowCasters({lights[0]});
    Scene::UpdateShadowMapSlots();
    const uint slot = Entry(lights[0]) & Scene::SHADOW_MAP_SLOT_MASK;
    // The table below counts on slot 0 being taken, which leaves slot 1 at the head of the free
    // list.
    ASSERT_EQ(slot, 0u);

    // The rows run in order on one state: the first two must leave the entry alone so that the
    // last still has a slot to release.
    const struct
    {
        const char* name;
        uint lightId;
        bool suppressed;
        int head;
        uint entries;
    } cases[] = {
        {"light without an entry", lights[1], false, 1, 1},
        {"while releases are suppressed", lights[0], true, 1, 1},
        {"light with a slot", lights[0], false, 0, 0},
    };
    for (const auto& c : cases)
    {
        Scene::s_sideTablesReleased = c.suppressed;
        Scene::ReleaseShadowMap(c.lightId);
        Scene::s_sideTablesReleased = false;
        EXPECT_EQ(Scene::s_shadowMapSlots.m_head, c.head) << c.name;
        EXPECT_EQ(Scene::s_shadowMapEntries.m_count, c.entries) << c.name;
    }
    EXPECT_EQ(Scene::s_shadowMapSlots.m_next[0], 1) << "slot 0 heads the free list again";
}

TEST_F(SceneLights, ClearingTheSceneReleasesItsLightsShadowMaps)
{
    const std::vector<uint> lights = CreateLights(4);
    for (uint id : lights)
        Scene::RequestShadowMap(id);
    SetShadowCasters(lights);
    Scene::UpdateShadowMapSlots();
    m_scene.clear();
    EXPECT_EQ(Scene::s_shadowMapEntries.m_count, 0u);
    int free = 0;
    // The list is linked by slot number and ends at -1. Four returned slots and twelve untouched
    // ones add up to 16.
    for (int slot = Scene::s_shadowMapSlots.m_head; slot >= 0; slot = Scene::s_shadowMapSlots.m_next[slot])
        ++free;
    EXPECT_EQ(free, 16);
}

TEST_F(SceneLights, AreaIndicesAreHandedOutInOrderOfFirstRequest)
{
    const struct
    {
        uint lightId;
        uint expected;
    } calls[] = {{40, 0}, {7, 1}, {40, 0}, {ObjectBase::NO_ID, ObjectBase::NO_ID}, {1000000, 2}, {7, 1}};
    // A repeated id gets its old index, and NO_ID comes back unchanged without using one up: light
    // 1000000 still receives 2.
    for (const auto& c : calls)
        EXPECT_EQ(Scene::AcquireAreaLightIndex(c.lightId), c.expected) << "light " << c.lightId;
}
