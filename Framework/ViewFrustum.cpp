#include "ViewFrustum.h"

#include <glm/gtc/constants.hpp>

#include <cmath>

void Rendering::ComputeViewFrustumPlanes(glm::vec4 planes[6], float angle, float aspect, float near, float far)
{
    const float halfAngle = angle < glm::half_pi<float>() ? angle : angle * 0.5f;
    const float c = std::cos(halfAngle);
    const float s = std::sin(halfAngle);
    planes[0] = glm::vec4(-c, 0.0f, -aspect * s, 0.0f);
    planes[1] = glm::vec4(c, 0.0f, -aspect * s, 0.0f);
    planes[2] = glm::vec4(0.0f, -c, -s, 0.0f);
    planes[3] = glm::vec4(0.0f, c, -s, 0.0f);
    planes[4] = glm::vec4(0.0f, 0.0f, -1.0f, -near);
    planes[5] = glm::vec4(0.0f, 0.0f, 1.0f, far);
}
