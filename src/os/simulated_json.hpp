#pragma once
// Reading the world file's members: what is missing, null or of another type keeps
// its default. Inside the simulated world only.

#include <exception>

#include "core/json.hpp"

namespace zdz::os {

template <class T>
T get_or(const Json& object, const char* key, T fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace zdz::os
