/*
 * Applies batches of label, icon and action value changes to the buttons of one layout, and reads
 * the matching buttons back for the caller. A patch with an action value selects buttons by type
 * and value, one without it by type alone. The first error ends a batch, and patches before it
 * stay stored.
 */
#include "storage/relabel.hpp"

#include <array>
#include <map>
#include <utility>

#include "storage/pages.hpp"

namespace storage {
namespace {

using sql::Connection;
using OptText = std::optional<std::string>;

struct Column {
  std::string_view name;
  OptText ButtonFields::*member;
};
// action_value stays last: set_button_fields selects rows by the old action value for each column,
// so writing it earlier would leave the later columns with no rows to match.
constexpr std::array<Column, 5> kColumns{{
    {"label", &ButtonFields::label},
    {"sub_label", &ButtonFields::sub_label},
    {"icon", &ButtonFields::icon},
    {"toggle_icon", &ButtonFields::toggle_icon},
    {"action_value", &ButtonFields::action_value},
}};

// `assignments` is one of ours ("label = ?", …), never outside text.
void update_matching(Connection& c, std::string_view assignments, const std::string& value, std::string_view layout_key,
                     std::string_view action_type, const OptText& action_value) {
  // The new value is bound first, since SET precedes WHERE, so the assignments must hold exactly
  // one placeholder.
  std::string sql = "UPDATE buttons SET " + std::string(assignments) + " WHERE layout_key = ? AND action_type = ?";
  if (action_value) {
    c.execute(sql + " AND action_value = ?", value, layout_key, action_type, *action_value);
  } else {
    c.execute(sql, value, layout_key, action_type);
  }
}

}  // namespace

namespace sync {

Result<void> set_button_fields(const Pool& pool, std::string_view layout_key, std::string_view action_type,
                               const OptText& action_value, const ButtonFields& fields) {
  for (const auto& column : kColumns) {
    const OptText& value = fields.*column.member;
    // An unset field leaves its column alone, so this cannot write NULL. Each column is written in
    // its own transaction; after a refusal the ones before it stay written.
    if (!value) continue;
    auto r = pool.with_connection([&](Connection& c) {
      return update_within_bounds(c, layout_key, [&] {
        update_matching(c, std::string(column.name) + " = ?", *value, layout_key, action_type, action_value);
      });
    });
    if (!r) return r;
  }
  return {};
}

Result<std::vector<ButtonDef>> find_buttons_by_type(const Pool& pool, std::string_view layout_key,
                                                    std::string_view action_type) {
  return pool.with_connection([&](Connection& c) {
    auto st = c.prepare("SELECT " + std::string(kButtonColumns) +
                        " FROM buttons WHERE layout_key = ? AND action_type = ? ORDER BY page_id ASC, position ASC");
    st.bind_all(layout_key, action_type);
    return buttons_from_rows(st);
  });
}

// Each patch is written and read back before the next. A button matched by two patches is listed
// twice, the later copy being the newer.
Result<LabelOutcome> apply_label_patches(const Pool& pool, std::string_view key,
                                         const std::vector<LabelPatch>& patches) {
  LabelOutcome out;
  std::map<std::pair<std::string, std::string>, std::vector<PopoverRow>> popovers;
  for (const auto& p : patches) {
    if (!p.action_value) {
      if (auto r = sync::set_labels_by_type(pool, key, p.action_type, p.label, p.sub_label); !r) return r.error();
      // Relabelled buttons travel with the patch too, so a batch that also holds value patches
      // does not leave phones with the old labels.
      if (p.label || p.sub_label) {
        auto found = find_buttons_by_type(pool, key, p.action_type);
        if (!found) return found.error();
        out.affected.insert(out.affected.end(), found->begin(), found->end());
      }
      continue;
    }
    // With value "a" and next "b" the rows are rewritten to "b"; if next is also "a", that write
    // is skipped.
    OptText next =
        (p.next_action_value && *p.next_action_value != *p.action_value) ? p.next_action_value : std::nullopt;
    ButtonFields fields{p.label, p.sub_label, std::nullopt, std::nullopt, next};
    if (auto r = set_button_fields(pool, key, p.action_type, p.action_value, fields); !r) return r.error();
    // The rows now carry the new value, so the lookup must use it; going from "a" to "b" it also
    // returns buttons that already had "b".
    const std::string& effective = p.next_action_value ? *p.next_action_value : *p.action_value;
    auto found = sync::find_buttons_by_action(pool, key, p.action_type, effective);
    if (!found) return found.error();
    if (p.popover_rows) popovers[{p.action_type, effective}] = *p.popover_rows;
    if (!found->empty()) out.value_matched = true;
    out.affected.insert(out.affected.end(), found->begin(), found->end());
  }
  // Popover rows are not columns of buttons, so they are attached to the copies. Doing it after
  // the loop also covers copies added by type-wide patches; for a repeated type and value the last
  // patch with rows wins.
  if (!popovers.empty()) {
    for (auto& b : out.affected) {
      auto it = popovers.find({b.action_type, b.action_value});
      if (it != popovers.end()) b.popover_rows = it->second;
    }
  }
  return out;
}

Result<std::vector<ButtonDef>> apply_icon_patches(const Pool& pool, std::string_view key,
                                                  const std::vector<IconPatch>& patches, IconSwap swap,
                                                  bool list_affected) {
  std::vector<ButtonDef> affected;
  for (const auto& p : patches) {
    if (!p.icon && !p.toggle_icon) continue;
    Result<void> written;
    if (!p.icon) {
      // A toggle icon alone is set as given; the icon stays.
      ButtonFields fields;
      fields.toggle_icon = p.toggle_icon;
      written = set_button_fields(pool, key, p.action_type, p.action_value, fields);
    } else if (swap == IconSwap::keep_toggle || p.toggle_icon) {
      // A patch without a toggle icon passes its icon for both.
      written = sync::set_icons_by_action(pool, key, p.action_type, p.icon, p.toggle_icon ? p.toggle_icon : p.icon,
                                          p.action_value);
    } else {
      // Both assignments read the old row.
      written = pool.with_connection([&](Connection& c) {
        return update_within_bounds(c, key, [&] {
          // A button with icon A and toggle icon B that is given C ends with icon C and toggle
          // icon A.
          update_matching(c, "toggle_icon = icon, icon = ?", *p.icon, key, p.action_type, p.action_value);
        });
      });
    }
    if (!written) return written.error();
    if (!list_affected) continue;
    auto found = p.action_value ? sync::find_buttons_by_action(pool, key, p.action_type, *p.action_value)
                                : find_buttons_by_type(pool, key, p.action_type);
    if (!found) return found.error();
    affected.insert(affected.end(), found->begin(), found->end());
  }
  return affected;
}

}  // namespace sync
}  // namespace storage
