#include "platform/path.hpp"

#include <gtest/gtest.h>
