/*
 * Checks how the common part of a code node follows a script or shader asset, holds the file's
 * text for editing, stores it back, and hands its bindings to procedural tables and script
 * objects. Most of the file tests write a file, refresh the asset, then run updateScript or
 * updateShader, and read the outcome from m_asset, the runtime object's identifier, m_readSource
 * and m_sourceFlags. The refresh has to come before the update, since the update acts on the load
 * state the refresh leaves. The writeParameters and syncScriptObject tests set the node's fields
 * and bindings directly and need no file. The last group draws the "m_source" property in a GUI
 * context and types into it, to check which text the editor changes and when it loses the
 * keyboard.
 */
#include "../ContainerTestSupport.h"
#include "../GuiTestSupport.h"
#include "../Rendering/ShaderTestSupport.h"
#include "CodeNodeTestSupport.h"

#include "Procedurals/Bindings.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

using namespace Runtime;
using Runtime::Internal::Bindings;
using Runtime::Internal::CodeNodeCommon;
using TestSupport::LogCapture;
using TestSupport::ShiftWriteTime;

namespace
{
    // A logic node's common part bound to the script asset "logic.js" of the project.
    class CodeNodeCommonFixture : public TestSupport::CodeNodeFixture
    {
    protected:
        static constexpr int SCRIPT_ASSET = 3;

        void SetUp() override
        {
            CodeNodeFixture::SetUp();
            addAsset(SCRIPT_ASSET, "logic.js");
            m_ref.m_id = SCRIPT_ASSET;
        }

        // Registers an asset without creating its file, so a test can bind one whose file is
        // missing. The id is both the project's key and the asset's own m_id. Only the id and the
        // file name are set here, and the kind follows from the name: a ".glsl" file reports
        // ASSET_TYPE_SHADER.
        Asset& addAsset(int id, const char* fileName)
        {
            Asset& asset = *m_api.m_project.emplaceAsset(uint(id)).first;
            asset.m_id = id;
            asset.m_filename = fileName;
            return asset;
        }

        Asset& asset() { return m_api.m_project.m_assets.at(uint(SCRIPT_ASSET)); }
        CodeNodeCommon& common() { return *m_node.m_common; }

        // One frame of the asset and the node's common part.
        void frame()
        {
            // The refresh must run first: it turns a stale asset fresh, and the update then
            // reloads the object and the text within the same frame. The other way round, the
            // reload would come a frame late.
            asset().refresh(m_api);
            common().updateScript(m_api, m_ref);
        }

        std::string readFile(const char* name) const { return read(m_folder / name); }

        // Tests rebind the node by changing the id here; the next update then lets go of the old
        // asset.
        AssetRef<ASSET_TYPE_SCRIPT> m_ref;
    };

    // Callbacks are keyed by function and object together, so this finds the registration of this
    // one node even when others use the same function.
    bool IsStoringCallback(const APIBase& api, CodeNodeCommon& common)
    {
        return api.m_storingCallbacks.count({&CodeNodeCommon::OnStore, &common}) != 0;
    }
}

TEST_F(CodeNodeCommonFixture, AFileWithCrLfIsHeldWithLfAndWrittenBackWithCrLf)
{
    write("logic.js", "var a = 1;\r\nvar b = 2;\r\n");
    frame();
    EXPECT_EQ(common().m_asset, &asset());
    EXPECT_NE(common().m_scriptObject.m_identifier, 0u);
    EXPECT_EQ(common().m_readSource, "var a = 1;\nvar b = 2;\n");
    EXPECT_EQ(common().m_sourceFlags, uint(CodeNodeCommon::SOURCE_FLAG_READ));
    EXPECT_EQ(common().getSource(), &common().m_readSource);

    common().m_readSource += "var c = 3;\n";
    // Called by hand with the node's common part as its argument, the same pair under which the
    // callback is registered. The appended line has a bare LF, so the CRLF expected for it below
    // shows that the whole text is converted, not just the lines that were read.
    CodeNodeCommon::OnStore(&common());
    EXPECT_EQ(readFile("logic.js"), "var a = 1;\r\nvar b = 2;\r\nvar c = 3;\r\n");
    // The text is first written to a copy beside the file, which must not stay behind after a
    // successful store.
    EXPECT_FALSE(std::filesystem::exists(m_folder / "logic.js.tmp"));
    // Storing replaces SOURCE_FLAG_READ with SOURCE_FLAG_STORED and empties the held text. The
    // node thus has no text until the next update reads the file again.
    EXPECT_EQ(common().m_sourceFlags, uint(CodeNodeCommon::SOURCE_FLAG_STORED));
    EXPECT_TRUE(common().m_readSource.empty());

    frame();
    EXPECT_EQ(common().m_readSource, "var a = 1;\nvar b = 2;\nvar c = 3;\n") << "the stored file is read again";
}

TEST_F(CodeNodeCommonFixture, AFreshAssetReloadsTheScriptAndRereadsTheTextInTheSameUpdate)
{
    write("logic.js", "var a = 1;\n");
    frame();
    // The first frame loads the file, the second brings the asset to the steady state that the
    // next part starts from.
    frame();
    ASSERT_EQ(asset().m_loadState, uint(Asset::ASSET_STATE_STEADY));
    ASSERT_EQ(common().m_readSource, "var a = 1;\n");

    write("logic.js", "var b = 2;\r\n");
    frame();
    EXPECT_EQ(common().m_readSource, "var a = 1;\n") << "a steady asset is not read again";

    // Marks the asset by hand, as writing the file did not change its state above. The refresh in
    // the next frame makes it fresh, and the update after it reloads both the script object and
    // the text.
    asset().m_loadState = Asset::ASSET_STATE_STALE;
    frame();
    ASSERT_EQ(asset().m_loadState, uint(Asset::ASSET_STATE_FRESH));
    // The script object keeps the file's bytes with their CRLF, while the editor's text below has
    // LF only, so the two are not equal for such a file.
    EXPECT_STREQ(common().m_scriptObject.m_source, "var b = 2;\r\n");
    EXPECT_EQ(common().m_readSource, "var b = 2;\n");
    EXPECT_EQ(common().m_sourceFlags, uint(CodeNodeCommon::SOURCE_FLAG_READ));
}

TEST_F(CodeNodeCommonFixture, NoAssetOrOneOfAnotherKindLeavesTheInlineSource)
{
    write("logic.js", "var a = 1;\n");
    write("picture.png", "not an image");
    // frame() refreshes only asset 3, so the contents of this file do not matter: asset 5 is
    // turned down for its kind.
    addAsset(5, "picture.png");
    struct Case
    {
        const char* name;
        int id;
    };
    const Case cases[] = {{"identifier -1", -1}, {"a texture asset", 5}, {"no such asset", 42}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from a bound and loaded script, so that the checks below show the old
        // object and flags being dropped rather than never having been set.
        m_ref.m_id = SCRIPT_ASSET;
        frame();
        ASSERT_NE(common().m_scriptObject.m_identifier, 0u);
        ASSERT_NE(common().m_sourceFlags, 0u);

        m_ref.m_id = c.id;
        frame();
        EXPECT_EQ(common().m_asset, nullptr);
        EXPECT_EQ(common().m_scriptObject.m_identifier, 0u);
        EXPECT_EQ(common().m_sourceFlags, 0u);
        EXPECT_EQ(common().getSource(), &common().m_source) << "the editor edits the inline source";
    }
}

TEST_F(CodeNodeCommonFixture, TheShaderObjectFollowsAShaderAssetAndItsFile)
{
    write("tint.glsl", "vec4 main(vec2 uv, vec4 color)\r\n{\r\n    return color;\r\n}\r\n");
    Asset& shader = addAsset(7, "tint.glsl");
    AssetRef<ASSET_TYPE_SHADER> ref;
    // The reference is typed for shaders but holds any id, so the kind of the asset has to be
    // checked during the update. Here it names the script asset and must bind nothing.
    ref.m_id = SCRIPT_ASSET;
    const auto update = [&] {
        shader.refresh(m_api);
        asset().refresh(m_api);
        common().updateShader(m_api, ref);
    };
    update();
    EXPECT_EQ(common().m_asset, nullptr) << "a script asset is no shader";
    EXPECT_EQ(common().m_shaderObject.m_identifier, 0u);

    ref.m_id = 7;
    update();
    EXPECT_EQ(common().m_asset, &shader);
    ASSERT_NE(common().m_shaderObject.m_identifier, 0u);
    EXPECT_STREQ(common().m_shaderObject.m_entryPoint, "main");
    EXPECT_EQ(common().m_readSource, "vec4 main(vec2 uv, vec4 color)\n{\n    return color;\n}\n");

    // The reload thread saw the file change.
    write("tint.glsl", "vec4 main(vec2 uv, vec4 color) { return color.bgra; }\n");
    // Stands in for the reload thread, hence the atomic store. The asset's load state is not
    // touched: the flag alone must make the update reload object and text, and the update must
    // clear it.
    std::atomic_ref<uint8>(common().m_shaderObject.m_reloadFlag).store(1);
    update();
    EXPECT_EQ(common().m_shaderObject.m_reloadFlag, 0);
    EXPECT_STREQ(common().m_shaderObject.m_source, "vec4 main(vec2 uv, vec4 color) { return color.bgra; }\n");
    EXPECT_EQ(common().m_readSource, "vec4 main(vec2 uv, vec4 color) { return color.bgra; }\n");

    // A reloaded file without its entry point leaves no shader, and the next update tries again.
    write("tint.glsl", "vec4 other() { return vec4(1.0); }\n");
    // This reload is started through the asset's state instead of the reload flag. The new text
    // has no "main", so creating the shader fails and the former object must not survive.
    shader.m_loadState = Asset::ASSET_STATE_STALE;
    {
        LogCapture log;
        update();
        EXPECT_EQ(common().m_shaderObject.m_identifier, 0u);
        EXPECT_EQ(log.count("m_shaderObject.createFromFile(m_shaderObject.m_shaderFilename, "
                            "m_shaderObject.m_entryPoint)' failed"),
                  1u);
    }
    write("tint.glsl", "vec4 main(vec2 uv, vec4 color) { return vec4(0.0); }\n");
    update();
    EXPECT_NE(common().m_shaderObject.m_identifier, 0u);

    // Unbinding destroys the shader object and clears the flags, so nothing of the old file's text
    // counts as read any more.
    ref.m_id = -1;
    update();
    EXPECT_EQ(common().m_shaderObject.m_identifier, 0u);
    EXPECT_EQ(common().m_sourceFlags, 0u);
}

TEST_F(CodeNodeCommonFixture, AMissingFileLeavesNoText)
{
    // "logic.js" is never written here. The node still refers to an asset, so getSource() gives
    // null instead of falling back to the inline source as it does without an asset.
    frame();
    EXPECT_EQ(common().m_scriptObject.m_identifier, 0u);
    EXPECT_EQ(common().getSource(), nullptr);
    EXPECT_TRUE(common().m_readSource.empty());
}

// A file that makes no object is read and reported once, and tried again once it changes.
TEST_F(CodeNodeCommonFixture, AFileThatMakesNoObjectIsReportedOnceUntilItChanges)
{
    const struct
    {
        const char* name;
        const char* fileName;
        // Null: the file does not exist.
        const char* content;
        // A failure logs two messages, one from the loader and one with the error code from
        // creating the object; each must appear exactly once.
        const char* firstLine;
        const char* secondLine;
        const char* working;
    } cases[] = {
        {"a missing script", "missing.js", nullptr, "Unable to load script file `missing.js'",
         "Failed to create script object (0xb: File not found)", "var a = 1;\n"},
        {"an empty script", "empty.js", "", "Script identifier cannot be NULL",
         "Failed to create script object (0x4: Invalid data)", "var a = 1;\n"},
        {"a missing shader", "missing.glsl", nullptr, "Unable to load shader file `missing.glsl'",
         "Failed to create shader object (0xb: File not found)", "vec4 main(vec4 color) { return color; }\n"},
        {"an empty shader", "empty.glsl", "", "Unable to preprocess shader source for file `empty.glsl'",
         "Failed to create shader object (0x3: Invalid operation)", "vec4 main(vec4 color) { return color; }\n"},
    };
    int id = 10;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every case gets an asset of its own, with ids from 11 on, so no load state or earlier
        // failure carries over from the case before.
        Asset& file = addAsset(++id, c.fileName);
        const bool shader = file.getType() == ASSET_TYPE_SHADER;
        AssetRef<ASSET_TYPE_SHADER> shaderRef;
        shaderRef.m_id = id;
        m_ref.m_id = id;
        const auto update = [&] {
            file.refresh(m_api);
            if (shader)
                common().updateShader(m_api, shaderRef);
            else
                common().updateScript(m_api, m_ref);
        };
        const auto identifier = [&] {
            return shader ? common().m_shaderObject.m_identifier : common().m_scriptObject.m_identifier;
        };
        // Null leaves the file missing, while an empty string creates a file of zero length; the
        // two fail with different errors.
        if (c.content)
            write(c.fileName, c.content);
        {
            LogCapture log;
            update();
            // The first update sets the baseline. The two after it must add no line, which catches
            // repeated messages other than the two expected ones as well.
            const size_t reported = log.lines.size();
            update();
            update();
            EXPECT_EQ(identifier(), 0u);
            EXPECT_EQ(log.count(c.firstLine), 1u);
            EXPECT_EQ(log.count(c.secondLine), 1u);
            EXPECT_EQ(log.lines.size(), reported) << "the later updates log nothing";
        }
        // The file comes, or is filled, with a later write time.
        write(c.fileName, c.working);
        // The empty files were written only moments before, and two writes that close can get the
        // same write time. Moving it five seconds ahead makes the change visible whatever the
        // resolution of the file clock.
        ShiftWriteTime(m_folder / c.fileName, std::chrono::seconds(5));
        update();
        EXPECT_NE(identifier(), 0u) << "the changed file is read again";
    }
}

TEST_F(CodeNodeCommonFixture, AFailedWriteLeavesTheOldFileWhole)
{
    write("logic.js", "var a = 1;\r\n");
    frame();
    common().m_readSource = "var replaced;\n";
    // The copy cannot be made where it would go.
    std::filesystem::create_directory(m_folder / "logic.js.tmp");
    LogCapture log;
    // A directory now holds the name of the temporary copy, so the copy cannot be opened. The old
    // file must keep its bytes, CRLF included, because it is only to be replaced by a complete
    // copy.
    CodeNodeCommon::OnStore(&common());
    EXPECT_EQ(readFile("logic.js"), "var a = 1;\r\n");
    EXPECT_EQ(log.count("Unable to write the source file"), 1u);
    // The flag becomes SOURCE_FLAG_STORED after a failed write too, so it says that storing was
    // attempted, not that the file changed.
    EXPECT_EQ(common().m_sourceFlags, uint(CodeNodeCommon::SOURCE_FLAG_STORED));
}

TEST_F(CodeNodeCommonFixture, NothingIsWrittenForATextThatWasNotRead)
{
    write("logic.js", "var a = 1;\n");
    frame();
    // The asset stays bound and there is a text to write, but without SOURCE_FLAG_READ it does not
    // come from the file. Writing it would replace contents the node never held.
    common().m_sourceFlags = 0;
    common().m_readSource = "var b;\n";
    CodeNodeCommon::OnStore(&common());
    EXPECT_EQ(readFile("logic.js"), "var a = 1;\n");
    EXPECT_EQ(common().m_sourceFlags, uint(CodeNodeCommon::SOURCE_FLAG_STORED));
}

TEST_F(CodeNodeCommonFixture, TheStoringCallbackFollowsTheRuntimeObjectAndGoesWithTheNode)
{
    write("logic.js", "var a = 1;\n");
    frame();
    EXPECT_TRUE(IsStoringCallback(m_api, common()));
    frame();
    EXPECT_EQ(m_api.m_storingCallbacks.at({&CodeNodeCommon::OnStore, &common()}), 1u) << "registered once";

    TestSupport::TestApi other;
    // The registration moves from one runtime object to the other in a single update. It does not
    // depend on an asset: the other project has none with id 3, and the callback is registered
    // there all the same.
    common().updateScript(other, m_ref);
    EXPECT_FALSE(IsStoringCallback(m_api, common()));
    EXPECT_TRUE(IsStoringCallback(other, common()));
    EXPECT_EQ(common().m_asset, nullptr) << "the other project has no asset 3";
    {
        // A second node in its own scope: its callback is there until the closing brace, and its
        // destruction must remove that one and leave the fixture's node registered.
        Runtime::LogicNode node;
        node.m_common->updateScript(other, m_ref);
        EXPECT_TRUE(IsStoringCallback(other, *node.m_common));
    }
    EXPECT_EQ(other.m_storingCallbacks.size(), 1u) << "the destroyed node's callback is gone";
    // The fixture's node outlives `other`. Moving the registration back here keeps the node from
    // being tied to a runtime object that is destroyed when the test returns.
    common().updateScript(m_api, m_ref);
}

TEST_F(CodeNodeCommonFixture, AFileThatCannotBeOpenedForWritingIsEditedReadOnly)
{
    // Root can write a file whatever its mode; a read-only sysctl entry it cannot open for writing.
    const char* folder = "/proc/sys/kernel";
    const char* name = "ostype";
    const std::string path = std::string(folder) + "/" + name;
    if (FILE* probe = std::fopen(path.c_str(), "r"))
        std::fclose(probe);
    else
        GTEST_SKIP() << path << " cannot be read here";
    // "r+" asks for write access without truncating or creating, so the probe itself changes
    // nothing. If it succeeds there is no read-only file to test with, and the test is skipped.
    if (FILE* probe = std::fopen(path.c_str(), "r+"))
    {
        std::fclose(probe);
        GTEST_SKIP() << path << " can be opened for writing here, so no file is read-only";
    }
    setBase(folder);
    Asset& entry = addAsset(6, name);
    // The asset is bound by hand and read directly, without updateScript, so its kind plays no
    // part and no script is made from the entry.
    common().m_asset = &entry;
    common().readSource();
    EXPECT_EQ(common().m_sourceFlags,
              uint(CodeNodeCommon::SOURCE_FLAG_READ | CodeNodeCommon::SOURCE_FLAG_READ_ONLY));
}

TEST_F(CodeNodeCommonFixture, AWritableFileIsNotReadOnly)
{
    write("logic.js", "var a = 1;\n");
    frame();
    EXPECT_FALSE(common().m_sourceFlags & CodeNodeCommon::SOURCE_FLAG_READ_ONLY);
    EXPECT_EQ(readFile("logic.js"), "var a = 1;\n") << "probing leaves the file as it was";
}

TEST_F(CodeNodeCommonFixture, TheDefaultSourceIsKeptWithoutCarriageReturns)
{
    // The local hides the fixture's common(). The constructor itself drops the carriage returns,
    // so inline text follows the same LF rule as text read from a file; the flags stay zero since
    // no file was read.
    const CodeNodeCommon common("float main()\r\n{\r\n    return 1.0;\r\n}\r\n");
    EXPECT_EQ(common.m_source, "float main()\n{\n    return 1.0;\n}\n");
    EXPECT_EQ(common.m_sourceFlags, 0u);
    EXPECT_EQ(CodeNodeCommon().m_source, "");
}

TEST_F(CodeNodeCommonFixture, ParametersFollowTheBindingsInIdOrder)
{
    Bindings& b = bindings();
    // Moves the ids on before anything is inserted. The entries must still land at 2, 3 and 4,
    // because the position is the rank among the bindings and not the id.
    b.m_bindingIdDispenser = 4;
    Bindings::Binding& number = *b.insertBinding();
    Bindings::Binding& vector = *b.insertBinding();
    Bindings::Binding& other = *b.insertBinding();
    std::strcpy(number.m_name, "gain");
    number.m_value[0] = 2.0f;
    // A number uses its first component only; this 9 must come out as zero in the table.
    number.m_value[1] = 9.0f;
    b.setType(vector, Bindings::BINDING_TYPE_VECTOR);
    std::strcpy(vector.m_name, "direction");
    const float direction[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    std::memcpy(vector.m_value, direction, sizeof(direction));
    // A type that is neither number nor vector still takes up an entry, written with kind 4 and
    // zero values.
    b.setType(other, 7);

    Procedurals::Internal::Bindings table;
    // Longer than needed on purpose: with first index 2 and three bindings the table must end at 2
    // + 3 = 5 entries, which drops the last four.
    ASSERT_EQ(table.resize(9), ERROR_CODE_NONE);
    std::strcpy(table.m_entries[1].m_name, "kept");
    common().writeParameters(table, 2);
    ASSERT_EQ(table.m_count, 5u) << "a longer table is cut";
    EXPECT_STREQ(table.m_entries[1].m_name, "kept") << "entries before the first are left";
    struct Expected
    {
        const char* name;
        uint kind;
        float value[4];
    };
    const Expected expected[] = {
        {"gain", 0, {2.0f, 0.0f, 0.0f, 0.0f}},
        {"direction", 1, {1.0f, 2.0f, 3.0f, 4.0f}},
        {"", 4, {0.0f, 0.0f, 0.0f, 0.0f}},
    };
    for (uint i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        const Procedurals::Internal::BindingEntry& entry = table.m_entries[2 + i];
        EXPECT_STREQ(entry.m_name, expected[i].name);
        EXPECT_EQ(entry.m_kind, expected[i].kind);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(entry.m_value[k], expected[i].value[k]) << k;
    }

    Procedurals::Internal::Bindings empty;
    // Growing from nothing: first index 1 and three bindings give four entries, and entry 0, which
    // no binding fills, must come zeroed.
    common().writeParameters(empty, 1);
    EXPECT_EQ(empty.m_count, 4u) << "a shorter table grows";
    EXPECT_EQ(empty.m_entries[0].m_kind, 0u);
    EXPECT_STREQ(empty.m_entries[0].m_name, "");
}

TEST_F(CodeNodeCommonFixture, TheScriptObjectTakesTheTextInForceAndTheNamedBindings)
{
    Bindings& b = bindings();
    Bindings::Binding& number = *b.insertBinding();
    Bindings::Binding& vector = *b.insertBinding();
    // Has no name and so cannot become a script parameter. In a table from writeParameters such a
    // binding does keep its place.
    b.insertBinding();
    std::strcpy(number.m_name, "gain");
    number.m_value[0] = 0.5f;
    b.setType(vector, Bindings::BINDING_TYPE_VECTOR);
    std::strcpy(vector.m_name, "offset");
    const float offset[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    std::memcpy(vector.m_value, offset, sizeof(offset));

    Scripting::Script script;
    common().m_source = "result = gain;\n";
    common().syncScriptObject(script);
    ASSERT_NE(script.m_identifier, 0u);
    EXPECT_STREQ(script.m_source, "result = gain;\n");
    const Scripting::Value& parameters = script.m_parameterValues;
    ASSERT_EQ(parameters.m_members.size(), 2u) << "the unnamed binding is left out";
    const Scripting::Value& gain = parameters.m_members.at(Scripting::Value::Key("gain"));
    EXPECT_EQ(gain.m_type, uint(Scripting::VALUE_TYPE_NUMBER));
    EXPECT_EQ(gain.m_data[0], 0.5f);
    const Scripting::Value& vec = parameters.m_members.at(Scripting::Value::Key("offset"));
    // The binding stores four floats, but the script sees a vector of three.
    EXPECT_EQ(vec.m_type, uint(Scripting::VALUE_TYPE_VEC3));
    EXPECT_EQ(vec.m_data[0], 1.0f);
    EXPECT_EQ(vec.m_data[2], 3.0f);

    // Without text the existing script is destroyed rather than left running on the old source.
    common().m_source.clear();
    common().syncScriptObject(script);
    EXPECT_EQ(script.m_identifier, 0u) << "no text, no script";
    script.destroy();
}

namespace
{
    // A binding to insert before the write. Values left out of an initialiser are zero, so {2.0f}
    // stands for 2, 0, 0, 0.
    struct TableBinding
    {
        const char* name;
        uint type;
        float value[4];
    };

    // An entry expected after the write. Its kind is not always the binding's type: type 9 comes
    // out as kind 4.
    struct TableEntry
    {
        const char* name;
        uint kind;
        float value[4];
    };

    // The caller's entries carry marks that a write must leave alone.
    void Mark(Procedurals::Internal::BindingEntry& entry, uint index)
    {
        // Writes only up to the terminator, and the tests compare whole entries byte by byte. The
        // entry must therefore be zeroed beforehand, as resize() and the empty initialiser of the
        // expected mark do.
        std::snprintf(entry.m_name, sizeof(entry.m_name), "caller %u", index);
        entry.m_kind = Procedurals::Internal::BINDING_KIND_BUFFER;
        // The values depend on the index, entry 3 holding 3.5 for instance, so an entry that was
        // moved is noticed as well as one that was overwritten.
        for (float& v : entry.m_value)
            v = float(index) + 0.5f;
    }
}

// The table of a caller that owns the entries before `first`: stale code entries go, missing
// ones come zeroed, each binding lands at first + its rank in id order.
TEST_F(CodeNodeCommonFixture, WriteParametersKeepsTheCallersEntriesAndMirrorsTheBindings)
{
    // The expected count is the first index plus the number of bindings, whatever the old count: 9
    // entries with first 4 and two bindings become 6, and 2 entries with first 4 and one binding
    // become 5, entries 2 and 3 being new.
    const struct
    {
        const char* name;
        uint count;
        uint first;
        std::vector<TableBinding> bindings;
        uint expectedCount;
        // Expected entries from index `first` on; entries between the old count and first are
        // checked to be zero.
        std::vector<TableEntry> written;
    } cases[] = {
        {"4 caller entries, 5 stale, 2 bindings",
         9,
         4,
         {{"gain", Bindings::BINDING_TYPE_NUMBER, {0.5f, 7.0f, 7.0f, 7.0f}}, {"offset", 1, {1.0f, 2.0f, 3.0f, 4.0f}}},
         6,
         {{"gain", 0, {0.5f, 0.0f, 0.0f, 0.0f}}, {"offset", 1, {1.0f, 2.0f, 3.0f, 4.0f}}}},
        {"2 entries, first index 4, 1 binding", 2, 4, {{"gain", 0, {2.0f}}}, 5, {{"gain", 0, {2.0f, 0.0f, 0.0f, 0.0f}}}},
        {"a type of neither kind gives type 4 and zeros", 1, 1, {{"odd", 9, {1.0f, 2.0f, 3.0f, 4.0f}}}, 2,
         {{"odd", 4, {0.0f, 0.0f, 0.0f, 0.0f}}}},
        {"an unnamed binding keeps its place", 0, 0, {{"", 0, {3.0f}}, {"b", 0, {4.0f}}}, 2,
         {{"", 0, {3.0f, 0.0f, 0.0f, 0.0f}}, {"b", 0, {4.0f, 0.0f, 0.0f, 0.0f}}}},
        {"no binding cuts the table at first", 5, 3, {}, 3, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new node for each case, so that bindings and ids of the previous case do not shift the
        // ranks.
        LogicNode node;
        Bindings& b = node.m_common->m_bindings;
        // Ids out of insertion order: the rank follows the id.
        b.m_bindingIdDispenser = 10;
        // Holds pointers into the node's bindings for the name check at the end, which relies on a
        // binding staying where it is while later ones are inserted.
        std::vector<Bindings::Binding*> made;
        for (const TableBinding& binding : c.bindings)
        {
            Bindings::Binding& added = *b.insertBinding();
            std::strcpy(added.m_name, binding.name);
            b.setType(added, binding.type);
            // All four floats are set whatever the type. In the first case the number carries
            // three 7s after its value, and the write must turn them into zeros.
            std::memcpy(added.m_value, binding.value, sizeof(added.m_value));
            made.push_back(&added);
        }
        Procedurals::Internal::Bindings table;
        ASSERT_EQ(table.resize(c.count), ERROR_CODE_NONE);
        for (uint i = 0; i < c.count; ++i)
            Mark(table.m_entries[i], i);

        node.m_common->writeParameters(table, c.first);

        ASSERT_EQ(table.m_count, c.expectedCount);
        for (uint i = 0; i < std::min(c.first, c.expectedCount); ++i)
        {
            // Starts as zeros and is marked only below the old count. Entries the caller had must
            // match their mark, and those added before the first index must match the zeros.
            Procedurals::Internal::BindingEntry mark{};
            if (i < c.count)
                Mark(mark, i);
            EXPECT_EQ(std::memcmp(&table.m_entries[i], &mark, sizeof(mark)), 0) << "entry " << i;
        }
        for (size_t k = 0; k < c.written.size(); ++k)
        {
            const Procedurals::Internal::BindingEntry& entry = table.m_entries[c.first + k];
            EXPECT_STREQ(entry.m_name, c.written[k].name) << k;
            EXPECT_EQ(entry.m_kind, c.written[k].kind) << k;
            for (int v = 0; v < 4; ++v)
                EXPECT_EQ(entry.m_value[v], c.written[k].value[v]) << k << "." << v;
            // The whole name field is the binding's, bytes past the terminator included.
            EXPECT_EQ(std::memcmp(entry.m_name, made[k]->m_name, sizeof(entry.m_name)), 0) << k;
        }
    }
}

TEST_F(CodeNodeCommonFixture, WriteParametersIntoATableThatCannotGrowWritesWhatFits)
{
    Bindings::Binding& first = *bindings().insertBinding();
    Bindings::Binding& second = *bindings().insertBinding();
    std::strcpy(first.m_name, "a");
    first.m_value[0] = 1.0f;
    std::strcpy(second.m_name, "b");
    Procedurals::Internal::Bindings table;
    ASSERT_EQ(table.resize(2), ERROR_CODE_NONE);
    {
        // No allocation succeeds within this scope, so the table cannot grow from 2 to the 3
        // entries it would need. Entry 1 still takes the first binding and the second one is
        // dropped. The scope closes before the checks.
        TestSupport::ScopedAllocator heap(0);
        common().writeParameters(table, 1);
    }
    ASSERT_EQ(table.m_count, 2u);
    EXPECT_STREQ(table.m_entries[1].m_name, "a");
    EXPECT_EQ(table.m_entries[1].m_value[0], 1.0f);
}

// Which text the script object follows, and what it is left with.
TEST_F(CodeNodeCommonFixture, SyncScriptObjectFollowsTheTextInForce)
{
    // With an asset bound only the read text counts, and only while SOURCE_FLAG_READ is set; the
    // inline source is never a substitute. In "asset not read yet" both texts are filled, yet the
    // script must go. Without an asset the read text is ignored in the same way.
    const struct
    {
        const char* name;
        bool assetBound;
        bool read;
        const char* source;
        const char* readSource;
        const char* expected;
    } cases[] = {
        {"inline source", false, false, "A = 1;\n", "", "A = 1;\n"},
        {"empty inline source", false, false, "", "B = 2;\n", nullptr},
        {"asset not read yet", true, false, "A = 1;\n", "B = 2;\n", nullptr},
        {"asset read", true, true, "A = 1;\n", "B = 2;\n", "B = 2;\n"},
        {"asset read but empty", true, true, "A = 1;\n", "", nullptr},
    };
    Scripting::Script script;
    for (const auto& c : cases)
    {
        // Every round begins with a live script of another text, so an identifier of zero proves
        // that it was destroyed, and a match proves that its source was replaced.
        ASSERT_EQ(script.create("C = 3;\n"), ERROR_CODE_NONE) << c.name;
        common().m_asset = c.assetBound ? &asset() : nullptr;
        common().m_sourceFlags = c.read ? uint(CodeNodeCommon::SOURCE_FLAG_READ) : 0u;
        common().m_source = c.source;
        common().m_readSource = c.readSource;
        common().syncScriptObject(script);
        if (!c.expected)
        {
            EXPECT_EQ(script.m_identifier, 0u) << c.name << ": destroyed";
            continue;
        }
        ASSERT_NE(script.m_identifier, 0u) << c.name;
        EXPECT_STREQ(script.m_source, c.expected) << c.name;
    }
    common().m_asset = nullptr;
    script.destroy();
}

TEST_F(CodeNodeCommonFixture, SyncScriptObjectRecreatesOnEveryTextChangeAndDestroysOnFailure)
{
    Scripting::Script script;
    common().m_source = "A = 1;\n";
    common().syncScriptObject(script);
    const uint64 first = script.m_identifier;
    ASSERT_NE(first, 0u);
    // Kept to compare addresses, not characters: the same buffer after the second call shows that
    // the script was not created anew.
    const char* kept = script.m_source;
    common().syncScriptObject(script);
    EXPECT_EQ(script.m_source, kept) << "an unchanged text keeps the script";

    common().m_source = "A = 2;\n";
    common().syncScriptObject(script);
    EXPECT_NE(script.m_identifier, first);
    // Going back to the first text must bring back the first identifier, so it depends on the text
    // alone and not on how often the script was recreated.
    common().m_source = "A = 1;\n";
    common().syncScriptObject(script);
    EXPECT_EQ(script.m_identifier, first) << "the identifier is the text's hash";

    // With a named binding in place a successful sync would fill the parameters, which gives the
    // check for an empty set its meaning. The script is also alive when the failure comes, so the
    // old one must not be kept.
    Bindings::Binding& gain = *bindings().insertBinding();
    std::strcpy(gain.m_name, "gain");
    common().m_source = "global gain; A = gain;\n";
    LogCapture log;
    {
        // The copy succeeds, the preprocessing of the declaration does not.
        TestSupport::ScopedAllocator heap(1);
        common().syncScriptObject(script);
    }
    EXPECT_EQ(log.count("Failed to create script object (0x3: Invalid operation)"), 1u);
    EXPECT_EQ(script.m_identifier, 0u);
    EXPECT_TRUE(script.m_parameterValues.m_members.empty()) << "no script, no parameters";
    script.destroy();
}

// Parameters are rebuilt on every call: a renamed binding loses its old member, and a binding
// whose type is neither kind has its member removed again.
TEST_F(CodeNodeCommonFixture, SyncScriptObjectRebuildsTheParametersEachCall)
{
    Bindings& b = bindings();
    Bindings::Binding& number = *b.insertBinding();
    Bindings::Binding& other = *b.insertBinding();
    std::strcpy(number.m_name, "speed");
    number.m_value[0] = 4.0f;
    number.m_value[1] = 9.0f;
    // Both bindings share a name and are applied in id order: the number adds "speed", then this
    // one, whose type 5 is no known kind, removes it again. The reverse order would leave the
    // member in place.
    std::strcpy(other.m_name, "speed");
    other.m_type = 5;

    Scripting::Script script;
    common().m_source = "A = 1;\n";
    common().syncScriptObject(script);
    EXPECT_TRUE(script.m_parameterValues.m_members.empty())
        << "the later binding of another type takes the member of its name away";

    // With the names apart, the removal finds no member to take and the number's own value stays.
    std::strcpy(other.m_name, "other");
    common().syncScriptObject(script);
    ASSERT_EQ(script.m_parameterValues.m_members.size(), 1u);
    const Scripting::Value& speed = script.m_parameterValues.m_members.at(Scripting::Value::Key("speed"));
    EXPECT_EQ(speed.m_type, uint(Scripting::VALUE_TYPE_NUMBER));
    EXPECT_EQ(speed.m_data[0], 4.0f);
    EXPECT_EQ(speed.m_data[1], 0.0f) << "a number's other data is zero";

    // Only the name changes, not the script's text. A single member named "pace" shows that the
    // parameters are rebuilt even when the script itself is kept.
    std::strcpy(number.m_name, "pace");
    common().syncScriptObject(script);
    ASSERT_EQ(script.m_parameterValues.m_members.size(), 1u);
    EXPECT_EQ(script.m_parameterValues.m_members.count(Scripting::Value::Key("pace")), 1u);
    script.destroy();
}

namespace
{
    // Draws the property's edit function frame by frame and feeds it mouse and keyboard input,
    // with the node and asset of the base fixture behind it.
    class SourceEditor : public CodeNodeCommonFixture
    {
    protected:
        // The row of "m_source"; its last item is the text box.
        std::function<void()> editor()
        {
            return [this] {
                NodeProperty& property = *m_node.findProperty("m_source");
                // Overwritten on each drawn frame, so a test sees the result of the latest one. A
                // non-null return from the edit function counts as a change.
                m_changed = property.m_edit(m_api, m_node, property) != nullptr;
            };
        }

        // Clicks into the text box and types the character.
        void type(char c)
        {
            const auto body = editor();
            // The box must have been laid out before its centre can be clicked, and the click must
            // give it the keyboard before the character arrives. The character is only queued
            // here; the frame drawn by idle() takes it in.
            m_gui.settle(body);
            m_gui.click(m_gui.lastItemCenter(), body);
            ImGui::GetIO().AddInputCharacter(uint(c));
            m_gui.idle(body);
        }

        TestSupport::GuiContext m_gui;
        bool m_changed = false;
    };
}

TEST_F(SourceEditor, EditsTheInlineSourceWithoutAsset)
{
    common().m_source = "a";
    type('b');
    EXPECT_TRUE(m_changed);
    EXPECT_EQ(common().m_source.back(), 'b');
    EXPECT_EQ(common().m_source.size(), 2u);
    EXPECT_EQ(m_gui.lastItemMax().y - m_gui.lastItemMin().y, 288.0f);
}

TEST_F(SourceEditor, EditsTheFileTextOfTheAsset)
{
    write("logic.js", "x");
    frame();
    type('y');
    EXPECT_EQ(common().m_readSource.size(), 2u);
    // The typed character went to the text read from the file; the inline source must not pick up
    // any of it.
    EXPECT_TRUE(common().m_source.empty());
}

TEST_F(SourceEditor, AReadOnlyFileCannotBeEdited)
{
    write("logic.js", "x");
    frame();
    // As if the probe had found no write access.
    common().m_sourceFlags |= CodeNodeCommon::SOURCE_FLAG_READ_ONLY;
    // SOURCE_FLAG_READ is still set, so the box shows the file's text and takes the same click and
    // key as in the test above; only the read-only flag keeps the text from changing.
    type('y');
    EXPECT_FALSE(m_changed);
    EXPECT_EQ(common().m_readSource, "x");
}

TEST_F(SourceEditor, AReloadLetsGoOfTheEditorUnlessItFollowsOurOwnWrite)
{
    write("logic.js", "x");
    frame();
    struct Case
    {
        const char* name;
        uint flags;
        bool keptActive;
    };
    // The flags before the reload tell the cases apart. READ means the file changed while its text
    // was being held, STORED means the last thing that happened was the node's own write, so
    // typing may go on.
    const Case cases[] = {{"changed elsewhere", CodeNodeCommon::SOURCE_FLAG_READ, false},
                          {"after our write-back", CodeNodeCommon::SOURCE_FLAG_STORED, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto body = editor();
        m_gui.settle(body);
        m_gui.click(m_gui.lastItemCenter(), body);
        ASSERT_NE(ImGui::GetActiveID(), 0u) << "the editor holds the keyboard";
        common().m_sourceFlags = c.flags;
        // The reload flag alone starts the reload, and updateScript is called without refreshing
        // the asset first. An active ImGui text box works on a copy of its own and would put the
        // old text back over the reloaded one, so it has to be released when the file changed
        // elsewhere.
        std::atomic_ref<uint8>(common().m_scriptObject.m_reloadFlag).store(1);
        common().updateScript(m_api, m_ref);
        EXPECT_EQ(ImGui::GetActiveID() != 0, c.keptActive);
        EXPECT_EQ(common().m_sourceFlags, uint(CodeNodeCommon::SOURCE_FLAG_READ)) << "the file is read again";
        // The second case leaves the box active; this releases it so that the keyboard is free
        // again at the end of a round.
        ImGui::ClearActiveID();
    }
}
