#pragma once

#include "Cloning/CloningSystem.h"
#include "Scene.h"

#include <glm/gtc/matrix_transform.hpp>

#include <vector>

namespace TestSupport
{
    inline constexpr TypeRecord OFFSET_AFFECTOR_RECORD{"OffsetAffector", HashString("OffsetAffector"), 0};

    // An affector of the tests' own: every input matrix becomes one output per offset, moved by
    // that offset in the input's frame, offsets inner. It records the sizes it was given and can
    // fail with a code.
    class OffsetAffector : public Cloning::ClonerComponentBase
    {
    public:
        OffsetAffector(const ObjectRef<Transform>& entity, Cloning::CloningSystem* system)
            : ClonerComponentBase(&OFFSET_AFFECTOR_RECORD, entity, system)
        {
        }

        ErrorCode clone(Scene&, const std::vector<glm::mat4>& in, std::vector<glm::mat4>& out) override
        {
            m_inputSizes.push_back(in.size());
            out.clear();
            for (const glm::mat4& matrix : in)
                for (const glm::vec3& offset : m_offsets)
                    out.push_back(glm::translate(matrix, offset));
            return m_failure;
        }

        std::vector<glm::vec3> m_offsets{glm::vec3(0.0f)};
        std::vector<size_t> m_inputSizes;
        ErrorCode m_failure = ERROR_CODE_NONE;
    };

    // Offsets 0, 1, 2 ... along x, `count` of them.
    inline std::vector<glm::vec3> RowOfOffsets(size_t count)
    {
        std::vector<glm::vec3> offsets(count);
        for (size_t i = 0; i < count; ++i)
            offsets[i] = glm::vec3(float(i), 0.0f, 0.0f);
        return offsets;
    }
}
