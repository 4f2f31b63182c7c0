/*
 * Holds four fixed HTML pages and registers a GET route for each. Their behaviour runs in the
 * browser, in the pages' own scripts; the server sends the same text for every request and keeps
 * no state between them. The form page leads to the submitted page, which takes the name from its
 * query string, while the other two stand alone.
 */
#include "sandbox/test_pages.h"

#include <string>

namespace tolvane::sandbox {

namespace {

// The hidden div fills 400 ms after the click, so a driver has to wait for it. The input is read
// when the timer fires, not at the click, so text typed in between still shows.
constexpr const char* form_page = R"(<!doctype html>
<html><head><title>Form</title></head><body>
<form action="/test/submitted" method="get">
  <input id="name" name="name" type="text">
  <button id="send" type="submit">Send</button>
</form>
<button id="reveal" type="button">Reveal</button>
<div id="revealed" style="display:none"></div>
<script>
document.getElementById('reveal').addEventListener('click', () => {
  setTimeout(() => {
    const shown = document.getElementById('revealed');
    shown.textContent = 'Revealed ' + document.getElementById('name').value;
    shown.style.display = 'block';
  }, 400);
});
</script>
</body></html>)";

// Submitting the form with "Ann" opens /test/submitted?name=Ann, and the script writes "Hello
// Ann". Opened without a query it writes "Hello null", because get returns null for an absent
// parameter.
constexpr const char* submitted_page = R"(<!doctype html>
<html><head><title>Submitted</title></head><body>
<p id="greeting"></p>
<script>
document.getElementById('greeting').textContent =
  'Hello ' + new URLSearchParams(location.search).get('name');
</script>
</body></html>)";

// Reports navigator.webdriver and every own property of window or document
// whose name a detection script would look for. The report is made at load and
// again on the button's click, after the driver has worked on the page.
constexpr const char* stealth_page = R"(<!doctype html>
<html><head><title>Stealth</title></head><body>
<pre id="at_load"></pre>
<button id="check" type="button">Check</button>
<pre id="at_click"></pre>
<script>
function report() {
  const pattern = /cdc_|\$wdc_|adoQpoasnfa76pfcZLmcfl|webdriver|selenium|__driver|__fxdriver/i;
  const markers = [];
  for (const [where, object] of [['window', window], ['document', document]]) {
    for (const name of Object.getOwnPropertyNames(object)) {
      if (pattern.test(name)) markers.push(where + '.' + name);
    }
  }
  return JSON.stringify({webdriver: navigator.webdriver === true, markers});
}
document.getElementById('at_load').textContent = report();
document.getElementById('check').addEventListener('click', () => {
  document.getElementById('at_click').textContent = report();
});
</script>
</body></html>)";

// With path=/ the cookie goes to every path of the host; without it the browser would limit it to
// /test. The text is written after the cookie, so a driver can wait for it before reading cookies.
constexpr const char* cookie_page = R"(<!doctype html>
<html><head><title>Cookie</title></head><body>
<p id="done"></p>
<script>
document.cookie = 'sandbox_token=abc123; path=/';
document.getElementById('done').textContent = 'cookie set';
</script>
</body></html>)";

// The handler keeps only the pointer, which stays valid because the pages are string literals that
// live as long as the program.
HttpServer::Handler html(const char* page) {
    return [page](const Request&) {
        Reply reply;
        reply.content_type = "text/html; charset=utf-8";
        reply.body = page;
        return reply;
    };
}

}  // namespace

void add_test_pages(Router& router) {
    router.add("", "GET", "/test/form", html(form_page));
    router.add("", "GET", "/test/submitted", html(submitted_page));
    router.add("", "GET", "/test/stealth", html(stealth_page));
    router.add("", "GET", "/test/cookie", html(cookie_page));
}

}  // namespace tolvane::sandbox
