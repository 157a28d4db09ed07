#pragma once

// Fits the GGX specular lobe with linearly transformed cosines (LTC) for the area lights and
// writes the two lookup tables "Media/Textures/LTCMat64x64.dds" and
// "Media/Textures/LTCAmp64x64.dds".
//
// The lobe is the cosine-weighted GGX microfacet BRDF without Fresnel,
//   f(v, l) cos(theta_l) = D(h) G2(v, l) / (4 cos(theta_v)),
// with the GGX normal distribution D of roughness alpha and the height-correlated Smith
// masking-shadowing G2. Directions live in the shading frame: z is the normal, x the tangent
// towards the viewer, so v = (sin(theta_v), 0, cos(theta_v)); in a shader the frame is
// T1 = normalize(V - N dot(V, N)), T2 = cross(N, T1), N.
//
// Table layout. Both files are 64 x 64 texels of TEXEL_FORMAT_RGBA16F (legacy DDS header with
// the four-character code 113, 8 bytes per texel, rows stored first to last). Texel (i, j), at
// column i and row j, holds the cell
//   roughness = i / 63 (the artist's roughness; alpha = max(roughness^2, 1e-4)),
//   sqrt(1 - cos(theta_v)) = j / 63 (cos(theta_v) clamped to at least 1e-3 at the last row),
// so a shader samples with linear filtering at
//   uv = vec2(roughness, sqrt(1 - dot(N, V))) * (63.0 / 64.0) + 0.5 / 64.0,
// where row 0 of the file is v = 0 of an OpenGL texture uploaded as it is.
//
// "LTCMat64x64.dds": the inverse LTC matrix Minv, which takes light directions to the clamped
// cosine. Its y row and column are (0, 1, 0) after dividing Minv by its yy entry (the
// distribution does not change with the scale of the matrix), so the texel t holds the
// remaining 2 x 2 block in column-major order:
//   mat3 Minv = mat3(vec3(t.x, 0, t.y), vec3(0, 1, 0), vec3(t.z, 0, t.w));
// i.e. Minv = [[t.x, 0, t.z], [0, 1, 0], [t.y, 0, t.w]] by rows.
//
// "LTCAmp64x64.dds": R = the directional albedo of the lobe, the integral of f cos over the
// hemisphere; G = the same integral weighted with Schlick's (1 - dot(v, h))^5; B = A = 0. A
// specular colour F0 then gives the lobe's albedo F0 * R + (1 - F0) * G, which scales the
// integral of the transformed cosine over the (horizon-clipped) polygon.
//
// Fitting. For each cell the lobe's albedo, its Fresnel integral and its average direction come
// from 256 x 256 stratified samples of half vectors distributed as D(h) cos(theta_h). The LTC is
// M = R S with S = [[a, 0, b], [0, c, 0], [0, 0, 1]] and R the rotation about the y axis that
// takes the z axis to the average direction turned by a further angle; Nelder-Mead finds
// (ln a, ln c, b / a, angle) minimising the cubed difference between the normalised lobe and the
// LTC density over the sphere, estimated from 32 x 32 stratified samples of each of the two
// distributions combined with the balance heuristic. The cube weighs the peak, which small
// bright lights pick out. A row of the table is fitted from the roughest cell down, each fit
// starting from its rougher neighbour; the roughest column is fitted from normal incidence on,
// starting from a cosine as narrow as the lobe. The smoothest cells at the last, grazing row
// hold values small enough to become half-float subnormals.

#include "Error.h"
#include "Types.h"

#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include <vector>

namespace DataGenerator
{
    constexpr uint LTC_TABLE_SIZE = 64;
    constexpr double LTC_MIN_ALPHA = 1e-4;
    constexpr double LTC_MIN_COS_THETA = 1e-3;

    // The GGX roughness and the cosine of the view angle of a table column and row.
    double LtcAlpha(uint column);
    double LtcCosTheta(uint row);

    struct LobeIntegrals
    {
        // The integral of f cos over the hemisphere, and of f cos (1 - dot(v, h))^5.
        double m_albedo;
        double m_fresnel;
        // Unit vector; its y component is 0.
        glm::dvec3 m_averageDirection;
    };

    LobeIntegrals IntegrateGgxLobe(double alpha, double cosTheta);

    // The free parameters of the fit: ln a, ln c and b / a of the matrix S above, and the angle
    // by which the axis of R is turned from the average direction about the y axis.
    struct LtcParameters
    {
        double m_logScaleX = 0.0;
        double m_logScaleY = 0.0;
        double m_skew = 0.0;
        double m_angle = 0.0;
    };

    struct LtcFit
    {
        LtcParameters m_parameters;
        // The LTC matrix M (not its inverse).
        glm::dmat3 m_matrix;
        LobeIntegrals m_lobe;
    };

    // A start that finds the lobe at any roughness: a cosine narrowed to alpha around the lobe's
    // average direction.
    LtcParameters InitialLtcParameters(double alpha);

    LtcFit FitLtc(double alpha, double cosTheta, const LtcParameters& start);

    // The four values of "LTCMat64x64.dds" for an LTC matrix M.
    void LtcMatrixTexel(const glm::dmat3& matrix, float out[4]);

    struct LtcTables
    {
        // 64 x 64 RGBA texels each, row after row.
        std::vector<float> m_matrix;
        std::vector<float> m_amplitude;
    };

    // Fits every cell, on up to threadCount threads.
    LtcTables FitLtcTables(uint threadCount);

    ErrorCode WriteLtcTables(const char* root, const LtcTables& tables);
} // namespace DataGenerator
