#include "recovery/recovery_profile.hpp"
