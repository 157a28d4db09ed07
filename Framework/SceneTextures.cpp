#include "Scene.h"

#include "Internal/DDSLoader.h"
#include "Internal/DebugGroup.h"
#include "Rendering/Draw.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Texture.h"
#include "ThreadPool.h"

#include <GL/glew.h>
#include <SDL2/SDL_rwops.h>
#include <glm/gtc/packing.hpp>
#include <stb/stb_dxt.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

std::vector<Scene::PendingTexture> Scene::s_pendingTextures;
Rendering::Texture2DArray Scene::s_textureCache[TEXTURE_ARRAY_COUNT];

namespace
{
    // Bound in place of the arrays the cache lacks.
    Rendering::Texture2DArray s_emptyTextureArrays[Scene::TEXTURE_ARRAY_COUNT];

    enum : uint
    {
        TEXTURE_KEY_COMPRESSED = 4,
        TEXTURE_KEY_NOT_RGBA = 8,
        TEXTURE_KEY_FLOAT = 16,
    };

    constexpr uint MIN_TEXTURE_SIDE = 512;
    constexpr uint MAX_TEXTURE_SIDE = 4096;
    // Below this an 8-bit alpha counts as transparent, and below ALPHA_FLOAT_OPAQUE a float one.
    constexpr uint ALPHA_OPAQUE = 253;
    constexpr float ALPHA_FLOAT_OPAQUE = 0.99f;

    // The array format of each group of four keys.
    constexpr Rendering::TexelFormat KEY_FORMATS[Scene::TEXTURE_ARRAY_COUNT / 4] = {
        Rendering::TEXEL_FORMAT_RGBA8, Rendering::TEXEL_FORMAT_DXT5, Rendering::TEXEL_FORMAT_R8,
        Rendering::TEXEL_FORMAT_DXT1, Rendering::TEXEL_FORMAT_RGBA16F,
    };

    // The smallest power of two that holds the size, within the sides the arrays have.
    uint SizeClassSide(uint size)
    {
        return std::clamp(std::bit_ceil(std::max(size, 1u)), MIN_TEXTURE_SIDE, MAX_TEXTURE_SIDE);
    }

    uint TextureKey(const Texture& texture)
    {
        const bool compressed = (texture.m_flags & Texture::TEXTURE_FLAG_COMPRESSED) != 0;
        uint key = 0;
        if (!compressed && texture.m_bitsPerChannel != 8)
            key |= TEXTURE_KEY_FLOAT;
        if (texture.m_channels != 4)
            key |= TEXTURE_KEY_NOT_RGBA;
        if (compressed)
            key |= TEXTURE_KEY_COMPRESSED;
        const uint side = std::max(SizeClassSide(texture.m_width), SizeClassSide(texture.m_height));
        return key | uint(std::countr_zero(side) - 9);
    }

    // Whether the texture's location lies in the array of the key.
    bool IsPlacedUnderKey(const Texture& texture, uint key)
    {
        return texture.m_arrayLocation != Texture::NO_ARRAY_LOCATION && texture.m_arrayLocation >> 16 == key;
    }

    bool VendorContains(const char* name)
    {
        const char* vendor = reinterpret_cast<const char*>(glGetString(GL_VENDOR));
        return vendor && std::strstr(vendor, name);
    }

    bool StartsWith(const uint8* data, uint size, const char* prefix)
    {
        const size_t length = std::strlen(prefix);
        return size >= length && std::memcmp(data, prefix, length) == 0;
    }

    // The source texel of every output column and row, nearest to the output texel's centre.
    struct Resampling
    {
        std::vector<uint> m_columns;
        std::vector<uint> m_rows;

        Resampling(uint side, int width, int height, bool flip) : m_columns(side), m_rows(side)
        {
            for (uint i = 0; i < side; ++i)
            {
                const float t = (float(i) + 0.5f) / float(side);
                m_columns[i] = std::min(uint(t * float(width)), uint(width - 1));
                m_rows[i] = std::min(uint(float(height) * (flip ? 1.0f - t : t)), uint(height - 1));
            }
        }
    };

    // Grey with alpha is spread over the three colours; the other channel counts map straight
    // through, a missing colour reading 0 and a missing alpha opaque.
    template <typename Channel>
    void ExpandTexel(const Channel* source, int comp, Channel opaque, Channel (&out)[4])
    {
        if (comp == 2)
        {
            out[0] = out[1] = out[2] = source[0];
            out[3] = source[1];
            return;
        }
        for (int c = 0; c < 3; ++c)
            out[c] = c < comp ? source[c] : Channel(0);
        out[3] = comp == 4 ? source[3] : opaque;
    }

    // Maps HDR colour into [0, 1000) through the tone curve and its inverse, so that no value is
    // infinite; negative and undefined values become 0.
    float MapHdrValue(float value)
    {
        const float v = std::fmax(value, 0.0f);
        const float y = std::fmin(std::fmax(v / (v + 1.0f), 0.0f), 1.0f);
        return y / std::fmax(1.0f - y, 0.001f);
    }

    void DecodeItem(void*, uint index)
    {
        Scene::DecodePendingTexture(index);
    }

    // Writes the texture's pixels as float RGBA; returns whether any alpha is below opaque.
    bool ResampleHdr(const float* source, int width, int comp, const Resampling& resampling, uint side,
                     float* out)
    {
        bool transparent = false;
        for (uint y = 0; y < side; ++y)
        {
            const float* row = source + size_t(resampling.m_rows[y]) * size_t(width) * comp;
            for (uint x = 0; x < side; ++x)
            {
                float texel[4];
                ExpandTexel(row + size_t(resampling.m_columns[x]) * comp, comp, 1.0f, texel);
                float* destination = out + (size_t(y) * side + x) * 4;
                for (int c = 0; c < 3; ++c)
                    destination[c] = MapHdrValue(texel[c]);
                destination[3] = std::fmin(std::fmax(texel[3], 0.0f), 1.0f);
                transparent |= destination[3] < ALPHA_FLOAT_OPAQUE;
            }
        }
        return transparent;
    }

    // Compresses a square level into DXT5 blocks, 16 bytes per 4 x 4 texels in rows of blocks;
    // fetch(x, y, rgba) gives its texels, and block(bx, by, texels) sees each block's 16 texels,
    // row by row, before they are compressed. A level under 4 texels wide fills one block, its
    // edge texels repeated: only its own texels are ever read from it. Returns the end of the
    // blocks.
    template <typename Fetch, typename Block>
    uint8* CompressLevel(uint extent, const Fetch& fetch, const Block& block, uint8* out)
    {
        const uint blocksPerRow = std::max(extent / 4, 1u);
        for (uint by = 0; by < blocksPerRow; ++by)
        {
            for (uint bx = 0; bx < blocksPerRow; ++bx)
            {
                uint8 texels[16][4];
                for (uint i = 0; i < 16; ++i)
                    fetch(std::min(bx * 4 + i % 4, extent - 1), std::min(by * 4 + i / 4, extent - 1), texels[i]);
                block(bx, by, texels);
                uint8 alphas[16];
                for (uint i = 0; i < 16; ++i)
                {
                    alphas[i] = texels[i][3];
                    texels[i][3] = 255;
                }
                stb_compress_bc4_block(out, alphas);
                stb_compress_dxt_block(out + 8, texels[0], 0, STB_DXT_NORMAL);
                out += 16;
            }
        }
        return out;
    }

    // The rounded mean of four texels, channel by channel.
    void AverageTexels(const uint8* a, const uint8* b, const uint8* c, const uint8* d, uint8* out)
    {
        for (uint channel = 0; channel < 4; ++channel)
            out[channel] = uint8((a[channel] + b[channel] + c[channel] + d[channel] + 2) / 4);
    }

    // Halves a square RGBA8 level with a 2 x 2 box filter. In place: each texel is written at or
    // before the first of the four it reads, after every earlier read.
    void HalveLevel(uint8* texels, uint extent)
    {
        const uint half = extent / 2;
        for (uint y = 0; y < half; ++y)
            for (uint x = 0; x < half; ++x)
            {
                const uint8* top = texels + (size_t(2 * y) * extent + 2 * x) * 4;
                const uint8* bottom = top + size_t(extent) * 4;
                AverageTexels(top, top + 4, bottom, bottom + 4, texels + (size_t(y) * half + x) * 4);
            }
    }

    // Writes the whole mip chain of the resampled image as DXT5 blocks, level 0 first and down
    // to 1 x 1. Level 0 is compressed straight from the source, and each of its blocks leaves
    // its 2 x 2 means in a quarter-size buffer: level 1, which the smaller levels then reuse.
    // `transparent` tells whether an alpha of level 0 is below opaque. False, with nothing
    // written, when the buffer cannot be had.
    bool CompressDxt5Chain(const uint8* source, int width, int comp, const Resampling& resampling, uint side,
                           uint8* out, bool& transparent)
    {
        const uint half = side / 2;
        uint8* level = static_cast<uint8*>(Memory::Allocate(size_t(half) * half * 4));
        if (!level)
            return false;

        transparent = false;
        const auto resampled = [&](uint x, uint y, uint8 (&texel)[4]) {
            ExpandTexel(source + (size_t(resampling.m_rows[y]) * size_t(width) + resampling.m_columns[x]) * comp, comp,
                        uint8(255), texel);
            transparent |= texel[3] < ALPHA_OPAQUE;
        };
        const auto halve = [&](uint bx, uint by, const uint8 (&texels)[16][4]) {
            for (uint j = 0; j < 4; ++j)
            {
                const uint x = j % 2 * 2;
                const uint y = j / 2 * 2;
                AverageTexels(texels[y * 4 + x], texels[y * 4 + x + 1], texels[y * 4 + x + 4], texels[y * 4 + x + 5],
                              level + ((size_t(by) * 2 + j / 2) * half + bx * 2 + j % 2) * 4);
            }
        };
        out = CompressLevel(side, resampled, halve, out);

        const auto none = [](uint, uint, const uint8 (&)[16][4]) {};
        for (uint extent = half;; extent /= 2)
        {
            const auto stored = [&](uint x, uint y, uint8 (&texel)[4]) {
                std::memcpy(texel, level + (size_t(y) * extent + x) * 4, 4);
            };
            out = CompressLevel(extent, stored, none, out);
            if (extent == 1)
                break;
            HalveLevel(level, extent);
        }
        Memory::Free(level);
        return true;
    }

    // The bytes of a square DXT5 chain from `side` down to 1 x 1.
    size_t Dxt5ChainBytes(uint side)
    {
        size_t bytes = 0;
        for (uint extent = side;; extent /= 2)
        {
            const size_t blocksPerRow = std::max(extent / 4, 1u);
            bytes += 16 * blocksPerRow * blocksPerRow;
            if (extent == 1)
                return bytes;
        }
    }

    // An image as a decoder hands it over: rows from the top, `m_comp` channels of 8-bit values,
    // or of floats for HDR images.
    struct DecodedImage
    {
        void* m_pixels = nullptr;
        int m_width = 0;
        int m_height = 0;
        int m_comp = 0;
        bool m_hdr = false;
        // stb_image's memory goes back through stb_image.
        bool m_fromStb = false;

        DecodedImage() = default;
        DecodedImage(const DecodedImage&) = delete;
        DecodedImage& operator=(const DecodedImage&) = delete;
        ~DecodedImage()
        {
            if (m_fromStb)
                stbi_image_free(m_pixels);
            else
                Memory::Free(m_pixels);
        }
    };

    // A DDS file as the texture arrays take it.
    struct DdsImage
    {
        Internal::DDSLoader m_loader;
        bool m_blockCompressed = false;
        // Of blocks: the first level that fits a slice, its side, and whether every smaller level
        // down to 1 x 1 follows it in the file.
        uint m_firstLevel = 0;
        uint m_side = 0;
        bool m_fullChain = false;
    };

    ErrorCode ReadDdsImage(const void* data, uint size, DdsImage& image)
    {
        // A memory stream cannot be empty, and none is a DDS file.
        SDL_RWops* stream = size != 0 && size <= uint(INT_MAX) ? SDL_RWFromConstMem(data, int(size)) : nullptr;
        if (!stream)
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Could not parse the DDS content");
        image.m_blockCompressed = Internal::DDSLoader::IsBlockCompressed(data, size);
        const ErrorCode code =
            image.m_blockCompressed ? image.m_loader.parseBlockCompressed(stream) : image.m_loader.parse(stream);
        SDL_RWclose(stream);
        if (code != ERROR_CODE_NONE || !image.m_blockCompressed)
            return code;

        // Blocks cannot be resampled without encoding them again, so they must fill a slice as
        // they are; levels above the largest slice are left out when smaller ones follow.
        const Internal::DDSLoader::Info info = image.m_loader.getInfo();
        uint level = 0;
        while (level + 1 < info.m_mipCount && (info.m_width >> level) > MAX_TEXTURE_SIDE)
            ++level;
        const uint width = info.m_width >> level;
        const uint height = info.m_height >> level;
        if (width != height || !std::has_single_bit(width) || width < MIN_TEXTURE_SIDE || width > MAX_TEXTURE_SIDE)
            return REPORT_ERROR(ERROR_CODE_INVALID_DATA,
                                "DDS blocks of %u x %u texels fit no texture slice as they are: the sides must be "
                                "equal powers of two from %u to %u",
                                info.m_width, info.m_height, MIN_TEXTURE_SIDE, MAX_TEXTURE_SIDE);
        image.m_firstLevel = level;
        image.m_side = width;
        image.m_fullChain = info.m_mipCount - level >= uint(std::countr_zero(width)) + 1;
        return ERROR_CODE_NONE;
    }

    // The first image of an uncompressed DDS file as 8-bit or float channels; two channels are
    // red and green, not grey and alpha, so they gain an empty blue. False when out of memory.
    bool TakeDdsTexels(const Internal::DDSLoader& loader, DecodedImage& image)
    {
        const Internal::DDSLoader::Info info = loader.getInfo();
        const Rendering::TextureFormat& format = Rendering::TextureFormat::s_textureFormats[info.m_texelFormat];
        const uint comp = format.m_componentCount;
        const bool hdr = format.m_bitsPerTexel / comp == 16;
        const uint outComp = comp == 2 ? 3 : comp;
        const size_t texels = size_t(info.m_width) * info.m_height;
        image.m_pixels = Memory::Allocate(texels * outComp * (hdr ? sizeof(float) : 1));
        if (!image.m_pixels)
            return false;
        image.m_width = int(info.m_width);
        image.m_height = int(info.m_height);
        image.m_comp = int(outComp);
        image.m_hdr = hdr;
        const uint8* bytes = static_cast<const uint8*>(loader.getPixelData());
        const uint16* halves = static_cast<const uint16*>(loader.getPixelData());
        for (size_t t = 0; t < texels; ++t)
            for (uint c = 0; c < outComp; ++c)
            {
                const size_t in = t * comp + c;
                const size_t out = t * outComp + c;
                if (hdr)
                    static_cast<float*>(image.m_pixels)[out] = c < comp ? glm::unpackHalf1x16(halves[in]) : 0.0f;
                else
                    static_cast<uint8*>(image.m_pixels)[out] = c < comp ? bytes[in] : 0;
            }
        return true;
    }

    // Turns one level of DXT blocks upside down without decoding them: the block rows swap, and
    // inside each block the rows of colour indices (a byte each) and of alpha indices (12 bits
    // each). A level under four texels high uses only the first rows of its blocks.
    void FlipBlockLevel(uint8* blocks, uint extent, uint blockBytes)
    {
        const uint perRow = std::max((extent + 3) / 4, 1u);
        const size_t rowBytes = size_t(perRow) * blockBytes;
        for (uint row = 0; row < perRow / 2; ++row)
            std::swap_ranges(blocks + row * rowBytes, blocks + (row + 1) * rowBytes,
                             blocks + (perRow - 1 - row) * rowBytes);
        const uint rows = std::min(extent, 4u);
        for (size_t b = 0; b < size_t(perRow) * perRow; ++b)
        {
            uint8* block = blocks + b * blockBytes;
            uint8* colour = block + blockBytes - 8;
            std::reverse(colour + 4, colour + 4 + rows);
            if (blockBytes != 16)
                continue;
            uint64 bits = 0;
            for (uint i = 0; i < 6; ++i)
                bits |= uint64(block[2 + i]) << (8 * i);
            uint64 flipped = 0;
            for (uint r = 0; r < 4; ++r)
            {
                const uint to = r < rows ? rows - 1 - r : r;
                flipped |= (bits >> (12 * r) & 0xFFF) << (12 * to);
            }
            for (uint i = 0; i < 6; ++i)
                block[2 + i] = uint8(flipped >> (8 * i));
        }
    }

    // Whether any texel of the DXT5 blocks has an alpha below opaque.
    bool HasTransparentTexels(const uint8* blocks, size_t blockCount)
    {
        for (size_t b = 0; b < blockCount; ++b)
        {
            const uint8* block = blocks + 16 * b;
            const uint a0 = block[0];
            const uint a1 = block[1];
            uint palette[8] = {a0, a1};
            if (a0 > a1)
            {
                for (uint i = 1; i < 7; ++i)
                    palette[i + 1] = ((7 - i) * a0 + i * a1) / 7;
            }
            else
            {
                for (uint i = 1; i < 5; ++i)
                    palette[i + 1] = ((5 - i) * a0 + i * a1) / 5;
                palette[6] = 0;
                palette[7] = 255;
            }
            uint64 bits = 0;
            for (uint i = 0; i < 6; ++i)
                bits |= uint64(block[2 + i]) << (8 * i);
            for (uint t = 0; t < 16; ++t)
                if (palette[bits >> (3 * t) & 7] < ALPHA_OPAQUE)
                    return true;
        }
        return false;
    }

    // Gives the texture the DDS blocks as they are: the level that fits a slice and, when the file
    // holds them all, every smaller one.
    void PlaceDdsBlocks(Texture& texture, const DdsImage& image, bool flip)
    {
        using Internal::DDSLoader;
        const DDSLoader::Info info = image.m_loader.getInfo();
        const Rendering::TexelFormat format = info.m_texelFormat;
        const uint blockBytes = format == Rendering::TEXEL_FORMAT_DXT1 ? 8 : 16;
        size_t offset = 0;
        for (uint level = 0; level < image.m_firstLevel; ++level)
            offset += size_t(DDSLoader::GetBlockLevelSize(info.m_width, info.m_height, level, format));
        const uint levelCount = image.m_fullChain ? uint(std::countr_zero(image.m_side)) + 1 : 1;
        size_t bytes = 0;
        for (uint level = 0; level < levelCount; ++level)
            bytes += size_t(DDSLoader::GetBlockLevelSize(image.m_side, image.m_side, level, format));

        Memory::Free(texture.m_imageData);
        texture.m_imageData = Memory::Allocate(bytes);
        if (!texture.m_imageData)
        {
            REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to load image");
            return;
        }
        uint8* blocks = static_cast<uint8*>(texture.m_imageData);
        std::memcpy(blocks, static_cast<const uint8*>(image.m_loader.getPixelData()) + offset, bytes);
        if (flip)
            for (uint level = 0, at = 0; level < levelCount; ++level)
            {
                FlipBlockLevel(blocks + at, std::max(image.m_side >> level, 1u), blockBytes);
                at += uint(DDSLoader::GetBlockLevelSize(image.m_side, image.m_side, level, format));
            }

        texture.m_width = image.m_side;
        texture.m_height = image.m_side;
        texture.m_bitsPerChannel = 8;
        texture.m_channels = format == Rendering::TEXEL_FORMAT_DXT1 ? 3 : 4;
        texture.m_flags &= ~uint(Texture::TEXTURE_FLAG_MIP_CHAIN);
        texture.m_flags |= Texture::TEXTURE_FLAG_COMPRESSED;
        if (image.m_fullChain)
            texture.m_flags |= Texture::TEXTURE_FLAG_MIP_CHAIN;
        const size_t levelBlocks = size_t(image.m_side / 4) * (image.m_side / 4);
        if (blockBytes == 16 && HasTransparentTexels(blocks, levelBlocks))
            texture.m_flags |= Texture::TEXTURE_FLAG_TRANSPARENT;
    }

    // Writes one level of a slice straight from the texture's pixels, in the array's own format.
    void UploadLevel(Rendering::Texture2DArray& array, const void* pixels, uint level, uint slice)
    {
        const Rendering::TexelFormat texelFormat = array.getTexelFormat();
        const Rendering::TextureFormat& format = Rendering::TextureFormat::s_textureFormats[texelFormat];
        const GLsizei extent = GLsizei(std::max(array.m_width >> level, 1u));
        const uint64 bytes = Internal::DDSLoader::GetBlockLevelSize(array.m_width, array.m_width, level, texelFormat);
        if (format.isBlockCompressed())
            glCompressedTextureSubImage3D(array.getTexture(), GLint(level), 0, 0, GLint(slice), extent, extent, 1,
                                          format.m_internalFormat, GLsizei(bytes), pixels);
        else
            glTextureSubImage3D(array.getTexture(), GLint(level), 0, 0, GLint(slice), extent, extent, 1,
                                format.m_pixelFormat, format.m_componentType, pixels);
    }

    // Writes the levels below level 0 that a texture brought with its blocks into its slice.
    void UploadMipChain(Rendering::Texture2DArray& array, const Texture& texture, uint slice)
    {
        using Internal::DDSLoader;
        const Rendering::TexelFormat format = array.getTexelFormat();
        const uint8* blocks = static_cast<const uint8*>(texture.m_imageData);
        size_t offset = size_t(DDSLoader::GetBlockLevelSize(array.m_width, array.m_width, 0, format));
        for (uint level = 1; level < array.getMipCount(); ++level)
        {
            UploadLevel(array, blocks + offset, level, slice);
            offset += size_t(DDSLoader::GetBlockLevelSize(array.m_width, array.m_width, level, format));
        }
    }

    class TextureProgram : public Rendering::ProgramDeclaration<TextureProgram>
    {
    public:
        static constexpr const char* s_name = "Texture";

        TextureProgram() { declare(); }

        void declareParameters()
        {
            DeclareParameter(m_inputBuffer, "InputBuffer", Rendering::SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_outputRBuffer, "OutputRBuffer", Rendering::SHADER_PARAMETER_ACCESS_WRITE);
            DeclareParameter(m_outputRgbaBuffer, "OutputRGBABuffer", Rendering::SHADER_PARAMETER_ACCESS_WRITE);
            DeclareParameter(m_bufferDimensions, "BufferDimensions", Rendering::SHADER_PARAMETER_ACCESS_READ);
            DeclareParameter(m_sliceIndex, "SliceIndex", Rendering::SHADER_PARAMETER_ACCESS_READ);
        }

        uint m_inputBuffer = 0;
        uint m_outputRBuffer = 0;
        uint m_outputRgbaBuffer = 0;
        uint m_bufferDimensions = 0;
        uint m_sliceIndex = 0;
    };

    TextureProgram s_textureProgram;

    const Rendering::Kernel& GetCopyRTextureKernel()
    {
        static const Rendering::Kernel s_kernel("CopyRTexture", 8, 8);
        return s_kernel;
    }

    const Rendering::Kernel& GetCopyRgbaTextureKernel()
    {
        static const Rendering::Kernel s_kernel("CopyRGBATexture", 8, 8);
        return s_kernel;
    }

    // Writes a float image into one slice of a 16-bit float array on the GPU.
    ErrorCode CopyFloatSlice(Rendering::Texture2D& sourceBuffer, Rendering::Texture2DArray& array, uint side,
                             uint slice, const void* pixels)
    {
        using namespace Rendering;
        const bool singleChannel = TextureFormat::s_textureFormats[array.getTexelFormat()].m_componentCount == 1;
        const uint bufferDimensions[2] = {side, side};
        const TexelFormat texelFormat = singleChannel ? TEXEL_FORMAT_R32F : TEXEL_FORMAT_RGBA32F;
        CHECK_STEP(sourceBuffer.create(bufferDimensions[0], bufferDimensions[1], texelFormat, 1, pixels),
                   "sourceBuffer.create(bufferDimensions[0], bufferDimensions[1], texelFormat, 1, texture.m_imageData)");

        TextureProgram& program = s_textureProgram;
        const Kernel& kernel = singleChannel ? GetCopyRTextureKernel() : GetCopyRgbaTextureKernel();
        program.resetBindings();
        program.getParameter(program.m_inputBuffer).setTexture(&sourceBuffer, &SamplerState::s_nearestSamplerState);
        program.getParameter(program.m_outputRBuffer).setImage(&array);
        program.getParameter(program.m_outputRgbaBuffer).setImage(&array);
        program.getParameter(program.m_bufferDimensions).setValue(glm::uvec2(side, side));
        program.getParameter(program.m_sliceIndex).setValue(slice);
        RenderInterface::s_program = &program;
        RenderInterface::s_computePipelineState = kernel.getComputePipelineState();
        const uint numGroupsX = kernel.calculateNumGroupsX(side);
        const uint numGroupsY = kernel.calculateNumGroupsY(side);
        CHECK_STEP(RenderInterface::Dispatch(numGroupsX, numGroupsY, 1),
                   "Rendering::RenderInterface::Dispatch(numGroupsX, numGroupsY, 1)");
        return ERROR_CODE_NONE;
    }

    // Moves the GL texture and its description from one array object to the other.
    void MoveArray(Rendering::Texture2DArray& from, Rendering::Texture2DArray& to)
    {
        to.m_texture = std::exchange(from.m_texture, 0u);
        to.m_mipCount = from.m_mipCount;
        to.m_sizeMultiplier = from.m_sizeMultiplier;
        to.m_texelFormat = from.m_texelFormat;
        to.m_samplerState = from.m_samplerState;
        to.m_width = from.m_width;
        to.m_height = from.m_height;
        to.m_sliceCount = from.m_sliceCount;
    }

    void WarnSliceCapacity(uint capacity)
    {
        REPORT_ERROR(ERROR_CODE_INVALID_OPERATION,
                     "Exceeded maximum capacity of %u textures of a given format, rendering will be corrupted",
                     capacity);
    }

    // Places the textures of one key into a rebuilt array. Returns the first failure.
    ErrorCode RebuildTextureArray(uint key, std::vector<Texture*>& withPixels, std::vector<Texture*>& withoutPixels,
                                  uint sliceCount, Rendering::Texture2D& sourceBuffer)
    {
        using namespace Rendering;
        Texture2DArray& array = Scene::s_textureCache[key];
        const uint side = MIN_TEXTURE_SIDE << (key & 3);
        const TexelFormat texelFormat = KEY_FORMATS[key / 4];
        const bool compressed = TextureFormat::s_textureFormats[texelFormat].isBlockCompressed();
        const uint fullMipCount = uint(std::countr_zero(side)) + 1;
        const uint mipCount = Scene::s_isNvidiaVendor == 1 ? fullMipCount : std::min(fullMipCount, 11u);

        Texture2DArray oldArray;
        MoveArray(array, oldArray);
        const ErrorCode created = array.create(side, side, sliceCount, texelFormat, mipCount);
        array.m_samplerState = &::Internal::g_defaultSamplerState;
        if (created != ERROR_CODE_NONE)
        {
            oldArray.destroy();
            return REPORT_ERROR(created, "`%s' failed",
                                "s_textureCache[i].create(textureDescriptor.m_width, textureDescriptor.m_height, "
                                "sliceCount, textureDescriptor.m_texelFormat, mipCount)");
        }

        bool generateMipmaps = false;
        // Textures that brought their own levels, with their slices: written after the levels
        // are generated for the others, which regenerates every slice.
        std::vector<std::pair<const Texture*, uint>> ownLevels;
        ErrorCode result = ERROR_CODE_NONE;
        for (uint k = 0; k < withPixels.size() && result == ERROR_CODE_NONE; ++k)
        {
            Texture& texture = *withPixels[k];
            if (k >= sliceCount)
            {
                WarnSliceCapacity(sliceCount);
                texture.m_arrayLocation = Texture::NO_ARRAY_LOCATION;
                continue;
            }
            // Only a slice of this key's own old array holds the texture: one whose key changed
            // since it was placed (another format or size) has its location in another array.
            const int oldSlice = texture.getSliceIndex();
            const bool carriedOver = !compressed && IsPlacedUnderKey(texture, key) && oldArray.getTexture() != 0 &&
                                     uint(oldSlice) < oldArray.m_sliceCount && oldArray.m_width == side;
            if (carriedOver)
            {
                for (uint level = 0; level < mipCount && level < oldArray.getMipCount(); ++level)
                {
                    const GLsizei extent = GLsizei(std::max(side >> level, 1u));
                    glCopyImageSubData(oldArray.getTexture(), GL_TEXTURE_2D_ARRAY, GLint(level), 0, 0, oldSlice,
                                       array.getTexture(), GL_TEXTURE_2D_ARRAY, GLint(level), 0, 0, GLint(k), extent,
                                       extent, 1);
                }
            }
            else if (key & TEXTURE_KEY_FLOAT)
            {
                result = CopyFloatSlice(sourceBuffer, array, side, k, texture.m_imageData);
                generateMipmaps = true;
            }
            else
            {
                UploadLevel(array, texture.m_imageData, 0, k);
                if (compressed && (texture.m_flags & Texture::TEXTURE_FLAG_MIP_CHAIN))
                    ownLevels.emplace_back(&texture, k);
                else
                    generateMipmaps = true;
            }
            texture.m_arrayLocation = key << 16 | k;
        }
        for (uint j = 0; j < withoutPixels.size() && result == ERROR_CODE_NONE; ++j)
        {
            const uint slice = uint(withPixels.size()) + j;
            if (slice >= sliceCount)
            {
                WarnSliceCapacity(sliceCount);
                withoutPixels[j]->m_arrayLocation = Texture::NO_ARRAY_LOCATION;
                continue;
            }
            withoutPixels[j]->m_arrayLocation = key << 16 | slice;
        }
        if (generateMipmaps && result == ERROR_CODE_NONE)
        {
            glGenerateTextureMipmap(array.getTexture());
            glFlush();
        }
        if (result == ERROR_CODE_NONE)
            for (const auto& [texture, slice] : ownLevels)
                UploadMipChain(array, *texture, slice);
        oldArray.destroy();
        return result;
    }
} // namespace

namespace
{
    // Decodes any image file but DDS with stb_image; false (logged) when it cannot.
    bool DecodeWithStb(const uint8* data, uint byteCount, DecodedImage& image)
    {
        const bool hdr = StartsWith(data, byteCount, "#?RADIANCE\n") || StartsWith(data, byteCount, "#?RGBE\n");
        // The decoder counts bytes in an int.
        const int size = byteCount <= uint(INT_MAX) ? int(byteCount) : 0;
        int width = 0, height = 0, comp = 0;
        void* decoded = nullptr;
        if (size > 0)
            decoded = hdr ? static_cast<void*>(stbi_loadf_from_memory(data, size, &width, &height, &comp, 0))
                          : static_cast<void*>(stbi_load_from_memory(data, size, &width, &height, &comp, 0));
        image.m_pixels = decoded;
        image.m_fromStb = true;
        if (!decoded || width <= 0 || height <= 0 || comp < 1 || comp > 4)
        {
            const char* reason =
                decoded ? "Image loaded from memory" : size > 0 ? stbi_failure_reason() : "No image data";
            REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Failed to load image: `%s'", reason ? reason : "unknown");
            return false;
        }
        image.m_width = width;
        image.m_height = height;
        image.m_comp = comp;
        image.m_hdr = hdr;
        return true;
    }

    // Resamples the image into the texture's square: float RGBA for HDR images, DXT blocks with
    // every mip level for the others, so that the commit only uploads them.
    void FillTexture(Texture& texture, const DecodedImage& image, bool flip)
    {
        const uint side = std::max(SizeClassSide(uint(image.m_width)), SizeClassSide(uint(image.m_height)));
        texture.m_width = side;
        texture.m_height = side;
        texture.m_bitsPerChannel = image.m_hdr ? 16 : 8;
        texture.m_channels = image.m_hdr || image.m_comp > 1 ? 4 : 1;
        const size_t bytes = image.m_hdr ? size_t(side) * side * texture.m_channels * 4 : Dxt5ChainBytes(side);
        Memory::Free(texture.m_imageData);
        texture.m_imageData = Memory::Allocate(bytes);
        texture.m_flags &= ~uint(Texture::TEXTURE_FLAG_MIP_CHAIN);
        if (!texture.m_imageData)
        {
            REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to load image");
            return;
        }

        const Resampling resampling(side, image.m_width, image.m_height, flip);
        bool transparent = false;
        if (image.m_hdr)
        {
            transparent = ResampleHdr(static_cast<const float*>(image.m_pixels), image.m_width, image.m_comp,
                                      resampling, side, static_cast<float*>(texture.m_imageData));
        }
        else
        {
            uint8* blocks = static_cast<uint8*>(texture.m_imageData);
            if (!CompressDxt5Chain(static_cast<const uint8*>(image.m_pixels), image.m_width, image.m_comp, resampling,
                                   side, blocks, transparent))
            {
                Memory::Free(texture.m_imageData);
                texture.m_imageData = nullptr;
                REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to load image");
                return;
            }
            if (Scene::s_isIntelVendor == 1)
            {
                texture.m_channels = 4;
            }
            else if (!transparent)
            {
                // Opaque: only the colour half of each block stays, packed from the start; the
                // levels keep their order.
                const size_t blockCount = Dxt5ChainBytes(side) / 16;
                for (size_t i = 0; i < blockCount; ++i)
                    std::memmove(blocks + 8 * i, blocks + 16 * i + 8, 8);
                texture.m_channels = texture.m_channels == 1 ? 1 : 3;
            }
            texture.m_flags |= Texture::TEXTURE_FLAG_COMPRESSED | Texture::TEXTURE_FLAG_MIP_CHAIN;
        }
        if (transparent)
            texture.m_flags |= Texture::TEXTURE_FLAG_TRANSPARENT;
    }
} // namespace

void Scene::DecodePendingTexture(uint index)
{
    PendingTexture& pending = s_pendingTextures[index];
    Texture* texture = pending.m_texture.resolve();
    if (!texture)
        return;
    const uint8* data = static_cast<const uint8*>(pending.m_data);
    const bool flip = pending.m_flipVertically != 0;
    DecodedImage image;
    // stb_image reads no DDS files: they go through the engine's own reader.
    if (StartsWith(data, pending.m_size, "DDS "))
    {
        DdsImage dds;
        if (ReadDdsImage(data, pending.m_size, dds) != ERROR_CODE_NONE)
        {
            REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Failed to load image: `%s'", "the DDS reader refused it");
            return;
        }
        if (dds.m_blockCompressed)
        {
            PlaceDdsBlocks(*texture, dds, flip);
            return;
        }
        if (!TakeDdsTexels(dds.m_loader, image))
        {
            REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to load image");
            return;
        }
    }
    else if (!DecodeWithStb(data, pending.m_size, image))
    {
        return;
    }
    FillTexture(*texture, image, flip);
}

ErrorCode Scene::CheckDdsImage(const void* data, uint size)
{
    DdsImage image;
    return ReadDdsImage(data, size, image);
}

ErrorCode Scene::CommitToTextureCache()
{
    const Internal::DebugGroupScope debugGroup("CommitToTextureCache");
    // Arrays are rebuilt below, also by a commit that fails part of the way.
    ++s_textureArraysGeneration;
    Rendering::RenderInterface::SavedState savedState;
    Rendering::RenderInterface::SaveState(savedState);
    if (s_isIntelVendor == 0)
        s_isIntelVendor = VendorContains("Intel") ? 1 : 2;

    const uint pendingCount = uint(s_pendingTextures.size());
    if (pendingCount != 0)
        ThreadPool::ParallelFor(pendingCount, 1, ThreadPool::ParallelForJob<&DecodeItem>, nullptr);
    for (PendingTexture& pending : s_pendingTextures)
        Memory::Free(pending.m_data);
    s_pendingTextures.clear();

    std::vector<Texture*> withPixels[TEXTURE_ARRAY_COUNT];
    std::vector<Texture*> withoutPixels[TEXTURE_ARRAY_COUNT];
    bool changed[TEXTURE_ARRAY_COUNT] = {};
    for (Scene* scene = s_sceneList; scene; scene = scene->m_nextScene)
    {
        PackedFreelist<Texture>& pool = scene->m_textures;
        for (uint i = 0; i < pool.m_count; ++i)
        {
            Texture& texture = pool.m_objects[i];
            const uint key = TextureKey(texture);
            // Float textures of other than four channels have no array; neither have images
            // that never decoded.
            if (key >= TEXTURE_ARRAY_COUNT)
            {
                texture.m_arrayLocation = Texture::NO_ARRAY_LOCATION;
                continue;
            }
            if (texture.m_imageData)
            {
                withPixels[key].push_back(&texture);
                changed[key] |= !IsPlacedUnderKey(texture, key);
            }
            else
            {
                withoutPixels[key].push_back(&texture);
            }
        }
    }
    if (s_isNvidiaVendor == 0)
        s_isNvidiaVendor = VendorContains("NVIDIA") ? 1 : 2;

    // The driver's layer limit, which is far below the location's 16 bits of slice on most.
    GLint maxLayers = 0;
    glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &maxLayers);
    const uint sliceCapacity = std::min(MAX_TEXTURE_ARRAY_SLICES, uint(std::max(maxLayers, 1)));

    Rendering::Texture2D sourceBuffer;
    ErrorCode result = ERROR_CODE_NONE;
    for (uint key = 0; key < TEXTURE_ARRAY_COUNT && result == ERROR_CODE_NONE; ++key)
    {
        const uint textureCount = uint(withPixels[key].size() + withoutPixels[key].size());
        const uint sliceCount = std::min(textureCount, sliceCapacity);
        if (sliceCount == 0)
        {
            s_textureCache[key].destroy();
            continue;
        }
        const bool compressed = Rendering::TextureFormat::s_textureFormats[KEY_FORMATS[key / 4]].isBlockCompressed();
        if (!changed[key] && compressed)
            continue;
        result = RebuildTextureArray(key, withPixels[key], withoutPixels[key], sliceCount, sourceBuffer);
    }
    if (result == ERROR_CODE_NONE)
        s_texturesCommitted = 1;
    PublishTextureCache();

    Rendering::RenderInterface::RestoreState(savedState);
    sourceBuffer.destroy();
    return result;
}

void Scene::PublishTextureCache()
{
    using Rendering::Program;
    static_assert(TEXTURE_ARRAY_COUNT == Program::SharedResources::TEXTURE_CACHE_SIZE, "one sampler per array");
    for (uint key = 0; key < TEXTURE_ARRAY_COUNT; ++key)
    {
        const Rendering::Texture2DArray& array =
            s_textureCache[key].getTexture() != 0 ? s_textureCache[key] : s_emptyTextureArrays[key];
        Program::s_sharedResources.m_textureCache[key] = {array.getTexture(), array.m_samplerState};
    }
}

ErrorCode Scene::CreateEmptyTextureArrays()
{
    using namespace Rendering;
    // Four texels a side hold one compressed block; the second level keeps the arrays' filtering
    // across levels.
    constexpr uint SIDE = 4;
    constexpr uint LEVELS = 2;
    std::vector<uint8> zeros;
    for (uint key = 0; key < TEXTURE_ARRAY_COUNT; ++key)
    {
        Texture2DArray& array = s_emptyTextureArrays[key];
        const TextureFormat& format = TextureFormat::s_textureFormats[KEY_FORMATS[key / 4]];
        CHECK(array.create(SIDE, SIDE, 1, format, LEVELS));
        array.m_samplerState = &::Internal::g_defaultSamplerState;
        for (uint level = 0; level < LEVELS; ++level)
        {
            const uint side = SIDE >> level;
            if (format.isBlockCompressed())
            {
                const uint size = TextureBase::GetImageSize(side, side, format);
                zeros.assign(size, 0);
                glCompressedTextureSubImage3D(array.getTexture(), GLint(level), 0, 0, 0, GLsizei(side), GLsizei(side),
                                              1, format.m_internalFormat, GLsizei(size), zeros.data());
            }
            else
                glClearTexImage(array.getTexture(), GLint(level), format.m_pixelFormat, format.m_componentType,
                                nullptr);
        }
    }
    PublishTextureCache();
    return ERROR_CODE_NONE;
}

void Scene::DestroyEmptyTextureArrays()
{
    for (Rendering::Texture2DArray& array : s_emptyTextureArrays)
    {
        array.m_samplerState = nullptr;
        array.destroy();
    }
    PublishTextureCache();
}
