// The `obs` action: a phone button that toggles recording or streaming, switches the program scene
// or toggles an input's mute ("recording", "streaming", "scene:<name>", "mute:<input>").
// Connects on demand through the registered ObsState; failures are ExecError Obs.
#pragma once
#include "actions/executor.hpp"
#include "platform/state_registry.hpp"

namespace obs {

class ObsAction final : public actions::Action {
 public:
  // `states` (the application's shared state objects) must outlive the action; ObsState is looked
  // up there on every press.
  explicit ObsAction(const platform::StateRegistry& states) : states_(states) {}
  std::string_view kind() const override { return "obs"; }
  boost::asio::awaitable<actions::ExecResult> execute(const actions::Executor& ex,
                                                      std::string_view value) const override;

 private:
  const platform::StateRegistry& states_;
};

}  // namespace obs
