/*
 * Gives the particle node tests a GL context, vertex data storage, default meshes, a filled node
 * factory and one TestApi whose project gets layer 1. Tests put nodes in that layer with add,
 * addLinked or addSystem, run update themselves, and then read the Emitter and the components
 * behind a node through BuffersOf, ComponentOn and As. The scene lives in m_api, so TearDown lets
 * it go before the meshes and the storage.
 */
#pragma once

#include "../Rendering/CommandTestSupport.h"
#include "NodeTestSupport.h"

#include "Particles/ParticleBuffers.h"
#include "Rendering/VertexDataStore.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/ParticleNodes.h"
#include "Scene.h"

#include <initializer_list>
#include <memory>

namespace TestSupport
{
    // Small groups keep buffer creation quick on llvmpipe.
    constexpr uint PARTICLE_GROUP_CAPACITY = 64;

    // Particle nodes from the factory in a project of the test's own, whose Emitters take
    // particle buffer records of the scene's start-up on the GL context.
    class ParticleNodesGpuTest : public CommandGpuTest
    {
    protected:
        void SetUp() override
        {
            CommandGpuTest::SetUp();
            // A fatal assertion in the base class only returns from its own SetUp, so it has to be
            // asked about here.
            if (HasFatalFailure())
                return;
            ASSERT_EQ(Rendering::VertexDataStore::Create(0x400, 0x400, 64), ERROR_CODE_NONE);
            ASSERT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NONE);
            Runtime::FillNodeFactory();
            m_api = std::make_unique<TestApi>();
            m_api->addLayer(1);
            // Set last: a failed assertion above returns with m_api still null, and TearDown must
            // not use it then.
            m_ready = true;
        }

        void TearDown() override
        {
            if (m_ready)
            {
                // Undone in the reverse order of SetUp, while the GL context still exists.
                m_api->unload();
                m_api.reset();
                EXPECT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE);
                EXPECT_EQ(Rendering::VertexDataStore::Destroy(), ERROR_CODE_NONE);
            }
            CommandGpuTest::TearDown();
        }

        template <typename T>
        T& add(uint id)
        {
            return m_api->addNodeObject<T>(1, id);
        }

        // A particle system node of small capacity with one outgoing link, updated once.
        Runtime::ParticleSystemNode& addSystem(uint id)
        {
            Runtime::ParticleSystemNode& node = add<Runtime::ParticleSystemNode>(id);
            // Set before the first update, which would otherwise build a group of the default
            // capacity.
            node.m_maxParticleCount = PARTICLE_GROUP_CAPACITY;
            // The tests create no node 900; the link alone is what lets renderers attach to this
            // system.
            node.m_nodeRef->addLink(900);
            node.update(*m_api);
            EXPECT_TRUE(node.m_object.isValid()) << "system " << id;
            return node;
        }

        template <typename T>
        T& addLinked(uint id, std::initializer_list<uint> systems)
        {
            T& node = add<T>(id);
            for (const uint system : systems)
                node.m_nodeRef->addLink(system);
            return node;
        }

        static Particles::ParticleBuffers& BuffersOf(const Runtime::ParticleSystemNode& node)
        {
            // Resolves without a check, so the node must hold a valid Emitter.
            return *node.m_object.resolve()->getParticleBuffers();
        }

        // The node's component on the system node's Emitter, or null.
        template <typename Node>
        static Particles::ParticleComponentBase* ComponentOn(Node& node, const Runtime::ParticleSystemNode& system)
        {
            // Components are keyed by the id in the system node's handle, so a re-created Emitter
            // misses the old entry.
            const auto found = node.m_components.m_components.find(system.m_object.m_id);
            return found == node.m_components.m_components.end() ? nullptr : found->second.m_component;
        }

        template <typename T, typename Node>
        static T* As(Node& node, const Runtime::ParticleSystemNode& system)
        {
            // The cast is unchecked: T must be the component type this kind of node makes. Null
            // stays null.
            return static_cast<T*>(ComponentOn(node, system));
        }

        uint emitterCount() { return m_api->m_scene.getPool<Emitter>().m_count; }

        std::unique_ptr<TestApi> m_api;
        bool m_ready = false;
    };
}
