/*
 * Checks the marching cubes case tables by their geometry: which cube edges a case uses, how its
 * triangles wind and whether neighbouring cells fit together. Bit i of a case number is set when
 * corner i lies below the threshold. Small helpers turn a table row into triangles, edges or
 * sides, and the table tests compare these with what the corner bits demand. The last two tests
 * march whole sampled fields, so that errors between cells show as open or wrongly turned
 * surfaces.
 */
#include "Geometry/MarchingCubesTables.h"

#include "MarchingCubesTestSupport.h"

#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace Geometry::Internal;
using TestSupport::MarchCubes;
using TestSupport::MarchedMesh;
using TestSupport::SampledField;

namespace
{
    using Triangle = std::array<uint, 3>;

    // The row length comes from g_numVertices and not from the 255 end marks, and the i + 2 bound
    // keeps an incomplete triple from being read. Case 1 has 3 entries and gives the one triangle
    // {0, 8, 3}.
    std::vector<Triangle> TrianglesOf(uint cubeCase)
    {
        std::vector<Triangle> triangles;
        const uint* entries = g_triTable + cubeCase * TRI_TABLE_STRIDE;
        for (uint i = 0; i + 2 < g_numVertices[cubeCase]; i += 3)
            triangles.push_back({entries[i], entries[i + 1], entries[i + 2]});
        return triangles;
    }

    // The same triangle whichever vertex it is listed from.
    Triangle Rotated(Triangle t)
    {
        // Rotating keeps the winding, which sorting would lose: {3, 0, 8} becomes {0, 8, 3}, while
        // the reversed {0, 3, 8} stays different.
        std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
        return t;
    }

    // Case 7 is binary 111, so corners 0, 1 and 2 are below.
    bool IsBelow(uint cubeCase, uint corner) { return (cubeCase >> corner) & 1; }

    // The surface crosses an edge just when its two ends lie on different sides of the threshold.
    bool IsCut(uint cubeCase, uint edge)
    {
        return IsBelow(cubeCase, g_edgeCorners[edge][0]) != IsBelow(cubeCase, g_edgeCorners[edge][1]);
    }

    // Repeated entries collapse in the set: case 7 has 9 entries but 5 edges.
    std::set<uint> EdgesOf(uint cubeCase)
    {
        const std::vector<Triangle> triangles = TrianglesOf(cubeCase);
        std::set<uint> edges;
        for (const Triangle& t : triangles)
            edges.insert(t.begin(), t.end());
        return edges;
    }

    // The 4 cube edges of each face, by face.
    std::vector<std::vector<uint>> FaceEdges()
    {
        // An edge lies in a face when both its ends have that face's coordinate, 0 or 1, on the
        // face's axis.
        std::vector<std::vector<uint>> faces;
        for (uint axis = 0; axis < 3; ++axis)
            for (uint side = 0; side < 2; ++side)
            {
                std::vector<uint> edges;
                for (uint edge = 0; edge < 12; ++edge)
                    if (g_cubeCorners[g_edgeCorners[edge][0]][axis] == side && g_cubeCorners[g_edgeCorners[edge][1]][axis] == side)
                        edges.push_back(edge);
                faces.push_back(edges);
            }
        return faces;
    }

    // Four cut edges mean that below and above corners alternate round the face. The four cut
    // points can then be joined in two ways, and the table has to settle on one.
    bool HasAmbiguousFace(uint cubeCase)
    {
        for (const std::vector<uint>& face : FaceEdges())
            if (std::count_if(face.begin(), face.end(), [&](uint edge) { return IsCut(cubeCase, edge); }) == 4)
                return true;
        return false;
    }

    // Undirected triangle sides of a case.
    std::set<std::pair<uint, uint>> SidesOf(uint cubeCase)
    {
        std::set<std::pair<uint, uint>> sides;
        // The smaller edge number goes first, so a side is the same whichever way its triangle
        // runs.
        for (const Triangle& t : TrianglesOf(cubeCase))
            for (uint i = 0; i < 3; ++i)
                sides.insert(std::minmax(t[i], t[(i + 1) % 3]));
        return sides;
    }

    // Every directed side of the mesh must be matched by exactly one side running the other way
    // and no other one the same way: the surface is closed and consistently oriented.
    void ExpectClosedAndOriented(const MarchedMesh& mesh, const char* name)
    {
        // Keyed by direction: a triangle a, b, c adds a-b, b-c and c-a, and a neighbour wound the
        // same way runs the shared side as b-a. This relies on MarchCubes giving each cut grid
        // edge one vertex, so that touching triangles share indices.
        std::map<std::pair<uint, uint>, uint> sideCounts;
        for (size_t i = 0; i < mesh.m_indices.size(); i += 3)
        {
            const uint v[3] = {mesh.m_indices[i], mesh.m_indices[i + 1], mesh.m_indices[i + 2]};
            EXPECT_TRUE(v[0] != v[1] && v[1] != v[2] && v[2] != v[0]) << name << ": triangle " << i / 3;
            for (uint k = 0; k < 3; ++k)
                ++sideCounts[{v[k], v[(k + 1) % 3]}];
        }
        for (const auto& [side, count] : sideCounts)
        {
            EXPECT_EQ(count, 1u) << name << ": side " << side.first << "-" << side.second << " runs the same way twice";
            const auto reverse = sideCounts.find({side.second, side.first});
            EXPECT_TRUE(reverse != sideCounts.end() && reverse->second == 1)
                << name << ": side " << side.first << "-" << side.second << " has no opposite";
        }
    }
}

TEST(MarchingCubesTables, CountsOfThePublishedTables)
{
    // The rows agree with the total below: 16 + 2·50 + 3·80 + 4·76 + 5·32 = 820 triangles, or 2460
    // vertices, and the case counts add up to 256.
    struct
    {
        uint triangles;
        uint cases;
    } const expected[] = {{0, 2}, {1, 16}, {2, 50}, {3, 80}, {4, 76}, {5, 32}};

    uint totalVertices = 0;
    std::map<uint, uint> casesByTriangles;
    for (uint cubeCase = 0; cubeCase < 256; ++cubeCase)
    {
        totalVertices += g_numVertices[cubeCase];
        ++casesByTriangles[g_numVertices[cubeCase] / 3];
    }
    EXPECT_EQ(totalVertices, 2460u);
    // Checked before the loop, because operator[] there would insert a missing triangle count.
    EXPECT_EQ(casesByTriangles.size(), std::size(expected));
    for (const auto& e : expected)
        EXPECT_EQ(casesByTriangles[e.triangles], e.cases) << e.triangles << " triangles";
    EXPECT_EQ(sizeof(g_numVertices), 256 * 4u);
    // 256 rows of 16 entries, 4 bytes each.
    EXPECT_EQ(sizeof(g_triTable), 4096 * 4u);
}

TEST(MarchingCubesTables, CaseOneCutsOffCornerZero)
{
    // Only corner 0 is below, so the cut edges are the three that meet there. Their order is fixed
    // too, and with it the winding.
    EXPECT_EQ(g_numVertices[1], 3u);
    EXPECT_EQ(TrianglesOf(1), (std::vector<Triangle>{{0, 8, 3}}));
}

TEST(MarchingCubesTables, CaseSevenIsAFanOverFiveEdges)
{
    // Five cut edges form a pentagon, which takes 5 - 2 = 3 triangles. Only the set of edges is
    // compared, not how the pentagon is split.
    EXPECT_EQ(g_numVertices[7], 9u);
    EXPECT_EQ(EdgesOf(7), (std::set<uint>{2, 3, 8, 9, 10}));
}

TEST(MarchingCubesTables, EveryEntryIsACutEdgeOrTheEnd)
{
    for (uint cubeCase = 0; cubeCase < 256; ++cubeCase)
    {
        const uint count = g_numVertices[cubeCase];
        EXPECT_EQ(count % 3, 0u) << "case " << cubeCase;
        // At most five triangles, which leaves at least one 255 at the end of each row of 16.
        EXPECT_LE(count, 15u) << "case " << cubeCase;
        std::set<uint> cut;
        for (uint edge = 0; edge < 12; ++edge)
            if (IsCut(cubeCase, edge))
                cut.insert(edge);
        for (uint i = 0; i < TRI_TABLE_STRIDE; ++i)
        {
            const uint entry = g_triTable[cubeCase * TRI_TABLE_STRIDE + i];
            if (i < count)
                EXPECT_TRUE(cut.count(entry)) << "case " << cubeCase << " entry " << i << " is edge " << entry;
            else
                EXPECT_EQ(entry, 255u) << "case " << cubeCase << " entry " << i;
        }
        // The loop above only rejects wrong edges; this also demands that each cut edge is used,
        // since an unused one would leave a hole.
        EXPECT_EQ(EdgesOf(cubeCase), cut) << "case " << cubeCase << " leaves a cut edge out";
        for (const Triangle& t : TrianglesOf(cubeCase))
            EXPECT_TRUE(t[0] != t[1] && t[1] != t[2] && t[2] != t[0]) << "case " << cubeCase;
    }
}

// On a face whose below corners are diagonal, each of them is cut off on its own: the two cut
// edges beside a below corner are joined, the two beside an above corner are not.
TEST(MarchingCubesTables, BelowCornersDiagonalOnAFaceStayApart)
{
    uint ambiguousFaces = 0;
    for (uint cubeCase = 0; cubeCase < 256; ++cubeCase)
    {
        const std::set<std::pair<uint, uint>> sides = SidesOf(cubeCase);
        for (const std::vector<uint>& face : FaceEdges())
        {
            if (std::count_if(face.begin(), face.end(), [&](uint edge) { return IsCut(cubeCase, edge); }) != 4)
                continue;
            ++ambiguousFaces;
            for (uint corner = 0; corner < 8; ++corner)
            {
                // A corner of this face touches two of its four edges and any other corner none,
                // which the size check sorts out.
                std::vector<uint> beside;
                for (uint edge : face)
                    if (g_edgeCorners[edge][0] == corner || g_edgeCorners[edge][1] == corner)
                        beside.push_back(edge);
                if (beside.size() != 2)
                    continue;
                // Both cells at a shared face see the same four corners, so a rule that depends on
                // those alone makes them draw the same lines there.
                EXPECT_EQ(sides.count(std::minmax(beside[0], beside[1])), IsBelow(cubeCase, corner) ? 1u : 0u)
                    << "case " << cubeCase << " corner " << corner;
            }
        }
    }
    // Keeps the test from passing without having met such a face.
    EXPECT_GT(ambiguousFaces, 0u);
}

// A case and its complement cut the same edges; where no face is ambiguous they make the same
// triangles facing the other way.
TEST(MarchingCubesTables, ComplementaryCasesFaceOppositeWays)
{
    uint unambiguous = 0;
    for (uint cubeCase = 0; cubeCase < 256; ++cubeCase)
    {
        // Flips all eight bits, so below and above change places: 7 becomes 248.
        const uint complement = 255 - cubeCase;
        EXPECT_EQ(EdgesOf(cubeCase), EdgesOf(complement)) << "case " << cubeCase;
        // The complement swaps which diagonal pair is below, and the below corners are the ones
        // cut apart, so the triangles differ there and only the edge sets can be compared.
        if (HasAmbiguousFace(cubeCase))
            continue;
        ++unambiguous;
        std::multiset<Triangle> reversed;
        // Swapping two vertices turns a triangle round: {0, 8, 3} of case 1 must appear as {0, 3,
        // 8} in case 254.
        for (const Triangle& t : TrianglesOf(cubeCase))
            reversed.insert(Rotated({t[0], t[2], t[1]}));
        std::multiset<Triangle> other;
        for (const Triangle& t : TrianglesOf(complement))
            other.insert(Rotated(t));
        EXPECT_EQ(reversed, other) << "case " << cubeCase;
    }
    EXPECT_GT(unambiguous, 0u);
}

// Random fields with a border all on one side of the threshold give closed surfaces; the
// random interior meets every kind of cell, the ambiguous faces included.
TEST(MarchingCubesTables, MarchesOfRandomFieldsAreClosed)
{
    struct
    {
        unsigned seed;
        uint size;
        float border;
    } const cases[] = {{1, 8, 1.0f}, {2, 12, 1.0f}, {3, 12, -1.0f}, {4, 16, 1.0f}, {5, 16, -1.0f}};

    for (const auto& c : cases)
    {
        std::mt19937 random(c.seed);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        SampledField field{c.size, c.size, c.size, std::vector<float>(c.size * c.size * c.size)};
        std::set<uint> casesSeen;
        for (uint z = 0; z < c.size; ++z)
            for (uint y = 0; y < c.size; ++y)
                for (uint x = 0; x < c.size; ++x)
                {
                    // With the whole border on one side of the threshold, no edge on the grid's
                    // outside is cut, so the surface cannot run out of the grid and end in open
                    // sides. Both signs are tried.
                    const bool border = x == 0 || y == 0 || z == 0 || x == c.size - 1 || y == c.size - 1 || z == c.size - 1;
                    field.m_values[x + c.size * (y + c.size * z)] = border ? c.border : value(random);
                }
        const MarchedMesh mesh = MarchCubes(field, 0.0f);
        const std::string name = "seed " + std::to_string(c.seed);
        // More than 100 triangles, since an empty mesh would pass the closedness check.
        EXPECT_GT(mesh.m_indices.size(), 300u) << name;
        ExpectClosedAndOriented(mesh, name.c_str());
    }
}

// A sphere field below the threshold inside: every triangle faces away from the centre, and
// the enclosed volume comes out positive and close to the sphere's.
TEST(MarchingCubesTables, SphereTrianglesFaceOutward)
{
    const uint size = 24;
    // The sphere fits in the grid: it spans from 11.3 - 8 = 3.3 to 12.1 + 8 = 20.1, with the last
    // sample at 23.
    const glm::vec3 centre(11.3f, 11.7f, 12.1f);
    const float radius = 8.0f;
    SampledField field{size, size, size, std::vector<float>(size * size * size)};
    // Distance minus radius is negative inside, so inner corners count as below.
    for (uint z = 0; z < size; ++z)
        for (uint y = 0; y < size; ++y)
            for (uint x = 0; x < size; ++x)
                field.m_values[x + size * (y + size * z)] = glm::length(glm::vec3(x, y, z) - centre) - radius;

    const MarchedMesh mesh = MarchCubes(field, 0.0f);
    ASSERT_GT(mesh.m_indices.size(), 0u);
    ExpectClosedAndOriented(mesh, "sphere");
    double volume = 0.0;
    for (size_t i = 0; i < mesh.m_indices.size(); i += 3)
    {
        const glm::vec3 a = mesh.m_positions[mesh.m_indices[i]];
        const glm::vec3 b = mesh.m_positions[mesh.m_indices[i + 1]];
        const glm::vec3 c = mesh.m_positions[mesh.m_indices[i + 2]];
        const glm::vec3 normal = glm::cross(b - a, c - a);
        // The normal follows the winding; a positive product with the direction from the centre to
        // the triangle's middle means it points outward.
        EXPECT_GT(glm::dot(normal, (a + b + c) / 3.0f - centre), 0.0f) << "triangle " << i / 3;
        // Signed volume of the tetrahedron between the centre and the triangle; one facing inward
        // would be subtracted.
        volume += glm::dot(a - centre, glm::cross(b - centre, c - centre)) / 6.0;
    }
    const double sphereVolume = 4.0 / 3.0 * M_PI * radius * radius * radius;
    // Flat triangles only approximate the sphere, so about 64 either side of 2145 is allowed.
    EXPECT_NEAR(volume, sphereVolume, 0.03 * sphereVolume);
}
