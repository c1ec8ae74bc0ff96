// A library opened while running: its functions by name, and a clear reason
// when the library or a function is missing.
#include <gtest/gtest.h>

#include <cstring>

#include "base/shared_library.h"

namespace tessaryn::base {
namespace {

TEST(SharedLibrary, FunctionsAreFoundByNameAndMissingOnesAreNamedAsSuch) {
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error();
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(libc->bind(length, "strlen"));
  EXPECT_EQ(length("four"), 4u);
  EXPECT_FALSE(libc->bind(length, "no_such_function_anywhere"));
  EXPECT_EQ(length, nullptr);

  auto missing = SharedLibrary::open("libno-such-library.so.9");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("libno-such-library.so.9"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace tessaryn::base
