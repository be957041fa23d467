#pragma once

#include <memory>

#include "mox/store/home.hpp"
#include "mox/testkit/scoped.hpp"

namespace mox::testkit {

// A home in a private temporary folder that goes away with it.
class TempHome : public store::Home {
 public:
  TempHome() : TempHome(std::make_unique<TempDir>("mox-home")) {}

 private:
  explicit TempHome(std::unique_ptr<TempDir> dir) : Home(dir->path()), dir_(std::move(dir)) {}

  std::unique_ptr<TempDir> dir_;
};

}  // namespace mox::testkit
