#pragma once

// The lens-dirt image "Media/Textures/LensDirt.dds" that modulates the bloom's glow: a dim
// glass with soft smudges (wiped grease, a few long streaks) and small bright specks of dust,
// some ringed like out-of-focus drops. 2:1, uncompressed 8-bit RGB, one level; the bloom makes
// its mip levels when it loads it.

#include "Error.h"
#include "Types.h"

#include <vector>

namespace DataGenerator
{
    constexpr uint LENS_DIRT_WIDTH = 1024;
    constexpr uint LENS_DIRT_HEIGHT = 512;
    constexpr const char* LENS_DIRT_FILE = "Media/Textures/LensDirt.dds";

    // RGB bytes, row after row as the file stores them.
    std::vector<uint8> RenderLensDirt();

    ErrorCode WriteLensDirt(const char* root, const std::vector<uint8>& rgb);
} // namespace DataGenerator
