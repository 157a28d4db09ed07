/*
 * Checks the lens dirt image from its encoding to its look. Pixels written by EncodeDdsRgb8 must
 * come back unchanged through the engine's DDS reader, the committed file must match a fresh
 * RenderLensDirt within one step per byte, and the rendered picture must have the intended mix of
 * dim glass, specks and smudges. Parse is the shared way from DDS bytes to pixels.
 */
#include "FileWriters.h"
#include "LensDirt.h"

#include "Internal/DDSLoader.h"

#include <SDL2/SDL_rwops.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace DataGenerator;

namespace
{
    // Parses DDS bytes with the engine's reader; empty when it refuses them.
    std::vector<uint8> Parse(const std::vector<uint8>& file, Internal::DDSLoader::Info& info)
    {
        Internal::DDSLoader loader;
        // The stream reads the caller's bytes in place, so they must stay alive until it is
        // closed.
        SDL_RWops* stream = SDL_RWFromConstMem(file.data(), int(file.size()));
        const ErrorCode code = loader.parse(stream);
        // Closed before the result is looked at, so that the refusing path does not leak the
        // stream.
        SDL_RWclose(stream);
        if (code != ERROR_CODE_NONE)
            return {};
        info = loader.getInfo();
        const uint8* bytes = static_cast<const uint8*>(loader.getPixelData());
        // The pixels are copied out because the loader is destroyed on return.
        return std::vector<uint8>(bytes, bytes + loader.getPixelDataSize());
    }

    // A file that cannot be opened gives an empty vector. Binary mode keeps the bytes free of
    // line-end translation.
    std::vector<uint8> ReadCommittedFile()
    {
        std::ifstream file(std::string(SOURCE_ROOT) + "/" + LENS_DIRT_FILE, std::ios::binary);
        return std::vector<uint8>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // Rows are stored one after another with three bytes per texel. The weights add up to 1, so
    // white gives 1.0 and black 0.0. The coordinates are not checked and must lie inside the
    // image.
    float Luma(const std::vector<uint8>& rgb, uint x, uint y)
    {
        const uint8* texel = &rgb[(size_t(y) * LENS_DIRT_WIDTH + x) * 3];
        return (0.2126f * texel[0] + 0.7152f * texel[1] + 0.0722f * texel[2]) / 255.0f;
    }

    TEST(LensDirt, EncodedRgbImageParsesBackExactly)
    {
        // Widths whose rows are not whole words.
        const struct
        {
            uint width;
            uint height;
        } cases[] = {{1, 1}, {3, 2}, {5, 7}, {8, 1}};
        for (const auto& c : cases)
        {
            std::vector<uint8> rgb(size_t(c.width) * c.height * 3);
            // The factor 53 is odd, so the pattern repeats after 256 bytes at the earliest. The
            // largest case has 105 bytes, all different, which makes a swapped channel, a shifted
            // row or added padding visible.
            for (size_t i = 0; i < rgb.size(); ++i)
                rgb[i] = uint8(i * 53 + 7);
            Internal::DDSLoader::Info info{};
            const std::vector<uint8> parsed = Parse(EncodeDdsRgb8(c.width, c.height, rgb.data()), info);
            ASSERT_FALSE(parsed.empty()) << c.width << " x " << c.height;
            EXPECT_EQ(info.m_width, c.width);
            EXPECT_EQ(info.m_height, c.height);
            EXPECT_EQ(info.m_texelFormat, Rendering::TEXEL_FORMAT_RGB8) << c.width << " x " << c.height;
            EXPECT_EQ(parsed, rgb) << c.width << " x " << c.height;
        }
    }

    TEST(LensDirt, CommittedImageIsTheGeneratorsOutputAtTwoToOne)
    {
        Internal::DDSLoader::Info info{};
        const std::vector<uint8> committed = Parse(ReadCommittedFile(), info);
        ASSERT_FALSE(committed.empty()) << LENS_DIRT_FILE;
        EXPECT_EQ(info.m_width, LENS_DIRT_WIDTH);
        EXPECT_EQ(info.m_height, LENS_DIRT_HEIGHT);
        EXPECT_EQ(info.m_width, 2 * info.m_height);
        EXPECT_EQ(info.m_faceCount, 1u);
        EXPECT_EQ(info.m_texelFormat, Rendering::TEXEL_FORMAT_RGB8);

        // One step of tolerance for a mathematics library that rounds differently.
        const std::vector<uint8> fresh = RenderLensDirt();
        ASSERT_EQ(committed.size(), fresh.size());
        uint mismatches = 0;
        // Each byte that is off by more than one is counted, but the first five alone are printed:
        // seven mismatches give five messages and a final count of 7.
        for (size_t i = 0; i < fresh.size(); ++i)
            if (std::abs(int(committed[i]) - int(fresh[i])) > 1 && mismatches++ < 5)
                ADD_FAILURE() << "byte " << i << ": " << int(committed[i]) << " against " << int(fresh[i]);
        EXPECT_EQ(mismatches, 0u);
    }

    // Mostly dim glass, with many small bright specks and broad smudges that light whole regions.
    TEST(LensDirt, ImageHoldsSpecksAndSmudges)
    {
        const std::vector<uint8> rgb = RenderLensDirt();

        uint bright = 0;
        uint specks = 0;
        // The outermost texels are left out so that all eight neighbours exist.
        for (uint y = 1; y + 1 < LENS_DIRT_HEIGHT; ++y)
            for (uint x = 1; x + 1 < LENS_DIRT_WIDTH; ++x)
            {
                const float luma = Luma(rgb, x, y);
                bright += luma > 0.5f;
                // A speck's centre: bright and no darker than any neighbour, and much brighter
                // than the texels three away.
                bool peak = luma > 0.4f;
                // The loops stop at the first brighter neighbour. Equal neighbours are allowed, so
                // each texel of a small flat top can count as a peak.
                for (int dy = -1; dy <= 1 && peak; ++dy)
                    for (int dx = -1; dx <= 1 && peak; ++dx)
                        peak = Luma(rgb, x + dx, y + dy) <= luma;
                // The bounds come first because x - 3 would wrap around for an unsigned x below 3.
                // The drop of 0.15 on both sides rules out the gentle slopes of a smudge: a peak
                // of 0.5 needs less than 0.35 three texels away.
                if (peak && x >= 3 && y >= 3 && x + 3 < LENS_DIRT_WIDTH && y + 3 < LENS_DIRT_HEIGHT &&
                    Luma(rgb, x - 3, y) < luma - 0.15f && Luma(rgb, x + 3, y) < luma - 0.15f)
                    ++specks;
            }
        const float texelCount = float(LENS_DIRT_WIDTH * LENS_DIRT_HEIGHT);
        // Between 0.1 % and 5 % of the image may be bright.
        EXPECT_GT(float(bright) / texelCount, 0.001f);
        EXPECT_LT(float(bright) / texelCount, 0.05f);
        EXPECT_GT(specks, 200u);

        // Means of 32 x 32 blocks: smudges make some regions clearly brighter than the clean glass.
        std::vector<float> blocks;
        // Each block is read in full and divided by 32 * 32 = 1024, so both image dimensions have
        // to be multiples of 32.
        for (uint by = 0; by < LENS_DIRT_HEIGHT; by += 32)
            for (uint bx = 0; bx < LENS_DIRT_WIDTH; bx += 32)
            {
                float sum = 0.0f;
                for (uint y = by; y < by + 32; ++y)
                    for (uint x = bx; x < bx + 32; ++x)
                        sum += Luma(rgb, x, y);
                blocks.push_back(sum / 1024.0f);
            }
        std::sort(blocks.begin(), blocks.end());
        const float median = blocks[blocks.size() / 2];
        EXPECT_LT(median, 0.3f);
        // Compares the block at nine tenths of the sorted list with the one at one tenth, so a few
        // extreme blocks cannot decide the result.
        EXPECT_GT(blocks[blocks.size() * 9 / 10], 1.5f * blocks[blocks.size() / 10]);
    }
} // namespace
