/*
 * Tests the splash image through SDL's own BMP reader rather than the project's code. Small
 * synthetic images check the encoder's row order, channel order and padding; the committed picture
 * is then compared with a fresh rendering. Both tests load a surface, fetch single pixels with
 * ReadPixel and compare them with packed RGB bytes, top row first.
 */
#include "FileWriters.h"
#include "Splash.h"

#include <SDL2/SDL_rwops.h>
#include <SDL2/SDL_surface.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace DataGenerator;

namespace
{
    using SurfacePointer = std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)>;

    // The final 1 makes SDL close the stream object itself. The bytes are only needed during the
    // call, so a temporary vector will do; a file that SDL rejects gives a null pointer.
    SurfacePointer LoadBmp(const std::vector<uint8>& file)
    {
        return SurfacePointer(SDL_LoadBMP_RW(SDL_RWFromConstMem(file.data(), int(file.size())), 1), SDL_FreeSurface);
    }

    // RGB of a pixel of any SDL surface format up to 32 bits.
    void ReadPixel(const SDL_Surface* surface, int x, int y, uint8 rgb[3])
    {
        // Rows are stepped by pitch, not by width times pixel size, since SDL may pad them.
        const uint8* row = static_cast<const uint8*>(surface->pixels) + size_t(y) * surface->pitch;
        const uint8* bytes = row + size_t(x) * surface->format->BytesPerPixel;
        uint value = 0;
        for (int i = 0; i < surface->format->BytesPerPixel; ++i)
            value |= uint(bytes[i]) << (8 * i);
        SDL_GetRGB(value, surface->format, &rgb[0], &rgb[1], &rgb[2]);
    }

    TEST(SplashImage, EncodedBmpReadsBackThroughSdlWithPaddedRows)
    {
        // Widths whose rows need 0, 3, 2 and 1 padding bytes.
        const struct
        {
            uint width;
            uint height;
        } cases[] = {{4, 3}, {1, 1}, {2, 5}, {3, 2}};
        for (const auto& c : cases)
        {
            std::vector<uint8> rgb(size_t(c.width) * c.height * 3);
            // The step 37 is odd, so values repeat only after 256 bytes. The largest case has 36,
            // all different, and any swapped pixel or channel shows.
            for (size_t i = 0; i < rgb.size(); ++i)
                rgb[i] = uint8(i * 37 + 11);
            const SurfacePointer surface = LoadBmp(EncodeBmp24(c.width, c.height, rgb.data()));
            ASSERT_NE(surface, nullptr) << c.width << " x " << c.height;
            ASSERT_EQ(surface->w, int(c.width));
            ASSERT_EQ(surface->h, int(c.height));
            EXPECT_EQ(surface->format->BitsPerPixel, 24);
            for (uint y = 0; y < c.height; ++y)
                for (uint x = 0; x < c.width; ++x)
                {
                    uint8 read[3];
                    ReadPixel(surface.get(), int(x), int(y), read);
                    const uint8* expected = &rgb[(size_t(y) * c.width + x) * 3];
                    EXPECT_EQ(read[0], expected[0]) << c.width << " x " << c.height << " at " << x << ", " << y;
                    EXPECT_EQ(read[1], expected[1]) << c.width << " x " << c.height << " at " << x << ", " << y;
                    EXPECT_EQ(read[2], expected[2]) << c.width << " x " << c.height << " at " << x << ", " << y;
                }
        }
    }

    TEST(SplashImage, CommittedImageIsTheGeneratorsOutputAndLoadsAsTwentyFourBits)
    {
        const std::string path = SOURCE_ROOT "/Splash-Loader.bmp";
        const SurfacePointer surface(SDL_LoadBMP(path.c_str()), SDL_FreeSurface);
        ASSERT_NE(surface, nullptr) << path;
        ASSERT_EQ(surface->w, int(SPLASH_WIDTH));
        ASSERT_EQ(surface->h, int(SPLASH_HEIGHT));
        EXPECT_EQ(surface->format->BitsPerPixel, 24);

        // One step of tolerance for a mathematics library that rounds differently.
        const std::vector<uint8> fresh = RenderSplash();
        uint mismatches = 0;
        for (uint y = 0; y < SPLASH_HEIGHT; ++y)
            for (uint x = 0; x < SPLASH_WIDTH; ++x)
            {
                uint8 read[3];
                ReadPixel(surface.get(), int(x), int(y), read);
                // The counter goes up only for differences beyond the tolerance, and only the
                // first five are printed. Counting continues after that, so the final check
                // reports the total.
                for (uint c = 0; c < 3; ++c)
                    if (std::abs(int(read[c]) - int(fresh[(size_t(y) * SPLASH_WIDTH + x) * 3 + c])) > 1 && mismatches++ < 5)
                        ADD_FAILURE() << "pixel " << x << ", " << y << " channel " << c;
            }
        EXPECT_EQ(mismatches, 0u);
    }
} // namespace
