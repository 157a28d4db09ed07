#include "Lighting/Internal/LightSampling.h"

namespace Lighting::Internal
{
    LightSampling::LightSampling(LightingSystem* system)
        : m_lightingSystem(system)
    {
    }

    LightSampling::~LightSampling() { destroy(); }

    // PLACEHOLDER: light sampling is not built yet; nothing is added to the rays' radiance.
    ErrorCode LightSampling::sampleLights(Scene&, const LightSamplingDescriptor&, const std::vector<ObjectRef<Light>>&)
    {
        return ERROR_CODE_NONE;
    }

    void LightSampling::destroy() { m_shadowRayHitBuffer.destroy(); }
}
