// Small HTML pages for the browser tests, on any host: a form whose button
// reveals an element after a delay, a page that reports what it can see of
// automation, and a page whose script sets a cookie.
#pragma once

#include "sandbox/router.h"

namespace tolvane::sandbox {

// "/test/form", "/test/submitted", "/test/stealth" and "/test/cookie".
void add_test_pages(Router& router);

}  // namespace tolvane::sandbox
