// One frame's pass of a vortex affector (a placed, turned, stretched swirl with its radius
// falloff) over 1e4, 1e5 and 1e6 alive particles, against the same formula in a plain C++ loop on
// one thread: the particle's natural velocity along its velocity-age curve plus the swirl, written
// back with its age. On llvmpipe the kernel runs on the same cores as the CPU loop. Times are
// wall-clock times up to the GPU's completion.
#include "Application.h"
#include "Particles/ParticleAffectors.h"
#include "Particles/ParticleBuffers.h"

#include "BenchmarkGlContext.h"
#include "SizedContenders.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/packing.hpp>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace
{
    constexpr const char* TITLE = "ParticleAffectorsBenchmarks";

    // glm multiplies on the right, so a point is stretched first, then turned by 0.3 radians about
    // x, then moved. The local point (0, 1, 0) becomes (0, 2, 0), then about (0, 1.91, 0.59), and
    // ends near (0.5, 2.91, 0.59).
    glm::mat4 SwirlTransform()
    {
        const glm::mat4 placed = glm::rotate(glm::translate(glm::mat4(1.0f), {0.5f, 1.0f, 0.0f}), 0.3f, {1, 0, 0});
        return glm::scale(placed, {1.0f, 2.0f, 1.0f});
    }

    // Positions in a cube about the swirl, initial velocities and ages, the same on both sides.
    struct Cloud
    {
        std::vector<glm::vec4> positions, initialVelocities;
        std::vector<float> ages, lives;
        std::vector<glm::uvec2> coefficients;

        explicit Cloud(uint count) : positions(count), initialVelocities(count), ages(count), lives(count), coefficients(count)
        {
            // The fixed seed gives both contenders the same particles for the same count.
            std::mt19937 random(1);
            std::uniform_real_distribution<float> coordinate(-3.0f, 3.0f);
            // Four curve coefficients, 1.0, 0.8, 0.5 and 0.2, packed as half floats, two to a
            // word. The CPU loop unpacks them in the same order.
            const glm::uvec2 curve(glm::packHalf2x16({1.0f, 0.8f}), glm::packHalf2x16({0.5f, 0.2f}));
            for (uint i = 0; i < count; ++i)
            {
                positions[i] = glm::vec4(coordinate(random), coordinate(random), coordinate(random), 1.0f);
                initialVelocities[i] = glm::vec4(0.1f * coordinate(random), 1.0f, 0.0f, 0.0f);
                lives[i] = 4.0f;
                // Ages run from 0 to 3.999 and repeat, so they stay below the life of 4. Particle
                // 2000 has age 2 and is halfway along its curve.
                ages[i] = 0.001f * float(i % 4000);
                coefficients[i] = curve;
            }
        }
    };

    // Writes from the start of the buffer and does not resize it, so the buffer must already hold
    // at least as many bytes as the vector.
    template <typename T>
    void Upload(Rendering::BufferBase& buffer, const std::vector<T>& values)
    {
        glNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(values.size() * sizeof(T)), values.data());
    }

    void GpuAffectVortex(benchmark::State& state, uint count)
    {
        if (!BenchmarkSceneEnvironment::Get(TITLE).ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        Scene scene;
        const ObjectRef<Emitter> group = scene.createObject<Emitter>();
        Particles::ParticleBuffers* buffers = group.resolve() ? group.resolve()->getParticleBuffers() : nullptr;
        // The checks run in order, and an index is acquired only after the buffers exist. It must
        // be 0, because the uploads below assign each particle to emitter 0.
        if (!buffers || buffers->create(count) != ERROR_CODE_NONE || buffers->acquireEmitterIndex() != 0)
        {
            state.SkipWithError("the buffers could not be created");
            return;
        }
        const Cloud cloud(count);
        std::vector<uint> alive(count);
        // Lists the indices from 0 to count - 1, so each particle counts as alive.
        std::iota(alive.begin(), alive.end(), 0u);
        std::vector<uint> counts(32, 0u);
        // Emitter 0 owns the whole cloud; the other 31 entries stay at zero.
        counts[0] = count;
        Upload(buffers->m_positionBuffer, cloud.positions);
        Upload(buffers->m_initialVelocityBuffer, cloud.initialVelocities);
        Upload(buffers->m_ageBuffer, cloud.ages);
        Upload(buffers->m_lifeBuffer, cloud.lives);
        Upload(buffers->m_velocityAgeCoefficientsBuffer, cloud.coefficients);
        Upload(buffers->m_emitterBuffer, std::vector<uint>(count, 0u));
        Upload(buffers->m_perEmitterCountBuffer, counts);
        Upload(buffers->m_perEmitterIndexBuffer, std::vector<uint>(32, 0u));
        Upload(buffers->m_perEmitterFlagsBuffers[buffers->m_currentBufferIndex], std::vector<uint>(32, 0u));
        Upload(buffers->m_aliveListBuffer, alive);
        Upload(buffers->m_aliveListCountBuffer, std::vector<uint>{count});

        Particles::ParticleSystem system;
        Particles::VortexParticleAffector* affector = system.addComponent<Particles::VortexParticleAffector>(group);
        if (!affector)
        {
            state.SkipWithError("no affector");
            return;
        }
        affector->m_transform = SwirlTransform();
        affector->m_affectorRadius = 4.0f;
        affector->m_velocityScale = 2.0f;
        // The result of the pass is kept while the frame is ended. glFinish then waits for the
        // GPU, without which the loop would time little more than the issuing of commands.
        const auto frame = [&] {
            const ErrorCode code = affector->affect(scene, 1.0f / 24.0f);
            EndBenchmarkFrame(*Application::GetInstance());
            glFinish();
            return code;
        };
        // One pass before the timing builds the kernel.
        if (frame() != ERROR_CODE_NONE)
        {
            state.SkipWithError("the pass failed");
            return;
        }
        for (auto _ : state)
            frame();
        state.SetItemsProcessed(int64(state.iterations()) * count);
        // The affector goes before the buffers of the group it was added to, and its pointer must
        // not be used afterwards.
        system.clear();
        buffers->destroy();
    }

    void CpuAffectVortex(benchmark::State& state, uint count)
    {
        const Cloud cloud(count);
        std::vector<glm::vec4> velocities(count);
        const glm::mat4 transform = SwirlTransform();
        const glm::mat4 inverse = glm::inverse(transform);
        // Taking the upper 3x3 part drops the translation, which must not act on directions.
        const glm::mat3 linear(transform);
        const glm::vec3 origin(transform[3]);
        const float radius = 4.0f;
        // The factor 2 is the m_velocityScale given to the affector. The product, 0.5, is the
        // greatest speed the swirl can add.
        const float scale = 2.0f * 0.25f;
        for (auto _ : state)
        {
            for (uint i = 0; i < count; ++i)
            {
                const glm::vec3 position(cloud.positions[i]);
                const float t = std::clamp(cloud.ages[i] / cloud.lives[i], 0.0f, 1.0f);
                const glm::vec2 c01 = glm::unpackHalf2x16(cloud.coefficients[i].x);
                const glm::vec2 c23 = glm::unpackHalf2x16(cloud.coefficients[i].y);
                const float s = 1.0f - t;
                // A cubic Bezier curve over the share of life used up. It starts at 1.0 and ends
                // at 0.2; at t = 0.5 it gives 0.125 + 0.3 + 0.1875 + 0.025, about 0.64.
                const float curve = s * s * s * c01.x + 3.0f * s * s * t * c01.y + 3.0f * s * t * t * c23.x +
                                    t * t * t * c23.y;
                glm::vec3 velocity = glm::vec3(cloud.initialVelocities[i]) * curve;
                const glm::vec3 local(inverse * glm::vec4(position, 1.0f));
                // Stands at right angles to the local y axis and to the particle's offset from it:
                // a particle at local (1, 0, 0) is pushed towards (0, 0, -1). Its length is the
                // distance from the axis.
                const glm::vec3 tangent(local.z, 0.0f, -local.x);
                const float length = glm::length(tangent);
                // On the axis there is no direction to swirl in, and dividing by the zero length
                // would give NaN. Such a particle keeps its natural velocity.
                if (length > 0.0f)
                {
                    const glm::vec3 world = linear * (tangent / length);
                    // Measured in world space from the swirl's centre, not in its stretched space.
                    // A distance of 1 with radius 4 gives 0.75 and a speed of 0.375; from 4
                    // outwards nothing is added.
                    const float falloff = std::clamp(1.0f - glm::distance(position, origin) / radius, 0.0f, 1.0f);
                    // The stretch in linear changes the tangent's length, so it is normalised
                    // again and the speed depends on scale and falloff alone.
                    velocity += scale * falloff * glm::normalize(world);
                }
                velocities[i] = glm::vec4(velocity, cloud.ages[i]);
            }
            benchmark::DoNotOptimize(velocities.data());
        }
        state.SetItemsProcessed(int64(state.iterations()) * count);
    }

    // The initialiser of this constant makes the registration call when the program's static
    // objects are set up, so no other code has to call it.
    const bool s_registered = RegisterSizedContenders(
        {
            {"Affection/GpuAffectVortex", GpuAffectVortex},
            {"Affection/CpuAffectVortex", CpuAffectVortex},
        },
        {10000u, 100000u, 1000000u});
} // namespace
