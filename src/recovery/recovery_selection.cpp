#include "recovery/recovery_selection.hpp"
