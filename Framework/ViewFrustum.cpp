#include "ViewFrustum.h"

#include <cmath>

void Rendering::ComputeViewFrustumPlanes(glm::vec4 planes[6], float halfAngle, float aspect, float near, float far)
{
    const float c = std::cos(halfAngle);
    const float s = std::sin(halfAngle);
    // (cos h, sin h) without the tangent, which grows without bound towards a right angle.
    const float length = std::sqrt(c * c + aspect * aspect * s * s);
    const float cosH = c / length;
    const float sinH = aspect * s / length;
    planes[0] = glm::vec4(-cosH, 0.0f, -sinH, 0.0f);
    planes[1] = glm::vec4(cosH, 0.0f, -sinH, 0.0f);
    planes[2] = glm::vec4(0.0f, -c, -s, 0.0f);
    planes[3] = glm::vec4(0.0f, c, -s, 0.0f);
    planes[4] = glm::vec4(0.0f, 0.0f, -1.0f, -near);
    planes[5] = glm::vec4(0.0f, 0.0f, 1.0f, far);
}
