#pragma once

#include "Error.h"
#include "Scene.h"

#include <glm/vec2.hpp>

namespace Rendering
{
    class Program;
    class ComputePipelineState;
    class GraphicsPipelineState;

    // The current render state of the process: what the next draw or dispatch uses. Main thread
    // only.
    namespace RenderInterface
    {
        extern Program* s_program;
        extern GraphicsPipelineState* s_graphicsPipelineState;
        extern ComputePipelineState* s_computePipelineState;
        // Passes overwrite the camera for their work and restore it afterwards.
        extern Camera s_camera;
        // The frame's sub-pixel offsets, applied to cameras that ask for jitter.
        extern glm::vec2 s_jitter;
        // Set per drawn material that is double-sided; lets states turn back-face culling off.
        extern uint8 s_doubleSided;
        // Debug switch that lets states draw filled polygons as lines.
        extern uint8 s_wireframe;

        // What installation last put into GL, and with which switches (2 x wireframe +
        // double-sided).
        extern const GraphicsPipelineState* s_installedGraphicsPipelineState;
        extern uint s_installedSwitchCombination;

        struct SavedState
        {
            Camera m_camera;
            Program* m_program = nullptr;
            ComputePipelineState* m_computePipelineState = nullptr;
            GraphicsPipelineState* m_graphicsPipelineState = nullptr;
        };

        // Every pass saves at its start and restores on each way out, so that passes nest.
        void SaveState(SavedState& state);
        void RestoreState(const SavedState& state);

        // Installs s_graphicsPipelineState against the shadow of the GL state.
        ErrorCode InstallGraphicsPipelineState();
        // Forgets the installed state, so that the next installation applies every field, and
        // returns drawing to the window.
        void ForgetInstalledGraphicsPipelineState();
    } // namespace RenderInterface
} // namespace Rendering
