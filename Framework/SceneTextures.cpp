#include "Scene.h"

#include "Internal/DebugGroup.h"
#include "Rendering/Draw.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Texture.h"
#include "ThreadPool.h"

#include <GL/glew.h>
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

    // Writes DXT5 blocks, 16 bytes per 4 x 4 texels in rows of blocks; returns whether any alpha
    // is below opaque.
    bool CompressDxt5(const uint8* source, int width, int comp, const Resampling& resampling, uint side, uint8* out)
    {
        bool transparent = false;
        const uint blocksPerRow = side / 4;
        for (uint by = 0; by < blocksPerRow; ++by)
        {
            for (uint bx = 0; bx < blocksPerRow; ++bx)
            {
                uint8 colours[16][4];
                uint8 alphas[16];
                for (uint i = 0; i < 16; ++i)
                {
                    const uint row = resampling.m_rows[by * 4 + i / 4];
                    const uint column = resampling.m_columns[bx * 4 + i % 4];
                    uint8 texel[4];
                    ExpandTexel(source + (size_t(row) * size_t(width) + column) * comp, comp, uint8(255), texel);
                    transparent |= texel[3] < ALPHA_OPAQUE;
                    alphas[i] = texel[3];
                    std::memcpy(colours[i], texel, 3);
                    colours[i][3] = 255;
                }
                uint8* block = out + 16 * (size_t(by) * blocksPerRow + bx);
                stb_compress_bc4_block(block, alphas);
                stb_compress_dxt_block(block + 8, colours[0], 0, STB_DXT_NORMAL);
            }
        }
        return transparent;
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
                const ErrorCode uploaded = sourceBuffer.create(side, side, texelFormat, 1, texture.m_imageData);
                if (uploaded != ERROR_CODE_NONE)
                    result = REPORT_ERROR(uploaded, "`%s' failed",
                                          "sourceBuffer.create(textureDescriptor.m_width, textureDescriptor.m_height, "
                                          "textureDescriptor.m_texelFormat, 1, texture.m_imageData)");
                else
                    glCopyImageSubData(sourceBuffer.getTexture(), GL_TEXTURE_2D, 0, 0, 0, 0, array.getTexture(),
                                       GL_TEXTURE_2D_ARRAY, 0, 0, 0, GLint(k), GLsizei(side), GLsizei(side), 1);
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
        oldArray.destroy();
        return result;
    }
} // namespace

void Scene::DecodePendingTexture(uint index)
{
    PendingTexture& pending = s_pendingTextures[index];
    Texture* texture = pending.m_texture.resolve();
    if (!texture)
        return;
    const uint8* data = static_cast<const uint8*>(pending.m_data);
    const bool hdr = StartsWith(data, pending.m_size, "#?RADIANCE\n") || StartsWith(data, pending.m_size, "#?RGBE\n");

    // The decoder counts bytes in an int.
    const int size = pending.m_size <= uint(INT_MAX) ? int(pending.m_size) : 0;
    int width = 0, height = 0, comp = 0;
    void* decoded = nullptr;
    if (size > 0)
        decoded = hdr ? static_cast<void*>(stbi_loadf_from_memory(data, size, &width, &height, &comp, 0))
                      : static_cast<void*>(stbi_load_from_memory(data, size, &width, &height, &comp, 0));
    if (!decoded || width <= 0 || height <= 0 || comp < 1 || comp > 4)
    {
        const char* reason = decoded ? "Image loaded from memory" : size > 0 ? stbi_failure_reason() : "No image data";
        REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Failed to load image: `%s'", reason ? reason : "unknown");
        stbi_image_free(decoded);
        return;
    }

    const uint side = std::max(SizeClassSide(uint(width)), SizeClassSide(uint(height)));
    texture->m_width = side;
    texture->m_height = side;
    texture->m_bitsPerChannel = hdr ? 16 : 8;
    texture->m_channels = hdr || comp > 1 ? 4 : 1;
    const size_t bytes = hdr ? size_t(side) * side * texture->m_channels * 4 : size_t(side) * side;
    Memory::Free(texture->m_imageData);
    texture->m_imageData = Memory::Allocate(bytes);
    if (!texture->m_imageData)
    {
        REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to load image");
        stbi_image_free(decoded);
        return;
    }

    const Resampling resampling(side, width, height, pending.m_flipVertically != 0);
    bool transparent = false;
    if (hdr)
    {
        transparent = ResampleHdr(static_cast<const float*>(decoded), width, comp, resampling, side,
                                  static_cast<float*>(texture->m_imageData));
    }
    else
    {
        uint8* blocks = static_cast<uint8*>(texture->m_imageData);
        transparent = CompressDxt5(static_cast<const uint8*>(decoded), width, comp, resampling, side, blocks);
        if (s_isIntelVendor == 1)
        {
            texture->m_channels = 4;
        }
        else if (!transparent)
        {
            // Opaque: only the colour half of each block stays, packed from the start.
            const size_t blockCount = size_t(side / 4) * (side / 4);
            for (size_t i = 0; i < blockCount; ++i)
                std::memmove(blocks + 8 * i, blocks + 16 * i + 8, 8);
            texture->m_channels = texture->m_channels == 1 ? 1 : 3;
        }
        texture->m_flags |= Texture::TEXTURE_FLAG_COMPRESSED;
    }
    if (transparent)
        texture->m_flags |= Texture::TEXTURE_FLAG_TRANSPARENT;
    stbi_image_free(decoded);
}

ErrorCode Scene::CommitToTextureCache()
{
    const Internal::DebugGroupScope debugGroup("CommitToTextureCache");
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

    Rendering::RenderInterface::RestoreState(savedState);
    sourceBuffer.destroy();
    return result;
}
