// Reads arbitrary bytes as a DDS file from memory, as texels and as blocks. No input may crash,
// hang or leak, and an accepted file must describe no more texels or blocks than the pixel data
// it handed over.

#include "Internal/DDSLoader.h"

#include <SDL2/SDL_rwops.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
    // Bytes per texel of the formats the reader hands out.
    uint64_t TexelBytes(Rendering::TexelFormat format)
    {
        switch (format)
        {
        case Rendering::TEXEL_FORMAT_R8: return 1;
        case Rendering::TEXEL_FORMAT_RG8: return 2;
        case Rendering::TEXEL_FORMAT_RGB8: return 3;
        case Rendering::TEXEL_FORMAT_RGBA8: return 4;
        case Rendering::TEXEL_FORMAT_R16F: return 2;
        case Rendering::TEXEL_FORMAT_RG16F: return 4;
        case Rendering::TEXEL_FORMAT_RGB16F: return 6;
        case Rendering::TEXEL_FORMAT_RGBA16F: return 8;
        default: return 0;
        }
    }
}

namespace
{
    [[noreturn]] void Fail(const char* what, const Internal::DDSLoader& loader)
    {
        const Internal::DDSLoader::Info info = loader.getInfo();
        std::printf("DDSFuzzer: %s: %u x %u x %u x %u texels, %u levels, format %u, %llu bytes\n", what, info.m_width,
                    info.m_height, info.m_depth, info.m_faceCount, info.m_mipCount, unsigned(info.m_texelFormat),
                    (unsigned long long)loader.getPixelDataSize());
        std::fflush(stdout);
        std::abort();
    }

    // The uncompressed reading: no more texels than the pixel data holds.
    void CheckTexels(const uint8_t* data, size_t size)
    {
        SDL_RWops* stream = SDL_RWFromConstMem(data, int(size));
        Internal::DDSLoader loader;
        const ErrorCode code = loader.parse(stream);
        SDL_RWclose(stream);
        if (code != ERROR_CODE_NONE)
            return;
        const Internal::DDSLoader::Info info = loader.getInfo();
        const unsigned __int128 bytes = (unsigned __int128)info.m_width * info.m_height * info.m_depth *
                                        info.m_faceCount * TexelBytes(info.m_texelFormat);
        if (bytes == 0 || bytes > loader.getPixelDataSize())
            Fail("texels exceed the pixel data", loader);
    }

    // The reading of blocks: every stated level of every face lies inside the pixel data.
    void CheckBlocks(const uint8_t* data, size_t size)
    {
        SDL_RWops* stream = SDL_RWFromConstMem(data, int(size));
        Internal::DDSLoader loader;
        const ErrorCode code = loader.parseBlockCompressed(stream);
        SDL_RWclose(stream);
        if (code != ERROR_CODE_NONE)
            return;
        if (!Internal::DDSLoader::IsBlockCompressed(data, size))
            Fail("blocks read from a header that names none", loader);
        const Internal::DDSLoader::Info info = loader.getInfo();
        unsigned __int128 bytes = 0;
        for (uint level = 0; level < info.m_mipCount; ++level)
            bytes += Internal::DDSLoader::GetBlockLevelSize(info.m_width, info.m_height, level, info.m_texelFormat);
        bytes *= info.m_faceCount;
        if (bytes == 0 || bytes > loader.getPixelDataSize())
            Fail("levels exceed the pixel data", loader);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 0x7fffffff)
        return 0;
    CheckTexels(data, size);
    CheckBlocks(data, size);
    return 0;
}
