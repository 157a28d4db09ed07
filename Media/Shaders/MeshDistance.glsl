// Distances from grid cells to captured mesh triangles, shared by the stages of "GenerateSDF".
// A triangle is chosen for a cell by its unsigned distance; between triangles that are equally
// near (the cell's closest point lies on an edge or corner they share) the one whose plane the
// cell faces most squarely wins, since its normal tells inside from outside most reliably.

// 48 bytes: the corners in world space (w unused).
struct SDFTriangle
{
    vec4 m_v0;
    vec4 m_v1;
    vec4 m_v2;
};

// A triangle with nothing to offer: none captured, or left out of the storage.
const uint SDF_NO_TRIANGLE = 0xFFFFFFFFu;
// Half floats at or above this are cells that no triangle has reached yet.
const float SDF_UNKNOWN = 60000.0;
const float SDF_UNKNOWN_THRESHOLD = 30000.0;

// The tile range of a triangle, 10 bits per axis (1024 tiles of 4 cells cover 4096 cells); an
// empty range is a triangle that reaches no cell.
const uint SDF_EMPTY_TILE_RANGE = 0xFFFFFFFFu;

uint PackTile(uvec3 tile)
{
    return tile.x | (tile.y << 10u) | (tile.z << 20u);
}

uvec3 UnpackTile(uint bits)
{
    return uvec3(bits & 1023u, (bits >> 10u) & 1023u, bits >> 20u);
}

// The point of triangle (a, b, c) nearest to p, by the Voronoi region of p.
vec3 ClosestPointOnTriangle(vec3 p, vec3 a, vec3 b, vec3 c)
{
    const vec3 ab = b - a;
    const vec3 ac = c - a;
    const vec3 ap = p - a;
    const float d1 = dot(ab, ap);
    const float d2 = dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0)
        return a;
    const vec3 bp = p - b;
    const float d3 = dot(ab, bp);
    const float d4 = dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3)
        return b;
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0)
        return a + ab * (d1 / (d1 - d3));
    const vec3 cp = p - c;
    const float d5 = dot(ab, cp);
    const float d6 = dot(ac, cp);
    if (d6 >= 0.0 && d5 <= d6)
        return c;
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0)
        return a + ac * (d2 / (d2 - d6));
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0)
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    const float denominator = 1.0 / (va + vb + vc);
    return a + ab * (vb * denominator) + ac * (vc * denominator);
}

// The distance from p to the triangle, and the cosine between p's offset from its closest point
// and the face normal (counter-clockwise corners face outwards); a point on the surface counts
// as outside.
struct SDFCandidate
{
    float m_distance;
    float m_cosine;
};

SDFCandidate EvaluateTriangle(vec3 p, SDFTriangle triangle)
{
    const vec3 a = triangle.m_v0.xyz;
    const vec3 b = triangle.m_v1.xyz;
    const vec3 c = triangle.m_v2.xyz;
    const vec3 offset = p - ClosestPointOnTriangle(p, a, b, c);
    const float distance = length(offset);
    const vec3 normal = normalize(cross(b - a, c - a));
    const float cosine = distance > 0.0 ? dot(offset, normal) / distance : 1.0;
    return SDFCandidate(distance, cosine);
}

// Whether candidate a is a better choice than b; distances within `tolerance` are a tie.
bool IsBetterCandidate(SDFCandidate a, SDFCandidate b, float tolerance)
{
    if (a.m_distance < b.m_distance - tolerance)
        return true;
    if (a.m_distance > b.m_distance + tolerance)
        return false;
    return abs(a.m_cosine) > abs(b.m_cosine);
}

float SignedDistance(SDFCandidate candidate)
{
    return candidate.m_cosine < 0.0 ? -candidate.m_distance : candidate.m_distance;
}

// The grid: a world point p lies at (p + GridBias) * GridScale in the unit cube of the grid's box.
uniform vec3 GridScale;
uniform vec3 GridBias;
uniform uvec3 GridDimensions;

vec3 CellSize()
{
    return 1.0 / (GridScale * vec3(GridDimensions));
}

vec3 CellCentre(uvec3 cell)
{
    return (vec3(cell) + 0.5) * CellSize() - GridBias;
}

// The field stores distances in the unit cube's measure along its shortest axis, which the
// sampling snippet divides out again.
float FieldScale()
{
    return max(GridScale.x, max(GridScale.y, GridScale.z));
}

// Cells nearer than this to a triangle have it in their tile's list: their distances are exact.
float ExactBand()
{
    const vec3 size = CellSize();
    return 2.0 * max(size.x, max(size.y, size.z));
}

// Distances closer than this are one distance to the candidate choice.
float TieTolerance()
{
    const vec3 size = CellSize();
    return 1e-4 * min(size.x, min(size.y, size.z));
}

uvec3 TileGrid()
{
    return (GridDimensions + 3u) / 4u;
}

uint TileTotal()
{
    const uvec3 tiles = TileGrid();
    return tiles.x * tiles.y * tiles.z;
}

// The cell of invocation `local` (0 to 63) in tile `tile`.
uvec3 TileCell(uint tile, uint local)
{
    const uvec3 tiles = TileGrid();
    const uvec3 origin = uvec3(tile % tiles.x, (tile / tiles.x) % tiles.y, tile / (tiles.x * tiles.y)) * 4u;
    return origin + uvec3(local & 3u, (local >> 2u) & 3u, local >> 4u);
}

// The first and last tiles (packed) whose cells may lie within the exact band of the triangle,
// or the empty range for a triangle without area or beyond the grid.
uvec2 TriangleTileRange(vec3 v0, vec3 v1, vec3 v2)
{
    const vec3 normal = cross(v1 - v0, v2 - v0);
    const vec3 toCells = GridScale * vec3(GridDimensions);
    const vec3 band = ExactBand() * toCells;
    const vec3 lower = (min(v0, min(v1, v2)) + GridBias) * toCells - band;
    const vec3 upper = (max(v0, max(v1, v2)) + GridBias) * toCells + band;
    if (dot(normal, normal) == 0.0 || any(isnan(lower)) || any(isnan(upper)))
        return uvec2(SDF_EMPTY_TILE_RANGE);
    // The cells whose centres (i + 0.5) lie in [lower, upper].
    const vec3 cells = vec3(GridDimensions);
    const vec3 first = ceil(lower - 0.5);
    const vec3 last = floor(upper - 0.5);
    if (any(greaterThan(first, last)) || any(lessThan(last, vec3(0.0))) || any(greaterThanEqual(first, cells)))
        return uvec2(SDF_EMPTY_TILE_RANGE);
    const uvec3 firstCell = uvec3(max(first, vec3(0.0)));
    const uvec3 lastCell = uvec3(min(last, cells - 1.0));
    return uvec2(PackTile(firstCell / 4u), PackTile(lastCell / 4u));
}
