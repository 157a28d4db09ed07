#pragma once

#include "Error.h"
#include "Rendering/Texture.h"
#include "TypeRecord.h"

struct SDL_RWops;

namespace Internal
{
    // Reads uncompressed DirectDraw Surface files: 8-bit unsigned normalised or 16-bit float
    // texels of one to four channels; and, on request, DXT1 and DXT5 blocks. It uploads nothing;
    // the caller makes the GPU texture and takes the pixel data over.
    class DDSLoader
    {
    public:
        struct Info
        {
            uint m_width;
            uint m_height;
            uint m_depth;
            // 6 for a complete cube map, the array size of an extended header, else 1.
            uint m_faceCount;
            // As the header states it; the pixel data always holds one level per face.
            uint m_mipCount;
            Rendering::TexelFormat m_texelFormat;
        };

        DDSLoader() = default;
        DDSLoader(const DDSLoader&) = delete;
        DDSLoader& operator=(const DDSLoader&) = delete;
        // Frees pixel data that nobody took.
        ~DDSLoader();

        // Looks the file up in the working folder, then under the media root.
        ErrorCode loadDDSFile(const char* path);
        // A failed parse leaves the loader as it was.
        ErrorCode parse(SDL_RWops* stream);
        // Reads DXT1 or DXT5 blocks (the four-character codes "DXT1" and "DXT5", or BC1 and BC3 in
        // an extended header), which parse() refuses. The pixel data is the file's after the
        // header: face after face, each with its levels from the largest down, as many as the
        // mip count states; it must hold all of them.
        ErrorCode parseBlockCompressed(SDL_RWops* stream);

        // Whether the header that starts these bytes names the blocks parseBlockCompressed reads.
        static bool IsBlockCompressed(const void* bytes, size_t size);
        // Bytes of one level of a block-compressed image whose level 0 is width x height.
        static uint64 GetBlockLevelSize(uint width, uint height, uint level, Rendering::TexelFormat texelFormat);

        Info getInfo() const { return Info{m_width, m_height, m_depth, m_faceCount, m_mipCount, m_texelFormat}; }
        const void* getPixelData() const { return m_pixelData; }
        uint64 getPixelDataSize() const { return m_pixelDataSize; }
        // Hands the block over; the caller frees it with Memory::Free.
        void* releasePixelData();

    private:
        // Reads the data after the header; once all of it came, it and the header values become
        // the loader's.
        ErrorCode takePixelData(SDL_RWops* stream, uint headerSize, uint64 dataSize, const Info& info);

    public:
        uint m_width = 0;
        uint m_height = 0;
        uint m_depth = 0;
        uint m_faceCount = 0;
        uint m_mipCount = 0;
        Rendering::TexelFormat m_texelFormat = Rendering::TEXEL_FORMAT_COUNT;
        void* m_pixelData = nullptr;
        uint64 m_pixelDataSize = 0;
    };
} // namespace Internal

REFLECT_TYPE(Internal::DDSLoader, "Internal::DDSLoader");
