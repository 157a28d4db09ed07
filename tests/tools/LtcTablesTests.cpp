/*
 * Checks the two LTC lookup tables against a numerical integration of the GGX lobe written
 * separately from the generator. LoadTable turns the files into floats,
 * IntegrateOverLightDirections supplies light directions with weights, and GgxLobe and LtcDensity
 * are evaluated at them to get amplitudes and the distance between lobe and fit. Tests that look
 * up single texels must assert TablesLoaded first, because a failed load leaves a table empty. A
 * last test sends known values through the half-float encoder and back.
 */
#include "FileWriters.h"
#include "Internal/DDSLoader.h"
#include "LtcFit.h"
#include "OS.h"

#include <SDL2/SDL_rwops.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

using namespace DataGenerator;

namespace
{
    constexpr double PI = 3.14159265358979323846;
    constexpr uint N = LTC_TABLE_SIZE;

    // Written here from the definitions, apart from the generator's code.
    float DecodeHalf(uint16 bits)
    {
        // One sign bit, five exponent bits with bias 15, ten mantissa bits. A normal number gets
        // its implied leading bit 0x400 and is scaled by 2^(exponent - 25): 0xc100 has exponent 16
        // and mantissa 256, so it is -(1280 / 512) = -2.5. Exponent 0 has no implied bit, and 31
        // stands for infinity or NaN.
        const uint sign = bits >> 15;
        const uint exponent = (bits >> 10) & 0x1f;
        const uint mantissa = bits & 0x3ff;
        double value = 0.0;
        if (exponent == 0)
            value = std::ldexp(double(mantissa), -24);
        else if (exponent < 31)
            value = std::ldexp(double(mantissa | 0x400), int(exponent) - 25);
        else
            value = mantissa ? NAN : INFINITY;
        return float(sign ? -value : value);
    }

    struct Table
    {
        const char* m_path = nullptr;
        Internal::DDSLoader::Info m_info{};
        std::vector<float> m_values;

        // Four floats per texel, row by row: with N = 64, column 2 of row 1 starts at (64 + 2) * 4
        // = 264. The table must be completely loaded.
        const float* texel(uint column, uint row) const { return &m_values[(size_t(row) * N + column) * 4]; }
    };

    // Loaded the way the renderer loads it: by its media path, through the engine's reader.
    Table LoadTable(const char* path)
    {
        Table table;
        table.m_path = path;
        Internal::DDSLoader loader;
        // A failed load is recorded but does not stop the test; the table then lacks its values,
        // which TablesLoaded reports.
        EXPECT_EQ(loader.loadDDSFile(path), ERROR_CODE_NONE) << path;
        table.m_info = loader.getInfo();
        const uint8* bytes = static_cast<const uint8*>(loader.getPixelData());
        // Each value is two bytes, low byte first: 0x00, 0x3c becomes 0x3c00, which is 1.0. A
        // missing buffer gives no values, and an odd last byte is ignored.
        for (uint64 i = 0; bytes && i + 1 < loader.getPixelDataSize(); i += 2)
            table.m_values.push_back(DecodeHalf(uint16(bytes[i] | bytes[i + 1] << 8)));
        return table;
    }

    // Loaded at the first call and shared by all tests after it. A load error is thus reported in
    // the first test alone, and later ones have to ask TablesLoaded.
    const Table& MatrixTable()
    {
        static const Table s_table = LoadTable("Media/Textures/LTCMat64x64.dds");
        return s_table;
    }

    const Table& AmplitudeTable()
    {
        static const Table s_table = LoadTable("Media/Textures/LTCAmp64x64.dds");
        return s_table;
    }

    // The tables come from the media root found above the test executable; a build directory
    // outside the source tree has none, and then there is no texel to look at.
    ::testing::AssertionResult TablesLoaded()
    {
        const char* mediaRoot = OS::GetPaths().mediaRoot;
        for (const Table* table : {&MatrixTable(), &AmplitudeTable()})
            if (table->m_values.size() != size_t(N) * N * 4)
                return ::testing::AssertionFailure()
                       << table->m_path << " holds " << table->m_values.size() << " values instead of " << N * N * 4
                       << (*mediaRoot ? std::string("; media root `") + mediaRoot + "'"
                                      : std::string("; no media root (Media/Root.txt) was found above the test executable"));
        return ::testing::AssertionSuccess();
    }

    // Directions are unit vectors in a frame whose z axis is the surface normal.
    struct Vector
    {
        double x, y, z;
    };

    double Dot(const Vector& a, const Vector& b)
    {
        return a.x * b.x + a.y * b.y + a.z * b.z;
    }

    // The cosine-weighted GGX BRDF with height-correlated Smith masking and no Fresnel.
    double GgxLobe(const Vector& v, const Vector& l, double alpha)
    {
        // Directions below the surface carry no light. IntegrateOverLightDirections does produce
        // such directions, so this test is needed.
        if (l.z <= 0.0)
            return 0.0;
        Vector h{v.x + l.x, v.y + l.y, v.z + l.z};
        const double length = std::sqrt(Dot(h, h));
        h = {h.x / length, h.y / length, h.z / length};
        const double a2 = alpha * alpha;
        const double denominator = h.z * h.z * (a2 - 1.0) + 1.0;
        const double d = a2 / (PI * denominator * denominator);
        // The fraction (1 - c * c) / (c * c) is the squared tangent of the angle whose cosine is
        // c.
        const auto lambda = [&](double c) { return 0.5 * (std::sqrt(1.0 + a2 * (1.0 - c * c) / (c * c)) - 1.0); };
        // The BRDF divides by 4 * v.z * l.z and the cosine weight multiplies by l.z, which leaves
        // 4 * v.z; v.z must not be 0. With alpha = 1 and v = l = (0, 0, 1), d is 1 / pi, both
        // lambdas are 0 and the result is 1 / (4 pi), about 0.08.
        return d / (1.0 + lambda(v.z) + lambda(l.z)) / (4.0 * v.z);
    }

    // Midpoint rule over half vectors h = (theta, phi), theta = atan(alpha tan(s pi / 2)), which
    // packs the nodes where the GGX peak is; dl = 4 (v . h) dh maps them to light directions.
    // Calls visit(l, weight) with the solid-angle weight of each node.
    template <typename Visit>
    void IntegrateOverLightDirections(const Vector& v, double alpha, const Visit& visit)
    {
        constexpr uint THETA_NODES = 512;
        constexpr uint PHI_NODES = 512;
        for (uint i = 0; i < THETA_NODES; ++i)
        {
            // Taking the middle of each step keeps s away from 1, where the tangent below has no
            // finite value.
            const double s = (i + 0.5) / THETA_NODES;
            const double t = std::tan(s * PI / 2.0);
            const double theta = std::atan(alpha * t);
            // The derivative of theta with respect to s, times the step 1 / THETA_NODES. It must
            // change together with the mapping above, or the weights no longer belong to the
            // nodes.
            const double dTheta = alpha * (PI / 2.0) * (1.0 + t * t) / (1.0 + alpha * alpha * t * t) / THETA_NODES;
            for (uint j = 0; j < PHI_NODES; ++j)
            {
                const double phi = (j + 0.5) / PHI_NODES * 2.0 * PI;
                const Vector h{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
                const double vDotH = Dot(v, h);
                // Half vectors facing away from the viewer reflect nothing, and their weight would
                // be zero or negative.
                if (vDotH <= 0.0)
                    continue;
                // Mirrors v about h. With v = (0, 0, 1) and h tilted by 45 degrees towards x, l
                // becomes (1, 0, 0). A steeper tilt sends l below the surface, which the visitor
                // has to handle.
                const Vector l{2.0 * vDotH * h.x - v.x, 2.0 * vDotH * h.y - v.y, 2.0 * vDotH * h.z - v.z};
                visit(l, vDotH, 4.0 * vDotH * std::sin(theta) * dTheta * (2.0 * PI / PHI_NODES));
            }
        }
    }

    // The view lies in the xz plane, which loses nothing because the lobe looks the same from
    // every azimuth. A cosine of 0.6 gives (0.8, 0, 0.6).
    Vector ViewAt(double cosTheta)
    {
        return {std::sqrt(1.0 - cosTheta * cosTheta), 0.0, cosTheta};
    }

    // The density of the LTC whose inverse matrix a texel holds, in the layout
    // mat3(vec3(t.x, 0, t.y), vec3(0, 1, 0), vec3(t.z, 0, t.w)) (columns).
    double LtcDensity(const float* t, const Vector& l)
    {
        // Takes l back to the space of the plain cosine distribution by multiplying it with the
        // inverse matrix.
        const Vector o{t[0] * l.x + t[2] * l.z, l.y, t[1] * l.x + t[3] * l.z};
        const double length = std::sqrt(Dot(o, o));
        if (o.z <= 0.0)
            return 0.0;
        // The middle row and column are those of the identity, so the 2 x 2 determinant of the
        // other four entries is that of the whole matrix.
        const double determinant = std::abs(double(t[0]) * t[3] - double(t[1]) * t[2]);
        // The cosine density at the transformed direction, times the change in solid angle,
        // determinant / length^3. The identity texel (1, 0, 0, 1) gives back l.z / pi for a unit
        // vector l.
        return o.z / length / PI * determinant / (length * length * length);
    }

    // The L1 distance between the lobe normalised to 1 and the LTC, 2 (1 - integral of the
    // smaller of the two): 0 for a perfect fit, 2 for disjoint distributions.
    double LtcDistance(const float* t, double alpha, double cosTheta)
    {
        const Vector v = ViewAt(cosTheta);
        // A first pass finds the lobe's total, because the second can compare densities only once
        // the lobe integrates to 1.
        double albedo = 0.0;
        IntegrateOverLightDirections(v, alpha, [&](const Vector& l, double, double w) { albedo += GgxLobe(v, l, alpha) * w; });
        double overlap = 0.0;
        IntegrateOverLightDirections(v, alpha, [&](const Vector& l, double, double w)
                                     { overlap += std::min(GgxLobe(v, l, alpha) / albedo, LtcDensity(t, l)) * w; });
        // An overlap of 0.95 gives a distance of 0.1. Any part of the LTC below the surface counts
        // as lost overlap, since the lobe is 0 there.
        return 2.0 * (1.0 - overlap);
    }

    // A table position to examine: the column gives the roughness through LtcAlpha, the row the
    // view angle through LtcCosTheta. The limit is in units of LtcDistance, so 0 to 2.
    struct Cell
    {
        uint column;
        uint row;
        // What a cosine can do: the lobe loses its cosine shape towards grazing angles.
        double maxDistance;
    };

    // Smooth to rough, head-on to grazing.
    const Cell CELLS[] = {{63, 0, 0.05},  {63, 50, 0.1},  {45, 20, 0.07}, {40, 40, 0.15}, {32, 55, 0.45},
                          {24, 10, 0.04}, {20, 45, 0.15}, {12, 30, 0.02}, {50, 62, 0.3}};

    TEST(LtcTables, BothFilesLoadAs64x64HalfFloatRgba)
    {
        for (const Table* table : {&MatrixTable(), &AmplitudeTable()})
        {
            EXPECT_EQ(table->m_info.m_width, N);
            EXPECT_EQ(table->m_info.m_height, N);
            EXPECT_EQ(table->m_info.m_faceCount, 1u);
            EXPECT_EQ(table->m_info.m_texelFormat, Rendering::TEXEL_FORMAT_RGBA16F);
            // Checked before the loop, which would pass without looking at anything if the table
            // were empty.
            ASSERT_EQ(table->m_values.size(), size_t(N) * N * 4);
            for (float value : table->m_values)
                ASSERT_TRUE(std::isfinite(value));
        }
    }

    TEST(LtcTables, AmplitudesMatchAQuadratureOfTheLobe)
    {
        ASSERT_TRUE(TablesLoaded());
        for (const Cell& cell : CELLS)
        {
            const double alpha = LtcAlpha(cell.column);
            const double cosTheta = LtcCosTheta(cell.row);
            const Vector v = ViewAt(cosTheta);
            double albedo = 0.0;
            double fresnel = 0.0;
            IntegrateOverLightDirections(v, alpha,
                                         [&](const Vector& l, double vDotH, double w)
                                         {
                                             const double f = GgxLobe(v, l, alpha) * w;
                                             albedo += f;
                                             // The second amplitude weights the lobe by the
                                             // Schlick term (1 - v . h)^5, the part that grows
                                             // towards grazing angles.
                                             fresnel += f * std::pow(1.0 - vDotH, 5.0);
                                         });
            const float* texel = AmplitudeTable().texel(cell.column, cell.row);
            EXPECT_NEAR(texel[0], albedo, 2e-3 * albedo) << "column " << cell.column << " row " << cell.row;
            // The fixed 1e-3 is there because this integral can come close to 0, where a purely
            // relative tolerance would allow almost nothing.
            EXPECT_NEAR(texel[1], fresnel, 1e-3 + 2e-3 * fresnel) << "column " << cell.column << " row " << cell.row;
            // The Schlick weight lies between 0 and 1, so the weighted integral cannot exceed the
            // plain one.
            EXPECT_LE(texel[1], texel[0]) << "column " << cell.column << " row " << cell.row;
        }
    }

    TEST(LtcTables, HeadOnViewsGiveRotationallySymmetricMatrices)
    {
        ASSERT_TRUE(TablesLoaded());
        for (uint column = 0; column < N; ++column)
        {
            // With a texel (1, 0, 0, s), LtcDensity transforms l to (l.x, l.y, s * l.z), so the
            // density depends on the angle to the normal alone. A positive s keeps the upper
            // hemisphere on the upper side.
            const float* t = MatrixTable().texel(column, 0);
            EXPECT_NEAR(t[0], 1.0f, 2e-3f) << "column " << column;
            EXPECT_NEAR(t[1], 0.0f, 2e-3f) << "column " << column;
            EXPECT_NEAR(t[2], 0.0f, 2e-3f) << "column " << column;
            EXPECT_GT(t[3], 0.0f) << "column " << column;
        }
    }

    TEST(LtcTables, StoredMatricesApproximateTheLobeAsWellAsAFreshFit)
    {
        ASSERT_TRUE(TablesLoaded());
        for (const Cell& cell : CELLS)
        {
            const double alpha = LtcAlpha(cell.column);
            const double cosTheta = LtcCosTheta(cell.row);
            const double stored = LtcDistance(MatrixTable().texel(cell.column, cell.row), alpha, cosTheta);

            // The fresh fit starts from the initial guess for this alpha and is reduced to four
            // floats like a stored texel, so both are measured by the same function.
            const LtcFit fit = FitLtc(alpha, cosTheta, InitialLtcParameters(alpha));
            float fresh[4];
            LtcMatrixTexel(fit.m_matrix, fresh);
            const double freshDistance = LtcDistance(fresh, alpha, cosTheta);

            EXPECT_LT(stored, cell.maxDistance) << "column " << cell.column << " row " << cell.row;
            // One-sided: a stored matrix may be better than the fresh fit but at most 0.02 worse.
            // The limit per cell above also catches the case where both are poor.
            EXPECT_LT(stored, freshDistance + 0.02) << "column " << cell.column << " row " << cell.row;
        }
    }

    TEST(LtcTables, EncodedHalfFloatImageParsesBackExactly)
    {
        // Every number is exact in half precision, so the comparison needs no tolerance. The list
        // includes the smallest normal half, 2^-14, and the largest finite one, 65504. Width and
        // height differ so that swapping them shows.
        const float values[2 * 3 * 4] = {0.0f,  1.0f,   -2.5f, 0.125f, 1024.0f, 6.1035156e-05f, 0.5f, -0.0f,
                                         3.0f,  0.25f,  7.0f,  -1.0f,  100.0f,  0.75f,          2.0f, 8.0f,
                                         -4.0f, 0.375f, 16.0f, 1.5f,   0.0625f, 65504.0f,       9.0f, 10.0f};
        const std::vector<uint8> file = EncodeDdsRgba16f(2, 3, values);
        Internal::DDSLoader loader;
        SDL_RWops* stream = SDL_RWFromConstMem(file.data(), int(file.size()));
        ASSERT_EQ(loader.parse(stream), ERROR_CODE_NONE);
        SDL_RWclose(stream);
        EXPECT_EQ(loader.getInfo().m_width, 2u);
        EXPECT_EQ(loader.getInfo().m_height, 3u);
        EXPECT_EQ(loader.getInfo().m_texelFormat, Rendering::TEXEL_FORMAT_RGBA16F);
        // Half the bytes of the floats: 24 values take 96 bytes as floats and 48 as halves.
        ASSERT_EQ(loader.getPixelDataSize(), sizeof(values) / 2);
        const uint8* bytes = static_cast<const uint8*>(loader.getPixelData());
        for (uint i = 0; i < 24; ++i)
            EXPECT_EQ(DecodeHalf(uint16(bytes[2 * i] | bytes[2 * i + 1] << 8)), values[i]) << "value " << i;
    }
} // namespace
