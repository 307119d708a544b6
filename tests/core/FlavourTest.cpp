// The tests link the debug flavour of the library.
#include <gtest/gtest.h>

#include <string>

#include "core/Flavour.h"

TEST(Flavour, TestsLinkTheDebugLibrary) {
    EXPECT_TRUE(subm::IsDebugLibrary());
    EXPECT_EQ(std::string("sdk-kestrune-468d"), subm::LibraryBaseName());
}
