#pragma once

// The start-up image "Splash-Loader.bmp": a lighthouse on a headland at night, its beam
// sweeping over a starry sky and its light broken up on the sea. 1920 x 1080 (the player's
// window, onto which it is copied unscaled), 24-bit BMP, drawn analytically with 2 x 2
// supersampling and dithered to 8 bits per channel.

#include "Error.h"
#include "Types.h"

#include <vector>

namespace DataGenerator
{
    constexpr uint SPLASH_WIDTH = 1920;
    constexpr uint SPLASH_HEIGHT = 1080;

    // RGB bytes, top row first.
    std::vector<uint8> RenderSplash();

    ErrorCode WriteSplash(const char* root, const std::vector<uint8>& rgb);
} // namespace DataGenerator
