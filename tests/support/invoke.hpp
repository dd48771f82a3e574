// A command invoked as the web UI invokes it: through the dispatcher, waiting for its one answer.
#pragma once
#include <future>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"

namespace testing_support {

// The responder owns the promise, so an answer can never write into a finished call; a command that
// never answers is left to ctest's time-out, not to a deadline a loaded machine can miss.
inline commands::Reply invoke(const commands::Catalogue& catalogue, const commands::Context& ctx,
                              const std::string& name, std::string payload = "{}") {
  auto p = std::make_shared<std::promise<commands::Reply>>();
  auto f = p->get_future();
  commands::Invocation inv;
  inv.name = name;
  inv.payload = std::move(payload);
  inv.respond = [p](commands::Reply r) { p->set_value(std::move(r)); };
  commands::dispatch(catalogue, ctx, std::move(inv));
  return f.get();
}

}  // namespace testing_support
