#pragma once

#include "Scene.h"

#include <vector>

namespace TestSupport
{
    // The x coordinates of the curve's control points at the ends of its segments, in order: with
    // points along x, the order in which they were joined.
    inline std::vector<float> EndsAlongX(const Curve& curve)
    {
        std::vector<float> ends;
        for (const Curve::Segment& segment : curve.m_segments)
        {
            if (ends.empty())
                ends.push_back(segment.m_rows[0].x);
            ends.push_back(segment.m_rows[0].w);
        }
        return ends;
    }
}
