/*
 * Carries C++ values into a Duktape context as global variables and back out again. BindValues
 * writes the members of a map as globals before a script runs; ReadValues fetches them afterwards
 * and resets the globals to undefined. Both go through RunValuesPass, which turns a thrown script
 * error into a logged error code. BindValue and ReadValue recurse through nested maps and leave
 * the Duktape stack at the height they found it, on which their callers' indices depend.
 */
#include "Scripting/ScriptingInternal.h"

#include "Memory.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace
{
    // $V is looked up as a global when the wrapper is called, not when this text is evaluated. If
    // the call throws, BindValue logs it and skips that value.
    const char* const s_vectorMakerSource = "(function (x, y, z) {return $V([x, y, z]);})";
    const char* const s_matrixMakerSource = "(function (x0, y0, z0, x1, y1, z1, x2, y2, z2) {return $M([[x0, y0, z0], "
                                            "[x1, y1, z1], [x2, y2, z2]]);})";

    // Absolute stack indices. duk_safe_call runs the pass in the caller's stack frame, so the
    // makers land at 0 and 1 only if the stack is empty when BindValues is called.
    constexpr duk_idx_t VECTOR_MAKER = 0;
    constexpr duk_idx_t MATRIX_MAKER = 1;

    // The number at the top of the stack, when it is one and not NaN.
    bool ReadNumber(duk_context* context, float& number)
    {
        if (!duk_is_number(context, -1))
            return false;
        const double value = duk_get_number(context, -1);
        if (std::isnan(value))
            return false;
        number = float(value);
        return true;
    }

    // Entry `index` of the object at the top of the stack into `number`, when it is a number.
    void ReadElement(duk_context* context, duk_uarridx_t index, float& number)
    {
        if (duk_get_prop_index(context, -1, index))
            ReadNumber(context, number);
        // duk_get_prop_index pushes undefined for a missing entry too, so there is one value to
        // pop in either case.
        duk_pop(context);
    }

    duk_ret_t BindValuesUnprotected(duk_context* context, void* data)
    {
        const Scripting::Value& values = *static_cast<const Scripting::Value*>(data);
        // Made anew on every pass: a script may have replaced $V or $M since the last one.
        duk_eval_string(context, s_vectorMakerSource);
        duk_eval_string(context, s_matrixMakerSource);
        if (values.m_type == Scripting::VALUE_TYPE_MAP)
            for (const auto& [key, member] : values.m_members)
                Scripting::Internal::BindValue(context, key.getName(), member, Scripting::Internal::GLOBAL_OBJECT);
        duk_pop_2(context);
        return 0;
    }

    duk_ret_t ReadValuesUnprotected(duk_context* context, void* data)
    {
        Scripting::Value& values = *static_cast<Scripting::Value*>(data);
        if (values.m_type != Scripting::VALUE_TYPE_MAP)
            return 0;
        for (auto& [key, member] : values.m_members)
        {
            const char* name = key.getName();
            Scripting::Internal::ReadValue(context, name, member, Scripting::Internal::GLOBAL_OBJECT);
            if (!name[0])
                continue;
            // The context outlives this run, so the global is reset to keep the value from showing
            // up in the next script. The property itself remains: reading it gives undefined
            // rather than a ReferenceError.
            duk_push_undefined(context);
            duk_put_global_string(context, name);
        }
        return 0;
    }

    // A pass over the values under protection: a script's constructor or getter that throws (its
    // time limit included) must not reach Duktape's fatal handler.
    ErrorCode RunValuesPass(duk_context* context, duk_safe_call_function pass, void* values, const char* what)
    {
        // No arguments in, one result out: the stack grows by exactly one slot, holding undefined
        // after success, since the passes return 0, or the error value after a failure.
        // DescribeEvaluationError reads that slot, and the single pop below balances both cases.
        const duk_int_t result = duk_safe_call(context, pass, values, 0, 1);
        ErrorCode code = ERROR_CODE_NONE;
        if (result != DUK_EXEC_SUCCESS)
        {
            char error[Scripting::Internal::ERROR_TEXT_CAPACITY];
            Scripting::Internal::DescribeEvaluationError(context, error);
            LOG_MESSAGE("Failed to %s script values:\n> %s", what, error);
            code = ERROR_CODE_INVALID_OPERATION;
        }
        duk_pop(context);
        return code;
    }
}

namespace Scripting
{
    // ---- Keys ----

    Value::Key::Key(const char* name)
        : m_hash(HashString(name))
    {
        // A null name counts as empty. Inline storage needs room for the terminator, so a name of
        // exactly INLINE_NAME_CAPACITY characters goes to the heap.
        const size_t length = name ? std::strlen(name) : 0;
        if (length < INLINE_NAME_CAPACITY)
        {
            if (length)
                std::memcpy(m_inlineName, name, length);
            return;
        }
        // A name that cannot be copied stays empty, and an empty name binds and reads nothing.
        m_heapName = static_cast<char*>(Memory::Allocate(length + 1));
        if (m_heapName)
            std::memcpy(m_heapName, name, length + 1);
    }

    Value::Key::Key(const Key& other)
        : Key(other.getName())
    {
        // Keeps the original hash even when the delegated constructor could not allocate the name.
        m_hash = other.m_hash;
    }

    // Taking the heap pointer and leaving null behind gives the name one owner, so the two
    // destructors do not free it twice.
    Value::Key::Key(Key&& other) noexcept
        : m_hash(other.m_hash)
        , m_heapName(std::exchange(other.m_heapName, nullptr))
    {
        std::memcpy(m_inlineName, other.m_inlineName, sizeof(m_inlineName));
    }

    Value::Key& Value::Key::operator=(const Key& other)
    {
        if (this != &other)
            *this = Key(other);
        return *this;
    }

    Value::Key& Value::Key::operator=(Key&& other) noexcept
    {
        // Without this test a self-move would free the name it is about to keep.
        if (this != &other)
        {
            Memory::Free(m_heapName);
            m_hash = other.m_hash;
            m_heapName = std::exchange(other.m_heapName, nullptr);
            std::memcpy(m_inlineName, other.m_inlineName, sizeof(m_inlineName));
        }
        return *this;
    }

    Value::Key::~Key()
    {
        Memory::Free(m_heapName);
    }

    // ---- Values ----

    Value::Value()
        : m_typeRecord(&TypeRecordOf<Value>())
    {
    }

    ErrorCode Value::clear()
    {
        m_members.clear();
        m_type = VALUE_TYPE_UNDEFINED;
        std::memset(m_data, 0, sizeof(m_data));
        return ERROR_CODE_NONE;
    }

    void Value::setVec3(const glm::vec4& v)
    {
        m_type = VALUE_TYPE_VEC3;
        std::memset(m_data, 0, sizeof(m_data));
        m_data[0] = v.x;
        m_data[1] = v.y;
        m_data[2] = v.z;
    }

    // Turns this value into a map whatever it held before, and returns an emptied entry for the
    // name. An existing entry is reused but cleared, so asking twice for "speed" discards what was
    // stored after the first call. Other members are kept.
    Value& Value::createValueForKey(const char* name)
    {
        m_type = VALUE_TYPE_MAP;
        Key key(name);
        const auto found = m_members.find(key);
        if (found != m_members.end())
        {
            found->second.clear();
            return found->second;
        }
        return m_members.emplace(std::move(key), Value()).first->second;
    }

    // Unlike createValueForKey this neither clears an existing entry nor sets m_type. Members of a
    // value whose type is not VALUE_TYPE_MAP are skipped by both passes.
    Value& Value::operator[](const Key& key)
    {
        return m_members[key];
    }
}

namespace Scripting::Internal
{
    ErrorCode BindValues(duk_context* context, const Value& values)
    {
        return RunValuesPass(context, BindValuesUnprotected, const_cast<void*>(static_cast<const void*>(&values)),
                             "bind");
    }

    ErrorCode ReadValues(duk_context* context, Value& values)
    {
        return RunValuesPass(context, ReadValuesUnprotected, &values, "read");
    }

    // Pushes one Duktape value and stores it under `name` on the global object or on the object at
    // `target`. An object target has to be an absolute index, because the value pushed here shifts
    // everything counted from the top.
    void BindValue(duk_context* context, const char* name, const Value& value, duk_idx_t target)
    {
        if (!name || !name[0])
            return;
        bool bound = true;
        switch (value.m_type)
        {
        case VALUE_TYPE_NUMBER:
            duk_push_number(context, value.m_data[0]);
            break;
        case VALUE_TYPE_VEC3:
            duk_dup(context, VECTOR_MAKER);
            for (uint i = 0; i < 3; ++i)
                duk_push_number(context, value.m_data[i]);
            // duk_pcall replaces the function and its arguments with one value, the result or the
            // error, so the code after the switch finds one slot in both cases.
            bound = duk_pcall(context, 3) == DUK_EXEC_SUCCESS;
            break;
        case VALUE_TYPE_MAT3:
            // Row by row from the column-major data.
            duk_dup(context, MATRIX_MAKER);
            // Element (row, column) lies at 3 * column + row: data 1 to 9 is passed as 1, 4, 7, 2,
            // 5, 8, 3, 6, 9, giving the rows [1, 4, 7], [2, 5, 8] and [3, 6, 9].
            for (uint row = 0; row < 3; ++row)
                for (uint column = 0; column < 3; ++column)
                    duk_push_number(context, value.m_data[3 * column + row]);
            bound = duk_pcall(context, 9) == DUK_EXEC_SUCCESS;
            break;
        case VALUE_TYPE_MAP:
        {
            const duk_idx_t object = duk_push_object(context);
            for (const auto& [key, member] : value.m_members)
                BindValue(context, key.getName(), member, object);
            break;
        }
        default:
            duk_push_undefined(context);
            break;
        }
        if (!bound)
        {
            // Drops the error value. Only this name is skipped; its siblings are still handled.
            duk_pop(context);
            LOG_MESSAGE("Failed to bind script value `%s' to execution context", name);
            return;
        }
        if (target == GLOBAL_OBJECT)
            duk_put_global_string(context, name);
        else
            duk_put_prop_string(context, target, name);
    }

    // The type already held in C++ decides what is accepted. A number, for instance, stays
    // unchanged when the script left a string in its place.
    void ReadValue(duk_context* context, const char* name, Value& value, duk_idx_t source)
    {
        if (!name || !name[0])
            return;
        const bool present = source == GLOBAL_OBJECT ? duk_get_global_string(context, name)
                                                     : duk_get_prop_string(context, source, name);
        if (!present)
        {
            duk_pop(context);
            return;
        }
        switch (value.m_type)
        {
        case VALUE_TYPE_NUMBER:
        {
            float number = 0.0f;
            if (ReadNumber(context, number))
            {
                std::memset(value.m_data, 0, sizeof(value.m_data));
                value.m_data[0] = number;
            }
            break;
        }
        case VALUE_TYPE_VEC3:
        {
            // duk_has_prop_string throws on a value that is not an object, so the object test has
            // to come first.
            if (!duk_is_object(context, -1) || !duk_has_prop_string(context, -1, "elements"))
                break;
            // The old components are the fallback for entries that are missing or not numbers:
            // elements [1, NaN, 3] read over (7, 8, 9) gives (1, 8, 3).
            float components[3] = {value.m_data[0], value.m_data[1], value.m_data[2]};
            duk_get_prop_string(context, -1, "elements");
            if (duk_is_object(context, -1))
                for (uint i = 0; i < 3; ++i)
                    ReadElement(context, i, components[i]);
            duk_pop(context);
            value.setVec3(glm::vec4(components[0], components[1], components[2], 0.0f));
            break;
        }
        case VALUE_TYPE_MAT3:
        {
            if (!duk_is_object(context, -1) || !duk_has_prop_string(context, -1, "elements"))
                break;
            // Read back in row order: row i, column j at 3i + j.
            float entries[9];
            for (uint row = 0; row < 3; ++row)
                for (uint column = 0; column < 3; ++column)
                    entries[3 * row + column] = value.m_data[3 * column + row];
            duk_get_prop_string(context, -1, "elements");
            if (duk_is_object(context, -1))
            {
                for (uint row = 0; row < 3; ++row)
                {
                    if (duk_get_prop_index(context, -1, row) && duk_is_object(context, -1))
                        for (uint column = 0; column < 3; ++column)
                            ReadElement(context, column, entries[3 * row + column]);
                    duk_pop(context);
                }
            }
            duk_pop(context);
            value.m_type = VALUE_TYPE_MAT3;
            std::memcpy(value.m_data, entries, sizeof(entries));
            break;
        }
        case VALUE_TYPE_MAP:
        {
            if (!duk_is_object(context, -1))
                break;
            // An absolute index, since -1 would point elsewhere once the recursion pushes a
            // member. Only members the C++ map already has are read; properties the script added
            // are ignored.
            const duk_idx_t object = duk_get_top_index(context);
            for (auto& [key, member] : value.m_members)
                ReadValue(context, key.getName(), member, object);
            break;
        }
        default:
            break;
        }
        duk_pop(context);
    }
}
