#pragma once

// The form of the show's music "Media/Music/HarbourLight.ogg", for the show's authors to lay
// their layers on. The music is in 4/4 at 90 beats per minute: a bar lasts 8/3 s, which is
// 64 frames of the show's 24-frame-per-second timeline (frame = 1 + seconds x 24), so every
// bar, and so every section, starts on a whole frame. A section runs from its start up to, not
// including, the next section's start; a layer that follows section s covers the frames
// MusicSectionStartFrame(s) to MusicSectionEndFrame(s) - 1.
//
//   section           bars        seconds               timeline frames
//   Night Water         0 -  12     0.000 -  32.000        1 -  769
//   Tide               12 -  28    32.000 -  74.667      769 - 1793
//   Harbour Lights     28 -  44    74.667 - 117.333     1793 - 2817
//   Fog                44 -  56   117.333 - 149.333     2817 - 3585
//   Lighthouse         56 -  80   149.333 - 213.333     3585 - 5121
//   Homeward           80 -  92   213.333 - 245.333     5121 - 5889
//   Last Light         92 - 102   245.333 - 272.000     5889 - 6529
//
// After bar 102 the last chord dies away for half a bar: the file lasts 273.333 s and covers
// the timeline up to frame 6561.

#include "Types.h"

namespace DataGenerator
{
    constexpr uint MUSIC_SAMPLE_RATE = 22050;
    constexpr uint MUSIC_CHANNEL_COUNT = 2;
    constexpr uint MUSIC_BEATS_PER_BAR = 4;
    // Samples per channel; 90 beats per minute.
    constexpr uint MUSIC_SAMPLES_PER_BEAT = MUSIC_SAMPLE_RATE * 60 / 90;
    constexpr uint MUSIC_SAMPLES_PER_BAR = MUSIC_SAMPLES_PER_BEAT * MUSIC_BEATS_PER_BAR;
    constexpr uint MUSIC_TIMELINE_FRAMES_PER_SECOND = 24;
    constexpr uint MUSIC_TIMELINE_FRAMES_PER_BAR =
        MUSIC_SAMPLES_PER_BAR * MUSIC_TIMELINE_FRAMES_PER_SECOND / MUSIC_SAMPLE_RATE;
    constexpr uint MUSIC_BAR_COUNT = 102;
    constexpr uint MUSIC_RING_OUT_SAMPLES = MUSIC_SAMPLES_PER_BAR / 2;
    // The file's length in samples per channel.
    constexpr uint MUSIC_SAMPLE_COUNT = MUSIC_BAR_COUNT * MUSIC_SAMPLES_PER_BAR + MUSIC_RING_OUT_SAMPLES;

    static_assert(MUSIC_SAMPLES_PER_BEAT * 90 == MUSIC_SAMPLE_RATE * 60, "a beat is a whole number of samples");
    static_assert(MUSIC_TIMELINE_FRAMES_PER_BAR * MUSIC_SAMPLE_RATE ==
                      MUSIC_SAMPLES_PER_BAR * MUSIC_TIMELINE_FRAMES_PER_SECOND,
                  "a bar is a whole number of timeline frames");

    enum MusicSectionId : uint
    {
        MUSIC_SECTION_NIGHT_WATER,
        MUSIC_SECTION_TIDE,
        MUSIC_SECTION_HARBOUR_LIGHTS,
        MUSIC_SECTION_FOG,
        MUSIC_SECTION_LIGHTHOUSE,
        MUSIC_SECTION_HOMEWARD,
        MUSIC_SECTION_LAST_LIGHT,
        MUSIC_SECTION_COUNT
    };

    struct MusicSection
    {
        const char* name;
        uint startBar;
        uint endBar;
    };

    constexpr MusicSection MUSIC_SECTIONS[MUSIC_SECTION_COUNT] = {
        {"Night Water", 0, 12}, {"Tide", 12, 28},      {"Harbour Lights", 28, 44}, {"Fog", 44, 56},
        {"Lighthouse", 56, 80}, {"Homeward", 80, 92}, {"Last Light", 92, 102},
    };

    constexpr double MusicBarSeconds(uint bar)
    {
        return double(bar) * MUSIC_SAMPLES_PER_BAR / MUSIC_SAMPLE_RATE;
    }

    constexpr uint MusicBarFrame(uint bar)
    {
        return 1 + bar * MUSIC_TIMELINE_FRAMES_PER_BAR;
    }

    constexpr double MusicSectionStartSeconds(MusicSectionId section)
    {
        return MusicBarSeconds(MUSIC_SECTIONS[section].startBar);
    }

    constexpr double MusicSectionEndSeconds(MusicSectionId section)
    {
        return MusicBarSeconds(MUSIC_SECTIONS[section].endBar);
    }

    constexpr uint MusicSectionStartFrame(MusicSectionId section)
    {
        return MusicBarFrame(MUSIC_SECTIONS[section].startBar);
    }

    constexpr uint MusicSectionEndFrame(MusicSectionId section)
    {
        return MusicBarFrame(MUSIC_SECTIONS[section].endBar);
    }

    constexpr bool MusicSectionsFollowOneAnother()
    {
        if (MUSIC_SECTIONS[0].startBar != 0 || MUSIC_SECTIONS[MUSIC_SECTION_COUNT - 1].endBar != MUSIC_BAR_COUNT)
            return false;
        for (uint i = 0; i < MUSIC_SECTION_COUNT; ++i)
            if (MUSIC_SECTIONS[i].endBar <= MUSIC_SECTIONS[i].startBar ||
                (i > 0 && MUSIC_SECTIONS[i].startBar != MUSIC_SECTIONS[i - 1].endBar))
                return false;
        return true;
    }

    static_assert(MusicSectionsFollowOneAnother(), "the sections tile the bars without gaps");
    // The show plays to a little past its quit frame 6527, and the music must last that long.
    static_assert(1 + uint64(MUSIC_SAMPLE_COUNT) * MUSIC_TIMELINE_FRAMES_PER_SECOND / MUSIC_SAMPLE_RATE >= 6530,
                  "the music covers the show");
} // namespace DataGenerator
