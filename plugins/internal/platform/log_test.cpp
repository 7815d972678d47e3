#include "platform/log.hpp"

#include <gtest/gtest.h>
