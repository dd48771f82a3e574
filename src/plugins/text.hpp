// The plug-in services use the shared text helpers under their own short name.
#pragma once
#include "util/text.hpp"

namespace plugins {
namespace text = util::text;
}  // namespace plugins
