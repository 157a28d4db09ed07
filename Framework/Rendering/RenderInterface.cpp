/*
 * Holds the render state that the next draw or dispatch uses, and lets a pass set it aside and
 * bring it back. The installed state and its switches stay out of the copy, because they describe
 * what GL holds.
 */
#include "Rendering/RenderInterface.h"

namespace Rendering::RenderInterface
{
    Program* s_program = nullptr;
    GraphicsPipelineState* s_graphicsPipelineState = nullptr;
    ComputePipelineState* s_computePipelineState = nullptr;
    Camera s_camera;
    glm::vec2 s_jitter{0.0f, 0.0f};
    uint8 s_doubleSided = 0;
    uint8 s_wireframe = 0;
    const GraphicsPipelineState* s_installedGraphicsPipelineState = nullptr;
    uint s_installedSwitchCombination = 0;

    void SaveState(SavedState& state)
    {
        state.m_camera = s_camera;
        // The copy gives up the id; RestoreState takes it from the current camera instead.
        state.m_camera.m_id = ObjectBase::NO_ID;
        state.m_program = s_program;
        state.m_computePipelineState = s_computePipelineState;
        state.m_graphicsPipelineState = s_graphicsPipelineState;
    }

    void RestoreState(const SavedState& state)
    {
        // Only the camera's values go back; the current camera keeps its own header.
        const uint id = s_camera.m_id;
        s_camera = state.m_camera;
        s_camera.m_id = id;
        s_program = state.m_program;
        s_computePipelineState = state.m_computePipelineState;
        s_graphicsPipelineState = state.m_graphicsPipelineState;
    }
} // namespace Rendering::RenderInterface
