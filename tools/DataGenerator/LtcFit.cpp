/*
 * Fits a transformed cosine to the GGX lobe of each table cell and packs the results into two
 * float tables. For one cell, FitLtc integrates the lobe for its norm and mean direction, builds a
 * FitError around them, and lets Minimise search four parameters. FitLtcTables chains the cells:
 * the roughest column is fitted first, in order, and then the rows run in parallel, each handing
 * its result to the next smoother cell as a start. Everything works in one frame with the normal
 * along z and the view in the xz plane, and the matrix form relies on the resulting symmetry in y.
 */
#include "LtcFit.h"

#include "FileWriters.h"
#include "Parallel.h"

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace DataGenerator
{
    namespace
    {
        constexpr double PI = 3.14159265358979323846;
        // Samples per axis, so the integrals use 256 * 256 = 65536 directions per cell.
        constexpr uint INTEGRATION_SAMPLES = 256;
        // Also per axis. It is much coarser because the search evaluates the error again for every
        // candidate.
        constexpr uint FIT_SAMPLES = 32;
        constexpr uint MAX_ITERATIONS = 600;
        constexpr double INITIAL_STEP = 0.1;

        // Half vectors with density D(h) cos(theta_h) for sample points in [0, 1)^2; the lobe's
        // direction sampler mirrors the view about them.
        glm::dvec3 SampleGgxHalfVector(double alpha, double u1, double u2)
        {
            // Inverts the cumulative distribution of the tangent. u1 must stay below 1, which the
            // callers' cell midpoints ensure; u1 = 0.5 gives a tangent of exactly alpha.
            const double tan2 = alpha * alpha * u1 / (1.0 - u1);
            const double cosTheta = 1.0 / std::sqrt(1.0 + tan2);
            // Rounding can push the difference slightly below 0, which would make the root NaN.
            const double sinTheta = std::sqrt(std::max(0.0, 1.0 - cosTheta * cosTheta));
            const double phi = 2.0 * PI * u2;
            return glm::dvec3(sinTheta * std::cos(phi), sinTheta * std::sin(phi), cosTheta);
        }

        double GgxDistribution(double cosThetaH, double alpha)
        {
            if (cosThetaH <= 0.0)
                return 0.0;
            const double a2 = alpha * alpha;
            // At the peak d equals a2 and the result is 1 / (PI * a2), about 3.2e7 for an alpha of
            // 1e-4.
            const double d = cosThetaH * cosThetaH * (a2 - 1.0) + 1.0;
            return a2 / (PI * d * d);
        }

        // The cosine must not be 0, as its square is a divisor. The table clamps the view cosine,
        // and EvaluateLobe returns before this call for light directions at or below the horizon.
        double SmithLambda(double cosTheta, double alpha)
        {
            const double c2 = cosTheta * cosTheta;
            const double tan2 = (1.0 - c2) / c2;
            return 0.5 * (std::sqrt(1.0 + alpha * alpha * tan2) - 1.0);
        }

        struct LobeSample
        {
            // f cos at the direction (0 below the horizon).
            double m_value;
            // Density of the lobe's direction sampler at the direction, over the whole sphere.
            double m_pdf;
        };

        // Rebuilds the half vector from the two directions, so it serves directions from either
        // sampler, not just mirrored ones. Both must be unit vectors.
        LobeSample EvaluateLobe(const glm::dvec3& v, const glm::dvec3& l, double alpha)
        {
            const glm::dvec3 sum = v + l;
            const double length = glm::length(sum);
            // Opposite directions have no half vector. The zero density tells the callers that the
            // sampler contributes nothing here.
            if (length <= 1e-12)
                return {0.0, 0.0};
            const glm::dvec3 h = sum / length;
            const double vDotH = glm::dot(v, h);
            const double d = GgxDistribution(h.z, alpha);
            // Mirroring the view about h stretches solid angle by 4 dot(v, h), so the density of h
            // is divided by it. Looking straight down with alpha 1 and l = v, this gives 1 / (4
            // PI), about 0.08.
            const double pdf = vDotH > 0.0 ? d * h.z / (4.0 * vDotH) : 0.0;
            // The density is kept below the horizon because the sampler does produce such
            // directions, and the balance heuristic has to count them.
            if (l.z <= 0.0)
                return {0.0, pdf};
            const double g2 = 1.0 / (1.0 + SmithLambda(v.z, alpha) + SmithLambda(l.z, alpha));
            return {d * g2 / (4.0 * v.z), pdf};
        }

        // A cosine lobe transformed by a matrix. The inverse and its determinant are computed
        // once, since density needs them for every sample. The matrix must be invertible.
        struct Ltc
        {
            glm::dmat3 m_matrix;
            glm::dmat3 m_inverse;
            double m_inverseDeterminant;

            explicit Ltc(const glm::dmat3& matrix)
                : m_matrix(matrix)
                , m_inverse(glm::inverse(matrix))
                , m_inverseDeterminant(std::abs(glm::determinant(m_inverse)))
            {
            }

            // Takes the unit direction back to the cosine's space and corrects for the change in
            // solid angle. For a matrix diag(0.5, 0.5, 1) the density along z is 4 / PI, four
            // times that of the plain cosine.
            double density(const glm::dvec3& l) const
            {
                const glm::dvec3 original = m_inverse * l;
                const double length = glm::length(original);
                const double cosTheta = original.z / length;
                if (cosTheta <= 0.0)
                    return 0.0;
                return cosTheta / PI * m_inverseDeterminant / (length * length * length);
            }

            // Points spread evenly over the unit disc and lifted to the hemisphere follow the
            // cosine; transforming and normalising them gives directions with the distribution
            // that density describes.
            glm::dvec3 sample(double u1, double u2) const
            {
                const double r = std::sqrt(u1);
                const double phi = 2.0 * PI * u2;
                const glm::dvec3 original(r * std::cos(phi), r * std::sin(phi), std::sqrt(std::max(0.0, 1.0 - u1)));
                return glm::normalize(m_matrix * original);
            }
        };

        glm::dvec3 ViewDirection(double cosTheta)
        {
            return glm::dvec3(std::sqrt(std::max(0.0, 1.0 - cosTheta * cosTheta)), 0.0, cosTheta);
        }

        // glm matrices are column-major: m[column][row].
        glm::dmat3 LtcMatrix(const glm::dvec3& averageDirection, const LtcParameters& parameters)
        {
            // The lobe's axis: the average direction turned about the y axis by the angle.
            const double cosAngle = std::cos(parameters.m_angle);
            const double sinAngle = std::sin(parameters.m_angle);
            // A positive angle turns an axis along z towards negative x, away from the viewer's
            // side: 0.1 gives about (-0.1, 0, 0.995).
            const glm::dvec3 z(averageDirection.x * cosAngle - averageDirection.z * sinAngle, 0.0,
                               averageDirection.x * sinAngle + averageDirection.z * cosAngle);
            // This is a pure rotation as long as the average direction has unit length and no y
            // component.
            const glm::dmat3 rotation(glm::dvec3(z.z, 0.0, -z.x), glm::dvec3(0.0, 1.0, 0.0), z);
            // Exponentials keep both scales positive wherever the search steps, so the matrix
            // stays invertible.
            const double a = std::exp(parameters.m_logScaleX);
            const double c = std::exp(parameters.m_logScaleY);
            // Same as a shear by the skew followed by the scales, so the skew is measured relative
            // to the lobe's width.
            const glm::dmat3 scale(glm::dvec3(a, 0.0, 0.0), glm::dvec3(0.0, c, 0.0),
                                   glm::dvec3(parameters.m_skew * a, 0.0, 1.0));
            return rotation * scale;
        }

        // The error of one candidate against the lobe, whose samples stay the same through a fit.
        class FitError
        {
        public:
            FitError(double alpha, double cosTheta, const LobeIntegrals& lobe)
                : m_alpha(alpha)
                , m_view(ViewDirection(cosTheta))
                , m_lobe(lobe)
            {
                m_lobeSamples.reserve(FIT_SAMPLES * FIT_SAMPLES);
                for (uint j = 0; j < FIT_SAMPLES; ++j)
                    for (uint i = 0; i < FIT_SAMPLES; ++i)
                    {
                        const glm::dvec3 h =
                            SampleGgxHalfVector(alpha, (i + 0.5) / FIT_SAMPLES, (j + 0.5) / FIT_SAMPLES);
                        // The mirrored view can point below the horizon; such samples stay in the
                        // list with a target of 0, so an LTC that leaks there is penalised.
                        const glm::dvec3 l = 2.0 * glm::dot(m_view, h) * h - m_view;
                        const LobeSample lobeSample = EvaluateLobe(m_view, l, alpha);
                        // Dividing by the albedo makes the target integrate to 1 like the LTC
                        // density, so the fit compares shape alone.
                        m_lobeSamples.push_back({l, lobeSample.m_value / lobe.m_albedo, lobeSample.m_pdf});
                    }
            }

            double operator()(const LtcParameters& parameters) const
            {
                const Ltc ltc(LtcMatrix(m_lobe.m_averageDirection, parameters));
                double sum = 0.0;
                for (const Sample& s : m_lobeSamples)
                    sum += Term(s.m_target, ltc.density(s.m_direction), s.m_pdf);
                // These directions move with the candidate and catch places where the LTC is
                // strong but the lobe is weak. Fixed midpoints keep the error repeatable, so the
                // search compares values without noise.
                for (uint j = 0; j < FIT_SAMPLES; ++j)
                    for (uint i = 0; i < FIT_SAMPLES; ++i)
                    {
                        const glm::dvec3 l = ltc.sample((i + 0.5) / FIT_SAMPLES, (j + 0.5) / FIT_SAMPLES);
                        const LobeSample lobeSample = EvaluateLobe(m_view, l, m_alpha);
                        sum += Term(lobeSample.m_value / m_lobe.m_albedo, ltc.density(l), lobeSample.m_pdf);
                    }
                // Each sampler contributes its own average over the same number of samples, so the
                // divisor is one sampler's count, not the total.
                return sum / (FIT_SAMPLES * FIT_SAMPLES);
            }

        private:
            struct Sample
            {
                glm::dvec3 m_direction;
                double m_target;
                double m_pdf;
            };

            // Balance heuristic over the two samplers, whose densities are the LTC itself and the
            // lobe's sampler.
            static double Term(double target, double ltcDensity, double lobePdf)
            {
                // The balance weight cancels the density a sample was drawn from and leaves the
                // sum, so one formula serves both samplers. Target 3, LTC density 1 and lobe
                // density 1 give 8 / 2 = 4.
                const double pdfSum = ltcDensity + lobePdf;
                if (pdfSum <= 0.0)
                    return 0.0;
                const double difference = std::abs(target - ltcDensity);
                return difference * difference * difference / pdfSum;
            }

            double m_alpha;
            glm::dvec3 m_view;
            LobeIntegrals m_lobe;
            std::vector<Sample> m_lobeSamples;
        };

        constexpr uint PARAMETER_COUNT = 4;
        using Point = std::array<double, PARAMETER_COUNT>;

        // The coordinate order must match the members of LtcParameters and the start point built
        // in FitLtc.
        LtcParameters ToParameters(const Point& p)
        {
            return {p[0], p[1], p[2], p[3]};
        }

        // Nelder-Mead downhill simplex with the usual coefficients.
        Point Minimise(const FitError& error, const Point& start)
        {
            std::array<Point, PARAMETER_COUNT + 1> simplex;
            std::array<double, PARAMETER_COUNT + 1> values;
            for (uint i = 0; i <= PARAMETER_COUNT; ++i)
            {
                simplex[i] = start;
                // Corner 0 is the start and corner i is moved along parameter i - 1. For a
                // logarithmic scale the step of 0.1 widens the lobe by about 10.5 percent.
                if (i > 0)
                    simplex[i][i - 1] += INITIAL_STEP;
                values[i] = error(ToParameters(simplex[i]));
            }

            for (uint iteration = 0; iteration < MAX_ITERATIONS; ++iteration)
            {
                // Sorts indices, so corners and their values stay paired in place.
                std::array<uint, PARAMETER_COUNT + 1> order;
                for (uint i = 0; i <= PARAMETER_COUNT; ++i)
                    order[i] = i;
                std::sort(order.begin(), order.end(), [&](uint a, uint b) { return values[a] < values[b]; });
                const uint best = order[0];
                const uint worst = order[PARAMETER_COUNT];
                const uint secondWorst = order[PARAMETER_COUNT - 1];
                // Stops when the spread is negligible relative to the best error: at an error of
                // 1e-3 that is a spread of about 1e-10.
                if (values[worst] - values[best] <= 1e-7 * values[best] + 1e-300)
                    break;

                Point centroid = {};
                // The loop ends before the last index in the order, which leaves the worst corner
                // out of the average.
                for (uint i = 0; i < PARAMETER_COUNT; ++i)
                    for (uint k = 0; k < PARAMETER_COUNT; ++k)
                        centroid[k] += simplex[order[i]][k] / PARAMETER_COUNT;
                // Point on the line through the worst corner and the centroid: 1 is the worst
                // corner, 0 the centroid, and negative values lie on the far side.
                const auto along = [&](double t)
                {
                    Point p;
                    for (uint k = 0; k < PARAMETER_COUNT; ++k)
                        p[k] = centroid[k] + t * (simplex[worst][k] - centroid[k]);
                    return p;
                };

                const Point reflected = along(-1.0);
                const double reflectedValue = error(ToParameters(reflected));
                if (reflectedValue < values[best])
                {
                    const Point expanded = along(-2.0);
                    const double expandedValue = error(ToParameters(expanded));
                    const bool expand = expandedValue < reflectedValue;
                    simplex[worst] = expand ? expanded : reflected;
                    values[worst] = expand ? expandedValue : reflectedValue;
                    continue;
                }
                // Beating the second worst means the new corner is not the worst next time, so the
                // simplex does not simply flip back.
                if (reflectedValue < values[secondWorst])
                {
                    simplex[worst] = reflected;
                    values[worst] = reflectedValue;
                    continue;
                }
                // Contracts towards the better of the two ends, the reflected point or the old
                // worst corner, and below must improve on both.
                const bool outside = reflectedValue < values[worst];
                const Point contracted = along(outside ? -0.5 : 0.5);
                const double contractedValue = error(ToParameters(contracted));
                if (contractedValue < std::min(reflectedValue, values[worst]))
                {
                    simplex[worst] = contracted;
                    values[worst] = contractedValue;
                    continue;
                }
                // Nothing along the line helped, so all corners but the best move halfway to it
                // and are evaluated again.
                for (uint i = 1; i <= PARAMETER_COUNT; ++i)
                {
                    const uint index = order[i];
                    for (uint k = 0; k < PARAMETER_COUNT; ++k)
                        simplex[index][k] = simplex[best][k] + 0.5 * (simplex[index][k] - simplex[best][k]);
                    values[index] = error(ToParameters(simplex[index]));
                }
            }

            // The last step may have replaced any corner but the best, so the minimum is looked up
            // afresh.
            return simplex[std::min_element(values.begin(), values.end()) - values.begin()];
        }

        uint TexelIndex(uint column, uint row)
        {
            return (row * LTC_TABLE_SIZE + column) * 4;
        }

        // Writes nothing but this cell's eight floats and never resizes the tables, so threads can
        // store different cells without a lock.
        void StoreCell(LtcTables& tables, uint column, uint row, const LtcFit& fit)
        {
            LtcMatrixTexel(fit.m_matrix, &tables.m_matrix[TexelIndex(column, row)]);
            float* amplitude = &tables.m_amplitude[TexelIndex(column, row)];
            amplitude[0] = float(fit.m_lobe.m_albedo);
            amplitude[1] = float(fit.m_lobe.m_fresnel);
            amplitude[2] = 0.0f;
            amplitude[3] = 0.0f;
        }
    } // namespace

    double LtcAlpha(uint column)
    {
        // Column 63 gives exactly 1. The clamp acts on column 0 alone, as column 1 already has an
        // alpha of about 2.5e-4.
        const double roughness = double(column) / (LTC_TABLE_SIZE - 1);
        return std::max(roughness * roughness, LTC_MIN_ALPHA);
    }

    double LtcCosTheta(uint row)
    {
        const double t = double(row) / (LTC_TABLE_SIZE - 1);
        // Keeps the last row off a cosine of 0, by which the lobe divides; row 62 is still at
        // about 0.03.
        return std::max(1.0 - t * t, LTC_MIN_COS_THETA);
    }

    LobeIntegrals IntegrateGgxLobe(double alpha, double cosTheta)
    {
        const glm::dvec3 v = ViewDirection(cosTheta);
        double albedo = 0.0;
        double fresnel = 0.0;
        glm::dvec3 direction(0.0);
        for (uint j = 0; j < INTEGRATION_SAMPLES; ++j)
            for (uint i = 0; i < INTEGRATION_SAMPLES; ++i)
            {
                const glm::dvec3 h =
                    SampleGgxHalfVector(alpha, (i + 0.5) / INTEGRATION_SAMPLES, (j + 0.5) / INTEGRATION_SAMPLES);
                const double vDotH = glm::dot(v, h);
                const glm::dvec3 l = 2.0 * vDotH * h - v;
                const LobeSample s = EvaluateLobe(v, l, alpha);
                if (s.m_value <= 0.0 || s.m_pdf <= 0.0)
                    continue;
                // Value over density is the estimate for one sample; the same weight gives the
                // Fresnel integral and the mean direction.
                const double weight = s.m_value / s.m_pdf;
                albedo += weight;
                fresnel += weight * std::pow(1.0 - vDotH, 5.0);
                direction += weight * l;
            }
        // Skipped samples count too: they are zero contributions, and leaving them out would raise
        // the albedo.
        const double count = double(INTEGRATION_SAMPLES) * INTEGRATION_SAMPLES;
        // The lobe is symmetric in y, so what remains is rounding error, and LtcMatrix expects
        // exactly 0.
        direction.y = 0.0;
        return {albedo / count, fresnel / count, glm::normalize(direction)};
    }

    LtcParameters InitialLtcParameters(double alpha)
    {
        return {std::log(alpha), std::log(alpha), 0.0, 0.0};
    }

    // The start's angle is relative to the average direction, which is computed anew here, so
    // parameters from a neighbouring cell remain a good start although its lobe points elsewhere.
    LtcFit FitLtc(double alpha, double cosTheta, const LtcParameters& start)
    {
        const LobeIntegrals lobe = IntegrateGgxLobe(alpha, cosTheta);
        const FitError error(alpha, cosTheta, lobe);
        Point best = {start.m_logScaleX, start.m_logScaleY, start.m_skew, start.m_angle};
        // A restart from the optimum undoes a simplex that collapsed early along one direction.
        for (uint pass = 0; pass < 2; ++pass)
            best = Minimise(error, best);
        const LtcParameters parameters = ToParameters(best);
        return {parameters, LtcMatrix(lobe.m_averageDirection, parameters), lobe};
    }

    void LtcMatrixTexel(const glm::dmat3& matrix, float out[4])
    {
        const glm::dmat3 inverse = glm::inverse(matrix);
        // For a matrix from LtcMatrix this is 1 / c and so positive. diag(0.5, 0.5, 1) has the
        // inverse diag(2, 2, 1) and gives the texel (1, 0, 0, 0.5).
        const double yy = inverse[1][1];
        out[0] = float(inverse[0][0] / yy);
        out[1] = float(inverse[0][2] / yy);
        out[2] = float(inverse[2][0] / yy);
        out[3] = float(inverse[2][2] / yy);
    }

    LtcTables FitLtcTables(uint threadCount)
    {
        constexpr uint N = LTC_TABLE_SIZE;
        LtcTables tables;
        // Both tables get their full size before the threads start, so StoreCell's pointers stay
        // valid.
        tables.m_matrix.assign(N * N * 4, 0.0f);
        tables.m_amplitude.assign(N * N * 4, 0.0f);

        // The roughest column first, so that every row has a start.
        std::vector<LtcParameters> roughest(N);
        LtcParameters start = InitialLtcParameters(LtcAlpha(N - 1));
        for (uint row = 0; row < N; ++row)
        {
            const LtcFit fit = FitLtc(LtcAlpha(N - 1), LtcCosTheta(row), start);
            StoreCell(tables, N - 1, row, fit);
            roughest[row] = fit.m_parameters;
            // Each row starts from the one before, so this loop has to run in order.
            start = fit.m_parameters;
        }

        // A row reads its own entry of roughest and writes its own cells, so the result does not
        // depend on how the rows are spread over threads.
        ParallelFor(N, threadCount,
                    [&](uint row)
                    {
                        LtcParameters rowStart = roughest[row];
                        // The test decrements first: the body runs from column 62 down to 0, skips
                        // the finished roughest column, and the unsigned counter is not used after
                        // it wraps.
                        for (uint column = N - 1; column-- > 0;)
                        {
                            const LtcFit fit = FitLtc(LtcAlpha(column), LtcCosTheta(row), rowStart);
                            StoreCell(tables, column, row, fit);
                            rowStart = fit.m_parameters;
                        }
                    });
        return tables;
    }

    ErrorCode WriteLtcTables(const char* root, const LtcTables& tables)
    {
        // Each table must hold 64 * 64 * 4 = 16384 floats, because the encoder gets a pointer
        // without a length.
        CHECK(WriteFile(JoinPath(root, "Media/Textures/LTCMat64x64.dds"),
                        EncodeDdsRgba16f(LTC_TABLE_SIZE, LTC_TABLE_SIZE, tables.m_matrix.data())));
        CHECK(WriteFile(JoinPath(root, "Media/Textures/LTCAmp64x64.dds"),
                        EncodeDdsRgba16f(LTC_TABLE_SIZE, LTC_TABLE_SIZE, tables.m_amplitude.data())));
        return ERROR_CODE_NONE;
    }
} // namespace DataGenerator
