#pragma once

#include "System/ComponentBase.h"

namespace Compositing
{
    class CompositingSystem;

    // A compositing component of the whole frame rather than of one camera's chain. Its owner
    // never deletes it: it marks it for release, and the system's next deferred pass removes it.
    class SceneComponentBase : public System::ComponentBase
    {
    public:
        SceneComponentBase(const TypeRecord* typeRecord, CompositingSystem* system, uint index)
            : ComponentBase(typeRecord)
            , m_index(index)
            , m_system(system)
        {
        }

        // The position in the system's list of scene-wide components.
        uint m_index;
        CompositingSystem* m_system;
        uint8 m_releaseFlag = 0;
    };

    // Temporal anti-aliasing of the frame.
    class TAA : public SceneComponentBase
    {
    public:
        static constexpr float DEFAULT_SHARPEN_AMOUNT = 0.4f;

        TAA(CompositingSystem* system, uint index);

        // Handed to the post-processing pass as max(0, amount).
        float m_sharpenAmount = DEFAULT_SHARPEN_AMOUNT;
    };
}

REFLECT_TYPE(Compositing::SceneComponentBase, "Compositing::SceneComponentBase");
REFLECT_TYPE(Compositing::TAA, "Compositing::TAA");
