#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

// The transform of an editable node: translation x rotation x scale, where the rotation turns
// about x first, then y, then z (angles in degrees, right-handed). A scale component whose
// magnitude is below FLT_EPSILON becomes 0.001, so the matrix stays invertible for the
// normal and light-direction transforms that read it.
glm::mat4 RecomposeMatrixFromComponents(const glm::vec3& translation, const glm::vec3& rotationDegrees,
                                        const glm::vec3& scale);
