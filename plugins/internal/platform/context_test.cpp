#include "platform/context.hpp"

#include <gtest/gtest.h>
