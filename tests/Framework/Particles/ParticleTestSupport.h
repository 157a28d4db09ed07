#pragma once

#include "Rendering/Buffer.h"
#include "Scene.h"

#include <GL/glew.h>
#include <glm/trigonometric.hpp>

#include <vector>

namespace TestSupport
{
    // Writes the values at the start of the buffer, ordered after the GPU's earlier writes to it.
    template <typename T>
    void WriteBuffer(Rendering::BufferBase& buffer, const std::vector<T>& values)
    {
        glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
        glNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(values.size() * sizeof(T)), values.data());
    }

    // A square perspective camera, 40 degrees high, that looks down -z from (0, 0, 5) at the origin.
    inline void AimDownZ(Camera& camera)
    {
        camera.m_cameraType = Camera::TYPE_PERSPECTIVE;
        camera.m_eye = glm::vec3(0.0f, 0.0f, 5.0f);
        camera.m_center = glm::vec3(0.0f);
        camera.m_up = glm::vec3(0.0f, 1.0f, 0.0f);
        camera.m_aspect = 1.0f;
        camera.m_fovY = glm::radians(40.0f);
        camera.m_near = 0.1f;
        camera.m_far = 100.0f;
    }
}
