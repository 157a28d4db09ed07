// What the node foundation costs per frame, beside hand-written loops that write the same data:
// - transform, shape and material nodes updated in entity order (no GPU work once the meshes
//   exist) beside a loop that writes the same matrices, materials and instance fields into the
//   scene records directly;
// - the synchronisation of 1,000 component nodes on 10 entities each beside a flat array of the
//   same components written in place.
// The mesh and material pools hold 8,192 objects per scene, so the largest node count is 8,000.

#include "BenchmarkGlContext.h"
#include "MatrixComposition.h"
#include "Runtime/ComponentSync.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/Runtime.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"
#include "System/EntityComponents.h"
#include "System/RemoveOrphanedComponents.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace
{
    struct BenchApi : Runtime::APIBase
    {
        BenchApi() : APIBase(&TypeRecordOf<Runtime::APIBase>()) { m_project.emplaceLayer(1).first->m_id = 1; }
        ~BenchApi() override { unload(); }

        // Returns the new object as its base type, or null if none could be made from the type's
        // hash. The object stays with the project's record, so callers keep plain pointers that
        // are valid no longer than this api.
        Runtime::NodeBase* add(uint id, const TypeRecord& type)
        {
            Runtime::Node& record = *m_project.emplaceNode(m_project.emplaceNodeMap(1), id).first;
            record.m_id = int(id);
            return record.createObject(type.m_hash) ? record.m_object : nullptr;
        }
    };

    // count triples: transform i, material i and a plane shape i linked to both.
    struct Triples
    {
        explicit Triples(uint count)
        {
            Runtime::FillNodeFactory();
            for (uint i = 0; i < count; ++i)
            {
                // Three ids go to each triple, starting at 1: triple 0 has 1, 2 and 3, triple 2
                // has 7, 8 and 9. The links below use the same arithmetic to reach the transform
                // and the material.
                auto* transform = static_cast<Runtime::TransformNode*>(m_api.add(3 * i + 1, TypeRecordOf<Runtime::TransformNode>()));
                auto* material = static_cast<Runtime::MaterialNode*>(m_api.add(3 * i + 2, TypeRecordOf<Runtime::MaterialNode>()));
                auto* shape = static_cast<Runtime::ShapeNode*>(m_api.add(3 * i + 3, TypeRecordOf<Runtime::ShapeNode>()));
                transform->m_translate = glm::vec3(float(i), 0.0f, 0.0f);
                // The angle runs from 0 to 359 and then starts again, so neighbouring triples
                // compose different rotations.
                transform->m_rotate = glm::vec3(0.0f, float(i % 360), 0.0f);
                material->m_albedo = glm::vec3(0.2f, 0.4f, 0.6f);
                material->m_emissivityIntensity = 2.0f;
                shape->m_shape = Runtime::ShapeNode::SHAPE_PLANE;
                shape->m_planeTessellationFactor = 1;
                shape->m_transform.addLink(3 * i + 1);
                shape->m_material.addLink(3 * i + 2);
                // Ids start at 1, so this link names none of the nodes made here.
                shape->m_nodeRef->addLink(0);
                m_transforms.push_back(transform);
                m_materials.push_back(material);
                m_shapes.push_back(shape);
            }
            // One frame during construction makes the scene objects, which leaves the timed frames
            // with updates of what already exists. The hand-written loop relies on this too, as it
            // copies the handles made here.
            frame();
        }

        // Transforms and materials go first because the shapes link to both; a shape updated
        // earlier would work with its sources' state from the frame before.
        void frame()
        {
            for (Runtime::TransformNode* node : m_transforms)
                node->update(m_api);
            for (Runtime::MaterialNode* node : m_materials)
                node->update(m_api);
            for (Runtime::ShapeNode* node : m_shapes)
                node->update(m_api);
        }

        BenchApi m_api;
        // These pointers do not own their nodes. The project inside m_api does, and the same index
        // in the three vectors belongs to the same triple.
        std::vector<Runtime::TransformNode*> m_transforms;
        std::vector<Runtime::MaterialNode*> m_materials;
        std::vector<Runtime::ShapeNode*> m_shapes;
    };

    void BM_NodeTriples(benchmark::State& state)
    {
        if (!BenchmarkSceneEnvironment::Get("NodeFoundationBenchmarks").ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        Triples triples(uint(state.range(0)));
        // Each plane is expected to give one mesh. A smaller count would mean fewer meshes than
        // the reported item count claims, so the run is skipped.
        if (triples.m_api.m_scene.m_meshes.m_count != uint(state.range(0)))
        {
            state.SkipWithError("the shapes could not all be made");
            return;
        }
        for (auto _ : state)
        {
            triples.frame();
            // Makes the compiler treat memory as read, so it cannot drop writes that nothing else
            // here looks at.
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }

    // The same writes into records held by handle, without nodes, links or checks of state.
    void BM_HandWrittenTriples(benchmark::State& state)
    {
        if (!BenchmarkSceneEnvironment::Get("NodeFoundationBenchmarks").ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        // The nodes serve to make the same scene objects as in BM_NodeTriples. They are not
        // updated again in the timed loop.
        Triples triples(uint(state.range(0)));
        // Holds the handles and a copy of the inputs side by side, so the loop reads neither nodes
        // nor properties.
        struct Entry
        {
            ObjectRef<Transform> transform;
            ObjectRef<Material> material;
            ObjectRef<Mesh> mesh;
            ObjectRef<Instance> instance;
            glm::vec3 translate, rotate, albedo, emissivity;
        };
        std::vector<Entry> entries;
        // Takes the first mesh and the first instance of each shape, so each shape must have made
        // both by now.
        for (size_t i = 0; i < triples.m_shapes.size(); ++i)
            entries.push_back({triples.m_transforms[i]->m_object, triples.m_materials[i]->m_object,
                               triples.m_shapes[i]->m_meshObjects[0], triples.m_shapes[i]->m_instanceObjects[0],
                               triples.m_transforms[i]->m_translate, triples.m_transforms[i]->m_rotate,
                               triples.m_materials[i]->m_albedo, triples.m_materials[i]->m_emissivityColor});
        for (auto _ : state)
        {
            // Three separate loops keep the order of Triples::frame: first the matrices, then the
            // materials, then meshes and instances.
            for (Entry& entry : entries)
                entry.transform.resolve()->m_worldMatrix =
                    RecomposeMatrixFromComponents(entry.translate, entry.rotate, glm::vec3(1.0f));
            for (Entry& entry : entries)
            {
                Material& material = *entry.material.resolve();
                material.m_albedo = glm::clamp(entry.albedo, 0.0f, 1.0f);
                // The factor 2 repeats the m_emissivityIntensity set in Triples. It is applied
                // after the clamp, so the result may exceed 1: a channel of 0.8 becomes 1.6.
                material.m_emissivity = glm::clamp(entry.emissivity, 0.0f, 1.0f) * 2.0f;
                material.m_metallicity = 0.0f;
                material.m_roughness = 0.3f;
                material.m_opacity = 1.0f;
            }
            for (Entry& entry : entries)
            {
                Mesh& mesh = *entry.mesh.resolve();
                // Zero translation, zero rotation and unit scale compose to the identity. It is
                // composed anew for each mesh, so that work counts towards the loop's time.
                mesh.m_matrix = RecomposeMatrixFromComponents(glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(1.0f));
                mesh.m_material = entry.material;
                mesh.m_renderPass = 0;
                // Adds one flag and keeps the mesh's others, whereas the instance flags below are
                // replaced as a whole.
                mesh.m_flags |= Mesh::MESH_FLAG_STOCHASTIC_DISSOLVE;
                Instance& instance = *entry.instance.resolve();
                instance.m_transform = entry.transform;
                instance.m_flags = Instance::INSTANCE_FLAG_RAYTRACED | Instance::INSTANCE_FLAG_SHADOW_CASTER;
            }
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }

    // Both contenders take the same sizes so that their rows pair up; 8000 triples are 24,000
    // nodes.
    BENCHMARK(BM_NodeTriples)->Arg(100)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_HandWrittenTriples)->Arg(100)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);

    // Carries one float as its payload, beside the entity and the priority that come from its
    // bases. Both the synchronised and the flat benchmark store this type.
    struct BenchComponent : System::EntityComponentBase<Transform>
    {
        explicit BenchComponent(const ObjectRef<Transform>& entity)
            : EntityComponentBase(&TypeRecordOf<System::ComponentBase>(), entity)
        {
        }
        float m_value = 0.0f;
    };

    struct BenchSystem
    {
        SparseArray<ComponentList> m_lists{64};
    };

    // BenchFamily::GetSystem is static and gets nothing but the api, so the benchmark hands its
    // local system over through this pointer. It must be set before the first component node is
    // updated.
    BenchSystem* g_benchSystem = nullptr;

    // Tells ComponentSync how to work with this system: where the system is, which entity a linked
    // node stands for, where the component lists are and how a component is added.
    struct BenchFamily
    {
        using SystemType = BenchSystem;
        using EntityType = Transform;
        static constexpr Runtime::NodeSystem NODE_SYSTEM = Runtime::NODE_SYSTEM_SCENE;
        static BenchSystem& GetSystem(Runtime::APIBase&) { return *g_benchSystem; }
        static ObjectRef<Transform> GetEntity(Runtime::NodeBase& node)
        {
            // The cast is not checked, so a component node may link only to nodes derived from
            // SceneEntityNodeBase. The benchmark links its nodes to TransformNodes.
            return static_cast<Runtime::SceneEntityNodeBase&>(node).m_object;
        }
        static const SparseArray<ComponentList>& GetLists(const BenchSystem& system) { return system.m_lists; }
        template <typename T>
        static T* AddComponent(BenchSystem& system, const ObjectRef<Transform>& entity)
        {
            // Being a static of a template function, this flag exists once for each component type
            // and is shared by all calls for that type.
            static std::atomic<bool> s_logged{false};
            return System::AddEntityComponent<T>(system.m_lists, entity, s_logged);
        }
    };

    struct BenchComponentNode : Runtime::NodeBase
    {
        BenchComponentNode() : NodeBase(&TypeRecordOf<Runtime::NodeBase>(), Runtime::NODE_KIND_COMPONENT, Runtime::NODE_SYSTEM_SCENE) {}
        void update(Runtime::APIBase& api) override
        {
            // The lambda is the one place where the node's value reaches a component; the family
            // supplies the rest of what sync needs.
            m_sync.sync<BenchComponent>(*this, api, [this](BenchComponent& c) { c.m_value = m_value; });
        }
        float m_value = 1.0f;
        Runtime::ComponentSync<BenchFamily> m_sync;
    };

    constexpr uint SYNC_NODE_COUNT = 1000;
    constexpr uint SYNC_ENTITY_COUNT = 10;

    void BM_SyncComponents(benchmark::State& state)
    {
        Runtime::FillNodeFactory();
        // Declared before the api and the nodes, so it is destroyed after them.
        BenchSystem system;
        g_benchSystem = &system;
        BenchApi api;
        // Makes the entities with ids 1 to 10 and updates each once, before GetEntity reads the
        // transform handle from m_object.
        for (uint e = 0; e < SYNC_ENTITY_COUNT; ++e)
            static_cast<Runtime::TransformNode*>(api.add(e + 1, TypeRecordOf<Runtime::TransformNode>()))->update(api);
        std::vector<std::unique_ptr<BenchComponentNode>> nodes;
        for (uint n = 0; n < SYNC_NODE_COUNT; ++n)
        {
            nodes.push_back(std::make_unique<BenchComponentNode>());
            // Gives each node its own priority, from 0 to 999. The flat loop writes the same
            // numbers.
            nodes.back()->m_priority = float(n);
            for (uint e = 0; e < SYNC_ENTITY_COUNT; ++e)
                nodes.back()->m_nodeRef->addLink(e + 1);
            // This first update lies outside the timing, so adding the components is not measured
            // in the loop.
            nodes.back()->update(api);
        }
        for (auto _ : state)
        {
            for (auto& node : nodes)
                node->update(api);
            // Part of the measured frame, and run after the last node has been updated.
            System::RemoveOrphanedComponents<System::EntityComponentBase<Transform>>(system.m_lists);
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * SYNC_NODE_COUNT * SYNC_ENTITY_COUNT);
        // Destroys the nodes, and with them their ComponentSync members, while g_benchSystem still
        // points to a living system. The pointer is then cleared before that system goes out of
        // scope.
        nodes.clear();
        g_benchSystem = nullptr;
    }

    // The same components in one array, their entities checked and their values written.
    void BM_FlatComponentArray(benchmark::State& state)
    {
        Scene scene;
        std::vector<ObjectRef<Transform>> entities;
        for (uint e = 0; e < SYNC_ENTITY_COUNT; ++e)
            entities.push_back(scene.createObject<Transform>());
        std::vector<BenchComponent> components;
        // Room for the 10,000 components is taken at once, so the array is not moved while it
        // fills.
        components.reserve(SYNC_NODE_COUNT * SYNC_ENTITY_COUNT);
        for (uint n = 0; n < SYNC_NODE_COUNT; ++n)
            for (uint e = 0; e < SYNC_ENTITY_COUNT; ++e)
                components.emplace_back(entities[e]);
        // One value for each node, shared by its ten components, as m_value is in
        // BenchComponentNode.
        std::vector<float> values(SYNC_NODE_COUNT, 1.0f);
        for (auto _ : state)
        {
            for (uint n = 0; n < SYNC_NODE_COUNT; ++n)
                for (uint e = 0; e < SYNC_ENTITY_COUNT; ++e)
                {
                    // The components of one node lie next to each other: node 2 and entity 3 give
                    // index 23. The fill loop above uses the same order.
                    BenchComponent& component = components[n * SYNC_ENTITY_COUNT + e];
                    // The handle is checked for each component in each pass, and a component whose
                    // entity is gone keeps its old values.
                    if (!component.m_entity.isValid())
                        continue;
                    component.m_priority = float(n);
                    component.m_value = values[n];
                }
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * SYNC_NODE_COUNT * SYNC_ENTITY_COUNT);
        for (const ObjectRef<Transform>& entity : entities)
            scene.destroyObject(entity);
    }

    BENCHMARK(BM_SyncComponents)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_FlatComponentArray)->Unit(benchmark::kMicrosecond);
}
