#pragma once

#include "DispatchLogTestSupport.h"
#include "ShaderGpuTestSupport.h"

#include <GL/glew.h>
#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport
{
    // Runs a reference version of a kernel in the engine's place, on the very inputs the engine's
    // dispatch gets: the reference is the engine's own compiled text with one part put back as it
    // was, linked on its own, given the engine program's uniforms and block bindings and run with
    // the context's textures, images and buffers and the same groups (or indirect command). The
    // image the kernel writes is saved before the reference runs and put back after, so the
    // engine's dispatch that follows finds what it would have found; its result is taken at the
    // next dispatch (or by `finish`).
    class ReferenceDispatch
    {
    public:
        // `entry`: the kernel; `output`: its written image's uniform name; `replacements`: pairs of
        // the engine's text and the reference's, each found exactly once. The engine's text may be
        // a `Span` of it, where writing it out in the test would repeat the kernel.
        ReferenceDispatch(std::string entry, std::string output,
                          std::vector<std::pair<std::string, std::string>> replacements)
            : m_entry(std::move(entry))
            , m_output(std::move(output))
            , m_replacements(std::move(replacements))
        {
            DispatchLog::s_observer = [this](const std::string& entry) { observe(entry); };
        }
        ~ReferenceDispatch()
        {
            DispatchLog::s_observer = nullptr;
            if (m_referenceResult)
                glDeleteTextures(1, &m_referenceResult);
            if (m_reference)
                glDeleteProgram(m_reference);
        }
        ReferenceDispatch(const ReferenceDispatch&) = delete;
        ReferenceDispatch& operator=(const ReferenceDispatch&) = delete;

        // The engine's text from its first line through its last (the first that follows it).
        static std::string Span(const std::string& first, const std::string& last)
        {
            return first + SPAN_MARK + last;
        }

        // Takes the engine's result if no dispatch followed its kernel's.
        void finish() { takeEngineResult(); }

        // A texture that the reference reads and the engine's kernel no longer does, so that no
        // uniform of the engine's gives its unit: bound for the reference's dispatch alone, through
        // the last texture or image unit, whose binding is put back after it.
        void bindSampler(std::string name, GLuint texture) { m_samplers.push_back({std::move(name), texture}); }
        void bindImage(std::string name, GLuint texture, GLenum format)
        {
            m_images.push_back({std::move(name), texture, format});
        }
        // A float or vector uniform of the reference's own, with its value.
        void setUniform(std::string name, std::vector<float> value)
        {
            m_values.push_back({std::move(name), std::move(value)});
        }

        // How many dispatches of the kernel ran against the reference, how many values of their
        // written texels differed (the first described in `m_firstDifference`) of how many texels.
        uint m_compared = 0;
        size_t m_differing = 0;
        size_t m_texels = 0;
        // Texels the engine wrote something but zeros into: the comparison had something to see.
        size_t m_written = 0;
        // The largest difference of a value from the reference's, relative to the larger of the
        // two (at least 2^-14, half floats' smallest normal).
        float m_largestRelative = 0.0f;
        std::string m_firstDifference;

    private:
        // The GL name of the texture bound to the image unit that the current program's image
        // uniform `name` reads, and that unit.
        static GLuint BoundImage(GLuint program, const char* name, GLint& unit)
        {
            unit = -1;
            const GLint location = glGetUniformLocation(program, name);
            if (location < 0)
                return 0;
            glGetUniformiv(program, location, &unit);
            GLint texture = 0;
            glGetIntegeri_v(GL_IMAGE_BINDING_NAME, GLuint(unit), &texture);
            return GLuint(texture);
        }

        static std::vector<float> ReadTexels(GLuint texture, GLint width, GLint height)
        {
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            std::vector<float> texels(size_t(width) * size_t(height) * 4);
            glGetTextureImage(texture, 0, GL_RGBA, GL_FLOAT, GLsizei(texels.size() * sizeof(float)), texels.data());
            return texels;
        }

        // The text of the current program's compute shader, as the engine compiled it.
        static std::string CompiledSource(GLuint program)
        {
            GLuint shaders[4] = {};
            GLsizei count = 0;
            glGetAttachedShaders(program, 4, &count, shaders);
            for (GLsizei i = 0; i < count; ++i)
            {
                GLint type = 0;
                glGetShaderiv(shaders[i], GL_SHADER_TYPE, &type);
                if (type != GL_COMPUTE_SHADER)
                    continue;
                GLint length = 0;
                glGetShaderiv(shaders[i], GL_SHADER_SOURCE_LENGTH, &length);
                std::string text(size_t(std::max(length, 1)), '\0');
                glGetShaderSource(shaders[i], length, nullptr, text.data());
                text.resize(text.find('\0'));
                return text;
            }
            return {};
        }

        struct OwnSampler
        {
            std::string m_name;
            GLuint m_texture;
        };
        struct OwnImage
        {
            std::string m_name;
            GLuint m_texture;
            GLenum m_format;
        };

        // The reference's uniforms take the engine program's values, sampler and image units
        // included, and its storage and uniform blocks the engine's binding points; those named in
        // `own` are the reference's own and left alone.
        static void CopyInterface(GLuint from, GLuint to, const std::vector<std::string>& own)
        {
            GLint uniforms = 0;
            glGetProgramInterfaceiv(to, GL_UNIFORM, GL_ACTIVE_RESOURCES, &uniforms);
            for (GLint i = 0; i < uniforms; ++i)
            {
                const GLenum properties[] = {GL_BLOCK_INDEX, GL_LOCATION, GL_TYPE, GL_ARRAY_SIZE};
                GLint values[4] = {};
                glGetProgramResourceiv(to, GL_UNIFORM, GLuint(i), 4, properties, 4, nullptr, values);
                if (values[0] != -1 || values[1] < 0)
                    continue;
                char name[256] = {};
                glGetProgramResourceName(to, GL_UNIFORM, GLuint(i), sizeof(name), nullptr, name);
                if (std::find(own.begin(), own.end(), name) != own.end())
                    continue;
                const GLint source = glGetUniformLocation(from, name);
                ASSERT_GE(source, 0) << name;
                ASSERT_EQ(values[3], 1) << name << ": arrays are not copied";
                // Sixteen words hold every type a kernel's uniform has here, a 4 x 4 matrix included.
                GLuint words[16] = {};
                switch (values[2])
                {
                case GL_FLOAT:
                case GL_FLOAT_VEC2:
                case GL_FLOAT_VEC3:
                case GL_FLOAT_VEC4:
                case GL_FLOAT_MAT3:
                case GL_FLOAT_MAT4:
                    glGetUniformfv(from, source, reinterpret_cast<GLfloat*>(words));
                    break;
                case GL_UNSIGNED_INT:
                case GL_UNSIGNED_INT_VEC2:
                case GL_UNSIGNED_INT_VEC3:
                case GL_UNSIGNED_INT_VEC4:
                    glGetUniformuiv(from, source, words);
                    break;
                default:
                    glGetUniformiv(from, source, reinterpret_cast<GLint*>(words));
                    break;
                }
                const GLint target = values[1];
                const GLfloat* floats = reinterpret_cast<const GLfloat*>(words);
                const GLint* ints = reinterpret_cast<const GLint*>(words);
                switch (values[2])
                {
                case GL_FLOAT: glProgramUniform1fv(to, target, 1, floats); break;
                case GL_FLOAT_VEC2: glProgramUniform2fv(to, target, 1, floats); break;
                case GL_FLOAT_VEC3: glProgramUniform3fv(to, target, 1, floats); break;
                case GL_FLOAT_VEC4: glProgramUniform4fv(to, target, 1, floats); break;
                case GL_FLOAT_MAT3: glProgramUniformMatrix3fv(to, target, 1, GL_FALSE, floats); break;
                case GL_FLOAT_MAT4: glProgramUniformMatrix4fv(to, target, 1, GL_FALSE, floats); break;
                case GL_UNSIGNED_INT: glProgramUniform1uiv(to, target, 1, words); break;
                case GL_UNSIGNED_INT_VEC2: glProgramUniform2uiv(to, target, 1, words); break;
                case GL_UNSIGNED_INT_VEC3: glProgramUniform3uiv(to, target, 1, words); break;
                case GL_UNSIGNED_INT_VEC4: glProgramUniform4uiv(to, target, 1, words); break;
                case GL_INT_VEC2: glProgramUniform2iv(to, target, 1, ints); break;
                case GL_INT_VEC3: glProgramUniform3iv(to, target, 1, ints); break;
                case GL_INT_VEC4: glProgramUniform4iv(to, target, 1, ints); break;
                // Integers, booleans, and the units of samplers and images.
                default: glProgramUniform1iv(to, target, 1, ints); break;
                }
            }
            for (const GLenum interface : {GL_SHADER_STORAGE_BLOCK, GL_UNIFORM_BLOCK})
            {
                GLint blocks = 0;
                glGetProgramInterfaceiv(to, interface, GL_ACTIVE_RESOURCES, &blocks);
                for (GLint i = 0; i < blocks; ++i)
                {
                    char name[256] = {};
                    glGetProgramResourceName(to, interface, GLuint(i), sizeof(name), nullptr, name);
                    const GLuint source = glGetProgramResourceIndex(from, interface, name);
                    ASSERT_NE(source, GL_INVALID_INDEX) << name;
                    const GLenum property = GL_BUFFER_BINDING;
                    GLint binding = 0;
                    glGetProgramResourceiv(from, interface, source, 1, &property, 1, nullptr, &binding);
                    if (interface == GL_SHADER_STORAGE_BLOCK)
                        glShaderStorageBlockBinding(to, GLuint(i), GLuint(binding));
                    else
                        glUniformBlockBinding(to, GLuint(i), GLuint(binding));
                }
            }
        }

        void observe(const std::string& entry)
        {
            takeEngineResult();
            if (entry != m_entry)
                return;
            GLint current = 0;
            glGetIntegerv(GL_CURRENT_PROGRAM, &current);
            const GLuint engine = GLuint(current);
            if (!m_reference)
            {
                std::string text = CompiledSource(engine);
                ASSERT_FALSE(text.empty()) << "the engine's kernel came from a binary";
                for (const auto& [engineText, referenceText] : m_replacements)
                {
                    const size_t mark = engineText.find(SPAN_MARK);
                    const std::string first = engineText.substr(0, mark);
                    const size_t at = text.find(first);
                    ASSERT_NE(at, std::string::npos) << "the engine's kernel no longer holds:\n" << first;
                    ASSERT_EQ(text.find(first, at + 1), std::string::npos) << "twice:\n" << first;
                    size_t size = first.size();
                    if (mark != std::string::npos)
                    {
                        const std::string last = engineText.substr(mark + std::strlen(SPAN_MARK));
                        const size_t end = text.find(last, at + first.size());
                        ASSERT_NE(end, std::string::npos) << "nothing after\n" << first << "\nholds:\n" << last;
                        size = end + last.size() - at;
                    }
                    text.replace(at, size, referenceText);
                }
                m_reference = LinkComputeProgram(text.c_str());
                ASSERT_NE(m_reference, 0u) << "the reference does not link";
            }
            std::vector<std::string> own;
            for (const OwnSampler& sampler : m_samplers)
                own.push_back(sampler.m_name);
            for (const OwnImage& image : m_images)
                own.push_back(image.m_name);
            for (const auto& [name, value] : m_values)
            {
                own.push_back(name);
                const GLint location = glGetUniformLocation(m_reference, name.c_str());
                ASSERT_GE(location, 0) << name;
                ASSERT_TRUE(value.size() >= 1 && value.size() <= 4) << name;
                using Setter = void (*)(GLuint, GLint, GLsizei, const GLfloat*);
                const Setter setters[] = {glProgramUniform1fv, glProgramUniform2fv, glProgramUniform3fv,
                                          glProgramUniform4fv};
                setters[value.size() - 1](m_reference, location, 1, value.data());
            }
            CopyInterface(engine, m_reference, own);
            GLint unit = -1;
            const GLuint target = BoundImage(engine, m_output.c_str(), unit);
            ASSERT_NE(target, 0u) << m_output;
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            GLint width = 0, height = 0;
            glGetTextureLevelParameteriv(target, 0, GL_TEXTURE_WIDTH, &width);
            glGetTextureLevelParameteriv(target, 0, GL_TEXTURE_HEIGHT, &height);
            const GLuint before = CopyTextureLevel0(target);
            glUseProgram(m_reference);
            const std::vector<GLint> restore = bindOwn();
            DispatchLog::Repeat();
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            unbindOwn(restore);
            m_referenceResult = CopyTextureLevel0(target);
            glCopyImageSubData(before, GL_TEXTURE_2D, 0, 0, 0, 0, target, GL_TEXTURE_2D, 0, 0, 0, 0, width, height, 1);
            glDeleteTextures(1, &before);
            glUseProgram(engine);
            m_pending = target;
            m_width = width;
            m_height = height;
        }

        // Binds the reference's own textures from the last units down; returns what those units
        // held: per sampler its 2D texture and sampler object, per image its texture, level,
        // layering, layer, access and format.
        std::vector<GLint> bindOwn()
        {
            GLint textureUnits = 0, imageUnits = 0;
            glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &textureUnits);
            glGetIntegerv(GL_MAX_IMAGE_UNITS, &imageUnits);
            std::vector<GLint> held;
            for (size_t i = 0; i < m_samplers.size(); ++i)
            {
                const GLuint unit = GLuint(textureUnits - 1 - GLint(i));
                GLint texture = 0, sampler = 0;
                glActiveTexture(GL_TEXTURE0 + unit);
                glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
                glGetIntegerv(GL_SAMPLER_BINDING, &sampler);
                glActiveTexture(GL_TEXTURE0);
                // Taking a unit that the engine's kernel reads would feed it the reference's texture.
                EXPECT_EQ(texture, 0) << "the engine binds texture unit " << unit;
                held.insert(held.end(), {texture, sampler});
                glBindTextureUnit(unit, m_samplers[i].m_texture);
                glBindSampler(unit, 0);
                const GLint location = glGetUniformLocation(m_reference, m_samplers[i].m_name.c_str());
                EXPECT_GE(location, 0) << m_samplers[i].m_name;
                glProgramUniform1i(m_reference, location, GLint(unit));
            }
            for (size_t i = 0; i < m_images.size(); ++i)
            {
                const GLuint unit = GLuint(imageUnits - 1 - GLint(i));
                GLint state[6] = {};
                const GLenum queries[6] = {GL_IMAGE_BINDING_NAME,  GL_IMAGE_BINDING_LEVEL,  GL_IMAGE_BINDING_LAYERED,
                                           GL_IMAGE_BINDING_LAYER, GL_IMAGE_BINDING_ACCESS, GL_IMAGE_BINDING_FORMAT};
                for (int q = 0; q < 6; ++q)
                    glGetIntegeri_v(queries[q], unit, &state[q]);
                EXPECT_EQ(state[0], 0) << "the engine binds image unit " << unit;
                held.insert(held.end(), state, state + 6);
                glBindImageTexture(unit, m_images[i].m_texture, 0, GL_FALSE, 0, GL_READ_ONLY, m_images[i].m_format);
                const GLint location = glGetUniformLocation(m_reference, m_images[i].m_name.c_str());
                EXPECT_GE(location, 0) << m_images[i].m_name;
                glProgramUniform1i(m_reference, location, GLint(unit));
            }
            return held;
        }

        void unbindOwn(const std::vector<GLint>& held)
        {
            GLint textureUnits = 0, imageUnits = 0;
            glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &textureUnits);
            glGetIntegerv(GL_MAX_IMAGE_UNITS, &imageUnits);
            size_t at = 0;
            for (size_t i = 0; i < m_samplers.size(); ++i, at += 2)
            {
                const GLuint unit = GLuint(textureUnits - 1 - GLint(i));
                glBindTextureUnit(unit, GLuint(held[at]));
                glBindSampler(unit, GLuint(held[at + 1]));
            }
            for (size_t i = 0; i < m_images.size(); ++i, at += 6)
                glBindImageTexture(GLuint(imageUnits - 1 - GLint(i)), GLuint(held[at]), held[at + 1],
                                   held[at + 2] ? GL_TRUE : GL_FALSE, held[at + 3], GLenum(held[at + 4]),
                                   held[at + 5] ? GLenum(held[at + 5]) : GL_R8);
        }

        void takeEngineResult()
        {
            if (!m_pending)
                return;
            const std::vector<float> engine = ReadTexels(m_pending, m_width, m_height);
            const std::vector<float> reference = ReadTexels(m_referenceResult, m_width, m_height);
            for (size_t i = 0; i < engine.size(); ++i)
                m_largestRelative =
                    std::max(m_largestRelative, std::abs(engine[i] - reference[i]) /
                                                    std::max({std::abs(engine[i]), std::abs(reference[i]), 6.1035e-5f}));
            for (size_t i = 0; i < engine.size(); ++i)
                if (std::memcmp(&engine[i], &reference[i], sizeof(float)) != 0 && m_differing++ == 0)
                    m_firstDifference = "texel " + std::to_string(i / 4 % size_t(m_width)) + ", " +
                                        std::to_string(i / 4 / size_t(m_width)) + " channel " + std::to_string(i % 4) +
                                        ": " + std::to_string(engine[i]) + " where the reference gives " +
                                        std::to_string(reference[i]);
            for (size_t i = 0; i < engine.size(); i += 4)
                m_written += engine[i] != 0.0f || engine[i + 1] != 0.0f || engine[i + 2] != 0.0f ? 1u : 0u;
            m_texels += engine.size() / 4;
            ++m_compared;
            glDeleteTextures(1, &m_referenceResult);
            m_referenceResult = 0;
            m_pending = 0;
        }

        static constexpr const char* SPAN_MARK = "\n<through>\n";

        std::string m_entry;
        std::string m_output;
        std::vector<std::pair<std::string, std::string>> m_replacements;
        std::vector<OwnSampler> m_samplers;
        std::vector<OwnImage> m_images;
        std::vector<std::pair<std::string, std::vector<float>>> m_values;
        GLuint m_reference = 0;
        GLuint m_referenceResult = 0;
        GLuint m_pending = 0;
        GLint m_width = 0;
        GLint m_height = 0;
    };
} // namespace TestSupport
