#pragma once

#include "Types.h"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

// The number of groups of `size` that cover `count` (computed in 64 bits, so it cannot wrap).
inline uint CeilDivide(uint count, uint size)
{
    return uint((uint64(count) + size - 1) / size);
}

// Ken Perlin's improved gradient noise over a 256-entry permutation table. Owners may
// overwrite the table at any time to get a different noise field.
struct PerlinNoise
{
    uint8 m_permutation[256];

    // Fills the table with the permutation of the reference implementation.
    PerlinNoise();

    // About [-1, 1]; 0 at every integer lattice point; period 256 along each axis.
    double noise(double x, double y, double z) const;
};

// Radical inverses in base 2 and 3, the sub-pixel jitter sequence of temporal anti-aliasing.
// Indices below 1 give 0.
float Halton2(int index);
float Halton3(int index);

// Conversions between a camera's eye, target and up and its world matrix. The camera looks
// along its negative z axis.
void GetCameraTransform(const glm::vec3& eye, const glm::vec3& target, const glm::vec3& up, glm::dmat4& out);
// Sets the eye to the matrix's translation, the target one unit ahead along the viewing ray
// and the up vector to the unit y axis of the camera.
void SetCameraTransform(const glm::dmat4& world, glm::vec3& eye, glm::vec3& target, glm::vec3& up);

// The same on any camera record holding m_eye, m_center and m_up; its other fields are left alone.
template <typename CameraRecord>
void GetCameraTransform(const CameraRecord& camera, glm::dmat4& out)
{
    GetCameraTransform(camera.m_eye, camera.m_center, camera.m_up, out);
}

template <typename CameraRecord>
void SetCameraTransform(const glm::dmat4& world, CameraRecord& camera)
{
    SetCameraTransform(world, camera.m_eye, camera.m_center, camera.m_up);
}

// out = (1 - t) * a + t * b, which gives a and b exactly at t = 0 and t = 1.
void LerpVec4(glm::vec4& out, const glm::vec4& a, const glm::vec4& b, float t);
