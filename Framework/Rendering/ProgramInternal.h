#pragma once

#include "Memory.h"
#include "OS.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Program.h"
#include "Rendering/ShaderFiles.h"
#include "Scene.h"

#include <string>

// What the program sources share beyond the public face of Program.
namespace Rendering::Internal
{
    // Polls the stage files of the compiled programs every 100 ms and marks the variants of a
    // changed program dirty; they are rebuilt on the main thread at their next installation.
    class ShaderFileThread : public WatcherThread
    {
    public:
        ErrorCode start();
        static int ScanShaderFiles(void* thread);
        ErrorCode scanShaderFiles();
    };

    extern ShaderFileThread g_shaderFileThread;

    const char* ChooseVendorDefine(const char* vendor);
    // The notice of the binary cache for a driver: the fixed header, then the three GL strings.
    void FormatShaderCacheNotice(std::string& notice, const char* vendor, const char* renderer, const char* version);

    // The shadow of the GL binding points that installation keeps, so that unchanged bindings
    // cost no GL call. Built on first use with the context's limits.
    struct ResourceBindingState
    {
        struct ImageUnit
        {
            uint m_texture;
            uint m_level;
            uint m_access;
            // One texture is read in another format where a shader declares one.
            uint m_format;
        };

        // What one target of a unit holds; target 0 when unknown. A unit keeps a texture on each
        // target, so binding nothing to one target says nothing about what another still holds.
        struct TextureUnit
        {
            uint m_texture;
            uint m_sampler;
            uint m_target;
        };

        struct BufferBinding
        {
            uint m_buffer;
            uint m_offset;
            uint m_size;
        };

        // The texture of an image unit that views part of a buffer, made on first use, and the
        // part it views.
        struct RangeView
        {
            uint m_texture;
            uint m_buffer;
            uint m_offset;
            uint m_size;
        };

        uint m_currentProgram = 0;
        uint m_atomicCounterBindingCount = 0;
        // Where a view of part of a buffer may start: a multiple of this, and of its 16-byte texels.
        uint m_rangeViewAlignment = 16;
        // Where a uniform block's range may start, and how long it may be.
        uint m_uniformBlockAlignment = 256;
        uint m_maxUniformBlockSize = 16384;
        MemoryBlock<ImageUnit> m_imageUnits;
        MemoryBlock<TextureUnit> m_textureUnits;
        MemoryBlock<BufferBinding> m_uniformBuffers;
        MemoryBlock<BufferBinding> m_storageBuffers;
        MemoryBlock<RangeView> m_rangeViews;

        ResourceBindingState();
        ~ResourceBindingState();

        static ResourceBindingState& GetInstance();
        // Null while the shadow was never built or after it was destroyed at exit.
        static ResourceBindingState* Find();
        void initialize();

        void useProgram(uint program);
        void bindTexture(uint unit, uint target, uint texture, uint sampler);
        void bindTexture2D(uint unit, uint texture, uint sampler);
        void bindImage(uint unit, uint texture, uint level, uint access, uint format);
        // Range bindings of uniform and storage buffers; a size of 0 binds the whole buffer.
        void bindBuffer(uint target, uint index, uint buffer, uint offset, uint size);
        // `size` bytes of a buffer from `offset`, a multiple of 16, read-only on an image unit in
        // texels of four unsigned words, through the unit's own view of the buffer.
        void bindBufferRangeImage(uint unit, uint buffer, uint offset, uint size);

        // Forget every binding of an object whose GL name was deleted.
        void forgetTexture(uint texture);
        void forgetBuffer(uint buffer);
    };

    // Makes no program current when the deleted program is the current one.
    void ForgetCurrentProgram(uint program);
} // namespace Rendering::Internal

namespace Rendering
{
    // The camera as the shaders last saw it, with the matrices derived from it in double
    // precision. Its switch "USE_ORTHO" is on exactly while the camera is orthographic.
    struct Program::CameraState
    {
        CameraState();
        void update();

        Camera m_camera;
        glm::mat4 m_view{1.0f};
        glm::mat4 m_viewInverse{1.0f};
        glm::mat4 m_projection{1.0f};
        glm::mat4 m_projectionInverse{1.0f};
        glm::mat4 m_viewProjection{1.0f};
        glm::mat4 m_viewProjectionInverse{1.0f};
        ContextSwitch m_orthographicSwitch;
        glm::vec2 m_jitter{0.0f, 0.0f};
    };
} // namespace Rendering
