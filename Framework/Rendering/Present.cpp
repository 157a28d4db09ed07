/*
 * Brings a rendered colour texture to the window in up to three full-screen passes, resolve,
 * reproject and a final one, chosen by the flags. The passes share one program and differ in
 * kernel, switches and pipeline state; a pointer to the current input hands the output of one pass
 * to the next. The intermediate images belong to a singleton that gets its size first and builds
 * the images only once a call needs them, so a size must be set before presenting. The history
 * image links frames: reprojection reads it before the final pass binds it for writing.
 */
#include "Rendering/Present.h"

#include "Application.h"
#include "Internal/DebugGroup.h"
#include "MathHelpers.h"
#include "Memory.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/Draw.h"
#include "Rendering/GeometryBuffer.h"
#include "Rendering/PipelineState.h"
#include "Rendering/Program.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Texture.h"

#include <GL/glew.h>

namespace Rendering
{
    namespace
    {
        // TONE_MAPPING and COLOR_IMAGE are set only around the resolve draw, ANTI_ALIASING and
        // TEMPORAL_REPROJECTION only around the final one. Sharpening and dithering are passed to
        // both, but within one call they are on in at most one of them, so neither effect is
        // applied twice.
        ContextSwitch s_antiAliasingSwitch("ANTI_ALIASING");
        ContextSwitch s_useSharpeningSwitch("USE_SHARPENING");
        ContextSwitch s_colorDitheringSwitch("COLOR_DITHERING");
        ContextSwitch s_temporalReprojectionSwitch("TEMPORAL_REPROJECTION");
        ContextSwitch s_toneMappingSwitch("TONE_MAPPING");
        ContextSwitch s_colorImageSwitch("COLOR_IMAGE");

        class PresentProgram : public ProgramDeclaration<PresentProgram>
        {
        public:
            static constexpr const char* s_name = "Present";

            PresentProgram() { declare(); }

            void declareParameters()
            {
                DeclareParameter(m_colorBuffer, "ColorBuffer", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_colorImage, "ColorImage", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_depthBuffer, "DepthBuffer", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_historyBuffer, "HistoryBuffer", SHADER_PARAMETER_ACCESS_READ);
                DeclareParameter(m_rwHistoryBuffer, "RWHistoryBuffer", SHADER_PARAMETER_ACCESS_WRITE);
                DeclareParameter(m_velocityBuffer, "VelocityBuffer", SHADER_PARAMETER_ACCESS_READ);
            }

            // These fields are the handles that Present passes to getParameter; the strings in
            // declareParameters are the names on the shader side.
            uint m_colorBuffer;
            uint m_colorImage;
            uint m_depthBuffer;
            // The read and the write parameter are both bound to m_historyImage, in different
            // passes: reprojection reads it, the final pass gets it for writing.
            uint m_historyBuffer;
            uint m_rwHistoryBuffer;
            uint m_velocityBuffer;
        };

        PresentProgram s_presentProgram;

        const Kernel& GetResolveKernel()
        {
            // Pipeline states keep a plain pointer to their kernel, so the kernel needs static
            // storage to outlive them. Being local to the function, it is constructed on the first
            // call.
            static const Kernel s_kernel("Resolve", 1);
            return s_kernel;
        }

        const Kernel& GetReprojectKernel()
        {
            static const Kernel s_kernel("Reproject", 1);
            return s_kernel;
        }

        const Kernel& GetPresentKernel()
        {
            static const Kernel s_kernel("Present", 1);
            return s_kernel;
        }

        // Draws the kernel into level 0 of the image over the whole image.
        GraphicsPipelineState* CreateImageState(const Kernel& kernel, Texture2D& image, uint width, uint height)
        {
            // The descriptor's defaults fit a full-screen pass: blending is disabled, and the
            // automatic depth test resolves to off because no depth-stencil target is named.
            GraphicsPipelineStateDescriptor descriptor(&kernel);
            descriptor.m_colorTargets[0] = RenderTarget{&image, 0, 0, 0, RENDER_TARGET_TEXTURE_2D};
            // The offsets stay 0, so a 1920 by 1080 image gets the viewport 0, 0, 1920, 1080. Left
            // at zero, the size would select the default viewport instead of the image's.
            descriptor.m_viewport[2] = width;
            descriptor.m_viewport[3] = height;
            return GraphicsPipelineState::Create(descriptor);
        }

        // Takes the pointer by reference and clears it, so a second call on the same field does
        // nothing and partly filled sets can be passed through whole.
        void DeleteImage(Texture2D*& image)
        {
            if (!image)
                return;
            image->destroy();
            FreeList<Texture2D>::Delete(image);
            image = nullptr;
        }
    } // namespace

    namespace RenderInterface
    {
        // Gives the sub-pixel offset for a frame from a 16-step sequence. Across a range of -1 to
        // 1 a pixel is 2 / width wide, so sequence values between 0 and 1 keep the offset within
        // half a pixel. For example, a value of 0.25 at width 800 gives -0.5 / 800 = -0.000625.
        glm::vec2 ComputeJitter(uint frameIndex, uint width, uint height)
        {
            // Frame 0 uses index 1, frame 15 index 16, and frame 16 starts again at 1. Index 0 is
            // left out because a Halton sequence is 0 there in every base, which would put the
            // sample in the pixel's corner.
            const int index = int(frameIndex % 16) + 1;
            // Sizes 0 and 1 both divide by 1, which avoids a division by zero.
            const float w = width < 2 ? 1.0f : float(width);
            const float h = height < 2 ? 1.0f : float(height);
            return glm::vec2((2.0f * Halton2(index) - 1.0f) / w, (2.0f * Halton3(index) - 1.0f) / h);
        }

        ErrorCode Present(Texture2D& colorTexture, uint flags)
        {
            const ::Internal::DebugGroupScope debugGroup("Present");
            const Internal::RenderStateScope renderStateScope;

            Internal::PresentResources& resources = Internal::PresentResources::GetInstance();
            // A width of 0 marks the resources as not set up; destroy() brings that mark back.
            if (!resources.m_width)
                return REPORT_ERROR(ERROR_CODE_NOT_INITIALIZED, "The rendering interface was not initialized properly");

            const bool antiAliasing = (flags & PRESENT_FLAG_ANTI_ALIASING) != 0;
            const bool dithering = (flags & PRESENT_FLAG_COLOR_DITHERING) != 0;
            const bool reprojection = (flags & PRESENT_FLAG_TEMPORAL_REPROJECTION) != 0;
            const bool toneMapping = (flags & PRESENT_FLAG_TONE_MAPPING) != 0;
            const bool sharpening = (flags & PRESENT_FLAG_USE_SHARPENING) != 0;
            // Only these two modes draw into intermediate images, so other calls never cause them
            // to be allocated.
            if (antiAliasing || reprojection)
                CHECK(resources.createImages());

            PresentProgram& program = s_presentProgram;
            s_program = &program;
            // Tracks what the next pass reads. With anti-aliasing and reprojection it goes from
            // colorTexture to the resolved image and then to the reprojected one; with neither it
            // stays at colorTexture.
            Texture2D* input = &colorTexture;

            // Dithering and sharpening belong to the last pass, so the resolve does them only
            // when it draws into the window itself.
            const bool resolve = antiAliasing || dithering || toneMapping;
            if (resolve)
            {
                program.getParameter(program.m_colorBuffer).setTexture(input, &SamplerState::s_nearestSamplerState);
                // Only an RGBA16F input is also bound as an image. For other formats the parameter
                // is not set here and COLOR_IMAGE is off, so switch and binding have to change
                // together.
                const bool halfFloats = input->getTexelFormat() == TEXEL_FORMAT_RGBA16F;
                if (halfFloats)
                    program.getParameter(program.m_colorImage).setImage(input);
                const Internal::SwitchScope colorImageScope(s_colorImageSwitch, halfFloats);
                const Internal::SwitchScope ditheringScope(s_colorDitheringSwitch,
                                                           dithering && !antiAliasing && !reprojection);
                const Internal::SwitchScope toneMappingScope(s_toneMappingSwitch, toneMapping);
                const Internal::SwitchScope sharpeningScope(s_useSharpeningSwitch,
                                                            sharpening && !antiAliasing && !reprojection);
                // When another pass follows, the result has to land in the resolved image;
                // otherwise the kernel's own state is used and this draw is the last.
                s_graphicsPipelineState = antiAliasing || reprojection
                                              ? resources.m_resolvePipelineState
                                              : GetResolveKernel().getGraphicsPipelineState();
                CHECK(DrawFullscreenQuad());
            }

            if (reprojection)
            {
                // With reprojection alone no resolve ran in this call, so the resolved image holds
                // nothing current and the colour texture is read directly.
                if (resolve)
                    input = resources.m_resolvedImage;
                program.getParameter(program.m_colorBuffer).setTexture(input, &SamplerState::s_nearestSamplerState);
                GeometryBuffer::RequestBuffer(GBUFFER_VELOCITY);
                GeometryBuffer::RequestBuffer(GBUFFER_DEPTH);
                program.getParameter(program.m_depthBuffer).setTexture(&GeometryBuffer::Get(GBUFFER_DEPTH));
                program.getParameter(program.m_velocityBuffer).setTexture(&GeometryBuffer::Get(GBUFFER_VELOCITY));
                // Must be read before the final pass below, which gets the same image for writing.
                program.getParameter(program.m_historyBuffer).setTexture(resources.m_historyImage);
                s_graphicsPipelineState = resources.m_reprojectPipelineState;
                CHECK(DrawFullscreenQuad());
                input = resources.m_reprojectedImage;
            }
            else if (antiAliasing)
            {
                input = resources.m_resolvedImage;
            }
            else if (dithering || toneMapping)
            {
                // The resolve has already drawn into the window.
                s_jitter = glm::vec2(0.0f);
                program.resetBindings();
                return ERROR_CODE_NONE;
            }

            // Linear filtering, as the image is scaled when it does not match the viewport.
            program.getParameter(program.m_colorBuffer).setTexture(input, &SamplerState::s_linearSamplerState);
            program.getParameter(program.m_rwHistoryBuffer).setImage(resources.m_historyImage, 0);
            {
                const Internal::SwitchScope antiAliasingScope(s_antiAliasingSwitch, antiAliasing);
                const Internal::SwitchScope sharpeningScope(s_useSharpeningSwitch, sharpening);
                const Internal::SwitchScope ditheringScope(s_colorDitheringSwitch, dithering);
                const Internal::SwitchScope reprojectionScope(s_temporalReprojectionSwitch, reprojection);
                // This state names no intermediate image, so the input can be any of them without
                // being read and drawn to at once.
                s_graphicsPipelineState = GetPresentKernel().getGraphicsPipelineState();
                CHECK(DrawFullscreenQuad());
            }
            program.resetBindings();

            const Application* application = Application::GetInstance();
            // Set after the draws, so it applies to what is rendered next. Without reprojection to
            // average the offsets over frames it is zero, as a jittered image would visibly shake.
            // Without an application the frame count is taken as 0.
            s_jitter = reprojection ? ComputeJitter(application ? application->getFrameCount() : 0,
                                                    GeometryBuffer::GetBufferWidth(), GeometryBuffer::GetBufferHeight())
                                    : glm::vec2(0.0f);
            return ERROR_CODE_NONE;
        }
    } // namespace RenderInterface

    namespace Internal
    {
        PresentResources::~PresentResources()
        {
            // No GL context is left at process exit to release them in.
            if (m_resolvedImage)
                LOG_MESSAGE("The present resources were not destroyed properly");
        }

        PresentResources& PresentResources::GetInstance()
        {
            static PresentResources s_instance;
            return s_instance;
        }

        // Static so that it can serve as a plain function pointer; it forwards the new buffer size
        // to the singleton and ignores the user pointer.
        ErrorCode PresentResources::Callback(uint bufferWidth, uint bufferHeight, void*)
        {
            PresentResources& presentResources = GetInstance();
            CHECK(presentResources.create(bufferWidth, bufferHeight));
            return ERROR_CODE_NONE;
        }

        // Records the size and rebuilds the images only if they already exist; otherwise
        // createImages() builds them later from the recorded size.
        ErrorCode PresentResources::create(uint width, uint height)
        {
            GLint maxSize = 0;
            glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
            // The limit starts at 0, so if the query writes nothing, any nonzero size is refused.
            // The refusal comes before any field changes, leaving the earlier size and images in
            // use.
            if (width > uint(maxSize) || height > uint(maxSize))
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create present resources");
            if (m_resolvedImage)
                CHECK(buildImages(width, height));
            m_width = width;
            m_height = height;
            return ERROR_CODE_NONE;
        }

        ErrorCode PresentResources::createImages()
        {
            // One pointer can stand for all three images because buildImages() replaces them
            // together and destroy() clears them together.
            if (m_resolvedImage)
                return ERROR_CODE_NONE;
            CHECK(buildImages(m_width, m_height));
            return ERROR_CODE_NONE;
        }

        // Builds a complete new set in local variables and swaps it in only when every step has
        // worked. On failure the fields keep the old set; on a resize both sets exist for a short
        // time.
        ErrorCode PresentResources::buildImages(uint width, uint height)
        {
            // Reprojected, resolved, history.
            Texture2D* images[3] = {};
            bool created = true;
            for (Texture2D*& image : images)
            {
                image = FreeList<Texture2D>::Allocate();
                created = image && image->create(width, height, TEXEL_FORMAT_RGBA16F, 1, nullptr) == ERROR_CODE_NONE;
                // Entries after the failed one stay null, and the clean-up loop skips them.
                if (!created)
                    break;
            }
            // A state whose framebuffer is incomplete would leave the passes without a target.
            GraphicsPipelineState* reprojectState =
                created ? CreateImageState(GetReprojectKernel(), *images[0], width, height) : nullptr;
            GraphicsPipelineState* resolveState =
                reprojectState ? CreateImageState(GetResolveKernel(), *images[1], width, height) : nullptr;
            // Checking the last link is enough: a failed image leaves reprojectState null, and a
            // null reprojectState leaves resolveState null.
            if (!resolveState)
            {
                GraphicsPipelineState::Release(reprojectState);
                for (Texture2D*& image : images)
                    DeleteImage(image);
                return REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Failed to create present resources");
            }

            DeleteImage(m_reprojectedImage);
            DeleteImage(m_resolvedImage);
            DeleteImage(m_historyImage);
            GraphicsPipelineState::Release(m_reprojectPipelineState);
            GraphicsPipelineState::Release(m_resolvePipelineState);
            m_reprojectedImage = images[0];
            m_resolvedImage = images[1];
            m_historyImage = images[2];
            m_reprojectPipelineState = reprojectState;
            m_resolvePipelineState = resolveState;
            return ERROR_CODE_NONE;
        }

        // Zeroing the size makes later Present calls report an error until create() runs again. It
        // has to be called while the GL context still exists, since the destructor releases
        // nothing.
        void PresentResources::destroy()
        {
            m_width = 0;
            m_height = 0;
            DeleteImage(m_reprojectedImage);
            DeleteImage(m_resolvedImage);
            DeleteImage(m_historyImage);
            GraphicsPipelineState::Release(m_resolvePipelineState);
            GraphicsPipelineState::Release(m_reprojectPipelineState);
        }
    } // namespace Internal
} // namespace Rendering
