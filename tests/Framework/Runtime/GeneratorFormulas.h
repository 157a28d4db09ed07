#pragma once

#include "Types.h"

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/mat2x2.hpp>
#include <glm/trigonometric.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <cmath>

// The generator snippets' formulas on the CPU, in single precision as the GPU runs them: the
// references of the generator tests and the peer of the generator benchmark.
namespace TestSupport::GeneratorFormulas
{
    // The noise of the generator functions, on the CPU.
    inline glm::vec4 LatticeGradient4(const glm::vec4& lattice)
    {
        const glm::uvec4 q = glm::uvec4(glm::ivec4(lattice) + glm::ivec4(32768));
        uint h = (q.x * 73856093u) ^ (q.y * 19349663u) ^ (q.z * 83492791u) ^ (q.w * 2654435761u);
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        glm::vec4 gradient((h & 1u) ? 1.0f : -1.0f, (h & 2u) ? 1.0f : -1.0f, (h & 4u) ? 1.0f : -1.0f,
                           (h & 8u) ? 1.0f : -1.0f);
        gradient[(h >> 4) & 3u] = 0.0f;
        return gradient;
    }

    inline float Perlin4D(const glm::vec4& p)
    {
        const glm::vec4 cell = glm::floor(p);
        const glm::vec4 f = p - cell;
        const glm::vec4 u = f * f * f * (f * (f * 6.0f - 15.0f) + 10.0f);
        float result = 0.0f;
        for (int c = 0; c < 16; ++c)
        {
            const glm::vec4 corner(float(c & 1), float((c >> 1) & 1), float((c >> 2) & 1), float((c >> 3) & 1));
            const glm::vec4 weights = glm::mix(glm::vec4(1.0f) - u, u, corner);
            result += weights.x * weights.y * weights.z * weights.w * glm::dot(LatticeGradient4(cell + corner), f - corner);
        }
        return result;
    }

    // The ocean's helpers, on the CPU.
    inline float SeaHash(const glm::vec2& p)
    {
        const float s = std::sin(glm::dot(p, glm::vec2(127.1f, 311.7f))) * 43758.5453123f;
        return s - std::floor(s);
    }

    inline float SeaNoise(const glm::vec2& p)
    {
        const glm::vec2 i = glm::floor(p);
        const glm::vec2 f = p - i;
        const glm::vec2 u = f * f * (3.0f - 2.0f * f);
        return -1.0f + 2.0f * glm::mix(glm::mix(SeaHash(i), SeaHash(i + glm::vec2(1.0f, 0.0f)), u.x),
                                       glm::mix(SeaHash(i + glm::vec2(0.0f, 1.0f)), SeaHash(i + glm::vec2(1.0f)), u.x),
                                       u.y);
    }

    inline float SeaOctave(glm::vec2 uv, float choppy)
    {
        uv += SeaNoise(uv);
        glm::vec2 wv = 1.0f - glm::abs(glm::sin(uv));
        const glm::vec2 swv = glm::abs(glm::cos(uv));
        wv = glm::mix(wv, swv, wv);
        return std::pow(1.0f - std::pow(wv.x * wv.y, 0.65f), choppy);
    }

    inline float Ocean(const glm::vec3& uvw, const glm::vec4& params, uint octaves)
    {
        glm::vec2 uv(uvw.x, uvw.y);
        float h = 0.0f;
        float amp = 1.0f;
        float freq = params.x;
        float choppy = params.y;
        const float time = params.z;
        uv *= params.w;
        uv.x *= 0.75f;
        const glm::mat2 m(1.6f, 1.2f, -1.2f, 1.6f);
        for (uint i = 0; i < octaves; ++i)
        {
            const float d = SeaOctave((uv + time) * freq, choppy) + SeaOctave((uv - time) * freq, choppy);
            h += d * amp;
            uv = uv * m;
            freq *= 1.9f;
            amp *= 0.22f;
            choppy = glm::mix(choppy, 1.0f, 0.2f);
        }
        return h;
    }

    // The code generator's default code.
    inline glm::vec4 DefaultCode(const glm::vec3& uvw)
    {
        glm::vec3 col(1.0f);
        col *= glm::distance(uvw, glm::vec3(0.5f));
        col = glm::clamp(1.0f - col * 1.5f, 0.0f, 1.0f);
        col *= 0.5f * glm::sin(col * 15.0f) + 0.5f;
        return glm::vec4(col, 1.0f);
    }

    inline glm::vec4 Ramp(const glm::vec4* colors, uint count, float x)
    {
        const uint segments = count - 1;
        for (uint k = 0; k + 1 < segments; ++k)
            if (x < float(k + 1) / float(segments))
                return glm::mix(colors[k], colors[k + 1], float(segments) * (x - float(k) / float(segments)));
        return glm::mix(colors[segments - 1], colors[segments],
                        float(segments) * (x - float(segments - 1) / float(segments)));
    }

    // Fractal noise as the noise generator's body sums it: params (frequency, time, gain,
    // lacunarity).
    inline float Noise(const glm::vec3& uvw, const glm::vec4& params, uint octaves)
    {
        glm::vec2 tmp(0.0f);
        float amplitude = 1.0f;
        float frequency = params.x;
        for (uint i = 0; i < octaves; ++i)
        {
            tmp += amplitude * glm::vec2(Perlin4D(glm::vec4(frequency * uvw, params.y)), 1.0f);
            amplitude *= params.z;
            frequency *= params.w;
        }
        return octaves == 0 ? 0.0f : tmp.x / tmp.y;
    }

    // The "Replace" blend of a snippet's tail: dst moved towards src by the amount in the
    // channels of the mask.
    inline glm::vec4 BlendReplace(const glm::vec4& dst, const glm::vec4& src, float amount, uint channels)
    {
        glm::vec4 out = dst;
        for (int c = 0; c < 4; ++c)
            if (channels & (1u << c))
                out[c] = dst[c] + (src[c] - dst[c]) * amount;
        return out;
    }
}
