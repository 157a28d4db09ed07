/*
 * Paints a dirty-glass picture from random shapes and hands the finished bytes to the DDS encoder.
 * RenderLensDirt fills a float image with the base colour, then passes it with one shared
 * generator through the Add functions, which describe each shape as a coverage function for
 * Image::add. Contributions are summed as floats and clamped to bytes at the end, so overlapping
 * shapes brighten each other without rounding in between. The layers share one random sequence, so
 * an extra, missing or reordered draw changes everything drawn after it.
 */
#include "LensDirt.h"

#include "FileWriters.h"

#include <algorithm>
#include <cmath>

namespace DataGenerator
{
    namespace
    {
        // Each count also sets how many random numbers its layer takes, so changing one alters the
        // layers drawn later too.
        constexpr uint SMUDGE_COUNT = 36;
        constexpr uint STREAK_COUNT = 5;
        constexpr uint SPECK_COUNT = 700;
        constexpr uint DROP_COUNT = 40;
        // The clean glass, slightly cool.
        constexpr float BASE[3] = {0.10f, 0.11f, 0.12f};

        // A fixed sequence of our own, so that every machine draws the same image.
        class Random
        {
        public:
            explicit Random(uint seed) : m_state(seed) {}

            // Uniform in [0, 1).
            float next()
            {
                // Unsigned arithmetic wraps, which the generator relies on. The next two lines
                // scramble the state, because the low bits of a plain multiply-and-add sequence
                // repeat quickly.
                m_state = m_state * 747796405u + 2891336453u;
                uint word = ((m_state >> ((m_state >> 28u) + 4u)) ^ m_state) * 277803737u;
                word = (word >> 22u) ^ word;
                // A float holds 24 bits exactly, so the largest result is 16777215 / 16777216.
                // Converting the whole word instead could round up to 1.
                return float(word >> 8) * (1.0f / 16777216.0f);
            }

            float range(float low, float high) { return low + (high - low) * next(); }

        private:
            uint m_state;
        };

        struct Image
        {
            // Three floats per texel, row after row. Sums may pass 1 until RenderLensDirt clamps
            // them.
            std::vector<float> m_texels = std::vector<float>(size_t(LENS_DIRT_WIDTH) * LENS_DIRT_HEIGHT * 3);

            // Adds the colour times the coverage that `shape` gives each texel centre of the box.
            template <typename Shape>
            void add(float centerX, float centerY, float extent, const float (&color)[3], Shape shape)
            {
                // Clipping the box to the image lets shapes hang over the border: a centre at 10
                // with an extent of 75 covers columns 0 to 85.
                const int x0 = std::max(int(std::floor(centerX - extent)), 0);
                const int x1 = std::min(int(std::ceil(centerX + extent)), int(LENS_DIRT_WIDTH) - 1);
                const int y0 = std::max(int(std::floor(centerY - extent)), 0);
                const int y1 = std::min(int(std::ceil(centerY + extent)), int(LENS_DIRT_HEIGHT) - 1);
                for (int y = y0; y <= y1; ++y)
                    for (int x = x0; x <= x1; ++x)
                    {
                        const float coverage = shape(float(x) + 0.5f - centerX, float(y) + 0.5f - centerY);
                        if (coverage <= 0.0f)
                            continue;
                        float* texel = &m_texels[(size_t(y) * LENS_DIRT_WIDTH + size_t(x)) * 3];
                        for (uint c = 0; c < 3; ++c)
                            texel[c] += color[c] * coverage;
                    }
            }
        };

        float SmoothStep(float edge0, float edge1, float x)
        {
            // The clamp keeps the result flat at 0 and 1 outside the edges. The edges must differ,
            // or this divides by zero.
            const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
            return t * t * (3.0f - 2.0f * t);
        }

        void Tint(Random& random, float brightness, float (&color)[3])
        {
            // From warm to cool, around white.
            const float warmth = random.range(-1.0f, 1.0f);
            // Red and blue move by equal and opposite amounts, so the mean of the channels stays
            // at the brightness: warmth 1 gives factors 1.12, 1 and 0.88.
            color[0] = brightness * (1.0f + 0.12f * warmth);
            color[1] = brightness;
            color[2] = brightness * (1.0f - 0.12f * warmth);
        }

        // Soft elliptical grease, a gaussian falloff.
        void AddSmudges(Image& image, Random& random)
        {
            for (uint i = 0; i < SMUDGE_COUNT; ++i)
            {
                const float x = random.range(0.0f, float(LENS_DIRT_WIDTH));
                const float y = random.range(0.0f, float(LENS_DIRT_HEIGHT));
                const float major = random.range(25.0f, 130.0f);
                const float minor = major * random.range(0.35f, 1.0f);
                // Half a turn covers every orientation, since an ellipse looks the same after 180
                // degrees.
                const float angle = random.range(0.0f, 3.14159265f);
                float color[3];
                // The argument is evaluated before the call, so the brightness is drawn first and
                // the warmth second.
                Tint(random, random.range(0.05f, 0.22f), color);
                const float c = std::cos(angle);
                const float s = std::sin(angle);
                // At three times the major radius the gaussian is down to exp(-18), about 1.5e-8,
                // so the edge of the box does not show.
                image.add(x, y, 3.0f * major, color,
                          [&](float dx, float dy)
                          {
                              // Turns the offset into the ellipse's own axes and scales it, so
                              // that u = 1 lies one major radius from the centre.
                              const float u = (c * dx + s * dy) / major;
                              const float v = (-s * dx + c * dy) / minor;
                              return std::exp(-2.0f * (u * u + v * v));
                          });
            }
        }

        // Long wipes across the glass: thin bands that fade along their length.
        void AddStreaks(Image& image, Random& random)
        {
            for (uint i = 0; i < STREAK_COUNT; ++i)
            {
                const float x = random.range(0.0f, float(LENS_DIRT_WIDTH));
                const float y = random.range(0.0f, float(LENS_DIRT_HEIGHT));
                const float length = random.range(150.0f, 380.0f);
                const float width = random.range(4.0f, 14.0f);
                const float angle = random.range(0.0f, 3.14159265f);
                float color[3];
                Tint(random, random.range(0.08f, 0.18f), color);
                const float c = std::cos(angle);
                const float s = std::sin(angle);
                image.add(x, y, length, color,
                          [&](float dx, float dy)
                          {
                              const float along = (c * dx + s * dy) / length;
                              const float across = (-s * dx + c * dy) / width;
                              // The parabola reaches 0 at both ends, which is why the box needs no
                              // more than the length; halfway to an end it is still 0.75.
                              return std::max(1.0f - along * along, 0.0f) * std::exp(-2.0f * across * across);
                          });
            }
        }

        // Dust: small bright discs with soft edges.
        void AddSpecks(Image& image, Random& random)
        {
            for (uint i = 0; i < SPECK_COUNT; ++i)
            {
                const float x = random.range(0.0f, float(LENS_DIRT_WIDTH));
                const float y = random.range(0.0f, float(LENS_DIRT_HEIGHT));
                // Most specks are tiny, a few are larger.
                const float size = random.next();
                // Cubing pushes the uniform draw towards 0: a draw of 0.5 gives a radius of about
                // 1.36 texels, and the upper limit is 5.3.
                const float radius = 0.8f + 4.5f * size * size * size;
                float color[3];
                Tint(random, random.range(0.3f, 0.9f), color);
                // The extra texel makes room for the soft edge, which ends 0.8 beyond the radius.
                image.add(x, y, radius + 1.0f, color,
                          [&](float dx, float dy)
                          { return 1.0f - SmoothStep(radius - 0.8f, radius + 0.8f, std::sqrt(dx * dx + dy * dy)); });
            }
        }

        // Out-of-focus drops: faint discs with a brighter rim.
        void AddDrops(Image& image, Random& random)
        {
            for (uint i = 0; i < DROP_COUNT; ++i)
            {
                const float x = random.range(0.0f, float(LENS_DIRT_WIDTH));
                const float y = random.range(0.0f, float(LENS_DIRT_HEIGHT));
                const float radius = random.range(8.0f, 28.0f);
                float color[3];
                Tint(random, random.range(0.12f, 0.3f), color);
                image.add(x, y, radius + 2.0f, color,
                          [&](float dx, float dy)
                          {
                              const float distance = std::sqrt(dx * dx + dy * dy);
                              const float disc = 1.0f - SmoothStep(radius - 1.5f, radius + 1.0f, distance);
                              // With a radius of 20 the coverage is 0.35 out to 12 texels, then
                              // climbs to about 0.94 at 18.5, where the disc starts to fade out.
                              return disc * (0.35f + 0.65f * SmoothStep(0.6f * radius, radius, distance));
                          });
            }
        }
    } // namespace

    std::vector<uint8> RenderLensDirt()
    {
        Image image;
        for (size_t i = 0; i < image.m_texels.size(); ++i)
            image.m_texels[i] = BASE[i % 3];
        // The layers take this generator by reference and continue its sequence; a copy would give
        // them correlated positions.
        Random random(0x1e45d127u);
        AddSmudges(image, random);
        AddStreaks(image, random);
        AddDrops(image, random);
        AddSpecks(image, random);

        std::vector<uint8> rgb(image.m_texels.size());
        // Clamping comes before the conversion because summed texels can exceed 1: 1.3 becomes 255
        // instead of wrapping. 0.5 gives 127.5, which rounds to 128.
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = uint8(std::lround(std::clamp(image.m_texels[i], 0.0f, 1.0f) * 255.0f));
        return rgb;
    }

    ErrorCode WriteLensDirt(const char* root, const std::vector<uint8>& rgb)
    {
        // The encoder receives a bare pointer, so rgb must hold width * height * 3 bytes, the size
        // RenderLensDirt returns.
        CHECK(WriteFile(JoinPath(root, LENS_DIRT_FILE), EncodeDdsRgb8(LENS_DIRT_WIDTH, LENS_DIRT_HEIGHT, rgb.data())));
        return ERROR_CODE_NONE;
    }
} // namespace DataGenerator
