#pragma once

#include "Compositing/CompositingComponentBase.h"
#include "Memory.h"
#include "Scene.h"
#include "SparseArray.h"
#include "System/ComponentBase.h"
#include "System/ComponentList.h"
#include "System/SystemBase.h"

#include <type_traits>

namespace Rendering
{
    class Texture2D;
}

namespace Compositing
{
    namespace Internal
    {
        // How an effect's result is combined with what lies under it. Shared with the texturing,
        // generator, shading and particle-shader components; the arithmetic lives in the GPU
        // programs that receive the value.
        enum BlendMode : uint
        {
            BLEND_MODE_MULTIPLY = 0,
            BLEND_MODE_SCREEN = 1,
            BLEND_MODE_ADD = 2,
            BLEND_MODE_SUBTRACT = 3,
            BLEND_MODE_REPLACE = 4,
            BLEND_MODE_DARKEN = 5,
            BLEND_MODE_LIGHTEN = 6,
            BLEND_MODE_DIFFERENCE = 7,
            BLEND_MODE_NEGATION = 8,
            BLEND_MODE_EXCLUSION = 9,
            BLEND_MODE_OVERLAY = 10,
            BLEND_MODE_HARD_LIGHT = 11,
            BLEND_MODE_SOFT_LIGHT = 12,
            BLEND_MODE_DODGE = 13,
            BLEND_MODE_BURN = 14,
            BLEND_MODE_COUNT = 15,
        };

        // The names the blend-mode combos show, by value.
        extern const char* const BLEND_MODE_NAMES[BLEND_MODE_COUNT];
    } // namespace Internal

    // Bits of a blend-channel mask.
    enum BlendChannel : uint
    {
        BLEND_CHANNEL_RED = 1,
        BLEND_CHANNEL_GREEN = 2,
        BLEND_CHANNEL_BLUE = 4,
        BLEND_CHANNEL_ALL = 7,
    };

    class CompositingSystem;

    // An effect of one camera's post-processing chain. The camera handle is its only tie to its
    // entity: once it no longer resolves, the system deletes the component at its next
    // post-processing pass.
    class CameraComponentBase : public CompositingComponentBase
    {
    public:
        CameraComponentBase(const ObjectRef<Camera>& camera, CompositingSystem* system, const TypeRecord* typeRecord);

        // One step of the chain. An out-of-place effect reads `input` and writes a different
        // `output`; an in-place one gets the same texture twice.
        virtual ErrorCode composite(Scene& scene, Rendering::Texture2D& input, Rendering::Texture2D& output,
                                    float elapsedTime);
        // After transparent drawing, before the chain.
        virtual ErrorCode postProcess(Scene& scene);

        // Run only while the camera lives and the effect has an amount and a channel to blend.
        bool isEnabled() const { return m_entity.isValid() && m_blendAmount > 0.0f && m_blendChannels != 0; }
        // False while the effect would pass its input on as it is: the chain then leaves it out.
        virtual bool changesImage() const { return true; }
        // Lets the camera go: the system deletes the effect at its next post-processing pass.
        void release() { m_entity = ObjectRef<Camera>(); }

        ObjectRef<Camera> m_entity;
        // The node-side record that keeps the effect, null for none: a block that the system
        // deleted and handed out again tells its new keeper from the old one by it.
        const void* m_owner = nullptr;
        // The scene whose camera pool holds the camera; null when none does.
        Scene* m_scene;
        uint m_blendMode = Internal::BLEND_MODE_ADD;
        float m_blendAmount = 1.0f;
        uint m_blendChannels = BLEND_CHANNEL_ALL;
        // Set: the chain gives the effect an output texture apart from its input.
        uint8 m_separateOutput = 1;
    };

    // An effect of the whole frame, tied to no camera. Its owner never deletes it: it sets the
    // release request, and the system's next deferred pass removes and deletes it.
    class CompositeComponentBase : public CompositingComponentBase
    {
    public:
        CompositeComponentBase(const TypeRecord* typeRecord, CompositingSystem* system)
            : CompositingComponentBase(typeRecord, system)
        {
        }

        // In the deferred stage, after opaque drawing and the sky.
        virtual ErrorCode composite(Scene& scene);
        // After transparent drawing, after the camera effects' own.
        virtual ErrorCode postProcess(Scene& scene);

        uint8 m_releaseFlag = 0;
        // The node that keeps the component, null for none: a block that the system deleted and
        // handed out again tells its new keeper from the old one by it.
        const void* m_owner = nullptr;
    };

    // Owns the post-processing effects and runs them at three points of every frame: the
    // full-scene components in the deferred stage, every component's own pass after
    // transparent drawing, and each camera's chain into the frame's colour target once the
    // G-buffer frame is complete. Main thread only.
    class CompositingSystem : public System::SystemBase
    {
    public:
        static constexpr uint CAMERA_LIST_CAPACITY = 2048;

        CompositingSystem();
        ~CompositingSystem() override;

        // Runs every camera's chain into the frame's colour target.
        ErrorCode update(Scene& scene, float elapsedTime) override;
        // Offers the frame's background to the opaque stage's clear when it is a plain colour.
        ErrorCode preDraw(Scene& scene) override;
        // Deletes the released full-scene components, then composites the others in order; a
        // background that the opaque stage cleared to does not draw.
        ErrorCode drawDeferred(Scene& scene) override;
        // Deletes the camera effects whose camera is gone, orders each camera's effects and runs
        // their post-processing, then the full-scene components'.
        ErrorCode postProcess(Scene& scene) override;
        // Deletes every component; the lists keep their storage.
        void clear() override;

        // A new effect at the end of the camera's list, or null when the camera does not resolve
        // or no component can be had.
        template <typename T>
        T* addComponent(const ObjectRef<Camera>& camera);
        // A new full-scene component at the end of the list, or null when none can be had.
        template <typename T>
        T* addComponent();

        // The effects of each camera, keyed by the camera's id.
        SparseArray<ComponentList> m_componentLists{CAMERA_LIST_CAPACITY};
        ComponentList m_sceneComponents;

    private:
        ErrorCode runChain(uint cameraId, ComponentList& list, Scene& scene, Rendering::Texture2D& frame,
                           Rendering::Texture2D& bufferA, Rendering::Texture2D& bufferB, float elapsedTime);
    };

    template <typename T>
    T* CompositingSystem::addComponent(const ObjectRef<Camera>& camera)
    {
        static_assert(std::is_base_of_v<CameraComponentBase, T>, "a camera effect");
        const Camera* record = camera.resolve();
        if (!record || record->m_id == ObjectBase::NO_ID)
        {
            LOG_ONCE("Cannot attach a component to a NULL entity");
            return nullptr;
        }
        ComponentList* list = m_componentLists.find(record->m_id);
        if (!list)
            list = m_componentLists.insert(record->m_id);
        if (!list)
            return nullptr;
        T* component = FreeList<T>::Allocate(camera, this);
        if (!component)
            return nullptr;
        component->m_priority = float(list->m_count);
        if (list->append(component, &FreeList<T>::template Delete<System::ComponentBase>) != ERROR_CODE_NONE)
        {
            FreeList<T>::Delete(component);
            return nullptr;
        }
        return component;
    }

    template <typename T>
    T* CompositingSystem::addComponent()
    {
        static_assert(std::is_base_of_v<CompositeComponentBase, T>, "a full-scene component");
        T* component = FreeList<T>::Allocate(this);
        if (!component)
            return nullptr;
        component->m_priority = float(m_sceneComponents.m_count);
        if (m_sceneComponents.append(component, &FreeList<T>::template Delete<System::ComponentBase>) !=
            ERROR_CODE_NONE)
        {
            FreeList<T>::Delete(component);
            return nullptr;
        }
        return component;
    }
} // namespace Compositing

REFLECT_TYPE(Compositing::Internal::BlendMode, "Compositing::Internal::BlendMode");
REFLECT_TYPE(Compositing::CameraComponentBase, "Compositing::CameraComponentBase");
REFLECT_TYPE(Compositing::CompositeComponentBase, "Compositing::CompositeComponentBase");
REFLECT_TYPE(Compositing::CompositingSystem, "Compositing::CompositingSystem");
