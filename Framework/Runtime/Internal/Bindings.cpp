/*
 * Lets a user give a node named values, each a number or a four-component vector, that are edited,
 * animated and saved as properties of that node. registerProperty comes first because it sets
 * m_ownerNode, without which nothing can be added, removed, stored or loaded. A binding lives in
 * m_bindingMap and its property points into that record, so the two are made and dropped together,
 * matched by a name built from the id. The editor callbacks add, change and remove bindings, store
 * writes them with their flags and keyframes, and load replaces the whole set.
 */
#include "Runtime/Internal/Bindings.h"

#include "Runtime/Internal/ArchiveText.h"
#include "Runtime/Internal/Project.h"
#include "Runtime/Node.h"

#include <glm/vec4.hpp>
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace Runtime::Internal
{
    namespace
    {
        constexpr const char* GROUP_TEXT = "Code bindings";
        constexpr const char* HELP_TEXT = "The bindings to be used with the code.";
        constexpr const char* COMPONENT_KEYS[] = {"x", "y", "z", "w"};
        // Indexed by the binding type, so the order must follow the type values.
        constexpr const char* TYPE_LABELS[] = {"Number", "Vector"};

        const TypeRecord& PropertyTypeOf(uint bindingType)
        {
            // Any type other than vector counts as a number, including an unknown one read from a
            // file.
            return bindingType == Bindings::BINDING_TYPE_VECTOR ? TypeRecordOf<glm::vec4>() : TypeRecordOf<float>();
        }

        void StoreFourComponents(Archive& archive, Archive::Value& object, const float* value)
        {
            for (uint k = 0; k < 4; ++k)
                StoreFloat(archive, object.createValueForKey(Archive::Key(COMPONENT_KEYS[k])), value[k]);
        }

        // Only the components present are set.
        void LoadFourComponents(const Archive::Value& object, float* value)
        {
            // A missing component keeps its value, while one that refers to no text reads as
            // "null", which atof turns into 0.
            for (uint k = 0; k < 4; ++k)
                if (const Archive::Value* component = FindMember(object, COMPONENT_KEYS[k]))
                    value[k] = float(std::atof(GetText(*component)));
        }

        void ReportCorruptBinding()
        {
            REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Unable to deserialize binding; project file seems corrupted");
        }
    }

    Bindings::PropertyName::PropertyName(uint id)
    {
        // Id 7 gives "m_binding7". Registration, lookup and removal all go through this text, so
        // it must depend on the id alone.
        std::snprintf(m_text, sizeof(m_text), "m_binding%u", id);
    }

    Bindings::Bindings()
        : m_typeRecord(&TypeRecordOf<Bindings>())
    {
    }

    void Bindings::registerProperty(NodeBase& node)
    {
        // The property's value is this object itself, which is what addBinding, store and load get
        // back as their void pointer.
        NodeProperty& property = *node.findProperty(node.registerProperty("m_bindings", this));
        property.m_group = GROUP_TEXT;
        property.m_help = HELP_TEXT;
        property.m_customEdit = &addBinding;
        property.m_customSerialize = &store;
        property.m_customDeserialize = &load;
        m_ownerNode = &node;
    }

    NodeProperty& Bindings::registerBindingProperty(Binding& binding)
    {
        NodeBase& node = *m_ownerNode;
        // The property points at the first component for both types: a number uses that one float,
        // a vector all four. The record must therefore keep its address while the property is
        // registered.
        NodeProperty& property = *node.findProperty(node.registerProperty(PropertyName(binding.m_id).m_text,
                                                                          &binding.m_value[0]));
        // Set from the binding, since the pointer registered above is to a float even for a
        // vector.
        property.m_type = &PropertyTypeOf(binding.m_type);
        property.m_group = GROUP_TEXT;
        property.m_displayName = binding.m_name;
        property.m_customEdit = &edit;
        property.m_customEditData = &binding;
        property.m_customSerialize = &SerializeValue;
        property.m_customSerializeData = &binding;
        property.m_customDeserialize = &DeserializeValue;
        property.m_customDeserializeData = &binding;
        return property;
    }

    Bindings::Binding* Bindings::insertBinding()
    {
        if (!m_ownerNode)
            return nullptr;
        uint id = 0;
        uint64 hash = 0;
        // Skips ids that are in the map, whose name the node already uses, or whose name hashes to
        // 0, which load would reject. With the dispenser at 3 and bindings 3 and 4 present, the
        // new id is 5 and the dispenser ends at 6.
        do
        {
            id = m_bindingIdDispenser++;
            hash = HashString(PropertyName(id).m_text);
        } while (m_bindingMap.count(id) != 0 || m_ownerNode->findProperty(hash) || hash == 0);
        Binding& binding = m_bindingMap[id];
        binding.m_id = id;
        // The way back from a binding to this object, needed by edit, which is handed only the
        // binding.
        binding.m_ownerBindings = this;
        registerBindingProperty(binding);
        return &binding;
    }

    bool Bindings::removeBinding(uint id)
    {
        // The property goes first because it points into the record erased below; if it cannot be
        // unregistered, the record stays too.
        if (!m_ownerNode || !m_ownerNode->unregisterProperty(PropertyName(id).m_text))
            return false;
        m_bindingMap.erase(id);
        return true;
    }

    // Changes how the value is read, not the value: all four components stay, so going from vector
    // to number and back loses none of them.
    void Bindings::setType(Binding& binding, uint type)
    {
        binding.m_type = type;
        if (!m_ownerNode)
            return;
        if (NodeProperty* property = m_ownerNode->findProperty(PropertyName(binding.m_id).m_text))
            property->m_type = &PropertyTypeOf(type);
    }

    bool Bindings::addBinding(APIBase&, void* bindings, void*)
    {
        Bindings* self = static_cast<Bindings*>(bindings);
        if (!self || !self->m_ownerNode)
            return false;
        // A small button has no vertical frame padding and sits on the text's baseline.
        ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 54.0f);
        if (!ImGui::SmallButton("Add"))
            return false;
        return self->insertBinding() != nullptr;
    }

    bool Bindings::edit(APIBase& api, void*, void* userData)
    {
        // The binding comes from the user data set at registration; the value pointer is not
        // needed.
        Binding* binding = static_cast<Binding*>(userData);
        Bindings* self = binding ? binding->m_ownerBindings : nullptr;
        if (!self || !self->m_ownerNode)
            return false;
        NodeBase& node = *self->m_ownerNode;
        NodeProperty* property = node.findProperty(PropertyName(binding->m_id).m_text);
        if (!property)
            return false;

        bool changed = ImGui::InputText(" Name", binding->m_name, NAME_CAPACITY);
        // The index is limited to the two labels because a loaded type can be anything: type 7
        // previews as "Number", matches no entry of the list and gets no value fields until a type
        // is picked.
        if (ImGui::BeginCombo(" Type", TYPE_LABELS[binding->m_type == BINDING_TYPE_VECTOR ? 1 : 0]))
        {
            for (uint type = BINDING_TYPE_NUMBER; type <= BINDING_TYPE_VECTOR; ++type)
            {
                ImGui::PushID(int(type));
                const bool selected = binding->m_type == type;
                // Picking the type already in use does not count as a change.
                if (ImGui::Selectable(TYPE_LABELS[type], selected) && !selected)
                {
                    self->setType(*binding, type);
                    changed = true;
                }
                if (selected)
                    ImGui::SetItemDefaultFocus();
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        if (binding->m_type <= BINDING_TYPE_VECTOR)
            changed |= EditAnimatedComponents(api, node, *property);
        ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
        ImGui::TextUnformatted(" Value");
        // The binding and its property are gone once this returns true.
        if (ImGui::SmallButton("Remove"))
            return self->removeBinding(binding->m_id);
        return changed;
    }

    void Bindings::store(void* bindings, Archive& archive, Archive::Value& object, void*)
    {
        const Bindings& self = *static_cast<const Bindings*>(bindings);
        if (!self.m_ownerNode)
            return;
        // Members are numbered by position, not by id: the id is stored inside.
        Archive::Value& list = object.createValueForKey(Archive::Key("m_bindings"));
        uint position = 0;
        for (const auto& [id, binding] : self.m_bindingMap)
        {
            Archive::Value& member = list.createValueForKey(position++);
            StoreUint(archive, member.createValueForKey(Archive::Key("m_id")), binding.m_id);
            StoreInt(archive, member.createValueForKey(Archive::Key("m_type")), int(binding.m_type));
            StoreText(archive, member.createValueForKey(Archive::Key("m_name")), binding.m_name);
            StoreFourComponents(archive, member.createValueForKey(Archive::Key("m_data")), binding.m_value);
            const NodeProperty* property = self.m_ownerNode->findProperty(PropertyName(id).m_text);
            // Without a property there are no flags or keyframes to write, but the binding's own
            // data is already stored.
            if (!property)
                continue;
            StorePropertyFlags(*property, archive, member);
            Archive::Value* keyframes = nullptr;
            for (uint track = 0; track < KeyframeTracks::TRACK_COUNT; ++track)
            {
                if (property->getKeyframeCount(track) == 0)
                    continue;
                // Made at the first track that has keyframes, so a binding without animation gets
                // no such member; load takes its absence as no keyframes.
                if (!keyframes)
                    keyframes = &member.createValueForKey(Archive::Key("m_keyframes"));
                StoreKeyframes(*property, track, archive, keyframes->createValueForKey(track));
            }
        }
        // Keeps removed ids from coming back after a reload: with 0, 1 and 2 made and 2 removed,
        // the next id is still 3. Load also treats a missing dispenser as corrupt data.
        StoreUint(archive, object.createValueForKey(Archive::Key("m_bindingIdDispenser")), self.m_bindingIdDispenser);
    }

    void Bindings::load(void* bindings, const Archive::Value& object, void*)
    {
        Bindings& self = *static_cast<Bindings*>(bindings);
        if (!self.m_ownerNode)
            return;
        NodeBase& node = *self.m_ownerNode;
        // Ids in ascending order; the ones the file does not hold again lose their property.
        std::vector<uint> stale;
        stale.reserve(self.m_bindingMap.size());
        for (const auto& [id, binding] : self.m_bindingMap)
            stale.push_back(id);
        // Frees the records while their properties still point at them, so before load returns
        // each old property must be either registered anew or unregistered.
        self.m_bindingMap.clear();
        const auto unregisterStale = [&] {
            for (const uint id : stale)
                node.unregisterProperty(PropertyName(id).m_text);
        };

        const Archive::Value* dispenser = FindMember(object, "m_bindingIdDispenser");
        if (!dispenser)
        {
            // The properties of the emptied bindings would point at freed records.
            unregisterStale();
            REPORT_ERROR(ERROR_CODE_INVALID_DATA, "Unable to deserialize bindings; project file seems corrupted");
            return;
        }

        const Archive::Value* list = FindMember(object, "m_bindings");
        // A missing or text list counts as empty: every old binding goes, yet the dispenser is
        // still loaded.
        if (list && list->m_type != Archive::VALUE_TYPE_TEXT)
        {
            for (const auto& [key, member] : list->m_members)
            {
                const Archive::Value* idValue = FindMember(member, "m_id");
                if (!idValue)
                {
                    ReportCorruptBinding();
                    continue;
                }
                const uint id = ParseUint(*idValue);
                const PropertyName name(id);
                // Of two members with the same id the first wins; the second is reported and
                // skipped, and loading goes on.
                if (self.m_bindingMap.count(id) != 0 || HashString(name.m_text) == 0)
                {
                    ReportCorruptBinding();
                    continue;
                }
                // This id is in use again, so the final cleanup must not unregister it. Old ids 1,
                // 2 and 5 with a file holding 2 and 7 leave 1 and 5 stale.
                const auto found = std::lower_bound(stale.begin(), stale.end(), id);
                if (found != stale.end() && *found == id)
                    stale.erase(found);

                Binding& binding = self.m_bindingMap[id];
                binding.m_id = id;
                binding.m_ownerBindings = &self;
                // Members the file lacks leave the new record's defaults in place.
                if (const Archive::Value* type = FindMember(member, "m_type"))
                    binding.m_type = uint(std::atoi(GetText(*type)));
                if (const Archive::Value* text = FindMember(member, "m_name"))
                    CopyName(binding.m_name, NAME_CAPACITY, GetText(*text));
                if (const Archive::Value* data = FindMember(member, "m_data"))
                    LoadFourComponents(*data, binding.m_value);

                // A property left from before the load points at a freed record, so it is dropped
                // and registered afresh; for a new id there is none, and the result does not
                // matter.
                node.unregisterProperty(name.m_text);
                NodeProperty& property = self.registerBindingProperty(binding);
                LoadPropertyFlags(node, property, member);
                // Tracks that the file does not hold must end up empty.
                property.clearKeyframes();
                if (const Archive::Value* keyframes = FindMember(member, "m_keyframes"))
                {
                    for (uint track = 0; track < KeyframeTracks::TRACK_COUNT; ++track)
                    {
                        const auto trackValue = keyframes->m_members.find(Archive::Key(track));
                        if (trackValue != keyframes->m_members.end())
                            LoadKeyframes(property, track, trackValue->second);
                    }
                }
            }
        }
        unregisterStale();
        // Taken as stored, even if it is not above the loaded ids, because insertBinding skips
        // those in use.
        self.m_bindingIdDispenser = ParseUint(*dispenser);
    }

    void Bindings::SerializeValue(void* value, Archive& archive, Archive::Value& object, void*)
    {
        // Reads four floats although the property may be a number; the pointer is to the first of
        // the binding's four components, so all are there.
        StoreFourComponents(archive, object, static_cast<const float*>(value));
    }

    void Bindings::DeserializeValue(void* value, const Archive::Value& object, void*)
    {
        LoadFourComponents(object, static_cast<float*>(value));
    }
}
