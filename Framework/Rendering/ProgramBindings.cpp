/*
 * Connects linked GL programs to their uniforms, textures and buffers. Reflection fills one table
 * per program, shared parameters first and the program's own after them, and gives its resources
 * binding points that do not overlap; installation then makes the program current and walks that
 * table to send values and bind resources. A shadow of the GL binding points and a copy of the
 * last value sent let calls that would change nothing be skipped, so GL state changed elsewhere
 * has to be reported to the shadow. Shader writes wait in a global list until a read of the same
 * resource inserts one barrier and empties it.
 */
#include "Rendering/Program.h"

#include "Application.h"
#include "Rendering/Buffer.h"
#include "Rendering/PipelineState.h"
#include "Rendering/ProgramInternal.h"
#include "Rendering/RenderInterface.h"
#include "Rendering/Rendering.h"
#include "Rendering/Texture.h"
#include "Rendering/VertexDataStore.h"

#include <GL/glew.h>

#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace Rendering
{
    // One set serves all programs. Installation looks here for the shared names a program
    // declares, so a change takes effect at the next installation, not for a program already
    // installed.
    Program::SharedResources Program::s_sharedResources;

    namespace Internal
    {
        namespace
        {
            // The values are indices: parameter i has its name in SHARED_PARAMETER_NAMES[i] and
            // its reflected entry at position i of a program's table. A new one needs the same
            // place in both lists and a case in installShaderState.
            enum SharedParameter : uint
            {
                SHARED_EYE,
                SHARED_FRAME,
                SHARED_DISPATCH_ID,
                SHARED_REPROJECTION,
                SHARED_VIEW,
                SHARED_VIEW_INVERSE,
                SHARED_PREVIOUS_VIEW,
                SHARED_PREVIOUS_VIEW_INVERSE,
                SHARED_PROJECTION,
                SHARED_PROJECTION_INVERSE,
                SHARED_PREVIOUS_PROJECTION,
                SHARED_PREVIOUS_PROJECTION_INVERSE,
                SHARED_VIEW_PROJECTION,
                SHARED_VIEW_PROJECTION_INVERSE,
                SHARED_PREVIOUS_VIEW_PROJECTION,
                SHARED_PREVIOUS_VIEW_PROJECTION_INVERSE,
                SHARED_ASPECT,
                SHARED_FOV_Y,
                SHARED_NEAR_FAR,
                SHARED_NEAR_TIMES_FAR,
                SHARED_FAR_MINUS_NEAR,
                SHARED_FAR_MINUS_NEAR_INVERSE,
                SHARED_SCREEN_WIDTH_HEIGHT,
                SHARED_SCREEN_WIDTH_HEIGHT_INVERSE,
                SHARED_VIEWPORT_XY,
                SHARED_VIEWPORT_WIDTH_HEIGHT,
                SHARED_VIEWPORT_WIDTH_HEIGHT_INVERSE,
                SHARED_LIGHT_BUFFER,
                SHARED_AREA_LIGHT_BUFFER,
                SHARED_LIGHT_LIST_BUFFER,
                SHARED_BRDF_BUFFER,
                SHARED_LTC_AMP_BUFFER,
                SHARED_LTC_MAT_BUFFER,
                SHARED_ENVIRONMENT_BUFFER,
                SHARED_IRRADIANCE_BUFFER,
                SHARED_SKYLIGHT_INTENSITY,
                SHARED_MATERIAL_BUFFER,
                SHARED_TILE_BUFFER,
                SHARED_MAX_LIGHT_COUNT_PER_TILE,
                SHARED_TILE_COUNT,
                SHARED_RANDOM_BUFFER,
                SHARED_DIFFUSE_BUFFER,
                SHARED_OCCLUSION_BUFFER,
                SHARED_RANKING_TILE_BUFFER,
                SHARED_SCRAMBLING_TILE_BUFFER,
                SHARED_SOBOL_BUFFER,
                SHARED_SHADOW_BUFFER,
                SHARED_SHADOW_SPLIT_BUFFER,
                SHARED_SHADOW_MATRIX_BUFFER,
                SHARED_SHADOW_ATLAS,
                SHARED_BUFFER_CACHE,
                SHARED_TEXTURE_CACHE,
                SHARED_VOLUME_CACHE,
                SHARED_Z_BIN_BUFFER,
                SHARED_PARAMETER_END,
            };
            // This catches a count that no longer matches, but not two names in a different order;
            // the order has to be kept by hand.
            static_assert(SHARED_PARAMETER_END == Program::SHARED_PARAMETER_COUNT);

            // The names are compared with what GL reports. GL reports an array uniform by its
            // first element, which is why the atlas and the caches end in [0]; without it they
            // would not be found.
            const char* const SHARED_PARAMETER_NAMES[Program::SHARED_PARAMETER_COUNT] = {
                "Eye",
                "Frame",
                "DispatchId",
                "Reprojection",
                "View",
                "ViewInverse",
                "PreviousView",
                "PreviousViewInverse",
                "Projection",
                "ProjectionInverse",
                "PreviousProjection",
                "PreviousProjectionInverse",
                "ViewProjection",
                "ViewProjectionInverse",
                "PreviousViewProjection",
                "PreviousViewProjectionInverse",
                "Aspect",
                "FovY",
                "NearFar",
                "NearTimesFar",
                "FarMinusNear",
                "FarMinusNearInverse",
                "ScreenWidthHeight",
                "ScreenWidthHeightInverse",
                "ViewportXY",
                "ViewportWidthHeight",
                "ViewportWidthHeightInverse",
                "LightBuffer",
                "AreaLightBuffer",
                "LightListBuffer",
                "BrdfBuffer",
                "LtcAmpBuffer",
                "LtcMatBuffer",
                "EnvironmentBuffer",
                "IrradianceBuffer",
                "SkylightIntensity",
                "MaterialBuffer",
                "TileBuffer",
                "MaxLightCountPerTile",
                "TileCount",
                "RandomBuffer",
                "DiffuseBuffer",
                "OcclusionBuffer",
                "RankingTileBuffer",
                "ScramblingTileBuffer",
                "SobolBuffer",
                "ShadowBuffer",
                "ShadowSplitBuffer",
                "ShadowMatrixBuffer",
                "ShadowAtlas[0]",
                "BufferCache[0]",
                "TextureCache[0]",
                "VolumeCache[0]",
                "ZBinBuffer",
            };

            // GL numbers the binding points of each of these kinds separately, so texture unit 2
            // and image unit 2 can be in use together. Only entries of the same kind can collide
            // in assignBindingPoint.
            enum BindingKind : uint
            {
                BINDING_KIND_NONE,
                BINDING_KIND_TEXTURE,
                BINDING_KIND_IMAGE,
                BINDING_KIND_UNIFORM_BLOCK,
                BINDING_KIND_STORAGE_BLOCK,
            };

            // Three states are needed because a destroyed function-local static must not be
            // touched again, and a state that was never built should not be built just to forget
            // something in it.
            enum BindingState : uint
            {
                BINDING_STATE_NOT_BUILT,
                BINDING_STATE_BUILT,
                BINDING_STATE_DESTROYED,
            };

            // Plain data, so that textures released at process exit can still ask for it.
            BindingState s_bindingState = BINDING_STATE_NOT_BUILT;

            // Head of a singly linked list of shader writes that no barrier has covered yet. The
            // nodes belong to the list and go back to the free list in InsertMemoryBarrier.
            Program::PendingWrite* s_pendingWrites = nullptr;

            // GL gives the sampler types several separate runs of enum values. The runs cannot be
            // merged: the unsigned vector types, for example, lie between GL_SAMPLER_CUBE_SHADOW
            // and GL_INT_SAMPLER_1D.
            bool IsSamplerType(uint type)
            {
                return (type >= GL_SAMPLER_1D && type <= GL_SAMPLER_2D_RECT_SHADOW) ||
                       (type >= GL_SAMPLER_1D_ARRAY && type <= GL_SAMPLER_CUBE_SHADOW) ||
                       (type >= GL_INT_SAMPLER_1D && type <= GL_UNSIGNED_INT_SAMPLER_BUFFER) ||
                       (type >= GL_SAMPLER_CUBE_MAP_ARRAY && type <= GL_UNSIGNED_INT_SAMPLER_CUBE_MAP_ARRAY) ||
                       (type >= GL_SAMPLER_2D_MULTISAMPLE && type <= GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE_ARRAY);
            }

            // The image types form one unbroken run of enum values, so a single range covers
            // float, signed and unsigned images of all shapes.
            bool IsImageType(uint type)
            {
                return type >= GL_IMAGE_1D && type <= GL_UNSIGNED_INT_IMAGE_2D_MULTISAMPLE_ARRAY;
            }

            // An entry that reflection did not find has GL_INVALID_ENUM and falls through to
            // BINDING_KIND_NONE. Atomic counters do too, and so keep the binding from the shader's
            // layout, for which GL has no call to change it after linking.
            BindingKind GetBindingKind(uint type)
            {
                if (IsSamplerType(type))
                    return BINDING_KIND_TEXTURE;
                if (IsImageType(type))
                    return BINDING_KIND_IMAGE;
                if (type == GL_UNIFORM_BLOCK)
                    return BINDING_KIND_UNIFORM_BLOCK;
                if (type == GL_SHADER_STORAGE_BLOCK)
                    return BINDING_KIND_STORAGE_BLOCK;
                return BINDING_KIND_NONE;
            }

            // The first match wins. As shared entries come first in the table, a program parameter
            // with a shared name is never filled in by reflection; the shared entry is.
            ReflectedParameter* FindEntry(ReflectedParameter* entries, uint count, const char* name)
            {
                for (uint i = 0; i < count; ++i)
                    if (entries[i].m_name && std::strcmp(entries[i].m_name, name) == 0)
                        return &entries[i];
                return nullptr;
            }

            // True when the value differs from the one sent last; it becomes the last one.
            bool ChangeValue(ReflectedParameter& entry, const void* value, size_t size)
            {
                // The comparison is by bytes, so 0.0 and -0.0 count as different. The record
                // starts as zeros, which is also GL's default for a uniform after linking, so a
                // zero sent first needs no call. The size must fit m_lastValue.
                if (std::memcmp(entry.m_lastValue, value, size) == 0)
                    return false;
                std::memcpy(entry.m_lastValue, value, size);
                return true;
            }

            // Like the other senders here, this acts on the current program, because glUniform
            // calls take no program name. The entry's program has to be current, or another
            // program would get the value while this entry records it as sent.
            void SendFloat(ReflectedParameter& entry, float value)
            {
                if (ChangeValue(entry, &value, sizeof(value)))
                    glUniform1f(entry.m_location, value);
            }

            void SendUint(ReflectedParameter& entry, uint value)
            {
                if (ChangeValue(entry, &value, sizeof(value)))
                    glUniform1ui(entry.m_location, value);
            }

            void SendVec2(ReflectedParameter& entry, const glm::vec2& value)
            {
                if (ChangeValue(entry, &value, sizeof(value)))
                    glUniform2f(entry.m_location, value.x, value.y);
            }

            void SendUvec2(ReflectedParameter& entry, const glm::uvec2& value)
            {
                if (ChangeValue(entry, &value, sizeof(value)))
                    glUniform2ui(entry.m_location, value.x, value.y);
            }

            void SendVec3(ReflectedParameter& entry, const glm::vec3& value)
            {
                if (ChangeValue(entry, &value, sizeof(value)))
                    glUniform3f(entry.m_location, value.x, value.y, value.z);
            }

            // The matrix is sent untransposed because glm stores it column by column, as GL
            // expects. Its 64 bytes have to fit m_lastValue.
            void SendMat4(ReflectedParameter& entry, const glm::mat4& value)
            {
                if (ChangeValue(entry, &value, sizeof(value)))
                    glUniformMatrix4fv(entry.m_location, 1, GL_FALSE, glm::value_ptr(value));
            }

            // The inversion runs in double precision and only the result is rounded to float, so
            // less is lost on matrices that mix large and small terms, such as a projection with a
            // distant far plane.
            glm::mat4 InverseInDouble(const glm::mat4& matrix)
            {
                return glm::mat4(glm::inverse(glm::dmat4(matrix)));
            }

            // A size of 1920 by 1080 becomes about 0.00052 by 0.00093. A zero component gives
            // infinity in IEEE arithmetic rather than a trap.
            glm::vec2 Reciprocal(const glm::vec2& value)
            {
                return glm::vec2(1.0f / value.x, 1.0f / value.y);
            }

            // Records are read by name: the texture, or the texture view of a buffer.
            bool HasPendingWrite(uint name, uint first, uint count)
            {
                // The list is searched from the newest write to the oldest, and the first overlap
                // settles the answer.
                for (const Program::PendingWrite* write = s_pendingWrites; write; write = write->m_next)
                {
                    if (write->m_name != name)
                        continue;
                    // A count of 0 means the whole resource on either side, so it overlaps
                    // whatever range the other side has.
                    if (count == 0 || write->m_count == 0)
                        return true;
                    // The ranges are half open: a write of elements 0 to 99 and a read from
                    // element 100 do not meet, since 100 < 0 + 100 is false. The sums are made in
                    // 64 bits because first + count could wrap in 32 and hide an overlap.
                    if (uint64(write->m_first) < uint64(first) + count &&
                        uint64(first) < uint64(write->m_first) + write->m_count)
                        return true;
                }
                return false;
            }

            // This has to run before the draw or dispatch that reads. One barrier clears the whole
            // list, so further reads in the same installation find nothing pending and cost no
            // second barrier. Name 0 stands for no resource and never waits.
            void ReadResource(uint name, uint first = 0, uint count = 0)
            {
                if (name && HasPendingWrite(name, first, count))
                    Program::InsertMemoryBarrier();
            }

            // The list is passed by reference because installShaderState collects its writes in a
            // list of its own. The node takes the old head as its next before it becomes the head,
            // and the list is unchanged when no node could be allocated.
            void RecordWrite(Program::PendingWrite*& list, uint name, uint first, uint count)
            {
                if (Program::PendingWrite* write =
                        FreeList<Program::PendingWrite>::Allocate(Program::PendingWrite{name, first, count, list}))
                    list = write;
            }

            // With sampler name 0 a unit has no sampler object, and GL falls back to the filtering
            // parameters stored in the texture itself.
            uint GetSampler(const SamplerState* sampler)
            {
                return sampler ? sampler->m_sampler : 0;
            }

            // The linear sampler is the fallback for a texture without a sampler state and for a
            // null texture alike, so a caller that wants an empty unit to have no sampler must
            // pass 0 itself.
            uint GetOwnSampler(const TextureBase* texture)
            {
                return texture && texture->m_samplerState ? texture->m_samplerState->m_sampler
                                                          : SamplerState::s_linearSamplerState.m_sampler;
            }

            // A texture name can only be bound to the target it was made for; another one is a GL
            // error and leaves the earlier binding in place. A multiplier of 2 or more selects the
            // multisample targets for the two-dimensional kinds.
            uint GetTextureTarget(const TextureBase& texture)
            {
                switch (texture.m_kind)
                {
                case TEXTURE_KIND_2D:
                    return texture.m_sizeMultiplier >= 2 ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D;
                case TEXTURE_KIND_2D_ARRAY:
                    return texture.m_sizeMultiplier >= 2 ? GL_TEXTURE_2D_MULTISAMPLE_ARRAY : GL_TEXTURE_2D_ARRAY;
                case TEXTURE_KIND_3D:
                    return GL_TEXTURE_3D;
                case TEXTURE_KIND_CUBE:
                    return GL_TEXTURE_CUBE_MAP;
                case TEXTURE_KIND_CUBE_ARRAY:
                    return GL_TEXTURE_CUBE_MAP_ARRAY;
                case TEXTURE_KIND_BUFFER:
                    return GL_TEXTURE_BUFFER;
                }
                // A kind outside the cases has no target; installShaderState then empties the unit
                // instead of binding.
                return GL_NONE;
            }

            // A shared resource on one texture unit, after a barrier when a shader wrote it.
            void BindShared(ResourceBindingState& state, uint unit, uint target, const TextureBase* texture,
                            uint sampler)
            {
                // A null texture becomes name 0, which clears the unit, so the shader does not
                // sample what the previous program left there.
                const uint name = texture ? texture->m_texture : 0;
                ReadResource(name);
                state.bindTexture(unit, target, name, sampler);
            }

            // The unsigned image format of as many 32-bit words as a texel of the buffer's view:
            // four, two or one (a view of three words has no image format, and GL refuses it).
            uint UnsignedImageFormat(const BufferBase* buffer)
            {
                // Without a buffer there is still a format to pass, because bindImage needs a
                // valid one even when it clears the unit with texture 0.
                if (!buffer || buffer->m_texelFormat == TEXEL_FORMAT_COUNT)
                    return GL_R32UI;
                // The match is by size: GL_RGBA32F and GL_RGBA32UI both have 128 bits per texel.
                // GL lets an image be bound with another format of the same texel size, and the
                // bits then arrive unconverted.
                switch (TextureFormat::s_textureFormats[buffer->m_texelFormat].m_internalFormat)
                {
                case GL_RGBA32F:
                    return GL_RGBA32UI;
                case GL_RG32F:
                    return GL_RG32UI;
                default:
                    return GL_R32UI;
                }
            }

            // A shared buffer is read through its texture view on a sampler or an image unit, or
            // as a read-only storage block, whichever the shader declares: blocks and images leave
            // the sampler units to the textures, and images are read for all invocations at once
            // where llvmpipe reads a block one invocation at a time. An image is declared with
            // the unsigned format of the view's size, so that every bit of a record comes through.
            void BindSharedBuffer(ResourceBindingState& state, const ReflectedParameter& entry,
                                  const BufferBase* buffer)
            {
                // The choice follows the type that reflection found, so a shader can change how it
                // declares the buffer without a change here.
                if (IsImageType(entry.m_glType))
                {
                    const uint texture = buffer ? buffer->m_texture : 0;
                    ReadResource(texture);
                    state.bindImage(entry.m_binding, texture, 0, GL_READ_ONLY, UnsignedImageFormat(buffer));
                    return;
                }
                // What is left besides images and storage blocks is a sampler, which reads the
                // texture view. Nearest filtering fits records, which must not be blended.
                if (entry.m_glType != GL_SHADER_STORAGE_BLOCK)
                {
                    BindShared(state, entry.m_binding, GL_TEXTURE_BUFFER, buffer,
                               SamplerState::s_nearestSamplerState.m_sampler);
                    return;
                }
                // Pending writes are listed under the name of the buffer's texture view even when
                // the block itself is bound by the buffer's name, so the lookup has to use
                // m_texture. The zero offset and size below bind the whole buffer.
                ReadResource(buffer ? buffer->m_texture : 0);
                state.bindBuffer(GL_SHADER_STORAGE_BUFFER, entry.m_binding, buffer ? buffer->m_buffer : 0, 0, 0);
            }

            // For shared textures that are sampled with their own filtering; a null texture still
            // clears the unit.
            void BindSharedTexture(ResourceBindingState& state, uint unit, uint target, const TextureBase* texture)
            {
                BindShared(state, unit, target, texture, GetOwnSampler(texture));
            }

            // The buffer of a block parameter, or null; a parameter of the wrong kind is reported.
            const BufferBase* GetBlockBuffer(const ShaderParameter& parameter, uint target, const char* message)
            {
                // A parameter that was never given a resource can still hold a raw value. If its
                // first eight bytes are zero it counts as a null buffer and stays quiet; other
                // bytes mean a value was set on a block, and that is logged.
                if (parameter.m_type == SHADER_PARAMETER_TYPE_SHADER || parameter.m_type == SHADER_PARAMETER_TYPE_NONE)
                {
                    static constexpr uint8 ZERO[8] = {};
                    if (std::memcmp(parameter.m_value, ZERO, sizeof(ZERO)) != 0)
                        LOG_MESSAGE(message, parameter.m_name);
                    return nullptr;
                }
                if (parameter.m_type != SHADER_PARAMETER_TYPE_RESOURCE)
                {
                    LOG_MESSAGE(message, parameter.m_name);
                    return nullptr;
                }
                // A null resource of the right type is a legal empty binding, so it returns
                // without a message.
                const TextureBase* resource = parameter.getResource().m_resource;
                if (!resource)
                    return nullptr;
                // This check makes the cast below valid: only objects of the buffer kind may be
                // read as BufferBase.
                if (resource->m_kind != TEXTURE_KIND_BUFFER)
                {
                    LOG_MESSAGE(message, parameter.m_name);
                    return nullptr;
                }
                const BufferBase* buffer = static_cast<const BufferBase*>(resource);
                // A storage buffer's range may be read as a uniform block: GL binds any buffer to
                // either target.
                if (target != 0 && buffer->m_target != target &&
                    !(target == GL_UNIFORM_BUFFER && buffer->m_target == GL_SHADER_STORAGE_BUFFER))
                {
                    LOG_MESSAGE(message, parameter.m_name);
                    return nullptr;
                }
                // A buffer object whose GL buffer does not exist is treated as null, so callers
                // never bind name 0 as if it were data. A target of 0 accepts a buffer made for
                // any target, as storage blocks do.
                return buffer->m_buffer ? buffer : nullptr;
            }

            // How a value of one GL type is sent: its size in bytes and its glUniform call.
            struct ValueSender
            {
                // Compared with the type reflection read from the linked program, not with a type
                // the C++ side declares.
                GLenum m_type;
                // The number of bytes compared and kept by ChangeValue. If it were too small, a
                // change in the last components would go unnoticed and not be sent.
                uint m_size;
                // A plain function pointer is enough because the lambdas in the table capture
                // nothing.
                void (*m_send)(GLint location, const void* value);
            };

            // The table row has already matched the GL type, so T is the component type the bytes
            // are read as.
            template <typename T>
            const T* As(const void* value)
            {
                return static_cast<const T*>(value);
            }

            // Booleans take one byte per component.
            const uint8* Bytes(const void* value)
            {
                return static_cast<const uint8*>(value);
            }

            // Values are tightly packed: a three-component float vector takes 12 bytes and a 3x3
            // float matrix 36, with none of the padding a uniform block would have. Booleans are
            // widened from one byte each to the integers GL takes. The largest rows take 64 bytes,
            // which both the parameter's value and m_lastValue have to hold.
            const ValueSender VALUE_SENDERS[] = {
                {GL_INT, 4, [](GLint l, const void* v) { glUniform1i(l, *As<GLint>(v)); }},
                {GL_BOOL, 1, [](GLint l, const void* v) { glUniform1i(l, Bytes(v)[0]); }},
                {GL_UNSIGNED_INT, 4, [](GLint l, const void* v) { glUniform1ui(l, *As<GLuint>(v)); }},
                {GL_FLOAT, 4, [](GLint l, const void* v) { glUniform1f(l, *As<GLfloat>(v)); }},
                {GL_DOUBLE, 8, [](GLint l, const void* v) { glUniform1d(l, *As<GLdouble>(v)); }},
                {GL_FLOAT_VEC2, 8, [](GLint l, const void* v) { glUniform2fv(l, 1, As<GLfloat>(v)); }},
                {GL_FLOAT_VEC3, 12, [](GLint l, const void* v) { glUniform3fv(l, 1, As<GLfloat>(v)); }},
                {GL_FLOAT_VEC4, 16, [](GLint l, const void* v) { glUniform4fv(l, 1, As<GLfloat>(v)); }},
                {GL_INT_VEC2, 8, [](GLint l, const void* v) { glUniform2iv(l, 1, As<GLint>(v)); }},
                {GL_INT_VEC3, 12, [](GLint l, const void* v) { glUniform3iv(l, 1, As<GLint>(v)); }},
                {GL_INT_VEC4, 16, [](GLint l, const void* v) { glUniform4iv(l, 1, As<GLint>(v)); }},
                {GL_UNSIGNED_INT_VEC2, 8, [](GLint l, const void* v) { glUniform2uiv(l, 1, As<GLuint>(v)); }},
                {GL_UNSIGNED_INT_VEC3, 12, [](GLint l, const void* v) { glUniform3uiv(l, 1, As<GLuint>(v)); }},
                {GL_UNSIGNED_INT_VEC4, 16, [](GLint l, const void* v) { glUniform4uiv(l, 1, As<GLuint>(v)); }},
                {GL_BOOL_VEC2, 2, [](GLint l, const void* v) { glUniform2i(l, Bytes(v)[0], Bytes(v)[1]); }},
                {GL_BOOL_VEC3, 3,
                 [](GLint l, const void* v) { glUniform3i(l, Bytes(v)[0], Bytes(v)[1], Bytes(v)[2]); }},
                {GL_BOOL_VEC4, 4,
                 [](GLint l, const void* v) { glUniform4i(l, Bytes(v)[0], Bytes(v)[1], Bytes(v)[2], Bytes(v)[3]); }},
                {GL_DOUBLE_VEC2, 16, [](GLint l, const void* v) { glUniform2dv(l, 1, As<GLdouble>(v)); }},
                {GL_DOUBLE_VEC3, 24, [](GLint l, const void* v) { glUniform3dv(l, 1, As<GLdouble>(v)); }},
                {GL_DOUBLE_VEC4, 32, [](GLint l, const void* v) { glUniform4dv(l, 1, As<GLdouble>(v)); }},
                {GL_FLOAT_MAT2, 16, [](GLint l, const void* v) { glUniformMatrix2fv(l, 1, GL_FALSE, As<GLfloat>(v)); }},
                {GL_FLOAT_MAT3, 36, [](GLint l, const void* v) { glUniformMatrix3fv(l, 1, GL_FALSE, As<GLfloat>(v)); }},
                {GL_FLOAT_MAT4, 64, [](GLint l, const void* v) { glUniformMatrix4fv(l, 1, GL_FALSE, As<GLfloat>(v)); }},
                {GL_FLOAT_MAT2x3, 24,
                 [](GLint l, const void* v) { glUniformMatrix2x3fv(l, 1, GL_FALSE, As<GLfloat>(v)); }},
                {GL_FLOAT_MAT2x4, 32,
                 [](GLint l, const void* v) { glUniformMatrix2x4fv(l, 1, GL_FALSE, As<GLfloat>(v)); }},
                {GL_FLOAT_MAT3x2, 24,
                 [](GLint l, const void* v) { glUniformMatrix3x2fv(l, 1, GL_FALSE, As<GLfloat>(v)); }},
                {GL_FLOAT_MAT3x4, 48,
                 [](GLint l, const void* v) { glUniformMatrix3x4fv(l, 1, GL_FALSE, As<GLfloat>(v)); }},
                {GL_FLOAT_MAT4x2, 32,
                 [](GLint l, const void* v) { glUniformMatrix4x2fv(l, 1, GL_FALSE, As<GLfloat>(v)); }},
                {GL_FLOAT_MAT4x3, 48,
                 [](GLint l, const void* v) { glUniformMatrix4x3fv(l, 1, GL_FALSE, As<GLfloat>(v)); }},
                {GL_DOUBLE_MAT2, 32,
                 [](GLint l, const void* v) { glUniformMatrix2dv(l, 1, GL_FALSE, As<GLdouble>(v)); }},
                {GL_DOUBLE_MAT2x3, 48,
                 [](GLint l, const void* v) { glUniformMatrix2x3dv(l, 1, GL_FALSE, As<GLdouble>(v)); }},
                {GL_DOUBLE_MAT2x4, 64,
                 [](GLint l, const void* v) { glUniformMatrix2x4dv(l, 1, GL_FALSE, As<GLdouble>(v)); }},
                {GL_DOUBLE_MAT3x2, 48,
                 [](GLint l, const void* v) { glUniformMatrix3x2dv(l, 1, GL_FALSE, As<GLdouble>(v)); }},
                {GL_DOUBLE_MAT4x2, 64,
                 [](GLint l, const void* v) { glUniformMatrix4x2dv(l, 1, GL_FALSE, As<GLdouble>(v)); }},
            };

            // Sends a value parameter with the call its GL type needs, when its bytes changed.
            void SendValue(ReflectedParameter& entry, const ShaderParameter& parameter)
            {
                // The search is linear, and the first row of the entry's type decides. A type
                // without a row falls out of the loop and is logged.
                for (const ValueSender& sender : VALUE_SENDERS)
                {
                    if (sender.m_type != entry.m_glType)
                        continue;
                    // The same raw bytes serve for the comparison and the call. The entry's
                    // program must be current here.
                    if (ChangeValue(entry, parameter.m_value, sender.m_size))
                        sender.m_send(entry.m_location, parameter.m_value);
                    // Leaves whether or not a call was made, since an unchanged value is also a
                    // success.
                    return;
                }
                LOG_MESSAGE("Unsupported type %u was found for shader parameter `%s'", entry.m_glType,
                            parameter.m_name);
            }
        } // namespace

        // ---- Binding shadow ----

        ResourceBindingState::ResourceBindingState()
        {
            // From here on Find returns the object. The flag lives outside it, so it can be read
            // before construction and after destruction.
            s_bindingState = BINDING_STATE_BUILT;
        }

        // Textures and buffers released later at process exit get null from Find and skip the
        // shadow, instead of writing into freed blocks.
        ResourceBindingState::~ResourceBindingState()
        {
            s_bindingState = BINDING_STATE_DESTROYED;
        }

        ResourceBindingState& ResourceBindingState::GetInstance()
        {
            // The first call needs a current GL context, because initialize asks GL for its
            // limits. The second static makes initialize run once, after construction, with the
            // guarantee C++ gives for function-local statics.
            static ResourceBindingState s_state;
            static const bool s_initialized = (s_state.initialize(), true);
            (void)s_initialized;
            return s_state;
        }

        ResourceBindingState* ResourceBindingState::Find()
        {
            // GetInstance is reached only when the object already exists, so Find never builds it.
            // Code that merely forgets a name should use Find for that reason.
            return s_bindingState == BINDING_STATE_BUILT ? &GetInstance() : nullptr;
        }

        void ResourceBindingState::initialize()
        {
            // A limit the context does not know leaves value at 0, and a negative answer is
            // clamped to 0, so a block is never sized from a negative number turned into a huge
            // unsigned one.
            const auto limit = [](GLenum name)
            {
                GLint value = 0;
                glGetIntegerv(name, &value);
                return uint(std::max(value, 0));
            };
            m_atomicCounterBindingCount = limit(GL_MAX_ATOMIC_COUNTER_BUFFER_BINDINGS);
            // The records start as GL's own initial state for an image unit: no texture, level 0,
            // read only and R8. A different start would let the first matching bind be skipped
            // wrongly.
            if (m_imageUnits.resize(limit(GL_MAX_IMAGE_UNITS)) == ERROR_CODE_NONE)
                for (uint i = 0; i < m_imageUnits.getCount(); ++i)
                    m_imageUnits[i] = {0, 0, GL_READ_ONLY, GL_R8};
            // Target 0 is not a real target, so the first bindTexture on a unit reaches GL even
            // when it binds texture 0.
            if (m_textureUnits.resize(limit(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)) == ERROR_CODE_NONE)
                for (uint i = 0; i < m_textureUnits.getCount(); ++i)
                    m_textureUnits[i] = {0, 0, 0};
            if (m_uniformBuffers.resize(limit(GL_MAX_UNIFORM_BUFFER_BINDINGS)) == ERROR_CODE_NONE)
                for (uint i = 0; i < m_uniformBuffers.getCount(); ++i)
                    m_uniformBuffers[i] = {0, 0, 0};
            if (m_storageBuffers.resize(limit(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS)) == ERROR_CODE_NONE)
                for (uint i = 0; i < m_storageBuffers.getCount(); ++i)
                    m_storageBuffers[i] = {0, 0, 0};
            // A range view must start on a whole 16-byte texel and on GL's offset alignment, hence
            // their least common multiple: 256 gives 256, and 4 gives 16. The minimum of 1 matters
            // because a multiple with 0 is 0, and the remainder taken in installShaderState would
            // then divide by zero.
            m_rangeViewAlignment = std::lcm(16u, std::max(limit(GL_TEXTURE_BUFFER_OFFSET_ALIGNMENT), 1u));
            // At least 1 for the same reason: offsets are reduced modulo this value.
            m_uniformBlockAlignment = std::max(limit(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT), 1u);
            m_maxUniformBlockSize = limit(GL_MAX_UNIFORM_BLOCK_SIZE);
            // One view per image unit, so two units can show different ranges of the same buffer
            // at once. The textures themselves are made on first use in bindBufferRangeImage.
            if (m_rangeViews.resize(m_imageUnits.getCount()) == ERROR_CODE_NONE)
                for (uint i = 0; i < m_rangeViews.getCount(); ++i)
                    m_rangeViews[i] = {0, 0, 0, 0};
        }

        // Program changes have to pass through here. A direct glUseProgram would leave
        // m_currentProgram behind, and a later call could be skipped while another program is
        // current.
        void ResourceBindingState::useProgram(uint program)
        {
            if (m_currentProgram == program)
                return;
            glUseProgram(program);
            m_currentProgram = program;
        }

        void ResourceBindingState::bindTexture(uint unit, uint target, uint texture, uint sampler)
        {
            // Units past the shadow are bound every time rather than not at all.
            TextureUnit unshadowed{~0u, ~0u, 0};
            // The local record holds names GL is not expected to hand out, so both comparisons
            // below fail and both calls are made; what is stored in it afterwards is simply
            // dropped.
            TextureUnit& record = unit < m_textureUnits.getCount() ? m_textureUnits[unit] : unshadowed;
            // The target is compared as well because a unit keeps a separate binding for each
            // target: clearing the 2D array binding is a change even when the recorded 2D texture
            // is already 0.
            if (record.m_texture != texture || record.m_target != target)
            {
                // The unit stays active afterwards. Code that binds without choosing a unit would
                // hit this one, which is why ResetTextureUnit0 selects unit 0 again.
                glActiveTexture(GL_TEXTURE0 + unit);
                glBindTexture(target, texture);
                record.m_texture = texture;
                record.m_target = target;
            }
            // A sampler object belongs to the unit, not to the texture, so it is tracked apart.
            // Changing only the filtering costs one call, and glBindSampler takes the unit
            // directly without making it active.
            if (record.m_sampler != sampler)
            {
                glBindSampler(unit, sampler);
                record.m_sampler = sampler;
            }
        }

        // Also the short way to clear a unit, with texture and sampler both 0.
        void ResourceBindingState::bindTexture2D(uint unit, uint texture, uint sampler)
        {
            bindTexture(unit, GL_TEXTURE_2D, texture, sampler);
        }

        void ResourceBindingState::bindImage(uint unit, uint texture, uint level, uint access, uint format)
        {
            ImageUnit unshadowed{~0u, ~0u, ~0u, ~0u};
            ImageUnit& record = unit < m_imageUnits.getCount() ? m_imageUnits[unit] : unshadowed;
            // All four fields have to match: the same texture at another level, access or format
            // is a different binding to the shader.
            if (record.m_texture == texture && record.m_level == level && record.m_access == access &&
                record.m_format == format)
                return;
            // GL_TRUE binds all layers of an array, cube or 3D texture, and the layer argument of
            // 0 is then ignored. A shader can therefore address the layers itself.
            glBindImageTexture(unit, texture, GLint(level), GL_TRUE, 0, access, format);
            record = {texture, level, access, format};
        }

        void ResourceBindingState::bindBuffer(uint target, uint index, uint buffer, uint offset, uint size)
        {
            // Targets other than the uniform one use the storage records, so only these two
            // targets may be passed. Atomic counter bindings bypass this method for that reason.
            MemoryBlock<BufferBinding>& bindings = target == GL_UNIFORM_BUFFER ? m_uniformBuffers : m_storageBuffers;
            BufferBinding unshadowed{~0u, ~0u, ~0u};
            BufferBinding& record = index < bindings.getCount() ? bindings[index] : unshadowed;
            // Offset and size are part of the identity: two ranges of one buffer on the same point
            // must each reach GL.
            if (record.m_buffer == buffer && record.m_offset == offset && record.m_size == size)
                return;
            // A size of 0 means the whole buffer, and the base call is needed for it because GL
            // refuses a range of zero bytes. It is also the way to clear a point, with buffer 0.
            if (size != 0)
                glBindBufferRange(target, index, buffer, offset, size);
            else
                glBindBufferBase(target, index, buffer);
            record = {buffer, offset, size};
        }

        // Shows a byte range of a buffer as an image of 16-byte unsigned texels, numbered from 0
        // at the start of the range: 64 bytes from offset 256 are texels 0 to 3. The caller checks
        // alignment and bounds first.
        void ResourceBindingState::bindBufferRangeImage(uint unit, uint buffer, uint offset, uint size)
        {
            if (unit >= m_rangeViews.getCount())
                return;
            RangeView& view = m_rangeViews[unit];
            // The view's texture is made once and then kept for the unit; later calls only attach
            // another range to it.
            if (!view.m_texture)
                glCreateTextures(GL_TEXTURE_BUFFER, 1, &view.m_texture);
            if (view.m_buffer != buffer || view.m_offset != offset || view.m_size != size)
            {
                // A view without a buffer would be incomplete: nothing is bound instead.
                if (buffer)
                    glTextureBufferRange(view.m_texture, GL_RGBA32UI, buffer, GLintptr(offset), GLsizeiptr(size));
                // Recorded for a null buffer too, so asking for the same empty range again does no
                // work.
                view = {view.m_texture, buffer, offset, size};
                // Mesa reads a view's range into an image unit only when the unit is bound.
                if (unit < m_imageUnits.getCount())
                    m_imageUnits[unit].m_texture = ~0u;
            }
            // After a change of range the shadow holds a name that matches no texture, so this
            // call reaches GL; with an unchanged range it is skipped.
            bindImage(unit, buffer ? view.m_texture : 0, 0, GL_READ_ONLY, GL_RGBA32UI);
        }

        // Deleting a texture makes GL unbind it from the units, and its name may be handed out
        // again. The shadow has to follow, or the new texture of that name would be taken as
        // already bound.
        void ResourceBindingState::forgetTexture(uint texture)
        {
            for (uint i = 0; i < m_imageUnits.getCount(); ++i)
                if (m_imageUnits[i].m_texture == texture)
                    m_imageUnits[i] = {0, 0, GL_READ_ONLY, GL_R8};
            // Only the name is cleared. The sampler stays bound to the unit in GL when a texture
            // is deleted, and the target's binding is now really 0, so both of those fields remain
            // true.
            for (uint i = 0; i < m_textureUnits.getCount(); ++i)
                if (m_textureUnits[i].m_texture == texture)
                    m_textureUnits[i].m_texture = 0;
        }

        // Uniform and storage points have separate records, and a storage buffer may stand in both
        // because its range can be read as a uniform block. Both blocks are searched.
        void ResourceBindingState::forgetBuffer(uint buffer)
        {
            for (MemoryBlock<BufferBinding>* bindings : {&m_uniformBuffers, &m_storageBuffers})
                for (uint i = 0; i < bindings->getCount(); ++i)
                    if ((*bindings)[i].m_buffer == buffer)
                        (*bindings)[i] = {0, 0, 0};
            // A view keeps the deleted buffer's storage alive; a new buffer of the same name
            // must not pass for it.
            for (uint i = 0; i < m_rangeViews.getCount(); ++i)
                if (m_rangeViews[i].m_buffer == buffer)
                {
                    // The texture name is kept so that the unit's view can be used again. With the
                    // buffer recorded as 0, the next real range differs and is attached anew, even
                    // if it has the same name, offset and size as before.
                    RangeView& view = m_rangeViews[i];
                    glTextureBuffer(view.m_texture, GL_RGBA32UI, 0);
                    view = {view.m_texture, 0, 0, 0};
                }
        }

        // GL keeps a deleted program alive while it is current. Switching to 0 lets it go and
        // stops a new program of the same name from being taken as current already. Other
        // programs, and a shadow that does not exist, need nothing.
        void ForgetCurrentProgram(uint program)
        {
            ResourceBindingState* state = ResourceBindingState::Find();
            if (program && state && state->m_currentProgram == program)
                state->useProgram(0);
        }

        void ResetTextureUnit0()
        {
            // Selected on every path, even without a shadow, because bindTexture leaves the unit
            // it used last active.
            glActiveTexture(GL_TEXTURE0);
            ResourceBindingState* state = ResourceBindingState::Find();
            if (!state || state->m_textureUnits.getCount() == 0)
                return;
            ResourceBindingState::TextureUnit& unit = state->m_textureUnits[0];
            // Skipped when both records are already 0, so a repeated reset costs only the change
            // of active unit.
            if (unit.m_texture || unit.m_sampler)
            {
                glBindTexture(GL_TEXTURE_2D, 0);
                glBindSampler(0, 0);
                // The record names GL_TEXTURE_2D because that is the binding just cleared. A later
                // bind to another target differs from it and is sent.
                unit = {0, 0, GL_TEXTURE_2D};
            }
        }
    } // namespace Internal

    using namespace Internal;

    // GL unbinds a deleted sampler from its units and may give its name to the next sampler, so
    // a unit that still named it in the shadow would never be bound again.
    void SamplerState::invalidateBindings()
    {
        // Find is used so that a sampler destroyed at process exit does not bring the shadow back
        // to life.
        ResourceBindingState* state = ResourceBindingState::Find();
        if (!m_sampler || !state)
            return;
        // The whole record is dropped, not just the sampler. Its target of 0 matches no real one,
        // so the next bindTexture on the unit sends the texture again too.
        for (uint i = 0; i < state->m_textureUnits.getCount(); ++i)
            if (state->m_textureUnits[i].m_sampler == m_sampler)
                state->m_textureUnits[i] = {0, 0, 0};
    }

    // ---- Barriers ----

    void Program::InsertMemoryBarrier()
    {
        // With nothing pending this costs one test, so callers may ask freely.
        if (!s_pendingWrites)
            return;
        // All barrier bits are used because the list records what was written but not how it will
        // be read: as a texture, a block, vertices or draw commands.
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        while (PendingWrite* write = s_pendingWrites)
        {
            // The head moves on before the node is deleted, since the next pointer is lost with
            // it.
            s_pendingWrites = write->m_next;
            FreeList<PendingWrite>::Delete(write);
        }
    }

    // Waits only if this buffer has a pending write, in whatever range; the barrier then covers
    // the other pending writes as well.
    void Program::InsertBufferMemoryBarrier(const BufferBase& buffer)
    {
        ReadResource(buffer.m_texture);
    }

    // Draw commands, vertices and indices are fetched by GL itself and not through shader
    // parameters, so installShaderState never sees them as reads. They have to be checked here
    // before a draw.
    void Program::InsertDrawMemoryBarrier()
    {
        // The zero range asks about the whole buffer. A buffer without a texture view has no name
        // in the list and counts as unwritten.
        const auto written = [](const BufferBase* buffer)
        { return buffer && buffer->m_texture && HasPendingWrite(buffer->m_texture, 0, 0); };
        const VertexDataStore* store = VertexDataStore::GetInstance();
        // The command buffer is the one of the current frame slot. The first hit is enough,
        // because one barrier covers all three buffers.
        if (written(&RenderInterface::s_drawCommandBufferPool[GetFrameSlot()]) ||
            (store && (written(store->m_vertexBuffer) || written(store->m_indexBuffer))))
            InsertMemoryBarrier();
    }

    // The newest write comes first. The pointer holds only until the next barrier, which deletes
    // the nodes, so it should not be kept.
    const Program::PendingWrite* Program::GetPendingWrites()
    {
        return s_pendingWrites;
    }

    // ---- Reflection ----

    void Program::reflectParameters(CompiledProgram& compiledProgram)
    {
        // Works in three steps: blocks are looked up, then uniforms, and only when the types and
        // sizes of all entries are known are binding points handed out and sent to GL.
        const GLuint program = compiledProgram.m_program;
        // A program that failed to build gets no table; installShaderState refuses it before it
        // would look for one.
        if (!program)
            return;
        // The layout installation relies on: shared parameter i is entry i, and the program's own
        // binding i is entry SHARED_PARAMETER_COUNT + i.
        const uint count = SHARED_PARAMETER_COUNT + m_count;
        // This is raw memory and no constructor runs, so the loop below has to assign each field
        // that is read later.
        ReflectedParameter* entries =
            static_cast<ReflectedParameter*>(Memory::Allocate(sizeof(ReflectedParameter) * count));
        if (!entries)
        {
            REPORT_ERROR(ERROR_CODE_OUT_OF_MEMORY, "Unable to allocate the parameter table of program `%s'", m_name);
            return;
        }
        for (uint i = 0; i < count; ++i)
        {
            ReflectedParameter& entry = entries[i];
            // The entry borrows the name's pointer and does not copy the text, so the names of the
            // bindings have to outlive the table.
            entry.m_name =
                i < SHARED_PARAMETER_COUNT ? SHARED_PARAMETER_NAMES[i] : m_bindings[i - SHARED_PARAMETER_COUNT].m_name;
            entry.m_binding = 0;
            // A location of -1 marks a shared parameter the program does not use. For the
            // program's own parameters the marker is the type GL_INVALID_ENUM below. Installation
            // skips entries on these two signs.
            entry.m_location = -1;
            entry.m_arraySize = 0;
            entry.m_glType = GL_INVALID_ENUM;
            // Zeros match the uniforms of a freshly linked program, so ChangeValue starts from
            // what GL holds.
            std::memset(entry.m_lastValue, 0, sizeof(entry.m_lastValue));
        }
        // Stored before the steps below because assignBindingPoint reaches the table through the
        // compiled program.
        compiledProgram.m_parameters = entries;

        std::string name;
        // The two interface names are also what the entry stores as its type, so later code tells
        // the block kinds apart by the same constants.
        for (const GLenum interface : {GL_UNIFORM_BLOCK, GL_SHADER_STORAGE_BLOCK})
        {
            GLint resourceCount = 0;
            GLint maxLength = 0;
            glGetProgramInterfaceiv(program, interface, GL_ACTIVE_RESOURCES, &resourceCount);
            glGetProgramInterfaceiv(program, interface, GL_MAX_NAME_LENGTH, &maxLength);
            // The extra character keeps the text terminated, and the buffer from being empty when
            // there are no blocks and the length is 0.
            name.assign(size_t(maxLength) + 1, '\0');
            for (GLint resource = 0; resource < resourceCount; ++resource)
            {
                glGetProgramResourceName(program, interface, GLuint(resource), GLsizei(name.size()), nullptr,
                                         name.data());
                // GL lists all active blocks; those not declared as a parameter have no entry and
                // keep the binding of their layout.
                ReflectedParameter* entry = FindEntry(entries, count, name.c_str());
                if (!entry)
                    continue;
                const GLenum property = GL_BUFFER_BINDING;
                GLint binding = 0;
                glGetProgramResourceiv(program, interface, GLuint(resource), 1, &property, 1, nullptr, &binding);
                // The starting point is the binding from the shader's layout. It stays unless an
                // earlier entry of the same kind already occupies it.
                entry->m_binding = uint(binding);
                // A block has no uniform location, so its index is kept here instead. That is what
                // the two block binding calls below need, and it is never -1, so installation
                // treats the entry as present.
                entry->m_location = resource;
                entry->m_arraySize = 1;
                entry->m_glType = interface;
            }
        }

        GLint uniformCount = 0;
        GLint maxLength = 0;
        glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &uniformCount);
        glGetProgramiv(program, GL_ACTIVE_UNIFORM_MAX_LENGTH, &maxLength);
        // The same string serves again at the length the uniforms need; it is compared through
        // c_str, which stops at the terminator, so the unused rest does not matter.
        name.assign(size_t(maxLength) + 1, '\0');
        for (GLint uniform = 0; uniform < uniformCount; ++uniform)
        {
            GLint size = 0;
            GLenum type = 0;
            glGetActiveUniform(program, GLuint(uniform), GLsizei(name.size()), nullptr, &size, &type, name.data());
            // An array parameter has to be declared with [0] at its end to be found, as GL returns
            // it that way.
            ReflectedParameter* entry = FindEntry(entries, count, name.c_str());
            if (!entry)
                continue;
            const GLint location = glGetUniformLocation(program, name.c_str());
            // Members of uniform blocks have no location of their own; their block is the entry.
            if (location == -1 && type != GL_UNSIGNED_INT_ATOMIC_COUNTER)
                continue;
            // For an atomic counter this stores -1, although the entry is in use. That is why the
            // program's own parameters are tested by type and not by location.
            entry->m_location = location;
            // The number of elements, 1 for a plain uniform. Binding points are reserved for that
            // many in a row.
            entry->m_arraySize = uint(size);
            entry->m_glType = type;
            if (IsSamplerType(type) || IsImageType(type))
            {
                // Opaque uniforms hold their unit as an integer value, either the one from the
                // layout or 0. Several samplers without a layout therefore all start at 0 and are
                // spread out below.
                GLint unit = 0;
                glGetUniformiv(program, location, &unit);
                entry->m_binding = uint(unit);
            }
            else if (type == GL_UNSIGNED_INT_ATOMIC_COUNTER)
            {
                // GL does not give a counter's binding directly: the uniform leads to the index of
                // its counter buffer, and that buffer to the binding point.
                const GLuint index = GLuint(uniform);
                GLint bufferIndex = 0;
                glGetActiveUniformsiv(program, 1, &index, GL_UNIFORM_ATOMIC_COUNTER_BUFFER_INDEX, &bufferIndex);
                GLint binding = 0;
                glGetActiveAtomicCounterBufferiv(program, GLuint(bufferIndex), GL_ATOMIC_COUNTER_BUFFER_BINDING,
                                                 &binding);
                entry->m_binding = uint(binding);
            }
        }

        // The glUniform1i calls below write to the current program, so it has to be this one. It
        // remains current afterwards.
        ResourceBindingState::GetInstance().useProgram(program);
        // The order matters: assignBindingPoint compares an entry only with those before it, whose
        // points are final by then. Earlier entries, and so the shared ones, keep their places and
        // later ones move.
        for (uint i = 0; i < count; ++i)
        {
            ReflectedParameter& entry = entries[i];
            switch (GetBindingKind(entry.m_glType))
            {
            case BINDING_KIND_TEXTURE:
            case BINDING_KIND_IMAGE:
                assignBindingPoint(compiledProgram, entry);
                // The elements of an array have consecutive locations and get consecutive units:
                // three samplers from unit 4 are sent 4, 5 and 6. Installation relies on this when
                // it binds unit + slot.
                for (uint j = 0; j < std::max(entry.m_arraySize, 1u); ++j)
                    glUniform1i(entry.m_location + GLint(j), GLint(entry.m_binding + j));
                break;
            case BINDING_KIND_UNIFORM_BLOCK:
                assignBindingPoint(compiledProgram, entry);
                // The location is the block's index here, as is the one for storage blocks below.
                glUniformBlockBinding(program, GLuint(entry.m_location), entry.m_binding);
                break;
            case BINDING_KIND_STORAGE_BLOCK:
                assignBindingPoint(compiledProgram, entry);
                glShaderStorageBlockBinding(program, GLuint(entry.m_location), entry.m_binding);
                break;
            case BINDING_KIND_NONE:
                break;
            }
        }
    }

    void Program::assignBindingPoint(CompiledProgram& compiledProgram, ReflectedParameter& entry)
    {
        const BindingKind kind = GetBindingKind(entry.m_glType);
        if (kind == BINDING_KIND_NONE || !compiledProgram.m_parameters)
            return;
        // The index comes from the address, so the entry has to be an element of this very table
        // and not a copy.
        const uint index = uint(&entry - compiledProgram.m_parameters);
        const uint size = std::max(entry.m_arraySize, 1u);
        for (uint other = 0; other < index;)
        {
            const ReflectedParameter& earlier = compiledProgram.m_parameters[other];
            const uint earlierSize = std::max(earlier.m_arraySize, 1u);
            // Two half-open ranges overlap when each starts before the other ends. Points 4 to 6
            // and point 6 collide, while 4 to 6 and 7 do not. An entry of another kind may share
            // the numbers.
            if (GetBindingKind(earlier.m_glType) == kind && earlier.m_binding < entry.m_binding + size &&
                entry.m_binding < earlier.m_binding + earlierSize)
            {
                ++entry.m_binding;
                // The search starts over because the new point may hit an entry that was already
                // passed. With earlier entries at 3 and 2, a new one at 2 passes the first, moves
                // to 3 because of the second, and only the restart finds that 3 is taken and ends
                // at 4. The point only grows, so the loop ends.
                other = 0;
                continue;
            }
            ++other;
        }
    }

    // ---- Installation ----

    ErrorCode Program::installGraphicsShaderState(const Kernel& kernel)
    {
        // The order of the two steps is fixed: the program is made current first because
        // installShaderState sends uniforms to whatever program is current.
        CompiledProgram& compiledProgram = *getGraphicsProgram(kernel);
        ResourceBindingState::GetInstance().useProgram(compiledProgram.m_program);
        CHECK(installShaderState(compiledProgram));
        return ERROR_CODE_NONE;
    }

    ErrorCode Program::installComputeShaderState(const Kernel& kernel)
    {
        // The same sequence as for graphics, with the kernel's compute program. Both kinds share
        // one shadow, so switching between them is an ordinary change of program.
        CompiledProgram& compiledProgram = *getComputeProgram(kernel);
        ResourceBindingState::GetInstance().useProgram(compiledProgram.m_program);
        CHECK(installShaderState(compiledProgram));
        return ERROR_CODE_NONE;
    }

    ErrorCode Program::installShaderState(CompiledProgram& compiledProgram)
    {
        // A variant that did not build would run as no program at all and leave its targets
        // unwritten. Its build logged why, once for its text; the caller skips the pass.
        if (!compiledProgram.m_program)
            return ERROR_CODE_INVALID_DATA;
        ReflectedParameter* entries = compiledProgram.m_parameters;
        // A program without a table is still installed and runs with what its shaders declare;
        // this is not an error.
        if (!entries)
            return ERROR_CODE_NONE;
        // The camera is fetched once, so all matrices sent in this installation belong to the same
        // state.
        CameraMatrices camera;
        GetCameraMatrices(camera);
        const Camera& cameraValues = GetCameraState().m_camera;
        // There may be no application object. The frame number, the viewport's origin and the
        // screen size then fall back to 0.
        const Application* application = Application::GetInstance();
        const glm::vec2 screen = application
                                     ? glm::vec2(float(application->m_windowWidth), float(application->m_windowHeight))
                                     : glm::vec2(0.0f);
        ResourceBindingState& state = ResourceBindingState::GetInstance();
        const SharedResources& shared = s_sharedResources;
        // Before any binding: making a buffer touches texture unit 0.
        if (entries[SHARED_RANDOM_BUFFER].m_location != -1 && shared.m_createRandomBuffer)
            CHECK(shared.m_createRandomBuffer());

        for (uint i = 0; i < SHARED_PARAMETER_COUNT; ++i)
        {
            ReflectedParameter& entry = entries[i];
            // Unused shared parameters cost one comparison each, and their resources neither wait
            // for a barrier nor take a unit.
            if (entry.m_location == -1)
                continue;
            // For an array this is the first of its consecutive units.
            const uint unit = entry.m_binding;
            switch (SharedParameter(i))
            {
            case SHARED_EYE:
                SendVec3(entry, *camera.m_eye);
                break;
            case SHARED_FRAME:
                SendUint(entry, application ? application->m_frameCount : 0);
                break;
            case SHARED_DISPATCH_ID:
                SendUint(entry, 0);
                break;
            case SHARED_REPROJECTION:
                // The inverse takes a position from the current clip space to the world, and the
                // previous matrix takes it from there to last frame's clip space; for a still
                // camera the product is nearly the identity. It is formed in double because large
                // terms cancel in it, and rounded only at the end.
                SendMat4(entry, glm::mat4(glm::dmat4(shared.m_previousViewProjection) *
                                          glm::dmat4(*camera.m_viewProjectionInverse)));
                break;
            case SHARED_VIEW:
                SendMat4(entry, *camera.m_view);
                break;
            case SHARED_VIEW_INVERSE:
                SendMat4(entry, *camera.m_viewInverse);
                break;
            case SHARED_PREVIOUS_VIEW:
                SendMat4(entry, shared.m_previousView);
                break;
            case SHARED_PREVIOUS_VIEW_INVERSE:
                // Only the forward matrices of the previous frame are kept in the shared
                // resources, so this inverse and the two like it are computed at each installation
                // of a program that declares them.
                SendMat4(entry, InverseInDouble(shared.m_previousView));
                break;
            case SHARED_PROJECTION:
                SendMat4(entry, *camera.m_projection);
                break;
            case SHARED_PROJECTION_INVERSE:
                SendMat4(entry, *camera.m_projectionInverse);
                break;
            case SHARED_PREVIOUS_PROJECTION:
                SendMat4(entry, shared.m_previousProjection);
                break;
            case SHARED_PREVIOUS_PROJECTION_INVERSE:
                SendMat4(entry, InverseInDouble(shared.m_previousProjection));
                break;
            case SHARED_VIEW_PROJECTION:
                SendMat4(entry, *camera.m_viewProjection);
                break;
            case SHARED_VIEW_PROJECTION_INVERSE:
                SendMat4(entry, *camera.m_viewProjectionInverse);
                break;
            case SHARED_PREVIOUS_VIEW_PROJECTION:
                SendMat4(entry, shared.m_previousViewProjection);
                break;
            case SHARED_PREVIOUS_VIEW_PROJECTION_INVERSE:
                SendMat4(entry, InverseInDouble(shared.m_previousViewProjection));
                break;
            case SHARED_ASPECT:
                SendFloat(entry, cameraValues.m_aspect);
                break;
            case SHARED_FOV_Y:
                SendFloat(entry, cameraValues.m_fovY);
                break;
            case SHARED_NEAR_FAR:
                SendVec2(entry, glm::vec2(cameraValues.m_near, cameraValues.m_far));
                break;
            case SHARED_NEAR_TIMES_FAR:
                // With a near plane at 0.1 and a far plane at 100 this sends 10, and the two cases
                // after it send 99.9 and about 0.01001.
                SendFloat(entry, cameraValues.m_near * cameraValues.m_far);
                break;
            case SHARED_FAR_MINUS_NEAR:
                SendFloat(entry, cameraValues.m_far - cameraValues.m_near);
                break;
            case SHARED_FAR_MINUS_NEAR_INVERSE:
                SendFloat(entry, 1.0f / (cameraValues.m_far - cameraValues.m_near));
                break;
            case SHARED_SCREEN_WIDTH_HEIGHT:
                SendVec2(entry, screen);
                break;
            case SHARED_SCREEN_WIDTH_HEIGHT_INVERSE:
                SendVec2(entry, Reciprocal(screen));
                break;
            case SHARED_VIEWPORT_XY:
                SendVec2(entry, application ? glm::vec2(float(application->m_fittedViewport.x),
                                                        float(application->m_fittedViewport.y))
                                            : glm::vec2(0.0f));
                break;
            case SHARED_VIEWPORT_WIDTH_HEIGHT:
            case SHARED_VIEWPORT_WIDTH_HEIGHT_INVERSE:
            {
                // The window's size is only the default. A target size in the current graphics
                // pipeline state replaces it, each dimension by itself: a width of 512 and a
                // height of 0 in a 1920 by 1080 window give 512 by 1080. The pipeline state has to
                // be set before the installation for this to hold.
                glm::vec2 size = screen;
                if (const GraphicsPipelineState* pipelineState = RenderInterface::s_graphicsPipelineState)
                {
                    if (pipelineState->m_targetWidth)
                        size.x = float(pipelineState->m_targetWidth);
                    if (pipelineState->m_targetHeight)
                        size.y = float(pipelineState->m_targetHeight);
                }
                // The two parameters share the code above, so the size and its reciprocal cannot
                // disagree.
                SendVec2(entry, i == SHARED_VIEWPORT_WIDTH_HEIGHT ? size : Reciprocal(size));
                break;
            }
            case SHARED_LIGHT_BUFFER:
                // The whole entry is passed, not just the unit, because its type decides between a
                // sampler, an image and a block.
                BindSharedBuffer(state, entry, shared.m_lightBuffer);
                break;
            case SHARED_AREA_LIGHT_BUFFER:
                BindSharedBuffer(state, entry, shared.m_areaLightBuffer);
                break;
            case SHARED_LIGHT_LIST_BUFFER:
                BindSharedBuffer(state, entry, shared.m_lightListBuffer);
                break;
            case SHARED_BRDF_BUFFER:
                // The target is fixed by the case and not taken from the texture, so that a null
                // texture also clears the right binding. The texture has to be of that shape.
                BindSharedTexture(state, unit, GL_TEXTURE_2D, shared.m_brdfBuffer);
                break;
            case SHARED_LTC_AMP_BUFFER:
                BindSharedTexture(state, unit, GL_TEXTURE_2D, shared.m_ltcAmpBuffer);
                break;
            case SHARED_LTC_MAT_BUFFER:
                BindSharedTexture(state, unit, GL_TEXTURE_2D, shared.m_ltcMatBuffer);
                break;
            case SHARED_ENVIRONMENT_BUFFER:
                BindSharedTexture(state, unit, GL_TEXTURE_CUBE_MAP, shared.m_environmentBuffer);
                break;
            case SHARED_IRRADIANCE_BUFFER:
                BindSharedTexture(state, unit, GL_TEXTURE_CUBE_MAP, shared.m_irradianceBuffer);
                break;
            case SHARED_SKYLIGHT_INTENSITY:
                SendFloat(entry, shared.m_skylightIntensity);
                break;
            case SHARED_MATERIAL_BUFFER:
                BindSharedBuffer(state, entry, shared.m_materialBuffer);
                break;
            case SHARED_TILE_BUFFER:
                BindSharedBuffer(state, entry, shared.m_tileBuffer);
                break;
            case SHARED_MAX_LIGHT_COUNT_PER_TILE:
                SendUint(entry, shared.m_maxLightCountPerTile);
                break;
            case SHARED_TILE_COUNT:
                SendUvec2(entry, shared.m_tileCount);
                break;
            case SHARED_RANDOM_BUFFER:
                BindSharedBuffer(state, entry, shared.m_randomBuffer);
                break;
            case SHARED_DIFFUSE_BUFFER:
                BindSharedTexture(state, unit, GL_TEXTURE_2D, shared.m_diffuseBuffer);
                // The state is changed only if there was a texture to read, so a program that
                // merely declares the name leaves it alone. The write goes through
                // s_sharedResources because shared is a constant reference to the same object.
                if (shared.m_diffuseBuffer)
                    s_sharedResources.m_diffuseBufferState = 2;
                break;
            case SHARED_OCCLUSION_BUFFER:
                BindSharedTexture(state, unit, GL_TEXTURE_2D, shared.m_occlusionBuffer);
                if (shared.m_occlusionBuffer)
                    s_sharedResources.m_occlusionBufferState = 2;
                break;
            case SHARED_RANKING_TILE_BUFFER:
                BindSharedBuffer(state, entry, shared.m_rankingTileBuffer);
                break;
            case SHARED_SCRAMBLING_TILE_BUFFER:
                BindSharedBuffer(state, entry, shared.m_scramblingTileBuffer);
                break;
            case SHARED_SOBOL_BUFFER:
                BindSharedBuffer(state, entry, shared.m_sobolBuffer);
                break;
            case SHARED_SHADOW_BUFFER:
                BindSharedTexture(state, unit, GL_TEXTURE_2D_ARRAY, shared.m_shadowBuffer);
                break;
            case SHARED_SHADOW_SPLIT_BUFFER:
                BindSharedBuffer(state, entry, shared.m_shadowSplitBuffer);
                break;
            case SHARED_SHADOW_MATRIX_BUFFER:
                BindSharedBuffer(state, entry, shared.m_shadowMatrixBuffer);
                break;
            case SHARED_SHADOW_ATLAS:
                // Empty slots are bound too, with texture and sampler 0. The explicit test is
                // needed because GetOwnSampler answers with the linear sampler for a null texture.
                for (uint slot = 0; slot < SharedResources::SHADOW_ATLAS_SIZE; ++slot)
                {
                    const TextureBase* texture = shared.m_shadowAtlas[slot];
                    BindShared(state, unit + slot, GL_TEXTURE_2D_ARRAY, texture, texture ? GetOwnSampler(texture) : 0);
                }
                break;
            case SHARED_BUFFER_CACHE:
                // The slots need no sampler object, since buffer textures are fetched by index and
                // never filtered.
                for (uint slot = 0; slot < SharedResources::BUFFER_CACHE_SIZE; ++slot)
                    BindShared(state, unit + slot, GL_TEXTURE_BUFFER, shared.m_bufferCache[slot], 0);
                break;
            case SHARED_TEXTURE_CACHE:
                // The arrays take the units up to unit + TEXTURE_CACHE_SIZE - 1. The unit after
                // them is touched only if the shader's own array is longer, because otherwise it
                // may have been given to another sampler.
                for (uint slot = 0; slot < SharedResources::TEXTURE_CACHE_SIZE; ++slot)
                {
                    const SharedResources::TextureArrayRecord& record = shared.m_textureCache[slot];
                    // The record holds a GL name and not a texture object, so the barrier check
                    // and the binding are done here rather than through BindShared.
                    ReadResource(record.m_texture);
                    state.bindTexture(unit + slot, GL_TEXTURE_2D_ARRAY, record.m_texture,
                                      GetSampler(record.m_samplerState));
                }
                // The shaders' sampler after the arrays stays empty: lookups of missing maps go there.
                if (entry.m_arraySize > SharedResources::TEXTURE_CACHE_SIZE)
                    state.bindTexture(unit + SharedResources::TEXTURE_CACHE_SIZE, GL_TEXTURE_2D_ARRAY, 0, 0);
                break;
            case SHARED_VOLUME_CACHE:
                for (uint slot = 0; slot < SharedResources::VOLUME_CACHE_SIZE; ++slot)
                    BindShared(state, unit + slot, GL_TEXTURE_3D, shared.m_volumeCache[slot],
                               GetOwnSampler(shared.m_volumeCache[slot]));
                break;
            case SHARED_Z_BIN_BUFFER:
                BindSharedBuffer(state, entry, shared.m_zBinBuffer);
                break;
            // Never reached, as the loop stops before this value; it completes the switch over the
            // enum.
            case SHARED_PARAMETER_END:
                break;
            }
        }

        // Writes are gathered apart while the parameters are walked. Put straight into the pending
        // list, a write by one parameter would make a later parameter's read of the same buffer
        // insert a barrier before the shader has run, and that barrier would erase the record a
        // later pass depends on.
        PendingWrite* installationWrites = nullptr;
        for (uint i = 0; i < m_count; ++i)
        {
            ReflectedParameter& entry = entries[SHARED_PARAMETER_COUNT + i];
            const ShaderParameter& parameter = m_bindings[i];
            // Parameters the compiler dropped from this variant are passed over, though they may
            // be set; only the type tells, because a counter in use has location -1.
            if (entry.m_glType == GL_INVALID_ENUM)
                continue;
            // The access is a set of bits, so a parameter that is both read and written passes
            // both tests.
            const bool reads = (parameter.m_access & SHADER_PARAMETER_ACCESS_READ) != 0;
            const bool writes = (parameter.m_access & SHADER_PARAMETER_ACCESS_WRITE) != 0;
            const ShaderResource resource = parameter.getResource();

            if (entry.m_glType == GL_UNSIGNED_INT_ATOMIC_COUNTER || entry.m_glType == GL_UNIFORM_BLOCK ||
                entry.m_glType == GL_SHADER_STORAGE_BLOCK)
            {
                // Counters and uniform blocks ask for a buffer of their target, while storage
                // blocks pass 0 and take any.
                const BufferBase* buffer = nullptr;
                if (entry.m_glType == GL_UNSIGNED_INT_ATOMIC_COUNTER)
                    buffer =
                        GetBlockBuffer(parameter, GL_ATOMIC_COUNTER_BUFFER,
                                       "Assigning non-matching buffer type to atomic counter shader parameter `%s'");
                else if (entry.m_glType == GL_UNIFORM_BLOCK)
                    buffer =
                        GetBlockBuffer(parameter, GL_UNIFORM_BUFFER,
                                       "Assigning non-matching buffer type to uniform buffer shader parameter `%s'");
                else
                    buffer = GetBlockBuffer(
                        parameter, 0,
                        "Assigning non-matching buffer type to shader storage buffer shader parameter `%s'");
                // Without a usable buffer no call is made, and the binding point is left as it is.
                if (!buffer)
                    continue;
                // The parameter counts in elements and GL in bytes: elements of 16 bytes from the
                // 8th, 4 of them, are 64 bytes from offset 128. A count of 0 gives a size of 0,
                // which stands for an open range in the branches below.
                const uint offset = buffer->m_elementSize * resource.m_first;
                const uint size = buffer->m_elementSize * resource.m_count;
                // Counters and uniform blocks count as read whatever access was declared. A
                // storage block that is only written does not wait. The range is in elements, the
                // same unit in which writes are recorded.
                if (entry.m_glType != GL_SHADER_STORAGE_BLOCK || reads)
                    ReadResource(buffer->m_texture, resource.m_first, resource.m_count);
                if (entry.m_glType == GL_SHADER_STORAGE_BLOCK && writes)
                {
                    RecordWrite(installationWrites, buffer->m_texture, resource.m_first, resource.m_count);
                    VertexDataStore::NoteWrite(buffer);
                }
                if (entry.m_glType == GL_UNSIGNED_INT_ATOMIC_COUNTER)
                {
                    // Counter points are not shadowed, so this call is made at each installation.
                    if (size != 0)
                        glBindBufferRange(GL_ATOMIC_COUNTER_BUFFER, entry.m_binding, buffer->m_buffer, offset, size);
                    else
                        glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, entry.m_binding, buffer->m_buffer);
                }
                else if (entry.m_glType == GL_UNIFORM_BLOCK)
                {
                    // GL would refuse a range off the alignment and leave the last one bound: the
                    // block is left empty instead. A block reads no further than its size.
                    const uint length = size != 0 ? size : buffer->m_byteSize > offset ? buffer->m_byteSize - offset : 0;
                    // With an alignment of 256 an offset of 128 is turned down here. A length of 0
                    // arises when an open range starts at or past the end of the buffer.
                    if (offset % state.m_uniformBlockAlignment != 0 || length == 0)
                    {
                        LOG_ONCE("The range from %u of `%s' is empty or does not start on the uniform blocks' "
                                 "alignment of %u",
                                 offset, parameter.m_name, state.m_uniformBlockAlignment);
                        state.bindBuffer(GL_UNIFORM_BUFFER, entry.m_binding, 0, 0, 0);
                        continue;
                    }
                    // A longer range is cut and not refused: 100000 bytes under a limit of 65536
                    // are bound as their first 65536.
                    if (length > state.m_maxUniformBlockSize)
                        LOG_ONCE("Only %u of the %u bytes of `%s' can be read as a uniform block",
                                 state.m_maxUniformBlockSize, length, parameter.m_name);
                    state.bindBuffer(GL_UNIFORM_BUFFER, entry.m_binding, buffer->m_buffer, offset,
                                     std::min(length, state.m_maxUniformBlockSize));
                }
                else
                {
                    // A size of 0 binds the whole buffer through bindBuffer; a sized range goes to
                    // GL as it is.
                    state.bindBuffer(GL_SHADER_STORAGE_BUFFER, entry.m_binding, buffer->m_buffer, offset, size);
                }
                continue;
            }

            if (IsSamplerType(entry.m_glType))
            {
                if (parameter.m_type != SHADER_PARAMETER_TYPE_RESOURCE || !resource.m_resource)
                    continue;
                const TextureBase& texture = *resource.m_resource;
                // Textures wait on a write to any part of them, because no range is kept for
                // sampling.
                ReadResource(texture.m_texture);
                // A sampler given with the parameter wins over the texture's own, so two programs
                // can filter one texture differently.
                const uint sampler = resource.m_sampler ? resource.m_sampler->m_sampler : GetOwnSampler(&texture);
                const uint target = GetTextureTarget(texture);
                if (target == GL_NONE)
                    state.bindTexture2D(entry.m_binding, 0, 0);
                else
                    state.bindTexture(entry.m_binding, target, texture.m_texture, sampler);
                continue;
            }

            if (IsImageType(entry.m_glType))
            {
                if (parameter.m_type != SHADER_PARAMETER_TYPE_RESOURCE || !resource.m_resource)
                    continue;
                const TextureBase& texture = *resource.m_resource;
                // Records read as unsigned images: the bound range of the buffer in texels of
                // four words, however the buffer's own view counts them.
                if (texture.m_kind == TEXTURE_KIND_BUFFER && entry.m_glType == GL_UNSIGNED_INT_IMAGE_BUFFER &&
                    parameter.m_access == SHADER_PARAMETER_ACCESS_READ)
                {
                    const BufferBase& buffer = static_cast<const BufferBase&>(texture);
                    // The products are made in 64 bits, so a large element size times a large
                    // index cannot wrap to a small offset that would pass the checks below.
                    const uint64 offset = uint64(buffer.m_elementSize) * resource.m_first;
                    const uint64 size = resource.m_count != 0 ? uint64(buffer.m_elementSize) * resource.m_count
                                                              : buffer.m_byteSize > offset ? buffer.m_byteSize - offset
                                                                                           : 0;
                    // Three things are turned down: a start off the alignment, less than one
                    // texel, and an end past the buffer. With an alignment of 16 and elements of
                    // 12 bytes, starting at element 4 gives offset 48 and passes, while element 2
                    // gives 24 and does not.
                    if (offset % state.m_rangeViewAlignment != 0 || size < 16 || offset + size > buffer.m_byteSize)
                    {
                        LOG_ONCE("The range of %llu bytes from %llu of `%s' cannot be read as an image of 16-byte "
                                 "texels",
                                 (unsigned long long)size, (unsigned long long)offset, parameter.m_name);
                        // The unit is emptied so that the shader does not read the range of an
                        // earlier installation.
                        state.bindImage(entry.m_binding, 0, 0, GL_READ_ONLY, GL_RGBA32UI);
                        continue;
                    }
                    // Only a write that overlaps these elements causes a barrier, so a pass can
                    // read one part of a buffer while writes to another part are still pending.
                    ReadResource(texture.m_texture, resource.m_first, resource.m_count);
                    state.bindBufferRangeImage(entry.m_binding, buffer.m_buffer, uint(offset), uint(size));
                    continue;
                }
                if (reads)
                    ReadResource(texture.m_texture);
                // The zero range marks the whole texture as written, even if only one level is
                // bound, so a later read of any level waits.
                if (writes)
                    RecordWrite(installationWrites, texture.m_texture, 0, 0);
                // Access values other than write and read-write are bound read only. It has to
                // agree with what the shader does, since GL leaves stores through a read-only unit
                // undefined.
                const uint access = parameter.m_access == SHADER_PARAMETER_ACCESS_WRITE        ? GL_WRITE_ONLY
                                    : parameter.m_access == SHADER_PARAMETER_ACCESS_READ_WRITE ? GL_READ_WRITE
                                                                                               : GL_READ_ONLY;
                // TEXEL_FORMAT_COUNT means that the texture names no format and must not be used
                // as an index into the format table, so RGBA8 takes its place.
                const TexelFormat texelFormat =
                    texture.m_texelFormat == TEXEL_FORMAT_COUNT ? TEXEL_FORMAT_RGBA8 : texture.m_texelFormat;
                state.bindImage(entry.m_binding, texture.m_texture, resource.m_mipLevel, access,
                                TextureFormat::s_textureFormats[texelFormat].m_internalFormat);
                continue;
            }

            // What is left is a plain uniform: blocks, counters, samplers and images have all gone
            // on to the next parameter above.
            SendValue(entry, parameter);
        }

        // This installation's writes only meet later reads.
        while (PendingWrite* write = installationWrites)
        {
            // The nodes are moved from one list to the other, so nothing is allocated here. The
            // next pointer has to be read before it is overwritten with the pending head.
            installationWrites = write->m_next;
            write->m_next = s_pendingWrites;
            s_pendingWrites = write;
        }
        return ERROR_CODE_NONE;
    }
} // namespace Rendering
