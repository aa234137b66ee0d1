#include "status/page.h"

#include <utility>

#include "platform/no_destructor.h"
#include "status/page_files.h"

namespace qn {
namespace {

// Has to be spelled exactly as in the template, where it is the whole content of the element with
// the id "initial". The search takes the first occurrence, so the same text must not appear
// earlier in the document, not even in a style rule. That element's type is application/json, so
// the browser does not run it; the page's script reads its text and parses it. The template below
// is a raw string, which ends at the first closing parenthesis followed by html and a double
// quote, so the page's text cannot contain that sequence.
constexpr std::string_view kMarker = "@STATUS_JSON@";

// The document is page/page.html with the lines @PAGE_CSS@ and @PAGE_JS@ replaced by
// page/page.css and page/page.js, built in once. Data reaches the document only through
// textContent and attributes, never as markup, so a file or phone name cannot inject
// anything.
std::string assemble_template() {
  std::string out(page_files::kPageHtml);
  for (const auto& [marker, text] :
       {std::pair{std::string_view("@PAGE_CSS@\n"), page_files::kPageCss},
        std::pair{std::string_view("@PAGE_JS@\n"), page_files::kPageJs}}) {
    const std::size_t at = out.find(marker);
    if (at != std::string::npos) out.replace(at, marker.size(), text);
  }
  return out;
}

const std::string& page_template() {
  static const NoDestructor<std::string> page(assemble_template());
  return *page;
}

}  // namespace

std::string_view status_page_template() { return page_template(); }

std::string status_page(std::string_view json) {
  const std::string_view page = page_template();
  const std::size_t at = page.find(kMarker);
  std::string out(page.substr(0, at));
  out += json;
  out += page.substr(at + kMarker.size());
  return out;
}

}  // namespace qn
