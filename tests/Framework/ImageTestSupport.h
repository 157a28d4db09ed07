/*
 * Makes PNG and HDR files in memory from per-texel callbacks, and decodes single DXT1 colours so
 * that tests can check compressed output. The callbacks fill a pixel array, stb_image_write
 * encodes it, and its output is collected in a byte vector. The writer is compiled as static, so
 * several source files can include this header without clashing symbols.
 */
#pragma once

#include "Types.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace TestSupport
{
    // Encoded image files made in memory.
    inline void AppendBytes(void* context, void* data, int size)
    {
        // The context is the vector given to the writer. Output may come in several pieces, so
        // each is appended.
        auto* bytes = static_cast<std::vector<uint8>*>(context);
        bytes->insert(bytes->end(), static_cast<uint8*>(data), static_cast<uint8*>(data) + size);
    }

    // A PNG of the given channel count; texel (x, y) from the function, row 0 at the top.
    inline std::vector<uint8> MakePng(int width, int height, int channels,
                                      const std::function<void(int x, int y, uint8* texel)>& texel)
    {
        // The cast comes first so that the whole product is computed as size_t.
        std::vector<uint8> pixels(size_t(width) * height * channels);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                texel(x, y, &pixels[(size_t(y) * width + x) * channels]);
        std::vector<uint8> file;
        stbi_write_png_to_func(AppendBytes, &file, width, height, channels, pixels.data(), width * channels);
        return file;
    }

    // Takes three floats per texel, row 0 at the top. The format shares one exponent among the
    // three, so values read back can be slightly rounded.
    inline std::vector<uint8> MakeHdr(int width, int height, const std::function<void(int x, int y, float* rgb)>& texel)
    {
        std::vector<float> pixels(size_t(width) * height * 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                texel(x, y, &pixels[(size_t(y) * width + x) * 3]);
        std::vector<uint8> file;
        stbi_write_hdr_to_func(AppendBytes, &file, width, height, 3, pixels.data());
        return file;
    }

    // The colour of one texel of a DXT1 colour block (the second half of a DXT5 block).
    inline void DecodeDxtColour(const uint8* block, int texel, uint8 (&rgb)[3])
    {
        // The end colours are little-endian 16-bit values with 5, 6 and 5 bits for red, green and
        // blue.
        const uint c0 = uint(block[0]) | uint(block[1]) << 8;
        const uint c1 = uint(block[2]) | uint(block[3]) << 8;
        const auto expand = [](uint c, float (&out)[3]) {
            out[0] = float((c >> 11) & 31) * 255.0f / 31.0f;
            out[1] = float((c >> 5) & 63) * 255.0f / 63.0f;
            out[2] = float(c & 31) * 255.0f / 31.0f;
        };
        float e0[3], e1[3];
        expand(c0, e0);
        expand(c1, e1);
        // Each row of four texels has one byte, lowest bits first: texel 6 is in block[5], shifted
        // by 4.
        const uint selector = (uint(block[4 + texel / 4]) >> (2 * (texel % 4))) & 3;
        for (int c = 0; c < 3; ++c)
        {
            float value = selector == 0 ? e0[c] : selector == 1 ? e1[c] : 0.0f;
            // The order of the end colours picks the mode. With c0 > c1, ends of 255 and 0 give
            // 170 and 85; otherwise selector 2 is the midpoint and 3 is black.
            if (selector >= 2)
                value = c0 > c1 ? (selector == 2 ? (2 * e0[c] + e1[c]) / 3 : (e0[c] + 2 * e1[c]) / 3)
                                : (selector == 2 ? (e0[c] + e1[c]) / 2 : 0.0f);
            // Adding 0.5 rounds to the nearest value: 127.5 becomes 128.
            rgb[c] = uint8(value + 0.5f);
        }
    }
} // namespace TestSupport
