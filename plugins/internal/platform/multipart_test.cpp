#include "platform/multipart.hpp"

#include <gtest/gtest.h>
