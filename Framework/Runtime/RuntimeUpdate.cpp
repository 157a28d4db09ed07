/*
 * Advances the show by one displayed frame and renders it. An update moves the timeline and its
 * music, refreshes the assets, runs the nodes of the active layers, steps the systems on the scene
 * those nodes prepared and copies a camera to the renderer. The layer passes work on one
 * process-wide scratch object, and during a pass m_frame holds the layer's local frame and
 * animated properties hold temporary values, both put back at its end. After the update come
 * renderGBuffers, renderCompositing and renderPresent, in that order, because the jitter is
 * cleared by the second and set for the next frame by the third.
 */
#include "Runtime/Runtime.h"

#include "Application.h"
#include "MathHelpers.h"
#include "PendingServices.h"
#include "Rendering/Present.h"
#include "Rendering/RenderInterface.h"
#include "Runtime/CoreNodes.h"
#include "Runtime/ExclusiveNodes.h"
#include "Runtime/ModifierNodes.h"
#include "Runtime/NodeFamilies.h"

#include <SDL2/SDL_mixer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Runtime::Internal
{
    namespace
    {
        // Rate of the timeline: m_frame and m_musicFrame count in these frames, and dividing by it
        // gives the seconds that the mixer and the systems take.
        constexpr double FRAMES_PER_SECOND = 24.0;
        // Must stay a power of two, since VISIT_STATE_COUNT - 1 serves as a bit mask on node ids.
        // It equals APIBase::NODE_ID_CAPACITY, so ids below that capacity each get a slot of their
        // own.
        constexpr uint VISIT_STATE_COUNT = 32768;

        enum : uint
        {
            VISIT_NONE = 0,
            VISIT_IN_PROGRESS = 1,
            VISIT_DONE = 2,
        };

        // An authored float value, kept as its bytes: a text form would come back rounded.
        struct SavedValue
        {
            Node* m_record;
            // The property is looked up again by this hash when the value goes back, so no
            // property pointer is held across the node updates.
            uint64 m_nameHash;
            // An offset into m_savedBytes and not a pointer, because that vector may move its
            // storage while more values are saved.
            uint m_offset;
            // In bytes; the restore compares it with the property's current size before copying.
            uint m_size;
        };

        // A node of the upstream walk: the link that the walk goes on from.
        struct UpstreamStep
        {
            Node* m_record;
            // Points into the node's own m_nodeRefs, so that map must not change while the node is
            // on the stack.
            NodeBase::NodeRefMap::const_iterator m_refs;
            // Index of the next link to try within the current reference; it goes back to 0 when
            // the walk moves to the next one.
            uint m_link;
        };

        // Scratch of the update, allocated once for the process and reused every frame.
        struct UpdateScratch
        {
            // The visit states get their full size here; later passes refill them and don't resize
            // them.
            UpdateScratch()
                : m_visitStates(VISIT_STATE_COUNT, VISIT_NONE), m_textValues(m_textBuffer, sizeof(m_textBuffer))
            {
            }

            // One VISIT_ value per node id slot, reset at the start of each layer's pass, so a
            // node can run once in each pass that reaches it.
            std::vector<uint> m_visitStates;
            // Shared by nested walks: each one works above the size it found and leaves the steps
            // below alone.
            std::vector<UpstreamStep> m_upstreamSteps;
            // This list and the four after it belong to one layer's pass: updateLayerNodes fills
            // them while sorting the nodes and empties them at its end.
            std::vector<Node*> m_generatorNodes;
            std::vector<Node*> m_entityNodes;
            std::vector<Node*> m_componentNodes;
            std::vector<Node*> m_animatedNodes;
            // The nodes of m_animatedNodes that have at least one modifier-driven property.
            std::vector<Node*> m_modifiedNodes;
            // Holds just nodes that were enabled before their ranges switched them off, so setting
            // them back to true restores the authored state.
            std::vector<Node*> m_suspendedNodes;
            // Points into the project's layer map, for the current frame.
            std::vector<const Layer*> m_activeLayers;
            ExclusiveChoice m_exclusiveChoice;
            std::vector<NodeBase*> m_exclusiveSuspended;
            // Starts as last frame's active layers; each layer active again is erased, so what
            // remains after the passes are the layers that have just stopped.
            APIBase::ActiveLayerMap m_previousLayers;
            std::vector<SavedValue> m_savedValues;
            std::vector<uint8> m_savedBytes;
            // Opened by beginFrame once a frame, then by a begin and end pair around each layer's
            // updates.
            ModifierPass m_modifierPass;
            // Values of other types go through their property's own archive form, which is
            // exact for them.
            char m_textBuffer[4096];
            Archive m_textValues;
        };

        // Built on the first call. Every caller gets the same object, which is why two runtime
        // objects can't update at the same time.
        UpdateScratch& GetScratch()
        {
            static UpdateScratch s_scratch;
            return s_scratch;
        }

        // The flag alone isn't enough: a property whose modifier list is missing or empty counts
        // as not driven.
        bool IsModifierDriven(const NodeProperty& property)
        {
            return (property.m_flags & PROPERTY_FLAG_MODIFIED) && property.m_modifiers &&
                   property.m_modifiers->getCount() > 0;
        }

        // Decides which values are saved before a pass and restored after it, so anything that
        // writes temporary values must be covered by this test.
        bool IsAnimated(const NodeProperty& property)
        {
            return property.m_data && ((property.m_flags & PROPERTY_FLAG_KEYFRAMED) || IsModifierDriven(property));
        }

        // Both ends of a range count. The caller passes a truncated frame, so a range of 10 to 20
        // still holds at 20.9 and ends at 21. A layer without ranges is inactive.
        bool IsLayerActive(const Layer& layer, double frame)
        {
            if (!layer.m_isEnabled)
                return false;
            for (uint i = 0; i < layer.m_ranges.getCount(); ++i)
                if (frame >= double(layer.m_ranges[i].m_start) && frame <= double(layer.m_ranges[i].m_end))
                    return true;
            return false;
        }

        // The first range in the list sets the layer's local zero, even while a later range is the
        // active one: with ranges 100 to 200 and 300 to 400, global frame 310 is local frame 210.
        double LayerOffset(const Layer& layer)
        {
            return layer.m_ranges.getCount() > 0 ? double(layer.m_ranges[0].m_start) : 0.0;
        }

        void PauseMusic()
        {
            if (!Mix_PausedMusic())
                Mix_PauseMusic();
        }

        // Logs and returns nothing: a mixer failure doesn't stop the frame's update.
        void ReportMixerFailure()
        {
            LOG_MESSAGE("%s (0x%x: %s)", Mix_GetError(), ERROR_CODE_INVALID_OPERATION,
                        GetErrorString(ERROR_CODE_INVALID_OPERATION));
        }

        // The track asset's sound, when it has one whose clip holds both the samples and the
        // stream.
        const Scene::SoundClip* FindSoundClip(const Asset& asset)
        {
            // The first object of an audio asset is the one that counts; further objects are not
            // looked at.
            if (asset.getType() != ASSET_TYPE_AUDIO || asset.m_objectCount == 0)
                return nullptr;
            const ObjectRef<Sound>* handle = asset.getObject<Sound>(0);
            const Sound* sound = handle ? handle->resolve() : nullptr;
            // The sound's id doubles as its index into s_soundClips, hence the bound check.
            if (!sound || sound->m_id >= Scene::s_soundClips.getCount())
                return nullptr;
            Scene::SoundClip& clip = Scene::s_soundClips[sound->m_id];
            // Has to come before the test of m_chunk and m_music, which looks at the clip as the
            // finished decode leaves it.
            Scene::FinishSoundDecode(clip);
            return clip.m_chunk && clip.m_music ? &clip : nullptr;
        }

        // Must run before keyframes and modifiers write to the node. Values made of float
        // components are copied as bytes; others are serialized under the node's id and the
        // property's name. A property with neither components nor a serializer is not saved.
        void SaveValues(Node& record, UpdateScratch& scratch)
        {
            Archive::Value* text = nullptr;
            for (auto& [hash, property] : record.m_object->m_nodeProperties)
            {
                if (!IsAnimated(property))
                    continue;
                const uint components = property.getComponentCount();
                if (components > 0)
                {
                    // A value of three components takes 12 bytes, appended at the current end of
                    // m_savedBytes.
                    const uint size = components * uint(sizeof(float));
                    const uint offset = uint(scratch.m_savedBytes.size());
                    scratch.m_savedBytes.resize(offset + size);
                    std::memcpy(scratch.m_savedBytes.data() + offset, property.m_data, size);
                    scratch.m_savedValues.push_back({&record, hash, offset, size});
                    continue;
                }
                if (!property.m_serialize)
                    continue;
                // The node's entry is made on the first property that needs the archive, so a pass
                // with float values alone leaves the archive empty and the restore can stop early.
                if (!text)
                    text = &scratch.m_textValues.m_root.createValueForKey(Archive::Key(uint(record.m_id)));
                Archive::Value& value = text->createValueForKey(Archive::Key(property.m_name));
                property.m_serialize(property, scratch.m_textValues, value);
            }
        }

        // Undoes what keyframes and modifiers wrote in the pass. It needs m_animatedNodes still
        // filled, because the archived values are found again through the ids of those records.
        void RestoreValues(UpdateScratch& scratch)
        {
            for (const SavedValue& saved : scratch.m_savedValues)
            {
                // The node updates ran since the save, so the property is found anew, and a value
                // whose size no longer matches is left alone instead of being overwritten past its
                // end.
                NodeProperty* property = saved.m_record->m_object->findProperty(saved.m_nameHash);
                if (property && property->m_data && property->getComponentCount() * sizeof(float) == saved.m_size)
                    std::memcpy(property->m_data, scratch.m_savedBytes.data() + saved.m_offset, saved.m_size);
            }
            const Archive::MemberMap& nodes = scratch.m_textValues.m_root.m_members;
            if (nodes.empty())
                return;
            for (Node* record : scratch.m_animatedNodes)
            {
                const auto values = nodes.find(Archive::Key(uint(record->m_id)));
                if (values == nodes.end())
                    continue;
                NodeBase& node = *record->m_object;
                for (auto& [hash, property] : node.m_nodeProperties)
                {
                    if (!property.m_deserialize)
                        continue;
                    // The key must be built as in SaveValues, from the property's name; properties
                    // that were not archived find no entry and keep their value.
                    const auto value = values->second.m_members.find(Archive::Key(property.m_name));
                    if (value != values->second.m_members.end())
                        property.m_deserialize(node, property, value->second);
                }
            }
        }

        // Marks the record as in progress, unless it is done or already in progress: a record met
        // again while in progress closes a cycle.
        bool EnterUpstream(const Node& record, std::vector<uint>& visitStates)
        {
            // The id is cut to its low 15 bits: 40000 lands in slot 7232, the same as id 7232.
            // UpdateUpstream marks a node as done with the same expression, and the two must stay
            // alike.
            uint& state = visitStates[uint(record.m_id) & 0xffff & (VISIT_STATE_COUNT - 1)];
            // Not a cycle: the node was already updated in this pass, for instance through another
            // node that links to it.
            if (state == VISIT_DONE)
                return false;
            if (state == VISIT_IN_PROGRESS)
            {
                LOG_ONCE(
                    "Warning: cyclic dependency detected while traversing the node graph; behavior may be incorrect");
                return false;
            }
            state = VISIT_IN_PROGRESS;
            return true;
        }

        // Depth first over the entity nodes that the record's node links to, each updated after
        // the ones it links to. The walk keeps its own stack: a chain of linked nodes may be as
        // long as there are node ids.
        void UpdateUpstream(APIBase& api, Node& record, UpdateScratch& scratch)
        {
            // For A linking to B and B to C, the stack grows A, B, C and the updates run C, B, A.
            std::vector<UpstreamStep>& steps = scratch.m_upstreamSteps;
            if (!EnterUpstream(record, scratch.m_visitStates))
                return;
            // Walks started by a node update below keep clear of this one's steps.
            const size_t base = steps.size();
            steps.push_back({&record, record.m_object->m_nodeRefs.begin(), 0});
            while (steps.size() > base)
            {
                // A reference into the stack, valid until something is pushed. That is why each
                // push below is followed at once by the next turn of the loop, which fetches the
                // top again.
                UpstreamStep& step = steps.back();
                const NodeBase::NodeRefMap& refs = step.m_record->m_object->m_nodeRefs;
                Node* next = nullptr;
                while (!next && step.m_refs != refs.end())
                {
                    const NodeRefBase& links = *step.m_refs->second;
                    // This reference has no links left; the walk goes on with the node's next one.
                    if (step.m_link >= links.getCount())
                    {
                        ++step.m_refs;
                        step.m_link = 0;
                        continue;
                    }
                    // The link is consumed before the walk goes down, so on coming back to this
                    // node the walk continues with the one after it.
                    Node* linked = api.findNode(links.getLink(step.m_link++));
                    // Links to unknown ids, to records without an object and to nodes of other
                    // kinds are skipped.
                    if (linked && linked->m_object && linked->m_object->m_kind == NODE_KIND_ENTITY)
                        next = linked;
                }
                if (next)
                {
                    // When entry is refused, the node is done or in progress; the link is passed
                    // over and the current node goes on with its remaining ones.
                    if (EnterUpstream(*next, scratch.m_visitStates))
                        steps.push_back({next, next->m_object->m_nodeRefs.begin(), 0});
                    continue;
                }
                // Taken before the pop, which destroys the step. The update runs after the pop, so
                // a walk it starts uses the stack from the right height.
                Node& done = *step.m_record;
                steps.pop_back();
                done.m_object->update(api);
                // Set after the update, so a walk that meets this node again from inside its own
                // update sees it in progress and cuts the link.
                scratch.m_visitStates[uint(done.m_id) & 0xffff & (VISIT_STATE_COUNT - 1)] = VISIT_DONE;
            }
        }

        // An effect attaches to a camera that a camera node claims in this frame. A linked camera
        // node whose layer's pass is still to come runs before the effect as well, so that the
        // layers' order does not decide whether the effect attaches; its own pass runs it again.
        void UpdatePendingLinkedEntities(APIBase& api, const NodeBase& node, UpdateScratch& scratch)
        {
            if (!node.m_nodeRef)
                return;
            const NodeRefBase& links = *node.m_nodeRef;
            for (uint i = 0; i < links.getCount(); ++i)
            {
                Node* linked = api.findNode(links.getLink(i));
                if (!linked || !linked->m_object || linked->m_object->m_kind != NODE_KIND_ENTITY)
                    continue;
                const Layer* layer = api.findNodeLayer(linked);
                // A layer enters m_activeLayers when its pass begins, so this skips layers whose
                // pass has begun or is over, the current one included, and layers that are not
                // active in this frame.
                if (!layer || api.m_activeLayers.count(uint(layer->m_id)) != 0 ||
                    std::find(scratch.m_activeLayers.begin(), scratch.m_activeLayers.end(), layer) ==
                        scratch.m_activeLayers.end())
                    continue;
                UpdateUpstream(api, *linked, scratch);
            }
        }

        void ReleaseRootTAA(NodeBase& node)
        {
            // The exact type is compared before the cast; root nodes of another type are left
            // untouched.
            if (node.m_type == &TypeRecordOf<RootNode>())
                static_cast<RootNode&>(node).releaseTAA();
        }
    }

    void UpdateUpstreamNodes(APIBase& api, Node& record)
    {
        // The kind of the record itself is not checked here, just that it has an object, which the
        // walk then relies on.
        if (record.m_object)
            UpdateUpstream(api, record, GetScratch());
    }

    // Only the components of the property's type are written: a float whose file carries keys on
    // tracks 1 to 3 keeps the memory beside it.
    void EvaluateKeyframes(NodeBase& node, float frame)
    {
        // Overwrites the live values, so the pass calls SaveValues first. A component whose track
        // has no keys keeps its authored value, which lets a vector be keyed on one axis alone.
        for (auto& [hash, property] : node.m_nodeProperties)
        {
            if (!property.m_data || !(property.m_flags & PROPERTY_FLAG_KEYFRAMED))
                continue;
            float* values = static_cast<float*>(property.m_data);
            const uint components = property.getComponentCount();
            for (uint k = 0; k < components; ++k)
                if (property.getKeyframeCount(k) > 0)
                    values[k] = property.evaluateKeyframes(k, frame);
        }
    }

    double WrapMusicPosition(double position, double duration)
    {
        // Written as a negated comparison so that a duration that is not a number also gives 0.
        if (!(duration > 0.0))
            return 0.0;
        // The remainder is exact, so a position far before the track's start wraps as one added
        // duration at a time would, without as many steps. A remainder that rounds up to the
        // duration once it is made positive is the track's start.
        double wrapped = std::fmod(position, duration);
        // The remainder keeps the sign of the position: with a duration of 10, position 25 gives 5
        // and needs nothing more, while -3 gives -3 and becomes 7.
        if (wrapped < 0.0)
            wrapped += duration;
        return std::fmod(wrapped, duration);
    }
}

namespace Runtime
{
    using Internal::UpdateScratch;

    namespace
    {
        // The flag is lowered only after the commit, so textures whose commit failed stay marked
        // for the next flush.
        ErrorCode FlushTextureCache()
        {
            if (!g_textureCacheDirty)
                return ERROR_CODE_NONE;
            CHECK(Scene::CommitToTextureCache());
            g_textureCacheDirty = false;
            return ERROR_CODE_NONE;
        }
    }

    // The order matters: assets are refreshed before the nodes that use them, nodes fill the scene
    // before the systems step on it, and the camera is picked once the nodes have claimed theirs.
    ErrorCode APIBase::update()
    {
        Application* application = Application::GetInstance();
        if (!application)
            return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The show is updated without an application");
        if (!m_minimizeCallbackBound)
        {
            CHECK_STEP(application->bindMinimizeWindowCallback(MinimizeCallback, this),
                       "application.bindMinimizeWindowCallback(MinimizeCallback, this)");
            // Set after the binding has succeeded, so that a failed binding is tried again on the
            // next update.
            m_minimizeCallbackBound = 1;
        }
        updateTimeline(application->m_deltaTime);

        // Back to the default every frame, because the layer pass adds the temporal flag by
        // addition; a flag left over from the last frame would carry into other bits.
        m_presentFlags = DEFAULT_PRESENT_FLAGS;
        for (auto& [id, asset] : m_project.m_assets)
            asset.refresh(*this);
        // Uploads what the refresh marked, before the nodes run; the second flush below covers
        // textures that the node updates marked.
        CHECK(FlushTextureCache());

        // Every camera starts the frame unclaimed, and selectCamera passes over those that still
        // are after the layers have run.
        Camera* cameras = m_scene.getObjects<Camera>();
        for (uint i = 0; i < m_scene.m_cameras.m_count; ++i)
            cameras[i].m_flags |= Camera::CAMERA_FLAG_UNCLAIMED;

        updateLayers();

        CHECK(FlushTextureCache());
        // Seconds between the last two updates on the timeline, not on the clock: 12 frames give
        // 0.5, a paused show gives 0 and a jump back gives a negative value. It reads m_frame
        // after the layers, when the global frame is back in place.
        m_elapsedTime = float((m_frame - m_previousFrame) / Internal::FRAMES_PER_SECOND);
        m_previousFrame = m_frame;

        // The compositing system is not stepped here; renderCompositing updates it later with the
        // same m_elapsedTime.
        CHECK(m_splineSystem.update(m_scene, m_elapsedTime));
        CHECK(m_cloningSystem.update(m_scene, m_elapsedTime));
        CHECK(m_volumeSystem.update(m_scene, m_elapsedTime));
        CHECK(m_shadingSystem.update(m_scene, m_elapsedTime));
        CHECK(m_texturingSystem.update(m_scene, m_elapsedTime));
        CHECK(m_proceduralSystem.update(m_scene, m_elapsedTime));
        CHECK(m_lightingSystem.update(m_scene, m_elapsedTime));
        CHECK(m_geometrySystem.update(m_scene, m_elapsedTime));
        CHECK(m_particleSystem.update(m_scene, m_elapsedTime));

        selectCamera(*application);
        return ERROR_CODE_NONE;
    }

    // Keeps two positions, m_frame for the show and m_musicFrame for the track. They advance by
    // the same amount, so a difference between them means the show has jumped or the track has
    // just started, and the music is then repositioned.
    void APIBase::updateTimeline(double deltaTime)
    {
        if (m_playbackState == PLAYBACK_STATE_PAUSED)
        {
            Internal::PauseMusic();
            // Forgetting the track makes the next playing update start it afresh at the current
            // frame.
            m_musicTrackId = -1;
            return;
        }
        if (m_playbackState != PLAYBACK_STATE_PLAYING)
            return;

        const double frames = deltaTime * Internal::FRAMES_PER_SECOND;
        m_frame += frames;
        // The overshoot is dropped: with an end of 240 and a start of 0, frame 240.5 becomes 0,
        // not 0.5. The same test pulls a frame from before the start up to it.
        if (m_frame > double(m_project.m_end) || m_frame < double(m_project.m_start))
            m_frame = double(m_project.m_start);
        m_musicFrame += frames;

        const auto track = m_project.m_assets.find(uint(m_project.m_track));
        // A negative track means no music. The lookup above ran with the converted id, but its
        // result is not used in that case.
        if (m_project.m_track < 0 || track == m_project.m_assets.end())
        {
            Internal::PauseMusic();
            m_musicTrackId = -1;
            return;
        }
        const Asset& asset = track->second;
        // Starts the track when it differs from the one playing, and also when the same asset has
        // just been loaded anew.
        if (m_musicTrackId != asset.m_id || asset.m_loadState == Asset::ASSET_STATE_FRESH)
        {
            // Cleared before the attempt, so that each early return below leaves the start to be
            // tried again on the next update.
            m_musicTrackId = -1;
            const Scene::SoundClip* clip = Internal::FindSoundClip(asset);
            if (!clip)
            {
                Internal::PauseMusic();
                return;
            }
            int frequency = 0;
            Uint16 format = 0;
            int channels = 0;
            // Also protects the divisions below: a format under 8 bits would make bytesPerSample
            // zero, and zero channels or frequency would do the same to the other divisors.
            if (!Mix_QuerySpec(&frequency, &format, &channels) || frequency <= 0 || channels <= 0 ||
                SDL_AUDIO_BITSIZE(format) < 8)
                return;
            const uint bytesPerSample = SDL_AUDIO_BITSIZE(format) / 8;
            // Length in bytes to seconds: 1764000 bytes of 16-bit stereo at 44100 Hz are 882000
            // samples, 441000 per channel, so 10 seconds.
            m_musicDuration = double(clip->m_chunk->alen / bytesPerSample / uint(channels)) / double(frequency);
            // A loop count of -1 repeats the track without end, which is why positions are wrapped
            // to its duration.
            if (Mix_PlayMusic(clip->m_music, -1) != 0)
            {
                Internal::PauseMusic();
                Internal::ReportMixerFailure();
                return;
            }
            m_musicTrackId = asset.m_id;
            // Makes the comparison below fail unless the show is at frame 0, so a track started in
            // mid-show is moved to the current frame.
            m_musicFrame = 0.0;
        }

        // An exact comparison works here: after a sync both values are equal and then receive the
        // same additions, so they stay equal until the timeline jumps.
        if (m_frame != m_musicFrame)
        {
            // Frame 1 is the start of the track, so frame 25 is at 1.0 second.
            const double position =
                Internal::WrapMusicPosition((m_frame - 1.0) / Internal::FRAMES_PER_SECOND, m_musicDuration);
            // For some stream formats the mixer may count a position from the current one;
            // rewinding first makes it count from the start.
            Mix_RewindMusic();
            if (Mix_SetMusicPosition(position) != 0)
                Internal::ReportMixerFailure();
            else
                m_musicFrame = m_frame;
        }
        if (Mix_PausedMusic())
            Mix_ResumeMusic();
    }

    // Settles which layers and nodes take part before any node runs, then makes one pass per
    // active layer, then lets the layers that have just stopped clean up, and finally gives every
    // suspended node its enabled state back.
    void APIBase::updateLayers()
    {
        UpdateScratch& scratch = Internal::GetScratch();
        // Last frame's layers move to the scratch, and the map that comes back in exchange is
        // emptied for this frame.
        scratch.m_previousLayers.swap(m_activeLayers);
        m_activeLayers.clear();

        // Activity first, so that the exclusive choice sees every active layer before any node
        // updates.
        const double frame = std::trunc(m_frame);
        scratch.m_activeLayers.clear();
        for (const auto& [id, layer] : m_project.m_layers)
            if (Internal::IsLayerActive(layer, frame))
                scratch.m_activeLayers.push_back(&layer);
        scratch.m_exclusiveSuspended.clear();
        // Runs before the range test, which passes over nodes that are already disabled, so such a
        // node isn't recorded in both lists.
        ChooseExclusiveNodes(*this, scratch.m_activeLayers.data(), uint(scratch.m_activeLayers.size()), frame,
                             scratch.m_exclusiveChoice, scratch.m_exclusiveSuspended);
        // Ranges too are decided for the whole frame, and so are the modifiers that belong to an
        // active layer: a node of another layer's pass may reach any of them, and a node out of
        // its ranges holds nothing whoever links it.
        scratch.m_modifierPass.beginFrame();
        for (const Layer* layer : scratch.m_activeLayers)
            suspendOutOfRangeNodes(*layer);

        // Shared by all the passes, so the first RootNode met sets the frame's settings and those
        // of later layers release theirs.
        bool rootApplied = false;
        for (const Layer* layer : scratch.m_activeLayers)
        {
            const uint layerId = uint(layer->m_id);
            // The number of layers entered so far, so the first gets 0. The entry is made before
            // the layer's nodes run, since UpdatePendingLinkedEntities reads it as a sign that the
            // pass has begun.
            const int activation = int(m_activeLayers.size());
            m_activeLayers[layerId] = activation;
            scratch.m_previousLayers.erase(layerId);
            const auto nodes = m_project.m_nodes.find(layerId);
            if (nodes != m_project.m_nodes.end())
                updateLayerNodes(*layer, nodes->second, rootApplied);
        }

        // A layer that has just stopped gets one update of its nodes, disabled, so that they
        // take back what they placed in the systems.
        for (const auto& [layerId, activation] : scratch.m_previousLayers)
        {
            // The layer or its nodes may have been removed from the project since the last update;
            // then there is nothing left to run.
            if (m_project.m_layers.find(layerId) == m_project.m_layers.end())
                continue;
            const auto nodes = m_project.m_nodes.find(layerId);
            if (nodes == m_project.m_nodes.end())
                continue;
            for (auto& [id, record] : nodes->second)
            {
                NodeBase* node = record.m_object;
                if (!node)
                    continue;
                // Modifier nodes hold nothing in a system; they only run when a pass reaches them.
                if (node->m_system == NODE_SYSTEM_MODIFIERS)
                    continue;
                if (node->m_kind == NODE_KIND_ROOT)
                {
                    Internal::ReleaseRootTAA(*node);
                    continue;
                }
                // The flag is saved and put back instead of set to true, because the node may have
                // been disabled already.
                const bool enabled = node->m_isEnabled;
                node->m_isEnabled = false;
                node->update(*this);
                node->m_isEnabled = enabled;
            }
        }
        scratch.m_previousLayers.clear();

        // Comes after the clean-up of stopped layers, so that the whole frame sees the same
        // suspensions.
        for (Node* record : scratch.m_suspendedNodes)
            record->m_object->m_isEnabled = true;
        scratch.m_suspendedNodes.clear();
        for (NodeBase* node : scratch.m_exclusiveSuspended)
            node->m_isEnabled = true;
        scratch.m_exclusiveSuspended.clear();
        scratch.m_exclusiveChoice.clear();
    }

    void APIBase::suspendOutOfRangeNodes(const Layer& layer)
    {
        UpdateScratch& scratch = Internal::GetScratch();
        const auto nodes = m_project.m_nodes.find(uint(layer.m_id));
        if (nodes == m_project.m_nodes.end())
            return;
        // Ranges are tested on the whole local frame, while modifiers are given the fractional
        // one: at frame 130.5 in a layer that starts at 100, these are 30 and 30.5.
        const double layerFrame = m_frame - Internal::LayerOffset(layer);
        const double localFrame = std::trunc(layerFrame);
        for (auto& [id, record] : nodes->second)
        {
            NodeBase* node = record.m_object;
            if (!node)
                continue;
            // Nodes disabled by their author are not recorded, or the end of the frame would
            // switch them on.
            if (node->m_isEnabled && !IsNodeInRange(record, localFrame))
            {
                node->m_isEnabled = false;
                scratch.m_suspendedNodes.push_back(&record);
            }
            // After the range test, so the modifier's enabled state is already the one for this
            // frame when it is marked.
            if (node->m_kind == NODE_KIND_COMPONENT && node->m_system == NODE_SYSTEM_MODIFIERS)
                scratch.m_modifierPass.markActive(static_cast<ModifierNodeBase&>(*node), layer.m_id, layerFrame);
        }
    }

    // Sorts the nodes into lists, writes the animated values, updates generators, entities and
    // components in that order, and restores everything. There is no early exit between the change
    // of m_frame and its return at the end, and none may be added without undoing both the frame
    // and the values.
    void APIBase::updateLayerNodes(const Layer& layer, Internal::Project::NodeMap& nodes, bool& rootApplied)
    {
        UpdateScratch& scratch = Internal::GetScratch();
        const double globalFrame = m_frame;
        // Node updates read m_frame through the runtime, so during the pass they see the layer's
        // local time.
        m_frame -= Internal::LayerOffset(layer);
        std::fill(scratch.m_visitStates.begin(), scratch.m_visitStates.end(), uint(Internal::VISIT_NONE));

        for (auto& [id, record] : nodes)
        {
            NodeBase* node = record.m_object;
            if (!node)
                continue;

            // One animated property is enough to list the node. The search goes on until a
            // modifier-driven one turns up, and the break then keeps the node from being listed
            // twice.
            bool animated = false;
            for (const auto& [hash, property] : node->m_nodeProperties)
            {
                if (!Internal::IsAnimated(property))
                    continue;
                animated = true;
                if (Internal::IsModifierDriven(property))
                {
                    scratch.m_modifiedNodes.push_back(&record);
                    break;
                }
            }
            if (animated)
                scratch.m_animatedNodes.push_back(&record);

            // The system is tested before the kind, so a generator goes to its own list whatever
            // its kind is.
            if (node->m_system == NODE_SYSTEM_GENERATORS)
            {
                scratch.m_generatorNodes.push_back(&record);
                continue;
            }
            // Evaluated by the modifier pass of whichever layer reaches them.
            if (node->m_system == NODE_SYSTEM_MODIFIERS)
                continue;
            switch (node->m_kind)
            {
            case NODE_KIND_ROOT:
                if (node->m_type != &TypeRecordOf<RootNode>())
                    break;
                // The present flag is added at most once a frame thanks to rootApplied; a second
                // addition would change other bits.
                if (!rootApplied)
                {
                    RootNode& root = static_cast<RootNode&>(*node);
                    root.applySettings(*this);
                    if (root.m_useTAA)
                        m_presentFlags += Rendering::RenderInterface::PRESENT_FLAG_TEMPORAL_REPROJECTION;
                    rootApplied = true;
                }
                else
                {
                    Internal::ReleaseRootTAA(*node);
                }
                break;
            case NODE_KIND_ENTITY:
                scratch.m_entityNodes.push_back(&record);
                break;
            case NODE_KIND_COMPONENT:
                // A component node of the procedural system needs its object before any node of
                // the pass attaches to it.
                if (ProceduralNodeBase* procedural = node->asProceduralNode())
                    procedural->createObject(*this);
                scratch.m_componentNodes.push_back(&record);
                break;
            case NODE_KIND_LOGIC:
                // Runs during the sorting, before keyframes and modifiers are applied, so a logic
                // node sees the authored values of this layer's nodes.
                node->update(*this);
                break;
            }
        }

        // The save comes first for each node, since the evaluation writes over the same memory.
        for (Node* record : scratch.m_animatedNodes)
        {
            Internal::SaveValues(*record, scratch);
            Internal::EvaluateKeyframes(*record->m_object, float(m_frame));
        }
        // The pass ends before the authored values come back, so that the modifiers' own
        // driven inputs are restored first.
        ModifierPass& modifierPass = scratch.m_modifierPass;
        modifierPass.begin(m_frame, layer.m_id);
        // Runs after every animated node has its keyframed values, so modifiers work on top of
        // those.
        for (Node* record : scratch.m_modifiedNodes)
            if (record->m_object->m_system != NODE_SYSTEM_MODIFIERS)
                ApplyModifiers(*this, *record->m_object, modifierPass);

        // From here on the nodes see their animated values. Entities follow the generators, and
        // components come last, so that they find the layer's entities already updated.
        for (Node* record : scratch.m_generatorNodes)
            record->m_object->update(*this);
        // An entity that ran earlier in this pass because another one links to it is marked as
        // done, and the call returns at once.
        for (Node* record : scratch.m_entityNodes)
            Internal::UpdateUpstreamNodes(*this, *record);
        for (Node* record : scratch.m_componentNodes)
        {
            NodeBase& node = *record->m_object;
            if (node.m_system == NODE_SYSTEM_COMPOSITING)
                Internal::UpdatePendingLinkedEntities(*this, node, scratch);
            node.update(*this);
        }

        modifierPass.end();
        Internal::RestoreValues(scratch);

        // The lists must be empty for the next layer, which appends to them; clearing the vectors
        // keeps their storage for reuse.
        scratch.m_savedValues.clear();
        scratch.m_savedBytes.clear();
        scratch.m_textValues.clear();
        scratch.m_generatorNodes.clear();
        scratch.m_entityNodes.clear();
        scratch.m_componentNodes.clear();
        scratch.m_animatedNodes.clear();
        scratch.m_modifiedNodes.clear();
        // The next layer subtracts its own offset from the global frame, so the offsets must not
        // add up.
        m_frame = globalFrame;
    }

    // Takes the first camera in scene order that was claimed in this frame and is not ineligible,
    // and writes a copy to the renderer.
    void APIBase::selectCamera(Application& application)
    {
        Camera& current = Rendering::RenderInterface::s_camera;
        const Camera* chosen = nullptr;
        const Camera* cameras = m_scene.getObjects<Camera>();
        for (uint i = 0; i < m_scene.m_cameras.m_count && !chosen; ++i)
            if (!(cameras[i].m_flags & (Camera::CAMERA_FLAG_UNCLAIMED | Camera::CAMERA_FLAG_INELIGIBLE)))
                chosen = &cameras[i];

        if (chosen)
            current = *chosen;
        else
        {
            // Without an eligible camera the renderer gets a default one, so that nothing of the
            // previous frame's camera remains.
            current = Camera();
            current.m_flags = Camera::CAMERA_FLAG_JITTERED;
        }
        // The scene's record keeps its own placement; only the renderer's copy is moved.
        if (const Transform* parent = current.m_transform.resolve())
        {
            glm::dmat4 world;
            GetCameraTransform(current, world);
            SetCameraTransform(world * glm::dmat4(parent->m_worldMatrix), current);
        }
        // Must come before the next line: the camera's own aspect goes to the viewport request,
        // and the copy then takes the aspect of the window.
        application.m_requestedViewport.aspectRatio = current.m_aspect;
        current.m_aspect = float(application.m_windowWidth) / float(application.m_windowHeight);
    }

    // Passes an empty set of hooks; the callbacks test each hook before calling it.
    ErrorCode APIBase::renderGBuffers()
    {
        const Rendering::GeometryBuffer::DrawCallbacks drawCallbacks;
        CHECK(renderGBuffers(drawCallbacks));
        return ERROR_CODE_NONE;
    }

    ErrorCode APIBase::renderGBuffers(const Rendering::GeometryBuffer::DrawCallbacks& drawCallbacks)
    {
        // Lives on this stack frame and is reached through m_userData, so the callbacks may use it
        // only until FillBuffers returns. The caller's hooks keep their own user data.
        RenderCallbackData data{this, &drawCallbacks};
        Rendering::GeometryBuffer::DrawCallbacks renderCallbacks;
        renderCallbacks.m_preDrawCallback = &PreDrawCallback;
        renderCallbacks.m_drawDeferredCallback = &DrawDeferredCallback;
        renderCallbacks.m_postProcessCallback = &PostProcessCallback;
        renderCallbacks.m_userData = &data;
        CHECK_STEP(Rendering::GeometryBuffer::FillBuffers(m_scene, renderCallbacks),
                   "GeometryBuffer::FillBuffers(m_scene, renderCallbacks)");
        return ERROR_CODE_NONE;
    }

    ErrorCode APIBase::renderCompositing()
    {
        // Stays zero for this frame's compositing and until renderPresent sets a new offset, so
        // without temporal anti-aliasing the next frame is drawn without jitter.
        Rendering::RenderInterface::s_jitter = glm::vec2(0.0f);
        CHECK(m_compositingSystem.update(m_scene, m_elapsedTime));
        return ERROR_CODE_NONE;
    }

    ErrorCode APIBase::renderPresent()
    {
        using namespace Rendering::RenderInterface;
        using Rendering::GeometryBuffer;
        // The buffer is requested before Get hands it to the present.
        GeometryBuffer::RequestBuffer(Rendering::GBUFFER_COLOR);
        // The temporal flag is taken out of what Present receives; here it just decides whether a
        // new jitter is computed.
        const ErrorCode code = Present(GeometryBuffer::Get(Rendering::GBUFFER_COLOR),
                                       m_presentFlags & ~uint(PRESENT_FLAG_TEMPORAL_REPROJECTION));
        // The next frame's sub-pixel offset is due whether or not this present worked.
        if (m_presentFlags & PRESENT_FLAG_TEMPORAL_REPROJECTION)
        {
            const Application* application = Application::GetInstance();
            // Without an application the count is 0, and a jitter is still computed from it.
            const uint frameCount = application ? application->getFrameCount() : 0;
            s_jitter = ComputeJitter(frameCount, GeometryBuffer::GetBufferWidth(), GeometryBuffer::GetBufferHeight());
        }
        return code;
    }

    // The caller's hook runs before the systems prepare their own drawing, so its changes to the
    // scene are in place when they do.
    ErrorCode APIBase::PreDrawCallback(Scene& scene, void* userData)
    {
        const RenderCallbackData& data = *static_cast<const RenderCallbackData*>(userData);
        APIBase& self = *data.m_api;
        const Rendering::GeometryBuffer::DrawCallbacks& hooks = *data.m_drawCallbacks;
        if (hooks.m_preDrawCallback)
            hooks.m_preDrawCallback(scene, hooks.m_userData);
        CHECK(self.m_lightingSystem.preDraw(scene));
        CHECK(self.m_particleSystem.preDraw(scene));
        CHECK(self.m_compositingSystem.preDraw(scene));
        return ERROR_CODE_NONE;
    }

    // The caller's hook sits between the two systems: after the compositing system's deferred step
    // and before the lighting.
    ErrorCode APIBase::DrawDeferredCallback(Scene& scene, void* userData)
    {
        const RenderCallbackData& data = *static_cast<const RenderCallbackData*>(userData);
        APIBase& self = *data.m_api;
        const Rendering::GeometryBuffer::DrawCallbacks& hooks = *data.m_drawCallbacks;
        CHECK(self.m_compositingSystem.drawDeferred(scene));
        if (hooks.m_drawDeferredCallback)
            hooks.m_drawDeferredCallback(scene, hooks.m_userData);
        CHECK(self.m_lightingSystem.drawDeferred(scene));
        return ERROR_CODE_NONE;
    }

    // The caller's hook comes first, then lighting, compositing and particles, so each system
    // works after the ones before it have finished.
    ErrorCode APIBase::PostProcessCallback(Scene& scene, void* userData)
    {
        const RenderCallbackData& data = *static_cast<const RenderCallbackData*>(userData);
        APIBase& self = *data.m_api;
        const Rendering::GeometryBuffer::DrawCallbacks& hooks = *data.m_drawCallbacks;
        if (hooks.m_postProcessCallback)
            hooks.m_postProcessCallback(scene, hooks.m_userData);
        CHECK(self.m_lightingSystem.postProcess(scene));
        CHECK(self.m_compositingSystem.postProcess(scene));
        CHECK(self.m_particleSystem.postProcess(scene));
        return ERROR_CODE_NONE;
    }
}
