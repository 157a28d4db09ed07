#pragma once

#include "Cloning/ClonerComponents.h"
#include "SparseArray.h"
#include "System/ComponentList.h"
#include "System/SystemBase.h"

#include <atomic>

namespace Cloning
{
    // Evaluates clones and makes the scene objects they need.
    // So far it keeps the affectors that nodes attach to Transforms, without evaluating them.
    class CloningSystem : public System::SystemBase
    {
    public:
        static constexpr uint CAPACITY = 0x20000;

        CloningSystem();
        ~CloningSystem() override;

        // A new affector of type T at the end of the Transform's list, or null when the Transform
        // does not resolve (logged once per T) or T's pool is exhausted. Its order key is its
        // position.
        template <typename T>
        T* addComponent(const ObjectRef<Transform>& transform);

        // Deletes the affectors whose Transform is gone or that their node gave up.
        ErrorCode update(Scene& scene, float elapsedTime) override;
        // Deletes every affector.
        void clear() override;

        // By the global id of a Transform, its affectors.
        SparseArray<ComponentList> m_componentLists;
    };

    template <typename T>
    T* CloningSystem::addComponent(const ObjectRef<Transform>& transform)
    {
        static std::atomic<bool> s_logged{false};
        return System::AddEntityComponent<T>(m_componentLists, transform, s_logged, this);
    }
}

REFLECT_TYPE(Cloning::CloningSystem, "Cloning::CloningSystem");
