// The test programs' precompiled headers: the common ones and the test framework.
#pragma once

#include "common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
