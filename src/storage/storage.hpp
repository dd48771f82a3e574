// Everything the program keeps in its one SQLite file; include this for the whole storage API.
#pragma once
#include "storage/arrange.hpp"
#include "storage/devices.hpp"
#include "storage/error.hpp"
#include "storage/identity.hpp"
#include "storage/layout.hpp"
#include "storage/obs_config.hpp"
#include "storage/pages.hpp"
#include "storage/pool.hpp"
#include "storage/presets.hpp"
#include "storage/records.hpp"
#include "storage/relabel.hpp"
#include "storage/settings.hpp"
