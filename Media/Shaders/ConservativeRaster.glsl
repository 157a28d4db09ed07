// Conservative rasterisation where the driver has none (the switch CONSERVATIVE_RASTER): the
// geometry stage moves every edge of a triangle outwards by the half diagonal of a pixel, so that
// each pixel the triangle touches has its centre inside, and the fragment stage takes away what
// the moved corners overshoot beyond the triangle's bounds grown by half a pixel.
#ifndef CONSERVATIVE_RASTER_GLSL
#define CONSERVATIVE_RASTER_GLSL

#ifdef FW_GEOMETRY_STAGE
uniform vec2 ViewportWidthHeight;

// Grows the triangle of three clip-space corners in place and gives its bounds in window
// coordinates (min x, min y, max x, max y). A triangle that reaches behind the eye is left as
// it is, with bounds that take nothing away.
void DilateTriangle(inout vec4 corners[3], out vec4 bounds)
{
    bounds = vec4(-1e30, -1e30, 1e30, 1e30);
    if (corners[0].w <= 0.0 || corners[1].w <= 0.0 || corners[2].w <= 0.0)
        return;
    // Half a pixel in normalised device coordinates, which span two units across the target.
    const vec2 halfPixel = 1.0 / ViewportWidthHeight;
    vec2 points[3];
    for (int i = 0; i < 3; ++i)
        points[i] = corners[i].xy / corners[i].w;

    const vec2 low = min(min(points[0], points[1]), points[2]) - halfPixel;
    const vec2 high = max(max(points[0], points[1]), points[2]) + halfPixel;
    bounds = vec4((low * 0.5 + 0.5) * ViewportWidthHeight, (high * 0.5 + 0.5) * ViewportWidthHeight);

    // Edge i runs from corner i to corner i + 1; its outward normal depends on the winding.
    const vec2 first = points[1] - points[0];
    const vec2 second = points[2] - points[0];
    const float winding = first.x * second.y - first.y * second.x < 0.0 ? -1.0 : 1.0;
    vec2 normals[3];
    float offsets[3];
    for (int i = 0; i < 3; ++i)
    {
        const vec2 edge = points[(i + 1) % 3] - points[i];
        const float length = max(sqrt(dot(edge, edge)), 1e-12);
        normals[i] = winding * vec2(edge.y, -edge.x) / length;
        // The pixel's half diagonal as seen across the edge.
        offsets[i] = dot(halfPixel, abs(normals[i]));
    }

    // Corner i moves to where its two moved edges, i - 1 and i, meet.
    for (int i = 0; i < 3; ++i)
    {
        const int previous = (i + 2) % 3;
        const vec2 a = normals[previous];
        const vec2 b = normals[i];
        const float determinant = a.x * b.y - a.y * b.x;
        vec2 moved;
        if (abs(determinant) < 1e-6)
            moved = points[i] + a * offsets[previous] + b * offsets[i];
        else
            moved = points[i] + vec2(offsets[previous] * b.y - a.y * offsets[i],
                                     a.x * offsets[i] - offsets[previous] * b.x) /
                                    determinant;
        corners[i].xy = moved * corners[i].w;
    }
}
#endif

#ifdef FW_FRAGMENT_STAGE
bool OutsideConservativeBounds(vec4 bounds)
{
    return any(lessThan(gl_FragCoord.xy, bounds.xy)) || any(greaterThan(gl_FragCoord.xy, bounds.zw));
}
#endif

#endif
