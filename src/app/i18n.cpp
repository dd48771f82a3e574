#include "app/i18n.hpp"
