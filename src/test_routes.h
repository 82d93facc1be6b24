#pragma once

#include "http/router.h"

namespace qel {

// Routes of the test build: /__test/fail, /__test/break-listener,
// /__test/sleep, /__test/fail-on-loop, /__test/fail-sink.
void SetupTestEndpoints(http::Router& router);

}  // namespace qel
