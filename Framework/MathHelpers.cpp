/*
 * Evaluates gradient noise on a repeating 3D lattice, computes base 2 and 3 low-discrepancy
 * values, and converts cameras between eye, target and up and a world matrix. The noise hashes a
 * cell's eight corners through the instance's permutation table, so changing that table changes
 * later results. The other functions keep no state and work from their arguments alone.
 */
#include "MathHelpers.h"

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include <cmath>
#include <cstring>

namespace
{
    constexpr uint8 REFERENCE_PERMUTATION[256] = {
        151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103, 30,  69,  142,
        8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,  197, 62,  94,  252, 219, 203,
        117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136, 171, 168, 68,  175, 74,  165,
        71,  134, 139, 48,  27,  166, 77,  146, 158, 231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,
        55,  46,  245, 40,  244, 102, 143, 54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187, 208, 89,
        18,  169, 200, 196, 135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250,
        124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,  182, 189,
        28,  42,  223, 183, 170, 213, 119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,
        129, 22,  39,  253, 19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,
        242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,
        181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,  222, 114,
        67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180,
    };

    // The slope and curvature are zero at t = 0 and t = 1, so neighbouring noise cells join
    // without visible creases.
    double Fade(double t)
    {
        return t * t * t * (t * (t * 6.0 - 15.0) + 10.0);
    }

    double Lerp(double t, double a, double b)
    {
        return a + t * (b - a);
    }

    // The dot product of the offset with one of 12 cube-edge directions picked by the low 4 bits.
    double Gradient(uint hash, double x, double y, double z)
    {
        // Hashes 12 to 15 repeat four of the directions, which fills 16 cases without a division
        // by 12. For example, h = 12 gives u = y and v = x, both kept positive: x + y.
        const uint h = hash & 15;
        const double u = h < 8 ? x : y;
        const double v = h < 4 ? y : (h == 12 || h == 14 ? x : z);
        return ((h & 1) == 0 ? u : -u) + ((h & 2) == 0 ? v : -v);
    }
}

PerlinNoise::PerlinNoise()
{
    std::memcpy(m_permutation, REFERENCE_PERMUTATION, sizeof(m_permutation));
}

double PerlinNoise::noise(double x, double y, double z) const
{
    const double floorX = std::floor(x);
    const double floorY = std::floor(y);
    const double floorZ = std::floor(z);
    // Taking every sum modulo 256 lets one 256-entry table stand in for the doubled one.
    const uint X = uint(int64(floorX)) & 255;
    // Converting through int64 lets a negative floor wrap as an integer: -1 becomes 255, the cell
    // just before 0.
    const uint Y = uint(int64(floorY)) & 255;
    const uint Z = uint(int64(floorZ)) & 255;
    x -= floorX;
    y -= floorY;
    z -= floorZ;
    const double u = Fade(x);
    const double v = Fade(y);
    const double w = Fade(z);

    const uint8* p = m_permutation;
    // Each lookup folds in one more coordinate. The + 1 steps reach the neighbouring corner and
    // are masked again because 255 + 1 must wrap to 0.
    const uint A = (p[X] + Y) & 255;
    const uint AA = (p[A] + Z) & 255;
    const uint AB = (p[(A + 1) & 255] + Z) & 255;
    const uint B = (p[(X + 1) & 255] + Y) & 255;
    const uint BA = (p[B] + Z) & 255;
    const uint BB = (p[(B + 1) & 255] + Z) & 255;

    // Blends along x, then y, then z. Each gradient takes the offset from its own corner, hence
    // the - 1 on the far sides.
    return Lerp(w,
                Lerp(v, Lerp(u, Gradient(p[AA], x, y, z), Gradient(p[BA], x - 1, y, z)),
                     Lerp(u, Gradient(p[AB], x, y - 1, z), Gradient(p[BB], x - 1, y - 1, z))),
                Lerp(v, Lerp(u, Gradient(p[(AA + 1) & 255], x, y, z - 1), Gradient(p[(BA + 1) & 255], x - 1, y, z - 1)),
                     Lerp(u, Gradient(p[(AB + 1) & 255], x, y - 1, z - 1),
                          Gradient(p[(BB + 1) & 255], x - 1, y - 1, z - 1))));
}

// The loops stop at any index below 1: floor() keeps a negative index at -1 for ever.
float Halton2(int index)
{
    float result = 0.0f;
    float fraction = 1.0f;
    while (index > 0)
    {
        // Mirrors the binary digits about the point: index 6 (110) gives 0 + 0.25 + 0.125 = 0.375.
        fraction *= 0.5f;
        result += float(index & 1) * fraction;
        index = int(std::floor(float(index) * 0.5f));
    }
    return result;
}

float Halton3(int index)
{
    float result = 0.0f;
    float fraction = 1.0f;
    while (index > 0)
    {
        fraction /= 3.0f;
        // Base 3 digits, lowest first: index 5 (12) gives 2/3 + 1/9 = 7/9.
        result += float(index % 3) * fraction;
        index = int(std::floor(float(index) / 3.0f));
    }
    return result;
}

void GetCameraTransform(const glm::vec3& eye, const glm::vec3& target, const glm::vec3& up, glm::dmat4& out)
{
    // The eye and target must differ and up must not be parallel to the view direction, or lookAt
    // has no valid axes.
    out = glm::inverse(glm::dmat4(glm::lookAt(eye, target, up)));
}

void SetCameraTransform(const glm::dmat4& world, glm::vec3& eye, glm::vec3& target, glm::vec3& up)
{
    const glm::dmat4 view = glm::inverse(world);
    const glm::dvec3 position(world[3]);
    const glm::dvec3 zAxis(view[0][2], view[1][2], view[2][2]);
    const glm::dvec3 yAxis(view[0][1], view[1][1], view[2][1]);
    eye = glm::vec3(position);
    target = glm::vec3(position - glm::normalize(zAxis));
    up = glm::vec3(glm::normalize(yAxis));
}

void LerpVec4(glm::vec4& out, const glm::vec4& a, const glm::vec4& b, float t)
{
    // t is not clamped, so values outside [0, 1] extrapolate.
    out = (1.0f - t) * a + t * b;
}
