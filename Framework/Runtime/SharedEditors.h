#pragma once

#include "Types.h"

#include <glm/vec4.hpp>

namespace Runtime
{
    class APIBase;
}

// Custom edit callbacks that several node families install on their properties. Each takes the
// property's value and returns true when the user changed it.
namespace Runtime::Internal
{
    // Three floats: the full colour picker with a hue wheel.
    bool EditColorPicker(APIBase& api, void* value, void* userData);
    // Three floats: the compact colour input.
    bool EditColorInput(APIBase& api, void* value, void* userData);
    // Four floats: the colour input with alpha.
    bool EditColorAlpha(APIBase& api, void* value, void* userData);
    // A 32-bit blend mode; a value beyond the fifteen modes is first stored as "Add" (2).
    bool EditBlendModeDefaultAdd(APIBase& api, void* value, void* userData);
    // The same, falling back on "Replace" (4).
    bool EditBlendModeDefaultReplace(APIBase& api, void* value, void* userData);
    // A 32-bit channel mask: "All" and "None" on the row, then a box per channel.
    bool EditChannelsRGB(APIBase& api, void* value, void* userData);
    bool EditChannelsRGBA(APIBase& api, void* value, void* userData);
    // A 32-bit wrap mode: "Clamp", "Repeat" or "Mirror"; a value beyond them is first stored as 0.
    bool EditWrapMode(APIBase& api, void* value, void* userData);

    // Three uint32 cell counts: a combo of the offered resolutions, showing the first not below
    // the largest count (128 past the list); a pick other than that count sets all three.
    bool EditGridResolution(APIBase& api, void* value, void* userData);

    // A uint32 picked from ascending presets: the combo shows the first preset not below the
    // stored value (the fallback entry past the last), and picking an entry stores its preset.
    // True when the value changed.
    bool EditPresetCombo(uint& stored, const uint* presets, const char* const* labels, uint count, uint fallback);
    // The entry such a combo shows for the value.
    uint FindPresetEntry(const uint* presets, uint count, uint value, uint fallback);

    extern const char* const BLEND_MODE_LABELS[15];

    // A row-wide strip of the given height that previews a ramp of 1 to 8 colours over a
    // checkerboard, each band opaque above and with its alpha below; an invisible item of that
    // id takes its place in the layout.
    void DrawColorRampStrip(const char* id, const glm::vec4* colors, uint count, float height);

    // An enumeration stored in 32 bits: a value beyond the labels takes the fallback before the
    // combo is drawn. True when the user picked another value.
    bool EditEnumeration(APIBase& api, void* value, const char* const* labels, uint count, uint fallback);
    // A mask button that is muted, and cannot be pressed to any effect, while the mask already
    // has the value it would set.
    bool MaskButton(const char* label, bool muted);
}
