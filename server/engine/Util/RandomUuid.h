#pragma once

#include <Poco/UUID.h>

// A version-4 UUID from the system's cryptographic random source, for identifiers that
// must not be predictable (server nonces, connection ids). Thread-safe.
Poco::UUID randomUuid();
