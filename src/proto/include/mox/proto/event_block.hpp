#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The event blocks written into an agent's input: one tag with attributes
// around an escaped body.
namespace mox::proto::event_block {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// <EVENT type="TYPE" NAME="VALUE"...>BODY</EVENT>, type, values and body escaped.
std::string render_event(std::string_view type, const Attributes& attributes,
                         std::string_view body);
// & < > and " as entities.
std::string escape_attr(std::string_view text);
// As escape_attr, then every line break (CR LF, CR, LF) as "<br>".
std::string escape_body(std::string_view text);

}  // namespace mox::proto::event_block
