#include "multipart.hpp"
