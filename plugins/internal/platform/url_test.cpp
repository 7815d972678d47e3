#include "platform/url.hpp"

#include <gtest/gtest.h>
