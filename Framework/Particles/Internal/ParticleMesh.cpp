#include "Particles/Internal/ParticleMesh.h"

namespace Particles::Internal
{
    // PLACEHOLDER: the gather and both scans are not built yet; nothing is gathered or scanned.
    ErrorCode GatherMeshInstances(const std::vector<ObjectRef<Instance>>&, MeshInstanceDraws& draws)
    {
        draws = MeshInstanceDraws{};
        return ERROR_CODE_NONE;
    }

    ParticleMesh::ParticleMesh() : m_typeRecord(&TypeRecordOf<ParticleMesh>()) {}

    ParticleMesh::~ParticleMesh() = default;

    ErrorCode ParticleMesh::scanInstances(const Rendering::BufferRange&)
    {
        return ERROR_CODE_NONE;
    }

    ErrorCode ParticleMesh::scanTriangles(const Rendering::RenderInstance*, const Rendering::BufferRange&,
                                          const Rendering::BufferRange&)
    {
        return ERROR_CODE_NONE;
    }
}
