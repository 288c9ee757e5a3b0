#pragma once
// A failed file call as the error of a `Result`, for code whose sentences quote the
// system's own text as it is ("No space left on device (os error 28)").

#include "core/files.hpp"
#include "core/result.hpp"

namespace zdz {

inline Failure fail(const files::IoError& error) { return Failure(error.message); }

}  // namespace zdz
