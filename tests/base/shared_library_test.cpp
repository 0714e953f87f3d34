#include "base/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/fatal.h"

namespace velmar {
namespace {

// A library or a function the system lacks is a fatal error that names
// it, never a null function called later.
TEST(SharedLibrary, WhatTheSystemLacksIsAFatalErrorNamingIt) {
  try {
    SharedLibrary missing("libvelmar-no-such-library.so.0");
    FAIL() << "a library that does not exist was opened";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.number(), 7305);
    EXPECT_NE(error.text().find("libvelmar-no-such-library.so.0"), std::string::npos) << error.text();
  }
  const SharedLibrary c("libc.so.6");
  const auto length = c.symbol<decltype(std::strlen)>("strlen");
  EXPECT_EQ(length("floppy"), 6U);
  try {
    c.symbol<decltype(std::strlen)>("velmar_no_such_function");
    FAIL() << "a function that does not exist was found";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.number(), 7305);
    EXPECT_NE(error.text().find("velmar_no_such_function"), std::string::npos) << error.text();
  }
}

}  // namespace
}  // namespace velmar
