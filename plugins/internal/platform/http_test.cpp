#include "platform/http.hpp"

#include <gtest/gtest.h>
