#include "platform/pipe.hpp"

#include <gtest/gtest.h>
