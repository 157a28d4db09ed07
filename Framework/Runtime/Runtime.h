#pragma once

#include "Runtime/Internal/Project.h"
#include "Runtime/Node.h"
#include "TypeRecord.h"

namespace Runtime
{
    // Any other value neither advances the timeline nor touches the music.
    enum PlaybackState : int
    {
        PLAYBACK_STATE_PLAYING = 0,
        PLAYBACK_STATE_PAUSED = 1,
    };

    // One loaded show: its project and its timeline.
    class APIBase
    {
    public:
        explicit APIBase(const TypeRecord* typeRecord);
        virtual ~APIBase();
        APIBase(const APIBase&) = delete;
        APIBase& operator=(const APIBase&) = delete;

        // The node record of the id in the layer of lowest id that holds it, or null.
        Node* findNode(uint id) const;
        // The layer record whose node map holds the record's id first, or null.
        Layer* findNodeLayer(const Node* record) const;

        const TypeRecord* m_type;
        double m_frame = 0.0;
        int m_playbackState = PLAYBACK_STATE_PAUSED;
        Internal::Project m_project;
    };
}

REFLECT_TYPE(Runtime::APIBase, "Runtime::APIBase");
