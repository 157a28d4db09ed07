#include "Rendering/GlLoader.h"

#include <GL/glew.h>

namespace Rendering
{
    uint LoadGlFunctions()
    {
        glewExperimental = GL_TRUE;
        GLenum code = glewInit();
        // GLEW loads the GL functions first and the GLX extensions after; when the context did not
        // come through GLX (SDL may choose EGL), only the second half fails, and the engine uses
        // none of GLX's extensions.
        if (code == GLEW_ERROR_NO_GLX_DISPLAY)
            code = GLEW_OK;
        // GLEW's probing leaves an error behind on core profiles.
        while (glGetError() != GL_NO_ERROR)
        {
        }
        return code;
    }
}
