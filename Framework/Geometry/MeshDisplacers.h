#pragma once

#include "Geometry/MeshComponentBase.h"
#include "Procedurals/Bindings.h"
#include "Rendering/Program.h"
#include "Rendering/Shader.h"

#include <string>

namespace Geometry
{
    // Cuts its mesh out per pixel while it is drawn: it supplies the parameters of one function
    // of the mesh's dissolve shader, which the geometry system assembles from all dissolve
    // displacers of the mesh. No vertex moves.
    class DissolveMeshDisplacer : public MeshDisplacerBase
    {
    public:
        // Where the dissolve's texture coordinate comes from; any other value gives (0, 0, 0).
        enum DissolveMode : uint
        {
            DISSOLVE_MODE_LOCAL_POSITION = 0,
            DISSOLVE_MODE_VIEW_POSITION = 1,
            DISSOLVE_MODE_WORLD_POSITION = 2,
            DISSOLVE_MODE_NORMAL = 3,
            DISSOLVE_MODE_UV = 4,
            DISSOLVE_MODE_SCREEN = 5,
        };

        // How the transformed coordinate is folded into [0, 1]; any other value gives (0, 0, 0).
        enum DissolveWrapMode : uint
        {
            DISSOLVE_WRAP_MODE_CLAMP = 0,
            DISSOLVE_WRAP_MODE_REPEAT = 1,
            DISSOLVE_WRAP_MODE_MIRROR = 2,
        };

        // "Transform1" to "Transform3", then "Params".
        static constexpr uint PARAMETER_COUNT = 4;

        DissolveMeshDisplacer(const ObjectRef<Mesh>& entity, GeometrySystem* system);
        ~DissolveMeshDisplacer() override;

        // Writes the parameter values; they reach the GPU through the mesh's dissolve shader,
        // assembled later in the same update. Always succeeds.
        ErrorCode displace(Scene& scene) override;

        // One of the fifteen blend modes, "Multiply" (0) to "Burn" (14).
        uint m_blendMode = 0;
        // The id of the node that drives the displacer: meshes whose dissolve displacers have the
        // same keys in the same order share one dissolve shader.
        uint m_dissolveKey = 0xFFFFFFFFu;
        uint m_dissolveMode = DISSOLVE_MODE_LOCAL_POSITION;
        uint m_dissolveWrapMode = DISSOLVE_WRAP_MODE_CLAMP;
        // The displacer's own function, rewritten by every assembly.
        Rendering::Shader m_shader;
        Procedurals::Internal::Bindings m_bindings;
    };

    // Moves the vertices of its mesh along their normals by the mean colour of its generator
    // chain, into dynamic storage, so that the mesh's own data stays intact.
    class NoiseMeshDisplacer : public MeshDisplacerBase
    {
    public:
        NoiseMeshDisplacer(const ObjectRef<Mesh>& entity, GeometrySystem* system);
        ~NoiseMeshDisplacer() override;

        ErrorCode displace(Scene& scene) override;

        Rendering::Shader m_shader;
        std::string m_shaderSource;
    };

    // Copies the indices and writes displaced vertices into a mesh's dynamic blocks.
    class DisplaceMeshProgram : public Rendering::ProgramDeclaration<DisplaceMeshProgram>
    {
    public:
        static constexpr const char* s_name = "DisplaceMesh";

        DisplaceMeshProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetCopyIndicesKernel();
        static const Rendering::Kernel& GetNoiseDisplaceKernel();

        uint m_indexBuffer;
        uint m_vertexBuffer;
        uint m_constantBuffer;
        uint m_proceduralMeshBuffer;
        uint m_displacementShader;
        uint m_firstIndex;
        uint m_baseVertex;
        uint m_indexCount;
        uint m_vertexCount;
        uint m_params;
    };

    // "float main(in vec3 uvw)" that gives 0: bound while only indices are copied.
    extern Rendering::Shader g_defaultDisplacementShader;
    extern DisplaceMeshProgram g_displaceMeshProgram;

    namespace Internal
    {
        // {first index, base vertex, index count, vertex count} of the geometry a pass reads.
        struct SourceMeshRange
        {
            uint m_firstIndex;
            uint m_baseVertex;
            uint m_indexCount;
            uint m_vertexCount;
        };

        // {first index, base vertex, index count, procedural stream index or -1} of the dynamic
        // blocks a pass writes.
        struct DisplacedMeshRange
        {
            uint m_firstIndex;
            uint m_baseVertex;
            uint m_indexCount;
            uint m_streamIndex;
        };

        // Copies the source's indices into the displaced range on the GPU, rebased so that they
        // address the displaced vertices. The caller's program, kernel and "Params" survive.
        ErrorCode CopyDynamicIndexStreams(const SourceMeshRange& source, const DisplacedMeshRange& displaced);

        // The size of the vertex data store's vertex block that starts at the base vertex, 0 when
        // no block starts there.
        uint FindVertexBlockSize(uint baseVertex);
    }
}

REFLECT_TYPE(Geometry::DissolveMeshDisplacer, "Geometry::DissolveMeshDisplacer");
REFLECT_TYPE(Geometry::DissolveMeshDisplacer::DissolveMode, "Geometry::DissolveMeshDisplacer::DissolveMode");
REFLECT_TYPE(Geometry::DissolveMeshDisplacer::DissolveWrapMode, "Geometry::DissolveMeshDisplacer::DissolveWrapMode");
REFLECT_TYPE(Geometry::NoiseMeshDisplacer, "Geometry::NoiseMeshDisplacer");
REFLECT_TYPE(Geometry::DisplaceMeshProgram, "Geometry::DisplaceMeshProgram");
