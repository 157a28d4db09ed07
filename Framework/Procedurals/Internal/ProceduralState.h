#pragma once

#include "Error.h"
#include "PackedFreelist.h"
#include "Procedurals/Bindings.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Rendering/Shader.h"
#include "TypeRecord.h"

#include <string>
#include <vector>

struct Procedural;

namespace Procedurals
{
    class ProceduralComponentBase;
    class ProceduralSystem;
}

namespace Procedurals::Internal
{
    // The compile of one procedural object: this frame's components in order, and scratch
    // arrays, three entries per valid component, that only grow and live as long as the system.
    struct ProceduralState : SnippetScratch
    {
        ProceduralState();
        ProceduralState(ProceduralState&& other) noexcept;
        ProceduralState& operator=(ProceduralState&&) = delete;
        ProceduralState(const ProceduralState&) = delete;
        ~ProceduralState() = default;

        // Merges the tree of the state's components, with the components of the objects they
        // name as children, into the object's distance function "float main(in vec3 p)" and its
        // value lists. 2 for an object that does not resolve, 7 when the scratch arrays cannot
        // grow; a shader that fails to build is only logged and the old one stays.
        static ErrorCode compile(ProceduralState& state, const ProceduralSystem& system,
                                 const ObjectRef<Procedural>& object);

        const TypeRecord* m_typeRecord;
        std::vector<ProceduralComponentBase*> m_components;
        std::string m_source;
        // The merge's 64-bit buffer and volume references, before they become the object's lists.
        std::vector<uint64> m_bufferReferences;
        std::vector<uint64> m_volumeReferences;
        // The global ids of the objects on the current walk's path, the compiled object first.
        std::vector<uint> m_path;
        // Set once a walk of this object has met children that lead back onto its path.
        bool m_cycleLogged = false;
    };
}

REFLECT_TYPE(Procedurals::Internal::ProceduralState, "Procedurals::Internal::ProceduralState");
