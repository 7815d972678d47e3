// The two URL tests behind the router's settings checks: is a text an http(s) URL with a host,
// and may incidents be sent to it (https, or plain http only to a loopback host).
//
// Hosts are judged as written: names are never resolved, and an IPv4 address must be in dotted
// decimal form ("127.1" is not taken as 127.0.0.1).
// Thread safety: pure functions.
#pragma once

#include <string_view>

namespace platform::url {

// True when `raw`, trimmed of white space, parses as a URL with a non-empty host part (host and
// optional port) and the scheme http or https in any case.
bool IsHTTPURL(std::string_view raw);

// True when `raw`, trimmed of white space, parses as a URL with a non-empty host part and either
// has the scheme https, or has the scheme http and a loopback host: "localhost" in any case, an
// IPv4 address in 127.0.0.0/8 (also as an IPv4-mapped IPv6 address) or ::1. False otherwise.
bool IsSecureDestinationURL(std::string_view raw);

// True when `host` (without the brackets of an IPv6 literal) is one that the test above lets plain
// http reach: "localhost" in any case, an IPv4 address in 127.0.0.0/8 in dotted decimal form (also
// as an IPv4-mapped IPv6 address) or ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace platform::url
