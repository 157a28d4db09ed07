#pragma once

#include "Error.h"
#include "Types.h"

#include <string>
#include <vector>

namespace DataGenerator
{
    // "%s/%s" of a folder and a relative path.
    std::string JoinPath(const char* root, const char* relativePath);

    // Replaces the file with the bytes; code 8 when it cannot be written.
    ErrorCode WriteFile(const std::string& path, const std::vector<uint8>& bytes);

    // An uncompressed DDS image of 16-bit float RGBA texels (legacy header, four-character code
    // 113), rows in the order given.
    std::vector<uint8> EncodeDdsRgba16f(uint width, uint height, const float* rgba);

    // An uncompressed DDS image of 8-bit RGB texels (legacy header, red in the lowest byte), rows
    // in the order given.
    std::vector<uint8> EncodeDdsRgb8(uint width, uint height, const uint8* rgb);

    // A 24-bit BMP (BITMAPINFOHEADER, bottom-up rows as the format stores them) of RGB bytes
    // given top row first.
    std::vector<uint8> EncodeBmp24(uint width, uint height, const uint8* rgb);

    // An Ogg Vorbis file at the variable bit rate of `quality` (-0.1 to 1) of `sampleCount`
    // samples per channel, interleaved, with a "TITLE" comment. The logical stream takes the
    // serial number given, so that the same samples always give the same bytes. Code 2 when the
    // encoder has no mode for the rate, channels and quality, code 3 when it fails.
    ErrorCode EncodeOggVorbis(const float* interleaved, size_t sampleCount, uint channelCount, uint sampleRate,
                              float quality, int serial, const char* title, std::vector<uint8>& bytes);
} // namespace DataGenerator
