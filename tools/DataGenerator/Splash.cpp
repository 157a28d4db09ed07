/*
 * Draws the start-up picture by evaluating a formula at every sample point, with no input images.
 * RenderSplash walks the pixels and averages several calls of Scene for each, then dithers and
 * clamps the result to bytes. Scene picks one layer per point, asking the lighthouse first, then
 * sea, headland and sky, and lays the lamp's glow and a darkening towards the edges over it. All
 * layers share the horizon and the lamp position, which keeps beam, haze and reflection lined up.
 * WriteSplash then encodes the finished bytes as a BMP file.
 */
#include "Splash.h"

#include "FileWriters.h"

#include <algorithm>
#include <cmath>

namespace DataGenerator
{
    namespace
    {
        // Samples per axis, so the cost grows with its square: 2 gives four Scene calls per pixel.
        constexpr uint SUPERSAMPLING = 2;

        // The scene is laid out in units of the image height: x in [0, 16/9], y in [0, 1] downwards.
        constexpr double HORIZON = 0.64;
        // Centre line of the tower, and also of the haze, the beam's start and the glitter on the
        // sea. At 1080 rows it falls on column 1.30 * 1080 = 1404.
        constexpr double TOWER_X = 1.30;
        // Has to stay within the lantern's rows in Lighthouse, 0.300 to 0.345, or beam and glow
        // would leave from beside the glass.
        constexpr double LAMP_Y = 0.322;

        // Components run from 0 to 1 for black to full, but sums may go above 1; nothing is cut
        // off until RenderSplash makes bytes.
        struct Colour
        {
            double r;
            double g;
            double b;
        };

        Colour operator+(const Colour& a, const Colour& b)
        {
            return {a.r + b.r, a.g + b.g, a.b + b.b};
        }

        Colour operator*(const Colour& a, double s)
        {
            return {a.r * s, a.g * s, a.b * s};
        }

        Colour Mix(const Colour& a, const Colour& b, double t)
        {
            return a * (1.0 - t) + b * t;
        }

        // 8-bit sRGB values as they are meant on screen.
        constexpr Colour Bytes(double r, double g, double b)
        {
            return {r / 255.0, g / 255.0, b / 255.0};
        }

        // Eases from 0 to 1 between two edges, which must differ because their distance is a
        // divisor. Halfway, t = 0.5 gives 0.25 * 2 = 0.5, and outside the edges the result stays
        // at 0 or 1.
        double SmoothStep(double edge0, double edge1, double x)
        {
            const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
            return t * t * (3.0 - 2.0 * t);
        }

        // Integer hash to [0, 1); the same on every machine.
        double Hash(int x, int y, uint salt)
        {
            // Negative coordinates wrap to large unsigned values, which is well defined. The salt
            // separates the patterns: 1 to 4 for stars, 5 and 6 for the sea, 7 for the headland,
            // 10 to 12 for dithering.
            uint h = uint(x) * 0x8da6b343u ^ uint(y) * 0xd8163841u ^ salt * 0xcb1ab31fu;
            h ^= h >> 16;
            h *= 0x7feb352du;
            h ^= h >> 15;
            h *= 0x846ca68bu;
            h ^= h >> 16;
            // Keeps the upper 24 bits, at most 16777215, so that dividing by 2^24 never reaches 1.
            return (h >> 8) * (1.0 / 16777216.0);
        }

        double ValueNoise(double x, double y, uint salt)
        {
            // Floor and not a plain cast, since the sea passes negative x left of the tower: -0.3
            // gives cell -1 and fraction 0.7, where a cast would give cell 0 and fraction -0.3.
            const double fx = std::floor(x);
            const double fy = std::floor(y);
            const int ix = int(fx);
            const int iy = int(fy);
            const double tx = SmoothStep(0.0, 1.0, x - fx);
            const double ty = SmoothStep(0.0, 1.0, y - fy);
            // Blends the hashes of the cell's four corners, first along x and then along y. The
            // eased fractions flatten the slope at cell borders, which hides the grid.
            const double top = Hash(ix, iy, salt) + (Hash(ix + 1, iy, salt) - Hash(ix, iy, salt)) * tx;
            const double bottom = Hash(ix, iy + 1, salt) + (Hash(ix + 1, iy + 1, salt) - Hash(ix, iy + 1, salt)) * tx;
            return top + (bottom - top) * ty;
        }

        // Height of the land's outline at x. Since y grows downwards, land is subtracted from the
        // horizon: left of x = 1.0 the result is HORIZON itself, so no land shows, and at the
        // tower it is about 0.55.
        double HeadlandTop(double x)
        {
            const double rise = SmoothStep(1.0, 1.22, x);
            const double fall = 1.0 - 0.3 * SmoothStep(1.5, 1.78, x);
            const double rocks = 0.004 * std::sin(x * 37.0) + 0.0025 * std::sin(x * 91.0 + 1.0);
            return HORIZON - rise * fall * (0.09 + rocks);
        }

        Colour Sky(double x, double y)
        {
            const double t = y / HORIZON;
            Colour sky = Mix(Bytes(5, 8, 22), Bytes(16, 26, 58), SmoothStep(0.0, 0.7, t));
            sky = Mix(sky, Bytes(50, 60, 94), SmoothStep(0.55, 1.0, t));
            // A warm bell curve centred on the tower, confined to the lowest 40 percent of the
            // sky.
            const double haze = std::exp(-std::pow((x - TOWER_X) / 0.7, 2.0)) * SmoothStep(0.6, 1.0, t);
            sky = sky + Bytes(42, 26, 12) * haze;

            // One star per cell at most, fading into the haze above the horizon.
            constexpr double CELL = 0.012;
            const int cx = int(std::floor(x / CELL));
            const int cy = int(std::floor(y / CELL));
            if (Hash(cx, cy, 1) < 0.16)
            {
                // The star sits between 15 and 85 percent of its cell, away from the border,
                // because a sample looks only at its own cell and light cannot spill into the
                // next.
                const double sx = (cx + 0.15 + 0.7 * Hash(cx, cy, 2)) * CELL;
                const double sy = (cy + 0.15 + 0.7 * Hash(cx, cy, 3)) * CELL;
                // Cubing makes bright stars rare: a hash of 0.5 gives only 0.2 + 0.8 * 0.125 =
                // 0.3.
                const double brightness = 0.2 + 0.8 * std::pow(Hash(cx, cy, 4), 3.0);
                const double d2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
                const double radius = 0.0007 + 0.0006 * brightness;
                const double star = brightness * std::exp(-d2 / (2.0 * radius * radius)) * (1.0 - SmoothStep(0.3, 0.6, y));
                sky = sky + Bytes(235, 240, 255) * star;
            }

            // The beam leaves the lamp to the left, slightly upwards, widening and fading.
            const double dx = x - TOWER_X;
            const double dy = y - LAMP_Y;
            const double dirX = -std::cos(0.14);
            const double dirY = -std::sin(0.14);
            // The direction has length 1, so this is the distance from the lamp along the beam; it
            // is negative behind the lamp, where no beam is drawn.
            const double along = dx * dirX + dy * dirY;
            if (along > 0.0)
            {
                const double across = std::abs(dx * dirY - dy * dirX);
                const double width = 0.008 + along * 0.085;
                const double beam = 0.42 * std::exp(-std::pow(across / width, 2.0)) * std::exp(-along * 0.9) *
                                    SmoothStep(0.0, 0.02, along);
                sky = sky + Bytes(255, 236, 200) * beam;
            }
            return sky;
        }

        // Needs y at or below the horizon, so that t runs from 0 there to 1 at the bottom edge; a
        // negative t would break the power below.
        Colour Sea(double x, double y)
        {
            const double t = (y - HORIZON) / (1.0 - HORIZON);
            Colour sea = Mix(Bytes(20, 28, 54), Bytes(3, 5, 12), std::pow(t, 0.6));
            // Ripples squeezed together towards the horizon.
            const double depth = 1.0 / (t + 0.05);
            // The 0.05 keeps depth finite: it is 20 at the horizon and about 0.95 at the bottom,
            // so the noise runs much finer far away.
            const double ripple = ValueNoise((x - TOWER_X) * 9.0 * depth, depth * 14.0, 5);
            sea = sea + Bytes(30, 40, 70) * (0.25 * ripple * (1.0 - t));

            const double halfWidth = 0.012 + 0.09 * t;
            const double column = std::exp(-std::pow((x - TOWER_X) / halfWidth, 2.0));
            // The third power leaves only the peaks of the noise, which breaks the lamp's
            // reflection into separate glints.
            const double glints = std::pow(ValueNoise((x - TOWER_X) * 14.0 * depth, depth * 70.0, 6), 3.0);
            sea = sea + Bytes(255, 214, 150) * (1.1 * column * glints * std::sqrt(1.0 - t));
            return sea;
        }

        // Colour and coverage of the tower, gallery, lantern and cap at a point.
        bool Lighthouse(double x, double y, Colour& out)
        {
            // Starts the foot 0.01 below the land's outline, so that no gap opens under the tower.
            const double base = HeadlandTop(TOWER_X) + 0.01;
            const double dx = x - TOWER_X;
            if (y >= 0.355 && y <= base)
            {
                // Runs from 0 at the gallery to 1 at the foot; the half width grows with it from
                // 0.011 to 0.017.
                const double s = (y - 0.355) / (base - 0.355);
                const double halfWidth = 0.011 + 0.006 * s;
                if (std::abs(dx) > halfWidth)
                    return false;
                // Lit from the left by the haze, red bands on white stone.
                const double shade = 0.55 + 0.45 * (0.5 - 0.5 * dx / halfWidth);
                const bool band = (s > 0.28 && s < 0.42) || (s > 0.62 && s < 0.76);
                // Brightness falls from 1.0 on the left edge to 0.55 on the right, and halves
                // again towards the foot.
                out = (band ? Bytes(96, 34, 38) : Bytes(92, 96, 112)) * (shade * (0.5 + 0.5 * (1.0 - s)));
                return true;
            }
            if (y >= 0.345 && y < 0.355 && std::abs(dx) <= 0.017)
            {
                out = Bytes(20, 22, 30);
                return true;
            }
            if (y >= 0.300 && y < 0.345 && std::abs(dx) <= 0.010)
            {
                const bool mullion = std::abs(dx) < 0.0012 || y < 0.303;
                out = mullion ? Bytes(40, 34, 30) : Bytes(255, 232, 184);
                return true;
            }
            // A triangle: the half width is 0 at the tip and 0.012 at its lower edge, for instance
            // 0.006 at y = 0.291.
            if (y >= 0.282 && y < 0.300 && std::abs(dx) <= 0.012 * (y - 0.282) / 0.018)
            {
                out = Bytes(22, 24, 32);
                return true;
            }
            return false;
        }

        Colour Scene(double x, double y)
        {
            Colour colour;
            if (!Lighthouse(x, y, colour))
            {
                // The sea is tested before the land, as the outline never lies below the horizon
                // and would otherwise claim the water too.
                if (y >= HORIZON)
                    colour = Sea(x, y);
                else if (y >= HeadlandTop(x))
                    colour = Bytes(8, 10, 18) + Bytes(14, 12, 10) * (0.4 * ValueNoise(x * 120.0, y * 120.0, 7));
                else
                    colour = Sky(x, y);
            }

            // Light scattered around the lamp, over everything.
            const double d2 = (x - TOWER_X) * (x - TOWER_X) + (y - LAMP_Y) * (y - LAMP_Y);
            // A tight core, a wider halo and a long faint tail. At the lamp they add up to 1.19,
            // so the centre clips to full brightness in red.
            const double glow = 0.9 * std::exp(-d2 / (2.0 * 0.011 * 0.011)) + 0.22 * std::exp(-d2 / (2.0 * 0.05 * 0.05)) +
                                0.07 * std::exp(-std::sqrt(d2) / 0.25);
            colour = colour + Bytes(255, 214, 150) * glow;

            const double vx = x / (double(SPLASH_WIDTH) / SPLASH_HEIGHT) - 0.5;
            const double vy = y - 0.5;
            // Darkens towards the edges: nothing is lost in the middle, and a corner keeps 1 - 0.5
            // * 0.5 = 0.75.
            return colour * (1.0 - 0.5 * (vx * vx + vy * vy));
        }
    } // namespace

    std::vector<uint8> RenderSplash()
    {
        std::vector<uint8> rgb(size_t(SPLASH_WIDTH) * SPLASH_HEIGHT * 3);
        const double pixel = 1.0 / SPLASH_HEIGHT;
        for (uint py = 0; py < SPLASH_HEIGHT; ++py)
            for (uint px = 0; px < SPLASH_WIDTH; ++px)
            {
                Colour sum{0.0, 0.0, 0.0};
                for (uint sy = 0; sy < SUPERSAMPLING; ++sy)
                    for (uint sx = 0; sx < SUPERSAMPLING; ++sx)
                        sum = sum + Scene((px + (sx + 0.5) / SUPERSAMPLING) * pixel,
                                          (py + (sy + 0.5) / SUPERSAMPLING) * pixel);
                sum = sum * (1.0 / (SUPERSAMPLING * SUPERSAMPLING));
                // Dithering keeps the dark gradients free of bands.
                const double channels[3] = {sum.r, sum.g, sum.b};
                uint8* out = &rgb[(size_t(py) * SPLASH_WIDTH + px) * 3];
                for (uint c = 0; c < 3; ++c)
                {
                    // Adding a hash from [0, 1) before rounding down turns a fraction into a share
                    // of pixels: 10.3 becomes 11 in about 30 percent of them and 10 in the rest.
                    // Each channel has its own salt, so their noise differs.
                    const double value = std::floor(channels[c] * 255.0 + Hash(int(px), int(py), 10 + c));
                    out[c] = uint8(std::clamp(value, 0.0, 255.0));
                }
            }
        return rgb;
    }

    ErrorCode WriteSplash(const char* root, const std::vector<uint8>& rgb)
    {
        // Only a bare pointer goes to the encoder, so rgb has to hold the full SPLASH_WIDTH *
        // SPLASH_HEIGHT * 3 bytes, as RenderSplash returns them.
        CHECK(WriteFile(JoinPath(root, "Splash-Loader.bmp"), EncodeBmp24(SPLASH_WIDTH, SPLASH_HEIGHT, rgb.data())));
        return ERROR_CODE_NONE;
    }
} // namespace DataGenerator
