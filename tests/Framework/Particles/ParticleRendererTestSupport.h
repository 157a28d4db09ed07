#pragma once

#include "Particles/ParticleBuffers.h"
#include "Particles/ParticleRenderers.h"

#include "../Compositing/CompositingTestSupport.h"
#include "ParticleTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>

#include <vector>

namespace TestSupport
{
    // A particle group in a scene, drawn into a small G-buffer frame by a jittered perspective
    // camera that looks down -z from (0, 0, 5): the renderers must draw where the unjittered
    // projection puts their particles.
    class ParticleRendererGpuTest : public CompositingGpuTest
    {
    protected:
        static constexpr uint SIZE = 64;

        void SetUp() override
        {
            CompositingGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            m_savedCamera = Rendering::RenderInterface::s_camera;
            m_savedJitter = Rendering::RenderInterface::s_jitter;
            m_emitter = m_scene->createObject<Emitter>();
            ASSERT_TRUE(m_emitter.isValid());
            m_buffers = m_emitter.resolve()->getParticleBuffers();
            ASSERT_NE(m_buffers, nullptr);
            MakeFrame(SIZE, SIZE);
            Camera& camera = Rendering::RenderInterface::s_camera;
            AimDownZ(camera);
            camera.m_flags = Camera::CAMERA_FLAG_JITTERED;
            Rendering::RenderInterface::s_jitter = glm::vec2(0.3f, -0.3f);
        }

        void TearDown() override
        {
            if (m_emitter.isValid())
                m_scene->destroyObject(m_emitter);
            Rendering::RenderInterface::s_camera = m_savedCamera;
            Rendering::RenderInterface::s_jitter = m_savedJitter;
            m_particleSystem.clear();
            CompositingGpuTest::TearDown();
        }


        // The pixel (column, row from the bottom) where the camera puts a point.
        static glm::ivec2 Project(const glm::vec3& position)
        {
            const Camera& camera = Rendering::RenderInterface::s_camera;
            const glm::mat4 viewProjection =
                glm::perspective(camera.m_fovY, camera.m_aspect, camera.m_near, camera.m_far) *
                glm::lookAt(camera.m_eye, camera.m_center, camera.m_up);
            const glm::vec4 clip = viewProjection * glm::vec4(position, 1.0f);
            const glm::vec2 ndc = glm::vec2(clip) / clip.w;
            return glm::ivec2(glm::floor((ndc * 0.5f + 0.5f) * float(SIZE)));
        }

        static glm::vec4 At(const std::vector<glm::vec4>& texels, const glm::ivec2& pixel)
        {
            return texels.at(size_t(pixel.y) * SIZE + size_t(pixel.x));
        }

        // The draw command of the last render of this frame: {index count, instance count, first
        // index, base vertex, base instance}.
        static std::vector<uint> LastDrawCommand()
        {
            const Rendering::BufferBase& pool =
                Rendering::RenderInterface::s_drawCommandBufferPool[Rendering::GetFrameSlot()];
            const std::vector<uint> words = ReadBuffer<uint>(pool);
            const size_t first = size_t(pool.m_allocationOffset - 1) * 5;
            return std::vector<uint>(words.begin() + long(first), words.begin() + long(first + 5));
        }

        static const RecordedPass* FindPass(const std::vector<RecordedPass>& passes, const char* kernel)
        {
            for (const RecordedPass& pass : passes)
                if (pass.m_kernel == kernel)
                    return &pass;
            return nullptr;
        }

        Particles::ParticleSystem m_particleSystem;
        ObjectRef<Emitter> m_emitter;
        Particles::ParticleBuffers* m_buffers = nullptr;
        Camera m_savedCamera;
        glm::vec2 m_savedJitter{0.0f};
    };
} // namespace TestSupport
