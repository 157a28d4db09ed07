#pragma once

#include "../Rendering/LightGpuTestSupport.h"

#include "Lighting/LightingSystem.h"
#include "Memory.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/TextureCache.h"

#include <optional>

namespace TestSupport
{
    // A light scene with a lighting system and the texture cache, whose frames run the lighting
    // system's passes inside the deferred frame as the application does.
    class LightingFrameGpuTest : public LightSceneGpuTest
    {
    public:
        void SetUp() override
        {
            LightSceneGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(Rendering::TextureCache::Create(), ERROR_CODE_NONE);
            m_lighting.emplace();
        }

        void TearDown() override
        {
            m_lighting.reset();
            Rendering::TextureCache::Destroy();
            LightSceneGpuTest::TearDown();
        }

        // A whole-frame component as its node adds it: from the type's free list, owned by the
        // lighting system.
        template <typename T>
        T* addStandalone()
        {
            T* component = FreeList<T>::Allocate(&*m_lighting);
            EXPECT_NE(component, nullptr);
            if (!component)
                return nullptr;
            EXPECT_EQ(m_lighting->addStandaloneComponent(component, &FreeList<T>::template Delete<System::ComponentBase>),
                      ERROR_CODE_NONE);
            return component;
        }

        // The deferred frame with the lighting system's pre-draw, deferred and post-process passes.
        ErrorCode fillBuffers()
        {
            Rendering::GeometryBuffer::DrawCallbacks callbacks;
            callbacks.m_preDrawCallback = [](Scene& scene, void* lighting)
            { return static_cast<Lighting::LightingSystem*>(lighting)->preDraw(scene); };
            callbacks.m_drawDeferredCallback = [](Scene& scene, void* lighting)
            { return static_cast<Lighting::LightingSystem*>(lighting)->drawDeferred(scene); };
            callbacks.m_postProcessCallback = [](Scene& scene, void* lighting)
            { return static_cast<Lighting::LightingSystem*>(lighting)->postProcess(scene); };
            callbacks.m_userData = &*m_lighting;
            return Rendering::GeometryBuffer::FillBuffers(*m_scene, callbacks);
        }

        // The lighting system's update, then the deferred frame.
        ErrorCode lightingFrame()
        {
            CHECK(BeginFrame());
            CHECK(m_lighting->update(*m_scene, 0.0f));
            return fillBuffers();
        }

        // One turn of the application: the frame, the previous-frame targets and the frame pools
        // handed on, the frame counted.
        ErrorCode turn()
        {
            CHECK(lightingFrame());
            CHECK(Rendering::GeometryBuffer::UpdatePreviousBuffers());
            Rendering::RenderInterface::FenceFramePools(Rendering::GetFrameSlot());
            ++m_application->m_frameCount;
            return ERROR_CODE_NONE;
        }

        std::optional<Lighting::LightingSystem> m_lighting;
    };
}
