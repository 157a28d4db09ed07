#pragma once

#include "ProjectTestSupport.h"

#include "Runtime/CoreNodes.h"
#include "Runtime/Internal/CodeNodeCommon.h"

#include <gtest/gtest.h>

#include <string>

namespace TestSupport
{
    using Runtime::Internal::Bindings;

    // A runtime object and a logic node beside a scratch folder; the node's common part holds the
    // bindings under test.
    class CodeNodeFixture : public ProjectFolder
    {
    protected:
        Bindings& bindings() { return m_node.m_common->m_bindings; }

        // The archive read from the text, through a file of the scratch folder.
        void parse(Archive& archive, const std::string& text) const
        {
            write("parse.json", text);
            ASSERT_EQ(archive.createFromJSONFile("parse.json"), ERROR_CODE_NONE) << text;
        }

        // The bindings' "m_data" object as the property writes it.
        std::string storeBindings()
        {
            Archive archive(nullptr, 0);
            Bindings::store(&bindings(), archive, archive.m_root, nullptr);
            std::string text;
            EXPECT_EQ(archive.writeToJSONString(text), ERROR_CODE_NONE);
            return text;
        }

        void loadBindings(const std::string& text)
        {
            Archive archive(nullptr, 0);
            parse(archive, text);
            Bindings::load(&bindings(), archive.m_root, nullptr);
        }

        Runtime::NodeProperty* bindingProperty(uint id)
        {
            return m_node.findProperty(Bindings::PropertyName(id).m_text);
        }

        // Declared first: the node's common part unregisters from it when the node goes.
        TestApi m_api;
        Runtime::LogicNode m_node;
    };
}
