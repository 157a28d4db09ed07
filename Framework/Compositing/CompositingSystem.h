#pragma once

#include "System/ComponentList.h"
#include "System/SystemBase.h"

namespace Compositing
{
    // Per-camera post-processing chains and scene-wide compositing.
    // So far it holds the scene-wide components and releases the ones their owners gave up.
    class CompositingSystem : public System::SystemBase
    {
    public:
        CompositingSystem();

        ErrorCode update(Scene& scene, float elapsedTime) override;
        // Starts the deferred pass by deleting the scene-wide components marked for release.
        ErrorCode drawDeferred(Scene& scene) override;
        // Deletes every scene-wide component; their owners are gone by then.
        void clear() override;

        // Every entry holds a Compositing::SceneComponentBase.
        ComponentList m_sceneComponents;
    };
}

REFLECT_TYPE(Compositing::CompositingSystem, "Compositing::CompositingSystem");
