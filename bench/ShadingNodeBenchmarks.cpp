// One frame of a show's materials through the shading component nodes: every material node and
// its four component nodes (colour, constant, gradient, Voronoi cells) update, then the shading
// system composes each material's shader, all of it unchanged from the last frame. Beside it the
// same components written directly, without nodes, and the same composition; and the two write
// paths alone, whose difference is what the nodes' synchronisation and gathering cost per frame.

#include "Runtime/NodeFactory.h"
#include "Runtime/Runtime.h"
#include "Runtime/ShadingComponentNodes.h"
#include "ThreadPool.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace
{
    // Both projects rely on this count: it has to match the number of component types each
    // constructor makes per material. It is the modulo that yields a priority and the stride that
    // finds a material's components, so component 6 belongs to material 1 (6 / 4) and gets
    // priority 2 (6 % 4).
    constexpr uint COMPONENTS_PER_MATERIAL = 4;

    // Holds the static shader tables for one benchmark run. Frame declares it before the project,
    // so the project is destroyed first and the tables still exist while its materials go away.
    struct ShadingTables
    {
        bool m_ready;
        ShadingTables()
        {
            // A failed resize is kept as a flag because a constructor cannot return the error;
            // Frame reads it and skips the run.
            m_ready = Scene::s_materialShaders.resize(Scene::SHADER_RECORD_COUNT) == ERROR_CODE_NONE;
            Scene::s_materialShaderIds.clear();
        }
        ~ShadingTables()
        {
            Scene::s_materialShaderIds.clear();
            Scene::ReleaseShaderRecords(Scene::s_materialShaders);
        }
    };

    // A project of `count` material nodes, each linked by one colour, constant, gradient and
    // Voronoi node of its own.
    struct NodeProject
    {
        // Owns the project, scene and shading system; the two vectors below only point at node
        // objects made inside it.
        Runtime::APIBase m_api{&TypeRecordOf<Runtime::APIBase>()};
        std::vector<Runtime::NodeBase*> m_materials;
        std::vector<Runtime::NodeBase*> m_components;

        explicit NodeProject(uint count)
        {
            Runtime::FillNodeFactory();
            // The layer's key must be the 1 that add() passes to emplaceNodeMap, so that the nodes
            // land in this layer.
            Runtime::Layer& layer = *m_api.m_project.emplaceLayer(1).first;
            layer.m_id = 1;
            // One id sequence covers materials and components, five ids per material: material 0
            // takes id 1 and its components 2 to 5, material 1 takes id 6 and its components 7 to
            // 10.
            uint id = 1;
            for (uint i = 0; i < count; ++i)
            {
                const uint materialId = id;
                m_materials.push_back(add(id++, TypeRecordOf<Runtime::MaterialNode>()));
                for (const TypeRecord* type :
                     {&TypeRecordOf<Runtime::ColorShadingNode>(), &TypeRecordOf<Runtime::ConstantShadingNode>(),
                      &TypeRecordOf<Runtime::GradientShadingNode>(), &TypeRecordOf<Runtime::VoronoiCellsNode>()})
                {
                    Runtime::NodeBase* node = add(id++, *type);
                    if (node)
                    {
                        node->m_nodeRef->addLink(materialId);
                        // The size is read before the push, so a material's four components get
                        // priorities 0 to 3, the same values DirectProject::frame writes.
                        node->m_priority = float(m_components.size() % COMPONENTS_PER_MATERIAL);
                        m_components.push_back(node);
                    }
                }
            }
        }

        ~NodeProject() { m_api.unload(); }

        // Makes the node's record in layer 1 and then its object from the type's hash. Returns
        // null if the object could not be created.
        Runtime::NodeBase* add(uint id, const TypeRecord& type)
        {
            Runtime::Node& record = *m_api.m_project.emplaceNode(m_api.m_project.emplaceNodeMap(1), id).first;
            record.m_id = int(id);
            return record.createObject(type.m_hash) ? record.m_object : nullptr;
        }

        // Updates materials before the components linked to them, then composes. With compose
        // false the shading system is not called and the result is true.
        bool frame(bool compose = true)
        {
            for (Runtime::NodeBase* node : m_materials)
                node->update(m_api);
            for (Runtime::NodeBase* node : m_components)
                node->update(m_api);
            return !compose || m_api.m_shadingSystem.update(m_api.m_scene, 0.0f) == ERROR_CODE_NONE;
        }
    };

    // The same components made and written by hand.
    struct DirectProject
    {
        // Declared before the system and the material references, so it is destroyed after them.
        Scene m_scene;
        Shading::ShadingSystem m_system;
        std::vector<ObjectRef<Material>> m_materials;
        std::vector<Shading::MaterialComponentBase*> m_components;

        explicit DirectProject(uint count)
        {
            for (uint i = 0; i < count; ++i)
            {
                const ObjectRef<Material> material = m_scene.createObject<Material>();
                m_materials.push_back(material);
                // The order of these four pushes is a contract: frame() casts each component by
                // its position within the group of four.
                m_components.push_back(m_system.addComponent<Shading::ColorMaterialComponent>(material));
                m_components.push_back(m_system.addComponent<Shading::ConstantMaterialComponent>(material));
                m_components.push_back(m_system.addComponent<Shading::GradientMaterialComponent>(material));
                m_components.push_back(m_system.addComponent<Shading::VoronoiCellsMaterialComponent>(material));
            }
        }

        // Empties the system while the materials and the scene are still alive.
        ~DirectProject() { m_system.clear(); }

        bool frame(bool compose = true)
        {
            for (size_t i = 0; i < m_components.size(); ++i)
            {
                Shading::MaterialComponentBase* component = m_components[i];
                // This loop checks every pointer before the next one dereferences them without a
                // check.
                if (!component)
                    return false;
                component->m_priority = float(i % COMPONENTS_PER_MATERIAL);
                component->m_blendAmount = 1.0f;
                component->m_outputChannels = 1;
                component->m_generators.clear();
            }
            for (size_t i = 0; i < m_components.size(); i += COMPONENTS_PER_MATERIAL)
            {
                // The casts are unchecked and depend on the constructor's push order: for i = 4,
                // entries 4 to 7 are material 1's colour, constant, gradient and Voronoi
                // components.
                static_cast<Shading::ColorMaterialComponent*>(m_components[i])->m_color = glm::vec3(1.0f);
                static_cast<Shading::ConstantMaterialComponent*>(m_components[i + 1])->m_constant = 1.0f;
                static_cast<Shading::GradientMaterialComponent*>(m_components[i + 2])->m_power = 1.0f;
                static_cast<Shading::VoronoiCellsMaterialComponent*>(m_components[i + 3])->m_noisePower = 1.0f;
            }
            return !compose || m_system.update(m_scene, 0.0f) == ERROR_CODE_NONE;
        }
    };

    // Compose false measures the writes alone: the nodes' updates, or the hand-written loop.
    template <typename Project, bool Compose>
    void Frame(benchmark::State& state)
    {
        const uint count = uint(state.range(0));
        const uint threads = uint(state.range(1));
        ShadingTables tables;
        if (!tables.m_ready)
        {
            state.SkipWithError("The material shader tables could not be allocated");
            return;
        }
        // A thread count of 1 runs without creating a pool; the same condition guards the Destroy
        // at the end.
        if (threads > 1 && ThreadPool::Create(threads) != ERROR_CODE_NONE)
        {
            state.SkipWithError("ThreadPool::Create failed");
            return;
        }
        {
            // The enclosing block destroys the project before the pool is destroyed and the tables
            // are released.
            auto project = std::make_unique<Project>(count);
            // The first frame makes the objects, components and snippets; the ones measured find
            // everything unchanged.
            if (!project->frame())
                state.SkipWithError("The first frame failed");
            // After SkipWithError this loop runs no iterations, so a failed first frame needs no
            // return of its own.
            for (auto _ : state)
            {
                if (!project->frame(Compose))
                {
                    state.SkipWithError("A frame failed");
                    break;
                }
                // Makes the compiler treat the frame's stores as observed, so it cannot drop the
                // repeated identical writes.
                benchmark::ClobberMemory();
            }
            // The rate counts materials over all iterations and is then inverted into time per
            // material: a 50 microsecond frame of 100 materials reports 0.5 microseconds.
            state.counters["time_per_material"] = benchmark::Counter(
                double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
        }
        if (threads > 1)
            ThreadPool::Destroy();
    }

    void ShadingNodesFrame(benchmark::State& state)
    {
        Frame<NodeProject, true>(state);
    }

    void DirectComponentsFrame(benchmark::State& state)
    {
        Frame<DirectProject, true>(state);
    }

    void ShadingNodesUpdate(benchmark::State& state)
    {
        Frame<NodeProject, false>(state);
    }

    void DirectComponentWrites(benchmark::State& state)
    {
        Frame<DirectProject, false>(state);
    }
}

// The product gives three runs of 100 materials, with 1, 2 and 8 threads; the argument order must
// match range(0) and range(1) in Frame.
BENCHMARK(ShadingNodesFrame)->ArgNames({"materials", "threads"})->ArgsProduct({{100}, {1, 2, 8}})->Unit(benchmark::kMicrosecond);
BENCHMARK(DirectComponentsFrame)->ArgNames({"materials", "threads"})->ArgsProduct({{100}, {1, 2, 8}})->Unit(benchmark::kMicrosecond);
BENCHMARK(ShadingNodesUpdate)->ArgNames({"materials", "threads"})->Args({100, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(DirectComponentWrites)->ArgNames({"materials", "threads"})->Args({100, 1})->Unit(benchmark::kMicrosecond);
