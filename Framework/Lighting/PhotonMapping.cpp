#include "Lighting/PhotonMapping.h"

namespace Lighting
{
    PhotonMapping::PhotonMapping(const ObjectRef<Light>& light, LightingSystem* system)
        : LightComponentBase(&TypeRecordOf<PhotonMapping>(), light, system)
    {
    }

    PhotonMapping::~PhotonMapping() = default;

    // PLACEHOLDER: the photon passes land with the photon-mapping kernels.
    ErrorCode PhotonMapping::update(Scene&)
    {
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER: the photon passes land with the photon-mapping kernels.
    ErrorCode PhotonMapping::preDraw(Scene&)
    {
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER: the debug views land with the photon-mapping kernels.
    ErrorCode PhotonMapping::postProcess(Scene&)
    {
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER: the shared resources land with the photon-mapping kernels.
    ErrorCode PhotonMapping::ensureResourcesAreAllocated()
    {
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER: the gather lands with the photon-mapping kernels.
    ErrorCode PhotonMapping::Resolve(Rendering::BufferBase&, Rendering::BufferBase&)
    {
        return ERROR_CODE_NONE;
    }

    // PLACEHOLDER: the shared resources land with the photon-mapping kernels.
    ErrorCode PhotonMapping::Clear()
    {
        return ERROR_CODE_NONE;
    }
}
