#include "Lighting/Internal/RadianceCache.h"

namespace Lighting::Internal
{
    RadianceCache::RadianceCache(LightingSystem* system)
        : m_lightingSystem(system)
        , m_lightSampling(system)
    {
    }

    RadianceCache::~RadianceCache() { destroy(); }

    // PLACEHOLDER: the radiance cache is not built yet; the rays keep whatever radiance they had.
    ErrorCode RadianceCache::resolveRadiance(Scene&, const RayDescriptor&, const std::vector<ObjectRef<Light>>&)
    {
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER: draws nothing until the radiance cache is built.
    ErrorCode RadianceCache::debugDrawRadianceCache() { return ERROR_CODE_NONE; }

    // PLACEHOLDER
    uint RadianceCache::GetCellCount(glm::uvec2) { return 16; }

    // PLACEHOLDER
    uint64_t RadianceCache::GetRadianceHashCount(glm::uvec2, bool) { return 0; }

    void RadianceCache::destroy()
    {
        for (auto& buffer : m_asyncReadbackBuffers)
            buffer.destroy();
        m_radianceHashBuffer.destroy();
        m_radianceValueBuffer.destroy();
        m_shadowRayBuffer.destroy();
        m_shadowRayCellBuffer.destroy();
        m_shadowRayIndexBuffer.destroy();
        m_shadowRayCountBuffer.destroy();
        m_shadowRayNormalBuffer.destroy();
        m_shadowRayMaterialBuffer.destroy();
        m_rayHitBuffer.destroy();
        m_lightSampling.destroy();
    }
}
