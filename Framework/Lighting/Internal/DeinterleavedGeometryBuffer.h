#pragma once

#include "Rendering/Buffer.h"
#include "Rendering/Program.h"
#include "Rendering/Texture.h"
#include "TypeRecord.h"

#include <glm/vec2.hpp>

namespace Lighting::Internal
{
    // The G-buffer's normals and depths split into 16 quarter-resolution slices: slice
    // (y % 4) * 4 + x % 4 holds pixel (x, y) at (x / 4, y / 4), so that work per slice reads small,
    // dense images. Slice texels past the image's right or bottom edge repeat its edge pixel. The
    // depth bounds of each slice's 8 x 8 tiles, and a quarter-resolution colour result put back
    // together into one full-resolution image, complete it. Main thread only.
    class DeinterleavedGeometryBuffer
    {
    public:
        static constexpr uint SLICE_COUNT = 16;

        DeinterleavedGeometryBuffer();
        ~DeinterleavedGeometryBuffer();
        DeinterleavedGeometryBuffer(const DeinterleavedGeometryBuffer&) = delete;
        DeinterleavedGeometryBuffer& operator=(const DeinterleavedGeometryBuffer&) = delete;

        // The format of the colour slices; the slices are made by the next deinterleave.
        void create(Rendering::TexelFormat texelFormat);
        ErrorCode deinterleave(Rendering::Texture2D& normalBuffer, Rendering::Texture2D& depthBuffer);
        // The (minimum, maximum) depth of every tile of tileSize x tileSize texels of each slice,
        // at (slice * tilesY + tileY) * tilesX + tileX; only 8 is used.
        ErrorCode calculateDepthBounds(uint tileSize);
        // The colour slices into the target, whose quarter size must be theirs.
        ErrorCode reinterleave(Rendering::Texture2D& target);
        // The normal slices side by side over the target.
        ErrorCode debugDeinterleavedBuffers(Rendering::Texture2D& colorBuffer);
        ErrorCode destroy();

        static glm::uvec2 GetQuarterSize(uint width, uint height);
        // Depth-bounds entries for a quarter size: at least one per 8 x 8 tile of every slice.
        static uint GetTileCount(uint quarterWidth, uint quarterHeight);

        const TypeRecord* m_typeRecord;
        Rendering::TexelFormat m_texelFormat = Rendering::TEXEL_FORMAT_COUNT;
        Rendering::Texture2DArray m_colorBuffer;
        Rendering::Texture2DArray m_normalBuffer;
        Rendering::Texture2DArray m_depthBuffer;
        Rendering::StorageBuffer<glm::vec2> m_depthBoundsBuffer;

    private:
        bool isDeinterleaved() const;
    };

    class DeinterleavedGeometryBufferProgram : public Rendering::ProgramDeclaration<DeinterleavedGeometryBufferProgram>
    {
    public:
        static constexpr const char* s_name = "DeinterleavedGeometryBuffer";

        DeinterleavedGeometryBufferProgram() { declare(); }
        void declareParameters();

        static const Rendering::Kernel& GetCalculateDepthBoundsKernel();
        static const Rendering::Kernel& GetDeinterleaveBuffersKernel();
        static const Rendering::Kernel& GetReinterleaveBuffersKernel();
        static const Rendering::Kernel& GetDebugDeinterleavedBuffersKernel();

        uint m_colorBuffer;
        uint m_normalBuffer;
        uint m_depthBuffer;
        uint m_depthBuffers;
        uint m_rwNormalBuffer;
        uint m_rwDepthBuffer;
        uint m_rwDepthBoundsBuffer;
    };

    extern DeinterleavedGeometryBufferProgram g_deinterleavedGeometryBufferProgram;
    extern DeinterleavedGeometryBuffer g_deinterleavedGeometryBuffer;
}

REFLECT_TYPE(Lighting::Internal::DeinterleavedGeometryBuffer, "Lighting::Internal::DeinterleavedGeometryBuffer");
REFLECT_TYPE(Lighting::Internal::DeinterleavedGeometryBufferProgram,
             "Lighting::Internal::DeinterleavedGeometryBufferProgram");
