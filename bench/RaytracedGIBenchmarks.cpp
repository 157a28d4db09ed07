// Ray-traced global illumination's share of a whole deferred frame, at 320x180 and 640x360: the
// frame of BenchmarkFrameScene (a plane, 16 cubes, one shadowed spot light) through a lighting
// system that holds one RaytracedGI component linking the spot, added as its node adds it,
// beside the same frame through a lighting system without components. The two frames alternate
// in the same run, so that a machine shared with other jobs disturbs both alike.
// Diffuse: mode 0 ("Diffuse only") at sampling modes 0, 2 and 4, with and without multi-bounce.
// Reflections: mode 1 ("Specular only") at the default sampling mode 3 with multi-bounce: the
// probe pipeline that the reflections need, and the reflections themselves.
// The manual time is the frame with the component, up to the GPU's completion (glFinish);
// "frame_ms" is that frame, "base_ms" the frame without it, "fraction" the component's share
// (frame - base) / frame; "work_fraction" is the same share of the CPU time of every thread of
// the process (on llvmpipe the GPU work runs on those threads); "rays" is what the last frame
// traced.
// Room: the floor's indirect light beside a red wall lit by a shadowed sun, against a CPU
// path-traced one-bounce reference of the same room (an error, not a time; see BM_RaytracedGIRoom).
#include "Lighting/LightingSystem.h"
#include "Lighting/RaytracedGI.h"
#include "Memory.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/Rendering.h"
#include "Scene.h"

#include "BenchmarkGlContext.h"
#include "RaytracedGIBenchmarkSupport.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <vector>

using namespace Rendering;

namespace
{
    constexpr const char* TITLE = "RaytracedGIBenchmarks";
    constexpr uint SIZES[][2] = {{320, 180}, {640, 360}};

    // Arguments: size index, GI mode, sampling mode, multi-bounce.
    void BM_RaytracedGI(benchmark::State& state)
    {
        BenchmarkFrameEnvironment& environment = BenchmarkFrameEnvironment::Get(TITLE);
        const uint* size = SIZES[state.range(0)];
        if (!environment.ready() || !environment.resize(size[0], size[1]))
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        auto frameScene = MakeGlossyFrameScene(size[0], size[1]);

        auto base = std::make_unique<LitFrame>(frameScene->scene, frameScene->spotId);
        auto withGI = std::make_unique<LitFrame>(frameScene->scene, frameScene->spotId);
        Lighting::RaytracedGI* gi = AddGI(withGI->m_lighting);
        if (!gi)
        {
            state.SkipWithError("the component could not be added");
            return;
        }
        gi->m_mode = uint(state.range(1));
        gi->m_samplingMode = uint(state.range(2));
        gi->m_useMultiBounce = state.range(3) != 0;
        // The scene's first light is the spot.
        gi->m_lightRefs.push_back(ObjectRef<Light>(frameScene->scene.m_lights.m_ids[0], &frameScene->scene.m_lights));
        if (!gi->m_lightRefs.back().resolve())
        {
            state.SkipWithError("the scene has no light to link");
            return;
        }

        // The probes and the radiance cache settle over a few more frames than the pools need.
        if (!MeasureShare(state, environment, *base, *withGI, FRAME_POOL_COUNT + 3))
            return;
        uint rays = 0;
        glGetNamedBufferSubData(gi->m_rayCountBuffer.getBuffer(), 0, sizeof(uint), &rays);
        state.counters["rays"] = double(rays);
        withGI.reset();
        base.reset();
        frameScene.reset();
        Scene::BeginFrame();
    }

    BENCHMARK(BM_RaytracedGI)
        ->ArgNames({"size", "mode", "sampling", "bounce"})
        ->ArgsProduct({{0, 1}, {0}, {0, 2, 4}, {0, 1}})
        ->Args({0, 1, 3, 1})
        ->Args({1, 1, 3, 1})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    // The room: a white floor whose top is y = 0 and a red wall standing on it with its lit face
    // at x = ROOM_WALL_X, seen from straight above at 128 x 128, lit by a shadowed sun from the
    // side away from the wall. The sky is black, so that all the indirect light is bounced.
    constexpr uint ROOM_SIZE = 128;
    constexpr float ROOM_WALL_X = 2.0f;
    const glm::vec3 ROOM_SUN_DIRECTION = glm::normalize(glm::vec3(0.6f, -1.0f, 0.2f));
    const glm::vec3 ROOM_SUN_COLOR(3.0f);
    // The floor points, by their distance from the wall.
    constexpr float ROOM_DISTANCES[] = {0.2f, 0.4f, 0.8f, 1.6f, 3.2f};

    struct RoomBox
    {
        glm::vec3 centre;
        glm::vec3 halfExtent;
        glm::vec3 albedo;
    };

    const RoomBox ROOM_BOXES[] = {
        {{0.0f, -0.05f, 0.0f}, {10.0f, 0.05f, 10.0f}, glm::vec3(0.8f)},
        {{ROOM_WALL_X + 0.1f, 1.5f, 0.0f}, {0.1f, 1.5f, 10.0f}, {0.9f, 0.05f, 0.05f}},
    };

    // The nearest box a ray meets beyond a small offset, with the normal of the face it enters.
    struct RoomHit
    {
        float distance = INFINITY;
        glm::vec3 normal{0.0f};
        glm::vec3 albedo{0.0f};
    };

    RoomHit TraceRoom(glm::vec3 origin, glm::vec3 direction)
    {
        RoomHit nearest;
        for (const RoomBox& box : ROOM_BOXES)
        {
            float enter = 1e-4f;
            float leave = INFINITY;
            int axis = -1;
            for (int i = 0; i < 3; ++i)
            {
                const float inverse = 1.0f / direction[i];
                float t0 = (box.centre[i] - box.halfExtent[i] - origin[i]) * inverse;
                float t1 = (box.centre[i] + box.halfExtent[i] - origin[i]) * inverse;
                if (t0 > t1)
                    std::swap(t0, t1);
                if (t0 > enter)
                {
                    enter = t0;
                    axis = i;
                }
                leave = std::min(leave, t1);
            }
            // A ray that starts inside or on a box's face (axis < 0) does not hit it.
            if (axis < 0 || enter > leave || enter >= nearest.distance)
                continue;
            nearest.distance = enter;
            nearest.normal = glm::vec3(0.0f);
            nearest.normal[axis] = direction[axis] > 0.0f ? -1.0f : 1.0f;
            nearest.albedo = box.albedo;
        }
        return nearest;
    }

    // The CPU reference: the irradiance over pi (the light a white diffuse surface sends back,
    // which is what the diffuse target holds) at a point, from stratified cosine-weighted
    // directions, each meeting a Lambertian surface lit by the shadowed sun; with more than one
    // bounce, that surface's own indirect light is traced the same way at a coarser rate.
    glm::vec3 ReferenceLight(glm::vec3 point, glm::vec3 normal, uint sampleSide, uint bounces, std::mt19937& random)
    {
        std::uniform_real_distribution<float> jitter(0.0f, 1.0f);
        const glm::vec3 side = std::abs(normal.y) < 0.9f ? glm::vec3(0.0f, 1.0f, 0.0f) : glm::vec3(1.0f, 0.0f, 0.0f);
        const glm::vec3 tangent = glm::normalize(glm::cross(side, normal));
        const glm::vec3 bitangent = glm::cross(normal, tangent);
        glm::vec3 sum(0.0f);
        for (uint v = 0; v < sampleSide; ++v)
            for (uint u = 0; u < sampleSide; ++u)
            {
                const float radius = std::sqrt((float(u) + jitter(random)) / float(sampleSide));
                const float angle = 2.0f * float(M_PI) * (float(v) + jitter(random)) / float(sampleSide);
                const glm::vec3 direction = radius * std::cos(angle) * tangent + radius * std::sin(angle) * bitangent +
                                            std::sqrt(std::max(0.0f, 1.0f - radius * radius)) * normal;
                const RoomHit hit = TraceRoom(point, direction);
                if (!std::isfinite(hit.distance))
                    continue;
                const glm::vec3 surface = point + direction * hit.distance + hit.normal * 1e-3f;
                glm::vec3 irradianceOverPi(0.0f);
                const float nDotL = glm::dot(hit.normal, -ROOM_SUN_DIRECTION);
                if (nDotL > 0.0f && !std::isfinite(TraceRoom(surface, -ROOM_SUN_DIRECTION).distance))
                    irradianceOverPi = ROOM_SUN_COLOR * nDotL / float(M_PI);
                if (bounces > 1)
                    irradianceOverPi += ReferenceLight(surface, hit.normal, 8, bounces - 1, random);
                // Cosine-weighted directions: the mean of the incoming radiance is irradiance / pi.
                sum += hit.albedo * irradianceOverPi;
            }
        return sum / float(sampleSide * sampleSide);
    }

    glm::vec3 ReferenceFloorLight(glm::vec3 point, uint sampleSide, uint bounces)
    {
        std::mt19937 random(1234u);
        return ReferenceLight(point, glm::vec3(0.0f, 1.0f, 0.0f), sampleSide, bounces, random);
    }

    struct RoomScene
    {
        RoomScene()
        {
            for (const RoomBox& box : ROOM_BOXES)
            {
                const ObjectRef<Mesh> mesh = Scene::CreateCubeMesh(scene);
                const ObjectRef<Material> material = scene.createObject<Material>();
                material.resolve()->m_albedo = box.albedo;
                material.resolve()->m_roughness = 1.0f;
                mesh.resolve()->m_material = material;
                AddInstance(scene, mesh, glm::scale(glm::translate(glm::mat4(1.0f), box.centre), box.halfExtent * 2.0f));
            }
            Light& sun = *scene.createObject<Light>().resolve();
            sun.m_lightType = Light::TYPE_DIRECTIONAL;
            sun.m_flags = Light::LIGHT_FLAG_SHADOW_CASTER;
            sun.m_color = ROOM_SUN_COLOR;
            sun.m_localMatrix =
                glm::inverse(glm::lookAt(glm::vec3(0.0f), ROOM_SUN_DIRECTION, glm::vec3(0.0f, 1.0f, 0.0f)));
            sunId = sun.m_id;

            Camera& camera = RenderInterface::s_camera;
            camera = Camera();
            camera.m_aspect = 1.0f;
            camera.m_eye = glm::vec3(0.0f, 8.0f, 0.0f);
            camera.m_center = glm::vec3(0.0f);
            camera.m_up = glm::vec3(0.0f, 0.0f, -1.0f);
        }

        // The pixel that sees the floor point (x, 0, z).
        static glm::ivec2 FloorPixel(float x, float z)
        {
            const float unitsPerPixel =
                16.0f * std::tan(RenderInterface::s_camera.m_fovY * 0.5f) / float(ROOM_SIZE);
            return glm::ivec2(int(float(ROOM_SIZE / 2) + x / unitsPerPixel),
                              int(float(ROOM_SIZE / 2) - z / unitsPerPixel));
        }

        Scene scene;
        uint sunId = ObjectBase::NO_ID;
    };

    // The diffuse target around a floor point, averaged over 3 x 3 pixels.
    glm::vec3 TargetFloorLight(const std::vector<float>& texels, float x, float z)
    {
        const glm::ivec2 pixel = RoomScene::FloorPixel(x, z);
        glm::vec3 sum(0.0f);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
            {
                const float* texel = &texels[(size_t(pixel.y + dy) * ROOM_SIZE + size_t(pixel.x + dx)) * 4];
                sum += glm::vec3(texel[0], texel[1], texel[2]);
            }
        return sum / 9.0f;
    }

    // Arguments: sampling mode, multi-bounce. Each iteration is one frame of the settled room;
    // the counters are the red channel's relative error (ours - reference) / reference at each
    // distance from the wall ("rel_d0.2" ...) and the mean of their magnitudes ("rel_mean").
    // Multi-bounce adds light the one-bounce reference leaves out, so it reads high by design; the
    // printed table also holds a two-bounce reference for it.
    void BM_RaytracedGIRoom(benchmark::State& state)
    {
        BenchmarkFrameEnvironment& environment = BenchmarkFrameEnvironment::Get(TITLE);
        if (!environment.ready() || !environment.resize(ROOM_SIZE, ROOM_SIZE))
        {
            state.SkipWithError("no GL 4.5 context with the renderer");
            return;
        }
        const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        for (uint level = 0; level < GeometryBuffer::s_environmentBuffer.getMipCount(); ++level)
            glClearTexImage(GeometryBuffer::s_environmentBuffer.getTexture(), GLint(level), GL_RGBA, GL_FLOAT, black);
        auto room = std::make_unique<RoomScene>();
        auto frame = std::make_unique<LitFrame>(room->scene, room->sunId);
        Lighting::RaytracedGI* gi = AddGI(frame->m_lighting);
        if (!gi)
        {
            state.SkipWithError("the component could not be added");
            return;
        }
        gi->m_mode = Lighting::RaytracedGI::MODE_DIFFUSE_ONLY;
        gi->m_samplingMode = uint(state.range(0));
        gi->m_useMultiBounce = state.range(1) != 0;
        gi->m_lightRefs.push_back(ObjectRef<Light>(room->sunId, &room->scene.m_lights));

        double wall = 0.0;
        double work = 0.0;
        bool done = true;
        // Long enough for the probes, the radiance cache and the pixels' histories to settle.
        for (uint warmUp = 0; warmUp < 60 && done; ++warmUp)
        {
            done = frame->run(wall, work);
            environment.endFrame();
        }
        for (auto _ : state)
        {
            done = done && frame->run(wall, work);
            environment.endFrame();
            if (!done)
                break;
            state.SetIterationTime(wall);
        }
        if (!done)
        {
            state.SkipWithError("the frame failed");
            return;
        }

        std::vector<float> texels(size_t(ROOM_SIZE) * ROOM_SIZE * 4);
        glGetTextureImage(GeometryBuffer::Get(GBUFFER_DIFFUSE).getTexture(), 0, GL_RGBA, GL_FLOAT,
                          GLsizei(texels.size() * sizeof(float)), texels.data());
        double magnitudes = 0.0;
        std::printf("sampling %d bounce %d: distance, ours (r g b), reference (r g b), two bounces (r g b)\n",
                    int(state.range(0)), int(state.range(1)));
        for (const float distance : ROOM_DISTANCES)
        {
            const float x = ROOM_WALL_X - distance;
            const glm::vec3 ours = TargetFloorLight(texels, x, 0.0f);
            const glm::vec3 reference = ReferenceFloorLight(glm::vec3(x, 0.0f, 0.0f), 256, 1);
            const glm::vec3 twoBounces = ReferenceFloorLight(glm::vec3(x, 0.0f, 0.0f), 64, 2);
            const double relative = (double(ours.r) - double(reference.r)) / double(reference.r);
            magnitudes += std::abs(relative);
            char name[32];
            std::snprintf(name, sizeof(name), "rel_d%.1f", double(distance));
            state.counters[name] = relative;
            std::printf("  %.1f  %.4f %.4f %.4f  %.4f %.4f %.4f  %.4f %.4f %.4f\n", double(distance), double(ours.r),
                        double(ours.g), double(ours.b), double(reference.r), double(reference.g), double(reference.b),
                        double(twoBounces.r), double(twoBounces.g), double(twoBounces.b));
        }
        state.counters["rel_mean"] = magnitudes / double(std::size(ROOM_DISTANCES));
        frame.reset();
        room.reset();
        Scene::BeginFrame();
    }

    // After the frame benchmarks: it leaves the sky black.
    BENCHMARK(BM_RaytracedGIRoom)
        ->ArgNames({"sampling", "bounce"})
        ->ArgsProduct({{0, 2, 4}, {0, 1}})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(4);
} // namespace
