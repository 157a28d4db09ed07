// The real player over every section of its own show, as a user sees it: the player runs in this
// process with its show and plays its own warm-up first (untimed: it builds the programs and
// leaves behind what every section makes, such as generated textures, as it does for a user),
// then is sought to three fixed frames of each section (a quarter, a half and three quarters
// into it) and paused there, each frame held for WARM_TURNS turns that are not timed (histories
// and read-backs settling) and then MEASURED_TURNS timed turns.
// The window is 640x360, then 1280x720, then 1920x1080 (resized in the same run, so the targets
// are made again and warmed like the rest).
//
// Each row is one section at one size. Its time is the mean wall time of a turn (from the start
// of one turn to the start of the next, the swap included); "turns_per_s" its inverse, "worst_ms"
// the slowest measured turn, "frame_<n>_ms" the mean turn at each held frame (a section's shots
// can differ severalfold). Every debug group the frame opens (the G-buffer's "FillBuffers",
// the lights' "PreDraw" and "DrawDeferred", the shadow passes, "PostProcessing" with one group
// per compositing effect, "Present", ...) is timed on the GPU with timestamp queries at its push
// and its pop; a group's counter is its GPU time as a share of the turn's wall time, named by its
// path ("PostProcessing/Bloom"), for groups down to the second level, and only those above 1 %.
// On llvmpipe the GPU is the CPU's cores: shares overlap where the driver rasterizes on its
// threads while the player already records the next pass.
//
// The player holds only the frames of the rows that --benchmark_filter selects, so one section
// can be measured alone; SARNU_SHOW_GROUP_DEPTH=3 (or more) times the groups below the second level.
// SARNU_SHOW_FRAMES=bars holds the first frame of every bar of the music instead of the three: the
// show changes shots only at a bar's start, so every shot is then held, the short ones too (the
// lighthouse's photon-mapped and ray-traced bounces, two bars each, which the three frames miss),
// and a row's mean weighs each shot by its length, as a user playing the show meets them.
// SARNU_SHOW_FRAMES=6049,6209 (a list of frames) holds the listed frames of each section instead,
// to profile one shot; a section with none of them keeps its three.
#include "Rendering/RenderInterface.h"
#include "ShowSections.h"
#include "Tarnel.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace
{
    // Longer than work a shot does once after a seek takes to settle through a read-back, so
    // that it is not timed as the held frame's: a cached distance field is first built in the
    // turn after the seek, its read-back comes Rendering::FRAME_POOL_COUNT turns later with the
    // confirming build, and that build's GPU work ends in the turn after.
    constexpr unsigned WARM_TURNS = Rendering::FRAME_POOL_COUNT + 3;
    constexpr unsigned MEASURED_TURNS = 6;
    constexpr int DEFAULT_GROUP_DEPTH = 2;

    // SARNU_SHOW_GROUP_DEPTH times the groups deeper down, to find which part of a pass costs.
    int GetGroupDepth()
    {
        const char* depth = std::getenv("SARNU_SHOW_GROUP_DEPTH");
        return depth && std::atoi(depth) > 0 ? std::atoi(depth) : DEFAULT_GROUP_DEPTH;
    }

    using ShowBenchmarks::GetSection;
    using ShowBenchmarks::Section;
    using ShowBenchmarks::SECTION_COUNT;
    constexpr int FRAMES_PER_SECTION = 3;

    // The frames held in a section: a quarter, a half and three quarters into it, or with
    // SARNU_SHOW_FRAMES=bars the first frame of each of its bars.
    std::vector<int> GetSectionFrames(size_t section)
    {
        const Section s = GetSection(section);
        std::vector<int> frames;
        const char* mode = std::getenv("SARNU_SHOW_FRAMES");
        if (mode && std::string(mode) == "bars")
        {
            const DataGenerator::MusicSection& bars = DataGenerator::MUSIC_SECTIONS[section];
            for (uint bar = bars.startBar; bar < bars.endBar; ++bar)
                frames.push_back(int(DataGenerator::MusicBarFrame(bar)));
            return frames;
        }
        if (mode && std::isdigit(static_cast<unsigned char>(mode[0])))
        {
            for (const char* next = mode; *next;)
            {
                char* end = nullptr;
                const long frame = std::strtol(next, &end, 10);
                if (end == next)
                    break;
                if (frame >= s.first && frame <= s.last)
                    frames.push_back(int(frame));
                next = *end == ',' ? end + 1 : end;
            }
            if (!frames.empty())
                return frames;
        }
        for (int k = 1; k <= FRAMES_PER_SECTION; ++k)
            frames.push_back(s.first + (s.last - s.first) * k / (FRAMES_PER_SECTION + 1));
        return frames;
    }

    struct Size
    {
        int width;
        int height;
    };
    constexpr Size SIZES[] = {{640, 360}, {1280, 720}, {1920, 1080}};
    constexpr size_t SIZE_COUNT = std::size(SIZES);

    // What one section measured at one size.
    struct SectionResult
    {
        std::vector<double> turnSeconds;
        // The same turns by the frame they held.
        std::map<int, std::vector<double>> frameTurnSeconds;
        // Summed GPU seconds per group path over the measured turns.
        std::map<std::string, double> groupSeconds;
        bool failed = false;
    };

    // Timestamps at every debug group's push and pop. Query results are read two turns late, so
    // that reading them does not wait for the GPU.
    class GroupTimer
    {
    public:
        static constexpr unsigned RING = 3;
        static constexpr unsigned MAX_QUERIES = 4096;

        struct Mark
        {
            std::string path;
            unsigned beginQuery;
            unsigned endQuery;
        };

        void install()
        {
            for (Turn& turn : m_turns)
            {
                turn.queries.resize(MAX_QUERIES);
                glGenQueries(GLsizei(MAX_QUERIES), turn.queries.data());
            }
            s_self = this;
            s_originalPush = __glewPushDebugGroup;
            s_originalPop = __glewPopDebugGroup;
            __glewPushDebugGroup = &Push;
            __glewPopDebugGroup = &Pop;
        }

        void uninstall()
        {
            __glewPushDebugGroup = s_originalPush;
            __glewPopDebugGroup = s_originalPop;
            s_self = nullptr;
            for (Turn& turn : m_turns)
                glDeleteQueries(GLsizei(turn.queries.size()), turn.queries.data());
        }

        // Starts recording a turn; the turn recorded RING - 1 turns ago is handed to its sink.
        void beginTurn(SectionResult* sink)
        {
            m_current = (m_current + 1) % RING;
            Turn& oldest = m_turns[m_current];
            if (oldest.sink)
                collect(oldest);
            oldest.sink = sink;
            oldest.marks.clear();
            oldest.used = 0;
            m_stack.clear();
            m_paths.clear();
        }

        // Hands every turn still waiting to its sink.
        void flush()
        {
            for (Turn& turn : m_turns)
                if (turn.sink)
                    collect(turn);
        }

    private:
        struct Turn
        {
            std::vector<GLuint> queries;
            std::vector<Mark> marks;
            unsigned used = 0;
            SectionResult* sink = nullptr;
        };

        static void GLAPIENTRY Push(GLenum source, GLuint id, GLsizei length, const GLchar* message)
        {
            s_originalPush(source, id, length, message);
            s_self->push(message);
        }

        static void GLAPIENTRY Pop()
        {
            s_self->pop();
            s_originalPop();
        }

        void push(const char* name)
        {
            const std::string path = m_paths.empty() ? std::string(name) : m_paths.back() + "/" + name;
            m_paths.push_back(path);
            Turn& turn = m_turns[m_current];
            if (int(m_stack.size()) < m_maxDepth && turn.used + 2 <= MAX_QUERIES && turn.sink)
            {
                glQueryCounter(turn.queries[turn.used], GL_TIMESTAMP);
                turn.marks.push_back({path, turn.used, turn.used + 1});
                turn.used += 2;
                m_stack.push_back(turn.marks.size() - 1);
            }
            else
                m_stack.push_back(NOT_TIMED);
        }

        void pop()
        {
            if (m_stack.empty())
                return;
            const size_t mark = m_stack.back();
            m_stack.pop_back();
            m_paths.pop_back();
            if (mark != NOT_TIMED)
            {
                Turn& turn = m_turns[m_current];
                glQueryCounter(turn.queries[turn.marks[mark].endQuery], GL_TIMESTAMP);
            }
        }

        static void collect(Turn& turn)
        {
            for (const Mark& mark : turn.marks)
            {
                GLuint64 begin = 0;
                GLuint64 end = 0;
                glGetQueryObjectui64v(turn.queries[mark.beginQuery], GL_QUERY_RESULT, &begin);
                glGetQueryObjectui64v(turn.queries[mark.endQuery], GL_QUERY_RESULT, &end);
                if (end > begin)
                    turn.sink->groupSeconds[mark.path] += double(end - begin) * 1e-9;
            }
            turn.sink = nullptr;
            turn.marks.clear();
        }

        static constexpr size_t NOT_TIMED = ~size_t(0);
        static inline GroupTimer* s_self = nullptr;
        static inline PFNGLPUSHDEBUGGROUPPROC s_originalPush = nullptr;
        static inline PFNGLPOPDEBUGGROUPPROC s_originalPop = nullptr;

        std::array<Turn, RING> m_turns;
        const int m_maxDepth = GetGroupDepth();
        unsigned m_current = 0;
        std::vector<size_t> m_stack;
        std::vector<std::string> m_paths;
    };

    std::string RowName(size_t size, size_t section)
    {
        return "BM_ShowSection/" + std::to_string(SIZES[size].width) + "x" + std::to_string(SIZES[size].height) +
               "/" + ShowBenchmarks::SectionKey(section);
    }

    // Whether --benchmark_filter runs the row: a plain regular expression, or one after "-" that
    // rows must not match.
    bool IsRowSelected(const std::string& row)
    {
        std::string filter = benchmark::GetBenchmarkFilter();
        if (filter.empty() || filter == "all")
            return true;
        const bool negated = filter[0] == '-';
        if (negated)
            filter.erase(0, 1);
        return std::regex_search(row, std::regex(filter)) != negated;
    }

    // One step of the run: a frame held at a window size.
    struct Step
    {
        size_t size;
        size_t section;
        int frame;
    };

    class SectionPlayer : public TarnelApplication
    {
    public:
        SectionPlayer()
        {
            for (size_t size = 0; size < SIZE_COUNT; ++size)
                for (size_t section = 0; section < SECTION_COUNT; ++section)
                    if (IsRowSelected(RowName(size, section)))
                        for (const int frame : GetSectionFrames(section))
                            m_steps.push_back({size, section, frame});
            const size_t firstSize = m_steps.empty() ? 0 : m_steps[0].size;
            m_windowWidth = uint(SIZES[firstSize].width);
            m_windowHeight = uint(SIZES[firstSize].height);
        }

        ErrorCode initializeScene() override
        {
            CHECK(TarnelApplication::initializeScene());
            SDL_SetWindowFullscreen(m_window, 0);
            CHECK(applySize(m_steps.empty() ? 0 : m_steps[0].size));
            m_timer.install();
            return ERROR_CODE_NONE;
        }

        ErrorCode terminateScene() override
        {
            m_timer.flush();
            m_timer.uninstall();
            return TarnelApplication::terminateScene();
        }

        ErrorCode update() override
        {
            // The player's own warm-up, as it plays it.
            if (m_frameCount < WARM_UP_TURN_COUNT)
            {
                m_timer.beginTurn(nullptr);
                return TarnelApplication::update();
            }
            const auto now = std::chrono::steady_clock::now();
            // The turn that just ended, timed from its start to this one's.
            if (m_measuring)
            {
                SectionResult& measured = m_results[m_measuredStep.size][m_measuredStep.section];
                const double seconds = std::chrono::duration<double>(now - m_turnStart).count();
                measured.turnSeconds.push_back(seconds);
                measured.frameTurnSeconds[m_measuredStep.frame].push_back(seconds);
            }
            m_turnStart = now;

            const unsigned turnsPerStep = WARM_TURNS + MEASURED_TURNS;
            const size_t stepIndex = m_turn / turnsPerStep;
            if (stepIndex >= m_steps.size())
            {
                m_quit = true;
                m_measuring = false;
                m_timer.beginTurn(nullptr);
                return TarnelApplication::update();
            }
            const Step& step = m_steps[stepIndex];
            if (m_turn % turnsPerStep == 0 && (stepIndex == 0 || m_steps[stepIndex - 1].size != step.size))
                CHECK(applySize(step.size));
            m_measuring = m_turn % turnsPerStep >= WARM_TURNS;
            m_measuredStep = step;
            SectionResult& result = m_results[step.size][step.section];
            m_timer.beginTurn(m_measuring ? &result : nullptr);
            ++m_turn;

            m_api.m_frame = double(step.frame);
            m_api.m_playbackState = Runtime::PLAYBACK_STATE_PAUSED;
            return TarnelApplication::update();
        }

        ErrorCode render() override
        {
            const ErrorCode code = TarnelApplication::render();
            if (code != ERROR_CODE_NONE && m_measuring)
                m_results[m_measuredStep.size][m_measuredStep.section].failed = true;
            return code;
        }

        ErrorCode play()
        {
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            setenv("SARNU_HEADLESS", "1", 1);
            return run(0, nullptr);
        }

        SectionResult m_results[SIZE_COUNT][SECTION_COUNT];

    private:
        ErrorCode applySize(size_t size)
        {
            SDL_SetWindowSize(m_window, SIZES[size].width, SIZES[size].height);
            return resizeWindow();
        }

        std::vector<Step> m_steps;
        GroupTimer m_timer;
        unsigned m_turn = 0;
        bool m_measuring = false;
        Step m_measuredStep{};
        std::chrono::steady_clock::time_point m_turnStart;
    };

    // The player runs once, on the first row that needs it; every row reports its share of it.
    struct Run
    {
        ErrorCode code = ERROR_CODE_NONE;
        SectionResult results[SIZE_COUNT][SECTION_COUNT];
    };

    const Run& GetRun()
    {
        static const Run run = [] {
            Run result;
            SectionPlayer player;
            result.code = player.play();
            for (size_t size = 0; size < SIZE_COUNT; ++size)
                for (size_t section = 0; section < SECTION_COUNT; ++section)
                    result.results[size][section] = player.m_results[size][section];
            return result;
        }();
        return run;
    }

    void BM_ShowSection(benchmark::State& state, size_t size, size_t section)
    {
        const Run& run = GetRun();
        const SectionResult& result = run.results[size][section];
        if (run.code != ERROR_CODE_NONE || result.failed || result.turnSeconds.empty())
        {
            state.SkipWithError("the player did not play this section");
            for (auto _ : state)
                state.SetIterationTime(1.0);
            return;
        }
        size_t turn = 0;
        for (auto _ : state)
            state.SetIterationTime(result.turnSeconds[turn++ % result.turnSeconds.size()]);

        double total = 0.0;
        double worst = 0.0;
        for (const double seconds : result.turnSeconds)
        {
            total += seconds;
            worst = std::max(worst, seconds);
        }
        state.counters["turns_per_s"] = double(result.turnSeconds.size()) / total;
        state.counters["worst_ms"] = worst * 1e3;
        for (const auto& [frame, seconds] : result.frameTurnSeconds)
        {
            double frameTotal = 0.0;
            for (const double turn : seconds)
                frameTotal += turn;
            state.counters["frame_" + std::to_string(frame) + "_ms"] = frameTotal / double(seconds.size()) * 1e3;
        }
        for (const auto& [path, seconds] : result.groupSeconds)
            if (seconds / total > 0.01)
                state.counters[path] = seconds / total;
    }

    const bool s_registered = [] {
        for (size_t size = 0; size < SIZE_COUNT; ++size)
            for (size_t section = 0; section < SECTION_COUNT; ++section)
            {
                const std::string name = RowName(size, section);
                benchmark::RegisterBenchmark(name.c_str(), BM_ShowSection, size, section)
                    ->Iterations(int64_t(GetSectionFrames(section).size()) * MEASURED_TURNS)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        return true;
    }();
}

int main(int argc, char** argv)
{
    return ShowBenchmarks::RunAsThePlayerStarts(argc, argv);
}
