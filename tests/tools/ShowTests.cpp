/*
 * Builds the show anew and requires it to equal the committed file byte for byte.
 */
#include "Show.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

// The committed show is what the generator writes today.
TEST(Show, TheCommittedShowIsAFreshRun)
{
    std::ifstream file(std::string(SOURCE_ROOT) + "/" + DataGenerator::SHOW_PATH, std::ios::binary);
    const std::string committed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string fresh = DataGenerator::BuildShow();
    // An unreadable file reads as empty, which an empty build would match.
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh, committed);
}
