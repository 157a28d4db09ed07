/*
 * Implements two nodes that belong to no node system: one pushes frame-wide rendering settings,
 * the other keeps a script's text and parameters current. The constructors register the editable
 * properties with their help texts, groups and limits, but no setting reaches the renderer until
 * applySettings runs. That call creates or gives up the TAA component to match its switch, then
 * overwrites the present flags and some static and global values, so the last root node applied
 * decides those. The script node leaves the work to a helper object on the heap and copies the
 * helper's results into its own members on each update.
 */
#include "Runtime/CoreNodes.h"

#include "Compositing/CompositingSystem.h"
#include "Compositing/TAA.h"
#include "Lighting/LightingSystem.h"
#include "Rendering/GeometryBuffer.h"
#include "Runtime/Internal/CodeNodeCommon.h"
#include "Runtime/Runtime.h"

#include <algorithm>
#include <new>

namespace Runtime
{
    namespace
    {
        // The help texts carry their own line breaks as \r\n; the adjacent literals join into one
        // string, so a break has to be written out where one is wanted.
        constexpr const char* ROOT_HELP =
            "The root node represents the unique node that is created for each layer.\r\n\r\nAll nodes must be "
            "somehow connected (sometimes through other nodes)\r\nto the root node to be actually active and "
            "visible.\r\n\r\nIt can also be used to set the general properties of that layer.";
        constexpr const char* USE_TAA_HELP =
            "Whether to use temporal anti-aliasing, a.k.a. TAA.\r\n\r\nTAA works out by re-using the samples from "
            "the previous frame\r\nvia a technique called temporal reprojection.\r\nA motion vector is calculated "
            "for each pixel on screen in order to\r\nestimate where they were in the previous render.\r\n\r\nMotion "
            "vectors cannot always be calculated accurately however\r\nlike for instance for particle systems, "
            "procedural animation, etc.,\r\nwhich can lead to visual artifacts when using TAA.";
        constexpr const char* USE_FXAA_HELP =
            "Whether to use fast approximate anti-aliasing, a.k.a. FXAA.\r\n\r\nFXAA works out as a post-processing "
            "step on the final image.\r\nIt analyses the local contrast of each pixel's neighborhood to\r\ndetect "
            "sharp/aliased edges.\r\nDoing so, it also blends the visited neighbors to approximate\r\nanti-aliasing."
            "\r\n\r\nThis technique is fast and can provide good results but often\r\noverly blurs the image and "
            "provides poor temporal stability.";
        constexpr const char* USE_COLOR_DITHER_HELP =
            "Whether to dither the quantized colors to prevent banding.\r\n\r\nThis post-processing step avoids an "
            "artifact called color banding\r\nthat is introduced when quantizing the image colors to 24 bits.\r\n\r\n"
            "All lighting in SarnuEngine is performed at a precision of 16 bits\r\nper channel, which enables HDR "
            "rendering and smooth gradients.\r\nHowever when sending the image to the screen, colors need to be\r\n"
            "quantized, which can introduce some harsh color transitions that\r\nare generally referred to as "
            "banding.\r\n\r\nThis dither step introduces triangular noise in the image in order\r\nto prevent this "
            "artifact.";
        constexpr const char* HAS_Z_BINS_HELP =
            "Whether to enable the Z-binning technique for light culling.\r\n\r\nThis is particularly useful to "
            "complement the depth bounds based\r\nculling for scenes with important geometry discontinuities "
            "(foliage,\r\ncolumns, grids, etc.).";
        constexpr const char* HAS_DEPTH_BOUNDS_HELP =
            "Whether to enable depth bounds for light culling.\r\n\r\nThis technique works out by calculating the "
            "min. and max. depth\r\nvalues for every 16x16 tile on screen.\r\n\r\nThis information is then used for "
            "precise per-pixel light selection.";
        constexpr const char* MAX_LIGHT_COUNT_HELP =
            "The maximum number of lights that can be stored in a tile.\r\n\r\nReducing that number will save some "
            "amounts of memory but\r\nsome tiles could end up \"saturated\" if there are too many lights\r\nto "
            "process in the scene.\r\n\r\nLook out for the flickering tiling artefacts that occur in this case.";
        constexpr const char* MAX_PHOTON_COUNT_HELP =
            "The maximum number of photons to be evaluated per pixel.\r\n\r\nHigher photon counts give higher "
            "quality images that are more\r\ntemporally stable.\r\nLower photon counts reduce the quality of the "
            "photon-mapped\r\nglobal illumination but can improve performance.";
        constexpr const char* LOGIC_HELP =
            "The logic node represents a link to a piece of JavaScript code for\r\nCPU-side scripting.\r\n\r\nIt is "
            "possible to connect one or multiple nodes as input of a logic\r\nnode whose data will then be available "
            "to the script for tweaking.";

        // Shared by the Z-bin, depth-bounds and light-count properties, so that all three are
        // described under the same group name.
        constexpr const char* LIGHT_CULLING_GROUP = "Light culling";
        constexpr const char* PHOTON_MAPPING_GROUP = "Photon mapping";

        // Sets a flag and deletes nothing. Callers drop their pointer straight afterwards, so that
        // a component given up is not used again through the node. Null is accepted, which lets
        // them call it without knowing whether a component was made.
        void MarkForRelease(Compositing::TAA* taa)
        {
            if (taa)
                taa->m_releaseFlag = 1;
        }
    }

    RootNode::RootNode()
        : NodeBase(&TypeRecordOf<RootNode>(), NODE_KIND_ROOT, NODE_SYSTEM_NONE)
    {
        m_displayName = "Root";
        m_description = ROOT_HELP;
        Describe(*this, registerProperty("m_useTAA", &m_useTAA), USE_TAA_HELP);
        Describe(*this, registerProperty("m_useFXAA", &m_useFXAA), USE_FXAA_HELP);
        Describe(*this, registerProperty("m_useColorDither", &m_useColorDither), USE_COLOR_DITHER_HELP);
        Describe(*this, registerProperty("m_hasZBins", &m_hasZBins), HAS_Z_BINS_HELP, LIGHT_CULLING_GROUP);
        Describe(*this, registerProperty("m_hasDepthBounds", &m_hasDepthBounds), HAS_DEPTH_BOUNDS_HELP,
                 LIGHT_CULLING_GROUP);
        NodeProperty& lights =
            Describe(*this, registerProperty("m_maxLightCountPerTile, 0, 512", &m_maxLightCountPerTile),
                     MAX_LIGHT_COUNT_HELP, LIGHT_CULLING_GROUP);
        // The limits use the constants that applySettings clamps with, while the registered string
        // repeats 0 and 512 as text; a change to the limit has to be made in both places.
        lights.m_uintMin = 0;
        lights.m_uintMax = MAX_LIGHT_COUNT_PER_TILE;
        NodeProperty& photons =
            Describe(*this, registerProperty("m_maxPhotonCountPerPixel, 1, 1024", &m_maxPhotonCountPerPixel),
                     MAX_PHOTON_COUNT_HELP, PHOTON_MAPPING_GROUP);
        // Unlike the light count, the lower limit here is 1, so a stored 0 is raised rather than
        // kept.
        photons.m_uintMin = MIN_PHOTON_COUNT_PER_PIXEL;
        photons.m_uintMax = MAX_PHOTON_COUNT_PER_PIXEL;
    }

    RootNode::~RootNode()
    {
        releaseTAA();
    }

    void RootNode::releaseTAA()
    {
        // A null system means applySettings has not run since construction or the last release. As
        // the component is made only there, after the system is stored, there is nothing to give
        // up, and calling this twice is harmless.
        if (!m_compositingSystem)
            return;
        MarkForRelease(m_taa);
        m_taa = nullptr;
        m_compositingSystem = nullptr;
    }

    void RootNode::applySettings(APIBase& api)
    {
        Compositing::CompositingSystem& system = api.m_compositingSystem;
        // The held component came from the system of an earlier call. It is given up here, and
        // with TAA still on, the code below requests a new one from the current system.
        if (m_compositingSystem && m_compositingSystem != &system)
        {
            MarkForRelease(m_taa);
            m_taa = nullptr;
        }
        // Stored before the component is made, because releaseTAA does nothing while this pointer
        // is null.
        m_compositingSystem = &system;

        if (m_useTAA)
        {
            // One component is kept across calls. If addComponent returns null, the member stays
            // null and the next call asks again.
            if (!m_taa)
                m_taa = system.addComponent<Compositing::TAA>();
        }
        else if (m_taa)
        {
            // Forgetting the pointer makes a later switch back to TAA create a new component
            // instead of keeping the one marked for release.
            MarkForRelease(m_taa);
            m_taa = nullptr;
        }

        // Bit 0 is FXAA and bit 1 is dithering; the other bits are preserved. With flags 5, FXAA
        // off and dithering on, clearing the low two bits gives 4 and the result is 6.
        api.m_presentFlags = (api.m_presentFlags & ~3u) | (m_useFXAA ? 1u : 0u) | (m_useColorDither ? 2u : 0u);

        using Rendering::GeometryBuffer;
        GeometryBuffer::s_hasZBins = m_hasZBins ? 1 : 0;
        GeometryBuffer::s_hasDepthBounds = m_hasDepthBounds ? 1 : 0;
        // Both counts size GPU buffers and come from the project file as written: they are
        // kept within the limits of their properties.
        const uint lightCount = std::min(m_maxLightCountPerTile, MAX_LIGHT_COUNT_PER_TILE);
        // The tile allocation flag is raised only when the clamped count differs from the current
        // one. A stored 600 becomes 512, and if 512 is already in force, nothing is flagged.
        if (lightCount != GeometryBuffer::s_maxLightCountPerTile)
        {
            GeometryBuffer::s_allocFlags |= GeometryBuffer::ALLOC_FLAG_TILES;
            GeometryBuffer::s_maxLightCountPerTile = lightCount;
        }
        // A stored 0 becomes 1 and 5000 becomes 1024. The value is written on every call, with no
        // allocation flag.
        g_maxPhotonCountPerPixel =
            std::clamp(m_maxPhotonCountPerPixel, MIN_PHOTON_COUNT_PER_PIXEL, MAX_PHOTON_COUNT_PER_PIXEL);
    }

    LogicNode::LogicNode()
        : NodeBase(&TypeRecordOf<LogicNode>(), NODE_KIND_LOGIC, NODE_SYSTEM_NONE)
    {
        m_displayName = "Logic";
        m_description = LOGIC_HELP;
        Describe(*this, registerProperty("m_script", &m_script), "The script asset to be used.");
        // The helper adds its own properties to this node. If the allocation fails, the node still
        // has its script property, and update does nothing.
        if (void* memory = Memory::Allocate(sizeof(Internal::CodeNodeCommon)))
        {
            m_common = new (memory) Internal::CodeNodeCommon();
            m_common->registerProperties(*this);
        }
    }

    LogicNode::~LogicNode()
    {
        if (m_common)
        {
            // The object was built by placement new in memory from Memory::Allocate, so its
            // destructor is called by hand before the memory is freed.
            m_common->~CodeNodeCommon();
            Memory::Free(m_common);
            m_common = nullptr;
        }
    }

    void LogicNode::update(APIBase& api)
    {
        if (!m_common)
            return;
        // The script is brought up to date first, since the text and the parameters read below
        // come from the helper.
        m_common->updateScript(api, m_script);
        const std::string* source = m_common->getSource();
        // The text is copied into the node; a null source empties it, so no text of an earlier
        // script remains.
        if (source)
            m_scriptText = *source;
        else
            m_scriptText.clear();
        m_common->writeParameters(m_scriptParameters, 0);
    }

    // Both node types are created and destroyed by the node factory.
    const NodeTypeRegistration<RootNode> g_rootNodeRegistration;
    const NodeTypeRegistration<LogicNode> g_logicNodeRegistration;
}
