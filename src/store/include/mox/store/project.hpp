#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The id under which a folder's project context is filed.
namespace mox::store::project {

// The slug of the folder's "origin" remote, else of its git top-level folder's
// name, else of its own name, else "unnamed-project". Each git question is
// bounded to 10 s; git failures only move on to the next choice.
std::string project_name(const std::filesystem::path& dir);

// Lower-case ASCII letters and digits joined by single dashes, with any URL
// scheme, user part and ".git" suffix dropped; possibly empty.
std::string slug(std::string_view text);

}  // namespace mox::store::project
