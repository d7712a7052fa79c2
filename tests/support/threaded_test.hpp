// Tests whose threads meet: statements cancelled or closed while they run, many callers at once, servers
// and hubs fed from several threads. Declared with THREADED_TEST, THREADED_TEST_F or THREADED_TEST_P in
// place of TEST, TEST_F or TEST_P, such a test is an ordinary gtest test that also carries the ctest label
// "threads" (tests/CMakeLists.txt reads the declarations), and `make test` runs every test with that label
// a second time in the ThreadSanitizer build.
#pragma once

#include <gtest/gtest.h>

#define THREADED_TEST(suite, name) TEST(suite, name)
#define THREADED_TEST_F(fixture, name) TEST_F(fixture, name)
#define THREADED_TEST_P(fixture, name) TEST_P(fixture, name)
