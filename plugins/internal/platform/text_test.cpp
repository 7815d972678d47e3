#include "platform/text.hpp"

#include <gtest/gtest.h>
