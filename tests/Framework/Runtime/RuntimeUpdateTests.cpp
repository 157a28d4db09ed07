// The runtime object's frame update: layers and their local frames, suspension, dispatch, the
// keyframed values that hold for the node updates only, the camera, and the music in step with
// the timeline.
#include "ProjectTestSupport.h"

#include "Application.h"
#include "Music.h"
#include "Rendering/RenderInterface.h"
#include "Runtime/CompositingNodes.h"
#include "Runtime/CoreNodes.h"
#include "Runtime/LightingNodes.h"
#include "Runtime/ModifierNodes.h"
#include "Runtime/NodeFamilies.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/SceneNodes.h"
#include "Scene.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>
#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

using namespace Runtime;
using TestSupport::LogCapture;

namespace
{
    // What a node saw when it updated.
    struct UpdateEvent
    {
        uint id;
        bool enabled;
        double frame;
        float value;
        glm::vec3 vector;
        float guards[3];
    };
    std::vector<UpdateEvent> g_events;

    // A node of any kind and system that records its updates. The float is followed by three
    // more, which no key of the float may reach.
    struct RecordingNode : NodeBase
    {
        RecordingNode() : RecordingNode(NODE_KIND_ENTITY, NODE_SYSTEM_SCENE) {}
        RecordingNode(NodeKind kind, NodeSystem system) : NodeBase(&TypeRecordOf<RecordingNode>(), kind, system)
        {
            registerProperty("m_value", &m_value);
            registerProperty("m_vector", &m_vector);
            registerProperty("m_links", &m_links);
        }

        void update(APIBase& api) override
        {
            g_events.push_back({uint(m_record->m_id), m_isEnabled, api.m_frame, m_value, m_vector,
                                {m_guards[0], m_guards[1], m_guards[2]}});
            if (m_claimedCamera)
                m_claimedCamera->m_flags &= ~uint(Camera::CAMERA_FLAG_UNCLAIMED);
        }

        float m_value = 0.0f;
        float m_guards[3] = {7.0f, 8.0f, 9.0f};
        glm::vec3 m_vector{1.0f, 2.0f, 3.0f};
        NodeRef<NODE_SYSTEM_SCENE> m_links;
        Camera* m_claimedCamera = nullptr;
    };

    // A second exclusive type, so that two types compete apart.
    struct OtherRecordingNode : RecordingNode
    {
        OtherRecordingNode() { m_type = &TypeRecordOf<OtherRecordingNode>(); }
    };
}

namespace
{
    // A modifier that outputs the frame it sees and its own value, and counts its evaluations.
    struct CountingModifier : ModifierNodeBase
    {
        CountingModifier() : ModifierNodeBase(&TypeRecordOf<CountingModifier>())
        {
            registerProperty("m_value", &m_value);
            m_operation = OPERATION_REPLACE;
        }

        void update(APIBase& api) override
        {
            ++m_evaluations;
            m_output = glm::vec4(float(api.m_frame), m_value, 0.0f, 0.0f);
        }

        float m_value = 0.0f;
        uint m_evaluations = 0;
    };

    // Heap requests through operator new while counting is on; the engine's own heap hook does not
    // see the standard containers.
    std::atomic<bool> g_countNew{false};
    std::atomic<uint> g_newCount{0};
}

// Every form of the plain operators is replaced, so that no block goes from one heap to another
// (the sanitizer's runtime brings forms of its own); the aligned forms stay the library's, a pair
// of their own.
namespace
{
    void* CountedAllocate(std::size_t bytes) noexcept
    {
        if (g_countNew.load(std::memory_order_relaxed))
            g_newCount.fetch_add(1, std::memory_order_relaxed);
        return std::malloc(bytes ? bytes : 1);
    }

    void* CountedAllocateOrThrow(std::size_t bytes)
    {
        if (void* memory = CountedAllocate(bytes))
            return memory;
        throw std::bad_alloc();
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t bytes)
{
    return CountedAllocateOrThrow(bytes);
}
void* operator new[](std::size_t bytes)
{
    return CountedAllocateOrThrow(bytes);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept
{
    return CountedAllocate(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept
{
    return CountedAllocate(bytes);
}
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace
{
    // A component node of the procedural system that owns a procedural object.
    struct ProceduralComponentNode : ProceduralNodeBase
    {
        ProceduralComponentNode()
            : ProceduralNodeBase(&TypeRecordOf<ProceduralComponentNode>(), NODE_KIND_COMPONENT,
                                 NODE_SYSTEM_PROCEDURALS)
        {
        }

        void update(APIBase&) override { m_hadObjectInUpdate = m_procedural.isValid(); }

        bool m_hadObjectInUpdate = false;
    };
}

REFLECT_TYPE(RecordingNode, "Tests::FrameUpdateRecordingNode");
REFLECT_TYPE(ProceduralComponentNode, "Tests::FrameUpdateProceduralComponentNode");
REFLECT_TYPE(OtherRecordingNode, "Tests::FrameUpdateOtherRecordingNode");
REFLECT_TYPE(CountingModifier, "Tests::FrameUpdateCountingModifier");

namespace
{
    constexpr int NOT_PLAYING = 2;

    class FrameUpdate : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            g_events.clear();
            m_application.m_windowWidth = 1920;
            m_application.m_windowHeight = 1080;
            m_api.m_playbackState = NOT_PLAYING;
        }

        void TearDown() override
        {
            m_api.unload();
            g_events.clear();
        }

        Layer& addLayer(uint id, std::vector<std::pair<int, int>> ranges)
        {
            Layer& layer = m_api.addLayer(id);
            layer.m_ranges.resize(uint(ranges.size()));
            for (uint i = 0; i < ranges.size(); ++i)
            {
                layer.m_ranges[i].m_start = ranges[i].first;
                layer.m_ranges[i].m_end = ranges[i].second;
            }
            return layer;
        }

        template <typename T = RecordingNode>
        T& addNode(uint layerId, uint id, NodeKind kind = NODE_KIND_ENTITY, NodeSystem system = NODE_SYSTEM_SCENE)
        {
            Node& record = m_api.addNode(layerId, id);
            T* node = FreeList<T>::Allocate();
            if constexpr (std::is_base_of_v<RecordingNode, T>)
            {
                node->m_kind = kind;
                node->m_system = system;
            }
            record.m_object = node;
            record.m_factoryEntry = {nullptr, &DestroyNode<T>};
            record.m_ranges[0] = {0, 0, 100000};
            node->m_record = &record;
            return *node;
        }

        // The property is keyframed with two keys on its first track.
        static void AddKeys(NodeProperty& property, int firstFrame, float first, int lastFrame, float last)
        {
            property.m_flags |= PROPERTY_FLAG_KEYFRAMED;
            uint index = 0;
            ASSERT_TRUE(property.insertKeyframe(0, firstFrame, &index));
            property.getKeyframe(0, index).m_value = first;
            ASSERT_TRUE(property.insertKeyframe(0, lastFrame, &index));
            property.getKeyframe(0, index).m_value = last;
        }

        // The ids of the nodes in update order, with the enabled flag each saw.
        static std::vector<std::pair<uint, bool>> Updates()
        {
            std::vector<std::pair<uint, bool>> updates;
            for (const UpdateEvent& event : g_events)
                updates.emplace_back(event.id, event.enabled);
            return updates;
        }

        ErrorCode updateAt(double frame)
        {
            g_events.clear();
            m_api.m_frame = frame;
            return m_api.update();
        }

        Application m_application{TypeRecordOf<Application>()};
        TestSupport::TestApi m_api;
    };
}

TEST_F(FrameUpdate, NodesSeeTheFrameLessTheStartOfTheirLayersFirstRange)
{
    const struct
    {
        const char* name;
        std::vector<std::pair<int, int>> ranges;
        bool enabled;
        double frame;
        bool active;
        double localFrame;
    } cases[] = {
        {"second range holds the frame, first starts at 0", {{0, 119}, {200, 300}}, true, 250.0, true, 250.0},
        {"first range starts at 10", {{10, 119}, {200, 300}}, true, 250.0, true, 240.0},
        {"no range holds the frame", {{0, 119}, {260, 300}}, true, 250.0, false, 0.0},
        {"the layer is disabled", {{0, 300}}, false, 250.0, false, 0.0},
        {"the frame is truncated for the test", {{0, 119}, {200, 250}}, true, 250.5, true, 250.5},
    };
    for (const auto& c : cases)
    {
        m_api.unload();
        addLayer(3, c.ranges).m_isEnabled = c.enabled;
        addNode(3, 1);
        ASSERT_EQ(updateAt(c.frame), ERROR_CODE_NONE);
        ASSERT_EQ(g_events.size(), c.active ? 1u : 0u) << c.name;
        if (c.active)
        {
            EXPECT_EQ(g_events[0].frame, c.localFrame) << c.name;
        }
        EXPECT_EQ(m_api.m_activeLayers.count(3), c.active ? 1u : 0u) << c.name;
        EXPECT_EQ(m_api.m_frame, c.frame) << c.name << ": the global frame is back";
    }
}

// Disabled nodes of every kind that updates still run, with the flag down; a node whose ranges
// miss the layer-local frame runs suspended and gets its flag back after the update.
TEST_F(FrameUpdate, DisabledAndOutOfRangeNodesUpdateWithTheirFlagDown)
{
    addLayer(1, {{10, 500}});
    addNode(1, 1, NODE_KIND_ENTITY).m_isEnabled = false;
    addNode(1, 2, NODE_KIND_COMPONENT, NODE_SYSTEM_SHADING).m_isEnabled = false;
    addNode(1, 3, NODE_KIND_LOGIC, NODE_SYSTEM_NONE).m_isEnabled = false;
    addNode(1, 4, NODE_KIND_COMPONENT, NODE_SYSTEM_GENERATORS).m_isEnabled = false;
    RecordingNode& outOfRange = addNode(1, 5);
    outOfRange.m_record->m_ranges[0] = {0, 0, 39};
    RecordingNode& inRange = addNode(1, 6);
    inRange.m_record->m_ranges[0] = {0, 40, 40};

    ASSERT_EQ(updateAt(50.0), ERROR_CODE_NONE);
    // Logic nodes at once, then generators, entities and components.
    const std::vector<std::pair<uint, bool>> expected = {{3, false}, {4, false}, {1, false},
                                                         {5, false}, {6, true},  {2, false}};
    EXPECT_EQ(Updates(), expected);
    EXPECT_TRUE(outOfRange.m_isEnabled);
    EXPECT_FALSE(m_api.findNode(1)->m_object->m_isEnabled);
}

// The pass makes the procedural objects of the procedural system's component nodes before any
// update; a node of that system that owns no such object is left as it is.
TEST_F(FrameUpdate, ProceduralComponentNodesHaveTheirObjectBeforeTheUpdates)
{
    addLayer(1, {{0, 500}});
    ProceduralComponentNode& procedural = addNode<ProceduralComponentNode>(1, 1);
    RecordingNode& other = addNode(1, 2, NODE_KIND_COMPONENT, NODE_SYSTEM_PROCEDURALS);

    ASSERT_EQ(updateAt(1.0), ERROR_CODE_NONE);
    EXPECT_TRUE(procedural.m_hadObjectInUpdate);
    EXPECT_TRUE(m_api.m_scene.owns(procedural.m_procedural));
    EXPECT_EQ(m_api.m_scene.getPool<Procedural>().m_count, 1u) << "none was made for the other node";
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].value, 0.0f);
    EXPECT_EQ(g_events[0].guards[0], 7.0f);
    EXPECT_EQ(g_events[0].guards[1], 8.0f);
    EXPECT_EQ(g_events[0].guards[2], 9.0f);
    EXPECT_EQ(g_events[0].vector, glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(other.m_value, 0.0f);
}

TEST_F(FrameUpdate, OneExclusiveNodePerTypeStaysEnabledForTheUpdate)
{
    const struct
    {
        const char* name;
        float firstPriority;
        float secondPriority;
        bool sameLayer;
        uint enabled; // the id that updates enabled
    } cases[] = {
        {"equal priorities: the first met", 0.0f, 0.0f, true, 1},
        {"equal priorities across layers: the lower layer", 3.0f, 3.0f, false, 1},
        {"priority 1 against 2", 2.0f, 1.0f, true, 2},
        {"priority 1 against 2 across layers", 2.0f, 1.0f, false, 2},
    };
    for (const auto& c : cases)
    {
        m_api.unload();
        addLayer(1, {{0, 500}});
        addLayer(2, {{0, 500}});
        RecordingNode& first = addNode(1, 1);
        RecordingNode& second = addNode(c.sameLayer ? 1 : 2, 2);
        // Another type is chosen on its own.
        OtherRecordingNode& other = addNode<OtherRecordingNode>(2, 3);
        for (RecordingNode* node : {&first, &second, static_cast<RecordingNode*>(&other)})
        {
            node->m_isExclusive = true;
            node->m_nodeRef->addLink(99);
        }
        first.m_priority = c.firstPriority;
        second.m_priority = c.secondPriority;

        ASSERT_EQ(updateAt(50.0), ERROR_CODE_NONE) << c.name;
        for (const UpdateEvent& event : g_events)
            EXPECT_EQ(event.enabled, event.id == c.enabled || event.id == 3) << c.name << ": node " << event.id;
        EXPECT_EQ(g_events.size(), 3u) << c.name;
        EXPECT_TRUE(first.m_isEnabled && second.m_isEnabled && other.m_isEnabled) << c.name << ": restored";
    }
}

// Without a link of its own a node is not exclusive, whatever its flag.
TEST_F(FrameUpdate, AnExclusiveNodeWithoutLinksIsNotChosen)
{
    addLayer(1, {{0, 500}});
    RecordingNode& first = addNode(1, 1);
    RecordingNode& second = addNode(1, 2);
    first.m_isExclusive = second.m_isExclusive = true;
    second.m_nodeRef->addLink(99);
    ASSERT_EQ(updateAt(50.0), ERROR_CODE_NONE);
    EXPECT_EQ(Updates(), (std::vector<std::pair<uint, bool>>{{1, true}, {2, true}}));
}

TEST_F(FrameUpdate, TheFirstRootAppliesItsSettingsAndLaterRootsDropTheirTAA)
{
    addLayer(1, {{0, 500}});
    addLayer(2, {{0, 500}});
    RootNode& first = addNode<RootNode>(1, 1, NODE_KIND_ROOT, NODE_SYSTEM_NONE);
    RootNode& second = addNode<RootNode>(2, 2, NODE_KIND_ROOT, NODE_SYSTEM_NONE);
    first.m_useColorDither = false;
    ASSERT_EQ(updateAt(10.0), ERROR_CODE_NONE);
    EXPECT_NE(first.m_taa, nullptr);
    EXPECT_EQ(second.m_taa, nullptr);
    // Tone mapping and temporal reprojection, without dithering.
    EXPECT_EQ(m_api.m_presentFlags, 12u);

    first.m_useTAA = false;
    first.m_useColorDither = true;
    ASSERT_EQ(updateAt(11.0), ERROR_CODE_NONE);
    EXPECT_EQ(first.m_taa, nullptr);
    EXPECT_EQ(m_api.m_presentFlags, 10u);

    // Without a root the defaults are back.
    m_api.m_project.m_layers.find(1)->second.m_isEnabled = false;
    m_api.m_project.m_layers.find(2)->second.m_isEnabled = false;
    ASSERT_EQ(updateAt(12.0), ERROR_CODE_NONE);
    EXPECT_EQ(m_api.m_presentFlags, 10u);
}

// A links to B, which links back to A: B runs first, the cycle is cut at A, and the warning comes
// once for the whole process. An entity linked from two others still runs once.
TEST_F(FrameUpdate, EntitiesRunAfterTheEntitiesTheyLinkToOncePerLayer)
{
    addLayer(1, {{0, 500}});
    RecordingNode& a = addNode(1, 1);
    RecordingNode& b = addNode(1, 2);
    RecordingNode& c = addNode(1, 3);
    addNode(1, 4, NODE_KIND_COMPONENT, NODE_SYSTEM_SHADING);
    a.m_links.addLink(2);
    b.m_links.addLink(1);
    c.m_links.addLink(2);
    // Links to components are not walked.
    c.m_links.addLink(4);

    LogCapture log;
    ASSERT_EQ(updateAt(10.0), ERROR_CODE_NONE);
    EXPECT_EQ(Updates(), (std::vector<std::pair<uint, bool>>{{2, true}, {1, true}, {3, true}, {4, true}}));
    ASSERT_EQ(updateAt(11.0), ERROR_CODE_NONE);
    EXPECT_EQ(Updates(), (std::vector<std::pair<uint, bool>>{{2, true}, {1, true}, {3, true}, {4, true}}));
    const char* warning = "Warning: cyclic dependency detected while traversing the node graph; behavior may be incorrect";
    EXPECT_EQ(log.count(warning), 1u);
}

// The layer that stops being active updates its nodes once, disabled; its root gives up its TAA.
TEST_F(FrameUpdate, ADeactivatedLayerUpdatesItsNodesOnce)
{
    addLayer(1, {{0, 100}});
    addNode(1, 1);
    addNode(1, 2, NODE_KIND_LOGIC, NODE_SYSTEM_NONE).m_isEnabled = false;
    RootNode& root = addNode<RootNode>(1, 3, NODE_KIND_ROOT, NODE_SYSTEM_NONE);
    ASSERT_EQ(updateAt(50.0), ERROR_CODE_NONE);
    ASSERT_NE(root.m_taa, nullptr);

    ASSERT_EQ(updateAt(150.0), ERROR_CODE_NONE);
    EXPECT_EQ(Updates(), (std::vector<std::pair<uint, bool>>{{1, false}, {2, false}}));
    EXPECT_TRUE(m_api.findNode(1)->m_object->m_isEnabled);
    EXPECT_FALSE(m_api.findNode(2)->m_object->m_isEnabled);
    EXPECT_EQ(root.m_taa, nullptr);
    EXPECT_TRUE(m_api.m_activeLayers.empty());

    ASSERT_EQ(updateAt(151.0), ERROR_CODE_NONE);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(FrameUpdate, AKeyframedValueHoldsForTheNodeUpdatesOnly)
{
    const float authored[] = {0.1234567f, 4e-7f, 3e38f, -0.0f};
    for (const float value : authored)
    {
        m_api.unload();
        addLayer(1, {{10, 500}});
        RecordingNode& node = addNode(1, 1);
        node.m_value = value;
        NodeProperty& property = *node.findProperty("m_value");
        AddKeys(property, 0, 0.0f, 100, 10.0f);

        // Global 60.5 is layer-local 50.5.
        ASSERT_EQ(updateAt(60.5), ERROR_CODE_NONE);
        ASSERT_EQ(g_events.size(), 1u);
        EXPECT_FLOAT_EQ(g_events[0].value, property.evaluateKeyframes(0, 50.5f));
        EXPECT_FLOAT_EQ(g_events[0].value, 5.05f);
        EXPECT_EQ(std::bit_cast<uint>(node.m_value), std::bit_cast<uint>(value)) << value << " comes back bit-exact";
    }
}

// A modifier drives the value for the node updates of every pass, from its own layer or from one
// that is not active, and the authored value is back afterwards: drives never add up.
TEST_F(FrameUpdate, ModifiersDriveValuesForTheNodeUpdatesOnly)
{
    for (const bool modifierInActiveLayer : {true, false})
    {
        SCOPED_TRACE(modifierInActiveLayer ? "modifier in the active layer" : "modifier in an inactive layer");
        m_api.unload();
        addLayer(1, {{10, 500}});
        addLayer(2, {{1000, 2000}});
        RecordingNode& node = addNode(1, 1);
        node.m_value = 1.0f;
        ConstantModifierNode& constant = addNode<ConstantModifierNode>(modifierInActiveLayer ? 1 : 2, 2);
        constant.m_value = glm::vec4(2.0f);
        constant.m_operation = ModifierNodeBase::OPERATION_ADD;
        ASSERT_TRUE(node.setPropertyModified("m_value"));
        node.findProperty("m_value")->m_modifiers->addLink(2);

        for (double frame : {60.0, 61.0, 62.0})
        {
            ASSERT_EQ(updateAt(frame), ERROR_CODE_NONE);
            ASSERT_EQ(g_events.size(), 1u) << frame;
            EXPECT_FLOAT_EQ(g_events[0].value, 3.0f) << frame;
            EXPECT_EQ(node.m_value, 1.0f) << "the authored value is back after frame " << frame;
        }
    }
}

// A float read from a file may carry keys on the tracks of the components it does not have.
TEST_F(FrameUpdate, KeysBeyondAValuesComponentsWriteNothing)
{
    addLayer(1, {{0, 500}});
    RecordingNode& node = addNode(1, 1);
    node.m_value = 0.5f;
    for (const char* name : {"m_value", "m_vector"})
    {
        NodeProperty& property = *node.findProperty(name);
        property.m_flags |= PROPERTY_FLAG_KEYFRAMED;
        for (uint track = 1; track < 4; ++track)
        {
            uint index = 0;
            ASSERT_TRUE(property.insertKeyframe(track, 0, &index));
            property.getKeyframe(track, index).m_value = 100.0f + float(track);
        }
    }
    ASSERT_EQ(updateAt(20.0), ERROR_CODE_NONE);
    ASSERT_EQ(g_events.size(), 1u);
    const UpdateEvent& seen = g_events[0];
    EXPECT_EQ(seen.value, 0.5f) << "no key on the float's own track";
    EXPECT_EQ(seen.guards[0], 7.0f);
    EXPECT_EQ(seen.guards[1], 8.0f);
    EXPECT_EQ(seen.guards[2], 9.0f);
    // The vector's tracks 1 and 2 are its y and z; track 3 is beyond it, and its x has no keys.
    EXPECT_EQ(seen.vector, glm::vec3(1.0f, 101.0f, 102.0f));
    EXPECT_EQ(node.m_vector, glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(node.m_guards[0], 7.0f);
}

TEST_F(FrameUpdate, WithoutAnEligibleCameraTheDefaultCameraIsUsed)
{
    m_application.m_windowWidth = 1000;
    m_application.m_windowHeight = 500;
    // Unclaimed by any node: passed over.
    Camera& idle = *m_api.m_scene.createObject<Camera>().resolve();
    idle.m_eye = glm::vec3(5.0f);
    idle.m_aspect = 1.0f;
    ASSERT_EQ(updateAt(1.0), ERROR_CODE_NONE);
    const Camera& camera = Rendering::RenderInterface::s_camera;
    EXPECT_EQ(camera.m_eye, glm::vec3(0.0f));
    EXPECT_EQ(camera.m_center, glm::vec3(0.0f, 0.0f, -1.0f));
    EXPECT_EQ(camera.m_flags, uint(Camera::CAMERA_FLAG_JITTERED));
    EXPECT_FLOAT_EQ(camera.m_fovY, 0.6981317f);
    EXPECT_FLOAT_EQ(m_application.m_requestedViewport.aspectRatio, 16.0f / 9.0f);
    EXPECT_FLOAT_EQ(camera.m_aspect, 2.0f) << "the renderer's camera takes the render size's aspect";
    EXPECT_NE(idle.m_flags & Camera::CAMERA_FLAG_UNCLAIMED, 0u);
}

// A claimed camera is chosen; its parent transform moves the renderer's copy only.
TEST_F(FrameUpdate, TheClaimedCameraFollowsItsParentTransform)
{
    Scene& scene = m_api.m_scene;
    const ObjectRef<Transform> parent = scene.createObject<Transform>();
    parent.resolve()->m_worldMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(10.0f, 0.0f, 0.0f));
    // Two claimed cameras: the first eligible one in pool order wins.
    Camera& ineligible = *scene.createObject<Camera>().resolve();
    ineligible.m_flags = Camera::CAMERA_FLAG_INELIGIBLE;
    Camera& claimed = *scene.createObject<Camera>().resolve();
    claimed.m_eye = glm::vec3(1.0f, 2.0f, 3.0f);
    claimed.m_center = glm::vec3(1.0f, 2.0f, 2.0f);
    claimed.m_aspect = 4.0f / 3.0f;
    claimed.m_fovY = 1.0f;
    claimed.m_transform = parent;
    addLayer(1, {{0, 500}});
    addNode(1, 1).m_claimedCamera = &claimed;
    addNode(1, 2).m_claimedCamera = &ineligible;

    ASSERT_EQ(updateAt(1.0), ERROR_CODE_NONE);
    const Camera& camera = Rendering::RenderInterface::s_camera;
    EXPECT_FLOAT_EQ(camera.m_fovY, 1.0f);
    EXPECT_NEAR(camera.m_eye.x, 11.0f, 1e-5f);
    EXPECT_NEAR(camera.m_eye.y, 2.0f, 1e-5f);
    EXPECT_NEAR(camera.m_eye.z, 3.0f, 1e-5f);
    EXPECT_NEAR(camera.m_center.x, 11.0f, 1e-5f);
    EXPECT_NEAR(camera.m_center.z, 2.0f, 1e-5f);
    EXPECT_EQ(claimed.m_eye, glm::vec3(1.0f, 2.0f, 3.0f)) << "the scene's record keeps its place";
    EXPECT_FLOAT_EQ(m_application.m_requestedViewport.aspectRatio, 4.0f / 3.0f);
    EXPECT_FLOAT_EQ(camera.m_aspect, 16.0f / 9.0f);
}

TEST_F(FrameUpdate, TheMinimiseCallbackIsBoundOnceAndForgetsTheTrack)
{
    ASSERT_EQ(updateAt(1.0), ERROR_CODE_NONE);
    ASSERT_EQ(updateAt(2.0), ERROR_CODE_NONE);
    uint bound = 0;
    for (const auto* entry = m_application.m_minimizeWindowCallbacks; entry; entry = entry->m_next)
        bound += entry->m_callback == &APIBase::MinimizeCallback && entry->m_userData == &m_api;
    EXPECT_EQ(bound, 1u);
    m_api.m_musicTrackId = 4;
    EXPECT_EQ(m_application.m_minimizeWindowCallbacks->m_callback(m_application.m_minimizeWindowCallbacks->m_userData),
              ERROR_CODE_NONE);
    EXPECT_EQ(m_api.m_musicTrackId, -1);
    m_application.unbindMinimizeWindowCallback(&APIBase::MinimizeCallback, &m_api);
    m_api.m_minimizeCallbackBound = 0;
}

// Links branch and meet again: each entity runs once, after every entity it links to, in link
// order, depth first.
TEST_F(FrameUpdate, TheUpstreamWalkRunsEachEntityAfterItsLinksInLinkOrder)
{
    addLayer(1, {{0, 500}});
    const std::vector<std::pair<uint, std::vector<uint>>> links = {
        {1, {2, 3}}, {2, {4}}, {3, {4, 8, 5}}, {4, {}}, {5, {6}}, {6, {}}, {7, {5, 1}},
    };
    for (const auto& [id, targets] : links)
    {
        RecordingNode& node = addNode(1, id);
        for (uint target : targets)
            node.m_links.addLink(target);
    }
    // A component is neither walked nor run before the entities.
    addNode(1, 8, NODE_KIND_COMPONENT, NODE_SYSTEM_SHADING);

    for (double frame : {10.0, 11.0})
    {
        ASSERT_EQ(updateAt(frame), ERROR_CODE_NONE);
        EXPECT_EQ(Updates(), (std::vector<std::pair<uint, bool>>{
                                 {4, true}, {2, true}, {6, true}, {5, true}, {3, true}, {1, true}, {7, true}, {8, true}}))
            << frame;
    }
}

namespace
{
    struct ThreadedUpdate
    {
        APIBase* api;
        ErrorCode code;
    };

    int RunUpdate(void* data)
    {
        ThreadedUpdate& update = *static_cast<ThreadedUpdate*>(data);
        update.code = update.api->update();
        return 0;
    }
}

// As many linked entities as there are node ids, in one chain, walked on a thread whose stack
// holds a few hundred kilobytes.
TEST_F(FrameUpdate, AChainAsLongAsTheNodeIdsIsWalkedOnASmallStack)
{
    constexpr uint COUNT = APIBase::NODE_ID_CAPACITY;
    addLayer(1, {{0, 500}});
    for (uint id = 0; id < COUNT; ++id)
    {
        RecordingNode& node = addNode(1, id);
        if (id + 1 < COUNT)
            node.m_links.addLink(id + 1);
    }

    g_events.clear();
    g_events.reserve(COUNT);
    m_api.m_frame = 10.0;
    ThreadedUpdate update{&m_api, ERROR_CODE_INVALID_OPERATION};
    SDL_Thread* thread = SDL_CreateThreadWithStackSize(RunUpdate, "DeepChain", 512 * 1024, &update);
    ASSERT_NE(thread, nullptr) << SDL_GetError();
    SDL_WaitThread(thread, nullptr);

    ASSERT_EQ(update.code, ERROR_CODE_NONE);
    ASSERT_EQ(g_events.size(), size_t(COUNT));
    for (uint i = 0; i < COUNT; ++i)
        if (g_events[i].id != COUNT - 1 - i)
            FAIL() << "update " << i << " was node " << g_events[i].id;
}

// A light of the first layer links a transform node of the second whose ranges miss the frame:
// the transform node holds no transform, so nothing is made or let go frame after frame, and the
// light's parent is the empty handle.
TEST_F(FrameUpdate, ANodeOutOfItsRangesHoldsNothingWhoeverLinksIt)
{
    FillNodeFactory();
    addLayer(1, {{0, 500}});
    addLayer(2, {{0, 500}});
    LightNode& light = m_api.addNodeObject<LightNode>(1, 1);
    m_api.findNode(1)->m_ranges[0] = {0, 0, 500};
    light.m_transform.addLink(2);
    TransformNode& transform = m_api.addNodeObject<TransformNode>(2, 2);
    m_api.findNode(2)->m_ranges[0] = {0, 300, 400};

    PackedFreelist<Transform>& transforms = m_api.m_scene.m_transforms;
    const uint16 freeHead = transforms.m_freeHead;
    for (double frame : {10.0, 11.0, 12.0})
    {
        ASSERT_EQ(updateAt(frame), ERROR_CODE_NONE);
        const Light* record = light.m_light.resolve();
        ASSERT_NE(record, nullptr) << frame;
        EXPECT_EQ(record->m_transform.m_id, 0u) << frame << ": the light's parent is empty";
        EXPECT_EQ(transforms.m_count, 0u) << frame;
        EXPECT_FALSE(transform.m_object.isValid()) << frame;
        // A transform made and let go within the frame would have moved the free chain on.
        EXPECT_EQ(transforms.m_freeHead, freeHead) << frame << ": no transform was made";
    }

    // In its ranges the node holds one transform, which the light takes, the same every frame.
    ASSERT_EQ(updateAt(350.0), ERROR_CODE_NONE);
    const uint id = transform.m_object.m_id;
    ASSERT_TRUE(transform.m_object.isValid());
    EXPECT_EQ(light.m_light.resolve()->m_transform.m_id, id);
    ASSERT_EQ(updateAt(351.0), ERROR_CODE_NONE);
    EXPECT_EQ(transform.m_object.m_id, id);
    EXPECT_EQ(transforms.m_count, 1u);
}

// A bloom node keeps its effect on the camera of the camera node it links, whether that node sits
// in the bloom's own layer, an earlier one or a later one.
TEST_F(FrameUpdate, AnEffectAttachesToItsCameraWhateverTheLayersOrder)
{
    struct Case
    {
        const char* name;
        uint bloomLayer;
        uint cameraLayer;
    };
    const Case cases[] = {
        {"same layer", 1, 1},
        {"camera in an earlier layer", 2, 1},
        {"camera in a later layer", 1, 2},
    };
    FillNodeFactory();
    for (const Case& c : cases)
    {
        m_api.unload();
        addLayer(1, {{0, 500}});
        addLayer(2, {{0, 500}});
        BloomNode& bloom = m_api.addNodeObject<BloomNode>(c.bloomLayer, 1);
        CameraNode& camera = m_api.addNodeObject<CameraNode>(c.cameraLayer, 2);
        m_api.findNode(1)->m_ranges[0] = {0, 0, 500};
        m_api.findNode(2)->m_ranges[0] = {0, 0, 500};
        bloom.m_nodeRef->addLink(2);
        camera.m_nodeRef->addLink(1);

        Compositing::CameraComponentBase* first = nullptr;
        for (double frame : {10.0, 11.0, 12.0})
        {
            ASSERT_EQ(updateAt(frame), ERROR_CODE_NONE) << c.name;
            ASSERT_EQ(bloom.m_components.m_components.size(), 1u) << c.name << " at " << frame;
            const auto& slot = bloom.m_components.m_components.begin()->second;
            EXPECT_EQ(slot.m_entity.m_id, camera.m_camera.m_id) << c.name << " at " << frame;
            uint position = slot.m_position;
            EXPECT_TRUE(bloom.m_components.holds(slot, position)) << c.name << " at " << frame;
            if (!first)
                first = slot.m_component;
            EXPECT_EQ(slot.m_component, first) << c.name << " at " << frame << ": kept, not made again";
        }
    }
}

// Modifier nodes of layer 1 (starting at 0), of layer 2 (starting at 100) and of layer 3, which is
// not active, read by nodes of the layers given. A modifier of an active layer is evaluated once
// per frame at its own layer's frame, with its own keys, for every reader; one of an inactive layer
// follows the frame of the pass that reads it.
TEST_F(FrameUpdate, AModifierOfAnActiveLayerIsEvaluatedOncePerFrameAtItsLayersFrame)
{
    struct Case
    {
        const char* name;
        uint modifierLayer;
        std::vector<uint> readerLayers;
    };
    const Case cases[] = {
        {"read in its own layer", 1, {1}},
        {"read in its own layer and another active one", 1, {1, 2}},
        {"read in another active layer only", 1, {2}},
        {"of the later layer, read in the earlier one", 2, {1, 2}},
        {"of an inactive layer, read in two active ones", 3, {1, 2}},
    };
    const auto layerStart = [](uint layer) { return layer == 1 ? 0.0 : layer == 2 ? 100.0 : 5000.0; };
    for (const Case& c : cases)
    {
        m_api.unload();
        addLayer(1, {{0, 1000}});
        addLayer(2, {{100, 1000}});
        addLayer(3, {{5000, 6000}});
        CountingModifier& modifier = addNode<CountingModifier>(c.modifierLayer, 10);
        modifier.m_value = 7.0f;
        AddKeys(*modifier.findProperty("m_value"), 0, 0.0f, 1000, 1000.0f);
        for (uint layer : c.readerLayers)
        {
            RecordingNode& reader = addNode(layer, 20 + layer);
            ASSERT_TRUE(reader.setPropertyModified("m_vector"));
            reader.findProperty("m_vector")->m_modifiers->addLink(10);
        }

        const bool active = c.modifierLayer != 3;
        for (double frame : {240.0, 241.0, 242.0})
        {
            const uint before = modifier.m_evaluations;
            ASSERT_EQ(updateAt(frame), ERROR_CODE_NONE) << c.name;
            ASSERT_EQ(g_events.size(), c.readerLayers.size()) << c.name;
            for (const UpdateEvent& seen : g_events)
            {
                const uint readerLayer = seen.id - 20;
                const double own = frame - layerStart(active ? c.modifierLayer : readerLayer);
                EXPECT_FLOAT_EQ(seen.vector.x, float(own)) << c.name << ", reader of layer " << readerLayer << " at " << frame;
                EXPECT_FLOAT_EQ(seen.vector.y, active ? float(own) : 7.0f)
                    << c.name << ", reader of layer " << readerLayer << " at " << frame;
            }
            EXPECT_EQ(modifier.m_evaluations - before, active ? 1u : uint(c.readerLayers.size())) << c.name << " at " << frame;
            EXPECT_EQ(modifier.m_value, 7.0f) << c.name << ": the authored value is back";
        }
    }
}

// A "Delta" time modifier of the first layer read from both layers integrates its scale over the
// frames of its own layer, instead of starting again whenever the later layer's frame is smaller.
TEST_F(FrameUpdate, ADeltaTimeModifierReadFromTwoLayersKeepsItsIntegral)
{
    addLayer(1, {{0, 1000}});
    addLayer(2, {{100, 1000}});
    TimeModifierNode& time = addNode<TimeModifierNode>(1, 10);
    time.m_operation = ModifierNodeBase::OPERATION_REPLACE;
    for (uint layer : {1u, 2u})
    {
        RecordingNode& reader = addNode(layer, 20 + layer);
        ASSERT_TRUE(reader.setPropertyModified("m_value"));
        reader.findProperty("m_value")->m_modifiers->addLink(10);
    }
    for (double frame : {240.0, 241.0, 243.0})
    {
        ASSERT_EQ(updateAt(frame), ERROR_CODE_NONE);
        ASSERT_EQ(g_events.size(), 2u);
        for (const UpdateEvent& seen : g_events)
            EXPECT_NEAR(seen.value, frame / 24.0, 1e-5) << "reader " << seen.id << " at " << frame;
    }
}

// The frame update keeps its scratch, the modifier pass's among it: once the first frames have
// grown it, a frame with modifiers whose own settings are driven asks the heap for nothing.
TEST_F(FrameUpdate, FramesWithModifierChainsAllocateNothingOnceWarm)
{
    addLayer(1, {{0, 1000}});
    addLayer(2, {{100, 1000}});
    for (uint layer : {1u, 2u})
    {
        const uint base = layer * 10;
        ConstantModifierNode& constant = addNode<ConstantModifierNode>(layer, base);
        constant.m_value = glm::vec4(2.0f);
        ConstantModifierNode& amount = addNode<ConstantModifierNode>(layer, base + 1);
        amount.m_value = glm::vec4(0.5f);
        amount.m_operation = ModifierNodeBase::OPERATION_REPLACE;
        ASSERT_TRUE(constant.setPropertyModified("m_blendAmount"));
        constant.findProperty("m_blendAmount")->m_modifiers->addLink(base + 1);
        RecordingNode& reader = addNode(layer, base + 2);
        ASSERT_TRUE(reader.setPropertyModified("m_value"));
        reader.findProperty("m_value")->m_modifiers->addLink(base);
    }
    g_events.reserve(16);
    for (double frame : {200.0, 201.0})
        ASSERT_EQ(updateAt(frame), ERROR_CODE_NONE);

    g_newCount = 0;
    g_countNew = true;
    const ErrorCode code = updateAt(202.0);
    g_countNew = false;
    ASSERT_EQ(code, ERROR_CODE_NONE);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_FLOAT_EQ(g_events[0].value, 1.0f) << "half of the constant added";
    EXPECT_EQ(g_newCount.load(), 0u);
}

namespace
{
    // A runtime object that plays a generated 10-s clip as its track, with the dummy audio device.
    class Timeline : public TestSupport::ProjectFolder
    {
    protected:
        static constexpr uint TRACK_ID = 2;

        static void SetUpTestSuite()
        {
            setenv("SDL_AUDIODRIVER", "dummy", 0);
            ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
            ASSERT_EQ(Mix_OpenAudio(22050, AUDIO_S16SYS, 2, 4096), 0) << Mix_GetError();
        }

        static void TearDownTestSuite()
        {
            Mix_HaltMusic();
            Mix_CloseAudio();
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        }

        void SetUp() override
        {
            ProjectFolder::SetUp();
            ASSERT_EQ(Scene::s_soundClips.resize(Scene::SOUND_CLIP_COUNT), 0u);
            ASSERT_EQ(DataGenerator::WriteTestMusic((m_folder / "track.ogg").string(), 10), ERROR_CODE_NONE);
            Asset& asset = *m_api.m_project.emplaceAsset(TRACK_ID).first;
            asset.m_id = int(TRACK_ID);
            asset.m_filename = "track.ogg";
            m_api.m_project.m_track = int(TRACK_ID);
            m_api.m_project.m_start = 1;
            m_api.m_project.m_end = 1000;
            m_api.m_playbackState = PLAYBACK_STATE_PLAYING;
        }

        void TearDown() override
        {
            Mix_HaltMusic();
            m_api.unload();
            m_application.unbindMinimizeWindowCallback(&APIBase::MinimizeCallback, &m_api);
            for (uint i = 0; i < Scene::s_soundClips.getCount(); ++i)
            {
                Mix_FreeChunk(Scene::s_soundClips[i].m_chunk);
                Mix_FreeMusic(Scene::s_soundClips[i].m_music);
                Scene::s_soundClips[i] = Scene::SoundClip{};
            }
            Scene::s_soundClips.resize(0);
            ProjectFolder::TearDown();
        }

        ErrorCode step(double deltaTime)
        {
            m_application.m_deltaTime = deltaTime;
            return m_api.update();
        }

        // The first update loads the track, the second starts it.
        void startTrack(double frame)
        {
            m_api.m_frame = frame;
            ASSERT_EQ(step(0.0), ERROR_CODE_NONE);
            ASSERT_EQ(m_api.m_musicTrackId, -1);
            ASSERT_EQ(step(0.0), ERROR_CODE_NONE);
            ASSERT_EQ(m_api.m_musicTrackId, int(TRACK_ID));
        }

        double musicPosition() const
        {
            const Asset& asset = m_api.m_project.m_assets.find(TRACK_ID)->second;
            const Sound* sound = asset.getObject<Sound>(0)->resolve();
            return Mix_GetMusicPosition(Scene::s_soundClips[sound->m_id].m_music);
        }

        Application m_application{TypeRecordOf<Application>()};
        API m_api;
    };

    // The dummy device mixes in real time: a position read back has moved on by a chunk or so.
    constexpr double POSITION_TOLERANCE = 0.4;
}

TEST(MusicPosition, TheWrapGivesWhatAddingTheDurationWouldGive)
{
    // The loop the seek once ran, for positions that it finishes at once.
    const auto addingDurations = [](double position, double duration) {
        if (!(duration > 0.0))
            return 0.0;
        while (position < 0.0)
            position += duration;
        return std::fmod(position, duration);
    };
    constexpr double LOOP = -1.0;
    const struct
    {
        const char* name;
        double position;
        double duration;
        // LOOP: the loop's own result; otherwise what the loop would reach after far too many
        // steps (all values here are exact).
        double expected;
    } cases[] = {
        {"inside the track", 3.5, 10.0, LOOP},
        {"past its end", 25.0, 10.0, LOOP},
        {"just before its start", -0.25, 10.0, LOOP},
        {"several tracks before", -25.0, 10.0, LOOP},
        {"exactly one track before", -10.0, 10.0, LOOP},
        {"a sliver before, which rounds to the start", -1e-300, 10.0, LOOP},
        {"an uneven duration", -7.3, 0.7, LOOP},
        {"two million tracks before", -1e6 - 0.25, 0.5, LOOP},
        {"no duration", -5.0, 0.0, LOOP},
        {"a negative duration", 5.0, -1.0, LOOP},
        {"the earliest project start, one-second track", (double(INT_MIN) - 1.0) / 24.0, 1.0, 0.625},
        {"2^40 half-second tracks before", -0x1p40 - 0.75, 0.5, 0.25},
        {"10^15 s before, three-second track", -1e15, 3.0, 2.0},
    };
    for (const auto& c : cases)
    {
        // The loop rounds at each step, the wrap once: they may part in the last bits.
        const double expected = c.expected == LOOP ? addingDurations(c.position, c.duration) : c.expected;
        EXPECT_NEAR(Runtime::Internal::WrapMusicPosition(c.position, c.duration), expected, 1e-12) << c.name;
    }
}

TEST_F(Timeline, PlayingSeeksTheMusicToTheTimeline)
{
    startTrack(1.0 + 24.0 * 25.0);
    EXPECT_DOUBLE_EQ(m_api.m_musicDuration, 10.0);
    EXPECT_EQ(m_api.m_musicFrame, m_api.m_frame);
    EXPECT_FALSE(Mix_PausedMusic());
    // 25 s into a 10-s track.
    EXPECT_NEAR(musicPosition(), 5.0, POSITION_TOLERANCE);

    // Half a second on: the frame moves 12 frames, the music follows by itself.
    ASSERT_EQ(step(0.5), ERROR_CODE_NONE);
    EXPECT_DOUBLE_EQ(m_api.m_frame, 613.0);
    EXPECT_DOUBLE_EQ(m_api.m_musicFrame, 613.0);
    EXPECT_FLOAT_EQ(m_api.m_elapsedTime, 0.5f);
}

TEST_F(Timeline, PassingTheEndWrapsToTheStartAndSeeksThere)
{
    m_api.m_project.m_start = 25;
    m_api.m_project.m_end = 250;
    startTrack(240.0);
    m_api.m_frame = 249.9;
    m_api.m_musicFrame = 249.9;
    ASSERT_EQ(step(0.0), ERROR_CODE_NONE);
    ASSERT_EQ(step(0.01), ERROR_CODE_NONE);
    EXPECT_EQ(m_api.m_frame, 25.0);
    EXPECT_EQ(m_api.m_musicFrame, 25.0);
    EXPECT_LT(m_api.m_elapsedTime, 0.0f);
    EXPECT_FLOAT_EQ(m_api.m_elapsedTime, float((25.0 - 249.9) / 24.0));
    // (25 - 1) / 24 seconds.
    EXPECT_NEAR(musicPosition(), 1.0, POSITION_TOLERANCE);
}

TEST_F(Timeline, PausingPausesTheMusicAndAFreshTrackStartsAgain)
{
    startTrack(100.0);
    m_api.m_playbackState = PLAYBACK_STATE_PAUSED;
    ASSERT_EQ(step(1.0), ERROR_CODE_NONE);
    EXPECT_TRUE(Mix_PausedMusic());
    EXPECT_EQ(m_api.m_musicTrackId, -1);
    EXPECT_EQ(m_api.m_frame, 100.0);
    EXPECT_EQ(m_api.m_elapsedTime, 0.0f);

    m_api.m_playbackState = PLAYBACK_STATE_PLAYING;
    ASSERT_EQ(step(0.0), ERROR_CODE_NONE);
    EXPECT_EQ(m_api.m_musicTrackId, int(TRACK_ID));
    EXPECT_FALSE(Mix_PausedMusic());

    // The same asset reloaded: the track starts again, with its duration taken anew.
    m_api.m_musicDuration = 0.0;
    m_api.m_project.m_assets.find(TRACK_ID)->second.m_loadState = Asset::ASSET_STATE_FRESH;
    ASSERT_EQ(step(0.0), ERROR_CODE_NONE);
    EXPECT_DOUBLE_EQ(m_api.m_musicDuration, 10.0);
    EXPECT_EQ(m_api.m_musicFrame, 100.0);
    EXPECT_NEAR(musicPosition(), 99.0 / 24.0, POSITION_TOLERANCE);

    // Another state value leaves timeline and music alone.
    m_api.m_playbackState = 7;
    ASSERT_EQ(step(1.0), ERROR_CODE_NONE);
    EXPECT_EQ(m_api.m_frame, 100.0);
    EXPECT_EQ(m_api.m_musicTrackId, int(TRACK_ID));
}

TEST_F(Timeline, WithoutItsTrackTheMusicPauses)
{
    startTrack(100.0);
    m_api.m_project.m_track = 5;
    ASSERT_EQ(step(0.1), ERROR_CODE_NONE);
    EXPECT_TRUE(Mix_PausedMusic());
    EXPECT_EQ(m_api.m_musicTrackId, -1);
    EXPECT_DOUBLE_EQ(m_api.m_frame, 102.4);
}
