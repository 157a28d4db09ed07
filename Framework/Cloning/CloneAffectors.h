#pragma once

#include "Cloning/ClonerComponents.h"
#include "Scripting/Script.h"

#include <glm/vec3.hpp>

#include <vector>

namespace Cloning
{
    // Multiplies every clone into a pattern: plain copies, a grid, a circle, or copies that each
    // carry the affector matrix once more than the one before.
    class CloneAffector : public ClonerComponentBase
    {
    public:
        enum CloningPattern : uint
        {
            CLONING_PATTERN_NONE = 0,
            CLONING_PATTERN_GRID = 1,
            CLONING_PATTERN_RADIAL = 2,
            CLONING_PATTERN_ITERATIVE = 3,
        };
        enum CloningPlane : uint
        {
            CLONING_PLANE_XY = 0,
            CLONING_PLANE_YZ = 1,
            CLONING_PLANE_XZ = 2,
        };
        // Stored and edited; no pattern reads it.
        enum GridType : uint
        {
            GRID_TYPE_BOX = 0,
            GRID_TYPE_SPHERE = 1,
        };

        CloneAffector(const ObjectRef<Transform>& entity, CloningSystem* system);

        ErrorCode clone(Scene& scene, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out) override;

        // Copies per incoming clone; out holds them input by input.
        uint64 getCopyCount() const;

        CloningPattern m_cloningPattern = CLONING_PATTERN_GRID;
        uint m_cloneCount = 6;
        GridType m_gridType = GRID_TYPE_BOX;
        glm::uvec3 m_gridCount{3u};
        glm::vec3 m_gridSize{10.0f};
        CloningPlane m_cloningPlane = CLONING_PLANE_XY;
        float m_radius = 2.0f;
    };

    // Places the clones along a curve, each at the curve's point and, optionally, turned with its
    // frame; with cloneToSpline every clone is spread into copies over a stretch of the curve.
    class SplineAffector : public ClonerComponentBase
    {
    public:
        SplineAffector(const ObjectRef<Transform>& entity, CloningSystem* system);

        ErrorCode clone(Scene& scene, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out) override;

        ObjectRef<Curve> m_spline;
        // Along the curve, in the units of the curve's length.
        float m_offset = 0.0f;
        bool m_loopAround = true;
        bool m_affectOrientation = true;
        bool m_cloneToSpline = false;
        uint m_cloneCount = 5;
        float m_cloneExtents = 0.5f;
    };

    // Turns every clone to face the centre of the box around a set of instances, clones of
    // cloned instances included.
    class LookAtAffector : public ClonerComponentBase
    {
    public:
        LookAtAffector(const ObjectRef<Transform>& entity, CloningSystem* system);

        ErrorCode clone(Scene& scene, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out) override;

        std::vector<ObjectRef<Instance>> m_targets;

    private:
        // The targets with clones in place of cloned ones; kept to reuse its storage.
        std::vector<ObjectRef<Instance>> m_gathered;
    };

    // Moves, turns and scales every clone by random amounts drawn from a seed, so that the same
    // seed and clone order give the same clones in every frame.
    class RandomizeAffector : public ClonerComponentBase
    {
    public:
        RandomizeAffector(const ObjectRef<Transform>& entity, CloningSystem* system);

        ErrorCode clone(Scene& scene, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out) override;

        uint m_seed = 0;
        glm::vec3 m_positionVariance{1.0f};
        glm::vec3 m_positionQuantize{0.0f};
        // Degrees.
        glm::vec3 m_orientationVariance{0.0f};
        glm::vec3 m_orientationQuantize{0.0f};
        glm::vec3 m_sizeVariance{0.0f};
        glm::vec3 m_sizeQuantize{0.0f};
    };

    // Runs a script once per clone, on the thread pool's workers, that may rewrite the clone's
    // 3x3 matrix "M" and translation "T"; it also sees the clone's index "ID" and the number of
    // clones "CNT".
    class CodeAffector : public ClonerComponentBase
    {
    public:
        CodeAffector(const ObjectRef<Transform>& entity, CloningSystem* system);
        ~CodeAffector() override;

        ErrorCode clone(Scene& scene, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out) override;

        // One clone's run: runs the script and writes out[i] alone.
        void cloneItem(uint i);

        Scripting::Script m_script;

    private:
        const glm::mat4* m_in = nullptr;
        glm::mat4* m_out = nullptr;
    };

    namespace Internal
    {
        // The platform's rand() spans 31 bits here; the randomize affector's draws are defined on
        // a 15-bit generator, so it has one of its own: a linear congruential generator seeded
        // like srand, giving values 0 to RANDOM_MAX.
        struct RandomGenerator
        {
            static constexpr uint RANDOM_MAX = 32767;

            explicit RandomGenerator(uint seed) : m_state(seed) {}
            uint next()
            {
                m_state = m_state * 1103515245u + 12345u;
                return (m_state >> 16) & RANDOM_MAX;
            }

            uint m_state;
        };

        // a x b, or the largest 64-bit value when that does not fit.
        uint64 SaturatingProduct(uint64 a, uint64 b);
        // How many of the wanted clone matrices an affector writes: no more than the scene has
        // room for clone transforms. A cut is logged once for the run.
        uint CapCloneCount(const Scene& scene, uint64 wanted);
    }
}

REFLECT_TYPE(Cloning::CloneAffector, "Cloning::CloneAffector");
REFLECT_TYPE(Cloning::CloneAffector::CloningPattern, "Cloning::CloneAffector::CloningPattern");
REFLECT_TYPE(Cloning::CloneAffector::CloningPlane, "Cloning::CloneAffector::CloningPlane");
REFLECT_TYPE(Cloning::CloneAffector::GridType, "Cloning::CloneAffector::GridType");
REFLECT_TYPE(Cloning::SplineAffector, "Cloning::SplineAffector");
REFLECT_TYPE(Cloning::LookAtAffector, "Cloning::LookAtAffector");
REFLECT_TYPE(Cloning::RandomizeAffector, "Cloning::RandomizeAffector");
REFLECT_TYPE(Cloning::CodeAffector, "Cloning::CodeAffector");
