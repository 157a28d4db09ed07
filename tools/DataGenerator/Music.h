#pragma once

// The show's music "Media/Music/HarbourLight.ogg": a harbour at night, in D minor at 90 beats per
// minute, synthesised here from scratch and encoded to Ogg Vorbis (22050 Hz stereo, the format the
// player opens its audio device with). Its sections are in MusicSections.h.
//
// Instruments: string pads (three detuned band-limited saws per note, each side through its own
// low-pass filter), a round bass, a soft electric piano for the melody and a celesta doubling it,
// plucked arpeggios, a buoy bell, a soft kit (kick, brushed snare, hats, cymbal swell and a noise
// riser) and the sea (filtered noise swelling in slow waves); a dotted-eighth ping-pong echo and a
// room reverb. Noise comes from seeded integer generators and the waveforms from tables, so
// two runs give the same samples, and the encoder's fixed stream serial makes them the same bytes.

#include "Error.h"
#include "Types.h"

#include <string>
#include <vector>

namespace DataGenerator
{
    constexpr const char* MUSIC_PATH = "Media/Music/HarbourLight.ogg";
    constexpr int MUSIC_STREAM_SERIAL = 0x48624c74;
    constexpr float MUSIC_QUALITY = 0.0f;

    // MUSIC_SAMPLE_COUNT samples per channel, interleaved stereo, peaks below full scale.
    std::vector<float> SynthesiseMusic();

    // The samples as the committed file's bytes.
    ErrorCode EncodeMusic(const std::vector<float>& interleaved, std::vector<uint8>& bytes);

    ErrorCode WriteMusic(const char* root, const std::vector<float>& interleaved);

    // A short clip in the music's format for tests that need a track to play and seek in: a
    // held D minor chord with a tick at every whole second, fading in and out over 20 ms.
    std::vector<float> SynthesiseTestMusic(uint seconds);

    // Encodes SynthesiseTestMusic(seconds) to the file at path (its folder must exist).
    ErrorCode WriteTestMusic(const std::string& path, uint seconds);
} // namespace DataGenerator
