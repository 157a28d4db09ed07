/*
 * Opens a GL debug group in the constructor and closes it in the destructor, so groups nest like
 * scopes; m_pushed keeps each pop matched to a push.
 */
#include "Internal/DebugGroup.h"

#include "Rendering/Texture.h"

#include <GL/glew.h>

namespace Internal
{
    DebugGroupScope::DebugGroupScope(const char* name)
    {
        static const bool s_supported = Rendering::IsExtensionSupported("GL_KHR_debug");
        if (!s_supported)
            return;
        glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 0, -1, name);
        m_pushed = true;
    }

    DebugGroupScope::~DebugGroupScope()
    {
        if (m_pushed)
            glPopDebugGroup();
    }
} // namespace Internal
