#include "pelvane/cmd/pelvane/config.hpp"

#include <gtest/gtest.h>
