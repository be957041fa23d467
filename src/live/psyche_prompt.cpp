/*
 * Builds the text a revived psyche is given, where a blank event reads the same as none and a real
 * event keeps its leading white space.
 */
#include <fmt/format.h>

#include "mox/live/psyche.hpp"
#include "mox/platform/text.hpp"
#include "psyche_steps.hpp"

namespace mox::live::psyche {

std::string revival_prompt(std::string_view time, std::optional<std::string_view> event) {
  std::string prompt = fmt::format("PSYCHE REVIVAL\ntime: {}\n", time);
  if (event && !platform::text::trim(*event).empty())
    prompt += fmt::format("incoming event:\n{}\n", platform::text::trim_end(*event));
  else
    prompt += "incoming event: (none)\n";
  return prompt;
}

}  // namespace mox::live::psyche
