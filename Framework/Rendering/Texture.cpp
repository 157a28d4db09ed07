/*
 * Creates, measures and frees the GL texture and sampler objects behind the engine's texture
 * classes. A create call that takes an enum looks up its format row and passes it to the overload
 * that checks device limits, clamps the mip count and describes one level's upload in a lambda.
 * CreateTextureObject runs that lambda for each level and returns a GL name, which the object
 * adopts only once the driver has accepted it. A live texture count and a byte total are shared by
 * the texture classes, so the order is fixed: replaceTexture, then the new size fields, then
 * countTexture. GL calls run throughout, so a context must be current.
 */
#include "Rendering/Texture.h"

#include <GL/glew.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace Rendering
{
    // The row order is a contract. The enum overloads of create index this table by TexelFormat,
    // and the third value of a row, its m_id, is what a texture stores and SumLevelBytes later
    // uses as the index again. Each id therefore has to equal its row number, and a new format
    // needs its enumerator, row and id in the same place. DXT rows give bits per texel averaged
    // over a 4x4 block: 4 bits times 16 texels is the 8 bytes of a DXT1 block. Their component
    // type is GL_INVALID_ENUM because compressed uploads take no type.
    const TextureFormat TextureFormat::s_textureFormats[TEXEL_FORMAT_COUNT] = {
        {&TypeRecordOf<TextureFormat>(), "R8", 0, 1, 8, GL_R8, GL_RED, GL_UNSIGNED_BYTE},
        {&TypeRecordOf<TextureFormat>(), "R16", 1, 1, 16, GL_R16, GL_RED, GL_UNSIGNED_SHORT},
        {&TypeRecordOf<TextureFormat>(), "R16F", 2, 1, 16, GL_R16F, GL_RED, GL_HALF_FLOAT},
        {&TypeRecordOf<TextureFormat>(), "R32F", 3, 1, 32, GL_R32F, GL_RED, GL_FLOAT},
        {&TypeRecordOf<TextureFormat>(), "R32I", 4, 1, 32, GL_R32I, GL_RED_INTEGER, GL_INT},
        {&TypeRecordOf<TextureFormat>(), "R32UI", 5, 1, 32, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT},
        {&TypeRecordOf<TextureFormat>(), "RG8", 6, 2, 16, GL_RG8, GL_RG, GL_UNSIGNED_BYTE},
        {&TypeRecordOf<TextureFormat>(), "RG16", 7, 2, 32, GL_RG16, GL_RG, GL_UNSIGNED_SHORT},
        {&TypeRecordOf<TextureFormat>(), "RG16F", 8, 2, 32, GL_RG16F, GL_RG, GL_HALF_FLOAT},
        {&TypeRecordOf<TextureFormat>(), "RG32F", 9, 2, 64, GL_RG32F, GL_RG, GL_FLOAT},
        {&TypeRecordOf<TextureFormat>(), "RG32I", 10, 2, 64, GL_RG32I, GL_RG_INTEGER, GL_INT},
        {&TypeRecordOf<TextureFormat>(), "RG32UI", 11, 2, 64, GL_RG32UI, GL_RG_INTEGER, GL_UNSIGNED_INT},
        {&TypeRecordOf<TextureFormat>(), "RGB8", 12, 3, 24, GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE},
        {&TypeRecordOf<TextureFormat>(), "RGB16", 13, 3, 48, GL_RGB16, GL_RGB, GL_UNSIGNED_SHORT},
        {&TypeRecordOf<TextureFormat>(), "RGB16F", 14, 3, 48, GL_RGB16F, GL_RGB, GL_HALF_FLOAT},
        {&TypeRecordOf<TextureFormat>(), "RGB32F", 15, 3, 96, GL_RGB32F, GL_RGB, GL_FLOAT},
        {&TypeRecordOf<TextureFormat>(), "RGB32I", 16, 3, 96, GL_RGB32I, GL_RGB_INTEGER, GL_INT},
        {&TypeRecordOf<TextureFormat>(), "RGB32UI", 17, 3, 96, GL_RGB32UI, GL_RGB_INTEGER, GL_UNSIGNED_INT},
        {&TypeRecordOf<TextureFormat>(), "RGBA8", 18, 4, 32, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE},
        {&TypeRecordOf<TextureFormat>(), "RGBA16", 19, 4, 64, GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT},
        {&TypeRecordOf<TextureFormat>(), "RGBA16F", 20, 4, 64, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT},
        {&TypeRecordOf<TextureFormat>(), "RGBA32F", 21, 4, 128, GL_RGBA32F, GL_RGBA, GL_FLOAT},
        {&TypeRecordOf<TextureFormat>(), "RGBA32I", 22, 4, 128, GL_RGBA32I, GL_RGBA_INTEGER, GL_INT},
        {&TypeRecordOf<TextureFormat>(), "RGBA32UI", 23, 4, 128, GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT},
        {&TypeRecordOf<TextureFormat>(), "DXT1", 24, 3, 4, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_RGB, GL_INVALID_ENUM},
        {&TypeRecordOf<TextureFormat>(), "DXT5", 25, 4, 8, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_RGBA, GL_INVALID_ENUM},
        {&TypeRecordOf<TextureFormat>(), "DEPTH16", 26, 1, 16, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT,
         GL_UNSIGNED_SHORT},
        {&TypeRecordOf<TextureFormat>(), "DEPTH24", 27, 1, 24, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT,
         GL_UNSIGNED_INT},
        {&TypeRecordOf<TextureFormat>(), "DEPTH32F", 28, 1, 32, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT},
    };

    // Pins the object sizes, so a change that grows or shrinks one of these four classes stops the
    // build.
    static_assert(sizeof(Texture2D) == 56 && sizeof(Texture2DArray) == 64 && sizeof(Texture3D) == 64 &&
                  sizeof(TextureCube) == 56);
    // Ties these two enumerators to fixed numbers, so renumbering either stops the build.
    static_assert(TEXTURE_KIND_2D == 0 && TEXTURE_KIND_BUFFER == 5);

    // Constructed at static initialization without a GL sampler; CreateDefaultSamplerStates gives
    // them one when a context exists.
    SamplerState SamplerState::s_nearestSamplerState;
    SamplerState SamplerState::s_linearSamplerState;

    namespace
    {
        // Extension answers and device limits never change for a context, so each is asked once.
        bool HasS3tc()
        {
            // The first call must come with a context current, because its answer is kept for the
            // rest of the process.
            static const bool s_supported = IsExtensionSupported("GL_EXT_texture_compression_s3tc");
            return s_supported;
        }

        bool HasAnisotropicFiltering()
        {
            static const bool s_supported = IsExtensionSupported("GL_EXT_texture_filter_anisotropic");
            return s_supported;
        }

        // The largest extents the device accepts. The create overloads compare against them before
        // making a GL object, so an oversized request gets a message naming the limit and leaves
        // the old texture in place.
        struct TextureLimits
        {
            uint maxSize2D;
            uint maxLayers;
            uint maxSize3D;
            uint maxSizeCube;
        };

        // The values start at 0, and a GL query that fails writes nothing, so an unanswered limit
        // rejects non-zero sizes instead of letting them through on garbage.
        const TextureLimits& GetTextureLimits()
        {
            static const TextureLimits s_limits = []
            {
                GLint values[4] = {};
                glGetIntegerv(GL_MAX_TEXTURE_SIZE, &values[0]);
                glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &values[1]);
                glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &values[2]);
                glGetIntegerv(GL_MAX_CUBE_MAP_TEXTURE_SIZE, &values[3]);
                return TextureLimits{uint(values[0]), uint(values[1]), uint(values[2]), uint(values[3])};
            }();
            return s_limits;
        }

        // 0 means not asked yet. The first sampler that requests anisotropy on a device with the
        // extension fills it in; a real answer is at least 2, so the two cannot be confused.
        float s_maxDeviceAnisotropy = 0.0f;

        // Halves and rounds down once per level but stops at 1, as GL's mip chain does: 5 gives 5,
        // 2, 1, 1. The clamp matters for non-square images, where 8x2 is 2x1 at level 2. The level
        // must stay below the bit width of uint, or the shift is undefined.
        uint MipExtent(uint size, uint level)
        {
            return std::max(1u, size >> level);
        }

        // The texel area of one level, with block formats rounded up to whole blocks.
        uint64 LevelTexels(uint width, uint height, uint level, bool blockCompressed)
        {
            // Widened before the multiplication, so the area does not wrap at 32 bits.
            uint64 w = MipExtent(width, level);
            uint64 h = MipExtent(height, level);
            if (blockCompressed)
            {
                // Adding 3 and clearing the low two bits rounds up to a multiple of 4: 5 becomes
                // 8, and 1 becomes 4. A 1x1 DXT1 level thus counts 16 texels, which at 4 bits each
                // is one full 8-byte block.
                w = (w + 3) & ~uint64(3);
                h = (h + 3) & ~uint64(3);
            }
            return w * h;
        }

        // Bytes over every level: each level's image times its number of images (slices, faces,
        // depth); block formats count whole blocks. An uncreated texture holds none.
        template <typename ImagesPerLevel>
        uint64 SumLevelBytes(const TextureBase& texture, uint width, uint height, const ImagesPerLevel& imagesPerLevel)
        {
            // The format test also keeps the table lookup below in range.
            if (!texture.m_texture || texture.m_texelFormat >= TEXEL_FORMAT_COUNT)
                return 0;
            const TextureFormat& format = TextureFormat::s_textureFormats[texture.m_texelFormat];
            uint64 bytes = 0;
            // The image count is asked per level because a 3D texture loses slices as it shrinks,
            // while faces and array layers stay constant. Multiplying before dividing by 8 keeps
            // formats under one byte per texel exact. An 8x8 DXT1 texture with four levels counts
            // 64 + 16 + 16 + 16 = 112 texels, or 56 bytes.
            for (uint level = 0; level < texture.m_mipCount; ++level)
                bytes += imagesPerLevel(level) * format.m_bitsPerTexel *
                         LevelTexels(width, height, level, format.isBlockCompressed()) / 8;
            return bytes;
        }

        // What CreateTextureObject needs to know about a texture kind: the target to bind, the
        // message for when GL returns no name, and the noun that the size and driver errors are
        // built around.
        struct TextureTarget
        {
            GLenum target;
            const char* noNameMessage;
            const char* description;
        };

        constexpr TextureTarget TARGET_2D{GL_TEXTURE_2D, "Unable to create the 2D texture object", "2D texture"};
        constexpr TextureTarget TARGET_2D_ARRAY{GL_TEXTURE_2D_ARRAY, "Unable to create the 2D texture array object",
                                                "2D texture array"};
        constexpr TextureTarget TARGET_3D{GL_TEXTURE_3D, "Unable to create the 3D texture object", "3D texture"};
        constexpr TextureTarget TARGET_CUBE{GL_TEXTURE_CUBE_MAP, "Unable to create the cubemap texture object",
                                            "cubemap texture"};

        // Makes a complete GL texture with every level allocated and hands back its name; the
        // caller's object is untouched until this succeeds. The driver's verdict on the uploads is
        // taken, so that a texture the driver refused is never handed out.
        template <typename UploadLevels>
        ErrorCode CreateTextureObject(const TextureTarget& target, const TextureFormat& format, uint mipCount,
                                      const UploadLevels& uploadLevel, uint& texture)
        {
            // Tested before a name is generated, so this way out has nothing to free.
            if (format.isBlockCompressed() && !HasS3tc())
                return REPORT_ERROR(ERROR_CODE_FORMAT_UNSUPPORTED,
                                    "Texture format `%s' is not supported on the current platform", format.m_name);
            // Starts at 0 so that a glGenTextures call that fails, and so writes nothing, is
            // caught by the test below.
            GLuint name = 0;
            glGenTextures(1, &name);
            if (!name)
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "%s", target.noNameMessage);

            // Errors left by earlier calls would otherwise be blamed on this texture.
            while (glGetError() != GL_NO_ERROR)
            {
            }
            Internal::ResetTextureUnit0();
            // The first bind fixes the kind of the new name for good, and the parameter and upload
            // calls that follow act on whatever is bound to this target.
            glBindTexture(target.target, name);
            glTexParameteri(target.target, GL_TEXTURE_BASE_LEVEL, 0);
            // GL's default last level is 1000, which would leave a shorter chain incomplete under
            // mipmapped filters. Ten levels give a last level of 9. A mipCount of 0 would wrap
            // around here, which is why the create overloads raise it to at least 1 first.
            glTexParameteri(target.target, GL_TEXTURE_MAX_LEVEL, GLint(mipCount - 1));
            // The callback issues the upload for one level on the bound target, so it has to run
            // between the two binds.
            for (uint level = 0; level < mipCount; ++level)
                uploadLevel(level);
            glBindTexture(target.target, 0);

            // One check after the loop covers the whole chain, because a GL error flag stays set
            // until it is read.
            const GLenum glError = glGetError();
            if (glError != GL_NO_ERROR)
            {
                // The refused name belongs to nobody yet, so it is deleted here; the caller's
                // output variable keeps its old value.
                glDeleteTextures(1, &name);
                return REPORT_ERROR(
                    glError == GL_OUT_OF_MEMORY ? ERROR_CODE_OUT_OF_MEMORY : ERROR_CODE_INVALID_ARGUMENT,
                    "The %s of format `%s' with %u mip levels was refused by the driver (GL error 0x%x)",
                    target.description, format.m_name, mipCount, glError);
            }
            // Ownership of the name passes to the caller, which stores it through replaceTexture.
            texture = name;
            return ERROR_CODE_NONE;
        }

        // Builds the error for an enum value at or past the end of the format table. The count
        // enumerator gets a message of its own because it is an easy value to pass by mistake;
        // other values are printed as numbers.
        ErrorCode RejectTexelFormat(TexelFormat texelFormat)
        {
            if (texelFormat == TEXEL_FORMAT_COUNT)
                return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT,
                                    "Invalid texel format `TEXEL_FORMAT_COUNT' was supplied");
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "Invalid texel format `%u' was supplied",
                                uint(texelFormat));
        }

        // The depth argument carries whatever the third dimension is for the kind: 1 for 2D, the
        // slice count for arrays, the depth for 3D and 6 for cube maps. The limit is the one that
        // was exceeded, which for arrays may be the layer limit instead of the side length.
        ErrorCode RejectSize(const char* description, uint width, uint height, uint depth, uint limit)
        {
            return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "The %s size %ux%ux%u exceeds the device limit of %u",
                                description, width, height, depth, limit);
        }
    } // namespace

    // Walks the indexed extension list and compares whole names, so a name that is merely the
    // start of a longer one does not match. The walk is linear, which is why the helpers above
    // keep the answers they need.
    bool IsExtensionSupported(const char* name)
    {
        GLint count = 0;
        glGetIntegerv(GL_NUM_EXTENSIONS, &count);
        for (GLint i = 0; i < count; ++i)
        {
            const char* extension = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, GLuint(i)));
            if (extension && std::strcmp(extension, name) == 0)
                return true;
        }
        return false;
    }

    // Creates no GL object. The type record is held by address, so it has to outlive the texture.
    TextureBase::TextureBase(const TypeRecord& typeRecord, TextureKind kind)
        : m_typeRecord(&typeRecord)
        , m_kind(kind)
    {
    }

    // The fallback for a kind that does not work out its own size; such a texture adds nothing to
    // the memory total.
    uint64 TextureBase::getSizeInBytes() const
    {
        return 0;
    }

    // Level 0 is passed on because callers supply extents already reduced for their level. Block
    // formats are rounded up to whole blocks, which is the byte count glCompressedTexImage
    // requires: a 2x2 DXT5 image gives 16 texels times 8 bits, or 16 bytes.
    uint TextureBase::GetImageSize(uint width, uint height, const TextureFormat& format)
    {
        // 64-bit product: a legal 8192 x 8192 RGBA32F image already overflows 32 bits before the
        // division by 8.
        return uint(LevelTexels(width, height, 0, format.isBlockCompressed()) * format.m_bitsPerTexel / 8);
    }

    // Adopts a finished GL name. The old texture goes first, while the mip count, format and
    // multiplier, and the size fields of the derived class, still describe it; destroyTexture
    // needs them to subtract the right number of bytes. Callers therefore write their new size
    // only after this returns.
    void TextureBase::replaceTexture(uint texture, uint mipCount, TexelFormat texelFormat)
    {
        destroyTexture();
        m_texture = texture;
        m_mipCount = mipCount;
        m_sizeMultiplier = 1;
        m_texelFormat = texelFormat;
    }

    // Adds the texture to the shared totals. Call it once per adopted name and after the size
    // fields are set, since the byte count is worked out from them.
    void TextureBase::countTexture()
    {
        ++s_liveTextureCount;
        s_textureMemoryTotal += getSizeInBytes();
    }

    // Does nothing without a texture, so repeated calls are harmless. The bytes are computed
    // afresh, not remembered, so they match what countTexture added only while size, mip count,
    // format and multiplier are as they were then. They must also be taken before m_texture
    // becomes 0, because SumLevelBytes reports 0 for an object without a name. The size fields
    // keep their old values afterwards; m_texture alone tells whether a texture exists.
    void TextureBase::destroyTexture()
    {
        if (!m_texture)
            return;
        --s_liveTextureCount;
        s_textureMemoryTotal -= getSizeInBytes();
        const GLuint name = m_texture;
        glDeleteTextures(1, &name);
        invalidateBindings();
        m_texture = 0;
    }

    // ---- Texture2D ----

    Texture2D::Texture2D()
        : TextureBase(TypeRecordOf<Texture2D>(), TEXTURE_KIND_2D)
    {
    }

    // Freed in this destructor, not left to the base, because the byte count that destroyTexture
    // subtracts depends on size fields declared in this class. The other texture classes do the
    // same.
    Texture2D::~Texture2D()
    {
        destroyTexture();
    }

    // Checks the range before touching the table, then leaves the work to the overload that takes
    // a format description.
    ErrorCode Texture2D::create(uint width, uint height, TexelFormat texelFormat, uint mipCount, const void* data)
    {
        if (texelFormat >= TEXEL_FORMAT_COUNT)
            return RejectTexelFormat(texelFormat);
        const TextureFormat textureFormat = TextureFormat::s_textureFormats[texelFormat];
        CHECK(create(width, height, textureFormat, mipCount, data));
        return ERROR_CODE_NONE;
    }

    // A mipCount of 0 is treated as 1. The data, if given, fills level 0 only; the smaller levels
    // get storage with undefined contents until something writes them. For uncompressed formats GL
    // reads the rows with the unpack settings in force, so the caller's row padding has to agree
    // with them.
    ErrorCode Texture2D::create(uint width, uint height, const TextureFormat& textureFormat, uint mipCount,
                                const void* data)
    {
        const uint limit = GetTextureLimits().maxSize2D;
        if (width > limit || height > limit)
            return RejectSize(TARGET_2D.description, width, height, 1, limit);
        const uint levels = std::max(mipCount, 1u);
        const TextureFormat& format = textureFormat;
        uint texture = 0;
        const auto uploadLevel = [&](uint level)
        {
            const GLsizei w = GLsizei(MipExtent(width, level));
            const GLsizei h = GLsizei(MipExtent(height, level));
            const void* levelData = level == 0 ? data : nullptr;
            // Compressed uploads take a byte count instead of a pixel format and type. The extents
            // stay unrounded, and GetImageSize does the rounding to blocks.
            if (format.isBlockCompressed())
                glCompressedTexImage2D(GL_TEXTURE_2D, GLint(level), format.m_internalFormat, w, h, 0,
                                       GLsizei(GetImageSize(w, h, format)), levelData);
            else
                glTexImage2D(GL_TEXTURE_2D, GLint(level), GLint(format.m_internalFormat), w, h, 0, format.m_pixelFormat,
                             format.m_componentType, levelData);
        };
        // The new texture is complete before the old one is released, so a failure leaves the
        // object as it was, at the price of both being in memory for a moment when it is created
        // again.
        CHECK(CreateTextureObject(TARGET_2D, format, levels, uploadLevel, texture));
        // The format is remembered by the id in the description, so a caller passing its own
        // TextureFormat needs an id that matches the table.
        replaceTexture(texture, levels, TexelFormat(format.m_id));
        m_width = width;
        m_height = height;
        countTexture();
        return ERROR_CODE_NONE;
    }

    ErrorCode Texture2D::destroy()
    {
        destroyTexture();
        return ERROR_CODE_NONE;
    }

    // Each level counts as m_sizeMultiplier images; replaceTexture sets that to 1 for a new
    // texture.
    uint64 Texture2D::getSizeInBytes() const
    {
        return SumLevelBytes(*this, m_width, m_height, [&](uint) { return uint64(m_sizeMultiplier); });
    }

    // ---- Texture2DArray ----

    Texture2DArray::Texture2DArray()
        : TextureBase(TypeRecordOf<Texture2DArray>(), TEXTURE_KIND_2D_ARRAY)
    {
    }

    Texture2DArray::~Texture2DArray()
    {
        destroyTexture();
    }

    ErrorCode Texture2DArray::create(uint width, uint height, uint sliceCount, TexelFormat texelFormat, uint mipCount)
    {
        if (texelFormat >= TEXEL_FORMAT_COUNT)
            return RejectTexelFormat(texelFormat);
        const TextureFormat textureFormat = TextureFormat::s_textureFormats[texelFormat];
        CHECK(create(width, height, sliceCount, textureFormat, mipCount));
        return ERROR_CODE_NONE;
    }

    // Width and height are checked against the 2D limit and the slice count against the separate
    // layer limit, so the error names the one that failed. The slices get storage but no contents.
    ErrorCode Texture2DArray::create(uint width, uint height, uint sliceCount, const TextureFormat& textureFormat,
                                     uint mipCount)
    {
        const TextureLimits& limits = GetTextureLimits();
        if (width > limits.maxSize2D || height > limits.maxSize2D)
            return RejectSize(TARGET_2D_ARRAY.description, width, height, sliceCount, limits.maxSize2D);
        if (sliceCount > limits.maxLayers)
            return RejectSize(TARGET_2D_ARRAY.description, width, height, sliceCount, limits.maxLayers);
        const uint levels = std::max(mipCount, 1u);
        const TextureFormat& format = textureFormat;
        uint texture = 0;
        // Only width and height shrink with the level; the slice count is the same at each one.
        // The compressed size covers all slices together: a 4x4 DXT1 level with 3 slices is 8 x 3
        // = 24 bytes.
        const auto uploadLevel = [&](uint level)
        {
            const GLsizei w = GLsizei(MipExtent(width, level));
            const GLsizei h = GLsizei(MipExtent(height, level));
            if (format.isBlockCompressed())
                glCompressedTexImage3D(GL_TEXTURE_2D_ARRAY, GLint(level), format.m_internalFormat, w, h,
                                       GLsizei(sliceCount), 0, GLsizei(GetImageSize(w, h, format) * sliceCount),
                                       nullptr);
            else
                glTexImage3D(GL_TEXTURE_2D_ARRAY, GLint(level), GLint(format.m_internalFormat), w, h,
                             GLsizei(sliceCount), 0, format.m_pixelFormat, format.m_componentType, nullptr);
        };
        CHECK(CreateTextureObject(TARGET_2D_ARRAY, format, levels, uploadLevel, texture));
        replaceTexture(texture, levels, TexelFormat(format.m_id));
        m_width = width;
        m_height = height;
        m_sliceCount = sliceCount;
        countTexture();
        return ERROR_CODE_NONE;
    }

    ErrorCode Texture2DArray::destroy()
    {
        destroyTexture();
        return ERROR_CODE_NONE;
    }

    // Widened to 64 bits before the multiplication, so slices times multiplier cannot wrap at 32
    // bits.
    uint64 Texture2DArray::getSizeInBytes() const
    {
        return SumLevelBytes(*this, m_width, m_height, [&](uint) { return uint64(m_sliceCount) * m_sizeMultiplier; });
    }

    // ---- Texture3D ----

    Texture3D::Texture3D()
        : TextureBase(TypeRecordOf<Texture3D>(), TEXTURE_KIND_3D)
    {
    }

    Texture3D::~Texture3D()
    {
        destroyTexture();
    }

    ErrorCode Texture3D::create(uint width, uint height, uint depth, TexelFormat texelFormat, uint mipCount)
    {
        if (texelFormat >= TEXEL_FORMAT_COUNT)
            return RejectTexelFormat(texelFormat);
        const TextureFormat textureFormat = TextureFormat::s_textureFormats[texelFormat];
        CHECK(create(width, height, depth, textureFormat, mipCount));
        return ERROR_CODE_NONE;
    }

    ErrorCode Texture3D::create(uint width, uint height, uint depth, const TextureFormat& textureFormat, uint mipCount)
    {
        // Reset before the checks, so the version is 0 after this overload even when it fails and
        // the previous texture stays.
        m_contentVersion = 0;
        const uint limit = GetTextureLimits().maxSize3D;
        if (width > limit || height > limit || depth > limit)
            return RejectSize(TARGET_3D.description, width, height, depth, limit);
        const uint levels = std::max(mipCount, 1u);
        const TextureFormat& format = textureFormat;
        uint texture = 0;
        // Depth halves along with the other two sides, unlike array slices: an 8x8x4 texture is
        // 4x4x2 at level 1 and 1x1x1 at level 3.
        const auto uploadLevel = [&](uint level)
        {
            const GLsizei w = GLsizei(MipExtent(width, level));
            const GLsizei h = GLsizei(MipExtent(height, level));
            const GLsizei d = GLsizei(MipExtent(depth, level));
            if (format.isBlockCompressed())
                glCompressedTexImage3D(GL_TEXTURE_3D, GLint(level), format.m_internalFormat, w, h, d, 0,
                                       GLsizei(GetImageSize(w, h, format) * d), nullptr);
            else
                glTexImage3D(GL_TEXTURE_3D, GLint(level), GLint(format.m_internalFormat), w, h, d, 0,
                             format.m_pixelFormat, format.m_componentType, nullptr);
        };
        CHECK(CreateTextureObject(TARGET_3D, format, levels, uploadLevel, texture));
        replaceTexture(texture, levels, TexelFormat(format.m_id));
        m_width = width;
        m_height = height;
        m_depth = depth;
        countTexture();
        return ERROR_CODE_NONE;
    }

    ErrorCode Texture3D::destroy()
    {
        destroyTexture();
        m_contentVersion = 0;
        return ERROR_CODE_NONE;
    }

    // Hands out a number for the caller to store; it does not touch a texture itself. The counter
    // is shared by the whole process and atomic, so two calls, even on different threads, get
    // different numbers until the 32-bit counter wraps.
    uint Texture3D::NextContentVersion()
    {
        static std::atomic<uint> s_lastVersion{0};
        uint version = ++s_lastVersion;
        // 0 means no version.
        while (version == 0)
            version = ++s_lastVersion;
        return version;
    }

    // Sums the shrinking depth of each level: a 4x4x4 R8 texture with three levels takes 64 + 8 +
    // 1 = 73 bytes.
    uint64 Texture3D::getSizeInBytes() const
    {
        return SumLevelBytes(*this, m_width, m_height, [&](uint level) { return uint64(MipExtent(m_depth, level)); });
    }

    // ---- TextureCube ----

    TextureCube::TextureCube()
        : TextureBase(TypeRecordOf<TextureCube>(), TEXTURE_KIND_CUBE)
    {
    }

    TextureCube::~TextureCube()
    {
        destroyTexture();
    }

    ErrorCode TextureCube::create(uint size, TexelFormat texelFormat, uint mipCount)
    {
        if (texelFormat >= TEXEL_FORMAT_COUNT)
            return RejectTexelFormat(texelFormat);
        const TextureFormat textureFormat = TextureFormat::s_textureFormats[texelFormat];
        CHECK(create(size, textureFormat, mipCount));
        return ERROR_CODE_NONE;
    }

    // Faces are square, so one size serves both sides. As with arrays and 3D textures, the levels
    // are only allocated, and a later draw or upload has to fill them.
    ErrorCode TextureCube::create(uint size, const TextureFormat& textureFormat, uint mipCount)
    {
        const uint limit = GetTextureLimits().maxSizeCube;
        if (size > limit)
            return RejectSize(TARGET_CUBE.description, size, size, 6, limit);
        const uint levels = std::max(mipCount, 1u);
        const TextureFormat& format = textureFormat;
        uint texture = 0;
        const auto uploadLevel = [&](uint level)
        {
            const GLsizei s = GLsizei(MipExtent(size, level));
            // GL numbers the face targets consecutively from positive X, in the order +X, -X, +Y,
            // -Y, +Z, -Z. A cube map is complete only if all six faces match in size and format,
            // so they are allocated alike at each level.
            for (GLenum face = 0; face < 6; ++face)
            {
                if (format.isBlockCompressed())
                    glCompressedTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, GLint(level), format.m_internalFormat,
                                           s, s, 0, GLsizei(GetImageSize(s, s, format)), nullptr);
                else
                    glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, GLint(level), GLint(format.m_internalFormat), s,
                                 s, 0, format.m_pixelFormat, format.m_componentType, nullptr);
            }
        };
        CHECK(CreateTextureObject(TARGET_CUBE, format, levels, uploadLevel, texture));
        replaceTexture(texture, levels, TexelFormat(format.m_id));
        m_size = size;
        countTexture();
        return ERROR_CODE_NONE;
    }

    ErrorCode TextureCube::destroy()
    {
        destroyTexture();
        return ERROR_CODE_NONE;
    }

    uint64 TextureCube::getSizeInBytes() const
    {
        return SumLevelBytes(*this, m_size, m_size, [](uint) { return uint64(6); });
    }

    // Counts the halvings down to 1, plus the full-size level: 512 halves nine times and gives 10,
    // while 5 goes 5, 2, 1 and gives 3. A size of 0 gives 1.
    uint TextureCube::GetMipCountForTextureSize(uint size)
    {
        uint count = 1;
        while (size >>= 1)
            ++count;
        return count;
    }

    // ---- TextureCubeArray ----

    TextureCubeArray::TextureCubeArray()
        : TextureBase(TypeRecordOf<TextureCubeArray>(), TEXTURE_KIND_CUBE_ARRAY)
    {
    }

    TextureCubeArray::~TextureCubeArray()
    {
        destroyTexture();
    }

    ErrorCode TextureCubeArray::destroy()
    {
        destroyTexture();
        return ERROR_CODE_NONE;
    }

    // Six faces for each layer, at each level, with the product taken in 64 bits.
    uint64 TextureCubeArray::getSizeInBytes() const
    {
        return SumLevelBytes(*this, m_size, m_size, [&](uint) { return uint64(6) * m_layerCount; });
    }

    // ---- SamplerState ----

    SamplerState::SamplerState()
        : m_typeRecord(&TypeRecordOf<SamplerState>())
    {
    }

    // For the two static samplers this runs at process exit. Once DestroyDefaultSamplerStates has
    // cleared their names, destroy returns early and no GL call is made that late.
    SamplerState::~SamplerState()
    {
        destroy();
    }

    // The table order has to follow the TextureFilter enumerators, since the value is used
    // directly as the index. A value past the end becomes GL_INVALID_ENUM, which GL refuses as a
    // parameter, leaving the sampler's default setting.
    uint SamplerState::GetGLFilter(uint filter)
    {
        static constexpr GLenum FILTERS[] = {GL_NEAREST, GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST_MIPMAP_LINEAR,
                                             GL_LINEAR,  GL_LINEAR_MIPMAP_NEAREST,  GL_LINEAR_MIPMAP_LINEAR};
        return filter < std::size(FILTERS) ? FILTERS[filter] : GL_INVALID_ENUM;
    }

    // Works like GetGLFilter: the order mirrors the TextureWrap enumerators, and a value out of
    // range becomes GL_INVALID_ENUM.
    uint SamplerState::GetGLWrapMode(uint wrap)
    {
        static constexpr GLenum WRAPS[] = {GL_CLAMP_TO_EDGE, GL_REPEAT, GL_MIRRORED_REPEAT, GL_CLAMP_TO_BORDER};
        return wrap < std::size(WRAPS) ? WRAPS[wrap] : GL_INVALID_ENUM;
    }

    ErrorCode SamplerState::create(TextureFilter magFilter, TextureFilter minFilter, TextureWrap wrapS,
                                   TextureWrap wrapT, TextureWrap wrapR, float maxAnisotropy)
    {
        GLuint sampler = 0;
        glGenSamplers(1, &sampler);
        if (!sampler)
            return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to create the sampler state object");
        glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GLint(GetGLFilter(magFilter)));
        glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GLint(GetGLFilter(minFilter)));
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_R, GLint(GetGLWrapMode(wrapR)));
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GLint(GetGLWrapMode(wrapS)));
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GLint(GetGLWrapMode(wrapT)));

        // Records what is actually applied, not what was asked for. It stays 0 when no anisotropy
        // is requested or the extension is absent; a request for 16 on a device that allows 8 is
        // stored as 8. A missing extension only logs a warning, and the sampler is still created.
        float anisotropy = 0.0f;
        if (maxAnisotropy > 0.0f)
        {
            if (HasAnisotropicFiltering())
            {
                if (s_maxDeviceAnisotropy == 0.0f)
                    glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &s_maxDeviceAnisotropy);
                anisotropy = std::min(maxAnisotropy, s_maxDeviceAnisotropy);
                glSamplerParameterf(sampler, GL_TEXTURE_MAX_ANISOTROPY_EXT, anisotropy);
            }
            else
            {
                LOG_ONCE("Warning: unable to use anisotropic filtering as extension `%s' could not be located",
                         "GL_EXT_texture_filter_anisotropic");
            }
        }

        // The old sampler is released only now that its replacement exists and is set up, so
        // running out of names above leaves the object usable. It must precede the assignment
        // below, which would otherwise overwrite the old name and leak it.
        destroy();
        m_sampler = sampler;
        m_magFilter = magFilter;
        m_minFilter = minFilter;
        m_wrapS = wrapS;
        m_wrapT = wrapT;
        m_wrapR = wrapR;
        m_maxAnisotropy = anisotropy;
        return ERROR_CODE_NONE;
    }

    // Makes a sampler for depth comparison: a shader lookup returns whether the reference value is
    // less than or equal to the stored depth, and linear filtering blends those results instead of
    // the depths. The comparison is set after create because create makes a fresh GL object;
    // calling plain create on it later yields an ordinary sampler again.
    ErrorCode SamplerState::createShadow(TextureFilter magFilter, TextureFilter minFilter)
    {
        const TextureWrap wrapS = TEXTURE_WRAP_CLAMP_TO_EDGE;
        const TextureWrap wrapT = TEXTURE_WRAP_CLAMP_TO_EDGE;
        const TextureWrap wrapR = TEXTURE_WRAP_CLAMP_TO_EDGE;
        const float maxAnisotropy = 0.0f;
        CHECK(create(magFilter, minFilter, wrapS, wrapT, wrapR, maxAnisotropy));
        glSamplerParameteri(m_sampler, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
        glSamplerParameteri(m_sampler, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
        return ERROR_CODE_NONE;
    }

    // Harmless to repeat, since it returns early without a sampler. Only the name is cleared; the
    // filter, wrap and anisotropy fields keep describing the sampler that was freed.
    ErrorCode SamplerState::destroy()
    {
        if (!m_sampler)
            return ERROR_CODE_NONE;
        invalidateBindings();
        const GLuint sampler = m_sampler;
        glDeleteSamplers(1, &sampler);
        m_sampler = 0;
        return ERROR_CODE_NONE;
    }

    // Call it once a context is current and before drawing with the shared samplers. The nearest
    // one takes a single texel from a single level, while the linear one blends texels and the two
    // closest levels. If the second creation fails, the first sampler remains and is released by
    // DestroyDefaultSamplerStates.
    ErrorCode SamplerState::CreateDefaultSamplerStates()
    {
        CHECK(s_nearestSamplerState.create(TEXTURE_FILTER_NEAREST, TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST));
        CHECK(s_linearSamplerState.create(TEXTURE_FILTER_LINEAR, TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR));
        return ERROR_CODE_NONE;
    }

    // Has to run while the context still exists, so that the static destructors find nothing left
    // to delete. The samplers can be created again afterwards.
    ErrorCode SamplerState::DestroyDefaultSamplerStates()
    {
        CHECK(s_nearestSamplerState.destroy());
        CHECK(s_linearSamplerState.destroy());
        return ERROR_CODE_NONE;
    }
} // namespace Rendering
