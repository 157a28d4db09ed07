#pragma once

#include "Application.h"
#include "Scripting/Script.h"
#include "Scripting/ScriptingInternal.h"

#include "../ContainerTestSupport.h"
#include "../Rendering/ShaderTestSupport.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <limits>
#include <string>

namespace TestSupport
{
    // A media root and working folder of the test's own (see TemporaryMediaRoot) with the
    // engine's ScriptCore.js installed, unless the test wants it missing.
    class ScriptMediaRoot : public TemporaryMediaRoot
    {
    public:
        explicit ScriptMediaRoot(bool installCore = true)
        {
            fs::create_directories(scripts());
            if (installCore)
                fs::copy_file(fs::path(SOURCE_ROOT) / "Media/Scripts/ScriptCore.js", scripts() / "ScriptCore.js");
        }

        fs::path scripts() const { return root() / "Media/Scripts"; }
    };

    // Makes the calling thread the application's main thread for the scope, so that its script
    // context is the one the tear-down releases; releases it at the end, like the tear-down.
    class MainThreadScripts
    {
    public:
        MainThreadScripts() : m_application(TypeRecordOf<Application>())
        {
            m_application.m_mainThreadId = uint(SDL_ThreadID());
        }
        ~MainThreadScripts()
        {
            Scripting::ReleaseReloadThread();
            Scripting::ReleaseMainThreadContext();
        }
        MainThreadScripts(const MainThreadScripts&) = delete;
        MainThreadScripts& operator=(const MainThreadScripts&) = delete;

        Application m_application;
    };

    // Shortens the scripts' time limit for the scope.
    class ScopedTimeLimit
    {
    public:
        explicit ScopedTimeLimit(uint milliseconds) : m_saved(Scripting::Internal::g_timeLimitMilliseconds.load())
        {
            Scripting::Internal::g_timeLimitMilliseconds = milliseconds;
        }
        ~ScopedTimeLimit() { Scripting::Internal::g_timeLimitMilliseconds = m_saved; }

    private:
        uint m_saved;
    };

    inline Scripting::Value Number(float number)
    {
        Scripting::Value value;
        value.m_type = Scripting::VALUE_TYPE_NUMBER;
        value.m_data[0] = number;
        return value;
    }

    inline Scripting::Value Vector(float x, float y, float z)
    {
        Scripting::Value value;
        value.setVec3(glm::vec4(x, y, z, 0.0f));
        return value;
    }

    // Nine floats in the order given (the column-major data of the engine).
    inline Scripting::Value Matrix(std::initializer_list<float> data)
    {
        Scripting::Value value;
        value.m_type = Scripting::VALUE_TYPE_MAT3;
        uint i = 0;
        for (float element : data)
            value.m_data[i++] = element;
        return value;
    }

    // A script made from a text, destroyed at the end of the scope.
    struct ScopedScript : Scripting::Script
    {
        ScopedScript() = default;
        explicit ScopedScript(const char* source) { EXPECT_EQ(create(source), ERROR_CODE_NONE) << source; }
        ~ScopedScript() { destroy(); }
    };

    // Runs a text once on the calling thread with the values; the code of the run.
    inline ErrorCode RunScript(const char* source, Scripting::Value& values)
    {
        ScopedScript script(source);
        return script.execute(values);
    }

    // The number a run of the text leaves in the global R, or NaN when it leaves none.
    inline float RunForNumber(const char* source)
    {
        Scripting::Value values;
        values.createValueForKey("R") = Number(std::numeric_limits<float>::quiet_NaN());
        RunScript(source, values);
        return values[Scripting::Value::Key("R")].m_data[0];
    }
}
