#include "pipe.hpp"
