/*
 * Checks the generated music as synthesised floats, as encoded Ogg bytes and as the PCM that
 * SDL_mixer decodes. Samples come from SynthesiseMusic and files from disk or WriteTestMusic; the
 * helpers below turn them into levels in decibels or into a parsed page structure that the tests
 * assert on. The page parser and its checksum are written out here, so the container is judged
 * without the encoder's library. Tests that decode share one audio device, opened once for their
 * suite, while each has a scratch folder of its own.
 */
#include "FileWriters.h"
#include "Music.h"
#include "MusicSections.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <unistd.h>

using namespace DataGenerator;

namespace
{
    // The player's mixing chunk: positions and lengths are only ever known to within one.
    constexpr uint CHUNK_SAMPLES = 4096;
    const std::string COMMITTED_MUSIC = std::string(SOURCE_ROOT) + "/" + MUSIC_PATH;

    // A path that cannot be opened gives an empty vector rather than an error, because the
    // iterator of a failed stream equals the end iterator at once. Callers therefore check for
    // emptiness or let ParseOgg report the stream as not valid.
    std::vector<uint8> ReadFile(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        return std::vector<uint8>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // The input is a mean square, a power, hence the factor 10 and not 20: 0.01 gives -20 dB. The
    // floor of 1e-30 turns pure digital silence into -300 dB instead of minus infinity, so
    // comparisons and differences stay finite.
    double Decibels(double meanSquare)
    {
        return 10.0 * std::log10(std::max(meanSquare, 1e-30));
    }

    // Mean square of interleaved samples [first, last) per channel.
    double MeanSquare(const std::vector<float>& interleaved, size_t first, size_t last)
    {
        double sum = 0.0;
        // The bounds count samples per channel, so both are scaled by the channel count to index
        // the interleaved data. The range must not be empty, because its length is the divisor
        // below.
        for (size_t i = first * MUSIC_CHANNEL_COUNT; i < last * MUSIC_CHANNEL_COUNT; ++i)
            sum += double(interleaved[i]) * interleaved[i];
        return sum / double((last - first) * MUSIC_CHANNEL_COUNT);
    }

    // The Ogg framing's CRC (polynomial 0x04c11db7, no reflection, zero start), written here
    // apart from the library that wrote the pages.
    uint OggCrc(uint crc, const uint8* bytes, size_t size)
    {
        // The running value comes in as a parameter and goes out as the result, so a page can be
        // summed in several pieces.
        for (size_t i = 0; i < size; ++i)
        {
            // The byte enters at the top of the register because the register shifts left; the bit
            // that leaves at the top decides whether the polynomial is folded in.
            crc ^= uint(bytes[i]) << 24;
            for (uint bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
        }
        return crc;
    }

    // Little-endian, as both Ogg and Vorbis store their numbers: the bytes 1, 2, 0, 0 give 513.
    // Each byte is widened to unsigned before the shift, so a high top byte cannot run into a sign
    // bit.
    uint ReadWord(const uint8* bytes)
    {
        return uint(bytes[0]) | uint(bytes[1]) << 8 | uint(bytes[2]) << 16 | uint(bytes[3]) << 24;
    }

    // What ParseOgg learned. On a fault, valid stays false and the other fields hold whatever was
    // read up to the page named in the fault.
    struct OggStream
    {
        bool valid = false;
        std::string fault;
        uint pageCount = 0;
        uint serial = 0;
        uint64 lastGranule = 0;
        uint channels = 0;
        uint sampleRate = 0;
    };

    // Walks the pages of one logical Vorbis stream and reads the identification header.
    OggStream ParseOgg(const std::vector<uint8>& file)
    {
        // The fixed part of an Ogg page header; the segment table follows it, one byte per
        // segment.
        constexpr size_t HEADER = 27;
        OggStream stream;
        size_t offset = 0;
        while (offset < file.size())
        {
            const std::string page = "page " + std::to_string(stream.pageCount) + ": ";
            // The size test comes first so that the reads of the fixed header stay inside the
            // file. In these returns the comma operator stores the fault and then yields the
            // stream, still marked as not valid.
            if (file.size() - offset < HEADER || std::memcmp(&file[offset], "OggS", 4) != 0 || file[offset + 4] != 0)
                return stream.fault = page + "no capture pattern or version 0", stream;
            const uint8* header = &file[offset];
            const uint flags = header[5];
            const uint segments = header[26];
            if (file.size() - offset < HEADER + segments)
                return stream.fault = page + "segment table cut off", stream;
            // The body length is not stored as such; it is the sum of the segment table. Three
            // segments of 255, 255 and 10 make a body of 520 bytes and a page of 27 + 3 + 520 =
            // 550.
            size_t bodySize = 0;
            for (uint i = 0; i < segments; ++i)
                bodySize += header[HEADER + i];
            const size_t pageSize = HEADER + segments + bodySize;
            if (file.size() - offset < pageSize)
                return stream.fault = page + "body cut off", stream;

            // The checksum is taken with its own field zeroed.
            const uint8 zeros[4] = {};
            // The checksum field occupies bytes 22 to 25, so the sum runs over the 22 bytes before
            // it, four zeros in its place, and the rest of the page from byte 26.
            uint crc = OggCrc(0, header, 22);
            crc = OggCrc(crc, zeros, 4);
            crc = OggCrc(crc, header + 26, pageSize - 26);
            if (crc != ReadWord(header + 22))
                return stream.fault = page + "checksum", stream;
            const uint serial = ReadWord(header + 14);
            if (stream.pageCount == 0)
                stream.serial = serial;
            else if (serial != stream.serial)
                return stream.fault = page + "another stream's serial", stream;
            // Page numbers count up from zero, so the number of pages already accepted is the
            // number this one must carry.
            if (ReadWord(header + 18) != stream.pageCount)
                return stream.fault = page + "out of sequence", stream;
            // Comparing the two conditions for equality catches both mistakes: the flag absent
            // from the first page and the flag present on a later one.
            if (((flags & 2) != 0) != (stream.pageCount == 0))
                return stream.fault = page + "beginning-of-stream flag on the wrong page", stream;
            // Last means that the page ends exactly where the file does, so bytes trailing after
            // the end-of-stream page are a fault too.
            const bool last = offset + pageSize == file.size();
            if (((flags & 4) != 0) != last)
                return stream.fault = page + "end-of-stream flag on the wrong page", stream;

            // The identification header is the first packet: type byte 1, the word "vorbis", a
            // version of 0 at byte 7, the channel count at byte 11 and the sample rate at bytes 12
            // to 15. Sixteen bytes are thus the least that can be read.
            if (stream.pageCount == 0)
            {
                const uint8* packet = header + HEADER + segments;
                if (bodySize < 16 || packet[0] != 1 || std::memcmp(packet + 1, "vorbis", 6) != 0 ||
                    ReadWord(packet + 7) != 0)
                    return stream.fault = "no Vorbis identification header", stream;
                stream.channels = packet[11];
                stream.sampleRate = ReadWord(packet + 12);
            }
            // For Vorbis the granule position counts samples per channel up to the end of the
            // page. Each page overwrites it, so after the walk it holds the stream's total length.
            stream.lastGranule = uint64(ReadWord(header + 6)) | uint64(ReadWord(header + 10)) << 32;
            ++stream.pageCount;
            offset += pageSize;
        }
        // An empty or unreadable file has no pages: it ends up not valid, with an empty fault
        // text.
        stream.valid = stream.pageCount > 0;
        return stream;
    }

    TEST(Music, SynthesisGivesTheSameSamplesTwice)
    {
        const std::vector<float> first = SynthesiseMusic();
        const std::vector<float> second = SynthesiseMusic();
        ASSERT_EQ(first.size(), size_t(MUSIC_SAMPLE_COUNT) * MUSIC_CHANNEL_COUNT);
        // Equal sizes are asserted before the comparison because this form of std::mismatch reads
        // the second range as far as the first one reaches.
        ASSERT_EQ(second.size(), first.size());
        const auto mismatch = std::mismatch(first.begin(), first.end(), second.begin());
        EXPECT_TRUE(mismatch.first == first.end()) << "first difference at sample " << (mismatch.first - first.begin());
    }

    // The comparison is byte for byte, so a change in the synthesis, the encoder settings or the
    // encoder library's output shows up here until the committed file is regenerated.
    TEST(Music, CommittedFileIsTheEncodingOfAFreshSynthesis)
    {
        const std::vector<uint8> committed = ReadFile(COMMITTED_MUSIC);
        ASSERT_FALSE(committed.empty()) << COMMITTED_MUSIC;
        std::vector<uint8> fresh;
        ASSERT_EQ(EncodeMusic(SynthesiseMusic(), fresh), ERROR_CODE_NONE);
        ASSERT_EQ(fresh.size(), committed.size()) << "regenerate the music with the generate-data target";
        const auto mismatch = std::mismatch(fresh.begin(), fresh.end(), committed.begin());
        EXPECT_TRUE(mismatch.first == fresh.end()) << "first difference at byte " << (mismatch.first - fresh.begin());
        // Small enough to keep in the repository.
        EXPECT_LT(committed.size(), 3u << 20);
    }

    TEST(Music, StaysBelowFullScaleAndBeginsAndEndsInSilence)
    {
        const std::vector<float> samples = SynthesiseMusic();
        ASSERT_EQ(samples.size(), size_t(MUSIC_SAMPLE_COUNT) * MUSIC_CHANNEL_COUNT);
        float peak = 0.0f;
        for (float sample : samples)
        {
            // Tested before the maximum is taken, since std::max(peak, NaN) returns peak and would
            // drop the bad sample silently.
            ASSERT_TRUE(std::isfinite(sample));
            peak = std::max(peak, std::fabs(sample));
        }
        // Headroom for the encoder's overshoot, and yet not a quiet file.
        EXPECT_LE(peak, 0.9f);
        EXPECT_GE(peak, 0.85f);

        // No click when the file starts, ends or loops.
        const size_t tenMilliseconds = MUSIC_SAMPLE_RATE / 100;
        // A mean square of -60 dB is an RMS of 0.001 of full scale.
        EXPECT_LT(Decibels(MeanSquare(samples, 0, tenMilliseconds)), -60.0);
        EXPECT_LT(Decibels(MeanSquare(samples, MUSIC_SAMPLE_COUNT - tenMilliseconds, MUSIC_SAMPLE_COUNT)), -60.0);
    }

    TEST(Music, SectionsAreWhereTheTableSaysTheyAre)
    {
        // The arc of the piece: it opens from the sea, is loudest at the lighthouse and closes
        // quietly; every section is clearly heard.
        const std::vector<float> samples = SynthesiseMusic();
        // Levels are gathered for the whole table first, because the second loop compares every
        // section with two fixed ones that may come later in the table.
        double level[MUSIC_SECTION_COUNT];
        for (uint s = 0; s < MUSIC_SECTION_COUNT; ++s)
        {
            level[s] = Decibels(MeanSquare(samples, size_t(MUSIC_SECTIONS[s].startBar) * MUSIC_SAMPLES_PER_BAR,
                                           size_t(MUSIC_SECTIONS[s].endBar) * MUSIC_SAMPLES_PER_BAR));
            EXPECT_GT(level[s], -32.0) << MUSIC_SECTIONS[s].name;
            EXPECT_LT(level[s], -10.0) << MUSIC_SECTIONS[s].name;
        }
        for (uint s = 0; s < MUSIC_SECTION_COUNT; ++s)
        {
            if (s != MUSIC_SECTION_LIGHTHOUSE)
            {
                // The section itself is left out, as it cannot be louder than itself. The margin
                // of 0.3 dB is about 7 percent more power.
                EXPECT_GT(level[MUSIC_SECTION_LIGHTHOUSE], level[s] + 0.3) << MUSIC_SECTIONS[s].name;
            }
            if (s != MUSIC_SECTION_NIGHT_WATER)
            {
                // Three decibels below means at most about half the power of every other section.
                EXPECT_LT(level[MUSIC_SECTION_NIGHT_WATER], level[s] - 3.0) << MUSIC_SECTIONS[s].name;
            }
        }
    }

    TEST(MusicFile, PagesFormOneStreamWithTheFixedSerialEndingAtTheLastSample)
    {
        const std::string folder = testing::TempDir() + "MusicFile." + std::to_string(getpid());
        std::filesystem::create_directories(folder);
        const std::string clip = folder + "/Clip.ogg";
        ASSERT_EQ(WriteTestMusic(clip, 10), ERROR_CODE_NONE);

        // The committed file and a ten-second clip go through the same checks, so the clip writer
        // is held to the same serial, format and exact end as the full encoding.
        const struct
        {
            std::string path;
            uint64 samples;
        } cases[] = {{COMMITTED_MUSIC, MUSIC_SAMPLE_COUNT}, {clip, 10 * MUSIC_SAMPLE_RATE}};
        for (const auto& c : cases)
        {
            const OggStream stream = ParseOgg(ReadFile(c.path));
            ASSERT_TRUE(stream.valid) << c.path << ": " << stream.fault;
            EXPECT_GT(stream.pageCount, 3u) << c.path;
            EXPECT_EQ(stream.serial, uint(MUSIC_STREAM_SERIAL)) << c.path;
            EXPECT_EQ(stream.channels, MUSIC_CHANNEL_COUNT) << c.path;
            EXPECT_EQ(stream.sampleRate, MUSIC_SAMPLE_RATE) << c.path;
            EXPECT_EQ(stream.lastGranule, c.samples) << c.path;
        }
        std::filesystem::remove_all(folder);
    }

    // The audio device opened the way the player opens it, on the dummy driver.
    class MixerDecoding : public testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            // SDL reads the variable when the audio subsystem starts, so it must be set before
            // that call. The dummy driver lets the tests run on machines without a sound device.
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
            // Mix_LoadWAV converts to the format opened here, which is why the tests read chunks
            // as interleaved 16-bit pairs. The decoded lengths are compared with counts at
            // MUSIC_SAMPLE_RATE, so the two rates have to agree.
            ASSERT_EQ(Mix_OpenAudio(22050, AUDIO_S16LSB, 2, int(CHUNK_SAMPLES)), 0) << Mix_GetError();
        }

        static void TearDownTestSuite()
        {
            // Undone in the reverse order of the set-up, since the mixer's device depends on the
            // audio subsystem.
            Mix_CloseAudio();
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        }

        void SetUp() override
        {
            // ctest runs the tests of this suite in parallel processes.
            m_folder = testing::TempDir() + "MixerDecoding." + std::to_string(getpid());
            std::filesystem::create_directories(m_folder);
        }

        void TearDown() override
        {
            std::filesystem::remove_all(m_folder);
        }

        std::string m_folder;
    };

    using ChunkPointer = std::unique_ptr<Mix_Chunk, decltype(&Mix_FreeChunk)>;
    using MusicPointer = std::unique_ptr<Mix_Music, decltype(&Mix_FreeMusic)>;

    TEST_F(MixerDecoding, CommittedMusicDecodesToItsFullLengthAndToTheSynthesis)
    {
        // Mix_LoadWAV decodes the whole file into memory, which gives access to the samples;
        // Mix_LoadMUS further down opens the same file as streamed music and supplies the
        // duration.
        const ChunkPointer chunk(Mix_LoadWAV(COMMITTED_MUSIC.c_str()), Mix_FreeChunk);
        ASSERT_NE(chunk, nullptr) << Mix_GetError();
        // 16-bit stereo, as the device was opened.
        const size_t decoded = chunk->alen / 4;
        // Larger minus smaller, because subtracting unsigned sizes directly would wrap when the
        // decoded length is the shorter one.
        EXPECT_LE(std::max(decoded, size_t(MUSIC_SAMPLE_COUNT)) - std::min(decoded, size_t(MUSIC_SAMPLE_COUNT)),
                  size_t(CHUNK_SAMPLES));
        // The show's timeline runs to frame 6530.
        EXPECT_GE(double(decoded) / MUSIC_SAMPLE_RATE, (6530.0 - 1.0) / 24.0);

        const MusicPointer music(Mix_LoadMUS(COMMITTED_MUSIC.c_str()), Mix_FreeMusic);
        ASSERT_NE(music, nullptr) << Mix_GetError();
        EXPECT_NEAR(Mix_MusicDuration(music.get()), double(MUSIC_SAMPLE_COUNT) / MUSIC_SAMPLE_RATE,
                    double(CHUNK_SAMPLES) / MUSIC_SAMPLE_RATE);

        // What comes out is the synthesis, on the same side and at the same time, not merely a
        // stream of the right length.
        const std::vector<float> samples = SynthesiseMusic();
        const int16* pcm = reinterpret_cast<const int16*>(chunk->abuf);
        // The lengths may differ by up to a chunk, so the comparison covers only the part that
        // both have.
        const size_t common = std::min(decoded, size_t(MUSIC_SAMPLE_COUNT));
        // Channels are measured separately so that swapped sides do not cancel out in a combined
        // figure.
        for (uint channel = 0; channel < MUSIC_CHANNEL_COUNT; ++channel)
        {
            double cross = 0.0;
            double decodedEnergy = 0.0;
            double synthesisEnergy = 0.0;
            for (size_t i = 0; i < common; ++i)
            {
                const double a = pcm[i * 2 + channel] / 32768.0;
                const double b = samples[i * 2 + channel];
                cross += a * b;
                decodedEnergy += a * a;
                synthesisEnergy += b * b;
            }
            // Normalised correlation: 1 for the same waveform, near 0 for unrelated ones. The
            // samples are paired index by index without searching for a shift, so a delay lowers
            // it as well.
            EXPECT_GT(cross / std::sqrt(decodedEnergy * synthesisEnergy), 0.95) << "channel " << channel;
            // The correlation ignores overall gain, so the level is checked on its own; 0.5 dB is
            // about 12 percent of power.
            EXPECT_NEAR(Decibels(decodedEnergy / common), Decibels(synthesisEnergy / common), 0.5) << "channel " << channel;
        }
    }

    TEST_F(MixerDecoding, TestMusicLoadsPlaysAndSeeks)
    {
        const uint lengths[] = {1, 10};
        for (uint seconds : lengths)
        {
            const std::string path = m_folder + "/Clip" + std::to_string(seconds) + ".ogg";
            ASSERT_EQ(WriteTestMusic(path, seconds), ERROR_CODE_NONE) << seconds << " s";

            const ChunkPointer chunk(Mix_LoadWAV(path.c_str()), Mix_FreeChunk);
            ASSERT_NE(chunk, nullptr) << seconds << " s: " << Mix_GetError();
            const size_t expected = size_t(seconds) * MUSIC_SAMPLE_RATE;
            const size_t decoded = chunk->alen / 4;
            EXPECT_LE(std::max(decoded, expected) - std::min(decoded, expected), size_t(CHUNK_SAMPLES)) << seconds << " s";

            const MusicPointer music(Mix_LoadMUS(path.c_str()), Mix_FreeMusic);
            ASSERT_NE(music, nullptr) << seconds << " s: " << Mix_GetError();
            EXPECT_NEAR(Mix_MusicDuration(music.get()), seconds, double(CHUNK_SAMPLES) / MUSIC_SAMPLE_RATE);
            // Playback has to be started before the seek, which acts on the current music. A loop
            // count of -1 repeats it without end, so even the one-second clip cannot finish first.
            ASSERT_EQ(Mix_PlayMusic(music.get(), -1), 0) << seconds << " s: " << Mix_GetError();
            // Paused, the position stays where the seek put it.
            Mix_PauseMusic();
            const double target = 0.6 * seconds;
            EXPECT_EQ(Mix_SetMusicPosition(target), 0) << seconds << " s: " << Mix_GetError();
            EXPECT_NEAR(Mix_GetMusicPosition(music.get()), target, 0.01) << seconds << " s";
            // Stops playback before the music object is freed at the end of the pass.
            Mix_HaltMusic();
        }
    }

    TEST(TestMusic, WritingIntoAMissingFolderIsAnError)
    {
        // Neither the folder named after the process nor the one inside it is created, so the file
        // cannot be opened.
        const std::string path = testing::TempDir() + "TestMusic." + std::to_string(getpid()) + "/Missing/Clip.ogg";
        EXPECT_EQ(WriteTestMusic(path, 1), ERROR_CODE_CANNOT_ACQUIRE);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
} // namespace
