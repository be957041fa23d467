/*
 * Renders one event as a single element, escaping the type and attribute values with escape_attr
 * and the body with escape_body. Both share append_entity, which reports whether it wrote an
 * entity so that the caller can copy other bytes unchanged.
 */
#include "mox/proto/event_block.hpp"

namespace mox::proto::event_block {

namespace {

bool append_entity(std::string& out, char c) {
  switch (c) {
    case '&':
      out += "&amp;";
      return true;
    case '<':
      out += "&lt;";
      return true;
    case '>':
      out += "&gt;";
      return true;
    case '"':
      out += "&quot;";
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string escape_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!append_entity(out, c)) out += c;
  }
  return out;
}

std::string escape_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // Skips the LF of a CR LF pair so the pair gives one <br>. A CR at the very end has no next
      // byte to look at, hence the bound check.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "<br>";
    } else if (!append_entity(out, c)) {
      out += c;
    }
  }
  return out;
}

std::string render_event(std::string_view type, const Attributes& attributes,
                         std::string_view body) {
  std::string out = "<EVENT type=\"" + escape_attr(type) + "\"";
  for (const auto& [name, value] : attributes)
    out += " " + name + "=\"" + escape_attr(value) + "\"";
  out += ">" + escape_body(body) + "</EVENT>";
  return out;
}

}  // namespace mox::proto::event_block
