#include "path.hpp"
