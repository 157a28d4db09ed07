/*
 * Builds GL programs from source text and reads back texture and buffer state for tests, through
 * calls that need a current GL context. The queries take object names directly, so they leave the
 * current bindings untouched.
 */
#pragma once

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <string>

namespace TestSupport
{
    // Compiles and links one program from raw GLSL; 0 (with a test failure naming the log) when
    // the driver refuses it.
    inline GLuint BuildProgram(const std::string& computeSource, const std::string& vertexSource = {},
                               const std::string& fragmentSource = {})
    {
        const GLuint program = glCreateProgram();
        const auto attach = [&](GLenum stage, const std::string& source)
        {
            // Empty text skips the stage: a compute program passes one source, while a vertex and
            // fragment pair passes an empty compute source.
            if (source.empty())
                return;
            const GLuint shader = glCreateShader(stage);
            const char* text = source.c_str();
            glShaderSource(shader, 1, &text, nullptr);
            glCompileShader(shader);
            GLint compiled = 0;
            glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
            if (!compiled)
            {
                char log[2048] = {};
                glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
                ADD_FAILURE() << "shader did not compile: " << log;
            }
            // A shader that failed to compile is attached too, so the link below fails as well and
            // the caller gets 0.
            glAttachShader(program, shader);
            // While attached, the shader is only flagged for deletion; GL frees it together with
            // the program.
            glDeleteShader(shader);
        };
        attach(GL_COMPUTE_SHADER, computeSource);
        attach(GL_VERTEX_SHADER, vertexSource);
        attach(GL_FRAGMENT_SHADER, fragmentSource);
        glLinkProgram(program);
        GLint linked = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (!linked)
        {
            char log[2048] = {};
            glGetProgramInfoLog(program, sizeof(log), nullptr, log);
            ADD_FAILURE() << "program did not link: " << log;
            glDeleteProgram(program);
            return 0;
        }
        return program;
    }

    inline GLint TextureLevelParameter(GLuint texture, GLint level, GLenum parameter)
    {
        // If GL rejects the query, nothing is written and the result stays 0.
        GLint value = 0;
        glGetTextureLevelParameteriv(texture, level, parameter, &value);
        return value;
    }

    inline GLint TextureParameter(GLuint texture, GLenum parameter)
    {
        GLint value = 0;
        glGetTextureParameteriv(texture, parameter, &value);
        return value;
    }

    inline GLint BufferParameter(GLuint buffer, GLenum parameter)
    {
        GLint value = 0;
        glGetNamedBufferParameteriv(buffer, parameter, &value);
        return value;
    }

    // Leaves the pixel-store state the application sets at start-up, which texture uploads rely on.
    inline void SetApplicationPixelStore()
    {
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        // Rows are read without padding. At GL's default alignment of 4, a row of three one-byte
        // texels would take 4 bytes instead of 3.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    }
} // namespace TestSupport
