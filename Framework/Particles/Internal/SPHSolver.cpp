#include "Particles/Internal/SPHSolver.h"

namespace Particles::Internal
{
    SPHSolver::SPHSolver() : m_typeRecord(&TypeRecordOf<SPHSolver>()) {}

    SPHSolver::~SPHSolver() = default;

    // PLACEHOLDER: the solver is not built yet; it computes nothing.
    ErrorCode SPHSolver::solveForFluid(Scene&, ParticleBuffers&, float, uint emitterMask)
    {
        m_previousEmitterMask = emitterMask;
        return ERROR_CODE_NONE;
    }

    ErrorCode SPHSolver::debugGrid(Scene&)
    {
        return ERROR_CODE_NONE;
    }

    SPHSolver::KernelWeights SPHSolver::ComputeKernelWeights(float)
    {
        return KernelWeights{0.0f, 0.0f, 0.0f};
    }
}
