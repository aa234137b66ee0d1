// The status page's HTML: one self-contained document with a few lines of plain script that
// paints the embedded data at once and then fetches /status.json about once a second.
#pragma once

#include <string>
#include <string_view>

namespace qn {

// The template, with the marker where the JSON goes. It refers to nothing outside itself.
std::string_view status_page_template();

// The page with json embedded for its first paint. json must come from status_json, whose
// output never holds '<', so it cannot end the script element early.
std::string status_page(std::string_view json);

}  // namespace qn
