#pragma once

#include <glm/vec4.hpp>

namespace Rendering
{
    // Six view-space planes (a, b, c, d) of a camera looking along -z; a point is inside a plane
    // when a x + b y + c z + d >= 0. Order: right, left, top, bottom, near, far.
    // The angle is the camera's vertical field of view. Below 90 degrees it serves as the
    // half-angle, which gives a volume wider than the projection's; from 90 degrees on, the true
    // half-angle (angle / 2) is used, since a half-angle of 90 degrees or more turns the side
    // planes inside out.
    void ComputeViewFrustumPlanes(glm::vec4 planes[6], float angle, float aspect, float near, float far);
}
