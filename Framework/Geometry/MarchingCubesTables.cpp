#include "Geometry/MarchingCubesTables.h"

namespace Geometry
{
    namespace Internal
    {
        namespace
        {
            struct CaseTables
            {
                uint m_numVertices[256] = {};
                uint m_triTable[256 * TRI_TABLE_STRIDE] = {};
            };

            constexpr bool IsBelow(uint cubeCase, uint corner) { return (cubeCase >> corner) & 1; }

            constexpr bool IsCut(uint cubeCase, uint edge)
            {
                return IsBelow(cubeCase, g_edgeCorners[edge][0]) != IsBelow(cubeCase, g_edgeCorners[edge][1]);
            }

            constexpr bool EdgeTouches(uint edge, uint corner)
            {
                return g_edgeCorners[edge][0] == corner || g_edgeCorners[edge][1] == corner;
            }

            // Twice the edge's midpoint, and four times a corner, keep the orientation test in
            // integers.
            constexpr int Midpoint2(uint edge, uint axis)
            {
                return int(g_cubeCorners[g_edgeCorners[edge][0]][axis] + g_cubeCorners[g_edgeCorners[edge][1]][axis]);
            }

            // Whether the surface crosses the face from edge a to edge b with its region below the
            // threshold on the right, seen from outside the cube: walking the segments that way
            // round every face chains them into loops that wind counter-clockwise about the
            // outward normal.
            constexpr bool RunsForward(uint cubeCase, uint a, uint b, uint axis, uint side)
            {
                const uint belowCorner = IsBelow(cubeCase, g_edgeCorners[a][0]) ? g_edgeCorners[a][0] : g_edgeCorners[a][1];
                int f[3] = {0, 0, 0};
                f[axis] = side ? 1 : -1;
                int s[3] = {};
                int d[3] = {};
                for (uint i = 0; i < 3; ++i)
                {
                    s[i] = 2 * int(g_cubeCorners[belowCorner][i]) - Midpoint2(a, i);
                    d[i] = Midpoint2(b, i) - Midpoint2(a, i);
                }
                const int fs[3] = {f[1] * s[2] - f[2] * s[1], f[2] * s[0] - f[0] * s[2], f[0] * s[1] - f[1] * s[0]};
                return fs[0] * d[0] + fs[1] * d[1] + fs[2] * d[2] > 0;
            }

            constexpr bool ShareAFace(uint a, uint b)
            {
                for (uint axis = 0; axis < 3; ++axis)
                    for (uint side = 0; side < 2; ++side)
                    {
                        const uint corners[4] = {g_edgeCorners[a][0], g_edgeCorners[a][1], g_edgeCorners[b][0], g_edgeCorners[b][1]};
                        bool shared = true;
                        for (uint corner : corners)
                            shared = shared && g_cubeCorners[corner][axis] == side;
                        if (shared)
                            return true;
                    }
                return false;
            }

            // A loop that crosses an ambiguous face twice must not be fanned from an edge of that
            // face: the fan's inner side would lie on the face, where the neighbouring cube joins
            // the same two edges, and the surface would no longer be closed.
            constexpr bool CanBeApex(const uint* loop, uint length, uint apex)
            {
                for (uint i = 2; i + 1 < length; ++i)
                    if (ShareAFace(loop[apex], loop[(apex + i) % length]))
                        return false;
                return true;
            }

            // The triangles of one case: the cut edges of each face are joined in pairs (on a face
            // whose below corners are diagonal, each of them is cut off alone), the pairs chain
            // into loops, and each loop becomes a fan from the first edge, counted from its lowest,
            // that can be the apex.
            constexpr uint DeriveCase(uint cubeCase, uint* entries)
            {
                constexpr uint NONE = 12;
                uint next[12] = {NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE};
                for (uint axis = 0; axis < 3; ++axis)
                    for (uint side = 0; side < 2; ++side)
                    {
                        uint faceEdges[4] = {};
                        uint faceEdgeCount = 0;
                        uint cutEdges[4] = {};
                        uint cutCount = 0;
                        for (uint edge = 0; edge < 12; ++edge)
                        {
                            const uint* ends = g_edgeCorners[edge];
                            if (g_cubeCorners[ends[0]][axis] != side || g_cubeCorners[ends[1]][axis] != side)
                                continue;
                            faceEdges[faceEdgeCount++] = edge;
                            if (IsCut(cubeCase, edge))
                                cutEdges[cutCount++] = edge;
                        }

                        uint pairs[2][2] = {};
                        uint pairCount = 0;
                        if (cutCount == 2)
                        {
                            pairs[0][0] = cutEdges[0];
                            pairs[0][1] = cutEdges[1];
                            pairCount = 1;
                        }
                        else if (cutCount == 4)
                        {
                            for (uint corner = 0; corner < 8; ++corner)
                            {
                                if (g_cubeCorners[corner][axis] != side || !IsBelow(cubeCase, corner))
                                    continue;
                                uint found = 0;
                                for (uint edge : faceEdges)
                                    if (EdgeTouches(edge, corner))
                                        pairs[pairCount][found++] = edge;
                                ++pairCount;
                            }
                        }

                        for (uint i = 0; i < pairCount; ++i)
                        {
                            const uint a = pairs[i][0];
                            const uint b = pairs[i][1];
                            if (RunsForward(cubeCase, a, b, axis, side))
                                next[a] = b;
                            else
                                next[b] = a;
                        }
                    }

                bool visited[12] = {};
                uint count = 0;
                for (uint first = 0; first < 12; ++first)
                {
                    if (next[first] == NONE || visited[first])
                        continue;
                    uint loop[12] = {};
                    uint length = 0;
                    for (uint edge = first; !visited[edge]; edge = next[edge])
                    {
                        visited[edge] = true;
                        loop[length++] = edge;
                    }

                    uint apex = 0;
                    while (!CanBeApex(loop, length, apex))
                        ++apex;
                    for (uint i = 1; i + 1 < length; ++i)
                    {
                        entries[count++] = loop[apex];
                        entries[count++] = loop[(apex + i) % length];
                        entries[count++] = loop[(apex + i + 1) % length];
                    }
                }
                return count;
            }

            constexpr CaseTables DeriveTables()
            {
                CaseTables tables;
                for (uint cubeCase = 0; cubeCase < 256; ++cubeCase)
                {
                    uint* entries = tables.m_triTable + cubeCase * TRI_TABLE_STRIDE;
                    tables.m_numVertices[cubeCase] = DeriveCase(cubeCase, entries);
                    for (uint i = tables.m_numVertices[cubeCase]; i < TRI_TABLE_STRIDE; ++i)
                        entries[i] = TRI_TABLE_END;
                }
                return tables;
            }

            constexpr CaseTables s_tables = DeriveTables();
        }

        const uint (&g_numVertices)[256] = s_tables.m_numVertices;
        const uint (&g_triTable)[256 * TRI_TABLE_STRIDE] = s_tables.m_triTable;
    }
}
