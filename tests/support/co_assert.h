#pragma once
// ASSERT_TRUE for coroutines, which cannot `return` from a test body.
#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                          \
  if (!(cond)) {                                      \
    ADD_FAILURE() << "Expected true: " #cond;         \
    co_return;                                        \
  }
