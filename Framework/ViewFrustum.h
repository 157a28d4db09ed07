#pragma once

#include <glm/vec4.hpp>

namespace Rendering
{
    // Six view-space planes (a, b, c, d) of a perspective camera looking along -z; a point is
    // inside a plane when a x + b y + c z + d >= 0. Order: right, left, top, bottom, near, far.
    // `halfAngle` is half the vertical field of view, below a right angle; the side planes lean
    // by the horizontal half-angle h with tan h = aspect * tan(halfAngle), so that the volume is
    // exactly the one the projection draws. Every normal has unit length: a plane's value is the
    // point's distance to it, which the sphere tests rely on.
    void ComputeViewFrustumPlanes(glm::vec4 planes[6], float halfAngle, float aspect, float near, float far);
}
