/*
 * Hands out linked GL programs for a kernel, one per variant, where a variant depends on the
 * program, the kernel, the bound user shaders and the enabled switches that their texts name. A
 * lookup goes first to the graphics or compute map in memory; on a miss or a dirty entry the stage
 * sources are assembled and hashed, a driver binary is looked for on disk under that hash, and
 * failing that the stages are compiled, linked and saved. With hot reload on, a watcher thread
 * polls source file times and marks map entries dirty, and the next request rebuilds them on the
 * calling thread. GL work needs a current context, from InitializeShaderCache, which reads the
 * driver strings, to TerminateShaderCache, which joins the watcher before it frees what the
 * watcher reads.
 */
#include "Rendering/Program.h"

#include "Application.h"
#include "OS.h"
#include "Rendering/ContextSwitch.h"
#include "Rendering/ProgramInternal.h"
#include "Rendering/Shader.h"
#include "Rendering/ShaderFiles.h"

#include <GL/glew.h>
#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_map>

namespace Rendering
{
    namespace Internal
    {
        // Started by InitializeShaderCache and joined by TerminateShaderCache. In between,
        // getOrBuild asks whether it runs to decide on locking and on adding watch records.
        ShaderFileThread g_shaderFileThread;

        namespace
        {
            // Records are pushed by the main thread and walked by the shader file thread.
            std::atomic<Program::WatchedProgramFile*> s_watchedProgramFiles{nullptr};

            // A variant counts as loaded when its binary from disk links, and as compiled after a
            // successful link from source, so a failed build changes neither number.
            Program::BuildCounts s_buildCounts;

            // InitializeShaderCache compares this text byte for byte with the notice on disk, so
            // an edit here empties existing cache folders at the next start.
            constexpr char NOTICE_HEADER[] = "/*\r\n"
                                             " * ShaderCache.txt\r\n"
                                             " * Program binaries of the Sarnu Engine, one file per\r\n"
                                             " * compiled variant, valid for the GL driver below only;\r\n"
                                             " * any other notice empties this folder.\r\n"
                                             " * Public domain.\r\n"
                                             " * Author: the Sarnu Engine team\r\n"
                                             " *\r\n"
                                             " */\r\n"
                                             "\r\n";
            // The minus one leaves out the terminating zero. An edit that changes the length stops
            // the build here; one that keeps it compiles, yet still invalidates existing caches.
            static_assert(sizeof(NOTICE_HEADER) - 1 == 243);
            // A notice file longer than this is not accepted as a match, whatever it contains.
            constexpr uint MAX_NOTICE_SIZE = 2046;

            // The slot order compute, fragment, geometry, vertex is shared by this table,
            // STAGE_TYPES, StageBit and the source and shader arrays, so they must be reordered
            // together.
            const char* const STAGE_DEFINES[4] = {
                "#define FW_COMPUTE_STAGE  1\r\n",
                "#define FW_FRAGMENT_STAGE 1\r\n",
                "#define FW_GEOMETRY_STAGE 1\r\n",
                "#define FW_VERTEX_STAGE   1\r\n",
            };
            const GLenum STAGE_TYPES[4] = {GL_COMPUTE_SHADER, GL_FRAGMENT_SHADER, GL_GEOMETRY_SHADER, GL_VERTEX_SHADER};

            // Slot n has the value 1 << n, which lets BuildProgram get the bit from the loop
            // index: vertex is slot 3, hence 8.
            enum StageBit : uint
            {
                STAGE_COMPUTE = 1,
                STAGE_FRAGMENT = 2,
                STAGE_GEOMETRY = 4,
                STAGE_VERTEX = 8,
            };
            // Tried from first to last until one links, with fuller graphics sets ahead of smaller
            // ones. With vertex and fragment shaders present (8 | 2 = 10), the sets 1, 14 and 12
            // are skipped, 10 is tried, and 8 follows if 10 does not link.
            const uint LINK_SETS[5] = {STAGE_COMPUTE, STAGE_FRAGMENT | STAGE_GEOMETRY | STAGE_VERTEX,
                                       STAGE_GEOMETRY | STAGE_VERTEX, STAGE_FRAGMENT | STAGE_VERTEX, STAGE_VERTEX};

            // glGetString returns null on an error. The empty string in its place keeps strstr and
            // the string appends in this file valid.
            const char* GetString(GLenum name)
            {
                const char* text = reinterpret_cast<const char*>(glGetString(name));
                return text ? text : "";
            }

            void FormatCacheFolder(char (&folder)[SHADER_PATH_CAPACITY])
            {
                // BuildProgram spells out the same folder name in its own path, so the two must
                // change together.
                FormatPath(folder, "%s/%s", OS::GetPaths().mediaRoot, "ShaderCache");
            }

            // The info log of a program or shader object, through the pair of GL queries of its kind.
            std::string InfoLog(GLuint object, void (*getParameter)(GLuint, GLenum, GLint*),
                                void (*getLog)(GLuint, GLsizei, GLsizei*, GLchar*))
            {
                GLint length = 0;
                getParameter(object, GL_INFO_LOG_LENGTH, &length);
                // GL counts the terminating zero in the length and reports 0 when there is no log.
                // Taking at least 1 gives the query a buffer with room for the terminator.
                std::string log(size_t(std::max(length, 1)), '\0');
                getLog(object, GLsizei(log.size()), nullptr, log.data());
                // Cuts the string at the first zero, so the terminator does not end up inside the
                // returned text.
                log.resize(std::strlen(log.c_str()));
                return log;
            }

            std::string ProgramInfoLog(GLuint program)
            {
                // The GLEW names are function pointers read at this moment, so GLEW must have been
                // initialised before a log is asked for.
                return InfoLog(program, glGetProgramiv, glGetProgramInfoLog);
            }

            std::string ShaderInfoLog(GLuint shader)
            {
                return InfoLog(shader, glGetShaderiv, glGetShaderInfoLog);
            }

            // BuildProgram owns the sources passed to it and calls this on each of its ways out.
            // The slots are nulled so that the caller's array keeps no dangling pointers.
            void FreeSources(char* (&sources)[4])
            {
                for (char*& source : sources)
                {
                    Memory::Free(source);
                    source = nullptr;
                }
            }

            // A shader still attached to a program is merely flagged by glDeleteShader, and GL
            // frees it when the program goes. The shaders of a linked program can therefore be
            // released here without detaching them first.
            void DeleteShaders(GLuint (&shaders)[4])
            {
                for (GLuint& shader : shaders)
                {
                    if (shader)
                        glDeleteShader(shader);
                    shader = 0;
                }
            }

            // A cached binary of the variant; 0 when there is none or it no longer links. A file
            // that cannot serve is deleted, so that the variant is compiled and cached again
            // instead of failing in every later run.
            GLuint LoadCachedProgram(const char* path, const Kernel& kernel, const Program& program)
            {
                uint size = 0;
                bool opened = false;
                char* binary = ReadFileContents(path, size, opened);
                // The normal miss of a variant that was not cached yet, so nothing is logged.
                if (!opened)
                    return 0;
                if (!binary)
                {
                    // The file did open, so it may be good and stays on disk for a later run. The
                    // kB figure is rounded up: 1500 bytes give (1500 + 1023) / 1024 = 2.
                    LOG_MESSAGE("Could not allocate %u bytes (%ukB) for reading shader binary for program `%s' and "
                                "kernel `%s'",
                                size, (size + 1023) / 1024, program.m_name, kernel.m_entryName);
                    return 0;
                }
                // StoreProgramBinary puts the binary format in the first 4 bytes. A shorter file
                // cannot hold it, and size - 4 would wrap round to a huge unsigned length below.
                if (size < 4)
                {
                    Memory::Free(binary);
                    std::remove(path);
                    return 0;
                }
                const GLuint object = glCreateProgram();
                if (!object)
                {
                    Memory::Free(binary);
                    LOG_MESSAGE("Failed to create shader program object for program `%s' and kernel `%s'",
                                program.m_name, kernel.m_entryName);
                    return 0;
                }
                GLenum format = 0;
                std::memcpy(&format, binary, 4);
                glProgramBinary(object, format, binary + 4, GLsizei(size - 4));
                // GL has taken what it needs by the time glProgramBinary returns, so the buffer
                // can go before the status is read.
                Memory::Free(binary);
                // The link status tells whether the driver accepted the binary. Drivers may refuse
                // one, for example after a driver update, so this failure is an expected case that
                // ends in a fresh compile.
                GLint linked = 0;
                glGetProgramiv(object, GL_LINK_STATUS, &linked);
                if (linked == GL_TRUE)
                    return object;
                LOG_MESSAGE("Failed to link shader program object for program `%s' and kernel `%s' with logs:\n> %s",
                            program.m_name, kernel.m_entryName, ProgramInfoLog(object).c_str());
                glDeleteProgram(object);
                std::remove(path);
                // A rejected binary may leave an error behind that later calls would be blamed for.
                while (glGetError() != GL_NO_ERROR)
                {
                }
                return 0;
            }

            void StoreProgramBinary(GLuint object, const char* path)
            {
                GLint length = 0;
                // The length is 0 when the driver offers no binary for the program. Nothing is
                // written then, and the variant is compiled from source again in the next run.
                glGetProgramiv(object, GL_PROGRAM_BINARY_LENGTH, &length);
                if (length <= 0)
                    return;
                // Four extra bytes go in front for the format, as LoadCachedProgram expects: a
                // binary of 1000 bytes makes a file of 1004.
                char* buffer = static_cast<char*>(Memory::Allocate(size_t(length) + 4));
                if (!buffer)
                    return;
                GLsizei written = 0;
                GLenum format = 0;
                glGetProgramBinary(object, length, &written, &format, buffer + 4);
                std::memcpy(buffer, &format, 4);
                // written stays 0 if the query fails, which keeps a file with a format but no
                // binary out of the cache.
                if (written > 0)
                    WriteFileAtomically(path, buffer, size_t(written) + 4);
                Memory::Free(buffer);
            }

            // Takes over the sources and frees them whatever the outcome. On failure the result
            // has m_program 0 and the reason is logged; the caller has to cope with that value.
            CompiledProgram BuildProgram(const Kernel& kernel, const Program& program, char* (&sources)[4])
            {
                // The hash covers the assembled stage sources, so changed text leads to a new file
                // name. The fixed lines and the vendor define put in front at compile time are not
                // part of it: the vendor is covered by the notice, but after an edit to the fixed
                // lines old binaries still match by name until the folder is emptied.
                const uint64 sourceHash = Program::HashKernelSources(sources);
                char path[SHADER_PATH_CAPACITY];
                FormatPath(path, "%s/%s/%llu_%llu.shader", OS::GetPaths().mediaRoot, "ShaderCache",
                           (unsigned long long)program.m_identifier, (unsigned long long)sourceHash);

                CompiledProgram result;
                result.m_program = LoadCachedProgram(path, kernel, program);
                if (result.m_program)
                {
                    ++s_buildCounts.m_loaded;
                    FreeSources(sources);
                    return result;
                }

                const char* vendorDefine = Program::GetVendorDefine();
                GLuint shaders[4] = {};
                for (uint stage = 0; stage < 4; ++stage)
                {
                    // A null source means that the kernel has no such stage.
                    if (!sources[stage])
                        continue;
                    const GLuint shader = glCreateShader(STAGE_TYPES[stage]);
                    if (!shader)
                    {
                        LOG_MESSAGE("Failed to create shader program object for program `%s' and kernel `%s'",
                                    program.m_name, kernel.m_entryName);
                        continue;
                    }
                    // The order matters: GLSL wants #version ahead of all other code and
                    // #extension ahead of ordinary code, and the defines must precede the source
                    // that tests them. The behaviour "enable" merely warns where an extension is
                    // unsupported, so the same lines serve different vendors.
                    const char* strings[8] = {
                        "#version 450 core\r\n",
                        "#extension GL_ARB_gpu_shader_int64 : enable\r\n",
                        "#extension GL_NV_shader_atomic_int64 : enable\r\n",
                        "#extension GL_EXT_shader_atomic_int64 : enable\r\n",
                        "#define _kernel\r\n",
                        STAGE_DEFINES[stage],
                        vendorDefine,
                        sources[stage],
                    };
                    // Null in place of the lengths tells GL that the strings end with a zero.
                    glShaderSource(shader, 8, strings, nullptr);
                    glCompileShader(shader);
                    // Stored before the status is checked, so that DeleteShaders also releases a
                    // shader that failed to compile.
                    shaders[stage] = shader;
                    GLint compiled = 0;
                    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
                    if (!compiled)
                    {
                        LOG_MESSAGE(
                            "Failed to compile shader program object for program `%s' and kernel `%s' with logs:\n> %s",
                            program.m_name, kernel.m_entryName, ShaderInfoLog(shader).c_str());
                        // One stage that does not compile ends the whole build; the smaller link
                        // sets are not tried in its place.
                        DeleteShaders(shaders);
                        FreeSources(sources);
                        return result;
                    }
                }
                FreeSources(sources);

                const GLuint object = glCreateProgram();
                if (!object)
                {
                    LOG_MESSAGE("Failed to create shader program object for program `%s' and kernel `%s'",
                                program.m_name, kernel.m_entryName);
                    DeleteShaders(shaders);
                    return result;
                }

                uint present = 0;
                for (uint stage = 0; stage < 4; ++stage)
                    if (shaders[stage])
                        present |= 1u << stage;
                // Remembers what the previous attempt attached, so that the next one changes just
                // the difference; attaching a shader twice is a GL error. Going from set 14 to 12
                // detaches the fragment shader, and from 12 to 10 attaches it again and detaches
                // the geometry shader.
                uint attached = 0;
                bool linked = false;
                // Stays false when no set fits the stages present, as with a lone fragment shader
                // (2). There is no link log to show in that case.
                bool tried = false;
                std::string firstLog;
                for (const uint set : LINK_SETS)
                {
                    if ((present & set) != set)
                        continue;
                    for (uint stage = 0; stage < 4; ++stage)
                    {
                        const uint bit = 1u << stage;
                        if ((set & bit) && !(attached & bit))
                            glAttachShader(object, shaders[stage]);
                        else if (!(set & bit) && (attached & bit))
                            glDetachShader(object, shaders[stage]);
                    }
                    attached = set;
                    glLinkProgram(object);
                    GLint status = 0;
                    glGetProgramiv(object, GL_LINK_STATUS, &status);
                    if (status == GL_TRUE)
                    {
                        linked = true;
                        break;
                    }
                    // Each link replaces the program's log. The first is kept because it belongs
                    // to the fullest set tried, while later attempts leave stages out and may fail
                    // for reasons of their own.
                    if (!tried)
                        firstLog = ProgramInfoLog(object);
                    tried = true;
                }
                DeleteShaders(shaders);

                if (!linked)
                {
                    if (tried)
                        LOG_MESSAGE(
                            "Failed to link shader program object for program `%s' and kernel `%s' with logs:\n> %s",
                            program.m_name, kernel.m_entryName, firstLog.c_str());
                    else
                        LOG_MESSAGE("Failed to link shader program object for program `%s' and kernel `%s'",
                                    program.m_name, kernel.m_entryName);
                    glDeleteProgram(object);
                    return result;
                }
                StoreProgramBinary(object, path);
                ++s_buildCounts.m_compiled;
                result.m_program = object;
                return result;
            }

            void PurgeCacheFolder(const char* folder)
            {
                std::error_code error;
                // The error_code form reports a missing or unreadable folder without throwing, and
                // there is then nothing to empty.
                std::filesystem::directory_iterator entries(folder, error);
                if (error)
                    return;
                for (const std::filesystem::directory_entry& entry : entries)
                {
                    std::error_code entryError;
                    // Subfolders are left alone. is_regular_file follows links, so is_symlink is
                    // needed to catch links to folders or to nothing; remove deletes the link and
                    // not its target.
                    if (entry.is_regular_file(entryError) || entry.is_symlink(entryError))
                        std::filesystem::remove(entry.path(), entryError);
                }
            }

            // Call this only once the shader file thread has been joined, since its walk holds
            // plain pointers into the list. The next pointer is read before the record that holds
            // it is deleted.
            void ReleaseWatchedProgramFiles()
            {
                Program::WatchedProgramFile* record = s_watchedProgramFiles.exchange(nullptr);
                while (record)
                {
                    Program::WatchedProgramFile* next = record->m_next;
                    FreeList<Program::WatchedProgramFile>::Delete(record);
                    record = next;
                }
            }
        } // namespace

        // The tests are case sensitive, which keeps the lower-case "ati" in "NVIDIA Corporation"
        // from matching the first one. "ATI Technologies Inc." gives FW_AMD, and an unknown or
        // empty vendor gives no define. The vendor must not be null.
        const char* ChooseVendorDefine(const char* vendor)
        {
            if (std::strstr(vendor, "ATI") || std::strstr(vendor, "AMD"))
                return "#define FW_AMD\r\n";
            if (std::strstr(vendor, "NVIDIA"))
                return "#define FW_NVIDIA\r\n";
            if (std::strstr(vendor, "Intel"))
                return "#define FW_INTEL\r\n";
            return "";
        }

        void FormatShaderCacheNotice(std::string& notice, const char* vendor, const char* renderer, const char* version)
        {
            notice = NOTICE_HEADER;
            for (const char* line : {vendor, renderer, version})
            {
                notice += line;
                notice += "\r\n";
            }
            // Debug and ordinary contexts of one driver should share a cache. "Profile" has 7
            // letters and "/Debug" has 6, so "Core Profile/Debug Context" becomes "Core Profile
            // Context".
            const size_t debug = notice.find("Profile/Debug");
            if (debug != std::string::npos)
                notice.erase(debug + 7, 6);
        }

        // ---- Shader file thread ----

        ErrorCode ShaderFileThread::start()
        {
            return WatcherThread::start("ShaderFileThread", ScanShaderFiles, this,
                                        "m_thread.start(\"ShaderFileThread\", ScanShaderFiles, this)");
        }

        // A static function because a thread entry takes a plain void pointer, through which the
        // object given to start comes back.
        int ShaderFileThread::ScanShaderFiles(void* thread)
        {
            ShaderFileThread& shaderFileThread = *static_cast<ShaderFileThread*>(thread);
            CHECK(shaderFileThread.scanShaderFiles());
            return ERROR_CODE_NONE;
        }

        ErrorCode ShaderFileThread::scanShaderFiles()
        {
            while (isRunning())
            {
                // Sets the polling rate, and also how long join may have to wait before the loop
                // looks at isRunning again.
                SDL_Delay(100);
                // The acquire pairs with the release store in getOrBuild, so a record seen here
                // has all its fields written. New records go in at the head, so a walk under way
                // does not see them until the next pass.
                for (Program::WatchedProgramFile* record = s_watchedProgramFiles.load(std::memory_order_acquire);
                     record; record = record->m_next)
                {
                    if (!record->update())
                        continue;
                    // Must be the same combination, in the same order, that gave the program its
                    // m_identifier, or no key below will match.
                    const uint64 identifier =
                        HashCombine(HashString(record->m_programName), HashString(record->m_directory));
                    Program::CompiledPrograms& programs = record->m_kind == Program::PROGRAM_KIND_GRAPHICS
                                                              ? Program::GetGraphicsPrograms()
                                                              : Program::GetComputePrograms();
                    // getOrBuild inserts under this lock while the thread runs, and an insertion
                    // during this walk could break the iteration.
                    SDL_LockMutex(programs.m_mutex);
                    // All variants of the program are marked, whatever their kernel or switches.
                    // Just a flag is set, because the rebuild needs GL and is left to getOrBuild;
                    // the flag is atomic as getOrBuild reads it without the lock.
                    for (auto& [key, compiledProgram] : programs.m_map)
                        if (key.m_programIdentifier == identifier)
                            std::atomic_ref<uint8>(compiledProgram.m_dirty).store(1);
                    SDL_UnlockMutex(programs.m_mutex);
                }
            }
            return ERROR_CODE_NONE;
        }
    } // namespace Internal

    using namespace Internal;

    // ---- Keys and maps ----

    CompiledProgramKey::CompiledProgramKey(const Kernel& kernel, const Program& program)
        : m_kernelIndex(kernel.m_index)
        , m_userShaderHash(0)
        , m_programIdentifier(program.m_identifier)
        , m_switchMask(0)
    {
        // Making a key can do real work: a bound shader with a pending reload is read again here,
        // before its identifier enters the hash, so the key already stands for the new text. The
        // hash is chained in binding order.
        for (uint i = 0; i < program.m_count; ++i)
        {
            const ShaderParameter& parameter = program.m_bindings[i];
            if (parameter.m_type != SHADER_PARAMETER_TYPE_SHADER)
                continue;
            Shader* shader = parameter.getShader();
            // An unset slot counts as an empty shader rather than being read through.
            if (!shader)
            {
                m_userShaderHash = HashCombine(0, m_userShaderHash);
                continue;
            }
            if (shader->consumeReloadRequest() && shader->m_shaderFilename && shader->m_entryPoint)
            {
                const ErrorCode code = shader->createFromFile(shader->m_shaderFilename, shader->m_entryPoint);
                // The file name is tested again because createFromFile has worked on the same
                // object since the first test, and %s must not be given null.
                if (code != ERROR_CODE_NONE && shader->m_shaderFilename)
                    LOG_MESSAGE("Unable to reload shader `%s' bound at `%s' (0x%x: %s)", shader->m_shaderFilename,
                                parameter.m_name, code, GetErrorString(code));
                else if (code != ERROR_CODE_NONE)
                    LOG_MESSAGE("Unable to reload shader bound at `%s' (0x%x: %s)", parameter.m_name, code,
                                GetErrorString(code));
            }
            m_userShaderHash = HashCombine(shader->m_identifier, m_userShaderHash);
        }
        // Comes after the loop because a reload may change which switches a shader names. Switches
        // that no text names are masked out, so toggling them makes no new variant: enabled 0110
        // and relevant 0011 leave 0010.
        m_switchMask = ContextSwitch::GetEnabledMask() & program.getRelevantSwitchMask();
    }

    namespace
    {
        // The switches a user shader's text names, by the shader's identifier: a variant's key
        // is made for every draw, and each text is scanned once.
        uint64 ShaderSwitchMask(const Shader& shader)
        {
            struct Entry
            {
                uint64 m_mask;
                uint m_switchCount;
            };
            // Shared by all programs and not locked, so keys must be made on one thread at a time.
            // The watcher thread makes none.
            static std::unordered_map<uint64, Entry> s_masks;
            const uint switchCount = ContextSwitch::GetSwitchCount();
            Entry& entry = s_masks[shader.m_identifier];
            // A new entry starts with both fields 0 and is scanned as soon as there are switches.
            // A changed count means that switches were added since the scan, so the text may name
            // one that was unknown before.
            if (entry.m_switchCount != switchCount)
                entry = {ContextSwitch::GetReferencedMask(shader.m_head) |
                             ContextSwitch::GetReferencedMask(shader.m_tail),
                         switchCount};
            return entry.m_mask;
        }
    } // namespace

    uint64 Program::getRelevantSwitchMask() const
    {
        const char* const texts[4] = {m_computeSource ? *m_computeSource : nullptr,
                                      m_fragmentSource ? *m_fragmentSource : nullptr,
                                      m_geometrySource ? *m_geometrySource : nullptr,
                                      m_vertexSource ? *m_vertexSource : nullptr};
        const uint switchCount = ContextSwitch::GetSwitchCount();
        // The texts are compared by address, not by content, which is cheap enough for each draw.
        // New text in an old block would go unnoticed, so getOrBuild resets m_maskedSwitchCount
        // after it reads the sources again.
        if (switchCount != m_maskedSwitchCount || !std::equal(texts, texts + 4, m_maskedTexts))
        {
            m_textSwitchMask = 0;
            for (const char* text : texts)
                m_textSwitchMask |= ContextSwitch::GetReferencedMask(text);
            std::copy(texts, texts + 4, m_maskedTexts);
            m_maskedSwitchCount = switchCount;
        }
        uint64 mask = m_textSwitchMask;
        for (uint i = 0; i < m_count; ++i)
        {
            const ShaderParameter& parameter = m_bindings[i];
            if (parameter.m_type != SHADER_PARAMETER_TYPE_SHADER)
                continue;
            // A shader with identifier 0 is treated as empty and adds no switches.
            if (const Shader* shader = parameter.getShader(); shader && shader->m_identifier != 0)
                mask |= ShaderSwitchMask(*shader);
        }
        return mask;
    }

    Program::CompiledPrograms::CompiledPrograms()
        : m_mutex(SDL_CreateMutex())
    {
    }

    Program::CompiledPrograms::~CompiledPrograms()
    {
        SDL_DestroyMutex(m_mutex);
    }

    Program::CompiledPrograms& Program::GetGraphicsPrograms()
    {
        // The language makes sure that a local static is built once, even if the main and the
        // watcher thread arrive here together.
        static CompiledPrograms s_programs;
        return s_programs;
    }

    Program::CompiledPrograms& Program::GetComputePrograms()
    {
        static CompiledPrograms s_programs;
        return s_programs;
    }

    Program::BuildCounts Program::GetBuildCounts()
    {
        return s_buildCounts;
    }

    Program::WatchedProgramFile* Program::GetWatchedProgramFiles()
    {
        return s_watchedProgramFiles.load(std::memory_order_acquire);
    }

    // Looks up without building, and gives null when the variant has no entry. The entry found may
    // still be dirty or hold program 0 from a failed build, and making the key may reload bound
    // shaders.
    CompiledProgram* Program::findCompiledProgram(CompiledPrograms& programs, const Kernel& kernel,
                                                  const Program& program)
    {
        const auto found = programs.m_map.find(CompiledProgramKey(kernel, program));
        return found == programs.m_map.end() ? nullptr : &found->second;
    }

    // Takes no lock, so the watcher thread must not be running, and the GL context must still be
    // current.
    void Program::ClearCompiledPrograms(CompiledPrograms& programs)
    {
        for (auto& [key, compiledProgram] : programs.m_map)
        {
            // Done before the deletion, because GL may give the same name to a later program,
            // which a remembered name would then match by mistake.
            ForgetCurrentProgram(compiledProgram.m_program);
            if (compiledProgram.m_program)
                glDeleteProgram(compiledProgram.m_program);
            Memory::Free(compiledProgram.m_parameters);
        }
        programs.m_map.clear();
    }

    uint64 Program::HashKernelSources(char* const (&sources)[4])
    {
        uint64 hash = 0;
        for (const char* source : sources)
            hash = ContinueHashString(hash, source);
        return hash;
    }

    const char* Program::GetVendorDefine()
    {
        // Asked once and kept for the whole run. The first call needs a current context, otherwise
        // the empty define would stay.
        static const char* const s_define = ChooseVendorDefine(GetString(GL_VENDOR));
        return s_define;
    }

    // ---- Builds ----

    CompiledProgram Program::BuildGraphicsProgram(const Kernel& kernel, const Program& program)
    {
        // The array starts uninitialised, so BuildGraphicsKernelSources has to set all four slots,
        // with null for an absent stage; BuildProgram tests and frees each of them.
        char* sources[4];
        BuildGraphicsKernelSources(kernel, program, sources);
        return BuildProgram(kernel, program, sources);
    }

    CompiledProgram Program::BuildComputeProgram(const Kernel& kernel, const Program& program)
    {
        // The compute source belongs in slot 0, where STAGE_TYPES has the compute type.
        char* sources[4] = {BuildComputeKernelSource(kernel, program), nullptr, nullptr, nullptr};
        return BuildProgram(kernel, program, sources);
    }

    CompiledProgram* Program::getComputeProgram(const Kernel& kernel)
    {
        return getOrBuild(kernel, PROGRAM_KIND_COMPUTE);
    }

    CompiledProgram* Program::getGraphicsProgram(const Kernel& kernel)
    {
        return getOrBuild(kernel, PROGRAM_KIND_GRAPHICS);
    }

    // Returns the map's own entry, building it first if it is absent or dirty. A failed build is
    // stored too, with program 0, so a broken shader is not compiled again for each draw but waits
    // for a change of its files or its key.
    CompiledProgram* Program::getOrBuild(const Kernel& kernel, ProgramKind kind)
    {
        CompiledPrograms& programs = kind == PROGRAM_KIND_COMPUTE ? GetComputePrograms() : GetGraphicsPrograms();
        const auto found = programs.m_map.find(CompiledProgramKey(kernel, *this));
        const bool existed = found != programs.m_map.end();
        // The lookup needs no lock because the watcher thread does not insert or erase; it changes
        // nothing but m_dirty, which is read atomically here.
        if (existed && std::atomic_ref<uint8>(found->second.m_dirty).load() == 0)
            return &found->second;

        if (existed)
        {
            if (kind == PROGRAM_KIND_COMPUTE)
            {
                LoadComputeShaderSource(m_name, m_directory, m_computeSource);
            }
            else
            {
                LoadFragmentShaderSource(m_name, m_directory, m_fragmentSource);
                LoadGeometryShaderSource(m_name, m_directory, m_geometrySource);
                LoadVertexShaderSource(m_name, m_directory, m_vertexSource);
            }
            // The texts were read again, perhaps into the blocks of the old ones.
            m_maskedSwitchCount = 0;
            // Emptied in place and not erased. No lock is needed, as the watcher thread touches
            // just the keys and m_dirty, neither of which changes here.
            CompiledProgram& stale = found->second;
            ForgetCurrentProgram(stale.m_program);
            if (stale.m_program)
                glDeleteProgram(stale.m_program);
            Memory::Free(stale.m_parameters);
            stale.m_program = 0;
            stale.m_parameters = nullptr;
        }

        // Built before the lock is taken, so a slow compile does not hold up the watcher thread.
        CompiledProgram built =
            kind == PROGRAM_KIND_COMPUTE ? BuildComputeProgram(kernel, *this) : BuildGraphicsProgram(kernel, *this);
        reflectParameters(built);

        // Read once, so that the lock and the unlock below depend on the same answer.
        const bool watching = g_shaderFileThread.isRunning();
        if (watching)
            SDL_LockMutex(programs.m_mutex);
        // The key is made again because the texts read above may name other switches, which
        // changes its m_switchMask.
        CompiledProgram& stored = programs.m_map[CompiledProgramKey(kernel, *this)];
        stored = built;
        if (watching)
            SDL_UnlockMutex(programs.m_mutex);

        // A variant that is rebuilt under its old key keeps the record from its first build.
        if (watching && !existed)
        {
            WatchedProgramFile* record =
                FreeList<WatchedProgramFile>::Allocate(WatchedProgramFile{m_name, m_directory, uint(kind), 0, nullptr});
            if (record)
            {
                // Takes the present file times as the starting point while the record is still
                // private. Without this the watcher's first pass would see a change from 0 and
                // cause a needless rebuild.
                record->update();
                // A relaxed load is enough as records are pushed by one thread. The release store
                // comes last, so the record is complete, m_next included, before the watcher can
                // reach it.
                record->m_next = s_watchedProgramFiles.load(std::memory_order_relaxed);
                s_watchedProgramFiles.store(record, std::memory_order_release);
            }
        }
        return &stored;
    }

    // ---- Watching ----

    bool Program::WatchedProgramFile::update()
    {
        // The time can only grow: from 100, a file stamped 120 counts as a change, while one
        // stamped 90 or a deleted file does not.
        const uint64 old = m_newestWriteTime;
        static const char* const GRAPHICS_EXTENSIONS[] = {"frag", "geom", "vert"};
        static const char* const COMPUTE_EXTENSIONS[] = {"comp"};
        const char* const* extensions = nullptr;
        uint extensionCount = 0;
        if (m_kind == PROGRAM_KIND_GRAPHICS)
        {
            extensions = GRAPHICS_EXTENSIONS;
            extensionCount = 3;
        }
        else if (m_kind == PROGRAM_KIND_COMPUTE)
        {
            extensions = COMPUTE_EXTENSIONS;
            extensionCount = 1;
        }
        const OS::PathTable& paths = OS::GetPaths();
        for (uint i = 0; i < extensionCount; ++i)
        {
            char path[SHADER_PATH_CAPACITY];
            FormatPath(path, "%s/%s/%s.%s", paths.baseDirectory, m_directory, m_programName, extensions[i]);
            uint64 time = GetFileWriteTime(path);
            // A time of 0 means that the file was not found in the program's own directory, so the
            // shared shader folder is tried. If it is absent there too, the 0 has no effect on the
            // maximum, so a program without a geometry stage can still be watched.
            if (time == 0)
            {
                FormatPath(path, "%s/Media/Shaders/%s.%s", paths.mediaRoot, m_programName, extensions[i]);
                time = GetFileWriteTime(path);
            }
            m_newestWriteTime = std::max(m_newestWriteTime, time);
        }
        return m_newestWriteTime != old;
    }

    // ---- The cache ----

    ErrorCode Program::InitializeShaderCache()
    {
        s_buildCounts = BuildCounts();
        char folder[SHADER_PATH_CAPACITY];
        FormatCacheFolder(folder);
        std::error_code error;
        // An existing folder is no error here, and the error code is not looked at.
        std::filesystem::create_directory(folder, error);

        std::string notice;
        FormatShaderCacheNotice(notice, GetString(GL_VENDOR), GetString(GL_RENDERER), GetString(GL_VERSION));

        char noticePath[SHADER_PATH_CAPACITY];
        FormatPath(noticePath, "%s/ShaderCache.txt", folder);
        uint size = 0;
        bool opened = false;
        char* existing = ReadFileContents(noticePath, size, opened);
        const bool valid = existing && size <= MAX_NOTICE_SIZE && size == notice.size() &&
                           std::memcmp(existing, notice.data(), size) == 0;
        Memory::Free(existing);
        if (!valid)
        {
            // The purge also removes the old notice, so the new one has to be written afterwards.
            // If the run ends between the two steps, no valid notice is left and the next start
            // purges again.
            PurgeCacheFolder(folder);
            WriteFileAtomically(noticePath, notice.data(), notice.size());
        }

        const Application* application = Application::GetInstance();
        // Without hot reload the thread does not start, and getOrBuild then skips both the lock
        // and the watch records.
        if (application && application->m_hotReload)
            CHECK(g_shaderFileThread.start());
        return ERROR_CODE_NONE;
    }

    ErrorCode Program::TerminateShaderCache()
    {
        // Read before join, after which the thread no longer counts as running. The join has to
        // come before the releases below, as the watcher walks both the records and the maps.
        const bool wasRunning = g_shaderFileThread.isRunning();
        CHECK(g_shaderFileThread.join());
        if (wasRunning)
            ReleaseWatchedProgramFiles();
        ClearCompiledPrograms(GetGraphicsPrograms());
        ClearCompiledPrograms(GetComputePrograms());
        return ERROR_CODE_NONE;
    }
} // namespace Rendering
