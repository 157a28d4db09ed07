#pragma once

#include "NodeFamilyTestSupport.h"

#include "Lighting/LightingSystem.h"
#include "Runtime/LightingNodes.h"

namespace TestSupport
{
    // Node tests of the lighting family, with the project's lighting system and active lights.
    class LightingNodeFamilyTest : public NodeFamilyTest
    {
    protected:
        Lighting::LightingSystem& system() { return m_api.m_lightingSystem; }

        // A light node linked to a node of its own, so that its light is active, with its Light
        // made.
        Runtime::LightNode& addLight(uint id)
        {
            Runtime::LightNode& light = add<Runtime::LightNode>(id);
            light.m_links.addLink(id + 1000);
            light.update(m_api);
            EXPECT_TRUE(light.m_light.isValid()) << id;
            return light;
        }
    };
}
