#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mox::scenario {

// A fresh private folder, removed with its contents when the object goes, or
// at a stop signal.
class TempFolder {
 public:
  [[nodiscard]] static std::expected<TempFolder, std::string> create(std::string_view prefix);

  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace mox::scenario
