// The test programs' shared headers: the tree's common ones and GoogleTest.
#pragma once

#include "common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
