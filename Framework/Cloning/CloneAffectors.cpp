/*
 * Turns one list of clone world matrices into the next for five kinds of affector: pattern copies,
 * placement on a curve, facing a target, random variation and a script run per clone. A clone()
 * call sizes the output before taking pointers into it, then lets the thread pool fill it; random
 * variation runs on the calling thread instead. Affectors that multiply clones write them input by
 * input and stop at the scene's transform capacity. Apart from clones collapsed off a curve and
 * frames rewritten by a script, a result is the incoming matrix times the affector's own, so the
 * affector acts in each clone's frame.
 */
#include "Cloning/CloneAffectors.h"

#include "Cloning/CloningSystem.h"

#include "MatrixComposition.h"
#include "Splines/SplineSystem.h"
#include "System/GatherClones.h"
#include "ThreadPool.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_precision.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace Cloning
{
    namespace
    {
        constexpr float TWO_PI = 6.2831855f;

        glm::mat4 Translation(const glm::vec3& p)
        {
            return glm::translate(glm::mat4(1.0f), p);
        }

        // Copy k of an input's grid: k runs fastest along z, then y, then x.
        glm::vec3 GridOffset(uint64 k, const glm::u64vec3& cells, const glm::vec3& size)
        {
            // Only y and z need a modulo; x stays in range because k is below the product of the
            // three cell counts. With 3 x 3 x 3 cells and size 10, k = 5 gives index (0, 1, 2) and
            // the offset (-5, 0, 5).
            const uint64 index[3] = {k / (cells.z * cells.y), (k / cells.z) % cells.y, k % cells.z};
            glm::vec3 p;
            for (int axis = 0; axis < 3; ++axis)
            {
                // A single cell sits at the centre of its axis.
                const float f = cells[axis] < 2 ? 0.5f : float(index[axis]) / float(cells[axis] - 1);
                // Subtracting half the size centres the grid on the clone, so f = 0 and f = 1 land
                // on opposite faces and f = 0.5 gives 0.
                p[axis] = f * size[axis] - 0.5f * size[axis];
            }
            return p;
        }

        // Spaces the copies evenly on a circle around the origin. The full turn is divided by the
        // copy count, not by one less, so the last copy does not fall on the first: with 6 copies
        // and radius 2, copy 1 sits at 60 degrees, about (1, 1.73) in the plane. A single copy
        // stays at the centre.
        glm::vec3 RadialOffset(uint k, uint copies, uint plane, float radius)
        {
            const float divisor = copies < 2 ? 1.0f : float(copies);
            const float r = copies < 2 ? 0.0f : radius;
            const float t = float(k) * (TWO_PI / divisor);
            const float c = r * std::cos(t);
            const float s = r * std::sin(t);
            switch (plane)
            {
                case CloneAffector::CLONING_PLANE_XY:
                    return {c, s, 0.0f};
                case CloneAffector::CLONING_PLANE_YZ:
                    return {0.0f, c, s};
                case CloneAffector::CLONING_PLANE_XZ:
                    return {c, 0.0f, s};
                default:
                    // An unknown plane value puts every copy at the centre.
                    return glm::vec3(0.0f);
            }
        }

        // Every input writes its copies [a q, a q + q), cut at the output's end.
        struct PatternItem
        {
            const CloneAffector* m_affector;
            const glm::mat4* m_in;
            glm::mat4* m_out;
            uint64 m_copies;
            uint64 m_count;
            glm::u64vec3 m_cells;

            void item(uint a) const
            {
                const CloneAffector& affector = *m_affector;
                const uint64 first = uint64(a) * m_copies;
                // The last input served may be cut short. With 27 copies per input and room for
                // 100 outputs, input 3 writes 81 to 99 only.
                const uint64 last = std::min(first + m_copies, m_count);
                // Grid and radial offsets are multiplied on the right of this, so the affector
                // matrix moves, turns and scales the pattern as a whole.
                const glm::mat4 base = m_in[a] * affector.m_matrix;
                glm::mat4 iterated = m_in[a];
                for (uint64 o = first; o < last; ++o)
                {
                    const uint64 k = o - first;
                    switch (affector.m_cloningPattern)
                    {
                        case CloneAffector::CLONING_PATTERN_NONE:
                            // The pattern adds no offset, so all copies of an input coincide.
                            m_out[o] = base;
                            break;
                        case CloneAffector::CLONING_PATTERN_GRID:
                            m_out[o] = base * Translation(GridOffset(k, m_cells, affector.m_gridSize));
                            break;
                        case CloneAffector::CLONING_PATTERN_RADIAL:
                            m_out[o] = base * Translation(RadialOffset(uint(k), uint(m_copies), affector.m_cloningPlane,
                                                                       affector.m_radius));
                            break;
                        default:
                            // Multiplying before storing means copy k carries the affector matrix
                            // k + 1 times; even copy 0 is already one step away from the input.
                            iterated = iterated * affector.m_matrix;
                            m_out[o] = iterated;
                            break;
                    }
                }
            }
        };

        // The number of inputs whose copies reach into the first `count` outputs.
        uint InputsWritten(uint64 count, uint64 copies)
        {
            // Division rounded up: 100 outputs at 27 copies each need 4 inputs. Zero copies is
            // answered first because it would divide by zero, and it leaves the parallel loop
            // nothing to do.
            return copies == 0 ? 0 : uint(count / copies + (count % copies != 0));
        }

        // The rotation that turns -z (+z when left-handed) towards `direction` with `up` above it,
        // as a world matrix.
        glm::dmat4 FacingRotation(const glm::dvec3& direction, const glm::dvec3& up, bool leftHanded)
        {
            // With the eye at the origin the view matrix has no translation, so its inverse is a
            // pure rotation. A zero direction, or one parallel to up, makes glm normalize a zero
            // vector and yields NaN.
            const glm::dvec3 origin(0.0);
            return glm::inverse(leftHanded ? glm::lookAtLH(origin, direction, up) : glm::lookAtRH(origin, direction, up));
        }

        // Detects the result of FacingRotation for a direction that cannot be normalized, so that
        // it does not reach a clone matrix.
        bool HasNaN(const glm::dmat4& m)
        {
            for (int c = 0; c < 4; ++c)
                for (int r = 0; r < 4; ++r)
                    if (std::isnan(m[c][r]))
                        return true;
            return false;
        }

        // The copies of one input along the curve: [a b, a b + b), cut at the output's end.
        struct SplineItem
        {
            const SplineAffector* m_affector;
            const Curve* m_curve;
            const glm::mat4* m_in;
            glm::mat4* m_out;
            uint64 m_copies;
            uint64 m_count;
            // The stretch of curve that the copies cover and the distance between neighbours, both
            // in units of the curve's length. Both are 0 when an input has a single copy.
            float m_spread;
            float m_step;

            void item(uint a) const
            {
                const SplineAffector& affector = *m_affector;
                const float segments = float(m_curve->m_segments.size());
                const float length = m_curve->m_length;
                const uint64 first = uint64(a) * m_copies;
                const uint64 last = std::min(first + m_copies, m_count);
                for (uint64 o = first; o < last; ++o)
                {
                    // The copies are centred on the offset. With offset 0, spread 0.5 and 5 copies
                    // the step is 0.125, and they sit at -0.25, -0.125, 0, 0.125 and 0.25.
                    const float along = affector.m_offset - m_spread * 0.5f + float(o - first) * m_step;
                    // Converts a distance into the curve parameter, which counts segments: on a
                    // curve of length 8 with 4 segments, a distance of 2 gives u = 1. A curve
                    // without length would divide by zero, so it is sampled at its start.
                    const float u = length <= 0.0f ? 0.0f : along / length * segments;
                    // The valid range is half open, so a clone exactly at the end of the curve
                    // counts as off it. With looping on, u goes to CurveFrame as it is, even when
                    // negative or past the last segment.
                    if (!affector.m_loopAround && (u < 0.0f || u >= segments))
                    {
                        // Off the curve without looping: the clone shrinks to a point at the origin.
                        glm::mat4 collapsed(0.0f);
                        // Keeps w at 1, so that every point maps to (0, 0, 0, 1) and the matrix
                        // stays affine. The slot is still filled, which keeps the indices of the
                        // other clones unchanged.
                        collapsed[3][3] = 1.0f;
                        m_out[o] = collapsed;
                        continue;
                    }
                    glm::dvec3 position;
                    glm::dvec3 n;
                    glm::dvec3 t;
                    glm::dvec3 up;
                    Splines::CurveFrame(*m_curve, u, position, n, t, up);
                    // The affector matrix stands left of the curve position, so it also turns and
                    // scales the path itself: a scale of 2 doubles the distance of every curve
                    // point from the clone's origin.
                    glm::mat4 placed = affector.m_matrix * Translation(glm::vec3(position));
                    if (affector.m_affectOrientation)
                    {
                        // +z along the tangent for the curve's own frame (N = T x U); a mirrored
                        // frame turns -z along it instead.
                        const bool leftHanded = glm::dot(glm::cross(t, up), n) > 0.0;
                        // The rotation comes last and therefore turns the clone in place without
                        // moving it along the curve. For a tangent of +z, up of +y and n of -x the
                        // left-handed branch is taken and the rotation is the identity.
                        placed = glm::mat4(glm::dmat4(placed) * FacingRotation(t, up, leftHanded));
                    }
                    m_out[o] = m_in[a] * placed;
                }
            }
        };

        // Rotates one clone towards a common aim point. The direction runs from the incoming
        // position, before the affector matrix moves the clone, and the rotation is multiplied on
        // the right, on top of the orientation the clone already has.
        struct LookAtItem
        {
            const glm::mat4* m_in;
            glm::mat4* m_out;
            glm::mat4 m_matrix;
            glm::vec3 m_aim;

            void item(uint i) const
            {
                const glm::vec3 d = m_aim - glm::vec3(m_in[i][3]);
                // Serves only the test for vertical directions below. At the aim point it is NaN,
                // both comparisons fail, and the NaN check after FacingRotation settles the case.
                const glm::vec3 f = d / glm::length(d);
                const glm::vec3 yAxis(0.0f, 1.0f, 0.0f);
                // Straight above or below, the y axis cannot be the up vector.
                const bool vertical = glm::length(f - yAxis) < 0.001f || glm::length(f + yAxis) < 0.001f;
                const glm::dvec3 up = vertical ? glm::dvec3(1.0, 0.0, 0.0) : glm::dvec3(yAxis);
                glm::dmat4 rotation = FacingRotation(glm::dvec3(d), up, false);
                // A clone at the aim point has no direction to face.
                if (HasNaN(rotation))
                    rotation = glm::dmat4(1.0);
                m_out[i] = m_in[i] * m_matrix * glm::mat4(rotation);
            }
        };
    } // namespace

    // The builtin reports whether the multiplication wrapped. A wrapped product could look small
    // and pass the capacity check in CapCloneCount, whereas the largest value is sure to be cut
    // there.
    uint64 Internal::SaturatingProduct(uint64 a, uint64 b)
    {
        uint64 product;
        return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64>::max() : product;
    }

    // The comparison is made in 64 bits before narrowing, so the cast back to uint cannot lose
    // anything.
    uint Internal::CapCloneCount(const Scene& scene, uint64 wanted)
    {
        const uint room = scene.m_transforms.m_capacity;
        if (wanted <= room)
            return uint(wanted);
        LOG_ONCE("Warning: an affector asked for %llu clones; only the first %u are made, as many as the scene "
                 "holds transforms",
                 static_cast<unsigned long long>(wanted), room);
        return room;
    }

    // ---- Clone affector ----

    CloneAffector::CloneAffector(const ObjectRef<Transform>& entity, CloningSystem* system)
        : ClonerComponentBase(&TypeRecordOf<CloneAffector>(), entity, system)
    {
    }

    // A grid axis of 0 counts as 1 as long as another axis is set: (4, 0, 2) gives 8 copies, while
    // (0, 0, 0) gives none. The other patterns use m_cloneCount directly.
    uint64 CloneAffector::getCopyCount() const
    {
        if (m_cloningPattern != CLONING_PATTERN_GRID)
            return m_cloneCount;
        if (m_gridCount == glm::uvec3(0u))
            return 0;
        const glm::u64vec3 cells = glm::max(glm::u64vec3(m_gridCount), glm::u64vec3(1u));
        // Two 32-bit counts always fit a 64-bit product, so only the third factor can overflow.
        return Internal::SaturatingProduct(cells.x * cells.y, cells.z);
    }

    ErrorCode CloneAffector::clone(Scene& scene, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out)
    {
        out.clear();
        // A pattern value outside the enum yields an empty list, so the default case in
        // PatternItem only ever sees the iterative pattern.
        if (m_cloningPattern > CLONING_PATTERN_ITERATIVE)
            return ERROR_CODE_NONE;
        const uint64 copies = getCopyCount();
        const uint count = Internal::CapCloneCount(scene, Internal::SaturatingProduct(in.size(), copies));
        out.resize(count);
        // The cells are clamped to 1 exactly as in getCopyCount; if the two differed, GridOffset
        // would run out of its index range or divide by zero.
        PatternItem data{this, in.data(), out.data(), copies, count,
                         glm::max(glm::u64vec3(m_gridCount), glm::u64vec3(1u))};
        ThreadPool::ParallelFor(InputsWritten(count, copies), 64, &ThreadPool::ParallelForJob<&PatternItem::item>,
                                &data);
        return ERROR_CODE_NONE;
    }

    // ---- Spline affector ----

    SplineAffector::SplineAffector(const ObjectRef<Transform>& entity, CloningSystem* system)
        : ClonerComponentBase(&TypeRecordOf<SplineAffector>(), entity, system)
    {
    }

    // Without cloneToSpline each input gives one clone, and all of them are placed at the same
    // curve point, m_offset, kept apart only by their incoming matrices. With it, each input gives
    // m_cloneCount clones. A missing or empty curve leaves just the affector matrix to apply.
    ErrorCode SplineAffector::clone(Scene& scene, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out)
    {
        const Curve* curve = m_spline.resolve();
        if (!curve || curve->m_segments.empty())
        {
            Internal::TransformCloneItem::Run(in, out, m_matrix);
            return ERROR_CODE_NONE;
        }
        const uint64 copies = m_cloneToSpline ? m_cloneCount : 1;
        const uint count = Internal::CapCloneCount(scene, Internal::SaturatingProduct(in.size(), copies));
        out.resize(count);
        const float spread = copies < 2 ? 0.0f : m_cloneExtents;
        // Five copies have four gaps between them, hence the minus one. Raising the count to at
        // least 2 keeps the divisor from being 0, and the spread is 0 in that case anyway.
        const float step = spread / float(std::max<uint64>(copies, 2) - 1);
        SplineItem data{this, curve, in.data(), out.data(), copies, count, spread, step};
        ThreadPool::ParallelFor(InputsWritten(count, copies), 64, &ThreadPool::ParallelForJob<&SplineItem::item>,
                                &data);
        return ERROR_CODE_NONE;
    }

    // ---- Look-at affector ----

    LookAtAffector::LookAtAffector(const ObjectRef<Transform>& entity, CloningSystem* system)
        : ClonerComponentBase(&TypeRecordOf<LookAtAffector>(), entity, system)
    {
    }

    // Aims at the middle of one world-space box grown around all usable targets, not at the
    // average of their centres: boxes spanning 0 to 2 and 4 to 10 on an axis give 5, not 4.
    // Unlinked, hidden and meshless targets do not count, and if none is left the clones only get
    // the affector matrix.
    ErrorCode LookAtAffector::clone(Scene&, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out)
    {
        m_gathered.assign(m_targets.begin(), m_targets.end());
        if (m_system)
            System::GatherClones(*m_system, m_gathered);

        // The inverted box makes the first target replace both corners.
        glm::vec3 lower(FLT_MAX);
        glm::vec3 upper(-FLT_MAX);
        bool counted = false;
        for (const ObjectRef<Instance>& target : m_gathered)
        {
            const Instance* instance = target.resolve();
            if (!instance || (instance->m_flags & (Instance::INSTANCE_FLAG_UNLINKED | Instance::INSTANCE_FLAG_HIDDEN)))
                continue;
            const Mesh* mesh = instance->m_mesh.resolve();
            if (!mesh)
                continue;
            glm::vec3 boxMin;
            glm::vec3 boxMax;
            Scene::TransformBounds(mesh->m_boundsMin, mesh->m_boundsMax, Scene::ComputeInstanceWorldMatrix(*instance),
                                   boxMin, boxMax);
            lower = glm::min(lower, boxMin);
            upper = glm::max(upper, boxMax);
            counted = true;
        }
        if (!counted)
        {
            Internal::TransformCloneItem::Run(in, out, m_matrix);
            return ERROR_CODE_NONE;
        }

        out.resize(in.size());
        LookAtItem data{in.data(), out.data(), m_matrix, (lower + upper) * 0.5f};
        ThreadPool::ParallelFor(uint(in.size()), 64, &ThreadPool::ParallelForJob<&LookAtItem::item>, &data);
        return ERROR_CODE_NONE;
    }

    // ---- Randomize affector ----

    RandomizeAffector::RandomizeAffector(const ObjectRef<Transform>& entity, CloningSystem* system)
        : ClonerComponentBase(&TypeRecordOf<RandomizeAffector>(), entity, system)
    {
    }

    // On the calling thread: the clones draw from one generator in clone order.
    ErrorCode RandomizeAffector::clone(Scene&, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out)
    {
        // A new generator for each call is what repeats the result from frame to frame. Each clone
        // takes exactly seven draws, even where a variance is 0, so editing a variance does not
        // shift the numbers that later clones receive.
        Internal::RandomGenerator generator(m_seed);
        const auto draw = [&generator] {
            // Maps 0 to RANDOM_MAX onto -1 to 1, both ends included.
            return float(generator.next()) / float(Internal::RandomGenerator::RANDOM_MAX) * 2.0f - 1.0f;
        };
        // Rounds to the nearest multiple of the step: 0.37 with step 0.25 becomes 0.25. A step of
        // 0 turns rounding off and must not reach the division.
        const auto quantize = [](float value, float step) { return step != 0.0f ? std::round(value / step) * step : value; };

        out.resize(in.size());
        for (size_t i = 0; i < in.size(); ++i)
        {
            glm::vec3 t;
            glm::vec3 e;
            glm::vec3 s;
            // The axes are drawn z first, then y, then x. The order is part of the result:
            // changing it gives other clones for the same seed.
            for (int axis = 2; axis >= 0; --axis)
                t[axis] = draw() * m_positionVariance[axis];
            for (int axis = 2; axis >= 0; --axis)
                e[axis] = draw() * m_orientationVariance[axis];
            // One draw serves all three axes, so equal variances scale a clone uniformly.
            const float v = draw();
            for (int axis = 0; axis < 3; ++axis)
            {
                // Growth and shrinking are symmetric: +w scales by 1 + w, -w by 1 / (1 + w).
                const float w = v * m_sizeVariance[axis];
                // With w = 1 the factor is 2, with w = -1 it is 0.5. The divisor is above 1 in the
                // second branch, so the factor stays positive.
                s[axis] = w >= 0.0f ? 1.0f + w : 1.0f / (1.0f - w);
            }
            for (int axis = 0; axis < 3; ++axis)
            {
                t[axis] = quantize(t[axis], m_positionQuantize[axis]);
                e[axis] = quantize(e[axis], m_orientationQuantize[axis]);
                s[axis] = quantize(s[axis], m_sizeQuantize[axis]);
            }
            out[i] = in[i] * m_matrix * RecomposeMatrixFromComponents(t, e, s);
        }
        return ERROR_CODE_NONE;
    }

    // ---- Code affector ----

    CodeAffector::CodeAffector(const ObjectRef<Transform>& entity, CloningSystem* system)
        : ClonerComponentBase(&TypeRecordOf<CodeAffector>(), entity, system)
    {
    }

    CodeAffector::~CodeAffector()
    {
        if (m_script.m_identifier != 0)
            m_script.destroy();
        m_script.m_parameterValues.clear();
    }

    // Sets up the state that all runs share, then runs the script once per clone. The script's
    // parameters and the two list pointers must be in place before the loop starts, since the
    // workers read them without locks.
    ErrorCode CodeAffector::clone(Scene&, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out)
    {
        out.clear();
        if (in.empty())
            return ERROR_CODE_NONE;
        out.resize(in.size());
        // A changed file is read here, once, before any clone runs; the workers only run the
        // script, so one pass never mixes two texts.
        if (std::atomic_ref<uint8>(m_script.m_reloadFlag).load() != 0)
            m_script.reloadFlagged();
        Scripting::Value& count = m_script.m_parameterValues.createValueForKey("CNT");
        count.m_type = Scripting::VALUE_TYPE_NUMBER;
        count.m_data[0] = float(in.size());

        // cloneItem reaches the lists through these members, so one affector can process only one
        // pass at a time. They are reset afterwards because the lists may be resized or cleared
        // once this returns.
        m_in = in.data();
        m_out = out.data();
        // One clone per batch: a script run is expensive next to the hand-over.
        ThreadPool::ParallelFor(uint(in.size()), 1, &ThreadPool::ParallelForJob<&CodeAffector::cloneItem>, this);
        m_in = nullptr;
        m_out = nullptr;
        return ERROR_CODE_NONE;
    }

    void CodeAffector::cloneItem(uint i)
    {
        // Without a script the matrix passes through unchanged and the affector behaves like a
        // plain transform.
        glm::mat4 x = m_in[i];
        if (m_script.m_identifier != 0)
        {
            // Local to the run, so scripts on different workers do not see each other's ID, M and
            // T.
            Scripting::Value values;
            Scripting::Value& id = values.createValueForKey("ID");
            id.m_type = Scripting::VALUE_TYPE_NUMBER;
            id.m_data[0] = float(i);
            Scripting::Value& m = values.createValueForKey("M");
            m.m_type = Scripting::VALUE_TYPE_MAT3;
            for (int column = 0; column < 3; ++column)
                for (int row = 0; row < 3; ++row)
                    m.m_data[3 * column + row] = x[column][row];
            values.createValueForKey("T").setVec3(x[3]);
            // A failing script is logged by the script layer; what it left in the values holds.
            m_script.run(values);
            const Scripting::Value& matrix = values[Scripting::Value::Key("M")];
            const Scripting::Value& translation = values[Scripting::Value::Key("T")];
            // A matrix comes back from a script in row order.
            for (int column = 0; column < 3; ++column)
                x[column] = glm::vec4(matrix.m_data[column], matrix.m_data[3 + column], matrix.m_data[6 + column], 0.0f);
            // Only the translation's first three numbers are used; with w set to 1 here and to 0
            // in the columns above, the result is always affine.
            x[3] = glm::vec4(translation.m_data[0], translation.m_data[1], translation.m_data[2], 1.0f);
        }
        // The affector matrix acts in the frame the script returned.
        m_out[i] = x * m_matrix;
    }
}
