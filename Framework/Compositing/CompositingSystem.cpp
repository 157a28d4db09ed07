/*
 * Runs the compositing components of a scene, kept in two places: one list of image effects per
 * camera and one list of components for the scene as a whole. preDraw may offer the last
 * background's plain colour as a clear, and drawDeferred then draws the scene components, leaving
 * out backgrounds if that clear took place. update passes the frame through each camera's effects
 * with two scratch textures, which runChain alternates so that an out-of-place effect never reads
 * the texture it draws into. Order follows m_priority, and the camera lists are sorted in
 * postProcess, not in update.
 */
#include "Compositing/CompositingSystem.h"

#include "Compositing/BackgroundPass.h"
#include "Compositing/LensFlare.h"
#include "Internal/DebugGroup.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/TextureCache.h"
#include "System/RemoveOrphanedComponents.h"

#include <algorithm>
#include <cmath>

namespace Compositing
{
    namespace Internal
    {
        // The array's size comes from BLEND_MODE_COUNT: a mode added to the enum without a name
        // here leaves a null pointer at the end instead of a compile error.
        const char* const BLEND_MODE_NAMES[BLEND_MODE_COUNT] = {
            "Multiply",  "Screen",  "Add",        "Subtract",   "Replace", "Darken", "Lighten", "Difference",
            "Negation",  "Exclusion", "Overlay", "Hard light", "Soft light", "Dodge", "Burn",
        };
    } // namespace Internal

    namespace
    {
        // The cast is unchecked. Base has to fit the list, CameraComponentBase for the camera
        // lists and CompositeComponentBase for m_sceneComponents, and index has to be below
        // m_count.
        template <typename Base>
        Base* ComponentAt(const ComponentList& list, uint index)
        {
            return static_cast<Base*>(list.m_entries[index].m_component);
        }

        // Ascending order keys. Keys come from project files and may be NaN, which goes last, so
        // that the comparison stays a strict weak order for the sort.
        bool OrdersBefore(const ComponentEntry& a, const ComponentEntry& b)
        {
            // With one NaN, the other entry comes first; with two, neither does, so they count as
            // equal. A plain < would make NaN equal to every key, which breaks the ordering
            // std::sort requires.
            const float keyA = a.m_component->m_priority;
            const float keyB = b.m_component->m_priority;
            if (std::isnan(keyA) || std::isnan(keyB))
                return !std::isnan(keyA) && std::isnan(keyB);
            return keyA < keyB;
        }

        // std::sort is not stable, so components with equal keys have no guaranteed order among
        // themselves.
        void SortByOrderKey(ComponentList& list)
        {
            if (list.m_count > 1)
                std::sort(list.m_entries, list.m_entries + list.m_count, OrdersBefore);
        }
    } // namespace

    // The scene is looked up once, from the camera given here.
    CameraComponentBase::CameraComponentBase(const ObjectRef<Camera>& camera, CompositingSystem* system,
                                             const TypeRecord* typeRecord)
        : CompositingComponentBase(typeRecord, system)
        , m_entity(camera)
        , m_scene(Scene::FindSceneOf(camera))
    {
    }

    // The defaults of these virtual steps succeed without doing anything, so a component overrides
    // only the steps it takes part in.
    ErrorCode CameraComponentBase::composite(Scene&, Rendering::Texture2D&, Rendering::Texture2D&, float)
    {
        return ReturnSuccess();
    }

    ErrorCode CameraComponentBase::postProcess(Scene&)
    {
        return ReturnSuccess();
    }

    ErrorCode CompositeComponentBase::composite(Scene&)
    {
        return ReturnSuccess();
    }

    ErrorCode CompositeComponentBase::postProcess(Scene&)
    {
        return ReturnSuccess();
    }

    CompositingSystem::CompositingSystem() : SystemBase(&TypeRecordOf<CompositingSystem>())
    {
        // No effect draws with the lens flare's program, and a static library leaves out files
        // that nothing refers to: the system refers to it so that every program is declared.
        [[maybe_unused]] const Rendering::Program* volatile lensFlareProgram = &LensFlare::s_program;
    }

    CompositingSystem::~CompositingSystem()
    {
        // Empties the lists while the system's members still exist.
        clear();
    }

    ErrorCode CompositingSystem::update(Scene& scene, float elapsedTime)
    {
        // Leaves before the scratch textures are requested when no camera has a list.
        if (m_componentLists.m_count == 0)
            return ReturnSuccess();
        const ::Internal::DebugGroupScope debugGroup("PostProcessing");
        Rendering::Texture2D& frame = Rendering::GeometryBuffer::Get(Rendering::GBUFFER_COLOR);
        // Both buffers have the frame's size, so any effect can write to either or to the frame.
        // They are requested once and reused by each camera in turn, as a chain leaves nothing in
        // them that the next one needs.
        const Rendering::ScratchTexture<Rendering::Texture2D> bufferA(frame.m_width, frame.m_height,
                                                                      Rendering::TEXEL_FORMAT_RGBA16F, 1);
        const Rendering::ScratchTexture<Rendering::Texture2D> bufferB(frame.m_width, frame.m_height,
                                                                      Rendering::TEXEL_FORMAT_RGBA16F, 1);
        // The cameras share one frame, so a later chain starts from the result of the earlier
        // ones. The first error ends the loop, and the remaining cameras are not run.
        for (uint i = 0; i < m_componentLists.m_count; ++i)
            if (const ErrorCode code = runChain(m_componentLists.m_keys[i], m_componentLists.m_data[i], scene, frame,
                                                *bufferA, *bufferB, elapsedTime))
                return code;
        return ERROR_CODE_NONE;
    }

    ErrorCode CompositingSystem::runChain(uint cameraId, ComponentList& list, Scene& scene, Rendering::Texture2D& frame,
                                          Rendering::Texture2D& bufferA, Rendering::Texture2D& bufferB,
                                          float elapsedTime)
    {
        // Enabled effects that change the image, the position among them of the last out-of-place
        // one, and how many are out of place.
        uint enabledCount = 0;
        // Stays 0 when no effect is out of place, which does no harm: it is compared only for
        // out-of-place effects.
        uint lastSeparate = 0;
        uint separateCount = 0;
        for (uint i = 0; i < list.m_count; ++i)
        {
            const CameraComponentBase* component = ComponentAt<CameraComponentBase>(list, i);
            if (!component->isEnabled() || !component->changesImage())
                continue;
            if (component->m_separateOutput)
            {
                lastSeparate = enabledCount;
                ++separateCount;
            }
            ++enabledCount;
        }
        if (enabledCount == 0)
            return ERROR_CODE_NONE;

        // A buffer the texture cache could not give is the never-created placeholder: no effect
        // may draw into it or read it, so the chain does not start and the frame keeps its image.
        // The second buffer is needed only from the third out-of-place effect on.
        const bool needsA = separateCount >= 1;
        // Three out-of-place effects go frame to A, A to B, B to frame; two go frame to A, A to
        // frame and never touch B.
        const bool needsB = separateCount >= 3;
        if ((needsA && !bufferA.getTexture()) || (needsB && !bufferB.getTexture()))
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY,
                                "The post-processing chain of camera %u has no scratch texture to work in",
                                cameraId);

        // Points to the texture holding the newest image. In-place effects leave it alone;
        // out-of-place ones move it to their target.
        Rendering::Texture2D* current = &frame;
        uint position = 0;
        for (uint i = 0; i < list.m_count; ++i)
        {
            CameraComponentBase* component = ComponentAt<CameraComponentBase>(list, i);
            // Has to be the same test as in the counting loop above, or position and lastSeparate
            // would no longer refer to the same effect.
            if (!component->isEnabled() || !component->changesImage())
                continue;
            // Taken before current moves on. For an in-place effect, input and output end up as
            // the same texture.
            Rendering::Texture2D& input = *current;
            if (component->m_separateOutput)
            {
                // The last out-of-place effect writes straight to the frame, which saves the copy
                // at the end. It cannot do so if its input is the frame itself, as with a single
                // out-of-place effect; that one goes to A. Otherwise the target alternates: five
                // such effects write A, B, A, B, frame.
                if (position == lastSeparate && current->getTexture() != frame.getTexture())
                    current = &frame;
                else if (current->getTexture() == frame.getTexture())
                    current = &bufferA;
                else if (current->getTexture() == bufferA.getTexture())
                    current = &bufferB;
                else
                    current = &bufferA;
            }
            Rendering::Texture2D& output = *current;
            // current already names the output, so an out-of-place effect has to fill it even when
            // it has little to change: later effects and the final copy read from there.
            CHECK_STEP(component->composite(scene, input, output, elapsedTime),
                       "(*it2).composite(scene, inputBuffer, outputBuffer, elapsedTime)");
            ++position;
        }
        // Happens only with exactly one out-of-place effect, whose result, along with any in-place
        // work after it, is still in A.
        if (current->getTexture() != frame.getTexture())
            Rendering::Internal::CopyTexture(*current, frame);
        return ERROR_CODE_NONE;
    }

    ErrorCode CompositingSystem::preDraw(Scene&)
    {
        // Backgrounds fill the same pixels without blending, so the last one in order is what
        // the frame shows there.
        ComponentList& list = m_sceneComponents;
        // Sorted here as well as in drawDeferred, because the choice of the last background
        // depends on the order.
        SortByOrderKey(list);
        const BackgroundPass* last = nullptr;
        for (uint i = 0; i < list.m_count; ++i)
        {
            const CompositeComponentBase* component = ComponentAt<CompositeComponentBase>(list, i);
            // Flagged components are still in the list at this point, since drawDeferred is what
            // removes them. The comparison of type records is what makes the downcast below valid.
            if (!component->m_releaseFlag && component->m_typeRecord == &TypeRecordOf<BackgroundPass>())
                last = static_cast<const BackgroundPass*>(component);
        }
        glm::vec4 color;
        // color has no value until plainColor returns true. If the last background has no plain
        // colour nothing is offered, even when an earlier one has, as the earlier one would be
        // covered anyway.
        if (last && last->plainColor(color))
        {
            Rendering::GeometryBuffer::s_backgroundClearOffered = 1;
            Rendering::GeometryBuffer::s_backgroundClearColor = color;
        }
        return ERROR_CODE_NONE;
    }

    ErrorCode CompositingSystem::drawDeferred(Scene& scene)
    {
        ComponentList& list = m_sceneComponents;
        // Flagged components are removed before the loop, so none of them draws again.
        list.releaseIf([](System::ComponentBase* component) {
            return static_cast<CompositeComponentBase*>(component)->m_releaseFlag != 0;
        });
        SortByOrderKey(list);
        const bool backgroundCleared = Rendering::GeometryBuffer::s_backgroundCleared != 0;
        for (uint i = 0; i < list.m_count; ++i)
        {
            CompositeComponentBase* component = ComponentAt<CompositeComponentBase>(list, i);
            // The clear has already put the last background's colour in place, so all backgrounds
            // are skipped, not just the last; drawing an earlier one would cover that colour.
            if (backgroundCleared && component->m_typeRecord == &TypeRecordOf<BackgroundPass>())
                continue;
            CHECK_STEP(component->composite(scene), "(*it).composite(scene)");
        }
        return ERROR_CODE_NONE;
    }

    ErrorCode CompositingSystem::postProcess(Scene& scene)
    {
        // Has to come before the loop, which reads the count and indexes the lists that this call
        // may shrink.
        System::RemoveOrphanedComponents<CameraComponentBase>(m_componentLists);
        for (uint i = 0; i < m_componentLists.m_count; ++i)
        {
            ComponentList& list = m_componentLists.m_data[i];
            // This is the sort that update relies on: runChain takes each list in the order it
            // finds it.
            SortByOrderKey(list);
            for (uint j = 0; j < list.m_count; ++j)
            {
                CameraComponentBase* component = ComponentAt<CameraComponentBase>(list, j);
                if (component->isEnabled())
                    CHECK_STEP(component->postProcess(scene), "(*it2).postProcess(scene)");
            }
        }
        // Scene components have no enabled test here; each one in the list gets the call.
        for (uint i = 0; i < m_sceneComponents.m_count; ++i)
            CHECK_STEP(ComponentAt<CompositeComponentBase>(m_sceneComponents, i)->postProcess(scene),
                       "(*it).postProcess(scene)");
        return ERROR_CODE_NONE;
    }

    void CompositingSystem::clear()
    {
        m_componentLists.clear();
        m_sceneComponents.clear();
    }
} // namespace Compositing
