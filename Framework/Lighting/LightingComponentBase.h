#pragma once

#include "Scene.h"
#include "System/ComponentBase.h"

namespace Lighting
{
    class LightingSystem;

    // A lighting component that belongs to one light. Clearing m_lightRef gives it up: the
    // lighting system releases it at its next update, as it does once the light is gone.
    class LightComponentBase : public System::ComponentBase
    {
    public:
        LightComponentBase(const TypeRecord* typeRecord, const ObjectRef<Light>& light, LightingSystem* system)
            : ComponentBase(typeRecord)
            , m_lightRef(light)
            , m_lightingSystem(system)
            , m_scene(Scene::FindSceneOf(light))
        {
        }

        // The frame's steps; a step with nothing to do succeeds.
        virtual ErrorCode update(Scene&) { return ERROR_CODE_NONE; }
        virtual ErrorCode preDraw(Scene&) { return ERROR_CODE_NONE; }
        virtual ErrorCode drawDeferred(Scene&) { return ERROR_CODE_NONE; }
        virtual ErrorCode postProcess(Scene&) { return ERROR_CODE_NONE; }

        ObjectRef<Light> m_lightRef;
        LightingSystem* m_lightingSystem;
        // The scene whose light pool holds the light; null when none does.
        Scene* m_scene;
        // The node-side record that keeps the component, null for none: a block that the system
        // deleted and handed out again tells its new keeper from the old one by it.
        const void* m_owner = nullptr;
    };

    // A lighting component of the whole frame. Its node gives it up by setting m_isDestroyed;
    // the lighting system releases it at its next update.
    class LightingComponentBase : public System::ComponentBase
    {
    public:
        LightingComponentBase(const TypeRecord* typeRecord, LightingSystem* system)
            : ComponentBase(typeRecord)
            , m_lightingSystem(system)
        {
        }

        virtual ErrorCode update(Scene&) { return ERROR_CODE_NONE; }
        virtual ErrorCode preDraw(Scene&) { return ERROR_CODE_NONE; }
        virtual ErrorCode drawDeferred(Scene&) { return ERROR_CODE_NONE; }
        virtual ErrorCode postProcess(Scene&) { return ERROR_CODE_NONE; }

        LightingSystem* m_lightingSystem;
        bool m_isDestroyed = false;
        // The node that keeps the component, null for none: a block that the system deleted and
        // handed out again tells its new keeper from the old one by it.
        const void* m_owner = nullptr;
    };
}

REFLECT_TYPE(Lighting::LightComponentBase, "Lighting::LightComponentBase");
REFLECT_TYPE(Lighting::LightingComponentBase, "Lighting::LightingComponentBase");
