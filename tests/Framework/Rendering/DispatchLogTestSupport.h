#pragma once

#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"

#include <GL/glew.h>
#include <glm/vec3.hpp>

#include <functional>
#include <string>
#include <vector>

namespace TestSupport
{
    // The entry names of the kernels dispatched while it lives, direct or indirect; buffer
    // clears (a kernel of their own) are left out. An observer, when set, runs just before each
    // logged dispatch, while the program's bindings are those the dispatch uses.
    class DispatchLog
    {
    public:
        DispatchLog() : m_direct(__glewDispatchCompute), m_indirect(__glewDispatchComputeIndirect)
        {
            s_entries.clear();
            s_direct = m_direct;
            s_indirect = m_indirect;
            __glewDispatchCompute = &Direct;
            __glewDispatchComputeIndirect = &Indirect;
        }
        ~DispatchLog()
        {
            __glewDispatchCompute = m_direct;
            __glewDispatchComputeIndirect = m_indirect;
            s_observer = nullptr;
        }
        DispatchLog(const DispatchLog&) = delete;
        DispatchLog& operator=(const DispatchLog&) = delete;

        static inline std::vector<std::string> s_entries;
        static inline std::function<void(const std::string& entry)> s_observer;
        // The groups of the dispatch being logged, zero for an indirect one, whose offset into the
        // bound dispatch buffer is kept instead.
        static inline glm::uvec3 s_groups{0u};
        static inline GLintptr s_indirectOffset = 0;

        // Dispatches again as the logged dispatch does, with GL's own entries, past the log.
        static void Repeat()
        {
            if (s_groups.x != 0u)
                s_direct(s_groups.x, s_groups.y, s_groups.z);
            else
                s_indirect(s_indirectOffset);
        }

    private:
        static void Note()
        {
            const Rendering::ComputePipelineState* state = Rendering::RenderInterface::s_computePipelineState;
            const std::string entry = state && state->getKernel() ? state->getKernel()->m_entryName : "?";
            if (entry == "ClearBuffer")
                return;
            s_entries.push_back(entry);
            if (s_observer)
                s_observer(entry);
        }
        static void GLAPIENTRY Direct(GLuint x, GLuint y, GLuint z)
        {
            s_groups = glm::uvec3(x, y, z);
            Note();
            s_direct(x, y, z);
        }
        static void GLAPIENTRY Indirect(GLintptr offset)
        {
            s_groups = glm::uvec3(0u);
            s_indirectOffset = offset;
            Note();
            s_indirect(offset);
        }

        static inline PFNGLDISPATCHCOMPUTEPROC s_direct = nullptr;
        static inline PFNGLDISPATCHCOMPUTEINDIRECTPROC s_indirect = nullptr;
        PFNGLDISPATCHCOMPUTEPROC m_direct;
        PFNGLDISPATCHCOMPUTEINDIRECTPROC m_indirect;
    };

    // The kernel entry names of the indirect multi-draws made while it lives. An observer, when
    // set, runs just before each logged draw, while the pipeline state and the switches are those
    // the draw uses.
    class DrawLog
    {
    public:
        DrawLog() : m_draw(__glewMultiDrawElementsIndirect)
        {
            s_entries.clear();
            s_draw = m_draw;
            __glewMultiDrawElementsIndirect = &Draw;
        }
        ~DrawLog()
        {
            __glewMultiDrawElementsIndirect = m_draw;
            s_observer = nullptr;
        }
        DrawLog(const DrawLog&) = delete;
        DrawLog& operator=(const DrawLog&) = delete;

        static inline std::vector<std::string> s_entries;
        static inline std::function<void(const std::string& entry)> s_observer;

    private:
        static void GLAPIENTRY Draw(GLenum mode, GLenum type, const void* indirect, GLsizei count, GLsizei stride)
        {
            const Rendering::GraphicsPipelineState* state = Rendering::RenderInterface::s_graphicsPipelineState;
            const std::string entry = state && state->getKernel() ? state->getKernel()->m_entryName : "?";
            s_entries.push_back(entry);
            if (s_observer)
                s_observer(entry);
            s_draw(mode, type, indirect, count, stride);
        }

        static inline PFNGLMULTIDRAWELEMENTSINDIRECTPROC s_draw = nullptr;
        PFNGLMULTIDRAWELEMENTSINDIRECTPROC m_draw;
    };
} // namespace TestSupport
