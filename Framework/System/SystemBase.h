#pragma once

#include "Error.h"
#include "TypeRecord.h"

class Scene;

namespace Cloning
{
    class CloningSystem;
}

namespace Compositing
{
    class CompositingSystem;
}

// The shared bodies of default virtual slots: one for slots that return a code, one for the rest.
ErrorCode ReturnSuccess();
void DoNothing();

namespace System
{
    // Base of the engine's systems. A system is on g_systemList from its construction to its
    // destruction, so that tear-down can clear every system without knowing their kinds.
    class SystemBase
    {
    public:
        // typeRecord: the concrete system's record.
        explicit SystemBase(const TypeRecord* typeRecord);
        SystemBase(const SystemBase&) = delete;
        SystemBase& operator=(const SystemBase&) = delete;
        virtual ~SystemBase();

        virtual ErrorCode update(Scene& scene, float elapsedTime) = 0;
        virtual ErrorCode preDraw(Scene& scene);
        virtual ErrorCode drawDeferred(Scene& scene);
        virtual ErrorCode postProcess(Scene& scene);
        virtual void clear();

        const TypeRecord* m_typeRecord;
        // Set by the runtime object after it has built its systems; null until then.
        Cloning::CloningSystem* m_cloningSystem = nullptr;
        Compositing::CompositingSystem* m_compositingSystem = nullptr;
        SystemBase* m_next = nullptr;
    };
}

// Most recently constructed system first. Changed on the main thread only.
extern System::SystemBase* g_systemList;

REFLECT_TYPE(System::SystemBase, "System::SystemBase");
