#include "Lighting/RaytracedGI.h"

namespace Lighting
{
    RaytracedGI::RaytracedGI(LightingSystem* system)
        : LightingComponentBase(&TypeRecordOf<RaytracedGI>(), system)
        , m_radianceCache(system)
    {
    }

    RaytracedGI::~RaytracedGI() = default;

    // PLACEHOLDER: the probe pipeline is not built yet; the frame keeps its image-based lighting.
    ErrorCode RaytracedGI::update(Scene&) { return ERROR_CODE_NONE; }

    // PLACEHOLDER: nothing is traced or resolved yet.
    ErrorCode RaytracedGI::preDraw(Scene&) { return ERROR_CODE_NONE; }

    // PLACEHOLDER: no debug view yet.
    ErrorCode RaytracedGI::postProcess(Scene&) { return ERROR_CODE_NONE; }

    // PLACEHOLDER
    glm::uvec2 RaytracedGI::getTileSize(glm::uvec2) const { return glm::uvec2(0); }
}
