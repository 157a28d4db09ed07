/*
 * Implements the concrete generators: colour ramp, colour, constant, image, noise, ocean and
 * user-written code. Each constructor registers the editable members, and most also append the
 * table entries that the snippet reads. Generators whose text is fixed build it once in the
 * constructor; the ramp, noise, ocean and code nodes build theirs in update, when the count, type
 * or shader that shapes the text differs from the one last built. Each update also writes the
 * current member values into the table, so changing a value needs no new shader text.
 * Registrations and property editors close the code.
 */
#include "Runtime/GeneratorNodes.h"

#include "MatrixComposition.h"
#include "Procedurals/Internal/ShaderMerger.h"
#include "Runtime/Runtime.h"
#include "Runtime/ShadingNodes.h"
#include "Runtime/SharedEditors.h"
#include "Scene.h"

#include <glm/gtc/type_ptr.hpp>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Runtime
{
    namespace
    {
        using Procedurals::Internal::BindingEntry;

        // This table and the two after it share the index k: entry k of each belongs to
        // m_colors[k].
        const char* const COLOR_NAMES[ColorRampGeneratorNode::MAX_COLOR_COUNT] = {
            "m_color0", "m_color1", "m_color2", "m_color3", "m_color4", "m_color5", "m_color6", "m_color7"};
        // AppendRampBody writes these names into the snippet as "Color" followed by the index, so
        // both have to change together.
        const char* const COLOR_PARAMETER_NAMES[ColorRampGeneratorNode::MAX_COLOR_COUNT] = {
            "Color0", "Color1", "Color2", "Color3", "Color4", "Color5", "Color6", "Color7"};
        const char* const COLOR_HELP[ColorRampGeneratorNode::MAX_COLOR_COUNT] = {
            "The first color making up the ramp.",   "The second color making up the ramp.",
            "The third color making up the ramp.",   "The fourth color making up the ramp.",
            "The fifth color making up the ramp.",   "The sixth color making up the ramp.",
            "The seventh color making up the ramp.", "The eigth color making up the ramp."};

        constexpr const char* IMAGE_GROUP = "Image generator";
        constexpr const char* TRANSFORM_GROUP = "Transform properties";
        constexpr const char* NOISE_GROUP = "Noise properties";
        constexpr const char* OCEAN_GROUP = "Ocean properties";

        // What the ocean's value and slope bodies both start with: the coordinate scaled and the
        // octaves' first frequency, choppiness and amplitude.
        void AppendOceanSetup(std::string& text)
        {
            // h gathers the octaves' sum and d holds one octave's value. Changes to how uv is
            // scaled here have to be repeated for uvSlope in AppendOceanSlopeBody, or the slope no
            // longer belongs to the value.
            text += "    vec2 uv = uvw.xy;\r\n"
                    "    float d, h = 0.0f, amp = 1.0f;\r\n"
                    "    float freq = OceanParams.x;\r\n"
                    "    float choppy = OceanParams.y;\r\n"
                    "    float time = OceanParams.z;\r\n"
                    "    uv *= OceanParams.w;\r\n"
                    "    uv.x *= 0.75f;\r\n";
        }

        // Appends the formatted text; the callers' texts are short.
        template <typename... Args>
        void AppendFormat(std::string& text, const char* format, Args... args)
        {
            char line[256];
            // snprintf returns the length the whole text would have had, which can exceed the
            // buffer. The min below then keeps the 255 characters really written, and a negative
            // result, an encoding error, appends nothing.
            const int length = std::snprintf(line, sizeof(line), format, args...);
            if (length > 0)
                text.append(line, std::min(size_t(length), sizeof(line) - 1));
        }

        // Carries an integer through a float slot without changing its bits, for the snippet to
        // recover with floatBitsToUint. A plain conversion would turn 1 into 1.0f, whose bits read
        // back as 0x3F800000.
        float BitsFloat(uint bits)
        {
            float value;
            std::memcpy(&value, &bits, sizeof(value));
            return value;
        }

        // Pairs a property name with its member, so that a constructor can register a run of
        // floats in one loop.
        struct FloatMember
        {
            const char* m_name;
            float* m_member;
        };

        // The timeline's frame in seconds.
        double TimelineSeconds(const APIBase& api)
        {
            // Runs at 24 frames to the second and divides as double: frame 36 gives 1.5 seconds,
            // not a truncated 1.
            return api.m_frame / 24.0;
        }
    }

    // ---- Colour ramp ----

    ColorRampGeneratorNode::ColorRampGeneratorNode() : GeneratorNodeBase(&TypeRecordOf<ColorRampGeneratorNode>())
    {
        m_displayName = "Color ramp";
        // Sets all four channel bits, so alpha is blended too; the base default of 7 leaves the
        // fourth bit clear.
        m_blendChannels = 15;
        for (glm::vec4& color : m_colors)
            color = glm::vec4(1.0f);
        registerProperty("m_colorCount", &m_colorCount);
        // The node itself goes along as the editor's data, because a new count also has to show or
        // hide colour properties, which the bare integer cannot do.
        describe("m_colorCount", "The number of colors making up the ramp.", nullptr, &Internal::EditColorRamp, this);
        for (uint k = 0; k < MAX_COLOR_COUNT; ++k)
        {
            registerProperty(COLOR_NAMES[k], &m_colors[k]);
            describe(COLOR_NAMES[k], COLOR_HELP[k], nullptr, &Internal::EditColorAlpha);
            // Colours past the count are registered all the same, so that setColorCount only has
            // to flip a flag when the ramp grows.
            if (k >= m_colorCount)
                setPropertyFlags(COLOR_NAMES[k], PROPERTY_FLAG_HIDDEN);
        }
    }

    ColorRampGeneratorNode::~ColorRampGeneratorNode()
    {
        m_source.clear();
        m_source.shrink_to_fit();
    }

    // Writes the ramp as nested conditionals over equal segments of uvw.x. Three colours make two
    // segments: below 1/2 the text mixes Color0 and Color1 by 2 * (x - 0/2), otherwise Color1 and
    // Color2 by 2 * (x - 1/2). At x = 0.75 that is an even mix of Color1 and Color2.
    void ColorRampGeneratorNode::AppendRampBody(std::string& text, uint colorCount)
    {
        if (colorCount == 1)
        {
            text += "    result = Color0;\r\n";
            return;
        }
        if (colorCount == 2)
        {
            text += "    result = mix(Color0, Color1, uvw.x);\r\n";
            return;
        }
        // Nothing is appended for 0 or for more than eight, so "result" keeps the incoming colour
        // that the snippet header gave it.
        if (colorCount < 3 || colorCount > MAX_COLOR_COUNT)
            return;
        const uint segments = colorCount - 1;
        text += "    result = (";
        // Stops one segment short, as the last one is the final else branch and needs no test. For
        // four colours the tests are x < 1/3 and x < 2/3.
        for (uint k = 0; k + 1 < segments; ++k)
            AppendFormat(text, "uvw.x < %u.0f / %u.0f ? mix(Color%u, Color%u, %u.0f * (uvw.x - %u.0f / %u.0f)) : ", k + 1,
                         segments, k, k + 1, segments, k, segments);
        // Having no upper test, this branch also takes x above 1, where mix extrapolates past the
        // last colour instead of stopping at it.
        AppendFormat(text, "mix(Color%u, Color%u, %u.0f * (uvw.x - %u.0f / %u.0f)));\r\n", segments - 1, segments,
                     segments, segments - 1, segments);
    }

    // Changes the count and keeps the visible properties in step with it. Going from 2 to 4 shows
    // colours 2 and 3; going from 4 to 2 hides them again. When the count does not change, neither
    // loop runs. The snippet is left to the next update, which notices the different count.
    void ColorRampGeneratorNode::setColorCount(uint count)
    {
        const uint next = std::clamp(count, 1u, MAX_COLOR_COUNT);
        // A count read from a file may lie past the eight colours.
        const uint previous = std::min(m_colorCount, MAX_COLOR_COUNT);
        for (uint k = previous; k < next; ++k)
            clearPropertyFlags(COLOR_NAMES[k], PROPERTY_FLAG_HIDDEN);
        for (uint k = next; k < previous; ++k)
        {
            setPropertyFlags(COLOR_NAMES[k], PROPERTY_FLAG_HIDDEN);
            // A colour that leaves the ramp also loses its keyframed and modified marks, while its
            // value stays in m_colors and returns when the ramp grows again.
            clearPropertyFlags(COLOR_NAMES[k], PROPERTY_FLAG_KEYFRAMED | PROPERTY_FLAG_MODIFIED);
        }
        m_colorCount = next;
    }

    void ColorRampGeneratorNode::update(APIBase&)
    {
        writeParameters();
        // Counts past the eight colours, which only a damaged file gives, count as eight.
        const uint count = std::min(m_colorCount, MAX_COLOR_COUNT);
        // Only the count shapes the text and the table, so a changed colour skips this block and
        // costs just the writes below.
        if (count != m_builtColorCount)
        {
            const uint expected = m_baseParameterCount + count;
            // Returning before m_builtColorCount is set leaves the counts different, so the next
            // update tries the resize again.
            if (m_parameters.resize(expected) != ERROR_CODE_NONE || m_parameters.m_count != expected)
                return;
            // Every own entry is named and typed anew after a resize, not just the added ones.
            // This has to precede the snippet build, whose body refers to the entries by these
            // names.
            for (uint k = 0; k < count; ++k)
            {
                BindingEntry& entry = m_parameters.m_entries[m_baseParameterCount + k];
                Procedurals::Internal::SetBindingName(entry, COLOR_PARAMETER_NAMES[k]);
                entry.m_kind = Procedurals::Internal::BINDING_KIND_VECTOR;
            }
            std::string body;
            AppendRampBody(body, count);
            buildSnippet(m_source, body.c_str());
            // Recorded whether or not the shader could be made, so text that fails is reported
            // once per change of count instead of on every update.
            m_builtColorCount = count;
        }
        // Goes by the built count, the one the table was sized for.
        for (uint k = 0; k < m_builtColorCount; ++k)
            if (BindingEntry* entry = getOwnParameter(k))
                Procedurals::Internal::SetBindingVector(*entry, m_colors[k]);
    }

    // ---- Colour ----

    ColorGeneratorNode::ColorGeneratorNode() : GeneratorNodeBase(&TypeRecordOf<ColorGeneratorNode>())
    {
        static const char* const NAMES[] = {"Color"};
        m_displayName = "Color generator";
        m_blendChannels = 15;
        registerProperty("m_color", &m_color);
        describe("m_color", nullptr, nullptr, &Internal::EditColorPicker4);
        allocateOwnParameters(NAMES, 1, Procedurals::Internal::BINDING_KIND_VECTOR);
        std::string source;
        // The text never depends on a member, so it is built just once and its buffer can be
        // local. "Color" is the entry name given above.
        buildSnippet(source, "    result = Color;\r\n");
    }

    void ColorGeneratorNode::update(APIBase&)
    {
        writeParameters();
        // The constructor does not check whether its entry could be added; the null test here
        // covers that case.
        if (BindingEntry* entry = getOwnParameter(0))
            Procedurals::Internal::SetBindingVector(*entry, m_color);
    }

    // ---- Constant ----

    ConstantGeneratorNode::ConstantGeneratorNode() : GeneratorNodeBase(&TypeRecordOf<ConstantGeneratorNode>())
    {
        static const char* const NAMES[] = {"Constant"};
        m_displayName = "Constant generator";
        RegisterBounded(*this, "m_constant, 0.0f, 1.0f", &m_constant, 0.0f, 1.0f);
        // A single number suffices here: the body spreads it over all four components with
        // vec4(Constant), and the blend channels then decide which of them reach the colour.
        allocateOwnParameters(NAMES, 1, Procedurals::Internal::BINDING_KIND_NUMBER);
        std::string source;
        buildSnippet(source, "    result = vec4(Constant);\r\n");
    }

    void ConstantGeneratorNode::update(APIBase&)
    {
        writeParameters();
        // Applies the property's bounds once more, so a member set to 1.7 by some other path than
        // its editor still reaches the snippet as 1.0.
        if (BindingEntry* entry = getOwnParameter(0))
            Procedurals::Internal::SetBindingFloat(*entry, std::clamp(m_constant, 0.0f, 1.0f));
    }

    // ---- Image ----

    const char* const ImageBasedGeneratorNode::BODY =
        "    vec2 uv = vec2(0.0f);\r\n"
        "    vec3 p = (mat4(vec4(Transform1.xyz, 0.0f), vec4(Transform2.xyz, 0.0f), vec4(Transform3.xyz, 0.0f),\r\n"
        "                   vec4(Transform1.w, Transform2.w, Transform3.w, 1.0f)) * vec4(uvw, 1.0f)).xyz;\r\n"
        "    switch(floatBitsToUint(Image.w))\r\n"
        "    {\r\n"
        "    case 0:     /* MODE_XY */\r\n"
        "        uv = p.xy;\r\n"
        "        break;\r\n"
        "    case 1:     /* MODE_XZ */\r\n"
        "        uv = p.xz;\r\n"
        "        break;\r\n"
        "    case 2:     /* MODE_YZ */\r\n"
        "        uv = p.yz;\r\n"
        "        break;\r\n"
        "    }\r\n"
        "    switch(floatBitsToUint(Image.y))\r\n"
        "    {\r\n"
        "    case 0:     /* WRAP_MODE_CLAMP */\r\n"
        "        uv.x = clamp(uv.x, 0.0f, 1.0f);\r\n"
        "        break;\r\n"
        "    case 1:     /* WRAP_MODE_REPEAT */\r\n"
        "        break;\r\n"
        "    case 2:     /* WRAP_MODE_MIRROR */\r\n"
        "        {\r\n"
        "            const uint r = (uint(abs(floor(uv.x))) & 0x1u);\r\n"
        "            uv.x = fract(uv.x) * (r != 0 ? -1.0f : 1.0f);\r\n"
        "        }\r\n"
        "        break;\r\n"
        "    }\r\n"
        "    switch(floatBitsToUint(Image.z))\r\n"
        "    {\r\n"
        "    case 0:     /* WRAP_MODE_CLAMP */\r\n"
        "        uv.y = clamp(uv.y, 0.0f, 1.0f);\r\n"
        "        break;\r\n"
        "    case 1:     /* WRAP_MODE_REPEAT */\r\n"
        "        break;\r\n"
        "    case 2:     /* WRAP_MODE_MIRROR */\r\n"
        "        {\r\n"
        "            const uint r = (uint(abs(floor(uv.y))) & 0x1u);\r\n"
        "            uv.y = fract(uv.y) * (r != 0 ? -1.0f : 1.0f);\r\n"
        "        }\r\n"
        "        break;\r\n"
        "    }\r\n"
        "    const float spriteIndex = SpriteSheet.x;\r\n"
        "    const uvec2 spriteSheet = floatBitsToUint(SpriteSheet.yz);\r\n"
        "    const uint spriteIndexLo = uint(floor(spriteIndex));\r\n"
        "    const uint spriteIndexHi = uint(ceil(spriteIndex));\r\n"
        "    const uvec2 spriteLo = uvec2(spriteIndexLo % spriteSheet.x, spriteSheet.y - spriteIndexLo / spriteSheet.x);\r\n"
        "    const uvec2 spriteHi = uvec2(spriteIndexHi % spriteSheet.x, spriteSheet.y - spriteIndexHi / spriteSheet.x);\r\n"
        "    const vec2 uvLo = (uv + spriteLo) / spriteSheet;\r\n"
        "    const vec2 uvHi = (uv + spriteHi) / spriteSheet;\r\n"
        "    result = mix(Sample(floatBitsToUint(Image.x), uvLo), Sample(floatBitsToUint(Image.x), uvHi), "
        "fract(spriteIndex));\r\n";

    ImageBasedGeneratorNode::ImageBasedGeneratorNode() : GeneratorNodeBase(&TypeRecordOf<ImageBasedGeneratorNode>())
    {
        // The order is what update relies on: own entry 0 is "Image", 1 is "SpriteSheet" and 2 to
        // 4 are the transform. BODY reads them by the same names.
        static const char* const NAMES[] = {"Image", "SpriteSheet", "Transform1", "Transform2", "Transform3"};
        m_displayName = "Image generator";
        m_blendChannels = 15;
        registerProperty("m_texture", &m_texture);
        describe("m_texture", "The texture to be used as image.");
        registerProperty("m_imageMode", &m_imageMode);
        describe("m_imageMode", nullptr, IMAGE_GROUP, &Internal::EditImageMode);
        registerProperty("m_wrapModeX", &m_wrapModeX);
        describe("m_wrapModeX", nullptr, IMAGE_GROUP, &Internal::EditWrapMode);
        registerProperty("m_wrapModeY", &m_wrapModeY);
        describe("m_wrapModeY", nullptr, IMAGE_GROUP, &Internal::EditWrapMode);
        registerProperty("m_spriteSheetIndex", &m_spriteSheetIndex);
        describe("m_spriteSheetIndex", nullptr, IMAGE_GROUP);
        registerProperty("m_spriteSheetDims", &m_spriteSheetDims);
        describe("m_spriteSheetDims", nullptr, IMAGE_GROUP);
        registerProperty("m_translate", &m_translate);
        describe("m_translate", "The amount of translation for this generator node.", TRANSFORM_GROUP);
        registerProperty("m_rotate", &m_rotate);
        describe("m_rotate", "The amount of rotation (in degrees) to be applied.", TRANSFORM_GROUP);
        registerProperty("m_scale", &m_scale);
        describe("m_scale", "The amount of scaling for this generator node.", TRANSFORM_GROUP);
        allocateOwnParameters(NAMES, 5, Procedurals::Internal::BINDING_KIND_VECTOR);
        std::string source;
        // One build serves all settings, since BODY switches on the plane and wrap modes at run
        // time, from values that update writes.
        buildSnippet(source, BODY);
    }

    ImageBasedGeneratorNode::~ImageBasedGeneratorNode()
    {
        m_texture.clear();
    }

    // Turns a position within the whole sheet into a sprite number; the integer part of index is
    // dropped, so the animation repeats at each whole number. With 4 columns and 2 rows, 0.25
    // gives sprite 2, and 1.25 does as well. A fractional sprite number such as 2.5 makes BODY mix
    // sprites 2 and 3 evenly. The fourth component is left alone.
    void ImageBasedGeneratorNode::WriteSpriteSheet(BindingEntry& entry, float index, const glm::vec2& dims)
    {
        // Truncated like the integers they become; NaN and anything below one count as one.
        const uint columns = dims.x >= 1.0f ? uint(std::min(dims.x, 65535.0f)) : 1u;
        // At least one, as BODY divides by both dimensions. The cap at 65535 keeps columns * rows
        // within 32 bits.
        const uint rows = dims.y >= 1.0f ? uint(std::min(dims.y, 65535.0f)) : 1u;
        float phase = std::fmod(index, 1.0f);
        // fmod keeps the sign of its first argument: -0.25 stays -0.25 and becomes 0.75 here,
        // which is sprite 6 of 8.
        if (phase < 0.0f)
            phase += 1.0f;
        const float sprites = float(columns * rows);
        // Holds the last sprite instead of blending it towards one past the end: with 8 sprites, a
        // phase of 0.95 gives 7.6 and is cut to 7. It also catches a tiny negative phase that
        // rounds up to exactly 1.
        entry.m_value[0] = std::min(sprites * phase, sprites - 1.0f);
        entry.m_value[1] = BitsFloat(columns);
        entry.m_value[2] = BitsFloat(rows);
    }

    // Fills three consecutive entries with the matrix that BODY applies to the coordinate. Because
    // it moves the coordinate and not the image, the components go in reversed: translation and
    // rotation negated, scale as its reciprocal. A scale of 2 alone halves the coordinate, so the
    // image appears twice as large.
    void ImageBasedGeneratorNode::WriteTransform(BindingEntry* entries, const glm::vec3& translate,
                                                 const glm::vec3& rotate, const glm::vec3& scale)
    {
        glm::vec3 inverseScale;
        for (int i = 0; i < 3; ++i)
        {
            // Keeps the reciprocal finite and its sign right: -0.5 gives -2, and a scale of 0
            // counts as 1e-6 and gives a million. Negative zero is treated as positive.
            const float magnitude = std::max(std::fabs(scale[i]), 1e-6f);
            inverseScale[i] = 1.0f / (std::signbit(scale[i]) && scale[i] != 0.0f ? -magnitude : magnitude);
        }
        const glm::mat4 matrix = RecomposeMatrixFromComponents(-translate, -rotate, inverseScale);
        const float* m = glm::value_ptr(matrix);
        // glm stores columns one after another, so m[0] to m[2] start the first column and m[12]
        // to m[14] are the translation. Each entry takes one column and, in w, one translation
        // component; BODY puts them back and supplies the constant bottom row.
        Procedurals::Internal::SetBindingVector(entries[0], {m[0], m[1], m[2], m[12]});
        Procedurals::Internal::SetBindingVector(entries[1], {m[4], m[5], m[6], m[13]});
        Procedurals::Internal::SetBindingVector(entries[2], {m[8], m[9], m[10], m[14]});
    }

    void ImageBasedGeneratorNode::update(APIBase& api)
    {
        writeParameters();
        BindingEntry* image = getOwnParameter(0);
        // Entry 4 is the last of the five, so if it exists the ones between do too, and the
        // dereferences below need no test of their own.
        if (!image || !getOwnParameter(4))
            return;
        // Only a texturing entity node exposes a texture.
        const Texture* texture = GetLinkedTexture(api, m_texture).resolve();
        // With no texture linked, or one that does not resolve, the snippet still runs and is
        // handed this marker as its index.
        const uint textureIndex = texture ? texture->m_arrayLocation : Texture::NO_ARRAY_LOCATION;
        // Four integers as bits, in the order BODY reads them: x the texture, y and z the wrap
        // modes, w the plane. A plane value above 2 matches no case there and leaves uv at zero,
        // so the whole domain samples a single point.
        image->m_value[0] = BitsFloat(textureIndex);
        image->m_value[1] = BitsFloat(m_wrapModeX);
        image->m_value[2] = BitsFloat(m_wrapModeY);
        image->m_value[3] = BitsFloat(m_imageMode);
        WriteSpriteSheet(*getOwnParameter(1), m_spriteSheetIndex, m_spriteSheetDims);
        WriteTransform(getOwnParameter(2), m_translate, m_rotate, m_scale);
    }

    // ---- Noise ----

    NoiseGeneratorNode::NoiseGeneratorNode() : GeneratorNodeBase(&TypeRecordOf<NoiseGeneratorNode>())
    {
        static const char* const NAMES[] = {"NoiseParams"};
        m_displayName = "Noise generator";
        registerProperty("m_noiseType", &m_noiseType);
        describe("m_noiseType", nullptr, NOISE_GROUP, &Internal::EditNoiseType);
        const FloatMember floats[] = {{"m_noiseFrequency", &m_noiseFrequency},
                                      {"m_noiseGain", &m_noiseGain},
                                      {"m_noiseLacunarity", &m_noiseLacunarity},
                                      {"m_noiseSpeed", &m_noiseSpeed}};
        for (auto [name, member] : floats)
        {
            registerProperty(name, member);
            describe(name, nullptr, NOISE_GROUP);
        }
        registerProperty("m_numOctaves", &m_numOctaves);
        describe("m_numOctaves", nullptr, NOISE_GROUP, &Internal::EditOctaveCount);
        // Only the entry is made here. The snippet depends on the octave count, which may still
        // change before the first update, so update builds it.
        allocateOwnParameters(NAMES, 1, Procedurals::Internal::BINDING_KIND_VECTOR);
    }

    NoiseGeneratorNode::~NoiseGeneratorNode()
    {
        m_source.clear();
        m_source.shrink_to_fit();
    }

    // Writes the octaves out one after another and ends with their weighted mean: tmp.x sums the
    // weighted noise and tmp.y the weights. With a gain of 0.5 and three octaves the weights are
    // 1, 0.5 and 0.25, so the sum is divided by 1.75. NoiseParams holds the frequency, time, gain
    // and lacunarity, in that order.
    void NoiseGeneratorNode::AppendNoiseBody(std::string& text, uint octaveCount)
    {
        // Without octaves both sums would stay 0 and the final division would be 0 / 0.
        if (octaveCount == 0)
        {
            text += "    result = vec4(0.0f);\r\n";
            return;
        }
        text += "    vec2 tmp = vec2(0.0f);\r\n"
                "    float amplitude = 1.0f;\r\n"
                "    float frequency = NoiseParams.x;\r\n";
        for (uint i = 0; i < octaveCount; ++i)
            text += "    tmp += amplitude * vec2(Perlin4D(vec4(frequency * uvw, NoiseParams.y)), 1.0f);\r\n"
                    "    amplitude *= NoiseParams.z;\r\n"
                    "    frequency *= NoiseParams.w;\r\n";
        text += "    result = vec4(tmp.x / tmp.y);\r\n";
    }

    // Builds the same value as AppendNoiseBody, with its slope beside it. The amplitude and
    // frequency steps have to match that method's line for line, or a surface and the normals
    // taken from its slope would drift apart.
    void NoiseGeneratorNode::AppendNoiseSlopeBody(std::string& text, uint octaveCount)
    {
        if (octaveCount == 0)
        {
            text += "    result = vec4(0.0f);\r\n"
                    "    resultSlope = mat2x4(0.0f);\r\n";
            return;
        }
        // The octaves' weighted mean, its slope the same mean of theirs: the noise's gradient
        // along uvw, scaled by the octave's frequency, taken along the two directions.
        text += "    vec2 tmp = vec2(0.0f);\r\n"
                "    vec2 tmpSlope = vec2(0.0f);\r\n"
                "    vec4 gradient;\r\n"
                "    float amplitude = 1.0f;\r\n"
                "    float frequency = NoiseParams.x;\r\n";
        // A vec3 times the mat2x3 uvwSlope gives one dot product for each column, which is the
        // change along each of the two directions. The slope has to be added before frequency
        // moves on to the next octave.
        for (uint i = 0; i < octaveCount; ++i)
            text += "    tmp += amplitude * vec2(Perlin4DSlope(vec4(frequency * uvw, NoiseParams.y), gradient), 1.0f);\r\n"
                    "    tmpSlope += (amplitude * frequency * gradient.xyz) * uvwSlope;\r\n"
                    "    amplitude *= NoiseParams.z;\r\n"
                    "    frequency *= NoiseParams.w;\r\n";
        // tmp.y does not depend on the coordinate, so dividing the summed slopes by it completes
        // the derivative.
        text += "    result = vec4(tmp.x / tmp.y);\r\n"
                "    resultSlope = mat2x4(vec4(tmpSlope.x / tmp.y), vec4(tmpSlope.y / tmp.y));\r\n";
    }

    void NoiseGeneratorNode::update(APIBase& api)
    {
        // Limits the text and not the member: a stored 20 builds eight octaves and still reads 20
        // in the node.
        const uint octaves = std::min(m_numOctaves, MAX_OCTAVE_COUNT);
        if (m_noiseType != m_builtNoiseType || octaves != m_builtOctaveCount)
        {
            // Both snippets come from the same octave count and are replaced together, so the
            // value and the slope version always describe the same noise.
            std::string body;
            AppendNoiseBody(body, octaves);
            buildSnippet(m_source, body.c_str());
            std::string slopeBody;
            AppendNoiseSlopeBody(slopeBody, octaves);
            std::string slopeSource;
            buildSlopeSnippet(slopeSource, slopeBody.c_str());
            // Set after both builds, even if one was reported as failed; the same settings are
            // then not compiled again on each update.
            m_builtNoiseType = m_noiseType;
            m_builtOctaveCount = octaves;
        }
        writeParameters();
        // The order has to match NoiseParams.x to .w in the bodies. Time is worked out in double
        // and narrowed last, which keeps late frames precise: a speed of 1 at frame 48 gives 1 *
        // 0.5 * 2 = 1.
        if (BindingEntry* entry = getOwnParameter(0))
            Procedurals::Internal::SetBindingVector(
                *entry, {m_noiseFrequency, float(double(m_noiseSpeed) * 0.5 * TimelineSeconds(api)), m_noiseGain,
                         m_noiseLacunarity});
    }

    // ---- Ocean ----

    const char* const OceanGeneratorNode::PROLOGUE =
        "#ifndef OCEAN_GENERATOR_H\r\n"
        "#define OCEAN_GENERATOR_H\r\n"
        "\r\n"
        "float sea_hash(in vec2 p)\r\n"
        "{\r\n"
        "    return fract(sin(dot(p, vec2(127.1f, 311.7f))) * 43758.5453123f);\r\n"
        "}\r\n"
        "\r\n"
        "float sea_noise(in vec2 p)\r\n"
        "{\r\n"
        "    const vec2 i = floor(p);\r\n"
        "    const vec2 f = fract(p);\r\n"
        "    const vec2 u = f * f * (3.0f - 2.0f * f);\r\n"
        "    return -1.0f + 2.0f * mix(mix(sea_hash(i + vec2(0.0f, 0.0f)), sea_hash(i + vec2(1.0f, 0.0f)), u.x),\r\n"
        "                              mix(sea_hash(i + vec2(0.0f, 1.0f)), sea_hash(i + vec2(1.0f, 1.0f)), u.x), u.y);\r\n"
        "}\r\n"
        "\r\n"
        "float sea_octave(in vec2 uv, in float choppy)\r\n"
        "{\r\n"
        "    uv += sea_noise(uv);\r\n"
        "    vec2 wv = 1.0f - abs(sin(uv));\r\n"
        "    const vec2 swv = abs(cos(uv));\r\n"
        "    wv = mix(wv, swv, wv);\r\n"
        "    return pow(1.0f - pow(wv.x * wv.y, 0.65f), choppy);\r\n"
        "}\r\n"
        "\r\n"
        "const mat2 sea_octave_m = mat2(1.6f, 1.2f, -1.2f, 1.6f);\r\n"
        "\r\n"
        "#endif /* OCEAN_GENERATOR_H */\r\n"
        "\r\n";

    // The octave's slope along its own coordinates. The noise moves both coordinates by one
    // value, so its gradient joins each's; the crests' powers are differentiated through their
    // values, and where a power's base is 0 (a slope no finite difference has either) the
    // factor is left at 0.
    const char* const OceanGeneratorNode::SLOPE_PROLOGUE =
        "#ifndef OCEAN_GENERATOR_SLOPE_H\r\n"
        "#define OCEAN_GENERATOR_SLOPE_H\r\n"
        "\r\n"
        "float sea_noise_slope(in vec2 p, out vec2 gradient)\r\n"
        "{\r\n"
        "    const vec2 i = floor(p);\r\n"
        "    const vec2 f = fract(p);\r\n"
        "    const vec2 u = f * f * (3.0f - 2.0f * f);\r\n"
        "    const vec2 uSlope = 6.0f * f * (1.0f - f);\r\n"
        "    const float a = sea_hash(i + vec2(0.0f, 0.0f));\r\n"
        "    const float b = sea_hash(i + vec2(1.0f, 0.0f));\r\n"
        "    const float c = sea_hash(i + vec2(0.0f, 1.0f));\r\n"
        "    const float d = sea_hash(i + vec2(1.0f, 1.0f));\r\n"
        "    const float bottom = mix(a, b, u.x);\r\n"
        "    const float top = mix(c, d, u.x);\r\n"
        "    gradient = 2.0f * vec2(mix(b - a, d - c, u.y) * uSlope.x, (top - bottom) * uSlope.y);\r\n"
        "    return -1.0f + 2.0f * mix(bottom, top, u.y);\r\n"
        "}\r\n"
        "\r\n"
        "float sea_octave_slope(in vec2 uv, in float choppy, out vec2 gradient)\r\n"
        "{\r\n"
        "    vec2 noiseGradient;\r\n"
        "    uv += sea_noise_slope(uv, noiseGradient);\r\n"
        "    const vec2 s = sin(uv);\r\n"
        "    const vec2 c = cos(uv);\r\n"
        "    vec2 wv = 1.0f - abs(s);\r\n"
        "    const vec2 swv = abs(c);\r\n"
        "    const vec2 wvSlope = -sign(s) * c;\r\n"
        "    const vec2 swvSlope = -sign(c) * s;\r\n"
        "    const vec2 mixedSlope = wvSlope * (1.0f + swv - 2.0f * wv) + swvSlope * wv;\r\n"
        "    wv = mix(wv, swv, wv);\r\n"
        "    const float x = wv.x * wv.y;\r\n"
        "    const float y = pow(x, 0.65f);\r\n"
        "    const float base = 1.0f - y;\r\n"
        "    const float r = pow(base, choppy);\r\n"
        "    const float rx = (base > 0.0f ? -choppy * r / base : 0.0f) * (x > 0.0f ? 0.65f * y / x : 0.0f);\r\n"
        "    const vec2 local = rx * vec2(mixedSlope.x * wv.y, wv.x * mixedSlope.y);\r\n"
        "    gradient = local + (local.x + local.y) * noiseGradient;\r\n"
        "    return r;\r\n"
        "}\r\n"
        "\r\n"
        "#endif /* OCEAN_GENERATOR_SLOPE_H */\r\n"
        "\r\n";

    OceanGeneratorNode::OceanGeneratorNode() : GeneratorNodeBase(&TypeRecordOf<OceanGeneratorNode>())
    {
        static const char* const NAMES[] = {"OceanParams"};
        m_displayName = "Ocean generator";
        const FloatMember floats[] = {{"m_seaFrequency", &m_seaFrequency},
                                      {"m_seaChoppiness", &m_seaChoppiness},
                                      {"m_seaOffset", &m_seaOffset},
                                      {"m_seaScale", &m_seaScale},
                                      {"m_seaSpeed", &m_seaSpeed}};
        for (auto [name, member] : floats)
        {
            registerProperty(name, member);
            describe(name, nullptr, OCEAN_GROUP);
        }
        registerProperty("m_seaOctaves", &m_seaOctaves);
        describe("m_seaOctaves", nullptr, OCEAN_GROUP, &Internal::EditOctaveCount);
        // One vector holds all five floats, because update folds the offset and the speed into a
        // single time. The octave count is not in it, as it shapes the text instead.
        allocateOwnParameters(NAMES, 1, Procedurals::Internal::BINDING_KIND_VECTOR);
    }

    OceanGeneratorNode::~OceanGeneratorNode()
    {
        m_source.clear();
        m_source.shrink_to_fit();
    }

    // Writes a sum of octaves, each made of two waves that travel in opposite directions with
    // time. The weights fall as 1, 0.22, 0.0484, while choppy moves a fifth of the way to 1 at
    // each step, from 4 to 3.4 to 2.92. Unlike the noise, the sum is not divided by its weights.
    // With no octaves the height stays at 0.
    void OceanGeneratorNode::AppendOceanBody(std::string& text, uint octaveCount)
    {
        AppendOceanSetup(text);
        // The octaves written out one after another: llvmpipe keeps a loop of them a loop, and
        // runs the unrolled steps about a quarter faster.
        for (uint i = 0; i < octaveCount; ++i)
            text += "    d = sea_octave((uv + time) * freq, choppy);\r\n"
                    "    d += sea_octave((uv - time) * freq, choppy);\r\n"
                    "    h += d * amp;\r\n"
                    "    uv *= sea_octave_m;\r\n"
                    "    freq *= 1.9f;\r\n"
                    "    amp *= 0.22f;\r\n"
                    "    choppy = mix(choppy, 1.0f, 0.2f);\r\n";
        text += "    result = vec4(h);\r\n";
    }

    // Repeats the steps of AppendOceanBody and carries the derivative along, so any change to the
    // octave steps there has to be made here as well.
    void OceanGeneratorNode::AppendOceanSlopeBody(std::string& text, uint octaveCount)
    {
        // uvSlope's columns: how uv moves along the two directions; an octave's gradient along
        // its own coordinates is taken along them through the scales and the octaves' turns.
        AppendOceanSetup(text);
        // Only x and y of the incoming slope matter, since the height ignores uvw.z. The columns
        // get the same scales that AppendOceanSetup gives uv.
        text += "    mat2 uvSlope = mat2(uvwSlope[0].xy, uvwSlope[1].xy) * OceanParams.w;\r\n"
                "    uvSlope[0].x *= 0.75f;\r\n"
                "    uvSlope[1].x *= 0.75f;\r\n"
                "    vec2 gradient, dSlope, hSlope = vec2(0.0f);\r\n";
        // The second call overwrites "gradient", so the first one's is saved in dSlope beforehand.
        // hSlope is added to while uvSlope, freq and amp still belong to this octave; freq enters
        // because the wave is sampled at uv * freq, and the time shift has no slope. Each column
        // of uvSlope is then multiplied from the left, just as uv is, so it follows the same turn.
        for (uint i = 0; i < octaveCount; ++i)
            text += "    d = sea_octave_slope((uv + time) * freq, choppy, gradient);\r\n"
                    "    dSlope = gradient;\r\n"
                    "    d += sea_octave_slope((uv - time) * freq, choppy, gradient);\r\n"
                    "    dSlope += gradient;\r\n"
                    "    h += d * amp;\r\n"
                    "    hSlope += (dSlope * (freq * amp)) * uvSlope;\r\n"
                    "    uv *= sea_octave_m;\r\n"
                    "    uvSlope = mat2(uvSlope[0] * sea_octave_m, uvSlope[1] * sea_octave_m);\r\n"
                    "    freq *= 1.9f;\r\n"
                    "    amp *= 0.22f;\r\n"
                    "    choppy = mix(choppy, 1.0f, 0.2f);\r\n";
        // The height fills all four components, so each row of the slope gets the same number:
        // hSlope.x for the first direction and hSlope.y for the second.
        text += "    result = vec4(h);\r\n"
                "    resultSlope = mat2x4(vec4(hSlope.x), vec4(hSlope.y));\r\n";
    }

    void OceanGeneratorNode::update(APIBase& api)
    {
        const uint octaves = std::min(m_seaOctaves, MAX_OCTAVE_COUNT);
        // Frequency, choppiness, time and scale reach the snippet through the table, so the octave
        // count alone decides whether the text is rebuilt.
        if (octaves != m_builtOctaveCount)
        {
            std::string body;
            AppendOceanBody(body, octaves);
            buildSnippet(m_source, body.c_str(), PROLOGUE);
            std::string slopeBody;
            AppendOceanSlopeBody(slopeBody, octaves);
            // The slope functions call sea_hash and the octaves use sea_octave_m, both defined in
            // PROLOGUE, so it has to come first. Each part has its own include guard, which lets
            // several ocean snippets share one shader without defining the functions twice.
            const std::string prologue = std::string(PROLOGUE) + SLOPE_PROLOGUE;
            std::string slopeSource;
            buildSlopeSnippet(slopeSource, slopeBody.c_str(), prologue.c_str());
            m_builtOctaveCount = octaves;
        }
        writeParameters();
        // Matches the order in which AppendOceanSetup reads OceanParams. Frequency and scale are
        // converted from the units of the properties: 1.6 becomes 0.16 and a scale of 0.5 becomes
        // 5. Time at frame 48 with speed 0.8 and offset 1 is 2 * 0.8 + 1 = 2.6.
        if (BindingEntry* entry = getOwnParameter(0))
            Procedurals::Internal::SetBindingVector(
                *entry, {m_seaFrequency * 0.1f, m_seaChoppiness,
                         float(TimelineSeconds(api) * double(m_seaSpeed) + double(m_seaOffset)), m_seaScale * 10.0f});
    }

    // ---- Code ----

    const char* const CodeGeneratorNode::DEFAULT_SOURCE =
        "vec4 main(vec3 uvw)\r\n{\r\n\tvec3 col = vec3(1.0);\r\n\tcol *= distance(uvw, vec3(0.5));\r\n\tcol = clamp(1.0 - "
        "col * 1.5, 0.0, 1.0);\r\n\tcol *= 0.5 * sin(col * 15.0) + 0.5;\r\n\treturn vec4(col, 1.0);\r\n}\r\n";

    const char* const CodeGeneratorNode::CODE_REFERENCE =
        "The shader for a code generator node must have the following kernel signature:\r\n\r\nvec4 main(vec3 "
        "uvw);\r\n\r\nWhere `uvw' are the normalized coordinates varying from 0 to 1 over the generated domain (either "
        "1D, i.e. color gradient, 2D, i.e. image, or 3D, i.e. volume).\r\n\r\nThese coordinates are typically used as "
        "input to some noise function, which is then returned as the generated color value.\r\n\r\nAlternatively, it "
        "is possible to select `RGB' as the input mode; the input 3-wide vector will then be the color generated by "
        "the stack of generators so far, so it can be tweaked.";

    CodeGeneratorNode::CodeGeneratorNode()
        : GeneratorNodeBase(&TypeRecordOf<CodeGeneratorNode>())
        , m_common(DEFAULT_SOURCE)
    {
        m_displayName = "Code generator";
        m_codeDescription = CODE_REFERENCE;
        registerProperty("m_shader", &m_shader);
        describe("m_shader", "The shader to be used for this node.");
        m_common.registerProperties(*this);
        // Adds the alpha bit to the base default, 7 | 8 = 15, because the user's function returns
        // all four components.
        m_blendChannels |= 8;
    }

    CodeGeneratorNode::~CodeGeneratorNode()
    {
        m_source.clear();
        m_source.shrink_to_fit();
        // m_userShader belongs to this class and is destroyed here; the base destructor releases
        // the snippets and the table.
        if (m_userShader.m_identifier != 0)
            m_userShader.destroy();
    }

    // Works in two stages: the user's text becomes m_userShader, and that shader's text, renamed,
    // becomes the prologue of m_code. The second stage runs only when the identifier of the first
    // has changed, so the order of the steps matters.
    void CodeGeneratorNode::update(APIBase& api)
    {
        m_common.updateShader(api, m_shader);
        // None while a bound asset's text has not been read.
        const std::string* text = m_common.getSource();
        // Without text there is no user shader; the identifier comparison further down then
        // decides whether the old snippet has to go as well.
        if (!text || text->empty())
            m_userShader.destroy();
        else if (const uint64 hash = HashString(text->c_str()); hash != m_failedSourceHash)
        {
            // Reached on each update unless this very text failed last time.
            if (const ErrorCode code = m_userShader.create(text->c_str(), "main"); code != ERROR_CODE_NONE)
            {
                LOG_MESSAGE("Failed to create shader object (0x%x: %s)", code, GetErrorString(code));
                m_userShader.destroy();
                // Remembers the text that failed, so that it is compiled and logged once and not
                // on every update. Edited text has another hash and is tried again, and a success
                // resets the memory to 0.
                m_failedSourceHash = hash;
            }
            else
                m_failedSourceHash = 0;
        }
        else
            m_userShader.destroy();

        // The base count marks where the node's own entries begin, so the four base entries in
        // front keep their places.
        m_common.writeParameters(m_parameters, m_baseParameterCount);

        // Compares with the shader the snippet was last made from. Equal identifiers mean the text
        // is unchanged, and m_code can stay as it is.
        if (m_userShader.m_identifier != m_builtShaderIdentifier)
        {
            if (m_userShader.m_identifier != 0)
            {
                // Makes the names differ from node to node, so that several code generators can
                // meet in one shader. Record 12 gives the guard _CODEGEN_12 and the function
                // _codegen_12; a node without a record uses the largest 32-bit value.
                const uint id = m_record ? uint(m_record->m_id) : 0xFFFFFFFFu;
                std::string prologue;
                AppendFormat(prologue, "#ifndef _CODEGEN_%u\r\n#define _CODEGEN_%u\r\n\r\n", id, id);
                // Placing the new name between m_head and m_tail renames the user's function,
                // which would otherwise clash with the snippet's own main. The user's text is
                // appended directly, since AppendFormat would cut it at 255 characters.
                prologue += m_userShader.m_head;
                AppendFormat(prologue, "_codegen_%u", id);
                prologue += m_userShader.m_tail;
                prologue += "\r\n#endif\r\n\r\n";
                // The call passes the uvw that the snippet header has already chosen by mode, so
                // the user's function receives either the coordinate or the incoming colour.
                std::string body = "    result = ";
                AppendFormat(body, "_codegen_%u", id);
                body += "(uvw);\r\n";
                buildSnippet(m_source, body.c_str(), prologue.c_str());
            }
            else if (m_code.m_identifier != 0)
                m_code.destroy();
            // Recorded on both paths, also when no shader is left, so the next update finds
            // nothing to do until the identifier changes again.
            m_builtShaderIdentifier = m_userShader.m_identifier;
        }
        writeParameters();
    }

    // ---- Registrations ----

    const NodeTypeRegistration<CodeGeneratorNode> g_codeGeneratorNodeRegistration;
    const NodeTypeRegistration<ColorGeneratorNode> g_colorGeneratorNodeRegistration;
    const NodeTypeRegistration<NoiseGeneratorNode> g_noiseGeneratorNodeRegistration;
    const NodeTypeRegistration<OceanGeneratorNode> g_oceanGeneratorNodeRegistration;
    const NodeTypeRegistration<ConstantGeneratorNode> g_constantGeneratorNodeRegistration;
    const NodeTypeRegistration<ColorRampGeneratorNode> g_colorRampGeneratorNodeRegistration;
    const NodeTypeRegistration<ImageBasedGeneratorNode> g_imageBasedGeneratorNodeRegistration;
    // Has to equal the number of registrations above. The extern is needed because a const at
    // namespace scope is otherwise private to its source file.
    extern const uint g_generatorNodeTypeCount = 7;
}

namespace Runtime::Internal
{
    bool EditImageMode(APIBase& api, void* value, void*)
    {
        // The labels follow the plane cases in BODY: 0 takes xy, 1 takes xz and 2 takes yz.
        static const char* const LABELS[ImageBasedGeneratorNode::MODE_COUNT] = {"XY", "XZ", "YZ"};
        return EditEnumeration(api, value, LABELS, ImageBasedGeneratorNode::MODE_COUNT, ImageBasedGeneratorNode::MODE_XY);
    }

    bool EditNoiseType(APIBase& api, void* value, void*)
    {
        // The array is sized by the enumeration, so a new noise type needs its label here in the
        // same position.
        static const char* const LABELS[NoiseGeneratorNode::NOISE_TYPE_COUNT] = {"FBM"};
        return EditEnumeration(api, value, LABELS, NoiseGeneratorNode::NOISE_TYPE_COUNT,
                               NoiseGeneratorNode::NOISE_TYPE_FBM);
    }

    namespace
    {
        // The integer input of the counts: true with the value clamped to 1..8 when the user
        // made it differ from the stored one.
        bool InputCount(const char* label, uint stored, uint& edited)
        {
            // ImGui edits a signed int, so a stored count above its range is capped first instead
            // of showing up as negative.
            int count = int(std::min(stored, 0x7FFFFFFFu));
            if (!ImGui::InputInt(label, &count, 1, 100))
                return false;
            // The 8 stands for both MAX_OCTAVE_COUNT and the ramp's eight colours, so raising
            // either limit means changing it too. Typing 0 gives 1 and typing 50 gives 8.
            edited = uint(std::clamp(count, 1, 8));
            // Typing 9 over a stored 8 is clamped back to 8 and so reports no change.
            return edited != stored;
        }
    }

    bool EditOctaveCount(APIBase&, void* value, void*)
    {
        uint& stored = *static_cast<uint*>(value);
        uint edited = stored;
        if (!InputCount("##OctaveCount", stored, edited))
            return false;
        // Written only after a real edit, so merely showing a count from a file that lies out of
        // range does not alter it.
        stored = edited;
        return true;
    }

    // Edits the count and draws a preview of the ramp under it. The constructor registers this
    // with the address of m_colorCount and the node, so value and node->m_colorCount are then the
    // same integer.
    bool EditColorRamp(APIBase&, void* value, void* userData)
    {
        uint& stored = *static_cast<uint*>(value);
        auto* node = static_cast<ColorRampGeneratorNode*>(userData);
        uint edited = stored;
        const bool changed = InputCount("##ColorCount", stored, edited);
        if (changed)
        {
            // setColorCount has to do the write itself. It compares the new count with the member,
            // so storing through the pointer first would make the two equal, and no colour would
            // be shown or hidden.
            if (node)
                node->setColorCount(edited);
            else
                stored = edited;
        }
        if (!node)
            return changed;

        // Drawn after the edit, so the strip shows the new number of colours in the same frame.
        DrawColorRampStrip("ColorRamp", node->m_colors, node->m_colorCount, ImGui::GetFrameHeight() * 2.0f);
        return changed;
    }
}
