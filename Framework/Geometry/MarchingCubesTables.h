#pragma once

#include "Types.h"

namespace Geometry
{
    namespace Internal
    {
        // The cube of the marching-cubes tables. Corner i sits at the cell origin plus
        // g_cubeCorners[i] (x, y, z): corners 0 to 3 go round the bottom face (y = 0), corners
        // 4 to 7 lie above them. Edges 0 to 3 join the bottom corners in turn, 4 to 7 the top
        // ones, and 8 to 11 rise from corners 0 to 3.
        inline constexpr uint g_cubeCorners[8][3] = {
            {0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}, {0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1},
        };
        inline constexpr uint g_edgeCorners[12][2] = {
            {0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7},
        };

        // End of a case's edge list in g_triTable.
        inline constexpr uint TRI_TABLE_END = 255;
        inline constexpr uint TRI_TABLE_STRIDE = 16;

        // Cube case k has bit i set when corner i lies below the threshold. g_numVertices[k] is
        // the number of triangle vertices of case k; g_triTable holds 16 entries per case: the
        // edges its vertices lie on, three per triangle, then TRI_TABLE_END. With the corners
        // placed as above, every triangle winds counter-clockwise seen from the side above the
        // threshold, so its normal points out of the region below.
        extern const uint (&g_numVertices)[256];
        extern const uint (&g_triTable)[256 * TRI_TABLE_STRIDE];
    }
}
