// Archive reads against RapidJSON's DOM and nlohmann-json on the same files: a generated
// project-like file of about 10 MB (wide "Assets" and "Nodes", deep property records and one
// 200-level chain; every number quoted, so all three parsers take it) and the iso-codes
// language list. Every variant reads the file from disk in each iteration.

#include "Archive.h"
#include "OS.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
    // Times loading a project file and a language list through Archive against RapidJSON and
    // nlohmann-json. The first use of the inputs generates the project text and writes it to a
    // scratch folder, before a timed loop starts; the language list comes from the system's
    // iso-codes folder. The archive variants put the input's folder in the engine's base directory
    // and load by file name, while the two DOM variants read the file into a string and parse
    // that. Throughput is reported as file size times iterations.
    enum : int
    {
        INPUT_PROJECT = 0,
        INPUT_LANGUAGES = 1,
    };

    // The attribute lets the compiler check the arguments against the format: parameter 2 is the
    // format, and its values start at parameter 3.
    void Append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Append(std::string& text, const char* format, ...)
    {
        char line[512];
        va_list args;
        va_start(args, format);
        // vsnprintf returns the length of the full text without the terminator, even when it had
        // to cut it. One call must therefore format to fewer than 512 characters, because the
        // append below copies that many bytes from the buffer.
        const int length = std::vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        text.append(line, size_t(length));
    }

    // Writes one keyed object with four quoted numbers derived from x: 0.2 gives x 0.2, y 0.1, z
    // 0.05 and w 0.8. Separators before and after it are the caller's job.
    void AppendVector(std::string& text, const char* key, float x)
    {
        Append(text, "\"%s\": {\"x\": \"%f\", \"y\": \"%f\", \"z\": \"%f\", \"w\": \"%f\"}", key, x, x * 0.5f,
               x * 0.25f, 1.0f - x);
    }

    // Builds the text front to back by appending, so every brace opened in one piece is closed by
    // a later one. Nothing in it is random, so each run parses the same bytes.
    std::string GenerateProject()
    {
        constexpr size_t targetSize = 10u << 20;
        std::string text = "{\n\"Assets\": {\n";
        // The separator goes before an entry and is empty for the first, since JSON allows no
        // trailing comma. The loops below do the same.
        for (int i = 0; i < 2000; ++i)
            Append(text, "%s\"%d\": {\"m_name\": \"Asset %d\", \"m_filename\": \"Media/Models/Asset%04d.glb\"}",
                   i ? ",\n" : "", i, i, i);
        text += "},\n\"Layers\": {\n";
        for (int i = 0; i < 64; ++i)
            Append(text,
                   "%s\"%d\": {\"m_name\": \"Layer %d\", \"m_isEnabled\": \"true\", \"m_ranges\": {\"0\": "
                   "{\"m_start\": \"%d\", \"m_end\": \"%d\"}, \"1\": {\"m_flags\": \"1\", \"m_start\": \"%d\", "
                   "\"m_end\": \"%d\"}}}",
                   i ? ",\n" : "", i, i, i * 100, i * 100 + 50, i * 100 + 60, i * 100 + 99);
        text += "},\n\"Nodes\": {\n";
        // The size is tested before a node is added, so the text passes 10 MiB by at most one node
        // here; the deep chain and the playback record come on top.
        for (int node = 0; text.size() < targetSize; ++node)
        {
            // node % 64 stays within the 64 layers written above. The type id product is unsigned,
            // so it wraps modulo 2^64 for larger nodes instead of overflowing.
            Append(text,
                   "%s\"%d\": {\"m_name\": \"Node %d\", \"m_layerId\": \"%d\", \"m_nodeTypeId\": \"%llu\", "
                   "\"m_isEnabled\": \"true\", \"m_priority\": \"%f\", \"m_ranges\": {\"0\": {\"m_start\": \"0\", "
                   "\"m_end\": \"6526\"}}, \"m_nodeProperties\": {",
                   node ? ",\n" : "", node, node, node % 64, 1469598103934665603ull * unsigned(node + 1),
                   node * 0.125);
            for (int property = 0; property < 6; ++property)
            {
                Append(text, "%s\"property%d\": {", property ? ", " : "", property);
                AppendVector(text, "m_data", float(property) * 0.1f);
                Append(text, ", \"m_flags\": \"%d\", \"m_keyframes\": {\"0\": {", property * 3);
                for (int key = 0; key < 3; ++key)
                {
                    // The three keys fall on frames 0, 24 and 48 with values 0, 0.75 and 1.5.
                    Append(text, "%s\"%d\": {\"m_frameIndex\": \"%d\", \"m_value\": \"%f\", ", key ? ", " : "", key,
                           key * 24, key * 0.75);
                    AppendVector(text, "m_tangent", float(key) * 0.3f);
                    text += "}";
                }
                // Closes key map "0", then "m_keyframes", then the property itself.
                text += "}}}";
            }
            // The first brace closes "m_nodeProperties". node % 2000 names one of the 2000 assets,
            // and node / 2 and node / 3 name earlier nodes, or node 0 itself for node 0.
            Append(text, "}, \"m_assetRefs\": {\"m_model\": \"%d\"}, \"m_nodeRef\": {\"0\": \"%d\", \"1\": \"%d\"}}",
                   node % 2000, node / 2, node / 3);
        }
        text += "},\n\"Deep\": ";
        // Each level leaves its object open after "next", so the following level nests inside it
        // and the empty object below ends the chain.
        for (int level = 0; level < 200; ++level)
            Append(text, "{\"level%d\": \"%d\", \"next\": ", level, level);
        text += "{}";
        // One brace for each level opened above; this count has to follow the loop's bound or the
        // file is no longer valid JSON.
        text += std::string(200, '}');
        text += ",\n\"PlaybackInfo\": {\"m_start\": \"0\", \"m_end\": \"6526\", \"m_track\": \"3\"}\n}\n";
        return text;
    }

    // The generated file lives in a scratch folder for the whole run.
    struct Inputs
    {
        std::string projectFolder;
        std::string languagesFolder = "/usr/share/iso-codes/json";

        Inputs()
        {
            // mkdtemp replaces the X characters in place, so the pattern has to be a writable
            // array and not a string literal.
            char pattern[] = "/tmp/sarnu-archive-bench-XXXXXX";
            projectFolder = mkdtemp(pattern);
            const std::string project = GenerateProject();
            FILE* file = std::fopen((projectFolder + "/project.json").c_str(), "wb");
            std::fwrite(project.data(), 1, project.size(), file);
            std::fclose(file);
        }
        // Runs at program exit, when the static in GetInputs is destroyed, and takes the generated
        // file with the folder.
        ~Inputs() { std::filesystem::remove_all(projectFolder); }

        const std::string& folder(int input) const { return input == INPUT_PROJECT ? projectFolder : languagesFolder; }
        static const char* name(int input) { return input == INPUT_PROJECT ? "project.json" : "iso_639-3.json"; }
    };

    // The function-local static is built on the first call. The benchmarks call this before their
    // loops, so generating the file is not timed.
    const Inputs& GetInputs()
    {
        static const Inputs s_inputs;
        return s_inputs;
    }

    // Returns an empty string when the file cannot be opened, which callers see as size 0 or as a
    // parse error.
    std::string ReadWholeFile(const std::string& path)
    {
        std::string text;
        FILE* file = std::fopen(path.c_str(), "rb");
        if (!file)
            return text;
        char block[1 << 16];
        for (size_t read; (read = std::fread(block, 1, sizeof(block), file)) != 0;)
            text.append(block, read);
        std::fclose(file);
        return text;
    }

    // Looks the file up as the engine does; returns its size, 0 when it is missing.
    int64_t PrepareArchiveInput(benchmark::State& state, int input)
    {
        const Inputs& inputs = GetInputs();
        // The archive is later given the bare file name, so the folder has to be in place here
        // before the first load.
        std::snprintf(OS::GetPaths().baseDirectory, OS::PATH_CAPACITY, "%s", inputs.folder(input).c_str());
        const std::string path = inputs.folder(input) + "/" + Inputs::name(input);
        const int64_t size = int64_t(ReadWholeFile(path).size());
        // An empty file counts as missing too. Once the error is set, the caller's timed loop runs
        // no iterations.
        if (size == 0)
            state.SkipWithError("input file missing");
        return size;
    }

    // As the project loader reads: a new archive on 4 KiB of stack storage for each load.
    void ArchiveRead(benchmark::State& state, int input)
    {
        const int64_t size = PrepareArchiveInput(state, input);
        for (auto _ : state)
        {
            char initial[4096];
            // The archive is declared after its storage, so it is destroyed first. Both live
            // inside the loop, so construction and destruction are timed as well.
            Archive archive(initial, sizeof(initial));
            if (archive.createFromJSONFile(Inputs::name(input)) != ERROR_CODE_NONE)
                state.SkipWithError("archive read failed");
            benchmark::DoNotOptimize(archive.m_root.m_members.size());
        }
        state.SetBytesProcessed(state.iterations() * size);
    }

    // One archive cleared and refilled: its storage has grown to size already.
    void ArchiveReadReused(benchmark::State& state, int input)
    {
        const int64_t size = PrepareArchiveInput(state, input);
        // Starts with no storage of its own, so the first pass still pays for the growth that
        // later passes reuse.
        Archive archive(nullptr, 0);
        for (auto _ : state)
        {
            if (archive.createFromJSONFile(Inputs::name(input)) != ERROR_CODE_NONE)
                state.SkipWithError("archive read failed");
            benchmark::DoNotOptimize(archive.m_root.m_members.size());
        }
        state.SetBytesProcessed(state.iterations() * size);
    }

    // The document is built and freed in every pass, so allocation and tear-down count, as they do
    // in ArchiveRead.
    void RapidJsonParse(benchmark::State& state, int input)
    {
        const std::string path = GetInputs().folder(input) + "/" + Inputs::name(input);
        int64_t size = 0;
        for (auto _ : state)
        {
            // Read inside the loop so that file access is timed here as it is for the archive.
            const std::string text = ReadWholeFile(path);
            rapidjson::Document document;
            document.Parse(text.c_str(), text.size());
            if (document.HasParseError())
                state.SkipWithError("RapidJSON parse failed");
            benchmark::DoNotOptimize(document.MemberCount());
            size = int64_t(text.size());
        }
        state.SetBytesProcessed(state.iterations() * size);
    }

    void NlohmannParse(benchmark::State& state, int input)
    {
        const std::string path = GetInputs().folder(input) + "/" + Inputs::name(input);
        int64_t size = 0;
        for (auto _ : state)
        {
            const std::string text = ReadWholeFile(path);
            // No callback, and no exceptions: a failed parse gives a discarded value, which the
            // next line tests.
            const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
            if (document.is_discarded())
                state.SkipWithError("nlohmann-json parse failed");
            benchmark::DoNotOptimize(document.size());
            size = int64_t(text.size());
        }
        state.SetBytesProcessed(state.iterations() * size);
    }
}

// The second argument becomes the name suffix, as in ArchiveRead/Project, and the third is passed
// on as the input.
BENCHMARK_CAPTURE(ArchiveRead, Project, INPUT_PROJECT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ArchiveReadReused, Project, INPUT_PROJECT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RapidJsonParse, Project, INPUT_PROJECT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(NlohmannParse, Project, INPUT_PROJECT)->Unit(benchmark::kMillisecond);
// These four need the iso-codes package installed; without its file they report an error instead
// of a time.
BENCHMARK_CAPTURE(ArchiveRead, Languages, INPUT_LANGUAGES)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ArchiveReadReused, Languages, INPUT_LANGUAGES)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RapidJsonParse, Languages, INPUT_LANGUAGES)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(NlohmannParse, Languages, INPUT_LANGUAGES)->Unit(benchmark::kMillisecond);
