#pragma once

#include "Procedurals/Bindings.h"
#include "Runtime/Node.h"

#include <string>

namespace Compositing
{
    class CompositingSystem;
    class TAA;
}

namespace Runtime
{
    namespace Internal
    {
        class CodeNodeCommon;
    }

    // The unique node of each layer. It carries the frame-wide rendering settings; the frame
    // update applies those of one root node per frame.
    class RootNode : public NodeBase
    {
    public:
        static constexpr uint MAX_LIGHT_COUNT_PER_TILE = 512;
        static constexpr uint MIN_PHOTON_COUNT_PER_PIXEL = 1;
        static constexpr uint MAX_PHOTON_COUNT_PER_PIXEL = 1024;

        RootNode();
        // Gives up the node's TAA component.
        ~RootNode();

        // Pushes the settings into the compositing system, the present flags, the renderer and
        // the lighting system.
        void applySettings(APIBase& api);
        // Marks the TAA component for release and forgets it and the compositing system.
        void releaseTAA();

        bool m_useTAA = true;
        bool m_useFXAA = false;
        bool m_useColorDither = true;
        bool m_hasZBins = true;
        bool m_hasDepthBounds = true;
        uint m_maxLightCountPerTile = 256;
        uint m_maxPhotonCountPerPixel = 256;
        Compositing::CompositingSystem* m_compositingSystem = nullptr;
        Compositing::TAA* m_taa = nullptr;
    };

    // A piece of JavaScript for CPU-side scripting: keeps its script object, the script text in
    // force and its bindings' parameter table current. It does not run the script.
    class LogicNode : public NodeBase
    {
    public:
        LogicNode();
        ~LogicNode();

        void update(APIBase& api) override;

        AssetRef<ASSET_TYPE_SCRIPT> m_script;
        std::string m_scriptText;
        Procedurals::Internal::Bindings m_scriptParameters;
        // On the heap; null when it could not be made.
        Internal::CodeNodeCommon* m_common = nullptr;
    };
}

REFLECT_TYPE(Runtime::RootNode, "Runtime::RootNode");
REFLECT_TYPE(Runtime::LogicNode, "Runtime::LogicNode");
