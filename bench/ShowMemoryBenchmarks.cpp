// The player's resident memory over its own show at 1920x1080: the real player runs in this
// process with its show, plays its own warm-up (which builds every program of the show, as it
// does for a user) and then plays the show through, FRAME_STEP timeline frames a turn (about
// three turns a second of the show: a user's player makes a few to a few dozen), so that every
// shot is played for several turns and what the engine gives back after some idle turns is given
// back between shots, as it is for a user; frames sought far apart can miss the short shots
// (the lighthouse's photon-mapped and ray-traced bounces) where the player's memory peaks, or
// hold one shot's resources into the next. The process's resident memory is read from
// /proc/self/status after every turn. SARNU_MEMORY_DUMP=1 lists the largest GL objects at each
// section's first and last frame and at the frame of its largest resident memory, and where the
// large buffers were made.
//
// Each row is one section: "rss_start" and "rss_end" are VmRSS (MiB) after its first and its
// last frame, "rss_peak" the largest VmRSS after any of its turns (at "peak_frame"), "hwm_end"
// the process's high-water mark VmHWM by the section's end. Beside them are the GL storage bytes
// the engine holds at the section's end (MiB), by category: on llvmpipe a GL object's storage is
// process memory, so these are resident bytes.
//   "gl_startup"   what exists when the show starts loading (frame pools, GPU scratch, vertex
//                  store, G-buffer, texture cache, default meshes);
//   "gl_load"      what loading the show makes (its textures, meshes, node resources);
//   "gl_<group>"   what a turn makes inside a debug group, by its outermost group
//                  ("gl_PostProcessing", "gl_Shadows", ...); "gl_turn" outside any group;
//   "gl_textures", "gl_buffers" the same bytes split by kind;
//   "scratch_lent", "scratch_free" the texture cache's textures, lent and held free.
// Outside GL: "rss_file" the resident pages of mapped files (the libraries), "heap_in_use" the
// bytes the C heap has handed out and not had back (the driver's and the engine's allocations,
// GL storage included), and "programs" the GPU programs built or loaded so far, whose machine
// code the driver keeps in mappings of its own.
// The last section's "hwm_end" is the whole show's peak.
#include "Rendering/Program.h"
#include "Rendering/Texture.h"
#include "Rendering/TextureCache.h"
#include "BenchmarkGlContext.h"
#include "ShowSections.h"
#include "Tarnel.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <execinfo.h>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace
{
    // Timeline frames a turn: eight turns a bar of the music.
    constexpr int FRAME_STEP = 8;
    constexpr int WIDTH = 1920;
    constexpr int HEIGHT = 1080;

    using ShowBenchmarks::GetSection;
    using ShowBenchmarks::Section;
    using ShowBenchmarks::SECTION_COUNT;

    constexpr double MIB = 1024.0 * 1024.0;

    // Every GL texture and buffer storage the process makes, by GL name, with the category that
    // was current when it was made. The GL entry points are wrapped through GLEW's pointers.
    class GlLedger
    {
    public:
        void install()
        {
            s_self = this;
            takeExisting();
            s_texImage3DOriginal = __glewTexImage3D;
            s_compressed2DOriginal = __glewCompressedTexImage2D;
            s_bufferStorageOriginal = __glewBufferStorage;
            s_bufferDataOriginal = __glewBufferData;
            s_deleteBuffersOriginal = __glewDeleteBuffers;
            __glewTexImage3D = &TexImage3D;
            __glewCompressedTexImage2D = &CompressedTexImage2D;
            __glewBufferStorage = &BufferStorage;
            __glewBufferData = &BufferData;
            __glewDeleteBuffers = &DeleteBuffers;
            s_pushOriginal = __glewPushDebugGroup;
            s_popOriginal = __glewPopDebugGroup;
            __glewPushDebugGroup = &Push;
            __glewPopDebugGroup = &Pop;
        }

        void uninstall()
        {
            __glewTexImage3D = s_texImage3DOriginal;
            __glewCompressedTexImage2D = s_compressed2DOriginal;
            __glewBufferStorage = s_bufferStorageOriginal;
            __glewBufferData = s_bufferDataOriginal;
            __glewDeleteBuffers = s_deleteBuffersOriginal;
            __glewPushDebugGroup = s_pushOriginal;
            __glewPopDebugGroup = s_popOriginal;
            s_self = nullptr;
        }

        std::string m_phase = "startup";
        std::map<GLuint, std::pair<std::string, double>> m_buffers;
        // Keyed by (name, target, level) so that respecifying a level replaces its bytes.
        std::map<std::tuple<GLuint, GLenum, GLint>, std::pair<std::string, double>> m_levels;
        std::vector<std::string> m_groups;
        GLuint m_scanFrom = 1;

        std::map<std::string, double> liveByCategory() const
        {
            std::map<std::string, double> result;
            for (const auto& [name, entry] : m_buffers)
                result[entry.first] += entry.second;
            for (const auto& [key, entry] : m_levels)
                if (glIsTexture(std::get<0>(key)))
                    result[entry.first] += entry.second;
            return result;
        }

        std::pair<double, double> liveByKind() const
        {
            double textures = 0.0;
            double buffers = 0.0;
            for (const auto& [name, entry] : m_buffers)
                buffers += entry.second;
            for (const auto& [key, entry] : m_levels)
                if (glIsTexture(std::get<0>(key)))
                    textures += entry.second;
            return {textures, buffers};
        }

    private:
        std::string category() const { return m_groups.empty() ? m_phase : m_groups.front(); }

        // What exists before the wrappers are in: every buffer and texture name GL knows.
        void takeExisting()
        {
            for (GLuint name = 1; name < 4096; ++name)
            {
                if (glIsBuffer(name))
                {
                    GLint64 size = 0;
                    glGetNamedBufferParameteri64v(name, GL_BUFFER_SIZE, &size);
                    m_buffers[name] = {m_phase, double(size)};
                }
                else if (glIsTexture(name))
                {
                    m_scanFrom = name + 1;
                    GLint target = 0;
                    glGetTextureParameteriv(name, GL_TEXTURE_TARGET, &target);
                    for (GLint level = 0; level < 16; ++level)
                    {
                        const double bytes = levelBytes(name, level, target == GL_TEXTURE_CUBE_MAP ? 6 : 1);
                        if (bytes <= 0.0)
                            break;
                        m_levels[{name, GLenum(target), level}] = {m_phase, bytes};
                    }
                }
            }
        }

        // Bytes of one level of a texture, from what GL reports of it.
        static double levelBytes(GLuint name, GLint level, int faces)
        {
            GLint width = 0, height = 0, depth = 0, compressed = 0;
            glGetTextureLevelParameteriv(name, level, GL_TEXTURE_WIDTH, &width);
            glGetTextureLevelParameteriv(name, level, GL_TEXTURE_HEIGHT, &height);
            glGetTextureLevelParameteriv(name, level, GL_TEXTURE_DEPTH, &depth);
            if (width <= 0)
                return 0.0;
            glGetTextureLevelParameteriv(name, level, GL_TEXTURE_COMPRESSED, &compressed);
            if (compressed)
            {
                GLint size = 0;
                glGetTextureLevelParameteriv(name, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE, &size);
                return double(size) * faces;
            }
            GLint bits = 0;
            for (const GLenum component : {GL_TEXTURE_RED_SIZE, GL_TEXTURE_GREEN_SIZE, GL_TEXTURE_BLUE_SIZE,
                                           GL_TEXTURE_ALPHA_SIZE, GL_TEXTURE_DEPTH_SIZE, GL_TEXTURE_STENCIL_SIZE})
            {
                GLint size = 0;
                glGetTextureLevelParameteriv(name, level, component, &size);
                bits += size;
            }
            return double(width) * double(height) * double(std::max(depth, 1)) * double(bits) / 8.0 * faces;
        }

        static GLenum bindingOf(GLenum target)
        {
            switch (target)
            {
            case GL_ARRAY_BUFFER: return GL_ARRAY_BUFFER_BINDING;
            case GL_ELEMENT_ARRAY_BUFFER: return GL_ELEMENT_ARRAY_BUFFER_BINDING;
            case GL_UNIFORM_BUFFER: return GL_UNIFORM_BUFFER_BINDING;
            case GL_TEXTURE_BUFFER: return GL_TEXTURE_BUFFER_BINDING;
            case GL_SHADER_STORAGE_BUFFER: return GL_SHADER_STORAGE_BUFFER_BINDING;
            case GL_ATOMIC_COUNTER_BUFFER: return GL_ATOMIC_COUNTER_BUFFER_BINDING;
            case GL_DRAW_INDIRECT_BUFFER: return GL_DRAW_INDIRECT_BUFFER_BINDING;
            case GL_DISPATCH_INDIRECT_BUFFER: return GL_DISPATCH_INDIRECT_BUFFER_BINDING;
            case GL_COPY_READ_BUFFER: return GL_COPY_READ_BUFFER_BINDING;
            case GL_COPY_WRITE_BUFFER: return GL_COPY_WRITE_BUFFER_BINDING;
            case GL_PIXEL_PACK_BUFFER: return GL_PIXEL_PACK_BUFFER_BINDING;
            case GL_PIXEL_UNPACK_BUFFER: return GL_PIXEL_UNPACK_BUFFER_BINDING;
            case GL_QUERY_BUFFER: return GL_QUERY_BUFFER_BINDING;
            default: return 0;
            }
        }

        static GLenum textureBindingOf(GLenum target)
        {
            switch (target)
            {
            case GL_TEXTURE_2D: return GL_TEXTURE_BINDING_2D;
            case GL_TEXTURE_2D_ARRAY: return GL_TEXTURE_BINDING_2D_ARRAY;
            case GL_TEXTURE_3D: return GL_TEXTURE_BINDING_3D;
            case GL_TEXTURE_CUBE_MAP_ARRAY: return GL_TEXTURE_BINDING_CUBE_MAP_ARRAY;
            default:
                if (target >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && target <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z)
                    return GL_TEXTURE_BINDING_CUBE_MAP;
                return 0;
            }
        }

        void recordBuffer(GLenum target, GLsizeiptr size)
        {
            const GLenum binding = bindingOf(target);
            if (!binding)
                return;
            GLint name = 0;
            glGetIntegerv(binding, &name);
            if (name)
                m_buffers[GLuint(name)] = {category(), double(size)};
            if (name && size >= (1 << 22) && std::getenv("SARNU_MEMORY_DUMP"))
            {
                void* frames[12];
                const int count = backtrace(frames, 12);
                std::fprintf(stderr, "==== buffer %d of %.2f MiB in %s\n", name, double(size) / MIB, category().c_str());
                backtrace_symbols_fd(frames, count, 2);
            }
        }

        void recordLevel(GLenum target, GLint level)
        {
            const GLenum binding = textureBindingOf(target);
            if (!binding)
                return;
            GLint name = 0;
            glGetIntegerv(binding, &name);
            if (name)
                m_levels[{GLuint(name), target, level}] = {category(), levelBytes(GLuint(name), level, 1)};
        }

        static void GLAPIENTRY TexImage3D(GLenum target, GLint level, GLint internalFormat, GLsizei width,
                                          GLsizei height, GLsizei depth, GLint border, GLenum format, GLenum type,
                                          const void* pixels)
        {
            s_texImage3DOriginal(target, level, internalFormat, width, height, depth, border, format, type, pixels);
            s_self->recordLevel(target, level);
        }

        static void GLAPIENTRY CompressedTexImage2D(GLenum target, GLint level, GLenum internalFormat, GLsizei width,
                                                    GLsizei height, GLint border, GLsizei size, const void* data)
        {
            s_compressed2DOriginal(target, level, internalFormat, width, height, border, size, data);
            s_self->recordLevel(target, level);
        }

        static void GLAPIENTRY BufferStorage(GLenum target, GLsizeiptr size, const void* data, GLbitfield flags)
        {
            s_bufferStorageOriginal(target, size, data, flags);
            s_self->recordBuffer(target, size);
        }

        static void GLAPIENTRY BufferData(GLenum target, GLsizeiptr size, const void* data, GLenum usage)
        {
            s_bufferDataOriginal(target, size, data, usage);
            s_self->recordBuffer(target, size);
        }

        static void GLAPIENTRY DeleteBuffers(GLsizei count, const GLuint* names)
        {
            for (GLsizei i = 0; i < count; ++i)
                s_self->m_buffers.erase(names[i]);
            s_deleteBuffersOriginal(count, names);
        }

        // Texture names that GL handed out since the last look are counted under the category
        // current while they were made: 2D and cube textures cannot be caught at their upload.
        void scanNewTextures()
        {
            GLuint lastFound = m_scanFrom - 1;
            for (GLuint name = m_scanFrom; name < lastFound + 257; ++name)
            {
                if (!glIsTexture(name))
                    continue;
                lastFound = name;
                GLint target = 0;
                glGetTextureParameteriv(name, GL_TEXTURE_TARGET, &target);
                if ((target != GL_TEXTURE_2D && target != GL_TEXTURE_CUBE_MAP) || m_levels.count({name, GLenum(target), 0}))
                    continue;
                for (GLint level = 0; level < 16; ++level)
                {
                    const double bytes = levelBytes(name, level, target == GL_TEXTURE_CUBE_MAP ? 6 : 1);
                    if (bytes <= 0.0)
                        break;
                    m_levels[{name, GLenum(target), level}] = {category(), bytes};
                }
            }
            m_scanFrom = lastFound + 1;
        }

        static void GLAPIENTRY Push(GLenum source, GLuint id, GLsizei length, const GLchar* message)
        {
            s_self->scanNewTextures();
            s_pushOriginal(source, id, length, message);
            s_self->m_groups.emplace_back(message);
        }

        static void GLAPIENTRY Pop()
        {
            s_self->scanNewTextures();
            if (!s_self->m_groups.empty())
                s_self->m_groups.pop_back();
            s_popOriginal();
        }

    public:
        // glTexImage2D is a GL 1.1 entry point that GLEW does not route through a pointer: 2D and
        // cube textures are found by sweeping the texture names after the turns instead.
        void sweepTextures()
        {
            scanNewTextures();
            for (GLuint name = 1; name < 65536; ++name)
            {
                if (!glIsTexture(name))
                    continue;
                GLint target = 0;
                glGetTextureParameteriv(name, GL_TEXTURE_TARGET, &target);
                if (target != GL_TEXTURE_2D && target != GL_TEXTURE_CUBE_MAP)
                    continue;
                if (m_levels.count({name, GLenum(target), 0}))
                    continue;
                for (GLint level = 0; level < 16; ++level)
                {
                    const double bytes = levelBytes(name, level, target == GL_TEXTURE_CUBE_MAP ? 6 : 1);
                    if (bytes <= 0.0)
                        break;
                    m_levels[{name, GLenum(target), level}] = {category(), bytes};
                }
            }
            // Names deleted since are forgotten, so that a name GL hands out again starts afresh.
            for (auto it = m_levels.begin(); it != m_levels.end();)
                it = glIsTexture(std::get<0>(it->first)) ? std::next(it) : m_levels.erase(it);
        }

        // The largest live objects, for finding where the bytes go (SARNU_MEMORY_DUMP=1).
        std::string dump() const
        {
            std::vector<std::tuple<double, std::string, std::string>> objects;
            for (const auto& [name, entry] : m_buffers)
                objects.emplace_back(entry.second, entry.first, "buffer " + std::to_string(name));
            std::map<GLuint, std::pair<std::string, double>> textures;
            for (const auto& [key, entry] : m_levels)
            {
                auto& texture = textures[std::get<0>(key)];
                texture.first = entry.first;
                texture.second += entry.second;
            }
            for (const auto& [name, entry] : textures)
            {
                GLint width = 0, height = 0, depth = 0, format = 0;
                glGetTextureLevelParameteriv(name, 0, GL_TEXTURE_WIDTH, &width);
                glGetTextureLevelParameteriv(name, 0, GL_TEXTURE_HEIGHT, &height);
                glGetTextureLevelParameteriv(name, 0, GL_TEXTURE_DEPTH, &depth);
                glGetTextureLevelParameteriv(name, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
                char text[128];
                std::snprintf(text, sizeof(text), "texture %u %dx%dx%d fmt 0x%x", name, width, height, depth, format);
                objects.emplace_back(entry.second, entry.first, text);
            }
            std::sort(objects.begin(), objects.end(), std::greater<>());
            std::string text;
            for (size_t i = 0; i < std::min<size_t>(objects.size(), 60); ++i)
            {
                char line[256];
                std::snprintf(line, sizeof(line), "%9.2f MiB  %-24s %s\n", std::get<0>(objects[i]) / MIB,
                              std::get<1>(objects[i]).c_str(), std::get<2>(objects[i]).c_str());
                text += line;
            }
            return text;
        }

    private:
        static inline GlLedger* s_self = nullptr;
        static inline PFNGLTEXIMAGE3DPROC s_texImage3DOriginal = nullptr;
        static inline PFNGLCOMPRESSEDTEXIMAGE2DPROC s_compressed2DOriginal = nullptr;
        static inline PFNGLBUFFERSTORAGEPROC s_bufferStorageOriginal = nullptr;
        static inline PFNGLBUFFERDATAPROC s_bufferDataOriginal = nullptr;
        static inline PFNGLDELETEBUFFERSPROC s_deleteBuffersOriginal = nullptr;
        static inline PFNGLPUSHDEBUGGROUPPROC s_pushOriginal = nullptr;
        static inline PFNGLPOPDEBUGGROUPPROC s_popOriginal = nullptr;
    };

    struct Sample
    {
        double rss = 0.0;
        double hwm = 0.0;
        std::map<std::string, double> categories;
        double textures = 0.0;
        double buffers = 0.0;
        double scratchLent = 0.0;
        double scratchFree = 0.0;
        double rssFile = 0.0;
        double heapInUse = 0.0;
        double programs = 0.0;
    };

    struct SectionResult
    {
        Sample start;
        Sample end;
        // The largest VmRSS after any of the section's turns, and its frame.
        double peakRss = 0.0;
        int peakFrame = 0;
        std::string peakDump;
        bool failed = false;
    };

    // A frame the benchmark plays for a turn.
    struct PlayedFrame
    {
        size_t section;
        int frame;
        bool first;
        bool last;
    };

    std::vector<PlayedFrame> GetPlayedFrames()
    {
        std::vector<PlayedFrame> frames;
        for (size_t index = 0; index < SECTION_COUNT; ++index)
        {
            const Section section = GetSection(index);
            // The player quits at its quit frame, so the last section ends just before it.
            const int last = std::min(section.last - 1, TarnelApplication::QUIT_FRAME - 1);
            for (int frame = section.first; frame < last; frame += FRAME_STEP)
                frames.push_back({index, frame, frame == section.first, false});
            frames.push_back({index, last, false, true});
        }
        return frames;
    }

    class MemoryPlayer : public TarnelApplication
    {
    public:
        MemoryPlayer()
        {
            m_windowWidth = uint(WIDTH);
            m_windowHeight = uint(HEIGHT);
        }

        ErrorCode initializeApplication(int argc, char** argv) override
        {
            m_ledger.install();
            m_ledger.m_phase = "load";
            return TarnelApplication::initializeApplication(argc, argv);
        }

        ErrorCode initializeScene() override
        {
            CHECK(TarnelApplication::initializeScene());
            SDL_SetWindowFullscreen(m_window, 0);
            SDL_SetWindowSize(m_window, WIDTH, HEIGHT);
            CHECK(resizeWindow());
            m_ledger.sweepTextures();
            m_ledger.m_phase = "turn";
            return ERROR_CODE_NONE;
        }

        ErrorCode terminateScene() override
        {
            m_ledger.uninstall();
            return TarnelApplication::terminateScene();
        }

        ErrorCode update() override
        {
            // The player's own warm-up, as it plays it.
            if (m_frameCount < WARM_UP_TURN_COUNT)
                return TarnelApplication::update();
            // Samples are taken at the start of the turn after each played frame.
            if (m_turn > 0)
                sample(m_playedFrames[m_turn - 1]);
            if (m_turn >= m_playedFrames.size())
            {
                m_quit = true;
                return TarnelApplication::update();
            }
            const PlayedFrame& played = m_playedFrames[m_turn++];
            m_api.m_frame = double(played.frame);
            m_api.m_playbackState = Runtime::PLAYBACK_STATE_PAUSED;
            m_current = played.section;
            return TarnelApplication::update();
        }

        ErrorCode render() override
        {
            const ErrorCode code = TarnelApplication::render();
            if (code != ERROR_CODE_NONE)
                m_results[m_current].failed = true;
            return code;
        }

        ErrorCode play()
        {
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            setenv("SARNU_HEADLESS", "1", 1);
            return run(0, nullptr);
        }

        SectionResult m_results[SECTION_COUNT];

    private:
        void sample(const PlayedFrame& played)
        {
            glFinish();
            SectionResult& result = m_results[played.section];
            const char* const name = GetSection(played.section).name;
            const bool dumping = std::getenv("SARNU_MEMORY_DUMP") != nullptr;
            const double rss = BenchmarkStatusMiB("VmRSS");
            if (played.first || played.last || (dumping && rss > result.peakRss))
                m_ledger.sweepTextures();
            if (rss > result.peakRss)
            {
                result.peakRss = rss;
                result.peakFrame = played.frame;
                if (dumping)
                    result.peakDump = m_ledger.dump();
            }
            if (!played.first && !played.last)
                return;
            take(played.first ? result.start : result.end);
            if (dumping)
            {
                std::fprintf(stderr, "---- %s %s: VmRSS %.1f MiB\n%s", name, played.first ? "start" : "end", rss,
                             m_ledger.dump().c_str());
                if (played.last)
                    std::fprintf(stderr, "---- %s peak at frame %d: VmRSS %.1f MiB\n%s", name, result.peakFrame,
                                 result.peakRss, result.peakDump.c_str());
            }
        }

        void take(Sample& sample) const
        {
            sample.rss = BenchmarkStatusMiB("VmRSS");
            sample.hwm = BenchmarkStatusMiB("VmHWM");
            sample.categories = m_ledger.liveByCategory();
            std::tie(sample.textures, sample.buffers) = m_ledger.liveByKind();
            sample.scratchLent = double(Rendering::TextureCache::GetLentBytes());
            sample.scratchFree = double(Rendering::TextureCache::GetFreeBytes());
            sample.rssFile = BenchmarkStatusMiB("RssFile");
            const struct mallinfo2 heap = mallinfo2();
            sample.heapInUse = double(heap.uordblks + heap.hblkhd) / MIB;
            const Rendering::Program::BuildCounts builds = Rendering::Program::GetBuildCounts();
            sample.programs = double(builds.m_compiled + builds.m_loaded);
        }

        GlLedger m_ledger;
        const std::vector<PlayedFrame> m_playedFrames = GetPlayedFrames();
        unsigned m_turn = 0;
        size_t m_current = 0;
    };

    struct Run
    {
        ErrorCode code = ERROR_CODE_NONE;
        SectionResult results[SECTION_COUNT];
    };

    const Run& GetRun()
    {
        static const Run run = [] {
            Run result;
            MemoryPlayer player;
            result.code = player.play();
            for (size_t section = 0; section < SECTION_COUNT; ++section)
                result.results[section] = player.m_results[section];
            return result;
        }();
        return run;
    }

    void Report(benchmark::State& state, const Sample& sample)
    {
        for (const auto& [category, bytes] : sample.categories)
            if (bytes >= MIB)
                state.counters["gl_" + category] = bytes / MIB;
        state.counters["gl_textures"] = sample.textures / MIB;
        state.counters["gl_buffers"] = sample.buffers / MIB;
        state.counters["scratch_lent"] = sample.scratchLent / MIB;
        state.counters["scratch_free"] = sample.scratchFree / MIB;
        state.counters["rss_file"] = sample.rssFile;
        state.counters["heap_in_use"] = sample.heapInUse;
        state.counters["programs"] = sample.programs;
    }

    void BM_ShowMemory(benchmark::State& state, size_t section)
    {
        const Run& run = GetRun();
        const SectionResult& result = run.results[section];
        for (auto _ : state)
        {
        }
        if (run.code != ERROR_CODE_NONE || result.failed || result.end.rss <= 0.0)
        {
            state.SkipWithError("the player did not play this section");
            return;
        }
        state.counters["rss_start"] = result.start.rss;
        state.counters["rss_end"] = result.end.rss;
        state.counters["rss_peak"] = result.peakRss;
        state.counters["peak_frame"] = result.peakFrame;
        state.counters["hwm_end"] = result.end.hwm;
        Report(state, result.end);
    }

    const bool s_registered = [] {
        for (size_t section = 0; section < SECTION_COUNT; ++section)
        {
            const std::string name = std::string("BM_ShowMemory/") + ShowBenchmarks::SectionKey(section);
            benchmark::RegisterBenchmark(name.c_str(), BM_ShowMemory, section)->Iterations(1);
        }
        return true;
    }();
}

int main(int argc, char** argv)
{
    return ShowBenchmarks::RunAsThePlayerStarts(argc, argv);
}
