// Back-end translations.
#pragma once
