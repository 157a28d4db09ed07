/*
 * Encodes images and audio into complete files in memory and writes byte vectors to disk. The
 * image encoders start from a zero-filled vector and patch header fields at fixed offsets, so a
 * field that is not set stays zero. Audio runs from interleaved floats through Vorbis analysis
 * into packets, and from packets into Ogg pages appended to the output. The library states sit in
 * one struct that a single function sets up and clears, around a helper that may return early.
 */
#include "FileWriters.h"

#include <glm/gtc/packing.hpp>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cstdio>

namespace DataGenerator
{
    namespace
    {
        // Stores the lowest byte first by shifting, whatever the host's byte order: 0x100F becomes
        // 0F 10 00 00. The vector must already reach offset + 4, since the index is not checked.
        void PutWord(std::vector<uint8>& bytes, size_t offset, uint value)
        {
            for (uint i = 0; i < 4; ++i)
                bytes[offset + i] = uint8(value >> (8 * i));
        }

        void PutHalf(std::vector<uint8>& bytes, size_t offset, uint16 value)
        {
            bytes[offset] = uint8(value);
            bytes[offset + 1] = uint8(value >> 8);
        }

        // A page only points into the stream's own memory, which the next call on the stream may
        // reuse, so its bytes are copied at once.
        void AppendPage(std::vector<uint8>& bytes, const ogg_page& page)
        {
            bytes.insert(bytes.end(), page.header, page.header + page.header_len);
            bytes.insert(bytes.end(), page.body, page.body + page.body_len);
        }

        // The block refers to the dsp state and the dsp state to the info, so they are initialised
        // in that order and cleared in reverse, and the struct must stay in place while in use.
        struct VorbisEncoder
        {
            vorbis_info info;
            vorbis_comment comment;
            vorbis_dsp_state dsp;
            vorbis_block block;
            ogg_stream_state stream;
        };

        // Moves every block the analysis has ready through the encoder and out as pages.
        ErrorCode DrainBlocks(VorbisEncoder& encoder, std::vector<uint8>& bytes)
        {
            // A result other than 1 means that the analysis needs more input, so a slice may well
            // produce no output here.
            while (vorbis_analysis_blockout(&encoder.dsp, &encoder.block) == 1)
            {
                // The null packet selects the bitrate-management route, in which finished packets
                // are fetched with the flush call below instead of from the analysis itself.
                if (vorbis_analysis(&encoder.block, nullptr) != 0 || vorbis_bitrate_addblock(&encoder.block) != 0)
                    return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Vorbis analysis failed");
                ogg_packet packet;
                while (vorbis_bitrate_flushpacket(&encoder.dsp, &packet) == 1)
                {
                    // The stream copies the packet and releases a page only once enough data has
                    // gathered. The rest waits inside it for a later packet or the final flush.
                    ogg_stream_packetin(&encoder.stream, &packet);
                    ogg_page page;
                    while (ogg_stream_pageout(&encoder.stream, &page) != 0)
                        AppendPage(bytes, page);
                }
            }
            return ERROR_CODE_NONE;
        }

        // Appends the three headers, then the audio, then the end of the stream. The sample count
        // is per channel, so the input holds sampleCount * channelCount floats. An early return
        // leaves the encoder set up; clearing it is the caller's task.
        ErrorCode EncodeStream(VorbisEncoder& encoder, const float* interleaved, size_t sampleCount,
                               uint channelCount, const char* title, std::vector<uint8>& bytes)
        {
            // Analysis takes the samples in slices of this many per channel.
            constexpr size_t SLICE = 1024;

            vorbis_comment_add_tag(&encoder.comment, "TITLE", title);
            ogg_packet identification;
            ogg_packet comments;
            ogg_packet codebooks;
            if (vorbis_analysis_headerout(&encoder.dsp, &encoder.comment, &identification, &comments, &codebooks) != 0)
                return REPORT_ERROR(ERROR_CODE_INVALID_OPERATION, "Unable to make the Vorbis headers");
            // Vorbis fixes this order of the three headers, and a decoder rejects any other.
            ogg_stream_packetin(&encoder.stream, &identification);
            ogg_stream_packetin(&encoder.stream, &comments);
            ogg_stream_packetin(&encoder.stream, &codebooks);
            // Decoders expect the audio to start on a page of its own.
            ogg_page page;
            // Flushing forces out partly filled pages, which the ordinary page-out call would hold
            // back and then fill with audio.
            while (ogg_stream_flush(&encoder.stream, &page) != 0)
                AppendPage(bytes, page);

            for (size_t first = 0; first < sampleCount; first += SLICE)
            {
                // The last slice may be shorter: 2500 samples go in as 1024, 1024 and 452. The
                // count is never 0 here, which matters because 0 tells the analysis that the input
                // has ended.
                const size_t count = std::min(SLICE, sampleCount - first);
                // The encoder owns these arrays, one per channel, and may move them as it grows,
                // so they are requested again for each slice.
                float** channels = vorbis_analysis_buffer(&encoder.dsp, int(count));
                // Splits the interleaved input by channel: in stereo, sample 3 of channel 1 comes
                // from index 3 * 2 + 1 = 7.
                for (uint c = 0; c < channelCount; ++c)
                    for (size_t i = 0; i < count; ++i)
                        channels[c][i] = interleaved[(first + i) * channelCount + c];
                vorbis_analysis_wrote(&encoder.dsp, int(count));
                CHECK(DrainBlocks(encoder, bytes));
            }
            // The end of the input marks the last packet, whose page carries the end of stream.
            vorbis_analysis_wrote(&encoder.dsp, 0);
            CHECK(DrainBlocks(encoder, bytes));
            // Writes out whatever the page-out calls held back as too small for a page.
            while (ogg_stream_flush(&encoder.stream, &page) != 0)
                AppendPage(bytes, page);
            return ERROR_CODE_NONE;
        }
    } // namespace

    // Joins with one slash in every case, so an empty root yields a path from the top of the file
    // system; the current directory is ".".
    std::string JoinPath(const char* root, const char* relativePath)
    {
        return std::string(root) + "/" + relativePath;
    }

    // Replaces an existing file but creates no directories. Binary mode keeps Windows from
    // expanding newlines. After a failed write a partial file may remain.
    ErrorCode WriteFile(const std::string& path, const std::vector<uint8>& bytes)
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
            return REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to open `%s' for writing", path.c_str());
        // Kept in a variable so that the file is closed even after a short write. An empty vector
        // compares 0 with 0 and gives an empty file.
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        // A failed close can still lose buffered bytes.
        const bool closed = std::fclose(file) == 0;
        if (!written || !closed)
            return REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to write `%s'", path.c_str());
        return ERROR_CODE_NONE;
    }

    namespace
    {
        // The 4 bytes of the magic plus the 124 of the header; texels start right after.
        constexpr uint DDS_HEADER_SIZE = 128;
        constexpr uint DDS_OFFSET_PIXEL_FORMAT_FLAGS = 80;

        // The magic and the header fields every one-level 2D image shares, followed by room for
        // the texels.
        std::vector<uint8> DdsWithHeader(uint width, uint height, uint bytesPerTexel)
        {
            constexpr uint FLAGS_CAPS_HEIGHT_WIDTH_PITCH_PIXELFORMAT = 0x100F;
            constexpr uint CAPS_TEXTURE = 0x1000;

            // Widening the first factor makes the whole product size_t, so large images do not
            // wrap at 32 bits.
            std::vector<uint8> bytes(DDS_HEADER_SIZE + size_t(width) * height * bytesPerTexel, 0);
            bytes[0] = 'D';
            bytes[1] = 'D';
            bytes[2] = 'S';
            bytes[3] = ' ';
            // The header gives its own size without the magic, so every offset here is 4 more than
            // in the header structure.
            PutWord(bytes, 4, 124);
            PutWord(bytes, 8, FLAGS_CAPS_HEIGHT_WIDTH_PITCH_PIXELFORMAT);
            PutWord(bytes, 12, height);
            PutWord(bytes, 16, width);
            // Rows are packed without padding: 4 texels of 8 bytes give a pitch of 32.
            PutWord(bytes, 20, width * bytesPerTexel);
            // The size of the pixel format block that starts here. The encoders fill in its flags
            // at offset 80 and the fields after them.
            PutWord(bytes, 76, 32);
            PutWord(bytes, 108, CAPS_TEXTURE);
            return bytes;
        }
    }

    std::vector<uint8> EncodeDdsRgba16f(uint width, uint height, const float* rgba)
    {
        constexpr uint PIXEL_FORMAT_FOURCC = 4;
        constexpr uint FOURCC_A16B16G16R16F = 113;

        std::vector<uint8> bytes = DdsWithHeader(width, height, 8);
        PutWord(bytes, DDS_OFFSET_PIXEL_FORMAT_FLAGS, PIXEL_FORMAT_FOURCC);
        // This format is identified by a number in the field that otherwise holds four letters.
        PutWord(bytes, 84, FOURCC_A16B16G16R16F);
        const size_t valueCount = size_t(width) * height * 4;
        // Each half takes two bytes, low byte first: 1.0 packs to 0x3C00 and is stored as 00 3C.
        for (size_t i = 0; i < valueCount; ++i)
            PutHalf(bytes, DDS_HEADER_SIZE + 2 * i, glm::packHalf1x16(rgba[i]));
        return bytes;
    }

    std::vector<uint8> EncodeDdsRgb8(uint width, uint height, const uint8* rgb)
    {
        constexpr uint PIXEL_FORMAT_RGB = 0x40;
        constexpr uint BYTES_PER_TEXEL = 3;

        std::vector<uint8> bytes = DdsWithHeader(width, height, BYTES_PER_TEXEL);
        PutWord(bytes, DDS_OFFSET_PIXEL_FORMAT_FLAGS, PIXEL_FORMAT_RGB);
        PutWord(bytes, 88, 8 * BYTES_PER_TEXEL);
        // The masks apply to the texel read as a little-endian number, so red in the lowest byte
        // means the byte order R, G, B. That is the input's order, and the texels can be copied
        // unchanged.
        PutWord(bytes, 92, 0x0000FF);
        PutWord(bytes, 96, 0x00FF00);
        PutWord(bytes, 100, 0xFF0000);
        std::copy(rgb, rgb + size_t(width) * height * BYTES_PER_TEXEL, bytes.begin() + DDS_HEADER_SIZE);
        return bytes;
    }

    // Takes tightly packed RGB rows, top row first. A BMP with a positive height stores the bottom
    // row first and each pixel as blue, green, red, so both orders are reversed on the way.
    std::vector<uint8> EncodeBmp24(uint width, uint height, const uint8* rgb)
    {
        constexpr uint FILE_HEADER_SIZE = 14;
        constexpr uint INFO_HEADER_SIZE = 40;
        constexpr uint PIXELS_PER_METRE_AT_72_DPI = 2835;

        // Rows are padded to whole 32-bit words.
        const uint rowSize = (width * 3 + 3) & ~3u;
        const uint dataOffset = FILE_HEADER_SIZE + INFO_HEADER_SIZE;
        // The zero fill also supplies the row padding: at width 5 a row has 15 bytes of pixels and
        // takes 16.
        std::vector<uint8> bytes(dataOffset + size_t(rowSize) * height, 0);
        bytes[0] = 'B';
        bytes[1] = 'M';
        PutWord(bytes, 2, uint(bytes.size()));
        PutWord(bytes, 10, dataOffset);
        PutWord(bytes, 14, INFO_HEADER_SIZE);
        PutWord(bytes, 18, width);
        PutWord(bytes, 22, height);
        // The plane count and the bits per pixel are 16-bit fields; their high bytes stay zero
        // from the fill.
        bytes[26] = 1;
        bytes[28] = 24;
        PutWord(bytes, 34, uint(size_t(rowSize) * height));
        PutWord(bytes, 38, PIXELS_PER_METRE_AT_72_DPI);
        PutWord(bytes, 42, PIXELS_PER_METRE_AT_72_DPI);
        for (uint y = 0; y < height; ++y)
        {
            // Target row 0 reads source row height - 1. The source advances by the unpadded width
            // * 3, the target by the padded row size.
            const uint8* source = rgb + size_t(height - 1 - y) * width * 3;
            uint8* target = &bytes[dataOffset + size_t(y) * rowSize];
            for (uint x = 0; x < width; ++x)
            {
                target[3 * x + 0] = source[3 * x + 2];
                target[3 * x + 1] = source[3 * x + 1];
                target[3 * x + 2] = source[3 * x + 0];
            }
        }
        return bytes;
    }

    // Replaces the contents of the output vector. If encoding fails after the setup, the vector
    // may hold the pages made so far, so use it only when the returned code reports no error.
    ErrorCode EncodeOggVorbis(const float* interleaved, size_t sampleCount, uint channelCount, uint sampleRate,
                              float quality, int serial, const char* title, std::vector<uint8>& bytes)
    {
        bytes.clear();
        VorbisEncoder encoder;
        vorbis_info_init(&encoder.info);
        if (vorbis_encode_init_vbr(&encoder.info, long(channelCount), long(sampleRate), quality) != 0)
        {
            // Only the info has been initialised at this point, so it alone is cleared.
            vorbis_info_clear(&encoder.info);
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "No Vorbis mode for %u channels at %u Hz, quality %g",
                                channelCount, sampleRate, double(quality));
        }
        vorbis_comment_init(&encoder.comment);
        vorbis_analysis_init(&encoder.dsp, &encoder.info);
        vorbis_block_init(&encoder.dsp, &encoder.block);
        ogg_stream_init(&encoder.stream, serial);

        // The code is held until the states are cleared; returning straight from here would leak
        // them.
        const ErrorCode code = EncodeStream(encoder, interleaved, sampleCount, channelCount, title, bytes);

        ogg_stream_clear(&encoder.stream);
        vorbis_block_clear(&encoder.block);
        vorbis_dsp_clear(&encoder.dsp);
        vorbis_comment_clear(&encoder.comment);
        vorbis_info_clear(&encoder.info);
        return code;
    }
} // namespace DataGenerator
