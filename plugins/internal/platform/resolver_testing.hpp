// Test support for host names: a getaddrinfo shim (resolver_shim.cpp) that answers names under
// "pelvane.test" itself, so that tests use host names without any DNS and can make a lookup slow.
// Every other name goes to the real getaddrinfo.
//
//   NAME.pelvane.test       127.0.0.1, at once
//   slowMS.pelvane.test     127.0.0.1 after MS milliseconds (slow2500.pelvane.test: 2.5 s); the
//                           lookup cannot be interrupted, like one waiting on a slow DNS server
//
// The shim is built twice: as the shared library RESOLVER_SHIM (a path), which a test puts into a
// child's LD_PRELOAD (under AddressSanitizer with ASAN_OPTIONS=verify_asan_link_order=0), and
// into the platform test executable itself. When RESOLVER_SHIM_LOG names a file, each slow lookup
// appends "start NAME" before its delay and "end NAME" after it.
//
// Thread safety: any thread may resolve and call ResolverShimPending.
#pragma once

// The test-only domain (RFC 6761 reserves ".test").
inline constexpr const char* kTestDomain = "pelvane.test";

// Slow lookups that have started and not yet returned in this process.
extern "C" int ResolverShimPending();
