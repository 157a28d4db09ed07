#pragma once

#include "Denoising/Denoising.h"
#include "Rendering/Buffer.h"
#include "Rendering/Texture.h"

namespace Denoising
{
    // Filters a noisy diffuse-illumination estimate over time and space into a target of the
    // G-buffer's size: the estimate is blended into the last result where that still shows the
    // same surface, and the 16 x 16 tiles whose history is still short are blurred, edge-aware,
    // horizontally then vertically; the others are copied. Main thread only.
    class GIDenoiser : public FilterBase
    {
    public:
        GIDenoiser();
        ~GIDenoiser() override;

        // (Re)makes the history and tile lists at the G-buffer's current size.
        ErrorCode create();
        // Reads the input, writes the output; both of the G-buffer's size.
        ErrorCode apply(Rendering::Texture2D& input, Rendering::Texture2D& output);
        ErrorCode destroy();
        uint64 getMemoryUsage() const override;

        // The 16 x 16 tiles that cover a width x height frame.
        static uint GetTileCount(uint width, uint height);

        // The last result; alpha holds how many frames it blends.
        Rendering::Texture2D m_historyBuffer;
        Rendering::StorageBuffer<uint> m_blurTileBuffer;
        Rendering::StorageBuffer<uint> m_copyTileBuffer;
        Rendering::StorageBuffer<uint> m_blurSampleCountBuffer;
    };
}

REFLECT_TYPE(Denoising::GIDenoiser, "Denoising::GIDenoiser");
