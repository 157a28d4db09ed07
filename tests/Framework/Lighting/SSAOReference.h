#pragma once

// Ambient occlusion by brute force on the CPU, to measure the SSAO passes against, and scenes of
// boxes ray-cast into depth and normal targets as the G-buffer holds them. Shared by the SSAO
// tests and benchmarks.

#include "Rendering/GeometryBuffer.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Types.h"

#include <GL/glew.h>
#include <glm/glm.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace TestSupport
{
    // An axis-aligned box of a ray-cast scene.
    struct SSAOBox
    {
        glm::vec3 m_min;
        glm::vec3 m_max;
    };

    // Depth and normals as the G-buffer stores them (window depth, 1 for the sky; world normals
    // as n * 0.5 + 0.5 in bytes), with the camera matrices they were made with.
    struct SSAOFrame
    {
        uint m_width = 0;
        uint m_height = 0;
        std::vector<float> m_depth;
        std::vector<std::array<std::uint8_t, 4>> m_normals;
        glm::mat4 m_view{1.0f};
        glm::mat4 m_projection{1.0f};
        glm::mat4 m_projectionInverse{1.0f};

        size_t index(uint x, uint y) const { return size_t(y) * m_width + x; }
        bool isSky(uint x, uint y) const { return m_depth[index(x, y)] >= 1.0f; }

        // The view-space position seen through the centre of a pixel.
        glm::vec3 viewPosition(uint x, uint y) const
        {
            const glm::vec2 ndc = (glm::vec2(float(x), float(y)) + 0.5f) / glm::vec2(float(m_width), float(m_height)) *
                                      2.0f -
                                  1.0f;
            const glm::vec4 position = m_projectionInverse * glm::vec4(ndc, m_depth[index(x, y)] * 2.0f - 1.0f, 1.0f);
            return glm::vec3(position) / position.w;
        }

        // The stored normal of a pixel, in view space.
        glm::vec3 viewNormal(uint x, uint y) const
        {
            const std::array<std::uint8_t, 4>& bytes = m_normals[index(x, y)];
            const glm::vec3 world =
                glm::normalize(glm::vec3(float(bytes[0]), float(bytes[1]), float(bytes[2])) / 255.0f * 2.0f - 1.0f);
            return glm::normalize(glm::mat3(m_view) * world);
        }
    };

    // The camera of the render interface, as the programs see it, ray-casting the boxes.
    inline SSAOFrame CastSSAOFrame(const std::vector<SSAOBox>& boxes, uint width, uint height)
    {
        Rendering::Program::CameraMatrices matrices;
        Rendering::Program::GetCameraMatrices(matrices);
        SSAOFrame frame;
        frame.m_width = width;
        frame.m_height = height;
        frame.m_view = *matrices.m_view;
        frame.m_projection = *matrices.m_projection;
        frame.m_projectionInverse = *matrices.m_projectionInverse;
        frame.m_depth.assign(size_t(width) * height, 1.0f);
        frame.m_normals.assign(size_t(width) * height, {128, 128, 255, 255});
        const glm::mat4 viewProjection = *matrices.m_viewProjection;
        const glm::mat4 inverse = *matrices.m_viewProjectionInverse;
        for (uint y = 0; y < height; ++y)
            for (uint x = 0; x < width; ++x)
            {
                const glm::vec2 ndc =
                    (glm::vec2(float(x), float(y)) + 0.5f) / glm::vec2(float(width), float(height)) * 2.0f - 1.0f;
                const glm::vec4 nearPoint = inverse * glm::vec4(ndc, -1.0f, 1.0f);
                const glm::vec4 farPoint = inverse * glm::vec4(ndc, 1.0f, 1.0f);
                const glm::vec3 origin = glm::vec3(nearPoint) / nearPoint.w;
                const glm::vec3 direction = glm::vec3(farPoint) / farPoint.w - origin;
                float nearest = std::numeric_limits<float>::infinity();
                glm::vec3 normal(0.0f);
                for (const SSAOBox& box : boxes)
                {
                    float enter = 0.0f;
                    float exit = 1.0f;
                    int enterAxis = -1;
                    for (int axis = 0; axis < 3; ++axis)
                    {
                        if (direction[axis] == 0.0f)
                        {
                            if (origin[axis] < box.m_min[axis] || origin[axis] > box.m_max[axis])
                                exit = -1.0f;
                            continue;
                        }
                        float t0 = (box.m_min[axis] - origin[axis]) / direction[axis];
                        float t1 = (box.m_max[axis] - origin[axis]) / direction[axis];
                        if (t0 > t1)
                            std::swap(t0, t1);
                        if (t0 > enter)
                        {
                            enter = t0;
                            enterAxis = axis;
                        }
                        exit = std::min(exit, t1);
                    }
                    if (enterAxis < 0 || enter > exit || enter >= nearest)
                        continue;
                    nearest = enter;
                    normal = glm::vec3(0.0f);
                    normal[enterAxis] = direction[enterAxis] > 0.0f ? -1.0f : 1.0f;
                }
                if (!std::isfinite(nearest))
                    continue;
                const glm::vec4 clip = viewProjection * glm::vec4(origin + nearest * direction, 1.0f);
                frame.m_depth[frame.index(x, y)] = clip.z / clip.w * 0.5f + 0.5f;
                const glm::vec3 encoded = glm::round((normal * 0.5f + 0.5f) * 255.0f);
                frame.m_normals[frame.index(x, y)] = {std::uint8_t(encoded.x), std::uint8_t(encoded.y),
                                                      std::uint8_t(encoded.z), 255};
            }
        return frame;
    }

    // Puts the frame into the G-buffer's depth and normal targets (of the frame's size), with no
    // motion.
    inline void UploadSSAOFrame(const SSAOFrame& frame)
    {
        using namespace Rendering;
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTextureSubImage2D(GeometryBuffer::Get(GBUFFER_DEPTH).getTexture(), 0, 0, 0, GLsizei(frame.m_width),
                            GLsizei(frame.m_height), GL_DEPTH_COMPONENT, GL_FLOAT, frame.m_depth.data());
        glTextureSubImage2D(GeometryBuffer::Get(GBUFFER_NORMAL).getTexture(), 0, 0, 0, GLsizei(frame.m_width),
                            GLsizei(frame.m_height), GL_RGBA, GL_UNSIGNED_BYTE, frame.m_normals.data());
        const float still[2] = {0.0f, 0.0f};
        glClearTexImage(GeometryBuffer::Get(GBUFFER_VELOCITY).getTexture(), 0, GL_RG, GL_FLOAT, still);
    }

    // The view-space radius that the passes use at a view position: aoRadius, shrunk so that on
    // screen it covers at most radiusClamp of the buffer's height; 0 when it covers under a pixel.
    inline float EffectiveSSAORadius(const SSAOFrame& frame, const glm::vec3& position, float aoRadius,
                                     float radiusClamp)
    {
        const float clipW = (frame.m_projection * glm::vec4(position, 1.0f)).w;
        const float pixelsPerUnit = 0.5f * float(frame.m_height) * frame.m_projection[1][1] / clipW;
        const float radius = std::max(aoRadius, 0.0f);
        const float maxPixels = std::max(radiusClamp, 0.0f) * float(frame.m_height);
        const float radiusPixels = std::min(radius * pixelsPerUnit, maxPixels);
        return radiusPixels >= 1.0f ? radiusPixels / pixelsPerUnit : 0.0f;
    }

    // The open share of the pixel's hemisphere by brute force: directionsPerAxis^2 rays spread
    // evenly over the cosine-weighted hemisphere around the stored normal, each marched in
    // stepCount steps out to the effective radius. A ray is closed once a point of it lies
    // behind the surface that the depth buffer shows where that point projects; each pixel's
    // surface is its tangent facet (its position and stored normal), so that a plane does not
    // occlude itself between pixel centres. Points off the screen or over the sky close nothing.
    inline float ReferenceSSAO(const SSAOFrame& frame, uint x, uint y, float aoRadius, float radiusClamp,
                               uint directionsPerAxis = 16, uint stepCount = 32)
    {
        if (frame.isSky(x, y))
            return 1.0f;
        const glm::vec3 position = frame.viewPosition(x, y);
        const glm::vec3 normal = frame.viewNormal(x, y);
        const float radius = EffectiveSSAORadius(frame, position, aoRadius, radiusClamp);
        if (radius <= 0.0f)
            return 1.0f;
        const bool orthographic = frame.m_projection[2][3] == 0.0f;
        const glm::vec3 helper = std::abs(normal.x) < 0.9f ? glm::vec3(1.0f, 0.0f, 0.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
        const glm::vec3 tangent = glm::normalize(glm::cross(helper, normal));
        const glm::vec3 bitangent = glm::cross(normal, tangent);
        uint open = 0;
        for (uint i = 0; i < directionsPerAxis; ++i)
            for (uint j = 0; j < directionsPerAxis; ++j)
            {
                const float u = (float(i) + 0.5f) / float(directionsPerAxis);
                const float angle = 2.0f * 3.14159265f * (float(j) + 0.5f) / float(directionsPerAxis);
                const float sine = std::sqrt(u);
                const glm::vec3 direction = sine * std::cos(angle) * tangent + sine * std::sin(angle) * bitangent +
                                            std::sqrt(1.0f - u) * normal;
                bool closed = false;
                for (uint step = 1; step <= stepCount && !closed; ++step)
                {
                    const glm::vec3 point = position + direction * (radius * float(step) / float(stepCount));
                    const glm::vec4 clip = frame.m_projection * glm::vec4(point, 1.0f);
                    if (clip.w <= 0.0f)
                        break;
                    const glm::vec2 window =
                        (glm::vec2(clip) / clip.w * 0.5f + 0.5f) * glm::vec2(float(frame.m_width), float(frame.m_height));
                    if (window.x < 0.0f || window.y < 0.0f || window.x >= float(frame.m_width) ||
                        window.y >= float(frame.m_height))
                        continue;
                    const uint px = uint(window.x);
                    const uint py = uint(window.y);
                    if (frame.isSky(px, py))
                        continue;
                    // Where the view ray through the point meets the pixel's facet.
                    const glm::vec3 surface = frame.viewPosition(px, py);
                    const glm::vec3 facetNormal = frame.viewNormal(px, py);
                    const glm::vec3 rayOrigin = orthographic ? glm::vec3(point.x, point.y, 0.0f) : glm::vec3(0.0f);
                    const glm::vec3 rayDirection =
                        orthographic ? glm::vec3(0.0f, 0.0f, -1.0f) : glm::normalize(point);
                    const float facing = glm::dot(rayDirection, facetNormal);
                    const float pointDistance = glm::dot(point - rayOrigin, rayDirection);
                    const float surfaceDistance = std::abs(facing) > 1e-3f
                                                      ? glm::dot(surface - rayOrigin, facetNormal) / facing
                                                      : glm::dot(surface - rayOrigin, rayDirection);
                    closed = pointDistance > surfaceDistance * (1.0f + 1e-5f);
                }
                open += closed ? 0u : 1u;
            }
        return float(open) / float(directionsPerAxis * directionsPerAxis);
    }

    // Mean and 95th percentile of |a - b| over the listed pixels.
    struct SSAOError
    {
        double m_mean = 0.0;
        double m_percentile95 = 0.0;
        size_t m_count = 0;
    };

    inline SSAOError MeasureSSAOError(const std::vector<float>& measured, const std::vector<float>& reference)
    {
        std::vector<double> errors(measured.size());
        SSAOError error;
        for (size_t i = 0; i < measured.size(); ++i)
        {
            errors[i] = std::abs(double(measured[i]) - double(reference[i]));
            error.m_mean += errors[i];
        }
        error.m_count = errors.size();
        if (errors.empty())
            return error;
        error.m_mean /= double(errors.size());
        std::sort(errors.begin(), errors.end());
        error.m_percentile95 = errors[std::min(errors.size() - 1, size_t(0.95 * double(errors.size())))];
        return error;
    }

    // The box in the corner of three planes: a floor at y = 0 and walls at x = -2 and z = -2,
    // with a unit box in the corner, seen from the open side.
    inline std::vector<SSAOBox> BoxInCornerScene()
    {
        return {
            {{-3.0f, -0.1f, -3.0f}, {3.0f, 0.0f, 3.0f}},
            {{-2.1f, 0.0f, -3.0f}, {-2.0f, 3.0f, 3.0f}},
            {{-3.0f, 0.0f, -2.1f}, {3.0f, 3.0f, -2.0f}},
            {{-2.0f, 0.0f, -2.0f}, {-1.0f, 1.0f, -1.0f}},
        };
    }

    inline Camera BoxInCornerCamera()
    {
        Camera camera;
        camera.m_eye = glm::vec3(1.2f, 1.8f, 1.2f);
        camera.m_center = glm::vec3(-1.4f, 0.4f, -1.4f);
        camera.m_up = glm::vec3(0.0f, 1.0f, 0.0f);
        camera.m_aspect = 1.0f;
        camera.m_fovY = 1.0f;
        camera.m_near = 0.1f;
        camera.m_far = 100.0f;
        return camera;
    }
} // namespace TestSupport
