#pragma once

#include "Procedurals/Bindings.h"
#include "Rendering/Shader.h"
#include "Runtime/Node.h"

namespace Runtime
{
    // The base of the generator nodes: each frame a generator's update builds its GLSL snippet,
    // void main(in vec3 uvw, inout vec4 color), and its parameter table, which the nodes that
    // link the generator hand to their components by address. The table starts with the four
    // base entries, "Mode" to "BlendChannels".
    class GeneratorNodeBase : public NodeBase
    {
    public:
        static constexpr uint BASE_PARAMETER_COUNT = 4;

        // Every generator snippet is SNIPPET_HEADER + body + SNIPPET_TAIL: the header picks the
        // coordinate by "Mode" and starts "result" as the incoming colour, the body overwrites
        // "result", and the tail blends it into the colour by the base blend parameters.
        static constexpr const char* SNIPPET_HEADER = "void main(in vec3 uvw, inout vec4 color)\r\n"
                                                      "{\r\n"
                                                      "    vec4 result = color;\r\n"
                                                      "    switch(floatBitsToUint(Mode))\r\n"
                                                      "    {\r\n"
                                                      "    case 0:     /* MODE_UVW */\r\n"
                                                      "        break;\r\n"
                                                      "    case 1:     /* MODE_COLOR */\r\n"
                                                      "        uvw = color.xyz;\r\n"
                                                      "        break;\r\n"
                                                      "    default:    /* MODE_COUNT */\r\n"
                                                      "        uvw = vec3(0.5f);\r\n"
                                                      "        break;\r\n"
                                                      "    }\r\n";
        static constexpr const char* SNIPPET_TAIL =
            "    const uint blendMode = floatBitsToUint(BlendMode),\r\n"
            "               blendChannels = floatBitsToUint(BlendChannels);\r\n"
            "    color = Blend(color, result, blendMode, BlendAmount, blendChannels);\r\n"
            "}\r\n";

        explicit GeneratorNodeBase(const TypeRecord* type);
        ~GeneratorNodeBase();

        // The four base values: the mode and the blend settings, the amount clamped to [0, 1] and
        // the integers as the bits the snippet reads back with floatBitsToUint.
        void writeParameters();

        uint m_mode = 0;
        uint m_blendMode = 4;
        float m_blendAmount = 1.0f;
        uint m_blendChannels = 7;
        Rendering::Shader m_shader;
        Procedurals::Internal::Bindings m_bindings;
        // The entries before the generator's own: 4, or 0 when the table could not be made.
        uint m_baseParameterCount = 0;
    };
}

REFLECT_TYPE(Runtime::GeneratorNodeBase, "Runtime::GeneratorNodeBase");
