/*
 * Hooks GLEW's pointer for indirect compute dispatches while a recorder is alive, so that tests
 * can inspect the state behind each one. Record stores a snapshot and then forwards the call, so
 * the GPU work still runs. The state is static, so only one recorder may live at a time: a nested
 * one would save Record itself as the original and recurse endlessly.
 */
#pragma once

#include "../Compositing/CompositingTestSupport.h"

#include <GL/glew.h>

#include <vector>

namespace TestSupport
{
    // Records every indirect dispatch with the program's bindings and the switches on at that
    // moment.
    class IndirectDispatchRecorder
    {
    public:
        // GLEW must already be initialised, since the pointer saved here is the one Record calls.
        IndirectDispatchRecorder()
        {
            s_passes.clear();
            s_original = __glewDispatchComputeIndirect;
            __glewDispatchComputeIndirect = &Record;
        }
        ~IndirectDispatchRecorder() { __glewDispatchComputeIndirect = s_original; }
        IndirectDispatchRecorder(const IndirectDispatchRecorder&) = delete;
        IndirectDispatchRecorder& operator=(const IndirectDispatchRecorder&) = delete;

        // Searches backwards, so the latest pass of a kernel wins. The pointer is valid only until
        // s_passes changes, as another dispatch may reallocate it.
        static const RecordedPass* Find(const char* kernel)
        {
            for (auto it = s_passes.rbegin(); it != s_passes.rend(); ++it)
                if (it->m_kernel == kernel)
                    return &*it;
            return nullptr;
        }

        static inline std::vector<RecordedPass> s_passes;

    private:
        static void GLAPIENTRY Record(GLintptr indirect)
        {
            RecordedPass pass;
            const Rendering::ComputePipelineState* state = Rendering::RenderInterface::s_computePipelineState;
            pass.m_kernel = state && state->getKernel() ? state->getKernel()->m_entryName : "no kernel";
            pass.m_program = Rendering::RenderInterface::s_program;
            // The bindings are copied by value, so rebinding after the dispatch leaves the record
            // unchanged.
            if (pass.m_program && pass.m_program->m_bindings)
                pass.m_bindings.assign(pass.m_program->m_bindings, pass.m_program->m_bindings + pass.m_program->m_count);
            for (Rendering::ContextSwitch* contextSwitch = Rendering::ContextSwitch::GetHead(); contextSwitch;
                 contextSwitch = contextSwitch->m_next)
                if (contextSwitch->m_enabled)
                    pass.m_switches.emplace_back(contextSwitch->m_name);
            s_passes.push_back(std::move(pass));
            s_original(indirect);
        }

        static inline PFNGLDISPATCHCOMPUTEINDIRECTPROC s_original = nullptr;
    };
}
