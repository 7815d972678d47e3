/*
 * Hands control to service::Run and exits with its result.
 */
#include "pelvane/cmd/pelvane/service.hpp"

int main() { return service::Run(); }
