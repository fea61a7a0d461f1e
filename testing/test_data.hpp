// Locations of the real test data that does not live in this repository.
//
// Tests that need it name the file with REQUIRE_TESTDATA: where the data is
// absent (a fresh clone without ../shared/data, a machine without opencv-doc)
// the test is skipped with a message that says what is missing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace testdata {

// ../shared/data beside the project root.
inline std::filesystem::path sharedDataDir() {
  return SHARED_DATA_DIR;
}

// Debian's opencv-doc sample images.
inline std::filesystem::path opencvSamplesDir() {
  return OPENCV_SAMPLES_DIR;
}

inline std::filesystem::path projectSourceDir() {
  return PROJECT_SOURCE_DIR_PATH;
}

}  // namespace testdata

// Declares `var` as the given path, or skips the current test (from its body or
// a fixture's SetUp) when nothing exists there.
#define REQUIRE_TESTDATA(var, pathExpr)                   \
  const std::filesystem::path var = (pathExpr);           \
  if (!std::filesystem::exists(var))                      \
  GTEST_SKIP() << "test data not found: " << var.string() \
               << " (it comes from ../shared/data or Debian's opencv-doc package)"
