#include "platform/json.hpp"

#include <gtest/gtest.h>
