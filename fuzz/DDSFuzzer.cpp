// Reads arbitrary bytes as a DDS file from memory. No input may crash, hang or leak, and an
// accepted file must describe no more texels than the pixel data it handed over.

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 0x7fffffff)
        return 0;
    SDL_RWops* stream = SDL_RWFromConstMem(data, int(size));
    Internal::DDSLoader loader;
    const ErrorCode code = loader.parse(stream);
    SDL_RWclose(stream);
    if (code != ERROR_CODE_NONE)
        return 0;
    const Internal::DDSLoader::Info info = loader.getInfo();
    const unsigned __int128 bytes = (unsigned __int128)info.m_width * info.m_height * info.m_depth * info.m_faceCount *
                                    TexelBytes(info.m_texelFormat);
    if (bytes == 0 || bytes > loader.getPixelDataSize())
    {
        std::printf("DDSFuzzer: %u x %u x %u x %u texels of format %u exceed %llu bytes\n", info.m_width, info.m_height,
                    info.m_depth, info.m_faceCount, unsigned(info.m_texelFormat),
                    (unsigned long long)loader.getPixelDataSize());
        std::fflush(stdout);
        std::abort();
    }
    return 0;
}
