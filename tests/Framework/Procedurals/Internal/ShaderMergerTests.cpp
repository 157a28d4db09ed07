/*
 * Checks the merger that replaces a snippet's parameter names with places in shared constant,
 * buffer and volume arrays and writes the values there. MergeInput turns short descriptions into
 * the parallel arrays the merger takes. CalculateBindingCounts comes first and gives the sizes of
 * the lists that merge() then fills, so the two must agree on how places are given out. Constant
 * places are counted in scalars, four to a vector, and run on from one snippet to the next.
 */
#include "Procedurals/Internal/ShaderMerger.h"

#include "../../ContainerTestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <string>
#include <vector>

using Procedurals::Internal::BindingEntry;
using Procedurals::Internal::Bindings;
using Procedurals::Internal::ShaderMerger;
using TestSupport::LogCapture;

namespace
{
    // The value fills number and vector entries; the reference is passed on just for kinds from
    // BINDING_KIND_BUFFER upwards. The name is a bare pointer, so its text must outlive the
    // parameter.
    struct Parameter
    {
        const char* name;
        int kind;
        glm::vec4 value{0.0f};
        uint64 reference = 0;
    };

    // One position of a merge: no snippet when source is null; no table when hasTable is false.
    struct SnippetInput
    {
        const char* source;
        std::vector<Parameter> parameters;
        bool hasTable = true;
    };

    // Snippets and tables built from inputs, in the parallel arrays the merger takes.
    class MergeInput
    {
    public:
        explicit MergeInput(const std::vector<SnippetInput>& inputs)
        {
            for (const SnippetInput& input : inputs)
            {
                // Shaders and tables are held by pointer, so the raw pointers collected below stay
                // valid when the owning vectors grow.
                auto shader = std::make_unique<Rendering::Shader>();
                if (input.source)
                {
                    // EXPECT is used because ASSERT returns from the function with a value-like
                    // statement that a constructor does not allow.
                    EXPECT_EQ(shader->create(input.source), ERROR_CODE_NONE) << input.source;
                }
                auto table = std::make_unique<Bindings>();
                // Without parameters this gives a table with no entries, which is a different
                // input from the null table that hasTable = false asks for.
                EXPECT_EQ(table->resize(uint(input.parameters.size())), ERROR_CODE_NONE);
                for (size_t i = 0; i < input.parameters.size(); ++i)
                {
                    BindingEntry& binding = table->m_entries[i];
                    Procedurals::Internal::SetBindingName(binding, input.parameters[i].name);
                    binding.m_kind = uint(input.parameters[i].kind);
                    Procedurals::Internal::SetBindingVector(binding, input.parameters[i].value);
                    // The test depends on the order of the kind constants: number and vector must
                    // be below BINDING_KIND_BUFFER, and the volume kind must not be.
                    if (uint(input.parameters[i].kind) >= Procedurals::Internal::BINDING_KIND_BUFFER)
                        Procedurals::Internal::SetBindingReference(binding, input.parameters[i].reference);
                }
                // A missing source or table still takes a position, as a null pointer, so one
                // index means the same snippet in the snippets, tables and outputs.
                m_snippets.push_back(input.source ? shader.get() : nullptr);
                m_tables.push_back(input.hasTable ? table.get() : nullptr);
                m_shaders.push_back(std::move(shader));
                m_bindings.push_back(std::move(table));
            }
            m_outputs = std::make_unique<Rendering::Shader[]>(inputs.size());
        }

        // Shaders are released with destroy() before their storage goes. The outputs are a plain
        // array without a length, so the number of snippets serves as the bound.
        ~MergeInput()
        {
            for (auto& shader : m_shaders)
                shader->destroy();
            for (size_t i = 0; i < m_snippets.size(); ++i)
                m_outputs[i].destroy();
        }

        uint count() const { return uint(m_snippets.size()); }

        // An empty output has a null source, and building a std::string from null is undefined, so
        // it is reported as "".
        std::string output(uint i) const { return m_outputs[i].m_source ? m_outputs[i].m_source : ""; }

        // These pointers own nothing; they refer to objects in m_shaders and m_bindings, which
        // must live as long as a merge may read them.
        std::vector<const Rendering::Shader*> m_snippets;
        std::vector<const Bindings*> m_tables;
        std::vector<std::unique_ptr<Rendering::Shader>> m_shaders;
        std::vector<std::unique_ptr<Bindings>> m_bindings;
        std::unique_ptr<Rendering::Shader[]> m_outputs;
    };

    struct MergeCase
    {
        const char* name;
        std::vector<SnippetInput> snippets;
        // "" for an output that must be empty.
        std::vector<std::string> outputs;
        // Counted in whole vectors of four scalars, so a single scalar already makes this 1.
        uint vectorCount;
        uint bufferCount = 0;
        uint volumeCount = 0;
        // Log lines containing "Syntax error" over the whole merge.
        size_t syntaxErrors = 0;
    };

    constexpr int S = Procedurals::Internal::BINDING_KIND_NUMBER;
    constexpr int V = Procedurals::Internal::BINDING_KIND_VECTOR;
    constexpr int B = Procedurals::Internal::BINDING_KIND_BUFFER;
    constexpr int W = Procedurals::Internal::BINDING_KIND_VOLUME;
    constexpr int O = Procedurals::Internal::BINDING_KIND_OTHER;

    std::vector<Parameter> Buffers(uint count)
    {
        // Parameters keep bare pointers to their names, so the strings need storage that outlives
        // the call. The next call clears them, which makes the pointers from an earlier call
        // invalid.
        static std::vector<std::string> s_names;
        s_names.clear();
        for (uint i = 0; i < count; ++i)
            s_names.push_back("Data" + std::to_string(i));
        std::vector<Parameter> parameters;
        // Pointers are taken in a second loop, after s_names has stopped growing. Growth moves the
        // strings, and short ones hold their characters inside the object that moves.
        for (const std::string& name : s_names)
            parameters.push_back({name.c_str(), B});
        return parameters;
    }

    // A snippet whose body names every buffer Data0 .. Data<count - 1>.
    std::string BufferSnippet(uint count, bool merged)
    {
        std::string text = "float main() { return 0.0";
        // Builds both the input and the expected output. The cache index wraps at 16, so of 17
        // buffers Data16 becomes BufferCache[0], the same entry as Data0.
        for (uint i = 0; i < count; ++i)
            text += " + " + (merged ? "BufferCache[" + std::to_string(i % 16) + "]" : "Data" + std::to_string(i));
        return text + "; }";
    }
} // namespace

TEST(ShaderMerger, RewritesEveryParameterUseOfItsOwnSnippet)
{
    // The case table stores the c_str() pointer of the source, so that string has to live as long
    // as the table.
    static const std::string seventeenSource = BufferSnippet(17, false);
    static const std::string seventeenMerged = BufferSnippet(17, true);
    // Example for the alignment case: Radius takes slot 0, the vector Offset moves up to slots 4
    // to 7, Height takes 8 and Amount 9, which is constantBuffer[2].y. Ten slots round up to three
    // vectors. Names are matched as whole identifiers without regard to what is before them, so
    // "v.Radius" is rewritten too. A name given twice uses two slots, and the text gets the
    // second.
    const MergeCase cases[] = {
        {"after a division",
         {{"float main(float d) { return 1.0/Radius; }", {{"Radius", S}}}},
         {"float main(float d) { return 1.0/constantBuffer[0].x; }"},
         1},
        {"a comment is copied as it is",
         {{"float main() { /* Radius */ // Radius\r\n return Radius; }", {{"Radius", S}}}},
         {"float main() { /* Radius */ // Radius\r\n return constantBuffer[0].x; }"},
         1},
        {"a member of another value",
         {{"float main(Sphere v) { return v.Radius + Radius; }", {{"Radius", S}}}},
         {"float main(Sphere v) { return v.constantBuffer[0].x + constantBuffer[0].x; }"},
         1},
        {"no table",
         {{"float main() { return Radius; }", {{"Radius", S}}, false}},
         {"float main() { return Radius; }"},
         0},
        {"an empty table",
         {{"float main() { return Radius; }", {}}},
         {"float main() { return Radius; }"},
         0},
        {"a free entry and one of no kind with a place are skipped",
         {{"float main() { return Radius + Height + Mesh; }", {{"", S}, {"Height", S}, {"Mesh", O}}}},
         {"float main() { return Radius + constantBuffer[0].x + Mesh; }"},
         1},
        {"null snippets and snippets without source take no slots",
         {{nullptr, {{"Radius", S}}}, {"float main() { return Amount; }", {{"Amount", S}}}, {nullptr, {{"Size", V}}}},
         {"", "float main() { return constantBuffer[0].x; }", ""},
         1},
        {"a vector after three scalars",
         {{"vec4 main() { return vec4(A, B, C, 0.0) + Offset; }", {{"A", S}, {"B", S}, {"C", S}, {"Offset", V}}}},
         {"vec4 main() { return vec4(constantBuffer[0].x, constantBuffer[0].y, constantBuffer[0].z, 0.0) + "
          "constantBuffer[1]; }"},
         2},
        {"a vector after one scalar leaves slots 1 to 3 free",
         {{"vec4 main() { return vec4(Radius) + Offset + vec4(Height); }", {{"Radius", S}, {"Offset", V}, {"Height", S}}},
          {"float main() { return Amount; }", {{"Amount", S}}}},
         {"vec4 main() { return vec4(constantBuffer[0].x) + constantBuffer[1] + vec4(constantBuffer[2].x); }",
          "float main() { return constantBuffer[2].y; }"},
         3},
        {"names of other snippets are left alone",
         {{"float main() { return Radius; }", {{"Radius", S}}}, {"float main() { return Radius + Amount; }", {{"Amount", S}}}},
         {"float main() { return constantBuffer[0].x; }", "float main() { return Radius + constantBuffer[0].y; }"},
         1},
        {"a name given twice keeps the later place",
         {{"float main() { return Radius; }", {{"Radius", S}, {"Radius", S}}}},
         {"float main() { return constantBuffer[0].y; }"},
         1},
        {"two buffers and a volume",
         {{"float main() { return First + Second + Field; }", {{"First", B}, {"Second", B}, {"Field", W}}}},
         {"float main() { return BufferCache[0] + BufferCache[1] + VolumeCache[0]; }"},
         0,
         2,
         1},
        {"a seventeenth buffer wraps to the first cache entry",
         {{seventeenSource.c_str(), Buffers(17)}},
         {seventeenMerged},
         0,
         17},
        {"a final line comment",
         {{"float main() { return Radius; } // Radius", {{"Radius", S}}}},
         {"float main() { return constantBuffer[0].x; } // Radius"},
         1,
         0,
         0,
         2},
        {"an empty list", {}, {}, 0},
    };
    for (const MergeCase& c : cases)
    {
        MergeInput input(c.snippets);
        // Starting at 99 shows that the counts are written even when they are zero, as for the
        // empty list.
        uint buffers = 99;
        uint volumes = 99;
        const uint vectors = ShaderMerger::CalculateBindingCounts(input.m_snippets.data(), input.m_tables.data(),
                                                                  input.count(), &buffers, &volumes);
        EXPECT_EQ(vectors, c.vectorCount) << c.name;
        EXPECT_EQ(buffers, c.bufferCount) << c.name;
        EXPECT_EQ(volumes, c.volumeCount) << c.name;

        // One vector more than counted is allocated and filled with a marker, so that a write just
        // past the counted vectors can be noticed.
        std::vector<glm::uvec4> constants(vectors + 1, glm::uvec4(0xdeadbeef));
        std::vector<uint64> bufferList(buffers);
        std::vector<uint64> volumeList(volumes);
        ShaderMerger merger{};
        // A leftover slot number must not carry over into a merge: starting from 77, the first
        // scalar would land in constantBuffer[19].y instead of [0].x.
        merger.m_nextScalarSlot = 77;
        // The capture begins after the counting call, so syntax errors are counted for merge()
        // alone.
        LogCapture log;
        merger.merge(input.m_snippets.data(), input.m_tables.data(), input.count(), input.m_outputs.get(),
                     constants.data(), bufferList.data(), volumeList.data());
        EXPECT_EQ(log.count("Syntax error: unexpected end of file was found while parsing inline comment"),
                  c.syntaxErrors)
            << c.name;
        for (uint i = 0; i < input.count(); ++i)
            EXPECT_EQ(input.output(i), c.outputs[i]) << c.name << ", output " << i;
        // Rounds the used slots up to whole vectors as the count must do: 10 slots give (10 + 3) /
        // 4 = 3.
        EXPECT_EQ((merger.m_nextScalarSlot + 3) / 4, vectors) << c.name;
        EXPECT_EQ(merger.m_bufferCount, buffers) << c.name;
        EXPECT_EQ(merger.m_volumeCount, volumes) << c.name;
        EXPECT_EQ(constants.back(), glm::uvec4(0xdeadbeef)) << c.name << ": nothing is written past the count";
    }
}

// The values land at their places: scalars in their component, vectors whole, and the buffer and
// volume references at their indices; components skipped for alignment keep what they held.
TEST(ShaderMerger, WritesTheValuesAtTheirPlaces)
{
    // The 9s behind Radius must not reach the constants, since a number passes on just its first
    // component. Height at slot 8 and Amount at slot 9 come from different snippets but share the
    // third vector.
    MergeInput input({{"vec4 main() { return vec4(Radius) + Offset + vec4(Height); }",
                       {{"Radius", S, {1.5f, 9.0f, 9.0f, 9.0f}},
                        {"Offset", V, {2.0f, 3.0f, 4.0f, 5.0f}},
                        {"Height", S, {6.0f, 0.0f, 0.0f, 0.0f}},
                        {"Mesh", B, {}, 0x1122334455667788ull},
                        {"Field", W, {}, 0xabcull}}},
                      {"float main() { return Amount; }", {{"Amount", S, {-7.0f, 0.0f, 0.0f, 0.0f}}}}});
    // The array starts at zero because merge() leaves skipped slots untouched; slots 1 to 3 are
    // expected to be zero still.
    std::vector<glm::uvec4> constants(3, glm::uvec4(0u));
    std::vector<uint64> buffers(1), volumes(1);
    ShaderMerger merger{};
    merger.merge(input.m_snippets.data(), input.m_tables.data(), input.count(), input.m_outputs.get(),
                 constants.data(), buffers.data(), volumes.data());
    const auto bits = [](float value) { return std::bit_cast<uint>(value); };
    EXPECT_EQ(constants[0], glm::uvec4(bits(1.5f), 0u, 0u, 0u));
    EXPECT_EQ(constants[1], glm::uvec4(bits(2.0f), bits(3.0f), bits(4.0f), bits(5.0f)));
    EXPECT_EQ(constants[2], glm::uvec4(bits(6.0f), bits(-7.0f), 0u, 0u));
    // The bytes of this reference all differ, so a value cut to 32 bits or with its halves swapped
    // would not match.
    EXPECT_EQ(buffers[0], 0x1122334455667788ull);
    EXPECT_EQ(volumes[0], 0xabcull);

    // Without value lists the references are dropped and the texts are the same.
    const std::string first = input.output(0);
    // The outputs of the first merge are still in place, so this also shows that merging into used
    // outputs gives the same text.
    ShaderMerger again{};
    again.merge(input.m_snippets.data(), input.m_tables.data(), input.count(), input.m_outputs.get(),
                constants.data(), nullptr, nullptr);
    EXPECT_EQ(input.output(0), first);
}

// A merge rebuilds every output: one whose position lost its source ends empty.
TEST(ShaderMerger, EveryOutputIsDestroyedByAMerge)
{
    MergeInput input(std::vector<SnippetInput>{{"float main() { return 1.0; }", {}}});
    // The output is given a different text beforehand, so a merge that left the old shader in
    // place would show as 2.0.
    input.m_outputs[0].create("float main() { return 2.0; }");
    ShaderMerger merger{};
    merger.merge(input.m_snippets.data(), input.m_tables.data(), 1, input.m_outputs.get(), nullptr, nullptr, nullptr);
    EXPECT_EQ(input.output(0), "float main() { return 1.0; }");
    // The source is split around the name main: the head is what comes before it and the tail what
    // follows it.
    EXPECT_STREQ(input.m_outputs[0].m_head, "float ");
    EXPECT_STREQ(input.m_outputs[0].m_tail, "() { return 1.0; }");

    const Rendering::Shader* none = nullptr;
    const Bindings* noTable = nullptr;
    // The same output is merged again with a null snippet. It must lose both its identifier and
    // its source, not keep the shader of the previous merge.
    merger.merge(&none, &noTable, 1, input.m_outputs.get(), nullptr, nullptr, nullptr);
    EXPECT_EQ(input.m_outputs[0].m_identifier, 0u);
    EXPECT_EQ(input.m_outputs[0].m_source, nullptr);
}

// The names follow the constant array's current name, as the dissolve and terrain shaders use
// it, and the default comes back.
TEST(ShaderMerger, NamesFollowTheConstantArrayName)
{
    const struct
    {
        const char* arrayName;
        int kind;
        // For numbers, slot / 4 picks the vector and slot % 4 the component: 7 gives [1].w. A
        // vector at slot 12 gives [3]. Buffer slots are not divided but wrap at 16, so 33 gives 1.
        uint slot;
        const char* expected;
    } cases[] = {
        {"constantBuffer", S, 0, "constantBuffer[0].x"},
        {"constantBuffer", S, 7, "constantBuffer[1].w"},
        {"constantBuffer", V, 12, "constantBuffer[3]"},
        {"dissolveConstantBuffer", S, 6, "dissolveConstantBuffer[1].z"},
        {"terrainConstantBuffer", V, 4, "terrainConstantBuffer[1]"},
        {"constantBuffer", B, 33, "BufferCache[1]"},
        {"constantBuffer", W, 15, "VolumeCache[15]"},
        // 31 characters at most: the rest is cut.
        {"aVeryLongConstantArrayName", S, 123456, "aVeryLongConstantArrayName[3086"},
    };
    // Checked before the loop changes the name, so it covers the default that other code starts
    // with.
    EXPECT_STREQ(Procedurals::Internal::g_constantBufferName, "constantBuffer");
    for (const auto& c : cases)
    {
        // The name is a global pointer that merging reads, so the change reaches beyond this
        // merger until it is set back.
        Procedurals::Internal::g_constantBufferName = c.arrayName;
        ShaderMerger merger{};
        // The last case would read "aVeryLongConstantArrayName[30864].x" in full; 26 characters of
        // name, the bracket and four digits make 31. EXPECT lets the loop go on after a mismatch,
        // so the default name is still restored below.
        EXPECT_STREQ(merger.remapParameter(c.kind, c.slot), c.expected) << c.expected;
    }
    Procedurals::Internal::g_constantBufferName = Procedurals::Internal::DEFAULT_CONSTANT_BUFFER_NAME;
}
