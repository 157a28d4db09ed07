/*
 * Keeps the keyframes of a node property, one sorted track for each component, and draws the drag
 * fields that edit them. A track holds its first key inline in m_first and the further ones in a
 * heap array in m_more, and one binary search by frame serves evaluation, lookup and insertion.
 * The editor shows the value evaluated at the node's local frame and writes an edit into the key
 * at that frame, inserting it when there is none. The member that the property points to serves as
 * scratch space for the widget meanwhile and gets its own value back.
 */
#include "Runtime/Node.h"

#include "Runtime/Runtime.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <bit>

namespace Runtime
{
    namespace
    {
        Keyframe MakeKeyframe(int frame)
        {
            return {&TypeRecordOf<Keyframe>(), frame, 0.0f, glm::vec4(0.0f)};
        }

        // The first key whose frame is not less than the given one (count when none is).
        template <typename Less>
        uint LowerBound(const NodeProperty& property, uint track, Less isBefore)
        {
            // Keys below first are known to be before the wanted frame, and keys from first +
            // count on are known not to be. With frames 0, 10, 20 and 10 wanted, key 1 is not
            // before, so count becomes 1; key 0 is before, so first becomes 1 and the search ends
            // there.
            uint first = 0;
            uint count = property.getKeyframeCount(track);
            while (count > 0)
            {
                const uint half = count / 2;
                if (isBefore(property.getKeyframe(track, first + half).m_frameIndex))
                {
                    first += half + 1;
                    count -= half + 1;
                }
                else
                {
                    count = half;
                }
            }
            return first;
        }
    }

    // Interpolates linearly between the two keys around the frame and holds the first or last
    // value outside them; an empty track gives 0. With keys 10 (2.0) and 20 (4.0), frame 15 gives
    // i = 1, t = 0.5 and the result 3.0.
    float NodeProperty::evaluateKeyframes(uint track, float frame) const
    {
        const uint count = getKeyframeCount(track);
        if (count == 0)
            return 0.0f;
        const uint i = LowerBound(*this, track, [frame](int keyFrame) { return float(keyFrame) < frame; });
        if (i == 0)
            return getKeyframe(track, 0).m_value;
        if (i == count)
            return getKeyframe(track, count - 1).m_value;
        // As floats, p lies before the frame and q at or after it, so the two frames differ and
        // the span cannot be 0.
        const Keyframe& p = getKeyframe(track, i - 1);
        const Keyframe& q = getKeyframe(track, i);
        // The span of two frames far apart does not fit an int: it is taken in 64 bits.
        const float span = float(int64(q.m_frameIndex) - int64(p.m_frameIndex));
        const float t = (frame - float(p.m_frameIndex)) / span;
        return (1.0f - t) * p.m_value + t * q.m_value;
    }

    // Inserts a key of value 0 at its sorted place and reports its index; the caller sets the
    // value. A key already at that frame is not looked for, so call findKeyframe first, or the
    // track gets two. On a failed allocation it returns false with the track unchanged. Pointers
    // to keys of the track do not survive the call.
    bool NodeProperty::insertKeyframe(uint track, int frame, uint* index)
    {
        const uint count = getKeyframeCount(track);
        const uint j = LowerBound(*this, track, [frame](int keyFrame) { return keyFrame < frame; });
        const Keyframe added = MakeKeyframe(frame);
        if (count == 0)
        {
            m_keyframes.m_first[track] = added;
        }
        else
        {
            // The further keys fill an array of the next power of two, so that it is reallocated
            // only when their count reaches one; the keys after the new one move up in place.
            const uint further = count - 1;
            Keyframe* more = m_keyframes.m_more[track];
            // With 5 keys, further is 4, so 8 slots are allocated and the next three insertions
            // need no new array.
            if (further == 0 || std::has_single_bit(further))
            {
                Keyframe* grown = static_cast<Keyframe*>(Memory::Allocate(sizeof(Keyframe) * std::bit_ceil(count)));
                if (!grown)
                    return false;
                std::copy(more, more + further, grown);
                Memory::Free(more);
                more = grown;
                m_keyframes.m_more[track] = grown;
            }
            if (j == 0)
            {
                // The new key takes the inline place and the old first key moves to the front of
                // the array. The ranges overlap and shift up by one, hence the backward copy.
                std::copy_backward(more, more + further, more + count);
                more[0] = m_keyframes.m_first[track];
                m_keyframes.m_first[track] = added;
            }
            else
            {
                // Key j of the track sits at more[j - 1]. With 4 keys and j = 2, more[1] and
                // more[2] move to slots 2 and 3, and the new key takes slot 1.
                std::copy_backward(more + j - 1, more + further, more + count);
                more[j - 1] = added;
            }
        }
        m_keyframes.m_count[track] = count + 1;
        if (index)
            *index = j;
        return true;
    }

    void NodeProperty::clearKeyframes()
    {
        for (uint track = 0; track < KeyframeTracks::TRACK_COUNT; ++track)
        {
            m_keyframes.m_first[track] = MakeKeyframe(0);
            Memory::Free(m_keyframes.m_more[track]);
            // Without the null, the insertion of a second key would free the released array again.
            m_keyframes.m_more[track] = nullptr;
            m_keyframes.m_count[track] = 0;
        }
    }

    // Finds the key exactly at the frame, or null. The pointer leads into the track's storage, so
    // it is good until the next insertion or clear.
    Keyframe* NodeProperty::findKeyframe(uint track, int frame)
    {
        const uint i = LowerBound(*this, track, [frame](int keyFrame) { return keyFrame < frame; });
        if (i == getKeyframeCount(track))
            return nullptr;
        Keyframe& key = getKeyframe(track, i);
        return key.m_frameIndex == frame ? &key : nullptr;
    }
}

namespace Runtime::Internal
{
    // The global frame at which the current drag of a keyed field began. One variable serves all
    // fields, since ImGui has one active item at a time.
    float s_editStartFrame = 0.0f;

    namespace
    {
        constexpr float DEFAULT_DRAG_SPEED = 0.05f;
        constexpr uint8 LOCKED_ALPHA = 140;

        float DragSpeed(const NodeProperty& property)
        {
            // Written as a negation so that limits that are no numbers count as unlimited, like
            // equal ones.
            if (!(property.m_floatMin < property.m_floatMax))
                return DEFAULT_DRAG_SPEED;
            // A range of 10 gives 0.03 per pixel, while one of 180 would give 0.54 and is held at
            // 0.05.
            return std::clamp((property.m_floatMax - property.m_floatMin) * 0.003f, 0.001f, 0.05f);
        }

        // The frame of the node's keys: the global frame less the start of its layer's first
        // range.
        int LocalFrame(const APIBase& api, const NodeBase& node)
        {
            const Layer* layer = api.findNodeLayer(node.m_record);
            double start = 0.0;
            if (layer && layer->m_ranges.getCount() > 0)
                start = layer->m_ranges[0].m_start;
            return int(api.m_frame - start);
        }

        // Orange marks a key at the current frame, green a track without one there. The caller
        // pops the three colors.
        void PushKeyColors(bool hasKey, uint8 alpha)
        {
            if (hasKey)
            {
                ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(149, 94, 44, alpha));
                ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(188, 112, 43, alpha));
                ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(223, 135, 55, alpha));
            }
            else
            {
                ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(72, 127, 44, alpha));
                ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(84, 160, 45, alpha));
                ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(97, 202, 44, alpha));
            }
        }
    }

    bool EditAnimatedComponents(APIBase& api, NodeBase& node, NodeProperty& property)
    {
        const uint componentCount = property.getComponentCount();
        float* values = static_cast<float*>(property.m_data);
        const bool keyed = property.m_flags & PROPERTY_FLAG_KEYFRAMED;
        const bool locked = keyed && api.m_playbackState == PLAYBACK_STATE_PLAYING;
        const float speed = DragSpeed(property);
        const bool limited = property.m_floatMin < property.m_floatMax;
        const float globalFrame = float(api.m_frame);

        ImGui::BeginGroup();
        // Pushes one width for each component; the PopItemWidth in the loop takes them off one by
        // one.
        if (componentCount > 0)
            ImGui::PushMultiItemsWidths(int(componentCount), ImGui::CalcItemWidth());
        const int frame = LocalFrame(api, node);
        if (locked)
        {
            ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
            ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.9f);
        }
        for (uint k = 0; k < componentCount; ++k)
        {
            const float saved = values[k];
            Keyframe* key = nullptr;
            if (keyed)
            {
                key = property.findKeyframe(k, frame);
                PushKeyColors(key != nullptr, locked ? LOCKED_ALPHA : 255);
            }
            ImGui::PushID(int(k));
            if (k > 0)
                ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
            // The widget edits the member in place, so the animated value is put there for the
            // time of the drag field and the saved one is restored at the end of the pass.
            if (keyed && property.getKeyframeCount(k) > 0)
                values[k] = property.evaluateKeyframes(k, float(frame));
            const bool edited =
                ImGui::DragFloat("", &values[k], speed, property.m_floatMin, property.m_floatMax, "%.3f");
            // ImGui's drag limits do not hold for a number typed into the field, so the result is
            // clamped again.
            if (edited && limited)
                values[k] = std::clamp(values[k], property.m_floatMin, property.m_floatMax);
            if (keyed)
            {
                if (ImGui::IsItemActivated())
                    s_editStartFrame = globalFrame;
                else if (ImGui::IsItemActive() && s_editStartFrame != globalFrame)
                    ImGui::ClearActiveID();
                // A drag that outlived a move of the timeline writes nothing.
                if (edited && s_editStartFrame == globalFrame)
                {
                    if (!key)
                    {
                        uint index = 0;
                        // The insertion may move the keys, so the new one is fetched by its index.
                        // If it fails, key stays null and the edit is dropped.
                        if (property.insertKeyframe(k, frame, &index))
                            key = &property.getKeyframe(k, index);
                    }
                    if (key)
                        key->m_value = values[k];
                }
            }
            ImGui::PopID();
            ImGui::PopItemWidth();
            if (keyed)
            {
                ImGui::PopStyleColor(3);
                // The member keeps its authored value; the edit lives in the key.
                values[k] = saved;
            }
        }
        if (locked)
        {
            ImGui::PopStyleVar();
            ImGui::PopItemFlag();
        }
        ImGui::EndGroup();
        return ImGui::IsItemDeactivatedAfterEdit();
    }
}
