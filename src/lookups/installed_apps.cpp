// The installed applications the editor lists: the catalogue's, kept until refreshed.
#include "lookups/lookups.hpp"

namespace lookups {

std::vector<InstalledApp> list_installed_apps(InstalledAppsCache& cache, const platform::AppCatalog& apps) {
  // An empty listing counts as cached too; only a cache that was never filled or was cleared leads
  // to a new listing.
  if (auto cached = cache.get()) return *cached;
  auto listed = apps.installed_apps();
  cache.store(listed);
  return listed;
}

std::vector<InstalledApp> refresh_installed_apps(InstalledAppsCache& cache, const platform::AppCatalog& apps) {
  // Clearing must come first, or the call below would hand back the old listing instead of asking
  // the catalogue.
  cache.clear();
  return list_installed_apps(cache, apps);
}

nlohmann::ordered_json installed_apps_json(const std::vector<InstalledApp>& apps) {
  auto out = nlohmann::ordered_json::array();
  for (const InstalledApp& a : apps) out.push_back({{"name", a.name}, {"path", a.path}});
  return out;
}

}  // namespace lookups
