#pragma once

#include "Archive.h"
#include "IdDispenser.h"
#include "Rendering/GeometryBuffer.h"
#include "Runtime/Internal/Project.h"
#include "Runtime/Node.h"
#include "Scene.h"
#include "TypeRecord.h"

#include "Cloning/CloningSystem.h"
#include "Compositing/CompositingSystem.h"
#include "Geometry/GeometrySystem.h"
#include "Lighting/LightingSystem.h"
#include "Particles/Particles.h"
#include "Procedurals/ProceduralSystem.h"
#include "Shading/ShadingSystem.h"
#include "Splines/SplineSystem.h"
#include "Texturing/TexturingSystem.h"
#include "Volumes/VolumeSystem.h"

#include <map>

class Application;

namespace Runtime
{
    // Any other value neither advances the timeline nor touches the music.
    enum PlaybackState : int
    {
        PLAYBACK_STATE_PLAYING = 0,
        PLAYBACK_STATE_PAUSED = 1,
    };

    // One loaded show: its scene, its project, the engine's systems that render it, the
    // dispensers of the project's ids and the callbacks run around loading and storing.
    class APIBase
    {
    public:
        static constexpr uint NODE_ID_CAPACITY = 32768;
        static constexpr uint ASSET_ID_CAPACITY = 8192;
        static constexpr uint LAYER_ID_CAPACITY = 512;
        static constexpr uint DEFAULT_PRESENT_FLAGS = 10;

        using CallbackFunction = void (*)(void* userData);

        // A registered callback, ordered by the function's address, then by its user data.
        struct CallbackKey
        {
            CallbackFunction m_function;
            void* m_userData;

            bool operator<(const CallbackKey& other) const
            {
                const auto function = reinterpret_cast<uintptr_t>(m_function);
                const auto otherFunction = reinterpret_cast<uintptr_t>(other.m_function);
                if (function != otherFunction)
                    return function < otherFunction;
                return reinterpret_cast<uintptr_t>(m_userData) < reinterpret_cast<uintptr_t>(other.m_userData);
            }
        };
        using LoadingCallback = CallbackKey;
        using StoringCallback = CallbackKey;
        // Each key with the number of its registrations.
        using CallbackMap =
            std::map<CallbackKey, uint, std::less<CallbackKey>, FreeListAllocator<std::pair<const CallbackKey, uint>>>;
        // Layer id to the order in which the last update activated it.
        using ActiveLayerMap = std::map<uint, int, std::less<uint>, FreeListAllocator<std::pair<const uint, int>>>;

        // Touches neither the GPU, the window nor the audio device: runtime objects are built
        // before main.
        explicit APIBase(const TypeRecord* typeRecord);
        virtual ~APIBase();
        APIBase(const APIBase&) = delete;
        APIBase& operator=(const APIBase&) = delete;

        // Empties the project, the scene and the systems; every id of the project goes back to
        // its dispenser. Harmless on an empty object.
        virtual void unload();
        // The project reader alone: the ids to claim or give back stay in the remap maps.
        virtual ErrorCode loadFromArchive(Archive& archive);
        virtual ErrorCode storeToArchive(Archive& archive);

        // Unloads, makes the file's folder the working folder and loads the file; on success the
        // show plays from its start frame.
        ErrorCode loadFromFile(const char* path);
        // Gives back the ids that the last read dropped and claims the ids it added, in
        // ascending order; false when some id could not be claimed. The maps are empty after.
        bool remapResourceIds();

        bool registerLoadingCallback(CallbackFunction callback, void* userData);
        bool unregisterLoadingCallback(CallbackFunction callback, void* userData);
        bool registerStoringCallback(CallbackFunction callback, void* userData);
        // False when the callback is not registered.
        bool unregisterStoringCallback(CallbackFunction callback, void* userData);

        // Bound to the window's minimise event: the music stops, and the next playing update
        // starts the track again at the current frame.
        static ErrorCode MinimizeCallback(void* userData);

        // One displayed frame of the show: the timeline with its music, the assets, the active
        // layers and their nodes (keyframes and modifiers hold for the node updates only), the
        // systems, then the camera. Not reentrant: one runtime object updates at a time.
        ErrorCode update();
        // The deferred frame of the scene, with the caller's hooks run inside the systems' own.
        ErrorCode renderGBuffers();
        ErrorCode renderGBuffers(const Rendering::GeometryBuffer::DrawCallbacks& drawCallbacks);
        // The compositing chains of the frame, without sub-pixel jitter.
        ErrorCode renderCompositing();
        // Shows the frame; with temporal anti-aliasing on, sets the next frame's jitter.
        ErrorCode renderPresent();

        // The frame's hooks; the user data is a RenderCallbackData.
        static ErrorCode PreDrawCallback(Scene& scene, void* userData);
        static ErrorCode DrawDeferredCallback(Scene& scene, void* userData);
        static ErrorCode PostProcessCallback(Scene& scene, void* userData);

        struct RenderCallbackData
        {
            APIBase* m_api;
            const Rendering::GeometryBuffer::DrawCallbacks* m_drawCallbacks;
        };

        // The node record of the id in the layer of lowest id that holds it, or null.
        Node* findNode(uint id) const;
        // The layer record whose node map holds the record's id first, or null.
        Layer* findNodeLayer(const Node* record) const;

        const TypeRecord* m_type;
        double m_frame = 0.0;
        double m_musicFrame = 0.0;
        double m_musicDuration = 0.0;
        float m_elapsedTime = 0.0f;
        double m_previousFrame = 0.0;
        uint m_minimizeCallbackBound : 1 = 0;
        int m_musicTrackId = -1;
        ActiveLayerMap m_activeLayers;
        int m_playbackState = PLAYBACK_STATE_PAUSED;
        Scene m_scene;
        Internal::Project m_project;
        Internal::RemapMap m_assetIdRemaps;
        Internal::RemapMap m_layerIdRemaps;
        Internal::RemapMap m_nodeIdRemaps;
        uint m_presentFlags = DEFAULT_PRESENT_FLAGS;
        Splines::SplineSystem m_splineSystem;
        Volumes::VolumeSystem m_volumeSystem;
        Cloning::CloningSystem m_cloningSystem;
        Shading::ShadingSystem m_shadingSystem;
        Lighting::LightingSystem m_lightingSystem;
        Geometry::GeometrySystem m_geometrySystem;
        Particles::ParticleSystem m_particleSystem;
        Texturing::TexturingSystem m_texturingSystem;
        Procedurals::ProceduralSystem m_proceduralSystem;
        Compositing::CompositingSystem m_compositingSystem;
        CallbackMap m_loadingCallbacks;
        CallbackMap m_storingCallbacks;
        IdDispenser m_nodeIds;
        IdDispenser m_assetIds;
        IdDispenser m_layerIds;
        APIBase* m_nextRuntime = nullptr;

    private:
        // Steps of the update.
        void updateTimeline(double deltaTime);
        void updateLayers();
        // Suspends for the frame every enabled node of the active layer whose ranges miss the
        // layer-local frame, and notes the layer's modifier nodes as active.
        void suspendOutOfRangeNodes(const Layer& layer);
        void updateLayerNodes(const Layer& layer, Internal::Project::NodeMap& nodes, bool& rootApplied);
        void selectCamera(Application& application);
    };

    // The runtime object of an application: its loads end with the id remap.
    class API : public APIBase
    {
    public:
        API();

        // The name with every '\' turned into '/'; the loading callbacks run after a load.
        ErrorCode loadFromFile(const char* name);
        // The reader, then the remap; a failed remap unloads everything again.
        ErrorCode loadFromArchive(Archive& archive) override;
    };
}

REFLECT_TYPE(Runtime::APIBase, "Runtime::APIBase");
REFLECT_TYPE(Runtime::API, "Runtime::API");

namespace Runtime::Internal
{
    // Updates the entity nodes that the record's node links to (any layer) before the record's
    // own node, each once per layer; a link back to a node in progress is cut.
    void UpdateUpstreamNodes(APIBase& api, Node& record);
    // A timeline position in seconds as a position in a looping track of that duration, in
    // [0, duration); 0 for a track without duration.
    double WrapMusicPosition(double position, double duration);
    // Writes the value at the frame of every keyed track into the node's float and vector
    // properties; a track beyond a value's components writes nothing.
    void EvaluateKeyframes(NodeBase& node, float frame);
}

// Every runtime object, most recently constructed first; tear-down unloads each.
extern Runtime::APIBase* g_runtimeObjects;
// Set when textures wait for their upload into the texture cache.
extern bool g_textureCacheDirty;
