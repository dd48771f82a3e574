#include "commands/label_commands.hpp"

#include <map>
#include <utility>

#include "commands/command_support.hpp"
#include "commands/records.hpp"
#include "storage/layout.hpp"
#include "storage/pages.hpp"

namespace commands {

namespace {

namespace asio = boost::asio;
using storage::ButtonDef;
using storage::sql::Connection;
using OptText = std::optional<std::string>;

// "UPDATE buttons SET {column} = ? WHERE layout_key = ? AND action_type = ?[ AND action_value = ?]"
// for each (column, value) whose value is given, one statement each, stopping at the first failure.
storage::Result<void> set_columns(const storage::Pool& pool, const std::string& layout_key,
                                  const std::string& action_type, const OptText& action_value,
                                  std::initializer_list<std::pair<std::string_view, const OptText*>> columns) {
  for (const auto& [column, value] : columns) {
    if (!*value) continue;
    auto r = pool.with_connection([&](Connection& c) {
      std::string sql = "UPDATE buttons SET " + std::string(column) + " = ? WHERE layout_key = ? AND action_type = ?";
      if (action_value) {
        c.execute(sql + " AND action_value = ?", **value, layout_key, action_type, *action_value);
      } else {
        c.execute(sql, **value, layout_key, action_type);
      }
    });
    if (!r) return r;
  }
  return {};
}

storage::Result<std::vector<ButtonDef>> find_buttons_by_type(const storage::Pool& pool, const std::string& layout_key,
                                                             const std::string& action_type) {
  return pool.with_connection([&](Connection& c) {
    auto st = c.prepare("SELECT " + std::string(storage::kButtonColumns) +
                        " FROM buttons WHERE layout_key = ? AND action_type = ? ORDER BY page_id ASC, position ASC");
    st.bind_all(layout_key, action_type);
    std::vector<ButtonDef> out;
    while (st.step()) out.push_back(storage::button_from_row(st));
    return out;
  });
}

// Runs `work` with the current layout key on the pool's threads; signals phones when it succeeded.
template <class Work>
asio::awaitable<UnitResult> patch_current_layout(StatePtr state, Work work) {
  storage::Pool pool = state->pool();
  auto job = [pool, work]() -> storage::Result<void> {
    auto key = storage::sync::current_layout_key(pool);
    if (!key) return key.error();
    return work(pool, *key);
  };
  auto r = co_await on_pool(pool, std::move(job));
  if (!r) co_return unit_err(r.error().text());
  signal_layout_changed(*state);
  co_return UnitResult{};
}

asio::awaitable<UnitResult> patch_button_label(StatePtr state, std::string action_type, std::string action_value,
                                               OptText label, OptText sub_label, OptText icon) {
  auto job = [=](const storage::Pool& pool, const std::string& key) {
    return set_columns(pool, key, action_type, action_value,
                       {{"label", &label}, {"sub_label", &sub_label}, {"icon", &icon}});
  };
  co_return co_await patch_current_layout(state, std::move(job));
}

asio::awaitable<UnitResult> patch_button_label_by_type(StatePtr state, std::string action_type, OptText label,
                                                       OptText sub_label) {
  auto job = [=](const storage::Pool& pool, const std::string& key) {
    return storage::sync::set_labels_by_type(pool, key, action_type, label, sub_label);
  };
  co_return co_await patch_current_layout(state, std::move(job));
}

asio::awaitable<UnitResult> patch_button_icon(StatePtr state, std::string action_type, OptText icon) {
  auto job = [=](const storage::Pool& pool, const std::string& key) {
    return set_columns(pool, key, action_type, std::nullopt, {{"icon", &icon}});
  };
  co_return co_await patch_current_layout(state, std::move(job));
}

// --- patch_button_labels_batch ------------------------------------------------------------

// What a label batch tells phones once its patches are applied.
struct LabelOutcome {
  std::vector<ButtonDef> affected;  // in patch order; a button matched twice is listed twice
  bool value_matched = false;       // a patch with an action value matched a button
};

storage::Result<LabelOutcome> apply_label_patches(const storage::Pool& pool, const std::vector<LabelPatch>& patches) {
  auto key = storage::sync::current_layout_key(pool);
  if (!key) return key.error();
  LabelOutcome out;
  std::map<std::pair<std::string, std::string>, std::vector<storage::PopoverRow>> popovers;
  for (const auto& p : patches) {
    if (!p.action_value) {
      if (auto r = storage::sync::set_labels_by_type(pool, *key, p.action_type, p.label, p.sub_label); !r) {
        return r.error();
      }
      // Relabelled buttons travel with the patch too, so a batch that also holds value patches
      // does not leave phones with the old labels.
      if (p.label || p.sub_label) {
        auto found = find_buttons_by_type(pool, *key, p.action_type);
        if (!found) return found.error();
        out.affected.insert(out.affected.end(), found->begin(), found->end());
      }
      continue;
    }
    OptText next = (p.next_action_value && *p.next_action_value != *p.action_value) ? p.next_action_value
                                                                                      : std::nullopt;
    auto r = set_columns(pool, *key, p.action_type, p.action_value,
                         {{"label", &p.label}, {"sub_label", &p.sub_label}, {"action_value", &next}});
    if (!r) return r.error();
    const std::string& effective = p.next_action_value ? *p.next_action_value : *p.action_value;
    auto found = storage::sync::find_buttons_by_action(pool, *key, p.action_type, effective);
    if (!found) return found.error();
    if (p.popover_rows) popovers[{p.action_type, effective}] = *p.popover_rows;
    if (!found->empty()) out.value_matched = true;
    out.affected.insert(out.affected.end(), found->begin(), found->end());
  }
  if (!popovers.empty()) {
    for (auto& b : out.affected) {
      auto it = popovers.find({b.action_type, b.action_value});
      if (it != popovers.end()) b.popover_rows = it->second;
    }
  }
  return out;
}

asio::awaitable<UnitResult> patch_button_labels_batch(StatePtr state, std::vector<LabelPatch> patches,
                                                      std::optional<bool> notify) {
  if (patches.empty()) co_return UnitResult{};
  storage::Pool pool = state->pool();
  auto job = [pool, patches = std::move(patches)]() { return apply_label_patches(pool, patches); };
  auto out = co_await on_pool(pool, std::move(job));
  if (!out) co_return unit_err(out.error().text());
  if (notify.value_or(true)) {
    // Only relabelled-by-type buttons, or none at all: the whole layout is the simpler push.
    if (out->value_matched) {
      phone_link::broadcast_layout_patch(*state, std::move(out->affected));
    } else {
      signal_layout_changed(*state);
    }
  }
  co_return UnitResult{};
}

// --- patch_button_icons_batch -------------------------------------------------------------

storage::Result<std::vector<ButtonDef>> apply_icon_patches(const storage::Pool& pool,
                                                           const std::vector<IconPatch>& patches, bool notify,
                                                           bool notify_patch) {
  auto key = storage::sync::current_layout_key(pool);
  if (!key) return key.error();
  std::vector<ButtonDef> affected;
  for (const auto& p : patches) {
    if (!p.icon && !p.toggle_icon) continue;
    storage::Result<void> written;
    if (!p.icon) {
      // A toggle icon alone is set as given; the icon stays.
      written = set_columns(pool, *key, p.action_type, p.action_value, {{"toggle_icon", &p.toggle_icon}});
    } else if (notify || p.toggle_icon) {
      written = storage::sync::set_icons_by_action(pool, *key, p.action_type, p.icon,
                                                   p.toggle_icon ? p.toggle_icon : p.icon, p.action_value);
    } else {
      // The stored icon becomes the toggle icon; both assignments read the old row.
      written = pool.with_connection([&](Connection& c) {
        std::string sql = "UPDATE buttons SET toggle_icon = icon, icon = ? WHERE layout_key = ? AND action_type = ?";
        if (p.action_value) {
          c.execute(sql + " AND action_value = ?", *p.icon, *key, p.action_type, *p.action_value);
        } else {
          c.execute(sql, *p.icon, *key, p.action_type);
        }
      });
    }
    if (!written) return written.error();
    if (!notify_patch) continue;
    auto found = p.action_value ? storage::sync::find_buttons_by_action(pool, *key, p.action_type, *p.action_value)
                                : find_buttons_by_type(pool, *key, p.action_type);
    if (!found) return found.error();
    affected.insert(affected.end(), found->begin(), found->end());
  }
  return affected;
}

asio::awaitable<UnitResult> patch_button_icons_batch(StatePtr state, std::vector<IconPatch> patches,
                                                     std::optional<bool> notify, std::optional<bool> notify_patch) {
  if (patches.empty()) co_return UnitResult{};
  const bool full = notify.value_or(false);
  const bool patch = notify_patch.value_or(false);
  storage::Pool pool = state->pool();
  auto job = [pool, patches = std::move(patches), full, patch]() {
    return apply_icon_patches(pool, patches, full, patch);
  };
  auto affected = co_await on_pool(pool, std::move(job));
  if (!affected) co_return unit_err(affected.error().text());
  if (full) {
    signal_layout_changed(*state);
  } else if (patch) {
    phone_link::broadcast_layout_patch(*state, std::move(*affected));
  }
  co_return UnitResult{};
}

}  // namespace

void register_label_commands(Catalogue& cat) {
  using phone_link::WsServerState;
  auto state = [] { return arg::state<WsServerState>("state"); };
  auto text = [](std::string_view key) { return arg::json<std::string>(key); };
  auto opt_text = [](std::string_view key) { return arg::json<OptText>(key); };
  cat.add_async("patch_button_label", patch_button_label, state(), text("actionType"), text("actionValue"),
                opt_text("label"), opt_text("subLabel"), opt_text("icon"));
  cat.add_async("patch_button_label_by_type", patch_button_label_by_type, state(), text("actionType"),
                opt_text("label"), opt_text("subLabel"));
  cat.add_async("patch_button_icon", patch_button_icon, state(), text("actionType"), opt_text("icon"));
  cat.add_async("patch_button_labels_batch", patch_button_labels_batch, state(),
                arg::json<std::vector<LabelPatch>>("patches"), arg::json<std::optional<bool>>("notify"));
  cat.add_async("patch_button_icons_batch", patch_button_icons_batch, state(),
                arg::json<std::vector<IconPatch>>("patches"), arg::json<std::optional<bool>>("notify"),
                arg::json<std::optional<bool>>("notifyPatch"));
}

}  // namespace commands
