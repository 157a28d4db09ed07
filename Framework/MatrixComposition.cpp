/*
 * Builds a transform that scales first, then rotates about x, y and z in that order, and finally
 * translates.
 */
#include "MatrixComposition.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cfloat>
#include <cmath>

glm::mat4 RecomposeMatrixFromComponents(const glm::vec3& translation, const glm::vec3& rotationDegrees,
                                        const glm::vec3& scale)
{
    const glm::mat4 identity(1.0f);
    const glm::mat4 rotation = glm::rotate(identity, glm::radians(rotationDegrees.z), glm::vec3(0.0f, 0.0f, 1.0f)) *
                               glm::rotate(identity, glm::radians(rotationDegrees.y), glm::vec3(0.0f, 1.0f, 0.0f)) *
                               glm::rotate(identity, glm::radians(rotationDegrees.x), glm::vec3(1.0f, 0.0f, 0.0f));
    glm::mat4 matrix = rotation;
    for (int axis = 0; axis < 3; ++axis)
    {
        // A scale of nearly zero becomes 0.001, so the axis does not collapse and the matrix stays
        // invertible; larger negative scales pass through and mirror.
        const float factor = std::fabs(scale[axis]) < FLT_EPSILON ? 0.001f : scale[axis];
        matrix[axis] *= factor;
    }
    matrix[3] = glm::vec4(translation, 1.0f);
    return matrix;
}
