/*
 * Turns a DDS stream into one owned block of texel data and the header values that describe it.
 * Both parsers read the header, settle on a format, test the stated dimensions against the
 * stream's size and then hand over to takePixelData, which reads everything after the header and
 * replaces the loader's state once that has succeeded. loadDDSFile opens a named file and goes
 * through parse; a caller with its own stream can ask IsBlockCompressed which parser fits. The
 * header is read from the stream's current position but the pixel data from an absolute offset, so
 * the stream must stand at its start, with the DDS header there.
 */
#include "Internal/DDSLoader.h"

#include "Memory.h"
#include "OS.h"

#include <SDL2/SDL_rwops.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace Internal
{
    namespace
    {
        constexpr uint HEADER_SIZE = 128;
        // The basic header plus the 20 bytes that follow it when the four-character code is
        // "DX10".
        constexpr uint EXTENDED_HEADER_SIZE = 148;
        constexpr uint PIXEL_FORMAT_FLAG_FOURCC = 4;
        constexpr uint FOURCC_RGBA16F = 113;
        constexpr uint CUBE_MAP_ALL_FACES = 0xFE00;
        constexpr uint DXGI_FORMAT_R16G16B16A16_FLOAT = 10;
        constexpr uint DXGI_FORMAT_R8G8B8A8_UNORM = 28;
        constexpr uint PATH_CAPACITY = 2048;

        // Puts the lowest byte first whatever the host's byte order, and needs no alignment: the
        // bytes 00 02 00 00 give 512. The caller makes sure that offset + 3 is still inside the
        // header.
        uint ReadWord(const uint8* header, uint offset)
        {
            return uint(header[offset]) | uint(header[offset + 1]) << 8 | uint(header[offset + 2]) << 16 |
                   uint(header[offset + 3]) << 24;
        }

        // Packs the characters in the order ReadWord uses, so that the two compare directly:
        // "DXT1" gives 0x31545844. The array of five counts the terminating zero, so a code of
        // another length does not compile.
        constexpr uint FourCC(const char (&code)[5])
        {
            return uint(uint8(code[0])) | uint(uint8(code[1])) << 8 | uint(uint8(code[2])) << 16 |
                   uint(uint8(code[3])) << 24;
        }

        // The format of each channel count, for the 8-bit and the 16-bit float family.
        constexpr Rendering::TexelFormat NARROWED_FORMATS[2][4] = {
            {Rendering::TEXEL_FORMAT_R8, Rendering::TEXEL_FORMAT_RG8, Rendering::TEXEL_FORMAT_RGB8,
             Rendering::TEXEL_FORMAT_RGBA8},
            {Rendering::TEXEL_FORMAT_R16F, Rendering::TEXEL_FORMAT_RG16F, Rendering::TEXEL_FORMAT_RGB16F,
             Rendering::TEXEL_FORMAT_RGBA16F},
        };

        ErrorCode RejectContent()
        {
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Could not parse the DDS content");
        }

        constexpr uint DXGI_FORMAT_BC1_UNORM = 71;
        constexpr uint DXGI_FORMAT_BC3_UNORM = 77;

        // The block format a header names, TEXEL_FORMAT_COUNT for any other; the header size too.
        Rendering::TexelFormat BlockFormat(const uint8* header, size_t size, uint& headerSize)
        {
            headerSize = HEADER_SIZE;
            // The size test has to come first: the signature and the flag word would otherwise be
            // read past the end of a short buffer.
            if (size < HEADER_SIZE || std::memcmp(header, "DDS ", 4) != 0 ||
                !(ReadWord(header, 80) & PIXEL_FORMAT_FLAG_FOURCC))
                return Rendering::TEXEL_FORMAT_COUNT;
            const uint fourCC = ReadWord(header, 84);
            if (fourCC == FourCC("DXT1"))
                return Rendering::TEXEL_FORMAT_DXT1;
            if (fourCC == FourCC("DXT5"))
                return Rendering::TEXEL_FORMAT_DXT5;
            // The extended format word starts at byte 128, just past the basic header, so a "DX10"
            // header needs all 148 bytes before that word may be read.
            if (fourCC != FourCC("DX10") || size < EXTENDED_HEADER_SIZE)
                return Rendering::TEXEL_FORMAT_COUNT;
            headerSize = EXTENDED_HEADER_SIZE;
            const uint dxgiFormat = ReadWord(header, 128);
            return dxgiFormat == DXGI_FORMAT_BC1_UNORM   ? Rendering::TEXEL_FORMAT_DXT1
                   : dxgiFormat == DXGI_FORMAT_BC3_UNORM ? Rendering::TEXEL_FORMAT_DXT5
                                                         : Rendering::TEXEL_FORMAT_COUNT;
        }
    } // namespace

    // Looks at the header alone, so true does not promise that parseBlockCompressed will succeed:
    // dimensions and data size are tested there. Null bytes give false.
    bool DDSLoader::IsBlockCompressed(const void* bytes, size_t size)
    {
        uint headerSize = 0;
        return bytes && BlockFormat(static_cast<const uint8*>(bytes), size, headerSize) != Rendering::TEXEL_FORMAT_COUNT;
    }

    // Counts the 4 x 4 blocks that cover the level and multiplies by the bytes of a block. For a
    // 10 x 6 DXT1 image, level 0 has 3 columns and 2 rows, so 48 bytes; level 2 is 2 x 1 texels
    // and still takes one whole block, 8 bytes.
    uint64 DDSLoader::GetBlockLevelSize(uint width, uint height, uint level, Rendering::TexelFormat texelFormat)
    {
        const uint64 blockBytes = texelFormat == Rendering::TEXEL_FORMAT_DXT1 ? 8 : 16;
        // A shift of a 32-bit value by 32 or more is undefined, so such levels count as 0 and are
        // raised to one texel like any other level past the smallest.
        const uint64 columns = (uint64(std::max(level < 32 ? width >> level : 0u, 1u)) + 3) / 4;
        const uint64 rows = (uint64(std::max(level < 32 ? height >> level : 0u, 1u)) + 3) / 4;
        // The largest sides make 2^64 bytes, which would wrap to 0: saturate so that no check
        // downstream takes it for a small level.
        uint64 bytes = 0;
        if (__builtin_mul_overflow(columns * rows, blockBytes, &bytes))
            return UINT64_MAX;
        return bytes;
    }

    DDSLoader::~DDSLoader()
    {
        Memory::Free(m_pixelData);
    }

    // Clearing the pointer keeps the destructor from freeing what the caller now owns. The
    // dimensions and format stay readable; a second call returns null.
    void* DDSLoader::releasePixelData()
    {
        void* data = m_pixelData;
        m_pixelData = nullptr;
        m_pixelDataSize = 0;
        return data;
    }

    ErrorCode DDSLoader::loadDDSFile(const char* path)
    {
        const char* directory = OS::FindFileDirectory(path);
        if (!directory)
            return REPORT_ERROR(ERROR_CODE_FILE_NOT_FOUND, "Unable to locate file `%s'", path ? path : "(null)");
        char fullPath[PATH_CAPACITY];
        // snprintf returns the length the whole path needs without its terminator, so a value
        // equal to the buffer size already means a cut path.
        const int length = std::snprintf(fullPath, sizeof(fullPath), "%s/%s", directory, path);
        // A cut path would name another file.
        SDL_RWops* stream = length >= 0 && uint(length) < sizeof(fullPath) ? OS::OpenFileStream(fullPath) : nullptr;
        if (!stream)
            return REPORT_ERROR(ERROR_CODE_CANNOT_ACQUIRE, "Unable to open file stream for `%s'", fullPath);
        const ErrorCode result = parse(stream);
        SDL_RWclose(stream);
        return result;
    }

    // The header's bit count is not consulted: the number of channels follows from how many bytes
    // the stream holds for each texel. The header decides just between the 8-bit and the 16-bit
    // float family.
    ErrorCode DDSLoader::parse(SDL_RWops* stream)
    {
        if (!stream)
            return ERROR_CODE_INVALID_ARGUMENT;

        // Bytes the file does not have read as 0; the size checks below reject such files.
        uint8 header[EXTENDED_HEADER_SIZE] = {};
        // Fewer than 148 bytes is no error yet: a 1 x 1 RGBA8 image with the basic header is 132
        // bytes long in all. The count is compared with the header size once that is known.
        const size_t headerBytes = SDL_RWread(stream, header, 1, sizeof(header));
        if (std::memcmp(header, "DDS ", 4) != 0)
            return RejectContent();

        const uint height = ReadWord(header, 12);
        const uint width = ReadWord(header, 16);
        // Headers may leave depth and mip count at 0. Depth must become 1, or the texel count
        // below would be 0 and the division by it undefined.
        const uint depth = ReadWord(header, 24) != 0 ? ReadWord(header, 24) : 1;
        const uint mipCount = ReadWord(header, 28) != 0 ? ReadWord(header, 28) : 1;
        const uint pixelFormatFlags = ReadWord(header, 80);
        const uint fourCC = ReadWord(header, 84);

        uint headerSize = HEADER_SIZE;
        uint faceCount = 1;
        uint family = 0;
        Rendering::TexelFormat texelFormat = Rendering::TEXEL_FORMAT_COUNT;
        if ((pixelFormatFlags & PIXEL_FORMAT_FLAG_FOURCC) && fourCC == FourCC("DX10"))
        {
            headerSize = EXTENDED_HEADER_SIZE;
            const uint dxgiFormat = ReadWord(header, 128);
            if (dxgiFormat == DXGI_FORMAT_R16G16B16A16_FLOAT)
                texelFormat = Rendering::TEXEL_FORMAT_RGBA16F;
            else if (dxgiFormat == DXGI_FORMAT_R8G8B8A8_UNORM)
                texelFormat = Rendering::TEXEL_FORMAT_RGBA8;
            faceCount = ReadWord(header, 140) != 0 ? ReadWord(header, 140) : 1;
        }
        else
        {
            // All six faces must be flagged; a header that names some of them is read as a single
            // image.
            faceCount = ReadWord(header, 112) == CUBE_MAP_ALL_FACES ? 6 : 1;
            // Without a four-character code, the word at 92 is the red mask, and it must be the
            // lowest byte, so files that store blue first are refused. The RGBA8 set here stands
            // for the 8-bit family until the channel count is known.
            if (pixelFormatFlags & PIXEL_FORMAT_FLAG_FOURCC)
                texelFormat = fourCC == FOURCC_RGBA16F ? Rendering::TEXEL_FORMAT_RGBA16F : Rendering::TEXEL_FORMAT_COUNT;
            else if (ReadWord(header, 92) == 0xFF)
                texelFormat = Rendering::TEXEL_FORMAT_RGBA8;
        }
        family = texelFormat == Rendering::TEXEL_FORMAT_RGBA16F ? 1 : 0;

        const Sint64 streamSize = SDL_RWsize(stream);
        // SDL_RWsize gives a negative value on failure, so the signed comparison catches that as
        // well as a stream that ends with its header.
        if (streamSize <= Sint64(headerSize) || headerBytes < headerSize || texelFormat == Rendering::TEXEL_FORMAT_COUNT)
            return RejectContent();
        if (width == 0 || height == 0)
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "The DDS image has no texels (%u x %u)", width, height);

        // In 64 bits with overflow checks: four header words multiply past any integer type, and
        // an image larger than its data is rejected by the channel count below anyway.
        const uint64 dataSize = uint64(streamSize) - headerSize;
        uint64 texelCount = 0;
        const bool overflow = __builtin_mul_overflow(uint64(width), uint64(height), &texelCount) ||
                              __builtin_mul_overflow(texelCount, uint64(depth), &texelCount) ||
                              __builtin_mul_overflow(texelCount, uint64(faceCount), &texelCount);
        // A 2 x 2 image with 12 bytes of data has 3 bytes per texel: three 8-bit channels, RGB8.
        // With 32 bytes in the float family it has 8 bytes per texel, 64 / 16 = 4 channels,
        // RGBA16F. Overflow gives 0 channels and is refused below.
        const uint64 bytesPerTexel = overflow ? 0 : dataSize / texelCount;
        const uint64 channels = bytesPerTexel * 8 / (family == 1 ? 16 : 8);
        // This range also keeps channels - 1 inside the format table.
        if (channels < 1 || channels > 4)
            return RejectContent();

        return takePixelData(stream, headerSize, dataSize,
                             Info{width, height, depth, faceCount, mipCount, NARROWED_FORMATS[family][channels - 1]});
    }

    // Unlike parse, takes the format from the header alone and computes how many bytes the levels
    // need, so that the data can be tested against it.
    ErrorCode DDSLoader::parseBlockCompressed(SDL_RWops* stream)
    {
        if (!stream)
            return ERROR_CODE_INVALID_ARGUMENT;
        uint8 header[EXTENDED_HEADER_SIZE] = {};
        const size_t headerBytes = SDL_RWread(stream, header, 1, sizeof(header));
        uint headerSize = 0;
        const Rendering::TexelFormat texelFormat = BlockFormat(header, headerBytes, headerSize);
        if (texelFormat == Rendering::TEXEL_FORMAT_COUNT)
            return RejectContent();

        const uint height = ReadWord(header, 12);
        const uint width = ReadWord(header, 16);
        const uint depth = ReadWord(header, 24) != 0 ? ReadWord(header, 24) : 1;
        const uint mipCount = ReadWord(header, 28) != 0 ? ReadWord(header, 28) : 1;
        uint faceCount = 1;
        if (headerSize == EXTENDED_HEADER_SIZE)
            faceCount = ReadWord(header, 140) != 0 ? ReadWord(header, 140) : 1;
        else if (ReadWord(header, 112) == CUBE_MAP_ALL_FACES)
            faceCount = 6;
        if (width == 0 || height == 0)
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "The DDS image has no texels (%u x %u)", width, height);
        // Volumes of blocks, and more levels than the larger side halves into, are not images
        // of this kind.
        const uint fullMipCount = uint(std::bit_width(std::max(width, height)));
        // A larger side of 256 has bit width 9, for the levels 256 down to 1. The limit also holds
        // the loop below to 32 rounds at most, whatever the header claims.
        if (depth != 1 || mipCount > fullMipCount)
            return RejectContent();

        const Sint64 streamSize = SDL_RWsize(stream);
        if (streamSize <= Sint64(headerSize))
            return RejectContent();
        const uint64 dataSize = uint64(streamSize) - headerSize;
        uint64 faceSize = 0;
        bool overflow = false;
        // An 8 x 8 DXT1 image with 4 levels needs 32 + 8 + 8 + 8 = 56 bytes a face, 336 for a
        // cube. The flag gathers overflow from each round, because a later addition could succeed
        // on a wrapped sum.
        for (uint level = 0; level < mipCount; ++level)
            overflow |= __builtin_add_overflow(faceSize, GetBlockLevelSize(width, height, level, texelFormat), &faceSize);
        uint64 chainSize = 0;
        // Data beyond the chain is accepted; it is loaded too and counts in the pixel data size.
        if (overflow || __builtin_mul_overflow(faceSize, uint64(faceCount), &chainSize) || chainSize > dataSize)
            return RejectContent();

        return takePixelData(stream, headerSize, dataSize, Info{width, height, depth, faceCount, mipCount, texelFormat});
    }

    // Works on a local block until the read is complete. Nothing of the loader changes before
    // that, so an earlier image survives a failure.
    ErrorCode DDSLoader::takePixelData(SDL_RWops* stream, uint headerSize, uint64 dataSize, const Info& info)
    {
        void* data = dataSize <= SIZE_MAX ? Memory::Allocate(size_t(dataSize)) : nullptr;
        if (!data)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Could not load the DDS content");
        // The header read may have gone up to 20 bytes into the pixels of a file with the basic
        // header, so the stream has to go back to where the data starts.
        const bool complete = SDL_RWseek(stream, headerSize, RW_SEEK_SET) == Sint64(headerSize) &&
                              SDL_RWread(stream, data, 1, size_t(dataSize)) == size_t(dataSize);
        if (!complete)
        {
            Memory::Free(data);
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Could not load the DDS content");
        }

        Memory::Free(m_pixelData);
        m_width = info.m_width;
        m_height = info.m_height;
        m_depth = info.m_depth;
        m_faceCount = info.m_faceCount;
        m_mipCount = info.m_mipCount;
        m_texelFormat = info.m_texelFormat;
        m_pixelData = data;
        m_pixelDataSize = dataSize;
        return ERROR_CODE_NONE;
    }
} // namespace Internal
