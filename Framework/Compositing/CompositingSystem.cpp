#include "Compositing/CompositingSystem.h"

#include "Compositing/TAA.h"


namespace Compositing
{
    TAA::TAA(CompositingSystem* system, uint index)
        : SceneComponentBase(&TypeRecordOf<TAA>(), system, index)
    {
    }

    CompositingSystem::CompositingSystem() : SystemBase(&TypeRecordOf<CompositingSystem>())
    {
    }

    ErrorCode CompositingSystem::update(Scene&, float)
    {
        return ReturnSuccess();
    }

    ErrorCode CompositingSystem::drawDeferred(Scene&)
    {
        m_sceneComponents.releaseIf(
            [](System::ComponentBase* component) { return static_cast<SceneComponentBase*>(component)->m_releaseFlag; });
        // Released entries were replaced by the last ones: each component learns its place again.
        for (uint i = 0; i < m_sceneComponents.m_count; ++i)
            static_cast<SceneComponentBase*>(m_sceneComponents.m_entries[i].m_component)->m_index = i;
        return ERROR_CODE_NONE;
    }

    void CompositingSystem::clear()
    {
        m_sceneComponents.clear();
    }
}
