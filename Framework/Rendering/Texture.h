#pragma once

#include "Error.h"
#include "TypeRecord.h"

namespace Rendering
{
    enum TexelFormat : uint
    {
        TEXEL_FORMAT_R8,
        TEXEL_FORMAT_R16,
        TEXEL_FORMAT_R16F,
        TEXEL_FORMAT_R32F,
        TEXEL_FORMAT_R32I,
        TEXEL_FORMAT_R32UI,
        TEXEL_FORMAT_RG8,
        TEXEL_FORMAT_RG16,
        TEXEL_FORMAT_RG16F,
        TEXEL_FORMAT_RG32F,
        TEXEL_FORMAT_RG32I,
        TEXEL_FORMAT_RG32UI,
        TEXEL_FORMAT_RGB8,
        TEXEL_FORMAT_RGB16,
        TEXEL_FORMAT_RGB16F,
        TEXEL_FORMAT_RGB32F,
        TEXEL_FORMAT_RGB32I,
        TEXEL_FORMAT_RGB32UI,
        TEXEL_FORMAT_RGBA8,
        TEXEL_FORMAT_RGBA16,
        TEXEL_FORMAT_RGBA16F,
        TEXEL_FORMAT_RGBA32F,
        TEXEL_FORMAT_RGBA32I,
        TEXEL_FORMAT_RGBA32UI,
        TEXEL_FORMAT_DXT1,
        TEXEL_FORMAT_DXT5,
        TEXEL_FORMAT_DEPTH16,
        TEXEL_FORMAT_DEPTH24,
        TEXEL_FORMAT_DEPTH32F,
        // Also the format of a texture that has not been created.
        TEXEL_FORMAT_COUNT,
    };

    // One row of the texel-format table; the GL enumerators are kept as plain integers so that
    // this header needs no GL header.
    struct TextureFormat
    {
        const TypeRecord* m_typeRecord;
        const char* m_name;
        uint m_id;
        uint m_componentCount;
        uint m_bitsPerTexel;
        uint m_internalFormat;
        uint m_pixelFormat;
        uint m_componentType;

        bool isBlockCompressed() const { return m_id == TEXEL_FORMAT_DXT1 || m_id == TEXEL_FORMAT_DXT5; }

        static const TextureFormat s_textureFormats[TEXEL_FORMAT_COUNT];
    };

    // Also the kind of a buffer's texture view; each kind is bound with the matching GL target.
    enum TextureKind : uint
    {
        TEXTURE_KIND_2D,
        TEXTURE_KIND_2D_ARRAY,
        TEXTURE_KIND_3D,
        TEXTURE_KIND_CUBE,
        TEXTURE_KIND_CUBE_ARRAY,
        TEXTURE_KIND_BUFFER,
    };

    class SamplerState;

    class TextureBase
    {
    public:
        TextureBase(const TypeRecord& typeRecord, TextureKind kind);
        TextureBase(const TextureBase&) = delete;
        TextureBase& operator=(const TextureBase&) = delete;

        // Bytes of GPU memory over every mip level; 0 while nothing is created.
        virtual uint64 getSizeInBytes() const;

        // Clears every cached binding that names this texture; called after its GL name is deleted.
        void invalidateBindings();

        // Bytes of one image of the given size, block formats rounded up to whole 4x4 blocks.
        static uint GetImageSize(uint width, uint height, const TextureFormat& format);

        uint getTexture() const { return m_texture; }
        uint getMipCount() const { return m_mipCount; }
        TexelFormat getTexelFormat() const { return m_texelFormat; }
        TextureKind getKind() const { return m_kind; }

        const TypeRecord* m_typeRecord;
        uint m_texture = 0;
        uint m_mipCount = 0;
        uint m_sizeMultiplier = 0;
        TexelFormat m_texelFormat = TEXEL_FORMAT_COUNT;
        TextureKind m_kind;
        // Not owned; null samples through the linear default sampler.
        SamplerState* m_samplerState = nullptr;

        // Live GL textures of the texture kinds and their bytes; deletions lower both.
        static inline uint s_liveTextureCount = 0;
        static inline uint64 s_textureMemoryTotal = 0;

    protected:
        ~TextureBase() = default;
        // Deletes the GL texture and forgets its bindings; the description stays.
        void destroyTexture();
        // Takes a complete new GL texture in place of the old one.
        void replaceTexture(uint texture, uint mipCount, TexelFormat texelFormat);
        // Adds the new texture to the live count and memory total, once its dimensions are set.
        void countTexture();
    };

    class Texture2D : public TextureBase
    {
    public:
        Texture2D();
        ~Texture2D();

        ErrorCode create(uint width, uint height, TexelFormat texelFormat, uint mipCount = 1,
                         const void* data = nullptr);
        ErrorCode create(uint width, uint height, const TextureFormat& textureFormat, uint mipCount = 1,
                         const void* data = nullptr);
        ErrorCode destroy();
        uint64 getSizeInBytes() const override;

        uint m_width = 0;
        uint m_height = 0;
    };

    class Texture2DArray : public TextureBase
    {
    public:
        Texture2DArray();
        ~Texture2DArray();

        ErrorCode create(uint width, uint height, uint sliceCount, TexelFormat texelFormat, uint mipCount = 1);
        ErrorCode create(uint width, uint height, uint sliceCount, const TextureFormat& textureFormat,
                         uint mipCount = 1);
        ErrorCode destroy();
        uint64 getSizeInBytes() const override;

        uint m_width = 0;
        uint m_height = 0;
        uint m_sliceCount = 0;
    };

    class Texture3D : public TextureBase
    {
    public:
        Texture3D();
        ~Texture3D();

        ErrorCode create(uint width, uint height, uint depth, TexelFormat texelFormat, uint mipCount = 1);
        ErrorCode create(uint width, uint height, uint depth, const TextureFormat& textureFormat, uint mipCount = 1);
        ErrorCode destroy();
        uint64 getSizeInBytes() const override;

        uint m_width = 0;
        uint m_height = 0;
        uint m_depth = 0;
        // Nonzero while the volume's writer vouches for its texels: a new value from
        // NextContentVersion whenever it has written them whole, 0 while it writes them and for
        // every volume whose writers keep no version. Made or destroyed, it is 0.
        uint m_contentVersion = 0;

        static uint NextContentVersion();
    };

    class TextureCube : public TextureBase
    {
    public:
        TextureCube();
        ~TextureCube();

        ErrorCode create(uint size, TexelFormat texelFormat, uint mipCount = 1);
        ErrorCode create(uint size, const TextureFormat& textureFormat, uint mipCount = 1);
        ErrorCode destroy();
        uint64 getSizeInBytes() const override;

        // Levels of a full chain down to 1x1.
        static uint GetMipCountForTextureSize(uint size);

        uint m_size = 0;
    };

    // Only pooled and destroyed; nothing creates one yet.
    class TextureCubeArray : public TextureBase
    {
    public:
        TextureCubeArray();
        ~TextureCubeArray();

        ErrorCode destroy();
        uint64 getSizeInBytes() const override;

        uint m_size = 0;
        uint m_layerCount = 0;
    };

    class SamplerState
    {
    public:
        enum TextureFilter : uint
        {
            TEXTURE_FILTER_NEAREST,
            TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST,
            TEXTURE_FILTER_NEAREST_MIPMAP_LINEAR,
            TEXTURE_FILTER_LINEAR,
            TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST,
            TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR,
        };

        enum TextureWrap : uint
        {
            TEXTURE_WRAP_CLAMP_TO_EDGE,
            TEXTURE_WRAP_REPEAT,
            TEXTURE_WRAP_MIRRORED_REPEAT,
            TEXTURE_WRAP_CLAMP_TO_BORDER,
        };

        SamplerState();
        ~SamplerState();
        SamplerState(const SamplerState&) = delete;
        SamplerState& operator=(const SamplerState&) = delete;

        ErrorCode create(TextureFilter magFilter, TextureFilter minFilter,
                         TextureWrap wrapS = TEXTURE_WRAP_CLAMP_TO_EDGE, TextureWrap wrapT = TEXTURE_WRAP_CLAMP_TO_EDGE,
                         TextureWrap wrapR = TEXTURE_WRAP_CLAMP_TO_EDGE, float maxAnisotropy = 0.0f);
        // A depth-comparison sampler for shadow maps.
        ErrorCode createShadow(TextureFilter magFilter, TextureFilter minFilter);
        ErrorCode destroy();

        static ErrorCode CreateDefaultSamplerStates();
        static ErrorCode DestroyDefaultSamplerStates();
        // The GL enumerators, or GL_INVALID_ENUM for values outside the tables.
        static uint GetGLFilter(uint filter);
        static uint GetGLWrapMode(uint wrap);

        uint getSampler() const { return m_sampler; }

        static SamplerState s_nearestSamplerState;
        static SamplerState s_linearSamplerState;

        const TypeRecord* m_typeRecord;
        uint m_sampler = 0;
        TextureFilter m_magFilter = TEXTURE_FILTER_NEAREST;
        TextureFilter m_minFilter = TEXTURE_FILTER_NEAREST;
        TextureWrap m_wrapS = TEXTURE_WRAP_CLAMP_TO_EDGE;
        TextureWrap m_wrapT = TEXTURE_WRAP_CLAMP_TO_EDGE;
        TextureWrap m_wrapR = TEXTURE_WRAP_CLAMP_TO_EDGE;
        float m_maxAnisotropy = 0.0f;

    private:
        // Clears the cached texture units that use this sampler; called before its GL name is deleted.
        void invalidateBindings();
    };

    // True when the driver lists the extension; callers ask once and keep the answer.
    bool IsExtensionSupported(const char* name);

    namespace Internal
    {
        // Makes unit 0 active with nothing bound, so that creating a texture disturbs no binding.
        void ResetTextureUnit0();
    } // namespace Internal
} // namespace Rendering

REFLECT_TYPE(Rendering::TexelFormat, "Rendering::TexelFormat");
REFLECT_TYPE(Rendering::TextureFormat, "Rendering::TextureFormat");
REFLECT_TYPE(Rendering::TextureBase, "Rendering::TextureBase");
REFLECT_TYPE(Rendering::Texture2D, "Rendering::Texture2D");
REFLECT_TYPE(Rendering::Texture2DArray, "Rendering::Texture2DArray");
REFLECT_TYPE(Rendering::Texture3D, "Rendering::Texture3D");
REFLECT_TYPE(Rendering::TextureCube, "Rendering::TextureCube");
REFLECT_TYPE(Rendering::TextureCubeArray, "Rendering::TextureCubeArray");
REFLECT_TYPE(Rendering::SamplerState, "Rendering::SamplerState");
